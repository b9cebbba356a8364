// Pictures of the device manager's SIP dialogs, in add and edit mode, into
// the gallery folder (see gallery_test.cpp).
#include <QMdiSubWindow>
#include <QTableWidget>

#include "core/globalvars.h"
#include "ui/devicedialogs/sipdialogs.h"
#include "ui/devices/devicemanager.h"
#include "ui/galleryfolder.h"
#include "ui/guiharness.h"

namespace sipdialoggallery_test {

// Draws the SIP dialogs reached from two pages of the device manager. The test stores one device
// of each kind, turns both SIP sides on, opens the window and fills the grids; Draw then presses a
// button by its object name and pictures the dialog that comes up. An edit picture needs a
// selected row, so select goes before it. Rejecting each dialog after its picture lets the next
// button be pressed.
class TSipDialogGallery : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }
  // Opens a dialog with its page's button and draws it as it first shows.
  void Draw(TfrmDeviceManager& dm, const char* button, const QString& name) {
    // Catches a button whose click opened no dialog: the answer would then not run and no check
    // inside it could fail.
    bool drawn = false;
    dialogs_.answer = [&](QDialog& d) {
      EXPECT_FALSE(SaveGalleryPicture(folder_, name, d).isNull()) << name.toStdString();
      drawn = true;
      d.reject();
    };
    auto* b = dm.findChild<QAbstractButton*>(QLatin1String(button));
    // The ASSERTs end Draw and not the test, so one missing button does not cost the other
    // pictures.
    ASSERT_NE(b, nullptr) << button;
    // click() does nothing on a disabled button, so this names the real cause before the missing
    // picture would.
    ASSERT_TRUE(b->isEnabled()) << button;
    b->click();
    EXPECT_TRUE(drawn) << name.toStdString();
    // The answer refers to drawn and name, which end with this call, so it must not stay installed
    // for a later dialog.
    dialogs_.answer = nullptr;
  }
  QString folder_;
};
using gallery_sipdialogs = TSipDialogGallery;

}  // namespace sipdialoggallery_test

using namespace sipdialoggallery_test;

TEST_F(gallery_sipdialogs, DrawsTheSipDialogs) {
  ASSERT_FALSE(Start());
  // The extension finds its zone by name, so the test does not depend on the ids the database
  // gives out. Each of the four grids gets a row for its edit dialog to start from.
  ASSERT_TRUE(Sql(
      "insert into zone(zonename,enabled) values ('Main Hall',1),('Gym',1);"
      "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
      "('Fire Evacuation',1,1,'','','Fire Evacuation'),('Lockdown',1,1,'','','Lockdown');"
      "insert into localsip(sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,zoneid,"
      "playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
      "pageamplification) values ('401','pw',0,'10.1.1.9',5060,5091,"
      "(select zoneid from zone where zonename='Gym'),1,'sounds/chime.wav','401','Front Office',0,"
      "'sounds/pagetone.wav',6);"
      "insert into allowedextensions(sipextension) values ('1001');"
      "insert into sipdestination(extension,name,zone,usedefaultsipserver) values ('201','Front Office','',1);"
      "insert into siplocaloutext(sipextension,sippassword,siplocalport,sipauthname,sipdisplayname,"
      "usedefaultsipserver) values ('501','pw',6101,'auth501','Bells',1);"));
  // Both sides are on before the window opens. Draw fails on a button that is disabled.
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableSIP = true;
    s.EnableSIPDest = true;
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
  // Makes the first row current. The ASSERT returns from the lambda alone, and the Draw that
  // follows then reports its own failure.
  auto select = [&](const char* grid) {
    auto* g = dm->findChild<QTableWidget*>(QLatin1String(grid));
    ASSERT_NE(g, nullptr) << grid;
    g->setCurrentCell(0, 0);
  };

  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  // The grids are loaded by direct calls so that the stored rows are there when select picks row
  // 0.
  dm->LoadLocalSIPListGrid(false);
  dm->LoadAllowedSIPListGrid(false);
  Draw(*dm, "CustomAdvGlowButton4", QStringLiteral("TfrmAddLocalSIPExtension"));
  select("LocalSIPExtensionGrid");
  Draw(*dm, "CustomAdvGlowButton5", QStringLiteral("TfrmAddLocalSIPExtension-edit"));
  Draw(*dm, "CustomAdvGlowButton1", QStringLiteral("TAddAllowedExtension"));
  select("AllowedSipExtensionGrid");
  Draw(*dm, "CustomAdvGlowButton2", QStringLiteral("TAddAllowedExtension-edit"));
  Draw(*dm, "AdvGlowButton1", QStringLiteral("TfrmSIPAdvancedSettings"));

  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
  // The second page has grids of its own, loaded the same way before their edit buttons are used.
  dm->LoadDestSIPListGrid();
  dm->LoadTHSIPListGrid(false);
  Draw(*dm, "btnSIPDestAdd", QStringLiteral("TfrmAddDestExt"));
  select("sipdestgrid");
  Draw(*dm, "btnSIPDestEdit", QStringLiteral("TfrmAddDestExt-edit"));
  Draw(*dm, "btnTHSIPAdd", QStringLiteral("TfrmAddTHSIPExtension"));
  select("THSIPExtensionGrid");
  Draw(*dm, "btnTHSIPEdit", QStringLiteral("TfrmAddTHSIPExtension-edit"));
  Draw(*dm, "btnAdvancedSIP", QStringLiteral("TfrmAdvancedSIP"));
}
