#include "app/serversteps.h"

#include <functional>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <string>

#include "core/alertcontrol.h"
#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/serverhost.h"
#include "core/thlogging.h"
#include "core/systemroutines.h"
#include "devices/ciscoauthserverthread.h"
#include "devices/ciscophonefunctions.h"
#include "devices/intercomfunctions.h"
#include "devices/playerservice.h"
#include "devices/devicebelloutputs.h"
#include "devices/barixmanagerudpthread.h"
#include "devices/heldrelays.h"
#include "devices/usbrelayfunctions.h"
#include "notifications/sipalertmonitor.h"
#include "notifications/alertthreadcontrol.h"
#include "playback/belloutputs.h"
#include "playback/networkbelloutputs.h"
#include "playback/relaybells.h"
#include "playback/soundcardoutputs.h"
#include "playback/soundslots.h"
#include "scheduling/bellscheduling.h"
#include "scheduling/soundthreadstarter.h"
#include "servers/bellpagingserver.h"
#include "servers/bellpcserver.h"
#include "servers/bellwebappserver.h"
#include "servers/pagingudpserver.h"
#include "sip/sipdestmanager.h"
#include "sip/sipextension.h"
#include "sip/rtpreceiveth.h"

namespace {

// Steps with a stop only; they take their place in the stop order.
const char* const kStopOnlySteps[] = {"Alert", "Bells", "IntercomMulticast", "IntercomAudio"};

void Plug(TServerHost& host, std::string_view name, std::function<void()> start, std::function<void()> stop) {
  // SetStep throws for a name the host does not know.
  host.SetStep(name, std::move(start), std::move(stop));
}

}  // namespace

const std::vector<std::string>& ServerStartOrder() {
  static const std::vector<std::string> order = {
      "EventDrain",         // the window's event timer
      "SoundCardOutputs",   // gsoundthreadaudioout
      "OutputSwitches",     // output kinds off, shared u-law format
      "BellOutputPaths",    // the paths every bell and alert step sends down
      "CiscoAuthServer",    // when EnableCisco and AuthenticationMode 0; a failed listener closes the program
      "SIPAlertMonitor",    // SIP calls and codes that start or stop alerts
      "SIPManager",         // when EnableSIP
      "SIPDestManager",     // when EnableSIPDest
      "PlayerServiceTimer", // the local player service's list
      "BarixManager",       // when EnableBarix
      "PCServer",           // when EnablePCClients; a failed listener closes the program
      "BellScheduler",      // the scheduler, a first schedule, then the bell timer
      "PagingServer",       // when EnablePagingStation; a failed listener closes the program
      "PagingUDPServer",    // when EnablePagingStation; the same
      "WebAppServer",       // when WebAppServerEnabled, a second after start-up; the same
  };
  return order;
}

const std::vector<std::string>& ServerStopOrder() {
  static const std::vector<std::string> order = {
      "Alert",  // the running emergency notification
      // Every bell stops before the outputs it plays on go away.
      "Bells",
      "SoundCardOutputs",
      "OutputSwitches",
      "IntercomMulticast",
      "CiscoAuthServer",
      "SIPDestManager",
      "SIPManager",
      "SIPAlertMonitor",
      "BellScheduler",
      // After the last bell, which the scheduler's stop may still have ended.
      "BellOutputPaths",
      "EventDrain",
      "PlayerServiceTimer",
      "PagingUDPServer",
      "BarixManager",
      "PCServer",
      "PagingServer",
      "WebAppServer",
      "IntercomAudio",
  };
  return order;
}

std::unique_ptr<TServerHost> MakeServerHost() {
  std::vector<TServerStep> steps;
  for (const std::string& name : ServerStartOrder()) steps.push_back({name, {}, {}});
  for (const char* name : kStopOnlySteps) steps.push_back({name, {}, {}});
  auto host = std::make_unique<TServerHost>(std::move(steps), ServerStopOrder(), std::string(kDelayedServerStep),
                                            kDelayedServerStepDelay);
  ConfigureServerSteps(*host);
  return host;
}

void ConfigureServerSteps(TServerHost& host) {
  Plug(host, "EventDrain", [&host] { host.StartEventDrain(); }, [&host] { host.StopEventDrain(); });
  Plug(
      host, "OutputSwitches",
      [] {
        // This version runs neither several sound cards nor the telephone.
        gSettings.SetEnableMultipleSoundCards(false);
        gSettings.SetEnablePhone(false);
        SetULawFormat8k(ULawWaveFormat8k());
      },
      {});
  // Relays are outputs of bells and alert steps too: the controllers open
  // with the paths, so a relay bell due after a restart finds them open.
  Plug(
      host, "BellOutputPaths",
      [] {
        SetBellOutputPaths(std::make_shared<TDeviceBellOutputs>());
        SetBellRelaySwitch(std::make_shared<TUSBRelayBellSwitch>());
        try {
          if (gSettings.EnableUSBRelayController()) OpenUSBRelays();
          // Also with the controllers switched off: an alert's relay step
          // closes its relay all the same, and a kill may have left it so.
          OpenInterruptedUSBRelayPulses();
        } catch (const std::exception& e) {
          WriteLog(std::string("DeviceManagerFunctions: Error opening USB relays: ") + e.what());
        }
      },
      [] {
        SetBellRelaySwitch(nullptr);
        CloseUSBRelays();
        SetBellOutputPaths(nullptr);
        SettleHeldRelayNotes();
      });
  Plug(
      host, "CiscoAuthServer",
      [] {
        if (!gSettings.EnableCisco() || gSettings.AuthenticationMode() != 0) return;
        // Every listener the settings ask for is served, or the start fails
        // where the service manager shows it.
        std::string error;
        if (!StartCiscoAuthServer(gSettings.AuthenticationPort(), error))
          throw std::runtime_error("Unable to answer Cisco phone authentication: " + error);
      },
      // Also when the step started nothing: the Cisco commands may have.
      [] {
        StopCiscoAuthServer();
        // A zone test still paging tells its phones to stop before it ends.
        FreeCiscoTestSends();
      });
  // The timer runs from start-up on; it reads the list only while the
  // player service is switched on.
  Plug(host, "PlayerServiceTimer", [] { StartPlayerServiceTimer(); }, [] { StopPlayerServiceTimer(); });
  // The running alert, its post-action steps and every sound they play end
  // (and are joined) before the bells and outputs go.
  Plug(
      host, "Alert",
      [] {
        if (const auto control = std::dynamic_pointer_cast<TAlertThreadControl>(gAlertControl())) control->Reopen();
      },
      [] {
        if (const auto control = std::dynamic_pointer_cast<TAlertThreadControl>(gAlertControl())) control->Shutdown();
      });
  Plug(host, "SoundCardOutputs", [] { gSoundThreadAudioOut(); }, [] { gSoundThreadAudioOut().StopAll(); });
  // Every bell stops (and is joined) before the outputs it plays on go away.
  Plug(host, "Bells", {}, [] { gSoundSlots().StopAll(true); });
  Plug(host, "IntercomMulticast", {}, [] { StopIntercomMulticastThreads(); });
  Plug(host, "IntercomAudio", {}, [] { FreeIntercomAudioObjects(); });
  Plug(host,
      "PCServer",
      [] {
        if (!gSettings.EnablePCClients()) return;
        auto server = std::make_shared<TPCServer>();
        if (!server->InitServer()) {
          const int port = gSettings.ServerPort();
          ShowMessageBox(PCServerStartWarning(port, server->LastError()), TMsgDlgType::Warning, mbOK);
          // The program cannot serve its PC clients: the host ends start-up.
          throw std::runtime_error("Unable to start PC server listener on TCP port " + std::to_string(port) +
                                   ": " + server->LastError());
        }
        SetPCServer(std::move(server));
      },
      [] {
        // The PC client commands may have made a server at run time even
        // when start-up did not.
        if (const std::shared_ptr<TPCServer> server = gPCServer()) {
          server->StopServer();
          SetPCServer(nullptr);
        }
      });
  Plug(host,
      "BellScheduler",
      [] { StartBellScheduling(std::make_shared<TSoundThreadStarter>()); },
      [] {
        StopBellScheduling();
        // A bell the timer started after the bells were stopped ends here too.
        gSoundSlots().StopAll(true);
      });
  Plug(
      host, "BarixManager",
      [] {
        if (gSettings.EnableBarix()) StartBarixManager();
      },
      // Also when the step started nothing: TOGGLEBARIX may have started it since.
      [] { StopBarixManager(); });
  Plug(
      host, "SIPManager",
      [] {
        // Also for the managers the device commands create later on.
        SetSIPCallReceiverFactory(CreateSIPCallReceiver);
        StartSIPManager();
      },
      [] {
        StopSIPManager();
        SetSIPCallReceiverFactory(nullptr);
      });
  // Runs whether SIP is on or not: analog-to-digital paging feeds it too.
  Plug(host, "SIPAlertMonitor", [] { StartSIPAlertMonitor(); }, [] { StopSIPAlertMonitor(); });
  Plug(
      host, "SIPDestManager", [] { StartSIPDestManager(); },
      [] {
        // Each extension waits briefly for its registrar to confirm the
        // removal of its binding: the local ones begin with the sending
        // ones, so a registrar that is down holds a stop once, not once per
        // kind of extension.
        BeginStopSIPManager();
        StopSIPDestManager();
      });
  Plug(
      host, "WebAppServer",
      [] {
        if (!gSettings.WebAppServerEnabled()) return;
        try {
          StartWebAppServer();
        } catch (const std::exception& e) {
          throw std::runtime_error("Unable to listen for remote consoles on TCP port " +
                                   std::to_string(gSettings.WebAppServerPort()) + ": " + e.what());
        }
      },
      // Also when the step started nothing: SETOPTIONS may have switched the
      // service on since.
      [] { ShutdownWebAppServer(); });
  Plug(
      host, "PagingServer",
      [] {
        if (!gSettings.EnablePagingStation()) return;
        auto server = std::make_shared<TBellPagingServer>();
        try {
          server->InitServer();
        } catch (const std::exception& e) {
          throw std::runtime_error("Unable to listen for paging stations on TCP port " +
                                   std::to_string(gSettings.PagingStationListenPort()) + ": " + e.what());
        }
        SetPagingServer(std::move(server));
      },
      // Also when the step started nothing: the device commands may have.
      [] {
        if (const std::shared_ptr<TBellPagingServer> server = gpagingserver()) server->Stop();
        SetPagingServer(nullptr);
      });
  Plug(
      host, "PagingUDPServer",
      [] {
        if (!gSettings.EnablePagingStation()) return;
        auto relay = std::make_shared<TPagingUDPServer>();
        try {
          relay->CreateIt();
        } catch (const std::exception& e) {
          throw std::runtime_error("Unable to listen for paging audio on UDP port " +
                                   std::to_string(gSettings.PagingStationUDPPort()) + ": " + e.what());
        }
        SetPagingUDPServer(std::move(relay));
      },
      [] {
        if (const std::shared_ptr<TPagingUDPServer> relay = gpagingudpserver()) relay->Stop();
        SetPagingUDPServer(nullptr);
      });
}
