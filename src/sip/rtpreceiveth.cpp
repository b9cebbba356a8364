#include "sip/rtpreceiveth.h"

#include <lame/lame.h>
#include <soxr.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "playback/belloutputs.h"
#include "playback/pcclientplayer.h"
#include "playback/rtpheader.h"
#include "playback/rtpsend.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDatagram = 2000;
constexpr auto kPoll = 20ms;
// A code longer than any zone or notification code is garbage from the peer.
constexpr size_t kMaxCode = 32;
constexpr size_t kPiece = 800;
constexpr int kPolycomStartPasses = 32;
constexpr int kPolycomEndPasses = 12;
constexpr auto kPolycomPass = 30ms;
// What the Cisco phone commands of a call may add to its end, together.
constexpr auto kCiscoBudget = 3s;
// Packets in sequence of one SSRC from one address and port before a source
// other than the SDP's is taken for the caller's: a stream, where a spray
// of packets is almost never in sequence. A phone sends them in its first
// 60 to 80 ms, so the window in which another stream could win is short.
constexpr size_t kProbation = 4;
// Sources on probation at once; a spray from many ports beyond that only
// pushes out its own.
constexpr size_t kMaxCandidates = 64;
// How long after the answer (or a re-INVITE that moves the media) a source
// other than the SDP's is held back: its packets are kept, not acted on,
// and the SDP's own address and port take the call if they speak in that
// time. A stranger's well-formed stream that reaches the port first thus
// loses to a truthful phone, even one whose media starts 2 s late; a
// caller behind a NAT loses nothing, its code and audio only come that
// much later.
constexpr auto kHoldBack = 2500ms;
// Packets kept while a source is held back: the hold-back's worth at
// 50 packets a second twice over, so a phone sending 10 ms packets loses
// none. Beyond that the oldest audio goes first, digits last.
constexpr size_t kMaxHeld = 256;

uint32_t Be32(const std::string& p, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8) | static_cast<uint8_t>(p[at + 3]);
}
void PutBe32(std::string& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
void PutBe16(std::string& p, size_t at, uint16_t v) {
  p[at] = static_cast<char>(v >> 8);
  p[at + 1] = static_cast<char>(v & 0xff);
}

TBytes ToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string ToString(const TBytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// 8000 Hz 16-bit mono in, MP3 at 44,100 Hz mono 96 kbit/s out.
class TLiveMp3Encoder {
 public:
  TLiveMp3Encoder() {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
    soxr_ = soxr_create(8000, 44100, 1, &err, &io, &q, nullptr);
    lame_ = lame_init();
    if (lame_) {
      lame_set_in_samplerate(lame_, 44100);
      lame_set_out_samplerate(lame_, 44100);
      lame_set_num_channels(lame_, 1);
      lame_set_mode(lame_, MONO);
      lame_set_VBR(lame_, vbr_off);
      lame_set_brate(lame_, 96);
    }
    ok_ = !err && soxr_ && lame_ && lame_init_params(lame_) >= 0;
  }
  ~TLiveMp3Encoder() {
    if (lame_) lame_close(lame_);
    if (soxr_) soxr_delete(soxr_);
  }
  bool Ok() const { return ok_; }
  std::string Encode(const std::vector<int16_t>& pcm) {
    if (!ok_ || pcm.empty()) return {};
    std::vector<int16_t> wide(pcm.size() * 44100 / 8000 + 64);
    size_t idone = 0, odone = 0;
    if (soxr_process(soxr_, pcm.data(), pcm.size(), &idone, wide.data(), wide.size(), &odone)) return {};
    if (odone == 0) return {};
    std::vector<unsigned char> mp3(odone * 5 / 4 + 7200);
    const int n = lame_encode_buffer(lame_, wide.data(), wide.data(), static_cast<int>(odone), mp3.data(),
                                     static_cast<int>(mp3.size()));
    return n > 0 ? std::string(reinterpret_cast<const char*>(mp3.data()), static_cast<size_t>(n)) : std::string();
  }

 private:
  soxr_t soxr_ = nullptr;
  lame_t lame_ = nullptr;
  bool ok_ = false;
};

std::unique_ptr<TSIPCallReceiver> CreateSIPCallReceiver(const TSIPCallReceiverParams& p) {
  return TRTPReceiveTH::CreateItSendFile(p);
}

std::unique_ptr<TRTPReceiveTH> TRTPReceiveTH::CreateItSendFile(const TSIPCallReceiverParams& p) {
  std::unique_ptr<TRTPReceiveTH> t(new TRTPReceiveTH(p));
  WriteLog("RTP Receive: Creating RTP Session : Port " + std::to_string(p.port));
  // The port is open when the agent answers the call: a caller that keys
  // its zone code at once must not lose the first digit to a port nobody
  // listens on yet.
  t->socketOpen_ = t->OpenSocket();
  t->lcodestarttime = GetClock()->Now();  // the caller's time to key runs from the answer
  t->lholdbackend = t->lcodestarttime + kHoldBack;
  t->thread_ = std::thread([r = t.get()] { r->Execute(); });
  return t;
}

TRTPReceiveTH::TRTPReceiveTH(const TSIPCallReceiverParams& p)
    : lmcastaddr(p.mcastaddr == "0.0.0.0" ? std::string() : p.mcastaddr),
      lport(p.port),
      llocalport(p.localport),
      llocalhost(p.localhost),
      lhost(p.host),
      lsdphost(p.host),
      lsdpport(p.port),
      ltelephoneevent(p.telephoneevent > 0 ? p.telephoneevent : 0),
      lsipzoneid(p.sipzoneid),
      lconnectsoundfile(p.connectsoundfile),
      lpageannouncefile(p.pageannouncefile),
      lpageamplification(p.pageamplification),
      laudioformat(p.audioformat),
      lsipbarixformat(gSettings.SIPBarixFormat()) {}

TRTPReceiveTH::~TRTPReceiveTH() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void TRTPReceiveTH::Stop() { lstopped = true; }

void TRTPReceiveTH::MoveMedia(const std::string& host, int port, int telephoneevent) {
  std::lock_guard<std::mutex> g(moveLock_);
  pendingMove_ = TMove{host, port, telephoneevent};
}

// A re-INVITE that names other media moves the caller's source there, and
// the new stream is won as the first one was; one that names the same (a
// session refresh, a hold, a resume) leaves the source the call has settled
// on, which behind a NAT is not the SDP's.
void TRTPReceiveTH::TakeMove() {
  std::lock_guard<std::mutex> g(moveLock_);
  if (!pendingMove_) return;
  ltelephoneevent = pendingMove_->telephoneevent;
  if (pendingMove_->host != lsdphost || pendingMove_->port != lsdpport) {
    Log("RTP Receive: Caller's media moved to " + pendingMove_->host + ":" + std::to_string(pendingMove_->port));
    lformerhost = lhost;
    lformerport = lport;
    lsdphost = lhost = pendingMove_->host;
    lsdpport = lport = pendingMove_->port;
    lsourcestate = TSourceState::learning;
    lcandidates.clear();
    lheld.clear();
    lholdbackend = GetClock()->Now() + kHoldBack;
    if (lconnectsender) lconnectsender->State()->Redirect(lhost, lport);
  }
  pendingMove_.reset();
}

void TRTPReceiveTH::EndHoldBack() {
  if (lsourcestate != TSourceState::heldback || GetClock()->Now() < lholdbackend) return;
  Log("RTP Receive: No media from the SDP's " + lsdphost + ":" + std::to_string(lsdpport) + ", media from " + lhost +
      ":" + std::to_string(lport) + " is the caller's");
  lsourcestate = TSourceState::learned;
  std::deque<std::string> held;
  held.swap(lheld);
  for (const std::string& p : held) {
    if (lstopprocessingaudio) break;
    HandlePacket(p);
  }
}

void TRTPReceiveTH::Hold(const std::string& packet) {
  if (lheld.size() >= kMaxHeld) {
    const auto audio = std::find_if(lheld.begin(), lheld.end(), [this](const std::string& p) {
      return !IsEventType(static_cast<uint8_t>(p[1]) & 0x7f);
    });
    lheld.erase(audio != lheld.end() ? audio : lheld.begin());
  }
  lheld.push_back(packet);
}

bool TRTPReceiveTH::IsEventType(int pt) const {
  return ltelephoneevent > 0 ? pt == ltelephoneevent : pt == 101 || pt == 96;
}

// An RTP packet (version 2) of a payload type the call carries: G.711
// u-law or A-law audio, or a telephone event.
bool TRTPReceiveTH::IsCallPacket(const std::string& p) const {
  if (p.size() < kRTPHeaderSize || (static_cast<uint8_t>(p[0]) & 0xc0) != 0x80) return false;
  const int pt = static_cast<uint8_t>(p[1]) & 0x7f;
  return pt == 0 || pt == 8 || IsEventType(pt);
}

// The caller's media should come from the address and port its SDP gave,
// but a NAT, or the kernel choosing the source address for a phone that
// listens on every address, may send it from elsewhere. Anyone who can reach
// the port can send too, and their digits could page a zone or stop an
// alert. So until the SDP's own address and port have spoken, another
// source is learned only once it has sent a run of packets of one SSRC in
// sequence (a stream, not a spray), and then it is the only one besides
// the SDP's: a packet from the SDP's takes the call back from it at any
// time, and after that nothing else is heard. Within the hold-back a
// learned source is only kept, not heard, so a stream that merely came
// first cannot act before a truthful phone has spoken. The probation's
// packets are kept and handed on once the source is heard, so the caller
// loses no digit to it.
std::vector<std::string> TRTPReceiveTH::FromCaller(const TDatagram& d) {
  TakeMove();
  const auto where = [](const std::string& host, int port) { return host + ":" + std::to_string(port); };
  if (d.address == lsdphost && d.port == lsdpport) {
    if (lsourcestate == TSourceState::learned || lsourcestate == TSourceState::heldback) {
      Log("RTP Receive: Media from the SDP's " + where(lsdphost, lsdpport) + ", taking the call back from " +
          where(lhost, lport));
    }
    if (lsourcestate == TSourceState::learned) {
      // Whatever the other source keyed is not the caller's code.
      extension.clear();
      extensionreceived = false;
      firstdtmfpacket = true;
    }
    if (lsourcestate != TSourceState::confirmed) {
      lsourcestate = TSourceState::confirmed;
      lcandidates.clear();
      lheld.clear();
      if (lhost != lsdphost || lport != lsdpport) {
        lhost = lsdphost;
        lport = lsdpport;
        if (lconnectsender) lconnectsender->State()->Redirect(lhost, lport);
      }
    }
    return {d.data};
  }
  if (lsourcestate == TSourceState::learned && d.address == lhost && d.port == lport) return {d.data};
  if (lsourcestate == TSourceState::heldback && d.address == lhost && d.port == lport) {
    Hold(d.data);
    return {};
  }
  if (lsourcestate != TSourceState::learning || !IsCallPacket(d.data)) return {};
  if (d.address == lformerhost && d.port == lformerport) return {};

  const uint32_t ssrc = Be32(d.data, 8);
  const uint16_t seq = static_cast<uint16_t>((static_cast<uint8_t>(d.data[2]) << 8) | static_cast<uint8_t>(d.data[3]));
  auto c = std::find_if(lcandidates.begin(), lcandidates.end(),
                        [&](const TCandidate& x) { return x.address == d.address && x.port == d.port; });
  if (c == lcandidates.end()) {
    if (lcandidates.size() >= kMaxCandidates) {
      // A spray from many ports makes many one-packet candidates: the
      // newest of the shortest goes, so a stream under way keeps its place.
      const auto victim = std::min_element(lcandidates.begin(), lcandidates.end(), [](const auto& a, const auto& b) {
        return a.packets.size() != b.packets.size() ? a.packets.size() < b.packets.size() : a.since > b.since;
      });
      lcandidates.erase(victim);
    }
    lcandidates.push_back({d.address, d.port, ssrc, seq, ++lcandidateserial, {d.data}});
    c = std::prev(lcandidates.end());
  } else if (c->ssrc == ssrc && seq == static_cast<uint16_t>(c->seq + 1)) {
    c->seq = seq;
    c->packets.push_back(d.data);
  } else {
    // Another stream, or one out of order: its probation starts again.
    c->ssrc = ssrc;
    c->seq = seq;
    c->packets.assign(1, d.data);
  }
  if (c->packets.size() < kProbation) return {};
  Log("RTP Receive: Media from " + where(d.address, d.port) + " instead of " + where(lsdphost, lsdpport) +
      ", following it");
  lhost = d.address;
  lport = d.port;
  // The connect sound goes there already: a caller behind a NAT hears it
  // while its own packets are held back.
  if (lconnectsender) lconnectsender->State()->Redirect(lhost, lport);
  std::vector<std::string> packets = std::move(c->packets);
  lcandidates.clear();
  if (GetClock()->Now() < lholdbackend) {
    lsourcestate = TSourceState::heldback;
    for (std::string& p : packets) Hold(p);
    return {};
  }
  lsourcestate = TSourceState::learned;
  return packets;
}

void TRTPReceiveTH::Log(const std::string& text) const { WriteLog(text); }

bool TRTPReceiveTH::OpenSocket() {
  try {
    auto s = std::make_shared<TUdpSocket>();
    if (!lmcastaddr.empty()) {
      s->Bind("0.0.0.0", static_cast<uint16_t>(lport), true);
      s->JoinGroup(lmcastaddr, llocalhost);
    } else {
      s->Bind(llocalhost.empty() ? "0.0.0.0" : llocalhost, static_cast<uint16_t>(llocalport));
      s->SetBroadcast(true);
      Log("Opening RTP Port: " + std::to_string(s->LocalPort()));
    }
    RTPUDPClient = s;
    boundPort_ = s->LocalPort();
    return true;
  } catch (const ESocketError&) {
    if (!lmcastaddr.empty())
      Log("SIP RTP Client: Unable to open multicast address/port " + lmcastaddr + ":" + std::to_string(lport));
    else
      Log("SIP RTP Client: Unable to open port");
    return false;
  }
}

void TRTPReceiveTH::Execute() {
  lclthreaddb = std::make_unique<TThreadDB>();
  if (!socketOpen_) {
    lclthreaddb.reset();
    lfinished = true;
    return;
  }
  if (lsipzoneid > 0) {
    Log("RTP Receive: SIP sending page");
    StartPage(lsipzoneid, "");
  }
  if (!lconnectsoundfile.empty() && lmcastaddr.empty()) {
    const TWaveFormat in{1, 1, 44100, 88200, 2, 16};
    const TWaveFormat out{7, 1, 8000, 8000, 1, 8};
    lconnectsender = TRTPSend::CreateItRTP(
        lhost, lport, llocalport, in, out, lconnectsoundfile, 8000, "", false, 1, gSettings.SIPPREDELAY(), "0.0.0.0",
        RTPUDPClient, laudioformat == TSIPCodec::g711a ? TPCMAudioFormat::g711a : TPCMAudioFormat::g711u, false);
  }

  while (!lstopped && !ShuttingDown.load()) {
    std::optional<TDatagram> d;
    try {
      d = RTPUDPClient->ReceiveFrom(kMaxDatagram, kPoll);
    } catch (const ESocketError& e) {
      Log(std::string("SIP RTP Client: Read error ") + e.what());
      std::this_thread::sleep_for(kPoll);
    }
    // On the clock, whatever arrives: a stranger's packets must not keep
    // alive a call whose caller has gone.
    if (!TimedOut()) {
      if (lmcastaddr.empty()) {
        TakeMove();
        EndHoldBack();
      }
      if (d) ProcessPacket(*d);
    }
    if (d) ++received_;
    ReapCiscoCommands(false);
  }

  EndPage(true);
  if (lconnectsender) {
    lconnectsender->Stop();
    for (int i = 0; i < 20 && !lconnectsender->lfinished(); ++i) std::this_thread::sleep_for(20ms);
    lconnectsender->TerminateAndWait();
    lconnectsender.reset();
  }
  lmp3.reset();
  lclthreaddb.reset();
  if (RTPUDPClient) RTPUDPClient->Shutdown();
  RTPUDPClient.reset();
  lfinished = true;
}

bool TRTPReceiveTH::TimedOut() {
  if (lstopprocessingaudio) return true;
  const auto now = GetClock()->Now();
  const auto over = [&](TClock::time_point since, int limit) { return now - since > std::chrono::seconds(limit); };
  const int pageTimeout = gSettings.SIPPageTimeout();
  const int codeTimeout = gSettings.SIPCodeTimeout();
  bool fire = false;
  if (lpagestarted) {
    if (pageTimeout != 0 && over(lpagestarttime, pageTimeout)) {
      Log("RTP Receive: Page time-out, hanging up");
      fire = true;
    }
  } else if (codeTimeout != 0 && over(lcodestarttime, codeTimeout)) {
    Log("RTP Receive: Code time-out, hanging up");
    fire = true;
  }
  if (fire) {
    lhangup = true;
    lstopprocessingaudio = true;
    // The caller may have gone without a BYE: the page's end packets and
    // phone commands go out now rather than whenever the call is torn down.
    if (activepage) EndPage(false);
  }
  return fire;
}

void TRTPReceiveTH::ProcessPacket(const TDatagram& d) {
  if (lstopprocessingaudio) return;
  if (d.data.size() < kRTPHeaderSize) return;
  if (!lmcastaddr.empty()) {
    HandlePacket(d.data);
    return;
  }
  // Only the caller's media: anyone else's digits could page a zone.
  for (const std::string& p : FromCaller(d)) HandlePacket(p);
}

void TRTPReceiveTH::HandlePacket(const std::string& p) {
  // A packet whose CSRCs, extension or padding overrun it is no packet.
  if (!ReadRTPHeader(p)) return;
  const int pt = static_cast<uint8_t>(p[1]) & 0x7f;
  if (IsEventType(pt)) {
    HandleEvent(p);
    return;
  }
  if (pt != 0 && pt != 8) return;
  if (extensionreceived) EvaluateCode();
  if (activepage) ForwardAudio(p);
}

void TRTPReceiveTH::HandleEvent(const std::string& p) {
  // The event is the payload's first byte, wherever CSRCs and an extension
  // put the payload.
  const auto h = ReadRTPHeader(p);
  if (!h || h->payloadsize < 3) return;
  const uint32_t ts = Be32(p, 4);
  if (!firstdtmfpacket && ts == ldtmftimestamp) return;
  firstdtmfpacket = false;
  ldtmftimestamp = ts;
  const int event = static_cast<uint8_t>(p[h->payloadoffset]);
  if (event == 11) {
    extensionreceived = true;
    Log("DTMF code received: " + extension);
  } else {
    if (extension.size() < kMaxCode) extension += std::to_string(event);
    Log("DTMF digit received: " + std::to_string(event));
  }
}

void TRTPReceiveTH::EvaluateCode() {
  const std::string code = extension;
  extensionreceived = false;
  extension.clear();
  Log("RTP Receive: Extension received: " + code);
  {
    TQuery q("select sipcode,name from notification where sipcode<>'';");
    if (lclthreaddb->DBRunQuery(q)) {
      alertlist.clear();
      for (q.First(); !q.Eof(); q.Next())
        alertlist.push_back({q.FieldByName("name").AsString(), q.FieldByName("sipcode").AsString()});
    }
  }
  const std::string stopCode = gSettings.SIPNotifStopCode();
  const bool isAlert = code == stopCode || std::any_of(alertlist.begin(), alertlist.end(),
                                                       [&](const TSIPAlert& a) { return a.sipcode == code; });
  if (!isAlert) {
    TQuery q("select zoneid,zonename,sipcode from zone where sipcode<>'';");
    if (lclthreaddb->DBRunQuery(q)) {
      sipzonelist.clear();
      for (q.First(); !q.Eof(); q.Next())
        sipzonelist.push_back({static_cast<int>(q.FieldByName("zoneid").AsInteger()),
                               q.FieldByName("zonename").AsString(), q.FieldByName("sipcode").AsString()});
    }
    const TSIPZone* found = nullptr;
    for (const auto& z : sipzonelist)
      if (z.sipcode == code) found = &z;
    if (found) {
      Log("RTP Receive: SIP sending page to zone: " + found->zonename);
      const TSIPZone z = *found;
      StartPage(z.zoneid, z.zonename);
    }
    return;
  }
  if (gSettings.NotifEnableSIP()) {
    if (code == stopCode) Log("RTP Receive: Extension Acknowledged");
    gAlertState.SetReceivedSIPCode(code);
    if (gSettings.SIPNotifHangUp()) lhangup = true;
  } else {
    Log("RTP Receive: SIP notification disabled");
  }
}

void TRTPReceiveTH::StartPage(int zoneid, const std::string& zonename) {
  // A second code pages the new zone in place of the old one: the old
  // page's senders and phones are ended first.
  if (activepage) EndPage(false);
  const TServerSettings::Values s = gSettings.Snapshot();
  lpcuseRTP = s.SIPPCUseRTP;
  lpcRTPPort = s.SIPPCRTPPort;
  lpcUDPPort = s.SIPPCUDPPort;
  lbarixRTPPort = s.SIPBarixRTPPort;
  lbarixUDPPort = s.SIPBarixUDPPort;
  lbarixPCMPort = s.SIPBarixPCMPort;
  pagezoneid = zoneid;
  pagezonename = zonename;
  lpagestarted = true;
  lpagestarttime = GetClock()->Now();
  BuildZoneDevices(zoneid);
  activepage = true;
  pageZone_ = zoneid;
  pageActive_ = true;
  if (!lpageannouncefile.empty()) StartAnnouncement();
}

void TRTPReceiveTH::BuildZoneDevices(int zoneid) {
  Log("RTPReceive: Getting zone player list");
  zonedevices = {};
  lipmlist.clear();
  lciscosenders.clear();
  lcontainspolycommulticast = false;
  lpolycomheadersent = false;
  lfirstaudiopacket = true;
  lfirstconversion = true;
  const TServerSettings::Values s = gSettings.Snapshot();
  if (!(s.EnablePCClients || s.EnableBarix || s.EnableMultiCast || s.EnableANETD || s.EnableCisco)) return;

  std::vector<std::string> names;
  if (!ReadZonePlayerNames(*lclthreaddb, zoneid, names)) return;
  const TZonePlayersByPath players = SplitZonePlayers(names);
  const std::shared_ptr<TPCClientPlayer> pcs = gPCClientPlayer();
  for (const std::string& group : players.mcast) {
    TQuery q(
        "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast where "
        "multicastname=:multicastname;");
    q.Bind("multicastname", group);
    if (!lclthreaddb->DBRunQuery(q) || q.Eof()) continue;
    TMultiAddress m;
    m.multicastip = q.FieldByName("ipaddress").AsString();
    m.interfaceip = q.FieldByName("interfaceip").AsString();
    m.multicastport = static_cast<int>(q.FieldByName("multicastport").AsInteger());
    m.ttl = static_cast<int>(q.FieldByName("ttl").AsInteger());
    m.multicasttype = static_cast<int>(q.FieldByName("multicasttype").AsInteger());
    m.polycomchannel = static_cast<int>(q.FieldByName("polycomchannel").AsInteger());
    zonedevices.mlist.push_back(m);
  }
  for (const std::string& ciscoZone : players.cisco) {
    TQuery q(
        "select ciscozoneid,multicastaddress,multicastport,interface,ttl,volume from ciscozone where "
        "zonename=:zonename;");
    q.Bind("zonename", ciscoZone);
    if (!lclthreaddb->DBRunQuery(q) || q.Eof()) continue;
    TCiscoGroup c;
    c.ciscozoneid = static_cast<int>(q.FieldByName("ciscozoneid").AsInteger());
    c.multicastip = q.FieldByName("multicastaddress").AsString();
    c.multicastport = static_cast<int>(q.FieldByName("multicastport").AsInteger());
    c.interfaceip = q.FieldByName("interface").AsString();
    c.ttl = static_cast<int>(q.FieldByName("ttl").AsInteger());
    c.volume = static_cast<int>(q.FieldByName("volume").AsInteger());
    TQuery ph(
        "select cp.phoneip phoneip,cp.phoneuser phoneuser,cp.phonepassword phonepassword, cp.phonevolume "
        "phonevolume from ciscophonezone cpz, ciscophone cp where cpz.ciscozoneid=:ciscozoneid and "
        "cp.ciscophoneid=cpz.ciscophoneid");
    ph.Bind("ciscozoneid", c.ciscozoneid);
    if (lclthreaddb->DBRunQuery(ph))
      for (ph.First(); !ph.Eof(); ph.Next())
        c.ciscophones.push_back({ph.FieldByName("phoneip").AsString(), ph.FieldByName("phoneuser").AsString(),
                                 ph.FieldByName("phonepassword").AsString(),
                                 ph.FieldByName("phonevolume").IsNull()
                                     ? -1
                                     : static_cast<int32_t>(ph.FieldByName("phonevolume").AsInteger())});
    zonedevices.clist.push_back(std::move(c));
  }
  for (const std::string& name : players.plain) {
    if (name.rfind("DIGAC", 0) == 0) continue;
    // The first Barix device of that name, as the presence watcher keeps it.
    std::optional<BarixRec> b = BarixDevices.With([&](const TBarixDeviceList& l) -> std::optional<BarixRec> {
      for (int32_t i = 0; i < l.count && i < static_cast<int32_t>(l.devices.size()); ++i)
        if (!l.devices[i].deleted && l.devices[i].playername == name) return l.devices[i];
      return std::nullopt;
    });
    if (b) {
      // A Barix name never falls through to the PC clients.
      if (s.EnableBarix && (b->active || s.BarixSendUDPIfPingFails)) zonedevices.blist.push_back(b->playerip);
    } else if (s.EnablePCClients && pcs) {
      if (const auto ref = pcs->FindClient(name)) zonedevices.plist.push_back(ref->peeraddress);
    }
  }

  for (const auto& m : zonedevices.mlist) {
    TGroupSender g;
    try {
      g.socket = std::make_unique<TUdpSocket>();
      g.socket->SetMulticastTtl(EffectiveMulticastTTL(m.ttl));
      g.socket->SetMulticastLoop(true);
      if (!m.interfaceip.empty()) g.socket->SetMulticastInterface(m.interfaceip);
    } catch (const ESocketError& e) {
      Log(std::string("Error sending multicast: ") + e.what());
      continue;
    }
    g.group = m.multicastip;
    g.port = m.multicastport;
    g.tag = m.polycomchannel >= 1 ? m.polycomchannel + 25 : 0;
    if (g.tag) lcontainspolycommulticast = true;
    lipmlist.push_back(std::move(g));
  }
  if (lcontainspolycommulticast) SendPolycomAlert(false);

  for (const auto& c : zonedevices.clist) {
    // The phones are told to listen on their own threads: a phone slow to
    // answer must not hold up the caller's audio.
    for (const auto& phone : c.ciscophones)
      lciscocommands.push_back(TCiscoCommandThread::CreateStart(phone.ciscoip, c.multicastip, c.multicastport,
                                                                phone.volume == -1 ? c.volume : phone.volume,
                                                                phone.username, phone.password));
    TGroupSender g;
    try {
      g.socket = std::make_unique<TUdpSocket>();
      g.socket->SetMulticastTtl(kDefaultMulticastTTL);
      g.socket->SetMulticastLoop(true);
      if (!c.interfaceip.empty()) g.socket->SetMulticastInterface(c.interfaceip);
    } catch (const ESocketError& e) {
      Log(std::string("Error sending multicast: ") + e.what());
      continue;
    }
    g.group = c.multicastip;
    g.port = c.multicastport;
    lciscosenders.push_back(std::move(g));
  }
}

void TRTPReceiveTH::SendPolycomAlert(bool end) {
  lpolycomtimestamp = randombytes_uniform(1000000);
  Log(end ? "Sending Polycom Alert Stop Packets" : "Sending Polycom Alert Start Packets");
  const int passes = end ? kPolycomEndPasses : kPolycomStartPasses;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < passes; ++n) {
    if (!end && lstopped) break;
    for (auto& g : lipmlist) {
      if (!g.tag) continue;
      TBytes pkt = BuildPolycomHeader(g.tag);
      if (end && !pkt.empty()) pkt[0] = 255;
      try {
        g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), ToString(pkt));
      } catch (const ESocketError& e) {
        Log(std::string("Error sending multicast: ") + e.what());
      }
    }
    std::this_thread::sleep_until(start + (n + 1) * kPolycomPass);
  }
  if (!end) lpolycomheadersent = true;
}

void TRTPReceiveTH::StartAnnouncement() {
  const TPCMAudioFormat format = laudioformat == TSIPCodec::g711a ? TPCMAudioFormat::g711a : TPCMAudioFormat::g711u;
  const TWaveFormat in{1, 1, 44100, 88200, 2, 16};
  const TWaveFormat out{7, 1, 8000, 8000, 1, 8};
  std::vector<TRTPMulticastRec> groups;
  for (size_t i = 0; i < lipmlist.size(); ++i) {
    TRTPMulticastRec r;
    r.host = lipmlist[i].group;
    r.port = lipmlist[i].port;
    r.polycomchannel = lipmlist[i].tag;
    r.interfaceip = zonedevices.mlist[i].interfaceip;
    r.ttl = EffectiveMulticastTTL(zonedevices.mlist[i].ttl);
    groups.push_back(r);
  }
  if (!groups.empty())
    lannouncesenders.push_back(
        TRTPSend::CreateMultiple(groups, in, out, lpageannouncefile, 2000, format, false, false));
  if (!zonedevices.blist.empty() && lsipbarixformat == 1) {
    std::vector<TRTPMulticastRec> barix;
    for (const auto& ip : zonedevices.blist) {
      TRTPMulticastRec r;
      r.host = ip;
      r.port = lbarixRTPPort;
      barix.push_back(r);
    }
    lannouncesenders.push_back(TRTPSend::CreateMultiple(barix, in, out, lpageannouncefile, 500, format, false, false));
  }
  // The caller's audio continues the stream of the last one started.
  if (!lannouncesenders.empty()) lrtpsendpagesound = std::move(lannouncesenders.back()), lannouncesenders.pop_back();
}

void TRTPReceiveTH::SendTo(const std::string& host, int port, const std::string& data) {
  try {
    RTPUDPClient->SendTo(host, static_cast<uint16_t>(port), data);
  } catch (const ESocketError& e) {
    Log("RTP Receive: Error sending to " + host + ": " + e.what());
  }
}

void TRTPReceiveTH::SendPieces(const std::string& data, const std::vector<std::string>& hosts, int port,
                               size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    const std::string part = data.substr(at, piece);
    for (const auto& h : hosts) SendTo(h, port, part);
  }
}

void TRTPReceiveTH::ForwardAudio(std::string packet) {
  if (lrtpsendpagesound) {
    if (!lrtpsendpagesound->wavfinished()) return;
    const uint32_t ts = Be32(packet, 4);
    if (lfirstaudiopacket) {
      const auto& st = lrtpsendpagesound->State();
      // The sender leaves the number and time stamp its next packet would have.
      lcseq = static_cast<uint16_t>(st->lastcseq.load());
      ltimestamp = st->lasttimestamp.load();
      lsourceid = st->lastsourceid.load();
      lfirstaudiopacket = false;
    } else {
      ++lcseq;
      ltimestamp += ts - lastaudiotimestamp;
    }
    lastaudiotimestamp = ts;
    PutBe16(packet, 2, lcseq);
    PutBe32(packet, 4, ltimestamp);
    PutBe32(packet, 8, lsourceid);
  }
  // Only the payload is re-coded or amplified: the header, its CSRCs and
  // extension and the padding go out as the caller sent them.
  const auto header = ReadRTPHeader(packet);
  if (!header) return;
  const size_t payloadBegin = header->payloadoffset;
  const size_t payloadEnd = payloadBegin + header->payloadsize;
  ++lpacketnum;
  ++forwarded_;
  const bool log = lpacketnum % 50 == 0;
  const int pt = static_cast<uint8_t>(packet[1]) & 0x7f;
  const bool alaw = pt == 8;

  // What the u-law outputs get: an A-law call is re-coded, not mislabelled.
  std::string ulaw = packet;
  if (alaw) {
    ulaw[1] = static_cast<char>((static_cast<uint8_t>(packet[1]) & 0x80) | 0);
    for (size_t i = payloadBegin; i < payloadEnd; ++i)
      ulaw[i] = static_cast<char>(ULawEncodeSample(ALawDecodeSample(static_cast<uint8_t>(packet[i]))));
  }
  const std::string gained =
      !alaw && lpageamplification != 0 ? ToString(AdjustULawPayloadGain(ToBytes(packet), lpageamplification)) : packet;
  const std::string ulawGained = alaw ? ulaw : gained;

  const TBytes previous = llastpacket;
  for (auto& g : lipmlist) {
    try {
      if (g.tag == 0) {
        g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), gained);
        if (log)
          Log("RTP Receive: Forwarding call to multicast.  Sending to address: " + g.group +
              " Port: " + std::to_string(g.port));
      } else if (lpolycomheadersent) {
        TBytes prev = previous;
        const TBytes out = BuildPolycomTransmitPacket(ToBytes(ulaw), prev, g.tag, lpolycomtimestamp);
        g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), ToString(out));
        if (log)
          Log("RTP Receive: Transforming multicast packets to Polycom format. Sending to address: " + g.group +
              " Port: " + std::to_string(g.port) + " Channel: " + std::to_string(g.tag));
      }
    } catch (const ESocketError& e) {
      Log(std::string("Error sending multicast: ") + e.what());
    }
  }
  lpolycomtimestamp += static_cast<uint32_t>(previous.size());
  llastpacket.assign(ulaw.begin() + static_cast<std::ptrdiff_t>(payloadBegin),
                     ulaw.begin() + static_cast<std::ptrdiff_t>(payloadEnd));

  for (auto& g : lciscosenders) {
    try {
      g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), packet);
    } catch (const ESocketError& e) {
      Log(std::string("Error sending multicast: ") + e.what());
    }
    if (log) Log("RTP Receive: Forwarding call to multicast");
  }

  if (lpcuseRTP)
    for (const auto& h : zonedevices.plist) SendTo(h, lpcRTPPort, packet);
  if (lsipbarixformat == 1)
    for (const auto& h : zonedevices.blist) SendTo(h, lbarixRTPPort, ulawGained);

  const bool pcMp3 = !lpcuseRTP && !zonedevices.plist.empty();
  const bool barixMp3 = lsipbarixformat == 0 && !zonedevices.blist.empty();
  const bool barixPcm = lsipbarixformat == 2 && !zonedevices.blist.empty();
  if (!pcMp3 && !barixMp3 && !barixPcm) return;
  if (payloadBegin == payloadEnd) {
    Log("RTP Receive: Packet Too Short");
    return;
  }
  if (lfirstconversion && !zonedevices.blist.empty()) {
    Log("Received first audio packet for PCM conversion");
    Log("Sending to " + std::to_string(zonedevices.blist.size()) + " devices");
  }
  std::vector<int16_t> pcm;
  pcm.reserve(payloadEnd - payloadBegin);
  for (size_t i = payloadBegin; i < payloadEnd; ++i) {
    const uint8_t c = static_cast<uint8_t>(packet[i]);
    pcm.push_back(alaw ? ALawDecodeSample(c) : ULawDecodeSample(c));
  }
  if (pcMp3 || barixMp3) {
    // Whichever output needs MP3 gets an encoder, whatever the Barix format.
    if (!lmp3) lmp3 = std::make_unique<TLiveMp3Encoder>();
    const std::string mp3 = lmp3->Encode(pcm);
    if (!mp3.empty()) {
      if (pcMp3) SendPieces(mp3, zonedevices.plist, lpcUDPPort, kPiece);
      if (barixMp3) SendPieces(mp3, zonedevices.blist, lbarixUDPPort, kPiece);
    }
  }
  if (barixPcm) {
    if (lfirstconversion) {
      Log("Converted first packet to PCM.  Sending audio data");
      for (const auto& h : zonedevices.blist) Log("Sending PCM paging audio to: " + h);
    }
    std::string be(pcm.size() * 2, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) {
      const uint16_t v = static_cast<uint16_t>(pcm[i]);
      be[2 * i] = static_cast<char>(v >> 8);
      be[2 * i + 1] = static_cast<char>(v & 0xff);
    }
    SendPieces(be, zonedevices.blist, lbarixPCMPort, kPiece);
  }
  lfirstconversion = false;
}

void TRTPReceiveTH::ReapCiscoCommands(bool wait) {
  const auto now = std::chrono::steady_clock::now;
  const auto deadline = now() + kCiscoBudget;
  const auto startsDone = [&] {
    return std::all_of(lciscoretiring.begin(), lciscoretiring.end(), [](const auto& c) { return c->finished(); });
  };
  if (!lciscostops.empty()) {
    while (wait && !startsDone() && now() < deadline) std::this_thread::sleep_for(20ms);
    // A phone that never answered its start still gets its stop in time.
    if (wait || startsDone() || now() - lciscostopsince > kCiscoBudget) {
      for (const auto& phone : lciscostops)
        lciscoretiring.push_back(TCiscoCommandThread::CreateStop(phone.ciscoip, phone.username, phone.password));
      lciscostops.clear();
    }
  }
  if (wait) {
    while (now() < deadline && !startsDone()) std::this_thread::sleep_for(20ms);
    // Past the budget the commands are asked to end and joined.
    lciscoretiring.clear();
    return;
  }
  if (lciscostops.empty()) std::erase_if(lciscoretiring, [](const auto& c) { return c->finished(); });
}

void TRTPReceiveTH::EndPage(bool final) {
  if (lcontainspolycommulticast && lpolycomheadersent) SendPolycomAlert(true);
  if (lrtpsendpagesound) lannouncesenders.push_back(std::move(lrtpsendpagesound));
  for (auto& s : lannouncesenders) {
    s->Stop();
    s->TerminateAndWait();
  }
  lannouncesenders.clear();
  for (auto& c : lciscocommands) {
    c->SetStopped();
    lciscoretiring.push_back(std::move(c));
  }
  lciscocommands.clear();
  for (const auto& c : zonedevices.clist)
    for (const auto& phone : c.ciscophones) lciscostops.push_back(phone);
  lciscostopsince = std::chrono::steady_clock::now();
  ReapCiscoCommands(final);
  lipmlist.clear();
  lciscosenders.clear();
  zonedevices = {};
  lcontainspolycommulticast = false;
  lpolycomheadersent = false;
  activepage = false;
  pageActive_ = false;
}
