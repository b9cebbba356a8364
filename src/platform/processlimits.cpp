#include "platform/processlimits.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/pooledthread.h"

TDescriptorLimit RaiseDescriptorLimit() {
  TDescriptorLimit out;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return out;
  out.before = out.now = lim.rlim_cur;
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return out;
  out.now = raised.rlim_cur;
  out.raised = true;
  return out;
}

size_t CapFromDescriptors(size_t configured, double share, size_t perConnection) {
  if (configured == 0) return 0;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return configured;
  const uint64_t reserve = std::min<uint64_t>(kReservedDescriptors, lim.rlim_cur / 2);
  const uint64_t spare = lim.rlim_cur - reserve;
  const double each = static_cast<double>(std::max<size_t>(1, perConnection));
  const auto allowed = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(spare) * share / each));
  return std::min(configured, allowed);
}

void LimitRetainedMemory() {
  // Setting either threshold also stops glibc from moving them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // glibc gives every new thread a heap of its own until there are eight a
  // core, and a district's moment starts thousands of threads at once, so
  // it makes them all. Each keeps what was freed at its top below the trim
  // threshold, and no trim returns that from any heap but the first: 64
  // heaps on eight cores kept 40 MB after one lesson change. No more threads
  // allocate at once than there are cores to run them, so as many heaps.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 1L, 1024L)));
}

void ReturnFreedMemory() {
  TPooledThread::ReleaseKeptPages();
  malloc_trim(0);
}

namespace {
std::atomic<int> gWaitTableRefusal{0};
}  // namespace

bool UseSystemWideWaitTable() {
  // Not yet in the C library's headers of every supported system.
  constexpr int kFutexHash = 78;         // PR_FUTEX_HASH
  constexpr int kFutexHashSetSlots = 1;  // PR_FUTEX_HASH_SET_SLOTS; 0 slots: the system-wide table
  const bool taken = prctl(kFutexHash, kFutexHashSetSlots, 0UL, 0UL, 0UL) == 0;
  gWaitTableRefusal.store(taken ? 0 : (errno != 0 ? errno : EINVAL));
  return taken;
}

int WaitTableRefusal() { return gWaitTableRefusal.load(); }
