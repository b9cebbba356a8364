// Draws the schedule windows and dialogs, filled from the seeded schedules,
// into the gallery folder (see gallery_test.cpp).
#include <QDir>
#include <QImage>
#include <QPixmap>

#include "ui/galleryfolder.h"
#include "ui/schedules/adddayschedule.h"
#include "ui/schedules/schedexception.h"
#include "ui/schedules/standsched.h"
#include "ui/scheduletestutil.h"

namespace {

// Fills the schedule windows and dialogs with seeded data and saves pictures of them in the states
// worth seeing. SetUp picks the folder, Save writes one picture and counts it, and the test body
// drives the windows in a fixed order. A dialog is reached through dialogs_.answer: the body sets
// the callback, then calls the click handler that opens the dialog, and the callback poses it,
// saves it and rejects it. The count kept in saved_ is compared at the end.
class TScheduleGallery : public TScheduleTest {
 protected:
  void SetUp() override {
    TScheduleTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }
  void Save(const QString& name, QWidget& widget) {
    // EXPECT rather than ASSERT, so a picture that comes out too narrow is reported by name and
    // the rest are still drawn. saved_ counts the attempt either way.
    EXPECT_GT(SaveGalleryPicture(folder_, name, widget).width(), 100) << name.toStdString();
    ++saved_;
  }
  QString folder_;
  int saved_ = 0;
};
using gallery_schedules = TScheduleGallery;

}  // namespace

TEST_F(gallery_schedules, DrawsTheScheduleWindowsAndDialogs) {
  Settings("EnableBarix=1\n");
  ASSERT_NO_FATAL_FAILURE(StartSeeded());
  TfrmMain& main = Main();
  main.resize(1100, 740);
  main.show();

  TfrmDaySchedule& day = Day();
  day.parentWidget()->resize(760, 480);
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  Save(QStringLiteral("TfrmDaySchedule"), *day.parentWidget());

  // The bell editor on each page it offers, then on the relay page of a USB
  // relay zone, and the interval tab.
  struct TPage {
    const char* file;
    TBellEventType type;
    int barixAction;
  };
  const TPage kPages[] = {{"TfrmAddBell", TBellEventType::SoundFile, 0},
                          {"TfrmAddBell-sequence", TBellEventType::SoundSequence, 0},
                          {"TfrmAddBell-random", TBellEventType::RandomFile, 0},
                          {"TfrmAddBell-barix", TBellEventType::BarixCommand, 0},
                          {"TfrmAddBell-barix-relay", TBellEventType::BarixCommand, 1},
                          {"TfrmAddBell-barix-custom", TBellEventType::BarixCommand, 3}};
  for (const TPage& page : kPages) {
    dialogs_.answer = [&](QDialog& d) {
      auto& bell = static_cast<TfrmAddBell&>(d);
      bell.SelectType(bell.tab1, page.type);
      // Set for the non-Barix types too, where the index is 0. With the Barix type it picks the
      // action: 0 for the plain picture, 1 for relay, 3 for custom.
      bell.tab1.cbBarixCommand->setCurrentIndex(page.barixAction);
      Save(QLatin1String(page.file), d);
      d.reject();
    };
    day.btnAddClick();
  }
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    bell.cbZone->setCurrentIndex(bell.cbZone->findText(QStringLiteral("USB Relay 1")));
    // The types on offer depend on the zone, so the list is rebuilt once the zone has changed;
    // false means the first tab, true the interval tab.
    bell.UpdateSoundTypeList(false);
    Save(QStringLiteral("TfrmAddBell-relay"), d);
    bell.PageControl1->setCurrentIndex(1);
    bell.cbZone2->setCurrentIndex(0);
    bell.UpdateSoundTypeList(true);
    Save(QStringLiteral("TfrmAddBell-interval"), d);
    d.reject();
  };
  day.btnAddClick();
  // Editing a bell.
  day.ScheduleGrid->selectRow(4);
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddBell-edit"), d);
    d.reject();
  };
  day.btnEditClick();

  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddDaySchedule"), d);
    d.reject();
  };
  day.btnRenameDayClick();

  TfrmCalScheduler& cal = Cal();
  cal.parentWidget()->resize(820, 600);
  cal.cal1->setSelectedDate(QDate(2024, 3, 15));
  Save(QStringLiteral("TfrmCalScheduler"), *cal.parentWidget());
  // The menu of a right-click on another day: that day selected first.
  RightClickDay(cal, 20);
  Save(QStringLiteral("TfrmCalScheduler-rightclick"), *cal.parentWidget());
  Save(QStringLiteral("TfrmCalScheduler-menu"), *cal.PopupMenu1);
  cal.PopupMenu1->hide();
  // Back to the 15th, since the right-click left the 20th selected and the main window is drawn
  // next.
  cal.cal1->setSelectedDate(QDate(2024, 3, 15));
  cal.parentWidget()->move(120, 0);
  Save(QStringLiteral("TfrmMain-schedules"), main);

  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmSetWeekly"), d);
    d.reject();
  };
  cal.SetWeeklyClick();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmSetException"), d);
    static_cast<TfrmSetException&>(d).PageControl1->setCurrentIndex(1);
    Save(QStringLiteral("TfrmSetException-range"), d);
    d.reject();
  };
  cal.SetExceptionClick();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmRemoveException"), d);
    d.reject();
  };
  cal.RemoveRangeClick();
  dialogs_.answer = nullptr;
  // 1 day window, 6 bell pages, 3 more of the bell editor, 1 name dialog, 3 of the calendar, 1
  // main window, 1 weekly, 2 exception and 1 removal dialog make 19. A callback that did not run
  // leaves the sum short.
  EXPECT_EQ(saved_, 19);
}
