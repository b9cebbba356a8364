#include "sip/sipparser.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "sip/sipheaders.h"

namespace {

constexpr size_t npos = std::string_view::npos;

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Where the line holding pos ends: its carriage return or line feed, or the
// end of the text. A line never carries its line break.
size_t LineEnd(std::string_view t, size_t pos) {
  if (pos >= t.size()) return t.size();
  const size_t e = t.find_first_of("\r\n", pos);
  return e == npos ? t.size() : e;
}

// t[from, to) with both ends clamped to the text.
std::string_view Cut(std::string_view t, size_t from, size_t to) {
  if (from >= t.size() || to <= from) return {};
  if (to > t.size()) to = t.size();
  return t.substr(from, to - from);
}

// Strict 32-bit decimal with an optional sign; nothing else in the text.
std::optional<int32_t> ToInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+') i = 1;
  int64_t v = 0;
  const char* b = s.data() + i;
  const char* e = s.data() + s.size();
  if (b == e) return std::nullopt;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Value from start to the first of stops or the line end.
std::string_view ValueTo(std::string_view t, size_t start, std::string_view stops) {
  const size_t le = LineEnd(t, start);
  if (start >= le) return {};
  size_t e = t.find_first_of(stops, start);
  if (e == npos || e > le) e = le;
  return Cut(t, start, e);
}

// A digest challenge's parameter (name=value or name="value"); the first
// element of the list follows the scheme ("Digest realm=...").
std::string DigestParam(std::string_view value, std::string_view name) {
  const std::string want = Upper(name);
  bool first = true;
  for (const std::string& element : SplitSIPList(value)) {
    std::string_view e = element;
    if (first) {
      first = false;
      const size_t sp = e.find_first_of(" \t");
      const size_t eq = e.find('=');
      if (sp != npos && (eq == npos || sp < eq)) e = TrimBlanks(e.substr(sp + 1));
    }
    const size_t eq = e.find('=');
    if (eq == npos || Upper(TrimBlanks(e.substr(0, eq))) != want) continue;
    std::string_view v = TrimBlanks(e.substr(eq + 1));
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      const size_t q = v.find('"');
      if (q != npos) v = v.substr(0, q);
    }
    return std::string(v);
  }
  return {};
}

// The <...> part of a name-addr; empty when it has none.
std::string_view AngleURI(std::string_view element) {
  const size_t lt = element.find('<');
  if (lt == npos) return {};
  const size_t gt = element.find('>', lt);
  if (gt == npos) return {};
  return element.substr(lt, gt - lt + 1);
}

}  // namespace

TCommand SIPCommandOf(std::string_view method) {
  const std::string m = Upper(method);
  if (m == "ACK") return TCommand::cAck;
  if (m == "REGISTER") return TCommand::cRegister;
  if (m == "SUBSCRIBE") return TCommand::cSubscribe;
  if (m == "INVITE") return TCommand::cInvite;
  if (m == "BYE") return TCommand::cBye;
  if (m == "OPTIONS") return TCommand::cOptions;
  if (m == "NOTIFY") return TCommand::cNotify;
  if (m == "CANCEL") return TCommand::cCancel;
  if (m == "UPDATE") return TCommand::cUpdate;
  if (m == "INFO") return TCommand::cInfo;
  return TCommand::cNone;
}

std::string GetSIPUserFromHeader(std::string_view line) {
  const std::string u = Upper(line);
  const size_t s = u.find("SIP:");
  if (s == npos) return {};
  const size_t at = u.find('@', s + 4);
  if (at == npos) return {};
  return u.substr(s + 4, at - (s + 4));
}

std::string SIPTagOfLine(std::string_view line) {
  const std::string u = Upper(line);
  const size_t p = u.find(";TAG=");
  if (p == npos) return {};
  return std::string(TrimBlanks(ValueTo(line, p + 5, ";>")));
}

std::optional<int32_t> SIPGrantedExpiry(std::string_view t, std::string_view ownContact) {
  // Headers only, each binding on its own, so a Min-Expires or the expires
  // of another binding never passes for ours.
  const TSIPHeaders h = ReadSIPHeaders(t);
  const std::string own = Upper(ownContact);
  if (!own.empty()) {
    // Ours is the binding whose URI names exactly our user, host and port:
    // port 5062 is not 50620, user 300 is not 1300.
    auto isOwn = [&](const std::string& binding) {
      const std::string u = Upper(binding);
      for (size_t at = u.find(own); at != npos; at = u.find(own, at + 1)) {
        const size_t end = at + own.size();
        const bool startsUri = at > 0 && u[at - 1] == ':';
        const bool endsHostPort = end == u.size() || u[end] == ';' || u[end] == '>' || u[end] == '?' ||
                                  u[end] == ' ' || u[end] == '\t';
        if (startsUri && endsHostPort) return true;
      }
      return false;
    };
    for (const std::string& binding : h.ListValues("contact")) {
      if (!isOwn(binding)) continue;
      const std::string e = SIPHeaderParam(binding, "expires");
      if (e.empty()) continue;
      if (auto v = ToInt(TrimBlanks(e))) return v;
    }
  }
  // Expires has no compact form: "e:" is Content-Encoding.
  if (const TSIPHeader* x = h.First("expires")) return ToInt(TrimBlanks(x->value));
  return std::nullopt;
}

TSIPResponse ParseSIPMessage(std::string_view t, bool compact) {
  TSIPResponse r;
  const TSIPHeaders h = ReadSIPHeaders(t);
  const std::string_view start = h.startline;
  const std::string_view body = Cut(t, h.bodyOffset, t.size());
  // A peer may write any header in either form whatever this agent's own
  // mode. The mode only says which form wins when a message carries both:
  // in compact mode the one-letter forms are the ones its peers are set up
  // to send.
  auto header = [&](std::string_view name) {
    const TSIPHeader* first = h.First(name, compact);
    return first ? first : h.First(name, !compact);
  };

  // 1. Status code.
  if (start.starts_with("SIP/")) {
    const size_t b1 = start.find(' ');
    if (b1 != npos) {
      size_t b2 = start.find(' ', b1 + 1);
      if (b2 == npos) b2 = start.size();
      r.statuscode = ToInt(Cut(start, b1 + 1, b2)).value_or(0);
    }
  }
  // 2 and 13. CSeq: its number and method.
  if (const TSIPHeader* c = h.First("cseq")) {
    r.cseqline = c->line;
    const std::string_view v = c->value;
    const size_t b = v.find_first_of(" \t");
    if (b != npos) {
      const auto n = ToInt(v.substr(0, b));
      if (!n) throw ESIPParseError("CSeq number is not a number");
      r.cseq = *n;
      r.command = Upper(TrimBlanks(v.substr(b + 1)));
    }
  }
  // 3 and 20. A digest challenge.
  const TSIPHeader* challenge = h.First("www-authenticate");
  if (!challenge) challenge = h.First("proxy-authenticate");
  if (challenge) {
    r.nonce = DigestParam(challenge->value, "nonce");
    r.realm = DigestParam(challenge->value, "realm");
    r.qop = DigestParam(challenge->value, "qop");
    r.opaque = DigestParam(challenge->value, "opaque");
    r.stale = Upper(DigestParam(challenge->value, "stale")) == "TRUE";
  }
  // 4, 5. Server and user agent.
  if (const TSIPHeader* s = h.First("server")) r.server = Upper(s->value);
  if (const TSIPHeader* a = h.First("user-agent")) r.useragent = Upper(a->value);
  // 6. Branch, of the topmost Via.
  const std::vector<std::string> vias = h.ListValues("via");
  if (!vias.empty()) r.branch = SIPHeaderParam(vias.front(), "branch");
  // 7. From tag.
  if (const TSIPHeader* f = header("from")) r.fromtag = SIPHeaderParam(f->value, "tag");
  r.sourcetag = r.fromtag;
  // 8. To line.
  if (const TSIPHeader* to = header("to")) r.toline = to->line;
  // 9. P-Asserted-Identity.
  if (const TSIPHeader* p = h.First("p-asserted-identity")) {
    const std::string_view v = p->value;
    const size_t s = v.find("sip:");
    if (s != npos) {
      const size_t at = v.find('@', s + 4);
      if (at != npos) r.assertedidentity = std::string(v.substr(s + 4, at - (s + 4)));
    }
  }
  // 10. Min-Expires.
  if (const TSIPHeader* m = h.First("min-expires")) {
    r.minexpiresline = m->line;
    r.minexpires = ToInt(m->value).value_or(0);
  }
  // 11. Cisco multicast commands: only a request's body may carry them, so a
  // header or a response cannot start a page.
  if (!start.starts_with("SIP/") && h.bodyOffset < t.size()) {
    const std::string ub = Upper(body);
    if (ub.find("RTPMRX:STOP") != npos) {
      r.ciscostop = true;
    } else if (const size_t m = ub.find("RTPMRX:"); m != npos) {
      const size_t c1 = ub.find(':', m + 7);
      if (c1 != npos) {
        r.ciscostart = true;
        r.ciscoaddr = std::string(body.substr(m + 7, c1 - (m + 7)));
        const size_t c2 = ub.find(':', c1 + 1);
        if (c2 != npos) {
          const auto port = ToInt(std::string_view(ub).substr(c1 + 1, c2 - c1 - 1));
          if (!port) throw ESIPParseError("Cisco multicast port is not a number");
          r.ciscoport = *port;
        }
      }
    }
  }
  // 12. Record-Route: every proxy that asked to stay in the dialog, in order.
  for (const TSIPHeader* rr : h.All("record-route")) r.recordroutelines.push_back(rr->line);
  for (const std::string& e : h.ListValues("record-route")) {
    const std::string_view uri = AngleURI(e);
    if (!uri.empty()) r.recordroutes.emplace_back(uri);
  }
  if (!r.recordroutelines.empty()) r.recordrouteline = r.recordroutelines.front();
  if (!r.recordroutes.empty()) r.recordroute = r.recordroutes.front();
  // 14. Contact: the first one's URI, written in angle brackets (its
  // parameters inside them belong to the URI) or bare, where a ";" already
  // starts the header's own parameters (RFC 3261 20.10).
  if (const TSIPHeader* contact = header("contact")) {
    r.contactline = contact->line;
    const std::vector<std::string> elements = SplitSIPList(contact->value);
    const std::string_view e = elements.empty() ? std::string_view() : TrimBlanks(elements.front());
    std::string_view whole;
    if (const size_t lt = e.find('<'); lt != npos) {
      const size_t gt = e.find('>', lt + 1);
      if (gt != npos) whole = e.substr(lt + 1, gt - lt - 1);
    } else {
      whole = TrimBlanks(e.substr(0, e.find(';')));
    }
    if (!whole.empty() && whole != "*") {
      r.contacturi = std::string(whole);
      const std::string_view uri = whole.substr(0, whole.find(';'));
      r.contact = std::string(uri);
      const size_t at = uri.find('@');
      if (at != npos) {
        const size_t colon = uri.find(':', at + 1);
        if (colon != npos) {
          r.contacthost = std::string(uri.substr(at + 1, colon - at - 1));
          if (uri.size() - colon - 1 >= 2) r.contactport = ToInt(uri.substr(colon + 1)).value_or(0);
        }
      }
    }
  }
  // 15. From line.
  if (const TSIPHeader* f = header("from")) r.fromline = f->line;
  // 16, 17. Via, requests only: every Via header, in order and as written,
  // for the answer to carry back.
  if (r.statuscode == 0) {
    const std::vector<const TSIPHeader*> viaLines = h.All("via");
    for (size_t i = 0; i < viaLines.size(); ++i) {
      if (i == 0) {
        r.vialine = viaLines[i]->line;
        continue;
      }
      if (!r.vialineadd.empty()) r.vialineadd += "\r\n";
      r.vialineadd += viaLines[i]->line;
    }
    if (!vias.empty()) {
      const std::string rport = SIPHeaderParam(vias.front(), "rport");
      if (!rport.empty()) {
        if (const auto v = ToInt(rport))
          r.rport = *v;
        else
          r.rportunparsable = true;
      }
    }
  }
  // 18. Connection address: the audio line's own, or the session's it
  // falls back to; a message without an audio line keeps the first found.
  r.sdp = ParseSDPOffer(t);
  const TSDPMediaLine* audio = r.sdp.Audio();
  if (audio) {
    r.pgserver = audio->address;
  } else {
    const std::string ub = Upper(body);
    if (const size_t c = ub.find("C=IN IP4 "); c != npos) r.pgserver = std::string(Cut(body, c + 9, LineEnd(body, c)));
  }
  // 19. Call-ID.
  if (const TSIPHeader* c = header("call-id")) {
    r.callidline = c->line;
    r.callid = c->value;
  }
  // 21. Codec of the peer, its digits and its direction, all of the audio
  // line: another stream's attributes say nothing about the call's audio.
  if (audio) {
    r.audioformat = r.sdp.Codec() == 8 ? TSIPCodec::g711a : TSIPCodec::g711u;
    r.telephoneevent = r.sdp.TelephoneEvent();
    if (audio->direction != "sendrecv") r.mediadirection = audio->direction;
  }
  // 22. Expiry: a Contact's expires parameter, else the Expires header.
  {
    std::optional<std::string> e;
    for (const std::string& c : h.ListValues("contact")) {
      const std::string v = SIPHeaderParam(c, "expires");
      if (!v.empty()) {
        e = v;
        break;
      }
    }
    if (!e) {
      if (const TSIPHeader* x = h.First("expires")) e = x->value;
    }
    if (e) r.expires = ToInt(TrimBlanks(*e)).value_or(300);
  }
  // 23. Content length.
  if (const TSIPHeader* c = header("content-length")) r.contentlength = ToInt(c->value).value_or(0);
  // 24. rinstance, of the Request-URI or any header, and the Request-URI's
  // own.
  auto rinstanceIn = [](std::string_view within) -> std::optional<std::string> {
    const size_t p = Upper(within).find("RINSTANCE=");
    if (p == npos) return std::nullopt;
    return std::string(ValueTo(within, p + 10, " >;,\r"));
  };
  if (r.statuscode == 0) {
    if (auto v = rinstanceIn(start)) r.requestrinstance = *v;
  }
  if (auto v = rinstanceIn(start)) {
    r.rinstance = *v;
  } else {
    for (const TSIPHeader& x : h.headers) {
      if (auto v2 = rinstanceIn(x.value)) {
        r.rinstance = *v2;
        break;
      }
    }
  }
  // Content type, lower case and without its parameters.
  if (const TSIPHeader* c = h.First("content-type")) {
    std::string v(TrimBlanks(ValueTo(c->value, 0, ";")));
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.contenttype = std::move(v);
  }
  // 25. Media port.
  if (r.contentlength > 0 && r.command == "INVITE" && audio) {
    if (audio->port < 0) throw ESIPParseError("SDP media port is not a number");
    r.rtpport = audio->port;
    r.rtpportcnt = audio->portcount;
  }
  return r;
}

int32_t SIPRegistrationPeriod(std::optional<int32_t> granted, int32_t interval) {
  const int32_t e = granted.value_or(0);
  if (e >= interval) return interval;
  return e < 30 ? 30 : e > 300 ? 300 : e;
}
