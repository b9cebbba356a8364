// A SIP destination manager as the hand-off sees it: a loop that takes call
// requests and hang-ups. A call "plays" for callLength of clock time unless it
// is hung up.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "playback/sipservices.h"

// A background loop looks about once a millisecond for a call request, then for a hang-up, and
// notes each in a list. A call is no more than an extension and an end time, and
// IsExtensionPlaying compares both with the question and the clock. lock_ guards these and the
// lists, as tests read them from other threads. The end follows the given clock while the loop
// sleeps in real time.
class TFakeSIPDestManager : public TSIPDestRequestFields {
 public:
  TFakeSIPDestManager(std::shared_ptr<TClock> clock, TClock::duration callLength)
      : clock_(std::move(clock)), callLength_(callLength) {
    loop_ = std::thread([this] {
      while (!quit_.load()) {
        ServeCallRequest([this](const TSIPDestCallRequest& r) {
          std::lock_guard<std::mutex> g(lock_);
          calls_.push_back(r);
          current_ = r.sendextension;
          // A call taken at 10 s with a length of 3 s plays until just before 13 s. A new call
          // replaces the one before, which then no longer counts as playing.
          until_ = clock_->Now() + callLength_;
        });
        if (TakeStopTest()) {
          std::lock_guard<std::mutex> g(lock_);
          hangUps_.push_back(Fields().sendextension);
          // The test for playing is a strict less-than, so an end time of now stops the call at
          // once.
          until_ = clock_->Now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~TFakeSIPDestManager() override {
    // The loop uses the members and the base class, so it must have ended before either is
    // destroyed.
    quit_ = true;
    loop_.join();
  }
  bool IsExtensionPlaying(const std::string& extension) const override {
    std::lock_guard<std::mutex> g(lock_);
    return extension == current_ && clock_->Now() < until_;
  }
  std::vector<TSIPDestCallRequest> Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  std::vector<std::string> HangUps() const {
    std::lock_guard<std::mutex> g(lock_);
    return hangUps_;
  }

 private:
  std::shared_ptr<TClock> clock_;
  TClock::duration callLength_;
  mutable std::mutex lock_;
  std::vector<TSIPDestCallRequest> calls_;
  std::vector<std::string> hangUps_;
  std::string current_;
  TClock::time_point until_{};
  std::atomic<bool> quit_{false};
  std::thread loop_;
};
