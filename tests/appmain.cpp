// The main of the test programs whose fixtures drive the server through its
// command families: the families are registered as the program does at
// start-up, before any test runs.
#include <gtest/gtest.h>

#include "app/commandfamilies.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  RegisterCommandFamilies();
  return RUN_ALL_TESTS();
}
