/*
 * Captures audio input, encodes it to mu-law and sends it as RTP packets to a fixed list of
 * unicast and multicast destinations. The capture callback puts encoded bytes in a FIFO; the
 * streamer's own thread takes them out a packet at a time and paces the sends. Destinations and
 * sockets are set up before that thread starts, and Stop joins it before the object goes.
 */
#include "playback/audioinputstreamer.h"

#include <chrono>
#include <random>

#include "core/thlogging.h"
#include "platform/audiocapture.h"
#include "platform/netsocket.h"
#include "playback/audiofifo.h"
#include "playback/globalnetwork.h"
#include "platform/realtime.h"

namespace {

const std::string kLogPrefix = "AudioInputStreamer: ";
constexpr int kCaptureRate = 8000;

}  // namespace

TAudioInputStreamer::TAudioInputStreamer() : fifo_(std::make_unique<TBBMFifoBufferRTP>(kLiveInputBufferBytes)) {}

TAudioInputStreamer::~TAudioInputStreamer() { Stop(); }

std::unique_ptr<TAudioInputStreamer> TAudioInputStreamer::CreateStream(const std::vector<TAISMulticastRec>& destinations,
                                                                       const std::string&, TPCMAudioFormat, int32_t,
                                                                       int32_t) {
  std::unique_ptr<TAudioInputStreamer> s(new TAudioInputStreamer());
  for (const TAISMulticastRec& d : destinations) {
    TSendRec r;
    r.host = d.host;
    r.port = d.port;
    r.ttl = d.ttl;
    r.interfaceip = d.interfaceip;
    r.ismulticast = IsMulticastAddress(d.host);
    if (r.ismulticast) {
      try {
        r.lipm = std::make_unique<TUdpSocket>();
        if (!r.interfaceip.empty()) r.lipm->SetMulticastInterface(r.interfaceip);
        r.lipm->SetMulticastTtl(r.ttl);
      } catch (const ESocketError& e) {
        WriteLog(kLogPrefix + "Unable to send to group " + d.host + ": " + e.what());
        // A group whose socket cannot be set up is left out of the list for the streamer's whole
        // life; the other destinations still get audio.
        continue;
      }
    }
    s->destinations_.push_back(std::move(r));
  }
  try {
    s->unicast_ = std::make_unique<TUdpSocket>();
    s->unicast_->SetBroadcast(true);
  } catch (const ESocketError& e) {
    // Unicast destinations then get nothing; the groups still do.
    WriteLog(kLogPrefix + "Unable to open the unicast socket: " + e.what());
    s->unicast_.reset();
  }
  // Started last, because the thread uses the destinations and the unicast socket without a lock.
  s->thread_ = std::thread(&TAudioInputStreamer::Execute, s.get());
  return s;
}

void TAudioInputStreamer::Stop() {
  stopped_.store(true);
  if (thread_.joinable()) thread_.join();
}

void TAudioInputStreamer::AudioInputData(const int16_t* samples, std::size_t count) {
  if (stopped_.load() || destinations_.empty()) return;
  std::vector<uint8_t> encoded(count);
  for (std::size_t i = 0; i < count; ++i) encoded[i] = ULawEncodeSample(samples[i]);
  // A full FIFO refuses the whole block, so slow sending never holds up the capture callback.
  fifo_->WriteBuffer(encoded.data(), static_cast<int32_t>(encoded.size()));
}

void TAudioInputStreamer::Execute() {
  // Live audio to the zones: a page, ahead of the bells.
  RequestRealtimeScheduling("AudioInputStreamer", kRealtimeUrgentPriority);
  std::mt19937 rng(std::random_device{}());
  std::vector<uint8_t> header(12, 0);
  header[0] = 0x80;  // RTP version 2
  header[1] = 0x80;  // marker on the first packet, payload type 0 (PCMU)
  // Bytes 8 to 11 are the RTP SSRC, which stays the same for every packet of this stream.
  for (int i = 8; i < 12; ++i) header[static_cast<size_t>(i)] = static_cast<uint8_t>(rng() % 255);
  uint16_t sequence = static_cast<uint16_t>(rng() % 5000);
  uint32_t timestamp = static_cast<uint32_t>(rng() % 1000000);

  capture_ = NewAudioCapture();
  std::string error;
  if (!capture_->Start(kCaptureRate,
                       [this](const int16_t* samples, std::size_t count) { AudioInputData(samples, count); }, error)) {
    // Without a capture the loop below still runs, finds the FIFO empty and ends only on Stop.
    WriteLog(kLogPrefix + "Unable to open the audio input: " + error);
    capture_.reset();
  }
  while (!stopped_.load()) {
    SendStep(header, sequence, timestamp);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (capture_) capture_->Stop();
  capture_.reset();
  finished_.store(true);
}

void TAudioInputStreamer::SendStep(std::vector<uint8_t>& header, uint16_t& sequence, uint32_t& timestamp) {
  // Waits for more than one packet's bytes, so the read below fills the whole payload.
  if (fifo_->DataLength() <= static_cast<int32_t>(kLiveInputPacketBytes)) return;
  std::string packet(header.begin(), header.end());
  packet.resize(header.size() + kLiveInputPacketBytes);
  fifo_->ReadBuffer(packet.data() + header.size(), static_cast<int32_t>(kLiveInputPacketBytes));
  // Network byte order: sequence 0x1234 is stored as 0x12, 0x34. After 65535 it wraps to 0.
  packet[2] = static_cast<char>(sequence >> 8);
  packet[3] = static_cast<char>(sequence & 0xFF);
  for (int i = 0; i < 4; ++i) packet[static_cast<size_t>(4 + i)] = static_cast<char>((timestamp >> (24 - 8 * i)) & 0xFF);
  ++sequence;
  // The RTP clock counts samples, and mu-law holds one per byte, so the step equals the payload
  // size.
  timestamp += kLiveInputPacketBytes;

  const uint64_t sent = sendCounter_;
  if (sent > 0) {
    // Paced against the first packet, so a late wake-up is made up for.
    const auto due = firstSent_ + std::chrono::milliseconds(kLiveInputPacketMs * static_cast<int64_t>(sent));
    const auto now = std::chrono::steady_clock::now();
    // With sent = 3 the packet is due three packet lengths after the first; a late one goes out at
    // once and leaves later due times unchanged.
    if (now < due) std::this_thread::sleep_for(due - now);
  }
  try {
    for (TSendRec& d : destinations_) {
      if (d.ismulticast)
        d.lipm->SendTo(d.host, static_cast<uint16_t>(d.port), packet);
      else if (unicast_)
        unicast_->SendTo(d.host, static_cast<uint16_t>(d.port), packet);
    }
    packets_.fetch_add(1);
  } catch (const ESocketError& e) {
    // The rest of this packet's destinations are skipped; the next packet
    // tries them all again.
    WriteLog(kLogPrefix + "Error sending live audio: " + e.what());
  }
  // Counted even when a send failed, so the due times keep in step with the timestamps.
  ++sendCounter_;
  if (sent == 0) {
    firstSent_ = std::chrono::steady_clock::now();
    header[1] = 0x00;
  }
}
