// Which files a start makes private: the program's own, never a folder it
// was pointed at, nor what a symbolic link leads to.
#include "app/programfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/globals.h"
#include "logcapture.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t Owner(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// TOLVEX_HOME and the program folder for one start, put back after.
class TNamedHome {
 public:
  explicit TNamedHome(const fs::path& folder) : savedDir_(gAppDir()) {
    if (const char* v = std::getenv("TOLVEX_HOME")) saved_ = v;
    ::setenv("TOLVEX_HOME", folder.c_str(), 1);
  }
  ~TNamedHome() {
    if (saved_) ::setenv("TOLVEX_HOME", saved_->c_str(), 1);
    else ::unsetenv("TOLVEX_HOME");
    SetAppDir(savedDir_);
  }
  TNamedHome(const TNamedHome&) = delete;
  TNamedHome& operator=(const TNamedHome&) = delete;

 private:
  std::optional<std::string> saved_;
  std::string savedDir_;
};

}  // namespace

// A start on a folder TOLVEX_HOME names: the folder keeps its mode and owner
// unless this start created it, with one line when others may enter it; the
// program's own folders and files in it are private; a data folder that is
// a symbolic link is left as its owner made it.
TEST(ProgramFolder, OnlyTheProgramsOwnFilesAreMadePrivate) {
  TTestLog log;
  TTempAppDir scratch;
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  struct TCase {
    const char* name;
    bool exists;         // made before the start
    unsigned mode;       // of the folder before the start
    bool otherAccount;   // owned by another account (needs root to set up)
    bool viaLink;        // TOLVEX_HOME names a symbolic link to the folder
    bool dataViaLink;    // data/ is a symbolic link to a folder outside
    unsigned modeAfter;  // of the folder
    bool logged;         // the line that others may enter it
  };
  const TCase cases[] = {
      {"scratch folder 1777", true, 01777, false, false, false, 01777, true},
      {"staff folder 2775", true, 02775, false, false, false, 02775, true},
      {"another account's 0755", true, 0755, true, false, false, 0755, true},
      {"an account's home 0700", true, 0700, false, false, false, 0700, false},
      {"through a symbolic link", true, 0755, false, true, false, 0755, true},
      {"data behind a symbolic link", true, 0700, false, false, true, 0700, false},
      {"made by this start", false, 0, false, false, false, 0700, false},
  };
  const mode_t savedMask = ::umask(022);
  for (const TCase& c : cases) {
    if (c.otherAccount && !root) continue;
    const fs::path folder = scratch.path() / c.name;
    const fs::path outside = scratch.path() / (std::string(c.name) + " data");
    if (c.exists) {
      fs::create_directories(folder / "logs");
      WriteFileText(folder / "TollHarbinger.ini", "[Main]\n");
      ::chmod((folder / "TollHarbinger.ini").c_str(), 0644);
      ::chmod((folder / "logs").c_str(), 0755);
      if (c.dataViaLink) {
        fs::create_directories(outside);
        WriteFileText(outside / "carrowind.db", "");
        ::chmod(outside.c_str(), 0755);
        ::chmod((outside / "carrowind.db").c_str(), 0644);
        fs::create_directory_symlink(outside, folder / "data");
      } else {
        fs::create_directories(folder / "data");
        WriteFileText(folder / "data" / "carrowind.db", "");
        ::chmod((folder / "data").c_str(), 0755);
        ::chmod((folder / "data" / "carrowind.db").c_str(), 0644);
      }
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0) << c.name;
      if (c.otherAccount) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << c.name;
      }
    }
    fs::path named = folder;
    if (c.viaLink) {
      named = scratch.path() / (std::string(c.name) + " link");
      fs::create_directory_symlink(folder, named);
    }
    {
      TNamedHome home(named);
      ASSERT_EQ(InitProgramFolder(), "") << c.name;
      KeepProgramFilesPrivate(gAppDir());
    }
    EXPECT_EQ(Mode(folder), c.modeAfter) << c.name;
    if (c.otherAccount) {
      EXPECT_EQ(Owner(folder), kNobody) << c.name;
    }
    if (!c.exists) continue;
    for (const char* own : {"logs", "data"})
      if (!(c.dataViaLink && std::string(own) == "data")) {
        EXPECT_EQ(Mode(folder / own), 0700u) << c.name << " " << own;
      }
    EXPECT_EQ(Mode(folder / "TollHarbinger.ini"), 0600u) << c.name;
    if (c.dataViaLink) {
      EXPECT_EQ(Mode(outside), 0755u) << c.name;
      EXPECT_EQ(Mode(outside / "carrowind.db"), 0644u) << c.name;
    } else {
      EXPECT_EQ(Mode(folder / "data" / "carrowind.db"), 0600u) << c.name;
    }
  }
  ::umask(savedMask);

  const auto lines = log.StopAndRead();
  for (const TCase& c : cases) {
    if (c.otherAccount && !root) continue;
    const fs::path named = c.viaLink ? scratch.path() / (std::string(c.name) + " link") : scratch.path() / c.name;
    const std::string line = "Main: the program folder " + named.string() + "/ is open to other accounts";
    EXPECT_EQ(TTestLog::CountContaining(lines, line), c.logged ? 1 : 0) << c.name << "\n" << TTestLog::Joined(lines);
  }
}
