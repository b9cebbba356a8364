// The operator's windows by keyboard alone and through assistive tools: a
// window that opens takes the focus (so no key meant for it presses an
// alert's button), Tab leaves every grid for the buttons beside it, the
// menus reach what only the bars offered, Return saves a bell, the fields
// are named, and the focus shows where Space would act.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QScrollBar>

#include <functional>
#include <set>
#include <string>

#include "core/alertstate.h"
#include "ui/devices/devicemanager.h"
#include "ui/intercom/intercom.h"
#include "ui/main/introduction.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/scheduletestutil.h"
#include "ui/sequences/soundsequence.h"
#include "ui/zones/zonemanager.h"

namespace keyboard_test {

// Shared ground for the tests below. StartActive has to run first, since it seeds the data and
// makes the main window active. The key presses then mostly go to whatever widget holds the focus,
// as a real keyboard's would, so a focus in the wrong place shows up as a wrong result.
class KeyboardReach : public TScheduleTest {
 protected:
  void TearDown() override {
    // The alert state outlives a single test, so an alert left on here would still be on in the
    // next one.
    gAlertState.Reset();
    TScheduleTest::TearDown();
  }

  // The seeded program with two alerts (a long pause each, so one stays on
  // until stopped), PCM zone codes and a sound sequence's sounds, shown and
  // active so the keyboard reaches it.
  void StartActive() {
    // A fatal assert only leaves the function it stands in. The wrapper makes a failure in
    // StartSeeded end this function too, and the tests wrap StartActive the same way.
    ASSERT_NO_FATAL_FAILURE(StartSeeded());
    // The bell editor test looks up a row by the text "01:15:00 PM", which the grid shows only
    // with the 12-hour clock.
    gSettings.SetClock24(false);
    // The two selects from notification have no where clause, so every notification in the table
    // gets these steps 1 and 2, not just A and B. The Tab test relies on them for the two rows it
    // needs in ActionGrid.
    ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                    "('A',1,0,'','','A'),('B',1,0,'','','B');"
                    "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                    "select notificationid,1,3,1,'600' from notification;"
                    "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                    "select notificationid,2,3,1,'5' from notification;"
                    "insert into pcmzonecode(zoneid,zonecode,zonenotes) values ('00','101','Office'),"
                    "('00','102','Gym');"
                    // A second bell on the calendar's day (an exception day for Exam Day).
                    "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,"
                    "randomfiledir,anetdmessageid,soundplaysecs) values "
                    "(12,'10:30:00',1,'/opt/tolvex/sounds/bell.wav',-1,'','',-1,-1);"));
    // The alerts were written straight to the database, so the bar has to build its buttons again
    // before AlertButton can find A and B.
    Main().DisplayNotificationButtons();
    Main().show();
    Main().activateWindow();
    // Qt reports no focus widget while none of the program's windows is active, so without this
    // wait Focus() could be null in every test.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
  }
  QToolButton* AlertButton(const char* name) { return Main().InspectorBar1()->Find(QLatin1String(name)); }
  // Null when no window of the program is active, which is why FocusName has a text for that case.
  static QWidget* Focus() { return QApplication::focusWidget(); }
  static std::string FocusName() { return Focus() ? Focus()->objectName().toStdString() : "<none>"; }
  // isAncestorOf is false for the widget itself, hence the separate comparison. A null widget
  // counts as outside, so the result of Focus() can be passed unchecked.
  static bool Inside(const QWidget* w, const QWidget* window) { return w && (w == window || window->isAncestorOf(w)); }
  // Closes a child window and waits until it is gone.
  void CloseChild(const QString& item) {
    // A window that is not open is passed over and the wait ends at once. Otherwise the wait
    // matters because a closed window may be deleted only when the event loop runs, and the next
    // OpenChild should build a new one.
    if (QMdiSubWindow* sub = Main().Child(item)) sub->close();
    EXPECT_TRUE(WaitFor([&] { return !Main().Child(item); }));
  }
  static void ChooseZone(TfrmAddBell& bell, const QString& zone) {
    // findText gives -1 for a zone that is not in the list, and that would clear the choice
    // instead of failing here.
    bell.cbZone->setCurrentIndex(bell.cbZone->findText(zone));
    bell.UpdateSoundTypeList(false);
  }

  // Opens a menu of the menu bar by its access key and walks down to item.
  void ChooseFromMenu(Qt::Key menuKey, const QString& item) {
    // With no focus widget the key goes to the main window, so the menu bar can still see the Alt
    // key.
    QTest::keyClick(Focus() ? Focus() : &Main(), menuKey, Qt::AltModifier);
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(popup, nullptr) << "no menu opened";
    QAction* wanted = Main().Item(item);
    // The item is compared before each press, so one that is already active needs no Down at all.
    // The limit of 12 presses ends the walk when the item is missing or cannot be reached, and the
    // assert after it then names the item. A menu with a longer way down would need a higher
    // limit.
    for (int i = 0; i < 12 && popup->activeAction() != wanted; ++i) QTest::keyClick(popup, Qt::Key_Down);
    ASSERT_EQ(popup->activeAction(), wanted) << item.toStdString();
    QTest::keyClick(popup, Qt::Key_Return);
    ASSERT_NO_FATAL_FAILURE(BackFromMenu());
  }
  // The menu gone, its window gives the activation back to the main window
  // (a window manager's part, which the off-screen platform leaves undone).
  void BackFromMenu() {
    ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
    Main().activateWindow();
    // The activation may arrive only with later events. Going on without it would leave the next
    // key press with no focus widget to go to.
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &Main(); }));
  }
};

// The focus starts on alert A and the wizard is opened from the menu. Had the focus stayed on the
// bar, the Space meant for the wizard would press A and start a real alert.
TEST_F(KeyboardReach, AWindowOpenedByKeyboardTakesTheFocusSoSpaceFiresNoAlert) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  AlertButton("A")->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(Focus(), AlertButton("A"));
  spy_.Clear();
  ASSERT_NO_FATAL_FAILURE(ChooseFromMenu(Qt::Key_D, kIntercomItem));
  QMdiSubWindow* wizard = Main().Child(kIntercomItem);
  ASSERT_NE(wizard, nullptr);
  // Fatal on purpose, because the Space below goes to the focus widget and proves nothing about
  // the wizard if that is somewhere else.
  ASSERT_TRUE(Inside(Focus(), wizard)) << FocusName();
  // Space as for the wizard's first choice.
  QTest::keyClick(Focus(), Qt::Key_Space);
  DrainEvents();
  // Three separate traces of an alert are ruled out: the request to the server, the active state,
  // and the button staying down.
  EXPECT_TRUE(spy_.Sent("NOTIFICATION", "ACTIVATEALERT").empty());
  EXPECT_FALSE(gAlertState.Active());
  EXPECT_FALSE(AlertButton("A")->isChecked());
}

TEST_F(KeyboardReach, EveryWindowTakesTheFocusOnItsFirstControlWhenItOpens) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  // Where first is null, the test only asks that the focus is somewhere inside the window.
  const struct {
    const char* item;
    const char* first;  // the control that takes the focus
  } cases[] = {
      {"DailyScheduler1", "cbSchedule"},
      {"CalendarScheduler1", nullptr},
      {"dxSoundSeq", nullptr},
      {"ZoneManager1", "ZoneGrid"},
      {"PCMZoneManager", "cbZone"},
      {"dxIntercom1", "rbRecord"},  // the live choice before it is off
      {"Notifications", "cbNotification"},
      {"DeviceManager1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Starting from a button on the bar makes sure that a focus found in the window was moved
    // there by OpenChild.
    AlertButton("B")->setFocus(Qt::TabFocusReason);
    QMdiSubWindow* sub = Main().OpenChild(QLatin1String(c.item));
    ASSERT_NE(sub, nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(Inside(Focus(), sub)) << FocusName();
    if (c.first) {
      EXPECT_EQ(FocusName(), c.first);
    }
    // Brought to the front again from the bar's side, it takes it back.
    AlertButton("B")->setFocus(Qt::TabFocusReason);
    // A second OpenChild has to return the window that is already open, not a new one, and move
    // the focus into it again.
    ASSERT_EQ(Main().OpenChild(QLatin1String(c.item)), sub);
    EXPECT_TRUE(Inside(Focus(), sub)) << FocusName();
    CloseChild(QLatin1String(c.item));
  }
}

// For each window the test walks the whole Tab ring, forwards and then backwards, starting and
// ending at the grid. The listed buttons must be met on the way; other controls may be met too.
TEST_F(KeyboardReach, TabAndShiftTabLeaveEveryGridForItsButtons) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  const struct {
    const char* item;
    const char* grid;
    std::set<std::string> buttons;
  } cases[] = {
      {"DailyScheduler1", "ScheduleGrid", {"btnAdd", "btnEdit", "btnRemove", "Button3"}},
      {"ZoneManager1", "ZoneGrid", {"btnAddZone", "btnEditZone", "btnDeleteZone", "btnAssign"}},
      {"PCMZoneManager", "ZoneGrid",
       {"btnAddCode", "btnEditCode", "btnDeleteCode", "btnUpload", "btnPrint", "btnDefault"}},
      {"CalendarScheduler1", "ScheduleGrid",
       {"btnSetWeekly", "btnSetException", "btnRemoveException", "btnRemoveRange"}},
      {"Notifications", "ActionGrid", {"btnAddAction", "btnEditAction", "btnDeleteAction"}},
  };
  // The day scheduler's case needs at least two bells in its grid, so a schedule is chosen before
  // the loop.
  ASSERT_TRUE(Day().SelectSchedule(QStringLiteral("Regular Day")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    QMdiSubWindow* sub = Main().OpenChild(QLatin1String(c.item));
    ASSERT_NE(sub, nullptr);
    auto* grid = sub->findChild<QTableWidget*>(QLatin1String(c.grid));
    ASSERT_NE(grid, nullptr);
    // The Down press at the end has to move from row 0 to row 1, which takes two rows.
    ASSERT_GE(grid->rowCount(), 2) << "the grid should hold rows";
    for (Qt::KeyboardModifiers direction : {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
      grid->setFocus(Qt::MouseFocusReason);
      // The forward pass ends on row 1, so the cell is set back before the backward pass starts.
      grid->setCurrentCell(0, 0);
      ASSERT_EQ(Focus(), grid);
      // Round the window once: every button on the way, back to the grid.
      std::set<std::string> reached;
      // If Tab only moved between cells, the first press would leave the focus on the grid, the
      // loop would break with reached still empty, and each button would be reported. The limit of
      // 60 ends a ring that never returns to the grid, which the check after the loop then
      // reports.
      for (int i = 0; i < 60; ++i) {
        QTest::keyClick(Focus(), Qt::Key_Tab, direction);
        if (Focus() == grid) break;
        reached.insert(FocusName());
      }
      EXPECT_EQ(Focus(), grid) << "Tab should come round to the grid";
      for (const std::string& b : c.buttons) EXPECT_TRUE(reached.count(b)) << b << (direction ? " by Shift+Tab" : " by Tab");
      // The arrows still move within the grid.
      QTest::keyClick(grid, Qt::Key_Down);
      // The focus is back on the grid by now, so this shows that giving up Tab has not cost the
      // grid its arrow keys.
      EXPECT_EQ(grid->currentRow(), 1);
    }
    CloseChild(QLatin1String(c.item));
  }
}

// The Notifications window stays open throughout, so the three ways to stop the bells are all
// tried while a child window is there, and each must send exactly one request.
TEST_F(KeyboardReach, MenusReachNotificationsAndStopActiveBellsByKeysAlone) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  // Notifications, offered before by its bar button alone.
  ASSERT_NO_FATAL_FAILURE(ChooseFromMenu(Qt::Key_D, QStringLiteral("Notifications")));
  QMdiSubWindow* notifications = Main().Child(QStringLiteral("Notifications"));
  ASSERT_NE(notifications, nullptr);
  EXPECT_TRUE(Inside(Focus(), notifications)) << FocusName();

  // The press functions use fatal asserts, which leave only the function itself. The checks in the
  // loop still run after such a failure.
  const struct {
    const char* name;
    std::function<void()> press;
  } cases[] = {
      {"Scheduler menu, down to the item",
       [&] { ASSERT_NO_FATAL_FAILURE(ChooseFromMenu(Qt::Key_S, QStringLiteral("mnuStopActiveBells"))); }},
      {"Scheduler menu, the item's access key",
       [&] {
         // Alt+S opens the menu, and a plain B then picks the item by its access key without any
         // walking down.
         QTest::keyClick(Focus(), Qt::Key_S, Qt::AltModifier);
         QWidget* popup = QApplication::activePopupWidget();
         ASSERT_NE(popup, nullptr);
         QTest::keyClick(popup, Qt::Key_B);
         ASSERT_NO_FATAL_FAILURE(BackFromMenu());
       }},
      {"the shortcut, from a child window", [&] { QTest::keyClick(Focus(), Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count of one below cannot include the request of the case
    // before.
    spy_.Clear();
    c.press();
    EXPECT_EQ(spy_.Sent("CALENDARSCHEDULER", "STOPACTIVEBELLS").size(), 1u);
    // A menu left open would swallow the keys of the next case.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  }
  // The expected shortcut is taken from the program's own list, while the case above presses
  // Ctrl+Shift+B by hand. If the keys change, that case has to change with them.
  EXPECT_EQ(Main().Item(QStringLiteral("mnuStopActiveBells"))->shortcut(), StopActiveBellsKeys().front());
}

// Works by comparing pictures pixel by pixel, so it does not depend on how the focus is drawn,
// only on there being a visible difference.
TEST_F(KeyboardReach, TheFocusShowsOnTheAlertButtonsAndTheIntroductionsLinks) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  TNotificationBar* bar = Main().InspectorBar1();
  // Moves the focus, lets the repaint happen, then takes a picture of the whole bar and not of one
  // button. That way pictures with the focus on different buttons can be compared.
  const auto shot = [&](QWidget* focus) {
    focus->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    return bar->grab().toImage();
  };
  // Opened only to have a place for the focus outside the bar.
  Main().OpenChild(kDaySchedulerItem);
  QWidget* elsewhere = Focus();
  ASSERT_FALSE(Inside(elsewhere, bar));
  const QImage none = shot(elsewhere);
  const QImage onA = shot(AlertButton("A"));
  const QImage onB = shot(AlertButton("B"));
  EXPECT_NE(none, onA);
  EXPECT_NE(none, onB);
  // A mark that showed only that the bar has the focus, without telling which button, would pass
  // the two checks above and fail here.
  EXPECT_NE(onA, onB);
  // The mark is the focus's alone: the focus gone, the bar looks as before.
  EXPECT_EQ(shot(elsewhere), none);

  Main().ShowIntroduction();
  // The introduction is kept as the child window of the item dxBarButton9.
  auto* intro = qobject_cast<TfrmIntroduction*>(Main().Child(QStringLiteral("dxBarButton9"))->widget());
  ASSERT_NE(intro, nullptr);
  QLabel* link = intro->findChild<QLabel*>(QStringLiteral("Label4"));
  ASSERT_NE(link, nullptr);
  // The focus is put on the window itself first, so that the picture called plain shows the link
  // without it.
  intro->setFocus();
  QApplication::processEvents();
  const QImage plain = link->grab().toImage();
  link->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_EQ(Focus(), link);
  EXPECT_NE(link->grab().toImage(), plain);
}

// Each case fills the editor and presses Return in a different field, then looks at both the
// command sent and the bells stored. The last part edits a bell that the first case added, so the
// order matters.
TEST_F(KeyboardReach, ReturnInTheBellEditorSavesWhatTheShownTabHolds) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Early Release")));
  const struct {
    const char* name;
    std::function<QWidget*(TfrmAddBell&)> fill;  // returns where Return is pressed
    const char* command;
    const char* where;  // the bells it stores
  } cases[] = {
      {"a bell, Return in the file edit",
       [](TfrmAddBell& b) {
         b.dttime->setTime(QTime(13, 15, 0));
         b.tab1.teSoundFile->setText(QStringLiteral("ding.wav"));
         return b.tab1.teSoundFile;
       },
       "ADDBELL", "scheduleid=3 and scheduletime='13:15:00'"},
      {"a bell, Return in the time",
       [](TfrmAddBell& b) {
         b.dttime->setTime(QTime(13, 20, 0));
         b.tab1.teSoundFile->setText(QStringLiteral("ding.wav"));
         return b.dttime;
       },
       "ADDBELL", "scheduleid=3 and scheduletime='13:20:00'"},
      {"a run at an interval",
       [](TfrmAddBell& b) {
         // The shown tab decides what Return sends: with this page in front it is ADDBELLRANGE,
         // otherwise ADDBELL.
         b.PageControl1->setCurrentWidget(b.TabSheet2);
         b.dtStart->setTime(QTime(15, 0, 0));
         b.dtEnd->setTime(QTime(15, 30, 0));
         b.teInterval->setText(QStringLiteral("15"));
         b.tab2.teSoundFile->setText(QStringLiteral("ding.wav"));
         return b.teInterval;
       },
       "ADDBELLRANGE", "scheduleid=3 and scheduletime between '15:00:00' and '15:30:00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    // Set before btnAddClick, because the answer is what works the dialog while that call is
    // running. It captures the current case by reference and is replaced on each pass.
    dialogs_.answer = [&](QDialog& d) {
      auto& bell = static_cast<TfrmAddBell&>(d);
      ChooseZone(bell, QStringLiteral("Hall"));
      QTest::keyClick(c.fill(bell), Qt::Key_Return);
    };
    day.btnAddClick();
    EXPECT_EQ(spy_.Sent("DAYSCHEDULER", c.command).size(), 1u);
    // At least one, not exactly one, because the interval case stores several: every 15 minutes
    // from 15:00 to 15:30 gives 15:00 and 15:15 to begin with.
    EXPECT_GE(Bells(c.where), 1);
    EXPECT_FALSE(dialogs_.stillOpen);
  }

  // Editing: Return is OK.
  const int row = [&] {
    // Finds the first case's bell by the text shown: 13:15 reads "01:15:00 PM" on the 12-hour
    // clock.
    for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r)
      if (day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text() == QStringLiteral("01:15:00 PM")) return r;
    // No such row; the assert after the lambda stops the test before -1 is used as a row.
    return -1;
  }();
  ASSERT_GE(row, 0);
  // The edit works on the selected row, so this has to come before btnEditClick.
  day.ScheduleGrid->selectRow(row);
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    bell.dttime->setTime(QTime(13, 45, 0));
    QTest::keyClick(bell.dttime, Qt::Key_Return);
  };
  day.btnEditClick();
  EXPECT_EQ(spy_.Sent("DAYSCHEDULER", "EDITBELL").size(), 1u);
  // The bell moves from 13:15 to 13:45, a time that none of the cases above stores.
  EXPECT_EQ(Bells("scheduleid=3 and scheduletime='13:45:00'"), 1);
  EXPECT_FALSE(dialogs_.stillOpen);
}

// What an assistive tool reads for a field.
struct TReadOut {
  QString name;
  QString description;
  bool labelled = false;  // a label names it (the label relation)
};
TReadOut ReadOut(QWidget* w) {
  TReadOut out;
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  // A widget without an accessible interface gives empty texts, so the comparison of its name
  // fails with the field's own name in the message.
  if (!a) return out;
  out.name = a->text(QAccessible::Name);
  out.description = a->text(QAccessible::Description);
  out.labelled = !a->relations(QAccessible::Label).isEmpty();
  return out;
}

// The name and the label relation are checked apart, since a field can have one without the other:
// teSoundSecs has a name but no label pointing to it. The description carries the allowed range
// where there is one.
TEST_F(KeyboardReach, FieldsHaveNamesLabelsAndRanges) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  struct TField {
    const char* field;
    const char* name;
    const char* description;
    bool labelled;
  };
  const auto check = [](QWidget& window, const std::vector<TField>& fields) {
    for (const TField& f : fields) {
      // The search goes through all levels of the window by object name and returns one match. The
      // names ending in 2 keep the second set of sound and relay fields apart from the first.
      auto* w = window.findChild<QWidget*>(QLatin1String(f.field));
      // Leaves only the lambda, so the fields after a missing one are skipped while the windows
      // that follow are still checked.
      ASSERT_NE(w, nullptr) << f.field;
      const TReadOut r = ReadOut(w);
      EXPECT_EQ(r.name.toStdString(), f.name) << f.field;
      EXPECT_EQ(r.description.toStdString(), f.description) << f.field;
      EXPECT_EQ(r.labelled, f.labelled) << f.field;
    }
  };
  // The editor is never shown, so the names and ranges have to be in place once it is built.
  TfrmAddBell bell(Main());
  check(bell, {
                  {"dttime", "Bell Time", "", true},
                  {"teSoundFile", "Sound File", "", true},
                  {"teSoundSecs", "Stop sound file after x seconds", "(3-6000 seconds)", false},
                  {"teDirectory", "Folder", "", true},
                  {"teDirSecs", "Stop sound file after x seconds", "(3-6000 seconds)", false},
                  {"teDuration", "Duration", "(1-300 seconds)", true},
                  {"teRelayDuration", "Close (Set) relay for duration below and open", "(1-3600 seconds)", false},
                  {"dtStart", "Start Time", "", true},
                  {"dtEnd", "End Time", "", true},
                  {"teInterval", "Interval (minutes)", "(1-720)", true},
                  {"teSoundFile2", "Sound File", "", true},
                  {"teSoundSecs2", "Stop sound file after x seconds", "(3-6000 seconds)", false},
                  {"teRelayDuration2", "Close (Set) relay for duration below and open", "(1-3600 seconds)", false},
              });
  // The spinners' ranges and values, as a screen reader's value query reads them.
  const struct {
    TDigitSpinEdit* spin;
    // The value is what an untouched editor holds: 60 for the interval and 5 for the relay.
    int minimum, maximum, value;
  } spins[] = {{bell.teInterval, 1, 720, 60}, {bell.tab1.teRelayDuration, 1, 3600, 5}};
  for (const auto& s : spins) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(s.spin);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->valueInterface(), nullptr) << s.spin->objectName().toStdString();
    EXPECT_EQ(a->valueInterface()->minimumValue().toInt(), s.minimum);
    EXPECT_EQ(a->valueInterface()->maximumValue().toInt(), s.maximum);
    EXPECT_EQ(a->valueInterface()->currentValue().toInt(), s.value);
  }

  QMdiSubWindow* pcm = Main().OpenChild(kPCMZoneManagerItem);
  ASSERT_NE(pcm, nullptr);
  // The settings dialog is built on a zone manager, so that window has to be open first.
  TfrmPCMZoneSettings settings(*qobject_cast<TfrmPCMZoneManager*>(pcm->widget()));
  check(settings, {{"tePCMZoneCount", "Number of Zones", "(1-99)", true}});

  // Switched on before the device manager opens, so that the window is built with the setting in
  // force.
  gSettings.Update([](TServerSettings::Values& v) { v.EnableCisco = true; });
  QMdiSubWindow* devices = Main().OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(devices, nullptr);
  check(*devices, {{"teAuthPort", "Port Number:", "", true}});
}

// The expected ticks are kept in a list that is changed along with each action and compared in
// full, so a toggle that also touched another row would be noticed.
TEST_F(KeyboardReach, TheAssistiveToggleTicksAZoneOfTheIntercom) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  QMdiSubWindow* sub = Main().OpenChild(kIntercomItem);
  ASSERT_NE(sub, nullptr);
  auto& w = *qobject_cast<TfrmIntercom*>(sub->widget());
  w.PageControl1->setCurrentWidget(w.TabSheet3);
  // Rows 0 and 1 are both toggled below.
  ASSERT_GE(w.clZones->count(), 2);
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(w.clZones);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->tableInterface(), nullptr);
  const auto toggle = [&](int row) {
    // The cell is looked up afresh at each call, so no accessible object is kept from before a
    // change. The list is read as a table, with the zones in column 0.
    QAccessibleInterface* cell = list->tableInterface()->cellAt(row, 0);
    ASSERT_NE(cell, nullptr);
    ASSERT_NE(cell->actionInterface(), nullptr);
    cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  };
  const auto checked = [&] {
    std::vector<bool> out;
    for (int i = 0; i < w.clZones->count(); ++i) out.push_back(w.clZones->item(i)->checkState() == Qt::Checked);
    return out;
  };
  const int n = w.clZones->count();
  std::vector<bool> expected(std::size_t(n), false);
  // The current row ticks nothing; the toggle ticks it, then a second one,
  // and takes the first one's tick back; the space bar ticks it again.
  w.clZones->setCurrentIndex(w.clZones->model()->index(0, 0));
  // Down and Up take the current row from 0 to 1 and back, which would leave a tick behind if
  // moving alone ticked a row.
  QTest::keyClick(w.clZones, Qt::Key_Down);
  QTest::keyClick(w.clZones, Qt::Key_Up);
  EXPECT_EQ(checked(), expected);
  ASSERT_NO_FATAL_FAILURE(toggle(0));
  expected[0] = true;
  EXPECT_EQ(checked(), expected);
  ASSERT_NO_FATAL_FAILURE(toggle(1));
  expected[1] = true;
  EXPECT_EQ(checked(), expected);
  ASSERT_NO_FATAL_FAILURE(toggle(0));
  expected[0] = false;
  EXPECT_EQ(checked(), expected);
  // Toggling row 1 must not have moved the current row, because the Space below acts on the
  // current row and is expected to tick row 0.
  ASSERT_EQ(w.clZones->currentRow(), 0);
  QTest::keyClick(w.clZones, Qt::Key_Space);
  expected[0] = true;
  EXPECT_EQ(checked(), expected);
  // The row's selection is its tick, whatever made it.
  for (int i = 0; i < n; ++i) EXPECT_EQ(w.clZones->item(i)->isSelected(), bool(expected[std::size_t(i)])) << i;

  boxes_.shown.clear();
  // Rows 0 and 1 are ticked now. Next must count them as chosen zones and go on to the send page
  // without asking for a zone.
  w.btnIntNextClick();
  // The text after << is worked out only when the check fails, and then the list has a front
  // element, so the empty list is never read.
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front().text.toStdString();
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);
}

// The cases share one dialog and build on each other. The choices made run 1, 0, 2, 2, 0, and
// after each one both tabs must show the same choice, whichever tab it was made on.
TEST_F(KeyboardReach, BothTabsShowTheOneRelayChoice) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  TfrmAddBell bell(Main());
  bell.show();
  // A relay zone is picked first, as the choices tested below are the relay's.
  ChooseZone(bell, QStringLiteral("USB Relay 1"));
  const auto toggle = [](QAbstractButton* b) {
    // Goes through the accessible interface, as a screen reader would, and not through click().
    QAccessible::queryAccessibleInterface(b)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  };
  const struct {
    const char* name;
    std::function<void()> choose;
    int choice;  // 0 duration, 1 leave closed, 2 leave open
  } cases[] = {
      {"leave closed clicked on the first tab", [&] { bell.tab1.rbRelayClose->click(); }, 1},
      {"duration by Space on the interval tab", [&] { QTest::keyClick(bell.tab2.rbRelayDuration, Qt::Key_Space); }, 0},
      {"leave open by the assistive toggle on the interval tab", [&] { toggle(bell.tab2.rbRelayOpen); }, 2},
      {"the toggle on the choice made changes nothing", [&] { toggle(bell.tab1.rbRelayOpen); }, 2},
      {"duration by the toggle on the first tab", [&] { toggle(bell.tab1.rbRelayDuration); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.choose();
    for (const TBellEventPages* p : {&bell.tab1, &bell.tab2}) {
      // The order of this array has to match the numbers used for choice, because the index is
      // compared with it.
      const QRadioButton* choices[] = {p->rbRelayDuration, p->rbRelayClose, p->rbRelayOpen};
      for (int i = 0; i < 3; ++i) EXPECT_EQ(choices[i]->isChecked(), i == c.choice) << (p == &bell.tab1 ? "first " : "interval ") << i;
      // The duration can be typed only while the duration choice is the one made, and that too
      // must hold on both tabs.
      EXPECT_EQ(p->teRelayDuration->isEnabled(), c.choice == 0);
    }
  }
}

TEST_F(KeyboardReach, TheAreaScrollsToTheFocusAndAWideWindowIsNotOffscreen) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  const TMainWindowPlacement& p = services_.clientSettings.MainWindowPlacement;
  // The size comes from the client settings' window placement, and at that size the windows below
  // are expected to be wider than the area.
  Main().resize(p.Width, p.Height);
  QApplication::processEvents();
  QMdiArea* area = Main().MdiArea();
  ASSERT_TRUE(Day().SelectSchedule(QStringLiteral("Regular Day")));
  const struct {
    const char* item;
    const char* control;
  } cases[] = {
      {"DailyScheduler1", "Button3"},
      {"CalendarScheduler1", "btnRemoveRange"},
      {"Notifications", "btnMoveDown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.control);
    QMdiSubWindow* sub = Main().OpenChild(QLatin1String(c.item));
    ASSERT_NE(sub, nullptr);
    QApplication::processEvents();
    // Without this the control could be in view from the start, and the test would pass with no
    // scrolling at all.
    ASSERT_GT(sub->width(), area->viewport()->width()) << "the window should be wider than the area";
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(sub);
    ASSERT_NE(window, nullptr);
    // A window that sticks out of the area is still partly visible, so it must not be reported as
    // off screen or invisible.
    EXPECT_FALSE(window->state().offscreen);
    EXPECT_FALSE(window->state().invisible);
    EXPECT_EQ(window->text(QAccessible::Name), sub->widget()->windowTitle());
    auto* control = sub->findChild<QWidget*>(QLatin1String(c.control));
    ASSERT_NE(control, nullptr);
    // A disabled control cannot take the focus, so this failure is reported here and not as a
    // focus problem.
    ASSERT_TRUE(control->isEnabled());
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(Focus(), control);
    QApplication::processEvents();
    // The control's place is worked out in the viewport's own coordinates, and the whole of it has
    // to fit. In a viewport 800 wide, a control 60 wide at x 760 would reach to 819 and fail,
    // though most of it shows.
    const QRect at(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
    EXPECT_TRUE(area->viewport()->rect().contains(at)) << at.x() << "," << at.y() << " in "
                                                       << area->viewport()->width() << "x" << area->viewport()->height();
    CloseChild(QLatin1String(c.item));
    // Scrolled back to the start, since a position left over from this case could bring the next
    // control into view by itself.
    area->horizontalScrollBar()->setValue(0);
    area->verticalScrollBar()->setValue(0);
  }
}

}  // namespace keyboard_test
