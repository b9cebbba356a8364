// Pictures of the Intercom Wizard's four pages into the gallery folder (see
// gallery_test.cpp).
#include <QMdiSubWindow>

#include "ui/galleryfolder.h"
#include "ui/guiharness.h"
#include "ui/intercom/intercom.h"

namespace intercomgallery_test {

// The pictures are taken one after another from a single open wizard, so each one shows whatever
// the test has changed up to that Save.
class TIntercomGallery : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }
  void Save(const QString& name, QWidget& widget) {
    // A width over 100 pixels is the only check here; what the picture shows is not compared with
    // anything.
    EXPECT_GT(SaveGalleryPicture(folder_, name, widget).width(), 100) << name.toStdString();
  }
  QString folder_;
};

}  // namespace intercomgallery_test

using gallery_intercom = intercomgallery_test::TIntercomGallery;

TEST_F(gallery_intercom, DrawsTheWizardPages) {
  Settings("EnablePCClients=1\nServerPort=" + std::to_string(FreeTcpPort()) + "\n");
  ASSERT_FALSE(Start());
  // The zones go in before the wizard opens, so that its zones page has rows 0 and 2 to tick
  // later.
  for (const char* zone : {"Cafeteria", "Gym", "Main Hall", "Office", "Playground"})
    ASSERT_TRUE(Sql(std::string("insert into zone(zonename,enabled,sipcode) values ('") + zone + "',1,'');"));
  TfrmMain& main = Main();
  main.resize(1000, 700);
  main.show();
  QMdiSubWindow* sub = main.OpenChild(kIntercomItem);
  ASSERT_NE(sub, nullptr);
  auto& w = *qobject_cast<TfrmIntercom*>(sub->widget());

  Save(QStringLiteral("TfrmIntercom"), *sub);
  // The page is set directly instead of through Next, which would ask for a recording first. The
  // buttons therefore have to be switched by hand to suit each page.
  w.PageControl1->setCurrentWidget(w.TabSheet2);
  w.btnPrevious->setEnabled(true);
  Save(QStringLiteral("TfrmIntercom-record"), *sub);
  w.PageControl1->setCurrentWidget(w.TabSheet3);
  w.clZones->item(0)->setCheckState(Qt::Checked);
  w.clZones->item(2)->setCheckState(Qt::Checked);
  Save(QStringLiteral("TfrmIntercom-zones"), *sub);
  w.PageControl1->setCurrentWidget(w.TabSheet5);
  w.btnNext->setEnabled(false);
  Save(QStringLiteral("TfrmIntercom-send"), *sub);
}
