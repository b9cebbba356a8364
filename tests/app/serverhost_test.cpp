/*
 * Tests the server host, which starts and stops the program's named steps in fixed orders, along
 * with the start-up helpers that read arguments and look for a display. The host tests plug
 * recording or empty steps in by name, run Start() and Stop(), and compare what ran. Some keep the
 * program's own steps and look at their effect on the global settings, the sound slots, the Cisco
 * answerer or the message list. Because that state is shared by the whole process, tests that
 * change it put it back. The command-line tests are tables of cases and get their environment
 * through lambdas, so the real one plays no part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/globalvars.h"
#include "core/serverhost.h"
#include "app/serverprogram.h"
#include "app/serversteps.h"
#include "core/thmessagelist.h"
#include "devices/ciscoauthserverthread.h"
#include "platform/netsocket.h"
#include "peers/programrunner.h"
#include "playback/soundslots.h"

namespace {

using namespace std::chrono_literals;

// The sequence of starts and stops the fake steps saw.
class TRecorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the host
  // that holds it. The tests get this by declaring the recorder first, since locals are destroyed
  // in reverse order. The lock allows a delayed step to note itself from another thread.
  std::function<void()> Note(std::string what) {
    return [this, what] {
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back(what);
    };
  }
  // Hands out a copy made under the lock, so a comparison works on a list that can no longer
  // change.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> seen_;
};

// Keeps the order of names: "start " with {"A", "B"} gives {"start A", "start B"}.
std::vector<std::string> Prefixed(const std::string& prefix, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(prefix + n);
  return out;
}

// Saves the global settings before each test and applies them again afterwards. gtest runs
// TearDown() even after a failed ASSERT in the test body, so neither a test nor a step that writes
// settings can affect the next test.
class ServerHost : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = gSettings.Snapshot(); }
  void TearDown() override { gSettings.Apply(saved_); }
  TServerSettings::Values saved_;
};

// The program's host with only the named steps doing anything.
std::unique_ptr<TServerHost> HostWithOnly(const std::vector<std::string>& keep) {
  auto host = MakeServerHost();
  // The stop order is walked because it names all 19 places, while the start order lacks the four
  // that only stop: Alert, Bells, IntercomMulticast and IntercomAudio. With the start order those
  // four would keep their real stop actions.
  for (const std::string& name : ServerStopOrder())
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) host->SetStep(name, {}, {});
  return host;
}

TEST_F(ServerHost, StandardStepsStartAndStopInTheDocumentedOrder) {
  const std::vector<std::string> startOrder = {
      "EventDrain",   "SoundCardOutputs", "OutputSwitches",     "BellOutputPaths", "CiscoAuthServer",
      "SIPAlertMonitor", "SIPManager",    "SIPDestManager",     "PlayerServiceTimer", "BarixManager",
      "PCServer",     "BellScheduler",    "PagingServer",       "PagingUDPServer", "WebAppServer"};
  const std::vector<std::string> stopOrder = {
      "Alert",           "Bells",          "SoundCardOutputs", "OutputSwitches",  "IntercomMulticast",
      "CiscoAuthServer", "SIPDestManager", "SIPManager",       "SIPAlertMonitor", "BellScheduler",
      "BellOutputPaths", "EventDrain",     "PlayerServiceTimer", "PagingUDPServer", "BarixManager",
      "PCServer",        "PagingServer",   "WebAppServer",     "IntercomAudio"};
  ASSERT_EQ(ServerStartOrder(), startOrder);
  ASSERT_EQ(ServerStopOrder(), stopOrder);

  TRecorder rec;
  auto host = MakeServerHost();
  // Both actions of all 19 places are replaced, so no real server runs and the record shows the
  // order alone.
  for (const auto& name : stopOrder) host->SetStep(name, rec.Note("start " + name), rec.Note("stop " + name));
  host->Start();
  // The web app server comes a second later, from the one-shot timer.
  ASSERT_TRUE(host->WaitDelayedStarted(10s));
  // Stopping before the wait above had succeeded would cancel the web app server's start, and its
  // two entries would be missing.
  host->Stop();

  // Builds the whole expected record: 15 starts, the four extra ones, then 19 stops, 38 entries in
  // all.
  std::vector<std::string> expected = Prefixed("start ", startOrder);
  // Stop-only places take a start too once an object plugs one in; they run last.
  for (const char* n : {"Alert", "Bells", "IntercomMulticast", "IntercomAudio"})
    expected.insert(expected.end() - 1, std::string("start ") + n);
  const auto stops = Prefixed("stop ", stopOrder);
  expected.insert(expected.end(), stops.begin(), stops.end());
  EXPECT_EQ(rec.Seen(), expected);
}

// A step whose start was cancelled must not be stopped either, so "stop Web" is missing from the
// record. OnlyStop has no start action and is still stopped.
TEST_F(ServerHost, StopBeforeTheDelayedStartCancelsIt) {
  TRecorder rec;
  // The arguments are the steps in start order, the names in stop order, the name of the delayed
  // step and its delay. An empty name, as in the tests below, delays none. Sixty seconds is far
  // longer than the test takes, so the timer cannot fire before Stop().
  TServerHost host({{"A", rec.Note("start A"), rec.Note("stop A")},
                    {"Web", rec.Note("start Web"), rec.Note("stop Web")},
                    {"OnlyStop", {}, rec.Note("stop OnlyStop")}},
                   {"OnlyStop", "Web", "A"}, "Web", 60s);
  host.Start();
  host.Stop();
  // A wait of 0ms just asks for the present state.
  EXPECT_FALSE(host.WaitDelayedStarted(0ms));
  EXPECT_EQ(rec.Seen(), (std::vector<std::string>{"start A", "stop OnlyStop", "stop A"}));
}

// Start() goes A, then B, which throws, so C is not reached. The undoing follows the stop order C,
// B, OnlyStop, A: C and B are skipped because neither finished starting, while OnlyStop runs
// although it has no start. The exception still reaches the caller.
TEST_F(ServerHost, FailingStartUndoesWhatStarted) {
  TRecorder rec;
  TServerHost host({{"A", rec.Note("start A"), rec.Note("stop A")},
                    {"B", [] { throw std::runtime_error("Unable to start PC server listener."); }, rec.Note("stop B")},
                    {"C", rec.Note("start C"), rec.Note("stop C")},
                    {"OnlyStop", {}, rec.Note("stop OnlyStop")}},
                   {"C", "B", "OnlyStop", "A"}, "", 0ms);
  EXPECT_THROW(host.Start(), std::runtime_error);
  EXPECT_FALSE(host.Started());
  EXPECT_EQ(rec.Seen(), (std::vector<std::string>{"start A", "stop OnlyStop", "stop A"}));
  host.Stop();  // nothing left to stop
  // The record still holds the three entries from the failed start, so the second stop ran no step
  // twice.
  EXPECT_EQ(rec.Seen().size(), 3u);
}

// A thread the system refuses says nothing of what it was for; the step does.
TEST_F(ServerHost, RefusedThreadNamesItsStep) {
  TServerHost host({{"A", [] {}, [] {}},
                    {"BellScheduler", [] { throw std::system_error(EAGAIN, std::generic_category()); }, [] {}}},
                   {"BellScheduler", "A"}, "", 0ms);
  // A try block is used instead of EXPECT_THROW because the message matters here, not just the
  // type.
  try {
    host.Start();
    ADD_FAILURE() << "the start went on";
  } catch (const std::exception& e) {
    // The system's own text is looked up rather than written out, since its wording depends on the
    // platform. The step's name and a colon must stand before it.
    EXPECT_EQ(std::string(e.what()), "BellScheduler: " + std::error_code(EAGAIN, std::generic_category()).message());
  }
  EXPECT_FALSE(host.Started());
}

// The stop order is C, B, A. B throws in the middle, yet A is still stopped and Stop() itself does
// not throw, as that would fail the test. B leaves no stop entry because its action throws instead
// of noting.
TEST_F(ServerHost, FailingStopDoesNotKeepTheOthersRunning) {
  TRecorder rec;
  TServerHost host({{"A", rec.Note("start A"), rec.Note("stop A")},
                    {"B", rec.Note("start B"), [] { throw std::runtime_error("stuck"); }},
                    {"C", rec.Note("start C"), rec.Note("stop C")}},
                   {"C", "B", "A"}, "", 0ms);
  host.Start();
  host.Stop();
  EXPECT_EQ(rec.Seen(), (std::vector<std::string>{"start A", "start B", "start C", "stop C", "stop A"}));
}

TEST_F(ServerHost, StepsAreCheckedByName) {
  // With no names to keep, all steps are empty, so the Start() further down opens nothing real.
  auto host = HostWithOnly({});
  EXPECT_THROW(host->SetStep("NoSuchServer", {}, {}), std::invalid_argument);
  // The stop order must name each step exactly once: here B is missing, and in the next line A
  // stands twice. The third constructor call delays a step "Web" that is not in the list.
  EXPECT_THROW(TServerHost({{"A", {}, {}}, {"B", {}, {}}}, {"A"}, "", 0ms), std::invalid_argument);
  EXPECT_THROW(TServerHost({{"A", {}, {}}}, {"A", "A"}, "", 0ms), std::invalid_argument);
  EXPECT_THROW(TServerHost({{"A", {}, {}}}, {"A"}, "Web", 0ms), std::invalid_argument);
  host->Start();
  // Steps may be replaced only while the host is not started; a swap now could pair the start of
  // one object with the stop of another.
  EXPECT_THROW(host->SetStep("PCServer", {}, {}), std::logic_error);
  host->Stop();
  // A host that lacks one of the program's steps cannot take the program's
  // objects: none of them is left out unseen.
  TServerHost partial({{"PCServer", {}, {}}}, {"PCServer"}, "", 0ms);
  EXPECT_THROW(ConfigureServerSteps(partial), std::invalid_argument);
}

// A bell that holds a slot until it is stopped and records when it was joined.
class TFakeBell : public TSlotWorker {
 public:
  // The bell keeps the claim it was made with, because Join() needs it to give the slot back.
  // Finished() follows Join() and not RequestStop(), so a bell that has merely been asked to stop
  // does not count as done.
  explicit TFakeBell(TSoundSlotTable::TClaim claim) : claim_(claim) {}
  void RequestStop() override { stopped = true; }
  void Join() override {
    joined = true;
    gSoundSlots().Release(claim_);
  }
  bool Finished() const override { return joined; }
  std::atomic<bool> stopped{false};
  std::atomic<bool> joined{false};

 private:
  TSoundSlotTable::TClaim claim_;
};

TEST_F(ServerHost, EveryBellStopsBeforeTheSoundCardOutputsGo) {
  // The slot table is global. The claim must succeed before a worker can be attached to it, hence
  // the ASSERT.
  auto claim = gSoundSlots().Claim();
  ASSERT_TRUE(claim);
  auto bell = std::make_shared<TFakeBell>(claim);
  // The test keeps its own shared pointer, so the bell's flags can still be read after the slot
  // has been released.
  gSoundSlots().Attach(claim, bell);

  bool bellJoinedFirst = false;
  // The program's steps, with the Bells step as the program plugs it in.
  auto host = MakeServerHost();
  // The stop action samples the bell's flag at the moment it runs. Checking after Stop() would
  // only show that the bell was joined at some point, not that it came before the outputs. The
  // lambda refers to locals declared before the host, so they outlive it.
  host->SetStep("SoundCardOutputs", [] {}, [&] { bellJoinedFirst = bell->joined; });
  // These three are emptied to keep the test small. Bells is left as the program plugs it in,
  // since its stop is what has to request the stop and join the bell.
  host->SetStep("PCServer", {}, {});
  host->SetStep("BellScheduler", {}, {});
  host->SetStep("WebAppServer", {}, {});
  host->Start();
  host->Stop();
  EXPECT_TRUE(bell->stopped);
  EXPECT_TRUE(bellJoinedFirst);
  EXPECT_FALSE(gSoundSlots().IsActive(claim.slot));
}

TEST_F(ServerHost, TheCiscoAnswererRunsWhenCiscoPagingAnswersItself) {
  // Keeps the answerer on the loopback interface. The address is set by its own function and not
  // through gSettings, so the last line of the test sets it back itself instead of leaving that to
  // TearDown().
  SetCiscoAuthBindAddress("127.0.0.1");
  int port = 0;
  {
    // Port 0 lets the system choose a free port. The block ends the probe's life before the
    // answerer needs to bind the same number.
    TTcpListener probe("127.0.0.1", 0);
    port = probe.Port();
  }
  struct TCase {
    const char* name;
    bool enableCisco;
    int mode;
    bool runs;
  };
  // Both conditions are needed: Cisco paging on and authentication mode 0. The second and third
  // cases break one of them each.
  const TCase cases[] = {
      {"Cisco paging on, own answerer", true, 0, true},
      {"an outside server answers", true, 1, false},
      {"Cisco paging off", false, 0, false},
  };
  for (const TCase& c : cases) {
    gSettings.SetEnableCisco(c.enableCisco);
    gSettings.SetAuthenticationMode(c.mode);
    gSettings.SetAuthenticationPort(port);
    auto host = MakeServerHost();
    host->SetStep("PCServer", {}, {});
    host->SetStep("BellScheduler", {}, {});
    host->SetStep("WebAppServer", {}, {});
    host->Start();
    // Holding this pointer past Stop() keeps the thread object alive. The global accessor must
    // return null by then, but finished() can still be asked to show that the thread ended and was
    // not merely forgotten.
    const std::shared_ptr<TCiscoAuthServerThread> answerer = CiscoAuthServer();
    EXPECT_EQ(answerer != nullptr, c.runs) << c.name;
    if (answerer) {
      EXPECT_EQ(answerer->Port(), port) << c.name;
    }
    host->Stop();
    EXPECT_EQ(CiscoAuthServer(), nullptr) << c.name;
    if (answerer) {
      EXPECT_TRUE(answerer->finished()) << c.name;
    }
  }
  SetCiscoAuthBindAddress("0.0.0.0");
}

// Start() must write the settings itself: the switches for multiple sound cards and the phone go
// off, while Barix, switched on in the same way, stays on and shows that the step does not clear
// everything.
TEST_F(ServerHost, OutputSwitchesTurnOffWhatThisVersionDoesNotRun) {
  gSettings.SetEnableMultipleSoundCards(true);
  gSettings.SetEnablePhone(true);
  gSettings.SetEnableBarix(true);
  auto host = HostWithOnly({"OutputSwitches"});
  host->Start();
  EXPECT_FALSE(gSettings.EnableMultipleSoundCards());
  EXPECT_FALSE(gSettings.EnablePhone());
  EXPECT_TRUE(gSettings.EnableBarix());
  host->Stop();
}

TEST_F(ServerHost, HeadlessHostDrainsTheEventList) {
  // The list has to exist before the drain step starts and before messages are posted. It is freed
  // after Stop(), when the drain no longer uses it.
  CreateMessageList();
  auto host = HostWithOnly({"EventDrain"});
  host->Start();
  for (int i = 0; i < 5; ++i) PostClientMessage("SCHEDULER", "SCHEDULEUPDATED", "<THMESSAGE></THMESSAGE>");
  EXPECT_TRUE(WaitUntil([] { return gthlist()->Count() == 0; }, 10s));
  host->Stop();
  // Once stopped, nothing drains any more.
  PostClientMessage("SCHEDULER", "SCHEDULEUPDATED", "<THMESSAGE></THMESSAGE>");
  // Gives a drain that was still running time to take the message. The count of 1 afterwards shows
  // that none did.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(gthlist()->Count(), 1u);
  FreeMessageList();
}

TEST(ServerHostStartup, StartupSwitchAndZonesVisible) {
  struct Case {
    std::vector<std::string> args;
    bool startup;
  };
  // The whole argument must match, with case ignored: "StartUp" counts and "startup2" does not.
  const Case cases[] = {
      {{"/opt/tolvex/tolvex"}, false},
      {{"/opt/tolvex/tolvex", "startup"}, true},
      {{"/opt/tolvex/tolvex", "StartUp"}, true},
      {{"/opt/tolvex/tolvex", "STARTUP"}, true},
      {{"/opt/tolvex/tolvex", "startup2"}, false},
      {{"startup"}, true},  // the program path counts too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(HasStartupSwitch(c.args), c.startup);
  }

  // This is a plain TEST without the fixture, so it saves and applies the settings itself.
  const TServerSettings::Values saved = gSettings.Snapshot();
  TServerSettings::Values v = saved;
  // All the switches that count at start-up go off, so the one switched on later is the sole
  // reason for the changed answer.
  v.EnablePCClients = v.EnableBarix = v.EnableUSBRelayController = v.EnableNetworkAudio = false;
  v.EnablePhone = v.EnableSIPDest = false;
  // Counted by AnyDeviceEnabled but not at start-up.
  v.EnableMultiCast = v.EnableCisco = v.EnableSTech = true;
  gSettings.Apply(v);
  EXPECT_FALSE(StartupZonesVisible());
  // One counted switch is enough to make the zones visible.
  gSettings.SetEnableSIPDest(true);
  EXPECT_TRUE(StartupZonesVisible());
  gSettings.Apply(saved);
}

}  // namespace

namespace {

// Arguments are read from left to right and the first one that decides wins: in "-x --help" the
// answer is Unknown with "-x", not Help. The gui flag adds Qt's options. There "-platform" takes
// "offscreen" as its value, and in "-style -h" the "-h" is a value too, so the program runs.
// Without the flag "-platform" itself is unknown. The unknown field stays empty for the other
// actions.
TEST(ServerCommandLine, OptionsAreAnsweredAndUnknownOnesRefused) {
  using TAction = TCommandLine::TAction;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool gui;
    TAction action;
    std::string unknown;
  };
  const Case cases[] = {
      {"nothing", {"tolvex"}, false, TAction::Run, ""},
      {"startup is no option", {"tolvex", "Startup"}, false, TAction::Run, ""},
      {"--help", {"tolvex", "--help"}, false, TAction::Help, ""},
      {"-h after startup", {"tolvex", "startup", "-h"}, false, TAction::Help, ""},
      {"--version", {"tolvex", "--version"}, false, TAction::Version, ""},
      {"unknown option", {"tolvex", "--verbose"}, false, TAction::Unknown, "--verbose"},
      {"the first that counts", {"tolvex", "-x", "--help"}, false, TAction::Unknown, "-x"},
      {"Qt's options are the server's unknown", {"tolvex", "-platform", "offscreen"}, false, TAction::Unknown,
       "-platform"},
      {"Qt's option with its value", {"tolvex-gui", "-platform", "offscreen", "startup"}, true, TAction::Run, ""},
      {"Qt's option with =", {"tolvex-gui", "--style=fusion", "-reverse"}, true, TAction::Run, ""},
      {"the value is not read as an option", {"tolvex-gui", "-style", "-h"}, true, TAction::Run, ""},
      {"the window's unknown", {"tolvex-gui", "--fullscreen"}, true, TAction::Unknown, "--fullscreen"},
      {"the window's version", {"tolvex-gui", "--version"}, true, TAction::Version, ""},
      {"startup in any case", {"tolvex", "STARTUP"}, false, TAction::Run, ""},
      {"a service manager's word", {"tolvex", "stop"}, false, TAction::Unknown, "stop"},
      {"a word after startup", {"tolvex", "startup", "status"}, false, TAction::Unknown, "status"},
      {"the window's unknown word", {"tolvex-gui", "-platform", "offscreen", "restart"}, true, TAction::Unknown,
       "restart"},
      {"a lone dash", {"tolvex", "-"}, false, TAction::Unknown, "-"},
      {"a word like startup", {"tolvex", "startups"}, false, TAction::Unknown, "startups"},
  };
  for (const Case& c : cases) {
    const TCommandLine read = ReadCommandLine(c.args, c.gui);
    EXPECT_EQ(read.action, c.action) << c.name;
    EXPECT_EQ(read.unknown, c.unknown) << c.name;
  }
  // A value is the exit code with which the program should end, 2 for an unknown argument. No
  // value means that it should go on and run.
  EXPECT_EQ(AnswerCommandLine({"tolvex", "--frobnicate"}, false), std::optional<int>(2));
  EXPECT_EQ(AnswerCommandLine({"tolvex", "startup"}, false), std::nullopt);
  EXPECT_NE(UsageText("tolvex-gui", true).find("Usage: tolvex-gui [startup]\n"), std::string::npos);
}

TEST(ServerCommandLine, WindowProgramWithoutADisplaySaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool missing;
  };
  // An empty DISPLAY counts as none, and "-platform" wins over QT_QPA_PLATFORM: xcb by option with
  // offscreen in the environment still needs a display. Anything after a colon, such as
  // ":size=800x600", does not change the platform. In a list one platform that needs no desktop is
  // enough, so "xcb;offscreen" is not missing while "wayland;xcb" is.
  const Case cases[] = {
      {"no display at all", {"tolvex-gui"}, {}, true},
      {"empty DISPLAY", {"tolvex-gui"}, {{"DISPLAY", ""}}, true},
      {"an X display", {"tolvex-gui"}, {{"DISPLAY", ":0"}}, false},
      {"a Wayland display", {"tolvex-gui"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {"off screen by environment", {"tolvex-gui"}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {"off screen with options", {"tolvex-gui"}, {{"QT_QPA_PLATFORM", "offscreen:size=800x600"}}, false},
      {"off screen by option", {"tolvex-gui", "-platform", "offscreen"}, {}, false},
      {"the option over the environment", {"tolvex-gui", "-platform", "xcb"}, {{"QT_QPA_PLATFORM", "offscreen"}},
       true},
      {"xcb asked for, no display", {"tolvex-gui"}, {{"QT_QPA_PLATFORM", "xcb"}}, true},
      {"a list of desktop platforms", {"tolvex-gui"}, {{"QT_QPA_PLATFORM", "wayland;xcb"}}, true},
      {"a list ending off screen", {"tolvex-gui"}, {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, false},
  };
  for (const Case& c : cases) {
    // Behaves like getenv: null for a name that is not set, which differs from a set but empty
    // one. The returned pointer stays valid because the map belongs to the case table.
    const std::string missing = MissingDesktop(c.args, [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(!missing.empty(), c.missing) << c.name << ": " << missing;
    if (c.missing) {
      // The message must also point the user to the program that runs without a window.
      EXPECT_NE(missing.find("tolvex is the headless server"), std::string::npos) << c.name;
    }
  }
}

TEST(ServerCommandLine, AnXDisplayThatCannotBeOpenedIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* tried;  // the display asked about; "" when none is
    bool opens;
    const char* says;   // a part of the line; "" when there is none
  };
  // The display is tried only when X is the sole choice. A Wayland display, offscreen or a list
  // with another platform leaves it untried. "-display host:7" wins over DISPLAY=:0, and the line
  // then says "X display host:7: " without blaming the variable.
  const Case cases[] = {
      {"the desktop's display opens", {"tolvex-gui"}, {{"DISPLAY", ":0"}}, ":0", true, ""},
      {"a stale display", {"tolvex-gui"}, {{"DISPLAY", ":99"}}, ":99", false, "X display :99 named by DISPLAY"},
      {"xcb asked for", {"tolvex-gui"}, {{"DISPLAY", ":99"}, {"QT_QPA_PLATFORM", "xcb"}}, ":99", false, ":99"},
      {"the option's display", {"tolvex-gui", "-display", "host:7"}, {{"DISPLAY", ":0"}}, "host:7", false,
       "X display host:7: "},
      {"no display: said elsewhere", {"tolvex-gui"}, {}, "", false, ""},
      {"Wayland may be the desktop's choice", {"tolvex-gui"}, {{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "", false, ""},
      {"off screen", {"tolvex-gui"}, {{"DISPLAY", ":99"}, {"QT_QPA_PLATFORM", "offscreen"}}, "", false, ""},
      {"a list with another platform", {"tolvex-gui"}, {{"DISPLAY", ":99"}, {"QT_QPA_PLATFORM", "xcb;offscreen"}}, "",
       false, ""},
  };
  for (const Case& c : cases) {
    // Starts empty and is filled by the opener below, so an empty value afterwards proves that the
    // opener was not called.
    std::string tried;
    const std::string line = UnreachableDisplay(
        c.args,
        [&](const char* name) -> const char* {
          const auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&](const std::string& display) {
          tried = display;
          return c.opens;
        });
    EXPECT_EQ(tried, c.tried) << c.name;
    // Where no text is expected the line must be completely empty, as callers would otherwise see
    // a complaint about a usable display.
    if (*c.says)
      EXPECT_NE(line.find(c.says), std::string::npos) << c.name << ": " << line;
    else
      EXPECT_EQ(line, "") << c.name;
  }
  // No X server listens on a display this high.
  EXPECT_FALSE(XDisplayOpens(":59999"));
}

}  // namespace
