// Streams the live audio input (the default recording device) as RTP with
// G.711 u-law payload to a list of destinations, each a multicast group or a
// unicast host: what a bell whose sound is "LIVEAUDIO" plays.
//
// Threads: the capture's thread encodes into the ring buffer, the streamer's
// own thread takes 20 ms packets out of it and sends them; the ring buffer is
// all they share. The owner ends the stream with Stop, which joins both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/globalaudioconversion.h"

class TAudioCapture;
class TBBMFifoBufferRTP;
class TUdpSocket;

// One destination as the caller gives it.
struct TAISMulticastRec {
  std::string host;
  int32_t port = 0;
  int32_t localport = 0;  // not used by the streamer
  int32_t ttl = 0;
  std::string interfaceip;  // multicast: the interface to send from; "" the default
  int32_t multicasttype = 0;  // not used by the streamer
  TPCMAudioFormat audioformat = TPCMAudioFormat::g711u;
  bool ispolycom = false;
  int32_t polycomchannel = 0;
  TPolycomAudioFormat polycomaudioformat{};
  bool ismulticast = false;
};

// u-law bytes per packet: 20 ms at 8000 Hz.
inline constexpr std::size_t kLiveInputPacketBytes = 160;
inline constexpr int kLiveInputPacketMs = 20;
// Ten seconds of u-law audio waiting to be sent.
inline constexpr int32_t kLiveInputBufferBytes = 80000;

class TAudioInputStreamer {
 public:
  ~TAudioInputStreamer();  // Stop()
  TAudioInputStreamer(const TAudioInputStreamer&) = delete;
  TAudioInputStreamer& operator=(const TAudioInputStreamer&) = delete;

  // Copies the destinations, opens a sender for each multicast group and
  // starts streaming from a new capture (NewAudioCapture). The pre-announce
  // file and the two integers are not used; format is g711u from the one
  // caller. A destination whose sender cannot be made is logged and left out.
  static std::unique_ptr<TAudioInputStreamer> CreateStream(const std::vector<TAISMulticastRec>& destinations,
                                                           const std::string& preannounce = "",
                                                           TPCMAudioFormat format = TPCMAudioFormat::g711u,
                                                           int32_t a = 0, int32_t b = 0);
  // Sets the stopped flag and returns once the capture and the streamer's
  // thread have ended.
  void Stop();
  bool finished() const { return finished_.load(); }
  // Packets that reached every destination.
  uint64_t PacketsSent() const { return packets_.load(); }

 private:
  struct TSendRec {
    std::string host;
    int32_t port = 0;
    int32_t ttl = 0;
    std::string interfaceip;
    bool ismulticast = false;
    std::unique_ptr<TUdpSocket> lipm;  // the group's sender
  };

  TAudioInputStreamer();
  void Execute();
  void AudioInputData(const int16_t* samples, std::size_t count);
  void SendStep(std::vector<uint8_t>& header, uint16_t& sequence, uint32_t& timestamp);

  std::vector<TSendRec> destinations_;
  std::unique_ptr<TBBMFifoBufferRTP> fifo_;
  std::unique_ptr<TUdpSocket> unicast_;
  std::unique_ptr<TAudioCapture> capture_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> packets_{0};
  // Packets taken out of the buffer, sent or not; the streamer's thread only.
  uint64_t sendCounter_ = 0;
  std::chrono::steady_clock::time_point firstSent_{};
  std::thread thread_;
};
