/*
 * Records the datagrams arriving on one UDP socket from a background thread and lets a test wait
 * for them by their opening text. Run appends to received_ under lock_ and signals cv_; the
 * waiting and counting methods read under the same lock. Entries are only added, so an index taken
 * from Count stays valid as the starting point for WaitFor. The free functions at the end split a
 * message into head lines, body and single headers.
 */
#include "peers/sipudppeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Blanks before the colon are dropped, so "Expires : 0" yields "expires". A request line is cut at
// the colon of its URI, giving for instance "register sip", which matches no header name looked
// for here.
std::string LowerName(const std::string& line) {
  std::string name = line.substr(0, line.find(':'));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The first Expires header decides, and its value must be exactly 0; an expires parameter in a
// Contact line is not looked at.
bool IsRemoval(const std::string& text) {
  if (text.rfind("REGISTER ", 0) != 0) return false;
  for (const auto& line : SipHeadLines(text)) {
    if (LowerName(line) != "expires") continue;
    std::string v = line.substr(line.find(':') + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    return v == "0";
  }
  return false;
}

// 200 OK with the request's Via, From, To, Call-ID and CSeq.
std::string RemovalConfirmed(const std::string& request) {
  std::string out = "SIP/2.0 200 OK\r\n";
  for (const auto& line : SipHeadLines(request)) {
    const std::string name = LowerName(line);
    // Lines are copied whole and in their order, as several Via lines must go back in the sequence
    // they came. The one-letter names are SIP's compact forms.
    for (const char* keep : {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq"})
      if (name == keep) out += line + "\r\n";
  }
  return out + "Content-Length: 0\r\n\r\n";
}

}  // namespace

TSipUdpPeer::TSipUdpPeer(const std::string& address, uint16_t port) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind " + address + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since Run uses fd_ from its first pass.
  thread_ = std::thread([this] { Run(); });
}

TSipUdpPeer::~TSipUdpPeer() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  // Run sees stop_ after at most one 20 ms poll without traffic, and it must have ended before the
  // descriptor it polls is closed.
  thread_.join();
  ::close(fd_);
}

void TSipUdpPeer::Run() {
  char buf[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stop_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    const std::string text(buf, static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> g(lock_);
      // Recorded before any reply goes out, so once the agent has its 200 the REGISTER is already
      // in received_.
      received_.push_back({text, addr, ntohs(from.sin_port)});
      cv_.notify_all();
    }
    if (confirmsRemovals_ && IsRemoval(text)) Send(addr, ntohs(from.sin_port), RemovalConfirmed(text));
  }
}

std::vector<TSipDatagram> TSipUdpPeer::Received() const {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

size_t TSipUdpPeer::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return received_.size();
}

TSipDatagram TSipUdpPeer::WaitFor(const std::string& prefix, size_t from, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  TSipDatagram found;
  // The predicate runs before the first sleep, so a datagram that came earlier is found at once;
  // on a timeout found still has its empty text.
  cv_.wait_for(g, timeout, [&] {
    for (size_t i = from; i < received_.size(); ++i)
      if (received_[i].text.rfind(prefix, 0) == 0) {
        found = received_[i];
        return true;
      }
    return false;
  });
  return found;
}

size_t TSipUdpPeer::CountStartingWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const auto& d : received_)
    if (d.text.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool TSipUdpPeer::WaitForCount(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, timeout, [&] {
    size_t seen = 0;
    for (const auto& d : received_)
      if (d.text.rfind(prefix, 0) == 0) ++seen;
    return seen >= n;
  });
}

void TSipUdpPeer::Send(const std::string& host, uint16_t port, const std::string& text) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::vector<std::string> SipHeadLines(const std::string& message) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t e = message.find("\r\n", pos);
    if (e == std::string::npos) e = message.size();
    // An empty line ends the head. For "A\r\nB\r\n\r\nbody" pos goes 0, 3, 6, and at 6 the line
    // break follows at once, leaving A and B.
    if (e == pos) break;
    out.push_back(message.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

std::string SipBody(const std::string& message) {
  const size_t p = message.find("\r\n\r\n");
  return p == std::string::npos ? "" : message.substr(p + 4);
}

std::string SipHeader(const std::string& message, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The colon is part of the match, so asking for "To" does not return a "Topic:" line.
  const std::string want = lower(name) + ":";
  for (const auto& l : SipHeadLines(message))
    if (lower(l).rfind(want, 0) == 0) return l;
  return {};
}
