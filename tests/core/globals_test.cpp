/*
 * Checks that SetAppDir adds a trailing slash only when the path lacks one.
 */
#include <gtest/gtest.h>

#include "core/globals.h"

TEST(ProcessState, AppDirAlwaysEndsWithSlash) {
  const std::string saved = gAppDir();
  SetAppDir("/tmp/x");
  EXPECT_EQ(gAppDir(), "/tmp/x/");
  SetAppDir("/tmp/y/");
  EXPECT_EQ(gAppDir(), "/tmp/y/");
  SetAppDir(saved);
}
