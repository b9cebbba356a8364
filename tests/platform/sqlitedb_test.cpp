/*
 * Checks the query layer over SQLite: finding parameter names in SQL text, binding values, reading
 * rows back and telling errors apart. A TQuery holds its SQL, parameter values and fetched rows,
 * and is handed a TSqlConnection only when Open or ExecSQL runs it. Because the rows stay with the
 * query, it can be walked and rewound while the same connection writes. Two tests need no
 * database; the others share a fixture that makes an empty table for each test.
 */
#include "platform/sqlitedb.h"

#include <gtest/gtest.h>

#include "core/dbtestutil.h"
#include "testutil.h"

namespace {

class DatabaseQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.dir() + "data/q.db";
    // SQLite creates a missing database file but not its folder, so the folder has to exist before
    // Open.
    std::filesystem::create_directories(dir_.dir() + "data");
    conn_.Open(path_, 5000);
    conn_.Exec("create table t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, f REAL, flag INTEGER)");
  }
  // Declared before the connection so that it is destroyed after it: the database closes before
  // its folder goes.
  TTempAppDir dir_;
  std::string path_;
  TSqlConnection conn_;
};

}  // namespace

TEST(DatabaseQueryParams, NamesComeFromTheSqlTextOutsideQuotesAndComments) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> expected;
  };
  // Names are expected without the colon, in the spelling of their first use: :x, :X and :x give
  // one parameter, x. A colon with no name right after it gives none.
  const Case cases[] = {
      {"plain", "select * from t where a=:a and b=:B_2", {"a", "B_2"}},
      {"repeated name once, any case", "update t set a=:x where b=:X or c=:x", {"x"}},
      {"colon inside a string literal", "select '10:30' from t where a=:a", {"a"}},
      {"doubled quote inside literal", "select 'it''s :no' from t where a=:yes", {"yes"}},
      {"quoted identifier", "select \":no\" from t where a=:yes", {"yes"}},
      {"line comment", "select 1 -- :no\n where a=:yes", {"yes"}},
      {"block comment", "select /* :no */ 1 where a=:yes", {"yes"}},
      {"lone colon", "select ': ' , a : b from t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSqlParamNames(c.sql), c.expected);
    TQuery q(c.sql);
    EXPECT_EQ(q.ParamCount(), static_cast<int>(c.expected.size()));
  }
}

TEST_F(DatabaseQueryTest, BoundValuesRoundTripUnchanged) {
  struct Case {
    const char* name;
    std::function<void(TQuery&)> bind;
    std::string asString;
    bool isNull;
    std::string paramText;
  };
  // Pasted into the insert, this text would end the literal and drop the table. Bound, it comes
  // back unchanged, and the count of t in sqlite_master after the loop is still 1.
  const std::string hostile = "x'); drop table t; --";
  // The name column has TEXT affinity, so SQLite stores numbers as text: 42 reads back as "42" and
  // true as "1". A parameter left unbound goes in as NULL, just as with BindNull.
  const Case cases[] = {
      {"std::string", [](TQuery& q) { q.Bind(":v", std::string("Gym")); }, "Gym", false, "Gym"},
      {"const char*", [](TQuery& q) { q.Bind("v", "Main Hall"); }, "Main Hall", false, "Main Hall"},
      {"quote and SQL in value", [&](TQuery& q) { q.Bind("v", hostile); }, hostile, false, hostile},
      {"int", [](TQuery& q) { q.Bind("v", 42); }, "42", false, "42"},
      {"int64", [](TQuery& q) { q.Bind("v", int64_t{9000000000}); }, "9000000000", false, "9000000000"},
      {"double", [](TQuery& q) { q.Bind("v", 2.5); }, "2.5", false, "2.5"},
      {"bool true", [](TQuery& q) { q.Bind("v", true); }, "1", false, "1"},
      {"bool false", [](TQuery& q) { q.Bind("v", false); }, "0", false, "0"},
      {"null", [](TQuery& q) { q.BindNull("v"); }, "", true, ""},
      {"unbound", [](TQuery&) {}, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_.Exec("delete from t");
    TQuery ins("insert into t (id, name) values (1, :v)");
    c.bind(ins);
    EXPECT_EQ(ins.ParamText(0), c.paramText);
    ins.ExecSQL(conn_);
    TQuery sel("select name from t where id=1");
    sel.Open(conn_);
    ASSERT_FALSE(sel.Eof());
    EXPECT_EQ(sel.FieldByName("NAME").AsString(), c.asString);
    EXPECT_EQ(sel.FieldByName("name").IsNull(), c.isNull);
  }
  EXPECT_EQ(TRawDb(path_).Scalar("select count(*) from sqlite_master where name='t'"), "1");
}

TEST(DatabaseQueryFields, ConversionsFollowTheValueKind) {
  struct Case {
    const char* name;
    TSqlValue value;
    std::string asString;
    bool asBoolean;
    bool isNumber;  // false: AsInteger and AsFloat refuse the text
    int64_t asInteger;
    double asFloat;
  };
  // Truth and number are judged separately: "True" is true as a boolean yet throws as a number. "
  // 12 " converts to 12 despite its spaces, while null and empty text give false and 0.
  const Case cases[] = {
      {"null", TSqlValue(), "", false, true, 0, 0.0},
      {"integer", TSqlValue(int64_t{7}), "7", true, true, 7, 7.0},
      {"zero", TSqlValue(int64_t{0}), "0", false, true, 0, 0.0},
      {"negative", TSqlValue(int64_t{-1}), "-1", true, true, -1, -1.0},
      {"real", TSqlValue(1.25), "1.25", true, true, 1, 1.25},
      {"numeric text", TSqlValue(std::string(" 12 ")), " 12 ", true, true, 12, 12.0},
      {"empty text", TSqlValue(std::string("")), "", false, true, 0, 0.0},
      {"text zero", TSqlValue(std::string("0")), "0", false, true, 0, 0.0},
      {"text True", TSqlValue(std::string("True")), "True", true, false, 0, 0.0},
      {"text TRUE", TSqlValue(std::string("TRUE")), "TRUE", true, false, 0, 0.0},
      {"text false", TSqlValue(std::string("false")), "false", false, false, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TField f("col", c.value);
    EXPECT_EQ(f.AsString(), c.asString);
    EXPECT_EQ(f.AsBoolean(), c.asBoolean);
    if (c.isNumber) {
      EXPECT_EQ(f.AsInteger(), c.asInteger);
      EXPECT_DOUBLE_EQ(f.AsFloat(), c.asFloat);
    } else {
      EXPECT_THROW(f.AsInteger(), EDatabaseError);
      EXPECT_THROW(f.AsFloat(), EDatabaseError);
    }
  }
}

TEST_F(DatabaseQueryTest, CursorWalksAllRowsAndCallersMayWriteMeanwhile) {
  conn_.Exec("insert into t (id, name, n) values (1,'a',10),(2,'b',20),(3,'c',30)");
  TQuery q("select id, name, n from t order by id");
  q.Open(conn_);
  EXPECT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.FieldCount(), 3);
  std::string seen;
  for (; !q.Eof(); q.Next()) {
    seen += q.FieldByName("name").AsString();
    // No statement stays open, so a write between rows neither blocks nor
    // changes the rows already read.
    TQuery upd("update t set n=n+1 where id=:id");
    upd.Bind("id", q.FieldByName("id").AsInteger());
    upd.ExecSQL(conn_);
  }
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 3) << "after the loop the last row stays current";
  // Rewinds over rows the query already holds: n still reads 10, though the table now has 11, 21
  // and 31, which sum to 63.
  q.First();
  EXPECT_EQ(q.FieldByName("n").AsInteger(), 10);
  EXPECT_EQ(TRawDb(path_).Scalar("select sum(n) from t"), "63");

  EXPECT_THROW(q.FieldByName("nosuchfield"), EDatabaseError);
  q.Close();
  EXPECT_TRUE(q.Eof());
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(q.RecordCount(), 0);

  // With no rows the columns are still known, so reading one gives null instead of throwing as an
  // unknown name does.
  TQuery empty("select id, name from t where id=-5");
  empty.Open(conn_);
  EXPECT_TRUE(empty.Eof());
  EXPECT_TRUE(empty.FieldByName("name").IsNull());
}

TEST_F(DatabaseQueryTest, ParametersKeepTheirValuesAcrossSqlChangesAndUnknownNamesThrow) {
  TQuery q("insert into t (id, name) values (:id, :name)");
  // A misspelt name fails at Bind, before it could turn into a silent NULL in the table.
  EXPECT_THROW(q.Bind("nmae", "typo"), EDatabaseError);
  q.Bind("id", 5);
  q.Bind(":name", "kept");
  // Values follow their names into the new SQL. The added :n has no value and is inserted as NULL.
  // Positions count from 0, so ParamText(1) belongs to name.
  q.SetSQL("insert into t (id, name, n) values (:id, :name, :n)");
  ASSERT_EQ(q.ParamCount(), 3);
  EXPECT_EQ(q.ParamName(2), "n");
  EXPECT_EQ(q.ParamText(1), "kept");
  q.ExecSQL(conn_);
  EXPECT_EQ(conn_.Changes(), 1);
  EXPECT_EQ(conn_.LastInsertId(), 5);
  q.ClearParams();
  EXPECT_EQ(q.ParamText(0), "");
}

TEST_F(DatabaseQueryTest, SeveralStatementsRunInOrderAndTheLastResultIsKept) {
  // One bound id serves all three statements: the insert makes row 9, the update sets its n to 7
  // and the select returns that 7. The trailing semicolon must not replace the select's rows with
  // an empty result.
  TQuery q("insert into t (id, name) values (:id, 'x'); update t set n=7 where id=:id; select n from t where id=:id;");
  q.Bind("id", 9);
  q.Open(conn_);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("n").AsInteger(), 7);
}

TEST_F(DatabaseQueryTest, ErrorsCarrySqliteMessageAndOnlyLocksAreTransient) {
  TQuery bad("select nosuchcolumn from t");
  try {
    bad.Open(conn_);
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("nosuchcolumn"), std::string::npos) << e.what();
    EXPECT_FALSE(e.IsTransient());
  }
  EXPECT_FALSE(bad.Active());

  // With no busy timeout the blocked write fails at once instead of waiting for the lock to go.
  conn_.SetBusyTimeout(0);
  TWriteLock lock(path_);
  TQuery write("insert into t (name) values ('w')");
  try {
    write.Open(conn_);
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_TRUE(e.IsTransient()) << e.what();
  }
  lock.Release();
  // The same query object runs again after its failure, so a caller can retry a transient error
  // without building a new one.
  EXPECT_NO_THROW(write.Open(conn_));
}
