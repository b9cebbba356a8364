#include "platform/platformlog.h"

#include <atomic>

namespace {
std::atomic<TPlatformLogSink> gSink{nullptr};
}  // namespace

void SetPlatformLogSink(TPlatformLogSink sink) noexcept { gSink.store(sink); }

void PlatformLog(std::string_view text) noexcept {
  if (TPlatformLogSink sink = gSink.load()) sink(text);
}
