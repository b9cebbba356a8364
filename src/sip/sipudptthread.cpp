#include "sip/sipudptthread.h"
#include "platform/platformlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "playback/rtpsend.h"
#include "sip/sipheaders.h"
#include "sip/sipids.h"

namespace {

using namespace std::chrono_literals;

// One line on standard error, named as the program's own ("tolvex: ").
void SayOnStderr(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, EscapeForLog(line).c_str());
  std::fflush(stderr);
}

constexpr auto kTick = 50ms;
constexpr int kRetransmitTicks = 40;
// An unanswered INVITE is sent again after 500 ms, then after twice as long
// each time (RFC 3261 Timer A from T1).
constexpr int kTimerATicks = 10;
constexpr int kMaxSends = 11;
constexpr int kRegistrarTicks = 200;
constexpr int kInviteWaitTicks = 400;
constexpr int kInviteTimeoutTicks = 300;
// Bounds on what a peer can make us hold.
constexpr size_t kMaxDatagram = 8192;
constexpr size_t kMaxQueued = 64;
// How long an ending agent waits for the registrar to confirm the removal
// of its binding: a round trip, or two with a challenge, with room to spare.
constexpr auto kUnregisterWait = 1500ms;



}  // namespace

// ---------------------------------------------------------------- life

std::unique_ptr<TSIPUDPThread> TSIPUDPThread::CreateIt(const TSIPAgentConfig& config) {
  std::unique_ptr<TSIPUDPThread> t(new TSIPUDPThread(config));
  t->loop_ = std::thread([p = t.get()] { p->Execute(); });
  return t;
}

int SIPAgentRTPPort(int starting, int threadnum, bool sending) {
  if (starting == -1 && sending) return 0;
  long long p = starting == -1 ? 42010 + 2LL * threadnum
                               : static_cast<long long>(starting) + 2LL * threadnum + (sending ? 0 : 200);
  // 64510 is even: a wrapped port keeps the parity of the ports around it.
  if (p > 65534) p = 1024 + (p - 1024) % 64510;
  return static_cast<int>(p);
}

TSIPUDPThread::TSIPUDPThread(const TSIPAgentConfig& c)
    : lhost(c.host),
      lport(c.port),
      luserid(c.userid),
      lpassword(c.password),
      lclienthost(c.clienthost),
      lclientport(c.clientport),
      lsipzoneid(c.sipzoneid),
      lnotificationid(c.notificationid),
      lplayconnectsoundfile(c.playconnectsoundfile),
      lconnectsoundfile(c.connectsoundfile),
      lpageannouncefile(c.pageannouncefile),
      lpageamplification(c.pageamplification),
      ldialingextension(c.dialingextension),
      lthreadnum(c.threadnum),
      lsipdomain(c.psipdomain),
      lsipauthname(c.psipauthname.empty() ? c.userid : c.psipauthname),
      lsipdisplayname(c.psipdisplayname) {
  cseq = c.pcseq > 1 ? c.pcseq : 1;
  cseqSeen_ = cseq;
  lrtpport = SIPAgentRTPPort(gSettings.StartingRTPPort(), lthreadnum, ldialingextension);
  rtpPortSeen_ = lrtpport;
  // The same binding in every run of this program folder: a registrar then
  // replaces the one a run that ended without un-registering (killed, or
  // the power cut) left, instead of forking each call to it as well.
  rinstance = StableSIPInstance(gAppDir() + "|" + luserid + "@" + lclienthost + ":" + std::to_string(lclientport));
  lclientnonce = std::to_string(lclientport + kClientNonceOffset);
  registertimeout = gSettings.SIPDestRegInterval();
  registertimeoutSeen_ = registertimeout;
  Log("Register Timeout: " + std::to_string(registertimeout));
  if (c.command != TCommand::cNone) commands_.push_back(c.command);
}

TSIPUDPThread::~TSIPUDPThread() { TerminateAndWait(); }

void TSIPUDPThread::Stop() {
  lstopped = true;
  GetClock()->Wake();
}

void TSIPUDPThread::TerminateAndWait() {
  {
    std::lock_guard<std::mutex> g(lock_);
    lstopped = true;
    terminated_ = true;
  }
  terminateCv_.notify_all();
  GetClock()->Wake();
  if (loop_.joinable()) loop_.join();
  // The loop has ended, so the reader and the socket are ours alone now.
  if (extudp) extudp->Shutdown();
  if (reader_.joinable()) reader_.join();
  StopSender();
  StopReceiver();
  retiring_.clear();
}

void TSIPUDPThread::Log(const std::string& text) const { WriteLog(text); }

bool TSIPUDPThread::Compact() const {
  return ldialingextension ? gSettings.SIPDestUseCompactHeaders() : gSettings.SIPUseCompactHeaders();
}

size_t TSIPUDPThread::QueuedDatagrams() const {
  std::lock_guard<std::mutex> g(lock_);
  return datagrams_.size();
}

// ---------------------------------------------------------------- requests of the managers

void TSIPUDPThread::Invite(const std::string& destination) {
  if (lstopped || terminated_) return;
  std::lock_guard<std::mutex> g(lock_);
  pendingDest_ = destination + "@" + (lsipdomain.empty() ? lhost : lsipdomain);
  commands_.push_back(TCommand::cInvite);
}

void TSIPUDPThread::SendWavFile(const std::string& soundfile, const std::string& zone, bool playincomingaudio) {
  std::lock_guard<std::mutex> g(lock_);
  pendingFile_ = soundfile;
  pendingZone_ = zone;
  pendingIncoming_ = playincomingaudio;
}

void TSIPUDPThread::Bye() {
  std::lock_guard<std::mutex> g(lock_);
  commands_.push_back(TCommand::cBye);
}

// ---------------------------------------------------------------- socket

bool TSIPUDPThread::OpenSIPSocket() {
  if (extudp) {
    extudp->Shutdown();
    if (reader_.joinable()) reader_.join();
    extudp.reset();
  }
  Log("SIP: " + luserid + " : creating UDP socket");
  try {
    auto s = std::make_shared<TUdpSocket>();
    s->Bind(lclienthost, static_cast<uint16_t>(lclientport));
    extudp = s;
  } catch (const ESocketError& e) {
    Log("SIPUDPThread: Unable to open port: " + std::to_string(lclientport) + ": " + e.what());
    // The log alone would leave the site unaware that the extension takes
    // no calls; the journal is where a service's administrator looks.
    if (!portRefused_)
      SayOnStderr("SIP extension " + luserid + " cannot listen on UDP port " + std::to_string(lclientport) + ": " +
                  e.what() + "; trying again every 10 seconds");
    portRefused_ = true;
    return false;
  }
  if (portRefused_)
    SayOnStderr("SIP extension " + luserid + " listens on UDP port " + std::to_string(lclientport) + " again");
  portRefused_ = false;
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

// Runs until the socket is shut down: the loop still reads the answer to
// its un-REGISTER after it has been told to end.
void TSIPUDPThread::ReadLoop() {
  const std::shared_ptr<TUdpSocket> sock = extudp;
  for (;;) {
    std::optional<TDatagram> d;
    try {
      d = sock->ReceiveFrom(kMaxDatagram + 1);
    } catch (const ESocketError& e) {
      Log(std::string("SIP: Read error ") + e.what());
      if (terminated_) return;
      continue;
    }
    if (!d) return;  // shut down
    std::lock_guard<std::mutex> g(lock_);
    ++readTotal_;
    // Only the addresses the agent talks to get a place in the queue: a
    // flood from anyone else must not crowd out the server's requests.
    if (std::find(talksTo_.begin(), talksTo_.end(), d->address) == talksTo_.end()) {
      ++strangerDrops_;
      ++strangerTotal_;
      continue;
    }
    if (d->truncated || d->data.size() > kMaxDatagram) {
      Log("SIP: " + luserid + " : Dropped an oversized datagram from " + d->address);
      continue;
    }
    if (datagrams_.size() >= kMaxQueued) continue;  // SIP peers retransmit
    datagrams_.push_back({std::move(d->data), {d->address, d->port}});
    datagramCv_.notify_all();
  }
}

// An orderly end removes the binding, so the registrar sends no call to an
// extension that is gone. Its answer (or a challenge and the answer to the
// credentials) is waited for only briefly: a stop is not held by a
// registrar that does not answer. Requests that come meanwhile are left
// unanswered, as the extension is ending.
void TSIPUDPThread::Unregister() {
  if (!extudp || lrecreate || !lregistered || rgcallid.empty() ||
      (ldialingextension && gSettings.SIPDestDontRegister()))
    return;
  unregistering_ = true;
  Log("SIP: " + luserid + " : Removing the registration");
  SendRegister(false);
  // Real time: the loop's clock no longer ticks for this agent.
  const auto deadline = std::chrono::steady_clock::now() + kUnregisterWait;
  while (!registerresponsereceived) {
    std::deque<std::pair<std::string, std::pair<std::string, int>>> batch;
    {
      std::unique_lock<std::mutex> g(lock_);
      if (!datagramCv_.wait_until(g, deadline, [this] { return !datagrams_.empty(); })) break;
      batch.swap(datagrams_);
    }
    for (auto& d : batch)
      if (d.first.starts_with("SIP/2.0 ")) ProcessSIPPacket(d.first, d.second.first, d.second.second);
  }
  Log("SIP: " + luserid + (registerresponsereceived ? " : Registration removed" : " : The registrar did not answer the removal of the registration"));
  lregistered = false;
}

void TSIPUDPThread::Send(const std::string& host, int port, const std::string& text) {
  try {
    if (extudp) extudp->SendTo(host, static_cast<uint16_t>(port), text);
    if (host == lhost && port == lport) lastServerSend_ = GetClock()->MonoNow();
  } catch (const ESocketError& e) {
    Log("SIP: " + luserid + " : Send error " + e.what());
  }
}

void TSIPUDPThread::Reply(const TMessage& m, const std::string& text) {
  Log("SIP: " + luserid + " : Sending to " + m.ipaddress + ":" + std::to_string(m.port) + " " + CutForLog(text, kSIPLogCut));
  Send(m.ipaddress, m.port, text);
}

// The server, the outbound proxy and the far end of the call in progress.
void TSIPUDPThread::UpdateTalksTo() {
  std::vector<std::string> peers = {serverAddr_};
  if (!proxyAddr_.empty()) peers.push_back(proxyAddr_);
  if (!lcurcontacthost.empty()) peers.push_back(lcurcontacthost);
  if (!lroutehost_.empty()) peers.push_back(lroutehost_);
  if (!inviteAddr_.empty()) peers.push_back(inviteAddr_);
  // A call hung up as the next began still has its BYE's answer to come.
  if (!bye_.received && !bye_.host.empty()) peers.push_back(bye_.host);
  std::lock_guard<std::mutex> g(lock_);
  talksTo_.swap(peers);
}

bool TSIPUDPThread::IsOurDialog(const std::string& callid) const {
  if (callid.empty()) return false;
  // A placed call is ours from its INVITE on until it ends; a local
  // extension's invcallid may still name its registration.
  if (ldialingextension) return invitelive_ && callid == invcallid;
  return callid == activecallid;
}

bool TSIPUDPThread::InLiveDialog(const TMessage& m, const std::string& toTag) const {
  if (!IsOurDialog(m.callid)) return false;
  // Our tag is the From tag we placed the call with, or the To tag we
  // answered with; a peer's tag we never learnt (an answer without one)
  // cannot be told apart.
  return toTag == DialogTag() && (totag.empty() || m.fromtag == totag);
}

bool TSIPUDPThread::AcksRefusal(const TMessage& m) const {
  // Its Via branch is that of the INVITE it acknowledges (RFC 3261 17.1.1.3).
  if (!m.branch.empty() && std::any_of(inviteAnswers_.begin(), inviteAnswers_.end(), [&](const TInviteAnswer& a) {
        return a.callid == m.callid && a.cseq == m.cseq && a.branch == m.branch && !a.text.starts_with("SIP/2.0 2");
      }))
    return true;
  // A peer without branches, or an answer long forgotten: the refusal's
  // tag is not the call's.
  const std::string toTag = SIPTagOfLine(m.toline);
  return IsOurDialog(m.callid) && !toTag.empty() && !DialogTag().empty() && toTag != DialogTag();
}

bool TSIPUDPThread::IsKnownCall(const std::string& callid) const {
  return IsOurDialog(callid) ||
         (!callid.empty() && (callid == invcallid || callid == activecallid || callid == lastInviteCallid_ ||
                             callid == endedPlacedCallid_));
}

bool TSIPUDPThread::SentFromServer(const std::string& address) const {
  return address == serverAddr_ || (!proxyAddr_.empty() && address == proxyAddr_);
}

// ---------------------------------------------------------------- loop

void TSIPUDPThread::Execute() {
  const auto clock = GetClock();
  lastactiontime = clock->MonoNow();
  registerresponsereceived = true;
  invitetimer_ = -1;
  lrecreate = false;
  if (ldialingextension && gSettings.SIPDestDontRegister()) lregistered = true;
  serverAddr_ = net::ResolveIPv4(lhost).value_or(lhost);
  std::string proxy = gSettings.SIPDestOutboundProxy();
  if (const size_t colon = proxy.find(':'); colon != std::string::npos) proxy.resize(colon);
  if (!proxy.empty()) proxyAddr_ = net::ResolveIPv4(proxy).value_or(proxy);
  UpdateTalksTo();
  if (!ldialingextension) lclthreaddb = std::make_unique<TThreadDB>();

  while (!OpenSIPSocket()) {
    clock->SleepFor(9900ms, [this] { return lstopped.load() || terminated_.load(); });
    if (lstopped || terminated_) break;
  }

  // The ticks time the call's retransmissions and waits: they run on the
  // monotonic clock, so a wall clock set back an hour does not stop them
  // for an hour.
  auto next = clock->MonoNow();
  while (extudp && !lstopped && !terminated_) {
    Tick();
    ++ticks_;
    next += kTick;
    if (next < clock->MonoNow() - 1s) next = clock->MonoNow();  // after a stall: no burst of ticks
    clock->SleepUntilMono(next, [this] { return lstopped.load() || terminated_.load(); });
  }

  HangUpOnStop();
  StopReceiver();
  Unregister();
  lclthreaddb.reset();  // the database object belongs to this thread
  lfinished = true;
  std::unique_lock<std::mutex> g(lock_);
  terminateCv_.wait(g, [this] { return terminated_.load(); });
}

void TSIPUDPThread::Tick() {
  int& invitetimer = invitetimer_;
  std::erase_if(retiring_, [](const auto& r) { return r->Finished(); });
  // 1. The receiver asks to hang up (its page or code time-out). An
  // answered call has no early media: it always ends with our BYE.
  if (rtpf && rtpf->TakeHangup()) {
    if (!ldialingextension) {
      // The BYE goes now, built from the call that timed out: a caller
      // whose INVITE is handled later in this tick must find the extension
      // free, and must not be the one hung up. The page ends with the call,
      // so the zone's phones leave paging mode.
      SendHangup();
      StopReceiver();
    } else if (!gSettings.UseEarlyMedia()) {
      std::lock_guard<std::mutex> g(lock_);
      commands_.push_back(TCommand::cBye);
    }
  }
  // 2-4. Retransmission of the INVITE, BYE and CANCEL.
  auto retransmit = [&](TSlot& slot, const std::string& text, int giveUpWait, int interval) {
    if (slot.received) return;
    if (++slot.wait <= interval) return;
    if (slot.cnt >= kMaxSends) {
      slot.received = true;
      slot.wait = giveUpWait;
      return;
    }
    Send(slot.host, slot.port, text);
    slot.wait = 1;
    ++slot.cnt;
  };
  retransmit(invite_, llastinvite, 1, kTimerATicks << std::clamp(invite_.cnt - 1, 0, kMaxSends));
  retransmit(bye_, llastbye, 0, kRetransmitTicks);
  retransmit(cancel_, llastcancel, 0, kRetransmitTicks);
  // 5. Registration wait.
  registerresponsewait = registerresponsereceived ? -1 : registerresponsewait + 1;
  // 6. INVITE timer.
  if (invitetimer >= 0) {
    ++invitetimer;
    if (!invitesent) invitetimer = -1;
  }
  if (invitetimer > kInviteTimeoutTicks) {
    invitetimer = -1;
    invitesent = false;
    invite_.received = true;
    invite_.wait = 0;
    SendTimeoutCancel();
    // Nobody answered: the call is over here whether or not the CANCEL is.
    EndCall();
  }
  // 7. The received messages: every one queued when the tick began, so a
  // burst from the server waits no longer than one tick; the queue's bound
  // bounds the work.
  {
    std::deque<std::pair<std::string, std::pair<std::string, int>>> batch;
    uint64_t drops = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      batch.swap(datagrams_);
      drops = std::exchange(strangerDrops_, 0);
    }
    for (auto& d : batch) {
      ProcessSIPPacket(d.first, d.second.first, d.second.second);
      // A call's far end answers at once (its ACK, its BYE): let it in now.
      UpdateTalksTo();
    }
    droppedSinceLog_ += drops;
    if (droppedSinceLog_ > 0 && ticks_ % kRegistrarTicks == 0) {
      Log("SIP: " + luserid + " : Dropped " + std::to_string(droppedSinceLog_) +
          " datagrams from addresses it does not talk to");
      droppedSinceLog_ = 0;
    }
  }
  // 8. Stop request of the manager.
  if (gSettings.EnableSIPDest() && stoptest.exchange(false)) {
    StopSender();
    std::lock_guard<std::mutex> g(lock_);
    commands_.push_back(TCommand::cBye);
  }
  // 9. End of the played file.
  if (rtpsend && rtpsend->wavfinished()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (ldialingextension)
        commands_.push_back(gSettings.UseEarlyMedia() && connectedearly ? TCommand::cCancel : TCommand::cBye);
    }
    StopSender();
  }
  // 10-11. One command.
  TCommand c = TCommand::cNone;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!commands_.empty()) {
      c = commands_.front();
      commands_.pop_front();
    }
  }
  RunCommand(c);
  // 12. Registration watchdog; a waiting INVITE gives the registrar longer.
  if (!registerresponsereceived && !inviteWaiting_ && registerresponsewait > kRegistrarTicks) {
    Log("SIP: " + luserid + " : Registration response not received.  Re-creating thread");
    lregistered = false;
    lrecreate = true;
    lstopped = true;
    return;
  }
  // 13-14. Refresh and retry.
  if (registerresponsewait == -1 && !(ldialingextension && gSettings.SIPDestDontRegister())) {
    const auto e = std::chrono::duration_cast<std::chrono::seconds>(GetClock()->MonoNow() - lastactiontime).count();
    if (lregistered) {
      if (e >= refreshdelay_ && (!ldialingextension || !invitesent)) SendRegister(false);
    } else if (!rgcallid.empty() && e > 30 && GetClock()->MonoNow() >= retryNotBefore_) {
      SendRegister(false);
    }
  }
  SendKeepAliveWhenDue();
  cseqSeen_ = cseq;
  UpdateTalksTo();
}

void TSIPUDPThread::RunCommand(TCommand c) {
  switch (c) {
    case TCommand::cInvite: {
      if (rtpsend) {
        Log("Call in progress.  Can not send invite.");
        return;
      }
      if (!registerresponsereceived) {
        // The INVITE waits for the REGISTER's answer; kept at the head so
        // nothing queued behind it overtakes it.
        if (waitLogCount_++ % 20 == 0) Log("Waiting for registration to complete");
        if (registerresponsewait > kInviteWaitTicks) {
          Log("SIP: " + luserid + " : Registration response not received.  Re-creating thread");
          lregistered = false;
          lrecreate = true;
          lstopped = true;
          return;
        }
        inviteWaiting_ = true;
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_front(TCommand::cInvite);
        return;
      }
      inviteWaiting_ = false;
      waitLogCount_ = 0;
      SendInvite();
      return;
    }
    case TCommand::cBye:
      SendHangup();
      return;
    case TCommand::cCancel:
      SendTimeoutCancel();
      EndCall();
      return;
    case TCommand::cRegister:
      if (!(ldialingextension && gSettings.SIPDestDontRegister())) SendRegister(true);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- common lines

std::string TSIPUDPThread::Via(bool rport, bool compact) const { return ViaBranch(branch, rport, compact); }

std::string TSIPUDPThread::ViaBranch(const std::string& b, bool rport, bool compact) const {
  return std::string(compact ? "v: " : "Via: ") + "SIP/2.0/UDP " + lclienthost + ":" + std::to_string(lclientport) +
         ";branch=" + b + (rport ? ";rport" : "") + "\r\n";
}

std::string TSIPUDPThread::Route() const {
  const std::string proxy = gSettings.SIPDestOutboundProxy();
  return proxy.empty() ? "" : "Route: <sip:" + proxy + ";lr>\r\n";
}

TSIPUDPThread::THop TSIPUDPThread::DialogHop(const std::vector<std::string>& routes, const std::string& target,
                                             const std::string& host, int port) const {
  THop h{target, "", host, port};
  if (routes.empty()) {
    h.routes = Route();
    return h;
  }
  std::vector<std::string> rest = routes;
  if (!SIPURILooseRoute(routes.front())) {
    // A strict router expects itself as the Request-URI and the remote
    // target as the last Route.
    std::string first = routes.front();
    if (first.starts_with("<") && first.ends_with(">")) first = first.substr(1, first.size() - 2);
    h.requestUri = first;
    rest.erase(rest.begin());
    rest.push_back("<" + target + ">");
  }
  for (const auto& r : rest) h.routes += "Route: " + r + "\r\n";
  std::string rh;
  int rp = 0;
  if (SIPURIHostPort(routes.front(), rh, rp)) {
    h.host = rh;
    h.port = rp;
  }
  return h;
}

void TSIPUDPThread::SetRouteSet(std::vector<std::string> routes) {
  lrouteset = std::move(routes);
  lroutehost_.clear();
  std::string host;
  int port = 0;
  if (!lrouteset.empty() && SIPURIHostPort(lrouteset.front(), host, port))
    lroutehost_ = net::ResolveIPv4(host).value_or(host);
  UpdateTalksTo();
}

std::string TSIPUDPThread::ContactLine(bool compact) const {
  return std::string(compact ? "m: <sip:" : "Contact: <sip:") + luserid + "@" + lclienthost + ":" +
         std::to_string(lclientport) + ";rinstance=" + rinstance + ">\r\n";
}

std::string TSIPUDPThread::OwnAddress(bool withPort) const {
  if (!lsipdomain.empty()) return luserid + "@" + lsipdomain;
  return luserid + "@" + lhost + (withPort ? ":" + std::to_string(lport) : "");
}

// ---------------------------------------------------------------- received messages

void TSIPUDPThread::ProcessSIPPacket(const std::string& data, const std::string& address, int port) {
  Log("SIP: " + luserid + " : Received " + CutForLog(data, kSIPLogCut));
  TMessage m;
  try {
    static_cast<TSIPResponse&>(m) = ParseSIPMessage(data, Compact());
  } catch (const std::exception& e) {
    Log(std::string("SIP: Read error ") + e.what());
    return;
  }
  m.text = data;
  m.ipaddress = address;
  m.cmd = SIPCommandOf(m.command);
  const bool isRequest = m.statuscode == 0;

  // Who may change our state: requests that start, end or page come only
  // from the SIP server or the outbound proxy, and requests within our call
  // also from its far end (a proxy that does not record-route lets them go
  // straight); answers from the server or from the far end of our own call.
  const bool trusted = SentFromServer(address);
  // A proxy that record-routes the call sends its in-dialog requests.
  const bool fromCallPeer = (!lcurcontacthost.empty() && address == lcurcontacthost) ||
                            (!lroutehost_.empty() && address == lroutehost_) ||
                            (!inviteAddr_.empty() && address == inviteAddr_) ||
                            (!isRequest && !bye_.received && address == bye_.host);
  const bool inDialog = (m.cmd == TCommand::cBye || m.cmd == TCommand::cInvite || m.cmd == TCommand::cAck ||
                         m.cmd == TCommand::cUpdate || m.cmd == TCommand::cInfo) &&
                        fromCallPeer &&
                        (IsOurDialog(m.callid) || (IsKnownCall(m.callid) && !SIPTagOfLine(m.toline).empty()));
  const bool changesState = m.cmd == TCommand::cInvite || m.cmd == TCommand::cBye || m.cmd == TCommand::cCancel ||
                            m.cmd == TCommand::cUpdate || m.cmd == TCommand::cInfo || m.ciscostart || m.ciscostop;
  if (!trusted && !inDialog &&
      ((isRequest && changesState) || (isRequest && m.cmd == TCommand::cAck && !fromCallPeer) ||
       (!isRequest && !fromCallPeer))) {
    Log("SIP: " + luserid + " : Dropped a message from " + address + ":" + std::to_string(port) +
        ", not from the SIP server: " + CutForLog(m.cseqline));
    return;
  }

  if (!m.server.empty() && m.server != lremoteagent) {
    lremoteagent = m.server;
    if (lremoteagent.starts_with("GRANDSTREAM")) lisgrandstream = true;
  }
  // A placed call's format is the one its callee answered; a call
  // answered here takes its own where it is answered, so an INVITE refused,
  // a late answer to an earlier call or a stranger's message changes nothing.
  if (m.audioformat && !isRequest && m.cmd == TCommand::cInvite && m.callid == invcallid)
    laudioformat = *m.audioformat;
  if (isRequest) {
    if (m.rportunparsable)
      Log("SIPUDPThread: Unable to parse rport");
    else if (m.rport >= 0)
      Log("rport specified: " + std::to_string(m.rport));
  }
  // The far end's own requests are answered where they came from.
  m.port = m.rport >= 1 ? m.rport : trusted ? lport : port;

  // Cisco multicast page commands.
  if (m.ciscostop) {
    if (ciscomcastactive) {
      Log("SIPUDPThread: Received Cisco Multicast Stop Command");
      StopReceiver();
      ciscomcastactive = false;
    }
  } else if (m.ciscostart) {
    ciscomcastaddr = m.ciscoaddr;
    if (m.ciscoport) ciscomcastport = *m.ciscoport;
    Log("SIPUDPThread: Received Cisco Multicast Start Command: " + ciscomcastaddr + ":" +
        std::to_string(ciscomcastport));
    TSIPCallReceiverParams p;
    p.mcastaddr = ciscomcastaddr;
    p.port = ciscomcastport;
    p.host = "0.0.0.0";
    StartReceiver(p);
    ciscomcastactive = true;
  }

  // Transaction flags. A BYE or CANCEL for some other call changes none.
  // Each request in flight is matched by its own call: a BYE sent as one
  // call ended is answered while the next call may already be under way.
  auto ofSlot = [&](const TSlot& slot) {
    const std::string& callid = slot.callid.empty() ? invcallid : slot.callid;
    return !slot.received && !callid.empty() && m.callid == callid && m.cseq == slot.cseq;
  };
  if (ofSlot(invite_)) invite_.received = true;
  if (ofSlot(bye_)) bye_.received = true;
  if (ofSlot(cancel_)) cancel_.received = true;
  if (m.cmd == TCommand::cAck && !ldialingextension && IsOurDialog(m.callid) && !AcksRefusal(m)) connected = true;
  if (m.cmd == TCommand::cCancel && IsOurDialog(m.callid)) {
    connected = false;
    connectedearly = false;
    sending = false;
    CrossedBy(m.callid);
  }

  try {
    ProcessSIPMessage(m);
  } catch (const std::exception& e) {
    Log(std::string("Error processing SIP response: ") + e.what());
  }
}

void TSIPUDPThread::ProcessSIPMessage(TMessage& m) {
  const bool k = Compact();
  const bool isRequest = m.statuscode == 0;
  const std::string cl = k ? "l: 0" : "Content-Length: 0";
  switch (m.cmd) {
    case TCommand::cNotify:
      if (isRequest) {
        std::string t = "SIP/2.0 200 OK\r\n" + m.vialine + "\r\n";
        if (!m.vialineadd.empty()) t += m.vialineadd + "\r\n";
        t += ContactLine(false) + Route();
        t += m.toline + (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
        t += m.fromline + "\r\n" + m.callidline + "\r\n";
        t += "CSeq: " + std::to_string(m.cseq) + " NOTIFY\r\n" + UA() + cl + "\r\n\r\n";
        Reply(m, t);
      }
      break;
    case TCommand::cOptions:
      if (isRequest) {
        std::string t = "SIP/2.0 200 OK\r\n";
        t += std::string(k ? "v: " : "Via: ") + "SIP/2.0/UDP " + lhost + ":" + std::to_string(lport) +
             ";branch=" + m.branch + "\r\n";
        t += Route();
        t += m.toline + (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
        t += m.fromline + "\r\n" + m.callidline + "\r\n";
        t += "CSeq: " + std::to_string(m.cseq) + " OPTIONS\r\n" + UA();
        t += std::string("Accept-Language: en\r\n") + kSIPAllow + cl + "\r\n\r\n";
        Reply(m, t);
      }
      break;
    case TCommand::cBye:
      if (isRequest) {
        AnswerBye(m);
      } else if (ldialingextension) {
        // The answer to our own BYE changes nothing: the call ended when the
        // BYE went out, and the manager may already have placed the next
        // call on this extension.
        Log("SIP: " + luserid + " : Call has been disconnected");
      }
      break;
    case TCommand::cAck:
      // The ACK of a refusal (another call's, or a copy of ours refused as
      // meant for a stale binding or as a second copy) ends that answer's
      // transaction and leaves our call alone: its lines, its tags, and the
      // answer to our offer that only the 2xx's ACK carries.
      if (AcksRefusal(m)) {
        Log("SIP: " + luserid + " : ACK of a refused invite");
      } else if (IsOurDialog(m.callid)) {
        lcurrentinvitefromline = m.fromline;
        lcurrentinvitetoline = m.toline;
        if (awaitingAckAnswer_) TakeAnswerInAck(m);
        if (lhangupafterack) {
          lhangupafterack = false;
          // At once, while the call is the one this ACK named.
          SendHangup();
        }
      }
      lcallrejectedack = false;
      break;
    case TCommand::cInvite:
      if (isRequest) {
        if (!AbsorbInviteRetransmission(m)) AnswerInvite(m);
        return;  // a request has nothing for the response steps
      }
      break;
    case TCommand::cUpdate:
      if (isRequest) AnswerUpdate(m);
      break;
    case TCommand::cInfo:
      if (isRequest) AnswerInfo(m);
      break;
    case TCommand::cCancel:
      if (isRequest) AnswerCancel(m);
      break;
    default:
      // Every request is answered: one this agent does not take is told so
      // and what it does take. A datagram without a CSeq method is no
      // request one could answer.
      if (isRequest && !m.command.empty() && !m.vialine.empty()) AnswerNotAllowed(m);
      break;
  }
  bool handled = false;
  if (m.cmd == TCommand::cInvite && !isRequest) InviteResponse(m, handled);
  if (!handled) StatusCodeSteps(m);
}


void EndSIPAgent(std::unique_ptr<TSIPUDPThread>& agent) {
  if (!agent) return;
  agent->TerminateAndWait();
  agent.reset();
}
