// Pictures of the device manager on each of its pages, filled from a small
// seeded database, into the gallery folder (see gallery_test.cpp).
#include <QDir>
#include <QImage>
#include <QMdiSubWindow>
#include <QPixmap>
#include <QTabWidget>

#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "ui/devices/devicemanager.h"
#include "ui/guiharness.h"

namespace {

class TDeviceGallery : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    const QByteArray named = qgetenv("TOLVEX_GALLERY");
    folder_ = named.isEmpty() ? QString::fromStdString((home_.path() / "gallery").string()) : QString::fromLocal8Bit(named);
    QDir().mkpath(folder_);
  }
  void Save(const QString& name, QWidget& widget) {
    QApplication::processEvents();
    const QString file = folder_ + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
    EXPECT_FALSE(QImage(file).isNull()) << file.toStdString();
    ++saved_;
  }
  QString folder_;
  int saved_ = 0;
};
using gallery = TDeviceGallery;

}  // namespace

TEST_F(gallery, DrawsTheDeviceManager) {
  SetLocalAddressSource([] { return std::string("192.168.10.20"); });
  ASSERT_FALSE(Start());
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
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableMultiCast = true;
    s.EnableSIPDest = true;
    s.EnableCisco = true;
    s.EnableSIP = true;
    s.SIPServerIP = "10.1.1.5";
    s.SIPDestServerIP = "10.1.1.5";
  });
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
    int inner;
    const char* name;
  } kPages[] = {
      {TfrmDeviceManager::TPage::MultiCast, -1, "TfrmDeviceManager-multicast"},
      {TfrmDeviceManager::TPage::SIPExtensions, -1, "TfrmDeviceManager-sip"},
      {TfrmDeviceManager::TPage::SIPDestinations, -1, "TfrmDeviceManager-sipdest"},
      {TfrmDeviceManager::TPage::Cisco, 0, "TfrmDeviceManager-cisco"},
      {TfrmDeviceManager::TPage::Cisco, 1, "TfrmDeviceManager-cisco-2"},
  };
  for (const auto& p : kPages) {
    dm->ShowFamilyPage(p.page);
    if (p.inner >= 0) dm->findChild<QTabWidget*>(QStringLiteral("pgCisco"))->setCurrentIndex(p.inner);
    Save(QLatin1String(p.name), *sub);
  }
  EXPECT_EQ(saved_, 6);
  SetLocalAddressSource([] {
    std::string ip;
    GetLocalHostIP(ip);
    return ip;
  });
}
