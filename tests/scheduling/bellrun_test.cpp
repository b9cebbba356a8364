// The whole road of one bell through the real program: a schedule row due a
// few seconds ahead is played at its time, on the sound card, to a multicast
// group, or to a PC client.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include "audiofixtures.h"
#include "scheduling/bellrunutil.h"
#include "peers/fakepcclient.h"
#include "peers/programrunner.h"
#include "peers/rtpcapture.h"
#include "platform/netsocket.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using namespace bellrun;

// The program reads its wall clock through a preloaded libfaketime, at an
// offset the test changes in a file; the monotonic clock is left alone and
// the kernel reports no set.
class TFakedClockHome {
 public:
  static constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

  // Why such a run cannot be made now, with the faked clock going as far as
  // `last`; nothing when it can.
  static std::optional<std::string> CannotRun(std::time_t last) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the sanitizer runtimes must come first in the program, before a preloaded library";
#endif
    if (!fs::exists(kFaketime)) return "libfaketime is not installed (scripts/install-deps.sh installs it)";
    const std::time_t now = std::time(nullptr);
    std::tm start{}, end{};
    localtime_r(&now, &start);
    localtime_r(&last, &end);
    if (end.tm_yday != start.tm_yday) return "the faked clock would cross midnight";
    return std::nullopt;
  }

  TFakedClockHome()
      : home_({std::string("LD_PRELOAD=") + kFaketime, "DONT_FAKE_MONOTONIC=1",
               "FAKETIME_TIMESTAMP_FILE=" + OffsetFile().string(), "FAKETIME_NO_CACHE=1"}) {
    SetOffset(0);
  }

  void SetOffset(long seconds) {
    WriteFileText(offsets_.path() / "offset.new", (seconds < 0 ? "" : "+") + std::to_string(seconds) + "\n");
    fs::rename(offsets_.path() / "offset.new", OffsetFile());  // never read half written
  }
  TBellRunHome& home() { return home_; }

  // A day schedule 'Term' used every day, with one bell of the home's sound
  // at each time, each in a zone of its own.
  std::string ScheduleSql(const std::map<std::string, std::time_t>& bells) const {
    std::string sql = "delete from scheduleitem;delete from standardschedule;"
                      "insert into dayschedule(schedulename) values ('Term');";
    for (int day = 1; day <= 7; ++day)
      sql += "insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(day) +
             ",(select dayscheduleid from dayschedule where schedulename='Term'));";
    for (const auto& [zone, due] : bells) {
      sql += "insert into zone(zonename,enabled) values ('" + zone + "',1);";
      sql += std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values (") +
             "(select dayscheduleid from dayschedule where schedulename='Term'),'" + TimeText(due) +
             "',(select zoneid from zone where zonename='" + zone + "'),'" + home_.bell().string() + "',-1);";
    }
    return sql;
  }

  // The home's first start, then the bells scheduled for its second.
  void FirstStartWith(const std::map<std::string, std::time_t>& bells) {
    ASSERT_NO_FATAL_FAILURE(home_.FirstStart());
    ASSERT_TRUE(Exec(home_.db(), ScheduleSql(bells)));
  }

 private:
  fs::path OffsetFile() const { return offsets_.path() / "wallclock-offset"; }

  TTempAppDir offsets_;
  TBellRunHome home_;
};

// The zones "Room ..." whose bells started, each with the times ("HH:MM:SS"
// of the program's clock) they started at.
std::map<std::string, std::vector<std::string>> RoomStarts(const std::string& log) {
  std::map<std::string, std::vector<std::string>> rang;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(": Started SoundThread[");
    const auto zone = line.find("-Room ", at);
    if (at == std::string::npos || zone == std::string::npos) continue;
    rang[line.substr(zone + 1)].push_back(line.substr(11, 8));  // after "YYYY-MM-DD "
  }
  return rang;
}

// A PC client connected to the program's port once the program has opened
// it; null when it never does.
std::unique_ptr<TFakePCClient> ConnectPCClient(uint16_t port) {
  std::unique_ptr<TFakePCClient> client;
  WaitUntil(
      [&] {
        try {
          client = std::make_unique<TFakePCClient>(port);
          return true;
        } catch (const ESocketError&) {
          return false;
        }
      },
      std::chrono::seconds(10));
  return client;
}

}  // namespace

TEST(BellRun, ScheduledBellPlaysOnTheSoundCardAtItsTime) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (local.tm_hour == 23 && local.tm_min >= 59) GTEST_SKIP() << "too close to midnight for a same-day bell";

  TTempAppDir home;
  WriteFixture(home.path() / "sounds", "bell.wav", ToneWav(8000, 1, 8000));
  const fs::path log = home.path() / "logs" / "log.txt";
  const fs::path db = home.path() / "data" / "carrowind.db";
  const std::vector<std::string> env{"TOLVEX_SOUND_OUTPUT=recording"};

  {
    // A first start makes the database, the weekly calendar and the sound-card zone.
    TProgramRunner program(home.dir(), {}, env);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log), "started in") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }

  // A bell ten seconds ahead, every day of the week, on the sound-card zone.
  const std::time_t due = DueIn(10);
  ASSERT_TRUE(Exec(db, ScheduleSql("Sound Card", TimeText(due))));

  TProgramRunner program(home.dir(), {}, env);
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log), "RecordingOutput: Finished") >= 1; },
                        std::chrono::seconds(40)))
      << ReadFileText(log);
  EXPECT_TRUE(HeardNotBefore(PreciseNow(), due)) << "the bell played before its time";
  const std::string text = ReadFileText(log);
  EXPECT_NE(text.find("RecordingOutput: Playing " + (home.path() / "sounds" / "bell.wav").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SoundThread["), std::string::npos) << text;
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0);
}

TEST(BellRun, ScheduledBellToAMulticastGroupIsSentAtItsTime) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  // A group on this host itself: 127.0.0.1 is no group address, so it is sent
  // to as a plain host.
  TRtpCapture cap;
  const std::time_t due = DueIn(10);
  ASSERT_TRUE(Exec(home.db(),
                   "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
                   "polycomchannel) values ('Hall Speakers','127.0.0.1','127.0.0.1'," +
                       std::to_string(cap.Port()) +
                       ",1,0,0);"
                       "insert into zone(zonename,enabled) values ('Hall',1);"
                       "insert into zoneplayer(zoneid,playername) values "
                       "((select zoneid from zone where zonename='Hall'),'MCAST:Hall Speakers');" +
                       ScheduleSql("Hall", TimeText(due))));
  SetIniValue(home.ini(), "MultiCast", "EnableMultiCast", "1");

  auto program = home.SecondStart();
  ASSERT_TRUE(cap.Rtp().WaitForCount(1, std::chrono::seconds(25))) << ReadFileText(home.log());
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(home.log()).find("SoundThread: Stopped multicast threads") !=
                                     std::string::npos; },
                        std::chrono::seconds(20)))
      << ReadFileText(home.log());
  const std::vector<TCapturedDatagram> got = cap.Rtp().Datagrams();
  EXPECT_GE(got.front().kernelTime, std::chrono::seconds(due)) << "the bell was sent before its time";
  for (const TCapturedDatagram& d : got) {
    const std::optional<TRtpPacket> p = ParseRtp(d.data);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payloadType, 0);
  }
  // A lead-in second and a second of file at 20 ms a packet.
  EXPECT_GE(got.size(), 100u);
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}

TEST(BellRun, ScheduledBellToAPCClientIsOfferedAtItsTime) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  const uint16_t port = FreeTcpPort();
  ASSERT_NE(port, 0);
  const std::time_t due = DueIn(10);
  ASSERT_TRUE(Exec(home.db(),
                   "insert into zone(zonename,enabled) values ('Room 12',1);"
                   "insert into zoneplayer(zoneid,playername) values "
                   "((select zoneid from zone where zonename='Room 12'),'Room12PC');" +
                       ScheduleSql("Room 12", TimeText(due))));
  SetIniValue(home.ini(), "Main", "EnablePCClients", "1");
  SetIniValue(home.ini(), "Main", "ServerPort", std::to_string(port));
  SetIniValue(home.ini(), "Main", "UseTCP", "1");

  auto program = home.SecondStart();
  std::unique_ptr<TFakePCClient> client = ConnectPCClient(port);
  ASSERT_TRUE(client) << "the program's PC client port never opened";
  ASSERT_TRUE(client->Register("Room12PC"));
  ASSERT_LT(PreciseNow(), std::chrono::system_clock::from_time_t(due))
      << "the client registered too late to test the bell's time";

  const std::optional<std::string> offer = client->NextNotPing(std::chrono::seconds(25));
  const auto heard = PreciseNow();
  ASSERT_TRUE(offer.has_value()) << ReadFileText(home.log());
  EXPECT_TRUE(HeardNotBefore(heard, due)) << "the bell was offered before its time";
  EXPECT_EQ(*offer, R"(<DATA FORMAT="AUDIOFILE" FILENAME="bell.wav" FILESIZE=")" +
                        std::to_string(fs::file_size(home.bell())) + R"(">)");
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}

// A lesson change: every zone rings at 08:00:00 and again at 08:00:10, the
// program's wall clock faked to start just before (libfaketime, preloaded).
TEST(BellRun, EveryZoneOfALessonChangeRingsAtBothTimes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes must come first in the program, before a preloaded library";
#endif
  const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh installs it)";
  struct TCase {
    const char* name;
    int zones;
  };
  const TCase cases[] = {{"21 zones", 21}, {"48 zones", 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both clocks start anew at the faked time and run at their real pace.
    // (Faking the wall clock alone leaves the waits on the monotonic clock
    // to a preloaded timed wait that ends at once.)
    TBellRunHome home({"LD_PRELOAD=" + faketime.string(), "FAKETIME=@2024-03-25 07:59:48"});
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());

    std::string sql = "insert into dayschedule(schedulename) values ('Term');";
    for (int day = 1; day <= 7; ++day)
      sql += "insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(day) +
             ",(select dayscheduleid from dayschedule where schedulename='Term'));";
    for (int z = 1; z <= c.zones; ++z) {
      const std::string zone = "'Room " + std::to_string(z) + "'";
      sql += "insert into zone(zonename,enabled) values (" + zone + ",1);";
      for (const char* time : {"08:00:00", "08:00:10"})
        sql += std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values (") +
               "(select dayscheduleid from dayschedule where schedulename='Term'),'" + time +
               "',(select zoneid from zone where zonename=" + zone + "),'" + home.bell().string() + "',-1);";
    }
    ASSERT_TRUE(Exec(home.db(), "delete from scheduleitem;delete from standardschedule;" + sql));

    auto program = home.SecondStart();
    const std::string started = ": Started SoundThread[";
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), started) >= 2u * c.zones; },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);

    // Each zone's bell started once in each of the two seconds.
    const std::string log = ReadFileText(home.log());
    std::istringstream lines(log);
    std::map<std::string, std::vector<std::string>> rang;  // zone: the seconds its bells started in
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(started);
      const auto zone = line.find("-Room ", at);
      if (at == std::string::npos || zone == std::string::npos) continue;
      const auto second = line.find("08:00:");
      rang[line.substr(zone + 1)].push_back(second == std::string::npos ? line : line.substr(second, 8));
    }
    for (int z = 1; z <= c.zones; ++z) {
      const std::string zone = "Room " + std::to_string(z);
      EXPECT_EQ(rang[zone], (std::vector<std::string>{"08:00:00", "08:00:10"})) << zone;
    }
    EXPECT_EQ(Count(log, "not rung"), 0u) << log;
  }
}

// Figures for a person to read, run by hand (--gtest_also_run_disabled_tests):
// the longest gap between two pings a PC client gets while the program's
// wall clock is set back a minute, an hour, and put right again.
TEST(BellRun, DISABLED_PingGapsWhileTheWallClockIsSet) {
  if (const auto why = TFakedClockHome::CannotRun(std::time(nullptr) + 120)) GTEST_SKIP() << *why;
  TFakedClockHome faked;
  TBellRunHome& home = faked.home();
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  const uint16_t port = FreeTcpPort();
  ASSERT_NE(port, 0);
  SetIniValue(home.ini(), "Main", "EnablePCClients", "1");
  SetIniValue(home.ini(), "Main", "ServerPort", std::to_string(port));
  SetIniValue(home.ini(), "Main", "UseTCP", "1");
  auto program = home.SecondStart();
  std::unique_ptr<TFakePCClient> client = ConnectPCClient(port);
  ASSERT_TRUE(client) << "the program's PC client port never opened";
  ASSERT_TRUE(client->Register("Room12PC"));
  const std::string ping = R"(<DATA COMMAND="PING">)";
  struct TPhase {
    const char* name;
    long offset;
  };
  for (const TPhase& phase : {TPhase{"as set", 0}, TPhase{"set back 61 s", -61}, TPhase{"set back 3600 s", -3600},
                              TPhase{"put right (+3600 s)", 0}}) {
    faked.SetOffset(phase.offset);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    int pings = 0;
    const auto end = last + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      const std::optional<std::string> m = client->Next(std::chrono::seconds(1));
      const auto now = std::chrono::steady_clock::now();
      if (m && *m == ping) {
        longest = std::max(longest, now - last);
        last = now;
        ++pings;
      }
    }
    longest = std::max(longest, std::chrono::steady_clock::now() - last);
    std::cout << "wall clock " << phase.name << ": " << pings << " pings in 15 s, longest gap "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
  }
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}

// A box that booted with its clock 2 h behind until it was stepped, with no
// report of the step from the kernel (the program's wall clock is faked by a
// preloaded libfaketime whose offset the test changes in a file, the
// monotonic clock left alone): of the bells the step jumped over only the
// one less than a minute behind rings, at the step; those further behind are
// logged, not rung; the next rings on time.
TEST(BellRun, AClockSteppedForwardRingsOnlyTheBellLessThanAMinuteBehind) {
  constexpr int kStep = 7200;
  const std::time_t setup = std::time(nullptr);
  if (const auto why = TFakedClockHome::CannotRun(setup + kStep + 120)) GTEST_SKIP() << *why;
  // The step lands the program's clock on setup + kStep.
  const std::map<std::string, std::time_t> bells = {
      {"Room B", setup + kStep / 2},   // an hour behind
      {"Room E", setup + kStep - 90},  // a minute and a half behind
      {"Room C", setup + kStep - 20},  // just behind
      {"Room D", setup + kStep + 10},  // the next
  };
  TFakedClockHome faked;
  TBellRunHome& home = faked.home();
  ASSERT_NO_FATAL_FAILURE(faked.FirstStartWith(bells));

  auto program = home.SecondStart();
  faked.SetOffset(setup + kStep - std::time(nullptr));
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "-Room D") >= 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);

  const std::string log = ReadFileText(home.log());
  auto rang = RoomStarts(log);
  EXPECT_EQ(rang.count("Room B") + rang.count("Room E"), 0u) << log;
  ASSERT_EQ(rang["Room C"].size(), 1u) << log;
  ASSERT_EQ(rang["Room D"].size(), 1u) << log;
  EXPECT_GE(rang["Room D"][0], TimeText(bells.at("Room D"))) << "the next bell rang before its time";
  EXPECT_EQ(Count(log, "Bell not rung, the clock was set forward past its time"), 2u) << log;
  EXPECT_EQ(Count(log, "BellTimer: the system clock was set forward by"), 1u) << log;
}

// The program's wall clock (faked as above) set ten minutes forward by
// mistake and set right again: the bell whose time passed while the clock
// was wrong is logged, not rung; the bell jumped over whose time is still to
// come when the clock is right rings at it, once.
TEST(BellRun, AClockSetForwardAndBackRingsTheBellsJumpedOverAtTheirTimes) {
  constexpr int kStep = 600;
  const std::time_t setup = std::time(nullptr);
  if (const auto why = TFakedClockHome::CannotRun(setup + kStep + 120)) GTEST_SKIP() << *why;
  // Set forward at setup+15 and back at setup+25.
  const std::map<std::string, std::time_t> bells = {
      {"Room X", setup + 20},  // passes while the clock is wrong
      {"Room Y", setup + 30},  // still to come when the clock is right
  };
  TFakedClockHome faked;
  TBellRunHome& home = faked.home();
  ASSERT_NO_FATAL_FAILURE(faked.FirstStartWith(bells));

  auto program = home.SecondStart();
  if (std::time(nullptr) >= setup + 15) {
    program->Signal(SIGTERM);
    program->Wait(std::chrono::seconds(20));
    GTEST_SKIP() << "the machine was too busy to start the program before the clock is set";
  }
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(setup + 15));
  faked.SetOffset(kStep);
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "the system clock was set forward by") >= 1; },
                        std::chrono::seconds(30)));
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(setup + 25));
  faked.SetOffset(0);
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "-Room Y") >= 1; }, std::chrono::seconds(60)))
      << ReadFileText(home.log());
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);

  const std::string log = ReadFileText(home.log());
  auto rang = RoomStarts(log);
  EXPECT_EQ(rang.count("Room X"), 0u) << log;
  ASSERT_EQ(rang["Room Y"].size(), 1u) << log;
  EXPECT_GE(rang["Room Y"][0], TimeText(bells.at("Room Y"))) << "the bell rang before its time\n" << log;
  EXPECT_EQ(Count(log, "Bell not rung, the clock was set forward past its time"), 2u) << log;
  EXPECT_EQ(Count(log, "Bell due again, the clock was set back before its time"), 1u) << log;
  EXPECT_EQ(Count(log, "BellTimer: the system clock was set back by"), 1u) << log;
}
