/*
 * Passes log lines to one process-wide atomic function pointer, and makes peer text printable by
 * cutting the raw bytes first and escaping after, so the result can be longer than the limit.
 */
#include "platform/platformlog.h"

#include <atomic>

namespace {
std::atomic<TPlatformLogSink> gSink{nullptr};
}  // namespace

void SetPlatformLogSink(TPlatformLogSink sink) noexcept { gSink.store(sink); }

void PlatformLog(std::string_view text) noexcept {
  // Loaded once, so a concurrent reset to nullptr cannot fall between test and call.
  if (TPlatformLogSink sink = gSink.load()) sink(text);
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, keeping UTF-8 intact.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  return out;
}

std::string CutForLog(std::string_view text, std::size_t max) {
  if (text.size() <= max) return EscapeForLog(text);
  // text[end] is the first byte dropped: with max 4 and a three-byte character at 3..5, end steps
  // back to 3.
  std::size_t end = max;
  // Never end inside a multi-byte character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out = EscapeForLog(text.substr(0, end));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}
