#include "app/programfolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/globals.h"
#include "core/thlogging.h"

namespace fs = std::filesystem;

namespace {

// The program folder when this start created it.
std::string gCreatedProgramFolder;

}  // namespace

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::filesystem::path ShippedFilesFolder(const std::filesystem::path& executable) {
  const fs::path bin = executable.parent_path();
  if (bin.filename() != "bin") return {};
  const fs::path shipped = bin.parent_path() / "share" / "tolvex";
  std::error_code ec;
  return fs::is_directory(shipped, ec) ? shipped : fs::path();
}

namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// "/srv/bells/" as "/srv/bells": the trailing slash would make a link's
// status its target's.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string InitProgramFolder() {
  const char* named = std::getenv("TOLVEX_HOME");
  // Looked at before InitAppDir, which creates a named folder.
  const bool namedExisted = named && *named && Exists(WithoutTrailingSlash(named));
  InitAppDir();
  bool existed = namedExisted;
  if (const char* home = std::getenv("TOLVEX_HOME"); !home || !*home) {
    const fs::path exe = ExecutablePath();
    // The bin folder is no place for a database and logs, and seldom
    // writable by the user who runs the program.
    if (!exe.empty() && exe.parent_path().filename() == "bin") {
      fs::path data;
      if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        data = xdg;
      } else if (const char* user = std::getenv("HOME"); user && *user == '/') {
        data = fs::path(user) / ".local" / "share";
      } else {
        return "no program folder: neither TOLVEX_HOME nor HOME is set (set TOLVEX_HOME to the folder for the "
               "database, settings and logs)";
      }
      SetAppDir((data / "tolvex").string());
    }
  }
  const std::string folder = gAppDir();
  if (!named || !*named) existed = Exists(WithoutTrailingSlash(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "cannot create " + folder + ": " + ec.message();
  gCreatedProgramFolder = existed ? std::string() : folder;
  // Checked here, before the single-instance lock: a lock file that cannot
  // be made would otherwise read as another instance that does not answer.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "cannot write " + folder + ": " + std::strerror(errno);
  return {};
}

namespace {

void RemoveOthersAccess(const fs::path& path, bool folder) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(st)) return;
  if (folder ? !fs::is_directory(st) : !fs::is_regular_file(st)) return;
  constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & kOthers) == fs::perms::none) return;
  fs::permissions(path, kOthers, fs::perm_options::remove, ec);
  if (ec) WriteLog("Main: unable to make " + path.string() + " private: " + ec.message());
}

}  // namespace

void KeepProgramFilesPrivate(const std::filesystem::path& folder, bool ownFolder) {
  // Run from its build folder, the folder is the build's, not the program's alone.
  std::error_code same;
  if (ownFolder && !fs::equivalent(folder, ExecutablePath().parent_path(), same)) {
    RemoveOthersAccess(folder, true);
  } else if (!ownFolder) {
    std::error_code ec;
    const fs::perms mode = fs::status(folder, ec).permissions();
    constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
    if (!ec && (mode & kOthers) != fs::perms::none) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & fs::perms::mask));
      WriteLog("Main: the program folder " + folder.string() + " is open to other accounts (mode " + octal +
               "); left as it is, only the program's own files in it are kept private");
    }
  }
  RemoveOthersAccess(folder / (gProgramName + ".ini"), false);
  // The database with its journals, the log with its rotated files, the
  // recorded intercom messages.
  for (const char* sub : {"data", "logs", "sounds/recordings"}) {
    const fs::path dir = folder / sub;
    std::error_code ec;
    // What a link leads to belongs to whoever made it.
    if (fs::is_symlink(fs::symlink_status(dir, ec))) continue;
    RemoveOthersAccess(dir, true);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      RemoveOthersAccess(it->path(), false);
  }
}

void KeepProgramFilesPrivate(const std::filesystem::path& folder) {
  std::error_code ec;
  const bool own = !gCreatedProgramFolder.empty() && fs::equivalent(folder, gCreatedProgramFolder, ec);
  KeepProgramFilesPrivate(folder, own);
}

int CopyShippedFiles(const std::filesystem::path& shipped, const std::filesystem::path& folder) {
  if (shipped.empty()) return 0;
  int copied = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(shipped, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const fs::path target = folder / fs::relative(it->path(), shipped, fileEc);
    if (fileEc) continue;
    const fs::file_time_type shippedTime = it->last_write_time(fileEc);
    const fs::file_time_type ownTime = fs::last_write_time(target, fileEc);
    if (!fileEc && ownTime >= shippedTime) continue;
    fileEc.clear();
    fs::create_directories(target.parent_path(), fileEc);
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, fileEc);
    if (!fileEc) fs::last_write_time(target, shippedTime, fileEc);
    if (fileEc) {
      WriteLog("Main: unable to copy " + it->path().string() + " to " + target.string() + ": " + fileEc.message());
      continue;
    }
    ++copied;
  }
  if (ec) WriteLog("Main: unable to read " + shipped.string() + ": " + ec.message());
  return copied;
}
