// The sound-thread slot table: slot n holds the bell (or alert sound) that runs
// in it. Bell sound threads use slots 1 to 99. The bell timer claims a slot and
// attaches the thread it starts; the thread releases the slot when it ends; the
// bell timer, the alert thread, device tests and shutdown walk the table.
//
// Every claim carries a generation number, so a thread can only ever release the
// slot it was given: a late or repeated release never frees a slot that a newer
// bell owns. Workers are held by shared_ptr, so a stop request never touches a
// thread that has already ended and been freed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/realtime.h"

// What the table needs of whatever runs in a slot.
class TSlotWorker {
 public:
  virtual ~TSlotWorker() = default;
  // Asks the worker to stop as soon as it can (sets its lstopped). Never blocks.
  virtual void RequestStop() = 0;
  // Waits for the worker's thread to end and joins it. Called from another thread only.
  virtual void Join() = 0;
  // True once the worker's thread has left its run loop.
  virtual bool Finished() const = 0;
};

class TSoundSlotTable {
 public:
  static constexpr int kSlotCount = 101;  // slots 0 to 100
  static constexpr int kFirstBellSlot = 1;
  static constexpr int kLastBellSlot = 99;

  struct TClaim {
    int slot = -1;
    std::uint64_t generation = 0;
    explicit operator bool() const { return slot >= 0; }
  };

  // Claims the first free slot in [first, last]; the claim's slot is -1 when all
  // are busy. Workers that ended in an earlier claim of the slot are joined here.
  TClaim Claim(int first = kFirstBellSlot, int last = kLastBellSlot, int zoneid = -1);
  // Attaches the worker that runs under a claim. Has no effect when the claim is
  // no longer current (the slot was released or reclaimed meanwhile).
  void Attach(const TClaim& claim, std::shared_ptr<TSlotWorker> worker);
  // Clears the slot's flag, only when the claim is still the slot's current one.
  // Returns whether it did.
  bool Release(const TClaim& claim);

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
  void StopAll(bool join, int first = 0, int last = kSlotCount - 1);
  // Joins the threads of workers that have finished and released their slots.
  void Reap();

 private:
  struct TSlot {
    bool active = false;
    std::uint64_t generation = 0;
    int zoneid = -1;
    std::shared_ptr<TSlotWorker> worker;
  };
  // SoundSlotLock; the bell timer shares it with the bells' own threads.
  mutable TPIMutex lock_;
  std::uint64_t nextGeneration_ = 1;
  TSlot slots_[kSlotCount];
  std::vector<std::shared_ptr<TSlotWorker>> ended_;  // released, not yet joined
};

// The process's slot table (gsoundthreadactive / gsoundthreads).
TSoundSlotTable& gSoundSlots();
