// TPageDeviceHold: a SIP page's hold on the output devices it pages (a
// multicast or Polycom group, a Barix unit, a Cisco phone, a PC client).
// Each device plays one page at a time, the one keyed last: a page that
// starts takes the devices it shares with pages keyed before it at once,
// and those go on on the rest. A page keyed earlier whose start came late
// (its caller's audio was held back) goes under the pages keyed after it.
// An alarm takes its zones' devices above every page, keyed before or after
// it, until its all-clear has ended. When a page ends, its devices go
// back to the newest older page still holding on to them, so zones that
// share a phone or a group never cut each other's page: the page that ends
// sends its end packets and stops only where it still plays.
//
// A device is named by a key its kind makes ("group 239.1.1.1:5000",
// "cisco 10.0.0.7", ...): two zones with the same group or phone share one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

class TPageDeviceHold {
 public:
  enum class TRank { page, alarm };
  // Takes the devices for a page keyed at keyed (its place among the pages
  // of a device), or for an alarm (above every page); who names it in the
  // log lines of the pages it takes them from. The sleepers of the clock
  // are woken, so a page waiting for its caller's next word hears it at once.
  static std::unique_ptr<TPageDeviceHold> Take(std::string who, std::vector<std::string> devices,
                                               TClock::mono_point keyed, TRank rank = TRank::page);
  static std::unique_ptr<TPageDeviceHold> Take(std::string who, std::vector<std::string> devices) {
    return Take(std::move(who), std::move(devices), GetClock()->MonoNow());
  }
  ~TPageDeviceHold();
  TPageDeviceHold(const TPageDeviceHold&) = delete;
  TPageDeviceHold& operator=(const TPageDeviceHold&) = delete;

  const std::string& Who() const { return who_; }
  std::size_t DeviceCount() const { return devices_.size(); }
  bool Holds(const std::string& device) const;
  // Runs send while the device is this page's, so a page that lost it never
  // sends across the newer one; false (send not run) once it is not.
  bool Send(const std::string& device, const std::function<void()>& send);
  // Whether some device of the page is still its own (a page of no device
  // holds nothing).
  bool HoldsAny() const;
  // Another page took or gave back a device since the last Follow: cheap,
  // for a loop's every turn and a sleep's predicate.
  bool Changed() const;
  struct TChange {
    std::vector<std::string> lost, regained;
    // The page that holds each device of lost now, as it named itself, in
    // the order of lost.
    std::vector<std::string> takenBy;
    // Every page that holds one of this page's devices now, once each.
    std::vector<std::string> holders;
  };
  // What changed for this page since the last call (or the take). Called
  // by the page's own thread.
  TChange Follow();
  // The page has ended: its devices go back to the older pages.
  void Release();
  // Whether a page (not an alarm) plays on the device now.
  static bool PagePlaysOn(const std::string& device);

  struct TSlot;

 private:
  TPageDeviceHold() = default;
  std::string who_;
  uint64_t serial_ = 0;
  struct TDevice {
    std::string key;
    std::shared_ptr<TSlot> slot;
    bool held = false;  // as the last Follow saw it
  };
  std::vector<TDevice> devices_;
  uint64_t seenChanges_ = 0;
  bool released_ = false;
};
