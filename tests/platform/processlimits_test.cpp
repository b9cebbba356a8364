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
    size_t cap;
  };
  const TCase cases[] = {
      // The limit a service usually starts with: the web (1,000), PC client
      // (4,000) and paging (256) caps shrink to what 768 spare descriptors allow.
      {1024, 1000, 0.25, 192},
      {1024, 4000, 0.5, 384},
      {1024, 256, 0.125, 96},
      // Enough descriptors: the configured caps stand.
      {4096, 1000, 0.25, 960},
      {65536, 1000, 0.25, 1000},
      // No cap stays no cap; a tiny limit still lets a few in.
      {1024, 0, 0.25, 0},
      {300, 1000, 0.125, 16},
  };
  for (const TCase& c : cases) {
    rlimit l = saved;
    l.rlim_cur = std::min(c.limit, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
    if (l.rlim_cur != c.limit) continue;
    EXPECT_EQ(CapFromDescriptors(c.configured, c.share), c.cap) << c.limit << " " << c.configured;
  }
  rlimit l = saved;
  l.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
  EXPECT_LE(CapFromDescriptors(1000, 0.25) + CapFromDescriptors(4000, 0.5) + CapFromDescriptors(256, 0.125),
            1024 - kReservedDescriptors);
}
