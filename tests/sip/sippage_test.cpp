// A live page end to end: sipp calls a local extension's user agent, keys a
// zone code as RFC 4733 events and streams a tone; the real call receiver
// pages the zone, and the zone's multicast, Polycom and Cisco groups, Cisco
// phone, PC client and (fake) Barix device get the call until the caller
// hangs up, or, when the caller's audio stops without a BYE, until the
// caller has been silent for half a minute (with no page time-out at all).
#include <filesystem>

#include "peers/fakebarix.h"
#include "peers/fakeciscophone.h"
#include "peers/privatenetwork.h"
#include "peers/sipprunner.h"
#include "playback/pcclientplayer.h"
#include "playback/rtptestutil.h"
#include "sip/rtpreceiveth.h"
#include "core/playerrecords.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

const std::string kPhone = "127.0.17.61";
const std::string kPC = "127.0.17.62";
const std::string kBarix = "127.0.17.63";
constexpr double kHz = 800.0;

class SIPPageWithSipp : public TSipAgentFixture {
 protected:
  void SetUp() override {
    if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    TSipAgentFixture::SetUp();
    SetSIPCallReceiverFactory(CreateSIPCallReceiver);
    SetPCClientPlayer(std::make_shared<TOnePCClient>("Office", kPC));
    // The Barix device as the presence watcher lists it.
    TBarixDeviceList barix;
    barix.devices.assign(2, BarixRec());
    barix.devices[0].playername = "Hallway";
    barix.devices[0].playerip = kBarix;
    barix.devices[0].active = true;
    barix.count = 1;
    BarixDevices.Set(barix);
    gSettings.SetEnablePCClients(true);
    gSettings.SetEnableBarix(true);
    gSettings.SetSIPPCUseRTP(true);
    gSettings.SetSIPBarixFormat(1);
    gSettings.SetSIPCodeTimeout(120);
    gSettings.SetSIPPageTimeout(600);
    gSettings.SetStartingRTPPort(-1);
    ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
    ASSERT_TRUE(GlobalDBRunCommandText("insert into zone (zoneid,zonename,enabled,sipcode) values (4,'Hall',1,'1')"));
    ASSERT_TRUE(GlobalDBRunCommandText(
        "insert into zoneplayer (zoneid,playername) values (4,'Office'),(4,'Hallway')"));
  }
  void TearDown() override {
    pump_.reset();
    agent_.reset();
    SetPCClientPlayer(nullptr);
    BarixDevices.Set({});
    TSipAgentFixture::TearDown();
  }
  std::filesystem::path Work(const std::string& name) { return std::filesystem::path(gAppDir()) / ("sipp-" + name); }

  std::unique_ptr<TClockPump> pump_;
};

TEST_F(SIPPageWithSipp, ACallersCodeAndVoiceReachTheZoneUntilByeOrTimeout) {
  const std::string bye = SippCallerHangsUp(2500);
  const std::string waitForBye = SippAwaitsBye(100000);
  struct Case {
    const char* name;
    int pt;
    const char* codec;
    bool callerHangsUp;
  };
  const Case cases[] = {{"PCMU, caller hangs up", 0, "PCMU", true},
                        {"PCMA, caller hangs up", 8, "PCMA", true},
                        {"PCMU, audio stops, the caller has gone", 0, "PCMU", false}};
  // Multicast groups need a network of the test's own; sipp runs in it too.
  const std::string skip = RunInPrivateNetwork([&] {
    gSettings.SetEnableMultiCast(true);
    gSettings.SetEnableCisco(true);
    ASSERT_TRUE(GlobalDBRunCommandText(
        "insert into zoneplayer (zoneid,playername) values (4,'MCAST:Grp'),(4,'MCAST:Poly'),(4,'CISCO:Phones')"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Only the caller's silence can end a call that it does not hang up.
      gSettings.SetSIPPageTimeout(c.callerHangsUp ? 600 : 0);
      TUdpCapture group(0, "");
      group.JoinGroup("239.255.42.40", "127.0.0.1");
      TUdpCapture polycom(0, "");
      polycom.JoinGroup("239.255.42.41", "127.0.0.1");
      TUdpCapture ciscoGroup(0, "");
      ciscoGroup.JoinGroup("239.255.42.42", "127.0.0.1");
      TFakeCiscoPhone phone;
      ASSERT_TRUE(GlobalDBRunCommandText(
          "delete from multicast; delete from ciscozone; delete from ciscophone; delete from ciscophonezone;"
          "insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
          "values ('Grp','239.255.42.40','127.0.0.1'," + std::to_string(group.Port()) +
          ",1,0,0),('Poly','239.255.42.41','127.0.0.1'," + std::to_string(polycom.Port()) + ",1,0,1);"
          "insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) values "
          "(2,'Phones','239.255.42.42'," + std::to_string(ciscoGroup.Port()) + ",'127.0.0.1',1,30);"
          "insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
          "values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1);"
          "insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9);"));
      TUdpCapture pc(0, kPC);
      TFakeBarix barixDevice(kBarix);
      TUdpCapture& barix = barixDevice.RtpAudio();
      gSettings.SetSIPPCRTPPort(pc.Port());
      gSettings.SetSIPBarixRTPPort(barixDevice.Ports().rtpaudio);
      // Two seconds of the tone in the call's codec, as sipp streams it.
      std::string g711;
      for (int16_t s : TestTone(16000, 8000, kHz))
        g711 += static_cast<char>(c.pt == 8 ? ALawEncodeSample(s) : ULawEncodeSample(s));
      const auto wav = std::filesystem::path(gAppDir()) / (std::to_string(c.pt) + "tone.wav");
      WriteFileText(wav, WavBytes(c.pt == 8 ? 6 : 7, 1, 8000, 8, g711));

      auto cfg = Config(false);
      cfg.host = kPhone;
      cfg.port = FreeUdpPort(kPhone);
      cfg.command = TCommand::cNone;  // no registrar: only the call
      cfg.sipzoneid = 0;              // the caller keys the zone
      Start(cfg);
      // At most four times real time: sipp's caller speaks in real time, and
      // a pause of its packets longer than half a minute on this clock ends
      // the page (over seven seconds of a busy machine).
      pump_ = std::make_unique<TClockPump>(clock_, 8ms, 2ms);
      TSippRunner sipp("pager.xml",
                       {{"CALLER", "201"}, {"PT", std::to_string(c.pt)}, {"CODEC", c.codec}, {"WAV", wav.string()},
                        {"END", c.callerHangsUp ? bye : waitForBye}},
                       // The silent caller's case lasts the audio, the wait for the
                       // zone to fall quiet and the hang-up: slow under ThreadSanitizer
                       // on a busy machine.
                       {"-i", kPhone, "-p", std::to_string(cfg.port), "-mi", kPhone, "-m", "1", "-timeout", "120s",
                        kAgent + ":" + std::to_string(cfg.clientport)},
                       Work(std::to_string(&c - cases)));
      if (!c.callerHangsUp) {
        // The tone ends after two seconds and the caller says nothing more,
        // as a phone that has gone does: half a minute later the call is
        // hung up.
        ASSERT_TRUE(WaitUntil([&] { return barix.Count() >= 40; }, 20s)) << sipp.Output() << sipp.Messages();
        size_t n = 0;
        do {
          n = barix.Count();
          std::this_thread::sleep_for(300ms);
        } while (barix.Count() != n);
        clock_->Advance(31s);
      }
      EXPECT_EQ(sipp.Wait(120s), 0) << sipp.Output() << sipp.Messages();
      EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 5s)) << "the page did not end";
      pump_.reset();
      agent_.reset();

      const auto pcPackets = RtpPackets(pc);
      const auto barixPackets = RtpPackets(barix);
      ASSERT_GE(pcPackets.size(), 40u) << sipp.Messages();
      ASSERT_GE(barixPackets.size(), 40u);
      EXPECT_EQ(pcPackets.front().payloadType, c.pt) << "the PC client gets the call as it came";
      EXPECT_EQ(barixPackets.front().payloadType, 0) << "the Barix device gets u-law";
      EXPECT_NEAR(ToneFrequency(DecodeG711(pcPackets), 8000), kHz, 15);
      EXPECT_NEAR(ToneFrequency(DecodeG711(barixPackets), 8000), kHz, 15);

      const auto groupPackets = RtpPackets(group);
      ASSERT_GE(groupPackets.size(), 40u);
      EXPECT_EQ(groupPackets.front().payloadType, c.pt);
      EXPECT_NEAR(ToneFrequency(DecodeG711(groupPackets), 8000), kHz, 15);
      EXPECT_GE(RtpPackets(ciscoGroup).size(), 40u) << "the Cisco group's audio";
      int alerts = 0, transmits = 0, ends = 0;
      for (const auto& d : polycom.Datagrams()) {
        const auto p = ParsePolycom(d.data);
        ASSERT_TRUE(p.has_value());
        alerts += p->opcode == 0x0F;
        transmits += p->opcode == 0x10;
        ends += p->opcode == 0xFF;
      }
      EXPECT_EQ(alerts, 32);
      EXPECT_GE(transmits, 40);
      EXPECT_EQ(ends, 12);
      ASSERT_TRUE(phone.WaitForPosts(2, 5s));
      const auto bodies = phone.Bodies();
      EXPECT_NE(bodies[0].find("RTPMRx:239.255.42.42:" + std::to_string(ciscoGroup.Port()) + ":30"), std::string::npos)
          << bodies[0];
      EXPECT_NE(bodies[1].find("RTPMRx:Stop"), std::string::npos) << bodies[1];
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace siptest
