// The INTERCOM commands as a remote console sends them, over the web app
// server on 127.0.0.1, with the outputs of a zone played to fakes: a PC
// client, a Barix device, a multicast receiver, the local player service and
// the recording sound output.
#include "devices/intercomfunctions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alerttestutil.h"
#include "core/alertstate.h"
#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "devices/playerservice.h"
#include "peers/fakebarix.h"
#include "peers/fakepcclient.h"
#include "peers/fakeplayerservice.h"
#include "peers/rtpcapture.h"
#include "platform/netclients.h"
#include "platform/recordingoutput.h"
#include "playback/barixports.h"
#include "playback/rtptestutil.h"
#include "playback/sipservices.h"
#include "playback/zonetestutil.h"
#include "servers/bellpcserver.h"
#include "servers/webapptestutil.h"

using namespace std::chrono_literals;

namespace {

// Holds the server, one connected client and a recording sound output for each test. The tests
// switch on the outputs they need and start the PC server themselves; TearDown undoes the global
// state set through the helpers here.
class IntercomTest : public TWebAppTest {
 protected:
  void SetUp() override {
    TWebAppTest::SetUp();
    // A failed ASSERT in the base class only returns from its own SetUp, so without this check the
    // rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    CreateHiddenForm();
    output_ = std::make_shared<TRecordingOutput>();
    SetSoundOutput(output_);
    gSettings.SetExtendedLogging(true);
    gSettings.SetSIPSendRTCP(false);
    // Tests may point the player service at a fake that dies with them; TearDown puts this
    // endpoint back.
    savedEndpoint_ = PlayerServiceEndpoint();
    StartServer();
    client_ = Connect();
    std::filesystem::create_directories(SoundsFolder());
    std::filesystem::create_directories(IntercomRecordingsFolder());
  }
  void TearDown() override {
    // The intercom's audio objects go first, while the PC server, the device lists and the sound
    // output are still in place.
    FreeIntercomAudioObjects();
    client_.reset();
    // Null in tests that never called StartPCServer.
    if (pcServer_) {
      pcServer_->StopServer();
      SetPCServer(nullptr);
    }
    BarixDevices.Set(TBarixDeviceList());
    CD3OPlayers.Set(PlayerListRec());
    SetPlayerServiceEndpoint(savedEndpoint_);
    gAlertState.Reset();
    gDigitalAcousticsEnabled = false;
    SetSoundOutput(nullptr);
    FreeHiddenForm();
    TWebAppTest::TearDown();
  }

  // The handler's reply, the envelope taken off.
  std::string Send(const std::string& command, const TXmlAttrs& params, const std::vector<std::string>& zones = {}) {
    // The zones follow the parameters as elements of their own, one for each name and in the given
    // order, which matters where only the first zone counts.
    std::string body = XmlElement("THOBJECT", {{"NAME", "INTERCOM"}});
    body += XmlElement("THCOMMAND", {{"NAME", command}});
    body += XmlElement("PARAMETERS", params);
    for (const std::string& z : zones) body += XmlElement("ZONE", {{"NAME", z}});
    const std::string reply = Ask(*client_, XmlElement("THAPPCLIENT", {}, body));
    // A reply wrapped around no data is just the envelope, so cutting the closing tag off leaves
    // the exact text a reply must begin with.
    const std::string head = WrapReply("INTERCOM", command, "");
    const std::string tail = "</THAPPSERVER>";
    const std::string open = head.substr(0, head.size() - tail.size());
    // The length is checked first, since the subtraction below would wrap around for a reply
    // shorter than the envelope. A reply that doesn't fit comes back marked, so the caller's
    // comparison fails and shows it whole.
    if (reply.size() < open.size() + tail.size() || reply.compare(0, open.size(), open) != 0)
      return "<envelope: " + reply + ">";
    return reply.substr(open.size(), reply.size() - open.size() - tail.size());
  }
  // The count is taken from the list, so it always agrees with the zones sent. Tests of a wrong
  // count call Send directly.
  std::string Play(const std::string& file, const std::vector<std::string>& zones) {
    return Send("PLAYRECORDEDAUDIO", {{"AUDIOFILE", file}, {"ZONECOUNT", std::to_string(zones.size())}}, zones);
  }
  std::string Stop(const std::vector<std::string>& zones) {
    return Send("STOPRECORDEDAUDIO", {{"ZONECOUNT", std::to_string(zones.size())}}, zones);
  }

  // Writes a tone at 8000 samples a second into the recordings folder, from where the play command
  // accepts it: 0.5 seconds gives 4000 samples.
  std::string Recording(const std::string& name, double seconds) {
    const auto n = static_cast<size_t>(seconds * 8000);
    return WritePCMWav(std::filesystem::path(IntercomRecordingsFolder()) / name, TestTone(n, 8000), 8000);
  }

  void StartPCServer() {
    // Port 0 lets the system pick a free port; the fake clients then ask the server which one it
    // got.
    gSettings.SetServerPort(0);
    pcServer_ = std::make_shared<TPCServer>("127.0.0.1");
    ASSERT_TRUE(pcServer_->InitServer()) << pcServer_->LastError();
    SetPCServer(pcServer_);
  }
  // Needs StartPCServer first. Registering is not enough by itself: the helper also waits until
  // the server's own list shows the client as registered, since a play looks for its clients on
  // the server's side.
  std::unique_ptr<TFakePCClient> RegisteredClient(const std::string& id, const std::string& address) {
    auto c = std::make_unique<TFakePCClient>(pcServer_->Port(), address);
    EXPECT_TRUE(c->Register(id)) << id;
    EXPECT_TRUE(WaitUntil([&] {
      for (const TPCClientInfo& i : pcServer_->Clients())
        if (i.clientid == id && i.state == TPCClientState::Registered) return true;
      return false;
    }))
        << id;
    return c;
  }

  void SetBarixDevices(const std::vector<std::tuple<std::string, std::string, bool>>& devices) {
    TBarixDeviceList list;
    // Whatever entries a new list starts with are dropped, so that the devices begin at index 0.
    list.devices.clear();
    for (const auto& [name, ip, online] : devices) {
      BarixRec d;
      d.playername = name;
      d.playerip = ip;
      d.active = online;
      list.devices.push_back(d);
    }
    // The count covers the real devices only, and one blank entry follows them: two devices give a
    // count of 2 and a vector of 3. Code that walks the list must go by the count.
    list.count = static_cast<int>(devices.size());
    list.devices.emplace_back();
    BarixDevices.Set(list);
  }

  // Gives the group the loopback address, so its RTP goes to a capture socket on this machine
  // listening on the same port.
  void AddGroup(const std::string& name, uint16_t port) {
    TQuery q(
        "insert into multicast (multicastname, ipaddress, interfaceip, multicastport, ttl, multicasttype, "
        "polycomchannel) values (:name, '127.0.0.1', '127.0.0.1', :port, 1, 0, 0)");
    q.Bind("name", name);
    q.Bind("port", port);
    ASSERT_TRUE(GlobalDB().DBRunCommand(q));
  }

  std::shared_ptr<TRecordingOutput> output_;
  std::shared_ptr<TPCServer> pcServer_;
  std::unique_ptr<TFramedTestClient> client_;
  // The endpoint found in SetUp, before a test could replace it.
  TPlayerServiceEndpoint savedEndpoint_;
};

}  // namespace

// One recorded message to a zone with a multicast group, a Barix device, a
// PC client and a player-service unit, and to the sound card's zone: each
// output gets it; the stop reaches each again.
TEST_F(IntercomTest, RecordedMessageReachesEveryOutputAndIsStopped) {
  // Each kind of output is switched on explicitly, so that a silent one means a lost message and
  // not a disabled output.
  gSettings.SetEnableMultiCast(true);
  gSettings.SetEnableBarix(true);
  gSettings.SetEnablePCClients(true);
  gSettings.SetEnableNetworkAudio(true);
  gSettings.SetEnableSoundCard(true);
  gSettings.SetUseTCP(true);
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(1);
  gSettings.SetBarixUseRDP(false);
  gSettings.SetBarixSendUDPIfPingFails(false);

  TUdpCapture group;
  // The capture is opened first because the group's row needs the port it was given.
  AddGroup("Yard", group.Port());
  // The fakes take different loopback addresses, so the server can tell the Barix device and the
  // PC client apart on one machine.
  auto barixes = MakeFakeBarixGroup({"127.0.0.2"});
  TFakeBarix& barix = *barixes[0];
  gSettings.SetBarixUDPPort(barix.Ports().udpaudio);
  SetBarixDevices({{"Gate", "127.0.0.2", true}});
  StartPCServer();
  auto pc = RegisteredClient("Office", "127.0.0.3");
  TFakePlayerService service;
  SetPlayerServiceEndpoint({"127.0.0.1", service.Port()});
  PlayerListRec players;
  players.playercnt = 1;
  // The player goes into slot 1, not 0. Its id, 17, and not its name is what the service's
  // requests must carry.
  players.plist[1] = {"17", "Kitchen", ""};
  CD3OPlayers.Set(players);
  // Nobody is neither a device, a client nor a player here. It shows that an unknown name doesn't
  // keep the message from the others or spoil the reply.
  AddTestZone("Hall", {"MCAST:Yard", "Gate", "Office", "Kitchen", "Nobody"});
  AddTestZone(gsoundcardzonename(), {});

  // The quotes in the name test the escaping towards the PC client. Two seconds are 16000 samples
  // of two bytes, 32000 bytes, and with the 44 bytes of the WAV header the 32044 expected in the
  // offer.
  const std::string file = Recording("message \"one\".wav", 2.0);
  EXPECT_EQ(Play(file, {"Hall", gsoundcardzonename()}), R"(<STATUS OSTATUS="0"></STATUS>)");

  // Multicast: RTP from the group's sender.
  ASSERT_TRUE(group.WaitForCount(3, 10s));
  EXPECT_TRUE(ParseRtp(group.Datagrams()[0].data).has_value());
  // Barix: u-law converted and sent by UDP.
  EXPECT_TRUE(barix.UdpAudio().WaitForCount(3, 10s));
  // PC client: the play request over its connection, the name escaped.
  const std::optional<std::string> offer = pc->NextNotPing(10s);
  ASSERT_TRUE(offer.has_value());
  // rfind from position 0 matches only at the very start, so the offer must begin with this tag.
  EXPECT_EQ(offer->rfind(R"(<DATA FORMAT="AUDIOFILE" FILENAME=")", 0), 0u) << *offer;
  EXPECT_NE(offer->find(R"(FILENAME="message &quot;one&quot;.wav" FILESIZE="32044")"), std::string::npos) << *offer;
  // Player service: the play request for the unit's id.
  ASSERT_TRUE(service.WaitForRequests(1, 10s));
  EXPECT_NE(service.Requests()[0].find(R"(command="Mp3")"), std::string::npos) << service.Requests()[0];
  EXPECT_NE(service.Requests()[0].find(R"(playerid="17")"), std::string::npos) << service.Requests()[0];
  // Sound card: one play of the file.
  ASSERT_EQ(output_->Records().size(), 1u);
  EXPECT_EQ(output_->Records()[0].file, file);

  // The stop has no reply data; the server answers it with success.
  EXPECT_EQ(Stop({"Hall", gsoundcardzonename()}), R"(<STATUS OSTATUS="0"></STATUS>)");
  // This takes the next message that is no ping, so it also shows that nothing else was sent
  // between the offer and the stop.
  const std::optional<std::string> stop = pc->NextNotPing(10s);
  EXPECT_EQ(stop, std::optional<std::string>(R"(<DATA FORMAT="STOP">)"));
  ASSERT_TRUE(service.WaitForRequests(2, 10s));
  EXPECT_NE(service.Requests()[1].find(R"(command="Stop")"), std::string::npos) << service.Requests()[1];
  // The play ends on its own time after the reply, so the test waits for it to finish before
  // asking how it ended. stoppedEarly tells a play that was cut off from one that ran to its end.
  EXPECT_TRUE(WaitUntil([&] { return output_->Records()[0].finished; }, 10s));
  EXPECT_TRUE(output_->Records()[0].stoppedEarly);
}

// Barix devices linked by TCP get the file pushed over their link, and the
// stop tells each online device of the zone to stop playing.
TEST_F(IntercomTest, BarixDevicesByTCPArePushedTheFileAndToldToStop) {
  gSettings.SetEnableBarix(true);
  gSettings.SetEnableSoundCard(false);
  gSettings.SetBarixUseTCP(true);
  // With this format the file is pushed as it is, which is why the bytes received can be compared
  // with the file's own.
  gSettings.SetBarixFormat(0);
  gSettings.SetBarixSendUDPIfPingFails(false);
  auto group = MakeFakeBarixGroup({"127.0.0.2", "127.0.0.4"});
  // The port defaults are shared by the whole process and TearDown doesn't restore them, so the
  // test keeps the old ones and sets them back itself.
  const TBarixPortDefaults saved = BarixPortDefaults();
  TBarixPortDefaults ports = saved;
  ports.commandtcp = group[0]->Ports().tcpcommand;
  ports.audiotcp = group[0]->Ports().tcpaudio;
  SetBarixPortDefaults(ports);
  TBarixDeviceList list;
  list.devices.clear();
  for (const auto& [name, ip, online] : {std::tuple{"Gate", "127.0.0.2", true}, {"Shed", "127.0.0.4", false}}) {
    BarixRec d;
    d.playername = name;
    d.playerip = ip;
    d.active = online;
    // The offline device gets a link object too, and both use the first fake's ports. Only the
    // active flag can therefore keep Shed out, not the lack of a link.
    d.conn = std::make_shared<TTcpClient>(ip, ports.audiotcp, 1000ms);
    list.devices.push_back(d);
  }
  list.count = 2;
  list.devices.emplace_back();
  BarixDevices.Set(list);
  AddTestZone("Hall", {"Gate", "Shed"});
  const std::string file = Recording("push.wav", 0.5);
  const std::string bytes = ReadFileText(file);

  EXPECT_EQ(Play(file, {"Hall"}), R"(<STATUS OSTATUS="0"></STATUS>)");
  ASSERT_TRUE(group[0]->TcpAudio().WaitForBytes(bytes.size(), 10s));
  EXPECT_EQ(group[0]->TcpAudio().Bytes(), bytes);
  EXPECT_EQ(Stop({"Hall"}), R"(<STATUS OSTATUS="0"></STATUS>)");
  ASSERT_TRUE(group[0]->TcpCommands().WaitForBytes(5, 10s));
  // The command holds a zero byte, so the length is given: built from the plain literal, the
  // string would end after "c=2".
  EXPECT_EQ(group[0]->TcpCommands().Bytes(), std::string("c=2\0\r", 5));
  // Ends the intercom's playback before the connections are counted, so a late one can't slip in
  // after the check.
  FreeIntercomAudioObjects();
  // The offline device got neither.
  EXPECT_EQ(group[1]->TcpAudio().ConnectionCount(), 0);
  EXPECT_EQ(group[1]->TcpCommands().ConnectionCount(), 0);
  BarixDevices.Set(TBarixDeviceList());
  SetBarixPortDefaults(saved);
}

// A device in two of the message's zones is one target: it gets the file
// once and is told to stop once.
TEST_F(IntercomTest, ADeviceInTwoZonesGetsTheMessageOnce) {
  gSettings.SetEnableBarix(true);
  gSettings.SetEnableSoundCard(false);
  gSettings.SetBarixUseTCP(true);
  gSettings.SetBarixFormat(0);
  gSettings.SetBarixSendUDPIfPingFails(false);
  auto group = MakeFakeBarixGroup({"127.0.0.2"});
  const TBarixPortDefaults saved = BarixPortDefaults();
  TBarixPortDefaults ports = saved;
  ports.commandtcp = group[0]->Ports().tcpcommand;
  ports.audiotcp = group[0]->Ports().tcpaudio;
  SetBarixPortDefaults(ports);
  TBarixDeviceList list;
  list.devices.clear();
  BarixRec gate;
  // One device record stands behind both zones, so a second push could only come from the zones
  // being handled one by one.
  gate.playername = "Gate";
  gate.playerip = "127.0.0.2";
  gate.active = true;
  gate.conn = std::make_shared<TTcpClient>(gate.playerip, ports.audiotcp, 1000ms);
  list.devices.push_back(gate);
  list.count = 1;
  list.devices.emplace_back();
  BarixDevices.Set(list);
  AddTestZone("Hall", {"Gate"});
  AddTestZone("Yard", {"Gate"});
  const std::string file = Recording("twice.wav", 0.5);
  const std::string bytes = ReadFileText(file);

  EXPECT_EQ(Play(file, {"Hall", "Yard"}), R"(<STATUS OSTATUS="0"></STATUS>)");
  ASSERT_TRUE(group[0]->TcpAudio().WaitForBytes(bytes.size(), 10s));
  // This wait has to time out: one byte more than the file would be the start of a second push,
  // and a second is allowed for it to arrive.
  EXPECT_FALSE(group[0]->TcpAudio().WaitForBytes(bytes.size() + 1, 1s)) << "the file went out twice";
  EXPECT_EQ(group[0]->TcpAudio().Bytes(), bytes);
  EXPECT_EQ(Stop({"Hall", "Yard"}), R"(<STATUS OSTATUS="0"></STATUS>)");
  ASSERT_TRUE(group[0]->TcpCommands().WaitForBytes(5, 10s));
  // The stop command is five bytes long, so a sixth would belong to a repeated stop.
  EXPECT_FALSE(group[0]->TcpCommands().WaitForBytes(6, 1s)) << "the stop went out twice";
  FreeIntercomAudioObjects();
  BarixDevices.Set(TBarixDeviceList());
  SetBarixPortDefaults(saved);
}

// The replies every caller relies on, and the refusals.
TEST_F(IntercomTest, RepliesAndRefusals) {
  gSettings.SetEnableSoundCard(true);
  gSettings.SetEnablePCClients(true);
  AddTestZone(gsoundcardzonename(), {});
  // A file the play would accept, so the cases that use it are refused for their count or the
  // alert and not for the file.
  const std::string inside = Recording("ok.wav", 0.2);
  const std::string outside = (std::filesystem::path(gAppDir()) / "secret.wav").string();
  // The file really exists, so its refusal is about where it lies and not about a file that can't
  // be found.
  WritePCMWav(outside, TestTone(800, 8000), 8000);
  // The path begins with the allowed folder's own text, so a check that only compares the
  // beginning would let it through. The dots have to be resolved first.
  const std::string sneaky = IntercomRecordingsFolder() + "../../secret.wav";
  struct TCase {
    const char* name;
    bool alert;
    std::string command;
    TXmlAttrs params;
    std::string reply;
  };
  // The alert answers differ by command: a play gets a bare status of -100, while the live list
  // keeps its PLAYERS form with zero counts and ACTIVEALARM set to -1.
  const TCase cases[] = {
      {"play, zone count not a number", false, "PLAYRECORDEDAUDIO", {{"F", inside}, {"N", "x"}},
       StatusError(-2021, "WARNING: Invalid zone count")},
      {"stop, zone count not a number", false, "STOPRECORDEDAUDIO", {{"N", ""}},
       StatusError(-2201, "WARNING: Invalid zone count")},
      {"live list, zone count not a number", false, "GETLIVEPLAYERLIST", {{"N", "1.5"}},
       StatusError(-2011, "WARNING: Invalid zone count")},
      {"play during an alert", true, "PLAYRECORDEDAUDIO", {{"F", inside}, {"N", "0"}},
       R"(<STATUS OSTATUS="-100"></STATUS>)"},
      {"live list during an alert", true, "GETLIVEPLAYERLIST", {{"N", "0"}},
       R"(<PLAYERS ACTIVEALARM="-1" BARIXCOUNT="0" PCCOUNT="0" DACOUNT="0"></PLAYERS>)"},
      {"file outside the sound and recording folders", false, "PLAYRECORDEDAUDIO", {{"F", outside}, {"N", "0"}},
       StatusError(-2021, "WARNING: Invalid audio file")},
      {"file reached through ..", false, "PLAYRECORDEDAUDIO", {{"F", sneaky}, {"N", "0"}},
       StatusError(-2021, "WARNING: Invalid audio file")},
      // No reply data: the server answers success for them.
      {"live digital acoustics start", false, "SENDLIVEDA", {}, StatusOK()},
      {"live digital acoustics stop", false, "STOPLIVEDA", {}, StatusOK()},
      {"unknown command", false, "PLAYLOUDER", {}, StatusOK()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, so that the alert of one case doesn't decide the next.
    gAlertState.Reset();
    if (c.alert) StartIdleAlert();
    // Makes sure the case runs in the state it names; otherwise a refusal could be right for the
    // wrong reason.
    ASSERT_EQ(gAlertState.Active(), c.alert);
    EXPECT_EQ(Send(c.command, c.params), c.reply);
  }
  gAlertState.Reset();
  // None of the refused plays reached the sound card.
  EXPECT_TRUE(output_->Records().empty());
}

// The live players of chosen zones: each device once, Barix devices before
// PC clients before Digital Acoustics units; offline ones are logged.
TEST_F(IntercomTest, LivePlayerListOfTwoZones) {
  gSettings.SetEnableBarix(true);
  gSettings.SetEnablePCClients(true);
  gSettings.SetBarixSendUDPIfPingFails(false);
  gDigitalAcousticsEnabled = true;
  // Shed is in the list but offline, so it must be left out of the reply and show up in the log
  // instead.
  SetBarixDevices({{"Gate", "127.0.0.2", true}, {"Shed", "127.0.0.4", false}});
  StartPCServer();
  auto pc = RegisteredClient("Office", "127.0.0.3");
  AddTestZone("North", {"Gate", "DGA:Horn", "Office", "Shed"});
  // Gate and Horn are in both zones and yet counted once. Lobby has no client connected and so is
  // logged as offline.
  AddTestZone("South", {"Gate", "DGA:Horn", "Lobby"});
  // The count attribute is called N here and the zones are still listed, so the command can't
  // depend on the attribute's name. Horn comes back without its DGA: prefix.
  EXPECT_EQ(Send("GETLIVEPLAYERLIST", {{"N", "2"}}, {"North", "South"}),
            R"(<PLAYERS BARIXCOUNT="1" PCCOUNT="1" DACOUNT="1"></PLAYERS><BARIX IP="127.0.0.2"></BARIX>)"
            R"(<PC IP="127.0.0.3"></PC><DA NAME="Horn"></DA>)");
  // With the three kinds switched off, the same zones give zero counts and no device elements, but
  // the PLAYERS element still comes.
  gSettings.SetEnableBarix(false);
  gSettings.SetEnablePCClients(false);
  gDigitalAcousticsEnabled = false;
  EXPECT_EQ(Send("GETLIVEPLAYERLIST", {{"N", "2"}}, {"North", "South"}),
            R"(<PLAYERS BARIXCOUNT="0" PCCOUNT="0" DACOUNT="0"></PLAYERS>)");
  // Reading stops the log, so it is done after both requests. One line for each offline device
  // means the second request, with its kinds switched off, logged nothing more.
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "IntercomFunctions: Barix device offline: Shed"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "IntercomFunctions: PC client offline: Lobby"), 1) << TTestLog::Joined(lines);
}

// The zones the intercom may address, by switch.
TEST_F(IntercomTest, IntercomZonesLeaveOutRelaysSIPAndGroups) {
  // The name alone doesn't make it a relay: this zone stays listed whatever the switches say,
  // while the numbered one below needs the relay switch.
  AddTestZone("USB Relay", {});
  AddTestZone("USB Relay 1-0", {});
  AddTestZone("SIP:201-1-Gym", {});
  AddTestZone("Paged", {"MCAST:Yard"});
  AddTestZone("Called", {"SIP:300"});
  AddTestZone("Plain", {"Gate"});
  struct TCase {
    const char* name;
    bool relays;
    bool sipDest;
    std::vector<std::string> zones;
  };
  // The switches work in opposite directions. Relays on adds the numbered relay zone, while SIP
  // destinations on takes away the SIP zone and the zones whose players are a multicast group or a
  // SIP number. The names are expected in sorted order.
  const TCase cases[] = {
      {"everything off", false, false, {"Called", "Paged", "Plain", "SIP:201-1-Gym", "USB Relay"}},
      {"relays on", true, false, {"Called", "Paged", "Plain", "SIP:201-1-Gym", "USB Relay", "USB Relay 1-0"}},
      {"SIP destinations on", false, true, {"Plain", "USB Relay"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableUSBRelayController(c.relays);
    gSettings.SetEnableSIPDest(c.sipDest);
    const std::string reply = Send("LISTINTERCOMZONES", {});
    // The reply is a row of sibling elements, so it is wrapped in one root to be parsed as a
    // document.
    TXmlMessage doc("<R>" + reply + "</R>");
    ASSERT_GE(doc.ChildCount(), 1u);
    EXPECT_EQ(doc.Child(0).Name(), "COUNT");
    EXPECT_EQ(doc.Child(0).Text(), std::to_string(c.zones.size()));
    std::vector<std::string> names;
    // Child 0 is the count, so the zones start at 1.
    for (std::size_t i = 1; i < doc.ChildCount(); ++i) {
      // Pins the name's place as the second attribute, for callers that read it by position as the
      // line below does.
      EXPECT_EQ(doc.Child(i).AttrName(1), "ZONENAME");
      EXPECT_EQ(doc.Child(i).AttrByName("ENABLED"), "True");
      names.push_back(doc.Child(i).Attr(1));
    }
    EXPECT_EQ(names, c.zones);
  }
}

namespace {

// A SIP destination manager that takes each request on its own thread, as
// the real one does between its other duties, and says whether a call is in
// progress.
class TTakingSIPManager : public TSIPDestRequestFields {
 public:
  // The thread looks for a request every 5 ms and notes the ones it takes. It starts in the
  // constructor's body, when the members it uses already exist.
  TTakingSIPManager() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ServeCallRequest([this](const TSIPDestCallRequest& r) {
          std::lock_guard<std::mutex> g(lock_);
          placed_.push_back(r);
        });
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  // The thread must end before the members go: it uses the lock and the list, and destroying a
  // std::thread that was not joined ends the process.
  ~TTakingSIPManager() override {
    stop_ = true;
    thread_.join();
  }
  // Only the one extension named by SetBusy counts as being in a call.
  bool IsExtensionPlaying(const std::string& extension) const override {
    std::lock_guard<std::mutex> g(lock_);
    return extension == busy_;
  }
  void SetBusy(const std::string& extension) {
    std::lock_guard<std::mutex> g(lock_);
    busy_ = extension;
  }
  // Returns a copy made under the lock, so the test can read it while the thread may be adding to
  // the list.
  std::vector<TSIPDestCallRequest> Placed() const {
    std::lock_guard<std::mutex> g(lock_);
    return placed_;
  }

 private:
  // Guards placed_ and busy_, which the manager's thread and the callers share. It is mutable
  // because the const readers lock it too.
  mutable std::mutex lock_;
  std::vector<TSIPDestCallRequest> placed_;
  std::string busy_;
  // Read by the thread without the lock, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Only a first zone that is a SIP destination is called, through the
// manager's mailbox, and not while a call to it is in progress.
TEST_F(IntercomTest, SIPDestinationOfTheFirstZoneIsHandedToTheManager) {
  gSettings.SetEnableSIPDest(true);
  gSettings.SetEnableSoundCard(false);
  auto manager = std::make_shared<TTakingSIPManager>();
  // The fake sits in a global slot from here on, so the test has to take it out again at its end.
  SetSIPDestManager(manager);
  // The name carries the call's data: SIP:201-12-Gym means extension 201 and zone code 12, the two
  // values the first case expects.
  AddTestZone("SIP:201-12-Gym", {});
  AddTestZone("SIP:305-9-Hall", {});
  AddTestZone("Plain", {});
  const std::string file = Recording("call.wav", 0.2);
  struct TCase {
    const char* name;
    std::vector<std::string> zones;
    std::string busy;
    std::vector<std::string> placed;  // extension and zone code
  };
  const TCase cases[] = {
      {"first zone is a SIP destination", {"SIP:201-12-Gym", "Plain"}, "", {"201", "12"}},
      {"a later zone is one", {"Plain", "SIP:305-9-Hall"}, "", {}},
      {"the extension is still in a call", {"SIP:201-12-Gym"}, "201", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager->SetBusy(c.busy);
    // The list grows over the cases, so each one looks only at what its own play added.
    const size_t before = manager->Placed().size();
    EXPECT_EQ(Play(file, c.zones), R"(<STATUS OSTATUS="0"></STATUS>)");
    // The play answers only once the manager has taken the call.
    const auto placed = manager->Placed();
    // The reply is a success in all three cases, so only the number of new requests tells whether
    // a call was placed: one in the first case, none in the others.
    ASSERT_EQ(placed.size() - before, c.placed.empty() ? 0u : 1u);
    if (c.placed.empty()) continue;
    EXPECT_EQ(placed.back().sendextension, c.placed[0]);
    EXPECT_EQ(placed.back().sendzone, c.placed[1]);
    EXPECT_EQ(placed.back().sendsoundfile, file);
    EXPECT_FALSE(placed.back().playincomingaudio);
  }
  // Still 201 after the three plays: the second play did not switch to 305, whose zone came
  // second.
  EXPECT_EQ(IntercomSIPExtension(), "201");
  SetSIPDestManager(nullptr);
}
