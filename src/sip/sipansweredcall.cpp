// Calls a local extension answers: who may call, the answer, and the call
// receiver that carries the caller's audio to the zone.
#include <algorithm>

#include "core/alertstate.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/threaddb.h"
#include "platform/clock.h"
#include "playback/rtpsend.h"
#include "sip/sipids.h"
#include "platform/platformlog.h"
#include "sip/sipudptthread.h"

namespace {

std::mutex gFactoryLock;
TSIPCallReceiverFactory gReceiverFactory;

}  // namespace

void SetSIPCallReceiverFactory(TSIPCallReceiverFactory factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gReceiverFactory = std::move(factory);
}
// The one place a receiver starts: a call answered here or a Cisco phone's
// multicast page. Whatever ran before ends first, so two never share the
// extension's media port.
void TSIPUDPThread::StartReceiver(TSIPCallReceiverParams p) {
  StopReceiver();
  p.localport = p.mcastaddr.empty() ? lrtpport : p.localport;
  p.sipzoneid = lsipzoneid;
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
}

void TSIPUDPThread::StopReceiver() {
  if (!rtpf) return;
  rtpf.reset();
  receiverRunning_ = false;
}

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A To line keeps the one tag it has: within a dialog it carries ours
// already.
std::string WithTag(const std::string& line, const std::string& tag) {
  if (tag.empty() || !SIPTagOfLine(line).empty()) return line;
  return line + ";tag=" + tag;
}

}  // namespace

// The caller is the proxy's P-Asserted-Identity when it sends one. Without
// it, the user of Contact or of From may be the one on the list: phones put
// suffixes or random tokens in their Contact user, and extensions are stored
// in whatever case the operator typed.
std::string TSIPUDPThread::CallerOf(const TMessage& m, bool& allowed) {
  if (!m.assertedidentity.empty()) {
    allowed = IsAllowedCaller(m.assertedidentity);
    return m.assertedidentity;
  }
  const std::string fromUser = GetSIPUserFromHeader(m.fromline);
  std::string contactUser = GetSIPUserFromHeader(m.contact);
  const std::string upper = Upper(contactUser);
  if (upper == "MOD_SOFIA" || upper == "ASTERISK") {
    Log("sipudpthread: Found MOD_SOFIA in contact using from line");
    contactUser.clear();
  } else if (contactUser.empty()) {
    Log("sipudpthread: SIP user not found in contact, using From line");
  }
  if (!contactUser.empty() && IsAllowedCaller(contactUser)) {
    allowed = true;
    return contactUser;
  }
  allowed = IsAllowedCaller(fromUser);
  return fromUser.empty() ? contactUser : fromUser;
}

bool TSIPUDPThread::IsBusy() const { return !activecallid.empty() && (rtpf != nullptr || lhangupafterack); }

// Digits go at the payload type the offer gave them at the codec's rate, or
// the usual 101; the audio line's direction mirrors the offer's, so a phone
// that holds the call hears that it is held (RFC 3264) while the page goes
// on; every other offered stream is refused in its place.
std::string TSIPUDPThread::AnswerSDP(const TMessage& m) const {
  return "v=0\r\no=- 2597 2597 IN IP4 " + lclienthost + "\r\ns=session\r\nc=IN IP4 " + lclienthost + "\r\nt=0 0\r\n" +
         SDPAnswerMedia(m.sdp, lrtpport, laudioformat == TSIPCodec::g711a ? 8 : 0, m.telephoneevent);
}

// Status line, Via lines, Route, To (with totag unless it has a tag), From,
// Call-ID and CSeq of an answer to an INVITE.
std::string TSIPUDPThread::LocalReplyHead(const TMessage& m, const std::string& status,
                                          const std::string& tag) const {
  std::string s = status + "\r\n" + m.vialine + "\r\n";
  if (!m.vialineadd.empty()) s += m.vialineadd + "\r\n";
  // An answer that makes the dialog carries every Record-Route back as
  // received, so each proxy on the way stays in the call.
  const bool dialog = status.starts_with("SIP/2.0 1") || status.starts_with("SIP/2.0 2");
  if (dialog && !m.recordroutelines.empty()) {
    for (const auto& rr : m.recordroutelines) s += rr + "\r\n";
  } else {
    s += Route();
  }
  return s + WithTag(m.toline, tag) + "\r\n" + m.fromline + "\r\n" + m.callidline + "\r\n" + "CSeq: " +
         std::to_string(m.cseq) + " INVITE\r\n";
}

// A caller that heard no answer in time sends its INVITE again, same Call-ID
// and CSeq: it gets the answer it missed, and the request is not handled a
// second time (a caller hears one busy tone, a re-INVITE moves media once).
bool TSIPUDPThread::AbsorbInviteRetransmission(const TMessage& m) {
  if (lastInviteAnswer_.empty() || m.callid != lastInviteCallid_ || m.cseq != lastInviteCseq_) return false;
  Log("SIP: " + luserid + " : INVITE sent again, answered as before");
  Reply(m, lastInviteAnswer_);
  return true;
}

void TSIPUDPThread::AnswerInviteWith(const TMessage& m, const std::string& text) {
  lastInviteCallid_ = m.callid;
  lastInviteCseq_ = m.cseq;
  lastInviteAnswer_ = text;
  Reply(m, text);
}

void TSIPUDPThread::AnswerInvite(TMessage& m) {
  const bool k = Compact();
  const std::string t = NewSIPTag();
  auto rejection = [&](const std::string& status) {
    return LocalReplyHead(m, status, t) + ContactLine(k) +
           "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nAccept: application/sdp\r\n" +
           (k ? "k: replaces" : "Supported: replaces") + "\r\n" + UA() + (k ? "l: 0" : "Content-Length: 0") +
           "\r\n\r\n";
  };
  auto answer200 = [&] {
    const std::string sdp = AnswerSDP(m);
    std::string s = LocalReplyHead(m, "SIP/2.0 200 OK", fromtag) + ContactLine(k);
    s += "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nAccept: application/sdp\r\n";
    s += std::string(k ? "k: replaces" : "Supported: replaces") + "\r\n";
    s += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n" + UA();
    s += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return s;
  };
  auto storeCall = [&] {
    lcurrentinvitefromline = m.fromline;
    lcurrentinvitetoline = WithTag(m.toline, fromtag);
    lcurcontact = m.contact;
    lcurcontacthost = m.contacthost;
    lcurcontactport = m.contactport;
    SetRouteSet(m.recordroutes);
    totag = m.fromtag;
    invcallid = m.callid;
    activecallid = m.callid;
  };

  if (!ldialingextension) {
    // A re-INVITE within the call (hold, resume, another codec or address)
    // belongs to a caller let in already.
    if (!activecallid.empty() && m.callid == activecallid) {
      Log("sipudpthread: Processed re-invite");
      AnswerInviteWith(m, answer200());
      if (rtpf && !m.pgserver.empty() && m.pgserver != "0.0.0.0" && m.rtpport > 0)
        rtpf->MoveMedia(m.pgserver, m.rtpport, m.telephoneevent);
      return;
    }
    bool allowed = false;
    const std::string caller = CallerOf(m, allowed);
    if (allowed) {
      // Only the Request-URI says which registration the caller reached.
      if (!m.requestrinstance.empty() && m.requestrinstance != rinstance) {
        Log("SIP: " + luserid + " : RInstance doesn't match current registration" + CutForLog(caller));
        AnswerInviteWith(m, rejection("SIP/2.0 410 GONE"));
        return;
      }
      // One caller pages at a time: the page that runs is not cut off, and
      // no second voice is mixed into it.
      if (IsBusy()) {
        Log("SIP: " + luserid + " : Busy, refused invite from " + CutForLog(caller));
        lcallrejectedack = true;
        AnswerInviteWith(m, rejection("SIP/2.0 486 BUSY HERE"));
        return;
      }
      if (lnotificationid == 0 || lnotificationid == -1) {
        Log("SIP: " + luserid + " : Allowed invite from " + CutForLog(caller));
        StopReceiver();
        storeCall();
        // The media port opens before the answer goes, so nothing the caller
        // sends as soon as it hears the answer is lost.
        const bool media = m.pgserver != "0.0.0.0";
        if (media) {
          TSIPCallReceiverParams p;
          p.port = m.rtpport;
          p.host = m.pgserver;
          p.telephoneevent = m.telephoneevent;
          StartReceiver(p);
        }
        AnswerInviteWith(m, answer200());
        if (!media) Log("Invite request doesn't contain an IP address for the media");
      } else {
        Log("Launching notification: " + std::to_string(lnotificationid));
        gAlertState.RequestNotification(lnotificationid);
        storeCall();
        AnswerInviteWith(m, answer200());
        connected = true;
        lhangupafterack = true;
      }
    } else {
      Log("SIP: " + luserid + " : Rejected invite from " + CutForLog(caller));
      lcallrejectedack = true;
      AnswerInviteWith(m, rejection("SIP/2.0 488 NOT ALLOWED"));
    }
    return;
  }
  bool unused = false;
  const std::string caller = CallerOf(m, unused);
  // A sending extension takes no calls; only its callee may re-invite.
  if (m.callid != activecallid || activecallid.empty()) {
    Log("SIP: " + luserid + " : Rejected invite from " + CutForLog(caller));
    lcallrejectedack = true;
    AnswerInviteWith(m, rejection("SIP/2.0 488 NOT ALLOWED"));
  } else {
    loutboundreinvite = true;
    Log("SIP: " + luserid + " : Received re-invite from " + CutForLog(caller));
    invcallid = m.callid;
    const std::string sdp = "v=0\r\no=- 2597 2597 IN IP4 " + lclienthost + "\r\ns=session\r\nc=IN IP4 " + lclienthost +
                            "\r\nt=0 0\r\nm=audio " + std::to_string(lrtpport) +
                            " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    std::string s = LocalReplyHead(m, "SIP/2.0 200 OK", "") + ContactLine(k) +
                    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nAccept: application/sdp\r\n" +
                    (k ? "k: replaces" : "Supported: replaces") + "\r\n";
    s += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n" + UA();
    s += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    AnswerInviteWith(m, s);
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

// A BYE ends the call it names and no other; the call's audio stops with it.
void TSIPUDPThread::AnswerBye(TMessage& m) {
  const bool k = Compact();
  const std::string cl = k ? "l: 0" : "Content-Length: 0";
  const bool ours = IsOurDialog(m.callid);
  std::string t = std::string(ours ? "SIP/2.0 200 OK" : "SIP/2.0 481 Call/Transaction Does Not Exist") + "\r\n" +
                  m.vialine + "\r\n";
  if (!m.vialineadd.empty()) t += m.vialineadd + "\r\n";
  t += Route() + m.toline + "\r\n" + m.fromline + "\r\n" + m.callidline + "\r\n";
  t += "CSeq: " + std::to_string(m.cseq) + " BYE\r\n" + cl + "\r\n\r\n";
  if (!ours) {
    Log("SIP: " + luserid + " : BYE for a call not in progress");
    Reply(m, t);
    return;
  }
  Log("SIP: " + luserid + " : Received BYE");
  Reply(m, t);
  bye_.received = true;
  cancel_.received = true;
  if (ldialingextension) {
    // The far end hung up: nothing more goes into its call.
    EndCall();
  } else {
    EndAnsweredCall();
  }
  connected = false;
  connectedearly = false;
  sending = false;
}

void TSIPUDPThread::EndAnsweredCall() {
  StopReceiver();
  activecallid.clear();
  lhangupafterack = false;
  connected = false;
}

bool TSIPUDPThread::IsAllowedCaller(const std::string& caller) {
  if (SIPAllowAllExt.load()) return true;
  if (caller.empty()) return false;
  LoadAllowedCallers();
  const std::string want = Upper(caller);
  return std::any_of(allowedarray.begin(), allowedarray.end(), [&](const std::string& a) { return Upper(a) == want; });
}

void TSIPUDPThread::LoadAllowedCallers() {
  allowedarray.clear();
  if (!lclthreaddb) return;
  TQuery q;
  if (!lclthreaddb->DBRunQuery(q, "select sipextension from allowedextensions;")) return;
  for (; !q.Eof(); q.Next()) allowedarray.push_back(q.FieldByName("sipextension").AsString());
}

