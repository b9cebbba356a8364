// What the device commands need of the SIP alert monitor, the thread that
// turns SIP codes and DTMF requests into notification activations. The
// alerts subsystem owns the monitor and plugs these in at start-up; without
// them the commands that would start or stop it only log.
#pragma once

#include <functional>

struct TSIPAlertMonitorHooks {
  std::function<bool()> running;     // a monitor runs now
  std::function<void()> start;       // starts one (none runs)
  std::function<void()> updateList;  // the running one reloads its SIP code list
  std::function<void()> stop;        // the running one ends
};

void SetSIPAlertMonitorHooks(TSIPAlertMonitorHooks hooks);  // empty hooks: none plugged in

// Makes sure a monitor runs with a fresh list: reloads a running one,
// otherwise starts one.
void EnsureSIPAlertMonitor();
// Stops the monitor unless another enabled family still needs it: analog-
// to-digital paging and SIP telephony both feed it, and an alert started by
// one must still be stoppable through the other.
void ReleaseSIPAlertMonitor();
