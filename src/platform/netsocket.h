// The one socket layer every network peer of the server stands on: TCP
// listeners and streams, unconnected UDP sockets and a few IPv4 helpers.
//
// Error policy, the same in every class here: a failure of the system (a
// socket that cannot be made, bound or configured, a UDP send the kernel
// refuses, a name that cannot be resolved for a connect) throws ESocketError
// with the errno text. The ordinary ends of an exchange are results, not
// exceptions: a TCP read or write reports Closed when the peer went away or
// the connection was shut down, Timeout when its time ran out.
//
// SIGPIPE never reaches the process: every send uses MSG_NOSIGNAL.
// Timeouts here are real elapsed time (poll), never the injected clock:
// the kernel cannot wait on a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ESocketError : public std::runtime_error {
 public:
  // errnum 0 means the failure has no errno (for example a name that does not
  // resolve); otherwise the message ends with the errno text.
  explicit ESocketError(const std::string& context, int errnum = 0);
  int Errno() const { return errno_; }

 private:
  int errno_;
};

enum class TIoResult {
  Ok,       // everything asked for was read or written
  Closed,   // the peer closed or reset the connection, or it was shut down here
  Timeout,  // the time given ran out first
};

using TTimeout = std::optional<std::chrono::milliseconds>;  // nullopt: wait forever

// One connected TCP stream. Thread use: one reader and one writer may work
// at the same time, and Shutdown may be called from any thread to unblock
// both; Close and destruction need every other user to be done.
class TTcpStream {
 public:
  TTcpStream() = default;
  // Adopts a connected socket.
  explicit TTcpStream(int fd);
  ~TTcpStream();
  TTcpStream(TTcpStream&& other) noexcept;
  TTcpStream& operator=(TTcpStream&& other) noexcept;
  TTcpStream(const TTcpStream&) = delete;
  TTcpStream& operator=(const TTcpStream&) = delete;

  // Connects to host (dotted IPv4 or a name, resolved within the timeout) on
  // port. localAddress, when given, is bound first, so the connection leaves
  // from that address (tests use 127.0.0.2 to look like a remote machine).
  static TTcpStream Connect(const std::string& host, uint16_t port,
                            std::chrono::milliseconds timeout,
                            const std::string& localAddress = "");

  bool IsValid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Reads exactly n bytes. With a timeout the whole read must end within it.
  // *got, when given, receives how many bytes arrived (also on Closed and
  // Timeout), so a caller can tell a quiet line from a message cut short.
  TIoResult ReadExact(void* buf, size_t n, TTimeout timeout = std::nullopt, size_t* got = nullptr);
  // Reads whatever is available, at least one byte, at most cap.
  TIoResult ReadSome(void* buf, size_t cap, size_t& got, TTimeout timeout = std::nullopt);
  // Writes every byte of every piece in order. stallTimeout bounds the wait
  // for the peer to take more data (not the whole write), so a large file to
  // a slow but reading peer still goes through while a peer that stopped
  // reading is given up. On Closed or Timeout a part may have been written.
  TIoResult WriteAll(std::span<const std::string_view> pieces, TTimeout stallTimeout = std::nullopt);
  TIoResult WriteAll(std::string_view bytes, TTimeout stallTimeout = std::nullopt);

  // Shuts both directions down; blocked reads and writes on other threads
  // return Closed. Safe to call from any thread, any number of times.
  void Shutdown();
  bool IsShutDown() const { return shutdown_.load(); }
  // Bytes written that the kernel has not sent yet; -1 when it cannot say.
  int UnsentBytes() const;
  // Closes the socket. Not safe while another thread uses the stream.
  void Close();

  // Addresses as seen when the connection was made, dotted IPv4, never
  // normalised (a client bound to 127.0.0.2 stays 127.0.0.2).
  const std::string& PeerAddress() const { return peerAddress_; }
  uint16_t PeerPort() const { return peerPort_; }
  const std::string& LocalAddress() const { return localAddress_; }
  uint16_t LocalPort() const { return localPort_; }

 private:
  void ReadAddresses();
  TIoResult ReadSomeUntil(void* buf, size_t cap, size_t& got,
                          const std::optional<std::chrono::steady_clock::time_point>& deadline);

  int fd_ = -1;
  std::atomic<bool> shutdown_{false};
  std::string peerAddress_;
  uint16_t peerPort_ = 0;
  std::string localAddress_;
  uint16_t localPort_ = 0;
};

// A listening TCP socket with SO_REUSEADDR, so a server can listen again on
// its port at once after a stop. Accept blocks until a client comes or Stop.
class TTcpListener {
 public:
  // bindAddress "" or "0.0.0.0" listens on every interface; port 0 takes a
  // free port (see Port()). Throws ESocketError when the port is taken.
  TTcpListener(const std::string& bindAddress, uint16_t port, int backlog = 64);
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

  // The next connection, or nullopt once Stop was called (then every later
  // call returns nullopt too). Aborted handshakes are skipped. Other failures
  // (out of descriptors, ...) throw ESocketError; see IsTransientAcceptError.
  std::optional<TTcpStream> Accept();
  // Wakes Accept on any thread and makes it return nullopt. The socket stays
  // open until destruction.
  void Stop();

 private:
  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::string address_;
};

// Accept failures that pass once resources free up (descriptors, memory);
// a server waits a little and accepts again rather than stop listening.
bool IsTransientAcceptError(int errnum);

struct TDatagram {
  std::string data;
  std::string address;  // sender, dotted IPv4
  uint16_t port = 0;
  bool truncated = false;  // the datagram was longer than the buffer given
};

// A sender a filtered UDP socket takes datagrams from: a dotted IPv4
// address, from one port or (port 0) from any.
struct TUdpSender {
  std::string address;
  uint16_t port = 0;
  bool operator==(const TUdpSender&) const = default;
};

// What a UDP socket takes: datagrams of the senders listed, and, when
// payloadWord is set, any datagram whose payload holds that 32-bit word
// (big-endian) at payloadWordAt.
struct TUdpReceiveFilter {
  std::vector<TUdpSender> senders;
  std::optional<uint32_t> payloadWord;
  size_t payloadWordAt = 0;
  bool operator==(const TUdpReceiveFilter&) const = default;
};

// An unconnected IPv4 UDP socket. One receiver and any number of senders may
// use it at once; Shutdown wakes a blocked receiver.
class TUdpSocket {
 public:
  TUdpSocket();  // throws ESocketError
  ~TUdpSocket();
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  // address "" binds every interface; port 0 takes a free port. reuseAddress
  // lets several receivers of one multicast group share the port.
  void Bind(const std::string& address, uint16_t port, bool reuseAddress = false);
  // Before Bind: lets later sockets of this user bind the same address and
  // port when they share it too (SO_REUSEPORT).
  void SharePort();
  // After Bind: takes only what address sends, from any of its ports. Of
  // sockets sharing a port, the kernel hands such a socket its sender's
  // datagrams, and everyone else's to the others, before anything is read.
  void ReceiveOnlyFrom(const std::string& address);
  // After Bind: the kernel drops every datagram filter does not take
  // before anything reads it (a socket filter; datagrams already queued
  // stay). Another call replaces it; nullopt takes every sender again.
  void SetReceiveFilter(const std::optional<TUdpReceiveFilter>& filter);
  uint16_t LocalPort() const;
  std::string LocalAddress() const;

  // Sends one datagram. host should be a dotted address: a name is resolved
  // on every call (bounded by kResolveTimeout), so loops resolve once first.
  void SendTo(const std::string& host, uint16_t port, std::string_view data);
  // The next datagram, or nullopt when the timeout ran out or after Shutdown.
  std::optional<TDatagram> ReceiveFrom(size_t maxBytes = 65536, TTimeout timeout = std::nullopt);

  void SetBroadcast(bool on);
  // The interface multicast datagrams leave from, by its IPv4 address.
  void SetMulticastInterface(const std::string& interfaceAddress);
  void SetMulticastTtl(int ttl);
  void SetMulticastLoop(bool on);
  // interfaceAddress "" lets the kernel choose the interface.
  void JoinGroup(const std::string& group, const std::string& interfaceAddress = "");
  void LeaveGroup(const std::string& group, const std::string& interfaceAddress = "");
  // Sets the don't-fragment bit (path MTU discovery "do"); off lets the
  // kernel fragment.
  void SetDontFragment(bool on);

  void Shutdown();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> shutdown_{false};
};

namespace net {

constexpr std::chrono::milliseconds kResolveTimeout{5000};

// The first IPv4 address of host as dotted text; a dotted address comes back
// as it is. nullopt when the name does not resolve within the timeout (the
// lookup is then cancelled; nothing of it runs on after the call).
std::optional<std::string> ResolveIPv4(const std::string& host,
                                       std::chrono::milliseconds timeout = kResolveTimeout);

// Strict dotted-quad checks (four numbers 0..255).
bool IsIPv4Literal(std::string_view text);
// 127.0.0.0/8.
bool IsLoopbackAddress(std::string_view address);
// First octet 224..239.
bool IsMulticastAddress(std::string_view address);

struct TLocalInterface {
  std::string name;       // "eth0"
  std::string address;    // "192.168.1.20"
  std::string netmask;    // "255.255.255.0"
  std::string network;    // address AND mask
  std::string broadcast;  // network OR inverted mask
  bool isUp = false;
  bool isLoopback = false;
  bool supportsBroadcast = false;
};

// Every IPv4 address of this machine's interfaces, in the system's order.
// Throws ESocketError when the list cannot be read.
std::vector<TLocalInterface> LocalIPv4Interfaces();

}  // namespace net
