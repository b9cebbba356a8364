// Calls a sending extension places: the INVITE and its answers, the file
// played into the call, and the CANCEL or BYE that ends it.
#include <algorithm>
#include <cctype>
#include <thread>

#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "playback/rtpsend.h"
#include "sip/sipheaders.h"
#include "sip/sipids.h"
#include "platform/platformlog.h"
#include "sip/sipudptthread.h"

using namespace std::chrono_literals;

namespace {

// Addresses one placed call may try, its destination and the ones
// redirects name: a few hops, as a forwarding chain has.
constexpr size_t kMaxCallTargets = 5;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The SIP URI a Contact value of a redirect names, without the header part
// a new request must not copy; empty for any other scheme.
std::string RedirectURI(const std::string& element) {
  std::string uri;
  if (const size_t lt = element.find('<'); lt != std::string::npos) {
    const size_t gt = element.find('>', lt);
    if (gt == std::string::npos) return {};
    uri = element.substr(lt + 1, gt - lt - 1);
  } else {
    uri = element.substr(0, element.find(';'));
  }
  uri = uri.substr(0, uri.find('?'));
  uri.erase(0, uri.find_first_not_of(" \t"));
  uri.erase(uri.find_last_not_of(" \t") + 1);
  if (uri.size() < 5 || Lower(uri.substr(0, 4)) != "sip:") return {};
  return uri;
}

// One key per address a call may reach: the case, the parameters and the
// default port make no other address.
std::string TargetKey(const std::string& uri) {
  std::string k = Lower(uri.substr(0, uri.find(';')));
  if (k.ends_with(":5060")) k.resize(k.size() - 5);
  return k;
}

// Whether the called party takes audio, by its SDP: an audio line it
// receives on (sendrecv or recvonly, from its side) at a real address and
// port. No SDP at all says nothing, and the file goes as always.
bool CalleeTakesAudio(const TSDPOffer& sdp) {
  const TSDPMediaLine* a = sdp.Audio();
  if (!a) return true;
  if (a->port == 0 || a->address == "0.0.0.0") return false;
  return a->direction == "sendrecv" || a->direction == "recvonly";
}

}  // namespace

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
  const int wanted = SIPAgentRTPPort(gSettings.StartingRTPPort(), lthreadnum, true);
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
  // Unique in the world and across restarts (RFC 3261 8.1.1.4): a PBX
  // takes a Call-ID it has seen before for the old call.
  invcallid = NewSIPCallID();
  inviteDigest_ = {};
  totag.clear();
  SetRouteSet({});
  lcurcontact.clear();
  lcurcontacthost.clear();
  lcurcontactport = 0;
  requestUri_ = "sip:" + invitedest;
  redirectTried_ = {TargetKey(requestUri_)};
  redirectTargets_.clear();
  inviteAddr_.clear();
  placedVersion_ = TSDPVersion(std::stoll(cursessionid));
  const std::string offer = PlacedOffer();
  placedVersion_.For(offer.substr(offer.find("s=")));
  Log("SIP: " + luserid + " : Inviting " + invitedest);
  invitelive_ = true;
  // A tag of its own for every call, also on a line that never registers.
  linvitefromtag = NewSIPTag();
  if (placedTags_.size() >= kPlacedTagsKept) placedTags_.pop_front();
  placedTags_.push_back(linvitefromtag);
  loutboundreinvite = false;
  SendInviteRequest(lhost, lport);
}

std::string TSIPUDPThread::PlacedOffer() const {
  return "v=0\r\no=- " + cursessionid + " " + cursessionid + " IN IP4 " + lclienthost + "\r\ns=-\r\nc=IN IP4 " +
         lclienthost + "\r\nt=0 0\r\nm=audio " + std::to_string(lrtpport) +
         " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n" +
         (lplayincomingaudio ? "a=sendrecv\r\n" : "a=sendonly\r\n");
}

void TSIPUDPThread::SendInviteRequest(const std::string& host, int port) {
  const bool k = Compact();
  const std::string sdp = PlacedOffer();
  std::string t = "INVITE " + requestUri_ + " SIP/2.0\r\n" + Via(false, k) + Route() + "Max-Forwards: 70\r\n" +
                  ContactLine(k);
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">\r\n";
  t += std::string(k ? "f: <sip:" : "From: <sip:") + OwnAddress(false) + ">;tag=" + linvitefromtag + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " INVITE\r\n";
  lcurrentinvitecseq = cseq;
  t += kSIPAllow;
  t += std::string(k ? "c : application/sdp" : "Content-Type: application/sdp") + "\r\n";
  t += UA();
  t += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  Log("Sending Invite: " + CutForLog(t, kSIPLogCut));
  invitesent = true;
  invitetimer_ = 0;
  inviteBranch_ = branch;
  provisionalSeen_ = false;
  invite_ = {false, 1, 1, cseq, host, port, invcallid};
  llastinvite = t;
  Send(host, port, t);
  ++cseq;
}

// A CANCEL sent before any provisional answer may reach the far end ahead
// of its INVITE, which then rings a phone nobody cancels (RFC 3261 9.1): it
// waits until something is heard, and is sent then. It is kept ready with
// the call it ends, as the next call may be placed on this line first.
bool TSIPUDPThread::MayCancel(const std::string& cancel) {
  if (provisionalSeen_) return true;
  if (deferredCancel_.callid != invcallid)
    Log("SIP: " + luserid + " : Nothing heard from " + invitedest + " yet: no CANCEL unless it answers");
  deferredCancel_ = {invcallid, invitedest, cancel, invite_.host, invite_.port};
  return false;
}

// CANCEL of an unanswered or early call, BYE of an answered one.
void TSIPUDPThread::SendHangup() {
  const bool k = Compact();
  const bool early = gSettings.UseEarlyMedia() && connectedearly;
  // A call answered here was answered at once: it ends with a BYE, ACK or
  // not, and only while it lasts.
  if (!ldialingextension && activecallid.empty()) return;
  if (ldialingextension && (!connected || early)) {
    if (invcallid.empty() || !invitelive_) return;  // no call to cancel
    if (!provisionalSeen_) {
      // Given up all the same: the extension is free for the next call.
      SendTimeoutCancel();
      EndCall();
      return;
    }
    cursessionid = NextSIPSessionNumber();
    Log("SIP: " + luserid + " : Sending Cancel for " + invitedest);
    std::string t = "CANCEL " + requestUri_ + " SIP/2.0\r\n" + ViaBranch(inviteBranch_, false, k) + Route() +
                    "Max-Forwards: 70\r\n" + ContactLine(k);
    t += !lcurrentinvitetoline.empty()
             ? lcurrentinvitetoline + "\r\n"
             : std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">" + (totag.empty() ? "" : ";tag=" + totag) +
                   "\r\n";
    t += (!k && !lcurrentinvitefromline.empty())
             ? lcurrentinvitefromline + "\r\n"
             : std::string(k ? "f: " : "From: ") + GetDisplayNamePrefix(lsipdisplayname) + "<sip:" +
                   OwnAddress(false) + ">;tag=" + linvitefromtag + "\r\n";
    t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
    t += "CSeq: " + std::to_string(lcurrentinvitecseq) + " CANCEL\r\n";
    t += kSIPAllow;
    t += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n";
    t += UA() + (k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
    cancel_ = {false, 1, 1, lcurrentinvitecseq, invite_.host, invite_.port, invcallid};
    llastcancel = t;
    // Given up: a 200 that crosses this CANCEL is hung up, not played into,
    // and the extension is free for the next call whether or not the CANCEL
    // is answered.
    invitelive_ = false;
    StopSender();
    ForgetPlacedCall();
    connected = false;
    connectedearly = false;
    sending = false;
    // A CANCEL follows its INVITE's path.
    Log("SIP: " + luserid + " : Sending to " + invite_.host + ":" + std::to_string(invite_.port) + " " +
        CutForLog(t, kSIPLogCut));
    Send(invite_.host, invite_.port, t);
    ++cseq;
    return;
  }
  branch = NewSIPBranch();
  if (ldialingextension)
    Log("SIP: " + luserid + (lcurcontact.empty() ? " : Sending BYE to From Address" : " : Sending BYE to Contact"));
  const bool toContact = !lcurcontacthost.empty() && lcurcontactport > 0;
  const THop hop = DialogHop(lrouteset, lcurcontact.empty() ? "sip:" + invitedest : lcurcontact,
                             toContact ? lcurcontacthost : lhost, toContact ? lcurcontactport : lport);
  std::string t = "BYE " + hop.requestUri + " SIP/2.0\r\n" + Via(false, k) + hop.routes;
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
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " BYE\r\nMax-Forwards: 20\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  const std::string& host = hop.host;
  const int port = hop.port;
  bye_ = {false, 1, 1, cseq, host, port, invcallid};
  llastbye = t;
  Log("SIP: " + luserid + " : Sending to " + host + ":" + std::to_string(port) + " " + CutForLog(t, kSIPLogCut));
  Send(host, port, t);
  ++cseq;
  // The call is over here; the BYE's answer only stops the retransmission.
  if (!ldialingextension) EndAnsweredCall();
  StopSender();
  if (ldialingextension) ForgetPlacedCall();
  connected = false;
  connectedearly = false;
  sending = false;
  invitelive_ = false;
}

void TSIPUDPThread::SendTimeoutCancel() {
  if (lisgrandstream || invcallid.empty()) return;
  const bool k = Compact();
  std::string t = "CANCEL " + requestUri_ + " SIP/2.0\r\n" + ViaBranch(inviteBranch_, false, k) + Route() +
                  "Max-Forwards: 70\r\n" + ContactLine(k);
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">\r\n";
  t += std::string(k ? "f: <sip:" : "From: <sip:") + luserid + "@" + lhost + ">;tag=" + linvitefromtag + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(lcurrentinvitecseq) + " CANCEL\r\n";
  t += std::string(kSIPAllow) + "Content-Type: application/sdp\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  if (!MayCancel(t)) return;
  cursessionid = NextSIPSessionNumber();
  Log("SIP: " + luserid + " : cancelling call " + invitedest);
  Log("Sending Cancel: " + CutForLog(t, kSIPLogCut));
  Send(invite_.host, invite_.port, t);
}

// Whatever call the agent is in when it stops is hung up, so no phone is
// left in a call nobody serves: a page answered here, a placed call.
void TSIPUDPThread::HangUpOnStop() {
  if (!ldialingextension) {
    if (!activecallid.empty()) SendHangup();
    return;
  }
  if (rtpsend || (connected && !connectedearly)) SendClosingBye();
  else if (invitelive_ && !invcallid.empty()) SendTimeoutCancel();
  StopSender();
}

// A 200 that comes after we gave the call up (its CANCEL crossed it): the
// callee now holds a call nobody plays into. It is acknowledged and hung
// up at once, in its own dialog, leaving any newer call alone.
void TSIPUDPThread::SendByeForLateAnswer(const TMessage& m) {
  const bool k = Compact();
  const bool toContact = !m.contacthost.empty() && m.contactport > 0;
  const THop hop = DialogHop(RouteSetOfAnswer(m), m.contact.empty() ? "sip:" + invitedest : SIPRemoteTarget(m),
                             toContact ? m.contacthost : m.ipaddress, toContact ? m.contactport : m.port);
  const std::string& host = hop.host;
  const int port = hop.port;
  std::string t = "BYE " + hop.requestUri + " SIP/2.0\r\n";
  t += std::string(k ? "v: " : "Via: ") + "SIP/2.0/UDP " + lclienthost + ":" + std::to_string(lclientport) +
       ";branch=" + NewSIPBranch() + "\r\n";
  t += hop.routes;
  t += m.fromline + "\r\n" + m.toline + "\r\n" + m.callidline + "\r\n";
  t += "CSeq: " + std::to_string(m.cseq + 1) + " BYE\r\nMax-Forwards: 70\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("SIP: " + luserid + " : Hanging up a call answered after it was given up: " + m.callid);
  Log("SIP: " + luserid + " : Sending to " + host + ":" + std::to_string(port) + " " + CutForLog(t, kSIPLogCut));
  Send(host, port, t);
}

void TSIPUDPThread::SendClosingBye() {
  const bool k = Compact();
  const THop hop = DialogHop(lrouteset, lcurcontact.empty() ? "sip:" + invitedest : lcurcontact, lhost, lport);
  std::string t = "BYE " + hop.requestUri + " SIP/2.0\r\n" + Via(false, k) + hop.routes;
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">" + (totag.empty() ? "" : ";tag=" + totag) + "\r\n";
  t += std::string(k ? "f: <sip:" : "From: <sip:") + OwnAddress(false) + ">" +
       (linvitefromtag.empty() ? "" : ";tag=" + linvitefromtag) + "\r\n";
  t += ContactLine(k);
  t += std::string(k ? "i: " : "Call-ID: ") + invcallid + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " BYE\r\nMax-Forwards: 20\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kSIPLogCut));
  Send(hop.host, hop.port, t);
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
  // An answer that takes no audio (sendonly, inactive, no port) gets none
  // until an offer of the called party takes it.
  const bool held = !CalleeTakesAudio(m.sdp);
  if (held) Log("SIP: " + luserid + " : " + invitedest + " takes no audio: nothing is sent until it does");
  rtpsend = TRTPSend::CreateItRTP(m.pgserver, m.rtpport, lrtpport, in, out, curaudiofile, 8000, curzone, false,
                                  m.rtpportcnt, gSettings.SIPPREDELAY(), "0.0.0.0", rtpSocket_,
                                  laudioformat == TSIPCodec::g711a ? TPCMAudioFormat::g711a : TPCMAudioFormat::g711u,
                                  lplayincomingaudio, 0, held);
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

void TSIPUDPThread::EndCall() {
  StopSender();
  ForgetPlacedCall();
  connected = false;
  connectedearly = false;
  sending = false;
  invitesent = false;
  invitelive_ = false;
  invite_.received = true;
  invite_.wait = 0;
}

// What the ended call agreed within its dialog goes with it: a request
// that names it later is answered 481, and the next call starts from its
// own INVITE and answer. The BYE or CANCEL still going keeps its own copy.
void TSIPUDPThread::ForgetPlacedCall() {
  endedPlacedCallid_ = invcallid;
  activecallid.clear();
  loutboundreinvite = false;
  awaitingAckAnswer_ = false;
  lastInfoCseq_ = -1;
}

// ---------------------------------------------------------------- answers to our requests

// The ACK of a 2xx is a request of the dialog the 2xx made: it follows
// the route set. The ACK of a failure ends the INVITE's own transaction
// (RFC 3261 17.1.1.3): it goes where the INVITE went, with the INVITE's
// Request-URI and branch, whatever Contact the answer names.
void TSIPUDPThread::SendAck(const TMessage& m) {
  const bool k = gSettings.SIPDestUseCompactHeaders();
  const bool success = m.statuscode >= 200 && m.statuscode < 300;
  THop hop;
  if (success) {
    const bool toContact = !m.contacthost.empty() && m.contactport > 0;
    hop = DialogHop(RouteSetOfAnswer(m), m.contact.empty() ? "sip:" + invitedest : SIPRemoteTarget(m),
                    toContact ? m.contacthost : m.ipaddress, toContact ? m.contactport : m.port);
  } else {
    const bool current = m.cseq == invite_.cseq && !invite_.host.empty();
    hop = THop{requestUri_.empty() ? "sip:" + invitedest : requestUri_, Route(), current ? invite_.host : m.ipaddress,
               current ? invite_.port : m.port};
  }
  std::string t = "ACK " + hop.requestUri + " SIP/2.0\r\n";
  t += std::string(k ? "v: " : "Via: ") + "SIP/2.0/UDP " + lclienthost + ":" + std::to_string(lclientport) +
       ";branch=" + (success ? branch : m.branch.empty() ? inviteBranch_ : m.branch) + ";rport\r\n";
  t += hop.routes + m.toline + "\r\n" + m.fromline + "\r\n";
  lcurrentinvitetoline = m.toline;
  lcurrentinvitefromline = m.fromline;
  t += "Max-Forwards: 70\r\n" + m.callidline + "\r\n";
  t += "CSeq: " + std::to_string(m.cseq) + " ACK\r\n";
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("SIP: " + luserid + " : Sending to " + hop.host + ":" + std::to_string(hop.port) + " " + CutForLog(t, kSIPLogCut));
  Send(hop.host, hop.port, t);
  if (!success) lastFailureAck_ = {m.callid, m.cseq, m.statuscode, t, hop.host, hop.port};
}

// The route set of a call we placed: the answer's Record-Routes, the last
// (the proxy nearest to us) first.
std::vector<std::string> TSIPUDPThread::RouteSetOfAnswer(const TMessage& m) {
  return {m.recordroutes.rbegin(), m.recordroutes.rend()};
}

void TSIPUDPThread::InviteResponse(TMessage& m, bool& handled) {
  const int st = m.statuscode;
  // A failure answer sent again (our ACK was lost) gets the same ACK again,
  // to the same place, and changes nothing more.
  if (st >= 300 && m.callid == lastFailureAck_.callid && m.cseq == lastFailureAck_.cseq &&
      st == lastFailureAck_.status) {
    Log("SIP: " + luserid + " : Answer " + std::to_string(st) + " repeated, acknowledged again");
    Send(lastFailureAck_.host, lastFailureAck_.port, lastFailureAck_.text);
    handled = true;
    return;
  }
  const bool live = m.callid == invcallid && invitelive_;
  if (!live && !deferredCancel_.callid.empty() && m.callid == deferredCancel_.callid) {
    if (st >= 100 && st < 200) {
      // The call was given up before anything was heard from it: now its
      // CANCEL may go.
      Log("SIP: " + luserid + " : " + deferredCancel_.dest + " answered " + std::to_string(st) +
          " after the call was given up, cancelling it");
      Log("Sending Cancel: " + CutForLog(deferredCancel_.text, kSIPLogCut));
      Send(deferredCancel_.host, deferredCancel_.port, deferredCancel_.text);
    }
    deferredCancel_ = {};
  }
  const bool placedHere =
      !m.fromtag.empty() && std::find(placedTags_.begin(), placedTags_.end(), m.fromtag) != placedTags_.end();
  if (!live && st >= 200 && st < 300 && placedHere && GetSIPUserFromHeader(m.fromline) == luserid) {
    // Acknowledged in a transaction of its own, so the call that is live
    // now keeps its branch and lines.
    const std::string keepBranch = branch, keepTo = lcurrentinvitetoline, keepFrom = lcurrentinvitefromline;
    branch = NewSIPBranch();
    SendAck(m);
    branch = keepBranch;
    lcurrentinvitetoline = keepTo;
    lcurrentinvitefromline = keepFrom;
    SendByeForLateAnswer(m);
    handled = true;
    return;
  }
  if (m.cseq < lcurrentinvitecseq || m.callid != invcallid) {
    Log("Out of date response received.  Ignoring response");
    handled = true;
    return;
  }
  if (st >= 100 && st < 200) {
    provisionalSeen_ = true;
    if (!invitelive_) return;
  }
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
    if (st < 300) SetRouteSet(RouteSetOfAnswer(m));
    SendAck(m);
    // Only a 2xx's Contact is the far end of the call; a refusal's names
    // somewhere else to try, or nothing the call goes to.
    if (st < 300 && !m.contact.empty()) {
      lcurcontact = SIPRemoteTarget(m);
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
    if (TryNextTarget(m)) return;
    EndCall();
  }
  if (st == 401 || st == 407) {
    if (!MayAnswerChallenge(inviteDigest_, m)) {
      // The call cannot succeed with this password; repeating it would only
      // be refused again until the INVITE time-out.
      Log("SIP: " + luserid + " : Call to " + invitedest + " refused, check the extension's password");
      EndCall();
      return;
    }
    Log("SIP: " + luserid + " Sending invite with credentials");
    if (st == 407) branch = NewSIPBranch();
    SendAuthenticatedInvite(m);
  }
}

// RFC 3261 8.1.3.4: a redirect's Contacts are tried in turn, each at most
// once and no address twice, with the same Call-ID, tags and offer; an
// address that then refuses hands on to the next one named. A global
// failure (6xx) ends the call.
bool TSIPUDPThread::TryNextTarget(const TMessage& m) {
  const int st = m.statuscode;
  if (st >= 600) return false;
  // 305 names a proxy to go through and 380 a service described elsewhere:
  // neither is an address of the called party.
  const bool redirect = st == 300 || st == 301 || st == 302;
  if (redirect) {
    for (const std::string& c : ReadSIPHeaders(m.text).ListValues("contact")) {
      const std::string uri = RedirectURI(c);
      if (uri.empty()) continue;
      const std::string key = TargetKey(uri);
      const bool known = std::find(redirectTried_.begin(), redirectTried_.end(), key) != redirectTried_.end() ||
                         std::any_of(redirectTargets_.begin(), redirectTargets_.end(),
                                     [&](const std::string& t) { return TargetKey(t) == key; });
      if (!known && redirectTargets_.size() < kMaxCallTargets) redirectTargets_.push_back(uri);
    }
  }
  while (!redirectTargets_.empty()) {
    if (redirectTried_.size() >= kMaxCallTargets) {
      Log("SIP: " + luserid + " : Redirected too often, the call to " + invitedest + " ends");
      redirectTargets_.clear();
      return false;
    }
    const std::string target = redirectTargets_.front();
    redirectTargets_.pop_front();
    redirectTried_.push_back(TargetKey(target));
    std::string host;
    int port = 0;
    if (!SIPURIHostPort(target, host, port)) continue;
    std::string address = lhost;
    // Through the outbound proxy, as every request; else straight to the
    // address the redirect names (the server for its own domain).
    if (!gSettings.SIPDestOutboundProxy().empty() || (!lsipdomain.empty() && Lower(host) == Lower(lsipdomain))) {
      port = lport;
    } else if (const auto a = net::ResolveIPv4(host)) {
      address = *a;
    } else {
      Log("SIP: " + luserid + " : Cannot resolve " + CutForLog(host) + ", named by a redirect");
      continue;
    }
    Log("SIP: " + luserid + (redirect ? " : Redirected by " + std::to_string(st) + " to "
                                      : " : Answered " + std::to_string(st) + ", trying ") +
        CutForLog(target));
    inviteAddr_ = address == serverAddr_ ? "" : address;
    UpdateTalksTo();
    branch = NewSIPBranch();
    inviteDigest_ = {};
    requestUri_ = target;
    SendInviteRequest(address, port);
    return true;
  }
  if (redirect)
    Log("SIP: " + luserid + " : Redirected by " + std::to_string(st) + " with no new address to try, the call to " +
        invitedest + " ends");
  return false;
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
  std::string t = "INVITE " + requestUri_ + " SIP/2.0\r\n" + Via(false, k) + Route() + "Max-Forwards: 70\r\n" +
                  ContactLine(k);
  t += std::string(k ? "t: <sip:" : "To: <sip:") + invitedest + ">\r\n";
  t += std::string(k ? "f: " : "From: ") + GetDisplayNamePrefix(lsipdisplayname) + "<sip:" + OwnAddress(false) +
       ">;tag=" + linvitefromtag + "\r\n";
  t += std::string(k ? "i: " : "Call-ID: ") + m.callid + "\r\n";
  t += "CSeq: " + std::to_string(newCseq) + " INVITE\r\n";
  t += kSIPAllow;
  t += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n";
  t += DigestLines(inviteDigest_, "INVITE", requestUri_, sdp);
  t += UA();
  t += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  lcurrentinvitecseq = newCseq;
  invite_ = {false, 1, 1, newCseq, m.ipaddress, m.port, invcallid};
  inviteBranch_ = branch;
  provisionalSeen_ = false;
  llastinvite = t;
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kSIPLogCut));
  Send(m.ipaddress, m.port, t);
  cseq = newCseq + 1;
}


// ---------------------------------------------------------------- offers of the called party

// Answered as a caller's offer is (one line per offered line, the offer's
// own G.711 format and digits), in the call's own o= line. This extension
// only sends unless the call is monitored: the direction is the offer's
// mirrored, less the receiving, so a hold is answered inactive.
std::string TSIPUDPThread::SenderReofferAnswer(const TMessage& m) {
  if (!m.sdp.Acceptable()) {
    Log("SIP: " + luserid + " : The offer of " + invitedest + " names no format the call can send");
    return NotAcceptable(m, "");
  }
  const std::string rest = "s=-\r\nc=IN IP4 " + lclienthost + "\r\nt=0 0\r\n" +
                           SDPAnswerMedia(m.sdp, lrtpport, lplayincomingaudio);
  const std::string sdp = "v=0\r\no=- " + cursessionid + " " + std::to_string(placedVersion_.For(rest)) + " IN IP4 " +
                          lclienthost + "\r\n" + rest;
  return OkWithSDP(m, sdp);
}

// The offer names where the file goes now, in which G.711 variant at
// which payload type, and
// whether the called party takes it at all: nothing is sent while it holds
// the call, and the file goes on from where it has got to when it resumes.
void TSIPUDPThread::RedirectSender(const TMessage& m) {
  const TSDPMediaLine* a = m.sdp.Audio();
  if (!a || !m.sdp.Acceptable()) return;
  const TPCMAudioFormat coding = m.sdp.Codec() == 8 ? TPCMAudioFormat::g711a : TPCMAudioFormat::g711u;
  laudioformat = coding == TPCMAudioFormat::g711a ? TSIPCodec::g711a : TSIPCodec::g711u;
  if (!rtpsend) return;
  const std::shared_ptr<TRTPSendState> state = rtpsend->State();
  const bool held = !CalleeTakesAudio(m.sdp);
  if (state->held.exchange(held) != held)
    Log("SIP: " + luserid + (held ? " : " + invitedest + " holds the call (" + a->direction + "), sending paused"
                                  : " : " + invitedest + " takes the audio again, sending resumed"));
  state->SwitchCoding(coding, m.sdp.DynamicAudioType());
  std::string host = mediaHost_;
  int port = mediaPort_;
  if (a->address != host && a->address != "0.0.0.0" && !a->address.empty()) {
    Log("Updating RTP host on re-invite from " + host + " to " + a->address);
    host = a->address;
  }
  if (a->port > 0 && a->port != port) {
    Log("Updating RTP port on re-invite from " + std::to_string(port) + " to " + std::to_string(a->port));
    port = a->port;
  }
  if (host != mediaHost_ || port != mediaPort_) {
    mediaHost_ = host;
    mediaPort_ = port;
    state->Redirect(host, port);
  }
}
