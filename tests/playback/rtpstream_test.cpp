/*
 * Checks the parts RTP sending is built from, each on its own and without a socket. The packet
 * builders are tested by round trip: the bytes they write go through the parsers of the capture
 * helper, and the fields must come back unchanged. Payload types, packet sizes and NTP times are
 * compared with tables of worked values. The pacer and the error limiter are handed their time by
 * the test, so those cases run without waiting and give the same result on each run.
 */
#include "playback/rtpstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "peers/rtpcapture.h"
#include "playback/rtptestutil.h"

namespace {

using namespace std::chrono_literals;

// The parsers take a std::string while the builders return TBytes. Copying by range keeps zero
// bytes, which a C string conversion would cut at.
std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(RtpStream, PayloadTypesAndPacketSizes) {
  struct TCase {
    const char* name;
    TPCMAudioFormat coding;
    int bitrate;
    int pcmType;
    int packetMs;
    int pt;
    int ms;
    size_t bytes;
  };
  // With pcmType 0 the coding and bitrate choose the payload type, and the size is one byte per
  // sample: 8000 * 0.030 = 240. A non-zero pcmType is itself the payload type and overrides the
  // other inputs, even the asked 30 ms. Its samples take two bytes: 16000 * 0.020 * 2 = 640, and
  // 44100 * 0.010 * 2 = 882.
  const TCase cases[] = {
      {"u-law 8k", TPCMAudioFormat::g711u, 8000, 0, 20, 0, 20, 160},
      {"A-law 8k", TPCMAudioFormat::g711a, 8000, 0, 20, 8, 20, 160},
      {"u-law 24k", TPCMAudioFormat::g711u, 24000, 0, 20, 97, 20, 480},
      {"A-law 24k", TPCMAudioFormat::g711a, 24000, 0, 20, 98, 20, 480},
      {"u-law 8k, 30 ms packets", TPCMAudioFormat::g711u, 8000, 0, 30, 0, 30, 240},
      {"packet size unset", TPCMAudioFormat::g711u, 8000, 0, 0, 0, 20, 160},
      {"PCM 16 kHz", TPCMAudioFormat::g711u, 8000, 81, 30, 81, 20, 640},
      {"PCM 22.05 kHz", TPCMAudioFormat::g711u, 8000, 82, 30, 82, 20, 882},
      {"PCM 32 kHz", TPCMAudioFormat::g711u, 8000, 83, 30, 83, 10, 640},
      {"PCM 44.1 kHz", TPCMAudioFormat::g711u, 8000, 84, 30, 84, 10, 882},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamPayloadType(c.coding, c.bitrate, c.pcmType), c.pt);
    const TPacketTiming t = PacketTiming(c.pcmType, c.bitrate, c.packetMs);
    EXPECT_EQ(t.ms, c.ms);
    EXPECT_EQ(t.bytes, c.bytes);
  }
}

TEST(RtpStream, RtcpPacketLayouts) {
  // A fixed seed makes the names repeatable. The second call below draws on from the same
  // generator, so it must give another name.
  std::mt19937 rng(7);
  const std::string cname = MakeRTCPCName(rng);
  EXPECT_TRUE(LooksLikeCName(cname)) << cname;
  EXPECT_NE(MakeRTCPCName(rng), cname);

  const TBytes sdes = BuildRTCPSourceDescription(0x01020304, cname);
  // The RTCP length field counts 32-bit words less one, so 52 bytes are 13 words and the field
  // reads 12.
  ASSERT_EQ(sdes.size(), 52u);
  auto parsed = ParseRtcp(Text(sdes));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].version, 2);
  EXPECT_EQ(parsed[0].count, 1);
  EXPECT_EQ(parsed[0].packetType, 202);
  EXPECT_EQ(parsed[0].lengthWords, 12);
  EXPECT_EQ(parsed[0].ssrc, 0x01020304u);
  EXPECT_EQ(ParseSdesCName(parsed[0]), cname);
  EXPECT_EQ(static_cast<int>(parsed[0].body[1]), 41);

  // Both NTP halves have their top bit set, so a signed conversion on the way would show. 28 bytes
  // are 7 words, hence length 6, and the count is 0 because the report carries no reception
  // blocks.
  const TBytes sr = BuildRTCPSenderReport(9, 3900000000u, 0x80000000u, 123456, 151, 24160);
  ASSERT_EQ(sr.size(), 28u);
  parsed = ParseRtcp(Text(sr));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].packetType, 200);
  EXPECT_EQ(parsed[0].count, 0);
  EXPECT_EQ(parsed[0].lengthWords, 6);
  const auto report = ParseSenderReport(parsed[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ntpSeconds, 3900000000u);
  EXPECT_EQ(report->ntpFraction, 0x80000000u);
  EXPECT_EQ(report->rtpTimestamp, 123456u);
  EXPECT_EQ(report->packetCount, 151u);
  EXPECT_EQ(report->octetCount, 24160u);

  const TBytes bye = BuildRTCPBye(9);
  ASSERT_EQ(bye.size(), 12u);
  parsed = ParseRtcp(Text(bye));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].packetType, 203);
  EXPECT_EQ(parsed[0].count, 1);
  EXPECT_EQ(parsed[0].ssrc, 9u);
}

TEST(RtpStream, NtpTimeOfKnownInstants) {
  struct TCase {
    const char* name;
    int64_t unixMs;
    uint32_t seconds;
    uint32_t fraction;
  };
  // NTP counts seconds from 1900, 2208988800 before the Unix epoch, and the fraction in units of
  // 1/2^32 second. So 500 ms gives 2^31, and 1704067200 + 2208988800 = 3913056000 with 250 ms as
  // 2^30.
  const TCase cases[] = {
      {"unix epoch", 0, 2208988800u, 0},
      {"half a second later", 500, 2208988800u, 2147483648u},
      {"2024-01-01 00:00:00.250", 1704067200250LL, 3913056000u, 1073741824u},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t s = 0;
    uint32_t f = 0;
    NTPTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.unixMs)), s, f);
    EXPECT_EQ(s, c.seconds);
    // One unit of rounding is allowed. The values are compared as doubles because an unsigned
    // difference would wrap when f is the smaller.
    EXPECT_NEAR(static_cast<double>(f), static_cast<double>(c.fraction), 1.0);
  }
}

TEST(RtpStream, RtpHeaderBytes) {
  uint8_t h[12];
  // The second argument is the whole second header byte, marker bit and payload type together. The
  // other values have a different byte in each place, so a swapped byte order cannot pass.
  WriteRTPHeader(h, 0x80 | 8, 0xBEEF, 0x01020304, 0xA1B2C3D4);
  const auto p = ParseRtp(std::string(reinterpret_cast<char*>(h), 12));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 2);
  EXPECT_FALSE(p->padding);
  EXPECT_FALSE(p->extension);
  EXPECT_EQ(p->csrcCount, 0);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payloadType, 8);
  EXPECT_EQ(p->sequence, 0xBEEF);
  EXPECT_EQ(p->timestamp, 0x01020304u);
  EXPECT_EQ(p->ssrc, 0xA1B2C3D4u);
}

// On a fake monotonic clock: every sleep ends exactly when asked, and one
// wake-up comes late by the case's amount. The packets due meanwhile go out
// at once, then the pacer sleeps to the original schedule again; only a
// lateness beyond the burst bound gives schedule time up.
TEST(RtpStream, PacerKeepsTheAbsoluteScheduleAndCatchesUpInABoundedBurst) {
  using std::chrono::nanoseconds;
  struct TCase {
    const char* name;
    nanoseconds late;          // packet 5 (due at 100 ms) is reached this much after its time
    int burst;                 // packets sent without a sleep from packet 5 on
    int64_t slipped;           // packet times given up
    nanoseconds nextSleep;     // the first sleep after the burst ends here
  };
  // Late by 45 ms, the clock reads 145 ms: the packets due at 100, 120 and 140 go at once and the
  // next sleep ends at 160. Late by a second it reads 1100 ms: giving up 41 packet times (820 ms)
  // moves packet 5 from 100 to 920 ms, so ten packets, 920 to 1100, are due and the next waits for
  // 1120.
  const TCase cases[] = {
      {"on time", 0ms, 1, 0, 120ms},
      {"late by less than a packet", 15ms, 1, 0, 120ms},
      {"late by two and a quarter packets", 45ms, 3, 0, 160ms},
      {"late by a second: a burst of ten at most", 1000ms, TPacketPacer::kMaxBurstPackets, 41, 1120ms},
  };
  const nanoseconds ptime = 20ms;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    nanoseconds now{0};
    std::vector<nanoseconds> sleeps;
    // The sleep callback records the due time and moves the clock exactly there. Nothing else
    // advances the clock, so sending takes no time.
    TPacketPacer pacer(
        ptime, [&] { return now; },
        [&](nanoseconds due) {
          sleeps.push_back(due);
          now = due;
        });
    for (int i = 0; i < 5; ++i) {
      pacer.WaitForNext();
      pacer.Advance(ptime);
    }
    // Five packets make four sleeps, since the first is due at time 0 and goes at once.
    ASSERT_EQ(sleeps, (std::vector<nanoseconds>{20ms, 40ms, 60ms, 80ms}));
    sleeps.clear();
    // Packet 5 is now next, due at 100 ms. Setting the clock by hand stands for the late wake-up.
    now = 100ms + c.late;
    int burst = 0;
    while (sleeps.empty()) {
      pacer.WaitForNext();
      pacer.Advance(ptime);
      // The call that sleeps ends the loop and is not counted, but its packet has been advanced
      // past. The 50 rounds below therefore end exactly 50 packet times after nextSleep.
      if (sleeps.empty()) ++burst;
    }
    EXPECT_EQ(burst, c.burst);
    EXPECT_EQ(sleeps.front(), c.nextSleep);
    EXPECT_EQ(pacer.SlippedPackets(), c.slipped);
    // Later packets stay on that schedule.
    for (int i = 0; i < 50; ++i) {
      pacer.WaitForNext();
      pacer.Advance(ptime);
    }
    EXPECT_EQ(sleeps.back(), c.nextSleep + 50 * ptime);
  }
}

TEST(RtpStream, SendErrorsAreLoggedAtALimitedRate) {
  TSendErrorLimiter limiter(std::chrono::seconds(5));
  struct TStep {
    int atSeconds;
    bool logged;
    int64_t suppressed;
  };
  // The limit is five seconds from the last logged error, and the bound is inclusive: 105 logs
  // again and reports the three held back at 101, 102 and 104. The second error at 105 is held
  // back and reported at 200.
  const TStep steps[] = {{100, true, 0}, {101, false, 0}, {102, false, 0}, {104, false, 0},
                         {105, true, 3}, {105, false, 0}, {200, true, 1}};
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.atSeconds);
    int64_t suppressed = -1;
    EXPECT_EQ(limiter.ShouldLog(std::chrono::seconds(s.atSeconds), suppressed), s.logged);
    // The count is checked only for a logged error. Starting from -1 shows that the limiter wrote
    // it, even when it is 0.
    if (s.logged) {
      EXPECT_EQ(suppressed, s.suppressed);
    }
  }
}
