// Draws the zone windows and dialogs, filled from the seeded schedules and
// zones, into the gallery folder (see gallery_test.cpp).
#include "ui/galleryfolder.h"
#include "ui/scheduletestutil.h"
#include "ui/zones/addzone.h"
#include "ui/zones/assigndevices.h"
#include "ui/zones/copyzone.h"
#include "ui/zones/duplicateschedule.h"
#include "ui/zones/zonemanager.h"

namespace zonegallery_test {

class TZoneGallery : public TScheduleTest {
 protected:
  void SetUp() override {
    TScheduleTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }
  // gSettings outlives the test, which switches SIP on; later tests in the process would find it
  // on.
  void TearDown() override {
    TScheduleTest::TearDown();
    gSettings.SetEnableSIP(false);
  }
  // The width check catches a picture that came out empty or tiny, and the count lets the test
  // notice a picture that was never taken.
  void Save(const QString& name, QWidget& widget) {
    EXPECT_GT(SaveGalleryPicture(folder_, name, widget).width(), 100) << name.toStdString();
    ++saved_;
  }
  QString folder_;
  int saved_ = 0;
};

}  // namespace zonegallery_test

using gallery_zones = zonegallery_test::TZoneGallery;

TEST_F(gallery_zones, DrawsTheZoneWindowsAndDialogs) {
  Settings("EnableSIP=1\n[MultiCast]\nEnableMultiCast=1\n");
  ASSERT_NO_FATAL_FAILURE(StartSeeded());
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,multicastport,ttl) values "
                  "('Yard','239.1.1.1',5000,1),('Bells A','239.1.1.2',5000,1),('Bells B','239.1.1.3',5000,1);"
                  "insert into zoneplayer(zoneid,playername) values (1,'MCAST:Yard'),(1,'Lobby Barix');"
                  "update zone set sipcode='201' where zonename='Hall';"));
  TfrmMain& main = Main();
  main.resize(1100, 760);
  main.show();

  TfrmDaySchedule& day = Day();
  day.parentWidget()->resize(760, 480);
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  // Runs with the dialog once it is open. Each of these answers takes the picture and then
  // rejects, so the seeded data stays the same for the next one.
  dialogs_.answer = [&](QDialog& d) {
    static_cast<TfrmDuplicateSchedule&>(d).teSchedName->setText(QStringLiteral("Regular Day (copy)"));
    Save(QStringLiteral("TfrmDuplicateSchedule"), d);
    d.reject();
  };
  day.Button2->click();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmCopyZone"), d);
    d.reject();
  };
  TfrmDaySchedule::copyToNewZone(day);
  day.parentWidget()->close();

  QMdiSubWindow* sub = main.OpenChild(kZoneManagerItem);
  ASSERT_NE(sub, nullptr);
  auto& zm = *qobject_cast<TfrmZoneManager*>(sub->widget());
  sub->resize(600, 380);
  zm.ZoneGrid->setCurrentCell(1, 0);
  Save(QStringLiteral("TfrmZoneManager"), *sub);

  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddZone"), d);
    d.reject();
  };
  zm.btnEditZoneClick();
  // The zone dialog looks different without SIP, so it is drawn a second time with the setting
  // off.
  gSettings.SetEnableSIP(false);
  dialogs_.answer = [&](QDialog& d) {
    static_cast<TfrmAddZone&>(d).teZoneName->setText(QStringLiteral("Gymnasium"));
    Save(QStringLiteral("TfrmAddZone-nosip"), d);
    d.reject();
  };
  zm.btnAddZoneClick();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAssignDevices"), d);
    d.reject();
  };
  zm.btnAssignClick();
  // The answers refer to locals of this test and must not outlive it.
  dialogs_.answer = nullptr;
  // The saving happens inside the answers, so a dialog that failed to open would raise no error by
  // itself; the count of five dialogs and one window does.
  EXPECT_EQ(saved_, 6);
}
