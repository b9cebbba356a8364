/*
 * Numbers the database sessions, builds the database path and passes log lines on to an optional
 * observer.
 */
#include "core/dbsession.h"

#include <mutex>

#include "core/globals.h"
#include "core/thlogging.h"

namespace {
std::mutex gSessionLock;
long gSessionCounter = 0;

std::mutex gObserverLock;
std::function<void(const std::string&)> gObserver;
}  // namespace

std::string CreateDBSession() {
  std::lock_guard<std::mutex> lock(gSessionLock);
  ++gSessionCounter;
  return "AccountSession" + std::to_string(gSessionCounter);
}

std::string DatabaseFilePath() { return gAppDir() + "data/carrowind.db"; }

void DBLog(std::string_view text) {
  WriteLog(text);
  // The observer is copied under the lock and called after it is released, so it may itself call
  // DBLog or SetDatabaseLogObserver without deadlocking.
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(gObserverLock);
    observer = gObserver;
  }
  if (observer) observer(std::string(text));
}

void SetDatabaseLogObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(gObserverLock);
  gObserver = std::move(observer);
}
