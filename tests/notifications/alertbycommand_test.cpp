// A remote console starts and stops the real alert over the web app server:
// the same notification the alert thread tests run, reached by its name.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "alerttestfixture.h"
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

  // A second activation leaves the running one alone.
  EXPECT_EQ(Send("ACTIVATEALERT", TXmlAttrs{{"NAME", "Evacuation"}}),
            Reply("ACTIVATEALERT", "<STATUS OSTATUS=\"E\" CODE=\"-2651\" MESSAGE=\"WARNING: Alert already activated\"></STATUS>"));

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
