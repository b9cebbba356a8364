// Whose RTP packets an answered call takes, and when, on a clock the test
// moves: each case sends streams from the SDP's own media, a caller behind
// a NAT, the NAT's next port and a stranger, and reads back who was handed
// on, how many, and how long after its arrival each was (constant within a
// run when kept audio is paced at its own timing).
#include "sip/callersource.h"

#include <gtest/gtest.h>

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
      p += kLetter[s.from];
      p += std::to_string(t_.count());  // its arrival, read back when it is handed on
      const auto taken = source_.Take(kMedia[s.from].first, kMedia[s.from].second, p, Now());
      takenBack_ += taken.takenBack;
      Record(taken.packets);
    }
    Tick(s.then);
    if (s.callEnds) Record(source_.Drain());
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
      {"a short silence keeps it",
       {{.from = kNat, .packets = 150, .then = 1000ms}, {.from = kNat, .packets = 10, .then = 3000ms}}, "N:160+2500",
       kNat},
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
      {"a re-INVITE to other media hands on what waited at once, and the old source is not heard after it",
       {{kNat, 150}, {.from = kNat, .packets = 5, .moveTo = kMoved}, {kMoved, 5}}, "N:25+2500 N:125~ V:5+0", kMoved},
      {"a re-INVITE naming the same media changes nothing",
       {{.from = kNat, .packets = 10, .then = 3000ms}, {.from = kNat, .packets = 5, .moveTo = kSdp}},
       "N:10+2500 N:5+0", kNat},
      {"after a re-INVITE a source other than the new SDP's is held back again",
       {{kSdp, 3}, {.from = kNat, .packets = 10, .then = 1000ms, .moveTo = kMoved}}, "S:3+0", kNat},
      {"an answer naming the media held back hands on what it kept, and it is heard from then on",
       {{kMoved, 10}, {.from = kMoved, .packets = 5, .moveTo = kMoved}}, "V:9~ V:6+0", kMoved},
      {"an answer naming media still on probation hands on its first packets",
       {{kMoved, 2}, {.from = kMoved, .packets = 3, .moveTo = kMoved}}, "V:1+20 V:4+0", kMoved},
      {"the call ends within the hold-back: what the source kept is handed on",
       {{.from = kNat, .packets = 10, .callEnds = true}}, "N:10~", kNat},
      {"the call ends while kept audio waits for its time: all of it is handed on",
       {{.from = kNat, .packets = 150, .callEnds = true}}, "N:25+2500 N:125~", kNat},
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

}  // namespace
