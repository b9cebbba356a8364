// TMultiCastSendThread: plays one sound file to one multicast group or
// Polycom channel, or to a list of them. It joins each group on its
// configured interface, hands the RTP work to a TRTPSend (a list's runs on
// this thread; a single group's on one of its own, watched from here) and
// tears it down, then reports sendfinished.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dummy.h"
#include "platform/globalaudioconversion.h"
#include "playback/rtpsend.h"

class TUdpSocket;

// One row of table multicast.
struct TMultiCastRec {
  std::string multicastip;
  int32_t multicastport = 0;
  std::string interfaceip;
  int32_t ttl = 0;
  int32_t multicasttype = 0;   // not consulted: a channel above 0 makes a Polycom group
  int32_t polycomchannel = 0;  // 0: plain multicast; 1..25 as the user numbers them
};

// The sender's flags, shared with its owner (see TWorkerSignal).
struct TMultiCastSendState : TWorkerStopFlags {
  std::atomic<bool> sendfinished{false};  // the file was played and the RTP sender released
  std::atomic<bool> lfinished{false};     // the thread has left its body
};

// The wire channel of a user's Polycom channel (1..25 -> 26..50); 0 for a
// plain group.
int PolycomWireChannel(int userChannel);

class TMultiCastSendThread {
 public:
  // Both start the thread at once. Without rununtilstopped the thread ends
  // by itself after the file; with it, it lives until stopped. Destruction
  // stops the thread and joins it, so an owner keeps the object as long as
  // it wants to look at the flags, and may keep only State() after that.
  static std::unique_ptr<TMultiCastSendThread> CreateIt(const std::string& multicastip, int multicastport,
                                                        const std::string& interfaceip, int ttl,
                                                        const TWaveFormat& inputformat,
                                                        const TWaveFormat& outputformat,
                                                        const std::string& audiofile, bool rununtilstopped,
                                                        int polycomchannel, TPCMAudioFormat audioformat);
  static std::unique_ptr<TMultiCastSendThread> CreateMultiple(const std::vector<TMultiCastRec>& list,
                                                              const TWaveFormat& inputformat,
                                                              const TWaveFormat& outputformat,
                                                              const std::string& audiofile, bool rununtilstopped,
                                                              TPCMAudioFormat audioformat,
                                                              std::shared_ptr<TStartTicket> start = nullptr);
  ~TMultiCastSendThread();
  TMultiCastSendThread(const TMultiCastSendThread&) = delete;
  TMultiCastSendThread& operator=(const TMultiCastSendThread&) = delete;

  const std::shared_ptr<TMultiCastSendState>& State() const { return worker_.State(); }
  // Also passed on to the RTP sender at once: a bell that replaces this one
  // waits for it to end.
  void SetStopped();
  bool stopped() const { return State()->stopped.load(); }
  bool sendfinished() const { return State()->sendfinished.load(); }
  bool finished() const { return State()->lfinished.load(); }
  // Asks the thread to end and joins it.
  void TerminateAndWait() {
    State()->Terminate();
    StopSender();
    worker_.TerminateAndWait();
  }

  // When the running RTP sender's stream ends on its schedule
  // (TRTPSendState::streamEnd); 0 before it has started or without one.
  int64_t StreamEnd() const;

  // The entries handed to the RTP sender in list mode.
  const std::vector<TRTPMulticastRec>& RTPList() const { return lrtplist; }

 private:
  TMultiCastSendThread();
  // A thread with the fields both kinds have set, not yet started.
  static std::unique_ptr<TMultiCastSendThread> NewThread(const TWaveFormat& inputformat,
                                                         const TWaveFormat& outputformat,
                                                         const std::string& audiofile, bool rununtilstopped,
                                                         TPCMAudioFormat audioformat);
  void Start() {
    worker_.Start([this] { Execute(); });
  }
  void Execute();
  void ExecuteSingle();
  void ExecuteMultiple();
  bool StopRequested() const { return State()->StopRequested(); }
  // Waits for the sender's file, stops it, waits for it to let go, frees it.
  void RunSender(std::unique_ptr<TRTPSend> sender);
  // Plays a sender without a thread of its own on this thread, and frees it.
  void RunSenderHere(std::unique_ptr<TRTPSend> sender);
  // The running sender's state, which a stop of this thread reaches; null
  // when none runs.
  void SetSenderState(std::shared_ptr<TRTPSendState> state);
  void WaitUntilStopped();
  // Passes a stop on to the running RTP sender, which wakes the wait for it.
  void StopSender();

  bool lrununtilstopped = false;
  bool lmultiple = false;
  std::string lmulticastip;
  int lmulticastport = 0;
  std::string linterfaceip;
  int lttl = 0;
  int lpolycomchannel = 0;
  std::vector<TMultiCastRec> laddresslist;
  std::vector<TRTPMulticastRec> lrtplist;
  std::shared_ptr<TUdpSocket> lipm;
  std::vector<std::shared_ptr<TUdpSocket>> lipmlist;
  std::string laudiofile;
  TPCMAudioFormat laudioformat = TPCMAudioFormat::g711u;
  std::shared_ptr<TStartTicket> startTicket_;  // handed to the list's RTP sender
  TWaveFormat linputformat;
  TWaveFormat loutputformat;

  mutable std::mutex senderLock_;
  std::shared_ptr<TRTPSendState> senderState_;  // the running RTP sender's

  TWorkerThread<TMultiCastSendState> worker_;
};
