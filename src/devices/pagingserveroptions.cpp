/*
 * Applies one request that switches paging stations on or off and sets their ports and
 * notification buttons. Values go from the request into gSettings, while the actual starting,
 * moving and telling is done by hooks the program plugged in beforehand; an unset hook is skipped.
 * Station ports are examined only when the request enables the family.
 */
#include "devices/pagingserveroptions.h"

#include <mutex>
#include <stdexcept>

#include "core/asciicase.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/platformlog.h"

namespace {

std::mutex gHooksLock;
TPagingStationHooks gHooks;

// Returns a copy, so the hooks run with the lock released and a slow hook cannot hold up
// SetPagingStationHooks.
TPagingStationHooks Hooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

// "True"/"False" in any case, or a whole number (non-zero is true).
bool BoolParam(const std::string& text) {
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  long long n = 0;
  // Any non-zero number counts as true: "2" gives true and "0" gives false.
  if (TryParseInt(text, n)) return n != 0;
  throw std::invalid_argument("'" + CutForLog(text) + "' is not a valid Boolean value");
}

// Leaves port untouched when it returns false. 0 is accepted; 65536 is refused.
bool PortParam(const std::string& text, int& port) {
  long long n = 0;
  // A port outside 0..65535 cannot be listened on; it is refused like text.
  if (!TryParseInt(text, n) || n < 0 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

}  // namespace

void SetPagingStationHooks(TPagingStationHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = std::move(hooks);
}

void SetPagingServerOptions(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  const TPagingStationHooks hooks = Hooks();
  // Both switches are parsed before any setting changes, so text that BoolParam throws on leaves
  // the settings as they were.
  const bool notifications = BoolParam(request.Param(3));
  const bool enable = BoolParam(request.Param(0));
  if (!gSettings.EnablePagingStation() && enable) {
    WriteLog("DeviceManagerFunctions: Enabling paging station");
    if (hooks.start) hooks.start();
    // Storing the value here makes the comparison further down find no difference, so
    // notificationSwitch is not called for a family that was just started.
    gSettings.SetEnableNotificationOnPagingStation(notifications);
  }
  gSettings.SetEnablePagingStation(enable);
  if (enable) {
    int tcpPort = 0;
    if (!PortParam(request.Param(1), tcpPort)) {
      reply = StatusError(kPagingOptErrTCPPort, kPagingOptMsgTCPPort);
      return;
    }
    if (tcpPort != gSettings.PagingStationListenPort()) {
      // The running server keeps its port until the next start.
      gSettings.SetPagingStationListenPort(tcpPort);
      SaveServerSettings();
    }
    int udpPort = 0;
    if (!PortParam(request.Param(2), udpPort)) {
      reply = StatusError(kPagingOptErrUDPPort, kPagingOptMsgUDPPort);
      return;
    }
    if (udpPort != gSettings.PagingStationUDPPort()) {
      // Stored before the hook runs, because changeRelayPort moves the relay to the stored port.
      gSettings.SetPagingStationUDPPort(udpPort);
      try {
        if (hooks.changeRelayPort) hooks.changeRelayPort();
      } catch (const std::exception& e) {
        WriteLog("DeviceManagerFunctions: Unable to move the paging relay: " + CutForLog(e.what()));
        reply = StatusError(kPagingOptErrRelayPort, kPagingOptMsgRelayPort);
        return;
      }
      SaveServerSettings();
    }
    if (notifications != gSettings.EnableNotificationOnPagingStation()) {
      if (hooks.notificationSwitch) hooks.notificationSwitch(notifications);
      gSettings.SetEnableNotificationOnPagingStation(notifications);
    }
  }
  SaveServerSettings();
  reply = StatusOK();
}

const std::vector<TDeviceCommand>& PagingStationCommands() {
  // Built once on the first call; callers may keep the reference. The lambda drops the manager
  // argument, which the handler does not need.
  static const std::vector<TDeviceCommand> rows = {
      {"SETPAGINGSERVEROPTIONS",
       [](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
         SetPagingServerOptions(doc, retstr, db);
       }},
  };
  return rows;
}
