#include "app/commandfamilies.h"

#include "core/alertcontrol.h"
#include "core/combinedcmdthread.h"
#include "core/mainfunctions.h"
#include "devices/devicemanagerfunctions.h"
#include "devices/intercomfunctions.h"
#include "devices/pagingserveroptions.h"
#include "devices/pcclientfunctions.h"
#include "devices/sipalertmonitorhooks.h"
#include "notifications/alertnotificationfunctions.h"
#include "notifications/notificationfunctions.h"
#include "notifications/sipalertmonitor.h"
#include "notifications/alertthreadcontrol.h"
#include "scheduling/calendarfunctions.h"
#include "scheduling/dayschedulerfunctions.h"
#include "scheduling/schedulehooks.h"
#include "scheduling/soundsequencefunctions.h"
#include "scheduling/zonemanagerfunctions.h"
#include "servers/bellpagingserver.h"
#include "servers/bellpcserver.h"
#include "servers/bellwebappserver.h"
#include "servers/pagingudpserver.h"
#include "sip/localsipfunctions.h"
#include "sip/sipdestfunctions.h"
#include "sip/sipsettingsfunctions.h"

namespace {

struct TFamily {
  const char* object;
  TCommandFamilyRouter router;
};

// WEBCLIENT is served to remote clients only, by the web app server itself.
const TFamily kFamilies[] = {
    {"CALENDARSCHEDULER", &ProcessCalendarCommand},
    {"DAYSCHEDULER", &ProcessDaySchedulerCommand},
    {"DEVICEMANAGER", &ProcessDeviceManagerFamily},
    {"INTERCOM", &ProcessIntercomCommand},
    {"MAIN", &ProcessMainCommand},
    {"NOTIFICATION", &ProcessNotificationCommand},
    {"SOUNDSEQUENCES", &ProcessSoundSequenceCommand},
    {"ZONEMANAGER", &ProcessZoneManagerCommand},
};

}  // namespace

void RegisterCommandFamilies() {
  for (const TFamily& f : kFamilies) RegisterCommandFamily(f.object, f.router);
  // The options commands switch the web app server and rebuild the schedule
  // through these.
  // TOGGLEPCCLIENTS starts the PC client server through this.
  SetPCServerStarter([](const std::string& bindAddress) -> std::string {
    if (const std::shared_ptr<TPCServer> running = gPCServer()) {
      try {
        running->ActivateServer();
        return "";
      } catch (const std::exception&) {
        // A new server object takes its place below.
      }
    }
    auto server = std::make_shared<TPCServer>(bindAddress);
    if (!server->InitServer()) return server->LastError();
    SetPCServer(std::move(server));
    return "";
  });
  // SETPAGINGSERVEROPTIONS reaches the paging client server and the relay
  // through these. Servers that run already (stations switched off and on
  // again) are kept rather than doubled.
  SetPagingStationHooks({
      [] {
        if (!gpagingserver()) {
          auto server = std::make_shared<TBellPagingServer>();
          server->InitServer();
          SetPagingServer(std::move(server));
        }
        if (!gpagingudpserver()) {
          auto relay = std::make_shared<TPagingUDPServer>();
          relay->CreateIt();
          SetPagingUDPServer(std::move(relay));
        }
      },
      [] {
        if (const std::shared_ptr<TPagingUDPServer> relay = gpagingudpserver()) relay->ChangePort();
      },
      [](bool on) {
        if (const std::shared_ptr<TBellPagingServer> server = gpagingserver()) {
          if (on)
            server->EnableEmergencyNotification();
          else
            server->DisableEmergencyNotification();
        }
      },
  });
  // The SIP commands sit beside the managers they drive and join the
  // DEVICEMANAGER table from here.
  for (const auto* family : {&LocalSIPCommands(), &SIPSettingsCommands(), &SIPDestCommands()})
    RegisterDeviceCommands(*family);
  // Alerts started and stopped by command, SIP or DTMF reach the paging
  // stations through the paging client server while it runs.
  SetAlertBroadcastHooks({
      [](const std::string& name) {
        const std::shared_ptr<TBellPagingServer> server = gpagingserver();
        if (server) server->SendAlertActivation(name, nullptr);
        return server != nullptr;
      },
      [] {
        const std::shared_ptr<TBellPagingServer> server = gpagingserver();
        if (server) server->SendStopAlert(nullptr);
        return server != nullptr;
      },
  });
  // The device commands that switch SIP or analog-to-digital paging start,
  // reload and stop the SIP alert monitor through these.
  SetSIPAlertMonitorHooks({SIPAlertMonitorRunning, StartSIPAlertMonitor, [] { UpdateSIPAlertList(); },
                           StopSIPAlertMonitor});
  // Every trigger (commands, paging stations, Barionet inputs, SIP) starts
  // and stops notifications through this; the "Alert" server step joins its
  // run at shutdown.
  SetAlertControl(std::make_shared<TAlertThreadControl>());
  SetMainHooks({[] { StartWebAppServer(); }, [] { StopWebAppServer(); }, [] { RegenerateBellScheduleNow(); }});
}
