#include "devices/barionetmonitorthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/alertcontrol.h"
#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/thmessagelist.h"
#include "logcapture.h"
#include "peers/fakebarionet.h"
#include "peers/recordingalertcontrol.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

class BarionetMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTimings_ = BarioNetMonitorTimings();
    TBarioNetMonitorTimings t;
    t.reconnect = 100ms;
    t.silentpasses = 5;
    SetBarioNetMonitorTimings(t);
    ASSERT_TRUE(OpenGlobalDatabase());
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    raw_->Exec("insert into notification(notificationid,name) values (1,'Fire'),(2,'Lockdown')");
    CreateMessageList();
    control_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(control_);
  }
  void TearDown() override {
    SetAlertControl(nullptr);
    FreeMessageList();
    raw_.reset();
    CloseGlobalDatabase();
    SetBarioNetMonitorTimings(savedTimings_);
  }
  void Link(int notification, int input, int action) {
    raw_->Exec("insert into notifbarionet(notificationid,notifdevicename,inputnumber,action) values (" +
               std::to_string(notification) + ",'Gate'," + std::to_string(input) + "," + std::to_string(action) + ")");
  }
  // Connects a monitor to the unit and feeds it the report lines, one by one.
  std::shared_ptr<TBarioNetMonitorThread> Feed(TFakeBarionet& unit, const std::vector<std::string>& lines) {
    auto m = TBarioNetMonitorThread::CreateIt(unit.Address(), unit.Ports().tcpmonitor, "Gate");
    EXPECT_TRUE(WaitUntil([&] { return m->State()->lineshandled.load() >= 1; }, 5s));  // the answer to getio,1
    for (const std::string& line : lines) {
      const int before = m->State()->lineshandled.load();
      EXPECT_TRUE(unit.Monitor().Send(line + "\r"));
      EXPECT_TRUE(WaitUntil([&] { return m->State()->lineshandled.load() > before; }, 5s)) << line;
    }
    return m;
  }

  TTestLog log_;
  TBarioNetMonitorTimings savedTimings_;
  std::unique_ptr<TRawDb> raw_;
  std::shared_ptr<TRecordingAlertControl> control_;
};

}  // namespace

TEST_F(BarionetMonitor, InputReportsDriveTheLinkedNotifications) {
  struct TCase {
    const char* name;
    int input;
    int action;
    bool startedElsewhere;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  const TCase cases[] = {
      // The first report of input 1 after connecting only logs.
      {"toggle", 1, 0, false, {"statechange,201,1", "statechange,201,1", "statechange,201,0"}, {"start 1", "stop"}},
      {"momentary",
       1,
       1,
       false,
       {"statechange,201,0", "statechange,201,1", "statechange,201,0", "statechange,201,1"},
       {"start 1", "stop"}},
      {"runs until stopped by hand",
       1,
       2,
       false,
       {"statechange,201,0", "statechange,201,1", "statechange,201,0"},
       {"start 1"}},
      {"stop any active notification", 2, 3, true, {"statechange,201,0", "statechange,202,1"}, {"stop"}},
      {"other inputs wait for the second input 1 report",
       2,
       0,
       false,
       {"statechange,202,1", "statechange,201,0", "statechange,202,1"},
       {"start 1"}},
      {"a toggle never ends an alert someone else started", 1, 0, true, {"statechange,201,1", "statechange,201,0"}, {}},
      {"lines that are no input report",
       1,
       0,
       false,
       {"statechange,201,0", "statechange,200,1", "statechange,210,1", "statechange,201", "statechange,abc,1",
        "nonsense"},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    raw_->Exec("delete from notifbarionet");
    Link(1, c.input, c.action);
    control_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(control_);
    if (c.startedElsewhere) control_->StartElsewhere();
    TFakeBarionet unit("127.0.0.1");
    auto m = Feed(unit, c.lines);
    m->TerminateAndWait();
    EXPECT_EQ(control_->Calls(), c.calls);
  }
}

TEST_F(BarionetMonitor, TwoLinksOnOneInputAndTheEventsForTheWindows) {
  Link(1, 1, 2);
  Link(2, 1, 2);
  TFakeBarionet unit("127.0.0.1");
  auto m = Feed(unit, {"statechange,201,0", "statechange,201,1"});
  m->TerminateAndWait();
  // The second link sees the alert the first one started.
  EXPECT_EQ(control_->Calls(), std::vector<std::string>{"start 1"});
  EXPECT_EQ(ActiveBarionetAction.load(), 2);
  const auto events = gthlist()->Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().objectname, "NOTIFICATION");
  EXPECT_EQ(events.back().methodname, "NOTIFICATIONACTIVATED");
  EXPECT_NE(events.back().xmlstring.find("<ACTIVATION NAME=\"Fire\">"), std::string::npos) << events.back().xmlstring;
}

TEST_F(BarionetMonitor, CommandsGoOverTheLinkAndABusyMailboxRefuses) {
  TFakeBarionet unit("127.0.0.1");
  auto m = Feed(unit, {});
  ASSERT_TRUE(m->HandOver("setio,3,1", 1500ms));
  ASSERT_TRUE(WaitUntil([&] { return !m->activesend(); }, 5s));
  EXPECT_NE(unit.Monitor().Bytes().find("setio,3,1\r"), std::string::npos);
  EXPECT_EQ(unit.RelayState(3), 1);

  // A unit that does not answer holds the command for 1.5 s: a second one waits
  // its turn and then gives up, leaving the first in place.
  unit.SetAnswering(false);
  ASSERT_TRUE(m->HandOver("setio,4,1", 100ms));
  EXPECT_FALSE(m->HandOver("setio,5,1", 100ms));
  ASSERT_TRUE(WaitUntil([&] { return !m->activesend(); }, 5s));
  const std::string sent = unit.Monitor().Bytes();
  EXPECT_NE(sent.find("setio,4,1\r"), std::string::npos);
  EXPECT_EQ(sent.find("setio,5,1"), std::string::npos);
  m->TerminateAndWait();
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "BarioNetMonitor: Relay 3 triggered successfully"), 1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "BarioNetMonitor: Unable to send command to BarioNet device: 127.0.0.1"), 1);
}

TEST_F(BarionetMonitor, AQuietUnitIsPolledAndDroppedWhenItStaysSilent) {
  TFakeBarionet unit("127.0.0.1");
  auto m = TBarioNetMonitorThread::CreateIt(unit.Address(), unit.Ports().tcpmonitor, "Gate");
  ASSERT_TRUE(WaitUntil([&] { return unit.Monitor().Bytes().find("getio,651\r") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->State()->connects.load(), 1) << "an answered poll keeps the connection";
  unit.SetAnswerPoll(false);
  ASSERT_TRUE(WaitUntil([&] { return m->State()->connects.load() >= 2; }, 5s));
  m->TerminateAndWait();
  const auto lines = log_.StopAndRead();
  EXPECT_GE(TTestLog::CountEqual(lines, "BarioNetMonitor: Client was disconnected: 127.0.0.1"), 1);
}
