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

TEST_F(AlertByCommand, ActivateReachesEveryOutputInStepOrderAndTwoStopsEndBothLists) {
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
  EXPECT_TRUE(control_->RunAlive()) << "the post-action steps ended without a second stop";

  // The second stop finds no alert, says so, and ends the post-action steps.
  EXPECT_EQ(Send("STOPALERT"),
            Reply("STOPALERT", "<STATUS OSTATUS=\"E\" CODE=\"-2652\" MESSAGE=\"WARNING: Alert not activated\"></STATUS>"));
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
}
