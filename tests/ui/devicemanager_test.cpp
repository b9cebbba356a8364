// The device manager over the real server in this process: what each page's
// buttons send and what they change, the lists and grids, and the zone
// controls of the other windows.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QMdiSubWindow>
#include <QStackedWidget>
#include <QTableWidget>

#include <map>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "ui/devices/devicelists.h"
#include "ui/devices/devicemanager.h"
#include "ui/devicetestutil.h"
#include "ui/guiharness.h"

TEST(DeviceLists, RepliesReadByPositionAndBounded) {
  // A count larger than the entries present gives only those.
  TListReply r = ReadListReply(
      ListReply("LISTMULTICASTGROUPS", "3", "<CLIENT A=\"G1\" B=\"239.0.0.1\" C=\"x\" D=\"7\"/>"), "LISTMULTICASTGROUPS");
  ASSERT_TRUE(r.matches && r.countRead);
  ASSERT_EQ(r.entries.size(), 1u);
  const TMultiCastRecord m = MultiCastFrom(r.entries[0]);
  // Attributes are taken by position, not by name. The third, "x", is no number and reads as 0;
  // the fourth gives the 7.
  EXPECT_EQ(m, (TMultiCastRecord{"G1", "239.0.0.1", 0, 7}));
  // An entry with fewer attributes than the record reads empty and 0.
  EXPECT_EQ(BarixFrom({"B1"}), (TBarixRecord{"B1", "", "", false, 0}));
  EXPECT_EQ(BarixFrom({"B1", "10.0.0.2", "Yes", "True", "12302"}), (TBarixRecord{"B1", "10.0.0.2", "Yes", true, 12302}));

  struct {
    std::string reply;
    // matches says that the reply names the command asked for, and the other two flags stay false
    // without it: the Barix reply has a readable count of 0 and still gives countRead false. A
    // count that is negative or no number is not read.
    bool matches, error, countRead;
  } const kCases[] = {
      {ListReply("LISTMULTICASTGROUPS", "x", ""), true, false, false},
      {ListReply("LISTMULTICASTGROUPS", "-1", ""), true, false, false},
      {ListReply("LISTBARIXCLIENTS", "0", ""), false, false, false},
      {"<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"LISTMULTICASTGROUPS\"></THCOMMAND>"
       "<STATUS VALUE=\"E\" CODE=\"-1\" MESSAGE=\"m\"/></THAPPSERVER>",
       true, true, false},
      {"not xml <", false, false, false},
      {"<RESPONSE STATUS=\"OK\"/>", false, false, false},
  };
  for (const auto& c : kCases) {
    const TListReply got = ReadListReply(c.reply, "LISTMULTICASTGROUPS");
    EXPECT_EQ(got.matches, c.matches) << c.reply;
    EXPECT_EQ(got.error, c.error) << c.reply;
    EXPECT_EQ(got.countRead, c.countRead) << c.reply;
    EXPECT_TRUE(got.entries.empty()) << c.reply;
  }
  // The zone is joined to the extension with a dash, and the dash goes when the zone is empty. The
  // name is no part of the key.
  EXPECT_EQ(SIPDestKey({"201", "Hall", "B"}), "201-B");
  EXPECT_EQ(SIPDestKey({"201", "Hall", ""}), "201");
  // The two positions are added: 50 + 10 and 60 + 20 give (60, 80). The last argument moves the
  // box a further 5 right and 100 down, to (65, 180).
  EXPECT_EQ(DeviceBoxAt(QPoint(50, 60), QPoint(10, 20), false), QPoint(60, 80));
  EXPECT_EQ(DeviceBoxAt(QPoint(50, 60), QPoint(10, 20), true), QPoint(65, 180));
}

TEST_F(DeviceManager, OpeningLeavesEveryFamilyAsSetAndSendsOnlyLists) {
  ASSERT_FALSE(Start());
  // Barix, PC clients, paging station, network audio, USB relays and STech have no entry in the
  // device type list checked below. Opening the window must still leave them switched on.
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableBarix = s.EnablePCClients = s.EnablePagingStation = s.EnableNetworkAudio = true;
    s.EnableUSBRelayController = s.EnableSTech = true;
    s.EnableMultiCast = s.EnableSIP = s.EnableSIPDest = true;
  });
  // Drops the requests of the start, so that what is checked below comes from opening the window.
  watched_->Clear();
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  const TServerSettings::Values s = gSettings.Snapshot();
  EXPECT_TRUE(s.EnableBarix && s.EnablePCClients && s.EnablePagingStation && s.EnableNetworkAudio &&
              s.EnableUSBRelayController && s.EnableSTech);
  EXPECT_TRUE(s.EnableMultiCast && s.EnableSIP && s.EnableSIPDest);
  auto* list = C<QComboBox>(dm, "cbDeviceType");
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  EXPECT_EQ(items, QStringList({"Sound Card", "SIP Extensions", "SIP Destinations", "Multicast Groups",
                                "Cisco UCM Phones"}));
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_EQ(C<QStackedWidget>(dm, "PageControl1")->currentWidget()->objectName(), "TabSheet2");
  EXPECT_TRUE(C<QCheckBox>(dm, "chkMultiCast")->isChecked());
  ASSERT_FALSE(watched_->Requests().empty());
  // rfind from position 0 can match at the start alone, so a result of 0 means that the name
  // begins with LIST. A toggle sent while the boxes are being filled in would fail here.
  for (const std::string& r : watched_->Requests()) EXPECT_EQ(TRequestReader(r).CommandName().rfind("LIST", 0), 0u) << r;
  // A second opening brings the same window forward.
  Main().OpenChild(QStringLiteral("DeviceManager1"));
  // The same pointer, not just an equal window: opening again must not build a second one.
  EXPECT_EQ(DeviceManagerWindow(Main()), dm);
  // Pages picked by the list follow it.
  list->setCurrentIndex(3);
  EXPECT_EQ(C<QStackedWidget>(dm, "PageControl1")->currentWidget()->objectName(), "TabSheet14");
  // The page has a second combo for the device type, and it has to agree with the list that was
  // used.
  EXPECT_EQ(C<QComboBox>(dm, "cbDevices")->currentText(), "Multicast Groups");
  EXPECT_TRUE(C(dm, "btnSoundCard")->isHidden());
}

TEST_F(DeviceManager, ButtonsSendTheirRequestsAndTakeEffect) {
  ASSERT_FALSE(Start());
  // Two groups, each with a zone player, so that removing one shows what is deleted with it and
  // what is left alone.
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,polycomchannel) values "
                  "('G1','239.1.1.1','',5004,1,0),('G2','239.1.1.2','',5004,1,0);"
                  "insert into zone(zonename,enabled,sipcode) values ('Hall',1,'');"
                  "insert into zoneplayer(zoneid,playername) values (1,'MCAST:G1'),(1,'MCAST:G2');"
                  "insert into sipdestination(extension,name,zone,usedefaultsipserver) values ('201','Gym','',1);"));
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableMultiCast = true;
    s.EnableSIPDest = true;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  auto* mgrid = C<QTableWidget>(dm, "MultiCastGrid");
  ASSERT_EQ(mgrid->rowCount(), 2);

  struct TCase {
    TfrmDeviceManager::TPage page;
    const char* button;
    // Prepares the page after it is shown and before the record is cleared, so requests caused by
    // switching pages or selecting rows do not count.
    std::function<void()> before;
    std::string command;
    std::string expected;  // the whole request
  };
  const std::string wav = "/tmp/t.wav";
  // The order matters, as the cases share one window and database: the test on G2 needs both
  // groups, the removal then takes G1, and multicast is switched off after the other multicast
  // buttons have been used.
  const TCase kCases[] = {
      {TfrmDeviceManager::TPage::SoundCard, "btnSndStopAudio", {}, "STOPSOUNDCARDTEST",
       Literal("STOPSOUNDCARDTEST", "<PARAMETERS ENABLE=\"TRUE\"></PARAMETERS>")},
      {TfrmDeviceManager::TPage::SoundCard, "btnSndStopAllAudio", {}, "STOPALLSOUNDCARDAUDIO",
       Literal("STOPALLSOUNDCARDAUDIO", "<PARAMETERS></PARAMETERS>")},
      {TfrmDeviceManager::TPage::SoundCard, "btnSndPlayAudio",
       [&] { C<QLineEdit>(dm, "teSCFileName")->setText(QString::fromStdString(wav)); }, "TESTSOUNDCARD",
       Literal("TESTSOUNDCARD", "<PARAMETERS AUDIOFILE=\"" + wav + "\" SOUNDCARDNAME=\"\"></PARAMETERS>")},
      {TfrmDeviceManager::TPage::MultiCast, "btnStopMultiCast", {}, "STOPMULTICASTTEST",
       Literal("STOPMULTICASTTEST", "")},
      {TfrmDeviceManager::TPage::MultiCast, "btnPlayMultiCast",
       [&] {
         // Row 1 is G2. Choosing the second row shows that the request takes the selected group
         // and not simply the first.
         mgrid->setCurrentCell(1, 0);
         C<QLineEdit>(dm, "teMultiCastFile")->setText(QString::fromStdString(wav));
       },
       "TESTMULTICASTGROUP",
       Literal("TESTMULTICASTGROUP", "<PARAMETERS MULTICASTNAME=\"G2\" AUDIOFILE=\"" + wav + "\"></PARAMETERS>")},
      {TfrmDeviceManager::TPage::MultiCast, "btnDeleteMulticast",
       [&] {
         // Row 0 is G1. The answer is queued now because the click asks before it removes.
         mgrid->setCurrentCell(0, 0);
         boxes_.Answer(mbOK);
       },
       "REMOVEMULTICASTGROUP", Literal("REMOVEMULTICASTGROUP", "<PARAMETERS NAME=\"G1\"></PARAMETERS>")},
      {TfrmDeviceManager::TPage::MultiCast, "chkMultiCast", {}, "TOGGLEMULTICAST",
       Literal("TOGGLEMULTICAST", "<PARAMETERS ENABLE=\"FALSE\"></PARAMETERS>")},
      {TfrmDeviceManager::TPage::SIPDestinations, "AdvGlowButton3", {}, "STOPSIPDESTINATIONTEST",
       Literal("STOPSIPDESTINATIONTEST", "<PARAMETERS></PARAMETERS>")},
      {TfrmDeviceManager::TPage::SIPDestinations, "btnSIPDestTest",
       [&] {
         C<QTableWidget>(dm, "sipdestgrid")->setCurrentCell(0, 0);
         C<QLineEdit>(dm, "teSIPDestFile")->setText(QString::fromStdString(wav));
       },
       "TESTSIPDESTINATION",
       Literal("TESTSIPDESTINATION", "<PARAMETERS EXTENSION=\"201\" AUDIOFILE=\"" + wav + "\"></PARAMETERS>")},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.button);
    dm->ShowFamilyPage(c.page);
    if (c.before) c.before();
    watched_->Clear();
    Click(dm, c.button);
    // Counts this command alone; the list requests a click may cause afterwards are not looked at.
    const std::vector<std::string> sent = SentOf(c.command);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.expected);
  }
  // The removed group's row and its zone players went.
  EXPECT_EQ(Count("select count(*) from multicast where multicastname='G1'"), 0);
  // The player rows name their group as MCAST: and the group name, so a removal has to reach them
  // by that text. The player of G2 shows that it did not take more than that.
  EXPECT_EQ(Count("select count(*) from zoneplayer where playername='MCAST:G1'"), 0);
  EXPECT_EQ(Count("select count(*) from zoneplayer where playername='MCAST:G2'"), 1);
  ASSERT_EQ(dm->MultiCastList().size(), 1u);
  EXPECT_EQ(Cell(mgrid, 0, 0), "G2");
  // The box was ticked, so the click in the table switched multicast off, in the settings as well
  // as on the page.
  EXPECT_FALSE(gSettings.EnableMultiCast());
  EXPECT_FALSE(C(dm, "btnAddMultiCast")->isEnabled());

  // Checks before sending: nothing goes out, the warning names the fault.
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SoundCard);
  C<QLineEdit>(dm, "teSCFileName")->clear();
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "btnSndPlayAudio");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Please select a sound file");
  // Checks the whole record, not one command: the refusal comes before anything is sent.
  EXPECT_TRUE(watched_->Requests().empty());
}

// A page command the server refuses is shown in the server's words, once,
// and the grid shows what the server holds.
TEST_F(DeviceManager, PageCommandsTheServerRefusesAreShownInItsWords) {
  ASSERT_FALSE(Start());
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,polycomchannel) values "
                  "('G1','239.1.1.1','',5004,1,0);"));
  gSettings.Update([](TServerSettings::Values& s) { s.EnableMultiCast = true; });
  // Commands given a reply here never reach the real server; the others are passed on, so the grid
  // still loads from the database.
  TCannedSender canned(sender_);
  services_.sender = &canned;
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  auto* mgrid = C<QTableWidget>(dm, "MultiCastGrid");
  struct TCase {
    TfrmDeviceManager::TPage page;
    const char* button;
    const char* command;
    // True where the button asks first. That makes two boxes, the question and then the refusal,
    // and the refusal is the last in both cases.
    bool asks;
  } const kCases[] = {
      {TfrmDeviceManager::TPage::SoundCard, "btnSndStopAudio", "STOPSOUNDCARDTEST", false},
      {TfrmDeviceManager::TPage::MultiCast, "btnStopMultiCast", "STOPMULTICASTTEST", false},
      {TfrmDeviceManager::TPage::MultiCast, "btnDeleteMulticast", "REMOVEMULTICASTGROUP", true},
      {TfrmDeviceManager::TPage::MultiCast, "chkMultiCast", "TOGGLEMULTICAST", false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.button);
    dm->ShowFamilyPage(c.page);
    canned.replies[c.command] = StatusError(c.command);
    boxes_.shown.clear();
    if (c.asks) {
      mgrid->setCurrentCell(0, 0);
      boxes_.Answer(mbOK);
    }
    Click(dm, c.button);
    // A refused command is sent once and not tried again.
    EXPECT_EQ(canned.answered[c.command], 1);
    ASSERT_EQ(boxes_.shown.size(), c.asks ? 2u : 1u);
    EXPECT_EQ(boxes_.shown.back().text.toStdString(), "Error: -1 - busy");
    EXPECT_EQ(boxes_.shown.back().type, TMsgDlgType::Warning);
  }
  // The refused removal left the row in the database, and the grid reads it back from there.
  EXPECT_EQ(Count("select count(*) from multicast where multicastname='G1'"), 1);
  EXPECT_EQ(Cell(mgrid, 0, 0), "G1");
}

TEST_F(DeviceManager, MulticastTestWithoutGroupAndZoneControls) {
  ASSERT_FALSE(Start());
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableMultiCast = true;
    s.EnableCisco = true;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::MultiCast);
  // No groups: the test asks for one and sends nothing.
  C<QLineEdit>(dm, "teMultiCastFile")->setEnabled(true);
  C<QLineEdit>(dm, "teMultiCastFile")->setText(QStringLiteral("/tmp/a.wav"));
  // With no groups the page's test controls are disabled. They are enabled by hand to reach the
  // check behind them.
  C(dm, "btnPlayMultiCast")->setEnabled(true);
  watched_->Clear();
  Click(dm, "btnPlayMultiCast");
  ASSERT_FALSE(boxes_.shown.empty());
  EXPECT_EQ(boxes_.shown.back().text, "Please enter a multicast address");
  EXPECT_TRUE(SentOf("TESTMULTICASTGROUP").empty());

  QAction* zones = Main().Item(QStringLiteral("dxZones"));
  QAction* zoneItem = Main().Item(QStringLiteral("ZoneManager1"));
  // Back on with Cisco on: the zone items show.
  Click(dm, "chkMultiCast");  // off
  // The zone items are shown while multicast or Cisco is on. Multicast goes off and on here, and
  // then off with Cisco still on, so the items stay.
  Click(dm, "chkMultiCast");  // on
  EXPECT_TRUE(zones->isVisible());
  EXPECT_TRUE(zoneItem->isVisible());
  // Off with Cisco still on keeps them.
  Click(dm, "chkMultiCast");
  EXPECT_TRUE(zones->isVisible());
  EXPECT_TRUE(zoneItem->isVisible());
  // Alone: off hides them.
  Click(dm, "chkMultiCast");
  // Cisco goes off in the settings alone, without its own switch. The next click therefore has to
  // work out the items' visibility from both settings as they now stand.
  gSettings.SetEnableCisco(false);
  Click(dm, "chkMultiCast");
  EXPECT_FALSE(zones->isVisible());
  EXPECT_FALSE(zoneItem->isVisible());
  // The shared flag follows the menu items.
  EXPECT_FALSE(gZonesVisible.load());
}

TEST_F(DeviceManager, DestinationSettingsCheckedThenApplied) {
  ASSERT_FALSE(Start());
  // The local extensions' domain is set to a text of its own, to show at the end of the loop that
  // applying the destinations' domain does not touch it.
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableSIPDest = true;
    s.SIPDestServerIP = "127.0.0.1";
    s.SIPDestServerPort = 5070;
    s.SIPDomain = "local.example";
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
  auto* port = C<QLineEdit>(dm, "teSIPDestPort");
  auto* delay = C<QLineEdit>(dm, "teSIPDelay");
  auto* server = C<QLineEdit>(dm, "teSIPDestServerIP");
  EXPECT_EQ(port->text(), "5070");
  struct {
    const char *port, *delay, *server;
    const char* warning;  // nullptr: sent
  } const kCases[] = {
      {"x", "3", "127.0.0.1", "Invalid port number"},
      {"0", "3", "127.0.0.1", "Invalid port number. Port number should be between 1 and 65536."},
      // Refused here, as every port field refuses it, not left to the server.
      {"65536", "3", "127.0.0.1", "Invalid port number. Port number should be between 1 and 65536."},
      {"5080", "21", "127.0.0.1", "Invalid SIP delay.  SIP Delay should be between 1 and 20."},
      {"5080", "y", "127.0.0.1", "Invalid SIP delay.  SIP Delay should be a number value."},
      {"5080", "3", "", "Invalid SIP server IP/hostname. Can not be blank."},
      {"5080", "0", "127.0.0.1", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.port) + "/" + c.delay + "/" + c.server);
    port->setText(QLatin1String(c.port));
    delay->setText(QLatin1String(c.delay));
    server->setText(QLatin1String(c.server));
    C<QLineEdit>(dm, "teSIPDestDomain")->setText(QStringLiteral("dest.example"));
    watched_->Clear();
    boxes_.shown.clear();
    // Read before the click, for the check that a refusal leaves the setting alone.
    const int before = gSettings.SIPDestServerPort();
    Click(dm, "btnApplySIPDestServer");
    const std::vector<std::string> sent = SentOf("SIPDESTSETOPTIONS");
    if (c.warning) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
      EXPECT_EQ(gSettings.SIPDestServerPort(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Literal("SIPDESTSETOPTIONS", std::string("<PARAMETERS SIPDESTSERVERIP=\"") + c.server +
                                                        "\" SIPDESTSERVERPORT=\"" + c.port + "\" SIPDELAY=\"" +
                                                        c.delay +
                                                        "\" SIPDOMAIN=\"dest.example\" SIPDESTDONTREGISTER=\"False\">"
                                                        "</PARAMETERS>"));
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_EQ(gSettings.SIPDestServerPort(), 5080);
    EXPECT_EQ(gSettings.SIPDestDomain(), "dest.example");
    EXPECT_EQ(gSettings.SIPDomain(), "local.example");
  }
  // Without registering: the client-line group goes, and comes back.
  auto* group = C<QWidget>(dm, "GroupBox24");
  EXPECT_FALSE(group->isHidden());
  // The tick alone is not what is tested: the group is hidden after Apply has stored the choice.
  C<QCheckBox>(dm, "chkSIPDestDontRegister")->setChecked(true);
  Click(dm, "btnApplySIPDestServer");
  EXPECT_TRUE(group->isHidden());
  EXPECT_TRUE(gSettings.SIPDestDontRegister());
  C<QCheckBox>(dm, "chkSIPDestDontRegister")->setChecked(false);
  Click(dm, "btnApplySIPDestServer");
  EXPECT_FALSE(group->isHidden());

  // A delete answered Cancel sends no delete but still reloads the grid.
  ASSERT_TRUE(Sql("insert into sipdestination(extension,name,zone,usedefaultsipserver) values ('201','Gym','B',1),"
                  "('202','Hall','',1);"));
  // The rows were written straight to the database, so the grid has to be told to load them. The
  // record is cleared after this load, so the single list request found below is the one the
  // cancelled delete makes.
  dm->LoadDestSIPListGrid();
  watched_->Clear();
  boxes_.Answer(mbCancel);
  Click(dm, "btnSIPDestDelete");
  EXPECT_TRUE(SentOf("DELETESIPDESTEXTENSION").empty());
  EXPECT_EQ(SentOf("LISTSIPDESTEXTENSIONS").size(), 1u);
  auto* grid = C<QTableWidget>(dm, "sipdestgrid");
  ASSERT_EQ(grid->rowCount(), 2);
  // The grid shows keys, the extension with its zone where there is one: "201-B" for the first and
  // "202" for the second.
  EXPECT_EQ(Cell(grid, 0, 0), "201-B");
  EXPECT_EQ(Cell(grid, 1, 0), "202");
  EXPECT_TRUE(C(dm, "btnSIPDestDelete")->isEnabled());
  // Confirmed: the zone's destination goes by its key.
  grid->setCurrentCell(0, 0);
  boxes_.Answer(mbOK);
  Click(dm, "btnSIPDestDelete");
  // The key "201-B" has to be taken apart again, or matched as a whole, for this row to be found
  // and deleted.
  EXPECT_EQ(Count("select count(*) from sipdestination where extension='201'"), 0);
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(Cell(grid, 0, 0), "202");
  // The question stands at the shifted position, worked out from the main window and the subwindow
  // around the manager.
  EXPECT_EQ(boxes_.shown.back().at, DeviceBoxAt(Main().pos(), dm->parentWidget()->pos(), true));
}

TEST_F(DeviceManager, AddAndEditOpenTheirDialogs) {
  // The helper can fail inside itself, which would not stop the test by itself; this wrapper does.
  ASSERT_NO_FATAL_FAILURE(StartWithGroupAndDestination(3));
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  // Bare dialogs in place of the real ones: this is about what the pages
  // hand their dialogs.
  struct TStandIns {
    // The factory gives each dialog the asked-for name as its object name and turns the arguments
    // into dynamic properties, from where the answer handler reads them back.
    TStandIns() {
      SetDeviceDialogFactory([](QWidget* parent, const QString& name, const QVariantMap& args) -> QDialog* {
        auto* d = new QDialog(parent);
        d->setObjectName(name);
        for (auto it = args.begin(); it != args.end(); ++it) d->setProperty(it.key().toUtf8().constData(), it.value());
        return d;
      });
    }
    // Runs also when an ASSERT leaves the test early, so that later tests get the real dialogs.
    ~TStandIns() { SetDeviceDialogFactory(nullptr); }
  } standIns;
  std::vector<QVariantMap> seen;
  std::vector<QString> names;
  dialogs_.answer = [&](QDialog& d) {
    names.push_back(d.objectName());
    QVariantMap args;
    // Lists just the properties added at run time, not those of QDialog itself, so what comes back
    // is the arguments the page passed.
    for (const QByteArray& p : d.dynamicPropertyNames()) args[QString::fromUtf8(p)] = d.property(p.constData());
    seen.push_back(args);
    d.accept();
  };
  struct {
    TfrmDeviceManager::TPage page;
    const char* button;
    const char* dialog;
    QVariantMap args;
  } const kCases[] = {
      {TfrmDeviceManager::TPage::MultiCast, "btnAddMultiCast", "frmMulticast", {{"openadd", true}}},
      {TfrmDeviceManager::TPage::MultiCast, "btnEditMulticast", "frmMulticast",
       {{"openadd", false}, {"oldgroupname", "G1"}, {"multicastid", 1}}},
      {TfrmDeviceManager::TPage::SIPDestinations, "btnSIPDestAdd", "frmAddDestExt", {{"openadd", true}}},
      {TfrmDeviceManager::TPage::SIPDestinations, "btnSIPDestEdit", "frmAddDestExt",
       {{"openadd", false}, {"oldextension", "201"}, {"oldname", "Gym"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.button);
    dm->ShowFamilyPage(c.page);
    seen.clear();
    names.clear();
    Click(dm, c.button);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], c.dialog);
    // The equal number of arguments and the loop over the expected ones together rule out extra,
    // missing and different arguments. Values are compared as text, so 1 matches "1".
    ASSERT_EQ(seen[0].size(), c.args.size());
    for (auto it = c.args.begin(); it != c.args.end(); ++it) EXPECT_EQ(seen[0][it.key()].toString(), it.value().toString()) << it.key().toStdString();
  }
  // The channel column shows while a group has a channel.
  EXPECT_FALSE(C<QTableWidget>(dm, "MultiCastGrid")->isColumnHidden(2));
  ASSERT_TRUE(Sql("update multicast set polycomchannel=0;"));
  // The change was made behind the window's back; the columns are worked out again when the grid
  // loads.
  dm->LoadMultiCastGrid();
  EXPECT_TRUE(C<QTableWidget>(dm, "MultiCastGrid")->isColumnHidden(2));
  EXPECT_TRUE(C<QTableWidget>(dm, "MultiCastGrid")->isColumnHidden(3));
}

TEST_F(DeviceManager, GridsRedrawOnlyWhenTheListChanged) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIP(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  // Empty lists redraw each time: their one blank row is no list.
  int before = dm->Redraws("AllowedSipExtensionGrid");
  dm->LoadAllowedSIPListGrid(true);
  dm->LoadAllowedSIPListGrid(true);
  // Both loads found an empty list and both drew, although the argument asks to draw on a change
  // only.
  EXPECT_EQ(dm->Redraws("AllowedSipExtensionGrid"), before + 2);
  EXPECT_FALSE(C(dm, "CustomAdvGlowButton3")->isEnabled());
  // A list the grid shows already is left alone.
  ASSERT_TRUE(Sql("insert into allowedextensions(sipextension) values ('300'),('301');"));
  before = dm->Redraws("AllowedSipExtensionGrid");
  dm->LoadAllowedSIPListGrid(true);
  dm->LoadAllowedSIPListGrid(true);
  // The first load finds two new rows and draws; the second finds the same two and leaves the grid
  // alone, which makes one redraw and not two.
  EXPECT_EQ(dm->Redraws("AllowedSipExtensionGrid"), before + 1);
  EXPECT_EQ(C<QTableWidget>(dm, "AllowedSipExtensionGrid")->rowCount(), 2);
  EXPECT_TRUE(C(dm, "CustomAdvGlowButton3")->isEnabled());
  // Without the argument a load always redraws.
  dm->LoadAllowedSIPListGrid(false);
  EXPECT_EQ(dm->Redraws("AllowedSipExtensionGrid"), before + 2);
  // The page's choice from the list loads only if changed.
  ASSERT_TRUE(Sql("insert into allowedextensions(sipextension) values ('302');"));
  // Entry 1 is SIP Extensions. The new row 302 makes the list different, so this load draws and
  // brings the total to three above the mark.
  C<QComboBox>(dm, "cbDeviceType")->setCurrentIndex(1);
  EXPECT_EQ(dm->Redraws("AllowedSipExtensionGrid"), before + 3);
  EXPECT_EQ(C<QTableWidget>(dm, "AllowedSipExtensionGrid")->rowCount(), 3);

  // A count that cannot be read: one warning, the list as it was.
  TCannedSender canned(sender_);
  // The spy goes in front of the canned sender and so records requests whichever of the two
  // answers them. watched_ has to point to the same spy that services_.sender uses.
  TCommandSpy spy(canned);
  services_.sender = &spy;
  watched_ = &spy;
  // The entry 999 must not appear in the grid: a reply whose count is no number is dropped as a
  // whole.
  canned.replies["LISTALLOWEDSIPEXTENSIONS"] = ListReply("LISTALLOWEDSIPEXTENSIONS", "many", "<E A=\"999\"/>");
  boxes_.shown.clear();
  dm->LoadAllowedSIPListGrid(false);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Unable to get local SIP extension count");
  // The three rows loaded before are still there, beginning with 300.
  EXPECT_EQ(C<QTableWidget>(dm, "AllowedSipExtensionGrid")->rowCount(), 3);
  EXPECT_EQ(Cell(C<QTableWidget>(dm, "AllowedSipExtensionGrid"), 0, 0), "300");
  // Three counted, one there.
  canned.replies["LISTMULTICASTGROUPS"] =
      ListReply("LISTMULTICASTGROUPS", "3", "<CLIENT A=\"G7\" B=\"239.0.0.7\" C=\"0\" D=\"4\"/>");
  dm->LoadMultiCastGrid();
  // The entries present decide, not the count, so the list has one group where the reply claimed
  // three.
  ASSERT_EQ(dm->MultiCastList().size(), 1u);
  EXPECT_EQ(C<QTableWidget>(dm, "MultiCastGrid")->rowCount(), 1);
  // The spy and the canned sender are locals and end with the test, so both pointers go back to
  // the fixture's spy.
  services_.sender = &spy_;
  watched_ = &spy_;
}

namespace {

// The status line of a GET of path from 127.0.0.1:port ("" when nothing answers).
std::string HttpStatusLine(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A server that accepts and then says nothing ends the read after 20 seconds instead of hanging
  // the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // Reading starts only if the whole request went out in one send; otherwise the result stays
    // empty.
    if (::send(fd, req.data(), req.size(), 0) == ssize_t(req.size())) {
      char buf[512];
      ssize_t n;
      while (got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
    }
  }
  ::close(fd);
  // When no line end was found, find gives npos and substr returns what was received, which is ""
  // if nothing was.
  return got.substr(0, got.find("\r\n"));
}

}  // namespace

TEST_F(DeviceManager, CiscoPageSwitchAuthenticationAndGroupTests) {
  // A fixed address, so that the text of the address label can be compared exactly.
  SetLocalAddressSource([] { return std::string("192.0.2.7"); });
  ASSERT_FALSE(Start());
  ASSERT_TRUE(Sql("insert into ciscozone(zonename,multicastaddress,multicastport) values ('North','239.2.2.2',20480);"));
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Cisco);
  EXPECT_EQ(C<QStackedWidget>(dm, "PageControl1")->currentWidget()->objectName(), "TabSheet17");
  // Off at the start: everything but the authentication group is disabled.
  EXPECT_FALSE(C(dm, "btnCiscoPhoneAdd")->isEnabled());
  EXPECT_FALSE(C<QWidget>(dm, "grdCiscoZone")->isEnabled());
  // Authentication can be set up while Cisco paging is off, and for that reason its group is left
  // out of the disabling.
  EXPECT_TRUE(C(dm, "btnPhoneAuthentication")->isEnabled());
  EXPECT_EQ(C<QLabel>(dm, "lblAuthenticationServer")->text(), "http://192.0.2.7:8104/ciscoauth");

  watched_->Clear();
  Click(dm, "chkEnableCisco");
  ASSERT_EQ(SentOf("TOGGLECISCO").size(), 1u);
  EXPECT_EQ(SentOf("TOGGLECISCO")[0], Literal("TOGGLECISCO", "<PARAMETERS ENABLECISCO=\"TRUE\"></PARAMETERS>"));
  EXPECT_TRUE(gSettings.EnableCisco());
  EXPECT_TRUE(C(dm, "btnCiscoPhoneAdd")->isEnabled());
  auto* zones = C<QTableWidget>(dm, "grdCiscoZone");
  ASSERT_EQ(zones->rowCount(), 1);
  EXPECT_EQ(Cell(zones, 0, 2), "20480");
  EXPECT_TRUE(Main().Item(QStringLiteral("dxZones"))->isVisible());

  // The program's own answerer on a free port.
  const uint16_t port = FreeTcpPort();
  C<QLineEdit>(dm, "teAuthPort")->setText(QString::number(port));
  // The internal radio makes the label take up the port just typed, before Apply sends it.
  Click(dm, "rbAuthInternal");
  EXPECT_EQ(C<QLabel>(dm, "lblAuthenticationServer")->text().toStdString(),
            "http://192.0.2.7:" + std::to_string(port) + "/ciscoauth");
  watched_->Clear();
  Click(dm, "btnPhoneAuthentication");
  ASSERT_EQ(SentOf("AUTHSERVERSETOPTIONS").size(), 1u);
  EXPECT_EQ(SentOf("AUTHSERVERSETOPTIONS")[0],
            Literal("AUTHSERVERSETOPTIONS", "<PARAMETERS AUTHENTICATIONMODE=\"0\" AUTHENTICATIONPORT=\"" +
                                                std::to_string(port) + "\"></PARAMETERS>"));
  // The status code does not matter here: a line beginning with HTTP/1. shows that an HTTP server
  // answers on the applied port.
  EXPECT_EQ(HttpStatusLine(port, "/ciscoauth").rfind("HTTP/1.", 0), 0u);

  // Ports the window refuses change nothing.
  for (const char* bad : {"0", "65537", "abc"}) {
    C<QLineEdit>(dm, "teAuthPort")->setText(QLatin1String(bad));
    watched_->Clear();
    boxes_.shown.clear();
    Click(dm, "btnPhoneAuthentication");
    EXPECT_TRUE(SentOf("AUTHSERVERSETOPTIONS").empty()) << bad;
    EXPECT_EQ(boxes_.shown.size(), 1u) << bad;
    // The stored port is still the one applied above, so a refused text changes neither the
    // settings nor the running answerer's port.
    EXPECT_EQ(gSettings.AuthenticationPort(), port) << bad;
  }
  // The separate server: mode 1 and port 8104 whatever the edit shows.
  Click(dm, "rbAuthExternal");
  EXPECT_FALSE(C<QWidget>(dm, "teAuthPort")->isEnabled());
  EXPECT_TRUE(C<QWidget>(dm, "lblAuthenticationServer")->isHidden());
  watched_->Clear();
  Click(dm, "btnPhoneAuthentication");
  ASSERT_EQ(SentOf("AUTHSERVERSETOPTIONS").size(), 1u);
  // The edit still shows "abc" from the last refused text, yet the request carries 8104: in
  // external mode the field is not read.
  EXPECT_EQ(SentOf("AUTHSERVERSETOPTIONS")[0],
            Literal("AUTHSERVERSETOPTIONS", "<PARAMETERS AUTHENTICATIONMODE=\"1\" AUTHENTICATIONPORT=\"8104\"></PARAMETERS>"));
  EXPECT_EQ(gSettings.AuthenticationMode(), 1);

  // A group test without phones: the server's refusal is shown.
  zones->setCurrentCell(0, 0);
  C<QLineEdit>(dm, "teCiscoZoneTestFile")->setText(QStringLiteral("/tmp/x.wav"));
  boxes_.shown.clear();
  watched_->Clear();
  Click(dm, "btnCiscoZoneTest");
  // The window sends the test and leaves it to the server to find that there are no phones.
  ASSERT_EQ(SentOf("TESTCISCOZONE").size(), 1u);
  EXPECT_EQ(SentOf("TESTCISCOZONE")[0],
            Literal("TESTCISCOZONE", "<PARAMETERS ZONENAME=\"North\" AUDIOFILE=\"/tmp/x.wav\"></PARAMETERS>"));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text.left(7), "Error: ");
  // The group removed: its list is empty and Stop File asks for a group.
  boxes_.Answer(mbOK);
  Click(dm, "btnCiscoZoneDelete");
  EXPECT_EQ(Count("select count(*) from ciscozone"), 0);
  EXPECT_FALSE(C(dm, "btnCiscoZoneStopTest")->isEnabled());
  // Removing the last group disabled the button. It is enabled by hand to reach the check for a
  // selected group.
  C(dm, "btnCiscoZoneStopTest")->setEnabled(true);
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "btnCiscoZoneStopTest");
  EXPECT_TRUE(watched_->Requests().empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Please select a Cisco zone");

  // Unticked: the phone and group controls go, the authentication stays.
  Click(dm, "chkEnableCisco");
  EXPECT_FALSE(gSettings.EnableCisco());
  EXPECT_FALSE(C(dm, "btnCiscoPhoneAdd")->isEnabled());
  EXPECT_TRUE(C(dm, "rbAuthInternal")->isEnabled());
  EXPECT_TRUE(C(dm, "btnPhoneAuthentication")->isEnabled());
  // Multicast is not on either, so nothing keeps the zone menu visible.
  EXPECT_FALSE(Main().Item(QStringLiteral("dxZones"))->isVisible());
  // Gives the process its real address lookup back for the tests that follow.
  SetLocalAddressSource([] {
    std::string ip;
    GetLocalHostIP(ip);
    return ip;
  });
}

TEST_F(DeviceManager, PCClientListRetriesAndSettings) {
  ASSERT_FALSE(Start());
  TCannedSender canned(sender_);
  TCommandSpy spy(canned);
  services_.sender = &spy;
  watched_ = &spy;
  // Names and states are made up here, so the list does not depend on clients connecting to the
  // server.
  canned.replies["LISTPCCLIENTS"] =
      ListReply("LISTPCCLIENTS", "2", "<CLIENT N=\"LAB-PC\" A=\"Yes\"/><CLIENT N=\"OFFICE-PC\" A=\"No\"/>");
  gSettings.SetEnablePCClients(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::PCClients);
  auto* grid = C<QTableWidget>(dm, "PCClientGrid");
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(Cell(grid, 1, 0), "OFFICE-PC");
  // Four refusals: one warning, the grid as it was.
  canned.replies["LISTPCCLIENTS"] = StatusError("LISTPCCLIENTS");
  // Forgets the requests made while opening, so the count below belongs to the one load.
  canned.answered.clear();
  boxes_.shown.clear();
  dm->LoadPCClientGrid(false);
  // The load tries four times in all before it gives up, and warns once at the end, not once for
  // each try.
  EXPECT_EQ(canned.answered["LISTPCCLIENTS"], 4);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Unable to get PC Client count");
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(Cell(grid, 0, 0), "LAB-PC");
  // The unchanged list redraws once; the page's selection compares.
  canned.replies["LISTPCCLIENTS"] = ListReply("LISTPCCLIENTS", "1", "<CLIENT N=\"LAB-PC\" A=\"No\"/>");
  const int before = dm->Redraws("PCClientGrid");
  dm->LoadPCClientGrid(true);
  dm->LoadPCClientGrid(true);
  // The shorter list with its changed state draws once; the second load compares it with what is
  // shown and does nothing.
  EXPECT_EQ(dm->Redraws("PCClientGrid"), before + 1);
  EXPECT_EQ(Cell(grid, 0, 1), "No");

  // Settings: every port checked before any setting changes.
  canned.replies["PCCLIENTSETOPTIONS"] = StatusOK("PCCLIENTSETOPTIONS");
  const TServerSettings::Values was = gSettings.Snapshot();
  C<QLineEdit>(dm, "txtPortNumber")->setText(QStringLiteral("17344"));
  C<QLineEdit>(dm, "teUDPPort")->setText(QStringLiteral("18347"));
  C<QLineEdit>(dm, "teIntercomUDPPort")->setText(QStringLiteral("4030"));
  // One past the last port, in the field checked with three good ones beside it. If the ports were
  // stored as they were checked, 18347 would already be in the settings after the refusal.
  C<QLineEdit>(dm, "tePCClientUDPCommandPort")->setText(QStringLiteral("65536"));
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "btnPCApply");
  EXPECT_TRUE(SentOf("PCCLIENTSETOPTIONS").empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(gSettings.ScheduledAudioUDPPort(), was.ScheduledAudioUDPPort);
  C<QLineEdit>(dm, "tePCClientUDPCommandPort")->setText(QStringLiteral("18348"));
  C<QRadioButton>(dm, "rbClientTCP")->setChecked(true);
  // Both states of the box, as its attribute has an odd form: -1 for ticked and 0 for unticked,
  // while USETCP in the same request is the word True.
  for (const bool udp : {true, false}) {
    C<QCheckBox>(dm, "chkClientNotifUDP")->setChecked(udp);
    watched_->Clear();
    Click(dm, "btnPCApply");
    ASSERT_EQ(SentOf("PCCLIENTSETOPTIONS").size(), 1u);
    EXPECT_EQ(SentOf("PCCLIENTSETOPTIONS")[0],
              Literal("PCCLIENTSETOPTIONS", std::string("<PARAMETERS USETCP=\"True\" TCPPORT=\"17344\" UDPPORT=\"18347\" "
                                                        "INTERCOMUDPPORT=\"4030\" PCCLIENTUDPCOMMANDPORT=\"18348\" "
                                                        "CLIENTPCNOTIFUSEUDP=\"") +
                                                (udp ? "-1" : "0") + "\"></PARAMETERS>"));
  }
  // The command was answered by the canned sender and did not reach the server, so the new values
  // in the settings were put there by the window.
  EXPECT_EQ(gSettings.ScheduledAudioUDPPort(), 18347);
  EXPECT_EQ(gSettings.PCClientUDPCommandPort(), 18348);
  // The server's refusal is shown.
  canned.replies["PCCLIENTSETOPTIONS"] = StatusError("PCCLIENTSETOPTIONS");
  boxes_.shown.clear();
  Click(dm, "btnPCApply");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Error: -1 - busy");
  services_.sender = &spy_;
  watched_ = &spy_;
}

TEST_F(DeviceManager, BarixRelayTestsAndGrid) {
  ASSERT_FALSE(Start());
  TCannedSender canned(sender_);
  TCommandSpy spy(canned);
  services_.sender = &spy;
  watched_ = &spy;
  // Starts with no devices, the state in which the port field has nothing to show and a test has
  // nowhere to go.
  canned.replies["LISTBARIXCLIENTS"] = ListReply("LISTBARIXCLIENTS", "0", "");
  // The test commands are answered here as well, so that no sound or relay command goes out to a
  // device.
  canned.replies["TESTBARIXCOMMAND"] = StatusOK("TESTBARIXCOMMAND");
  canned.replies["TESTBARIXSOUND"] = StatusOK("TESTBARIXSOUND");
  canned.replies["TOGGLEBARIX"] = StatusOK("TOGGLEBARIX");
  gSettings.SetEnableBarix(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Barix);
  EXPECT_EQ(C<QStackedWidget>(dm, "PageControl1")->currentWidget()->objectName(), "TabSheet4");
  // No devices: the port field goes back to its default, a test warns once.
  EXPECT_EQ(C<QLineEdit>(dm, "teBarioNetPort")->text(), "12302");
  EXPECT_FALSE(C<QWidget>(dm, "teBarioNetPort")->isEnabled());
  C<QLineEdit>(dm, "teBarixAudioFile")->setText(QStringLiteral("/tmp/b.wav"));
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "btnBarixPlayAudio");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "No Barix devices are available");
  EXPECT_TRUE(SentOf("TESTBARIXSOUND").empty());

  canned.replies["LISTBARIXCLIENTS"] = BarixList("False");
  dm->LoadBarixGrid(false);
  auto* grid = C<QTableWidget>(dm, "BarixGrid");
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_TRUE(grid->isColumnHidden(2));
  EXPECT_EQ(Cell(grid, 1, 3), "0");
  // Selecting a device fills the port field from its row. The second device has port 0, so the row
  // chosen matters.
  grid->setCurrentCell(0, 0);
  EXPECT_EQ(C<QLineEdit>(dm, "teBarioNetPort")->text(), "12302");
  // Only the monitor flag changed: redrawn.
  int before = dm->Redraws("BarixGrid");
  dm->LoadBarixGrid(true);
  EXPECT_EQ(dm->Redraws("BarixGrid"), before);
  canned.replies["LISTBARIXCLIENTS"] = BarixList("True");
  // A comparison of the visible names and addresses would miss this change: the monitor flag has
  // to count as a difference too, and the box beside the grid follows it.
  dm->LoadBarixGrid(true);
  EXPECT_EQ(dm->Redraws("BarixGrid"), before + 1);
  EXPECT_TRUE(C<QCheckBox>(dm, "chkEnableBarioNetMonitor")->isChecked());

  // Item 0 sends the duration times ten, so 5 becomes 50 and 3000 becomes 30000. Items 1 and 2
  // send a fixed 1 or 0, and item 3 sends the custom text as typed.
  struct {
    int item;
    const char* duration;
    const char* custom;
    const char* warning;  // nullptr: sent
    const char* command;
  } const kCases[] = {
      {0, "5", "", nullptr, "setio,1,50"},
      {0, "3000", "", nullptr, "setio,1,30000"},
      {0, "3001", "", "Duration should be between 1 and 300 seconds", nullptr},
      {0, "0", "", "Duration should be between 1 and 300 seconds", nullptr},
      {0, "", "", "Please enter a duration", nullptr},
      {0, "x", "", "Invalid duration", nullptr},
      {1, "5", "", nullptr, "setio,1,1"},
      {2, "5", "", nullptr, "setio,1,0"},
      {3, "5", "getio,1", nullptr, "getio,1"},
      {3, "5", "", "Please enter a command", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.item) + " " + c.duration);
    C<QComboBox>(dm, "cbBarixCommand")->setCurrentIndex(c.item);
    C<QLineEdit>(dm, "teBarixDurationTime")->setText(QLatin1String(c.duration));
    C<QLineEdit>(dm, "teBarixCommandStr")->setText(QLatin1String(c.custom));
    watched_->Clear();
    boxes_.shown.clear();
    Click(dm, "btnBarixSendTest");
    // Gives the attributes of each matching request, already parsed, so the comparison is by name
    // and value instead of by the whole text.
    const std::vector<TXmlAttrs> sent = watched_->Sent("DEVICEMANAGER", "TESTBARIXCOMMAND");
    if (c.warning) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], (TXmlAttrs{{"PLAYERIP", "127.0.0.1"}, {"COMMAND", c.command}}));
    }
  }
  // The last two cases chose item 3, for which the sheet with the custom command field is shown.
  EXPECT_EQ(C<QStackedWidget>(dm, "pgBarixCommand")->currentWidget()->objectName(), "tbbarixcommand");
  services_.sender = &spy_;
  watched_ = &spy_;
}

TEST_F(DeviceManager, DrainReloadsTheShownPagesGrid) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIP(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  ASSERT_TRUE(Sql("insert into allowedextensions(sipextension) values ('777');"));
  // Taken after the insert and before the message, so a load that happened without the page being
  // shown would be seen.
  const int before = dm->Redraws("AllowedSipExtensionGrid");
  // Not the page shown: nothing.
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::MultiCast);
  PostClientMessage("DEVICEMANAGER", "SIPALLOWEDEXTENSIONUPDATED", "");
  // A posted message waits until the events are drained; without this call neither check would
  // test anything.
  DrainEvents();
  EXPECT_EQ(dm->Redraws("AllowedSipExtensionGrid"), before);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  // Read again after returning to the page, because showing it can load the grid by itself and
  // that redraw is not the message's.
  const int shown = dm->Redraws("AllowedSipExtensionGrid");
  PostClientMessage("DEVICEMANAGER", "SIPALLOWEDEXTENSIONUPDATED", "");
  DrainEvents();
  EXPECT_EQ(dm->Redraws("AllowedSipExtensionGrid"), shown + 1);
  EXPECT_EQ(Cell(C<QTableWidget>(dm, "AllowedSipExtensionGrid"), 0, 0), "777");
  // Closed: the drain no longer reaches it.
  Main().Child(QStringLiteral("DeviceManager1"))->close();
  // Closing leaves the window to a deferred delete, which is carried out here so that it is really
  // gone before the next message.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(DeviceManagerWindow(Main()), nullptr);
  // Nothing is checked after this: the point is that the drain gets through with no device manager
  // there.
  PostClientMessage("DEVICEMANAGER", "SIPALLOWEDEXTENSIONUPDATED", "");
  DrainEvents();
}

TEST_F(DeviceManager, RelayTypeChangeAsksAndRemovesTheUpperRelaysZones) {
  ASSERT_FALSE(Start());
  // Relays 0 and 3 lie below the cut to four relays, 4 to 7 above it, and Hall is no relay zone.
  // Rows 1 and 2 are not needed to see where the cut falls.
  ASSERT_TRUE(Sql("insert into zone(zonename,enabled,sipcode) values ('USB Relay 0',1,''),('USB Relay 3',1,''),"
                  "('USB Relay 4',1,''),('USB Relay 5',1,''),('USB Relay 6',1,''),('USB Relay 7',1,''),('Hall',1,'');"));
  gSettings.SetUSBRelayControllerType("8");
  gSettings.SetEnableUSBRelayController(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  EXPECT_TRUE(gSettings.EnableUSBRelayController());
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::USBRelays);
  EXPECT_EQ(C<QStackedWidget>(dm, "pgUSBRelay")->currentWidget()->objectName(), "TabSheet10");
  auto* type = C<QComboBox>(dm, "cbRelayType");
  EXPECT_EQ(type->currentIndex(), 1);
  EXPECT_EQ(C<QComboBox>(dm, "cbRelayNum")->count(), 8);
  // Cancel: nothing sent, still eight relays.
  watched_->Clear();
  boxes_.shown.clear();
  boxes_.Answer(mbCancel);
  // Entry 0 stands for four relays and entry 1 for eight. Changing the index asks at once, so the
  // answer has to be queued first.
  type->setCurrentIndex(0);
  EXPECT_TRUE(watched_->Requests().empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].at, DeviceBoxAt(Main().pos(), dm->parentWidget()->pos(), true));
  // After Cancel the combo is set back to eight relays, and doing so must not raise a second
  // question: one box was shown.
  EXPECT_EQ(type->currentIndex(), 1);
  EXPECT_EQ(gSettings.USBRelayControllerType(), "8");
  // OK: the four upper zones go, then the type.
  boxes_.Answer(mbOK);
  type->setCurrentIndex(0);
  std::vector<std::string> expected;
  for (int relay = 4; relay <= 7; ++relay)
    expected.push_back(Literal("DELETEZONE", "<PARAMETERS ZONENAME=\"USB Relay " + std::to_string(relay) + "\"></PARAMETERS>",
                               "ZONEMANAGER"));
  expected.push_back(Literal("SETUSBRELAYTYPE", "<PARAMETERS RELAYTYPE=\"4\"></PARAMETERS>"));
  // The whole record in its order: the zones of relays 4 to 7 are deleted one by one and the type
  // is changed last. Relays count from 0, so four relays keep numbers 0 to 3.
  EXPECT_EQ(watched_->Requests(), expected);
  EXPECT_EQ(gSettings.USBRelayControllerType(), "4");
  EXPECT_EQ(C<QComboBox>(dm, "cbRelayNum")->count(), 4);
  // Left are the zones of relays 0 and 3.
  EXPECT_EQ(Count("select count(*) from zone where zonename like 'USB Relay%'"), 2);
  EXPECT_EQ(Count("select count(*) from zone where zonename='Hall'"), 1);
  // A relay set goes out with its number.
  C<QComboBox>(dm, "cbRelayNum")->setCurrentIndex(2);
  watched_->Clear();
  Click(dm, "btnSetRelay");
  EXPECT_EQ(watched_->Requests(),
            std::vector<std::string>{Literal("SETUSBRELAY", "<PARAMETERS RELAYNUMBER=\"2\"></PARAMETERS>")});
  // The multiple-controller question answered No puts the box back.
  auto* multiple = C<QCheckBox>(dm, "chkEnableMultipleUSBRelays");
  watched_->Clear();
  boxes_.Answer(mbNo);
  // The click ticks the box before the question is asked, so No has to untick it again, and that
  // must send nothing.
  multiple->click();
  EXPECT_FALSE(multiple->isChecked());
  EXPECT_TRUE(watched_->Requests().empty());
  EXPECT_FALSE(gSettings.EnableMultipleUSBRelays());
}

TEST_F(DeviceManager, SIPExtensionsSwitchedOnListTheirAgentsAfterTheDrain) {
  ASSERT_FALSE(Start());
  const uint16_t local = FreeTcpPort();
  // A port picked as free, where no registrar is expected to answer: the extension is to be listed
  // whether or not it can register.
  const uint16_t registrar = FreeTcpPort();
  ASSERT_TRUE(Sql("insert into localsip(sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
                  "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid) values "
                  "('401','pw',1,'',0," + std::to_string(local) + ",0,0,'','401','Office',0);"));
  gSettings.Update([&](TServerSettings::Values& s) {
    s.SIPServerIP = "127.0.0.1";
    s.SIPServerPort = registrar;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  watched_->Clear();
  Click(dm, "chkEnableSIP");
  ASSERT_EQ(SentOf("TOGGLESIP").size(), 1u);
  EXPECT_EQ(SentOf("TOGGLESIP")[0], Literal("TOGGLESIP", "<PARAMETERS ENABLEPHONE=\"TRUE\"></PARAMETERS>"));
  EXPECT_TRUE(gSettings.EnableSIP());
  auto* grid = C<QTableWidget>(dm, "LocalSIPExtensionGrid");
  // The agents start after the switch, and the grid hears of them through posted messages. So the
  // events are drained on each try, not once before the wait.
  EXPECT_TRUE(WaitFor([&] {
    DrainEvents();
    return Cell(grid, 0, 0) == "401";
  }));
  // Some status is enough; which one depends on how far the registration has come.
  EXPECT_FALSE(Cell(grid, 0, 1).isEmpty());
  EXPECT_TRUE(C(dm, "CustomAdvGlowButton6")->isEnabled());
  Click(dm, "chkEnableSIP");
  EXPECT_FALSE(gSettings.EnableSIP());
}

// Remove on a page's last row disables itself: the focus goes straight to
// the row's Add, not through the controls after it, and the status line
// (read by a screen reader) says what went.
TEST_F(DeviceManager, RemovingTheLastRowLeavesTheFocusOnAddAndSaysWhatWent) {
  ASSERT_NO_FATAL_FAILURE(StartWithGroupAndDestination(0));
  Main().show();
  Main().activateWindow();
  // A window that is not active does not get the keyboard focus, and the focus checks below would
  // mean nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  // What the start said (on a machine without a sound card, that its bells
  // are silent) is shown now, not over the removals' own words.
  DrainEvents();
  auto* status = Main().findChild<QLabel*>(QStringLiteral("StatusPanel1"));
  ASSERT_NE(status, nullptr);
  const struct {
    TfrmDeviceManager::TPage page;
    const char* grid;
    const char* remove;
    const char* add;
    const char* said;
  } cases[] = {
      {TfrmDeviceManager::TPage::MultiCast, "MultiCastGrid", "btnDeleteMulticast", "btnAddMultiCast", "Removed: G1"},
      {TfrmDeviceManager::TPage::SIPDestinations, "sipdestgrid", "btnSIPDestDelete", "btnSIPDestAdd", "Removed: 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove);
    dm->ShowFamilyPage(c.page);
    C<QTableWidget>(dm, c.grid)->setCurrentCell(0, 0);
    QAbstractButton* remove = C(dm, c.remove);
    remove->setFocus(Qt::TabFocusReason);
    // The removal has to start from the button itself, as the move away from it is what is
    // measured.
    ASSERT_EQ(QApplication::focusWidget(), remove);
    std::vector<std::string> moves;
    const QMetaObject::Connection watch =
        QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
          moves.push_back(now ? now->objectName().toStdString() : "<none>");
        });
    boxes_.Answer(mbOK);
    QTest::keyClick(remove, Qt::Key_Space);
    DrainEvents();
    // The handler refers to moves, which ends with this pass of the loop.
    QObject::disconnect(watch);
    EXPECT_EQ(C<QTableWidget>(dm, c.grid)->rowCount(), 0);
    EXPECT_FALSE(remove->isEnabled());
    // Exactly one move. Qt passes the focus of a disabled widget on to the next one, so if the
    // button were disabled before the focus is set on Add, another control would be recorded here
    // first.
    EXPECT_EQ(moves, std::vector<std::string>{c.add});
    EXPECT_EQ(status->text().toStdString(), c.said);
  }
}
