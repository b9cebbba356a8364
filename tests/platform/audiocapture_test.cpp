/*
 * Runs a file-backed audio capture on generated tone files and checks how many samples arrive, in
 * what block sizes and, where rate and channels need no conversion, with what values. Capture does
 * the shared work: it starts the capture, collects the blocks from the callback, waits for enough
 * samples and stops. A second test covers a file that does not exist.
 */
#include "platform/audiocapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "audiofixtures.h"
#include "testutil.h"

namespace {

// Everything a capture delivers, in order, and the block sizes.
struct TCollected {
  std::vector<int16_t> samples;
  // One entry per callback, so the sizes add up to samples.size(); 20 ms is 160 samples at 8000 Hz
  // and 882 at 44100 Hz.
  std::vector<size_t> blocks;
};

// Waits until at least `atLeast` samples came, then stops the capture.
TCollected Capture(TAudioCapture& capture, int rate, size_t atLeast) {
  std::mutex lock;
  TCollected out;
  std::string error;
  EXPECT_TRUE(capture.Start(rate,
                            [&](const int16_t* s, size_t n) {
                              std::lock_guard<std::mutex> g(lock);
                              out.samples.insert(out.samples.end(), s, s + n);
                              out.blocks.push_back(n);
                            },
                            error))
      << error;
  WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return out.samples.size() >= atLeast;
  }, std::chrono::seconds(10));
  // The callback refers to the locals above, so the capture has to be stopped before they go out
  // of scope.
  capture.Stop();
  return out;
}

TEST(AudioCapture, FileInputIsDeliveredAsMonoAtTheRateAsked) {
  TTempAppDir dir;
  struct TCase {
    const char* name;
    uint32_t fileRate;
    uint16_t channels;
    uint32_t frames;
    int rate;
  };
  const TCase cases[] = {
      {"8 kHz mono as it is", 8000, 1, 1000, 8000},
      {"16 kHz stereo halved and mixed", 16000, 2, 3200, 8000},
      {"8 kHz up to 44.1 kHz", 8000, 1, 800, 44100},
  };
  for (const TCase& c : cases) {
    const auto path = dir.path() / (std::string(c.name) + ".wav");
    WriteFileText(path, ToneWav(c.fileRate, c.channels, c.frames));
    auto capture = CreateFileCapture(path.string());
    const double expected = static_cast<double>(c.frames) * c.rate / c.fileRate;
    // The wait ends at the lowest count the check below accepts: 3200 stereo frames at 16 kHz make
    // 1600 samples at 8 kHz, so 1504 are enough and up to 1696 pass.
    const TCollected got = Capture(*capture, c.rate, static_cast<size_t>(expected * 0.98 - 64));
    EXPECT_NEAR(static_cast<double>(got.samples.size()), expected, expected * 0.02 + 64) << c.name;
    // 20 ms blocks, the last one possibly shorter.
    for (size_t i = 0; i + 1 < got.blocks.size(); ++i) EXPECT_EQ(got.blocks[i], static_cast<size_t>(c.rate / 50)) << c.name;
    if (c.fileRate == static_cast<uint32_t>(c.rate) && c.channels == 1) {
      // Same rate: the samples come through unchanged (the fixture's tone
      // peaks at 8000).
      for (size_t i = 0; i < got.samples.size(); ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / c.fileRate));
        ASSERT_NEAR(got.samples[i], v, 1) << c.name << " sample " << i;
      }
    }
  }
}

TEST(AudioCapture, MissingFileDoesNotStart) {
  TTempAppDir dir;
  // Creating the capture is expected to work even without the file; the failure must show at
  // Start, with a text in error.
  auto capture = CreateFileCapture((dir.path() / "none.wav").string());
  std::string error;
  EXPECT_FALSE(capture->Start(8000, [](const int16_t*, size_t) {}, error));
  EXPECT_FALSE(error.empty());
  capture->Stop();
}

}  // namespace
