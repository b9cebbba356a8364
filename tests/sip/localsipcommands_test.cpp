// The local SIP extension, allowed caller and SIP switch commands as a remote
// client sends them, against the real SIP manager: its agents register with
// registrars on loopback (one of them sipp with digest), so an added, edited,
// deleted or restarted extension is seen on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "devices/devicecommandtest.h"
#include "sip/localsipfunctions.h"
#include "devices/sipalertmonitorhooks.h"
#include "sip/sipextension.h"
#include "sip/sipsettingsfunctions.h"
#include "peers/sipprunner.h"
#include "sip/sipextension.h"
#include "sip/sipmanagertestutil.h"

// The cases name only the fields that matter to them; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace siptest {
namespace {

const std::string kRegistrar = "127.0.17.41";
const std::string kSecondRegistrar = "127.0.17.42";
const std::string kSippRegistrar = "127.0.17.43";

using TRowsT = std::vector<std::vector<std::string>>;

// The parameters of an add or edit, by name; every one a text as the
// windows send it.
struct TExt {
  // Compared without the blanks around it, so "417  " is a duplicate of "417"; blanks alone are
  // refused.
  std::string extension;
  std::string password = "pw";
  // "False" makes the row's own server count, and the server must then be an IPv4 address or a
  // host name. Text that is no Boolean raises an error, whereas a bad play flag is taken as off.
  std::string usedefault = "True";
  std::string server;
  // Checked even for a row on the default server: 113264 and -5 are refused there too. Port 0 is
  // accepted with the default server and refused with an own one.
  std::string port = "5060";
  std::string localport;  // empty: a free port of the agent address
  // A zone's name. The row stores its id, -1 when the name is empty; an unknown name refuses the
  // whole command.
  std::string zone;
  std::string play = "False";
  std::string file;
  std::string auth;
  std::string display;
  // A notification's name, stored as its id, or -1 when empty. The text "-999STOP" is stored as
  // -999 and handed back as the same text.
  std::string notification;
  std::string announce;
  std::string amp = "0";
};

// Stands in for the alert monitor: the hooks set in SetUp flip the flag and count the calls. The
// fields are atomic so that a test may read them whichever thread the hooks are called on.
struct TMonitor {
  std::atomic<bool> running{false};
  std::atomic<int> starts{0}, reloads{0}, stops{0};
};

// Fixture with two registrars on loopback, a manual clock and hooks that keep the manager's agents
// on the address kAgent. SIP is off after SetUp; a test that wants a running manager calls
// SwitchSIPOn, and one that does not has its commands answered from the tables.
class LocalSIPCommands : public TDeviceCommandTest {
 protected:
  // Clock, hooks and settings are in place before a test can start a manager, because the manager
  // works with what it finds when it starts. The rows are written straight into the database, past
  // the commands under test.
  void SetUp() override {
    TDeviceCommandTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    clock_ = InstallManualClock(savedClock_);
    savedHooks_ = SetSIPManagerHooks(LocalSIPManagerHooks(kAgent));
    // In order: is the monitor running, start it, reload it, stop it. The hooks hold a pointer to
    // this fixture, so TearDown must take them out before the fixture goes.
    SetSIPAlertMonitorHooks({[this] { return monitor_.running.load(); },
                             [this] {
                               monitor_.running = true;
                               ++monitor_.starts;
                             },
                             [this] { ++monitor_.reloads; },
                             [this] {
                               monitor_.running = false;
                               ++monitor_.stops;
                             }});
    registrar_ = std::make_unique<TAutoRegistrar>(kRegistrar);
    second_ = std::make_unique<TAutoRegistrar>(kSecondRegistrar);
    // The default server of the tests: a row with usedefaultserver 1 registers here, whatever
    // server the row itself names.
    gSettings.SetSIPServerIP(kRegistrar);
    gSettings.SetSIPServerPort(registrar_->Port());
    gSettings.SetSIPDomain("");
    gSettings.SetStartingRTPPort(-1);
    // A global that outlives the fixture, and the options test switches it on. It is reset here
    // and again in TearDown so that no value crosses from one test into another.
    SIPAllowAllExt = false;
    pump_ = std::make_unique<TClockPump>(clock_);
    // The ids 4 and 6 come back in the expected rows below for "Hall" and "Fire". Extension 500 is
    // in the table of sending extensions, so it may not become a local one.
    raw_->Exec("insert into zone(zoneid,zonename,enabled) values (4,'Hall',1)");
    raw_->Exec("insert into notification(notificationid,name,enabled) values (6,'Fire',1)");
    raw_->Exec("insert into siplocaloutext(sipextension) values ('500')");
  }
  // The manager stops first, while the hooks, registrars and clock its agents use are still there.
  // The pump goes before the old clock is put back, since it works on the manual one, and the base
  // class clears up last.
  void TearDown() override {
    StopRunningSIPManager();
    SetSIPManagerHooks(savedHooks_);
    SetSIPAlertMonitorHooks({});
    pump_.reset();
    registrar_.reset();
    second_.reset();
    // Null when SetUp returned before it installed the manual clock; there is nothing to put back
    // then.
    if (savedClock_) SetClock(savedClock_);
    SIPAllowAllExt = false;
    TDeviceCommandTest::TearDown();
  }

  // The parameter must be "TRUE" in capitals, as "true" switches SIP off. A failed ASSERT leaves
  // this helper and not the test that called it, so callers look at HasFatalFailure before they go
  // on.
  void SwitchSIPOn() {
    ASSERT_EQ(Send("TOGGLESIP", {{"ENABLEPHONE", "TRUE"}}), OK());
    ASSERT_TRUE(SIPManager());
    // The switch waits a while for the table to be read; the test waits for
    // it however long a busy machine takes, so what follows meets the loaded
    // lists.
    ASSERT_TRUE(WaitUntil([&] { return SIPManager()->Loaded(); }, 60s)) << "the manager never read its tables";
  }

  // Takes its own copy of e, so filling in the local port leaves the caller's case as it was. A
  // case that names no local port gets a valid one, which keeps a refusal down to the field the
  // case is about.
  TXmlAttrs AddParams(TExt e) {
    if (e.localport.empty()) e.localport = std::to_string(FreeUdpPort(kAgent));
    // SIPExtension has to stay the first entry: EditParams finds it by its position.
    return {{"SIPExtension", e.extension},
            {"SIPPassword", e.password},
            {"UseDefaultServer", e.usedefault},
            {"SIPServerIP", e.server},
            {"SIPServerPort", e.port},
            {"SIPLocalPort", e.localport},
            {"SIPZoneName", e.zone},
            {"PLAYCONNECTSOUNDFILE", e.play},
            {"CONNECTSOUNDFILE", e.file},
            {"SIPAuthName", e.auth},
            {"SIPDisplayName", e.display},
            {"NotificationName", e.notification},
            {"PAGEANNOUNCEFILE", e.announce},
            {"Amplification", e.amp}};
  }
  // The parameters of an edit are those of an add, with the extension sent as NewExtension and the
  // old number put in front. The renaming comes before the insert, because afterwards index 0 is
  // OldExtension.
  TXmlAttrs EditParams(const std::string& old, TExt e) {
    TXmlAttrs p = AddParams(std::move(e));
    p[0].first = "NewExtension";
    p.insert(p.begin(), {"OldExtension", old});
    return p;
  }

  // The rows without their local port, which is a free one picked at run time and so cannot stand
  // in a fixed table. The sorting makes the result comparable as a whole: a missing, extra or
  // changed row fails the comparison.
  TRowsT LocalRows() {
    return Rows(
        "select sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,zoneid,playconnectsoundfile,"
        "connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,pageamplification from "
        "localsip order by sipextension");
  }
  // The local port stored for the extension, 0 when it has no row. Tests need it when AddParams
  // picked the port for them.
  int LocalPort(const std::string& extension) {
    const TRowsT r = Rows("select siplocalport from localsip where sipextension='" + extension + "'");
    return r.empty() ? 0 : std::stoi(r[0][0]);
  }
  std::string Status(const std::string& extension) {
    if (const auto m = SIPManager())
      for (const auto& e : m->GetSIPList())
        if (e.enabled && e.extension == extension) return e.status;
    return "<none>";
  }
  // Tries the port by binding a socket to it on the agents' address; the peer throws when it
  // cannot. The probe is closed again on return, so asking does not occupy the port.
  static bool PortFree(int port) {
    try {
      TSipUdpPeer probe(kAgent, static_cast<uint16_t>(port));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Sends a request with no parameters at all, which differs from sending empty ones. The result
  // is the whole reply, so it is compared with one built by AppReply and not with the bare result
  // Send gives.
  std::string SendWithoutParameters(const std::string& command) {
    return Ask(*client_, AppRequest("DEVICEMANAGER", command));
  }

  std::shared_ptr<TManualClock> clock_;
  // The clock that was in force before SetUp; null until the manual one is installed.
  std::shared_ptr<TClock> savedClock_;
  TSIPManagerHooks savedHooks_;
  TMonitor monitor_;
  std::unique_ptr<TAutoRegistrar> registrar_, second_;
  std::unique_ptr<TClockPump> pump_;
};

// The cases share one manager and one table and run in order, so a later case meets what earlier
// ones added. Afterwards the table, the manager's list and the registrars must agree on which
// extensions were taken.
TEST_F(LocalSIPCommands, AddChecksEveryParameterBeforeWriting) {
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  struct TCase {
    const char* name;
    TExt ext;
    std::string reply;
  };
  // The refused cases use 204 and 208, and neither number is ever added, so a row of either in the
  // table would show that a refused command wrote something. The duplicate cases rely on 201 and
  // 417 having been added further up.
  const TCase cases[] = {
      {"no zone, no notification: waits for a code", {.extension = "201", .password = "pw-201"}, OK()},
      {"stops the running notification",
       {.extension = "202", .zone = "Hall", .play = "True", .file = "hello.wav", .auth = "a202", .display = "Desk",
        .notification = "-999STOP", .announce = "chime.wav", .amp = "3"},
       OK()},
      {"starts a notification, play flag no Boolean", {.extension = "203", .play = "maybe", .file = "kept.wav",
       .notification = "Fire"}, OK()},
      {"duplicate", {.extension = "201"}, Err(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate)},
      {"a sending extension", {.extension = "500"}, Err(kLocalSIPErrDestination, kLocalSIPMsgDestination)},
      {"unknown zone", {.extension = "204", .zone = "Attic"}, Err(kDevErrNotFound, kDevMsgZoneNotFound)},
      {"unknown notification", {.extension = "204", .notification = "Flood"},
       Err(kDevErrNotFound, kDevMsgNotificationNotFound)},
      {"server port no number", {.extension = "204", .port = "50x"}, Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"local port no number", {.extension = "204", .localport = "x"},
       Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      {"local port above 65535", {.extension = "204", .localport = "70000"},
       Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      {"local port below 0", {.extension = "204", .localport = "-1"}, Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      // Stored, these would register with port 47728, fail to send, or name
      // port -5 in the request line.
      {"own server port 113264", {.extension = "204", .usedefault = "False", .server = kSecondRegistrar,
       .port = "113264"}, Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"own server port 0", {.extension = "204", .usedefault = "False", .server = kSecondRegistrar, .port = "0"},
       Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"own server port -5", {.extension = "204", .usedefault = "False", .server = kSecondRegistrar, .port = "-5"},
       Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"server port 113264 on the default server", {.extension = "204", .port = "113264"},
       Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"server port -5 on the default server", {.extension = "204", .port = "-5"},
       Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"local port 0", {.extension = "204", .localport = "0"}, Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      // The windows send server port 0 for a row on the default server.
      {"default server with server port 0", {.extension = "209", .port = "0"}, OK()},
      {"use-default no Boolean", {.extension = "204", .usedefault = "maybe"},
       Raised("'maybe' is not a valid boolean value")},
      {"amplification no number", {.extension = "204", .amp = "loud"}, Raised("'loud' is not a valid integer value")},
      {"own server", {.extension = "205", .usedefault = "False", .server = kSecondRegistrar,
       .port = std::to_string(second_->Port())}, OK()},
      {"default server although one is named", {.extension = "206", .server = kSecondRegistrar,
       .port = std::to_string(second_->Port())}, OK()},
      // The own server is read as a window reads its field: without the
      // spaces around it; what is left must be an IPv4 address or a host name.
      {"own server with spaces around it", {.extension = "207", .usedefault = "False",
       .server = " " + kSecondRegistrar + " ", .port = std::to_string(second_->Port())}, OK()},
      {"own server no address", {.extension = "208", .usedefault = "False", .server = "999.1.1.1"},
       Err(kLocalSIPErrServer, kLocalSIPMsgServer)},
      {"own server an IPv6 address", {.extension = "208", .usedefault = "False", .server = "fe80::1"},
       Err(kLocalSIPErrServer, kLocalSIPMsgServer)},
      {"own server with a port", {.extension = "208", .usedefault = "False", .server = "sip.example.org:5060"},
       Err(kLocalSIPErrServer, kLocalSIPMsgServer)},
      {"own server empty", {.extension = "208", .usedefault = "False", .server = "  "},
       Err(kLocalSIPErrServer, kLocalSIPMsgServer)},
      // Typed values are stored as a window stores them, the password as typed.
      {"typed values with blanks around them", {.extension = " 417 ", .password = " pw 417 ", .file = " a.wav ",
       .auth = " a417\t", .display = " Front desk ", .announce = " chime.wav "}, OK()},
      {"the same extension with other blanks", {.extension = "417  "}, Err(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate)},
      // An extension of blanks would be stored as an empty name.
      {"extension empty", {.extension = ""}, Err(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension)},
      {"extension of blanks", {.extension = " \t\r\n "}, Err(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension)},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams(c.ext)), c.reply) << c.name;
  // A request without parameters has the error code of a bad local port, but a message of its own.
  EXPECT_EQ(SendWithoutParameters("ADDLOCALSIPEXTENSION"),
            AppReply("DEVICEMANAGER", "ADDLOCALSIPEXTENSION",
                     Err(kLocalSIPErrLocalPort, kLocalSIPMsgNoParameters)));

  // Columns as in LocalRows. 202 shows names turned into ids: zone "Hall" is 4 and "-999STOP" is
  // -999. 203 shows a bad play flag stored as 0 with its file kept. 205 and 206 differ in the
  // use-default flag alone: 206 keeps the server it named, though it does not register there. 417
  // has lost the blanks around its fields, except in the password.
  const TRowsT want = {
      {"201", "pw-201", "1", "", "5060", "-1", "0", "", "", "", "-1", "", "0"},
      {"202", "pw", "1", "", "5060", "4", "1", "hello.wav", "a202", "Desk", "-999", "chime.wav", "3"},
      {"203", "pw", "1", "", "5060", "-1", "0", "kept.wav", "", "", "6", "", "0"},
      {"205", "pw", "0", kSecondRegistrar, std::to_string(second_->Port()), "-1", "0", "", "", "", "-1", "",
       "0"},
      {"206", "pw", "1", kSecondRegistrar, std::to_string(second_->Port()), "-1", "0", "", "", "", "-1", "", "0"},
      {"207", "pw", "0", kSecondRegistrar, std::to_string(second_->Port()), "-1", "0", "", "", "", "-1", "",
       "0"},
      {"209", "pw", "1", "", "0", "-1", "0", "", "", "", "-1", "", "0"},
      {"417", " pw 417 ", "1", "", "5060", "-1", "0", "a.wav", "a417", "Front desk", "-1", "chime.wav", "0"},
  };
  EXPECT_EQ(LocalRows(), want);
  // Each added extension registers at once, with the server its row names.
  EXPECT_TRUE(WaitUntil([&] {
    return Status("201") == "Registered" && Status("202") == "Registered" && Status("203") == "Registered" &&
           Status("205") == "Registered" && Status("206") == "Registered" && Status("207") == "Registered" &&
           Status("417") == "Registered";
  }, 10s));
  // Status stops at the first entry that matches and would not notice a second one, so the entries
  // for 201 are counted here.
  int entries201 = 0;
  for (const auto& e : SIPManager()->GetFullSIPList()) entries201 += e.extension == "201" ? 1 : 0;
  EXPECT_EQ(entries201, 1) << "an extension added right after the switch-on runs once";
  // Looked up one by one, since this registrar may have heard from others too: 209 also uses the
  // default server.
  const auto onDefault = registrar_->RegisteredUsers();
  for (const char* ext : {"201", "202", "203", "206", "417"})
    EXPECT_NE(std::find(onDefault.begin(), onDefault.end(), ext), onDefault.end()) << ext;
  // The set drops repeated registrations and their order. It must match exactly, which also proves
  // that 206 did not go to the server its row names.
  const auto onOwn = second_->RegisteredUsers();
  EXPECT_EQ(std::set<std::string>(onOwn.begin(), onOwn.end()), (std::set<std::string>{"205", "207"}));
}

// The same questions are put twice, first with the manager running and then with SIP off, when the
// tables answer. Apart from the status, the answers for 202 must be the same text, and no password
// may appear in them.
TEST_F(LocalSIPCommands, GetAndListShowTheManagersViewWithoutPasswords) {
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  // Picked beforehand because the expected reply has to name it.
  const int port202 = FreeUdpPort(kAgent);
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION",
                 AddParams({.extension = "202", .password = "secret-202", .localport = std::to_string(port202),
                            .zone = "Hall", .play = "True", .file = "hello.wav", .auth = "a202", .display = "Desk",
                            .notification = "-999STOP", .announce = "chime.wav", .amp = "3"})),
            OK());
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "203", .password = "secret-203",
                                                    .notification = "Fire"})),
            OK());
  ASSERT_TRUE(WaitUntil([&] { return Status("202") == "Registered" && Status("203") == "Registered"; }, 10s));

  const std::string registrarPort = std::to_string(registrar_->Port());
  // The reply expected for 202. Its row names no server, yet the answer shows the default server's
  // address and port, which are the ones in use. The password attribute is there but empty.
  auto client202 = [&](const std::string& status) {
    return "<CLIENT EXTENSION=\"202\" STATUS=\"" + status + "\" PASSWORD=\"\" SIPSERVERIP=\"" + kRegistrar +
           "\" SIPSERVERPORT=\"" + registrarPort + "\" SIPLOCALPORT=\"" + std::to_string(port202) +
           "\" ZONENAME=\"Hall\" PLAYCONNECTSOUNDFILE=\"True\" CONNECTSOUNDFILE=\"hello.wav\" SIPAUTHNAME=\"a202\" "
           "SIPDISPLAYNAME=\"Desk\" NOTIFICATIONNAME=\"-999STOP\" PAGEANNOUNCEFILE=\"chime.wav\" "
           "PAGEAMPLIFICATION=\"3\"></CLIENT>";
  };
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  // Built after both extensions have registered, because the local port of 203 was picked by
  // AddParams and has to be read back from its row.
  const TCase running[] = {
      {"get on the default server", "GETLOCALSIPEXTENSION", {{"NAME", "202"}}, client202("Registered")},
      {"get names the notification", "GETLOCALSIPEXTENSION", {{"NAME", "203"}},
       "<CLIENT EXTENSION=\"203\" STATUS=\"Registered\" PASSWORD=\"\" SIPSERVERIP=\"" + kRegistrar +
           "\" SIPSERVERPORT=\"" + registrarPort + "\" SIPLOCALPORT=\"" + std::to_string(LocalPort("203")) +
           "\" ZONENAME=\"\" PLAYCONNECTSOUNDFILE=\"False\" CONNECTSOUNDFILE=\"\" SIPAUTHNAME=\"\" "
           "SIPDISPLAYNAME=\"\" NOTIFICATIONNAME=\"Fire\" PAGEANNOUNCEFILE=\"\" PAGEAMPLIFICATION=\"0\"></CLIENT>"},
      {"get unknown", "GETLOCALSIPEXTENSION", {{"NAME", "299"}}, Err(kLocalSIPErrNotFound, kLocalSIPMsgNotFound)},
      {"list", "LISTLOCALSIPEXTENSIONS", {},
       "<COUNT>2</COUNT><SIPEXT EXTENSION=\"202\" STATUS=\"Registered\"></SIPEXT>"
       "<SIPEXT EXTENSION=\"203\" STATUS=\"Registered\"></SIPEXT>"},
  };
  for (const TCase& c : running) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;

  // A notification deleted behind the extension's back is reported, not
  // shown as none.
  raw_->Exec("delete from notification where notificationid=6");
  EXPECT_EQ(Send("GETLOCALSIPEXTENSION", {{"NAME", "203"}}), Err(kDevErrNotFound, kDevMsgNotificationNotFound));

  // With SIP switched off the tables answer: nothing is registered then.
  ASSERT_EQ(Send("TOGGLESIP", {{"ENABLEPHONE", "FALSE"}}), OK());
  // Without a manager, the answers that follow can come from nowhere but the tables.
  ASSERT_FALSE(SIPManager());
  EXPECT_EQ(Send("GETLOCALSIPEXTENSION", {{"NAME", "202"}}), client202("Not Connected"));
  // 203 is listed although its notification has been deleted: the list gives number and status,
  // while the get command needs the notification's name and reports it missing.
  EXPECT_EQ(Send("LISTLOCALSIPEXTENSIONS"),
            "<COUNT>2</COUNT><SIPEXT EXTENSION=\"202\" STATUS=\"Not Connected\"></SIPEXT>"
            "<SIPEXT EXTENSION=\"203\" STATUS=\"Not Connected\"></SIPEXT>");
  const std::string all = Send("LISTLOCALSIPEXTENSIONS") + Send("GETLOCALSIPEXTENSION", {{"NAME", "203"}});
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
}

// First come edits that must be refused and leave the rows as they were, then one that keeps the
// number, then one that changes number, server and password together. The last must be seen on the
// wire and in the manager, not just in the table.
TEST_F(LocalSIPCommands, EditChecksFirstThenReRegistersWithTheNewValues) {
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  // Stored with a sound file and the play flag on, so that the later edit with the flag off has a
  // file to empty.
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "201", .password = "pw-201", .play = "True",
                                                    .file = "hello.wav"})),
            OK());
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "202"})), OK());
  ASSERT_TRUE(WaitUntil([&] { return Status("201") == "Registered" && Status("202") == "Registered"; }, 10s));
  const TRowsT before = LocalRows();
  // The edits that succeed send this port back. Otherwise AddParams would pick a new one, and the
  // edit would move the agent to another port as well.
  const std::string port201 = std::to_string(LocalPort("201"));

  struct TCase {
    const char* name;
    std::string old;
    TExt ext;
    std::string reply;
  };
  const TCase refused[] = {
      {"unknown extension", "299", {.extension = "299"}, Err(kLocalSIPErrNotFound, kLocalSIPMsgNotFound)},
      {"to an extension of blanks", "201", {.extension = "  \t "}, Err(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension)},
      {"to another local extension", "201", {.extension = "202"}, Err(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate)},
      {"to a sending extension", "201", {.extension = "500"},
       Err(kLocalSIPErrDestination, kLocalSIPMsgDestination)},
      {"unknown zone", "201", {.extension = "201", .zone = "Attic"}, Err(kDevErrNotFound, kDevMsgZoneNotFound)},
      {"unknown notification", "201", {.extension = "201", .notification = "Flood"},
       Err(kDevErrNotFound, kDevMsgNotificationNotFound)},
      {"server port no number", "201", {.extension = "201", .port = ""}, Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"own server no address", "201", {.extension = "201", .usedefault = "False", .server = "10.0.0.256"},
       Err(kLocalSIPErrServer, kLocalSIPMsgServer)},
      {"local port no number", "201", {.extension = "201", .localport = "1.5"},
       Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      {"local port above 65535", "201", {.extension = "201", .localport = "65536"},
       Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      {"local port 0", "201", {.extension = "201", .localport = "0"}, Err(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort)},
      {"own server port 113264", "201", {.extension = "201", .usedefault = "False", .server = kSecondRegistrar,
       .port = "113264"}, Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"own server port 0", "201", {.extension = "201", .usedefault = "False", .server = kSecondRegistrar,
       .port = "0"}, Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"own server port -5", "201", {.extension = "201", .usedefault = "False", .server = kSecondRegistrar,
       .port = "-5"}, Err(kLocalSIPErrPort, kLocalSIPMsgPort)},
      {"use-default no Boolean", "201", {.extension = "201", .usedefault = ""},
       Raised("'' is not a valid boolean value")},
      {"amplification no number", "201", {.extension = "201", .amp = "9999999999"},
       Raised("'9999999999' is not a valid integer value")},
  };
  for (const TCase& c : refused) {
    EXPECT_EQ(Send("EDITLOCALSIPEXTENSION", EditParams(c.old, c.ext)), c.reply) << c.name;
    // Compared after each case, so a refusal that wrote something is reported under its own name
    // and not at the end of the loop.
    EXPECT_EQ(LocalRows(), before) << c.name;
  }

  // Its own number skips the duplicate check; the play flag off empties the
  // file even when one is named; the empty password the get command hands
  // out keeps the stored one.
  EXPECT_EQ(Send("EDITLOCALSIPEXTENSION",
                 EditParams("201", {.extension = "201", .password = "", .localport = port201, .file = "other.wav"})),
            OK());
  // The row held pw-201 and hello.wav. After the edit the password is the same and the file is
  // empty; "other.wav" was not stored.
  EXPECT_EQ(Rows("select sippassword,connectsoundfile from localsip where sipextension='201'"),
            (TRowsT{{"pw-201", ""}}));

  // Renamed onto its own server: the new agent registers there as 211.
  const size_t seen = second_->Peer().Count();
  // The local port stays the same, so the agent of 201 must let go of it before the one for 211
  // can bind it.
  EXPECT_EQ(Send("EDITLOCALSIPEXTENSION",
                 EditParams("201", {.extension = "211", .password = "pw-211", .usedefault = "False",
                                    .server = kSecondRegistrar, .port = std::to_string(second_->Port()),
                                    .localport = port201, .zone = "Hall", .notification = "Fire", .amp = "2"})),
            OK());
  // Asks for the old and the new number together: a single row proves that the edit changed the
  // row and did not add a second one.
  EXPECT_EQ(Rows("select sipextension,sippassword,usedefaultserver,sipserverip,zoneid,notificationid,"
                 "pageamplification from localsip where sipextension in ('201','211')"),
            (TRowsT{{"211", "pw-211", "0", kSecondRegistrar, "4", "6", "2"}}));
  EXPECT_TRUE(WaitUntil([&] { return !second_->RegisteredUsers(seen).empty(); }, 10s));
  // The first registration after the mark must already carry the new number; one more as 201 at
  // the new server would fail here.
  EXPECT_EQ(second_->RegisteredUsers(seen).front(), "211");
  EXPECT_TRUE(WaitUntil([&] { return Status("211") == "Registered"; }, 10s));
  EXPECT_EQ(Status("201"), "<none>");
  // 211 comes before 202 because the renamed entry keeps the place 201 had in the manager's list.
  EXPECT_EQ(Send("LISTLOCALSIPEXTENSIONS"),
            "<COUNT>2</COUNT><SIPEXT EXTENSION=\"211\" STATUS=\"Registered\"></SIPEXT>"
            "<SIPEXT EXTENSION=\"202\" STATUS=\"Registered\"></SIPEXT>");
}

// A delete has to reach the table, the manager's list and the agent's socket. The port shows
// whether the agent has really ended, which the list alone could not.
TEST_F(LocalSIPCommands, DeleteStopsTheExtensionsAgent) {
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "201"})), OK());
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "202"})), OK());
  ASSERT_TRUE(WaitUntil([&] { return Status("201") == "Registered" && Status("202") == "Registered"; }, 10s));
  // Read while the row still exists; after the delete the port could no longer be looked up.
  const int port201 = LocalPort("201");
  // Shows that the probe notices a running agent. Without this, finding the port free after the
  // delete would prove nothing.
  ASSERT_FALSE(PortFree(port201)) << "the agent holds its port";

  EXPECT_EQ(Send("DELETELOCALSIPEXTENSION", {{"EXTENSION", "201"}}), OK());
  EXPECT_EQ(Rows("select sipextension from localsip"), (TRowsT{{"202"}}));
  // Checked without waiting: the command may not answer before the agent has given up its port, or
  // an extension added right away on the same port could fail to bind.
  EXPECT_TRUE(PortFree(port201)) << "the deleted extension's agent has ended";
  EXPECT_EQ(Send("LISTLOCALSIPEXTENSIONS"),
            "<COUNT>1</COUNT><SIPEXT EXTENSION=\"202\" STATUS=\"Registered\"></SIPEXT>");
  EXPECT_EQ(Send("GETLOCALSIPEXTENSION", {{"NAME", "201"}}), Err(kLocalSIPErrNotFound, kLocalSIPMsgNotFound));
  // Deleting again, or an empty name that must not match the emptied entry
  // of the deleted one, changes nothing and answers success.
  EXPECT_EQ(Send("DELETELOCALSIPEXTENSION", {{"EXTENSION", "201"}}), OK());
  EXPECT_EQ(Send("DELETELOCALSIPEXTENSION", {{"EXTENSION", ""}}), OK());
  EXPECT_EQ(Send("GETLOCALSIPEXTENSION", {{"NAME", ""}}), Err(kLocalSIPErrNotFound, kLocalSIPMsgNotFound));
}

// A write the database refuses is answered as such, and the running manager
// is not told of a change the tables do not hold.
TEST_F(LocalSIPCommands, AFailedWriteIsAnsweredAndTheManagerIsNotTold) {
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "201"})), OK());
  ASSERT_EQ(Send("ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "201"}}), OK());
  ASSERT_TRUE(WaitUntil([&] { return Status("201") == "Registered"; }, 10s));
  // One SQLite trigger for each table and kind of write, named like refuse_localsip_INSERT, makes
  // the statement fail while reading still works. They are created after 201 is stored, since from
  // here on neither table takes a change.
  for (const char* table : {"localsip", "allowedextensions"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      raw_->Exec(std::string("CREATE TRIGGER refuse_") + table + "_" + op + " BEFORE " + op + " ON " + table +
                 " BEGIN SELECT RAISE(ABORT,'disk full'); END;");
  const std::string port201 = std::to_string(LocalPort("201"));
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
  };
  // Each command would succeed on a database that takes writes, so the error can come from nothing
  // but the refused write.
  const TCase cases[] = {
      {"add", "ADDLOCALSIPEXTENSION", AddParams({.extension = "202"})},
      {"edit", "EDITLOCALSIPEXTENSION", EditParams("201", {.extension = "211", .localport = port201})},
      {"delete", "DELETELOCALSIPEXTENSION", {{"EXTENSION", "201"}}},
      {"add caller", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "202"}}},
      {"edit caller", "EDITALLOWEDSIPEXTENSION", {{"OldExtension", "201"}, {"NewExtension", "211"}}},
      {"delete caller", "DELETEALLOWEDSIPEXTENSION", {{"EXTENSION", "201"}}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Send(c.command, c.params), Err(kDevErrQuery, kLocalSIPMsgSaveFailed)) << c.name;
  // This answer comes from the running manager. It must show neither the added 202 nor the new
  // number 211, and 201 must still be registered although its delete was sent.
  EXPECT_EQ(Send("LISTLOCALSIPEXTENSIONS"),
            "<COUNT>1</COUNT><SIPEXT EXTENSION=\"201\" STATUS=\"Registered\"></SIPEXT>");
  EXPECT_EQ(Send("LISTALLOWEDSIPEXTENSIONS"),
            "<COUNT>1</COUNT><ALLOWEDEXT EXTENSION=\"201\" ENABLED=\"True\"></ALLOWEDEXT>");
  EXPECT_FALSE(PortFree(std::stoi(port201))) << "the agent of 201 still runs";
}

// Rows an older build stored padded answer to their bare numbers and get no
// bare twins (two agents for one number, or a caller listed twice); zones
// and notifications stored padded are found by their bare names.
TEST_F(LocalSIPCommands, PaddedRowsAnswerToTheirBareNumbersAndGetNoTwins) {
  // Written directly, because the commands strip the blanks and could not produce such rows. SIP
  // stays off in this test, so the commands work on the tables alone.
  raw_->Exec("insert into localsip(sipextension,sippassword,usedefaultserver,siplocalport,zoneid,notificationid) "
             "values (' 417 ','pw',1,5091,-1,-1)");
  // The bytes C2 A0 are a no-break space in UTF-8, which counts as a blank here just like an
  // ordinary space.
  raw_->Exec("insert into allowedextensions(sipextension) values ('1009\xc2\xa0')");
  raw_->Exec("insert into siplocaloutext(sipextension) values (' 501')");
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (5,' Annex ',1)");
  raw_->Exec("insert into notification(notificationid,name,enabled) values (7,' Lockdown ',1)");
  struct TStep {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  const std::string duplicate = Err(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
  // The order matters: 418 has to be added before it can be edited onto 417, and that must be
  // refused while the padded 417 is still there. The next edit turns that row into 419.
  const TStep steps[] = {
      {"bare twin of a padded extension", "ADDLOCALSIPEXTENSION", AddParams({.extension = "417"}), duplicate},
      {"bare twin of a padded sending extension", "ADDLOCALSIPEXTENSION", AddParams({.extension = "501"}),
       Err(kLocalSIPErrDestination, kLocalSIPMsgDestination)},
      {"bare twin of a padded caller", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "1009"}}, duplicate},
      {"zone and notification by their bare names", "ADDLOCALSIPEXTENSION",
       AddParams({.extension = "418", .zone = "Annex", .notification = "Lockdown"}), OK()},
      {"edit onto the padded extension", "EDITLOCALSIPEXTENSION", EditParams("418", {.extension = "417"}), duplicate},
      {"padded extension edited by its bare number", "EDITLOCALSIPEXTENSION",
       EditParams("417", {.extension = "419", .password = ""}), OK()},
      {"padded caller edited by its bare number", "EDITALLOWEDSIPEXTENSION",
       {{"OldExtension", "1009"}, {"NewExtension", "1010"}}, OK()},
  };
  for (const TStep& s : steps) EXPECT_EQ(Send(s.command, s.params), s.reply) << s.name;
  // 418 got the ids of the padded zone and notification, 5 and 7. 419 is the row that was ' 417 ',
  // now stored without blanks.
  EXPECT_EQ(Rows("select sipextension,sippassword,zoneid,notificationid from localsip order by sipextension"),
            (TRowsT{{"418", "pw", "5", "7"}, {"419", "pw", "-1", "-1"}}))
      << "the edit without a password keeps the stored one";
  EXPECT_EQ(Rows("select sipextension from allowedextensions"), (TRowsT{{"1010"}}));

  // The edits stored bare numbers, so the blanks are put back to let the two deletes meet padded
  // rows as well.
  raw_->Exec("update localsip set sipextension=' 419 ' where sipextension='419'");
  raw_->Exec("update allowedextensions set sipextension=' 1010 '");
  EXPECT_EQ(Send("DELETELOCALSIPEXTENSION", {{"EXTENSION", "419"}}), OK());
  EXPECT_EQ(Send("DELETEALLOWEDSIPEXTENSION", {{"EXTENSION", "1010"}}), OK());
  EXPECT_EQ(Rows("select sipextension from localsip"), (TRowsT{{"418"}}));
  EXPECT_EQ(Rows("select count(*) from allowedextensions"), (TRowsT{{"0"}}));
}

// The answer is one above the highest local port in the table, and 1 when the table is empty. Gaps
// are not filled: with 5091 and 5095 stored it is 5096, not 5092.
TEST_F(LocalSIPCommands, NextAvailableLocalPort) {
  auto reply = [](const std::string& port) { return "<NOTIFICATION SIPLOCALPORT=\"" + port + "\"></NOTIFICATION>"; };
  EXPECT_EQ(Send("GETNEXTAVAILABLELOCALSIPPORT"), reply("1")) << "empty table";
  raw_->Exec("insert into localsip(sipextension,siplocalport) values ('201',5091),('202',5095)");
  EXPECT_EQ(Send("GETNEXTAVAILABLELOCALSIPPORT"), reply("5096"));
}

// Adds, edits and deletes allowed callers while the manager runs, and checks that its list and the
// table end up the same. Unlike a local extension, a caller edited to its own number is refused as
// a duplicate.
TEST_F(LocalSIPCommands, AllowedCallersFollowTheTableAndTheManager) {
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  struct TStep {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  // Each step builds on the ones before it. 201 and 202 take the first two places, 202 becomes 203
  // in its place, and the deleted 201 leaves an entry that is not listed until 201 is added again.
  const TStep steps[] = {
      {"empty list", "LISTALLOWEDSIPEXTENSIONS", {}, "<COUNT>0</COUNT>"},
      {"add 201", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "201"}}, OK()},
      {"add 202", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "202"}}, OK()},
      {"add 201 again", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", " 201 "}},
       Err(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate)},
      {"edit to its own number", "EDITALLOWEDSIPEXTENSION", {{"OldExtension", "202"}, {"NewExtension", "202"}},
       Err(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate)},
      {"edit unknown", "EDITALLOWEDSIPEXTENSION", {{"OldExtension", "299"}, {"NewExtension", "203"}},
       Err(kLocalSIPErrNotFound, kLocalSIPMsgNotFound)},
      {"add blanks", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", " \t "}},
       Err(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension)},
      {"add nothing", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", ""}},
       Err(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension)},
      {"edit to blanks", "EDITALLOWEDSIPEXTENSION", {{"OldExtension", "202"}, {"NewExtension", "   "}},
       Err(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension)},
      {"edit 202 to 203", "EDITALLOWEDSIPEXTENSION", {{"OldExtension", "202"}, {"NewExtension", " 203 "}}, OK()},
      {"delete 201", "DELETEALLOWEDSIPEXTENSION", {{"EXTENSION", "201"}}, OK()},
      {"delete 201 again", "DELETEALLOWEDSIPEXTENSION", {{"EXTENSION", "201"}}, OK()},
      {"list without the deleted", "LISTALLOWEDSIPEXTENSIONS", {},
       "<COUNT>1</COUNT><ALLOWEDEXT EXTENSION=\"203\" ENABLED=\"True\"></ALLOWEDEXT>"},
      // The deleted caller's entry comes back in its old place.
      {"add 201 back", "ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "201"}}, OK()},
      {"list", "LISTALLOWEDSIPEXTENSIONS", {},
       "<COUNT>2</COUNT><ALLOWEDEXT EXTENSION=\"201\" ENABLED=\"True\"></ALLOWEDEXT>"
       "<ALLOWEDEXT EXTENSION=\"203\" ENABLED=\"True\"></ALLOWEDEXT>"},
  };
  for (const TStep& s : steps) EXPECT_EQ(Send(s.command, s.params), s.reply) << s.name;
  EXPECT_EQ(Rows("select sipextension from allowedextensions order by sipextension"), (TRowsT{{"201"}, {"203"}}));

  // Callers' numbers are text: quotes and markup stay inside the attribute.
  EXPECT_EQ(Send("ADDALLOWEDSIPEXTENSION", {{"SIPExtension", "2\"<9>&"}}), OK());
  // The number travels as XML both ways, so the answer must carry it escaped: 2"<9>& becomes
  // 2&quot;&lt;9&gt;&amp; in the attribute.
  EXPECT_EQ(Send("LISTALLOWEDSIPEXTENSIONS"),
            "<COUNT>3</COUNT><ALLOWEDEXT EXTENSION=\"201\" ENABLED=\"True\"></ALLOWEDEXT>"
            "<ALLOWEDEXT EXTENSION=\"203\" ENABLED=\"True\"></ALLOWEDEXT>"
            "<ALLOWEDEXT EXTENSION=\"2&quot;&lt;9&gt;&amp;\" ENABLED=\"True\"></ALLOWEDEXT>");
  const TSIPAllowedList running = SIPManager()->GetAllowedSIPList();
  // Has to be fatal, because the entries are read by index next. Three entries also show that
  // adding 201 again reused the emptied one: a new entry would make it four.
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0].extension, "201");
  EXPECT_TRUE(running[0].enabled);
  EXPECT_EQ(running[1].extension, "203");
}

// sipp as a digest registrar: the extension an add command creates
// registers with its own server, answers the challenge with its password and
// refreshes before the grant runs out.
TEST_F(LocalSIPCommands, AddedExtensionRegistersWithADigestRegistrar) {
  if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  // Set before the manager starts, and equal to the INTERVAL the sipp scenario is given below.
  gSettings.SetSIPDestRegInterval(1200);
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  // Both ports are picked beforehand, since the scenario is given the addresses of the registrar
  // and of the agent before the agent exists.
  const uint16_t sippPort = FreeUdpPort(kSippRegistrar);
  const int localPort = FreeUdpPort(kAgent);
  // Started before the extension is added, so that sipp can take its first REGISTER. With "-m 1"
  // sipp ends by itself after one call.
  TSippRunner sipp("registrar.xml",
                   {{"RURI", "sip:" + kSippRegistrar + ":" + std::to_string(sippPort)},
                    {"VIA", "Via"},
                    {"CONTACT", "Contact"},
                    {"AGENT", kAgent + ":" + std::to_string(localPort)},
                    {"USER", "301"},
                    {"PASSWORD", "pw-301"},
                    {"INTERVAL", "1200"},
                    {"EXPIRES", "60"}},
                   {"-i", kSippRegistrar, "-p", std::to_string(sippPort), "-m", "1"},
                   std::filesystem::path(gAppDir()) / "sipp-localsip");
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION",
                 AddParams({.extension = "301", .password = "pw-301", .usedefault = "False", .server = kSippRegistrar,
                            .port = std::to_string(sippPort), .localport = std::to_string(localPort)})),
            OK());
  // sipp exits with 0 when its call went through the whole scenario as expected; on any other
  // result its output and messages are printed to show where it stopped.
  EXPECT_EQ(sipp.Wait(30s), 0) << sipp.Output() << sipp.Messages();
}

// Runs the switch through on, off and repeated settings, checking after each step the stored
// setting, the manager, the alert monitor and the agent's port. The monitor also serves
// analog-to-digital paging, so it may have to outlive the manager.
TEST_F(LocalSIPCommands, ToggleSIPStartsAndStopsTheManager) {
  // Added while SIP is off: the table keeps it until a manager loads it.
  ASSERT_EQ(Send("ADDLOCALSIPEXTENSION", AddParams({.extension = "201"})), OK());
  const int port201 = LocalPort("201");
  // The manager as the step before left it. A weak pointer, because holding it strongly would keep
  // a stopped manager alive.
  std::weak_ptr<TSIPManager> first;
  struct TStep {
    const char* name;
    std::string param;
    bool adPaging;
    bool enabled, managerRuns, monitorRuns;
  };
  const TStep steps[] = {
      {"on", "TRUE", false, true, true, true},
      {"on again", "TRUE", false, true, true, true},
      {"lower case switches off", "true", false, false, false, false},
      {"off again", "FALSE", false, false, false, false},
      {"on", "TRUE", true, true, true, true},
      {"off, analog-to-digital paging still on", "FALSE", true, false, false, true},
  };
  for (const TStep& s : steps) {
    // Set before the command is sent, since the switch decides by it whether the monitor goes on
    // running without SIP.
    gSettings.SetEnableADPaging(s.adPaging);
    EXPECT_EQ(Send("TOGGLESIP", {{"ENABLEPHONE", s.param}}), OK()) << s.name;
    EXPECT_EQ(gSettings.EnableSIP(), s.enabled) << s.name;
    EXPECT_EQ(SIPManager() != nullptr, s.managerRuns) << s.name;
    EXPECT_EQ(monitor_.running.load(), s.monitorRuns) << s.name;
    if (s.managerRuns) {
      EXPECT_TRUE(WaitUntil([&] { return Status("201") == "Registered"; }, 10s)) << s.name;
    } else {
      EXPECT_TRUE(PortFree(port201)) << s.name << ": the agent has ended";
    }
    // Chosen by the step's name, so renaming that step would silently drop this check.
    if (std::string(s.name) == "on again") {
      EXPECT_EQ(SIPManager().get(), first.lock().get()) << "a second switch-on starts no second manager";
    }
    first = SIPManager();
  }
  // The first "on" and the later one each start the monitor, while "on again" does not. It is
  // stopped once, by the lower case "true"; the last step leaves it running for the paging.
  EXPECT_EQ(monitor_.starts.load(), 2);
  EXPECT_EQ(monitor_.stops.load(), 1);
}

// Sends the server options again and again and tells by the manager's lifetime whether it was
// restarted. A restart ends each agent and registers it anew, so it must not happen for values
// that are the same apart from blanks.
TEST_F(LocalSIPCommands, ServerOptionsRestartTheManagerOnlyWhenTheyChange) {
  // Stored before SIP is switched on, so the manager finds it when it loads. The row uses the
  // default server, which makes 201 follow each change of the options.
  raw_->Exec("insert into localsip(sipextension,sippassword,usedefaultserver,siplocalport,zoneid,notificationid) "
             "values ('201','pw',1," +
             std::to_string(FreeUdpPort(kAgent)) + ",-1,-1)");
  SwitchSIPOn();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Status("201") == "Registered"; }, 10s));
  const std::string port1 = std::to_string(registrar_->Port());
  const std::string port2 = std::to_string(second_->Port());
  auto options = [](const std::string& ip, const std::string& port, const std::string& allowAll,
                    const std::string& compact, const std::string& domain) {
    return TXmlAttrs{{"SIPSERVERIP", ip},
                     {"SIPSERVERPORT", port},
                     {"SIPALLOWALLEXT", allowAll},
                     {"SIPUSECOMPACTHEADERS", compact},
                     {"SIPDOMAIN", domain}};
  };
  // One command and the state it must leave behind. The server and the allow-all flag are given
  // for refused commands too, where they are the values from before.
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    bool restarts;
    std::string server;  // where 201 registers afterwards
    bool allowAll;
  };
  // Each case is measured against the settings the previous one left. "unchanged" sets the
  // allow-all flag without a restart, as the flag takes effect on its own. The refused cases send
  // other values for server and flag, so a partly stored command would show up.
  const TCase cases[] = {
      {"port out of range changes nothing", options(kSecondRegistrar, "70000", "True", "False", ""),
       Err(-2003, kSIPMsgLocalServerPort), false, kRegistrar, false},
      {"port no number", options(kSecondRegistrar, "x", "True", "False", ""), Err(-2003, kSIPMsgLocalServerPort),
       false, kRegistrar, false},
      {"port 0 changes nothing", options(kSecondRegistrar, "0", "True", "False", ""),
       Err(-2003, kSIPMsgLocalServerPort), false, kRegistrar, false},
      {"unchanged", options(kRegistrar, port1, "True", "no Boolean", ""), OK(), false, kRegistrar, true},
      // Typed with blanks around: the extension registers at the new server.
      {"new server", options(" " + kSecondRegistrar + " ", port2, "maybe", "False", ""), OK(), true, kSecondRegistrar,
       true},
      {"domain only", options(kSecondRegistrar, port2, "False", "False", "tolvex.test"), OK(), true,
       kSecondRegistrar, false},
      // Read as a window reads its fields: the same values, so no restart.
      {"the same with blanks around", options(" " + kSecondRegistrar + " ", port2, "False", "False", " tolvex.test\t"),
       OK(), false, kSecondRegistrar, false},
      // Every kind of blank counts: a trailing no-break space goes, one
      // inside is refused before anything is stored.
      {"the same with a no-break space after", options(kSecondRegistrar, port2, "False", "False", "tolvex.test\xc2\xa0"),
       OK(), false, kSecondRegistrar, false},
      {"a no-break space inside", options(kRegistrar, port1, "True", "False", "tolvex\xc2\xa0test"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainBlank), false, kSecondRegistrar, false},
      {"a tab inside", options(kRegistrar, port1, "True", "False", "tolvex\ttest"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainBlank), false, kSecondRegistrar, false},
      // A domain is a host name: what none holds is refused as well, the
      // characters the eye cannot see first of all.
      {"a zero-width space inside", options(kRegistrar, port1, "True", "False", "tolvex\xe2\x80\x8b.test"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainNoHost), false, kSecondRegistrar, false},
      {"a zero-width space after", options(kRegistrar, port1, "True", "False", "tolvex.test\xe2\x80\x8b"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainNoHost), false, kSecondRegistrar, false},
      {"a quotation mark", options(kRegistrar, port1, "True", "False", "tolvex\".test"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainNoHost), false, kSecondRegistrar, false},
      {"an address and a port", options(kRegistrar, port1, "True", "False", "10.0.0.5:5060"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainNoHost), false, kSecondRegistrar, false},
  };
  for (const TCase& c : cases) {
    // Expires when the old manager is destroyed, which proves a restart. Comparing addresses would
    // not do, since a new manager may be placed where the old one was.
    const std::weak_ptr<TSIPManager> before = SIPManager();
    // Taken before the command, so that a registration from an earlier case is not mistaken for
    // one after this restart.
    const size_t seen = second_->Peer().Count();
    EXPECT_EQ(Send("SIPSETOPTIONS", c.params), c.reply) << c.name;
    EXPECT_EQ(SIPAllowAllExt.load(), c.allowAll) << c.name;
    EXPECT_EQ(gSettings.SIPServerIP(), c.server) << c.name;
    ASSERT_TRUE(SIPManager()) << c.name;
    EXPECT_EQ(before.expired(), c.restarts) << c.name;
    if (c.restarts) {
      // Both cases that restart the manager leave the second registrar as the default server, so
      // that is where 201 has to turn up.
      EXPECT_TRUE(WaitUntil([&] { return !second_->RegisteredUsers(seen).empty(); }, 10s)) << c.name;
      EXPECT_TRUE(WaitUntil([&] { return Status("201") == "Registered"; }, 10s)) << c.name;
    }
  }
  // Stored by the "domain only" case; the refused domains after it changed nothing, and the blanks
  // around the repeated one were not kept.
  EXPECT_EQ(gSettings.SIPDomain(), "tolvex.test");
  EXPECT_EQ(gSettings.SIPServerPort(), second_->Port());

  // Changed settings start a manager even while SIP is switched off.
  ASSERT_EQ(Send("TOGGLESIP", {{"ENABLEPHONE", "FALSE"}}), OK());
  ASSERT_FALSE(SIPManager());
  // Goes back to the first registrar and an empty domain, so the values do differ from the stored
  // ones.
  EXPECT_EQ(Send("SIPSETOPTIONS", options(kRegistrar, port1, "False", "False", "")), OK());
  EXPECT_TRUE(SIPManager());
  // The manager now runs while the setting still says off, so neither can be taken as a sign of
  // the other.
  EXPECT_FALSE(gSettings.EnableSIP());
}

}  // namespace
}  // namespace siptest
