// Bells that a remote console adds over the web app server of the real
// program reach the Cisco phones of their zone and the local player service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wiredates.h"
#include "peers/fakeciscophone.h"
#include "peers/fakeplayerservice.h"
#include "peers/rtpcapture.h"
#include "scheduling/bellrunutil.h"
#include "servers/webapptestutil.h"

using namespace std::chrono_literals;
using namespace bellrun;

namespace {

// The day schedule the console adds its bell to, used every day of the week.
std::string DemoScheduleSql() {
  std::string sql = "insert into dayschedule(schedulename) values ('Demo Schedule');";
  for (int day = 1; day <= 7; ++day)
    sql += "insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(day) +
           ",(select dayscheduleid from dayschedule where schedulename='Demo Schedule'));";
  return sql;
}

std::string AddBell(TFramedTestClient& console, const std::string& zone, std::time_t due) {
  std::tm local{};
  localtime_r(&due, &local);
  const std::string time = FormatWireTime({local.tm_hour, local.tm_min, local.tm_sec});
  return AskFor(console, AppRequest("DAYSCHEDULER", "ADDBELL",
                                    TXmlAttrs{{"SCHEDULENAME", "Demo Schedule"},
                                              {"ZONENAME", zone},
                                              {"BELLTIME", time},
                                              {"SOUNDFILE", "bell.wav"},
                                              {"SEQUENCENAME", ""}}));
}

const std::string kPathsOK = "<STATUS OSTATUS=\"0\"></STATUS>";

}  // namespace

// Each phone of the zone is told to listen before the first u-law packet
// reaches the zone's group, and to stop after the last.
TEST(BellOutputPaths, ABellToACiscoZonePagesEachPhoneAroundTheStream) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  TFakeCiscoPhone front("127.0.0.1"), back("127.0.0.2");
  TRtpCapture group;
  const std::string port = std::to_string(group.Port());
  ASSERT_TRUE(Exec(home.db(),
                   DemoScheduleSql() +
                       "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
                       "('Hall Phones','127.0.0.1'," + port + ",'127.0.0.1',1,50);"
                       "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
                       "values ('Front','201','" + front.Address() + "','admin','pw',-1),"
                       "('Back','202','" + back.Address() + "','admin','pw',70);"
                       "insert into ciscophonezone(ciscozoneid,ciscophoneid) select z.ciscozoneid,p.ciscophoneid "
                       "from ciscozone z, ciscophone p;"
                       "insert into zone(zonename,enabled) values ('Hall',1);"
                       "insert into zoneplayer(zoneid,playername) values "
                       "((select zoneid from zone where zonename='Hall'),'CISCO:Hall Phones');"));
  const uint16_t webPort = FreeLoopbackPort();
  SetIniValue(home.ini(), "Main", "EnableCisco", "1");
  // The phones are checked by an outside server: no answerer on a fixed port.
  SetIniValue(home.ini(), "Main", "AuthenticationMode", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(webPort));

  auto program = home.SecondStart();
  auto console = ConnectConsole(webPort);
  ASSERT_TRUE(console) << ReadFileText(home.log());
  EXPECT_EQ(AddBell(*console, "Hall", DueIn(6)), AppReply("DAYSCHEDULER", "ADDBELL", kPathsOK));

  ASSERT_TRUE(front.WaitForPosts(2, 40s)) << ReadFileText(home.log());
  ASSERT_TRUE(back.WaitForPosts(2, 10s)) << ReadFileText(home.log());
  const std::vector<TCapturedDatagram> packets = group.Rtp().Datagrams();
  ASSERT_FALSE(packets.empty()) << ReadFileText(home.log());
  for (const TCapturedDatagram& d : packets) {
    const std::optional<TRtpPacket> p = ParseRtp(d.data);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payloadType, 0) << "not u-law";
  }

  struct TPhoneCase {
    const char* name;
    const TFakeCiscoPhone& phone;
    std::string volume;  // the zone's when the phone has none
  };
  const TPhoneCase phones[] = {{"front", front, "50"}, {"back", back, "70"}};
  for (const TPhoneCase& c : phones) {
    SCOPED_TRACE(c.name);
    const std::vector<TPhonePost> posts = c.phone.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/CGI/Execute");
    EXPECT_NE(posts[0].body.find("URL=\"RTPMRx:127.0.0.1:" + port + ":" + c.volume + "\""), std::string::npos)
        << posts[0].body;
    EXPECT_NE(posts[1].body.find("URL=\"RTPMRx:Stop\""), std::string::npos) << posts[1].body;
    EXPECT_LT(posts[0].arrival, packets.front().arrival) << "the stream began before the phone was told";
    EXPECT_GT(posts[1].arrival, packets.back().arrival) << "the phone was stopped before the stream ended";
  }

  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(20s), 0);
}

// The service's player in the zone gets the play request for the bell's
// file, on the service's own port.
TEST(BellOutputPaths, ABellToAPlayerServicePlayerSendsItsPlayLine) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  // The service's port is fixed: an address of its own keeps it apart from
  // any other test.
  const std::string address = "127.36.16." + std::to_string(2 + ::getpid() % 250);
  std::unique_ptr<TFakePlayerService> service;
  try {
    service = std::make_unique<TFakePlayerService>(3616, address);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  service->SetPlayers({{"7", "Lobby", "idle"}, {"8", "Gym", "idle"}});

  TBellRunHome home({"TOLVEX_PLAYER_SERVICE_HOST=" + address});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  ASSERT_TRUE(Exec(home.db(), DemoScheduleSql() +
                                  "insert into zone(zonename,enabled) values ('Lobby Zone',1);"
                                  "insert into zoneplayer(zoneid,playername) values "
                                  "((select zoneid from zone where zonename='Lobby Zone'),'Lobby');"));
  const uint16_t webPort = FreeLoopbackPort();
  SetIniValue(home.ini(), "Main", "EnableNetworkAudio", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(webPort));

  auto program = home.SecondStart();
  auto console = ConnectConsole(webPort);
  ASSERT_TRUE(console) << ReadFileText(home.log());
  // The program reads the service's players a few seconds after start.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AskFor(*console, AppRequest("DEVICEMANAGER", "LISTCD3OPLAYERS")).find("PLAYERNAME=\"Lobby\"") !=
               std::string::npos;
      },
      30s))
      << ReadFileText(home.log());
  EXPECT_EQ(AddBell(*console, "Lobby Zone", DueIn(6)), AppReply("DAYSCHEDULER", "ADDBELL", kPathsOK));

  // The list is read again now and then; only the play lines count.
  auto plays = [&] {
    std::vector<std::string> out;
    for (const std::string& r : service->Requests())
      if (r.rfind("<player ", 0) == 0) out.push_back(r);
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return !plays().empty(); }, 40s)) << ReadFileText(home.log());
  EXPECT_FALSE(WaitUntil([&] { return plays().size() > 1; }, 1s)) << "a player outside the zone was sent the bell";
  EXPECT_EQ(plays(), std::vector<std::string>{"<player command=\"Mp3\" file=\"" + home.bell().string() +
                                              "\" priority=\"n\" playerid=\"7\"/>"});

  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(20s), 0);
}
