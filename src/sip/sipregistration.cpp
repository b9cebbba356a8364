// Registration and its digest answers: the REGISTER the loop sends and
// refreshes, the registrar's answers, and the credentials both a REGISTER
// and a placed call's INVITE answer a challenge with.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/globalvars.h"
#include "platform/clock.h"
#include "sip/sipheaders.h"
#include "sip/sipids.h"
#include "platform/platformlog.h"
#include "sip/sipudptthread.h"

namespace {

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

// A request is answered for at most this many realms (a proxy's and a
// registrar's) before a further challenge counts as a refusal.
constexpr size_t kMaxChallengeRealms = 2;
// How long a registration whose password was refused waits before it tries
// again: a server or its intrusion guard bans a site that keeps asking.
constexpr auto kRefusedRetryWait = std::chrono::minutes(1);

}  // namespace

// ---------------------------------------------------------------- REGISTER

int32_t SIPRefreshDelay(std::optional<int32_t> granted, int32_t requested) {
  int32_t e = granted && *granted > 0 ? *granted : requested;
  e = std::min(e, requested);
  return std::max<int32_t>(e / 2, 1);
}

void TSIPUDPThread::SendRegister(bool first) {
  const bool k = Compact();
  if (first) {
    fromtag = NewSIPTag();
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
  t += "Expires: " + std::to_string(unregistering_ ? 0 : registertimeout) + "\r\n";
  t += kSIPAllow;
  t += UA();
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  lastactiontime = GetClock()->MonoNow();
  registerresponsereceived = false;
  registerresponsewait = 0;
  registercseq_ = cseq;
  registerDigest_ = {};
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kSIPLogCut));
  Send(lhost, lport, t);
  if (first) Log("SIP: " + luserid + " : Registration sent");
  ++cseq;
}

// A NAT forgets an idle UDP binding within a minute or so, and then the
// registrar's INVITE finds nobody at the address it saw. A blank line pair
// is what a registrar takes for a keep-alive and otherwise ignores; it only
// needs to pass the NAT. Only a registered agent keeps a binding open: one
// that is not yet registered sends its REGISTER retries anyway.
void TSIPUDPThread::SendKeepAliveWhenDue() {
  const int interval = gSettings.SIPKeepAliveInterval();
  if (interval <= 0 || !lregistered || (ldialingextension && gSettings.SIPDestDontRegister())) return;
  if (GetClock()->MonoNow() - lastServerSend_ < std::chrono::seconds(interval)) return;
  Send(lhost, lport, "\r\n\r\n");
}

void TSIPUDPThread::StatusCodeSteps(TMessage& m) {
  const int st = m.statuscode;
  const bool ourRegister = m.cmd == TCommand::cRegister && !rgcallid.empty() && m.callid == rgcallid;
  if (st == 200) {
    const std::optional<int32_t> granted =
        ourRegister ? SIPGrantedExpiry(m.text, luserid + "@" + lclienthost + ":" + std::to_string(lclientport))
                    : std::nullopt;
    if (!lregistered) {
      Log("sipm.expires: " + std::to_string(m.expires));
      Log("sipdestreginterval: " + std::to_string(gSettings.SIPDestRegInterval()));
      if (ourRegister) {
        if (!periodFixed_) {
          // A registrar's Min-Expires raises what we ask for above the setting.
          registertimeout =
              SIPRegistrationPeriod(granted, std::max<int32_t>(gSettings.SIPDestRegInterval(), minExpires_));
          periodFixed_ = true;
        }
        registertimeoutSeen_ = registertimeout;  // seen by readers before the registered flag
        Log("SIP registration timeout applied: " + std::to_string(registertimeout));
        Log("SIP: Extension registered: " + luserid);
        invcallid = m.callid;
        refusedLogged_ = false;
        lregistered = true;
      }
    }
    if (ourRegister) {
      minExpiresAsked_ = false;
      // Every answer counts, not only the first: a registrar under load may
      // grant a refresh less time than it granted the first REGISTER.
      refreshdelay_ = SIPRefreshDelay(granted, registertimeout);
      refreshDelaySeen_ = refreshdelay_;
      registerresponsereceived = true;
    }
  } else if ((st == 401 || st == 407) && ourRegister) {
    if (m.cseq != registercseq_) {
      // A challenge to a REGISTER already answered (a datagram the network
      // repeated, or a late one): answering it again is a second REGISTER,
      // and its challenge would look like a refusal.
      Log("SIP: " + luserid + " : Ignoring a challenge to an earlier REGISTER");
      return;
    }
    if (!MayAnswerChallenge(registerDigest_, m)) {
      RegistrationRefused();
      return;
    }
    branch = NewSIPBranch();
    Log("SIP: " + luserid + " : Registering extension with security credentials");
    SendAuthenticatedRegister(m);
  } else if (st == 403 && ourRegister && m.cseq == registercseq_) {
    // Forbidden is final: many registrars answer a wrong password this way
    // instead of challenging again, and one that forbids the extension
    // outright forbids it to a new agent just the same. Only the last
    // REGISTER counts; a round that answered a challenge sent credentials.
    const bool credentialsSent = !registerDigest_.challenges.empty();
    if (!credentialsSent) Log("SIP: " + luserid + " : Status Code - " + std::to_string(st));
    RegistrationRefused(credentialsSent);
  } else if (st == 423 && ourRegister && m.cseq == registercseq_) {
    // Interval Too Brief (RFC 3261 10.2.8): asked again at once for at
    // least what the registrar demands. One that demands no more than we
    // asked would refuse the same request again.
    const std::string minimum = m.minexpires > 0 ? std::to_string(m.minexpires) : "not given";
    if (m.minexpires > registertimeout) {
      minExpires_ = m.minexpires;
      registertimeout = m.minexpires;
      registertimeoutSeen_ = registertimeout;
      // Once at once: a registrar that raises its demand on every answer
      // would otherwise have REGISTERs back to back without end.
      if (!std::exchange(minExpiresAsked_, true)) {
        Log("SIP: " + luserid + " : Registration refused: 423, Min-Expires " + minimum + "; asking " + minimum);
        SendRegister(false);
      } else {
        Log("SIP: " + luserid + " : Registration refused: 423, Min-Expires " + minimum + "; asking " + minimum +
            " in a minute");
        RegistrationRefused(false);
      }
    } else {
      Log("SIP: " + luserid + " : Registration refused: 423, Min-Expires " + minimum + "; trying again in a minute");
      RegistrationRefused(false);
    }
  } else if (st >= 300 && ourRegister && m.cseq == registercseq_) {
    // Answered, if refused: the same REGISTER again at once would only be
    // refused again (a redirect is not followed: the extension registers
    // where it is configured to), so it waits a minute.
    std::string line = "SIP: " + luserid + " : Registration refused: " + std::to_string(st);
    if (st < 400) {
      const std::vector<std::string> targets = ReadSIPHeaders(m.text).ListValues("contact");
      line += targets.empty() ? ", no address named" : ", redirected to " + CutForLog(targets.front());
    }
    if (!lregistered && st == 404) Log("SIP: " + luserid + " : SIP extension not configured on server");
    Log(line + "; trying again in a minute");
    RegistrationRefused(false);
  } else {
    if (!lregistered && st == 404)
      Log("SIP: " + luserid + " : SIP extension not configured on server");
    else
      Log("SIP: " + luserid + " : Status Code - " + std::to_string(st));
  }
}

// Whether a challenge to the request whose round this is may be answered
// with credentials. A realm the request has already answered challenging it
// again refuses the credentials, whatever nonce it brings: the same password
// would only be refused again. Only a stale nonce (the credentials were
// right, the nonce had run out) is answered once more.
bool TSIPUDPThread::MayAnswerChallenge(TDigestRound& round, const TMessage& m) {
  const TChallenge c{m.statuscode, m.realm, m.nonce, m.qop, m.opaque};
  const auto seen = std::find_if(round.challenges.begin(), round.challenges.end(),
                                 [&](const TChallenge& x) { return x.realm == m.realm; });
  if (seen == round.challenges.end() && round.challenges.size() < kMaxChallengeRealms) {
    round.challenges.push_back(c);
    return true;
  }
  if (seen != round.challenges.end() && m.stale && !round.staleAnswered) {
    round.staleAnswered = true;
    *seen = c;
    return true;
  }
  return false;
}

// Asking again at once would be refused again, many times a second, until
// the server bans the site. The status shows the refusal now; the next try
// waits a minute (a mended password starts a new agent at once anyway).
void TSIPUDPThread::RegistrationRefused(bool passwordRefused) {
  if (passwordRefused && !refusedLogged_) {
    Log("SIP: " + luserid + " : Registration refused, check the extension's password");
    refusedLogged_ = true;
  }
  lregistered = false;
  // Answered, if not the way we hoped: the watchdog has nothing to wait for.
  registerresponsereceived = true;
  retryNotBefore_ = GetClock()->MonoNow() + kRefusedRetryWait;
}

std::string TSIPUDPThread::DigestLine(const TChallenge& c, const std::string& method, const std::string& uri,
                                      const std::string& body) {
  auto count = std::find_if(lnoncecounts.begin(), lnoncecounts.end(),
                            [&](const auto& n) { return n.first == c.nonce; });
  if (count == lnoncecounts.end()) {
    if (lnoncecounts.size() >= kMaxChallengeRealms * 2) lnoncecounts.erase(lnoncecounts.begin());
    lnoncecounts.emplace_back(c.nonce, 0);
    count = std::prev(lnoncecounts.end());
  }
  const int noncecount = ++count->second;
  lclientnonce = RandomHex(8);
  const std::string ha1 = MD5Hex(lsipauthname + ":" + c.realm + ":" + lpassword);
  const std::string qop = ChooseQop(c.qop);
  const std::string ha2 = qop == "auth-int" ? MD5Hex(method + ":" + uri + ":" + MD5Hex(body)) : MD5Hex(method + ":" + uri);
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(noncecount));
  const std::string response = qop.empty() ? MD5Hex(ha1 + ":" + c.nonce + ":" + ha2)
                                           : MD5Hex(ha1 + ":" + c.nonce + ":" + nc + ":" + lclientnonce + ":" + qop +
                                                    ":" + ha2);
  std::string line = c.statuscode == 407 ? "Proxy-Authorization: Digest " : "Authorization: Digest ";
  line += "username=\"" + lsipauthname + "\",realm=\"" + c.realm + "\",nonce=\"" + c.nonce + "\",uri=\"" + uri +
          "\",response=\"" + response + "\"";
  if (!c.opaque.empty()) line += ",opaque=\"" + c.opaque + "\"";
  line += ",algorithm=MD5";
  if (!qop.empty()) line += ",qop=" + qop + ",cnonce=\"" + lclientnonce + "\",nc=" + nc;
  return line + "\r\n";
}

std::string TSIPUDPThread::DigestLines(const TDigestRound& round, const std::string& method, const std::string& uri,
                                       const std::string& body) {
  std::string lines;
  for (const TChallenge& c : round.challenges) lines += DigestLine(c, method, uri, body);
  return lines;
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
  t += "Expires: " + std::to_string(unregistering_ ? 0 : registertimeout) + "\r\n";
  t += kSIPAllow + UA();
  // The digest's uri is the Request-URI of this very request.
  t += DigestLines(registerDigest_, "REGISTER", requestUri, "");
  t += std::string(k ? "l: 0" : "Content-Length: 0") + "\r\n\r\n";
  registercseq_ = cseq;
  Log("SIP: " + luserid + " : Sending " + CutForLog(t, kSIPLogCut));
  Send(m.ipaddress, m.port, t);
  ++cseq;
}
