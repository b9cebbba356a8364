// The real program under a low descriptor limit (prlimit --nofile=64), with
// far more remote consoles coming than the limit allows: the consoles it
// takes fit beside the bells, and once they have gone the bells ring on.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "peers/framedclient.h"
#include "platform/netsocket.h"
#include "scheduling/bellrunutil.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using bellrun::Count;
using bellrun::DueIn;
using bellrun::Exec;
using bellrun::ScheduleSql;
using bellrun::SetIniValue;
using bellrun::TBellRunHome;
using bellrun::TimeText;

constexpr unsigned kDescriptorLimit = 64;
constexpr int kConsoles = 100;
constexpr int kBellEvery = 3;  // seconds between the bells
constexpr int kBells = 60;
const char* const kBellRang = "RecordingOutput: Finished";

}  // namespace

TEST(DescriptorLimitProgram, BellsRingBesideAndAfterAHundredConsoles) {
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  if (local.tm_hour == 23 && local.tm_min >= 55) GTEST_SKIP() << "too close to midnight for same-day bells";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  // A bell every few seconds on the sound card, from shortly after the start
  // for as long as the test may take.
  const std::time_t first = DueIn(15);
  std::string sql = ScheduleSql("Sound Card", TimeText(first));
  for (int i = 1; i < kBells; ++i)
    sql += "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values ("
           "(select dayscheduleid from dayschedule where schedulename='Demo Schedule'),'" +
           TimeText(first + i * kBellEvery) + "',(select zoneid from zone where zonename='Sound Card'),'bell.wav',-1);";
  ASSERT_TRUE(Exec(home.db(), sql));
  const uint16_t port = FreeLoopbackPort();
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));

  auto program = home.SecondStart(kDescriptorLimit);
  ASSERT_TRUE(program->Running()) << ReadFileText(home.log());
  // The server listens a moment after the start.
  ASSERT_NE(ConnectConsole(port), nullptr) << ReadFileText(home.log());
  // Every console asks for something that reads the database, and stays.
  std::vector<std::unique_ptr<TFramedTestClient>> consoles;
  int served = 0;
  for (int i = 0; i < kConsoles; ++i) {
    std::unique_ptr<TFramedTestClient> c;
    try {
      c = std::make_unique<TFramedTestClient>(port);
    } catch (const ESocketError&) {
      continue;
    }
    if (c->Receive(2s) != std::optional<std::string>(kWebAppWelcome)) continue;
    const std::string reply = AskFor(*c, AppRequest("DEVICEMANAGER", "LISTUSBRELAYCONTROLLERS", TXmlAttrs{}));
    // A console is answered truthfully or not at all.
    EXPECT_EQ(reply.find("OSTATUS=\"0\""), std::string::npos) << reply;
    if (reply.find("<COUNT>0</COUNT>") != std::string::npos) ++served;
    consoles.push_back(std::move(c));
  }
  EXPECT_GE(served, 1) << ReadFileText(home.log());
  // With the consoles held, a bell rings.
  const std::size_t whileHeld = Count(ReadFileText(home.log()), kBellRang);
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kBellRang) > whileHeld; }, 60s))
      << "no bell rang beside the consoles\n"
      << ReadFileText(home.log());

  consoles.clear();
  const std::size_t atClose = Count(ReadFileText(home.log()), kBellRang);
  const std::size_t failedAtClose = Count(ReadFileText(home.log()), "unable to check schedule item");
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kBellRang) >= atClose + 2; }, 60s))
      << "the bells stopped after the consoles went\n"
      << ReadFileText(home.log());
  EXPECT_EQ(Count(ReadFileText(home.log()), "unable to check schedule item"), failedAtClose)
      << ReadFileText(home.log());
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0);
}
