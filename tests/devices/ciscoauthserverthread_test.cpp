#include "devices/ciscoauthserverthread.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "platform/netsocket.h"
#include "playback/rtptestutil.h"

namespace {

// The answer a phone at the client's address would get, or "<none>".
std::string Ask(int port, const std::string& method, const std::string& target, const std::string& form = "") {
  httplib::Client c("127.0.0.1", port);
  // A connect that finds the listen queue full is retried by the kernel after
  // a second, and then after three.
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  httplib::Result r =
      method == "GET" ? c.Get(target.c_str()) : c.Post(target.c_str(), form, "application/x-www-form-urlencoded");
  if (!r) return "<none>";
  if (r->status != 200) return "<status " + std::to_string(r->status) + ">";
  return r->body;
}

class CiscoAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    SetCiscoAuthBindAddress("127.0.0.1");
    ASSERT_TRUE(OpenGlobalDatabase());
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    raw_->Exec(
        "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) values "
        "('Desk','100','127.0.0.1','push','s3cret',-1),('Hall','101','127.0.0.2','hall','h4ll',-1)");
  }
  void TearDown() override {
    StopCiscoAuthServer();
    raw_.reset();
    CloseGlobalDatabase();
    SetCiscoAuthBindAddress("0.0.0.0");
    gSettings.Apply(saved_);
  }
  TLoggedAppDir dir_;
  std::unique_ptr<TRawDb> raw_;
  TServerSettings::Values saved_;
};

}  // namespace

TEST_F(CiscoAuth, AnswersOnlyTheCredentialsOfTheAskingPhone) {
  std::string error;
  ASSERT_TRUE(StartCiscoAuthServer(0, error)) << error;
  const int port = CiscoAuthServer()->Port();
  struct TCase {
    const char* name;
    std::string method, target, form, answer;
  };
  const TCase cases[] = {
      {"the phone's own credentials", "GET", "/ciscoauth?UserID=push&Password=s3cret&devicename=SEP0001", "",
       "AUTHORIZED"},
      {"as a form to another path", "POST", "/other", "UserID=push&Password=s3cret&devicename=SEP0001", "AUTHORIZED"},
      {"wrong password", "GET", "/ciscoauth?UserID=push&Password=guess", "", "UN-AUTHORIZED"},
      {"another phone's credentials", "GET", "/ciscoauth?UserID=hall&Password=h4ll", "", "UN-AUTHORIZED"},
      {"no credentials", "GET", "/ciscoauth", "", "UN-AUTHORIZED"},
      {"empty user and password", "GET", "/ciscoauth?UserID=&Password=", "", "UN-AUTHORIZED"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Ask(port, c.method, c.target, c.form), c.answer) << c.name;

  // A site whose phones need the old behaviour switches it on.
  gSettings.SetAuthenticationAnswerAll(true);
  EXPECT_EQ(Ask(port, "GET", "/ciscoauth?UserID=hall&Password=h4ll"), "AUTHORIZED");
  EXPECT_EQ(Ask(port, "GET", "/anything"), "AUTHORIZED");
}

TEST_F(CiscoAuth, ATakenPortIsReportedAndARestartFreesThePort) {
  TTcpListener holder("127.0.0.1", 0);
  std::string error;
  EXPECT_FALSE(StartCiscoAuthServer(holder.Port(), error));
  EXPECT_EQ(error, "Unable to listen on TCP port " + std::to_string(holder.Port()));
  EXPECT_EQ(CiscoAuthServer(), nullptr);
  EXPECT_TRUE(dir_.HasLine("CiscoAuthServer: Unable to listen on TCP port " + std::to_string(holder.Port())));

  // The same port again and again: each start joins the answerer before it.
  ASSERT_TRUE(StartCiscoAuthServer(0, error));
  const int port = CiscoAuthServer()->Port();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(StartCiscoAuthServer(port, error)) << "round " << i << ": " << error;
    EXPECT_EQ(Ask(port, "GET", "/ciscoauth?UserID=push&Password=s3cret"), "AUTHORIZED");
  }
  std::shared_ptr<TCiscoAuthServerThread> last = CiscoAuthServer();
  StopCiscoAuthServer();
  EXPECT_TRUE(last->finished());
  EXPECT_EQ(CiscoAuthServer(), nullptr);
  EXPECT_EQ(Ask(port, "GET", "/ciscoauth"), "<none>");
}

namespace {

// Resident memory of this process, in MiB.
double ResidentMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

}  // namespace

TEST_F(CiscoAuth, APhoneIsAnsweredWhileSlowSilentAndHugeRequestsAreHeld) {
  std::string error;
  ASSERT_TRUE(StartCiscoAuthServer(0, error)) << error;
  const auto port = static_cast<uint16_t>(CiscoAuthServer()->Port());
  const double before = ResidentMiB();

  // Silent connections from one address, more than the answerer has
  // threads: all but the address's allowance are closed at once.
  const TCiscoAuthLimits limits;
  std::vector<TTcpStream> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(TTcpStream::Connect("127.0.0.1", port, std::chrono::seconds(5), "127.0.0.3"));
  std::vector<bool> closed(silent.size(), false);
  size_t closedCount = 0;
  const auto drainedBy = std::chrono::steady_clock::now() + limits.requestTime / 2;
  while (closedCount < silent.size() - limits.perAddress && std::chrono::steady_clock::now() < drainedBy) {
    for (size_t i = 0; i < silent.size(); ++i) {
      char b;
      size_t n = 0;
      if (!closed[i] && silent[i].ReadSome(&b, 1, n, std::chrono::milliseconds(5)) == TIoResult::Closed) {
        closed[i] = true;
        ++closedCount;
      }
    }
  }
  // At least: held ones are closed too once their request time is up, which
  // a slow run of connects may reach.
  EXPECT_GE(closedCount, silent.size() - limits.perAddress);
  // Slow clients from a few more addresses: a byte of a request now and
  // then. Every attacker together holds fewer connections than the answerer
  // has threads (each address its allowance), so one stays for the phone.
  constexpr int kSlowAddresses = 2;
  ASSERT_LT(limits.perAddress * (kSlowAddresses + 1) + 1, limits.threads);  // silent, slow, huge
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int a = 0; a < kSlowAddresses; ++a) {
    slow.emplace_back([&, a] {
      std::vector<TTcpStream> held;
      for (int i = 0; i < 8; ++i)
        held.push_back(
            TTcpStream::Connect("127.0.0.1", port, std::chrono::seconds(5), "127.0.0." + std::to_string(4 + a)));
      const std::string request = "GET /ciscoauth?UserID=push&Password=s3cret HTTP/1.1\r\nHost: x\r\n\r\n";
      for (size_t at = 0; !stop.load() && at < request.size(); ++at) {
        for (TTcpStream& s : held) s.WriteAll(request.substr(at, 1), std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // One request whose header never ends: 64 MiB of it, if the answerer takes it.
  double during = 0;
  std::thread huge([&] {
    TTcpStream s = TTcpStream::Connect("127.0.0.1", port, std::chrono::seconds(5), "127.0.0.8");
    s.WriteAll("GET /ciscoauth HTTP/1.1\r\nX-Filler: ", std::chrono::seconds(5));
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 64 && s.WriteAll(chunk, std::chrono::seconds(5)) == TIoResult::Ok; ++i) {
    }
    during = ResidentMiB();
    // Held open until the phone has had its answer.
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });

  EXPECT_EQ(Ask(port, "GET", "/ciscoauth?UserID=push&Password=s3cret&devicename=SEP0001"), "AUTHORIZED");
  EXPECT_EQ(Ask(port, "POST", "/ciscoauth", "UserID=push&Password=s3cret"), "AUTHORIZED");
  stop = true;
  huge.join();
  for (std::thread& t : slow) t.join();
  // What the huge request made the answerer hold stays well below its size
  // (the bound leaves room for the sanitizers' per-thread memory of the 70
  // connections and clients held meanwhile).
  EXPECT_LT(std::max(during, ResidentMiB()) - before, 48.0) << before << " MiB before, " << during << " during";
}

TEST_F(CiscoAuth, RequestsBeyondTheLimitsAreClosed) {
  TCiscoAuthLimits limits;
  limits.requestTime = std::chrono::milliseconds(500);
  std::string error;
  auto server = TCiscoAuthServerThread::CreateIt(0, "127.0.0.1", error, limits);
  ASSERT_TRUE(server) << error;
  const auto port = static_cast<uint16_t>(server->Port());
  // The status line of the answer, or "<closed>" when the answerer closed
  // without one.
  auto send = [&](const std::string& text) {
    TTcpStream s = TTcpStream::Connect("127.0.0.1", port, std::chrono::seconds(5));
    s.WriteAll(text, std::chrono::seconds(5));
    std::string got;
    char buf[4096];
    for (;;) {
      size_t n = 0;
      if (s.ReadSome(buf, sizeof buf, n, std::chrono::seconds(10)) != TIoResult::Ok) break;
      got.append(buf, n);
    }
    return got.empty() ? std::string("<closed>") : got.substr(0, got.find("\r\n"));
  };
  std::string headers;
  for (size_t i = 0; i < limits.maxHeaders; ++i) headers += "X-" + std::to_string(i) + ": 1\r\n";
  struct TCase {
    const char* name;
    std::string request;
    bool answered;  // 200; otherwise a 400 or a close without an answer
  };
  const TCase cases[] = {
      {"as many headers as allowed", "GET /ciscoauth HTTP/1.1\r\n" + headers + "\r\n", true},
      {"one header too many", "GET /ciscoauth HTTP/1.1\r\n" + headers + "X-Last: 1\r\n\r\n", false},
      {"a head too large", "GET /ciscoauth HTTP/1.1\r\nX-Big: " + std::string(limits.maxHeadBytes, 'b') + "\r\n\r\n",
       false},
      {"a request never finished", "GET /ciscoauth HTTP/1.1\r\nHost: x\r\n", false},
  };
  for (const TCase& c : cases) {
    const std::string status = send(c.request);
    EXPECT_EQ(status == "HTTP/1.1 200 OK", c.answered) << c.name << ": " << status;
  }
  server->Stop();
}
