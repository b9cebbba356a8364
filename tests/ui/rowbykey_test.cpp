// An operator acts on the row the window showed him, named by its key: a
// colleague who renames that row and gives its name to another one meanwhile
// makes the office's delete or edit refused, and both colleagues' rows stay
// as they are.
#include "servers/webapptestutil.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/scheduletestutil.h"
#include "ui/zones/zonemanager.h"

namespace {

class RowByKey : public TScheduleTest {
 protected:
  void SetUp() override {
    TScheduleTest::SetUp();
    const uint16_t web = FreeTcpPort();
    Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(web) + "\n");
    ASSERT_NO_FATAL_FAILURE(StartSeeded());
    console_ = ConnectConsole(web);
    ASSERT_TRUE(console_);
  }
  // A request of the console's, which the server must take.
  void Console(const std::string& request) {
    const std::string reply = AskFor(*console_, request);
    EXPECT_NE(reply.find("OSTATUS=\"0\""), std::string::npos) << request << "\n" << reply;
  }
  QString LastBoxText() const { return boxes_.shown.empty() ? QString() : boxes_.shown.back().text; }

  std::unique_ptr<TFramedTestClient> console_;
};

}  // namespace

// The colleague renames Hall (with its bells) to "Hall old" and adds an empty
// Hall while the office's "Are you sure" is open.
TEST_F(RowByKey, ZoneDeletedFromAStaleRowIsRefusedAndBothZonesStay) {
  QMdiSubWindow* sub = Main().OpenChild(kZoneManagerItem);
  ASSERT_NE(sub, nullptr);
  auto& zm = *qobject_cast<TfrmZoneManager*>(sub->widget());
  const QList<QTableWidgetItem*> hall = zm.ZoneGrid->findItems(QStringLiteral("Hall"), Qt::MatchExactly);
  ASSERT_EQ(hall.size(), 1);
  zm.ZoneGrid->setCurrentCell(hall.front()->row(), 0);
  ASSERT_EQ(zm.CurrentZone(), QStringLiteral("Hall"));
  const int hallBells = Bells("zoneid=1");
  ASSERT_GT(hallBells, 0);

  boxes_.whileOpen = [&] {
    Console(AppRequest("ZONEMANAGER", "RENAMEZONE",
                       TXmlAttrs{{"OLDNAME", "Hall"}, {"NEWNAME", "Hall old"}, {"SIPCODE", ""}}));
    Console(AppRequest("ZONEMANAGER", "ADDZONE", TXmlAttrs{{"ZONENAME", "Hall"}}));
  };
  boxes_.Answer(mbOK);
  zm.btnDeleteZoneClick();

  EXPECT_TRUE(LastBoxText().contains(QStringLiteral("renamed meanwhile"))) << LastBoxText().toStdString();
  EXPECT_EQ(SqlValue("select group_concat(zonename, '|') from (select zonename from zone "
                     "where zonename like 'Hall%' order by zoneid)"),
            "Hall old|Hall");
  EXPECT_EQ(Bells("zoneid=1"), hallBells);
  // After the refusal the grid lists what the server holds.
  EXPECT_EQ(zm.ZoneGrid->findItems(QStringLiteral("Hall old"), Qt::MatchExactly).size(), 1);
  EXPECT_EQ(zm.ZoneGrid->findItems(QStringLiteral("Hall"), Qt::MatchExactly).size(), 1);
}

// The colleague renames Assembly to "Assembly old" and adds an empty
// Assembly, which the office never saw, while its question is open.
TEST_F(RowByKey, DayScheduleDeletedFromAStaleListIsRefusedAndBothSchedulesStay) {
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Assembly")));

  boxes_.whileOpen = [&] {
    Console(AppRequest("DAYSCHEDULER", "RENAMEDAYSCHEDULE",
                       TXmlAttrs{{"OLDNAME", "Assembly"}, {"NEWNAME", "Assembly old"}}));
    Console(AppRequest("DAYSCHEDULER", "ADDDAYSCHEDULE", TXmlAttrs{{"ZONENAME", "Assembly"}}));
  };
  boxes_.Answer(mbOK);
  day.btnDeleteDayClick();

  EXPECT_TRUE(LastBoxText().contains(QStringLiteral("renamed meanwhile"))) << LastBoxText().toStdString();
  EXPECT_EQ(SqlValue("select group_concat(schedulename, '|') from (select schedulename from dayschedule "
                     "where schedulename like 'Assembly%' order by dayscheduleid)"),
            "Assembly old|Assembly");
  // Its weekday stays with the schedule that was Assembly.
  EXPECT_EQ(SqlValue("select dayscheduleid from standardschedule where weekdaynum=4"), "7");
}

// The office edits Fire and unticks Show Confirmation; meanwhile the
// colleague renames Fire to "Fire old" and Lockdown to Fire. The office's OK
// is refused: neither notification loses its question.
TEST_F(RowByKey, NotificationEditOvertakenByASwapIsRefusedAndChangesNeither) {
  auto add = [&](const char* name) {
    Console(AppRequest("NOTIFICATION", "ADDNOTIFICATION",
                       TXmlAttrs{{"NAME", name}, {"ENABLED", "True"}, {"CONFIRM", "True"}, {"SIPCODE", ""},
                                 {"IMAGE", "alarm.png"}}));
  };
  auto rename = [&](const char* from, const char* to) {
    Console(AppRequest("NOTIFICATION", "EDITNOTIFICATION",
                       TXmlAttrs{{"OLDNAME", from}, {"NEWNAME", to}, {"ENABLED", "True"}, {"CONFIRM", "True"},
                                 {"SIPCODE", ""}, {"IMAGE", "alarm.png"}}));
  };
  add("Fire");
  add("Lockdown");
  QMdiSubWindow* sub = Main().OpenChild(TfrmNotification::ItemName());
  ASSERT_NE(sub, nullptr);
  auto& window = *qobject_cast<TfrmNotification*>(sub->widget());
  TfrmAddNotification dialog(window, false, QStringLiteral("Fire"));
  ASSERT_TRUE(dialog.Load());
  dialog.chkConfirm->setChecked(false);

  rename("Fire", "Fire old");
  rename("Lockdown", "Fire");
  boxes_.shown.clear();  // the icon file is not there: only a warning of the load
  dialog.Frame11CustomAdvGlowButton1Click();

  EXPECT_TRUE(LastBoxText().contains(QStringLiteral("renamed meanwhile"))) << LastBoxText().toStdString();
  EXPECT_EQ(SqlValue("select group_concat(name||'='||confirm, '|') from (select name,confirm from notification "
                     "order by notificationid)"),
            "Fire old=1|Fire=1");
}
