#include "core/shareddb.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/dbsession.h"
#include "core/threaddb.h"

namespace {

struct TPool {
  std::mutex lock;
  std::condition_variable returned;
  std::vector<std::unique_ptr<TThreadDB>> idle;
  std::size_t lent = 0;
  std::string path;  // the file the idle connections are open on
};

TPool& Pool() {
  static TPool* pool = new TPool();  // outlives every thread that may still give one back
  return *pool;
}

}  // namespace

TSharedDBLease::TSharedDBLease() {
  TPool& p = Pool();
  const std::string path = DatabaseFilePath();
  {
    std::unique_lock<std::mutex> l(p.lock);
    // Connections made for another program folder (tests move it) are not
    // lent again.
    if (p.path != path) {
      p.idle.clear();
      p.path = path;
    }
    p.returned.wait(l, [&] { return !p.idle.empty() || p.lent + p.idle.size() < kMaxConnections; });
    ++p.lent;
    if (!p.idle.empty()) {
      db_ = std::move(p.idle.back());
      p.idle.pop_back();
      return;
    }
  }
  // Opened outside the lock: an open can wait on the file.
  try {
    db_ = std::make_unique<TThreadDB>();
  } catch (...) {
    std::lock_guard<std::mutex> l(p.lock);
    --p.lent;
    p.returned.notify_one();
    throw;
  }
}

TSharedDBLease::~TSharedDBLease() {
  TPool& p = Pool();
  std::unique_ptr<TThreadDB> closing;
  {
    std::lock_guard<std::mutex> l(p.lock);
    --p.lent;
    if (db_->Connected() && p.path == DatabaseFilePath())
      p.idle.push_back(std::move(db_));
    else
      closing = std::move(db_);  // reopened by the next borrower instead
  }
  p.returned.notify_one();
}

void CloseSharedDatabases() {
  TPool& p = Pool();
  std::vector<std::unique_ptr<TThreadDB>> closing;
  {
    std::lock_guard<std::mutex> l(p.lock);
    closing.swap(p.idle);
  }
}
