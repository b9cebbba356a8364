#include "app/serverprogram.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/commandfamilies.h"
#include "app/programfolder.h"
#include "app/serversteps.h"
#include "core/asciicase.h"
#include "core/combinedcmdthread.h"
#include "core/dbsession.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/serverhost.h"
#include "core/shareddb.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/ciscocommandthread.h"
#include "devices/devicemanagerfunctions.h"
#include "platform/ansiconv.h"
#include "platform/crashhandler.h"
#include "platform/platformlog.h"
#include "platform/processlimits.h"
#include "platform/singleinstance.h"
#include "platform/soundoutput.h"
#include "scheduling/schedulegenerator.h"

// ---------------------------------------------------------------------------
// Shared start-up values

namespace {

// A data folder carried over from an older installation names its sounds in
// that installation's folder; the first start moves them into this one's
// sounds folder and rebuilds the bell list from the new paths.
void MigrateFirstRunSoundPaths() {
  const struct {
    const char* object;
    const char* command;
  } kUpdates[] = {{"SOUNDSEQUENCES", "UPDATESOUNDPATHS"}, {"DAYSCHEDULER", "UPDATEDAYSCHEDULESOUNDPATHS"}};
  for (const auto& u : kUpdates) {
    try {
      pugi::xml_document request = CreateAppClientXml(u.object, u.command);
      request.first_child().append_child("PARAMETERS");
      const std::string reply = SendAppCommand(XmlToText(request));
      if (reply.find("OSTATUS=\"E\"") != std::string::npos)
        WriteLog(std::string("Main: first-run update ") + u.command + " failed: " + reply.substr(0, 200));
    } catch (const std::exception& e) {
      WriteLog(std::string("Main: first-run update ") + u.command + " failed: " + e.what());
    }
  }
  if (auto scheduler = gbellscheduler()) {
    try {
      scheduler->GenerateBellSchedule();
    } catch (const std::exception& e) {
      WriteLog(std::string("Main: unable to rebuild the bell schedule: ") + e.what());
    }
  }
}
std::unique_ptr<TThreadDB> gGuiThreadDB;
// The log's current file, under the program folder.
constexpr const char* kLogFileName = "logs/log.txt";
}  // namespace

TThreadDB* gThreadDB() { return gGuiThreadDB.get(); }

bool StartupZonesVisible() {
  const TServerSettings::Values s = gSettings.Snapshot();
  return s.EnablePCClients || s.EnableBarix || s.EnableUSBRelayController || s.EnableNetworkAudio ||
         s.EnablePhone || s.EnableSIPDest || gDigitalAcousticsEnabled;
}

std::string RunningSummary() {
  const TServerSettings::Values s = gSettings.Snapshot();
  std::string text = gProgramName + " " + gVersionCaption + " running, process " + std::to_string(getpid()) + "\n";
  text += "Program folder: " + gAppDir() + "\n";
  text += "Log file: " + (s.EnableLogging ? gAppDir() + kLogFileName : std::string("none (EnableLogging=0)")) + "\n";
  std::vector<std::string> ports;
  if (s.WebAppServerEnabled) ports.push_back("remote consoles TCP " + std::to_string(s.WebAppServerPort));
  if (s.EnablePCClients) ports.push_back("PC clients TCP " + std::to_string(s.ServerPort));
  if (s.EnablePagingStation)
    ports.push_back("paging stations TCP " + std::to_string(s.PagingStationListenPort) + " and UDP " +
                    std::to_string(s.PagingStationUDPPort));
  if (s.EnableCisco && s.AuthenticationMode == 0)
    ports.push_back("Cisco phone authentication TCP " + std::to_string(s.AuthenticationPort));
  text += "Serving: ";
  if (ports.empty()) text += "no listening port (remote consoles, PC clients and paging stations are off)";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + ports[i];
  text += "\n";
  return text;
}

void SayOnStdout(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

bool HasStartupSwitch(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return EqualsNoCase(a, "startup"); });
}

namespace {

// Options Qt reads from a QApplication's command line: those with a value
// and those without.
constexpr const char* kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qwindowgeometry", "qwindowtitle", "qwindowicon", "display",
                                           "geometry", "style", "stylesheet", "session", "name", "title"};
constexpr const char* kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

}  // namespace

TCommandLine ReadCommandLine(const std::vector<std::string>& args, bool gui) {
  TCommandLine read;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      read.action = TCommandLine::TAction::Help;
      return read;
    }
    if (a == "--version") {
      read.action = TCommandLine::TAction::Version;
      return read;
    }
    // The one word the program takes; any other (a "stop" or "status" meant
    // for a service manager) would otherwise start a second server.
    if (a.empty() || a[0] != '-' || a.size() < 2) {
      if (EqualsNoCase(a, "startup")) continue;
      read.action = TCommandLine::TAction::Unknown;
      read.unknown = a;
      return read;
    }
    if (gui) {
      const std::string name = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
      const std::string bare = name.substr(0, name.find('='));
      if (std::any_of(std::begin(kQtFlagOptions), std::end(kQtFlagOptions),
                      [&](const char* o) { return name == o; }))
        continue;
      if (std::any_of(std::begin(kQtValueOptions), std::end(kQtValueOptions),
                      [&](const char* o) { return bare == o; })) {
        if (bare == name) ++i;  // the value is the next argument
        continue;
      }
    }
    read.action = TCommandLine::TAction::Unknown;
    read.unknown = a;
    return read;
  }
  return read;
}

std::string UsageText(const std::string& program, bool gui) {
  std::string text = "Usage: " + program + " [startup]\n";
  text += gui ? "The " + gProgramName + " server behind the operator's windows.\n"
              : "The " + gProgramName + " bell, paging, intercom and emergency-notification server.\n";
  text +=
      "\n"
      "  startup     start hidden" +
      std::string(gui ? " in the notification area" : " (no difference while running headless)") +
      "\n"
      "  -h, --help  show this text and exit\n"
      "  --version   show the version and exit\n"
      "\n"
      "The program folder (database, settings, logs, sounds) is TOLVEX_HOME when set;\n"
      "otherwise ~/.local/share/tolvex for an installed program, or the folder of the\n"
      "executable. " +
      std::string(gui ? "It stops with Exit in the File menu, SIGTERM, SIGINT or SIGHUP.\n"
                      : "It runs until SIGTERM, SIGINT or SIGHUP.\n");
  return text;
}

std::optional<int> AnswerCommandLine(const std::vector<std::string>& args, bool gui) {
  const std::string program = args.empty() ? std::string(gui ? "tolvex-gui" : "tolvex") : args[0];
  const TCommandLine read = ReadCommandLine(args, gui);
  switch (read.action) {
    case TCommandLine::TAction::Run:
      return std::nullopt;
    case TCommandLine::TAction::Help:
      SayOnStdout(UsageText(program, gui));
      return 0;
    case TCommandLine::TAction::Version:
      SayOnStdout(gProgramName + " " + gVersionCaption + "\n");
      return 0;
    case TCommandLine::TAction::Unknown:
      std::fprintf(stderr, "%s: unknown %s %s\n%s", program.c_str(),
                   read.unknown.size() > 1 && read.unknown[0] == '-' ? "option" : "argument", read.unknown.c_str(),
                   UsageText(program, gui).c_str());
      return 2;
  }
  return std::nullopt;
}

namespace {

// The value of a Qt option (-name VALUE, --name VALUE, -name=VALUE), the
// last one given; nullopt when none is.
std::optional<std::string> QtOption(const std::vector<std::string>& args, const std::string& name) {
  std::optional<std::string> value;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" + name || a == "--" + name) {
      if (i + 1 < args.size()) value = args[i + 1];
    } else if (a.rfind("-" + name + "=", 0) == 0 || a.rfind("--" + name + "=", 0) == 0) {
      value = a.substr(a.find('=') + 1);
    }
  }
  return value;
}

// The names of the platforms Qt is asked to try, in order: a list
// ("wayland;xcb") is tried in order; "name:options" carries options. Empty
// when none is named (the desktop's own then).
std::vector<std::string> QtPlatforms(const std::vector<std::string>& args,
                                     const std::function<const char*(const char*)>& env) {
  const char* fromEnv = env("QT_QPA_PLATFORM");
  const std::string platforms = QtOption(args, "platform").value_or(fromEnv ? fromEnv : "");
  std::vector<std::string> names;
  std::size_t from = 0;
  while (from <= platforms.size()) {
    const std::size_t end = std::min(platforms.find(';', from), platforms.size());
    const std::string entry = platforms.substr(from, end - from);
    if (std::string name = entry.substr(0, entry.find(':')); !name.empty()) names.push_back(std::move(name));
    from = end + 1;
  }
  return names;
}

}  // namespace

std::string MissingDesktop(const std::vector<std::string>& args,
                           const std::function<const char*(const char*)>& env) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    return v && *v;
  };
  for (const std::string& name : QtPlatforms(args, env))
    if (name != "xcb" && name.rfind("wayland", 0) != 0) return "";
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return "";
  return "needs a desktop to show its windows, and neither DISPLAY nor WAYLAND_DISPLAY is set; "
         "tolvex is the headless server";
}

std::string UnreachableDisplay(const std::vector<std::string>& args,
                               const std::function<const char*(const char*)>& env,
                               const std::function<bool(const std::string&)>& opens) {
  const std::vector<std::string> platforms = QtPlatforms(args, env);
  if (platforms.empty()) {
    // The desktop's own choice may be Wayland.
    if (const char* wayland = env("WAYLAND_DISPLAY"); wayland && *wayland) return "";
  } else if (std::any_of(platforms.begin(), platforms.end(), [](const std::string& p) { return p != "xcb"; })) {
    return "";
  }
  const std::optional<std::string> option = QtOption(args, "display");
  const char* fromEnv = env("DISPLAY");
  const std::string display = option.value_or(fromEnv ? fromEnv : "");
  if (display.empty() || opens(display)) return "";
  return "cannot open the X display " + display + (option ? std::string() : std::string(" named by DISPLAY")) +
         ": no X server answers there, or this account may not use it; tolvex is the headless server";
}

bool XDisplayOpens(const std::string& display) {
  // Loaded here rather than linked: the X client library is Qt's to load,
  // and only this one question before Qt starts needs it.
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return true;
  using TConnect = void* (*)(const char*, int*);
  using THasError = int (*)(void*);
  using TDisconnect = void (*)(void*);
  const auto connect = reinterpret_cast<TConnect>(::dlsym(xcb, "xcb_connect"));
  const auto hasError = reinterpret_cast<THasError>(::dlsym(xcb, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<TDisconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool opens = true;
  if (connect && hasError && disconnect) {
    // A failed connection is an object too, to be let go of.
    void* connection = connect(display.c_str(), nullptr);
    opens = connection && hasError(connection) == 0;
    if (connection) disconnect(connection);
  }
  ::dlclose(xcb);
  return opens;
}

void KeepNewFilesPrivate() { ::umask(077); }

// ---------------------------------------------------------------------------
// The program

TServerProgram::TServerProgram(std::vector<std::string> args, bool gui) : args_(std::move(args)), gui_(gui) {}

TServerProgram::~TServerProgram() { Shutdown(); }

void TServerProgram::SetRestoreHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(restoreLock_);
  restore_ = std::move(handler);
}

void TServerProgram::SetEventDrain(std::function<void()> start, std::function<void()> stop) {
  drainStart_ = std::move(start);
  drainStop_ = std::move(stop);
  ownDrain_ = true;
}

void TServerProgram::OnRestore() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> g(restoreLock_);
    handler = restore_;
  }
  try {
    if (handler)
      handler();
    else
      WriteLog("Main: restore requested");
  } catch (const std::exception& e) {
    WriteLog(std::string("Main: error restoring the window: ") + e.what());
  } catch (...) {
    WriteLog("Main: error restoring the window");
  }
}

void TServerProgram::SayOnStderr(const std::string& line) const {
  // The line may quote a damaged file (the database engine's message holds
  // its bytes): the journal must still show it as text, on one line.
  const std::string text = EscapeNonUtf8(EscapeForLog(line));
  std::fprintf(stderr, "%s: %s\n", gui_ ? "tolvex-gui" : "tolvex", text.c_str());
  std::fflush(stderr);
}

int TServerProgram::FailStart(const std::string& line) {
  WriteLog("Main: " + line + "; stopping");
  // The line below is the one standard error has of a start that fails,
  // even when the log's disk is the one that is full.
  KeepLogFailuresOffStderr();
  SayOnStderr(line);
  startFailure_ = EscapeNonUtf8(EscapeForLog(line));
  Shutdown();
  return 1;
}

int TServerProgram::EndEarly(const std::string& line) {
  SayOnStderr(line);
  startFailure_ = EscapeNonUtf8(EscapeForLog(line));
  return 1;
}

std::optional<int> TServerProgram::Startup() {
  ResumeCiscoCommands();
  // Only the folder is worked out before the instance check: a second start
  // touches neither the settings, the log nor the database.
  if (const std::string error = InitProgramFolder(); !error.empty()) return EndEarly(error);
  instance_ = std::make_unique<TSingleInstance>(gAppDir(), gProgramName);
  switch (instance_->Acquire()) {
    case TSingleInstance::TResult::First:
      break;
    case TSingleInstance::TResult::Restored: {
      const pid_t running = instance_->RunningPid();
      instance_.reset();
      const std::string line = "a server already runs in " + gAppDir() + " (process " + std::to_string(running) + ")";
      // The window program's second start is the operator asking for the
      // window; a second headless start is a mistake a service manager must see.
      if (!gui_) return EndEarly(line);
      SayOnStderr(line + "; its window was brought to the front");
      return 0;
    }
    case TSingleInstance::TResult::NoWindow: {
      const pid_t running = instance_->RunningPid();
      instance_.reset();
      // The headless server has no window to bring forward, and the
      // operator's windows need a server of their own on the folder.
      if (gui_)
        return EndEarly("a headless server runs in " + gAppDir() + " (process " + std::to_string(running) +
                        "); the operator program cannot run beside it");
      return EndEarly("a server already runs in " + gAppDir() + " (process " + std::to_string(running) + ")");
    }
    case TSingleInstance::TResult::OtherAccount: {
      instance_.reset();
      const std::string warning = "Warning: " + gProgramName + " is running from another account on this system.\n" +
                                  "Please stop " + gProgramName + " on the other account or run " + gProgramName +
                                  " from the other account.";
      std::fprintf(stderr, "%s\n", warning.c_str());
      startFailure_ = warning;
      return 1;
    }
    case TSingleInstance::TResult::Failed: {
      const std::string line = "cannot lock " + instance_->LockPath() + ": " + std::strerror(instance_->Error());
      instance_.reset();
      return EndEarly(line);
    }
    case TSingleInstance::TResult::Unknown:
      instance_.reset();
      std::fprintf(stderr, "%s: another instance holds %s but does not answer\n", gProgramName.c_str(),
                   gAppDir().c_str());
      startFailure_ = "another instance holds " + gAppDir() + " but does not answer";
      return 1;
  }
  started_ = true;

  const TUserFormats formats = ReadUserFormats();
  gDayFirstDate = formats.dayFirstDate;
  gSettings.SetClock24(formats.clock24);
  SetDefaultSettings();
  // Errors of the database's open and upgrade are worth their lines, but
  // whether to log at all is in the settings, read after it: the lines wait.
  HoldLogging();
  loggingStarted_ = true;
  KeepProgramFilesPrivate(gAppDir());
  instance_->Listen([this] { OnRestore(); },
                    [this] {
                      // The window program's handler brings its window forward.
                      std::lock_guard<std::mutex> g(restoreLock_);
                      return static_cast<bool>(restore_);
                    });
  // An installed program brings its dial tones (and their updates) into
  // the program folder.
  if (const int copied = CopyShippedFiles(ShippedFilesFolder(ExecutablePath()), gAppDir()); copied > 0)
    WriteLog("Main: " + std::to_string(copied) + " shipped files copied into " + gAppDir());

  // Both files are looked at before anything is written to either: a start
  // that cannot use them leaves them as they were.
  if (const std::string fault = SettingsFileFault(); !fault.empty())
    return FailStart("cannot use the settings file " + SettingsFilePath() + ": " + fault +
                     "; it was left as it was");
  if (const std::string fault = DatabaseFileFault(); !fault.empty())
    return FailStart("the database " + DatabaseFilePath() + " " + fault);
  if (!OpenGlobalDatabase()) {
    const std::string cause = LastDatabaseOpenError();
    return FailStart("unable to open the database in " + gAppDir() + "data" +
                     (cause.empty() ? std::string(" (see logs/log.txt)") : ": " + cause));
  }
  if (const std::string cause = DatabaseWriteFault(); !cause.empty()) {
    // Bells still ring from a database that can only be read; changes cannot.
    const std::string line = "warning: the database " + DatabaseFilePath() + " cannot be written (" + cause +
                             "); the server runs, but every change is refused";
    WriteLog("Main: " + line);
    SayOnStderr(line);
  }
  switch (LoadSettings()) {
    case TLoadResult::Loaded:
      break;
    case TLoadResult::Missing:
      gFirstRun = true;
      ReadLegacyRegistrySettings();
      try {
        SaveSettings();
      } catch (const std::exception& e) {
        WriteLog(std::string("Main: unable to write the settings file: ") + e.what());
      }
      break;
    case TLoadResult::Unreadable:
      return FailStart("cannot use the settings file " + SettingsFilePath() + ": " + SettingsFileFault() +
                       "; it was left as it was");
  }
  StartLogging();
  // Asked for before any thread started, when there was no log yet.
  if (const int refusal = WaitTableRefusal())
    WriteLog("Main: the kernel refused the system-wide wait table (" + std::string(std::strerror(refusal)) +
             "); lock waits may be slow when thousands of bells run at once");
  CreateMessageList();
  RegisterCommandFamilies();
  gGuiThreadDB = std::make_unique<TThreadDB>();
  LogStartupInfo();
  CreateDeviceManager();
  gSettings.SetEnableANETD(false);
  gZonesVisible = StartupZonesVisible();
  if (HasStartupSwitch(args_)) {
    gStartupSwitch = true;
    WriteLog("Main: startup switch set; starting hidden");
  }

  host_ = MakeServerHost();
  if (ownDrain_) host_->SetStep("EventDrain", drainStart_, drainStop_);
  try {
    host_->Start();
  } catch (const std::exception& e) {
    return FailStart(std::string("unable to start the server: ") + e.what());
  }
  CreateHiddenForm();
  if (gSettings.EnableSoundCard()) {
    AddSoundCardZone();
    if (gSettings.EnableMultipleSoundCards()) UpdateMultipleSoundCards();
    WarnOfMissingSoundDevice();
  }
  if (gSettings.EnableNetworkAudio()) {
    // Fills the player list early; the answer itself is not needed.
    try {
      const std::string reply = SendAppCommand(
          "<THAPPCLIENT><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT>"
          "<THCOMMAND NAME=\"LISTCD3OPLAYERS\"></THCOMMAND></THAPPCLIENT>");
      if (!reply.empty()) TXmlMessage parsed(reply);
    } catch (const std::exception&) {
    }
  }
  if (gFirstRun) MigrateFirstRunSoundPaths();
  WriteLog("Main: " + gProgramName + " started in " + gAppDir());
  return std::nullopt;
}

// Bells on the sound card would otherwise fail one by one, each with a log
// line only, while the start looks whole. The other outputs still ring, so
// the start goes on.
void TServerProgram::WarnOfMissingSoundDevice() {
  const std::shared_ptr<TSoundOutput> output = GetSoundOutput();
  const std::size_t devices = output ? output->ListDevices().size() : 0;
  const int chosen = gSettings.SoundDevice();
  if (chosen >= 0 && static_cast<std::size_t>(chosen) < devices) return;
  const std::string line =
      devices == 0 ? std::string("warning: the sound card output is on (EnableSoundCard=1) but this machine has no "
                                 "sound output device; bells on the sound card will not sound")
                   : "warning: the sound card output is on (EnableSoundCard=1) but there is no sound output device " +
                         std::to_string(chosen) + " (SoundDevice); bells on the sound card will not sound";
  WriteLog("Main: " + line);
  // A start that still fails on a listener must read as its one line.
  startWarning_ = line;
  PostClientMessage(kSoundOutputMissingObject, kSoundOutputMissingMethod,
                    BuildEvent(kSoundOutputMissingObject, kSoundOutputMissingMethod, "STATUS",
                               {{"TEXT", "No sound output device: sound card bells are silent"}}));
}

std::optional<int> TServerProgram::AwaitDelayedStart() {
  if (!started_ || !host_) return std::nullopt;
  // The step's own start is quick (a bind and two threads); the bound only
  // keeps a hung one from holding the start for ever.
  host_->WaitDelayedStarted(kDelayedServerStepDelay + std::chrono::seconds(10));
  if (const std::string error = host_->DelayedStartError(); !error.empty())
    return FailStart("unable to start the server: " + error);
  if (!startWarning_.empty()) SayOnStderr(startWarning_);
  return std::nullopt;
}

void TServerProgram::Shutdown() {
  if (!started_) return;
  started_ = false;
  // Pages and bells end from here on with stops to their Cisco phones: the
  // phones that answer take them, and a phone that hangs holds the stop
  // only for a short while.
  CutCiscoCommands();
  ShuttingDown = true;
  WriteLog("Main: shutting down");
  if (host_) host_->Stop();
  // Commands that outlived their sender's wait still use the device manager
  // and the database.
  JoinCommandThreads();
  FreeDeviceManager();
  FreeHiddenForm();
  gGuiThreadDB.reset();
  CloseSharedDatabases();
  CloseGlobalDatabase();
  SetCrashLogFile("");
  if (loggingStarted_) StopLogging();
  loggingStarted_ = false;
  FreeMessageList();
  host_.reset();
  instance_.reset();
}

int ProgramMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> code = AnswerCommandLine(args, false)) return *code;
  // The stop signals are blocked in every thread (threads inherit the mask);
  // the entry point's thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Before any thread or connection: each client takes a descriptor.
  const TDescriptorLimit limit = RaiseDescriptorLimit();
  LimitRetainedMemory();
  UseSystemWideWaitTable();

  TServerProgram program(std::move(args));
  if (std::optional<int> code = program.Startup()) return *code;
  // What standard output names must be served.
  if (std::optional<int> code = program.AwaitDelayedStart()) return *code;
  SayOnStdout(RunningSummary());
  if (limit.raised)
    WriteLog("Main: descriptor limit raised from " + std::to_string(limit.before) + " to " + std::to_string(limit.now));

  int sig = 0;
  sigwait(&stopSignals, &sig);
  WriteLog("Main: shutting down on signal " + std::to_string(sig));
  SayOnStdout(gProgramName + " stopping on signal " + std::to_string(sig) + "\n");
  program.Shutdown();
  SayOnStdout(gProgramName + " stopped\n");
  return 0;
}
