#include "scheduling/schedulehooks.h"

#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"

void RegenerateBellScheduleAfterChange() {
  auto scheduler = gbellscheduler();
  if (!scheduler) return;
  // Commands wait, without limit, for the timer to finish a scan it may be in.
  if (auto checker = gbellchecker()) checker->WaitUntilNotExecuting();
  scheduler->GenerateBellSchedule();
}

void RegenerateBellScheduleNow() {
  if (auto scheduler = gbellscheduler()) scheduler->GenerateBellSchedule();
}
