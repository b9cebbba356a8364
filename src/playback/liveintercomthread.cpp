/*
 * Streams live captured audio to the listed hosts, either as MP3 frames or as u-law RTP packets,
 * chosen once in CreateIt. In the MP3 kind the capture's callback does the work: it encodes each
 * block and sends each whole frame as its own datagram. In the RTP kind the callback only fills
 * the ring, and the thread's loop takes packets from it and sends them at an even pace. Execute
 * creates the encoder and the socket before it starts the capture and releases them after stopping
 * it, because the callback uses them.
 */
#include "playback/liveintercomthread.h"

#include <lame/lame.h>

#include <algorithm>
#include <random>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "platform/audiocapture.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "platform/wavmp3scan.h"
#include "playback/bufferlist.h"
#include "platform/realtime.h"

using namespace std::chrono_literals;

// The LAME encoder of the MP3 kind (44100 Hz mono, 96 kbit/s constant) and
// the cutting of its output into whole frames: the encoder hands out bytes
// as they come, and a receiver decodes each datagram on its own.
class TLiveMp3Frames {
 public:
  static constexpr int kRate = 44100;
  static constexpr int kBitRate = 96;
  // What is kept of output that never forms a frame before it is dropped.
  static constexpr std::size_t kMaxPending = 16384;

  // When LAME cannot be set up, ok_ stays false and Encode returns no frames.
  TLiveMp3Frames() {
    lame_ = lame_init();
    if (!lame_) return;
    lame_set_in_samplerate(lame_, kRate);
    lame_set_out_samplerate(lame_, kRate);
    lame_set_num_channels(lame_, 1);
    lame_set_mode(lame_, MONO);
    lame_set_VBR(lame_, vbr_off);
    lame_set_brate(lame_, kBitRate);
    // With this and the VBR tag off, the output holds no ID3 tag and no info frame, only audio
    // frames.
    lame_set_write_id3tag_automatic(lame_, 0);
    lame_set_bWriteVbrTag(lame_, 0);
    ok_ = lame_init_params(lame_) >= 0;
  }
  ~TLiveMp3Frames() {
    if (lame_) lame_close(lame_);
  }
  bool Ok() const { return ok_; }

  // Encodes the samples and returns the frames that are now whole.
  std::vector<std::vector<uint8_t>> Encode(const int16_t* samples, std::size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    if (!ok_ || count == 0) return frames;
    // LAME's worst-case bound, 1.25 times the samples plus 7200 bytes: 500 samples give 7825.
    std::vector<unsigned char> out(count * 5 / 4 + 7200);
    std::vector<int16_t> pcm(samples, samples + count);
    const int n = lame_encode_buffer(lame_, pcm.data(), pcm.data(), static_cast<int>(count), out.data(),
                                     static_cast<int>(out.size()));
    // 0 is normal while LAME still collects samples for a frame, and a negative result is an
    // error; neither adds bytes.
    if (n > 0) pending_.insert(pending_.end(), out.begin(), out.begin() + n);
    std::size_t at = 0;
    // A header takes four bytes, so fewer wait for the next call. At 96 kbit/s and 44100 Hz a
    // frame has 313 or 314 bytes: 700 pending bytes can give one of each and leave 73.
    while (pending_.size() - at >= 4) {
      const uint8_t* h = pending_.data() + at;
      if (!IsMpegFrameHeader(h)) {
        ++at;  // resynchronise on the next header
        continue;
      }
      const int len = MpegFrameLength(DecodeFrameHeader(h));
      // Moving on by one byte also keeps the loop from standing still on a length of 0.
      if (len <= 4) {
        ++at;
        continue;
      }
      // The frame's end has not come out yet; its start stays in pending_ for a later call to
      // complete.
      if (pending_.size() - at < static_cast<std::size_t>(len)) break;
      frames.emplace_back(h, h + len);
      at += static_cast<std::size_t>(len);
    }
    // Erased once, after the loop, because at counts from the old start of pending_.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
    if (pending_.size() > kMaxPending) pending_.clear();
    return frames;
  }

 private:
  lame_t lame_ = nullptr;
  bool ok_ = false;
  std::vector<uint8_t> pending_;
};

std::unique_ptr<TLiveIntercomThread> TLiveIntercomThread::CreateIt(const TLivePlayerList& liveplayerlist,
                                                                   bool usertp) {
  std::unique_ptr<TLiveIntercomThread> t(new TLiveIntercomThread());
  t->lliveplayerlist = liveplayerlist;
  t->lusertp = usertp;
  if (usertp) {
    t->mbuffer = std::make_unique<TBufferList>(kRingBufferBytes, kRingBuffers, kRingStartBuffers);
    std::mt19937 rng(std::random_device{}());
    // RTP version 2 without padding, extension or CSRCs; the next byte is the marker bit with
    // payload type 0, G.711 u-law.
    t->rtphead[0] = 0x80;
    t->rtphead[1] = 0x80;
    // The stream's SSRC, the same in all its packets; bytes 2 to 7 are filled in for each packet.
    for (int i = 8; i < 12; ++i) t->rtphead[i] = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 254)(rng));
    t->sequenceid = std::uniform_int_distribution<int64_t>(0, 49999)(rng);
    t->timestamp = std::uniform_int_distribution<uint32_t>(0, 99999)(rng);
  }
  t->dxaudioin1 = NewAudioCapture();
  // Started last, since Execute uses the fields set above without a lock. The raw pointer stays
  // valid because the destructor joins the thread.
  t->thread_ = std::thread([p = t.get()] { p->Execute(); });
  return t;
}

TLiveIntercomThread::~TLiveIntercomThread() {
  // Must come before the join, which would otherwise wait for a loop that does not end.
  lstopped = true;
  if (thread_.joinable()) thread_.join();
}

void TLiveIntercomThread::Execute() {
  RequestRealtimeScheduling("LiveIntercomThread", kRealtimeUrgentPriority);
  if (!lusertp) {
    WriteLog("TLiveIntercom: Initializing MP3 Encoder");
    f_lame = std::make_unique<TLiveMp3Frames>();
    if (!f_lame->Ok()) WriteLog("TLiveIntercom: Unable to start the MP3 encoder");
  }
  try {
    // Without a socket the thread still runs, and SendTo returns without sending.
    ludp = std::make_unique<TUdpSocket>();
  } catch (const std::exception& e) {
    WriteLog(std::string("TLiveIntercom: Unable to create the UDP client: ") + e.what());
  }
  std::string error;
  const int rate = lusertp ? 8000 : TLiveMp3Frames::kRate;
  // The callback may run from here on. A failed start is only logged, and the thread then idles
  // until it is stopped.
  if (!dxaudioin1->Start(rate, [this](const int16_t* s, std::size_t n) { LiveAudioRecorded(s, n); }, error))
    WriteLog("Error initializing audio recording: " + error);
  while (!lstopped.load()) {
    // MP3 is sent from the capture's callback, so this thread only waits for the stop.
    if (!lusertp) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (startplayback.load()) RTPSendStep();
    std::this_thread::sleep_for(1ms);
  }
  // The capture stops first: nothing is encoded or written after this.
  try {
    // An exception is swallowed so that the releases below still happen; one that left the thread
    // function would end the process.
    dxaudioin1->Stop();
  } catch (const std::exception&) {
  }
  f_lame.reset();
  mbuffer.reset();
  ludp.reset();
  finished_ = true;
}

void TLiveIntercomThread::LiveAudioRecorded(const int16_t* samples, std::size_t count) {
  // The audio pack handed over blocks of at most 1000 bytes.
  constexpr std::size_t kBlockSamples = 500;
  // 1200 samples are handled as 500, 500 and 200, and a stop is noticed between blocks.
  for (std::size_t at = 0; at < count && !lstopped.load(); at += kBlockSamples) {
    const std::size_t n = std::min(kBlockSamples, count - at);
    if (lusertp) {
      try {
        // The length is in bytes, two per sample; u-law needs one, so a full block becomes 500
        // bytes.
        const std::vector<uint8_t> ulaw = EncodeULawBuffer(samples + at, n * sizeof(int16_t), kULawGain);
        mbuffer->Write(ulaw.data(), static_cast<int32_t>(ulaw.size()));
        // Lets Execute begin calling RTPSendStep; the ring still holds reading back until enough
        // buffers are filled.
        startplayback = true;
      } catch (const std::exception& e) {
        WriteLog(std::string("Error sending audio to converter: ") + e.what());
      }
    } else if (f_lame) {
      for (const std::vector<uint8_t>& frame : f_lame->Encode(samples + at, n)) MP3Encoded(frame);
    }
  }
}

void TLiveIntercomThread::SendTo(const std::vector<std::string>& hosts, int port, const uint8_t* data,
                                 std::size_t size, const char* errorPrefix) {
  // The cast below would cut a larger port to 16 bits, turning 65537 into 1.
  if (!ludp || port < 1 || port > 65535) return;
  for (const std::string& host : hosts) {
    // Caught for each host, so one that fails does not keep the rest from getting the data.
    try {
      ludp->SendTo(host, static_cast<uint16_t>(port),
                   std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception& e) {
      WriteLog(std::string(errorPrefix) + e.what());
    }
  }
}

void TLiveIntercomThread::MP3Encoded(const std::vector<uint8_t>& frame) {
  if (lstopped.load()) return;
  SendTo(lliveplayerlist.plist, gSettings.IntercomUDPPort(), frame.data(), frame.size(),
         "TLiveIntercom: Error sending MP3 audio. Error: ");
  SendTo(lliveplayerlist.blist, gSettings.BarixPagePort(), frame.data(), frame.size(),
         "TLiveIntercom: Error sending MP3 audio. Error: ");
}

void TLiveIntercomThread::RTPSendStep() {
  // A packet never spans more than two buffers of the ring.
  const int32_t size = std::clamp(gSettings.BarixLivePacketSize(), 1, kRingBufferBytes);
  // At 8000 one-byte samples a second a byte lasts 125 microseconds, so 160 bytes last 20 ms.
  const auto duration = std::chrono::microseconds(size * 125);
  if (!mbuffer->DataAvailable()) return;
  std::vector<uint8_t> packet(12 + static_cast<std::size_t>(size));
  // Nothing has been counted yet, so sequence number, timestamp and schedule stay as they were and
  // a later step tries again.
  if (mbuffer->Read(packet.data() + 12, size) != size) return;

  // The first two packets go out without waiting, which puts the receiver a packet ahead. Later
  // ones are due by a time counted from the first, not from the one before, so delays do not add
  // up and a late packet goes at once. With 160 bytes, packet number 2 is due 40 ms after
  // qstarttime.
  if (!firstpacket && !secondpacket) {
    const auto due = qstarttime + duration * pbpacketnum;
    // Sleeps at most 5 ms at a time, so a stop soon ends the wait.
    while (!lstopped.load() && std::chrono::steady_clock::now() < due)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(), 5ms));
  }
  // The first packet clears this too, but sets it again at the end of the step.
  secondpacket = false;

  std::copy(rtphead, rtphead + 12, packet.begin());
  // Only the low 16 bits of the running count go out, high byte first, so 65535 is followed by 0.
  packet[2] = static_cast<uint8_t>((sequenceid >> 8) & 0xFF);
  packet[3] = static_cast<uint8_t>(sequenceid & 0xFF);
  packet[4] = static_cast<uint8_t>(timestamp >> 24);
  packet[5] = static_cast<uint8_t>(timestamp >> 16);
  packet[6] = static_cast<uint8_t>(timestamp >> 8);
  packet[7] = static_cast<uint8_t>(timestamp);
  SendTo(lliveplayerlist.blist, gSettings.BarixLiveRDPPort(), packet.data(), packet.size(),
         "Error sending RTP audio. Error: ");
  // The marker bit goes out on the first packet only; 0x00 keeps payload type 0 without it.
  if (rtpmarkbit) {
    rtphead[1] = 0x00;
    rtpmarkbit = false;
  }
  ++sequenceid;
  // One tick per sample, which is one u-law byte; the unsigned sum wraps as RTP timestamps do.
  timestamp += static_cast<uint32_t>(size);
  ++pbpacketnum;
  // The schedule starts once the first packet is out, so the time spent filling the ring does not
  // count.
  if (firstpacket) {
    qstarttime = std::chrono::steady_clock::now();
    firstpacket = false;
    secondpacket = true;
  }
}
