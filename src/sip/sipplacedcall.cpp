// Calls a sending extension places: the INVITE and its answers, the file
// played into the call, and the CANCEL or BYE that ends it.
#include <thread>

#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "playback/rtpsend.h"
#include "sip/sipids.h"
#include "platform/platformlog.h"
#include "sip/sipudptthread.h"

using namespace std::chrono_literals;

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
  inviteDigest_ = {};
  totag.clear();
  SetRouteSet({});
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
  t += kSIPAllow;
  t += std::string(k ? "c : application/sdp" : "Content-Type: application/sdp") + "\r\n";
  t += UA();
  t += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  Log("Sending Invite: " + CutForLog(t, kSIPLogCut));
  invitesent = true;
  invitelive_ = true;
  invitetimer_ = 0;
  linvitefromtag = fromtag;
  invite_ = {false, 1, 1, cseq, lhost, lport, invcallid};
  llastinvite = t;
  loutboundreinvite = false;
  Send(lhost, lport, t);
  ++cseq;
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
    t += kSIPAllow;
    t += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n";
    t += UA() + (k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
    cancel_ = {false, 1, 1, lcurrentinvitecseq, lhost, lport, invcallid};
    llastcancel = t;
    // Given up: a 200 that crosses this CANCEL is hung up, not played into,
    // and the extension is free for the next call whether or not the CANCEL
    // is answered.
    invitelive_ = false;
    StopSender();
    connected = false;
    connectedearly = false;
    sending = false;
    // A CANCEL follows its INVITE's path, which went to the server.
    Log("SIP: " + luserid + " : Sending to " + lhost + ":" + std::to_string(lport) + " " + CutForLog(t, kSIPLogCut));
    Send(lhost, lport, t);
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
  t += std::string(kSIPAllow) + "Content-Type: application/sdp\r\n" + UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("Sending Cancel: " + CutForLog(t, kSIPLogCut));
  Send(lhost, lport, t);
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

// ---------------------------------------------------------------- answers to our requests

// The ACK of a 2xx is a request of the dialog the 2xx made: it follows
// the route set. The ACK of a failure ends the INVITE's own transaction.
void TSIPUDPThread::SendAck(const TMessage& m) {
  const bool k = gSettings.SIPDestUseCompactHeaders();
  const bool success = m.statuscode >= 200 && m.statuscode < 300;
  const bool toContact = !m.contacthost.empty() && m.contactport > 0;
  const THop hop = DialogHop(success ? RouteSetOfAnswer(m) : std::vector<std::string>{},
                             m.contact.empty() ? "sip:" + invitedest : SIPRemoteTarget(m),
                             toContact ? m.contacthost : m.ipaddress, toContact ? m.contactport : m.port);
  std::string t = "ACK " + hop.requestUri + " SIP/2.0\r\n";
  t += std::string(k ? "v: " : "Via: ") + "SIP/2.0/UDP " + lclienthost + ":" + std::to_string(lclientport) +
       ";branch=" + (m.statuscode == 200 ? branch : m.branch) + ";rport\r\n";
  t += hop.routes + m.toline + "\r\n" + m.fromline + "\r\n";
  lcurrentinvitetoline = m.toline;
  lcurrentinvitefromline = m.fromline;
  t += "Max-Forwards: 70\r\n" + m.callidline + "\r\n";
  t += "CSeq: " + std::to_string(m.cseq) + " ACK\r\n";
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  Log("SIP: " + luserid + " : Sending to " + hop.host + ":" + std::to_string(hop.port) + " " + CutForLog(t, kSIPLogCut));
  Send(hop.host, hop.port, t);
}

// The route set of a call we placed: the answer's Record-Routes, the last
// (the proxy nearest to us) first.
std::vector<std::string> TSIPUDPThread::RouteSetOfAnswer(const TMessage& m) {
  return {m.recordroutes.rbegin(), m.recordroutes.rend()};
}

void TSIPUDPThread::InviteResponse(TMessage& m, bool& handled) {
  const bool live = m.callid == invcallid && invitelive_;
  if (!live && m.statuscode >= 200 && m.statuscode < 300 && m.fromtag == fromtag &&
      GetSIPUserFromHeader(m.fromline) == luserid) {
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
    if (st < 300) SetRouteSet(RouteSetOfAnswer(m));
    SendAck(m);
    if (!m.contact.empty()) {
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
  t += kSIPAllow;
  t += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n";
  t += DigestLines(inviteDigest_, "INVITE", "sip:" + invitedest, sdp);
  t += UA();
  t += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  lcurrentinvitecseq = newCseq;
  invite_ = {false, 1, 1, newCseq, m.ipaddress, m.port, invcallid};
  llastinvite = t;
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kSIPLogCut));
  Send(m.ipaddress, m.port, t);
  cseq = newCseq + 1;
}

