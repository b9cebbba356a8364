// A program folder for alert tests: the database with a notification whose
// steps reach every kind of output (a multicast group, a PC client, a Barix
// device's command port, a USB relay), the fakes and captures those outputs
// talk to on loopback, the recording relay driver, and an alert control of
// its own plugged in for the test. Whatever starts the alert (the control,
// a command) is the test's choice.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/alertcontrol.h"
#include "core/alertstate.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "devices/devicebelloutputs.h"
#include "devices/heldrelays.h"
#include "devices/usbrelayfunctions.h"
#include "logcapture.h"
#include "notifications/alertthreadcontrol.h"
#include "peers/fakebarix.h"
#include "peers/fakepcclient.h"
#include "peers/rtpcapture.h"
#include "platform/netclients.h"
#include "platform/recordingoutput.h"
#include "platform/relaydriver.h"
#include "playback/barixports.h"
#include "playback/rtptestutil.h"
#include "playback/soundslots.h"
#include "servers/bellpcserver.h"
#include "testutil.h"

// Records the order in which conditions first hold, polled every
// millisecond on a thread of its own.
class TArrivalOrder {
 public:
  TArrivalOrder() = default;
  ~TArrivalOrder() { Stop(); }
  TArrivalOrder(const TArrivalOrder&) = delete;
  TArrivalOrder& operator=(const TArrivalOrder&) = delete;

  void Watch(std::string name, std::function<bool()> arrived) { watches_.push_back({std::move(name), std::move(arrived)}); }
  void Start() {
    thread_ = std::thread([this] {
      std::vector<bool> seen(watches_.size(), false);
      while (!stop_.load()) {
        for (std::size_t i = 0; i < watches_.size(); ++i) {
          if (seen[i] || !watches_[i].arrived()) continue;
          seen[i] = true;
          std::lock_guard<std::mutex> g(lock_);
          order_.push_back(watches_[i].name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Order() const {
    std::lock_guard<std::mutex> g(lock_);
    return order_;
  }

 private:
  struct TWatch {
    std::string name;
    std::function<bool()> arrived;
  };
  std::vector<TWatch> watches_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> order_;
  std::thread thread_;
};

// One row of notificationevent or postnotificationevent.
struct TTestStep {
  int command = 0;
  int zoneid = 0;
  std::string soundfile;
  int sequenceid = 0;
  std::string barixcommand;
  std::string sleepseconds;  // "" stores NULL
  int repeatstep = 0;
  int externalcommand = 0;

  // sleepseconds "0" waits for the sound; anything else plays it in the background.
  static TTestStep Sound(int zoneid, std::string file, std::string sleepseconds) {
    TTestStep s = Code(0, zoneid);
    s.soundfile = std::move(file);
    s.sleepseconds = std::move(sleepseconds);
    return s;
  }
  static TTestStep Sequence(int zoneid, int sequenceid) {
    TTestStep s = Code(1, zoneid);
    s.sequenceid = sequenceid;
    return s;
  }
  static TTestStep Barix(int zoneid, std::string commandList) {
    TTestStep s = Code(2, zoneid);
    s.barixcommand = std::move(commandList);
    return s;
  }
  static TTestStep Sleep(int zoneid, std::string seconds) {
    TTestStep s = Code(3, zoneid);
    s.sleepseconds = std::move(seconds);
    return s;
  }
  static TTestStep Repeat(int zoneid, int step) {
    TTestStep s = Code(4, zoneid);
    s.repeatstep = step;
    return s;
  }
  // The relay of the relay zone: set (closed) or reset (opened).
  static TTestStep Relay(int zoneid, bool set) {
    TTestStep s = Code(5, zoneid);
    s.externalcommand = set ? 1 : 0;
    return s;
  }
  static TTestStep Code(int command, int zoneid) {
    TTestStep s;
    s.command = command;
    s.zoneid = zoneid;
    return s;
  }
};

class AlertTestFixture : public ::testing::Test {
 protected:
  static constexpr const char* kRelayZone = "USB Relay 3";
  static constexpr const char* kBarixAddress = "127.0.0.3";

  void SetUp() override {
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateHiddenForm();
    CreateMessageList();
    SetSoundOutput(std::make_shared<TRecordingOutput>());
    gAlertState.Reset();
    gSettings.SetExtendedLogging(true);
    gSettings.SetEnableSoundCard(true);
    gSettings.SetEnableMultiCast(true);
    gSettings.SetEnablePCClients(true);
    gSettings.SetUseTCP(true);
    gSettings.SetEnableBarix(true);
    gSettings.SetBarixUseTCP(false);
    gSettings.SetBarixFormat(0);
    gSettings.SetBarixSendUDPIfPingFails(false);
    gSettings.SetEnableCisco(false);
    gSettings.SetEnableSIPDest(false);
    gSettings.SetEnableNetworkAudio(false);
    gSettings.SetEnableMultipleUSBRelays(false);

    SetBellOutputPaths(std::make_shared<TDeviceBellOutputs>());

    // The Barix device "Hall" takes command lists on its own loopback address.
    savedPorts_ = BarixPortDefaults();
    barix_ = std::make_unique<TFakeBarix>(kBarixAddress);
    TBarixPortDefaults p = savedPorts_;
    p.commandudp = barix_->Ports().udpcommand;
    p.audioudp = barix_->Ports().udpaudio;
    SetBarixPortDefaults(p);
    gSettings.SetBarixUDPPort(barix_->Ports().udpaudio);
    TBarixDeviceList list;
    list.devices.clear();
    BarixRec d;
    d.playername = "Hall";
    d.playerip = kBarixAddress;
    d.active = true;
    d.conn = std::make_shared<TTcpClient>(kBarixAddress, barix_->Ports().tcpaudio, std::chrono::milliseconds(1000));
    d.connnotif = std::make_shared<TTcpClient>(kBarixAddress, 0, std::chrono::milliseconds(1000));
    list.devices.push_back(d);
    list.count = 1;
    list.devices.emplace_back();
    BarixDevices.Set(list);

    relays_ = std::make_shared<TRecordingRelayDriver>();
    relays_->AddController("R1");
    SetRelayDriver(relays_);

    gSettings.SetServerPort(0);
    pcServer_ = std::make_shared<TPCServer>("127.0.0.1");
    ASSERT_TRUE(pcServer_->InitServer()) << pcServer_->LastError();
    SetPCServer(pcServer_);
    room12_ = std::make_unique<TFakePCClient>(pcServer_->Port(), "127.0.0.1");
    ASSERT_TRUE(room12_->Register("Room12"));
    ASSERT_TRUE(WaitUntil([&] {
      for (const TPCClientInfo& i : pcServer_->Clients())
        if (i.clientid == "Room12" && i.state == TPCClientState::Registered) return true;
      return false;
    }));

    savedControl_ = gAlertControl();
    control_ = std::make_shared<TAlertThreadControl>();
    SetAlertControl(control_);
  }

  void TearDown() override {
    control_->Shutdown();
    SetAlertControl(savedControl_);
    gSoundSlots().StopAll(true);
    room12_.reset();
    pcServer_->StopServer();
    SetPCServer(nullptr);
    // As the program's stop: the note's writer is done before the folder goes.
    SettleHeldRelayNotes();
    CloseUSBRelays();
    SetRelayDriver(nullptr);
    BarixDevices.Set(TBarixDeviceList());
    SetBarixPortDefaults(savedPorts_);
    SetBellOutputPaths(nullptr);
    SetSoundOutput(nullptr);
    gAlertState.Reset();
    FreeMessageList();
    FreeHiddenForm();
    CloseGlobalDatabase();
  }

  // --- database rows

  static int Insert(TQuery& q) {
    EXPECT_TRUE(GlobalDB().DBRunCommand(q)) << q.SQL();
    return static_cast<int>(GlobalDB().LastInsertId());
  }

  int AddZone(const std::string& name, const std::vector<std::string>& players = {}) {
    TQuery q("insert into zone (zonename, enabled) values (:name, 1)");
    q.Bind("name", name);
    const int id = Insert(q);
    for (const std::string& p : players) {
      TQuery qp("insert into zoneplayer (zoneid, playername) values (:zoneid, :name)");
      qp.Bind("zoneid", id);
      qp.Bind("name", p);
      Insert(qp);
    }
    return id;
  }

  void AddMulticastGroup(const std::string& name, uint16_t port) {
    TQuery q(
        "insert into multicast (multicastname, ipaddress, interfaceip, multicastport, ttl, multicasttype, "
        "polycomchannel) values (:name, '127.0.0.1', '127.0.0.1', :port, 1, 0, 0)");
    q.Bind("name", name);
    q.Bind("port", port);
    Insert(q);
  }

  int AddSequence(const std::string& name, const std::vector<std::pair<std::string, int>>& sounds) {
    TQuery q("insert into soundsequence (name) values (:name)");
    q.Bind("name", name);
    const int id = Insert(q);
    for (const auto& [file, delay] : sounds) {
      TQuery qs("insert into sound (sequenceid, soundfile, timedelay) values (:id, :file, :delay)");
      qs.Bind("id", id);
      qs.Bind("file", file);
      qs.Bind("delay", delay);
      Insert(qs);
    }
    return id;
  }

  int AddNotification(const std::string& name) {
    TQuery q("insert into notification (name, enabled, confirm, sipcode, icon, caption) values (:name, 1, 0, '', '', '')");
    q.Bind("name", name);
    return Insert(q);
  }

  // Steps numbered from 1 in the order given.
  void AddSteps(int notificationid, bool post, const std::vector<TTestStep>& steps) {
    const std::string table = post ? "postnotificationevent" : "notificationevent";
    int number = 0;
    for (const TTestStep& s : steps) {
      TQuery q("insert into " + table +
               " (notificationid, stepnumber, command, zoneid, soundfile, sequenceid, barixcommand, sleepseconds, "
               "repeatstep, externalcommand) values (:nid, :step, :command, :zoneid, :soundfile, :sequenceid, "
               ":barixcommand, :sleepseconds, :repeatstep, :externalcommand)");
      q.Bind("nid", notificationid);
      q.Bind("step", ++number);
      q.Bind("command", s.command);
      q.Bind("zoneid", s.zoneid);
      q.Bind("soundfile", s.soundfile);
      q.Bind("sequenceid", s.sequenceid);
      q.Bind("barixcommand", s.barixcommand);
      if (s.sleepseconds.empty())
        q.BindNull("sleepseconds");
      else
        q.Bind("sleepseconds", s.sleepseconds);
      q.Bind("repeatstep", s.repeatstep);
      q.Bind("externalcommand", s.externalcommand);
      Insert(q);
    }
  }

  // A mono 8 kHz tone in the sounds folder; its full path.
  std::string Wav(const std::string& name, double seconds) {
    const auto n = static_cast<size_t>(seconds * 8000);
    return WritePCMWav(std::filesystem::path(gAppDir()) / "sounds" / name, TestTone(n, 8000), 8000);
  }

  // The notification "Evacuation": its action steps play a sound to the
  // multicast group (waiting for it), a one-sound sequence to the PC client
  // Room12, send a command list to the Barix device Hall, then loop over a
  // short sleep and closing relay 3 until stopped. Its post-action steps
  // open relay 3, sleep three seconds and open it once more: the second
  // opening shows they ran to their end.
  int AddEvacuation() {
    Wav("siren.wav", 0.3);
    Wav("announce.wav", 0.3);
    AddMulticastGroup("Plain", mcast_.Port());
    const int speakers = AddZone("Speakers", {"MCAST:Plain"});
    const int classroom = AddZone("Classroom", {"Room12"});
    const int yard = AddZone("Yard", {"Hall"});
    const int relay = AddZone(kRelayZone);
    const int sequence = AddSequence("Announce", {{"announce.wav", 0}});
    const int id = AddNotification("Evacuation");
    AddSteps(id, false,
             {
                 TTestStep::Sound(speakers, "siren.wav", "0"),
                 TTestStep::Sequence(classroom, sequence),
                 TTestStep::Barix(yard, kBarixCommand),
                 TTestStep::Sleep(relay, "0"),
                 TTestStep::Relay(relay, true),
                 TTestStep::Repeat(relay, 4),
             });
    AddSteps(id, true,
             {
                 TTestStep::Relay(relay, false),
                 TTestStep::Sleep(relay, "3"),
                 TTestStep::Relay(relay, false),
             });
    return id;
  }

  static constexpr const char* kBarixCommand = "setio,1,1";

  // Watches what reaches each output of the notification above.
  void WatchEvacuationOutputs(TArrivalOrder& order) {
    order.Watch("multicast", [this] { return mcast_.Rtp().Count() > 0; });
    order.Watch("pc client", [this] { return OfferSeen(); });
    order.Watch("barix", [this] { return barix_->UdpCommands().Received().size() > 0; });
    order.Watch("relay", [this] { return !relays_->Writes().empty(); });
  }

  // The client reads on the watcher's thread: it keeps what it got.
  bool OfferSeen() {
    if (offerSeen_.load()) return true;
    const std::optional<std::string> m = room12_->NextNotPing(std::chrono::milliseconds(1));
    if (m && m->find("FORMAT=\"AUDIOFILE\"") != std::string::npos) offerSeen_.store(true);
    return offerSeen_.load();
  }

  std::vector<std::string> RelayCommands() const {
    std::vector<std::string> out;
    for (const auto& w : relays_->Writes()) out.push_back(w.command);
    return out;
  }

  TTestLog log_;  // the program folder; every setting put back afterwards
  TSenderSettingsScope senders_{false, 100};
  TBarixPortDefaults savedPorts_;
  TRtpCapture mcast_;
  std::unique_ptr<TFakeBarix> barix_;
  std::shared_ptr<TRecordingRelayDriver> relays_;
  std::shared_ptr<TPCServer> pcServer_;
  std::unique_ptr<TFakePCClient> room12_;
  std::atomic<bool> offerSeen_{false};
  std::shared_ptr<TAlertControl> savedControl_;
  std::shared_ptr<TAlertThreadControl> control_;
};
