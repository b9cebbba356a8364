/*
 * Drives the SIP alert monitor by handing requests and codes to gAlertState, then checks the calls
 * the recording alert control got, the events that went out and the state left behind. The monitor
 * works through its passes on its own, so results are read only after waiting on its pass counter
 * or on a condition. Some tests own a monitor through monitor_, others use the process-wide one,
 * and TearDown lets go of both. Settings and alert state are global, so SetUp and the table test
 * set what they depend on anew.
 */
#include "notifications/sipalertmonitor.h"

#include <gtest/gtest.h>

#include "alerttestutil.h"
#include "devices/sipalertmonitorhooks.h"
#include "core/threaddb.h"
#include "notificationcommandsfixture.h"
#include "notifications/notificationfunctions.h"
#include "servers/bellpagingserver.h"

namespace {

using namespace std::chrono_literals;

class SIPAlertMonitorTest : public TNotificationCommandsTest {
 protected:
  void SetUp() override {
    TNotificationCommandsTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    gSettings.SetEnableSIP(true);
    gSettings.SetSIPNotifStopCode("999");
  }
  void TearDown() override {
    monitor_.reset();
    StopSIPAlertMonitor();
    TNotificationCommandsTest::TearDown();
  }
  // Waits until the monitor made two more passes, so whatever was handed
  // over before has been handled.
  void Settle() {
    // One pass is not enough: with p = 5, pass 6 may already have looked at the state before the
    // hand-off, while reaching 7 means a whole pass began after it. A loop that has ended also
    // finishes the wait, as its counter would not move again.
    const uint64_t p = monitor_->Passes();
    ASSERT_TRUE(WaitUntil([&] { return monitor_->Passes() >= p + 2 || !monitor_->Running(); }, 10s));
  }
  // Keeps order and duplicates, so comparing the result also catches a repeated or misplaced
  // event.
  static std::vector<std::string> Methods(const std::vector<TNotifEvent>& events) {
    std::vector<std::string> out;
    for (const TNotifEvent& e : events) out.push_back(e.method);
    return out;
  }

  // Stays null in tests that use the process-wide monitor; Settle dereferences it, so those tests
  // wait on the passes themselves.
  std::unique_ptr<TSIPAlertMonitor> monitor_;
};

// Each hand-off from the SIP side, alone, on a fresh monitor: the starts and
// stops the alert control sees, and the events the windows get.
TEST_F(SIPAlertMonitorTest, HandOffsStartAndStopAlertsAsTheyShould) {
  const int fire = Add("Fire", "11");
  const int flood = Add("Flood", "777");
  const int smoke = Add("Smoke", "22");
  const int steam = Add("Steam", "22");
  (void)steam;
  const std::string activated = "NOTIFICATIONACTIVATED", stopped = "NOTIFICATIONSTOPPED";
  struct Case {
    const char* name;
    bool running;  // an alert started elsewhere runs
    // 0 hands over no request, kStopNotificationRequest asks for a stop, and other values are
    // notification ids.
    int pending;
    std::string code;
    bool sip;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    bool codeStopped;
    const char* logLine;  // a line the case must log, or nullptr
    // Rows that leave this out keep 999; only the row where Flood's own code doubles as the stop
    // code sets 777.
    std::string stopCode = "999";
  };
  const std::string startFire = "start " + std::to_string(fire);
  // The two stops with nothing running differ: the extension request leaves no trace, while the
  // stop code still sends a stopped event and sets the flag, though the alert control gets no
  // call. For a shared code only Smoke, added before Steam, starts.
  const Case cases[] = {
      {"extension request", false, fire, "", true, {startFire}, {activated}, false, nullptr},
      {"extension request while an alert runs", true, fire, "", true, {}, {}, false, nullptr},
      {"extension request for a deleted notification", false, 99, "", true, {}, {}, false,
       "WARNING: Notification not found"},
      {"extension stop", true, kStopNotificationRequest, "", true, {"stop"}, {stopped}, false, nullptr},
      {"extension stop with none running", false, kStopNotificationRequest, "", true, {}, {}, false, nullptr},
      {"code", false, 0, "11", true, {startFire}, {activated}, false, nullptr},
      {"code while an alert runs", true, 0, "11", true, {}, {}, false, nullptr},
      {"stop code", true, 0, "999", true, {"stop"}, {stopped}, true, nullptr},
      {"stop code with none running", false, 0, "999", true, {}, {stopped}, true, "Alert not activated"},
      {"code of a notification and the stop code", false, 0, "777", true,
       {"start " + std::to_string(flood), "stop"}, {activated, stopped}, true, nullptr, "777"},
      {"two notifications share a code", false, 0, "22", true, {"start " + std::to_string(smoke)}, {activated},
       false, nullptr},
      {"SIP off: codes match nothing", false, 0, "11", false, {}, {}, false, nullptr},
      {"unknown code", false, 0, "12", true, {}, {}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableSIP(c.sip);
    gSettings.SetSIPNotifStopCode(c.stopCode);
    // Clears what the previous case left, and the new control below starts with an empty call
    // list, so each row is judged alone.
    gAlertState.Reset();
    alerts_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(alerts_);
    if (c.running) alerts_->StartElsewhere();
    monitor_ = TSIPAlertMonitor::CreateIt();
    // Drops the events queued so far, so that only those caused by the hand-off are compared.
    TakeEvents();
    if (c.pending) gAlertState.RequestNotification(c.pending);
    if (!c.code.empty()) gAlertState.SetReceivedSIPCode(c.code);
    Settle();
    monitor_.reset();
    EXPECT_EQ(alerts_->Calls(), c.calls);
    EXPECT_EQ(Methods(TakeEvents()), c.events);
    EXPECT_EQ(gAlertState.TakeSIPCodeStopped(), c.codeStopped);
    // A request must be used up even when it was refused, as with id 99 or while another alert
    // runs.
    EXPECT_EQ(gAlertState.PendingNotificationID(), 0);
  }
  // Each of these lines belongs to one case of the table.
  const std::vector<std::string> lines = log_->StopAndRead();
  // The log covers all cases together, so a count of exactly 1 also shows that no other row wrote
  // the line.
  for (const Case& c : cases) {
    if (c.logLine) {
      EXPECT_EQ(TTestLog::CountEqual(lines, c.logLine), 1) << c.name;
    }
  }
}

TEST_F(SIPAlertMonitorTest, AnAlertThatEndsByItselfIsAnnouncedOnce) {
  monitor_ = TSIPAlertMonitor::CreateIt();
  uint64_t run = 0;
  // The alert is started directly in gAlertState, past the alert control; the non-zero run number
  // is needed to report the end of this same run.
  ASSERT_NE(run = gAlertState.TryActivate(1, [](uint64_t) { return std::make_shared<TIdleAlertRun>(); }), 0u);
  TakeEvents();
  clock_->Advance(1s);
  gAlertState.RunEnded(run, true);
  // Waits for the first announcement, then Settle gives the monitor further passes in which a
  // second one would show up.
  ASSERT_TRUE(WaitUntil([&] { return gthlist()->Count() > 0; }, 10s));
  Settle();
  EXPECT_EQ(Methods(TakeEvents()), std::vector<std::string>{"NOTIFICATIONSTOPPED"});
  EXPECT_EQ(NotificationChangeTime.load(), clock_->Now());
  EXPECT_FALSE(gAlertState.Active());
}

TEST_F(SIPAlertMonitorTest, TheCodeListFollowsTheStoredNotifications) {
  Add("Fire", "11");
  Add("Quiet", "");
  // The process-wide monitor: the one the commands ask to reload.
  StartSIPAlertMonitor();
  const std::shared_ptr<TSIPAlertMonitor> m = SIPAlertMonitor();
  ASSERT_TRUE(m);
  // Two notifications are stored but one entry is expected, because Quiet has no code.
  ASSERT_TRUE(WaitUntil([&] { return m->AlertList().size() == 1; }, 10s));
  EXPECT_EQ(m->AlertList()[0].alertname, "Fire");
  std::string reply;
  {
    TThreadDB db;
    ProcessNotificationCommand(
        TRequestReader(NotifRequest("EDITNOTIFICATION", {{"OLDNAME", "Fire"}, {"NEWNAME", "Fire"}, {"ENABLED", "True"},
                                                         {"CONFIRM", "True"}, {"SIPCODE", ""}, {"IMAGE", "f.png"}})),
        reply, db);
  }
  ASSERT_EQ(reply, StatusElement("0", {{"NOTIFICATIONID", "1"}}));
  ASSERT_TRUE(WaitUntil([&] { return m->AlertList().empty(); }, 10s)) << "the edit did not reload the list";
  // Two more passes make sure the code was looked at, so the empty call list means it matched
  // nothing rather than that it was still waiting.
  const uint64_t p = m->Passes();
  gAlertState.SetReceivedSIPCode("11");
  ASSERT_TRUE(WaitUntil([&] { return m->Passes() >= p + 2; }, 10s));
  EXPECT_TRUE(alerts_->Calls().empty());
}

TEST_F(SIPAlertMonitorTest, AStoppedMonitorComesBackWhenItsSwitchesComeBackOn) {
  // Both settings stay false for the whole test, and the monitor is still expected to run after
  // each start. The request at the end is served too, unlike codes, which match nothing while SIP
  // is off.
  gSettings.SetEnableSIP(false);
  gSettings.SetEnableADPaging(false);
  StartSIPAlertMonitor();
  ASSERT_TRUE(SIPAlertMonitorRunning());
  ReleaseSIPAlertMonitor();
  EXPECT_FALSE(SIPAlertMonitorRunning());
  EnsureSIPAlertMonitor();
  EXPECT_TRUE(SIPAlertMonitorRunning());
  // A monitor whose loop was asked to end is replaced too.
  SIPAlertMonitor()->Stop();
  // Stop only asks the loop to end, so the test waits until it has before asking for a
  // replacement.
  ASSERT_TRUE(WaitUntil([&] { return !SIPAlertMonitorRunning(); }, 10s));
  EnsureSIPAlertMonitor();
  EXPECT_TRUE(SIPAlertMonitorRunning());
  // And it works: a request is served.
  const int fire = Add("Fire");
  gAlertState.RequestNotification(fire);
  ASSERT_TRUE(WaitUntil([&] { return !alerts_->Calls().empty(); }, 10s));
  EXPECT_EQ(alerts_->Calls(), std::vector<std::string>{"start " + std::to_string(fire)});
}

// SIP activations and stops reach the windows and every paging station once.
TEST_F(SIPAlertMonitorTest, PagingStationsAndWindowsHearSIPActivationsOnce) {
  // The quotes and angle brackets in the name check that it reaches the station escaped as XML.
  const int fire = Add("Fire \"A\" <1>", "11");
  ASSERT_NO_FATAL_FAILURE(StartPagingStations({"127.0.32.1"}));
  TFramedTestClient& station = *stations_[0];
  monitor_ = TSIPAlertMonitor::CreateIt();
  TakeEvents();

  clock_->Advance(1s);
  gAlertState.SetReceivedSIPCode("11");
  EXPECT_EQ(station.Receive(), WrapReply("NOTIFICATION", "NOTIFICATIONACTIVATED",
                                         XmlElement("ACTIVATION", {{"NAME", "Fire \"A\" <1>"}})));
  // The station may hear the message before the monitor's pass is finished, so the time stamp is
  // read only after settling.
  Settle();
  EXPECT_EQ(NotificationChangeTime.load(), clock_->Now()) << "a SIP activation is stamped";
  // Moves the clock again so that the stamp of the stop cannot be mistaken for that of the
  // activation.
  clock_->Advance(1s);
  gAlertState.RequestNotification(kStopNotificationRequest);
  EXPECT_EQ(station.Receive(), WrapReply("NOTIFICATION", "NOTIFICATIONSTOPPED", ""));
  Settle();
  EXPECT_EQ(NotificationChangeTime.load(), clock_->Now()) << "a SIP stop is stamped";
  EXPECT_EQ(station.Receive(300ms), std::nullopt) << "a station heard more";
  EXPECT_EQ(Methods(TakeEvents()), (std::vector<std::string>{"NOTIFICATIONACTIVATED", "NOTIFICATIONSTOPPED"}));
  EXPECT_EQ(alerts_->Calls(), (std::vector<std::string>{"start " + std::to_string(fire), "stop"}));
}

}  // namespace
