/*
 * Wraps Linux IPv4 sockets as a TCP stream, a TCP listener and a UDP socket, with name lookup and
 * address helpers beside them. Relative timeouts become steady-clock deadlines, and WaitReady
 * polls against them before a non-blocking call. Expected endings such as a timeout or a lost
 * connection come back as return values, while other system errors are thrown as ESocketError.
 * Shutdown on a stream or UDP socket sets an atomic flag and wakes blocked calls but leaves the
 * descriptor open; closing it is a separate step that must wait until no thread uses it.
 */
#include "platform/netsocket.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::system_category().message(err); }

std::string AddressText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Parses a dotted IPv4 address; throws when it is not one.
in_addr ParseAddress(const std::string& text, const char* what) {
  in_addr a{};
  // inet_pton wants all four decimal parts, so a short form such as "10.1" is refused.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1)
    throw ESocketError(std::string(what) + ": not an IPv4 address: \"" + text + "\"");
  return a;
}

// "" is every interface; "0.0.0.0" parses to the same address.
sockaddr_in MakeSockaddr(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (address.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    sa.sin_addr = ParseAddress(address, "address");
  }
  return sa;
}

// "address:port" for messages, "" shown as every interface.
std::string EndpointText(const std::string& address, uint16_t port) {
  return (address.empty() ? std::string("0.0.0.0") : address) + ":" + std::to_string(port);
}

// Asks the kernel for the bound address, which is how a port it picked itself becomes known after
// binding to port 0.
sockaddr_in LocalSockaddr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw ESocketError("getsockname", errno);
  return sa;
}

// Milliseconds left until deadline for poll, at least 0; -1 for no deadline.
int PollWait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounds up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and report a timeout
  // too early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) return 0;
  // Keeps the value within poll's int argument; the cap is about 11.5 days.
  if (left > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left);
}

// No timeout gives no deadline, which the callers treat as waiting without limit.
std::optional<Clock::time_point> DeadlineOf(TTimeout timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

// Errors that mean the connection is gone rather than that something is wrong here.
bool IsConnectionGone(int err) {
  return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ETIMEDOUT ||
         err == ESHUTDOWN || err == ECONNABORTED || err == EHOSTUNREACH || err == ENETUNREACH ||
         err == ENETDOWN || err == EBADF;
}

// Waits until fd is ready for events; false when the wait ran out.
bool WaitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, PollWait(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw ESocketError("poll", errno);
  }
}

void SetIntOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw ESocketError(what, errno);
}

}  // namespace

// An errnum of 0 stands for a failure without a system error, such as a name that does not
// resolve, and leaves the message as the bare context.
ESocketError::ESocketError(const std::string& context, int errnum)
    : std::runtime_error(errnum ? context + ": " + ErrnoText(errnum) : context), errno_(errnum) {}

// ---------------------------------------------------------------- TTcpStream

TTcpStream::TTcpStream(int fd) : fd_(fd) { ReadAddresses(); }

TTcpStream::~TTcpStream() { Close(); }

// The atomic flag cannot be moved, so its value is copied. The source gives up its descriptor at
// the end, otherwise both destructors would close the same number.
TTcpStream::TTcpStream(TTcpStream&& other) noexcept
    : fd_(other.fd_),
      shutdown_(other.shutdown_.load()),
      peerAddress_(std::move(other.peerAddress_)),
      peerPort_(other.peerPort_),
      localAddress_(std::move(other.localAddress_)),
      localPort_(other.localPort_) {
  other.fd_ = -1;
}

TTcpStream& TTcpStream::operator=(TTcpStream&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    shutdown_.store(other.shutdown_.load());
    peerAddress_ = std::move(other.peerAddress_);
    peerPort_ = other.peerPort_;
    localAddress_ = std::move(other.localAddress_);
    localPort_ = other.localPort_;
  }
  return *this;
}

// Failures are not thrown: a peer may already be gone by the time its accepted socket is examined,
// and the address fields then keep their earlier values.
void TTcpStream::ReadAddresses() {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET) {
    peerAddress_ = AddressText(sa.sin_addr);
    peerPort_ = ntohs(sa.sin_port);
  }
  // getpeername overwrote len with the size it stored, so it is set again for the next call.
  len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET) {
    localAddress_ = AddressText(sa.sin_addr);
    localPort_ = ntohs(sa.sin_port);
  }
}

// Connects in non-blocking mode so that the wait can be bounded, then returns the socket to
// blocking mode. The timeout covers lookup and connect together: with 3000 ms, a lookup that takes
// 1000 leaves 2000 for the connect.
TTcpStream TTcpStream::Connect(const std::string& host, uint16_t port,
                               std::chrono::milliseconds timeout, const std::string& localAddress) {
  const auto deadline = Clock::now() + timeout;
  std::optional<std::string> address = net::ResolveIPv4(host, timeout);
  if (!address) throw ESocketError("Cannot resolve host \"" + host + "\"");
  sockaddr_in to = MakeSockaddr(*address, port);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError("socket", errno);
  TTcpStream guard;  // closes fd on every failure below
  guard.fd_ = fd;
  if (!localAddress.empty()) {
    // Port 0 fixes the source address and leaves the source port to the kernel.
    sockaddr_in from = MakeSockaddr(localAddress, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      throw ESocketError("bind " + localAddress, errno);
  }
  const std::string target = *address + ":" + std::to_string(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) throw ESocketError("connect " + target, errno);
    if (!WaitReady(fd, POLLOUT, deadline)) throw ESocketError("connect " + target, ETIMEDOUT);
    // Writable means just that the attempt has ended. SO_ERROR tells whether it succeeded (0) or
    // why it failed.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw ESocketError("getsockopt", errno);
    if (err != 0) throw ESocketError("connect " + target, err);
  }
  // ReadSomeUntil without a deadline relies on recv blocking; left non-blocking, it would spin on
  // EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw ESocketError("fcntl", errno);
  // Frames go out as whole writes; waiting to coalesce them only delays replies.
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  guard.ReadAddresses();
  return guard;
}

// Loops until n bytes are in, with one deadline for the whole read rather than one per piece. If 4
// of 10 bytes arrive before time runs out, the result is Timeout and got is 4. The bytes already
// read are gone from the socket, so the caller must keep them to resume.
TIoResult TTcpStream::ReadExact(void* buf, size_t n, TTimeout timeout, size_t* got) {
  const auto deadline = DeadlineOf(timeout);
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  auto finish = [&](TIoResult r) {
    if (got) *got = done;
    return r;
  };
  while (done < n) {
    size_t part = 0;
    TIoResult r = ReadSomeUntil(p + done, n - done, part, deadline);
    done += part;
    if (r != TIoResult::Ok) return finish(r);
  }
  return finish(TIoResult::Ok);
}

TIoResult TTcpStream::ReadSome(void* buf, size_t cap, size_t& got, TTimeout timeout) {
  return ReadSomeUntil(buf, cap, got, DeadlineOf(timeout));
}

// Returns after the first successful recv, which may hold fewer than cap bytes. Closed covers the
// peer's orderly end, a lost connection and a local Shutdown.
TIoResult TTcpStream::ReadSomeUntil(void* buf, size_t cap, size_t& got,
                                    const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  got = 0;
  if (fd_ < 0 || shutdown_.load()) return TIoResult::Closed;
  // A recv of zero bytes returns 0, which the code below would take for a closed connection.
  if (cap == 0) return TIoResult::Ok;
  for (;;) {
    if (deadline && !WaitReady(fd_, POLLIN, deadline)) return TIoResult::Timeout;
    // Readiness can turn out false, and a blocking recv would then overrun the deadline. With
    // MSG_DONTWAIT it yields EAGAIN and the loop waits again.
    ssize_t r = ::recv(fd_, buf, cap, deadline ? MSG_DONTWAIT : 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return TIoResult::Ok;
    }
    if (r == 0) return TIoResult::Closed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // An error that follows a local Shutdown counts as the expected end, whatever its code.
    if (IsConnectionGone(errno) || shutdown_.load()) return TIoResult::Closed;
    throw ESocketError("recv from " + peerAddress_, errno);
  }
}

TIoResult TTcpStream::WriteAll(std::string_view bytes, TTimeout stallTimeout) {
  const std::string_view one[1] = {bytes};
  return WriteAll(std::span<const std::string_view>(one), stallTimeout);
}

// Sends the pieces in order as one byte run without copying them, so their memory must stay valid
// until the call returns. After Timeout or Closed, part of the data may already have gone out, and
// the result does not say how much.
TIoResult TTcpStream::WriteAll(std::span<const std::string_view> pieces, TTimeout stallTimeout) {
  if (fd_ < 0 || shutdown_.load()) return TIoResult::Closed;
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  // sendmsg does not modify the data; the const_cast is there because iovec has a non-const
  // pointer. Empty pieces are left out.
  for (std::string_view s : pieces)
    if (!s.empty()) iov.push_back({const_cast<char*>(s.data()), s.size()});
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // The kernel rejects a message with more than IOV_MAX entries, so a longer list goes out over
    // several rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The deadline is made anew for each wait, so it limits a stall and not the whole write: a
        // slow peer that keeps taking data can exceed stallTimeout in total.
        if (!WaitReady(fd_, POLLOUT, DeadlineOf(stallTimeout))) return TIoResult::Timeout;
        continue;
      }
      if (IsConnectionGone(errno) || shutdown_.load()) return TIoResult::Closed;
      throw ESocketError("send to " + peerAddress_, errno);
    }
    // Drops the entries that went out whole and trims the one cut in the middle. With pieces of 8
    // and 100 bytes and 50 sent, the first is dropped, 42 remain to account for, and the second
    // continues at offset 42 with 58 bytes.
    auto left = static_cast<size_t>(r);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return TIoResult::Ok;
}

// SIOCOUTQ on a TCP socket also counts bytes sent but not yet acknowledged by the peer. -1 means
// the count could not be read.
int TTcpStream::UnsentBytes() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

void TTcpStream::Shutdown() {
  if (fd_ < 0) return;
  // Set before the system call, so a thread woken by it already sees the flag. The descriptor
  // stays open, since closing it here could let its number be reused under a thread still in recv
  // or sendmsg.
  shutdown_.store(true);
  ::shutdown(fd_, SHUT_RDWR);  // ENOTCONN after the peer left is fine
}

void TTcpStream::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close harmless and lets the other methods see that there is no socket.
    fd_ = -1;
  }
}

// -------------------------------------------------------------- TTcpListener

TTcpListener::TTcpListener(const std::string& bindAddress, uint16_t port, int backlog) {
  const std::string where = EndpointText(bindAddress, port);
  sockaddr_in sa = MakeSockaddr(bindAddress, port);
  // Non-blocking, so that accept4 returns EAGAIN instead of hanging when a client leaves after
  // poll reported it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw ESocketError("socket", errno);
  // The destructor does not run for a constructor that throws, so the descriptors opened so far
  // are closed in the handler.
  try {
    // Allows binding again while connections of an earlier listener on this port linger in
    // TIME_WAIT.
    SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw ESocketError("bind " + where, errno);
    if (::listen(fd_, backlog) != 0) throw ESocketError("listen " + where, errno);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw ESocketError("eventfd", errno);
    // Reads back the real endpoint, so a request for port 0 ends with the port the kernel chose in
    // port_.
    const sockaddr_in bound = LocalSockaddr(fd_);
    port_ = ntohs(bound.sin_port);
    address_ = AddressText(bound.sin_addr);
  } catch (...) {
    ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    throw;
  }
}

TTcpListener::~TTcpListener() {
  ::close(fd_);
  ::close(wakeFd_);
}

// Waits without limit for a client or for Stop. When both are pending Stop wins, because the wake
// descriptor is examined first.
std::optional<TTcpStream> TTcpListener::Accept() {
  for (;;) {
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ESocketError("poll", errno);
    }
    if (p[0].revents) return std::nullopt;  // the wake counter stays set: later calls return too
    if (!p[1].revents) continue;
    // On Linux an accepted socket does not inherit O_NONBLOCK, so the stream starts out blocking,
    // as its reads without a deadline need.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The client may have given up between poll and accept.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
          errno == EPROTO || errno == EPERM)
        continue;
      throw ESocketError("accept", errno);
    }
    // The result is ignored: a connection without TCP_NODELAY still works.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TTcpStream(fd);
  }
}

// Adds 1 to the eventfd counter. Accept does not read it back, so the listener stays stopped for
// good.
void TTcpListener::Stop() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;  // a full counter already wakes every waiter
}

// Shortages of descriptors, buffers or memory can pass once something is released. The listening
// socket itself is still usable, so a caller can wait and call Accept again.
bool IsTransientAcceptError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// ---------------------------------------------------------------- TUdpSocket

TUdpSocket::TUdpSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw ESocketError("socket", errno);
}

TUdpSocket::~TUdpSocket() { ::close(fd_); }

void TUdpSocket::Bind(const std::string& address, uint16_t port, bool reuseAddress) {
  // Has to come before bind, which is where the kernel checks for an address already in use.
  if (reuseAddress) SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  sockaddr_in sa = MakeSockaddr(address, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw ESocketError("bind " + EndpointText(address, port), errno);
}

// Takes effect for a bind that comes later, so call it before Bind; the other sockets on the port
// need the option too.
void TUdpSocket::SharePort() { SetIntOption(fd_, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"); }

void TUdpSocket::ReceiveOnlyFrom(const std::string& address) {
  // Port 0: the kernel matches the sender's address alone.
  sockaddr_in sa = MakeSockaddr(address, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw ESocketError("connect " + address, errno);
}

// Has the kernel drop unwanted datagrams before they take up receive buffer. A datagram is kept if
// it matches one of the senders or, failing that, the payload word; a filter with neither drops
// everything. A new filter replaces the one before it, and nullopt removes it.
void TUdpSocket::SetReceiveFilter(const std::optional<TUdpReceiveFilter>& filter) {
  if (!filter) {
    // The kernel ignores the value but insists on an argument at least the size of an int.
    int unused = 0;
    // ENOENT: no filter was set.
    if (::setsockopt(fd_, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 && errno != ENOENT)
      throw ESocketError("SO_DETACH_FILTER", errno);
    return;
  }
  // A classic socket filter. On a UDP socket it sees the datagram from its
  // UDP header (offset 0: the source port); the IPv4 header is reached
  // through SKF_NET_OFF. It returns how many bytes to keep: 0 drops.
  constexpr uint32_t kUdpHeader = 8;
  constexpr uint32_t kKeep = 0xffffffffu;
  std::vector<sock_filter> code;
  const auto op = [&](uint16_t c, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) { code.push_back({c, jt, jf, k}); };
  for (const TUdpSender& s : filter->senders) {
    // Filter loads deliver values in host byte order, so the address is converted to match, and
    // s.port is compared as it stands.
    const uint32_t ip = ntohl(ParseAddress(s.address, "filter address").s_addr);
    // Byte 12 of the IPv4 header is where the source address starts.
    op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12));
    if (s.port == 0) {
      // Not this address: on to the next sender.
      op(BPF_JMP | BPF_JEQ | BPF_K, ip, 0, 1);
      op(BPF_RET | BPF_K, kKeep);
    } else {
      // Jump distances count from the following instruction: a wrong address skips the three that
      // load the port, compare it and keep the datagram, landing on the next sender. Adding an
      // instruction to this block means changing the distance.
      op(BPF_JMP | BPF_JEQ | BPF_K, ip, 0, 3);
      op(BPF_LD | BPF_H | BPF_ABS, 0);
      // A wrong port skips just the return, which again leads to the next sender.
      op(BPF_JMP | BPF_JEQ | BPF_K, s.port, 0, 1);
      op(BPF_RET | BPF_K, kKeep);
    }
  }
  // Reached when no sender matched, so the word admits datagrams from any address. payloadWordAt
  // counts from the start of the payload: 4 reads at offset 12 from the UDP header.
  if (filter->payloadWord) {
    // A datagram too short for the word ends the program, dropped.
    op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(kUdpHeader + filter->payloadWordAt));
    op(BPF_JMP | BPF_JEQ | BPF_K, *filter->payloadWord, 0, 1);
    op(BPF_RET | BPF_K, kKeep);
  }
  // Whatever matched nothing above is dropped.
  op(BPF_RET | BPF_K, 0);
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    throw ESocketError("SO_ATTACH_FILTER", errno);
}

uint16_t TUdpSocket::LocalPort() const { return ntohs(LocalSockaddr(fd_).sin_port); }

std::string TUdpSocket::LocalAddress() const { return AddressText(LocalSockaddr(fd_).sin_addr); }

// A dotted address is used directly. A name is looked up again on each call, which can block, so
// callers that send often do better to pass an address.
void TUdpSocket::SendTo(const std::string& host, uint16_t port, std::string_view data) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
    std::optional<std::string> resolved = net::ResolveIPv4(host);
    if (!resolved) throw ESocketError("Cannot resolve host \"" + host + "\"");
    a = ParseAddress(*resolved, "resolved address");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = a;
  for (;;) {
    ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A datagram is sent whole or not at all, so there is no partial count to handle.
    if (r >= 0) return;
    if (errno == EINTR) continue;
    throw ESocketError("sendto " + AddressText(a) + ":" + std::to_string(port), errno);
  }
}

// nullopt means that time ran out or Shutdown was called. An empty datagram is a valid result with
// empty data.
std::optional<TDatagram> TUdpSocket::ReceiveFrom(size_t maxBytes, TTimeout timeout) {
  const auto deadline = DeadlineOf(timeout);
  TDatagram d;
  // Allocated at full size up front, so maxBytes is the memory cost of a call even for a small
  // datagram.
  d.data.resize(maxBytes);
  for (;;) {
    if (shutdown_.load()) return std::nullopt;
    if (deadline && !WaitReady(fd_, POLLIN, deadline)) return std::nullopt;
    sockaddr_in from{};
    iovec iov{d.data.data(), d.data.size()};
    // Rebuilt on each pass, because recvmsg writes the name length and flags back into it.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t r = ::recvmsg(fd_, &msg, deadline ? MSG_DONTWAIT : 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (shutdown_.load()) return std::nullopt;
      throw ESocketError("recvfrom", errno);
    }
    // After Shutdown the kernel wakes the receiver with an empty read.
    if (shutdown_.load()) return std::nullopt;
    d.data.resize(static_cast<size_t>(r));
    // recvmsg drops what does not fit: with maxBytes 1500, a 2000-byte datagram gives 1500 bytes
    // and truncated set.
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    d.address = AddressText(from.sin_addr);
    d.port = ntohs(from.sin_port);
    return d;
  }
}

// Until this is on, the kernel refuses sends to a broadcast address with EACCES.
void TUdpSocket::SetBroadcast(bool on) { SetIntOption(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SO_BROADCAST"); }

// The interface is named by its own local address, and the choice affects outgoing multicast;
// JoinGroup picks the receiving interface separately.
void TUdpSocket::SetMulticastInterface(const std::string& interfaceAddress) {
  in_addr a = ParseAddress(interfaceAddress, "IP_MULTICAST_IF");
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
    throw ESocketError("IP_MULTICAST_IF " + interfaceAddress, errno);
}

void TUdpSocket::SetMulticastTtl(int ttl) { SetIntOption(fd_, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL"); }

// On Linux this is a setting of the sender: it decides whether members on this same host get a
// copy of what this socket sends.
void TUdpSocket::SetMulticastLoop(bool on) {
  SetIntOption(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0, "IP_MULTICAST_LOOP");
}

namespace {
ip_mreq MakeMembership(const std::string& group, const std::string& interfaceAddress) {
  ip_mreq m{};
  m.imr_multiaddr = ParseAddress(group, "multicast group");
  // With no interface given, the kernel picks one by its routing.
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!interfaceAddress.empty()) m.imr_interface = ParseAddress(interfaceAddress, "interface");
  return m;
}
}  // namespace

// The membership belongs to this socket and ends when it is closed.
void TUdpSocket::JoinGroup(const std::string& group, const std::string& interfaceAddress) {
  ip_mreq m = MakeMembership(group, interfaceAddress);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    throw ESocketError("join " + group, errno);
}

// Pass the same group and interface as for JoinGroup, since the kernel looks the membership up by
// both.
void TUdpSocket::LeaveGroup(const std::string& group, const std::string& interfaceAddress) {
  ip_mreq m = MakeMembership(group, interfaceAddress);
  if (::setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0)
    throw ESocketError("leave " + group, errno);
}

void TUdpSocket::SetDontFragment(bool on) {
  // With the option on, a datagram larger than the path MTU makes the send fail with EMSGSIZE;
  // off, it may be fragmented.
  SetIntOption(fd_, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT, "IP_MTU_DISCOVER");
}

void TUdpSocket::Shutdown() {
  // Set first, so that a reader woken by the shutdown finds the flag and returns nullopt instead
  // of an empty datagram.
  shutdown_.store(true);
  // An unbound UDP socket answers ENOTCONN but the kernel still wakes its readers.
  ::shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------- helpers

namespace net {

namespace {

// The library's global setup must not run in two threads at once. call_once also makes gAresReady
// visible to every caller that returns from it.
std::once_flag gAresInit;
bool gAresReady = false;

// Lives on the stack of ResolveIPv4 and is filled by the callback. done without an address means
// that the lookup ended in failure.
struct TAresResult {
  bool done = false;
  std::optional<std::string> address;
};

// Called by c-ares when a lookup ends, including when its channel is destroyed. Takes the first
// IPv4 address in the list; the list belongs to the callback, which frees it.
void AresAnswered(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* out = static_cast<TAresResult*>(arg);
  out->done = true;
  if (status == ARES_SUCCESS && result) {
    for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET && n->ai_addr) {
        out->address = AddressText(reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr);
        break;
      }
    }
  }
  if (result) ares_freeaddrinfo(result);
}

}  // namespace

// Names are looked up with c-ares on the caller's thread: the lookup is
// driven by poll until it answers or the deadline passes, and destroying the
// channel cancels whatever is still in flight. No resolver thread outlives
// the call.
std::optional<std::string> ResolveIPv4(const std::string& host, std::chrono::milliseconds timeout) {
  if (host.empty()) return std::nullopt;
  in_addr a{};
  // A dotted address is returned at once, without c-ares and without using any of the timeout.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return AddressText(a);

  std::call_once(gAresInit, [] { gAresReady = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; });
  if (!gAresReady) return std::nullopt;

  ares_options options{};
  // Each try waits at most the whole budget; the deadline below bounds the rest.
  options.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
  options.tries = 2;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) return std::nullopt;

  TAresResult result;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // The callback may already run inside this call, so result has to exist before it, and the loop
  // below may find done set from the start.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &AresAnswered, &result);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!result.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Returns a bit mask that tells which entries of socks are in use and for what. The set can
    // change after any processing, so it is fetched again on each pass.
    const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval tvMax{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval tv{};
    // Gives the shorter of the remaining budget and the time to c-ares's own next retry, so poll
    // wakes in time for either. 1500 ms left goes in as 1 s and 500000 us.
    const timeval* next = ares_timeout(channel, &tvMax, &tv);
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    if (fds.empty()) {
      // Nothing to wait on (the answer came from the hosts file, or the
      // lookup failed at once): let c-ares run its timers.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      // Sleeps at least 1 ms, since a wait of 0 would turn this loop into a busy one.
      if (!result.done) ::poll(nullptr, 0, std::max(1, waitMs));
      continue;
    }
    const int n = ::poll(fds.data(), fds.size(), std::max(0, waitMs));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      // No socket is ready, but the call still lets c-ares resend or give up on queries whose time
      // has passed.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hangups are passed on as readable, so that c-ares attempts the read and learns
      // of the failure.
      const ares_socket_t readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      const ares_socket_t writable = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
      if (readable != ARES_SOCKET_BAD || writable != ARES_SOCKET_BAD) ares_process_fd(channel, readable, writable);
    }
  }
  // Cancels a lookup still running; its callback runs now, with result alive.
  ares_destroy(channel);
  // Still empty when the lookup failed, was cancelled at the deadline or found no IPv4 address;
  // the caller cannot tell these apart.
  return result.address;
}

bool IsIPv4Literal(std::string_view text) {
  in_addr a{};
  // The copy supplies the terminating zero that inet_pton needs and a string_view does not
  // promise.
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

namespace {
std::optional<unsigned> FirstOctet(std::string_view address) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr) >> 24;
}
}  // namespace

// Text that is not an address gives nullopt, which compares unequal to 127, so the answer is
// false.
bool IsLoopbackAddress(std::string_view address) { return FirstOctet(address) == 127u; }

bool IsMulticastAddress(std::string_view address) {
  auto o = FirstOctet(address);
  return o && *o >= 224 && *o <= 239;
}

// Gives one entry per IPv4 address, so an interface with two addresses appears twice. Interfaces
// that are down are listed too, with isUp false.
std::vector<TLocalInterface> LocalIPv4Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw ESocketError("getifaddrs", errno);
  std::vector<TLocalInterface> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so that test has to come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    TLocalInterface n;
    n.name = i->ifa_name ? i->ifa_name : "";
    in_addr addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    in_addr mask{};
    if (i->ifa_netmask) mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
    in_addr network{addr.s_addr & mask.s_addr};
    in_addr broadcast{network.s_addr | ~mask.s_addr};
    n.address = AddressText(addr);
    n.netmask = AddressText(mask);
    n.network = AddressText(network);
    n.broadcast = AddressText(broadcast);
    n.isUp = (i->ifa_flags & IFF_UP) != 0;
    n.isLoopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // The broadcast address above is computed for every entry; this flag tells whether the
    // interface can use it.
    n.supportsBroadcast = (i->ifa_flags & IFF_BROADCAST) != 0;
    out.push_back(std::move(n));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace net
