// What a screen reader hears each field, list and grid called: the caption
// the window shows for it, read through the accessibility interface of the
// real windows over the real server; and where the SIP dialogs put the
// keyboard focus when they open.
#include <QAccessible>
#include <QApplication>
#include <QMdiSubWindow>
#include <QAbstractSpinBox>
#include <QAccessibleTextInterface>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>

#include <functional>
#include <map>
#include <memory>

#include "ui/devicedialogs/sipdialogs.h"
#include "ui/devicetestutil.h"
#include "ui/intercom/intercom.h"
#include "ui/notifications/actiondialog.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationsettings.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/schedules/addbell.h"
#include "ui/schedules/schedexception.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/schedules/standsched.h"
#include "ui/sequences/soundsequence.h"
#include "ui/zones/assigndevices.h"
#include "ui/zones/zonemanager.h"

namespace captionnames_test {

// Opens the program's real windows and dialogs and checks the names the accessibility interface
// gives for their controls, along with combo box values, tab order and first focus. CaptionNames
// turns a label such as "Add Bell" into a live window: Window looks in its cache and calls
// OpenWindow only for a label not yet seen. The tests then either compare a table of controls with
// their captions or walk the widgets of each window looking for ones without a proper name. Every
// name is read through HeardName. Dialogs are shown without blocking and stay alive until
// TearDown, so pointers to them can be shared between table rows.
QString HeardName(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  // A widget without an accessibility interface gives an empty name and so counts as unnamed in
  // the checks below.
  return a ? a->text(QAccessible::Name) : QString();
}

// Labels passed to Window are the test's own: most equal the window's title, while those with an
// addition in brackets tell apart pages or dialogs that would otherwise read alike.
class CaptionNames : public DeviceManager {
 protected:
  void SetUp() override {
    DeviceManager::SetUp();
    // Zones to manage: the zone windows open only with an output of several.
    Settings("[MultiCast]\nEnableMultiCast=1\n");
    ASSERT_FALSE(Start());
    // The notification is called Fire because OpenWindow asks for it by that name when it opens
    // the edit and action dialogs.
    ASSERT_TRUE(Sql("insert into zone(zonename,enabled) values ('Hall',1);"
                    "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                    "('Fire',1,0,'','','Fire');"));
  }
  void TearDown() override {
    // The dialogs were made with references to the main window or to windows inside it, so they
    // must be destroyed before the base class takes those down.
    owned_.clear();
    DeviceManager::TearDown();
  }

  // Gives null when the window does not open. The callers pass that on, and the tests' ASSERT on
  // the window reports it.
  QWidget* Child(const QString& item) {
    QMdiSubWindow* sub = Main().OpenChild(item);
    return sub ? sub->widget() : nullptr;
  }
  template <class T>
  T* ChildAs(const QString& item) {
    return qobject_cast<T*>(Child(item));
  }
  // A dialog of the test's, shown as its opener would show it.
  QWidget* Shown(QDialog* dialog) {
    // Ownership passes here, which is why OpenWindow can create dialogs with a bare new and forget
    // them.
    owned_.emplace_back(dialog);
    // show() and not exec(): the call returns at once and the test goes on with the dialog open.
    dialog->show();
    QApplication::processEvents();
    return dialog;
  }
  // Takes a maker and not a finished dialog, because each device dialog needs a view of the device
  // manager, and that window has to be opened first. The view is handed over to the dialog.
  QWidget* DeviceDialog(const std::function<QDialog*(std::unique_ptr<TDeviceDialogView>)>& make) {
    TfrmDeviceManager* dm = Open();
    return dm ? Shown(make(DeviceManagerView(*dm))) : nullptr;
  }
  // The argument that puts a device dialog in its add mode; the barred dialogs below differ only
  // in this and the class made.
  static QVariantMap Adding() { return {{QStringLiteral("openadd"), true}}; }
  // Edit mode on a device the server does not have: the dialog is only looked at.
  static QVariantMap Editing() { return {{QStringLiteral("openadd"), false}}; }

  // The windows and dialogs of the table by the names it gives them.
  QWidget* Window(const std::string& name) {
    // Table rows for one window share it, so a table of many controls opens each window once. A
    // null result is kept as well: a window that failed to open is not tried again within the
    // test.
    const auto found = windows_.find(name);
    if (found != windows_.end()) return found->second;
    QWidget* w = OpenWindow(name);
    // Only the first request opens the window; later ones get it in whatever state the test has
    // left it, with the combo choices or the page last set.
    windows_[name] = w;
    return w;
  }

  // Looks up but does not own: dialogs belong to owned_, and the other windows to the program.
  std::map<std::string, QWidget*> windows_;
  std::vector<std::unique_ptr<QDialog>> owned_;

 private:
  // Matches the label exactly, one comparison after another. A label it does not know ends in
  // null, which shows up as a failed ASSERT in the test and not as a skipped window.
  QWidget* OpenWindow(const std::string& name) {
    TfrmNotification* notifications = nullptr;
    // The notification dialogs are made with a reference to the Notifications window, so every
    // label containing the word opens that window first.
    if (name.find("Notification") != std::string::npos)
      notifications = qobject_cast<TfrmNotification*>(Child(TfrmNotification::ItemName()));
    if (name == "Add Local SIP Extension")
      return DeviceDialog([](auto view) { return new TfrmAddLocalSIPExtension(std::move(view), Adding()); });
    if (name == "Add Allowed Extension")
      return DeviceDialog([](auto view) { return new TAddAllowedExtension(std::move(view), Adding()); });
    if (name == "Add Extension")
      return DeviceDialog([](auto view) { return new TfrmAddDestExt(std::move(view), Adding()); });
    if (name == "Add SIP Extension")
      return DeviceDialog([](auto view) { return new TfrmAddTHSIPExtension(std::move(view), Adding()); });
    if (name == "Advanced SIP Settings (extensions)")
      return DeviceDialog([](auto view) { return new TfrmSIPAdvancedSettings(std::move(view), {}); });
    if (name == "Advanced SIP Settings (destinations)")
      return DeviceDialog([](auto view) { return new TfrmAdvancedSIP(std::move(view), {}); });
    if (name == "Edit Local SIP Extension")
      return DeviceDialog([](auto view) { return new TfrmAddLocalSIPExtension(std::move(view), Editing()); });
    if (name == "Edit Allowed Extension")
      return DeviceDialog([](auto view) { return new TAddAllowedExtension(std::move(view), Editing()); });
    if (name == "Edit Extension")
      return DeviceDialog([](auto view) { return new TfrmAddDestExt(std::move(view), Editing()); });
    if (name == "Edit SIP Extension")
      return DeviceDialog([](auto view) { return new TfrmAddTHSIPExtension(std::move(view), Editing()); });
    if (name == "Add Bell") return Shown(new TfrmAddBell(Main()));
    if (name == "Device Manager") return Open();
    // The family pages show one at a time: each is opened on its own page.
    const struct {
      const char* name;
      TfrmDeviceManager::TPage page;
    } pages[] = {
        {"Device Manager (sound card)", TfrmDeviceManager::TPage::SoundCard},
        {"Device Manager (SIP extensions)", TfrmDeviceManager::TPage::SIPExtensions},
        {"Device Manager (SIP destinations)", TfrmDeviceManager::TPage::SIPDestinations},
    };
    // The page is turned only here, on the first request. Window returns a cached label without
    // coming back, so after another page has been shown, asking again for an earlier label does
    // not turn back to it.
    for (const auto& p : pages)
      if (name == p.name) {
        TfrmDeviceManager* dm = Open();
        if (dm) dm->ShowFamilyPage(p.page);
        return dm;
      }
    if (name == "Calendar Scheduler") return Child(kCalendarItem);
    if (name == "Day Scheduler") return Child(kDaySchedulerItem);
    if (name == "Zone Manager") return Child(kZoneManagerItem);
    if (name == "Sound Sequences") return Child(kSoundSequenceItem);
    if (name == "Intercom Wizard") return Child(kIntercomItem);
    if (name == "Assign Devices To Zone") {
      // The assign dialog works on the Zone Manager and takes it by reference, so that window is
      // opened first; if it fails, no dialog is made.
      auto* zones = ChildAs<TfrmZoneManager>(kZoneManagerItem);
      return zones ? Shown(new TfrmAssignDevices(Main(), *zones)) : nullptr;
    }
    if (name == "Set Weekly Schedule") return Shown(new TfrmSetWeekly(Main()));
    if (name == "Set Exception") {
      auto* d = new TfrmSetException(Main());
      // Set before the dialog is shown, so the date is already there when it opens.
      d->exceptiondate = QDate(2026, 3, 2);
      return Shown(d);
    }
    if (name == "Remove Exception Range") {
      auto* d = new TfrmRemoveException(Main());
      d->exceptiondate = QDate(2026, 3, 2);
      return Shown(d);
    }
    if (name == "Notifications") return notifications;
    // Reached only by labels not matched so far: the remaining dialogs need the Notifications
    // window, and an unknown label without that word also leaves here.
    if (!notifications) return nullptr;
    if (name == "Add Notification") return Shown(new TfrmAddNotification(*notifications, true, {}));
    if (name == "Edit Notification")
      return Shown(new TfrmAddNotification(*notifications, false, QStringLiteral("Fire")));
    if (name == "Add Notification Action")
      return Shown(new TfrmAddAction(*notifications, true, false, QStringLiteral("Fire"), -1));
    if (name == "Notification Settings") return Shown(new TfrmNotificationSettings(*notifications));
    return nullptr;
  }
};

}  // namespace captionnames_test

using namespace captionnames_test;

TEST_F(CaptionNames, EveryFieldListAndGridIsNamedAfterItsCaption) {
  // One grid's caption contains the program's name, so the expected text is built from the same
  // variable and not written out.
  const QString program = QString::fromStdString(gProgramName);
  const struct {
    const char* window;
    const char* control;  // its object name; empty for the window itself
    QString name;
    bool startsWith = false;  // the caption goes on with changing words
  } cases[] = {
      {"Add Local SIP Extension", "teSIPExtension", "SIP Extension:"},
      {"Add Local SIP Extension", "teSIPPassword", "Extension Password:"},
      {"Add Local SIP Extension", "teSIPLocalPort", "Local Port Number:"},
      {"Add Local SIP Extension", "teSIPAuthName", "Authorization Name:"},
      {"Add Local SIP Extension", "teSIPDisplayName", "Display Name:"},
      {"Add Local SIP Extension", "teConnectSoundFile", "Sound File:"},
      {"Add Local SIP Extension", "teAmplification", "Page Amplification:"},
      {"Add Local SIP Extension", "teSIPServerIP", "SIP Server IP/Host Name:"},
      {"Add Local SIP Extension", "teSIPServerPort", "SIP Server Port:"},
      {"Add Local SIP Extension", "cbzone", "Page zone:"},
      {"Add Local SIP Extension", "cbaoemerg", "Launch emergency notification:"},
      {"Add Local SIP Extension", "tePageAnnounceFile", "Play page announce tone:"},
      {"Add Allowed Extension", "teExtension", "Extension:"},
      {"Add Extension", "teExtension", "Extension:"},
      {"Add Extension", "teExtName", "Name:"},
      {"Add SIP Extension", "teSIPExtension", "SIP User ID/Extension:"},
      {"Add SIP Extension", "teSIPAuthName", "Authorization Name:"},
      {"Add SIP Extension", "teSIPDisplayName", "Display Name:"},
      {"Add SIP Extension", "teSIPPassword", "Extension Password:"},
      {"Add SIP Extension", "teSIPLocalPort", "Local Port Number:"},
      {"Advanced SIP Settings (extensions)", "tePCRTPPort", "RTP Port:"},
      {"Advanced SIP Settings (extensions)", "tePCUDPPort", "UDP Port:"},
      {"Advanced SIP Settings (extensions)", "teBarixUDPPort", "UDP Port:"},
      {"Advanced SIP Settings (extensions)", "teBarixRTPPort", "RTP Port:"},
      {"Advanced SIP Settings (extensions)", "teBarixSIPPCMPort", "UDP Port:"},
      {"Advanced SIP Settings (extensions)", "teSIPCodeTimeout", "SIP Code Timeout:"},
      {"Advanced SIP Settings (extensions)", "teSIPPageTimeout", "SIP Page Timeout:"},
      {"Advanced SIP Settings (destinations)", "tePreDelay", "Delay Before Playing WAV file (in milliseconds):"},
      {"Advanced SIP Settings (destinations)", "tePacketLength", "Packet Length (milliseconds)"},
      {"Advanced SIP Settings (destinations)", "teSIPDestOutboundProxy", "Route:"},
      {"Device Manager", "cbDeviceType", "Sound Device Type:"},
      {"Device Manager", "cbDevices", "Sound Device:"},
      {"Device Manager", "teSCFileName", "Sound File"},
      {"Device Manager", "teMultiCastFile", "Sound File"},
      {"Device Manager", "tesipserverip", "SIP Server/Outbound Proxy:"},
      {"Device Manager", "teSIPServerPort", "SIP Server Port:"},
      {"Device Manager", "teSIPDomain", "Domain:"},
      {"Device Manager", "LocalSIPExtensionGrid", "Local SIP Extensions"},
      {"Device Manager", "AllowedSipExtensionGrid", "Allowed Extensions"},
      {"Device Manager", "sipdestgrid", "SIP Destinations"},
      {"Device Manager", "THSIPExtensionGrid", program + " SIP Extensions"},
      {"Device Manager", "MultiCastGrid", "Multicast Groups"},
      {"Device Manager", "grdCiscoPhone", "Phones"},
      {"Device Manager", "grdCiscoZone", "Groups"},
      {"Set Weekly Schedule", "cbMonday", "Monday:"},
      {"Set Weekly Schedule", "cbTuesday", "Tuesday:"},
      {"Set Weekly Schedule", "cbWednesday", "Wednesday:"},
      {"Set Weekly Schedule", "cbThursday", "Thursday:"},
      {"Set Weekly Schedule", "cbFriday", "Friday:"},
      {"Set Weekly Schedule", "cbSaturday", "Saturday:"},
      {"Set Weekly Schedule", "cbSunday", "Sunday:"},
      {"Set Weekly Schedule", "cbSunday3", "Sunday:"},
      {"Set Weekly Schedule", "dtStart", "Schedule Start Date:"},
      {"Set Weekly Schedule", "cbWeekNum", "Select Week Number:"},
      {"Set Exception", "cbSchedule", "Bell Schedule:"},
      {"Set Exception", "cbRangeSched", "Bell Schedule:"},
      {"Set Exception", "dtStart", "Start Date:"},
      {"Set Exception", "dtEnd", "End Date:"},
      {"Remove Exception Range", "dtStart", "Start Date:"},
      {"Remove Exception Range", "dtEnd", "End Date:"},
      {"Add Local SIP Extension", "", "Add Local SIP Extension"},
      {"Edit Local SIP Extension", "", "Edit Local SIP Extension"},
      {"Add Allowed Extension", "", "Add Allowed Extension"},
      {"Edit Allowed Extension", "", "Edit Allowed Extension"},
      {"Add Extension", "", "Add Extension"},
      {"Edit Extension", "", "Edit Extension"},
      {"Add SIP Extension", "", "Add SIP Extension"},
      {"Edit SIP Extension", "", "Edit SIP Extension"},
      {"Add Bell", "cbSoundType", "Event Type:"},
      {"Add Bell", "cbSoundType2", "Event Type:"},
      {"Add Bell", "cbSequence", "Sound Sequence:"},
      {"Add Bell", "cbBarixCommand", "Action:"},
      {"Add Bell", "cbPlayList", "Play List:"},
      {"Device Manager", "cbRelayType", "Relay Device Type:"},
      {"Device Manager", "cbRelayNum", "Relay Number:"},
      {"Device Manager", "cbMultipleUSBRelayNum", "Relay Number:"},
      {"Add Notification", "", "Add Notification"},
      {"Add Notification", "teNotificationName", "Notification Name:"},
      {"Add Notification", "chkEnabled", "Enabled:"},
      {"Add Notification", "chkConfirm", "Show Confirmation:"},
      {"Add Notification", "teSIPCode", "SIP Code:"},
      {"Add Notification", "teImage", "Notification Image:"},
      {"Edit Notification", "", "Edit Notification"},
      {"Edit Notification", "chkEnabled", "Enabled:"},
      {"Add Notification Action", "cbZone", "Zone:"},
      {"Add Notification Action", "cbCommand", "Command:"},
      {"Add Notification Action", "teSoundFile", "Sound File:"},
      {"Notification Settings", "teSIPNotifStopCode", "SIP Notification Stop Code:"},
      {"Notification Settings", "teBarixTCPPort", "TCP Port:"},
      {"Notifications", "cbNotification", "Notifications:"},
      {"Notifications", "ActionGrid", "Notification Steps:"},
      {"Notifications", "PostActionGrid", "Post-Notification Steps:"},
      {"Calendar Scheduler", "cbZone", "Zone:"},
      {"Calendar Scheduler", "ScheduleGrid", "Selected Date: ", true},
      {"Calendar Scheduler", "qt_calendar_calendarview", "Calendar Scheduler"},
      {"Calendar Scheduler", "cal1", "Calendar Scheduler"},
      {"Calendar Scheduler", "qt_calendar_prevmonth", "Previous Month"},
      {"Calendar Scheduler", "qt_calendar_nextmonth", "Next Month"},
      {"Day Scheduler", "cbSchedule", "Day Schedule:"},
      {"Day Scheduler", "ScheduleGrid", "Day Scheduler"},
      {"Zone Manager", "ZoneGrid", "Zone List:"},
      {"Zone Manager", "DeviceGrid", "Devices in Zone:"},
      {"Assign Devices To Zone", "lbavaildevices", "Available Devices:"},
      {"Assign Devices To Zone", "lbassigneddevices", "Devices in Zone:"},
      {"Assign Devices To Zone", "btnAdd", "Move To Zone"},
      {"Assign Devices To Zone", "btnRemove", "Move To Available Devices"},
      {"Sound Sequences", "cbSequence", "Sound Sequence:"},
      {"Sound Sequences", "SoundGrid", "Sounds In Sequence"},
      {"Intercom Wizard", "teFileName", "Play Message From File"},
      {"Intercom Wizard", "clZones", "Select Zones To Send Message To:"},
  };
  for (const auto& c : cases) {
    // Goes into each message, for example "Add Bell / cbSequence", since a bare mismatch of two
    // captions would not tell which row failed.
    const std::string where = std::string(c.window) + " / " + c.control;
    QWidget* window = Window(c.window);
    ASSERT_NE(window, nullptr) << where;
    // findChild also finds controls that are hidden or on a page not shown, so the plain "Device
    // Manager" rows can cover fields of several pages without turning to them.
    QWidget* control = *c.control ? window->findChild<QWidget*>(QLatin1String(c.control)) : window;
    ASSERT_NE(control, nullptr) << where;
    const QString heard = HeardName(control);
    // The caption alone is not enough here: "Selected Date: " must be followed by something, so a
    // heard name equal to the prefix fails.
    if (c.startsWith)
      EXPECT_TRUE(heard.startsWith(c.name) && heard.size() > c.name.size()) << where << ": " << heard.toStdString();
    else
      EXPECT_EQ(heard.toStdString(), c.name.toStdString()) << where;
  }
}

// A combo box is heard by its caption; what it holds is its value, and its
// text: the desktop's bridge carries no value for a combo box, so a screen
// reader reads a closed box's item from its text alone.
TEST_F(CaptionNames, AComboBoxHoldsItsChoiceAsItsValueAndItsText) {
  const struct {
    const char* window;
    const char* combo;
  } cases[] = {
      {"Set Weekly Schedule", "cbWeekNum"},     {"Device Manager", "cbDeviceType"},
      {"Calendar Scheduler", "cbZone"},         {"Notifications", "cbNotification"},
      {"Add Local SIP Extension", "cbzone"},    {"Add Local SIP Extension", "cbaoemerg"},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(c.window) + " / " + c.combo;
    QWidget* window = Window(c.window);
    ASSERT_NE(window, nullptr) << where;
    auto* box = window->findChild<QComboBox*>(QLatin1String(c.combo));
    ASSERT_NE(box, nullptr) << where;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(a, nullptr) << where;
    EXPECT_EQ(a->role(), QAccessible::ComboBox) << where;
    ASSERT_GE(a->childCount(), 1) << where;
    // The first accessible child must be the box's own list of items, so that a reader going into
    // the box reaches its choices.
    EXPECT_EQ(a->child(0)->object(), box->view()) << where;
    QAccessibleTextInterface* text = a->textInterface();
    ASSERT_NE(text, nullptr) << where;
    // An empty box would run the loop below zero times and pass without checking anything.
    ASSERT_GE(box->count(), 1) << where;
    // Each item in turn, the last one first: the text follows the choice.
    for (int i = box->count() - 1; i >= 0; --i) {
      box->setCurrentIndex(i);
      const std::string item = box->currentText().toStdString();
      EXPECT_EQ(a->text(QAccessible::Value).toStdString(), item) << where << " item " << i;
      EXPECT_EQ(text->text(0, text->characterCount()).toStdString(), item) << where << " item " << i;
      // The name must stay the caption whatever is chosen; a box named after its item would be
      // read twice and never say what it is for.
      EXPECT_NE(a->text(QAccessible::Name).toStdString(), item) << where << " item " << i;
    }
  }
}

TEST_F(CaptionNames, TheSIPDialogsOpenOnTheirFirstFieldWithOKAndCancelAfterTheLast) {
  const struct {
    const char* window;
    const char* first;
  } cases[] = {
      {"Add Local SIP Extension", "teSIPExtension"},
      {"Add Allowed Extension", "teExtension"},
      {"Add Extension", "teExtension"},
      {"Add SIP Extension", "teSIPExtension"},
  };
  for (const auto& c : cases) {
    // The cast gives null both for a window that did not open and for one that is not a device
    // dialog; the checks below need the button bar such a dialog has.
    auto* dialog = qobject_cast<TDeviceDialog*>(Window(c.window));
    ASSERT_NE(dialog, nullptr) << c.window;
    dialog->activateWindow();
    QApplication::processEvents();
    ASSERT_NE(dialog->focusWidget(), nullptr) << c.window;
    // dialog->focusWidget() is the dialog's own record of its focused child, unlike
    // QApplication::focusWidget(), which needs the window to be active.
    EXPECT_EQ(dialog->focusWidget()->objectName().toStdString(), c.first) << c.window;
    // Back from the first field: Cancel, then OK, the last of the round.
    QWidget* first = dialog->focusWidget();
    first->setFocus(Qt::TabFocusReason);
    // Shift+Tab from the first field has to wrap round to the end, so one key press checks that
    // nothing comes before this field and that Cancel is the last stop.
    QTest::keyClick(first, Qt::Key_Backtab);
    EXPECT_EQ(dialog->focusWidget(), dialog->Frame11->CustomAdvGlowButton2) << c.window;
    // Sent to whatever has the focus now, so this step carries on from the one before: from Cancel
    // back to OK.
    QTest::keyClick(dialog->focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(dialog->focusWidget(), dialog->Frame11->CustomAdvGlowButton1) << c.window;
    // Closes the dialog before the next row activates its own. The object remains in owned_, so
    // the cached pointer still points to a living dialog.
    dialog->reject();
  }
}

// Whatever a window shows that takes a value, or lists, is heard by a name,
// and never by the title of the group around it.
TEST_F(CaptionNames, NoShowingFieldOfTheWindowsIsUnnamedOrNamedAfterItsGroup) {
  const char* windows[] = {"Device Manager (sound card)", "Device Manager (SIP extensions)",
                           "Device Manager (SIP destinations)", "Add Local SIP Extension", "Add Allowed Extension",
                           "Add Extension", "Add SIP Extension",
                           "Advanced SIP Settings (extensions)", "Advanced SIP Settings (destinations)",
                           "Set Weekly Schedule", "Set Exception", "Remove Exception Range", "Add Notification",
                           "Edit Notification", "Add Notification Action", "Notification Settings", "Notifications",
                           "Calendar Scheduler", "Day Scheduler", "Zone Manager", "Assign Devices To Zone",
                           "Sound Sequences", "Intercom Wizard"};
  // Each window is examined right after it is opened. The Device Manager labels rely on this,
  // because each one turns to its page when it is first requested.
  for (const char* name : windows) {
    QWidget* window = Window(name);
    ASSERT_NE(window, nullptr) << name;
    // Goes through all descendants, however deep. isVisibleTo then drops those on pages not shown,
    // and it does not depend on the window itself being on screen.
    for (QWidget* w : window->findChildren<QWidget*>()) {
      // A grid's headers are heard as part of the grid.
      if (!w->isVisibleTo(window) || qobject_cast<QHeaderView*>(w)) continue;
      // A button is a control too: one showing an arrow and no text (the
      // calendar's month arrows) needs a name of its own.
      const bool field = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractItemView*>(w) ||
                         qobject_cast<QAbstractButton*>(w) || qobject_cast<QCalendarWidget*>(w);
      // The edit inside a combo or spin box is heard as that box.
      if (!field || qobject_cast<QComboBox*>(w->parentWidget()) || qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
        continue;
      const QString heard = HeardName(w);
      // Only a group box that is the direct parent counts; a field inside a further container has
      // no group here and is checked for an empty name alone.
      const auto* group = qobject_cast<QGroupBox*>(w->parentWidget());
      // Many inner widgets have no object name, so the message adds the class of the widget and of
      // its parent to make it findable.
      const std::string where = std::string(name) + " / " + w->objectName().toStdString() + " " + w->metaObject()->className() + " in " + (w->parentWidget() ? w->parentWidget()->metaObject()->className() : "");
      // Trimmed, so a name made of blanks counts as none.
      EXPECT_FALSE(heard.trimmed().isEmpty()) << where;
      // A grid alone in its group is captioned by the group's title.
      if (group && !qobject_cast<QAbstractItemView*>(w)) {
        // Fields that borrow the group's title would all be heard alike, and none would say which
        // of the group's values it holds.
        EXPECT_NE(heard.toStdString(), group->title().toStdString()) << where;
      }
    }
  }
}

// Each stop of a window's Tab round, either way, is heard by a name: a
// scroll area or frame that took the focus was read as a nameless filler.
// Tab and Shift+Tab follow the focus chain, so both ways are walked on it.
TEST_F(CaptionNames, EveryTabStopOfTheWindowsHasAName) {
  // Walks the ring of widgets from the window until it comes back to it. The ring belongs to the
  // whole top-level window and also holds labels and hidden widgets, so only enabled, visible
  // descendants that accept Tab are kept. A widget with a focus proxy is left out because it
  // passes the focus on to another.
  const auto stops = [](QWidget* window, bool forward) {
    std::vector<QWidget*> out;
    for (QWidget* w = forward ? window->nextInFocusChain() : window->previousInFocusChain(); w && w != window;
         w = forward ? w->nextInFocusChain() : w->previousInFocusChain())
      if (window->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window) &&
          !w->focusProxy())
        out.push_back(w);
    return out;
  };
  // A failed ASSERT in here leaves only the lambda, so one window that does not open does not keep
  // the others from being checked.
  const auto sweep = [&](const std::string& name, QWidget* window) {
    ASSERT_NE(window, nullptr) << name;
    for (bool forward : {true, false}) {
      const std::vector<QWidget*> round = stops(window, forward);
      // Without this, a window whose stops were all filtered out would pass with nothing checked.
      EXPECT_FALSE(round.empty()) << name;
      for (QWidget* w : round)
        EXPECT_FALSE(HeardName(w).trimmed().isEmpty())
            << name << (forward ? " (Tab): " : " (Shift+Tab): ") << w->objectName().toStdString() << " "
            << w->metaObject()->className();
    }
  };
  const char* windows[] = {"Add Local SIP Extension", "Edit Local SIP Extension", "Add Allowed Extension",
                           "Add Extension", "Add SIP Extension", "Advanced SIP Settings (extensions)",
                           "Advanced SIP Settings (destinations)", "Set Weekly Schedule", "Set Exception",
                           "Remove Exception Range", "Add Notification", "Edit Notification",
                           "Add Notification Action", "Notification Settings", "Notifications",
                           "Calendar Scheduler", "Day Scheduler", "Zone Manager", "Assign Devices To Zone",
                           "Sound Sequences", "Intercom Wizard", "Add Bell"};
  // The Device Manager is not in this list, since only one of its family pages shows at a time;
  // the loop below takes its pages one by one.
  for (const char* name : windows) sweep(name, Window(name));
  // Every family page of the Device Manager, each shown in turn.
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  using P = TfrmDeviceManager::TPage;
  for (P page : {P::SoundCard, P::MultiCast, P::SIPExtensions, P::SIPDestinations, P::Cisco, P::Players, P::PCClients,
                 P::Barix, P::PagingStation, P::USBRelays, P::Telephone}) {
    // Turned directly and not through Window, whose cache would skip the turning of a page already
    // asked for.
    dm->ShowFamilyPage(page);
    // Lets the page change take effect before the sweep, which keeps only widgets that are visible
    // at that moment.
    QApplication::processEvents();
    // The message carries the page as the number of its enum value.
    sweep("Device Manager page " + std::to_string(int(page)), dm);
  }
}

// The bell editor's every page of events (and each Barix action's page):
// whatever shows that takes a value is heard by its caption, a list never
// by its item nor the event group's title.
TEST_F(CaptionNames, EveryFieldOfEachBellEventPageIsNamedByItsCaption) {
  auto* dialog = qobject_cast<TfrmAddBell*>(Window("Add Bell"));
  ASSERT_NE(dialog, nullptr);
  // The two tabs are built alike, but their controls have different names, such as pgEvents and
  // pgEvents2, so each tab is searched on its own.
  for (const char* tab : {"TabSheet1", "TabSheet2"}) {
    auto* sheet = dialog->findChild<QWidget*>(QLatin1String(tab));
    ASSERT_NE(sheet, nullptr) << tab;
    // The tab has to be in front: the check below skips what is not visible in the dialog, and on
    // a hidden tab it would skip every field.
    dialog->PageControl1->setCurrentWidget(sheet);
    auto* pages = sheet->findChild<QStackedWidget*>(QLatin1String(tab) == QLatin1String("TabSheet1")
                                                        ? QStringLiteral("pgEvents")
                                                        : QStringLiteral("pgEvents2"));
    ASSERT_NE(pages, nullptr) << tab;
    // The stack must sit directly in a group box, whose title is the name that no field may be
    // heard by.
    auto* group = qobject_cast<QGroupBox*>(pages->parentWidget());
    ASSERT_NE(group, nullptr) << tab;
    for (int page = 0; page < pages->count(); ++page) {
      pages->setCurrentIndex(page);
      // Matched by the start of the name, so the action list is found on either tab whatever
      // follows that prefix. Pages without one give an empty list.
      const QList<QComboBox*> actions =
          pages->currentWidget()->findChildren<QComboBox*>(QRegularExpression(QStringLiteral("^cbBarixCommand")));
      QComboBox* action = actions.isEmpty() ? nullptr : actions.front();
      // A page with an action list is gone through once for each of its items, and a page without
      // one exactly once, with a as 0.
      for (int a = 0; a < (action ? action->count() : 1); ++a) {
        if (action) action->setCurrentIndex(a);
        // Choosing an event page or an action changes which fields show, so the change must settle
        // before they are collected.
        QApplication::processEvents();
        // Searches the whole tab and not just the current page, so fields outside the stack are
        // checked again on each pass.
        for (QWidget* w : sheet->findChildren<QWidget*>()) {
          if (!w->isVisibleTo(dialog) || qobject_cast<QComboBox*>(w->parentWidget()) ||
              qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
            continue;
          auto* box = qobject_cast<QComboBox*>(w);
          // Limited to fields that take a value; buttons and grids are not looked at here.
          if (!box && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QAbstractSpinBox*>(w)) continue;
          const std::string where = std::string(tab) + " page " + pages->currentWidget()->objectName().toStdString() +
                                    " action " + std::to_string(a) + ": " + w->objectName().toStdString();
          const QString heard = HeardName(w);
          EXPECT_FALSE(heard.trimmed().isEmpty()) << where;
          EXPECT_NE(heard, group->title()) << where;
          // A box without a current text has no item its name could be confused with, and an empty
          // name has already failed above.
          if (box && !box->currentText().isEmpty()) {
            EXPECT_NE(heard, box->currentText()) << where;
          }
        }
      }
    }
  }
}
