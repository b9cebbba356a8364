// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/globals.h"

// A fresh program folder under /tmp, made the process's gAppDir for the life
// of the object and removed afterwards.
class TTempAppDir {
 public:
  TTempAppDir() {
    char tmpl[] = "/tmp/tolvex-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made ? made : "/tmp/tolvex-test";
    saved_ = gAppDir();
    SetAppDir(path_.string());
  }
  ~TTempAppDir() {
    SetAppDir(saved_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempAppDir(const TTempAppDir&) = delete;
  TTempAppDir& operator=(const TTempAppDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string dir() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
  std::string saved_;
};

inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls pred every 10 ms until it holds or the timeout passes; the generous
// default only ever lengthens a failing test.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool Listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port of this type (SOCK_STREAM, SOCK_DGRAM) for a socket that a test or
// the program opens later (a server, a peer, a call's media).
// A port the kernel hands out by itself (bind to 0, or the source port of a
// connection) can be taken by any other test on this host between the pick
// and the bind, and the bind then fails. So the port comes from below the
// kernel's own range, and above the program's default ports, and is free on
// every address just now.
inline uint16_t FreePortBelowKernelRange(int type) {
  constexpr int kLowest = 20000;
  int kernelLowest = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (range >> low >> high) kernelLowest = low;
  }
  const auto freeOnEveryAddress = [type](uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  if (kernelLowest - 1 > kLowest) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, kernelLowest - 1);
    for (int tries = 0; tries < 200; ++tries) {
      const auto port = static_cast<uint16_t>(pick(random));
      if (freeOnEveryAddress(port)) return port;
    }
  }
  // No room below the kernel's range: one it gives out, free just now.
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A TCP port for a server that a test starts later (the program, which
// listens on every address, or a service switched on by command).
inline uint16_t FreeTcpPort() { return FreePortBelowKernelRange(SOCK_STREAM); }
