/*
 * Exercises the MAIN command group by sending request texts and comparing the reply, the in-memory
 * settings and the settings file afterwards. Requests take one of two roads: in-process through
 * Send, or over a connection made with StartServer, Connect and Ask. The tests share the global
 * gSettings and the file at SettingsFilePath(), so many of them set the values they depend on
 * first and take a Snapshot to tell what a command changed. SETOPTIONS requests start from one
 * full set of valid values, so a case names just what differs. The options carry login passwords
 * too, which is why hashing and login checks are tested along with them.
 */
#include "core/mainfunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/combinedcmdthread.h"
#include "core/globals.h"
#include "core/passwordhash.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "peers/programrunner.h"
#include "servers/webapptestutil.h"

namespace {

using namespace std::chrono_literals;

// The inner part of a reply to a command that succeeded and has nothing to report. The status here
// is the digit 0, unlike the letter O that GETCONFIGSETTINGS puts in its OSTATUS.
const std::string kMainOK = R"(<STATUS OSTATUS="0"></STATUS>)";

// The 17 SETOPTIONS values in the order the options window sends them, with
// the given ones replaced.
TXmlAttrs Options(const std::map<std::string, std::string>& changes = {}) {
  // These defaults switch login on and carry both passwords, so an unchanged request is accepted
  // even when no password is stored. The web service is off, so a test that wants a listener has
  // to ask for it.
  TXmlAttrs attrs = {
      {"ENABLELOGGING", "True"},      {"EXTENDEDLOGGING", "False"},
      {"INTERCOMBUFFERSIZE", "12000"}, {"WEBAPPSERVERENABLED", "False"},
      {"WEBAPPSERVERPORT", "17400"},   {"THWEBSECURITYLEVEL", "2"},
      {"NOTIFSHOWBAR", "False"},       {"NOTIFUSEGRADIENT", "False"},
      {"TIMERPRECISION", "4"},         {"CLOCK24", "True"},
      {"THWEBSECURITYSERVERLIST", "console.school.test"},
      {"ENABLELOGIN", "True"},         {"ADMINUSER", "boss"},
      {"ADMINPASSWORD", "new-admin"},  {"ENABLEUSERLOGIN", "True"},
      {"USERUSER", "clerk"},           {"USERPASSWORD", "new-user"},
  };
  for (auto& [name, value] : attrs) {
    // Values are replaced in place, which keeps the sending order. A name in changes that is not
    // among the attributes is dropped silently, so a misspelt one leaves the default request.
    auto it = changes.find(name);
    if (it != changes.end()) value = it->second;
  }
  return attrs;
}

// Builds the complete SETOPTIONS request; with no argument it sends the defaults as they stand.
std::string SetOptions(const std::map<std::string, std::string>& changes = {}) {
  return AppRequest("MAIN", "SETOPTIONS", Options(changes));
}

// The value of key in the settings file ("<none>" when it has no such key).
std::string IniValue(const std::string& key) {
  std::istringstream in(ReadFileText(SettingsFilePath()));
  // The key has to start the line and be followed directly by "=", so a longer key that merely
  // contains it is passed over. For IntercomBufferSize=12000 the cut comes after 18 + 1 characters
  // and leaves 12000. Sections are ignored and the first match wins.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  // A separate text for a missing key lets a test tell it from a key stored with an empty value.
  return "<none>";
}

// Send needs no running server, so tests that use it alone skip StartServer. Tests that call Ask
// need a connection first.
class MainCommands : public TWebAppTest {
 protected:
  // The in-process road, as the options window sends them.
  static std::string Send(const std::string& request) { return SendAppCommand(request, 20s); }
};

TEST_F(MainCommands, RoutedInProcessWhileWebClientIsNot) {
  EXPECT_EQ(Send(AppRequest("MAIN", "PINGSERVER")), AppReply("MAIN", "PINGSERVER", kMainOK));
  // PINGSERVER answers with the same bare OK that the WEBCLIENT command gets below, so it can't
  // prove that MAIN is handled here. LOGINREQUIRED in this reply does.
  EXPECT_EQ(Send(AppRequest("MAIN", "REQUIRELOGIN")),
            AppReply("MAIN", "REQUIRELOGIN", StatusAnswer("LOGINREQUIRED", "FALSE")));
  EXPECT_EQ(Send(AppRequest("WEBCLIENT", "LISTSOUNDFILES")), AppReply("WEBCLIENT", "LISTSOUNDFILES", kMainOK));
}

TEST_F(MainCommands, GetConfigSettingsReportsEverySettingInItsPlace) {
  // The settings get values of their own before the question is asked, so an attribute filled from
  // the wrong setting shows up as a wrong number or text.
  gSettings.SetScheduledAudioUDPPort(17999);
  gSettings.SetSIPDestServerPort(5099);
  gSettings.SetUseEarlyMedia(true);
  gSettings.SetBarixLiveRDPPort(4555);
  gSettings.SetEnablePhone(true);
  gSettings.SetDAPassword("da-secret");
  gSettings.SetSIPDestOutboundProxy("proxy \"a\" & b");
  // These three are plain globals outside gSettings, so a settings snapshot does not cover them.
  gDigitalAcousticsEnabled = true;
  SIPAllowAllExt = true;
  DATransferType = 3;
  StartServer();
  auto c = Connect();
  const std::string reply = Ask(*c, AppRequest("MAIN", "GETCONFIGSETTINGS"));
  // Reset as soon as the reply is in and before the first ASSERT, because a failing ASSERT leaves
  // the test at once and would hand the changed globals to the tests after it.
  gDigitalAcousticsEnabled = false;
  SIPAllowAllExt = false;
  DATransferType = 0;

  const TXmlMessage parsed(reply);
  // Child(2) below needs a third child, so the count is asserted first, and the whole reply is
  // printed when it is wrong.
  ASSERT_EQ(parsed.ChildCount(), 3u) << reply;
  const TXmlElementView r = parsed.Child(2);
  ASSERT_EQ(r.Name(), "REPLY");
  // Consoles read these by position: names and order are the contract.
  const std::string expectedNames =
      "OSTATUS REGVERSION SOUNDDEVICETYPE SOUNDDEVICE AUTOSTART ENABLENETWORKAUDIO ENABLEPCCLIENTS ENABLEBARIX "
      "SERVERPORT ENABLEPAGINGSTATION PAGINGSTATIONLISTENPORT PAGINGSTATIONUDPPORT SCHEDULEDAUDIOPORT "
      "INTERCOMUDPPORT USETCP ENABLELOGGING EXTENDEDLOGGING BARIXUSETCP BARIXTCPPORT BARIXUDPPORT "
      "PCCLIENTCOMMANDPORT CONFIGLOCATION USEMEDIAPLAYER ENABLESOUNDCARD INTERCOMBUFFERSIZE BARIXUDPPING "
      "SOUNDDEVICENAME ENABLEUSBRELAYCONTROLLER USBRELAYCONTROLLERTYPE ENABLEPHONE W2DEVICENUMBER W2SERIALNUMBER "
      "W2CALLNUMBER W2PHONENUMBER W2CONWAITTIME W2CONWAITSECS W2PLAYWAVSECS W2HANGUP W2WAITDIALTONE "
      "ENABLEMULTIPLEUSBRELAYS BARIXFORMAT BARIXBITRATE BARIXUSERDP BARIXRDPPORT WEBAPPSERVERENABLED "
      "WEBAPPSERVERPORT WEBAPPSERVERLOCAL ENABLESIP SIPSERVERIP SIPSERVERPORT NOTIFSHOWBAR NOTIFENABLESIP "
      "NOTIFBARIXUSEDEFAULT NOTIFBARIXUSETCP NOTIFBARIXTCPPORT NOTIFBARIXUDPPORT SIPPCUSERTP SIPPCUDPPORT "
      "SIPPCRTPPORT SIPBARIXUSERTP SIPBARIXUDPPORT SIPBARIXRTPPORT SIPDELAY ENABLEMULTIPLESOUNDCARDS SIPPREDELAY "
      "SIPPOSTDELAY SIPPACKETSIZE ENABLESIPDEST ENABLEMULTICAST SIPDESTSERVERIP SIPDESTPORT BARIXPAGEPORT "
      "TIMERPRECISION ENABLEDIGITALACOUSTICS DAINTERFACE DAUSERNAME DAPASSWORD DAIPADDRESS DAPORT SIPDomain "
      "SIPDestDomain CLOCK24 ENABLEADPAGING ADPLAYSOUNDEXT ADPLAYSOUNDPAGING ADSOUNDEXT ADSOUNDPAGING "
      "SIPBARIXFORMAT SIPBARIXPCMPORT ENABLECISCO AUTHENTICATIONMODE AUTHENTICATIONPORT THWEBSECURITYLEVEL "
      "THWEBSECURITYSERVERLIST ADTIMEOUTSECS ENABLEANETD RESCANSOUNDCARDS SIPDESTDONTREGISTER ENABLESCHEDULER "
      "DATIME DATRANSFERTYPE STARTINGRTPPORT MULTICASTPACKETLENGTH SIPSENDRTCP BARIXFLUSHBUFFER BARIXPACKETSIZE "
      "BARIXLIVEFORMAT BARIXLIVEBITRATE BARIXLIVEUSERDP BARIXLIVERDPPORT BARIXLIVEFLUSHBUFFER BARIXLIVEPACKETSIZE "
      "SIPDTMFFORMAT BARIXSENDUDPIFPINGFAILS SIPUSEEARLYMEDIA SIPUSECOMPACTHEADERS SIPDESTUSECOMPACTHEADERS "
      "ENABLESTECH SIPALLOWALLEXT SIPDestRegInterval SIPNotifStopCode SIPNotifHangUp PCMZoneCount PCMTrunkExt "
      "PCMSpeakers ClientPCNotifUseUDP SIPPageTimeout SIPCodeTimeout SIPDestOutboundProxy";
  std::string names;
  // Joining the names with single spaces lets one comparison cover their number, order and
  // spelling, including the mixed-case ones such as SIPDomain.
  for (std::size_t i = 0; i < r.AttrCount(); ++i) names += (i ? " " : "") + r.AttrName(i);
  EXPECT_EQ(names, expectedNames);

  // Spot checks of how values are written. Switches come in more than one form: AUTOSTART is a
  // word, while ENABLEPHONE is -1 for on and ENABLEUSBRELAYCONTROLLER 0 for off. OSTATUS is the
  // letter O.
  struct Case {
    const char* attr;
    std::string value;
  } cases[] = {
      {"OSTATUS", "O"},
      {"REGVERSION", "2"},
      {"AUTOSTART", "True"},                 // written with words
      {"ENABLEPHONE", "-1"},                 // written as a number
      {"ENABLEUSBRELAYCONTROLLER", "0"},
      {"SERVERPORT", "17344"},
      {"SCHEDULEDAUDIOPORT", "17999"},       // settings whose key differs
      {"SIPDESTPORT", "5099"},
      {"SIPUSEEARLYMEDIA", "-1"},
      {"BARIXLIVERDPPORT", "4555"},
      {"W2DEVICENUMBER", "0"},
      {"WEBAPPSERVERLOCAL", "false"},        // fixed texts
      {"SIPBARIXUSERTP", "FALSE"},
      {"ENABLEDIGITALACOUSTICS", "-1"},      // values outside the settings file
      {"SIPALLOWALLEXT", "True"},
      {"DATRANSFERTYPE", "3"},
      {"DAPASSWORD", ""},                    // never handed out
      {"SIPDestOutboundProxy", "proxy \"a\" & b"},
      {"ADSOUNDEXT", gAppDir() + "sounds/pagetone.wav"},
  };
  // The trace names the attribute, since a failure inside the loop would otherwise not say which
  // case it belongs to.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attr);
    EXPECT_EQ(r.AttrByName(k.attr), k.value);
  }
}

TEST_F(MainCommands, SetOptionsAppliesEveryValueAndSavesThem) {
  EXPECT_EQ(Send(SetOptions()), AppReply("MAIN", "SETOPTIONS", kMainOK));
  // One copy of the settings serves all the checks below, and it is the reference for the reload
  // from the file further down.
  const TServerSettings::Values v = gSettings.Snapshot();
  EXPECT_TRUE(v.EnableLogging);
  EXPECT_FALSE(v.ExtendedLogging);
  EXPECT_EQ(v.IntercomBufferSize, 12000);
  EXPECT_FALSE(v.WebAppServerEnabled);
  EXPECT_EQ(v.WebAppServerPort, 17400);
  EXPECT_EQ(v.THWebSecurityLevel, 2);
  EXPECT_FALSE(v.NotifShowBar);
  EXPECT_FALSE(v.NotifUseGradient);
  EXPECT_EQ(v.TimerPrecision, 4);
  EXPECT_TRUE(v.Clock24);
  EXPECT_EQ(v.THWebSecurityServerList, "console.school.test");
  EXPECT_TRUE(v.EnableLogin);
  EXPECT_EQ(v.AdminUser, "boss");
  // What is stored is a hash, so it can't be compared with the text that was sent; VerifyPassword
  // checks the text against it.
  EXPECT_TRUE(VerifyPassword(v.AdminPassword, "new-admin"));
  EXPECT_TRUE(v.EnableUserLogin);
  EXPECT_EQ(v.UserUser, "clerk");
  EXPECT_TRUE(VerifyPassword(v.UserPassword, "new-user"));

  // The file holds the same, the passwords only as hashes.
  const std::string ini = ReadFileText(SettingsFilePath());
  EXPECT_EQ(ini.find("new-admin"), std::string::npos);
  EXPECT_EQ(ini.find("new-user"), std::string::npos);
  EXPECT_EQ(IniValue("AdminPassword"), v.AdminPassword);
  EXPECT_EQ(IniValue("IntercomBufferSize"), "12000");
  EXPECT_EQ(IniValue("THWebSecurityServerList"), "console.school.test");
  // Memory goes back to the defaults before loading, so equality with v afterwards shows that the
  // values came from the file and were not just left over.
  SetDefaultSettings();
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  EXPECT_EQ(gSettings.Snapshot(), v);

  // The options window gets the passwords back empty: sending them so keeps them.
  EXPECT_EQ(Send(SetOptions({{"ADMINPASSWORD", ""}, {"USERPASSWORD", ""}, {"INTERCOMBUFFERSIZE", "4000"}})),
            AppReply("MAIN", "SETOPTIONS", kMainOK));
  // The stored text itself is compared, which is stricter than verifying the password: the old
  // hash has to stay untouched. The buffer size of 4000 shows that the rest of the same request
  // was applied.
  EXPECT_EQ(gSettings.AdminPassword(), v.AdminPassword);
  EXPECT_EQ(gSettings.UserPassword(), v.UserPassword);
  EXPECT_EQ(gSettings.IntercomBufferSize(), 4000);

  // User names and the address list are read as the window reads its
  // fields; a password keeps its blanks.
  EXPECT_EQ(Send(SetOptions({{"ADMINUSER", " chief "},
                             {"ADMINPASSWORD", " pw "},
                             {"USERUSER", "\tdesk "},
                             {"THWEBSECURITYSERVERLIST", " console.school.test "}})),
            AppReply("MAIN", "SETOPTIONS", kMainOK));
  EXPECT_EQ(gSettings.AdminUser(), "chief");
  EXPECT_EQ(gSettings.UserUser(), "desk");
  EXPECT_EQ(gSettings.THWebSecurityServerList(), "console.school.test");
  EXPECT_TRUE(VerifyPassword(gSettings.AdminPassword(), " pw "));
  // The password without its blanks has to fail, otherwise the check above would also pass if
  // blanks were cut off on both sides.
  EXPECT_FALSE(VerifyPassword(gSettings.AdminPassword(), "pw"));
}

TEST_F(MainCommands, SetOptionsWithABadValueChangesNothing) {
  // Writes a file first, so there is content to compare with after each refused request.
  SaveServerSettings();
  StartServer();
  auto c = Connect();
  const std::string bufferRefused = StatusError(kMainErrIntercomBufferSize, kMainMsgIntercomBufferSize);
  // Builds the expected status for a switch that can't be converted to a Boolean; the message
  // quotes the text as it was sent, even when it is empty.
  auto failed = [](const std::string& message) {
    return StatusError(kWebErrCommand, "WARNING: Error processing command in TollHarbinger - " + message);
  };
  // The sizes 3999 and 50001 lie one step outside the accepted range of 4000 to 50000. A line
  // break matters because the file holds one key per line: "boss\nEnableLogin=0" would add a line
  // of its own that reads as another setting. The bytes c2 a0 are a no-break space in UTF-8 and
  // count as blank, so a name made of them is refused like an empty one.
  struct Case {
    const char* name;
    std::string request;
    std::string inner;
  } cases[] = {
      {"buffer below the range", SetOptions({{"INTERCOMBUFFERSIZE", "3999"}}), bufferRefused},
      {"buffer above the range", SetOptions({{"INTERCOMBUFFERSIZE", "50001"}}), bufferRefused},
      {"buffer not a number", SetOptions({{"INTERCOMBUFFERSIZE", "12k"}}), bufferRefused},
      {"buffer missing", AppRequest("MAIN", "SETOPTIONS", TXmlAttrs{{"A", "1"}, {"B", "0"}}), bufferRefused},
      {"logging switch unreadable", SetOptions({{"ENABLELOGGING", "maybe"}}),
       failed("'maybe' is not a valid Boolean value")},
      {"extended logging switch unreadable", SetOptions({{"EXTENDEDLOGGING", ""}}),
       failed("'' is not a valid Boolean value")},
      {"no parameters", AppRequest("MAIN", "SETOPTIONS"), ""},
      // Texts the settings file cannot hold are refused, never dropped
      // behind an OK: the caller would think his password set.
      {"password read from a file", SetOptions({{"ADMINPASSWORD", "new-admin\n"}}),
       StatusError(kMainErrOptionText, "WARNING: The administrator's password can not hold a line break")},
      {"user's password with a carriage return", SetOptions({{"USERPASSWORD", "a\rb"}}),
       StatusError(kMainErrOptionText, "WARNING: The user's password can not hold a line break")},
      {"user name with a line break", SetOptions({{"ADMINUSER", "boss\nEnableLogin=0"}}),
       StatusError(kMainErrOptionText, "WARNING: The administrator's user name can not hold a line break")},
      {"host list with a line break", SetOptions({{"THWEBSECURITYSERVERLIST", "a\nEnableLogin=0"}}),
       StatusError(kMainErrOptionText, "WARNING: The allowed host list can not hold a line break")},
      {"administrator of blanks", SetOptions({{"ADMINUSER", " \xc2\xa0\t"}}),
       StatusError(kMainErrOptionText, "WARNING: The administrator's user name can not be blank")},
      {"user of no-break spaces", SetOptions({{"USERUSER", "\xc2\xa0\xc2\xa0"}}),
       StatusError(kMainErrOptionText, "WARNING: The user's user name can not be blank")},
  };
  // Taken once for the whole loop, as no case may change anything. A value that slips through in
  // one case therefore fails the following ones as well.
  const TServerSettings::Values before = gSettings.Snapshot();
  const std::string file = ReadFileText(SettingsFilePath());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string reply = Ask(*c, k.request);
    // An empty inner marks the case where just the error code is checked and not the full text of
    // the reply.
    if (k.inner.empty())
      EXPECT_NE(reply.find("CODE=\"-3002\""), std::string::npos) << reply;
    else
      EXPECT_EQ(reply, AppReply("MAIN", "SETOPTIONS", k.inner));
    EXPECT_EQ(gSettings.Snapshot(), before);
    EXPECT_EQ(ReadFileText(SettingsFilePath()), file);
  }
  // The boundaries themselves are accepted.
  for (const char* size : {"4000", "50000"}) {
    SCOPED_TRACE(size);
    // Login is switched off because no password is sent with it, and switching it on without a
    // stored one is refused. That leaves the size to decide the outcome.
    EXPECT_EQ(Ask(*c, SetOptions({{"INTERCOMBUFFERSIZE", size}, {"ENABLELOGIN", "False"}, {"ADMINPASSWORD", ""}})),
              AppReply("MAIN", "SETOPTIONS", kMainOK));
    EXPECT_EQ(IniValue("IntercomBufferSize"), size);
  }
}

TEST_F(MainCommands, SetOptionsKeepsEachValueItCannotRead) {
  // Each of these values differs from what Options() sends: 17351 against 17400, level 1 against
  // 2, precision 1 against 4, and the three switches are reversed. A kept value can thus be told
  // from an applied one.
  gSettings.SetWebAppServerPort(17351);
  gSettings.SetTHWebSecurityLevel(1);
  gSettings.SetClock24(false);
  gSettings.SetTimerPrecision(1);
  gSettings.SetNotifShowBar(true);
  gSettings.SetEnableLogin(false);
  // Login may only be switched on once the administrator has a password.
  gSettings.SetAdminPassword(HashPassword("stored"));
  // Unlike the buffer size and the logging switches, these options do not fail the request when
  // unreadable: the reply is OK and the old value stays. 70000 is beyond the highest port, 65535,
  // and port 0 is turned down too. "yes" and "on" are not read as switches.
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    // Runs after the request has been sent and reads gSettings at that moment, not when the table
    // is built.
    std::function<bool()> kept;
  } cases[] = {
      {"port not a number", {{"WEBAPPSERVERPORT", "web"}}, [] { return gSettings.WebAppServerPort() == 17351; }},
      {"port out of range", {{"WEBAPPSERVERPORT", "70000"}}, [] { return gSettings.WebAppServerPort() == 17351; }},
      {"port zero", {{"WEBAPPSERVERPORT", "0"}}, [] { return gSettings.WebAppServerPort() == 17351; }},
      {"level not a number", {{"THWEBSECURITYLEVEL", "high"}}, [] { return gSettings.THWebSecurityLevel() == 1; }},
      {"level out of range", {{"THWEBSECURITYLEVEL", "256"}}, [] { return gSettings.THWebSecurityLevel() == 1; }},
      {"clock unreadable", {{"CLOCK24", "yes"}}, [] { return !gSettings.Clock24(); }},
      {"precision unreadable", {{"TIMERPRECISION", "1.5"}}, [] { return gSettings.TimerPrecision() == 1; }},
      {"bar switch unreadable", {{"NOTIFSHOWBAR", "x"}}, [] { return gSettings.NotifShowBar(); }},
      {"login switch unreadable", {{"ENABLELOGIN", "on"}}, [] { return !gSettings.EnableLogin(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const TServerSettings::Values before = gSettings.Snapshot();
    std::map<std::string, std::string> changes = k.changes;
    // Inserting into a map leaves existing entries alone, so a case that names a password itself
    // would keep it.
    changes.insert({{"ADMINPASSWORD", ""}, {"USERPASSWORD", ""}});  // no hashing needed here
    EXPECT_EQ(Send(SetOptions(changes)), AppReply("MAIN", "SETOPTIONS", kMainOK));
    EXPECT_TRUE(k.kept());
    // The readable values of the same request are applied.
    EXPECT_EQ(gSettings.IntercomBufferSize(), 12000);
    // Each request applies its readable values, so the old ones have to be put back. Without this
    // the first case would leave level 2 behind, and the level cases, which expect 1, would fail.
    gSettings.Apply(before);
  }
}

// The options hold until the program stops; the reply says they were not
// saved, and why.
TEST_F(MainCommands, SetOptionsReportsASettingsFileItCannotWrite) {
  // A folder where the settings file belongs cannot be replaced by a file.
  std::filesystem::create_directories(SettingsFilePath() + "/inside");
  // The reply is an error although the options were accepted, and it carries the reason that
  // saving gave, path included.
  const std::string reply = Send(SetOptions());
  EXPECT_EQ(reply, AppReply("MAIN", "SETOPTIONS",
                            StatusError(kMainErrOptionsNotSaved, std::string(kMainMsgOptionsNotSaved) +
                                                                     ": not saved: " + SettingsFilePath() +
                                                                     " cannot be read (not a regular file) and "
                                                                     "would be lost")));
  // The new size is in effect in memory even though nothing reached the disk.
  EXPECT_EQ(gSettings.IntercomBufferSize(), 12000);
  // Switching the scheduler saves the settings too, so it runs into the same folder and has to
  // report an error instead of OK.
  EXPECT_NE(Send(AppRequest("MAIN", "TOGGLESCHEDULERACTIVE", TXmlAttrs{{"ENABLEPHONE", "FALSE"}}))
                .find(R"(OSTATUS="E" CODE="-3001")"),
            std::string::npos);
}

TEST_F(MainCommands, SetOptionsSwitchesTheWebService) {
  // The service listens on the port the request names.
  TWebAppServerOptions defaults;
  defaults.bindAddress = "127.0.0.1";
  // Set before the first request, because SETOPTIONS is what starts the service here, and the test
  // wants it on the loopback address.
  SetWebAppServerDefaults(defaults);
  gSettings.SetEnableLogin(false);
  const uint16_t port = FreeLoopbackPort();
  const std::string on = SetOptions({{"WEBAPPSERVERENABLED", "True"},
                                     {"WEBAPPSERVERPORT", std::to_string(port)},
                                     {"THWEBSECURITYLEVEL", "1"},
                                     {"ENABLELOGIN", "False"}});
  EXPECT_EQ(Send(on), AppReply("MAIN", "SETOPTIONS", kMainOK));
  // This copy keeps the server object alive after the global pointer is cleared, so its state can
  // still be asked for once the service has been switched off.
  std::shared_ptr<TBellWebAppServer> server = gWebAppServer();
  // Asserted, because the next line would otherwise use a null pointer.
  ASSERT_TRUE(server && server->IsRunning());
  EXPECT_EQ(server->Port(), port);
  EXPECT_EQ(IniValue("WebAppServerEnabled"), "1");
  EXPECT_EQ(IniValue("WebAppServerPort"), std::to_string(port));

  // A new port of a running service is stored; the listener stays where it is.
  const uint16_t port2 = FreeLoopbackPort();
  TFramedTestClient remote(port);
  // The service greets each new connection. The greeting has to be read first, or it would be
  // taken for the answer to the next request.
  ASSERT_EQ(remote.Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  EXPECT_EQ(AskFor(remote, SetOptions({{"WEBAPPSERVERENABLED", "True"},
                                       {"WEBAPPSERVERPORT", std::to_string(port2)},
                                       {"THWEBSECURITYLEVEL", "1"},
                                       {"ENABLELOGIN", "False"}})),
            AppReply("MAIN", "SETOPTIONS", kMainOK));
  // The same object as before, so the service was not restarted. From here the file names port2
  // while the listener is still on port.
  EXPECT_EQ(gWebAppServer(), server);
  EXPECT_EQ(IniValue("WebAppServerPort"), std::to_string(port2));

  // A remote client switching the service off still gets its answer, then
  // the service closes every connection, its own included.
  TFramedTestClient bystander(port, "127.0.0.2");
  ASSERT_EQ(bystander.Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  EXPECT_EQ(AskFor(remote, SetOptions({{"WEBAPPSERVERENABLED", "False"},
                                       {"WEBAPPSERVERPORT", std::to_string(port)},
                                       {"ENABLELOGIN", "False"}})),
            AppReply("MAIN", "SETOPTIONS", kMainOK));
  // The global pointer is already empty when the answer arrives, but the server may still be
  // winding down, which is why its running state is waited for below.
  EXPECT_EQ(gWebAppServer(), nullptr);
  EXPECT_TRUE(remote.IsClosedByPeer());
  EXPECT_TRUE(bystander.IsClosedByPeer());
  EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }, 10s));
  EXPECT_EQ(IniValue("WebAppServerEnabled"), "0");

  // On again from the options window, and off again.
  EXPECT_EQ(Send(on), AppReply("MAIN", "SETOPTIONS", kMainOK));
  ASSERT_NE(gWebAppServer(), nullptr);
  // The second start uses the same port number, so the greeting here also shows that the first
  // listener had let go of it.
  TFramedTestClient again(port);
  EXPECT_EQ(again.Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  EXPECT_EQ(Send(SetOptions({{"WEBAPPSERVERENABLED", "False"}})), AppReply("MAIN", "SETOPTIONS", kMainOK));
  EXPECT_EQ(gWebAppServer(), nullptr);
  EXPECT_TRUE(again.IsClosedByPeer());
}

TEST_F(MainCommands, UserLogin) {
  const std::string adminHash = HashPassword("s3cret");
  const std::string userHash = HashPassword("op-pass");
  // With login off, even an unknown name gets ADMIN. Names are trimmed, no-break spaces included,
  // but stay case-sensitive. Passwords are taken exactly as typed, so "s3cret " with its trailing
  // blank is wrong. An account whose stored password is empty or not a hash can't be entered at
  // all.
  struct Case {
    const char* name;
    bool enableLogin;
    std::string adminPassword;  // stored
    bool enableUserLogin;
    std::string user, password;  // sent
    const char* access;
  } cases[] = {
      {"login off lets anyone in", false, adminHash, true, "nobody", "x", "ADMIN"},
      {"administrator", true, adminHash, true, "admin", "s3cret", "ADMIN"},
      {"wrong password", true, adminHash, true, "admin", "s3cret ", "NONE"},
      {"name is case-sensitive", true, adminHash, true, "Admin", "s3cret", "NONE"},
      {"operator", true, adminHash, true, "op", "op-pass", "USER"},
      {"operator while operator login is off", true, adminHash, false, "op", "op-pass", "NONE"},
      {"empty stored password is no account", true, "", false, "admin", "", "NONE"},
      {"a clear stored value matches nothing", true, "s3cret", false, "admin", "s3cret", "NONE"},
      {"name typed with blanks around it", true, adminHash, true, " admin\t", "s3cret", "ADMIN"},
      {"operator name typed with a no-break space", true, adminHash, true, "op\xc2\xa0", "op-pass", "USER"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // All six login settings are written for each case, so no case depends on the one before it.
    gSettings.SetEnableLogin(k.enableLogin);
    gSettings.SetAdminUser("admin");
    // Goes straight into memory without a save, so a clear text stays clear here and the case for
    // it is really tested.
    gSettings.SetAdminPassword(k.adminPassword);
    gSettings.SetEnableUserLogin(k.enableUserLogin);
    gSettings.SetUserUser("op");
    gSettings.SetUserPassword(userHash);
    EXPECT_EQ(Send(AppRequest("MAIN", "USERLOGIN", TXmlAttrs{{"USERNAME", k.user}, {"PASSWORD", k.password}})),
              AppReply("MAIN", "USERLOGIN", StatusAnswer("USERACCESS", k.access)));
    EXPECT_EQ(Send(AppRequest("MAIN", "REQUIRELOGIN")),
              AppReply("MAIN", "REQUIRELOGIN", StatusAnswer("LOGINREQUIRED", k.enableLogin ? "TRUE" : "FALSE")));
  }
  // A name an older build stored with a no-break space after it is still
  // the name its owner types.
  gSettings.SetEnableLogin(true);
  gSettings.SetAdminPassword(adminHash);
  gSettings.SetAdminUser("admin\xc2\xa0");
  // The stored name has to be trimmed as well as the typed one, otherwise this owner could no
  // longer log in.
  EXPECT_STREQ(UserAccessText(CheckUserLogin("admin", "s3cret")), "ADMIN");
}

TEST_F(MainCommands, PasswordsAreKeptOnlyAsHashes) {
  // An older file with the passwords in the clear is rewritten at once.
  WriteFileText(SettingsFilePath(), "[Main]\nVersion=2\nEnableLogin=1\nAdminUser=admin\nAdminPassword=old-admin\n"
                                    "EnableUserLogin=1\nUserUser=op\nUserPassword=old-user\n");
  // Loading does both steps: it hashes the passwords in memory and writes the file again. No save
  // is called before the file is read back.
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  std::string ini = ReadFileText(SettingsFilePath());
  // Both clear passwords start with "old-", so one search covers them.
  EXPECT_EQ(ini.find("old-"), std::string::npos) << ini;
  EXPECT_EQ(IniValue("AdminPassword"), gSettings.AdminPassword());
  EXPECT_TRUE(IsPasswordHash(gSettings.AdminPassword()));
  EXPECT_TRUE(IsPasswordHash(gSettings.UserPassword()));
  // The wrong password is the operator's own, which shows that a password is valid only together
  // with its name. The last case sends the stored hash as the password and gets nothing for it.
  struct Case {
    const char* name;
    std::string user, password;
    const char* access;
  } cases[] = {
      {"right", "admin", "old-admin", "ADMIN"},
      {"wrong", "admin", "old-user", "NONE"},
      {"empty", "admin", "", "NONE"},
      {"operator", "op", "old-user", "USER"},
      {"the hash itself is not the password", "admin", gSettings.AdminPassword(), "NONE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(UserAccessText(CheckUserLogin(k.user, k.password)), k.access);
  }

  // A value set in memory in the clear is saved, and kept from then on, hashed.
  gSettings.SetUserPassword("typed-in");
  SaveServerSettings();
  ini = ReadFileText(SettingsFilePath());
  EXPECT_EQ(ini.find("typed-in"), std::string::npos) << ini;
  // VerifyPassword does not accept a clear stored value, so this passes only if saving replaced
  // the text in memory by its hash.
  EXPECT_TRUE(VerifyPassword(gSettings.UserPassword(), "typed-in"));
  EXPECT_EQ(IniValue("UserPassword"), gSettings.UserPassword());
  // No password stays no password.
  gSettings.SetAdminPassword("");
  SaveServerSettings();
  EXPECT_EQ(IniValue("AdminPassword"), "");
}

TEST_F(MainCommands, LoginIsNeverSwitchedOnWithoutAnAdministratorPassword) {
  const std::string refused = AppReply("MAIN", "SETOPTIONS", StatusError(-2203, kMainMsgLoginWithoutPassword));
  // An empty sent map means the defaults of Options(), so login comes on together with the
  // password new-admin. The value "plain" is stored but is not a hash, so it counts as no
  // password. In the other refused cases nothing is stored for the administrator.
  struct Case {
    const char* name;
    std::string storedAdminPassword;
    std::map<std::string, std::string> sent;
    bool accepted;
  } cases[] = {
      {"no password stored, none sent", "", {{"ADMINPASSWORD", ""}}, false},
      {"only the operator has one", "", {{"ADMINPASSWORD", ""}, {"USERPASSWORD", "op"}}, false},
      {"a stored value in the clear is no password", "plain", {{"ADMINPASSWORD", ""}}, false},
      {"password sent with the switch", "", {}, true},
      {"password stored before", HashPassword("kept"), {{"ADMINPASSWORD", ""}}, true},
      {"login left off needs none", "", {{"ADMINPASSWORD", ""}, {"ENABLELOGIN", "False"}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts each case from the defaults, so that a password accepted in one case can't make the
    // next one pass.
    SetDefaultSettings();
    gSettings.SetAdminPassword(k.storedAdminPassword);
    const TServerSettings::Values before = gSettings.Snapshot();
    const std::string reply = Send(SetOptions(k.sent));
    if (k.accepted) {
      EXPECT_EQ(reply, AppReply("MAIN", "SETOPTIONS", kMainOK));
    } else {
      EXPECT_EQ(reply, refused);
      // Comparing the whole snapshot also covers the operator's password "op", which must not be
      // stored when the request around it is refused.
      EXPECT_TRUE(gSettings.Snapshot() == before) << "a refused request changes nothing";
    }
  }
}

// One thread repeats SETOPTIONS while this one changes a setting and reads it straight back. If
// the command wrote back a full copy of settings it had taken earlier, a count set in between
// would return to its old value. PCMZoneCount is not among the options sent, so no request has
// reason to touch it.
TEST_F(MainCommands, SetOptionsNeverUndoesAChangeMadeMeanwhile) {
  gSettings.SetAdminPassword(HashPassword("stored"));
  gSettings.SetPCMZoneCount(0);
  // Parsed once and only read by the thread. The empty passwords spare the hashing, which keeps
  // the rounds short; as login is switched on, that needs the administrator's password stored
  // above.
  const TRequestReader request(SetOptions({{"ADMINPASSWORD", ""}, {"USERPASSWORD", ""}}));
  std::atomic<bool> done{false};
  std::atomic<int> options{0};
  std::thread console([&] {
    // The thread works with a TThreadDB of its own and calls the command directly, without going
    // through Send.
    TThreadDB db;
    while (!done.load()) {
      std::string reply;
      ProcessMainCommand(request, reply, db);
      ++options;
    }
  });
  // Another window changes a setting of its own while the options come in.
  int undone = 0;
  int i = 0;
  // Runs until both goals are met, at least 50 commands and 20000 changes. If the 50th command
  // ends at change 8000, the loop still goes on to 20000, and on a slow machine it goes past that.
  while (options.load() < 50 || i < 20000) {
    ++i;
    gSettings.SetPCMZoneCount(i);
    if (gSettings.PCMZoneCount() != i) ++undone;
  }
  // Has to be set before the join, because the thread loops until it sees it.
  done = true;
  console.join();
  EXPECT_EQ(undone, 0) << "of " << i << " changes, during " << options.load() << " SETOPTIONS";
  // Catches a change undone after the last read in the loop, by a command that was still running
  // then.
  EXPECT_EQ(gSettings.PCMZoneCount(), i);
}

TEST_F(MainCommands, ToggleSchedulerActive) {
  // The attribute is called ENABLEPHONE, but the setting it switches is EnableScheduler. The cases
  // build on each other: off, on, off again, and the two refused ones then expect the off that the
  // zero left behind.
  struct Case {
    const char* name;
    // Without a value the request is sent with no parameters at all, which is refused like an
    // unreadable one.
    std::optional<TXmlAttrs> params;
    bool ok;
    bool enabled;  // after the command
  } cases[] = {
      {"off", TXmlAttrs{{"ENABLEPHONE", "FALSE"}}, true, false},
      {"on in other letters", TXmlAttrs{{"ENABLEPHONE", "true"}}, true, true},
      {"zero is off", TXmlAttrs{{"ENABLEPHONE", "0"}}, true, false},
      {"unreadable changes nothing", TXmlAttrs{{"ENABLEPHONE", "maybe"}}, false, false},
      {"no parameters changes nothing", std::nullopt, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string reply = Send(AppRequest("MAIN", "TOGGLESCHEDULERACTIVE", k.params));
    if (k.ok)
      EXPECT_EQ(reply, AppReply("MAIN", "TOGGLESCHEDULERACTIVE", kMainOK));
    else
      EXPECT_NE(reply.find(R"(<STATUS OSTATUS="E" CODE="-3001")"), std::string::npos) << reply;
    // Checked after refused commands too, since those have to leave the switch as it was, both in
    // memory and in the file.
    EXPECT_EQ(gSettings.EnableScheduler(), k.enabled);
    // The switch survives a restart.
    EXPECT_EQ(IniValue("EnableScheduler"), k.enabled ? "1" : "0");
  }
}

}  // namespace
