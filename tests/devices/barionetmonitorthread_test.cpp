/*
 * Runs a monitor thread against a fake unit on loopback and checks what the unit's report lines
 * lead to: alert calls, window events, commands on the link and log lines. The fixture opens the
 * database with two notifications and installs a recording alert control; a test links inputs to
 * notifications by rows, then connects a monitor and feeds it lines. Each fed line is awaited
 * through the monitor's count of handled lines before the next goes out. Tests end the monitor
 * with TerminateAndWait before they read the log, so that its last lines are in.
 */
#include "devices/barionetmonitorthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
    // Kept so that TearDown can put the timings back; the short ones set here would otherwise
    // carry over to later tests.
    savedTimings_ = BarioNetMonitorTimings();
    TBarioNetMonitorTimings t;
    t.reconnect = 100ms;
    t.silentpasses = 5;
    SetBarioNetMonitorTimings(t);
    // A failure here leaves SetUp and the test body is skipped, but TearDown still runs, so its
    // steps have to cope with a null raw_.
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
  // The row carries the same device name, 'Gate', that Feed gives its monitor; change one and the
  // other has to follow.
  void Link(int notification, int input, int action) {
    raw_->Exec("insert into notifbarionet(notificationid,notifdevicename,inputnumber,action) values (" +
               std::to_string(notification) + ",'Gate'," + std::to_string(input) + "," + std::to_string(action) + ")");
  }
  // Connects a monitor to the unit and feeds it the report lines, one by one.
  std::shared_ptr<TBarioNetMonitorThread> Feed(TFakeBarionet& unit, const std::vector<std::string>& lines) {
    auto m = TBarioNetMonitorThread::CreateIt(unit.Address(), unit.Ports().tcpmonitor, "Gate");
    // Without this wait the getio answer could be taken for the handling of the first fed line,
    // and the loop would run one line ahead. EXPECT is used because ASSERT needs a function that
    // returns void.
    EXPECT_TRUE(WaitUntil([&] { return m->State()->lineshandled.load() >= 1; }, 5s));  // the answer to getio,1
    for (const std::string& line : lines) {
      // Read before the send: a line handled at once would otherwise already be in the count, and
      // the wait for a higher one would time out.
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
    // True puts an alert in place that the monitor did not start, before any line is fed.
    bool startedElsewhere;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  // Input n is reported as 200 + n, so 201 is input 1 and 202 is input 2, while 200 and 210 count
  // as no input. In the momentary case the first 201,0 only logs, the 1 starts the alert, the
  // release to 0 does nothing and the next 1 stops it. With action 0 the release itself is the
  // stop.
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
    // One link per case: a row left from the case before would act on the same reports and add
    // calls of its own.
    raw_->Exec("delete from notifbarionet");
    Link(1, c.input, c.action);
    control_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(control_);
    if (c.startedElsewhere) control_->StartElsewhere();
    TFakeBarionet unit("127.0.0.1");
    auto m = Feed(unit, c.lines);
    // Once the monitor has ended no further call can be recorded, which matters for the cases that
    // expect a short or empty list.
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
  // The action number of the link that started the alert, here 2 from Link(1, 1, 2).
  EXPECT_EQ(ActiveBarionetAction.load(), 2);
  const auto events = gthlist()->Drain();
  // Fatal on purpose: back() on an empty vector is undefined, so the checks below need the one
  // event to be there.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().objectname, "NOTIFICATION");
  EXPECT_EQ(events.back().methodname, "NOTIFICATIONACTIVATED");
  EXPECT_NE(events.back().xmlstring.find("<ACTIVATION NAME=\"Fire\">"), std::string::npos) << events.back().xmlstring;
}

TEST_F(BarionetMonitor, CommandsGoOverTheLinkAndABusyMailboxRefuses) {
  TFakeBarionet unit("127.0.0.1");
  auto m = Feed(unit, {});
  ASSERT_TRUE(m->HandOver("setio,3,1", 1500ms));
  // The bytes and the relay state are read only after the send has finished; HandOver returning
  // true means the command was taken, not that it went out.
  ASSERT_TRUE(WaitUntil([&] { return !m->activesend(); }, 5s));
  EXPECT_NE(unit.Monitor().Bytes().find("setio,3,1\r"), std::string::npos);
  EXPECT_EQ(unit.RelayState(3), 1);

  // A unit that does not answer holds the command for 1.5 s: a second one waits
  // its turn and then gives up, leaving the first in place.
  unit.SetAnswering(false);
  ASSERT_TRUE(m->HandOver("setio,4,1", 100ms));
  EXPECT_FALSE(m->HandOver("setio,5,1", 100ms));
  ASSERT_TRUE(WaitUntil([&] { return !m->activesend(); }, 5s));
  // One copy of the bytes serves both searches, the one for the command that was sent and the one
  // for the command that was refused.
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
  // No line is fed in this test, so the poll comes from the monitor's own reaction to silence.
  ASSERT_TRUE(WaitUntil([&] { return unit.Monitor().Bytes().find("getio,651\r") != std::string::npos; }, 5s));
  // Three times the 100 ms reconnect wait of the fixture, which gives a dropped link time to show
  // up as a second connect.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->State()->connects.load(), 1) << "an answered poll keeps the connection";
  unit.SetAnswerPoll(false);
  // The first connection counts as 1, so 2 means the monitor gave the silent link up and connected
  // again.
  ASSERT_TRUE(WaitUntil([&] { return m->State()->connects.load() >= 2; }, 5s));
  m->TerminateAndWait();
  const auto lines = log_.StopAndRead();
  EXPECT_GE(TTestLog::CountEqual(lines, "BarioNetMonitor: Client was disconnected: 127.0.0.1"), 1);
}

namespace {

// An alert control whose answer to "is an alert running?" comes a moment too
// early: another trigger starts one right after the question.
class TLateAnswerAlertControl : public TRecordingAlertControl {
 public:
  // With this answer the question before a start can never hold a press back, so only the start
  // call itself can refuse it.
  bool AlertActive() const override { return false; }
};

// How long a press may take to start its alert behind a flood of junk: a
// second, with room for the sanitizer builds' slower code.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kPressWait = std::chrono::seconds(15);
#else
constexpr auto kPressWait = std::chrono::seconds(1);
#endif

}  // namespace

TEST_F(BarionetMonitor, APressStartsItsAlertThroughTheOneTestAndStartAndIsAnnounced) {
  Link(1, 1, 0);
  {
    // An alert another trigger started is never replaced, however the
    // question before the start was answered.
    auto late = std::make_shared<TLateAnswerAlertControl>();
    SetAlertControl(late);
    late->StartElsewhere();
    TFakeBarionet unit("127.0.0.1");
    auto m = Feed(unit, {"statechange,201,0", "statechange,201,1"});
    m->TerminateAndWait();
    // The text after << is evaluated only when the check fails, so front() is reached only with a
    // call in the list.
    EXPECT_TRUE(late->Calls().empty()) << late->Calls().front();
    EXPECT_TRUE(late->Announcements().empty());
  }
  // A press with no alert running starts one, and it is announced like any
  // other start (the alert subsystem tells the paging stations); so is the
  // stop of the toggle.
  SetAlertControl(control_);
  TFakeBarionet unit("127.0.0.1");
  // The link from the top of the test still applies: the first report only logs, the 1 starts
  // notification 1 and the 0 stops it.
  auto m = Feed(unit, {"statechange,201,0", "statechange,201,1", "statechange,201,0"});
  m->TerminateAndWait();
  EXPECT_EQ(control_->Calls(), (std::vector<std::string>{"start 1", "stop"}));
  EXPECT_EQ(control_->Announcements(), (std::vector<std::string>{"activated Fire", "stopped"}));
}

TEST_F(BarionetMonitor, JunkLinesAreCountedNotLoggedAndAPressIsNotKeptWaiting) {
  // Starts from the timings in force, so the fixture's short reconnect and silence settings stay.
  TBarioNetMonitorTimings t = BarioNetMonitorTimings();
  t.ignoredlog = 300ms;
  SetBarioNetMonitorTimings(t);
  Link(1, 1, 2);
  TFakeBarionet unit("127.0.0.1");
  // Uses up the first report of input 1, which only logs; the press in the flood would otherwise
  // start nothing.
  auto m = Feed(unit, {"statechange,201,0"});

  std::string chunk;
  // One chunk is 1000 lines and 24,890 bytes. The press follows chunks 0 to 100, so 101,000 lines
  // or about 2.4 MiB lie ahead of it.
  for (int i = 0; i < 1000; ++i) chunk += "junk,line " + std::to_string(i) + ",of no use\r\n";
  std::atomic<bool> stop{false};
  std::atomic<bool> pressed{false};
  std::chrono::steady_clock::time_point pressedAt;
  // The faulty unit sends junk without pause; the press comes behind a few
  // MiB of it, and the junk goes on after it.
  std::thread unitThread([&] {
    // The bound of 4000 chunks, just under 100 MB, ends the flood even if stop is never set.
    for (int n = 0; !stop.load() && n < 4000; ++n) {
      if (!unit.Monitor().Send(chunk)) return;
      if (n == 100) {
        // Written before the atomic flag is set and read only after the flag was seen, so the two
        // threads do not race on this plain variable.
        pressedAt = std::chrono::steady_clock::now();
        unit.Monitor().Send("statechange,201,1\r");
        pressed = true;
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return pressed.load(); }, 60s));
  const bool started = WaitUntil([&] { return !control_->Calls().empty(); }, 60s);
  const auto took = std::chrono::steady_clock::now() - pressedAt;
  stop = true;
  unitThread.join();
  m->TerminateAndWait();
  // Checked only now that the sender is joined: leaving the test with a joinable std::thread would
  // end the whole process.
  ASSERT_TRUE(started);
  EXPECT_LE(took, kPressWait) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(control_->Calls(), std::vector<std::string>{"start 1"});
  // 101,000 junk lines came before the press, so the count has passed this bound by the time the
  // alert starts.
  EXPECT_GE(m->State()->linesignored.load(), 100000u);

  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "BarioNetMonitor: Received input 201 1"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "junk,line"),
            TTestLog::CountContaining(lines, "BarioNetMonitor: Ignored "))
      << "junk reaches the log only in the count's line";
  EXPECT_GE(TTestLog::CountContaining(lines, "BarioNetMonitor: Ignored "), 1);
  EXPECT_LT(lines.size(), 200u) << TTestLog::Joined(lines);
}
