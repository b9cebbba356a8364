// TBarixManagerUDPThread, the Barix presence watcher: builds the Barix
// device list from table barix, probes every device in rounds, keeps each
// device's online flag (in the list and in the table's connected column),
// announces every change to the windows, and runs one Barionet input monitor
// for every device that has one.
//
// The list is published as a whole new snapshot under the list's lock; a
// reader keeps its copy, and only the watcher writes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/playerrecords.h"
#include "platform/workerthread.h"

class TThreadDB;

// The watcher's waits; a test may shorten them.
struct TBarixManagerTimings {
  std::chrono::milliseconds probetimeout{3000};  // each UDP probe's wait for an answer
  std::chrono::milliseconds pingtimeout{2000};   // the ICMP echo's
  std::chrono::milliseconds cyclewait{5000};     // between two probe rounds
  std::chrono::milliseconds reloadretry{500};    // after a failed first reload
};
TBarixManagerTimings BarixManagerTimings();
void SetBarixManagerTimings(const TBarixManagerTimings& timings);

struct TBarixManagerState : TWorkerStopFlags {
  std::atomic<bool> buildlist{false};
  std::atomic<bool> bmfirstrun{false};
  std::atomic<bool> usesipping{false};
  std::atomic<bool> ended{false};  // the thread has left its loop
  std::atomic<int> reloads{0};
  std::atomic<int> rounds{0};
};

class TBarixManagerUDPThread {
 public:
  static std::shared_ptr<TBarixManagerUDPThread> CreateIt();
  // Terminates the thread, waits for it and stops the Barionet monitors.
  ~TBarixManagerUDPThread();
  TBarixManagerUDPThread(const TBarixManagerUDPThread&) = delete;
  TBarixManagerUDPThread& operator=(const TBarixManagerUDPThread&) = delete;

  // Asks for a reload before the next probe (within 100 ms while waiting).
  void RequestBuildList();
  bool buildlist() const { return State()->buildlist.load(); }
  bool usesipping() const { return State()->usesipping.load(); }
  bool Ended() const { return State()->ended.load(); }
  void Terminate() { State()->Terminate(); }
  void TerminateAndWait();
  const std::shared_ptr<TBarixManagerState>& State() const { return worker_.State(); }

 private:
  TBarixManagerUDPThread() = default;
  void Execute();
  bool LoadBarixList(TThreadDB& db);
  void SetDeviceConnected(TThreadDB& db, const std::string& address, bool connected);
  void SetActive(int index, const std::string& playerip, bool active);
  bool ProbeUdp(const BarixRec& device);
  bool ProbeIcmp(const BarixRec& device);
  void ManagerTerminate();
  bool Terminating() const { return State()->terminated.load(); }

  TBarixManagerTimings timings_;
  TWorkerThread<TBarixManagerState> worker_;
};

// The running watcher; null when none runs or the one started has ended.
std::shared_ptr<TBarixManagerUDPThread> BarixManager();
// Starts the watcher when none runs (an ended one is replaced).
void StartBarixManager();
// Shutdown: terminates the watcher, waits for it and clears the reference.
void StopBarixManager();
// Asks the running watcher, if any, to rebuild the list.
void RequestBarixListRebuild();

// Splits a device address as the list keeps it: "host:port" gives the host
// and the port; a port that is not a number keeps the whole text as the
// host, port 0, and is logged.
void SplitBarixAddress(const std::string& ipaddress, std::string& playerip, int& playerport);
