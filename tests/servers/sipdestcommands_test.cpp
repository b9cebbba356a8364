// The sending role of SIP telephony driven by commands over the web app
// server, with the real SIP destination manager behind them: sending
// extensions kept by command register with a registrar on loopback, the
// switch stops and starts the manager, and a PCM zone command places its
// call through the manager to a trunk played by sipp and dials the zone
// into it before the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "core/thmessagelist.h"
#include "devices/devicecommandtest.h"
#include "sip/sipdestmanager.h"
#include "peers/realsippeers.h"
#include "peers/rtpcapture.h"
#include "peers/sipprunner.h"
#include "platform/globalaudioconversion.h"
#include "playback/rtptestutil.h"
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
  ASSERT_TRUE(WaitUntil([&] { return first->Loaded(); }, 60s)) << "the manager never read its table";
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

// The operator's window never learns a sending extension's password, so
// its edit sends an empty one: the extension must still register where the
// registrar asks for the stored password by digest.
TEST_F(SIPDestByCommand, AnExtensionEditedWithoutItsPasswordStillRegistersWithDigest) {
  if (!TKamailio::Available()) GTEST_SKIP() << "kamailio is not installed";
  const std::string kRegistrar = "127.0.17.7";
  const uint16_t port = FreeUdpPort(kRegistrar);
  TKamailio registrar(std::filesystem::path(gAppDir()) / "kamailio", kRegistrar, port, {{"501", "s3cret"}});
  gSettings.SetSIPDestServerIP(kRegistrar);
  gSettings.SetSIPDestServerPort(port);
  ASSERT_EQ(Send("ADDTHSIPEXTENSION", {{"SIPExtension", "501"}, {"SIPPassword", "s3cret"},
                                       {"SIPLocalPort", std::to_string(FreeUdpPort(kAgent))}, {"SIPAuthName", ""},
                                       {"SIPDisplayName", ""}}),
            OK());
  ASSERT_EQ(Send("EDITTHSIPEXTENSION", {{"OldExtension", "501"}, {"NewExtension", "501"}, {"SIPPassword", ""},
                                        {"SIPLocalPort", std::to_string(FreeUdpPort(kAgent))},
                                        {"SIPAuthorizationName", ""}, {"SIPDisplayName", "Bells"}}),
            OK());
  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
  EXPECT_TRUE(WaitUntil([&] { return registrar.Registered("501"); }, 20s)) << registrar.Log();
  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "FALSE"}}), OK());
}

// An extension added by the very next command after the switch runs once,
// not once from the table and once from the add, whether the add reaches
// the manager before or after it has read the table (the switch waits a
// while for the load, but a busy machine may outlast the wait). A long table
// keeps the load busy while the switch's answer travels.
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
    ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt(ext)), OK());
    ASSERT_TRUE(WaitUntil([&] { return m->Loaded(); }, 60s)) << "the manager never read its table";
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

  ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
  ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501")), OK());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Send("LISTTHSIPEXTENSIONS") == R"(<COUNT>1</COUNT><SIPEXT EXTENSION="501" STATUS="Registered"></SIPEXT>)";
      },
      10s))
      << Send("LISTTHSIPEXTENSIONS") << "\n" << sipp.Messages() << TTestLog::Joined(log_->StopAndRead());

  std::string entries = XmlElement("DEVICE", {{"ZONECODE", "12"}}) + XmlElement("DEVICE", {{"ZONECODE", "7"}});
  EXPECT_EQ(Zone("UPLOADTOPCM", {{"ZONECOUNT", "2"}, {"ZONEID", "05"}}, entries),
            ZoneReply("UPLOADTOPCM", StatusOK()));
  ASSERT_EQ(sipp.Wait(30s), 0) << sipp.Output() << sipp.Messages();
  EXPECT_NE(sipp.Messages().find("INVITE sip:700@"), std::string::npos) << sipp.Messages();
}

// UPLOADTOPCM end to end: the trunk answers, the zone's dial string goes
// into the call as telephone events (byte for byte, each "-" of its end as
// silence) or as the digit files' audio, and the sounds folder's test.wav
// follows in the same stream.
TEST_F(SIPDestByCommand, PCMZoneDigitsGoIntoTheAnsweredCallBeforeTheFile) {
  if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  const std::string server = "127.0.17.43";
  gSettings.SetSIPDestServerIP(server);
  gSettings.SetSIPDestRegInterval(3600);
  gSettings.SetPCMTrunkExt("700");
  gSettings.SetPCMSpeakers(false);

  const std::filesystem::path sounds = std::filesystem::path(gAppDir()) / "sounds";
  std::filesystem::create_directories(sounds / "dtmf");
  const std::vector<int16_t> file = TestTone(800, 8000);
  WritePCMWav(sounds / "test.wav", file, 8000);
  auto ulaw = [](const std::vector<int16_t>& samples) {
    const std::vector<uint8_t> b = EncodeULawBuffer(samples.data(), samples.size() * 2, 1.0);
    return std::string(b.begin(), b.end());
  };
  // One tone of its own per digit file (3 packets each), so a digit sent
  // out of order or twice shows in the stream.
  const std::string digitNames[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "star", "pound"};
  std::map<char, std::string> digitAudio;
  for (int i = 0; i < 12; ++i) {
    const std::vector<int16_t> tone = TestTone(480, 8000, 300.0 + 97.0 * i);
    WritePCMWav(sounds / "dtmf" / ("dtmf-" + digitNames[i] + ".wav"), tone, 8000);
    digitAudio["0123456789*#"[i]] = ulaw(tone);
  }

  struct TCase {
    const char* name;
    int dtmfFormat;
    std::vector<std::string> codes;
    std::string dial;
  };
  // In band each digit takes about 2 s; a short code keeps the call well
  // inside sipp's time limit.
  const TCase cases[] = {
      {"telephone events", 0, {"12", "7"}, "*05127#--"},
      {"in-band tones", 1, {"3"}, "*053#--"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetSIPDTMFFORMAT(c.dtmfFormat);
    const uint16_t port = FreeUdpPort(server);
    gSettings.SetSIPDestServerPort(port);
    TRtpCapture media;
    TSippRunner sipp("pcmtrunk.xml",
                     {{"DESTS", "700"}, {"MEDIAPORT", std::to_string(media.Port())}, {"EXPIRES", "3600"}},
                     {"-i", server, "-p", std::to_string(port), "-m", "2"},
                     std::filesystem::path(gAppDir()) / ("sipp-pcm-" + std::to_string(c.dtmfFormat)));

    ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "TRUE"}}), OK());
    ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501")), OK());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Send("LISTTHSIPEXTENSIONS") ==
                 R"(<COUNT>1</COUNT><SIPEXT EXTENSION="501" STATUS="Registered"></SIPEXT>)";
        },
        10s))
        << Send("LISTTHSIPEXTENSIONS") << "\n" << sipp.Messages() << TTestLog::Joined(log_->StopAndRead());

    std::string entries;
    for (const std::string& code : c.codes) entries += XmlElement("DEVICE", {{"ZONECODE", code}});
    EXPECT_EQ(Zone("UPLOADTOPCM", {{"ZONECOUNT", std::to_string(c.codes.size())}, {"ZONEID", "05"}}, entries),
              ZoneReply("UPLOADTOPCM", StatusOK()));
    // The caller hangs up once the file has gone out.
    ASSERT_EQ(sipp.Wait(40s), 0) << sipp.Output() << sipp.Messages();

    const std::vector<TRtpPacket> p = RtpPackets(media.Rtp());
    ASSERT_FALSE(p.empty()) << "no media reached the trunk";
    const std::vector<TCapturedDatagram> raw = media.Rtp().Datagrams();
    std::vector<TRtpPacket> filePart;
    if (c.dtmfFormat == 0) {
      const std::vector<TWirePacket> want = ExpectedEvents(c.dial, p[0].sequence, p[0].timestamp);
      ASSERT_GE(p.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(static_cast<uint8_t>(raw[i].data[1]), want[i].byte1);
        EXPECT_EQ(p[i].sequence, want[i].sequence);
        EXPECT_EQ(p[i].timestamp, want[i].timestamp);
        EXPECT_EQ(p[i].ssrc, p[0].ssrc);
        ASSERT_EQ(p[i].payload, want[i].payload);
      }
      filePart.assign(p.begin() + static_cast<long>(want.size()), p.end());
      ASSERT_FALSE(filePart.empty()) << "the file did not follow the digits";
      EXPECT_EQ(filePart[0].sequence, static_cast<uint16_t>(want.back().sequence + 1));
      EXPECT_EQ(filePart[0].timestamp, want.back().timestamp + 160);
      EXPECT_EQ(filePart[0].ssrc, p[0].ssrc);
      ExpectContinuousStream(filePart, 0, false);
    } else {
      // Lead-in, then per digit 500 ms of silence, its file and 100 ms of
      // silence; a "-" only waits.
      std::string want = Repeat(0xFF, 21 * 160);
      size_t digitPackets = 21;
      for (char d : c.dial) {
        if (!digitAudio.count(d)) continue;
        want += Repeat(0xFF, 25 * 160) + digitAudio[d] + Repeat(0xFF, 5 * 160);
        digitPackets += 25 + 3 + 5;
      }
      ASSERT_GE(p.size(), digitPackets);
      ExpectContinuousStream(p, 0, true);
      std::string sent;
      for (size_t i = 0; i < digitPackets; ++i) sent += p[i].payload;
      EXPECT_EQ(sent, want) << "the digit files did not go out in order";
      filePart.assign(p.begin() + static_cast<long>(digitPackets), p.end());
    }
    std::string sent;
    for (const TRtpPacket& f : filePart) sent += f.payload;
    EXPECT_EQ(sent, ulaw(file)) << "the file's audio did not follow the digits";

    ASSERT_EQ(Send("DELETETHSIPEXTENSION", {{"EXTENSION", "501"}}), OK());
    ASSERT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", "FALSE"}}), OK());
  }
}
