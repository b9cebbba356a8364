// Shared pieces of the scheduling tests: a program folder with a real
// database, a manual process clock in UTC or the zone TZ names, helpers that write
// the schedule tables through a connection of their own, and a fake bell
// starter whose workers run until they are stopped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/wiredates.h"
#include "platform/clock.h"
#include "playback/soundslots.h"
#include "scheduling/belltimer.h"
#include "testutil.h"

using namespace std::chrono_literals;

inline TDate Ymd(int y, unsigned m, unsigned d) {
  return TDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// A local time in the tests' fixed zone; seconds may carry milliseconds.
inline TClock::time_point At(TDate date, int h, int m, int s, int ms = 0) {
  return LocalTimePoint({date, {h, m, s}}) + std::chrono::milliseconds(ms);
}

inline std::string Show(TClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  return IsoDateTime(LocalDateTime(t)) + buf;
}

// Ends on request (or only on Finish when stubborn), then frees its claim as
// a sound thread does.
class TFakeBellWorker : public TSlotWorker {
 public:
  TFakeBellWorker(TSoundSlotTable::TClaim claim, bool stubborn) : claim_(claim), stubborn_(stubborn) {}
  ~TFakeBellWorker() override {
    Finish();
    Join();
  }
  void Start() {
    threaded_ = true;
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return end_; });
      l.unlock();
      gSoundSlots().Release(claim_);
      finished_ = true;
    });
  }
  void RequestStop() override {
    ++stopRequests;
    // As the real bell's thread: one waiting for its time never begins.
    if (start) start->Abandon();
    if (!stubborn_) Finish();
  }
  void Finish() {
    if (!threaded_) {
      // A bell set up by the test with no thread of its own ends here.
      if (!finished_.exchange(true)) gSoundSlots().Release(claim_);
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      end_ = true;
    }
    cv_.notify_all();
  }
  void Join() override {
    std::lock_guard<std::mutex> l(joinLock_);
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return finished_; }
  bool SoundOver() const override { return soundOver || finished_; }
  int Slot() const { return claim_.slot; }
  // Waits until the worker has freed its slot.
  bool WaitFinished(std::chrono::milliseconds limit = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return finished_;
  }

  std::atomic<int> stopRequests{0};
  std::atomic<bool> soundOver{false};  // only winding down
  std::shared_ptr<TStartLatch> start;  // a bell started ahead of its time

 private:
  TSoundSlotTable::TClaim claim_;
  bool stubborn_;
  bool threaded_ = false;
  std::mutex m_;
  std::mutex joinLock_;
  std::condition_variable cv_;
  bool end_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

struct TStartCall {
  TBellEventData data;
  TClock::time_point calledAt;
  std::shared_ptr<TFakeBellWorker> worker;
};

class TFakeBellStarter : public TBellStarter {
 public:
  explicit TFakeBellStarter(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {}

  std::shared_ptr<TSlotWorker> StartBell(const TSoundSlotTable::TClaim& claim, const TBellEventData& data) override {
    return Start(claim, data, nullptr);
  }
  bool StartsEarly() const override { return early; }
  std::shared_ptr<TSlotWorker> StartBellEarly(const TSoundSlotTable::TClaim& claim, const TBellEventData& data,
                                              std::shared_ptr<TStartLatch> start) override {
    return Start(claim, data, std::move(start));
  }
  std::shared_ptr<TSlotWorker> Start(const TSoundSlotTable::TClaim& claim, const TBellEventData& data,
                                     std::shared_ptr<TStartLatch> start) {
    const auto now = clock_->Now();
    // A start that takes time (the clock moves on while the scan holds the
    // list), set before the timer runs.
    if (onStart) onStart(data);
    if (failNext > 0) {
      --failNext;
      std::lock_guard<std::mutex> l(m_);
      failedCalls.push_back({data, now, nullptr});
      throw std::runtime_error("no thread for you");
    }
    auto worker = std::make_shared<TFakeBellWorker>(claim, stubborn.load());
    // A bell started ahead begins when its start opens, on the opener's
    // thread; any other begins now.
    if (start)
      start->OnOpen([this, data] {
        if (onBegin) onBegin(data);
      });
    else if (onBegin)
      onBegin(data);
    worker->start = std::move(start);
    worker->Start();
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back({data, now, worker});
    return worker;
  }
  std::vector<TStartCall> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  void FinishAll() {
    for (auto& c : Calls()) c.worker->Finish();
  }

  std::atomic<int> failNext{0};
  std::atomic<bool> stubborn{false};
  // Starts bells ahead of their time, as the real starter does.
  bool early = false;
  std::function<void(const TBellEventData&)> onStart;
  // Called as each bell begins, on the thread that begins it.
  std::function<void(const TBellEventData&)> onBegin;
  std::vector<TStartCall> failedCalls;

 private:
  std::shared_ptr<TClock> clock_;
  std::mutex m_;
  std::vector<TStartCall> calls_;
};

// A program folder with a fresh database, the message list, the log, and
// the process clock on a manual clock in UTC (or the zone TZ names).
class TSchedulingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // UTC unless the run names a zone (CTest runs these tests in a zone with
    // daylight saving time too).
    if (!tz || !*tz) setenv("TZ", "UTC", 1);
    tzset();
    savedClock_ = GetClock();
    clock_ = std::make_shared<TManualClock>(At(Ymd(2024, 3, 25), 7, 0, 0));
    SetClock(clock_);
    dir_ = std::make_unique<TTempAppDir>();
    SetDefaultSettings();
    ASSERT_TRUE(OpenGlobalDatabase());
    StartLogging();
    CreateMessageList();
    db_ = std::make_unique<TRawDb>(DatabaseFilePath());
    db_->Exec("delete from calschedule");
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
  }

  void TearDown() override {
    for (auto& w : presets_) w->Finish();
    if (starter_) starter_->FinishAll();
    gSoundSlots().StopAll(true);
    presets_.clear();
    db_.reset();
    FreeMessageList();
    StopLogging();
    CloseGlobalDatabase();
    dir_.reset();
    SetClock(savedClock_);
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    ShuttingDown = false;
    gshowbelltimererror = false;
    SetBellTimerError("");
    gshowbelltimererror = false;
  }

  int AddZone(const std::string& name) {
    db_->Exec("insert into zone(zonename,enabled) values ('" + name + "',1)");
    return std::stoi(db_->Scalar("select max(zoneid) from zone"));
  }
  int AddDaySchedule(const std::string& name) {
    db_->Exec("insert into dayschedule(schedulename) values ('" + name + "')");
    return std::stoi(db_->Scalar("select max(dayscheduleid) from dayschedule"));
  }
  struct TItem {
    std::string time;
    int zone = 0;
    std::string soundfile = "bell.wav";
    int sequenceid = -1;
    int soundplaysecs = -1;
    std::string playlist;
    std::string randomfiledir;
    int anetdmessageid = 0;
    int emclockmessageid = 0;
    int stechmessageid = 0;
  };
  // Every optional field set, so a test sees each one carried through.
  static TItem WithEveryField(TItem it, const std::string& soundfile) {
    it.soundfile = soundfile;
    it.soundplaysecs = 45;
    it.playlist = "/lists/a.m3u";
    it.randomfiledir = "/random";
    it.anetdmessageid = 2;
    it.emclockmessageid = 3;
    it.stechmessageid = 5;
    return it;
  }
  int AddItem(int scheduleid, const TItem& it) {
    db_->Exec(
        "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
        "anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid) values (" +
        std::to_string(scheduleid) + ",'" + it.time + "'," + std::to_string(it.zone) + ",'" + it.soundfile + "'," +
        std::to_string(it.sequenceid) + ",'" + it.playlist + "','" + it.randomfiledir + "'," +
        std::to_string(it.anetdmessageid) + "," + std::to_string(it.soundplaysecs) + "," +
        std::to_string(it.emclockmessageid) + "," + std::to_string(it.stechmessageid) + ")");
    return std::stoi(db_->Scalar("select max(scheduleitemid) from scheduleitem"));
  }
  void SetCycle(int schedlen, const std::string& startIso) {
    db_->Exec("delete from calschedule");
    AddCycleRow(schedlen, startIso);
  }
  void AddCycleRow(int schedlen, const std::string& startIso) {
    db_->Exec("insert into calschedule(schedlen,startdate) values (" + std::to_string(schedlen) + ",'" + startIso +
              "')");
  }
  void SetStandard(int weekdaynum, int dayscheduleid) {
    db_->Exec("delete from standardschedule where weekdaynum=" + std::to_string(weekdaynum));
    db_->Exec("insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(weekdaynum) + "," +
              std::to_string(dayscheduleid) + ")");
  }
  void SetException(const std::string& dateIso, int dayscheduleid) {
    db_->Exec("insert into exceptiondate(exceptiondate,dayscheduleid) values ('" + dateIso + "'," +
              std::to_string(dayscheduleid) + ")");
  }
  // Every day of a weekly cycle started long ago rings this day schedule.
  void EveryDay(int dayscheduleid) {
    SetCycle(7, "2020-01-05");
    for (int d = 1; d <= 7; ++d) SetStandard(d, dayscheduleid);
  }

  // The events posted since the last call.
  std::vector<TTHMessageRec> DrainEvents() { return gthlist()->Drain(); }
  int CountScheduleUpdates() {
    int n = 0;
    for (auto& r : DrainEvents())
      if (r.objectname == "SCHEDULER" && r.methodname == "SCHEDULEUPDATED") ++n;
    return n;
  }

  // A bell already running in a given slot; without a thread of its own
  // when `threaded` is false (a test that fills every slot).
  std::shared_ptr<TFakeBellWorker> OccupySlot(int slot, int zone, bool stubborn = false, bool threaded = true) {
    auto claim = gSoundSlots().Claim(slot, slot, zone);
    EXPECT_EQ(claim.slot, slot);
    auto worker = std::make_shared<TFakeBellWorker>(claim, stubborn);
    if (threaded) worker->Start();
    gSoundSlots().Attach(claim, worker);
    presets_.push_back(worker);
    return worker;
  }

  std::string LogText() {
    // The log's own thread writes the lines: what was logged so far is read
    // once it is in the file.
    FlushLog();
    std::string all;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(dir_->path() / "logs", ec)) all += ReadFileText(f.path());
    return all;
  }

  std::shared_ptr<TManualClock> clock_;
  std::unique_ptr<TTempAppDir> dir_;
  std::unique_ptr<TRawDb> db_;
  std::vector<std::shared_ptr<TFakeBellWorker>> presets_;
  std::shared_ptr<TFakeBellStarter> starter_;

 private:
  std::shared_ptr<TClock> savedClock_;
  std::optional<std::string> savedTz_;
};
