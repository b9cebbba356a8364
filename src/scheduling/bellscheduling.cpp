/*
 * Builds the bell scheduling in dependency order, schedule, timer, clock watcher, then rest, and
 * takes it down under one lock, so a start, a stop and a clock notice never overlap.
 */
#include "scheduling/bellscheduling.h"

#include <mutex>

#include "core/thlogging.h"
#include "playback/bellrest.h"
#include "playback/soundslots.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/timechange.h"

namespace {

// Serialises start and stop; the watcher and the bells' rest are owned here.
std::mutex gRunLock;
std::unique_ptr<TTimeChangeWatcher> gWatcher;
std::unique_ptr<TBellRest> gRest;

// The caller holds gRunLock through the joins here, so a thread being joined must never take that
// lock: neither side could go on.
void StopLocked() {
  if (gWatcher) {
    gWatcher->Stop();
    gWatcher.reset();
  }
  if (gRest) {
    gRest->Stop();
    gRest.reset();
  }
  // Joined before the globals are cleared, as the timer thread may still be scanning or rebuilding
  // until then.
  if (auto checker = gbellchecker()) checker->Stop();
  SetBellChecker(nullptr);
  SetBellScheduler(nullptr);
}

}  // namespace

void StartBellScheduling(std::shared_ptr<TBellStarter> starter) {
  std::lock_guard<std::mutex> g(gRunLock);
  StopLocked();
  auto scheduler = std::make_shared<TBellScheduler>();
  SetBellScheduler(scheduler);
  try {
    scheduler->GenerateBellSchedule();
  } catch (const std::exception& e) {
    WriteLog(std::string("ScheduleGenerator: Error generating schedule: ") + e.what());
  }
  // Needs shared ownership: Start registers its schedule-change listener only when weak_from_this
  // is live.
  auto checker = std::make_shared<TBellChecker>(scheduler, std::move(starter));
  SetBellChecker(checker);
  checker->Start();
  gWatcher = std::make_unique<TTimeChangeWatcher>(HandleSystemTimeChange);
  gWatcher->Start();
  gRest = std::make_unique<TBellRest>(gSoundSlots());
  gRest->Start();
}

void StopBellScheduling() {
  std::lock_guard<std::mutex> g(gRunLock);
  StopLocked();
}

void NotifySystemTimeChanged() {
  std::lock_guard<std::mutex> g(gRunLock);
  // The lock keeps a concurrent stop from destroying the watcher during the call.
  if (gWatcher) gWatcher->NotifyTimeChanged();
}
