#include "playback/soundslots.h"

#include <algorithm>

namespace {
bool InRange(int slot) { return slot >= 0 && slot < TSoundSlotTable::kSlotCount; }
}  // namespace

TSoundSlotTable::TClaim TSoundSlotTable::Claim(int first, int last, int zoneid) {
  Reap();
  first = std::max(first, 0);
  last = std::min(last, kSlotCount - 1);
  std::lock_guard<TPIMutex> g(lock_);
  for (int s = first; s <= last; ++s) {
    TSlot& slot = slots_[s];
    if (slot.active) continue;
    slot.active = true;
    slot.generation = nextGeneration_++;
    slot.zoneid = zoneid;
    if (slot.worker) ended_.push_back(std::move(slot.worker));
    slot.worker.reset();
    return TClaim{s, slot.generation};
  }
  return TClaim{};
}

void TSoundSlotTable::Attach(const TClaim& claim, std::shared_ptr<TSlotWorker> worker) {
  if (!InRange(claim.slot)) return;
  std::lock_guard<TPIMutex> g(lock_);
  TSlot& slot = slots_[claim.slot];
  if (!slot.active || slot.generation != claim.generation) {
    // The claim went stale; keep the worker so it is still joined.
    if (worker) ended_.push_back(std::move(worker));
    return;
  }
  slot.worker = std::move(worker);
}

bool TSoundSlotTable::Release(const TClaim& claim) {
  if (!InRange(claim.slot)) return false;
  std::lock_guard<TPIMutex> g(lock_);
  TSlot& slot = slots_[claim.slot];
  if (!slot.active || slot.generation != claim.generation) return false;
  slot.active = false;
  slot.zoneid = -1;
  // The worker stays attached (it may still be unwinding); Reap or the next
  // claim joins it.
  return true;
}

bool TSoundSlotTable::IsActive(int slot) const {
  if (!InRange(slot)) return false;
  std::lock_guard<TPIMutex> g(lock_);
  return slots_[slot].active;
}

int TSoundSlotTable::ZoneOf(int slot) const {
  if (!InRange(slot)) return -1;
  std::lock_guard<TPIMutex> g(lock_);
  return slots_[slot].active ? slots_[slot].zoneid : -1;
}

std::vector<int> TSoundSlotTable::ActiveSlots() const {
  std::vector<int> out;
  std::lock_guard<TPIMutex> g(lock_);
  for (int s = 0; s < kSlotCount; ++s)
    if (slots_[s].active) out.push_back(s);
  return out;
}

std::vector<int> TSoundSlotTable::SlotsForZone(int zoneid) const {
  std::vector<int> out;
  std::lock_guard<TPIMutex> g(lock_);
  for (int s = 0; s < kSlotCount; ++s)
    if (slots_[s].active && slots_[s].zoneid == zoneid) out.push_back(s);
  return out;
}

std::shared_ptr<TSlotWorker> TSoundSlotTable::Worker(int slot) const {
  if (!InRange(slot)) return nullptr;
  std::lock_guard<TPIMutex> g(lock_);
  return slots_[slot].worker;
}

void TSoundSlotTable::RequestStop(int slot) {
  std::shared_ptr<TSlotWorker> w;
  {
    if (!InRange(slot)) return;
    std::lock_guard<TPIMutex> g(lock_);
    if (!slots_[slot].active) return;
    w = slots_[slot].worker;
  }
  if (w) w->RequestStop();
}

void TSoundSlotTable::StopAll(bool join, int first, int last) {
  std::vector<std::shared_ptr<TSlotWorker>> workers;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (int s = std::max(first, 0); s <= std::min(last, kSlotCount - 1); ++s)
      if (slots_[s].active && slots_[s].worker) workers.push_back(slots_[s].worker);
  }
  for (auto& w : workers) w->RequestStop();
  if (!join) return;
  for (auto& w : workers) w->Join();
  // Workers that released their slot but may still be unwinding are joined too,
  // so nothing outlives a full stop.
  std::vector<std::shared_ptr<TSlotWorker>> rest;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (int s = std::max(first, 0); s <= std::min(last, kSlotCount - 1); ++s)
      if (!slots_[s].active && slots_[s].worker) rest.push_back(std::move(slots_[s].worker));
    if (first <= 0 && last >= kSlotCount - 1) {
      std::move(ended_.begin(), ended_.end(), std::back_inserter(rest));
      ended_.clear();
    }
  }
  for (auto& w : rest) w->Join();
}

void TSoundSlotTable::Reap() {
  std::vector<std::shared_ptr<TSlotWorker>> done;
  {
    std::lock_guard<TPIMutex> g(lock_);
    for (int s = 0; s < kSlotCount; ++s) {
      TSlot& slot = slots_[s];
      if (!slot.active && slot.worker && slot.worker->Finished()) done.push_back(std::move(slot.worker));
    }
    auto it = std::partition(ended_.begin(), ended_.end(), [](const auto& w) { return !w->Finished(); });
    std::move(it, ended_.end(), std::back_inserter(done));
    ended_.erase(it, ended_.end());
  }
  for (auto& w : done) w->Join();
}

TSoundSlotTable& gSoundSlots() {
  static TSoundSlotTable table;
  return table;
}
