#include "core/serverhost.h"
#include "core/serversteps.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "core/asciicase.h"
#include "core/combinedcmdthread.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/devicemanagerfunctions.h"
#include "platform/singleinstance.h"
#include "playback/soundslots.h"

// ---------------------------------------------------------------------------
// The host

const std::vector<std::string>& TServerHost::StartOrder() {
  static const std::vector<std::string> order = {
      "EventDrain",         // the window's event timer
      "SoundCardOutputs",   // gsoundthreadaudioout
      "OutputSwitches",     // output kinds off, shared u-law format
      "CiscoAuthServer",    // when EnableCisco and AuthenticationMode 0
      "SIPAlertMonitor",    // SIP calls and codes that start or stop alerts
      "SIPManager",         // when EnableSIP
      "SIPDestManager",     // when EnableSIPDest
      "PlayerServiceTimer", // the local player service's list
      "BarixManager",       // when EnableBarix
      "PCServer",           // when EnablePCClients; a failed listener closes the program
      "BellScheduler",      // the scheduler, a first schedule, then the bell timer
      "PagingServer",       // when EnablePagingStation
      "PagingUDPServer",    // when EnablePagingStation
      "WebAppServer",       // when WebAppServerEnabled, a second after start-up
  };
  return order;
}

const std::vector<std::string>& TServerHost::StopOrder() {
  static const std::vector<std::string> order = {
      "Alert",  // the running emergency notification
      // Every bell stops before the outputs it plays on go away.
      "Bells",
      "SoundCardOutputs",
      "OutputSwitches",
      "IntercomMulticast",
      "CiscoAuthServer",
      "SIPDestManager",
      "SIPManager",
      "SIPAlertMonitor",
      "BellScheduler",
      "EventDrain",
      "PlayerServiceTimer",
      "PagingUDPServer",
      "BarixManager",
      "PCServer",
      "PagingServer",
      "WebAppServer",
      "IntercomAudio",
  };
  return order;
}

std::vector<TServerStep> TServerHost::StandardSteps(TServerHost* self) {
  // Steps with a stop only; they take their place in the stop order.
  static const char* const kStopOnly[] = {"Alert", "Bells", "IntercomMulticast", "IntercomAudio"};
  std::vector<TServerStep> steps;
  for (const std::string& name : StartOrder()) steps.push_back({name, {}, {}});
  for (const char* name : kStopOnly) steps.push_back({name, {}, {}});
  for (TServerStep& s : steps) {
    if (s.name == "EventDrain") {
      s.start = [self] { self->StartEventDrain(); };
      s.stop = [self] { self->StopEventDrain(); };
    } else if (s.name == "OutputSwitches") {
      s.start = [] {
        // This version runs neither several sound cards nor the telephone.
        gSettings.SetEnableMultipleSoundCards(false);
        gSettings.SetEnablePhone(false);
        SetULawFormat8k(ULawWaveFormat8k());
      };
    } else if (s.name == "Bells") {
      s.stop = [] { gSoundSlots().StopAll(true); };
    }
  }
  return steps;
}

TServerHost::TServerHost()
    : TServerHost(StandardSteps(this), StopOrder(), std::string(kDelayedStep), kDelayedStepDelay) {}

TServerHost::TServerHost(std::vector<TServerStep> steps, std::vector<std::string> stopOrder,
                         std::string delayedStep, std::chrono::milliseconds delay)
    : stopOrder_(std::move(stopOrder)), delayedStep_(std::move(delayedStep)), delay_(delay) {
  std::set<std::string> names;
  for (TServerStep& s : steps) {
    if (!names.insert(s.name).second) throw std::invalid_argument("Server step named twice: " + s.name);
    steps_.push_back({std::move(s), false});
  }
  std::set<std::string> stopped;
  for (const std::string& n : stopOrder_) {
    if (!names.count(n)) throw std::invalid_argument("Stop order names an unknown step: " + n);
    if (!stopped.insert(n).second) throw std::invalid_argument("Stop order names a step twice: " + n);
  }
  if (stopped.size() != names.size()) throw std::invalid_argument("Stop order leaves a step out");
  if (!delayedStep_.empty() && !names.count(delayedStep_))
    throw std::invalid_argument("Unknown delayed step: " + delayedStep_);
}

TServerHost::~TServerHost() { Stop(); }

TServerHost::TStepState* TServerHost::FindStep(std::string_view name) {
  for (TStepState& s : steps_)
    if (s.step.name == name) return &s;
  return nullptr;
}

bool TServerHost::HasStep(std::string_view name) const {
  for (const TStepState& s : steps_)
    if (s.step.name == name) return true;
  return false;
}

void TServerHost::SetStep(std::string_view name, std::function<void()> start, std::function<void()> stop) {
  std::lock_guard<std::mutex> g(lock_);
  if (running_) throw std::logic_error("Server steps cannot change while the host runs");
  TStepState* s = FindStep(name);
  if (!s) throw std::invalid_argument("No server step named " + std::string(name));
  s->step.start = std::move(start);
  s->step.stop = std::move(stop);
}

void TServerHost::RunStart(TStepState& s) {
  if (s.step.start) s.step.start();
  std::lock_guard<std::mutex> g(lock_);
  s.started = true;
}

void TServerHost::Start() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return;
    running_ = true;
    cancelDelayed_ = false;
    delayedDone_ = delayedStep_.empty();
  }
  try {
    for (TStepState& s : steps_)
      if (s.step.name != delayedStep_) RunStart(s);
  } catch (...) {
    StopSteps();
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    throw;
  }
  if (delayedStep_.empty()) return;
  timer_ = std::thread([this] {
    std::unique_lock<std::mutex> g(lock_);
    if (timerWake_.wait_for(g, delay_, [this] { return cancelDelayed_; })) return;
    g.unlock();
    TStepState* s = FindStep(delayedStep_);
    try {
      RunStart(*s);
    } catch (const std::exception& e) {
      WriteLog("Main: unable to start " + s->step.name + ": " + e.what());
    } catch (...) {
      WriteLog("Main: unable to start " + s->step.name);
    }
    g.lock();
    delayedDone_ = true;
    timerWake_.notify_all();
  });
}

bool TServerHost::Started() const {
  std::lock_guard<std::mutex> g(lock_);
  return running_;
}

bool TServerHost::WaitDelayedStarted(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  timerWake_.wait_for(g, timeout, [this] { return delayedDone_ || cancelDelayed_; });
  const TStepState* s = FindStep(delayedStep_);
  return s && s->started;
}

void TServerHost::StopSteps() {
  for (const std::string& name : stopOrder_) {
    TStepState* s = FindStep(name);
    bool started;
    {
      std::lock_guard<std::mutex> g(lock_);
      started = s->started;
      s->started = false;
    }
    if (!s->step.stop || (!started && s->step.start)) continue;
    try {
      s->step.stop();
    } catch (const std::exception& e) {
      WriteLog("Main: error stopping " + name + ": " + e.what());
    } catch (...) {
      WriteLog("Main: error stopping " + name);
    }
  }
}

void TServerHost::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return;
    cancelDelayed_ = true;
  }
  timerWake_.notify_all();
  if (timer_.joinable()) timer_.join();
  StopSteps();
  std::lock_guard<std::mutex> g(lock_);
  running_ = false;
}

void TServerHost::StartEventDrain() {
  {
    std::lock_guard<std::mutex> g(drainLock_);
    drainStop_ = false;
  }
  drain_ = std::thread([this] {
    std::unique_lock<std::mutex> g(drainLock_);
    while (!drainWake_.wait_for(g, std::chrono::milliseconds(50), [this] { return drainStop_; })) {
      // Nobody shows these events without a window; they are only kept from piling up.
      if (std::shared_ptr<TTHMessageList> list = gthlist()) list->Drain();
    }
  });
}

void TServerHost::StopEventDrain() {
  {
    std::lock_guard<std::mutex> g(drainLock_);
    drainStop_ = true;
  }
  drainWake_.notify_all();
  if (drain_.joinable()) drain_.join();
}

// ---------------------------------------------------------------------------
// Shared start-up values

namespace {
std::unique_ptr<TThreadDB> gGuiThreadDB;
}  // namespace

TThreadDB* gThreadDB() { return gGuiThreadDB.get(); }

bool StartupZonesVisible() {
  const TServerSettings::Values s = gSettings.Snapshot();
  return s.EnablePCClients || s.EnableBarix || s.EnableUSBRelayController || s.EnableNetworkAudio ||
         s.EnablePhone || s.EnableSIPDest || gDigitalAcousticsEnabled;
}

bool HasStartupSwitch(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return EqualsNoCase(a, "startup"); });
}

// ---------------------------------------------------------------------------
// The program

TServerProgram::TServerProgram(std::vector<std::string> args) : args_(std::move(args)) {}

TServerProgram::~TServerProgram() { Shutdown(); }

void TServerProgram::SetRestoreHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(restoreLock_);
  restore_ = std::move(handler);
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

std::optional<int> TServerProgram::Startup() {
  // Only the folder is worked out before the instance check: a second start
  // touches neither the settings, the log nor the database.
  InitAppDir();
  instance_ = std::make_unique<TSingleInstance>(gAppDir(), gProgramName);
  switch (instance_->Acquire()) {
    case TSingleInstance::TResult::First:
      break;
    case TSingleInstance::TResult::Restored:
      instance_.reset();
      return 0;
    case TSingleInstance::TResult::OtherAccount:
      instance_.reset();
      std::fprintf(stderr,
                   "Warning: %s is running from another account on this system.\n"
                   "Please stop %s on the other account or run %s from the other account.\n",
                   gProgramName.c_str(), gProgramName.c_str(), gProgramName.c_str());
      return 1;
    case TSingleInstance::TResult::Unknown:
      instance_.reset();
      std::fprintf(stderr, "%s: another instance holds %s but does not answer\n", gProgramName.c_str(),
                   gAppDir().c_str());
      return 1;
  }
  started_ = true;

  const TUserFormats formats = ReadUserFormats();
  gDayFirstDate = formats.dayFirstDate;
  gSettings.SetClock24(formats.clock24);
  SetDefaultSettings();
  // The log starts on the defaults before the database opens, so errors of
  // the open and the upgrade are written.
  StartLogging();
  loggingStarted_ = true;
  instance_->Listen([this] { OnRestore(); });

  if (!OpenGlobalDatabase()) {
    WriteLog("Main: unable to open the database in " + gAppDir() + "data; stopping");
    std::fprintf(stderr, "tolvex: unable to open the database in %sdata (see logs/log.txt)\n", gAppDir().c_str());
    Shutdown();
    return 1;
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
      WriteLog("Main: the settings file could not be read; running on defaults and leaving it untouched");
      break;
  }
  CreateMessageList();
  gGuiThreadDB = std::make_unique<TThreadDB>();
  LogStartupInfo();
  CreateDeviceManager();
  gSettings.SetEnableANETD(false);
  gZonesVisible = StartupZonesVisible();
  if (HasStartupSwitch(args_)) {
    gStartupSwitch = true;
    WriteLog("Main: startup switch set; starting hidden");
  }

  host_ = std::make_unique<TServerHost>();
  ConfigureServerSteps(*host_);
  try {
    host_->Start();
  } catch (const std::exception& e) {
    WriteLog(std::string("Main: unable to start the server: ") + e.what());
    std::fprintf(stderr, "tolvex: unable to start the server: %s\n", e.what());
    Shutdown();
    return 1;
  }
  CreateHiddenForm();
  if (gSettings.EnableSoundCard()) {
    AddSoundCardZone();
    if (gSettings.EnableMultipleSoundCards()) UpdateMultipleSoundCards();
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
  WriteLog("Main: " + gProgramName + " started in " + gAppDir());
  return std::nullopt;
}

void TServerProgram::Shutdown() {
  if (!started_) return;
  started_ = false;
  ShuttingDown = true;
  WriteLog("Main: shutting down");
  if (host_) host_->Stop();
  // Commands that outlived their sender's wait still use the device manager
  // and the database.
  JoinCommandThreads();
  FreeDeviceManager();
  FreeHiddenForm();
  gGuiThreadDB.reset();
  CloseGlobalDatabase();
  if (loggingStarted_) StopLogging();
  loggingStarted_ = false;
  FreeMessageList();
  host_.reset();
  instance_.reset();
}

int ProgramMain(int argc, char** argv) {
  // The stop signals are blocked in every thread (threads inherit the mask);
  // the entry point's thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv, argv + argc);
  TServerProgram program(std::move(args));
  if (std::optional<int> code = program.Startup()) return *code;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  WriteLog("Main: shutting down on signal " + std::to_string(sig));
  program.Shutdown();
  return 0;
}
