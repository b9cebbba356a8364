// An alert takes its zones: a live page to one of them ends (the call is
// hung up) as soon as the alert holds the zone, while a page to a zone the
// alert does not play to goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/alertstate.h"
#include "core/playerrecords.h"
#include "platform/netsocket.h"
#include "sip/rtpreceiveth.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

const std::string kPager = "127.0.17.61";
const std::string kSpeaker = "127.0.17.62";

// The stop request is ignored because there is nothing to stop; the test only needs an object to
// hand to TryActivate.
class TStillRun final : public TAlertRun {
 public:
  void RequestStop() override {}
};

// The caller's speech: u-law RTP of one stream.
class TPager {
 public:
  TPager() { sock_.Bind(kPager, 0); }
  uint16_t Port() const { return sock_.LocalPort(); }
  // Sequence number and time stamp carry on between calls, so a second burst continues the same
  // stream. Each packet holds 160 samples, 20 ms at 8,000 Hz, but is followed by a pause of only 2
  // ms, so 20 packets take some 40 ms instead of 400.
  void Speak(int port, int packets) {
    for (int i = 0; i < packets; ++i) {
      std::string p(12, '\0');
      // 0x80 is RTP version 2 with no padding, extension or CSRC list; byte 1 stays 0, the payload
      // type of u-law. Numbers go high byte first: time stamp 1000 becomes 00 00 03 e8.
      p[0] = static_cast<char>(0x80);
      p[2] = static_cast<char>(seq_ >> 8);
      p[3] = static_cast<char>(seq_ & 0xff);
      for (int k = 0; k < 4; ++k) p[4 + k] = static_cast<char>(ts_ >> (24 - 8 * k));
      p[8] = 0x12;
      p += std::string(160, static_cast<char>(0x55));
      ++seq_;
      ts_ += 160;
      sock_.SendTo("127.0.0.1", static_cast<uint16_t>(port), p);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  TUdpSocket sock_;
  uint16_t seq_ = 1;
  uint32_t ts_ = 1000;
};

class AlertZonePage : public TSipAgentFixture {
 protected:
  void SetUp() override {
    TSipAgentFixture::SetUp();
    gSettings.SetEnableBarix(true);
    gSettings.SetSIPPageTimeout(600);
    gSettings.SetSIPBarixFormat(1);
    TBarixDeviceList barix;
    barix.devices.assign(2, BarixRec());
    barix.devices[0].playername = "Speaker";
    barix.devices[0].playerip = kSpeaker;
    barix.devices[0].active = true;
    barix.count = 1;
    BarixDevices.Set(barix);
    ASSERT_TRUE(GlobalDBRunCommandText("delete from zone; delete from zoneplayer;"));
    ASSERT_TRUE(GlobalDBRunCommandText("insert into zone (zoneid,zonename,enabled,sipcode) values (1,'Z01',1,'')"));
    // The player is linked by name, so Speaker must match the playername set above for zone 1 to
    // reach kSpeaker.
    ASSERT_TRUE(GlobalDBRunCommandText("insert into zoneplayer (zoneid,playername) values (1,'Speaker')"));
  }
  void TearDown() override {
    BarixDevices.Set({});
    TSipAgentFixture::TearDown();
  }
};

}  // namespace

TEST_F(AlertZonePage, APageToAZoneTheAlertTakesEndsAndItsCallIsHungUp) {
  struct TCase {
    const char* name;
    std::vector<int> alertZones;
    bool pageEnds;
  };
  // The list {4, 1} puts the paged zone second, so looking at the first alert zone alone would not
  // pass.
  const TCase cases[] = {
      {"the alert plays to the paged zone", {4, 1}, true},
      {"the alert plays elsewhere", {4}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The test does not end the previous case's run, so its hold on the zones must be cleared
    // here.
    gAlertState.Reset();
    TUdpCapture speaker(0, kSpeaker);
    // The capture was bound to port 0 and got a free port, so the setting is filled in from it
    // before the receiver is created.
    gSettings.SetSIPBarixRTPPort(speaker.Port());
    TPager pager;
    TSIPCallReceiverParams p;
    p.port = pager.Port();
    p.host = kPager;
    p.localhost = "127.0.0.1";
    p.sipzoneid = 1;  // a fixed zone: paged at once
    p.audioformat = TSIPCodec::g711u;
    auto r = TRTPReceiveTH::CreateItSendFile(p);
    ASSERT_TRUE(WaitUntil([&] { return r->BoundPort() != 0 && r->PageActive(); }, 5s));
    pager.Speak(r->BoundPort(), 20);
    ASSERT_TRUE(speaker.WaitForCount(20, 10s)) << "the page never reached the zone";

    const uint64_t run = gAlertState.TryActivate(7, [](uint64_t) { return std::make_shared<TStillRun>(); });
    ASSERT_NE(run, 0u);
    gAlertState.TakeZones(run, 7, c.alertZones);
    if (c.pageEnds) {
      ASSERT_TRUE(WaitUntil([&] { return !r->PageActive(); }, 10s)) << "the page talks over the alert";
      EXPECT_TRUE(r->TakeHangup()) << "the caller was left talking to no one";
      // Packets already under way must land before the count is taken, or they would pass for new
      // speech.
      ASSERT_TRUE(speaker.WaitForQuiet(200ms, 5s));
      const size_t heard = speaker.Count();
      pager.Speak(r->BoundPort(), 20);
      EXPECT_FALSE(speaker.WaitForCount(heard + 1, 300ms)) << "the caller still reaches the alert's zone";
    } else {
      const size_t heard = speaker.Count();
      pager.Speak(r->BoundPort(), 20);
      EXPECT_TRUE(speaker.WaitForCount(heard + 20, 10s));
      EXPECT_TRUE(r->PageActive());
      EXPECT_FALSE(r->TakeHangup());
    }
    r.reset();
  }
  const auto lines = LogLines();
  // Exactly one line over both cases: the first must write it, the second must not.
  EXPECT_EQ(TTestLog::CountEqual(lines,
                                 "RTP Receive: Zone 1 is taken by the alert of notification 7; the page ends, hanging up"),
            1)
      << TTestLog::Joined(lines);
}

}  // namespace siptest
