#include "servers/pagingudpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/alertstate.h"
#include "core/threaddb.h"
#include "pagingtestutil.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> DataSince(const TFakeUdpPort& port, size_t from) {
  std::vector<std::string> out;
  const std::vector<TDatagram> all = port.Received();
  for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].data);
  return out;
}

std::string Bytes(size_t n, unsigned char second = 0x11, char fill = 'a') {
  std::string s(n, fill);
  if (n > 1) s[1] = static_cast<char>(second);
  return s;
}

class PagingRelayTest : public TPagingFixture {
 protected:
  void Open(const TStringArray& zones = {"Office"}) {
    TThreadDB db;
    ASSERT_TRUE(relay_->OpenPage(kStationAddress, zones, db));
  }
  // Lets the open page end: past the idle time after its last block.
  void EndPage() {
    clock_->Advance(kPageStartWait + 1ms);
    ASSERT_FALSE(relay_->PagingNow());
  }
};

TEST_F(PagingRelayTest, ZonesResolveToConnectedPCClientsAndReachableBarixDevices) {
  struct TCase {
    const char* name;
    TStringArray zones;
    std::vector<TPagingFixture::TDevice> devices;
    bool sendIfPingFails;
    bool pcClients;
    bool barix;
    std::vector<std::string> plist, blist;
  };
  const std::vector<TCase> cases = {
      {"both kinds", {"Office"}, {{"Hall", kBarixAddress, true}}, false, true, true, {kPCClientAddress}, {kBarixAddress}},
      {"offline barix skipped", {"Office"}, {{"Hall", kBarixAddress, false}}, false, true, true, {kPCClientAddress}, {}},
      {"offline barix sent to", {"Office"}, {{"Hall", kBarixAddress, false}}, true, true, true, {kPCClientAddress},
       {kBarixAddress}},
      {"second entry of the name online",
       {"Office"},
       {{"Hall", "127.0.0.70", false}, {"Hall", kBarixAddress, true}},
       false, true, true, {kPCClientAddress}, {kBarixAddress}},
      {"a device in two zones listed once", {"Office", "Yard"}, {{"Hall", kBarixAddress, true}}, false, true, true,
       {kPCClientAddress}, {kBarixAddress}},
      {"unknown and empty zones", {"Nowhere", "Empty"}, {{"Hall", kBarixAddress, true}}, false, true, true, {}, {}},
      {"neither output on", {"Office"}, {{"Hall", kBarixAddress, true}}, false, false, false, {}, {}},
      {"no zones", {}, {{"Hall", kBarixAddress, true}}, false, true, true, {}, {}},
  };
  for (const TCase& c : cases) {
    SetBarix(c.devices);
    gSettings.SetBarixSendUDPIfPingFails(c.sendIfPingFails);
    gSettings.SetEnablePCClients(c.pcClients);
    gSettings.SetEnableBarix(c.barix);
    TThreadDB db;
    const TLivePlayerList list = TPagingUDPServer::GetLivePlayerList(c.zones, db);
    EXPECT_EQ(list.plist, c.plist) << c.name;
    EXPECT_EQ(list.playercnt, static_cast<int32_t>(c.plist.size())) << c.name;
    EXPECT_EQ(list.blist, c.blist) << c.name;
    EXPECT_EQ(list.barixcnt, static_cast<int32_t>(c.blist.size())) << c.name;
  }
}

TEST_F(PagingRelayTest, BlocksGoToEachPlayerOnThePortOfItsFormat) {
  const std::string mpegRtp = Bytes(140, 0x8E, 'm');
  const std::string otherRtp = Bytes(140, 0x00, 'o');
  struct TCase {
    const char* name;
    bool useRtp;
    std::vector<std::string> datagrams;
    std::vector<std::string> pcIntercom, pcRaw, barixPage, barixRtp;
  };
  const std::vector<TCase> cases = {
      {"small datagrams gathered",
       false,
       {Bytes(60), Bytes(60), Bytes(60), Bytes(60), Bytes(101, 0x11, 'z')},
       {Bytes(60) + Bytes(60), Bytes(60) + Bytes(60), Bytes(101, 0x11, 'z')},
       {},
       {Bytes(60) + Bytes(60), Bytes(60) + Bytes(60), Bytes(101, 0x11, 'z')},
       {}},
      {"exactly 100 bytes waits for more", false, {Bytes(100), Bytes(1, 0, 'x')}, {Bytes(100) + "x"}, {},
       {Bytes(100) + "x"}, {}},
      {"rtp: mpeg loses its headers, other payloads whole on the raw port",
       true,
       {mpegRtp, otherRtp},
       {mpegRtp.substr(16)},
       {otherRtp},
       {},
       {mpegRtp, otherRtp}},
      // The whole gathered block reaches the PC, not only its last datagram's length.
      {"rtp: gathered mpeg block whole", true, {Bytes(60, 0x8E, 'p'), Bytes(60, 0x8E, 'q')},
       {(Bytes(60, 0x8E, 'p') + Bytes(60, 0x8E, 'q')).substr(16)}, {}, {},
       {Bytes(60, 0x8E, 'p') + Bytes(60, 0x8E, 'q')}},
  };
  for (const TCase& c : cases) {
    gSettings.SetBarixLiveUseRDP(c.useRtp);
    const size_t a = pcUdp_->Received().size(), b = pcRawRtp_->Received().size();
    const size_t d = barixPage_->Received().size(), e = barixRtp_->Received().size();
    const uint64_t before = relay_->BlocksForwarded();
    Open();
    for (const std::string& g : c.datagrams) Speak(g);
    const size_t blocks = c.barixPage.size() + c.barixRtp.size();
    ASSERT_TRUE(WaitBlocks(before + blocks)) << c.name;
    ASSERT_TRUE(WaitUntil([&] {
      return pcUdp_->Received().size() - a + pcRawRtp_->Received().size() - b == blocks &&
             barixPage_->Received().size() - d + barixRtp_->Received().size() - e == blocks;
    }, 5s)) << c.name;
    EXPECT_EQ(DataSince(*pcUdp_, a), c.pcIntercom) << c.name;
    EXPECT_EQ(DataSince(*pcRawRtp_, b), c.pcRaw) << c.name;
    EXPECT_EQ(DataSince(*barixPage_, d), c.barixPage) << c.name;
    EXPECT_EQ(DataSince(*barixRtp_, e), c.barixRtp) << c.name;
    EndPage();
  }
}

// A device in two zones of one page hears each block once.
TEST_F(PagingRelayTest, ADeviceInTwoZonesOfOnePageGetsEachBlockOnce) {
  gSettings.SetBarixLiveUseRDP(false);
  const size_t before = barixPage_->Received().size();
  const uint64_t blocks = relay_->BlocksForwarded();
  Open({"Office", "Yard"});
  Speak(Bytes(120, 0x11, 't'));
  ASSERT_TRUE(WaitBlocks(blocks + 1));
  ASSERT_TRUE(WaitUntil([&] { return barixPage_->Received().size() > before; }, 5s));
  EXPECT_FALSE(WaitUntil([&] { return barixPage_->Received().size() > before + 1; }, 500ms))
      << "the device got the block twice";
  EXPECT_EQ(DataSince(*barixPage_, before), std::vector<std::string>{Bytes(120, 0x11, 't')});
  EndPage();
}

TEST_F(PagingRelayTest, OnlyTheStationThatOpenedThePageSpeaksAndOnlyWhileItIsOpen) {
  // Before any page: dropped.
  Speak(Bytes(120, 0x11, 'b'));
  ASSERT_TRUE(WaitUntil([&] { return relay_->DatagramsReceived() == 1; }, 5s));
  Open();
  EXPECT_TRUE(relay_->PagingNow());
  {
    // A second page waits for the first.
    TThreadDB db;
    EXPECT_FALSE(relay_->OpenPage("127.0.0.64", {"Yard"}, db));
  }
  // Another address may not speak into the page.
  TUdpSocket intruder;
  intruder.Bind("127.0.0.64", 0);
  intruder.SendTo("127.0.0.1", relay_->Port(), Bytes(120, 0x11, 'i'));
  Speak(Bytes(120, 0x11, 's'));
  ASSERT_TRUE(WaitUntil([&] { return pcUdp_->Received().size() == 1; }, 5s));
  EXPECT_EQ(pcUdp_->Received()[0].data, Bytes(120, 0x11, 's'));

  // Open for the idle time after the last block, then over, whatever is
  // done to the wall clock meanwhile: set forward an hour the page goes on,
  // set back it is not held open.
  clock_->Set(clock_->Now() + 1h);
  EXPECT_TRUE(relay_->PagingNow()) << "the wall clock set forward ended the page";
  clock_->Set(clock_->Now() - 2h);
  clock_->Advance(kPageIdleEnd);
  EXPECT_TRUE(relay_->PagingNow());
  clock_->Advance(20ms);
  EXPECT_FALSE(relay_->PagingNow());
  // Audio after the end goes nowhere; the next page is granted.
  Speak(Bytes(120, 0x11, 'l'));
  ASSERT_TRUE(WaitUntil([&] { return relay_->DatagramsReceived() == 4; }, 5s));
  {
    TThreadDB db;
    EXPECT_TRUE(relay_->OpenPage(kStationAddress, {"Office"}, db));
  }
  Speak(Bytes(120, 0x11, 'n'));
  ASSERT_TRUE(WaitUntil([&] { return pcUdp_->Received().size() == 2; }, 5s));
  EXPECT_EQ(pcUdp_->Received()[1].data, Bytes(120, 0x11, 'n'));

  // A granted page whose station never speaks lapses.
  EndPage();
  Open();
  clock_->Advance(kPageStartWait);
  EXPECT_TRUE(relay_->PagingNow());
  clock_->Advance(1ms);
  EXPECT_FALSE(relay_->PagingNow());
}

// Anyone may send to the port, as fast as they can: the open page's station
// is heard whole all the same, every block of it in order.
TEST_F(PagingRelayTest, AFloodOfThePortFromElsewhereLosesNothingOfTheOpenPage) {
  Open();
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flooders;
  // The flood ends and its threads are joined however the test ends, a
  // failed assertion included.
  struct TFloodEnd {
    std::atomic<bool>& flooding;
    std::vector<std::thread>& flooders;
    void operator()() {
      flooding.store(false);
      for (std::thread& t : flooders)
        if (t.joinable()) t.join();
    }
    ~TFloodEnd() { (*this)(); }
  } floodEnd{flooding, flooders};
  for (int i = 0; i < 3; ++i)
    flooders.emplace_back([&] {
      TUdpSocket intruder;
      intruder.Bind("127.0.0.64", 0);
      const std::string noise = Bytes(120, 0x11, 'x');
      while (flooding.load()) {
        try {
          intruder.SendTo("127.0.0.1", relay_->Port(), noise);
        } catch (const ESocketError&) {
          // A full loopback queue; the flood goes on.
        }
      }
    });
  // The flood is under way before the station speaks.
  const uint64_t before = relay_->DatagramsReceived();
  // A few hundred are enough to stand in the station's way; a sanitizer's
  // build on busy cores sends them slowly.
  ASSERT_TRUE(WaitUntil([&] { return relay_->DatagramsReceived() > before + 300; }, 30s))
      << relay_->DatagramsReceived() - before << " datagrams of the flood read";
  constexpr int kBlocks = 200;
  for (int i = 0; i < kBlocks; ++i) {
    Speak(Bytes(120, 0x11, static_cast<char>('A' + i % 26)));
    std::this_thread::sleep_for(1ms);
  }
  const bool whole = WaitUntil([&] { return pcUdp_->Received().size() >= kBlocks; }, 10s);
  floodEnd();
  ASSERT_TRUE(whole) << pcUdp_->Received().size() << " of " << kBlocks << " blocks relayed";
  const std::vector<std::string> got = DataSince(*pcUdp_, 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i)
    EXPECT_EQ(got[static_cast<size_t>(i)], Bytes(120, 0x11, static_cast<char>('A' + i % 26))) << "block " << i;
}

TEST_F(PagingRelayTest, ChangePortMovesTheListener) {
  const uint16_t old = relay_->Port();
  uint16_t wanted = 0;
  {
    // A port that is free again once the probe is gone.
    TUdpSocket probe;
    probe.Bind("127.0.0.1", 0);
    wanted = probe.LocalPort();
  }
  gSettings.SetPagingStationUDPPort(wanted);
  relay_->ChangePort();
  EXPECT_EQ(relay_->Port(), wanted);
  EXPECT_NE(relay_->Port(), old);
  Open();
  Speak(Bytes(120, 0x11, 'c'));
  ASSERT_TRUE(WaitUntil([&] { return pcUdp_->Received().size() == 1; }, 5s));

  // A port in use leaves the relay without a listener and says so.
  TUdpSocket taken;
  taken.Bind("127.0.0.1", 0);
  gSettings.SetPagingStationUDPPort(taken.LocalPort());
  EXPECT_THROW(relay_->ChangePort(), ESocketError);
  EXPECT_EQ(relay_->Port(), 0);
}

}  // namespace

namespace {

class TStillRun final : public TAlertRun {
 public:
  void RequestStop() override {}
};

}  // namespace

// An alert takes its zones: a station's page stops reaching a zone the
// alert plays to (and its devices) and goes on to the others.
TEST_F(PagingRelayTest, AZoneAnAlertTakesStopsHearingThePageAndTheOthersGoOn) {
  gSettings.SetBarixLiveUseRDP(false);
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (4,'Lab',1)");
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (4,'DeskPC')");
  struct TCase {
    const char* name;
    std::vector<int> alertZones;
    bool pcHears, barixHears;
  };
  const TCase cases[] = {
      {"no alert", {}, true, true},
      {"the alert takes Yard: Lab's PC still hears", {2}, true, false},
      {"the alert takes both", {2, 4}, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gAlertState.Reset();
    Open({"Yard", "Lab"});
    if (!c.alertZones.empty()) {
      const uint64_t run = gAlertState.TryActivate(9, [](uint64_t) { return std::make_shared<TStillRun>(); });
      ASSERT_NE(run, 0u);
      gAlertState.TakeZones(run, 9, c.alertZones);
    }
    const size_t pc = pcUdp_->Received().size(), barix = barixPage_->Received().size();
    const uint64_t blocks = relay_->BlocksForwarded();
    Speak(Bytes(120, 0x11, 't'));
    ASSERT_TRUE(WaitBlocks(blocks + 1));
    // What hears the block hears it soon; what does not stays silent a while.
    WaitUntil([&] {
      return (!c.pcHears || pcUdp_->Received().size() > pc) && (!c.barixHears || barixPage_->Received().size() > barix);
    }, 5s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pcUdp_->Received().size() > pc, c.pcHears);
    EXPECT_EQ(barixPage_->Received().size() > barix, c.barixHears);
    EndPage();
  }
  gAlertState.Reset();
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(
                lines, "BellPagingUDPServer - Zone Yard is taken by the alert of notification 9; the page goes on to "
                       "the other zones only"),
            2)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Zone Lab is taken by the alert"), 1);
}
