#include "devices/ciscoauthserverthread.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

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
  c.set_connection_timeout(2, 0);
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
