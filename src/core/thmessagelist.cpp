#include "core/thmessagelist.h"

#include <utility>

std::size_t TTHMessageList::Add(TTHMessageRec rec) {
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(lock_);
    items_.push_back(std::move(rec));
    index = items_.size() - 1;
  }
  posted_.notify_all();
  return index;
}

std::vector<TTHMessageRec> TTHMessageList::Drain() {
  std::vector<TTHMessageRec> out;
  std::lock_guard<std::mutex> lock(lock_);
  out.swap(items_);
  return out;
}

std::size_t TTHMessageList::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return items_.size();
}

bool TTHMessageList::WaitForMessages(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return posted_.wait_for(lock, timeout, [this] { return !items_.empty(); });
}

namespace {
std::mutex gListLock;
std::shared_ptr<TTHMessageList> gList;
}  // namespace

void CreateMessageList() {
  auto list = std::make_shared<TTHMessageList>();
  std::lock_guard<std::mutex> lock(gListLock);
  if (!gList) gList = std::move(list);
}

void FreeMessageList() {
  std::shared_ptr<TTHMessageList> old;
  {
    std::lock_guard<std::mutex> lock(gListLock);
    old.swap(gList);
  }
  // The records go when the last holder lets go, outside the lock.
}

std::shared_ptr<TTHMessageList> gthlist() {
  std::lock_guard<std::mutex> lock(gListLock);
  return gList;
}

void PostClientMessage(const std::string& objectname, const std::string& methodname,
                       const std::string& xmlstring) {
  if (auto list = gthlist()) list->Add({objectname, methodname, xmlstring});
}
