/*
 * Feeds the paging station options command with request texts and checks its reply, the settings
 * in memory, whether the settings file was written and which station actions it set off. The
 * actions go through hooks that the fixture replaces with recorders, so calls_ holds them in the
 * order they happened and no station server runs. Each table case sets the four settings afresh
 * before its run, so these cases do not depend on each other.
 */
#include "devices/pagingserveroptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "logcapture.h"

namespace {

std::string Options(const std::string& enable, const std::string& tcp, const std::string& udp,
                    const std::string& notify) {
  return XmlElement("THAPPCLIENT", {},
                    XmlElement("THOBJECT", {{"NAME", "DEVICEMANAGER"}}) +
                        XmlElement("THCOMMAND", {{"NAME", "SETPAGINGSERVEROPTIONS"}}) +
                        XmlElement("PARAMETERS", {{"ENABLEPAGINGSTATION", enable},
                                                  {"TCPLISTENINGPORT", tcp},
                                                  {"REALTIMEUDPPORT", udp},
                                                  {"ENABLENOTIFICATIONONPAGINGSTATION", notify}}));
}

class PagingServerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<TTestLog>();
    SetPagingStationHooks({[this] { calls_.push_back("start"); },
                           [this] {
                             // The port is read from the settings when the hook runs, so "move
                             // 17400" also proves that the new port was stored before the relay
                             // was told to move.
                             calls_.push_back("move " + std::to_string(gSettings.PagingStationUDPPort()));
                             if (failMove_) throw std::runtime_error("port in use");
                           },
                           [this](bool on) { calls_.push_back(on ? "notify on" : "notify off"); }});
  }
  void TearDown() override {
    // The hooks capture this fixture, so they have to go before it is destroyed.
    SetPagingStationHooks({});
    log_.reset();
  }
  std::string Run(const std::string& request) {
    // With the old file gone, a file found after the run must have been written by that run.
    std::filesystem::remove(SettingsFilePath());
    TRequestReader r(request);
    std::string reply;
    TThreadDB db;
    SetPagingServerOptions(r, reply, db);
    return reply;
  }

  std::unique_ptr<TTestLog> log_;
  std::vector<std::string> calls_;
  bool failMove_ = false;
};

TEST_F(PagingServerOptionsTest, StationsAreSwitchedOnAndTheirPortsAndNotificationsFollow) {
  struct TCase {
    const char* name;
    bool enabledBefore, notifyBefore;
    std::string request;
    bool failMove;
    std::string reply;
    std::vector<std::string> calls;
    bool enabled, notify;
    int tcp, udp;
    bool saved;
  };
  // Both ports are checked before anything is applied: the bad TCP port leaves the new UDP port
  // 17400 unused. Starting the stations makes no separate notification call, though the switch
  // changes. A changed UDP port moves the relay, while a changed TCP port is just stored. If the
  // move fails, 17400 stays in memory, but nothing is saved and the notification switch keeps its
  // value. With ENABLEPAGINGSTATION off the other values are not looked at, so ports 1 and 2 have
  // no effect.
  const std::vector<TCase> cases = {
      {"off to on: started, switch stored without a push", false, true, Options("True", "17345", "17346", "False"),
       false, StatusOK(), {"start"}, true, false, 17345, 17346, true},
      {"same ports: only the switch, pushed", true, true, Options("1", "17345", "17346", "false"), false, StatusOK(),
       {"notify off"}, true, false, 17345, 17346, true},
      {"new udp port moves the relay", true, true, Options("true", "17345", "17400", "true"), false, StatusOK(),
       {"move 17400"}, true, true, 17345, 17400, true},
      {"new tcp port only stored", true, true, Options("true", "18000", "17346", "true"), false, StatusOK(), {},
       true, true, 18000, 17346, true},
      {"relay cannot move", true, true, Options("true", "17345", "17400", "false"), true,
       StatusError(kPagingOptErrRelayPort, kPagingOptMsgRelayPort), {"move 17400"}, true, true, 17345, 17400, false},
      {"bad tcp port", true, true, Options("true", "abc", "17400", "false"), false,
       StatusError(kPagingOptErrTCPPort, kPagingOptMsgTCPPort), {}, true, true, 17345, 17346, false},
      {"bad udp port", true, true, Options("true", "17345", "x", "false"), false,
       StatusError(kPagingOptErrUDPPort, kPagingOptMsgUDPPort), {}, true, true, 17345, 17346, false},
      {"off: ports and switch ignored", true, true, Options("False", "1", "2", "False"), false, StatusOK(), {}, false,
       true, 17345, 17346, true},
  };
  for (const TCase& c : cases) {
    gSettings.SetEnablePagingStation(c.enabledBefore);
    gSettings.SetEnableNotificationOnPagingStation(c.notifyBefore);
    gSettings.SetPagingStationListenPort(17345);
    gSettings.SetPagingStationUDPPort(17346);
    calls_.clear();
    failMove_ = c.failMove;
    EXPECT_EQ(Run(c.request), c.reply) << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
    EXPECT_EQ(gSettings.EnablePagingStation(), c.enabled) << c.name;
    EXPECT_EQ(gSettings.EnableNotificationOnPagingStation(), c.notify) << c.name;
    EXPECT_EQ(gSettings.PagingStationListenPort(), c.tcp) << c.name;
    EXPECT_EQ(gSettings.PagingStationUDPPort(), c.udp) << c.name;
    EXPECT_EQ(std::filesystem::exists(SettingsFilePath()), c.saved) << c.name;
  }
  // A notification switch that is no Boolean changes nothing.
  gSettings.SetEnablePagingStation(false);
  calls_.clear();
  // The stations are off beforehand, so had the switch been applied before the bad value was read,
  // a "start" would have been recorded and the setting would be on.
  EXPECT_THROW(Run(Options("true", "17345", "17346", "maybe")), std::invalid_argument);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(gSettings.EnablePagingStation());
}

}  // namespace
