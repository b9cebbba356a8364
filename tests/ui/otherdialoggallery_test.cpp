// Pictures of the multicast, Barix, USB relay and Cisco dialogs in add and
// edit mode, into the gallery folder (see gallery_test.cpp).
#include <QTabWidget>

#include "core/globalvars.h"
#include "ui/devicedialogs/advancedbarix.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devices/devicemanager.h"
#include "ui/galleryfolder.h"
#include "ui/guiharness.h"

namespace {

// Seeds the database and the server settings, opens the device manager, and then draws one picture
// for each row of a table. Draw finds the dialog's maker by name, so the dialogs are built through
// the same lookup and arguments the program uses. It writes into folder_, which the test has to
// set before the first call. A picture passes when the saved image is not null and no message box
// came up meanwhile.
class TOtherDialogGallery : public TGuiTest {
 protected:
  // Makes the dialog as the device manager would, shows it (an edit reads
  // its device) and draws it; with page >= 0 its tab of that index.
  void Draw(TfrmDeviceManager& dm, const char* name, const QVariantMap& args, const QString& picture, int page = -1) {
    // An unknown name gives an empty maker. The ASSERT then leaves only Draw, so the test goes on
    // with its other pictures.
    const TDeviceDialogMaker make = FindDeviceDialog(QLatin1String(name));
    ASSERT_TRUE(make) << name;
    std::unique_ptr<QDialog> d(make(dm, args));
    if (page >= 0) d->findChild<QTabWidget*>()->setCurrentIndex(page);
    d->show();
    EXPECT_FALSE(SaveGalleryPicture(folder_, picture, *d).isNull()) << picture.toStdString();
    EXPECT_TRUE(boxes_.shown.empty()) << picture.toStdString();
    d->hide();
  }
  QString folder_;
};
using gallery_otherdevicedialogs = TOtherDialogGallery;

}  // namespace

TEST_F(gallery_otherdevicedialogs, DrawsEachDialogInAddAndEditMode) {
  folder_ = GalleryFolder(home_.path());
  ASSERT_FALSE(Start());
  // The rows go in before the dialogs open, since the edit rows of the table name them: "Building
  // A" with multicastid 1, "All Phones" and SEP001122334455. The pair (1,2) puts the second phone
  // into the zone, so the assign dialog has one assigned phone and two free ones, given ids that
  // count from 1.
  ASSERT_TRUE(Sql(
      "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) values "
      "('Building A','239.10.1.1','192.168.10.20',5004,32,1,12);"
      "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
      "('All Phones','239.20.0.1',20480,'192.168.10.255',1,80);"
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) values "
      "('SEP001122334455','3001','10.1.1.21','push','secret',60),('SEP001122334466','3002','10.1.1.22','','',-1),"
      "('SEP001122334477','3003','10.1.1.23','','',-1);"
      "insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,2);"));
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableCisco = true;
    s.AuthenticationMode = 1;
    s.BarixFormat = 1;
    s.BarixUseRDP = true;
    s.BarixLiveFormat = 1;
    s.BarixLiveUseRDP = true;
  });
  Main().OpenChild(QStringLiteral("DeviceManager1"));
  TfrmDeviceManager* dm = DeviceManagerWindow(Main());
  ASSERT_NE(dm, nullptr);

  struct TPicture {
    const char* dialog;
    QVariantMap args;
    const char* picture;
    // -1 leaves the dialog on the tab it opens with. The three frmBarixAdvanced rows differ only
    // here: pages 0, 1 and 2 give one picture for each of those tabs.
    int page;
  } const kPictures[] = {
      {"frmMulticast", {{"openadd", true}}, "TfrmMulticast", -1},
      {"frmMulticast", {{"openadd", false}, {"oldgroupname", "Building A"}, {"multicastid", 1}}, "TfrmMulticast-2", -1},
      {"frmAddBarix", {{"openadd", true}}, "TfrmAddBarix", -1},
      {"frmAddBarix", {{"openadd", false}, {"teBarixName", "Main Hall Bell"}, {"teBarixIP", "10.1.2.20"}},
       "TfrmAddBarix-2", -1},
      {"frmAddUSBDevice", {{"openadd", true}}, "TfrmAddUSBDevice", -1},
      {"frmAddUSBDevice", {{"openadd", false}, {"teDeviceID", "1"}, {"teSerialNumber", "A1B2C3"}, {"cbRelayCount", 1}},
       "TfrmAddUSBDevice-2", -1},
      {"frmBarixAdvanced", {}, "TfrmBarixAdvanced", 0},
      {"frmBarixAdvanced", {}, "TfrmBarixAdvanced-2", 1},
      {"frmBarixAdvanced", {}, "TfrmBarixAdvanced-3", 2},
      {"frmAddCiscoPhone", {{"openadd", true}}, "TfrmAddCiscoPhone", -1},
      {"frmAddCiscoPhone", {{"openadd", false}, {"oldname", "SEP001122334455"}}, "TfrmAddCiscoPhone-2", -1},
      {"frmAddCiscoZone", {{"openadd", true}}, "TfrmAddCiscoZone", -1},
      {"frmAddCiscoZone", {{"openadd", false}, {"oldzonename", "All Phones"}}, "TfrmAddCiscoZone-2", -1},
      {"frmAssignCiscoZone", {{"zonenameassign", "All Phones"}}, "TfrmAssignCiscoZone", -1},
  };
  for (const TPicture& p : kPictures) Draw(*dm, p.dialog, p.args, QLatin1String(p.picture), p.page);
  // With the program's own answerer the phone dialog is the same.
  gSettings.SetAuthenticationMode(0);
  // The names end in -3 and -4 so that these two do not overwrite the pictures drawn above with
  // authentication mode 1.
  Draw(*dm, "frmAddCiscoPhone", {{"openadd", true}}, QStringLiteral("TfrmAddCiscoPhone-3"));
  Draw(*dm, "frmAddCiscoPhone", {{"openadd", false}, {"oldname", "SEP001122334455"}}, QStringLiteral("TfrmAddCiscoPhone-4"));
}
