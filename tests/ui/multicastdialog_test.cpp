// The multicast group dialog opened from the device manager's multicast
// page, over the real server in this process.
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include "core/globalvars.h"
#include "ui/devicedialogs/addmulticast.h"
#include "ui/devicetestutil.h"
#include "ui/guiharness.h"

namespace multicastdialog_test {

// What gets typed into the dialog for one group. Address, port and TTL stay as text so that a case
// can hold what a number could not, such as nothing, a word or stray spaces. The add test runs
// these through Fill and the dialog's own button, then checks the box, the focus, the request and
// the table; the edit tests start from rows already in the database. In all of them the dialog is
// worked by a callback that runs while it is open.
struct TGroupFields {
  const char* name;
  const char* ip;
  const char* port;
  const char* iface;
  const char* ttl;
  bool polycom;
  int channelIndex;
};

// Types a case into the open dialog without confirming it. The type is chosen by a real click, so
// the dialog reacts as it does for an operator and enables or disables the channel list.
void Fill(TfrmMulticast& d, const TGroupFields& f) {
  d.teName->setText(QString::fromUtf8(f.name));
  d.teIP->setText(QLatin1String(f.ip));
  d.tePort->setText(QLatin1String(f.port));
  d.teInterfaceIP->setText(QLatin1String(f.iface));
  d.teTTL->setText(QLatin1String(f.ttl));
  (f.polycom ? d.rbMTPolycom : d.rbMTStandard)->click();
  // Set for standard groups too, where the list is disabled: one case leaves it at index 9 to show
  // that the channel is still sent as 0.
  d.cbPolycomChannel->setCurrentIndex(f.channelIndex);
}

}  // namespace multicastdialog_test

namespace {

using multicastdialog_test::Fill;
using multicastdialog_test::TGroupFields;

class MulticastDialog : public DeviceManager {
 protected:
  // Starts the program only if the test has not done so; a test that needs rows in place calls
  // Start itself, inserts them and then comes here. Gives null when the start fails, so callers
  // assert on the result.
  TfrmDeviceManager* OpenPage() {
    if (!gui_ && Start()) return nullptr;
    // Multicast is switched on before the device manager opens, so that its page is there to be
    // shown.
    gSettings.SetEnableMultiCast(true);
    TfrmDeviceManager* dm = Open();
    if (dm) dm->ShowFamilyPage(TfrmDeviceManager::TPage::MultiCast);
    return dm;
  }
  // Opens the dialog by its page's button and works it with answer.
  void Work(TfrmDeviceManager* dm, const char* button, const std::function<void(TfrmMulticast&)>& answer) {
    // Set before the click, because the dialog is opened and worked within Click. The callback
    // holds answer by reference, which is good only during this call, so it is cleared afterwards.
    dialogs_.answer = [&](QDialog& d) {
      auto* m = qobject_cast<TfrmMulticast*>(&d);
      // Leaves only the callback: the message names the dialog that came up instead, and answer is
      // not run on it.
      ASSERT_NE(m, nullptr) << d.objectName().toStdString();
      answer(*m);
    };
    Click(dm, button);
    dialogs_.answer = nullptr;
  }
  // Makes the row with this name in its first column current, the row the edit button works on. If
  // no row matches, the current one stays as it was.
  void SelectGroup(TfrmDeviceManager* dm, const QString& name) {
    auto* grid = C<QTableWidget>(dm, "MultiCastGrid");
    for (int r = 0; r < grid->rowCount(); ++r)
      if (Cell(grid, r, 0) == name) grid->setCurrentCell(r, 0);
  }
};

}  // namespace

TEST_F(MulticastDialog, AddChecksItsFieldsAndSendsTypeAndChannel) {
  TfrmDeviceManager* dm = OpenPage();
  ASSERT_NE(dm, nullptr);
  const std::string ttlText = "Invalid TTL value.  Should be 1, 32, 64, 128, or 255";
  const std::string portText = "Invalid multicast port.  Should be between 1 and 65535";
  struct TCase {
    const char* what;
    TGroupFields fields;
    std::string warning;  // "" when the group is sent
    std::string type, channel;
    // A pointer to a member, so that the table can name a field before any dialog exists. It stays
    // null for groups that are accepted, and the focus check is then skipped.
    QLineEdit* TfrmMulticast::*field = nullptr;  // where a refusal leaves the focus
  } const kCases[] = {
      {"TTL 1", {"T1", "239.0.0.1", "5000", "127.0.0.1", "1", false, 0}, "", "0", "0"},
      {"TTL 32", {"T32", "239.0.0.2", "5000", "127.0.0.1", "32", false, 0}, "", "0", "0"},
      {"TTL 64", {"T64", "239.0.0.3", "5000", "127.0.0.1", "64", false, 0}, "", "0", "0"},
      {"TTL 128", {"T128", "239.0.0.4", "5000", "127.0.0.1", "128", false, 0}, "", "0", "0"},
      {"TTL 255, highest port", {"T255", "239.0.0.5", "65535", "127.0.0.1", "255", false, 0}, "", "0", "0"},
      {"TTL 2", {"X", "239.0.0.9", "5000", "127.0.0.1", "2", false, 0}, ttlText, "", "", &TfrmMulticast::teTTL},
      {"TTL 0", {"X", "239.0.0.9", "5000", "127.0.0.1", "0", false, 0}, ttlText, "", "", &TfrmMulticast::teTTL},
      {"TTL empty", {"X", "239.0.0.9", "5000", "127.0.0.1", "", false, 0}, ttlText, "", "", &TfrmMulticast::teTTL},
      {"port 0", {"X", "239.0.0.9", "0", "127.0.0.1", "1", false, 0}, portText, "", "", &TfrmMulticast::tePort},
      {"port 65536", {"X", "239.0.0.9", "65536", "127.0.0.1", "1", false, 0}, portText, "", "", &TfrmMulticast::tePort},
      {"port a word", {"X", "239.0.0.9", "five", "127.0.0.1", "1", false, 0}, portText, "", "", &TfrmMulticast::tePort},
      {"port empty", {"X", "239.0.0.9", "", "127.0.0.1", "1", false, 0}, "Please enter a multicast port", "", "", &TfrmMulticast::tePort},
      {"no address", {"X", "", "5000", "127.0.0.1", "1", false, 0}, "Please enter a multicast address", "", "", &TfrmMulticast::teIP},
      {"no interface", {"X", "239.0.0.9", "5000", "", "1", false, 0}, "Please enter an interface address", "", "", &TfrmMulticast::teInterfaceIP},
      {"no name", {"", "239.0.0.9", "5000", "127.0.0.1", "1", false, 0}, "Please enter a name for the group.", "", "", &TfrmMulticast::teName},
      {"a quote in the name", {"Hall \"A\"", "239.0.0.9", "5000", "127.0.0.1", "1", false, 0},
       "Quotation marks not allowed in name", "", "", &TfrmMulticast::teName},
      {"address 999.1.1.1", {"X", "999.1.1.1", "5000", "127.0.0.1", "1", false, 0},
       "Please enter a multicast address", "", "", &TfrmMulticast::teIP},
      {"address a name", {"X", "paging", "5000", "127.0.0.1", "1", false, 0}, "Please enter a multicast address", "",
       "", &TfrmMulticast::teIP},
      {"interface of three parts", {"X", "239.0.0.9", "5000", "192.168.2", "1", false, 0},
       "Please enter an interface address", "", "", &TfrmMulticast::teInterfaceIP},
      {"Polycom on the tenth channel", {"P10", "239.0.1.1", "5001", "127.0.0.1", "1", true, 9}, "", "1", "10"},
      // The spaces around a text are read as the device manager's pages read
      // them: not at all.
      {"spaces around the numbers and addresses", {"Spaced", " 239.0.1.3", " 5004", "127.0.0.1 ", " 32 ", false, 0},
       "", "0", "0"},
      {"standard, whatever the list shows", {"S", "239.0.1.2", "5001", "127.0.0.1", "1", false, 9}, "", "0", "0"},
  };
  // Accepted groups stay in the table from case to case, so each has its own name, while the
  // refused ones can share X.
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    spy_.Clear();
    boxes_.shown.clear();
    Work(dm, "btnAddMultiCast", [&](TfrmMulticast& d) {
      // Each case opens the dialog anew, and it must begin as a standard group with the channel
      // list disabled, whatever the case before chose.
      EXPECT_FALSE(d.cbPolycomChannel->isEnabled());
      Fill(d, c.fields);
      EXPECT_EQ(d.cbPolycomChannel->isEnabled(), c.fields.polycom);
      // Moves the focus off the fields first, since click() does not move it. Found on a field
      // afterwards, it was put there by the refusal.
      d.Frame11->CustomAdvGlowButton1->setFocus();
      d.Frame11->CustomAdvGlowButton1->click();
      if (c.field) {
        EXPECT_EQ(d.focusWidget(), d.*c.field);
      }
    });
    const auto sent = spy_.Sent("DEVICEMANAGER", "ADDMULTICASTGROUP");
    // A refusal means one box, the dialog still open for correction and nothing sent. The checks
    // below are for accepted groups only.
    if (!c.warning.empty()) {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
      EXPECT_TRUE(dialogs_.stillOpen);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_FALSE(dialogs_.stillOpen);
    ASSERT_EQ(sent.size(), 1u);
    // Compared as a list, so the order of the attributes counts as well as their names.
    EXPECT_EQ(Names(sent[0]), (std::vector<std::string>{"MULTICASTNAME", "IPADDRESS", "INTERFACEIP", "MULTICASTPORT",
                                                        "TTL", "MULTICASTTYPE", "POLYCOMCHANNEL"}));
    // The expected value is the typed text without outer spaces: " 32 " must be sent as "32" and "
    // 5004" as "5004".
    const auto typed = [](const char* text) { return QString::fromLatin1(text).trimmed().toStdString(); };
    EXPECT_EQ(Value(sent[0], "IPADDRESS"), typed(c.fields.ip));
    EXPECT_EQ(Value(sent[0], "INTERFACEIP"), typed(c.fields.iface));
    EXPECT_EQ(Value(sent[0], "TTL"), typed(c.fields.ttl));
    EXPECT_EQ(Value(sent[0], "MULTICASTPORT"), typed(c.fields.port));
    EXPECT_EQ(Value(sent[0], "MULTICASTTYPE"), c.type);
    EXPECT_EQ(Value(sent[0], "POLYCOMCHANNEL"), c.channel);
    // The grid was read anew and shows the group.
    bool listed = false;
    // Looks in the device manager's own list, so a group that was stored but not read back into
    // the page fails here.
    for (const auto& g : dm->MultiCastList()) listed = listed || g.name == c.fields.name;
    EXPECT_TRUE(listed);
  }
  // Five TTL cases, P10, Spaced and S make eight; a refused case that still left a row would raise
  // the count.
  EXPECT_EQ(Count("select count(*) from multicast"), 8);
  EXPECT_EQ(Count("select count(*) from multicast where multicastname='Spaced' and ipaddress='239.0.1.3' and "
                  "interfaceip='127.0.0.1' and multicastport=5004 and ttl=32"),
            1);
  // The list counts from 0 and the channels from 1, so index 9 is stored as channel 10.
  EXPECT_EQ(Count("select count(*) from multicast where multicastname='P10' and multicasttype=1 and polycomchannel=10"), 1);
}

TEST_F(MulticastDialog, EditFillsFromTheServerRenamesAndShowsARefusal) {
  ASSERT_FALSE(Start());
  // G1 has type 1 and channel 7, to show that the dialog fills in both. Each group has a zone
  // playing to it under MCAST: and its name, so a rename that changed too many rows or too few
  // would show.
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
                  "polycomchannel) values ('G1','239.1.1.1','127.0.0.1',5004,32,1,7),"
                  "('Other','239.1.1.2','127.0.0.1',5006,1,0,0);"
                  "insert into zoneplayer(zoneid,playername) values (1,'MCAST:G1'),(2,'MCAST:Other');"));
  TfrmDeviceManager* dm = OpenPage();
  ASSERT_NE(dm, nullptr);

  // A rename onto another group: the server's refusal, the dialog open.
  SelectGroup(dm, QStringLiteral("G1"));
  // The fields are read before the name is changed, so they are what the dialog loaded. The new
  // name belongs to the second group, and the dialog lets it through for the server to refuse.
  Work(dm, "btnEditMulticast", [&](TfrmMulticast& d) {
    EXPECT_EQ(d.windowTitle(), "Edit Multicast");
    EXPECT_EQ(d.teName->text(), "G1");
    EXPECT_EQ(d.teIP->text(), "239.1.1.1");
    EXPECT_EQ(d.tePort->text(), "5004");
    EXPECT_EQ(d.teInterfaceIP->text(), "127.0.0.1");
    EXPECT_EQ(d.teTTL->text(), "32");
    EXPECT_TRUE(d.rbMTPolycom->isChecked());
    EXPECT_EQ(d.cbPolycomChannel->currentText(), "7");
    EXPECT_TRUE(d.cbPolycomChannel->isEnabled());
    d.teName->setText(QStringLiteral("Other"));
    d.Frame11->CustomAdvGlowButton1->click();
  });
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Error: -1501 - Multicast group with same name already exits");
  EXPECT_TRUE(dialogs_.stillOpen);

  // Renamed: the zones that played to G1 play to G2.
  SelectGroup(dm, QStringLiteral("G1"));
  Work(dm, "btnEditMulticast", [&](TfrmMulticast& d) {
    d.teName->setText(QStringLiteral("G2"));
    // Going from Polycom to standard must also take the stored channel from 7 back to 0, as the
    // count below checks.
    d.rbMTStandard->click();
    d.Frame11->CustomAdvGlowButton1->click();
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  const auto sent = spy_.Sent("DEVICEMANAGER", "EDITMULTICASTGROUP");
  // The refused attempt had reached the server too, so there are two requests and the rename is
  // the one at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Names(sent[1]), (std::vector<std::string>{"OLDMULTICASTNAME", "NEWMULTICASTNAME", "IPADDRESS", "INTERFACEIP",
                                                      "MULTICASTPORT", "TTL", "MULTICASTTYPE", "POLYCOMCHANNEL"}));
  EXPECT_EQ(Value(sent[1], "OLDMULTICASTNAME"), "G1");
  EXPECT_EQ(Value(sent[1], "NEWMULTICASTNAME"), "G2");
  // One zone moved to the new name and none was left on the old, so the rename carried the zone's
  // entry along.
  EXPECT_EQ(Count("select count(*) from zoneplayer where playername='MCAST:G2'"), 1);
  EXPECT_EQ(Count("select count(*) from zoneplayer where playername='MCAST:G1'"), 0);
  EXPECT_EQ(Count("select count(*) from multicast where multicastname='G2' and multicasttype=0 and polycomchannel=0"), 1);
  // The page's list has been read again after the edit; the old copy would still say G1.
  EXPECT_EQ(dm->MultiCastList().front().name, "G2");
}

TEST_F(MulticastDialog, AGroupRemovedBehindTheEditClosesTheDialog) {
  ASSERT_FALSE(Start());
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl) values "
                  "('Gone','239.1.1.1','127.0.0.1',5004,1);"));
  TfrmDeviceManager* dm = OpenPage();
  ASSERT_NE(dm, nullptr);
  // Deleted only after the page has been filled, so the grid still offers a group that the
  // database no longer has.
  ASSERT_TRUE(Sql("delete from multicast;"));
  Work(dm, "btnEditMulticast", [&](TfrmMulticast& d) {
    // Lets a close the dialog asked for while loading take effect before its visibility is
    // checked.
    QApplication::processEvents();
    EXPECT_FALSE(d.isVisible());
  });
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "The multicast group no longer exists.");
  EXPECT_FALSE(dialogs_.stillOpen);
  // The dialog gave up while fetching the group, before there was anything to save.
  EXPECT_TRUE(spy_.Sent("DEVICEMANAGER", "EDITMULTICASTGROUP").empty());
}
