/*
 * Plays one sound file over RTP from a worker thread, to a single address or to a list of them. A
 * factory fills in the fields and then starts the thread, and Execute takes the single or the list
 * path. Either path joins the multicast groups on sockets of its own, gives the sending to a
 * TRTPSend, and leaves the groups once that is done. The owner's thread and the worker share the
 * flags in State() and the running sender's state, the latter guarded by senderLock_. Whichever
 * way a play ends, sendfinished is set before lfinished.
 */
#include "playback/multicastsendthread.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/globals.h"
#include "core/thlogging.h"
#include "platform/netsocket.h"
#include "platform/realtime.h"
#include "playback/globalnetwork.h"

namespace {

constexpr int kMulticastPreDelayMs = 1000;

// A socket whose only job is to hold the group's membership on the
// interface, so switches that forward by membership carry the page.
void JoinOn(TUdpSocket& s, const std::string& group, const std::string& interfaceip) {
  // A failed join is only logged: sending to a multicast group does not need membership, so the
  // play goes on.
  try {
    s.JoinGroup(group, interfaceip);
  } catch (const ESocketError& e) {
    WriteLogExtended("MulticastSendThread: Unable to join " + group + " on " + interfaceip + ": " + e.what());
  }
}

}  // namespace

int PolycomWireChannel(int userChannel) {
  return userChannel < 1 ? 0 : userChannel + kPolycomWireChannelOffset;
}

TMultiCastSendThread::TMultiCastSendThread() = default;

TMultiCastSendThread::~TMultiCastSendThread() { TerminateAndWait(); }

std::unique_ptr<TMultiCastSendThread> TMultiCastSendThread::NewThread(const TWaveFormat& inputformat,
                                                                      const TWaveFormat& outputformat,
                                                                      const std::string& audiofile,
                                                                      bool rununtilstopped,
                                                                      TPCMAudioFormat audioformat) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<TMultiCastSendThread> t(new TMultiCastSendThread());
  t->linputformat = inputformat;
  t->loutputformat = outputformat;
  t->laudiofile = audiofile;
  t->lrununtilstopped = rununtilstopped;
  t->laudioformat = audioformat;
  return t;
}

std::unique_ptr<TMultiCastSendThread> TMultiCastSendThread::CreateIt(
    const std::string& multicastip, int multicastport, const std::string& interfaceip, int ttl,
    const TWaveFormat& inputformat, const TWaveFormat& outputformat, const std::string& audiofile,
    bool rununtilstopped, int polycomchannel, TPCMAudioFormat audioformat) {
  std::unique_ptr<TMultiCastSendThread> t =
      NewThread(inputformat, outputformat, audiofile, rununtilstopped, audioformat);
  t->lmulticastip = multicastip;
  t->lmulticastport = multicastport;
  t->linterfaceip = interfaceip;
  t->lttl = ttl;
  // Kept as the user's number; ExecuteSingle converts it, whereas CreateMultiple stores the wire
  // channel straight away.
  t->lpolycomchannel = polycomchannel;
  // Must come last: Execute reads the fields above without a lock.
  t->Start();
  return t;
}

std::unique_ptr<TMultiCastSendThread> TMultiCastSendThread::CreateMultiple(const std::vector<TMultiCastRec>& list,
                                                                           const TWaveFormat& inputformat,
                                                                           const TWaveFormat& outputformat,
                                                                           const std::string& audiofile,
                                                                           bool rununtilstopped,
                                                                           TPCMAudioFormat audioformat,
                                                                           std::shared_ptr<TStartTicket> start) {
  std::unique_ptr<TMultiCastSendThread> t =
      NewThread(inputformat, outputformat, audiofile, rununtilstopped, audioformat);
  t->lmultiple = true;
  t->laddresslist = list;
  // One entry per row and in the same order, plain unicast hosts included.
  for (const auto& e : list) {
    TRTPMulticastRec r;
    r.host = e.multicastip;
    r.port = e.multicastport;
    r.polycomchannel = PolycomWireChannel(e.polycomchannel);
    r.interfaceip = e.interfaceip;
    r.ttl = EffectiveMulticastTTL(e.ttl);
    t->lrtplist.push_back(std::move(r));
  }
  t->startTicket_ = std::move(start);
  t->Start();
  return t;
}

void TMultiCastSendThread::Execute() {
  RequestRealtimeScheduling("MulticastSendThread");
  // Catching here lets the steps below run after a failure too, so the flags still get set.
  try {
    if (lmultiple)
      ExecuteMultiple();
    else
      ExecuteSingle();
  } catch (const std::exception& e) {
    WriteLog(std::string("MulticastSendThread: ") + e.what());
  }
  // Already empty if ExecuteMultiple handed the ticket on; it still holds one only when an
  // exception came first.
  startTicket_.reset();
  // Whatever happened above, an owner waiting for the file must not wait forever.
  State()->sendfinished = true;
  State()->signal.Notify();
  // Holds even when the play failed or never began, so lfinished stays false until the owner stops
  // the thread.
  if (lrununtilstopped) WaitUntilStopped();
  State()->lfinished = true;
  State()->signal.Notify();
}

void TMultiCastSendThread::SetStopped() {
  // The flag goes up before the sender is looked for. A sender registered just after StopSender
  // found none then sees the flag in SetSenderState.
  State()->Stop();
  StopSender();
}

void TMultiCastSendThread::StopSender() {
  std::lock_guard<std::mutex> g(senderLock_);
  if (senderState_) senderState_->Stop();
}

int64_t TMultiCastSendThread::StreamEnd() const {
  // The lock guards the pointer, which the worker clears when the sender is done; from then on the
  // result is 0 again.
  std::lock_guard<std::mutex> g(senderLock_);
  return senderState_ ? senderState_->streamEnd.load() : 0;
}

void TMultiCastSendThread::WaitUntilStopped() {
  State()->signal.Wait([this] { return StopRequested() || ShuttingDown.load(); });
}

void TMultiCastSendThread::SetSenderState(std::shared_ptr<TRTPSendState> state) {
  std::lock_guard<std::mutex> g(senderLock_);
  senderState_ = std::move(state);
  // Catches a stop that came before the state was stored, when StopSender had nothing to pass it
  // to.
  if (senderState_ && StopRequested()) senderState_->Stop();
}

void TMultiCastSendThread::RunSender(std::unique_ptr<TRTPSend> sender) {
  const std::shared_ptr<TRTPSendState> rs = sender->State();
  SetSenderState(rs);
  // Both ways this wait ends are notified on the sender's signal: the file's
  // end by the sender, this thread's stop and terminate passed on to the
  // sender (StopSender). A sound plays for seconds; no wake-ups meanwhile.
  rs->signal.WaitNotified([&] { return rs->wavfinished.load() || rs->StopRequested(); });
  // Needed after a normal end of the file as well as after a stop, as the loop below waits for the
  // sender to let go. It checks lfinished again at least every 20 ms.
  rs->Stop();
  while (!rs->lfinished.load())
    rs->signal.WaitFor(std::chrono::milliseconds(20), [&] { return rs->lfinished.load(); });
  SetSenderState(nullptr);
  sender.reset();  // asks the sender to end and joins it
}

void TMultiCastSendThread::RunSenderHere(std::unique_ptr<TRTPSend> sender) {
  // This thread would only wait for a thread of the sender's: it sends
  // itself. A stop of this thread reaches the sender as before.
  SetSenderState(sender->State());
  // Blocks until the sender is done, so the lfinished wait of RunSender has no counterpart here.
  sender->RunHere();
  SetSenderState(nullptr);
  sender.reset();
}

void TMultiCastSendThread::ExecuteSingle() {
  // For a unicast address lipm stays null, which skips both the join and the leave.
  const bool isGroup = IsMulticastAddress(lmulticastip);
  if (isGroup) {
    // Two tries at most, with a wait of up to 100 ms after the first failure that a stop cuts
    // short.
    for (int attempt = 0; attempt < 2 && !lipm; ++attempt) {
      try {
        lipm = std::make_shared<TUdpSocket>();
      } catch (const std::exception& e) {
        WriteLog(std::string("MulticastSendThread: Error creating multicast thread: ") + e.what());
        if (attempt == 0)
          State()->signal.WaitFor(std::chrono::milliseconds(100), [this] { return StopRequested(); });
      }
    }
    // Without a socket nothing is played, unlike in the list path. Execute still reports
    // sendfinished.
    if (!lipm) return;
    if (!net::IsIPv4Literal(lmulticastip)) {
      WriteLog("MulticastSendThread: Multicast group is invalid");
      lipm.reset();
      return;
    }
    JoinOn(*lipm, lmulticastip, linterfaceip);
  }

  TRTPMulticastOptions options;
  options.interfaceip = linterfaceip;
  options.ttl = EffectiveMulticastTTL(lttl);
  std::unique_ptr<TRTPSend> sender;
  // User channel 3, for example, goes out on wire channel 28. The Polycom branch always sends
  // u-law and ignores laudioformat.
  if (lpolycomchannel < 1)
    sender = TRTPSend::CreateMulticast(lmulticastip, lmulticastport, linputformat, loutputformat, laudiofile,
                                       kMulticastPreDelayMs, laudioformat, false, options);
  else
    sender = TRTPSend::CreateMulticastPolycom(lmulticastip, lmulticastport, linputformat, loutputformat, laudiofile,
                                              kMulticastPreDelayMs, PolycomWireChannel(lpolycomchannel),
                                              TPolycomAudioFormat::pafg711u, TPCMAudioFormat::g711u, false, options);
  RunSender(std::move(sender));

  // Set before the group is left, so the owner need not wait for the cleanup. Execute sets it
  // again to cover the early returns.
  State()->sendfinished = true;
  State()->signal.Notify();
  if (lipm) {
    try {
      lipm->LeaveGroup(lmulticastip, linterfaceip);
    } catch (const ESocketError&) {
    }
    lipm.reset();
  }
}

void TMultiCastSendThread::ExecuteMultiple() {
  for (const auto& e : laddresslist) {
    std::shared_ptr<TUdpSocket> s;
    if (IsMulticastAddress(e.multicastip)) {
      // Up to three tries with two waits between them. If all fail, s stays null and the address
      // is still sent to, just without a membership.
      for (int attempt = 0; attempt < 3 && !s; ++attempt) {
        try {
          s = std::make_shared<TUdpSocket>();
        } catch (const std::exception& ex) {
          WriteLog(std::string("MulticastSendThread: Unable to allocate memory for multicast client: ") + ex.what());
          if (attempt < 2)
            State()->signal.WaitFor(std::chrono::milliseconds(100), [this] { return StopRequested(); });
        }
      }
      if (s && net::IsIPv4Literal(e.multicastip)) JoinOn(*s, e.multicastip, e.interfaceip);
    }
    // Null entries are pushed too, to keep the indexes in step with laddresslist. A unicast host
    // followed by a group gives {null, socket}, and the loop below then leaves the group using
    // laddresslist[1].
    lipmlist.push_back(std::move(s));
  }

  RunSenderHere(TRTPSend::NewMultiple(lrtplist, loutputformat, laudiofile, kMulticastPreDelayMs, laudioformat, true,
                                      std::move(startTicket_)));

  State()->sendfinished = true;
  State()->signal.Notify();
  for (size_t i = 0; i < lipmlist.size(); ++i) {
    if (!lipmlist[i]) continue;
    // Caught per entry, so one failed leave does not keep the others from being left.
    try {
      lipmlist[i]->LeaveGroup(laddresslist[i].multicastip, laddresslist[i].interfaceip);
    } catch (const ESocketError&) {
    }
  }
  lipmlist.clear();
}
