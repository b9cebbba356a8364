// Start and stop of the bell scheduling as a whole: the one scheduler with
// its first generation, the bell timer thread, the system-clock watcher and
// the return of the bells' memory at rest (playback/bellrest.h).
// The server host calls these once at start-up and once at shutdown.
#pragma once

#include <memory>

class TBellStarter;

// Creates gbellscheduler and generates the first schedule (a failure is
// logged and the timer still starts; it retries at its hourly rebuild), then
// starts gbellchecker with the given starter, the clock-change watcher and
// the bells' rest. Called from a thread of the ordinary class.
// A running scheduling is stopped first.
void StartBellScheduling(std::shared_ptr<TBellStarter> starter);
// Stops and joins the watcher, the bells' rest and the bell timer, then
// clears gbellchecker and gbellscheduler. Running bells are left to their
// owners. Safe to call when nothing runs.
void StopBellScheduling();
// Hands a change of the system clock seen another way to the running
// watcher; nothing when none runs.
void NotifySystemTimeChanged();
