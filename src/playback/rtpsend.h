// TRTPSend: one worker thread that plays one sound file as a paced RTP
// stream to a unicast host (on one or more port pairs), to one multicast
// group, to one Polycom group-paging channel, or to a list of groups at
// once, with silence around the audio, RTCP and the Polycom alert and end
// packets. The thread body and the destinations are in rtpsend.cpp; loading
// and sending one file is in rtpstream.cpp.
//
// Every destination is served by its own kind, whatever the others are: a
// Polycom channel gets paging packets whether its address is a group or a
// host, and a group in a list keeps its own interface and TTL even when the
// list also names hosts. All sockets are unconnected UDP sockets that send
// with sendto.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dummy.h"
#include "platform/globalaudioconversion.h"
#include "platform/waveout.h"
#include "platform/workerthread.h"
#include "playback/audiofifo.h"
#include "playback/globalnetwork.h"
#include "playback/rtpstream.h"
#include "playback/startgate.h"

class TPacedStream;
class TUdpSocket;

// TTL the senders give multicast datagrams when the group has none of its own.
inline constexpr int kDefaultMulticastTTL = 128;
// A group's stored TTL when it is a usable one (1..255), else the default.
int EffectiveMulticastTTL(int ttl);

struct TRTPSendState : TWorkerStopFlags {
  std::atomic<bool> playing{false};
  std::atomic<bool> wavfinished{false};  // the file was sent, or could not be
  std::atomic<bool> lfinished{false};    // everything released; the thread is ending
  // Where the stream stood after the file, for a caller that continues it.
  std::atomic<int64_t> lastcseq{0};
  std::atomic<uint32_t> lasttimestamp{0};
  std::atomic<uint32_t> lastsourceid{0};
  // When the main file's stream ends on its schedule (CLOCK_MONOTONIC, ns
  // since its epoch): its start plus the length of every packet it will
  // send. 0 until the stream has started. An owner that waits for the file
  // waits once until then instead of looking again and again; a schedule
  // that late sends pushed back ends a little after it.
  std::atomic<int64_t> streamEnd{0};
  // The called party holds the call or takes no audio: a sender to one host
  // sends nothing while set, yet its stream runs on in time, so the file
  // still ends when it would have and the far end hears it from where it
  // has got to when it takes audio again.
  std::atomic<bool> held{false};

  // The G.711 variant the called party agreed to on a re-invite, at the
  // payload type the agreement gave it (a dynamic one, 96 to 127; anything
  // else: the variant's static type): a sender to one host writes every
  // later packet in it, whatever the file's.
  void SwitchCoding(TPCMAudioFormat coding, int payloadtype = 0) {
    const int dynamic = payloadtype >= 96 && payloadtype <= 127 ? payloadtype : 0;
    agreedCoding_ = static_cast<int>(coding) | dynamic << 8;
  }
  struct TAgreedCoding {
    TPCMAudioFormat coding;
    int payloadtype;  // 0: the coding's static type
  };
  // The agreed variant and its type, read together; none when nothing
  // was agreed since the sender started.
  std::optional<TAgreedCoding> Coding() const {
    const int c = agreedCoding_.load();
    if (c < 0) return std::nullopt;
    return TAgreedCoding{static_cast<TPCMAudioFormat>(c & 0xff), c >> 8};
  }

  // A new media address for a sender to one host: the called party moved its
  // audio on a re-invite. The sender follows it before its next packet.
  void Redirect(const std::string& host, int port) {
    std::lock_guard<std::mutex> g(redirectLock_);
    redirectHost_ = host;
    redirectPort_ = port;
    ++redirectGeneration_;
  }
  // True, with the address, when a redirect came after generation seen.
  bool RedirectSince(uint64_t& seen, std::string& host, int& port) {
    std::lock_guard<std::mutex> g(redirectLock_);
    if (redirectGeneration_ == seen) return false;
    seen = redirectGeneration_;
    host = redirectHost_;
    port = redirectPort_;
    return true;
  }

 private:
  std::atomic<int> agreedCoding_{-1};
  std::mutex redirectLock_;
  std::string redirectHost_;
  int redirectPort_ = 0;
  uint64_t redirectGeneration_ = 0;
};

struct TRTPMulticastRec {
  std::string host;
  int32_t port = 0;
  int32_t polycomchannel = 0;  // 0: plain RTP; above 0: the Polycom wire channel
  TPolycomAudioFormat polycomaudioformat = TPolycomAudioFormat::pafg711u;
  bool ismulticast = false;  // filled in by the sender
  // The group's interface (the one its datagrams leave from; "" lets the
  // kernel choose) and its TTL.
  std::string interfaceip;
  int32_t ttl = kDefaultMulticastTTL;
};

// Interface and TTL of a single multicast destination's datagrams.
struct TRTPMulticastOptions {
  std::string interfaceip;  // "" lets the kernel choose
  int ttl = kDefaultMulticastTTL;
};

// Called on a sender's thread after each RTP packet left its socket, with
// the packet's sequence number and CLOCK_MONOTONIC as it was handed over: how
// a measurement sees the sender's own pacing, apart from when the kernel
// delivered the packet. None unless set; set it before senders start.
using TRTPSentStamp = void (*)(uint16_t sequence, std::chrono::nanoseconds sent);
void SetRTPSentStampHook(TRTPSentStamp hook);

class TRTPSend {
 public:
  // Every constructor starts the thread at once. The owner stops the sender
  // (Stop(), or State()->Stop()) and destroys it; destruction asks the
  // thread to end and joins it.
  //
  // The sender takes the audio's format from the file itself, and a Polycom
  // channel always carries G.711 u-law: informat and polycomaudioformat are
  // accepted for the callers' sake and not consulted. playincomingaudio (the
  // call monitor) counts only for the senders of one host, CreateIt and
  // CreateItRTP.

  // One host (unicast or a multicast group) of a SIP call; pinterfaceip, when
  // set and the host is a group, is where the group is joined and sent from.
  static std::unique_ptr<TRTPSend> CreateIt(const std::string& host, int port, int localport,
                                            const TWaveFormat& informat, const TWaveFormat& outformat,
                                            const std::string& audiofile, int bitrate, const std::string& zone,
                                            bool nodelay, int rtpportcnt, int predelay,
                                            const std::string& pinterfaceip, TPCMAudioFormat audioformat,
                                            bool playincomingaudio);
  // The same through the caller's RTP socket, which stays the caller's.
  // g711payloadtype: the dynamic payload type (96 to 127) the call agreed
  // for its G.711; anything else sends the coding's static type. held
  // starts it held (see TRTPSendState::held) before its first packet.
  static std::unique_ptr<TRTPSend> CreateItRTP(const std::string& host, int port, int localport,
                                               const TWaveFormat& informat, const TWaveFormat& outformat,
                                               const std::string& audiofile, int bitrate, const std::string& zone,
                                               bool nodelay, int rtpportcnt, int predelay,
                                               const std::string& pinterfaceip,
                                               std::shared_ptr<TUdpSocket> pRTPSendClient,
                                               TPCMAudioFormat audioformat, bool playincomingaudio,
                                               int g711payloadtype = 0, bool held = false);
  static std::unique_ptr<TRTPSend> CreateMulticast(const std::string& host, int port, const TWaveFormat& informat,
                                                   const TWaveFormat& outformat, const std::string& audiofile,
                                                   int predelay, TPCMAudioFormat audioformat,
                                                   bool playincomingaudio, const TRTPMulticastOptions& multicast = {});
  // polycomchannel is the wire channel (26..50 for the user's 1..25).
  static std::unique_ptr<TRTPSend> CreateMulticastPolycom(const std::string& host, int port,
                                                          const TWaveFormat& informat,
                                                          const TWaveFormat& outformat,
                                                          const std::string& audiofile, int predelay,
                                                          int polycomchannel, TPolycomAudioFormat polycomaudioformat,
                                                          TPCMAudioFormat audioformat, bool playincomingaudio,
                                                          const TRTPMulticastOptions& multicast = {});
  static std::unique_ptr<TRTPSend> CreateMultiple(const std::vector<TRTPMulticastRec>& list,
                                                  const TWaveFormat& informat, const TWaveFormat& outformat,
                                                  const std::string& audiofile, int predelay,
                                                  TPCMAudioFormat audioformat, bool polycomstop,
                                                  bool playincomingaudio,
                                                  std::shared_ptr<TStartTicket> start = nullptr);

  // The sender CreateMultiple makes, without a thread of its own: RunHere
  // plays it on its owner's thread.
  static std::unique_ptr<TRTPSend> NewMultiple(const std::vector<TRTPMulticastRec>& list, const TWaveFormat& outformat,
                                               const std::string& audiofile, int predelay,
                                               TPCMAudioFormat audioformat, bool polycomstop,
                                               std::shared_ptr<TStartTicket> start = nullptr);
  // Plays the file on the calling thread, for an owner whose own thread
  // would only wait for a thread of the sender's: returns once the file was
  // sent (or could not be) or the sender was stopped, with wavfinished and
  // lfinished set and every socket let go, as a sender with a thread stands
  // once its owner has stopped it after the file.
  void RunHere();

  ~TRTPSend();
  TRTPSend(const TRTPSend&) = delete;
  TRTPSend& operator=(const TRTPSend&) = delete;

  const std::shared_ptr<TRTPSendState>& State() const { return worker_.State(); }
  void Stop() { State()->Stop(); }
  bool wavfinished() const { return State()->wavfinished.load(); }
  bool lfinished() const { return State()->lfinished.load(); }
  // Asks the thread to end (the sender stops at its next packet) and joins it.
  void TerminateAndWait() { worker_.TerminateAndWait(); }

  // On the sender's own thread only (the thread body, digit dialling).
  // ovpredelay -1 marks the main file: the sender's pre-delay, and the end
  // of the file sets wavfinished. ovpostdelay -1: the SIPPOSTDELAY setting.
  void LoadAndSendAudioFile(const std::string& file, int ovpredelay, TPCMAudioFormat format, int ovpostdelay);
  // Sends one encoded stream. coding says how it is encoded (g711u or g711a;
  // 16-bit PCM streams are marked by lpayloadtype).
  void SendAudioStream(const TBytes& stream, TPCMAudioFormat coding, int ovpredelay, int ovpostdelay);

  // Dials digits into the call before the file, to the first destination
  // (lhost:lport), continuing the stream the file then continues. 0-9, '*'
  // and '#' are dialled; ',' and every other character are pauses. Dialling
  // ends early when the sender is asked to stop.
  void SendEventDTMF(const std::string& digits);
  void SendInbandDTMF(const std::string& digits);

  // The call monitor (playincomingaudio): the handler of every datagram the
  // RTP socket receives, and the feed requests of the two sound outputs.
  void PlayIncomingPacket(const uint8_t* data, std::size_t size);
  int32_t FeedWaveOut(uint8_t* buffer, int32_t bytes);
  int32_t FeedDTMFWaveOut(uint8_t* buffer, int32_t bytes);

  // Bytes the two monitor FIFOs hold.
  static constexpr int32_t kIncomingFifoBytes = 200000;
  static constexpr int32_t kDTMFFifoBytes = 100000;

 private:
  // One place packets go: a host and port, the sockets they leave from, and
  // whether it is a Polycom channel.
  struct TDestination {
    std::string host;
    int port = 0;
    int polycomchannel = 0;  // wire channel; 0: plain RTP
    bool resolved = true;    // false: a name that did not resolve; nothing goes there
    TUdpSocket* rtp = nullptr;
    TUdpSocket* rtcp = nullptr;  // nullptr: no RTCP to this destination
    bool sourcedescription = true;
    TSendErrorLimiter rtpErrors;
    TSendErrorLimiter rtcpErrors;
  };
  enum class TSendPart { PrePlay, Audio };

  TRTPSend();
  // A sender with the fields every kind has set, not yet started.
  static std::unique_ptr<TRTPSend> NewSender(const TWaveFormat& outformat, const std::string& audiofile, int predelay,
                                             TPCMAudioFormat audioformat);
  // A sender to one group (or Polycom channel), not yet started.
  static std::unique_ptr<TRTPSend> NewGroupSender(const std::string& host, int port, const TWaveFormat& outformat,
                                                  const std::string& audiofile, int predelay,
                                                  TPCMAudioFormat audioformat, const TRTPMulticastOptions& multicast);
  // A sender to one host with its fields set, not yet started.
  static std::unique_ptr<TRTPSend> NewHostSender(const std::string& host, int port, int localport,
                                                 const TWaveFormat& outformat, const std::string& audiofile,
                                                 int bitrate, const std::string& zone, bool nodelay, int rtpportcnt,
                                                 int predelay, const std::string& pinterfaceip,
                                                 TPCMAudioFormat audioformat);
  void Start() {
    worker_.Start([this] { Execute(); });
  }
  void Execute();
  // The thread body's two halves: the file, up to wavfinished; and, once
  // the owner is done with the sender, letting everything go.
  void Play();
  void Finish();
  bool StopRequested() const { return State()->StopRequested(); }
  // Moves a single host's destinations to the address of the last Redirect.
  void FollowRedirect();
  // The sender serves one host (a call), not a group or a list.
  bool SingleHost() const { return !lcreatemultiple && !lsendtomulticast && !lispolycom; }
  void SetUpDestinations();
  void SetUpSingleDestination();
  void SetUpListDestinations();
  void OpenSockets();
  void ReleaseAll();
  // Sends one RTP (or Polycom) packet; false, logged at a limited rate, on
  // failure. While kept, the packet waits for the start; while paced, it is
  // queued for the shared pacer (true) and sent when due.
  bool SendPacket(TDestination& d, const TBytes& packet);
  // Sends one RTCP packet; errorPrefix starts the log line of a failure.
  void SendRTCP(TDestination& d, const TBytes& packet, const std::string& errorPrefix);
  // The two sends themselves, now, on the calling thread.
  bool SendPacketNow(TDestination& d, const TBytes& packet);
  void SendRTCPNow(TDestination& d, const TBytes& packet, const std::string& errorPrefix);
  // Hands the kept first packets to the start gate, which sends them the
  // instant it opens, each destination's source description ahead of its
  // first packet; the pacer's schedule then counts from the first packet.
  // While paced, the kept packets wait in the pacer's queue, each as far
  // after the first as the schedule put it, and the open only starts the
  // stream: the pacer's threads send them from that instant.
  // False: the play was given up before its start and nothing was sent.
  bool SendKeptAtStart(TStartTicket& ticket, TPacketPacer& pacer);
  void LogSendError(TSendErrorLimiter& limiter, const std::string& line);
  // Picks SSRC, first sequence number and timestamp unless already chosen.
  void ChooseStreamStart();
  // Waits on the sender's signal; false when a stop cut the wait short.
  bool Pause(std::chrono::milliseconds d);
  // A digit packet to the first destination (the single host).
  void SendDigitPacket(const TBytes& packet);
  // One u-law silence packet of 160 bytes (payload type 0), then
  // sequence + 1 and timestamp + 160; then a 20 ms pause. False on a stop.
  bool SendDigitSilence(uint8_t byte1);
  void StartMonitor();
  void StopMonitor();

  // Job data, set before the thread starts and then the thread's own.
  std::string lhost;
  int lport = 0;
  int llocalport = 0;
  int lrtpportcnt = 1;
  int lbitrate = 8000;
  TPCMAudioFormat laudioformat = TPCMAudioFormat::g711u;
  int lpayloadtype = 0;
  int lg711payloadtype = 0;  // a dynamic type for G.711; 0: the static one
  std::string lzone;
  std::string testwavfile;
  int lpredelay = 0;
  bool lnodelay = false;
  std::string linterfaceip;    // join the single group here
  std::string lmcastsendif;    // multicast datagrams leave from here
  int lttl = kDefaultMulticastTTL;
  bool lrtppassed = false;
  bool lsendtomulticast = false;
  bool lcreatemultiple = false;
  std::vector<TRTPMulticastRec> lmulticastlist;
  bool lispolycom = false;
  int lpolycomchannel = 0;
  bool lpolycomstop = true;
  // Arrived at just before the main file's first packet; let go when the
  // thread's work ends, so a sender that failed keeps nobody waiting.
  std::shared_ptr<TStartTicket> startTicket_;
  // While set, packets are kept instead of sent: the first ones of a play
  // that starts at a gate.
  struct TKeptPacket {
    TDestination* d;
    TBytes packet;
    bool rtcp;
    std::string errorPrefix;
    std::chrono::nanoseconds due{0};  // while paced: on the schedule before the start
  };
  // While paced, the first this many packets are kept for the start: the
  // pacer has the stream's first second (of 20 ms packets) however late
  // this thread wakes after it (every bell of a moment's sender wakes at
  // that instant).
  static constexpr int kKeptAhead = 50;
  int keptPackets_ = 0;
  bool keeping_ = false;
  std::vector<TKeptPacket> kept_;
  // A list's stream (the groups of a bell) while the shared pacer sends it:
  // packets go to this queue, due at pacedDue_.
  TPacedStream* paced_ = nullptr;
  std::chrono::nanoseconds pacedDue_{0};
  TWaveFormat loutputformat;

  // Stream position; carried across the streams of one sender.
  uint64_t redirectSeen_ = 0;
  int64_t sequenceid = -1;
  uint32_t timestamp = 0;
  uint32_t sourceid = 0;
  bool firstplay = true;

  // The call monitor; only with lplayincomingaudio.
  bool lplayincomingaudio = false;
  std::unique_ptr<TBBMFifoBufferRTP> wavbuffer;
  std::unique_ptr<TBBMFifoBufferRTP> wavdtmfbuffer;
  std::unique_ptr<TWaveOut> waveout;      // the listener thread opens and closes it
  std::unique_ptr<TWaveOut> wavedtmfout;  // the sender's thread opens and closes it
  std::atomic<bool> lplaybackactive{false};
  std::atomic<bool> ldtmfplaybackactive{false};
  std::atomic<bool> incomingStop_{false};
  std::thread incomingThread_;

  std::shared_ptr<TUdpSocket> RTPSendClient;
  std::shared_ptr<TUdpSocket> RTCPSendClient;
  std::shared_ptr<TUdpSocket> lipmcastsend;
  std::shared_ptr<TUdpSocket> lipm;
  std::vector<std::shared_ptr<TUdpSocket>> lipmcastsendlist;
  std::vector<std::shared_ptr<TUdpSocket>> lipmcastsendlistrtcp;
  std::vector<TDestination> destinations_;

  TWorkerThread<TRTPSendState> worker_;
};
