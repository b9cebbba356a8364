#include "sip/sipparser.h"

#include <cctype>
#include <charconv>
#include <limits>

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

std::string WholeLine(std::string_view t, size_t pos) { return std::string(Cut(t, pos, LineEnd(t, pos))); }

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

// A quoted digest value starting right behind "=": up to the closing quote.
// A value the peer did not quote runs to the next comma or the line end.
std::string DigestValue(std::string_view t, size_t eq) {
  const size_t start = eq + 1;
  if (start >= t.size()) return {};
  if (t[start] == '"') {
    const size_t q = t.find('"', start + 1);
    const size_t le = LineEnd(t, start);
    return std::string(Cut(t, start + 1, q == npos ? le : q));
  }
  return std::string(TrimBlanks(ValueTo(t, start, ",")));
}

void ReadRport(std::string_view vialine, TSIPResponse& r) {
  const std::string uv = Upper(vialine);
  const size_t p = uv.find("RPORT=");
  if (p == npos) return;
  const auto v = ToInt(TrimBlanks(ValueTo(vialine, p + 6, ";")));
  if (v)
    r.rport = *v;
  else
    r.rportunparsable = true;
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
  // Headers only, each line on its own, so a Min-Expires or the expires of
  // another binding never passes for ours.
  size_t headEnd = t.find("\r\n\r\n");
  if (headEnd == npos) headEnd = t.find("\n\n");
  const std::string u = Upper(Cut(t, 0, headEnd == npos ? t.size() : headEnd));
  const std::string own = Upper(ownContact);
  std::optional<int32_t> header;
  size_t pos = 0;
  while (pos < u.size()) {
    const size_t le = LineEnd(u, pos);
    const std::string_view line = Cut(u, pos, le);
    const bool isContact = line.starts_with("CONTACT:") || line.starts_with("M:");
    if (isContact && !own.empty() && line.find(own) != npos) {
      // One Contact line may list several bindings, comma separated.
      const size_t b = line.find(own);
      size_t end = line.find(',', b);
      if (end == npos) end = line.size();
      const std::string_view binding = line.substr(b, end - b);
      const size_t e = binding.find("EXPIRES=");
      if (e != npos) {
        if (auto v = ToInt(TrimBlanks(ValueTo(binding, e + 8, ";,>")))) return v;
      }
    } else if (!header && (line.starts_with("EXPIRES:") || line.starts_with("E:"))) {
      header = ToInt(TrimBlanks(line.substr(line.find(':') + 1)));
    }
    pos = le + 1;
  }
  return header;
}

TSIPResponse ParseSIPMessage(std::string_view t, bool compact) {
  TSIPResponse r;
  const std::string U = Upper(t);
  const std::string_view u(U);

  // 1. Status code.
  {
    const size_t b1 = u.find(' ');
    if (b1 != npos) {
      const size_t b2 = u.find(' ', b1 + 1);
      if (b2 != npos) r.statuscode = ToInt(Cut(u, b1 + 1, b2)).value_or(0);
    }
  }
  // 2. CSeq, first reading.
  if (const size_t c = u.find("CSEQ"); c != npos) {
    const size_t b1 = u.find(' ', c);
    if (b1 != npos) {
      const size_t b2 = u.find(' ', b1 + 1);
      if (b2 != npos) {
        r.cseq = ToInt(Cut(u, b1 + 1, b2)).value_or(0);
        r.command = std::string(Cut(u, b2 + 1, LineEnd(u, b2 + 1)));
      }
    }
  }
  // 3. Nonce.
  if (const size_t n = u.find("NONCE="); n != npos) r.nonce = DigestValue(t, n + 5);
  // 4. Server.
  if (const size_t s = u.find("SERVER:"); s != npos) r.server = std::string(Cut(u, s + 8, LineEnd(u, s)));
  // 5. User agent.
  if (const size_t a = u.find("USER-AGENT:"); a != npos) r.useragent = std::string(Cut(u, a + 12, LineEnd(u, a)));
  // 6. Branch.
  if (const size_t b = u.find("BRANCH="); b != npos) r.branch = std::string(ValueTo(t, b + 7, ";"));
  // 7. From tag.
  auto tagAfter = [&](size_t from) {
    const std::string_view rest = Cut(t, from, LineEnd(t, from));
    const size_t tg = rest.find("tag=");
    if (tg == npos) return false;
    r.fromtag = std::string(rest.substr(tg + 4));
    r.sourcetag = r.fromtag;
    return true;
  };
  bool gotTag = false;
  if (const size_t f = u.find("FROM:"); f != npos) gotTag = tagAfter(f + 6);
  if (!gotTag && compact) {
    if (const size_t f = u.find("\nF:"); f != npos) tagAfter(f + 4);
  }
  // 8. To line.
  if (const size_t to = u.find("TO:"); to != npos) r.toline = WholeLine(t, to);
  if (compact) {
    if (const size_t to = u.find("\nT:"); to != npos) r.toline = WholeLine(t, to + 1);
  }
  // 9. P-Asserted-Identity.
  if (const size_t p = u.find("P-ASSERTED-IDENTITY"); p != npos) {
    const std::string_view line = Cut(t, p, LineEnd(t, p));
    const size_t s = line.find("sip:");
    if (s != npos) {
      const size_t at = line.find('@', s + 4);
      if (at != npos) r.assertedidentity = std::string(line.substr(s + 4, at - (s + 4)));
    }
  }
  // 10. Min-Expires.
  if (const size_t m = u.find("MIN-EXPIRES"); m != npos) {
    r.minexpiresline = WholeLine(t, m);
    const std::string_view line = r.minexpiresline;
    const size_t b1 = line.find(' ');
    if (b1 != npos) {
      const size_t b2 = line.find(' ', b1 + 1);
      if (b2 != npos) r.minexpires = ToInt(line.substr(b1 + 1, b2 - b1 - 1)).value_or(0);
    }
  }
  // 11. Cisco multicast commands: only a request's body may carry them, so a
  // header or a response cannot start a page.
  {
    size_t body = u.find("\r\n\r\n");
    size_t skip = 4;
    if (body == npos) {
      body = u.find("\n\n");
      skip = 2;
    }
    const bool isRequest = !u.starts_with("SIP/");
    if (isRequest && body != npos) {
      const std::string_view ub = u.substr(body + skip);
      const std::string_view tb = t.substr(body + skip);
      if (ub.find("RTPMRX:STOP") != npos) {
        r.ciscostop = true;
      } else if (const size_t m = ub.find("RTPMRX:"); m != npos) {
        const size_t c1 = ub.find(':', m + 7);
        if (c1 != npos) {
          r.ciscostart = true;
          r.ciscoaddr = std::string(tb.substr(m + 7, c1 - (m + 7)));
          const size_t c2 = ub.find(':', c1 + 1);
          if (c2 != npos) {
            const auto port = ToInt(ub.substr(c1 + 1, c2 - c1 - 1));
            if (!port) throw ESIPParseError("Cisco multicast port is not a number");
            r.ciscoport = *port;
          }
        }
      }
    }
  }
  // 12. Record-Route.
  if (const size_t rr = u.find("RECORD-ROUTE:"); rr != npos) {
    r.recordrouteline = WholeLine(t, rr);
    const size_t lt = u.find('<', rr + 13);
    if (lt != npos) {
      const size_t gt = u.find('>', lt);
      if (gt != npos) r.recordroute = std::string(t.substr(lt, gt - lt + 1));
    }
  }
  // 13. CSeq line.
  if (const size_t c = u.find("CSEQ:"); c != npos) {
    r.cseqline = WholeLine(t, c);
    const std::string_view line = r.cseqline;
    const size_t b1 = line.find(' ');
    if (b1 != npos) {
      const size_t b2 = line.find(' ', b1 + 2);
      if (b2 != npos) {
        const auto v = ToInt(line.substr(b1 + 1, b2 - b1 - 1));
        if (!v) throw ESIPParseError("CSeq number is not a number");
        r.cseq = *v;
      }
    }
  }
  // 14. Contact.
  {
    size_t c = u.find("CONTACT:");
    if (c == npos && compact) {
      c = u.find("\nM:");
      if (c != npos) ++c;
    }
    if (c != npos) {
      r.contactline = WholeLine(t, c);
      const std::string_view line = r.contactline;
      const size_t lt = line.find('<');
      if (lt != npos) {
        size_t end = line.find('>', lt + 1);
        const size_t semi = line.find(';', lt + 1);
        if (semi != npos && (end == npos || semi < end)) end = semi;
        if (end == npos) end = line.size();
        const std::string_view uri = line.substr(lt + 1, end - lt - 1);
        if (!uri.empty()) {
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
    }
  }
  // 15. From line.
  if (compact) {
    if (const size_t f = u.find("\nF:"); f != npos) r.fromline = WholeLine(t, f + 1);
  } else if (const size_t f = u.find("FROM:"); f != npos) {
    r.fromline = WholeLine(t, f);
  }
  // 16. Via, requests only.
  if (r.statuscode == 0) {
    size_t viaEnd = npos;
    if (const size_t v = u.find("VIA"); v != npos) {
      r.vialine = WholeLine(t, v);
      viaEnd = LineEnd(t, v);
      ReadRport(r.vialine, r);
      size_t p = u.find("VIA", viaEnd);
      while (p != npos) {
        if (!r.vialineadd.empty()) r.vialineadd += "\r\n";
        r.vialineadd += WholeLine(t, p);
        p = u.find("VIA", LineEnd(t, p));
      }
    }
    // 17. Compact Via.
    if (compact) {
      const size_t cv = u.find("\nV:");
      size_t after = 0;
      if (cv != npos) {
        const std::string line = WholeLine(t, cv + 1);
        r.vialine = r.vialine.empty() ? line : r.vialine + "\r\n" + line;
        ReadRport(r.vialine, r);
        after = LineEnd(t, cv + 1);
      }
      if (!r.vialine.empty()) {
        std::string add;
        size_t p = u.find("\nV:", after);
        while (p != npos) {
          if (!add.empty()) add += "\r\n";
          add += WholeLine(t, p + 1);
          p = u.find("\nV:", LineEnd(t, p + 1));
        }
        r.vialineadd = add;
      }
    }
  }
  // 18. Connection address: the audio line's own, or the session's it
  // falls back to; a message without an audio line keeps the first found.
  r.sdp = ParseSDPOffer(t);
  const TSDPMediaLine* audio = r.sdp.Audio();
  if (audio) {
    r.pgserver = audio->address;
  } else if (const size_t c = u.find("C=IN IP4 "); c != npos) {
    r.pgserver = std::string(Cut(t, c + 9, LineEnd(t, c)));
  }
  // 19. Call-ID; peers put any number of blanks after the colon.
  if (const size_t c = u.find("CALL-ID:"); c != npos) {
    r.callidline = WholeLine(t, c);
    r.callid = std::string(TrimBlanks(Cut(t, c + 8, LineEnd(t, c))));
  }
  if (r.callid.empty() && compact) {
    if (const size_t c = u.find("\nI:"); c != npos) {
      r.callidline = WholeLine(t, c + 1);
      r.callid = std::string(TrimBlanks(Cut(t, c + 3, LineEnd(t, c + 1))));
    }
  }
  // 20. Realm, qop, opaque, stale.
  if (const size_t p = u.find("REALM="); p != npos) r.realm = DigestValue(t, p + 5);
  if (const size_t p = u.find("QOP="); p != npos) r.qop = DigestValue(t, p + 3);
  if (const size_t p = u.find("OPAQUE="); p != npos) r.opaque = DigestValue(t, p + 6);
  if (const size_t p = u.find("STALE="); p != npos) r.stale = Upper(DigestValue(t, p + 5)) == "TRUE";
  // 21. Codec of the peer, its digits and its direction, all of the audio
  // line: another stream's attributes say nothing about the call's audio.
  if (audio) {
    r.audioformat = r.sdp.Codec() == 8 ? TSIPCodec::g711a : TSIPCodec::g711u;
    r.telephoneevent = r.sdp.TelephoneEvent();
    if (audio->direction != "sendrecv") r.mediadirection = audio->direction;
  }
  // 22. Expiry.
  {
    size_t e = u.find("EXPIRES=");
    if (e == npos) e = u.find("EXPIRES:");
    if (e != npos) r.expires = ToInt(TrimBlanks(ValueTo(t, e + 8, ";"))).value_or(300);
  }
  // 23. Content length.
  if (const size_t c = u.find("CONTENT-LENGTH:"); c != npos) {
    r.contentlength = ToInt(TrimBlanks(Cut(t, c + 15, LineEnd(t, c)))).value_or(0);
  } else if (compact) {
    if (const size_t c = u.find("\nL:"); c != npos)
      r.contentlength = ToInt(TrimBlanks(Cut(t, c + 3, LineEnd(t, c + 1)))).value_or(0);
  }
  // 24. rinstance, anywhere, and the Request-URI's own.
  auto rinstanceAt = [&](std::string_view within, size_t p) {
    return std::string(ValueTo(within, p + 10, " >;\r"));
  };
  if (const size_t p = u.find("RINSTANCE="); p != npos) r.rinstance = rinstanceAt(t, p);
  if (r.statuscode == 0) {
    const size_t le = LineEnd(t, 0);
    const std::string_view firstLine = Cut(t, 0, le);
    const std::string_view firstUpper = Cut(u, 0, le);
    if (const size_t p = firstUpper.find("RINSTANCE="); p != npos) r.requestrinstance = rinstanceAt(firstLine, p);
  }
  // Content type: a header of its own line, long or compact, so the SDP's
  // "c=" lines never count.
  {
    size_t headEnd = u.find("\r\n\r\n");
    if (headEnd == npos) headEnd = u.find("\n\n");
    const std::string_view head = Cut(u, 0, headEnd == npos ? u.size() : headEnd);
    for (size_t pos = 0; pos < head.size();) {
      const size_t le = LineEnd(head, pos);
      const std::string_view line = Cut(head, pos, le);
      pos = le + 1;
      size_t colon = npos;
      if (line.starts_with("CONTENT-TYPE")) colon = 12;
      else if (line.starts_with("C")) colon = 1;
      if (colon == npos) continue;
      const std::string_view rest = TrimBlanks(line.substr(colon));
      if (!rest.starts_with(":")) continue;
      std::string v(TrimBlanks(ValueTo(rest, 1, ";")));
      for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.contenttype = std::move(v);
      break;
    }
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
