// TBarixConvertThread: sends a WAV sound file to Barix devices in one of
// their formats (u-law, A-law or 16-bit PCM, at 8 or 24 kHz). The whole file
// is converted in memory first; then the audio goes in one piece over TCP
// (the device buffers it), or paced in fixed-size datagrams over UDP, raw or
// as RTP with RTCP on the next port. The datagrams are built ahead and sent
// by the shared pacer's threads when due, so the thread wakes only when its
// queue runs low, not for every datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/playerrecords.h"
#include "core/waveformat.h"
#include "platform/netsocket.h"
#include "platform/workerthread.h"
#include "playback/startgate.h"

struct TPacedPacket;

enum TBarixStreamType : int32_t { bstTCP = 0, bstUDP = 1, bstRTP = 2 };

struct TBarixConvertState : TWorkerStopFlags {
  // The conversion and the sending are over: set on every way out, also
  // after a failed conversion or connection, so owners never wait for ever.
  std::atomic<bool> fileplayed{false};
  std::atomic<int64_t> datagrams{0};
  // When a datagram stream's last datagram has played on its schedule
  // (CLOCK_MONOTONIC, ns since its epoch): its start plus the time of every
  // datagram. 0 until the stream has started. An owner that waits for the
  // file naps until then instead of looking again and again.
  std::atomic<int64_t> streamEnd{0};
};

// The audio of a WAV or MP3 file in a Barix device format: 8-bit u-law
// (format tag 7) or A-law (6), or 16-bit little-endian PCM (1), mono at
// output's rate. False (logged) when the file cannot be decoded.
bool ConvertWavForBarix(const std::string& file, const TWaveFormat& output, std::string& converted);

// Milliseconds between two datagrams of packetSize bytes of this format.
int BarixPacketInterval(int packetSize, const TWaveFormat& output);
// RTP payload byte (marker and payload type) of the first and later
// datagrams of this format.
uint8_t BarixRTPPayloadByte(const TWaveFormat& output, bool first);

class TBarixConvertThread {
 public:
  // One device: barixip, optionally followed by ":" and a port.
  static std::unique_ptr<TBarixConvertThread> CreateIt(const std::string& barixip, const std::string& filename,
                                                       int streamtype, const TWaveFormat& inputformat,
                                                       const TWaveFormat& outputformat);
  // Every entry of the list; an entry's ":port" names its UDP/RTP port,
  // else BarixRDPPort (RTP) or BarixUDPPort (UDP) is used. With a ticket the
  // first datagram (or the TCP audio, once every device is connected) waits
  // at the play's gate.
  static std::unique_ptr<TBarixConvertThread> CreateList(const TPlayerList& barixiplist, const std::string& filename,
                                                         int streamtype, const TWaveFormat& inputformat,
                                                         const TWaveFormat& outputformat,
                                                         std::shared_ptr<TStartTicket> start = nullptr);
  ~TBarixConvertThread();
  TBarixConvertThread(const TBarixConvertThread&) = delete;
  TBarixConvertThread& operator=(const TBarixConvertThread&) = delete;

  bool fileplayed() const { return State()->fileplayed.load(); }
  bool stopped() const { return State()->stopped.load(); }
  // Stops the sending before the next datagram.
  void SetStopped() { State()->Stop(); }
  void Terminate() { State()->Terminate(); }
  const std::shared_ptr<TBarixConvertState>& State() const { return worker_.State(); }
  // The list as the thread sends to it, ports filled in.
  const TPlayerList& List() const { return FList; }

  int lbarixnum = 0;

 private:
  struct TDest {
    std::string host;
    std::string address;
    uint16_t port = 0;
  };
  TBarixConvertThread() = default;
  void Start();
  void Execute();
  void SendConverted(const std::string& audio);
  void SendTCP(const std::string& audio);
  void SendDatagrams(const std::string& audio);
  // On a pacer thread: one queued datagram to every device, or an RTCP
  // packet to one device's next port.
  void SendQueued(const TPacedPacket& p);
  bool SendTo(const TDest& d, std::string_view datagram, bool& give_up);

  std::string lfilename;
  std::string lbarixip;
  int lstreamtype = bstTCP;
  TPlayerList FList;
  bool islist = false;
  uint32_t sequenceid = 0;
  uint32_t timestamp = 0;
  TWaveFormat linputformat;
  TWaveFormat loutputformat;
  std::vector<TDest> ldests;
  std::unique_ptr<TUdpSocket> udp1;
  // A single device that could not be sent to: nothing more goes out, and
  // the stream ends when its thread next wakes.
  std::atomic<bool> giveUp_{false};
  std::shared_ptr<TStartTicket> startTicket_;
  TWorkerThread<TBarixConvertState> worker_;
};
