#include "playback/startgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "peers/fakebarix.h"
#include "peers/rtpcapture.h"
#include "platform/globalaudioconversion.h"
#include "playback/barixconvertthread.h"
#include "playback/belloutputs.h"
#include "playback/rtpsend.h"
#include "playback/rtptestutil.h"
#include "testutil.h"

namespace startgate_test {

using namespace std::chrono_literals;

// Long enough that no gate in these tests opens by its limit unless the
// test means it to.
constexpr auto kNoLimit = 60s;

// Arrives on a thread of its own and notes when Arrive returned.
struct TArriver {
  explicit TArriver(std::shared_ptr<TStartGate> gate)
      : thread([this, gate] {
          gate->Arrive();
          through = true;
        }) {}
  ~TArriver() { thread.join(); }
  std::atomic<bool> through{false};
  std::thread thread;
};

// Each packet the RTP senders hand to a socket: the thread and the time.
struct TSentPackets {
  std::mutex lock;
  std::vector<std::pair<std::thread::id, std::chrono::nanoseconds>> sent;
};
TSentPackets& Sent() {
  static TSentPackets s;
  return s;
}
void NoteSent(uint16_t, std::chrono::nanoseconds at) {
  std::lock_guard<std::mutex> g(Sent().lock);
  Sent().sent.emplace_back(std::this_thread::get_id(), at);
}

}  // namespace startgate_test

using namespace startgate_test;

TEST(StartGate, OpensOnlyWhenEveryPartyHasArrivedOrWithdrawn) {
  struct TCase {
    const char* name;
    int parties;
    int arrivers;   // arrive and wait
    int withdraws;  // counted without waiting
  };
  const TCase cases[] = {
      {"every party arrives", 3, 3, 0},
      {"one withdraws, the others still start together", 3, 2, 1},
      {"all but one withdraw", 3, 1, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<TStartGate>(c.parties, kNoLimit);
    std::vector<std::unique_ptr<TArriver>> waiting;
    // All but the last party: nobody gets through yet.
    for (int i = 0; i + 1 < c.arrivers; ++i) waiting.push_back(std::make_unique<TArriver>(gate));
    for (int i = 0; i < c.withdraws; ++i) gate->Withdraw();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(gate->IsOpen());
    for (const auto& a : waiting) EXPECT_FALSE(a->through.load());
    // The last one opens it for everyone.
    waiting.push_back(std::make_unique<TArriver>(gate));
    ASSERT_TRUE(WaitUntil([&] { return gate->IsOpen(); }, 10s));
    for (const auto& a : waiting) EXPECT_TRUE(WaitUntil([&] { return a->through.load(); }, 10s));
    EXPECT_NE(gate->OpenedAt(), TStartGate::Clock::time_point{});
  }
}

TEST(StartGate, APartyThatNeverComesHoldsTheOthersOnlyUntilTheLimit) {
  auto gate = std::make_shared<TStartGate>(2, 100ms);
  TArriver lone(gate);
  EXPECT_TRUE(WaitUntil([&] { return lone.through.load(); }, 10s));
  EXPECT_TRUE(gate->IsOpen());
}

TEST(StartGate, NoPartiesIsOpenAtOnce) {
  TStartGate gate(0, kNoLimit);
  EXPECT_TRUE(gate.IsOpen());
  gate.Arrive();  // returns
}

TEST(StartGate, ATicketGivenUpWithoutArrivingWithdraws) {
  auto gate = std::make_shared<TStartGate>(2, kNoLimit);
  TArriver other(gate);
  { TStartTicket unused(gate); }
  EXPECT_TRUE(WaitUntil([&] { return other.through.load(); }, 10s));
  // A ticket counts once, however it is used.
  auto once = std::make_shared<TStartGate>(2, kNoLimit);
  {
    TStartTicket t(once);
    t.Withdraw();
    t.Withdraw();
  }
  EXPECT_FALSE(once->IsOpen());
}

// A bell started ahead of its time holds its gate: ready senders wait for
// the release, its limit counts from the release, a sender that starts
// without waiting still waits for it, and an abandoned gate lets everyone go
// with word to send nothing.
TEST(StartGate, AHeldGateOpensNoEarlierThanItsRelease) {
  {
    SCOPED_TRACE("every party ready before the release");
    auto gate = std::make_shared<TStartGate>(2, 50ms, true);
    TArriver a(gate), b(gate);
    EXPECT_TRUE(WaitUntil([&] { return gate->Ready() == 2; }, 10s));
    std::this_thread::sleep_for(150ms);  // three times the limit
    EXPECT_FALSE(gate->IsOpen());
    EXPECT_FALSE(a.through.load());
    const auto released = TStartGate::Clock::now();
    gate->Release();
    EXPECT_TRUE(gate->IsOpen());
    EXPECT_GE(gate->OpenedAt(), released);
    EXPECT_TRUE(WaitUntil([&] { return a.through.load() && b.through.load(); }, 10s));
  }
  {
    SCOPED_TRACE("the limit counts from the release");
    auto gate = std::make_shared<TStartGate>(2, 200ms, true);
    TArriver lone(gate);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(lone.through.load());
    const auto released = TStartGate::Clock::now();
    gate->Release();
    EXPECT_TRUE(WaitUntil([&] { return lone.through.load(); }, 10s));
    EXPECT_GE(gate->OpenedAt() - released, 200ms);
  }
  {
    SCOPED_TRACE("a sender that starts without waiting waits for the release");
    auto gate = std::make_shared<TStartGate>(2, kNoLimit, true);
    std::atomic<bool> withdrawn{false};
    std::atomic<bool> told{false};
    std::thread t([&] {
      told = gate->Withdraw();
      withdrawn = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(withdrawn.load());
    gate->Release();
    EXPECT_TRUE(WaitUntil([&] { return withdrawn.load(); }, 10s));
    t.join();
    EXPECT_TRUE(told.load());
    EXPECT_FALSE(gate->IsOpen()) << "the other party is not ready yet";
  }
  {
    SCOPED_TRACE("abandoned before its time");
    auto gate = std::make_shared<TStartGate>(3, kNoLimit, true);
    std::atomic<int> sendAnyway{0};
    std::vector<std::thread> parties;
    parties.emplace_back([&] { sendAnyway += gate->Arrive() ? 1 : 0; });
    parties.emplace_back([&] { sendAnyway += gate->Withdraw() ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    gate->Abandon();
    for (auto& p : parties) p.join();
    EXPECT_EQ(sendAnyway.load(), 0);
    EXPECT_TRUE(gate->Abandoned());
    EXPECT_FALSE(TStartTicket(gate).Arrive()) << "a late sender is told too";
    gate->Release();  // changes nothing
    EXPECT_TRUE(gate->Abandoned());
  }
}

// A sender waiting at its held gate leaves it, sending nothing, once its
// bell is stopped or the program shuts down, though the gate is neither
// released nor abandoned; what it handed over never runs after.
TEST(StartGate, AStopEndsTheWaitAtTheGate) {
  struct TCase {
    const char* name;
    bool arrive;    // else withdraws
    bool shutdown;  // else the bell is stopped
  };
  const TCase cases[] = {
      {"arriving, the bell stopped", true, false},
      {"withdrawing, the bell stopped", false, false},
      {"arriving, the program shuts down", true, true},
      {"withdrawing, the program shuts down", false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<TStartGate>(2, kNoLimit, true);
    auto stop = std::make_shared<TBellStopFlag>();
    TBellPlay play(1, "Hall", "bell.wav", TBellPlayLimit{}, stop, nullptr);
    play.SetStartGate(gate);
    const std::shared_ptr<TStartTicket> ticket = play.StartTicket();
    std::atomic<int> result{-1};
    std::atomic<bool> handedOverRan{false};
    std::thread sender([&] {
      const bool go = c.arrive ? ticket->Arrive([&] { handedOverRan = true; }) : ticket->Withdraw();
      result = go ? 1 : 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return gate->Ready() == 1; }, 10s));
    if (c.shutdown) {
      ShuttingDown = true;
      gate->Wake();
    } else {
      stop->Stop();
    }
    const bool left = WaitUntil([&] { return result.load() != -1; }, 10s);
    if (!left) gate->Abandon();  // so the test ends
    sender.join();
    ShuttingDown = false;
    EXPECT_TRUE(left) << "the sender still waits at the gate";
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(gate->IsOpen());
    // The gate opens later for the others.
    gate->Release();
    EXPECT_TRUE(TStartTicket(gate).Arrive());
    EXPECT_FALSE(handedOverRan.load());
  }
}

// What a ready sender hands over (its first packets) runs on the thread
// that opens the gate, as it opens and before any sender wakes: whoever
// opens it, never when it is abandoned, at once when it is open already.
TEST(StartGate, WhatASenderHandsOverRunsOnTheOpenersThreadAsItOpens) {
  struct TCase {
    const char* name;
    int parties;
    bool held;
    std::chrono::milliseconds limit;
    std::function<void(TStartGate&)> open;  // from this thread; empty: by the limit
    bool runsHere, runs;
  };
  const std::vector<TCase> cases = {
      {"a held gate released", 1, true, kNoLimit, [](TStartGate& g) { g.Release(); }, true, true},
      {"the last party arrives", 2, false, kNoLimit, [](TStartGate& g) { g.Arrive(); }, true, true},
      {"the limit passes", 2, false, 100ms, {}, false, true},
      {"abandoned", 1, true, kNoLimit, [](TStartGate& g) { g.Abandon(); }, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<TStartGate>(c.parties, c.limit, c.held);
    std::atomic<bool> ran{false}, woke{false}, wokeBeforeRun{false};
    std::thread::id ranOn, senderId;
    std::thread sender([&] {
      senderId = std::this_thread::get_id();
      gate->Arrive([&] {
        ranOn = std::this_thread::get_id();
        wokeBeforeRun = woke.load();
        ran = true;
      });
      woke = true;
    });
    // The sender has handed its work over and waits; only then can this
    // thread be the one that opens the gate.
    EXPECT_TRUE(WaitUntil([&] { return gate->Ready() == 1; }, 10s));
    // Nothing runs before this thread opens the gate (the limit's case opens
    // on its own, whenever the sender's thread gets to it).
    if (c.open) {
      EXPECT_FALSE(ran.load());
      c.open(*gate);
    }
    sender.join();
    EXPECT_EQ(ran.load(), c.runs);
    EXPECT_FALSE(wokeBeforeRun.load());
    if (c.runs) {
      EXPECT_EQ(ranOn, c.runsHere ? std::this_thread::get_id() : senderId);
    }
  }
  // A sender arriving after the gate opened sends at once, itself.
  TStartGate open(0, kNoLimit);
  bool ran = false;
  open.Arrive([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The bells of one moment are opened in a batch: the threads they let go
// are woken when it ends, every one of them, including those of a gate and
// a latch nobody else holds by then.
TEST(StartGate, ABatchWakesEveryWaiterWhenItEnds) {
  auto gate = std::make_shared<TStartGate>(1, kNoLimit, true);
  auto latch = std::make_shared<TStartLatch>();
  auto sender = std::make_unique<TArriver>(gate);
  std::atomic<bool> latchOpened{false};
  std::thread waiter([latch, &latchOpened] { latchOpened = latch->Wait(); });
  std::atomic<bool> ranAtOpen{false};
  std::thread handing([gate, &ranAtOpen] { gate->Arrive([&ranAtOpen] { ranAtOpen = true; }); });
  // Both senders wait at the gate, so its release is what opens it.
  EXPECT_TRUE(WaitUntil([&] { return gate->Ready() == 2; }, 10s));
  {
    TStartBatch batch;
    latch->Open();
    gate->Release();
    EXPECT_TRUE(ranAtOpen.load()) << "the first packets leave inside the batch";
    EXPECT_TRUE(gate->IsOpen());
    gate.reset();
    latch.reset();
  }
  EXPECT_TRUE(WaitUntil([&] { return sender->through.load(); }, 10s));
  waiter.join();
  handing.join();
  EXPECT_TRUE(latchOpened.load());
}

// A bell's RTP stream: its first packet leaves as the gate opens, sent by
// the shared pacer's thread the release starts it on (the releasing thread
// sends nothing, and the bell's own thread is not waited for), and the next
// ones are paced from that instant; with RTCP on, the source description
// goes ahead of it without moving its time.
TEST(StartGate, AnRTPSendersFirstPacketLeavesAsItsGateOpens) {
  TTempAppDir dir;
  const std::string wav = WritePCMWav(dir.path() / "tone.wav", TestTone(1000, 8000), 8000);
  for (const bool rtcp : {false, true}) {
    SCOPED_TRACE(rtcp ? "RTCP on" : "RTCP off");
    TSenderSettingsScope rtpSettings(rtcp, 0);
    TRtpCapture group;
    {
      std::lock_guard<std::mutex> g(Sent().lock);
      Sent().sent.clear();
    }
    SetRTPSentStampHook(&NoteSent);
    auto gate = std::make_shared<TStartGate>(1, kNoLimit, true);
    std::vector<TRTPMulticastRec> list(1);
    list[0].host = "127.0.0.1";
    list[0].port = group.Port();
    auto sender = TRTPSend::CreateMultiple(list, PCMWaveFormat(1, 8000), gULawFormat8k(), wav, 0,
                                           TPCMAudioFormat::g711u, true, false, std::make_shared<TStartTicket>(gate));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(group.Rtp().Count(), 0u);
    EXPECT_EQ(group.Rtcp().Count(), 0u);
    const std::chrono::nanoseconds released = MonotonicNow();
    {
      // The bell's own thread is woken only when the batch ends.
      TStartBatch batch;
      gate->Release();
      EXPECT_TRUE(WaitUntil([&] { return group.Rtp().Count() >= 1; }, 10s))
          << "sent before the sender's thread is woken";
    }
    EXPECT_TRUE(WaitUntil([&] { return group.Rtp().Count() >= 3; }, 10s));
    sender.reset();
    SetRTPSentStampHook(nullptr);
    if (rtcp)
      EXPECT_TRUE(WaitUntil([&] { return group.Rtcp().Count() > 0; }, 10s));
    else
      EXPECT_EQ(group.Rtcp().Count(), 0u);
    std::lock_guard<std::mutex> g(Sent().lock);
    ASSERT_GE(Sent().sent.size(), 3u);
    EXPECT_NE(Sent().sent[0].first, std::this_thread::get_id()) << "the release only starts the stream";
    EXPECT_EQ(Sent().sent[0].first, Sent().sent[1].first) << "the first packet is the pacer's, as the next";
    EXPECT_GE(Sent().sent[0].second, released);
    // Paced from the first packet's instant, which is after the release
    // (never early); 20 ms packets. Measured from the release, not from the
    // first packet's stamp: the releasing thread may be held up between the
    // instant the schedule counts from and the stamp taken at the send.
    EXPECT_GE(Sent().sent[1].second - released, 19ms);
    EXPECT_GE(Sent().sent[2].second - released, 39ms);
  }
}

TEST(StartLatch, OpensOrIsAbandonedOnce) {
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "opened" : "abandoned");
    TStartLatch latch;
    std::atomic<int> result{-1};
    // The opener's own work runs before any waiter goes on.
    std::atomic<int> opened{0};
    latch.OnOpen([&] {
      EXPECT_EQ(result.load(), -1);
      ++opened;
    });
    std::thread waiter([&] { result = latch.Wait() ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), -1);
    if (open) latch.Open(); else latch.Abandon();
    waiter.join();
    EXPECT_EQ(result.load(), open ? 1 : 0);
    EXPECT_EQ(opened.load(), open ? 1 : 0);
    // Given once open, it runs at once; never once abandoned.
    latch.OnOpen([&] { ++opened; });
    EXPECT_EQ(opened.load(), open ? 2 : 0);
    // The first word stands.
    latch.Open();
    latch.Abandon();
    EXPECT_EQ(latch.Wait(), open);
    EXPECT_EQ(latch.IsOpen(), open);
  }
}

// The senders of one bell keep their first packet back until the play's
// other outputs are ready too, and then send the whole sound.
// A Barix stream's first datagram leaves on the thread that opens its gate,
// as an RTP stream's first packet does: the sender's own thread is woken
// only when the opener's batch of starts ends.
TEST(StartGate, ABarixStreamsFirstDatagramLeavesAsItsGateOpens) {
  TTempAppDir dir;
  const TServerSettings::Values saved = gSettings.Snapshot();
  TFakeBarix barix("127.0.0.1");
  gSettings.SetBarixUDPPort(barix.Ports().udpaudio);
  gSettings.SetBarixPacketSize(480);
  const std::string wav = WritePCMWav(dir.path() / "tone.wav", TestTone(8000, 8000), 8000);
  const TWaveFormat ulaw{7, 1, 8000, 8000, 1, 8};
  auto gate = std::make_shared<TStartGate>(1, kNoLimit, true);
  TPlayerList list;
  list.Add("127.0.0.1", 0);
  auto sender =
      TBarixConvertThread::CreateList(list, wav, bstUDP, PCMWaveFormat(1, 8000), ulaw, std::make_shared<TStartTicket>(gate));
  // Given time to convert the file and open its socket, it waits.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(barix.UdpAudio().Count(), 0u);
  {
    TStartBatch batch;
    gate->Release();
    EXPECT_TRUE(WaitUntil([&] { return barix.UdpAudio().Count() >= 1; }, 10s))
        << "sent by the release, before the sender's thread is woken";
    gate.reset();
  }
  EXPECT_TRUE(WaitUntil([&] { return barix.UdpAudio().Count() >= 3; }, 10s));
  sender.reset();
  gSettings.Apply(saved);
}

TEST(StartGate, SendersWaitAtTheGateBeforeTheirFirstPacket) {
  TTempAppDir dir;
  const TServerSettings::Values saved = gSettings.Snapshot();
  TFakeBarix barix("127.0.0.1");
  gSettings.SetBarixUDPPort(barix.Ports().udpaudio);
  gSettings.SetBarixPacketSize(480);
  TSenderSettingsScope rtpSettings(false, 0);
  const std::string wav = WritePCMWav(dir.path() / "tone.wav", TestTone(1000, 8000), 8000);
  const TWaveFormat ulaw{7, 1, 8000, 8000, 1, 8};

  struct TSender {
    const char* name;
    std::function<std::shared_ptr<void>(std::shared_ptr<TStartTicket>)> start;
    std::function<std::size_t()> received;
  };
  TUdpCapture group(0, "127.0.0.1");
  const std::vector<TSender> senders = {
      {"Barix datagrams",
       [&](std::shared_ptr<TStartTicket> t) -> std::shared_ptr<void> {
         TPlayerList list;
         list.Add("127.0.0.1", 0);
         return TBarixConvertThread::CreateList(list, wav, bstUDP, PCMWaveFormat(1, 8000), ulaw, std::move(t));
       },
       [&] { return barix.UdpAudio().Count(); }},
      {"RTP to a list of groups",
       [&](std::shared_ptr<TStartTicket> t) -> std::shared_ptr<void> {
         std::vector<TRTPMulticastRec> list(1);
         list[0].host = "127.0.0.1";
         list[0].port = group.Port();
         return TRTPSend::CreateMultiple(list, PCMWaveFormat(1, 8000), gULawFormat8k(), wav, 0,
                                         TPCMAudioFormat::g711u, true, false, std::move(t));
       },
       [&] { return group.Count(); }},
  };
  for (const TSender& s : senders) {
    SCOPED_TRACE(s.name);
    auto gate = std::make_shared<TStartGate>(2, kNoLimit);
    auto sender = s.start(std::make_shared<TStartTicket>(gate));
    // Given time to read the file and open its socket, it still waits.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.received(), 0u);
    EXPECT_FALSE(gate->IsOpen());
    TStartTicket other(gate);
    other.Arrive();
    EXPECT_TRUE(WaitUntil([&] { return s.received() >= 3; }, 10s));
  }
  // A play given up before its time: the ready senders end unsent.
  for (const TSender& s : senders) {
    SCOPED_TRACE(std::string(s.name) + ", given up before its time");
    std::this_thread::sleep_for(200ms);  // the last sender's packets in flight
    const std::size_t before = s.received();
    auto gate = std::make_shared<TStartGate>(1, kNoLimit, true);
    auto sender = s.start(std::make_shared<TStartTicket>(gate));
    std::this_thread::sleep_for(300ms);
    gate->Abandon();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.received(), before);
  }
  gSettings.Apply(saved);
}
