/*
 * Runs the zone manager commands from request text to reply: a request is built as XML, parsed and
 * run against a database, and the exact reply is compared along with the rows left behind. The
 * fixture keeps two handles on that database, a raw one that seeds and inspects the tables and a
 * second one that is handed to the command. Table-driven tests that change rows seed them again
 * before each case, so that no case leans on the one before. A refused command must leave the
 * tables as they were, a malformed request must throw, and a write that fails halfway must be
 * rolled back.
 */
#include "scheduling/zonemanagerfunctions.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dbtestutil.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "testutil.h"

namespace {

using TRows = std::vector<std::vector<std::string>>;

// Shared by the commands that change something. Replies are compared as whole strings, so
// attribute order and the explicit closing tag count too.
const char* const kZoneOK = R"(<STATUS OSTATUS="0"></STATUS>)";

// <PARAMETERS A="v" ...></PARAMETERS>
std::string Params(const TXmlAttrs& attrs) { return XmlElement("PARAMETERS", attrs); }

// PLAYERS with the given COUNT text, then one PLAYER per name.
std::string Players(const std::string& count, const std::vector<std::string>& names) {
  // The count is passed as text, apart from the names, so that a test can make the two disagree or
  // send no number at all: "3" with B and C promises one entry too many. The PLAYER elements
  // follow the closed PLAYERS element as siblings, they are not nested in it.
  std::string text = XmlElement("PLAYERS", {{"COUNT", count}});
  for (const auto& n : names) text += XmlElement("PLAYER", {{"Name", n}});
  return text;
}

// Both arguments are pasted in as they are, without escaping. The command must therefore hold no
// quotes or angle brackets, and what comes after it must already be finished XML, as Params and
// Players return it.
std::string Request(const std::string& command, const std::string& after) {
  return R"(<THAPPCLIENT><THOBJECT NAME="ZONEMANAGER"></THOBJECT><THCOMMAND NAME=")" + command +
         R"("></THCOMMAND>)" + after + "</THAPPCLIENT>";
}

// Gives each test its own database and puts the process-wide settings back afterwards. Tests seed
// with Exec, act with Run, and look at the outcome with Rows, Zones or State.
class ZoneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything else, because tests switch device families on and off in these
    // process-wide settings and TearDown restores them from this copy.
    savedSettings_ = gSettings.Snapshot();
    CreateHiddenForm();
    // When this fails, googletest skips the test body but still runs TearDown; both handles are
    // then null, and resetting them does nothing.
    ASSERT_TRUE(OpenGlobalDatabase());
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    db_ = std::make_unique<TThreadDB>();
  }
  // Both handles are released before the global database is closed. The player name source and the
  // settings outlive the fixture, so they are put back here; otherwise the next test would start
  // with the device names and families of this one.
  void TearDown() override {
    db_.reset();
    raw_.reset();
    CloseGlobalDatabase();
    FreeHiddenForm();
    SetPlayerServiceNamesSource({});
    gSettings.Apply(savedSettings_);
  }

  std::string Run(const std::string& command, const std::string& after) {
    TRequestReader request(Request(command, after));
    // Filled beforehand so that a command which only appends to the reply, or never touches it, is
    // noticed. The unknown-command test depends on this: it expects an empty string, not this
    // text. Exceptions are not caught here, so callers can expect them.
    std::string reply = "left over from an earlier command";
    ProcessZoneManagerCommand(request, reply, *db_);
    return reply;
  }
  void Exec(const std::string& sql) { raw_->Exec(sql); }
  TRows Rows(const std::string& sql) { return raw_->Rows(sql); }
  // A null code is shown as <null>, which keeps it apart from an empty one. The order by key puts
  // a newly added zone last, and the ADDZONE test builds its expected rows on that.
  TRows Zones() { return Rows("select zonename,enabled,ifnull(sipcode,'<null>') from zone order by zoneid"); }
  // Everything the zone commands may touch, to show that a refused command
  // changed nothing.
  std::string State() {
    // Each row becomes one line with the table name in front, for example "ciscophonezone|1|1".
    // Rowid order keeps the text the same from call to call, so two equal strings mean that these
    // six tables hold the same rows.
    std::string s;
    for (const char* t : {"zone", "zoneplayer", "scheduleitem", "ciscophonezone", "pcmzonecode",
                          "notificationevent"})
      for (const auto& row : Rows(std::string("select * from ") + t + " order by rowid")) {
        s += t;
        for (const auto& v : row) s += "|" + v;
        s += "\n";
      }
    return s;
  }

  // As the first member it is built before SetUp opens the database and destroyed after both
  // handles.
  TTempAppDir dir_;
  TServerSettings::Values savedSettings_;
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TThreadDB> db_;
};

TEST_F(ZoneCommands, FreshDatabaseHasNoZones) { EXPECT_EQ(Zones(), TRows{}); }

// Hiding goes by the exact spelling: "USB Relay 0" disappears while the controller is off, but
// "usb relay 9" stays. A disabled zone is still listed, with ENABLED="False", and a null code is
// shown as empty text. COUNT covers only the zones listed, so it drops from 4 to 3 when the relay
// zone is hidden.
TEST_F(ZoneCommands, ListZonesHidesRelayZonesUnlessTheControllerIsEnabled) {
  Exec("insert into zone(zonename,enabled,sipcode) values ('Hall',1,'12')");
  Exec("insert into zone(zonename,enabled,sipcode) values ('USB Relay 0',1,'')");
  Exec("insert into zone(zonename,enabled,sipcode) values ('Annex',0,NULL)");
  Exec("insert into zone(zonename,enabled,sipcode) values ('usb relay 9',1,'')");

  // Keys follow the order of the inserts, starting at 1 in the empty table, while the reply is
  // sorted by name. That is why Annex, inserted third, comes first with ZONEID 3.
  const std::string annex = R"(<ZONE ZONEID="3" ZONENAME="Annex" ENABLED="False" SIPCODE=""></ZONE>)";
  const std::string hall = R"(<ZONE ZONEID="1" ZONENAME="Hall" ENABLED="True" SIPCODE="12"></ZONE>)";
  const std::string relay = R"(<ZONE ZONEID="2" ZONENAME="USB Relay 0" ENABLED="True" SIPCODE=""></ZONE>)";
  const std::string lower = R"(<ZONE ZONEID="4" ZONENAME="usb relay 9" ENABLED="True" SIPCODE=""></ZONE>)";
  struct Case {
    const char* name;
    const char* command;
    std::string params;
    bool relays;
    std::string reply;
  } cases[] = {
      {"relays hidden", "LISTZONES", "", false, "<COUNT>3</COUNT>" + annex + hall + lower},
      {"relays shown in name order", "LISTZONES", "", true, "<COUNT>4</COUNT>" + annex + hall + relay + lower},
      {"SHOWDTMF changes nothing", "LISTZONES", Params({{"SHOWDTMF", "TRUE"}}), false,
       "<COUNT>3</COUNT>" + annex + hall + lower},
      {"no-relay variant answers the same", "LISTZONESNOUSBRELAY", Params({{"SHOWDTMF", ""}}), true,
       "<COUNT>4</COUNT>" + annex + hall + relay + lower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the setting keeps its value from the case before.
    gSettings.SetEnableUSBRelayController(c.relays);
    EXPECT_EQ(Run(c.command, c.params), c.reply);
  }
}

// Each clash has its own code: -1101 for a taken name, -1161 for a code another zone uses, -1162
// for a code a notification uses. An accepted zone is stored enabled, and a code left out is
// stored as empty text, not null, which Zones would show as <null>.
TEST_F(ZoneCommands, AddZoneInsertsOrRefusesWithTheCodeOfTheClash) {
  const std::string exists = R"(<STATUS OSTATUS="E" CODE="-1101" MESSAGE="WARNING: Zone already exists"></STATUS>)";
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    // Left empty for a refusal: the table must then be exactly as seeded.
    TRows added;  // rows after the three seeded zones
  } cases[] = {
      {"new zone with a code", {{"ZONENAME", "Gym"}, {"SIPCODE", "77"}}, kZoneOK, {{"Gym", "1", "77"}}},
      {"code left out", {{"ZONENAME", "Gym"}}, kZoneOK, {{"Gym", "1", ""}}},
      {"empty code skips the code checks although other zones hold an empty code",
       {{"ZONENAME", "Gym"}, {"SIPCODE", ""}},
       kZoneOK,
       {{"Gym", "1", ""}}},
      {"name exists", {{"ZONENAME", "Hall"}, {"SIPCODE", "99"}}, exists, {}},
      {"name check is exact", {{"ZONENAME", "hall"}}, kZoneOK, {{"hall", "1", ""}}},
      {"code of another zone",
       {{"ZONENAME", "Gym"}, {"SIPCODE", "12"}},
       R"(<STATUS OSTATUS="E" CODE="-1161" ERROR="SIP Code already used for another zone"></STATUS>)",
       {}},
      {"code of a notification",
       {{"ZONENAME", "Gym"}, {"SIPCODE", "500"}},
       R"(<STATUS OSTATUS="E" CODE="-1162" ERROR="SIP Code already used for a notification event"></STATUS>)",
       {}},
      {"double quotes are stored doubled", {{"ZONENAME", R"(Room "A")"}}, kZoneOK, {{R"(Room ""A"")", "1", ""}}},
      {"a doubled name already stored is found", {{"ZONENAME", R"(Old "B")"}}, exists, {}},
      // Read as a window reads the field.
      {"blanks around a new name go", {{"ZONENAME", " Gym\t"}}, kZoneOK, {{"Gym", "1", ""}}},
      {"a stored name with blanks around is the stored one", {{"ZONENAME", " Hall "}}, exists, {}},
      {"SQL text in a name is only a name",
       {{"ZONENAME", "x'); delete from zone;--"}},
       kZoneOK,
       {{"x'); delete from zone;--", "1", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases add Gym, so without a fresh start the second of them would be refused as a
    // duplicate.
    Exec("delete from zone; delete from notification");
    // Each zone serves a case: Hall holds a name and a code to clash with, and Annex holds an
    // empty code that must not clash with another empty one. The last name is stored with its
    // quotes doubled, as the command stores them, so a request for Old "B" has to double its
    // quotes before it looks the name up.
    Exec("insert into zone(zonename,enabled,sipcode) values ('Hall',1,'12'),('Annex',1,''),"
         "('Old \"\"B\"\"',1,'')");
    Exec("insert into notification(name,sipcode) values ('Fire','500')");
    const TRows seeded = Zones();
    EXPECT_EQ(Run("ADDZONE", Params(c.params)), c.reply);
    // The seeded rows are read back, not written out again, and the added row goes at the end
    // because the new zone gets the highest key.
    TRows expected = seeded;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // Comparing the whole table also shows that the name holding SQL text was stored as data: had
    // it run as SQL, the three seeded zones would be gone.
    EXPECT_EQ(Zones(), expected);
  }
}

TEST_F(ZoneCommands, AddZoneTwiceMakesOneZone) {
  // Start-up sends this for the sound-card zone on every run.
  const std::string params = Params({{"ZONENAME", "Sound Card"}});
  EXPECT_EQ(Run("ADDZONE", params), kZoneOK);
  EXPECT_EQ(Run("ADDZONE", params),
            R"(<STATUS OSTATUS="E" CODE="-1101" MESSAGE="WARNING: Zone already exists"></STATUS>)");
  // The refusal must also leave the first zone's row as it was, still enabled and with an empty
  // code.
  EXPECT_EQ(Zones(), (TRows{{"Sound Card", "1", ""}}));
}

// Looking for the name and inserting the zone have to act as one step across connections. If two
// threads could both look before either inserted, both would find the name free and two of them
// would answer OK.
TEST_F(ZoneCommands, AddZoneFromManyConnectionsAtOnceMakesOneZone) {
  constexpr int kThreads = 8;
  const std::string request = Request("ADDZONE", Params({{"ZONENAME", "Sound Card"}}));
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> replies(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread opens its own connection and parses its own request before it waits at the
      // latch. The slow preparation is then over when all eight are let go, and the commands
      // overlap as closely as possible.
      TThreadDB db;
      TRequestReader reader(request);
      start.arrive_and_wait();
      ProcessZoneManagerCommand(reader, replies[i], db);
    });
  // The replies may be read only once all writers have ended.
  for (auto& t : threads) t.join();
  // Both counts are checked, because a reply of another kind, such as a failed insert, adds to
  // neither: only 1 accepted and 7 refused account for all eight threads.
  int ok = 0, refused = 0;
  for (const auto& r : replies) {
    if (r == kZoneOK) ++ok;
    if (r == R"(<STATUS OSTATUS="E" CODE="-1101" MESSAGE="WARNING: Zone already exists"></STATUS>)") ++refused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(Zones(), (TRows{{"Sound Card", "1", ""}}));
}

// A zone must not clash with itself: Hall may keep its name while its code changes, and may keep
// code 12 while its name changes. Every case checks both zones, so a rename that reached Annex as
// well would show.
TEST_F(ZoneCommands, RenameZoneChangesNameAndCodeOrRefuses) {
  const std::string notFound = R"(<STATUS OSTATUS="E" CODE="-1102" MESSAGE="WARNING: Zone not found"></STATUS>)";
  // For a code another zone holds, a rename answers -1162, where ADDZONE answers -1161. The code
  // is therefore the same as for a notification's code, and only the ERROR text tells the two
  // refusals apart.
  const std::string otherZone =
      R"(<STATUS OSTATUS="E" CODE="-1162" ERROR="SIP Code already used for another zone"></STATUS>)";
  // Expected after every refusal; it must agree with the rows inserted in the loop below.
  const TRows seeded = {{"Hall", "1", "12"}, {"Annex", "1", "34"}};
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    TRows zones;
  } cases[] = {
      {"new name and code",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Gym"}, {"SIPCODE", "56"}},
       kZoneOK,
       {{"Gym", "1", "56"}, {"Annex", "1", "34"}}},
      {"same name only changes the code",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Hall"}, {"SIPCODE", "56"}},
       kZoneOK,
       {{"Hall", "1", "56"}, {"Annex", "1", "34"}}},
      {"keeping its own code",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Gym"}, {"SIPCODE", "12"}},
       kZoneOK,
       {{"Gym", "1", "12"}, {"Annex", "1", "34"}}},
      {"empty code clears the code",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Hall"}, {"SIPCODE", ""}},
       kZoneOK,
       {{"Hall", "1", ""}, {"Annex", "1", "34"}}},
      {"new name taken",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Annex"}, {"SIPCODE", "12"}},
       R"(<STATUS OSTATUS="E" CODE="-1103" MESSAGE="WARNING: Zone already exists under new name"></STATUS>)",
       seeded},
      {"old name missing", {{"OLDNAME", "Nowhere"}, {"NEWNAME", "Gym"}, {"SIPCODE", ""}}, notFound, seeded},
      {"code of another zone", {{"OLDNAME", "Hall"}, {"NEWNAME", "Hall"}, {"SIPCODE", "34"}}, otherZone, seeded},
      {"code of a notification",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Gym"}, {"SIPCODE", "500"}},
       R"(<STATUS OSTATUS="E" CODE="-1162" ERROR="SIP Code already used for a notification event"></STATUS>)",
       seeded},
      {"double quotes match the stored form",
       {{"OLDNAME", "Hall"}, {"NEWNAME", R"(Big "Hall")"}, {"SIPCODE", "12"}},
       kZoneOK,
       {{R"(Big ""Hall"")", "1", "12"}, {"Annex", "1", "34"}}},
      {"blanks around the new name go", {{"OLDNAME", "Hall"}, {"NEWNAME", " Gym "}, {"SIPCODE", "12"}}, kZoneOK,
       {{"Gym", "1", "12"}, {"Annex", "1", "34"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from zone; delete from notification");
    Exec("insert into zone(zonename,enabled,sipcode) values ('Hall',1,'12'),('Annex',1,'34')");
    Exec("insert into notification(name,sipcode) values ('Fire','500')");
    EXPECT_EQ(Run("RENAMEZONE", Params(c.params)), c.reply);
    EXPECT_EQ(Zones(), c.zones);
  }
}

// A zone's bells go from every schedule: a.wav in schedule 1 and c.wav in schedule 2 both name
// zone 1. Its player rows go by zone, not by player, so Barix1 leaves Hall and still plays in
// Annex.
TEST_F(ZoneCommands, DeleteZoneRemovesItsBellsAndPlayersOnly) {
  Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,''),(2,'Annex',1,'')");
  Exec("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile) values "
       "(1,'08:00:00',1,'a.wav'),(1,'09:00:00',2,'b.wav'),(2,'10:00:00',1,'c.wav')");
  Exec("insert into zoneplayer(zoneid,playername) values (1,'Barix1'),(2,'Barix1'),(1,'MCAST:Floor1')");
  // The first number is a Cisco zone's key, which belongs to another table than zone. It equals
  // Hall's key here, so a delete that mixed the two up would be caught.
  Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1)");
  Exec("insert into pcmzonecode(zoneid,zonecode) values ('01','1')");
  Exec("insert into notificationevent(notificationid,stepnumber,zoneid) values (1,1,1)");

  const std::string missing = Params({{"ZONENAME", "Nowhere"}});
  // Covers the refused delete only; the accepted one below is checked table by table, since some
  // rows must go and others must stay.
  const std::string before = State();
  EXPECT_EQ(Run("DELETEZONE", missing),
            R"(<STATUS OSTATUS="E" CODE="-1102" MESSAGE="WARNING: Zone not found"></STATUS>)");
  EXPECT_EQ(State(), before);

  EXPECT_EQ(Run("DELETEZONE", Params({{"ZONENAME", "Hall"}})), kZoneOK);
  EXPECT_EQ(Rows("select zoneid,zonename from zone"), (TRows{{"2", "Annex"}}));
  EXPECT_EQ(Rows("select zoneid,soundfile from scheduleitem"), (TRows{{"2", "b.wav"}}));
  EXPECT_EQ(Rows("select zoneid,playername from zoneplayer"), (TRows{{"2", "Barix1"}}));
  // Other tables that name the zone keep their rows.
  EXPECT_EQ(Rows("select * from ciscophonezone"), (TRows{{"1", "1"}}));
  EXPECT_EQ(Rows("select zoneid from pcmzonecode"), (TRows{{"01"}}));
  EXPECT_EQ(Rows("select zoneid from notificationevent"), (TRows{{"1"}}));
}

// Names and codes are read as the windows read a field, with every kind of
// blank dropped around them (a no-break space, a tab): a zone an older build
// stored padded is the same zone, and can be renamed bare. A window names the
// zone it means by ZONEID as well: a zone renamed or deleted meanwhile is
// refused and nothing changes, whatever now holds the name it showed.
TEST_F(ZoneCommands, NamesReadWithoutBlanksAndZonesChosenByKey) {
  // A blank name is refused with the code of the matching name clash, -1101 when adding and -1103
  // when renaming, so only the message separates the two reasons.
  const std::string blank = R"(<STATUS OSTATUS="E" CODE="-1101" MESSAGE="WARNING: Zone name can not be blank"></STATUS>)";
  const std::string blankNew =
      R"(<STATUS OSTATUS="E" CODE="-1103" MESSAGE="WARNING: Zone name can not be blank"></STATUS>)";
  const std::string exists = R"(<STATUS OSTATUS="E" CODE="-1101" MESSAGE="WARNING: Zone already exists"></STATUS>)";
  const std::string existsNew =
      R"(<STATUS OSTATUS="E" CODE="-1103" MESSAGE="WARNING: Zone already exists under new name"></STATUS>)";
  const std::string notificationCode =
      R"(<STATUS OSTATUS="E" CODE="-1162" ERROR="SIP Code already used for a notification event"></STATUS>)";
  const std::string deleted =
      R"(<STATUS OSTATUS="E" CODE="-1102" MESSAGE="WARNING: Zone not found: it was deleted meanwhile"></STATUS>)";
  // Names both the zone as the request knew it and the name it has now, so the user can see what
  // happened to it.
  const std::string renamed = R"(<STATUS OSTATUS="E" CODE="-1102" MESSAGE="WARNING: Zone Annex was renamed )"
                              R"(meanwhile to Annex old; nothing was changed"></STATUS>)";
  // The no-break space in UTF-8. It takes two bytes, so trimming that tests single bytes for ASCII
  // blanks would leave it in place.
  const std::string nbsp = "\xc2\xa0";
  // Zone 1 was Annex with a bell; a colleague renamed it and added a new,
  // empty Annex (3). Zone 2 was stored padded by an older build.
  const TRows seeded = {{"1", "Annex old", ""}, {"2", " Hall ", "12"}, {"3", "Annex", ""}};
  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    // Rows here are key, name and code, without the enabled flag. Having the key shows which zone
    // was changed, which matters because the request's name may by now belong to another one.
    TRows zones;  // empty: as seeded
  } cases[] = {
      {"blank name", "ADDZONE", {{"ZONENAME", "   "}}, blank, {}},
      {"name of a tab and a no-break space", "ADDZONE", {{"ZONENAME", "\t" + nbsp}}, blank, {}},
      {"padded stored zone is the same name", "ADDZONE", {{"ZONENAME", "Hall"}}, exists, {}},
      {"no-break space before a taken name", "ADDZONE", {{"ZONENAME", nbsp + "Annex"}}, exists, {}},
      {"new name with a no-break space after", "ADDZONE", {{"ZONENAME", "Gym" + nbsp}, {"SIPCODE", " 77\t"}},
       kZoneOK, {{"1", "Annex old", ""}, {"2", " Hall ", "12"}, {"3", "Annex", ""}, {"4", "Gym", "77"}}},
      {"padded code of a notification", "ADDZONE", {{"ZONENAME", "Gym"}, {"SIPCODE", " 55"}}, notificationCode, {}},
      {"padded code of another zone", "ADDZONE", {{"ZONENAME", "Gym"}, {"SIPCODE", "12" + nbsp}},
       R"(<STATUS OSTATUS="E" CODE="-1161" ERROR="SIP Code already used for another zone"></STATUS>)", {}},
      {"padded zone renamed bare from its shown name", "RENAMEZONE",
       {{"OLDNAME", " Hall "}, {"NEWNAME", "Hall"}, {"SIPCODE", "12"}, {"ZONEID", "2"}}, kZoneOK,
       {{"1", "Annex old", ""}, {"2", "Hall", "12"}, {"3", "Annex", ""}}},
      {"padded zone found by a console's bare name", "RENAMEZONE",
       {{"OLDNAME", "Hall"}, {"NEWNAME", "Gym"}, {"SIPCODE", " 13 "}}, kZoneOK,
       {{"1", "Annex old", ""}, {"2", "Gym", "13"}, {"3", "Annex", ""}}},
      {"rename onto a name taken once trimmed", "RENAMEZONE",
       {{"OLDNAME", " Hall "}, {"NEWNAME", nbsp + "Annex "}, {"SIPCODE", ""}}, existsNew, {}},
      {"rename to blanks", "RENAMEZONE", {{"OLDNAME", "Annex"}, {"NEWNAME", " \t"}, {"SIPCODE", ""}}, blankNew, {}},
      {"rename with a padded notification code", "RENAMEZONE",
       {{"OLDNAME", "Annex"}, {"NEWNAME", "Annex"}, {"SIPCODE", " 55"}}, notificationCode, {}},
      {"rename of a zone renamed meanwhile", "RENAMEZONE",
       {{"OLDNAME", "Annex"}, {"NEWNAME", "Annex"}, {"SIPCODE", "20"}, {"ZONEID", "1"}}, renamed, {}},
      {"rename of a zone deleted meanwhile", "RENAMEZONE",
       {{"OLDNAME", "Annex"}, {"NEWNAME", "Annex"}, {"SIPCODE", "20"}, {"ZONEID", "9"}}, deleted, {}},
      {"rename by key, name as shown", "RENAMEZONE",
       {{"OLDNAME", "Annex old"}, {"NEWNAME", "Archive"}, {"SIPCODE", ""}, {"ZONEID", "1"}}, kZoneOK,
       {{"1", "Archive", ""}, {"2", " Hall ", "12"}, {"3", "Annex", ""}}},
      {"delete of a zone renamed meanwhile", "DELETEZONE", {{"ZONENAME", "Annex"}, {"ZONEID", "1"}}, renamed, {}},
      {"delete of a zone deleted meanwhile", "DELETEZONE", {{"ZONENAME", "Annex"}, {"ZONEID", "9"}}, deleted, {}},
      {"delete by key", "DELETEZONE", {{"ZONENAME", "Annex old"}, {"ZONEID", " 1 "}}, kZoneOK,
       {{"2", " Hall ", "12"}, {"3", "Annex", ""}}},
      {"console deletes by name alone", "DELETEZONE", {{"ZONENAME", "Annex"}}, kZoneOK,
       {{"1", "Annex old", ""}, {"2", " Hall ", "12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bells are cleared as well, because every case inserts one for zone 1 and State would
    // otherwise grow from case to case.
    Exec("delete from zone; delete from notification; delete from scheduleitem");
    Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Annex old',1,''),(2,' Hall ',1,'12'),"
         "(3,'Annex',1,'')");
    // Gives zone 1 something to lose. A request for "Annex" with ZONEID 1 must be refused, since
    // zone 1 is now "Annex old"; going by key alone would delete this bell, and going by name
    // alone would hit zone 3.
    Exec("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile) values (1,'08:00:00',1,'a.wav')");
    Exec("insert into notification(name,sipcode) values ('Fire','55')");
    const std::string before = State();
    EXPECT_EQ(Run(c.command, Params(c.params)), c.reply);
    // A refusal is held to the wider check, which takes in the bell and the other tables; an
    // accepted change is compared by its zones.
    if (c.zones.empty())
      EXPECT_EQ(State(), before);
    else
      EXPECT_EQ(Rows("select zoneid,zonename,sipcode from zone order by zoneid"), c.zones);
  }
}

// Reading a code does not report an unknown zone: a zone that does not exist and one whose code is
// null both answer with an empty SIPCODE. The device counts do the same and answer zeros.
TEST_F(ZoneCommands, GetZoneAndDeviceTypes) {
  Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,'12'),(2,'Quiet',1,NULL)");
  // A name counts only with its prefix in capitals and something after it. For Hall that leaves
  // MCAST:Floor1 for one, SIP:100 and SIP:101 for two, and DGA:Unit for one. Barix1 has no prefix
  // and counts nowhere, and SIP:200 belongs to the other zone.
  Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST:Floor1'),(1,'MCAST:'),(1,'mcast:Floor2'),"
       "(1,'SIP:'),(1,'SIP:100'),(1,'SIP:101'),(1,'DGA:Unit'),(1,'Barix1'),(2,'SIP:200')");
  struct Case {
    const char* name;
    const char* command;
    const char* zone;
    std::string reply;
  } cases[] = {
      {"code of a zone", "GETZONE", "Hall", R"(<ZONE SIPCODE="12"></ZONE>)"},
      {"zone without a code", "GETZONE", "Quiet", R"(<ZONE SIPCODE=""></ZONE>)"},
      {"missing zone", "GETZONE", "Nowhere", R"(<ZONE SIPCODE=""></ZONE>)"},
      {"bare prefixes and other cases count as nothing", "GETZONEDEVICETYPES", "Hall",
       R"(<DEVICES MCASTCNT="1" SIPCNT="2" DACNT="1"></DEVICES>)"},
      {"missing zone", "GETZONEDEVICETYPES", "Nowhere", R"(<DEVICES MCASTCNT="0" SIPCNT="0" DACNT="0"></DEVICES>)"},
  };
  for (const auto& c : cases) {
    // The command is part of the label because two cases are both called "missing zone".
    SCOPED_TRACE(std::string(c.command) + ": " + c.name);
    EXPECT_EQ(Run(c.command, Params({{"ZONENAME", c.zone}})), c.reply);
  }
}

TEST_F(ZoneCommands, ListZoneDevicesInNameOrder) {
  // Yard was stored padded by an older build: its bare name finds it.
  Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,''),(2,'Empty',1,''),(3,' Yard ',1,'')");
  // Inserted out of name order, so a reply in insertion order would fail. The ampersand in A&B has
  // to come back escaped, as A&amp;B.
  Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST:Floor1'),(1,'Barix1'),(1,'A&B'),(3,'Barix2')");
  struct Case {
    const char* zone;
    std::string reply;
  } cases[] = {
      {"Yard", R"(<COUNT>1</COUNT><ZONE PLAYERNAME="Barix2"></ZONE>)"},
      {"Hall",
       R"(<COUNT>3</COUNT><ZONE PLAYERNAME="A&amp;B"></ZONE><ZONE PLAYERNAME="Barix1"></ZONE>)"
       R"(<ZONE PLAYERNAME="MCAST:Floor1"></ZONE>)"},
      {"Empty", "<COUNT>0</COUNT>"},
      {"Nowhere", R"(<STATUS OSTATUS="E" CODE="-1107" MESSAGE="WARNING: Zone Nowhere not found"></STATUS>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // A zone without devices answers a count of 0, while an unknown zone answers an error with its
    // name in the message; a caller can tell the two apart.
    EXPECT_EQ(Run("LISTZONEDEVICES", Params({{"ZONENAME", c.zone}})), c.reply);
  }
}

// The active part lists what Hall holds now, whatever the settings say; the settings only decide
// which families are offered in the available part. The families come in a fixed order, Barix, PC
// clients, network audio, multicast and Cisco, and are not sorted together by name.
TEST_F(ZoneCommands, ListAvailableDevicesOffersEachEnabledFamilyOnce) {
  Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,''),(2,'Annex',1,'')");
  Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST:Floor1'),(2,'MCAST:Floor2'),(1,'Barix1')");
  Exec("insert into multicast(multicastname,ipaddress,multicastport) values ('Floor1','239.0.0.1',5000),"
       "('Floor2','239.0.0.2',5000)");
  // Barix2 appears twice here and once more as a PC client, yet is offered once, at its first
  // place. Barix1 already belongs to Hall and is not offered at all.
  Exec("insert into barix(name) values ('Barix1'),('Barix2'),('Barix2')");
  Exec("insert into pcclient(clientname) values ('PC-Office'),('Barix2')");
  Exec("insert into ciscozone(zonename) values ('Lobby')");
  // Stands in for the network audio family, whose names come from a callback and not from a table.
  // Barix1 is repeated so that a name already assigned is seen to be left out here as well.
  SetPlayerServiceNamesSource([] { return std::vector<std::string>{"Kitchen", "Barix1"}; });

  const std::string floor1Active = R"(<ACTIVECOUNT>2</ACTIVECOUNT><ACTIVEDEVICE PLAYERNAME="Barix1"></ACTIVEDEVICE>)"
                                   R"(<ACTIVEDEVICE PLAYERNAME="MCAST:Floor1"></ACTIVEDEVICE>)";
  struct Case {
    const char* name;
    // One switch for each family, in the order in which the families appear in the reply.
    bool barix, pc, audio, mcast, cisco;
    std::string reply;
  } cases[] = {
      {"multicast only: the group of another zone is still offered", false, false, false, true, false,
       floor1Active +
           R"(<AVAILABLECOUNT>1</AVAILABLECOUNT><AVAILABLEDEVICE PLAYERNAME="MCAST:Floor2"></AVAILABLEDEVICE>)"},
      {"nothing enabled", false, false, false, false, false, floor1Active + "<AVAILABLECOUNT>0</AVAILABLECOUNT>"},
      {"every family in order, assigned and repeated names left out", true, true, true, true, true,
       floor1Active + "<AVAILABLECOUNT>5</AVAILABLECOUNT>" +
           R"(<AVAILABLEDEVICE PLAYERNAME="Barix2"></AVAILABLEDEVICE>)"
           R"(<AVAILABLEDEVICE PLAYERNAME="PC-Office"></AVAILABLEDEVICE>)"
           R"(<AVAILABLEDEVICE PLAYERNAME="Kitchen"></AVAILABLEDEVICE>)"
           R"(<AVAILABLEDEVICE PLAYERNAME="MCAST:Floor2"></AVAILABLEDEVICE>)"
           R"(<AVAILABLEDEVICE PLAYERNAME="CISCO:Lobby"></AVAILABLEDEVICE>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableBarix(c.barix);
    gSettings.SetEnablePCClients(c.pc);
    gSettings.SetEnableNetworkAudio(c.audio);
    gSettings.SetEnableMultiCast(c.mcast);
    gSettings.SetEnableCisco(c.cisco);
    EXPECT_EQ(Run("LISTAVAILABLEDEVICES", Params({{"ZONENAME", "Hall"}})), c.reply);
  }
  // The last case left every family enabled, and the unknown zone must still get the error alone,
  // with no device list.
  EXPECT_EQ(Run("LISTAVAILABLEDEVICES", Params({{"ZONENAME", "Nowhere"}})),
            R"(<STATUS OSTATUS="E" CODE="-1107" MESSAGE="WARNING: Zone Nowhere not found"></STATUS>)");
}

// The list replaces what the zone had: from A and B, a request for B and C drops A, keeps B and
// adds C. COUNT decides how many entries are read, so with a count of 1 the Z after A is ignored,
// and a count of 0 clears the zone.
TEST_F(ZoneCommands, UpdateAvailableDevicesMakesTheZoneHoldExactlyTheList) {
  struct Case {
    const char* name;
    std::string zone;
    std::string players;
    std::string reply;
    TRows hall;  // Hall's players afterwards, by name
    // Only the last case sets this. It stores the name with a tab after it, to show that the bare
    // name in the request still finds the zone.
    std::string stored = "Hall";  // Hall's name as stored
  } cases[] = {
      {"replace", "Hall", Players("2", {"B", "C"}), kZoneOK, {{"B"}, {"C"}}},
      {"count 0 empties the zone", "Hall", Players("0", {}), kZoneOK, {}},
      {"a name listed twice is added once", "Hall", Players("3", {"A", "D", "D"}), kZoneOK, {{"A"}, {"D"}}},
      {"entries beyond the count are ignored", "Hall", Players("1", {"A", "Z"}), kZoneOK, {{"A"}}},
      {"double quotes are stored doubled", "Hall", Players("1", {R"(Say "hi")"}), kZoneOK, {{R"(Say ""hi"")"}}},
      {"missing zone", "Nowhere", Players("1", {"A"}),
       R"(<STATUS OSTATUS="E" CODE="-1107" MESSAGE="WARNING: Zone Nowhere not found"></STATUS>)",
       {{"A"}, {"B"}}},
      {"a zone stored padded, by its bare name", "Hall", Players("1", {"E"}), kZoneOK, {{"E"}}, "Hall\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from zone; delete from zoneplayer");
    // The stored name is pasted into the SQL text, so a case must not put a single quote in it.
    Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'" + c.stored + "',1,''),(2,'Annex',1,'')");
    // Annex shares player A with Hall, so a delete by player name without the zone would take A
    // from both and fail the check on zone 2.
    Exec("insert into zoneplayer(zoneid,playername) values (1,'A'),(1,'B'),(2,'A'),(2,'C')");
    EXPECT_EQ(Run("UPDATEAVAILABLEDEVICES", Params({{"ZONENAME", c.zone}}) + c.players), c.reply);
    EXPECT_EQ(Rows("select playername from zoneplayer where zoneid=1 order by playername"), c.hall);
    EXPECT_EQ(Rows("select playername from zoneplayer where zoneid=2 order by playername"), (TRows{{"A"}, {"C"}}))
        << "another zone's players are not touched";
  }
}

TEST_F(ZoneCommands, UpdateAvailableDevicesTakesAListOfTwentyThousand) {
  Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,'')");
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("P" + std::to_string(i));
  EXPECT_EQ(Run("UPDATEAVAILABLEDEVICES", Params({{"ZONENAME", "Hall"}}) + Players("20000", names)), kZoneOK);
  // The names compare as text, so P9999 is the largest although P19999 has the higher number. All
  // names differ, so a count of 20000 means that none was lost.
  EXPECT_EQ(Rows("select count(*), min(playername), max(playername) from zoneplayer where zoneid=1"),
            (TRows{{"20000", "P0", "P9999"}}));
}

// Cisco zones and their phones have their own tables and keys, apart from the ordinary zones, and
// the update has to turn phone names into keys. The list offers phones the asked zone does not
// hold: for A these are R and S.
TEST_F(ZoneCommands, CiscoZonePhonesListAndUpdate) {
  Exec("insert into ciscozone(ciscozoneid,zonename) values (1,'A'),(2,'B')");
  Exec("insert into ciscophone(ciscophoneid,phonename) values (1,'P'),(2,'Q'),(3,'R'),(4,'S')");
  Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1),(1,2),(2,1)");
  const std::string notFound =
      R"(<STATUS OSTATUS="E" CODE="-1107" MESSAGE="WARNING: Zone Nowhere not found"></STATUS>)";

  struct ListCase {
    const char* name;
    const char* zone;
    // When off, the reply ends after the active phones, without even a count. LISTAVAILABLEDEVICES
    // differs here: with nothing enabled it still answers an available count of 0.
    bool cisco;
    std::string reply;
  } lists[] = {
      {"Cisco enabled", "A", true,
       R"(<ACTIVECOUNT>2</ACTIVECOUNT><ACTIVEDEVICE PLAYERNAME="P"></ACTIVEDEVICE>)"
       R"(<ACTIVEDEVICE PLAYERNAME="Q"></ACTIVEDEVICE><AVAILABLECOUNT>2</AVAILABLECOUNT>)"
       R"(<AVAILABLEDEVICE PLAYERNAME="R"></AVAILABLEDEVICE><AVAILABLEDEVICE PLAYERNAME="S"></AVAILABLEDEVICE>)"},
      {"Cisco disabled: no available part", "A", false,
       R"(<ACTIVECOUNT>2</ACTIVECOUNT><ACTIVEDEVICE PLAYERNAME="P"></ACTIVEDEVICE>)"
       R"(<ACTIVEDEVICE PLAYERNAME="Q"></ACTIVEDEVICE>)"},
      {"missing Cisco zone", "Nowhere", true, notFound},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableCisco(c.cisco);
    EXPECT_EQ(Run("LISTAVAILABLEPHONES", Params({{"ZONENAME", c.zone}})), c.reply);
  }

  // P leaves A but stays in B; R joins; a name no phone has adds nothing.
  EXPECT_EQ(Run("UPDATEAVAILABLEPHONES", Params({{"ZONENAME", "A"}}) + Players("4", {"Q", "R", "Ghost", "R"})), kZoneOK);
  // Phones 1, 2 and 3 are P, Q and R. The request's count of 4 covers its entries, the unknown
  // Ghost and the second R included, but only Q and R become rows for zone 1. Zone 2 keeps its row
  // for P.
  EXPECT_EQ(Rows("select ciscozoneid,ciscophoneid from ciscophonezone order by ciscozoneid,ciscophoneid"),
            (TRows{{"1", "2"}, {"1", "3"}, {"2", "1"}}));
  EXPECT_EQ(Run("UPDATEAVAILABLEPHONES", Params({{"ZONENAME", "Nowhere"}}) + Players("0", {})), notFound);
  EXPECT_EQ(Run("UPDATEAVAILABLEPHONES", Params({{"ZONENAME", "B"}}) + Players("0", {})), kZoneOK);
  // Emptying B removes its one row and leaves A's two alone.
  EXPECT_EQ(Rows("select ciscozoneid,ciscophoneid from ciscophonezone order by ciscozoneid,ciscophoneid"),
            (TRows{{"1", "2"}, {"1", "3"}}));
}

// Command names are matched exactly, so "listzones" and "AddZone" are as unknown as an empty name.
// The reply must have been cleared, because Run fills it beforehand.
TEST_F(ZoneCommands, UnknownCommandLeavesTheReplyEmpty) {
  Exec("insert into zone(zonename,enabled,sipcode) values ('Hall',1,'')");
  for (const char* command : {"NOSUCHCOMMAND", "listzones", "", "AddZone"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(command, Params({{"ZONENAME", "Hall"}})), "");
  }
  EXPECT_EQ(Zones(), (TRows{{"Hall", "1", ""}}));
}

// The command routers answer these with their error status.
TEST_F(ZoneCommands, MalformedRequestsAndFailedReadsThrowAndChangeNothing) {
  Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,'')");
  // Gives the device cases something to lose. When three entries are promised and only B and C
  // follow, A must still be there, so the list has to be read in full before anything is deleted.
  Exec("insert into zoneplayer(zoneid,playername) values (1,'A')");
  Exec("insert into ciscozone(ciscozoneid,zonename) values (1,'CZ')");
  Exec("insert into ciscophone(ciscophoneid,phonename) values (1,'P')");
  // The same for the phones: CZ must keep P when the count is not a number.
  Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1)");
  const std::string hall = Params({{"ZONENAME", "Hall"}});
  struct Case {
    const char* name;
    const char* command;
    std::string after;
  } cases[] = {
      {"ADDZONE without PARAMETERS", "ADDZONE", ""},
      {"DELETEZONE without PARAMETERS", "DELETEZONE", ""},
      {"RENAMEZONE without PARAMETERS", "RENAMEZONE", ""},
      {"GETZONE without PARAMETERS", "GETZONE", ""},
      {"count not a number", "UPDATEAVAILABLEDEVICES", hall + Players("two", {"B", "C"})},
      {"empty count", "UPDATEAVAILABLEDEVICES", hall + Players("", {})},
      {"negative count", "UPDATEAVAILABLEDEVICES", hall + Players("-1", {})},
      {"fewer entries than the count", "UPDATEAVAILABLEDEVICES", hall + Players("3", {"B", "C"})},
      {"no PLAYERS element", "UPDATEAVAILABLEDEVICES", hall},
      {"phones: count not a number", "UPDATEAVAILABLEPHONES", Params({{"ZONENAME", "CZ"}}) + Players("x", {})},
  };
  // Taken once for all cases. None may change anything, so each must find the tables in this
  // state.
  const std::string before = State();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Run(c.command, c.after), EXmlRequestError);
    EXPECT_EQ(State(), before);
  }

  // A read that cannot run must not pass for an empty result.
  Exec("alter table zoneplayer rename to zoneplayer_gone");
  EXPECT_THROW(Run("LISTZONEDEVICES", hall), EDatabaseError);
  EXPECT_THROW(Run("GETZONEDEVICETYPES", hall), EDatabaseError);
}

// A change the machine refuses names the cause, which the operator can
// mend; the engine's page limit stands in for a full disk.
TEST_F(ZoneCommands, ChangeRefusedForAFullDiskNamesTheCause) {
  // A single zone row might still fit on a page the file already has. The trigger makes each
  // insert write 200000 bytes more, which is over three pages even at SQLite's largest page size
  // of 65536, so the file has to grow.
  Exec("create table filler(b blob)");
  Exec("CREATE TRIGGER grow AFTER INSERT ON zone BEGIN INSERT INTO filler VALUES (zeroblob(200000)); END");
  // Read after the table and trigger exist, so the limit set from it equals the current size and
  // leaves no page to add.
  const TRows pages = Rows("PRAGMA page_count");
  // SQLite keeps this limit for each connection, so it is set on the one that runs the command;
  // the raw handle is not held to it.
  db_->Connection().Exec("PRAGMA max_page_count=" + pages.at(0).at(0));
  const std::string before = State();
  EXPECT_EQ(Run("ADDZONE", Params({{"ZONENAME", "Gym"}})),
            StatusError(-1101, "WARNING: Unable to add zone: database or disk is full (No space left on device)"));
  // The filler table is not part of State; what counts here is that the zone row itself did not
  // stay behind.
  EXPECT_EQ(State(), before);
  Exec("DROP TRIGGER grow");
}

TEST_F(ZoneCommands, FailedWritesAnswerAnErrorAndRollBackTheWholeChange) {
  struct Case {
    const char* name;
    // When the trigger fires and on which table; the loop puts the rest of the statement around
    // it. It picks the step that fails, for example the delete from zone after the bells and
    // players are already gone.
    const char* trigger;
    const char* command;
    std::string after;
    std::string reply;
  } cases[] = {
      {"add", "BEFORE INSERT ON zone", "ADDZONE", Params({{"ZONENAME", "Gym"}}),
       R"(<STATUS OSTATUS="E" CODE="-1101" MESSAGE="WARNING: Unable to add zone"></STATUS>)"},
      {"delete: the last step fails after bells and players went", "BEFORE DELETE ON zone", "DELETEZONE",
       Params({{"ZONENAME", "Hall"}}),
       R"(<STATUS OSTATUS="E" CODE="-1102" MESSAGE="WARNING: Unable to delete zone"></STATUS>)"},
      {"rename", "BEFORE UPDATE ON zone", "RENAMEZONE",
       Params({{"OLDNAME", "Hall"}, {"NEWNAME", "Gym"}, {"SIPCODE", "5"}}),
       R"(<STATUS OSTATUS="E" CODE="-1103" MESSAGE="WARNING: Unable to rename zone"></STATUS>)"},
      {"devices: the insert fails after a delete", "BEFORE INSERT ON zoneplayer", "UPDATEAVAILABLEDEVICES",
       Params({{"ZONENAME", "Hall"}}) + Players("1", {"New"}),
       R"(<STATUS OSTATUS="E" CODE="-1107" MESSAGE="WARNING: Unable to update zone devices"></STATUS>)"},
      {"phones: the insert fails after a delete", "BEFORE INSERT ON ciscophonezone", "UPDATEAVAILABLEPHONES",
       Params({{"ZONENAME", "CZ"}}) + Players("1", {"Q"}),
       R"(<STATUS OSTATUS="E" CODE="-1107" MESSAGE="WARNING: Unable to update zone devices"></STATUS>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the tables that the cases seed or change, so the keys given below are free again.
    Exec("delete from zone; delete from zoneplayer; delete from scheduleitem; delete from ciscophonezone;"
         "delete from ciscozone; delete from ciscophone");
    Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,'')");
    Exec("insert into zoneplayer(zoneid,playername) values (1,'A')");
    Exec("insert into scheduleitem(scheduleid,scheduletime,zoneid) values (1,'08:00:00',1)");
    Exec("insert into ciscozone(ciscozoneid,zonename) values (1,'CZ')");
    Exec("insert into ciscophone(ciscophoneid,phonename) values (1,'P'),(2,'Q')");
    // CZ holds P and the request lists only Q, so P's row is deleted before the insert of Q is
    // refused. Hall's A and New do the same for the devices.
    Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1)");
    // Created after the seeding, which it would otherwise refuse. RAISE(ABORT) undoes only the
    // statement that failed and keeps the earlier ones of the transaction, so an unchanged State
    // proves that the command rolled back the whole change itself.
    Exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'x'); END");
    const std::string before = State();
    EXPECT_EQ(Run(c.command, c.after), c.reply);
    EXPECT_EQ(State(), before);
    // The next case seeds the same tables and creates a trigger with the same name, so this one
    // has to go first.
    Exec("DROP TRIGGER refuse");
  }
}

}  // namespace
