// Starts of the real program that cannot serve what the site asked for: a
// port another program holds, a damaged database or one a newer program
// upgraded, a settings file that is not text. Each ends within its bound
// with exit 1 and exactly one line on standard error, says nothing on
// standard output, and leaves the files it names byte for byte as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "peers/framedclient.h"
#include "peers/programrunner.h"
#include "platform/ansiconv.h"
#include "platform/netsocket.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// How long a start that fails may take, at most.
constexpr auto kFailedStartBound = 15s;

bool MakeDatabase(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// A database of several pages whose b-tree page headers are overwritten:
// the engine's check says "database disk image is malformed".
bool MakeDamagedDatabase(const fs::path& file) {
  std::string sql = "create table zone(zoneid integer primary key, zonename text);";
  for (int i = 0; i < 200; ++i)
    sql += "insert into zone(zonename) values ('" + std::string(100, static_cast<char>('a' + i % 26)) + "');";
  if (!MakeDatabase(file, sql)) return false;
  std::string bytes = ReadFileText(file);
  if (bytes.size() < 4 * 4096) return false;
  for (std::size_t page = 1; page * 4096 < bytes.size(); ++page)
    for (std::size_t i = 0; i < 16; ++i) bytes[page * 4096 + i] = '\xFF';
  WriteFileText(file, bytes);
  return true;
}

// A database whose schema text is overwritten inside a keyword with bytes
// that are not UTF-8: the engine's message quotes them.
bool MakeDatabaseWithDamagedSchema(const fs::path& file) {
  if (!MakeDatabase(file, "create table zone(zoneid integer primary key autoincrement, zonename text);")) return false;
  std::string bytes = ReadFileText(file);
  const std::size_t at = bytes.find("autoincrement");
  if (at == std::string::npos) return false;
  bytes.replace(at + 9, 4, "\xAB\xAB\xAB\xAB");
  WriteFileText(file, bytes);
  return true;
}

std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(52);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(gen() & 0xFF));
  return out;
}

std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// What a case's folder holds before the start, and what the start must leave.
struct THome {
  fs::path root;
  fs::path ini() const { return root / "TollHarbinger.ini"; }
  fs::path db() const { return root / "data" / "carrowind.db"; }
};

}  // namespace

TEST(StartFailures, EachEndsWithOneLineAndLeavesItsFilesAsTheyWere) {
  // Ports another program holds for the whole test, on every address.
  const uint16_t tcpHeld = FreeTcpPort();
  TTcpListener tcpHolder("0.0.0.0", tcpHeld);
  const uint16_t udpHeld = FreeTcpPort();
  TUdpSocket udpHolder;
  udpHolder.Bind("0.0.0.0", udpHeld);
  const std::string tcp = std::to_string(tcpHeld), udp = std::to_string(udpHeld);
  const std::string freeTcp = std::to_string(FreeTcpPort());

  struct TCase {
    const char* name;
    // The settings file's bytes; empty: none.
    std::string ini;
    // Makes data/carrowind.db when set.
    std::function<bool(const fs::path&)> database;
    // The one line says this.
    std::string says;
    // The machine's own sound system rather than the recording one: its
    // libraries print their own diagnostics when there is no sound server.
    bool realSound = false;
  };
  const TCase cases[] = {
      {"the remote consoles' port is held", "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" + tcp + "\n",
       nullptr, "tolvex: unable to start the server: Unable to listen for remote consoles on TCP port " + tcp},
      {"the remote consoles' port is held and the sound card's device is missing",
       "[Main]\nVersion=2\nEnableSoundCard=1\nSoundDevice=3\nWebAppServerEnabled=1\nWebAppServerPort=" + tcp + "\n",
       nullptr, "tolvex: unable to start the server: Unable to listen for remote consoles on TCP port " + tcp},
      {"the remote consoles' port is held, on the machine's own sound system",
       "[Main]\nVersion=2\nEnableSoundCard=1\nWebAppServerEnabled=1\nWebAppServerPort=" + tcp + "\n", nullptr,
       "tolvex: unable to start the server: Unable to listen for remote consoles on TCP port " + tcp, true},
      {"the PC clients' port is held", "[Main]\nVersion=2\nEnablePCClients=1\nServerPort=" + tcp + "\n", nullptr,
       "Unable to start PC server listener on TCP port " + tcp},
      {"the paging stations' TCP port is held",
       "[Main]\nVersion=2\nEnablePagingStation=1\nPagingStationListenPort=" + tcp + "\n", nullptr,
       "Unable to listen for paging stations on TCP port " + tcp},
      {"the paging audio's UDP port is held",
       "[Main]\nVersion=2\nEnablePagingStation=1\nPagingStationListenPort=" + freeTcp +
           "\nPagingStationUDPPort=" + udp + "\n",
       nullptr, "Unable to listen for paging audio on UDP port " + udp},
      {"the Cisco authentication port is held",
       "[Main]\nVersion=2\nEnableCisco=1\nAuthenticationMode=0\nAuthenticationPort=" + tcp + "\n", nullptr,
       "Unable to answer Cisco phone authentication: Unable to listen on TCP port " + tcp},
      {"a damaged database", "[Main]\nVersion=2\n", MakeDamagedDatabase,
       "/data/carrowind.db is damaged (database disk image is malformed"},
      {"a database whose schema text holds bytes that are not UTF-8", "[Main]\nVersion=2\n",
       MakeDatabaseWithDamagedSchema, "/data/carrowind.db is damaged (malformed database schema (zone)"},
      {"a database a newer program upgraded", "[Main]\nVersion=2\n",
       [](const fs::path& f) { return MakeDatabase(f, "create table zone(zoneid integer); PRAGMA user_version=99;"); },
       "was upgraded by a newer version of the program (schema version 99"},
      {"a settings file with a NUL byte", "[Main]\nVersion=2\nServer\0Port=1\n[Site]\nKeep=1\n"s,
       nullptr, "TollHarbinger.ini: it holds a NUL byte at offset 23; it was left as it was"},
      {"a settings file with a control byte", "[Main]\nVersion=2\n\x1b[31mServerPort=1\n", nullptr,
       "TollHarbinger.ini: it is not text (control byte 0x1B at offset 17)"},
      {"a settings file of random bytes", RandomBytes(512), nullptr, "cannot use the settings file"},
      {"a UTF-16 settings file cut in half a character", "\xFF\xFE[\0M\0a"s, nullptr,
       "TollHarbinger.ini: it is not valid UTF-16 text"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const THome home{dir.path()};
    if (!c.ini.empty()) WriteFileText(home.ini(), c.ini);
    if (c.database) {
      ASSERT_TRUE(c.database(home.db()));
    }
    const std::string iniBefore = ReadFileText(home.ini());
    const std::string dbBefore = ReadFileText(home.db());
    const std::string capture = (home.root / "run").string();

    TProgramRunner program(dir.dir(), {}, c.realSound ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"TOLVEX_SOUND_OUTPUT=recording"},
                           capture);
    ASSERT_EQ(program.Wait(kFailedStartBound), 1);
    const std::string err = ReadFileText(capture + ".err");
    EXPECT_EQ(Lines(err), 1u) << err;
    // The journal shows a line that is not UTF-8 only as data.
    EXPECT_TRUE(IsUtf8(err)) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(ReadFileText(capture + ".out"), "");
    EXPECT_EQ(ReadFileText(home.ini()), iniBefore);
    if (c.database) {
      EXPECT_EQ(ReadFileText(home.db()), dbBefore);
      for (const char* journal : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(home.db().string() + journal)) << journal;
    }
  }
}

// A second headless start on a folder whose server runs is refused with the
// running one's process id; the running one goes on.
TEST(StartFailures, SecondStartOnARunningFolderNamesTheRunningServer) {
  TTempAppDir dir;
  const fs::path log = dir.path() / "logs" / "log.txt";
  TProgramRunner first(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("started in") != std::string::npos; }, 30s))
      << ReadFileText(log);
  const std::string capture = (dir.path() / "second").string();
  TProgramRunner second(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"}, capture);
  EXPECT_EQ(second.Wait(kFailedStartBound), 1);
  EXPECT_EQ(ReadFileText(capture + ".err"),
            "tolvex: a server already runs in " + dir.dir() + " (process " + std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(ReadFileText(capture + ".out"), "");
  EXPECT_TRUE(first.Running());
  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(30s), 0);
}

// Words the program does not take end at the usage with exit 2, before
// anything is made in the folder.
TEST(StartFailures, UnknownWordsPrintTheUsageAndTouchNothing) {
  for (const char* word : {"stop", "status", "--stop"}) {
    SCOPED_TRACE(word);
    TTempAppDir dir;
    const fs::path scratch = dir.path().parent_path() / (dir.path().filename().string() + "-out");
    TProgramRunner program(dir.dir(), {word}, {"TOLVEX_SOUND_OUTPUT=recording"}, scratch.string());
    EXPECT_EQ(program.Wait(kFailedStartBound), 2);
    const std::string err = ReadFileText(scratch.string() + ".err");
    EXPECT_NE(err.find(std::string(": unknown ") + (word[0] == '-' ? "option " : "argument ") + word + "\nUsage: "),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::remove(scratch.string() + ".out");
    fs::remove(scratch.string() + ".err");
  }
}

// With the sound card output on and its device missing the start says so on
// standard error and runs on: the other outputs still ring.
TEST(StartFailures, MissingSoundDeviceIsOneWarningAndTheServerRuns) {
  TTempAppDir dir;
  WriteFileText(dir.path() / "TollHarbinger.ini", "[Main]\nVersion=2\nEnableSoundCard=1\nSoundDevice=3\n");
  const fs::path log = dir.path() / "logs" / "log.txt";
  const std::string capture = (dir.path() / "run").string();
  TProgramRunner program(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"}, capture);
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(capture + ".out").find("Serving: ") != std::string::npos; }, 30s))
      << ReadFileText(log);
  EXPECT_EQ(ReadFileText(capture + ".err"),
            "tolvex: warning: the sound card output is on (EnableSoundCard=1) but there is no sound output device 3 "
            "(SoundDevice); bells on the sound card will not sound\n");
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(30s), 0);
}

// A database the program can only read (restored with mode 0400, an
// immutable file here, as the tests run as root) is said on standard error
// and in the log, with the file and the system's reason; the server runs on
// and answers what needs no change, and a change it refuses names the cause.
TEST(StartFailures, ADatabaseThatCannotBeWrittenIsSaidAndTheServerRuns) {
  TTempAppDir dir;
  const THome home{dir.path()};
  const std::string port = std::to_string(FreeTcpPort());
  WriteFileText(home.ini(), "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" + port + "\n");
  const fs::path log = home.root / "logs" / "log.txt";
  {
    TProgramRunner first(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("started in") != std::string::npos; }, 30s))
        << ReadFileText(log);
    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_EQ(first.Wait(30s), 0);
  }
  const std::string immutable = "chattr +i '" + home.db().string() + "' 2>/dev/null";
  if (::system(immutable.c_str()) != 0) GTEST_SKIP() << "chattr +i is not supported here";
  struct TWritableAgain {
    std::string file;
    ~TWritableAgain() { [[maybe_unused]] int r = ::system(("chattr -i '" + file + "'").c_str()); }
  } again{home.db().string()};

  const std::string capture = (home.root / "run").string();
  TProgramRunner program(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"}, capture);
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(capture + ".out").find("Serving: ") != std::string::npos; }, 30s))
      << ReadFileText(log);
  const std::string warning = "warning: the database " + home.db().string() +
                              " cannot be written (Operation not permitted); the server runs, but every change is "
                              "refused";
  EXPECT_EQ(ReadFileText(capture + ".err"), "tolvex: " + warning + "\n");
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(log).find("Main: " + warning) != std::string::npos; }))
      << ReadFileText(log);

  TFramedTestClient client(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(client.Receive().has_value());  // the welcome
  const auto ask = [&](const std::string& command, const std::string& params) {
    EXPECT_TRUE(client.Send("<THAPPCLIENT><THOBJECT NAME=\"ZONEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
                            "\"></THCOMMAND>" + params + "</THAPPCLIENT>"));
    return client.Receive().value_or("");
  };
  const std::string zones = ask("LISTZONES", "");
  EXPECT_NE(zones.find("ZONENAME=\"Sound Card\""), std::string::npos) << zones;
  const std::string refused = ask("ADDZONE", "<PARAMETERS ZONENAME=\"Gym\"></PARAMETERS>");
  EXPECT_EQ(refused.find("OSTATUS=\"0\""), std::string::npos) << refused;
  EXPECT_NE(refused.find(home.db().string() + ": Operation not permitted"), std::string::npos) << refused;
  EXPECT_TRUE(program.Running());
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(30s), 0);
}

// A SIP extension's port another program holds does not end the start (the
// other outputs still ring); the extension tries it again, and the journal
// says so when it is refused and when it is open again.
TEST(StartFailures, HeldSipExtensionPortIsSaidAndTriedAgain) {
  TTempAppDir dir;
  const THome home{dir.path()};
  WriteFileText(home.ini(), "[Main]\nVersion=2\nEnableSoundCard=0\nEnableSIP=1\nSIPServerIP=127.0.0.1\n");
  const fs::path log = home.root / "logs" / "log.txt";
  {
    TProgramRunner first(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("started in") != std::string::npos; }, 30s))
        << ReadFileText(log);
    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_EQ(first.Wait(30s), 0);
  }
  const uint16_t held = FreeTcpPort();
  auto holder = std::make_unique<TUdpSocket>();
  holder->Bind("0.0.0.0", held);
  const std::string port = std::to_string(held);
  ASSERT_TRUE(MakeDatabase(home.db(), "insert into localsip(sipextension,sippassword,usedefaultserver,sipserverport,"
                                      "siplocalport,zoneid) values ('201','pw',1,5060," + port + ",0);"));

  const std::string capture = (home.root / "run").string();
  TProgramRunner program(dir.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"}, capture);
  const std::string refused = "tolvex: SIP extension 201 cannot listen on UDP port " + port + ": ";
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(capture + ".err").find(refused) != std::string::npos; }, 30s))
      << ReadFileText(capture + ".err");
  EXPECT_TRUE(program.Running());
  holder.reset();
  const std::string again = "tolvex: SIP extension 201 listens on UDP port " + port + " again\n";
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(capture + ".err").find(again) != std::string::npos; }, 60s))
      << ReadFileText(capture + ".err");
  EXPECT_EQ(Lines(ReadFileText(capture + ".err")), 2u) << ReadFileText(capture + ".err");
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(30s), 0);
}

// A start on a full disk names it, also one after a kill, which left the
// database's write-ahead log and its index beside it: the index is rebuilt
// through a memory map, and on a file system of 1 KiB blocks a write there
// that finds no free block kills the process unless the start looks first.
// The disk is a small tmpfs or ext4 image, filled up, mounted in a mount
// namespace of the child's own, so nothing outside sees it.
TEST(StartFailures, FullDiskIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  struct TCase {
    const char* name;
    bool afterKill;  // an ext4 image holding the folder of a killed server
  };
  const TCase cases[] = {{"a new folder", false}, {"the folder of a server killed", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    TTempAppDir killed;
    const fs::path image = killed.path().parent_path() / (killed.path().filename().string() + ".img");
    if (c.afterKill) {
      if (::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.ext4 is missing";
      {
        TProgramRunner program(killed.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadFileText(killed.path() / "logs" / "log.txt").find("started in") != std::string::npos; },
            30s));
        ASSERT_TRUE(program.Signal(SIGKILL));
        program.Wait(10s);
      }
      ASSERT_TRUE(fs::exists(killed.path() / "data" / "carrowind.db-shm"));
      const std::string mkfs = "mkfs.ext4 -q -F -b 1024 -d '" + killed.path().string() + "' '" + image.string() +
                               "' 8M >/dev/null 2>&1";
      ASSERT_EQ(::system(mkfs.c_str()), 0) << mkfs;
    }
    const fs::path err = dir.path().parent_path() / (dir.path().filename().string() + "-full.err");
    const std::string home = "TOLVEX_HOME=" + dir.dir();
    const std::string loop = "mount -o loop '" + image.string() + "' '" + dir.path().string() + "'";
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
    const pid_t pid = fork();
    if (pid == 0) {
      ::dup2(errFd, STDERR_FILENO);
      if (::unshare(CLONE_NEWNS) != 0) _exit(125);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
      if (c.afterKill ? ::system(loop.c_str()) != 0
                      : ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0)
        _exit(125);
      const int filler = ::open((dir.path() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(1024, 'x');
      while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("TOLVEX_SOUND_OUTPUT=recording"), nullptr};
      char* argv[] = {const_cast<char*>(TOLVEX_EXE), nullptr};
      execve(argv[0], argv, envp);
      _exit(127);
    }
    ::close(errFd);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kFailedStartBound));
    const std::string text = ReadFileText(err);
    fs::remove(err);
    fs::remove(image);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": "
                                   << text;
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "no private mount namespace or loop device here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(Lines(text), 1u) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  }
}
