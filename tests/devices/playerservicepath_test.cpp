// The bell path to the local player service: one play line per listed
// player of the zone, three connect tries, and a play given up when every
// request slot is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "devices/devicebelloutputs.h"
#include "devices/playerservice.h"
#include "logcapture.h"
#include "peers/fakeplayerservice.h"
#include "platform/netsocket.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

const std::string kFile = "/sounds/bell.mp3";

class PlayerServicePath : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    gSettings.SetEnableNetworkAudio(true);
    gSettings.SetExtendedLogging(true);
    // The only listed player is Lobby with id 7, at index 1; Gym and MCAST:Hall in the cases below
    // are not in this list.
    PlayerListRec list;
    list.playercnt = 1;
    list.plist[1] = {"7", "Lobby", "idle"};
    CD3OPlayers.Set(list);
  }
  void TearDown() override {
    SetPlayerServiceEndpoint({});
    CD3OPlayers.Set({});
    gSettings.Apply(saved_);
  }
  // The 3 passed here is the number the tests expect in the "SoundThread[3]" log lines.
  static TBellPlay Play(std::shared_ptr<TBellStopFlag> stop = nullptr) {
    return TBellPlay(3, "Lobby Zone", kFile, TBellPlayLimit{}, std::move(stop), nullptr);
  }

  TServerSettings::Values saved_;
};

// A service that takes connections and never answers.
class TSilentService {
 public:
  TSilentService() : listener_("127.0.0.1", 0) {
    thread_ = std::thread([this] {
      // Runs until Accept gives no stream, which the destructor brings about by stopping the
      // listener. Each stream is kept, as destroying it would close the connection and end the
      // request waiting on it.
      while (std::optional<TTcpStream> s = listener_.Accept()) {
        std::lock_guard<std::mutex> g(lock_);
        streams_.push_back(std::move(*s));
      }
    });
  }
  ~TSilentService() {
    Hangup();
    listener_.Stop();
    // Joined after Stop, which ends the accept loop, and before the members the thread uses are
    // destroyed.
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  std::size_t Accepted() {
    std::lock_guard<std::mutex> g(lock_);
    return streams_.size();
  }
  // The requests waiting for an answer end.
  void Hangup() {
    std::lock_guard<std::mutex> g(lock_);
    streams_.clear();
  }

 private:
  TTcpListener listener_;
  std::mutex lock_;
  std::vector<TTcpStream> streams_;
  std::thread thread_;
};

}  // namespace

TEST_F(PlayerServicePath, ListedPlayersGetThePlayLineAndAServiceThatIsDownIsLogged) {
  TFakePlayerService service;
  struct TCase {
    const char* name;
    bool serviceUp;
    std::vector<std::string> players;
    std::vector<std::string> requests;
    std::vector<std::string> logged;  // each exactly once
  };
  const TCase cases[] = {
      {"a listed player among others",
       true,
       {"Gym", "Lobby", "MCAST:Hall"},
       {PlayerServicePlayRequest(kFile, "7")},
       {"SoundThread[3] - Sending audio to CD3O: Lobby", "Sending audio to player - Name: Lobby - ID: 7"}},
      {"no listed player", true, {"Gym"}, {}, {}},
      {"the service is down", false, {"Lobby"}, {}, {"Unable to connect to CD3O service"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetPlayerServiceEndpoint({"127.0.0.1", c.serviceUp ? service.Port() : FreeTcpPort()});
    // The cases share one fake service whose requests add up, so each compares only what came
    // after its own start: the second case starts at 1 and expects nothing further.
    const std::size_t before = service.Requests().size();
    TTestLog log;
    {
      TDeviceBellOutputs paths;
      TBellPlay play = Play();
      paths.PlayToPlayerService(play, c.players);
      // A service that is down is logged, but does not make the play count as given up.
      EXPECT_FALSE(play.Abandoned());
    }
    const std::vector<std::string> lines = log.StopAndRead();
    const std::vector<std::string> all = service.Requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.requests);
    for (const std::string& text : c.logged) EXPECT_EQ(TTestLog::CountEqual(lines, text), 1) << text;
  }
}

// Requests that a stopped play left waiting for the service hold their
// slots; with all of them busy the next play is given up at once.
TEST_F(PlayerServicePath, WithEveryRequestSlotBusyThePlayIsGivenUp) {
  TSilentService service;
  SetPlayerServiceEndpoint({"127.0.0.1", service.Port()});
  TTestLog log;
  TDeviceBellOutputs paths;
  for (std::size_t i = 0; i < TPlayerServiceSlots::kSlots; ++i) {
    auto stop = std::make_shared<TBellStopFlag>();
    TBellPlay play = Play(stop);
    // The silent service never answers, so another thread stops the play once its connection is
    // in: for i = 0, when Accepted() reaches 1. After 10 s it stops the play anyway, and the count
    // below then fails.
    std::thread stopper([&] {
      WaitUntil([&] { return service.Accepted() > i; }, 10s);
      stop->stopped = true;
    });
    paths.PlayToPlayerService(play, {"Lobby"});
    // Joined before the ASSERTs, which return from the test on failure: destroying a thread that
    // is still joinable ends the program.
    stopper.join();
    ASSERT_EQ(service.Accepted(), i + 1);
    ASSERT_FALSE(play.Abandoned());
  }
  // No stop flag is passed, so the test itself never stops this play; Stopped() must come from
  // giving it up.
  TBellPlay last = Play();
  paths.PlayToPlayerService(last, {"Lobby"});
  EXPECT_TRUE(last.Abandoned());
  EXPECT_TRUE(last.Stopped()) << "the other paths would go on waiting";
  // paths is declared after service and so destroyed before it; the waiting requests are ended
  // here, ahead of both.
  service.Hangup();
  const std::vector<std::string> lines = log.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[3] - ERROR: Too many CD3O threads"), 1);
}
