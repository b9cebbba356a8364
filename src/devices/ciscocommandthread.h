// TCiscoCommandThread: tells one Cisco IP phone, through the HTTP push
// interface of the phone, to listen to an RTP multicast group or to stop
// listening. One thread sends one request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/workerthread.h"

// One phone of a Cisco zone as the paging thread gets it.
struct TCiscoPhoneSendRecord {
  std::string ciscoip;  // address or host name; "host:port" when the phone is not on port 80
  std::string username;
  std::string password;
  int32_t volume = -1;  // -1: the zone's volume
};

struct TCiscoCommandState : TWorkerStopFlags {
  // The request was sent and answered, or the phone could not be reached.
  std::atomic<bool> finished{false};
};

// The CiscoIPPhoneExecute document of a start (RTPMRx:address:port:volume)
// or stop (RTPMRx:Stop) request, with no declaration and no white space.
std::string CiscoExecuteDocument(bool start, const std::string& multicastaddress, int multicastport, int volume);
// The request body: "XML=" followed by the document in the phones' 8-bit
// code page, not URL-encoded (the phones read it as it is).
std::string CiscoExecuteBody(const std::string& document);
// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string CiscoBase64(std::string_view bytes);
// The whole push request: the request line and five header lines of
// HTTP/1.0, an empty line and the body (its length counted in bytes of the
// 8-bit code page). The host line names the phone as stored.
std::string CiscoPushRequest(const std::string& ciscoip, const std::string& username, const std::string& password,
                             const std::string& body);

// The program is stopping: the pages and bells that end now still tell
// their phones to stop, but every command is done within
// TCiscoCommandThread::kStoppingBound of this call. A start not yet sent is
// dropped (its page is over; said once in the log); a stop still goes, and
// its wait for the command before it, its connection and its answer end
// at that bound, so a phone that hangs is given up (said in the log) and
// holds the stop no longer. ResumeCiscoCommands lets commands go without
// that bound again (a program started anew in the same process).
void CutCiscoCommands();
void ResumeCiscoCommands();

class TCiscoCommandThread {
 public:
  // The port of a phone's HTTP interface when its address names none.
  static constexpr int kPhonePort = 80;
  static constexpr std::chrono::milliseconds kConnectTimeout{1000};
  // The phone closes the connection after its answer; a phone that never does
  // is given up after this long without data.
  static constexpr std::chrono::milliseconds kReadTimeout{5000};
  // Most of a phone's answer that is read; the rest is not waited for.
  static constexpr std::size_t kMaxAnswer = 4096;

  // Longest a command waits for the one given to the phone before it (its
  // connection and its answer): a phone that holds a command longer gets
  // the next one anyway.
  static constexpr std::chrono::milliseconds kAfterBound = kConnectTimeout + 2 * kReadTimeout;
  // What the phones have of the program's stop: long enough for a phone on
  // a busy network to take its stop, short enough that a phone that hangs
  // leaves the rest of the stop its time.
  static constexpr std::chrono::milliseconds kStoppingBound{1000};
  // How often a read of a phone's answer looks whether the program stops.
  static constexpr std::chrono::milliseconds kStopLook{100};

  // Both start the thread at once. After the request the thread waits until
  // its owner sets stopped (or destroys it); destruction asks it to end and
  // joins it, which may wait for a phone that is still answering.
  // With after (the state of the command given to the same phone before),
  // the request goes once that one has finished, within kAfterBound, so
  // the phone takes them in order. A start still waiting when its owner
  // stops it is not sent (the page it was for is over), but finishes only
  // once the one before it has, so the order holds past it. A stop is
  // always sent.
  static std::unique_ptr<TCiscoCommandThread> CreateStart(
      const std::string& ciscoip, const std::string& multicastaddress, int multicastport, int volume,
      const std::string& username, const std::string& password,
      std::shared_ptr<const TCiscoCommandState> after = nullptr);
  static std::unique_ptr<TCiscoCommandThread> CreateStop(const std::string& ciscoip, const std::string& username,
                                                         const std::string& password,
                                                         std::shared_ptr<const TCiscoCommandState> after = nullptr);
  ~TCiscoCommandThread();
  TCiscoCommandThread(const TCiscoCommandThread&) = delete;
  TCiscoCommandThread& operator=(const TCiscoCommandThread&) = delete;

  const std::shared_ptr<TCiscoCommandState>& State() const { return worker_.State(); }
  void SetStopped() { State()->Stop(); }
  bool stopped() const { return State()->stopped.load(); }
  bool finished() const { return State()->finished.load(); }

 private:
  TCiscoCommandThread() = default;
  void Execute();
  // Waits for the command before this one; false when this one is not to
  // be sent.
  bool WaitForTurn();
  void Send();

  std::string lciscoip;
  std::string lmulticastaddress;
  int lmulticastport = 0;
  bool lstartcommand = false;
  std::string lusername;
  std::string lpassword;
  int lvolume = 0;
  std::shared_ptr<const TCiscoCommandState> lafter;
  TWorkerThread<TCiscoCommandState> worker_;
};
