// How evenly the RTP sender paces a long file: streams a 60 s WAV to a
// receiver on 127.0.0.1, takes the kernel's arrival time of every packet and
// prints how far the packet intervals stray from the 20 ms packet time, and
// how far the last packet is from where an ideal clock would put it. When
// GStreamer's command-line launcher is installed, the same file goes through
// its clock-synchronised RTP sender to the same kind of receiver as a
// reference. Prints figures; asserts nothing.
//
//   bench_rtp_pacing [seconds]     (default 60)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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

// Audio packets only (RTP with a payload), in arrival order.
TFigures Measure(const TUdpCapture& cap) {
  std::vector<std::chrono::nanoseconds> times;
  for (const auto& d : cap.Datagrams()) {
    const auto p = ParseRtp(d.data);
    if (p && !p->payload.empty()) times.push_back(d.kernelTime);
  }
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

TFigures RunOwnSender(const std::string& file) {
  gSettings.SetSIPSendRTCP(false);
  gSettings.SetSIPPOSTDELAY(0);
  gSettings.SetSIPPACKETSIZE(20);
  TUdpCapture cap(0, "127.0.0.1");
  auto sender = TRTPSend::CreateIt("127.0.0.1", cap.Port(), 0, PCMWaveFormat(1, 8000), PCMWaveFormat(1, 8000), file,
                                   8000, "", false, 1, 0, "", TPCMAudioFormat::g711u, false);
  while (!sender->wavfinished()) std::this_thread::sleep_for(50ms);
  sender->Stop();
  sender.reset();
  cap.WaitForQuiet(200ms, 2s);
  return Measure(cap);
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

void PrintRow(const char* what, const TFigures& a, const std::optional<TFigures>& b, double TFigures::*field,
              const char* unit) {
  if (b)
    std::printf("%-34s %14.3f %s %14.3f %s\n", what, a.*field, unit, (*b).*field, unit);
  else
    std::printf("%-34s %14.3f %s %17s\n", what, a.*field, unit, "-");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const fs::path dir = fs::temp_directory_path() / ("tolvex-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "tone.wav").string();
  WriteToneWav(file, seconds);

  std::printf("RTP pacing over loopback: %d s of 8 kHz audio, 20 ms packets, kernel arrival times\n\n", seconds);
  const TFigures own = RunOwnSender(file);
  const std::optional<TFigures> gst = RunGStreamer(file);

  std::printf("%-34s %17s %17s\n", "", "tolvex TRTPSend", gst ? "GStreamer udpsink" : "(no gst-launch-1.0)");
  std::printf("%-34s %17zu", "audio packets received", own.packets);
  if (gst)
    std::printf(" %17zu\n", gst->packets);
  else
    std::printf(" %17s\n", "-");
  PrintRow("interval deviation from 20 ms p50", own, gst, &TFigures::p50, "ms");
  PrintRow("interval deviation from 20 ms p99", own, gst, &TFigures::p99, "ms");
  PrintRow("interval deviation from 20 ms max", own, gst, &TFigures::max, "ms");
  std::printf("%-34s %17zu", "largest deviation before packet", own.maxAt);
  if (gst)
    std::printf(" %17zu\n", gst->maxAt);
  else
    std::printf(" %17s\n", "-");
  std::printf("%-34s %17zu", "intervals off by more than 10 ms", own.over10ms);
  if (gst)
    std::printf(" %17zu\n", gst->over10ms);
  else
    std::printf(" %17s\n", "-");
  PrintRow("drift at the end", own, gst, &TFigures::driftMs, "ms");
  PrintRow("span first to last full packet", own, gst, &TFigures::spanMs, "ms");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
