// The bell timer: the thread that rings bells on time. It wakes at every tick
// (TimerPrecision: 1 s, 0.5 s, else 0.25 s) and at the time of the next bell,
// fires every due entry of the generated list into a slot of the sound-thread
// slot table, has the list rebuilt after a tick in which something was due and
// about every 3600 ticks, and carries out the request to stop all active bells.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "playback/soundslots.h"
#include "playback/startgate.h"
#include "scheduling/schedulegenerator.h"

class TBellScheduler;

// Everything a bell's sound thread is started with: the list entry, with its
// belltime advanced by SIPDelay once more for a zone whose name begins "SIP:"
// when EnableSIPDest is on.
struct TBellEventData : ScheduleItem {
  int slot = 0;  // threadnum: the slot claimed for the bell
  std::string zonename;  // as the timer read it; empty when the zone has no row
  bool operator==(const TBellEventData&) const = default;
};

// Starts bell sound threads. The host wires the real sound thread to it;
// the timer only needs a worker it can ask to stop.
class TBellStarter {
 public:
  virtual ~TBellStarter() = default;
  // Starts the bell's thread in the claimed slot and returns its worker,
  // which the timer attaches to the claim. The worker releases the claim
  // (gSoundSlots().Release) when its thread ends. Throws when the thread
  // cannot be made; the timer then releases the claim itself.
  virtual std::shared_ptr<TSlotWorker> StartBell(const TSoundSlotTable::TClaim& claim,
                                                 const TBellEventData& data) = 0;
  // True when StartBellEarly can be used.
  virtual bool StartsEarly() const { return false; }
  // Starts the bell's thread ahead of its time: it reads what it needs and
  // gets its senders ready, and nothing plays before `start` opens; asked to
  // stop first, it ends without playing. Throws as StartBell does.
  virtual std::shared_ptr<TSlotWorker> StartBellEarly(const TSoundSlotTable::TClaim& claim, const TBellEventData& data,
                                                      std::shared_ptr<TStartLatch> /*start*/) {
    return StartBell(claim, data);
  }
};

class TBellChecker : public std::enable_shared_from_this<TBellChecker> {
 public:
  // Hourly regeneration: ticks between two rebuilds of the list.
  static constexpr int kRegenerateTicks = 3600;
  // A wall clock that moved apart from the monotonic clock by less than
  // this was not set: the two are read one after the other, and a bell this
  // late still counts as rung at its time.
  static constexpr std::chrono::seconds kLeastClockSet{2};
  // How long a new bell waits for the older bell of its zone to end.
  static constexpr std::chrono::milliseconds kZoneStopWait{1500};
  // How long before its time a bell's item and zone are read, so the
  // database is not between the due time and the start; with a starter that
  // can, the bell's thread is started then too and waits for its time.
  static constexpr std::chrono::milliseconds kPrepareLead{250};
  // A moment is prepared earlier by the work it brings: each sound it plays
  // converted once (by its length and format), and each zone's own share
  // (its thread, reads, sockets and its copy of the converted sound) past
  // the few the plain lead has room for. Never more than the most.
  static constexpr std::size_t kZonesInPlainLead = 20;
  static constexpr std::chrono::milliseconds kMaxPrepareLead{5000};

  // clock: the process clock when null. zoneStopWait: how long a new bell
  // waits for the older bell of its zone (real time).
  TBellChecker(std::shared_ptr<TBellScheduler> scheduler, std::shared_ptr<TBellStarter> starter,
               std::shared_ptr<TClock> clock = nullptr, std::chrono::milliseconds zoneStopWait = kZoneStopWait);
  ~TBellChecker();  // stops and joins the thread
  TBellChecker(const TBellChecker&) = delete;
  TBellChecker& operator=(const TBellChecker&) = delete;

  // Starts the thread ("Starting Bell Timer Thread"); its first tick runs at
  // once. When the checker is held by a shared_ptr, every rebuild of the list
  // wakes it to plan its next wake.
  void Start();
  // Sets stopped, wakes the thread and joins it. Safe to call twice.
  void Stop();

  // STOPACTIVEBELLS: every running bell is asked to stop as soon as the
  // thread is between scans.
  void SetStopActiveBells();
  // The waits of the thread are on the clock; after the wall clock was set,
  // they are worked out again.
  void Wake();

  bool stopped() const { return stopped_.load(); }
  bool finished() const { return finished_.load(); }
  // True while a tick examines the schedule.
  bool bellcheckexecuting() const { return executing_.load(); }
  // Blocks until bellcheckexecuting is false or the thread has ended; with a
  // limit, gives up after it and returns false.
  bool WaitUntilNotExecuting(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Blocks until the thread sleeps with nothing due before its next wake (or
  // has ended); nextWake receives the time it sleeps until. False on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout, TClock::time_point* nextWake = nullptr);
  // Ticks since the last hourly regeneration (gbelltimercount).
  int TimerCount() const { return timerCount_.load(); }

 private:
  struct TStartedBell {
    std::weak_ptr<TSlotWorker> worker;
    std::string zonename;
  };
  using TEntryKey = std::pair<int, std::int64_t>;  // item id, time

  void Execute();
  void HourlyRegeneration(TClock::time_point prevTickTime);
  // Fires the due entries; true when at least one was due.
  bool Scan(TClock::time_point now);
  // The due entries not to ring are logged and marked passed over: those
  // kLateLimit or more late, however they came to be (ringing them would
  // sound a morning's bells in one second), and of a zone's bells less late
  // all but the latest. True when there was one.
  bool PassOverMissedBells(TClock::time_point now);
  // True (logged, and told to the scheduler) when the wall clock moved at
  // least kLeastClockSet apart from the monotonic clock since the last wake:
  // someone set it, or the host was suspended.
  bool SawClockSet(TClock::time_point now, TClock::time_point& lastWall, TClock::mono_point& lastMono);
  // True when due entries may lie beyond the end of the list.
  bool ListFallsBehind(TClock::time_point now);
  // Rebuilds the list ahead of a scan; false (logged) when that failed.
  bool RebuildBeforeScan();
  // A bell whose thread was started ahead of its time and waits for it.
  struct TEarlyBell {
    ScheduleItem entry;  // as listed when it was started
    TBellEventData data;
    std::shared_ptr<TSlotWorker> worker;
    std::shared_ptr<TStartLatch> start;
    bool released = false;
  };
  // A checked due entry on its way to a slot, with the earlier bells of its
  // zone that were asked to make room (slot and worker), and its thread when
  // that was started ahead of its time.
  struct TPendingBell {
    TBellEventData data;
    TEntryKey key;
    std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>> stopping;
    std::optional<TEarlyBell> early;
    bool jumpedOver = false;  // rings late: the clock was set forward past its time
    // While it waits for those: when it begins all the same (real time).
    std::chrono::steady_clock::time_point stopWaitEnds{};
  };
  using TAskedSet = std::set<std::shared_ptr<TSlotWorker>>;
  // Lets the due bells started ahead begin, those nothing stands in the way
  // of, before the list is read; true when one did.
  bool BeginEarlyBells(TClock::time_point now, std::vector<TPendingBell>& pending);
  // A due bell started ahead, with nothing to stop first: marked fired and
  // let begin.
  void BeginEarly(TPendingBell& bell);
  // Notes the bell as rung, before it starts, so neither a failure later in
  // the tick nor any rebuild rings it twice.
  void MarkRung(const TPendingBell& bell);
  // A checked entry: what its bell is started with, or why it is skipped.
  struct TPrepared {
    std::optional<TBellEventData> data;
    std::string skipped;
  };
  // Checks that the entry's item still exists and reads its zone.
  TPrepared PrepareDueEntry(const ScheduleItem& e);
  // The one line of a due bell that is not rung.
  void LogNotRung(const ScheduleItem& e, const std::string& zonename, const std::string& why);
  // How long before its time each moment of the list is prepared.
  using TLeads = std::map<TClock::time_point, TClock::duration>;
  static TLeads PrepareLeads(const TBellScheduleSnapshot& snap);
  // Prepares the entries due within their lead. The results hold for the
  // list they were read for; any rebuild drops them.
  void PrepareUpcoming();
  // Bells of a new list find room in every zone the site has (and the next
  // moment's beside them): the slot table's bound follows the zone count
  // that came with the list.
  void FitSlotsToZones(const TBellScheduleSnapshot& snap);
  // Starts the thread of a prepared bell ahead of its time; false when no
  // slot was free for it.
  bool StartEarly(const TEntryKey& key, TBellEventData data);
  // Lets a bell started ahead of its time begin.
  void ReleaseEarly(TEarlyBell& early);
  // Stops the early bells whose entries are gone from the list or moved
  // away (a rebuild, a clock set back); every one when `all`.
  void CancelEarly(bool all);
  // True for a bell that waits for its time: no stop meant for the bells
  // now playing reaches it.
  bool Waiting(const std::shared_ptr<TSlotWorker>& worker) const;
  bool Waiting(const TSlotWorker& worker) const;
  // True for an early bell with nothing to stop before it begins: no other
  // bell plays to its zone or waits to begin there, and it is no sound-card
  // bell.
  bool BeginsAtOnce(const TBellEventData& d) const;
  // The bells now playing to the zone (slot, worker), the waiting left out.
  std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>> PlayingInZone(int zoneid) const;
  // Asks the slot's bell to stop unless it waits for its time.
  void StopPlaying(int slot);
  // Asks the bells now playing to the bell's zone to stop (each once).
  void AskZoneToStop(TPendingBell& bell, TAskedSet& asked);
  // Starts a file bell, or, while earlier bells of its zone still wind
  // down, adds it to those waiting for them (an earlier bell of its zone
  // still waiting there, of this scan or an earlier one, gives way to it).
  void StartFileBell(TPendingBell& bell, TAskedSet& asked, std::vector<TPendingBell*>& waiting);
  // A bell waiting for its zone that a newer bell of the zone replaces.
  void GiveWay(TPendingBell& earlier);
  // Keeps the scan's waiting bells, each until kZoneStopWait from now, and
  // starts those whose zones are free already.
  void KeepWaiting(std::vector<TPendingBell*>& waiting);
  // Starts each kept bell whose own zone's earlier bells have ended, or
  // whose kZoneStopWait has passed; never waits. The bells begun in one
  // look begin together.
  void StartFreedBells();
  // While bells wait for their zones: waits in real time until a slot is
  // released, a waiting bell's wait has passed, the next wake comes or the
  // timer is woken, starting the bells whose zones came free, so an old
  // bell slow to end holds up its own zone's bell and no other, and never
  // the timer.
  void WaitForZones(TClock::time_point wake);
  // Ends the kept bells that never began (a stop of every bell, shutdown).
  void DropWaitingBells();
  void BeginFileBell(TPendingBell& bell);
  void StartSequenceBell(TBellEventData data);
  // A slot for the bell. With every slot taken, the bells whose sound is
  // over are stopped to make room; without room the bell is not rung, and
  // named in the log and in the operator's warning.
  TSoundSlotTable::TClaim ClaimPlace(const TBellEventData& data);
  static std::string ZoneLabel(const TBellEventData& data);
  // One warning for the operator naming the zones whose bells this scan
  // could not ring.
  void ReportNotRung();
  void Launch(const TSoundSlotTable::TClaim& claim, TBellEventData& data, const char* errorLogLine);
  void NoteStarted(int slot, const std::shared_ptr<TSlotWorker>& worker, const std::string& zonename);
  void StopSoundCardBells();
  void StopActiveBells();
  TClock::time_point NextWake(TClock::time_point nextTick, bool afterFailure);
  void SetExecuting(bool value);
  // Lines of the way from a due time to the start, written once the bells
  // are started: the log's lock is shared with every thread.
  void LogAfterStart(std::string line, bool extended = false);
  void WriteStartLog();
  // Wakes the thread out of its sleep and waits (briefly) until it has seen
  // the wake, so a wake that comes just before the thread sleeps is not lost.
  void Nudge();

  std::shared_ptr<TBellScheduler> scheduler_;
  std::shared_ptr<TBellStarter> starter_;
  std::shared_ptr<TClock> clock_;
  const std::chrono::milliseconds zoneStopWait_;
  std::thread thread_;
  std::mutex startStopLock_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> stopActiveBells_{false};
  std::atomic<int> timerCount_{0};

  // Sleep state, for Nudge, WaitIdle and WaitUntilNotExecuting.
  mutable std::mutex stateLock_;
  std::condition_variable stateCv_;
  bool sleeping_ = false;
  TClock::time_point sleepUntil_{};
  std::uint64_t wakeSeq_ = 0;
  std::uint64_t seenSeq_ = 0;

  // Thread-only state.
  std::vector<std::pair<std::string, bool>> startLog_;  // line, extended
  std::map<TEntryKey, TPrepared> prepared_;
  std::map<TEntryKey, TEarlyBell> early_;
  std::set<const TSlotWorker*> waiting_;  // early bells not yet let begin
  std::uint64_t preparedGeneration_ = 0;
  std::uint64_t fittedGeneration_ = ~std::uint64_t{0};  // the list the slot table was last fitted to
  std::uint64_t earlyGeneration_ = 0;  // the list the early bells were last checked against
  std::map<int, TStartedBell> started_;  // by slot
  // The size at which ended bells are next dropped from started_.
  std::size_t startedPruneAt_ = 0;
  std::vector<std::string> notRungZones_;  // this scan's, for the operator
  // File bells rung whose zones' earlier bells have not ended yet.
  std::list<TPendingBell> zoneWait_;
};

// Text of the last bell-timer error, and the flag that asks the main window
// to show it (it clears the flag).
extern std::atomic<bool> gshowbelltimererror;
std::string gbelltimererror();
void SetBellTimerError(const std::string& text);

// The one bell timer; null when none runs. Holders keep it alive.
std::shared_ptr<TBellChecker> gbellchecker();
void SetBellChecker(std::shared_ptr<TBellChecker> checker);
