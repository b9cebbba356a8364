// A stand-in for the alert subsystem: records every start and stop and keeps
// the running alert the way the real one does, so a trigger's decisions can
// be checked call by call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/alertcontrol.h"

class TRecordingAlertControl : public TAlertControl {
 public:
  bool AlertActive() const override {
    std::lock_guard<std::mutex> g(lock_);
    return active_;
  }
  uint64_t StartNotification(int notificationid) override {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back("start " + std::to_string(notificationid));
    active_ = true;
    run_ = ++lastRun_;
    return run_;
  }
  uint64_t TryStartNotification(int notificationid) override {
    std::lock_guard<std::mutex> g(lock_);
    if (active_) return 0;
    calls_.push_back("start " + std::to_string(notificationid));
    active_ = true;
    run_ = ++lastRun_;
    return run_;
  }
  bool StopAlert() override {
    std::lock_guard<std::mutex> g(lock_);
    const bool was = active_;
    // A stop that finds no alert changes nothing and is not recorded.
    if (was) calls_.push_back("stop");
    active_ = false;
    run_ = 0;
    return was;
  }
  uint64_t ActiveRun() const override {
    std::lock_guard<std::mutex> g(lock_);
    return run_;
  }
  // An alert started by another trigger (a window button, a paging station).
  void StartElsewhere() {
    std::lock_guard<std::mutex> g(lock_);
    active_ = true;
    run_ = 0;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  // What triggers announced, "activated <name>" and "stopped", in order; the
  // windows' events are posted as well, as without the alert subsystem.
  void AnnounceActivated(const std::string& name) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      announcements_.push_back("activated " + name);
    }
    TAlertControl::AnnounceActivated(name);
  }
  void AnnounceStopped() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      announcements_.push_back("stopped");
    }
    TAlertControl::AnnounceStopped();
  }
  std::vector<std::string> Announcements() const {
    std::lock_guard<std::mutex> g(lock_);
    return announcements_;
  }

 private:
  mutable std::mutex lock_;
  bool active_ = false;
  uint64_t run_ = 0;
  uint64_t lastRun_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> announcements_;
};
