/*
 * Sends device manager requests through a real client connection and checks the replies, the rows
 * in the barix table, the settings and what reaches the fake devices. The fixture starts the
 * server and the client; the watcher runs only after StartWatcher, which matters because the live
 * device list stays empty until then. Rows inserted before StartWatcher are in its first reload,
 * and later changes show up as a higher reload count. Commands reach a unit over its monitor's
 * link if it has one and otherwise as UDP command lists, whose number is bounded.
 */
#include "alerttestutil.h"
#include "devices/barixdevicefunctions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiofixtures.h"
#include "core/alertstate.h"
#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "devices/barionetmonitorthread.h"
#include "devices/barixmanagerudpthread.h"
#include "devices/intercomfunctions.h"
#include "peers/fakebarionet.h"
#include "peers/fakebarix.h"
#include "playback/barixports.h"
#include "playback/rtptestutil.h"
#include "servers/webapptestutil.h"

namespace {

using namespace std::chrono_literals;

// The whole body of a success reply; commands that return data, such as the lists, answer without
// it.
const std::string kOK = R"(<STATUS OSTATUS="0"></STATUS>)";

std::string Err(long long code, std::string_view message) { return StatusError(code, message); }

// The threads of this process right now.
int ThreadCount() {
  // Linux keeps one directory under /proc/self/task for each live thread, so the entries are the
  // count. Threads may come and go meanwhile, which is why the tests compare with some slack.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class BarixCommands : public TWebAppTest {
 protected:
  void SetUp() override {
    TWebAppTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    savedTimings_ = BarixManagerTimings();
    savedPorts_ = BarixPortDefaults();
    TBarixManagerTimings t;
    t.probetimeout = 150ms;
    t.cyclewait = 300ms;
    SetBarixManagerTimings(t);
    auto group = MakeFakeBarixGroup({"127.0.0.1", "127.0.0.2"});
    fake_ = std::move(group[0]);
    yard_ = std::move(group[1]);
    TBarixPortDefaults p;
    // The hall's port numbers stand for both fakes, as the defaults hold one port per transport;
    // the yard differs only by its address.
    p.commandudp = fake_->Ports().udpcommand;
    p.commandtcp = fake_->Ports().tcpcommand;
    p.audiotcp = fake_->Ports().tcpaudio;
    p.audioudp = fake_->Ports().udpaudio;
    SetBarixPortDefaults(p);
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    CreateDeviceManager();
    StartServer();
    client_ = Connect();
  }
  void TearDown() override {
    // The client goes first so that no request is under way while the device manager and the
    // watcher are taken down.
    client_.reset();
    FreeDeviceManager();
    StopBarixManager();
    BarixDevices.Set(TBarixDeviceList());
    // A test may leave an alert running, as the sound test does, and the next test would then be
    // refused its sound tests.
    gAlertState.Reset();
    raw_.reset();
    SetBarixManagerTimings(savedTimings_);
    SetBarixPortDefaults(savedPorts_);
    TWebAppTest::TearDown();
  }
  // The handler's reply, the envelope taken off.
  std::string Send(const std::string& command, const TXmlAttrs& params = {}) {
    const std::string reply = Ask(*client_, AppRequest("DEVICEMANAGER", command, params));
    // An envelope with an empty body is the opening part followed by the closing tag. Cutting off
    // the tag's length leaves the opening part, which a good reply has to start with.
    const std::string head = WrapReply("DEVICEMANAGER", command, "");
    const std::string tail = "</THAPPSERVER>";
    const std::string open = head.substr(0, head.size() - tail.size());
    // The length is checked first, as the subtraction below would wrap around for a reply shorter
    // than its envelope. A mismatch returns the whole reply with a mark, so the caller's
    // comparison fails and shows it.
    if (reply.size() < open.size() + tail.size() || reply.compare(0, open.size(), open) != 0)
      return "<envelope: " + reply + ">";
    return reply.substr(open.size(), reply.size() - open.size() - tail.size());
  }
  void StartWatcher() {
    ASSERT_EQ(Send("TOGGLEBARIX", {{"ENABLE", "TRUE"}}), kOK);
    // One reload means the table has been read once and the list is filled; whether the devices
    // answer is known only later, through their active flags.
    ASSERT_TRUE(WaitUntil([] { return BarixManager() && BarixManager()->State()->reloads.load() >= 1; }, 5s));
  }
  void Rebuilt() {
    const int before = BarixManager()->State()->reloads.load();
    RequestBarixListRebuild();
    ASSERT_TRUE(WaitUntil([&] { return BarixManager()->State()->reloads.load() > before; }, 5s));
  }
  std::string SoundFile(const std::string& name, const std::string& bytes) {
    // Returns the full path; requests may name the file by that path or by its bare name.
    return WriteFixture(SoundsFolder(), name, bytes);
  }

  TBarixManagerTimings savedTimings_;
  TBarixPortDefaults savedPorts_;
  // At 127.0.0.1.
  std::unique_ptr<TFakeBarix> fake_;
  std::unique_ptr<TFakeBarix> yard_;
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;
};

}  // namespace

TEST_F(BarixCommands, RepliesAndCodes) {
  gSettings.SetBarixUseTCP(true);
  gSettings.SetBarixTCPPort(2020);
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  const TCase cases[] = {
      {"list before the watcher ran", "LISTBARIXCLIENTS", {}, "<COUNT>0</COUNT>"},
      {"add", "ADDBARIXCLIENT", {{"NAME", "Hall"}, {"IPADDRESS", "127.0.0.1"}}, kOK},
      {"same name, new address",
       "ADDBARIXCLIENT",
       {{"NAME", "Hall"}, {"IPADDRESS", "127.0.0.9"}},
       Err(-1501, kBarixMsgDuplicateName)},
      {"new name, same address",
       "ADDBARIXCLIENT",
       {{"NAME", "Yard"}, {"IPADDRESS", "127.0.0.1"}},
       Err(-1502, kBarixMsgDuplicateAddress)},
      {"add with a port", "ADDBARIXCLIENT", {{"NAME", "Yard"}, {"IPADDRESS", "127.0.0.2:3030"}}, kOK},
      {"edit keeping the address",
       "EDITBARIXCLIENT",
       {{"NAME", "Hall"}, {"IPADDRESS", "127.0.0.1"}},
       Err(-1502, kBarixMsgDuplicateAddress)},
      {"edit", "EDITBARIXCLIENT", {{"NAME", "Hall"}, {"IPADDRESS", "127.0.0.3"}}, kOK},
      {"monitor flag not a Boolean",
       "SETBARIXDEVICEOPTIONS",
       {{"CLIENTNAME", "Hall"}, {"BARIONETMONITOR", "maybe"}, {"BARIONETPORT", "12302"}},
       Err(-1715, kBarixMsgMonitorStatus)},
      {"monitor port not a number",
       "SETBARIXDEVICEOPTIONS",
       {{"CLIENTNAME", "Hall"}, {"BARIONETMONITOR", "true"}, {"BARIONETPORT", "abc"}},
       Err(-1716, kBarixMsgPort)},
      {"monitor port out of range",
       "SETBARIXDEVICEOPTIONS",
       {{"CLIENTNAME", "Hall"}, {"BARIONETMONITOR", "true"}, {"BARIONETPORT", "70000"}},
       Err(-1716, kBarixMsgPort)},
      {"monitor options",
       "SETBARIXDEVICEOPTIONS",
       {{"CLIENTNAME", "Yard"}, {"BARIONETMONITOR", "0"}, {"BARIONETPORT", "0"}},
       kOK},
      {"TCP port out of range",
       "SETBARIXPORTS",
       {{"USETCP", "False"}, {"TCPPORT", "70000"}, {"UDPPORT", "3030"}, {"PAGEPORT", "3030"}},
       Err(-2001, kBarixMsgTCPPort)},
      {"UDP port not a number",
       "SETBARIXPORTS",
       {{"USETCP", "False"}, {"TCPPORT", "2020"}, {"UDPPORT", "x"}, {"PAGEPORT", "3030"}},
       Err(-2002, kBarixMsgUDPPort)},
      {"page port zero",
       "SETBARIXPORTS",
       {{"USETCP", "False"}, {"TCPPORT", "2020"}, {"UDPPORT", "3030"}, {"PAGEPORT", "0"}},
       Err(-2002, kBarixMsgPagePort)},
      {"port of the test device not a number",
       "TESTBARIXSOUND",
       {{"AUDIOFILE", "bell.mp3"}, {"CLIENT", "127.0.0.1:abc"}},
       Err(-3001, kBarixMsgParsePort)},
      {"test file outside the sounds folder",
       "TESTBARIXSOUND",
       {{"AUDIOFILE", "/etc/passwd"}, {"CLIENT", "127.0.0.1"}},
       Err(-3001, kBarixMsgOutsideSounds)},
      {"test file climbing out of the sounds folder",
       "TESTBARIXSOUND",
       {{"AUDIOFILE", SoundsFolder() + "../data/carrowind.db"}, {"CLIENT", "127.0.0.1"}},
       Err(-3001, kBarixMsgOutsideSounds)},
      {"TCP test of an address with a port finds no device",
       "TESTBARIXSOUND",
       {{"AUDIOFILE", "bell.mp3"}, {"CLIENT", "127.0.0.2:3030"}},
       kOK},
      {"remove an unknown device", "REMOVEBARIXCLIENT", {{"NAME", "Nobody"}}, kOK},
      {"UDP ping off", "TOGGLEBARIXUDPPING", {{"ENABLE", "FALSE"}}, kOK},
      {"ports",
       "SETBARIXPORTS",
       {{"USETCP", "TRUE"}, {"TCPPORT", "2021"}, {"UDPPORT", "3031"}, {"PAGEPORT", "3032"}},
       kOK},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;

  // Hall still has monitor port 12302 from being added, since its three option requests were
  // refused; Yard's accepted request stored 0 for both the flag and the port.
  EXPECT_EQ(raw_->Rows("select name,ipaddress,connected,enabled,barionetmonitor,barionetport from barix order by name"),
            (std::vector<std::vector<std::string>>{{"Hall", "127.0.0.3", "0", "1", "0", "12302"},
                                                   {"Yard", "127.0.0.2:3030", "0", "1", "0", "0"}}));
  EXPECT_FALSE(gSettings.BarixUDPPing());
  EXPECT_FALSE(gSettings.BarixUseTCP()) << "only \"True\" turns TCP on";
  EXPECT_EQ(gSettings.BarixTCPPort(), 2021);
  EXPECT_EQ(gSettings.BarixUDPPort(), 3031);
  EXPECT_EQ(gSettings.BarixPagePort(), 3032);
}

TEST_F(BarixCommands, RefusedPortsChangeNothing) {
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixTCPPort(2020);
  // Only the TCP port is out of range. USETCP comes before it and is valid, so TCP being off
  // afterwards shows that nothing is stored until the values have been checked.
  EXPECT_EQ(Send("SETBARIXPORTS", {{"USETCP", "True"}, {"TCPPORT", "70000"}, {"UDPPORT", "3030"}, {"PAGEPORT", "1"}}),
            Err(-2001, kBarixMsgTCPPort));
  EXPECT_EQ(gSettings.BarixTCPPort(), 2020);
  EXPECT_FALSE(gSettings.BarixUseTCP());

  // The fault is BARIXRDPPORT, above 65535; BARIXFORMAT before it is valid and would be stored
  // first if values were stored one by one.
  const TXmlAttrs before = {{"BARIXFORMAT", "0"},
                            {"BARIXBITRATE", "0"},
                            {"BARIXUSERDP", "False"},
                            {"BARIXRDPPORT", "99999"},
                            {"BARIXFLUSHBUFFER", "0"},
                            {"BARIXPACKETSIZE", "480"},
                            {"BARIXLIVEFORMAT", "0"},
                            {"BARIXLIVEBITRATE", "0"},
                            {"BARIXLIVEUSERDP", "0"},
                            {"BARIXLIVERDPPORT", "4444"},
                            {"BARIXLIVEFLUSHBUFFER", "0"},
                            {"BARIXLIVEPACKETSIZE", "480"},
                            {"BARIXSENDUDPIFPINGFAILS", "1"}};
  // Differs from the 0 in the request, so a format stored too early would show.
  gSettings.SetBarixFormat(3);
  const std::string reply = Send("SETBARIXAUDIOFORMAT", before);
  EXPECT_NE(reply.find("OSTATUS=\"E\""), std::string::npos) << reply;
  EXPECT_EQ(gSettings.BarixFormat(), 3) << "a bad value later in the list stores nothing";
}

TEST_F(BarixCommands, AudioFormatStoresAllThirteenAndTurnsTcpOffForConvertedFormats) {
  // Switched on first, so that the check at the end sees the request turn it off.
  gSettings.SetBarixUseTCP(true);
  // 257 is 256 + 1, so its low 8 bits leave 1, a converted format. That is the value stored, and
  // the one for which TCP is switched off.
  const TXmlAttrs params = {
      {"BARIXFORMAT", "257"},          {"BARIXBITRATE", "1"},         {"BARIXUSERDP", "True"},
      {"BARIXRDPPORT", "4445"},        {"BARIXFLUSHBUFFER", "1"},     {"BARIXPACKETSIZE", "240"},
      {"BARIXLIVEFORMAT", "0"},        {"BARIXLIVEBITRATE", "0"},     {"BARIXLIVEUSERDP", "false"},
      {"BARIXLIVERDPPORT", "4446"},    {"BARIXLIVEFLUSHBUFFER", "0"}, {"BARIXLIVEPACKETSIZE", "960"},
      {"BARIXSENDUDPIFPINGFAILS", "0"}};
  // The handler leaves its reply empty; the server answers success for it.
  EXPECT_EQ(Send("SETBARIXAUDIOFORMAT", params), kOK);
  EXPECT_EQ(gSettings.BarixFormat(), 1) << "kept in 8 bits";
  EXPECT_EQ(gSettings.BarixBitRate(), 1);
  EXPECT_TRUE(gSettings.BarixUseRDP());
  EXPECT_EQ(gSettings.BarixRDPPort(), 4445);
  EXPECT_TRUE(gSettings.BarixFlushBuffer());
  EXPECT_EQ(gSettings.BarixPacketSize(), 240);
  EXPECT_EQ(gSettings.BarixLiveRDPPort(), 4446);
  EXPECT_EQ(gSettings.BarixLivePacketSize(), 960);
  EXPECT_FALSE(gSettings.BarixSendUDPIfPingFails());
  EXPECT_FALSE(gSettings.BarixUseTCP());
}

// A packet size is what one datagram carries: at least one sample frame,
// whole 16-bit samples for PCM, at most what fits a 1500-byte MTU.
TEST_F(BarixCommands, PacketSizesOutsideWhatTheTransportsCarryAreRefused) {
  auto params = [](const std::string& format, const std::string& size, const std::string& liveFormat,
                   const std::string& liveSize) {
    // Only the formats and packet sizes vary; the other values are fixed and valid, so a refusal
    // can come from a size alone.
    return TXmlAttrs{{"BARIXFORMAT", format},        {"BARIXBITRATE", "0"},     {"BARIXUSERDP", "False"},
                     {"BARIXRDPPORT", "4444"},        {"BARIXFLUSHBUFFER", "0"}, {"BARIXPACKETSIZE", size},
                     {"BARIXLIVEFORMAT", liveFormat}, {"BARIXLIVEBITRATE", "0"}, {"BARIXLIVEUSERDP", "0"},
                     {"BARIXLIVERDPPORT", "4444"},    {"BARIXLIVEFLUSHBUFFER", "0"}, {"BARIXLIVEPACKETSIZE", liveSize},
                     {"BARIXSENDUDPIFPINGFAILS", "0"}};
  };
  // A refused value raises in the handler; the server answers with its message.
  auto refused = [](int format) {
    // The range named is that of the format whose size was wrong: a bad live size under live
    // format 3 gives the range for 3, whatever the bell format is.
    return StatusError(-3002, "WARNING: Error processing command in " + gProgramName + " - " +
                                  BarixPacketSizeRange(format));
  };
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    int stored;  // the packet size afterwards
  };
  gSettings.SetBarixPacketSize(480);
  // The refused sizes come first, while 480 is stored, so any change would show; after them each
  // accepted size replaces the last. 481 bytes would be 240 and a half 16-bit samples and is
  // refused for format 3, while format 2 with one byte a sample takes it. 1461 is one over the
  // limit.
  const TCase cases[] = {
      {"0 would send 1-byte datagrams unpaced", params("1", "0", "1", "480"), refused(1), 480},
      {"481 splits 16-bit samples", params("3", "481", "1", "480"), refused(3), 480},
      {"negative", params("1", "-480", "1", "480"), refused(1), 480},
      {"more than a datagram carries", params("1", "1461", "1", "480"), refused(1), 480},
      {"a live size checked by the live format", params("1", "480", "3", "9"), refused(3), 480},
      {"one u-law sample", params("1", "1", "1", "480"), kOK, 1},
      {"481 u-law samples", params("2", "481", "1", "480"), kOK, 481},
      {"whole PCM samples", params("3", "2", "3", "1460"), kOK, 2},
      {"the largest", params("3", "1460", "1", "1460"), kOK, 1460},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Send("SETBARIXAUDIOFORMAT", c.params), c.reply) << c.name;
    // Checked for refused requests too: the reply alone would not show a value that was stored
    // before the error was raised.
    EXPECT_EQ(gSettings.BarixPacketSize(), c.stored) << c.name;
  }
  EXPECT_NE(BarixPacketSizeRange(1).find("1 to 1460"), std::string::npos) << "the error names the range";
}

TEST_F(BarixCommands, ListsFollowTheWatcher) {
  raw_->Exec(
      "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values "
      "('Hall','127.0.0.1',0,1,0,0),('Yard','127.0.0.2:3030',0,1,0,12302)");
  StartWatcher();
  // Being listed is not enough, as a device counts as active only after it has answered the
  // watcher; the CONNECTED values below depend on that.
  ASSERT_TRUE(WaitUntil(
      [] {
        const TBarixDeviceList l = BarixDevices.Get();
        return l.count == 2 && l.devices[0].active && l.devices[1].active;
      },
      5s));
  // Hall's row holds monitor port 0, yet the list shows 12302: a stored 0 is reported as that
  // default.
  EXPECT_EQ(
      Send("LISTBARIXCLIENTS"),
      "<COUNT>2</COUNT>"
      R"(<CLIENT NAME="Hall" IPADDRESS="127.0.0.1" CONNECTED="True" BARIONETMONITOR="False" BARIONETPORT="12302"></CLIENT>)"
      R"(<CLIENT NAME="Yard" IPADDRESS="127.0.0.2:3030" CONNECTED="True" BARIONETMONITOR="False" BARIONETPORT="12302"></CLIENT>)");
  EXPECT_EQ(Send("LISTBARIONETDEVICES"), "<COUNT>0</COUNT>");
  TFakeBarionet gate("127.0.0.4");
  ASSERT_EQ(Send("ADDBARIXCLIENT", {{"NAME", "Gate"}, {"IPADDRESS", "127.0.0.4"}}), kOK);
  // Switching the monitor on is enough; the running watcher picks the change up and the connection
  // awaited below follows without a restart.
  ASSERT_EQ(Send("SETBARIXDEVICEOPTIONS", {{"CLIENTNAME", "Gate"},
                                           {"BARIONETMONITOR", "True"},
                                           {"BARIONETPORT", std::to_string(gate.Ports().tcpmonitor)}}),
            kOK);
  ASSERT_TRUE(gate.Monitor().WaitForConnections(1, 5s));
  EXPECT_EQ(Send("LISTBARIONETDEVICES"), R"(<COUNT>1</COUNT><CLIENT NAME="Gate"></CLIENT>)");

  // A command for a unit with a monitor goes over the monitor's link; for
  // any other address by UDP to its command port.
  EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.0.4"}, {"COMMAND", "setio,2,1"}}), kOK);
  // Searched for within the bytes, since the monitor sends its own requests over the same link.
  ASSERT_TRUE(WaitUntil([&] { return gate.Monitor().Bytes().find("setio,2,1\r") != std::string::npos; }, 5s));
  EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.0.1"}, {"COMMAND", "setio,3,1"}}), kOK);
  ASSERT_TRUE(fake_->UdpCommands().WaitForCount(1, 5s));
  // The count above may be met by some other datagram to the command port, so the wait goes on
  // until the command itself is found.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& d : fake_->UdpCommands().Received())
          if (d.data == "setio,3,1\r") return true;
        return false;
      },
      5s));

  ASSERT_EQ(Send("REMOVEBARIXCLIENT", {{"NAME", "Gate"}}), kOK);
  // Removing the unit also ends its monitor, which shows as the link being closed at the unit's
  // end.
  EXPECT_TRUE(WaitUntil([&] { return gate.Monitor().OpenConnections() == 0; }, 5s));
  EXPECT_EQ(Send("TOGGLEBARIX", {{"ENABLE", "FALSE"}}), kOK);
  EXPECT_FALSE(gSettings.EnableBarix());
  EXPECT_TRUE(BarixManager()) << "switching the family off leaves the watcher running";
}

TEST_F(BarixCommands, SoundTestsReachTheDeviceByEachTransport) {
  raw_->Exec(
      "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values "
      "('Hall','127.0.0.1',0,1,0,12302)");
  StartWatcher();
  TLameParams p;
  p.channels = 1;
  p.samples = 44100 / 4;
  const std::string mp3 = EncodeMp3(p).bytes;
  // Requests below name it as bell.mp3 alone, which is looked up in the sounds folder.
  SoundFile("bell.mp3", mp3);
  const std::string wav = SoundFile("bell.wav", ToneWav(8000, 1, 1000));
  // Replaces the ports from the settings with the fake's own, one for each transport, so that the
  // place where data arrives tells which transport was used.
  gSettings.SetBarixUDPPort(fake_->Ports().udpaudio);
  gSettings.SetBarixRDPPort(fake_->Ports().rtpaudio);
  gSettings.SetBarixTCPPort(fake_->Ports().tcpaudio);

  // UDP, MP3 as it is.
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(0);
  EXPECT_EQ(Send("TESTBARIXSOUND", {{"AUDIOFILE", "bell.mp3"}, {"CLIENT", "127.0.0.1"}}), kOK);
  ASSERT_TRUE(fake_->UdpAudio().WaitForCount(3, 5s));
  // UDP, converted to u-law.
  gSettings.SetBarixFormat(1);
  // With this on, the converted sound goes to the RTP port instead of the plain UDP one.
  gSettings.SetBarixUseRDP(true);
  EXPECT_EQ(Send("TESTBARIXSOUND", {{"AUDIOFILE", "bell.wav"}, {"CLIENT", "127.0.0.1"}}), kOK);
  ASSERT_TRUE(fake_->RtpAudio().WaitForCount(2, 5s));
  // The second byte of an RTP header holds the marker bit and the payload type: 0x80 is the marker
  // set with type 0, u-law. The cast matters because a signed char with this byte is -128 and
  // would never equal 0x80.
  EXPECT_EQ(static_cast<uint8_t>(fake_->RtpAudio().Datagrams().front().data[1]), 0x80);
  // TCP, MP3 pushed over the device's link, then stopped.
  gSettings.SetBarixUseTCP(true);
  gSettings.SetBarixFormat(0);
  EXPECT_EQ(Send("TESTBARIXSOUND", {{"AUDIOFILE", "bell.mp3"}, {"CLIENT", "127.0.0.1"}}), kOK);
  ASSERT_TRUE(fake_->TcpAudio().WaitForBytes(mp3.size(), 5s));
  // Compares the whole content, so the file must arrive unchanged with nothing before or after it.
  EXPECT_EQ(fake_->TcpAudio().Bytes(), mp3);
  EXPECT_EQ(Send("STOPBARIXTEST", {{"CLIENT", "127.0.0.1"}}), kOK);

  EXPECT_EQ(Send("BARIXINCREASEVOLUME", {{"CLIENT", "127.0.0.1"}}), kOK);
  EXPECT_EQ(Send("BARIXDECREASEVOLUME", {{"CLIENT", "127.0.0.1"}}), kOK);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The strings hold a zero byte, so their length of 6 is given explicitly; built from the
        // bare literal they would end after four characters. Both forms are added up, and the wait
        // ends when the two requests have produced two datagrams.
        int n = 0;
        for (const auto& d : fake_->UdpCommands().Received())
          n += d.data == std::string("c=19\0\r", 6) || d.data == std::string("c=20\0\r", 6);
        return n == 2;
      },
      5s));

  // With an alert active both starting and stopping a test are refused, so an alert's sound cannot
  // be cut off through the test commands.
  StartIdleAlert();
  EXPECT_EQ(Send("TESTBARIXSOUND", {{"AUDIOFILE", "bell.mp3"}, {"CLIENT", "127.0.0.1"}}), DeviceTestRefusedReply());
  EXPECT_EQ(Send("STOPBARIXTEST", {{"CLIENT", "127.0.0.1"}}), DeviceTestRefusedReply());
}

TEST_F(BarixCommands, ABusyBarionetMailboxAnswersAnError) {
  // Nothing listens on the unit's monitor port: its monitor waits to reconnect
  // and takes no command off the mailbox meanwhile.
  raw_->Exec(
      "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values "
      "('Gate','127.0.0.6',0,1,1," +
      std::to_string(FreeLoopbackPort()) + ")");
  StartWatcher();
  // Waits until the unit has its monitor: before that the command would go out by UDP and the
  // mailbox would not be used at all.
  ASSERT_TRUE(WaitUntil(
      [] {
        const TBarixDeviceList l = BarixDevices.Get();
        return l.count == 1 && l.devices[0].barionetthread;
      },
      5s));
  std::this_thread::sleep_for(200ms);  // the first connection attempt fails
  // The first command is accepted because the mailbox is empty, and it stays there as there is no
  // link to send it over. That makes the second one find the mailbox occupied.
  EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.0.6"}, {"COMMAND", "setio,1,1"}}), kOK);
  EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.0.6"}, {"COMMAND", "setio,2,1"}}),
            Err(-3001, kBarixMsgMonitorBusy));
}

// Every Barionet command list sent by UDP is a thread until it ends: a flood
// of requests keeps the process bounded, and a newer list for a unit
// replaces the one still running there.
TEST_F(BarixCommands, BarionetCommandListsAreBoundedAndReplacedPerUnit) {
  // Taken with the server and client already running, so the differences below come from the
  // command lists.
  const int before = ThreadCount();
  int accepted = 0, busy = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string unit = "127.0.31." + std::to_string(i + 1);
    // The long sleep keeps each accepted list, and so its thread, alive for the whole loop; with
    // short lists places would become free and the cap would not be reached.
    const std::string reply = Send("TESTBARIXCOMMAND", {{"PLAYERIP", unit}, {"COMMAND", "setio,1,1;sleep,600000"}});
    if (reply == kOK) {
      ++accepted;
    } else {
      EXPECT_EQ(reply, Err(-3001, kBarixMsgCommandsBusy)) << unit;
      ++busy;
    }
  }
  // Exactly the cap, not merely at most: no list ends during the loop, so the first requests fill
  // every place and the rest are refused.
  EXPECT_EQ(accepted, static_cast<int>(kBarixMaxCommandLists));
  EXPECT_EQ(busy, 200 - accepted);
  // The 2 leaves room for threads of the process that have nothing to do with the lists.
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kBarixMaxCommandLists) + 2);
  // At the cap a unit that runs a list still takes a newer one; the others
  // stay refused.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.31.1"}, {"COMMAND", "setio,1,1;sleep,600000"}}), kOK)
        << "newer list for a unit at the cap, " << i;
  // The last unit of the flood was refused then and is refused again, even with a list that would
  // end at once: the cap goes by running lists, not by what the new one contains.
  EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.31.200"}, {"COMMAND", "setio,1,1"}}),
            Err(-3001, kBarixMsgCommandsBusy));
  // Has to wake the sleeping lists rather than wait for them, or the threads would not be gone
  // within the 10 seconds allowed below.
  FreeBarixTestThreads();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before + 2; }, 10s)) << ThreadCount() << " " << before;

  // The unit is the fake: the older list's later parts never go out.
  const auto parts = [&] {
    // Keeps only datagrams that begin with setio, so other traffic on the command port does not
    // disturb the counts.
    std::vector<std::string> out;
    for (const auto& d : fake_->UdpCommands().Received())
      if (d.data.rfind("setio", 0) == 0) out.push_back(d.data);
    return out;
  };
  // Sends its first part at once and then sleeps with setio,2,1 still to come, which is the part a
  // replacement has to suppress.
  EXPECT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.0.1"}, {"COMMAND", "setio,1,1;sleep,600000;setio,2,1"}}),
            kOK);
  // The first part has to be out before the replacements begin; replaced earlier, the list might
  // send nothing and the total of 51 would not be reached.
  ASSERT_TRUE(WaitUntil([&] { return parts().size() == 1; }, 5s));
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(Send("TESTBARIXCOMMAND", {{"PLAYERIP", "127.0.0.1"}, {"COMMAND", "setio,3,1"}}), kOK) << i;
  // One part from the first list and one from each of the 50 newer ones. Each list is sent only
  // after the reply to the one before.
  ASSERT_TRUE(WaitUntil([&] { return parts().size() == 51; }, 10s));
  for (const std::string& p : parts()) EXPECT_EQ(p.find("setio,2"), std::string::npos) << p;
  EXPECT_LE(ThreadCount(), before + static_cast<int>(kBarixMaxCommandLists) + 2);
}

// Two recorded messages pushed one right after the other to a unit over
// TCP, with a rebuild of the device list between them (another unit added,
// sorted before it): the unit sees one connection at a time, the newer one
// whole, and the added unit gets nothing.
TEST_F(BarixCommands, StreamsToOneUnitNeverOverlapAcrossARebuild) {
  raw_->Exec(
      "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values "
      "('Hall','127.0.0.1',0,1,0,12302)");
  // Pages are addressed to zones, so the unit needs a zone and a link to it before the watcher and
  // the page can find it.
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Lobby',1)");
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'Hall')");
  gSettings.SetBarixUseTCP(true);
  gSettings.SetBarixFormat(0);
  gSettings.SetBarixSendUDPIfPingFails(true);
  StartWatcher();
  std::string message(60000, '\0');
  // The values repeat every 251 bytes, so a lost, shifted or mixed piece shows up in the
  // comparison at the end. The content need not be valid MP3, as TCP pushes the file as it is.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 % 251);
  const std::string file = SoundFile("page.mp3", message);
  // Built by hand because Send speaks to the DEVICEMANAGER object only, and this request needs a
  // ZONE element beside its parameters.
  auto play = [&] {
    std::string body = XmlElement("THOBJECT", {{"NAME", "INTERCOM"}}) +
                       XmlElement("THCOMMAND", {{"NAME", "PLAYRECORDEDAUDIO"}}) +
                       XmlElement("PARAMETERS", {{"AUDIOFILE", file}, {"ZONECOUNT", "1"}}) +
                       XmlElement("ZONE", {{"NAME", "Lobby"}});
    return Ask(*client_, XmlElement("THAPPCLIENT", {}, body));
  };

  EXPECT_NE(play().find("OSTATUS=\"0\""), std::string::npos);
  // Waits for the bytes, not for the connection to close, so the second page is requested while
  // the first stream may still be open.
  ASSERT_TRUE(fake_->TcpAudio().WaitForBytes(message.size(), 5s));
  // Read before the unit is added, so that the reload caused by adding it is the one awaited.
  const int before = BarixManager()->State()->reloads.load();
  // Aisle sorts before Hall and moves Hall from index 0 to 1. A stream that was remembered by its
  // old index would now belong to the wrong unit.
  ASSERT_EQ(Send("ADDBARIXCLIENT", {{"NAME", "Aisle"}, {"IPADDRESS", "127.0.0.2"}}), kOK);
  ASSERT_TRUE(WaitUntil([&] { return BarixManager()->State()->reloads.load() > before; }, 5s));
  EXPECT_NE(play().find("OSTATUS=\"0\""), std::string::npos);
  ASSERT_TRUE(fake_->TcpAudio().WaitForConnections(2, 5s));
  // Index 1 exists only once two connections have been seen, hence the fatal wait above it.
  ASSERT_TRUE(WaitUntil([&] { return fake_->TcpAudio().Connections()[1].size() >= message.size(); }, 5s));

  // The highest number of connections open at the same time over the whole test, so even a short
  // overlap is caught after both streams are done.
  EXPECT_EQ(fake_->TcpAudio().PeakOpen(), 1) << "two streams to one unit were open at once";
  EXPECT_EQ(fake_->TcpAudio().Connections()[1], message);
  EXPECT_EQ(yard_->TcpAudio().ConnectionCount(), 0) << "the added unit got the other unit's message";
  FreeIntercomAudioObjects();
}

// A console may pad what it types; the units are stored as a window would
// store them. A row an older build saved padded answers to its bare name and
// gets no bare twin; a name of blanks is no name; a unit that is gone is
// refused, not edited into nothing.
TEST_F(BarixCommands, NewNamesAndAddressesLoseSurroundingBlanks) {
  // Inserted straight into the table, since adding the unit by request would trim the name.
  raw_->Exec("insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) "
             "values (' Old ','127.0.0.8',0,1,0,12302)");
  // Carries the same padded name as the unit, so that the removal at the end has a zone link to
  // clean up.
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,' Old ')");
  // Shares its code with the duplicate name, so the message is what tells the two apart.
  const std::string blank = Err(-1501, "WARNING: Barix client name can not be blank");
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  // Run in order on one table. Main Hall loses its outer blanks and keeps the inner one, so the
  // later padded name and address count as duplicates. The bytes C2 A0 are a no-break space in
  // UTF-8 and are trimmed like a blank or a tab. Old finds the row stored as ' Old ' for the edit
  // and the options, and for the same reason cannot be added beside it.
  const TCase cases[] = {
      {"add padded", "ADDBARIXCLIENT", {{"NAME", "  Main Hall  "}, {"IPADDRESS", " 127.0.0.1 "}}, kOK},
      {"padded name of a unit", "ADDBARIXCLIENT", {{"NAME", "Main Hall "}, {"IPADDRESS", "127.0.0.5"}},
       Err(-1501, kBarixMsgDuplicateName)},
      {"padded address of a unit", "ADDBARIXCLIENT", {{"NAME", "Gym"}, {"IPADDRESS", "  127.0.0.1"}},
       Err(-1502, kBarixMsgDuplicateAddress)},
      {"edit to a padded address", "EDITBARIXCLIENT", {{"NAME", "Main Hall"}, {"IPADDRESS", " 127.0.0.4:3030 "}}, kOK},
      {"bare twin of the old padded unit", "ADDBARIXCLIENT", {{"NAME", "Old"}, {"IPADDRESS", "127.0.0.10"}},
       Err(-1501, kBarixMsgDuplicateName)},
      {"no-break spaces only", "ADDBARIXCLIENT", {{"NAME", "\xc2\xa0\xc2\xa0"}, {"IPADDRESS", "127.0.0.11"}}, blank},
      {"a tab and a no-break space", "ADDBARIXCLIENT", {{"NAME", "\t\xc2\xa0 "}, {"IPADDRESS", "127.0.0.12"}}, blank},
      {"edit the old row by its bare name", "EDITBARIXCLIENT", {{"NAME", "Old"}, {"IPADDRESS", " 127.0.0.9"}}, kOK},
      {"options by the bare name", "SETBARIXDEVICEOPTIONS",
       {{"CLIENTNAME", "Old"}, {"BARIONETMONITOR", "false"}, {"BARIONETPORT", "12400"}}, kOK},
      {"edit of a unit removed meanwhile", "EDITBARIXCLIENT", {{"NAME", "Gone"}, {"IPADDRESS", "127.0.0.20"}},
       Err(-1503, kBarixMsgNotFound)},
      {"options of a unit removed meanwhile", "SETBARIXDEVICEOPTIONS",
       {{"CLIENTNAME", "Gone"}, {"BARIONETMONITOR", "true"}, {"BARIONETPORT", "12302"}}, Err(-1503, kBarixMsgNotFound)},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  // The old row keeps its padded name after two successful changes: requests match it by the
  // trimmed name but do not rename it. That way the zone links that use the padded name still fit.
  EXPECT_EQ(raw_->Rows("select name,ipaddress,barionetport from barix order by name"),
            (std::vector<std::vector<std::string>>{{" Old ", "127.0.0.9", "12400"},
                                                   {"Main Hall", "127.0.0.4:3030", "12302"}}));
  EXPECT_EQ(Send("REMOVEBARIXCLIENT", {{"NAME", "Old"}}), kOK);
  EXPECT_EQ(raw_->Scalar("select count(*) from barix"), "1") << "the old row is removed by its bare name";
  EXPECT_EQ(raw_->Scalar("select count(*) from zoneplayer"), "0") << "the zones keep playing to a unit that is gone";
}
