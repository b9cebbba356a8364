/*
 * Keeps a host and port behind a mutex for TCP and UDP peers, and sends ICMP echo requests. A TCP
 * user calls Take for a token, then passes it to Connect, Write and Disconnect, which turn away a
 * token that is no longer current. The mutex covers the fields alone: connecting, writing and name
 * lookups work on copies with it released, so a slow peer does not hold up a Take. The UDP calls
 * open a fresh socket per call and turn exceptions into a failed result.
 */
#include "platform/netclients.h"

TTcpClient::TTcpClient(std::string host, uint16_t port, std::chrono::milliseconds connectTimeout)
    : host_(std::move(host)), port_(port), connectTimeout_(connectTimeout) {}

TTcpClient::~TTcpClient() {
  // Runs without the lock, so no other thread may still be calling into the object.
  if (stream_) stream_->Shutdown();
}

std::string TTcpClient::Host() const {
  std::lock_guard<std::mutex> g(lock_);
  return host_;
}

uint16_t TTcpClient::Port() const {
  std::lock_guard<std::mutex> g(lock_);
  return port_;
}

void TTcpClient::SetPort(uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  port_ = port;
}

void TTcpClient::SetConnectTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> g(lock_);
  connectTimeout_ = timeout;
}

uint64_t TTcpClient::Take() {
  std::shared_ptr<TTcpStream> old;
  uint64_t token;
  {
    std::lock_guard<std::mutex> g(lock_);
    old = std::move(stream_);
    // Pre-increment makes the first token 1, which leaves 0 free to mean that nobody has taken the
    // link.
    token = owner_ = ++lastToken_;
  }
  // The previous owner may be blocked in a write: shutting down wakes it.
  if (old) old->Shutdown();
  return token;
}

bool TTcpClient::Owns(uint64_t token) const {
  std::lock_guard<std::mutex> g(lock_);
  return token != 0 && owner_ == token;
}

// Checks ownership twice, because the lock is released while the connection is being made and a
// Take may come in between.
bool TTcpClient::Connect(uint64_t token, std::string* error) {
  std::string host;
  uint16_t port;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ != token) {
      if (error) *error = "link taken by another stream";
      return false;
    }
    // A stream that was shut down, for instance after a failed Write, is replaced by a new one.
    if (stream_ && !stream_->IsShutDown()) return true;
    host = host_;
    port = port_;
    timeout = connectTimeout_;
  }
  std::shared_ptr<TTcpStream> made;
  try {
    made = std::make_shared<TTcpStream>(TTcpStream::Connect(host, port, timeout));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (owner_ != token) {
    // Ownership moved during the connect, so the new stream is dropped and the present owner's
    // stream_ stays untouched.
    made->Shutdown();
    if (error) *error = "link taken by another stream";
    return false;
  }
  stream_ = std::move(made);
  return true;
}

bool TTcpClient::Connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return stream_ && !stream_->IsShutDown();
}

bool TTcpClient::Write(uint64_t token, std::string_view bytes, std::chrono::milliseconds stallTimeout) {
  std::shared_ptr<TTcpStream> stream;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ != token || !stream_) return false;
    // The copied pointer keeps the stream object, and with it the descriptor, alive while WriteAll
    // runs, even if Take or Disconnect empties stream_ meanwhile.
    stream = stream_;
  }
  if (stream->WriteAll(bytes, stallTimeout) == TIoResult::Ok) return true;
  // A failed write may have sent part of the bytes. Ending the connection keeps a later message
  // from being appended to that fragment.
  stream->Shutdown();
  return false;
}

void TTcpClient::Disconnect(uint64_t token) {
  std::shared_ptr<TTcpStream> stream;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A late Disconnect from a preempted owner must not close its successor's connection. For the
    // current owner the token stays valid, so it can Connect again.
    if (owner_ != token) return;
    stream = std::move(stream_);
  }
  if (stream) stream->Shutdown();
}

TUdpClient::TUdpClient(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

std::string TUdpClient::Host() const {
  std::lock_guard<std::mutex> g(lock_);
  return host_;
}

uint16_t TUdpClient::Port() const {
  std::lock_guard<std::mutex> g(lock_);
  return port_;
}

void TUdpClient::SetHost(const std::string& host) {
  std::lock_guard<std::mutex> g(lock_);
  host_ = host;
}

bool TUdpClient::Send(std::string_view data, std::string* error) {
  try {
    TUdpSocket socket;
    // Without this option the kernel refuses to send to a broadcast address.
    socket.SetBroadcast(true);
    const std::optional<std::string> address = net::ResolveIPv4(Host());
    if (!address) {
      if (error) *error = "host not found";
      return false;
    }
    socket.SendTo(*address, Port(), data);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

std::optional<std::string> TUdpClient::Exchange(std::string_view data, std::chrono::milliseconds timeout,
                                                std::string* error) {
  try {
    const std::optional<std::string> address = net::ResolveIPv4(Host());
    if (!address) {
      if (error) *error = "host not found";
      return std::nullopt;
    }
    const uint16_t port = Port();
    TUdpSocket socket;
    socket.SendTo(*address, port, data);
    // Fixed once, so stray datagrams from other senders cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // 65536 bytes is more than an IPv4 UDP datagram can carry, so replies are not cut short.
      std::optional<TDatagram> d = socket.ReceiveFrom(65536, left);
      if (!d) return std::nullopt;
      // Only the device itself answers for the device.
      if (d->address == *address && d->port == port) return d->data;
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Internet checksum: adds the data as big-endian 16-bit words, folds the carries back in and
// inverts. For FF FF 00 02 the sum is 0x10001, which folds to 0x0002 and gives 0xFFFD.
uint16_t IcmpChecksum(const unsigned char* data, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

bool IcmpEcho(const std::string& host, std::chrono::milliseconds timeout, std::string& error) {
  const std::optional<std::string> address = net::ResolveIPv4(host);
  if (!address) {
    error = "host not found: " + host.substr(0, 80);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, address->c_str(), &to.sin_addr) != 1) {
    error = "bad address";
    return false;
  }
  // An unprivileged ping socket where the system allows one; else a raw
  // socket, which needs the right to open one.
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // Saved before the second attempt overwrites errno; the reported reason is that of the ping
    // socket.
    const int dgramErr = errno;
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      error = std::strerror(dgramErr);
      return false;
    }
    raw = true;
  }
  // Shared by all calls in the process: their id is the same, so the sequence number is what tells
  // parallel raw sockets' replies apart.
  static std::atomic<uint16_t> sequence{0};
  // Keeps the low 16 bits, as the header field holds no more: pid 70000 becomes 4464.
  const uint16_t id = static_cast<uint16_t>(getpid() & 0xFFFF);
  const uint16_t seq = ++sequence;
  // 64 bytes in all: the 8-byte echo header and 56 bytes of data.
  unsigned char packet[64] = {};
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<unsigned char>(id >> 8);
  packet[5] = static_cast<unsigned char>(id & 0xFF);
  packet[6] = static_cast<unsigned char>(seq >> 8);
  packet[7] = static_cast<unsigned char>(seq & 0xFF);
  for (int i = 8; i < 64; ++i) packet[i] = static_cast<unsigned char>(i);
  // A ping socket sets the id and the checksum itself; a raw one sends what it is given.
  const uint16_t sum = IcmpChecksum(packet, sizeof packet);
  // Bytes 2 and 3 were still zero while the sum was taken, as the checksum requires.
  packet[2] = static_cast<unsigned char>(sum >> 8);
  packet[3] = static_cast<unsigned char>(sum & 0xFF);
  if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    error = std::strerror(errno);
    close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    unsigned char reply[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    std::size_t at = 0;
    if (raw) {
      // A raw socket hands over the IP header too, and every ICMP message.
      at = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
      if (static_cast<std::size_t>(n) < at + 8) continue;
      const uint16_t gotId = static_cast<uint16_t>(reply[at + 4] << 8 | reply[at + 5]);
      const uint16_t gotSeq = static_cast<uint16_t>(reply[at + 6] << 8 | reply[at + 7]);
      if (gotId != id || gotSeq != seq) continue;
    } else if (n < 8) {
      continue;
    }
    // On a raw socket a ping to this same machine can also show the outgoing request, which has
    // the same id and sequence; the type rules it out.
    if (reply[at] == ICMP_ECHOREPLY) {
      answered = true;
      break;
    }
  }
  close(fd);
  // Running out of time gives false with error left as the caller passed it.
  return answered;
}
