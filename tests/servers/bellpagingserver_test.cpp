#include "servers/bellpagingserver.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/alertcontrol.h"
#include "core/dummy.h"
#include "core/xmlenvelope.h"
#include "pagingtestutil.h"
#include "peers/connectionflood.h"
#include "peers/framedclient.h"
#include "platform/processlimits.h"
#include "peers/recordingalertcontrol.h"
#include "servers/pagingfunctions.h"

namespace {

using namespace std::chrono_literals;

std::string Request(const std::string& object, const std::string& command, const TXmlAttrs& params = {},
                    const std::string& extra = "") {
  return XmlElement("THAPPCLIENT", {},
                    XmlElement("THOBJECT", {{"NAME", object}}) + XmlElement("THCOMMAND", {{"NAME", command}}) +
                        XmlElement("PARAMETERS", params) + extra);
}

std::string SendPage(const std::vector<std::string>& zones, const std::string& count = "") {
  std::string extra;
  for (const std::string& z : zones) extra += XmlElement("ZONE", {{"NAME", z}});
  return Request("PAGING", "SENDPAGE", {{"COUNT", count.empty() ? std::to_string(zones.size()) : count}}, extra);
}

const std::string kStarted =
    R"(<STATUS OSTATUS="S" CODE="0" FORMAT="MP3" USERTP="False"></STATUS>)";

class PagingServerTest : public TPagingFixture {
 protected:
  void SetUp() override {
    TPagingFixture::SetUp();
    if (HasFatalFailure()) return;
    gSettings.SetEnableNotificationOnPagingStation(true);
    CreateHiddenForm();  // the translated warnings
    alerts_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(alerts_);
    TPagingServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    server_ = std::make_shared<TBellPagingServer>(o);
    server_->InitServer();
    SetPagingServer(server_);
  }
  void TearDown() override {
    SetPagingServer(nullptr);
    if (server_) server_->Stop();
    server_.reset();
    SetAlertControl(nullptr);
    FreeHiddenForm();
    TPagingFixture::TearDown();
  }

  // A station from address that has read its welcome and is listed for
  // pushes. The welcome goes out before the server lists the station, and an
  // address already listed (by an older connection) says nothing about this
  // one; a connection's requests are read only once it is listed, so an
  // answered ping is what shows it.
  std::unique_ptr<TFramedTestClient> Station(const std::string& address = kStationAddress) {
    auto c = std::make_unique<TFramedTestClient>(server_->Port(), address);
    EXPECT_EQ(c->Receive(), PagingWelcome(PagingAudioType()));
    EXPECT_EQ(Ask(*c, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()))
        << address;
    return c;
  }
  static std::string Ask(TFramedTestClient& c, const std::string& request) {
    if (!c.Send(request)) return "<not sent>";
    return c.Receive().value_or("<none>");
  }

  // A fresh server with these push bounds in place of the fixture's.
  void RestartServer(std::chrono::milliseconds pushWriteBound, std::chrono::milliseconds stopDrainBound) {
    SetPagingServer(nullptr);
    server_->Stop();
    TPagingServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.pushWriteBound = pushWriteBound;
    o.stopDrainBound = stopDrainBound;
    server_ = std::make_shared<TBellPagingServer>(o);
    server_->InitServer();
    SetPagingServer(server_);
  }

  // A station at kStationAddress whose connection's writer is held: it keeps
  // a small receive buffer, asks for an icon far larger than the socket
  // buffers hold and reads only up to its header, so the server's writer
  // stays inside that icon's write until the station reads or goes.
  TTcpStream StuckStation() {
    const std::filesystem::path icons = std::filesystem::path(gAppDir()) / "notificationicons";
    WriteFileText(icons / "big.png", std::string(kMaxPagingIconBytes - 1, 'x'));
    raw_->Exec("insert or replace into notification(name,enabled,icon,caption) values ('Fire',1,'big.png','Fire')");
    TTcpStream stuck = TTcpStream::Connect("127.0.0.1", server_->Port(), 5s, kStationAddress);
    const int small = 4096;
    EXPECT_EQ(::setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const auto readFrame = [&] {
      std::array<unsigned char, 4> len{};
      if (stuck.ReadExact(len.data(), len.size(), 5s) != TIoResult::Ok) return std::string("<none>");
      std::string text(static_cast<size_t>(len[0]) << 24 | len[1] << 16 | len[2] << 8 | len[3], '\0');
      if (stuck.ReadExact(text.data(), text.size(), 5s) != TIoResult::Ok) return std::string("<none>");
      return text;
    };
    EXPECT_EQ(readFrame(), PagingWelcome(PagingAudioType()));
    const std::string ask = Request("PAGING", "GETEMERGENCYALERTICON", {{"CAPTION", "Fire"}});
    EXPECT_EQ(stuck.WriteAll(TFramedTestClient::Header(static_cast<int32_t>(ask.size())) + ask, 5s), TIoResult::Ok);
    EXPECT_EQ(readFrame(), WrapReply("PAGING", "GETEMERGENCYALERTICON",
                                     XmlElement("FILE", {{"SIZE", std::to_string(kMaxPagingIconBytes - 1)}})));
    return stuck;
  }

  std::shared_ptr<TRecordingAlertControl> alerts_;
  std::shared_ptr<TBellPagingServer> server_;
};

TEST_F(PagingServerTest, WelcomeComesFirstAndNamesTheAudioType) {
  struct TCase {
    bool pc, barix;
    int format;
    const char* type;
  };
  const TCase cases[] = {{true, true, 1, "ULAWMP3"},  {false, true, 0, "ULAWMP3"}, {false, true, 1, "ULAW"},
                         {false, true, 2, "ULAWALAW"}, {false, true, 3, "ULAWPCM"}, {false, false, 2, "ULAW"}};
  for (const TCase& c : cases) {
    gSettings.SetEnablePCClients(c.pc);
    gSettings.SetEnableBarix(c.barix);
    gSettings.SetBarixFormat(c.format);
    TFramedTestClient station(server_->Port(), kStationAddress);
    // A station that speaks first still gets the welcome first.
    station.Send(Request("PAGING", "PINGPAGINGSERVER"));
    EXPECT_EQ(station.Receive(), PagingWelcome(c.type)) << c.type;
    EXPECT_EQ(station.Receive(), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK())) << c.type;
  }
}

TEST_F(PagingServerTest, ListsAndSimpleCommandsAnswerFromTheDatabase) {
  raw_->Exec("insert into notification(name,enabled,icon,caption) values ('Fire',1,'fire.png','Fire!'),"
             "('Off',0,'x.png','Disabled'),('Lock',1,'lock.png','Lockdown')");
  auto station = Station();
  struct TCase {
    const char* name;
    std::string request, reply;
  };
  const std::vector<TCase> cases = {
      {"zones by name", Request("PAGING", "LISTZONES"),
       WrapReply("PAGING", "LISTZONES",
                 "<COUNT>3</COUNT>"
                 R"(<ZONE ZONEID="3" ZONENAME="Empty" ENABLED="True"></ZONE>)"
                 R"(<ZONE ZONEID="1" ZONENAME="Office" ENABLED="True"></ZONE>)"
                 R"(<ZONE ZONEID="2" ZONENAME="Yard" ENABLED="False"></ZONE>)")},
      {"enabled notifications by caption", Request("PAGING", "GETEMERGENCYALERTLIST"),
       WrapReply("PAGING", "GETEMERGENCYALERTLIST",
                 "<COUNT>2</COUNT>"
                 R"(<NOTIFICATION CAPTION="Fire!"></NOTIFICATION><NOTIFICATION CAPTION="Lockdown"></NOTIFICATION>)")},
      {"config", Request("PAGING", "GETPAGINGCONFIGSETTINGS"),
       WrapReply("PAGING", "GETPAGINGCONFIGSETTINGS", R"(<REPLY OSTATUS="0" ENABLENOTIFICATION="True"></REPLY>)")},
      {"ping", Request("PAGING", "PINGPAGINGSERVER"), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK())},
      {"unknown command", Request("PAGING", "NOSUCH"), WrapReply("PAGING", "NOSUCH", StatusOK())},
      {"other object", Request("MAIN", "GETOPTIONS"), WrapReply("MAIN", "GETOPTIONS", StatusOK())},
      {"icon without a row", Request("PAGING", "GETEMERGENCYALERTICON", {{"CAPTION", "Nothing"}}),
       WrapReply("PAGING", "GETEMERGENCYALERTICON", StatusOK())},
  };
  for (const TCase& c : cases) EXPECT_EQ(Ask(*station, c.request), c.reply) << c.name;
  // Another root is passed over without a reply; the next request is answered.
  station->Send("<OTHER></OTHER>");
  EXPECT_EQ(Ask(*station, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));
}

TEST_F(PagingServerTest, OptionsKeepTheBufferSizeInItsRange) {
  struct TCase {
    const char* size;
    bool accepted;
  };
  const TCase cases[] = {{"3999", false}, {"4000", true}, {"50000", true}, {"50001", false}, {"abc", false}};
  auto station = Station();
  for (const TCase& c : cases) {
    gSettings.SetIntercomBufferSize(10000);
    std::filesystem::remove(SettingsFilePath());
    const std::string reply = Ask(*station, Request("PAGING", "SETPAGINGOPTIONS",
                                                    {{"A", "true"}, {"B", "0"}, {"C", c.size}}));
    EXPECT_EQ(reply, WrapReply("PAGING", "SETPAGINGOPTIONS",
                               c.accepted ? StatusOK() : StatusError(kPagingErrBufferSize, kPagingMsgBufferSize)))
        << c.size;
    EXPECT_EQ(gSettings.IntercomBufferSize(), c.accepted ? std::stoi(c.size) : 10000) << c.size;
    EXPECT_EQ(std::filesystem::exists(SettingsFilePath()), c.accepted) << c.size;
    // The switches are in force either way.
    EXPECT_TRUE(gSettings.EnableLogging()) << c.size;
    EXPECT_FALSE(gSettings.ExtendedLogging()) << c.size;
  }
  // A Boolean that is none ends the connection without a reply.
  station->Send(Request("PAGING", "SETPAGINGOPTIONS", {{"A", "maybe"}, {"B", "0"}, {"C", "5000"}}));
  EXPECT_TRUE(station->IsClosedByPeer());
}

TEST_F(PagingServerTest, PageAudioReachesThePlayersOfThePagedZones) {
  auto station = Station();
  auto other = Station("127.0.0.64");
  EXPECT_EQ(Ask(*station, SendPage({"Office"})), WrapReply("PAGING", "SENDPAGE", kStarted));
  EXPECT_EQ(gpagingzones.Get(), TStringArray{"Office"});
  // One page at a time.
  EXPECT_EQ(Ask(*other, SendPage({"Yard"})),
            WrapReply("PAGING", "SENDPAGE", StatusError(kPagingErrPageInProgress, kPagingMsgPageInProgress)));

  const std::string audio(160, 'A');
  Speak(audio);
  ASSERT_TRUE(pcUdp_->WaitForCount(1, 5s));
  ASSERT_TRUE(barixPage_->WaitForCount(1, 5s));
  EXPECT_EQ(pcUdp_->Received()[0].data, audio);
  EXPECT_EQ(barixPage_->Received()[0].data, audio);

  // Once the page has ended another station may page, here in u-law.
  clock_->Advance(kPageIdleEnd + 20ms);
  gSettings.SetBarixLiveFormat(1);
  EXPECT_EQ(Ask(*other, SendPage({"Yard"})),
            WrapReply("PAGING", "SENDPAGE", R"(<STATUS OSTATUS="S" CODE="0" FORMAT="ULAW" USERTP="True"></STATUS>)"));
  clock_->Advance(kPageStartWait + 1ms);
  gSettings.SetEnableBarix(false);
  EXPECT_EQ(Ask(*other, SendPage({}, "0")), WrapReply("PAGING", "SENDPAGE", kStarted));

  EXPECT_EQ(Ask(*other, SendPage({}, "x")),
            WrapReply("PAGING", "SENDPAGE", StatusError(kPagingErrZoneCount, kPagingMsgZoneCount)));
  // More zones counted than named: the connection ends.
  clock_->Advance(kPageStartWait + 1ms);
  other->Send(SendPage({"Office"}, "2"));
  EXPECT_TRUE(other->IsClosedByPeer());
}

TEST_F(PagingServerTest, IconsComeOnlyFromTheIconFolder) {
  const std::filesystem::path icons = std::filesystem::path(gAppDir()) / "notificationicons";
  std::string png(300, '\0');
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7);
  WriteFileText(icons / "fire.png", png);
  WriteFileText(std::filesystem::path(gAppDir()) / "secret.txt", "secret");
  raw_->Exec("insert into notification(name,enabled,icon,caption) values ('Fire',1,'fire.png','Fire'),"
             "('Bad',1,'../secret.txt','Bad'),('Gone',1,'gone.png','Gone')");
  auto station = Station();
  station->Send(Request("PAGING", "GETEMERGENCYALERTICON", {{"CAPTION", "Fire"}}));
  EXPECT_EQ(station->Receive(),
            WrapReply("PAGING", "GETEMERGENCYALERTICON", R"(<FILE SIZE="300"></FILE>)"));
  EXPECT_EQ(station->ReceiveRaw(png.size()), png);
  EXPECT_EQ(Ask(*station, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));

  for (const char* caption : {"Bad", "Gone"}) {
    auto s = Station();
    s->Send(Request("PAGING", "GETEMERGENCYALERTICON", {{"CAPTION", caption}}));
    EXPECT_TRUE(s->IsClosedByPeer()) << caption;
  }
}

TEST_F(PagingServerTest, AlertsFromAStationAreAnnouncedToTheOthers) {
  raw_->Exec("insert into notification(notificationid,name,enabled,caption) values (7,'Fire',1,'Fire')");
  auto a = Station();
  auto b = Station("127.0.0.64");
  const std::string activate = Request("NOTIFICATION", "ACTIVATEALERT", {{"NAME", "Fire"}});
  const std::string stop = Request("NOTIFICATION", "STOPALERT");

  EXPECT_EQ(Ask(*a, Request("NOTIFICATION", "ACTIVATEALERT", {{"NAME", "Nope"}})),
            WrapReply("NOTIFICATION", "ACTIVATEALERT", StatusError(-2601, "WARNING: Notification not found")));
  EXPECT_EQ(Ask(*a, stop), WrapReply("NOTIFICATION", "STOPALERT", StatusError(-2652, "WARNING: Alert not activated")));
  EXPECT_EQ(Ask(*a, activate), WrapReply("NOTIFICATION", "ACTIVATEALERT", StatusOK()));
  EXPECT_EQ(b->Receive(), WrapReply("NOTIFICATION", "NOTIFICATIONACTIVATED", R"(<ACTIVATION NAME="Fire"></ACTIVATION>)"));
  EXPECT_EQ(Ask(*a, activate),
            WrapReply("NOTIFICATION", "ACTIVATEALERT", StatusError(-2651, "WARNING: Alert already activated")));
  EXPECT_EQ(Ask(*b, stop), WrapReply("NOTIFICATION", "STOPALERT", StatusOK()));
  EXPECT_EQ(a->Receive(), WrapReply("NOTIFICATION", "NOTIFICATIONSTOPPED", ""));
  EXPECT_EQ(alerts_->Calls(), (std::vector<std::string>{"start 7", "stop"}));
  std::vector<TTHMessageRec> events;
  for (const TTHMessageRec& e : gthlist()->Drain())
    if (e.objectname == "NOTIFICATION") events.push_back(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].methodname, "NOTIFICATIONACTIVATED");
  EXPECT_EQ(events[1].methodname, "NOTIFICATIONSTOPPED");

  // Switched off for stations: refused, nothing starts; the switch is pushed.
  gSettings.SetEnableNotificationOnPagingStation(false);
  server_->DisableEmergencyNotification();
  EXPECT_EQ(a->Receive(), WrapReply("NOTIFICATION", "DISABLENOTIFICATION", ""));
  EXPECT_EQ(b->Receive(), WrapReply("NOTIFICATION", "DISABLENOTIFICATION", ""));
  EXPECT_EQ(Ask(*a, activate), WrapReply("NOTIFICATION", "ACTIVATEALERT",
                                         StatusError(kPagingErrNotificationsOff, kPagingMsgNotificationsOff)));
  EXPECT_EQ(alerts_->Calls().size(), 2u);
  // The refusal announced nothing: b's next frame is the answer to its ping.
  EXPECT_EQ(Ask(*b, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));
}

TEST_F(PagingServerTest, AStationThatStopsReadingHoldsNoAnnouncement) {
  // A server whose pushes wait for a stuck station a few seconds at most.
  RestartServer(5s, kPagingStopDrainBound);
  auto reader = Station("127.0.0.64");
  TTcpStream stuck = StuckStation();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(server_->ClientAddresses(), (std::vector<std::string>{"127.0.0.64", kStationAddress}));

  // The hooks return while the stuck station still holds its connection.
  server_->SendAlertActivation("Fire", nullptr);
  server_->SendStopAlert(nullptr);
  EXPECT_EQ(server_->ConnectionCount(), 2u);
  // The reading station is told at once, in order.
  EXPECT_EQ(reader->Receive(),
            WrapReply("NOTIFICATION", "NOTIFICATIONACTIVATED", R"(<ACTIVATION NAME="Fire"></ACTIVATION>)"));
  EXPECT_EQ(reader->Receive(20s), WrapReply("NOTIFICATION", "NOTIFICATIONSTOPPED", ""));
  // The stuck station missed a push and is let go, to learn the state again
  // when it comes back.
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
  EXPECT_EQ(TTestLog::CountEqual(log_->StopAndRead(),
                                 "BellPagingServer: Paging station " + kStationAddress +
                                     " did not take a notification in time; disconnecting"),
            1);
  EXPECT_EQ(Ask(*reader, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));
}

TEST_F(PagingServerTest, AStopSendsWhatWasQueuedWithinItsBoundAndSaysWhatItCouldNot) {
  // A stuck station holds the sending thread inside the first push while
  // the others queue; then the server stops.
  struct TCase {
    const char* name;
    std::chrono::milliseconds pushWriteBound, stopDrainBound;
    bool drained;  // the stuck station is let go within the stop's bound
  };
  const TCase cases[] = {
      {"drained", 1s, 60s, true},
      {"cut short", 60s, 300ms, false},
  };
  constexpr int kPushes = 5;
  const auto push = [](int i) { return WrapReply("NOTIFICATION", "N" + std::to_string(i), ""); };
  for (const TCase& c : cases) {
    RestartServer(c.pushWriteBound, c.stopDrainBound);
    auto reader = Station("127.0.0.64");
    TTcpStream stuck = StuckStation();
    ASSERT_FALSE(HasFailure()) << c.name;
    for (int i = 0; i < kPushes; ++i) server_->SendCommandToAllClients(push(i));
    server_->Stop();
    std::vector<std::string> got;
    while (std::optional<std::string> f = reader->Receive()) got.push_back(*f);
    if (c.drained) {
      // Every push reached the station that reads, in order.
      ASSERT_EQ(got.size(), size_t{kPushes}) << c.name;
      for (int i = 0; i < kPushes; ++i) EXPECT_EQ(got[i], push(i)) << c.name;
    } else {
      // At most the first, which the reader took at once.
      EXPECT_LE(got.size(), 1u) << c.name;
      if (!got.empty()) EXPECT_EQ(got[0], push(0)) << c.name;
    }
    EXPECT_TRUE(reader->IsClosedByPeer()) << c.name;
  }
  // The drained stop let the stuck station go at its own bound; the one cut
  // short says once how many pushes did not reach every station.
  const std::vector<std::string> lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "BellPagingServer: Paging station " + kStationAddress +
                                            " did not take a notification in time; disconnecting"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "not sent to every paging station"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "BellPagingServer: Stopped with " + std::to_string(kPushes) +
                                            " notifications not sent to every paging station"),
            1)
      << TTestLog::Joined(lines);
}

TEST_F(PagingServerTest, AFullQueueIsSaidWithoutHoldingOtherAnnouncers) {
  RestartServer(60s, kPagingStopDrainBound);
  auto reader = Station("127.0.0.64");
  TTcpStream stuck = StuckStation();
  ASSERT_FALSE(HasFailure());
  // The sending thread has the first push (the reader has it) and is held
  // by the stuck station.
  server_->SendCommandToAllClients(WrapReply("NOTIFICATION", "FIRST", ""));
  ASSERT_EQ(reader->Receive(), WrapReply("NOTIFICATION", "FIRST", ""));

  // The log is slow: every line waits for the settings lock, which is held.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    gSettings.Update([&](TServerSettings::Values&) {
      std::unique_lock<std::mutex> g(m);
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    });
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return held; });
  }
  // One announcer fills the queue and one more push overflows it, which is
  // said in the slow log; then another announcer comes. Whichever of the
  // two says it, the other returns while the line still waits.
  std::atomic<size_t> started{0};
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread first([&] {
    for (size_t i = 0; i <= kMaxQueuedPagingPushes; ++i) {
      started = i + 1;
      server_->SendCommandToAllClients(WrapReply("NOTIFICATION", "N" + std::to_string(i), ""));
    }
    firstDone = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load() == kMaxQueuedPagingPushes + 1; }));
  std::thread second([&] {
    server_->SendCommandToAllClients(WrapReply("NOTIFICATION", "LAST", ""));
    secondDone = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return firstDone.load() || secondDone.load(); }))
      << "an announcer waits for another's log line";
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  first.join();
  second.join();
  stuck.Close();
  EXPECT_EQ(TTestLog::CountEqual(log_->StopAndRead(),
                                 "BellPagingServer: Too many notifications waiting for paging stations; dropping"),
            1);
}

TEST_F(PagingServerTest, StationsAreAdmittedByTheAccessLevelAndListedOncePerAddress) {
  auto first = Station();
  auto second = Station();
  EXPECT_EQ(server_->ClientAddresses(), std::vector<std::string>{kStationAddress});
  // The older connection is still served but gets no more pushes.
  EXPECT_EQ(Ask(*first, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));
  server_->EnableEmergencyNotification();
  EXPECT_EQ(second->Receive(), WrapReply("NOTIFICATION", "ENABLENOTIFICATION", ""));
  EXPECT_EQ(first->Receive(300ms), std::nullopt);

  gSettings.SetTHWebSecurityLevel(0);
  TFramedTestClient remote(server_->Port(), "127.0.0.65");
  EXPECT_TRUE(remote.IsClosedByPeer());
  TFramedTestClient local(server_->Port(), "127.0.0.1");
  EXPECT_EQ(local.Receive(), PagingWelcome(PagingAudioType()));
  const std::vector<std::string> lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unauthorized paging station.  Paging station is not on local machine. "
                                        "Client is at 127.0.0.65. Disconnecting client"),
            1);
}

TEST_F(PagingServerTest, ChangedOptionsAreLoggedWithTheStationBeforeTheyTakeEffect) {
  auto station = Station();
  // The logging switches off with this very request: the line that says who
  // did it is written first.
  EXPECT_EQ(Ask(*station, Request("PAGING", "SETPAGINGOPTIONS", {{"A", "False"}, {"B", "0"}, {"C", "6000"}})),
            WrapReply("PAGING", "SETPAGINGOPTIONS", StatusOK()));
  EXPECT_FALSE(gSettings.EnableLogging());
  gSettings.SetEnableLogging(true);
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "PagingFunctions: Paging options from station " + kStationAddress +
                                            ": logging False, extended logging False, intercom buffer size 6000"),
            1)
      << TTestLog::Joined(lines);
}

TEST_F(PagingServerTest, AStationIsServedWhileIdleConnectionsHoldEveryPlace) {
  // 8 idle connections from each of 32 addresses: every place of the server.
  std::vector<std::unique_ptr<TConnectionFlood>> floods;
  for (int a = 0; a < 32; ++a) {
    floods.push_back(std::make_unique<TConnectionFlood>(server_->Port(), "127.0.1." + std::to_string(10 + a),
                                                        static_cast<int>(kMaxPagingConnectionsPerAddress)));
    ASSERT_EQ(floods.back()->Opened(), static_cast<int>(kMaxPagingConnectionsPerAddress));
  }
  const size_t places = CapFromDescriptors(kMaxPagingConnections, 0.125, kDescriptorsPerDatabaseClient);
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() >= places; }, 60s)) << server_->ConnectionCount();
  // A station that speaks the protocol keeps its place once it has one.
  auto station = Station();
  auto other = Station("127.0.0.64");
  EXPECT_EQ(Ask(*station, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));
  EXPECT_EQ(Ask(*other, Request("PAGING", "PINGPAGINGSERVER")), WrapReply("PAGING", "PINGPAGINGSERVER", StatusOK()));
}

}  // namespace
