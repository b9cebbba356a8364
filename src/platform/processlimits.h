// Limits the process runs under. A service manager usually starts the
// program with a soft limit of 1,024 descriptors while allowing far more;
// every connection, database file and sound file takes one.
#pragma once

#include <cstddef>
#include <cstdint>

struct TDescriptorLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit in force after the call
  bool raised = false;
};

// Raises the soft RLIMIT_NOFILE to the hard limit. Nothing changes when it
// cannot (now stays before).
TDescriptorLimit RaiseDescriptorLimit();

// Descriptors left to the rest of the program (database, log, sound files,
// SIP and RTP sockets, the listeners) beside the TCP servers' connections;
// under a limit below twice this, half of the limit.
constexpr uint64_t kReservedDescriptors = 256;

// The connection cap of a server whose connections each cost perConnection
// descriptors (a socket, and a database connection's file and journal when
// it has one) and that may use share (0 to 1) of the descriptors the process
// has beyond the reserve: configured, unless the descriptors allow fewer
// (but at least 1). A configured 0 (no cap) stays 0.
size_t CapFromDescriptors(size_t configured, double share, size_t perConnection = 1);
// What a connection with a database connection of its own costs: its
// socket, the database file and the database's write-ahead journal.
constexpr size_t kDescriptorsPerDatabaseClient = 3;

// How much freed memory the allocator may keep. Left to itself, glibc raises
// its threshold for taking large blocks straight from the system to the
// largest block freed so far, and keeps up to twice that at the top of every
// thread's heap: after a flood of large frames, each connection thread's
// heap holds megabytes that no trim returns. Fixed thresholds make large
// blocks (frames, parsed requests) go back to the system when freed, and
// heaps give back what they do not use; the heaps are as many as the cores.
// Call once, before threads start.
void LimitRetainedMemory();

// Hands the allocator's free memory back to the system, that of every
// thread's heap, and the pages of the ended threads' kept stacks: what ended
// connections, large frames or a moment's bells freed, so a long-running server's footprint returns near its idle size
// after a burst instead of staying at its peak. Walks every heap under its
// lock: for a thread at rest, never one that must be on time.
void ReturnFreedMemory();

// Where the kernel keeps the threads waiting on locks and condition
// variables. Since 6.16 a process gets a table of its own sized by the
// number of cores (4 a core: 32 on eight), whatever its number of threads;
// a district's moment has thousands of bell threads waiting at once, so
// every bucket then holds hundreds of waiters and every lock hand-over,
// wake and timed-out wait walks them under the bucket's one lock. This asks
// for the system-wide table instead, as older kernels always use (sized by
// the cores too, but 256 a core). True when the kernel took it; older
// kernels have no such setting and nothing changes. Call once, before
// threads start.
bool UseSystemWideWaitTable();
// Why the last UseSystemWideWaitTable was refused (an errno value); 0 when
// it was taken or never asked for. For the log, which opens later.
int WaitTableRefusal();
