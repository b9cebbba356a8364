#include "devices/sipmanagerhooks.h"

#include <utility>

#include "core/thlogging.h"
#include "platform/hookslot.h"

namespace {

THookSlot<TSIPManagerHooks> gHooks;

TSIPManagerHooks Hooks() { return gHooks.Get(); }

}  // namespace

TSIPManagerHooks SetSIPManagerHooks(TSIPManagerHooks hooks) { return gHooks.Exchange(std::move(hooks)); }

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
  if (h.current()) h.stop();
  h.start();
}

void StopRunningSIPManager() {
  const TSIPManagerHooks h = Hooks();
  if (h.current && h.stop && h.current()) h.stop();
}
