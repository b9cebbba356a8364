// TBarioNetMonitorThread: keeps a TCP connection to one Barionet I/O unit,
// turns reports of its digital inputs into the start and the stop of the
// emergency notifications linked to them (table notifbarionet), polls the
// unit when it is silent, and sends the relay commands handed to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/workerthread.h"

class TTcpStream;
class TThreadDB;

// The link action of the last notification that a Barionet monitor started.
extern std::atomic<int> ActiveBarionetAction;

// The monitor's waits; a test may shorten them.
struct TBarioNetMonitorTimings {
  std::chrono::milliseconds connecttimeout{1000};
  std::chrono::milliseconds pass{30};          // sleep at the end of each pass
  int silentpasses = 300;                      // passes without data before the unit is polled
  std::chrono::milliseconds reconnect{10000};  // pause after a connection ended
  // Lines that are not input reports are counted, and logged as one line with
  // the count at most this often.
  std::chrono::milliseconds ignoredlog{60000};
};
TBarioNetMonitorTimings BarioNetMonitorTimings();
void SetBarioNetMonitorTimings(const TBarioNetMonitorTimings& timings);

struct TBarioNetMonitorState : TWorkerStopFlags {
  std::atomic<bool> connected{false};
  std::atomic<int> connects{0};
  std::atomic<int> lineshandled{0};  // lines from the unit read and acted on
  std::atomic<uint64_t> linesignored{0};  // of those, lines that were no input report
};

class TBarioNetMonitorThread {
 public:
  static std::shared_ptr<TBarioNetMonitorThread> CreateIt(const std::string& barionetip, int barionetport,
                                                          const std::string& barionetname);
  ~TBarioNetMonitorThread();
  TBarioNetMonitorThread(const TBarioNetMonitorThread&) = delete;
  TBarioNetMonitorThread& operator=(const TBarioNetMonitorThread&) = delete;

  // Asks the thread to end (it closes its connection) without waiting.
  void Terminate();
  // Terminates and joins.
  void TerminateAndWait();
  const std::shared_ptr<TBarioNetMonitorState>& State() const { return worker_.State(); }

  // The one-slot command mailbox. HandOver waits up to `wait` for the slot to
  // empty and then fills it; false, leaving the pending command in place,
  // when it stayed busy.
  bool HandOver(const std::string& command, std::chrono::milliseconds wait);
  bool activesend() const { return activesend_.load(); }

  const std::string& ip() const { return lbarionetip; }
  int port() const { return lbarionetport; }
  const std::string& name() const { return lbarionetname; }

 private:
  TBarioNetMonitorThread() = default;
  void Execute();
  void Cycle(TThreadDB& db);
  void SendPendingCommand();
  // Handles every whole line buffered and every one that can be read at
  // once, up to a budget of bytes; true when the budget ran out (more may
  // be waiting).
  bool DrainLines(TThreadDB& db);
  void HandleLine(const std::string& line, TThreadDB& db);
  void CountIgnored(const std::string& line);
  // Writes the count of ignored lines when the interval has passed (or now,
  // with force) and there are any.
  void LogIgnored(bool force);
  void ApplyLinks(int input, const std::string& state, TThreadDB& db);
  void StopAlert();
  // Waits up to timeout for a whole line to be buffered (or any byte when
  // anyByte); false when none came. A closed connection clears connected.
  bool WaitForData(std::chrono::milliseconds timeout, bool anyByte);
  std::string ReadReplyLine();
  bool Send(const std::string& text);
  void Disconnect();
  void ClearCommand();
  bool Terminating() const { return State()->terminated.load(); }

  std::string lbarionetip;
  int lbarionetport = 12302;
  std::string lbarionetname;
  TBarioNetMonitorTimings timings_;

  std::unique_ptr<TTcpStream> BarixClient;
  std::string buffer_;
  bool connected_ = false;

  // Kept across connections.
  bool release_ = false;
  int lastnumber_ = 0;
  uint64_t myrun_ = 0;  // the alert this monitor started, while it runs
  // Per connection.
  int input1reports_ = 0;
  int silence_ = 0;
  // When the part of a line now buffered began to arrive.
  std::chrono::steady_clock::time_point partialSince_{};
  // Ignored lines not yet logged, since when, and the last of them.
  uint64_t ignored_ = 0;
  std::chrono::steady_clock::time_point ignoredSince_{};
  std::string lastIgnored_;

  std::mutex mailboxLock_;
  std::atomic<bool> activesend_{false};
  std::string barixcommandstr;

  TWorkerThread<TBarioNetMonitorState> worker_;
};
