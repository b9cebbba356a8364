// Limits the process runs under. A service manager usually starts the
// program with a soft limit of 1,024 descriptors while allowing far more;
// every connection, database file and sound file takes one.
#pragma once

#include <cstdint>

struct TDescriptorLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit in force after the call
  bool raised = false;
};

// Raises the soft RLIMIT_NOFILE to the hard limit. Nothing changes when it
// cannot (now stays before).
TDescriptorLimit RaiseDescriptorLimit();
