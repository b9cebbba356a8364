/*
 * Puts a 4-byte length, high byte first, before each payload and takes it off again. Text passes
 * through the code page on its way to the byte methods, which in turn use the raw ones, so tests
 * can step in at any level. The length counts bytes after the conversion, not characters.
 */
#include "peers/framedclient.h"

#include <algorithm>

#include "platform/ansiconv.h"

TFramedTestClient::TFramedTestClient(uint16_t port, const std::string& localAddress, std::string codepage)
    : stream_(TTcpStream::Connect("127.0.0.1", port, kDefaultWait, localAddress)),
      codepage_(std::move(codepage)) {}

std::string TFramedTestClient::Header(int32_t n) {
  // Unsigned, so the shifts also work for a negative n: 258 gives the bytes 0, 0, 1, 2, and -1
  // gives four bytes of 255.
  const auto u = static_cast<uint32_t>(n);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

bool TFramedTestClient::Send(std::string_view text) { return SendBytes(Utf8ToAnsi(text, codepage_)); }

bool TFramedTestClient::SendBytes(std::string_view bytes) {
  return SendRaw(Header(static_cast<int32_t>(bytes.size())) + std::string(bytes));
}

bool TFramedTestClient::SendRaw(std::string_view bytes) {
  return stream_.WriteAll(bytes, kDefaultWait) == TIoResult::Ok;
}

std::optional<std::string> TFramedTestClient::Receive(std::chrono::milliseconds timeout) {
  std::optional<std::string> bytes = ReceiveBytes(timeout);
  if (!bytes) return std::nullopt;
  return AnsiToUtf8(*bytes, codepage_);
}

std::optional<std::string> TFramedTestClient::ReceiveBytes(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> header = ReceiveRaw(4, timeout);
  if (!header) return std::nullopt;
  // Read as unsigned, since a byte of 128 or more in a signed char would spread its sign over the
  // higher bits.
  const auto* h = reinterpret_cast<const unsigned char*>(header->data());
  const auto n = static_cast<int32_t>((uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) |
                                      uint32_t{h[3]});
  // Refused before the cast to size_t, which would turn a negative length into a huge buffer.
  if (n < 0) return std::nullopt;
  // Header and payload share one deadline; the payload gets what the header left, at least 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return ReceiveRaw(static_cast<size_t>(n), std::max(left, std::chrono::milliseconds(0)));
}

std::optional<std::string> TFramedTestClient::ReceiveRaw(size_t n, std::chrono::milliseconds timeout) {
  std::string out(n, '\0');
  // When fewer than n bytes come, those that did are dropped with the buffer.
  if (stream_.ReadExact(out.data(), n, timeout) != TIoResult::Ok) return std::nullopt;
  return out;
}

bool TFramedTestClient::IsClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Ends the loop even when the server keeps sending and never lets a read time out.
    if (left.count() < 0) return false;
    size_t got = 0;
    switch (stream_.ReadSome(buf, sizeof buf, got, left)) {
      case TIoResult::Closed:
        return true;
      case TIoResult::Timeout:
        return false;
      case TIoResult::Ok:
        // Leaves only the switch; the loop drops these bytes and reads on.
        break;
    }
  }
}
