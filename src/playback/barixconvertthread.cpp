#include "playback/barixconvertthread.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <utility>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "platform/audiodecoder.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "platform/realtime.h"
#include "playback/barixports.h"
#include "playback/convertedsounds.h"
#include "playback/rtpstream.h"
#include "playback/sharedpacer.h"
#include "playback/streamthread.h"

namespace {

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatALaw = 6;
constexpr std::chrono::milliseconds kConnectTimeout{1000};
// A device that stops taking audio is given up after this long without progress.
constexpr std::chrono::milliseconds kWriteStall{5000};
// The converter's output carries a 16-byte lead the RTP receivers never got.
constexpr std::size_t kRTPAudioOffset = 16;

bool Is24k(const TWaveFormat& f) { return f.sampleRate == 24000; }

int16_t ToSample(float v) {
  // The decoder's scale (1/32768 per step), so 16-bit files come out unchanged.
  const long scaled = std::lround(static_cast<double>(v) * 32768.0);
  return static_cast<int16_t>(std::clamp<long>(scaled, -32768, 32767));
}

uint32_t RandomBelow(uint32_t n) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
}

std::string Swap16(std::string audio) {
  for (std::size_t i = 0; i + 1 < audio.size(); i += 2) std::swap(audio[i], audio[i + 1]);
  return audio;
}

std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

TConvertedSounds<std::optional<std::string>>& BarixSounds() {
  static auto* sounds = new TConvertedSounds<std::optional<std::string>>();  // used by senders until the very end
  return *sounds;
}

}  // namespace

bool ConvertWavForBarix(const std::string& file, const TWaveFormat& output, std::string& converted) {
  std::vector<float> mono;
  int rate = 0;
  std::string error;
  // An MP3 sound is decoded here as a WAV file is read: the device hears
  // either in its own coding.
  if (!DecodeMono(file, mono, rate, error)) {
    WriteLog("BarixConvertThread: Unable to convert " + file + ": " + error);
    return false;
  }
  const int outRate = output.sampleRate ? static_cast<int>(output.sampleRate) : rate;
  std::vector<float> resampled;
  if (outRate != rate) {
    TResampler resampler;
    if (!resampler.Open(rate, outRate, 1, error)) return false;
    resampler.Process(mono.data(), mono.size(), resampled);
    resampler.Flush(resampled);
  } else {
    resampled = std::move(mono);
  }
  converted.clear();
  if (output.formatTag == kFormatPCM) {
    converted.reserve(resampled.size() * 2);
    for (float v : resampled) {
      const auto s = static_cast<uint16_t>(ToSample(v));
      converted.push_back(static_cast<char>(s & 0xFF));
      converted.push_back(static_cast<char>(s >> 8));
    }
  } else {
    converted.reserve(resampled.size());
    for (float v : resampled) {
      const int16_t s = ToSample(v);
      converted.push_back(
          static_cast<char>(output.formatTag == kFormatALaw ? ALawEncodeSample(s) : ULawEncodeSample(s)));
    }
  }
  return true;
}

int BarixPacketInterval(int packetSize, const TWaveFormat& output) {
  int interval = Is24k(output) ? static_cast<int>(packetSize * 0.0416667) : static_cast<int>(packetSize * 0.125);
  if (output.formatTag == kFormatPCM) interval /= 2;
  return interval;
}

uint8_t BarixRTPPayloadByte(const TWaveFormat& output, bool first) {
  int pt;
  if (output.formatTag == kFormatPCM) {
    pt = Is24k(output) ? 99 : 96;
  } else if (output.formatTag == kFormatALaw) {
    pt = Is24k(output) ? 98 : 8;
  } else {
    pt = Is24k(output) ? 97 : 0;
  }
  return static_cast<uint8_t>(first ? pt | 0x80 : pt);
}

std::unique_ptr<TBarixConvertThread> TBarixConvertThread::CreateIt(const std::string& barixip,
                                                                   const std::string& filename, int streamtype,
                                                                   const TWaveFormat& inputformat,
                                                                   const TWaveFormat& outputformat) {
  std::unique_ptr<TBarixConvertThread> t(new TBarixConvertThread());
  t->lbarixip = barixip;
  t->lfilename = filename;
  t->lstreamtype = streamtype;
  t->linputformat = inputformat;
  t->loutputformat = outputformat;
  t->islist = false;
  t->Start();
  return t;
}

std::unique_ptr<TBarixConvertThread> TBarixConvertThread::CreateList(const TPlayerList& barixiplist,
                                                                     const std::string& filename, int streamtype,
                                                                     const TWaveFormat& inputformat,
                                                                     const TWaveFormat& outputformat,
                                                                     std::shared_ptr<TStartTicket> start) {
  std::unique_ptr<TBarixConvertThread> t(new TBarixConvertThread());
  t->startTicket_ = std::move(start);
  t->lfilename = filename;
  t->lstreamtype = streamtype;
  t->linputformat = inputformat;
  t->loutputformat = outputformat;
  t->islist = true;
  const int defaultPort = streamtype == bstRTP ? gSettings.BarixRDPPort() : gSettings.BarixUDPPort();
  for (int i = 1; i <= barixiplist.pcnt; ++i) {
    const std::string& entry = barixiplist.plist[static_cast<std::size_t>(i)];
    std::string host;
    int port = 0;
    if (!SplitHostPort(entry, host, port)) WriteLog("Error parsing port: " + entry);
    t->FList.Add(host, port != 0 ? port : defaultPort);
  }
  t->Start();
  return t;
}

void TBarixConvertThread::Start() {
  sequenceid = RandomBelow(100000);
  timestamp = RandomBelow(100000);
  worker_.Start([this] { Execute(); });
}

TBarixConvertThread::~TBarixConvertThread() { worker_.TerminateAndWait(); }

void TBarixConvertThread::Execute() {
  // Paced datagrams, like the RTP senders'.
  RequestRealtimeScheduling("BarixConvertThread");
  TBarixConvertState& state = *State();
  // The Barix zones of one moment that play the same sound in the same
  // format share one conversion.
  const TWaveFormat& out = loutputformat;
  const std::string form = std::to_string(out.formatTag) + "/" + std::to_string(out.sampleRate);
  const std::string file = lfilename;
  const std::shared_ptr<const std::optional<std::string>> converted =
      BarixSounds().Get(file, form, [&file, out] {
        std::optional<std::string> made(std::in_place);
        if (!ConvertWavForBarix(file, out, *made)) made.reset();
        return made;
      });
  if (*converted && !state.StopRequested()) SendConverted(**converted);
  startTicket_.reset();
  udp1.reset();
  state.fileplayed = true;
}

void TBarixConvertThread::SendConverted(const std::string& audio) {
  if (lstreamtype == bstTCP) {
    SendTCP(audio);
    return;
  }
  try {
    udp1 = std::make_unique<TUdpSocket>();
    udp1->SetBroadcast(true);
  } catch (const std::exception& e) {
    WriteLog(std::string("BarixConvertThread: Unable to create UDP socket: ") + e.what());
    return;
  }
  if (islist) {
    for (int i = 1; i <= FList.pcnt; ++i) {
      const std::string& host = FList.plist[static_cast<std::size_t>(i)];
      const int port = FList.pport[static_cast<std::size_t>(i)];
      const std::optional<std::string> address = net::ResolveIPv4(host);
      if (!address || port < 1 || port > 65535) {
        WriteLog("Error sending audio to: " + host.substr(0, 80) + " Port: " + std::to_string(port) +
                 " Error: address or port not usable");
        continue;
      }
      ldests.push_back({host, *address, static_cast<uint16_t>(port)});
    }
  } else {
    std::string host;
    int port = 0;
    if (!SplitHostPort(lbarixip, host, port)) WriteLog("Error parsing port: " + lbarixip);
    if (port == 0) port = lstreamtype == bstRTP ? gSettings.BarixRDPPort() : gSettings.BarixUDPPort();
    const std::optional<std::string> address = net::ResolveIPv4(host);
    if (!address || port < 1 || port > 65535) {
      WriteLog("Error sending RTP audio to: " + host.substr(0, 80) + " Error: address or port not usable");
      return;
    }
    ldests.push_back({host, *address, static_cast<uint16_t>(port)});
  }
  SendDatagrams(audio);
}

void TBarixConvertThread::SendTCP(const std::string& audio) {
  const std::string bytes = loutputformat.formatTag == kFormatPCM ? Swap16(audio) : audio;
  const auto port = static_cast<uint16_t>(gSettings.BarixTCPPort());
  std::vector<std::string> hosts;
  if (islist) {
    for (int i = 1; i <= FList.pcnt; ++i) hosts.push_back(FList.plist[static_cast<std::size_t>(i)]);
  } else {
    std::string host;
    int ignored = 0;
    SplitHostPort(lbarixip, host, ignored);
    hosts.push_back(host);
  }
  // Connect every device first, so they all start together; one that
  // refuses is left out and the others still play.
  std::vector<TTcpStream> links;
  for (const std::string& host : hosts) {
    try {
      links.push_back(TTcpStream::Connect(host, port, kConnectTimeout));
    } catch (const std::exception& e) {
      WriteLog("BarixConvertThread: Unable to connect to Barix device: " + host.substr(0, 80) + " Error: " + e.what());
    }
  }
  const bool start = ArriveAt(std::exchange(startTicket_, nullptr));
  for (TTcpStream& link : links) {
    if (!start || State()->StopRequested()) break;
    if (link.WriteAll(bytes, kWriteStall) != TIoResult::Ok) {
      WriteLog("Error sending audio to: " + link.PeerAddress() + " Port: " + std::to_string(port) +
               " Error: connection lost");
    }
  }
  for (TTcpStream& link : links) link.Shutdown();
}

bool TBarixConvertThread::SendTo(const TDest& d, std::string_view datagram, bool& give_up) {
  try {
    udp1->SendTo(d.address, d.port, datagram);
    return true;
  } catch (const std::exception& e) {
    if (islist) {
      WriteLog("Error sending audio to: " + d.host + " Port: " + std::to_string(d.port) + " Error: " + e.what());
    } else {
      WriteLog("Error sending RTP audio to: " + d.host + " Error: " + e.what());
      give_up = true;
    }
    return false;
  }
}

namespace {

// Where a queued datagram goes: every device of the list, or (RTCP) the
// next port of the device with this index.
constexpr int kEveryDevice = -1;

// The first datagrams are built and handed over before the stream's start,
// so the pacer has them however late this thread wakes after it. A single
// device's sender report is built once the start is known: none falls
// among them.
static_assert(TPacedStream::kQueueAhead < static_cast<std::size_t>(kSenderReportInterval));

}  // namespace

void TBarixConvertThread::SendQueued(const TPacedPacket& p) {
  if (giveUp_.load()) return;
  const std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  bool give_up = false;
  if (p.destination != kEveryDevice) {
    const TDest& d = ldests[static_cast<std::size_t>(p.destination)];
    SendTo({d.host, d.address, static_cast<uint16_t>(d.port + 1)}, bytes, give_up);
  } else {
    for (const TDest& d : ldests) {
      if (give_up) break;
      SendTo(d, bytes, give_up);
    }
    ++State()->datagrams;
  }
  if (give_up) giveUp_ = true;
}

void TBarixConvertThread::SendDatagrams(const std::string& converted) {
  TBarixConvertState& state = *State();
  const bool rtp = lstreamtype == bstRTP;
  const bool pcm = loutputformat.formatTag == kFormatPCM;
  // A settings file may hold any size: keep to at least one sample frame,
  // whole 16-bit samples and one datagram of the usual MTU.
  const int frame = pcm ? 2 : 1;
  const int P = std::clamp(gSettings.BarixPacketSize(), frame, kBarixMaxPacketSize) / frame * frame;
  // Packets shorter than a millisecond of sound are paced on their exact
  // length: the whole-millisecond interval would be 0 and send them unpaced.
  const double exactMs = P * 1000.0 / (std::max<uint32_t>(loutputformat.sampleRate, 1) * frame);
  const double I = BarixPacketInterval(P, loutputformat) > 0 ? BarixPacketInterval(P, loutputformat) : exactMs;
  const std::string audio = rtp ? converted.substr(std::min(converted.size(), kRTPAudioOffset)) : converted;
  WriteLog("SIP RTP Send - Sending WAV file in uLaw");

  std::mt19937 rng{std::random_device{}()};
  const std::string ssrcBytes = RandomSSRCBytes();
  const uint32_t ssrc = (static_cast<uint32_t>(static_cast<uint8_t>(ssrcBytes[0])) << 24) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(ssrcBytes[1])) << 16) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(ssrcBytes[2])) << 8) |
                        static_cast<uint32_t>(static_cast<uint8_t>(ssrcBytes[3]));
  const uint32_t initialTimestamp = timestamp;
  // Datagram k is due k intervals after the first; the short last one plays
  // for its share of an interval.
  const auto dueOf = [I](int64_t k) {
    return std::chrono::nanoseconds(std::llround(I * 1e6 * static_cast<double>(k)));
  };
  const std::size_t count = (audio.size() + static_cast<std::size_t>(P) - 1) / static_cast<std::size_t>(P);
  const std::size_t lastBytes = audio.size() - (count > 0 ? (count - 1) * static_cast<std::size_t>(P) : 0);
  const std::chrono::nanoseconds end =
      count == 0 ? std::chrono::nanoseconds(0)
                 : dueOf(static_cast<int64_t>(count) - 1) +
                       std::chrono::milliseconds(static_cast<int>(static_cast<double>(lastBytes) / P * I));

  const std::unique_ptr<TPacedStreamLease> lease =
      gSharedPacer().Open(dueOf(1), [this](TPacedPacket& p) { SendQueued(p); }, State());
  TPacedStream& stream = **lease;
  // Until the start the datagrams are kept here, their due times counting
  // from it; then origin is the start (CLOCK_MONOTONIC).
  std::vector<TPacedPacket> held;
  bool started = false;
  std::chrono::nanoseconds origin{0};
  const auto queue = [&](TPacedPacket p) {
    if (!started) {
      held.push_back(std::move(p));
      return true;
    }
    p.due += origin;
    return stream.WaitForRoom() && stream.Queue(std::move(p));
  };

  // Converted and resolved: the stream starts with the play's other
  // outputs, or not at all when the play was given up before its time. The
  // thread that opens the play's gate only starts it, as the multicast
  // streams are started: the pacer's threads send what was handed over
  // from that instant, and this thread builds the rest as they run low.
  const std::shared_ptr<TStartTicket> ticket = std::exchange(startTicket_, nullptr);
  const auto start = [&] {
    started = true;
    if (!stream.QueueHeld(held)) return false;
    held.clear();
    const auto opening = [&stream, &origin] {
      origin = MonotonicNow();
      stream.Start(origin);
    };
    if (ticket ? !ticket->Arrive(opening) : (opening(), false)) return false;
    state.streamEnd = (origin + end).count();
    return true;
  };

  if (rtp) {
    const std::string sdes = Text(BuildRTCPSourceDescription(ssrc, MakeRTCPCName(rng)));
    for (std::size_t i = 0; i < ldests.size(); ++i) {
      if (ldests[i].port >= 65535) continue;
      TPacedPacket& p = held.emplace_back();
      p.destination = static_cast<int>(i);
      p.rtcp = true;
      p.bytes.assign(sdes.begin(), sdes.end());
    }
  }
  uint32_t packets = 0;
  uint32_t octets = 0;
  std::size_t pos = 0;
  for (int64_t k = 0; pos < audio.size(); ++k) {
    if (!started && k == static_cast<int64_t>(stream.QueueAhead()) && !start()) return;
    if (state.StopRequested() || giveUp_.load()) return;
    const std::size_t n = std::min(static_cast<std::size_t>(P), audio.size() - pos);
    const std::string piece = audio.substr(pos, n);
    pos += n;
    const std::string payload = pcm ? Swap16(piece) : piece;
    TPacedPacket p;
    p.due = dueOf(k);
    p.destination = kEveryDevice;
    if (rtp) {
      uint8_t header[12];
      WriteRTPHeader(header, BarixRTPPayloadByte(loutputformat, k == 0), static_cast<uint16_t>(sequenceid & 0xFFFF),
                     timestamp, ssrc);
      p.bytes.assign(header, header + sizeof header);
    }
    p.bytes.insert(p.bytes.end(), payload.begin(), payload.end());
    if (!queue(std::move(p))) return;
    if (!rtp) continue;
    ++sequenceid;
    timestamp += static_cast<uint32_t>(pcm ? n / 2 : n);
    ++packets;
    octets += static_cast<uint32_t>(n);
    if (!islist && packets % kSenderReportInterval == 0 && !ldests.empty() && ldests.front().port < 65535) {
      // Built ahead: it tells where the stream will be when it is sent.
      const std::chrono::nanoseconds due = dueOf(k);
      uint32_t ntpSeconds = 0, ntpFraction = 0;
      NTPTime(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                     origin + due - MonotonicNow()),
              ntpSeconds, ntpFraction);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(due);
      const uint32_t rtpTime = static_cast<uint32_t>(elapsed.count()) + initialTimestamp;
      const TBytes sr = BuildRTCPSenderReport(ssrc, ntpSeconds, ntpFraction, rtpTime, packets, octets);
      TPacedPacket report;
      report.due = due;
      report.destination = 0;
      report.rtcp = true;
      report.bytes = sr;
      if (!queue(std::move(report))) return;
    }
  }
  if (!started && !start()) return;
  // Every datagram is handed over: the pacer sends the rest, and this
  // thread only waits.
  LowerForWindDown();
  // Let the short last datagram play before the owner hears the file is over.
  stream.Drain();
  if (count > 0) state.signal.WaitUntil(SteadyAt(origin + end), [&] { return state.StopRequested(); });
}
