#include "app/programfolder.h"

#include <cstdlib>
#include <system_error>

#include "core/globals.h"
#include "core/thlogging.h"

namespace fs = std::filesystem;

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

void InitProgramFolder() {
  InitAppDir();
  if (const char* home = std::getenv("TOLVEX_HOME"); home && *home) return;
  if (ShippedFilesFolder(ExecutablePath()).empty()) return;
  // The bin folder is no place for a database and logs, and seldom
  // writable by the user who runs the program.
  fs::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* user = std::getenv("HOME"); user && *user) {
    data = fs::path(user) / ".local" / "share";
  } else {
    return;
  }
  const fs::path folder = data / "tolvex";
  std::error_code ec;
  fs::create_directories(folder, ec);
  SetAppDir(folder.string());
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
