// How punctually the bell timer starts bells on the real clock, and how long
// a schedule generation takes on a large three-week cycle. Prints figures;
// asserts nothing.
//
// Punctuality: bells due every second in several zones for a short window,
// at each TimerPrecision; the delay is from a bell's due time to the moment
// the (fake) starter is called. Each zone's bell still plays when the next
// one comes, so every bell also pays for stopping its predecessor.
//
// Generator: the time of one GenerateBellSchedule at three moments of a day
// of a three-week cycle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "platform/clock.h"
#include "playback/soundslots.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kZones = 8;
constexpr int kWindowSeconds = 12;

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

void Exec(const std::string& sql) {
  if (!GlobalDBRunCommandText(sql)) std::fprintf(stderr, "failed: %s\n", sql.c_str());
}

// Inserts rows of (scheduleid, time, zoneid) in one transaction.
void InsertItems(const std::vector<std::tuple<int, std::string, int>>& rows) {
  GlobalDB().DBTransaction([&](TThreadDB& db) {
    TQuery q;
    for (const auto& [schedule, time, zone] : rows) {
      q.SetSQL(
          "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
          "anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid) values "
          "(:scheduleid,:scheduletime,:zoneid,'bell.wav',-1,'','',0,-1,0,0)");
      q.Bind("scheduleid", schedule);
      q.Bind("scheduletime", time);
      q.Bind("zoneid", zone);
      db.DBRunCommand(q, q.SQL());
    }
  });
}

void Punctuality() {
  std::printf("Punctuality: %d zones, a bell in each every second for %d s, real clock\n", kZones, kWindowSeconds);
  std::printf("  %-10s %6s %10s %10s %10s\n", "precision", "bells", "p50 (us)", "p99 (us)", "max (us)");
  Exec("delete from zone");
  for (int z = 1; z <= kZones; ++z)
    Exec("insert into zone(zoneid,zonename,enabled) values (" + std::to_string(z) + ",'Zone " + std::to_string(z) +
         "',1)");
  Exec("delete from dayschedule");
  Exec("insert into dayschedule(dayscheduleid,schedulename) values (1,'Bench')");
  Exec("delete from calschedule");
  Exec("insert into calschedule(schedlen,startdate) values (7,'2000-01-02')");
  Exec("delete from standardschedule");
  for (int d = 1; d <= 7; ++d)
    Exec("insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(d) + ",1)");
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

int main() {
  char tmpl[] = "/tmp/tolvex-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  SetAppDir(dir);
  SetDefaultSettings();
  if (!OpenGlobalDatabase()) {
    std::fprintf(stderr, "cannot open the database in %s\n", dir);
    return 1;
  }
  // The log runs as in service, so its cost is part of the figures.
  StartLogging();
  Punctuality();
  GeneratorTiming();
  StopLogging();
  CloseGlobalDatabase();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
