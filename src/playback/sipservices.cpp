#include "playback/sipservices.h"

#include "platform/sharedref.h"

bool ParseSIPPlayerName(const std::string& name, std::string& extension, std::string& zoneCode) {
  const std::size_t colon = name.find(':');
  const std::size_t dash = name.find('-');
  if (colon == std::string::npos || dash == std::string::npos) return false;
  extension = dash > colon ? name.substr(colon + 1, dash - colon - 1) : std::string();
  const std::size_t next = name.find('-', dash + 1);
  if (next != std::string::npos && next - dash - 1 <= 8) zoneCode = name.substr(dash + 1, next - dash - 1);
  return true;
}

void TSIPDestRequestFields::RequestCall(const TSIPDestCallRequest& request) {
  {
    std::lock_guard<std::mutex> g(lock_);
    fields_ = request;
  }
  playwavfile_.store(true);
}

void TSIPDestRequestFields::RequestStopTest(const std::string& extension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    fields_.sendextension = extension;
  }
  stoptest_.store(true);
}

bool TSIPDestRequestFields::ServeCallRequest(const std::function<void(const TSIPDestCallRequest&)>& place) {
  if (!playwavfile_.load()) return false;
  TSIPDestCallRequest request;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (fields_.sendextension.empty()) return false;
    request = fields_;
  }
  // Cleared even when placing throws: a request the manager cannot place must
  // not keep every later requester waiting for an idle manager.
  struct TClear {
    TSIPDestRequestFields* self;
    ~TClear() {
      {
        std::lock_guard<std::mutex> g(self->lock_);
        self->fields_.sendextension.clear();
      }
      self->playwavfile_.store(false);
    }
  } clear{this};
  if (place) place(request);
  return true;
}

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
