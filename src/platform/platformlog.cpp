#include "platform/platformlog.h"

#include <atomic>

namespace {
std::atomic<TPlatformLogSink> gSink{nullptr};
}  // namespace

void SetPlatformLogSink(TPlatformLogSink sink) noexcept { gSink.store(sink); }

void PlatformLog(std::string_view text) noexcept {
  if (TPlatformLogSink sink = gSink.load()) sink(text);
}

std::string CutForLog(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Never end inside a multi-byte character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}
