// TLiveIntercomThread: a live microphone broadcast from the intercom. It
// captures the recording device and streams it until stopped, in one of two
// kinds:
// - RTP: G.711 u-law in RTP packets of BarixLivePacketSize bytes to the Barix
//   devices, paced one packet duration apart, from a ring of buffers that
//   holds a little audio in hand (TBufferList);
// - MP3: the LAME encoder's frames by plain UDP, one whole frame per
//   datagram, to the PC clients (IntercomUDPPort) and the Barix devices
//   (BarixPagePort).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/playerrecords.h"

class TAudioCapture;
class TBufferList;
class TUdpSocket;
class TLiveMp3Frames;

class TLiveIntercomThread {
 public:
  // The ring of the RTP kind: 8 buffers of 1000 bytes, reading once 2 are full.
  static constexpr int32_t kRingBufferBytes = 1000;
  static constexpr int kRingBuffers = 8;
  static constexpr int kRingStartBuffers = 2;
  static constexpr double kULawGain = 1.4;

  // Starts the broadcast at once: RTP when usertp, else MP3. The capture is
  // the process's kind (NewAudioCapture).
  static std::unique_ptr<TLiveIntercomThread> CreateIt(const TLivePlayerList& liveplayerlist, bool usertp);
  // Stops the broadcast and joins it.
  ~TLiveIntercomThread();
  TLiveIntercomThread(const TLiveIntercomThread&) = delete;
  TLiveIntercomThread& operator=(const TLiveIntercomThread&) = delete;

  // The window ends the broadcast by setting stopped, then waits for finished.
  void SetStopped() { lstopped = true; }
  bool stopped() const { return lstopped.load(); }
  bool finished() const { return finished_.load(); }

 private:
  TLiveIntercomThread() = default;
  void Execute();
  void LiveAudioRecorded(const int16_t* samples, std::size_t count);
  void MP3Encoded(const std::vector<uint8_t>& frame);
  void RTPSendStep();
  void SendTo(const std::vector<std::string>& hosts, int port, const uint8_t* data, std::size_t size,
              const char* errorPrefix);

  TLivePlayerList lliveplayerlist;
  std::atomic<bool> lstopped{false};
  std::atomic<bool> finished_{false};
  bool lusertp = false;

  std::unique_ptr<TUdpSocket> ludp;
  std::unique_ptr<TAudioCapture> dxaudioin1;
  std::unique_ptr<TBufferList> mbuffer;
  std::unique_ptr<TLiveMp3Frames> f_lame;
  std::atomic<bool> startplayback{false};

  // The RTP state; the broadcast's thread only.
  int64_t sequenceid = 0;
  uint32_t timestamp = 0;
  uint8_t rtphead[12] = {};
  bool rtpmarkbit = true;
  bool firstpacket = true;
  bool secondpacket = false;
  int64_t pbpacketnum = 0;
  std::chrono::steady_clock::time_point qstarttime{};

  std::thread thread_;
};
