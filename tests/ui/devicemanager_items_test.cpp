// The device manager's switches driven the ways a person without a mouse
// drives them, and the Cisco answerer's address and port as the phones need
// them, over the real server.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTcpServer>

#include <functional>

#include "devices/ciscoauthserverthread.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devicedialogs/sipdialogs.h"
#include "ui/devicetestutil.h"

namespace devicemanager_items_test {

// One way of changing a box or radio that is not a mouse click.
struct TDriver {
  const char* name;
  // Changes the button's state once. Used on a radio that is already checked, the press driver
  // would wait its full 20 seconds for a change that cannot come, so callers start from the
  // opposite state.
  std::function<void(QAbstractButton*)> drive;
};

// Returns void because the ASSERT macros need it. A failed one leaves only this helper; the caller
// goes on and fails at its own check of the button.
void DoAccessibleAction(QAbstractButton* b, const QString& action) {
  // The interface belongs to Qt and is not deleted here.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
  ASSERT_NE(a, nullptr);
  QAccessibleActionInterface* actions = a->actionInterface();
  ASSERT_NE(actions, nullptr);
  actions->doAction(action);
}

const TDriver kDrivers[] = {
    {"assistive toggle action", [](QAbstractButton* b) { DoAccessibleAction(b, QAccessibleActionInterface::toggleAction()); }},
    {"assistive press action",
     [](QAbstractButton* b) {
       // Read before the press, since the wait below looks for a change from this state.
       const bool before = b->isChecked();
       DoAccessibleAction(b, QAccessibleActionInterface::pressAction());
       // The press is an animated click that lands on a timer.
       EXPECT_TRUE(QTest::qWaitFor([&] { return b->isChecked() != before; }, 20000));
     }},
    {"space key", [](QAbstractButton* b) { QTest::keyClick(b, Qt::Key_Space); }},
};

class DeviceManagerItems : public DeviceManager {
 protected:
  // The address source and the bind address are shared by the whole process, so both are put back
  // here, also after a test that stopped early.
  void TearDown() override {
    SetLocalAddressSource([] {
      std::string ip;
      GetLocalHostIP(ip);
      return ip;
    });
    SetCiscoAuthBindAddress("0.0.0.0");
    DeviceManager::TearDown();
  }
  // The one request of this command since the last Clear, or "" (and a failure).
  std::string OnlyOne(const std::string& command) {
    // With none or several requests the result is empty, so the caller's comparison fails as well
    // and no missing element is read.
    const std::vector<std::string> sent = SentOf(command);
    EXPECT_EQ(sent.size(), 1u) << command;
    return sent.size() == 1 ? sent[0] : std::string();
  }
};

}  // namespace devicemanager_items_test

using namespace devicemanager_items_test;

TEST_F(DeviceManagerItems, SwitchesDoWhatAClickDoesWhenDrivenWithoutAMouse) {
  // Keeps a Cisco answerer off the machine's outer interfaces; the separate server, mode 1, is
  // chosen as well.
  SetCiscoAuthBindAddress("127.0.0.1");
  Settings("AuthenticationMode=1\n");
  ASSERT_FALSE(Start());
  // Drops what the start sent, so that the loop below sees the requests of the opening window
  // alone.
  watched_->Clear();
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  // The window's own setting of its boxes while it opens tells the server nothing.
  for (const std::string& r : watched_->Requests())
    EXPECT_NE(TRequestReader(r).CommandName().rfind("TOGGLE", 0), 0u) << r;

  struct TSwitch {
    TfrmDeviceManager::TPage page;
    const char* box;
    const char* command;
    const char* attribute;
    // A function, so that the setting is read afresh after each drive instead of once when the
    // table is built.
    std::function<bool()> setting;
  };
  const TSwitch switches[] = {
      {TfrmDeviceManager::TPage::MultiCast, "chkMultiCast", "TOGGLEMULTICAST", "ENABLE",
       [] { return gSettings.EnableMultiCast(); }},
      {TfrmDeviceManager::TPage::Cisco, "chkEnableCisco", "TOGGLECISCO", "ENABLECISCO",
       [] { return gSettings.EnableCisco(); }},
      {TfrmDeviceManager::TPage::SIPExtensions, "chkEnableSIP", "TOGGLESIP", "ENABLEPHONE",
       [] { return gSettings.EnableSIP(); }},
  };
  for (const TSwitch& s : switches) {
    dm->ShowFamilyPage(s.page);
    auto* box = C<QCheckBox>(dm, s.box);
    ASSERT_NE(box, nullptr);
    for (const TDriver& d : kDrivers) {
      SCOPED_TRACE(std::string(s.box) + " by " + d.name);
      // The wanted state is the opposite of the present one, so the three drivers flip a box in
      // turn and each makes a real change. A box that starts unchecked goes on, off, on.
      const bool on = !box->isChecked();
      // Cleared before each drive, as OnlyOne expects exactly one request of the command since
      // then.
      watched_->Clear();
      d.drive(box);
      EXPECT_EQ(box->isChecked(), on);
      EXPECT_EQ(OnlyOne(s.command), Literal(s.command, std::string("<PARAMETERS ") + s.attribute + "=\"" +
                                                             (on ? "TRUE" : "FALSE") + "\"></PARAMETERS>"));
      // The setting must have followed by the time the request is back; no wait is needed here.
      EXPECT_EQ(s.setting(), on);
    }
  }
}

TEST_F(DeviceManagerItems, AuthenticationRadiosAnswerAssistiveActionsAndKeys) {
  SetLocalAddressSource([] { return std::string("192.0.2.7"); });
  // Mode 0 is the program's own answerer, so the internal radio starts checked and the first drive
  // to the external one is a change.
  Settings("AuthenticationMode=0\nAuthenticationPort=8104\n");
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Cisco);
  auto* port = C<QLineEdit>(dm, "teAuthPort");
  auto* address = C<QLabel>(dm, "lblAuthenticationServer");
  ASSERT_TRUE(port && address);
  auto* internal = C<QRadioButton>(dm, "rbAuthInternal");
  auto* external = C<QRadioButton>(dm, "rbAuthExternal");
  ASSERT_TRUE(internal && external);
  ASSERT_TRUE(internal->isChecked());
  // Each driver picks the separate server, then the program's own answerer
  // for a port typed meanwhile; the address follows the radio.
  int typed = 9000;
  for (const TDriver& d : kDrivers) {
    SCOPED_TRACE(d.name);
    // Going to external and back leaves the internal radio checked again, the state the next
    // driver starts from.
    d.drive(external);
    EXPECT_TRUE(WaitFor([&] { return external->isChecked(); }));
    EXPECT_FALSE(port->isEnabled());
    EXPECT_TRUE(address->isHidden());
    // Set while the edit is disabled, which setText allows. The three passes type 9001, 9002 and
    // 9003, so an address left over from an earlier pass cannot match.
    port->setText(QString::number(++typed));
    d.drive(internal);
    EXPECT_TRUE(WaitFor([&] { return internal->isChecked(); }));
    EXPECT_TRUE(port->isEnabled());
    EXPECT_FALSE(address->isHidden());
    // The address shows the typed port as soon as the internal radio is chosen, with no Apply
    // between.
    EXPECT_EQ(address->text(), QStringLiteral("http://192.0.2.7:%1/ciscoauth").arg(typed));
  }
}

TEST_F(DeviceManagerItems, CiscoAnswererPortIsATcpPortAndTheAddressFollowsTheAppliedOne) {
  SetCiscoAuthBindAddress("127.0.0.1");
  SetLocalAddressSource([] { return std::string("192.0.2.7"); });
  // Cisco paging starts switched off and a free port is stored, so the address shown at the start
  // is made from that stored port.
  const uint16_t first = FreeTcpPort();
  Settings("EnableCisco=0\nAuthenticationMode=0\nAuthenticationPort=" + std::to_string(first) + "\n");
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Cisco);
  auto* port = C<QLineEdit>(dm, "teAuthPort");
  auto* address = C<QLabel>(dm, "lblAuthenticationServer");
  ASSERT_TRUE(port && address);
  const QString shownAtStart = QStringLiteral("http://192.0.2.7:%1/ciscoauth").arg(first);
  ASSERT_EQ(address->text(), shownAtStart);

  QTcpServer holder;
  // Held until the test ends, so that a start of the answerer on this port fails.
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const uint16_t held = holder.serverPort();
  // Asked for while the holder listens, so the free port is a different one from the held port.
  const uint16_t second = FreeTcpPort();
  const QString range = QStringLiteral("Invalid port number. Port number should be between 1 and 65535.");
  const QString cannotStart = QStringLiteral("Error: -3201 - Warning: Unable to start the Cisco authentication server on TCP port ");

  // Each Apply sees what the ones before it left.
  struct TApply {
    const char* name;
    QString typed;
    QString warning;  // empty: none
    bool sent;
    // What the settings hold after the Apply. In the last row it differs from the address: the
    // held port is stored although the answerer could not start on it, while the phones' address
    // stays at the last port that worked.
    int storedPort;
    QString address;
  };
  const TApply applies[] = {
      {"one past the last port", QStringLiteral("65536"), range, false, first, shownAtStart},
      {"port 0", QStringLiteral("0"), range, false, first, shownAtStart},
      {"a free port, the radio not clicked again", QString::number(second), {}, true, second,
       QStringLiteral("http://192.0.2.7:%1/ciscoauth").arg(second)},
      {"a port another program holds", QString::number(held), cannotStart + QString::number(held), true, held,
       QStringLiteral("http://192.0.2.7:%1/ciscoauth").arg(second)},
  };
  for (const TApply& a : applies) {
    SCOPED_TRACE(a.name);
    port->setText(a.typed);
    watched_->Clear();
    boxes_.shown.clear();
    Click(dm, "btnPhoneAuthentication");
    // A port out of range is stopped in the window and nothing is sent; the held port is sent, and
    // the warning comes from trying to start on it.
    EXPECT_EQ(SentOf("AUTHSERVERSETOPTIONS").size(), a.sent ? 1u : 0u);
    if (a.warning.isEmpty()) {
      EXPECT_TRUE(boxes_.shown.empty());
    } else {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text, a.warning);
    }
    EXPECT_EQ(gSettings.AuthenticationPort(), a.storedPort);
    EXPECT_EQ(address->text(), a.address);
  }

  // Switching Cisco paging on starts the answerer on the stored port; that
  // it could not is shown, and the page still follows the switch.
  watched_->Clear();
  boxes_.shown.clear();
  // The held port is still the stored one from the last Apply, so this start fails too.
  Click(dm, "chkEnableCisco");
  EXPECT_EQ(OnlyOne("TOGGLECISCO"), Literal("TOGGLECISCO", "<PARAMETERS ENABLECISCO=\"TRUE\"></PARAMETERS>"));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, cannotStart + QString::number(held));
  EXPECT_TRUE(gSettings.EnableCisco());
  EXPECT_TRUE(C(dm, "btnCiscoPhoneAdd")->isEnabled());

  // Back to a free port: accepted, and the phones' address with it.
  port->setText(QString::number(second));
  boxes_.shown.clear();
  Click(dm, "btnPhoneAuthentication");
  EXPECT_TRUE(boxes_.shown.empty());
  // Polled, so that a listener which needs a moment to come up is not taken for a missing one.
  EXPECT_TRUE(WaitFor([&] { return Listening(second); }));
  EXPECT_EQ(address->text(), QStringLiteral("http://192.0.2.7:%1/ciscoauth").arg(second));
}

TEST_F(DeviceManagerItems, PageAmplificationStepsWithinMinus50To50) {
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  const TDeviceDialogMaker make = FindDeviceDialog(QStringLiteral("frmAddLocalSIPExtension"));
  ASSERT_TRUE(make);
  std::unique_ptr<QDialog> dialog(make(*dm, {{QStringLiteral("openadd"), true}}));
  auto* d = qobject_cast<TfrmAddLocalSIPExtension*>(dialog.get());
  ASSERT_NE(d, nullptr);
  // The steps run inside Exec, while the dialog is shown: isVisible is false for a widget whose
  // window is not.
  dialogs_.answer = [&](QDialog&) {
    ASSERT_NE(d->udAmplification, nullptr);
    EXPECT_TRUE(d->udAmplification->isVisible());
    QLineEdit* edit = d->teAmplification;
    EXPECT_EQ(edit->text(), "0");
    const auto up = [&] { d->udAmplification->Up()->click(); };
    const auto down = [&] { d->udAmplification->Down()->click(); };
    const auto keyUp = [&] { QTest::keyClick(edit, Qt::Key_Up); };
    const auto keyDown = [&] { QTest::keyClick(edit, Qt::Key_Down); };
    const auto assistedUp = [&] { DoAccessibleAction(d->udAmplification->Up(), QAccessibleActionInterface::pressAction()); };
    struct TCase {
      const char* name;
      const char* from;
      std::function<void()> step;
      const char* to;
    };
    // The result is held to -50..50 after the step: 70 less 1 is 69 and comes back as 50. Text
    // that is no number counts as 0, so a lone minus goes up to 1. The arrow keys in the edit
    // follow the same rules as the buttons.
    const TCase cases[] = {
        {"up", "0", up, "1"},
        {"down", "0", down, "-1"},
        {"up at the top stays", "50", up, "50"},
        {"down at the bottom stays", "-50", down, "-50"},
        {"a typed value past the top comes back into range", "70", down, "50"},
        {"a lone minus counts as 0", "-", up, "1"},
        {"Up key", "5", keyUp, "6"},
        {"Down key", "-49", keyDown, "-50"},
        {"Down key at the bottom stays", "-50", keyDown, "-50"},
        {"assistive press", "12", assistedUp, "13"},
    };
    for (const TCase& c : cases) {
      edit->setText(QLatin1String(c.from));
      c.step();
      // Waits because the assistive press lands on a timer, after the step has returned.
      EXPECT_TRUE(WaitFor([&] { return edit->text() == QLatin1String(c.to); })) << c.name << ": " << edit->text().toStdString();
    }
    d->Frame11->CustomAdvGlowButton2->click();
  };
  services_.dialogs->Exec(*dialog);
  // The handler refers to locals of this test and must not be called for a later dialog.
  dialogs_.answer = nullptr;
}

TEST_F(DeviceManagerItems, DialogRadiosEnableTheirFieldWhateverDrivesThem) {
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  struct TDialogRadios {
    const char* dialog;
    const char* on;      // the radio that enables the field
    const char* off;     // the one that disables it
    const char* field;
  };
  const TDialogRadios cases[] = {
      {"frmMulticast", "rbMTPolycom", "rbMTStandard", "cbPolycomChannel"},
      {"frmAddCiscoPhone", "rbUsePhoneVolume", "rbUseZoneVolume", "teVolume"},
  };
  for (const TDialogRadios& c : cases) {
    const TDeviceDialogMaker make = FindDeviceDialog(QLatin1String(c.dialog));
    ASSERT_TRUE(make) << c.dialog;
    std::unique_ptr<QDialog> dialog(make(*dm, {{QStringLiteral("openadd"), true}}));
    dialogs_.answer = [&](QDialog& d) {
      auto* on = d.findChild<QRadioButton*>(QLatin1String(c.on));
      auto* off = d.findChild<QRadioButton*>(QLatin1String(c.off));
      auto* field = d.findChild<QWidget*>(QLatin1String(c.field));
      ASSERT_TRUE(on && off && field) << c.dialog;
      // The field starts disabled, so the first drive of the enabling radio is a real change;
      // going back to the other radio then restores this state for the next driver.
      ASSERT_FALSE(field->isEnabled()) << c.dialog;
      for (const TDriver& driver : kDrivers) {
        SCOPED_TRACE(std::string(c.dialog) + " by " + driver.name);
        driver.drive(on);
        EXPECT_TRUE(WaitFor([&] { return field->isEnabled(); }));
        driver.drive(off);
        EXPECT_TRUE(WaitFor([&] { return !field->isEnabled(); }));
      }
      // Closes the dialog without accepting it, and the next case makes a fresh one.
      d.reject();
    };
    services_.dialogs->Exec(*dialog);
    dialogs_.answer = nullptr;
  }
}
