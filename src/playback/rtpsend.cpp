#include "playback/rtpsend.h"

#include <exception>
#include <string_view>
#include <utility>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/netsocket.h"
#include "platform/realtime.h"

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

int EffectiveMulticastTTL(int ttl) { return ttl >= 1 && ttl <= 255 ? ttl : kDefaultMulticastTTL; }

void TWorkerSignal::Notify() {
  { std::lock_guard<std::mutex> g(lock_); }
  cv_.notify_all();
}

void TWorkerStopFlags::Stop() {
  stopped = true;
  signal.Notify();
}

void TWorkerStopFlags::Terminate() {
  terminated = true;
  signal.Notify();
}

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
                                             bool /*playincomingaudio*/) {
  std::unique_ptr<TRTPSend> s = NewHostSender(host, port, localport, outformat, audiofile, bitrate, zone, nodelay,
                                              rtpportcnt, predelay, pinterfaceip, audioformat);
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
                                                TPCMAudioFormat audioformat, bool /*playincomingaudio*/) {
  std::unique_ptr<TRTPSend> s = NewHostSender(host, port, localport, outformat, audiofile, bitrate, zone, nodelay,
                                              rtpportcnt, predelay, pinterfaceip, audioformat);
  // The caller's socket: its local port is the one the peer already knows.
  s->RTPSendClient = std::move(pRTPSendClient);
  s->lrtppassed = true;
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
                                                   bool /*playincomingaudio*/) {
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
  WriteLog("RTP Send: Creating RTP Session");
  s->Start();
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

void TRTPSend::SetUpSingleDestination() {
  long long octet = 0;
  if (!FirstOctet(lhost, octet)) {
    std::string ip;
    if (ResolveHostToIP(lhost, ip)) lhost = ip;
  } else {
    if (!linterfaceip.empty() && InMulticastRange(octet)) {
      for (int attempt = 0; attempt < 2 && !lipm; ++attempt) {
        try {
          lipm = std::make_shared<TUdpSocket>();
        } catch (const std::exception& e) {
          WriteLog(std::string("RTPSend: Error creating IPMCast client: ") + e.what());
          if (attempt == 0) State()->signal.WaitFor(std::chrono::milliseconds(100), [this] { return StopRequested(); });
        }
      }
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

void TRTPSend::Execute() {
  RequestRealtimeScheduling("RTPSend");
  lsendtomulticast = false;
  lpayloadtype = 0;
  sourceid = 0;
  try {
    if (lcreatemultiple)
      SetUpListDestinations();
    else
      SetUpSingleDestination();
    OpenSockets();
    SetUpDestinations();
    if (!StopRequested()) LoadAndSendAudioFile(testwavfile, -1, laudioformat, -1);
  } catch (const EInvalidGroup&) {
    // An unusable group: nothing is sent; the owner still learns the file is done.
  } catch (const std::exception& e) {
    WriteLog(std::string("RTPSend: Error sending audio: ") + e.what());
  }
  State()->playing = false;
  State()->wavfinished = true;
  State()->signal.Notify();
  State()->signal.Wait([this] { return StopRequested() || ShuttingDown.load(); });
  ReleaseAll();
  State()->lfinished = true;
  State()->signal.Notify();
}
