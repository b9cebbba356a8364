/*
 * Reads the media description a peer offers and writes this server's reply to it. ParseSDPOffer
 * walks the text once, filling a section for each m= line it keeps, then hands the session's
 * defaults to sections without their own and picks the audio line. The queries on the offer
 * (Acceptable, Codec, TelephoneEvent and so on) work from that picked line, and SDPAnswerMedia
 * uses the same choice, so the reply and the call's settings agree. TSDPVersion stands apart: it
 * remembers the last text sent and counts its changes.
 */
#include "sip/sdpoffer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// A datagram of 8 KB could list hundreds of lines; no phone offers more
// than a handful of streams with a few dozen formats each.
constexpr size_t kMaxMediaLines = 16;
constexpr size_t kMaxFormats = 64;
// Bounds the telephone-event list and the G.711 map list of a section separately; entries past it
// are dropped.
constexpr size_t kMaxEvents = 16;
// A media type, protocol or format is echoed into the answer: only a short
// word of visible characters is taken.
constexpr size_t kMaxToken = 32;

// The codec's clock rate: both G.711 variants run at 8000 Hz.
constexpr int32_t kCodecClock = 8000;

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Strict non-negative decimal that fits in 32 bits; -1 otherwise.
int32_t Number(std::string_view s) {
  int32_t v = -1;
  const char* e = s.data() + s.size();
  // from_chars takes no leading blank or plus sign, and p == e refuses trailing text: "5004" gives
  // 5004, "5004x" and "4294967296" give -1.
  auto [p, ec] = std::from_chars(s.data(), e, v);
  return ec == std::errc() && p == e && !s.empty() && v >= 0 ? v : -1;
}

// The blank-separated words of a line.
std::vector<std::string_view> Words(std::string_view s, size_t max) {
  // The words are views into s, so the text behind s must outlive them.
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < s.size() && w.size() < max) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t e = i;
    while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
    // Trailing blanks leave e equal to i, so no empty word is added.
    if (e > i) w.push_back(s.substr(i, e - i));
    i = e;
  }
  return w;
}

// "IN IP4 address[/ttl[/count]]": the address; empty for another network
// or address type.
std::string ConnectionAddress(std::string_view value) {
  const auto w = Words(value, 4);
  if (w.size() < 3 || !SameText(w[0], "IN") || !SameText(w[1], "IP4")) return {};
  return std::string(w[2].substr(0, w[2].find('/')));
}

bool IsDirection(std::string_view a) {
  return SameText(a, "sendrecv") || SameText(a, "sendonly") || SameText(a, "recvonly") || SameText(a, "inactive");
}

// Keeps blanks and control characters out of what the answer echoes, so an offered word can't add
// a word or a line to it.
bool IsToken(std::string_view s) {
  return !s.empty() && s.size() <= kMaxToken &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string Lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

}  // namespace

TSDPOffer ParseSDPOffer(std::string_view text) {
  // A bare body has no empty line and is read from its start. The LF form is looked for only when
  // there is no CR LF one.
  if (size_t blank = text.find("\r\n\r\n"); blank != std::string_view::npos) {
    text.remove_prefix(blank + 4);
  } else if (blank = text.find("\n\n"); blank != std::string_view::npos) {
    text.remove_prefix(blank + 2);
  }
  TSDPOffer offer;
  std::string sessionAddress, sessionDirection;
  // Per section: whether it gave its own c= and direction.
  std::vector<bool> ownAddress, ownDirection;
  bool skipping = false;  // in a section beyond the bound
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    const std::string_view value = Trim(line.substr(2));
    if (type == 'm') {
      if (offer.media.size() >= kMaxMediaLines) {
        // Stays set to the end of the text: the a= and c= lines that follow would otherwise be
        // taken for those of the last section kept.
        skipping = true;
        continue;
      }
      const auto w = Words(value, 3 + kMaxFormats);
      TSDPMediaLine m;
      if (!w.empty() && IsToken(w[0])) m.media = std::string(w[0]);
      if (w.size() > 1) {
        const std::string_view port = w[1];
        const size_t slash = port.find('/');
        // "49170/2" gives port 49170 and count 2; a count that is zero or unreadable becomes 1.
        m.port = Number(port.substr(0, slash));
        if (slash != std::string_view::npos) {
          const int32_t count = Number(port.substr(slash + 1));
          m.portcount = count > 0 ? count : 1;
        }
      }
      if (w.size() > 2 && IsToken(w[2])) m.proto = std::string(w[2]);
      for (size_t i = 3; i < w.size(); ++i)
        if (IsToken(w[i])) m.formats.emplace_back(w[i]);
      // A section is added even when its words were refused, so its index still matches its place
      // in the offer. The two flag lists grow with it, and all three are read by the same index
      // below.
      offer.media.push_back(std::move(m));
      ownAddress.push_back(false);
      ownDirection.push_back(false);
      continue;
    }
    if (skipping) continue;
    // Looked up afresh for each line, since adding a section can move the vector's elements.
    TSDPMediaLine* section = offer.media.empty() ? nullptr : &offer.media.back();
    if (type == 'c') {
      const std::string address = ConnectionAddress(value);
      if (section) {
        section->address = address;
        // Set even when the address came back empty: a section with an IP6 address must not fall
        // back to the session's IP4 one, and so stays unreachable.
        ownAddress.back() = true;
      } else {
        sessionAddress = address;
      }
    } else if (type == 'a') {
      if (IsDirection(value)) {
        if (section) {
          section->direction = Lower(value);
          ownDirection.back() = true;
        } else {
          sessionDirection = Lower(value);
        }
      } else if (section && StartsWithText(value, "rtpmap:")) {
        // "rtpmap:<pt> <encoding>/<clock>[/<channels>]"
        const auto w = Words(value.substr(7), 2);
        // "101 telephone-event/8000" splits into the type 101 and the encoding with its clock. An
        // entry without a clock gets -1 from Number and is ignored.
        if (w.size() == 2) {
          const size_t slash = w[1].find('/');
          const std::string_view encoding = w[1].substr(0, slash);
          const std::string_view rate = slash == std::string_view::npos ? std::string_view() : w[1].substr(slash + 1);
          const int32_t pt = Number(w[0]);
          const int32_t clock = Number(rate.substr(0, rate.find('/')));
          if (pt >= 0 && clock > 0 && SameText(encoding, "telephone-event")) {
            // Kept at whatever clock and payload type it names; TelephoneEvent does the choosing
            // later.
            if (section->telephoneevents.size() < kMaxEvents) section->telephoneevents.push_back({pt, clock});
          } else if (pt >= 96 && pt <= 127 && clock == kCodecClock &&
                     (SameText(encoding, "PCMU") || SameText(encoding, "PCMA"))) {
            if (section->g711maps.size() < kMaxEvents)
              section->g711maps.push_back({pt, SameText(encoding, "PCMA") ? 8 : 0});
          }
        }
      }
    }
  }
  // Has to come before the ranking below, because Reachable looks at the address filled in here.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    TSDPMediaLine& m = offer.media[i];
    if (!ownAddress[i]) m.address = sessionAddress;
    if (!ownDirection[i]) m.direction = sessionDirection.empty() ? "sendrecv" : sessionDirection;
  }
  // A phone that offers its audio twice (secure and plain) is answered on
  // the line the call can take.
  // An address family this server does not speak (an IP6 line offered
  // alongside the IP4 one) is refused, not taken.
  auto rank = [](const TSDPMediaLine& m) { return m.port <= 0 ? 0 : !m.Reachable() ? 1 : m.G711() ? 3 : 2; };
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const TSDPMediaLine& m = offer.media[i];
    if (!SameText(m.media, "audio")) continue;
    // Only a strictly better rank replaces the choice, so the first of equals wins. An RTP/SAVP
    // line followed by a plain RTP/AVP one with format 0, both reachable, ranks 2 then 3, and the
    // second is taken.
    if (offer.audio < 0 || rank(offer.media[static_cast<size_t>(offer.audio)]) < rank(m))
      offer.audio = static_cast<int>(i);
  }
  return offer;
}

std::optional<TSDPG711> TSDPMediaLine::G711() const {
  if (!SameText(proto, "RTP/AVP")) return std::nullopt;
  // The order of the formats decides, not that of the rtpmap lines: "18 8 0" gives 8. A format
  // that is no number becomes -1, which matches no map, as the parser stores only types 96 to 127.
  for (const auto& f : formats) {
    if (f == "0") return TSDPG711{0, 0};
    if (f == "8") return TSDPG711{8, 8};
    const int32_t pt = Number(f);
    for (const auto& g : g711maps)
      if (g.pt == pt) return g;
  }
  return std::nullopt;
}

// Port 0, which is how SDP marks a stream as refused or switched off, fails here, as does the -1
// of an unreadable port.
bool TSDPMediaLine::Reachable() const { return port > 0 && port <= 65535 && !address.empty(); }

bool TSDPOffer::Acceptable() const {
  if (media.empty()) return true;
  const TSDPMediaLine* a = Audio();
  return a && a->Reachable() && a->G711();
}

// 0 stands for u-law and also for no G.711 at all; Acceptable tells the two apart.
int TSDPOffer::Codec() const {
  const TSDPMediaLine* a = Audio();
  const auto g = a ? a->G711() : std::nullopt;
  return g ? g->codec : 0;
}

int32_t TSDPOffer::DynamicAudioType() const {
  const TSDPMediaLine* a = Audio();
  const auto g = a ? a->G711() : std::nullopt;
  // 0 can serve as "none" here because payload type 0 is a static one.
  return g && g->pt >= 96 ? g->pt : 0;
}

int32_t TSDPOffer::TelephoneEvent() const {
  const TSDPMediaLine* a = Audio();
  if (!a) return 0;
  for (const auto& e : a->telephoneevents) {
    if (e.clockrate != kCodecClock || e.pt < 96 || e.pt > 127) continue;
    const std::string pt = std::to_string(e.pt);
    // An rtpmap alone isn't enough. With formats "0 101", an event mapped to 101 at 8000 is
    // returned, while one mapped to 102 is passed over.
    if (std::find(a->formats.begin(), a->formats.end(), pt) != a->formats.end()) return e.pt;
  }
  return 0;
}

// Compares exact lower-case words, which the parser guarantees by lowering each direction it
// stores. Anything else is answered as sendrecv.
std::string MirroredDirection(const std::string& offered) {
  if (offered == "sendonly") return "recvonly";
  if (offered == "recvonly") return "sendonly";
  if (offered == "inactive") return "inactive";
  return "sendrecv";
}

std::string SDPAnswerMedia(const TSDPOffer& offer, int localPort, bool receives) {
  const std::string port = std::to_string(localPort);
  // Takes a direction already mirrored. For a side that only sends, an offered recvonly mirrors to
  // sendonly and stays so, while an offered sendonly mirrors to recvonly and becomes inactive.
  auto direction = [receives](const std::string& mirrored) {
    if (receives) return mirrored;
    return std::string(mirrored == "sendrecv" || mirrored == "sendonly" ? "sendonly" : "inactive");
  };
  if (offer.media.empty())
    return "m=audio " + port +
           " RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 "
           "telephone-event/8000\r\na=fmtp:101 0-15\r\na=" + direction("sendrecv") + "\r\n";
  std::string s;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const TSDPMediaLine& m = offer.media[i];
    const auto g711 = m.G711();
    // The chosen line is checked again because the parser picks an audio line even when none is
    // usable; such a line is refused below like the others.
    if (static_cast<int>(i) == offer.audio && m.Reachable() && g711) {
      // The offer's own number is used: PCMA offered as 97 with events at 101 is answered "RTP/AVP
      // 97 101" and mapped as 97 PCMA/8000.
      const std::string c = std::to_string(g711->pt);
      const int32_t te = offer.TelephoneEvent();
      const std::string t = std::to_string(te);
      s += "m=audio " + port + " RTP/AVP " + c + (te > 0 ? " " + t : "") + "\r\n";
      s += "a=rtpmap:" + c + (g711->codec == 8 ? " PCMA/8000" : " PCMU/8000") + "\r\n";
      if (te > 0) s += "a=rtpmap:" + t + " telephone-event/8000\r\na=fmtp:" + t + " 0-15\r\n";
      s += "a=" + direction(MirroredDirection(m.direction)) + "\r\n";
      continue;
    }
    // A refused line still names a format: the offer's, or the one every
    // RTP profile knows when it gave none.
    s += "m=" + (m.media.empty() ? std::string("audio") : m.media) + " 0 " +
         (m.proto.empty() ? std::string("RTP/AVP") : m.proto);
    if (m.formats.empty()) s += " 0";
    for (const auto& f : m.formats) s += " " + f;
    s += "\r\n";
  }
  return s;
}

int64_t TSDPVersion::For(const std::string& sdp) {
  // The first SDP never raises the version. Starting at 100, the texts A, A, B, A get 100, 100,
  // 101 and 102: only the last text is compared, so going back to an earlier one counts as a
  // change.
  if (sent_ && sdp != last_) ++version_;
  sent_ = true;
  last_ = sdp;
  return version_;
}

void TSDPVersion::Reset() {
  version_ = first_;
  last_.clear();
  // Without this the next call's first SDP would be compared with the cleared text and raise the
  // version at once.
  sent_ = false;
}
