#include "core/shareddb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/globaldb.h"
#include "core/threaddb.h"
#include "testutil.h"

namespace {

// The shared connections and the calling thread's own are closed before the
// folder goes away.
struct TConnectionsScope {
  ~TConnectionsScope() {
    CloseSharedDatabases();
    CloseGlobalDatabase();
  }
};

std::string ProbeName(TThreadDB& db) {
  TQuery q;
  return db.DBRunQuery(q, "select name from probe") && !q.Eof() ? q.FieldByName("name").AsString() : "<none>";
}

}  // namespace

// However many short-lived threads read at once, they share a few
// connections, each lent to one thread at a time; a program folder moved
// since is read through connections on its own file.
TEST(SharedDatabase, ManyThreadsShareAFewConnections) {
  TTempAppDir dir;
  TConnectionsScope scope;
  ASSERT_TRUE(OpenGlobalDatabase());
  ASSERT_TRUE(GlobalDBRunCommandText("create table probe (id INTEGER PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(GlobalDBRunCommandText("insert into probe (name) values ('Gym')"));

  constexpr int kThreads = 32;
  constexpr int kReads = 20;
  std::mutex lock;
  std::set<const TThreadDB*> lent;
  std::atomic<int> inUse{0};
  std::atomic<int> most{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        TSharedDBLease lease;
        const int now = ++inUse;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> g(lock);
          lent.insert(&lease.db());
        }
        if (ProbeName(lease.db()) != "Gym") ++wrong;
        --inUse;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(most.load(), static_cast<int>(TSharedDBLease::kMaxConnections)) << "more connections lent at once";
  EXPECT_LE(lent.size(), TSharedDBLease::kMaxConnections) << "more connections made";

  {
    TTempAppDir moved;
    TConnectionsScope movedScope;
    ASSERT_TRUE(OpenGlobalDatabase());
    ASSERT_TRUE(GlobalDBRunCommandText("create table probe (id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE(GlobalDBRunCommandText("insert into probe (name) values ('Library')"));
    TSharedDBLease lease;
    EXPECT_EQ(ProbeName(lease.db()), "Library");
  }
}
