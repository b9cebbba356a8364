#include "devices/sipalertmonitorhooks.h"

#include <mutex>
#include <utility>

#include "core/globalvars.h"
#include "core/thlogging.h"

namespace {

std::mutex gHooksLock;
TSIPAlertMonitorHooks gHooks;

TSIPAlertMonitorHooks Hooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

}  // namespace

void SetSIPAlertMonitorHooks(TSIPAlertMonitorHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = std::move(hooks);
}

void EnsureSIPAlertMonitor() {
  const TSIPAlertMonitorHooks h = Hooks();
  if (!h.running || !h.start || !h.updateList) {
    WriteLog("DeviceManagerFunctions: No SIP alert monitor available");
    return;
  }
  if (h.running()) h.updateList();
  else h.start();
}

void ReleaseSIPAlertMonitor() {
  if (gSettings.EnableSIP() || gSettings.EnableADPaging()) return;
  const TSIPAlertMonitorHooks h = Hooks();
  if (h.running && h.stop && h.running()) h.stop();
}
