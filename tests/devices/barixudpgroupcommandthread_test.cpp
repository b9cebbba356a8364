/*
 * Runs UDP command lists against fake Barionet units on loopback addresses and compares the
 * datagrams they receive, text and order, with what the list should produce. A test creates the
 * command thread over a player list, waits for Finished(), and then reads the units, because a
 * datagram can arrive later than the thread's end. The fixture keeps two units on one command port
 * for the group tests, while the table tests build a unit of their own per case. The later tests
 * cut waits short with SetStopped() or Terminate(), some on a manual clock so that passing time
 * cannot explain the end.
 */
#include "devices/barixudpgroupcommandthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "peers/fakebarionet.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> GroupTexts(const std::vector<TDatagram>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.data);
  return out;
}

class BarionetCommandList : public ::testing::Test {
 protected:
  BarionetCommandList()
      : units_(MakeFakeBarionetGroup({"127.0.0.1", "127.0.0.2"})), first_(*units_[0]), second_(*units_[1]) {
    list_.Add("127.0.0.1", 0);
    list_.Add("127.0.0.2", 0);
  }
  // The thread takes one port for the whole list, so first_'s port has to be the command port of
  // the second unit too.
  std::unique_ptr<TBarixUDPGroupCommandThread> Run(const std::string& commands) {
    return TBarixUDPGroupCommandThread::Create(list_, first_.Ports().udpcommand, commands);
  }
  TTestLog log_;
  // Declared before first_ and second_ because members are built in declaration order and the two
  // references bind to objects owned here.
  std::vector<std::unique_ptr<TFakeBarionet>> units_;
  TFakeBarionet& first_;
  TFakeBarionet& second_;
  TPlayerList list_;
};

}  // namespace

TEST_F(BarionetCommandList, PartsGoToEveryDeviceWithTheirLineEnds) {
  struct TCase {
    const char* name;
    std::string commands;
    std::vector<std::string> datagrams;
  };
  // The lengths given to std::string keep the embedded NUL: "FREC,1" is 6 characters, and NUL and
  // CR make 8. Without a length the text would end at the NUL.
  const TCase cases[] = {
      {"plain open and close are not tracked", "setio,1,1;setio,1,0", {"setio,1,1\r", "setio,1,0\r"}},
      {"an empty part ends the list", "setio,1,1;;setio,2,1", {"setio,1,1\r"}},
      {"FREC and stop parts end with NUL and CR",
       "FREC,1;stop;STOP,2;c=2",
       {std::string("FREC,1\0\r", 8), std::string("stop\0\r", 6), std::string("STOP,2\0\r", 8), "c=2\r"}},
      {"sleep parts are not sent", "setio,1,1;sleep,100;setio,2,1", {"setio,1,1\r", "setio,2,1\r"}},
      {"a sleep that does not parse ends the list", "setio,1,1;sleep,xx;setio,2,1", {"setio,1,1\r"}},
      {"a single part", "getio,7", {"getio,7\r"}},
  };
  for (const TCase& c : cases) {
    TFakeBarionet one("127.0.0.3");
    TPlayerList list;
    list.Add("127.0.0.3", 0);
    auto t = TBarixUDPGroupCommandThread::Create(list, one.Ports().udpcommand, c.commands);
    ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 5s)) << c.name;
    ASSERT_TRUE(one.Udp().WaitForCount(c.datagrams.size(), 2s)) << c.name;
    EXPECT_EQ(GroupTexts(one.Udp().Received()), c.datagrams) << c.name;
    // Switches with 1 or 0 as the last field leave no relay to check later, so relaylist() stays
    // empty.
    EXPECT_TRUE(t->relaylist().empty()) << c.name;
  }
}

TEST_F(BarionetCommandList, TimedRelaysAreCheckedOnEveryDeviceAfterTheirTime) {
  const auto started = std::chrono::steady_clock::now();
  auto t = Run("setio,3,3");
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 5s));
  // The 3 in the last field stands for 300 ms, tenths of a second, and 250 ms more pass before the
  // check. With only a lower bound, a slow machine cannot fail the test here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms + 250ms);
  EXPECT_EQ(t->relaylist(), std::vector<int32_t>{3});
  EXPECT_EQ(t->maxdelay(), 3);
  for (TFakeBarionet* unit : {&first_, &second_}) {
    EXPECT_EQ(GroupTexts(unit->Udp().Received()), (std::vector<std::string>{"setio,3,3\r", "getio,3\r"}));
  }
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Checking relay status"), 1);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Relay is stuck"), 0);
}

TEST_F(BarionetCommandList, AStuckRelayIsOpenedByRetries) {
  // Relay 3 of the second unit resists long enough for one retry to fail and the next to open it,
  // as the last two log lines expect.
  second_.SetStuck(3, 2);
  auto t = Run("setio,3,2");
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s));
  EXPECT_EQ(second_.RelayState(3), 0);
  // The healthy unit gets its switch and its check and nothing else, so retries go to the stuck
  // unit alone.
  EXPECT_EQ(GroupTexts(first_.Udp().Received()), (std::vector<std::string>{"setio,3,2\r", "getio,3\r"}));
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Relay is stuck: Host: 127.0.0.2 Port: " +
                                            std::to_string(first_.Ports().udpcommand) + " Relay Number: 3"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Attempting to open stuck relays"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Relay is still stuck: Host: 127.0.0.2 Relay Number: 3"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Relay is no longer stuck: Host: 127.0.0.2 Relay Number: 3"), 1);
}

TEST_F(BarionetCommandList, ARelayThatNeverOpensDoesNotHoldAStoppingOwner) {
  first_.SetStuck(3, 1000000);
  auto t = Run("setio,3,2");
  // The switch and the check make two datagrams; four mean that retries have begun before the
  // stop.
  ASSERT_TRUE(WaitUntil([&] { return first_.Udp().Received().size() >= 4; }, 5s));  // retrying
  t->SetStopped();
  EXPECT_TRUE(WaitUntil([&] { return t->Finished(); }, 3s));
}

TEST_F(BarionetCommandList, AStopDuringTheWaitOpensTheRelaysWithoutACheck) {
  // The longer time is 50 tenths, 5 s, so finishing within 2 s of the stop cannot come from the
  // wait running out.
  auto t = Run("setio,3,50;setio,4,20");
  // Both switches must be out before the stop, since a timed switch still to come would not be
  // sent as written.
  ASSERT_TRUE(second_.Udp().WaitForCount(2, 2s));
  t->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 2s));
  for (TFakeBarionet* unit : {&first_, &second_}) {
    // The last datagram may still be on its way to the fake's own thread.
    unit->Udp().WaitForCount(4, 2s);
    EXPECT_EQ(GroupTexts(unit->Udp().Received()),
              (std::vector<std::string>{"setio,3,50\r", "setio,4,20\r", "setio,3,0\r", "setio,4,0\r"}));
  }
}

// On a clock that never moves: only the owner's request can end a wait. A
// stop leaves the devices as the whole list would, at once; a termination
// sends nothing more.
TEST_F(BarionetCommandList, AStopEndsTheSleepsAndSendsTheRestAtOnceAndATerminationSendsNothingMore) {
  struct TCase {
    const char* name;
    std::string commands;
    bool terminate;
    std::vector<std::string> datagrams;  // after the first part
  };
  // In the second case the stop skips the sleep and leaves out setio,2,50, still sends getio,2,
  // and adds setio,2,0 last. In the third the stop may come before or after getio,4 leaves; the
  // result is the same.
  const TCase cases[] = {
      {"a strobe's closing part goes out at once", "setio,1,1;sleep,20000;setio,1,0", false, {"setio,1,0\r"}},
      {"a timed switch still to come is only opened", "setio,1,1;sleep,20000;setio,2,50;getio,2", false,
       {"getio,2\r", "setio,2,0\r"}},
      {"a timed switch that runs is opened", "setio,4,300;getio,4", false, {"getio,4\r", "setio,4,0\r"}},
      {"a termination sends nothing more", "setio,1,1;sleep,20000;setio,1,0", true, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeBarionet one("127.0.0.3");
    TPlayerList list;
    list.Add("127.0.0.3", 0);
    auto clock = std::make_shared<TManualClock>(std::chrono::system_clock::now());
    auto t = TBarixUDPGroupCommandThread::Create(list, one.Ports().udpcommand, c.commands, clock);
    ASSERT_TRUE(one.Udp().WaitForCount(1, 5s));
    const std::string first = c.commands.substr(0, c.commands.find(';')) + "\r";
    if (c.terminate)
      t->Terminate();
    else
      t->SetStopped();
    ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s)) << "a wait did not end";
    std::vector<std::string> expected{first};
    expected.insert(expected.end(), c.datagrams.begin(), c.datagrams.end());
    // The last datagram may still be on its way to the fake's own thread.
    one.Udp().WaitForCount(expected.size(), 2s);
    EXPECT_EQ(GroupTexts(one.Udp().Received()), expected);
  }
}

// A unit that does not answer the check after a timed switch: the owner (an
// alarm stopped or cut meanwhile) waits for the list, so a stop ends the
// wait for the answer at once. The clock stands still once the check has
// begun, so only the stop can end that wait; the timed relays are opened
// as after any stop.
TEST_F(BarionetCommandList, AStopEndsTheCheckOfAUnitThatDoesNotAnswer) {
  TFakeBarionet silent("127.0.0.3");
  silent.SetAnswering(false);
  TPlayerList list;
  list.Add("127.0.0.3", 0);
  auto clock = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  auto t = TBarixUDPGroupCommandThread::Create(list, silent.Ports().udpcommand, "setio,3,2;setio,4,2", clock);
  // Through the switch's time and the settling pause, until the check asks.
  while (silent.Udp().Received().size() < 3) {
    clock->Advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  t->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s)) << "the stop did not end the check";
  silent.Udp().WaitForCount(5, 2s);
  // getio,4 is missing because the stop ends the check at relay 3, yet both relays get their
  // opening command.
  EXPECT_EQ(GroupTexts(silent.Udp().Received()),
            (std::vector<std::string>{"setio,3,2\r", "setio,4,2\r", "getio,3\r", "setio,3,0\r", "setio,4,0\r"}));
}
