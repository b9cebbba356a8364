// The program's start-up and shutdown around the server host.
//
// TServerProgram is the process's life: single instance, settings, log,
// database, the shared objects, the host, and the shutdown sequence.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/serverhost.h"

class TThreadDB;
class TSingleInstance;

// The GUI thread's database object (the entry point's thread when headless);
// nullptr outside start-up and shutdown. Only that thread may use it.
TThreadDB* gThreadDB();

// gZonesVisible as start-up works it out: any of the PC clients, Barix, the
// USB relay controller, the local player service, the telephone, SIP
// destinations and Digital Acoustics output kinds is on.
bool StartupZonesVisible();

// What a started program says on standard output, a few lines: version and
// process, program folder, log file, and the ports it serves.
std::string RunningSummary();
// Writes text on standard output at once: a service's standard output is a
// pipe to the journal, which would otherwise hold it back.
void SayOnStdout(const std::string& text);

// What the command line asks for. The one word it takes is "startup" (any
// letter case); another word or an option it does not know is an error.
// gui: the options Qt reads itself (-platform NAME, -style NAME, ...) are
// known too.
struct TCommandLine {
  enum class TAction { Run, Help, Version, Unknown };
  TAction action = TAction::Run;
  std::string unknown;  // Unknown: the option
};
TCommandLine ReadCommandLine(const std::vector<std::string>& args, bool gui);
// The usage text of --help (program: the name the program was run by).
std::string UsageText(const std::string& program, bool gui);
// --help and --version print and end with 0, an unknown option or word prints the
// usage on standard error and ends with 2; nothing else is touched (no
// folder, no settings). nullopt: the program runs.
std::optional<int> AnswerCommandLine(const std::vector<std::string>& args, bool gui);

// Why tolvex-gui cannot show a window here: the platform Qt would use (the
// -platform option, else QT_QPA_PLATFORM, else the desktop's) needs a display
// and neither DISPLAY nor WAYLAND_DISPLAY names one. Empty when it can, or
// when the platform needs none (offscreen, minimal, vnc, ...). env reads the
// environment (tests pass their own).
std::string MissingDesktop(const std::vector<std::string>& args,
                           const std::function<const char*(const char*)>& env);

// Why tolvex-gui cannot show a window on the X display it would use: Qt
// would use X (the -platform option or QT_QPA_PLATFORM names only xcb, or
// neither names a platform and WAYLAND_DISPLAY is not set), and the display
// (-display NAME, else DISPLAY) cannot be opened. Empty when it opens, when
// another platform may be used, or when no display is named at all
// (MissingDesktop says that). opens tries a display (tests pass their own).
std::string UnreachableDisplay(const std::vector<std::string>& args,
                               const std::function<const char*(const char*)>& env,
                               const std::function<bool(const std::string&)>& opens);
// Whether an X server takes a connection from this account on the display.
// True when the X client library cannot be loaded to ask: Qt says why then.
bool XDisplayOpens(const std::string& display);

// New files and folders of the process are its account's alone (umask
// 077): the database, its journals, settings, logs and recordings hold the
// site's secrets, whatever umask the program was started with.
void KeepNewFilesPrivate();

// True when one of the arguments (the program path included) is "startup" in
// any letter case.
bool HasStartupSwitch(const std::vector<std::string>& args);

class TServerProgram {
 public:
  // gui: the program behind the operator's windows (tolvex-gui), which
  // names itself so on standard error and whose second start only brings
  // the first one's window forward.
  explicit TServerProgram(std::vector<std::string> args, bool gui = false);
  ~TServerProgram();  // Shutdown() when started
  TServerProgram(const TServerProgram&) = delete;
  TServerProgram& operator=(const TServerProgram&) = delete;

  // The whole start-up. Returns nullopt when the program runs, or the exit
  // code to end with: 0 when another instance of this user was asked to show
  // itself, non-zero when the program cannot run (another account's instance,
  // the database cannot be opened, a server object cannot start).
  std::optional<int> Startup();
  // After Startup: waits for the step that starts a moment after the others
  // (the remote consoles' listener). When it could not start, the start
  // fails as any other listener's does: one line on standard error, the
  // shutdown, and the exit code. nullopt when the program runs; the start's
  // warning (no sound output device) is said only then.
  std::optional<int> AwaitDelayedStart();
  // The shutdown sequence; once.
  void Shutdown();
  // Why the start ended, as standard error said it (without the program's
  // name); empty when it did not end or another instance was shown.
  const std::string& StartFailure() const { return startFailure_; }

  TServerHost& Host() { return *host_; }
  // What a later start's restore request does (on the listener's thread).
  // Headless, it writes "Main: restore requested".
  void SetRestoreHandler(std::function<void()> handler);
  // A window that drains the event list itself takes the host's EventDrain
  // step (its own timer instead of the headless thread). Only before Startup.
  void SetEventDrain(std::function<void()> start, std::function<void()> stop);

 private:
  void OnRestore();
  // One line "tolvex: line" (or "tolvex-gui: ") on standard error.
  void SayOnStderr(const std::string& line) const;
  // A start that cannot go on: the line in the log and on standard error,
  // the shutdown of what was started, and the exit code 1.
  int FailStart(const std::string& line);
  // A start that ends before it began (no settings, log or database yet):
  // the line on standard error and the exit code 1.
  int EndEarly(const std::string& line);
  // With the sound card output on and no device to play on: a warning line
  // on standard error and in the log, and the event the window's status shows.
  void WarnOfMissingSoundDevice();

  std::vector<std::string> args_;
  bool gui_ = false;
  std::unique_ptr<TSingleInstance> instance_;
  std::unique_ptr<TServerHost> host_;
  // The start's warning, said once the start is known to succeed.
  std::string startWarning_;
  std::string startFailure_;
  std::mutex restoreLock_;
  std::function<void()> restore_;
  std::function<void()> drainStart_;
  std::function<void()> drainStop_;
  bool ownDrain_ = false;
  bool started_ = false;
  bool loggingStarted_ = false;
};

// The entry point's body: start-up, run until SIGTERM, SIGINT or SIGHUP (a
// closed terminal, an admin's kill -HUP), shutdown.
// Returns the process's exit code.
int ProgramMain(int argc, char** argv);
