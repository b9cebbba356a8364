#include "devices/sipmanagerhooks.h"

#include <mutex>
#include <utility>

#include "core/thlogging.h"

namespace {

std::mutex gHooksLock;
TSIPManagerHooks gHooks;

TSIPManagerHooks Hooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

}  // namespace

TSIPManagerHooks SetSIPManagerHooks(TSIPManagerHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  std::swap(gHooks, hooks);
  return hooks;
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
  if (h.current()) h.stop();
  h.start();
}

void StopRunningSIPManager() {
  const TSIPManagerHooks h = Hooks();
  if (h.current && h.stop && h.current()) h.stop();
}
