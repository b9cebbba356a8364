#include "servers/bellwebappserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/combinedcmdthread.h"
#include "core/dbtestutil.h"
#include "core/globals.h"
#include "core/mainfunctions.h"
#include "core/passwordhash.h"
#include "core/serverhost.h"
#include "app/serversteps.h"
#include "core/threaddb.h"
#include "devices/devicemanagerfunctions.h"
#include "peers/connectionflood.h"
#include "peers/programrunner.h"
#include "platform/processlimits.h"
#include "webapptestutil.h"

namespace {

using namespace std::chrono_literals;

// The inner part of a reply that reports success and nothing else. An unknown object or command
// gets the same answer, so this status alone does not prove that a handler ran.
const std::string kOK = R"(<STATUS OSTATUS="0"></STATUS>)";

// A family registered for the life of the object.
class TScopedFamily {
 public:
  // Create it before StartServer, as the tests here do, so that the first request already finds
  // the family. A null router takes the family away for the scope.
  TScopedFamily(std::string object, TCommandFamilyRouter router) : object_(std::move(object)) {
    // Uses object_ rather than the parameter, which has just been moved from.
    old_ = RegisterCommandFamily(object_, router);
  }
  // Puts back what the registration returned, so nested scopes for one object unwind in the right
  // order.
  ~TScopedFamily() { RegisterCommandFamily(object_, old_); }

 private:
  std::string object_;
  TCommandFamilyRouter old_;
};

// PROBE: answers with the connection's database session; RAISE throws;
// ECHO answers with its parameter.
void ProbeFamily(const TRequestReader& r, std::string& reply, TThreadDB& db) {
  // With parameter x the text is "bad <x>". The angle brackets are there to show that an error
  // message survives being carried inside an XML reply.
  if (r.CommandName() == "RAISE") throw std::runtime_error("bad <" + r.Param(0) + ">");
  if (r.CommandName() == "ECHO") {
    reply = XmlElement("ECHO", {{"V", r.Param(0)}});
    return;
  }
  // Any command other than RAISE and ECHO ends here, so SESSION in the tests is just a readable
  // name.
  reply = XmlElement("SESSION", {{"NAME", db.SessionName()}});
}

// A family whose HOLD command stays until released, counting how many are
// inside at once.
std::mutex gHoldLock;
// Serves both directions: handlers announce that they have entered, and the test announces the
// release. Waiters of both kinds share it, hence notify_all rather than notify_one.
std::condition_variable gHoldChanged;
int gHoldInside = 0;
// The highest value gHoldInside has reached since the last reset. It catches a moment of
// overcrowding that a later look at gHoldInside would miss.
int gHoldPeak = 0;
// Once true, later callers pass straight through; a test has to set it back to false before it
// relies on holding.
bool gHoldReleased = false;
// The counters are plain integers guarded by gHoldLock. The wait gives the lock up while it
// sleeps, which is what lets further handlers enter and be counted; it holds the lock again when
// the count goes down.
void HoldingFamily(const TRequestReader&, std::string& reply, TThreadDB&) {
  std::unique_lock<std::mutex> lock(gHoldLock);
  // The increment comes first inside the call, so the peak includes this caller: with 2 inside and
  // a peak of 2, a third makes both 3.
  gHoldPeak = std::max(gHoldPeak, ++gHoldInside);
  gHoldChanged.notify_all();
  gHoldChanged.wait(lock, [] { return gHoldReleased; });
  --gHoldInside;
  reply = StatusOK();
}

// The stand-in NOTIFICATION family: counts how often it really ran.
std::atomic<int> gNotificationRuns{0};
// Makes the family answer with an error status. Such a run still counts, unlike RAISE, which
// throws before the counter moves.
std::atomic<bool> gNotificationFails{false};
void NotificationFamily(const TRequestReader& r, std::string& reply, TThreadDB&) {
  if (r.CommandName() == "RAISE") throw std::runtime_error("notification list broken");
  // The run number becomes the reply, so a cached answer gives itself away by repeating an old
  // number.
  const int run = ++gNotificationRuns;
  if (gNotificationFails) {
    reply = StatusError(-1, "read failed");
    return;
  }
  reply = XmlElement("COUNT", {}, std::to_string(run));
}

// Adds nothing to its base; it gives the tests their suite name, while StartServer, Connect,
// server_ and log_ are inherited.
class WebServer : public TWebAppTest {};

TEST_F(WebServer, WelcomeAndPingAreByteExact) {
  StartServer();
  TFramedTestClient c(server_->Port());
  const std::string welcome = kWebAppWelcome;
  // Reads the four header bytes and the text as one raw block, so the length prefix is compared
  // too instead of being consumed by a framing helper.
  EXPECT_EQ(c.ReceiveRaw(4 + welcome.size()),
            TFramedTestClient::Header(static_cast<int32_t>(welcome.size())) + welcome);

  const std::string ping =
      R"(<THAPPCLIENT><THOBJECT NAME="MAIN"></THOBJECT><THCOMMAND NAME="PINGSERVER"></THCOMMAND></THAPPCLIENT>)";
  ASSERT_TRUE(c.SendRaw(TFramedTestClient::Header(static_cast<int32_t>(ping.size())) + ping));
  // The reply repeats the object and command under another root and appends the handler's part as
  // a third child.
  const std::string reply =
      R"(<THAPPSERVER><THOBJECT NAME="MAIN"></THOBJECT><THCOMMAND NAME="PINGSERVER"></THCOMMAND>)"
      R"(<STATUS OSTATUS="0"></STATUS></THAPPSERVER>)";
  EXPECT_EQ(c.ReceiveRaw(4 + reply.size()), TFramedTestClient::Header(static_cast<int32_t>(reply.size())) + reply);
}

TEST_F(WebServer, AnswersEveryShapeOfRequest) {
  StartServer();
  auto c = Connect();
  // Every request goes over the same connection, so an answer that came where none was expected,
  // or came late, would also upset the cases after it. A root with one child is treated as having
  // an empty command name.
  struct Case {
    const char* name;
    std::string bytes;                  // sent as one frame, as they are
    std::optional<std::string> reply;   // bytes of the answer; nullopt: none
  } cases[] = {
      {"object no family serves", AppRequest("NOSUCH", "ANY"), AppReply("NOSUCH", "ANY", kOK)},
      {"unknown MAIN command", AppRequest("MAIN", "NOSUCH"), AppReply("MAIN", "NOSUCH", kOK)},
      {"other root is passed over", "<THAPPSERVER><A></A><B></B></THAPPSERVER>", std::nullopt},
      {"root with one child", R"(<THAPPCLIENT><THOBJECT NAME="MAIN"></THOBJECT></THAPPCLIENT>)",
       AppReply("MAIN", "", kOK)},
      // Text travels in the ANSI code page: 0xDC is U+00DC in CP1252.
      {"names in the code page", "<THAPPCLIENT><THOBJECT NAME=\"Z\xDCRICH\"></THOBJECT><THCOMMAND NAME=\"X\">"
                                 "</THCOMMAND></THAPPCLIENT>",
       "<THAPPSERVER><THOBJECT NAME=\"Z\xDCRICH\"></THOBJECT><THCOMMAND NAME=\"X\"></THCOMMAND>" + kOK +
           "</THAPPSERVER>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->SendBytes(k.bytes));
    // An expected silence can only be seen by waiting the whole time, so it gets 300 ms; an
    // expected answer returns as soon as it arrives and may take up to 5 s.
    EXPECT_EQ(c->ReceiveBytes(k.reply ? 5000ms : 300ms), k.reply);
  }
  // The connection still serves after all of them.
  EXPECT_EQ(Ask(*c, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));

  // Text that is not XML leaves the stream in doubt: that connection ends.
  auto other = Connect();
  // Sent on a second connection so that the first can show it is not affected when this one is
  // closed.
  ASSERT_TRUE(other->Send("<THAPPCLIENT><unclosed"));
  EXPECT_TRUE(other->IsClosedByPeer());
  EXPECT_EQ(Ask(*c, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
}

TEST_F(WebServer, AccessLevels) {
  // Names are resolved from this table, so the outcome does not depend on the name service of the
  // machine running the test.
  auto resolver = std::make_shared<TFakeResolver>();
  resolver->SetName("127.0.0.2", "console.school.test");
  // The client's address stands second on purpose: confirming the name has to look through all its
  // addresses, not just the first.
  resolver->SetAddresses("console.school.test", {"127.0.0.9", "127.0.0.2"});
  resolver->SetName("127.0.0.3", "console.school.test");  // forged: the name does not lead back
  resolver->SetName("127.0.0.4", "127.0.0.5");            // a reverse record pretending to be an address
  resolver->SetName("127.0.0.6", "other.school.test");
  resolver->SetAddresses("other.school.test", {"127.0.0.6"});
  StartServer(resolver);

  struct Case {
    const char* name;
    int level;
    std::string list;
    std::string from;  // "" connects from 127.0.0.1
    bool admitted;
  } cases[] = {
      {"level 0, this machine", 0, "", "", true},
      {"level 0, another address of 127/8 is remote", 0, "", "127.0.0.2", false},
      {"level 1, anyone", 1, "", "127.0.0.2", true},
      {"unknown level counts as 1", 7, "", "127.0.0.2", true},
      {"level 2, this machine", 2, "console.school.test", "", true},
      {"level 2, listed address", 2, "127.0.0.2", "127.0.0.2", true},
      {"level 2, listed name in other case, confirmed", 2, "CONSOLE.School.test", "127.0.0.2", true},
      {"level 2, reverse name not confirmed forward", 2, "console.school.test", "127.0.0.3", false},
      {"level 2, listed address is never matched by name", 2, "127.0.0.5", "127.0.0.4", false},
      {"level 2, other name", 2, "console.school.test", "127.0.0.6", false},
      {"level 2, no name at all", 2, "console.school.test", "127.0.0.7", false},
      {"level 2, empty list admits no nameless client", 2, "", "127.0.0.7", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The server is already running, so these cases also require that level and list are taken
    // afresh for a new connection.
    gSettings.SetTHWebSecurityLevel(k.level);
    gSettings.SetTHWebSecurityServerList(k.list);
    TFramedTestClient c(server_->Port(), k.from);
    // An admitted client is greeted without asking, so the first frame tells the two outcomes
    // apart.
    const std::optional<std::string> first = c.Receive(kReplyWait);
    if (k.admitted) {
      EXPECT_EQ(first, std::optional<std::string>(kWebAppWelcome));
      EXPECT_EQ(Ask(c, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
    } else {
      EXPECT_EQ(first, std::nullopt);
      // No frame could also mean that the server is merely silent; this makes sure the connection
      // was really ended.
      EXPECT_TRUE(c.IsClosedByPeer(1000ms));
    }
  }
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unauthorized web client.  Web client is not on local machine. Client is "
                                        "at 127.0.0.2. Disconnecting client"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unauthorized web client. Client is at 127.0.0.3. Disconnecting client"), 1);
}

TEST_F(WebServer, RaisingHandlerAnswers3002AndTheConnectionStaysUsable) {
  TScopedFamily probe("PROBE", &ProbeFamily);
  StartServer();
  auto c = Connect();
  // The parameter x becomes "bad <x>" in ProbeFamily, and the server puts its own warning text in
  // front before wrapping it in an error status.
  EXPECT_EQ(Ask(*c, AppRequest("PROBE", "RAISE", TXmlAttrs{{"V", "x"}})),
            AppReply("PROBE", "RAISE",
                     StatusError(kWebErrCommand, "WARNING: Error processing command in TollHarbinger - bad <x>")));
  EXPECT_EQ(Ask(*c, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  const auto lines = log_->StopAndRead();
  // The log has a different prefix from the reply but carries the same exception text.
  EXPECT_EQ(TTestLog::CountEqual(lines, "BellWebServer: Error processing web service command - bad <x>"), 1)
      << TTestLog::Joined(lines);
}

// The session name stands for the database connection. Both clients stay open throughout, so a
// name cannot differ merely because one session ended and another began.
TEST_F(WebServer, EachConnectionRunsOnItsOwnDatabaseConnection) {
  TScopedFamily probe("PROBE", &ProbeFamily);
  StartServer();
  auto a = Connect();
  auto b = Connect("127.0.0.2");
  const std::string a1 = Ask(*a, AppRequest("PROBE", "SESSION"));
  const std::string a2 = Ask(*a, AppRequest("PROBE", "SESSION"));
  const std::string b1 = Ask(*b, AppRequest("PROBE", "SESSION"));
  EXPECT_NE(a1.find("<SESSION NAME=\"AccountSession"), std::string::npos) << a1;
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b1);
}

TEST_F(WebServer, ClientsAtOnceEachGetTheirOwnReplies) {
  TScopedFamily probe("PROBE", &ProbeFamily);
  StartServer();
  constexpr int kClients = 8, kRequests = 50;
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect(i % 2 ? "127.0.0.2" : ""));
  // Counted across eight threads and checked once at the end, so a mix-up gives one number instead
  // of a flood of failures.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kRequests; ++n) {
        // Unique to client and request, such as "3/17 é", so a reply delivered to the wrong client
        // or out of turn cannot match by accident. The last letter takes two bytes in UTF-8 and
        // brings text conversion into play.
        const std::string v = std::to_string(i) + "/" + std::to_string(n) + " \xC3\xA9";
        if (Ask(*clients[i], AppRequest("PROBE", "ECHO", TXmlAttrs{{"V", v}})) !=
            AppReply("PROBE", "ECHO", XmlElement("ECHO", {{"V", v}})))
          ++wrong;
      }
    });
  }
  // The threads use clients and wrong by reference, so they must end before the count is read and
  // the vector goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(WebServer, OversizedOrNegativeLengthClosesOnlyThatConnection) {
  StartServer();
  auto good = Connect();
  // The first case sits directly on the limit, at cap plus one; the others are the ends where a
  // signed length is easily mistaken for a valid size.
  struct Case {
    const char* name;
    int32_t length;
  } cases[] = {
      {"one byte over the cap", static_cast<int32_t>(kMaxWebRequestBytes) + 1},
      {"largest length", INT32_MAX},
      {"negative", -5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto bad = Connect();
    // Far fewer bytes follow than the header promises. The server has to judge by the length
    // alone; if it waited for the body, the close below would not come.
    ASSERT_TRUE(bad->SendRaw(TFramedTestClient::Header(k.length) + "<THAPPCLIENT>"));
    EXPECT_TRUE(bad->IsClosedByPeer());
    EXPECT_EQ(Ask(*good, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  }
}

TEST_F(WebServer, ListZonesThroughTheServer) {
  {
    // The inner scope closes this direct connection to the database before the server starts.
    TRawDb raw(gAppDir() + "data/carrowind.db");
    // Hall is stored first and gets id 1, Annex id 2. The reply lists Annex first, so the order is
    // not that of insertion, and the 1 and 0 of enabled come back as True and False.
    raw.Exec("insert into zone(zonename,enabled,sipcode) values ('Hall',1,'12'),('Annex',0,'')");
  }
  StartServer();
  auto c = Connect();
  EXPECT_EQ(Ask(*c, AppRequest("ZONEMANAGER", "LISTZONES")),
            AppReply("ZONEMANAGER", "LISTZONES",
                     R"(<COUNT>2</COUNT><ZONE ZONEID="2" ZONENAME="Annex" ENABLED="False" SIPCODE=""></ZONE>)"
                     R"(<ZONE ZONEID="1" ZONENAME="Hall" ENABLED="True" SIPCODE="12"></ZONE>)"));
}

TEST_F(WebServer, DeviceManagerCommandsRunAsFromAWindow) {
  // A command table holding one entry replaces the real device commands, so the test needs no
  // devices.
  std::vector<TDeviceCommand> commands = {
      {"HELLO", [](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
         retstr = XmlElement("HELLO", {{"TO", doc.Param(0)}});
       }}};
  // The call hands back the manager in use until now, which is kept for the end of the test.
  auto saved = SetDeviceManager(std::make_shared<TDeviceManagerFunctions>(commands));
  StartServer();
  auto c = Connect();
  const std::string request = AppRequest("DEVICEMANAGER", "HELLO", TXmlAttrs{{"NAME", "hall"}});
  const std::string expected = AppReply("DEVICEMANAGER", "HELLO", R"(<HELLO TO="hall"></HELLO>)");
  EXPECT_EQ(Ask(*c, request), expected);
  // The same request by the in-process route must give the very same text as over the socket.
  EXPECT_EQ(SendAppCommand(request, 20s), expected);
  // The device manager is global and would otherwise carry the HELLO table into later tests.
  SetDeviceManager(saved);
}

TEST_F(WebServer, LoginRules) {
  gSettings.SetEnableLogin(true);
  gSettings.SetAdminUser("admin");
  // The settings hold a hash while the clients below send the clear password; comparing the two is
  // the server's task.
  gSettings.SetAdminPassword(HashPassword("s3cret"));
  gSettings.SetEnableUserLogin(true);
  gSettings.SetUserUser("op");
  gSettings.SetUserPassword(HashPassword("op-pass"));
  StartServer();
  auto c = Connect();
  const std::string refused = StatusError(kWebErrLoginRequired, kWebMsgLoginRequired);
  auto login = [](const std::string& user, const std::string& password) {
    return AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"USERNAME", user}, {"PASSWORD", password}});
  };
  auto answer = [](const std::string& access) { return StatusAnswer("USERACCESS", access); };
  const std::string listZones = AppRequest("ZONEMANAGER", "LISTZONES");
  const std::string getLogin = AppRequest("MAIN", "GETLOGIN");
  // Both accounts have a password, yet both attributes are empty: even an administrator gets the
  // names without the stored hashes.
  const std::string loginReply = R"(<REPLY ENABLELOGIN="True" ADMINUSER="admin" ADMINPASSWORD="" )"
                                 R"(ENABLEUSERLOGIN="True" USERUSER="op" USERPASSWORD=""></REPLY>)";
  // Steps on one connection, in order: what a login allows lasts until the
  // next login on that connection.
  struct Step {
    const char* name;
    std::string request;
    std::string inner;  // the handler part of the expected reply
  } steps[] = {
      {"settings before login", AppRequest("MAIN", "GETCONFIGSETTINGS"), refused},
      {"zones before login", listZones, refused},
      {"web client before login", AppRequest("WEBCLIENT", "LISTSOUNDFILES"), refused},
      {"ping is always allowed", AppRequest("MAIN", "PINGSERVER"), kOK},
      {"the client may ask whether to log in", AppRequest("MAIN", "REQUIRELOGIN"),
       StatusAnswer("LOGINREQUIRED", "TRUE")},
      {"wrong password", login("op", "nope"), answer("NONE")},
      {"still refused", listZones, refused},
      {"empty password", login("admin", ""), answer("NONE")},
      {"operator", login("op", "op-pass"), answer("USER")},
      {"operator lists zones", listZones, "<COUNT>0</COUNT>"},
      {"operator may not read the login", getLogin, refused},
      {"operator may not set options", AppRequest("MAIN", "SETOPTIONS", TXmlAttrs{{"ENABLELOGGING", "True"}}),
       refused},
      {"administrator", login("admin", "s3cret"), answer("ADMIN")},
      {"administrator reads the login without passwords", getLogin, loginReply},
      {"a failed login drops what the last one allowed", login("admin", "S3CRET"), answer("NONE")},
      {"refused again", listZones, refused},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Reads object and command back out of the request, so the table needs to give just the inner
    // part of each reply.
    const TRequestReader r(s.request);
    EXPECT_EQ(Ask(*c, s.request), AppReply(r.ObjectName(), r.CommandName(), s.inner));
  }

  // Each connection logs in for itself.
  auto other = Connect();
  EXPECT_EQ(Ask(*other, listZones), AppReply("ZONEMANAGER", "LISTZONES", refused));
  // Without EnableLogin nobody needs to.
  gSettings.SetEnableLogin(false);
  EXPECT_EQ(Ask(*other, getLogin),
            AppReply("MAIN", "GETLOGIN",
                     R"(<REPLY ENABLELOGIN="False" ADMINUSER="admin" ADMINPASSWORD="" )"
                     R"(ENABLEUSERLOGIN="True" USERUSER="op" USERPASSWORD=""></REPLY>)"));
}

TEST_F(WebServer, RequestsAreLoggedWithoutTheirPasswords) {
  StartServer();
  auto c = Connect();
  // USERLOGIN carries its password by position, whatever the attribute is called.
  Ask(*c, AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"U", "admin"}, {"PW", "hunter2"}}));
  Ask(*c, AppRequest("MAIN", "SETOPTIONS",
                     TXmlAttrs{{"ENABLELOGGING", "True"}, {"EXTENDEDLOGGING", "True"}, {"INTERCOMBUFFERSIZE", "1"},
                               {"ADMINPASSWORD", "hunter3"}}));
  const auto lines = log_->StopAndRead();
  // Both password values start with "hunter", so one search covers both requests. The count of
  // received commands below shows that the requests were logged at all; without it an empty log
  // would pass.
  EXPECT_EQ(TTestLog::CountContaining(lines, "hunter"), 0) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "BellWebServer: Received command from web service - "), 2)
      << TTestLog::Joined(lines);
}

TEST_F(WebServer, SecretsAreHiddenWhereverTheHandlersReadThem) {
  StartServer();
  auto c = Connect();
  // Handlers take parameters by position, so the log has to find the secret the same way. Text,
  // comments and processing instructions between the elements would mislead a search that counted
  // them as elements, and attribute names such as A14 give no hint. In the options request the
  // 14th and 17th attributes are the passwords.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"text between the elements",
       R"(<THAPPCLIENT><THOBJECT NAME="MAIN"/>x<THCOMMAND NAME="USERLOGIN"/>y)"
       R"(<PARAMETERS U="admin" P="hunter1"/></THAPPCLIENT>)"},
      {"comment and text between the elements",
       R"(<THAPPCLIENT>a<!-- c --><THOBJECT NAME="MAIN"></THOBJECT><?pi x?>b<THCOMMAND NAME="USERLOGIN">)"
       R"(</THCOMMAND>c<PARAMETERS A="admin" B="hunter2" C="extra"></PARAMETERS></THAPPCLIENT>)"},
      {"options passwords under other names",
       AppRequest("MAIN", "SETOPTIONS",
                  TXmlAttrs{{"A1", "True"}, {"A2", "False"}, {"A3", "1"}, {"A4", ""}, {"A5", ""}, {"A6", ""},
                            {"A7", ""}, {"A8", ""}, {"A9", ""}, {"A10", ""}, {"A11", ""}, {"A12", ""},
                            {"A13", "boss"}, {"A14", "hunter4"}, {"A15", ""}, {"A16", "clerk"}, {"A17", "hunter5"}})},
      {"a long request", AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"U", std::string(100000, 'u')}, {"P", "hunter6"}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Any reply will do, since these logins are not about access; it shows that the request was
    // handled before the log is read.
    EXPECT_NE(Ask(*c, k.request), "<none>");
  }
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "hunter"), 0) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "BellWebServer: Received command from web service - "), 4);
  // The user name has 100,000 characters and the markup adds some more, so the noted size begins
  // with 100.
  EXPECT_EQ(TTestLog::CountContaining(lines, "... (100"), 1) << "the long request is cut and its size noted";
  for (const std::string& l : lines) EXPECT_LT(l.size(), 2000u) << l.substr(0, 200);
}

TEST_F(WebServer, AChangeOfTheLoginSettingsEndsEarlierLogins) {
  // The account is set up while login is still off, so the first step can switch it on and the
  // administrator can log in straight away.
  gSettings.SetAdminUser("admin");
  gSettings.SetAdminPassword(HashPassword("s3cret"));
  StartServer();
  const std::string listZones = AppRequest("ZONEMANAGER", "LISTZONES");
  const std::string refused = AppReply("ZONEMANAGER", "LISTZONES", StatusError(kWebErrLoginRequired, kWebMsgLoginRequired));
  const std::string listed = AppReply("ZONEMANAGER", "LISTZONES", "<COUNT>0</COUNT>");
  auto login = [](const std::string& user, const std::string& password) {
    return AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"USERNAME", user}, {"PASSWORD", password}});
  };
  // While login is off, any name is answered ADMIN.
  auto early = Connect();
  EXPECT_EQ(Ask(*early, login("anybody", "x")), AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", "ADMIN")));
  auto admin = Connect();
  ASSERT_EQ(Ask(*admin, login("anybody", "x")), AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", "ADMIN")));

  // After each change the admin connection is refused, logs in with the credentials now valid and
  // is served again, so the next change always meets a fresh login.
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"login switched on", [] { gSettings.SetEnableLogin(true); }},
      {"administrator password changed", [] { gSettings.SetAdminPassword(HashPassword("n3w")); }},
      {"operator login switched on", [] { gSettings.SetEnableUserLogin(true); }},
      {"administrator renamed", [] { gSettings.SetAdminUser("chief"); }},
  };
  std::string password = "s3cret";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(Ask(*early, listZones), refused);
    EXPECT_EQ(Ask(*admin, listZones), refused);
    // Follows the change just made: the first step logs in with "s3cret", the remaining three with
    // "n3w".
    if (std::string(s.name) == "administrator password changed") password = "n3w";
    // Taken from the settings because the last step renames the account to chief.
    const std::string name = gSettings.AdminUser();
    ASSERT_EQ(Ask(*admin, login(name, password)), AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", "ADMIN")));
    EXPECT_EQ(Ask(*admin, listZones), listed);
  }
  // Settings that do not concern login leave logins alone.
  gSettings.SetEnableLogging(true);
  gSettings.SetTimerPrecision(7);
  EXPECT_EQ(Ask(*admin, listZones), listed);
}

TEST_F(WebServer, KeepsAnsweringWhileOneHostOpensConnectionsByTheThousand) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A soft limit cannot be set above the hard one, so the setup below would be impossible.
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit below 1,024";
  // The limit a service usually starts with.
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // A failing ASSERT leaves the test early; the destructor gives the process its old limit back on
  // that way out too.
  struct TRestore {
    rlimit limit;
    ~TRestore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  StartServer();
  {
    TConnectionFlood flood(server_->Port(), "127.0.0.2", 1500);
    ASSERT_EQ(flood.Opened(), 1500);
    // The flood is refused past its address's cap, or past the server's
    // when the descriptors allow fewer (each newcomer then closing an older
    // connection that has not logged in), and everybody else is still
    // served, new connections and old.
    const auto cap = std::min<uint64_t>(
        static_cast<uint64_t>(gSettings.WebAppMaxConnectionsPerAddress()),
        CapFromDescriptors(static_cast<std::size_t>(gSettings.WebAppMaxConnections()), 0.25,
                           kDescriptorsPerDatabaseClient));
    // Each newcomer past a full server closes an older connection and its
    // thread: far slower than a refusal under ThreadSanitizer.
    EXPECT_TRUE(WaitUntil(
        [&] { return server_->RefusedConnections() + server_->EvictedConnections() >= 1500 - cap; },
        std::chrono::seconds(120)))
        << server_->RefusedConnections() << " refused, " << server_->EvictedConnections() << " closed";
    // The flood object is still alive here, so these newcomers compete with its connections.
    for (int i = 0; i < 5; ++i) {
      auto c = Connect();
      EXPECT_EQ(Ask(*c, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
    }
  }
  const auto lines = log_->StopAndRead();
  // Which limit is met first depends on settings and descriptors, so a line of either kind is
  // enough.
  EXPECT_GE(TTestLog::CountContaining(lines, "BellWebServer: Too many connections; refused ") +
                TTestLog::CountContaining(lines, "BellWebServer: Connections full; closed "),
            1)
      << TTestLog::Joined(lines);
}

// The iteration holds the directory open itself and so counts its own descriptor, which makes the
// result one higher than what stays open.
int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(WebServer, OutOfDescriptorsTheServerWaitsAndServesItsClients) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes need descriptors of their own (UBSan opens a pipe
  // to check that memory is readable, and reports a false fault when it
  // cannot), which this test takes away; the plain run covers it.
  GTEST_SKIP() << "not meaningful under a sanitizer";
#endif
  // No caps: the process runs out of descriptors before any cap is reached.
  gSettings.SetWebAppMaxConnections(0);
  gSettings.SetWebAppMaxConnectionsPerAddress(0);
  StartServer();
  auto served = Connect();
  // The first command makes the server open this client's database connection. It has to happen
  // now, while descriptors are still to be had.
  ASSERT_EQ(Ask(*served, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Measured with the server and one client already in place: with 20 counted, the limit becomes
  // 50. That leaves room for about thirty more, far fewer than the 200 connections to come.
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 30);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct TRestore {
    rlimit limit;
    ~TRestore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  {
    TConnectionFlood flood(server_->Port(), "127.0.0.2", 200);
    ASSERT_EQ(flood.Opened(), 200);
    // The flood is only queued by the kernel; a loaded machine may let the
    // listener take it in slowly. Wait until it has used every descriptor.
    ASSERT_TRUE(WaitUntil([] {
      // A trial copy shows whether a descriptor is free, and is closed at once if it succeeds.
      // errno is looked at just when dup failed, so the close cannot disturb it.
      const int probe = dup(STDERR_FILENO);
      if (probe >= 0) close(probe);
      return probe < 0 && errno == EMFILE;
    })) << "the listener never ran out of descriptors";
    // The listener finds no descriptor for the rest; the client it has goes on.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Ask(*served, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  }
  // Once descriptors are free again, newcomers are let in.
  EXPECT_TRUE(WaitUntil([&] {
    try {
      // Client and server share this process and its limit, so making the client's own socket may
      // fail as well; that counts as not yet, and the wait tries again.
      auto later = Connect();
      return Ask(*later, AppRequest("MAIN", "PINGSERVER")) == AppReply("MAIN", "PINGSERVER", kOK);
    } catch (const ESocketError&) {
      return false;
    }
  }));
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "BellWebServer: ERROR - Server Listen Exception: "), 1)
      << "running out is reported once, not at every retry\n" << TTestLog::Joined(lines);
}

// Descriptors of this process open on a file whose path contains part.
int OpenDescriptorsOn(const std::string& part) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Other threads may close a descriptor between the listing and this read. With an error code
    // such an entry is skipped instead of ending the count with an exception.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // Matching a part of the path also counts files whose names continue it, such as
    // carrowind.db-wal.
    if (!ec && target.string().find(part) != std::string::npos) ++n;
  }
  return n;
}

// SQLite keeps the descriptor of a closed connection for the next one that
// opens the same file while other connections of the process hold their WAL
// locks; what must not happen is that descriptors pile up with every client.
TEST_F(WebServer, ClientsHoldDatabaseDescriptorsOnlyWhileTheyUseThem) {
  StartServer();
  // Taken after the start, so whatever the server holds for itself is part of the baseline.
  const int before = OpenDescriptorsOn("carrowind.db");
  {
    std::vector<std::unique_ptr<TFramedTestClient>> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(Connect());
    EXPECT_EQ(OpenDescriptorsOn("carrowind.db"), before) << "a client that asks nothing opens nothing";
  }
  std::vector<int> after;
  // If the descriptors of ten departed clients were left behind, the count would climb from round
  // to round. The first round sets the mark, and the two later ones must come back down to it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      std::vector<std::unique_ptr<TFramedTestClient>> clients;
      for (int i = 0; i < 10; ++i) {
        clients.push_back(Connect());
        EXPECT_EQ(Ask(*clients.back(), AppRequest("ZONEMANAGER", "LISTZONES")),
                  AppReply("ZONEMANAGER", "LISTZONES", "<COUNT>0</COUNT>"));
      }
    }
    // The clients were closed at the end of the scope above; an empty list shows that the server
    // has noticed all of them leave.
    ASSERT_TRUE(WaitUntil([&] { return server_->ClientAddresses().empty(); }));
    // A client's database connection closes on its own thread, just after it
    // leaves the list.
    if (round > 0) {
      EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorsOn("carrowind.db") <= after[0]; }, 10s))
          << "the descriptors of clients that left are used again";
    }
    after.push_back(OpenDescriptorsOn("carrowind.db"));
  }
}

std::string LoginRequest(const std::string& user, const std::string& password) {
  return AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"USERNAME", user}, {"PASSWORD", password}});
}

// Access is NONE, USER or ADMIN. A failed login is thus an ordinary answer with NONE, not an error
// status.
std::string LoginAnswer(const std::string& access) {
  return AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", access));
}

TEST_F(WebServer, RepeatedWrongPasswordsPauseLoginsFromThatAddress) {
  // Time moves when the test says so, which makes pauses of seconds exact and costs no waiting.
  auto clock = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  const std::shared_ptr<TClock> savedClock = GetClock();
  SetClock(clock);
  struct TRestore {
    std::shared_ptr<TClock> clock;
    ~TRestore() { SetClock(clock); }
  } restore{savedClock};
  gSettings.SetEnableLogin(true);
  gSettings.SetAdminUser("admin");
  gSettings.SetAdminPassword(HashPassword("s3cret"));
  StartServer();
  auto attacker = Connect("127.0.0.2");
  auto neighbour = Connect("127.0.0.3");
  // Counted in milliseconds from the fourth failure: the pause runs to 1000, so the right password
  // at 500 is refused. The wrong one at 1100 starts a pause of two seconds, to 3100; 2100 is still
  // inside it and 3101 is past it. Had the pause been measured by the wall clock, setting that
  // back an hour would make the step at 3101 fail.
  struct Step {
    const char* name;
    TFramedTestClient* client;
    std::chrono::milliseconds advance;  // the clock moves on first
    std::string password;
    const char* access;
    std::chrono::hours setWall{0};  // the wall clock is set by this much too
  } steps[] = {
      {"first failures are answered at once", attacker.get(), 0ms, "a", "NONE"},
      {"second", attacker.get(), 0ms, "b", "NONE"},
      {"third", attacker.get(), 0ms, "c", "NONE"},
      {"fourth pauses the address for a second", attacker.get(), 0ms, "d", "NONE"},
      {"the right password during the pause is not even checked", attacker.get(), 500ms, "s3cret", "NONE"},
      {"nor is the next one in the same pause", attacker.get(), 0ms, "s3cret", "NONE"},
      {"another address is not paused", neighbour.get(), 0ms, "s3cret", "ADMIN"},
      {"after the pause a wrong password doubles it", attacker.get(), 600ms, "e", "NONE"},
      {"still paused after one second, the wall clock set back an hour", attacker.get(), 1000ms, "s3cret", "NONE",
       -1h},
      {"after two seconds the right password works all the same", attacker.get(), 1001ms, "s3cret", "ADMIN"},
      {"a success clears the count", attacker.get(), 0ms, "f", "NONE"},
      {"and the next right one works at once", attacker.get(), 0ms, "s3cret", "ADMIN"},
  };
  // The counter belongs to the process and may already hold checks of earlier tests, so the
  // difference is what matters.
  const uint64_t checksBefore = PasswordCheckStats().done;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // The default of zero hours leaves the wall clock as it is. Any jump is made before the
    // advance, so both apply to the same request.
    clock->Set(clock->Now() + st.setWall);
    clock->Advance(st.advance);
    EXPECT_EQ(Ask(*st.client, LoginRequest("admin", st.password)), LoginAnswer(st.access));
  }
  // Three of the twelve steps fall into a pause: two in the first and one in the second. The other
  // nine, right or wrong, cost one check each.
  EXPECT_EQ(PasswordCheckStats().done - checksBefore, std::size(steps) - 3) << "paused attempts cost no check";
  const auto lines = log_->StopAndRead();
  // Two attempts are refused in the first pause but share one line; the second pause adds the
  // other.
  EXPECT_EQ(TTestLog::CountContaining(lines, "Login from 127.0.0.2 refused: too many wrong passwords, paused"), 2)
      << "one line per pause";
}

TEST_F(WebServer, PasswordChecksAreBoundedAndUnknownNamesCostACheckToo) {
  gSettings.SetEnableLogin(true);
  gSettings.SetAdminUser("admin");
  gSettings.SetAdminPassword(HashPassword("s3cret"));
  gSettings.SetEnableUserLogin(true);
  gSettings.SetUserUser("op");
  gSettings.SetUserPassword("");
  StartServer();
  // Names without an account are checked against a decoy, so their answer
  // takes as long as a wrong password's.
  struct Case {
    const char* name;
    std::string user;
  } cases[] = {{"unknown name", "nobody"}, {"account without a password", "op"}, {"known name", "admin"}};
  auto c = Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t before = PasswordCheckStats().done;
    EXPECT_EQ(Ask(*c, LoginRequest(k.user, "wrong")), LoginAnswer("NONE"));
    // Exactly one check whatever the name: none would make unknown names answer faster, and two
    // would make them slower.
    EXPECT_EQ(PasswordCheckStats().done - before, 1u);
  }
  // Many logins at once take turns instead of each taking 64 MiB at once,
  // and the server keeps answering meanwhile.
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Connect("127.0.0." + std::to_string(10 + i)));
  // All requests go out before any answer is read; asking one after the other would not bring the
  // logins together.
  for (auto& k : clients) ASSERT_TRUE(k->Send(LoginRequest("admin", "wrong")));
  auto pinger = Connect("127.0.0.30");
  EXPECT_EQ(Ask(*pinger, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  for (auto& k : clients) EXPECT_EQ(k->Receive(kReplyWait), LoginAnswer("NONE"));
  // The highest number of checks that ran at the same time, which must stay within the limit
  // although eight were asked for.
  EXPECT_LE(PasswordCheckStats().peak, static_cast<int>(kConcurrentPasswordChecks));
}

// Large requests from many connections at once take turns, so a flood of
// them holds the memory of a few; small requests are answered meanwhile.
TEST_F(WebServer, LargeRequestsTakeTurnsAndSmallOnesNeverWait) {
  TScopedFamily hold("HOLD", &HoldingFamily);
  {
    // These globals outlast a test, so leftovers of an earlier run are cleared before a handler
    // can enter.
    std::lock_guard<std::mutex> lock(gHoldLock);
    gHoldInside = gHoldPeak = 0;
    gHoldReleased = false;
  }
  StartServer();
  const std::string large =
      AppRequest("HOLD", "HOLD", TXmlAttrs{{"V", std::string(kLargeWebRequestBytes, 'v')}});
  // Twice as many as may run at once: one half fills the places and the other half has to wait.
  constexpr int kLarge = 2 * static_cast<int>(kConcurrentLargeWebRequests);
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  for (int i = 0; i < kLarge; ++i) clients.push_back(Connect("127.0.0." + std::to_string(10 + i)));
  for (auto& k : clients) ASSERT_TRUE(k->Send(large));
  // Waits up to 300 ms for at least n handlers to be inside and returns whether they were. Its
  // predicate runs under gHoldLock, as reading the counter requires.
  auto inside = [](int n) {
    std::unique_lock<std::mutex> lock(gHoldLock);
    return gHoldChanged.wait_for(lock, 300ms, [&] { return gHoldInside >= n; });
  };
  EXPECT_TRUE(WaitUntil([&] { return inside(static_cast<int>(kConcurrentLargeWebRequests)); }));
  // The places are full and no handler has been released, so one more inside within this time
  // would mean the limit does not hold.
  EXPECT_FALSE(inside(static_cast<int>(kConcurrentLargeWebRequests) + 1)) << "more large requests at once";
  auto small = Connect("127.0.0.30");
  // The large requests are still held here, so this answer shows that a small one does not queue
  // behind them.
  EXPECT_EQ(Ask(*small, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  {
    std::lock_guard<std::mutex> lock(gHoldLock);
    gHoldReleased = true;
  }
  gHoldChanged.notify_all();
  // The waiting half enters after the release and finds gHoldReleased set, so it passes without
  // stopping and every client gets its answer.
  for (auto& k : clients) EXPECT_EQ(k->Receive(kReplyWait), AppReply("HOLD", "HOLD", kOK));
  std::lock_guard<std::mutex> lock(gHoldLock);
  // Covers the whole run, including the moment after the release when the second half moved in.
  EXPECT_EQ(gHoldPeak, static_cast<int>(kConcurrentLargeWebRequests));
}

TEST_F(WebServer, NotificationListIsCachedUntilANotificationChanges) {
  TScopedFamily notifications("NOTIFICATION", &NotificationFamily);
  const auto savedClock = GetClock();
  // A fixed start keeps all times in the test relative to one known point.
  const auto t0 = TClock::time_point(std::chrono::seconds(1'900'000'000));
  auto clock = std::make_shared<TManualClock>(t0);
  SetClock(clock);
  // Both change times lie before the first read, so nothing counts as changed until a step says
  // so.
  NotificationChangeTime = t0 - 1s;
  NotificationListChangeTime = t0 - 1s;
  gNotificationRuns = 0;
  gNotificationFails = false;
  StartServer();
  auto c = Connect();
  const std::string list = AppRequest("NOTIFICATION", "LISTNOTIFICATIONSWEB");
  auto listed = [](int n) {
    return AppReply("NOTIFICATION", "LISTNOTIFICATIONSWEB", "<COUNT>" + std::to_string(n) + "</COUNT>");
  };
  // The number in the reply tells which run produced it, and runs tells whether the handler was
  // called. After OTHER has made the fourth run, the list still answers 3: it comes from the
  // cache, and the reply to OTHER was not stored in its place. The steps that mark a change first
  // move the clock by a second, so the change is later than the cached read.
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string request;
    std::string reply;
    int runs;  // how often the handler has run after the step
  } steps[] = {
      {"first request reads", [] {}, list, listed(1), 1},
      {"second comes from the cache", [&] { clock->Advance(5s); }, list, listed(1), 1},
      {"an activation makes it read again", [&] { clock->Advance(1s), NotificationChangeTime = clock->Now(); }, list,
       listed(2), 2},
      {"cached again", [&] { clock->Advance(5s); }, list, listed(2), 2},
      {"an edit makes it read again", [&] { clock->Advance(1s), NotificationListChangeTime = clock->Now(); }, list,
       listed(3), 3},
      {"the name in a parameter does not take the cache road",
       [] {},
       AppRequest("NOTIFICATION", "OTHER", TXmlAttrs{{"X", "LISTNOTIFICATIONSWEB"}}),
       AppReply("NOTIFICATION", "OTHER", "<COUNT>4</COUNT>"),
       4},
      {"still cached", [] {}, list, listed(3), 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    EXPECT_EQ(Ask(*c, s.request), s.reply);
    EXPECT_EQ(gNotificationRuns.load(), s.runs);
  }

  // A failed read is answered but not kept; a raising handler gets -3002 and
  // the connection goes on.
  clock->Advance(1s);
  // Makes the cached list out of date, so the next request has to read and meets the failure.
  NotificationChangeTime = clock->Now();
  gNotificationFails = true;
  const std::string failed = AppReply("NOTIFICATION", "LISTNOTIFICATIONSWEB", StatusError(-1, "read failed"));
  EXPECT_EQ(Ask(*c, list), failed);
  EXPECT_EQ(Ask(*c, list), failed);
  // Four runs from the steps and two failed ones: the second request asked the handler again
  // because the first error was not stored.
  EXPECT_EQ(gNotificationRuns.load(), 6);
  EXPECT_EQ(Ask(*c, AppRequest("NOTIFICATION", "RAISE")),
            AppReply("NOTIFICATION", "RAISE",
                     StatusError(kWebErrCommand,
                                 "WARNING: Error processing command in TollHarbinger - notification list broken")));
  EXPECT_EQ(Ask(*c, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  SetClock(savedClock);
}

TEST_F(WebServer, NotificationListWithoutTheFamilyIsASuccessStatus) {
  // A null router leaves the object without a family. The list command has a path of its own
  // through the cache, which must then give the same answer as any object nobody serves.
  TScopedFamily none("NOTIFICATION", nullptr);
  StartServer();
  auto c = Connect();
  EXPECT_EQ(Ask(*c, AppRequest("NOTIFICATION", "LISTNOTIFICATIONSWEB")),
            AppReply("NOTIFICATION", "LISTNOTIFICATIONSWEB", kOK));
}

TEST_F(WebServer, SecondConnectionFromAnAddressReplacesItsEntry) {
  StartServer();
  auto clients = [&] { return server_->ClientAddresses(); };
  using V = std::vector<std::string>;
  auto a = Connect();
  auto b = Connect("127.0.0.2");
  EXPECT_EQ(clients(), (V{"127.0.0.1", "127.0.0.2"}));
  auto c = Connect();
  EXPECT_EQ(clients(), (V{"127.0.0.2", "127.0.0.1"}));
  // The replaced connection keeps working until it ends, and its end does not
  // take the newer entry with it.
  EXPECT_EQ(Ask(*a, AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kOK));
  a.reset();
  // Here the wait is expected to run out: for 300 ms the list must not change although the
  // replaced connection has ended.
  EXPECT_FALSE(WaitUntil([&] { return clients() != V{"127.0.0.2", "127.0.0.1"}; }, 300ms));
  c.reset();
  // Now the connection that owns the entry ends, and the entry goes with it.
  EXPECT_TRUE(WaitUntil([&] { return clients() == V{"127.0.0.2"}; }, 5000ms));
}

TEST_F(WebServer, StopClosesEveryConnectionAndFreesThePort) {
  gSettings.SetWebAppServerEnabled(true);
  StartWebAppServer();
  // A reference of its own keeps the server object alive, so it can still be asked after the stop
  // has cleared the global one.
  std::shared_ptr<TBellWebAppServer> server = gWebAppServer();
  ASSERT_TRUE(server && server->IsRunning());
  const uint16_t port = server->Port();
  TFramedTestClient a(port), b(port, "127.0.0.2");
  EXPECT_EQ(a.Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  EXPECT_EQ(b.Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  StopWebAppServer();
  EXPECT_EQ(gWebAppServer(), nullptr);
  EXPECT_FALSE(server->IsRunning());
  EXPECT_TRUE(a.IsClosedByPeer());
  EXPECT_TRUE(b.IsClosedByPeer());
  // The braces matter: with parentheses this would declare a variable named port instead of
  // connecting to it.
  EXPECT_THROW(TFramedTestClient{port}, ESocketError);
}

TEST_F(WebServer, HostStartsTheServiceAfterTheOthersAndStopsIt) {
  gSettings.SetWebAppServerEnabled(true);
  {
    auto host = MakeServerHost();
    host->Start();
    // The web service belongs to the delayed steps, so it can be looked for once these are
    // through.
    ASSERT_TRUE(host->WaitDelayedStarted(10s));
    std::shared_ptr<TBellWebAppServer> server = gWebAppServer();
    ASSERT_TRUE(server && server->IsRunning());
    TFramedTestClient c(server->Port());
    EXPECT_EQ(c.Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
    host->Stop();
    EXPECT_EQ(gWebAppServer(), nullptr);
    EXPECT_TRUE(c.IsClosedByPeer());
  }
  // Switched off, the step starts nothing.
  gSettings.SetWebAppServerEnabled(false);
  auto host = MakeServerHost();
  host->Start();
  // Waiting for the delayed steps first makes the null below meaningful; before that point it
  // would be null in any case.
  ASSERT_TRUE(host->WaitDelayedStarted(10s));
  EXPECT_EQ(gWebAppServer(), nullptr);
}

// The real program: the service comes up a second after start-up on all
// interfaces, greets a client on 127.0.0.1, and a clear password of an old
// settings file has been replaced by its hash.
TEST(WebServerProgram, StartsTheServiceAndHashesAClearPassword) {
  TTempAppDir home;
  const uint16_t port = FreeLoopbackPort();
  const std::filesystem::path ini = home.path() / "TollHarbinger.ini";
  // Written before the program starts, with the administrator's password in clear.
  WriteFileText(ini, "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(port) +
                         "\nEnableLogin=1\nAdminUser=admin\nAdminPassword=s3cret-pass\n");
  TProgramRunner program(home.dir());
  std::unique_ptr<TFramedTestClient> c;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Connecting fails until the program listens, so the attempt is repeated for up to 20 s.
        try {
          c = std::make_unique<TFramedTestClient>(port);
          return true;
        } catch (const ESocketError&) {
          return false;
        }
      },
      20s));
  EXPECT_EQ(c->Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  EXPECT_EQ(AskFor(*c, AppRequest("ZONEMANAGER", "LISTZONES")),
            AppReply("ZONEMANAGER", "LISTZONES", StatusError(kWebErrLoginRequired, kWebMsgLoginRequired)));
  // The attributes are called N and P because their position is what counts. The old clear
  // password must still open the account although the file by now holds its hash.
  EXPECT_EQ(AskFor(*c, AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"N", "admin"}, {"P", "s3cret-pass"}})),
            AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", "ADMIN")));
  const std::string text = ReadFileText(ini);
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
  // An Argon2id hash in its usual text form starts with this marker.
  EXPECT_NE(text.find("AdminPassword=$argon2id$"), std::string::npos) << text;

  ASSERT_TRUE(program.Signal(SIGTERM));
  // Exit code 0 shows an orderly end: a process killed by the signal would not report it.
  EXPECT_EQ(program.Wait(20s), 0);
  EXPECT_TRUE(c->IsClosedByPeer());
}

}  // namespace

// A console whose database connection cannot be opened (the data folder out
// of reach, as with no descriptor left) is told so for every command instead
// of an answer as if done; once the folder is back, its next command opens
// the connection and runs.
TEST_F(WebServer, CommandsWithoutTheirDatabaseAreRefusedUntilItCanBeOpened) {
  TScopedFamily probe("PROBE", &ProbeFamily);
  StartServer();
  // None of these commands needs stored data, not even PINGSERVER, yet all are refused while the
  // database is away: the check comes before the command is looked at.
  struct TCase {
    const char* object;
    const char* command;
    std::string answer;  // once the database opens
  };
  const TCase cases[] = {
      {"MAIN", "PINGSERVER", kOK},
      {"PROBE", "ECHO", R"(<ECHO V="x"></ECHO>)"},
      {"NOSUCH", "ANY", kOK},
  };
  const std::filesystem::path data = std::filesystem::path(gAppDir()) / "data";
  const std::filesystem::path away = std::filesystem::path(gAppDir()) / "data-away";
  // Moved away after the server has started but before the client connects, so the failure hits
  // the opening of this client's own connection.
  std::filesystem::rename(data, away);
  auto c = Connect();
  for (const TCase& t : cases) {
    const std::string reply = Ask(*c, AppRequest(t.object, t.command, TXmlAttrs{{"V", "x"}}));
    // Just the beginning of the message is compared, because the reason that follows depends on
    // why the opening failed.
    EXPECT_NE(reply.find("CODE=\"" + std::to_string(kWebErrCommand) + "\" MESSAGE=\"WARNING: The database is not open: "),
              std::string::npos)
        << t.object << " " << t.command << ": " << reply;
  }
  std::filesystem::rename(away, data);
  // Goes on with the same client, so recovery must not require a new connection.
  for (const TCase& t : cases)
    EXPECT_EQ(Ask(*c, AppRequest(t.object, t.command, TXmlAttrs{{"V", "x"}})), AppReply(t.object, t.command, t.answer))
        << t.object << " " << t.command;
}
