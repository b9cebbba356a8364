// Pictures of the device manager on each of its pages, filled from a small
// seeded database, into the gallery folder (see gallery_test.cpp).
#include <QDir>
#include <QImage>
#include <QMdiSubWindow>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QUdpSocket>

#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "ui/devices/barixdiscovery.h"
#include "ui/devices/devicemanager.h"
#include "ui/galleryfolder.h"
#include "ui/guiharness.h"

namespace {

// Draws the device manager page by page, and then its Barix discovery window, into picture files.
// The test seeds the database, switches the device families on, opens the window through the main
// form and saves a picture after each change of page. Requests go through a sender that answers
// the lists of live devices itself and passes the others on, so the pictures do not depend on what
// is connected. Discovery talks to a UDP socket on the loopback address that replies as three
// units. The sender, the local address source and the discovery target outlive the window's use of
// them and are put back at the end.
class TDeviceGallery : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }
  void Save(const QString& name, QWidget& widget) {
    EXPECT_FALSE(SaveGalleryPicture(folder_, name, widget).isNull()) << name.toStdString();
    ++saved_;
  }
  QString folder_;
  int saved_ = 0;
};
using gallery_devices = TDeviceGallery;

// Lists of devices that talk back (PC clients, Barix units, players, relay
// controllers, SIP extensions), as the server would give them with the
// devices there.
class TCannedLists final : public TCommandSender {
 public:
  // Holds a reference, so the wrapped sender has to outlive this object.
  explicit TCannedLists(TCommandSender& next) : next_(next) {}
  // Goes by the command name alone; the object a request is addressed to is not looked at.
  std::string Send(const std::string& request) override {
    const std::string command = TRequestReader(request).CommandName();
    // Echoes the command into the reply, because a list reply naming another command is not
    // accepted as the answer. The count is passed in as text and nothing here compares it with the
    // items, so both must be changed together.
    auto list = [&](const std::string& count, const std::string& items) {
      return "<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
             "\"></THCOMMAND><COUNT>" + count + "</COUNT>" + items + "</THAPPSERVER>";
    };
    if (command == "LISTPCCLIENTS")
      return list("3", "<C N=\"LAB-PC-01\" A=\"Yes\"/><C N=\"OFFICE-PC\" A=\"Yes\"/><C N=\"GYM-PC\" A=\"No\"/>");
    if (command == "LISTBARIXCLIENTS")
      return list("2", "<C N=\"Main Hall Bell\" I=\"10.1.2.20\" C=\"Yes\" M=\"True\" P=\"12302\"/>"
                       "<C N=\"Field Horn\" I=\"10.1.2.21\" C=\"No\" M=\"False\" P=\"12302\"/>");
    if (command == "LISTCD3OPLAYERS")
      return list("2", "<C I=\"1\" N=\"Lobby Player\" S=\"Idle\"/><C I=\"2\" N=\"Cafeteria Player\" S=\"Playing\"/>");
    // The extensions' status comes from their running SIP agents, which
    // would register with a server off this host.
    if (command == "LISTLOCALSIPEXTENSIONS")
      return list("2", "<C E=\"300\" S=\"Registered\"/><C E=\"301\" S=\"Not Connected\"/>");
    if (command == "LISTTHSIPEXTENSIONS")
      return list("1", "<C E=\"501\" S=\"Registered\"/>");
    if (command == "LISTUSBRELAYCONTROLLERS")
      return list("2", "<C D=\"1\" S=\"A1B2C3\" R=\"8\"/><C D=\"2\" S=\"D4E5F6\" R=\"4\"/>");
    // Lists of configured things, such as the multicast groups and Cisco phones, get here and show
    // the rows seeded in the database.
    return next_.Send(request);
  }

 private:
  TCommandSender& next_;
};

}  // namespace

TEST_F(gallery_devices, DrawsTheDeviceManager) {
  // A fixed address keeps the pictures alike from one machine to the next.
  SetLocalAddressSource([] { return std::string("192.168.10.20"); });
  ASSERT_FALSE(Start());
  // The rows go in before the window is opened, since it loads its grids while opening. One group
  // has channel 12 because the grid hides its channel column when no group has a channel.
  ASSERT_TRUE(Sql(
      "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,polycomchannel) values "
      "('Building A','239.10.1.1','',5004,1,0),('Gym','239.10.1.2','',5004,1,12),('Library','239.10.1.3','',5004,1,0);"
      "insert into allowedextensions(sipextension) values ('1001'),('1002'),('1050');"
      "insert into sipdestination(extension,name,zone,usedefaultsipserver) values ('201','Front Office','',1),"
      "('202','Cafeteria','B',1);"
      "insert into ciscozone(zonename,multicastaddress,multicastport) values ('All Phones','239.20.0.1',20480),"
      "('North Wing','239.20.0.2',20482);"
      "insert into ciscophone(phonename,phoneip,phoneextension) values ('SEP001122334455','10.1.1.21','3001'),"
      "('SEP001122334466','10.1.1.22','3002');"));
  // The families are switched on in the settings directly, before the window reads them; a page
  // whose family is off would be drawn with its controls disabled.
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableMultiCast = true;
    s.EnableSIPDest = true;
    s.EnableCisco = true;
    s.EnableSIP = true;
    s.EnablePagingStation = true;
    s.EnableUSBRelayController = true;
    s.EnableMultipleUSBRelays = true;
    s.EnablePCClients = true;
    s.EnableBarix = true;
    s.EnableNetworkAudio = true;
    s.SIPServerIP = "10.1.1.5";
    s.SIPDestServerIP = "10.1.1.5";
  });
  TCannedLists canned(sender_);
  // Set before the main form opens the device manager, so that its first lists already come from
  // the canned sender.
  services_.sender = &canned;
  TfrmMain& main = Main();
  main.resize(900, 780);
  QMdiSubWindow* sub = main.OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  TfrmDeviceManager* dm = DeviceManagerWindow(main);
  ASSERT_NE(dm, nullptr);
  sub->resize(700, 660);
  Save(QStringLiteral("TfrmDeviceManager"), *sub);
  const struct {
    TfrmDeviceManager::TPage page;
    // Index of the inner tab or sheet to show; -1 for a page without one.
    int inner;
    const char* name;
  } kPages[] = {
      {TfrmDeviceManager::TPage::MultiCast, -1, "TfrmDeviceManager-multicast"},
      {TfrmDeviceManager::TPage::SIPExtensions, -1, "TfrmDeviceManager-sip"},
      {TfrmDeviceManager::TPage::SIPDestinations, -1, "TfrmDeviceManager-sipdest"},
      {TfrmDeviceManager::TPage::Cisco, 0, "TfrmDeviceManager-cisco"},
      {TfrmDeviceManager::TPage::Cisco, 1, "TfrmDeviceManager-cisco-2"},
      {TfrmDeviceManager::TPage::Players, -1, "TfrmDeviceManager-players"},
      {TfrmDeviceManager::TPage::PCClients, -1, "TfrmDeviceManager-pcclients"},
      {TfrmDeviceManager::TPage::Barix, -1, "TfrmDeviceManager-barix"},
      {TfrmDeviceManager::TPage::PagingStation, -1, "TfrmDeviceManager-pagingstation"},
      {TfrmDeviceManager::TPage::USBRelays, 0, "TfrmDeviceManager-usbrelay"},
      {TfrmDeviceManager::TPage::USBRelays, 1, "TfrmDeviceManager-usbrelay-2"},
      {TfrmDeviceManager::TPage::Telephone, -1, "TfrmDeviceManager-telephone"},
  };
  for (const auto& p : kPages) {
    dm->ShowFamilyPage(p.page);
    // The inner pages sit in different widget types, a QTabWidget for Cisco and a QStackedWidget
    // for the relays, hence two lookups.
    if (p.inner >= 0 && p.page == TfrmDeviceManager::TPage::Cisco)
      dm->findChild<QTabWidget*>(QStringLiteral("pgCisco"))->setCurrentIndex(p.inner);
    if (p.inner >= 0 && p.page == TfrmDeviceManager::TPage::USBRelays)
      dm->findChild<QStackedWidget*>(QStringLiteral("pgUSBRelay"))->setCurrentIndex(p.inner);
    Save(QLatin1String(p.name), *sub);
  }
  // The fullest page at the window's least size: scrolled, not squeezed.
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
  const QSize full = sub->size();
  // The subwindow's size less the manager's is the frame around it. With a frame of 10 by 30, say,
  // the subwindow becomes the manager's least size plus 10 by 30, and the manager itself lands on
  // its minimum.
  sub->resize(sub->size() - dm->size() + dm->minimumSize());
  Save(QStringLiteral("TfrmDeviceManager-sipdest-least"), *sub);
  sub->resize(full);
  // The discovery window with a responder answering as units.
  QUdpSocket responder;
  // Port 0 lets the system choose a free port; localPort gives it to the discovery target below.
  ASSERT_TRUE(responder.bind(QHostAddress::LocalHost, 0));
  QObject::connect(&responder, &QUdpSocket::readyRead, [&] {
    // One readyRead can stand for several datagrams, so the socket is emptied each time.
    while (responder.hasPendingDatagrams()) {
      QByteArray d(int(responder.pendingDatagramSize()), '\0');
      QHostAddress from;
      quint16 port = 0;
      responder.readDatagram(d.data(), d.size(), &from, &port);
      const struct {
        const char *mac, *ip;
        char type, minor, major;
      } kUnits[] = {{"\x00\x08\xE1\x01\x0A\xFF", "\x0A\x01\x02\x14", 93, 0x21, 2},
                    {"\x00\x08\xE1\x02\x11\x3C", "\x0A\x01\x02\x15", 15, 0x1A, 2},
                    {"\x00\x08\xE1\x03\x40\x07", "\x0A\x01\x02\x09", 7, 0x05, 3}};
      for (const auto& u : kUnits) {
        QByteArray r(5, '\0');
        // The lengths are given because these bytes include zeros, at which a plain C string would
        // end. With the 5 leading bytes the reply is 5 + 6 + 4 + 1 + 1 + 2 + 1 + 2 + 1 + 1 = 24
        // bytes: the type is at offset 19, minor at 22 and major at 23.
        r += QByteArray(u.mac, 6);
        r += QByteArray(u.ip, 4);
        r += char(0);
        r += char(4);
        r += QByteArray(2, '\0');
        r += u.type;
        r += QByteArray(2, '\0');
        r += u.minor;
        r += u.major;
        // Goes back to the port the question came from, which is not known beforehand as the
        // window listens on a port the system chose.
        responder.writeDatagram(r, from, port);
      }
    }
  });
  TDiscoveryTarget target;
  target.address = QHostAddress::LocalHost;
  target.port = responder.localPort();
  target.listenAddress = QHostAddress::LocalHost;
  target.listenPort = 0;
  // Has to be set before the Discover click starts a search.
  SetDiscoveryTarget(target);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Barix);
  dm->findChild<QPushButton*>(QStringLiteral("btnBarixDiscover"))->click();
  TfrmBarixDiscovery* discovery = dm->DiscoveryWindow();
  ASSERT_NE(discovery, nullptr);
  // The start of the search is awaited first; waiting for its end alone could succeed before it
  // had begun. The waits also let the responder's handler run.
  ASSERT_TRUE(WaitFor([&] { return discovery->Searching(); }));
  ASSERT_TRUE(WaitFor([&] { return !discovery->Searching(); }));
  Save(QStringLiteral("TfrmBarixDiscovery"), *discovery->parentWidget());
  SetDiscoveryTarget({});
  // One picture of the window as opened, 12 from the table, one at the least size and one of the
  // discovery window. Save counts a failed picture too, so this shows that each step was reached,
  // while Save's own check shows that it worked.
  EXPECT_EQ(saved_, 15);
  // The canned sender is a local of this test, so the fixture must not be left pointing at it.
  services_.sender = &spy_;
  SetLocalAddressSource([] {
    std::string ip;
    GetLocalHostIP(ip);
    return ip;
  });
}
