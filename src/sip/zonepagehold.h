// TZonePageHold: a SIP page's hold on its zone. A zone has one page at a
// time. A page that starts on a zone another page still holds (a caller
// behind a NAT whose kept words play on after the hang-up, or a caller
// still talking) asks that page to hand the zone over and waits for it,
// within a bound, before it sends anything: the old page stops its audio at
// once and ends as it would (its Polycom end packets), so the zone's
// devices hear one page end and the next begin, and nothing of the old page
// after the new one's first packet. An end packet of the old page among the
// new page's would end the new session on the phones: same channel, same
// host serial.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class TZonePageHold {
 public:
  // Takes the zone. The page holding it is asked to hand it over, and the
  // clock's sleepers are woken so it hears at once; the hand-over is
  // waited for at most bound, after which the zone is taken anyway and the
  // old page's Send is refused.
  static std::unique_ptr<TZonePageHold> Take(int zoneid, std::chrono::milliseconds bound);
  ~TZonePageHold();
  TZonePageHold(const TZonePageHold&) = delete;
  TZonePageHold& operator=(const TZonePageHold&) = delete;

  int ZoneID() const { return zoneid_; }
  // A later page asks for the zone: this page's audio stops and the page
  // ends.
  bool HandOverAsked() const;
  // Runs send while the zone is this page's, so a page that took it past
  // the bound can never be sent across; false (send not run) once it is not.
  bool Send(const std::function<void()>& send);
  // The page has ended: a page waiting for the zone goes on.
  void Release();

  struct TSlot;

 private:
  TZonePageHold(int zoneid, std::shared_ptr<TSlot> slot, uint64_t serial)
      : zoneid_(zoneid), slot_(std::move(slot)), serial_(serial) {}
  int zoneid_;
  std::shared_ptr<TSlot> slot_;
  uint64_t serial_;
};
