#include "sip/zonepagehold.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "core/thlogging.h"
#include "platform/clock.h"

// One zone's pages: the one that holds it (0: none) and the newest to ask
// for it. Each zone has its own lock, so pages of different zones never
// wait on each other.
struct TZonePageHold::TSlot {
  std::mutex lock;
  std::condition_variable released;
  uint64_t holder = 0;
  std::atomic<uint64_t> newest{0};
};

namespace {

std::mutex gZoneSlotsLock;
// A slot per zone ever paged: as many as the zone table has rows.
std::map<int, std::shared_ptr<TZonePageHold::TSlot>> gZoneSlots;
std::atomic<uint64_t> gZonePageSerial{0};

std::shared_ptr<TZonePageHold::TSlot> ZoneSlot(int zoneid) {
  std::lock_guard<std::mutex> g(gZoneSlotsLock);
  auto& slot = gZoneSlots[zoneid];
  if (!slot) slot = std::make_shared<TZonePageHold::TSlot>();
  return slot;
}

}  // namespace

std::unique_ptr<TZonePageHold> TZonePageHold::Take(int zoneid, std::chrono::milliseconds bound) {
  std::shared_ptr<TSlot> slot = ZoneSlot(zoneid);
  const uint64_t serial = ++gZonePageSerial;
  slot->newest = serial;
  // The page holding the zone may sleep on the clock while its kept words
  // wait for their time; it reads the wake count before it looks at
  // HandOverAsked, so this wake is never lost.
  GetClock()->Wake();
  {
    std::unique_lock<std::mutex> g(slot->lock);
    if (slot->holder != 0 && !slot->released.wait_for(g, bound, [&] { return slot->holder == 0; }))
      WriteLog("RTP Receive: The last page to zone " + std::to_string(zoneid) +
               " did not end in time; the new page takes the zone");
    slot->holder = serial;
  }
  return std::unique_ptr<TZonePageHold>(new TZonePageHold(zoneid, std::move(slot), serial));
}

TZonePageHold::~TZonePageHold() { Release(); }

bool TZonePageHold::HandOverAsked() const { return slot_->newest.load() != serial_; }

bool TZonePageHold::Send(const std::function<void()>& send) {
  std::lock_guard<std::mutex> g(slot_->lock);
  if (slot_->holder != serial_) return false;
  send();
  return true;
}

void TZonePageHold::Release() {
  {
    std::lock_guard<std::mutex> g(slot_->lock);
    if (slot_->holder != serial_) return;
    slot_->holder = 0;
  }
  slot_->released.notify_all();
}
