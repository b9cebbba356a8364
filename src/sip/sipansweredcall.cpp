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
#include "sip/sipinfo.h"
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

// The caller's last words may still be playing out to the zone: that goes
// on on the receiver's own thread, and the extension answers its next call
// meanwhile on the port the receiver has given up.
void TSIPUDPThread::StopReceiver() {
  if (!rtpf) return;
  rtpf->CallEnded();
  if (!rtpf->Finished()) retiring_.push_back(std::move(rtpf));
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

void TSIPUDPThread::CrossedBy(const std::string& callid) {
  if (bye_.callid.empty() || bye_.callid == callid) bye_.received = true;
  if (cancel_.callid.empty() || cancel_.callid == callid) cancel_.received = true;
}

bool TSIPUDPThread::IsBusy() const { return !activecallid.empty() && (rtpf != nullptr || lhangupafterack); }

// Digits go at the payload type the offer gave them at the codec's rate,
// and only when it gave them; the audio line's direction mirrors the
// offer's, so a phone that holds the call hears that it is held (RFC 3264)
// while the page goes on; every other offered stream is refused in its
// place. An INVITE without an offer gets ours.
std::string TSIPUDPThread::AnswerSDP(const TMessage& m) {
  const std::string rest =
      "s=session\r\nc=IN IP4 " + lclienthost + "\r\nt=0 0\r\n" + SDPAnswerMedia(m.sdp, lrtpport);
  const std::string session = std::to_string(kSDPSession);
  return "v=0\r\no=- " + session + " " + std::to_string(sdpVersion_.For(rest)) + " IN IP4 " + lclienthost + "\r\n" +
         rest;
}

// Status line, Via lines, Route, To (with totag unless it has a tag), From,
// Call-ID and CSeq of an answer to a request.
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
         std::to_string(m.cseq) + " " + m.command + "\r\n";
}

std::string TSIPUDPThread::EmptyReply(const TMessage& m, const std::string& status, const std::string& tag,
                                      const std::string& extra) const {
  return LocalReplyHead(m, status, tag) + extra + UA() + (Compact() ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
}

// Nothing the offer names can be paged: the caller is told why (RFC 3261
// 20.43) rather than answered with formats it never offered.
std::string TSIPUDPThread::NotAcceptable(const TMessage& m, const std::string& tag) const {
  return EmptyReply(m, "SIP/2.0 488 Not Acceptable Here", tag,
                    "Warning: 305 " + lclienthost + " \"Incompatible media format\"\r\n" + kSIPAllow +
                        "Accept: application/sdp\r\n");
}

std::string TSIPUDPThread::OkWithSDP(const TMessage& m, const std::string& sdp) const {
  const bool k = Compact();
  std::string s = LocalReplyHead(m, "SIP/2.0 200 OK", DialogTag()) + ContactLine(k);
  s += std::string(kSIPAllow) + "Accept: application/sdp\r\n";
  s += std::string(k ? "c: application/sdp" : "Content-Type: application/sdp") + "\r\n" + UA();
  s += std::string(k ? "l: " : "Content-Length: ") + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  return s;
}

namespace {

TSIPCodec CodecOf(const TSDPOffer& offer) { return offer.Codec() == 8 ? TSIPCodec::g711a : TSIPCodec::g711u; }

}  // namespace

void TSIPUDPThread::TakeOfferedMedia(const TMessage& m) {
  const TSDPMediaLine* a = m.sdp.Audio();
  if (!rtpf || !a || a->port <= 0 || a->address.empty() || a->address == "0.0.0.0") return;
  // The call's format is the one this offer or answer agreed: every packet
  // to the caller goes in it, and the caller's audio is read in it.
  laudioformat = CodecOf(m.sdp);
  rtpf->MoveMedia({a->address, a->port, m.sdp.TelephoneEvent(), laudioformat, m.sdp.DynamicAudioType()});
}

// The answer to our offer comes in the ACK and is taken as an offer within
// the call is. One that takes none of our formats leaves a call nothing can
// be heard in: it is hung up.
void TSIPUDPThread::TakeAnswerInAck(TMessage& m) {
  awaitingAckAnswer_ = false;
  if (m.sdp.media.empty()) {
    Log("SIP: " + luserid + " : ACK without an answer to our offer");
    return;
  }
  if (!m.sdp.Acceptable()) {
    Log("SIP: " + luserid + " : The answer in the ACK takes none of our formats, hanging up");
    // A notification call hangs up after its ACK anyway.
    if (lhangupafterack) return;
    SendHangup();
    return;
  }
  TakeOfferedMedia(m);
}

// A caller that heard no answer in time sends its INVITE again, same Call-ID,
// CSeq and Via branch: it gets the answer it missed, and the request is not
// handled a second time (a caller hears one busy tone, a re-INVITE moves
// media once). A registrar that holds two bindings of this extension sends
// one INVITE down two branches: each copy is a request of its own (RFC 3261
// 17.2.3), so the copy for the current binding is answered whatever the
// copy for a stale one got.
bool TSIPUDPThread::AbsorbInviteRetransmission(const TMessage& m) {
  const auto sent = std::find_if(inviteAnswers_.begin(), inviteAnswers_.end(), [&](const TInviteAnswer& a) {
    return a.callid == m.callid && a.cseq == m.cseq && a.branch == m.branch;
  });
  if (sent == inviteAnswers_.end()) return false;
  Log("SIP: " + luserid + " : INVITE sent again, answered as before");
  Reply(m, sent->text);
  return true;
}

void TSIPUDPThread::AnswerInviteWith(const TMessage& m, const std::string& text, bool taken) {
  lastInviteCallid_ = m.callid;
  lastInviteCseq_ = m.cseq;
  // A few: the copies of one INVITE a registrar forks, and the one before.
  if (inviteAnswers_.size() >= 4) inviteAnswers_.pop_front();
  inviteAnswers_.push_back({m.callid, m.branch, text, m.cseq, taken});
  Reply(m, text);
}

void TSIPUDPThread::AnswerInvite(TMessage& m) {
  const bool k = Compact();
  const std::string t = NewSIPTag();
  auto rejection = [&](const std::string& status) {
    return EmptyReply(m, status, t,
                      ContactLine(k) + kSIPAllow + "Accept: application/sdp\r\n");
  };
  auto answer200 = [&] { return OkWithSDP(m, AnswerSDP(m)); };
  auto storeCall = [&] {
    answertag_ = t;
    lcurrentinvitefromline = m.fromline;
    lcurrentinvitetoline = WithTag(m.toline, t);
    lcurcontact = SIPRemoteTarget(m);
    lcurcontacthost = m.contacthost;
    lcurcontactport = m.contactport;
    SetRouteSet(m.recordroutes);
    totag = m.fromtag;
    invcallid = m.callid;
    activecallid = m.callid;
    sdpVersion_.Reset();
    awaitingAckAnswer_ = m.sdp.media.empty();
    lastInfoCseq_ = -1;
  };

  // A request with a To tag belongs to a dialog (RFC 3261 12.2.2): one
  // that names no call in progress here (a call ended, or one never had)
  // is told so, and changes nothing.
  const std::string toTag = SIPTagOfLine(m.toline);
  if (!toTag.empty() && !InLiveDialog(m, toTag)) {
    Log("SIP: " + luserid + " : Re-invite for a call not in progress: " + CutForLog(m.callid));
    AnswerInviteWith(m, EmptyReply(m, "SIP/2.0 481 Call/Transaction Does Not Exist", "", ""));
    return;
  }
  if (!ldialingextension) {
    // Only the Request-URI says which registration the caller reached. A
    // copy meant for another binding is refused whatever the copy for ours
    // got, and the copy for ours may come yet.
    if (toTag.empty() && !m.requestrinstance.empty() && m.requestrinstance != rinstance) {
      Log("SIP: " + luserid + " : RInstance doesn't match current registration");
      AnswerInviteWith(m, rejection("SIP/2.0 410 GONE"), false);
      return;
    }
    // A second copy of the INVITE that made the call, forked to us by
    // another branch (merged, RFC 3261 8.2.2.2): the call is answered once.
    const bool merged = toTag.empty() && std::any_of(inviteAnswers_.begin(), inviteAnswers_.end(),
                                                     [&](const TInviteAnswer& a) {
                                                       return a.taken && a.callid == m.callid && a.cseq == m.cseq;
                                                     });
    if (merged) {
      Log("SIP: " + luserid + " : A second copy of an invite already answered");
      AnswerInviteWith(m, EmptyReply(m, "SIP/2.0 482 Loop Detected", t, ""), false);
      return;
    }
    // A re-INVITE within the call (hold, resume, another codec or address)
    // belongs to a caller let in already.
    if (!activecallid.empty() && m.callid == activecallid) {
      Log("sipudpthread: Processed re-invite");
      // A refused offer leaves the call as it was (RFC 3264 section 8).
      if (!m.sdp.Acceptable()) {
        Log("SIP: " + luserid + " : Re-invite offers no format the page can take");
        AnswerInviteWith(m, NotAcceptable(m, DialogTag()));
        return;
      }
      AnswerInviteWith(m, answer200());
      awaitingAckAnswer_ = m.sdp.media.empty();
      TakeOfferedMedia(m);
      return;
    }
    bool allowed = false;
    const std::string caller = CallerOf(m, allowed);
    if (allowed) {
      if (!m.sdp.Acceptable()) {
        Log("SIP: " + luserid + " : Refused invite from " + CutForLog(caller) + ", no format the page can take");
        lcallrejectedack = true;
        AnswerInviteWith(m, NotAcceptable(m, t));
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
        // An INVITE without an offer agrees its format in the ACK.
        laudioformat = CodecOf(m.sdp);
        // The media port opens before the answer goes, so nothing the caller
        // sends as soon as it hears the answer is lost.
        const bool media = m.pgserver != "0.0.0.0";
        if (media) {
          TSIPCallReceiverParams p;
          p.port = m.rtpport;
          p.host = m.pgserver;
          p.telephoneevent = m.telephoneevent;
          p.audiopt = m.sdp.DynamicAudioType();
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
  // A sending extension takes no calls; only its callee may re-invite. A
  // callee that never had our tag (the line does not register) still
  // names its call by the Call-ID.
  if (!IsOurDialog(m.callid) && (m.callid == invcallid || m.callid == endedPlacedCallid_)) {
    Log("SIP: " + luserid + " : Re-invite for a call not in progress: " + CutForLog(m.callid));
    AnswerInviteWith(m, EmptyReply(m, "SIP/2.0 481 Call/Transaction Does Not Exist", t, ""));
  } else if (!IsOurDialog(m.callid)) {
    Log("SIP: " + luserid + " : Rejected invite from " + CutForLog(caller));
    lcallrejectedack = true;
    AnswerInviteWith(m, rejection("SIP/2.0 488 NOT ALLOWED"));
  } else {
    loutboundreinvite = true;
    Log("SIP: " + luserid + " : Received re-invite from " + CutForLog(caller));
    AnswerInviteWith(m, SenderReofferAnswer(m));
    RedirectSender(m);
  }
  lastactiontime = GetClock()->MonoNow();
}

// A session refresh (RFC 4028) has no body and changes nothing; an offer
// in it is taken as a re-INVITE's.
void TSIPUDPThread::AnswerUpdate(TMessage& m) {
  if (!IsOurDialog(m.callid)) {
    Reply(m, EmptyReply(m, "SIP/2.0 481 Call/Transaction Does Not Exist", NewSIPTag(), ""));
    return;
  }
  const bool k = Compact();
  if (m.sdp.media.empty()) {
    Reply(m, EmptyReply(m, "SIP/2.0 200 OK", DialogTag(), ContactLine(k) + kSIPAllow));
    return;
  }
  if (ldialingextension) {
    Reply(m, SenderReofferAnswer(m));
    RedirectSender(m);
    return;
  }
  if (!m.sdp.Acceptable()) {
    Log("SIP: " + luserid + " : Update offers no format the page can take");
    Reply(m, NotAcceptable(m, DialogTag()));
    return;
  }
  Reply(m, OkWithSDP(m, AnswerSDP(m)));
  TakeOfferedMedia(m);
}

// A key sent by INFO is keyed as the RTP telephone events are; any other
// INFO is only answered.
void TSIPUDPThread::AnswerInfo(TMessage& m) {
  if (!IsOurDialog(m.callid)) {
    Reply(m, EmptyReply(m, "SIP/2.0 481 Call/Transaction Does Not Exist", NewSIPTag(), ""));
    return;
  }
  Reply(m, EmptyReply(m, "SIP/2.0 200 OK", DialogTag(), ""));
  // A repeated INFO (its answer was lost) keys nothing twice.
  if (m.cseq <= lastInfoCseq_) return;
  lastInfoCseq_ = m.cseq;
  const auto key = SIPInfoKey(m.contenttype, SIPMessageBody(m.text));
  if (!key) return;
  Log("SIP: " + luserid + " : Key received by INFO: " + std::to_string(*key));
  if (rtpf && !ldialingextension) rtpf->KeyPressed(*key);
}

// Every INVITE is answered at once, so a CANCEL always comes after its
// final answer and changes nothing the answer did (RFC 3261 9.2).
void TSIPUDPThread::AnswerCancel(TMessage& m) {
  const bool known = !lastInviteCallid_.empty() && m.callid == lastInviteCallid_ && m.cseq == lastInviteCseq_;
  Reply(m, known ? EmptyReply(m, "SIP/2.0 200 OK", IsOurDialog(m.callid) ? DialogTag() : NewSIPTag(), "")
                 : EmptyReply(m, "SIP/2.0 481 Call/Transaction Does Not Exist", NewSIPTag(), ""));
}

void TSIPUDPThread::AnswerNotAllowed(TMessage& m) {
  Log("SIP: " + luserid + " : Method not allowed: " + CutForLog(m.command));
  Reply(m, EmptyReply(m, "SIP/2.0 405 Method Not Allowed", IsOurDialog(m.callid) ? DialogTag() : NewSIPTag(), kSIPAllow));
}

// A BYE ends the call it names and no other; the call's audio stops with it.
void TSIPUDPThread::AnswerBye(TMessage& m) {
  const bool k = Compact();
  const std::string cl = k ? "l: 0" : "Content-Length: 0";
  // The call's Call-ID alone is not enough: another dialog of the same
  // call (a fork) has other tags. A peer that sends none is taken at its
  // Call-ID, as before tags existed.
  const std::string byeFrom = m.fromtag, byeTo = SIPTagOfLine(m.toline);
  const bool tagsMatch = ldialingextension || ((byeFrom.empty() || totag.empty() || byeFrom == totag) &&
                                               (byeTo.empty() || DialogTag().empty() || byeTo == DialogTag()));
  const bool ours = IsOurDialog(m.callid) && tagsMatch;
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
  CrossedBy(m.callid);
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

