/*
 * Passes client messages from posting threads to a reader through one shared, mutex-guarded list.
 * Posting appends a record and wakes waiters; the reader waits, then drains the whole batch in
 * order. Messages posted while no list exists are dropped.
 */
#include "core/thmessagelist.h"

#include <algorithm>
#include <utility>

#include "core/xmlenvelope.h"
#include "platform/sharedref.h"

std::size_t TTHMessageList::Add(TTHMessageRec rec) {
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(lock_);
    items_.push_back(std::move(rec));
    index = items_.size() - 1;
  }
  // Notified after the lock is released, so a woken waiter need not block on it at once.
  posted_.notify_all();
  return index;
}

std::vector<TTHMessageRec> TTHMessageList::Drain() {
  std::vector<TTHMessageRec> out;
  std::lock_guard<std::mutex> lock(lock_);
  // The swap empties the list in one step, so indexes returned by Add start again from 0.
  out.swap(items_);
  return out;
}

std::size_t TTHMessageList::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return items_.size();
}

bool TTHMessageList::WaitForMessages(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // Returns at once if records are already waiting, and removes none; false means the list was
  // still empty at the timeout.
  return posted_.wait_for(lock, timeout, [this] { return !items_.empty(); });
}

namespace {
TSharedRef<TTHMessageList> gList;
}  // namespace

void CreateMessageList() { gList.SetIfEmpty(std::make_shared<TTHMessageList>()); }

// The records go when the last holder lets go.
void FreeMessageList() { gList.Set(nullptr); }

std::shared_ptr<TTHMessageList> gthlist() { return gList.Get(); }

void PostClientMessage(const std::string& objectname, const std::string& methodname,
                       const std::string& xmlstring) {
  // The local shared_ptr keeps the list alive through Add even if FreeMessageList runs meanwhile.
  if (auto list = gthlist()) list->Add({objectname, methodname, xmlstring});
}

void PostListChanged(const char* object, const char* method) {
  PostClientMessage(object, method, BuildEvent(object, method));
}

bool CommandIsOneOf(std::string_view command, std::span<const std::string_view> commands) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}
