/*
 * Keeps the plugged-in hooks and stops or restarts the SIP destination manager through copies of
 * them.
 */
#include "devices/sipdestmanagerhooks.h"

#include <exception>
#include <utility>

#include "core/playerrecords.h"
#include "core/thlogging.h"

namespace {

TGuarded<TSIPDestManagerHooks> gHooks;

}  // namespace

void SetSIPDestManagerHooks(TSIPDestManagerHooks hooks) { gHooks.Set(std::move(hooks)); }

TSIPDestManagerHooks SIPDestManagerHooks() { return gHooks.Get(); }

bool SIPDestManagerRunning() {
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  return h.running && h.running();
}

void StopRunningSIPDestManager() {
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  if (!h.stop) return;
  // Swallowing a failed stop lets RestartSIPDestManager go on to the start; an exception not
  // derived from std::exception still reaches the caller.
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
  // A failure here is not caught, unlike one in stop.
  h.start();
}
