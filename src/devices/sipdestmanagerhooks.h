// What the device commands need of the SIP destination manager, the thread
// that runs the sending extensions and places calls to SIP destinations:
// whether one runs, starting and stopping it, and keeping its running list
// of sending extensions in step with table siplocaloutext. SIP telephony
// plugs these in at start-up; without them no manager counts as running.
// Calls themselves are handed over through the request queue of
// playback/sipservices.h, not through these.
#pragma once

#include <functional>
#include <string>
#include <vector>

// One sending extension as the commands see it; an add or edit leaves the
// server to the SIP destination server settings.
struct TSIPSendingExtension {
  std::string extension;
  std::string password;
  std::string status;  // the registration state the manager keeps; empty in requests
  int siplocalport = 0;
  std::string sipauthname;
  std::string sipdisplayname;
};

struct TSIPDestManagerHooks {
  std::function<bool()> running;
  // Starts a new manager, which loads the sending extensions from the table.
  std::function<void()> start;
  // Asks the running manager to terminate, waits for its thread and clears
  // the process-wide reference; nothing when none runs.
  std::function<void()> stop;
  // The running manager's enabled sending extensions.
  std::function<std::vector<TSIPSendingExtension>()> list;
  std::function<void(const TSIPSendingExtension&)> add;
  std::function<void(const std::string& oldextension, const TSIPSendingExtension&)> edit;
  std::function<void(const std::string& extension)> remove;
};

void SetSIPDestManagerHooks(TSIPDestManagerHooks hooks);  // empty hooks: none plugged in
TSIPDestManagerHooks SIPDestManagerHooks();

bool SIPDestManagerRunning();
// Stops the running manager (its failure is logged and swallowed) and starts
// a new one; the new one binds the ports the old one has released.
void RestartSIPDestManager();
void StopRunningSIPDestManager();
