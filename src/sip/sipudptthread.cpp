#include "sip/sipudptthread.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "core/alertstate.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"
#include "playback/rtpsend.h"
#include "sip/sipids.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 50ms;
constexpr int kRetransmitTicks = 40;
constexpr int kMaxSends = 11;
constexpr int kRegistrarTicks = 200;
constexpr int kInviteWaitTicks = 400;
constexpr int kInviteTimeoutTicks = 300;
// Bounds on what a peer can make us hold.
constexpr size_t kMaxDatagram = 8192;
constexpr size_t kMaxQueued = 64;
constexpr size_t kLogCut = 2000;

std::mutex gFactoryLock;
TSIPCallReceiverFactory gReceiverFactory;

std::string MD5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The qop this agent answers a challenge with: "auth" whenever offered,
// "auth-int" when that is all, none when the challenge names neither.
std::string ChooseQop(const std::string& offered) {
  bool auth = false, authInt = false;
  size_t p = 0;
  while (p <= offered.size()) {
    size_t e = offered.find(',', p);
    if (e == std::string::npos) e = offered.size();
    std::string v = offered.substr(p, e - p);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    if (v == "auth") auth = true;
    if (v == "auth-int") authInt = true;
    p = e + 1;
  }
  return auth ? "auth" : authInt ? "auth-int" : "";
}

}  // namespace

void SetSIPCallReceiverFactory(TSIPCallReceiverFactory factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gReceiverFactory = std::move(factory);
}

// ---------------------------------------------------------------- life

std::unique_ptr<TSIPUDPThread> TSIPUDPThread::CreateIt(const TSIPAgentConfig& config) {
  std::unique_ptr<TSIPUDPThread> t(new TSIPUDPThread(config));
  t->loop_ = std::thread([p = t.get()] { p->Execute(); });
  return t;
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
  const int s = gSettings.StartingRTPPort();
  const int n = lthreadnum;
  if (ldialingextension)
    lrtpport = s == -1 ? 0 : s + 2 * n;
  else
    lrtpport = s == -1 ? 42010 + 2 * n : s + 2 * n + 200;
  rtpPortSeen_ = lrtpport;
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
  } catch (const ESocketError&) {
    Log("SIPUDPThread: Unable to open port: " + std::to_string(lclientport));
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void TSIPUDPThread::ReadLoop() {
  const std::shared_ptr<TUdpSocket> sock = extudp;
  while (!terminated_) {
    std::optional<TDatagram> d;
    try {
      d = sock->ReceiveFrom(kMaxDatagram + 1);
    } catch (const ESocketError& e) {
      Log(std::string("SIP: Read error ") + e.what());
      continue;
    }
    if (!d) return;  // shut down
    if (d->truncated || d->data.size() > kMaxDatagram) {
      Log("SIP: " + luserid + " : Dropped an oversized datagram from " + d->address);
      continue;
    }
    std::lock_guard<std::mutex> g(lock_);
    if (datagrams_.size() >= kMaxQueued) continue;  // a flood; SIP peers retransmit
    datagrams_.push_back({std::move(d->data), {d->address, d->port}});
  }
}

void TSIPUDPThread::Send(const std::string& host, int port, const std::string& text) {
  try {
    if (extudp) extudp->SendTo(host, static_cast<uint16_t>(port), text);
  } catch (const ESocketError& e) {
    Log("SIP: " + luserid + " : Send error " + e.what());
  }
}

void TSIPUDPThread::Reply(const TMessage& m, const std::string& text) {
  Log("SIP: " + luserid + " : Sending to " + m.ipaddress + ":" + std::to_string(m.port) + " " + CutForLog(text, kLogCut));
  Send(m.ipaddress, m.port, text);
}

bool TSIPUDPThread::SentFromServer(const std::string& address) const {
  return address == serverAddr_ || (!proxyAddr_.empty() && address == proxyAddr_);
}

// ---------------------------------------------------------------- loop

void TSIPUDPThread::Execute() {
  const auto clock = GetClock();
  lastactiontime = clock->Now();
  registerresponsereceived = true;
  invitetimer_ = -1;
  lrecreate = false;
  if (ldialingextension && gSettings.SIPDestDontRegister()) lregistered = true;
  serverAddr_ = net::ResolveIPv4(lhost).value_or(lhost);
  std::string proxy = gSettings.SIPDestOutboundProxy();
  if (const size_t colon = proxy.find(':'); colon != std::string::npos) proxy.resize(colon);
  if (!proxy.empty()) proxyAddr_ = net::ResolveIPv4(proxy).value_or(proxy);
  if (!ldialingextension) lclthreaddb = std::make_unique<TThreadDB>();

  while (!OpenSIPSocket()) {
    for (int i = 0; i < 99 && !lstopped && !terminated_; ++i) clock->SleepFor(100ms);
    if (lstopped || terminated_) break;
  }

  auto next = clock->Now();
  while (extudp && !lstopped && !terminated_) {
    Tick();
    ++ticks_;
    if (lstopped || terminated_) break;
    next += kTick;
    if (next < clock->Now() - 1s) next = clock->Now();  // after a jump of the clock
    clock->SleepUntil(next);
  }

  // The end: a file still playing into a call gets its closing BYE.
  if (rtpsend) {
    SendClosingBye();
    StopSender();
  }
  StopReceiver();
  lclthreaddb.reset();  // the database object belongs to this thread
  lfinished = true;
  std::unique_lock<std::mutex> g(lock_);
  terminateCv_.wait(g, [this] { return terminated_.load(); });
}

void TSIPUDPThread::Tick() {
  int& invitetimer = invitetimer_;
  // 1. The receiver asks to hang up.
  if (rtpf && rtpf->TakeHangup()) {
    if (!gSettings.UseEarlyMedia()) {
      {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(TCommand::cBye);
      }
      // The call ends with our BYE: its page ends now too, not at the next
      // call, so the zone's phones leave paging mode.
      if (!ldialingextension) StopReceiver();
    }
  }
  // 2-4. Retransmission of the INVITE, BYE and CANCEL.
  auto retransmit = [&](TSlot& slot, const std::string& text, int giveUpWait) {
    if (slot.received) return;
    if (++slot.wait <= kRetransmitTicks) return;
    if (slot.cnt >= kMaxSends) {
      slot.received = true;
      slot.wait = giveUpWait;
      return;
    }
    Send(slot.host, slot.port, text);
    slot.wait = 1;
    ++slot.cnt;
  };
  retransmit(invite_, llastinvite, 1);
  retransmit(bye_, llastbye, 0);
  retransmit(cancel_, llastcancel, 0);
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
  // 7. One received message per tick.
  {
    std::pair<std::string, std::pair<std::string, int>> d;
    bool have = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!datagrams_.empty()) {
        d = std::move(datagrams_.front());
        datagrams_.pop_front();
        have = true;
      }
    }
    if (have) ProcessSIPPacket(d.first, d.second.first, d.second.second);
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
    const auto e = std::chrono::duration_cast<std::chrono::seconds>(GetClock()->Now() - lastactiontime).count();
    if (lregistered) {
      if (e > registertimeout - 10 && (!ldialingextension || !invitesent)) SendRegister(false);
    } else if (!rgcallid.empty() && e > 30) {
      SendRegister(false);
    }
  }
  cseqSeen_ = cseq;
  registertimeoutSeen_ = registertimeout;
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

std::string TSIPUDPThread::Via(bool rport, bool compact) const {
  return std::string(compact ? "v: " : "Via: ") + "SIP/2.0/UDP " + lclienthost + ":" + std::to_string(lclientport) +
         ";branch=" + branch + (rport ? ";rport" : "") + "\r\n";
}

std::string TSIPUDPThread::Route() const {
  const std::string proxy = gSettings.SIPDestOutboundProxy();
  return proxy.empty() ? "" : "Route: <sip:" + proxy + ";lr>\r\n";
}

std::string TSIPUDPThread::ContactLine(bool compact) const {
  return std::string(compact ? "m: <sip:" : "Contact: <sip:") + luserid + "@" + lclienthost + ":" +
         std::to_string(lclientport) + ";rinstance=" + rinstance + ">\r\n";
}

std::string TSIPUDPThread::OwnAddress(bool withPort) const {
  if (!lsipdomain.empty()) return luserid + "@" + lsipdomain;
  return luserid + "@" + lhost + (withPort ? ":" + std::to_string(lport) : "");
}

// ---------------------------------------------------------------- REGISTER

void TSIPUDPThread::SendRegister(bool first) {
  const bool k = Compact();
  if (first) {
    fromtag = NewSIPTag();
    rinstance = NewSIPTag();
    rgcallid = NewSIPCallID();
    Log("SIP: " + luserid + " : Registering extension");
  }
  branch = NewSIPBranch();
  const std::string d = GetDisplayNamePrefix(lsipdisplayname);
  const std::string a = OwnAddress(true);
  std::string t = "REGISTER sip:" + lhost + ":" + std::to_string(lport) + " SIP/2.0\r\n";
  t += Via(true, k) + Route() + "Max-Forwards: 70\r\n" + ContactLine(k);
  t += std::string(k ? "t: " : "To: ") + d + "<sip:" + a + ">\r\n";
  t += std::string(k ? "f: " : "From: ") + d + "<sip:" + a + ">;tag=" + fromtag + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + rgcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " REGISTER\r\n";
  t += "Expires: " + std::to_string(registertimeout) + "\r\n";
  t += "Allow: INVITE, ACK, CANCEL, BYE\r\n";
  t += std::string(k ? "k: replaces" : "Supported: replaces") + "\r\n";
  t += UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  lastactiontime = GetClock()->Now();
  registerresponsereceived = false;
  registerresponsewait = 0;
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kLogCut));
  Send(lhost, lport, t);
  if (first) Log("SIP: " + luserid + " : Registration sent");
  ++cseq;
}

// ---------------------------------------------------------------- INVITE

void TSIPUDPThread::SendInvite() {
  Log("SIPUDPThread: Beginning invite");
  lcurrentinvitefromline.clear();
  lcurrentinvitetoline.clear();
  {
    std::lock_guard<std::mutex> g(lock_);
    invitedest = pendingDest_;
    curaudiofile = pendingFile_;
    curzone = pendingZone_;
    lplayincomingaudio = pendingIncoming_;
  }
  const int s = gSettings.StartingRTPPort();
  const int wanted = s == -1 ? 0 : s + 2 * lthreadnum;
  // The media socket is bound before the offer is written, so the port
  // offered is the port the audio leaves from and returns to.
  rtpSocket_.reset();
  try {
    auto sock = std::make_shared<TUdpSocket>();
    try {
      sock->Bind("", static_cast<uint16_t>(wanted));
    } catch (const ESocketError& e) {
      if (wanted == 0) throw;
      Log("SIP: " + luserid + " : RTP port " + std::to_string(wanted) + " not available (" + e.what() +
          "), using a free one");
      sock = std::make_shared<TUdpSocket>();
      sock->Bind("", 0);
    }
    lrtpport = sock->LocalPort();
    rtpSocket_ = sock;
  } catch (const ESocketError& e) {
    Log("SIP: " + luserid + " : Unable to open an RTP port, call not placed: " + e.what());
    sending = false;
    return;
  }
  rtpPortSeen_ = lrtpport;
  cursessionid = NextSIPSessionNumber();
  branch = NewSIPBranch();
  invcallid = NextSIPSessionNumber();
  totag.clear();
  lcurcontact.clear();
  lcurcontacthost.clear();
  lcurcontactport = 0;
  Log("SIP: " + luserid + " : Inviting " + invitedest);
  const bool k = Compact();
  std::string sdp = "v=0\r\no=- " + cursessionid + " " + cursessionid + " IN IP4 " + lclienthost + "\r\ns=-\r\nc=IN IP4 " +
                    lclienthost + "\r\nt=0 0\r\nm=audio " + std::to_string(lrtpport) +
                    " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n" +
                    (lplayincomingaudio ? "a=sendrecv\r\n" : "a=sendonly\r\n");
  std::string t = "INVITE sip:" + invitedest + " SIP/2.0\r\n" + Via(false, k) + Route() + "Max-Forwards: 70\r\n" +
                  ContactLine(k);
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">\r\n";
  t += std::string(k ? "f: <sip:" : "From: <sip:") + OwnAddress(false) + ">" +
       (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " INVITE\r\n";
  lcurrentinvitecseq = cseq;
  t += "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REGISTER, SUBSCRIBE, NOTIFY, REFER, INFO\r\n";
  t += std::string(k ? "c : application/sdp" : "Content-Type: application/sdp") + "\r\n";
  t += UA();
  t += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  Log("Sending Invite: " + CutForLog(t, kLogCut));
  invitesent = true;
  invitelive_ = true;
  invitetimer_ = 0;
  linvitefromtag = fromtag;
  invite_ = {false, 1, 1, cseq, lhost, lport};
  llastinvite = t;
  loutboundreinvite = false;
  Send(lhost, lport, t);
  ++cseq;
}

// CANCEL of an unanswered or early call, BYE of an answered one.
void TSIPUDPThread::SendHangup() {
  const bool k = Compact();
  const bool early = gSettings.UseEarlyMedia() && connectedearly;
  if (!connected || early) {
    if (invcallid.empty() || !invitelive_) return;  // no call to cancel
    cursessionid = NextSIPSessionNumber();
    Log("SIP: " + luserid + " : Sending Cancel for " + invitedest);
    std::string t = "CANCEL sip:" + invitedest + " SIP/2.0\r\n" + Via(false, k) + Route() + "Max-Forwards: 70\r\n" +
                    ContactLine(k);
    t += !lcurrentinvitetoline.empty()
             ? lcurrentinvitetoline + "\r\n"
             : std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">" + (totag.empty() ? "" : ";tag=" + totag) +
                   "\r\n";
    t += (!k && !lcurrentinvitefromline.empty())
             ? lcurrentinvitefromline + "\r\n"
             : std::string(k ? "f: " : "From: ") + GetDisplayNamePrefix(lsipdisplayname) + "<sip:" +
                   OwnAddress(false) + ">" + (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
    t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
    t += "CSeq: " + std::to_string(lcurrentinvitecseq) + " CANCEL\r\n";
    t += "Allow: INVITE, ACK, CANCEL, BYE, REGISTER\r\n";
    t += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n";
    t += UA() + (k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
    cancel_ = {false, 1, 1, lcurrentinvitecseq, lhost, lport};
    llastcancel = t;
    // A CANCEL follows its INVITE's path, which went to the server.
    Log("SIP: " + luserid + " : Sending to " + lhost + ":" + std::to_string(lport) + " " + CutForLog(t, kLogCut));
    Send(lhost, lport, t);
    ++cseq;
    return;
  }
  branch = NewSIPBranch();
  std::string rl;
  if (!lcurcontact.empty()) {
    if (ldialingextension) Log("SIP: " + luserid + " : Sending BYE to Contact");
    rl = "BYE " + lcurcontact + " SIP/2.0\r\n";
  } else {
    if (ldialingextension) Log("SIP: " + luserid + " : Sending BYE to From Address");
    rl = "BYE sip:" + invitedest + " SIP/2.0\r\n";
  }
  std::string t = rl + Via(false, k) + Route();
  auto afterName = [](const std::string& line) {
    const size_t c = line.find(':');
    std::string rest = c == std::string::npos ? line : line.substr(c + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    return rest;
  };
  const bool swap = !ldialingextension || loutboundreinvite;
  if (swap) {
    if (ldialingextension) Log("Processing Bye with Re-Invite Outbound");
    // Our dialog seen from the other side: their To is our From.
    if (!lcurrentinvitetoline.empty()) {
      if (ldialingextension) Log("Swapping From and To Fields");
      t += std::string(k ? "f: " : "From: ") + afterName(lcurrentinvitetoline) + "\r\n";
    }
    if (!lcurrentinvitefromline.empty()) t += std::string(k ? "t: " : "To: ") + afterName(lcurrentinvitefromline) + "\r\n";
  } else {
    t += !lcurrentinvitetoline.empty()
             ? lcurrentinvitetoline + "\r\n"
             : std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">" + (totag.empty() ? "" : ";tag=" + totag) +
                   "\r\n";
    t += !lcurrentinvitefromline.empty()
             ? lcurrentinvitefromline + "\r\n"
             : std::string(k ? "f: <sip:" : "From: <sip:") + OwnAddress(false) + ">" +
                   (linvitefromtag.empty() ? "" : ";tag=" + linvitefromtag) + "\r\n";
  }
  t += ContactLine(k);
  if (!lrecordroute.empty()) t += "Route: " + lrecordroute + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " BYE\r\nMax-Forwards: 20\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  const bool toContact = !lcurcontacthost.empty() && lcurcontactport > 0;
  const std::string host = toContact ? lcurcontacthost : lhost;
  const int port = toContact ? lcurcontactport : lport;
  bye_ = {false, 1, 1, cseq, host, port};
  llastbye = t;
  Log("SIP: " + luserid + " : Sending to " + host + ":" + std::to_string(port) + " " + CutForLog(t, kLogCut));
  Send(host, port, t);
  ++cseq;
  // The call is over here; the BYE's answer only stops the retransmission.
  StopSender();
  connected = false;
  connectedearly = false;
  sending = false;
  invitelive_ = false;
}

void TSIPUDPThread::SendTimeoutCancel() {
  if (lisgrandstream || invcallid.empty()) return;
  const bool k = Compact();
  cursessionid = NextSIPSessionNumber();
  Log("SIP: " + luserid + " : cancelling call " + invitedest);
  std::string t = "CANCEL sip:" + invitedest + " SIP/2.0\r\n" + Via(false, k) + Route() + "Max-Forwards: 70\r\n" +
                  ContactLine(k);
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">\r\n";
  t += std::string(k ? "f: <sip:" : "From: <sip:") + luserid + "@" + lhost + ">" +
       (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(lcurrentinvitecseq) + " CANCEL\r\n";
  t += "Allow: INVITE, ACK, CANCEL, BYE, REGISTER\r\nContent-Type: application/sdp\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("Sending Cancel: " + CutForLog(t, kLogCut));
  Send(lhost, lport, t);
}

void TSIPUDPThread::SendClosingBye() {
  const bool k = Compact();
  std::string t = lcurcontact.empty() ? "BYE sip:" + invitedest + " SIP/2.0\r\n" : "BYE " + lcurcontact + " SIP/2.0\r\n";
  t += Via(false, k) + Route();
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">" + (totag.empty() ? "" : ";tag=" + totag) + "\r\n";
  t += std::string(k ? "f: <sip:" : "From: <sip:") + OwnAddress(false) + ">" +
       (linvitefromtag.empty() ? "" : ";tag=" + linvitefromtag) + "\r\n";
  t += ContactLine(k);
  if (!lrecordroute.empty()) t += "Route: " + lrecordroute + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " BYE\r\nMax-Forwards: 20\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kLogCut));
  Send(lhost, lport, t);
  ++cseq;
}

// ---------------------------------------------------------------- media

void TSIPUDPThread::StartSender(const TMessage& m) {
  Log("Opening RTP session: Dest IP: " + m.pgserver + " Remote Port: " + std::to_string(m.rtpport));
  activecallid = m.callid;
  if (!rtpSocket_) return;
  mediaHost_ = m.pgserver;
  mediaPort_ = m.rtpport;
  const TWaveFormat in{1, 1, 44100, 88200, 2, 16};
  const TWaveFormat out{7, 1, 8000, 8000, 1, 8};
  rtpsend = TRTPSend::CreateItRTP(m.pgserver, m.rtpport, lrtpport, in, out, curaudiofile, 8000, curzone, false,
                                  m.rtpportcnt, gSettings.SIPPREDELAY(), "0.0.0.0", rtpSocket_,
                                  laudioformat == TSIPCodec::g711a ? TPCMAudioFormat::g711a : TPCMAudioFormat::g711u,
                                  lplayincomingaudio);
  senderRunning_ = true;
}

void TSIPUDPThread::StopSender() {
  if (!rtpsend) return;
  rtpsend->Stop();
  for (int i = 0; i < 20 && !rtpsend->lfinished(); ++i) std::this_thread::sleep_for(20ms);
  rtpsend->TerminateAndWait();
  rtpsend.reset();
  senderRunning_ = false;
}

void TSIPUDPThread::StopReceiver() {
  if (!rtpf) return;
  rtpf.reset();
  receiverRunning_ = false;
}

void TSIPUDPThread::EndCall() {
  StopSender();
  connected = false;
  connectedearly = false;
  sending = false;
  invitesent = false;
  invitelive_ = false;
  invite_.received = true;
  invite_.wait = 0;
}

// ---------------------------------------------------------------- received messages

void TSIPUDPThread::ProcessSIPPacket(const std::string& data, const std::string& address, int port) {
  Log("SIP: " + luserid + " : Received " + CutForLog(data, kLogCut));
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
  // from the SIP server or the outbound proxy; answers from them or from
  // the far end of our own call.
  const bool trusted = SentFromServer(address);
  const bool fromCallPeer = !lcurcontacthost.empty() && address == lcurcontacthost;
  const bool changesState = m.cmd == TCommand::cInvite || m.cmd == TCommand::cBye || m.cmd == TCommand::cCancel ||
                            m.ciscostart || m.ciscostop;
  if ((isRequest && changesState && !trusted) || (isRequest && m.cmd == TCommand::cAck && !trusted && !fromCallPeer) ||
      (!isRequest && !trusted && !fromCallPeer)) {
    Log("SIP: " + luserid + " : Dropped a message from " + address + ":" + std::to_string(port) +
        ", not from the SIP server: " + CutForLog(m.cseqline));
    return;
  }

  if (!m.server.empty() && m.server != lremoteagent) {
    lremoteagent = m.server;
    if (lremoteagent.starts_with("GRANDSTREAM")) lisgrandstream = true;
  }
  if (m.audioformat) laudioformat = *m.audioformat;
  if (isRequest) {
    if (m.rportunparsable)
      Log("SIPUDPThread: Unable to parse rport");
    else if (m.rport >= 0)
      Log("rport specified: " + std::to_string(m.rport));
  }
  m.port = m.rport >= 1 ? m.rport : lport;
  if (!m.recordroute.empty()) lrecordroute = m.recordroute;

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
    StopReceiver();
    TSIPCallReceiverParams p;
    p.mcastaddr = ciscomcastaddr;
    p.port = ciscomcastport;
    p.sipzoneid = lsipzoneid;
    p.host = "0.0.0.0";
    p.localhost = lclienthost;
    p.connectsoundfile = lconnectsoundfile;
    p.audioformat = laudioformat;
    p.pageannouncefile = lpageannouncefile;
    p.pageamplification = lpageamplification;
    p.outformat8000 = gSettings.SIPBarixFormat() == 2;
    TSIPCallReceiverFactory factory;
    {
      std::lock_guard<std::mutex> g(gFactoryLock);
      factory = gReceiverFactory;
    }
    if (factory) rtpf = factory(p);
    receiverRunning_ = rtpf != nullptr;
    ciscomcastactive = true;
  }

  // Transaction flags.
  const bool ourCall = !invcallid.empty() && m.callid == invcallid;
  if (m.cmd == TCommand::cBye && isRequest) {
    connected = false;
    connectedearly = false;
    sending = false;
    bye_.received = true;
    cancel_.received = true;
  }
  if (ourCall && !invite_.received && m.cseq == invite_.cseq) invite_.received = true;
  if (ourCall && !bye_.received && m.cseq == bye_.cseq) bye_.received = true;
  if (ourCall && !cancel_.received && m.cseq == cancel_.cseq) cancel_.received = true;
  if (m.cmd == TCommand::cAck && !ldialingextension) connected = true;
  if (m.cmd == TCommand::cCancel) {
    connected = false;
    connectedearly = false;
    sending = false;
    bye_.received = true;
    cancel_.received = true;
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
        t += "Accept-Language: en\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER\r\n";
        t += std::string(k ? "k: timer" : "Supported: timer") + "\r\n" + cl + "\r\n\r\n";
        Reply(m, t);
      }
      break;
    case TCommand::cBye:
      if (isRequest) {
        Log("SIP: " + luserid + " : Received BYE");
        std::string t = "SIP/2.0 200 OK\r\n" + m.vialine + "\r\n";
        if (!m.vialineadd.empty()) t += m.vialineadd + "\r\n";
        t += Route() + m.toline + "\r\n" + m.fromline + "\r\n" + m.callidline + "\r\n";
        t += "CSeq: " + std::to_string(m.cseq) + " BYE\r\n" + cl + "\r\n\r\n";
        Reply(m, t);
        if (!ldialingextension) StopReceiver();
        // The far end hung up: nothing more goes into its call.
        if (ldialingextension && (m.callid == invcallid || m.callid == activecallid)) EndCall();
      }
      if (ldialingextension) Log("SIP: " + luserid + " : Call has been disconnected");
      // The answer to our own BYE changes nothing: the call ended when the BYE
      // went out, and the manager may already have placed the next call on
      // this extension.
      if (isRequest) {
        connected = false;
        connectedearly = false;
        sending = false;
      }
      break;
    case TCommand::cAck:
      if (lcallrejectedack) {
        lcallrejectedack = false;
      } else {
        lcurrentinvitefromline = m.fromline;
        lcurrentinvitetoline = m.toline;
      }
      if (lhangupafterack) {
        lhangupafterack = false;
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(TCommand::cBye);
      }
      break;
    case TCommand::cInvite:
      if (isRequest) {
        AnswerInvite(m);
        return;  // a request has nothing for the response steps
      }
      break;
    default:
      break;
  }
  bool handled = false;
  if (m.cmd == TCommand::cInvite && !isRequest) InviteResponse(m, handled);
  if (!handled) StatusCodeSteps(m);
}

void TSIPUDPThread::AnswerInvite(TMessage& m) {
  const bool k = Compact();
  const std::string t = NewSIPTag();
  std::string caller = !m.assertedidentity.empty() ? m.assertedidentity : GetSIPUserFromHeader(m.contact);
  std::string upper = caller;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "MOD_SOFIA" || upper == "ASTERISK") {
    Log("sipudpthread: Found MOD_SOFIA in contact using from line");
    caller = GetSIPUserFromHeader(m.fromline);
  } else if (caller.empty()) {
    Log("sipudpthread: SIP user not found in contact, using From line");
    caller = GetSIPUserFromHeader(m.fromline);
  }
  if (!ldialingextension) lcurrentinvitetoline = m.toline;

  auto head = [&](const std::string& status, const std::string& toTag) {
    std::string s = status + "\r\n" + m.vialine + "\r\n";
    if (!m.vialineadd.empty()) s += m.vialineadd + "\r\n";
    return s + Route() + m.toline + toTag + "\r\n" + m.fromline + "\r\n" + m.callidline + "\r\n" + "CSeq: " +
           std::to_string(m.cseq) + " INVITE\r\n" + ContactLine(k) +
           "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nAccept: application/sdp\r\n" +
           (k ? "k: replaces" : "Supported: replaces") + "\r\n";
  };
  auto rejection = [&](const std::string& status) {
    return head(status, ";tag=" + t) + UA() + (k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  };
  auto answer200 = [&] {
    std::string sdp = "v=0\r\no=- 2597 2597 IN IP4 " + lclienthost + "\r\ns=session\r\nc=IN IP4 " + lclienthost +
                      "\r\nt=0 0\r\n";
    if (laudioformat == TSIPCodec::g711a)
      sdp += "m=audio " + std::to_string(lrtpport) + " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n";
    else
      sdp += "m=audio " + std::to_string(lrtpport) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n";
    sdp += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    std::string s = "SIP/2.0 200 OK\r\n" + m.vialine + "\r\n";
    if (!m.vialineadd.empty()) s += m.vialineadd + "\r\n";
    s += !m.recordrouteline.empty() ? m.recordrouteline + "\r\n" : Route();
    s += m.toline + (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
    s += m.fromline + "\r\n" + m.callidline + "\r\n";
    s += "CSeq: " + std::to_string(m.cseq) + " INVITE\r\n" + ContactLine(k);
    s += "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nAccept: application/sdp\r\n";
    s += std::string(k ? "k: replaces" : "Supported: replaces") + "\r\n";
    s += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n" + UA();
    s += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return s;
  };
  auto storeCall = [&] {
    lcurrentinvitefromline = m.fromline;
    lcurcontact = m.contact;
    lcurcontacthost = m.contacthost;
    lcurcontactport = m.contactport;
    totag = m.fromtag;
    invcallid = m.callid;
  };

  if (!ldialingextension) {
    if (IsAllowedCaller(caller)) {
      // Only the Request-URI says which registration the caller reached.
      if (!m.requestrinstance.empty() && m.requestrinstance != rinstance) {
        Log("SIP: " + luserid + " : RInstance doesn't match current registration" + CutForLog(caller));
        totag = m.fromtag;
        invcallid = m.callid;
        Reply(m, rejection("SIP/2.0 410 GONE"));
        return;
      }
      if (lnotificationid == 0 || lnotificationid == -1) {
        Log("SIP: " + luserid + " : Allowed invite from " + CutForLog(caller));
        storeCall();
        Reply(m, answer200());
        if (m.callid != activecallid) {
          StopReceiver();
          if (m.pgserver != "0.0.0.0") {
            activecallid = m.callid;
            TSIPCallReceiverParams p;
            p.port = m.rtpport;
            p.localport = lrtpport;
            p.sipzoneid = lsipzoneid;
            p.host = m.pgserver;
            p.localhost = lclienthost;
            p.connectsoundfile = lconnectsoundfile;
            p.audioformat = laudioformat;
            p.pageannouncefile = lpageannouncefile;
            p.pageamplification = lpageamplification;
            p.outformat8000 = gSettings.SIPBarixFormat() == 2;
            TSIPCallReceiverFactory factory;
            {
              std::lock_guard<std::mutex> g(gFactoryLock);
              factory = gReceiverFactory;
            }
            if (factory) rtpf = factory(p);
            receiverRunning_ = rtpf != nullptr;
          } else {
            Log("Invite request doesn't contain an IP address for the media");
          }
        } else {
          Log("sipudpthread: Processed re-invite");
        }
      } else {
        Log("Launching notification: " + std::to_string(lnotificationid));
        gAlertState.RequestNotification(lnotificationid);
        storeCall();
        lcurrentinvitetoline = m.toline;
        Reply(m, answer200());
        connected = true;
        lhangupafterack = true;
      }
    } else {
      Log("SIP: " + luserid + " : Rejected invite from " + CutForLog(caller));
      totag = m.fromtag;
      lcallrejectedack = true;
      Reply(m, rejection("SIP/2.0 488 NOT ALLOWED"));
    }
    return;
  }
  // A sending extension takes no calls; only its callee may re-invite.
  if (m.callid != activecallid || activecallid.empty()) {
    Log("SIP: " + luserid + " : Rejected invite from " + CutForLog(caller));
    totag = m.fromtag;
    lcallrejectedack = true;
    Reply(m, rejection("SIP/2.0 488 NOT ALLOWED"));
  } else {
    loutboundreinvite = true;
    Log("SIP: " + luserid + " : Received re-invite from " + CutForLog(caller));
    totag = m.fromtag;
    invcallid = m.callid;
    const std::string sdp = "v=0\r\no=- 2597 2597 IN IP4 " + lclienthost + "\r\ns=session\r\nc=IN IP4 " + lclienthost +
                            "\r\nt=0 0\r\nm=audio " + std::to_string(lrtpport) +
                            " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    std::string s = head("SIP/2.0 200 OK", "");
    s += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n" + UA();
    s += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    Reply(m, s);
    if (rtpsend) {
      std::string host = mediaHost_;
      int port = mediaPort_;
      if (m.pgserver != host && m.pgserver != "0.0.0.0" && !m.pgserver.empty()) {
        Log("Updating RTP host on re-invite from " + host + " to " + m.pgserver);
        host = m.pgserver;
      }
      if (m.rtpport > 0 && m.rtpport != port) {
        Log("Updating RTP port on re-invite from " + std::to_string(port) + " to " + std::to_string(m.rtpport));
        port = m.rtpport;
      }
      if (host != mediaHost_ || port != mediaPort_) {
        mediaHost_ = host;
        mediaPort_ = port;
        rtpsend->State()->Redirect(host, port);
      }
    }
  }
  lastactiontime = GetClock()->Now();
}

bool TSIPUDPThread::IsAllowedCaller(const std::string& caller) {
  if (SIPAllowAllExt.load()) return true;
  LoadAllowedCallers();
  return std::find(allowedarray.begin(), allowedarray.end(), caller) != allowedarray.end();
}

void TSIPUDPThread::LoadAllowedCallers() {
  allowedarray.clear();
  if (!lclthreaddb) return;
  TQuery q;
  if (!lclthreaddb->DBRunQuery(q, "select sipextension from allowedextensions;")) return;
  for (; !q.Eof(); q.Next()) allowedarray.push_back(q.FieldByName("sipextension").AsString());
}

// ---------------------------------------------------------------- answers to our requests

void TSIPUDPThread::SendAck(const TMessage& m) {
  const bool k = gSettings.SIPDestUseCompactHeaders();
  std::string t = m.contact.empty() ? "ACK sip:" + invitedest + " SIP/2.0\r\n" : "ACK " + m.contact + " SIP/2.0\r\n";
  t += std::string(k ? "v: " : "Via: ") + "SIP/2.0/UDP " + lclienthost + ":" + std::to_string(lclientport) +
       ";branch=" + (m.statuscode == 200 ? branch : m.branch) + ";rport\r\n";
  t += Route() + m.toline + "\r\n" + m.fromline + "\r\n";
  lcurrentinvitetoline = m.toline;
  lcurrentinvitefromline = m.fromline;
  if (!m.recordrouteline.empty()) t += m.recordrouteline + "\r\n";
  t += "Max-Forwards: 70\r\n" + m.callidline + "\r\n";
  t += "CSeq: " + std::to_string(m.cseq) + " ACK\r\n";
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  const bool toContact = !m.contacthost.empty() && m.contactport > 0;
  const std::string host = toContact ? m.contacthost : m.ipaddress;
  const int port = toContact ? m.contactport : m.port;
  Log("SIP: " + luserid + " : Sending to " + host + ":" + std::to_string(port) + " " + CutForLog(t, kLogCut));
  Send(host, port, t);
}

void TSIPUDPThread::InviteResponse(TMessage& m, bool& handled) {
  if (m.cseq < lcurrentinvitecseq || m.callid != invcallid) {
    Log("Out of date response received.  Ignoring response");
    handled = true;
    return;
  }
  const int st = m.statuscode;
  if (st > 199) {
    if (!invitelive_) {
      // A late or repeated final answer to a call already over here: it is
      // acknowledged so the far end stops repeating it, and nothing more.
      SendAck(m);
      Log("Out of date response received.  Ignoring response");
      handled = true;
      return;
    }
    branch = NewSIPBranch();
    SendAck(m);
    if (!m.contact.empty()) {
      lcurcontact = m.contact;
      lcurcontacthost = m.contacthost;
      lcurcontactport = m.contactport;
    } else {
      lcurcontact.clear();
      lcurcontacthost.clear();
      lcurcontactport = 0;
    }
  }
  if (ldialingextension && st == 100) {
    lcurrentinvitefromline = m.fromline;
    lcurrentinvitetoline = m.toline;
  }
  if (st == 200 || (st == 183 && gSettings.UseEarlyMedia())) {
    invitesent = false;
    const bool repeated = connected && activecallid == m.callid && (st == 183 || !connectedearly);
    if (ldialingextension && !rtpsend && activecallid != m.callid) {
      if (curaudiofile.empty()) {
        std::lock_guard<std::mutex> g(lock_);
        curaudiofile = pendingFile_;
      }
      if (!curaudiofile.empty()) StartSender(m);
    }
    if (!repeated) {
      connected = true;
      connectedearly = st == 183;
      // The callee's tag, which the closing BYE must carry.
      totag = SIPTagOfLine(m.toline);
    }
  }
  if (st >= 300 && st != 401 && st != 407) {
    if (st == 486) Log("SIP: Extension busy");
    if (st == 480) Log("SIP: Extension unavailable");
    EndCall();
  }
  if (st == 401 || st == 407) {
    Log("SIP: " + luserid + " Sending invite with credentials");
    if (st == 407) branch = NewSIPBranch();
    SendAuthenticatedInvite(m);
  }
}

void TSIPUDPThread::StatusCodeSteps(TMessage& m) {
  const int st = m.statuscode;
  const bool ourRegister = m.cmd == TCommand::cRegister && !rgcallid.empty() && m.callid == rgcallid;
  if (st == 200) {
    if (!lregistered) {
      Log("sipm.expires: " + std::to_string(m.expires));
      Log("sipdestreginterval: " + std::to_string(gSettings.SIPDestRegInterval()));
      if (ourRegister) {
        if (!periodFixed_) {
          const int r = gSettings.SIPDestRegInterval();
          registertimeout = SIPRegistrationPeriod(
              SIPGrantedExpiry(m.text, luserid + "@" + lclienthost + ":" + std::to_string(lclientport)), r);
          periodFixed_ = true;
        }
        Log("SIP registration timeout applied: " + std::to_string(registertimeout));
        Log("SIP: Extension registered: " + luserid);
        invcallid = m.callid;
        lregistered = true;
      }
    }
    if (ourRegister) registerresponsereceived = true;
  } else if ((st == 401 || st == 407) && ourRegister) {
    branch = NewSIPBranch();
    Log("SIP: " + luserid + " : Registering extension with security credentials");
    SendAuthenticatedRegister(m);
  } else {
    if (!lregistered && st == 404)
      Log("SIP: " + luserid + " : SIP extension not configured on server");
    else
      Log("SIP: " + luserid + " : Status Code - " + std::to_string(st));
  }
}

std::string TSIPUDPThread::DigestLine(const TMessage& m, const std::string& method, const std::string& uri,
                                      const std::string& body) {
  if (m.nonce != lnonceprev) {
    lnonceprev = m.nonce;
    lnoncecount = 1;
  } else {
    ++lnoncecount;
  }
  lclientnonce = RandomHex(8);
  const std::string ha1 = MD5Hex(lsipauthname + ":" + m.realm + ":" + lpassword);
  const std::string qop = ChooseQop(m.qop);
  const std::string ha2 = qop == "auth-int" ? MD5Hex(method + ":" + uri + ":" + MD5Hex(body)) : MD5Hex(method + ":" + uri);
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(lnoncecount));
  const std::string response = qop.empty() ? MD5Hex(ha1 + ":" + m.nonce + ":" + ha2)
                                           : MD5Hex(ha1 + ":" + m.nonce + ":" + nc + ":" + lclientnonce + ":" + qop +
                                                    ":" + ha2);
  std::string line = m.statuscode == 407 ? "Proxy-Authorization: Digest " : "Authorization: Digest ";
  line += "username=\"" + lsipauthname + "\",realm=\"" + m.realm + "\",nonce=\"" + m.nonce + "\",uri=\"" + uri +
          "\",response=\"" + response + "\"";
  if (!m.opaque.empty()) line += ",opaque=\"" + m.opaque + "\"";
  line += ",algorithm=MD5";
  if (!qop.empty()) line += ",qop=" + qop + ",cnonce=\"" + lclientnonce + "\",nc=" + nc;
  return line + "\r\n";
}

void TSIPUDPThread::SendAuthenticatedInvite(const TMessage& m) {
  const bool k = gSettings.SIPDestUseCompactHeaders();
  std::string sdp = "v=0\r\no=- " + cursessionid + " " + cursessionid + " IN IP4 " + lclienthost + "\r\ns=-\r\nc=IN IP4 " +
                    lclienthost + "\r\nt=0 0\r\n";
  if (laudioformat == TSIPCodec::g711a)
    sdp += "m=audio " + std::to_string(lrtpport) + " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n";
  else
    sdp += "m=audio " + std::to_string(lrtpport) + " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
  sdp += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
  sdp += lplayincomingaudio ? "a=sendrecv\r\n" : "a=sendonly\r\n";
  const int newCseq = m.cseq + 1;
  std::string t = "INVITE sip:" + invitedest + " SIP/2.0\r\n" + Via(false, k) + Route() + "Max-Forwards: 70\r\n" +
                  ContactLine(k);
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">\r\n";
  t += std::string(k ? "f: " : "From: ") + GetDisplayNamePrefix(lsipdisplayname) + "<sip:" + OwnAddress(false) + ">" +
       (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + m.callid + "\r\n";
  t += "CSeq: " + std::to_string(newCseq) + " INVITE\r\n";
  t += "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REGISTER, SUBSCRIBE, NOTIFY, REFER, INFO\r\n";
  t += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n";
  t += DigestLine(m, "INVITE", "sip:" + invitedest, sdp);
  t += UA();
  t += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  lcurrentinvitecseq = newCseq;
  invite_ = {false, 1, 1, newCseq, m.ipaddress, m.port};
  llastinvite = t;
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kLogCut));
  Send(m.ipaddress, m.port, t);
  cseq = newCseq + 1;
}

void TSIPUDPThread::SendAuthenticatedRegister(const TMessage& m) {
  const bool k = Compact();
  const std::string requestUri = lsipdomain.empty() ? "sip:" + lhost + ":" + std::to_string(lport) : "sip:" + lsipdomain;
  const std::string d = GetDisplayNamePrefix(lsipdisplayname);
  const std::string a = OwnAddress(true);
  std::string t = "REGISTER " + requestUri + " SIP/2.0\r\n" + Via(true, k) + Route() + "Max-Forwards: 70\r\n" +
                  ContactLine(k);
  t += std::string(k ? "f: " : "From: ") + d + "<sip:" + a + ">" + (fromtag.empty() ? "" : ";tag=" + fromtag) + "\r\n";
  t += std::string(k ? "t: " : "To: ") + d + "<sip:" + a + ">\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + rgcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " REGISTER\r\n";
  t += "Expires: " + std::to_string(registertimeout) + "\r\n";
  t += "Allow: INVITE, ACK, CANCEL, BYE\r\n" + UA();
  // The digest's uri is the Request-URI of this very request.
  t += DigestLine(m, "REGISTER", requestUri, "");
  t += std::string(k ? "k: replaces" : "Supported: replaces") + "\r\n";
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kLogCut));
  Send(m.ipaddress, m.port, t);
  ++cseq;
}

void EndSIPAgent(std::unique_ptr<TSIPUDPThread>& agent) {
  if (!agent) return;
  agent->TerminateAndWait();
  agent.reset();
}
