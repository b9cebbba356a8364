// Draws every window and dialog built so far, filled from a small seeded
// database, into the folder TOLVEX_GALLERY names (a temporary one without
// it): one PNG per window named after its class, a further state with a
// suffix. scripts/gallery.sh runs it under Xvfb with real fonts for a person
// to look at; here it only checks that each picture was drawn.
#include <QDir>
#include <QImage>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include "ui/galleryfolder.h"
#include "ui/guiharness.h"
#include "ui/main/about.h"
#include "ui/main/introduction.h"
#include "ui/main/options.h"
#include "ui/notificationgallery.h"

namespace {

class TGalleryTest : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }

  void Save(const QString& name, QWidget& widget) {
    const QImage read = SaveGalleryPicture(folder_, name, widget);
    EXPECT_FALSE(read.isNull()) << name.toStdString();
    EXPECT_GT(read.width(), 100) << name.toStdString();
    saved_.push_back(name);
  }

  void Seed() {
    std::filesystem::create_directories(home_.path() / "notificationicons");
    const struct {
      const char* file;
      Qt::GlobalColor colour;
    } kIcons[] = {{"fire.png", Qt::red}, {"lockdown.png", Qt::darkBlue}, {"weather.png", Qt::darkYellow}};
    for (const auto& icon : kIcons) {
      QPixmap pm(64, 64);
      pm.fill(Qt::transparent);
      QPainter p(&pm);
      p.setRenderHint(QPainter::Antialiasing);
      p.setBrush(QColor(icon.colour));
      p.setPen(QPen(Qt::black, 2));
      p.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);
      p.end();
      pm.save(QString::fromStdString((home_.path() / "notificationicons" / icon.file).string()));
    }
    ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                    "('Fire Evacuation',1,1,'','fire.png','Fire Evacuation'),"
                    "('Lockdown',1,1,'','lockdown.png','Lockdown'),"
                    "('Severe Weather',1,0,'','weather.png','Severe Weather'),"
                    "('All Clear',1,0,'','','All Clear');"));
  }

  QString folder_;
  std::vector<QString> saved_;
};
using gallery = TGalleryTest;

}  // namespace

TEST_F(gallery, DrawsEveryWindowAndDialog) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  TfrmMain& main = Main();
  main.DisplayNotificationButtons();
  // At its first-start placement (690 x 640 on this screen).
  PostClientMessage("SCHEDULER", "SCHEDULEUPDATED",
                    BuildEvent("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", "10:15:00 AM"}}));
  DrainEvents();
  main.InspectorBar1()->SetSelected(main.InspectorBar1()->Find(QStringLiteral("Lockdown")), true);
  Save(QStringLiteral("TfrmMain"), main);
  main.InspectorBar1()->DeselectAll();

  // The tray menu.
  main.PopupMenu1()->popup(QPoint(200, 200));
  Save(QStringLiteral("TfrmMain-2"), *main.PopupMenu1());
  main.PopupMenu1()->hide();

  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmOptions"), d);
    d.reject();
  };
  main.ShowOptions();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAbout"), d);
    d.reject();
  };
  main.ShowAbout();
  dialogs_.answer = nullptr;

  main.ShowIntroduction();
  QMdiSubWindow* sub = main.Child(QStringLiteral("dxBarButton9"));
  ASSERT_NE(sub, nullptr);
  auto* intro = qobject_cast<TfrmIntroduction*>(sub->widget());
  ASSERT_NE(intro, nullptr);
  const char* kPages[] = {"TfrmIntroduction", "TfrmIntroduction-2", "TfrmIntroduction-3", "TfrmIntroduction-4"};
  for (int page = 0; page < 4; ++page) {
    intro->ShowPage(page);
    Save(QLatin1String(kPages[page]), *sub);
  }
  // The main window with the introduction open, as on a first start.
  Save(QStringLiteral("TfrmMain-3"), main);

  // The keyboard's focus on an alert button shows which one Space fires.
  main.show();
  main.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
  main.InspectorBar1()->Find(QStringLiteral("Lockdown"))->setFocus(Qt::TabFocusReason);
  Save(QStringLiteral("TfrmMain-4"), main);
  // The Scheduler menu, with Stop Active Bells and its keys.
  auto* scheduler = main.findChild<QMenu*>(QStringLiteral("mnuScheduler"));
  ASSERT_NE(scheduler, nullptr);
  scheduler->popup(main.mapToGlobal(QPoint(120, 30)));
  Save(QStringLiteral("TfrmMain-5"), *scheduler);
  scheduler->hide();
  // The Notifications menu: an item per alert with its letter, the running
  // one marked, and the key to the bar.
  main.InspectorBar1()->SetSelected(main.InspectorBar1()->Find(QStringLiteral("Lockdown")), true);
  QMenu* notifications = main.NotificationsMenu();
  notifications->popup(main.mapToGlobal(QPoint(180, 30)));
  Save(QStringLiteral("TfrmMain-6"), *notifications);
  notifications->hide();
  main.InspectorBar1()->DeselectAll();
  // A notice wider than the window, wrapped in the status line.
  main.ShowResult(QStringLiteral("The post-action steps of Fire Evacuation were cut short: Lockdown started;"
                                 " what they switch was switched at once, their sounds and waits left out"));
  Save(QStringLiteral("TfrmMain-7"), main);
  main.ShowResult(QString());
  EXPECT_EQ(saved_.size(), 13u);
}

TEST_F(gallery, NotificationWindows) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  Main().DisplayNotificationButtons();
  const int drawn = DrawNotificationWindows(
      Main(), dialogs_, spy_, [this](const std::string& sql) { return Sql(sql); },
      [this](const QString& name, QWidget& w) { Save(name, w); });
  EXPECT_EQ(drawn, 15);
}
