/*
 * Checks the database schema against a real SQLite file. Each test opens a fresh file and runs the
 * schema statements in order; the helpers then turn errors, query rows and column descriptions
 * into plain strings that can be compared. The tests cover a first and a repeated run, the columns
 * and their details, the way ids are assigned, which duplicates are refused, and whether a long
 * list of program statements compiles. Tests that insert rows rely on an empty database at their
 * start, since expected ids such as 1 and 2 are written out.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/dbschema.h"
#include "testutil.h"

namespace {

// A real database file in a temp program folder, closed and removed afterwards.
class SchemaDb : public ::testing::Test {
 protected:
  // If the open fails, the fatal assertion keeps the test body from running, but TearDown still
  // runs. That suits SQLite, which usually hands out a handle to be closed even when opening
  // fails.
  void SetUp() override {
    path_ = tmp_.dir() + "schema.db";
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  }
  // The connection is closed here, before the members are destroyed, so the file is no longer in
  // use when the temp folder goes. Closing a null handle does nothing.
  void TearDown() override { sqlite3_close(db_); }

  // Runs every schema statement; returns the first failure ("" when all ran).
  std::string RunSchema() {
    for (const std::string& s : SchemaStatements()) {
      // SQLite allocates the message and the caller has to free it, so it is copied into a
      // std::string before sqlite3_free.
      char* err = nullptr;
      if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The statement's text is added because the schema is a long list and an SQLite message
        // alone, such as a syntax error, doesn't tell which entry failed.
        std::string msg = std::string(err ? err : "?") + " in: " + s;
        sqlite3_free(err);
        return msg;
      }
    }
    return "";
  }

  // Executes one statement; returns "" on success, else the error text.
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    // The early return leaks nothing: on success SQLite leaves the message pointer null.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    return msg;
  }

  // Rows of a query, each row's columns joined by '|'; NULL reads as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // EXPECT is used because a fatal assertion contains a plain return and can't stand in a
    // function that returns a value. When the query doesn't compile, st stays null, the loop is
    // skipped and the caller gets an empty list along with the recorded failure.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << " in: " << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The separator goes before each column but the first, so two zeros read as "0|0" and a
        // single column stands without a bar.
        if (i) row += "|";
        // SQLite owns this text and may drop it at the next step, so it is appended to the row at
        // once. A null pointer is how a NULL value arrives.
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    // Finalizing a null statement is allowed, so the failed case needs no branch. A statement left
    // open would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(st);
    return out;
  }

  struct ColumnInfo {
    std::string type;
    bool notnull = false;
    std::string dflt;  // "NULL" when none
    // Place within the primary key, counted from 1; 0 means that the column is no part of it. A
    // key of three columns gives them 1, 2 and 3.
    int pk = 0;
  };
  // Maps column names to their descriptions. The order of the columns is lost, so tests built on
  // this don't depend on it. An unknown table gives an empty map and no error.
  std::map<std::string, ColumnInfo> Columns(const std::string& table) {
    std::map<std::string, ColumnInfo> cols;
    sqlite3_stmt* st = nullptr;
    // A table name can't be bound as a parameter here, so it is spliced in; the callers pass names
    // written out in this test.
    const std::string sql = "PRAGMA table_info(" + table + ")";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      ColumnInfo c;
      // The result columns of table_info have fixed places: 1 is the name, 2 the type, 3 the
      // not-null flag, 4 the default and 5 the place in the primary key.
      const auto* type = sqlite3_column_text(st, 2);
      c.type = type ? reinterpret_cast<const char*>(type) : "";
      c.notnull = sqlite3_column_int(st, 3) != 0;
      const auto* dflt = sqlite3_column_text(st, 4);
      // A column without a default arrives as a null pointer and becomes "NULL", which keeps it
      // apart from an empty string.
      c.dflt = dflt ? reinterpret_cast<const char*>(dflt) : "NULL";
      c.pk = sqlite3_column_int(st, 5);
      cols[reinterpret_cast<const char*>(sqlite3_column_text(st, 1))] = c;
    }
    sqlite3_finalize(st);
    return cols;
  }

  TTempAppDir tmp_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Tables whose id the database assigns, with that id column.
const std::vector<std::pair<std::string, std::string>> kAutoIdTables = {
    {"zone", "zoneid"},
    {"dayschedule", "dayscheduleid"},
    {"scheduleitem", "scheduleitemid"},
    {"calschedule", "calschedid"},
    {"soundsequence", "sequenceid"},
    {"sound", "soundid"},
    {"multicast", "multicastid"},
    {"ciscophone", "ciscophoneid"},
    {"ciscozone", "ciscozoneid"},
    {"adpaging", "adpagingid"},
    {"usbrelay", "deviceid"},
    {"anetdmessage", "messagenumber"},
    {"emclockmessage", "messagenumber"},
    {"stechmessage", "messagenumber"},
    {"notification", "notificationid"},
    {"notificationevent", "eventid"},
    {"postnotificationevent", "eventid"},
};

TEST_F(SchemaDb, SchemaEveryStatementRunsOnAFreshFile) {
  // With an empty list the loops below would pass without having checked anything.
  ASSERT_FALSE(SchemaStatements().empty());
  EXPECT_EQ(RunSchema(), "");
  for (const std::string& s : SchemaStatements()) {
    SCOPED_TRACE(s);
    // A reverse search from position 0 can only match at the start, so each line tests a prefix.
    // The guard matters because the same statements run again on a database that already has the
    // objects.
    const bool guarded = s.rfind("CREATE TABLE IF NOT EXISTS ", 0) == 0 ||
                         s.rfind("CREATE INDEX IF NOT EXISTS ", 0) == 0 ||
                         s.rfind("CREATE UNIQUE INDEX IF NOT EXISTS ", 0) == 0;
    EXPECT_TRUE(guarded) << "every statement must be safe to run on an existing database";
  }
  // Every table and index the statements name exists, and nothing else.
  const auto names = Rows(
      "select count(*) from sqlite_master where type in ('table','index') "
      "and name not like 'sqlite_%'");
  // A count query gives one row even for an empty schema; a failed query gives none, and this
  // check keeps names[0] from being read then.
  ASSERT_EQ(names.size(), 1u);
  // Each statement creates one object, so the two counts agree unless two statements name the same
  // object: the guard would then skip the second one silently. SQLite's own objects, such as
  // automatic key indexes and the sequence table, start with "sqlite_" and are left out of the
  // count.
  EXPECT_EQ(names[0], std::to_string(SchemaStatements().size()));
}

TEST_F(SchemaDb, SchemaRunningTwiceChangesNothing) {
  ASSERT_EQ(RunSchema(), "");
  // Data has to be present before the second run; otherwise a statement that dropped and rebuilt a
  // table would go unnoticed.
  ASSERT_EQ(Exec("insert into zone(zonename,enabled,sipcode) values ('Hall',true,'12')"), "");
  ASSERT_EQ(Exec("insert into multicast(multicastname,ipaddress,multicastport) "
                 "values ('m','239.1.1.1',5000)"),
            "");
  // The sql column holds the text each object was created with, so a changed definition shows up
  // as well as a missing object.
  const std::string dump = "select type,name,tbl_name,sql from sqlite_master order by name";
  const auto before = Rows(dump);
  // Joining with || gives NULL as soon as one part is NULL, so the chosen columns all have a
  // value, be it inserted or a default. The rows read "1Hall112" for the zone and "1m00" for the
  // multicast entry.
  const std::string data =
      "select zoneid||zonename||enabled||sipcode from zone "
      "union all select multicastid||multicastname||multicasttype||polycomchannel from multicast";
  const auto dataBefore = Rows(data);

  // Opening the file again puts the second run on a database read from disk, as at a later program
  // start. TearDown closes the new handle.
  sqlite3_close(db_);
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  ASSERT_EQ(RunSchema(), "");

  EXPECT_EQ(Rows(dump), before);
  EXPECT_EQ(Rows(data), dataBefore);
}

TEST_F(SchemaDb, SchemaTablesCarryTheColumnsTheHandlersUse) {
  ASSERT_EQ(RunSchema(), "");
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  };
  // Lists the columns that must be there. Further columns in a table are no failure, so adding one
  // needs no change here, while renaming or removing a listed one does.
  const std::vector<Case> cases = {
      {"zone", {"zoneid", "zonename", "enabled", "sipcode"}},
      {"zoneplayer", {"zoneid", "playername"}},
      {"dayschedule", {"dayscheduleid", "schedulename"}},
      {"scheduleitem",
       {"scheduleitemid", "scheduleid", "scheduletime", "zoneid", "soundfile", "sequenceid",
        "playlist", "randomfiledir", "anetdmessageid", "soundplaysecs", "emclockmessageid",
        "stechmessageid"}},
      {"standardschedule", {"weekdaynum", "dayscheduleid"}},
      {"calschedule", {"calschedid", "schedtype", "schedlen", "startdate", "enddate"}},
      {"exceptiondate", {"exceptiondate", "dayscheduleid"}},
      {"sound", {"soundid", "sequenceid", "soundfile", "timedelay"}},
      {"soundsequence", {"sequenceid", "name"}},
      {"multicast",
       {"multicastid", "multicastname", "ipaddress", "interfaceip", "multicastport", "ttl",
        "multicasttype", "polycomchannel"}},
      {"pcclient", {"clientname", "enabled", "connected"}},
      {"barix",
       {"name", "ipaddress", "connected", "enabled", "barionetmonitor", "barionetport"}},
      {"localsip",
       {"sipextension", "sippassword", "usedefaultserver", "sipserverip", "sipserverport",
        "siplocalport", "zoneid", "playconnectsoundfile", "connectsoundfile", "sipauthname",
        "sipdisplayname", "notificationid", "pageannouncefile", "pageamplification"}},
      {"allowedextensions", {"sipextension"}},
      {"sipdestination", {"extension", "name", "zone", "sipserverip", "usedefaultsipserver"}},
      {"siplocaloutext",
       {"sipextension", "sippassword", "siplocalport", "sipauthname", "sipdisplayname",
        "usedefaultsipserver"}},
      {"notification", {"notificationid", "name", "enabled", "confirm", "sipcode", "icon",
                        "caption"}},
      {"notificationevent",
       {"eventid", "notificationid", "stepnumber", "command", "zoneid", "soundfile",
        "sequenceid", "barixcommand", "sleepseconds", "repeatstep", "externalcommand"}},
      {"notifbarionet", {"notificationid", "notifdevicename", "inputnumber", "action"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const auto cols = Columns(c.table);
    // table_info reports a missing table as no rows at all, so the empty map is the only sign of
    // it. The fatal check ends the whole test at the first such table.
    ASSERT_FALSE(cols.empty()) << "table missing";
    // A non-fatal check, so one run names all the missing columns of a table.
    for (const std::string& name : c.columns) EXPECT_EQ(cols.count(name), 1u) << name;
  }
  // Both step tables are read by the same code, so they must stay alike.
  const auto actions = Columns("notificationevent");
  const auto post = Columns("postnotificationevent");
  // Equal sizes, together with every name of one table being found in the other, mean that both
  // have the same column names. A column added to one step table therefore has to be added to the
  // other. Only names and types are compared, not defaults or keys.
  ASSERT_EQ(actions.size(), post.size());
  for (const auto& [name, info] : actions) {
    SCOPED_TRACE(name);
    // Has to be fatal, because at() on the next line throws for a name that isn't there.
    ASSERT_EQ(post.count(name), 1u);
    EXPECT_EQ(post.at(name).type, info.type);
  }
}

TEST_F(SchemaDb, SchemaColumnDetailsThatBehaviourDependsOn) {
  ASSERT_EQ(RunSchema(), "");
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    // False even for the key columns below: SQLite reports this flag only where NOT NULL is
    // declared, and a primary key doesn't imply it.
    bool notnull;
    const char* dflt;
    int pk;
  };
  // The declared type decides how SQLite stores a value. In a TEXT column the zone id '05' stays
  // '05', while an INTEGER column would turn it into 5; dates such as 2024-03-05 are likewise kept
  // as written. The three sipdestination rows describe one key made of extension, server and zone,
  // in that order.
  const Case cases[] = {
      // No limit on a bell's play time unless one is given.
      {"scheduleitem", "soundplaysecs", "INTEGER", false, "-1", 0},
      {"scheduleitem", "scheduletime", "TEXT", false, "NULL", 0},
      {"multicast", "multicasttype", "INTEGER", true, "0", 0},
      {"multicast", "polycomchannel", "INTEGER", true, "0", 0},
      {"calschedule", "startdate", "TEXT", false, "NULL", 0},
      {"exceptiondate", "exceptiondate", "TEXT", false, "NULL", 0},
      // Passwords may be absent.
      {"localsip", "sippassword", "TEXT", false, "NULL", 0},
      {"siplocaloutext", "sippassword", "TEXT", false, "NULL", 0},
      {"sipdestination", "extension", "TEXT", false, "NULL", 1},
      {"sipdestination", "sipserverip", "TEXT", false, "NULL", 2},
      {"sipdestination", "zone", "TEXT", false, "NULL", 3},
      {"pcmzonecode", "zoneid", "TEXT", false, "NULL", 0},
      {"anetd", "anetdname", "TEXT", false, "NULL", 1},
      {"emclock", "name", "TEXT", false, "NULL", 1},
      {"stech", "name", "TEXT", false, "NULL", 1},
      {"dtmfzone", "zonename", "TEXT", false, "NULL", 1},
      {"zone", "zoneid", "INTEGER", false, "NULL", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    const auto cols = Columns(c.table);
    // Guards the at() below, which would throw for a missing column.
    ASSERT_EQ(cols.count(c.column), 1u);
    const ColumnInfo& info = cols.at(c.column);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.notnull, c.notnull);
    EXPECT_EQ(info.dflt, c.dflt);
    EXPECT_EQ(info.pk, c.pk);
  }
}

TEST_F(SchemaDb, SchemaAssignedIdsAreNeverReused) {
  ASSERT_EQ(RunSchema(), "");
  // Walks one table through the ids 1, 2, 3 and 4. With a plain INTEGER PRIMARY KEY SQLite takes
  // the largest existing id plus one, so the insert after deleting row 2 would get 2 again, and
  // the one after emptying the table would get 1. AUTOINCREMENT remembers the highest id ever
  // given out. Reuse would let a row elsewhere that still holds the old id point at the new entry.
  for (const auto& [table, id] : kAutoIdTables) {
    SCOPED_TRACE(table);
    // An insert of nothing but defaults fails if a column is NOT NULL without a default. Doing it
    // twice also shows that rows with unset columns don't collide in a unique key.
    ASSERT_EQ(Exec("insert into " + table + " default values"), "");
    ASSERT_EQ(Exec("insert into " + table + " default values"), "");
    EXPECT_EQ(Rows("select " + id + " from " + table + " order by " + id),
              (std::vector<std::string>{"1", "2"}));
    // Deleting the newest row must not free its id for the next insert.
    ASSERT_EQ(Exec("delete from " + table + " where " + id + "=2"), "");
    ASSERT_EQ(Exec("insert into " + table + " default values"), "");
    // 3 is the highest id so far plus one; the deleted 2 is skipped.
    EXPECT_EQ(Rows("select max(" + id + ") from " + table), (std::vector<std::string>{"3"}));
    // Nor does emptying the table.
    ASSERT_EQ(Exec("delete from " + table), "");
    ASSERT_EQ(Exec("insert into " + table + " default values"), "");
    // The table was emptied, so this single row shows that counting went on from 3.
    EXPECT_EQ(Rows("select " + id + " from " + table), (std::vector<std::string>{"4"}));
  }
  // Exactly these tables keep a sequence: a table missing here would reuse ids.
  std::vector<std::string> expected;
  // Takes the names from the same list as the loop, so a table added there is expected here
  // without further change.
  for (const auto& entry : kAutoIdTables) expected.push_back(entry.first);
  // Plain byte order, the same as SQLite's default ordering of text, so both lists can be compared
  // entry by entry.
  std::sort(expected.begin(), expected.end());
  // SQLite adds a table's row to sqlite_sequence with the first insert into it, so this query has
  // to come after the loop.
  EXPECT_EQ(Rows("select name from sqlite_sequence order by name"), expected);
}

TEST_F(SchemaDb, SchemaConstraintsRefuseOnlyWhatTheModelForbids) {
  ASSERT_EQ(RunSchema(), "");
  struct Case {
    const char* name;
    // Rows that must go in without error beforehand; only the statement that follows them is
    // judged.
    std::vector<std::string> setup;
    std::string statement;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"multicast: same address and port on another Polycom channel",
       {"insert into multicast(multicastname,ipaddress,multicastport,polycomchannel) "
        "values ('a','239.0.0.1',5000,0)"},
       "insert into multicast(multicastname,ipaddress,multicastport,polycomchannel) "
       "values ('b','239.0.0.1',5000,3)",
       true},
      {"multicast: same address, port and channel",
       {"insert into multicast(multicastname,ipaddress,multicastport,polycomchannel) "
        "values ('a','239.0.0.1',5000,0)"},
       "insert into multicast(multicastname,ipaddress,multicastport,polycomchannel) "
       "values ('b','239.0.0.1',5000,0)",
       false},
      {"multicast: type and channel left out take 0",
       {},
       "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl) "
       "values ('a','239.0.0.1','',5000,128)",
       true},
      // The destination handlers never write sipserverip, and the add command
      // checks only the name; two such rows must both be kept.
      {"sipdestination: same extension and zone, server never written",
       {"insert into sipdestination(extension,name,zone,usedefaultsipserver) "
        "values ('2001','A','15',true)"},
       "insert into sipdestination(extension,name,zone,usedefaultsipserver) "
       "values ('2001','B','15',true)",
       true},
      {"sipdestination: same extension, server and zone",
       {"insert into sipdestination(extension,name,zone,sipserverip) "
        "values ('2001','A','15','10.0.0.1')"},
       "insert into sipdestination(extension,name,zone,sipserverip) "
       "values ('2001','B','15','10.0.0.1')",
       false},
      // Device families add their zones without a name check.
      {"zone: a second zone of the same name",
       {"insert into zone(zonename,enabled) values ('SIP:2001-A',true)"},
       "insert into zone(zonename,enabled) values ('SIP:2001-A',true)",
       true},
      {"zoneplayer: the same player twice", {"insert into zoneplayer values (1,'MCAST:a')"},
       "insert into zoneplayer values (1,'MCAST:a')", true},
      {"pcmzonecode: repeated codes of one zone",
       {"insert into pcmzonecode(zonecode,zonenotes,zoneid) values ('1','','05')"},
       "insert into pcmzonecode(zonecode,zonenotes,zoneid) values ('1','','05')", true},
      {"anetd: a second group of the same name",
       {"insert into anetd(anetdname,ipaddress) values ('g','10.0.0.5')"},
       "insert into anetd(anetdname,ipaddress) values ('g','10.0.0.6')", false},
      {"dtmfzone: a second row for the same zone name",
       {"insert into dtmfzone(zoneid,zonename) values (1,'Gym')"},
       "insert into dtmfzone(zoneid,zonename) values (2,'Gym')", false},
      {"scheduleitem: a sequence bell with no file and no limit",
       {},
       "insert into scheduleitem(scheduleid,zoneid,scheduletime,sequenceid,soundfile) "
       "values (1,1,'08:15:00',3,'')",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside a transaction a savepoint opens one, so the rows of a case can be undone and the
    // next case starts with empty tables.
    ASSERT_EQ(Exec("savepoint t"), "");
    for (const std::string& s : c.setup) ASSERT_EQ(Exec(s), "");
    // A refused insert undoes only itself. The transaction and the setup rows stay, so the
    // rollback below works for both outcomes.
    const std::string err = Exec(c.statement);
    if (c.accepted) {
      EXPECT_EQ(err, "");
    } else {
      // Looking for this text, not just for some error, keeps a misspelt column from passing as a
      // refusal. SQLite uses the same words when the key is a primary key.
      EXPECT_NE(err.find("UNIQUE constraint failed"), std::string::npos) << err;
    }
    // Rolling back to a savepoint undoes the rows but leaves the savepoint open. The release that
    // follows removes it and, as it is the outermost one, ends the transaction with nothing left
    // to commit.
    ASSERT_EQ(Exec("rollback to t"), "");
    ASSERT_EQ(Exec("release t"), "");
  }
  // Defaults land as the readers expect them.
  ASSERT_EQ(Exec("insert into scheduleitem(scheduleid) values (1)"), "");
  ASSERT_EQ(Exec("insert into multicast(multicastname) values ('x')"), "");
  // -1 means no limit on the play time. A 0 or NULL here would reach readers that expect -1.
  EXPECT_EQ(Rows("select soundplaysecs from scheduleitem"), (std::vector<std::string>{"-1"}));
  // The cases above only show that the insert without type and channel is accepted; this shows the
  // values it gets.
  EXPECT_EQ(Rows("select multicasttype,polycomchannel from multicast"),
            (std::vector<std::string>{"0|0"}));
}

// The statements the command handlers, threads and start-up run, with the
// ids they splice in filled with a number. Each must compile against the
// schema: a misspelt table or column fails here, not at the first bell.
// A column that two joined tables share must be qualified in SQLite (it is an
// "ambiguous column name" error), so the joins below name their table.
TEST_F(SchemaDb, SchemaAcceptsTheStatementsTheProgramRuns) {
  // Tables are needed but no rows. Preparing a statement resolves its table and column names
  // without running it, so parameters such as :zonename may stay unbound and the inserts and
  // updates change nothing.
  ASSERT_EQ(RunSchema(), "");
  // Add a statement here when the program gets a new one, with any spliced-in id written as a
  // number. In the patterns on soundfile, the doubled backslash of the C++ text reaches SQLite as
  // a single one. Without an ESCAPE clause it is an ordinary character there, so the pattern
  // matches texts that contain a backslash, and "not like" picks those without one.
  const char* const statements[] = {
      // start-up
      "select calschedid from calschedule",
      "insert into calschedule(schedlen,startdate) values (7,'2024-03-05')",
      "select distinct zoneid from notificationevent where zoneid not in (select zoneid from zone)",
      "select max(zoneid) maxzoneid from zone where zonename=''",
      "update notificationevent set zoneid=1 where zoneid=2",
      "select scheduleitemid,soundfile from scheduleitem,dayschedule where schedulename='Demo "
      "Schedule' and scheduleitem.scheduleid=dayschedule.dayscheduleid and soundfile not like "
      "'%\\%' and soundfile<>''",
      "select soundid,soundfile from sound,soundsequence where name='Demo - Class Change' and "
      "sound.sequenceid=soundsequence.sequenceid and soundfile not like '%\\%' and soundfile<>''",
      // schedules and the generator
      "select dayscheduleid from exceptiondate where exceptiondate=:pday",
      "select schedlen,startdate from calschedule",
      "select dayscheduleid from standardschedule where weekdaynum=3",
      "select scheduletime,zoneid,soundfile,scheduleid,scheduleitemid,sequenceid,playlist,"
      "randomfiledir,anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid from "
      "scheduleitem where scheduleid=1",
      "select zonename from zone where zone.zoneid=1",
      "select count(*) cnt from scheduleitem where scheduleitemid=1",
      "select scheduleitemid,scheduleid,scheduletime,zonename,soundfile,scheduleitem.sequenceid,seq.name,"
      "playlist,randomfiledir,anetdmessageid,soundplaysecs from scheduleitem, zone left outer "
      "join soundsequence seq on (scheduleitem.sequenceid=seq.sequenceid) where scheduleid=1",
      "select distinct(zonename) zonename from scheduleitem, zone where scheduleid=1",
      "select text,speed,loops,priority,color,font from anetdmessage where "
      "messagenumber=:messagenumber;",
      "select text,tonealarm,color,messageoption,duration from emclockmessage where "
      "messagenumber=:messagenumber;",
      "select text,color,font,speed,inmode,outmode,pause,displaylife,wordwrap from stechmessage "
      "where messagenumber=:messagenumber;",
      "insert into dayschedule(schedulename) values (:schedulename)",
      "update dayschedule set schedulename=:newname where schedulename=:oldname;",
      "insert into scheduleitem(scheduleid,zoneid,scheduletime,sequenceid,soundfile,playlist,"
      "randomfiledir,anetdmessageid,soundplaysecs) values (:dayscheduleid,:newzoneid,"
      ":scheduletime,:sequenceid,:soundfile,:playlist,:randomfiledir,:anetdmessageid,"
      ":soundplaysecs);",
      "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,randomfiledir,"
      "playlist,anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid) values "
      "(1,'08:00:00',1,'',-1,'','',0,-1,0,0)",
      "select weekdaynum,dayschedule.dayscheduleid,schedulename from standardschedule,dayschedule where "
      "standardschedule.dayscheduleid=dayschedule.dayscheduleid",
      "select schedtype,schedlen,startdate,enddate from calschedule;",
      "update calschedule set schedlen=:schedlen,startdate=:cdate",
      "insert into standardschedule(weekdaynum,dayscheduleid) values (1,2)",
      "select exceptiondate,exceptiondate.dayscheduleid,schedulename from exceptiondate,"
      "dayschedule where exceptiondate>=:startdt and exceptiondate<=:enddt and "
      "exceptiondate.dayscheduleid=dayschedule.dayscheduleid",
      "insert into exceptiondate(exceptiondate,dayscheduleid) values (:exceptiondt,-1)",
      "delete from exceptiondate where exceptiondate>=:sdate and exceptiondate<=:edate ",
      // zones and sequences
      "select zoneid,zonename,enabled,sipcode from zone order by zonename;",
      "insert into zone(zonename,enabled,sipcode) values (:zonename,true,:sipcode);",
      "update zone set zonename=:newname,sipcode=:sipcode where zonename=:oldname;",
      "insert into zoneplayer(zoneid,playername) values (1,'x')",
      "update zoneplayer set playername=:newplayername where playername=:oldplayername;",
      "select cp.phonename phonename,cpz.ciscophoneid ciscophoneid from ciscophonezone cpz,"
      "ciscophone cp where cpz.ciscozoneid=1",
      "insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,2)",
      "select zonecode,zonenotes from pcmzonecode where zoneid=:zoneid;",
      "insert into pcmzonecode(zonecode,zonenotes,zoneid) values (:zonecode,:note,:zoneid)",
      "select soundid,sequenceid,soundfile,timedelay from sound where sequenceid=1",
      "insert into soundsequence(name) values (:name);",
      "insert into sound(sequenceid,soundfile,timedelay) values (1,:soundfile,5)",
      "update sound set soundfile=:soundfile,timedelay=5 where soundid=1",
      // PC clients and paging stations
      "update pcclient set connected=false;",
      "INSERT into pcclient(clientname,enabled,connected) values (:clientid,true,true);",
      "SELECT clientname,connected from pcclient order by clientname;",
      "select caption from notification where enabled=true order by caption",
      "select icon from notification where caption=:caption",
      // devices
      "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from "
      "multicast where multicastname=:multicastname",
      "SELECT multicastname,ipaddress,polycomchannel,multicastid from multicast order by "
      "multicastname;",
      "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
      "polycomchannel) values (:multicastname,:ipaddress,:interfaceip,:multicastport,:ttl,"
      ":multicasttype,:polycomchannel);",
      "select multicastaddress,multicastport,interface,ttl,volume,ciscozoneid from ciscozone "
      "where zonename=:zonename",
      "select cp.phoneip phoneip,cp.phoneuser phoneuser,cp.phonepassword phonepassword, "
      "cp.phonevolume from ciscophonezone cpz, ciscophone cp where cpz.ciscozoneid=:ciscozoneid "
      "and cp.ciscophoneid=cpz.ciscophoneid",
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,"
      "phonevolume) values (:phonename,:phoneextension,:phoneip,:phoneusername,:phonepassword,"
      ":phonevolume);",
      "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
      "(:zonename,:multicastaddress,:multicastport,:interfaceip,:ttl,:volume);",
      "SELECT extension,device,zone.zoneid,zonename from adpaging,zone where adpaging.zoneid=zone.zoneid"
      " order by device,extension;",
      "update adpaging set extension=:newextension,device=:newdevice,zoneid=:zoneid where "
      "adpagingid=:adpagingid;",
      "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values "
      "(:clientname,:ipaddress,false,true,false,12302);",
      "SELECT name,ipaddress,connected,barionetmonitor,barionetport from barix order by name;",
      "select deviceid,serialnumber,relaycount from usbrelay order by deviceid;",
      "insert into usbrelay(serialnumber,relaycount) values (:serialnumber,4)",
      "SELECT zp.playername from zoneplayer zp, zone z where z.zonename=:zonename and "
      "zp.playername like 'USB Relay%%' and zp.zoneid=z.zoneid;",
      "insert into dtmfzone(zoneid,zonename,dtmfdigits,phonenumber,serialnumber) values "
      "(1,:zonename,:dtmfdigits,:phonenumber,:serialnumber);",
      "insert into anetd(anetdname,ipaddress,interfaceip,anetdport,ttl,audioformat,password) "
      "values (:anetdname,:ipaddress,:interfaceip,:anetdport,:ttl,:audioformat,:password);",
      "update emclock set name=:newname,ipaddress=:ipaddress,port=:port,"
      "displaygroups=:displaygroups where name=:oldname;",
      "update stech set name=:newname,ipaddress=:ipaddress where name=:oldname;",
      // SIP
      "insert into localsip(sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,"
      "siplocalport,zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,"
      "notificationid,pageannouncefile,pageamplification) values (:sipextension,:sippassword,"
      ":usedefaultserver,:sipserverip,:sipserverport,:siplocalport,:zoneid,:playconnectsoundfile,"
      ":connectsoundfile,:sipauthname,:sipdisplayname,:notificationid,:pageannouncefile,"
      ":pageamplification)",
      "select max(siplocalport) mport from localsip;",
      "insert into allowedextensions(sipextension) values (:extension);",
      "insert into siplocaloutext(sipextension,sippassword,siplocalport,sipauthname,"
      "sipdisplayname,usedefaultsipserver) values (:sipextension,:sippassword,:siplocalport,"
      ":sipauthname,:sipdisplayname,true);",
      "select sipextension,sippassword,siplocalport,sipauthname,sipdisplayname from siplocaloutext"
      " order by sipextension;",
      "insert into sipdestination(extension,name,zone,usedefaultsipserver) values (:extension,"
      ":name,:zone,true);",
      "update sipdestination set extension=:newextension,name=:name,zone=:zone where "
      "extension=:oldextension and zone=:oldzone;",
      // notifications
      "select nf.notificationid,name,action from notifbarionet nb,notification nf where "
      "notifdevicename=:name and inputnumber=:inputnumber and nf.notificationid=nb.notificationid",
      "select sipcode,name from notification where sipcode<>'';",
      "insert into notification(name,enabled,confirm,sipcode,icon,caption) values (:name,:enabled,"
      ":confirm,:sipcode,:icon,:caption)",
      "insert into notifbarionet(notifdevicename,inputnumber,notificationid,action) values (:name,"
      ":inputnumber,:notificationid,:action)",
      "select eventid,stepnumber,command,pe.zoneid,zonename,soundfile,sequenceid,barixcommand,"
      "sleepseconds,repeatstep,externalcommand from postnotificationevent pe,zone where "
      "notificationid=:notificationid and zone.zoneid=pe.zoneid order by stepnumber",
      "insert into anetdmessage(text,speed,loops,maxseconds,pauseseconds,priority,splitting,color,"
      "font,additional) values (:text,:speed,:loops,:maxseconds,:pauseseconds,:priority,"
      ":splitting,:color,:font,:additional)",
      "update emclockmessage set text=:text,tonealarm=:tonealarm,color=:color,"
      "messageoption=:messageoption,duration=:duration where messagenumber=:messageid",
      "update stechmessage set text=:sttext,color=:stcolor,font=:stfont,speed=:stspeed,"
      "inmode=:stinmode,outmode=:stoutmode,pause=:stpause,displaylife=:stdisplaylife,"
      "wordwrap=:wordwrap where messagenumber=:stmessagenumber",
      "select exceptiondate.dayscheduleid dayid,schedulename from exceptiondate,dayschedule where "
      "exceptiondate=:exceptiondt and exceptiondate.dayscheduleid=dayschedule.dayscheduleid",
      "select phonename from ciscophonezone cpz,ciscophone cp where cpz.ciscozoneid=1 and "
      "cp.ciscophoneid=cpz.ciscophoneid",
      "select max(stepnumber) stepnumber from notificationevent,notification where "
      "notification.name=:notificationname and "
      "notificationevent.notificationid=notification.notificationid;",
      "SELECT zp.playername pname from zone z,zoneplayer zp where z.zonename=:zonename and "
      "zp.zoneid=z.zoneid;",
      "update postnotificationevent  set stepnumber=stepnumber-1 where "
      "notificationid=:notificationid and stepnumber>2",
  };
  for (const char* sql : statements) {
    // Puts the statement into the failure output; SQLite's message names the unknown column or
    // table but not the query it came from.
    SCOPED_TRACE(sql);
    sqlite3_stmt* st = nullptr;
    // The length -1 makes SQLite read up to the terminating zero. The check isn't fatal, so one
    // run reports every statement that no longer fits the schema.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // After a failed prepare st is null, and finalizing null does nothing.
    sqlite3_finalize(st);
  }
}

}  // namespace
