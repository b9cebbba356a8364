// A bell in a USB relay zone rung by the real program, on the recording relay
// driver: the controllers open at start-up and the bell switches its relay
// at its time.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "peers/programrunner.h"
#include "scheduling/bellrunutil.h"
#include "testutil.h"

namespace {

using bellrun::DueIn;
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
