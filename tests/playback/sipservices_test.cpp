/*
 * Tests the reading of an extension and zone out of a player name, and the mailbox through which
 * requesters hand calls to the SIP manager. A requester queues a call and gets a ticket; the
 * manager side takes one request at a time through a callback. The tests play both sides, first on
 * one thread, then with several requesters against a manager thread, and last with tickets,
 * withdrawal and a full queue.
 */
#include "playback/sipservices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(SipServices, SipServicesParseSIPPlayerName) {
  struct Case {
    const char* name;
    bool ok;
    const char* extension;  // "<keep>": untouched
    const char* zone;
  };
  // A name needs "SIP:" and a dash to be accepted. The extension ends at the first dash; the text
  // between the first and second dash becomes the zone only if it has at most eight characters,
  // all of them digits, '*' or '#'. So "12345678" is taken, while "123456789", "1;2" and "Gym"
  // leave the zone as it was. Two dashes in a row give an empty zone.
  const Case cases[] = {
      {"SIP:201-12-Gym", true, "201", "12"},
      {"SIP:201-12-Gym-East", true, "201", "12"},
      {"SIP:201-Gym", true, "201", "<keep>"},
      {"SIP:201-12345678-Gym", true, "201", "12345678"},
      {"SIP:201-123456789-Gym", true, "201", "<keep>"},
      {"SIP:201--Gym", true, "201", ""},
      {"SIP:-12-Gym", true, "", "12"},
      {"SIP:ext:201-5-x", true, "ext:201", "5"},
      {"SIP:201-*9#-Gym", true, "201", "*9#"},
      {"SIP:201-Gym-East", true, "201", "<keep>"},
      {"SIP:201-1;2-Gym", true, "201", "<keep>"},
      {"AB-SIP:201", true, "", "<keep>"},
      {"SIP:201", false, "<keep>", "<keep>"},
      {"Gym-Hall", false, "<keep>", "<keep>"},
      {"", false, "<keep>", "<keep>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker tells an output left alone from one set to empty: "SIP:201--Gym" clears the zone,
    // "SIP:201-Gym" does not touch it.
    std::string extension = "<keep>";
    std::string zone = "<keep>";
    EXPECT_EQ(ParseSIPPlayerName(c.name, extension, zone), c.ok);
    EXPECT_EQ(extension, c.extension);
    EXPECT_EQ(zone, c.zone);
  }
}

namespace {
// Adds only an answer to IsExtensionPlaying, so the mailbox behaviour under test is the base
// class's own.
class TIdleManager : public TSIPDestRequestFields {
 public:
  bool IsExtensionPlaying(const std::string&) const override { return false; }
};
}  // namespace

// A request is pending until the manager has placed it; the manager sees the
// whole request and clears it afterwards.
TEST(SipServices, SipServicesRequestFields) {
  TIdleManager m;
  EXPECT_FALSE(m.ServeCallRequest([](const TSIPDestCallRequest&) { FAIL() << "nothing was asked"; }));

  // The values are the sound file, extension, zone and playincomingaudio, in that order.
  m.RequestCall({"/sounds/bell.wav", "201", "12", false});
  EXPECT_TRUE(m.PlayWavFilePending());
  TSIPDestCallRequest seen;
  EXPECT_TRUE(m.ServeCallRequest([&](const TSIPDestCallRequest& r) {
    // Copied because the manager's own fields are cleared once the callback has returned, and the
    // checks come after that.
    seen = r;
    EXPECT_TRUE(m.PlayWavFilePending()) << "cleared before the call was placed";
  }));
  EXPECT_EQ(seen.sendsoundfile, "/sounds/bell.wav");
  EXPECT_EQ(seen.sendextension, "201");
  EXPECT_EQ(seen.sendzone, "12");
  EXPECT_FALSE(seen.playincomingaudio);
  EXPECT_FALSE(m.PlayWavFilePending());
  EXPECT_EQ(m.Fields().sendextension, "");

  // A request without an extension is not a call.
  m.RequestCall({"/sounds/bell.wav", "", "", false});
  EXPECT_FALSE(m.ServeCallRequest([](const TSIPDestCallRequest&) { FAIL(); }));

  // A stop test shares the sendextension field with calls. Taking it also clears it, so the second
  // take finds nothing.
  m.RequestStopTest("305");
  EXPECT_EQ(m.Fields().sendextension, "305");
  EXPECT_TRUE(m.TakeStopTest());
  EXPECT_FALSE(m.TakeStopTest());

  auto shared = std::make_shared<TIdleManager>();
  SetSIPDestManager(shared);
  EXPECT_EQ(SIPDestManager(), shared);
  // The manager is global to the process; resetting it keeps this one from staying registered for
  // later tests.
  SetSIPDestManager(nullptr);
  EXPECT_FALSE(SIPDestManager());
}

// Requesters that serialise themselves with SIPDestRequestLock and wait for
// playwavfile to clear never lose or mix up a request.
TEST(SipServices, SipServicesConcurrentRequestersAreServedOneByOne) {
  TIdleManager m;
  std::atomic<bool> quit{false};
  // Written only by the manager thread and read after it is joined, so it needs no lock.
  std::vector<TSIPDestCallRequest> served;
  std::thread manager([&] {
    while (!quit.load()) {
      m.ServeCallRequest([&](const TSIPDestCallRequest& r) { served.push_back(r); });
      std::this_thread::sleep_for(100us);
    }
  });
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; ++t)
    requesters.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives 0 to 24, 100 to 124, 200 to 224 and 300 to 324, so no two requests share an
        // extension.
        const std::string ext = std::to_string(t * 100 + i);
        // Held through both waits, until this request has been taken. Released earlier, another
        // requester could queue its own and this thread would wait on that one too.
        std::lock_guard<std::mutex> g(SIPDestRequestLock);
        while (m.PlayWavFilePending()) std::this_thread::sleep_for(50us);
        m.RequestCall({"file" + ext, ext, "z" + ext, false});
        while (m.PlayWavFilePending()) std::this_thread::sleep_for(50us);
      }
    });
  // Requesters must be joined before quit is set: each waits for its request to clear, and without
  // a serving manager that wait would never end.
  for (auto& r : requesters) r.join();
  quit = true;
  manager.join();

  ASSERT_EQ(served.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> extensions;
  for (const auto& r : served) {
    // File and zone are derived from the extension, so a field mixed in from another request shows
    // here. The set then shows a request served twice.
    EXPECT_EQ(r.sendsoundfile, "file" + r.sendextension);
    EXPECT_EQ(r.sendzone, "z" + r.sendextension);
    extensions.insert(r.sendextension);
  }
  EXPECT_EQ(extensions.size(), served.size());
}

// The mailbox is one queue: each requester learns when its own request was
// taken, one that was never taken can be withdrawn, and a full queue refuses
// rather than grows.
TEST(SipServices, SipServicesQueueTicketsWithdrawAndBound) {
  TIdleManager m;
  const auto a = m.RequestCall({"a.wav", "201", "", false});
  const auto b = m.RequestCall({"b.wav", "202", "", false});
  const auto c = m.RequestCall({"c.wav", "203", "", false});
  // A ticket is never 0 for an accepted request, since 0 is the answer of a full queue.
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(m.WithdrawRequest(b));
  EXPECT_FALSE(m.WithdrawRequest(b));
  std::vector<std::string> placed;
  auto place = [&](const TSIPDestCallRequest& r) { placed.push_back(r.sendsoundfile); };
  // Each call serves one request, the oldest. The first takes a and leaves c pending; the second
  // goes straight to c because b was withdrawn.
  EXPECT_TRUE(m.ServeCallRequest(place));
  EXPECT_TRUE(m.Taken(a));
  EXPECT_FALSE(m.Taken(c));
  EXPECT_TRUE(m.PlayWavFilePending());
  EXPECT_TRUE(m.ServeCallRequest(place));
  EXPECT_TRUE(m.Taken(c));
  EXPECT_FALSE(m.PlayWavFilePending());
  EXPECT_EQ(placed, (std::vector<std::string>{"a.wav", "c.wav"}));
  EXPECT_FALSE(m.WithdrawRequest(c)) << "a taken request cannot be withdrawn";

  // The queue is empty again at this point, so exactly kMaxQueued requests fit and the next is
  // refused.
  for (std::size_t i = 0; i < TSIPDestRequestFields::kMaxQueued; ++i)
    EXPECT_NE(m.RequestCall({"x.wav", "300", "", false}), 0u);
  EXPECT_EQ(m.RequestCall({"x.wav", "300", "", false}), 0u) << "a full queue refuses";
}
