// A remote client, paging station or PC client as the servers see it: a TCP
// connection to 127.0.0.1 exchanging length-prefixed frames. It encodes and
// decodes frames itself (not through the server's framing code), so a fault
// there cannot hide behind the same fault here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netsocket.h"

class TFramedTestClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  // Connects to 127.0.0.1:port. localAddress, when given (e.g. "127.0.0.2"),
  // is bound first so the server sees the client at that address. Throws
  // ESocketError when the server does not answer.
  explicit TFramedTestClient(uint16_t port, const std::string& localAddress = "",
                             std::string codepage = "CP1252");

  // One frame holding the UTF-8 text converted to the code page.
  bool Send(std::string_view text);
  // One frame holding these bytes as they are.
  bool SendBytes(std::string_view bytes);
  // Bytes with no framing: malformed lengths, frames split or glued together.
  bool SendRaw(std::string_view bytes);
  // The 4-byte big-endian length header for n.
  static std::string Header(int32_t n);

  // The next frame as UTF-8 text, or nullopt when none came whole in time or
  // the server closed the connection.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = kDefaultWait);
  // The next frame's bytes as they came.
  std::optional<std::string> ReceiveBytes(std::chrono::milliseconds timeout = kDefaultWait);
  // Raw bytes, exactly n of them (for data sent after a frame unframed).
  std::optional<std::string> ReceiveRaw(size_t n, std::chrono::milliseconds timeout = kDefaultWait);

  // True when the server closes the connection within the timeout; whatever
  // it still sends before closing is read and dropped.
  bool IsClosedByPeer(std::chrono::milliseconds timeout = kDefaultWait);

  const std::string& LocalAddress() const { return stream_.LocalAddress(); }
  uint16_t LocalPort() const { return stream_.LocalPort(); }
  void Close() { stream_.Close(); }

 private:
  TTcpStream stream_;
  std::string codepage_;
};
