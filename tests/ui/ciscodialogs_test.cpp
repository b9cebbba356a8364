// The Cisco phone, group and assignment dialogs over the real server in
// this process.
#include <httplib.h>

#include <QAccessible>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "core/globalvars.h"
#include "devices/ciscoauthserverthread.h"
#include "ui/devicedialogs/addciscoucmphone.h"
#include "ui/devicedialogs/addciscoucmzone.h"
#include "ui/devicedialogs/assignciscozone.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devicetestutil.h"
#include "ui/guiharness.h"

namespace ciscodialogs_test {

// What the answerer tells a phone on 127.0.0.1 asking with these.
std::string AskAnswerer(int port, const std::string& user, const std::string& password) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(10, 0);
  httplib::Params form{{"UserID", user}, {"Password", password}};
  const httplib::Result r = c.Post("/ciscoauth", form);
  return r && r->status == 200 ? r->body : "<none>";
}

// Gives the name a screen reader would speak. A widget without an accessible interface gives an
// empty string, so the comparison fails instead of a null pointer being followed.
QString SpokenNameOf(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

}  // namespace ciscodialogs_test

namespace {

using ciscodialogs_test::SpokenNameOf;

// Fixture for tests that drive a device dialog through Work and then check three traces of it: the
// boxes shown, the messages sent and what reached the database or the grids.
class CiscoDialogs : public DeviceManager {
 protected:
  // Order matters: the base fixture first, then the server, then the Cisco setting, and only then
  // the window, which is therefore opened with Cisco already enabled. A fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    DeviceManager::SetUp();
    ASSERT_FALSE(Start());
    gSettings.SetEnableCisco(true);
    dm_ = Open();
    ASSERT_NE(dm_, nullptr);
    dm_->ShowFamilyPage(TfrmDeviceManager::TPage::Cisco);
  }
  // Makes the dialog registered under name, runs it through the dialog service and calls answer
  // with it while it is shown. T must be the dialog's class or a base of it.
  template <class T>
  void Work(const char* name, const QVariantMap& args, const std::function<void(T&)>& answer) {
    // ASSERT in a helper returns from the helper alone. The test body goes on after an unknown
    // name, and its own checks on boxes and messages then run against a dialog that was never
    // shown.
    const TDeviceDialogMaker make = FindDeviceDialog(QLatin1String(name));
    ASSERT_TRUE(make) << name;
    // The dialog dies when Work returns, so a test must read its fields inside the answer
    // callback. Afterwards only dialogs_, boxes_, spy_ and the database can tell what happened.
    std::unique_ptr<QDialog> d(make(*dm_, args));
    // The lambda holds references to Work's own parameters. It may not outlive this call, which is
    // why answer is reset right after Exec.
    dialogs_.answer = [&](QDialog& shown) {
      // A dialog of another class gives null here and ends the callback with a failure before the
      // test's answer touches any field.
      auto* t = qobject_cast<T*>(&shown);
      ASSERT_NE(t, nullptr) << name;
      answer(*t);
    };
    services_.dialogs->Exec(*d);
    dialogs_.answer = nullptr;
  }
  // As an operator presses it: the focus on OK first, so that a refusal
  // must move it to the field it names.
  static void Ok(TDeviceDialog& d) {
    // click() does not move the focus by itself. Without this line a focus check could pass merely
    // because the field already had the focus.
    d.Frame11->CustomAdvGlowButton1->setFocus();
    d.Frame11->CustomAdvGlowButton1->click();
  }
  TfrmDeviceManager* dm_ = nullptr;
};

}  // namespace

// Goes from the volume rules, through the order of the field checks, to the credentials: a phone
// is added, asked about at a running answerer, edited with an empty password and asked about
// again.
TEST_F(CiscoDialogs, PhoneVolumeAndCredentialsInBothModes) {
  const std::string volumeText = "Invalid volume level.  Should be number between 0 and 100";
  // One row is one visit to the add dialog. A non-empty warning selects the refusal branch below;
  // otherwise the VOLUME attribute must equal sent. With the zone's volume chosen, -1 goes out
  // even though the field holds 55.
  struct TCase {
    const char* what;
    bool phoneVolume;
    const char* volume;
    std::string warning;  // "" when sent
    std::string sent;     // VOLUME sent
  } const kCases[] = {
      {"zone volume, whatever the field holds", false, "55", "", "-1"},
      {"-5", true, "-5", volumeText, ""},
      {"101", true, "101", volumeText, ""},
      {"not a number", true, "loud", volumeText, ""},
      {"empty", true, "", "Please enter the phone's volume level", ""},
      {"0", true, "0", "", "0"},
      {"100", true, "100", "", "100"},
  };
  // Counts every row, refused ones too, so that no two rows share a name, extension or address.
  // The first row becomes "Phone 1", extension 101, address 127.0.0.11.
  int n = 0;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Both records are emptied for each row because the checks below count exactly one box or one
    // message.
    boxes_.shown.clear();
    spy_.Clear();
    const std::string name = "Phone " + std::to_string(++n);
    Work<TfrmAddCiscoPhone>("frmAddCiscoPhone", {{"openadd", true}}, [&](TfrmAddCiscoPhone& p) {
      p.teCiscoName->setText(QString::fromStdString(name));
      p.teCiscoExtension->setText(QString::number(100 + n));
      p.teCiscoIP->setText(QStringLiteral("127.0.0.%1").arg(10 + n));
      (c.phoneVolume ? p.rbUsePhoneVolume : p.rbUseZoneVolume)->click();
      EXPECT_EQ(p.teVolume->isEnabled(), c.phoneVolume);
      // setText also works on a disabled field, so the zone row can leave 55 in it and show that
      // the value is ignored.
      p.teVolume->setText(QLatin1String(c.volume));
      Ok(p);
    });
    const auto sent = spy_.Sent("DEVICEMANAGER", "ADDCISCOPHONE");
    if (!c.warning.empty()) {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
      // A refusal must leave the dialog open with nothing sent, so that the operator can correct
      // the value and press OK again.
      EXPECT_TRUE(dialogs_.stillOpen);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_FALSE(dialogs_.stillOpen);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Names(sent[0]),
              (std::vector<std::string>{"NAME", "EXTENSION", "IPADDRESS", "USERNAME", "PASSWORD", "VOLUME"}));
    // The limits themselves are accepted: 0 and 100 go out as typed, while -5 and 101 were stopped
    // above.
    EXPECT_EQ(Value(sent[0], "VOLUME"), c.sent);
  }
  // The three added phones are in the grid.
  EXPECT_EQ(C<QTableWidget>(dm_, "grdCiscoPhone")->rowCount(), 3);

  // The fields the server checks, refused before anything is sent.
  boxes_.shown.clear();
  // A single dialog is filled step by step. Each OK must stop at the first field still wrong, in
  // the order name, extension, address, volume, and put the focus there.
  Work<TfrmAddCiscoPhone>("frmAddCiscoPhone", {{"openadd", true}}, [&](TfrmAddCiscoPhone& p) {
    EXPECT_EQ(p.windowTitle(), "Add Cisco UCM Phone");
    Ok(p);
    EXPECT_EQ(p.focusWidget(), p.teCiscoName);
    p.teCiscoName->setText(QStringLiteral("Desk"));
    Ok(p);
    EXPECT_EQ(p.focusWidget(), p.teCiscoExtension);
    p.teCiscoExtension->setText(QStringLiteral("200"));
    Ok(p);
    EXPECT_EQ(p.focusWidget(), p.teCiscoIP);
    // Digits and dots only are an address, and this one is none.
    p.teCiscoIP->setText(QStringLiteral("999.1.1.1"));
    Ok(p);
    EXPECT_EQ(p.focusWidget(), p.teCiscoIP);
    p.teCiscoIP->setText(QStringLiteral("127.0.0.1"));
    p.rbUsePhoneVolume->click();
    p.teVolume->setText(QStringLiteral("101"));
    Ok(p);
    EXPECT_EQ(p.focusWidget(), p.teVolume);
  });
  // Five presses of OK must give exactly five boxes in this order. The address text comes twice,
  // once for the empty field and once for 999.1.1.1.
  std::vector<std::string> warnings;
  for (const auto& b : boxes_.shown) warnings.push_back(b.text.toStdString());
  EXPECT_EQ(warnings, (std::vector<std::string>{"Please enter a name for the phone", "Please enter an extension number",
                                                "Please enter the phone's IP address host and host name",
                                                "Please enter the phone's IP address host and host name",
                                                volumeText}));

  // With the program's own answerer (mode 0) the phone still has its user
  // and password, and the answerer authorises its pushes with them.
  gSettings.SetAuthenticationMode(0);
  spy_.Clear();
  Work<TfrmAddCiscoPhone>("frmAddCiscoPhone", {{"openadd", true}}, [&](TfrmAddCiscoPhone& p) {
    EXPECT_TRUE(p.teCiscoUsername->isVisible());
    EXPECT_TRUE(p.teCiscoPassword->isVisible());
    EXPECT_EQ(p.teCiscoPassword->echoMode(), QLineEdit::Password);
    p.teCiscoName->setText(QStringLiteral("Desk"));
    p.teCiscoExtension->setText(QStringLiteral("200"));
    p.teCiscoIP->setText(QStringLiteral("127.0.0.1"));
    p.teCiscoUsername->setText(QStringLiteral("push"));
    p.teCiscoPassword->setText(QStringLiteral("s3cret"));
    Ok(p);
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  std::string error;
  // The bind address is set before the answerer is created, which keeps the listener on loopback.
  // It is a global setting that outlives this answerer, so the end of the test sets it to 0.0.0.0.
  SetCiscoAuthBindAddress("127.0.0.1");
  // The port to ask on is read back through Port(), not taken from the 0 passed here.
  std::shared_ptr<TCiscoAuthServerThread> answerer = TCiscoAuthServerThread::CreateIt(0, "127.0.0.1", error);
  ASSERT_NE(answerer, nullptr) << error;
  EXPECT_EQ(ciscodialogs_test::AskAnswerer(answerer->Port(), "push", "s3cret"), kCiscoAuthorized);

  // The edit reads the phone; the password, never handed out, stays when
  // left empty.
  spy_.Clear();
  // With openadd false, oldname picks the phone to load. It was added without touching the volume
  // choice, so the zone's volume is expected and the volume field is disabled.
  Work<TfrmAddCiscoPhone>("frmAddCiscoPhone", {{"openadd", false}, {"oldname", "Desk"}}, [&](TfrmAddCiscoPhone& p) {
    EXPECT_EQ(p.teCiscoName->text(), "Desk");
    EXPECT_EQ(p.teCiscoExtension->text(), "200");
    EXPECT_EQ(p.teCiscoIP->text(), "127.0.0.1");
    EXPECT_EQ(p.teCiscoUsername->text(), "push");
    EXPECT_EQ(p.teCiscoPassword->text(), "");
    EXPECT_TRUE(p.rbUseZoneVolume->isChecked());
    EXPECT_FALSE(p.teVolume->isEnabled());
    p.teCiscoName->setText(QStringLiteral("Front Desk"));
    p.rbUsePhoneVolume->click();
    p.teVolume->setText(QStringLiteral("40"));
    Ok(p);
  });
  const auto edits = spy_.Sent("DEVICEMANAGER", "EDITCISCOPHONE");
  ASSERT_EQ(edits.size(), 1u);
  // The whole message is compared. PASSWORD goes out empty, which the server must take as "keep
  // the old one", and OLDNAME finds the phone although its name changes in the same message.
  EXPECT_EQ(edits[0], (TXmlAttrs{{"OLDNAME", "Desk"}, {"NEWNAME", "Front Desk"}, {"EXTENSION", "200"},
                                 {"IPADDRESS", "127.0.0.1"}, {"USERNAME", "push"}, {"PASSWORD", ""}, {"VOLUME", "40"}}));
  // The old credentials must still be accepted after the rename. Had the empty PASSWORD been
  // stored, this would no longer return kCiscoAuthorized.
  EXPECT_EQ(ciscodialogs_test::AskAnswerer(answerer->Port(), "push", "s3cret"), kCiscoAuthorized);
  // Opened under the new name, the dialog proves that both the rename and the volume of 40 were
  // stored. It is left by the frame's second button, not by OK, since this visit only reads.
  Work<TfrmAddCiscoPhone>("frmAddCiscoPhone", {{"openadd", false}, {"oldname", "Front Desk"}},
                          [&](TfrmAddCiscoPhone& p) {
                            EXPECT_TRUE(p.rbUsePhoneVolume->isChecked());
                            EXPECT_EQ(p.teVolume->text(), "40");
                            p.Frame11->CustomAdvGlowButton2->click();
                          });
  answerer->Stop();
  SetCiscoAuthBindAddress("0.0.0.0");
}

// Runs the group dialog through one bad field at a time, then adds two groups and renames one of
// them, first onto the other's name and then to a free one.
TEST_F(CiscoDialogs, GroupChecksAndRename) {
  // The TTL is checked against a set, not a range: 16 lies between 1 and 255 and is still refused,
  // while 128 and 255 are sent.
  const std::string ttl = "Invalid TTL value.  Should be 1, 32, 64, 128, or 255";
  // This text is for numbers out of range, such as 0 and 65536. A word like "high" gets the same
  // warning as an empty port field.
  const std::string port = "Invalid multicast port.  Should be between 1 and 65535";
  const std::string volume = "Invalid volume level.  Should be between 0 and 100";
  const std::string iface = "Please enter interface IP.  Normally, PC's IP with .255 at the end, 192.168.2.255";
  // Each refused row spoils a single field and keeps the others valid, so the warning and the
  // focus can be traced to that field.
  struct TCase {
    const char* what;
    const char* name;
    const char* address;
    const char* port;
    const char* iface;
    const char* ttl;
    const char* volume;
    std::string warning;  // "" when sent
    // A pointer to member lets the table name a widget before any dialog exists. It stays null in
    // the rows that are sent, where no focus is checked.
    QLineEdit* TfrmAddCiscoZone::*field = nullptr;  // where a refusal leaves the focus
  } const kCases[] = {
      {"no name", "", "239.2.2.2", "20480", "127.0.0.1", "1", "50", "Please enter a name for the Cisco zone",
       &TfrmAddCiscoZone::teCiscoZoneName},
      {"no address", "G", "", "20480", "127.0.0.1", "1", "50", "Please enter a multicast address",
       &TfrmAddCiscoZone::teMulticastAddress},
      {"address 999.1.1.1", "G", "999.1.1.1", "20480", "127.0.0.1", "1", "50", "Please enter a multicast address",
       &TfrmAddCiscoZone::teMulticastAddress},
      {"no port", "G", "239.2.2.2", "", "127.0.0.1", "1", "50", "Please enter a multicast port",
       &TfrmAddCiscoZone::teMulticastPort},
      {"no interface", "G", "239.2.2.2", "20480", "", "1", "50", iface, &TfrmAddCiscoZone::teInterface},
      {"interface a name", "G", "239.2.2.2", "20480", "eth0", "1", "50", iface, &TfrmAddCiscoZone::teInterface},
      {"TTL 16", "G", "239.2.2.2", "20480", "127.0.0.1", "16", "50", ttl, &TfrmAddCiscoZone::teTTL},
      {"no TTL", "G", "239.2.2.2", "20480", "127.0.0.1", "", "50", ttl, &TfrmAddCiscoZone::teTTL},
      {"port a word", "G", "239.2.2.2", "high", "127.0.0.1", "1", "50", "Please enter a multicast port",
       &TfrmAddCiscoZone::teMulticastPort},
      {"port 0", "G", "239.2.2.2", "0", "127.0.0.1", "1", "50", port, &TfrmAddCiscoZone::teMulticastPort},
      {"port 65536", "G", "239.2.2.2", "65536", "127.0.0.1", "1", "50", port, &TfrmAddCiscoZone::teMulticastPort},
      {"no volume", "G", "239.2.2.2", "20480", "127.0.0.1", "1", "", "Please enter a volume level",
       &TfrmAddCiscoZone::teVolume},
      {"volume 101", "G", "239.2.2.2", "20480", "127.0.0.1", "1", "101", volume, &TfrmAddCiscoZone::teVolume},
      {"sent", "Yard", "239.2.2.2", "20480", "127.0.0.1", "128", "75", ""},
      {"a second group", "Hall", "239.2.2.3", "20482", "127.0.0.1", "255", "0", ""},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    boxes_.shown.clear();
    spy_.Clear();
    Work<TfrmAddCiscoZone>("frmAddCiscoZone", {{"openadd", true}}, [&](TfrmAddCiscoZone& z) {
      // All six fields are written in every row, so nothing the dialog fills in by itself can
      // affect the result.
      z.teCiscoZoneName->setText(QLatin1String(c.name));
      z.teMulticastAddress->setText(QLatin1String(c.address));
      z.teMulticastPort->setText(QLatin1String(c.port));
      z.teInterface->setText(QLatin1String(c.iface));
      z.teTTL->setText(QLatin1String(c.ttl));
      z.teVolume->setText(QLatin1String(c.volume));
      Ok(z);
      if (c.field) {
        // Reads as z.*(c.field): the field named by the row, in the dialog now open.
        EXPECT_EQ(z.focusWidget(), z.*c.field);
      }
    });
    const auto sent = spy_.Sent("DEVICEMANAGER", "ADDCISCOZONE");
    if (!c.warning.empty()) {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(dialogs_.stillOpen);
      continue;
    }
    EXPECT_FALSE(dialogs_.stillOpen);
    ASSERT_EQ(sent.size(), 1u);
    // The attributes must carry the text exactly as typed and in this order.
    EXPECT_EQ(sent[0], (TXmlAttrs{{"NAME", c.name}, {"MULTICASTADDRESS", c.address}, {"MULTICASTPORT", c.port},
                                  {"INTERFACE", c.iface}, {"TTL", c.ttl}, {"VOLUME", c.volume}}));
  }
  EXPECT_EQ(C<QTableWidget>(dm_, "grdCiscoZone")->rowCount(), 2);

  // A rename onto another group is the server's refusal; then a rename.
  ASSERT_TRUE(Sql("insert into zoneplayer(zoneid,playername) values (1,'CISCO:Yard');"));
  boxes_.shown.clear();
  spy_.Clear();
  // One dialog, two presses of OK. "Hall" passes the dialog's own checks and is refused by the
  // server, the dialog stays open, and "Back Yard" then goes through.
  Work<TfrmAddCiscoZone>("frmAddCiscoZone", {{"openadd", false}, {"oldzonename", "Yard"}}, [&](TfrmAddCiscoZone& z) {
    EXPECT_EQ(z.windowTitle(), "Edit Cisco UCM Group");
    EXPECT_EQ(z.teCiscoZoneName->text(), "Yard");
    EXPECT_EQ(z.teMulticastAddress->text(), "239.2.2.2");
    EXPECT_EQ(z.teMulticastPort->text(), "20480");
    EXPECT_EQ(z.teInterface->text(), "127.0.0.1");
    EXPECT_EQ(z.teTTL->text(), "128");
    EXPECT_EQ(z.teVolume->text(), "75");
    z.teCiscoZoneName->setText(QStringLiteral("Hall"));
    Ok(z);
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_TRUE(boxes_.shown[0].text.startsWith("Error: "));
    EXPECT_TRUE(z.isVisible());
    z.teCiscoZoneName->setText(QStringLiteral("Back Yard"));
    Ok(z);
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  const auto edits = spy_.Sent("DEVICEMANAGER", "EDITCISCOZONE");
  // Two messages, because the clash is found only after sending: edits[0] is the refused "Hall",
  // edits[1] the accepted name. After the refusal OLDZONENAME must still be "Yard".
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(Names(edits[1]), (std::vector<std::string>{"OLDZONENAME", "NEWZONENAME", "MULTICASTADDRESS", "MULTICASTPORT",
                                                       "INTERFACE", "TTL", "VOLUME"}));
  EXPECT_EQ(Value(edits[1], "OLDZONENAME"), "Yard");
  EXPECT_EQ(Value(edits[1], "NEWZONENAME"), "Back Yard");
  EXPECT_EQ(Count("select count(*) from zoneplayer where playername='CISCO:Back Yard'"), 1);
  // Joining the first column of both rows checks names and order at once: "Back Yard" stands above
  // "Hall".
  EXPECT_EQ(Cell(C<QTableWidget>(dm_, "grdCiscoZone"), 0, 0) + Cell(C<QTableWidget>(dm_, "grdCiscoZone"), 1, 0),
            "Back YardHall");
}

// Opening an edit for a name the server does not have must show one message, close the dialog
// without any answer and send no edit.
TEST_F(CiscoDialogs, EditsOfADeviceRemovedBehindThemClose) {
  struct TCase {
    const char* dialog;
    QVariantMap args;
    std::string message;
    std::string edit;
  } const kCases[] = {
      {"frmAddCiscoPhone", {{"openadd", false}, {"oldname", "Gone"}}, "The phone no longer exists.", "EDITCISCOPHONE"},
      {"frmAddCiscoZone", {{"openadd", false}, {"oldzonename", "Gone"}}, "The Cisco group no longer exists.",
       "EDITCISCOZONE"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.dialog);
    boxes_.shown.clear();
    spy_.Clear();
    // The common base class is enough here, so one loop serves both dialogs.
    Work<TDeviceDialog>(c.dialog, c.args, [&](TDeviceDialog& d) {
      // Lets pending events run, so that a close posted while the dialog opens has taken effect
      // before visibility is checked.
      QApplication::processEvents();
      EXPECT_FALSE(d.isVisible());
    });
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.message);
    EXPECT_FALSE(dialogs_.stillOpen);
    EXPECT_TRUE(spy_.Sent("DEVICEMANAGER", c.edit).empty());
  }
}

// Empties a group and then fills it again, checking the lists, the focus, the message sent and the
// stored links.
TEST_F(CiscoDialogs, AssignmentMovesPhonesAndSendsTheGroupsList) {
  // The phones are inserted out of name order on purpose of the checks: C gets id 1, A id 2 and B
  // id 3. The link (1,3) therefore puts B into Yard.
  ASSERT_TRUE(Sql("insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
                  "('Yard','239.2.2.2',20480,'127.0.0.1',1,50);"
                  "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) values "
                  "('C','103','127.0.0.3','','',-1),('A','101','127.0.0.1','','',-1),('B','102','127.0.0.2','','',-1);"
                  "insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,3);"));
  const QVariantMap args = {{"zonenameassign", "Yard"}};
  // Joins the item texts with commas, so one comparison covers both the content and the order of a
  // list.
  auto items = [](QListWidget* l) {
    QStringList out;
    for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
    return out.join(QLatin1Char(','));
  };
  spy_.Clear();
  Work<TfrmAssignCiscoZone>("frmAssignCiscoZone", args, [&](TfrmAssignCiscoZone& a) {
    EXPECT_EQ(a.windowTitle(), "Assign Phones To Group");
    // Both lists and both arrows are heard by name.
    const std::pair<QWidget*, const char*> named[] = {{a.lbavaildevices, "Available Phones:"},
                                                      {a.lbassigneddevices, "Phones in Group:"},
                                                      {a.btnAdd, "Move To Group"},
                                                      {a.btnRemove, "Move To Available Phones"}};
    for (const auto& [widget, name] : named) EXPECT_EQ(SpokenNameOf(widget), name);
    EXPECT_EQ(items(a.lbassigneddevices), "B");
    // Sorted by name, not by id: C was inserted before A.
    EXPECT_EQ(items(a.lbavaildevices), "A,C");
    // Every phone in: ">>" goes off, and the focus goes to the group's list,
    // not to "<<", which would take a phone out again.
    a.btnAdd->setFocus();
    // No row is selected by the test, yet each click must move one phone. The target list stays
    // sorted, so A and C end up around B.
    a.btnAdd->click();
    a.btnAdd->click();
    EXPECT_EQ(items(a.lbassigneddevices), "A,B,C");
    EXPECT_EQ(items(a.lbavaildevices), "");
    EXPECT_FALSE(a.btnAdd->isEnabled());
    EXPECT_TRUE(a.btnRemove->isEnabled());
    EXPECT_EQ(a.focusWidget(), a.lbassigneddevices);
    EXPECT_TRUE(a.datachanged);
    // Every phone out: "<<" goes off, the focus to the available list.
    a.btnRemove->setFocus();
    for (int i = 0; i < 3; ++i) a.btnRemove->click();
    EXPECT_EQ(items(a.lbavaildevices), "A,B,C");
    EXPECT_FALSE(a.btnRemove->isEnabled());
    EXPECT_TRUE(a.btnAdd->isEnabled());
    EXPECT_EQ(a.focusWidget(), a.lbavaildevices);
    Ok(a);
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  const std::vector<std::string> sent = SentOf("UPDATEAVAILABLEPHONES");
  ASSERT_EQ(sent.size(), 1u);
  // An emptied group is still sent, with a count of 0 and no PLAYER elements. The message replaces
  // the group's whole list, so the link table must be empty afterwards.
  EXPECT_EQ(sent[0], Literal("UPDATEAVAILABLEPHONES",
                             "<PARAMETERS ZONENAME=\"Yard\"></PARAMETERS><PLAYERS COUNT=\"0\"></PLAYERS>", "ZONEMANAGER"));
  EXPECT_EQ(Count("select count(*) from ciscophonezone"), 0);

  // Two in, in list order.
  spy_.Clear();
  Work<TfrmAssignCiscoZone>("frmAssignCiscoZone", args, [&](TfrmAssignCiscoZone& a) {
    // The available list is now A,B,C, so row 2 is C. The next click takes A, and the group shows
    // and sends A before C although C was moved first.
    a.lbavaildevices->setCurrentRow(2);
    a.btnAdd->click();
    a.btnAdd->click();
    EXPECT_EQ(items(a.lbassigneddevices), "A,C");
    Ok(a);
  });
  EXPECT_EQ(SentOf("UPDATEAVAILABLEPHONES").at(0),
            Literal("UPDATEAVAILABLEPHONES",
                    "<PARAMETERS ZONENAME=\"Yard\"></PARAMETERS><PLAYERS COUNT=\"2\"></PLAYERS>"
                    "<PLAYER Name=\"A\"></PLAYER><PLAYER Name=\"C\"></PLAYER>",
                    "ZONEMANAGER"));
  // Ids 1 and 2 are C and A, following the order of the insert above.
  EXPECT_EQ(Count("select count(*) from ciscophonezone where ciscozoneid=1 and ciscophoneid in (1,2)"), 2);
}

// Checks the parser alone, with replies written by hand, so neither a server nor a dialog is
// needed.
TEST(CiscoPhoneLists, ReadOnlyTheNamesPresent) {
  // Wraps a body in the frame of a LISTAVAILABLEPHONES reply. The last row writes its own frame,
  // because there the command name is what differs.
  auto reply = [](const std::string& body) {
    return "<THAPPSERVER><THOBJECT NAME=\"ZONEMANAGER\"></THOBJECT><THCOMMAND NAME=\"LISTAVAILABLEPHONES\"></THCOMMAND>" +
           body + "</THAPPSERVER>";
  };
  // The lists from an earlier reply, of lengths 1 and 2. When the first count cannot be read, the
  // length 1 is used in its place: the result is "a" from the new reply, not the old "x".
  TPhoneLists before;
  before.assigned = {"x"};
  before.available = {"y", "z"};
  using TNames = std::vector<std::string>;
  struct TCase {
    const char* what;
    std::string reply;
    // matches tells whether the reply belongs to this command, so it is true even for an error
    // status. The other two tell whether each count could be read; 1000000 counts as read although
    // one name follows it.
    bool matches, assignedRead, availableRead;
    TNames assigned, available;
  } const kCases[] = {
      {"both lists", reply("<A>1</A><P N=\"a\"/><B>2</B><P N=\"b\"/><P N=\"c\"/>"), true, true, true, {"a"}, {"b", "c"}},
      {"empty lists", reply("<A>0</A><B>0</B>"), true, true, true, {}, {}},
      {"counts beyond the names", reply("<A>1</A><P N=\"a\"/><B>1000000</B><P N=\"b\"/>"), true, true, true, {"a"}, {"b"}},
      {"first count unreadable: the length before", reply("<A>many</A><P N=\"a\"/><B>0</B>"), true, false, true, {"a"},
       {}},
      {"no second list", reply("<A>1</A><P N=\"a\"/>"), true, true, false, {"a"}, {}},
      {"an error status", reply("<STATUS OSTATUS=\"E\" CODE=\"-1\" MESSAGE=\"x\"/>"), true, false, false, {}, {}},
      {"another command's reply", "<THAPPSERVER><THOBJECT NAME=\"ZONEMANAGER\"></THOBJECT><THCOMMAND NAME=\"X\"/>"
                                  "<A>1</A></THAPPSERVER>",
       false, false, false, {}, {}},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A reply is a flat run of count, names, count, names. In the first row 1 takes "a", then 2
    // takes "b" and "c". A count larger than the names present must stop at the last name.
    const TPhoneLists l = ReadPhoneLists(c.reply, before);
    EXPECT_EQ(l.matches, c.matches);
    EXPECT_EQ(l.assignedCountRead, c.assignedRead);
    EXPECT_EQ(l.availableCountRead, c.availableRead);
    EXPECT_EQ(l.assigned, c.assigned);
    EXPECT_EQ(l.available, c.available);
  }
}
