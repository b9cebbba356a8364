// A remote console starts and stops the real alert over the web app server:
// the same notification the alert thread tests run, reached by its name.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "alerttestfixture.h"
#include "core/globals.h"
#include "devices/heldrelays.h"
#include "servers/webapptestutil.h"

using namespace std::chrono_literals;

namespace {

class AlertByCommand : public AlertTestFixture {
 protected:
  void SetUp() override {
    AlertTestFixture::SetUp();
    if (HasFatalFailure()) return;
    TWebAppServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<TBellWebAppServer>(o);
    server_->InitServer();
    console_ = std::make_unique<TFramedTestClient>(server_->Port());
    ASSERT_EQ(console_->Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  }
  void TearDown() override {
    console_.reset();
    server_.reset();
    AlertTestFixture::TearDown();
  }
  std::string Send(const std::string& command, const std::optional<TXmlAttrs>& params = std::nullopt) {
    return AskFor(*console_, AppRequest("NOTIFICATION", command, params));
  }
  static std::string Reply(const std::string& command, const std::string& inner) {
    return WrapReply("NOTIFICATION", command, inner);
  }

  std::unique_ptr<TBellWebAppServer> server_;
  std::unique_ptr<TFramedTestClient> console_;
};

}  // namespace

TEST_F(AlertByCommand, ActivateReachesEveryOutputInStepOrderAndASecondStopLeavesThePostActionStepsRunning) {
  const std::string ok = "<STATUS OSTATUS=\"0\"></STATUS>";
  AddEvacuation();
  TArrivalOrder order;
  WatchEvacuationOutputs(order);
  order.Start();

  EXPECT_EQ(Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Evacuation"}}), Reply("ACTIVATEALERT", ok));
  EXPECT_TRUE(control_->AlertActive());
  // The loop of the action steps closes the relay again and again.
  ASSERT_TRUE(WaitUntil([&] { return relays_->Writes().size() >= 2; })) << TTestLog::Joined(log_.StopAndRead());
  order.Stop();
  EXPECT_EQ(order.Order(), (std::vector<std::string>{"multicast", "pc client", "barix", "relay"}));

  // A second activation leaves the running one alone, and names it.
  const std::string refused = Reply("ACTIVATEALERT",
                                    "<STATUS OSTATUS=\"E\" CODE=\"-2651\" MESSAGE=\"WARNING: Alert already activated\" "
                                    "ACTIVENAME=\"Evacuation\"></STATUS>");
  const std::string notFound =
      Reply("ACTIVATEALERT", "<STATUS OSTATUS=\"E\" CODE=\"-2601\" MESSAGE=\"WARNING: Notification not found\"></STATUS>");
  // A window names the notification by its id too, which wins over the name.
  const std::string id = std::to_string(gAlertState.ActiveNotificationID());
  const struct {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } again[] = {
      {"by its name", {{"NAME", "Evacuation"}}, refused},
      {"by its id under another name", {{"NAME", "Old name"}, {"NOTIFICATIONID", id}}, refused},
      {"by its id with blanks around it", {{"NAME", "Old name"}, {"NOTIFICATIONID", " " + id + "\xc2\xa0"}}, refused},
      {"an id no notification has", {{"NAME", "Evacuation"}, {"NOTIFICATIONID", "999"}}, notFound},
      {"an id that is no number", {{"NAME", "Evacuation"}, {"NOTIFICATIONID", "x"}}, notFound},
  };
  for (const auto& c : again) EXPECT_EQ(Send("ACTIVATEALERT", c.params), c.reply) << c.name;

  // The first stop ends the action steps; the post-action steps open the
  // relay and go on sleeping.
  EXPECT_EQ(Send("STOPALERT"), Reply("STOPALERT", ok));
  EXPECT_FALSE(control_->AlertActive());
  ASSERT_TRUE(WaitUntil([&] { return !RelayCommands().empty() && RelayCommands().back() == "rk3"; }));

  // A second stop says the all-clear runs, and cuts nothing of it: the
  // last post-action step still opens the relay.
  EXPECT_EQ(Send("STOPALERT"),
            Reply("STOPALERT", "<STATUS OSTATUS=\"0\" MESSAGE=\"The post-action steps of Evacuation are running; "
                               "they run to their end\"></STATUS>"));
  EXPECT_TRUE(control_->RunAlive()) << "the second stop cut the post-action steps";
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
  const std::vector<std::string> after = RelayCommands();
  EXPECT_EQ(std::count(after.begin(), after.end(), "rk3"), 2);
  // Once they have ended, nothing runs.
  EXPECT_EQ(Send("STOPALERT"),
            Reply("STOPALERT", "<STATUS OSTATUS=\"E\" CODE=\"-2652\" MESSAGE=\"WARNING: Alert not activated\"></STATUS>"));
}

TEST_F(AlertByCommand, TheRunningNotificationCannotBeDeletedUntilItsPostActionStepsHaveEnded) {
  const std::string refused =
      "<STATUS OSTATUS=\"E\" CODE=\"-1203\" MESSAGE=\"WARNING: Notification is running; it can be deleted once it is "
      "stopped and its post-action steps have ended\"></STATUS>";
  const int relay = AddZone(kRelayZone);
  const int id = AddNotification("Lockdown");
  AddSteps(id, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
  AddSteps(id, true, {TTestStep::Sleep(relay, "2"), TTestStep::Relay(relay, false)});
  AddNotification("Drill");

  ASSERT_EQ(Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Lockdown"}}), Reply("ACTIVATEALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
  ASSERT_TRUE(WaitUntil([&] { return !relays_->Writes().empty(); }));
  EXPECT_EQ(Send("DELETENOTIFICATION", TXmlAttrs{{"NAME", "Lockdown"}}), Reply("DELETENOTIFICATION", refused));
  // Another notification is not held by the alert.
  EXPECT_EQ(Send("DELETENOTIFICATION", TXmlAttrs{{"NAME", "Drill"}}),
            Reply("DELETENOTIFICATION", "<STATUS OSTATUS=\"0\"></STATUS>"));
  ASSERT_EQ(Send("STOPALERT"), Reply("STOPALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
  // Its all-clear still runs.
  EXPECT_EQ(Send("DELETENOTIFICATION", TXmlAttrs{{"NAME", "Lockdown"}}), Reply("DELETENOTIFICATION", refused));
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
  EXPECT_EQ(RelayCommands(), (std::vector<std::string>{"sk3", "rk3"}));
  EXPECT_EQ(Send("DELETENOTIFICATION", TXmlAttrs{{"NAME", "Lockdown"}}),
            Reply("DELETENOTIFICATION", "<STATUS OSTATUS=\"0\"></STATUS>"));
}

// A kill or power cut ended an alert whose step had closed relay 3: the next
// start opens it, says which alert was cut off (in the log and to the
// windows), and a stop never answers as if nothing had happened while the
// relay is still closed.
TEST_F(AlertByCommand, AnAlertCutOffByAKillHasItsRelaysOpenedAtTheNextStartOrByAStop) {
  const std::string notActivated =
      "<STATUS OSTATUS=\"E\" CODE=\"-2652\" MESSAGE=\"WARNING: Alert not activated\"></STATUS>";
  gSettings.SetEnableUSBRelayController(true);
  ASSERT_TRUE(OpenUSBRelays());
  struct TCase {
    const char* name;
    bool relayAnswers;  // at the start
    std::vector<std::string> stopAnswers;
  };
  const TCase cases[] = {
      {"the start opens the relay", true, {notActivated}},
      {"a relay the start cannot open is opened by a stop", false,
       {"<STATUS OSTATUS=\"0\" MESSAGE=\"Lockdown was cut off when the program last ended; the relays it left "
        "closed are open now\"></STATUS>",
        notActivated}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gthlist()->Drain();
    ASSERT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    WriteFileText(HeldRelaysFile(), "alert -1 3 USB Relay 3\tLockdown\n");
    relays_->FailWrites(!c.relayAnswers);
    OpenInterruptedUSBRelayPulses();
    relays_->FailWrites(false);
    // The windows hear of it as the log does.
    const std::vector<TTHMessageRec> events = gthlist()->Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].methodname, kServerNoticeMethod);
    EXPECT_NE(events[0].xmlstring.find("Lockdown was cut off when the program last ended"), std::string::npos)
        << events[0].xmlstring;
    EXPECT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    EXPECT_EQ(std::filesystem::exists(HeldRelaysFile()), !c.relayAnswers);
    for (const std::string& answer : c.stopAnswers) EXPECT_EQ(Send("STOPALERT"), Reply("STOPALERT", answer));
    EXPECT_EQ(RelayCommands().back(), "rk3");
    EXPECT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile()));
  }
  // One line at each start, and one when the stop opened the relay.
  std::vector<std::string> told;
  for (const std::string& line : log_.StopAndRead())
    if (line.find("was cut off") != std::string::npos && line.find("AlertThread: ") == 0) told.push_back(line);
  const std::string opened = "AlertThread: Lockdown was cut off when the program last ended; USB relay USB Relay 3 opened";
  ASSERT_EQ(told.size(), 3u) << TTestLog::Joined(told);
  EXPECT_EQ(told[0], opened);
  EXPECT_EQ(told[1].rfind("AlertThread: Lockdown was cut off when the program last ended; USB relay USB Relay 3 (", 0), 0u)
      << told[1];
  EXPECT_NE(told[1].find(") still closed"), std::string::npos) << told[1];
  EXPECT_EQ(told[2], opened);
}

// Fire started from a console while Lockdown's all-clear waits: the answer
// and the windows both say the all-clear was cut short; Fire started over
// nothing answers plainly.
TEST_F(AlertByCommand, AStartThatCutsAnAllClearShortSaysSoInItsAnswerAndToTheWindows) {
  const int relay = AddZone(kRelayZone);
  const int relay4 = AddZone("USB Relay 4");
  const int lockdown = AddNotification("Lockdown");
  AddSteps(lockdown, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
  AddSteps(lockdown, true, {TTestStep::Sleep(relay, "600"), TTestStep::Relay(relay, false)});
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Relay(relay4, true), TTestStep::Sleep(relay4, "600")});
  const std::string text =
      "The post-action steps of Lockdown were cut short: Fire started; what they switch was switched at once, "
      "their sounds and waits left out";
  struct TCase {
    const char* name;
    bool allClearRuns;
    std::string answer;
  };
  const TCase cases[] = {
      {"during Lockdown's all-clear", true, "<STATUS OSTATUS=\"0\" MESSAGE=\"" + text + "\"></STATUS>"},
      {"with nothing running", false, "<STATUS OSTATUS=\"0\"></STATUS>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.allClearRuns) {
      ASSERT_EQ(Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Lockdown"}}),
                Reply("ACTIVATEALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
      ASSERT_TRUE(WaitUntil([&] { return !RelayCommands().empty() && RelayCommands().back() == "sk3"; }));
      ASSERT_EQ(Send("STOPALERT"), Reply("STOPALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
    }
    gthlist()->Drain();
    EXPECT_EQ(Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Fire"}}), Reply("ACTIVATEALERT", c.answer));
    ASSERT_TRUE(WaitUntil([&] { return !RelayCommands().empty() && RelayCommands().back() == "sk4"; }));
    int notices = 0;
    for (const TTHMessageRec& e : gthlist()->Drain())
      if (e.methodname == kServerNoticeMethod && e.xmlstring.find(text) != std::string::npos) ++notices;
    EXPECT_EQ(notices, c.allClearRuns ? 1 : 0);
    if (c.allClearRuns) {
      const std::vector<std::string> written = RelayCommands();
      ASSERT_GE(written.size(), 3u);
      EXPECT_EQ(written[written.size() - 2], "rk3") << "Lockdown's relay was not opened before Fire's first step";
    }
    ASSERT_EQ(Send("STOPALERT"), Reply("STOPALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
    control_->Shutdown();
    control_->Reopen();
  }
}

// An alarm asked for while the server stops is answered that the server is
// stopping, never that the notification does not exist, and nothing starts:
// whether the alerts have already shut down, or the stop has only begun and
// the database answers nothing any more.
TEST_F(AlertByCommand, AStartWhileTheServerStopsIsToldSo) {
  AddEvacuation();
  const std::string stopping =
      R"(<STATUS OSTATUS="E" CODE="-2654" MESSAGE="WARNING: The server is stopping; the alert was not started"></STATUS>)";
  struct TCase {
    const char* name;
    std::function<void()> begin, end;
  };
  const TCase cases[] = {
      {"the alerts shut down", [&] { control_->Shutdown(); }, [&] { control_->Reopen(); }},
      {"the stop has begun", [] { ShuttingDown = true; }, [] { ShuttingDown = false; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.begin();
    const std::string answer = Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Evacuation"}});
    const bool running = control_->AlertActive() || control_->RunAlive();
    c.end();
    EXPECT_EQ(answer, Reply("ACTIVATEALERT", stopping));
    EXPECT_FALSE(running) << "an alert started while the server stopped";
  }
  // Once running again, the same request starts the alarm.
  EXPECT_EQ(Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Evacuation"}}), Reply("ACTIVATEALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
  EXPECT_EQ(Send("STOPALERT"), Reply("STOPALERT", "<STATUS OSTATUS=\"0\"></STATUS>"));
}
