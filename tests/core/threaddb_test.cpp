/*
 * Runs TThreadDB against a real SQLite file in a temporary application folder and checks what
 * callers depend on: return values, exceptions, log lines and the rows left in the file. Queries,
 * commands and transactions go through the object under test, while the fixture's raw connection
 * creates the table and reads the outcome back independently. Other tests hold a write lock from a
 * second connection, or leave out the data folder, to bring about busy and unreachable databases.
 * The connection tests at the end do without the fixture, because its setup needs a database that
 * opens.
 */
#include "core/threaddb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <set>

#include "core/dbtestutil.h"
#include "testutil.h"

namespace {

class ThreadDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique zone name is what later tests break to make an insert fail, and the growing
    // zoneid gives the order in which rows were inserted.
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    raw_->Exec(
        "create table zone (zoneid INTEGER PRIMARY KEY AUTOINCREMENT, zonename TEXT NOT NULL UNIQUE, "
        "sippassword TEXT)");
  }
  // Gives the names in insertion order, each closed by a semicolon, as in "Gym;Hall;"; an empty
  // table gives an empty string.
  std::string Zones() {
    std::string names;
    for (auto& r : raw_->Rows("select zonename from zone order by zoneid")) names += r[0] + ";";
    return names;
  }

  // Declared before the raw connection so that it is destroyed after it: the database is closed
  // before its folder object goes.
  TTempAppDir dir_;
  std::unique_ptr<TRawDb> raw_;
};

}  // namespace

TEST_F(ThreadDBTest, TwoThreadsHaveTheirOwnSessionsAndQueryAtTheSameTime) {
  constexpr int kRows = 50;
  // Holds both threads until each has its session, so that their inserts and queries overlap
  // instead of running one after the other.
  std::latch start(2);
  struct Result {
    std::string session, database;
    int failures = 0;
  } results[2];
  auto work = [&](int n) {
    TThreadDB db;
    results[n].session = db.SessionName();
    results[n].database = db.DatabaseName();
    start.arrive_and_wait();
    for (int i = 0; i < kRows; ++i) {
      TQuery ins("insert into zone (zonename) values (:name)");
      ins.Bind("name", "t" + std::to_string(n) + "-" + std::to_string(i));
      if (!db.DBRunCommand(ins)) ++results[n].failures;
      TQuery q;
      // The thread's own i + 1 inserts must be visible at once, while rows of the other thread may
      // raise the count further, so only a lower bound holds: at i = 4 the count is 5 or more.
      if (!db.DBRunQuery(q, "select count(*) n from zone") || q.FieldByName("n").AsInteger() < i + 1)
        ++results[n].failures;
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();

  const std::string prefix = "AccountSession";
  for (const auto& r : results) {
    // At least one digit and nothing else must follow the prefix: "AccountSession12" passes,
    // "AccountSession" alone does not.
    EXPECT_TRUE(StartsWith(r.session, prefix) && r.session.size() > prefix.size() &&
                r.session.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        << r.session;
    EXPECT_EQ(r.database, "th" + r.session);
    EXPECT_EQ(r.failures, 0);
  }
  EXPECT_NE(results[0].session, results[1].session);
  EXPECT_EQ(raw_->Scalar("select count(*) from zone"), std::to_string(2 * kRows));
}

TEST(ThreadDBSessions, NamesAreUniqueUnderConcurrentCreation) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      // Each thread appends only to its own vector, so the test needs no lock that might hide a
      // race in the naming itself.
      for (int i = 0; i < kEach; ++i) names[t].push_back(CreateDBSession());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : names) all.insert(v.begin(), v.end());
  // The set merges equal names, so a single repeat among the 1600 would make it smaller.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

// The lock is another connection's write transaction; readers are never held
// up in WAL mode, so the statement that meets it is a write that returns rows.
TEST_F(ThreadDBTest, TransientLockIsRetriedWithoutALogLine) {
  TThreadDB db;
  db.SetBusyTimeout(0);  // fail at once instead of waiting inside sqlite
  // The busy handler below is installed on the raw SQLite handle, so the connection has to be open
  // first.
  ASSERT_TRUE(db.EnsureOpen());
  TLogCapture log;
  auto lock = std::make_unique<TWriteLock>(DatabaseFilePath());

  // The first attempt meets the lock; the lock is let go while that attempt
  // still stands, and the attempt then fails as busy. Only the retry can
  // succeed, however slowly either thread runs.
  struct TGate {
    std::mutex m;
    std::condition_variable cv;
    bool hit = false;
    bool released = false;
  } gate;
  // SQLite keeps one busy handler per connection, so this one takes the place of the timeout set
  // above. It is a plain function pointer, hence the lambda captures nothing and gets the gate
  // through the void pointer.
  sqlite3_busy_handler(
      db.Connection().Handle(),
      [](void* arg, int) -> int {
        auto& g = *static_cast<TGate*>(arg);
        std::unique_lock<std::mutex> l(g.m);
        // Only the first call waits; later calls return straight away, so a busy retry would fail
        // instead of stalling.
        if (!g.hit) {
          g.hit = true;
          g.cv.notify_all();
          // Waiting gives up the mutex, which lets the releaser in. The time limit keeps a broken
          // run from hanging.
          g.cv.wait_for(l, std::chrono::seconds(60), [&g] { return g.released; });
        }
        return 0;  // busy: the statement fails now
      },
      &gate);
  std::thread releaser([&lock, &gate] {
    std::unique_lock<std::mutex> l(gate.m);
    gate.cv.wait_for(l, std::chrono::seconds(60), [&gate] { return gate.hit; });
    // The lock goes before the flag is set, so the handler cannot see released while the write
    // lock still stands.
    lock->Release();
    gate.released = true;
    gate.cv.notify_all();
  });
  TQuery q("insert into zone (zonename) values (:name) returning zoneid");
  q.Bind("name", "Gym");
  const bool ok = db.DBRunQuery(q);
  releaser.join();

  EXPECT_TRUE(gate.hit) << "the first attempt never met the lock";
  EXPECT_TRUE(ok);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("zoneid").AsString(), raw_->Scalar("select zoneid from zone where zonename='Gym'"));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ThreadDBTest, QueryFailingTwiceLogsTheTextAndEveryParameterWithSecretsHidden) {
  struct Case {
    const char* name;
    std::string sql;
    bool holdLock;
  };
  const Case cases[] = {
      {"error in the statement", "select nosuchcolumn from zone where zonename=:zonename and sippassword=:SIPPassword",
       false},
      {"lock held past the retry",
       "insert into zone (zonename, sippassword) values (:zonename, :SIPPassword) returning zoneid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TThreadDB db;
    db.SetBusyTimeout(0);
    std::unique_ptr<TWriteLock> lock;
    // The lock lasts until the end of this pass of the loop, so the retry meets it as well and the
    // query fails for good.
    if (c.holdLock) lock = std::make_unique<TWriteLock>(DatabaseFilePath());
    TLogCapture log;
    TQuery q(c.sql);
    q.Bind("zonename", "Gym");
    q.Bind("sippassword", "s3cret");

    EXPECT_FALSE(db.DBRunQuery(q));
    const auto lines = log.Lines();
    // One line for the error and one for each parameter; a line for the first attempt would make
    // more than three.
    ASSERT_EQ(lines.size(), 3u) << log.Text();
    EXPECT_TRUE(StartsWith(lines[0], "Error running qry: " + c.sql + ": ")) << lines[0];
    EXPECT_EQ(lines[1], "SQL Param[0]=Gym");
    // The statement spells the name SIPPassword and the bind sippassword, so both the binding and
    // the masking have to work across the difference in case.
    EXPECT_EQ(lines[2], "SQL Param[1]=***");
    EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
    EXPECT_EQ(raw_->Scalar("select count(*) from zone"), "0");
  }
}

TEST_F(ThreadDBTest, TextQueryFailureNamesTheTextWithoutParameterLines) {
  TThreadDB db;
  TLogCapture log;
  TQuery q;
  EXPECT_FALSE(db.DBRunQuery(q, "select nosuchcolumn from zone"));
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_TRUE(StartsWith(log.Lines()[0], "Error running qry: select nosuchcolumn from zone: "));
}

TEST_F(ThreadDBTest, ShuttingDownSkipsReadsButCommandsStillWrite) {
  raw_->Exec("insert into zone (zonename) values ('Gym')");
  TThreadDB db;
  TQuery q("select zonename from zone");
  ASSERT_TRUE(db.DBRunQuery(q));
  ASSERT_FALSE(q.Eof());
  {
    TShuttingDownScope shutdown;
    // The query still holds the row from before. Running it again must report success yet leave it
    // closed and at its end, so that a caller's loop does not go over old rows.
    EXPECT_TRUE(db.DBRunQuery(q));
    EXPECT_FALSE(q.Active());
    EXPECT_TRUE(q.Eof());
    TQuery other;
    EXPECT_TRUE(db.DBRunQuery(other, "select zonename from zone"));
    EXPECT_TRUE(other.Eof());
    EXPECT_EQ(other.RecordCount(), 0);

    // Both ways of running a command are tried, with a bound query and with plain text, and
    // Zones() below must show both rows.
    TQuery ins("insert into zone (zonename) values (:name)");
    ins.Bind("name", "Hall");
    EXPECT_TRUE(db.DBRunCommand(ins));
    EXPECT_TRUE(db.DBRunCommand("insert into zone (zonename) values ('Office')"));
  }
  EXPECT_EQ(Zones(), "Gym;Hall;Office;");
}

TEST_F(ThreadDBTest, DuplicateCheckComparesTheExactValue) {
  TThreadDB db;
  struct Case {
    const char* name;
    const char* existing;  // nullptr: empty table
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"empty table", nullptr, "Gym", false},
      {"same name", "Gym", "Gym", true},
      {"other name", "Hall", "Gym", false},
      {"other case", "gym", "Gym", false},
      {"trailing blank", "Gym ", "Gym", false},
      {"quote in the value", "O'Neil Hall", "O'Neil Hall", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_->Exec("delete from zone");
    if (c.existing) {
      TQuery ins("insert into zone (zonename) values (:name)");
      ins.Bind("name", c.existing);
      ASSERT_TRUE(db.DBRunCommand(ins));
    }
    EXPECT_EQ(db.DBDuplicateCheck("zone", "zonename", c.value), c.expected);
  }
  // An unknown field throws instead of answering false, so a check that could not run is not taken
  // for "no duplicate".
  EXPECT_THROW(db.DBDuplicateCheck("zone", "nosuchfield", "Gym"), EDatabaseError);
  // Table and field names cannot be bound as parameters, so text that is more than a name has to
  // be refused before it becomes part of a statement.
  EXPECT_THROW(db.DBDuplicateCheck("zone; drop table zone", "zonename", "Gym"), EDatabaseError);
  EXPECT_TRUE(raw_->HasTable("zone"));
}

TEST_F(ThreadDBTest, FailingCommandIsRolledBackAndReportedAsFailure) {
  raw_->Exec("insert into zone (zonename) values ('Gym')");
  TThreadDB db;
  TLogCapture log;
  // The first statement succeeds on its own; the transaction must take it back
  // when the second one breaks the unique name.
  TQuery q("insert into zone (zonename) values (:a); insert into zone (zonename) values (:b)");
  q.Bind("a", "Hall");
  q.Bind("b", "Gym");
  EXPECT_FALSE(db.DBRunCommand(q));
  EXPECT_EQ(Zones(), "Gym;");
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_TRUE(StartsWith(log.Lines()[0], "Database Error: ")) << log.Lines()[0];

  // The forms taking a query alone or text alone answer false on failure, while the form taking
  // both throws. Transaction bodies can rely on the throw to stop at the failing statement.
  EXPECT_FALSE(db.DBRunCommand("insert into zone (zonename) values ('Gym')"));
  EXPECT_THROW(db.DBRunCommand(q, "insert into zone (zonename) values ('Gym')"), EDatabaseError);

  // The connection is usable afterwards: nothing was left half open.
  q.SetSQL("insert into zone (zonename) values (:a)");
  q.Bind("a", "Hall");
  EXPECT_TRUE(db.DBRunCommand(q));
  EXPECT_EQ(db.Changes(), 1);
  EXPECT_EQ(std::to_string(db.LastInsertId()), raw_->Scalar("select zoneid from zone where zonename='Hall'"));
  EXPECT_EQ(Zones(), "Gym;Hall;");
}

TEST_F(ThreadDBTest, TransactionCommitsAllStatementsOrNone) {
  struct Case {
    const char* name;
    const char* second;  // the second zone name; "Gym" breaks the unique name
    bool throwOther;
    bool expected;
    const char* zones;
  };
  const Case cases[] = {
      {"all succeed", "Office", false, true, "Gym;Hall;Office;"},
      {"second fails", "Gym", false, false, "Gym;"},
      {"body throws another error", "Office", true, false, "Gym;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_->Exec("delete from zone; insert into zone (zonename) values ('Gym')");
    TThreadDB db;
    bool result = false;
    // Wrapped in a lambda so that the same transaction can run either under EXPECT_THROW or
    // plainly. When an exception passes through, result keeps its initial false.
    auto run = [&] {
      result = db.DBTransaction([&](TThreadDB& t) {
        TQuery q;
        t.DBRunCommand(q, "insert into zone (zonename) values ('Hall')");
        // A nested command commits into the outer transaction only.
        TQuery nested("insert into zone (zonename) values (:name)");
        nested.Bind("name", c.second);
        // The nested command only returns false, so the body has to throw to undo the first
        // insert. An EDatabaseError turns into a false result, whereas the logic_error below rolls
        // back too but reaches the caller.
        if (!t.DBRunCommand(nested)) throw EDatabaseError("second insert failed");
        if (c.throwOther) throw std::logic_error("handler fault");
      });
    };
    if (c.throwOther) {
      EXPECT_THROW(run(), std::logic_error);
    } else {
      run();
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(Zones(), c.zones);
    EXPECT_TRUE(db.DBRunCommand("insert into zone (zonename) values ('After')")) << "connection left usable";
    // However the transaction ended, its turn was given back.
    EXPECT_TRUE(DatabaseWriteTurns().Take(std::chrono::milliseconds(0)));
    // The successful Take left the turn with this thread; it is handed back so that the writes of
    // the next case can have it.
    DatabaseWriteTurns().Give();
  }
}

// Many writers at once, each waiting for its commit before the next: every
// write answered as done is in the file once the writers have closed, each
// writer's rows in the order it wrote them, and none failed for waiting too
// long behind the others.
TEST_F(ThreadDBTest, EveryWriteOfManyWritersAtOnceIsInTheFileInItsWritersOrder) {
  constexpr int kWriters = 16, kEach = 25;
  std::latch start(kWriters);
  // Each writer touches only its own element, and the vector is read after the joins, so it needs
  // no lock.
  std::vector<int> done(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      TThreadDB db;
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const bool ok = db.DBTransaction([&](TThreadDB& t) {
          TQuery q("insert into zone (zonename) values (:name)");
          q.Bind("name", std::to_string(w) + "-" + std::to_string(i));
          // Passing the query its own text selects the form that throws, so a failed insert fails
          // the transaction although the return value is ignored here.
          t.DBRunCommand(q, q.SQL());
        });
        // Counted only when DBTransaction reports success, so the total stands for writes answered
        // as done, not merely tried.
        if (ok) ++done[static_cast<size_t>(w)];
      }
    });
  for (std::thread& t : writers) t.join();
  // The fixture's connection is closed too, so the rows are read through a newly opened one rather
  // than one that was there during the writes.
  raw_.reset();
  TRawDb reopened(DatabaseFilePath());
  std::vector<int> next(kWriters, 0);
  int rows = 0;
  for (auto& r : reopened.Rows("select zonename from zone order by zoneid")) {
    const size_t dash = r[0].find('-');
    const int w = std::stoi(r[0].substr(0, dash));
    // For "3-7" the index 7 must equal next[3], which then moves on to 8. A lost, repeated or
    // misplaced row breaks the sequence.
    EXPECT_EQ(std::stoi(r[0].substr(dash + 1)), next[static_cast<size_t>(w)]++) << r[0];
    ++rows;
  }
  EXPECT_EQ(done, std::vector<int>(kWriters, kEach));
  EXPECT_EQ(rows, kWriters * kEach);
}

TEST(ThreadDBConnect, UnreachableDatabaseIsLoggedAndItsOperationsFail) {
  TTempAppDir dir;  // no data folder: the file cannot be made
  TLogCapture log;
  // A failed open does not throw from the constructor; it shows in Connected() and in one log
  // line.
  TThreadDB db;
  EXPECT_FALSE(db.Connected());
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_TRUE(StartsWith(log.Lines()[0], "ERROR: Unable to initialize thread database object: "));

  TQuery q("select 1");
  EXPECT_FALSE(db.DBRunQuery(q));
  EXPECT_FALSE(db.DBRunCommand("create table x (a)"));
  EXPECT_TRUE(StartsWith(log.Lines().back(), "Database Error Starting Transaction: ")) << log.Text();
}

// A connection whose open failed (no data folder, as with no descriptor or
// disk space left) is opened again by whichever operation comes next once
// the database can be reached: the failure is logged once, and the open
// that ends it.
TEST(ThreadDBConnect, AFailedConnectionOpensAgainWhenTheDatabaseCanBeReached) {
  struct TCase {
    const char* name;
    // The duplicate check is negated in its case because "no duplicate" is the answer that proves
    // the database was reached.
    std::function<bool(TThreadDB&)> run;  // true when it reached the database
  };
  const TCase cases[] = {
      {"query", [](TThreadDB& db) { TQuery q("select 1"); return db.DBRunQuery(q); }},
      {"query text", [](TThreadDB& db) { TQuery q; return db.DBRunQuery(q, "select 1"); }},
      {"command", [](TThreadDB& db) { return db.DBRunCommand("create table if not exists t (a)"); }},
      {"transaction",
       [](TThreadDB& db) {
         return db.DBTransaction([](TThreadDB& t) { TQuery q; t.DBRunCommand(q, "create table if not exists u (a)"); });
       }},
      {"duplicate check", [](TThreadDB& db) { return !db.DBDuplicateCheck("sqlite_master", "name", "none"); }},
  };
  for (const TCase& c : cases) {
    TTempAppDir dir;  // no data folder yet
    TLogCapture log;
    TThreadDB db;
    ASSERT_FALSE(db.Connected()) << c.name;
    bool reached = true;
    // Some operations report failure by returning false and others may throw, so both count as not
    // reached.
    try {
      reached = c.run(db);
    } catch (const std::exception&) {
      reached = false;
    }
    EXPECT_FALSE(reached) << c.name;
    // A further attempt, made on purpose while the folder is still missing, so that the log count
    // below covers repeated failures.
    EXPECT_FALSE(db.EnsureOpen()) << c.name;
    EXPECT_NE(db.OpenError(), "") << c.name;

    // Only the folder changes here. The same operation on the same object must now succeed without
    // an explicit EnsureOpen first.
    std::filesystem::create_directories(dir.path() / "data");
    EXPECT_TRUE(c.run(db)) << c.name << "\n" << log.Text();
    EXPECT_TRUE(db.Connected()) << c.name;
    EXPECT_EQ(db.OpenError(), "") << c.name;
    int again = 0, reopened = 0;
    for (const std::string& l : log.Lines()) {
      again += StartsWith(l, "ERROR: Unable to open thread database object again: ") ? 1 : 0;
      reopened += l == "Thread database object " + db.DatabaseName() + " opened again" ? 1 : 0;
    }
    // At least two reopen attempts failed above, yet one line is expected: repeats of the failure
    // stay silent. The constructor's own failure has a different text and is not counted.
    EXPECT_EQ(again, 1) << c.name << "\n" << log.Text();
    EXPECT_EQ(reopened, 1) << c.name << "\n" << log.Text();
  }
}
