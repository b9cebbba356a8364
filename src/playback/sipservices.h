// What the rest of the server needs of SIP telephony before the SIP managers
// themselves: the parser of "SIP:" player and zone names, and the request
// fields through which bells, recorded intercom, PCM zone commands and device
// tests hand a call to the SIP destination manager.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Splits a SIP destination name such as "SIP:201-12-Gym": extension := the
// text between the first ":" and the first "-" (empty when that "-" stands
// before the ":"); zoneCode := the text between that "-" and the next one,
// only when a next "-" exists and the text between is at most 8 characters
// (otherwise zoneCode keeps what the caller put in it). False, with both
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

// The request side of the SIP destination manager: requesters write a call
// request and poll until the manager has taken it; the manager's loop takes
// requests and stop requests and answers IsExtensionPlaying. The manager
// thread derives from this.
//
// Requesters serialise themselves with SIPDestRequestLock (held from the wait
// for an idle manager until the manager has taken the request); the fields
// themselves are guarded here too, because the manager reads them from its
// own thread while a requester writes.
class TSIPDestRequestFields {
 public:
  virtual ~TSIPDestRequestFields() = default;

  // --- requester side
  // playwavfile: set from RequestCall until the manager has taken the call.
  bool PlayWavFilePending() const { return playwavfile_.load(); }
  // Writes the fields; playwavfile last, so the manager never sees a request
  // that is only half written.
  void RequestCall(const TSIPDestCallRequest& request);
  // Asks the manager to hang up the call its current sending extension placed
  // (sets sendextension and stoptest).
  void RequestStopTest(const std::string& extension);
  // True while a call to the extension is in progress.
  virtual bool IsExtensionPlaying(const std::string& extension) const = 0;

  // --- manager side
  // When a call request is pending (playwavfile set and sendextension not
  // empty) runs place with it and then clears playwavfile and sendextension,
  // so a requester that sees playwavfile clear knows its call was placed.
  // False when nothing was pending.
  bool ServeCallRequest(const std::function<void(const TSIPDestCallRequest&)>& place);
  // True (and cleared) when a stop request came since the last call.
  bool TakeStopTest();
  bool StopTestPending() const { return stoptest_.load(); }
  // A copy of the fields as they stand.
  TSIPDestCallRequest Fields() const;

 private:
  mutable std::mutex lock_;
  TSIPDestCallRequest fields_;
  std::atomic<bool> playwavfile_{false};
  std::atomic<bool> stoptest_{false};
};

// The running SIP destination manager; null while SIP destinations are off.
// A reader keeps the manager alive while it uses it.
std::shared_ptr<TSIPDestRequestFields> SIPDestManager();
void SetSIPDestManager(std::shared_ptr<TSIPDestRequestFields> manager);

// Held while a call request is handed to the SIP destination manager, from the
// wait for the manager to be idle until it has taken the request.
extern std::mutex SIPDestRequestLock;
