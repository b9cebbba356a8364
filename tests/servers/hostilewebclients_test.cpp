// The web app server under connections that do not behave: idle connections
// holding every place, frames trickled a byte at a time, connections that
// never log in, and peer text written to break the log's lines.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/passwordhash.h"
#include "peers/connectionflood.h"
#include "platform/processlimits.h"
#include "webapptestutil.h"

namespace {

using namespace std::chrono_literals;

const std::string kHostileOK = R"(<STATUS OSTATUS="0"></STATUS>)";

// The soft descriptor limit raised to the hard one for one test.
class TDescriptorRoom {
 public:
  TDescriptorRoom() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~TDescriptorRoom() { setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t Limit() const {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

class HostileWebClients : public TWebAppTest {
 protected:
  void LoginOn() {
    gSettings.SetEnableLogin(true);
    gSettings.SetAdminUser("admin");
    gSettings.SetAdminPassword(HashPassword("s3cret"));
  }
  static std::string Login() {
    return AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"USERNAME", "admin"}, {"PASSWORD", "s3cret"}});
  }
  static std::string LoggedIn() { return AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", "ADMIN")); }
  static std::string Ping() { return AppRequest("MAIN", "PINGSERVER"); }
  static std::string Pong() { return AppReply("MAIN", "PINGSERVER", kHostileOK); }
};

TEST_F(HostileWebClients, AConsoleLogsInWhileIdleConnectionsHoldEveryPlace) {
  TDescriptorRoom room;
  // This process holds the server's end of every idle connection (the floods
  // hold theirs in child processes): as many as the descriptors allow, up to
  // 30 from each of 10 addresses, three times the server's places. Each
  // connection the server takes is a thread of its own; a few hundred show
  // the places held and given way as a thousand would, without a thousand
  // threads crawling under ThreadSanitizer on a busy machine.
  const rlim_t spare = room.Limit() > 400 ? room.Limit() - 400 : 0;
  const int perAddress = static_cast<int>(std::min<rlim_t>(30, spare / 10));
  if (perAddress < 20) GTEST_SKIP() << "too few descriptors for the idle connections";
  gSettings.SetWebAppMaxConnections(100);
  LoginOn();
  StartServer();
  std::vector<std::unique_ptr<TConnectionFlood>> floods;
  for (int a = 0; a < 10; ++a) {
    floods.push_back(std::make_unique<TConnectionFlood>(server_->Port(), "127.0.0." + std::to_string(2 + a), perAddress));
    ASSERT_EQ(floods.back()->Opened(), perAddress);
  }
  // Every place the server has is taken, or every idle connection is served.
  const std::size_t places =
      CapFromDescriptors(static_cast<std::size_t>(gSettings.WebAppMaxConnections()), 0.25,
                         kDescriptorsPerDatabaseClient);
  const std::size_t taken = std::min<std::size_t>(places, 10 * static_cast<std::size_t>(perAddress));
  // The consoles come once the server has taken every idle connection, each
  // beyond its places making room or refused, and those it closed have
  // ended: a console that came while they were still closing could be
  // refused, as a host opening connections without end is.
  const std::size_t flood = 10 * static_cast<std::size_t>(perAddress);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return server_->EvictedConnections() + server_->RefusedConnections() + taken >= flood &&
               server_->ConnectionCount() == taken;
      },
      90s))
      << server_->ConnectionCount() << " of " << taken << ", " << server_->EvictedConnections() << " closed, "
      << server_->RefusedConnections() << " refused";

  auto console = Connect("127.0.0.200");
  EXPECT_EQ(Ask(*console, Login()), LoggedIn());
  EXPECT_EQ(Ask(*console, Ping()), Pong());
  // A second console too: the idle connections give way, not the consoles.
  auto second = Connect("127.0.0.201");
  EXPECT_EQ(Ask(*second, Login()), LoggedIn());
  EXPECT_EQ(Ask(*console, Ping()), Pong());
  EXPECT_EQ(Ask(*second, Ping()), Pong());
  floods.clear();
  const auto lines = log_->StopAndRead();
  if (taken == places) {
    EXPECT_GE(TTestLog::CountContaining(lines, "BellWebServer: Connections full; closed "), 1)
        << TTestLog::Joined(lines);
  }
}

TEST_F(HostileWebClients, WithLoginOnAConnectionThatDoesNotLogInIsClosedAfterItsGrace) {
  LoginOn();
  // Long enough for the console to log in on a busy machine under the
  // sanitizers, where a login alone can take over a second.
  gSettings.SetWebAppLoginGraceSecs(5);
  StartServer();
  auto silent = Connect("127.0.0.2");
  auto pinger = Connect("127.0.0.3");
  auto console = Connect("127.0.0.4");
  EXPECT_EQ(Ask(*console, Login()), LoggedIn());
  // Pinging is allowed without a login, but does not make one.
  EXPECT_EQ(Ask(*pinger, Ping()), Pong());
  EXPECT_TRUE(silent->IsClosedByPeer(30s));
  EXPECT_TRUE(pinger->IsClosedByPeer(30s));
  EXPECT_EQ(Ask(*console, Ping()), Pong()) << "a console that logged in stays";

  // Without login there is no grace time: a connection stays as long as
  // its client wants. Checked past twice the grace time that would apply.
  gSettings.SetEnableLogin(false);
  gSettings.SetWebAppLoginGraceSecs(1);
  auto free = Connect("127.0.0.5");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Ask(*free, Ping()), Pong());
  const auto lines = log_->StopAndRead();
  EXPECT_GE(TTestLog::CountContaining(lines, "connections that did not log in within 5000 ms"), 1)
      << TTestLog::Joined(lines);
}

TEST_F(HostileWebClients, AFrameTrickledByteByByteIsDroppedWithinItsBound) {
  gSettings.SetFrameTimeoutSecs(2);
  StartServer();
  auto c = Connect("127.0.0.2");
  ASSERT_TRUE(c->SendRaw(TFramedTestClient::Header(100)));
  // One byte a second never stalls the frame, and would finish it only after
  // 100 seconds.
  int sent = 0;
  bool closed = false;
  while (!closed && sent < 60) {
    if (!c->SendRaw("<")) break;
    ++sent;
    closed = c->IsClosedByPeer(1s);
  }
  EXPECT_TRUE(closed || sent < 60) << "still open after " << sent << " bytes";
  // Others are served all along.
  auto other = Connect("127.0.0.3");
  EXPECT_EQ(Ask(*other, Ping()), Pong());
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "BellWebServer: Frame from 127.0.0.2 not complete 2000 ms after its "
                                             "first byte. Disconnecting client"),
            1)
      << TTestLog::Joined(lines);
}

TEST_F(HostileWebClients, PeerTextWithLineBreaksIsLoggedEscaped) {
  LoginOn();
  StartServer();
  auto c = Connect("127.0.0.2");
  // Character references carry the line break through the XML parser as it is.
  const std::string forged =
      R"(<THAPPCLIENT><THOBJECT NAME="ZONEMANAGER&#13;&#10;BellWebServer: forged"></THOBJECT>)"
      R"(<THCOMMAND NAME="LISTZONES"></THCOMMAND></THAPPCLIENT>)";
  EXPECT_EQ(Ask(*c, forged), AppReply("ZONEMANAGER\r\nBellWebServer: forged", "LISTZONES",
                                      StatusError(kWebErrLoginRequired, kWebMsgLoginRequired)));
  const auto lines = log_->StopAndRead();
  // A line the peer's line break started would carry no time stamp.
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("<bad stamp>")) << l;
  EXPECT_EQ(TTestLog::CountEqual(lines, "BellWebServer: Login required for ZONEMANAGER\\r\\nBellWebServer: forged "
                                        "LISTZONES from 127.0.0.2"),
            1)
      << TTestLog::Joined(lines);
}

}  // namespace
