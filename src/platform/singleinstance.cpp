#include "platform/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

constexpr char kRestoreRequest[] = "RESTORE\n";
constexpr char kRestoreAnswer[] = "OK\n";
constexpr char kNoWindowAnswer[] = "NOWINDOW\n";
// How long a later start waits for a first instance that holds the lock but
// has not bound its socket yet, and for the answer to its request.
constexpr auto kConnectPatience = std::chrono::seconds(3);
constexpr int kAnswerTimeoutMs = 3000;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

socklen_t MakeAddress(const std::string& abstractName, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file; the name vanishes with the socket.
  const std::size_t n = std::min(abstractName.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, abstractName.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool PeerUid(int fd, uid_t& uid, pid_t* pid = nullptr) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  if (pid) *pid = cred.pid;
  return true;
}

// Reads up to a line end or until the time runs out.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.size() < 64) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

bool WriteAll(int fd, const char* text) {
  std::size_t len = std::strlen(text);
  while (len > 0) {
    const ssize_t n = ::send(fd, text, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TSingleInstance::TSingleInstance(std::string folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {
  if (folder_.empty()) folder_ = "./";
  if (folder_.back() != '/') folder_ += '/';
}

TSingleInstance::~TSingleInstance() { Release(); }

std::string TSingleInstance::SocketName(const std::string& folder, const std::string& name) {
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::path(folder), ec).string();
  if (ec || key.empty()) key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // FNV-1a: the same folder gives the same name in every build.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return name + "-" + hex;
}

TSingleInstance::TResult TSingleInstance::Acquire() {
  const std::string path = LockPath();
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) {
    // Another account's lock file can still be read and locked; any other
    // failure (a failing disk, a folder that cannot be entered) is no sign
    // of a running instance and is said as the system says it.
    error_ = errno;
    if (error_ == EACCES || error_ == EPERM || error_ == EROFS)
      lockFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd_ < 0) {
      // A folder another account keeps to itself may hold that account's
      // running instance: one that answers is said as such.
      if (error_ == EACCES || error_ == EPERM) {
        const int error = error_;
        const TResult answer = AskToRestore();
        if (answer == TResult::Restored || answer == TResult::OtherAccount) {
          error_ = 0;
          return answer;
        }
        error_ = error;
      }
      return TResult::Failed;
    }
    error_ = 0;
  }
  int locked;
  while ((locked = ::flock(lockFd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    error_ = errno;
    CloseFd(lockFd_);
    // Only a lock another process holds means a running instance.
    if (error_ != EWOULDBLOCK) return TResult::Failed;
    error_ = 0;
    return AskToRestore();
  }
  // Bound at once, so a later start that sees the lock taken finds the socket;
  // requests wait in the backlog until Listen.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ >= 0) {
    sockaddr_un addr{};
    const socklen_t len = MakeAddress(SocketName(folder_, name_), addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 8) != 0)
      CloseFd(listenFd_);
  }
  return TResult::First;
}

TSingleInstance::TResult TSingleInstance::AskToRestore() {
  sockaddr_un addr{};
  const socklen_t len = MakeAddress(SocketName(folder_, name_), addr);
  const auto end = std::chrono::steady_clock::now() + kConnectPatience;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return TResult::Unknown;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    CloseFd(fd);
    if (std::chrono::steady_clock::now() >= end) return TResult::Unknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  uid_t peer = 0;
  TResult result = TResult::Unknown;
  if (PeerUid(fd, peer, &runningPid_) && peer != ::geteuid()) {
    result = TResult::OtherAccount;
  } else if (WriteAll(fd, kRestoreRequest)) {
    const std::string answer = ReadLine(fd, kAnswerTimeoutMs);
    if (answer == kRestoreAnswer) result = TResult::Restored;
    if (answer == kNoWindowAnswer) result = TResult::NoWindow;
  }
  CloseFd(fd);
  return result;
}

void TSingleInstance::Listen(std::function<void()> onRestore, std::function<bool()> showsWindow) {
  if (listenFd_ < 0 || listener_.joinable()) return;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return;
  onRestore_ = std::move(onRestore);
  showsWindow_ = std::move(showsWindow);
  listener_ = std::thread([this] { ListenLoop(); });
}

void TSingleInstance::ListenLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    uid_t peer = 0;
    // Only the same user's start may bring this instance forward.
    if (PeerUid(client, peer) && peer == ::geteuid() && ReadLine(client, 1000) == kRestoreRequest) {
      bool shown = true;
      try {
        if (onRestore_) onRestore_();
        if (showsWindow_) shown = showsWindow_();
      } catch (...) {
        // The later start is answered all the same; it has nothing to add.
      }
      WriteAll(client, shown ? kRestoreAnswer : kNoWindowAnswer);
    }
    CloseFd(client);
  }
}

void TSingleInstance::Release() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    listener_.join();
  }
  CloseFd(wakeFd_);
  CloseFd(listenFd_);
  // The file stays: removing it would let a later start lock a new file while
  // another still waits on the old one.
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_UN);
  CloseFd(lockFd_);
}
