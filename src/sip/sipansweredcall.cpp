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
        Log("SIP: " + luserid + " : RInstance doesn't match current registration" + caller);
        totag = m.fromtag;
        invcallid = m.callid;
        Reply(m, rejection("SIP/2.0 410 GONE"));
        return;
      }
      if (lnotificationid == 0 || lnotificationid == -1) {
        Log("SIP: " + luserid + " : Allowed invite from " + caller);
        storeCall();
        Reply(m, answer200());
        if (m.callid != activecallid) {
          StopReceiver();
          if (m.pgserver != "0.0.0.0") {
            activecallid = m.callid;
            TSIPCallReceiverParams p;
            p.port = m.rtpport;
            p.host = m.pgserver;
            StartReceiver(p);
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
      Log("SIP: " + luserid + " : Rejected invite from " + caller);
      totag = m.fromtag;
      lcallrejectedack = true;
      Reply(m, rejection("SIP/2.0 488 NOT ALLOWED"));
    }
    return;
  }
  // A sending extension takes no calls; only its callee may re-invite.
  if (m.callid != activecallid || activecallid.empty()) {
    Log("SIP: " + luserid + " : Rejected invite from " + caller);
    totag = m.fromtag;
    lcallrejectedack = true;
    Reply(m, rejection("SIP/2.0 488 NOT ALLOWED"));
  } else {
    loutboundreinvite = true;
    Log("SIP: " + luserid + " : Received re-invite from " + caller);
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

