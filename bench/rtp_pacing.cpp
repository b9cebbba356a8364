// How evenly the RTP sender paces a long file: streams a 60 s WAV to a
// receiver on 127.0.0.1, takes the kernel's arrival time of every packet and
// prints how far the packet intervals stray from the 20 ms packet time, and
// how far the last packet is from where an ideal clock would put it. When
// GStreamer's command-line launcher is installed, the same file goes through
// its clock-synchronised RTP sender to the same kind of receiver as a
// reference. The own sender is also measured from its side: the sender's
// clock read next to each send, so a loaded run shows the sender apart from
// the kernel's delivery. Prints figures; asserts nothing.
//
//   bench_rtp_pacing [seconds]     (default 60)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/globalvars.h"
#include "playback/rtpsend.h"

// The tests' capture peer, so both senders are measured by one receiver.
#include "../tests/peers/rtpcapture.cpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kPacketMs = 20.0;

struct TFigures {
  size_t packets = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  double driftMs = 0;
  double spanMs = 0;
  size_t maxAt = 0;      // the packet that came after the largest deviation
  size_t over10ms = 0;   // intervals that strayed by more than 10 ms
};

void PutLE16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void WriteToneWav(const fs::path& p, int seconds) {
  constexpr uint32_t rate = 8000;
  std::string data;
  for (uint32_t i = 0; i < rate * static_cast<uint32_t>(seconds); ++i)
    PutLE16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440.0 * i / rate)))));
  std::string f = "RIFF";
  PutLE32(f, static_cast<uint32_t>(36 + data.size()));
  f += "WAVEfmt ";
  PutLE32(f, 16);
  PutLE16(f, 1);
  PutLE16(f, 1);
  PutLE32(f, rate);
  PutLE32(f, rate * 2);
  PutLE16(f, 2);
  PutLE16(f, 16);
  f += "data";
  PutLE32(f, static_cast<uint32_t>(data.size()));
  f += data;
  std::ofstream(p, std::ios::binary) << f;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())) - 1));
  return v[i];
}

// The sender's own stamps, written by its thread alone while it runs.
constexpr size_t kMaxStamps = 1 << 20;
std::vector<std::chrono::nanoseconds> gStamps(kMaxStamps);
std::atomic<size_t> gStampCount{0};

void StampSent(uint16_t /*sequence*/, std::chrono::nanoseconds sent) {
  const size_t i = gStampCount.load(std::memory_order_relaxed);
  if (i < kMaxStamps) {
    gStamps[i] = sent;
    gStampCount.store(i + 1, std::memory_order_release);
  }
}

TFigures Figures(const std::vector<std::chrono::nanoseconds>& times) {
  TFigures f;
  f.packets = times.size();
  if (times.size() < 3) return f;
  std::vector<double> dev;
  for (size_t i = 1; i < times.size(); ++i) {
    const double interval = std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
    dev.push_back(std::fabs(interval - kPacketMs));
  }
  f.p50 = Percentile(dev, 0.50);
  f.p99 = Percentile(dev, 0.99);
  const auto worst = std::max_element(dev.begin(), dev.end());
  f.max = *worst;
  f.maxAt = static_cast<size_t>(worst - dev.begin()) + 1;
  f.over10ms = static_cast<size_t>(std::count_if(dev.begin(), dev.end(), [](double d) { return d > 10.0; }));
  // The last packet but one: a short last packet may follow after less.
  const size_t last = times.size() - 2;
  f.spanMs = std::chrono::duration<double, std::milli>(times[last] - times[0]).count();
  f.driftMs = f.spanMs - kPacketMs * static_cast<double>(last);
  return f;
}

// Audio packets only (RTP with a payload), in arrival order.
TFigures Measure(const TUdpCapture& cap) {
  std::vector<std::chrono::nanoseconds> times;
  for (const auto& d : cap.Datagrams()) {
    const auto p = ParseRtp(d.data);
    if (p && !p->payload.empty()) times.push_back(d.kernelTime);
  }
  return Figures(times);
}

struct TOwnFigures {
  TFigures received;  // kernel arrival stamps
  TFigures sent;      // the sender's own stamps
};

TOwnFigures RunOwnSender(const std::string& file) {
  gSettings.SetSIPSendRTCP(false);
  gSettings.SetSIPPOSTDELAY(0);
  gSettings.SetSIPPACKETSIZE(20);
  TUdpCapture cap(0, "127.0.0.1");
  gStampCount = 0;
  SetRTPSentStampHook(StampSent);
  auto sender = TRTPSend::CreateIt("127.0.0.1", cap.Port(), 0, PCMWaveFormat(1, 8000), PCMWaveFormat(1, 8000), file,
                                   8000, "", false, 1, 0, "", TPCMAudioFormat::g711u, false);
  while (!sender->wavfinished()) std::this_thread::sleep_for(50ms);
  sender->Stop();
  sender.reset();
  SetRTPSentStampHook(nullptr);
  cap.WaitForQuiet(200ms, 2s);
  const size_t n = gStampCount.load(std::memory_order_acquire);
  return {Measure(cap), Figures({gStamps.begin(), gStamps.begin() + static_cast<std::ptrdiff_t>(n)})};
}

std::optional<TFigures> RunGStreamer(const std::string& file) {
  if (std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) return std::nullopt;
  TUdpCapture cap(0, "127.0.0.1");
  const std::string cmd = "gst-launch-1.0 -q filesrc location=\"" + file +
                          "\" ! wavparse ! audioconvert ! audioresample ! mulawenc ! "
                          "rtppcmupay max-ptime=20000000 min-ptime=20000000 ! udpsink host=127.0.0.1 port=" +
                          std::to_string(cap.Port()) + " sync=true >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::printf("gst-launch-1.0 failed (status %d); no reference figures\n", rc);
    return std::nullopt;
  }
  cap.WaitForQuiet(200ms, 2s);
  return Measure(cap);
}

// One row: the own sender's stamps, its packets' arrival, the reference's
// arrival ("-" where there is none); times in ms, counts as they are.
template <class T>
void PrintRow(const char* what, const TOwnFigures& own, const std::optional<TFigures>& ref, T TFigures::*field) {
  auto cell = [](T v) {
    if constexpr (std::is_same_v<T, double>)
      std::printf(" %13.3f ms", v);
    else
      std::printf(" %16zu", v);
  };
  std::printf("%-34s", what);
  cell(own.sent.*field);
  cell(own.received.*field);
  if (ref)
    cell((*ref).*field);
  else
    std::printf(" %16s", "-");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const fs::path dir = fs::temp_directory_path() / ("tolvex-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "tone.wav").string();
  WriteToneWav(file, seconds);

  std::printf("RTP pacing over loopback: %d s of 8 kHz audio, 20 ms packets; the sender's stamps and the\n"
              "kernel's arrival times\n\n",
              seconds);
  const TOwnFigures own = RunOwnSender(file);
  const std::optional<TFigures> gst = RunGStreamer(file);

  std::printf("%-34s %16s %16s %16s\n", "", "tolvex, sent", "tolvex, arrived", gst ? "GStreamer, arr." : "(no GStreamer)");
  PrintRow("audio packets", own, gst, &TFigures::packets);
  PrintRow("interval deviation from 20 ms p50", own, gst, &TFigures::p50);
  PrintRow("interval deviation from 20 ms p99", own, gst, &TFigures::p99);
  PrintRow("interval deviation from 20 ms max", own, gst, &TFigures::max);
  PrintRow("largest deviation before packet", own, gst, &TFigures::maxAt);
  PrintRow("intervals off by more than 10 ms", own, gst, &TFigures::over10ms);
  PrintRow("drift at the end", own, gst, &TFigures::driftMs);
  PrintRow("span first to last full packet", own, gst, &TFigures::spanMs);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
