/*
 * Keeps the plugged-in hooks and finds, stops or restarts the SIP manager through copies of them.
 */
#include "devices/sipmanagerhooks.h"

#include <utility>

#include "core/playerrecords.h"
#include "core/thlogging.h"

namespace {

TGuarded<TSIPManagerHooks> gHooks;

TSIPManagerHooks Hooks() { return gHooks.Get(); }

}  // namespace

TSIPManagerHooks SetSIPManagerHooks(TSIPManagerHooks hooks) {
  // Exchanging inside one With call returns exactly the hooks being replaced.
  return gHooks.With([&hooks](TSIPManagerHooks& h) { return std::exchange(h, std::move(hooks)); });
}

std::shared_ptr<TLocalSIPExtensions> RunningSIPManager() {
  const TSIPManagerHooks h = Hooks();
  return h.current ? h.current() : nullptr;
}

void RestartSIPManager() {
  const TSIPManagerHooks h = Hooks();
  if (!h.start || !h.stop || !h.current) {
    WriteLog("DeviceManagerFunctions: No SIP manager available");
    return;
  }
  // An exception from stop leaves this function before start is reached.
  if (h.current()) h.stop();
  h.start();
}

void StopRunningSIPManager() {
  const TSIPManagerHooks h = Hooks();
  if (h.current && h.stop && h.current()) h.stop();
}
