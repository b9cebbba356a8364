// TSIPAlertMonitor: the worker that turns what SIP calls hand over into alert
// activations and stops, every 50 ms: a local extension's notification
// request, a DTMF code keyed in an answered call, and an alert whose action
// steps ran to their end. It keeps the list of notifications that have a
// SIP code, loaded while SIP is switched on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/workerthread.h"
#include "sip/rtpreceiveth.h"  // TSIPAlert

class TThreadDB;

struct TSIPAlertMonitorState : TWorkerStopFlags {
  std::atomic<bool> updatelist{false};  // a reload of the list is wanted
  std::atomic<bool> finished{false};    // the loop has ended
  std::atomic<uint64_t> passes{0};      // loop passes made
};

class TSIPAlertMonitor {
 public:
  static std::unique_ptr<TSIPAlertMonitor> CreateIt();
  ~TSIPAlertMonitor();  // TerminateAndWait
  TSIPAlertMonitor(const TSIPAlertMonitor&) = delete;
  TSIPAlertMonitor& operator=(const TSIPAlertMonitor&) = delete;

  // The loop reloads its list on its next pass while SIP is on; until then
  // the request stays pending.
  void UpdateSIPAlertList();
  // Asks the loop to end without waiting.
  void Stop();
  void TerminateAndWait();
  // The loop still runs.
  bool Running() const { return !State()->finished.load(); }
  uint64_t Passes() const { return State()->passes.load(); }
  std::vector<TSIPAlert> AlertList() const;
  const std::shared_ptr<TSIPAlertMonitorState>& State() const { return worker_.State(); }

 private:
  TSIPAlertMonitor() = default;
  void Execute();
  void LoadList(TThreadDB& db);
  void Pass(TThreadDB& db);
  void StartNotification(int id, const std::string& name);

  mutable std::mutex listLock_;
  std::vector<TSIPAlert> alertlist;
  TWorkerThread<TSIPAlertMonitorState> worker_;
};

// The process-wide monitor, owned by the server host's start and stop steps.
// Starting makes one unless one runs; one that was stopped is replaced, so
// switching SIP or analog-to-digital paging back on brings it back.
void StartSIPAlertMonitor();
// Ends the monitor and joins its thread.
void StopSIPAlertMonitor();
bool SIPAlertMonitorRunning();
// The running monitor reloads its list; nothing when none runs.
void UpdateSIPAlertList();
// The running monitor, for a holder that keeps it alive while it looks.
std::shared_ptr<TSIPAlertMonitor> SIPAlertMonitor();
