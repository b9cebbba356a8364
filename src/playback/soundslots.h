// The sound-thread slot table: slot n holds the bell (or alert sound) that runs
// in it. Bell sound threads use slots 1 to LastBellSlot(); the table holds only
// as many slots as have been needed at once, so a lesson change in hundreds of
// zones gets a place for every bell and a quiet day costs a handful. The bell
// timer claims a slot and attaches the thread it starts; the thread releases
// the slot when it ends; the bell timer, the alert thread, device tests and
// shutdown walk the table.
//
// A slot is only ever taken back for one of two reasons: its bell has ended
// (the thread released it), or its bell has outlived its sound (it only winds
// down: waits for speakers to drain, closes links) and is asked to stop to
// make room. A bell still playing its sound keeps its slot, however crowded.
//
// Every claim carries a generation number, so a thread can only ever release the
// slot it was given: a late or repeated release never frees a slot that a newer
// bell owns. Workers are held by shared_ptr, so a stop request never touches a
// thread that has already ended and been freed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/realtime.h"

// What the table needs of whatever runs in a slot.
class TSlotWorker {
 public:
  virtual ~TSlotWorker() = default;
  // Asks the worker to stop as soon as it can (sets its lstopped). Never blocks.
  virtual void RequestStop() = 0;
  // As RequestStop, for a newer bell of the worker's zone that waits for
  // its end: what is left of the worker keeps the priority it had, so the
  // newer bell does not wait behind the moment's other real-time work. A
  // later RequestStop (an alarm, a stop of every bell) still lowers it.
  virtual void RequestStopForSuccessor() { RequestStop(); }
  // Waits for the worker's thread to end and joins it. Called from another thread only.
  virtual void Join() = 0;
  // True once the worker's thread has left its run loop.
  virtual bool Finished() const = 0;
  // True once the worker's sound is over and it only winds down: it may be
  // stopped to make room without cutting anything a listener hears.
  virtual bool SoundOver() const { return Finished(); }
};

class TSoundSlotTable {
 public:
  static constexpr int kFirstBellSlot = 1;
  // Bells that may be held at once: a bell in every zone of the site, and
  // beside them the next moment's bells, started ahead of their time to
  // replace them. Bounds the threads and memory a misconfigured schedule
  // can take; never fewer than a site of 1000 zones needs.
  static constexpr int kBellSlotsPerZone = 2;
  static constexpr int kLeastBellSlots = 2000;
  // As `last`: every bell slot the site has.
  static constexpr int kAllBellSlots = std::numeric_limits<int>::max();
  // The highest slot a bell may take now: grows with the zones.
  int LastBellSlot() const { return lastBellSlot_.load(std::memory_order_relaxed); }
  // The site has this many zones: bells get room for each, as above. Bells
  // already held keep their slots when it has fewer.
  void FitZones(int zones);

  struct TClaim {
    int slot = -1;
    std::uint64_t generation = 0;
    explicit operator bool() const { return slot >= 0; }
  };

  // Claims the first free slot in [first, last], growing the table when every
  // slot it holds in that range is busy; the claim's slot is -1 when all are
  // busy. Workers that ended in an earlier claim of the slot are joined here.
  TClaim Claim(int first = kFirstBellSlot, int last = kAllBellSlots, int zoneid = -1);
  // Makes room in [first, last]: asks the workers whose sound is over to stop
  // (keep() false leaves one alone) and returns their slots. A worker still
  // playing its sound is never asked.
  std::vector<int> StopOutlived(int first, int last, const std::function<bool(const TSlotWorker&)>& keep = {});
  // Slots the table holds now (free ones included): grows with the most
  // bells that played at once, shrinks back once the top ones are free.
  int Size() const;
  // Attaches the worker that runs under a claim. Has no effect when the claim is
  // no longer current (the slot was released or reclaimed meanwhile).
  void Attach(const TClaim& claim, std::shared_ptr<TSlotWorker> worker);
  // Clears the slot's flag, only when the claim is still the slot's current one.
  // Returns whether it did.
  bool Release(const TClaim& claim);

  // True when every listed slot is free or holds another worker than the
  // one listed (its bell has ended).
  bool AllGone(const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>& workers) const;
  // AllGone of each list, read in one hold of the lock: a moment's bells
  // are looked at together after every release.
  std::vector<bool> AllGoneEach(
      const std::vector<const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>*>& lists) const;
  // Slots released so far. A waiter reads it, looks at the table, and waits
  // with WaitRelease for a release after the one it saw: none is missed
  // between the look and the wait.
  std::uint64_t Releases() const;
  // Claims and releases so far, and the slots held now, read together: a
  // look at whether the bells rest, and whether they did since the last look.
  struct TActivity {
    std::uint64_t changes = 0;
    int held = 0;
  };
  TActivity Activity() const;
  // Waits until a slot is released after `seen` releases, or the deadline,
  // or stop() holds. Woken by each release, so a new bell waits for an old
  // one's end and not a polling step more; whoever makes stop() hold calls
  // WakeReleaseWaiters after.
  void WaitRelease(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                   TStopWhen stop = TStopWhen::Never()) const;
  void WakeReleaseWaiters() const;

  bool IsActive(int slot) const;
  int ZoneOf(int slot) const;  // -1 when the slot is free or holds no zone
  std::vector<int> ActiveSlots() const;
  // Slots whose running bell plays to this zone.
  std::vector<int> SlotsForZone(int zoneid) const;
  std::shared_ptr<TSlotWorker> Worker(int slot) const;

  // Asks the slot's worker to stop; nothing when the slot is free.
  void RequestStop(int slot);
  // Asks every running worker in [first, last] to stop and, when join is set,
  // waits for each to end and joins it.
  void StopAll(bool join, int first = 0, int last = kAllBellSlots);
  // Asks every running worker in [first, last] to stop and returns them. The
  // workers are read in one hold of the lock the bells' own threads take,
  // however many there are.
  std::vector<std::shared_ptr<TSlotWorker>> RequestStopAll(int first = 0, int last = kAllBellSlots);
  // Joins the threads of workers that have finished and released their
  // slots. Returns how many released ones are left, not finished yet (a
  // thread releases its slot just before it ends).
  std::size_t Reap();

 private:
  struct TSlot {
    bool active = false;
    std::uint64_t generation = 0;
    int zoneid = -1;
    std::shared_ptr<TSlotWorker> worker;
  };
  bool HoldsLocked(const TClaim& claim) const;
  bool AllGoneLocked(const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>& workers) const;
  const TSlot* AtLocked(int slot) const;  // null when the table does not hold it
  void TrimLocked();
  // SoundSlotLock; the bell timer shares it with the bells' own threads.
  mutable TPIMutex lock_;
  mutable std::condition_variable_any released_;
  std::uint64_t nextGeneration_ = 1;
  std::uint64_t releases_ = 0;
  std::uint64_t claims_ = 0;
  int held_ = 0;  // slots active now
  std::atomic<int> lastBellSlot_{kFirstBellSlot + kLeastBellSlots - 1};
  std::vector<TSlot> slots_;  // index = slot number
  // The active slots of each zone, in order: a moment's bells each look up
  // their zone's, among thousands of slots.
  std::unordered_map<int, std::vector<int>> byZone_;
  std::vector<std::shared_ptr<TSlotWorker>> ended_;  // released, not yet joined
};

// The process's slot table (gsoundthreadactive / gsoundthreads).
TSoundSlotTable& gSoundSlots();
