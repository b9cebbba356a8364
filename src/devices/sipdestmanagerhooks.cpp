#include "devices/sipdestmanagerhooks.h"

#include <exception>
#include <mutex>
#include <utility>

#include "core/thlogging.h"

namespace {

std::mutex gHooksLock;
TSIPDestManagerHooks gHooks;

}  // namespace

void SetSIPDestManagerHooks(TSIPDestManagerHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = std::move(hooks);
}

TSIPDestManagerHooks SIPDestManagerHooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

bool SIPDestManagerRunning() {
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  return h.running && h.running();
}

void StopRunningSIPDestManager() {
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  if (!h.stop) return;
  try {
    h.stop();
  } catch (const std::exception& e) {
    WriteLog(std::string("DeviceManagerFunctions: Error stopping the SIP destination manager: ") + e.what());
  }
}

void RestartSIPDestManager() {
  StopRunningSIPDestManager();
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  if (!h.start) {
    WriteLog("DeviceManagerFunctions: No SIP destination manager available");
    return;
  }
  h.start();
}
