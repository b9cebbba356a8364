/*
 * Exercises the global database connection, of which each thread has its own: what opening it
 * creates, cleans up and reports, and how the query and command routines signal failure. Each test
 * sets up a temporary program folder first and the closing scope second, then opens the database
 * through the program's own routines. Where the stored result matters, a separate raw connection
 * reads the same file, so a check does not rely on the routines under test.
 */
#include "core/globaldb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/dbschema.h"
#include "core/dbtestutil.h"
#include "core/threaddb.h"
#include "testutil.h"

namespace {

// Closes the calling thread's global connection before the folder goes away.
struct TGlobalDBOnlyScope {
  // Locals are destroyed in reverse order, so a test must declare this scope after its TTempAppDir
  // for the close to come first.
  ~TGlobalDBOnlyScope() { CloseGlobalDatabase(); }
};

// Takes the table names from the schema statements themselves, so a new table is checked without a
// change here. A statement that goes on with "zones (id" after the prefix gives "zones"; other
// statements are skipped.
std::vector<std::string> SchemaTableNames() {
  std::vector<std::string> names;
  const std::string head = "CREATE TABLE IF NOT EXISTS ";
  for (const auto& sql : SchemaStatements()) {
    // The length test must come first, because std::equal reads head.size() characters of sql
    // without checking its end. The casts are needed because toupper is undefined for negative
    // char values.
    if (sql.size() <= head.size() || !std::equal(head.begin(), head.end(), sql.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        }))
      continue;
    // With neither a space nor a parenthesis after the name, end is npos and substr cuts the huge
    // count down to the rest of the text.
    const size_t end = sql.find_first_of(" (", head.size());
    names.push_back(sql.substr(head.size(), end - head.size()));
  }
  return names;
}

}  // namespace

TEST(DatabaseGlobal, FreshFolderGetsEveryTableAndOneCalendarRowOfToday) {
  TTempAppDir dir;
  TGlobalDBOnlyScope scope;
  // Fixes the local date, so the calendar row's start date can be compared with 2025-01-09.
  TLocalClockScope clock(2025, 1, 9);
  TLogCapture log;

  ASSERT_TRUE(OpenGlobalDatabase());
  TRawDb raw(DatabaseFilePath());
  const auto tables = SchemaTableNames();
  // Without this an empty list would let the loop below pass without checking a table.
  ASSERT_FALSE(tables.empty());
  for (const auto& t : tables) EXPECT_TRUE(raw.HasTable(t)) << t;
  EXPECT_EQ(raw.Rows("select schedlen, startdate from calschedule"),
            (std::vector<std::vector<std::string>>{{"7", "2025-01-09"}}));
  EXPECT_EQ(raw.Scalar("PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(raw.Scalar("PRAGMA journal_mode"), "wal");
  // Every commit of the program's own connections waits for the disk (2: FULL).
  TQuery sync;
  // SQLite keeps the journal mode in the file, but synchronous belongs to a connection, so it has
  // to be asked through the program's own one and not through raw.
  ASSERT_TRUE(GlobalDBRunQuery(sync, "PRAGMA synchronous"));
  EXPECT_EQ(sync.FieldByName("synchronous").AsInteger(), 2);
  EXPECT_EQ(log.Text(), "");

  const std::string before = raw.Dump();
  ASSERT_TRUE(OpenGlobalDatabase());
  EXPECT_EQ(raw.Dump(), before) << "a second start changes nothing";
}

TEST(DatabaseGlobal, TempFolderIsCreatedAndEmptiedOfFiles) {
  struct Case {
    const char* name;
    bool makeTemp;
  };
  const Case cases[] = {{"missing temp folder", false}, {"stale files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    TGlobalDBOnlyScope scope;
    const auto temp = dir.path() / "temp";
    if (c.makeTemp) {
      WriteFileText(temp / "stale1.tmp", "x");
      WriteFileText(temp / "stale2", "y");
      WriteFileText(temp / "keep" / "inner.tmp", "z");
    }
    ASSERT_TRUE(OpenGlobalDatabase());
    ASSERT_TRUE(std::filesystem::is_directory(temp));
    EXPECT_FALSE(std::filesystem::exists(temp / "stale1.tmp"));
    EXPECT_FALSE(std::filesystem::exists(temp / "stale2"));
    // Only files go; folders and what they hold stay.
    EXPECT_EQ(std::filesystem::exists(temp / "keep" / "inner.tmp"), c.makeTemp);
  }
}

TEST(DatabaseGlobal, DatabaseThatCannotBeOpenedIsReported) {
  TTempAppDir dir;
  TGlobalDBOnlyScope scope;
  // A plain file of this name keeps the folder from being created, which makes the open fail
  // whatever rights the test runs with.
  WriteFileText(dir.path() / "data", "a file where the data folder belongs");
  TLogCapture log;
  EXPECT_FALSE(OpenGlobalDatabase());
  EXPECT_NE(log.Text().find("Database: "), std::string::npos) << log.Text();
}

TEST(DatabaseGlobal, EachThreadReadsThroughItsOwnConnection) {
  TTempAppDir dir;
  TGlobalDBOnlyScope scope;
  ASSERT_TRUE(OpenGlobalDatabase());
  // A table of the test's own, so the test does not depend on the schema's columns.
  ASSERT_TRUE(GlobalDBRunCommandText("create table probe (id INTEGER PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(GlobalDBRunCommandText("insert into probe (name) values ('Gym')"));

  const std::string mainSession = GlobalDB().SessionName();
  EXPECT_EQ(GlobalDB().DatabaseName(), "carrowind");
  std::string otherSession;
  std::string otherName;
  // The thread writes plain strings of the enclosing function, so they may be read only after
  // join.
  std::thread other([&] {
    otherSession = GlobalDB().SessionName();
    TQuery q;
    if (GlobalDBRunQuery(q, "select name from probe")) otherName = q.FieldByName("name").AsString();
  });
  other.join();
  EXPECT_NE(otherSession, mainSession);
  EXPECT_EQ(otherName, "Gym");

  CloseGlobalDatabase();
  EXPECT_NE(GlobalDB().SessionName(), mainSession) << "a closed connection is made anew on next use";
}

TEST(DatabaseGlobal, RoutinesReportFailuresTruthfully) {
  TTempAppDir dir;
  TGlobalDBOnlyScope scope;
  ASSERT_TRUE(OpenGlobalDatabase());
  // A table of the test's own, so the test does not depend on the schema's columns.
  ASSERT_TRUE(GlobalDBRunCommandText("create table probe (id INTEGER PRIMARY KEY, name TEXT)"));
  TRawDb raw(DatabaseFilePath());
  TLogCapture log;

  TQuery bad("select nosuchcolumn from probe where name=:name");
  bad.Bind("name", "Gym");
  EXPECT_FALSE(GlobalDBOpenDataset(bad));
  // Must be an ASSERT, since the next line reads the first log line.
  ASSERT_EQ(log.Lines().size(), 1u) << "no parameter lines for the global reads: " << log.Text();
  EXPECT_TRUE(StartsWith(log.Lines()[0], "Error running qry: select nosuchcolumn"));

  TQuery ins("insert into probe (id, name) values (1, :name)");
  ins.Bind("name", "Gym");
  EXPECT_TRUE(GlobalDBRunCommand(ins));
  EXPECT_FALSE(GlobalDBRunCommand(ins)) << "same key again";
  EXPECT_TRUE(StartsWith(log.Lines().back(), "Database Error: "));
  EXPECT_FALSE(GlobalDBRunCommandText("insert into probe (id, name) values (1, 'x')"));
  TQuery q;
  // GlobalDBExecSQL throws where the RunCommand routines return false for the same duplicate key.
  EXPECT_THROW(GlobalDBExecSQL(q, "insert into probe (id, name) values (1, 'x')"), EDatabaseError);
  EXPECT_EQ(raw.Scalar("select group_concat(name) from probe"), "Gym");

  TQuery read("select name from probe");
  ASSERT_TRUE(GlobalDBOpenDataset(read));
  EXPECT_EQ(read.FieldByName("name").AsString(), "Gym");
  {
    TShuttingDownScope shutdown;
    // During shutdown a read reports success but fetches nothing: the dataset is left closed, or
    // at its end. True is therefore no proof of rows.
    EXPECT_TRUE(GlobalDBOpenDataset(read));
    EXPECT_FALSE(read.Active());
    EXPECT_TRUE(GlobalDBRunQuery(read, "select name from probe"));
    EXPECT_TRUE(read.Eof());
    // Shutdown also skips a command given as text, and returns false, while a prepared TQuery
    // command is still carried out. That is why the final list is "Gym,Written".
    EXPECT_FALSE(GlobalDBRunCommandText("insert into probe (name) values ('Skipped')"));
    TQuery write("insert into probe (name) values ('Written')");
    EXPECT_TRUE(GlobalDBRunCommand(write));
  }
  EXPECT_EQ(raw.Scalar("select group_concat(name) from probe"), "Gym,Written");
}
