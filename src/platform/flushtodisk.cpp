#include "platform/flushtodisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

bool FlushToDisk(const std::string& path) {
  // Read-only is enough: fsync flushes what any descriptor of the file wrote,
  // and a folder can be opened no other way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return flushed;
}

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}
