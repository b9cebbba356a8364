// tolvex-gui's life: the server of tolvex behind the main window, in one
// process. One start, one stop: the server's start-up runs with the window's
// drain as the host's EventDrain step, and Exit, SIGTERM/SIGINT, the
// session's end and a failed start all end in the same shutdown.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/services/uiservices.h"

class QSocketNotifier;
class TfrmMain;

// What the window program needs of the server program (the entry point
// hands in the real one).
class TServerControl {
 public:
  virtual ~TServerControl() = default;
  // Only before Startup: the host's EventDrain step.
  virtual void SetEventDrain(std::function<void()> start, std::function<void()> stop) = 0;
  // Called on the instance listener's thread when a later start asks.
  virtual void SetRestoreHandler(std::function<void()> handler) = 0;
  // nullopt when the server runs, else the exit code.
  virtual std::optional<int> Startup() = 0;
  // After a start that failed: why, as standard error said it.
  virtual std::string StartFailure() const = 0;
  virtual void Shutdown() = 0;
};

class TGuiProgram : public QObject {
  Q_OBJECT
 public:
  // services must outlive the program; its seams are the desktop's or a test's.
  TGuiProgram(TServerControl& server, TUiServices& services);
  ~TGuiProgram() override;

  // Creates the window, starts the server and shows the window (unless the
  // "startup" switch asks to start hidden). nullopt when running; else the
  // exit code (the window is gone then).
  std::optional<int> Start();
  // The one shutdown; safe to call more than once.
  void Shutdown();
  // Start, the event loop, Shutdown. The process's exit code.
  int Run();

  TfrmMain* Main() const;
  bool ShutDown() const { return shutDown_; }
  // Lets SIGTERM, SIGINT and SIGHUP end the program through the shutdown (a
  // self-pipe read on the GUI thread). Undone by the destructor.
  void CatchStopSignals();

 signals:
  void finished();

 private:
  void RequestExit();
  void InstallMessageHooks();

  TServerControl& server_;
  TUiServices& services_;
  QPointer<TfrmMain> main_;
  bool started_ = false;
  bool shutDown_ = false;
  // Message boxes shown so far. A box another thread asks for waits for the
  // event loop, which a failed start never runs: it does not count.
  int boxesShown_ = 0;
  QSocketNotifier* signalNotifier_ = nullptr;
};

// The program on the desktop's own seams (message boxes, file dialogs, the
// tray, printing, help) and the in-process sender; the QApplication exists.
// Returns the exit code.
int RunGuiProgram(TServerControl& server);
