// The notification window and its dialogs over the real server: what they
// send, what the database holds afterwards, and what the main window's bar
// shows.
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>

#include "core/alertstate.h"
#include "core/playerrecords.h"
#include "ui/guiharness.h"
#include "ui/notifications/actiondialog.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationsettings.h"
#include "ui/notifications/notificationwindow.h"

namespace {

// Answers the file dialog with the next scripted file.
class TScriptedFiles final : public TFileDialogs {
 public:
  // Keeps what was asked for, so a test can check the folder and filter after the call. The answer
  // isn't used up: it is given again until a test changes it.
  QString OpenFile(QWidget*, const QString&, const QString& folder, const QString& filter) override {
    folders.push_back(folder);
    filters.push_back(filter);
    return answer;
  }
  QString SaveFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString Folder(QWidget*, const QString&, const QString&) override { return {}; }
  QString answer;
  std::vector<QString> folders;
  std::vector<QString> filters;
};

// The command road, with the next reply to one command replaced by an error.
class TRefusingSender final : public TCommandSender {
 public:
  // Holds a reference to the next sender, which must outlive this one.
  explicit TRefusingSender(TCommandSender& next) : next_(next) {}
  // A refused request is not passed on, so it neither reaches the server nor shows up among the
  // requests the spy recorded.
  std::string Send(const std::string& request) override {
    const TRequestReader r(request);
    if (!refuse.empty() && r.CommandName() == refuse) {
      // Cleared before replying, so the same command goes through when it is tried again.
      refuse.clear();
      // The reply repeats the object and command of the request, because a reply reader accepts
      // items and lists just under the names it expects.
      return "<THAPPSERVER><THOBJECT NAME=\"" + r.ObjectName() + "\"></THOBJECT><THCOMMAND NAME=\"" + r.CommandName() +
             "\"></THCOMMAND>" + StatusElement("E", {{"CODE", "-2011"}, {"MESSAGE", "WARNING: refused"}}) +
             "</THAPPSERVER>";
    }
    return next_.Send(request);
  }
  std::string refuse;

 private:
  TCommandSender& next_;
};

// Runs the windows with scripted files, boxes and dialogs. Requests from the windows pass through
// refusing_, then spy_, which records them; tests compare those records with what the database
// holds. Settings, devices, language and alert state are shared by the whole process, so TearDown
// puts them back for the next test.
class NotificationWindows : public TGuiTest {
 protected:
  // The services are replaced after the base has set itself up, and before a test calls Start or
  // opens a window.
  void SetUp() override {
    TGuiTest::SetUp();
    services_.files = &files_;
    services_.sender = &refusing_;
  }
  // Each dialog is answered by its own script, so a script may open (and
  // script) another dialog.
  template <class T>
  void On(const char* dialog, std::function<void(T&)> script) {
    // Scripts are kept by the dialog's objectName. The cast is unchecked, so T must be the class
    // that carries that name.
    answers_[QLatin1String(dialog)] = [script = std::move(script)](QDialog& d) { script(static_cast<T&>(d)); };
    // The script is looked up when a dialog opens, not when it is registered, so a later On for
    // the same name replaces the earlier one. A dialog without a script is rejected. Tests that
    // set dialogs_.answer directly bypass this table.
    dialogs_.answer = [this](QDialog& d) {
      const auto it = answers_.find(d.objectName());
      if (it == answers_.end() || !it->second)
        d.reject();
      else
        it->second(d);
    };
  }
  std::map<QString, std::function<void(QDialog&)>> answers_;
  void TearDown() override {
    BarixDevices.Set(TBarixDeviceList{});
    gSettings.Update([](TServerSettings::Values& v) { v.EnableBarix = false; });
    if (UiLanguage() != TLanguage::English) SetUiLanguage(TLanguage::English);
    TGuiTest::TearDown();
    gAlertState.Reset();
  }

  // Zones, a sequence and notification "Drill" with a step of each code 0
  // to 5, and "Quiet" with none.
  void Seed() {
    // Three zones let tests tell a plain zone from a SIP zone, and the post-action steps from the
    // action steps by their zone. An ASSERT here ends just this method, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Sql(
        "insert into zone(zonename,enabled,sipcode) values ('Hall',1,''),('Gym',1,''),('SIP:2001-05-Office',1,'');"
        "insert into soundsequence(name) values ('Tones');"
        "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
        "('Drill',1,0,'','','Drill'),('Quiet',1,0,'','','Quiet');"));
    // The step list is joined with all notifications and zones, and the where clause cuts that
    // down to Drill and Hall, leaving six rows. Step 4 sleeps 30 seconds, step 5 repeats to step 2
    // and step 6 sets the relay through externalcommand 1. The two post-action steps differ in
    // their sleep, 5 and 6 seconds, so a move can be seen.
    ASSERT_TRUE(Sql(
        "insert into notificationevent(notificationid,stepnumber,command,zoneid,soundfile,sleepseconds,sequenceid,"
        "barixcommand,repeatstep,externalcommand) select n.notificationid,s.step,s.command,z.zoneid,s.file,s.sleep,"
        "(select sequenceid from soundsequence),s.barix,s.rep,s.ext from notification n, zone z, (select 1 step,0 command,"
        "'/opt/sounds/fire.wav' file,0 sleep,'' barix,0 rep,0 ext union all select 2,1,'',0,'',0,0 union all "
        "select 3,2,'','0','setio,1,50',0,0 union all select 4,3,'',30,'',0,0 union all select 5,4,'',0,'',2,0 "
        "union all select 6,5,'',0,'',0,1) s where n.name='Drill' and z.zonename='Hall';"
        "insert into postnotificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
        "select n.notificationid,s.step,3,z.zoneid,s.sleep from notification n, zone z, (select 1 step,5 sleep "
        "union all select 2,6) s where n.name='Drill' and z.zonename='Gym';"));
  }

  TfrmNotification& Window() {
    QMdiSubWindow* sub = Main().OpenChild(TfrmNotification::ItemName());
    EXPECT_NE(sub, nullptr);
    return *qobject_cast<TfrmNotification*>(sub->widget());
  }
  // A cell without an item counts as an empty text, so the result has one entry for each row.
  static QStringList Column(QTableWidget* grid, int column) {
    QStringList out;
    for (int r = 0; r < grid->rowCount(); ++r) out << (grid->item(r, column) ? grid->item(r, column)->text() : QString());
    return out;
  }
  // The steps of a table as "stepnumber:command:sleepseconds", in step order.
  std::vector<std::string> Steps(const char* table, const char* notification = "Drill") {
    // Reads the database file over its own connection, so the result is what was stored and not
    // what a window or reply claims. The sleep step of Drill comes out as "4:3:30". ifnull
    // matters: a null column would hand a null pointer to the string addition.
    std::vector<std::string> out;
    sqlite3* conn = nullptr;
    sqlite3_open(db().c_str(), &conn);
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("select e.stepnumber,e.command,ifnull(e.sleepseconds,''),e.eventid from ") + table +
                            " e join notification n on n.notificationid=e.notificationid where n.name='" +
                            notification + "' order by e.stepnumber";
    sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.push_back(std::to_string(sqlite3_column_int(st, 0)) + ":" + std::to_string(sqlite3_column_int(st, 1)) + ":" +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  // Gives the first column of the first row. No row, a null value and a statement that doesn't
  // prepare all give an empty text, so a test expecting "" can't tell them apart.
  std::string One(const std::string& sql) {
    std::string out;
    sqlite3* conn = nullptr;
    sqlite3_open(db().c_str(), &conn);
    sqlite3_stmt* st = nullptr;
    // The order of the tests matters: the step runs after a successful prepare and the column is
    // read after a row was found. The text is copied before finalize, which ends the life of
    // SQLite's pointer.
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  // Fills the process-wide device list that the input dialog offers. count holds the number of
  // names, while the vector has one default entry more.
  void BarionetDevices(std::initializer_list<const char*> names) {
    TBarixDeviceList list;
    list.devices.resize(names.size() + 1);
    int i = 0;
    for (const char* n : names) {
      list.devices[std::size_t(i)].playername = n;
      list.devices[std::size_t(i)].barionetmonitor = true;
      ++i;
    }
    list.count = i;
    BarixDevices.Set(list);
  }
  // Lists the texts in the order shown, questions as well as warnings, so a confirmed delete that
  // is refused gives two.
  std::vector<QString> Boxes() {
    std::vector<QString> out;
    for (const TBoxRequest& b : boxes_.shown) out.push_back(b.text);
    return out;
  }

  TScriptedFiles files_;
  // spy_ belongs to the base class, so it is built before this member and destroyed after it, as
  // the stored reference requires.
  TRefusingSender refusing_{spy_};
};

}  // namespace

// Opening twice must not give two windows. A move has to send the step's id, swap the stored step
// numbers and carry the selection along, so that repeated clicks keep moving the same step.
TEST_F(NotificationWindows, TheButtonOpensOneWindowThatShowsEachStepAndMovesItKeepingItSelected) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  QAction* button = Main().Item(QStringLiteral("dxBarLargeButton4"));
  ASSERT_TRUE(button->isEnabled());
  button->trigger();
  button->trigger();
  ASSERT_EQ(Main().MdiArea()->subWindowList().size(), 1);
  // Wider than the main window's area, it still opens with its left edge in it.
  const QPoint at = Main().MdiArea()->subWindowList()[0]->pos();
  EXPECT_GE(at.x(), 0);
  EXPECT_GE(at.y(), 0);
  TfrmNotification& w = Window();
  EXPECT_EQ(w.cbNotification->currentText(), QStringLiteral("Drill"));
  EXPECT_EQ(Column(w.ActionGrid, 2),
            QStringList({"Play fire.wav", "Play Tones", "Barix: setio,1,50", "Sleep 30 Seconds", "Repeat To Step 2",
                         "Set Relay"}));
  EXPECT_EQ(Column(w.ActionGrid, 0), QStringList({"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(Column(w.ActionGrid, 1)[0], QStringLiteral("Hall"));
  EXPECT_TRUE(w.ActionGrid->isColumnHidden(3));
  EXPECT_TRUE(w.PostActionGrid->isColumnHidden(3));
  EXPECT_EQ(Column(w.PostActionGrid, 2), QStringList({"Sleep 5 Seconds", "Sleep 6 Seconds"}));

  // Rows swap while each keeps its data: after moving step 1 down, "1:0:0" and "2:1:0" become
  // "1:1:0" and "2:0:0", and the post-action sleeps 5 and 6 change places.
  struct TCase {
    bool post;
    const char* table;
    const char* postmode;
    std::vector<std::string> after;
  } const cases[] = {
      {false, "notificationevent", "False", {"1:1:0", "2:0:0", "3:2:0", "4:3:30", "5:4:0", "6:5:0"}},
      {true, "postnotificationevent", "True", {"1:3:6", "2:3:5"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    QTableWidget* grid = w.Grid(c.post);
    grid->selectRow(0);
    // Hidden column 3 holds the event id. It is remembered before the move, as the row number no
    // longer identifies the step afterwards.
    const QString moved = grid->item(0, 3)->text();
    EXPECT_FALSE((c.post ? w.btnMoveUpPost : w.btnMove)->isEnabled());
    // Emptied in each round, so the single request expected below is the one from this click.
    spy_.Clear();
    (c.post ? w.btnMoveDownPost : w.btnMoveDown)->click();
    const auto sent = spy_.Sent("NOTIFICATION", "MOVEACTIONDOWN");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Names(sent[0]), (std::vector<std::string>{"EVENTID", "POSTMODE"}));
    EXPECT_EQ(Value(sent[0], "EVENTID"), moved.toStdString());
    EXPECT_EQ(Value(sent[0], "POSTMODE"), c.postmode);
    EXPECT_EQ(Steps(c.table), c.after);
    // The selection is checked by row and by id: row 1 alone would also be right if the highlight
    // had moved to the wrong step.
    EXPECT_EQ(grid->currentRow(), 1);
    EXPECT_EQ(grid->item(grid->currentRow(), 3)->text(), moved);
    EXPECT_TRUE((c.post ? w.btnMoveUpPost : w.btnMove)->isEnabled());
    // Move Down on the last row sends nothing.
    grid->selectRow(grid->rowCount() - 1);
    EXPECT_FALSE((c.post ? w.btnMoveDownPost : w.btnMoveDown)->isEnabled());
  }
}

// Opens on a database without notifications first, then checks one without steps. Buttons must
// follow what is selected, since edit, delete and move all need a current row or name.
TEST_F(NotificationWindows, EmptyListsLeaveNothingToEditOrDelete) {
  ASSERT_FALSE(Start());
  TfrmNotification& w = Window();
  EXPECT_EQ(w.cbNotification->count(), 0);
  for (QPushButton* b : {w.btnEditNotification, w.btnDeleteNotification, w.btnAddAction, w.btnEditAction,
                         w.btnDeleteAction, w.btnMove, w.btnMoveDown, w.btnEditActionPost, w.btnMoveDownPost})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_EQ(w.ActionGrid->rowCount(), 0);
  EXPECT_EQ(w.PostActionGrid->rowCount(), 0);

  // A notification without steps: no row, only Add.
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Seed wrote behind the window's back, so the list has to be loaded again before "Quiet" can be
  // chosen.
  w.LoadNotificationList(QStringLiteral("Quiet"));
  EXPECT_EQ(w.cbNotification->currentText(), QStringLiteral("Quiet"));
  EXPECT_TRUE(w.btnEditNotification->isEnabled());
  EXPECT_TRUE(w.btnAddAction->isEnabled());
  EXPECT_EQ(w.ActionGrid->rowCount(), 0);
  EXPECT_FALSE(w.btnEditAction->isEnabled());
  EXPECT_FALSE(w.btnDeleteAction->isEnabled());

  // Deleting the selected notification selects the first left.
  boxes_.Answer(mbOK);
  // The OK queued above answers the question this delete asks.
  w.btnDeleteNotificationClick();
  EXPECT_EQ(One("select count(*) from notification where name='Quiet'"), "0");
  EXPECT_EQ(w.cbNotification->currentText(), QStringLiteral("Drill"));
  EXPECT_EQ(w.ActionGrid->rowCount(), 6);
}

// What the server refuses is said in its own words below the name of what
// it concerns, and the window shows what it holds: a running notification stays (and stays chosen), a step
// another console took away is gone from the grid after the refused delete
// or move.
TEST_F(NotificationWindows, RefusedDeletesAndMovesAreShownAndTheListsStayAsTheServerHoldsThem) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The single step sleeps for 600 seconds, so the alert is still running when the delete is
  // tried.
  ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Siren',1,0,'','','Siren');"
                  "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                  "select notificationid,1,3,(select zoneid from zone where zonename='Hall'),'600' "
                  "from notification where name='Siren';"));
  // Siren was inserted by SQL, so the bar has to be rebuilt for its button to exist before the
  // test checks that it stays.
  Main().DisplayNotificationButtons();
  TfrmNotification& w = Window();
  sender_.Send(BuildRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "Siren"}}));
  // Waits for the alert state, because the delete is refused on the ground that the notification
  // is running.
  ASSERT_TRUE(WaitFor([] { return gAlertState.Active(); }));
  w.LoadNotificationList(QStringLiteral("Siren"));
  boxes_.Answer(mbOK);
  w.btnDeleteNotification->click();
  ASSERT_EQ(Boxes().size(), 2u) << "the question, then the refusal";
  EXPECT_TRUE(Boxes()[1].startsWith(QStringLiteral("Siren\nError: -1203 - WARNING: Notification is running")))
      << Boxes()[1].toStdString();
  // The question comes first in shown, so index 1 is the refusal.
  EXPECT_EQ(boxes_.shown[1].type, TMsgDlgType::Warning);
  EXPECT_EQ(One("select count(*) from notification where name='Siren'"), "1");
  EXPECT_EQ(w.SelectedName(), QStringLiteral("Siren"));
  EXPECT_EQ(w.ActionGrid->rowCount(), 1);
  EXPECT_NE(Main().InspectorBar1()->Find(QStringLiteral("Siren")), nullptr);
  // Ends the alert, and waits for that, before the cases below change steps of another
  // notification.
  sender_.Send(BuildRequest("NOTIFICATION", "STOPALERT", TXmlAttrs{{"NAME", "Siren"}}));
  ASSERT_TRUE(WaitFor([] { return !gAlertState.Active(); }));

  struct TCase {
    const char* name;
    bool post;
    const char* table;
    int row;
    std::function<QPushButton*()> button;
    bool asks;          // a question comes first
    const char* named;  // the step, as the refusal names it
  } const cases[] = {
      {"delete of an action step", false, "notificationevent", 2, [&] { return w.btnDeleteAction; }, true,
       "Step 3: Barix: setio,1,50"},
      {"move down of an action step", false, "notificationevent", 0, [&] { return w.btnMoveDown; }, false,
       "Step 1: Play fire.wav"},
      {"move up of a post-action step", true, "postnotificationevent", 1, [&] { return w.btnMoveUpPost; }, false,
       "Step 2: Sleep 6 Seconds"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Loads the list as the previous case left it. Removing step 3 first doesn't disturb the
    // second case, which works on step 1, and the third uses the other table.
    w.LoadNotificationList(QStringLiteral("Drill"));
    QTableWidget* grid = w.Grid(c.post);
    grid->selectRow(c.row);
    // The id is read before the deletion; it names the row to remove and later proves that the row
    // has left the grid.
    const std::string gone = grid->item(c.row, 3)->text().toStdString();
    // Another console takes the step away behind the window.
    ASSERT_TRUE(Sql(std::string("delete from ") + c.table + " where eventid=" + gone + ";"));
    // Taken after the other console's deletion and before the click, so any difference later would
    // come from the refused request itself.
    const std::vector<std::string> held = Steps(c.table);
    boxes_.shown.clear();
    if (c.asks) boxes_.Answer(mbOK);
    c.button()->click();
    ASSERT_EQ(Boxes().size(), c.asks ? 2u : 1u);
    // Compares just the name of the step and the start of the error, leaving the code and the
    // server's wording open.
    EXPECT_TRUE(Boxes().back().startsWith(QLatin1String(c.named) + QStringLiteral("\nError: -")))
        << Boxes().back().toStdString();
    EXPECT_EQ(Steps(c.table), held) << "a refused change changes nothing";
    EXPECT_EQ(grid->rowCount(), int(held.size()));
    EXPECT_FALSE(Column(grid, 3).contains(QString::fromStdString(gone)));
  }
}

// Follows one input from the dialog to the database and back out. The notification must be stored
// before its inputs, because the input list is sent with the id the new notification got.
TEST_F(NotificationWindows, AddingANotificationWithItsInputsAndEditingThemAway) {
  ASSERT_FALSE(Start());
  gSettings.Update([](TServerSettings::Values& v) { v.EnableBarix = true; });
  BarionetDevices({"Hall Barionet", "Gate Barionet"});
  TfrmNotification& w = Window();
  const std::size_t before = Main().InspectorBar1()->Items().size();
  // Indexes start at 0, so index 2 of the input box is input 3. The action box stores its index as
  // it stands, and the row is expected to end in ":3:3".
  On<TfrmBarioNetNotification>("frmBarioNetNotification", [](TfrmBarioNetNotification& input) {
    EXPECT_EQ(input.cbBarioNet->count(), 2);
    input.cbInputNumber->setCurrentIndex(2);
    input.cbaction->setCurrentIndex(3);
    input.Frame11->CustomAdvGlowButton1->click();
  });
  // This script opens the input dialog itself, through btnBarixApplyClick, and so relies on each
  // dialog having its own script.
  On<TfrmAddNotification>("frmAddNotification", [&](TfrmAddNotification& n) {
    EXPECT_TRUE(n.PageControl1->isTabVisible(1));
    EXPECT_FALSE(n.btnEditBarioNet->isEnabled());
    // No inputs yet: a named grid without rows, not one blank row.
    EXPECT_EQ(n.BarixGrid->rowCount(), 0);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(n.BarixGrid)->text(QAccessible::Name), "BarioNet Triggers");
    n.teNotificationName->setText(QStringLiteral("Fire"));
    n.teImage->setText(QStringLiteral("fire.bmp"));
    // Input 3 of the hall, then the same again.
    for (int i = 0; i < 2; ++i) n.btnBarixApplyClick();
    // The first round adds the row without a message; the second is refused, which leaves one box
    // in total.
    EXPECT_EQ(Boxes(), std::vector<QString>{QStringLiteral("Duplicate device and input selected")});
    // Refers to the input dialog of the second round, which a refused duplicate must leave open.
    EXPECT_TRUE(dialogs_.stillOpen);
    EXPECT_TRUE(n.btnEditBarioNet->isEnabled());
    n.Frame11->CustomAdvGlowButton1->click();
  });
  w.btnAddNotificationClick();
  EXPECT_EQ(dialogs_.stillOpen, false);
  const std::string id = One("select notificationid from notification where name='Fire'");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(One("select icon from notification where name='Fire'"), "fire.bmp");
  EXPECT_EQ(One("select count(*) from notifbarionet"), "1");
  EXPECT_EQ(One("select notificationid||':'||notifdevicename||':'||inputnumber||':'||action from notifbarionet"),
            id + ":Hall Barionet:3:3");
  // One request carries the whole list. Its id must match the row just added, or the input would
  // hang on another notification.
  const auto sent = spy_.Sent("NOTIFICATION", "UPDATEBARIONETLIST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "NOTIFICATIONID"), id);
  EXPECT_EQ(w.cbNotification->currentText(), QStringLiteral("Fire"));
  // The bar gains exactly one item, so the new button is added without doubling those already
  // there.
  ASSERT_EQ(Main().InspectorBar1()->Items().size(), before + 1);
  EXPECT_NE(Main().InspectorBar1()->Find(QStringLiteral("Fire")), nullptr);

  // Editing: the only input deleted, then OK removes the stored one.
  boxes_.shown.clear();
  On<TfrmAddNotification>("frmAddNotification", [&](TfrmAddNotification& n) {
    EXPECT_EQ(n.BarixGrid->item(0, 0)->text(), QStringLiteral("Hall Barionet"));
    boxes_.Answer(mbOK);
    n.btnDeleteBarioNetClick();
    EXPECT_EQ(n.BarixGrid->rowCount(), 0);
    EXPECT_FALSE(n.btnEditBarioNet->isEnabled());
    n.Frame11->CustomAdvGlowButton1->click();
  });
  w.btnEditNotificationClick();
  EXPECT_EQ(One("select count(*) from notifbarionet"), "0");
  // An emptied list is still sent, with a count of 0; leaving the request out would keep the
  // stored input alive.
  EXPECT_EQ(Value(spy_.Sent("NOTIFICATION", "UPDATEBARIONETLIST").back(), "DEVICECOUNT"), "0");
}

// Barix is off here, so the second tab is hidden and saving must not touch stored inputs. A
// missing image is caught in the dialog: the count of one ADDNOTIFICATION covers both clicks on
// OK.
TEST_F(NotificationWindows, WithoutBarixTheInputsAreNeitherShownNorSent) {
  ASSERT_FALSE(Start());
  TfrmNotification& w = Window();
  dialogs_.answer = [&](QDialog& d) {
    auto& n = static_cast<TfrmAddNotification&>(d);
    EXPECT_FALSE(n.PageControl1->isTabVisible(1));
    n.teNotificationName->setText(QStringLiteral("Fire"));
    // No image: refused before anything is sent, the focus on the image's field.
    n.teNotificationName->setFocus();
    n.Frame11->CustomAdvGlowButton1->click();
    EXPECT_EQ(Boxes(), std::vector<QString>{QStringLiteral("Warning: Image field is blank. Please select an image file")});
    EXPECT_EQ(n.focusWidget(), n.teImage);
    n.teImage->setText(QStringLiteral("fire.bmp"));
    n.Frame11->CustomAdvGlowButton1->click();
  };
  w.btnAddNotificationClick();
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "ADDNOTIFICATION").size(), 1u);
  EXPECT_TRUE(spy_.Sent("NOTIFICATION", "UPDATEBARIONETLIST").empty());
  EXPECT_EQ(One("select count(*) from notification where name='Fire'"), "1");
}

// Saving takes two requests, and here the second fails after the first has stored the
// notification. The dialog must remember that: adding again would try to create a second
// notification, so the next OK has to edit the stored one.
TEST_F(NotificationWindows, ARefusedInputListIsSavedByASecondOkAsAnEdit) {
  ASSERT_FALSE(Start());
  gSettings.Update([](TServerSettings::Values& v) { v.EnableBarix = true; });
  BarionetDevices({"Hall Barionet"});
  TfrmNotification& w = Window();
  On<TfrmBarioNetNotification>("frmBarioNetNotification",
                                [](TfrmBarioNetNotification& in) { in.Frame11->CustomAdvGlowButton1->click(); });
  On<TfrmAddNotification>("frmAddNotification", [&](TfrmAddNotification& n) {
    n.teNotificationName->setText(QStringLiteral("Fire"));
    n.teImage->setText(QStringLiteral("fire.bmp"));
    n.btnBarixApplyClick();
    // Set after the input was added and right before OK, so ADDNOTIFICATION goes through and just
    // the list that follows it is refused.
    refusing_.refuse = "UPDATEBARIONETLIST";
    n.Frame11->CustomAdvGlowButton1->click();
    EXPECT_TRUE(n.isVisible());
    // A rename on the way: the second OK edits the stored notification.
    n.teNotificationName->setText(QStringLiteral("Fire Drill"));
    n.Frame11->CustomAdvGlowButton1->click();
  });
  w.btnAddNotificationClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(Boxes(), std::vector<QString>{QStringLiteral("Error: -2011 - WARNING: refused")});
  EXPECT_EQ(spy_.Sent("NOTIFICATION", "ADDNOTIFICATION").size(), 1u);
  ASSERT_EQ(spy_.Sent("NOTIFICATION", "EDITNOTIFICATION").size(), 1u);
  // The old name is the one stored by the first OK, not what the field shows now; the server needs
  // it to find the row being renamed.
  EXPECT_EQ(Value(spy_.Sent("NOTIFICATION", "EDITNOTIFICATION")[0], "OLDNAME"), "Fire");
  EXPECT_EQ(One("select group_concat(name) from notification"), "Fire Drill");
  // Joins by id, which shows that the input sent by the second OK belongs to the renamed
  // notification.
  EXPECT_EQ(One("select n.name from notifbarionet b join notification n on n.notificationid=b.notificationid"),
            "Fire Drill");
}

// A SIP code a zone or another notification holds is refused by the server;
// the dialog shows why, stays open on what was typed, and a free code saves.
TEST_F(NotificationWindows, ASipCodeOfAnotherOwnerIsRefusedWithWordsAndTheDialogStaysOpen) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Code 56 belongs to a zone and 57 to a notification, so each of the two checks on the server
  // has its own code to refuse.
  ASSERT_TRUE(Sql("update zone set sipcode='56' where zonename='Gym'; update notification set sipcode='57' "
                  "where name='Drill';"));
  TfrmNotification& w = Window();
  On<TfrmAddNotification>("frmAddNotification", [&](TfrmAddNotification& n) {
    n.teNotificationName->setText(QStringLiteral("Flood"));
    n.teImage->setText(QStringLiteral("flood.bmp"));
    // Both refusals happen within one opening of the dialog, and the typed name and image are not
    // entered again for the code that saves.
    for (const char* code : {"56", "57"}) {
      n.teSIPCode->setText(QLatin1String(code));
      n.Frame11->CustomAdvGlowButton1->click();
      EXPECT_TRUE(n.isVisible()) << code;
    }
    n.teSIPCode->setText(QStringLiteral("58"));
    n.Frame11->CustomAdvGlowButton1->click();
  });
  w.btnAddNotificationClick();
  EXPECT_EQ(Boxes(), (std::vector<QString>{
                         QStringLiteral("Error: -2704 - WARNING: SIP Code 56 is already used for a zone"),
                         QStringLiteral("Error: -2705 - WARNING: SIP Code 57 is already used for another notification")}));
  EXPECT_EQ(One("select group_concat(sipcode) from notification where name='Flood'"), "58");
}

// Two files share a name but not a colour, so the colour of the file in the icons folder tells
// whether it was replaced.
TEST_F(NotificationWindows, AnImageFromElsewhereIsCopiedIntoTheIconsFolder) {
  ASSERT_FALSE(Start());
  const std::filesystem::path elsewhere = home_.path() / "pictures";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(home_.path() / "notificationicons");
  QPixmap red(16, 16), blue(16, 16);
  red.fill(Qt::red);
  blue.fill(Qt::blue);
  ASSERT_TRUE(red.save(QString::fromStdString((elsewhere / "alarm.bmp").string())));
  ASSERT_TRUE(blue.save(QString::fromStdString((home_.path() / "notificationicons" / "alarm.bmp").string())));
  TfrmNotification& w = Window();
  files_.answer = QString::fromStdString((elsewhere / "alarm.bmp").string());
  struct TCase {
    const char* name;
    unsigned answer;
    bool stored;
  } const cases[] = {{"keeping the other file", mbNo, false}, {"replacing it", mbYes, true}};
  // The order of the cases matters: answering No must store nothing and leave the blue file, so
  // the second round can use the same name and is asked again.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.shown.clear();
    dialogs_.answer = [&](QDialog& d) {
      auto& n = static_cast<TfrmAddNotification&>(d);
      n.teNotificationName->setText(QStringLiteral("Alarm"));
      n.btnBrowseClick();
      EXPECT_EQ(n.teImage->text(), files_.answer);
      boxes_.Answer(c.answer);
      n.Frame11->CustomAdvGlowButton1->click();
    };
    w.btnAddNotificationClick();
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_NE(boxes_.shown[0].text.indexOf(QStringLiteral("Replace it?")), -1);
    // After No there is no such notification at all, and One gives an empty text for a missing
    // row.
    EXPECT_EQ(One("select icon from notification where name='Alarm'"), c.stored ? "alarm.bmp" : "");
  }
  // The folder name is appended directly, so home_.dir() has to end with a separator.
  EXPECT_EQ(files_.folders.back(), QString::fromStdString(home_.dir() + "notificationicons"));
  const QImage copied(QString::fromStdString((home_.path() / "notificationicons" / "alarm.bmp").string()));
  EXPECT_EQ(copied.pixelColor(0, 0), QColor(Qt::red));
}

// The window still lists a step and a notification that are gone. Editing asks the server for the
// current data first, and a refusal there must show its message and leave the dialog closed.
TEST_F(NotificationWindows, AnEditOfSomethingGoneShowsWhyAndDoesNotOpen) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  TfrmNotification& w = Window();
  ASSERT_TRUE(Sql("delete from notificationevent where stepnumber=1; delete from notification where name='Drill';"));
  w.ActionGrid->selectRow(0);
  w.EditAction(false);
  w.btnEditNotificationClick();
  EXPECT_EQ(dialogs_.opened, 0);
  EXPECT_EQ(Boxes(), (std::vector<QString>{QStringLiteral("Error: -2603 - WARNING: Action not found"),
                                           QStringLiteral("Error: -2601 - WARNING: Notification not found")}));
}

// The dialog offers commands by zone and setting, and repeat targets by the length of the list and
// the place of the step. An added step may repeat to any existing one, an edited step just to
// those before it.
TEST_F(NotificationWindows, TheActionDialogOffersWhatTheZoneTakesAndStoresWhatItShows) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  TfrmNotification& w = Window();
  auto labels = [](QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  };
  // Adding to a notification of 6 steps: a plain zone, then a SIP zone.
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    EXPECT_EQ(a.windowTitle(), QStringLiteral("Add Notification Action"));
    EXPECT_EQ(labels(a.cbCommand),
              QStringList({"Play Sound File", "Play Sound Sequence", "Sleep", "Repeat To Step"}));
    EXPECT_EQ(labels(a.cbRepeatStep), QStringList({"1", "2", "3", "4", "5", "6"}));
    // Changing the zone rebuilds the command list at once: the sequence command disappears for a
    // SIP zone.
    a.cbZone->setCurrentText(QStringLiteral("SIP:2001-05-Office"));
    EXPECT_EQ(labels(a.cbCommand), QStringList({"Play Sound File", "Sleep", "Repeat To Step"}));
    a.teSoundFile->setText(QStringLiteral("/opt/sounds/ring.wav"));
    // Whether to wait for the sound is stored in the sleep column: unticked gives 1, as the check
    // below shows, and the step reopens unticked from that.
    a.chkWaitSound->setChecked(false);
    a.Frame11->CustomAdvGlowButton1->click();
  };
  w.AddAction(false);
  EXPECT_EQ(One("select sleepseconds||':'||soundfile from notificationevent where stepnumber=7"), "1:/opt/sounds/ring.wav");
  EXPECT_EQ(w.ActionGrid->rowCount(), 7);

  // It reopens unticked; editing step 3 offers repeat targets 1 and 2.
  w.ActionGrid->selectRow(6);
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    EXPECT_EQ(a.windowTitle(), QStringLiteral("Edit Notification Action"));
    EXPECT_FALSE(a.chkWaitSound->isChecked());
    EXPECT_EQ(a.cbZone->currentText(), QStringLiteral("SIP:2001-05-Office"));
    d.reject();
  };
  w.EditAction(false);
  // Row 2 is step 3, so steps 1 and 2 are the targets left.
  w.ActionGrid->selectRow(2);
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    EXPECT_EQ(labels(a.cbRepeatStep), QStringList({"1", "2"}));
    d.reject();
  };
  w.EditAction(false);

  // Post-action steps: repeat targets of that list (2 steps).
  dialogs_.answer = [&](QDialog& d) {
    EXPECT_EQ(labels(static_cast<TfrmAddAction&>(d).cbRepeatStep), QStringList({"1", "2"}));
    d.reject();
  };
  // The targets come from the post-action list with its two steps, not from the longer action
  // list, which has seven by now.
  w.AddAction(true);

  // With Barix devices on, their command is offered.
  gSettings.Update([](TServerSettings::Values& v) { v.EnableBarix = true; });
  dialogs_.answer = [&](QDialog& d) {
    EXPECT_EQ(labels(static_cast<TfrmAddAction&>(d).cbCommand),
              QStringList({"Play Sound File", "Play Sound Sequence", "Send Barix Command", "Sleep", "Repeat To Step"}));
    d.reject();
  };
  w.AddAction(false);
}

// Codes 5 to 8 aren't offered for new steps, but a stored one must stay editable. If its code were
// missing from the box, another command would be selected and OK would silently turn the step into
// something else.
TEST_F(NotificationWindows, EditingAStepOfAnUnofferedCodeKeepsItsCode) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  TfrmNotification& w = Window();
  w.ActionGrid->selectRow(5);  // the relay step
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    EXPECT_EQ(a.cbCommand->currentText(), QStringLiteral("Set/Reset USB Relay"));
    // The page index equals the command code, here 5 for the relay.
    EXPECT_EQ(a.PageControl1->currentIndex(), 5);
    EXPECT_TRUE(a.rbSetRelay->isChecked());
    a.rbResetRelay->setChecked(true);
    a.Frame11->CustomAdvGlowButton1->click();
  };
  w.EditAction(false);
  const auto sent = spy_.Sent("NOTIFICATION", "EDITACTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "COMMAND"), "5");
  EXPECT_EQ(Value(sent[0], "SETRELAY"), "False");
  // Code 5 keeps its relay state in externalcommand, so "5:0" is a step that resets the relay.
  EXPECT_EQ(One("select command||':'||externalcommand from notificationevent where stepnumber=6"), "5:0");
  EXPECT_EQ(w.ActionGrid->item(5, 2)->text(), QStringLiteral("Reset Relay"));
  EXPECT_EQ(w.ActionGrid->currentRow(), 5);

  // An emClock step: the page's checks, then its own row.
  ASSERT_TRUE(spy_.Send(BuildRequest("NOTIFICATION", "ADDACTION",
                                     TXmlAttrs{{"NAME", "Drill"}, {"ZONENAME", "Hall"}, {"COMMAND", "7"},
                                               {"POSTMODE", "False"}, {"ECTEXT", "FIRE"}, {"ECTONEALARM", "True"},
                                               {"ECCOLOR", "Green"}, {"ECMESSAGEOPTION", "1"}, {"ECDURATION", "0"}}))
                  .find("\"E\"") == std::string::npos);
  // The step was added by a request of the test and not by the window, so the grid must be loaded
  // again before row 6 exists.
  w.LoadActionList(QStringLiteral("Drill"), -1, false);
  w.ActionGrid->selectRow(6);
  // The relay edit above sent an EDITACTION too; without clearing it, the count below would be 2.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    EXPECT_EQ(a.cbCommand->currentText(), QStringLiteral("emClock Message"));
    EXPECT_EQ(a.teectext->text(), QStringLiteral("FIRE"));
    EXPECT_EQ(a.cbecColor->currentText(), QStringLiteral("Green"));
    EXPECT_TRUE(a.rbecmoleave->isChecked());
    a.rbecmodur->setChecked(true);
    // One above the limit of 900, so the first OK is refused in the dialog and the second, with 8,
    // is the one that gets sent.
    a.teecduration->setText(QStringLiteral("901"));
    a.Frame11->CustomAdvGlowButton1->click();
    a.teecduration->setText(QStringLiteral("8"));
    a.Frame11->CustomAdvGlowButton1->click();
  };
  w.EditAction(false);
  EXPECT_EQ(Boxes(), std::vector<QString>{QStringLiteral("Please enter a duration between 1 and 900 seconds")});
  ASSERT_EQ(spy_.Sent("NOTIFICATION", "EDITACTION").size(), 1u);
  EXPECT_EQ(Value(spy_.Sent("NOTIFICATION", "EDITACTION")[0], "COMMAND"), "7");
  // For code 7, externalcommand holds the number of a row in emclockmessage. The result 7:0:8:FIRE
  // shows that option, duration and text were saved there.
  EXPECT_EQ(One("select e.command||':'||m.messageoption||':'||m.duration||':'||m.text from notificationevent e join "
                "emclockmessage m on m.messagenumber=e.externalcommand where e.stepnumber=7"),
            "7:0:8:FIRE");
}

// The command is chosen by a translated label but must be sent as a number. Were the label
// compared with English words, "Schlafen" would not be found and the step would become code 0, a
// sound file.
TEST_F(NotificationWindows, InASecondLanguageASleepStepStaysASleepStep) {
  std::filesystem::create_directories(home_.path() / "languages");
  WriteFileText(home_.path() / "languages" / "de.lang",
                "[frmAddAction]\nstrcnsleepact=Schlafen\nstrcnplaysoundfileact=Tondatei abspielen\n");
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  // The language is set before the window is opened, so the window and its dialogs are built with
  // the German texts.
  SetUiLanguage(TLanguage::German);
  TfrmNotification& w = Window();
  w.ActionGrid->selectRow(3);
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    EXPECT_EQ(a.cbCommand->currentText(), QStringLiteral("Schlafen"));
    EXPECT_EQ(a.teSleepDuration->text(), QStringLiteral("30"));
    a.teSleepDuration->setText(QStringLiteral("45"));
    a.Frame11->CustomAdvGlowButton1->click();
  };
  w.EditAction(false);
  const auto sent = spy_.Sent("NOTIFICATION", "EDITACTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "COMMAND"), "3");
  EXPECT_EQ(Value(sent[0], "SLEEPDURATION"), "45");
  EXPECT_EQ(Steps("notificationevent")[3], "4:3:45");
}

TEST_F(NotificationWindows, ASleepOutsideOneTo60000SecondsIsRefusedByTheDialogWithItsRange) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  TfrmNotification& w = Window();
  w.ActionGrid->selectRow(3);
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    // Below the range, above it, negative and not a number: each gives one box and leaves the
    // dialog open for the next try.
    for (const char* refused : {"0", "99999", "-5", "x"}) {
      a.teSleepDuration->setText(QString::fromLatin1(refused));
      a.Frame11->CustomAdvGlowButton1->click();
    }
    // The upper limit itself is accepted. It is the single request sent, so the four refusals
    // happened before anything reached the server.
    a.teSleepDuration->setText(QStringLiteral("60000"));
    a.Frame11->CustomAdvGlowButton1->click();
  };
  w.EditAction(false);
  EXPECT_EQ(Boxes(), std::vector<QString>(4, QStringLiteral("Please enter a sleep duration between 1 and 60000 seconds")));
  const auto sent = spy_.Sent("NOTIFICATION", "EDITACTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "SLEEPDURATION"), "60000");
  EXPECT_EQ(Steps("notificationevent")[3], "4:3:60000");
}

// The dialog filled its sequence box when it opened and can't know that the sequence has gone
// since. The server's refusal has to keep the dialog open, and no seventh step may appear.
TEST_F(NotificationWindows, ASequenceDeletedBehindTheDialogIsRefusedAndItStaysOpen) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  TfrmNotification& w = Window();
  dialogs_.answer = [&](QDialog& d) {
    auto& a = static_cast<TfrmAddAction&>(d);
    a.cbCommand->setCurrentText(QStringLiteral("Play Sound Sequence"));
    EXPECT_EQ(a.cbSequence->currentText(), QStringLiteral("Tones"));
    // The sequence is deleted after the box has it selected, so OK still sends a name the database
    // no longer holds.
    ASSERT_TRUE(Sql("delete from soundsequence;"));
    a.Frame11->CustomAdvGlowButton1->click();
  };
  w.AddAction(false);
  EXPECT_TRUE(dialogs_.stillOpen);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text.left(12), QStringLiteral("Error: -2604"));
  EXPECT_EQ(Steps("notificationevent").size(), 6u);
}

// Runs the settings dialog through default ports, refused ports and a switched-off bar. Later
// parts build on the ports stored at the start, so their order matters.
TEST_F(NotificationWindows, SettingsAreSentAndTheBarFollows) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  gSettings.Update([](TServerSettings::Values& v) {
    v.NotifBarixTCPPort = 2021;
    v.NotifBarixUDPPort = 3031;
    v.NotifBarixUseDefault = true;
  });
  TfrmNotification& w = Window();
  // Installs the given work as the script and opens the dialog. The click returns once the dialog
  // is done with, so the checks can follow directly.
  auto settings = [&](std::function<void(TfrmNotificationSettings&)> work) {
    dialogs_.answer = [work = std::move(work)](QDialog& d) { work(static_cast<TfrmNotificationSettings&>(d)); };
    w.btnSettingsClick();
  };
  // Default settings: the stored ports, whatever the disabled edits show;
  // the bar unchanged is not rebuilt.
  spy_.Clear();
  settings([](TfrmNotificationSettings& d) {
    EXPECT_FALSE(d.teBarixTCPPort->isEnabled());
    // The edit is disabled while the default is chosen, so this 9 must be ignored and the stored
    // 2021 sent.
    d.teBarixTCPPort->setText(QStringLiteral("9"));
    d.Frame11->CustomAdvGlowButton1->click();
  });
  auto sent = spy_.Sent("NOTIFICATION", "UPDATENOTIFICATIONSETTINGS");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Names(sent[0]), (std::vector<std::string>{"NOTIFSHOWBAR", "NOTIFENABLESIP", "NOTIFBARIXUSEDEFAULT",
                                                      "NOTIFBARIXUSETCP", "NOTIFBARIXTCPPORT", "NOTIFBARIXUDPPORT",
                                                      "SIPNOTIFSTOPCODE", "SIPNOTIFHANGUP"}));
  EXPECT_EQ(Value(sent[0], "NOTIFBARIXUSEDEFAULT"), "True");
  EXPECT_EQ(Value(sent[0], "NOTIFBARIXTCPPORT"), "2021");
  EXPECT_EQ(Value(sent[0], "NOTIFBARIXUDPPORT"), "3031");
  // Rebuilding the bar would ask for the list of notifications, so no such request means that it
  // was left alone.
  EXPECT_TRUE(spy_.Sent("NOTIFICATION", "LISTNOTIFICATIONS").empty());

  // Custom ports that are no port are refused before anything is sent.
  struct TCase {
    const char* text;
    bool tcp;
    const char* warning;
  } const bad[] = {{"abc", true, "Warning: Invalid TCP Port"},
                   {"0", true, "Warning: Invalid TCP Port"},
                   {"65536", false, "Warning: Invalid UDP Port"}};
  // The range is 1 to 65535: a text, 0 and 65536 cover what lies outside it. The warning names the
  // transport chosen, so just the port in use is judged.
  for (const TCase& c : bad) {
    SCOPED_TRACE(c.text);
    spy_.Clear();
    boxes_.shown.clear();
    settings([&](TfrmNotificationSettings& d) {
      // Custom is chosen first, because with the default the typed ports would not be used or
      // checked.
      d.rbBarixUseCustom->setChecked(true);
      (c.tcp ? d.rbBarixUseTCP : d.rbBarixUseUDP)->setChecked(true);
      (c.tcp ? d.teBarixTCPPort : d.teBarixUDPPort)->setText(QLatin1String(c.text));
      d.Frame11->CustomAdvGlowButton1->click();
    });
    EXPECT_TRUE(dialogs_.stillOpen);
    EXPECT_EQ(Boxes(), std::vector<QString>{QLatin1String(c.warning)});
    EXPECT_TRUE(spy_.Sent("NOTIFICATION", "UPDATENOTIFICATIONSETTINGS").empty());
    EXPECT_EQ(gSettings.NotifBarixTCPPort(), 2021);
  }

  // The bar switched off: hidden at once, and stored in the ini file.
  ASSERT_TRUE(Main().Panel1()->isVisible());
  spy_.Clear();
  settings([](TfrmNotificationSettings& d) {
    d.chkShowNotificationBar->setChecked(false);
    d.rbBarixUseCustom->setChecked(true);
    d.rbBarixUseTCP->setChecked(true);
    d.teBarixTCPPort->setText(QStringLiteral("2525"));
    // An empty stop code is a value to be stored, not a field to skip; the check below expects it
    // to be empty afterwards.
    d.teSIPNotifStopCode->setText(QString());
    d.Frame11->CustomAdvGlowButton1->click();
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_FALSE(Main().Panel1()->isVisible());
  EXPECT_FALSE(gSettings.NotifShowBar());
  EXPECT_EQ(gSettings.NotifBarixTCPPort(), 2525);
  EXPECT_EQ(gSettings.SIPNotifStopCode(), "");
  // The new variable hides the fixture's ini() within its own initialiser, hence the explicit
  // this.
  const std::string ini = ReadFileText(this->ini());
  EXPECT_NE(ini.find("NotifShowBar=0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("NotifBarixTCPPort=2525"), std::string::npos) << ini;
}

// The filter depends on the Barix setting and on the players of the chosen zone. With Barix in MP3
// format, a zone with a multicast player still gets WAV files, while one without gets MP3.
TEST_F(NotificationWindows, TheSoundFileDialogOffersWhatTheZonesDevicesPlay) {
  ASSERT_FALSE(Start());
  ASSERT_NO_FATAL_FAILURE(Seed());
  // Names of 4 characters or less are never asked about.
  ASSERT_TRUE(Sql("insert into zone(zonename,enabled,sipcode) values ('East Wing',1,''),('West Wing',1,'');"
                  "insert into zoneplayer(zoneid,playername) select zoneid,'MCAST:239.1.1.1' from zone "
                  "where zonename='West Wing';"));
  TfrmNotification& w = Window();
  // West Wing appears with Barix off and on, which shows that its multicast player changes nothing
  // while Barix is off. Hall has exactly four characters and falls on the short side of the limit.
  struct TCase {
    const char* name;
    bool barix;
    const char* zone;
    const char* filter;
  } const cases[] = {
      {"no network audio", false, "West Wing", "Wav files (*.WAV)"},
      {"Barix MP3, a zone of plain devices", true, "East Wing", "MP3 files (*.MP3);;M3U Playlists (*.m3u)"},
      {"Barix MP3, a multicast zone", true, "West Wing", "Wav files (*.WAV);;M3U Playlists (*.m3u)"},
      {"Barix MP3, a short name", true, "Hall", "Wav files (*.WAV)"},
      {"Barix MP3, a SIP zone", true, "SIP:2001-05-Office", "Wav files (*.WAV)"},
  };
  files_.answer = QStringLiteral("/opt/sounds/chime.wav");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the action dialog opens, since browsing uses the setting of that moment; format 0
    // is the one the cases call MP3.
    gSettings.Update([&](TServerSettings::Values& v) {
      v.EnableBarix = c.barix;
      v.BarixFormat = 0;
    });
    dialogs_.answer = [&](QDialog& d) {
      auto& a = static_cast<TfrmAddAction&>(d);
      a.cbZone->setCurrentText(QLatin1String(c.zone));
      a.btnBrowseClick();
      EXPECT_EQ(a.teSoundFile->text(), files_.answer);
      d.reject();
    };
    w.AddAction(false);
    ASSERT_FALSE(files_.filters.empty());
    EXPECT_EQ(files_.filters.back().toStdString(), c.filter);
    EXPECT_EQ(files_.folders.back(), QString::fromStdString(home_.dir() + "sounds"));
  }
}

// The port edits follow every transport choice; their labels follow the
// default or custom choice only and keep their state across a TCP/UDP
// switch.
TEST_F(NotificationWindows, PortLabelsFollowOnlyTheDefaultOrCustomChoice) {
  ASSERT_FALSE(Start());
  gSettings.Update([](TServerSettings::Values& v) {
    v.NotifBarixUseDefault = false;
    v.NotifBarixUseTCP = true;
  });
  TfrmNotification& w = Window();
  // The checks sit inside the script, so without this flag the test would pass even if the dialog
  // never opened.
  bool opened = false;
  dialogs_.answer = [&](QDialog& d) {
    opened = true;
    auto& s = static_cast<TfrmNotificationSettings&>(d);
    struct TStep {
      const char* name;
      QRadioButton* choice;  // nullptr: as the dialog opens
      bool tcpEdit, tcpLabel, udpEdit, udpLabel;
    };
    // The steps build on each other. Use UDP swaps the edits but leaves the TCP label on, and
    // returning to Custom finds UDP still chosen, so edit and label agree again. Use TCP then
    // moves just the edits and leaves the UDP label on.
    const TStep kSteps[] = {
        {"opened on custom TCP", nullptr, true, true, false, false},
        {"Use UDP", s.rbBarixUseUDP, false, true, true, false},
        {"Use Default", s.rbBarixUseDefault, false, false, false, false},
        {"Use Custom, UDP chosen", s.rbBarixUseCustom, false, false, true, true},
        {"Use TCP", s.rbBarixUseTCP, true, false, false, true},
    };
    for (const TStep& step : kSteps) {
      if (step.choice) step.choice->click();
      EXPECT_EQ(s.teBarixTCPPort->isEnabled(), step.tcpEdit) << step.name;
      EXPECT_EQ(s.lblBarixTCPPort->isEnabled(), step.tcpLabel) << step.name;
      EXPECT_EQ(s.teBarixUDPPort->isEnabled(), step.udpEdit) << step.name;
      EXPECT_EQ(s.lblBarixUDPPort->isEnabled(), step.udpLabel) << step.name;
    }
    d.reject();
  };
  w.btnSettingsClick();
  EXPECT_TRUE(opened);
}
