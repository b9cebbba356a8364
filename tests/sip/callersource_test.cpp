// Whose RTP packets an answered call takes, and when, on a clock the test
// moves: each case sends streams from the SDP's own media, a caller behind
// a NAT, the NAT's next port and a stranger, and reads back who was handed
// on, how many, and how long after its arrival each was (constant within a
// run when kept audio is paced at its own timing).
#include "sip/callersource.h"

#include <gtest/gtest.h>

#include "platform/globalaudioconversion.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

enum Who { kSdp, kNat, kNatNextPort, kStranger, kMoved, kNone };
const char kLetter[] = {'S', 'N', 'M', 'X', 'V', '-'};
const std::pair<std::string, int> kMedia[] = {{"127.0.0.5", 4000},
                                              {"198.51.100.7", 31000},
                                              {"198.51.100.7", 31002},
                                              {"203.0.113.9", 5004},
                                              {"127.0.0.6", 4100}};

struct Step {
  Who from = kNone;
  int packets = 0;
  ms every{20};  // between two packets' arrivals
  ms then{0};    // the clock moves on after the step
  int pt = 0;
  // The stream of another sender continued (its SSRC and next sequence
  // number), as a NAT's new port does; kNone: the sender's own.
  Who continues = kNone;
  int seqJump = 0;       // added to the sequence number first
  bool spray = false;    // each packet of another SSRC and sequence number
  Who moveTo = kNone;    // a re-INVITE names this media first
  bool callEnds = false;  // after the step
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Runs of handed-on packets: sender letter, count, and their delay after
  // arrival in ms ("~" when it varies within the run).
  std::string heard;
  Who caller;  // where the caller's media comes from at the end
  int takenBack = 0;
};

class TWorld {
 public:
  TWorld() : start_(TClock::mono_point{} + 24h), source_(kMedia[kSdp].first, kMedia[kSdp].second, start_) {}

  void Run(const Step& s) {
    if (s.moveTo != kNone) Record(source_.Move(kMedia[s.moveTo].first, kMedia[s.moveTo].second, Now()));
    Sender& from = senders_[s.from];
    if (!from.ssrc) from.ssrc = 0x1000u + s.from;
    if (s.continues != kNone) {
      from.ssrc = senders_[s.continues].ssrc;
      from.seq = senders_[s.continues].seq;
    }
    from.seq = static_cast<uint16_t>(from.seq + s.seqJump);
    for (int i = 0; i < s.packets; ++i) {
      if (i > 0) Tick(s.every);
      uint32_t ssrc = from.ssrc;
      uint16_t seq = from.seq++;
      if (s.spray) ssrc = junk_(), seq = static_cast<uint16_t>(junk_());
      std::string p(12, '\0');
      p[0] = static_cast<char>(0x80);
      p[1] = static_cast<char>(s.pt);
      p[2] = static_cast<char>(seq >> 8);
      p[3] = static_cast<char>(seq & 0xff);
      for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<char>(ssrc >> (24 - 8 * k));
      // The phone's clock, 8 samples a millisecond, runs on through pauses.
      const auto ts = static_cast<uint32_t>(t_.count() * 8);
      for (int k = 0; k < 4; ++k) p[4 + k] = static_cast<char>(ts >> (24 - 8 * k));
      p += kLetter[s.from];
      p += std::to_string(t_.count());  // its arrival, read back when it is handed on
      const auto taken = source_.Take(kMedia[s.from].first, kMedia[s.from].second, p, Now());
      takenBack_ += taken.takenBack;
      Record(taken.packets);
    }
    Tick(s.then);
    if (s.callEnds) {
      // What is kept goes on at its pace, to the last packet.
      source_.EndHoldBack(Now());
      Record(source_.Due(Now()));
      while (source_.NextDue() != TClock::mono_point::max()) Tick(5ms);
    }
  }

  // The clock moves in 5 ms beats, the kept packets asked for at each.
  void Tick(ms d) {
    for (ms k{0}; k < d; k += 5ms) {
      t_ += 5ms;
      Record(source_.Due(Now()));
      EXPECT_GT(source_.NextDue(), Now()) << "something due is still waiting at " << t_.count() << " ms";
    }
  }

  std::string Heard() const {
    struct Run {
      char who;
      long delay;
      size_t count;
      bool varying;
    };
    std::vector<Run> same;  // consecutive packets of one sender and delay
    for (const auto& g : got_) {
      if (!same.empty() && same.back().who == g.who && same.back().delay == g.delay)
        ++same.back().count;
      else
        same.push_back({g.who, g.delay, 1, false});
    }
    // Single packets of one sender, each of its own delay: one run of
    // varying delay.
    std::vector<Run> runs;
    for (const Run& r : same) {
      if (!runs.empty() && r.count == 1 && runs.back().who == r.who && (runs.back().varying || runs.back().count == 1)) {
        ++runs.back().count;
        runs.back().varying = true;
      } else {
        runs.push_back(r);
      }
    }
    std::string out;
    for (const Run& r : runs) {
      if (!out.empty()) out += ' ';
      out += r.who + std::string(":") + std::to_string(r.count) + (r.varying ? "~" : "+" + std::to_string(r.delay));
    }
    return out;
  }
  // The order each sender's packets were handed on in is the order sent.
  bool InOrder() const {
    std::map<char, long> last;
    for (const auto& g : got_) {
      if (last.count(g.who) && g.arrival < last[g.who]) return false;
      last[g.who] = g.arrival;
    }
    return true;
  }
  int TakenBack() const { return takenBack_; }
  Who Caller() const {
    for (int w = kSdp; w < kNone; ++w)
      if (source_.Host() == kMedia[w].first && source_.Port() == kMedia[w].second) return static_cast<Who>(w);
    return kNone;
  }

 private:
  struct Sender {
    uint32_t ssrc = 0;
    uint16_t seq = 100;
  };
  struct Got {
    char who;
    long arrival, delay;
  };
  TClock::mono_point Now() const { return start_ + t_; }
  void Record(const std::vector<std::string>& packets) {
    for (const auto& p : packets) {
      const long arrival = std::stol(p.substr(13));
      got_.push_back({p[12], arrival, static_cast<long>(t_.count()) - arrival});
    }
  }

  TClock::mono_point start_;
  TCallerSource source_;
  ms t_{0};
  Sender senders_[kNone + 1];
  std::vector<Got> got_;
  int takenBack_ = 0;
  std::mt19937 junk_{17};
};

TEST(CallerSource, WhoseMediaIsTheCallersAndWhenItIsHandedOn) {
  const std::vector<Case> cases = {
      {"the SDP's own media is heard at once", {{kSdp, 5}}, "S:5+0", kSdp},
      {"a caller behind a NAT is held back, then handed on a constant delay behind, its first packet at the "
       "hold-back's end",
       {{.from = kNat, .packets = 50, .then = 3000ms}}, "N:50+2500", kNat},
      {"packets after the hold-back keep the delay: a 200 ms jitter buffer gets no burst",
       {{.from = kNat, .packets = 200, .then = 3000ms}}, "N:200+2500", kNat},
      {"a silence longer than the delay ends it",
       {{.from = kNat, .packets = 150, .then = 3000ms}, {kNat, 10}}, "N:150+2500 N:10+0", kNat},
      {"a shorter silence while behind is cut to its first 60 ms",
       {{.from = kNat, .packets = 150, .then = 1000ms}, {.from = kNat, .packets = 10, .then = 3000ms}},
       "N:150+2500 N:10+1565", kNat},
      {"a source learned after the hold-back is heard at once, its probation's packets with it",
       {{.from = kNone, .then = 3000ms}, {kNat, 10}}, "N:3~ N:7+0", kNat},
      {"packets held back beyond the bound lose the oldest audio; the rest keep their spacing",
       {{.from = kNat, .packets = 400, .every = 5ms, .then = 3000ms}}, "N:256+1780", kNat},
      {"a stranger's stream first, then the SDP's own takes the call back",
       {{kStranger, 10}, {kSdp, 5}}, "S:5+0", kSdp},
      {"the SDP's own takes back a source already heard",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {kSdp, 5}, {kNat, 5}}, "N:10+2500 S:5+0", kSdp, 1},
      {"once the SDP's own has spoken nothing else is heard", {{kSdp, 2}, {kNat, 10}}, "S:2+0", kSdp},
      {"a spray from many SSRCs is never learned",
       {{.from = kStranger, .packets = 300, .every = 5ms, .then = 3000ms, .spray = true}}, "", kSdp},
      {"a packet of a type the call does not carry (comfort noise) is not learned",
       {{.from = kNat, .packets = 10, .then = 3000ms, .pt = 13}}, "", kSdp},
      {"a NAT's next port continuing the learned stream is followed after the same probation, paced behind",
       {{kNat, 150}, {.from = kNatNextPort, .packets = 10, .then = 3000ms, .continues = kNat, .seqJump = 3}},
       "N:150+2500 M:10+2500", kNatNextPort},
      {"a NAT's next port continuing the stream after a silence is heard at once",
       {{.from = kNat, .packets = 150, .then = 4000ms}, {.from = kNatNextPort, .packets = 10, .continues = kNat}},
       "N:150+2500 M:3~ M:7+0", kNatNextPort},
      {"another SSRC on a NAT's next port never takes a learned call",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {kNatNextPort, 20}, {kNat, 2}}, "N:10+2500 N:2+0", kNat},
      {"a stranger's stream never takes a learned call",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {kStranger, 20}}, "N:10+2500", kNat},
      {"the learned SSRC going back in sequence on a new port is not followed",
       {{.from = kNat, .packets = 10, .then = 3000ms},
        {.from = kNatNextPort, .packets = 10, .continues = kNat, .seqJump = -20}},
       "N:10+2500", kNat},
      {"the learned SSRC far ahead in sequence on a new port is not followed",
       {{.from = kNat, .packets = 10, .then = 3000ms},
        {.from = kNatNextPort, .packets = 10, .continues = kNat, .seqJump = 5000}},
       "N:10+2500", kNat},
      {"a re-INVITE to other media while behind: what waited goes on at its pace, the named media's own behind it, "
       "and the old source is not heard after it",
       {{kNat, 150}, {.from = kNat, .packets = 5, .moveTo = kMoved}, {.from = kMoved, .packets = 5, .then = 3000ms}},
       "N:150+2500 V:5+2485", kMoved},
      {"a stranger held back after a re-INVITE while behind, then the named media's own: what waited from before "
       "still goes on at its pace, the stranger is never heard",
       {{kNat, 150}, {.from = kStranger, .packets = 5, .moveTo = kMoved}, {.from = kMoved, .packets = 5, .then = 3000ms}},
       "N:150+2500 V:5+2485", kMoved},
      {"a NAT caller behind re-INVITEs to other media and its NAT sends from another port: what waited goes on at "
       "its pace, the new stream held back and paced after it, never a burst",
       {{kNat, 150},
        {.from = kNatNextPort, .packets = 150, .then = 3000ms, .continues = kNat, .moveTo = kMoved}},
       "N:150+2500 M:150+2500", kNatNextPort},
      {"the same, the NAT's next port sending before the re-INVITE is through: nothing of it is lost",
       {{kNat, 150},
        {.from = kNatNextPort, .packets = 2, .continues = kNat},
        {.from = kNatNextPort, .packets = 150, .then = 3000ms, .moveTo = kMoved}},
       "N:150+2500 M:152+2520", kNatNextPort},
      {"a re-INVITE naming other media while the stream keeps its source: heard again once the named media stayed "
       "silent through the hold-back, nothing lost",
       {{kNat, 150}, {.from = kNat, .packets = 150, .then = 3000ms, .moveTo = kMoved}}, "N:300+2500", kNat},
      {"the same for a caller heard from its SDP's own media",
       {{kSdp, 50}, {.from = kSdp, .packets = 150, .then = 3000ms, .moveTo = kMoved}}, "S:50+0 S:150+2500", kSdp},
      {"the stream going on from its source after the hold-back of a re-INVITE is heard at once",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {.from = kNone, .then = 3000ms, .moveTo = kMoved}, {kNat, 10}},
       "N:10+2500 N:10+0", kNat},
      {"after a re-INVITE another SSRC from the old source is never heard",
       {{.from = kNat, .packets = 10, .then = 3000ms},
        {.from = kNat, .packets = 100, .every = 5ms, .then = 3000ms, .spray = true, .moveTo = kMoved}},
       "N:10+2500", kMoved},
      {"after a re-INVITE the learned SSRC far ahead in sequence from the old source is never heard",
       {{.from = kNat, .packets = 10, .then = 3000ms},
        {.from = kNat, .packets = 10, .then = 3000ms, .seqJump = 5000, .moveTo = kMoved}},
       "N:10+2500", kMoved},
      {"a stream answering the re-INVITE from a NAT's port wins over the old source going on",
       {{.from = kNat, .packets = 150, .then = 3000ms},
        {.from = kNat, .packets = 5, .moveTo = kMoved},
        {.from = kNatNextPort, .packets = 10, .then = 3000ms}},
       "N:150+2500 M:10+2420", kNatNextPort},
      {"the old source going on, the call ends within the re-INVITE's hold-back: heard to the end, paced",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {.from = kNat, .packets = 10, .moveTo = kMoved, .callEnds = true}},
       "N:10+2500 N:10+180", kNat},
      {"after a re-INVITE and a long silence a NAT's new source is held back and paced as the first was",
       {{.from = kNat, .packets = 150, .then = 10000ms},
        {.from = kNatNextPort, .packets = 150, .then = 3000ms, .moveTo = kMoved}},
       "N:150+2500 M:150+2500", kNatNextPort},
      {"a re-INVITE naming the same media changes nothing",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {.from = kNat, .packets = 5, .moveTo = kSdp}},
       "N:10+2500 N:5+0", kNat},
      {"after a re-INVITE a source other than the new SDP's is held back again",
       {{kSdp, 3}, {.from = kNat, .packets = 10, .then = 1000ms, .moveTo = kMoved}}, "S:3+0", kNat},
      {"an answer naming the media held back hands on what it kept at its pace, and it is heard from then on",
       {{kMoved, 10}, {.from = kMoved, .packets = 5, .then = 1000ms, .moveTo = kMoved}}, "V:15+180", kMoved},
      {"an answer naming media still on probation hands on its first packets",
       {{kMoved, 2}, {.from = kMoved, .packets = 3, .moveTo = kMoved}}, "V:1+20 V:4+0", kMoved},
      {"the call ends within the hold-back: what the source kept is handed on at its pace",
       {{.from = kNat, .packets = 10, .callEnds = true}}, "N:10+180", kNat},
      {"the call ends while kept audio waits for its time: all of it is handed on at its pace",
       {{.from = kNat, .packets = 150, .callEnds = true}}, "N:150+2500", kNat},
      {"the call ends before any source passed its probation: nothing",
       {{.from = kNat, .packets = 3, .callEnds = true}}, "", kSdp},
  };
  for (const Case& c : cases) {
    TWorld w;
    for (const Step& s : c.steps) w.Run(s);
    EXPECT_EQ(w.Heard(), c.heard) << c.name;
    EXPECT_TRUE(w.InOrder()) << c.name << ": a sender's packets out of order";
    EXPECT_EQ(w.Caller(), c.caller) << c.name;
    EXPECT_EQ(w.TakenBack(), c.takenBack) << c.name;
  }
}

// A caller behind a NAT keys its code 1 s after the answer and then speaks
// in talk spurts until it hangs up, on a clock moved in 5 ms beats. Its
// phone fills the pauses with quiet audio, comfort noise or nothing. What is
// handed on, and when, is read back by each packet's number.
struct TSpurts {
  const char* name;
  int speechMs, pauseMs;  // one spurt and the pause after it; pauseMs 0: speech throughout
  enum TPause { kQuietAudio, kComfortNoise, kNothing } pause;
  int talkMs = 12000;
  // What the figures must show: the lag of everything sent from 10 s after
  // the code on, at most this.
  int maxLateLagMs;
};

TEST(CallerSource, ANatCallerInTalkSpurtsIsHeardWholeCloseToLiveAndPacedToTheEnd) {
  const std::vector<TSpurts> cases = {
      {"quiet audio in the pauses", 1500, 500, TSpurts::kQuietAudio, 12000, 500},
      {"comfort noise in the pauses", 1500, 500, TSpurts::kComfortNoise, 12000, 500},
      {"nothing sent in the pauses", 1500, 500, TSpurts::kNothing, 12000, 500},
      {"pauses of 400 ms after 2 s spurts", 2000, 400, TSpurts::kQuietAudio, 12000, 500},
      {"pauses of 800 ms after 1 s spurts, nothing sent in them", 1000, 800, TSpurts::kNothing, 12000, 500},
      // Few and short pauses leave less to cut: the delay shrinks all the
      // same, only slower.
      {"pauses of 300 ms after 3 s spurts", 3000, 300, TSpurts::kQuietAudio, 12000, 1000},
      {"speech throughout: the delay stays, never grows", 1000, 0, TSpurts::kQuietAudio, 12000, 2500},
  };
  const TClock::mono_point start = TClock::mono_point{} + 24h;
  for (const TSpurts& c : cases) {
    SCOPED_TRACE(c.name);
    TCallerSource source("127.0.0.5", 4000, start);
    struct Sent {
      long at;     // ms after the answer
      char kind;   // 'S' speech, 'Q' quiet audio, 'C' comfort noise, 'K' key
      long heard = -1;
    };
    std::vector<Sent> sent;
    long now = 0;
    uint16_t seq = 1;
    long lastAhead = LONG_MIN;  // media time less hand-on time of the audio handed on last
    auto handOn = [&](const std::vector<std::string>& packets) {
      for (const auto& p : packets) {
        // Each packet's number rides in its header extension.
        ASSERT_GE(p.size(), 20u);
        const size_t n = static_cast<size_t>(static_cast<uint8_t>(p[18]) << 8 | static_cast<uint8_t>(p[19]));
        ASSERT_LT(n, sent.size());
        EXPECT_EQ(sent[n].heard, -1) << "packet " << n << " handed on twice";
        sent[n].heard = now;
        if (sent[n].kind == 'K') continue;
        // A zone's jitter buffer plays by the time stamps: packets must
        // never come ahead of theirs, or it holds them back and drops
        // what overflows.
        const uint32_t ts = static_cast<uint32_t>(static_cast<uint8_t>(p[4])) << 24 |
                            static_cast<uint32_t>(static_cast<uint8_t>(p[5])) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(p[6])) << 8 | static_cast<uint8_t>(p[7]);
        const long ahead = static_cast<long>(ts / 8) - now;
        if (lastAhead != LONG_MIN) {
          EXPECT_LE(ahead - lastAhead, 20) << "packet " << n << " handed on ahead of its time stamp";
        }
        lastAhead = ahead;
      }
    };
    auto beat = [&](long until) {
      while (now < until) {
        now += 5;
        handOn(source.Due(start + std::chrono::milliseconds(now)));
      }
    };
    // 20 ms of a tone (speech) or of a quiet background, a comfort-noise
    // packet or a key.
    auto send = [&](char kind) {
      std::string p(12, '\0');
      p[0] = static_cast<char>(0x90);
      p[1] = static_cast<char>(kind == 'K' ? 101 : kind == 'C' ? 13 : 0);
      p[2] = static_cast<char>(seq >> 8);
      p[3] = static_cast<char>(seq & 0xff);
      ++seq;
      // The phone's clock runs on through its pauses, whatever it sends.
      const auto ts = static_cast<uint32_t>(now * 8);
      for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
      p[8] = 0x51;
      const size_t number = sent.size();
      p += std::string("\xbe\xde\x00\x01\x00\x00", 6);
      p += static_cast<char>(number >> 8);
      p += static_cast<char>(number & 0xff);
      if (kind == 'K') {
        p += std::string("\x04\x8a\x03\x20", 4);
      } else if (kind == 'C') {
        p += '\x40';
      } else {
        for (int k = 0; k < 160; ++k) {
          const double v = kind == 'S' ? 9000.0 * std::sin(2 * M_PI * 440.0 * k / 8000.0) : 20.0 * ((k % 3) - 1);
          p += static_cast<char>(ULawEncodeSample(static_cast<int16_t>(v)));
        }
      }
      sent.push_back({now, kind});
      handOn(source.Take("198.51.100.7", 31000, p, start + std::chrono::milliseconds(now)).packets);
    };
    // Quiet from the answer to the code, the code "4#" at 1 s.
    while (now < 1000) {
      send('Q');
      beat(now + 20);
    }
    for (int key = 0; key < 2; ++key) {
      send('K');
      beat(now + 20);
    }
    const long codeAt = now;
    const long endAt = codeAt + c.talkMs;
    while (now < endAt) {
      const long into = c.pauseMs == 0 ? 0 : (now - codeAt) % (c.speechMs + c.pauseMs);
      const bool speaking = into < c.speechMs;
      if (speaking) {
        send('S');
      } else if (c.pause == TSpurts::kQuietAudio) {
        send('Q');
      } else if (c.pause == TSpurts::kComfortNoise && into % 100 == 0) {
        send('C');
      }
      beat(now + 20);
    }
    // The call ends: what is kept is handed on at its pace.
    const long byeAt = now;
    source.EndHoldBack(start + std::chrono::milliseconds(now));
    while (source.NextDue() != TClock::mono_point::max()) beat(now + 5);

    std::vector<long> afterBye, audio;
    long lastHeard = -1, worstLateLag = 0, worstLag = 0;
    long closeFrom = codeAt;  // from when on every packet was heard within 0.5 s
    for (const Sent& p : sent)
      if (p.heard >= 0 && p.heard - p.at > 500) closeFrom = std::max(closeFrom, p.at + 20);
    for (size_t i = 0; i < sent.size(); ++i) {
      const Sent& p = sent[i];
      if (p.kind == 'S' || p.kind == 'K') {
        ASSERT_GE(p.heard, 0) << "packet " << i << " (" << p.kind << ", sent at " << p.at << " ms) was dropped";
      }
      if (p.heard < 0) continue;
      EXPECT_GE(p.heard, lastHeard) << "packet " << i << " out of order";
      lastHeard = p.heard;
      worstLag = std::max(worstLag, p.heard - p.at);
      if (p.at >= codeAt + 10000) worstLateLag = std::max(worstLateLag, p.heard - p.at);
      if (p.heard > byeAt) afterBye.push_back(p.heard);
      if (p.kind != 'K') audio.push_back(p.heard);
    }
    EXPECT_LE(worstLag, 2500) << "more than the hold-back behind";
    EXPECT_LE(worstLateLag, c.maxLateLagMs) << "too far behind 10 s after the code";
    // Never a burst, the hang-up's rest included: no more than 3 packets
    // within any 10 ms.
    for (size_t i = 3; i < audio.size(); ++i) EXPECT_GT(audio[i] - audio[i - 3], 10) << "a burst at " << audio[i];
    std::cout << "[ figures  ] " << c.name << ": within 0.5 s from " << (closeFrom - codeAt)
              << " ms after the code; worst lag from 10 s after the code " << worstLateLag
              << " ms, after the hang-up " << afterBye.size() << " packets over "
              << (afterBye.empty() ? 0 : afterBye.back() - byeAt) << " ms\n";
  }
}

}  // namespace
