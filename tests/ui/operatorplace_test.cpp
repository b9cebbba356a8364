// A colleague changes the notifications through a remote console while the
// operator works the notification bar by keys: the operator keeps the place
// on the bar, a confirmed start acts on the notification it asked about or
// says why it could not, and a running alert can be stopped whatever the
// bar's setting.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QStatusBar>

#include <functional>
#include <string>
#include <vector>

#include "core/alertstate.h"
#include "servers/webapptestutil.h"
#include "ui/main/options.h"
#include "ui/scheduletestutil.h"
#include "ui/widgets/okcancelbar.h"

namespace {

class OperatorPlace : public TScheduleTest {
 protected:
  void TearDown() override {
    gAlertState.Reset();
    TScheduleTest::TearDown();
  }
  void StartWithConsole() {
    const uint16_t web = FreeTcpPort();
    Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartSeeded());
    console_ = ConnectConsole(web);
    ASSERT_TRUE(console_);
    Main().show();
    Main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
  }
  // A request of the console's, which the server must take.
  void Console(const char* command, const TXmlAttrs& params) {
    const std::string reply = AskFor(*console_, AppRequest("NOTIFICATION", command, params));
    EXPECT_NE(reply.find("OSTATUS=\"0\""), std::string::npos) << command << "\n" << reply;
  }
  static TXmlAttrs Rename(const char* from, const char* to, bool confirm) {
    return {{"OLDNAME", from}, {"NEWNAME", to}, {"ENABLED", "True"}, {"CONFIRM", confirm ? "True" : "False"},
            {"SIPCODE", ""},  {"IMAGE", "alert.png"}};
  }
  // Notifications of one long pause each, so a start stays on until stopped.
  void AddNotifications(const std::string& values) {
    ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values " + values + ";"
                    "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                    "select notificationid,1,3,1,'600' from notification where notificationid not in "
                    "(select notificationid from notificationevent);"));
    Main().DisplayNotificationButtons();
  }
  std::vector<std::string> Captions() {
    std::vector<std::string> out;
    for (QToolButton* b : Main().InspectorBar1()->Items()) out.push_back(b->text().toStdString());
    return out;
  }
  QToolButton* Button(const char* name) { return Main().InspectorBar1()->Find(QLatin1String(name)); }
  static QWidget* Focus() { return QApplication::focusWidget(); }
  static std::string FocusName() {
    if (auto* b = qobject_cast<QToolButton*>(Focus())) return b->text().toStdString();
    return Focus() ? Focus()->objectName().toStdString() : "<none>";
  }
  // The Device Manager open, its first control holding the focus.
  void OpenDeviceManager() {
    QMdiSubWindow* devices = Main().OpenChild(QStringLiteral("DeviceManager1"));
    ASSERT_NE(devices, nullptr);
    QApplication::processEvents();
    ASSERT_TRUE(Focus() && devices->isAncestorOf(Focus())) << FocusName();
  }
  // F6 from the open window to the bar's first button, Tab down to name.
  void KeysToButton(const char* name) {
    QTest::keyClick(Focus(), Qt::Key_F6);
    for (int i = 0; i < 8 && FocusName() != name; ++i) QTest::keyClick(Focus(), Qt::Key_Tab);
    ASSERT_EQ(FocusName(), name);
  }
  // The console switches the notification bar on or off, the other
  // notification settings as they are.
  void ConsoleShowsBar(bool shown) {
    const auto tf = [](bool b) { return std::string(b ? "True" : "False"); };
    const TServerSettings::Values v = gSettings.Snapshot();
    Console("UPDATENOTIFICATIONSETTINGS",
            {{"NOTIFSHOWBAR", tf(shown)},
             {"NOTIFENABLESIP", tf(v.NotifEnableSIP)},
             {"NOTIFBARIXUSEDEFAULT", tf(v.NotifBarixUseDefault)},
             {"NOTIFBARIXUSETCP", tf(v.NotifBarixUseTCP)},
             {"NOTIFBARIXTCPPORT", std::to_string(v.NotifBarixTCPPort)},
             {"NOTIFBARIXUDPPORT", std::to_string(v.NotifBarixUDPPort)},
             {"SIPNOTIFSTOPCODE", v.SIPNotifStopCode},
             {"SIPNOTIFHANGUP", tf(v.SIPNotifHangUp)}});
  }
  QLabel* StatusLine() { return Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1")); }
  static int IdOf(QToolButton* button) { return TNotificationBar::IdOf(button).toInt(); }
  void StopAlert() {
    sender_.Send(BuildRequest("NOTIFICATION", "STOPALERT", TXmlAttrs{{"NAME", ""}}));
    EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
    DrainEvents();
  }
  // The status line says what runs now: in these words, or, when the start
  // cut a stopped run's last step short, in the server's notice of that,
  // which names the one started.
  bool StatusSays(const std::string& words, const std::string& started) {
    const std::string text = StatusLine()->text().toStdString();
    return text == words || (!started.empty() && text.find(": " + started + " started;") != std::string::npos);
  }

  std::unique_ptr<TFramedTestClient> console_;
};

// Every focus change while a colleague's change is shown: a screen reader
// reads each one out.
class TFocusMoves {
 public:
  TFocusMoves() {
    connection_ = QObject::connect(qApp, &QApplication::focusChanged, [this](QWidget*, QWidget* now) {
      auto* b = qobject_cast<QToolButton*>(now);
      moves.push_back(b ? b->text().toStdString() : now ? now->objectName().toStdString() : "<none>");
    });
  }
  ~TFocusMoves() { QObject::disconnect(connection_); }
  std::vector<std::string> moves;

 private:
  QMetaObject::Connection connection_;
};

}  // namespace

TEST_F(OperatorPlace, TheFocusStaysOnItsButtonWhileAConsoleChangesTheBar) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('Bomb Threat',1,0,'','','Bomb Threat'),('Fire',1,0,'','','Fire'),"
                                           "('Lockdown',1,0,'','','Lockdown')"));
  ASSERT_NO_FATAL_FAILURE(OpenDeviceManager());
  ASSERT_NO_FATAL_FAILURE(KeysToButton("Fire"));
  QWidget* fire = Focus();
  const struct {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::vector<std::string> captions;
  } cases[] = {
      {"one added above it", "ADDNOTIFICATION",
       {{"NAME", "Earthquake"}, {"ENABLED", "True"}, {"CONFIRM", "False"}, {"SIPCODE", ""}, {"IMAGE", "alert.png"}},
       {"Bomb Threat", "Earthquake", "Fire", "Lockdown"}},
      {"one above it deleted", "DELETENOTIFICATION", {{"NAME", "Bomb Threat"}}, {"Earthquake", "Fire", "Lockdown"}},
      {"one below it renamed to above it", "EDITNOTIFICATION", Rename("Lockdown", "Active Threat", false),
       {"Active Threat", "Earthquake", "Fire"}},
      {"itself renamed", "EDITNOTIFICATION", Rename("Fire", "Fire Drill", false),
       {"Active Threat", "Earthquake", "Fire Drill"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFocusMoves heard;
    Console(c.command, c.params);
    ASSERT_TRUE(WaitFor([&] { return Captions() == c.captions; }));
    EXPECT_EQ(Focus(), fire) << FocusName();
    EXPECT_TRUE(heard.moves.empty()) << heard.moves.front();
  }
  // An assistive tool lists the buttons in the order they show.
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(Main().InspectorBar1());
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> listed;
  for (int i = 0; i < bar->childCount(); ++i)
    if (QAccessibleInterface* child = bar->child(i); child && !child->state().invisible)
      listed.push_back(child->text(QAccessible::Name).toStdString());
  EXPECT_EQ(listed, cases[std::size(cases) - 1].captions);
  // Tab walks the buttons in the order they show.
  QTest::keyClick(Focus(), Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(), "Earthquake");
  QTest::keyClick(Focus(), Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(), "Active Threat");
  QTest::keyClick(Focus(), Qt::Key_Tab);
  QTest::keyClick(Focus(), Qt::Key_Tab);
  ASSERT_EQ(Focus(), fire);

  spy_.Clear();
  QTest::keyClick(Focus(), Qt::Key_Space);
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "ACTIVATEALERT"), (std::vector<TXmlAttrs>{StartRequest(Button("Fire Drill"))}));
  EXPECT_TRUE(WaitFor([] { return gAlertState.Active(); }));
  EXPECT_TRUE(Button("Fire Drill")->isChecked());
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front().text.toStdString();
  StopAlert();
}

TEST_F(OperatorPlace, TheFocusOnADeletedButtonGoesToItsNearestNeighbour) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('A',1,0,'','','A'),('B',1,0,'','','B'),('C',1,0,'','','C')"));
  ASSERT_NO_FATAL_FAILURE(OpenDeviceManager());
  ASSERT_NO_FATAL_FAILURE(KeysToButton("B"));
  const struct {
    const char* name;
    const char* deleted;
    std::string focus;  // where the focus is then, without passing elsewhere
  } cases[] = {
      {"the one below takes its place", "B", "C"},
      {"the last one: the one above", "C", "A"},
      {"none left: the bar's area", "A", "NotificationsScroll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFocusMoves heard;
    Console("DELETENOTIFICATION", {{"NAME", c.deleted}});
    ASSERT_TRUE(WaitFor([&] { return !Button(c.deleted); }));
    EXPECT_EQ(FocusName(), c.focus);
    EXPECT_EQ(heard.moves, std::vector<std::string>{c.focus});
  }
}

namespace {

// Boxes answered OK; while the first is open, a colleague's console acts.
class TConsoleDuringQuestion final : public TMessageBoxes {
 public:
  unsigned Show(QWidget*, const TBoxRequest& request) override {
    texts.push_back(request.text.toStdString());
    if (texts.size() == 1 && meanwhile) meanwhile();
    return mbOK;
  }
  std::function<void()> meanwhile;
  std::vector<std::string> texts;
};

}  // namespace

// The launch question is open while the console renames or deletes the
// notification it asks about: OK starts it under its new name, or says in a
// box that it was not started and why.
TEST_F(OperatorPlace, TheLaunchQuestionActsOnTheNotificationItAskedAbout) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  TConsoleDuringQuestion boxes;
  services_.boxes = &boxes;
  const char* const gone = "Lockdown was not started: it has been deleted.";
  const struct {
    const char* name;
    const char* command;
    TXmlAttrs params;
    bool drained;         // the bar showed the change before OK
    const char* shownAs;  // its caption once the console is done; null: gone
    std::vector<std::string> started;  // the names sent with its id
  } cases[] = {
      {"renamed", "EDITNOTIFICATION", Rename("Lockdown", "Lockdown Now", true), true, "Lockdown Now",
       {"Lockdown Now"}},
      {"deleted", "DELETENOTIFICATION", {{"NAME", "Lockdown"}}, true, nullptr, {}},
      // The old name goes with the id, which the server starts.
      {"renamed, not shown yet", "EDITNOTIFICATION", Rename("Lockdown", "Lockdown Now", true), false, "Lockdown Now",
       {"Lockdown"}},
      {"deleted, not shown yet", "DELETENOTIFICATION", {{"NAME", "Lockdown"}}, false, nullptr, {"Lockdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sql("delete from notification;"));
    ASSERT_NO_FATAL_FAILURE(AddNotifications("('Lockdown',1,1,'','','Lockdown')"));
    const std::string id = TNotificationBar::IdOf(Button("Lockdown")).toStdString();
    Button("Lockdown")->setFocus(Qt::TabFocusReason);
    boxes.texts.clear();
    boxes.meanwhile = [&] {
      if (!c.drained) Main().StopDrain();
      Console(c.command, c.params);
      // The drain runs while the question is open.
      if (c.drained) {
        ASSERT_TRUE(WaitFor([&] { return !Button("Lockdown"); }));
      }
    };
    spy_.Clear();
    QTest::keyClick(Focus(), Qt::Key_Space);
    Main().StartDrain();
    std::vector<std::string> texts = {"Are you sure you want to launch notification: Lockdown?"};
    if (!c.shownAs) texts.push_back(gone);
    EXPECT_EQ(boxes.texts, texts);
    std::vector<TXmlAttrs> started;
    for (const std::string& name : c.started) started.push_back({{"NAME", name}, {"NOTIFICATIONID", id}});
    EXPECT_EQ(spy_.Sent("NOTIFICATION", "ACTIVATEALERT"), started);
    if (c.shownAs) {
      EXPECT_TRUE(WaitFor([] { return gAlertState.Active(); }));
      // Once the drain has shown the console's change.
      EXPECT_TRUE(WaitFor([&] { return Button(c.shownAs) && Button(c.shownAs)->isChecked(); }));
      StopAlert();
    } else {
      DrainEvents();
      EXPECT_FALSE(gAlertState.Active());
      EXPECT_EQ(Main().InspectorBar1()->Selected(), nullptr);
    }
  }
  services_.boxes = &boxes_;
}

// A colleague switches the bar off while an alert runs: the Notifications
// menu stays, with one item that stops it, and goes once none runs.
TEST_F(OperatorPlace, ARunningAlertStopsFromTheMenuWithTheBarSwitchedOff) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('Fire',1,0,'','','Fire')"));
  QAction* menuItem = Main().Item(QStringLiteral("mnuNotifications"));
  Console("ACTIVATEALERT", {{"NAME", "Fire"}});
  ASSERT_TRUE(WaitFor([&] { return Button("Fire")->isChecked(); }));
  const auto tf = [](bool b) { return std::string(b ? "True" : "False"); };
  const TServerSettings::Values v = gSettings.Snapshot();
  Console("UPDATENOTIFICATIONSETTINGS",
          {{"NOTIFSHOWBAR", "False"},
           {"NOTIFENABLESIP", tf(v.NotifEnableSIP)},
           {"NOTIFBARIXUSEDEFAULT", tf(v.NotifBarixUseDefault)},
           {"NOTIFBARIXUSETCP", tf(v.NotifBarixUseTCP)},
           {"NOTIFBARIXTCPPORT", std::to_string(v.NotifBarixTCPPort)},
           {"NOTIFBARIXUDPPORT", std::to_string(v.NotifBarixUDPPort)},
           {"SIPNOTIFSTOPCODE", v.SIPNotifStopCode},
           {"SIPNOTIFHANGUP", tf(v.SIPNotifHangUp)}});
  ASSERT_TRUE(WaitFor([&] { return !Main().Panel1()->isVisible(); }));
  EXPECT_TRUE(menuItem->isVisible());

  // Alt+N, S: the menu's only item stops the alert.
  QTest::keyClick(Focus() ? Focus() : &Main(), Qt::Key_N, Qt::AltModifier);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_EQ(menu, Main().NotificationsMenu());
  std::vector<std::string> shown;
  for (QAction* a : menu->actions())
    if (a->isVisible() && !a->isSeparator()) shown.push_back(a->text().toStdString());
  EXPECT_EQ(shown, std::vector<std::string>{"&Stop Running Notification: Fire"});
  spy_.Clear();
  QTest::keyClick(menu, Qt::Key_S);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "STOPALERT"), (std::vector<TXmlAttrs>{{{"NAME", "Fire"}}}));
  EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
  auto* status = Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text().toStdString(), "Notification stopped: Fire");
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front().text.toStdString();
  // Nothing left to stop: the menu goes with the bar.
  EXPECT_TRUE(WaitFor([&] { return !menuItem->isVisible(); }));
}

// The server's notice longer than the window is wide reads whole at the
// window's first-start size.
TEST_F(OperatorPlace, ALongNoticeIsSeenWholeAtTheDefaultSize) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  Main().resize(DefaultClientSettings(1280).MainWindowPlacement.Width,
                DefaultClientSettings(1280).MainWindowPlacement.Height);
  const QString notice = QStringLiteral(
      "The post-action steps of Fire Evacuation were cut short: Lockdown started; what they switch was switched"
      " at once, their sounds and waits left out");
  Main().ShowResult(notice);
  auto* status = Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(status, nullptr);
  // Laid out as the event loop lays it out.
  ASSERT_TRUE(WaitFor([&] {
    const QRect room = status->contentsRect();
    const QRect needed = status->fontMetrics().boundingRect(room, Qt::TextWordWrap, notice);
    return needed.width() <= room.width() && needed.height() <= room.height() && status->isVisible();
  })) << status->width() << "x" << status->height();
  const QRect onWindow(status->mapTo(&Main(), QPoint(0, 0)), status->size());
  EXPECT_TRUE(Main().rect().contains(onWindow));
}

// The question about Fire is open while a colleague changes what Fire is
// called or starts another alarm: Yes starts Fire, whatever it is called
// now and with the bar on or off, or says which alarm runs instead.
TEST_F(OperatorPlace, AConfirmedStartIsTheOneAskedAboutOrSaysWhichRuns) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  TConsoleDuringQuestion boxes;
  services_.boxes = &boxes;
  const char* const question = "Are you sure you want to launch notification: Fire?";
  const char* const refusal =
      "Fire was not started: Lockdown is running.\nError: -2651 - WARNING: Alert already activated";
  const struct {
    const char* name;
    bool drained;  // the bar showed the change before Yes
    std::function<void()> meanwhile;
    const char* runs;                // the notification that runs afterwards
    std::vector<std::string> boxes;  // after the question
    const char* status;              // the status line afterwards
  } cases[] = {
      {"names swapped, not shown yet", false,
       [this] {
         Console("EDITNOTIFICATION", Rename("Fire", "Fire Old", true));
         Console("EDITNOTIFICATION", Rename("Lockdown", "Fire", false));
       },
       "Fire Old", {}, "Notification started: Fire Old"},
      {"names swapped, shown", true,
       [this] {
         Console("EDITNOTIFICATION", Rename("Fire", "Fire Old", true));
         Console("EDITNOTIFICATION", Rename("Lockdown", "Fire", false));
       },
       "Fire Old", {}, "Notification started: Fire Old"},
      {"renamed with the bar switched off", true,
       [this] {
         ConsoleShowsBar(false);
         Console("EDITNOTIFICATION", Rename("Fire", "Fire Now", true));
       },
       "Fire Now", {}, "Notification started: Fire Now"},
      {"another alarm started", true, [this] { Console("ACTIVATEALERT", {{"NAME", "Lockdown"}}); },
       "Lockdown", {refusal}, "Fire was not started: Lockdown is running. Error: -2651 - WARNING: Alert already activated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleShowsBar(true);
    ASSERT_TRUE(WaitFor([&] { return Main().Panel1()->isVisible(); }));
    ASSERT_TRUE(Sql("delete from notification;"));
    ASSERT_NO_FATAL_FAILURE(AddNotifications("('Fire',1,1,'','','Fire'),('Lockdown',1,0,'','','Lockdown')"));
    const int fire = IdOf(Button("Fire"));
    const int lockdown = IdOf(Button("Lockdown"));
    Button("Fire")->setFocus(Qt::TabFocusReason);
    boxes.texts.clear();
    boxes.meanwhile = [&] {
      if (!c.drained) Main().StopDrain();
      c.meanwhile();
      if (c.drained) DrainEvents();
    };
    QTest::keyClick(Focus(), Qt::Key_Space);
    Main().StartDrain();
    std::vector<std::string> texts = {question};
    texts.insert(texts.end(), c.boxes.begin(), c.boxes.end());
    EXPECT_EQ(boxes.texts, texts);
    ASSERT_TRUE(WaitFor([] { return gAlertState.Active(); }));
    EXPECT_EQ(gAlertState.ActiveNotificationID(), std::string(c.runs) == "Lockdown" ? lockdown : fire);
    EXPECT_TRUE(WaitFor([&] { return StatusSays(c.status, c.boxes.empty() ? c.runs : ""); }))
        << StatusLine()->text().toStdString();
    if (Main().Panel1()->isVisible()) {
      ASSERT_NE(Button(c.runs), nullptr);
      EXPECT_TRUE(Button(c.runs)->isChecked());
      EXPECT_EQ(Main().InspectorBar1()->Selected(), Button(c.runs));
    }
    StopAlert();
  }
  services_.boxes = &boxes_;
}

// A colleague switches the bar off under the operator's focus: the focus
// goes to the main window, where the next Space presses nothing in the open
// window, and the status line (read out) says the bar went.
TEST_F(OperatorPlace, TheBarSwitchedOffLeavesTheFocusWhereNoKeyActs) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('Fire',1,0,'','','Fire')"));
  ASSERT_NO_FATAL_FAILURE(OpenDeviceManager());
  ASSERT_NO_FATAL_FAILURE(KeysToButton("Fire"));
  TFocusMoves heard;
  ConsoleShowsBar(false);
  ASSERT_TRUE(WaitFor([&] { return !Main().Panel1()->isVisible(); }));
  EXPECT_EQ(Focus(), &Main()) << FocusName();
  EXPECT_EQ(heard.moves, std::vector<std::string>{"frmMain"});
  EXPECT_EQ(StatusLine()->text().toStdString(), "The notification bar was switched off.");
  spy_.Clear();
  QTest::keyClick(Focus(), Qt::Key_Space);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(Focus(), &Main()) << FocusName();
  EXPECT_TRUE(spy_.Requests().empty());
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front().text.toStdString();
  EXPECT_FALSE(gAlertState.Active());
  // Tab leads back to the open window.
  QTest::keyClick(Focus(), Qt::Key_Tab);
  QWidget* devices = Main().Child(QStringLiteral("DeviceManager1"));
  ASSERT_NE(devices, nullptr);
  EXPECT_TRUE(Focus() && devices->isAncestorOf(Focus())) << FocusName();
  ConsoleShowsBar(true);
  ASSERT_TRUE(WaitFor([&] { return Main().Panel1()->isVisible(); }));
}

// Whoever starts or stops an alarm, the status line says what runs now.
TEST_F(OperatorPlace, TheStatusLineFollowsEveryStartAndStop) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('Fire',1,0,'','','Fire'),('Lockdown',1,0,'','','Lockdown')"));
  const struct {
    const char* name;
    std::function<void()> act;
    const char* status;
    const char* started;  // the one started, "" for a stop
  } steps[] = {
      {"started from the bar", [this] { Button("Fire")->click(); }, "Notification started: Fire", "Fire"},
      {"stopped from the bar", [this] { Button("Fire")->click(); }, "Notification stopped: Fire", ""},
      {"started by a console", [this] { Console("ACTIVATEALERT", {{"NAME", "Lockdown"}}); },
       "Notification started: Lockdown", "Lockdown"},
      {"stopped by a console", [this] { Console("STOPALERT", {{"NAME", ""}}); }, "Notification stopped: Lockdown",
       ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_TRUE(WaitFor([&] { return StatusSays(s.status, s.started); })) << StatusLine()->text().toStdString();
  }
  EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
}

namespace {

// The launch question as a real modal window, which takes the activation
// from the main window while it is open, answered Cancel.
class TModalQuestion final : public TMessageBoxes {
 public:
  unsigned Show(QWidget* parent, const TBoxRequest& request) override {
    texts.push_back(request.text.toStdString());
    QDialog box(parent);
    box.setModal(true);
    box.show();
    box.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&box));
    if (meanwhile) meanwhile();
    box.hide();
    return mbCancel;
  }
  std::function<void()> meanwhile;
  std::vector<std::string> texts;
};

}  // namespace

// The bar goes while a box or dialog has the activation: Qt would hand the
// main window's focus, left on a hidden button, to the open window's first
// control when the main window is active again. It is on the main window,
// where Space does nothing, and the status line says why.
TEST_F(OperatorPlace, TheBarSwitchedOffUnderABoxLeavesTheFocusOnTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('Fire',1,1,'','','Fire'),('Lockdown',1,0,'','','Lockdown')"));
  ASSERT_NO_FATAL_FAILURE(OpenDeviceManager());
  TModalQuestion question;
  const struct {
    const char* name;
    std::function<void()> act;  // leaves a box or dialog open while the bar goes
  } cases[] = {
      {"a console, while the launch question is open",
       [&] {
         services_.boxes = &question;
         question.meanwhile = [&] {
           ConsoleShowsBar(false);
           EXPECT_TRUE(WaitFor([&] { return Main().Panel1()->isHidden(); }));
         };
         QTest::keyClick(Focus(), Qt::Key_Space);
         services_.boxes = &boxes_;
         EXPECT_EQ(question.texts, std::vector<std::string>{"Are you sure you want to launch notification: Fire?"});
       }},
      {"the operator, in General Options",
       [&] {
         dialogs_.answer = [&](QDialog& d) {
           auto& options = static_cast<TfrmOptions&>(d);
           d.activateWindow();
           EXPECT_TRUE(QTest::qWaitForWindowActive(&d));
           options.chkShowNotificationBar->setChecked(false);
           options.Frame11->CustomAdvGlowButton1->click();
         };
         Main().Item(QStringLiteral("dxBarButton2"))->trigger();
         EXPECT_FALSE(dialogs_.stillOpen);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (Main().Panel1()->isHidden()) {
      ConsoleShowsBar(true);
      ASSERT_TRUE(WaitFor([&] { return !Main().Panel1()->isHidden(); }));
    }
    ASSERT_NO_FATAL_FAILURE(KeysToButton("Fire"));
    StatusLine()->clear();
    c.act();
    // The box closed: the main window is active again.
    Main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
    QApplication::processEvents();
    EXPECT_EQ(Focus(), &Main()) << FocusName();
    EXPECT_TRUE(WaitFor([&] { return StatusLine()->text() == QStringLiteral("The notification bar was switched off."); }))
        << StatusLine()->text().toStdString();
    spy_.Clear();
    boxes_.shown.clear();
    QTest::keyClick(Focus(), Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(Focus(), &Main()) << FocusName();
    EXPECT_TRUE(spy_.Requests().empty());
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_FALSE(gAlertState.Active());
  }
  ConsoleShowsBar(true);
  ASSERT_TRUE(WaitFor([&] { return !Main().Panel1()->isHidden(); }));
}

// A colleague renames the notification just started and gives its name to
// another before the window has heard of the start: the bar marks the one
// that runs, under its new name, and the status line names it so, at its
// start and at its stop.
TEST_F(OperatorPlace, AStartAndARenameAtOnceMarkOnlyWhatRuns) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_NO_FATAL_FAILURE(AddNotifications("('Fire',1,0,'','','Fire'),('Lockdown',1,0,'','','Lockdown')"));
  const int fire = IdOf(Button("Fire"));
  const auto pressed = [&] {
    std::vector<std::string> out;
    for (QToolButton* b : Main().InspectorBar1()->Items())
      if (b->isChecked()) out.push_back(b->text().toStdString() + "#" + std::to_string(IdOf(b)));
    return out;
  };
  const std::vector<std::string> firstOnly = {"Fire old#" + std::to_string(fire)};
  const struct {
    const char* name;
    bool shownBeforeRename;  // the drain heard of the start before the renames
  } cases[] = {{"the renames heard in the same tick as the start", false},
               {"the renames heard in the tick after the start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sql("update notification set name='Fire' where notificationid=" + std::to_string(fire) +
                    "; update notification set name='Lockdown' where notificationid<>" + std::to_string(fire) + ";"));
    Main().DisplayNotificationButtons();
    ASSERT_NE(Button("Fire"), nullptr);
    Main().StopDrain();
    Button("Fire")->click();
    ASSERT_TRUE(gAlertState.Active());
    if (c.shownBeforeRename) DrainEvents();
    Console("EDITNOTIFICATION", Rename("Fire", "Fire old", false));
    Console("EDITNOTIFICATION", Rename("Lockdown", "Fire", false));
    DrainEvents();
    Main().StartDrain();
    EXPECT_EQ(pressed(), firstOnly);
    EXPECT_EQ(StatusLine()->text().toStdString(), "Notification started: Fire old");
    Console("STOPALERT", {{"NAME", ""}});
    EXPECT_TRUE(WaitFor([&] { return pressed().empty() && !gAlertState.Active(); }));
    EXPECT_TRUE(WaitFor([&] { return StatusLine()->text() == QStringLiteral("Notification stopped: Fire old"); }))
        << StatusLine()->text().toStdString();
  }
}
