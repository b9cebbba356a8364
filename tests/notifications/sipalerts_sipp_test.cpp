// Alerts started and stopped from a SIP phone, end to end: sipp calls a local
// extension set to start (or stop) a notification, or keys a DTMF code in an
// answered call; the user agent and the call receiver hand over to the SIP
// alert monitor, which starts and stops the alert.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/alertcontrol.h"
#include "core/thmessagelist.h"
#include "notifications/sipalertmonitor.h"
#include "peers/recordingalertcontrol.h"
#include "peers/sipprunner.h"
#include "playback/rtptestutil.h"
#include "sip/rtpreceiveth.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

const std::string kPhone = "127.0.17.81";

const std::string kWaitForBye = SippAwaitsBye(20000);

// The answer carries the agent's media offer.
const std::string kAnswerCheck =
    R"(<action><ereg regexp="m=audio [0-9]+ RTP/AVP 0 101" search_in="msg" check_it="true" assign_to="c1"/></action>)";

const std::string kHangUp = SippCallerHangsUp(1500);

class SIPAlertsWithSipp : public TSipAgentFixture {
 protected:
  void SetUp() override {
    if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    TSipAgentFixture::SetUp();
    if (HasFatalFailure()) return;
    CreateMessageList();
    alerts_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(alerts_);
    gSettings.SetEnableSIP(true);
    gSettings.SetNotifEnableSIP(true);
    gSettings.SetSIPNotifHangUp(false);
    gSettings.SetSIPNotifStopCode("999");
    gSettings.SetSIPCodeTimeout(120);
    gSettings.SetStartingRTPPort(-1);
    ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
    ASSERT_TRUE(GlobalDBRunCommandText(
        "insert into notification (notificationid,name,enabled,confirm,sipcode,icon,caption) "
        "values (7,'Lockdown',1,0,'1','l.png','Lockdown')"));
    monitor_ = TSIPAlertMonitor::CreateIt();
  }
  void TearDown() override {
    pump_.reset();
    agent_.reset();
    monitor_.reset();
    SetAlertControl(nullptr);
    FreeMessageList();
    TSipAgentFixture::TearDown();
  }
  std::filesystem::path Work(const std::string& name) { return std::filesystem::path(gAppDir()) / ("sipp-" + name); }

  // Waits until the monitor made two more passes: whatever was handed over
  // before has been handled.
  void Settle() {
    const uint64_t p = monitor_->Passes();
    ASSERT_TRUE(WaitUntil([&] { return monitor_->Passes() >= p + 2; }, 10s));
  }
  static std::vector<std::string> TakeEventMethods() {
    std::vector<std::string> out;
    for (const TTHMessageRec& r : gthlist()->Drain())
      if (r.objectname == "NOTIFICATION") out.push_back(r.methodname);
    return out;
  }

  std::shared_ptr<TRecordingAlertControl> alerts_;
  std::unique_ptr<TSIPAlertMonitor> monitor_;
  std::unique_ptr<TClockPump> pump_;
};

// An extension set to a notification starts it when it answers; one set to
// stop stops it. The agent hangs up by itself after the caller's ACK.
TEST_F(SIPAlertsWithSipp, ACallToANotificationExtensionStartsAndACallToTheStopExtensionStops) {
  struct Case {
    const char* name;
    int notificationid;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  const Case cases[] = {{"start extension", 7, {"start 7"}, {"NOTIFICATIONACTIVATED"}},
                        {"stop extension", kStopNotificationRequest, {"start 7", "stop"}, {"NOTIFICATIONSTOPPED"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config(false);
    cfg.host = kPhone;
    cfg.port = FreeUdpPort(kPhone);
    cfg.command = TCommand::cNone;
    cfg.notificationid = c.notificationid;
    Start(cfg);
    pump_ = std::make_unique<TClockPump>(clock_);
    TSippRunner sipp("caller.xml",
                     {{"CALLER", "201"}, {"CODECS", "0 101"}, {"ANSWER", "200"}, {"CHECKS", kAnswerCheck},
                      {"HANGUP", kWaitForBye}, {"REFS", "c1"}},
                     {"-i", kPhone, "-p", std::to_string(cfg.port), "-m", "1",
                      kAgent + ":" + std::to_string(cfg.clientport)},
                     Work(std::to_string(&c - cases)));
    EXPECT_EQ(sipp.Wait(20s), 0) << sipp.Output() << sipp.Messages();
    ASSERT_TRUE(WaitUntil([&] { return alerts_->Calls().size() == c.calls.size(); }, 10s));
    Settle();
    pump_.reset();
    agent_.reset();
    EXPECT_EQ(alerts_->Calls(), c.calls);
    EXPECT_EQ(TakeEventMethods(), c.events);
  }
}

// The caller keys "1#": first the notification's code, which starts it; then,
// with the stop code set to "1" and the notification's code removed, the
// same keys stop it.
TEST_F(SIPAlertsWithSipp, ADTMFCodeStartsTheNotificationAndTheStopCodeStopsIt) {
  SetSIPCallReceiverFactory(CreateSIPCallReceiver);
  // The pump runs the manual clock far faster than sipp's real time: the
  // longest code time-out keeps a slow caller's code inside it.
  gSettings.SetSIPCodeTimeout(600);
  // A code is taken on the audio packet after its "#", so the caller talks
  // for longer than the whole call, as a phone does, whenever sipp gets to
  // send the keys.
  std::string g711;
  for (int16_t s : TestTone(8 * 8000, 8000, 800.0)) g711 += static_cast<char>(ULawEncodeSample(s));
  const auto wav = std::filesystem::path(gAppDir()) / "tone.wav";
  WriteFileText(wav, WavBytes(7, 1, 8000, 8, g711));
  struct Case {
    const char* name;
    std::string stopCode, sipcode;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    bool codeStopped;
  };
  const Case cases[] = {{"notification code", "999", "1", {"start 7"}, {"NOTIFICATIONACTIVATED"}, false},
                        {"stop code", "1", "", {"start 7", "stop"}, {"NOTIFICATIONSTOPPED"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetSIPNotifStopCode(c.stopCode);
    ASSERT_TRUE(GlobalDBRunCommandText("update notification set sipcode='" + c.sipcode + "' where notificationid=7"));
    monitor_->UpdateSIPAlertList();
    ASSERT_TRUE(WaitUntil([&] { return monitor_->AlertList().size() == (c.sipcode.empty() ? 0u : 1u); }, 10s));
    auto cfg = Config(false);
    cfg.host = kPhone;
    cfg.port = FreeUdpPort(kPhone);
    cfg.command = TCommand::cNone;
    cfg.sipzoneid = 0;  // the caller keys a code
    UseFreeLocalRTPPort(cfg);
    Start(cfg);
    pump_ = std::make_unique<TClockPump>(clock_);
    TSippRunner sipp("pager.xml",
                     {{"CALLER", "201"}, {"PT", "0"}, {"CODEC", "PCMU"}, {"WAV", wav.string()}, {"END", kHangUp}},
                     {"-i", kPhone, "-p", std::to_string(cfg.port), "-mi", kPhone, "-m", "1",
                      kAgent + ":" + std::to_string(cfg.clientport)},
                     Work("dtmf" + std::to_string(&c - cases)));
    EXPECT_EQ(sipp.Wait(30s), 0) << sipp.Output() << sipp.Messages();
    ASSERT_TRUE(WaitUntil([&] { return alerts_->Calls().size() == c.calls.size(); }, 10s));
    Settle();
    pump_.reset();
    agent_.reset();
    EXPECT_EQ(alerts_->Calls(), c.calls);
    EXPECT_EQ(TakeEventMethods(), c.events);
    EXPECT_EQ(gAlertState.TakeSIPCodeStopped(), c.codeStopped);
  }
}

}  // namespace
}  // namespace siptest
