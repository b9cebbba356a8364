/*
 * Hands numbered slots to bells and tracks the worker running in each, with one lock over all the
 * state. A bell passes through Claim, Attach and Release, and its worker stays referenced after
 * Release until Reap, a joining StopAll or a later Claim takes it out of the slot. Workers are
 * stopped and joined only after the lock is dropped, because a bell's own thread needs that lock
 * to release its slot.
 */
#include "playback/soundslots.h"

#include <algorithm>

#include "platform/clock.h"

TSoundSlotTable::TClaim TSoundSlotTable::Claim(int first, int last, int zoneid) {
  // Runs before the lock is taken: Reap locks for itself and may have to join threads.
  Reap();
  first = std::max(first, 0);
  last = std::min(last, LastBellSlot());
  std::lock_guard<TPIMutex> g(lock_);
  int s = first;
  for (; s <= last && s < static_cast<int>(slots_.size()); ++s)
    if (!slots_[s].active) break;
  // Also the way out for an empty range, where last is below first.
  if (s > last) return TClaim{};
  // With slots 0 to 2 held and 1 and 2 busy, a claim from 1 stops at s = 3 and the table grows to
  // four. Slots skipped by the growth, such as 0 on the first claim, are simply free.
  if (s >= static_cast<int>(slots_.size())) slots_.resize(s + 1);
  TSlot& slot = slots_[s];
  slot.active = true;
  ++claims_;
  ++held_;
  // The counter belongs to the table, not the slot, so a slot that was trimmed and grown again
  // still gets a number no older claim has.
  slot.generation = nextGeneration_++;
  slot.zoneid = zoneid;
  std::vector<int>& zoneSlots = byZone_[zoneid];
  // Inserted in sorted place: slot 5 joining {2, 7} gives {2, 5, 7}.
  zoneSlots.insert(std::lower_bound(zoneSlots.begin(), zoneSlots.end(), s), s);
  // The previous worker had not finished when Reap looked. It is parked for a later join, since
  // waiting for it here would hold up every user of the lock.
  if (slot.worker) ended_.push_back(std::move(slot.worker));
  slot.worker.reset();
  return TClaim{s, slot.generation};
}

void TSoundSlotTable::Attach(const TClaim& claim, std::shared_ptr<TSlotWorker> worker) {
  std::lock_guard<TPIMutex> g(lock_);
  // The thread is already running when its starter gets here, so a very short bell may have
  // released the slot first.
  if (!HoldsLocked(claim)) {
    // The claim went stale; keep the worker so it is still joined.
    if (worker) ended_.push_back(std::move(worker));
    return;
  }
  slots_[claim.slot].worker = std::move(worker);
}

bool TSoundSlotTable::Release(const TClaim& claim) {
  std::lock_guard<TPIMutex> g(lock_);
  if (!HoldsLocked(claim)) return false;
  TSlot& slot = slots_[claim.slot];
  slot.active = false;
  if (const auto zone = byZone_.find(slot.zoneid); zone != byZone_.end()) {
    std::erase(zone->second, claim.slot);
    // Dropping the empty list keeps only zones with an active slot in the map.
    if (zone->second.empty()) byZone_.erase(zone);
  }
  slot.zoneid = -1;
  // Counted before the notify and under the lock, so a woken waiter finds the number changed.
  ++releases_;
  --held_;
  // The worker stays attached (it may still be unwinding); Reap or the next
  // claim joins it.
  released_.notify_all();
  return true;
}

bool TSoundSlotTable::AllGone(const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>& workers) const {
  std::lock_guard<TPIMutex> g(lock_);
  return AllGoneLocked(workers);
}

std::vector<bool> TSoundSlotTable::AllGoneEach(
    const std::vector<const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>*>& lists) const {
  std::vector<bool> gone;
  gone.reserve(lists.size());
  std::lock_guard<TPIMutex> g(lock_);
  for (const auto* list : lists) gone.push_back(AllGoneLocked(*list));
  return gone;
}

bool TSoundSlotTable::AllGoneLocked(const std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>>& workers) const {
  return std::all_of(workers.begin(), workers.end(), [&](const auto& sw) {
    const TSlot* s = AtLocked(sw.first);
    // A slot claimed again counts as gone even before its new worker is attached, as null differs
    // from the listed worker. A listed null worker matches no such test: its slot must be free.
    return !s || !s->active || (sw.second && s->worker != sw.second);
  });
}

std::uint64_t TSoundSlotTable::Releases() const {
  std::lock_guard<TPIMutex> g(lock_);
  return releases_;
}

TSoundSlotTable::TActivity TSoundSlotTable::Activity() const {
  std::lock_guard<TPIMutex> g(lock_);
  // The sum only rises, so a bell that came and went between two looks shows as 2 more changes
  // although held is the same.
  return TActivity{claims_ + releases_, held_};
}

void TSoundSlotTable::WaitRelease(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                                  TStopWhen stop) const {
  std::unique_lock<TPIMutex> l(lock_);
  // Returns at once when a release came after the caller read seen. stop() is evaluated with the
  // table's lock held, and the caller must look again to learn which condition ended the wait.
  released_.wait_until(l, deadline, [&] { return releases_ != seen || stop(); });
}

void TSoundSlotTable::WakeReleaseWaiters() const {
  // Under the lock: a waiter that has just looked at its stop condition is
  // inside its wait before this notify can run.
  std::lock_guard<TPIMutex> g(lock_);
  released_.notify_all();
}

bool TSoundSlotTable::HoldsLocked(const TClaim& claim) const {
  if (claim.slot < 0 || claim.slot >= static_cast<int>(slots_.size())) return false;
  const TSlot& slot = slots_[claim.slot];
  return slot.active && slot.generation == claim.generation;
}

const TSoundSlotTable::TSlot* TSoundSlotTable::AtLocked(int slot) const {
  if (slot < 0 || slot >= static_cast<int>(slots_.size())) return nullptr;
  return &slots_[slot];
}

bool TSoundSlotTable::IsActive(int slot) const {
  std::lock_guard<TPIMutex> g(lock_);
  const TSlot* s = AtLocked(slot);
  return s && s->active;
}

int TSoundSlotTable::ZoneOf(int slot) const {
  std::lock_guard<TPIMutex> g(lock_);
  const TSlot* s = AtLocked(slot);
  return s && s->active ? s->zoneid : -1;
}

std::vector<int> TSoundSlotTable::ActiveSlots() const {
  std::vector<int> out;
  std::lock_guard<TPIMutex> g(lock_);
  for (int s = 0; s < static_cast<int>(slots_.size()); ++s)
    if (slots_[s].active) out.push_back(s);
  return out;
}

std::vector<int> TSoundSlotTable::SlotsForZone(int zoneid) const {
  std::lock_guard<TPIMutex> g(lock_);
  const auto zone = byZone_.find(zoneid);
  return zone == byZone_.end() ? std::vector<int>{} : zone->second;
}

std::shared_ptr<TSlotWorker> TSoundSlotTable::Worker(int slot) const {
  std::lock_guard<TPIMutex> g(lock_);
  const TSlot* s = AtLocked(slot);
  // May be the worker of a bell that has already released the slot but is not joined yet.
  return s ? s->worker : nullptr;
}

// With 1500 zones the last slot is 3000; with 10 zones the minimum applies and it is 2000. Relaxed
// order is enough because no other data is published through this number.
void TSoundSlotTable::FitZones(int zones) {
  // Far beyond any site: the product cannot overflow.
  const int counted = std::clamp(zones, 0, std::numeric_limits<int>::max() / (2 * kBellSlotsPerZone));
  lastBellSlot_.store(kFirstBellSlot - 1 + std::max(kLeastBellSlots, kBellSlotsPerZone * counted),
                      std::memory_order_relaxed);
}

int TSoundSlotTable::Size() const {
  std::lock_guard<TPIMutex> g(lock_);
  return static_cast<int>(slots_.size());
}

void TSoundSlotTable::RequestStop(int slot) {
  std::shared_ptr<TSlotWorker> w;
  {
    std::lock_guard<TPIMutex> g(lock_);
    const TSlot* s = AtLocked(slot);
    if (!s || !s->active) return;
    // The copied pointer keeps the worker alive once the lock is dropped, even if its slot is
    // released meanwhile.
    w = s->worker;
  }
  if (w) w->RequestStop();
}

std::vector<int> TSoundSlotTable::StopOutlived(int first, int last,
                                               const std::function<bool(const TSlotWorker&)>& keep) {
  std::vector<std::pair<int, std::shared_ptr<TSlotWorker>>> outlived;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (int s = std::max(first, 0); s <= std::min(last, static_cast<int>(slots_.size()) - 1); ++s)
      if (slots_[s].active && slots_[s].worker) outlived.emplace_back(s, slots_[s].worker);
  }
  // Asked outside the lock: a worker's answers may take locks of its own.
  std::vector<int> asked;
  TWakeBatch batch(GetClock());
  for (auto& [s, w] : outlived) {
    // Passed over while its sound lasts, or when keep returns true for it; without a keep, every
    // worker past its sound is asked.
    if (!w->SoundOver() || (keep && keep(*w))) continue;
    w->RequestStop();
    // Asked is not yet free: the slot stays active until the worker releases it.
    asked.push_back(s);
  }
  return asked;
}

std::vector<std::shared_ptr<TSlotWorker>> TSoundSlotTable::RequestStopAll(int first, int last) {
  std::vector<std::shared_ptr<TSlotWorker>> workers;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (int s = std::max(first, 0); s <= std::min(last, static_cast<int>(slots_.size()) - 1); ++s)
      if (slots_[s].active && slots_[s].worker) workers.push_back(slots_[s].worker);
  }
  {
    TWakeBatch batch(GetClock());
    for (auto& w : workers) w->RequestStop();
  }
  return workers;
}

void TSoundSlotTable::StopAll(bool join, int first, int last) {
  // All are asked before the first is joined, so their wind-downs overlap instead of adding up.
  const std::vector<std::shared_ptr<TSlotWorker>> workers = RequestStopAll(first, last);
  if (!join) return;
  // The slots just stopped keep their worker pointers, so the sweep below collects these workers
  // again and Join must accept a second call.
  for (auto& w : workers) w->Join();
  // Workers that released their slot but may still be unwinding are joined too,
  // so nothing outlives a full stop.
  std::vector<std::shared_ptr<TSlotWorker>> rest;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (int s = std::max(first, 0); s <= std::min(last, static_cast<int>(slots_.size()) - 1); ++s)
      if (!slots_[s].active && slots_[s].worker) rest.push_back(std::move(slots_[s].worker));
    // Parked workers no longer have a slot number, so only a stop of the whole range takes them.
    // StopAll(true, 1, 5) leaves them for Reap.
    if (first <= 0 && last >= LastBellSlot()) {
      std::move(ended_.begin(), ended_.end(), std::back_inserter(rest));
      ended_.clear();
    }
    TrimLocked();
  }
  for (auto& w : rest) w->Join();
}

std::size_t TSoundSlotTable::Reap() {
  std::vector<std::shared_ptr<TSlotWorker>> done;
  std::size_t left = 0;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (TSlot& slot : slots_) {
      if (slot.active || !slot.worker) continue;
      // Asked under the lock, so Finished must neither block nor call back into the table.
      if (slot.worker->Finished())
        done.push_back(std::move(slot.worker));
      else
        ++left;
    }
    // Unfinished workers move to the front and stay; the finished tail goes to done.
    auto it = std::partition(ended_.begin(), ended_.end(), [](const auto& w) { return !w->Finished(); });
    std::move(it, ended_.end(), std::back_inserter(done));
    ended_.erase(it, ended_.end());
    left += ended_.size();
    TrimLocked();
  }
  for (auto& w : done) w->Join();
  return left;
}

// Only the top can go, because a slot's index is its number. With slot 1 active, 2 free and 3 free
// but unjoined, nothing is dropped; once 3 loses its worker, both 3 and 2 go.
void TSoundSlotTable::TrimLocked() {
  // A free slot at the top with no worker left to join is forgotten; the
  // generation of any later claim of its number is still new.
  while (!slots_.empty() && !slots_.back().active && !slots_.back().worker) slots_.pop_back();
}

TSoundSlotTable& gSoundSlots() {
  static TSoundSlotTable table;
  return table;
}
