// How punctually the bell timer starts bells on the real clock, and how long
// a schedule generation takes on a large three-week cycle. Prints figures;
// asserts nothing.
//
// Punctuality: bells due every second in several zones for a short window,
// at each TimerPrecision; the delay is from a bell's due time to the moment
// the (fake) starter is called. Each zone's bell still plays when the next
// one comes, so every bell also pays for stopping its predecessor.
//
// Punctuality to the first packet: the same bells, started by the real sound
// thread and played to one multicast group per zone (a UDP receiver on
// loopback); the delay is from the due time to the kernel's arrival stamp
// of each stream's first packet (the one with the marker bit). Once with the
// bells staggered over the seconds, once with every zone ringing in the same
// second (a lesson change), and once with every zone ringing every second.
// With "replacing ZONES", ZONES zones ring in one second and again in the
// next (once at each precision), and only the bells of the next second are
// counted: each replaces its zone's bell of the second before, which is
// still playing; one that starts late is counted however late it is, within
// the window. "missing" counts those whose stream never started.
//
// Generator: the time of one GenerateBellSchedule at three moments of a day
// of a three-week cycle.
//
// Run it once quiet and once with every core busy at the program's own
// priority (stress-ng --cpu N).
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <cstring>
#include <map>

#include "core/globaldb.h"
#include "core/sounddevices.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "platform/clock.h"
#include "platform/processlimits.h"
#include "playback/soundslots.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/soundthreadstarter.h"
#include "devices/devicebelloutputs.h"
#include "platform/netsocket.h"

#include "benchutil.h"

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kZones = 8;
constexpr int kWindowSeconds = 12;
// Spaced bells to the first packet: enough of them that the 99th percentile
// is not just the largest (504 over the three precisions).
constexpr int kSpacedZones = 48;
constexpr int kSpacedWindowSeconds = 14;
// A lesson change in every zone at once, every fourth second.
constexpr int kTogetherZones = 64;
// Two moments in the same zones, one second apart: the next moment's
// preparation never falls in the window.
constexpr int kReplacingWindowSeconds = 6;

// How the bells of the first-packet runs fall.
enum class TSpread {
  Staggered,    // each zone every fourth second, a quarter of the zones each second
  Together,     // every zone in the same second, every fourth second
  EverySecond,  // every zone every second
  Replacing,    // every zone in two seconds running
};

// Whether zone z has a bell at this second of the window.
bool Rings(TSpread spread, int second, int z) {
  switch (spread) {
    case TSpread::Staggered: return (second + z) % 4 == 0;
    case TSpread::Together: return second % 4 == 0;
    case TSpread::Replacing: return second < 2;
    case TSpread::EverySecond: return true;
  }
  return false;
}

// Whether a bell at this second of the window is counted.
bool Counted(TSpread spread, int second) { return spread != TSpread::Replacing || second == 1; }

// Plays for a while, or until asked to stop, then frees its slot. It has no
// thread of its own, so the figures are the timer's and not the cost of
// making threads: a stop request ends it at once, and the starter's sweeper
// ends it when its time is up.
class TBenchBell : public TSlotWorker {
 public:
  TBenchBell(TSoundSlotTable::TClaim claim, Clock::time_point end) : claim_(claim), end_(end) {}
  void RequestStop() override { End(); }
  void Join() override {}
  bool Finished() const override { return finished_; }
  bool EndIfDue(Clock::time_point now) {
    if (now < end_) return false;
    End();
    return true;
  }

 private:
  void End() {
    if (finished_.exchange(true)) return;
    gSoundSlots().Release(claim_);
  }
  TSoundSlotTable::TClaim claim_;
  Clock::time_point end_;
  std::atomic<bool> finished_{false};
};

class TBenchStarter : public TBellStarter {
 public:
  TBenchStarter() {
    sweeper_ = std::thread([this] {
      std::unique_lock<std::mutex> l(m_);
      while (!cv_.wait_for(l, 10ms, [this] { return quit_; })) {
        const auto now = Clock::now();
        std::erase_if(playing_, [&](const auto& b) { return b->EndIfDue(now); });
      }
    });
  }
  ~TBenchStarter() override {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    sweeper_.join();
  }
  std::shared_ptr<TSlotWorker> StartBell(const TSoundSlotTable::TClaim& claim, const TBellEventData& data) override {
    const auto now = Clock::now();
    auto bell = std::make_shared<TBenchBell>(claim, now + 2500ms);
    std::lock_guard<std::mutex> l(m_);
    delaysUs_.push_back(std::chrono::duration<double, std::micro>(now - data.belltime).count());
    playing_.push_back(bell);
    return bell;
  }
  std::vector<double> Delays() {
    std::lock_guard<std::mutex> l(m_);
    return delaysUs_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<double> delaysUs_;
  std::vector<std::shared_ptr<TBenchBell>> playing_;
  std::thread sweeper_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

using benchutil::Exec;

// Inserts bells of 'bell.wav', rows of (scheduleid, time, zoneid), in one
// transaction.
void InsertItems(const std::vector<std::tuple<int, std::string, int>>& rows) {
  benchutil::InsertItems(rows, "bell.wav");
}

// The first packets of the streams reaching each group, by the kernel's
// arrival stamp (wall clock). One thread reads every group's socket: a
// thread per group would have each bell's sends wake a receiver of its own,
// a cost of this loopback set-up that speakers on a network never put on
// the server.
//
// For the same reason the reader polls without sleeping (unless
// TOLVEX_BENCH_SLEEPING_RECEIVER is set): a send on loopback wakes a
// sleeping reader from inside the sender's own send call, and on a virtual
// machine that wake now and then holds the send for milliseconds (a plain
// program of twelve real-time senders sees one send in fifty take 2 to 15 ms
// with its reader asleep, none with no reader to wake). The bell timer sends
// a moment's first packets one after another, so one such send would make
// the rest of its moment late by a cost that is the test set-up's, not the
// server's. The reader runs at normal priority: it never takes a core from
// the real-time bell threads.
class TStreamStarts {
 public:
  explicit TStreamStarts(int groups)
      : sockets_(groups), starts_(groups), sleeping_(std::getenv("TOLVEX_BENCH_SLEEPING_RECEIVER") != nullptr) {
    for (auto& socket : sockets_) {
      socket.Bind("127.0.0.1", 0);
      benchutil::StampArrivals(socket.Fd());
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TStreamStarts() {
    stop_ = true;
    thread_.join();
  }
  std::size_t Groups() const { return sockets_.size(); }
  uint16_t Port(std::size_t group) const { return sockets_[group].LocalPort(); }
  std::vector<Clock::time_point> Starts(std::size_t group) {
    std::lock_guard<std::mutex> l(m_);
    return starts_[group];
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (auto& socket : sockets_) fds.push_back({socket.Fd(), POLLIN, 0});
    while (!stop_) {
      if (poll(fds.data(), fds.size(), sleeping_ ? 20 : 0) <= 0) continue;
      for (std::size_t g = 0; g < fds.size(); ++g)
        if (fds[g].revents & POLLIN) Drain(g);
    }
  }
  void Drain(std::size_t group) {
    for (;;) {
      unsigned char buf[2048];
      std::optional<Clock::time_point> stamp;
      const ssize_t n = benchutil::ReceiveStamped(sockets_[group].Fd(), buf, sizeof buf, stamp);
      if (n < 0) return;
      // RTP marker: a stream's first packet. RTCP (packet types 192-223) is
      // left out: it goes to the port above a group's, which may be another
      // group's receiver, and its type byte has the same high bit.
      if (n < 12 || !(buf[1] & 0x80) || (buf[1] >= 192 && buf[1] <= 223)) continue;
      const Clock::time_point at = stamp ? *stamp : Clock::now();
      std::lock_guard<std::mutex> l(m_);
      starts_[group].push_back(at);
    }
  }
  std::vector<TUdpSocket> sockets_;
  std::vector<std::vector<Clock::time_point>> starts_;
  const bool sleeping_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::thread thread_;
};

void WriteShortWav(const std::string& path) {
  const uint32_t rate = 8000, frames = rate / 2;
  const std::string wav = benchutil::Wav16Mono(rate, std::string(frames * 2, '\0'));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(wav.data(), 1, wav.size(), f);
  std::fclose(f);
}

// The bells' items, due every second in each zone (or every fourth second,
// so no bell replaces one still playing), from two seconds on.
// The replacing bells' first moment is due later, so it is prepared as
// fully as in service, where bells are listed long before.
int ScheduleWindow(TSpread spread, int zones, int window) {
  const int ahead =
      2 + (spread == TSpread::Replacing
               ? static_cast<int>(std::chrono::ceil<std::chrono::seconds>(TBellChecker::kMaxPrepareLead).count())
               : 0);
  while (LocalDateTime(Clock::now()).time.SecondsOfDay() > 86400 - window - ahead - 10)
    std::this_thread::sleep_for(1s);
  Exec("delete from scheduleitem");
  const int first = LocalDateTime(Clock::now()).time.SecondsOfDay() + ahead;
  std::vector<std::tuple<int, std::string, int>> rows;
  for (int s = 0; s < window; ++s)
    for (int z = 1; z <= zones; ++z) {
      if (!Rings(spread, s, z)) continue;
      const int t = first + s;
      rows.emplace_back(1, IsoTime({t / 3600, t / 60 % 60, t % 60}), z);
    }
  InsertItems(rows);
  return first;
}

// Returns the 99th percentile of every precision's delays, in microseconds.
double PunctualityToFirstPacket(TSpread spread, int replacingZones = 0) {
  const bool spaced = spread != TSpread::EverySecond;
  const int zones = spread == TSpread::Staggered   ? kSpacedZones
                    : spread == TSpread::Together  ? kTogetherZones
                    : spread == TSpread::Replacing ? replacingZones
                                                   : kZones;
  const int window = spread == TSpread::Replacing ? kReplacingWindowSeconds
                     : spaced                      ? kSpacedWindowSeconds
                                                   : kWindowSeconds;
  if (spread == TSpread::Replacing)
    std::printf("Punctuality to the first multicast packet: %d zones, a bell in each in two seconds running; the "
                "second's bells counted (each replaces its zone's playing bell)\n",
                zones);
  else
    std::printf("Punctuality to the first multicast packet: %d zones, a bell in each every %s for %d s%s\n", zones,
                spaced ? "fourth second" : "second", window,
                spread == TSpread::Staggered ? " (staggered: a quarter of the zones each second)"
                : spread == TSpread::Together ? " (together: every zone in the same second)"
                                              : " (each waits for its zone's playing bell to end)");
  std::printf("  %-10s %6s %10s %10s %10s %10s %8s\n", "precision", "bells", "p50 (us)", "p99 (us)", "max (us)",
              "over 5 ms", "missing");
  gSettings.SetEnableMultiCast(true);
  TStreamStarts receivers(zones);
  Exec("delete from multicast");
  Exec("delete from zoneplayer");
  for (int z = 1; z <= zones; ++z) {
    Exec("insert or ignore into zone(zoneid,zonename,enabled) values (" + std::to_string(z) + ",'Zone " +
         std::to_string(z) + "',1)");
    const std::string name = "G" + std::to_string(z);
    Exec("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
         "values ('" + name + "','127.0.0.1',''," + std::to_string(receivers.Port(z - 1)) + ",1,0,0)");
    Exec("insert into zoneplayer(zoneid,playername) values (" + std::to_string(z) + ",'MCAST:" + name + "')");
  }
  SetBellOutputPaths(std::make_shared<TDeviceBellOutputs>());
  std::vector<double> all;
  long allMissing = 0;
  auto row = [](const std::string& name, const std::vector<double>& d, long missing) {
    const auto late = std::count_if(d.begin(), d.end(), [](double us) { return us > 5000; });
    std::printf("  %-10s %6zu %10.0f %10.0f %10.0f %10td %8ld\n", name.c_str(), d.size(), Percentile(d, 0.5),
                Percentile(d, 0.99), d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()), late, missing);
  };
  for (int precision : {1, 2, 3}) {
    gSettings.SetTimerPrecision(precision);
    std::vector<std::size_t> before;
    for (std::size_t z = 0; z < receivers.Groups(); ++z) before.push_back(receivers.Starts(z).size());
    const int first = ScheduleWindow(spread, zones, window);
    auto scheduler = std::make_shared<TBellScheduler>();
    scheduler->GenerateBellSchedule();
    auto checker = std::make_shared<TBellChecker>(scheduler, std::make_shared<TSoundThreadStarter>());
    checker->Start();
    const TDate today = LocalDateTime(Clock::now()).date;
    std::this_thread::sleep_until(LocalTimePoint({today, {first / 3600, first / 60 % 60, first % 60}}) +
                                  std::chrono::seconds(window) + 500ms);
    checker->Stop();
    gSoundSlots().StopAll(true);

    // Each stream start belongs to the latest due second at or before it.
    std::vector<double> d;
    long expected = 0;
    for (int s = 0; s < window; ++s)
      for (int z = 1; z <= zones; ++z) expected += Rings(spread, s, z) && Counted(spread, s) ? 1 : 0;
    for (std::size_t z = 0; z < receivers.Groups(); ++z) {
      const auto starts = receivers.Starts(z);
      for (std::size_t i = before[z]; i < starts.size(); ++i) {
        int sod = LocalDateTime(starts[i]).time.SecondsOfDay();
        // The replacing bells are the last: a late one still counts for its second.
        if (spread == TSpread::Replacing && sod > first + 1) sod = first + 1;
        if (sod < first || sod >= first + window || !Counted(spread, sod - first)) continue;
        const Clock::time_point due = LocalTimePoint({today, {sod / 3600, sod / 60 % 60, sod % 60}});
        d.push_back(std::chrono::duration<double, std::micro>(starts[i] - due).count());
      }
    }
    // A stream that started a second or more late counts for the wrong
    // second and leaves its own second short: missing, as one never started.
    const long missing = std::max(0L, expected - static_cast<long>(d.size()));
    row(std::to_string(precision), d, missing);
    all.insert(all.end(), d.begin(), d.end());
    allMissing += missing;
  }
  row("all", all, allMissing);
  SetBellOutputPaths(nullptr);
  return Percentile(all, 0.99);
}

void Punctuality() {
  std::printf("Punctuality: %d zones, a bell in each every second for %d s, real clock\n", kZones, kWindowSeconds);
  std::printf("  %-10s %6s %10s %10s %10s\n", "precision", "bells", "p50 (us)", "p99 (us)", "max (us)");
  Exec("delete from zone");
  for (int z = 1; z <= kZones; ++z)
    Exec("insert into zone(zoneid,zonename,enabled) values (" + std::to_string(z) + ",'Zone " + std::to_string(z) +
         "',1)");
  Exec("delete from dayschedule");
  benchutil::UseBenchScheduleEveryDay();
  Exec("delete from exceptiondate");

  for (int precision : {1, 2, 3}) {
    gSettings.SetTimerPrecision(precision);
    // Keep the window inside one day.
    while (LocalDateTime(Clock::now()).time.SecondsOfDay() > 86400 - kWindowSeconds - 10)
      std::this_thread::sleep_for(1s);
    Exec("delete from scheduleitem");
    const int first = LocalDateTime(Clock::now()).time.SecondsOfDay() + 2;
    std::vector<std::tuple<int, std::string, int>> rows;
    for (int s = 0; s < kWindowSeconds; ++s)
      for (int z = 1; z <= kZones; ++z) {
        const int t = first + s;
        rows.emplace_back(1, IsoTime({t / 3600, t / 60 % 60, t % 60}), z);
      }
    InsertItems(rows);

    auto scheduler = std::make_shared<TBellScheduler>();
    scheduler->GenerateBellSchedule();
    auto starter = std::make_shared<TBenchStarter>();
    auto checker = std::make_shared<TBellChecker>(scheduler, starter);
    checker->Start();
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds + 2) + 500ms);
    checker->Stop();
    gSoundSlots().StopAll(true);

    const auto d = starter->Delays();
    std::printf("  %-10d %6zu %10.0f %10.0f %10.0f\n", precision, d.size(), Percentile(d, 0.5), Percentile(d, 0.99),
                d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()));
  }
}

void GeneratorTiming() {
  constexpr int kDays = 21, kBellsPerDay = 1000, kGenZones = 50;
  Exec("delete from zone");
  for (int z = 1; z <= kGenZones; ++z)
    Exec("insert into zone(zoneid,zonename,enabled) values (" + std::to_string(z) + ",'" +
         (z % 10 == 0 ? "SIP:" : "Zone ") + std::to_string(z) + "',1)");
  Exec("delete from dayschedule");
  Exec("delete from scheduleitem");
  Exec("delete from standardschedule");
  Exec("delete from exceptiondate");
  Exec("delete from calschedule");
  Exec("insert into calschedule(schedlen,startdate) values (21,'2024-03-06')");
  std::vector<std::tuple<int, std::string, int>> rows;
  for (int d = 1; d <= kDays; ++d) {
    Exec("insert into dayschedule(dayscheduleid,schedulename) values (" + std::to_string(d) + ",'Day " +
         std::to_string(d) + "')");
    Exec("insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(d) + "," +
         std::to_string(d) + ")");
    for (int b = 0; b < kBellsPerDay; ++b) {
      const int t = b * 86400 / kBellsPerDay + d;
      rows.emplace_back(d, IsoTime({t / 3600, t / 60 % 60, t % 60}), b % kGenZones + 1);
    }
  }
  InsertItems(rows);

  std::printf("Generator: three-week cycle, %d bells a day over %d zones (%d items)\n", kBellsPerDay, kGenZones,
              kDays * kBellsPerDay);
  std::printf("  %-28s %6s %10s %10s\n", "clock", "runs", "mean (ms)", "max (ms)");
  const TDate day{std::chrono::year(2024), std::chrono::month(4), std::chrono::day(10)};
  const struct {
    const char* name;
    TTimeOfDay time;
  } moments[] = {{"00:00:30 (all of today left)", {0, 0, 30}},
                 {"12:00:00 (half the day gone)", {12, 0, 0}},
                 {"23:59:00 (today gone, tomorrow)", {23, 59, 0}}};
  const auto saved = GetClock();
  for (const auto& m : moments) {
    SetClock(std::make_shared<TManualClock>(LocalTimePoint({day, m.time})));
    TBellScheduler scheduler;
    scheduler.GenerateBellSchedule();  // warm the connection and caches
    constexpr int kRuns = 30;
    double total = 0, worst = 0;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      scheduler.GenerateBellSchedule();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      total += ms;
      worst = std::max(worst, ms);
    }
    std::printf("  %-28s %6d %10.2f %10.2f  (%d entries)\n", m.name, kRuns, total / kRuns, worst,
                scheduler.schedulecnt());
  }
  SetClock(saved);
}

}  // namespace

// With the argument "replacing", only the bells that replace their zone's
// playing bell are measured (after the plain punctuality run, which sets the
// schedule up); "replacing ZONES" measures them in that many zones at once.
// With TOLVEX_BENCH_KEEP set, the program folder (and its log) is kept; with
// TOLVEX_BENCH_LOG_OFF set, nothing is logged.
int main(int argc, char** argv) {
  const bool replacingOnly = argc > 1 && std::string(argv[1]) == "replacing";
  const int replacingZones = replacingOnly && argc > 2 ? std::atoi(argv[2]) : 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  UseSystemWideWaitTable();  // as the program does
  char tmpl[] = "/tmp/tolvex-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  SetAppDir(dir);
  SetDefaultSettings();
  if (!OpenGlobalDatabase()) {
    std::fprintf(stderr, "cannot open the database in %s\n", dir);
    return 1;
  }
  std::filesystem::create_directories(SoundsFolder());
  WriteShortWav(SoundsFolder() + "bell.wav");
  // The log runs as in service, so its cost is part of the figures;
  // TOLVEX_BENCH_LOG_OFF switches it off, to tell its cost from the rest.
  if (std::getenv("TOLVEX_BENCH_LOG_OFF")) gSettings.SetEnableLogging(false);
  StartLogging();
  Punctuality();
  if (replacingZones > 0) {
    PunctualityToFirstPacket(TSpread::Replacing, replacingZones);
  } else if (replacingOnly) {
    PunctualityToFirstPacket(TSpread::EverySecond);
  } else {
    const double staggeredP99 = PunctualityToFirstPacket(TSpread::Staggered);
    const double togetherP99 = PunctualityToFirstPacket(TSpread::Together);
    PunctualityToFirstPacket(TSpread::EverySecond);
    std::printf("First-packet p99: %d zones in the same second %.0f us, %d zones staggered %.0f us (%+.0f us)\n",
                kTogetherZones, togetherP99, kSpacedZones, staggeredP99, togetherP99 - staggeredP99);
    GeneratorTiming();
  }
  StopLogging();
  CloseGlobalDatabase();
  std::error_code ec;
  if (std::getenv("TOLVEX_BENCH_KEEP"))
    std::fprintf(stderr, "kept %s\n", dir);
  else
    std::filesystem::remove_all(dir, ec);
  return 0;
}
