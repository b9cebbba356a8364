// The PC client commands as a remote console sends them: through the web app
// server, to a PC client server on the loopback with fake clients connected.
#include "alerttestutil.h"
#include "audiofixtures.h"
#include "devices/pcclientfunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/alertstate.h"
#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/thmessagelist.h"
#include "devices/devicemanagerfunctions.h"
#include "peers/fakepcclient.h"
#include "peers/rtpcapture.h"
#include "platform/clock.h"
#include "servers/bellpcserver.h"
#include "servers/webapptestutil.h"

namespace {

using namespace std::chrono_literals;
using TRows = std::vector<std::vector<std::string>>;

const std::string kPCOK = "<STATUS OSTATUS=\"0\"></STATUS>";
// The one reply for both starting and stopping a test sound while an alert runs.
const std::string kPCRefused =
    "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"WARNING: Unable to launch test.  Alert in progress\"></STATUS>";

std::string PCErr(int code, const std::string& message) {
  return "<STATUS OSTATUS=\"E\" CODE=\"" + std::to_string(code) + "\" MESSAGE=\"" + message + "\"></STATUS>";
}

// The ports are text so that a case can send "x" or "70000"; USETCP is the same in every request.
TXmlAttrs PCOptions(const std::string& tcp, const std::string& udp, const std::string& intercom,
                  const std::string& command, const std::string& notif = "True") {
  return {{"USETCP", "True"},
          {"TCPPORT", tcp},
          {"UDPPORT", udp},
          {"INTERCOMUDPPORT", intercom},
          {"PCCLIENTUDPCOMMANDPORT", command},
          {"CLIENTPCNOTIFUSEUDP", notif}};
}

// Sends each command through a web app connection, so routing and the reply envelope are tested
// along with the handler. A PC client server exists only once a test has sent TOGGLEPCCLIENTS with
// "TRUE".
class PCClientCommands : public TWebAppTest {
 protected:
  void SetUp() override {
    TWebAppTest::SetUp();
    savedClock_ = GetClock();
    SetClock(clock_);  // pings only when a test moves the clock
    CreateMessageList();
    CreateDeviceManager();
    SetPCServerBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port when the server starts to listen; Registered() then
    // asks the server for the number. It must be set before the switch command creates the server.
    gSettings.SetServerPort(0);
    gSettings.SetUseTCP(true);
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    StartServer();
    client_ = Connect();
  }
  void TearDown() override {
    client_.reset();
    // A test that did not switch the PC clients on has no server to stop. The local pointer keeps
    // the server alive until StopServer() returns.
    if (const std::shared_ptr<TPCServer> s = gPCServer()) s->StopServer();
    SetPCServer(nullptr);
    FreeDeviceManager();
    gAlertState.Reset();
    SetPCServerBindAddress("");
    raw_.reset();
    FreeMessageList();
    SetClock(savedClock_);
    TWebAppTest::TearDown();
  }

  // Returns just what the handler wrote, with the envelope cut off, so the expected replies stay
  // short.
  std::string Run(const std::string& command, const TXmlAttrs& params = {}) {
    const std::string reply = Ask(*client_, AppRequest("DEVICEMANAGER", command, params));
    const std::string head = AppReply("DEVICEMANAGER", command, "");
    // AppReply() with an empty body is the whole envelope, and dropping the 14 characters of its
    // closing tag gives the place where the body starts. The body's length is the difference of
    // the two sizes: an OK status of 29 characters makes the reply 29 longer than head.
    const std::size_t open = head.size() - std::string("</THAPPSERVER>").size();
    // A reply with another envelope is returned whole behind a marker, so the comparison in the
    // test fails and prints what came.
    if (reply.compare(0, open, head, 0, open) != 0) return "<unexpected> " + reply;
    return reply.substr(open, reply.size() - head.size());
  }

  // Each client gets a loopback address of its own, by which the server and the log can tell them
  // apart. The wait is needed because the row may be marked connected a little after the
  // registration is answered. The id goes into the query as it is, so it must not contain a quote.
  std::unique_ptr<TFakePCClient> Registered(const std::string& id, const std::string& address) {
    auto c = std::make_unique<TFakePCClient>(gPCServer()->Port(), address);
    EXPECT_TRUE(c->Register(id)) << id;
    EXPECT_TRUE(WaitUntil([&] {
      return raw_->Rows("select connected from pcclient where clientname='" + id + "'") == TRows{{"1"}};
    })) << id;
    return c;
  }

  // The content need not be audio, since the tests over TCP only compare bytes. Returns the full
  // path, as a console would send it.
  std::string Sound(const std::string& name, const std::string& content) {
    const auto p = std::filesystem::path(gAppDir()) / "sounds" / name;
    WriteFileText(p, content);
    return p.string();
  }

  // An MP3 file of `seconds` in the sounds folder; its full path and frames.
  std::string Mp3(const std::string& name, double seconds, std::vector<std::string>& frames) {
    TLameParams p;
    p.channels = 1;
    // Samples are counted at 44100 per second, so 0.25 seconds is 11025 samples. The previous
    // content of `frames` is replaced.
    p.samples = static_cast<int>(44100 * seconds);
    const std::string bytes = EncodeMp3(p).bytes;
    frames = Mp3FramesOf(bytes);
    return Sound(name, bytes);
  }

  std::shared_ptr<TClock> savedClock_;
  std::shared_ptr<TManualClock> clock_ = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;
};

}  // namespace

TEST_F(PCClientCommands, ClientsAreListedTestedStoppedAndRemoved) {
  ASSERT_EQ(Run("TOGGLEPCCLIENTS", {{"ENABLE", "TRUE"}}), kPCOK);
  ASSERT_NE(gPCServer(), nullptr);
  EXPECT_TRUE(gPCServer()->Active());
  EXPECT_TRUE(gSettings.EnablePCClients());
  auto desk = Registered("Desk", "127.0.0.2");
  auto lab = Registered("Lab", "127.0.0.3");
  // Old has a row but no connection, to show that listing and removal also cover clients that are
  // not there.
  raw_->Exec("insert into pcclient(clientname,enabled,connected) values ('Old',1,0)");
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'Desk'),(1,'Old'),(2,'Lab')");
  const std::string bell = Sound("bell.wav", std::string(1000, 'b'));
  // The file exists, so the refusal of the path that leads to it cannot come from a missing file.
  WriteFileText(std::filesystem::path(gAppDir()) / "secret.wav", "secret");
  const std::string offer = "<DATA FORMAT=\"AUDIOFILE\" FILENAME=\"bell.wav\" FILESIZE=\"1000\">";
  const std::string outside = PCErr(-3001, std::string(kDevMsgOutsideSounds));

  struct TStep {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::string reply;
    std::string deskGets;  // the frame Desk receives next; "" for none
  };
  // Both the full path and the bare name lead to the same offer. A client that is not connected
  // still gets an OK reply; that nothing was sent is seen on Desk's side.
  const TStep steps[] = {
      {"list by name, connected or not",
       "LISTPCCLIENTS",
       {},
       "<COUNT>3</COUNT><CLIENT NAME=\"Desk\" CONNECTED=\"True\"></CLIENT><CLIENT NAME=\"Lab\" CONNECTED=\"True\">"
       "</CLIENT><CLIENT NAME=\"Old\" CONNECTED=\"False\"></CLIENT>",
       ""},
      {"a test file from the sounds folder",
       "TESTPCCLIENTSOUND",
       {{"AUDIOFILE", bell}, {"CLIENT", "Desk"}},
       kPCOK,
       offer},
      {"a bare sound name", "TESTPCCLIENTSOUND", {{"AUDIOFILE", "bell.wav"}, {"CLIENT", "Desk"}}, kPCOK, offer},
      {"a file elsewhere", "TESTPCCLIENTSOUND", {{"AUDIOFILE", "/etc/passwd"}, {"CLIENT", "Desk"}}, outside, ""},
      {"a way out of the sounds folder",
       "TESTPCCLIENTSOUND",
       {{"AUDIOFILE", gAppDir() + "sounds/../secret.wav"}, {"CLIENT", "Desk"}},
       outside,
       ""},
      {"a client that is not connected", "TESTPCCLIENTSOUND", {{"AUDIOFILE", bell}, {"CLIENT", "Nope"}}, kPCOK, ""},
      {"stop", "STOPPCCLIENTSOUND", {{"CLIENT", "Desk"}}, kPCOK, "<DATA FORMAT=\"STOP\">"},
  };
  for (const TStep& s : steps) {
    EXPECT_EQ(Run(s.command, s.params), s.reply) << s.name;
    // Steps that send nothing are not read after. A stray frame would still be noticed, because
    // Desk would receive it in place of the one that a later step expects.
    if (!s.deskGets.empty()) {
      EXPECT_EQ(desk->NextNotPing(), std::optional<std::string>(s.deskGets)) << s.name;
    }
  }
  // The offered file is the one the client may fetch.
  ASSERT_TRUE(desk->RequestFile());
  const auto file = desk->ReceiveFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, std::string(1000, 'b'));

  StartIdleAlert();
  EXPECT_EQ(Run("TESTPCCLIENTSOUND", {{"AUDIOFILE", bell}, {"CLIENT", "Desk"}}), kPCRefused);
  EXPECT_EQ(Run("STOPPCCLIENTSOUND", {{"CLIENT", "Desk"}}), kPCRefused);
  gAlertState.Reset();
  // Next() and not NextNotPing(): the clock stands still, so not even a ping is due and anything
  // received is a failure.
  EXPECT_EQ(desk->Next(200ms), std::nullopt) << "nothing reached the client during the alert";

  EXPECT_EQ(Run("REMOVEPCCLIENT", {{"NAME", "Desk"}}), kPCOK);
  // Removing a connected client also ends its connection, while Old has only its rows to lose.
  EXPECT_TRUE(desk->Raw().IsClosedByPeer());
  EXPECT_EQ(Run("REMOVEPCCLIENT", {{"NAME", "Old"}}), kPCOK);
  EXPECT_EQ(raw_->Rows("select playername from zoneplayer"), TRows{{"Lab"}});
  // Polled, unlike the zones' players above, because Desk's row may go a little after the reply.
  ASSERT_TRUE(WaitUntil([&] { return raw_->Rows("select clientname from pcclient") == TRows{{"Lab"}}; }));

  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManagerFunctions: Removing PC Client: 127.0.0.2"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManagerFunctions: Connected Clients:"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Lab"), 1);
  // Twice for the two accepted tests, by full path and by bare name; neither the refused files nor
  // the attempt during the alert may add a line.
  EXPECT_EQ(
      TTestLog::CountEqual(lines, "DeviceManagerFunctions: Sending TCP PC Client test to: 127.0.0.2 File: bell.wav"),
      2);
}

// The PC clients listen for test audio by UDP on ScheduledAudioUDPPort of
// their own address: Desk on 127.0.0.2, Lab on 127.0.0.3, one port for both.
class PCClientUDPTest : public PCClientCommands {
 protected:
  void SetUp() override {
    PCClientCommands::SetUp();
    // Both captures need the same port number on different addresses. If Desk's port is taken on
    // Lab's address the constructor throws, lab_ stays null and the loop tries again. The new
    // desk_ is made before the old one is released, so the next attempt gets another port.
    while (!lab_) {
      desk_ = std::make_unique<TUdpCapture>(0, "127.0.0.2");
      try {
        lab_ = std::make_unique<TUdpCapture>(desk_->Port(), "127.0.0.3");
      } catch (const std::exception&) {
      }
    }
    // The base SetUp() has just chosen TCP, so this has to come after it and before the first test
    // sound.
    gSettings.SetUseTCP(false);
    gSettings.SetScheduledAudioUDPPort(desk_->Port());
    gSettings.SetExtendedLogging(true);
    ASSERT_EQ(Run("TOGGLEPCCLIENTS", {{"ENABLE", "TRUE"}}), kPCOK);
    deskClient_ = Registered("Desk", "127.0.0.2");
    labClient_ = Registered("Lab", "127.0.0.3");
  }
  // The base TearDown() frees the device manager once more, so that call must cope with finding it
  // already gone.
  void TearDown() override {
    FreeDeviceManager();  // ends a test stream still running, as shutdown does
    deskClient_.reset();
    labClient_.reset();
    desk_.reset();
    lab_.reset();
    PCClientCommands::TearDown();
  }

  std::unique_ptr<TUdpCapture> desk_;
  std::unique_ptr<TUdpCapture> lab_;
  std::unique_ptr<TFakePCClient> deskClient_;
  std::unique_ptr<TFakePCClient> labClient_;
};

TEST_F(PCClientUDPTest, TestSendsTheFileFramesToThatClientOnly) {
  std::vector<std::string> frames;
  const std::string bell = Mp3("bell.mp3", 0.25, frames);
  ASSERT_GE(frames.size(), 5u);
  // A copy of a playable file, so only its place outside the sounds folder can be the reason for
  // the refusal.
  WriteFileText(std::filesystem::path(gAppDir()) / "secret.mp3", ReadFileText(bell));
  const std::string outside = PCErr(-3001, std::string(kDevMsgOutsideSounds));
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    bool toDesk;
    bool toLab;
  };
  const TCase cases[] = {
      {"a file of the sounds folder", {{"AUDIOFILE", bell}, {"CLIENT", "Lab"}}, kPCOK, false, true},
      {"a bare sound name", {{"AUDIOFILE", "bell.mp3"}, {"CLIENT", "Desk"}}, kPCOK, true, false},
      {"a way out of the sounds folder",
       {{"AUDIOFILE", gAppDir() + "sounds/../secret.mp3"}, {"CLIENT", "Lab"}},
       outside,
       false,
       false},
      {"a client that is not connected", {{"AUDIOFILE", bell}, {"CLIENT", "Nope"}}, kPCOK, false, false},
  };
  for (const TCase& c : cases) {
    desk_->Clear();
    lab_->Clear();
    EXPECT_EQ(Run("TESTPCCLIENTSOUND", c.params), c.reply) << c.name;
    for (auto [capture, wanted, who] : {std::tuple{desk_.get(), c.toDesk, "Desk"}, {lab_.get(), c.toLab, "Lab"}}) {
      // Silence can only be shown by waiting, so the address that should get nothing is watched
      // for a quarter of a second.
      if (!wanted) {
        EXPECT_FALSE(capture->WaitForCount(1, 250ms)) << c.name << ": " << who;
        continue;
      }
      // Frames follow each other much faster than 300 ms, so such a pause means that the stream
      // has ended and the count is final.
      ASSERT_TRUE(capture->WaitForQuiet(300ms, 5s)) << c.name << ": " << who;
      const std::vector<TCapturedDatagram> got = capture->Datagrams();
      // Must hold before the loop, which indexes `frames` by datagram. One datagram carries one
      // MP3 frame unchanged, with no header of its own.
      ASSERT_EQ(got.size(), frames.size()) << c.name << ": " << who;
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, frames[i]) << c.name << " frame " << i;
    }
  }
  // The audio goes by UDP only: the connections carry nothing but pings.
  EXPECT_EQ(deskClient_->NextNotPing(100ms), std::nullopt);
  EXPECT_EQ(labClient_->NextNotPing(100ms), std::nullopt);
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManagerFunctions - Sending UDP audio to PC Client: Lab"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManagerFunctions - Sending UDP audio to PC Client: Desk"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManagerFunctions: Connected Clients:"), 1);
}

TEST_F(PCClientUDPTest, StopAndTheNextTestEndTheRunningStream) {
  std::vector<std::string> longFrames, shortFrames;
  // Twenty seconds of audio is far longer than the waits below, so the stream cannot end by itself
  // before the command cuts it.
  const std::string longFile = Mp3("long.mp3", 20, longFrames);
  const std::string shortFile = Mp3("short.mp3", 0.25, shortFrames);
  struct TCase {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::size_t deskFrames;  // what Desk receives after the stream to Lab is cut
  };
  const TCase cases[] = {
      {"stop", "STOPPCCLIENTSOUND", {{"CLIENT", "Lab"}}, 0},
      {"a test of another client", "TESTPCCLIENTSOUND", {{"AUDIOFILE", shortFile}, {"CLIENT", "Desk"}},
       shortFrames.size()},
  };
  for (const TCase& c : cases) {
    desk_->Clear();
    lab_->Clear();
    ASSERT_EQ(Run("TESTPCCLIENTSOUND", {{"AUDIOFILE", longFile}, {"CLIENT", "Lab"}}), kPCOK) << c.name;
    // Waits until the stream is under way; otherwise the command might come before there is
    // anything to stop.
    ASSERT_TRUE(lab_->WaitForCount(3, 5s)) << c.name;
    EXPECT_EQ(Run(c.command, c.params), kPCOK) << c.name;
    // A frame leaves every 26 ms while the stream runs.
    EXPECT_TRUE(lab_->WaitForQuiet(300ms, 2s)) << c.name;
    // Fewer frames than the file holds proves that the stream was cut and did not simply reach its
    // end.
    EXPECT_LT(lab_->Count(), longFrames.size()) << c.name;
    if (c.deskFrames == 0) {
      EXPECT_FALSE(desk_->WaitForCount(1, 100ms)) << c.name;
    } else {
      EXPECT_TRUE(desk_->WaitForQuiet(300ms, 5s)) << c.name;
      // Ending the old stream must not harm the new one: Desk gets the short file complete.
      EXPECT_EQ(desk_->Count(), c.deskFrames) << c.name;
    }
  }
  // An emergency keeps a running test going: the stop is refused.
  ASSERT_EQ(Run("TESTPCCLIENTSOUND", {{"AUDIOFILE", longFile}, {"CLIENT", "Lab"}}), kPCOK);
  // Lab's capture still holds frames of the case before, so waiting for a plain count of 3 could
  // succeed at once. Adding to the present count waits for new frames.
  ASSERT_TRUE(lab_->WaitForCount(lab_->Count() + 3, 5s));
  StartIdleAlert();
  EXPECT_EQ(Run("STOPPCCLIENTSOUND", {{"CLIENT", "Lab"}}), kPCRefused);
  EXPECT_TRUE(lab_->WaitForCount(lab_->Count() + 3, 5s)) << "the stream goes on";
  gAlertState.Reset();
}

TEST_F(PCClientCommands, OptionsAreCheckedOneByOne) {
  // Replaces the 0 from SetUp() with a port the first case can be seen to leave alone.
  gSettings.SetServerPort(17344);
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    int serverPort;
  };
  // Each value is stored before the next is checked. A server port of 70000 changes nothing, but
  // with UDP port 0 the server port has already become 17400, although the reply is an error. The
  // command port has two codes: -2006 for text that is no number and -2004 for one out of range,
  // such as 65536, one above the highest port.
  const TCase cases[] = {
      {"server port too high", PCOptions("70000", "17347", "3030", "17348"), PCErr(-2003, "WARNING: Invalid server port"),
       17344},
      {"UDP port 0", PCOptions("17400", "0", "3030", "17348"), PCErr(-2004, "WARNING: Invalid UDP port"), 17400},
      {"intercom port not a number", PCOptions("17400", "17347", "x", "17348"),
       PCErr(-2005, "WARNING: Invalid Intercom UDP port"), 17400},
      {"command port not a number", PCOptions("17400", "17347", "3030", "x"),
       PCErr(-2006, "WARNING: PC Client UDP Command Port"), 17400},
      {"command port too high", PCOptions("17400", "17347", "3030", "65536"),
       PCErr(-2004, "WARNING: PC Client UDP Command Port"), 17400},
      {"all good", PCOptions("17401", "17500", "3100", "17600", "False"), kPCOK, 17401},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Run("PCCLIENTSETOPTIONS", c.params), c.reply) << c.name;
    EXPECT_EQ(gSettings.ServerPort(), c.serverPort) << c.name;
  }
  // The file is read after the last case, so it must hold the values of the accepted request;
  // "False" for the notifications is saved as 0.
  const std::string ini = ReadFileText(SettingsFilePath());
  for (const char* line : {"ServerPort=17401", "ScheduledAudioUDPPort=17500", "IntercomUDPPort=3100",
                           "PCClientUDPCommandPort=17600", "ClientPCNotifUseUDP=0", "UseTCP=1"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  // A switch that is no Boolean must come back as an error reply over the connection. Just the
  // status is checked, so the wording may change.
  EXPECT_NE(Run("PCCLIENTSETOPTIONS", PCOptions("17401", "17500", "3100", "17600", "maybe")).find("OSTATUS=\"E\""),
            std::string::npos);
}

TEST_F(PCClientCommands, TheSwitchKeepsTheServerAndTheZonesView) {
  struct TCase {
    const char* name;
    std::string value;
    bool barix;
    bool enabled;
    bool zonesVisible;
  };
  // The cases run on one server in this order. The zones view stays while PC clients or Barix are
  // on: in the second case Barix keeps it, in the last both are off and it goes.
  const TCase cases[] = {
      {"on", "TRUE", false, true, true},
      {"off while Barix is on", "FALSE", true, false, true},
      {"on again: the same server listens", "TRUE", false, true, true},
      {"lower case is off", "true", false, false, false},
  };
  std::shared_ptr<TPCServer> first;
  for (const TCase& c : cases) {
    // Set before the command, because the view is worked out when the switch is handled.
    gSettings.SetEnableBarix(c.barix);
    EXPECT_EQ(Run("TOGGLEPCCLIENTS", {{"ENABLE", c.value}}), kPCOK) << c.name;
    EXPECT_EQ(gSettings.EnablePCClients(), c.enabled) << c.name;
    EXPECT_EQ(gZonesVisible.load(), c.zonesVisible) << c.name;
    ASSERT_NE(gPCServer(), nullptr) << c.name;
    // Remembers the server that the first case created. Later cases must find the same object, so
    // switching off and on again neither replaces it nor stops it listening.
    if (!first) first = gPCServer();
    EXPECT_EQ(gPCServer(), first) << c.name;
    EXPECT_TRUE(gPCServer()->Active()) << c.name << ": switching off leaves it listening";
  }
}
