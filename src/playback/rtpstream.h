// The pieces of one paced RTP stream that do not depend on a sender: packet
// layouts, payload types and packet sizes, the pacing schedule and the
// limit on repeated send-error lines. TRTPSend (rtpsend.h) puts them
// together in rtpstream.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/globalaudioconversion.h"
#include "playback/globalnetwork.h"

// Payload types of the streams this system sends.
inline constexpr int kPTULaw8k = 0;
inline constexpr int kPTALaw8k = 8;
inline constexpr int kPTULaw24k = 97;
inline constexpr int kPTALaw24k = 98;
inline constexpr int kPTPCM16k = 81;
inline constexpr int kPTPCM22k = 82;
inline constexpr int kPTPCM32k = 83;
inline constexpr int kPTPCM44k = 84;
inline constexpr uint8_t kRTPMarker = 0x80;

// Alert and end packets of a Polycom page.
inline constexpr int kPolycomAlertPackets = 32;
inline constexpr int kPolycomEndPackets = 32;
// Sender reports go out every this many packets.
inline constexpr int kSenderReportInterval = 150;
// Pre-play silence of a sender with a fixed lead-in, in packets.
inline constexpr int kNoDelayLeadInPackets = 50;

// The payload type of a stream: the 16-bit PCM type when one is set, else
// G.711 by coding and rate.
int StreamPayloadType(TPCMAudioFormat coding, int bitrate, int pcmPayloadType);

struct TPacketTiming {
  int ms = 20;       // packet time
  size_t bytes = 0;  // payload bytes of a full packet
};
// 16-bit PCM types have fixed sizes; G.711 packets hold packetMs of samples
// at the stream's rate (a packet size below 1 ms is taken as 20 ms).
TPacketTiming PacketTiming(int pcmPayloadType, int bitrate, int packetMs);

// The 12-byte header: version 2, no padding, extension or CSRC.
void WriteRTPHeader(uint8_t* header, uint8_t byte1, uint16_t sequence, uint32_t timestamp, uint32_t ssrc);

// RTCP sender report, 28 bytes.
TBytes BuildRTCPSenderReport(uint32_t ssrc, uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp,
                             uint32_t packetCount, uint32_t octetCount);
// RTCP source description, 52 bytes, with one CNAME item of 40 characters
// and its terminating zero.
TBytes BuildRTCPSourceDescription(uint32_t ssrc, const std::string& cname);
// 16 random digits, '@', a fixed word, 13 random digits and a fixed suffix:
// 40 characters, drawn anew for every stream.
std::string MakeRTCPCName(std::mt19937& rng);
// RTCP goodbye, 12 bytes.
TBytes BuildRTCPBye(uint32_t ssrc);

// NTP time (seconds since 1900 and the fraction) of a UTC time point, the
// fraction from its milliseconds.
void NTPTime(std::chrono::system_clock::time_point t, uint32_t& seconds, uint32_t& fraction);

// Paces packets against an absolute schedule on the monotonic clock: packet
// n is due at start + the summed durations of packets 0..n-1, so sleeping
// errors never add up over a long file.
//
// A wake-up more than one packet time late does not start a burst to catch
// up: the packet goes out at once and the schedule slips by the whole packet
// times that were missed, keeping its phase. A receiver then hears one gap
// instead of a clump of packets that its jitter buffer may drop.
// Paces packets on an absolute schedule: packet n is due n packet times
// after the first, however late earlier wake-ups were, so timing errors never
// add up over a long stream. A late wake-up sends the packets that are due at
// once; when that would be more than kMaxBurstPackets back to back (the
// process was stopped, the machine overloaded), the schedule gives up the
// excess instead, so a receiver's buffer sees at most that burst.
class TPacketPacer {
 public:
  static constexpr int64_t kMaxBurstPackets = 10;
  // CLOCK_MONOTONIC now, and an absolute sleep on it; the pacer uses the
  // system's unless given others.
  using TNow = std::function<std::chrono::nanoseconds()>;
  using TSleepUntil = std::function<void(std::chrono::nanoseconds)>;
  explicit TPacketPacer(std::chrono::nanoseconds packetTime, TNow now = {}, TSleepUntil sleepUntil = {});
  // Before each packet: the first starts the schedule; later ones sleep
  // until they are due.
  void WaitForNext();
  // After each packet: its duration on the schedule.
  void Advance(std::chrono::nanoseconds d) { offset_ += d; }
  // Another thread sends the packets when due and gives up the times of
  // late ones itself: this schedule then only says when each is due and
  // never slips, or a stall would be given up twice.
  void LeaveSlipsToSender() { slips_ = false; }
  // The schedule counts from `first` instead: the first packet left then.
  void Restart(std::chrono::nanoseconds first) { start_ = origin_ = first; }
  bool Started() const { return started_; }
  // When the packet of the last WaitForNext is due, and when the first was
  // (CLOCK_MONOTONIC): for a stream whose packets another thread sends.
  std::chrono::nanoseconds Due() const { return start_ + offset_; }
  std::chrono::nanoseconds Origin() const { return origin_; }
  // Time since the first packet, 0 before it.
  std::chrono::nanoseconds Elapsed() const;
  // How many whole packet times the schedule gave up after very late wake-ups.
  int64_t SlippedPackets() const { return slipped_; }

 private:
  std::chrono::nanoseconds packetTime_;
  TNow now_;
  TSleepUntil sleepUntil_;
  std::chrono::nanoseconds start_{0};   // moves forward only when the schedule gives time up
  std::chrono::nanoseconds origin_{0};  // the first packet, for Elapsed
  std::chrono::nanoseconds offset_{0};
  bool started_ = false;
  bool slips_ = true;
  int64_t slipped_ = 0;
};

// CLOCK_MONOTONIC now, as a duration since its epoch.
std::chrono::nanoseconds MonotonicNow();

// Decides which of a run of identical failures reach the log: the first,
// then at most one per interval, which tells how many were left out since.
class TSendErrorLimiter {
 public:
  explicit TSendErrorLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(5)) : interval_(interval) {}
  // True when this failure should be logged; suppressed then holds how many
  // were left out before it.
  bool ShouldLog(std::chrono::nanoseconds now, int64_t& suppressed);

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds last_{0};
  bool any_ = false;
  int64_t suppressed_ = 0;
};
