// The main window as an operator meets it: the zone items after a restart,
// the notification buttons whatever presses them and however often the bar
// is rebuilt, child windows and dialogs within reach, and help that opens.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QRegularExpression>
#include <QScreen>
#include <QPointer>
#include <QScrollBar>

#include "core/alertstate.h"
#include "ui/devices/devicemanager.h"
#include "ui/guiharness.h"
#include "ui/main/introduction.h"
#include "ui/services/desktopservices.h"
#include "ui/widgets/placement.h"

namespace {

// Drives the running program's main window through its own buttons, menus and child windows, then
// checks the requests the spy recorded, the shared alert state and the boxes or dialogs shown. A
// test calls Start or Restart first, and AddAlerts before it asks ReachButton for A or B. The
// alert runs outside the window, so tests wait on gAlertState before judging what a button shows.
// Asserts inside the helpers leave only the helper, which is why callers wrap those that prepare a
// test in ASSERT_NO_FATAL_FAILURE.
class MainWindowReach : public TGuiTest {
 protected:
  void TearDown() override {
    // The alert state is global and outlives the fixture: an alert left active by a test that
    // ended early would look like a running one to the next test.
    gAlertState.Reset();
    TGuiTest::TearDown();
  }

  // Stops the running program so the next Start reads new settings.
  void Restart(const std::string& lines) {
    // The window goes before the program behind it, and events still queued are run before new
    // settings are written.
    gui_.reset();
    control_.reset();
    program_.reset();
    QApplication::processEvents();
    // Each start begins from no settings, so a switch from the previous case, such as
    // EnableMultiCast=1, cannot keep the zone items visible in the next.
    settings_.clear();
    Settings(lines);
    // Start answers false when the tests may go on.
    ASSERT_FALSE(Start());
  }

  // A and B, neither asking first, each one long pause so an alert stays on
  // until stopped.
  void AddAlerts() {
    // The last insert selects from notification, so each row there gets its own step 1 with a
    // pause of 600 seconds. The zone's id is looked up by name because the database assigns it.
    ASSERT_TRUE(Sql("insert into zone(zonename,enabled) values ('Reach Hall',1);"
                    "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                    "('A',1,0,'','','A'),('B',1,0,'','','B');"
                    "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                    "select notificationid,1,3,(select zoneid from zone where zonename='Reach Hall'),'600' "
                    "from notification;"));
    // The rows went straight into the database, so the bar must be rebuilt before it has buttons
    // for them.
    Main().DisplayNotificationButtons();
  }
  // Looks the button up afresh on each call, so after a rebuild it gives what the bar holds now,
  // not a pointer kept from before.
  QToolButton* ReachButton(const char* name) { return Main().InspectorBar1()->Find(QLatin1String(name)); }
  void WaitAlertOff() {
    EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
    // The state can go off before the window has handled the news, so the events are drained
    // before a test looks at the buttons again.
    DrainEvents();
  }
  // The local page an address names exists and holds the section it names.
  static void ExpectPage(const QUrl& url, const std::string& what) {
    // Checked first because an address that is not a local file has no path to open.
    ASSERT_TRUE(url.isLocalFile()) << what << ": " << url.toString().toStdString();
    QFile page(url.toLocalFile());
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << what << ": " << url.toLocalFile().toStdString();
    const QByteArray html = page.readAll();
    EXPECT_TRUE(html.contains("<h1>")) << what;
    if (url.hasFragment()) {
      // The part after # must stand in the page as an id in double quotes: an address ending in
      // #zones needs id="zones".
      EXPECT_TRUE(html.contains("id=\"" + url.fragment().toUtf8() + "\"")) << what << ": #" << url.fragment().toStdString();
    }
  }
};

}  // namespace

// With the sound card alone the zone items stay hidden, and any one of the other three settings is
// enough to show them. Each case runs on its own settings, so no kind can lean on another.
TEST_F(MainWindowReach, ZoneItemsCountEveryOutputKindAfterARestart) {
  const struct {
    const char* name;
    std::string settings;
    bool zones;
  } cases[] = {
      {"nothing but the sound card", "", false},
      {"multicast groups", "[MultiCast]\nEnableMultiCast=1\n", true},
      {"Cisco groups", "EnableCisco=1\nAuthenticationMode=1\n", true},
      {"S-Tech signs", "EnableSTech=1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the wrapper a failed restart would only leave Restart, and the lines below would use
    // a window that is not there.
    ASSERT_NO_FATAL_FAILURE(Restart(c.settings));
    EXPECT_EQ(gZonesVisible.load(), c.zones);
    EXPECT_EQ(Main().Item(QStringLiteral("dxZones"))->isVisible(), c.zones);
    EXPECT_EQ(Main().Item(QStringLiteral("ZoneManager1"))->isVisible(), c.zones);
  }
}

TEST_F(MainWindowReach, ARebuiltBarShowsTheRunningAlertAndStopsIt) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(AddAlerts());
  const struct {
    const char* name;
    const char* alert;
    std::function<void()> start;    // starts the alert
    std::function<void()> rebuild;  // rebuilds the bar while it runs
  } cases[] = {
      {"started by its button, bar hidden and shown again", "A", [&] { ReachButton("A")->click(); },
       [&] {
         Main().ShowIntroduction();
         auto* intro = qobject_cast<TfrmIntroduction*>(Main().Child(QStringLiteral("dxBarButton9"))->widget());
         // The first click hides the bar and the second shows it again, so the checks meet a
         // visible bar that has been through both changes.
         intro->Label6Click();
         intro->Label6Click();
       }},
      {"started by a remote console, notifications edited", "B",
       [&] {
         // Draining stays stopped until StartDrain below, so the rebuild itself has to find the
         // alert that was started elsewhere and mark its button.
         Main().StopDrain();
         sender_.Send(BuildRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "B"}}));
       },
       [&] { Main().DisplayNotificationButtons(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    ASSERT_TRUE(WaitFor([] { return gAlertState.Active(); }));
    // Cleared once the alert runs, so the request that started it is not counted and the two empty
    // checks below speak of the rebuild alone.
    spy_.Clear();
    c.rebuild();
    ASSERT_TRUE(gAlertState.Active()) << "the alert ended by itself";
    // The window's own selection of the button tells the server nothing.
    EXPECT_TRUE(spy_.Sent("NOTIFICATION", "ACTIVATEALERT").empty());
    EXPECT_TRUE(spy_.Sent("NOTIFICATION", "STOPALERT").empty());
    // Fetched after the rebuild, since that is the button the operator would see and press.
    QToolButton* running = ReachButton(c.alert);
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->isChecked());
    EXPECT_EQ(Main().InspectorBar1()->Selected(), running);
    running->click();
    // The whole list is compared: one stop request, carrying the alert's name and nothing else.
    EXPECT_EQ(spy_.Sent("NOTIFICATION", "STOPALERT"), (std::vector<TXmlAttrs>{{{"NAME", c.alert}}}));
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front().text.toStdString();
    WaitAlertOff();
    Main().StartDrain();
    // With the alert over, no button may stay selected, or the next press would be taken against
    // an alert that has ended.
    EXPECT_EQ(Main().InspectorBar1()->Selected(), nullptr);
  }
}

TEST_F(MainWindowReach, NotificationButtonsAnswerKeyboardAndAssistiveTools) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(AddAlerts());
  // Goes through the accessibility interface as a screen reader would, with no mouse or key event,
  // so a button that listened only for those would fail here.
  const auto act = [](QToolButton* b, const QString& action) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(b);
    ASSERT_NE(face, nullptr);
    ASSERT_NE(face->actionInterface(), nullptr);
    face->actionInterface()->doAction(action);
  };
  const struct {
    const char* name;
    std::function<void(QToolButton*)> press;
  } cases[] = {
      {"mouse", [](QToolButton* b) { QTest::mouseClick(b, Qt::LeftButton); }},
      {"space bar", [](QToolButton* b) { QTest::keyClick(b, Qt::Key_Space); }},
      {"assistive press", [&](QToolButton* b) { act(b, QAccessibleActionInterface::pressAction()); }},
      {"assistive toggle", [&](QToolButton* b) { act(b, QAccessibleActionInterface::toggleAction()); }},
  };
  // Each way of pressing goes through the same round: A starts, B is turned away while A runs, and
  // a second press of A stops it. The round ends with no alert, ready for the next way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QToolButton* a = ReachButton("A");
    spy_.Clear();
    c.press(a);
    EXPECT_EQ(spy_.Sent("NOTIFICATION", "ACTIVATEALERT"), (std::vector<TXmlAttrs>{StartRequest(a)}));
    EXPECT_TRUE(a->isChecked());
    // B is pressed only once A is known to run; earlier, its refusal would prove nothing.
    EXPECT_TRUE(WaitFor([] { return gAlertState.Active(); }));
    // One at a time, whatever presses the other button.
    c.press(ReachButton("B"));
    EXPECT_FALSE(ReachButton("B")->isChecked());
    c.press(a);
    EXPECT_EQ(spy_.Sent("NOTIFICATION", "STOPALERT"), (std::vector<TXmlAttrs>{{{"NAME", "A"}}}));
    // Counted since the Clear above: the one request is A's start, so the press of B sent none.
    EXPECT_EQ(spy_.Sent("NOTIFICATION", "ACTIVATEALERT").size(), 1u);
    EXPECT_FALSE(a->isChecked());
    WaitAlertOff();
  }
}

// A console changes the notifications while the launch question is open,
// and the bar is rebuilt under it: OK still starts the one asked about, and
// its new button shows it running.
TEST_F(MainWindowReach, TheLaunchQuestionsAnswerOutlivesABarRebuiltMeanwhile) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(AddAlerts());
  // Only B asks first. The rebuild after this makes the bar take up the changed row.
  ASSERT_TRUE(Sql("update notification set confirm=1 where name='B';"));
  Main().DisplayNotificationButtons();
  // Stands in for the message boxes: it rebuilds the bar from inside the question and then answers
  // OK. Show runs within the button's click, so the click carries on after a rebuild it did not
  // expect.
  class TRebuildingBoxes final : public TMessageBoxes {
   public:
    explicit TRebuildingBoxes(TfrmMain& main) : main_(main) {}
    unsigned Show(QWidget*, const TBoxRequest& request) override {
      texts.push_back(request.text.toStdString());
      main_.DisplayNotificationButtons();
      return mbOK;
    }
    std::vector<std::string> texts;

   private:
    TfrmMain& main_;
  } boxes(Main());
  services_.boxes = &boxes;
  QToolButton* asked = ReachButton("B");
  spy_.Clear();
  asked->click();
  // Rebuilt, the bar keeps the button of a notification still listed.
  EXPECT_EQ(ReachButton("B"), asked);
  // Exactly one question, naming B; a rebuild that set off a second launch would add another text.
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Are you sure you want to launch notification: B?"}));
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "ACTIVATEALERT"), (std::vector<TXmlAttrs>{StartRequest(ReachButton("B"))}));
  ASSERT_NE(ReachButton("B"), nullptr);
  EXPECT_TRUE(ReachButton("B")->isChecked());
  EXPECT_TRUE(WaitFor([] { return gAlertState.Active(); }));
  ReachButton("B")->click();
  WaitAlertOff();
  services_.boxes = &boxes_;
}

TEST_F(MainWindowReach, ChildWindowsScrollAndOpenInView) {
  ASSERT_FALSE(Start());
  // Small on purpose, so that the calendar is wider than the area and has to be scrolled.
  Main().resize(600, 420);
  QMdiArea* area = Main().MdiArea();
  QMdiSubWindow* calendar = Main().OpenChild(QStringLiteral("CalendarScheduler1"));
  ASSERT_NE(calendar, nullptr);
  // The child window and the scroll bars take their final sizes while events are processed.
  QApplication::processEvents();
  // Guards the premise: if the calendar did fit, a missing scroll bar would be right and the next
  // check would mean nothing.
  ASSERT_GT(calendar->width(), area->viewport()->width()) << "the calendar should not fit this main window";
  // Larger than the area: scrolled to, its corner in view.
  EXPECT_TRUE(area->horizontalScrollBar()->isVisible());
  EXPECT_EQ(calendar->pos(), QPoint(0, 0));

  // A window left partly outside the area (under the notification bar, off
  // the bottom) comes back into view when asked for again; one that fits
  // shows whole.
  const struct {
    const char* name;
    QPoint at;
  } cases[] = {{"left of the area", {-250, 10}}, {"below the area", {5, 900}}};
  // The oversized calendar is closed and the window enlarged, so the area no longer needs to
  // scroll and the next window can fit whole.
  calendar->close();
  Main().resize(1000, 700);
  QMdiSubWindow* sequences = Main().OpenChild(QStringLiteral("dxSoundSeq"));
  ASSERT_NE(sequences, nullptr);
  // expandedTo takes the larger of each side, so a hint of 250 by 320 gives 300 by 320. At 300
  // wide or more, the window moved to x -250 still has a strip in view.
  sequences->resize(sequences->minimumSizeHint().expandedTo(QSize(300, 200)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sequences->move(c.at);
    QApplication::processEvents();
    // Asking for a window already open must give back the same one, moved into view, and not a
    // second copy.
    ASSERT_EQ(Main().OpenChild(QStringLiteral("dxSoundSeq")), sequences);
    const QRect shown = sequences->geometry();
    const QRect view = area->viewport()->rect();
    EXPECT_TRUE(view.contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x"
                                      << shown.height() << " in " << view.width() << "x" << view.height();
  }
}

TEST_F(MainWindowReach, DialogsPlacedByTheirRulesStayOnTheScreen) {
  ASSERT_FALSE(Start());
  // The available part of the screen leaves out task bars and docks, where a dialog would be hard
  // to reach.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The owner near the screen's bottom-right corner: the rules centre over it
  // or fall back to its top-left corner, both partly off the screen.
  Main().move(screen.right() - 150, screen.bottom() - 120);
  const struct {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"about box", [&] { Main().ShowAbout(); }},
      {"options", [&] { Main().ShowOptions(); }},
      // Places itself when it first shows, below the device manager's top.
      {"add local SIP extension",
       [&] {
         // Switched on before the device manager opens, for its SIP extensions page.
         gSettings.Update([](TServerSettings::Values& s) { s.EnableSIP = true; });
         Main().OpenChild(QStringLiteral("DeviceManager1"));
         TfrmDeviceManager* dm = DeviceManagerWindow(Main());
         ASSERT_NE(dm, nullptr);
         dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
         auto* add = dm->findChild<QAbstractButton*>(QStringLiteral("CustomAdvGlowButton4"));
         ASSERT_NE(add, nullptr);
         add->click();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QRect frame;
    // Runs while the dialog is open. Processing events first lets a dialog that places itself on
    // showing do so before its frame is read, and reject then closes it so that open can return.
    dialogs_.answer = [&](QDialog& d) {
      QApplication::processEvents();
      frame = d.frameGeometry();
      d.reject();
    };
    c.open();
    // The frame stays null unless a dialog came up, which also catches an open that stopped at one
    // of its own asserts.
    ASSERT_FALSE(frame.isNull());
    // Whole when it fits, else from the screen's edge.
    EXPECT_TRUE(frame.width() <= screen.width() ? frame.left() >= screen.left() && frame.right() <= screen.right()
                                                : frame.left() == screen.left())
        << frame.x() << " " << frame.width();
    // The same rule for the height: a dialog too tall for the screen keeps its top edge in view,
    // and with it the title bar.
    EXPECT_TRUE(frame.height() <= screen.height() ? frame.top() >= screen.top() && frame.bottom() <= screen.bottom()
                                                  : frame.top() == screen.top())
        << frame.y() << " " << frame.height();
  }
}

TEST(MainWindowReachRules, InsideAreaMovesNoFurtherThanNeeded) {
  // Covers x from 0 to 1280 and y from 30 to 800. A frame 400 wide at x 1000 moves to 1280 - 400 =
  // 880, and one 300 high at y 700 to 800 - 300 = 500. One 900 high cannot fit into 770, so its
  // top goes to 30.
  const QRect area(0, 30, 1280, 770);
  const struct {
    const char* name;
    QRect frame;
    QPoint expected;
  } cases[] = {
      {"inside stays", {100, 100, 400, 300}, {100, 100}},
      {"past the right edge", {1000, 100, 400, 300}, {880, 100}},
      {"past the bottom", {100, 700, 400, 300}, {100, 500}},
      {"left of and above", {-50, 0, 400, 300}, {0, 30}},
      {"taller than the area keeps its top", {100, 200, 400, 900}, {100, 30}},
      {"wider than the area keeps its left", {300, 100, 1400, 300}, {0, 100}},
  };
  for (const auto& c : cases) {
    const QPoint at = InsideArea(c.frame, area);
    EXPECT_EQ(at, c.expected) << c.name << ": " << at.x() << "," << at.y();
  }
}

TEST_F(MainWindowReach, HelpOpensTheShippedPages) {
  ASSERT_FALSE(Start());
  Main().ShowIntroduction();
  auto* intro = qobject_cast<TfrmIntroduction*>(Main().Child(QStringLiteral("dxBarButton9"))->widget());
  ASSERT_NE(intro, nullptr);
  // Makes an action that emits the label's link signal, as a click on its link would. The label is
  // looked up when the action runs, so a missing one fails under its own case's name.
  const auto link = [intro](const char* label) {
    return [intro, label] {
      QLabel* l = intro->findChild<QLabel*>(QLatin1String(label));
      ASSERT_NE(l, nullptr) << label;
      emit l->linkActivated(QStringLiteral("#"));
    };
  };
  const struct {
    const char* name;
    std::function<void()> open;
    int context;
  } contexts[] = {
      {"Help > Contents", [&] { Main().Item(QStringLiteral("Contents1"))->trigger(); }, kHelpContents},
      {"introduction: View Help File", link("Label4"), kHelpContents},
      {"introduction: devices step", link("lblSingleDevices"), kHelpDevices},
      {"introduction: zones step", link("Label13"), kHelpZones},
      {"introduction: day schedules step", link("lblDaySchedules"), kHelpDaySchedules},
      {"introduction: calendar step", link("lblCalendar"), kHelpCalendar},
  };
  for (const auto& c : contexts) {
    SCOPED_TRACE(c.name);
    // Emptied before each action, so exactly one entry must come from it: the help file first, the
    // context second.
    help_.help.clear();
    c.open();
    ASSERT_EQ(help_.help.size(), 1u);
    EXPECT_EQ(help_.help[0].second, c.context);
    EXPECT_TRUE(QFileInfo(help_.help[0].first).isFile()) << help_.help[0].first.toStdString();
    ExpectPage(HelpContextUrl(help_.help[0].first, c.context), c.name);
  }
  // Every subject a window opens help for has its own page.
  QStringList pages;
  for (int context : {kHelpContents, kHelpDevices, kHelpZones, kHelpDaySchedules, kHelpCalendar})
    pages << HelpContextUrl(HelpIndexFile(), context).toString();
  // Whole addresses are compared, section included, so five remain only if no two contexts lead to
  // the same place.
  pages.removeDuplicates();
  EXPECT_EQ(pages.size(), 5);
  for (const char* page : {"notifications.html", "intercom.html"}) ExpectPage(HelpPageUrl(QLatin1String(page)), page);

  // These items open an address directly instead of a help context, and it must still be a local
  // page.
  for (const char* item : {"dxTrainingDemos", "dxBarButton6", "dxBarButton7", "dxBarButton8"}) {
    SCOPED_TRACE(item);
    help_.urls.clear();
    Main().Item(QLatin1String(item))->trigger();
    ASSERT_EQ(help_.urls.size(), 1u);
    ExpectPage(help_.urls[0], item);
  }

  // A help page that will not open names where the help was looked for.
  help_.answer = false;
  boxes_.shown.clear();
  Main().Item(QStringLiteral("Contents1"))->trigger();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("Unable to open help file: ") + HelpIndexFile());
}

TEST_F(MainWindowReach, TheHelpNamesEachMenuItemAsTheMenuReadsIt) {
  ASSERT_FALSE(Start());
  // Drops the & that marks a shortcut letter and folds runs of spaces, so "&Help" in the menu
  // equals "Help" on a page.
  auto plain = [](QString text) { return text.remove(QLatin1Char('&')).simplified(); };
  QMap<QString, QStringList> menus;
  // Collects the items directly under each top menu; items of nested submenus are not gathered.
  for (QAction* m : Main().menuBar()->actions())
    if (m->menu())
      for (QAction* item : m->menu()->actions())
        if (!item->isSeparator()) menus[plain(m->text())] << plain(item->text());
  const QDir folder = QFileInfo(HelpIndexFile()).dir();
  // Finds bold paths in the raw page text: <b>Help &gt; Contents</b> gives "Help" and "Contents".
  // Spaces and line breaks around the arrow are left out, and a break inside a name is folded by
  // plain.
  const QRegularExpression named(QStringLiteral("<b>(\\w[^<]*?)\\s+&gt;\\s+(\\w[^<]*?)</b>"));
  int seen = 0;
  for (const QString& name : folder.entryList({QStringLiteral("*.html")})) {
    QFile page(folder.filePath(name));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << name.toStdString();
    const QString html = QString::fromUtf8(page.readAll());
    for (auto it = named.globalMatch(html); it.hasNext();) {
      const QRegularExpressionMatch m = it.next();
      const QString menu = plain(m.captured(1));
      const QString item = plain(m.captured(2));
      ++seen;
      // Asserted before the lookup below, because menus[menu] would add an empty entry for an
      // unknown menu.
      ASSERT_TRUE(menus.contains(menu)) << name.toStdString() << ": no menu " << menu.toStdString();
      EXPECT_TRUE(menus[menu].contains(item))
          << name.toStdString() << ": " << menu.toStdString() << " has no item " << item.toStdString();
    }
  }
  // Without this the test would pass on an empty folder or on pages that write their paths some
  // other way.
  EXPECT_GT(seen, 0);
}
