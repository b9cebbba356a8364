/*
 * Checks how the shared player list CD3OPlayers is refreshed from a fake service on loopback, by
 * direct calls to RefreshPlayerList and through the timer. The tests feed players to the fake and
 * read the outcome back through Names(), the recorded requests and the CD3OListUpdating flag.
 * List, settings, clock and endpoint are global state, so the fixture puts them back after each
 * test. The timer test moves a manual clock and uses real waits only to let the reads happen.
 */
#include "devices/playerservice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "peers/fakeplayerservice.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Names() {
  std::vector<std::string> out;
  // Entries run from index 1 up to and including playercnt, so a count of 0 gives no names.
  CD3OPlayers.With([&](const PlayerListRec& l) {
    for (int i = 1; i <= l.playercnt; ++i) out.push_back(l.plist[static_cast<std::size_t>(i)].playername);
  });
  return out;
}

class PlayerList : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    SetPlayerServiceEndpoint({"127.0.0.1", service_.Port()});
    CD3OPlayers.Set({});
  }
  void TearDown() override {
    // The timer goes first, while the clock and the endpoint it works with are still in place.
    StopPlayerServiceTimer();
    SetClock(nullptr);
    SetPlayerServiceEndpoint({});
    CD3OPlayers.Set({});
    gSettings.Apply(saved_);
  }
  TTempAppDir dir_;
  TFakePlayerService service_;
  TServerSettings::Values saved_;
};

}  // namespace

TEST_F(PlayerList, AFailedReadLeavesTheListAndNeverTheUpdatingFlag) {
  service_.SetPlayers({{"1", "Lobby", "idle"}, {"2", "Gym", "idle"}});
  std::string error;
  ASSERT_TRUE(RefreshPlayerList(error)) << error;
  EXPECT_EQ(Names(), (std::vector<std::string>{"Lobby", "Gym"}));

  struct TCase {
    const char* name;
    std::string answer;  // "" : no service at all
  };
  const TCase cases[] = {
      {"no service", ""},
      {"an answer that never ends the list", "<players>\r\n<player id=\"1\" name=\"X\"/>\r\n"},
      {"not XML", "<players>\r\n<player id=\"1\r\n</players>\r\n"},
  };
  for (const TCase& c : cases) {
    // An empty answer moves the endpoint to port 1, where nothing is expected to listen; the end
    // of each pass points it back at the fake for the next case.
    if (c.answer.empty())
      SetPlayerServiceEndpoint({"127.0.0.1", 1});
    else
      service_.SetListAnswer(c.answer);
    std::string why;
    EXPECT_FALSE(RefreshPlayerList(why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_FALSE(CD3OListUpdating.load()) << c.name;
    EXPECT_EQ(Names(), (std::vector<std::string>{"Lobby", "Gym"})) << c.name;
    SetPlayerServiceEndpoint({"127.0.0.1", service_.Port()});
  }

  // Same count, another name: the list follows the service.
  service_.SetPlayers({{"1", "Lobby", "idle"}, {"3", "Hall", "playing"}});
  ASSERT_TRUE(RefreshPlayerList(error)) << error;
  EXPECT_EQ(Names(), (std::vector<std::string>{"Lobby", "Hall"}));
  EXPECT_EQ(PlayerIdByName("Hall"), "3");
  EXPECT_EQ(PlayerIdByName("Gym"), "");
}

TEST_F(PlayerList, TheTimerReadsWhileTheServiceIsOn) {
  auto clock = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  SetClock(clock);
  service_.SetPlayers({{"1", "Lobby", "idle"}});
  gSettings.SetEnableNetworkAudio(true);
  StartPlayerServiceTimer();
  clock->Advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service_.Requests().empty()) << "the first read comes after 5 s";
  clock->Advance(1s);
  ASSERT_TRUE(service_.WaitForRequests(1, 5s));
  ASSERT_TRUE(WaitUntil([] { return !Names().empty(); }));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Lobby"}));

  gSettings.SetEnableNetworkAudio(false);
  // Lets a read still under way end before the clock moves on.
  ASSERT_TRUE(WaitUntil([] { return !CD3OListUpdating.load(); }));
  clock->Advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service_.Requests().size(), 1u) << "switched off: no read";
  gSettings.SetEnableNetworkAudio(true);
  clock->Advance(60s);
  ASSERT_TRUE(service_.WaitForRequests(2, 5s));

  // The interval is a length of time: the wall clock set back an hour, or
  // forward, neither holds up nor hurries the next read.
  clock->Set(clock->Now() - 1h);
  clock->Advance(60s);
  ASSERT_TRUE(service_.WaitForRequests(3, 5s)) << "the wall clock set back held up the read";
  // Three reads so far: at 5 s, 60 s after switching on again, and 60 s after the set-back. The
  // jump of 2 h must not add a fourth.
  clock->Set(clock->Now() + 2h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service_.Requests().size(), 3u) << "the wall clock set forward hurried the read";
  clock->Advance(60s);
  ASSERT_TRUE(service_.WaitForRequests(4, 5s));
}
