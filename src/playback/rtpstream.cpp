#include "playback/rtpstream.h"

#include "platform/wavmp3scan.h"

#include <soxr.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "platform/audiodecoder.h"
#include "platform/clock.h"
#include "platform/realtime.h"
#include "platform/netsocket.h"
#include "playback/convertedsounds.h"
#include "playback/pagedevices.h"
#include "playback/rtpsend.h"
#include "playback/sharedpacer.h"

// ---------------------------------------------------------------- packets

int StreamPayloadType(TPCMAudioFormat coding, int bitrate, int pcmPayloadType) {
  if (pcmPayloadType != 0) return pcmPayloadType;
  const bool ulaw = coding == TPCMAudioFormat::g711u;
  if (bitrate == 24000) return ulaw ? kPTULaw24k : kPTALaw24k;
  return ulaw ? kPTULaw8k : kPTALaw8k;
}

TPacketTiming PacketTiming(int pcmPayloadType, int bitrate, int packetMs) {
  switch (pcmPayloadType) {
    case kPTPCM16k: return {20, 640};
    case kPTPCM22k: return {20, 882};
    case kPTPCM32k: return {10, 640};
    case kPTPCM44k: return {10, 882};
    default: break;
  }
  const int ms = packetMs < 1 ? 20 : packetMs;
  const size_t samplesPerMs = bitrate == 24000 ? 24 : 8;
  return {ms, static_cast<size_t>(ms) * samplesPerMs};
}

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void WriteRTPHeader(uint8_t* header, uint8_t byte1, uint16_t sequence, uint32_t timestamp, uint32_t ssrc) {
  header[0] = 0x80;
  header[1] = byte1;
  Put16(header + 2, sequence);
  Put32(header + 4, timestamp);
  Put32(header + 8, ssrc);
}

TBytes BuildRTCPSenderReport(uint32_t ssrc, uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp,
                             uint32_t packetCount, uint32_t octetCount) {
  TBytes p(28);
  p[0] = 0x80;
  p[1] = 200;
  Put16(&p[2], 6);
  Put32(&p[4], ssrc);
  Put32(&p[8], ntpSeconds);
  Put32(&p[12], ntpFraction);
  Put32(&p[16], rtpTimestamp);
  Put32(&p[20], packetCount);
  Put32(&p[24], octetCount);
  return p;
}

TBytes BuildRTCPSourceDescription(uint32_t ssrc, const std::string& cname) {
  TBytes p(8);
  p[0] = 0x81;
  p[1] = 202;
  Put32(&p[4], ssrc);
  p.push_back(1);  // CNAME
  // The item carries its own terminating zero, counted in its length.
  p.push_back(static_cast<uint8_t>(cname.size() + 1));
  p.insert(p.end(), cname.begin(), cname.end());
  p.push_back(0);
  p.push_back(0);  // end of the item list
  while (p.size() % 4 != 0) p.push_back(0);
  Put16(&p[2], static_cast<uint16_t>(p.size() / 4 - 1));
  return p;
}

std::string MakeRTCPCName(std::mt19937& rng) {
  std::uniform_int_distribution<int> digit(0, 9);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + digit(rng)));
    return s;
  };
  return digits(16) + "@tolvex" + digits(13) + ".lan";
}

TBytes BuildRTCPBye(uint32_t ssrc) {
  TBytes p(12, 0);
  p[0] = 0x81;
  p[1] = 203;
  Put16(&p[2], 2);
  Put32(&p[4], ssrc);
  return p;
}

void NTPTime(std::chrono::system_clock::time_point t, uint32_t& seconds, uint32_t& fraction) {
  constexpr int64_t kNTPUnixOffset = 2208988800LL;  // 1900-01-01 to 1970-01-01
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const int64_t unixSeconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int64_t millis = ms - unixSeconds * 1000;
  seconds = static_cast<uint32_t>(unixSeconds + kNTPUnixOffset);
  fraction = static_cast<uint32_t>(std::llround(millis / 1000.0 * 4294967295.0));
}

// ---------------------------------------------------------------- pacing

std::chrono::nanoseconds MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

void SleepUntilMonotonic(std::chrono::nanoseconds due) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(due.count() / 1000000000LL);
  ts.tv_nsec = static_cast<long>(due.count() % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

TPacketPacer::TPacketPacer(std::chrono::nanoseconds packetTime, TNow now, TSleepUntil sleepUntil)
    : packetTime_(packetTime),
      now_(now ? std::move(now) : TNow(MonotonicNow)),
      sleepUntil_(sleepUntil ? std::move(sleepUntil) : TSleepUntil(SleepUntilMonotonic)) {}

void TPacketPacer::WaitForNext() {
  if (!started_) {
    start_ = now_();
    origin_ = start_;
    offset_ = std::chrono::nanoseconds(0);
    started_ = true;
    return;
  }
  const std::chrono::nanoseconds due = start_ + offset_;
  const std::chrono::nanoseconds now = now_();
  if (now < due) {
    sleepUntil_(due);
    return;
  }
  if (!slips_) return;
  // Late: this packet goes at once, and so do the ones due meanwhile.
  const std::chrono::nanoseconds late = now - due;
  const std::chrono::nanoseconds burst = packetTime_ * kMaxBurstPackets;
  if (packetTime_.count() > 0 && late >= burst) {
    const int64_t missed = (late - burst) / packetTime_ + 1;
    start_ += missed * packetTime_;
    slipped_ += missed;
  }
}

std::chrono::nanoseconds TPacketPacer::Elapsed() const {
  return started_ ? MonotonicNow() - origin_ : std::chrono::nanoseconds(0);
}

bool TSendErrorLimiter::ShouldLog(std::chrono::nanoseconds now, int64_t& suppressed) {
  if (!any_ || now - last_ >= interval_) {
    suppressed = suppressed_;
    suppressed_ = 0;
    last_ = now;
    any_ = true;
    return true;
  }
  ++suppressed_;
  suppressed = 0;
  return false;
}

// ---------------------------------------------------------------- WAV files

namespace {

enum class TWavRead { Ok, Unreadable, BadHeader };

struct TWavAudio {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  uint32_t sampleRate = 0;
  uint64_t frames = 0;
  std::string data;
};

TWavRead ReadWavAudio(const std::string& path, TWavAudio& wav, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return TWavRead::Unreadable;
  }
  TWavInfo info;
  if (!ParseWav(in, info, error)) return in.bad() ? TWavRead::Unreadable : TWavRead::BadHeader;
  wav.formatTag = info.formatTag;
  wav.channels = info.channels;
  wav.sampleRate = info.sampleRate;
  wav.bitsPerSample = info.bitsPerSample;
  // Only the data chunk is audio; chunks after it (tags, cue points) are not.
  wav.data.resize(static_cast<size_t>(info.dataSize));
  in.read(wav.data.data(), static_cast<std::streamsize>(wav.data.size()));
  if (in.bad()) {
    error = "read error";
    return TWavRead::Unreadable;
  }
  wav.data.resize(static_cast<size_t>(in.gcount()));
  const uint64_t frameBytes = static_cast<uint64_t>(wav.channels) * wav.bitsPerSample / 8;
  wav.frames = frameBytes == 0 ? 0 : wav.data.size() / frameBytes;
  return TWavRead::Ok;
}

int16_t ToInt16(float v) {
  const float scaled = std::nearbyint(v * 32768.0f);
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

// Mono samples of sourceRate as 16-bit samples at targetRate.
bool MonoTo16(const std::vector<float>& mono, uint32_t sourceRate, uint32_t targetRate, std::vector<int16_t>& out) {
  if (sourceRate == 0 || targetRate == 0) return false;
  const size_t frames = mono.size();
  if (sourceRate == targetRate) {
    out.resize(frames);
    for (size_t f = 0; f < frames; ++f) out[f] = ToInt16(mono[f]);
    return true;
  }
  // 16 kHz sources have always gone to the resampler as 15999 Hz; kept so a
  // page sounds and lasts exactly as it did (0.006 %, inaudible).
  const double inRate = sourceRate == 16000 ? 15999.0 : sourceRate;
  const size_t capacity = static_cast<size_t>(std::ceil(frames * (targetRate / inRate))) + 64;
  out.resize(capacity);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  size_t done = 0;
  const soxr_error_t err = soxr_oneshot(inRate, targetRate, 1, mono.data(), frames, nullptr, out.data(),
                                        capacity, &done, &io, &quality, nullptr);
  if (err) {
    WriteLog(std::string("RTPSend: Error resampling audio: ") + err);
    out.clear();
    return false;
  }
  out.resize(done);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- TRTPSend

namespace {

// A file made ready for one kind of sender: what it sends, or why it sends
// nothing.
struct TRTPFileAudio {
  TWavRead read = TWavRead::Ok;
  std::string error;
  bool mp3 = false;  // MPEG audio, decoded here
  uint16_t formatTag = 0;
  bool usable = false;    // a known coding with audio in it
  bool resampled = false;  // went through the resampler (else u-law as it was)
  bool converted = false;  // the resampled audio was coded
  uint32_t target = 0;
  TBytes data;
  TPCMAudioFormat coding = TPCMAudioFormat::g711u;
};

uint32_t TargetRate(TPCMAudioFormat format, int bitrate, uint32_t outputRate, uint32_t sourceRate) {
  uint32_t target = bitrate == 24000 ? 24000 : 8000;
  if (format == TPCMAudioFormat::pcmanetd) {
    if (outputRate > 0 && sourceRate >= outputRate)
      target = outputRate;
    else if (sourceRate >= 32000)
      target = 32000;
    else if (sourceRate < 22050)
      target = 16000;
    else
      target = 22050;
  }
  return target;
}

// Resampled mono audio in the sender's coding.
void Encode(const std::vector<int16_t>& samples, TPCMAudioFormat format, TRTPFileAudio& a) {
  a.converted = true;
  const size_t byteCount = samples.size() * sizeof(int16_t);
  if (format == TPCMAudioFormat::g711u) {
    a.data = EncodeULawBuffer(samples.data(), byteCount, 1.0);
  } else if (format == TPCMAudioFormat::pcmanetd) {
    a.data.resize(byteCount);
    for (size_t i = 0; i < samples.size(); ++i) {
      const auto v = static_cast<uint16_t>(samples[i]);
      a.data[2 * i] = static_cast<uint8_t>(v);
      a.data[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  } else {
    a.data = EncodeALawBuffer(samples.data(), byteCount, 1.0);
    a.coding = TPCMAudioFormat::g711a;
  }
}

// A sound through the one decoder (an MP3, or a WAV of any encoding but
// mono u-law at the stream's rate): decoded, mixed down, resampled and coded
// for the wire.
TRTPFileAudio ConvertDecodedForRTP(const std::string& file, TPCMAudioFormat format, int bitrate,
                                   uint32_t outputRate, bool mp3) {
  TRTPFileAudio a;
  a.mp3 = mp3;
  std::vector<float> mono;
  int rate = 0;
  if (!DecodeMono(file, mono, rate, a.error)) return a;
  if (mono.empty()) {
    a.error = "no audio in the file";
    return a;
  }
  a.usable = true;
  a.resampled = true;
  a.target = TargetRate(format, bitrate, outputRate, static_cast<uint32_t>(rate));
  std::vector<int16_t> samples;
  if (!MonoTo16(mono, static_cast<uint32_t>(rate), a.target, samples)) return a;
  std::vector<float>().swap(mono);
  Encode(samples, format, a);
  return a;
}

TRTPFileAudio ConvertForRTP(const std::string& file, TPCMAudioFormat format, int bitrate, uint32_t outputRate) {
  TRTPFileAudio a;
  TWavAudio wav;
  a.read = ReadWavAudio(file, wav, a.error);
  if (a.read == TWavRead::Unreadable) return a;
  if (a.read == TWavRead::BadHeader && IsMpegAudioFile(file))
    return ConvertDecodedForRTP(file, format, bitrate, outputRate, true);
  a.formatTag = wav.formatTag;
  if (a.read == TWavRead::BadHeader) return a;
  // Only what is already the wire's form goes out as stored: u-law at any
  // other rate than the stream's would play at the wrong speed and pitch.
  const uint32_t wireRate = bitrate == 24000 ? 24000 : 8000;
  if (wav.formatTag != WAVE_FORMAT_MULAW || wav.channels != 1 || wav.bitsPerSample != 8 ||
      wav.sampleRate != wireRate) {
    TRTPFileAudio decoded = ConvertDecodedForRTP(file, format, bitrate, outputRate, false);
    decoded.formatTag = wav.formatTag;
    return decoded;
  }
  if (wav.frames == 0) return a;
  // Mono u-law files at the stream's rate go out without resampling. An
  // A-law sender turns them into A-law; every other sender labels them as
  // the u-law they are.
  a.usable = true;
  a.data.assign(wav.data.begin(), wav.data.end());
  if (format == TPCMAudioFormat::g711a) {
    for (auto& b : a.data) b = ALawEncodeSample(ULawDecodeSample(b));
    a.coding = TPCMAudioFormat::g711a;
  }
  return a;
}

TConvertedSounds<TRTPFileAudio>& RTPFileAudio() {
  static auto* sounds = new TConvertedSounds<TRTPFileAudio>();  // used by senders until the very end
  return *sounds;
}

}  // namespace

void TRTPSend::LoadAndSendAudioFile(const std::string& file, int ovpredelay, TPCMAudioFormat format,
                                    int ovpostdelay) {
  WriteLog("SIP RTP Send - Loading WAV file: " + file);
  const uint32_t outputRate = format == TPCMAudioFormat::pcmanetd ? loutputformat.sampleRate : 0;
  const std::string form = std::to_string(static_cast<int>(format)) + "/" +
                           std::to_string(lbitrate == 24000 ? 24000 : 8000) + "/" + std::to_string(outputRate);
  const int bitrate = lbitrate;
  const std::shared_ptr<const TRTPFileAudio> audio = RTPFileAudio().Get(
      file, form, [&] { return ConvertForRTP(file, format, bitrate, outputRate); });
  const TRTPFileAudio& a = *audio;
  if (a.read == TWavRead::Unreadable) {
    WriteLog("Warning: Unable to open audio file: " + file + " " + a.error);
    State()->playing = false;
    State()->wavfinished = true;
    State()->signal.Notify();
    return;
  }
  if (!a.usable && a.mp3) {
    WriteLog("RTPSend: Unable to decode MP3 file: " + file + ": " + a.error);
    State()->wavfinished = true;
    State()->signal.Notify();
    return;
  }
  if (!a.usable) {
    WriteLog("RTPSend: Error reading WAV file header: " + file);
    const bool knownTag = a.formatTag == kWaveFormatPCM || a.formatTag == kWaveFormatIEEEFloat ||
                          a.formatTag == kWaveFormatALaw || a.formatTag == kWaveFormatMuLaw;
    if (a.read == TWavRead::Ok && !knownTag)
      WriteLog("RTPSend: Unknown WAV audio type: " + std::to_string(a.formatTag));
    else if (!a.error.empty())
      WriteLog("RTPSend: Unable to decode WAV file: " + file + ": " + a.error);
    State()->wavfinished = true;
    State()->signal.Notify();
    return;
  }
  if (!a.resampled) {
    SendAudioStream(a.data, a.coding, ovpredelay, ovpostdelay);
    return;
  }
  WriteLog("RTPSend: Resampling audio file");
  if (!a.converted) {
    State()->wavfinished = true;
    State()->signal.Notify();
    return;
  }
  const bool alaw = format != TPCMAudioFormat::g711u;
  WriteLog(alaw ? "RTPSend: Converting audio to aLaw" : "RTPSend: Converting audio to uLaw");
  if (format == TPCMAudioFormat::pcmanetd) {
    switch (a.target) {
      case 16000: lpayloadtype = kPTPCM16k; break;
      case 22050: lpayloadtype = kPTPCM22k; break;
      case 32000: lpayloadtype = kPTPCM32k; break;
      default: lpayloadtype = kPTPCM44k; break;
    }
    laudioformat = TPCMAudioFormat::g711u;
  }
  SendAudioStream(a.data, a.coding, ovpredelay, ovpostdelay);
  WriteLog(alaw ? "RTPSend: Finished converting audio to aLaw" : "RTPSend: Finished converting audio to uLaw");
}

void TRTPSend::ChooseStreamStart() {
  std::mt19937 rng(std::random_device{}());
  if (sourceid == 0) sourceid = std::uniform_int_distribution<uint32_t>(1, 9999999)(rng);
  if (sequenceid == -1) {
    sequenceid = std::uniform_int_distribution<int64_t>(0, 4999)(rng);
    timestamp = std::uniform_int_distribution<uint32_t>(0, 999999)(rng);
  }
}

void TRTPSend::LogSendError(TSendErrorLimiter& limiter, const std::string& line) {
  int64_t suppressed = 0;
  if (!limiter.ShouldLog(MonotonicNow(), suppressed)) return;
  if (suppressed > 0)
    WriteLog(line + " (" + std::to_string(suppressed) + " more since the last report)");
  else
    WriteLog(line);
}

void TRTPSend::FollowRedirect() {
  if (lcreatemultiple || lsendtomulticast || lispolycom) return;
  std::string host;
  int port = 0;
  if (!State()->RedirectSince(redirectSeen_, host, port)) return;
  // Each port pair keeps its place after the first one.
  for (auto& d : destinations_) {
    const int offset = d.port - lport;
    d.host = host;
    d.port = port + offset;
    d.resolved = true;
  }
  lhost = host;
  lport = port;
}

namespace {
std::atomic<TRTPSentStamp> gSentStamp{nullptr};
}  // namespace

void SetRTPSentStampHook(TRTPSentStamp hook) { gSentStamp.store(hook); }

bool TRTPSend::SendPacket(TDestination& d, const TBytes& packet) {
  if (keeping_) {
    kept_.push_back({&d, packet, false, {}, pacedDue_});
    return true;
  }
  if (paced_) {
    TPacedPacket p;
    p.due = pacedDue_;
    p.destination = static_cast<int>(&d - destinations_.data());
    p.bytes = paced_->SpareBytes();
    p.bytes.assign(packet.begin(), packet.end());
    paced_->Queue(std::move(p));
    return true;
  }
  return SendPacketNow(d, packet);
}

bool TRTPSend::SendPacketNow(TDestination& d, const TBytes& packet) {
  FollowRedirect();
  if (!d.rtp) return true;  // no socket could be made: nothing goes out, nothing to report
  if (SingleHost() && State()->held) return true;
  // An end packet on a channel a live page plays on would end the page's
  // session on the phones (same channel, same host serial): this stream's
  // session ends under the page's instead.
  if (d.polycomchannel > 0 && !packet.empty() && packet[0] == kPolycomOpEnd &&
      PagePlaysOn(PolycomDeviceKey(d.host, d.port, d.polycomchannel - kPolycomWireChannelOffset)))
    return true;
  std::string failure;
  if (!d.resolved) {
    failure = "Cannot resolve host";
  } else if (d.port < 1 || d.port > 65535) {
    failure = "Invalid port " + std::to_string(d.port);
  } else {
    try {
      // Stamped as the packet is handed over: on loopback the send itself
      // wakes the receiver, which may run before the call returns.
      const TRTPSentStamp stamp = gSentStamp.load(std::memory_order_relaxed);
      const std::chrono::nanoseconds handedOver = stamp ? MonotonicNow() : std::chrono::nanoseconds(0);
      d.rtp->SendTo(d.host, static_cast<uint16_t>(d.port),
                    std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
      if (stamp && packet.size() >= 4) stamp(static_cast<uint16_t>((packet[2] << 8) | packet[3]), handedOver);
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  LogSendError(d.rtpErrors, "Error sending RTP audio to: " + d.host + " Error: " + failure);
  return false;
}

void TRTPSend::SendRTCP(TDestination& d, const TBytes& packet, const std::string& errorPrefix) {
  if (keeping_) {
    kept_.push_back({&d, packet, true, errorPrefix, pacedDue_});
    return;
  }
  if (paced_ && !StopRequested()) {
    TPacedPacket p;
    p.due = pacedDue_;
    p.destination = static_cast<int>(&d - destinations_.data());
    p.rtcp = true;
    p.bytes = paced_->SpareBytes();
    p.bytes.assign(packet.begin(), packet.end());
    p.errorPrefix = errorPrefix;
    paced_->Queue(std::move(p));
    return;
  }
  if (paced_) {
    // Stopped: what was queued is dropped, and the goodbye goes at once.
    paced_->Cancel();
    paced_ = nullptr;
  }
  SendRTCPNow(d, packet, errorPrefix);
}

void TRTPSend::SendRTCPNow(TDestination& d, const TBytes& packet, const std::string& errorPrefix) {
  if (!d.rtcp || !d.resolved || d.port < 1 || d.port + 1 > 65535) return;
  try {
    d.rtcp->SendTo(d.host, static_cast<uint16_t>(d.port + 1),
                   std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  } catch (const std::exception& e) {
    LogSendError(d.rtcpErrors, errorPrefix + e.what());
  }
}

bool TRTPSend::SendKeptAtStart(TStartTicket& ticket, TPacketPacer& pacer) {
  std::chrono::nanoseconds sentAt{0};
  bool go = false;
  if (paced_) {
    // Paced, the kept packets wait in the stream's queue, each as far after
    // the first as the schedule put it (the source descriptions ahead of
    // it), and the opener of the gate only starts the stream: the pacer's
    // threads send the first packets of a whole moment while its opener
    // goes on to the next start, instead of the opener sending and handing
    // over each stream's first second in turn.
    std::chrono::nanoseconds firstDue = std::chrono::nanoseconds::max();
    for (const TKeptPacket& k : kept_)
      if (!k.rtcp) firstDue = std::min(firstDue, k.due);
    if (firstDue == std::chrono::nanoseconds::max())
      for (const TKeptPacket& k : kept_) firstDue = std::min(firstDue, k.due);
    std::vector<TPacedPacket> held;
    held.reserve(kept_.size());
    for (TKeptPacket& k : kept_) {
      TPacedPacket& p = held.emplace_back();
      p.due = std::max(std::chrono::nanoseconds(0), k.due - firstDue);
      p.destination = static_cast<int>(k.d - destinations_.data());
      p.rtcp = k.rtcp;
      p.bytes = std::move(k.packet);
      p.errorPrefix = std::move(k.errorPrefix);
    }
    kept_.clear();
    paced_->QueueHeld(held);
    TPacedStream* stream = paced_;
    go = ticket.Arrive([stream, &sentAt] {
      sentAt = MonotonicNow();
      stream->Start(sentAt);
    });
  } else {
    go = ticket.Arrive([this, &sentAt] {
      keeping_ = false;
      // A receiver that meets a source it has no description of yet may
      // drop or mislabel its first packets, so the descriptions go ahead.
      // The first packets of every destination then leave together, and
      // the stream's schedule counts from the first of them.
      for (TKeptPacket& k : kept_)
        if (k.rtcp) SendRTCPNow(*k.d, k.packet, k.errorPrefix);
      sentAt = MonotonicNow();
      for (TKeptPacket& k : kept_)
        if (!k.rtcp) SendPacketNow(*k.d, k.packet);
    });
  }
  keeping_ = false;
  kept_.clear();
  // Let through, the gate ran the sends or the start (and stamped sentAt)
  // first.
  if (go) pacer.Restart(sentAt);
  return go;
}

void TRTPSend::SendAudioStream(const TBytes& stream, TPCMAudioFormat coding, int ovpredelay, int ovpostdelay) {
  using std::chrono::milliseconds;
  const bool mainFile = ovpredelay == -1;
  const bool rtcpOn = gSettings.SIPSendRTCP();
  const bool listMode = lcreatemultiple;
  const bool severalPairs = !listMode && destinations_.size() > 1;
  State()->playing = true;

  const TPacketTiming timing = PacketTiming(lpayloadtype, lbitrate, gSettings.SIPPACKETSIZE());
  const size_t size = timing.bytes;
  const milliseconds ptime(timing.ms);
  // The G.711 variant each packet leaves in: the stream's, or the one the
  // called party agreed to since (only a call's 8 kHz G.711 stream switches).
  const bool mayswitch = SingleHost() && lpayloadtype == 0 && lbitrate == 8000 &&
                         (coding == TPCMAudioFormat::g711u || coding == TPCMAudioFormat::g711a);
  TPCMAudioFormat out = coding;
  // G.711 goes at the dynamic type the call agreed for it, when it agreed
  // one, and a variant agreed later at the type agreed with it.
  const bool g711 = lpayloadtype == 0 && lbitrate != 24000;
  int streamPT = g711 && lg711payloadtype != 0 ? lg711payloadtype : StreamPayloadType(out, lbitrate, lpayloadtype);
  uint8_t silenceByte = lpayloadtype != 0 ? 0x00 : SilenceByte(out);
  auto followCoding = [&] {
    if (!mayswitch) return;
    const auto agreed = State()->Coding();
    if (!agreed || (agreed->coding != TPCMAudioFormat::g711u && agreed->coding != TPCMAudioFormat::g711a)) return;
    const int pt =
        agreed->payloadtype != 0 ? agreed->payloadtype : StreamPayloadType(agreed->coding, lbitrate, lpayloadtype);
    if (agreed->coding == out && pt == streamPT) return;
    if (agreed->coding != out)
      WriteLog(agreed->coding == TPCMAudioFormat::g711a ? "SIP RTP Send - Switching to aLaw"
                                                        : "SIP RTP Send - Switching to uLaw");
    out = agreed->coding;
    streamPT = pt;
    silenceByte = SilenceByte(out);
  };
  TBytes recoded;
  // The stream's bytes as the variant they leave in.
  auto payloadOf = [&](const uint8_t* p, size_t n) -> const uint8_t* {
    if (out == coding) return p;
    recoded.resize(n);
    for (size_t i = 0; i < n; ++i)
      recoded[i] = out == TPCMAudioFormat::g711a ? ALawEncodeSample(ULawDecodeSample(p[i]))
                                                 : ULawEncodeSample(ALawDecodeSample(p[i]));
    return recoded.data();
  };

  std::mt19937 rng(std::random_device{}());
  ChooseStreamStart();
  const uint32_t streamStartTimestamp = timestamp;
  uint32_t packetsSent = 0;
  uint32_t octetsSent = 0;

  auto rtcpPrefix = [&](const TDestination& d, const char* onePair, const char* several) {
    if (listMode) return "Error sending RTP audio to: " + d.host + " Error: ";
    return std::string(severalPairs ? several : onePair);
  };

  TBytes rtp(kRTPHeaderSize + size);
  auto nextByte1 = [&]() -> uint8_t {
    if (!firstplay) return static_cast<uint8_t>(streamPT);
    firstplay = false;
    // With digits dialled before it, the stream's marker went on the first digit.
    return static_cast<uint8_t>((lzone.empty() ? kRTPMarker : 0) | streamPT);
  };
  auto fillRTP = [&](uint8_t byte1, const uint8_t* payload, size_t n, uint8_t fill) {
    rtp.resize(kRTPHeaderSize + n);
    WriteRTPHeader(rtp.data(), byte1, static_cast<uint16_t>(sequenceid & 0xFFFF), timestamp, sourceid);
    if (payload)
      std::memcpy(rtp.data() + kRTPHeaderSize, payload, n);
    else
      std::memset(rtp.data() + kRTPHeaderSize, fill, n);
  };
  auto advance = [&](size_t payloadBytes) {
    ++sequenceid;
    timestamp += static_cast<uint32_t>(payloadBytes);
  };

  // Polycom channels get the transmit packet (header, codec, sample count,
  // previous and current payload) instead of the RTP packet.
  TBytes previousPayload;
  // Built once: it carries the host's MAC serial, which is looked up only here.
  const TBytes polycomHeader = lispolycom ? BuildPolycomHeader(0) : TBytes{};
  auto sendToAll = [&](bool padForPolycom, TSendPart part) -> bool {
    TBytes polycom;
    if (lispolycom) {
      if (padForPolycom && !previousPayload.empty() && rtp.size() < kRTPHeaderSize + size) {
        TBytes padded = rtp;
        padded.resize(kRTPHeaderSize + size, 0xFF);
        polycom = BuildPolycomTransmitPacket(polycomHeader, padded, previousPayload, timestamp);
      } else {
        polycom = BuildPolycomTransmitPacket(polycomHeader, rtp, previousPayload, timestamp);
      }
    }
    for (auto& d : destinations_) {
      bool ok;
      if (d.polycomchannel > 0) {
        polycom[1] = static_cast<uint8_t>(d.polycomchannel & 0xFF);
        ok = SendPacket(d, polycom);
      } else {
        ok = SendPacket(d, rtp);
      }
      // One list entry that fails does not silence the others; a single
      // host's failure skips its remaining port pairs, and during the audio
      // and the closing silence also ends that part of the stream.
      if (!ok && !listMode) return part == TSendPart::PrePlay;
    }
    return true;
  };
  auto sendPolycomControl = [&](TBytes& header) {
    for (auto& d : destinations_) {
      if (d.polycomchannel <= 0) continue;
      header[1] = static_cast<uint8_t>(d.polycomchannel & 0xFF);
      SendPacket(d, header);
    }
  };

  // Everything is ready: the stream starts with the play's other outputs,
  // or not at all when the play was given up before its time. Its first
  // packets are built and kept, and the thread that opens the start gate
  // sends them the instant it opens: this thread may be slow to wake. The
  // rest of the stream is paced from that instant.
  const std::shared_ptr<TStartTicket> ticket = mainFile ? std::exchange(startTicket_, nullptr) : nullptr;
  keeping_ = ticket != nullptr;
  kept_.clear();
  keptPackets_ = 0;
  bool givenUp = false;
  // The pacing sleep ends early on a stop, so a replaced stream frees its
  // outputs at once instead of after its packet time.
  const std::shared_ptr<TRTPSendState> state = State();
  // A list's stream (the groups of a bell) is sent by the shared pacer's
  // threads, each packet when it is due: this thread builds the packets
  // about a second ahead and wakes only when they run low. A call's stream
  // (one host) follows its called party packet by packet, so it paces
  // itself.
  std::unique_ptr<TPacedStreamLease> lease;
  if (listMode) {
    lease = gSharedPacer().Open(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ptime),
        [this](TPacedPacket& p) {
          TDestination& d = destinations_[static_cast<size_t>(p.destination)];
          if (p.rtcp)
            SendRTCPNow(d, p.bytes, p.errorPrefix);
          else
            SendPacketNow(d, p.bytes);
        },
        state);
    paced_ = &**lease;
    // What goes before the first packet (the source descriptions) goes now.
    pacedDue_ = MonotonicNow();
  }
  // On every way out, before the lease drops what is still queued.
  struct TUnpace {
    TRTPSend* sender;
    ~TUnpace() { sender->paced_ = nullptr; }
  } unpace{this};
  TPacketPacer pacer(ptime, {}, [&state, listMode](std::chrono::nanoseconds due) {
    if (listMode) return;  // the pacer's threads wait for the packet's time
    state->signal.WaitUntil(
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(due)),
        [&state] { return state->StopRequested(); });
  });
  if (listMode) pacer.LeaveSlipsToSender();
  // The main file's stream on its schedule, from its first packet to the
  // end of its last: what the loops below send unless stopped.
  std::chrono::nanoseconds span{0};
  if (mainFile) {
    int64_t packets = lispolycom ? kPolycomAlertPackets : 0;
    const int leadIn = lnodelay ? kNoDelayLeadInPackets : (ovpredelay == -1 ? lpredelay : ovpredelay) / timing.ms;
    packets += std::max(0, leadIn - (lispolycom ? kPolycomAlertPackets + 1 : 0));
    packets += static_cast<int64_t>(stream.size() / size);
    span = packets * std::chrono::nanoseconds(ptime);
    if (const size_t rest = stream.size() % size; rest > 0)
      span += lispolycom ? std::chrono::nanoseconds(ptime)
                         : std::chrono::nanoseconds(milliseconds(timing.ms * static_cast<int64_t>(rest) /
                                                                 static_cast<int64_t>(size)));
    bool plain = false;
    for (const auto& d : destinations_) plain = plain || d.polycomchannel == 0;
    if (lpayloadtype == 0 && lpolycomstop && plain) {
      const int postdelay = ovpostdelay == -1 ? gSettings.SIPPOSTDELAY() : ovpostdelay;
      span += (postdelay / timing.ms) * std::chrono::nanoseconds(ptime);
    }
    if (lispolycom && lpolycomstop) span += kPolycomEndPackets * std::chrono::nanoseconds(ptime);
  }
  bool endPublished = !mainFile;
  // Before each packet: false when a stop came during the wait, or the play
  // was given up at its gate.
  auto paced = [&] {
    if (givenUp) return false;
    // Kept until the start: the first packet, or while paced the first
    // second of them.
    if (keeping_ && pacer.Started() && (!paced_ || ++keptPackets_ >= kKeptAhead) &&
        !SendKeptAtStart(*ticket, pacer)) {
      givenUp = true;
      return false;
    }
    pacer.WaitForNext();
    // The first packet is on its way (or, kept for the gate, has left as it
    // opened): the schedule's origin is known.
    if (!endPublished && !keeping_) {
      endPublished = true;
      State()->streamEnd = (pacer.Origin() + span).count();
    }
    if (paced_) {
      pacedDue_ = pacer.Due();
      if (!keeping_ && !paced_->WaitForRoom()) return false;
    }
    return !StopRequested();
  };

  if (rtcpOn) {
    const TBytes sdes = BuildRTCPSourceDescription(sourceid, MakeRTCPCName(rng));
    for (auto& d : destinations_)
      if (d.sourcedescription)
        SendRTCP(d, sdes, rtcpPrefix(d, "Error sending to socket: ", "RTPSend: Error sending RTCP to socket: "));
  }

  int silenceStart = 0;
  if (lispolycom) {
    TBytes alert = polycomHeader;
    alert[0] = kPolycomOpAlert;
    for (int i = 0; i < kPolycomAlertPackets && paced(); ++i) {
      sendPolycomControl(alert);
      advance(size);
      pacer.Advance(ptime);
    }
    silenceStart = kPolycomAlertPackets + 1;
  }

  const int predelay = ovpredelay == -1 ? lpredelay : ovpredelay;
  const int silenceCount = lnodelay ? kNoDelayLeadInPackets : predelay / timing.ms;
  int reportCounter = 0;
  // Written once the first packet is out: the log's lock is every thread's.
  bool silenceLogged = false;
  auto logSilence = [&] {
    if (keeping_) return;  // not out yet
    if (!std::exchange(silenceLogged, true)) WriteLog("SIP RTP Send - Sending pre-play silence");
  };
  for (int i = silenceStart; i < silenceCount && !StopRequested(); ++i) {
    followCoding();
    fillRTP(nextByte1(), nullptr, size, silenceByte);
    if (!paced()) break;
    sendToAll(false, TSendPart::PrePlay);
    logSilence();
    ++packetsSent;
    octetsSent += static_cast<uint32_t>(size);
    reportCounter = (reportCounter + 1) % kSenderReportInterval;
    advance(size);
    pacer.Advance(ptime);
  }

  bool audioLogged = false;
  auto logAudio = [&] {
    if (keeping_ || std::exchange(audioLogged, true)) return;
    logSilence();
    WriteLog(out != TPCMAudioFormat::g711u ? "SIP RTP Send - Sending WAV file in aLaw"
                                              : "SIP RTP Send - Sending WAV file in uLaw");
  };
  size_t pos = 0;
  while (pos < stream.size() && !StopRequested()) {
    const size_t remaining = stream.size() - pos;
    const bool last = remaining <= size;
    const size_t n = last ? remaining : size;
    followCoding();
    fillRTP(nextByte1(), payloadOf(stream.data() + pos, n), n, 0);
    if (!paced()) break;
    const bool ok = sendToAll(last, TSendPart::Audio);
    logAudio();
    ++packetsSent;
    octetsSent += static_cast<uint32_t>(n);
    if (rtcpOn && reportCounter == kSenderReportInterval) {
      uint32_t ntpSeconds = 0;
      uint32_t ntpFraction = 0;
      // A queued report tells where the stream will be when it is sent.
      const std::chrono::nanoseconds ahead = paced_ ? pacedDue_ - MonotonicNow() : std::chrono::nanoseconds(0);
      NTPTime(GetClock()->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead), ntpSeconds,
              ntpFraction);
      const auto elapsedMs =
          std::chrono::duration_cast<milliseconds>(paced_ ? pacedDue_ - pacer.Origin() : pacer.Elapsed()).count();
      // In the stream's own timestamp units (payload bytes per millisecond).
      const auto rtpTs = streamStartTimestamp + static_cast<uint32_t>(elapsedMs * static_cast<int64_t>(size) /
                                                                      timing.ms);
      const TBytes sr = BuildRTCPSenderReport(sourceid, ntpSeconds, ntpFraction, rtpTs, packetsSent, octetsSent);
      for (auto& d : destinations_)
        SendRTCP(d, sr, rtcpPrefix(d, "RTPSEND: Error sending RTCP status: ", "RTPSend: Error sending RTCP status: "));
      reportCounter = 0;
    }
    ++reportCounter;
    advance(n);
    pos += n;
    if (!last)
      pacer.Advance(ptime);
    else if (lispolycom)
      pacer.Advance(ptime);
    else
      pacer.Advance(milliseconds(timing.ms * static_cast<int64_t>(n) / static_cast<int64_t>(size)));
    if (!ok) break;
  }

  // A stream that ended before its second packet still has its first ones
  // kept: they go at the start too, unless it was stopped meanwhile.
  if (keeping_ && !givenUp) {
    if (StopRequested()) {
      keeping_ = false;
      kept_.clear();
    } else if (!SendKeptAtStart(*ticket, pacer)) {
      givenUp = true;
    }
  }
  if (givenUp) {
    WriteLog("SIP RTP Send - Play given up before its start");
    State()->playing = false;
    State()->wavfinished = true;
    State()->signal.Notify();
    return;
  }
  logAudio();

  if (lpayloadtype == 0 && lpolycomstop) {
    WriteLog("SIP RTP Send - Sending post-play silence");
    const int postdelay = ovpostdelay == -1 ? gSettings.SIPPOSTDELAY() : ovpostdelay;
    const int count = postdelay / timing.ms;
    bool any = false;
    for (const auto& d : destinations_) any = any || d.polycomchannel == 0;
    for (int i = 0; any && i < count && !StopRequested(); ++i) {
      followCoding();
      fillRTP(static_cast<uint8_t>(streamPT), nullptr, size, silenceByte);
      if (!paced()) break;
      bool ok = true;
      for (auto& d : destinations_) {
        if (d.polycomchannel > 0) continue;
        if (!SendPacket(d, rtp) && !listMode) {
          ok = false;
          break;
        }
      }
      advance(size);
      pacer.Advance(ptime);
      if (!ok) break;
    }
    if (mainFile && rtcpOn) {
      const TBytes bye = BuildRTCPBye(sourceid);
      for (auto& d : destinations_)
        SendRTCP(d, bye, listMode ? "Error sending RTP audio to: " + d.host + " Error: "
                                  : std::string("RTPSend: Unable to send RTCP Bye: "));
    }
  }

  if (lispolycom && lpolycomstop) {
    TBytes end = polycomHeader;
    end[0] = kPolycomOpEnd;
    for (int i = 0; i < kPolycomEndPackets && paced(); ++i) {
      sendPolycomControl(end);
      advance(size);
      pacer.Advance(ptime);
    }
  }

  // The file is finished once its queued packets are out. They are the
  // pacer's to send: this thread only waits.
  if (paced_) {
    LowerForWindDown();
    paced_->Drain();
  }
  WriteLog("SIP RTP Send - Finished sending WAV file");
  State()->lastcseq = sequenceid;
  State()->lasttimestamp = timestamp;
  State()->lastsourceid = sourceid;
  if (mainFile) {
    State()->playing = false;
    State()->wavfinished = true;
    State()->signal.Notify();
  }
}
