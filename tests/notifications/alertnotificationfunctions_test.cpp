#include "notifications/alertnotificationfunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/threaddb.h"
#include "notifications/notificationfunctions.h"
#include "notificationcommandsfixture.h"
#include "servers/bellpagingserver.h"

namespace {

using namespace std::chrono_literals;

// The NAME of an activation event, read back through the XML library.
std::string ActivatedName(const std::string& xml) {
  const TXmlMessage m(xml);
  return m.Child(2).AttrByName("NAME");
}

class AlertCommands : public TNotificationCommandsTest {
 protected:
  // A paging client server with two stations that have read their welcome.
  void StartPaging() { StartPagingStations({"127.0.31.1", "127.0.31.2"}); }
  // What a station heard besides replies to its own requests; waits briefly
  // only when something is expected.
  static std::vector<std::string> Heard(TFramedTestClient& station, size_t expected) {
    std::vector<std::string> out;
    for (size_t i = 0; i < expected; ++i)
      if (auto m = station.Receive()) out.push_back(*m);
    while (auto m = station.Receive(100ms)) out.push_back(*m);
    return out;
  }
};

// By command, with and without paging stations: each activation and each stop
// is answered, recorded, stamped and heard exactly once by the windows and by
// every station; refusals change nothing and are heard by nobody.
TEST_F(AlertCommands, ActivationAndStopAreAnsweredAndHeardOnce) {
  const std::string odd = "Fire \"north\" <wing> & co";
  for (const bool stations : {false, true}) {
    SCOPED_TRACE(stations ? "with paging stations" : "without paging stations");
    raw_->Exec("delete from notification");
    const int id = Add(odd);
    Add("Flood");
    if (stations) StartPaging();
    alerts_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(alerts_);
    TakeEvents();

    EXPECT_EQ(Send(NotifRequest("ACTIVATEALERT", {{"NAME", "Nope"}})),
              NotifReply("ACTIVATEALERT", StatusError(-2601, "WARNING: Notification not found")));
    EXPECT_EQ(Send(NotifRequest("STOPALERT")),
              NotifReply("STOPALERT", StatusError(-2652, "WARNING: Alert not activated")));
    EXPECT_TRUE(TakeEvents().empty());

    clock_->Advance(1s);
    EXPECT_EQ(Send(NotifRequest("ACTIVATEALERT", {{"NAME", odd}})), NotifReply("ACTIVATEALERT", StatusOK()));
    EXPECT_EQ(NotificationChangeTime.load(), clock_->Now()) << "activation not stamped";
    EXPECT_EQ(Send(NotifRequest("ACTIVATEALERT", {{"NAME", "Flood"}})),
              NotifReply("ACTIVATEALERT", StatusError(-2651, "WARNING: Alert already activated")));
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].method, "NOTIFICATIONACTIVATED");
    EXPECT_EQ(ActivatedName(events[0].xml), odd);

    clock_->Advance(1s);
    EXPECT_EQ(Send(NotifRequest("STOPALERT")), NotifReply("STOPALERT", StatusOK()));
    EXPECT_EQ(NotificationChangeTime.load(), clock_->Now()) << "stop not stamped";
    EXPECT_EQ(Send(NotifRequest("STOPALERT")),
              NotifReply("STOPALERT", StatusError(-2652, "WARNING: Alert not activated")));
    events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].method, "NOTIFICATIONSTOPPED");
    EXPECT_EQ(alerts_->Calls(), (std::vector<std::string>{"start " + std::to_string(id), "stop"}));

    for (auto& s : stations_)
      EXPECT_EQ(Heard(*s, 2),
                (std::vector<std::string>{
                    WrapReply("NOTIFICATION", "NOTIFICATIONACTIVATED", XmlElement("ACTIVATION", {{"NAME", odd}})),
                    WrapReply("NOTIFICATION", "NOTIFICATIONSTOPPED", "")}));
  }
}

// A console names a notification by the name it sees: one an older build
// stored padded starts, and the windows hear it under its stored name. A
// bare name that two padded notifications share starts neither.
TEST_F(AlertCommands, AConsoleStartsAPaddedNotificationByItsBareName) {
  const int lockdown = Add(" Lockdown ");
  Add(" Drill");
  Add("Drill\t");
  TakeEvents();
  EXPECT_EQ(Send(NotifRequest("ACTIVATEALERT", {{"NAME", "Drill"}})),
            NotifReply("ACTIVATEALERT", StatusError(-2601, "WARNING: Notification not found")));
  EXPECT_EQ(Send(NotifRequest("ACTIVATEALERT", {{"NAME", "Lockdown"}})), NotifReply("ACTIVATEALERT", StatusOK()));
  EXPECT_EQ(alerts_->Calls(), (std::vector<std::string>{"start " + std::to_string(lockdown)}));
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ActivatedName(events[0].xml), " Lockdown ");
}

// A station's own commands: the station gets its status, the windows and the
// other stations hear of each start and stop once, refusals reach nobody,
// and both stamp the change time the web list's cache reads.
TEST_F(AlertCommands, PagingStationCommandsStartAndStopOnceAndReachTheOthers) {
  const int id = Add("Fire");
  StartPaging();
  TFramedTestClient& a = *stations_[0];
  TFramedTestClient& b = *stations_[1];
  auto request = [](const std::string& command, const TXmlAttrs& params) {
    return XmlElement("THAPPCLIENT", {},
                      XmlElement("THOBJECT", {{"NAME", "NOTIFICATION"}}) + XmlElement("THCOMMAND", {{"NAME", command}}) +
                          XmlElement("PARAMETERS", params));
  };
  struct Step {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::string status;
    std::string othersHear;  // "" when nothing
    const char* event;       // nullptr when none
  };
  const Step steps[] = {
      {"unknown name", "ACTIVATEALERT", {{"NAME", "Nope"}}, StatusError(-2601, "WARNING: Notification not found"), "",
       nullptr},
      {"stop with none running", "STOPALERT", {}, StatusError(-2652, "WARNING: Alert not activated"), "", nullptr},
      {"activate", "ACTIVATEALERT", {{"NAME", "Fire"}}, StatusOK(),
       WrapReply("NOTIFICATION", "NOTIFICATIONACTIVATED", XmlElement("ACTIVATION", {{"NAME", "Fire"}})),
       "NOTIFICATIONACTIVATED"},
      {"activate again", "ACTIVATEALERT", {{"NAME", "Fire"}}, StatusError(-2651, "WARNING: Alert already activated"),
       "", nullptr},
      {"stop", "STOPALERT", {}, StatusOK(), WrapReply("NOTIFICATION", "NOTIFICATIONSTOPPED", ""),
       "NOTIFICATIONSTOPPED"},
      {"unknown command", "SOMETHING", {}, StatusOK(), "", nullptr},
  };
  TakeEvents();
  for (const Step& s : steps) {
    clock_->Advance(1s);
    const TClock::time_point before = NotificationChangeTime.load();
    EXPECT_EQ(AskFor(a, request(s.command, s.params)), WrapReply("NOTIFICATION", s.command, s.status)) << s.name;
    const std::vector<std::string> heard = Heard(b, s.othersHear.empty() ? 0 : 1);
    EXPECT_EQ(heard, s.othersHear.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.othersHear})
        << s.name;
    const auto events = TakeEvents();
    if (s.event) {
      ASSERT_EQ(events.size(), 1u) << s.name;
      EXPECT_EQ(events[0].method, s.event) << s.name;
      EXPECT_EQ(NotificationChangeTime.load(), clock_->Now()) << s.name << ": not stamped";
    } else {
      EXPECT_TRUE(events.empty()) << s.name;
      EXPECT_EQ(NotificationChangeTime.load(), before) << s.name << ": stamped without a change";
    }
  }
  EXPECT_EQ(alerts_->Calls(), (std::vector<std::string>{"start " + std::to_string(id), "stop"}));
}

TEST_F(AlertCommands, TheStationObjectReturnsWhatItDid) {
  Add("Fire");
  TThreadDB db;
  struct Case {
    const char* name;
    std::string command, param;
    int result;
  };
  const Case cases[] = {{"activate unknown", "ACTIVATEALERT", "Nope", -1}, {"stop none", "STOPALERT", "", -1},
                        {"activate", "ACTIVATEALERT", "Fire", 1},         {"activate again", "ACTIVATEALERT", "Fire", -1},
                        {"stop", "STOPALERT", "", 2},                      {"unknown", "PING", "", -1}};
  for (const Case& c : cases) {
    std::string reply = "stale";
    const int r = ProcessAlertNotificationCommand(TRequestReader(NotifRequest(c.command, {{"name", c.param}})), reply, db);
    EXPECT_EQ(r, c.result) << c.name;
    if (c.command == "PING") {
      EXPECT_EQ(reply, "") << c.name;
    }
  }
}

// A start that comes once the server has begun to stop, from a console or a
// paging station, is told the server is stopping (the database answers
// nothing by then, which once read as "not found"); nothing starts and
// nobody hears of it.
TEST_F(AlertCommands, AStartWhileTheServerStopsIsToldSo) {
  Add("Fire");
  StartPaging();
  TakeEvents();
  const std::string stopping =
      StatusError(-2654, "WARNING: The server is stopping; the alert was not started");
  ShuttingDown = true;
  const std::string byConsole = Send(NotifRequest("ACTIVATEALERT", {{"NAME", "Fire"}}));
  TThreadDB db;
  std::string byStation;
  const int result =
      ProcessAlertNotificationCommand(TRequestReader(NotifRequest("ACTIVATEALERT", {{"NAME", "Fire"}})), byStation, db);
  ShuttingDown = false;
  EXPECT_EQ(byConsole, NotifReply("ACTIVATEALERT", stopping));
  EXPECT_EQ(byStation, stopping);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(alerts_->Calls().empty());
  EXPECT_TRUE(TakeEvents().empty());
  for (auto& s : stations_) EXPECT_TRUE(Heard(*s, 0).empty());
}

namespace {
class TStillRun final : public TAlertRun {
 public:
  void RequestStop() override {}
};
}  // namespace

// A stopped alert whose post-action steps still run: a stop by command or by
// a station says so, nothing is pushed to the stations, and nothing calls
// it "not activated".
TEST_F(AlertCommands, AStopDuringThePostActionStepsSaysTheyRun) {
  const int id = Add("Lockdown");
  ASSERT_NE(gAlertState.TryActivate(id, [](uint64_t) { return std::make_shared<TStillRun>(); }), 0u);
  ASSERT_TRUE(gAlertState.Stop());  // its thread goes on to its post-action steps
  const std::string running =
      "<STATUS OSTATUS=\"0\" MESSAGE=\"The post-action steps of Lockdown are running; they run to their end\"></STATUS>";
  TThreadDB db;
  std::string reply;
  EXPECT_EQ(ProcessAlertNotificationCommand(TRequestReader(NotifRequest("STOPALERT")), reply, db), -1);
  EXPECT_EQ(reply, running);
  ProcessNotificationCommand(TRequestReader(NotifRequest("STOPALERT")), reply, db);
  EXPECT_EQ(reply, running);
  gAlertState.Reset();
  ProcessNotificationCommand(TRequestReader(NotifRequest("STOPALERT")), reply, db);
  EXPECT_EQ(reply, "<STATUS OSTATUS=\"E\" CODE=\"-2652\" MESSAGE=\"WARNING: Alert not activated\"></STATUS>");
}

// The web list is kept until a change; every start and stop, by any trigger,
// makes the next request read it again.
TEST_F(AlertCommands, EveryStartAndStopRenewsTheWebList) {
  Add("Fire");
  StartPaging();
  auto station = [&](const std::string& command) {
    Heard(*stations_[0], 0);  // the pushes of the web's commands
    return AskFor(*stations_[0], NotifRequest(command, {{"NAME", "Fire"}}));
  };
  auto web = [&](const std::string& command) { return Send(NotifRequest(command, {{"NAME", "Fire"}})); };
  struct Trigger {
    const char* name;
    std::function<std::string()> run;
    std::string command;
  };
  const Trigger triggers[] = {
      {"web activation", [&] { return web("ACTIVATEALERT"); }, "ACTIVATEALERT"},
      {"web stop", [&] { return web("STOPALERT"); }, "STOPALERT"},
      {"station activation", [&] { return station("ACTIVATEALERT"); }, "ACTIVATEALERT"},
      {"station stop", [&] { return station("STOPALERT"); }, "STOPALERT"},
  };
  const std::string list = NotifRequest("LISTNOTIFICATIONSWEB");
  std::string before = Send(list);
  for (const Trigger& t : triggers) {
    clock_->Advance(1s);
    ASSERT_EQ(Send(list), before) << t.name << ": the kept list was not served";
    clock_->Advance(1s);
    ASSERT_EQ(t.run(), NotifReply(t.command, StatusOK())) << t.name;
    clock_->Advance(1s);
    const std::string after = Send(list);
    EXPECT_NE(after, before) << t.name << ": the list was not read again";
    before = after;
  }
}

// Two connections that ask at the same instant start one run between them.
TEST_F(AlertCommands, TwoActivationsRacingFromTwoConnectionsStartOneRun) {
  const int id = Add("Fire");
  auto second = Connect();
  const std::string activate = NotifRequest("ACTIVATEALERT", {{"NAME", "Fire"}});
  const std::string ok = NotifReply("ACTIVATEALERT", StatusOK());
  const std::string busy = NotifReply("ACTIVATEALERT", StatusError(-2651, "WARNING: Alert already activated"));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::string r1, r2;
    std::atomic<int> ready{0};
    std::thread other([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      r2 = Ask(*second, activate);
    });
    ++ready;
    while (ready.load() < 2) {
    }
    r1 = Ask(*client_, activate);
    other.join();
    EXPECT_EQ((r1 == ok) + (r2 == ok), 1) << "round " << round << ": " << r1 << " / " << r2;
    EXPECT_TRUE(r1 == busy || r2 == busy) << "round " << round;
    ASSERT_EQ(Send(NotifRequest("STOPALERT")), NotifReply("STOPALERT", StatusOK()));
  }
  const auto calls = alerts_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start " + std::to_string(id)), kRounds);
  int activated = 0;
  for (const TNotifEvent& e : TakeEvents()) activated += e.method == "NOTIFICATIONACTIVATED";
  EXPECT_EQ(activated, kRounds);
}

}  // namespace
