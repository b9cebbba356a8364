#include "sip/zonepagehold.h"

#include <atomic>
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
  uint64_t holder = 0;
  // Pages asleep waiting for the zone: a release wakes the clock (every
  // sleeper of the process) only for them.
  int waiting = 0;
  // Written under lock, so it only ever grows; read without it.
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
  uint64_t serial = 0;
  {
    // The serial is drawn under the zone's lock: two pages asking at once
    // can never leave the older one as the newest.
    std::lock_guard<std::mutex> g(slot->lock);
    serial = ++gZonePageSerial;
    slot->newest = serial;
  }
  const auto clock = GetClock();
  // The page holding the zone (or waiting for it) may sleep on the clock;
  // it reads the wake count before it looks at HandOverAsked, so this wake
  // is never lost.
  clock->Wake();
  const auto deadline = clock->MonoNow() + bound;
  // What ends a sleep early: a later page's ask or the zone let go. The
  // sleep reads the clock's wakes before it asks, so a release or an ask in
  // between still ends it.
  const auto changed = [&] {
    std::lock_guard<std::mutex> g(slot->lock);
    return slot->newest.load() != serial || slot->holder == 0;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> g(slot->lock);
      if (slot->newest.load() != serial) {
        WriteLog("RTP Receive: A later page asked for zone " + std::to_string(zoneid) +
                 " while this one waited for it; this page ends");
        break;
      }
      const bool late = clock->MonoNow() >= deadline;
      if (slot->holder == 0 || late) {
        if (slot->holder != 0)
          WriteLog("RTP Receive: The last page to zone " + std::to_string(zoneid) +
                   " did not end in time; the new page takes the zone");
        slot->holder = serial;
        break;
      }
      ++slot->waiting;
    }
    clock->SleepUntilMono(deadline, changed);
    std::lock_guard<std::mutex> g(slot->lock);
    --slot->waiting;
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
  bool waiting = false;
  {
    std::lock_guard<std::mutex> g(slot_->lock);
    if (slot_->holder != serial_) return;
    slot_->holder = 0;
    waiting = slot_->waiting > 0;
  }
  // The page waiting for the zone sleeps on the clock. One that is about to
  // sleep read the wake count before it looked, so it sleeps no longer.
  if (waiting) GetClock()->Wake();
}
