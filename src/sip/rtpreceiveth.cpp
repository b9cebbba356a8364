#include "sip/rtpreceiveth.h"

#include <lame/lame.h>
#include <soxr.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"
#include "playback/belloutputs.h"
#include "playback/pagedevices.h"
#include "playback/pcclientplayer.h"
#include "playback/rtpheader.h"
#include "playback/rtpsend.h"
#include "platform/realtime.h"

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
// Datagrams still read once the call is over: more than a hang-up right
// after a code leaves, a bound against a flood.
constexpr size_t kMaxFinish = 256;
// How long the end of a call waits for the receiver to give its port up.
constexpr auto kReleaseBound = 2s;
// A page whose caller has sent no RTP for this long is over: the phone has
// gone (Wi-Fi, a NAT mapping that expired, a soft phone that crashed)
// without a BYE, and the extension would refuse every other caller until
// the page time-out. Phones send RTP, or comfort noise, through a pause.
constexpr auto kCallerSilence = 30s;

// How the page's holds name its devices (playback/pagedevices.h): a zone's
// Cisco group by its address and port too, so zones that share one share it.
std::string GroupKey(const std::string& group, int port) { return GroupDeviceKey(group, port); }
std::string PolycomKey(const std::string& group, int port, int channel) {
  return PolycomDeviceKey(group, port, channel);
}
std::string CiscoKey(const std::string& phone) { return CiscoPhoneDeviceKey(phone); }
const std::string kBarixKind = "barix";
const std::string kPCKind = "pc";
std::string HostKey(const std::string& kind, const std::string& host) { return HostDeviceKey(kind, host); }
bool Among(const std::vector<std::string>* only, const std::string& key) {
  return !only || std::find(only->begin(), only->end(), key) != only->end();
}

// The last command given to each Cisco phone by a page: the next one goes
// after it, so a phone hears a page's stop before the next page's start
// and never the other way round. A phone is as many as the phone table
// has rows.
std::mutex gPhoneOrderLock;
std::map<std::string, std::shared_ptr<const TCiscoCommandState>> gPhoneLastCommand;

template <class TCreate>
std::unique_ptr<TCiscoCommandThread> InPhoneOrder(const std::string& phone, TCreate create) {
  std::lock_guard<std::mutex> g(gPhoneOrderLock);
  auto& last = gPhoneLastCommand[phone];
  std::unique_ptr<TCiscoCommandThread> c = create(last);
  last = c->State();
  return c;
}

void PutBe32(std::string& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
void PutBe16(std::string& p, size_t at, uint16_t v) {
  p[at] = static_cast<char>(v >> 8);
  p[at + 1] = static_cast<char>(v & 0xff);
}

std::string ToString(const TBytes& b) { return std::string(b.begin(), b.end()); }

bool IsDottedAddress(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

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
  t->thread_ = std::thread([r = t.get()] { r->Execute(); });
  return t;
}

TRTPReceiveTH::TRTPReceiveTH(const TSIPCallReceiverParams& p)
    : lmcastaddr(p.mcastaddr == "0.0.0.0" ? std::string() : p.mcastaddr),
      lport(p.port),
      llocalport(p.localport),
      llocalhost(p.localhost),
      lhost(p.host),
      lsource(p.host, p.port, GetClock()->MonoNow()),
      ltelephoneevent(p.telephoneevent > 0 ? p.telephoneevent : 0),
      laudiopt(p.audiopt >= 96 && p.audiopt <= 127 ? p.audiopt : 0),
      lsipzoneid(p.sipzoneid),
      lconnectsoundfile(p.connectsoundfile),
      lpageannouncefile(p.pageannouncefile),
      lpageamplification(p.pageamplification),
      laudioformat(p.audioformat),
      lsipbarixformat(gSettings.SIPBarixFormat()),
      // The caller's time to key runs from the answer.
      lcodestarttime(GetClock()->MonoNow()) {
  lsource.SetTelephoneEvent(ltelephoneevent);
}

TRTPReceiveTH::~TRTPReceiveTH() {
  // Whatever of the caller is still to be played is cut: the extension or
  // the program is going.
  lcut = true;
  Stop();
  GetClock()->Wake();
  if (thread_.joinable()) thread_.join();
}

void TRTPReceiveTH::Stop() { lstopped = true; }

void TRTPReceiveTH::CallEnded() {
  Stop();
  // The thread lets the port go within a turn of its loop (the Polycom end
  // packets of a page that just timed out may hold it a moment); past the
  // bound the extension goes on without it.
  std::unique_lock<std::mutex> g(releaseLock_);
  releaseCv_.wait_for(g, kReleaseBound, [this] { return portReleased_; });
}

void TRTPReceiveTH::ReleasePort() {
  {
    std::lock_guard<std::mutex> g(releaseLock_);
    if (portReleased_) return;
  }
  // The connect sound goes to a caller who has gone, from this socket.
  StopConnectSound();
  {
    // The port is given up whole: nothing else keeps the socket.
    std::lock_guard<std::mutex> g(moveLock_);
    lguarded.reset();
    lguardedfilter.reset();
  }
  if (RTPUDPClient) RTPUDPClient->Shutdown();
  RTPUDPClient.reset();
  // What is still paged goes to the zone's PC clients and Barix devices
  // from a port of its own.
  if (lmcastaddr.empty()) {
    try {
      RTPUDPClient = std::make_shared<TUdpSocket>();
    } catch (const ESocketError& e) {
      Log(std::string("SIP RTP Client: No socket for the rest of the page: ") + e.what());
    }
  }
  {
    std::lock_guard<std::mutex> g(releaseLock_);
    portReleased_ = true;
  }
  releaseCv_.notify_all();
}

void TRTPReceiveTH::MoveMedia(const TSIPCallMedia& media) {
  std::lock_guard<std::mutex> g(moveLock_);
  pendingMove_ = media;
  // Media the port's filter drops: the new stream's first packets must
  // reach the thread, which decides at its next turn whose they are.
  if (!lguarded) return;
  const bool taken = std::any_of(lguardedfilter->senders.begin(), lguardedfilter->senders.end(), [&](const TUdpSender& s) {
    return s.address == media.host && (s.port == 0 || s.port == media.port);
  });
  if (taken) return;
  try {
    lguarded->SetReceiveFilter(std::nullopt);
  } catch (const ESocketError&) {
  }
  lguarded.reset();
  lguardedfilter.reset();
  lfilterlifted = true;
}

void TRTPReceiveTH::KeyPressed(int event) {
  std::lock_guard<std::mutex> g(moveLock_);
  // A code is a few keys; a peer that sends hundreds between two turns of
  // the loop is not heard further.
  if (pendingKeys_.size() < kMaxCode) pendingKeys_.push_back(event);
}

void TRTPReceiveTH::TakeKeys() {
  std::vector<int> keys;
  {
    std::lock_guard<std::mutex> g(moveLock_);
    keys.swap(pendingKeys_);
  }
  for (const int k : keys) {
    if (lstopprocessingaudio) return;
    larrival = GetClock()->MonoNow();
    KeyEvent(k, true);
  }
}

// A re-INVITE that names other media moves the caller's source there, and
// the new stream is won as the first one was; one that names the same (a
// session refresh, a hold, a resume) leaves the source the call has settled
// on, which behind a NAT is not the SDP's.
void TRTPReceiveTH::TakeMove() {
  std::optional<TSIPCallMedia> move;
  {
    std::lock_guard<std::mutex> g(moveLock_);
    move.swap(pendingMove_);
  }
  if (!move) return;
  const int audiopt = move->audiopt >= 96 && move->audiopt <= 127 ? move->audiopt : 0;
  const bool formatChanged = move->codec != laudioformat || audiopt != laudiopt;
  ltelephoneevent = move->telephoneevent;
  laudiopt = audiopt;
  laudioformat = move->codec;
  lsource.SetTelephoneEvent(ltelephoneevent);
  Act(lsource.Move(move->host, move->port, GetClock()->MonoNow()));
  FollowCaller();
  // Every packet to the caller is in the format the call agreed last: a
  // connect sound still playing starts again in the new one, and one that
  // waited for the caller's media (an offer first made in our answer)
  // starts now.
  if (!lconnectstarted || (formatChanged && lconnectsender && !lconnectsender->wavfinished())) StartConnectSound();
}

bool TRTPReceiveTH::MediaKnown() const {
  return !lhost.empty() && lhost != "0.0.0.0" && lport > 0 && lport <= 65535;
}

void TRTPReceiveTH::StartConnectSound() {
  if (lconnectsoundfile.empty() || !lmcastaddr.empty() || !MediaKnown()) return;
  StopConnectSound();
  const TWaveFormat in{1, 1, 44100, 88200, 2, 16};
  const TWaveFormat out{7, 1, 8000, 8000, 1, 8};
  lconnectsender = TRTPSend::CreateItRTP(
      lhost, lport, llocalport, in, out, lconnectsoundfile, 8000, "", false, 1, gSettings.SIPPREDELAY(), "0.0.0.0",
      RTPUDPClient, laudioformat == TSIPCodec::g711a ? TPCMAudioFormat::g711a : TPCMAudioFormat::g711u, false,
      laudiopt);
  lconnectstarted = true;
}

void TRTPReceiveTH::StopConnectSound() {
  if (!lconnectsender) return;
  lconnectsender->Stop();
  for (int i = 0; i < 20 && !lconnectsender->lfinished(); ++i) std::this_thread::sleep_for(20ms);
  lconnectsender->TerminateAndWait();
  lconnectsender.reset();
}

void TRTPReceiveTH::FollowCaller() {
  if (lsource.Host() == lhost && lsource.Port() == lport) return;
  lhost = lsource.Host();
  lport = lsource.Port();
  // A caller behind a NAT hears the connect sound while its own packets
  // are still held back.
  if (lconnectsender) lconnectsender->State()->Redirect(lhost, lport);
}

void TRTPReceiveTH::Act(const std::vector<std::string>& packets) {
  // The packets come from the caller's source, which says when each came.
  const std::vector<TClock::mono_point> arrivals = lsource.Arrivals();
  for (size_t i = 0; i < packets.size(); ++i) {
    if (lstopprocessingaudio) return;
    larrival = i < arrivals.size() ? arrivals[i] : GetClock()->MonoNow();
    HandlePacket(packets[i]);
  }
}

bool TRTPReceiveTH::IsEventType(int pt) const { return IsTelephoneEventType(pt, ltelephoneevent); }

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

std::optional<TUdpReceiveFilter> TRTPReceiveTH::CallerFilter() const {
  if (!lmcastaddr.empty()) return std::nullopt;
  const TUdpSender sdp{lsource.SdpHost(), static_cast<uint16_t>(lsource.SdpPort())};
  switch (lsource.State()) {
    case TCallerSource::TState::confirmed:
      // The SDP's own spoke: nothing else is heard until a re-INVITE.
      return TUdpReceiveFilter{{sdp}, std::nullopt, 0};
    case TCallerSource::TState::learned: {
      // The learned source, its stream from wherever a NAT moves it (the
      // SSRC, the RTP header's third word), and the SDP's own, which may
      // still take the call back.
      TUdpReceiveFilter f{{{lsource.Host(), static_cast<uint16_t>(lsource.Port())}}, lsource.StreamSsrc(), 8};
      if (IsDottedAddress(sdp.address) && sdp.address != "0.0.0.0") f.senders.push_back(sdp);
      return f;
    }
    default:
      return std::nullopt;
  }
}

void TRTPReceiveTH::GuardPort() {
  if (!RTPUDPClient || !lmcastaddr.empty()) return;
  std::optional<TUdpReceiveFilter> want;
  {
    std::lock_guard<std::mutex> g(moveLock_);
    if (lfilterlifted) {
      lfilterlifted = false;
      lfilter.reset();
    }
    // A move waiting to be taken may open the contest again.
    if (!pendingMove_) want = CallerFilter();
  }
  if (want == lfilter) {
    if (!lfilter && lraised) {
      RunInOrdinaryClass();
      lraised = false;
    }
    return;
  }
  // Never above the bells while a stranger's datagram can reach the socket:
  // lowered before the filter is lifted, raised after it is set.
  if (lraised) {
    RunInOrdinaryClass();
    lraised = false;
  }
  {
    std::lock_guard<std::mutex> g(moveLock_);
    if (pendingMove_) want.reset();
    try {
      RTPUDPClient->SetReceiveFilter(want);
      lfilter = want;
    } catch (const ESocketError& e) {
      // The port stays open to everyone, and the thread in the ordinary class.
      if (!lfilterfailed) Log(std::string("SIP RTP Client: Unable to filter the caller's port: ") + e.what());
      lfilterfailed = true;
      want.reset();
      lfilter.reset();
      try {
        RTPUDPClient->SetReceiveFilter(std::nullopt);
      } catch (const ESocketError&) {
      }
    }
    lguarded = lfilter ? RTPUDPClient : nullptr;
    lguardedfilter = lfilter;
  }
  if (lfilter) {
    // A live page's audio and the digits that start it or an alarm.
    RequestRealtimeScheduling("RTPReceiveTH", kRealtimeUrgentPriority);
    lraised = true;
  }
}

void TRTPReceiveTH::Execute() {
  tid_ = static_cast<int>(::gettid());
  // Whoever started the thread, anyone's datagrams reach it until the
  // caller's source is settled (GuardPort).
  RunInOrdinaryClass();
  lclthreaddb = std::make_unique<TThreadDB>();
  if (!socketOpen_) {
    lclthreaddb.reset();
    ReleasePort();
    lfinished = true;
    return;
  }
  if (lsipzoneid > 0) {
    Log("RTP Receive: SIP sending page");
    lcodekeyed = GetClock()->MonoNow();
    StartPage(lsipzoneid, "");
  }
  // Only once the caller's media is known: an INVITE without an offer
  // names it in the ACK (TakeMove starts the sound then).
  StartConnectSound();

  while (!lstopped && !ShuttingDown.load()) {
    std::optional<TDatagram> d;
    // Kept packets go at their own pace: the wait ends when the next is due.
    auto wait = kPoll;
    if (lmcastaddr.empty()) {
      const auto next = lsource.NextDue();
      if (next != TClock::mono_point::max())
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - GetClock()->MonoNow()), 1ms, kPoll);
    }
    try {
      d = RTPUDPClient->ReceiveFrom(kMaxDatagram, wait);
    } catch (const ESocketError& e) {
      Log(std::string("SIP RTP Client: Read error ") + e.what());
      std::this_thread::sleep_for(kPoll);
    }
    // On the clock, whatever arrives: a stranger's packets must not keep
    // alive a call whose caller has gone.
    if (!TimedOut()) {
      if (lmcastaddr.empty()) {
        TakeMove();
        Act(lsource.Due(GetClock()->MonoNow()));
        TakeKeys();
      }
      if (d) ProcessPacket(*d);
    }
    if (d) ++received_;
    GuardPort();
    FollowHolds();
    ReapPolycomRestarts(false);
    ReapCiscoCommands(false);
  }

  if (lstopped && !lcut) Finish();
  ReleasePort();
  EndPage(true);
  StopConnectSound();
  lmp3.reset();
  lclthreaddb.reset();
  RTPUDPClient.reset();
  lfinished = true;
}

// The call is over. What the socket still holds came before the hang-up
// and counts (a stop code keyed, then the phone put down); then the port
// is given up for the extension's next call, and what the caller's source
// still keeps (a caller behind a NAT hanging up within the hold-back, or
// still behind) is played out on this thread.
void TRTPReceiveTH::Finish() {
  if (lstopprocessingaudio || !lmcastaddr.empty()) return;
  for (size_t n = 0; n < kMaxFinish && !lstopprocessingaudio; ++n) {
    std::optional<TDatagram> d;
    try {
      d = RTPUDPClient->ReceiveFrom(kMaxDatagram, 0ms);
    } catch (const ESocketError& e) {
      Log(std::string("SIP RTP Client: Read error ") + e.what());
    }
    if (!d) break;
    ProcessPacket(*d);
    ++received_;
  }
  ReleasePort();
  // The kept packets act as they would have live: a code pages, and a
  // page hears the caller's words at their own pace, since a zone's jitter
  // buffer drops what comes in one burst. Until a page runs nobody waits
  // for the pace, and the keys act at once.
  ltail = true;
  const auto clock = GetClock();
  lsource.EndHoldBack(clock->MonoNow());
  for (;;) {
    if (lcut || ShuttingDown.load() || TimedOut()) break;
    // Taken over, the rest of the kept words goes nowhere: what the caller
    // keyed in them still acts, at once.
    FollowHolds();
    ReapCiscoCommands(false);
    TakeKeys();
    const auto now = clock->MonoNow();
    Act(activepage ? lsource.Due(now) : lsource.HandOnNext(now));
    const auto next = lsource.NextDue();
    if (next == TClock::mono_point::max()) break;
    // A cut, or a new page asking for the zone, ends the wait for the next word.
    if (activepage)
      clock->SleepUntilMono(next, [this] {
        return lcut.load() || ShuttingDown.load() || (lhold && lhold->Changed());
      });
  }
  ltail = false;
  if (lcut || ShuttingDown.load()) return;
  // A code keyed last, with nothing of the caller left to page, pages
  // nothing; a notification code still acts.
  lending = true;
  TakeKeys();
  if (extensionreceived && !lstopprocessingaudio) EvaluateCode();
}

bool TRTPReceiveTH::TimedOut() {
  if (lstopprocessingaudio) return true;
  const auto now = GetClock()->MonoNow();
  const auto over = [&](TClock::mono_point since, int limit) { return now - since > std::chrono::seconds(limit); };
  const int pageTimeout = gSettings.SIPPageTimeout();
  const int codeTimeout = gSettings.SIPCodeTimeout();
  bool fire = false;
  if (lpagestarted) {
    if (pageTimeout != 0 && over(lpagestarttime, pageTimeout)) {
      Log("RTP Receive: Page time-out, hanging up");
      fire = true;
    } else if (lmcastaddr.empty() && !ltail && !lstopped &&
               now - std::max(lcallerheard, lpagestarttime) > kCallerSilence) {
      Log("RTP Receive: No audio from the caller for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCallerSilence).count()) +
          " seconds, hanging up");
      fire = true;
    }
  } else if (codeTimeout != 0 && over(lcodestarttime, codeTimeout)) {
    Log("RTP Receive: Code time-out, hanging up");
    fire = true;
  }
  // An alert takes its zones, as it silences their bells: the page ends and
  // the call with it, since it pages that one zone.
  if (int alert = 0; activepage && gAlertState.ZoneTaken(pagezoneid, &alert)) {
    Log("RTP Receive: Zone " + std::to_string(pagezoneid) + " is taken by the alert of notification " +
        std::to_string(alert) + "; the page ends, hanging up");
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
    larrival = GetClock()->MonoNow();
    HandlePacket(d.data);
    return;
  }
  // Only the caller's media: anyone else's digits could page a zone.
  TakeMove();
  std::string data = d.data;
  // Audio at the dynamic type the offer gave G.711 is read as its static
  // type from here on, so every later step knows it as audio.
  if (laudiopt > 0 && (static_cast<uint8_t>(data[1]) & 0x7f) == laudiopt)
    data[1] = static_cast<char>((static_cast<uint8_t>(data[1]) & 0x80) | (laudioformat == TSIPCodec::g711a ? 8 : 0));
  const TCallerSource::TTaken taken = lsource.Take(d.address, d.port, data, GetClock()->MonoNow());
  if (taken.takenBack) {
    // Whatever the other source keyed is not the caller's code.
    extension.clear();
    extensionreceived = false;
    firstdtmfpacket = true;
  }
  FollowCaller();
  Act(taken.packets);
}

void TRTPReceiveTH::HandlePacket(const std::string& p) {
  // Read once here for every later step. A packet whose CSRCs, extension
  // or padding overrun it is no packet.
  const auto h = ReadRTPHeader(p);
  if (!h) return;
  // Whatever the caller sends shows it is still there: audio, comfort
  // noise or a key.
  lcallerheard = GetClock()->MonoNow();
  if (IsEventType(h->payloadtype)) {
    HandleEvent(p, *h);
    return;
  }
  if (h->payloadtype != 0 && h->payloadtype != 8) return;
  if (extensionreceived) EvaluateCode();
  if (FollowHolds() || !activepage) return;
  ForwardAudio(p, *h);
}

// A code acts once its "#" is let go (the event's end packet): a phone with
// silence suppression may send nothing, or only comfort noise, after it.
// Without an end packet the next audio packet or key press acts instead.
void TRTPReceiveTH::HandleEvent(const std::string& p, const TRTPHeader& h) {
  // The event is the payload's first byte, wherever CSRCs and an extension
  // put the payload.
  if (h.payloadsize < 3) return;
  const uint32_t ts = h.timestamp;
  const int event = static_cast<uint8_t>(p[h.payloadoffset]);
  const bool end = (static_cast<uint8_t>(p[h.payloadoffset + 1]) & 0x80) != 0;
  if (!firstdtmfpacket && ts == ldtmftimestamp) {
    if (end && event == 11 && extensionreceived) EvaluateCode();
    return;
  }
  firstdtmfpacket = false;
  ldtmftimestamp = ts;
  KeyEvent(event, end);
}

void TRTPReceiveTH::KeyEvent(int event, bool end) {
  if (extensionreceived) EvaluateCode();
  if (event == 11) {
    extensionreceived = true;
    lcodekeyed = larrival;
    Log("DTMF code received: " + extension);
    if (end) EvaluateCode();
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
    if (found && lending) {
      Log("RTP Receive: The call ended, no page to zone: " + found->zonename);
    } else if (found) {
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
  lpagestarttime = GetClock()->MonoNow();
  BuildZoneDevices(zoneid);
  // The page keyed last plays on the devices it shares with others: they
  // go on on the rest. Keyed when its '#' came, however long the caller's
  // audio was held back before it was acted on.
  lhold = TPageDeviceHold::Take(
      "the page to zone " + std::to_string(zoneid) + (zonename.empty() ? "" : " (" + CutForLog(zonename) + ")") +
          " of the call from " + CutForLog(lhost) + ":" + std::to_string(lport),
      PageDevices(), lcodekeyed);
  if (lcontainspolycommulticast) SendPolycomAlert(false);
  StartCiscoPhones();
  activepage = true;
  pageZone_ = zoneid;
  pageActive_ = true;
  if (!lpageannouncefile.empty()) StartAnnouncement();
}

TSIPPlayerList ReadSIPZoneDevices(TThreadDB& db, int zoneid) {
  TSIPPlayerList zonedevices;
  const TServerSettings::Values s = gSettings.Snapshot();
  if (!(s.EnablePCClients || s.EnableBarix || s.EnableMultiCast || s.EnableANETD || s.EnableCisco)) return zonedevices;

  std::vector<std::string> names;
  if (!ReadZonePlayerNames(db, zoneid, names)) return zonedevices;
  const TZonePlayersByPath players = SplitZonePlayers(names);
  const std::shared_ptr<TPCClientPlayer> pcs = gPCClientPlayer();
  for (const std::string& group : players.mcast) {
    TQuery q(
        "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast where "
        "multicastname=:multicastname;");
    q.Bind("multicastname", group);
    if (!db.DBRunQuery(q) || q.Eof()) continue;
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
    if (!db.DBRunQuery(q) || q.Eof()) continue;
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
    if (db.DBRunQuery(ph))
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
  return zonedevices;
}

std::vector<std::string> ZoneDeviceKeys(const TSIPPlayerList& devices) {
  std::vector<std::string> keys;
  for (const auto& m : devices.mlist)
    keys.push_back(m.polycomchannel >= 1 ? PolycomKey(m.multicastip, m.multicastport, m.polycomchannel)
                                         : GroupKey(m.multicastip, m.multicastport));
  for (const auto& c : devices.clist) {
    keys.push_back(GroupKey(c.multicastip, c.multicastport));
    for (const auto& phone : c.ciscophones) keys.push_back(CiscoKey(phone.ciscoip));
  }
  for (const auto& h : devices.blist) keys.push_back(HostKey(kBarixKind, h));
  for (const auto& h : devices.plist) keys.push_back(HostKey(kPCKind, h));
  return keys;
}

void TRTPReceiveTH::BuildZoneDevices(int zoneid) {
  Log("RTPReceive: Getting zone player list");
  lipmlist.clear();
  lciscosenders.clear();
  lcontainspolycommulticast = false;
  lpolycomheadersent = false;
  lfirstaudiopacket = true;
  lfirstconversion = true;
  zonedevices = ReadSIPZoneDevices(*lclthreaddb, zoneid);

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
    g.key = g.tag ? PolycomKey(g.group, g.port, m.polycomchannel) : GroupKey(g.group, g.port);
    if (g.tag) lcontainspolycommulticast = true;
    lipmlist.push_back(std::move(g));
  }
  for (const auto& c : zonedevices.clist) {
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
    g.key = GroupKey(g.group, g.port);
    lciscosenders.push_back(std::move(g));
  }
}

std::vector<std::string> TRTPReceiveTH::PageDevices() const { return ZoneDeviceKeys(zonedevices); }

std::vector<std::string> ReadZoneDeviceKeys(TThreadDB& db, int zoneid) {
  return ZoneDeviceKeys(ReadSIPZoneDevices(db, zoneid));
}

void TRTPReceiveTH::StartCiscoPhones(const std::vector<std::string>* only) {
  for (const auto& c : zonedevices.clist)
    for (const auto& phone : c.ciscophones) {
      const std::string key = CiscoKey(phone.ciscoip);
      if (!Among(only, key)) continue;
      // The phones are told to listen on their own threads: a phone slow to
      // answer must not hold up the caller's audio. Given while the phone is
      // this page's, so the start follows the stop of the page before.
      lhold->Send(key, [&] {
        lciscocommands.push_back(InPhoneOrder(phone.ciscoip, [&](const auto& after) {
          return TCiscoCommandThread::CreateStart(phone.ciscoip, c.multicastip, c.multicastport,
                                                  phone.volume == -1 ? c.volume : phone.volume, phone.username,
                                                  phone.password, after);
        }));
      });
    }
}

void TRTPReceiveTH::SendPolycomAlert(bool end) {
  lpolycomtimestamp = randombytes_uniform(1000000);
  // Said once the first pass went out: a page that holds none of its
  // groups any more sends nothing.
  bool said = false;
  const int passes = end ? kPolycomEndPasses : kPolycomStartPasses;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < passes; ++n) {
    // A page that starts as its call's kept audio plays out is not one
    // its hang-up cuts.
    if (!end && (lcut || (lstopped && !ltail))) break;
    // Only to the groups still this page's: an end packet among a newer
    // page's would end that page's session on the phones (same channel,
    // same host serial).
    bool sent = false;
    for (auto& g : lipmlist) {
      if (!g.tag) continue;
      sent |= lhold->Send(g.key, [&] {
        TBytes pkt = BuildPolycomHeader(g.tag);
        if (end && !pkt.empty()) pkt[0] = 255;
        try {
          g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), ToString(pkt));
        } catch (const ESocketError& e) {
          Log(std::string("Error sending multicast: ") + e.what());
        }
      });
    }
    if (!sent) break;
    if (!said) Log(end ? "Sending Polycom Alert Stop Packets" : "Sending Polycom Alert Start Packets");
    said = true;
    std::this_thread::sleep_until(start + (n + 1) * kPolycomPass);
  }
  if (!end) lpolycomheadersent = true;
}

class TRTPReceiveTH::TPolycomRestart {
 public:
  // groups: the page's senders, kept by the page until this has been ended.
  TPolycomRestart(std::vector<const TGroupSender*> groups, TPageDeviceHold& hold)
      : groups_(std::move(groups)), hold_(hold), thread_([this] { Execute(); }) {}
  ~TPolycomRestart() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool Done() const { return done_.load(); }
  bool Has(const std::string& key) const {
    return std::any_of(groups_.begin(), groups_.end(), [&](const TGroupSender* g) { return g->key == key; });
  }

 private:
  void Execute() {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kPolycomStartPasses; ++n) {
      bool sent = false;
      for (const TGroupSender* g : groups_)
        sent |= hold_.Send(g->key, [&] {
          try {
            g->socket->SendTo(g->group, static_cast<uint16_t>(g->port), ToString(BuildPolycomHeader(g->tag)));
          } catch (const ESocketError& e) {
            WriteLog(std::string("Error sending multicast: ") + e.what());
          }
        });
      if (sent && n == 0) WriteLog("Sending Polycom Alert Start Packets");
      // The caller is heard there as soon as the last start packet is out.
      if (!sent || n + 1 == kPolycomStartPasses) break;
      std::unique_lock<std::mutex> g(lock_);
      if (wake_.wait_until(g, start + (n + 1) * kPolycomPass, [this] { return stop_; })) break;
    }
    done_ = true;
  }

  const std::vector<const TGroupSender*> groups_;
  TPageDeviceHold& hold_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool TRTPReceiveTH::Restarting(const std::string& key) const {
  return std::any_of(lpolycomrestarts.begin(), lpolycomrestarts.end(),
                     [&](const auto& r) { return !r->Done() && r->Has(key); });
}

void TRTPReceiveTH::ReapPolycomRestarts(bool all) {
  std::erase_if(lpolycomrestarts, [all](const auto& r) { return all || r->Done(); });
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
  if (!RTPUDPClient) return;
  try {
    RTPUDPClient->SendTo(host, static_cast<uint16_t>(port), data);
  } catch (const ESocketError& e) {
    Log("RTP Receive: Error sending to " + host + ": " + e.what());
  }
}

void TRTPReceiveTH::SendPieces(const std::string& data, const std::vector<std::string>& hosts,
                               const std::string& kind, int port, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    const std::string part = data.substr(at, piece);
    for (const auto& h : hosts) lhold->Send(HostKey(kind, h), [&] { SendTo(h, port, part); });
  }
}

void TRTPReceiveTH::ForwardAudio(std::string packet, const TRTPHeader& header) {
  if (lrtpsendpagesound) {
    if (!lrtpsendpagesound->wavfinished()) return;
    const uint32_t ts = header.timestamp;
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
  // extension and the padding go out as the caller sent them (the stream's
  // numbers above aside, which move no part of the packet).
  const size_t payloadBegin = header.payloadoffset;
  const size_t payloadEnd = payloadBegin + header.payloadsize;
  ++lpacketnum;
  ++forwarded_;
  const bool log = lpacketnum % 50 == 0;
  const bool alaw = header.payloadtype == 8;

  // What the u-law outputs get: an A-law call is re-coded, not mislabelled.
  std::string ulaw = packet;
  if (alaw) {
    ulaw[1] = static_cast<char>((static_cast<uint8_t>(packet[1]) & 0x80) | 0);
    for (size_t i = payloadBegin; i < payloadEnd; ++i)
      ulaw[i] = static_cast<char>(ULawEncodeSample(ALawDecodeSample(static_cast<uint8_t>(packet[i]))));
  }
  std::string gained = packet;
  if (!alaw && lpageamplification != 0)
    AdjustULawGain(reinterpret_cast<uint8_t*>(gained.data()) + payloadBegin, payloadEnd - payloadBegin,
                   lpageamplification);
  const std::string ulawGained = alaw ? ulaw : gained;

  const TBytes previous = llastpacket;
  for (auto& g : lipmlist) {
    lhold->Send(g.key, [&] {
    try {
      if (g.tag == 0) {
        g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), gained);
        if (log)
          Log("RTP Receive: Forwarding call to multicast.  Sending to address: " + g.group +
              " Port: " + std::to_string(g.port));
      } else if (lpolycomheadersent && !Restarting(g.key)) {
        TBytes prev = previous;
        const TBytes out =
            BuildPolycomTransmitPayload(BuildPolycomHeader(g.tag), reinterpret_cast<const uint8_t*>(ulaw.data()) + payloadBegin,
                                        payloadEnd - payloadBegin, prev, lpolycomtimestamp);
        g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), ToString(out));
        if (log)
          Log("RTP Receive: Transforming multicast packets to Polycom format. Sending to address: " + g.group +
              " Port: " + std::to_string(g.port) + " Channel: " + std::to_string(g.tag));
      }
    } catch (const ESocketError& e) {
      Log(std::string("Error sending multicast: ") + e.what());
    }
    });
  }
  lpolycomtimestamp += static_cast<uint32_t>(previous.size());
  llastpacket.assign(ulaw.begin() + static_cast<std::ptrdiff_t>(payloadBegin),
                     ulaw.begin() + static_cast<std::ptrdiff_t>(payloadEnd));

  for (auto& g : lciscosenders) {
    const bool sent = lhold->Send(g.key, [&] {
      try {
        g.socket->SendTo(g.group, static_cast<uint16_t>(g.port), packet);
      } catch (const ESocketError& e) {
        Log(std::string("Error sending multicast: ") + e.what());
      }
    });
    if (log && sent) Log("RTP Receive: Forwarding call to multicast");
  }

  if (lpcuseRTP)
    for (const auto& h : zonedevices.plist)
      lhold->Send(HostKey(kPCKind, h), [&] { SendTo(h, lpcRTPPort, packet); });
  if (lsipbarixformat == 1)
    for (const auto& h : zonedevices.blist)
      lhold->Send(HostKey(kBarixKind, h), [&] { SendTo(h, lbarixRTPPort, ulawGained); });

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
      if (pcMp3) SendPieces(mp3, zonedevices.plist, kPCKind, lpcUDPPort, kPiece);
      if (barixMp3) SendPieces(mp3, zonedevices.blist, kBarixKind, lbarixUDPPort, kPiece);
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
    SendPieces(be, zonedevices.blist, kBarixKind, lbarixPCMPort, kPiece);
  }
  lfirstconversion = false;
}

void TRTPReceiveTH::ReapCiscoCommands(bool wait) {
  const auto finished = [](const auto& c) { return c->finished(); };
  if (!wait) {
    std::erase_if(lciscoretiring, finished);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCiscoBudget;
  while (std::chrono::steady_clock::now() < deadline &&
         !std::all_of(lciscoretiring.begin(), lciscoretiring.end(), finished))
    std::this_thread::sleep_for(20ms);
  // Past the budget the commands are asked to end and joined: a start not
  // yet sent is dropped, a stop still goes.
  lciscoretiring.clear();
}

bool TRTPReceiveTH::FollowHolds() {
  if (!activepage || !lhold || !lhold->Changed()) return false;
  const TPageDeviceHold::TChange change = lhold->Follow();
  if (lhold->DeviceCount() > 0 && !lhold->HoldsAny()) {
    // Nothing of this caller is heard any more: the caller is told by the
    // hang-up, and the extension answers the next call.
    std::string takers;
    for (const std::string& who : change.holders) takers += (takers.empty() ? "" : " and ") + who;
    Log("RTP Receive: Every device of zone " + std::to_string(pagezoneid) + " was taken by " + takers +
        "; this page ends, hanging up");
    lstopprocessingaudio = true;
    EndPage(false);
    // Asked once the page has ended, so whoever hears of the hang-up finds
    // the page over.
    lhangup = true;
    return true;
  }
  for (size_t i = 0; i < change.lost.size(); ++i)
    Log("RTP Receive: " + change.lost[i] + " was taken by " + change.takenBy[i]);
  for (const std::string& key : change.regained) Log("RTP Receive: " + key + " plays this page again");
  if (!change.regained.empty()) {
    // As a new page starts them: the Polycom phones take a fresh session,
    // the Cisco phones are told to listen to this page's group.
    if (lcontainspolycommulticast && lpolycomheadersent) {
      std::vector<const TGroupSender*> groups;
      for (const auto& g : lipmlist)
        if (g.tag && Among(&change.regained, g.key)) groups.push_back(&g);
      if (!groups.empty()) lpolycomrestarts.push_back(std::make_unique<TPolycomRestart>(std::move(groups), *lhold));
    }
    StartCiscoPhones(&change.regained);
  }
  return false;
}

void TRTPReceiveTH::EndPage(bool final) {
  // A session still starting ends with the page's: its start stops first.
  ReapPolycomRestarts(true);
  // The Polycom end goes only to the groups still this page's.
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
  // Only the phones still this page's are stopped: a newer page that took
  // one tells it what to play. Given while the phone is still this page's,
  // so it gets the stop before the start of an older page it goes back to.
  if (lhold)
    for (const auto& c : zonedevices.clist)
      for (const auto& phone : c.ciscophones)
        lhold->Send(CiscoKey(phone.ciscoip), [&] {
          lciscoretiring.push_back(InPhoneOrder(phone.ciscoip, [&](const auto& after) {
            return TCiscoCommandThread::CreateStop(phone.ciscoip, phone.username, phone.password, after);
          }));
        });
  // The devices go back to the older pages now: what the phones still have
  // to answer holds none of their outputs.
  lhold.reset();
  ReapCiscoCommands(final);
  lipmlist.clear();
  lciscosenders.clear();
  zonedevices = {};
  lcontainspolycommulticast = false;
  lpolycomheadersent = false;
  activepage = false;
  pageActive_ = false;
}
