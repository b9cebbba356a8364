/*
 * Sends an audio file, and before it the digits of a dial string, as RTP to one host, one
 * multicast group or a list of them. The Create functions fill in a sender and start its thread;
 * the New functions stop short of the start. Play then sets up addresses, sockets and destinations
 * in that order, since each step reads what the one before left, and sends. Finish stops the call
 * monitor and gives the sockets back. Owner and sender meet in State(), whose signal wakes the
 * waits and pauses. Digits and the silence around them share one sequence number and timestamp.
 */
#include "playback/rtpsend.h"

#include <exception>
#include <string_view>
#include <utility>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/netsocket.h"
#include "platform/wavmp3scan.h"
#include "platform/realtime.h"
#include "playback/rtpheader.h"

namespace {

// The senders' own test for a group: the first octet alone decides, as for
// every destination the windows let the operator type.
bool FirstOctet(const std::string& host, long long& octet) {
  return TryParseInt(std::string_view(host).substr(0, host.find('.')), octet);
}

bool InMulticastRange(long long octet) { return octet >= 224 && octet <= 239; }

// A group that cannot be joined: nothing is sent to it.
struct EInvalidGroup {};

}  // namespace

// 0, -1 and 256 become the default; 1 and 255 are kept. A TTL is one byte in the IP header, and 0
// would keep the datagrams on this machine.
int EffectiveMulticastTTL(int ttl) { return ttl >= 1 && ttl <= 255 ? ttl : kDefaultMulticastTTL; }

TRTPSend::TRTPSend() = default;

TRTPSend::~TRTPSend() { TerminateAndWait(); }

std::unique_ptr<TRTPSend> TRTPSend::NewSender(const TWaveFormat& outformat, const std::string& audiofile,
                                              int predelay, TPCMAudioFormat audioformat) {
  std::unique_ptr<TRTPSend> s(new TRTPSend());
  s->loutputformat = outformat;
  s->testwavfile = audiofile;
  s->lpredelay = predelay;
  s->laudioformat = audioformat;
  return s;
}

// Sets lmcastsendif but not linterfaceip, so SetUpSingleDestination sends from the interface but
// neither joins the group nor insists on an IPv4 literal.
std::unique_ptr<TRTPSend> TRTPSend::NewGroupSender(const std::string& host, int port, const TWaveFormat& outformat,
                                                   const std::string& audiofile, int predelay,
                                                   TPCMAudioFormat audioformat, const TRTPMulticastOptions& multicast) {
  std::unique_ptr<TRTPSend> s = NewSender(outformat, audiofile, predelay, audioformat);
  s->lhost = host;
  s->lport = port;
  s->lmcastsendif = multicast.interfaceip;
  s->lttl = EffectiveMulticastTTL(multicast.ttl);
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::NewHostSender(const std::string& host, int port, int localport,
                                                  const TWaveFormat& outformat, const std::string& audiofile,
                                                  int bitrate, const std::string& zone, bool nodelay, int rtpportcnt,
                                                  int predelay, const std::string& pinterfaceip,
                                                  TPCMAudioFormat audioformat) {
  std::unique_ptr<TRTPSend> s = NewSender(outformat, audiofile, predelay, audioformat);
  s->lhost = host;
  s->lport = port;
  s->llocalport = localport;
  s->lbitrate = bitrate;
  s->lzone = zone;
  s->lnodelay = nodelay;
  // At least one port, or SetUpDestinations would build no destination and nothing would go out.
  s->lrtpportcnt = rtpportcnt < 1 ? 1 : rtpportcnt;
  s->linterfaceip = pinterfaceip;
  s->lmcastsendif = pinterfaceip;
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::CreateIt(const std::string& host, int port, int localport,
                                             const TWaveFormat& /*informat*/, const TWaveFormat& outformat,
                                             const std::string& audiofile, int bitrate, const std::string& zone,
                                             bool nodelay, int rtpportcnt, int predelay,
                                             const std::string& pinterfaceip, TPCMAudioFormat audioformat,
                                             bool playincomingaudio) {
  std::unique_ptr<TRTPSend> s = NewHostSender(host, port, localport, outformat, audiofile, bitrate, zone, nodelay,
                                              rtpportcnt, predelay, pinterfaceip, audioformat);
  s->lplayincomingaudio = playincomingaudio;
  WriteLog("RTP Send: Creating RTP Session : Port " + std::to_string(port));
  s->Start();
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::CreateItRTP(const std::string& host, int port, int localport,
                                                const TWaveFormat& /*informat*/, const TWaveFormat& outformat,
                                                const std::string& audiofile, int bitrate, const std::string& zone,
                                                bool nodelay, int rtpportcnt, int predelay,
                                                const std::string& pinterfaceip,
                                                std::shared_ptr<TUdpSocket> pRTPSendClient,
                                                TPCMAudioFormat audioformat, bool playincomingaudio,
                                                int g711payloadtype, bool held) {
  std::unique_ptr<TRTPSend> s = NewHostSender(host, port, localport, outformat, audiofile, bitrate, zone, nodelay,
                                              rtpportcnt, predelay, pinterfaceip, audioformat);
  s->lplayincomingaudio = playincomingaudio;
  // 96 to 127 is the range RTP leaves for payload types agreed per call. 110 is kept; 8 or 200
  // becomes 0.
  s->lg711payloadtype = g711payloadtype >= 96 && g711payloadtype <= 127 ? g711payloadtype : 0;
  // The caller's socket: its local port is the one the peer already knows.
  s->RTPSendClient = std::move(pRTPSendClient);
  // Makes OpenSockets keep this socket instead of creating one, and keeps ReleaseAll from dropping
  // it.
  s->lrtppassed = true;
  s->State()->held = held;
  WriteLog("RTP Send: Creating RTP Session : Port " + std::to_string(port));
  s->Start();
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::CreateMulticast(const std::string& host, int port, const TWaveFormat& /*informat*/,
                                                    const TWaveFormat& outformat, const std::string& audiofile,
                                                    int predelay, TPCMAudioFormat audioformat,
                                                    bool /*playincomingaudio*/, const TRTPMulticastOptions& multicast) {
  std::unique_ptr<TRTPSend> s = NewGroupSender(host, port, outformat, audiofile, predelay, audioformat, multicast);
  WriteLog("RTP Send: Creating RTP Session : Port " + std::to_string(port));
  s->Start();
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::CreateMulticastPolycom(const std::string& host, int port,
                                                           const TWaveFormat& /*informat*/,
                                                           const TWaveFormat& outformat,
                                                           const std::string& audiofile, int predelay,
                                                           int polycomchannel,
                                                           TPolycomAudioFormat /*polycomaudioformat*/,
                                                           TPCMAudioFormat audioformat, bool /*playincomingaudio*/,
                                                           const TRTPMulticastOptions& multicast) {
  std::unique_ptr<TRTPSend> s = NewGroupSender(host, port, outformat, audiofile, predelay, audioformat, multicast);
  s->lispolycom = true;
  s->lpolycomchannel = polycomchannel;
  WriteLog("RTP Send: Creating RTP Session : Port " + std::to_string(port));
  s->Start();
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::CreateMultiple(const std::vector<TRTPMulticastRec>& list,
                                                   const TWaveFormat& /*informat*/, const TWaveFormat& outformat,
                                                   const std::string& audiofile, int predelay,
                                                   TPCMAudioFormat audioformat, bool polycomstop,
                                                   bool /*playincomingaudio*/, std::shared_ptr<TStartTicket> start) {
  std::unique_ptr<TRTPSend> s = NewMultiple(list, outformat, audiofile, predelay, audioformat, polycomstop,
                                            std::move(start));
  s->Start();
  return s;
}

std::unique_ptr<TRTPSend> TRTPSend::NewMultiple(const std::vector<TRTPMulticastRec>& list,
                                                const TWaveFormat& outformat, const std::string& audiofile,
                                                int predelay, TPCMAudioFormat audioformat, bool polycomstop,
                                                std::shared_ptr<TStartTicket> start) {
  std::unique_ptr<TRTPSend> s = NewSender(outformat, audiofile, predelay, audioformat);
  s->lcreatemultiple = true;
  for (const auto& e : list) {
    TRTPMulticastRec r;
    r.host = e.host;
    r.port = e.port;
    r.polycomchannel = e.polycomchannel;
    r.interfaceip = e.interfaceip;
    r.ttl = EffectiveMulticastTTL(e.ttl);
    if (r.polycomchannel > 0) s->lispolycom = true;
    s->lmulticastlist.push_back(std::move(r));
  }
  s->lpolycomstop = polycomstop;
  s->startTicket_ = std::move(start);
  WriteLog("RTP Send: Creating RTP Session");
  return s;
}

namespace {

// A socket that sends to groups: from the group's interface (when it is one
// of ours; otherwise the kernel's choice stands), with the group's TTL, and
// looped back so listeners on this machine hear the page too.
std::shared_ptr<TUdpSocket> MakeMulticastSender(const std::string& interfaceip, int ttl) {
  auto s = std::make_shared<TUdpSocket>();
  s->SetMulticastTtl(ttl);
  s->SetMulticastLoop(true);
  if (!interfaceip.empty()) {
    try {
      s->SetMulticastInterface(interfaceip);
    } catch (const ESocketError& e) {
      WriteLog("RTPSend: Unable to send from interface " + interfaceip + ": " + e.what());
    }
  }
  return s;
}

}  // namespace

// Settles lhost and the multicast sockets before OpenSockets, which reads lsendtomulticast. A host
// name is replaced by its address when it resolves and otherwise kept, so SetUpDestinations marks
// it unresolved. A group gets a sending socket of its own; with linterfaceip given, it is joined
// as well.
void TRTPSend::SetUpSingleDestination() {
  long long octet = 0;
  if (!FirstOctet(lhost, octet)) {
    std::string ip;
    if (ResolveHostToIP(lhost, ip)) lhost = ip;
  } else {
    if (!linterfaceip.empty() && InMulticastRange(octet)) {
      // Two tries with up to 100 ms between them; a stop request ends the wait early. If both
      // fail, lipm stays null and the audio is sent without joining.
      for (int attempt = 0; attempt < 2 && !lipm; ++attempt) {
        try {
          lipm = std::make_shared<TUdpSocket>();
        } catch (const std::exception& e) {
          WriteLog(std::string("RTPSend: Error creating IPMCast client: ") + e.what());
          if (attempt == 0) State()->signal.WaitFor(std::chrono::milliseconds(100), [this] { return StopRequested(); });
        }
      }
      // "239.1.2" has a group's first octet but is no full address, so it ends here. Play catches
      // EInvalidGroup apart from other errors and still reports the file as finished.
      if (!net::IsIPv4Literal(lhost)) {
        WriteLog("RTPSend: Invalid multicast group: " + lhost);
        WriteLog("MulticastSendThread: Multicast group is invalid");
        throw EInvalidGroup{};
      }
      if (lipm) {
        try {
          lipm->JoinGroup(lhost, linterfaceip);
        } catch (const ESocketError&) {
          // The page still goes out; only switches that forward by membership miss it.
        }
      }
    }
    if (InMulticastRange(octet)) {
      lsendtomulticast = true;
      try {
        lipmcastsend = MakeMulticastSender(lmcastsendif, lttl);
      } catch (const std::exception& e) {
        WriteLog(std::string("RTPSend: Error creating send client: ") + e.what());
      }
    }
  }
}

// The two socket lists run parallel to lmulticastlist: element i of each belongs to entry i, with
// null where the entry is unicast, sends no RTCP or got no socket. SetUpDestinations indexes them
// by i, so every path through the loop must add exactly one element to both.
void TRTPSend::SetUpListDestinations() {
  for (auto& e : lmulticastlist) {
    long long octet = 0;
    e.ismulticast = FirstOctet(e.host, octet) && InMulticastRange(octet);
    if (!e.ismulticast && !IsIPv4Address(e.host)) {
      std::string ip;
      if (ResolveHostToIP(e.host, ip)) e.host = ip;
    }
  }
  // Each multicast entry gets sockets of its own, so its datagrams leave
  // from its own interface with its own TTL; other entries share the
  // sender's sockets.
  for (const auto& e : lmulticastlist) {
    if (!e.ismulticast) {
      lipmcastsendlist.push_back(nullptr);
      lipmcastsendlistrtcp.push_back(nullptr);
      continue;
    }
    try {
      lipmcastsendlist.push_back(MakeMulticastSender(e.interfaceip, e.ttl));
      lipmcastsendlistrtcp.push_back(gSettings.SIPSendRTCP() ? MakeMulticastSender(e.interfaceip, e.ttl) : nullptr);
    } catch (const std::exception& ex) {
      WriteLog(std::string("RTPSend: Error creating send client: ") + ex.what());
      // Evens the lists out whichever call threw. With 2 elements in each, a failed audio socket
      // makes both 3, filled with null; if only the RTCP socket failed, the first list already has
      // 3 and keeps its socket, and the second grows to 3.
      lipmcastsendlist.resize(lipmcastsendlistrtcp.size() + 1);
      lipmcastsendlistrtcp.resize(lipmcastsendlist.size());
    }
  }
}

void TRTPSend::OpenSockets() {
  if (!lrtppassed) {
    try {
      auto s = std::make_shared<TUdpSocket>();
      if (llocalport > 0) {
        WriteLog("RTPSend: Opening port: " + std::to_string(llocalport));
        s->Bind("", static_cast<uint16_t>(llocalport));
      }
      s->SetBroadcast(true);
      RTPSendClient = std::move(s);
    } catch (const std::exception& e) {
      WriteLog(std::string("RTPSend: Error creating send client: ") + e.what());
    }
  }
  if (gSettings.SIPSendRTCP()) {
    if (llocalport > 0)
      WriteLog("Opening RTCP Port: " + std::to_string(llocalport + 1));
    else
      WriteLog("Opening RTCP Port");
    try {
      auto s = std::make_shared<TUdpSocket>();
      // RTCP sits one port above RTP, so local port 4000 brings 4001 here. With llocalport 0
      // neither socket is bound and the system picks the ports.
      if (llocalport > 0) s->Bind("", static_cast<uint16_t>(llocalport + 1));
      s->SetBroadcast(true);
      if (lsendtomulticast) {
        s->SetMulticastTtl(lttl);
        s->SetMulticastLoop(true);
        if (!lmcastsendif.empty()) {
          try {
            s->SetMulticastInterface(lmcastsendif);
          } catch (const ESocketError&) {
          }
        }
      }
      RTCPSendClient = std::move(s);
    } catch (const std::exception&) {
      // RTCP is a courtesy to the receivers; the audio goes out without it.
    }
  }
}

// The sockets are noted as plain pointers while the members own them, so this runs after
// OpenSockets, and the list must be emptied before any socket is released. A pointer is null where
// its socket could not be made.
void TRTPSend::SetUpDestinations() {
  destinations_.clear();
  if (lcreatemultiple) {
    for (size_t i = 0; i < lmulticastlist.size(); ++i) {
      const auto& e = lmulticastlist[i];
      TDestination d;
      d.host = e.host;
      d.port = e.port;
      d.polycomchannel = e.polycomchannel > 0 ? e.polycomchannel : 0;
      d.resolved = net::IsIPv4Literal(e.host);
      d.rtp = e.ismulticast ? lipmcastsendlist[i].get() : RTPSendClient.get();
      // Polycom phones take only the paging packets on their port.
      if (d.polycomchannel == 0) d.rtcp = e.ismulticast ? lipmcastsendlistrtcp[i].get() : RTCPSendClient.get();
      destinations_.push_back(std::move(d));
    }
    return;
  }
  // Repeats the stream on every second port: lport 5000 with a count of 3 gives 5000, 5002 and
  // 5004, leaving the odd ports to RTCP as is usual for RTP.
  for (int i = 0; i < lrtpportcnt; ++i) {
    TDestination d;
    d.host = lhost;
    d.port = lport + 2 * i;
    d.polycomchannel = lispolycom ? lpolycomchannel : 0;
    d.resolved = net::IsIPv4Literal(lhost);
    d.rtp = lsendtomulticast ? lipmcastsend.get() : RTPSendClient.get();
    d.rtcp = RTCPSendClient.get();
    d.sourcedescription = !lsendtomulticast;
    destinations_.push_back(std::move(d));
  }
}

// destinations_ goes first because it points to the sockets dropped below. A second call finds
// everything empty and does nothing.
void TRTPSend::ReleaseAll() {
  destinations_.clear();
  auto release = [](std::shared_ptr<TUdpSocket>& s) { s.reset(); };
  if (!lrtppassed) release(RTPSendClient);
  release(RTCPSendClient);
  release(lipmcastsend);
  for (auto& s : lipmcastsendlist) release(s);
  for (auto& s : lipmcastsendlistrtcp) release(s);
  lipmcastsendlist.clear();
  lipmcastsendlistrtcp.clear();
  if (lipm) {
    try {
      lipm->LeaveGroup(lhost, linterfaceip);
    } catch (const ESocketError&) {
    }
    release(lipm);
  }
}

// The thread's body. After the audio it stays until a stop request or the program's shutdown, so
// the monitor keeps playing the far end and the sockets stay open meanwhile.
void TRTPSend::Execute() {
  RequestRealtimeScheduling("RTPSend");
  Play();
  State()->signal.Wait([this] { return StopRequested() || ShuttingDown.load(); });
  Finish();
}

// The same work on the caller's own thread, without the wait: it returns once the audio is over
// and the sockets are released.
void TRTPSend::RunHere() {
  Play();
  Finish();
}

// Both handlers fall through to the lines at the end, so a stop, an unusable group or an error
// reports the file as finished just as a full play does.
void TRTPSend::Play() {
  lsendtomulticast = false;
  lpayloadtype = 0;
  sourceid = 0;
  try {
    // The called party needs a moment after answering before it listens for digits.
    if (!lzone.empty()) Pause(std::chrono::milliseconds(1200));
    if (lcreatemultiple)
      SetUpListDestinations();
    else
      SetUpSingleDestination();
    // The order matters: the sockets depend on whether the destination is multicast, the
    // destinations take pointers to the sockets, and the monitor listens on RTPSendClient.
    OpenSockets();
    SetUpDestinations();
    if (lplayincomingaudio) StartMonitor();
    if (!lzone.empty() && !StopRequested()) {
      WriteLog("RTPSend: Sending digits: " + lzone);
      if (gSettings.SIPDTMFFORMAT() == 0)
        SendEventDTMF(lzone);
      else
        SendInbandDTMF(lzone);
    }
    if (!StopRequested()) LoadAndSendAudioFile(testwavfile, -1, laudioformat, -1);
  } catch (const EInvalidGroup&) {
    // An unusable group: nothing is sent; the owner still learns the file is done.
  } catch (const std::exception& e) {
    WriteLog(std::string("RTPSend: Error sending audio: ") + e.what());
  }
  // Let go on every path, also when nothing was sent, so the ticket is not held through the wait
  // in Execute.
  startTicket_.reset();
  State()->playing = false;
  State()->wavfinished = true;
  State()->signal.Notify();
}

// The monitor thread holds its own reference to the socket, so it is joined before ReleaseAll.
// lfinished comes last: whoever sees it set knows that the sender has let go of the sockets it
// made.
void TRTPSend::Finish() {
  StopMonitor();
  ReleaseAll();
  State()->lfinished = true;
  State()->signal.Notify();
}

// ---------------------------------------------------------------- digits

namespace {

constexpr int kDigitSamples = 160;  // one 20 ms packet at 8000 Hz
constexpr uint8_t kEventPT = 101;
constexpr uint8_t kEventVolume = 0x0A;
constexpr uint8_t kEventEnd = 0x80;
// The counts are in 20 ms packets: 21 make 420 ms of lead-in, 8 an event of about 160 ms, 9 a gap
// of 180 ms, 41 a pause of 820 ms and 50 one of a second.
constexpr int kLeadInPackets = 21;
constexpr int kEventPackets = 8;
constexpr int kEventEndRepeats = 3;
constexpr int kAfterEventSilence = 9;
constexpr int kPausePackets = 41;
constexpr int kRepeatedPausePackets = 50;

// The telephone-event code of a dialled character; -1 for a pause.
int EventCode(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '*') return 10;
  if (c == '#') return 11;
  return -1;
}

// Expects a character that has an event code: anything but a digit or a star ends up as the pound
// file. SendInbandDTMF filters the others out first.
std::string InbandDigitFile(char c) {
  std::string name;
  if (c >= '0' && c <= '9')
    name = std::string(1, c);
  else if (c == '*')
    name = "star";
  else
    name = "pound";
  return gAppDir() + "sounds/dtmf/dtmf-" + name + ".wav";
}

}  // namespace

// True when the full time went by, false when a stop request cut it short; the digit senders
// return on false.
bool TRTPSend::Pause(std::chrono::milliseconds d) {
  return !State()->signal.WaitFor(d, [this] { return StopRequested(); });
}

// Digits go to the first destination only; the further ports of a sender with several get none.
void TRTPSend::SendDigitPacket(const TBytes& packet) {
  if (destinations_.empty()) return;
  SendPacket(destinations_.front(), packet);
}

// Sends one packet of silence: 0xFF is zero level in mu-law, and byte1 carries payload type 0
// plus, for the first packet, the marker. The header overwrites the start of the filled buffer.
// The timestamp grows by 160, the samples in 20 ms at 8000 Hz.
bool TRTPSend::SendDigitSilence(uint8_t byte1) {
  TBytes p(kRTPHeaderSize + kDigitSamples, 0xFF);
  WriteRTPHeader(p.data(), byte1, static_cast<uint16_t>(sequenceid & 0xFFFF), timestamp, sourceid);
  SendDigitPacket(p);
  ++sequenceid;
  timestamp += kDigitSamples;
  return Pause(std::chrono::milliseconds(20));
}

// Sends each digit as telephone-event packets rather than as sound. An event keeps one timestamp
// while its duration grows, so the receiver takes the packets for one key press. Every pause is
// checked, so a stop can end the dialling in the middle of a digit.
void TRTPSend::SendEventDTMF(const std::string& digits) {
  using std::chrono::milliseconds;
  WriteLog("RTPSend: Sending digits out-of-band: " + digits);
  ChooseStreamStart();
  for (int i = 0; i < kLeadInPackets; ++i)
    if (!SendDigitSilence(i == 0 ? kRTPMarker : 0)) return;

  bool previousPause = false;
  for (const char c : digits) {
    const int code = EventCode(c);
    if (code < 0) {
      // A comma, the "-" that ends a PCM zone's dial string, and any
      // character without an event: silence in the call.
      const int count = previousPause ? kRepeatedPausePackets : kPausePackets;
      // ",," gives 41 packets and then 50, so 820 ms and a second; a digit in between brings the
      // next pause back to 41.
      for (int i = 0; i < count; ++i)
        if (!SendDigitSilence(0)) return;
      previousPause = true;
      continue;
    }
    previousPause = false;
    if (lplayincomingaudio && wavedtmfout) {
      wavedtmfout->Close();
      std::string error;
      if (!wavedtmfout->Open(8000, 8, [this](uint8_t* b, int32_t n) { return FeedDTMFWaveOut(b, n); }, error))
        WriteLog("RTPSend: Unable to play the dialled tone: " + error);
      const std::vector<uint8_t> tone = GenerateDTMFTone(c, 160);
      wavdtmfbuffer->WriteBuffer(tone.data(), static_cast<int32_t>(tone.size()));
    }
    TBytes p(kRTPHeaderSize + 4);
    uint16_t duration = kDigitSamples;
    // Reads sequenceid, timestamp and duration as they stand at each call. The duration goes high
    // byte first: 320 is written as 0x01 0x40.
    auto fill = [&](uint8_t byte1, uint8_t flags) {
      WriteRTPHeader(p.data(), byte1, static_cast<uint16_t>(sequenceid & 0xFFFF), timestamp, sourceid);
      p[12] = static_cast<uint8_t>(code);
      p[13] = flags;
      p[14] = static_cast<uint8_t>(duration >> 8);
      p[15] = static_cast<uint8_t>(duration & 0xFF);
    };
    for (int i = 0; i < kEventPackets; ++i) {
      fill(static_cast<uint8_t>((i == 0 ? kRTPMarker : 0) | kEventPT), kEventVolume);
      SendDigitPacket(p);
      ++sequenceid;
      duration = static_cast<uint16_t>(duration + kDigitSamples);
      if (!Pause(milliseconds(i == 0 ? 18 : 20))) return;
    }
    // The end packet goes three times, identical, as receivers may lose one.
    fill(kEventPT, kEventEnd | kEventVolume);
    for (int i = 0; i < kEventEndRepeats; ++i) {
      SendDigitPacket(p);
      ++sequenceid;
      if (!Pause(milliseconds(20))) return;
    }
    // Only now does the stream's clock move on, by 8 x 160 = 1280 samples, so the silence that
    // follows is stamped later than the event.
    timestamp += kEventPackets * kDigitSamples;
    ++sequenceid;
    for (int i = 0; i < kAfterEventSilence; ++i)
      if (!SendDigitSilence(0)) return;
  }
}

// Plays each digit from a sound file. Commas and other characters without an event code are plain
// 2000 ms waits in which no packet is sent, unlike the silence packets of SendEventDTMF.
void TRTPSend::SendInbandDTMF(const std::string& digits) {
  using std::chrono::milliseconds;
  WriteLog("RTPSend: Sending digits in-band: " + digits);
  ChooseStreamStart();
  for (int i = 0; i < kLeadInPackets; ++i)
    if (!SendDigitSilence(i == 0 ? kRTPMarker : 0)) return;
  for (const char c : digits) {
    if (EventCode(c) < 0) {
      if (!Pause(milliseconds(2000))) return;
      continue;
    }
    WriteLog("Waiting 1 seconds before next digit");
    if (!Pause(milliseconds(1000))) return;
    const std::string file = InbandDigitFile(c);
    // A digit file that cannot be read is skipped: the file loader would
    // report the announcement as played before it was sent.
    TWavInfo info;
    std::string error;
    if (!ParseWavFile(file, info, error)) {
      WriteLog("Warning: Unable to open audio file: " + file + " " + error);
      continue;
    }
    LoadAndSendAudioFile(file, 500, laudioformat, 100);
    if (StopRequested()) return;
  }
}

// ---------------------------------------------------------------- call monitor

void TRTPSend::StartMonitor() {
  // The buffers are made before the thread starts, since the feed callbacks read them. Without an
  // audio socket there is nothing to receive, and only the dialled tones can be heard.
  wavbuffer = std::make_unique<TBBMFifoBufferRTP>(kIncomingFifoBytes);
  wavdtmfbuffer = std::make_unique<TBBMFifoBufferRTP>(kDTMFFifoBytes);
  waveout = NewWaveOut();
  wavedtmfout = NewWaveOut();
  if (!RTPSendClient) return;
  incomingStop_ = false;
  std::shared_ptr<TUdpSocket> socket = RTPSendClient;
  incomingThread_ = std::thread([this, socket] {
    while (!incomingStop_.load()) {
      std::optional<TDatagram> d;
      try {
        // The 50 ms limit bounds how long the join in StopMonitor waits when no audio arrives.
        d = socket->ReceiveFrom(2048, std::chrono::milliseconds(50));
      } catch (const std::exception&) {
        // A socket error repeats at once; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (d) PlayIncomingPacket(reinterpret_cast<const uint8_t*>(d->data.data()), d->data.size());
    }
  });
}

// Undoes StartMonitor in a fixed order: the thread first, as it opens and fills waveout's stream,
// then the devices, whose callbacks read the FIFOs, and the FIFOs last. It also works when no
// monitor was started.
void TRTPSend::StopMonitor() {
  incomingStop_ = true;
  if (incomingThread_.joinable()) incomingThread_.join();
  if (waveout) waveout->Close();
  if (wavedtmfout) wavedtmfout->Close();
  waveout.reset();
  wavedtmfout.reset();
  wavbuffer.reset();
  wavdtmfbuffer.reset();
}

// Runs on the monitor thread. It decodes mu-law to 16-bit samples, low byte first, so 160 payload
// bytes become 320 bytes of PCM. Packets that are malformed, empty or of another payload type are
// dropped.
void TRTPSend::PlayIncomingPacket(const uint8_t* data, std::size_t size) {
  if (!waveout || !wavbuffer) return;
  // The called party's audio lies wherever its CSRCs, extension and padding
  // leave it.
  const auto h = ReadRTPHeader(data, size);
  if (!h || h->payloadsize == 0 || h->payloadtype != kPTULaw8k) return;
  const std::size_t n = h->payloadsize;
  std::vector<uint8_t> pcm(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint16_t>(ULawDecodeSample(data[h->payloadoffset + i]));
    pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Until the device takes its first data each packet restarts it, so it
  // starts on fresh audio rather than on what queued while it opened.
  if (!lplaybackactive.load()) waveout->Close();
  // A failed open is only logged: the audio is queued regardless, and the next packet tries again.
  if (!waveout->IsOpen()) {
    std::string error;
    if (!waveout->Open(8000, 16, [this](uint8_t* b, int32_t c) { return FeedWaveOut(b, c); }, error))
      WriteLog("RTPSend: Unable to play incoming audio: " + error);
  }
  wavbuffer->WriteBuffer(pcm.data(), static_cast<int32_t>(pcm.size()));
}

namespace {

// Gives the device nothing until more than a millisecond of audio is queued; from then on any
// amount is passed. The first feed sets active, and for incoming audio that also stops
// PlayIncomingPacket from restarting the device with each packet.
int32_t FeedFromFifo(TBBMFifoBufferRTP* fifo, std::atomic<bool>& active, int32_t oneMs, uint8_t* buffer,
                     int32_t bytes) {
  if (!fifo) return 0;
  const int32_t held = fifo->DataLength();
  if (held == 0 || (!active.load() && held <= oneMs)) return 0;
  active = true;
  return fifo->ReadBuffer(buffer, bytes);
}

}  // namespace

int32_t TRTPSend::FeedWaveOut(uint8_t* buffer, int32_t bytes) {
  // 8000 samples x 2 bytes / 1000 is 16 bytes a millisecond, so the first feed needs at least 17
  // bytes queued.
  return FeedFromFifo(wavbuffer.get(), lplaybackactive, 8000 * 2 / 1000, buffer, bytes);
}

int32_t TRTPSend::FeedDTMFWaveOut(uint8_t* buffer, int32_t bytes) {
  return FeedFromFifo(wavdtmfbuffer.get(), ldtmfplaybackactive, 8000 / 1000, buffer, bytes);
}
