// The operator program end to end in this process: the real server behind
// the real main window, the scripted seams in place of the desktop.
#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPixmap>

#include <csignal>
#include <thread>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audiofixtures.h"
#include "peers/programrunner.h"
#include "core/alertstate.h"
#include "core/combinedcmdthread.h"
#include "core/systemroutines.h"
#include "platform/recordingoutput.h"
#include "platform/singleinstance.h"
#include "playback/soundslots.h"
#include "scheduling/bellrunutil.h"
#include "scheduling/bellscheduling.h"
#include "scheduling/belltimer.h"
#include "servers/bellwebappserver.h"
#include "servers/webapptestutil.h"
#include "ui/guiharness.h"
#include "ui/main/introduction.h"

namespace {

// A listener that holds a port for the length of a test.
class TPortHolder {
 public:
  // Binding here can fail if something else takes the number after FreeTcpPort() returned it, so
  // each of up to 50 tries picks a new port and opens a new socket. The loop ends as soon as one
  // socket is both bound and listening.
  TPortHolder() {
    for (int tries = 0; tries < 50 && fd_ < 0; ++tries) {
      port_ = FreeTcpPort();
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // Bound to every local address, so a server under test collides with it whichever address it
      // asks for.
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port_);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        // Back to -1, which is what the loop condition reads as "try again" and the destructor as
        // "nothing to close".
        fd_ = -1;
      }
    }
  }
  ~TPortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Adds notification rows and look-ups on the notification bar to TGuiTest, which supplies the
// started program, the recorded boxes, the tray and the request spy used throughout.
class MainWindow : public TGuiTest {
 protected:
  // Notifications A (its icon there), B (asks first) and C (its icon missing),
  // each running one long pause so an activation stays active until stopped.
  void AddNotifications() {
    QPixmap icon(32, 32);
    icon.fill(Qt::red);
    std::filesystem::create_directories(home_.path() / "notificationicons");
    ASSERT_TRUE(icon.save(QString::fromStdString((home_.path() / "notificationicons" / "a.png").string())));
    // The rows go in as C, A, B, so a bar that reads A, B, C shows sorting and not insertion
    // order. The event rows are made by a select over notification, one for each, and the
    // 600-second pause outlasts the waits in these tests.
    ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                    "('C',1,0,'','missing.png','C'),('A',1,0,'','a.png','A'),('B',1,1,'','','B');"
                    // A step needs a zone that is there, or it is left out
                    // and a started notification ends at once.
                    "insert into zone(zonename,enabled) values ('Hall',1);"
                    "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                    "select notificationid,1,3,(select zoneid from zone),'600' from notification;"));
  }
  // Lists the captions in bar order, so comparing the result with a vector checks the order of the
  // buttons as well as which are there.
  std::vector<QString> Captions() {
    std::vector<QString> out;
    for (QToolButton* b : Main().InspectorBar1()->Items()) out.push_back(b->text());
    return out;
  }
  // Looks the button up anew on each call; a pointer kept by a test could outlive its button once
  // the list is read again.
  QToolButton* Button(const char* name) { return Main().InspectorBar1()->Find(QLatin1String(name)); }
};

}  // namespace

TEST_F(MainWindow, PCClientsOnATakenPortWarnOnceStopWhatStartedAndFail) {
  TPortHolder taken;
  // This port is free beforehand, so the later Listening(cisco) check speaks about this program's
  // own listener and nobody else's.
  const uint16_t cisco = FreeTcpPort();
  Settings("EnablePCClients=1\nServerPort=" + std::to_string(taken.port()) +
           "\nEnableCisco=1\nAuthenticationMode=0\nAuthenticationPort=" + std::to_string(cisco) + "\n");
  // Start() returns an exit code when the start failed and no value when the program is up. That
  // is why the tests that need a running window write ASSERT_FALSE(Start()).
  const std::optional<int> code = Start();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_NE(boxes_.shown[0].text.toStdString().find("on TCP port " + std::to_string(taken.port())), std::string::npos)
      << boxes_.shown[0].text.toStdString();
  EXPECT_EQ(gui_->Main(), nullptr);
  // What started before the failure (the phones' answerer) was stopped again;
  // what comes after it never started.
  EXPECT_FALSE(Listening(cisco));
  EXPECT_EQ(gbellchecker(), nullptr);
}

// Every cause that ends a start is told where a desktop user looks: one box
// with the words of the standard-error line, then exit 1.
TEST_F(MainWindow, EveryFailedStartIsShownInABoxWithItsLine) {
  TPortHolder taken;
  // Declared outside the loop because the last case starts the process in its prepare step while
  // the loop body examines and ends it. In the cases before it the pointer is null and those
  // checks are skipped.
  std::unique_ptr<TProgramRunner> headless;
  struct TCase {
    const char* name;
    std::function<void()> prepare;
    std::string says;  // a part of the line
  };
  const std::string port = std::to_string(taken.port());
  const TCase cases[] = {
      {"remote consoles' port taken",
       [&] {
         Settings("WebAppServerEnabled=1\nWebAppServerPort=" + port + "\n");
         // The web app server comes up about a second after the others, so its port conflict shows
         // only if Start() also waits for that delayed part.
         awaitDelayedStart_ = true;
       },
       port},
      {"paging stations' port taken",
       [&] { Settings("EnablePagingStation=1\nPagingStationListenPort=" + port + "\n"); }, port},
      {"damaged database",
       [&] {
         std::filesystem::create_directories(db().parent_path());
         // 8192 bytes of one repeated value make a file that exists and has content, so it cannot
         // pass for an absent or empty database.
         WriteFileText(db(), std::string(8192, '\x5A'));
       },
       "is damaged"},
      {"settings file that is no file",
       [&] {
         // A directory under the file's name cannot be opened as a file even by root, whom
         // permission bits would not stop. Whatever stands there goes first, since
         // create_directories cannot replace a regular file.
         std::filesystem::remove(ini());
         std::filesystem::create_directories(ini());
       },
       "cannot use the settings file"},
      {"beside a headless server",
       [&] {
         headless = std::make_unique<TProgramRunner>(home_.dir(), std::vector<std::string>{},
                                                     std::vector<std::string>{"TOLVEX_SOUND_OUTPUT=recording"});
         // The headless server must have logged its start before the window program tries the same
         // folder; otherwise either of the two might come first.
         ASSERT_TRUE(WaitFor([&] { return ReadFileText(log()).find("started in") != std::string::npos; },
                             std::chrono::seconds(30)));
       },
       "a headless server runs in " + home_.dir() + " (process "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on an empty folder.
    TearDown();
    // The fixture's TearDown() and SetUp() are called by hand around this, so that nothing of the
    // previous case is running while its files go. The calls stay paired: the framework's own
    // SetUp() precedes the first round and its TearDown() follows the last. The entries are
    // deleted, not the folder, which home_ keeps.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) std::filesystem::remove_all(entry);
    // These members would otherwise carry over: settings of an earlier case would join the next
    // one's, and an old box would upset the count of one.
    settings_.clear();
    awaitDelayedStart_ = false;
    boxes_.shown.clear();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    // Capturing begins after the prepare step, so the text holds what was written during Start().
    testing::internal::CaptureStderr();
    const std::optional<int> code = Start();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, std::optional<int>(1));
    EXPECT_EQ(gui_->Main(), nullptr);
    const std::size_t at = err.rfind("tolvex-gui: ");
    ASSERT_NE(at, std::string::npos) << err;
    // 12 is the length of "tolvex-gui: ", so the line is taken without its prefix and newline. For
    // "tolvex-gui: x\n" at position 0 the newline is at 13, and 13 - 0 - 12 leaves one character,
    // "x". Should the newline be absent, the huge count makes substr run to the end.
    const std::string line = err.substr(at + 12, err.find('\n', at) - at - 12);
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    ASSERT_EQ(boxes_.shown.size(), 1u) << err;
    EXPECT_EQ(boxes_.shown[0].text.toStdString(), line);
    EXPECT_EQ(boxes_.shown[0].type, TMsgDlgType::Error);
    if (headless) {
      // The expected part ended with "(process "; this continues it with the pid, so the line has
      // to name the very process that was started here.
      EXPECT_NE(line.find(std::to_string(headless->pid()) + "); the operator program cannot run beside it"),
                std::string::npos)
          << line;
      // The refused start must leave the headless server undisturbed: it still runs, and it ends
      // with status 0 when asked to.
      EXPECT_TRUE(headless->Running());
      EXPECT_TRUE(headless->Signal(SIGTERM));
      EXPECT_EQ(headless->Wait(std::chrono::seconds(30)), 0);
    }
  }
}

// A box another thread asked for during the start only shows once the event
// loop runs, which a failed start never runs: the cause is shown all the same.
TEST_F(MainWindow, AFailedStartShowsItsCauseBesideABoxAskedOffTheWindowThread) {
  // A server whose start always fails, after another thread has asked for a box. It needs no ports
  // or files, so the order of the two events is fixed.
  class TFailingStart final : public TServerControl {
   public:
    void SetEventDrain(std::function<void()>, std::function<void()>) override {}
    void SetRestoreHandler(std::function<void()>) override {}
    std::optional<int> Startup() override {
      // Joining makes sure the request for the box was made before Startup() returns its failure.
      // It also requires that ShowMessageBox does not wait for an answer when called off the
      // window thread, because that thread is blocked in this join.
      std::thread([] { ShowMessageBox("a warning of a server thread", TMsgDlgType::Warning, mbOK); }).join();
      return 1;
    }
    std::string StartFailure() const override { return "the paging stations' port is taken"; }
    void Shutdown() override {}
  } control;
  {
    // The inner scope destroys the program before the events below are processed, and control,
    // declared outside it, outlives the program that was given a reference to it.
    TGuiProgram gui(control, services_);
    EXPECT_EQ(gui.Start(), std::optional<int>(1));
  }
  // Gives a box still waiting in the event queue its chance to appear. The count of one afterwards
  // shows that the cause was shown and the thread's warning was not.
  QApplication::processEvents();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("the paging stations' port is taken"));
  EXPECT_EQ(boxes_.shown[0].type, TMsgDlgType::Error);
}

// A DISPLAY left over from an ssh session names no X server, a Wayland
// socket left over names no compositor: one line and exit 1, not the
// platform plugin's abort.
TEST_F(MainWindow, AnUnreachableDisplayIsOneLine) {
  const struct {
    const char* env;
    const char* says;  // the line's start
  } cases[] = {
      {"-u WAYLAND_DISPLAY DISPLAY=:59999", "tolvex-gui: cannot open the X display :59999 named by DISPLAY"},
      {"-u DISPLAY WAYLAND_DISPLAY=tolvex-no-compositor", "tolvex-gui: cannot start a display platform"},
      {"DISPLAY=:59999 WAYLAND_DISPLAY=tolvex-no-compositor", "tolvex-gui: cannot start a display platform"},
  };
  const std::string err = (home_.path() / "gui.err").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // Run as a process of its own, since an abort in the platform plugin would take the test down
    // too. QT_QPA_PLATFORM and XDG_SESSION_TYPE are removed because they steer Qt's choice of
    // platform. The case's text follows directly, as env wants its -u options before the
    // assignments.
    const std::string command = std::string("env -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE ") + c.env +
                                " TOLVEX_HOME='" + home_.dir() + "' '" TOLVEX_GUI_EXE "' >/dev/null 2>'" + err + "'";
    const int status = std::system(command.c_str());
    // The status is the shell's. A program ended by abort shows either as no normal exit or as 128
    // + 6 = 134, and neither passes these two checks.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = ReadFileText(err);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // rfind with position 0 can match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
    // Nothing was started in the folder.
    EXPECT_FALSE(std::filesystem::exists(log()));
  }
}

// With the STARTUP argument the window stays hidden, yet its event drain must work all the same:
// the posted event changes a caption nobody sees, and the list is empty afterwards.
TEST_F(MainWindow, StartedHiddenServesRemoteClientsAndDrainsEvents) {
  const uint16_t web = FreeTcpPort();
  Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n");
  ASSERT_FALSE(Start({"tolvex-gui", "STARTUP"}));
  EXPECT_FALSE(Main().isVisible());
  EXPECT_TRUE(tray_.Visible());
  // The web app server starts a second after the others, shown or not.
  EXPECT_TRUE(WaitFor([&] { return Listening(web); }, std::chrono::seconds(2)));
  PostClientMessage("SCHEDULER", "SCHEDULEUPDATED",
                    BuildEvent("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", "10:00:00 AM"}}));
  EXPECT_TRUE(WaitFor([&] { return Main().dxNextBell()->text() == QStringLiteral("Next Bell: 10:00:00 AM"); }));
  EXPECT_EQ(gthlist()->Count(), 0u);
  EXPECT_FALSE(Main().isVisible());
}

TEST_F(MainWindow, TwoScheduleEventsInOneTickShowTheLater) {
  ASSERT_FALSE(Start());
  // With the periodic drain stopped, all three messages are in the list when DrainEvents() runs,
  // which makes them one tick.
  Main().StopDrain();
  for (const char* time : {"08:00:00 AM", "09:30:00 AM"})
    PostClientMessage("SCHEDULER", "SCHEDULEUPDATED",
                      BuildEvent("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", time}}));
  // Broken XML comes last on purpose: it has to be logged and taken off the list without undoing
  // the caption set by the events before it.
  PostClientMessage("SCHEDULER", "SEQUENCEEVENT", "<THMESSAGE><not closed");
  DrainEvents();
  EXPECT_EQ(Main().dxNextBell()->text(), QStringLiteral("Next Bell: 09:30:00 AM"));
  EXPECT_EQ(gthlist()->Count(), 0u);
  EXPECT_NE(LogText().find("Error reading gthlist item: "), std::string::npos);
}

TEST_F(MainWindow, NotificationButtonsStartAndStopAlerts) {
  ASSERT_FALSE(Start());
  // A failed ASSERT inside a helper returns from the helper alone; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(AddNotifications());
  Main().DisplayNotificationButtons();
  EXPECT_EQ(Captions(), (std::vector<QString>{"A", "B", "C"}));
  // The missing icon costs only its picture.
  EXPECT_FALSE(Button("C")->icon().isNull());
  EXPECT_NE(LogText().find("Error loading notifications: unable to load icon"), std::string::npos);

  spy_.Clear();
  Button("A")->click();
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "ACTIVATEALERT"), (std::vector<TXmlAttrs>{StartRequest(Button("A"))}));
  EXPECT_TRUE(Button("A")->isChecked());
  EXPECT_TRUE(WaitFor([] { return gAlertState.Active(); }));

  // One notification at a time: B does nothing meanwhile, not even ask.
  spy_.Clear();
  Button("B")->click();
  EXPECT_TRUE(spy_.Requests().empty());
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(Button("B")->isChecked());

  Button("A")->click();
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "STOPALERT"), (std::vector<TXmlAttrs>{{{"NAME", "A"}}}));
  EXPECT_FALSE(Button("A")->isChecked());
  EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
  // Handles the events of the first alert now, so that they cannot change the buttons while the
  // checks on B run.
  DrainEvents();

  // B asks first; Cancel sends nothing.
  spy_.Clear();
  // The answer has to be there before the click, because the box is asked and answered within
  // click().
  boxes_.Answer(mbCancel);
  Button("B")->click();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("Are you sure you want to launch notification: B?"));
  EXPECT_EQ(boxes_.shown[0].buttons, unsigned(mbOK | mbCancel));
  EXPECT_TRUE(spy_.Requests().empty());
  EXPECT_FALSE(Button("B")->isChecked());

  // A deleted behind the bar: the server's refusal by its id has the list
  // read again, and the box says why A did not start; its button goes.
  ASSERT_TRUE(Sql("delete from notification where name='A'"));
  // The row was deleted directly in the database, with no event to the window, so the bar still
  // offers A when it is pressed.
  boxes_.shown.clear();
  Button("A")->click();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("A was not started: it has been deleted."));
  EXPECT_EQ(Captions(), (std::vector<QString>{"B", "C"}));
  EXPECT_EQ(Main().InspectorBar1()->Selected(), nullptr);
  EXPECT_FALSE(gAlertState.Active());
}

TEST_F(MainWindow, AlertEventsSelectAndClearButtons) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(AddNotifications());
  Main().DisplayNotificationButtons();
  // Holding back the drain opens the gap to be checked: the alert is already active while button C
  // is still unchecked, until DrainEvents() delivers the event.
  Main().StopDrain();
  // Started elsewhere (a console's road): the window hears of it only
  // through its events.
  sender_.Send(BuildRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "C"}}));
  ASSERT_TRUE(gAlertState.Active());
  EXPECT_FALSE(Button("C")->isChecked());
  DrainEvents();
  EXPECT_TRUE(Button("C")->isChecked());
  gAlertState.SetSIPCodeStopped();
  DrainEvents();
  EXPECT_FALSE(Button("C")->isChecked());
  // The notification's 600-second pause would keep the alert going past the end of the test, so it
  // is stopped and its end awaited.
  sender_.Send(BuildRequest("NOTIFICATION", "STOPALERT", TXmlAttrs{{"NAME", ""}}));
  EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
}

TEST_F(MainWindow, NotificationsChangedByARemoteConsoleFollowOnTheBar) {
  const uint16_t web = FreeTcpPort();
  Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n");
  ASSERT_FALSE(Start());
  // The web app server starts later than the window, so connecting a console at once could find no
  // listener.
  ASSERT_TRUE(WaitFor([&] { return Listening(web); }));
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(web);
  ASSERT_TRUE(console);
  EXPECT_TRUE(Captions().empty());
  const TXmlAttrs fire = {{"NAME", "Fire"}, {"ENABLED", "True"}, {"CONFIRM", "False"}, {"SIPCODE", ""}, {"IMAGE", "fire.png"}};
  auto edit = [](const char* from, const char* to, const char* confirm) {
    return TXmlAttrs{{"OLDNAME", from}, {"NEWNAME", to},     {"ENABLED", "True"},
                     {"CONFIRM", confirm}, {"SIPCODE", ""}, {"IMAGE", "fire.png"}};
  };
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::vector<QString> captions;
    bool confirm;
  };
  // The cases build on each other and must stay in this order: the edit needs the added "Fire",
  // the rename the edited one, and the delete uses the new name "Fire Drill".
  const TCase cases[] = {
      {"added", "ADDNOTIFICATION", fire, {"Fire"}, false},
      {"edited to ask first", "EDITNOTIFICATION", edit("Fire", "Fire", "True"), {"Fire"}, true},
      {"renamed", "EDITNOTIFICATION", edit("Fire", "Fire Drill", "True"), {"Fire Drill"}, true},
      {"deleted", "DELETENOTIFICATION", {{"NAME", "Fire Drill"}}, {}, false},
  };
  // Cleared once before the loop and not in each round, so the check at the end covers every
  // request the window made during all the cases. The console's own commands do not pass through
  // this spy.
  spy_.Clear();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = AskFor(*console, AppRequest("NOTIFICATION", c.command, c.params));
    ASSERT_NE(reply.find("OSTATUS=\"0\""), std::string::npos) << reply;
    EXPECT_TRUE(WaitFor([&] {
      // Captions are compared first: when the bar is expected to be empty, the second test stops
      // before Items()[0]. The wait is needed because the console has its reply before the window
      // has drained the change.
      return Captions() == c.captions &&
             (c.captions.empty() || TNotificationBar::NeedsConfirm(Main().InspectorBar1()->Items()[0]) == c.confirm);
    }));
  }
  // The window itself only read the list again.
  for (const std::string& r : spy_.Requests()) EXPECT_NE(r.find("LISTNOTIFICATIONS"), std::string::npos) << r;
}

TEST_F(MainWindow, SchedulerToggleAsksBeforeDisabling) {
  ASSERT_FALSE(Start());
  QAction* toggle = Main().Item(QStringLiteral("dxSchedulerEnabled"));
  EXPECT_EQ(toggle->text(), QStringLiteral("Disable Scheduler"));
  spy_.Clear();
  boxes_.Answer(mbNo);
  toggle->trigger();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("Are you sure you want to disable the TollHarbinger scheduler?"));
  EXPECT_EQ(boxes_.shown[0].buttons, unsigned(mbYes | mbNo));
  EXPECT_TRUE(spy_.Requests().empty());
  EXPECT_TRUE(gSettings.EnableScheduler());

  boxes_.Answer(mbYes);
  toggle->trigger();
  // Despite its name, the ENABLEPHONE attribute carries the state wanted for the scheduler: FALSE
  // here, TRUE when it is switched on again below.
  EXPECT_EQ(spy_.Sent("MAIN", "TOGGLESCHEDULERACTIVE"), (std::vector<TXmlAttrs>{{{"ENABLEPHONE", "FALSE"}}}));
  // The newlines on both sides make this match the whole settings line, and reading the file shows
  // that the change was written at once, not at exit.
  EXPECT_NE(ReadFileText(ini()).find("\nEnableScheduler=0\n"), std::string::npos);
  EXPECT_EQ(toggle->text(), QStringLiteral("Enable Scheduler"));
  EXPECT_TRUE(WaitFor([&] { return Main().dxNextBell()->text() == QStringLiteral("Next Bell: Scheduler Disabled"); }));

  // Enabling asks nothing.
  boxes_.shown.clear();
  spy_.Clear();
  toggle->trigger();
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(spy_.Sent("MAIN", "TOGGLESCHEDULERACTIVE"), (std::vector<TXmlAttrs>{{{"ENABLEPHONE", "TRUE"}}}));
}

// A console changes what the menus show while the window is open: the items
// follow within the drain's ticks, and a press acts on the state as it is.
TEST_F(MainWindow, ItemsFollowSettingsAConsoleChanges) {
  const uint16_t web = FreeTcpPort();
  Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n");
  ASSERT_FALSE(Start());
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(web);
  ASSERT_TRUE(console);
  QAction* toggle = Main().Item(QStringLiteral("dxSchedulerEnabled"));
  QAction* zones = Main().Item(QStringLiteral("dxZones"));
  QAction* zoneManager = Main().Item(QStringLiteral("ZoneManager1"));
  // Waits for the console's reply, so the change is made on the server by the time it returns;
  // whether the window has noticed is a separate question.
  auto ask = [&](const char* object, const char* command, const TXmlAttrs& params) {
    const std::string reply = AskFor(*console, AppRequest(object, command, params));
    EXPECT_EQ(reply.find("OSTATUS=\"E\""), std::string::npos) << reply;
  };
  struct TCase {
    const char* name;
    const char* object;
    const char* command;
    TXmlAttrs params;
    std::function<bool()> shown;
  };
  // Each condition is false until its own command has worked, because the cases switch one thing
  // on and off in turn. WaitFor therefore cannot succeed on the state left by the case before.
  const TCase cases[] = {
      {"scheduler off", "MAIN", "TOGGLESCHEDULERACTIVE", {{"ENABLEPHONE", "FALSE"}},
       [&] { return toggle->text() == QStringLiteral("Enable Scheduler"); }},
      {"scheduler on", "MAIN", "TOGGLESCHEDULERACTIVE", {{"ENABLEPHONE", "TRUE"}},
       [&] { return toggle->text() == QStringLiteral("Disable Scheduler"); }},
      {"multicast on", "DEVICEMANAGER", "TOGGLEMULTICAST", {{"ENABLE", "TRUE"}},
       [&] { return zones->isVisible() && zoneManager->isVisible() && zoneManager->isEnabled(); }},
      {"multicast off", "DEVICEMANAGER", "TOGGLEMULTICAST", {{"ENABLE", "FALSE"}},
       [&] { return !zones->isVisible() && !zoneManager->isVisible(); }},
  };
  EXPECT_FALSE(zones->isVisible());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ask(c.object, c.command, c.params);
    EXPECT_TRUE(WaitFor(c.shown));
  }

  // Switched off by the console, the item switches it on again, unasked.
  ask("MAIN", "TOGGLESCHEDULERACTIVE", {{"ENABLEPHONE", "FALSE"}});
  ASSERT_TRUE(WaitFor([&] { return toggle->text() == QStringLiteral("Enable Scheduler"); }));
  spy_.Clear();
  toggle->trigger();
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(spy_.Sent("MAIN", "TOGGLESCHEDULERACTIVE"), (std::vector<TXmlAttrs>{{{"ENABLEPHONE", "TRUE"}}}));
  EXPECT_TRUE(gSettings.EnableScheduler());
  EXPECT_EQ(toggle->text(), QStringLiteral("Disable Scheduler"));

  // Pressed before a tick showed the console's change: the caption offered
  // what is already so, and nothing is switched back.
  Main().StopDrain();
  ask("MAIN", "TOGGLESCHEDULERACTIVE", {{"ENABLEPHONE", "FALSE"}});
  // The premise of this part: the caption still offers to disable while the setting is already
  // off. A press that blindly inverted the setting would switch the scheduler on, the opposite of
  // what the user read.
  ASSERT_EQ(toggle->text(), QStringLiteral("Disable Scheduler"));
  spy_.Clear();
  toggle->trigger();
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_TRUE(spy_.Requests().empty());
  EXPECT_FALSE(gSettings.EnableScheduler());
  EXPECT_EQ(toggle->text(), QStringLiteral("Enable Scheduler"));
  Main().StartDrain();
}

TEST_F(MainWindow, StopActiveBellsStopsAPlayingBell) {
  if (bellrun::TooCloseToMidnight()) GTEST_SKIP() << "a bell due now would fall on tomorrow";
  auto output = std::make_shared<TRecordingOutput>();
  // Set before Start(), so that the bell is played into the recording instead of a sound device.
  SetSoundOutput(output);
  // 8000 * 60 = 480000 samples at 8000 a second last one minute, long enough that the bell is
  // still sounding when the stop is pressed.
  WriteFixture(home_.path() / "sounds", "bell.wav", ToneWav(8000, 1, 8000 * 60));
  ASSERT_FALSE(Start());
  // Far enough ahead that a slow start-up still finds the bell in the future.
  const std::time_t due = bellrun::DueIn(4);
  ASSERT_TRUE(Sql(bellrun::ScheduleSql("Sound Card", bellrun::TimeText(due))));
  // Without a where clause this changes every schedule item, here those that ScheduleSql just
  // added. It must come before the schedule is generated, which is what makes the running
  // scheduler see the new rows.
  ASSERT_TRUE(Sql("update scheduleitem set soundfile='" + (home_.path() / "sounds" / "bell.wav").string() + "'"));
  gbellscheduler()->GenerateBellSchedule();
  ASSERT_TRUE(WaitFor([&] { return !output->Records().empty(); }));
  EXPECT_FALSE(output->Records()[0].finished);
  Main().Item(QStringLiteral("dxStopActiveBells"))->trigger();
  EXPECT_TRUE(WaitFor([&] { return output->Records()[0].finished; }));
  // "Finished" alone would also hold for a bell that played to its end; this tells the two apart.
  EXPECT_TRUE(output->Records()[0].stoppedEarly);
  // The sound output is shared by the whole process, so it is taken out again for the tests that
  // follow.
  SetSoundOutput(nullptr);
}

TEST_F(MainWindow, ClosingHidesWhileTheServerServes) {
  const uint16_t web = FreeTcpPort();
  Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n");
  ASSERT_FALSE(Start());
  EXPECT_TRUE(Main().isVisible());
  Main().close();
  EXPECT_FALSE(Main().isVisible());
  EXPECT_FALSE(gui_->ShutDown());
  EXPECT_TRUE(tray_.Visible());
  EXPECT_TRUE(WaitFor([&] { return Listening(web); }));
  // The tray brings it back.
  tray_.DoubleClick();
  EXPECT_TRUE(Main().isVisible());

  // Without a notification area closing only minimises.
  tray_.available = false;
  Main().close();
  // Qt counts a minimised window as visible, so both checks hold together and tell this state from
  // the hidden one above.
  EXPECT_TRUE(Main().isVisible());
  EXPECT_TRUE(Main().isMinimized());
}

TEST_F(MainWindow, ASecondStartShowsTheHiddenWindow) {
  ASSERT_FALSE(Start({"tolvex-gui", "startup"}));
  EXPECT_FALSE(Main().isVisible());
  // Same folder and same program name as the running program, so Acquire() finds it and gets it to
  // show its window. The result comes back before the window has reacted, hence the wait.
  TSingleInstance second(home_.dir(), gProgramName);
  EXPECT_EQ(second.Acquire(), TSingleInstance::TResult::Restored);
  EXPECT_TRUE(WaitFor([&] { return Main().isVisible(); }));
}

TEST_F(MainWindow, ExitAndStopSignalsEndEverythingOnce) {
  struct TCase {
    const char* name;
    std::function<void(TfrmMain&)> end;
  };
  const TCase cases[] = {
      {"the tray menu's exit", [](TfrmMain& m) { m.Item(QStringLiteral("ExitHornwick1"))->trigger(); }},
      {"the File menu's exit", [](TfrmMain& m) { m.Item(QStringLiteral("dxBarButton3"))->trigger(); }},
      {"SIGTERM", [](TfrmMain&) { ::raise(SIGTERM); }},
      {"SIGINT", [](TfrmMain&) { ::raise(SIGINT); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's shutdown leaves this process-wide flag set, and a new start must not
    // begin with it.
    ShuttingDown = false;
    const uint16_t web = FreeTcpPort();
    const uint16_t paging = FreeTcpPort();
    settings_.clear();
    Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) +
             "\nEnablePagingStation=1\nPagingStationListenPort=" + std::to_string(paging) +
             "\nPagingStationUDPPort=" + std::to_string(FreeTcpPort()) + "\n");
    ASSERT_FALSE(Start());
    // Has to come before the signals are raised: their default action would end the whole test
    // process.
    gui_->CatchStopSignals();
    int finished = 0;
    // Counting the signal shows that the second exit request below does not end the program twice.
    // The lambda refers to a local, which is fine as gui_ is destroyed before the round ends.
    QObject::connect(gui_.get(), &TGuiProgram::finished, [&] { ++finished; });
    // Both ports must be seen open first, or finding them closed after the exit would prove
    // nothing.
    ASSERT_TRUE(WaitFor([&] { return Listening(web) && Listening(paging); }));
    c.end(Main());
    EXPECT_TRUE(WaitFor([&] { return gui_->ShutDown(); }));
    // A second request finds everything ended.
    Main().Item(QStringLiteral("ExitHornwick1"))->trigger();
    QApplication::processEvents();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(Listening(web));
    EXPECT_FALSE(Listening(paging));
    EXPECT_EQ(gbellchecker(), nullptr);
    EXPECT_EQ(gWebAppServer(), nullptr);
    EXPECT_EQ(LiveCommandThreadCount(), 0u);
    EXPECT_FALSE(tray_.Visible());
    // gui_ goes first, since the program object works with the server control it was given.
    gui_.reset();
    control_.reset();
    program_.reset();
  }
}

TEST_F(MainWindow, TheWindowStartsAsItWasLeftAtExit) {
  struct TCase {
    const char* name;
    bool maximised;
  };
  for (const TCase& c : {TCase{"maximised", true}, TCase{"normal", false}}) {
    SCOPED_TRACE(c.name);
    ShuttingDown = false;
    // Starts each round from default client settings, so the placement saved by the maximised
    // round does not reach the normal one.
    services_.clientSettings = DefaultClientSettings(1280);
    ASSERT_FALSE(Start());
    Main().move(40, 30);
    Main().resize(700, 500);
    QApplication::processEvents();
    const QRect normal = Main().geometry();
    // In Qt pos() includes the window frame and geometry() does not. The stored placement is
    // compared with the first, the restored window with the second.
    const QPoint at = Main().pos();
    if (c.maximised) {
      Main().showMaximized();
      // The maximised state can be reported before the new size arrives, so both are awaited;
      // otherwise the exit could come too early to tell the two sizes apart.
      ASSERT_TRUE(WaitFor([&] { return Main().isMaximized() && Main().size() != normal.size(); }));
    }
    Main().Item(QStringLiteral("dxBarButton3"))->trigger();
    ASSERT_TRUE(WaitFor([&] { return gui_->ShutDown(); }));
    TClientSettings stored = DefaultClientSettings(1280);
    ASSERT_TRUE(LoadClientSettings(services_.clientSettingsFile, stored));
    // Even for the maximised window the stored numbers are those of its normal state: a flag of 1
    // with 700 by 500, not the size of the screen.
    EXPECT_EQ(stored.MainWindowPlacement, (TMainWindowPlacement{c.maximised ? 1 : 0, at.x(), at.y(), 700, 500}));
    gui_.reset();
    control_.reset();
    program_.reset();

    ShuttingDown = false;
    // The next start gets what was read back from the file, so the round trip covers saving,
    // loading and applying the placement.
    services_.clientSettings = stored;
    ASSERT_FALSE(Start());
    EXPECT_TRUE(WaitFor([&] { return Main().isVisible() && Main().isMaximized() == c.maximised; }));
    // Un-maximising returns to the geometry the window had before.
    Main().showNormal();
    EXPECT_TRUE(WaitFor([&] { return !Main().isMaximized() && Main().geometry() == normal; }))
        << Main().geometry().x() << "," << Main().geometry().y() << " " << Main().width() << "x" << Main().height();
    gui_.reset();
    control_.reset();
    program_.reset();
  }
}

TEST_F(MainWindow, ClockAndZoneManagerWarning) {
  ASSERT_FALSE(Start());
  const std::shared_ptr<TClock> saved = GetClock();
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 9 March 2026. With tm_isdst
  // at -1 mktime works out daylight saving itself, and the clock reads 15:04:05 local time in
  // whatever zone the test runs.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 9;
  local.tm_hour = 15;
  local.tm_min = 4;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  SetClock(std::make_shared<TManualClock>(std::chrono::system_clock::from_time_t(std::mktime(&local))));
  struct TCase {
    bool clock24;
    const char* caption;
  };
  for (const TCase& c : {TCase{false, "Current Time: 03:04:05 PM"}, TCase{true, "Current Time: 15:04:05"}}) {
    gSettings.SetClock24(c.clock24);
    // Calls the timer's handler directly, so the caption changes without waiting for a tick. Hour
    // 15 becomes 03 PM in the 12-hour form and stays 15 in the other.
    Main().tmClockTimer();
    EXPECT_EQ(Main().dxCurrentTime()->text(), QLatin1String(c.caption));
  }
  // The clock belongs to the whole process; the real one must be back before anything else relies
  // on time passing.
  SetClock(saved);

  // With only the sound card the zone manager warns instead of opening.
  int made = 0;
  Main().SetWindowFactory(QStringLiteral("ZoneManager1"), [&](TfrmMain&) {
    ++made;
    return new QWidget;
  });
  Main().Item(QStringLiteral("ZoneManager1"))->trigger();
  EXPECT_EQ(made, 0);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  // 19 is the length of "The Zone Manager is", so the rest of the wording is left open.
  EXPECT_EQ(boxes_.shown[0].text.left(19), QStringLiteral("The Zone Manager is"));
  gSettings.SetEnableMultiCast(true);
  Main().Item(QStringLiteral("ZoneManager1"))->trigger();
  // The second press must bring up the window already made: the factory has run once and the MDI
  // area holds a single window.
  Main().Item(QStringLiteral("ZoneManager1"))->trigger();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Main().MdiArea()->subWindowList().size(), 1);
  gSettings.SetEnableMultiCast(false);
}
