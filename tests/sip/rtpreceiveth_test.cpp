// The RTP receiver of an answered call, driven by a caller socket of the
// test's own: digits become a code, a zone code starts the page, and the
// caller's audio reaches every kind of output of the zone as the test
// decodes it again (a tone's frequency). Multicast runs in a network
// namespace of its own.
#include "sip/rtpreceiveth.h"

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "devices/ciscosendthread.h"
#include "peers/fakeciscophone.h"
#include "peers/privatenetwork.h"
#include "platform/audiodecoder.h"
#include "platform/netsocket.h"
#include "playback/multicastsendthread.h"
#include "playback/pcclientplayer.h"
#include "playback/rtptestutil.h"
#include "core/alertstate.h"
#include "core/playerrecords.h"
#include "core/threaddb.h"
#include "sip/sipmanagertestutil.h"
#include "sip/pagedevicehold.h"

namespace siptest {
namespace {

const std::string kCaller = "127.0.17.41";
const std::string kPCAddress = "127.0.17.51";
const std::string kBarixAddress = "127.0.17.52";
constexpr double kToneHz = 1000.0;

// The caller's media socket.
class TCaller {
 public:
  // A media socket on address:port (0: any port); its packets carry the
  // given SSRC, so the zone's side can tell whose audio it heard.
  explicit TCaller(int pt, const std::string& address = kCaller, uint16_t port = 0, uint32_t ssrc = 0x12000034)
      : pt_(pt), ssrc_(ssrc) {
    sock_.Bind(address, port);
  }
  uint16_t Port() const { return sock_.LocalPort(); }
  void SetPayloadType(int pt) { pt_ = pt; }
  // The type the audio packets carry, apart from the law their payload is
  // in (pt); -1: pt itself.
  void SetTypeOnWire(int pt) { wirePt_ = pt; }
  void SetEventPayloadType(int pt) { eventPt_ = pt; }
  // Every packet from now on carries two CSRCs and an audio-level header
  // extension, as a phone behind a conference bridge sends them.
  void SetCsrcsAndExtension() { wrapped_ = true; }
  // Called after each packet this caller sends (another sender's packet
  // between each two of this one's).
  void SetBetween(std::function<void()> between) { between_ = std::move(between); }
  // What comes back to the caller's media port within the wait.
  std::vector<TDatagram> Receive(std::chrono::milliseconds wait) {
    std::vector<TDatagram> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end)
      if (auto d = sock_.ReceiveFrom(2000, std::chrono::milliseconds(50))) out.push_back(std::move(*d));
    return out;
  }
  // Datagrams sent so far.
  uint64_t Sent() const { return sent_; }
  void SendTo(int port, const std::string& packet) {
    sock_.SendTo("127.0.0.1", static_cast<uint16_t>(port), packet);
    ++sent_;
    if (between_) between_();
  }
  // n audio packets as a stranger sprays them: each of another SSRC and
  // sequence number, none of them a stream.
  void Spray(int port, int n) {
    for (int i = 0; i < n; ++i) {
      std::string p(12, '\0');
      p[0] = static_cast<char>(0x80);
      p[1] = static_cast<char>(pt_);
      const uint32_t seq = junk_(), ssrc = 0x70000000 | (junk_() & 0x0fffffff);
      p[2] = static_cast<char>(seq >> 8);
      p[3] = static_cast<char>(seq & 0xff);
      for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<char>(ssrc >> (24 - 8 * k));
      p += std::string(160, static_cast<char>(0x80));
      sock_.SendTo("127.0.0.1", static_cast<uint16_t>(port), p);
      ++sent_;
    }
  }
  std::string Header(int pt, uint32_t ts) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(0x80);
    h[1] = static_cast<char>(pt);
    h[2] = static_cast<char>(seq_ >> 8);
    h[3] = static_cast<char>(seq_ & 0xff);
    ++seq_;
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(ssrc_ >> (24 - 8 * i));
    if (wrapped_) {
      h[0] = static_cast<char>(0x92);
      h += std::string("\x0c\x5c\x00\x01\x0c\x5c\x00\x02", 8);
      h += std::string("\xbe\xde\x00\x01\x10\x2a\x00\x00", 8);
    }
    return h;
  }
  // Goes on with another caller's stream (its SSRC, sequence numbers and
  // time stamps), as a phone does whose NAT moved it to another port.
  void Continue(const TCaller& other) {
    ssrc_ = other.ssrc_;
    seq_ = other.seq_;
    ts_ = other.ts_;
    sample_ = other.sample_;
  }
  // One key press: three event packets with one timestamp, the last an end
  // (unless it was lost).
  void Key(int port, int event, bool withEnd = true) {
    ts_ += 800;
    for (int i = 0; i < 3; ++i) {
      std::string p = Header(eventPt_, ts_);
      p += static_cast<char>(event);
      p += static_cast<char>(i == 2 && withEnd ? 0x8a : 0x0a);
      p += '\0';
      p += static_cast<char>(160 * (i + 1));
      SendTo(port, p);
    }
  }
  // n packets of 20 ms of the tone, paced lightly so no buffer overflows.
  void Tone(int port, int n, double hz = kToneHz) {
    for (int i = 0; i < n; ++i) {
      std::string p = Header(wirePt_ >= 0 ? wirePt_ : pt_, ts_);
      for (int k = 0; k < 160; ++k) {
        const double v = 12000.0 * std::sin(2 * M_PI * hz * static_cast<double>(sample_ + k) / 8000.0);
        const auto s = static_cast<int16_t>(v);
        p += static_cast<char>(pt_ == 8 ? ALawEncodeSample(s) : ULawEncodeSample(s));
      }
      sample_ += 160;
      ts_ += 160;
      SendTo(port, p);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  TUdpSocket sock_;
  int pt_;
  int wirePt_ = -1;
  int eventPt_ = 101;
  bool wrapped_ = false;
  std::function<void()> between_;
  std::mt19937 junk_{4711};
  uint32_t ssrc_;
  uint16_t seq_ = 1;
  uint32_t ts_ = 1000;
  uint64_t sample_ = 0;
  uint64_t sent_ = 0;
};

double Mp3Frequency(const TUdpCapture& capture, const std::filesystem::path& file) {
  std::string bytes;
  for (const auto& d : capture.Datagrams()) {
    EXPECT_LE(d.data.size(), 800u) << "an MP3 piece over 800 bytes";
    bytes += d.data;
  }
  WriteFileText(file, bytes);
  TAudioDecoder dec;
  if (!dec.Open(file.string())) return 0;
  std::vector<float> f(static_cast<size_t>(dec.SampleRate()) * 10);
  const long n = dec.Read(f.data(), static_cast<long>(f.size()) / std::max(1, dec.Channels()));
  std::vector<int16_t> s;
  for (long i = 0; i < n; ++i) s.push_back(static_cast<int16_t>(f[static_cast<size_t>(i * dec.Channels())] * 32000));
  return ToneFrequency(s, dec.SampleRate());
}

class RTPReceiverTest : public TSipAgentFixture {
 protected:
  void SetUp() override {
    TSipAgentFixture::SetUp();
    gSettings.SetEnableMultiCast(true);
    gSettings.SetEnablePCClients(true);
    gSettings.SetEnableBarix(true);
    gSettings.SetEnableCisco(true);
    gSettings.SetSIPPageTimeout(600);
    gSettings.SetSIPCodeTimeout(120);
    gSettings.SetNotifEnableSIP(true);
    gSettings.SetSIPNotifHangUp(false);
    SetPCClientPlayer(std::make_shared<TOnePCClient>("PCA", kPCAddress));
    // The Barix device as the presence watcher lists it.
    TBarixDeviceList barix;
    barix.devices.assign(2, BarixRec());
    barix.devices[0].playername = "BarixA";
    barix.devices[0].playerip = kBarixAddress;
    barix.devices[0].active = true;
    barix.count = 1;
    BarixDevices.Set(barix);
  }
  void TearDown() override {
    SetPCClientPlayer(nullptr);
    BarixDevices.Set({});
    TSipAgentFixture::TearDown();
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(GlobalDBRunCommandText(sql)) << sql; }
  std::unique_ptr<TRTPReceiveTH> Receiver(const TCaller& caller, TSIPCodec codec, int zone = 0,
                                          int telephoneevent = 0) {
    TSIPCallReceiverParams p;
    p.telephoneevent = telephoneevent;
    p.port = caller.Port();
    p.host = kCaller;
    p.localhost = "127.0.0.1";
    p.sipzoneid = zone;
    p.audioformat = codec;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    EXPECT_TRUE(WaitUntil([&] { return r->BoundPort() != 0; }, 5s));
    return r;
  }
  // Zone 9 (code 4) played by the PC client the capture stands for, and a
  // receiver whose SDP names an address that never sends: its caller is
  // behind a NAT. A zone given is paged at once.
  std::unique_ptr<TRTPReceiveTH> NatCallerReceiver(const TUdpCapture& pc, int zone = 0) {
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Yard',1,'4')");
    Sql("insert into zoneplayer (zoneid,playername) values (9,'PCA')");
    gSettings.SetSIPPCUseRTP(true);
    gSettings.SetSIPPCRTPPort(pc.Port());
    TSIPCallReceiverParams p;
    p.port = 40000;
    p.host = "127.0.17.87";
    p.localhost = "127.0.0.1";
    p.sipzoneid = zone;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    EXPECT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->PageZoneID() == zone; }, 10s));
    return r;
  }
  // Zone 9 (A) pages a Polycom group on channel 3 and a plain group of its
  // own; zone 10 (B) pages the Polycom group only.
  void ZonesSharingAPolycomGroup(TUdpCapture& shared, const std::string& sharedGroup, TUdpCapture& own,
                                 const std::string& ownGroup) {
    shared.JoinGroup(sharedGroup, "127.0.0.1");
    own.JoinGroup(ownGroup, "127.0.0.1");
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'A',1,''),(10,'B',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:Shared'),(9,'MCAST:Own'),(10,'MCAST:Shared')");
    Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('Shared','" + sharedGroup + "','127.0.0.1'," + std::to_string(shared.Port()) + ",1,0,3),"
        "('Own','" + ownGroup + "','127.0.0.1'," + std::to_string(own.Port()) + ",1,0,0)");
  }
  // The caller pages the zone at once and says n packets, all forwarded.
  std::unique_ptr<TRTPReceiveTH> PageAndSay(TCaller& caller, int zone, int n) {
    auto r = Receiver(caller, TSIPCodec::g711u, zone);
    EXPECT_TRUE(WaitUntil([&] { return r->PageActive(); }, 10s)) << "the page to zone " << zone << " did not start";
    caller.Tone(r->BoundPort(), n);
    EXPECT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == static_cast<uint64_t>(n); }, 10s));
    return r;
  }
  void KeyCode(TCaller& c, int port, const std::vector<int>& events) {
    for (int e : events) c.Key(port, e);
    c.Key(port, 11);
  }
};

// A zone code typed by the caller pages the zone: the plain group hears the
// call as it came, the Polycom group gets its alert, transmit and end
// packets in u-law, the Barix device u-law RTP and the PC client MP3, and
// the tone is what each of them decodes, for a u-law and an A-law call.
TEST_F(RTPReceiverTest, AZoneCodePagesEveryOutputWithTheCallersAudio) {
  const std::string skip = RunInPrivateNetwork([&] {
    struct Case {
      const char* name;
      TSIPCodec codec;
      int pt;
    };
    for (const Case& c : {Case{"PCMU call", TSIPCodec::g711u, 0}, Case{"PCMA call", TSIPCodec::g711a, 8}}) {
      SCOPED_TRACE(c.name);
      TUdpCapture group(0, "");
      group.JoinGroup("239.255.42.10", "127.0.0.1");
      TUdpCapture polycom(0, "");
      polycom.JoinGroup("239.255.42.11", "127.0.0.1");
      TUdpCapture pcMp3(0, kPCAddress);
      TUdpCapture barixRtp(0, kBarixAddress);
      gSettings.SetSIPPCUseRTP(false);
      gSettings.SetSIPPCUDPPort(pcMp3.Port());
      gSettings.SetSIPBarixFormat(1);
      gSettings.SetSIPBarixRTPPort(barixRtp.Port());
      Sql("delete from zone; delete from zoneplayer; delete from multicast;");
      Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (7,'Hall',1,'123'),(8,'Other',1,'12')");
      Sql("insert into zoneplayer (zoneid,playername) values (7,'MCAST:Grp'),(7,'MCAST:Poly'),(7,'PCA'),"
          "(7,'BarixA'),(7,'MCAST:Gone'),(7,'DIGAC1')");
      Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
          "polycomchannel) values ('Grp','239.255.42.10','127.0.0.1'," +
          std::to_string(group.Port()) + ",4,0,0),('Poly','239.255.42.11','127.0.0.1'," +
          std::to_string(polycom.Port()) + ",4,0,3)");

      TCaller caller(c.pt);
      auto r = Receiver(caller, c.codec);
      const int port = r->BoundPort();
      caller.Tone(port, 3);
      KeyCode(caller, port, {1, 2, 3});
      caller.Tone(port, 1);  // the code is evaluated on the next audio packet
      ASSERT_TRUE(WaitUntil([&] { return r->PageActive(); }, 10s)) << "no page";
      EXPECT_EQ(r->PageZoneID(), 7);
      caller.Tone(port, 100);
      ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 100; }, 10s));
      r.reset();  // the call ends

      const auto plain = RtpPackets(group);
      ASSERT_GE(plain.size(), 100u);
      EXPECT_EQ(plain.front().payloadType, c.pt) << "the plain group hears the call as it came";
      EXPECT_NEAR(ToneFrequency(DecodeG711(plain), 8000), kToneHz, 20);

      const auto barix = RtpPackets(barixRtp);
      ASSERT_GE(barix.size(), 100u);
      EXPECT_EQ(barix.front().payloadType, 0) << "u-law for the Barix device, whatever the call";
      EXPECT_NEAR(ToneFrequency(DecodeG711(barix), 8000), kToneHz, 20);

      int alerts = 0, transmits = 0, ends = 0;
      std::vector<int16_t> polyAudio;
      for (const auto& d : polycom.Datagrams()) {
        const auto p = ParsePolycom(d.data);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->channel, 28);
        if (p->opcode == 0x0F) ++alerts;
        if (p->opcode == 0xFF) ++ends;
        if (p->opcode == 0x10) {
          ++transmits;
          const std::string cur = p->audio.substr(p->audio.size() - 160);
          for (unsigned char b : cur) polyAudio.push_back(ULawDecodeSample(b));
        }
      }
      EXPECT_EQ(alerts, 32);
      EXPECT_EQ(ends, 12);
      EXPECT_GE(transmits, 100);
      EXPECT_NEAR(ToneFrequency(polyAudio, 8000), kToneHz, 20);

      EXPECT_NEAR(Mp3Frequency(pcMp3, std::filesystem::path(gAppDir()) / (std::string(c.name) + ".mp3")), kToneHz,
                  30);
    }
    const auto lines = LogLines();
    EXPECT_EQ(TTestLog::CountEqual(lines, "DTMF digit received: 2"), 2) << "a repeated event counts once";
    EXPECT_EQ(TTestLog::CountEqual(lines, "RTP Receive: SIP sending page to zone: Hall"), 2);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The Barix formats that need conversion: MP3 by UDP and big-endian 16-bit
// PCM by UDP, each on its own port, and a PC client on RTP gets the call
// unchanged.
TEST_F(RTPReceiverTest, BarixMp3AndPcmAndPCClientRtp) {
  struct Case {
    const char* name;
    int format;
  };
  for (const Case& c : {Case{"MP3", 0}, Case{"PCM", 2}}) {
    SCOPED_TRACE(c.name);
    TUdpCapture barix(0, kBarixAddress);
    TUdpCapture pcRtp(0, kPCAddress);
    gSettings.SetSIPBarixFormat(c.format);
    gSettings.SetSIPBarixUDPPort(barix.Port());
    gSettings.SetSIPBarixPCMPort(barix.Port());
    gSettings.SetSIPPCUseRTP(true);
    gSettings.SetSIPPCRTPPort(pcRtp.Port());
    Sql("delete from zone; delete from zoneplayer;");
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (3,'Gym',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (3,'BarixA'),(3,'PCA')");
    TCaller caller(0);
    auto r = Receiver(caller, TSIPCodec::g711u, 3);  // a fixed zone: paged at once
    ASSERT_TRUE(WaitUntil([&] { return r->PageActive(); }, 5s));
    caller.Tone(r->BoundPort(), 100);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 100; }, 10s));
    r.reset();
    EXPECT_NEAR(ToneFrequency(DecodeG711(RtpPackets(pcRtp)), 8000), kToneHz, 20);
    if (c.format == 0) {
      EXPECT_NEAR(Mp3Frequency(barix, std::filesystem::path(gAppDir()) / "barix.mp3"), kToneHz, 30);
    } else {
      std::vector<int16_t> pcm;
      for (const auto& d : barix.Datagrams()) {
        EXPECT_LE(d.data.size(), 800u);
        for (size_t i = 0; i + 1 < d.data.size(); i += 2)
          pcm.push_back(static_cast<int16_t>((static_cast<uint8_t>(d.data[i]) << 8) | static_cast<uint8_t>(d.data[i + 1])));
      }
      EXPECT_GE(pcm.size(), 100u * 160u);
      EXPECT_NEAR(ToneFrequency(pcm, 8000), kToneHz, 20) << "not big-endian 16-bit PCM of the call";
    }
  }
}

// The page's gain scales a u-law caller's payload for the outputs that get
// u-law RTP (here a Barix device), the header and the PC client's copy left
// as the caller sent them; an A-law call is re-coded for them unscaled.
TEST_F(RTPReceiverTest, ThePageGainScalesTheCallersULawPayloadOnly) {
  struct Case {
    const char* name;
    TSIPCodec codec;
    int gain;
    double wantRatio;  // of the Barix device's level to the caller's
  };
  const std::vector<Case> cases = {
      {"no gain", TSIPCodec::g711u, 0, 1.0},
      {"gain 20", TSIPCodec::g711u, 20, std::tan(0.99) / std::tan(0.79)},
      {"gain -40", TSIPCodec::g711u, -40, std::tan(0.39) / std::tan(0.79)},
      {"an A-law call is only re-coded", TSIPCodec::g711a, 20, 1.0},
  };
  auto level = [](const std::vector<int16_t>& s) {
    double sum = 0;
    for (int16_t v : s) sum += std::abs(static_cast<double>(v));
    return s.empty() ? 0.0 : sum / static_cast<double>(s.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TUdpCapture barix(0, kBarixAddress);
    TUdpCapture pcRtp(0, kPCAddress);
    gSettings.SetSIPBarixFormat(1);
    gSettings.SetSIPBarixRTPPort(barix.Port());
    gSettings.SetSIPPCUseRTP(true);
    gSettings.SetSIPPCRTPPort(pcRtp.Port());
    Sql("delete from zone; delete from zoneplayer;");
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (3,'Gym',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (3,'BarixA'),(3,'PCA')");
    const int pt = c.codec == TSIPCodec::g711a ? 8 : 0;
    TCaller caller(pt);
    TSIPCallReceiverParams p;
    p.port = caller.Port();
    p.host = kCaller;
    p.localhost = "127.0.0.1";
    p.sipzoneid = 3;
    p.audioformat = c.codec;
    p.pageamplification = c.gain;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->PageActive(); }, 10s));
    caller.Tone(r->BoundPort(), 20);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 20; }, 10s));
    ASSERT_TRUE(barix.WaitForCount(20, 5s));
    ASSERT_TRUE(pcRtp.WaitForCount(20, 5s));
    r.reset();
    const auto toBarix = RtpPackets(barix);
    const auto toPC = RtpPackets(pcRtp);
    ASSERT_EQ(toBarix.size(), toPC.size());
    for (size_t i = 0; i < toBarix.size(); ++i) {
      EXPECT_EQ(toBarix[i].payloadType, 0);
      EXPECT_EQ(toBarix[i].sequence, toPC[i].sequence) << "the header is the caller's";
      EXPECT_EQ(toPC[i].payloadType, pt) << "the PC client gets the call as it came";
    }
    EXPECT_NEAR(level(DecodeG711(toBarix)) / level(DecodeG711(toPC)), c.wantRatio, 0.08 * c.wantRatio);
    EXPECT_NEAR(ToneFrequency(DecodeG711(toBarix), 8000), kToneHz, 20);
  }
}

// The connect sound goes back to the caller, from the port the caller sends
// to, in the format the call agreed last: its codec at the payload type the
// offer gave it, static or dynamic, after a re-INVITE or the answer in an
// ACK too. A call whose media is named only by that answer gets nothing
// before it.
TEST_F(RTPReceiverTest, TheConnectSoundGoesInTheFormatTheCallAgreed) {
  struct Case {
    const char* name;
    TSIPCodec codec;
    int audiopt;          // the offer's dynamic type; 0: static
    bool mediaKnown;      // else the INVITE had no offer
    std::optional<TSIPCallMedia> move;  // a re-INVITE or the ACK's answer, at once (host and port filled in)
    int wantPT;           // of the packets after the last move
    TSIPCodec wantCodec;
  };
  const std::vector<Case> cases = {
      {"PCMU", TSIPCodec::g711u, 0, true, std::nullopt, 0, TSIPCodec::g711u},
      {"PCMA", TSIPCodec::g711a, 0, true, std::nullopt, 8, TSIPCodec::g711a},
      {"PCMU offered at 96", TSIPCodec::g711u, 96, true, std::nullopt, 96, TSIPCodec::g711u},
      {"PCMA answered in the ACK", TSIPCodec::g711u, 0, false, TSIPCallMedia{"", 0, 0, TSIPCodec::g711a, 0}, 8,
       TSIPCodec::g711a},
      {"a re-INVITE switches to PCMA", TSIPCodec::g711u, 0, true, TSIPCallMedia{"", 0, 0, TSIPCodec::g711a, 0}, 8,
       TSIPCodec::g711a},
      {"a re-INVITE maps PCMA to 97", TSIPCodec::g711u, 0, true, TSIPCallMedia{"", 0, 101, TSIPCodec::g711a, 97},
       97, TSIPCodec::g711a},
  };
  const std::string sound =
      WritePCMWav(std::filesystem::path(gAppDir()) / "sounds" / "connect.wav", TestTone(4000, 8000, 600.0), 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCaller caller(0);
    TSIPCallReceiverParams p;
    p.port = c.mediaKnown ? caller.Port() : -1;
    p.host = c.mediaKnown ? kCaller : "";
    p.localhost = "127.0.0.1";
    p.connectsoundfile = sound;
    p.audioformat = c.codec;
    p.audiopt = c.audiopt;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0; }, 5s));
    std::vector<TRtpPacket> back;
    if (!c.mediaKnown) {
      EXPECT_TRUE(caller.Receive(300ms).empty()) << "sent before the caller's media was known";
    }
    if (c.move) {
      TSIPCallMedia m = *c.move;
      m.host = kCaller;
      m.port = caller.Port();
      r->MoveMedia(m);
    }
    for (const auto& d : caller.Receive(1500ms)) {
      EXPECT_EQ(d.port, r->BoundPort()) << "not from the call's media port";
      if (auto rtp = ParseRtp(d.data)) back.push_back(*rtp);
    }
    r.reset();
    // A sound that had begun in the old format starts again in the new one.
    auto from = std::find_if(back.begin(), back.end(), [&](const TRtpPacket& x) { return x.payloadType == c.wantPT; });
    ASSERT_NE(from, back.end()) << "nothing at payload type " << c.wantPT;
    std::vector<TRtpPacket> agreed(from, back.end());
    ASSERT_GE(agreed.size(), 20u);
    std::vector<int16_t> pcm;
    for (const auto& x : agreed) {
      ASSERT_EQ(x.payloadType, c.wantPT) << "a packet in another format after the move";
      for (unsigned char b : x.payload)
        pcm.push_back(c.wantCodec == TSIPCodec::g711a ? ALawDecodeSample(b) : ULawDecodeSample(b));
    }
    EXPECT_NEAR(ToneFrequency(pcm, 8000), 600.0, 15);
  }
}

// Codes that are not zone codes, and the time-outs (also while no packet
// comes).
TEST_F(RTPReceiverTest, CodesAndTimeouts) {
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (7,'Hall',1,'123')");
  Sql("insert into notification (notificationid,name,enabled,sipcode) values (1,'Fire',1,'55')");
  struct Case {
    const char* name;
    std::vector<int> keys;  // before "#"
    bool notifEnabled, hangUpAfter;
    std::string wantCode;  // at the alert state
    bool wantHangup;
    std::string wantLog;
    int offered = 0, sent = 101;  // the digits' payload type in the offer (0: none) and on the wire
  };
  const std::vector<Case> cases = {
      {"* then # is code 10, no zone", {10}, true, false, "", false, "RTP Receive: Extension received: 10"},
      {"notification code", {5, 5}, true, true, "55", true, "RTP Receive: Extension received: 55"},
      {"stop code", {9, 9, 9}, true, false, "999", false, "RTP Receive: Extension Acknowledged"},
      {"notifications off", {5, 5}, false, true, "", false, "RTP Receive: SIP notification disabled"},
      {"digits at 96 when the offer names no type", {5, 5}, true, false, "55", false, "", 0, 96},
      {"digits at the type the offer names", {5, 5}, true, false, "55", false, "", 100, 100},
      {"digits at 101 when the offer names 100", {5, 5}, true, false, "", false, "", 100, 101},
  };
  for (const auto& c : cases) {
    gSettings.SetNotifEnableSIP(c.notifEnabled);
    gSettings.SetSIPNotifHangUp(c.hangUpAfter);
    gAlertState.Reset();
    TCaller caller(0);
    caller.SetEventPayloadType(c.sent);
    auto r = Receiver(caller, TSIPCodec::g711u, 0, c.offered);
    KeyCode(caller, r->BoundPort(), c.keys);
    caller.Tone(r->BoundPort(), 2);
    std::string code;
    if (!c.wantCode.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return !(code = gAlertState.TakeReceivedSIPCode()).empty(); }, 5s)) << c.name;
    } else {
      std::this_thread::sleep_for(300ms);
      code = gAlertState.TakeReceivedSIPCode();
    }
    EXPECT_EQ(code, c.wantCode) << c.name;
    EXPECT_EQ(r->TakeHangup(), c.wantHangup) << c.name;
    EXPECT_FALSE(r->PageActive()) << c.name;
  }

  struct Timeout {
    const char* name;
    int zone;
    int codeTimeout, pageTimeout;
    std::chrono::seconds after;
    bool fires;
    // The caller has spoken, gone silent, and a stranger sprays the port
    // all along: its packets must not hold the time-out off.
    bool stranger = false;
  };
  for (const auto& t : {Timeout{"code time-out", 0, 30, 600, 30s, false}, Timeout{"code time-out", 0, 30, 600, 31s, true},
                        Timeout{"page time-out", 7, 30, 5, 6s, true}, Timeout{"no code time-out", 0, 0, 600, 999s, false},
                        Timeout{"code time-out while a stranger sends", 0, 30, 600, 31s, true, true},
                        Timeout{"page time-out while a stranger sends", 7, 30, 5, 6s, true, true}}) {
    gSettings.SetSIPCodeTimeout(t.codeTimeout);
    gSettings.SetSIPPageTimeout(t.pageTimeout);
    TCaller caller(0);
    auto r = Receiver(caller, TSIPCodec::g711u, t.zone);
    // A page's time runs from the page's start: the clock moves only once
    // the receiver has started it (a slow build may take a while).
    if (t.zone > 0) {
      ASSERT_TRUE(WaitUntil([&] { return r->PageActive(); }, 10s)) << t.name << ": the page never started";
    }
    std::atomic<bool> spraying{t.stranger};
    std::thread stranger;
    if (t.stranger) {
      caller.Tone(r->BoundPort(), 2);
      if (t.zone > 0) {
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 2; }, 5s)) << t.name;
      }
      stranger = std::thread([&, port = r->BoundPort()] {
        TCaller s(0, "127.0.17.88");
        while (spraying) {
          s.Spray(port, 1);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    clock_->Advance(t.after);  // and the caller sends nothing
    EXPECT_EQ(WaitUntil([&] { return r->TakeHangup(); }, t.fires ? 5s : 200ms), t.fires)
        << t.name << " after " << t.after.count() << " s";
    if (t.fires && t.zone > 0) {
      EXPECT_TRUE(WaitUntil([&] { return !r->PageActive(); }, 5s)) << "the page outlived its time-out";
    }
    spraying = false;
    if (stranger.joinable()) stranger.join();
  }
  const auto lines = LogLines();
  for (const auto& c : cases) {
    if (!c.wantLog.empty()) {
      EXPECT_GE(TTestLog::CountEqual(lines, c.wantLog), 1) << c.name;
    }
  }
}

// Whose packets are the caller's. The SDP names the media's address and
// port, yet a NAT, or the kernel choosing the source address, sends it from
// elsewhere; and anyone who reaches the port may send too. A packet from
// the SDP's address and port is the caller's at once; another source is
// learned only after a run of in-sequence packets of one SSRC, and then no
// third is heard; until a little over 2 s after the answer (or the
// re-INVITE that moved the media) its packets are only kept, and the SDP's
// own, speaking in that time, drops them; once that time is up they are
// handled, in order. The SDP's own takes the call back from a learned
// source too (dropping the digits it keyed) until the SDP's has spoken,
// after which nothing else is heard. A re-INVITE that names new media
// opens the same contest again, one that names the same media leaves the
// source. A learned caller whose NAT moves it to another port, carrying on
// its stream, is heard again there; another SSRC from there is not. Each
// sender's audio carries its own SSRC (the moved caller its old one),
// which the zone's PC client shows; no case's codes reach the alert state
// (999 is the stop code).
TEST_F(RTPReceiverTest, OnlyTheCallersOneSourceIsHeard) {
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Yard',1,'4'),(10,'Roof',1,'5'),"
      "(11,'Gate',1,'12')");
  Sql("insert into zoneplayer (zoneid,playername) values (9,'PCA'),(10,'PCA'),(11,'PCA')");
  // The clock moved on past the hold-back of a source other than the SDP's.
  constexpr auto kPastHoldBack = 3s;
  enum Who {
    kNobody, kPhone, kPhonesPortElsewhere, kPhonesAddressOtherPort, kProxy, kMovedPhone, kStranger, kWhoCount
  };
  const std::string addresses[kWhoCount] = {"127.0.17.87", kCaller,       "127.0.17.84", kCaller,
                                            "127.0.17.85", "127.0.17.86", "127.0.17.88"};
  const char* const names[kWhoCount] = {"nobody", "phone", "phone's port elsewhere", "phone's address, other port",
                                        "proxy", "moved phone", "stranger"};
  enum How { kStream, kSpray, kStreamWithJunkBetween };
  struct Step {
    Who from;
    std::vector<int> keys;  // typed first, then "#" unless hash is false
    int packets;            // audio packets after them (sprayed: junk)
    Who reinviteTo = kWhoCount;  // before sending: a re-INVITE names this media
    int pt = 0;                  // of the audio packets
    // With a re-INVITE: what must be through before it, as a caller's
    // packets are before its re-INVITE reaches us (a slow receiver could
    // otherwise still hold them when the move comes).
    size_t forwardedBefore = 0;
    How how = kStream;
    bool hash = true;
    // Once the step's packets are all through, the clock moves on this far.
    std::chrono::milliseconds then{0};
    // The step's packets are only kept: nothing of them acts before then.
    bool held = false;
    // The sender goes on with this one's stream (a NAT's new mapping).
    Who continues = kWhoCount;
  };
  struct Case {
    const char* name;
    Who sdp;
    std::vector<Step> steps;
    std::vector<Who> heard;  // the sources whose audio reaches the zone
    int zone;
    size_t forwarded;
    Who learned;     // the source other than the SDP's that was followed, if any
    bool takenBack;  // and the SDP's own took the call back from it
  };
  const std::vector<Case> cases = {
      {"media from the SDP's port on another address is learned, the SDP's own takes the call back, then nothing "
       "else is heard",
       kPhonesPortElsewhere,
       {{.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack, .held = true},
        {kPhonesPortElsewhere, {5}, 10},
        {kProxy, {4}, 10},
        {kPhone, {}, 10}},
       {kPhone, kPhonesPortElsewhere}, 10, 20, kPhone, true},
      {"the SDP's address unreachable (NAT), media from another: its code and audio once the hold-back is over",
       kNobody, {{.from = kPhone, .keys = {4}, .packets = 20, .then = kPastHoldBack, .held = true}}, {kPhone}, 9, 20,
       kPhone, false},
      {"the SDP's own stream first, then another port and the signalling address",
       kPhone,
       {{kPhone, {4}, 10}, {kPhonesAddressOtherPort, {5}, 10}, {kProxy, {5}, 10}, {kPhone, {}, 10}},
       {kPhone}, 9, 20, kWhoCount, false},
      {"a packet of a type the call does not carry is not learned",
       kNobody,
       {{kProxy, {}, 5, kWhoCount, 13}, {.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack}},
       {kPhone}, 9, 10, kPhone, false},
      {"a re-INVITE moves the source; the old stream's last packets are not heard",
       kPhone,
       {{kPhone, {4}, 10}, {kPhone, {}, 5, kMovedPhone, 0, 10}, {kMovedPhone, {5}, 10}},
       {kPhone, kMovedPhone}, 10, 20, kWhoCount, false},
      {"a re-INVITE naming other media while the stream keeps its source: heard again once the named media "
       "stayed silent through the hold-back",
       kPhone,
       {{kPhone, {4}, 10},
        {.from = kPhone, .packets = 10, .reinviteTo = kMovedPhone, .forwardedBefore = 10, .then = kPastHoldBack,
         .held = true}},
       {kPhone}, 9, 20, kWhoCount, false},
      {"a re-INVITE naming the same media keeps the learned source",
       kNobody,
       {{.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack, .held = true},
        {kPhone, {}, 10, kNobody, 0, 10}},
       {kPhone}, 9, 20, kPhone, false},
      {"a stranger sprays first at a high rate, then the caller",
       kPhone, {{kStranger, {}, 300, kWhoCount, 0, 0, kSpray}, {kPhone, {4}, 10}}, {kPhone}, 9, 10, kWhoCount, false},
      {"a stranger's stream before the caller's late media: the caller takes the call back, its digits only",
       kPhone, {{kStranger, {5}, 3, kWhoCount, 0, 0, kStream, false}, {kPhone, {4}, 10}}, {kPhone}, 9, 10, kStranger,
       true},
      {"a stranger sprays after a re-INVITE moved the media",
       kPhone,
       {{kPhone, {4}, 10}, {kStranger, {}, 300, kMovedPhone, 0, 10, kSpray}, {kMovedPhone, {5}, 10}},
       {kPhone, kMovedPhone}, 10, 20, kWhoCount, false},
      {"a caller behind a NAT with a stranger's junk between its packets",
       kNobody,
       {{kStranger, {}, 300, kWhoCount, 0, 0, kSpray},
        {.from = kPhone,
         .keys = {4},
         .packets = 20,
         .how = kStreamWithJunkBetween,
         .then = kPastHoldBack,
         .held = true}},
       {kPhone}, 9, 20, kPhone, false},
      {"a stranger's stream after a caller behind a NAT was learned is not heard",
       kNobody,
       {{.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack, .held = true},
        {kStranger, {5}, 10},
        {kPhone, {}, 10}},
       {kPhone}, 9, 20, kPhone, false},
      {"a stranger's well-formed stream with its zone code from before the answer, then the caller",
       kPhone,
       {{.from = kStranger, .keys = {1, 2}, .packets = 10, .held = true}, {kPhone, {4}, 10}},
       {kPhone}, 9, 10, kStranger, true},
      {"a stranger's well-formed stream with its zone and stop codes, the caller's media 2 s late",
       kPhone,
       {{.from = kStranger, .keys = {1, 2}, .packets = 10, .then = 2s, .held = true},
        {.from = kStranger, .keys = {9, 9, 9}, .packets = 10, .held = true},
        {kPhone, {4}, 10},
        {kStranger, {9, 9, 9}, 10},
        {kPhone, {}, 10}},
       {kPhone}, 9, 20, kStranger, true},
      {"a stranger's well-formed stream after a re-INVITE moved the media during a page, the moved media 2 s late",
       kPhone,
       {{.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack},
        {.from = kStranger, .keys = {9, 9, 9}, .packets = 10, .reinviteTo = kMovedPhone, .forwardedBefore = 10,
         .held = true},
        {.from = kStranger, .keys = {1, 2}, .packets = 10, .then = 2s, .held = true},
        {kMovedPhone, {5}, 10}},
       {kPhone, kMovedPhone}, 10, 20, kStranger, true},
      {"a caller behind a NAT whose mapping moves to another port mid-page is heard again",
       kNobody,
       {{.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack, .held = true},
        {.from = kPhonesAddressOtherPort, .packets = 10, .continues = kPhone}},
       {kPhone}, 9, 20, kPhone, false},
      {"a stream of another SSRC from a NAT caller's address, other port, is not heard",
       kNobody,
       {{.from = kPhone, .keys = {4}, .packets = 10, .then = kPastHoldBack, .held = true},
        {kPhonesAddressOtherPort, {5}, 10},
        {kPhone, {}, 10}},
       {kPhone}, 9, 20, kPhone, false},
  };
  TUdpCapture pc(0, kPCAddress);
  gSettings.SetSIPPCUseRTP(true);
  gSettings.SetSIPPCRTPPort(pc.Port());
  // Line and times, summed: two cases may be given the same ephemeral port.
  std::map<std::string, int> wantLogs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc.Clear();
    gAlertState.Reset();
    // The phone first: another address takes its port.
    std::vector<std::unique_ptr<TCaller>> senders(kWhoCount);
    for (Who w : {kPhone, kPhonesPortElsewhere, kPhonesAddressOtherPort, kProxy, kMovedPhone, kStranger})
      senders[w] = std::make_unique<TCaller>(0, addresses[w], w == kPhonesPortElsewhere ? senders[kPhone]->Port() : 0,
                                             0x1000 + w);
    auto media = [&](Who w) {
      return std::pair<std::string, int>{addresses[w], w == kNobody ? 40000 : senders[w]->Port()};
    };
    TSIPCallReceiverParams p;
    std::tie(p.host, p.port) = media(c.sdp);
    p.localhost = "127.0.0.1";
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0; }, 5s));
    const int port = r->BoundPort();
    const auto sent = [&] {
      uint64_t n = 0;
      for (const auto& sender : senders)
        if (sender) n += sender->Sent();
      return n;
    };
    Who sdpNow = c.sdp;  // what the last re-INVITE named
    for (const Step& s : c.steps) {
      if (s.reinviteTo != kWhoCount) {
        sdpNow = s.reinviteTo;
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= s.forwardedBefore; }, 10s));
        const auto [host, mport] = media(s.reinviteTo);
        r->MoveMedia({host, mport});
      }
      const uint64_t forwardedBefore = r->PacketsForwarded();
      const int zoneBefore = r->PageZoneID();
      TCaller& from = *senders[s.from];
      from.SetPayloadType(s.pt);
      if (s.continues != kWhoCount) from.Continue(*senders[s.continues]);
      if (s.how == kSpray) {
        // Back to back, in bursts the socket's buffer holds: a flood that
        // overflows it drops the caller's packets too, whoever they are.
        for (int sent = 0; sent < s.packets; sent += 50) {
          const uint64_t before = r->PacketsReceived();
          const int burst = std::min(50, s.packets - sent);
          from.Spray(port, burst);
          EXPECT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= before + burst; }, 10s));
        }
        continue;
      }
      if (s.how == kStreamWithJunkBetween) from.SetBetween([&] { senders[kStranger]->Spray(port, 1); });
      for (int key : s.keys) from.Key(port, key);
      if (s.hash && !s.keys.empty()) from.Key(port, 11);
      from.Tone(port, s.packets);
      from.SetBetween(nullptr);
      if (s.held || s.then > 0ms) {
        // The receiver counts a datagram once it has dealt with it.
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= sent(); }, 10s));
        if (s.held) {
          EXPECT_EQ(r->PacketsForwarded(), forwardedBefore) << "a held-back source was heard";
          EXPECT_EQ(r->PageZoneID(), zoneBefore) << "a held-back source's code was read";
        }
        clock_->Advance(s.then);
      }
    }
    // Every sender's packets sit in one queue in the order sent, and the
    // case ends with the heard source's: once they are through, so is all
    // the rest; a little longer shows anything more that got through.
    EXPECT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= c.forwarded; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r->PacketsForwarded(), c.forwarded);
    EXPECT_EQ(r->PageZoneID(), c.zone) << "digits from a source not the caller's were read";
    ASSERT_TRUE(pc.WaitForCount(c.forwarded, 5s));
    r.reset();
    std::set<std::string> strangers;
    for (const auto& d : pc.Datagrams()) {
      const auto rtp = ParseRtp(d.data);
      ASSERT_TRUE(rtp.has_value());
      const uint32_t who = rtp->ssrc - 0x1000;
      if (std::find(c.heard.begin(), c.heard.end(), who) == c.heard.end())
        strangers.insert(who < kWhoCount ? names[who] : "unknown");
    }
    EXPECT_TRUE(strangers.empty()) << "the zone heard the " << (strangers.empty() ? "" : *strangers.begin());
    EXPECT_EQ(gAlertState.TakeReceivedSIPCode(), "") << "a code not the caller's reached the alert state";
    const auto [sdpHost, sdpPort] = media(sdpNow);
    if (c.learned != kWhoCount) {
      const auto [host, mport] = media(c.learned);
      wantLogs["RTP Receive: Media from " + host + ":" + std::to_string(mport) + " instead of " + sdpHost + ":" +
               std::to_string(sdpPort) + ", following it"] += 1;
      wantLogs["RTP Receive: Media from the SDP's " + sdpHost + ":" + std::to_string(sdpPort) +
               ", taking the call back from " + host + ":" + std::to_string(mport)] += c.takenBack ? 1 : 0;
      // A learned source is heard only once its hold-back is over.
      const bool heard = std::find(c.heard.begin(), c.heard.end(), c.learned) != c.heard.end();
      wantLogs["RTP Receive: No media from the SDP's " + sdpHost + ":" + std::to_string(sdpPort) + ", media from " +
               host + ":" + std::to_string(mport) + " is the caller's"] += heard ? 1 : 0;
    }
  }
  const auto lines = LogLines();
  for (const auto& [line, times] : wantLogs) EXPECT_EQ(TTestLog::CountEqual(lines, line), times) << line;
  EXPECT_EQ(TTestLog::CountContaining(lines, ", following it"),
            std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.learned != kWhoCount; }))
      << "a source is learned once a call at most";
}

// Whether this process may run threads at a real-time priority.
bool RealtimePermitted() {
  bool permitted = false;
  std::thread probe([&] {
    sched_param sp{};
    sp.sched_priority = 1;
    permitted = ::sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
  });
  probe.join();
  return permitted;
}

// Until the caller's source is settled, anyone's datagrams are read, in the
// ordinary class. Then the kernel drops a stranger's before the receiver
// reads them, the thread carries the page above the bells, and the caller
// behind a NAT is still followed to another address by its stream.
TEST_F(RTPReceiverTest, AStrangersDatagramsNeverReachTheReceiverOnceTheCallerIsKnown) {
  if (!RealtimePermitted()) GTEST_SKIP() << "real-time scheduling is not permitted here";
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Yard',1,'4')");
  Sql("insert into zoneplayer (zoneid,playername) values (9,'PCA')");
  TUdpCapture pc(0, kPCAddress);
  gSettings.SetSIPPCUseRTP(true);
  gSettings.SetSIPPCRTPPort(pc.Port());
  struct TCase {
    const char* name;
    bool nat;  // the SDP names an address that never sends
  };
  const TCase cases[] = {{"the SDP's own caller", false}, {"a caller behind a NAT", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TCaller caller(0);
    TCaller stranger(0, "127.0.17.42", 0, 0x7000aa01);
    TSIPCallReceiverParams p;
    p.host = c.nat ? "127.0.17.87" : kCaller;
    p.port = c.nat ? 40000 : caller.Port();
    p.localhost = "127.0.0.1";
    p.sipzoneid = 9;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->ThreadId() != 0 && r->PageActive(); }, 10s));
    const int port = r->BoundPort();
    const auto policy = [&] { return ::sched_getscheduler(r->ThreadId()); };

    // Before the caller: whatever comes is read, in the ordinary class.
    stranger.Spray(port, 20);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= 20; }, 10s));
    EXPECT_EQ(policy(), SCHED_OTHER) << "above the bells while anyone may be the caller";
    caller.Tone(port, 5);
    if (c.nat) {
      ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= 25; }, 10s));
      clock_->Advance(3s);
    }
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == 5; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return policy() == SCHED_FIFO; }, 10s)) << "the caller's page is not carried";

    // A stranger's stream, then the caller's words: only the caller's are
    // read, though the stranger's were queued first.
    const auto strangersTurn = [&](TCaller& from, uint64_t forwarded) {
      const uint64_t before = r->PacketsReceived();
      stranger.Tone(port, 20);
      stranger.Spray(port, 20);
      from.Tone(port, 5);
      EXPECT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == forwarded && r->PacketsReceived() >= before + 5; },
                            10s));
      EXPECT_EQ(r->PacketsReceived(), before + 5) << "a stranger's datagrams were read";
    };
    strangersTurn(caller, 10);
    if (c.nat) {
      // The NAT moves the caller's stream to another address: followed
      // (its first packets are its probation), and the stranger still
      // kept out.
      TCaller moved(0, "127.0.17.43", 0, 0);
      moved.Continue(caller);
      moved.Tone(port, 5);
      ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == 15; }, 10s));
      strangersTurn(moved, 20);
      EXPECT_EQ(policy(), SCHED_FIFO);
    }
    EXPECT_EQ(r->PageZoneID(), 9);
    r.reset();
    // Only the caller's stream reached the zone.
    for (const auto& d : pc.Datagrams()) {
      const auto rtp = ParseRtp(d.data);
      ASSERT_TRUE(rtp.has_value());
      EXPECT_NE(rtp->ssrc, 0x7000aa01u) << "the zone heard the stranger";
    }
    pc.Clear();
  }
}

// A zone with a Cisco group and a plain group: the phone is told to listen
// and to stop, the plain group keeps its audio, and the Cisco group gets
// each packet once.
TEST_F(RTPReceiverTest, CiscoPhonesAndAPlainGroupShareAZone) {
  const std::string skip = RunInPrivateNetwork([&] {
    TFakeCiscoPhone phone;
    // The phone holds its answers until the test lets them go.
    phone.SetAnswerDelay(std::chrono::hours(1));
    TUdpCapture group(0, "");
    group.JoinGroup("239.255.42.20", "127.0.0.1");
    TUdpCapture cisco(0, "");
    cisco.JoinGroup("239.255.42.21", "127.0.0.1");
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (5,'Lab',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (5,'MCAST:Grp'),(5,'CISCO:Phones')");
    Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('Grp','239.255.42.20','127.0.0.1'," + std::to_string(group.Port()) + ",1,0,0)");
    Sql("insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) values "
        "(2,'Phones','239.255.42.21'," + std::to_string(cisco.Port()) + ",'127.0.0.1',1,40)");
    Sql("insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
        "values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1)");
    Sql("insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9)");
    TCaller caller(0);
    auto r = Receiver(caller, TSIPCodec::g711u, 5);
    ASSERT_TRUE(WaitUntil([&] { return r->PageActive(); }, 5s));
    // The phone is slow to answer, which holds up nobody: the audio flows
    // while its answer is still held.
    caller.Tone(r->BoundPort(), 50);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 50; }, 10s)) << "the audio waited for the phone";
    ASSERT_TRUE(phone.WaitForPosts(1, 5s));
    phone.SetAnswerDelay(0ms);
    r.reset();
    ASSERT_TRUE(phone.WaitForPosts(2, 5s));
    const auto bodies = phone.Bodies();
    EXPECT_NE(bodies[0].find("RTPMRx:239.255.42.21:" + std::to_string(cisco.Port()) + ":40"), std::string::npos)
        << bodies[0];
    EXPECT_NE(bodies[1].find("RTPMRx:Stop"), std::string::npos) << bodies[1];
    EXPECT_EQ(RtpPackets(group).size(), 50u) << "the plain group lost its audio to the Cisco group";
    EXPECT_EQ(RtpPackets(cisco).size(), 50u) << "the Cisco group must get each packet once";
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// With a page announcement the caller is not heard until the announcement
// has played; the caller's audio then continues the announcement's stream
// (one SSRC, sequence numbers without a gap).
TEST_F(RTPReceiverTest, TheCallerContinuesThePageAnnouncementsStream) {
  const std::string skip = RunInPrivateNetwork([&] {
    TUdpCapture group(0, "");
    group.JoinGroup("239.255.42.30", "127.0.0.1");
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (6,'Yard',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (6,'MCAST:Yard')");
    Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('Yard','239.255.42.30','127.0.0.1'," + std::to_string(group.Port()) + ",1,0,0)");
    const std::string announce =
        WritePCMWav(std::filesystem::path(gAppDir()) / "sounds" / "announce.wav", TestTone(4000, 8000, 500.0), 8000);
    TCaller caller(0);
    TSIPCallReceiverParams p;
    p.port = caller.Port();
    p.host = kCaller;
    p.localhost = "127.0.0.1";
    p.sipzoneid = 6;
    p.pageannouncefile = announce;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->PageActive(); }, 5s));
    caller.Tone(r->BoundPort(), 20);  // during the announcement: not heard
    // 2 s lead-in and 0.5 s of file at 20 ms a packet.
    ASSERT_TRUE(group.WaitForCount(120, 10s));
    size_t n = 0;
    do {
      n = group.Count();
      std::this_thread::sleep_for(300ms);
    } while (group.Count() != n);
    caller.Tone(r->BoundPort(), 50);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 50; }, 10s));
    ASSERT_TRUE(group.WaitForCount(n + 50, 5s));
    r.reset();
    const auto packets = RtpPackets(group);
    ASSERT_EQ(packets.size(), n + 50) << "caller audio was heard during the announcement";
    for (size_t i = 1; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].ssrc, packets[0].ssrc) << "packet " << i;
      EXPECT_EQ(static_cast<uint16_t>(packets[i].sequence - packets[i - 1].sequence), 1) << "packet " << i;
      EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, packets[i - 1].payload.size()) << "packet " << i;
    }
    const std::vector<TRtpPacket> callerPart(packets.end() - 50, packets.end());
    EXPECT_NEAR(ToneFrequency(DecodeG711(callerPart), 8000), kToneHz, 20);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A code acts once its "#" is let go, whatever follows: comfort noise (a
// phone with silence suppression), nothing at all, or the end of the call
// (a stop code keyed, then the phone put down), also for a caller behind a
// NAT still within its hold-back, and for a "#" whose end packet was lost.
// Nothing moves the clock: no time-out or hold-back ends on its way.
TEST_F(RTPReceiverTest, ACodeActsAtItsHash) {
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (11,'Gate',1,'12')");
  enum After { kComfortNoise, kNothing, kCallEnds };
  struct Case {
    const char* name;
    std::vector<int> keys;
    After after;
    bool behindNat = false;  // the SDP names an address that never sends
    bool hashEnds = true;    // the "#" has its end packets
    int wantZone = 0;
    std::string wantCode;  // at the alert state
    bool wrapped = false;  // the caller's packets carry CSRCs and a header extension
  };
  const std::vector<Case> cases = {
      {"12# then only comfort noise pages the zone", {1, 2}, kComfortNoise, false, true, 11},
      {"12# then nothing pages the zone", {1, 2}, kNothing, false, true, 11},
      {"12# with CSRCs and a header extension, then nothing, pages the zone", {1, 2}, kNothing, false, true, 11, "",
       true},
      {"999# then the call ends stops the alert", {9, 9, 9}, kCallEnds, false, true, 0, "999"},
      {"999# whose end packets were lost, then the call ends, stops the alert", {9, 9, 9}, kCallEnds, false, false, 0,
       "999"},
      {"a caller behind a NAT: 999# then the call ends within the hold-back stops the alert", {9, 9, 9}, kCallEnds,
       true, true, 0, "999"},
  };
  for (const Case& c : cases) {
    gAlertState.Reset();
    TCaller caller(0);
    TSIPCallReceiverParams p;
    p.port = c.behindNat ? 40000 : caller.Port();
    p.host = c.behindNat ? "127.0.17.87" : kCaller;
    p.localhost = "127.0.0.1";
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0; }, 5s)) << c.name;
    const int port = r->BoundPort();
    if (c.wrapped) caller.SetCsrcsAndExtension();
    caller.Tone(port, 3);
    for (int k : c.keys) caller.Key(port, k);
    caller.Key(port, 11, c.hashEnds);
    if (c.after == kComfortNoise) {
      caller.SetPayloadType(13);
      caller.Tone(port, 10);
    }
    if (c.after == kCallEnds) {
      // BYE: the agent ends the call and keeps the receiver until it is through.
      r->CallEnded();
      EXPECT_TRUE(WaitUntil([&] { return r->Finished(); }, 10s)) << c.name;
      r.reset();
      EXPECT_EQ(gAlertState.TakeReceivedSIPCode(), c.wantCode) << c.name;
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return r->PageZoneID() == c.wantZone; }, 5s)) << c.name << ": the code did not act";
    EXPECT_TRUE(r->PageActive()) << c.name;
  }
}

// Keys a trunk sends by INFO are keyed as RTP telephone events are, alone
// or between them: "12#" pages the zone with no packet after it.
TEST_F(RTPReceiverTest, KeysFromTheSignallingAreKeyedAsTelephoneEvents) {
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (11,'Gate',1,'12')");
  struct Case {
    const char* name;
    std::vector<int> rtpKeys, infoKeys;  // RTP first, then INFO
    int wantZone;
  };
  const std::vector<Case> cases = {
      {"12# by INFO alone", {}, {1, 2, 11}, 11},
      {"1 in the RTP, 2# by INFO", {1}, {2, 11}, 11},
      {"a code without its # pages nothing", {}, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    TCaller caller(0);
    auto r = Receiver(caller, TSIPCodec::g711u);
    const int port = r->BoundPort();
    caller.Tone(port, 2);
    for (int k : c.rtpKeys) caller.Key(port, k);
    if (!c.rtpKeys.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 5s)) << c.name;
    }
    for (int k : c.infoKeys) r->KeyPressed(k);
    if (c.wantZone != 0) {
      EXPECT_TRUE(WaitUntil([&] { return r->PageZoneID() == c.wantZone; }, 5s)) << c.name;
    } else {
      // Ends the call: every key taken by then has acted.
      r.reset();
      EXPECT_EQ(gAlertState.TakeReceivedSIPCode(), "") << c.name;
    }
  }
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "DTMF code received: 12"), 2);
}

// Audio at the dynamic type an offer (or a later re-INVITE) gave G.711 is
// paged as that G.711, labelled with its static type so the zone decodes
// it right; at a type the offer did not give audio it is not paged.
TEST_F(RTPReceiverTest, AudioAtTheDynamicTypeTheOfferGaveG711IsPagedInItsOwnLaw) {
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Yard',1,'4')");
  Sql("insert into zoneplayer (zoneid,playername) values (9,'PCA')");
  gSettings.SetSIPPCUseRTP(true);
  struct Case {
    const char* name;
    TSIPCodec codec;
    int audiopt;  // as the offer gave it; 0: static
    bool byReInvite;  // the call starts as static PCMU and a re-INVITE gives codec and type
    int sent;
    uint64_t wantForwarded;  // of 10 packets at `sent`, then one at the static type
    int wantPT;              // as the zone gets them
  };
  const std::vector<Case> cases = {
      {"dynamic PCMU at 97", TSIPCodec::g711u, 97, false, 97, 11, 0},
      {"static PCMU", TSIPCodec::g711u, 0, false, 0, 11, 0},
      {"97 never named", TSIPCodec::g711u, 0, false, 97, 1, 0},
      {"dynamic PCMA at 97", TSIPCodec::g711a, 97, false, 97, 11, 8},
      {"a re-INVITE maps PCMA to 97", TSIPCodec::g711a, 97, true, 97, 11, 8},
  };
  for (const Case& c : cases) {
    TUdpCapture pc(0, kPCAddress);
    gSettings.SetSIPPCRTPPort(pc.Port());
    TCaller caller(c.sent);
    TSIPCallReceiverParams p;
    p.port = caller.Port();
    p.host = kCaller;
    p.localhost = "127.0.0.1";
    p.sipzoneid = 9;  // paged at once
    p.audioformat = c.byReInvite ? TSIPCodec::g711u : c.codec;
    p.audiopt = c.byReInvite ? 0 : c.audiopt;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->PageActive(); }, 10s)) << c.name;
    if (c.byReInvite) r->MoveMedia({kCaller, caller.Port(), 0, c.codec, c.audiopt});
    // The tone in the codec's own law, whatever the type says.
    caller.SetPayloadType(c.codec == TSIPCodec::g711a ? 8 : 0);
    caller.SetTypeOnWire(c.sent);
    caller.Tone(r->BoundPort(), 10);
    caller.SetTypeOnWire(-1);
    caller.Tone(r->BoundPort(), 1);
    // The last packet is taken after all the others.
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() >= 1 && r->PacketsReceived() >= 11; }, 10s)) << c.name;
    EXPECT_EQ(r->PacketsForwarded(), c.wantForwarded) << c.name;
    ASSERT_TRUE(pc.WaitForCount(static_cast<size_t>(c.wantForwarded), 5s)) << c.name;
    r.reset();
    const auto heard = RtpPackets(pc);
    for (const auto& x : heard) EXPECT_EQ(x.payloadType, c.wantPT) << c.name;
    if (heard.size() >= 10) {
      EXPECT_NEAR(ToneFrequency(DecodeG711(heard), 8000), kToneHz, 20) << c.name;
    }
  }
}

// A caller behind a NAT speaks 4 s after its zone code, on a clock that
// moves 20 ms per packet: what was kept through the hold-back reaches the
// zone at the pace it came, its first packet at the hold-back's end and
// each later one 20 ms after the one before, so a receiver's 200 ms jitter
// buffer gets no burst to drop; nothing is lost or reordered.
TEST_F(RTPReceiverTest, ANatCallersKeptSpeechReachesTheZonePacedAtItsOwnTiming) {
  TUdpCapture pc(0, kPCAddress);
  constexpr int kSpeech = 200;  // 4 s of 20 ms packets
  constexpr int kHoldBackMs = 2500;
  TCaller caller(0);
  auto r = NatCallerReceiver(pc);
  const int port = r->BoundPort();
  KeyCode(caller, port, {4});
  ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
  // Speech packet i arrives i * 20 ms after the code.
  for (int i = 0; i < kSpeech; ++i) {
    caller.Tone(port, 1);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
    clock_->Advance(20ms);
  }
  // Packet i is due at the hold-back's end plus i * 20 ms.
  const auto due = [&](int nowMs) { return std::clamp((nowMs - kHoldBackMs) / 20 + 1, 0, kSpeech); };
  int nowMs = kSpeech * 20;
  ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == static_cast<uint64_t>(due(nowMs)); }, 5s))
      << r->PacketsForwarded() << " forwarded at " << nowMs << " ms, not " << due(nowMs);
  ASSERT_EQ(r->PageZoneID(), 9);
  for (; due(nowMs) < kSpeech; nowMs += 20) {
    clock_->Advance(20ms);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == static_cast<uint64_t>(due(nowMs + 20)); }, 5s))
        << r->PacketsForwarded() << " forwarded at " << nowMs + 20 << " ms, not " << due(nowMs + 20);
  }
  ASSERT_TRUE(pc.WaitForCount(kSpeech, 5s));
  r.reset();
  const auto heard = RtpPackets(pc);
  ASSERT_EQ(heard.size(), static_cast<size_t>(kSpeech)) << "speech lost";
  for (size_t i = 1; i < heard.size(); ++i)
    EXPECT_EQ(static_cast<uint16_t>(heard[i].sequence - heard[i - 1].sequence), 1) << "packet " << i;
  EXPECT_NEAR(ToneFrequency(DecodeG711(heard), 8000), kToneHz, 20);
}

// A caller behind a NAT that hangs up while its speech is still kept is
// heard to its last word, at the pace it spoke: the first kept packet goes
// as the call ends, each later one only as the clock reaches its time, so a
// zone's jitter buffer gets no burst to drop.
TEST_F(RTPReceiverTest, ANatCallersLastWordsReachTheZonePacedAfterTheHangUp) {
  TUdpCapture pc(0, kPCAddress);
  constexpr int kSpeech = 50;  // 1 s of 20 ms packets, all within the hold-back
  TCaller caller(0);
  auto r = NatCallerReceiver(pc, 9);
  const int port = r->BoundPort();
  for (int i = 0; i < kSpeech; ++i) {
    caller.Tone(port, 1);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
    clock_->Advance(20ms);
  }
  EXPECT_EQ(r->PacketsForwarded(), 0u) << "heard within the hold-back";
  r->Stop();
  ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == 1; }, 10s)) << "the first kept packet is not heard";
  for (int i = 2; i <= kSpeech; ++i) {
    EXPECT_EQ(r->PacketsForwarded(), static_cast<uint64_t>(i - 1)) << "a burst after the hang-up";
    clock_->Advance(20ms);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == static_cast<uint64_t>(i); }, 5s))
        << r->PacketsForwarded() << " forwarded, not " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return r->Finished(); }, 10s));
  r.reset();
  ASSERT_TRUE(pc.WaitForCount(kSpeech, 5s));
  const auto heard = RtpPackets(pc);
  ASSERT_EQ(heard.size(), static_cast<size_t>(kSpeech)) << "speech lost";
  EXPECT_NEAR(ToneFrequency(DecodeG711(heard), 8000), kToneHz, 20);
}

// A caller behind a NAT keys 4#, speaks 1 s and hangs up, all within the
// hold-back: the call's end gives the media port up at once (the
// extension's next call binds it), the kept code pages its zone and the
// speech reaches it paced, one packet a 20 ms step of the clock. Freed
// halfway, the receiver ends at once and what it still kept is cut, not
// dumped on the zone.
TEST_F(RTPReceiverTest, ANatCallersCodeAndShortMessageArePagedAfterTheHangUp) {
  TUdpCapture pc(0, kPCAddress);
  constexpr int kSpeech = 50;
  constexpr int kCutAfter = 25;
  TCaller caller(0);
  auto r = NatCallerReceiver(pc);
  const int port = r->BoundPort();
  KeyCode(caller, port, {4});
  for (int i = 0; i < kSpeech; ++i) {
    caller.Tone(port, 1);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
    clock_->Advance(20ms);
  }
  EXPECT_EQ(r->PageZoneID(), 0) << "a kept code acted within the hold-back";
  r->CallEnded();
  TUdpSocket next;
  EXPECT_NO_THROW(next.Bind("127.0.0.1", static_cast<uint16_t>(port))) << "the port is still taken";
  ASSERT_TRUE(WaitUntil([&] { return r->PageZoneID() == 9 && r->PacketsForwarded() == 1; }, 10s))
      << "the kept code did not page, or its speech came at once: " << r->PacketsForwarded();
  for (int i = 2; i <= kCutAfter; ++i) {
    EXPECT_EQ(r->PacketsForwarded(), static_cast<uint64_t>(i - 1)) << "a burst after the hang-up";
    clock_->Advance(20ms);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == static_cast<uint64_t>(i); }, 5s))
        << r->PacketsForwarded() << " forwarded, not " << i;
  }
  EXPECT_FALSE(r->Finished());
  r.reset();
  ASSERT_TRUE(pc.WaitForCount(kCutAfter, 5s));
  std::this_thread::sleep_for(200ms);
  const auto heard = RtpPackets(pc);
  EXPECT_EQ(heard.size(), static_cast<size_t>(kCutAfter)) << "what was cut reached the zone";
  for (size_t i = 1; i < heard.size(); ++i)
    EXPECT_EQ(static_cast<uint16_t>(heard[i].sequence - heard[i - 1].sequence), 1) << "packet " << i;
  EXPECT_NEAR(ToneFrequency(DecodeG711(heard), 8000), kToneHz, 20);
}

// A zone has one page at a time. A caller behind a NAT pages a zone and
// hangs up while its kept words still play; a colleague pages the zone
// right after. The first page's words stop there and the page ends before
// the second starts: its Polycom end packets all come before the second
// page's first alert, its Cisco phones get no stop that would end the
// second page, and the group hears nothing of the first caller after the
// second caller's first packet. The second page runs to its own end. A
// first caller still talking is taken over the same way, and its own
// hang-up later ends nothing.
TEST_F(RTPReceiverTest, ANewPageTakesTheZoneOverFromTheLastOne) {
  enum class Kind { polycom, plain, cisco };
  struct Case {
    const char* name;
    Kind kind;
    bool firstLive;  // the first caller is a truthful one still talking, not a NAT caller's kept words
  };
  const std::vector<Case> cases = {
      {"a Polycom group", Kind::polycom, false},
      {"a plain RTP group", Kind::plain, false},
      {"Cisco phones", Kind::cisco, false},
      {"a Polycom group whose first caller still talks", Kind::polycom, true},
  };
  constexpr uint32_t kFirst = 0x0a0a0a0a, kSecond = 0x0b0b0b0b;
  constexpr int kKept = 50;      // the first caller's words, all within the hold-back
  constexpr int kTailHeard = 10; // of them heard before the second page
  constexpr int kSecondSaid = 30;
  const std::string skip = RunInPrivateNetwork([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Sql("delete from zone; delete from zoneplayer; delete from multicast; delete from ciscozone; "
          "delete from ciscophone; delete from ciscophonezone;");
      TUdpCapture group(0, "");
      group.JoinGroup("239.255.42.40", "127.0.0.1");
      TFakeCiscoPhone phone;
      const std::string port = std::to_string(group.Port());
      Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Hall',1,'')");
      if (c.kind == Kind::cisco) {
        Sql("insert into zoneplayer (zoneid,playername) values (9,'CISCO:Phones')");
        Sql("insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) "
            "values (2,'Phones','239.255.42.40'," + port + ",'127.0.0.1',1,40)");
        Sql("insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,"
            "phonevolume) values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1)");
        Sql("insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9)");
      } else {
        Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:Hall')");
        Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
            "polycomchannel) values ('Hall','239.255.42.40','127.0.0.1'," + port + ",1,0," +
            (c.kind == Kind::polycom ? "3" : "0") + ")");
      }

      TCaller first(0, kCaller, 0, kFirst);
      std::unique_ptr<TRTPReceiveTH> r1;
      if (c.firstLive) {
        r1 = Receiver(first, TSIPCodec::g711u, 9);
        ASSERT_TRUE(WaitUntil([&] { return r1->PageActive(); }, 10s));
        first.Tone(r1->BoundPort(), kTailHeard);
        ASSERT_TRUE(WaitUntil([&] { return r1->PacketsForwarded() == kTailHeard; }, 10s));
      } else {
        // The SDP names an address that never sends: the caller is behind a NAT.
        TSIPCallReceiverParams p;
        p.port = 40000;
        p.host = "127.0.17.87";
        p.localhost = "127.0.0.1";
        p.sipzoneid = 9;
        r1 = TRTPReceiveTH::CreateItSendFile(p);
        ASSERT_TRUE(WaitUntil([&] { return r1->BoundPort() != 0 && r1->PageActive(); }, 10s));
        for (int i = 0; i < kKept; ++i) {
          first.Tone(r1->BoundPort(), 1);
          ASSERT_TRUE(WaitUntil([&] { return r1->PacketsReceived() >= first.Sent(); }, 10s));
          clock_->Advance(20ms);
        }
        ASSERT_EQ(r1->PacketsForwarded(), 0u) << "heard within the hold-back";
        r1->CallEnded();
        for (int i = 1; i <= kTailHeard; ++i) {
          ASSERT_TRUE(WaitUntil([&] { return r1->PacketsForwarded() == static_cast<uint64_t>(i); }, 5s))
              << r1->PacketsForwarded() << " of the kept words heard, not " << i;
          if (i < kTailHeard) clock_->Advance(20ms);
        }
      }

      TCaller second(0, kCaller, 0, kSecond);
      auto r2 = Receiver(second, TSIPCodec::g711u, 9);
      ASSERT_TRUE(WaitUntil([&] { return r2->PageActive(); }, 10s)) << "the second page did not start";
      second.Tone(r2->BoundPort(), kSecondSaid);
      ASSERT_TRUE(WaitUntil([&] { return r2->PacketsForwarded() == kSecondSaid; }, 10s));
      if (c.firstLive) {
        // Left with no device, the first page ends and its caller is hung up.
        EXPECT_TRUE(WaitUntil([&] { return r1->TakeHangup(); }, 10s)) << "the first caller was never told";
        first.Tone(r1->BoundPort(), 10);
        ASSERT_TRUE(WaitUntil([&] { return r1->PacketsReceived() >= first.Sent(); }, 10s));
        EXPECT_FALSE(r1->PageActive());
      } else {
        // The time of the rest of its kept words comes, and they go nowhere:
        // its call is done with.
        for (int i = kTailHeard; i < kKept; ++i) clock_->Advance(20ms);
        EXPECT_TRUE(WaitUntil([&] { return r1->Finished(); }, 10s)) << "the first page's words played on";
      }
      EXPECT_EQ(r1->PacketsForwarded(), static_cast<uint64_t>(kTailHeard));
      r1.reset();
      r2.reset();

      if (c.kind == Kind::polycom) {
        // The second page's session takes the group over the first's: no
        // end packet of the first ends it.
        const auto opcodes = [&] {
          std::string runs;  // a letter a packet
          for (const auto& d : group.Datagrams()) {
            const auto p = ParsePolycom(d.data);
            if (!p) continue;
            const char o = p->opcode == 0x0F ? 'A' : p->opcode == 0x10 ? 'T' : p->opcode == 0xFF ? 'E' : '?';
            runs += o;
          }
          return runs;
        };
        const std::string expected = std::string(32, 'A') + std::string(kTailHeard, 'T') + std::string(32, 'A') +
                                     std::string(kSecondSaid, 'T') + std::string(12, 'E');
        EXPECT_TRUE(WaitUntil([&] { return opcodes() == expected; }, 10s))
            << "got " << opcodes() << "\nnot " << expected;
      } else {
        ASSERT_TRUE(group.WaitForCount(kTailHeard + kSecondSaid, 10s));
        const auto heard = RtpPackets(group);
        size_t firstSecond = heard.size();
        for (size_t i = 0; i < heard.size() && firstSecond == heard.size(); ++i)
          if (heard[i].ssrc == kSecond) firstSecond = i;
        EXPECT_EQ(firstSecond, static_cast<size_t>(kTailHeard)) << "the first caller's words lost or doubled";
        const auto late = std::count_if(heard.begin() + static_cast<std::ptrdiff_t>(firstSecond), heard.end(),
                                        [&](const TRtpPacket& p) { return p.ssrc != kSecond; });
        EXPECT_EQ(late, 0) << "packets of the first caller after the second's first";
        EXPECT_EQ(heard.size(), static_cast<size_t>(kTailHeard + kSecondSaid));
      }
      if (c.kind == Kind::cisco) {
        // The phones are told to listen by each page and stopped once, by
        // the second page's end.
        ASSERT_TRUE(phone.WaitForPosts(3, 5s));
        const auto bodies = phone.Bodies();
        ASSERT_EQ(bodies.size(), 3u);
        EXPECT_NE(bodies[0].find("RTPMRx:239.255.42.40"), std::string::npos) << bodies[0];
        EXPECT_NE(bodies[1].find("RTPMRx:239.255.42.40"), std::string::npos) << bodies[1];
        EXPECT_NE(bodies[2].find("RTPMRx:Stop"), std::string::npos) << bodies[2];
      }
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Callers 2 and 3 page zone 9 one after the other while an older page
// (the test's own hold) plays on its group: each newer page takes the
// group, the third caller is heard there for its whole call and the second
// never after it; the second page, left with no device, ends and asks for
// the hang-up naming the page that took it, and says it sent no end
// packets; the older page's end frees nothing of the third's.
TEST_F(RTPReceiverTest, ThreePagesToOneZoneLeaveItToTheLastCaller) {
  constexpr uint32_t kSecond = 0x0b0b0b0b, kThird = 0x0c0c0c0c;
  constexpr int kSaid = 20;
  const std::string skip = RunInPrivateNetwork([&] {
    std::vector<uint16_t> takers;  // the third caller's media port, a case each
    for (const bool polycom : {false, true}) {
      SCOPED_TRACE(polycom ? "a Polycom group" : "a plain RTP group");
      Sql("delete from zone; delete from zoneplayer; delete from multicast;");
      TUdpCapture group(0, "");
      group.JoinGroup("239.255.42.44", "127.0.0.1");
      Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Hall',1,'')");
      Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:Hall')");
      Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
          "polycomchannel) values ('Hall','239.255.42.44','127.0.0.1'," + std::to_string(group.Port()) + ",1,0," +
          (polycom ? "3" : "0") + ")");

      auto first = TPageDeviceHold::Take(
          "an older page", {(polycom ? "polycom 239.255.42.44:" : "group 239.255.42.44:") +
                            std::to_string(group.Port()) + (polycom ? " channel 3" : "")});
      TCaller second(0, kCaller, 0, kSecond), third(0, kCaller, 0, kThird);
      auto r2 = Receiver(second, TSIPCodec::g711u, 9);
      ASSERT_TRUE(WaitUntil([&] { return r2->PageActive(); }, 10s));
      EXPECT_FALSE(first->HoldsAny()) << "the older page kept the group";
      auto r3 = Receiver(third, TSIPCodec::g711u, 9);
      ASSERT_TRUE(WaitUntil([&] { return r3->PageActive(); }, 10s));
      EXPECT_TRUE(WaitUntil([&] { return r2->TakeHangup(); }, 10s)) << "the second caller was never told";
      EXPECT_FALSE(r2->PageActive());
      const auto bothTalk = [&] {
        second.Tone(r2->BoundPort(), kSaid);
        third.Tone(r3->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] {
          return r2->PacketsReceived() >= second.Sent() && r3->PacketsReceived() >= third.Sent();
        }, 10s));
      };
      bothTalk();
      first.reset();
      bothTalk();
      EXPECT_EQ(r3->PacketsForwarded(), static_cast<uint64_t>(2 * kSaid)) << "the last caller was cut off";
      EXPECT_EQ(r2->PacketsForwarded(), 0u) << "the second caller was heard";
      EXPECT_FALSE(r3->TakeHangup());
      r2.reset();
      r3.reset();
      takers.push_back(third.Port());

      if (polycom) {
        // The second page's alert, then the third page alone: its alert,
        // every packet of its caller, its end.
        std::string runs;
        const std::string want =
            std::string(32, 'A') + std::string(32, 'A') + std::string(2 * kSaid, 'T') + std::string(12, 'E');
        EXPECT_TRUE(WaitUntil([&] {
          runs.clear();
          for (const auto& d : group.Datagrams())
            if (const auto p = ParsePolycom(d.data))
              runs += p->opcode == 0x0F ? 'A' : p->opcode == 0x10 ? 'T' : p->opcode == 0xFF ? 'E' : '?';
          return runs == want;
        }, 10s)) << "got " << runs << "\nnot " << want;
      } else {
        ASSERT_TRUE(group.WaitForCount(2 * kSaid, 10s));
        const auto heard = RtpPackets(group);
        EXPECT_EQ(heard.size(), static_cast<size_t>(2 * kSaid));
        EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [&](const TRtpPacket& p) { return p.ssrc != kThird; }), 0)
            << "another caller's packets at the zone";
      }
    }
    const auto lines = LogLines();
    for (const uint16_t port : takers)
      EXPECT_EQ(TTestLog::CountEqual(lines, "RTP Receive: Every device of zone 9 was taken by the page to zone 9 of the "
                                            "call from " + kCaller + ":" + std::to_string(port) +
                                            "; this page ends, hanging up"),
                1)
          << port;
    // The second page ended holding no group: only the third sent end packets.
    EXPECT_EQ(TTestLog::CountEqual(lines, "Sending Polycom Alert Stop Packets"), 1);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Zones A (an all-call) and B (a building) share a Polycom group and a
// Cisco phone, and each has a plain group of its own. Caller 1 pages one,
// caller 2 the other: the newer page takes the shared devices and the older
// one goes on at its own group. When caller 1 hangs up first, the shared
// group and phone hear nothing of it (no end packet, no stop) before caller
// 2's page ends, and caller 2 is heard whole there; when caller 2 hangs up
// first, the devices go back to caller 1's page, the group's session
// started afresh and the phone told to listen again.
TEST_F(RTPReceiverTest, ZonesSharingDevicesNeverCutEachOthersPage) {
  struct Case {
    const char* name;
    int firstZone, secondZone;
    bool firstEndsFirst;
  };
  const std::vector<Case> cases = {
      {"A then B, caller 1 hangs up first", 9, 10, true},
      {"B then A, caller 1 hangs up first", 10, 9, true},
      {"A then B, caller 2 hangs up first", 9, 10, false},
      {"B then A, caller 2 hangs up first", 10, 9, false},
  };
  constexpr uint32_t kFirst = 0x0a0a0a0a, kSecond = 0x0b0b0b0b;
  constexpr int kSaid = 10;
  const std::string skip = RunInPrivateNetwork([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Sql("delete from zone; delete from zoneplayer; delete from multicast; delete from ciscozone; "
          "delete from ciscophone; delete from ciscophonezone;");
      TUdpCapture shared(0, ""), ownA(0, ""), ownB(0, "");
      shared.JoinGroup("239.255.42.50", "127.0.0.1");
      ownA.JoinGroup("239.255.42.51", "127.0.0.1");
      ownB.JoinGroup("239.255.42.52", "127.0.0.1");
      TFakeCiscoPhone phone;
      Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'All',1,''),(10,'Building',1,'')");
      Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:Shared'),(9,'MCAST:OwnA'),"
          "(9,'CISCO:PhonesA'),(10,'MCAST:Shared'),(10,'MCAST:OwnB'),(10,'CISCO:PhonesB')");
      const auto group = [&](const char* name, const char* address, const TUdpCapture& capture, int channel) {
        Sql(std::string("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
                        "polycomchannel) values ('") + name + "','" + address + "','127.0.0.1'," +
            std::to_string(capture.Port()) + ",1,0," + std::to_string(channel) + ")");
      };
      group("Shared", "239.255.42.50", shared, 3);
      group("OwnA", "239.255.42.51", ownA, 0);
      group("OwnB", "239.255.42.52", ownB, 0);
      Sql("insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) values "
          "(2,'PhonesA','239.255.42.53',20480,'127.0.0.1',1,40),(3,'PhonesB','239.255.42.54',20482,'127.0.0.1',1,40)");
      Sql("insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,"
          "phonevolume) values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1)");
      Sql("insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9),(3,9)");
      const auto ciscoGroup = [](int zone) { return zone == 9 ? "RTPMRx:239.255.42.53:20480" : "RTPMRx:239.255.42.54:20482"; };
      TUdpCapture& firstOwn = c.firstZone == 9 ? ownA : ownB;
      TUdpCapture& secondOwn = c.firstZone == 9 ? ownB : ownA;
      const auto polycom = [&] {
        std::string runs;
        for (const auto& d : shared.Datagrams())
          if (const auto p = ParsePolycom(d.data))
            runs += p->opcode == 0x0F ? 'A' : p->opcode == 0x10 ? 'T' : p->opcode == 0xFF ? 'E' : '?';
        return runs;
      };
      const std::string alert(32, 'A'), said(kSaid, 'T'), end(12, 'E');

      TCaller first(0, kCaller, 0, kFirst), second(0, kCaller, 0, kSecond);
      auto r1 = Receiver(first, TSIPCodec::g711u, c.firstZone);
      ASSERT_TRUE(WaitUntil([&] { return r1->PageActive(); }, 10s));
      first.Tone(r1->BoundPort(), kSaid);
      ASSERT_TRUE(WaitUntil([&] { return r1->PacketsForwarded() == kSaid; }, 10s));
      auto r2 = Receiver(second, TSIPCodec::g711u, c.secondZone);
      ASSERT_TRUE(WaitUntil([&] { return r2->PageActive(); }, 10s));
      // Both talk: the shared devices hear the newer caller, each own group its own.
      first.Tone(r1->BoundPort(), kSaid);
      second.Tone(r2->BoundPort(), kSaid);
      ASSERT_TRUE(WaitUntil([&] { return r1->PacketsReceived() >= first.Sent() && r2->PacketsForwarded() == kSaid; },
                            10s));
      EXPECT_TRUE(r1->PageActive()) << "the older page ended with devices of its own left";
      EXPECT_FALSE(r1->TakeHangup());
      ASSERT_TRUE(firstOwn.WaitForCount(2 * kSaid, 10s)) << "the older page stopped at its own group";

      if (c.firstEndsFirst) {
        r1->CallEnded();
        ASSERT_TRUE(WaitUntil([&] { return r1->Finished(); }, 10s));
        second.Tone(r2->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] { return r2->PacketsForwarded() == 2 * kSaid; }, 10s));
        EXPECT_TRUE(WaitUntil([&] { return polycom() == alert + said + alert + said + said; }, 10s))
            << "got " << polycom();
        ASSERT_TRUE(phone.WaitForPosts(2, 10s));
        const auto before = phone.Bodies();
        ASSERT_EQ(before.size(), 2u) << "the older page's end told the shared phone something";
        EXPECT_NE(before[0].find(ciscoGroup(c.firstZone)), std::string::npos) << before[0];
        EXPECT_NE(before[1].find(ciscoGroup(c.secondZone)), std::string::npos) << before[1];
        r2.reset();
        EXPECT_TRUE(WaitUntil([&] { return polycom() == alert + said + alert + said + said + end; }, 10s))
            << "got " << polycom();
        ASSERT_TRUE(phone.WaitForPosts(3, 10s));
        EXPECT_NE(phone.Bodies()[2].find("RTPMRx:Stop"), std::string::npos);
        r1.reset();
      } else {
        r2->CallEnded();
        ASSERT_TRUE(WaitUntil([&] { return r2->Finished(); }, 10s));
        // The shared devices are caller 1's again, as a new page would start them.
        EXPECT_TRUE(WaitUntil([&] { return polycom() == alert + said + alert + said + end + alert; }, 10s))
            << "got " << polycom();
        ASSERT_TRUE(phone.WaitForPosts(4, 10s));
        first.Tone(r1->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] { return r1->PacketsForwarded() == 3 * kSaid; }, 10s));
        r1.reset();
        EXPECT_TRUE(WaitUntil([&] { return polycom() == alert + said + alert + said + end + alert + said + end; }, 10s))
            << "got " << polycom();
        ASSERT_TRUE(phone.WaitForPosts(5, 10s));
        const auto bodies = phone.Bodies();
        ASSERT_EQ(bodies.size(), 5u);
        const std::vector<std::string> want = {ciscoGroup(c.firstZone), ciscoGroup(c.secondZone), "RTPMRx:Stop",
                                               ciscoGroup(c.firstZone), "RTPMRx:Stop"};
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(bodies[i].find(want[i]), std::string::npos) << bodies[i];
        r2.reset();
      }
      // Each own group heard its own caller only.
      const auto ssrcs = [](const TUdpCapture& g, uint32_t ssrc) {
        const auto heard = RtpPackets(g);
        return std::count_if(heard.begin(), heard.end(), [&](const TRtpPacket& p) { return p.ssrc != ssrc; });
      };
      EXPECT_EQ(ssrcs(firstOwn, kFirst), 0);
      EXPECT_EQ(ssrcs(secondOwn, kSecond), 0);
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// An alarm's run as the alert state holds it.
class TAlarmRun final : public TAlertRun {
 public:
  void RequestStop() override {}
};

// The opcodes of the Polycom packets a group heard on a channel (0: any),
// a letter each: A alert, T transmit, E end.
std::string PolycomRuns(const TUdpCapture& group, int channel = 0) {
  std::string runs;
  for (const auto& d : group.Datagrams())
    if (const auto p = ParsePolycom(d.data); p && (channel == 0 || p->channel == channel))
      runs += p->opcode == 0x0F ? 'A' : p->opcode == 0x10 ? 'T' : p->opcode == 0xFF ? 'E' : '?';
  return runs;
}

// The paging groups of a site's Polycom phones are channels of one address
// and port: zone F pages channel 1, zone H channel 2 and a plain group.
// Caller 2 paging H leaves caller 1's page to F whole, and each channel
// carries its own caller's session from its start to its end.
TEST_F(RTPReceiverTest, PolycomChannelsOfOneAddressAreDevicesOfTheirOwn) {
  constexpr uint32_t kFirst = 0x0a0a0a0a, kSecond = 0x0b0b0b0b;
  constexpr int kSaid = 10;
  const std::string skip = RunInPrivateNetwork([&] {
    TUdpCapture phones(0, ""), plain(0, "");
    phones.JoinGroup("239.255.42.56", "127.0.0.1");
    plain.JoinGroup("239.255.42.57", "127.0.0.1");
    const std::string port = std::to_string(phones.Port());
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'F',1,''),(10,'H',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:ChanF'),(10,'MCAST:ChanH'),(10,'MCAST:PlainH')");
    Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('ChanF','239.255.42.56','127.0.0.1'," + port + ",1,0,1),('ChanH','239.255.42.56','127.0.0.1'," +
        port + ",1,0,2),('PlainH','239.255.42.57','127.0.0.1'," + std::to_string(plain.Port()) + ",1,0,0)");

    TCaller first(0, kCaller, 0, kFirst), second(0, kCaller, 0, kSecond);
    auto r1 = PageAndSay(first, 9, kSaid);
    auto r2 = PageAndSay(second, 10, kSaid);
    first.Tone(r1->BoundPort(), kSaid);
    ASSERT_TRUE(WaitUntil([&] { return r1->PacketsReceived() >= first.Sent(); }, 10s));
    EXPECT_TRUE(r1->PageActive()) << "the page to channel 1 ended";
    EXPECT_FALSE(r1->TakeHangup()) << "caller 1 was hung up";
    EXPECT_EQ(r1->PacketsForwarded(), static_cast<uint64_t>(2 * kSaid));
    ASSERT_TRUE(plain.WaitForCount(kSaid, 10s));
    r2.reset();
    r1.reset();
    const std::string alert(32, 'A'), end(12, 'E');
    EXPECT_TRUE(WaitUntil([&] { return PolycomRuns(phones, 26) == alert + std::string(2 * kSaid, 'T') + end; }, 10s))
        << "channel 1: " << PolycomRuns(phones, 26);
    EXPECT_TRUE(WaitUntil([&] { return PolycomRuns(phones, 27) == alert + std::string(kSaid, 'T') + end; }, 10s))
        << "channel 2: " << PolycomRuns(phones, 27);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Zone A has a plain group of its own and a Polycom group it shares with
// zone B. When a page to B ends, the shared group goes back to the page to
// A, whose caller keeps being heard at A's own group while the group's 32
// start packets go out; the group hears the caller again only once its
// session has started.
TEST_F(RTPReceiverTest, AGroupGivenBackStartsWhileThePagesOtherOutputsGoOn) {
  constexpr uint32_t kFirst = 0x0a0a0a0a, kSecond = 0x0b0b0b0b;
  constexpr int kSaid = 10;
  const std::string skip = RunInPrivateNetwork([&] {
    TUdpCapture shared(0, ""), own(0, "");
    ZonesSharingAPolycomGroup(shared, "239.255.42.58", own, "239.255.42.59");
    const std::string alert(32, 'A'), said(kSaid, 'T'), end(12, 'E');

    TCaller first(0, kCaller, 0, kFirst), second(0, kCaller, 0, kSecond);
    auto r1 = PageAndSay(first, 9, kSaid);
    auto r2 = PageAndSay(second, 10, kSaid);
    r2->CallEnded();
    ASSERT_TRUE(WaitUntil([&] { return r2->Finished(); }, 10s));
    // The group's session has begun again; the caller talks meanwhile.
    const std::string before = alert + said + alert + said + end;
    ASSERT_TRUE(WaitUntil([&] { return PolycomRuns(shared).size() > before.size(); }, 10s));
    first.Tone(r1->BoundPort(), kSaid);
    ASSERT_TRUE(own.WaitForCount(2 * kSaid, 10s)) << "the page's own group stopped";
    ASSERT_TRUE(WaitUntil([&] { return PolycomRuns(shared) == before + alert; }, 10s))
        << "got " << PolycomRuns(shared);
    const auto heardOwn = own.Datagrams();
    const auto heardShared = shared.Datagrams();
    EXPECT_LT(heardOwn.back().arrival, heardShared.back().arrival)
        << "the caller reached the page's own group only once the group's start was through";
    first.Tone(r1->BoundPort(), kSaid);
    ASSERT_TRUE(WaitUntil([&] { return r1->PacketsForwarded() == 3 * kSaid; }, 10s));
    EXPECT_FALSE(r1->TakeHangup());
    r1.reset();
    EXPECT_TRUE(WaitUntil([&] { return PolycomRuns(shared) == before + alert + said + end; }, 10s))
        << "got " << PolycomRuns(shared);
    r2.reset();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// An alarm takes its zones' devices over every page, whenever the page was
// keyed: a page that shares a group with it goes on on the rest, a page
// left with nothing ends and its caller is hung up, and a page keyed into
// the alarm's devices sends nothing there. Nothing of a page (its packets,
// its end, its start) reaches a group while the alarm holds it; a page
// still running gets the group back once the alarm is over.
TEST_F(RTPReceiverTest, AnAlarmTakesThePagesDevicesAndNothingOfThePageReachesIt) {
  struct TCase {
    const char* name;
    int pageZone;
    bool pageFirst;  // the page runs when the alarm begins, else it is keyed into it
    bool pageGoesOn;
  };
  const TCase cases[] = {
      {"a page to another zone sharing the group", 9, true, true},
      {"a page to the alarm's zone", 10, true, false},
      {"a page keyed into the alarm's zone", 10, false, false},
  };
  constexpr int kSaid = 10;
  const std::string skip = RunInPrivateNetwork([&] {
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      gAlertState.Reset();
      Sql("delete from zone; delete from zoneplayer; delete from multicast;");
      TUdpCapture shared(0, ""), own(0, "");
      ZonesSharingAPolycomGroup(shared, "239.255.42.60", own, "239.255.42.61");

      // The alarm to zone B, as its run takes it: the devices, then the zone.
      std::unique_ptr<TPageDeviceHold> alarm;
      const auto sound = [&] {
        TThreadDB db;
        alarm = TPageDeviceHold::Take("the alert of notification 7 (Fire)", ReadZoneDeviceKeys(db, 10),
                                      clock_->MonoNow(), TPageDeviceHold::TRank::alarm);
        const uint64_t run = gAlertState.TryActivate(7, [](uint64_t) { return std::make_shared<TAlarmRun>(); });
        ASSERT_NE(run, 0u);
        gAlertState.TakeZones(run, 7, {10});
      };
      if (!c.pageFirst) sound();
      TCaller caller(0, kCaller, 0, 0x0a0a0a0a);
      auto r = Receiver(caller, TSIPCodec::g711u, c.pageZone);
      ASSERT_TRUE(WaitUntil([&] { return r->PageZoneID() == c.pageZone; }, 10s));
      std::string before;  // what the group heard of the page before the alarm
      if (c.pageFirst) {
        caller.Tone(r->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == kSaid; }, 10s));
        before = std::string(32, 'A') + std::string(kSaid, 'T');
        ASSERT_TRUE(WaitUntil([&] { return PolycomRuns(shared) == before; }, 10s)) << PolycomRuns(shared);
        sound();
      }
      if (c.pageGoesOn) {
        caller.Tone(r->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == 2 * kSaid; }, 10s));
        ASSERT_TRUE(own.WaitForCount(2 * kSaid, 10s)) << "the page lost its own group";
        EXPECT_TRUE(r->PageActive());
        EXPECT_FALSE(r->TakeHangup());
      } else {
        EXPECT_TRUE(WaitUntil([&] { return r->TakeHangup(); }, 10s)) << "the caller was left talking to no one";
        EXPECT_TRUE(WaitUntil([&] { return !r->PageActive(); }, 10s));
        caller.Tone(r->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
      }
      // Whatever the page sent there has come once the group is quiet.
      if (before.empty())
        EXPECT_FALSE(shared.WaitForCount(1, 500ms));
      else
        ASSERT_TRUE(shared.WaitForQuiet(200ms, 10s));
      EXPECT_EQ(PolycomRuns(shared), before) << "the page reached the alarm's group";
      alarm.reset();
      gAlertState.Reset();
      if (c.pageGoesOn) {
        ASSERT_TRUE(WaitUntil([&] { return PolycomRuns(shared) == before + std::string(32, 'A'); }, 10s))
            << "the group did not come back: " << PolycomRuns(shared);
        caller.Tone(r->BoundPort(), kSaid);
        ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == 3 * kSaid; }, 10s));
        r.reset();
        EXPECT_TRUE(WaitUntil([&] {
          return PolycomRuns(shared) == before + std::string(32, 'A') + std::string(kSaid, 'T') + std::string(12, 'E');
        }, 10s)) << PolycomRuns(shared);
      }
      r.reset();
      EXPECT_EQ(PolycomRuns(shared).find('E') == std::string::npos, !c.pageGoesOn) << PolycomRuns(shared);
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A bell to zone B plays during a page to zone A, and the zones share a
// Polycom group and a Cisco phone: the bell's end sends no end packet into
// the page's session and the phone stays with the page, which ends both
// itself.
TEST_F(RTPReceiverTest, ABellsEndLeavesALivePageOnASharedDeviceAlone) {
  constexpr int kSaid = 10;
  const std::string skip = RunInPrivateNetwork([&] {
    TUdpCapture shared(0, "");
    shared.JoinGroup("239.255.42.62", "127.0.0.1");
    TFakeCiscoPhone phone;
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'A',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:Shared'),(9,'CISCO:PhonesA')");
    Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('Shared','239.255.42.62','127.0.0.1'," + std::to_string(shared.Port()) + ",1,0,3)");
    Sql("insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) values "
        "(2,'PhonesA','239.255.42.63',20480,'127.0.0.1',1,40)");
    Sql("insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
        "values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1)");
    Sql("insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9)");
    const std::string bellFile = (std::filesystem::path(gAppDir()) / "bell.wav").string();
    WritePCMWav(bellFile, TestTone(8000, 8000, 500.0), 8000);

    TCaller caller(0);
    auto r = PageAndSay(caller, 9, kSaid);
    ASSERT_TRUE(phone.WaitForPosts(1, 10s));
    // Zone B's bell, as its paths play it to the group and to the phone.
    auto bell = TMultiCastSendThread::CreateIt("239.255.42.62", shared.Port(), "127.0.0.1", 1, gPCMFormat44k(),
                                               gULawFormat8k(), bellFile, false, 3, TPCMAudioFormat::g711u);
    auto bellPhones = TCiscoSendThread::CreateIt("239.255.42.64", 20484, "127.0.0.1", 1, 40, bellFile,
                                                 {{phone.Address(), "admin", "secret", -1}}, false);
    ASSERT_TRUE(WaitUntil([&] { return bell->finished() && bellPhones->ended(); }, 30s));
    caller.Tone(r->BoundPort(), kSaid);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsForwarded() == 2 * kSaid; }, 10s));
    ASSERT_TRUE(shared.WaitForQuiet(200ms, 5s));
    EXPECT_EQ(PolycomRuns(shared).find('E'), std::string::npos) << "the bell ended the page's session";
    EXPECT_EQ(phone.Bodies().size(), 1u) << "the bell told the paged phone something";
    r.reset();
    const std::string runs = PolycomRuns(shared);
    EXPECT_EQ(runs.substr(runs.size() - 12), std::string(12, 'E')) << runs;
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 'E'), 12) << runs;
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 'A'), 64) << "the bell never played there: " << runs;
    ASSERT_TRUE(phone.WaitForPosts(2, 10s));
    EXPECT_NE(phone.Bodies()[1].find("RTPMRx:Stop"), std::string::npos) << phone.Bodies()[1];
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A caller behind a NAT keys zone 9 and talks; its packets are held back
// while a direct caller keys the same zone a second later. The direct
// caller keyed last, so it is heard and keeps the zone; the earlier page,
// acted on only once the hold-back is over, gets nothing and its caller is
// hung up.
TEST_F(RTPReceiverTest, ACallerKeyedLastKeepsTheZoneWhateverCameFirst) {
  TUdpCapture pc(0, kPCAddress);
  constexpr uint32_t kNat = 0x0a0a0a0a, kDirect = 0x0b0b0b0b;
  constexpr int kSaid = 10;
  TCaller nat(0, kCaller, 0, kNat);
  auto r1 = NatCallerReceiver(pc);
  KeyCode(nat, r1->BoundPort(), {4});
  nat.Tone(r1->BoundPort(), kSaid);
  ASSERT_TRUE(WaitUntil([&] { return r1->PacketsReceived() >= nat.Sent(); }, 10s));
  clock_->Advance(1s);
  TCaller direct(0, kCaller, 0, kDirect);
  auto r2 = Receiver(direct, TSIPCodec::g711u);
  KeyCode(direct, r2->BoundPort(), {4});
  direct.Tone(r2->BoundPort(), kSaid);
  ASSERT_TRUE(WaitUntil([&] { return r2->PacketsForwarded() == kSaid; }, 10s)) << "the direct caller was not paged";
  ASSERT_EQ(r1->PageZoneID(), 0) << "the caller behind the NAT was heard within the hold-back";
  // The hold-back ends: the earlier code acts now.
  clock_->Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return r1->TakeHangup(); }, 10s)) << "the caller keyed first was not hung up";
  EXPECT_FALSE(r1->PageActive());
  direct.Tone(r2->BoundPort(), kSaid);
  ASSERT_TRUE(WaitUntil([&] { return r2->PacketsForwarded() == 2 * kSaid; }, 10s)) << "the direct caller was cut off";
  EXPECT_TRUE(r2->PageActive());
  EXPECT_FALSE(r2->TakeHangup());
  ASSERT_TRUE(pc.WaitForCount(2 * kSaid, 10s));
  r1.reset();
  r2.reset();
  const auto heard = RtpPackets(pc);
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const TRtpPacket& p) { return p.ssrc != kDirect; }), 0)
      << "the earlier caller reached the zone";
}

// A zone's Cisco phone answers late: the last page's stop waits for the
// phone, and the next page's audio at the zone's plain group does not. The
// phone still gets its commands in order, the last page's stop before the
// next page's start.
TEST_F(RTPReceiverTest, ASlowCiscoPhoneHoldsUpNoOtherOutputOfTheNextPage) {
  constexpr uint32_t kFirst = 0x0a0a0a0a, kSecond = 0x0b0b0b0b;
  const std::string skip = RunInPrivateNetwork([&] {
    TFakeCiscoPhone phone;
    // The phone holds its answers until the test lets them go.
    phone.SetAnswerDelay(std::chrono::hours(1));
    TUdpCapture group(0, "");
    group.JoinGroup("239.255.42.46", "127.0.0.1");
    Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Lab',1,'')");
    Sql("insert into zoneplayer (zoneid,playername) values (9,'MCAST:Grp'),(9,'CISCO:Phones')");
    Sql("insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('Grp','239.255.42.46','127.0.0.1'," + std::to_string(group.Port()) + ",1,0,0)");
    Sql("insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) values "
        "(2,'Phones','239.255.42.47',20480,'127.0.0.1',1,40)");
    Sql("insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
        "values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1)");
    Sql("insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9)");

    TCaller first(0, kCaller, 0, kFirst);
    auto r1 = Receiver(first, TSIPCodec::g711u, 9);
    ASSERT_TRUE(WaitUntil([&] { return r1->PageActive(); }, 10s));
    first.Tone(r1->BoundPort(), 10);
    ASSERT_TRUE(group.WaitForCount(10, 10s));
    ASSERT_TRUE(phone.WaitForPosts(1, 10s));
    // The first caller hangs up; its stop waits for the phone's answer.
    r1->CallEnded();

    TCaller second(0, kCaller, 0, kSecond);
    auto r2 = Receiver(second, TSIPCodec::g711u, 9);
    ASSERT_TRUE(WaitUntil([&] { return r2->PageActive(); }, 10s)) << "the next page waited for the phone";
    second.Tone(r2->BoundPort(), 30);
    ASSERT_TRUE(group.WaitForCount(40, 10s)) << "the next page's audio waited for the phone";
    for (const auto& p : phone.Posts())
      EXPECT_EQ(p.answered, std::chrono::steady_clock::time_point{}) << "the phone answered before the test let it";

    // Once the phone answers, the last page's stop goes, then the next
    // page's start.
    phone.SetAnswerDelay(0ms);
    ASSERT_TRUE(phone.WaitForPosts(3, 30s));
    r2.reset();
    ASSERT_TRUE(phone.WaitForPosts(4, 30s));
    const auto bodies = phone.Bodies();
    ASSERT_EQ(bodies.size(), 4u);
    for (size_t i = 0; i < bodies.size(); ++i)
      EXPECT_NE(bodies[i].find(i % 2 == 0 ? "RTPMRx:239.255.42.47:20480" : "RTPMRx:Stop"), std::string::npos)
          << i << ": " << bodies[i];
    const auto heard = RtpPackets(group);
    ASSERT_EQ(heard.size(), 40u);
    for (size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].ssrc, i < 10 ? kFirst : kSecond) << i;
    r1.reset();
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A caller who goes without a BYE (a phone off the Wi-Fi, a NAT mapping
// that expired) sends nothing more: its page ends and the call is hung up
// once it has been silent for half a minute, long before the page time-out.
// Whatever the caller still sends keeps the page, comfort noise included;
// a stranger's packets do not.
TEST_F(RTPReceiverTest, APageWhoseCallerHasGoneEndsAsAHangUpWould) {
  enum class Sends { nothing, comfortNoise, stranger };
  struct Case {
    const char* name;
    Sends sends;  // every 10 s of the silence
    bool wantHangup;
  };
  const std::vector<Case> cases = {
      {"the caller sends nothing more", Sends::nothing, true},
      {"the caller sends comfort noise only", Sends::comfortNoise, false},
      {"only a stranger sends", Sends::stranger, true},
  };
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Yard',1,'4')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCaller caller(0);
    TCaller stranger(0, "127.0.17.42");
    auto r = Receiver(caller, TSIPCodec::g711u, 9);
    ASSERT_TRUE(WaitUntil([&] { return r->PageActive(); }, 10s));
    caller.Tone(r->BoundPort(), 5);
    ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
    for (int i = 0; i < 3; ++i) {
      clock_->Advance(10s);
      if (c.sends == Sends::comfortNoise) {
        caller.SetPayloadType(13);
        caller.Tone(r->BoundPort(), 1);
      } else if (c.sends == Sends::stranger) {
        stranger.Spray(r->BoundPort(), 5);
      }
      // The stranger's datagrams are dropped before they are read: the
      // caller is known.
      ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s));
      EXPECT_FALSE(r->TakeHangup()) << "hung up within the silence allowed";
    }
    clock_->Advance(2s);
    EXPECT_EQ(WaitUntil([&] { return r->TakeHangup(); }, c.wantHangup ? 5s : 200ms), c.wantHangup);
    EXPECT_TRUE(WaitUntil([&] { return r->PageActive() != c.wantHangup; }, 5s));
  }
}

// Every duration of a call is monotonic: a wall clock set back or forward
// an hour (a time server's step at boot, an administrator) neither keeps a
// caller behind a NAT waiting nor ends a page or a wait for a code, and the
// time-outs still run their length after it.
TEST_F(RTPReceiverTest, AWallClockSetBackOrForwardMovesNoDuration) {
  Sql("insert into zone (zoneid,zonename,enabled,sipcode) values (9,'Yard',1,'4')");
  struct Case {
    const char* name;
    int zone;  // a fixed zone pages at once; 0: a caller behind a NAT keys "4#", or nothing
    bool keys;
    std::chrono::hours step;
    std::chrono::seconds after;  // the clock then moves on this far
    bool wantHangup;             // by then
    bool wantPage;
  };
  const std::vector<Case> cases = {
      {"set back during a NAT caller's hold-back: its code pages once the hold-back is over", 0, true, -1h, 3s, false,
       true},
      {"set forward during a NAT caller's hold-back: its code waits for the hold-back's end", 0, true, 1h, 3s, false,
       true},
      {"set forward during a page: the page runs on", 9, false, 1h, 4s, false, true},
      {"set forward during a page: the page time-out fires on time", 9, false, 1h, 6s, true, false},
      {"set back during a page: the page time-out fires on time", 9, false, -1h, 6s, true, false},
      {"set forward while waiting for a code: no time-out until its time", 0, false, 1h, 29s, false, false},
      {"set back while waiting for a code: the code time-out fires on time", 0, false, -1h, 31s, true, false},
  };
  gSettings.SetSIPPageTimeout(5);
  gSettings.SetSIPCodeTimeout(30);
  for (const Case& c : cases) {
    TCaller caller(0);
    TSIPCallReceiverParams p;
    p.port = c.zone ? caller.Port() : 40000;
    p.host = c.zone ? kCaller : "127.0.17.87";
    p.localhost = "127.0.0.1";
    p.sipzoneid = c.zone;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->PageZoneID() == c.zone; }, 5s)) << c.name;
    if (c.keys) {
      KeyCode(caller, r->BoundPort(), {4});
      caller.Tone(r->BoundPort(), 5);
      ASSERT_TRUE(WaitUntil([&] { return r->PacketsReceived() >= caller.Sent(); }, 10s)) << c.name;
    }
    clock_->Set(clock_->Now() + c.step);
    EXPECT_FALSE(WaitUntil([&] { return r->TakeHangup(); }, 200ms)) << c.name << ": ended by the step";
    EXPECT_EQ(r->PageZoneID(), c.zone) << c.name << ": a kept code acted within the hold-back";
    clock_->Advance(c.after);
    EXPECT_EQ(WaitUntil([&] { return r->TakeHangup(); }, c.wantHangup ? 5s : 200ms), c.wantHangup) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return r->PageActive() == c.wantPage; }, 5s)) << c.name;
    if (c.wantPage) {
      EXPECT_EQ(r->PageZoneID(), 9) << c.name;
    }
  }
}

}  // namespace
}  // namespace siptest
