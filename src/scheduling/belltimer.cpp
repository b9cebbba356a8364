#include "scheduling/belltimer.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "platform/platformlog.h"
#include "platform/realtime.h"
#include "platform/sharedref.h"
#include "platform/sqlitedb.h"
#include "playback/convertedsounds.h"
#include "playback/relaybells.h"
#include "scheduling/schedulegenerator.h"

std::atomic<bool> gshowbelltimererror{false};

namespace {

std::mutex gErrorLock;
std::string gErrorText;

TSharedRef<TBellChecker> gChecker;

constexpr int kFirstSlot = TSoundSlotTable::kFirstBellSlot;
constexpr int kLastSlot = TSoundSlotTable::kAllBellSlots;
// How long a bell with every slot taken waits for the bells that have
// outlived their sound to end.
constexpr std::chrono::milliseconds kRoomWait{1000};
// Zones named in the operator's warning about bells not rung; the log names
// every one.
constexpr std::size_t kNamedNotRung = 10;
// The zone that stands for the PC sound card, whatever the language.
constexpr const char* kSoundCardZone = "Sound Card";

std::chrono::milliseconds TickPeriod() {
  switch (gSettings.TimerPrecision()) {
    case 1:
      return std::chrono::milliseconds(1000);
    case 2:
      return std::chrono::milliseconds(500);
    default:
      return std::chrono::milliseconds(250);
  }
}

bool IsSipZoneName(const std::string& name) { return name.size() > 4 && name.compare(0, 4, "SIP:") == 0; }

}  // namespace

std::string gbelltimererror() {
  std::lock_guard<std::mutex> g(gErrorLock);
  return gErrorText;
}

void SetBellTimerError(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(gErrorLock);
    gErrorText = text;
  }
  gshowbelltimererror = true;
}

std::shared_ptr<TBellChecker> gbellchecker() { return gChecker.Get(); }

void SetBellChecker(std::shared_ptr<TBellChecker> checker) { gChecker.Set(std::move(checker)); }

TBellChecker::TBellChecker(std::shared_ptr<TBellScheduler> scheduler, std::shared_ptr<TBellStarter> starter,
                           std::shared_ptr<TClock> clock, std::chrono::milliseconds zoneStopWait)
    : scheduler_(std::move(scheduler)),
      starter_(std::move(starter)),
      clock_(clock ? std::move(clock) : GetClock()),
      zoneStopWait_(zoneStopWait) {}

TBellChecker::~TBellChecker() { Stop(); }

void TBellChecker::Start() {
  std::lock_guard<std::mutex> g(startStopLock_);
  if (thread_.joinable()) return;
  WriteLog("Starting Bell Timer Thread");
  // The slot flags are not cleared here: a bell still running in a slot owns
  // it until it ends, and clearing its flag would let a second bell share it.
  stopped_ = false;
  finished_ = false;
  executing_ = false;
  stopActiveBells_ = false;
  thread_ = std::thread(&TBellChecker::Execute, this);
  if (auto self = weak_from_this(); !self.expired()) {
    // The thread's own rebuilds need no wake; skipping them also keeps the
    // thread from ever holding the last reference to itself here.
    scheduler_->SetChangeListener([self, own = thread_.get_id()] {
      if (std::this_thread::get_id() == own) return;
      if (auto checker = self.lock()) checker->Wake();
    });
  }
}

void TBellChecker::Stop() {
  std::lock_guard<std::mutex> g(startStopLock_);
  stopped_ = true;
  if (!thread_.joinable()) return;
  if (!weak_from_this().expired()) scheduler_->SetChangeListener({});
  Nudge();
  thread_.join();
}

void TBellChecker::SetStopActiveBells() {
  stopActiveBells_ = true;
  Nudge();
}

void TBellChecker::Wake() { Nudge(); }

void TBellChecker::Nudge() {
  std::unique_lock<std::mutex> l(stateLock_);
  const std::uint64_t seq = ++wakeSeq_;
  // A thread that is not asleep sees the new sequence number before it
  // sleeps again. One that has just said it sleeps may not yet be inside the
  // clock's wait, so the clock is woken until the thread answers: however
  // long a loaded machine keeps it from running, a wake given up on would
  // leave it asleep until its deadline, which a stop must not wait for.
  while (sleeping_ && !finished_ && seenSeq_ < seq) {
    l.unlock();
    clock_->Wake();
    l.lock();
    stateCv_.wait_for(l, std::chrono::milliseconds(1), [&] { return !sleeping_ || finished_ || seenSeq_ >= seq; });
  }
  // A thread waiting for the zones of its bells waits on the slot table.
  l.unlock();
  gSoundSlots().WakeReleaseWaiters();
}

void TBellChecker::LogAfterStart(std::string line, bool extended) {
  startLog_.emplace_back(std::move(line), extended);
}

void TBellChecker::WriteStartLog() {
  for (const auto& [line, extended] : startLog_) {
    if (extended)
      WriteLogExtended(line);
    else
      WriteLog(line);
  }
  startLog_.clear();
}

void TBellChecker::SetExecuting(bool value) {
  {
    std::lock_guard<std::mutex> g(stateLock_);
    executing_ = value;
  }
  stateCv_.notify_all();
}

bool TBellChecker::WaitUntilNotExecuting(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock<std::mutex> l(stateLock_);
  auto idle = [&] { return !executing_.load() || finished_.load(); };
  if (!limit) {
    stateCv_.wait(l, idle);
    return true;
  }
  return stateCv_.wait_for(l, *limit, idle);
}

bool TBellChecker::WaitIdle(std::chrono::milliseconds timeout, TClock::time_point* nextWake) {
  std::unique_lock<std::mutex> l(stateLock_);
  const bool idle = stateCv_.wait_for(l, timeout, [&] {
    return finished_.load() || (sleeping_ && seenSeq_ == wakeSeq_ && !stopActiveBells_.load() &&
                                sleepUntil_ > clock_->Now());
  });
  if (idle && nextWake) *nextWake = sleepUntil_;
  return idle;
}

void TBellChecker::Execute() {
  RequestRealtimeScheduling("BellTimer", kRealtimeTimerPriority);
  TClock::time_point nextTick = clock_->Now();
  TClock::time_point prevTickTime{};
  // Where the wall clock was at the last wake, to see it being set without
  // the kernel's report of it (a clock faked for the process sends none).
  TClock::time_point lastWall = nextTick;
  TClock::mono_point lastMono = clock_->MonoNow();
  while (!stopped_) {
    {
      std::lock_guard<std::mutex> g(stateLock_);
      seenSeq_ = wakeSeq_;
    }
    stateCv_.notify_all();
    if (stopActiveBells_.exchange(false)) StopActiveBells();
    if (stopped_) break;
    if (ShuttingDown.load()) {
      stopped_ = true;
      break;
    }

    const auto period = TickPeriod();
    TClock::time_point now = clock_->Now();
    const bool clockSet = SawClockSet(now, lastWall, lastMono);
    // A wall clock set back leaves the next tick far ahead.
    if (nextTick > now + period) nextTick = now + period;
    const bool tick = now >= nextTick;

    bool fired = false;
    bool failed = false;
    bool rebuiltFirst = false;
    SetExecuting(true);
    try {
      if (tick) {
        if (timerCount_ % 10 == 0) LogAfterStart("Bell timer running successfully", true);
        HourlyRegeneration(prevTickTime);
        ++timerCount_;
      }
      now = clock_->Now();
      // After the clock was set the list may hold none of the coming bells;
      // after a late wake (a paused host) it may hold only the first of the
      // bells missed. Rebuilt first, the scan sees every bell it must
      // decide on at once.
      if (clockSet || ListFallsBehind(now)) {
        rebuiltFirst = RebuildBeforeScan();
        now = clock_->Now();
      }
      if (tick) prevTickTime = now;
      fired = Scan(now);
    } catch (const std::exception& e) {
      WriteLog(std::string("BellTimer: Error in BellTimer: ") + e.what());
      failed = true;
    } catch (...) {
      WriteLog("BellTimer: Error in BellTimer: unknown error");
      failed = true;
    }
    WriteStartLog();
    ReportNotRung();
    if (ShuttingDown.load()) stopped_ = true;
    SetExecuting(false);

    // The bells of this scan still waiting for their zones' earlier bells
    // begin first: rebuilding the list and starting the coming moments'
    // bells ahead (a thread each, thousands at a large site) would hold
    // them up by as long as that takes.
    if (!zoneWait_.empty() && !failed && !stopped_) WaitForZones(NextWake(tick ? nextTick + period : nextTick, false));

    if ((fired || (clockSet && !rebuiltFirst)) && !failed && !stopped_) {
      try {
        scheduler_->GenerateBellSchedule();
      } catch (const std::exception& e) {
        WriteLog(std::string("BellTimer: Error in BellTimer: ") + e.what());
        failed = true;
      }
    }

    if (!failed && !stopped_) PrepareUpcoming();

    if (tick) {
      nextTick += period;
      const auto after = clock_->Now();
      if (nextTick <= after) nextTick = after + period;
    }
    if (stopped_) break;

    // After a failure only the next tick is awaited, so a fault that repeats
    // costs one log line per tick rather than a busy loop.
    const TClock::time_point wake = NextWake(nextTick, failed);
    if (!zoneWait_.empty()) {
      WaitForZones(wake);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(stateLock_);
      if (wakeSeq_ != seenSeq_ || stopActiveBells_.load()) continue;
      sleeping_ = true;
      sleepUntil_ = wake;
    }
    stateCv_.notify_all();
    // A tick past the wake at most, on the monotonic clock: a wall clock set
    // back that nobody reports (no kernel report under a faked clock) would
    // otherwise hold the timer until the old time comes round again.
    // Every wake of the timer (a stop, a change, a clock set) goes through
    // the sequence number, so that is what ends the sleep. The wake is
    // measured from where both clocks stood when this round read them (the
    // wake was worked out on that wall time): read anew, a wall clock set
    // back during the round would push the limit out by the whole step.
    const auto ahead = std::max(wake - lastWall, TClock::duration::zero());
    clock_->SleepUntilExactWithin(
        wake, lastMono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead + period),
        [this] {
          std::lock_guard<std::mutex> g(stateLock_);
          return stopped_.load() || wakeSeq_ != seenSeq_ || stopActiveBells_.load();
        });
    {
      std::lock_guard<std::mutex> g(stateLock_);
      sleeping_ = false;
    }
  }
  SetExecuting(false);
  CancelEarly(true);
  DropWaitingBells();
  WriteLog("BellTimer: Timer Thread Stopped");
  CloseGlobalDatabase();
  {
    std::lock_guard<std::mutex> g(stateLock_);
    finished_ = true;
  }
  stateCv_.notify_all();
}

bool TBellChecker::SawClockSet(TClock::time_point now, TClock::time_point& lastWall, TClock::mono_point& lastMono) {
  const TClock::mono_point mono = clock_->MonoNow();
  const TClock::duration moved = (now - lastWall) - std::chrono::duration_cast<TClock::duration>(mono - lastMono);
  lastWall = now;
  lastMono = mono;
  if (moved < kLeastClockSet && moved > -kLeastClockSet) return false;
  const bool forward = moved > TClock::duration::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(forward ? moved : -moved);
  WriteLog("BellTimer: the system clock was set " + std::string(forward ? "forward" : "back") + " by " +
           std::to_string(seconds.count()) + " s");
  scheduler_->NoteClockSet(now, moved);
  return true;
}

bool TBellChecker::ListFallsBehind(TClock::time_point now) {
  if (scheduler_->Covers(now)) return false;
  for (const auto& e : scheduler_->Snapshot().entries)
    if (e.belltime <= now && !scheduler_->IsFired(e)) return true;
  return false;
}

bool TBellChecker::RebuildBeforeScan() {
  try {
    scheduler_->GenerateBellSchedule();
    return true;
  } catch (const std::exception& e) {
    // The list as it stands is still scanned; the rebuild after the scan
    // tries again.
    WriteLog(std::string("BellTimer: Error in BellTimer: ") + e.what());
    return false;
  }
}

TClock::time_point TBellChecker::NextWake(TClock::time_point nextTick, bool afterFailure) {
  if (afterFailure) return nextTick;
  const TBellScheduleSnapshot snap = scheduler_->Snapshot();
  const bool samePrepared = snap.generation == preparedGeneration_;
  const TClock::time_point now = clock_->Now();
  TClock::time_point wake = nextTick;
  const TLeads leads = PrepareLeads(snap);
  for (const auto& e : snap.entries) {
    const TEntryKey key{e.itemid, e.belltime.time_since_epoch().count()};
    if (scheduler_->IsFired(e)) continue;
    // The list is not in time order after the SIP advance; every entry
    // fires at its own time.
    wake = std::min(wake, e.belltime);
    const auto prepareAt = e.belltime - leads.at(e.belltime);
    if (prepareAt > now && !(samePrepared && prepared_.count(key))) wake = std::min(wake, prepareAt);
  }
  return wake;
}

void TBellChecker::HourlyRegeneration(TClock::time_point prevTickTime) {
  if (timerCount_ < kRegenerateTicks) return;
  const TBellScheduleSnapshot snap = scheduler_->Snapshot();
  // Not within 5 seconds of the first bell: a rebuild then could race it.
  if (!snap.entries.empty() && !(prevTickTime < snap.entries.front().belltime - std::chrono::seconds(5))) return;
  timerCount_ = 0;
  scheduler_->GenerateBellSchedule();
}

bool TBellChecker::Scan(TClock::time_point now) {
  auto scan = scheduler_->ScanLock();
  // Every due entry is checked first; then the earlier bells of all their
  // zones are asked to stop together, so the bells of one moment share one
  // wait for those to end instead of each waiting in turn.
  std::vector<TPendingBell> pending;
  // A bell started ahead of its time that this scan took but did not let
  // begin (a failure, a shutdown) is ended, not left waiting in its slot.
  struct TEndUnreleased {
    TBellChecker& timer;
    std::vector<TPendingBell>& pending;
    ~TEndUnreleased() {
      for (auto& bell : pending)
        if (bell.early && !bell.early->released) {
          timer.waiting_.erase(bell.early->worker.get());
          bell.early->worker->RequestStop();
        }
    }
  } endUnreleased{*this, pending};
  bool fired = PassOverMissedBells(now);
  fired = BeginEarlyBells(now, pending) || fired;
  const TBellScheduleSnapshot snap = scheduler_->Snapshot();
  FitSlotsToZones(snap);
  // Every entry is looked at: a SIP zone's advanced bell can stand after one
  // that is not yet due, and must not wait for it.
  for (const auto& e : snap.entries) {
    if (now < e.belltime) continue;
    const TEntryKey key{e.itemid, e.belltime.time_since_epoch().count()};
    if (scheduler_->IsFired(e)) continue;
    fired = true;
    LogAfterStart("Playing bell event");
    if (ShuttingDown.load()) return fired;
    if (const auto early = early_.find(key); early != early_.end()) {
      TPendingBell bell{early->second.data, key, {}, std::move(early->second), scheduler_->JumpedOver(e)};
      early_.erase(early);
      // Nothing to stop first: it begins before anything else is looked at.
      if (BeginsAtOnce(bell.data)) BeginEarly(bell);
      pending.push_back(std::move(bell));
      continue;
    }
    TPrepared prepared;
    const auto ready = preparedGeneration_ == snap.generation ? prepared_.find(key) : prepared_.end();
    if (ready != prepared_.end()) {
      prepared = std::move(ready->second);
      prepared_.erase(ready);
    } else {
      prepared = PrepareDueEntry(e);
    }
    auto& data = prepared.data;
    if (!data) {
      LogNotRung(e, "", prepared.skipped);
      scheduler_->MarkFired(e);
      continue;
    }
    if (IsSipZoneName(data->zonename) && gSettings.EnableSIPDest())
      data->belltime -= std::chrono::seconds(gSettings.SIPDelay());
    pending.push_back({std::move(*data), key, {}, std::nullopt, scheduler_->JumpedOver(e)});
  }

  TAskedSet asked;
  auto begun = [](const TPendingBell& bell) { return bell.early && bell.early->released; };
  {
    // Each stop wakes every sleeper of the clock: the stops of a moment
    // wake them once.
    TWakeBatch wakes(GetClock());
    for (auto& bell : pending)
      if (!bell.data.soundfile.empty() && !begun(bell)) AskZoneToStop(bell, asked);
  }
  std::vector<TPendingBell*> waiting;
  for (auto& bell : pending) {
    if (begun(bell)) continue;
    if (bell.data.zonename == kSoundCardZone) StopSoundCardBells();
    MarkRung(bell);
    if (!bell.data.soundfile.empty())
      StartFileBell(bell, asked, waiting);
    else if (bell.early)
      ReleaseEarly(*bell.early);
    else
      StartSequenceBell(std::move(bell.data));
  }
  KeepWaiting(waiting);
  scheduler_->NoteScanned(now);
  return fired;
}

bool TBellChecker::PassOverMissedBells(TClock::time_point now) {
  bool any = false;
  auto passOver = [&](const ScheduleItem& e, const char* why) {
    LogNotRung(e, "", why);
    scheduler_->MarkPassedOver(e);
    any = true;
  };
  const TBellScheduleSnapshot snap = scheduler_->Snapshot();
  std::vector<const ScheduleItem*> due;
  std::map<int, TClock::time_point> latest;  // by zone
  for (const auto& e : snap.entries) {
    if (e.belltime > now || scheduler_->IsFired(e)) continue;
    if (e.belltime <= now - TBellScheduler::kLateLimit) {
      passOver(e, scheduler_->WhyTooLate(e));
    } else {
      due.push_back(&e);
      auto [it, added] = latest.emplace(e.zoneid, e.belltime);
      if (!added) it->second = std::max(it->second, e.belltime);
    }
  }
  // Bells of one zone at different times due together were missed (a clock
  // set forward, a paused host, a late wake): each would cut the one before
  // it off, and a relay would be switched once for each. Only the zone's
  // latest rings.
  for (const ScheduleItem* e : due)
    if (e->belltime < latest[e->zoneid]) passOver(*e, "a later bell of its zone is due with it");
  return any;
}

// Before the list is copied and looked through: the due bells started
// ahead of their time begin first, in one batch, so their first packets
// leave together and the threads they let go are woken after the last.
bool TBellChecker::BeginEarlyBells(TClock::time_point now, std::vector<TPendingBell>& pending) {
  // Checked against the list as it is now, or left to the full look.
  if (early_.empty() || scheduler_->Generation() != earlyGeneration_) return false;
  bool fired = false;
  TStartBatch batch;
  for (auto it = early_.begin(); it != early_.end();) {
    TEarlyBell& early = it->second;
    if (now < early.entry.belltime || scheduler_->IsFired(early.entry) || !BeginsAtOnce(early.data)) {
      ++it;
      continue;
    }
    if (ShuttingDown.load()) break;
    fired = true;
    LogAfterStart("Playing bell event");
    const bool jumpedOver = scheduler_->JumpedOver(early.entry);
    TPendingBell bell{early.data, it->first, {}, std::move(early), jumpedOver};
    it = early_.erase(it);
    BeginEarly(bell);
    pending.push_back(std::move(bell));
  }
  return fired;
}

void TBellChecker::BeginEarly(TPendingBell& bell) {
  MarkRung(bell);
  ReleaseEarly(*bell.early);
}

void TBellChecker::MarkRung(const TPendingBell& bell) {
  // A bell the clock jumped over never rang at its time: should the clock
  // be set back before it, it rings again then.
  if (bell.jumpedOver)
    scheduler_->MarkRungLate(bell.data);
  else
    scheduler_->MarkFired(bell.data);
}

TBellChecker::TLeads TBellChecker::PrepareLeads(const TBellScheduleSnapshot& snap) {
  std::map<std::string, TSoundWork> sounds;  // each sound looked at once
  std::map<TClock::time_point, std::set<std::string>> converted;  // the sounds of each moment
  std::map<TClock::time_point, TClock::duration> work;
  std::map<TClock::time_point, std::size_t> zones;
  for (const auto& e : snap.entries) {
    auto known = sounds.find(e.soundfile);
    if (known == sounds.end()) known = sounds.emplace(e.soundfile, SoundPreparationWork(e.soundfile)).first;
    TClock::duration& w = work[e.belltime];
    // The plain lead has room for the zones of a small moment.
    if (++zones[e.belltime] > kZonesInPlainLead) w += known->second.perZone;
    if (converted[e.belltime].insert(e.soundfile).second) w += known->second.conversion;
  }
  TLeads leads;
  for (const auto& [time, w] : work) leads.emplace(time, std::min<TClock::duration>(kMaxPrepareLead, kPrepareLead + w));
  return leads;
}

TBellChecker::TPrepared TBellChecker::PrepareDueEntry(const ScheduleItem& e) {
  TQuery count("select count(*) cnt from scheduleitem where scheduleitemid=:itemid");
  count.Bind("itemid", e.itemid);
  if (!GlobalDBOpenDataset(count))
    throw EDatabaseError("unable to check schedule item " + std::to_string(e.itemid));
  if (count.Eof() || count.FieldByName("cnt").AsInteger() == 0)
    return {std::nullopt, "its item was deleted"};  // since the generation

  TBellEventData d;
  static_cast<ScheduleItem&>(d) = e;

  TQuery zone("select zonename from zone where zoneid=:zoneid");
  zone.Bind("zoneid", e.zoneid);
  if (!GlobalDBOpenDataset(zone)) return {std::nullopt, "its zone could not be read"};
  // A zone without a row still rings, with an empty name.
  if (!zone.Eof()) d.zonename = zone.FieldByName("zonename").AsString();
  return {std::move(d), ""};
}

void TBellChecker::LogNotRung(const ScheduleItem& e, const std::string& zonename, const std::string& why) {
  LogAfterStart("BellTimer: Bell not rung, " + why + ": " + DescribeBell(e, zonename));
}

void TBellChecker::FitSlotsToZones(const TBellScheduleSnapshot& snap) {
  if (snap.generation == fittedGeneration_) return;
  fittedGeneration_ = snap.generation;
  // Uncounted, the table keeps its size until a list that counted them.
  if (snap.zones >= 0) gSoundSlots().FitZones(snap.zones);
}

void TBellChecker::PrepareUpcoming() {
  const TClock::time_point now = clock_->Now();
  const TBellScheduleSnapshot snap = scheduler_->Snapshot();
  FitSlotsToZones(snap);
  if (snap.generation != preparedGeneration_) {
    prepared_.clear();
    preparedGeneration_ = snap.generation;
  }
  const TLeads leads = PrepareLeads(snap);
  bool slotsFull = false;
  // The next bell due. Getting later moments ready never holds it up: a
  // large site's moment takes a thread each, longer than the time between
  // two moments may be, and what is not ready by then starts at its time.
  TClock::time_point nextDue = TClock::time_point::max();
  for (const auto& e : snap.entries)
    if (e.belltime < nextDue && !scheduler_->IsFired(e)) nextDue = e.belltime;
  for (const auto& e : snap.entries) {
    if (e.belltime > now + leads.at(e.belltime)) continue;
    const TEntryKey key{e.itemid, e.belltime.time_since_epoch().count()};
    if (early_.count(key) || scheduler_->IsFired(e)) continue;
    if (clock_->Now() >= nextDue) break;
    if (!prepared_.count(key)) {
      try {
        prepared_.emplace(key, PrepareDueEntry(e));
      } catch (const std::exception&) {
        // Checked again, and reported, when it is due.
        continue;
      }
    }
    // A bell whose time has come is the scan's to ring or pass over (after a
    // paused host it may be passed over): started ahead now, it would only
    // open its outputs for nothing.
    const auto ready = prepared_.find(key);
    // Once no slot is free the rest wait for the next look: each claim
    // would look through every slot again for nothing.
    if (e.belltime > now && ready->second.data && starter_ && starter_->StartsEarly() && !ShuttingDown.load() &&
        !slotsFull)
      slotsFull = !StartEarly(key, *ready->second.data);
  }
  CancelEarly(false);
}

bool TBellChecker::StartEarly(const TEntryKey& key, TBellEventData d) {
  const ScheduleItem entry = d;
  if (IsSipZoneName(d.zonename) && gSettings.EnableSIPDest()) d.belltime -= std::chrono::seconds(gSettings.SIPDelay());
  if (!d.soundfile.empty())
    d.sequenceid = -1;
  const TSoundSlotTable::TClaim claim = gSoundSlots().Claim(kFirstSlot, kLastSlot, d.zoneid);
  // Without a free slot now the bell is started at its time, as ever.
  if (!claim) return false;
  d.slot = claim.slot;
  auto start = std::make_shared<TStartLatch>();
  std::shared_ptr<TSlotWorker> worker;
  try {
    worker = starter_->StartBellEarly(claim, d, start);
  } catch (...) {
    worker = nullptr;
  }
  if (!worker) {
    // Nothing runs in the slot; the bell is started at its time instead.
    gSoundSlots().Release(claim);
    return true;
  }
  gSoundSlots().Attach(claim, worker);
  waiting_.insert(worker.get());
  prepared_.erase(key);
  early_.emplace(key, TEarlyBell{entry, std::move(d), std::move(worker), std::move(start)});
  return true;
}

void TBellChecker::ReleaseEarly(TEarlyBell& early) {
  early.released = true;
  waiting_.erase(early.worker.get());
  early.start->Open();
  NoteStarted(early.data.slot, early.worker, early.data.zonename);
}

void TBellChecker::CancelEarly(bool all) {
  if (early_.empty()) return;
  // The entries still listed as they were, and still near.
  std::map<TEntryKey, const ScheduleItem*> listed;
  const TBellScheduleSnapshot snap = all ? TBellScheduleSnapshot{} : scheduler_->Snapshot();
  if (!all) earlyGeneration_ = snap.generation;
  const TClock::time_point now = clock_->Now();
  const TLeads leads = PrepareLeads(snap);
  for (const auto& e : snap.entries)
    if (!scheduler_->IsFired(e) && e.belltime <= now + 2 * leads.at(e.belltime))
      listed.emplace(TEntryKey{e.itemid, e.belltime.time_since_epoch().count()}, &e);
  for (auto it = early_.begin(); it != early_.end();) {
    const auto l = listed.find(it->first);
    if (l != listed.end() && *l->second == it->second.entry) {
      ++it;
      continue;
    }
    waiting_.erase(it->second.worker.get());
    it->second.worker->RequestStop();
    it = early_.erase(it);
  }
}

bool TBellChecker::BeginsAtOnce(const TBellEventData& d) const {
  if (d.zonename == kSoundCardZone) return false;
  // A sequence, and a relay bell that switches nothing, stop no bell.
  // A bell of its zone still waiting to begin gives way to it first.
  const bool zoneWaits =
      std::any_of(zoneWait_.begin(), zoneWait_.end(), [&](const TPendingBell& b) { return b.data.zoneid == d.zoneid; });
  return d.soundfile.empty() || SwitchesNoRelay(d.zonename, d.soundfile, d.playlist, d.randomfiledir) ||
         (PlayingInZone(d.zoneid).empty() && !zoneWaits);
}

std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>> TBellChecker::PlayingInZone(int zoneid) const {
  std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>> playing;
  for (int s : gSoundSlots().SlotsForZone(zoneid)) {
    if (s < kFirstSlot || s > kLastSlot) continue;
    auto worker = gSoundSlots().Worker(s);
    if (!Waiting(worker)) playing.emplace_back(s, std::move(worker));  // not a bell of a later moment
  }
  return playing;
}

void TBellChecker::StopPlaying(int slot) {
  if (!Waiting(gSoundSlots().Worker(slot))) gSoundSlots().RequestStop(slot);
}

bool TBellChecker::Waiting(const std::shared_ptr<TSlotWorker>& worker) const { return worker && Waiting(*worker); }

bool TBellChecker::Waiting(const TSlotWorker& worker) const { return waiting_.count(&worker) > 0; }

void TBellChecker::AskZoneToStop(TPendingBell& bell, TAskedSet& asked) {
  // Every earlier bell of the zone is stopped, wherever its slot lies: two
  // bells on one zone play over each other.
  for (auto& [s, worker] : PlayingInZone(bell.data.zoneid)) {
    bell.stopping.emplace_back(s, worker);
    if (!worker || !asked.insert(worker).second) continue;
    // The slot still holds this worker: it was read from the table just now.
    worker->RequestStopForSuccessor();
    LogAfterStart("Active thread found for zone " + std::to_string(bell.data.zoneid) + ".  Stopping old thread");
  }
}

void TBellChecker::StartFileBell(TPendingBell& bell, TAskedSet& asked, std::vector<TPendingBell*>& waiting) {
  TBellEventData& d = bell.data;
  d.sequenceid = -1;
  // A bell started earlier in this tick for the same zone gives way too;
  // a relay bell that switches nothing leaves a ringing relay as it is.
  if (!SwitchesNoRelay(d.zonename, d.soundfile, d.playlist, d.randomfiledir)) {
    AskZoneToStop(bell, asked);
    // One of this tick still waiting for the zone's older bells never
    // begins: it would only be stopped again by this one.
    for (auto it = waiting.begin(); it != waiting.end();) {
      TPendingBell& earlier = **it;
      if (earlier.data.zoneid != d.zoneid) {
        ++it;
        continue;
      }
      GiveWay(earlier);
      it = waiting.erase(it);
    }
    std::erase_if(zoneWait_, [&](TPendingBell& earlier) {
      if (earlier.data.zoneid != d.zoneid) return false;
      GiveWay(earlier);
      return true;
    });
  }
  if (!bell.stopping.empty()) {
    waiting.push_back(&bell);
    return;
  }
  BeginFileBell(bell);
}

void TBellChecker::GiveWay(TPendingBell& earlier) {
  LogAfterStart("Active thread found for zone " + std::to_string(earlier.data.zoneid) + ".  Stopping old thread");
  if (earlier.early) {
    waiting_.erase(earlier.early->worker.get());
    earlier.early->worker->RequestStop();
    earlier.early.reset();
  }
}

void TBellChecker::KeepWaiting(std::vector<TPendingBell*>& waiting) {
  if (waiting.empty()) return;
  // Real time, not schedule time: the wait must pass even on a clock that
  // only moves when told to.
  const auto ends = std::chrono::steady_clock::now() + zoneStopWait_;
  for (TPendingBell* bell : waiting) {
    zoneWait_.push_back(std::move(*bell));
    zoneWait_.back().stopWaitEnds = ends;
    // The scan's own copy no longer holds the bell's thread.
    bell->early.reset();
  }
  waiting.clear();
  StartFreedBells();
}

void TBellChecker::StartFreedBells() {
  if (zoneWait_.empty()) return;
  TSoundSlotTable& table = gSoundSlots();
  // The first packets of the bells begun in one look leave before any of
  // their threads is woken.
  TStartBatch batch;
  const auto now = std::chrono::steady_clock::now();
  std::vector<const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>*> lists;
  lists.reserve(zoneWait_.size());
  for (const TPendingBell& bell : zoneWait_) lists.push_back(&bell.stopping);
  const std::vector<bool> gone = table.AllGoneEach(lists);
  // Looked at after every release while a large moment's old bells end one
  // by one: only the bells that begin leave the list, the rest stay where
  // they are.
  std::size_t i = 0;
  for (auto it = zoneWait_.begin(); it != zoneWait_.end(); ++i) {
    TPendingBell& bell = *it;
    if (gone[i]) {
      LogAfterStart("Stopped active thread.  Starting new thread");
    } else if (now >= bell.stopWaitEnds) {
      LogAfterStart("Warning: Unable to stop active thread.  Creating new thread");
    } else {
      ++it;
      continue;
    }
    try {
      BeginFileBell(bell);
    } catch (const std::exception& e) {
      // Logged as not rung where it failed; the other zones' bells still begin.
      LogAfterStart(std::string("BellTimer: Error in BellTimer: ") + e.what());
    } catch (...) {
      LogAfterStart("BellTimer: Error in BellTimer: unknown error");
    }
    it = zoneWait_.erase(it);
  }
}

void TBellChecker::WaitForZones(TClock::time_point wake) {
  TSoundSlotTable& table = gSoundSlots();
  auto woken = [this] {
    std::lock_guard<std::mutex> g(stateLock_);
    return stopped_.load() || wakeSeq_ != seenSeq_ || stopActiveBells_.load();
  };
  while (!zoneWait_.empty() && !woken()) {
    const std::uint64_t seen = table.Releases();
    StartFreedBells();
    WriteStartLog();
    ReportNotRung();
    if (zoneWait_.empty()) return;
    // The next wake as a time on the monotonic clock; a clock set meanwhile
    // is seen at that wake, as after any sleep.
    const auto untilWake = wake - clock_->Now();
    if (untilWake <= TClock::duration::zero()) return;
    auto firstEnd = zoneWait_.front().stopWaitEnds;
    for (const TPendingBell& bell : zoneWait_) firstEnd = std::min(firstEnd, bell.stopWaitEnds);
    const auto wakeAt =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(untilWake);
    table.WaitRelease(seen, std::min(wakeAt, firstEnd), woken);
    // The next wake came, or the timer was woken: the loop looks at the
    // schedule first.
    if (table.Releases() == seen && std::chrono::steady_clock::now() < firstEnd) return;
  }
}

void TBellChecker::DropWaitingBells() {
  for (TPendingBell& bell : zoneWait_)
    if (bell.early && !bell.early->released) {
      waiting_.erase(bell.early->worker.get());
      bell.early->worker->RequestStop();
    }
  zoneWait_.clear();
}

void TBellChecker::BeginFileBell(TPendingBell& bell) {
  if (bell.early) {
    ReleaseEarly(*bell.early);
    return;
  }
  if (const TSoundSlotTable::TClaim claim = ClaimPlace(bell.data))
    Launch(claim, bell.data, "ERROR: Error creating thread.");
}

void TBellChecker::StartSequenceBell(TBellEventData d) {
  d.soundfile.clear();
  if (const TSoundSlotTable::TClaim claim = ClaimPlace(d)) Launch(claim, d, "Error creating thread.");
}

TSoundSlotTable::TClaim TBellChecker::ClaimPlace(const TBellEventData& d) {
  TSoundSlotTable::TClaim claim = gSoundSlots().Claim(kFirstSlot, kLastSlot, d.zoneid);
  if (claim) return claim;
  // Every slot holds a bell. Those past their sound are only winding down
  // and make room; a bell still sounding is never cut for a newer one.
  const std::vector<int> outlived =
      gSoundSlots().StopOutlived(kFirstSlot, kLastSlot, [this](const TSlotWorker& w) { return Waiting(w); });
  if (!outlived.empty()) {
    LogAfterStart("BellTimer: Every bell slot is taken; stopping " + std::to_string(outlived.size()) +
                  " bells whose sound is over");
    const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
    while (!(claim = gSoundSlots().Claim(kFirstSlot, kLastSlot, d.zoneid)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (claim) return claim;
  }
  LogNotRung(d, d.zonename, "every bell slot holds a bell still sounding");
  notRungZones_.push_back(ZoneLabel(d));
  return claim;
}

std::string TBellChecker::ZoneLabel(const TBellEventData& d) {
  return (d.zonename.empty() ? "zone" : CutForLog(d.zonename)) + " (" + std::to_string(d.zoneid) + ")";
}

void TBellChecker::ReportNotRung() {
  if (notRungZones_.empty()) return;
  std::string text = "Bells not rung, every bell slot holds a bell still sounding: ";
  for (std::size_t i = 0; i < notRungZones_.size() && i < kNamedNotRung; ++i)
    text += (i ? ", " : "") + notRungZones_[i];
  if (notRungZones_.size() > kNamedNotRung)
    text += " and " + std::to_string(notRungZones_.size() - kNamedNotRung) + " more zones";
  notRungZones_.clear();
  SetBellTimerError(text);
  WriteLog("ERROR: " + text);
}

void TBellChecker::Launch(const TSoundSlotTable::TClaim& claim, TBellEventData& d, const char* errorLogLine) {
  d.slot = claim.slot;
  std::shared_ptr<TSlotWorker> worker;
  try {
    worker = starter_ ? starter_->StartBell(claim, d) : nullptr;
    if (!worker) throw std::runtime_error("no sound thread was made");
  } catch (...) {
    // Nothing runs in the slot, so nothing else would ever free it.
    gSoundSlots().Release(claim);
    SetBellTimerError("Error creating thread.");
    WriteLog(errorLogLine);
    LogNotRung(d, d.zonename, "its sound thread could not be made");
    throw;
  }
  gSoundSlots().Attach(claim, worker);
  NoteStarted(claim.slot, worker, d.zonename);
}

void TBellChecker::NoteStarted(int slot, const std::shared_ptr<TSlotWorker>& worker, const std::string& zonename) {
  // Bells long ended are forgotten as the map grows, so it stays about the
  // size of what plays; only when it has doubled since, so the bells of a
  // large moment, started one after the other, do not each look at all of
  // them.
  if (started_.size() >= startedPruneAt_) {
    std::erase_if(started_, [](const auto& sb) { return sb.second.worker.expired(); });
    startedPruneAt_ = 2 * started_.size() + 16;
  }
  started_[slot] = {worker, zonename};
}

void TBellChecker::StopSoundCardBells() {
  const std::string translated = gsoundcardzonename();
  for (const auto& [s, bell] : started_) {
    const auto worker = bell.worker.lock();
    if (!worker || !gSoundSlots().IsActive(s) || gSoundSlots().Worker(s) != worker) continue;
    if (bell.zonename == kSoundCardZone || (!translated.empty() && bell.zonename == translated)) worker->RequestStop();
  }
}

void TBellChecker::StopActiveBells() {
  WriteLog("User stopped active bells");
  // The bells about to begin once their zones are free are stopped with
  // those they were to replace.
  DropWaitingBells();
  // The bells waiting for a time still to come ring then.
  for (int s : gSoundSlots().ActiveSlots())
    if (s >= kFirstSlot && s <= kLastSlot) StopPlaying(s);
}
