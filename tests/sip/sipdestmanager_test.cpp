// The sending extension manager against sipp: each sipp is the SIP server of
// one sending extension and the phone behind it, answering with media to an
// RTP capture of the test's own.
#include "sip/sipdestmanager.h"

#include <filesystem>
#include <set>

#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/threaddb.h"
#include "peers/sipprunner.h"
#include "playback/belloutputs.h"
#include "playback/soundslots.h"
#include "playback/soundthread.h"
#include "playback/rtptestutil.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

class SIPDestManagerTest : public TSipAgentFixture {
 protected:
  void SetUp() override {
    if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    TSipAgentFixture::SetUp();
    CreateMessageList();
    gSettings.SetStartingRTPPort(-1);
    gSettings.SetSIPDestDontRegister(false);
    gSettings.SetEnableSIPDest(true);
  }
  void TearDown() override {
    if (manager_) manager_->Terminate();
    manager_.reset();
    pump_.reset();
    FreeMessageList();
    TSipAgentFixture::TearDown();
  }
  void Run() {
    manager_ = TSIPDestManager::CreateIt(kAgent);
    pump_ = std::make_unique<TClockPump>(clock_);
    ASSERT_TRUE(WaitUntil([&] { return manager_->Loaded(); }, 5s));
  }
  std::string Status(const std::string& ext) {
    for (const auto& e : manager_->GetSIPList())
      if (e.extension == ext) return e.status;
    return "<none>";
  }
  std::string Tone(const std::string& name, double hz, double seconds) {
    return WritePCMWav(std::filesystem::path(gAppDir()) / "sounds" / name,
                       TestTone(static_cast<size_t>(8000 * seconds), 8000, hz), 8000);
  }
  // Queues the call, waits until it is taken, sees it playing, then waits
  // until it has ended; what went wrong, or "".
  std::string CallAndWait(const std::string& file, const std::string& dest) {
    const auto ticket = manager_->RequestCall({file, dest, "", false});
    if (!ticket || !WaitUntil([&] { return manager_->Taken(ticket); }, 10s)) return dest + " not taken";
    if (!manager_->IsExtensionPlaying(dest)) return dest + " not playing once taken";
    if (!WaitUntil([&] { return !manager_->IsExtensionPlaying(dest); }, 30s)) return dest + " did not end";
    return "";
  }
  std::filesystem::path Work(const std::string& name) { return std::filesystem::path(gAppDir()) / ("sipp-" + name); }

  std::shared_ptr<TSIPDestManager> manager_;
  std::unique_ptr<TClockPump> pump_;
};

// Two requests at once from two threads: each destination is called by its
// own sending extension, its phone hears its own file, and each call ends
// with the caller's BYE, after which the destination no longer plays.
TEST_F(SIPDestManagerTest, TwoCallsAtOnceReachTheirDestinationsWithTheirFiles) {
  struct Phone {
    std::string server;
    uint16_t port = 0;
    std::unique_ptr<TUdpCapture> media;
    std::unique_ptr<TSippRunner> sipp;
  };
  std::vector<Phone> phones(2);
  for (size_t i = 0; i < phones.size(); ++i) {
    Phone& p = phones[i];
    p.server = "127.0.17." + std::to_string(31 + i);
    p.port = FreeUdpPort(p.server);
    p.media = std::make_unique<TUdpCapture>(0, "127.0.0.1");
    p.sipp = std::make_unique<TSippRunner>(
        "destination.xml", std::map<std::string, std::string>{{"DESTS", "401|402"}, {"MEDIAPORT", std::to_string(p.media->Port())}},
        std::vector<std::string>{"-i", p.server, "-p", std::to_string(p.port), "-m", "2"}, Work("dest" + std::to_string(i)));
  }
  Run();
  for (size_t i = 0; i < phones.size(); ++i) {
    TSIPDestAddExtension add;
    add.extension = std::to_string(501 + i);
    add.password = "pw";
    add.sipserverip = phones[i].server;
    add.sipserverport = phones[i].port;
    add.siplocalport = FreeUdpPort(kAgent);
    manager_->AddSIPExtension(add);
  }
  ASSERT_TRUE(WaitUntil([&] { return Status("501") == "Registered" && Status("502") == "Registered"; }, 10s))
      << phones[0].sipp->Messages();

  const std::map<std::string, double> tone = {{"401", 440.0}, {"402", 1000.0}};
  const std::map<std::string, std::string> files = {{"401", Tone("bell401.wav", 440.0, 3.0)},
                                                    {"402", Tone("bell402.wav", 1000.0, 3.0)}};
  std::mutex lock;
  std::vector<std::string> faults;
  std::vector<std::thread> requesters;
  for (const auto& [dest, file] : files)
    requesters.emplace_back([&, d = dest, f = file] {
      const std::string fault = CallAndWait(f, d);
      std::lock_guard<std::mutex> g(lock);
      if (!fault.empty()) faults.push_back(fault);
    });
  for (auto& r : requesters) r.join();
  EXPECT_TRUE(faults.empty()) << faults.front();

  std::set<std::string> called;
  for (auto& p : phones) {
    ASSERT_EQ(p.sipp->Wait(30s), 0) << p.sipp->Output() << p.sipp->Messages();
    const std::string trace = p.sipp->Messages();
    std::string dest;
    for (const auto& [d, hz] : tone)
      if (trace.find("INVITE sip:" + d + "@") != std::string::npos) dest = d;
    ASSERT_FALSE(dest.empty()) << trace;
    called.insert(dest);
    EXPECT_NE(trace.find("BYE sip:"), std::string::npos) << "the caller hung up";
    const double hz = ToneFrequency(DecodeG711(RtpPackets(*p.media)), 8000);
    EXPECT_NEAR(hz, tone.at(dest), tone.at(dest) * 0.05) << "destination " << dest << " heard another file";
  }
  EXPECT_EQ(called.size(), 2u) << "both calls went to one phone";
}

// The unregistered pseudo-extension shows "Registered" without a REGISTER;
// a stop for another destination leaves the running call alone; a second
// request while the only extension is busy cuts the first call and places
// its own.
TEST_F(SIPDestManagerTest, OneUnregisteredExtensionStopsByDestinationAndReusesItsLine) {
  gSettings.SetSIPDestDontRegister(true);
  const std::string server = "127.0.17.33";
  const uint16_t port = FreeUdpPort(server);
  gSettings.SetSIPDestServerIP(server);
  gSettings.SetSIPDestServerPort(port);
  TUdpCapture media(0, "127.0.0.1");
  TSippRunner sipp("destination.xml", {{"DESTS", "401|402"}, {"MEDIAPORT", std::to_string(media.Port())}},
                   {"-i", server, "-p", std::to_string(port), "-m", "2"}, Work("unregistered"));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Status("000") == "Registered"; }, 5s)) << Status("000");
  EXPECT_EQ(manager_->GetSIPList().at(0).password, "") << "the pseudo-extension has no password of its own";

  const auto first = manager_->RequestCall({Tone("long.wav", 440.0, 20.0), "401", "", false});
  ASSERT_TRUE(WaitUntil([&] { return manager_->Taken(first); }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return media.Count() > 10; }, 10s)) << sipp.Messages();
  manager_->RequestStopTest("402");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(manager_->IsExtensionPlaying("401")) << "a stop for another destination cut the call";

  EXPECT_EQ(CallAndWait(Tone("short.wav", 1000.0, 3.0), "402"), "");
  EXPECT_FALSE(manager_->IsExtensionPlaying("401")) << "the cut call still shows as playing";
  ASSERT_EQ(sipp.Wait(30s), 0) << sipp.Output() << sipp.Messages();
  const std::string trace = sipp.Messages();
  EXPECT_EQ(trace.find("REGISTER sip:"), std::string::npos) << "the pseudo-extension registered";
  EXPECT_NE(trace.find("INVITE sip:402@"), std::string::npos);
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unable to call.  All sending extensions connected"), 1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Last call stopped"), 1);
}

// Two bells due at once on two SIP destination zones: each bell's zone is
// parsed into its destination, handed to the manager, called by its own
// sending extension, and its phone hears that bell's file until the BYE.
TEST_F(SIPDestManagerTest, BellsOnTwoSIPDestinationZonesCallTheirPhones) {
  CreateHiddenForm();
  SetBellOutputPaths(std::make_shared<TRecordingBellOutputs>());
  struct Phone {
    std::string server, dest, zone;
    double hz = 0;
    uint16_t port = 0;
    std::unique_ptr<TUdpCapture> media;
    std::unique_ptr<TSippRunner> sipp;
  };
  std::vector<Phone> phones(2);
  phones[0].dest = "401";
  phones[0].zone = "SIP:401-Gym";
  phones[0].hz = 440.0;
  phones[1].dest = "402";
  phones[1].zone = "SIP:402-Lab";
  phones[1].hz = 1000.0;
  for (size_t i = 0; i < phones.size(); ++i) {
    Phone& p = phones[i];
    p.server = "127.0.17." + std::to_string(34 + i);
    p.port = FreeUdpPort(p.server);
    p.media = std::make_unique<TUdpCapture>(0, "127.0.0.1");
    // Each phone takes only its own destination: a call to the other fails
    // the scenario.
    p.sipp = std::make_unique<TSippRunner>(
        "destination.xml",
        std::map<std::string, std::string>{{"DESTS", p.dest}, {"MEDIAPORT", std::to_string(p.media->Port())}},
        std::vector<std::string>{"-i", p.server, "-p", std::to_string(p.port), "-m", "2"}, Work("bell" + p.dest));
  }
  Run();
  SetSIPDestManager(manager_);
  // One sending extension per phone's server; the first free one takes a
  // call, so each destination is set to come from its own extension by
  // naming the destination's server as the extension's registrar.
  for (size_t i = 0; i < phones.size(); ++i) {
    TSIPDestAddExtension add;
    add.extension = std::to_string(501 + i);
    add.password = "pw";
    add.sipserverip = phones[i].server;
    add.sipserverport = phones[i].port;
    add.siplocalport = FreeUdpPort(kAgent);
    manager_->AddSIPExtension(add);
  }
  ASSERT_TRUE(WaitUntil([&] { return Status("501") == "Registered" && Status("502") == "Registered"; }, 10s));

  TSoundSlotTable slots;
  std::vector<std::shared_ptr<TSoundThread>> bells;
  for (auto& p : phones) {
    ASSERT_TRUE(GlobalDBRunCommandText("insert into zone (zonename,enabled) values ('" + p.zone + "',1)"));
    TSoundThreadParams params;
    params.zoneid = static_cast<int>(GlobalDB().LastInsertId());
    params.soundfile = std::filesystem::path(Tone("bell" + p.dest + ".wav", p.hz, 3.0)).filename().string();
    params.belltime = clock_->Now();
    const auto claim = slots.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, params.zoneid);
    ASSERT_TRUE(claim.slot >= 0);
    // The first bell's call is taken before the second is due, so the
    // destinations meet the extensions in order.
    bells.push_back(TSoundThread::Start(slots, claim, params));
    ASSERT_TRUE(WaitUntil([&] { return manager_->IsExtensionPlaying(p.dest); }, 10s)) << p.dest;
  }
  for (auto& b : bells) {
    EXPECT_TRUE(WaitUntil([&] { return b->Finished(); }, 30s)) << "a bell never ended";
    b->Join();
  }
  for (auto& p : phones) {
    ASSERT_EQ(p.sipp->Wait(30s), 0) << p.sipp->Output() << p.sipp->Messages();
    EXPECT_NE(p.sipp->Messages().find("BYE sip:"), std::string::npos) << p.dest;
    EXPECT_NEAR(ToneFrequency(DecodeG711(RtpPackets(*p.media)), 8000), p.hz, p.hz * 0.05)
        << "destination " << p.dest << " heard another file";
  }
  SetSIPDestManager(nullptr);
  SetBellOutputPaths(nullptr);
  FreeHiddenForm();
}


// A stop for a destination and the next call to it, both waiting when the
// manager's loop comes round: the first call is cancelled and the second
// placed on the other line. Each manager pass is one step of the manual
// clock, so both requests meet in one pass.
class SIPDestManagerPass : public TSipAgentFixture {};

TEST_F(SIPDestManagerPass, AStopAndACallForOneDestinationInOnePassAreBothCarriedOut) {
  TAutoRegistrar server(kServer);
  gSettings.SetStartingRTPPort(-1);
  gSettings.SetSIPDestDontRegister(false);
  gSettings.SetEnableSIPDest(true);
  gSettings.SetSIPDestServerIP(kServer);
  gSettings.SetSIPDestServerPort(server.Port());
  CreateMessageList();
  for (const char* ext : {"501", "502"})
    ASSERT_TRUE(GlobalDBRunCommandText("insert into siplocaloutext(sipextension,sippassword,siplocalport) values ('" +
                                       std::string(ext) + "','pw'," + std::to_string(FreeUdpPort(kAgent)) + ")"));
  auto manager = TSIPDestManager::CreateIt(kAgent);
  ASSERT_TRUE(WaitUntil([&] { return manager->Loaded(); }, 5s));
  auto pass = [&] {
    const uint64_t t = manager->Ticks();
    clock_->Advance(50ms);
    ASSERT_TRUE(WaitUntil([&] { return manager->Ticks() > t; }, 5s));
  };
  auto registered = [&] {
    for (const auto& e : manager->GetSIPList())
      if (!e.running || e.status != "Registered") return false;
    return manager->GetSIPList().size() == 2;
  };
  // Each line registers on its own loop, with the registrar's answers on
  // the wire: a pass also gives them real time.
  for (int i = 0; i < 100 && !registered(); ++i) {
    pass();
    WaitUntil(registered, 50ms);
  }
  ASSERT_TRUE(registered());
  const std::string file = WritePCMWav(std::filesystem::path(gAppDir()) / "sounds" / "ring.wav",
                                       TestTone(8000 * 5, 8000, 440.0), 8000);
  TSipUdpPeer& peer = server.Peer();
  ASSERT_NE(manager->RequestCall({file, "401", "", false}), 0u);
  for (int i = 0; i < 20 && peer.CountStartingWith("INVITE ") == 0; ++i) pass();
  const auto first = peer.WaitFor("INVITE ");
  ASSERT_FALSE(first.text.empty());
  ASSERT_TRUE(manager->IsExtensionPlaying("401"));

  manager->RequestStopTest("401");
  ASSERT_NE(manager->RequestCall({file, "401", "", false}), 0u);
  for (int i = 0; i < 5; ++i) pass();
  // A CANCEL waits for the callee to be heard from.
  std::string trying = "SIP/2.0 100 Trying\r\n";
  for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) trying += SipHeader(first.text, h) + "\r\n";
  peer.Send(first.fromAddress, first.fromPort, trying + "Content-Length: 0\r\n\r\n");
  // Only the line's own loop acts on it: the clock moves, the manager's
  // passes are not waited for.
  for (int i = 0; i < 20 && peer.CountStartingWith("CANCEL ") == 0; ++i) {
    clock_->Advance(50ms);
    WaitUntil([&] { return peer.CountStartingWith("CANCEL ") > 0; }, 200ms);
  }
  const auto cancel = peer.WaitFor("CANCEL ");
  ASSERT_FALSE(cancel.text.empty()) << "the stop was lost";
  EXPECT_EQ(SipHeader(cancel.text, "Call-ID"), SipHeader(first.text, "Call-ID"));
  // The second line's INVITE goes out on that line's own loop and may reach
  // the registrar after the CANCEL on a loaded machine.
  // An INVITE the line repeated before the 100 Trying reached it is the
  // same call: calls are told apart by their Call-IDs.
  auto calls = [&] {
    std::set<std::string> ids;
    for (const auto& d : peer.Received())
      if (d.text.starts_with("INVITE ")) ids.insert(SipHeader(d.text, "Call-ID"));
    return ids.size();
  };
  for (int i = 0; i < 20 && calls() < 2; ++i) {
    pass();
    WaitUntil([&] { return calls() >= 2; }, 200ms);
  }
  EXPECT_EQ(calls(), 2u) << "the second call was not placed";
  EXPECT_TRUE(manager->IsExtensionPlaying("401"));
  manager->Terminate();
  manager.reset();
  FreeMessageList();
}
}  // namespace
}  // namespace siptest
