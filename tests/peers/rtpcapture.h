// A receiver of RTP, RTCP and Polycom paging datagrams as a phone or a
// speaker on the network would see them: a UDP socket on 127.0.0.1 (or a
// group, inside a test's own network namespace) that records every datagram
// with its arrival time, and parsers of the packet layouts. It speaks plain
// POSIX sockets and decodes the bytes itself, so a fault in the server's
// socket or packet code cannot hide behind the same fault here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct TCapturedDatagram {
  std::string data;
  // Arrival as the kernel stamped it (CLOCK_REALTIME), so receiver thread
  // wake-up delays do not blur the measured intervals.
  std::chrono::nanoseconds kernelTime{0};
  // The same moment on the steady clock, the one the other peers stamp with
  // (when the kernel gave no stamp: when the receiver thread read it).
  std::chrono::steady_clock::time_point arrival;
  std::string fromAddress;
  uint16_t fromPort = 0;
  int ttl = -1;  // the IP TTL it arrived with; -1 when the kernel did not say
};

class TUdpCapture {
 public:
  // Binds address:port ("" for every address, port 0 for a free one) and
  // records until destroyed. Throws std::runtime_error when it cannot bind.
  explicit TUdpCapture(uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~TUdpCapture();
  TUdpCapture(const TUdpCapture&) = delete;
  TUdpCapture& operator=(const TUdpCapture&) = delete;

  uint16_t Port() const { return port_; }
  // Joins a group on the interface with this address ("" any).
  void JoinGroup(const std::string& group, const std::string& interfaceAddress = "");

  std::vector<TCapturedDatagram> Datagrams() const;
  size_t Count() const;
  void Clear();
  // True once at least n datagrams arrived.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;
  // True once nothing arrived for `quiet` after at least one datagram and
  // nothing waits in the socket unread.
  bool WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;

 private:
  void Run();
  // A datagram waits in the socket, not yet read.
  bool Pending() const;

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  std::vector<TCapturedDatagram> got_;
  std::thread thread_;
};

// An RTP port and the RTCP port above it, both recorded. The RTP port is
// even, as RTP senders expect.
class TRtpCapture {
 public:
  explicit TRtpCapture(const std::string& address = "127.0.0.1");
  // Exactly basePort and basePort + 1; throws std::runtime_error when taken.
  TRtpCapture(uint16_t basePort, const std::string& address);
  uint16_t Port() const { return rtp_->Port(); }
  TUdpCapture& Rtp() { return *rtp_; }
  TUdpCapture& Rtcp() { return *rtcp_; }

 private:
  std::unique_ptr<TUdpCapture> rtp_;
  std::unique_ptr<TUdpCapture> rtcp_;
};

struct TRtpPacket {
  int version = 0;
  bool padding = false;
  bool extension = false;
  int csrcCount = 0;
  bool marker = false;
  int payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string payload;
};
// nullopt when the datagram is shorter than the header it announces.
std::optional<TRtpPacket> ParseRtp(std::string_view datagram);

struct TRtcpPacket {
  int version = 0;
  int count = 0;  // reception reports or source chunks
  int packetType = 0;
  int lengthWords = 0;
  uint32_t ssrc = 0;
  std::string body;  // after the SSRC, up to the packet's announced end
};
// The packets of a compound RTCP datagram; empty when a length runs past
// the datagram.
std::vector<TRtcpPacket> ParseRtcp(std::string_view datagram);

struct TRtcpSenderReport {
  uint32_t ntpSeconds = 0;
  uint32_t ntpFraction = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};
std::optional<TRtcpSenderReport> ParseSenderReport(const TRtcpPacket& p);
// The CNAME item of a source description: its text up to the first zero.
std::optional<std::string> ParseSdesCName(const TRtcpPacket& p);

struct TPolycomPacket {
  int opcode = 0;
  int channel = 0;
  std::string hostSerial;  // 4 characters
  std::string callerId;
  // Transmit packets only.
  int codec = -1;
  int flags = -1;
  uint32_t sampleCount = 0;
  std::string audio;  // previous payload (when any) and this packet's payload
};
// nullopt when the datagram is not a paging packet of the layout phones read.
std::optional<TPolycomPacket> ParsePolycom(std::string_view datagram);
