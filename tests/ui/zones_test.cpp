// The zone windows over the real server and database: the Day Scheduler's
// copy dialogs, the Zone Manager, the zone dialog and the device assignment
// dialog; and the reading of their replies on its own.
#include <QMdiSubWindow>

#include "ui/scheduletestutil.h"
#include "ui/zones/addzone.h"
#include "ui/zones/assigndevices.h"
#include "ui/zones/copyzone.h"
#include "ui/zones/duplicateschedule.h"
#include "ui/zones/zonemanager.h"
#include "ui/zones/zonemodels.h"

namespace zones_test {

using TNames = std::vector<std::string>;
// Standard strings are printed readably by GoogleTest when a comparison fails.
TNames ToNames(const QStringList& list) {
  TNames out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

// Tests drive the windows through their own buttons and then look in three places: the requests
// recorded by spy_, the message boxes in boxes_ and the database. dialogs_.answer plays the
// operator while a dialog is open, and dialogs_.stillOpen tells afterwards whether the dialog had
// closed itself.
class Zones : public TScheduleTest {
 protected:
  void TearDown() override {
    TScheduleTest::TearDown();
    gSettings.SetEnableSIP(false);
  }
  // The seeded program with bell times on the 12-hour clock.
  void StartPlain() {
    // The tests compare times such as "08:00:00 AM", which depends on the clock setting. Calls are
    // wrapped in ASSERT_NO_FATAL_FAILURE, since a fatal failure in here ends just the function it
    // occurs in and not the test.
    StartSeeded();
    gSettings.SetClock24(false);
  }
  TfrmZoneManager& Manager() {
    QMdiSubWindow* sub = Main().OpenChild(kZoneManagerItem);
    EXPECT_NE(sub, nullptr);
    return *qobject_cast<TfrmZoneManager*>(sub->widget());
  }
  static TNames Column(const QTableWidget* grid) {
    QStringList out;
    // A cell without an item counts as an empty name, so the list has as many entries as the grid
    // has rows.
    for (int r = 0; r < grid->rowCount(); ++r) out << (grid->item(r, 0) ? grid->item(r, 0)->text() : QString());
    return ToNames(out);
  }
  static TNames Items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return ToNames(out);
  }
  static TNames Items(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return ToNames(out);
  }
  // Gives an empty text when no box was shown, so it can be used in a failure message at any time.
  std::string LastBox() const { return boxes_.shown.empty() ? std::string() : boxes_.shown.back().text.toStdString(); }
  // The zone's players as stored, in name order, one string.
  std::string Players(const std::string& zone) {
    // The order is set in the inner select, before the names are joined. A zone without players
    // gives an empty string.
    return SqlValue("select group_concat(playername, '|') from (select playername from zoneplayer p join zone z "
                    "on p.zoneid=z.zoneid where z.zonename='" + zone + "' order by playername)");
  }
  // Times of the zone's bells in the Day Scheduler's grid.
  static TNames ShownTimes(const TfrmDaySchedule& day, const QString& zone) {
    // Reads what the grid holds, not what is stored. An empty list can mean that the bells are
    // gone or that the zone filter is on another zone, so tests that need to know which also ask
    // the database.
    QStringList out;
    for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r)
      if (day.ScheduleGrid->item(r, TfrmDaySchedule::colZone)->text() == zone)
        out << day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text();
    return ToNames(out);
  }
};

std::string DeviceReply(const std::string& body) {
  return "<THAPPSERVER><THOBJECT NAME=\"ZONEMANAGER\"/><THCOMMAND NAME=\"LISTAVAILABLEDEVICES\"/>" + body +
         "</THAPPSERVER>";
}

}  // namespace zones_test

using namespace zones_test;

// A name is reserved when it begins with a reserved word, in exact case: "Sound Cards" is,
// "Soundcheck" and "sound card" are not. The English words stay reserved when the program speaks
// another language, whose words are added to them, so "Carte Son" is refused just in French.
TEST(ZoneModels, ReservedNamesAreTheirPrefixesInEitherLanguageAndExactCase) {
  const TReservedZoneWords english;
  const TReservedZoneWords french{QStringLiteral("Carte Son"), QStringLiteral("Relais USB")};
  struct TCase {
    const char* name;
    TReservedZoneName english, french;
  };
  const TCase kCases[] = {
      {"Hall", TReservedZoneName::None, TReservedZoneName::None},
      {"Sound Card", TReservedZoneName::SoundCard, TReservedZoneName::SoundCard},
      {"Sound Cards", TReservedZoneName::SoundCard, TReservedZoneName::SoundCard},
      {"Soundcheck", TReservedZoneName::None, TReservedZoneName::None},
      {"sound card", TReservedZoneName::None, TReservedZoneName::None},
      {"Carte Son", TReservedZoneName::None, TReservedZoneName::SoundCard},
      {"USB Relay", TReservedZoneName::USBRelay, TReservedZoneName::USBRelay},
      {"USB Relay 0", TReservedZoneName::USBRelay, TReservedZoneName::USBRelay},
      {"usb relay 9", TReservedZoneName::None, TReservedZoneName::None},
      {"Relais USB 2", TReservedZoneName::None, TReservedZoneName::USBRelay},
      {"SIP:100-1-Lobby", TReservedZoneName::Device, TReservedZoneName::Device},
      {"SIP:", TReservedZoneName::Device, TReservedZoneName::Device},
      {"SCARD:Speakers", TReservedZoneName::Device, TReservedZoneName::Device},
      {"sip:1", TReservedZoneName::None, TReservedZoneName::None},
      {"", TReservedZoneName::None, TReservedZoneName::None},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReservedZoneName(QString::fromUtf8(c.name), english), c.english);
    EXPECT_EQ(ReservedZoneName(QString::fromUtf8(c.name), french), c.french);
  }
  // Sorted without regard to case; "hall" and "Hall", equal in that sense, come out in the order
  // they went in.
  EXPECT_EQ(ToNames(SortedNames({"hall", "Gym", "Hall", "annex"})), TNames({"annex", "Gym", "hall", "Hall"}));
}

TEST(ZoneModels, DeviceListsAreTwoCountedRunsBoundedByWhatIsThere) {
  using TNames = std::optional<std::vector<std::string>>;
  struct TCase {
    const char* what;
    std::string reply;
    // No value means that the run could not be read, an empty list that the zone or the choice has
    // no device. A zone with a count of 0 must give the empty list.
    TNames assigned, available;
  };
  const std::string a = "<ACTIVEDEVICE PLAYERNAME=\"MCAST:A\"/>";
  const std::string b = "<AVAILABLEDEVICE PLAYERNAME=\"MCAST:B\"/><AVAILABLEDEVICE PLAYERNAME=\"Lobby\"/>";
  // A count is an upper bound: 9 with two elements there gives two. With a first count of 1000000
  // the one element is taken, and as no second count follows, the second list has no value. A
  // first count that is negative or no number leaves both lists without a value, although an
  // element follows it.
  const TCase kCases[] = {
      {"both runs", DeviceReply("<ACTIVECOUNT>1</ACTIVECOUNT>" + a + "<AVAILABLECOUNT>2</AVAILABLECOUNT>" + b),
       std::vector<std::string>{"MCAST:A"}, std::vector<std::string>{"MCAST:B", "Lobby"}},
      {"empty zone", DeviceReply("<ACTIVECOUNT>0</ACTIVECOUNT><AVAILABLECOUNT>2</AVAILABLECOUNT>" + b),
       std::vector<std::string>{}, std::vector<std::string>{"MCAST:B", "Lobby"}},
      {"second count past the end", DeviceReply("<ACTIVECOUNT>0</ACTIVECOUNT><AVAILABLECOUNT>9</AVAILABLECOUNT>" + b),
       std::vector<std::string>{}, std::vector<std::string>{"MCAST:B", "Lobby"}},
      {"first count past the end", DeviceReply("<ACTIVECOUNT>1000000</ACTIVECOUNT>" + a), std::vector<std::string>{"MCAST:A"},
       std::nullopt},
      {"no second count", DeviceReply("<ACTIVECOUNT>1</ACTIVECOUNT>" + a), std::vector<std::string>{"MCAST:A"},
       std::nullopt},
      {"unreadable first count", DeviceReply("<ACTIVECOUNT>x</ACTIVECOUNT>" + a), std::nullopt, std::nullopt},
      {"negative count", DeviceReply("<ACTIVECOUNT>-1</ACTIVECOUNT>" + a), std::nullopt, std::nullopt},
      {"error status", DeviceReply("<STATUS OSTATUS=\"E\" CODE=\"-1107\" MESSAGE=\"WARNING: Zone x not found\"/>"),
       std::nullopt, std::nullopt},
      {"not XML", "<THAPPSERVER", std::nullopt, std::nullopt},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const TDeviceLists lists = ReadDeviceLists(c.reply);
    EXPECT_EQ(lists.assigned, c.assigned);
    EXPECT_EQ(lists.available, c.available);
  }
}

TEST_F(Zones, CopyToNewScheduleChecksTheNameAndSelectsTheCopyWithTheSourcesBells) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Early Release")));
  ASSERT_TRUE(day.Button2->isEnabled());
  // As long as the edit allows, to show that the longest name gets through to the server and back
  // whole.
  const QString name35 = QString(35, QLatin1Char('N'));
  struct TCase {
    QString name;
    const char* box;  // prefix of the box's text; "" for none
    bool sent;
  };
  // The empty name and the one with quotation marks are stopped in the dialog and never sent;
  // "Assembly" is sent and refused by the server. The good name has to stay last, because the
  // checks after the loop look at the request and the selection it leaves.
  const TCase kCases[] = {
      {QString(), "Please enter a name for the new schedule", false},
      {QStringLiteral("Half \"Day\""), "Quotation marks not allowed in name", false},
      {QStringLiteral("Assembly"), "Error: -1203 - ", true},
      {name35, "", true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name.toStdString());
    spy_.Clear();
    // Boxes pile up over the rows, so each row counts from here.
    const std::size_t boxes = boxes_.shown.size();
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmDuplicateSchedule&>(d);
      EXPECT_EQ(dialog.cbOldSchedule->currentText(), QStringLiteral("Early Release"));
      EXPECT_EQ(Items(dialog.cbOldSchedule), Items(day.cbSchedule));
      dialog.teSchedName->setText(c.name);
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    day.Button2->click();
    EXPECT_EQ(spy_.Sent("DAYSCHEDULER", "DUPLICATEDAYSCHEDULE").size(), c.sent ? 1u : 0u);
    if (*c.box) {
      ASSERT_EQ(boxes_.shown.size(), boxes + 1);
      EXPECT_EQ(LastBox().rfind(c.box, 0), 0u) << LastBox();
      // After a refusal the dialog stays, so that the operator can correct the name instead of
      // starting again.
      EXPECT_TRUE(dialogs_.stillOpen);
    } else {
      EXPECT_EQ(boxes_.shown.size(), boxes) << LastBox();
      EXPECT_FALSE(dialogs_.stillOpen);
    }
  }
  // spy_ was cleared at the start of the last row, so this is its one request.
  EXPECT_EQ(spy_.Sent("DAYSCHEDULER", "DUPLICATEDAYSCHEDULE"),
            (std::vector<TXmlAttrs>{{{"OLDNAME", "Early Release"}, {"NEWNAME", name35.toStdString()}}}));
  EXPECT_EQ(day.SelectedSchedule(), name35);
  // The bells Hall has in Early Release, now shown for the copy.
  EXPECT_EQ(ShownTimes(day, QStringLiteral("Hall")), TNames({"08:00:00 AM", "12:30:00 PM"}));
  // The edit takes no 36th character.
  TfrmDuplicateSchedule dialog(Main(), day);
  EXPECT_EQ(dialog.teSchedName->maxLength(), 35);
}

TEST_F(Zones, CopyZoneOffersEveryZoneOnAllZonesAndLeavesTheDaySchedulerOnTheTarget) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // Gym already rings at 08:00 with a sound of its own.
  ASSERT_TRUE(Sql("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
                  "anetdmessageid,soundplaysecs) values (0,'08:00:00',2,'/opt/tolvex/sounds/gym.wav',-1,'','',-1,-1);"));
  TfrmDaySchedule& day = Day();
  // Until the zone filter is used.
  EXPECT_FALSE(day.btnCopyZone->isEnabled());
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  ASSERT_EQ(day.cbZone->currentIndex(), 0);
  const TNames zones = {"Gym", "Hall", "USB Relay", "USB Relay 1"};

  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmCopyZone&>(d);
    EXPECT_EQ(dialog.schedname, QStringLiteral("Regular Day"));
    EXPECT_EQ(Items(dialog.cbOldZone), zones);
    EXPECT_EQ(dialog.cbOldZone->currentText(), QStringLiteral("Gym"));
    // The source is a target too until the operator picks a source.
    EXPECT_EQ(Items(dialog.cbZone), zones);
    // Setting the index in code is followed by a direct call of the handler, which rebuilds the
    // list of targets without the new source.
    dialog.cbOldZone->setCurrentIndex(1);
    dialog.cbOldZoneChange();
    EXPECT_EQ(Items(dialog.cbZone), TNames({"Gym", "USB Relay", "USB Relay 1"}));
    EXPECT_EQ(dialog.cbZone->currentText(), QStringLiteral("Gym"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  spy_.Clear();
  TfrmDaySchedule::copyToNewZone(day);
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(spy_.Sent("DAYSCHEDULER", "COPYZONESCHEDULE"),
            (std::vector<TXmlAttrs>{{{"OLDZONE", "Hall"}, {"NEWZONE", "Gym"}, {"DAYSCHEDULENAME", "Regular Day"}}}));
  EXPECT_EQ(day.cbZone->currentText(), QStringLiteral("Gym"));
  EXPECT_EQ(day.SelectedSchedule(), QStringLiteral("Regular Day"));
  // Gym's own 08:00 stands among the copied times, and appears once.
  EXPECT_EQ(ShownTimes(day, QStringLiteral("Gym")),
            TNames({"08:00:00 AM", "08:05:00 AM", "09:00:00 AM", "09:10:00 AM", "09:20:00 AM", "09:30:00 AM",
                         "09:40:00 AM", "11:00:00 AM", "02:30:00 PM"}));
  // Not a sign that the bells were moved: the filter is now on Gym, so Hall's rows are not in the
  // grid.
  EXPECT_EQ(ShownTimes(day, QStringLiteral("Hall")), TNames());
  // Where the target already has a bell it is kept: the sound is still Gym's own, and the next
  // check finds one bell at that time, not two.
  EXPECT_EQ(SqlValue("select soundfile from scheduleitem where scheduleid=0 and zoneid=2 and scheduletime='08:00:00'"),
            "/opt/tolvex/sounds/gym.wav");
  EXPECT_EQ(Bells("scheduleid=0 and zoneid=2 and scheduletime='08:00:00'"), 1);

  // With one zone, which is the source, there is no target: the server says
  // so and the dialog stays open.
  ASSERT_TRUE(Sql("delete from zone where zonename<>'Hall';"));
  // The zones were deleted behind the window's back, so it has to load again before the dialog is
  // opened from it.
  day.LoadDayScheduleList(QStringLiteral("Regular Day"), QStringLiteral("Hall"));
  ASSERT_EQ(day.cbZone->currentText(), QStringLiteral("Hall"));
  const std::size_t boxes = boxes_.shown.size();
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmCopyZone&>(d);
    EXPECT_EQ(dialog.cbOldZone->currentText(), QStringLiteral("Hall"));
    EXPECT_EQ(dialog.cbZone->count(), 0);
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  TfrmDaySchedule::copyToNewZone(day);
  ASSERT_EQ(boxes_.shown.size(), boxes + 1);
  EXPECT_EQ(LastBox().rfind("Error: -1204 - ", 0), 0u) << LastBox();
  EXPECT_TRUE(dialogs_.stillOpen);
}

TEST_F(Zones, ZoneManagerListsOnlyEditableZonesAndDeletingTakesTheirBells) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // Hall, with key 1, is the one seeded zone left. Of the five added ones the first four have
  // reserved names and must stay hidden; Soundcheck merely begins like one of them.
  ASSERT_TRUE(Sql("delete from zone where zoneid<>1;"
                  "insert into zone(zoneid,zonename,enabled) values (5,'Sound Card',1),(6,'USB Relay 0',1),"
                  "(7,'SIP:100-1-Lobby',1),(8,'SCARD:Speakers',1),(9,'Soundcheck',1);"
                  "insert into zoneplayer(zoneid,playername) values (1,'Lobby Barix'),(1,'MCAST:Bells'),"
                  "(9,'PC Office');"));
  EXPECT_TRUE(Main().Item(QStringLiteral("ZoneManager1"))->isEnabled());
  EXPECT_TRUE(Main().Item(QStringLiteral("dxZones"))->isEnabled());
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  ASSERT_FALSE(ShownTimes(day, QStringLiteral("Hall")).empty());

  spy_.Clear();
  TfrmZoneManager& zm = Manager();
  // Opening the window sends a single list request; spy_ was cleared just before.
  EXPECT_EQ(spy_.Sent("ZONEMANAGER", "LISTZONES"), (std::vector<TXmlAttrs>{{{"SHOWDTMF", "False"}}}));
  EXPECT_EQ(Column(zm.ZoneGrid), TNames({"Hall", "Soundcheck"}));
  EXPECT_EQ(zm.CurrentZone(), QStringLiteral("Hall"));
  EXPECT_EQ(Column(zm.DeviceGrid), TNames({"Lobby Barix", "MCAST:Bells"}));
  // The device grid follows the selected zone, with no button pressed in between.
  zm.ZoneGrid->setCurrentCell(1, 0);
  EXPECT_EQ(Column(zm.DeviceGrid), TNames({"PC Office"}));
  zm.ZoneGrid->setCurrentCell(0, 0);

  // Cancel on the question keeps the zone.
  boxes_.Answer(mbCancel);
  zm.btnDeleteZoneClick();
  EXPECT_EQ(Column(zm.ZoneGrid), TNames({"Hall", "Soundcheck"}));
  EXPECT_EQ(boxes_.shown.back().text, QStringLiteral("Are you sure you would like to remove the zone Hall with its bells?"));

  boxes_.Answer(mbOK);
  zm.btnDeleteZoneClick();
  // The zone is named by its key as well, as listed.
  EXPECT_EQ(spy_.Sent("ZONEMANAGER", "DELETEZONE"), (std::vector<TXmlAttrs>{{{"ZONENAME", "Hall"}, {"ZONEID", "1"}}}));
  // The selection moves on to the zone that is left, and the device grid with it.
  EXPECT_EQ(Column(zm.ZoneGrid), TNames({"Soundcheck"}));
  EXPECT_EQ(Column(zm.DeviceGrid), TNames({"PC Office"}));
  // The Day Scheduler was open all the time and drops the rows without being asked; the next line
  // checks that the bells are gone from the database too.
  EXPECT_EQ(ShownTimes(day, QStringLiteral("Hall")), TNames());
  EXPECT_EQ(Bells("zoneid=1"), 0);
  EXPECT_TRUE(zm.btnEditZone->isEnabled());

  boxes_.Answer(mbOK);
  zm.btnDeleteZoneClick();
  EXPECT_EQ(zm.ZoneGrid->rowCount(), 0);
  EXPECT_EQ(zm.DeviceGrid->rowCount(), 0);
  // With no zone left there is nothing to edit, delete or assign to, and adding is the one way on.
  for (QPushButton* b : {zm.btnEditZone, zm.btnDeleteZone, zm.btnAssign}) EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_TRUE(zm.btnAddZone->isEnabled());
  // The hidden zones are still there.
  EXPECT_EQ(SqlValue("select count(*) from zone"), "4");
}

// A zone or day schedule another console deleted meanwhile: the delete is
// refused in the server's words below the name of what it concerns, and
// the window shows what is left.
TEST_F(Zones, DeletesOfWhatIsAlreadyGoneAreRefusedInTheServersWords) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmZoneManager& zm = Manager();
  TfrmDaySchedule& day = Day();
  // Both windows go through the same steps, so a row holds functions for what differs. They refer
  // to zm and day, which stay open throughout.
  const struct {
    const char* name;
    std::function<void()> choose;  // selects the one to delete
    const char* goneSql;           // another console deletes it
    std::function<void()> press;
    const char* refusal;
    std::function<TNames()> shown;
    TNames left;
  } kCases[] = {
      {"zone", [&] { zm.ZoneGrid->setCurrentCell(1, 0); }, "delete from zone where zonename='Hall';",
       [&] { zm.btnDeleteZoneClick(); }, "Hall\nError: -", [&] { return Column(zm.ZoneGrid); }, TNames({"Gym"})},
      {"day schedule", [&] { ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Assembly"))); },
       "delete from dayschedule where schedulename='Assembly';", [&] { day.btnDeleteDayClick(); }, "Assembly\nError: -",
       [&] { return Items(day.cbSchedule); }, TNames({"Early Release", "Exam Day", "Regular Day"})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.choose();
    // Changes the database directly, so the window still shows the entry and the click below acts
    // on a row that is out of date.
    ASSERT_TRUE(Sql(c.goneSql));
    // Emptied so that exactly two boxes are expected, whatever the row before has shown.
    boxes_.shown.clear();
    boxes_.Answer(mbOK);
    c.press();
    ASSERT_EQ(boxes_.shown.size(), 2u) << "the question, then the refusal";
    EXPECT_EQ(LastBox().rfind(c.refusal, 0), 0u) << LastBox();
    // Even a refused delete loads the list again; otherwise the entry would stay and could be
    // chosen once more.
    EXPECT_EQ(c.shown(), c.left);
  }
}

TEST_F(Zones, ZoneDialogRefusesReservedNamesAndShowsTheServersRefusals) {
  // Written before the program starts, so that the code field is there from the first dialog on.
  Settings("EnableSIP=1\n");
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // Takes the code 456 for a notification, which the second "Porch" row runs into.
  ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode) values ('Fire',1,0,'456');"));
  TfrmZoneManager& zm = Manager();
  struct TCase {
    const char* name;
    const char* code;
    const char* box;  // prefix of the box's text; "" when stored
    bool sent;
  };
  // The rows build on each other. "Stage" is stored with 123, so the next row's 123 is refused;
  // the third "Porch", without a code, goes through. "usb relay 9" is accepted where "USB Relay 9"
  // is not, as the reserved words count in exact case.
  const TCase kCases[] = {
      {"", "", "Please enter a name for the zone.", false},
      {"Sound Card", "", "Invalid name. \"Sound Card\" reserved", false},
      {"Stage \"A\"", "", "Quotation marks not allowed in name", false},
      {"USB Relay 9", "", "Invalid name. \"USB Relay*\"", false},
      {"USB Relay", "", "Invalid name. \"USB Relay*\"", false},
      {"SIP:1", "", "Invalid name. \"SIP:\"", false},
      {"SCARD:x", "", "Invalid name. \"SIP:\"", false},
      {"Hall", "", "Error: -1101 - ", true},
      {"usb relay 9", "", "", true},
      {"Stage", "123", "", true},
      {"Porch", "123", "Error: -1161 - SIP Code already used for another zone", true},
      {"Porch", "456", "Error: -1162 - SIP Code already used for a notification event", true},
      {"Porch", "", "", true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.code);
    spy_.Clear();
    const std::size_t boxes = boxes_.shown.size();
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmAddZone&>(d);
      EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Add Zone"));
      EXPECT_TRUE(dialog.pnlSIPCode->isVisible());
      dialog.teZoneName->setText(QString::fromUtf8(c.name));
      dialog.teSIPCode->setText(QString::fromUtf8(c.code));
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    zm.btnAddZoneClick();
    const auto sent = spy_.Sent("ZONEMANAGER", "ADDZONE");
    // Fatal, because the first request is read just below.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent[0], (TXmlAttrs{{"ZONENAME", c.name}, {"SIPCODE", c.code}}));
    }
    if (*c.box) {
      ASSERT_EQ(boxes_.shown.size(), boxes + 1);
      EXPECT_EQ(LastBox().rfind(c.box, 0), 0u) << LastBox();
      EXPECT_TRUE(dialogs_.stillOpen);
    } else {
      EXPECT_EQ(boxes_.shown.size(), boxes) << LastBox();
      // The new zone is the selected one, so an edit or assignment right after adding concerns it.
      EXPECT_EQ(zm.CurrentZone().toStdString(), c.name);
      EXPECT_TRUE(zm.btnEditZone->isEnabled());
    }
  }
  EXPECT_EQ(SqlValue("select sipcode from zone where zonename='Stage'"), "123");
  // In order without regard to case, which puts "usb relay 9" last. The seeded relay zones are not
  // listed.
  EXPECT_EQ(Column(zm.ZoneGrid), TNames({"Gym", "Hall", "Porch", "Stage", "usb relay 9"}));
  // The code edit takes digits only, ten at most.
  TfrmAddZone dialog(Main(), zm);
  EXPECT_EQ(dialog.teZoneName->maxLength(), 35);
  dialog.teSIPCode->clear();
  // Typed key by key, so a refused key is dropped and the rest go on. "#", "*" and "a" fall out,
  // and of the fourteen digits the first ten stay.
  QTest::keyClicks(dialog.teSIPCode, QStringLiteral("12#3*a45678901234"));
  EXPECT_EQ(dialog.teSIPCode->text(), QStringLiteral("1234567890"));
}

TEST_F(Zones, EditingWithSIPOffResendsTheStoredCodeAndMovesTheDaySchedulerOffTheOldName) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // SIP is off in this test, so the operator never sees this code; a rename that left it out would
  // lose it.
  ASSERT_TRUE(Sql("update zone set sipcode='789' where zonename='Hall';"));
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  // The Day Scheduler filters on the name that is about to disappear.
  day.cbZone->setCurrentIndex(day.cbZone->findText(QStringLiteral("Hall")));
  day.cbZoneChange();
  TfrmZoneManager& zm = Manager();
  zm.ZoneGrid->setCurrentCell(1, 0);
  ASSERT_EQ(zm.CurrentZone(), QStringLiteral("Hall"));

  // Cancel stores nothing.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    static_cast<TfrmAddZone&>(d).teZoneName->setText(QStringLiteral("Main Hall"));
    d.reject();
  };
  zm.btnEditZoneClick();
  EXPECT_TRUE(spy_.Sent("ZONEMANAGER", "RENAMEZONE").empty());

  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAddZone&>(d);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Edit Zone"));
    EXPECT_FALSE(dialog.pnlSIPCode->isVisible());
    EXPECT_EQ(dialog.teZoneName->text(), QStringLiteral("Hall"));
    // The panel is hidden but its field is filled all the same.
    EXPECT_EQ(dialog.teSIPCode->text(), QStringLiteral("789"));
    dialog.teZoneName->setText(QStringLiteral("Main Hall"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  zm.btnEditZoneClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  // Each showing reads the zone, and OK reads its code again (a console may
  // have changed it).
  EXPECT_EQ(spy_.Sent("ZONEMANAGER", "GETZONE"),
            (std::vector<TXmlAttrs>{{{"ZONENAME", "Hall"}}, {{"ZONENAME", "Hall"}}, {{"ZONENAME", "Hall"}}}));
  // ZONEID names the zone by its key, which the change of name does not touch.
  EXPECT_EQ(spy_.Sent("ZONEMANAGER", "RENAMEZONE"),
            (std::vector<TXmlAttrs>{
                {{"OLDNAME", "Hall"}, {"NEWNAME", "Main Hall"}, {"SIPCODE", "789"}, {"ZONEID", "1"}}}));
  EXPECT_EQ(SqlValue("select sipcode from zone where zonename='Main Hall'"), "789");
  EXPECT_EQ(zm.CurrentZone(), QStringLiteral("Main Hall"));
  // The filter's old name is gone from the list, so it falls back to the first entry, and the
  // bells are shown under the new name.
  EXPECT_EQ(day.cbZone->currentIndex(), 0);
  EXPECT_FALSE(ShownTimes(day, QStringLiteral("Main Hall")).empty());
}

TEST_F(Zones, AssigningDevicesStoresTheListShownAndCancelStoresNothing) {
  Settings("[MultiCast]\nEnableMultiCast=1\n");
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // The small "yard" shows that the lists are in order without regard to case: "MCAST:Bells A"
  // goes before it. Key 2 is Gym, the first zone in the manager and so the selected one.
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,multicastport,ttl) values "
                  "('yard',  '239.1.1.1',5000,1),('Bells A','239.1.1.2',5000,1),('Bells B','239.1.1.3',5000,1);"
                  "insert into zoneplayer(zoneid,playername) values (2,'MCAST:yard');"));
  TfrmZoneManager& zm = Manager();
  ASSERT_EQ(zm.CurrentZone(), QStringLiteral("Gym"));
  ASSERT_EQ(Column(zm.DeviceGrid), TNames({"MCAST:yard"}));

  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAssignDevices&>(d);
    EXPECT_EQ(Items(dialog.lbassigneddevices), TNames({"MCAST:yard"}));
    EXPECT_EQ(Items(dialog.lbavaildevices), TNames({"MCAST:Bells A", "MCAST:Bells B"}));
    // click() in code does not move the focus, so it is set here; the check below needs it on the
    // button that becomes disabled.
    dialog.btnAdd->setFocus();
    dialog.btnAdd->click();
    EXPECT_EQ(Items(dialog.lbassigneddevices), TNames({"MCAST:Bells A", "MCAST:yard"}));
    // Works without a new selection: once the first device has moved, the next one is ready to go.
    dialog.btnAdd->click();
    EXPECT_EQ(dialog.lbavaildevices->count(), 0);
    EXPECT_FALSE(dialog.btnAdd->isEnabled());
    // Move To Zone went off with the last device: the focus is on the
    // zone's list, not on Move To Available Devices, where a Return meant
    // for OK would move a device back.
    EXPECT_EQ(dialog.focusWidget(), dialog.lbassigneddevices);
    // The selection is the list's first entry: "yard" goes back.
    dialog.lbassigneddevices->setCurrentRow(2);
    dialog.btnRemoveClick();
    EXPECT_EQ(Items(dialog.lbavaildevices), TNames({"MCAST:yard"}));
    EXPECT_TRUE(dialog.btnAdd->isEnabled());
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  zm.btnAssignClick();
  // The dialog changed its lists four times, but what is stored is the list as it stood at OK,
  // without "yard".
  EXPECT_EQ(Players("Gym"), "MCAST:Bells A|MCAST:Bells B");
  EXPECT_EQ(Column(zm.DeviceGrid), TNames({"MCAST:Bells A", "MCAST:Bells B"}));
  EXPECT_EQ(zm.CurrentZone(), QStringLiteral("Gym"));

  // Everything back, then Cancel: nothing is sent or stored.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAssignDevices&>(d);
    while (dialog.btnRemove->isEnabled()) dialog.btnRemoveClick();
    // The loop before this ends because the button goes off with the last device; if it stayed on,
    // the test would hang.
    EXPECT_EQ(dialog.lbassigneddevices->count(), 0);
    // What was taken out stands in order among the available devices, not at the end.
    EXPECT_EQ(Items(dialog.lbavaildevices), TNames({"MCAST:Bells A", "MCAST:Bells B", "MCAST:yard"}));
    dialog.Frame11->CustomAdvGlowButton2->click();
  };
  zm.btnAssignClick();
  EXPECT_TRUE(spy_.Sent("ZONEMANAGER", "UPDATEAVAILABLEDEVICES").empty());
  EXPECT_EQ(Players("Gym"), "MCAST:Bells A|MCAST:Bells B");

  // Everything back and OK empties the zone.
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAssignDevices&>(d);
    while (dialog.btnRemove->isEnabled()) dialog.btnRemoveClick();
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  zm.btnAssignClick();
  // An empty list is sent and stored like any other, so it is a way to clear a zone and not an
  // error.
  EXPECT_EQ(Players("Gym"), "");
  EXPECT_EQ(zm.DeviceGrid->rowCount(), 0);
}
