#include "sip/pagedevicehold.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "playback/pagedevices.h"

// One device's pages and alarms, in the order they rank: the last one plays
// on it. Each device has its own lock, so pages of different devices never
// wait on each other.
struct TPageDeviceHold::TSlot {
  std::mutex lock;
  struct TPage {
    uint64_t serial;
    std::string who;
    TPageDeviceHold::TRank rank;
    TClock::mono_point keyed;
    // Alarms above pages; among equals the one keyed later, then the one
    // taken later.
    bool Below(const TPage& o) const {
      if (rank != o.rank) return rank < o.rank;
      if (keyed != o.keyed) return keyed < o.keyed;
      return serial < o.serial;
    }
  };
  std::vector<TPage> pages;
};

namespace {

std::mutex gDeviceSlotsLock;
// A slot per device ever paged: as many as the device tables have rows.
std::map<std::string, std::shared_ptr<TPageDeviceHold::TSlot>> gDeviceSlots;
std::atomic<uint64_t> gPageSerial{0};
// Every take and release counts one: a page looks at its devices again
// only when this moved.
std::atomic<uint64_t> gHoldChanges{0};

std::shared_ptr<TPageDeviceHold::TSlot> DeviceSlot(const std::string& key) {
  std::lock_guard<std::mutex> g(gDeviceSlotsLock);
  auto& slot = gDeviceSlots[key];
  if (!slot) slot = std::make_shared<TPageDeviceHold::TSlot>();
  return slot;
}

bool Top(const TPageDeviceHold::TSlot& slot, uint64_t serial) {
  return !slot.pages.empty() && slot.pages.back().serial == serial;
}

}  // namespace

std::unique_ptr<TPageDeviceHold> TPageDeviceHold::Take(std::string who, std::vector<std::string> devices,
                                                       TClock::mono_point keyed, TRank rank) {
  std::unique_ptr<TPageDeviceHold> h(new TPageDeviceHold());
  h->who_ = std::move(who);
  h->serial_ = ++gPageSerial;
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  h->seenChanges_ = gHoldChanges.load();
  // From the first take on, bells and recordings ask the holds before they
  // end a session on a device.
  SetPagePlaysOn(&TPageDeviceHold::PagePlaysOn);
  for (std::string& key : devices) {
    std::shared_ptr<TSlot> slot = DeviceSlot(key);
    {
      std::lock_guard<std::mutex> g(slot->lock);
      const TSlot::TPage page{h->serial_, h->who_, rank, keyed};
      auto& pages = slot->pages;
      pages.insert(std::upper_bound(pages.begin(), pages.end(), page,
                                    [](const TSlot::TPage& a, const TSlot::TPage& b) { return a.Below(b); }),
                   page);
    }
    h->devices_.push_back({std::move(key), std::move(slot), true});
  }
  ++gHoldChanges;
  // The pages that lost a device may sleep on the clock until their
  // caller's next word; they look at their holds when woken.
  GetClock()->Wake();
  return h;
}

TPageDeviceHold::~TPageDeviceHold() { Release(); }

bool TPageDeviceHold::PagePlaysOn(const std::string& device) {
  std::shared_ptr<TSlot> slot;
  {
    std::lock_guard<std::mutex> g(gDeviceSlotsLock);
    const auto it = gDeviceSlots.find(device);
    if (it == gDeviceSlots.end()) return false;
    slot = it->second;
  }
  std::lock_guard<std::mutex> g(slot->lock);
  return !slot->pages.empty() && slot->pages.back().rank == TRank::page;
}

bool TPageDeviceHold::Holds(const std::string& device) const {
  for (const TDevice& d : devices_)
    if (d.key == device) {
      std::lock_guard<std::mutex> g(d.slot->lock);
      return Top(*d.slot, serial_);
    }
  return false;
}

bool TPageDeviceHold::Send(const std::string& device, const std::function<void()>& send) {
  for (const TDevice& d : devices_)
    if (d.key == device) {
      std::lock_guard<std::mutex> g(d.slot->lock);
      if (!Top(*d.slot, serial_)) return false;
      send();
      return true;
    }
  return false;
}

bool TPageDeviceHold::HoldsAny() const {
  return std::any_of(devices_.begin(), devices_.end(), [&](const TDevice& d) {
    std::lock_guard<std::mutex> g(d.slot->lock);
    return Top(*d.slot, serial_);
  });
}

bool TPageDeviceHold::Changed() const { return gHoldChanges.load() != seenChanges_; }

TPageDeviceHold::TChange TPageDeviceHold::Follow() {
  TChange c;
  // Read before the slots: a change in between is seen again next time.
  seenChanges_ = gHoldChanges.load();
  for (TDevice& d : devices_) {
    std::lock_guard<std::mutex> g(d.slot->lock);
    const bool now = Top(*d.slot, serial_);
    // Where this page does not play, the page on top of the device does.
    const std::string holder = now || d.slot->pages.empty() ? std::string() : d.slot->pages.back().who;
    if (!holder.empty() && std::find(c.holders.begin(), c.holders.end(), holder) == c.holders.end())
      c.holders.push_back(holder);
    if (now == d.held) continue;
    d.held = now;
    if (now) {
      c.regained.push_back(d.key);
    } else {
      c.lost.push_back(d.key);
      c.takenBy.push_back(holder);
    }
  }
  return c;
}

void TPageDeviceHold::Release() {
  if (released_) return;
  released_ = true;
  for (const TDevice& d : devices_) {
    std::lock_guard<std::mutex> g(d.slot->lock);
    std::erase_if(d.slot->pages, [&](const TSlot::TPage& p) { return p.serial == serial_; });
  }
  ++gHoldChanges;
  GetClock()->Wake();
}
