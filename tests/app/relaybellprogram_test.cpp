// Bells in USB relay zones rung by the real program, on the recording relay
// driver: the controllers open at start-up and a bell switches its relay at
// its time.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/programrunner.h"
#include "peers/rtpcapture.h"
#include "scheduling/bellrunutil.h"
#include "testutil.h"

namespace {

using bellrun::DueIn;
using bellrun::PreciseNow;
using bellrun::Exec;
using bellrun::ScheduleSql;
using bellrun::SetIniValue;
using bellrun::TBellRunHome;
using bellrun::TimeText;
using bellrun::TooCloseToMidnight;

// The first log line whose text (after "YYYY-MM-DD HH:MM:SS.mmm ") is text:
// its time of day in ms.
std::optional<long long> RelayLineStampMs(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 24 || line.compare(24, std::string::npos, text) != 0) continue;
    const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2)), s = std::stoi(line.substr(17, 2));
    return ((h * 60LL + m) * 60 + s) * 1000 + std::stoi(line.substr(20, 3));
  }
  return std::nullopt;
}

long long DayMs(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000;
}

}  // namespace

TEST(RelayBellProgram, ScheduledRelayBellSwitchesItsRelayOnTime) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01,RELAY02"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  const std::time_t due = DueIn(10);
  // A pulse of 2 s on relay 3 of the single controller, the first found. The
  // schedule is not the demonstration one, whose sound names each start
  // moves into the sounds folder.
  ASSERT_TRUE(Exec(home.db(), "insert into zone(zonename,enabled) values ('USB Relay 3',1);" +
                                  ScheduleSql("USB Relay 3", TimeText(due)) +
                                  "update scheduleitem set soundfile='2';"
                                  "update dayschedule set schedulename='Relay Bells' "
                                  "where schedulename='Demo Schedule';"));
  SetIniValue(home.ini(), "Main", "EnableUSBRelayController", "1");

  auto program = home.SecondStart();
  const std::string opened = "SoundThread[1]: USB relay USB Relay 3: opened";
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(home.log()).find(opened) != std::string::npos; },
                        std::chrono::seconds(30)))
      << ReadFileText(home.log());
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);

  const std::string log = ReadFileText(home.log());
  const std::optional<long long> closedAt = RelayLineStampMs(log, "SoundThread[1]: USB relay USB Relay 3: closed");
  const std::optional<long long> openedAt = RelayLineStampMs(log, opened);
  const std::optional<long long> set = RelayLineStampMs(log, "RelayDriver: Controller RELAY01 <- \"sk3\"");
  const std::optional<long long> reset = RelayLineStampMs(log, "RelayDriver: Controller RELAY01 <- \"rk3\"");
  ASSERT_TRUE(closedAt && openedAt && set && reset) << log;
  EXPECT_GE(*set, DayMs(due)) << "the relay closed before the bell's time\n" << log;
  EXPECT_GE(*reset - *set, 2000) << "the relay opened before its 2 s were over\n" << log;
  EXPECT_EQ(bellrun::Count(log, "RelayDriver: Controller "), 2u) << log;
  EXPECT_EQ(bellrun::Count(log, " - Playing "), 0u) << log;
}

// The real program stopped (SIGSTOP, as a paused host) over a bell of a
// multicast zone and of a relay zone: woken, each zone rings once, its
// latest missed bell, and the relay closes once for it; the bells after
// ring at their times.
TEST(RelayBellProgram, AProgramPausedOverABellRingsEachZoneOnce) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  TRtpCapture cap;
  // Both zones ring every 5 s: at due, due+5 (missed), due+10 (missed, then
  // rung on waking), due+15 and due+20.
  const std::time_t due = DueIn(10);
  std::string sql =
      "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
      "polycomchannel) values ('Hall Speakers','127.0.0.1','127.0.0.1'," +
      std::to_string(cap.Port()) +
      ",1,0,0);"
      "insert into zone(zonename,enabled) values ('Hall',1);"
      "insert into zone(zonename,enabled) values ('USB Relay 3',1);"
      "insert into zoneplayer(zoneid,playername) values "
      "((select zoneid from zone where zonename='Hall'),'MCAST:Hall Speakers');" +
      ScheduleSql("Hall", TimeText(due));
  for (int k = 0; k <= 4; ++k) {
    for (const char* zone : {"Hall", "USB Relay 3"}) {
      if (k == 0 && std::string(zone) == "Hall") continue;  // added with the day schedule
      sql += std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values (") +
             "(select dayscheduleid from dayschedule where schedulename='Demo Schedule'),'" +
             TimeText(due + 5 * k) + "',(select zoneid from zone where zonename='" + zone + "'),'" +
             (std::string(zone) == "Hall" ? "bell.wav" : "1") + "',-1);";
    }
  }
  sql += "update dayschedule set schedulename='Paused Bells' where schedulename='Demo Schedule';";
  ASSERT_TRUE(Exec(home.db(), sql));
  SetIniValue(home.ini(), "Main", "EnableUSBRelayController", "1");
  SetIniValue(home.ini(), "MultiCast", "EnableMultiCast", "1");

  auto program = home.SecondStart();
  const std::string set = "RelayDriver: Controller RELAY01 <- \"sk3\"";
  const std::string sent = "SoundThread: Sending multicast to: ";
  ASSERT_TRUE(WaitUntil([&] { return bellrun::Count(ReadFileText(home.log()), set) >= 1; }, std::chrono::seconds(30)))
      << ReadFileText(home.log());
  ASSERT_TRUE(program->Signal(SIGSTOP));
  const std::string before = ReadFileText(home.log());
  if (bellrun::Count(before, set) != 1 || PreciseNow() >= std::chrono::system_clock::from_time_t(due + 5)) {
    program->Signal(SIGCONT);
    GTEST_SKIP() << "the machine was too busy to stop the program between two bells";
  }
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(due + 12) + std::chrono::milliseconds(500));
  ASSERT_TRUE(program->Signal(SIGCONT));

  const std::string reset = "RelayDriver: Controller RELAY01 <- \"rk3\"";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = ReadFileText(home.log());
        return bellrun::Count(log, reset) >= 4 && bellrun::Count(log, sent) >= 4;
      },
      std::chrono::seconds(40)))
      << ReadFileText(home.log());
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);

  const std::string log = ReadFileText(home.log());
  // due, due+10 on waking, due+15, due+20: one close and one open each.
  EXPECT_EQ(bellrun::Count(log, set), 4u) << log;
  EXPECT_EQ(bellrun::Count(log, reset), 4u) << log;
  EXPECT_EQ(bellrun::Count(log, sent), 4u) << log;
  EXPECT_EQ(bellrun::Count(log, "Bell not rung, a later bell of its zone is due with it: "), 2u) << log;
  // The bell rung on waking comes before the next one, which is not early.
  std::vector<long long> sets;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 24 && line.compare(24, std::string::npos, set) == 0)
      sets.push_back(*RelayLineStampMs(line, set));
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_LT(sets[1], sets[2]) << log;
  EXPECT_GE(sets[1], DayMs(due + 12)) << "the missed bell rang before the program was woken\n" << log;
  EXPECT_GE(sets[2], DayMs(due + 15)) << log;
  EXPECT_GE(sets[3], DayMs(due + 20)) << log;
}
