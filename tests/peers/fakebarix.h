// A Barix IP audio device on loopback, as the server sees one: a TCP audio
// sink (the conn link), UDP and RTP audio sinks with RTCP on the next port,
// and the command listener on UDP and TCP that answers "c=" commands and the
// presence probes. The ports come from one structure so a test can move
// them; 0 takes a free port (the first sink decides, and the others try the
// same number on the device's own address).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/rtpcapture.h"
#include "platform/netsocket.h"

struct TFakeBarixPorts {
  uint16_t tcpaudio = 0;
  uint16_t udpaudio = 0;
  uint16_t rtpaudio = 0;  // RTCP arrives on rtpaudio + 1
  uint16_t udpcommand = 0;
  uint16_t tcpcommand = 0;
};

// A UDP port that records what arrives and may answer each datagram.
class TFakeUdpPort {
 public:
  // answer(datagram) gives the reply, or nullopt to stay silent.
  using TAnswer = std::function<std::optional<std::string>(const std::string&)>;
  TFakeUdpPort(const std::string& address, uint16_t port, TAnswer answer = {});
  ~TFakeUdpPort();
  uint16_t Port() const { return port_; }
  std::vector<TDatagram> Received() const;
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;
  void SetAnswer(TAnswer answer);

 private:
  void Run();
  TUdpSocket socket_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<TDatagram> received_;
  TAnswer answer_;
};

// A TCP listener that keeps the bytes of every connection and may answer
// each CR-ended line and write lines of its own to the open connections.
class TFakeTcpPort {
 public:
  using TAnswer = std::function<std::optional<std::string>(const std::string&)>;
  TFakeTcpPort(const std::string& address, uint16_t port, TAnswer answer = {});
  ~TFakeTcpPort();
  uint16_t Port() const { return listener_.Port(); }
  // Every byte received, connections in the order they were accepted.
  std::string Bytes() const;
  std::vector<std::string> Connections() const;
  int ConnectionCount() const;
  int OpenConnections() const;
  // The most connections the peer held open at once, as each new one was
  // accepted (a connection the peer has already closed is not counted, even
  // when its last bytes are still being read).
  int PeakOpen() const;
  bool WaitForBytes(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // Writes text to every open connection; false when none is open.
  bool Send(const std::string& text);
  // Closes every open connection (the device goes away).
  void DropConnections();
  void SetAnswer(TAnswer answer);

 private:
  struct TConn {
    std::shared_ptr<TTcpStream> stream;
    std::string bytes;
    bool open = true;
  };
  void Accept();
  void Serve(std::shared_ptr<TConn> conn);
  TTcpListener listener_;
  std::thread acceptThread_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<TConn>> conns_;
  std::vector<std::thread> threads_;
  TAnswer answer_;
  int peakOpen_ = 0;
};

class TFakeBarix {
 public:
  explicit TFakeBarix(const std::string& address = "127.0.0.1", TFakeBarixPorts ports = {});
  const std::string& Address() const { return address_; }
  TFakeBarixPorts Ports() const;

  TFakeTcpPort& TcpAudio() { return *tcpaudio_; }
  TUdpCapture& UdpAudio() { return *udpaudio_; }
  TUdpCapture& RtpAudio() { return *rtpaudio_; }
  TUdpCapture& Rtcp() { return *rtcp_; }
  TFakeUdpPort& UdpCommands() { return *udpcommand_; }
  TFakeTcpPort& TcpCommands() { return *tcpcommand_; }
  // Which presence probes are answered ("c=65535" and "Q"); both at start.
  void SetProbeAnswers(bool answerC, bool answerQ);

 private:
  std::optional<std::string> AnswerUdp(const std::string& datagram);
  std::string address_;
  std::atomic<bool> answerC_{true};
  std::atomic<bool> answerQ_{true};
  std::unique_ptr<TFakeTcpPort> tcpaudio_;
  std::unique_ptr<TUdpCapture> udpaudio_;
  std::unique_ptr<TUdpCapture> rtpaudio_;
  std::unique_ptr<TUdpCapture> rtcp_;
  std::unique_ptr<TFakeUdpPort> udpcommand_;
  std::unique_ptr<TFakeTcpPort> tcpcommand_;
};

// Fakes on several addresses sharing one set of ports, as the server's fixed
// device ports expect. A port drawn free on the first address may be taken on
// another (a socket bound to every address holds it), so the ports are drawn
// again until every address binds them.
std::vector<std::unique_ptr<TFakeBarix>> MakeFakeBarixGroup(const std::vector<std::string>& addresses);
