/*
 * Sends NOTIFICATION commands through a connected client and compares the XML replies, then reads
 * the tables or settings behind them, so that what a command says and what it leaves are checked
 * apart. Rows are seeded and read back over the raw database access of the fixture, past the
 * command code. Some tests run a sequence of steps on one store, where each step relies on the ids
 * and names left by those before; others go through RunCases, which seeds the store again for each
 * case. A few requests go straight to ProcessNotificationCommand with a TThreadDB, which yields
 * the bare inner reply instead of the wrapped one.
 */
#include "notifications/notificationfunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "alerttestutil.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "notificationcommandsfixture.h"

namespace {

using namespace std::chrono_literals;

// A blank name is answered with the same code -2701 but another text, so the tests compare the
// whole status element and not the code alone.
const std::string kNameUsed = StatusError(-2701, "Notification with the same name already exists", "ERROR");

// ENABLED and CONFIRM are fixed here, so a row added with these parameters reads enabled 1 and
// confirm 0. An empty SIP code means the notification has none.
TXmlAttrs AddParams(const std::string& name, const std::string& image, const std::string& sipcode = "") {
  return {{"NAME", name}, {"ENABLED", "True"}, {"CONFIRM", "False"}, {"SIPCODE", sipcode}, {"IMAGE", image}};
}

// The values differ from those of AddParams in each flag and in the SIP code, so an edit that
// skipped a column shows in the row: enabled becomes 0, confirm 1 and sipcode 42. The mixed
// spelling of false and TRUE also checks that Booleans are read without regard to case.
TXmlAttrs EditParams(const std::string& oldname, const std::string& newname, const std::string& image) {
  return {{"OLDNAME", oldname}, {"NEWNAME", newname}, {"ENABLED", "false"}, {"CONFIRM", "TRUE"},
          {"SIPCODE", "42"},    {"IMAGE", image}};
}

// Matches only the start of the status element, for errors whose text a test leaves open. The
// quote after the code ends the match, so -300 would not be found in -3002.
bool IsError(const std::string& reply, const std::string& code) {
  return reply.find("<STATUS OSTATUS=\"E\" CODE=\"" + code + "\"") != std::string::npos;
}

// The parent folders come first because ofstream does not create them. Binary mode keeps the bytes
// as given, and the temporary stream is closed at the end of its statement, so the file is
// complete when the next request reads it.
void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

using TRows = std::vector<std::vector<std::string>>;

// One command on a store seeded afresh: its reply, and the rows it leaves.
struct TStoreCase {
  // Shown with a failure of this case, so it should tell the cases of one table apart.
  const char* name;
  std::string command;
  TXmlAttrs params;
  std::string reply;
  // The full result of the query in its order. Rows that must stay untouched have to be listed
  // too, or the comparison fails.
  TRows rows;
};

// Adds the table runner to the shared fixture. GoogleTest builds a new object and runs SetUp for
// each TEST_F, so nothing held in the fixture passes from one test to the next.
class NotificationStore : public TNotificationCommandsTest {
 protected:
  // Each case on the store as seed (SQL statements) leaves it, read back
  // with the query rows.
  void RunCases(std::initializer_list<TStoreCase> cases, std::initializer_list<const char*> seed,
                const std::string& rows) {
    // The seed runs before every case and not once, so it must begin by deleting what the case
    // before left; otherwise its fixed ids would collide. In return the cases can stand in any
    // order.
    for (const TStoreCase& c : cases) {
      SCOPED_TRACE(c.name);
      for (const char* sql : seed) raw_->Exec(sql);
      // An EXPECT and not an ASSERT, so that one wrong reply still lets the rows of this case and
      // the remaining cases be checked.
      EXPECT_EQ(Send(NotifRequest(c.command, c.params)), NotifReply(c.command, c.reply));
      // Read after refusals as well: a command that answers an error but has already written
      // something fails here.
      EXPECT_EQ(Rows(rows), c.rows);
    }
  }
};

// Add, edit, delete and read, one after another on one store: each step's
// reply, and the rows it leaves.
TEST_F(NotificationStore, AddEditDeleteAnswerAndKeepTheRows) {
  // The double quotes, angle brackets and ampersand need escaping in XML, and the single quotes
  // would end an SQL text literal. The name must survive both on its way in and back.
  const std::string odd = "Say \"hi\" <now> & 'go'";
  struct Step {
    const char* name;
    std::string request;
    std::string reply;
  };
  // The order matters. Refused adds use up no id, so the second stored notification gets 2. The
  // used name with an empty image is answered with the name error, which fixes that the name is
  // checked before the image. After the rename to Blaze the name Fire is free, so deleting Fire
  // finds nothing.
  const Step steps[] = {
      {"add", NotifRequest("ADDNOTIFICATION", AddParams("Fire", "fire.png", "11")),
       NotifReply("ADDNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "1"}}))},
      {"add under a used name, image not looked at", NotifRequest("ADDNOTIFICATION", AddParams("Fire", "")),
       NotifReply("ADDNOTIFICATION", kNameUsed)},
      {"the used name with blanks around it", NotifRequest("ADDNOTIFICATION", AddParams(" Fire\t", "x.png")),
       NotifReply("ADDNOTIFICATION", kNameUsed)},
      {"add without image", NotifRequest("ADDNOTIFICATION", AddParams("Flood", "")),
       NotifReply("ADDNOTIFICATION", StatusError(-2702, "WARNING: Image file name can't be blank"))},
      {"add with quotes and markup in the name", NotifRequest("ADDNOTIFICATION", AddParams(odd, "odd.png")),
       NotifReply("ADDNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "2"}}))},
      {"read it back by its name as sent", NotifRequest("GETNOTIFICATION", {{"NAME", odd}}),
       NotifReply("GETNOTIFICATION", XmlElement("NOTIFICATION", {{"NAME", odd},
                                                                 {"ENABLED", "True"},
                                                                 {"CONFIRM", "False"},
                                                                 {"SIPCODE", ""},
                                                                 {"ICON", "odd.png"},
                                                                 {"NOTIFICATIONID", "2"}}))},
      {"read unknown", NotifRequest("GETNOTIFICATION", {{"name", "Nope"}}),
       NotifReply("GETNOTIFICATION", StatusError(-2601, "WARNING: Notification not found"))},
      {"edit keeping the name", NotifRequest("EDITNOTIFICATION", EditParams("Fire", "Fire", "fire2.png")),
       NotifReply("EDITNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "1"}}))},
      {"rename onto another", NotifRequest("EDITNOTIFICATION", EditParams("Fire", odd, "fire2.png")),
       NotifReply("EDITNOTIFICATION", kNameUsed)},
      {"edit unknown", NotifRequest("EDITNOTIFICATION", EditParams("Nope", "Nope2", "x.png")),
       NotifReply("EDITNOTIFICATION", StatusError(-1201, "WARNING: Notification not found"))},
      {"edit without image", NotifRequest("EDITNOTIFICATION", EditParams("Fire", "Blaze", "")),
       NotifReply("EDITNOTIFICATION", StatusError(-2702, "WARNING: Image file name can't be blank"))},
      {"rename, blanks around the new name", NotifRequest("EDITNOTIFICATION", EditParams("Fire", " Blaze ", "fire3.png")),
       NotifReply("EDITNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "1"}}))},
      {"list", NotifRequest("LISTNOTIFICATIONS"),
       NotifReply("LISTNOTIFICATIONS",
                  "<COUNT>2</COUNT>" +
                      XmlElement("NOTIFICATION", {{"NOTIFICATIONID", "1"},
                                                  {"NOTIFICATIONNAME", "Blaze"},
                                                  {"ICON", "fire3.png"},
                                                  {"CONFIRM", "True"}}) +
                      XmlElement("NOTIFICATION", {{"NOTIFICATIONID", "2"},
                                                  {"NOTIFICATIONNAME", odd},
                                                  {"ICON", "odd.png"},
                                                  {"CONFIRM", "False"}}))},
      {"delete unknown", NotifRequest("DELETENOTIFICATION", {{"NAME", "Fire"}}),
       NotifReply("DELETENOTIFICATION", StatusError(-1202, "WARNING: Notification not found"))},
      {"delete the one with quotes", NotifRequest("DELETENOTIFICATION", {{"NAME", odd}}),
       NotifReply("DELETENOTIFICATION", StatusOK())},
  };
  // All steps share one store, so a step that fails can make later ones fail as well; look at the
  // first name reported.
  for (const Step& s : steps) EXPECT_EQ(Send(s.request), s.reply) << s.name;
  // Only notification 1 is left, with the flags and the code of EditParams. The caption follows
  // the new name although no request sends a caption.
  EXPECT_EQ(Rows("select notificationid,name,enabled,confirm,sipcode,icon,caption from notification"),
            (std::vector<std::vector<std::string>>{{"1", "Blaze", "0", "1", "42", "fire3.png", "Blaze"}}));
}

// The icon and the SIP code typed with blanks around them are stored bare; an
// icon of blanks only is no icon.
TEST_F(NotificationStore, IconsAndSipCodesLoseSurroundingBlanks) {
  struct Step {
    const char* name;
    std::string request;
    std::string reply;
  };
  // The second add is refused after trimming leaves the icon empty, and the edit then overwrites
  // the icon and the code of the first add.
  const Step steps[] = {
      {"add padded", NotifRequest("ADDNOTIFICATION", AddParams("Fire", "  fire alarm.png ", " 11  ")),
       NotifReply("ADDNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "1"}}))},
      {"icon of blanks only", NotifRequest("ADDNOTIFICATION", AddParams("Flood", "   ")),
       NotifReply("ADDNOTIFICATION", StatusError(-2702, "WARNING: Image file name can't be blank"))},
      {"edit to a padded icon", NotifRequest("EDITNOTIFICATION", EditParams("Fire", "Fire", " fire2.png")),
       NotifReply("EDITNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "1"}}))},
  };
  for (const Step& s : steps) EXPECT_EQ(Send(s.request), s.reply) << s.name;
  // The code 42 comes from EditParams. The single row also shows that the icon of blanks stored
  // nothing.
  EXPECT_EQ(Rows("select name,sipcode,icon from notification"),
            (std::vector<std::vector<std::string>>{{"Fire", "42", "fire2.png"}}));
  // The edit above replaced the padded code of the first add, so trimming on an add needs this
  // second notification to be seen in the table. It gets id 2 because the refused Flood took none.
  EXPECT_EQ(Send(NotifRequest("ADDNOTIFICATION", AddParams("Flood", "f.png", " 12 "))),
            NotifReply("ADDNOTIFICATION", StatusElement("0", {{"NOTIFICATIONID", "2"}})));
  EXPECT_EQ(Rows("select sipcode from notification where name='Flood'"),
            (std::vector<std::vector<std::string>>{{"12"}}));
}

// Names are read as the windows read a field, with every kind of blank
// dropped around them: a notification an older build stored padded is the
// same name, and can be edited bare. A window names the notification it
// means by NOTIFICATIONID as well: one renamed or deleted meanwhile is
// refused and nothing changes, whatever now holds the name it showed.
TEST_F(NotificationStore, NamesReadWithoutBlanksAndNotificationsChosenByKey) {
  // The no-break space in UTF-8. It takes two bytes and is no ASCII blank, so trimming only spaces
  // and tabs would leave it in the name.
  const std::string nbsp = "\xc2\xa0";
  // Takes the parameters by value, so the key is added to a copy and the list passed in stays as
  // it was.
  auto withId = [](TXmlAttrs params, const std::string& id) {
    params.emplace_back("NOTIFICATIONID", id);
    return params;
  };
  // Edit and delete share these two texts but answer with their own codes, -1201 and -1202.
  const std::string renamed = "WARNING: Notification Fire was renamed meanwhile to Fire old; nothing was changed";
  const std::string deleted = "WARNING: Notification not found: it was deleted meanwhile";
  const std::string blank = "WARNING: Notification name can not be blank";
  // Sorted by id, since SQL promises no row order without it and the rows are compared as a list.
  const std::string all = "select notificationid,name,confirm,icon from notification order by notificationid";
  // A colleague renamed Fire (1) to "Fire old" and Lockdown (2) to Fire;
  // 3 was stored padded by an older build.
  const TRows seeded = {{"1", "Fire old", "0", "bell.png"}, {"2", "Fire", "0", "bell.png"},
                        {"3", " Lockdown ", "0", "bell.png"}};
  // The key decides, and the name sent must still match it. Editing Fire with key 1 finds row 1
  // now called Fire old and is refused, although row 2 is called Fire; row 2 must stay as seeded.
  // Key 9 has no row, so the answer is the deleted text. Row 3 may take its own bare name, because
  // the notification being edited does not count as another holder of it.
  RunCases(
      {
      {"blanks only", "ADDNOTIFICATION", AddParams(" \t" + nbsp, "x.png"), StatusError(-2701, blank), seeded},
      {"padded stored name taken bare", "ADDNOTIFICATION", AddParams("Lockdown", "x.png"), kNameUsed, seeded},
      {"padded stored name taken with a no-break space", "ADDNOTIFICATION", AddParams(nbsp + "Lockdown", "x.png"),
       kNameUsed, seeded},
      {"a no-break space around a new name goes", "ADDNOTIFICATION", AddParams(nbsp + "Flood" + nbsp, "x.png"),
       StatusElement("0", {{"NOTIFICATIONID", "4"}}),
       {seeded[0], seeded[1], seeded[2], {"4", "Flood", "0", "x.png"}}},
      {"padded one edited under its bare name", "EDITNOTIFICATION",
       withId(EditParams(" Lockdown ", "Lockdown", "l.png"), "3"), StatusElement("0", {{"NOTIFICATIONID", "3"}}),
       {seeded[0], seeded[1], {"3", "Lockdown", "1", "l.png"}}},
      {"edit to blanks", "EDITNOTIFICATION", EditParams("Fire", nbsp, "l.png"), StatusError(-2701, blank), seeded},
      {"edit of one renamed meanwhile", "EDITNOTIFICATION", withId(EditParams("Fire", "Fire", "f.png"), "1"),
       StatusError(-1201, renamed), seeded},
      {"edit of one deleted meanwhile", "EDITNOTIFICATION", withId(EditParams("Fire", "Fire", "f.png"), "9"),
       StatusError(-1201, deleted), seeded},
      {"edit by key, name as shown", "EDITNOTIFICATION", withId(EditParams("Fire old", "Fire old", "f.png"), "1"),
       StatusElement("0", {{"NOTIFICATIONID", "1"}}), {{"1", "Fire old", "1", "f.png"}, seeded[1], seeded[2]}},
      {"delete of one renamed meanwhile", "DELETENOTIFICATION", {{"NAME", "Fire"}, {"NOTIFICATIONID", "1"}},
       StatusError(-1202, renamed), seeded},
      {"delete of one deleted meanwhile", "DELETENOTIFICATION", {{"NAME", "Fire"}, {"NOTIFICATIONID", "9"}},
       StatusError(-1202, deleted), seeded},
      {"delete by key", "DELETENOTIFICATION", {{"NAME", "Fire old"}, {"NOTIFICATIONID", "1"}}, StatusOK(),
       {seeded[1], seeded[2]}},
      },
      {"delete from notification",
       "insert into notification(notificationid,name,enabled,confirm,sipcode,icon,caption) values "
       "(1,'Fire old',1,0,'','bell.png',''),(2,'Fire',1,0,'','bell.png',''),(3,' Lockdown ',1,0,'','bell.png','')"},
      all);
}

// A code a caller dials belongs to one owner: a notification's is refused
// when a zone or another notification holds it, compared without the blanks
// around it, and nothing changes; a notification keeps its own.
TEST_F(NotificationStore, ASipCodeBelongsToOneOwner) {
  const std::string zone = StatusError(-2704, "WARNING: SIP Code 56 is already used for a zone", "ERROR");
  // The text names the code without blanks, also when the row holds it padded: a clash with the
  // stored " 58 " is reported as 58.
  auto other = [](const std::string& code) {
    return StatusError(-2705, "WARNING: SIP Code " + code + " is already used for another notification", "ERROR");
  };
  // Keeps the name and lets the caller choose the code, so a refusal can only come from the code.
  // EditParams always sends 42.
  auto edit = [](const std::string& name, const std::string& code) {
    return TXmlAttrs{{"OLDNAME", name}, {"NEWNAME", name}, {"ENABLED", "True"},
                     {"CONFIRM", "False"}, {"SIPCODE", code}, {"IMAGE", "bell.png"}};
  };
  const std::string all = "select notificationid,name,sipcode from notification order by notificationid";
  // Drill holds its code padded and Quiet has none, so the table covers both the trimmed
  // comparison and the empty code, which several owners may share.
  const TRows seeded = {{"1", "Fire", "57"}, {"2", "Drill", " 58 "}, {"3", "Quiet", ""}};
  // Two cases add a row and both expect id 4. SQLite keeps the highest id given out in
  // sqlite_sequence, and deleting rows does not lower it, so without clearing that entry the
  // second add would get 5. The zone Hall has an empty code, so an add without a code must clash
  // neither with a zone nor with Quiet. Drill sends 58 against its own stored " 58 ", is accepted,
  // and leaves the bare code.
  RunCases(
      {
      {"a zone's code", "ADDNOTIFICATION", AddParams("Flood", "f.png", "56"), zone, seeded},
      {"a zone's code with blanks around it", "ADDNOTIFICATION", AddParams("Flood", "f.png", " 56\t"), zone, seeded},
      {"another notification's code", "ADDNOTIFICATION", AddParams("Flood", "f.png", "57"), other("57"), seeded},
      {"a code stored padded", "ADDNOTIFICATION", AddParams("Flood", "f.png", "58"), other("58"), seeded},
      {"a free code", "ADDNOTIFICATION", AddParams("Flood", "f.png", "59"),
       StatusElement("0", {{"NOTIFICATIONID", "4"}}), {seeded[0], seeded[1], seeded[2], {"4", "Flood", "59"}}},
      {"no code, as another has none", "ADDNOTIFICATION", AddParams("Flood", "f.png", ""),
       StatusElement("0", {{"NOTIFICATIONID", "4"}}), {seeded[0], seeded[1], seeded[2], {"4", "Flood", ""}}},
      {"edit to a zone's code", "EDITNOTIFICATION", edit("Fire", "56"), zone, seeded},
      {"edit to another notification's code", "EDITNOTIFICATION", edit("Quiet", "57"), other("57"), seeded},
      {"edit keeping its own code", "EDITNOTIFICATION", edit("Drill", "58"),
       StatusElement("0", {{"NOTIFICATIONID", "2"}}), {seeded[0], {"2", "Drill", "58"}, seeded[2]}},
      },
      {"delete from notification", "delete from sqlite_sequence where name='notification'", "delete from zone",
       "insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Annex',1,'56'),(2,'Hall',1,'')",
       "insert into notification(notificationid,name,enabled,confirm,sipcode,icon,caption) values "
       "(1,'Fire',1,0,'57','bell.png',''),(2,'Drill',1,0,' 58 ','bell.png',''),(3,'Quiet',1,0,'','bell.png','')"},
      all);
}

// A request over the connection may give IMAGE only as a bare file name. The same command handed
// to ProcessNotificationCommand in process takes a full path, so the limit depends on the way a
// request arrives and not on the command alone.
TEST_F(NotificationStore, RemoteClientsNameIconsOnlyAsFilesOfTheIconsFolder) {
  const std::string refused =
      StatusError(-2703, "WARNING: Image must be a file name of the notification icons folder");
  // Covers a step to the parent, an absolute path, a subfolder, a Windows drive path and the
  // parent entry alone, which holds no separator.
  for (const std::string image : {"../data/carrowind.db", "/etc/passwd", "sub/x.png", "C:\\icons\\x.bmp", ".."}) {
    EXPECT_EQ(Send(NotifRequest("ADDNOTIFICATION", AddParams("Fire", image))), NotifReply("ADDNOTIFICATION", refused))
        << image;
  }
  // Inserted directly, so there is a row for the edit to be refused on.
  Add("Fire");
  EXPECT_EQ(Send(NotifRequest("EDITNOTIFICATION", EditParams("Fire", "Fire", "../x.png"))),
            NotifReply("EDITNOTIFICATION", refused));
  // One query covers both commands: a row from a refused add would appear beside this one, and a
  // refused edit that wrote would have changed the icon.
  EXPECT_EQ(Rows("select icon from notification"), (std::vector<std::vector<std::string>>{{"bell.png"}}));
  // The program's own windows may still store an image chosen elsewhere by
  // its full path.
  TThreadDB db;
  std::string reply;
  // The reply holds only the inner element here, so it is compared without NotifReply. The id is
  // 2, as the refused adds stored nothing.
  ProcessNotificationCommand(TRequestReader(NotifRequest("ADDNOTIFICATION", AddParams("Flood", "/srv/icons/f.bmp"))),
                             reply, db);
  EXPECT_EQ(reply, StatusElement("0", {{"NOTIFICATIONID", "2"}}));
}

TEST_F(NotificationStore, DeletingANotificationTakesItsStepsAndLinksAlong) {
  const int fire = Add("Fire");
  const int flood = Add("Flood");
  // Both notifications get the same rows in each dependent table, so a delete that reaches too far
  // is caught as well as one that leaves rows behind.
  for (int id : {fire, flood}) {
    const std::string n = std::to_string(id);
    raw_->Exec("insert into notificationevent(notificationid,stepnumber,command,zoneid) values (" + n + ",1,3,1)," +
               "(" + n + ",2,3,1)");
    raw_->Exec("insert into postnotificationevent(notificationid,stepnumber,command,zoneid) values (" + n + ",1,3,1)");
    raw_->Exec("insert into notifbarionet(notificationid,notifdevicename,inputnumber,action) values (" + n +
               ",'Gate',1,0)");
  }
  EXPECT_EQ(Send(NotifRequest("DELETENOTIFICATION", {{"NAME", "Fire"}})),
            NotifReply("DELETENOTIFICATION", StatusOK()));
  // The distinct ids must be exactly that of Flood: a leftover of Fire adds a second row, and a
  // table emptied altogether gives no row.
  for (const char* table : {"notification", "notificationevent", "postnotificationevent", "notifbarionet"}) {
    const auto rows = Rows(std::string("select distinct notificationid from ") + table);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{std::to_string(flood)}})) << table;
  }
}

TEST_F(NotificationStore, BarionetLinksAreReplacedWholeOrNotAtAll) {
  const int id = Add("Fire");
  const std::string n = std::to_string(id);
  // Needed for reading the links: with this setting off GETBARIONETLIST answers a count of 0, as
  // checked further down.
  gSettings.SetEnableBarix(true);
  auto device = [](const std::string& name, const std::string& input, const std::string& action) {
    return XmlElement("DEVICE", {{"NAME", name}, {"INPUTNUMBER", input}, {"ACTION", action}});
  };
  // The DEVICE elements travel beside PARAMETERS under the root, and COUNT is given separately so
  // that a case can make the two disagree.
  auto update = [&](const std::string& count, const std::string& notif, const std::string& devices) {
    return Send(NotifRequest("UPDATEBARIONETLIST", {{"COUNT", count}, {"NOTIFICATIONID", notif}}, devices));
  };
  const std::string gate = device("Gate \"A\"", "1", "0") + device("Hall", "8", "3");
  // The id is read as every field is, without the blanks around it.
  ASSERT_EQ(update("2", " " + n + "\xc2\xa0", gate), NotifReply("UPDATEBARIONETLIST", StatusOK()));
  // The device name is kept with each double quote doubled, and GETBARIONETLIST below returns it
  // in that stored form.
  const std::vector<std::vector<std::string>> stored = {{"Gate \"\"A\"\"", "1", "0"}, {"Hall", "8", "3"}};
  // The rowid order shows the links in the order they were inserted, which must be that of the
  // request.
  const std::string select = "select notifdevicename,inputnumber,action from notifbarionet order by rowid";
  ASSERT_EQ(Rows(select), stored);

  struct Case {
    const char* name;
    std::string count, notif, devices;
    std::string reply;
  };
  // In the case with the action "stop" the first device is valid and only the second fails, so a
  // command that replaced links while still reading devices would lose the stored Hall. COUNT 3
  // with two devices is answered like an unreadable count. The id 999 reads as a number but has no
  // notification, hence the other code.
  const Case refused[] = {
      {"count not a number", "two", n, gate, StatusError(-2011, "WARNING: Unable to parse device count")},
      {"id not a number", "2", "x", gate, StatusError(-2011, "WARNING: Unable to parse notification ID")},
      {"input not a number", "2", n, device("Gate", "x", "0") + device("Hall", "2", "0"),
       StatusError(-2011, "WARNING: Unable to parse input number")},
      {"action not a number", "2", n, device("Gate", "1", "0") + device("Hall", "2", "stop"),
       StatusError(-2011, "WARNING: Unable to parse notification BarioNet action")},
      {"fewer devices than counted", "3", n, gate, StatusError(-2011, "WARNING: Unable to parse device count")},
      {"unknown notification", "1", "999", device("Gate", "1", "0"),
       StatusError(-2601, "WARNING: Notification not found")},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(update(c.count, c.notif, c.devices), NotifReply("UPDATEBARIONETLIST", c.reply)) << c.name;
    // Compared after each refusal with the links of the first update, so the case that changed
    // them is the one named.
    EXPECT_EQ(Rows(select), stored) << c.name << ": the links changed";
  }

  EXPECT_EQ(Send(NotifRequest("GETBARIONETLIST", {{"NOTIFICATIONID", "\t" + n + " "}})),
            NotifReply("GETBARIONETLIST",
                       "<COUNT>2</COUNT>" +
                           XmlElement("DEVICE", {{"NOTIFDEVICENAME", "Gate \"\"A\"\""}, {"INPUTNUMBER", "1"},
                                                 {"ACTION", "0"}}) +
                           XmlElement("DEVICE", {{"NOTIFDEVICENAME", "Hall"}, {"INPUTNUMBER", "8"}, {"ACTION", "3"}})));
  EXPECT_EQ(Send(NotifRequest("GETBARIONETLIST", {{"NOTIFICATIONID", "x"}})),
            NotifReply("GETBARIONETLIST", StatusError(-2011, "WARNING: Unable to parse notification ID")));
  // Switched off, the list is empty and not an error, although the rows are still in the table.
  gSettings.SetEnableBarix(false);
  EXPECT_EQ(Send(NotifRequest("GETBARIONETLIST", {{"NOTIFICATIONID", n}})),
            NotifReply("GETBARIONETLIST", "<COUNT>0</COUNT>"));

  // A count of 0 without devices is a valid update that removes all links. The setting is still
  // off here, so updating does not depend on it.
  EXPECT_EQ(update("0", n, ""), NotifReply("UPDATEBARIONETLIST", StatusOK()));
  EXPECT_TRUE(Rows(select).empty());
}

TEST_F(NotificationStore, SettingsAreCheckedWholeBeforeAnyIsApplied) {
  // The ports sit on the two ends of the accepted range, 1 and 65535, and the stop code is padded
  // to check its trimming.
  const TXmlAttrs good = {{"NOTIFSHOWBAR", "False"},      {"NOTIFENABLESIP", "False"},  {"NOTIFBARIXUSEDEFAULT", "False"},
                          {"NOTIFBARIXUSETCP", "True"},   {"NOTIFBARIXTCPPORT", "1"},   {"NOTIFBARIXUDPPORT", "65535"},
                          {"SIPNOTIFSTOPCODE", " 123 "},  {"SIPNOTIFHANGUP", "True"}};
  // Returns a copy of the good settings with one value replaced, so only that value can cause the
  // refusal. A key that is not in the list changes nothing and would leave the request valid.
  auto with = [&](const std::string& key, const std::string& value) {
    TXmlAttrs a = good;
    for (auto& [k, v] : a)
      if (k == key) v = value;
    return a;
  };
  // Taken before the first request, as the state that every refused request must leave whole.
  const TServerSettings::Values before = gSettings.Snapshot();
  struct Case {
    const char* name;
    TXmlAttrs params;
  };
  // The ports 0 and 65536 lie one step outside the range. The wrong Boolean belongs to the last
  // parameter sent, so settings applied one by one while reading would already have changed by the
  // time it is met.
  const Case bad[] = {
      {"TCP port 0", with("NOTIFBARIXTCPPORT", "0")},     {"UDP port 65536", with("NOTIFBARIXUDPPORT", "65536")},
      {"port not a number", with("NOTIFBARIXTCPPORT", "20x")}, {"port empty", with("NOTIFBARIXUDPPORT", "")},
      {"Boolean not a Boolean", with("SIPNOTIFHANGUP", "yes")}, {"Boolean empty", with("NOTIFSHOWBAR", "")},
  };
  for (const Case& c : bad) {
    const std::string reply = Send(NotifRequest("UPDATENOTIFICATIONSETTINGS", c.params));
    EXPECT_TRUE(IsError(reply, "-3002")) << c.name << ": " << reply;
    EXPECT_TRUE(gSettings.Snapshot() == before) << c.name << ": a setting changed";
  }
  EXPECT_EQ(Send(NotifRequest("UPDATENOTIFICATIONSETTINGS", good)),
            NotifReply("UPDATENOTIFICATIONSETTINGS", StatusOK()));
  const TServerSettings::Values after = gSettings.Snapshot();
  EXPECT_FALSE(after.NotifShowBar);
  EXPECT_FALSE(after.NotifEnableSIP);
  EXPECT_FALSE(after.NotifBarixUseDefault);
  EXPECT_TRUE(after.NotifBarixUseTCP);
  EXPECT_EQ(after.NotifBarixTCPPort, 1);
  EXPECT_EQ(after.NotifBarixUDPPort, 65535);
  EXPECT_EQ(after.SIPNotifStopCode, "123") << "the code as a window reads its field, without the blanks";
  EXPECT_TRUE(after.SIPNotifHangUp);
  // Saved: a fresh load of the file gives the new values.
  SetDefaultSettings();
  // An ASSERT, because the defaults were put back just before: the checks below say something
  // about the file only if it was loaded.
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  EXPECT_EQ(gSettings.NotifBarixUDPPort(), 65535);
  EXPECT_EQ(gSettings.SIPNotifStopCode(), "123");
}

// The icon travels inside the reply as Base64. What counts is where the stored path leads and not
// how it is written: a full path into the folder is served, one that leads out of it is refused.
TEST_F(NotificationStore, WebIconsAreServedOnlyFromTheIconsFolder) {
  const std::filesystem::path app(gAppDir());
  WriteFile(app / "notificationicons" / "fire.png", "PNG\x01\x02");
  // Placed beside the icons folder, so ../secret.png seen from that folder names a file that
  // exists. A refusal is then due to its place and not to a missing file.
  WriteFile(app / "secret.png", "secret");
  // These rows are inserted directly, since the add command refuses such paths from a connected
  // client. The ids run from 1 to 5 in this order, which the expected replies for Fire and Inside
  // rely on.
  Add("Fire", "", "fire.png");
  Add("Gone", "", "gone.png");
  Add("Climb", "", "../secret.png");
  Add("Outside", "", (app / "secret.png").string());
  Add("Inside", "", (app / "notificationicons" / "fire.png").string());
  auto web = [&](const std::string& name) {
    return Send(NotifRequest("GETNOTIFICATIONWEB", {{"NOTIFICATIONNAME", name}}));
  };
  // ICON is the Base64 form of the five bytes written to fire.png: PNG gives UE5H, and the bytes 1
  // and 2 give AQI with one padding sign.
  auto served = [](const std::string& name, const std::string& id) {
    return NotifReply("GETNOTIFICATIONWEB", XmlElement("NOTIFICATION", {{"NAME", name},
                                                                       {"ENABLED", "True"},
                                                                       {"CONFIRM", "False"},
                                                                       {"SIPCODE", ""},
                                                                       {"NOTIFICATIONID", id},
                                                                       {"ICON", "UE5HAQI="}}));
  };
  EXPECT_EQ(web("Fire"), served("Fire", "1"));
  EXPECT_EQ(web("Inside"), served("Inside", "5"));
  EXPECT_EQ(web("Nope"), NotifReply("GETNOTIFICATIONWEB", StatusError(-2601, "WARNING: Notification not found")));
  // An absent file and a file outside the folder get the same code, so the code does not tell
  // whether the outside file exists.
  for (const char* name : {"Gone", "Climb", "Outside"}) {
    const std::string reply = web(name);
    EXPECT_TRUE(IsError(reply, "-3002")) << name << ": " << reply;
    // The searched text is the Base64 form of the word written to secret.png, so the content would
    // be found wherever in the reply it stood.
    EXPECT_EQ(reply.find("c2VjcmV0"), std::string::npos) << name << ": the file outside was served";
  }
}

TEST_F(NotificationStore, WebListShowsTheRunningNotificationAndTheTimesOfChange) {
  const int fire = Add("Fire");
  Add("Flood");
  // The two times cover both ways a time is written: 14:05:09 becomes 02:05:09 PM on the 12 hour
  // clock, while a time of exactly midnight is shown as the date alone.
  const TClock::time_point modified = LocalTimePoint({std::chrono::year{2026} / 3 / 7, {14, 5, 9}});
  const TClock::time_point midnight = LocalTimePoint({std::chrono::year{2026} / 3 / 8, {0, 0, 0}});
  NotificationListChangeTime = modified;
  NotificationChangeTime = midnight;
  // Builds the reply expected before and during an alert. Flood was added right after Fire, so its
  // id is one higher, and it stays inactive in both.
  auto list = [&](bool active, bool fireActive) {
    return NotifReply(
        "LISTNOTIFICATIONSWEB",
        "<COUNT>2</COUNT>" +
            XmlElement("NOTIFHEADER", {{"NOTIFLASTMODIFY", "3/7/2026 02:05:09 PM"},
                                       {"NOTIFLASTACTION", "3/8/2026"},
                                       {"NOTIFACTIVATED", active ? "True" : "False"}}) +
            XmlElement("NOTIFICATION", {{"NOTIFICATIONID", std::to_string(fire)},
                                        {"NOTIFICATIONNAME", "Fire"},
                                        {"ICON", "bell.png"},
                                        {"CONFIRM", "False"},
                                        {"ACTIVE", fireActive ? "True" : "False"}}) +
            XmlElement("NOTIFICATION", {{"NOTIFICATIONID", std::to_string(fire + 1)},
                                        {"NOTIFICATIONNAME", "Flood"},
                                        {"ICON", "bell.png"},
                                        {"CONFIRM", "False"},
                                        {"ACTIVE", "False"}}));
  };
  // Read in process: the web app server's cache is not what is tested here.
  TThreadDB db;
  std::string reply;
  ProcessNotificationCommand(TRequestReader(NotifRequest("LISTNOTIFICATIONSWEB")), reply, db);
  // The command run in process gives the inner reply, so it is wrapped here to compare with the
  // same expected text.
  EXPECT_EQ(NotifReply("LISTNOTIFICATIONSWEB", reply), list(false, false));
  StartIdleAlert(fire);
  // Set again after the start, so that the expected time of the last action holds whatever
  // starting the alert does to it.
  NotificationChangeTime = midnight;
  // The string still holds the first reply. The comparison passes only if the command replaces its
  // content and does not append to it.
  ProcessNotificationCommand(TRequestReader(NotifRequest("LISTNOTIFICATIONSWEB")), reply, db);
  EXPECT_EQ(NotifReply("LISTNOTIFICATIONSWEB", reply), list(true, true));
}

}  // namespace
