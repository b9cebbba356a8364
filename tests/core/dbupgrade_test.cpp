/*
 * Exercises the database upgrade on files shaped like an older version's. A raw sqlite connection
 * builds the old tables before the upgrade runs, and reads the result back afterwards without
 * going through the code being tested. Two tests run the whole start-up through
 * OpenGlobalDatabase, one to full success and one with a step that fails midway. The other two
 * drive TDBUpgrade directly over a TThreadDB, to check a single step or a run with nothing to
 * upgrade. The expected values depend on the exact rows inserted by MakeOldShapeDatabase, so
 * change the two together.
 */
#include "core/dbupgrade.h"

#include <gtest/gtest.h>

#include "core/dbschema.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/threaddb.h"
#include "testutil.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Tables as an older program version left them: only a few columns each, the
// old multicast key, and the demonstration data with bare sound file names.
void MakeOldShapeDatabase(TRawDb& raw, bool localsipIsBroken = false) {
  // Each row stands for one case. Schedule 1 and sequence 1 are the demonstration data, while
  // schedule 2 and sequence 2 hold bare names too and must stay as they are. Only zones 1 and 2
  // exist, so the events pointing at zones 7 and 8 are orphans.
  raw.Exec(R"(
    create table zone (zoneid INTEGER PRIMARY KEY AUTOINCREMENT, zonename TEXT);
    insert into zone (zoneid, zonename) values (1, 'Gym'), (2, 'Sound Card');
    create table dayschedule (dayscheduleid INTEGER PRIMARY KEY, schedulename TEXT);
    insert into dayschedule values (1, 'Demo Schedule'), (2, 'Normal');
    create table scheduleitem (scheduleitemid INTEGER PRIMARY KEY, scheduleid INTEGER, soundfile TEXT);
    insert into scheduleitem values (1, 1, 'bell.wav'), (2, 1, '/srv/sounds/bell.wav'), (3, 1, ''),
                                    (4, 2, 'bell.wav'), (5, 1, 'C:\snd\a.wav'), (6, 1, '5'),
                                    (7, 1, '-1'), (8, 1, 'BARIXCOMMAND:setio,1,50'), (9, 1, 'LIVEAUDIO'),
                                    (10, 1, '5.wav'), (11, 1, '-');
    create table soundsequence (sequenceid INTEGER PRIMARY KEY, name TEXT);
    insert into soundsequence values (1, 'Demo - Class Change'), (2, 'Other');
    create table sound (soundid INTEGER PRIMARY KEY, sequenceid INTEGER, soundfile TEXT);
    insert into sound values (1, 1, 'a.mp3'), (2, 2, 'b.mp3'), (3, 1, 'dir/c.mp3');
    create table notificationevent (eventid INTEGER PRIMARY KEY, zoneid INTEGER);
    insert into notificationevent values (1, 1), (2, 7), (3, 8), (4, 7);
    create table barix (barixid INTEGER PRIMARY KEY, name TEXT);
    create table notifbarionet (notifbarionetid INTEGER PRIMARY KEY);
    create table multicast (multicastid INTEGER PRIMARY KEY, ipaddress TEXT, multicastport INTEGER);
    create unique index uniqueip on multicast (ipaddress, multicastport);
    insert into multicast values (1, '239.0.0.1', 5000);
    create table siplocaloutext (siplocaloutextid INTEGER PRIMARY KEY, sipextension TEXT, sippassword TEXT);
    create table sipdestination (extension TEXT, sipserverip TEXT, PRIMARY KEY (extension, sipserverip));
  )");
  if (localsipIsBroken) {
    // A view cannot take a new column, so the first unguarded statement of the
    // SIP extension step fails.
    raw.Exec("create view localsip as select 1 as localsipid");
  } else {
    raw.Exec("create table localsip (localsipid INTEGER PRIMARY KEY, sipextension TEXT, sippassword TEXT)");
  }
}

struct TableColumns {
  const char* table;
  std::vector<std::string> columns;
};

// Columns that must be present even when the SIP extension step fails, because the steps adding
// them run before it. A column listed in the wrong group breaks the failure test.
const TableColumns kAddedByEarlySteps[] = {
    {"zone", {"sipcode"}},
    {"scheduleitem",
     {"playlist", "randomfiledir", "anetdmessageid", "soundplaysecs", "emclockmessageid", "stechmessageid"}},
    {"barix", {"barionetmonitor", "barionetport"}},
    {"notifbarionet", {"action"}},
};
// Columns added by the SIP extension step (the localsip ones) and by the steps after it.
const TableColumns kAddedByLateSteps[] = {
    {"localsip",
     {"notificationid", "playconnectsoundfile", "connectsoundfile", "zoneid", "sipauthname", "sipdisplayname",
      "pageannouncefile", "pageamplification"}},
    {"sipdestination", {"zone"}},
    {"siplocaloutext", {"sipauthname", "sipdisplayname"}},
    {"multicast", {"multicasttype", "polycomchannel"}},
};

void ExpectColumns(TRawDb& raw, const TableColumns& tc, bool present) {
  for (const auto& col : tc.columns) {
    EXPECT_EQ(raw.HasColumn(tc.table, col), present) << tc.table << "." << col;
  }
}

// Closes the global database however the test ends, including an early return from a failed
// ASSERT. Declared after the temporary directory and before the raw connection, it is destroyed
// between them: raw closes first, then the global database, then the directory goes.
struct GlobalDBScope {
  ~GlobalDBScope() { CloseGlobalDatabase(); }
};

}  // namespace

TEST(Upgrade, OldShapeDatabaseIsBroughtUpToDateAndASecondStartChangesNothing) {
  TTempAppDir dir;
  GlobalDBScope scope;
  // Fixes today's date, which the upgrade writes as the calendar's start date and which is
  // compared below.
  TLocalClockScope clock(2024, 3, 5);
  TRawDb raw(DatabaseFilePath());
  MakeOldShapeDatabase(raw);

  ASSERT_TRUE(OpenGlobalDatabase("Sound Card"));

  for (const auto& tc : kAddedByEarlySteps) ExpectColumns(raw, tc, true);
  for (const auto& tc : kAddedByLateSteps) ExpectColumns(raw, tc, true);
  // Item 1 existed before the column did, so this shows the value that old rows receive.
  EXPECT_EQ(raw.Scalar("select soundplaysecs from scheduleitem where scheduleitemid=1"), "-1");
  EXPECT_EQ(raw.Scalar("select multicasttype || '/' || polycomchannel from multicast"), "0/0");

  // The old index covers address and port only and would refuse the first insert below, so it has
  // to be gone, not just joined by the new one.
  EXPECT_EQ(raw.Scalar("select count(*) from sqlite_master where name='uniqueip'"), "0");
  EXPECT_EQ(raw.Scalar("select count(*) from sqlite_master where name='uniquerec'"), "1");
  // The same address and port may now carry another Polycom channel, but not
  // the same one twice.
  EXPECT_NO_THROW(raw.Exec("insert into multicast (ipaddress, multicastport, polycomchannel) values "
                           "('239.0.0.1', 5000, 1)"));
  EXPECT_ANY_THROW(raw.Exec("insert into multicast (ipaddress, multicastport, polycomchannel) values "
                            "('239.0.0.1', 5000, 1)"));
  raw.Exec("delete from multicast where polycomchannel=1");

  const std::string sounds = dir.dir() + "sounds/";
  // Only bare file names of schedule 1 get the directory. Items 10 and 11 show how narrow the
  // exceptions are: '5' and '-1' stay, but '5.wav' and '-' are prefixed.
  EXPECT_EQ(raw.Rows("select soundfile from scheduleitem order by scheduleitemid"),
            (Rows{{sounds + "bell.wav"}, {"/srv/sounds/bell.wav"}, {""}, {"bell.wav"}, {"C:\\snd\\a.wav"},
                  {"5"}, {"-1"}, {"BARIXCOMMAND:setio,1,50"}, {"LIVEAUDIO"}, {sounds + "5.wav"}, {sounds + "-"}}));
  EXPECT_EQ(raw.Rows("select soundfile from sound order by soundid"),
            (Rows{{sounds + "a.mp3"}, {"b.mp3"}, {"dir/c.mp3"}}));
  // Events 2, 3 and 4 pointed at the missing zones 7 and 8 and move to zone 2, 'Sound Card'; event
  // 1 keeps its valid zone.
  EXPECT_EQ(raw.Rows("select zoneid from notificationevent order by eventid"), (Rows{{"1"}, {"2"}, {"2"}, {"2"}}));
  EXPECT_EQ(raw.Rows("select schedlen, startdate from calschedule"), (Rows{{"7", "2024-03-05"}}));
  EXPECT_EQ(raw.Scalar("PRAGMA user_version"), std::to_string(kSchemaVersion));

  // The dump holds the version, all definitions and the table rows, so a path prefixed twice or a
  // second calendar row would show up as a difference.
  const std::string before = raw.Dump();
  ASSERT_TRUE(OpenGlobalDatabase("Sound Card"));
  EXPECT_EQ(raw.Dump(), before);
}

TEST(Upgrade, FailingUnguardedStepSkipsTheRestAndStartUpGoesOn) {
  TTempAppDir dir;
  GlobalDBScope scope;
  TRawDb raw(DatabaseFilePath());
  MakeOldShapeDatabase(raw, /*localsipIsBroken=*/true);
  TLogCapture log;

  ASSERT_TRUE(OpenGlobalDatabase("Sound Card"));

  EXPECT_NE(log.Text().find("DBUpgrade: UpgradeSIPExtension failed"), std::string::npos) << log.Text();
  for (const auto& tc : kAddedByEarlySteps) ExpectColumns(raw, tc, true);
  // Work done before the failing step is kept, not rolled back.
  EXPECT_EQ(raw.Scalar("select soundfile from sound where soundid=1"), dir.dir() + "sounds/a.mp3");
  // The two steps after the failing one wait for the next start.
  ExpectColumns(raw, {"sipdestination", {"zone"}}, false);
  ExpectColumns(raw, {"siplocaloutext", {"sipauthname", "sipdisplayname"}}, false);
  ExpectColumns(raw, {"multicast", {"multicasttype", "polycomchannel"}}, false);
  EXPECT_EQ(raw.Scalar("select count(*) from sqlite_master where name='uniqueip'"), "1");
  // The version stays at sqlite's default of 0.
  EXPECT_EQ(raw.Scalar("PRAGMA user_version"), "0") << "a half-done upgrade does not claim the version";

  TQuery q;
  ASSERT_TRUE(GlobalDBRunQuery(q, "select zonename from zone where zoneid=1"));
  EXPECT_EQ(q.FieldByName("zonename").AsString(), "Gym");

  // Once the fault is gone the next start finishes the job.
  raw.Exec("drop view localsip; create table localsip (localsipid INTEGER PRIMARY KEY)");
  // The replacement table has nothing but its key, so the step that failed before must now add its
  // whole set of columns.
  ASSERT_TRUE(OpenGlobalDatabase("Sound Card"));
  for (const auto& tc : kAddedByLateSteps) ExpectColumns(raw, tc, true);
  EXPECT_EQ(raw.Scalar("PRAGMA user_version"), std::to_string(kSchemaVersion));
}

TEST(Upgrade, OrphanedNotificationStepsMoveOnlyToAnExistingSoundCardZone) {
  struct Case {
    const char* name;
    std::string soundCardZoneName;
    Rows expected;
  };
  // Without a matching zone there is no valid target, so the orphans keep 7 and 8 instead of being
  // moved to a guessed zone.
  const Case cases[] = {
      {"sound-card zone found", "Sound Card", {{"1"}, {"2"}, {"2"}, {"2"}}},
      {"no name yet", "", {{"1"}, {"7"}, {"8"}, {"7"}}},
      {"name without a zone", "Haut-parleur", {{"1"}, {"7"}, {"8"}, {"7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no case sees rows already moved by the previous one.
    TTempAppDir dir;
    TRawDb raw(DatabaseFilePath());
    MakeOldShapeDatabase(raw);
    TThreadDB db;
    TDBUpgrade upgrade(db, c.soundCardZoneName);
    // Calls this one step instead of Run, so the result depends on no other step.
    upgrade.UpdateNotificationEventZones();
    EXPECT_EQ(raw.Rows("select zoneid from notificationevent order by eventid"), c.expected);
  }
}

TEST(Upgrade, StepsSkipTablesThatDoNotExist) {
  TTempAppDir dir;
  TRawDb raw(DatabaseFilePath());
  raw.Exec("create table unrelated (x)");
  TThreadDB db;
  TLogCapture log;
  TDBUpgrade upgrade(db, "Sound Card");
  EXPECT_TRUE(upgrade.Run());
  EXPECT_EQ(log.Text(), "");
  // Lists every object in the file, so a table or index created by the run would appear beside the
  // original one.
  EXPECT_EQ(raw.Scalar("select group_concat(name) from sqlite_master"), "unrelated");
}
