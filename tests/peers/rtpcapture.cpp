/*
 * Records UDP datagrams on a background thread and takes RTP, RTCP and Polycom packets apart for
 * checks. The constructor binds the socket before it starts the thread; Run then appends each
 * datagram, with its arrival time and TTL, to a list under a mutex and wakes the waiters. Test
 * code reads copies of that list or waits for a count or a silence. An RTP capture pairs two such
 * sockets on neighbouring ports. The parsers keep no state and give an empty result for input too
 * short for its own length fields.
 */
#include "rtpcapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Network byte order. The casts to uint8_t stop a signed char of 0x80 or more from spreading its
// sign bits over the other byte. The caller checks that both bytes exist.
uint16_t Be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

uint32_t Be32(std::string_view s, size_t at) {
  // Widened to 32 bits before the shift: a byte of 0x80 or more moved up by 24 would not fit in an
  // int.
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

in_addr Address(const std::string& text) {
  in_addr a{};
  // Empty text means any address; in JoinGroup it leaves the choice of interface to the kernel.
  if (text.empty()) {
    a.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    throw std::runtime_error("bad address " + text);
  }
  return a;
}

}  // namespace

TUdpCapture::TUdpCapture(uint16_t port, const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // No SO_REUSEADDR: with it a capture in another test program could bind the
  // same port and take this one's packets.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  // A minute of audio must not be dropped while the test thread is busy.
  const int rcvbuf = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = Address(address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno. The close is done by hand since no
    // destructor runs for a constructor that throws.
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
  // With port 0 the kernel has picked the port, so the number is read back from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, so that Run finds a bound socket and no earlier throw leaves a running thread
  // behind.
  thread_ = std::thread([this] { Run(); });
}

TUdpCapture::~TUdpCapture() {
  // Run sees the flag within one poll timeout, about 50 ms. The join comes before the close so
  // that the thread never polls a descriptor that is closed or reused.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void TUdpCapture::JoinGroup(const std::string& group, const std::string& interfaceAddress) {
  ip_mreq m{};
  m.imr_multiaddr = Address(group);
  m.imr_interface = Address(interfaceAddress);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    throw std::runtime_error("join " + group + ": " + std::strerror(errno));
}

void TUdpCapture::Run() {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<char> buf(65536);
  alignas(cmsghdr) char control[256];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    // Built anew for each datagram: recvmsg overwrites the name and control lengths with what it
    // actually filled in.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Poll can report a datagram that the kernel then discards, for a bad checksum for instance; a
    // blocking read would hang there and miss stop_. A result of 0 is an empty datagram and is
    // recorded.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    TCapturedDatagram d;
    // The two clocks are read side by side because the kernel stamps in wall time while arrival is
    // steady time. A stamp 30 ms older than realNow puts arrival 30 ms before steadyNow.
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto realNow = std::chrono::system_clock::now().time_since_epoch();
    d.arrival = steadyNow;
    d.data.assign(buf.data(), static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.kernelTime = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        // The kernel took its stamp as the sender handed the datagram over
        // (on loopback), so what is compared with other stamps is when it
        // arrived, not when this thread got a core to read it.
        const auto waited = std::chrono::duration_cast<std::chrono::steady_clock::duration>(realNow - d.kernelTime);
        // A negative wait means the wall clock was set back in between; arrival then stays at the
        // time of reading.
        if (waited.count() >= 0) d.arrival = steadyNow - waited;
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        int ttl = 0;
        std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        d.ttl = ttl;
      }
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    d.fromAddress = text;
    d.fromPort = ntohs(from.sin_port);
    {
      std::lock_guard<std::mutex> g(lock_);
      got_.push_back(std::move(d));
    }
    cv_.notify_all();
  }
}

std::vector<TCapturedDatagram> TUdpCapture::Datagrams() const {
  std::lock_guard<std::mutex> g(lock_);
  return got_;
}

size_t TUdpCapture::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return got_.size();
}

void TUdpCapture::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  got_.clear();
}

bool TUdpCapture::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  // The count is of what the list holds now, so datagrams recorded before the call count too,
  // unless Clear removed them.
  return cv_.wait_for(g, timeout, [&] { return got_.size() >= n; });
}

bool TUdpCapture::Pending() const {
  // A zero timeout only looks: it neither blocks nor takes the datagram from Run.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool TUdpCapture::WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A datagram still waiting in the socket arrived after the last one
    // read: quiet only when this thread has read everything.
    if (!got_.empty() && now - got_.back().arrival >= quiet && !Pending()) return true;
    if (now >= deadline) return false;
    // Releases the lock so Run can append. The short limit is needed because silence sends no
    // notification. A capture that got nothing is not quiet and ends in false at the deadline.
    cv_.wait_for(g, std::chrono::milliseconds(10));
  }
}

TRtpCapture::TRtpCapture(const std::string& address) {
  // Let the kernel pick a port, then take the even one below it and the
  // odd one above; another test may hold either, so try a few times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t base = 0;
    {
      // The probe lives only in this block, so its port is free again before the pair is bound. If
      // it got 40001, base is 40000 and the pair is 40000 and 40001.
      TUdpCapture probe(0, address);
      base = static_cast<uint16_t>(probe.Port() & ~1u);
    }
    if (base < 1024) continue;
    try {
      auto rtp = std::make_unique<TUdpCapture>(base, address);
      auto rtcp = std::make_unique<TUdpCapture>(static_cast<uint16_t>(base + 1), address);
      // Members are set only once both ports are bound; if the second bind throws, the first
      // socket closes itself and the next attempt starts afresh.
      rtp_ = std::move(rtp);
      rtcp_ = std::move(rtcp);
      return;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no free RTP/RTCP port pair");
}

// Takes the base port as given, with no retry: a bind failure on either port reaches the caller.
TRtpCapture::TRtpCapture(uint16_t basePort, const std::string& address)
    : rtp_(std::make_unique<TUdpCapture>(basePort, address)),
      rtcp_(std::make_unique<TUdpCapture>(static_cast<uint16_t>(basePort + 1), address)) {}

std::optional<TRtpPacket> ParseRtp(std::string_view d) {
  if (d.size() < 12) return std::nullopt;
  TRtpPacket p;
  const auto b0 = static_cast<uint8_t>(d[0]);
  const auto b1 = static_cast<uint8_t>(d[1]);
  p.version = b0 >> 6;
  p.padding = (b0 & 0x20) != 0;
  p.extension = (b0 & 0x10) != 0;
  p.csrcCount = b0 & 0x0F;
  p.marker = (b1 & 0x80) != 0;
  p.payloadType = b1 & 0x7F;
  p.sequence = Be16(d, 2);
  p.timestamp = Be32(d, 4);
  p.ssrc = Be32(d, 8);
  // Four bytes for each CSRC: a count of 2 makes the header 20 bytes. Extension words and padding
  // are only flagged, so they remain in the payload.
  const size_t header = 12 + 4 * static_cast<size_t>(p.csrcCount);
  if (d.size() < header) return std::nullopt;
  p.payload = std::string(d.substr(header));
  return p;
}

std::vector<TRtcpPacket> ParseRtcp(std::string_view d) {
  std::vector<TRtcpPacket> out;
  size_t at = 0;
  while (at + 8 <= d.size()) {
    TRtcpPacket p;
    const auto b0 = static_cast<uint8_t>(d[at]);
    p.version = b0 >> 6;
    p.count = b0 & 0x1F;
    p.packetType = static_cast<uint8_t>(d[at + 1]);
    p.lengthWords = Be16(d, at + 2);
    // The length field counts 32-bit words less one: 6 means 28 bytes, which leaves a body of 20
    // after the header and SSRC.
    const size_t size = (static_cast<size_t>(p.lengthWords) + 1) * 4;
    if (at + size > d.size()) return {};
    p.ssrc = Be32(d, at + 4);
    p.body = std::string(d.substr(at + 8, size - 8));
    out.push_back(std::move(p));
    at += size;
  }
  // Leftover bytes too few for another packet void the whole compound, just as an overlong length
  // does.
  if (at != d.size()) return {};
  return out;
}

std::optional<TRtcpSenderReport> ParseSenderReport(const TRtcpPacket& p) {
  // Body offsets start after the SSRC. Report blocks beyond these 20 bytes are ignored.
  if (p.packetType != 200 || p.body.size() < 20) return std::nullopt;
  TRtcpSenderReport r;
  r.ntpSeconds = Be32(p.body, 0);
  r.ntpFraction = Be32(p.body, 4);
  r.rtpTimestamp = Be32(p.body, 8);
  r.packetCount = Be32(p.body, 12);
  r.octetCount = Be32(p.body, 16);
  return r;
}

std::optional<std::string> ParseSdesCName(const TRtcpPacket& p) {
  // Only the first item of the first chunk is looked at, and it must be a CNAME (type 1).
  if (p.packetType != 202 || p.body.size() < 2 || static_cast<uint8_t>(p.body[0]) != 1) return std::nullopt;
  const size_t len = static_cast<uint8_t>(p.body[1]);
  if (2 + len > p.body.size()) return std::nullopt;
  std::string text = p.body.substr(2, len);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::optional<TPolycomPacket> ParsePolycom(std::string_view d) {
  if (d.size() < 7) return std::nullopt;
  TPolycomPacket p;
  p.opcode = static_cast<uint8_t>(d[0]);
  p.channel = static_cast<uint8_t>(d[1]);
  p.hostSerial = std::string(d.substr(2, 4));
  const size_t idLen = static_cast<uint8_t>(d[6]);
  if (7 + idLen > d.size()) return std::nullopt;
  p.callerId = std::string(d.substr(7, idLen));
  // The caller id shifts all that follows: with 5 bytes of id, after is 12 and the audio of a 0x10
  // packet starts at 18.
  const size_t after = 7 + idLen;
  if (p.opcode == 0x10) {
    if (after + 6 > d.size()) return std::nullopt;
    p.codec = static_cast<uint8_t>(d[after]);
    p.flags = static_cast<uint8_t>(d[after + 1]);
    p.sampleCount = Be32(d, after + 2);
    p.audio = std::string(d.substr(after + 6));
  } else if (after != d.size()) {
    // Other opcodes must end right after the caller id.
    return std::nullopt;
  }
  return p;
}
