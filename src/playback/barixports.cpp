/*
 * Keeps one process-wide port set, copied whole in and out under a mutex.
 */
#include "playback/barixports.h"

#include <mutex>

namespace {
std::mutex gPortsLock;
TBarixPortDefaults gPorts;
}  // namespace

// The returned copy doesn't follow later changes.
TBarixPortDefaults BarixPortDefaults() {
  std::lock_guard<std::mutex> g(gPortsLock);
  return gPorts;
}

void SetBarixPortDefaults(const TBarixPortDefaults& ports) {
  std::lock_guard<std::mutex> g(gPortsLock);
  gPorts = ports;
}
