// The real program, on the recording relay driver: a relay an alert's step
// closed is open again after SIGTERM, or after kill -9 at the next start,
// which names the alert that was cut off; also when the alert was started
// again during its own all-clear, which its new run cuts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "peers/fakebarionet.h"
#include "peers/programrunner.h"
#include "peers/rtpcapture.h"
#include "scheduling/bellrunutil.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bellrun::Count;
using bellrun::Exec;
using bellrun::SetIniValue;
using bellrun::TBellRunHome;

constexpr const char* kClose = "RelayDriver: Controller RELAY01 <- \"sk3\"";
constexpr const char* kOpen = "RelayDriver: Controller RELAY01 <- \"rk3\"";

// A Barionet unit the program reaches on its fixed command port.
constexpr const char* kFiguresUnit = "127.0.74.2";

// The relay controller and the Barix devices switched on (commands go to a
// unit whatever its presence probe said), and remote consoles on the port
// returned.
uint16_t UseRelaysAndBarix(const TBellRunHome& home) {
  SetIniValue(home.ini(), "Main", "EnableUSBRelayController", "1");
  SetIniValue(home.ini(), "Main", "EnableBarix", "1");
  SetIniValue(home.ini(), "Barix", "BarixSendUDPIfPingFails", "1");
  const uint16_t port = FreeLoopbackPort();
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));
  return port;
}

size_t SentCount(TFakeBarionet& unit, const std::string& datagram) {
  const auto all = unit.Udp().Received();
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [&](const TDatagram& d) { return d.data == datagram; }));
}

// A console asks for the notification's alarm, which is started.
void ExpectAlarmStarted(TFramedTestClient& console, const char* name) {
  EXPECT_EQ(AskFor(console, AppRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", name}})),
            AppReply("NOTIFICATION", "ACTIVATEALERT", R"(<STATUS OSTATUS="0"></STATUS>)"))
      << name;
}

}  // namespace

TEST(AlertRelaysProgram, ARelayTheAlertClosedIsOpenAfterAStopOrAtTheStartAfterAKill) {
  struct TCase {
    const char* name;
    int signal;
    bool againDuringAllClear;  // stopped, then started again while its all-clear waits
    bool switchedOff = false;  // the controllers' switch: the alert's step closes the relay all the same
  };
  for (const TCase& c : {TCase{"SIGTERM", SIGTERM, false}, TCase{"kill -9", SIGKILL, false},
                         TCase{"started again, then SIGTERM", SIGTERM, true},
                         TCase{"started again, then kill -9", SIGKILL, true},
                         TCase{"controllers switched off, kill -9", SIGKILL, false, true}}) {
    SCOPED_TRACE(c.name);
    TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());
    // Lockdown closes relay 3 and holds it; its all-clear would open it
    // only after ten minutes.
    ASSERT_TRUE(Exec(home.db(),
                     "insert into zone(zonename,enabled) values ('USB Relay 3',1);"
                     "insert into notification(name,enabled,confirm,sipcode,icon,caption) "
                     "values ('Lockdown',1,0,'','','Lockdown');"
                     "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,1,5,zoneid,0,1 from notification,zone;"
                     "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,2,3,zoneid,600,0 from notification,zone;"
                     "insert into postnotificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,1,3,zoneid,600,0 from notification,zone;"
                     "insert into postnotificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,2,5,zoneid,0,0 from notification,zone;"));
    SetIniValue(home.ini(), "Main", "EnableUSBRelayController", c.switchedOff ? "0" : "1");
    const uint16_t port = FreeLoopbackPort();
    SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
    SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));

    auto program = home.SecondStart();
    {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      ExpectAlarmStarted(*console, "Lockdown");
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kClose) == 1; }, 20s))
        << ReadFileText(home.log());
    if (c.againDuringAllClear) {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT")),
                AppReply("NOTIFICATION", "STOPALERT", R"(<STATUS OSTATUS="0"></STATUS>)"));
      ExpectAlarmStarted(*console, "Lockdown");
      ASSERT_TRUE(WaitUntil(
          [&] {
            return Count(ReadFileText(home.log()),
                         "AlertThread: USB relay USB Relay 3 closed by Lockdown stays closed; Lockdown holds it now") ==
                   1;
          },
          20s))
          << ReadFileText(home.log());
      ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kClose) == 2; }, 20s))
          << ReadFileText(home.log());
    }
    ASSERT_TRUE(program->Signal(c.signal));
    const int status = program->Wait(30s);
    program.reset();
    std::string log = ReadFileText(home.log());
    if (c.signal == SIGTERM) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Count(log, kOpen), 1u) << log;
      EXPECT_NE(log.find("AlertThread: USB relay USB Relay 3 closed by Lockdown opened: the server is stopping"),
                std::string::npos)
          << log;
      EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays"));
      continue;
    }
    ASSERT_EQ(Count(log, kOpen), 0u) << log;
    TProgramRunner again(home.log().parent_path().parent_path().string(), {},
                         {"TOLVEX_SOUND_OUTPUT=recording", "TOLVEX_RELAY_DRIVER=recording:RELAY01"});
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "started in") == 3; }, 30s))
        << ReadFileText(home.log());
    log = ReadFileText(home.log());
    EXPECT_EQ(Count(log, kOpen), 1u) << log;
    EXPECT_EQ(Count(log, "AlertThread: Lockdown was cut off when the program last ended; USB relay USB Relay 3 "
                         "opened"),
              1u)
        << log;
    // Nothing of it is left closed: a stop says no alert runs.
    {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT")),
                AppReply("NOTIFICATION", "STOPALERT",
                         R"(<STATUS OSTATUS="E" CODE="-2652" MESSAGE="WARNING: Alert not activated"></STATUS>)"));
    }
    ASSERT_TRUE(again.Signal(SIGTERM));
    EXPECT_EQ(again.Wait(30s), 0);
    EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays"));
  }
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kProgramSanitized = true;
#else
constexpr bool kProgramSanitized = false;
#endif

// A folder on a file system of its own (a small one filled to the last
// byte, or one on an image that can be frozen as a stalled disk is), made
// after the program's first start with what the folder held.
class TOwnFileSystem {
 public:
  // False when this machine does not let the test mount one (no root).
  // source: what mount is given before the folder ("-t tmpfs -o size=16m
  // tmpfs", "-o loop <image>").
  bool Mount(const fs::path& folder, const std::string& source) {
    const fs::path saved = folder.string() + ".saved";
    std::error_code ec;
    fs::rename(folder, saved, ec);
    if (ec) return false;
    fs::create_directories(folder);
    if (std::system(("mount " + source + " '" + folder.string() + "' 2>/dev/null").c_str()) != 0) {
      fs::remove(folder, ec);
      fs::rename(saved, folder, ec);
      return false;
    }
    folder_ = folder;
    for (const fs::directory_entry& e : fs::directory_iterator(saved))
      fs::copy(e.path(), folder / e.path().filename(), fs::copy_options::recursive);
    fs::remove_all(saved, ec);
    return true;
  }
  void Fill() {
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[65536] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }
  void Free() { fs::remove(folder_ / "filler"); }
  bool Freeze() {
    frozen_ = std::system(("sync; fsfreeze -f '" + folder_.string() + "'").c_str()) == 0;
    return frozen_;
  }
  void Thaw() {
    if (frozen_) (void)std::system(("fsfreeze -u '" + folder_.string() + "'").c_str());
    frozen_ = false;
  }
  ~TOwnFileSystem() {
    Thaw();
    if (!folder_.empty()) (void)std::system(("umount -l '" + folder_.string() + "'").c_str());
  }

 private:
  fs::path folder_;
  bool frozen_ = false;
};

// A step of Fire, all on the zone USB Relay 3: a sleep (seconds) or a relay
// step (1 closes, 0 opens); post: of the all-clear.
struct TFireStep {
  bool post;
  int command;  // 3 sleep, 5 relay
  int value;
};

// The zone, Fire and its steps, as SQL.
std::string FireOnRelay3(std::initializer_list<TFireStep> steps) {
  std::string sql =
      "insert into zone(zonename,enabled) values ('USB Relay 3',1);"
      "insert into notification(name,enabled,confirm,sipcode,icon,caption) values ('Fire',1,0,'','','Fire');";
  int numbers[2] = {0, 0};
  for (const TFireStep& step : steps)
    sql += std::string("insert into ") + (step.post ? "postnotificationevent" : "notificationevent") +
           "(notificationid,stepnumber,command,zoneid,sleepseconds,externalcommand) select notificationid," +
           std::to_string(++numbers[step.post]) + "," + std::to_string(step.command) + ",zoneid," +
           std::to_string(step.command == 3 ? step.value : 0) + "," +
           std::to_string(step.command == 5 ? step.value : 0) +
           " from notification,zone where zonename='USB Relay 3';";
  return sql;
}

// A log line's stamp ("YYYY-MM-DD HH:MM:SS.mmm", local time) of the first
// line holding text; nullopt when none does.
std::optional<std::chrono::system_clock::time_point> StampOf(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = log.rfind('\n', at);
  const std::string stamp = log.substr(line == std::string::npos ? 0 : line + 1, 23);
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

double SecondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The data folder full when Fire closes its relay, standard error a pipe
// nobody reads and full, and the program crashes with Fire running: it is
// gone within 1.5 s by its own signal, and the next start, with space again,
// opens the relay Fire had closed and says so, though no note of it ever
// reached the disk.
TEST(AlertRelaysProgram, ACrashWhileTheDataFolderIsFullEndsAtOnceAndTheNextStartOpensTheRelay) {
  struct TCase {
    const char* name;
    int signal;
  };
  for (const TCase& c : {TCase{"SIGSEGV", SIGSEGV}, TCase{"SIGABRT", SIGABRT}}) {
    SCOPED_TRACE(c.name);
    // A sanitizer that owns SIGSEGV writes its own report after the
    // program's, to the same standard error, and waits for it.
    if (kProgramSanitized && c.signal == SIGSEGV) continue;
    const std::vector<std::string> env = {"TOLVEX_SOUND_OUTPUT=recording", "TOLVEX_RELAY_DRIVER=recording:RELAY01"};
    TBellRunHome home({env[1]});
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());
    ASSERT_TRUE(Exec(home.db(), FireOnRelay3({{false, 5, 1}, {false, 3, 600}})));
    const uint16_t port = UseRelaysAndBarix(home);
    const fs::path folder = home.log().parent_path().parent_path();
    TOwnFileSystem data;
    if (!data.Mount(home.db().parent_path(), "-t tmpfs -o size=16m tmpfs"))
      GTEST_SKIP() << "this machine lets the test mount no file system";
    // Standard error: a pipe the test holds open and never reads.
    const fs::path capture = folder / "run";
    ASSERT_EQ(::mkfifo((capture.string() + ".err").c_str(), 0600), 0);
    const int unread = ::open((capture.string() + ".err").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(unread, 0);
    struct TClose {
      int fd;
      ~TClose() { ::close(fd); }
    } closeUnread{unread};

    auto program = std::make_unique<TProgramRunner>(folder.string() + "/", std::vector<std::string>{}, env,
                                                    capture.string());
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "started in") == 2; }, 30s))
        << ReadFileText(home.log());
    data.Fill();
    {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      ExpectAlarmStarted(*console, "Fire");
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kClose) == 1; }, 30s))
        << ReadFileText(home.log());
    // The note that cannot be written is said.
    EXPECT_TRUE(WaitUntil(
        [&] { return Count(ReadFileText(home.log()), "the note of held relays is tried again") == 1; }, 30s))
        << ReadFileText(home.log());
    {
      const int filler = ::open((capture.string() + ".err").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      char block[4096] = {};
      while (::write(filler, block, sizeof block) > 0) {
      }
      ::close(filler);
    }
    const auto crashed = std::chrono::steady_clock::now();
    ASSERT_TRUE(program->Signal(c.signal));
    EXPECT_EQ(program->Wait(30s), 128 + c.signal);
    EXPECT_LT(std::chrono::steady_clock::now() - crashed, 1500ms) << "the crash waited for its outputs";
    program.reset();
    std::string log = ReadFileText(home.log());
    EXPECT_EQ(Count(log, std::string("Crash: fatal signal ") + c.name), 1u) << log;
    ASSERT_EQ(Count(log, kOpen), 0u) << log;

    data.Free();
    TProgramRunner again(folder.string() + "/", {}, env);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "started in") == 3; }, 30s))
        << ReadFileText(home.log());
    log = ReadFileText(home.log());
    EXPECT_EQ(Count(log, kOpen), 1u) << log;
    EXPECT_EQ(Count(log, "AlertThread: Fire was cut off when the program last ended; USB relay USB Relay 3 opened"),
              1u)
        << log;
    ASSERT_TRUE(again.Signal(SIGTERM));
    EXPECT_EQ(again.Wait(30s), 0);
  }
}

// The program folder on a file system of its own, frozen for 15 s as a
// dying or stalled disk holds its writes, the program running under an
// account of its own as its service does: Fire requested 3 s into the
// freeze closes its relay and its siren zone's first packet leaves within
// 1.0 s, though the relay's note cannot reach the disk, and a stop during
// the freeze opens the relay within 1.0 s. The log's lines, held meanwhile,
// keep the moments they were written.
TEST(AlertRelaysProgram, FireDuringAFrozenProgramFolderSwitchesItsRelayAndSoundsItsSiren) {
  constexpr unsigned kServiceAccount = 65534;  // nobody
  if (::geteuid() != 0) GTEST_SKIP() << "only root can freeze a file system";
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  TUdpCapture siren;
  ASSERT_TRUE(Exec(home.db(),
                   FireOnRelay3({{false, 5, 1}, {false, 3, 600}, {true, 5, 0}}) +
                       "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
                       "polycomchannel) values ('Siren Speakers','127.0.0.1','127.0.0.1'," +
                       std::to_string(siren.Port()) +
                       ",1,0,0);"
                       "insert into zone(zonename,enabled) values ('Yard',1);"
                       "insert into zoneplayer(zoneid,playername) select zoneid,'MCAST:Siren Speakers' from zone "
                       "where zonename='Yard';"
                       // The siren sounds between the relay and the wait.
                       "update notificationevent set stepnumber=3 where stepnumber=2;"
                       "insert into notificationevent(notificationid,stepnumber,command,zoneid,soundfile,sleepseconds,"
                       "externalcommand) select notificationid,2,0,zoneid,'" +
                       home.bell().string() + "',0,0 from notification,zone where zonename='Yard';"));
  SetIniValue(home.ini(), "MultiCast", "EnableMultiCast", "1");
  const uint16_t port = UseRelaysAndBarix(home);
  const fs::path folder = home.log().parent_path().parent_path();
  const fs::path image = folder.string() + ".image";
  if (std::system(("truncate -s 256M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                   "' >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "no ext4 image can be made here";
  struct TRemove {
    fs::path path;
    ~TRemove() { fs::remove(path); }
  } removeImage{image};
  TOwnFileSystem disk;
  if (!disk.Mount(folder, "-o loop '" + image.string() + "'"))
    GTEST_SKIP() << "this machine lets the test mount no image";
  ASSERT_EQ(std::system(("chown -R " + std::to_string(kServiceAccount) + ":" + std::to_string(kServiceAccount) +
                         " '" + folder.string() + "'")
                            .c_str()),
            0);

  TProgramRunner program(folder.string() + "/", {},
                         {"TOLVEX_SOUND_OUTPUT=recording", "TOLVEX_RELAY_DRIVER=recording:RELAY01"}, "", 0,
                         kServiceAccount);
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "started in") == 2; }, 30s))
      << ReadFileText(home.log());
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
  ASSERT_NE(console, nullptr);
  if (!disk.Freeze()) GTEST_SKIP() << "this file system cannot be frozen";
  const auto frozen = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(frozen + 3s);
  const auto requested = std::chrono::system_clock::now();
  ExpectAlarmStarted(*console, "Fire");
  const bool sounded = siren.WaitForCount(1, 5s);
  std::this_thread::sleep_until(frozen + 9s);
  const auto stopped = std::chrono::system_clock::now();
  EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT")),
            AppReply("NOTIFICATION", "STOPALERT", R"(<STATUS OSTATUS="0"></STATUS>)"));
  std::this_thread::sleep_until(frozen + 15s);
  const auto thawed = std::chrono::system_clock::now();
  disk.Thaw();
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kOpen) == 1; }, 30s)) << ReadFileText(home.log());
  const std::string log = ReadFileText(home.log());
  const auto closed = StampOf(log, kClose);
  const auto opened = StampOf(log, kOpen);
  ASSERT_TRUE(closed && opened) << log;
  ASSERT_TRUE(sounded) << "the siren never sounded during the freeze\n" << log;
  const auto firstPacket = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(siren.Datagrams().front().kernelTime));
  std::cout << "frozen folder: relay closed " << SecondsBetween(requested, *closed)
            << " s and the siren's first packet left " << SecondsBetween(requested, firstPacket)
            << " s after the request; the relay opened " << SecondsBetween(stopped, *opened) << " s after the stop\n";
  EXPECT_LE(SecondsBetween(requested, *closed), 1.0);
  EXPECT_LE(SecondsBetween(requested, firstPacket), 1.0);
  EXPECT_LE(SecondsBetween(stopped, *opened), 1.0);
  EXPECT_LT(*opened, thawed) << "the relay waited for the disk";
  console.reset();
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(30s), 0);
}

// Figures for a person to read, run by hand (--gtest_also_run_disabled_tests):
// how soon Fire's relay closes after the request while 800 MB are written to
// the program folder's disk, in five requests.
TEST(AlertRelaysProgram, DISABLED_FiguresFireBesideALargeWrite) {
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  ASSERT_TRUE(Exec(home.db(), FireOnRelay3({{false, 5, 1}, {false, 3, 600}, {true, 5, 0}})));
  const uint16_t port = UseRelaysAndBarix(home);
  auto program = home.SecondStart();
  const fs::path big = home.log().parent_path().parent_path() / "big";
  for (int n = 1; n <= 5; ++n) {
    std::thread writer([&] {
      (void)std::system(("dd if=/dev/zero of='" + big.string() + "' bs=1M count=800 conv=fsync 2>/dev/null").c_str());
    });
    std::this_thread::sleep_for(1500ms);
    std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
    ASSERT_NE(console, nullptr);
    const auto requested = std::chrono::system_clock::now();
    ExpectAlarmStarted(*console, "Fire");
    const auto answered = std::chrono::system_clock::now();
    writer.join();
    fs::remove(big);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kClose) == static_cast<size_t>(n); }, 60s));
    std::string log = ReadFileText(home.log());
    std::size_t from = 0;
    for (int k = 1; k < n; ++k) from = log.find(kClose, from) + 1;
    const auto closed = StampOf(log.substr(from), kClose);
    ASSERT_TRUE(closed);
    std::cout << "800 MB beside Fire " << n << ": answered " << SecondsBetween(requested, answered)
              << " s, relay closed " << SecondsBetween(requested, *closed) << " s after the request\n";
    EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT")),
              AppReply("NOTIFICATION", "STOPALERT", R"(<STATUS OSTATUS="0"></STATUS>)"));
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kOpen) == static_cast<size_t>(n); }, 60s));
  }
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0);
}

// A program stop during a Barix list's 90 s sleep part: the list ends at
// once with its closing part sent, the relay the alert closed opens, and the
// program ends (how soon is printed for the record, not asserted).
TEST(AlertRelaysProgram, AStopDuringABarixSleepPartEndsTheListWithItsClosingPartAndOpensTheRelay) {
  constexpr const char* kUnit = "127.0.74.1";
  TFakeBarionet unit(kUnit, {12301, 0});
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  ASSERT_TRUE(Exec(home.db(),
                   std::string("insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) "
                               "values ('Hall','") +
                       kUnit +
                       "',0,1,0,12302);"
                       "insert into zone(zonename,enabled) values ('USB Relay 3',1);"
                       "insert into zone(zonename,enabled) values ('Yard',1);"
                       "insert into zoneplayer(zoneid,playername) select zoneid,'Hall' from zone where zonename='Yard';"
                       "insert into notification(name,enabled,confirm,sipcode,icon,caption) "
                       "values ('Siren',1,0,'','','Siren');"
                       "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                       "externalcommand) select notificationid,1,5,zoneid,0,1 from notification,zone "
                       "where zonename='USB Relay 3';"
                       "insert into notificationevent(notificationid,stepnumber,command,zoneid,barixcommand) "
                       "select notificationid,2,2,zoneid,'setio,1,1;sleep,90000;setio,1,0' from notification,zone "
                       "where zonename='Yard';"));
  const uint16_t port = UseRelaysAndBarix(home);
  auto sent = [&](const std::string& datagram) { return SentCount(unit, datagram) > 0; };

  auto program = home.SecondStart();
  // The unit is known once the presence watcher has asked for it.
  ASSERT_TRUE(WaitUntil([&] { return !unit.Udp().Received().empty(); }, 20s)) << ReadFileText(home.log());
  {
    std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
    ASSERT_NE(console, nullptr);
    ExpectAlarmStarted(*console, "Siren");
  }
  ASSERT_TRUE(WaitUntil([&] { return sent("setio,1,1\r"); }, 20s)) << ReadFileText(home.log());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(program->Signal(SIGTERM));
  // Well within the sleep part, on however busy a machine.
  EXPECT_EQ(program->Wait(60s), 0);
  std::cout << "program ended " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - signalled)
                                       .count()
            << " ms after SIGTERM\n";
  program.reset();
  const std::string log = ReadFileText(home.log());
  EXPECT_TRUE(sent("setio,1,0\r")) << log;
  EXPECT_EQ(Count(log, kClose), 1u) << log;
  EXPECT_EQ(Count(log, kOpen), 1u) << log;
  EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays"));
}

// Figures for a person to read, run by hand (--gtest_also_run_disabled_tests):
// how soon after each request Fire's relay closes during Lockdown's strobe
// all-clear, Lockdown's own restart takes its first step, and a stopped 30 s
// horn pulse opens and its all-clear begins.
// The real program stopped by SIGTERM while a console asks for an alarm
// again and again: every start is answered truthfully, started or refused
// because the server is stopping (never "not found", never "already
// running"), until the console is closed. How many of each came is printed.
TEST(AlertRelaysProgram, AStartDuringTheStopIsAnsweredThatTheServerIsStopping) {
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  ASSERT_TRUE(Exec(home.db(),
                   "insert into zone(zonename,enabled) values ('Office',1);"
                   "insert into notification(name,enabled,confirm,sipcode,icon,caption) "
                   "values ('Drill',1,0,'','','Drill');"
                   "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                   "externalcommand) select notificationid,1,3,zoneid,600,0 from notification,zone;"));
  const uint16_t port = FreeLoopbackPort();
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));
  auto program = home.SecondStart();
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
  ASSERT_NE(console, nullptr);
  const std::string started = AppReply("NOTIFICATION", "ACTIVATEALERT", R"(<STATUS OSTATUS="0"></STATUS>)");
  const std::string stopping = AppReply(
      "NOTIFICATION", "ACTIVATEALERT",
      R"(<STATUS OSTATUS="E" CODE="-2654" MESSAGE="WARNING: The server is stopping; the alert was not started"></STATUS>)");
  int startedCount = 0;
  int stoppingCount = 0;
  std::vector<std::string> others;
  bool signalled = false;
  for (int round = 0; round < 100000; ++round) {
    if (round == 20) {
      ASSERT_TRUE(program->Signal(SIGTERM));
      signalled = true;
    }
    const std::string answer = AskFor(*console, AppRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "Drill"}}));
    if (answer == "<not sent>" || answer == "<none>") break;
    if (answer == started) {
      ++startedCount;
    } else if (answer == stopping) {
      ++stoppingCount;
    } else {
      others.push_back(answer);
    }
    if (answer != started) continue;
    // Stopped at once, so the next start is not refused for a running alert.
    const std::string stop = AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT"));
    if (stop == "<not sent>" || stop == "<none>") break;
  }
  EXPECT_TRUE(signalled);
  EXPECT_EQ(program->Wait(30s), 0);
  EXPECT_TRUE(others.empty()) << others.front();
  std::cout << "[ FIGURES  ] starts during the stop: " << startedCount << " started, " << stoppingCount
            << " told the server is stopping, " << others.size() << " other answers" << std::endl;
}

TEST(AlertRelaysProgram, DISABLED_BarixListFigures) {
  TFakeBarionet unit(kFiguresUnit, {12301, 0});
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  const auto note = [&](const std::string& name, int notificationid) {
    return "insert into notification(notificationid,name,enabled,confirm,sipcode,icon,caption) values (" +
           std::to_string(notificationid) + ",'" + name + "',1,0,'','','" + name + "');";
  };
  const auto step = [](const char* table, int id, int number, int command, const char* zone, const char* barix,
                       int sleep, int external) {
    return std::string("insert into ") + table +
           "(notificationid,stepnumber,command,zoneid,barixcommand,sleepseconds,externalcommand) select " +
           std::to_string(id) + "," + std::to_string(number) + "," + std::to_string(command) + ",zoneid,'" + barix +
           "'," + std::to_string(sleep) + "," + std::to_string(external) + " from zone where zonename='" + zone + "';";
  };
  ASSERT_TRUE(Exec(home.db(),
                   std::string("insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) "
                               "values ('Hall','") + kFiguresUnit + "',0,1,0,12302);"
                   "insert into zone(zonename,enabled) values ('USB Relay 3',1),('USB Relay 4',1),('Yard',1);"
                   "insert into zoneplayer(zoneid,playername) select zoneid,'Hall' from zone where zonename='Yard';" +
                   note("Lockdown", 1) + note("Fire", 2) + note("Horn", 3) +
                   step("notificationevent", 1, 1, 5, "USB Relay 3", "", 0, 1) +
                   step("notificationevent", 1, 2, 3, "USB Relay 3", "", 600, 0) +
                   step("postnotificationevent", 1, 1, 2, "Yard", "setio,1,1;sleep,20000;setio,1,0", 0, 0) +
                   step("postnotificationevent", 1, 2, 5, "USB Relay 3", "", 0, 0) +
                   step("notificationevent", 2, 1, 5, "USB Relay 4", "", 0, 1) +
                   step("notificationevent", 2, 2, 3, "USB Relay 4", "", 600, 0) +
                   step("postnotificationevent", 2, 1, 5, "USB Relay 4", "", 0, 0) +
                   step("notificationevent", 3, 1, 2, "Yard", "setio,2,300", 0, 0) +
                   step("notificationevent", 3, 2, 3, "Yard", "", 600, 0) +
                   step("postnotificationevent", 3, 1, 5, "USB Relay 3", "", 0, 0)));
  const uint16_t port = UseRelaysAndBarix(home);
  const auto sentCount = [&](const std::string& datagram) { return SentCount(unit, datagram); };
  const auto written = [&](const char* command) {
    return Count(ReadFileText(home.log()), std::string("RelayDriver: Controller RELAY01 <- \"") + command + "\"");
  };
  auto program = home.SecondStart();
  ASSERT_TRUE(WaitUntil([&] { return !unit.Udp().Received().empty(); }, 20s));
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
  ASSERT_NE(console, nullptr);
  const auto ask = [&](const char* command, const char* name) {
    return name ? AskFor(*console, AppRequest("NOTIFICATION", command, TXmlAttrs{{"NAME", name}}))
                : AskFor(*console, AppRequest("NOTIFICATION", command));
  };
  using TSteady = std::chrono::steady_clock;
  const auto since = [](TSteady::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - t).count()) + " ms";
  };
  // Lockdown sounds, is stopped, and its all-clear switches the strobe on.
  const auto intoStrobe = [&](size_t closes) {
    ask("ACTIVATEALERT", "Lockdown");
    ASSERT_TRUE(WaitUntil([&] { return written("sk3") == closes; }));
    ask("STOPALERT", nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sentCount("setio,1,1\r") == closes; }));
  };
  // The start of name during the strobe all-clear: its answer, the strobe's
  // closing part, and its own first relay write (the closes-th of command).
  const auto cutTheStrobe = [&](const char* name, size_t strobeOffs, const char* command, size_t closes) {
    const auto asked = TSteady::now();
    ask("ACTIVATEALERT", name);
    std::cout << name << " during the strobe all-clear: answer " << since(asked);
    ASSERT_TRUE(WaitUntil([&] { return sentCount("setio,1,0\r") == strobeOffs; }));
    std::cout << ", strobe off " << since(asked);
    ASSERT_TRUE(WaitUntil([&] { return written(command) == closes; }));
    std::cout << ", first relay step " << since(asked) << "\n";
  };
  ASSERT_NO_FATAL_FAILURE(intoStrobe(1));
  ASSERT_NO_FATAL_FAILURE(cutTheStrobe("Fire", 1, "sk4", 1));
  ask("STOPALERT", nullptr);
  ASSERT_TRUE(WaitUntil([&] { return written("rk4") == 1; }));
  ASSERT_NO_FATAL_FAILURE(intoStrobe(2));
  ASSERT_NO_FATAL_FAILURE(cutTheStrobe("Lockdown", 2, "sk3", 3));
  ask("STOPALERT", nullptr);
  ASSERT_TRUE(WaitUntil([&] { return sentCount("setio,1,0\r") == 3 && written("rk3") >= 2; }, 60s));

  const size_t opens = written("rk3");
  ask("ACTIVATEALERT", "Horn");
  ASSERT_TRUE(WaitUntil([&] { return sentCount("setio,2,300\r") == 1; }));
  std::this_thread::sleep_for(3s);
  const auto asked = TSteady::now();
  ask("STOPALERT", nullptr);
  ASSERT_TRUE(WaitUntil([&] { return sentCount("setio,2,0\r") == 1; }));
  std::cout << "A 30 s horn pulse stopped at +3 s: open command " << since(asked);
  ASSERT_TRUE(WaitUntil([&] { return written("rk3") == opens + 1; }));
  std::cout << ", all-clear's relay step " << since(asked) << "\n";

  // Fifty starts each stopped at once: relay 3 and the strobe end open.
  const auto last = [&](const std::string& text, const std::vector<std::string>& of) {
    std::size_t at = std::string::npos;
    std::string found;
    for (const std::string& what : of) {
      const std::size_t p = text.rfind(what);
      if (p != std::string::npos && (at == std::string::npos || p > at)) {
        at = p;
        found = what;
      }
    }
    return found;
  };
  const auto lastStrobe = [&] {
    std::string state;
    for (const TDatagram& d : unit.Udp().Received())
      if (d.data == "setio,1,1\r" || d.data == "setio,1,0\r") state = d.data;
    return state;
  };
  for (int i = 0; i < 50; ++i) {
    ask("ACTIVATEALERT", "Lockdown");
    ask("STOPALERT", nullptr);
  }
  ASSERT_TRUE(WaitUntil([&] { return ask("STOPALERT", nullptr).find("-2652") != std::string::npos; }, 60s));
  const std::vector<std::string> relay3{"<- \"sk3\"", "<- \"rk3\""};
  std::cout << "After 50 starts each stopped at once: relay 3 " << last(ReadFileText(home.log()), relay3)
            << ", strobe " << lastStrobe() << "\n";
  console.reset();
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0);
  std::cout << "After SIGTERM: relay 3 " << last(ReadFileText(home.log()), relay3) << ", note "
            << (fs::exists(home.db().parent_path() / "heldrelays") ? "left" : "none") << "\n";
}
