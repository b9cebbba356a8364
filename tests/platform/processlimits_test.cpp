#include "platform/processlimits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

TEST(ProcessLimits, ConnectionCapsFitTheDescriptorsTheProcessHas) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit below 4,096";
  struct TRestore {
    rlimit limit;
    ~TRestore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  struct TCase {
    rlim_t limit;
    size_t configured;
    double share;
    size_t perConnection;
    size_t cap;
  };
  const size_t db = kDescriptorsPerDatabaseClient;
  const TCase cases[] = {
      // The limit a service usually starts with: the web (1,000), PC client
      // (4,000) and paging (256) caps shrink to what 768 spare descriptors
      // allow, a console costing its database connection too.
      {1024, 1000, 0.25, 1, 192},
      {1024, 1000, 0.25, db, 64},
      {1024, 4000, 0.5, 1, 384},
      {1024, 256, 0.125, db, 32},
      // Enough descriptors: the configured caps stand.
      {4096, 1000, 0.25, 1, 960},
      {65536, 1000, 0.25, db, 1000},
      // No cap stays no cap.
      {1024, 0, 0.25, db, 0},
      // A small limit keeps half for the rest of the program; a tiny one
      // still lets one in.
      {300, 1000, 0.125, 1, 18},
      {64, 1000, 0.25, db, 2},
      {64, 4000, 0.5, 1, 16},
      {64, 256, 0.125, db, 1},
      {8, 1000, 0.25, db, 1},
  };
  for (const TCase& c : cases) {
    rlimit l = saved;
    l.rlim_cur = std::min(c.limit, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
    if (l.rlim_cur != c.limit) continue;
    EXPECT_EQ(CapFromDescriptors(c.configured, c.share, c.perConnection), c.cap)
        << c.limit << " " << c.configured << " " << c.perConnection;
  }
  // Every server full at once leaves the rest of the program its reserve.
  for (const rlim_t limit : {rlim_t{64}, rlim_t{1024}}) {
    rlimit l = saved;
    l.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
    const size_t used = CapFromDescriptors(1000, 0.25, db) * db + CapFromDescriptors(4000, 0.5) +
                        CapFromDescriptors(256, 0.125, db) * db;
    EXPECT_LE(used, limit - std::min<rlim_t>(kReservedDescriptors, limit / 2)) << limit;
  }
}
