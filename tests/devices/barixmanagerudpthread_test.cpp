/*
 * Runs the Barix manager thread against fake devices on loopback addresses and checks what it
 * leaves in the shared device list, the barix table, the message list and the log. A fixture test
 * inserts its rows, starts the manager and then polls, because the probing happens on another
 * thread. Timings and port defaults are process-wide, so the fixture swaps them before a test and
 * puts them back after it. The long wait between rounds keeps a second round from starting by
 * itself while a test counts events or probes.
 */
#include "devices/barixmanagerudpthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/thmessagelist.h"
#include "devices/barionetmonitorthread.h"
#include "logcapture.h"
#include "peers/fakebarionet.h"
#include "peers/fakebarix.h"
#include "platform/netclients.h"
#include "playback/barixports.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// Returns a copy taken from a snapshot of the list, so a later change by the manager does not show
// in it; call again to see the new state. The loop stops at list.count and not at devices.size(),
// since the vector may hold records past the count.
std::optional<BarixRec> Device(const std::string& name) {
  const TBarixDeviceList list = BarixDevices.Get();
  for (int i = 0; i < list.count; ++i)
    if (list.devices[static_cast<std::size_t>(i)].playername == name) return list.devices[static_cast<std::size_t>(i)];
  return std::nullopt;
}

// Drain empties the queue, so an event is counted once, and events with other method names are
// thrown away with it.
int Updates() {
  int n = 0;
  for (const auto& e : gthlist()->Drain()) n += e.methodname == "THBARIXUPDATED" ? 1 : 0;
  return n;
}

// The events posted by now, once at least `expected` came: a change's event
// is posted just after the list shows it.
int UpdatesAwaited(int expected) {
  // The sum is kept across polls because Updates removes what it counts. On a timeout the smaller
  // sum is returned, so the caller's comparison shows the shortfall.
  int n = 0;
  WaitUntil([&] {
    n += Updates();
    return n >= expected;
  }, std::chrono::seconds(5));
  return n;
}

class BarixWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTimings_ = BarixManagerTimings();
    savedPorts_ = BarixPortDefaults();
    TBarixManagerTimings t;
    t.probetimeout = 150ms;
    t.pingtimeout = 150ms;
    t.cyclewait = 5000ms;  // only a rebuild request cuts it short
    SetBarixManagerTimings(t);
    gSettings.SetBarixUDPPing(true);
    ASSERT_TRUE(OpenGlobalDatabase());
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    CreateMessageList();
    // Both fakes must listen on the same port numbers: the defaults below are read from first_
    // alone, yet second_ is reached through them too.
    auto group = MakeFakeBarixGroup({"127.0.0.1", "127.0.0.2"});
    first_ = std::move(group[0]);
    second_ = std::move(group[1]);
    TBarixPortDefaults p;
    p.commandudp = first_->Ports().udpcommand;
    p.commandtcp = first_->Ports().tcpcommand;
    p.audiotcp = first_->Ports().tcpaudio;
    p.audioudp = first_->Ports().udpaudio;
    SetBarixPortDefaults(p);
  }
  // The manager goes first, since its thread uses the list, the message list and the database torn
  // down after it. Some tests have stopped it already and a skipped one never started it, so
  // StopBarixManager has to accept both.
  void TearDown() override {
    StopBarixManager();
    BarixDevices.Set(TBarixDeviceList());
    FreeMessageList();
    raw_.reset();
    CloseGlobalDatabase();
    SetBarixManagerTimings(savedTimings_);
    SetBarixPortDefaults(savedPorts_);
  }
  // The values are pasted into the SQL text unescaped, so a name or address must not contain a
  // single quote. Rows are always inserted as enabled.
  void Row(const std::string& name, const std::string& address, bool connected = false, bool monitor = false,
           int monitorPort = 12302) {
    raw_->Exec("insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values ('" + name +
               "','" + address + "'," + (connected ? "1" : "0") + ",1," + (monitor ? "1" : "0") + "," +
               std::to_string(monitorPort) + ")");
  }
  // A device missing from the list matches neither state, so waiting for false cannot succeed
  // merely because the row was not loaded.
  bool WaitActive(const std::string& name, bool active) {
    return WaitUntil(
        [&] {
          const auto d = Device(name);
          return d && d->active == active;
        },
        5s);
  }

  TTestLog log_;
  TBarixManagerTimings savedTimings_;
  TBarixPortDefaults savedPorts_;
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFakeBarix> first_;
  std::unique_ptr<TFakeBarix> second_;
};

}  // namespace

TEST_F(BarixWatcher, DevicesGoOnlineAndOfflineWithTheirAnswers) {
  Row("Hall", "127.0.0.1");
  // Marked connected at the last shutdown: online in the list at once, reset in the table.
  Row("Yard", "127.0.0.2", true);
  StartBarixManager();
  ASSERT_TRUE(WaitActive("Hall", true));
  // Hall may turn active before the round is through; waiting for the count lets Yard be probed
  // before its state is checked.
  ASSERT_TRUE(WaitUntil([&] { return BarixManager()->State()->rounds.load() >= 1; }, 5s));
  EXPECT_TRUE(Device("Yard")->active);
  EXPECT_EQ(raw_->Scalar("select connected from barix where name='Yard'"), "0");
  // Yard answered but was already active in the list, so it adds no third event. The drain also
  // makes the next count start from zero.
  EXPECT_EQ(UpdatesAwaited(2), 2);  // the first reload and Hall's change

  // The first flag is for the c=65535 probe and the second for Q; with both off the device is
  // silent.
  second_->SetProbeAnswers(false, false);
  BarixManager()->RequestBuildList();  // start the next round now
  ASSERT_TRUE(WaitActive("Yard", false));
  EXPECT_TRUE(Device("Hall")->active) << "a rebuild keeps the state the devices were last seen in";
  EXPECT_EQ(UpdatesAwaited(2), 2);  // the reload and Yard's change
  StopBarixManager();
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "BarixManagerUDPThread: Barix device online: 127.0.0.1"), 1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "BarixManagerUDPThread: Barix device offline: 127.0.0.2"), 1);
}

TEST_F(BarixWatcher, ADeviceThatAnswersOnlyQTurnsTheQProbeFirst) {
  first_->SetProbeAnswers(false, true);
  Row("Hall", "127.0.0.1");
  StartBarixManager();
  ASSERT_TRUE(WaitActive("Hall", true));
  EXPECT_TRUE(BarixManager()->usesipping());
  // The c=65535 probe goes unanswered for 150 ms, then Q is sent and answered. With 5000 ms until
  // the next round, exactly two datagrams are expected here.
  const auto probes = first_->UdpCommands().Received();
  ASSERT_EQ(probes.size(), 2u);
  // Seven characters plus the closing zero byte make 8; without the explicit length the string
  // would end before the zero.
  EXPECT_EQ(probes[0].data, std::string("c=65535\0", 8));
  EXPECT_EQ(probes[1].data, "Q\r");
}

TEST_F(BarixWatcher, AnswersFromAnotherAddressDoNotCount) {
  // The reply to a probe of 127.0.0.3 comes from 127.0.0.1's command port:
  // it is not the device answering.
  first_->UdpCommands().SetAnswer([](const std::string&) { return std::string("OK"); });
  Row("Ghost", "127.0.0.3");
  StartBarixManager();
  // Ghost starts out inactive, so the check below means something only after a full round has
  // tried it.
  ASSERT_TRUE(WaitUntil([&] { return BarixManager()->State()->rounds.load() >= 1; }, 5s));
  EXPECT_FALSE(Device("Ghost")->active);
}

TEST_F(BarixWatcher, BroadcastAddressesAreOnlineWithoutAProbe) {
  Row("Everyone", "127.0.0.255");
  StartBarixManager();
  ASSERT_TRUE(WaitActive("Everyone", true));
  // Row stored 0, so the 1 was written by the manager. It is read without another wait, which
  // requires the table to be updated before the list shows the change.
  EXPECT_EQ(raw_->Scalar("select connected from barix where name='Everyone'"), "1");
}

TEST_F(BarixWatcher, ARebuildStartsOneMonitorPerBarionet) {
  TFakeBarionet unit("127.0.0.4");
  Row("Hall", "127.0.0.1");
  StartBarixManager();
  ASSERT_TRUE(WaitActive("Hall", true));
  Row("Gate", "127.0.0.4:" + std::to_string(unit.Ports().udpcommand), false, true, unit.Ports().tcpmonitor);
  RequestBarixListRebuild();
  // The 2 s limit is below the 5000 ms cycle wait, so a request that did not wake the thread would
  // fail here.
  ASSERT_TRUE(WaitUntil([&] { return Device("Gate").has_value(); }, 2s)) << "a rebuild request cuts the wait short";
  const auto gate = Device("Gate");
  EXPECT_EQ(gate->playerip, "127.0.0.4");
  EXPECT_EQ(gate->playerport, unit.Ports().udpcommand);
  EXPECT_EQ(gate->barionetport, unit.Ports().tcpmonitor);
  ASSERT_TRUE(gate->barionetthread);
  ASSERT_TRUE(unit.Monitor().WaitForConnections(1, 5s));
  // The second rebuild replaces the monitor: two connections were made in total, but just one may
  // remain open once the old one has ended.
  RequestBarixListRebuild();
  ASSERT_TRUE(unit.Monitor().WaitForConnections(2, 5s));
  EXPECT_TRUE(WaitUntil([&] { return unit.Monitor().OpenConnections() == 1; }, 5s));
  StopBarixManager();
  EXPECT_TRUE(WaitUntil([&] { return unit.Monitor().OpenConnections() == 0; }, 5s));
}

TEST(BarixAddress, Split) {
  struct TCase {
    const char* text;
    const char* ip;
    int port;
  };
  const TCase cases[] = {
      {"10.0.0.5", "10.0.0.5", 0}, {"10.0.0.5:3030", "10.0.0.5", 3030}, {"10.0.0.5:abc", "10.0.0.5:abc", 0}};
  for (const TCase& c : cases) {
    std::string ip;
    int port = -1;
    SplitBarixAddress(c.text, ip, port);
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_F(BarixWatcher, WithoutUdpPingTheDevicesArePinged) {
  std::string error;
  if (!IcmpEcho("127.0.0.1", 1000ms, error)) GTEST_SKIP() << "no ICMP echo on this machine: " << error;
  // Must be set before the manager starts its first round; SetUp switches it on again for the next
  // test.
  gSettings.SetBarixUDPPing(false);
  Row("Hall", "127.0.0.5");  // no fake there: only the loopback interface answers
  StartBarixManager();
  ASSERT_TRUE(WaitActive("Hall", true));
  EXPECT_TRUE(first_->UdpCommands().Received().empty()) << "no UDP probe went out";
}
