/*
 * Parses SIP destination names and carries call and stop requests from requester threads to the
 * manager. Calls wait in a first-in, first-out queue under rising ticket numbers, and takenUpTo_
 * tells requesters how far the manager has come. Stop requests bypass the queue through an atomic
 * flag, with their extension in fields_.
 */
#include "playback/sipservices.h"

#include <algorithm>

#include "platform/sharedref.h"

bool ParseSIPPlayerName(const std::string& name, std::string& extension, std::string& zoneCode) {
  const std::size_t colon = name.find(':');
  const std::size_t dash = name.find('-');
  if (colon == std::string::npos || dash == std::string::npos) return false;
  extension = dash > colon ? name.substr(colon + 1, dash - colon - 1) : std::string();
  const std::size_t next = name.find('-', dash + 1);
  // In "SIP:201-12-Gym" the colon is at 3 and the dashes at 7 and 10, which gives extension 201
  // and code 12. An empty part, as in "SIP:201--Gym", passes both tests and clears zoneCode.
  if (next != std::string::npos && next - dash - 1 <= 8) {
    const std::string code = name.substr(dash + 1, next - dash - 1);
    if (code.find_first_not_of("0123456789*#ABCDabcd") == std::string::npos) zoneCode = code;
  }
  return true;
}

bool TSIPDestRequestFields::PlayWavFilePending() const {
  std::lock_guard<std::mutex> g(lock_);
  return takenUpTo_ < lastTicket_;
}

// Tickets start at 1, which leaves 0 to mean refused. Taken returns true for 0, so a caller has to
// check for it first.
TSIPDestRequestFields::TTicket TSIPDestRequestFields::RequestCall(const TSIPDestCallRequest& request) {
  std::lock_guard<std::mutex> g(lock_);
  if (queue_.size() >= kMaxQueued) return 0;
  queue_.emplace_back(++lastTicket_, request);
  return lastTicket_;
}

bool TSIPDestRequestFields::Taken(TTicket ticket) const {
  std::lock_guard<std::mutex> g(lock_);
  return ticket <= takenUpTo_;
}

bool TSIPDestRequestFields::WithdrawRequest(TTicket ticket) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (it->first == ticket) {
      queue_.erase(it);
      // Later tickets may still wait; only an unbroken run counts as taken.
      if (queue_.empty()) takenUpTo_ = lastTicket_;
      return true;
    }
  return false;
}

void TSIPDestRequestFields::RequestStopTest(const std::string& extension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Stored before the flag is raised, or the manager could take the flag and still read the
    // previous extension.
    fields_.sendextension = extension;
  }
  stoptest_.store(true);
}

bool TSIPDestRequestFields::ServeCallRequest(const std::function<void(const TSIPDestCallRequest&)>& place) {
  std::pair<TTicket, TSIPDestCallRequest> next;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (queue_.empty()) return false;
    next = std::move(queue_.front());
    queue_.pop_front();
    if (next.second.sendextension.empty()) {
      takenUpTo_ = std::max(takenUpTo_, next.first);
      return false;
    }
  }
  // Taken even when placing throws: a request the manager cannot place must
  // not keep its requester waiting.
  struct TTake {
    TSIPDestRequestFields* self;
    const std::pair<TTicket, TSIPDestCallRequest>& r;
    ~TTake() {
      std::lock_guard<std::mutex> g(self->lock_);
      self->fields_ = r.second;
      self->fields_.sendextension.clear();
      self->takenUpTo_ = std::max(self->takenUpTo_, r.first);
    }
  } take{this, next};
  // Runs without lock_, so requesters can queue and poll while a call is being placed.
  if (place) place(next.second);
  return true;
}

// Reads and clears in one step, so a stop raised at the same moment is not lost.
bool TSIPDestRequestFields::TakeStopTest() { return stoptest_.exchange(false); }

TSIPDestCallRequest TSIPDestRequestFields::Fields() const {
  std::lock_guard<std::mutex> g(lock_);
  return fields_;
}

namespace {
TSharedRef<TSIPDestRequestFields> gManager;
}  // namespace

std::shared_ptr<TSIPDestRequestFields> SIPDestManager() { return gManager.Get(); }

void SetSIPDestManager(std::shared_ptr<TSIPDestRequestFields> manager) { gManager.Set(std::move(manager)); }

std::mutex SIPDestRequestLock;
