// The per-device links the Barix device list keeps: a TCP client to one
// host and port that one stream at a time owns, and a UDP client that sends
// a datagram and takes the reply from that host and port only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netsocket.h"

class TTcpClient {
 public:
  TTcpClient(std::string host, uint16_t port, std::chrono::milliseconds connectTimeout);
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  std::string Host() const;
  uint16_t Port() const;
  void SetPort(uint16_t port);
  void SetConnectTimeout(std::chrono::milliseconds timeout);

  // Makes the caller the link's owner and returns its token. A later Take
  // preempts the earlier owner: its connection is closed and its writes fail
  // from then on, so two streams never interleave bytes on one device.
  uint64_t Take();
  bool Owns(uint64_t token) const;
  // Connects when not connected (owner only); true when connected after.
  bool Connect(uint64_t token, std::string* error = nullptr);
  bool Connected() const;
  // Writes every byte (owner only); a stall longer than stallTimeout, a
  // closed connection or a lost ownership give false.
  bool Write(uint64_t token, std::string_view bytes, std::chrono::milliseconds stallTimeout);
  // Closes the connection when token still owns the link.
  void Disconnect(uint64_t token);

 private:
  mutable std::mutex lock_;
  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds connectTimeout_;
  uint64_t owner_ = 0;
  uint64_t lastToken_ = 0;
  std::shared_ptr<TTcpStream> stream_;
};

class TUdpClient {
 public:
  TUdpClient(std::string host, uint16_t port);
  std::string Host() const;
  uint16_t Port() const;
  void SetHost(const std::string& host);

  // Sends data and waits up to timeout for a datagram from the client's host
  // and port; datagrams from anywhere else are ignored. nullopt when none came
  // or the send failed (error, when given, says why).
  std::optional<std::string> Exchange(std::string_view data, std::chrono::milliseconds timeout,
                                      std::string* error = nullptr);
  // Sends data without waiting for a reply.
  bool Send(std::string_view data, std::string* error = nullptr);

 private:
  mutable std::mutex lock_;
  std::string host_;
  uint16_t port_;
};

// One ICMP echo request to host (an unprivileged ping socket); true when the
// echo reply came within timeout. false with error set when the request
// could not be made (no ping rights, no such host).
bool IcmpEcho(const std::string& host, std::chrono::milliseconds timeout, std::string& error);
