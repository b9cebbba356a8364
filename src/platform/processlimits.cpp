#include "platform/processlimits.h"

#include <sys/resource.h>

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
