/*
 * Starts, reloads or stops the SIP alert monitor through copies of the plugged-in hooks, and
 * leaves it alone when a hook it needs is empty.
 */
#include "devices/sipalertmonitorhooks.h"

#include <utility>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"

namespace {

TGuarded<TSIPAlertMonitorHooks> gHooks;

TSIPAlertMonitorHooks Hooks() { return gHooks.Get(); }

}  // namespace

void SetSIPAlertMonitorHooks(TSIPAlertMonitorHooks hooks) { gHooks.Set(std::move(hooks)); }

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
  // A caller that is disabling SIP or paging must clear its own setting first, or the monitor
  // keeps running.
  if (gSettings.EnableSIP() || gSettings.EnableADPaging()) return;
  const TSIPAlertMonitorHooks h = Hooks();
  if (h.running && h.stop && h.running()) h.stop();
}
