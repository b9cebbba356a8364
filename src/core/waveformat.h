// A wave format as the audio convertors and senders describe one.
#pragma once

#include <cstdint>

struct TWaveFormat {
  std::uint16_t formatTag = 0;  // 1 PCM, 6 A-law, 7 u-law, 85 MPEG layer 3
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t avgBytesPerSec = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bitsPerSample = 0;
  bool operator==(const TWaveFormat&) const = default;
};
