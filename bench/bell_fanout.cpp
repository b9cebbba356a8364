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
#include <poll.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/threaddb.h"
#include "devices/devicebelloutputs.h"
#include "platform/netclients.h"
#include "platform/netsocket.h"
#include "platform/realtime.h"
#include "playback/startgate.h"
#include "servers/bellpcserver.h"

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
  auto le32 = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  std::string fmt = le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16);
  std::string body =
      "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" + le32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// The kernel's arrival time of a datagram (wall clock) on the steady clock.
Steady::time_point SteadyOf(const timespec& wall) {
  const auto nowWall = std::chrono::system_clock::now();
  const auto nowSteady = Steady::now();
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(wall.tv_sec) +
                                                                       std::chrono::nanoseconds(wall.tv_nsec)));
  return nowSteady - std::chrono::duration_cast<Steady::duration>(nowWall - at);
}

// Every UDP receiver, read by one thread that notes each one's first
// datagram by the kernel's arrival stamp, so the reading thread's own delay
// under load is not counted.
class TReceivers {
 public:
  void Add(std::unique_ptr<TUdpSocket> s) {
    const int on = 1;
    setsockopt(s->Fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
          char control[CMSG_SPACE(sizeof(timespec))];
          iovec iov{buf, sizeof buf};
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          if (recvmsg(fds[i].fd, &msg, MSG_DONTWAIT) < 0) break;
          if (first_[i] != Steady::time_point{}) continue;
          first_[i] = Steady::now();
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
              timespec ts{};
              std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
              first_[i] = SteadyOf(ts);
            }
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

// A PC client: registers, then notes when the first play request after each
// Arm reaches it. It reads on its own thread for the whole run.
class TBenchPCClient {
 public:
  // Each client from an address of its own, as PC clients on a network are.
  TBenchPCClient(uint16_t port, const std::string& id, const std::string& localAddress) {
    stream_ = TTcpStream::Connect("127.0.0.1", port, 5000ms, localAddress);
    std::string welcome;
    (void)ReadFrame(welcome);
    WriteFrame("<DATA CLIENTID=\"" + id + "\">");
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
  TIoResult ReadFrame(std::string& out) {
    unsigned char h[4];
    if (const TIoResult r = stream_.ReadExact(h, 4, 1000ms); r != TIoResult::Ok) return r;
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
    if (n > 1 << 20) return TIoResult::Closed;
    out.resize(n);
    // A frame begun is finished; a stall in it ends the client.
    const TIoResult r = stream_.ReadExact(out.data(), n, 1000ms);
    return r == TIoResult::Timeout ? TIoResult::Closed : r;
  }
  void WriteFrame(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    const std::string head{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    stream_.WriteAll(head + body);
  }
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int bells = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char tmpl[] = "/tmp/tolvex-bench-XXXXXX";
  const std::string home = std::string(mkdtemp(tmpl)) + "/";
  SetAppDir(home);
  std::filesystem::create_directories(home + "sounds");
  std::filesystem::create_directories(home + "data");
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
