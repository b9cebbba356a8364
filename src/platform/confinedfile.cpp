/*
 * Reads a file only if it lies inside one of a set of folders, and answers the same question for a
 * bare path. ReadFileInside opens first and then judges the descriptor: its location, then its
 * type and size, and only then are bytes read. Both entry points compare canonical paths through
 * InsideOne, which resolves the folders again on each call.
 */
#include "platform/confinedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Owns one descriptor and closes it on every return path; copying is deleted because two owners
// would close it twice.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool InsideOne(const std::string& resolved, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    const std::string root = CanonicalFolder(folder);
    if (root.empty()) continue;
    // "/srv/sounds" must not admit "/srv/sounds-private/x".
    const std::string prefix = root.back() == '/' ? root : root + '/';
    // Root "/srv/sounds" gives the 12-character prefix "/srv/sounds/", so "/srv/sounds/a.wav"
    // passes, while the folder itself fails the size test.
    if (resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The path the kernel opened for fd, every link resolved: what was read is
// what is checked, even if the name was swapped for a link meanwhile.
std::string OpenedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

}  // namespace

std::string CanonicalFolder(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(folder, ec);
  // A path that exists but is no directory also gives "", which InsideOne skips.
  if (ec || !std::filesystem::is_directory(p, ec)) return {};
  return p.string();
}

// The answer holds only for this moment, since the name can be relinked afterwards; ReadFileInside
// therefore checks its own descriptor instead.
bool IsInsideFolders(const std::string& path, const std::vector<std::string>& folders) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(path, ec);
  return !ec && InsideOne(p.string(), folders);
}

TConfinedRead ReadFileInside(const std::string& path, const std::vector<std::string>& folders, std::size_t maxBytes,
                             std::string& bytes, std::string& why) {
  bytes.clear();
  // O_NONBLOCK: a FIFO planted under a sound name must not hang the reader;
  // regular files ignore it.
  const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved at once, as building the strings below may change errno.
    const int e = errno;
    why = e == ENOENT || e == ENOTDIR ? "not found" : std::string("cannot be opened: ") + std::strerror(e);
    return e == ENOENT || e == ENOTDIR ? TConfinedRead::NotFound : TConfinedRead::Error;
  }
  const std::string opened = OpenedPath(fd.get());
  if (opened.empty() || !InsideOne(opened, folders)) {
    why = "outside the folders it may be sent from";
    return TConfinedRead::Outside;
  }
  struct stat st {};
  // A directory can be opened read-only too, so it is turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not found";
    return TConfinedRead::NotFound;
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    why = "too large to send (" + std::to_string(st.st_size) + " bytes)";
    return TConfinedRead::TooLarge;
  }
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // One read may return less than asked. The buffer keeps the size checked above, so a file that
  // grows meanwhile cannot exceed maxBytes.
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("read error: ") + std::strerror(errno);
      bytes.clear();
      return TConfinedRead::Error;
    }
    if (n == 0) break;  // shrank while being read
    have += static_cast<std::size_t>(n);
  }
  // Drops the zero-filled tail: 1000 bytes expected and 600 read leaves 600, still Ok.
  bytes.resize(have);
  return TConfinedRead::Ok;
}
