// The operator's program as a screen reader and the keyboard meet it: no
// key shows a page whose tab is hidden (nor changes what such a page
// holds), the SIP destination page shows its fields and buttons whole,
// changes away from the focus are told, and windows, links and fields read
// as what they are.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QMdiSubWindow>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QTableView>
#include <QTabBar>
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/alertstate.h"
#include "ui/devicedialogs/addbarix.h"
#include "ui/devicedialogs/addciscoucmphone.h"
#include "ui/devicedialogs/addciscoucmzone.h"
#include "ui/devicedialogs/addmulticast.h"
#include "ui/devicedialogs/addusbdevice.h"
#include "ui/devices/devicemanager.h"
#include "ui/intercom/intercom.h"
#include "ui/main/introduction.h"
#include "ui/main/options.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/actiondialog.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/schedules/adddayschedule.h"
#include "ui/schedules/schedexception.h"
#include "ui/scheduletestutil.h"
#include "ui/sequences/sequencedialogs.h"
#include "ui/sequences/soundsequence.h"
#include "ui/widgets/announce.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/tabs.h"
#include "ui/zones/addzone.h"
#include "ui/zones/zonemanager.h"

namespace screenreader_test {

// A name change as a screen reader hears it: the role and new name of what changed.
struct THeard {
  QAccessible::Role role;
  std::string name;
  bool operator==(const THeard&) const = default;
};
std::vector<THeard> gHeard;
void Listen(QAccessibleEvent* event) {
  if (event->type() != QAccessible::NameChanged) return;
  QAccessibleInterface* face = event->accessibleInterface();
  if (face) gHeard.push_back({face->role(), face->text(QAccessible::Name).toStdString()});
}

class ScreenReader : public TScheduleTest {
 protected:
  void SetUp() override {
    TScheduleTest::SetUp();
    Settings("THWebSecurityLevel=1\n");
    gHeard.clear();
    SetAccessibleListener(Listen);
  }
  void TearDown() override {
    SetAccessibleListener(nullptr);
    TScheduleTest::TearDown();
    gAlertState.Reset();
  }
  void StartShown() {
    ASSERT_NO_FATAL_FAILURE(StartSeeded());
    Main().show();
    Main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
  }
  static QWidget* Focus() { return QApplication::focusWidget(); }
  // A scripted dialog is shown, not run: it takes the keys once active.
  static void Activate(QWidget& dialog) {
    dialog.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &dialog; }));
  }
  static std::string NameOf(QObject* o) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(o);
    return face ? face->text(QAccessible::Name).toStdString() : "<no interface>";
  }
  // The calendar's day cell of date as a screen reader reaches it: the child
  // of the grid of days by the number the grid's own focus events carry.
  static QAccessibleInterface* DayCell(TfrmCalScheduler& cal, const QDate& date) {
    auto* view = cal.cal1->findChild<QTableView*>();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    if (!view || !table) return nullptr;
    const QAbstractItemModel* model = view->model();
    for (int r = 0; r < model->rowCount(); ++r)
      for (int c = 0; c < model->columnCount(); ++c)
        if (cal.cal1->DateOfCell(model->index(r, c)) == date)
          return table->child((r + 1) * (model->columnCount() + 1) + c + 1);
    return nullptr;
  }
  static std::string DayName(TfrmCalScheduler& cal, const QDate& date) {
    QAccessibleInterface* cell = DayCell(cal, date);
    return cell ? cell->text(QAccessible::Name).toStdString() : "<no cell>";
  }
};

}  // namespace screenreader_test

using namespace screenreader_test;

// Each key on the tab strip of a window with a hidden page, then Tab into
// the page: the hidden page is never shown nor entered, and the setting it
// holds stays as stored.
TEST_F(ScreenReader, NoKeyShowsAPageWhoseTabIsHidden) {
  // Web access on: the hidden page's controls would take the keys.
  Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(FreeTcpPort()) + "\n");
  ASSERT_NO_FATAL_FAILURE(StartShown());
  struct TKey {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const TKey keys[] = {
      {"Right", Qt::Key_Right, Qt::NoModifier},
      {"Left", Qt::Key_Left, Qt::NoModifier},
      {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier},
      {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier},
      {"Ctrl+PgDown", Qt::Key_PageDown, Qt::ControlModifier},
      {"Ctrl+PgUp", Qt::Key_PageUp, Qt::ControlModifier},
      {"Right again", Qt::Key_Right, Qt::NoModifier},
  };
  // Works the open dialog's tab strip; each window opens its dialog its own way.
  const auto work = [&](QDialog& d, QTabWidget& tabs) {
    ASSERT_NO_FATAL_FAILURE(Activate(d));
    const int shown = tabs.currentIndex();
    ASSERT_TRUE(tabs.isTabVisible(shown));
    for (const TKey& k : keys) {
      SCOPED_TRACE(k.name);
      tabs.tabBar()->setFocus(Qt::TabFocusReason);
      QTest::keyClick(tabs.tabBar(), k.key, k.modifiers);
      EXPECT_EQ(tabs.currentIndex(), shown);
      QTest::keyClick(Focus() ? Focus() : &d, Qt::Key_Tab);
      for (int i = 0; i < tabs.count(); ++i)
        if (!tabs.isTabVisible(i)) {
          EXPECT_FALSE(tabs.widget(i)->isVisible()) << "page " << i;
          EXPECT_FALSE(Focus() && tabs.widget(i)->isAncestorOf(Focus())) << "focus on " << Focus()->objectName().toStdString();
        }
    }
    // The wheel over the strip steps as the arrow keys do.
    for (int delta : {-120, 120, -120}) {
      const QPointF at = tabs.tabBar()->rect().center();
      QWheelEvent wheel(at, tabs.tabBar()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(tabs.tabBar(), &wheel);
      EXPECT_EQ(tabs.currentIndex(), shown) << "wheel " << delta;
    }
    // A screen reader is told of every tab, hidden ones too, and may press one.
    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(tabs.tabBar());
    ASSERT_NE(strip, nullptr);
    for (int i = 0; i < tabs.count(); ++i) {
      if (tabs.isTabVisible(i)) continue;
      QAccessibleInterface* tab = strip->child(i);
      ASSERT_NE(tab, nullptr) << "tab " << i;
      ASSERT_NE(tab->actionInterface(), nullptr) << "tab " << i;
      tab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      EXPECT_EQ(tabs.currentIndex(), shown) << "pressed tab " << i;
      EXPECT_FALSE(tabs.widget(i)->isVisible()) << "pressed tab " << i;
    }
  };
  struct TWindow {
    const char* name;
    std::function<void()> open;
  };
  const TWindow windows[] = {
      {"Options, the web page hidden",
       [&] {
         dialogs_.answer = [&](QDialog& d) { work(d, *static_cast<TfrmOptions&>(d).PageControl1); };
         Main().Item(QStringLiteral("dxBarButton2"))->trigger();
       }},
      {"Options, the keys that would reach the web page's radios, then OK",
       [&] {
         dialogs_.answer = [&](QDialog& d) {
           auto& o = static_cast<TfrmOptions&>(d);
           ASSERT_NO_FATAL_FAILURE(Activate(d));
           o.PageControl1->tabBar()->setFocus(Qt::TabFocusReason);
           QTest::keyClick(o.PageControl1->tabBar(), Qt::Key_Right);
           for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Space})
             QTest::keyClick(Focus() ? Focus() : &d, key);
           o.Frame11->CustomAdvGlowButton1->click();
         };
         Main().Item(QStringLiteral("dxBarButton2"))->trigger();
       }},
      {"Add Notification without Barix, the inputs page hidden",
       [&] {
         dialogs_.answer = [&](QDialog& d) { work(d, *static_cast<TfrmAddNotification&>(d).PageControl1); };
         QMdiSubWindow* sub = Main().OpenChild(TfrmNotification::ItemName());
         ASSERT_NE(sub, nullptr);
         qobject_cast<TfrmNotification*>(sub->widget())->btnAddNotificationClick();
       }},
      {"Edit Bell, the interval page hidden",
       [&] {
         dialogs_.answer = [&](QDialog& d) { work(d, *static_cast<TfrmAddBell&>(d).PageControl1); };
         TfrmDaySchedule& day = Day();
         ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
         day.ScheduleGrid->selectRow(0);
         day.btnEditClick();
       }},
  };
  for (const TWindow& w : windows) {
    SCOPED_TRACE(w.name);
    const int opened = dialogs_.opened;
    w.open();
    EXPECT_EQ(dialogs_.opened, opened + 1);
    dialogs_.answer = nullptr;
  }
  EXPECT_EQ(gSettings.THWebSecurityLevel(), 1);
  EXPECT_NE(ReadFileText(ini()).find("\nTHWebSecurityLevel=1\n"), std::string::npos);
}

// With SIP destinations on, the page's fields are readable and its buttons
// whole: all in view at the window's own size, and never squeezed (but
// scrolled to) where the main window's area or the operator makes it
// smaller. The fields are named by their captions.
TEST_F(ScreenReader, TheSIPDestinationPageShowsItsFieldsAndButtonsWhole) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  gSettings.Update([](TServerSettings::Values& v) { v.EnableSIPDest = true; });
  // The window opens as large as the main window's area lets it.
  const auto openIn = [&](QSize mainSize) -> QMdiSubWindow* {
    if (QMdiSubWindow* open = Main().Child(QStringLiteral("DeviceManager1"))) {
      open->close();
      EXPECT_TRUE(WaitFor([&] { return !Main().Child(QStringLiteral("DeviceManager1")); }));
    }
    Main().resize(mainSize);
    QApplication::processEvents();
    return Main().OpenChild(QStringLiteral("DeviceManager1"));
  };
  const QSize firstStart = Main().size();
  const QSize screen = Main().screen()->availableGeometry().size();
  const struct {
    const char* name;
    QSize main;
    QSize window;  // empty: as it opened
    bool inView;
  } sizes[] = {
      {"its own size", screen, QSize(680, 625), true},
      {"as opened in the whole screen's main window", screen, QSize(), true},
      {"as opened in the first-start main window", firstStart, QSize(), false},
      {"its least size", firstStart, QSize(500, 375), false},
  };
  const struct {
    const char* field;
    const char* name;
  } fields[] = {
      {"teSIPDestServerIP", "SIP Server/Outbound Proxy:"},
      {"teSIPDestPort", "SIP Server Port:"},
      {"teSIPDelay", "Seconds To Begin Dialing Before Bell Time:"},
      {"teSIPDestDomain", "Domain:"},
      {"teSIPDestFile", "Sound File"},
  };
  const char* const buttons[] = {"btnApplySIPDestServer", "btnAdvancedSIP", "btnSIPDestAdd",  "btnSIPDestEdit",
                                 "btnSIPDestDelete",      "btnTHSIPAdd",    "btnTHSIPEdit",   "btnTHSIPDelete",
                                 "btnSIPDestBrowse",      "btnSIPDestTest", "AdvGlowButton3", "chkSIPDestDontRegister"};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.name);
    QMdiSubWindow* sub = openIn(s.main);
    ASSERT_NE(sub, nullptr);
    auto* dm = qobject_cast<TfrmDeviceManager*>(sub->widget());
    ASSERT_NE(dm, nullptr);
    dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
    if (!s.window.isEmpty()) sub->resize(sub->size() - dm->size() + s.window);
    QApplication::processEvents();
    if (!s.window.isEmpty()) {
      ASSERT_EQ(dm->size(), s.window);
    }
    auto* scroll = dm->findChild<QScrollArea*>(QStringLiteral("sbSIPDestinations"));
    ASSERT_NE(scroll, nullptr);
    const QRect view = scroll->viewport()->rect();
    const auto whole = [&](QWidget* w) {
      const QRect at(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
      return view.contains(at);
    };
    for (const auto& f : fields) {
      auto* w = dm->findChild<QWidget*>(QLatin1String(f.field));
      ASSERT_NE(w, nullptr) << f.field;
      EXPECT_TRUE(w->isVisible()) << f.field;
      EXPECT_GE(w->height(), 18) << f.field;
      EXPECT_GE(w->height(), w->minimumSizeHint().height()) << f.field;
      if (s.inView) {
        EXPECT_TRUE(whole(w)) << f.field;
      }
      EXPECT_EQ(NameOf(w), f.name) << f.field;
    }
    for (const char* name : buttons) {
      auto* b = dm->findChild<QAbstractButton*>(QLatin1String(name));
      ASSERT_NE(b, nullptr) << name;
      EXPECT_TRUE(b->isVisible()) << name;
      EXPECT_GE(b->width(), b->minimumSizeHint().width()) << name;
      EXPECT_GE(b->height(), b->minimumSizeHint().height()) << name;
      if (s.inView) {
        EXPECT_TRUE(whole(b)) << name;
      }
    }
  }
}

// The scheduler item's new caption is told to whoever listens, each time.
TEST_F(ScreenReader, TheSchedulerItemsNewNameIsHeard) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  QAction* item = Main().Item(QStringLiteral("dxSchedulerEnabled"));
  ASSERT_NE(item, nullptr);
  const struct {
    const char* name;
    bool answerYes;
    const char* heard;  // nothing when empty
  } steps[] = {
      {"disable, answered No", false, ""},
      {"disable", true, "Enable Scheduler"},
      {"enable", true, "Disable Scheduler"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    gHeard.clear();
    boxes_.Answer(s.answerYes ? mbYes : mbNo);
    item->trigger();
    const std::vector<THeard> expected =
        *s.heard ? std::vector<THeard>{{QAccessible::MenuItem, s.heard}} : std::vector<THeard>{};
    EXPECT_EQ(gHeard, expected);
  }
}

// Ctrl+Shift+B acts on no window: the status line and a screen reader say
// the bells were stopped, again on a second press.
TEST_F(ScreenReader, StoppingTheBellsByKeysIsReported) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  auto* panel = Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(panel, nullptr);
  // The start's own notes (a machine without a sound device) are shown
  // first, so they cannot land over the report.
  DrainEvents();
  EXPECT_FALSE(panel->text().startsWith(QStringLiteral("Active bells stopped")));
  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE(press);
    gHeard.clear();
    spy_.Clear();
    QTest::keyClick(Focus() ? Focus() : &Main(), Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(spy_.Sent("CALENDARSCHEDULER", "STOPACTIVEBELLS").size(), 1u);
    EXPECT_TRUE(panel->text().startsWith(QStringLiteral("Active bells stopped at "))) << panel->text().toStdString();
    EXPECT_EQ(gHeard, (std::vector<THeard>{{QAccessible::StaticText, panel->text().toStdString()}}));
  }
}

// With the Device Manager open, Alt+N and a notification's letter start it
// (and stop it again), F6 takes the focus to the bar's button and back:
// each step names what the keys reach, and what was started is said.
TEST_F(ScreenReader, ANotificationIsAFewKeysFromTheDeviceManager) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Evacuate',1,0,'','','Evacuate'),('Fire',1,1,'','','Fire');"
                  "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                  "select notificationid,1,3,1,'600' from notification;"));
  Main().DisplayNotificationButtons();
  QMdiSubWindow* devices = Main().OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(devices, nullptr);
  QApplication::processEvents();
  QWidget* inDevices = Focus();
  ASSERT_TRUE(inDevices && devices->isAncestorOf(inDevices));
  auto* panel = Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(panel, nullptr);

  // The menu's item as a screen reader has it.
  const auto item = [](QMenu* menu, QAction* action) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(menu);
    return face ? face->child(int(menu->actions().indexOf(action))) : nullptr;
  };
  const struct {
    const char* name;
    bool running;          // Fire runs when the keys are pressed
    const char* reached;   // the item the menu opens on
    const char* sent;      // the command the keys send
    bool asks;             // Fire asks before it starts
    const char* reported;  // the status line afterwards
  } steps[] = {
      {"start", false, "Evacuate", "ACTIVATEALERT", true, "Notification started: Fire"},
      // The only item that can be chosen while it runs.
      {"stop", true, "Fire", "STOPALERT", false, "Notification stopped: Fire"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    spy_.Clear();
    boxes_.shown.clear();
    gHeard.clear();
    // Key 1: Alt+N opens the menu on its first item that can be chosen,
    // read by its name.
    QTest::keyClick(Focus(), Qt::Key_N, Qt::AltModifier);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu, Main().NotificationsMenu());
    ASSERT_NE(menu->activeAction(), nullptr);
    QAccessibleInterface* reached = item(menu, menu->activeAction());
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->text(QAccessible::Name).toStdString(), s.reached);
    EXPECT_TRUE(reached->state().focused);
    QAction* evacuate = nullptr;
    QAction* fire = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->text() == QStringLiteral("&Evacuate")) evacuate = a;
      if (a->text() == QStringLiteral("&Fire")) fire = a;
    }
    ASSERT_NE(evacuate, nullptr);
    ASSERT_NE(fire, nullptr);
    // One at a time: while Fire runs, the others cannot be chosen.
    EXPECT_EQ(bool(item(menu, evacuate)->state().disabled), s.running);
    QAccessibleInterface* fireItem = item(menu, fire);
    ASSERT_NE(fireItem, nullptr);
    EXPECT_EQ(fireItem->text(QAccessible::Name).toStdString(), "Fire");
    // Only the running one is checkable: one that asks first is not told
    // checked the moment it is chosen, before its question.
    EXPECT_EQ(bool(fireItem->state().checkable), s.running);
    EXPECT_EQ(bool(fireItem->state().checked), s.running);
    // Key 2: its letter; key 3 (Return on the question) where it asks.
    if (s.asks) boxes_.Answer(mbOK);
    QTest::keyClick(menu, Qt::Key_F);
    ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
    Main().activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &Main(); }));
    if (s.asks) {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), "Are you sure you want to launch notification: Fire?");
    } else {
      EXPECT_TRUE(boxes_.shown.empty());
    }
    // A start names the notification by its id as well.
    TXmlAttrs sent{{"NAME", "Fire"}};
    if (std::string(s.sent) == "ACTIVATEALERT")
      sent.emplace_back("NOTIFICATIONID",
                        TNotificationBar::IdOf(Main().InspectorBar1()->Find(QStringLiteral("Fire"))).toStdString());
    EXPECT_EQ(spy_.Sent("NOTIFICATION", s.sent), std::vector<TXmlAttrs>{sent});
    EXPECT_EQ(panel->text().toStdString(), s.reported);
    EXPECT_EQ(gHeard, (std::vector<THeard>{{QAccessible::StaticText, s.reported}}));
    EXPECT_EQ(Main().InspectorBar1()->Find(QStringLiteral("Fire"))->isChecked(), !s.running);
    if (!s.running) {
      ASSERT_TRUE(WaitFor([] { return gAlertState.Active(); }));
    } else {
      ASSERT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
    }
    DrainEvents();
  }

  // F6: to the bar's first button and back where the focus was; with an
  // alert on (a console started it), to the running one's button, which
  // Space stops.
  inDevices->setFocus(Qt::TabFocusReason);
  QTest::keyClick(Focus(), Qt::Key_F6);
  EXPECT_EQ(NameOf(Focus()), "Evacuate");
  QTest::keyClick(Focus(), Qt::Key_F6);
  EXPECT_EQ(Focus(), inDevices);
  sender_.Send(BuildRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "Fire"}}));
  ASSERT_TRUE(WaitFor([] { return gAlertState.Active(); }));
  DrainEvents();
  QTest::keyClick(Focus(), Qt::Key_F6, Qt::ShiftModifier);
  ASSERT_EQ(NameOf(Focus()), "Fire");
  spy_.Clear();
  QTest::keyClick(Focus(), Qt::Key_Space);
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "STOPALERT"), (std::vector<TXmlAttrs>{{{"NAME", "Fire"}}}));
  EXPECT_TRUE(WaitFor([] { return !gAlertState.Active(); }));
  QTest::keyClick(Focus(), Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_EQ(Focus(), inDevices);
}

// Next takes the focus into the page it shows, so the operator hears the
// page's first control (and is not left on a disabled Next).
TEST_F(ScreenReader, TheIntercomWizardsNextMovesTheFocusIntoThePage) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  const struct {
    const char* name;
    TfrmIntercom::TSource source;
    const char* focus;
  } cases[] = {
      {"recording: the record page", TfrmIntercom::TSource::Record, "btnRecord"},
      {"a file to the sound card: the send page", TfrmIntercom::TSource::File, "btnPlayMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QMdiSubWindow* sub = Main().OpenChild(kIntercomItem);
    ASSERT_NE(sub, nullptr);
    auto& w = *qobject_cast<TfrmIntercom*>(sub->widget());
    w.SetSource(c.source);
    w.teFileName->setText(QStringLiteral("/opt/tolvex/sounds/bell.wav"));
    w.btnNext->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(Focus(), w.btnNext);
    QTest::keyClick(w.btnNext, Qt::Key_Space);
    ASSERT_NE(Focus(), nullptr);
    EXPECT_EQ(Focus()->objectName().toStdString(), c.focus);
    EXPECT_TRUE(w.PageControl1->currentWidget()->isAncestorOf(Focus()));
    sub->close();
    ASSERT_TRUE(WaitFor([&] { return !Main().Child(kIntercomItem); }));
  }
}

// What a screen reader reads for a window, a link or a field that had no
// name, the wrong role or no range.
TEST_F(ScreenReader, WindowsLinksAndFieldsReadAsWhatTheyAre) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  // The program starts on the notification bar's area, named.
  ASSERT_NE(Focus(), nullptr);
  EXPECT_EQ(NameOf(Focus()), "Notifications");

  // The PCM zone settings window has its title.
  QMdiSubWindow* pcm = Main().OpenChild(kPCMZoneManagerItem);
  ASSERT_NE(pcm, nullptr);
  std::string pcmTitle;
  dialogs_.answer = [&](QDialog& d) { pcmTitle = NameOf(&d); };
  qobject_cast<TfrmPCMZoneManager*>(pcm->widget())->btnConfigure->click();
  EXPECT_EQ(pcmTitle, "Configure Zones");

  // The Start Time of a sequence's sound reads its range.
  QMdiSubWindow* seq = Main().OpenChild(kSoundSequenceItem);
  ASSERT_NE(seq, nullptr);
  bool read = false;
  dialogs_.answer = [&](QDialog& d) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(static_cast<TfrmAddSound&>(d).teDelay);
    ASSERT_NE(face, nullptr);
    ASSERT_NE(face->valueInterface(), nullptr);
    EXPECT_EQ(face->text(QAccessible::Name).toStdString(), "Start Time:");
    EXPECT_EQ(face->valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(face->valueInterface()->maximumValue().toInt(), 6000);
    EXPECT_EQ(face->valueInterface()->currentValue().toInt(), 0);
    read = true;
  };
  qobject_cast<TfrmSoundSequence*>(seq->widget())->btnAddSoundClick();
  EXPECT_TRUE(read);
  dialogs_.answer = nullptr;

  // The introduction's links read as links and follow when pressed.
  Main().ShowIntroduction();
  auto* intro = qobject_cast<TfrmIntroduction*>(Main().Child(QStringLiteral("dxBarButton9"))->widget());
  ASSERT_NE(intro, nullptr);
  const struct {
    const char* label;
    const char* name;
    std::function<bool()> followed;
  } links[] = {
      {"Label27", "Single Zone (audio will play through sound card only)", [&] { return intro->Page() == 1; }},
      {"Label4", "View Help File", [&] { return !help_.help.empty(); }},
      {"Label6", "Hide Emergency Notification Bar", [&] { return !gSettings.NotifShowBar(); }},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.label);
    intro->ShowPage(0);
    QLabel* label = nullptr;
    for (QLabel* candidate : intro->findChildren<QLabel*>(QLatin1String(l.label)))
      if (candidate->isVisible()) label = candidate;
    ASSERT_NE(label, nullptr);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Link);
    EXPECT_EQ(face->text(QAccessible::Name).toStdString(), l.name);
    ASSERT_NE(face->actionInterface(), nullptr);
    ASSERT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    EXPECT_FALSE(l.followed());
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(l.followed());
  }

  // The introduction's OK, the focus on it, closes the last window open: the
  // focus goes back to where the program starts, not nowhere; with the bar
  // just hidden by the last link, that is the windows' area.
  for (QMdiSubWindow* sub : Main().findChildren<QMdiSubWindow*>())
    if (sub->widget() != intro) sub->close();
  Main().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
  intro->Frame11->CustomAdvGlowButton1->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(Focus(), intro->Frame11->CustomAdvGlowButton1);
  QTest::keyClick(Focus(), Qt::Key_Space);
  ASSERT_TRUE(WaitFor([&] { return !Main().Child(QStringLiteral("dxBarButton9")); }));
  ASSERT_TRUE(WaitFor([] { return Focus() != nullptr; }));
  EXPECT_EQ(NameOf(Focus()), "Windows");
}

// Each day of the calendar is heard with the schedule it follows, an
// exception day as one; the words follow the month shown, a removed
// exception and a changed week, and the cell the arrow keys reach is the
// one the grid's focus names.
TEST_F(ScreenReader, TheCalendarsDaysSayTheScheduleTheyFollowAndTheirExceptions) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("insert into exceptiondate(exceptiondate,dayscheduleid) values ('2024-03-16',-1);"));
  TfrmCalScheduler& cal = Cal();
  cal.RefreshToToday();
  const struct {
    const char* name;
    std::function<void()> change;
    QDate date;
    const char* heard;
  } steps[] = {
      {"a day of the weekly cycle", [] {}, QDate(2024, 3, 14), "14, Regular Day"},
      {"an exception day", [] {}, QDate(2024, 3, 15), "15, exception: Exam Day"},
      {"an exception without bells", [] {}, QDate(2024, 3, 16), "16, exception: No Bells"},
      {"a day before the cycle starts", [] {}, QDate(2024, 3, 5), "5"},
      {"the next month", [&] { cal.cal1->setSelectedDate(QDate(2024, 4, 1)); }, QDate(2024, 4, 1), "1, Regular Day"},
      {"a day of the month before, on the next month's page", [] {}, QDate(2024, 3, 31), "31"},
      {"back, the exception removed",
       [&] {
         cal.cal1->setSelectedDate(QDate(2024, 3, 15));
         cal.RemoveExceptionClick();
       },
       QDate(2024, 3, 15), "15, Exam Day"},
      {"the week changed",
       [&] {
         ASSERT_TRUE(Sql("update standardschedule set dayscheduleid=7 where weekdaynum=5;"));
         cal.RefreshToToday();
       },
       QDate(2024, 3, 14), "14, Assembly"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(DayName(cal, s.date), s.heard);
    QAccessibleInterface* cell = DayCell(cal, s.date);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->role(), QAccessible::Cell);
    ASSERT_NE(cell->tableCellInterface(), nullptr);
    EXPECT_EQ(cell->tableCellInterface()->table(), cell->parent());
    QAccessibleInterface* table = cell->parent();
    EXPECT_EQ(table->tableInterface()->cellAt(cell->tableCellInterface()->rowIndex(),
                                              cell->tableCellInterface()->columnIndex()),
              cell);
    EXPECT_EQ(table->child(table->indexOfChild(cell)), cell);
  }
  // The arrow key moves the grid's current cell; its focus names the new day.
  cal.cal1->setSelectedDate(QDate(2024, 3, 15));
  auto* view = cal.cal1->findChild<QTableView*>();
  view->setFocus(Qt::TabFocusReason);
  QTest::keyClick(view, Qt::Key_Right);
  EXPECT_EQ(cal.cal1->selectedDate(), QDate(2024, 3, 16));
  QAccessibleInterface* focus = QAccessible::queryAccessibleInterface(view)->focusChild();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->text(QAccessible::Name).toStdString(), "16, exception: No Bells");
  EXPECT_TRUE(focus->state().focused);
}

// Setting or removing an exception is said in the status line and heard
// by a screen reader while the focus stays, a day without an exception too;
// the selected day's cell tells its new words as a change of its name.
TEST_F(ScreenReader, SettingAndRemovingExceptionsIsReported) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmCalScheduler& cal = Cal();
  auto* panel = Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(panel, nullptr);
  DrainEvents();
  const auto setException = [&](const char* schedule, std::optional<std::pair<QDate, QDate>> range) {
    dialogs_.answer = [=](QDialog& d) {
      auto& e = static_cast<TfrmSetException&>(d);
      e.PageControl1->setCurrentIndex(range ? 1 : 0);
      QComboBox* list = range ? e.cbRangeSched : e.cbSchedule;
      list->setCurrentIndex(list->findText(QLatin1String(schedule)));
      if (range) {
        e.dtStart->setDate(range->first);
        e.dtEnd->setDate(range->second);
      }
      e.Frame11->CustomAdvGlowButton1->click();
    };
    cal.SetExceptionClick();
    dialogs_.answer = nullptr;
  };
  const auto removeRange = [&](QDate from, QDate to) {
    dialogs_.answer = [=](QDialog& d) {
      auto& e = static_cast<TfrmRemoveException&>(d);
      e.dtStart->setDate(from);
      e.dtEnd->setDate(to);
      e.Frame11->CustomAdvGlowButton1->click();
    };
    cal.RemoveRangeClick();
    dialogs_.answer = nullptr;
  };
  const struct {
    const char* name;
    std::function<void()> act;
    const char* said;
    const char* cell;  // the selected day's new name, heard too; none when empty
  } steps[] = {
      {"set on the selected day", [&] { setException("Assembly", std::nullopt); }, "Exception set on 3/14/2024: Assembly",
       "14, exception: Assembly"},
      {"removed from it", [&] { cal.RemoveExceptionClick(); }, "Exception removed on 3/14/2024", "14, Regular Day"},
      {"removed again", [&] { cal.RemoveExceptionClick(); }, "No exception on 3/14/2024", ""},
      {"set on a range", [&] { setException("No Bells", std::make_pair(QDate(2024, 3, 20), QDate(2024, 3, 21))); },
       "Exception set from 3/20/2024 to 3/21/2024: No Bells", ""},
      {"removed from a range", [&] { removeRange(QDate(2024, 3, 20), QDate(2024, 3, 21)); },
       "Exceptions removed from 3/20/2024 to 3/21/2024", ""},
  };
  cal.cal1->setSelectedDate(QDate(2024, 3, 14));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    gHeard.clear();
    s.act();
    EXPECT_EQ(panel->text().toStdString(), s.said);
    std::vector<THeard> expected;
    if (*s.cell) expected.push_back({QAccessible::Cell, s.cell});
    expected.push_back({QAccessible::StaticText, s.said});
    EXPECT_EQ(gHeard, expected);
  }
  EXPECT_EQ(DayName(cal, QDate(2024, 3, 20)), "20, Assembly");
}

// After a bell is saved (added, added as a run, or edited) the Day
// Scheduler's grid holds the focus on that bell's row, so its focus names
// the bell saved, not the first of the day.
TEST_F(ScreenReader, TheBellJustSavedIsTheGridsCurrentRow) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  const auto fill = [](TfrmAddBell& bell, QTime at) {
    bell.cbZone->setCurrentIndex(bell.cbZone->findText(QStringLiteral("Gym")));
    bell.UpdateSoundTypeList(false);
    bell.dttime->setTime(at);
    bell.SelectType(bell.tab1, TBellEventType::SoundFile);
    bell.tab1.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/bell.wav"));
  };
  const struct {
    const char* name;
    std::function<void()> open;
    std::function<void(TfrmAddBell&)> save;
    const char* heard;
  } cases[] = {
      {"Add and Close", [&] { day.btnAddClick(); },
       [&](TfrmAddBell& bell) {
         fill(bell, QTime(10, 15, 0));
         bell.BitBtn5->click();
       },
       "10:15:00"},
      {"Add and Continue, then Cancel", [&] { day.btnAddClick(); },
       [&](TfrmAddBell& bell) {
         fill(bell, QTime(12, 5, 0));
         bell.BitBtn1->click();
         bell.BitBtn2->click();
       },
       "12:05:00"},
      {"a run at an interval: its first bell", [&] { day.btnAddClick(); },
       [&](TfrmAddBell& bell) {
         bell.PageControl1->setCurrentIndex(1);
         bell.cbZone2->setCurrentIndex(bell.cbZone2->findText(QStringLiteral("Gym")));
         bell.UpdateSoundTypeList(true);
         bell.dtStart->setTime(QTime(13, 0, 0));
         bell.dtEnd->setTime(QTime(13, 20, 0));
         bell.teInterval->setText(QStringLiteral("10"));
         bell.SelectType(bell.tab2, TBellEventType::SoundFile);
         bell.tab2.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/bell.wav"));
         bell.Frame11->CustomAdvGlowButton1->click();
       },
       "13:00:00"},
      {"Edit Bell, the time moved",
       [&] {
         day.ScheduleGrid->selectRow(0);
         day.btnEditClick();
       },
       [&](TfrmAddBell& bell) {
         bell.dttime->setTime(QTime(15, 45, 0));
         bell.BitBtn6->click();
       },
       "15:45:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    day.btnAdd->setFocus(Qt::TabFocusReason);
    dialogs_.answer = [&](QDialog& d) { c.save(static_cast<TfrmAddBell&>(d)); };
    c.open();
    dialogs_.answer = nullptr;
    EXPECT_EQ(Focus(), day.ScheduleGrid);
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(day.ScheduleGrid);
    ASSERT_NE(grid, nullptr);
    QAccessibleInterface* cell = grid->focusChild();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Name).toStdString(), c.heard);
    const int row = day.ScheduleGrid->currentRow();
    ASSERT_GE(row, 0);
    EXPECT_EQ(day.ScheduleGrid->item(row, TfrmDaySchedule::colTime)->text().toStdString(), c.heard);
  }
  // A dialog closed without a save leaves the focus where it was.
  day.btnAdd->setFocus(Qt::TabFocusReason);
  dialogs_.answer = [](QDialog& d) { static_cast<TfrmAddBell&>(d).BitBtn2->click(); };
  day.btnAddClick();
  dialogs_.answer = nullptr;
  EXPECT_EQ(Focus(), day.btnAdd);
}

// The other windows whose list stays open under an add or edit dialog: after
// OK the row saved is the list's current one and the list has the focus,
// so a screen reader's focus event names it. Later rows of a table are
// saved where the first row of the list is not theirs.
TEST_F(ScreenReader, TheRowAnAddOrEditDialogSavedIsItsListsCurrentRow) {
  // The server lists the Barix devices it runs: it runs them from its start.
  Settings("EnableBarix=1\n");
  ASSERT_NO_FATAL_FAILURE(StartShown());
  gSettings.Update([](TServerSettings::Values& v) {
    v.EnableMultiCast = true;
    v.EnableCisco = true;
    v.EnableUSBRelayController = true;
    v.EnableMultipleUSBRelays = true;
  });
  auto* dm = qobject_cast<TfrmDeviceManager*>(Main().OpenChild(QStringLiteral("DeviceManager1"))->widget());
  ASSERT_NE(dm, nullptr);
  const auto dmGrid = [&](const char* name) { return dm->findChild<QTableWidget*>(QLatin1String(name)); };
  const auto dmButton = [&](const char* name) { return dm->findChild<QAbstractButton*>(QLatin1String(name)); };
  const auto select = [](QTableWidget* grid, int column, const QString& key) {
    ASSERT_TRUE(SelectRowByKey(*grid, column, key)) << key.toStdString();
  };
  const auto ok = [](TDeviceDialog& d) { d.Frame11->CustomAdvGlowButton1->click(); };
  using P = TfrmDeviceManager::TPage;

  const struct {
    const char* name;
    std::function<QWidget*()> before;  // shows the list; the button pressed
    std::function<void(QDialog&)> save;
    std::function<QWidget*()> list;
    int column;  // of the grid's key
    const char* key;
  } cases[] = {
      {"a multicast group added",
       [&] {
         dm->ShowFamilyPage(P::MultiCast);
         return dmButton("btnAddMultiCast");
       },
       [&](QDialog& d) {
         auto& m = static_cast<TfrmMulticast&>(d);
         m.teName->setText(QStringLiteral("Yard"));
         m.teIP->setText(QStringLiteral("239.0.0.5"));
         m.tePort->setText(QStringLiteral("5004"));
         m.teInterfaceIP->setText(QStringLiteral("127.0.0.1"));
         m.teTTL->setText(QStringLiteral("32"));
         ok(m);
       },
       [&] { return dmGrid("MultiCastGrid"); }, 0, "Yard"},
      {"another, listed before it",
       [&] { return dmButton("btnAddMultiCast"); },
       [&](QDialog& d) {
         auto& m = static_cast<TfrmMulticast&>(d);
         m.teName->setText(QStringLiteral("Annex"));
         m.teIP->setText(QStringLiteral("239.0.0.6"));
         m.tePort->setText(QStringLiteral("5004"));
         m.teInterfaceIP->setText(QStringLiteral("127.0.0.1"));
         m.teTTL->setText(QStringLiteral("32"));
         ok(m);
       },
       [&] { return dmGrid("MultiCastGrid"); }, 0, "Annex"},
      {"a multicast group renamed",
       [&] {
         select(dmGrid("MultiCastGrid"), 0, QStringLiteral("Annex"));
         return dmButton("btnEditMulticast");
       },
       [&](QDialog& d) {
         auto& m = static_cast<TfrmMulticast&>(d);
         m.teName->setText(QStringLiteral("Zoo"));
         ok(m);
       },
       [&] { return dmGrid("MultiCastGrid"); }, 0, "Zoo"},
      {"a Barix device added",
       [&] {
         dm->ShowFamilyPage(P::Barix);
         return dmButton("btnBarixAddDevice");
       },
       [&](QDialog& d) {
         auto& b = static_cast<TfrmAddBarix&>(d);
         b.teBarixName->setText(QStringLiteral("Stage"));
         b.teBarixIP->setText(QStringLiteral("127.0.0.5"));
         ok(b);
       },
       [&] { return dmGrid("BarixGrid"); }, 0, "Stage"},
      {"another, listed before it",
       [&] { return dmButton("btnBarixAddDevice"); },
       [&](QDialog& d) {
         auto& b = static_cast<TfrmAddBarix&>(d);
         b.teBarixName->setText(QStringLiteral("Office"));
         b.teBarixIP->setText(QStringLiteral("127.0.0.6"));
         ok(b);
       },
       [&] { return dmGrid("BarixGrid"); }, 0, "Office"},
      {"a Barix device moved to another address",
       [&] {
         select(dmGrid("BarixGrid"), 0, QStringLiteral("Stage"));
         return dmButton("btnBarixEditDevice");
       },
       [&](QDialog& d) {
         auto& b = static_cast<TfrmAddBarix&>(d);
         b.teBarixIP->setText(QStringLiteral("127.0.0.7"));
         ok(b);
       },
       [&] { return dmGrid("BarixGrid"); }, 0, "Stage"},
      {"a phone added",
       [&] {
         dm->ShowFamilyPage(P::Cisco);
         return dmButton("btnCiscoPhoneAdd");
       },
       [&](QDialog& d) {
         auto& c = static_cast<TfrmAddCiscoPhone&>(d);
         c.teCiscoName->setText(QStringLiteral("Library"));
         c.teCiscoExtension->setText(QStringLiteral("4001"));
         c.teCiscoIP->setText(QStringLiteral("127.0.0.8"));
         c.teVolume->setText(QStringLiteral("50"));
         ok(c);
       },
       [&] { return dmGrid("grdCiscoPhone"); }, 0, "Library"},
      {"a phone group added",
       [&] { return dmButton("btnCiscoZoneAdd"); },
       [&](QDialog& d) {
         auto& c = static_cast<TfrmAddCiscoZone&>(d);
         c.teCiscoZoneName->setText(QStringLiteral("Wing B"));
         c.teMulticastAddress->setText(QStringLiteral("239.0.0.9"));
         c.teMulticastPort->setText(QStringLiteral("20480"));
         c.teInterface->setText(QStringLiteral("127.0.0.1"));
         c.teTTL->setText(QStringLiteral("32"));
         c.teVolume->setText(QStringLiteral("50"));
         ok(c);
       },
       [&] { return dmGrid("grdCiscoZone"); }, 0, "Wing B"},
      {"a USB relay added: its id is the server's, its serial number finds it",
       [&] {
         dm->ShowFamilyPage(P::USBRelays);
         return dmButton("btnRelayAdd");
       },
       [&](QDialog& d) {
         auto& u = static_cast<TfrmAddUSBDevice&>(d);
         u.teSerialNumber->setText(QStringLiteral("AB12345678"));
         ok(u);
       },
       [&] { return dmGrid("USBGrid"); }, 2, "AB12345678"},
      {"another",
       [&] { return dmButton("btnRelayAdd"); },
       [&](QDialog& d) {
         auto& u = static_cast<TfrmAddUSBDevice&>(d);
         u.teSerialNumber->setText(QStringLiteral("CD12345678"));
         ok(u);
       },
       [&] { return dmGrid("USBGrid"); }, 2, "CD12345678"},
      {"a USB relay's serial number changed",
       [&] {
         select(dmGrid("USBGrid"), 2, QStringLiteral("AB12345678"));
         return dmButton("btnRelayEdit");
       },
       [&](QDialog& d) {
         auto& u = static_cast<TfrmAddUSBDevice&>(d);
         u.teSerialNumber->setText(QStringLiteral("EF12345678"));
         ok(u);
       },
       [&] { return dmGrid("USBGrid"); }, 2, "EF12345678"},
      {"a zone added",
       [&] { return static_cast<TfrmZoneManager*>(Main().OpenChild(kZoneManagerItem)->widget())->btnAddZone; },
       [](QDialog& d) {
         auto& z = static_cast<TfrmAddZone&>(d);
         z.teZoneName->setText(QStringLiteral("Library"));
         z.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmZoneManager*>(Main().OpenChild(kZoneManagerItem)->widget())->ZoneGrid; }, 0,
       "Library"},
      {"a zone renamed",
       [&] {
         auto* zm = static_cast<TfrmZoneManager*>(Main().OpenChild(kZoneManagerItem)->widget());
         select(zm->ZoneGrid, 0, QStringLiteral("Hall"));
         return zm->btnEditZone;
       },
       [](QDialog& d) {
         auto& z = static_cast<TfrmAddZone&>(d);
         z.teZoneName->setText(QStringLiteral("Main Hall"));
         z.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmZoneManager*>(Main().OpenChild(kZoneManagerItem)->widget())->ZoneGrid; }, 0,
       "Main Hall"},
      {"a sound added to a sequence",
       [&] { return static_cast<TfrmSoundSequence*>(Main().OpenChild(kSoundSequenceItem)->widget())->btnAddSound; },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddSound&>(d);
         a.teDelay->setText(QStringLiteral("10"));
         a.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/bell.wav"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmSoundSequence*>(Main().OpenChild(kSoundSequenceItem)->widget())->SoundGrid; }, 0,
       "10"},
      {"another, after it",
       [&] { return static_cast<TfrmSoundSequence*>(Main().OpenChild(kSoundSequenceItem)->widget())->btnAddSound; },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddSound&>(d);
         a.teDelay->setText(QStringLiteral("20"));
         a.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/chime.wav"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmSoundSequence*>(Main().OpenChild(kSoundSequenceItem)->widget())->SoundGrid; }, 0,
       "20"},
      {"the first moved after the other",
       [&] {
         auto* w = static_cast<TfrmSoundSequence*>(Main().OpenChild(kSoundSequenceItem)->widget());
         w->SoundGrid->selectRow(0);
         return w->btnEditSound;
       },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddSound&>(d);
         a.teDelay->setText(QStringLiteral("30"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmSoundSequence*>(Main().OpenChild(kSoundSequenceItem)->widget())->SoundGrid; }, 0,
       "30"},
      {"a PCM zone code added",
       [&] { return static_cast<TfrmPCMZoneManager*>(Main().OpenChild(kPCMZoneManagerItem)->widget())->btnAddCode; },
       [](QDialog& d) {
         static_cast<TfrmPCMAddZoneCode&>(d).tePCMZoneCode->setText(QStringLiteral("55"));
         static_cast<TfrmPCMAddZoneCode&>(d).Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmPCMZoneManager*>(Main().OpenChild(kPCMZoneManagerItem)->widget())->ZoneGrid; },
       0, "55"},
      {"another, listed before it",
       [&] { return static_cast<TfrmPCMZoneManager*>(Main().OpenChild(kPCMZoneManagerItem)->widget())->btnAddCode; },
       [](QDialog& d) {
         static_cast<TfrmPCMAddZoneCode&>(d).tePCMZoneCode->setText(QStringLiteral("12"));
         static_cast<TfrmPCMAddZoneCode&>(d).Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmPCMZoneManager*>(Main().OpenChild(kPCMZoneManagerItem)->widget())->ZoneGrid; },
       0, "12"},
      {"a notification added",
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->btnAddNotification; },
       [](QDialog& d) {
         auto& n = static_cast<TfrmAddNotification&>(d);
         n.teNotificationName->setText(QStringLiteral("Fire"));
         n.teImage->setText(QStringLiteral("fire.bmp"));
         n.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->cbNotification; },
       0, "Fire"},
      {"a day schedule added", [&] { return Day().btnAddNotification; },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddDaySchedule&>(d);
         a.teScheduleName->setText(QStringLiteral("Field Trip"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return Day().cbSchedule; }, 0, "Field Trip"},
      {"a day schedule renamed",
       [&] {
         EXPECT_TRUE(Day().SelectSchedule(QStringLiteral("Assembly")));
         return Day().btnRenameDay;
       },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddDaySchedule&>(d);
         a.teScheduleName->setText(QStringLiteral("Pep Rally"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return Day().cbSchedule; }, 0, "Pep Rally"},
      {"a step added",
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->btnAddAction; },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddAction&>(d);
         a.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/bell.wav"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->ActionGrid; },
       0, "1"},
      {"another, after it",
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->btnAddAction; },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddAction&>(d);
         a.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/chime.wav"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->ActionGrid; },
       0, "2"},
      {"the first step edited",
       [&] {
         auto* w = static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget());
         w->ActionGrid->selectRow(0);
         return w->btnEditAction;
       },
       [](QDialog& d) {
         auto& a = static_cast<TfrmAddAction&>(d);
         a.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/end.wav"));
         a.Frame11->CustomAdvGlowButton1->click();
       },
       [&] { return static_cast<TfrmNotification*>(Main().OpenChild(TfrmNotification::ItemName())->widget())->ActionGrid; },
       0, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
    QWidget* button = c.before();
    ASSERT_NE(button, nullptr);
    // A button of a tab page out of sight is reached with its page.
    FocusField(button);
    ASSERT_EQ(Focus(), button);
    bool asked = false;
    dialogs_.answer = [&](QDialog& d) {
      asked = true;
      c.save(d);
    };
    static_cast<QAbstractButton*>(button)->click();
    dialogs_.answer = nullptr;
    ASSERT_TRUE(asked);
    EXPECT_FALSE(dialogs_.stillOpen);
    QWidget* list = c.list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Focus(), list);
    if (auto* grid = qobject_cast<QTableWidget*>(list)) {
      // The server lists some devices only once it has taken them up; its
      // event has the grid drawn again then.
      const auto current = [&] {
        const QTableWidgetItem* item = grid->item(grid->currentRow(), c.column);
        return item ? item->text().toStdString() : std::string();
      };
      WaitFor([&] { return current() == c.key; });
      const int row = grid->currentRow();
      ASSERT_GE(row, 0);
      ASSERT_NE(grid->item(row, c.column), nullptr);
      EXPECT_EQ(grid->item(row, c.column)->text().toStdString(), c.key);
      EXPECT_TRUE(grid->selectionModel()->isRowSelected(row, QModelIndex()));
    } else {
      EXPECT_EQ(static_cast<QComboBox*>(list)->currentText().toStdString(), c.key);
    }
  }
}

// A list with nothing in it is a grid of no rows to a screen reader, not a
// row of blank cells.
TEST_F(ScreenReader, EmptyListsExposeNoRows) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  gSettings.Update([](TServerSettings::Values& v) {
    v.EnableSIPDest = true;
    v.EnableSIP = true;
  });
  QMdiSubWindow* sub = Main().OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto* dm = qobject_cast<TfrmDeviceManager*>(sub->widget());
  ASSERT_NE(dm, nullptr);
  QMdiSubWindow* steps = Main().OpenChild(TfrmNotification::ItemName());
  ASSERT_NE(steps, nullptr);
  const struct {
    QWidget* window;
    const char* grid;
    std::function<void()> show;
  } grids[] = {
      {dm, "sipdestgrid", [&] { dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations); }},
      {dm, "THSIPExtensionGrid", [&] { dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations); }},
      {dm, "LocalSIPExtensionGrid", [&] { dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions); }},
      {dm, "AllowedSipExtensionGrid", [&] { dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions); }},
      {steps->widget(), "ActionGrid", [] {}},
      {steps->widget(), "PostActionGrid", [] {}},
  };
  for (const auto& g : grids) {
    SCOPED_TRACE(g.grid);
    g.show();
    auto* grid = g.window->findChild<QTableWidget*>(QLatin1String(g.grid));
    ASSERT_NE(grid, nullptr);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(grid);
    ASSERT_NE(face, nullptr);
    ASSERT_NE(face->tableInterface(), nullptr);
    EXPECT_EQ(face->tableInterface()->rowCount(), 0);
    EXPECT_GT(face->tableInterface()->columnCount(), 0);
  }
}

// A row deleted from the Zone Manager, the Day Scheduler or the
// Notifications window goes from under the focus, which stays on the
// button: the status line says what went, and a screen reader hears it.
TEST_F(ScreenReader, DeletesInTheZoneScheduleAndNotificationWindowsAreSaid) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("insert into dayschedule(dayscheduleid,schedulename) values (20,'Field Trip');"
                  "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Fire',1,0,'','','Fire'),('Drill',1,0,'','','Drill');"
                  "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                  "select notificationid,1,3,1,'5' from notification where name='Fire';"));
  auto* panel = Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(panel, nullptr);
  QMdiSubWindow* zoneSub = Main().OpenChild(kZoneManagerItem);
  ASSERT_NE(zoneSub, nullptr);
  auto& zm = *qobject_cast<TfrmZoneManager*>(zoneSub->widget());
  TfrmDaySchedule& day = Day();
  QMdiSubWindow* notificationSub = Main().OpenChild(TfrmNotification::ItemName());
  ASSERT_NE(notificationSub, nullptr);
  auto& n = *qobject_cast<TfrmNotification*>(notificationSub->widget());
  const struct {
    const char* name;
    std::function<void()> act;
    const char* said;
  } cases[] = {
      {"a zone",
       [&] {
         zm.LoadZoneGrid(QStringLiteral("Gym"));
         zm.btnDeleteZoneClick();
       },
       "Removed: Gym"},
      {"a day schedule",
       [&] {
         ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Field Trip")));
         day.btnDeleteDayClick();
       },
       "Removed: Field Trip"},
      {"two bells",
       [&] {
         ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
         day.ScheduleGrid->clearSelection();
         day.ScheduleGrid->setRangeSelected(
             QTableWidgetSelectionRange(0, 0, 1, day.ScheduleGrid->columnCount() - 1), true);
         day.btnRemoveClick();
       },
       "Removed: 08:00:00 Hall, 08:05:00 Hall"},
      {"a notification's step",
       [&] {
         n.LoadNotificationList(QStringLiteral("Fire"));
         n.DeleteAction(false);
       },
       "Removed: Step 1: Sleep 5 Seconds"},
      {"a notification",
       [&] {
         n.LoadNotificationList(QStringLiteral("Drill"));
         n.btnDeleteNotificationClick();
       },
       "Removed: Drill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.shown.clear();
    boxes_.Answer(mbOK);
    gHeard.clear();
    c.act();
    // The question only: nothing was refused.
    EXPECT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(panel->text().toStdString(), c.said);
    const THeard said{QAccessible::StaticText, c.said};
    EXPECT_NE(std::find(gHeard.begin(), gHeard.end(), said), gHeard.end());
  }
  EXPECT_EQ(SqlValue("select count(*) from zone where zonename='Gym'"), "0");
  EXPECT_EQ(Bells("scheduleid=0 and scheduletime in ('08:00:00','08:05:00')"), 0);
  EXPECT_EQ(SqlValue("select group_concat(name) from notification"), "Fire");
}

// The last day schedule deleted by keys: the focus leaves the Delete button
// it switched off for the Add button beside it, not for a control further
// on that a screen reader would read as the delete's result.
TEST_F(ScreenReader, DeletingTheLastDayScheduleLeavesTheFocusOnAdd) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("delete from standardschedule; delete from exceptiondate; delete from scheduleitem;"
                  "delete from dayschedule where schedulename<>'Assembly';"));
  TfrmDaySchedule& day = Day();
  day.LoadDayScheduleList(QString(), QString());
  ASSERT_EQ(day.cbSchedule->count(), 1);
  day.btnDeleteDay->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(Focus(), day.btnDeleteDay);
  boxes_.Answer(mbOK);
  QTest::keyClick(day.btnDeleteDay, Qt::Key_Space);
  EXPECT_EQ(SqlValue("select count(*) from dayschedule"), "0");
  EXPECT_FALSE(day.btnDeleteDay->isEnabled());
  EXPECT_EQ(Focus(), day.btnAddNotification) << (Focus() ? Focus()->objectName().toStdString() : "<none>");
}
