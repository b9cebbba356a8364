// What the rest of the server needs of SIP telephony before the SIP managers
// themselves: the parser of "SIP:" player and zone names, and the request
// fields through which bells, recorded intercom, PCM zone commands and device
// tests hand a call to the SIP destination manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Splits a SIP destination name such as "SIP:201-12-Gym": extension := the
// text between the first ":" and the first "-" (empty when that "-" stands
// before the ":"); zoneCode := the text between that "-" and the next one,
// only when a next "-" exists and the text between is at most 8 characters
// and made only of DTMF characters (0-9, *, #, A-D), since it is keyed into
// the call (otherwise zoneCode keeps what the caller put in it). False, with both
// outputs untouched, when the name holds no ":" or no "-".
bool ParseSIPPlayerName(const std::string& name, std::string& extension, std::string& zoneCode);

// One call handed to the SIP destination manager.
struct TSIPDestCallRequest {
  std::string sendsoundfile;  // played into the call, passed on unchanged
  std::string sendextension;  // the destination extension to call
  std::string sendzone;       // digits sent as DTMF once answered; empty for none
  // Play the call's incoming audio on the PC's sound output instead of a
  // file; bells and recorded intercom leave it off.
  bool playincomingaudio = false;
};

// The request side of the SIP destination manager: one queue under one lock
// for every requester (bells, alerts, intercom, PCM zones, device tests).
// A requester queues its call and waits until the manager has taken it
// before it polls IsExtensionPlaying, so it never sees the state of the call
// before its own; the manager's loop takes requests one at a time, answers
// stop requests and IsExtensionPlaying. The manager thread derives from this.
class TSIPDestRequestFields {
 public:
  // Requests waiting beyond this are refused: a manager that stopped taking
  // them must not let requesters pile up without end.
  static constexpr std::size_t kMaxQueued = 64;
  using TTicket = uint64_t;

  virtual ~TSIPDestRequestFields() = default;

  // --- requester side
  // playwavfile: true while any request waits or is being placed.
  bool PlayWavFilePending() const;
  // Queues the call; the ticket says when it was taken (Taken). 0 when the
  // queue is full (nothing was queued).
  TTicket RequestCall(const TSIPDestCallRequest& request);
  // True once the manager has taken (placed or dropped) the request.
  bool Taken(TTicket ticket) const;
  // Takes a request back that the manager has not taken yet; true when it
  // was still waiting.
  bool WithdrawRequest(TTicket ticket);
  // Asks the manager to hang up the call it placed to the extension.
  void RequestStopTest(const std::string& extension);
  // True while a call to the extension is in progress.
  virtual bool IsExtensionPlaying(const std::string& extension) const = 0;

  // --- manager side
  // Takes the oldest waiting request; when it names an extension, runs place
  // with it (the request counts as taken once place returns or throws).
  // False when nothing with an extension was waiting.
  bool ServeCallRequest(const std::function<void(const TSIPDestCallRequest&)>& place);
  // True (and cleared) when a stop request came since the last call.
  bool TakeStopTest();
  bool StopTestPending() const { return stoptest_.load(); }
  // The last stop request's extension in sendextension (empty once a call
  // request was served), the other fields of the last request served.
  TSIPDestCallRequest Fields() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::pair<TTicket, TSIPDestCallRequest>> queue_;
  TTicket lastTicket_ = 0;
  TTicket takenUpTo_ = 0;
  TSIPDestCallRequest fields_;
  std::atomic<bool> stoptest_{false};
};

// The running SIP destination manager; null while SIP destinations are off.
// A reader keeps the manager alive while it uses it.
std::shared_ptr<TSIPDestRequestFields> SIPDestManager();
void SetSIPDestManager(std::shared_ptr<TSIPDestRequestFields> manager);

// Serialises a requester's whole hand-over (request, wait, stop) where it
// wants one call at a time over every path; the queue itself needs no lock
// of the caller's.
extern std::mutex SIPDestRequestLock;
