// TZonePageHold: a SIP page's hold on its zone. A zone has one page at a
// time, and it is the newest page asked for: a page that starts on a zone
// another page still holds (a caller behind a NAT whose kept words play on
// after the hang-up, or a caller still talking) asks that page to hand the
// zone over and waits for it, within a bound, before it sends anything: the
// old page stops its audio at once and ends as it would (its Polycom end
// packets), so the zone's devices hear one page end and the next begin, and
// nothing of the old page after the new one's first packet. An end packet
// of the old page among the new page's would end the new session on the
// phones: same channel, same host serial.
//
// A page asked for while another one waits for the zone takes that one's
// place: the waiting page gives up without ever holding the zone, so the
// last caller to key a zone is the one heard, however close together the
// pages came.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class TZonePageHold {
 public:
  // Asks for the zone. The page holding it is asked to hand it over, and
  // the clock's sleepers are woken so it hears at once. Returns once the
  // zone is this page's: the holder let it go, or the bound (on the
  // process clock) ran out and the holder's Send is refused from then on.
  // Returns at once, without the zone, when a later page asks for it
  // meanwhile: the hold is then one that HandOverAsked.
  static std::unique_ptr<TZonePageHold> Take(int zoneid, std::chrono::milliseconds bound);
  ~TZonePageHold();
  TZonePageHold(const TZonePageHold&) = delete;
  TZonePageHold& operator=(const TZonePageHold&) = delete;

  int ZoneID() const { return zoneid_; }
  // A later page asked for the zone: this page's audio stops and the page
  // ends (also true of a page that never got the zone).
  bool HandOverAsked() const;
  // Runs send while the zone is this page's, so a page that lost it can
  // never be sent across; false (send not run) once it is not.
  bool Send(const std::function<void()>& send);
  // The page has ended: the page waiting for the zone goes on.
  void Release();

  struct TSlot;

 private:
  TZonePageHold(int zoneid, std::shared_ptr<TSlot> slot, uint64_t serial)
      : zoneid_(zoneid), slot_(std::move(slot)), serial_(serial) {}
  int zoneid_;
  std::shared_ptr<TSlot> slot_;
  uint64_t serial_;
};
