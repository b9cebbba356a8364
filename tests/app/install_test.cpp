// cmake --install of this build into a folder of its own: the programs,
// their layers and shipped files, the service's files, and the installed
// program running on its program folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/programfolder.h"
#include "platform/realtime.h"
#include "testutil.h"

#ifndef TOLVEX_CMAKE
#define TOLVEX_CMAKE "cmake"
#endif

namespace {

namespace fs = std::filesystem;

const fs::path kInstallBuild = fs::path(TOLVEX_EXE).parent_path();

// A fresh folder under /tmp, removed afterwards.
class TInstallTempDir {
 public:
  TInstallTempDir() {
    char tmpl[] = "/tmp/tolvex-install-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made ? made : "/tmp/tolvex-install";
  }
  ~TInstallTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TInstallTempDir(const TInstallTempDir&) = delete;
  TInstallTempDir& operator=(const TInstallTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a command line through the shell, its output into a file; returns
// the exit status and the output.
int RunInstallShell(const std::string& command, const fs::path& output, std::string* text) {
  const int status = std::system((command + " >" + output.string() + " 2>&1").c_str());
  *text = ReadFileText(output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The installed program as a child, its standard output into a file, the
// environment as given (nothing inherited but PATH).
class TInstalledProgram {
 public:
  // bare: the environment exactly as given (env -i); otherwise PATH and the
  // recording sound output are added. Standard error goes to err when given.
  // The program starts with the usual umask 022.
  TInstalledProgram(const fs::path& exe, const fs::path& out, std::vector<std::string> env,
                    std::vector<std::string> args = {}, const fs::path& err = {}, bool bare = false) {
    if (!bare) {
      env.push_back("PATH=/usr/bin:/bin");
      env.push_back("TOLVEX_SOUND_OUTPUT=recording");
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, STDOUT_FILENO);
      if (!err.empty()) {
        const int efd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (efd >= 0) dup2(efd, STDERR_FILENO);
      }
      ::umask(022);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  // The exit code of a program that ends by itself (-1: it did not).
  int Ended() {
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~TInstalledProgram() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TInstalledProgram(const TInstalledProgram&) = delete;
  TInstalledProgram& operator=(const TInstalledProgram&) = delete;

  // SIGTERM, then the exit code (-1: did not end within the wait, or not by exit).
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A site's own files in the build folder's sounds/ (run.sh's program
    // folder): never shipped.
    const std::string own = "site-" + std::to_string(getpid()) + ".wav";
    const fs::path planted[] = {kInstallBuild / "sounds" / own, kInstallBuild / "sounds/recordings" / own,
                                kInstallBuild / "sounds/dtmf" / own};
    for (const fs::path& p : planted) WriteFileText(p, "RIFF a site's own");
    prefix_ = new TInstallTempDir();
    installStatus_ = RunInstallShell(std::string("'") + TOLVEX_CMAKE + "' --install '" + kInstallBuild.string() + "' --prefix '" +
                                  prefix_->path().string() + "'",
                              prefix_->path().parent_path() / (prefix_->path().filename().string() + ".log"),
                              &installOutput_);
    std::error_code ec;
    for (const fs::path& p : planted) fs::remove(p, ec);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove(prefix_->path().parent_path() / (prefix_->path().filename().string() + ".log"), ec);
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(installStatus_, 0) << installOutput_; }

  static fs::path Prefix() { return prefix_->path(); }

  static TInstallTempDir* prefix_;
  static int installStatus_;
  static std::string installOutput_;
};

TInstallTempDir* Install::prefix_ = nullptr;
int Install::installStatus_ = -1;
std::string Install::installOutput_;

}  // namespace

TEST_F(Install, LaysOutTheProgramsTheirLayersAndTheirFiles) {
  struct TCase {
    std::string installed;
    fs::path built;  // installed only when the build made it; empty: always
  };
  std::vector<TCase> cases = {
      {"bin/tolvex", {}},
      {"bin/tolvex-gui", kInstallBuild / "tolvex-gui"},
      {"lib/systemd/system/tolvex.service", {}},
      {"lib/sysusers.d/tolvex.conf", {}},
      {"lib/udev/rules.d/70-tolvex-relays.rules", {}},
      {"share/applications/tolvex-gui.desktop", {}},
  };
  for (const char* layer : {"platform", "core", "playback", "scheduling", "devices", "sip", "notifications",
                            "servers", "app", "ui"}) {
    const std::string lib = std::string("libtolvex_") + layer + ".so";
    cases.push_back({"lib/tolvex/" + lib, kInstallBuild / lib});
  }
  for (const char* tone : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "star", "pound"}) {
    const std::string wav = std::string("sounds/dtmf/dtmf-") + tone + ".wav";
    cases.push_back({"share/tolvex/" + wav, kInstallBuild / wav});
  }
  for (const TCase& c : cases) {
    const bool expected = c.built.empty() || fs::exists(c.built);
    EXPECT_EQ(fs::exists(Prefix() / c.installed), expected) << c.installed << "\n" << installOutput_;
  }
  // Under share/tolvex only the program's own files: its dial tones and
  // help pages, nothing else the build folder's sounds/ held.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Prefix() / "share/tolvex", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), Prefix() / "share/tolvex").string();
    const bool tone = rel.rfind("sounds/dtmf/dtmf-", 0) == 0;
    const bool help = rel.rfind("help/", 0) == 0;
    EXPECT_TRUE(tone || help) << rel << " was installed";
  }
}

// --help, -h and --version answer and touch no folder; an unknown option
// gets the usage and exit code 2; with neither TOLVEX_HOME nor HOME (env -i,
// a unit without User=) one line says so and nothing lands in bin/.
TEST_F(Install, InstalledProgramAnswersItsOptionsAndNamesAMissingHome) {
  TInstallTempDir scratch;
  const fs::path home = scratch.path() / "home";
  struct TCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool bare;
    int code;
    std::string out;  // contained
    std::string err;  // the whole of standard error
  };
  const TCase cases[] = {
      {"--version", {"--version"}, {"HOME=" + home.string()}, false, 0, "TollHarbinger Version 5.00\n", ""},
      {"--help", {"--help"}, {"HOME=" + home.string()}, false, 0, "Usage: ", ""},
      {"-h", {"-h"}, {"HOME=" + home.string()}, false, 0, "  --version   show the version and exit\n", ""},
      {"unknown option", {"--verbose"}, {"HOME=" + home.string()}, false, 2, "", "unknown option --verbose\n"},
      {"env -i", {}, {}, true, 1, "",
       "tolvex: no program folder: neither TOLVEX_HOME nor HOME is set (set TOLVEX_HOME to the folder for the "
       "database, settings and logs)\n"},
  };
  int run = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = scratch.path() / ("out-" + std::to_string(++run));
    const fs::path err = scratch.path() / ("err-" + std::to_string(run));
    TInstalledProgram program(Prefix() / "bin/tolvex", out, c.env, c.args, err, c.bare);
    EXPECT_EQ(program.Ended(), c.code);
    EXPECT_NE(ReadFileText(out).find(c.out), std::string::npos) << ReadFileText(out);
    if (c.code == 2)
      EXPECT_NE(ReadFileText(err).find(c.err), std::string::npos) << ReadFileText(err);
    else
      EXPECT_EQ(ReadFileText(err), c.err);
    EXPECT_FALSE(fs::exists(home)) << "a folder was made";
    std::set<std::string> bin;
    for (const auto& e : fs::directory_iterator(Prefix() / "bin")) bin.insert(e.path().filename().string());
    EXPECT_TRUE(bin == std::set<std::string>({"tolvex"}) || bin == std::set<std::string>({"tolvex", "tolvex-gui"}))
        << "bin/ holds more than the programs";
  }
}

TEST_F(Install, ServiceUnitRunsTheInstalledProgramAsItsOwnUser) {
  const std::string unit = ReadFileText(Prefix() / "lib/systemd/system/tolvex.service");
  const std::string lines[] = {
      "ExecStart=" + (Prefix() / "bin/tolvex").string() + "\n",
      "Environment=TOLVEX_HOME=/var/lib/tolvex\n",
      "StateDirectory=tolvex\n",
      // The state folder and every file the service makes: its account's alone.
      "StateDirectoryMode=0700\n",
      "UMask=0077\n",
      "User=tolvex\n",
      // Up to the highest priority a thread of the program asks for, or
      // the alarm's threads would run below the bells.
      "LimitRTPRIO=" + std::to_string(kRealtimeUrgentPriority) + "\n",
      "Restart=on-failure\n",
      "KillSignal=SIGTERM\n",
      "WantedBy=multi-user.target\n",
  };
  for (const std::string& line : lines) EXPECT_NE(unit.find("\n" + line), std::string::npos) << line << unit;
  // The service's user and the relay rule's group are one name.
  EXPECT_NE(ReadFileText(Prefix() / "lib/sysusers.d/tolvex.conf").find("\nu tolvex "), std::string::npos);
  const std::string rule = ReadFileText(Prefix() / "lib/udev/rules.d/70-tolvex-relays.rules");
  EXPECT_NE(rule.find("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0a07\", GROUP=\"tolvex\""), std::string::npos)
      << rule;
  EXPECT_NE(ReadFileText(Prefix() / "share/applications/tolvex-gui.desktop").find("\nExec=tolvex-gui\n"),
            std::string::npos);
}

TEST_F(Install, ServiceUnitPassesSystemdVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze not installed";
  std::string output;
  const int status = RunInstallShell("systemd-analyze verify '" + (Prefix() / "lib/systemd/system/tolvex.service").string() +
                                  "'",
                              Prefix() / "verify.log", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("tolvex.service:"), std::string::npos) << output;
}

TEST_F(Install, InstalledProgramRunsOnItsProgramFolderAndSaysSo) {
  TInstallTempDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path service = scratch.path() / "service";
  const uint16_t web = FreeTcpPort();
  struct TCase {
    const char* name;
    std::vector<std::string> env;
    fs::path folder;
    std::string settings;  // written first when not empty
    std::string serving;
  };
  const TCase cases[] = {
      {"the service's TOLVEX_HOME", {"TOLVEX_HOME=" + service.string(), "HOME=" + home.string()}, service, "",
       "Serving: no listening port"},
      {"a user's own folder", {"HOME=" + home.string()}, home / ".local/share/tolvex", "", "Serving: no listening port"},
      {"a remote console port",
       {"TOLVEX_HOME=" + service.string() + "-web"},
       service.string() + "-web",
       "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n",
       "Serving: remote consoles TCP " + std::to_string(web) + "\n"},
  };
  int run = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.settings.empty()) {
      fs::create_directories(c.folder);
      WriteFileText(c.folder / "TollHarbinger.ini", c.settings);
    }
    const fs::path out = scratch.path() / ("stdout-" + std::to_string(++run) + ".txt");
    TInstalledProgram program(Prefix() / "bin/tolvex", out, c.env);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(out).find("Serving: ") != std::string::npos; },
                          std::chrono::seconds(30)))
        << c.name << ": " << ReadFileText(out);
    const std::string folder = c.folder.string() + "/";
    const std::string said = ReadFileText(out);
    EXPECT_NE(said.find("TollHarbinger Version 5.00 running, process "), std::string::npos) << c.name << said;
    EXPECT_NE(said.find("Program folder: " + folder + "\n"), std::string::npos) << c.name << said;
    EXPECT_NE(said.find("Log file: " + folder + "logs/log.txt\n"), std::string::npos) << c.name << said;
    EXPECT_NE(said.find(c.serving), std::string::npos) << c.name << said;
    // The shipped dial tones are in the program folder, as in the build's.
    if (fs::exists(Prefix() / "share/tolvex/sounds/dtmf/dtmf-pound.wav")) {
      EXPECT_TRUE(fs::exists(c.folder / "sounds/dtmf/dtmf-pound.wav")) << c.name;
    }
    EXPECT_EQ(program.Stop(), 0) << c.name;
    // Started with umask 022, its own files are still its account's alone:
    // the database (and any journal it keeps), settings and logs.
    std::error_code ec;
    for (const char* own : {"", "data", "logs", "TollHarbinger.ini", "data/carrowind.db", "data/carrowind.db-wal",
                            "data/carrowind.db-shm", "logs/log.txt"}) {
      const fs::path p = c.folder / own;
      if (!fs::exists(p, ec)) continue;
      // A folder made before the start is not the program's to change.
      if (*own == '\0' && !c.settings.empty()) continue;
      EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << c.name << ": " << p << " is open to other accounts";
    }
    const std::string end = ReadFileText(out);
    EXPECT_NE(end.find("TollHarbinger stopping on signal 15\nTollHarbinger stopped\n"), std::string::npos)
        << c.name << end;
  }
}

TEST(ProgramFolder, ShippedFilesFillTheFolderAndTheSitesOwnStay) {
  TInstallTempDir scratch;
  const fs::path shipped = scratch.path() / "share/tolvex";
  const fs::path folder = scratch.path() / "home";
  const auto now = fs::file_time_type::clock::now();
  const auto hourAgo = now - std::chrono::hours(1);
  struct TCase {
    const char* name;
    std::string file;
    const char* own;  // the folder's copy before the start; nullptr: none
    fs::file_time_type ownTime;
    const char* after;
  };
  const TCase cases[] = {
      {"missing: copied", "sounds/dtmf/dtmf-1.wav", nullptr, {}, "shipped"},
      {"missing in a missing folder: copied", "help/new/page.html", nullptr, {}, "shipped"},
      {"older copy: replaced by the update", "sounds/dtmf/dtmf-2.wav", "old", hourAgo - std::chrono::hours(1),
       "shipped"},
      {"newer copy: the site's own, kept", "sounds/dtmf/dtmf-3.wav", "site", now + std::chrono::hours(1), "site"},
  };
  for (const TCase& c : cases) {
    WriteFileText(shipped / c.file, "shipped");
    fs::last_write_time(shipped / c.file, hourAgo);
    if (c.own) {
      WriteFileText(folder / c.file, c.own);
      fs::last_write_time(folder / c.file, c.ownTime);
    }
  }
  EXPECT_EQ(CopyShippedFiles(shipped, folder), 3);
  for (const TCase& c : cases) EXPECT_EQ(ReadFileText(folder / c.file), c.after) << c.name;
  EXPECT_EQ(CopyShippedFiles(shipped, folder), 0) << "a second start copies nothing";

  struct TFolderCase {
    const char* name;
    fs::path executable;
    fs::path expected;
  };
  fs::create_directories(scratch.path() / "bin");
  fs::create_directories(scratch.path() / "build");
  const TFolderCase folders[] = {
      {"installed: share/tolvex beside bin", scratch.path() / "bin/tolvex", shipped},
      {"a build folder ships nothing", scratch.path() / "build/tolvex", {}},
      {"a bin folder without share/tolvex", folder / "bin/tolvex", {}},
  };
  for (const TFolderCase& c : folders) EXPECT_EQ(ShippedFilesFolder(c.executable), c.expected) << c.name;
}
