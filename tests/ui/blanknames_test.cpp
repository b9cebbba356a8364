// A name of blanks only (spaces, a tab, a non-breaking space) is no name:
// each Add dialog refuses it with the focus on its field, and nothing is
// stored. So do the names a dialog refuses for what they hold.
#include <QApplication>
#include <QLineEdit>

#include <utility>
#include <vector>

#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/scheduletestutil.h"
#include "ui/schedules/adddayschedule.h"
#include "ui/sequences/sequencedialogs.h"
#include "ui/sequences/soundsequence.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/zones/addzone.h"
#include "ui/zones/zonemanager.h"

namespace {

// Types names that must be refused into the Add dialogs for zones, day schedules, sound sequences
// and notifications, and checks that OK leaves the dialog open with one warning, the focus on the
// name and no new row. Each dialog is described by a table row of callbacks that open it and find
// its field and its button bar. The answer callback must be set before open is called, because
// open runs the dialog to its end before it returns.
class BlankNames : public TScheduleTest {};

TEST_F(BlankNames, EveryAddDialogRefusesANameOfBlanksWithTheFocusOnIt) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded());
  // The non-breaking space is tried alone and in a mixture, since a check that knows only the
  // plain space and the tab would let it through.
  const QString blanks[] = {QStringLiteral("   "), QStringLiteral("\t"), QString(QChar(0x00A0)),
                            QStringLiteral(" \t") + QChar(0x00A0) + QStringLiteral(" ")};
  struct TCase {
    const char* name;
    std::function<void()> open;  // opens the Add dialog, which dialogs_.answer fills in
    // This and the next callback cast the dialog without checking its type, so open, field and bar
    // of one row must belong to the same dialog.
    std::function<QLineEdit*(QDialog&)> field;
    std::function<TFrame1*(QDialog&)> bar;
    const char* warning;
    const char* rows;  // the table whose row count must not change
    std::vector<std::pair<QString, const char*>> refused = {};  // other names refused, with their warnings
  };
  const TCase cases[] = {
      {"Add Zone",
       [this] {
         QMdiSubWindow* sub = Main().OpenChild(kZoneManagerItem);
         // A failed ASSERT leaves only this lambda. No dialog is then answered, so focusOnField
         // stays false and the round below still fails.
         ASSERT_NE(sub, nullptr);
         qobject_cast<TfrmZoneManager*>(sub->widget())->btnAddZoneClick();
       },
       [](QDialog& d) { return static_cast<TfrmAddZone&>(d).teZoneName; },
       [](QDialog& d) { return static_cast<TfrmAddZone&>(d).Frame11; }, "Please enter a name for the zone.", "zone"},
      {"Add Day Schedule", [this] { Day().btnAddNotificationClick(); },
       [](QDialog& d) { return static_cast<TfrmAddDaySchedule&>(d).teScheduleName; },
       [](QDialog& d) { return static_cast<TfrmAddDaySchedule&>(d).Frame11; }, "Please enter a name for the schedule.",
       "dayschedule",
       {{QStringLiteral("No Bells"), "Warning: \"No Bells\" is not allowed as a schedule name"},
        {QStringLiteral("Half \"Day\""), "Quotation marks not allowed in name"}}},
      {"Add Sound Sequence",
       [this] {
         QMdiSubWindow* sub = Main().OpenChild(kSoundSequenceItem);
         ASSERT_NE(sub, nullptr);
         qobject_cast<TfrmSoundSequence*>(sub->widget())->btnAddSequenceClick();
       },
       [](QDialog& d) { return static_cast<TfrmAddSoundSeq&>(d).teName; },
       [](QDialog& d) { return static_cast<TfrmAddSoundSeq&>(d).Frame11; },
       "Please enter a name for the sound sequence.", "soundsequence"},
      {"Add Notification",
       [this] {
         QMdiSubWindow* sub = Main().OpenChild(TfrmNotification::ItemName());
         ASSERT_NE(sub, nullptr);
         qobject_cast<TfrmNotification*>(sub->widget())->btnAddNotificationClick();
       },
       [](QDialog& d) { return static_cast<TfrmAddNotification&>(d).teNotificationName; },
       [](QDialog& d) { return static_cast<TfrmAddNotification&>(d).Frame11; },
       "Please enter a name for the notification.", "notification"},
  };
  for (const TCase& c : cases) {
    std::vector<std::pair<QString, const char*>> names;
    // Blanks share the dialog's own warning, while the extra names bring theirs, so one loop
    // serves both. Day schedules get 4 + 2 = 6 rounds, the others 4.
    for (const QString& typed : blanks) names.emplace_back(typed, c.warning);
    names.insert(names.end(), c.refused.begin(), c.refused.end());
    for (const auto& [typed, warning] : names) {
      SCOPED_TRACE(std::string(c.name) + " with \"" + typed.toStdString() + "\"");
      // Counted before each round, so the rows the seeded database starts with do not matter.
      const std::string before = SqlValue(std::string("select count(*) from ") + c.rows);
      boxes_.shown.clear();
      // The focus has to be read while the dialog is up, so the callback notes it here and the
      // check follows afterwards.
      bool focusOnField = false;
      dialogs_.answer = [&](QDialog& d) {
        // QApplication::focusWidget() knows only the active window, so the dialog must be active
        // before its focus can be judged.
        d.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        QLineEdit* field = c.field(d);
        field->setText(typed);
        // The operator tabbed to OK: the refusal brings the focus back.
        c.bar(d)->CustomAdvGlowButton1->setFocus(Qt::TabFocusReason);
        c.bar(d)->CustomAdvGlowButton1->click();
        QApplication::processEvents();
        focusOnField = QApplication::focusWidget() == field;
      };
      c.open();
      EXPECT_TRUE(dialogs_.stillOpen);
      EXPECT_TRUE(focusOnField);
      // Exactly one warning: the same press must not complain twice.
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), warning);
      EXPECT_EQ(SqlValue(std::string("select count(*) from ") + c.rows), before);
    }
  }
}

}  // namespace
