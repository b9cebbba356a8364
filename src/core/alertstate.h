// Process-wide alert state that bells, the intercom and device tests consult.
#pragma once

#include <atomic>

// Set while an emergency notification runs; bells are skipped meanwhile.
extern std::atomic<bool> AlertActive;
// The notification of the running alert.
extern std::atomic<int> ActiveNotificationID;
