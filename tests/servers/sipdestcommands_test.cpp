// The sending role of SIP telephony driven by commands over the web app
// server, with the real SIP destination manager behind them: sending
// extensions kept by command register with a registrar on loopback, the
// switch stops and starts the manager, and a PCM zone command places its
// call through the manager to a phone played by sipp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "core/thmessagelist.h"
#include "devices/devicecommandtest.h"
#include "devices/sipdestmanagerhooks.h"
#include "peers/sipprunner.h"
#include "playback/sipservices.h"
#include "scheduling/zonemanagerfunctions.h"
#include "sip/sipdestmanager.h"
#include "sip/sipmanagertestutil.h"

namespace {

using namespace std::chrono_literals;
using siptest::FreeUdpPort;
using siptest::kAgent;
using siptest::kServer;

class SIPDestByCommand : public TDeviceCommandTest {
 protected:
  void SetUp() override {
    TDeviceCommandTest::SetUp();
    if (HasFatalFailure()) return;
    clock_ = siptest::InstallManualClock(savedClock_);
    pump_ = std::make_unique<siptest::TClockPump>(clock_);
    CreateMessageList();
    savedHooks_ = SIPDestManagerHooks();
    SetSIPDestManagerHooks(SIPDestManagerCommandHooks(kAgent));
    gSettings.SetEnableSIPDest(false);
    gSettings.SetSIPDestDontRegister(false);
    gSettings.SetStartingRTPPort(-1);
    gSettings.SetSIPPREDELAY(0);
    gSettings.SetSIPPOSTDELAY(0);
    gSettings.SetSIPSendRTCP(false);
  }
  void TearDown() override {
    StopSIPDestManager();
    SetSIPDestManagerHooks(savedHooks_);
    FreeMessageList();
    pump_.reset();
    SetClock(savedClock_);
    TDeviceCommandTest::TearDown();
  }
  std::string Zone(const std::string& command, const TXmlAttrs& params, const std::string& entries = "") {
    std::string body = XmlElement("THOBJECT", {{"NAME", "ZONEMANAGER"}}) + XmlElement("THCOMMAND", {{"NAME", command}}) +
                       XmlElement("PARAMETERS", params) + entries;
    return Ask(*client_, XmlElement("THAPPCLIENT", {}, body));
  }
  std::string ZoneReply(const std::string& command, const std::string& inner) {
    return AppReply("ZONEMANAGER", command, inner);
  }
  TXmlAttrs AddExt(const std::string& ext) {
    return {{"SIPExtension", ext}, {"SIPPassword", "pw"}, {"SIPLocalPort", std::to_string(FreeUdpPort(kAgent))},
            {"SIPAuthName", ""}, {"SIPDisplayName", ""}};
  }
  static bool Has(const std::vector<std::string>& users, const std::string& user) {
    return std::find(users.begin(), users.end(), user) != users.end();
  }

  std::shared_ptr<TManualClock> clock_;

 private:
  std::shared_ptr<TClock> savedClock_;
  std::unique_ptr<siptest::TClockPump> pump_;
  TSIPDestManagerHooks savedHooks_;
};

}  // namespace

TEST_F(SIPDestByCommand, ExtensionsByCommandRegisterAndTheSwitchStopsAndStartsTheManager) {
  siptest::TAutoRegistrar registrar(kServer);
  gSettings.SetSIPDestServerIP(kServer);
  gSettings.SetSIPDestServerPort(registrar.Port());

  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
  const std::shared_ptr<TSIPDestManager> first = SIPDestManagerThread();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SIPDestManager(), first) << "calls are not handed to the running manager";

  ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501")), OK());
  EXPECT_TRUE(WaitUntil([&] { return Has(registrar.RegisteredUsers(), "501"); }, 10s)) << "the added extension did not register";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Send("LISTTHSIPEXTENSIONS") == R"(<COUNT>1</COUNT><SIPEXT EXTENSION="501" STATUS="Registered"></SIPEXT>)";
      },
      10s))
      << Send("LISTTHSIPEXTENSIONS");

  size_t mark = registrar.Peer().Received().size();
  TXmlAttrs edit = {{"OldExtension", "501"}, {"NewExtension", "502"}, {"SIPPassword", "pw"},
                    {"SIPLocalPort", std::to_string(FreeUdpPort(kAgent))}, {"SIPAuthorizationName", ""},
                    {"SIPDisplayName", ""}};
  ASSERT_EQ(Send("EDITTHSIPEXTENSION", edit), OK());
  EXPECT_TRUE(WaitUntil([&] { return Has(registrar.RegisteredUsers(mark), "502"); }, 10s)) << "the edited extension did not register";

  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "FALSE"}}), OK());
  EXPECT_EQ(SIPDestManagerThread(), nullptr);
  EXPECT_EQ(SIPDestManager(), nullptr);
  EXPECT_TRUE(first->finished()) << "the stopped manager's thread still runs";
  // The PCM commands refuse at once while no manager runs.
  EXPECT_EQ(Zone("DEFAULTPCMZONE", {{"ZONEID", "03"}}),
            ZoneReply("DEFAULTPCMZONE", StatusError(kPCMErrSIPDest, kPCMMsgSIPDestOff)));

  mark = registrar.Peer().Received().size();
  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
  ASSERT_NE(SIPDestManagerThread(), nullptr);
  EXPECT_NE(SIPDestManagerThread(), first);
  EXPECT_TRUE(WaitUntil([&] { return Has(registrar.RegisteredUsers(mark), "502"); }, 10s))
      << "the new manager did not load the extension from the table";

  ASSERT_EQ(Send("DELETETHSIPEXTENSION", {{"EXTENSION", "502"}}), OK());
  EXPECT_EQ(Send("LISTTHSIPEXTENSIONS"), "<COUNT>0</COUNT>");
  EXPECT_TRUE(SIPDestManagerThread()->GetSIPList().empty());
}

// The switch answers once the new manager has read the table and started
// its agents: an extension added by the very next command then runs once,
// not once from the table and once from the add. A long table keeps the
// load busy while the switch's answer travels.
TEST_F(SIPDestByCommand, AnExtensionAddedRightAfterTheSwitchRunsOnce) {
  siptest::TAutoRegistrar registrar(kServer);
  gSettings.SetSIPDestServerIP(kServer);
  gSettings.SetSIPDestServerPort(registrar.Port());
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i)
    raw_->Exec("insert into siplocaloutext(sipextension,sippassword,siplocalport,sipauthname,sipdisplayname,"
               "usedefaultsipserver) values ('" + std::to_string(700 + i) + "','pw'," +
               std::to_string(FreeUdpPort(kAgent)) + ",'','',1)");
  for (int round = 0; round < 3; ++round) {
    const std::string ext = std::to_string(601 + round);
    SCOPED_TRACE(ext);
    ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
    const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->Loaded()) << "the switch answered before the manager read its table";
    ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt(ext)), OK());
    const TSIPDestListExt list = m->GetSIPList();
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const TSIPDestExtensionExt& e) { return e.extension == ext; }),
              1);
    EXPECT_EQ(list.size(), static_cast<size_t>(kRows + round + 1));
    ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "FALSE"}}), OK());
  }
}

// UPLOADTOPCM calls the PCM unit's trunk extension from the sending
// extension added by command.
TEST_F(SIPDestByCommand, PCMZoneCommandCallsTheTrunkThroughTheManager) {
  if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  const std::string server = "127.0.17.41";
  const uint16_t port = FreeUdpPort(server);
  gSettings.SetSIPDestServerIP(server);
  gSettings.SetSIPDestServerPort(port);
  gSettings.SetPCMTrunkExt("700");
  gSettings.SetPCMSpeakers(false);
  TUdpCapture media(0, "127.0.0.1");
  TSippRunner sipp("destination.xml", {{"DESTS", "700"}, {"MEDIAPORT", std::to_string(media.Port())}},
                   {"-i", server, "-p", std::to_string(port), "-m", "2"},
                   std::filesystem::path(gAppDir()) / "sipp-pcm");
  std::this_thread::sleep_for(300ms);  // sipp binds its port

  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
  ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501")), OK());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Send("LISTTHSIPEXTENSIONS") == R"(<COUNT>1</COUNT><SIPEXT EXTENSION="501" STATUS="Registered"></SIPEXT>)";
      },
      10s))
      << sipp.Messages();

  std::string entries = XmlElement("DEVICE", {{"ZONECODE", "12"}}) + XmlElement("DEVICE", {{"ZONECODE", "7"}});
  EXPECT_EQ(Zone("UPLOADTOPCM", {{"ZONECOUNT", "2"}, {"ZONEID", "05"}}, entries),
            ZoneReply("UPLOADTOPCM", StatusOK()));
  ASSERT_EQ(sipp.Wait(30s), 0) << sipp.Output() << sipp.Messages();
  EXPECT_NE(sipp.Messages().find("INVITE sip:700@"), std::string::npos) << sipp.Messages();
}
