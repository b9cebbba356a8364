// Fan-out of one bell: a zone of 64 multicast groups, 32 PC clients (over
// TCP, with the program's own PC client server) and 32 Barix devices
// (u-law by UDP), every receiver on loopback. The three paths start the way
// the sound thread starts them, each on a path thread, with one start gate.
// Several bells are played, quiet and then with every core kept busy by
// spinning threads at the program's own priority; prints the p50 and max
// over the bells of:
// - the spread between the first and the last receiver's first packet (for a
//   PC client, the play request that reaches it);
// - the first packet after the paths were started (their preparation
//   included) and after the gate opened (the start instant);
// each way a bell starts: at once (a bell that could not be started ahead),
// and ahead of its time as the bell timer starts one: the paths start a
// quarter second before and wait at a held gate, released at the bell's
// time, where "first" counts from that time;
// - the CPU the bell costs while it plays, as a fraction of one core
//   (process CPU less the receivers' own).
// Asserts nothing.
//
// With TOLVEX_BENCH_VERBOSE set, each bell's first packets by path (first
// and last receiver, ms after the gate opened) go to stderr.
//
//   bench_bell_fanout [seconds of sound] [bells]   (default 3, 5)
//
// A lesson change: one bell due in the same second in every zone, each zone
// one multicast group, one Barix device (u-law UDP) or one PC client (TCP),
// rung by the bell timer and the real sound thread. A bell alone of each kind
// is played first for the packets a whole bell brings; then every zone of the
// lesson change must bring as many (a Barix device every datagram), and no PC
// client may be told to stop. Prints the first packets' delay after the due
// second (p50, p99, max, the spread between the first and the last), the
// zones not whole, the threads per playing bell and the peak resident memory;
// for the multicast and the Barix streams, the longest gap after each one's
// first packet and how much later than a bell alone's each one ended; the
// program's CPU and wakes (voluntary context switches) from the due second
// on, with the bench's own receivers, PC clients and sampling left out, then
// with them. Up to 250 Barix devices share one /24 of loopback addresses.
//
// The sound is a tone of the given length, rate and channels, or a file
// given by its path (its length read from it). The descriptors, threads and
// resident memory of the process are printed before the lesson change and
// 30 s after its due second (every bell over, none since).
//
//   bench_bell_fanout lesson MULTICAST BARIX PC [seconds [rate [channels]]]   (default 2 44100 1)
//   bench_bell_fanout lesson MULTICAST BARIX PC FILE
//
// With TOLVEX_BENCH_STALLS="3:300,6:1000" the lesson's cores are stalled at
// those seconds after the due second for those milliseconds: a thread on
// every core the bench may run on spins at a priority above the shared
// senders, as a stall of the host would stop the program. The streams'
// longest gaps and late ends then show how much of each stall they gave up.
//
// TOLVEX_BENCH_BARIX_FORMAT=0 plays the Barix zones in MP3 mode (frames by
// UDP) instead of u-law.
//
// Several lesson changes in a row, as a day of them leaves memory: after the
// bells alone, N moments in every zone, each rung once the one before has
// rested 15 s. Prints the resident memory before the first and 15 s after
// each, with what the allocator holds (in use, free, its heaps),
// the kept thread stacks and the threads.
//
//   bench_bell_fanout moments N MULTICAST BARIX PC [seconds [rate [channels]] | FILE]
//
// A day's alternating moments: N pairs of a long bell in every zone and a
// short one 20 s later, the next pair 20 s after, rung by one running bell
// timer. Prints for each moment its multicast and Barix streams' longest
// gaps after their first packets (p50, p99, max, how many over 200 ms),
// the fewest packets a stream brought and the PC clients reached.
//
//   bench_bell_fanout mixed N MULTICAST BARIX PC [long [short [rate [channels]]]]   (default 10 2 44100 2)
//
// TOLVEX_BENCH_BELL_WORK=1 keeps every core of the bench's busy at the
// bells' own priority (round robin) while the lesson sounds.
//
// With TOLVEX_BENCH_GROUP_ZONE=N a lesson change also rings a zone of N
// multicast groups and a zone of one group, and prints each one's longest
// gap per group.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "devices/devicebelloutputs.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/soundthreadstarter.h"
#include "platform/netclients.h"
#include "platform/netsocket.h"
#include "platform/pooledthread.h"
#include "platform/processlimits.h"
#include "platform/realtime.h"
#include "platform/wavmp3scan.h"
#include "playback/bellrest.h"
#include "playback/startgate.h"
#include "servers/bellpcserver.h"

#include "benchutil.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGroups = 64;
constexpr int kPCClients = 32;
constexpr int kBarix = 32;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::string WavTone(int seconds) {
  const uint32_t rate = 44100;
  const uint32_t frames = rate * static_cast<uint32_t>(seconds);
  std::string data;
  for (uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * f / rate));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return benchutil::Wav16Mono(rate, data);
}

// The kernel's arrival time of a datagram (wall clock) on the steady clock.
Steady::time_point SteadyOf(std::chrono::system_clock::time_point at) {
  const auto nowWall = std::chrono::system_clock::now();
  const auto nowSteady = Steady::now();
  return nowSteady - std::chrono::duration_cast<Steady::duration>(nowWall - at);
}

// Every UDP receiver, read by one thread that notes each one's first
// datagram by the kernel's arrival stamp, so the reading thread's own delay
// under load is not counted.
class TReceivers {
 public:
  void Add(std::unique_ptr<TUdpSocket> s) {
    benchutil::StampArrivals(s->Fd());
    sockets_.push_back(std::move(s));
  }
  std::size_t Count() const { return sockets_.size(); }
  void Arm() {
    first_.assign(sockets_.size(), Steady::time_point{});
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Disarm() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Steady::time_point> First() const { return first_; }
  double cpu = 0;

 private:
  void Run() {
    const double cpuStart = ThreadCpuSeconds();
    std::vector<pollfd> fds;
    for (const auto& s : sockets_) fds.push_back({s->Fd(), POLLIN, 0});
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          char buf[2048];
          std::optional<std::chrono::system_clock::time_point> stamp;
          if (benchutil::ReceiveStamped(fds[i].fd, buf, sizeof buf, stamp) < 0) break;
          if (first_[i] != Steady::time_point{}) continue;
          first_[i] = stamp ? SteadyOf(*stamp) : Steady::now();
        }
      }
    }
    cpu = ThreadCpuSeconds() - cpuStart;
  }
  std::vector<std::unique_ptr<TUdpSocket>> sockets_;
  std::vector<Steady::time_point> first_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One frame of the PC client protocol: a 4-byte big-endian length, then the text.
TIoResult ReadPCFrame(TTcpStream& stream, std::string& out) {
  unsigned char h[4];
  if (const TIoResult r = stream.ReadExact(h, 4, 1000ms); r != TIoResult::Ok) return r;
  const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  if (n > 1 << 20) return TIoResult::Closed;
  out.resize(n);
  // A frame begun is finished; a stall in it ends the client.
  const TIoResult r = stream.ReadExact(out.data(), n, 1000ms);
  return r == TIoResult::Timeout ? TIoResult::Closed : r;
}

void WritePCFrame(TTcpStream& stream, const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  const std::string head{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
  stream.WriteAll(head + body);
}

// A PC client's connection from an address of its own (as PC clients on a
// network are), past the welcome and registered as id.
TTcpStream RegisterPCClient(uint16_t port, const std::string& id, const std::string& localAddress) {
  TTcpStream stream = TTcpStream::Connect("127.0.0.1", port, 5000ms, localAddress);
  std::string welcome;
  (void)ReadPCFrame(stream, welcome);
  WritePCFrame(stream, "<DATA CLIENTID=\"" + id + "\">");
  return stream;
}

// A PC client: registers, then notes when the first play request after each
// Arm reaches it. It reads on its own thread for the whole run.
class TBenchPCClient {
 public:
  TBenchPCClient(uint16_t port, const std::string& id, const std::string& localAddress)
      : stream_(RegisterPCClient(port, id, localAddress)) {
    thread_ = std::thread([this] {
      // TCP gives no arrival stamp: the reader runs ahead of the load instead.
      RequestRealtimeScheduling("BenchPCClient");
      std::string frame;
      while (!stop_) {
        const TIoResult r = ReadFrame(frame);
        if (r == TIoResult::Timeout) continue;
        if (r != TIoResult::Ok) break;
        if (frame.find("AUDIOFILE") == std::string::npos) continue;
        std::lock_guard<std::mutex> g(lock_);
        if (armed_ && first_ == Steady::time_point{}) first_ = Steady::now();
        frame.clear();
      }
    });
  }
  ~TBenchPCClient() {
    stop_ = true;
    stream_.Shutdown();
    thread_.join();
  }
  void Arm() {
    std::lock_guard<std::mutex> g(lock_);
    first_ = Steady::time_point{};
    armed_ = true;
  }
  Steady::time_point First() const {
    std::lock_guard<std::mutex> g(lock_);
    return first_;
  }

 private:
  TIoResult ReadFrame(std::string& out) { return ReadPCFrame(stream_, out); }
  TTcpStream stream_;
  mutable std::mutex lock_;
  Steady::time_point first_{};
  bool armed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TFigures {
  int groups = 0, barix = 0, pcs = 0;
  double spreadMs = 0;
  double firstMs = 0;      // after the paths were started
  double firstOpenMs = 0;  // after the gate opened
  int reached = 0;
  double cores = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

TFigures RunBell(const std::string& file, int seconds, TReceivers& receivers,
                 std::vector<std::unique_ptr<TBenchPCClient>>& clients, const std::vector<std::string>& groups,
                 const std::vector<std::string>& pcs, const std::vector<std::string>& barix, bool ahead) {
  receivers.Arm();
  for (auto& c : clients) c->Arm();
  std::this_thread::sleep_for(100ms);
  TDeviceBellOutputs paths;
  auto stop = std::make_shared<TBellStopFlag>();
  TBellPlayLimit limit;
  limit.limited = true;
  limit.start = std::chrono::steady_clock::now();
  limit.playsecs = seconds + 2;
  TBellPlay play(1, "Fan-out", file, limit, stop, std::make_shared<TSystemClock>());
  // As the sound thread gives it.
  auto gate = std::make_shared<TStartGate>(3, 300ms, ahead);
  play.SetStartGate(gate);
  const double cpuStart = ProcessCpuSeconds();
  const auto wallStart = Steady::now();
  TBellPathRunner running([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  running.Launch(TBellPath::Multicast, [&] { paths.PlayMulticast(play, groups); });
  running.Launch(TBellPath::PCClients, [&] { paths.PlayToPCClients(play, pcs); });
  running.Launch(TBellPath::Barix, [&] { paths.PlayToBarix(play, barix); });
  Steady::time_point start = wallStart;
  if (ahead) {
    std::this_thread::sleep_for(250ms);  // the bell timer's lead
    start = Steady::now();
    TStartBatch batch;
    gate->Release();
  }
  running.Join();
  const double wall = std::chrono::duration<double>(Steady::now() - wallStart).count();
  const double cpu = ProcessCpuSeconds() - cpuStart;
  receivers.Disarm();
  // The PC clients' threads only wait for frames; the UDP receiver's work is what counts.
  const double receiverCpu = receivers.cpu;

  std::vector<Steady::time_point> firsts = receivers.First();
  for (auto& c : clients) firsts.push_back(c->First());
  TFigures f;
  Steady::time_point lo = Steady::time_point::max(), hi = Steady::time_point::min();
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const auto t = firsts[i];
    if (t == Steady::time_point{}) continue;
    (i < kGroups ? f.groups : i < kGroups + kBarix ? f.barix : f.pcs)++;
    ++f.reached;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  if (std::getenv("TOLVEX_BENCH_VERBOSE")) {
    const auto ms = [&](Steady::time_point t) {
      return std::chrono::duration<double, std::milli>(t - gate->OpenedAt()).count();
    };
    const struct {
      const char* name;
      std::size_t begin, end;
    } parts[] = {{"multicast", 0, kGroups}, {"Barix", kGroups, kGroups + kBarix}, {"PC", kGroups + kBarix, firsts.size()}};
    for (const auto& p : parts) {
      double lo = 1e9, hi = -1e9;
      for (std::size_t i = p.begin; i < p.end; ++i) {
        if (firsts[i] == Steady::time_point{}) continue;
        lo = std::min(lo, ms(firsts[i]));
        hi = std::max(hi, ms(firsts[i]));
      }
      std::fprintf(stderr, "  %s %.2f..%.2f", p.name, lo, hi);
    }
    std::fprintf(stderr, "  (gate opened %.2f ms after the paths started)\n", -ms(wallStart));
  }
  if (f.reached > 0) {
    f.spreadMs = std::chrono::duration<double, std::milli>(hi - lo).count();
    f.firstMs = std::chrono::duration<double, std::milli>(lo - start).count();
    f.firstOpenMs = std::chrono::duration<double, std::milli>(lo - gate->OpenedAt()).count();
  }
  f.cores = (cpu - receiverCpu) / wall;
  return f;
}

// ------------------------------------------------------------ lesson change

using Wall = std::chrono::system_clock;

// Each receiver's first datagram (kernel stamp, wall clock) and its count;
// for a multicast receiver only RTP counts (RTCP goes to the port above a
// group's, which may be another group's receiver).
// CPU seconds and voluntary context switches (wakes after a wait).
struct TUsage {
  double cpu = 0;
  long wakes = 0;
};

TUsage ThreadUsage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6, u.ru_nvcsw};
}

// A bench thread's own usage, noted by the thread as it goes, so the
// figures of the program can leave the bench's receivers out.
class TNotedUsage {
 public:
  void Note() {
    const TUsage u = ThreadUsage();
    cpuUs_ = static_cast<long>(u.cpu * 1e6);
    wakes_ = u.wakes;
  }
  TUsage Get() const { return {cpuUs_.load() / 1e6, wakes_.load()}; }

 private:
  std::atomic<long> cpuUs_{0};
  std::atomic<long> wakes_{0};
};

class TCountingReceivers {
 public:
  void Add(std::unique_ptr<TUdpSocket> s, bool rtpOnly) {
    benchutil::StampArrivals(s->Fd());
    const int big = 1 << 20;
    setsockopt(s->Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockets_.push_back(std::move(s));
    rtpOnly_.push_back(rtpOnly);
  }
  void Arm() {
    std::lock_guard<std::mutex> g(lock_);
    first_.assign(sockets_.size(), Wall::time_point{});
    last_.assign(sockets_.size(), Wall::time_point{});
    gap_.assign(sockets_.size(), Wall::duration{});
    gapEnd_.assign(sockets_.size(), Wall::duration{});
    count_.assign(sockets_.size(), 0);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~TCountingReceivers() { Stop(); }
  Wall::time_point First(std::size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return first_[i];
  }
  int Count(std::size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return count_[i];
  }
  Wall::time_point Last(std::size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return last_[i];
  }
  // The longest time between two datagrams in a row after the first.
  Wall::duration LongestGap(std::size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return gap_[i];
  }
  // When that gap ended, after the first datagram.
  Wall::duration LongestGapEnd(std::size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return gapEnd_[i];
  }
  TUsage Usage() const { return usage_.Get(); }

 private:
  void Run() {
    RequestRealtimeScheduling("BenchReceivers");
    std::vector<pollfd> fds;
    for (const auto& s : sockets_) fds.push_back({s->Fd(), POLLIN, 0});
    while (!stop_) {
      const int ready = poll(fds.data(), fds.size(), 20);
      usage_.Note();
      if (ready <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          unsigned char buf[2048];
          std::optional<Wall::time_point> stamp;
          const ssize_t n = benchutil::ReceiveStamped(fds[i].fd, buf, sizeof buf, stamp);
          if (n < 0) break;
          if (rtpOnly_[i] && (n < 12 || (buf[1] >= 192 && buf[1] <= 223))) continue;
          const Wall::time_point at = stamp ? *stamp : Wall::now();
          std::lock_guard<std::mutex> g(lock_);
          if (first_[i] == Wall::time_point{}) first_[i] = at;
          else if (at - last_[i] > gap_[i]) {
            gap_[i] = at - last_[i];
            gapEnd_[i] = at - first_[i];
          }
          last_[i] = at;
          ++count_[i];
        }
      }
    }
  }
  std::vector<std::unique_ptr<TUdpSocket>> sockets_;
  std::vector<bool> rtpOnly_;
  std::mutex lock_;
  std::vector<Wall::time_point> first_, last_;
  std::vector<Wall::duration> gap_, gapEnd_;
  std::vector<int> count_;
  std::atomic<bool> stop_{false};
  TNotedUsage usage_;
  std::thread thread_;
};

// A PC client that notes its first play request (wall clock, taken by a
// reader that runs ahead of the load) and any stop.
class TLessonPCClient {
 public:
  TLessonPCClient(uint16_t port, const std::string& id, const std::string& localAddress)
      : stream_(RegisterPCClient(port, id, localAddress)) {
    thread_ = std::thread([this] {
      RequestRealtimeScheduling("BenchPCClient");
      std::string frame;
      while (!stop_) {
        const TIoResult r = ReadFrame(frame);
        usage_.Note();
        if (r == TIoResult::Timeout) continue;
        if (r != TIoResult::Ok) break;
        std::lock_guard<std::mutex> g(lock_);
        if (frame.find("AUDIOFILE") != std::string::npos && first_ == Wall::time_point{}) first_ = Wall::now();
        if (frame.find(kPCStop) != std::string::npos) stopped_ = true;
      }
    });
  }
  ~TLessonPCClient() {
    stop_ = true;
    stream_.Shutdown();
    thread_.join();
  }
  void Arm() {
    std::lock_guard<std::mutex> g(lock_);
    first_ = Wall::time_point{};
    stopped_ = false;
  }
  Wall::time_point First() {
    std::lock_guard<std::mutex> g(lock_);
    return first_;
  }
  bool Stopped() {
    std::lock_guard<std::mutex> g(lock_);
    return stopped_;
  }
  TUsage Usage() const { return usage_.Get(); }

 private:
  TIoResult ReadFrame(std::string& out) { return ReadPCFrame(stream_, out); }
  TTcpStream stream_;
  std::mutex lock_;
  Wall::time_point first_{};
  bool stopped_ = false;
  std::atomic<bool> stop_{false};
  TNotedUsage usage_;
  std::thread thread_;
};

long ProcStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

using benchutil::Exec;

enum class TZoneKind { Multicast, Barix, PC };

struct TLessonZone {
  TZoneKind kind;
  std::size_t receiver;  // index in the receivers, or in the PC clients
};

// ------------------------------------------------ the lesson's sound, and
// what the process holds

// The sound of a lesson change: a tone, or a file of the caller's.
struct TLessonSound {
  int seconds = 2;
  uint32_t rate = 44100;
  int channels = 1;
  std::string file;  // a file to play instead of the tone
  std::string name = "lesson.wav";  // as the schedule names it
  std::string Describe() const {
    if (!file.empty()) return file + " (" + std::to_string(seconds) + " s)";
    return std::to_string(seconds) + " s " + std::to_string(rate) + " Hz " +
           (channels == 1 ? std::string("mono") : std::to_string(channels) + " channels") + " WAV";
  }
};

// argv[first..]: seconds [rate [channels]], or a file's path.
TLessonSound ParseLessonSound(int argc, char** argv, int first) {
  TLessonSound sound;
  if (argc <= first) return sound;
  const std::string a = argv[first];
  std::error_code ec;
  if (std::filesystem::is_regular_file(a, ec)) {
    sound.file = a;
    std::string ext = std::filesystem::path(a).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sound.name = "lesson" + (ext.empty() ? std::string(".wav") : ext);
    const int mp3ms = GetMp3Length(a);
    const double secs = mp3ms >= 0 ? mp3ms / 1000.0 : GetWavDuration(a);
    sound.seconds = std::max(1, static_cast<int>(std::ceil(secs)));
    return sound;
  }
  sound.seconds = std::max(1, std::atoi(a.c_str()));
  if (argc > first + 1) sound.rate = static_cast<uint32_t>(std::max(8000, std::atoi(argv[first + 1])));
  if (argc > first + 2) sound.channels = std::clamp(std::atoi(argv[first + 2]), 1, 8);
  return sound;
}

// The sound into the program's sound folder under its scheduled name.
void WriteLessonSound(const TLessonSound& sound, const std::string& soundsDir) {
  const std::string path = soundsDir + sound.name;
  if (!sound.file.empty()) {
    std::filesystem::copy_file(sound.file, path, std::filesystem::copy_options::overwrite_existing);
    return;
  }
  const uint32_t frames = sound.rate * static_cast<uint32_t>(sound.seconds);
  std::string data;
  data.reserve(static_cast<std::size_t>(frames) * 2 * sound.channels);
  for (uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < sound.channels; ++c) {
      // Each channel its own pitch, so a mixdown is not a plain copy.
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * f / sound.rate));
      data.push_back(static_cast<char>(v & 0xFF));
      data.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  std::string wav = benchutil::Wav16Mono(sound.rate, data);
  // The header as Wav16Mono writes it, with the channels and rates set.
  auto put16 = [&wav](std::size_t at, uint32_t v) {
    wav[at] = static_cast<char>(v & 0xFF);
    wav[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  const uint32_t align = 2 * static_cast<uint32_t>(sound.channels);
  put16(22, static_cast<uint32_t>(sound.channels));
  put16(28, (sound.rate * align) & 0xFFFF);
  put16(30, (sound.rate * align) >> 16);
  put16(32, align);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(wav.data(), 1, wav.size(), f);
  std::fclose(f);
}

struct TProcessHoldings {
  long descriptors = 0;
  long onDatabase = 0;  // of them, open on the database file or its journals
  long threads = 0;
  long rssKb = 0;
};

TProcessHoldings ProcessHoldings() {
  TProcessHoldings h;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++h.descriptors;
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
    if (target.find("carrowind.db") != std::string::npos) ++h.onDatabase;
  }
  h.threads = ProcStatusKb("Threads:");
  h.rssKb = ProcStatusKb("VmRSS:");
  return h;
}

void PrintHoldings(const TProcessHoldings& before, const TProcessHoldings& after, long peakDescriptors) {
  std::printf("  %-22s %10s %10s %8s\n", "", "before", "30 s after", "change");
  auto row = [](const char* what, long b, long a) { std::printf("  %-22s %10ld %10ld %+8ld\n", what, b, a, a - b); };
  row("descriptors", before.descriptors, after.descriptors);
  row("  on the database", before.onDatabase, after.onDatabase);
  row("threads", before.threads, after.threads);
  row("resident memory (MB)", before.rssKb / 1024, after.rssKb / 1024);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("  peak descriptors during the moment %ld (receivers and PC clients of the bench included), "
              "soft limit %llu\n",
              peakDescriptors, static_cast<unsigned long long>(lim.rlim_cur));
}

// The process's memory at one instant, as the allocator and the kernel see it.
struct TMemoryAtRest {
  long rssKb = 0;
  long threads = 0;
  std::size_t keptStacks = 0;
  std::size_t mallocInUse = 0;  // bytes handed out, small and large blocks
  std::size_t mallocFree = 0;   // bytes the allocator counts free, those handed back to the system among them
  std::size_t mallocMapped = 0;  // of the in-use bytes, in blocks mapped on their own
  int heaps = 0;                 // the allocator's heaps (the main one and one per arena)
};

TMemoryAtRest MemoryAtRest() {
  TMemoryAtRest m;
  m.rssKb = ProcStatusKb("VmRSS:");
  m.threads = ProcStatusKb("Threads:");
  m.keptStacks = TPooledThread::KeptStacks();
  const struct mallinfo2 mi = mallinfo2();
  m.mallocInUse = mi.uordblks + mi.hblkhd;
  m.mallocFree = mi.fordblks;
  m.mallocMapped = mi.hblkhd;
  char* text = nullptr;
  std::size_t size = 0;
  if (FILE* f = open_memstream(&text, &size)) {
    malloc_info(0, f);
    std::fclose(f);
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++m.heaps;
    std::free(text);
  }
  return m;
}

void PrintMemoryRow(const char* when, const TMemoryAtRest& m) {
  std::printf("  %-22s %9.1f %13.1f %13.1f %11.1f %6d %8zu %8ld\n", when, m.rssKb / 1024.0, m.mallocInUse / 1048576.0,
              m.mallocFree / 1048576.0, m.mallocMapped / 1048576.0, m.heaps, m.keptStacks, m.threads);
}

// The scheduled name of the lesson's sound.
std::string gLessonSoundName = "lesson.wav";

// A moment of the schedule: seconds after the first, and its sound's name.
struct TScheduledMoment {
  int offset = 0;
  std::string sound;
};

// One bell in each listed zone (ids 1..n), due at a whole second at least
// the bell timer's longest preparation and two seconds ahead, so a moment
// is prepared as fully as in service, where bells are listed long before;
// returns that second. With moments, one bell in each zone for each, at its
// offset after that second.
Wall::time_point ScheduleLesson(const std::vector<int>& zoneids, std::vector<TScheduledMoment> moments = {}) {
  if (moments.empty()) moments.push_back({0, gLessonSoundName});
  const int last = std::max_element(moments.begin(), moments.end(), [](const auto& a, const auto& b) {
                     return a.offset < b.offset;
                   })->offset;
  while (LocalDateTime(Wall::now()).time.SecondsOfDay() > 86400 - 30 - last) std::this_thread::sleep_for(1s);
  Exec("delete from scheduleitem");
  constexpr int kAhead =
      2 + static_cast<int>(std::chrono::ceil<std::chrono::seconds>(TBellChecker::kMaxPrepareLead).count());
  const int t = LocalDateTime(Wall::now()).time.SecondsOfDay() + kAhead;
  GlobalDB().DBTransaction([&](TThreadDB& db) {
    TQuery q;
    for (const TScheduledMoment& m : moments)
    for (int zone : zoneids) {
      const int at = t + m.offset;
      q.SetSQL(
          "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
          "anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid) values "
          "(1,:scheduletime,:zoneid,:soundfile,-1,'','',0,-1,0,0)");
      q.Bind("scheduletime", IsoTime({at / 3600, at / 60 % 60, at % 60}));
      q.Bind("zoneid", zone);
      q.Bind("soundfile", m.sound);
      db.DBRunCommand(q, q.SQL());
    }
  });
  return LocalTimePoint({LocalDateTime(Wall::now()).date, {t / 3600, t / 60 % 60, t % 60}});
}

struct TLessonRun {
  std::vector<double> delaysMs;  // of the zones reached
  int notReached = 0;
  int notWhole = 0;
  std::vector<int> counts;  // per zone
  std::vector<double> firstMs;  // per zone, after the due second; NaN when not reached
  std::vector<bool> pcStopped;
  // Per zone that streams (multicast, Barix): the longest gap after its
  // first datagram, and the time from its first datagram to its last.
  std::vector<double> gapMs, gapEndMs, spanMs;
  double spreadMs = 0;
  long peakThreads = 0;
  long peakDescriptors = 0;
  Wall::time_point due;
  // From the due second to the end of the sampling: the process's CPU (the
  // bench's receivers and PC clients included) and its threads' voluntary
  // context switches (each a wake after a wait).
  double cpuSeconds = 0;
  long wakes = 0;
  double sampledSeconds = 0;
  // Of them, the bench's own: its receivers, PC clients and this sampling.
  double benchCpuSeconds = 0;
  long benchWakes = 0;
};

// Rings the zones' bells in one second through the bell timer and waits
// until every bell has ended.
// The stalls TOLVEX_BENCH_STALLS asks for: seconds after the due second,
// and how long.
std::vector<std::pair<double, std::chrono::milliseconds>> StallsAsked() {
  std::vector<std::pair<double, std::chrono::milliseconds>> stalls;
  const char* text = std::getenv("TOLVEX_BENCH_STALLS");
  for (std::string rest = text ? text : ""; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    stalls.emplace_back(std::atof(item.c_str()), std::chrono::milliseconds(std::atoi(item.c_str() + colon + 1)));
  }
  return stalls;
}

// A thread on each core of the bench's set, pinned there, running body.
template <class TBody>
std::vector<std::thread> OnEveryCore(TBody body) {
  std::vector<std::thread> threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return threads;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    threads.emplace_back([cpu, body] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      body();
    });
  }
  return threads;
}

// Every core of the bench's set spins at a priority above the shared
// senders for each stall, from its second after `due` on.
std::vector<std::thread> StallCores(Wall::time_point due) {
  const auto stalls = StallsAsked();
  if (stalls.empty()) return {};
  std::vector<std::thread> spinners = OnEveryCore([due, stalls] {
    sched_param high{};
    high.sched_priority = kRealtimeUrgentPriority;
    const sched_param none{};
    for (const auto& [at, length] : stalls) {
      std::this_thread::sleep_until(due + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(at)));
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &high);
      const Steady::time_point until = Steady::now() + length;
      while (Steady::now() < until) {
      }
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
    }
  });
  std::printf("  stalls: %zu, every core of the bench's %d spinning above the senders\n", stalls.size(),
              static_cast<int>(spinners.size()));
  return spinners;
}

// What each zone heard since the receivers and PC clients were armed: its
// first datagram after run.due, its count, and for a stream its longest gap.
void CollectLessonRun(const std::vector<TLessonZone>& zones, TCountingReceivers& receivers,
                      std::vector<std::unique_ptr<TLessonPCClient>>& clients, TLessonRun& run) {
  Wall::time_point lo = Wall::time_point::max(), hi = Wall::time_point::min();
  for (const TLessonZone& z : zones) {
    const Wall::time_point first =
        z.kind == TZoneKind::PC ? clients[z.receiver]->First() : receivers.First(z.receiver);
    run.counts.push_back(z.kind == TZoneKind::PC ? (first == Wall::time_point{} ? 0 : 1) : receivers.Count(z.receiver));
    run.pcStopped.push_back(z.kind == TZoneKind::PC && clients[z.receiver]->Stopped());
    const bool streams = z.kind != TZoneKind::PC && first != Wall::time_point{};
    run.gapMs.push_back(streams ? std::chrono::duration<double, std::milli>(receivers.LongestGap(z.receiver)).count()
                                : std::nan(""));
    run.gapEndMs.push_back(
        streams ? std::chrono::duration<double, std::milli>(receivers.LongestGapEnd(z.receiver)).count() : std::nan(""));
    run.spanMs.push_back(
        streams ? std::chrono::duration<double, std::milli>(receivers.Last(z.receiver) - first).count() : std::nan(""));
    if (first == Wall::time_point{}) {
      ++run.notReached;
      run.firstMs.push_back(std::nan(""));
      continue;
    }
    run.delaysMs.push_back(std::chrono::duration<double, std::milli>(first - run.due).count());
    run.firstMs.push_back(run.delaysMs.back());
    lo = std::min(lo, first);
    hi = std::max(hi, first);
  }
  if (!run.delaysMs.empty()) run.spreadMs = std::chrono::duration<double, std::milli>(hi - lo).count();
}

// TOLVEX_BENCH_BELL_WORK=1: while the lesson sounds, every core of the
// bench's set also runs CPU-bound work at the bells' own priority (round
// robin, so the bells' threads that wake share each core with it in turns),
// as a server busy with other bells' work would be.
bool BellWorkAsked() { return std::getenv("TOLVEX_BENCH_BELL_WORK") != nullptr; }

std::vector<std::thread> BellWork(Wall::time_point from, Wall::time_point until) {
  if (!BellWorkAsked()) return {};
  std::vector<std::thread> workers = OnEveryCore([from, until] {
    std::this_thread::sleep_until(from);
    sched_param bells{};
    bells.sched_priority = kRealtimePriority;
    pthread_setschedparam(pthread_self(), SCHED_RR, &bells);
    while (Wall::now() < until) {
    }
    const sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
  });
  std::printf("  bell work: %zu threads, one on each core of the bench's, spinning at the bells' priority (round "
              "robin) from T-0.5 s to the sound's end\n",
              workers.size());
  return workers;
}

TLessonRun RingLesson(const std::vector<TLessonZone>& zones, const std::vector<int>& zoneids,
                      TCountingReceivers& receivers, std::vector<std::unique_ptr<TLessonPCClient>>& clients,
                      int seconds, bool stalled = false) {
  receivers.Arm();
  for (auto& c : clients) c->Arm();
  const Wall::time_point due = ScheduleLesson(zoneids);
  auto scheduler = std::make_shared<TBellScheduler>();
  scheduler->GenerateBellSchedule();
  auto checker = std::make_shared<TBellChecker>(scheduler, std::make_shared<TSoundThreadStarter>());
  checker->Start();
  TLessonRun run;
  run.due = due;
  // The bells alone are not stalled: what a whole bell brings, and when it ends.
  std::vector<std::thread> stalls = stalled ? StallCores(due) : std::vector<std::thread>{};
  if (stalled)
    for (std::thread& t : BellWork(due - 500ms, due + std::chrono::seconds(seconds + 1))) stalls.push_back(std::move(t));
  // The bells play their sound, then the Barix tail (3 s): sampled meanwhile.
  const auto end = due + std::chrono::seconds(seconds + 6);
  std::optional<rusage> atDue;
  TUsage benchAtDue;
  auto benchUsage = [&] {
    TUsage u = receivers.Usage();
    for (const auto& c : clients) {
      const TUsage cu = c->Usage();
      u.cpu += cu.cpu;
      u.wakes += cu.wakes;
    }
    const TUsage self = ThreadUsage();
    u.cpu += self.cpu;
    u.wakes += self.wakes;
    return u;
  };
  Steady::time_point dueSeen{};
  while (Wall::now() < end) {
    if (Wall::now() > due) {
      if (!atDue) {
        atDue.emplace();
        getrusage(RUSAGE_SELF, &*atDue);
        benchAtDue = benchUsage();
        dueSeen = Steady::now();
      }
      run.peakThreads = std::max(run.peakThreads, ProcStatusKb("Threads:"));
      run.peakDescriptors = std::max(run.peakDescriptors, ProcessHoldings().descriptors);
    }
    std::this_thread::sleep_for(50ms);
  }
  if (atDue) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    run.cpuSeconds = secs(u.ru_utime) + secs(u.ru_stime) - secs(atDue->ru_utime) - secs(atDue->ru_stime);
    run.wakes = u.ru_nvcsw - atDue->ru_nvcsw;
    const TUsage bench = benchUsage();
    run.benchCpuSeconds = bench.cpu - benchAtDue.cpu;
    run.benchWakes = bench.wakes - benchAtDue.wakes;
    run.sampledSeconds = std::chrono::duration<double>(Steady::now() - dueSeen).count();
  }
  for (std::thread& t : stalls) t.join();
  for (int i = 0; i < 400 && !gSoundSlots().ActiveSlots().empty(); ++i) std::this_thread::sleep_for(50ms);
  checker->Stop();
  gSoundSlots().StopAll(true);
  std::this_thread::sleep_for(300ms);

  CollectLessonRun(zones, receivers, clients, run);
  return run;
}

// A day's alternating moments, as one running bell timer rings them: for
// each pair, a long bell in every zone and `spacing` seconds later a short
// one, the next pair `spacing` seconds after that. Each moment's figures are
// taken from the receivers armed a second before it, read a second before
// the next (or after the last has ended).
struct TMixedMoment {
  int seconds = 0;
  double atSeconds = 0;  // after the first moment's due second
  TLessonRun run;
};

std::vector<TMixedMoment> RingMixed(const std::vector<TLessonZone>& zones, const std::vector<int>& zoneids,
                                    TCountingReceivers& receivers,
                                    std::vector<std::unique_ptr<TLessonPCClient>>& clients, const std::string& longName,
                                    int longSeconds, const std::string& shortName, int shortSeconds, int pairs,
                                    int spacing) {
  std::vector<TScheduledMoment> schedule;
  std::vector<TMixedMoment> moments;
  for (int p = 0; p < pairs; ++p) {
    schedule.push_back({2 * p * spacing, longName});
    schedule.push_back({(2 * p + 1) * spacing, shortName});
    moments.push_back({longSeconds, 2.0 * p * spacing, {}});
    moments.push_back({shortSeconds, (2.0 * p + 1) * spacing, {}});
  }
  const Wall::time_point first = ScheduleLesson(zoneids, schedule);
  auto scheduler = std::make_shared<TBellScheduler>();
  scheduler->GenerateBellSchedule();
  auto checker = std::make_shared<TBellChecker>(scheduler, std::make_shared<TSoundThreadStarter>());
  checker->Start();
  const auto at = [&](double seconds) {
    return first + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(seconds));
  };
  for (std::size_t m = 0; m < moments.size(); ++m) {
    TMixedMoment& moment = moments[m];
    std::this_thread::sleep_until(at(moment.atSeconds - 1));
    receivers.Arm();
    for (auto& c : clients) c->Arm();
    moment.run.due = at(moment.atSeconds);
    // Until a second before the next moment, or the last one's end and its Barix tail.
    std::this_thread::sleep_until(m + 1 < moments.size() ? at(moments[m + 1].atSeconds - 1.2)
                                                         : at(moment.atSeconds + moment.seconds + 6));
    if (m + 1 == moments.size())
      for (int i = 0; i < 400 && !gSoundSlots().ActiveSlots().empty(); ++i) std::this_thread::sleep_for(50ms);
    CollectLessonRun(zones, receivers, clients, moment.run);
  }
  checker->Stop();
  gSoundSlots().StopAll(true);
  std::this_thread::sleep_for(300ms);
  return moments;
}

// Barix device i's loopback address: every device listens on the one UDP
// port the settings give, so each needs an address of its own, and a
// lesson may have more devices than one /24 holds.
std::string BarixAddress(int i) {
  return "127.0." + std::to_string(1 + i / 250 * 2) + "." + std::to_string(i % 250 + 1);
}

// The Barix devices' format: u-law, or another by TOLVEX_BENCH_BARIX_FORMAT
// (0 MP3 frames, 2 A-law, 3 PCM).
int BarixFormatOfBench() {
  const char* f = std::getenv("TOLVEX_BENCH_BARIX_FORMAT");
  return f ? std::clamp(std::atoi(f), 0, 3) : 1;
}

// TOLVEX_BENCH_GROUP_ZONE=N adds two multicast zones beside the lesson's: one
// of N groups and one of a single group.
int GroupZoneOfBench() {
  const char* n = std::getenv("TOLVEX_BENCH_GROUP_ZONE");
  return n ? std::clamp(std::atoi(n), 0, 200) : 0;
}

// The longest gaps of some receivers' streams after their first packets (ms),
// and their fewest packets.
struct TGroupGaps {
  std::vector<double> gaps;
  int fewest = 0;
  int silent = 0;
};

TGroupGaps GapsOf(TCountingReceivers& receivers, const std::vector<std::size_t>& which) {
  TGroupGaps g;
  g.fewest = which.empty() ? 0 : receivers.Count(which.front());
  for (std::size_t i : which) {
    g.fewest = std::min(g.fewest, receivers.Count(i));
    if (receivers.First(i) == Wall::time_point{}) {
      ++g.silent;
      continue;
    }
    g.gaps.push_back(std::chrono::duration<double, std::milli>(receivers.LongestGap(i)).count());
  }
  return g;
}

// moments: 0 for one lesson change with its full figures, else that many in
// a row with the memory each leaves; with shortSound, that many pairs of a
// long and a short moment 20 s apart, each moment's streams' gaps printed.
int LessonChange(int multicast, int barix, int pcs, const TLessonSound& sound, int moments,
                 const std::optional<TLessonSound>& shortSound = std::nullopt) {
  const int seconds = sound.seconds;
  gLessonSoundName = sound.name;
  if (shortSound) gLessonSoundName = "long-" + sound.name;
  // The allocator and the wait table as the service sets them.
  LimitRetainedMemory();
  UseSystemWideWaitTable();
  const std::string home = benchutil::MakeProgramFolder();
  SetDefaultSettings();
  gSettings.SetEnableMultiCast(true);
  gSettings.SetEnablePCClients(true);
  gSettings.SetUseTCP(true);
  gSettings.SetEnableBarix(true);
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(BarixFormatOfBench());
  gSettings.SetBarixUseRDP(false);
  gSettings.SetServerPort(0);
  gSettings.SetTimerPrecision(1);
  if (!OpenGlobalDatabase()) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  if (shortSound) {
    TLessonSound named = sound;
    named.name = gLessonSoundName;
    WriteLessonSound(named, home + "sounds/");
    named = *shortSound;
    named.name = "short-" + shortSound->name;
    WriteLessonSound(named, home + "sounds/");
  } else {
    WriteLessonSound(sound, home + "sounds/");
  }
  // The log runs as in service, so its cost is part of the figures.
  StartLogging();
  // So does the return of memory once the bells rest.
  TBellRest rest(gSoundSlots());
  rest.Start();
  Exec("delete from zone");
  Exec("delete from zoneplayer");
  Exec("delete from multicast");
  benchutil::UseBenchScheduleEveryDay();

  TCountingReceivers receivers;
  std::vector<TLessonZone> zones;
  std::vector<std::unique_ptr<TLessonPCClient>> clients;
  std::vector<std::string> zoneSql;
  auto addZone = [&](const std::string& name, const std::string& player) {
    const int id = static_cast<int>(zones.size());  // zones[] gets its entry just after
    zoneSql.push_back("insert into zone(zoneid,zonename,enabled) values (" + std::to_string(id + 1) + ",'" + name +
                      "',1)");
    zoneSql.push_back("insert into zoneplayer(zoneid,playername) values (" + std::to_string(id + 1) + ",'" + player +
                      "')");
  };
  std::size_t nextReceiver = 0;
  for (int i = 0; i < multicast; ++i) {
    auto s = std::make_unique<TUdpSocket>();
    s->Bind("127.0.0.1", 0);
    const std::string name = "G" + std::to_string(i + 1);
    zoneSql.push_back(
        "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('" + name + "','127.0.0.1',''," + std::to_string(s->LocalPort()) + ",1,0,0)");
    receivers.Add(std::move(s), true);
    addZone("Multicast " + std::to_string(i + 1), "MCAST:" + name);
    zones.push_back({TZoneKind::Multicast, nextReceiver++});
  }
  uint16_t barixPort = 0;
  TBarixDeviceList list;
  list.devices.clear();
  for (int i = 0; i < barix; ++i) {
    const std::string ip = BarixAddress(i);
    auto s = std::make_unique<TUdpSocket>();
    s->Bind(ip, barixPort);
    barixPort = s->LocalPort();
    receivers.Add(std::move(s), false);
    BarixRec d;
    d.playername = "B" + std::to_string(i + 1);
    d.playerip = ip;
    d.active = true;
    list.devices.push_back(d);
    addZone("Barix " + std::to_string(i + 1), d.playername);
    zones.push_back({TZoneKind::Barix, nextReceiver++});
  }
  list.count = barix;
  list.devices.emplace_back();
  BarixDevices.Set(list);
  gSettings.SetBarixUDPPort(barixPort);

  auto server = std::make_shared<TPCServer>("127.0.0.1");
  if (!server->InitServer()) {
    std::fprintf(stderr, "PC client server: %s\n", server->LastError().c_str());
    return 1;
  }
  SetPCServer(server);
  SetBellOutputPaths(std::make_shared<TDeviceBellOutputs>());
  for (int i = 0; i < pcs; ++i) {
    const std::string id = "PC" + std::to_string(i + 1);
    clients.push_back(std::make_unique<TLessonPCClient>(server->Port(), id,
                                                        "127.0.2." + std::to_string(i % 250 + 1)));
    addZone("PC " + std::to_string(i + 1), id);
    zones.push_back({TZoneKind::PC, static_cast<std::size_t>(i)});
  }
  for (int i = 0; i < 500 && static_cast<int>(server->ClientIds().size()) < pcs; ++i) std::this_thread::sleep_for(10ms);
  // A zone of many groups and one of a single group, after the lesson's zones.
  std::vector<std::size_t> manyGroups, oneGroup;
  std::vector<int> groupZoneIds;
  if (const int n = GroupZoneOfBench(); n > 0) {
    for (const int count : {n, 1}) {
      const int id = static_cast<int>(zones.size() + groupZoneIds.size()) + 1;
      groupZoneIds.push_back(id);
      zoneSql.push_back("insert into zone(zoneid,zonename,enabled) values (" + std::to_string(id) + ",'Groups " +
                        std::to_string(count) + "',1)");
      for (int g = 0; g < count; ++g) {
        auto s = std::make_unique<TUdpSocket>();
        s->Bind("127.0.0.1", 0);
        const std::string name = "Z" + std::to_string(id) + "G" + std::to_string(g + 1);
        zoneSql.push_back(
            "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
            "values ('" + name + "','127.0.0.1',''," + std::to_string(s->LocalPort()) + ",1,0,0)");
        zoneSql.push_back("insert into zoneplayer(zoneid,playername) values (" + std::to_string(id) + ",'MCAST:" +
                          name + "')");
        receivers.Add(std::move(s), true);
        (count == n && groupZoneIds.size() == 1 ? manyGroups : oneGroup).push_back(nextReceiver++);
      }
    }
  }
  GlobalDB().DBTransaction([&](TThreadDB& db) {
    for (const std::string& sql : zoneSql) db.DBRunCommand(sql);
  });

  const long threadsIdle = ProcStatusKb("Threads:");
  std::printf("lesson change: %d multicast + %d Barix (format %d) + %d PC-client zones in one second, %s, %ld threads "
              "idle\n",
              multicast, barix, BarixFormatOfBench(), pcs, sound.Describe().c_str(), threadsIdle);
  if (!groupZoneIds.empty())
    std::printf("  beside them a zone of %zu multicast groups and a zone of one\n", manyGroups.size());

  // A bell alone of each kind: what a whole bell brings.
  std::map<TZoneKind, int> whole;
  std::map<TZoneKind, double> wholeSpanMs;
  for (TZoneKind kind : {TZoneKind::Multicast, TZoneKind::Barix, TZoneKind::PC}) {
    if (shortSound) break;  // the moments' own figures need no bell alone
    const auto it = std::find_if(zones.begin(), zones.end(), [&](const TLessonZone& z) { return z.kind == kind; });
    if (it == zones.end()) continue;
    const TLessonRun alone = RingLesson({*it}, {static_cast<int>(it - zones.begin()) + 1}, receivers, clients, seconds);
    whole[kind] = alone.counts[0];
    wholeSpanMs[kind] = alone.spanMs[0];
  }
  if (!shortSound)
    std::printf("  a bell alone brings: %d RTP packets (multicast), %d datagrams (Barix)\n", whole[TZoneKind::Multicast],
                whole[TZoneKind::Barix]);

  std::vector<int> ids;
  for (std::size_t i = 0; i < zones.size(); ++i) ids.push_back(static_cast<int>(i) + 1);
  ids.insert(ids.end(), groupZoneIds.begin(), groupZoneIds.end());
  auto isWhole = [&](const TLessonRun& r, std::size_t i) {
    return zones[i].kind == TZoneKind::PC ? r.counts[i] > 0 && !r.pcStopped[i] : r.counts[i] >= whole[zones[i].kind];
  };
  auto finish = [&](int code) {
    rest.Stop();
    receivers.Stop();
    clients.clear();
    SetBellOutputPaths(nullptr);
    SetPCServer(nullptr);
    server.reset();
    BarixDevices.Set(TBarixDeviceList());
    StopLogging();
    CloseGlobalDatabase();
    std::error_code ec;
    if (!std::getenv("TOLVEX_BENCH_KEEP")) std::filesystem::remove_all(home, ec);
    else std::fprintf(stderr, "kept %s\n", home.c_str());
    return code;
  };
  if (shortSound) {
    const std::vector<TMixedMoment> day = RingMixed(zones, ids, receivers, clients, gLessonSoundName, seconds,
                                                    "short-" + shortSound->name, shortSound->seconds, moments, 20);
    std::printf("  %-14s %-28s %-28s %-14s %-14s %s\n", "moment", "multicast gap p50/p99/max ms", "Barix gap p50/p99/max ms",
                "mc over 200", "bx over 200", "fewest packets mc/bx, PC reached, multicast gaps over 200 ms ended at (p50/max ms after its first)");
    int shortOver = 0;
    for (const TMixedMoment& m : day) {
      std::vector<double> gaps[2], ends;
      int fewest[2] = {-1, -1}, pcReached = 0, pcCount = 0;
      for (std::size_t i = 0; i < zones.size(); ++i) {
        if (zones[i].kind == TZoneKind::PC) {
          ++pcCount;
          pcReached += m.run.counts[i] > 0;
          continue;
        }
        const int k = zones[i].kind == TZoneKind::Multicast ? 0 : 1;
        fewest[k] = fewest[k] < 0 ? m.run.counts[i] : std::min(fewest[k], m.run.counts[i]);
        if (std::isnan(m.run.gapMs[i])) continue;
        gaps[k].push_back(m.run.gapMs[i]);
        if (k == 0 && m.run.gapMs[i] > 200) ends.push_back(m.run.gapEndMs[i]);
      }
      auto triple = [](const std::vector<double>& v) {
        char t[64];
        if (v.empty()) return std::string("-");
        std::snprintf(t, sizeof t, "%.1f / %.1f / %.1f", Percentile(v, 0.5), Percentile(v, 0.99),
                      *std::max_element(v.begin(), v.end()));
        return std::string(t);
      };
      auto over = [](const std::vector<double>& v) {
        return static_cast<long>(std::count_if(v.begin(), v.end(), [](double x) { return x > 200; }));
      };
      char when[32];
      std::snprintf(when, sizeof when, "%d s at T+%.0f", m.seconds, m.atSeconds);
      if (m.seconds == shortSound->seconds) shortOver += static_cast<int>(over(gaps[0]));
      std::printf("  %-14s %-28s %-28s %-14ld %-14ld %d/%d, %d of %d", when, triple(gaps[0]).c_str(), triple(gaps[1]).c_str(),
                  over(gaps[0]), over(gaps[1]), fewest[0], fewest[1], pcReached, pcCount);
      if (!ends.empty())
        std::printf(", %.0f/%.0f", Percentile(ends, 0.5), *std::max_element(ends.begin(), ends.end()));
      std::printf("\n");
    }
    std::printf("  the short moments' multicast streams with a gap over 200 ms: %d\n", shortOver);
    return finish(0);
  }
  if (moments > 0) {
    std::printf("  %-22s %9s %13s %13s %11s %6s %8s %8s\n", "", "RSS (MB)", "malloc used", "malloc free",
                "of it mmap", "heaps", "stacks", "threads");
    const TMemoryAtRest first = MemoryAtRest();
    PrintMemoryRow("before the first", first);
    long lastRssKb = first.rssKb, worstRssKb = first.rssKb;
    int notWhole = 0;
    Wall::time_point lastDue{};
    for (int k = 1; k <= moments; ++k) {
      const TLessonRun run = RingLesson(zones, ids, receivers, clients, seconds);
      for (std::size_t i = 0; i < zones.size(); ++i) notWhole += isWhole(run, i) ? 0 : 1;
      std::this_thread::sleep_until(run.due + 15s);
      const TMemoryAtRest m = MemoryAtRest();
      char when[64];
      std::snprintf(when, sizeof when, "15 s after moment %d", k);
      PrintMemoryRow(when, m);
      if (lastDue != Wall::time_point{})
        std::printf("    (due %.1f s after the one before)\n", std::chrono::duration<double>(run.due - lastDue).count());
      lastDue = run.due;
      lastRssKb = m.rssKb;
      worstRssKb = std::max(worstRssKb, m.rssKb);
      std::fflush(stdout);
    }
    std::printf("  worst after a moment %+.1f MB from before the first; the last %+.1f MB; zones not whole %d; "
                "memory given back %llu times\n",
                (worstRssKb - first.rssKb) / 1024.0, (lastRssKb - first.rssKb) / 1024.0, notWhole,
                static_cast<unsigned long long>(rest.Rests()));
    return finish(notWhole == 0 ? 0 : 2);
  }
  const TProcessHoldings before = ProcessHoldings();
  const TLessonRun run = RingLesson(zones, ids, receivers, clients, seconds, true);
  std::this_thread::sleep_until(run.due + 30s);
  const TProcessHoldings after = ProcessHoldings();
  int notWhole = 0;
  std::map<TZoneKind, int> notWholeByKind;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (!isWhole(run, i)) {
      ++notWhole;
      ++notWholeByKind[zones[i].kind];
    }
  }
  std::printf("  %-8s %-8s %9s %9s %9s %11s %-22s %14s %10s\n", "zones", "reached", "p50 (ms)", "p99 (ms)",
              "max (ms)", "spread (ms)", "not whole (mc/bx/pc)", "threads/bell", "peak RSS");
  const auto pct = [&](double p) { return Percentile(run.delaysMs, p); };
  char notWholeText[64];
  std::snprintf(notWholeText, sizeof notWholeText, "%d (%d/%d/%d)", notWhole, notWholeByKind[TZoneKind::Multicast],
                notWholeByKind[TZoneKind::Barix], notWholeByKind[TZoneKind::PC]);
  std::printf("  %-8zu %-8zu %9.1f %9.1f %9.1f %11.1f %-22s %14.2f %7ld MB\n", zones.size(), run.delaysMs.size(),
              pct(0.5), pct(0.99), run.delaysMs.empty() ? 0.0 : *std::max_element(run.delaysMs.begin(), run.delaysMs.end()),
              run.spreadMs, notWholeText,
              static_cast<double>(run.peakThreads - threadsIdle) / static_cast<double>(zones.size()),
              ProcStatusKb("VmHWM:") / 1024);
  {
    const double secs = std::max(run.sampledSeconds, 1e-9);
    const double zoneCount = static_cast<double>(zones.size());
    const double cpu = run.cpuSeconds - run.benchCpuSeconds;
    const double wakes = static_cast<double>(run.wakes - run.benchWakes);
    std::printf("  from the due second for %.1f s: CPU %.2f s (%.2f cores), %.0f wakes/s (%.1f per zone and second)\n",
                run.sampledSeconds, cpu, cpu / secs, wakes / secs, wakes / secs / zoneCount);
    std::printf("    the bench's receivers, PC clients and sampling left out; with them %.2f cores, %.1f wakes per zone "
                "and second\n",
                run.cpuSeconds / secs, static_cast<double>(run.wakes) / secs / zoneCount);
  }
  // How whole each stream was heard (multicast, Barix): its longest silence
  // after its first packet, and how much later than a bell alone's it ended.
  for (const auto& [kind, name] : {std::pair{TZoneKind::Multicast, "multicast"}, std::pair{TZoneKind::Barix, "Barix"}}) {
    std::vector<double> gaps, lateEnds;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (zones[i].kind != kind || std::isnan(run.gapMs[i])) continue;
      gaps.push_back(run.gapMs[i]);
      lateEnds.push_back(run.spanMs[i] - wholeSpanMs[kind]);
    }
    if (gaps.empty()) continue;
    const auto over = [](const std::vector<double>& v, double limit) {
      return std::count_if(v.begin(), v.end(), [&](double x) { return x > limit; });
    };
    std::printf("  %s streams: longest gap after the first packet p50 %.1f, p99 %.1f, max %.1f ms (%ld over "
                "200 ms); end after a bell alone's p50 %+.1f, p99 %+.1f, max %+.1f ms (%ld over 500 ms)\n",
                name, Percentile(gaps, 0.5), Percentile(gaps, 0.99), *std::max_element(gaps.begin(), gaps.end()),
                static_cast<long>(over(gaps, 200)), Percentile(lateEnds, 0.5), Percentile(lateEnds, 0.99),
                *std::max_element(lateEnds.begin(), lateEnds.end()), static_cast<long>(over(lateEnds, 500)));
  }
  if (!manyGroups.empty()) {
    const TGroupGaps many = GapsOf(receivers, manyGroups), one = GapsOf(receivers, oneGroup);
    const double manyMax = many.gaps.empty() ? 0 : *std::max_element(many.gaps.begin(), many.gaps.end());
    const double oneMax = one.gaps.empty() ? 0 : *std::max_element(one.gaps.begin(), one.gaps.end());
    std::printf("  the zone of %zu groups: longest gap per group p50 %.1f, max %.1f ms, fewest packets %d, %d groups "
                "silent; the zone of one group: longest gap %.1f ms, %d packets; ratio %.2f\n",
                manyGroups.size(), Percentile(many.gaps, 0.5), manyMax, many.fewest, many.silent, oneMax, one.fewest,
                oneMax > 0 ? manyMax / oneMax : 0.0);
  }
  PrintHoldings(before, after, run.peakDescriptors);
  if (std::getenv("TOLVEX_BENCH_VERBOSE"))
    for (std::size_t i = 0; i < zones.size(); ++i)
      std::fprintf(stderr, "zone %zu kind %d count %d stopped %d first %.1f ms longest gap %.1f ms ending %.1f ms after the first\n", i + 1,
                   static_cast<int>(zones[i].kind), run.counts[i], static_cast<int>(run.pcStopped[i]), run.firstMs[i],
                   run.gapMs[i], run.gapEndMs[i]);
  return finish(notWhole == 0 ? 0 : 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "lesson")
    return LessonChange(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), ParseLessonSound(argc, argv, 5), 0);
  if (argc > 5 && std::string(argv[1]) == "mixed") {
    // pairs of a long and a short moment: [long [short [rate [channels]]]]
    TLessonSound longSound, shortSound;
    longSound.seconds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 10;
    shortSound.seconds = argc > 7 ? std::max(1, std::atoi(argv[7])) : 2;
    for (TLessonSound* s : {&longSound, &shortSound}) {
      s->rate = argc > 8 ? static_cast<uint32_t>(std::max(8000, std::atoi(argv[8]))) : 44100;
      s->channels = argc > 9 ? std::clamp(std::atoi(argv[9]), 1, 8) : 2;
    }
    return LessonChange(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), longSound,
                        std::max(1, std::atoi(argv[2])), shortSound);
  }
  if (argc > 5 && std::string(argv[1]) == "moments")
    return LessonChange(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), ParseLessonSound(argc, argv, 6),
                        std::max(1, std::atoi(argv[2])));
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int bells = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string home = benchutil::MakeProgramFolder();
  gSettings.SetEnableLogging(false);
  gSettings.SetEnableMultiCast(true);
  gSettings.SetEnablePCClients(true);
  gSettings.SetUseTCP(true);
  gSettings.SetEnableBarix(true);
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(1);
  gSettings.SetBarixUseRDP(false);
  gSettings.SetServerPort(0);
  if (!OpenGlobalDatabase()) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  const std::string file = home + "sounds/fanout.wav";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    const std::string wav = WavTone(seconds);
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }

  TReceivers receivers;
  std::vector<std::string> groups, pcs, barix;
  {
    TThreadDB db;
    for (int i = 0; i < kGroups; ++i) {
      auto s = std::make_unique<TUdpSocket>();
      s->Bind("127.0.0.1", 0);
      const std::string name = "G" + std::to_string(i + 1);
      TQuery q(
          "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
          "values (:n,'127.0.0.1','',:p,1,0,0)");
      q.Bind("n", name);
      q.Bind("p", static_cast<int>(s->LocalPort()));
      db.DBRunCommand(q);
      groups.push_back(name);
      receivers.Add(std::move(s));
    }
  }
  uint16_t barixPort = 0;
  TBarixDeviceList list;
  list.devices.clear();
  for (int i = 0; i < kBarix; ++i) {
    const std::string ip = "127.0.1." + std::to_string(i + 1);
    auto s = std::make_unique<TUdpSocket>();
    s->Bind(ip, barixPort);
    barixPort = s->LocalPort();
    receivers.Add(std::move(s));
    BarixRec d;
    d.playername = "B" + std::to_string(i + 1);
    d.playerip = ip;
    d.active = true;
    list.devices.push_back(d);
    barix.push_back(d.playername);
  }
  list.count = kBarix;
  list.devices.emplace_back();
  BarixDevices.Set(list);
  gSettings.SetBarixUDPPort(barixPort);

  auto server = std::make_shared<TPCServer>("127.0.0.1");
  if (!server->InitServer()) {
    std::fprintf(stderr, "PC client server: %s\n", server->LastError().c_str());
    return 1;
  }
  SetPCServer(server);
  std::vector<std::unique_ptr<TBenchPCClient>> clients;
  for (int i = 0; i < kPCClients; ++i) {
    pcs.push_back("PC" + std::to_string(i + 1));
    clients.push_back(std::make_unique<TBenchPCClient>(server->Port(), pcs.back(), "127.0.2." + std::to_string(i + 1)));
  }
  for (int i = 0; i < 200 && server->ClientIds().size() < kPCClients; ++i) std::this_thread::sleep_for(10ms);

  std::printf(
      "bell fan-out: %d multicast groups, %d PC clients (TCP), %d Barix devices (u-law UDP), %d s sound, %d bells\n",
      kGroups, kPCClients, kBarix, seconds, bells);
  std::printf("%-16s %-18s %21s %21s %21s %8s\n", "load", "reached (mc+bx+pc)", "spread p50/max (ms)",
              "first p50/max (ms)", "after open p50/max", "CPU");
  for (const bool busy : {false, true})
  for (const bool ahead : {false, true}) {
    // The load runs in a child process, so its CPU is not counted as the bell's.
    pid_t loader = -1;
    if (busy) {
      loader = fork();
      if (loader == 0) {
        std::vector<std::thread> spinners;
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
          spinners.emplace_back([] {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
          });
        for (auto& t : spinners) t.join();
        _exit(0);
      }
      std::this_thread::sleep_for(200ms);
    }
    std::vector<double> spread, first, firstOpen, cores;
    int worstReached = kGroups + kPCClients + kBarix;
    TFigures worst;
    for (int b = 0; b < bells; ++b) {
      const TFigures f = RunBell(file, seconds, receivers, clients, groups, pcs, barix, ahead);
      spread.push_back(f.spreadMs);
      first.push_back(f.firstMs);
      firstOpen.push_back(f.firstOpenMs);
      cores.push_back(f.cores);
      if (f.reached <= worstReached) {
        worstReached = f.reached;
        worst = f;
      }
    }
    if (loader > 0) {
      kill(loader, SIGKILL);
      waitpid(loader, nullptr, 0);
    }
    auto pair = [](const std::vector<double>& v) {
      char s[64];
      std::snprintf(s, sizeof s, "%.2f / %.2f", Percentile(v, 0.5), *std::max_element(v.begin(), v.end()));
      return std::string(s);
    };
    const std::string label = std::string(busy ? "busy" : "quiet") + (ahead ? ", ahead" : ", at once");
    std::printf("%-16s %3d+%2d+%2d/%-3d      %21s %21s %21s %8.3f\n", label.c_str(),
                worst.groups, worst.barix, worst.pcs, kGroups + kPCClients + kBarix, pair(spread).c_str(),
                pair(first).c_str(), pair(firstOpen).c_str(), Percentile(cores, 0.5));
  }
  SetPCServer(nullptr);
  server.reset();
  BarixDevices.Set(TBarixDeviceList());
  CloseGlobalDatabase();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
