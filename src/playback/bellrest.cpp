#include "playback/bellrest.h"

#include <optional>
#include <utility>

#include "platform/processlimits.h"

TBellRest::TBellRest(TSoundSlotTable& table, std::chrono::milliseconds look, std::function<void()> giveBack)
    : table_(table), look_(look), giveBack_(giveBack ? std::move(giveBack) : std::function<void()>(ReturnFreedMemory)) {}

TBellRest::~TBellRest() { Stop(); }

void TBellRest::Start() {
  Stop();
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void TBellRest::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TBellRest::Run() {
  // What the table had seen at the last rest (or the start): memory goes
  // back once per stretch of work, not at every look of a quiet day.
  std::uint64_t rested = table_.Activity().changes;
  std::optional<std::uint64_t> previous;
  std::unique_lock<std::mutex> l(lock_);
  while (!wake_.wait_for(l, look_, [&] { return stop_; })) {
    l.unlock();
    const TSoundSlotTable::TActivity now = table_.Activity();
    // Two looks apart, nothing claimed or released: the moment is over,
    // and the next one's bells are not being started.
    if (now.held == 0 && now.changes != rested && previous == now.changes) {
      // A bell's thread releases its slot just before it ends: one not
      // ended yet is joined at a later look, and memory goes back again then.
      const bool allJoined = table_.Reap() == 0;
      giveBack_();
      if (allJoined) rested = now.changes;
      rests_.fetch_add(1);
    }
    previous = now.changes;
    l.lock();
  }
}
