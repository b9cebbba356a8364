// Start and stop of the bell scheduling as a whole: the one scheduler with
// its first generation, the bell timer thread and the system-clock watcher.
// The server host calls these once at start-up and once at shutdown.
#pragma once

#include <memory>

class TBellStarter;

// Creates gbellscheduler and generates the first schedule (a failure is
// logged and the timer still starts; it retries at its hourly rebuild), then
// starts gbellchecker with the given starter and the clock-change watcher.
// A running scheduling is stopped first.
void StartBellScheduling(std::shared_ptr<TBellStarter> starter);
// Stops and joins the watcher and the bell timer, then clears gbellchecker
// and gbellscheduler. Running bells are left to their owners. Safe to call
// when nothing runs.
void StopBellScheduling();
// Hands a change of the system clock seen another way to the running
// watcher; nothing when none runs.
void NotifySystemTimeChanged();
