// A SIP server or phone as the user agent sees it on the wire: a UDP socket on
// a loopback address of the test's own that records every datagram and sends
// hand-written ones, so tests can check requests byte by byte and answer them
// at the moment they choose. Plain POSIX sockets, independent of the server's
// socket layer.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TSipDatagram {
  std::string text;
  std::string fromAddress;
  uint16_t fromPort = 0;
};

class TSipUdpPeer {
 public:
  // Binds address:port (port 0: a free one). Throws std::runtime_error.
  explicit TSipUdpPeer(const std::string& address, uint16_t port = 0);
  ~TSipUdpPeer();
  TSipUdpPeer(const TSipUdpPeer&) = delete;
  TSipUdpPeer& operator=(const TSipUdpPeer&) = delete;

  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

  std::vector<TSipDatagram> Received() const;
  size_t Count() const;
  // The first datagram from index `from` on whose text starts with prefix;
  // waits up to timeout (real time) for it. Empty text when none came.
  TSipDatagram WaitFor(const std::string& prefix, size_t from = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  size_t CountStartingWith(const std::string& prefix) const;
  // Waits up to timeout (real time) until at least n datagrams start with
  // prefix; true when they came.
  bool WaitForCount(const std::string& prefix, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void Send(const std::string& host, uint16_t port, const std::string& text) const;
  // As a registrar does, the peer confirms at once a REGISTER that removes
  // a binding (Expires: 0), so an agent that ends is not kept waiting; off,
  // it leaves them unanswered like any other request.
  void SetConfirmsRemovals(bool on) { confirmsRemovals_ = on; }

 private:
  void Run();
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
  bool stop_ = false;
  std::atomic<bool> confirmsRemovals_{true};
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  std::vector<TSipDatagram> received_;
  std::thread thread_;
};

// One header line of a SIP message by its name (case-insensitive, long
// name as given), without the line break; empty when absent.
std::string SipHeader(const std::string& message, const std::string& name);
// The lines of a message's head (up to the empty line), without CR LF.
std::vector<std::string> SipHeadLines(const std::string& message);
// The body after the empty line.
std::string SipBody(const std::string& message);
