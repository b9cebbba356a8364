// The Cisco commands as a remote console sends them: through the web app
// server, to the real database, fake phones and the real answerer.
#include "devices/ciscophonefunctions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/dummy.h"
#include "core/sounddevices.h"
#include "devices/ciscoauthserverthread.h"
#include "devices/ciscosendthread.h"
#include "devices/devicemanagerfunctions.h"
#include "peers/fakeciscophone.h"
#include "peers/rtpcapture.h"
#include "playback/rtptestutil.h"
#include "servers/webapptestutil.h"

namespace {

using namespace std::chrono_literals;

// The reply of a command that has no data to return. GETCISCOPHONE gives the same for a name it
// does not find, so this text does not prove that a row exists.
const std::string kCiscoOK = "<STATUS OSTATUS=\"0\"></STATUS>";

// The message goes in as it is, without XML escaping, so it suits texts that hold no quotes,
// ampersands or angle brackets.
std::string CiscoErr(int code, const std::string& message) {
  return "<STATUS OSTATUS=\"E\" CODE=\"" + std::to_string(code) + "\" MESSAGE=\"" + message + "\"></STATUS>";
}

TXmlAttrs Phone(const std::string& name, const std::string& ext, const std::string& ip, const std::string& volume,
                const std::string& user = "push", const std::string& password = "s3cret") {
  return {{"NAME", name},     {"EXTENSION", ext},     {"IPADDRESS", ip},
          {"USERNAME", user}, {"PASSWORD", password}, {"VOLUME", volume}};
}
// The phone is looked up by OLDNAME and stored under NEWNAME; equal names leave the name as it is.
// The tests pass an empty password to keep the stored one.
TXmlAttrs EditPhone(const std::string& oldName, const std::string& newName, const std::string& ext,
                    const std::string& ip, const std::string& volume, const std::string& password) {
  return {{"OLDNAME", oldName}, {"NEWNAME", newName},   {"EXTENSION", ext}, {"IPADDRESS", ip},
          {"USERNAME", "push"}, {"PASSWORD", password}, {"VOLUME", volume}};
}
TXmlAttrs Zone(const std::string& name, const std::string& address, const std::string& port, const std::string& ttl,
               const std::string& volume) {
  return {{"NAME", name},    {"MULTICASTADDRESS", address}, {"MULTICASTPORT", port}, {"INTERFACE", ""}, {"TTL", ttl},
          {"VOLUME", volume}};
}
TXmlAttrs EditZone(const std::string& oldName, const std::string& newName, const std::string& port,
                   const std::string& ttl, const std::string& volume) {
  return {{"OLDZONENAME", oldName}, {"NEWZONENAME", newName}, {"MULTICASTADDRESS", "239.1.1.9"},
          {"MULTICASTPORT", port},  {"INTERFACE", ""},        {"TTL", ttl},
          {"VOLUME", volume}};
}

std::string AuthAnswer(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  httplib::Result r = c.Get("/ciscoauth?UserID=push&Password=s3cret");
  return r ? r->body : "<none>";
}

struct TCiscoStep {
  const char* name;
  std::string command;
  TXmlAttrs params;
  std::string reply;
};

// Sends commands through a real client connection and looks at their effect through raw_, a
// separate way into the same database file, so a command's reply and what it stored are checked
// independently.
class CiscoCommands : public TWebAppTest {
 protected:
  // The bind address is set before any command can start an answerer, which keeps it on loopback.
  // The client connects last because the server has to be listening by then.
  void SetUp() override {
    TWebAppTest::SetUp();
    SetCiscoAuthBindAddress("127.0.0.1");
    CreateHiddenForm();
    CreateDeviceManager();
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    StartServer();
    client_ = Connect();
  }
  // Takes things down from the outside in: the client, then running test sends and the answerer,
  // and then the device manager and the form. The bind address is process-wide, so it is put back
  // for the tests that follow.
  void TearDown() override {
    client_.reset();
    FreeCiscoTestSends();
    StopCiscoAuthServer();
    FreeDeviceManager();
    FreeHiddenForm();
    SetCiscoAuthBindAddress("0.0.0.0");
    raw_.reset();
    TWebAppTest::TearDown();
  }

  // The handler's part of the reply to one command.
  std::string Run(const std::string& command, const TXmlAttrs& params) {
    // With an empty body, head is the opening envelope plus the closing tag. Its length less the
    // tail's is where the body starts, and the reply's length less head's is the body's length: a
    // reply carrying kCiscoOK is 29 characters longer than head, and those 29 are returned.
    const std::string reply = Ask(*client_, AppRequest("DEVICEMANAGER", command, params));
    const std::string head = AppReply("DEVICEMANAGER", command, "");
    const std::string tail = "</THAPPSERVER>";
    // A reply with another opening is returned whole behind a marker, so the failed comparison
    // shows what the server really said.
    if (reply.rfind(head.substr(0, head.size() - tail.size()), 0) != 0) return "<unexpected> " + reply;
    return reply.substr(head.size() - tail.size(), reply.size() - head.size());
  }

  // Each step sees the state the steps before it left.
  void RunSteps(const std::vector<TCiscoStep>& steps) {
    // A mismatch is reported and the run goes on, so one early failure can make later steps fail
    // as well; look at the first one.
    for (const TCiscoStep& s : steps) EXPECT_EQ(Run(s.command, s.params), s.reply) << s.name;
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return raw_->Rows(sql); }

  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;
};

}  // namespace

TEST_F(CiscoCommands, PhonesAreListedAddedEditedAndRemoved) {
  raw_->Exec(
      "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) "
      "values ('Hall','239.1.1.1',20480,'',8,80)");
  const std::string noPassword =
      "<CLIENT PHONEEXTENSION=\"100\" PHONEIP=\"10.0.0.21\" PHONEUSER=\"push\" PHONEPASSWORD=\"\" "
      "PHONEVOLUME=\"-1\"></CLIENT>";
  // Each refused step is wrong in one respect, so its message can be tied to a single check.
  // Refused adds must store nothing: the list further down still counts two phones.
  const std::vector<TCiscoStep> steps = {
      {"empty list", "LISTCISCOPHONES", {}, "<COUNT>0</COUNT>"},
      {"add", "ADDCISCOPHONE", Phone("Desk", "100", "10.0.0.21", "-1"), kCiscoOK},
      {"extension taken", "ADDCISCOPHONE", Phone("Other", "100", "10.0.0.22", "5"),
       CiscoErr(-1572, "Phone with the same extension already exists")},
      {"name taken", "ADDCISCOPHONE", Phone("Desk", "101", "10.0.0.22", "5"),
       CiscoErr(-1572, "Phone with the same name already exists")},
      {"volume not a number", "ADDCISCOPHONE", Phone("Loud", "102", "10.0.0.23", "loud"),
       CiscoErr(-1572, "Invalid volume level")},
      {"extension taken, typed with blanks", "ADDCISCOPHONE", Phone("Other", " 100 ", "10.0.0.22", "5"),
       CiscoErr(-1572, "Phone with the same extension already exists")},
      // Typed values are stored without the blanks around them; the
      // password as typed.
      {"second phone", "ADDCISCOPHONE", Phone(" Lobby", "101\t", " 10.0.0.22 ", "40", " push "), kCiscoOK},
      {"get never shows the password", "GETCISCOPHONE", {{"NAME", "Desk"}}, noPassword},
      {"get of a missing phone", "GETCISCOPHONE", {{"NAME", "Nope"}}, kCiscoOK},
      {"list in table order",
       "LISTCISCOPHONES",
       {},
       "<COUNT>2</COUNT><CLIENT NAME=\"Desk\" EXTENSION=\"100\" IPADDRESS=\"10.0.0.21\"></CLIENT>"
       "<CLIENT NAME=\"Lobby\" EXTENSION=\"101\" IPADDRESS=\"10.0.0.22\"></CLIENT>"},
      {"edit with a bad volume", "EDITCISCOPHONE", EditPhone("Desk", "Front", "100", "10.0.0.30", "loud", ""),
       CiscoErr(-1572, "Invalid volume level")},
      {"rename onto another phone", "EDITCISCOPHONE", EditPhone("Desk", "Lobby", "100", "10.0.0.30", "5", ""),
       CiscoErr(-1572, "Phone with the same name already exists")},
      {"edit without a password keeps it", "EDITCISCOPHONE", EditPhone("Desk", " Front ", "100", " 10.0.0.30", "60", ""),
       kCiscoOK},
      {"edit of a missing phone changes nothing", "EDITCISCOPHONE",
       EditPhone("Nope", "Nope2", "1", "10.0.0.9", "1", "x"), CiscoErr(-1572, "WARNING: Phone not found")},
  };
  RunSteps(steps);
  // Read from the table because the commands do not give the password back. Front keeps s3cret
  // after an edit without one, and Lobby's user, typed as " push ", is stored bare.
  EXPECT_EQ(Rows("select phonename,phoneip,phoneuser,phonepassword,phonevolume from ciscophone order by ciscophoneid"),
            (std::vector<std::vector<std::string>>{{"Front", "10.0.0.30", "push", "s3cret", "60"},
                                                   {"Lobby", "10.0.0.22", "push", "s3cret", "40"}}));

  EXPECT_EQ(Run("EDITCISCOPHONE", EditPhone("Front", "Front", "100", "10.0.0.30", "60", "n3w")), kCiscoOK);
  EXPECT_EQ(Rows("select phonepassword from ciscophone where phonename='Front'"),
            (std::vector<std::vector<std::string>>{{"n3w"}}));

  // Removing a phone takes it out of its zones too.
  raw_->Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1),(1,2)");
  // Front has id 1 and Lobby id 2, so of the links (1,1) and (1,2) the second stays.
  EXPECT_EQ(Run("REMOVECISCOPHONE", {{"NAME", "Front"}}), kCiscoOK);
  EXPECT_EQ(Rows("select phonename from ciscophone"), (std::vector<std::vector<std::string>>{{"Lobby"}}));
  EXPECT_EQ(Rows("select ciscophoneid from ciscophonezone"), (std::vector<std::vector<std::string>>{{"2"}}));
  // The stored passwords never reached the log.
  for (const std::string& l : log_->StopAndRead()) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("n3w"), std::string::npos) << l;
  }
}

TEST_F(CiscoCommands, ZonesAreListedAddedRenamedAndRemoved) {
  // Several fields are bad at once to pin down the order of the checks. An add with port x, TTL y
  // and volume z reports the TTL, then the port once the TTL is 8, then the volume; an edit with
  // the same values reports the volume first.
  const std::vector<TCiscoStep> steps = {
      {"add", "ADDCISCOZONE", Zone("Hall", "239.1.1.1", "20480", "8", "80"), kCiscoOK},
      {"name taken", "ADDCISCOZONE", Zone("Hall", "239.1.1.2", "20482", "8", "80"),
       CiscoErr(-1572, "Zone with the same name already exists")},
      {"TTL is checked first", "ADDCISCOZONE", Zone("Bad", "239.1.1.2", "x", "y", "z"),
       CiscoErr(-1572, "Invalid TTL Value")},
      {"then the port", "ADDCISCOZONE", Zone("Bad", "239.1.1.2", "x", "8", "z"), CiscoErr(-1572, "Invalid port value")},
      {"then the volume", "ADDCISCOZONE", Zone("Bad", "239.1.1.2", "20482", "8", "z"),
       CiscoErr(-1572, "Invalid volume level")},
      {"second zone", "ADDCISCOZONE", Zone("Yard", "239.1.1.3", "20484", "4", "70"), kCiscoOK},
      {"get",
       "GETCISCOZONE",
       {{"NAME", "Hall"}},
       "<CLIENT MULTICASTADDRESS=\"239.1.1.1\" MULTICASTPORT=\"20480\" INTERFACE=\"\" TTL=\"8\" VOLUME=\"80\">"
       "</CLIENT>"},
      {"edit checks the volume first", "EDITCISCOZONE", EditZone("Hall", "Gym", "x", "y", "z"),
       CiscoErr(-1572, "Invalid volume level")},
      {"edit then the TTL", "EDITCISCOZONE", EditZone("Hall", "Gym", "x", "y", "1"), CiscoErr(-1572, "Invalid TTL Value")},
      {"rename onto another zone", "EDITCISCOZONE", EditZone("Hall", "Yard", "20490", "2", "1"),
       CiscoErr(-1572, "Zone with the same name already exists")},
  };
  RunSteps(steps);

  // Zone players refer to a Cisco zone by name, with CISCO: in front, and not by id. The bare
  // 'Hall' is another player that happens to share the name and must survive the rename and the
  // removal.
  raw_->Exec(
      "insert into zoneplayer(zoneid,playername) values (1,'CISCO:Hall'),(2,'CISCO:Hall'),(3,'Hall'),"
      "(4,'CISCO:Yard')");
  raw_->Exec(
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
      "values ('Desk','100','10.0.0.21','u','p',-1)");
  // Links go by id: the steps above stored Hall as 1 and Yard as 2, and one phone belongs to both.
  raw_->Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1),(2,1)");
  // A rename has to rewrite the zone's players along with its own row, or they would go on naming
  // a zone that no longer exists; the links need no change because they hold ids.
  EXPECT_EQ(Run("EDITCISCOZONE", EditZone("Hall", "Gym", "20490", "2", "60")), kCiscoOK);
  EXPECT_EQ(Rows("select zonename,multicastaddress,multicastport,ttl,volume from ciscozone order by ciscozoneid"),
            (std::vector<std::vector<std::string>>{{"Gym", "239.1.1.9", "20490", "2", "60"},
                                                   {"Yard", "239.1.1.3", "20484", "4", "70"}}));
  EXPECT_EQ(Rows("select zoneid,playername from zoneplayer order by zoneid"),
            (std::vector<std::vector<std::string>>{
                {"1", "CISCO:Gym"}, {"2", "CISCO:Gym"}, {"3", "Hall"}, {"4", "CISCO:Yard"}}));
  EXPECT_EQ(Run("LISTCISCOZONES", {}),
            "<COUNT>2</COUNT><CLIENT ZONENAME=\"Gym\" MULTICASTADDRESS=\"239.1.1.9\" MULTICASTPORT=\"20490\"></CLIENT>"
            "<CLIENT ZONENAME=\"Yard\" MULTICASTADDRESS=\"239.1.1.3\" MULTICASTPORT=\"20484\"></CLIENT>");

  // Removal takes the zone's players and links with it, while the phone stays because it also
  // exists on its own and in Yard.
  EXPECT_EQ(Run("REMOVECISCOZONE", {{"NAME", "Gym"}}), kCiscoOK);
  EXPECT_EQ(Rows("select zonename from ciscozone"), (std::vector<std::vector<std::string>>{{"Yard"}}));
  EXPECT_EQ(Rows("select zoneid from zoneplayer order by zoneid"),
            (std::vector<std::vector<std::string>>{{"3"}, {"4"}}));
  EXPECT_EQ(Rows("select ciscozoneid,ciscophoneid from ciscophonezone"),
            (std::vector<std::vector<std::string>>{{"2", "1"}}));
  EXPECT_EQ(Rows("select count(*) from ciscophone"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// Rows an older build stored padded answer to their bare names and get no
// bare twins; names of blanks are no names; an edit of a phone or zone a
// colleague removed is refused rather than answered OK with nothing stored.
TEST_F(CiscoCommands, OneReadingOfNamesAndExtensionsForEveryCommand) {
  // Written straight to the tables, since the add commands would strip the blanks that this test
  // needs.
  raw_->Exec(
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
      "values (' Desk 9 ',' 309 ','10.0.0.9','push','p',5)");
  raw_->Exec(
      "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) "
      "values (' Hall ','239.1.1.1',20480,'',8,80)");
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'CISCO: Hall ')");
  const std::string blankPhone = CiscoErr(-1572, "WARNING: Phone name can not be blank");
  const std::string blankZone = CiscoErr(-1572, "WARNING: Cisco zone name can not be blank");
  // The order matters. Lobby is tried on extension 309 while the stored value is still ' 309 ';
  // the edit of Desk 9 just after rewrites that row without blanks. \xc2\xa0 is the UTF-8 no-break
  // space, which counts as blank here like a space or tab, so a name made of nothing else is
  // refused.
  const std::vector<TCiscoStep> steps = {
      {"bare twin of a padded phone", "ADDCISCOPHONE", Phone("Desk 9", "310", "10.0.0.10", "5"),
       CiscoErr(-1572, "Phone with the same name already exists")},
      {"bare twin of a padded extension", "ADDCISCOPHONE", Phone("Desk 10", "309", "10.0.0.10", "5"),
       CiscoErr(-1572, "Phone with the same extension already exists")},
      {"phone named by no-break spaces", "ADDCISCOPHONE", Phone("\xc2\xa0\xc2\xa0", "311", "10.0.0.11", "5"),
       blankPhone},
      {"phone renamed to blanks", "EDITCISCOPHONE", EditPhone("Desk 9", "\t ", "309", "10.0.0.9", "5", ""), blankPhone},
      {"second phone", "ADDCISCOPHONE", Phone("Lobby", "312", "10.0.0.12", "5"), kCiscoOK},
      {"edit onto the padded extension", "EDITCISCOPHONE", EditPhone("Lobby", "Lobby", "309", "10.0.0.12", "5", ""),
       CiscoErr(-1572, "Phone with the same extension already exists")},
      {"phone edited by its bare name", "EDITCISCOPHONE", EditPhone("Desk 9", "Desk 9", "309", "10.0.0.19", "7", ""),
       kCiscoOK},
      {"phone removed meanwhile", "EDITCISCOPHONE", EditPhone("Gone", "Gone", "400", "10.0.0.40", "5", ""),
       CiscoErr(-1572, "WARNING: Phone not found")},
      {"bare twin of a padded zone", "ADDCISCOZONE", Zone("Hall", "239.1.1.2", "20482", "8", "80"),
       CiscoErr(-1572, "Zone with the same name already exists")},
      {"zone of no-break spaces and a tab", "ADDCISCOZONE", Zone("\xc2\xa0\t\xc2\xa0", "239.1.1.3", "20484", "8", "80"),
       blankZone},
      {"zone typed with blanks", "ADDCISCOZONE", Zone(" Yard\t", " 239.1.1.4 ", "20486", "8", "80"), kCiscoOK},
      {"zone renamed to blanks", "EDITCISCOZONE", EditZone("Yard", "\xc2\xa0", "20486", "8", "80"), blankZone},
      {"zone removed meanwhile", "EDITCISCOZONE", EditZone("Gone", "Gone", "20490", "8", "80"),
       CiscoErr(-1572, "WARNING: Cisco zone not found")},
      {"zone renamed by its bare name", "EDITCISCOZONE", EditZone("Hall", " Gym ", "20480", "8", "80"), kCiscoOK},
  };
  RunSteps(steps);
  // The edits also tidied the old rows: ' Desk 9 ' and ' 309 ' are now stored bare. The refused
  // steps added no row.
  EXPECT_EQ(Rows("select phonename,phoneextension,phoneip,phonevolume from ciscophone order by ciscophoneid"),
            (std::vector<std::vector<std::string>>{{"Desk 9", "309", "10.0.0.19", "7"},
                                                   {"Lobby", "312", "10.0.0.12", "5"}}));
  EXPECT_EQ(Rows("select zonename,multicastaddress from ciscozone order by ciscozoneid"),
            (std::vector<std::vector<std::string>>{{"Gym", "239.1.1.9"}, {"Yard", "239.1.1.4"}}));
  // The player was stored as 'CISCO: Hall ', so the rename has to match it with the blanks ignored
  // and write the bare new name.
  EXPECT_EQ(Rows("select playername from zoneplayer"), (std::vector<std::vector<std::string>>{{"CISCO:Gym"}}))
      << "the bell zones follow the renamed zone";

  EXPECT_EQ(Run("REMOVECISCOPHONE", {{"NAME", "Desk 9"}}), kCiscoOK);
  EXPECT_EQ(Rows("select phonename from ciscophone"), (std::vector<std::vector<std::string>>{{"Lobby"}}));
  // The edit left bare names behind, so the blanks are put back to test removal against a padded
  // zone and its padded player.
  raw_->Exec("update ciscozone set zonename=' Gym ' where zonename='Gym'");
  raw_->Exec("update zoneplayer set playername='CISCO: Gym '");
  EXPECT_EQ(Run("REMOVECISCOZONE", {{"NAME", "Gym"}}), kCiscoOK);
  EXPECT_EQ(Rows("select zonename from ciscozone"), (std::vector<std::vector<std::string>>{{"Yard"}}));
  EXPECT_EQ(Rows("select count(*) from zoneplayer"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(CiscoCommands, AFailedWriteIsAnErrorReply) {
  raw_->Exec("drop table ciscophone");
  raw_->Exec("drop table ciscozone");
  const std::string failed = CiscoErr(-1572, "Unable to save the Cisco phone or zone. See logs.");
  EXPECT_EQ(Run("ADDCISCOPHONE", Phone("Desk", "100", "10.0.0.21", "1")), failed);
  EXPECT_EQ(Run("ADDCISCOZONE", Zone("Hall", "239.1.1.1", "20480", "8", "80")), failed);
  // Reads have a code and messages of their own. An empty list or the OK of an unknown name would
  // hide the failure, so neither may be returned here.
  EXPECT_EQ(Run("LISTCISCOPHONES", {}), CiscoErr(-2009, "Database error getting Cisco phones. See logs."));
  EXPECT_EQ(Run("LISTCISCOZONES", {}), CiscoErr(-2009, "Database error getting Cisco zones. See logs."));
  EXPECT_EQ(Run("GETCISCOPHONE", {{"NAME", "Desk"}}), CiscoErr(-2009, "Database error getting Cisco phone. See logs."));
  EXPECT_EQ(Run("GETCISCOZONE", {{"NAME", "Hall"}}), CiscoErr(-2009, "Database error getting Cisco zone. See logs."));
}

TEST_F(CiscoCommands, TheSwitchesStartAndStopTheAnswerer) {
  raw_->Exec(
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
      "values ('Desk','100','127.0.0.1','push','s3cret',-1)");
  const std::string port = std::to_string(FreeLoopbackPort());
  const int p = std::stoi(port);
  struct TCase {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::string reply;
    bool listening;
    bool enableCisco;
  };
  // Every case starts from the state the one before it left. The bad mode leaves the answerer
  // running from the first case, and mode 1 stops it, so TRUE then has nothing to start until mode
  // 0 returns. "true" in lower case is not read as TRUE: it disables Cisco and stops the answerer.
  const TCase cases[] = {
      {"mode 0 starts it while paging is off",
       "AUTHSERVERSETOPTIONS",
       {{"AUTHENTICATIONMODE", "0"}, {"AUTHENTICATIONPORT", port}},
       kCiscoOK,
       true,
       false},
      {"a mode that is not a number",
       "AUTHSERVERSETOPTIONS",
       {{"AUTHENTICATIONMODE", "x"}, {"AUTHENTICATIONPORT", "9000"}},
       CiscoErr(-3201, "Warning: Authentication mode/port is invalid"),
       true,
       false},
      {"mode 1 stops it",
       "AUTHSERVERSETOPTIONS",
       {{"AUTHENTICATIONMODE", "1"}, {"AUTHENTICATIONPORT", port}},
       kCiscoOK,
       false,
       false},
      {"enabling with an outside server starts none", "TOGGLECISCO", {{"ENABLECISCO", "TRUE"}}, kCiscoOK, false, true},
      {"back to mode 0",
       "AUTHSERVERSETOPTIONS",
       {{"AUTHENTICATIONMODE", "0"}, {"AUTHENTICATIONPORT", port}},
       kCiscoOK,
       true,
       true},
      {"lower case true disables", "TOGGLECISCO", {{"ENABLECISCO", "true"}}, kCiscoOK, false, false},
      {"enabling in mode 0 starts it", "TOGGLECISCO", {{"ENABLECISCO", "TRUE"}}, kCiscoOK, true, true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Run(c.command, c.params), c.reply) << c.name;
    EXPECT_EQ(AuthAnswer(p), c.listening ? "AUTHORIZED" : "<none>") << c.name;
    EXPECT_EQ(gSettings.EnableCisco(), c.enableCisco) << c.name;
    const std::string ini = ReadFileText(SettingsFilePath());
    EXPECT_NE(ini.find(std::string("EnableCisco=") + (c.enableCisco ? "1" : "0")), std::string::npos) << c.name;
  }
  EXPECT_EQ(gSettings.AuthenticationPort(), p);

  // A port another program holds is answered as an error, and logged.
  TTcpListener holder("127.0.0.1", 0);
  const std::string taken = std::to_string(holder.Port());
  // The last case left an answerer on p. The failed start ends with none at all, so the old one is
  // not kept when the new port cannot be had.
  EXPECT_EQ(Run("AUTHSERVERSETOPTIONS", {{"AUTHENTICATIONMODE", "0"}, {"AUTHENTICATIONPORT", taken}}),
            CiscoErr(-3201, "Warning: Unable to start the Cisco authentication server on TCP port " + taken));
  EXPECT_EQ(CiscoAuthServer(), nullptr);
  EXPECT_EQ(TTestLog::CountEqual(log_->StopAndRead(), "CiscoAuthServer: Unable to listen on TCP port " + taken), 1);
}

TEST_F(CiscoCommands, AnswererPortOutsideTheTcpRangeChangesNothing) {
  raw_->Exec(
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
      "values ('Desk','100','127.0.0.1','push','s3cret',-1)");
  const int p = FreeLoopbackPort();
  const std::string port = std::to_string(p);
  ASSERT_EQ(Run("AUTHSERVERSETOPTIONS", {{"AUTHENTICATIONMODE", "0"}, {"AUTHENTICATIONPORT", port}}), kCiscoOK);
  ASSERT_EQ(AuthAnswer(p), "AUTHORIZED");
  const std::string iniBefore = ReadFileText(SettingsFilePath());
  const std::string invalid = CiscoErr(-3201, "Warning: Authentication mode/port is invalid");
  struct TCase {
    const char* name;
    std::string mode;
    std::string port;
  };
  // The range has to be tested on the full number: cut to 16 bits, 65536 would become 0 and 70000
  // would become 4464, a port that looks valid. In the last case the port is refused even though
  // mode 1 would not listen on it.
  const TCase refused[] = {
      {"port 0", "0", "0"},
      {"one past the last port", "0", "65536"},
      {"far past it", "0", "70000"},
      {"negative", "0", "-8104"},
      {"out of range with the outside server too", "1", "65536"},
  };
  for (const TCase& c : refused) {
    EXPECT_EQ(Run("AUTHSERVERSETOPTIONS", {{"AUTHENTICATIONMODE", c.mode}, {"AUTHENTICATIONPORT", c.port}}), invalid)
        << c.name;
    EXPECT_EQ(gSettings.AuthenticationPort(), p) << c.name;
    EXPECT_EQ(gSettings.AuthenticationMode(), 0) << c.name;
    EXPECT_EQ(ReadFileText(SettingsFilePath()), iniBefore) << c.name;
    // Validation has to come before the running answerer is touched; stopping it first would leave
    // phones without answers after a mere typing error.
    EXPECT_EQ(AuthAnswer(p), "AUTHORIZED") << c.name << ": the running answerer was stopped";
  }
  // Both ends of the range are ports; an outside server needs no listener.
  for (const char* edge : {"1", "65535"}) {
    EXPECT_EQ(Run("AUTHSERVERSETOPTIONS", {{"AUTHENTICATIONMODE", "1"}, {"AUTHENTICATIONPORT", edge}}), kCiscoOK)
        << edge;
    EXPECT_EQ(gSettings.AuthenticationPort(), std::stoi(edge)) << edge;
    // The line end belongs to the search: without it, "AuthenticationPort=1" would also be found
    // in a line for port 1024.
    EXPECT_NE(ReadFileText(SettingsFilePath()).find(std::string("AuthenticationPort=") + edge + "\n"),
              std::string::npos)
        << edge;
  }
}

TEST_F(CiscoCommands, ZoneTestPagesEveryPhoneOfTheZone) {
  TSenderSettingsScope settings(false, 100);
  // At 8000 samples a second, 800 samples last 0.1 s and can be played to the end; the other file
  // lasts 20 s and leaves time to stop it.
  const std::string shortFile = WritePCMWav(std::filesystem::path(SoundsFolder()) / "short.wav", TestTone(800, 8000), 8000);
  const std::string longFile =
      WritePCMWav(std::filesystem::path(SoundsFolder()) / "long.wav", TestTone(8000 * 20, 8000), 8000);
  TRtpCapture group;
  // Desk and Lobby are linked to Hall; the third phone is in no zone and must hear nothing.
  TFakeCiscoPhone desk, lobby, elsewhere;
  const std::string gp = std::to_string(group.Port());
  raw_->Exec(
      "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
      "('Hall','127.0.0.1'," +
      gp + ",'',0,80),('Empty','127.0.0.1'," + gp + ",'',0,80)");
  // Volume -1 means the zone's volume, while Lobby's 25 is its own: Desk is started at Hall's 80,
  // Lobby at 25.
  raw_->Exec(
      "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) values "
      "('Desk','100','" +
      desk.Address() + "','u','p',-1),('Lobby','101','" + lobby.Address() + "','u','p',25),('Far','102','" +
      elsewhere.Address() + "','u','p',-1)");
  raw_->Exec("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,1),(1,2)");
  const std::string start = "XML=<CiscoIPPhoneExecute><ExecuteItem Priority=\"0\" URL=\"RTPMRx:127.0.0.1:" + gp;
  const std::string stop =
      "XML=<CiscoIPPhoneExecute><ExecuteItem Priority=\"0\" URL=\"RTPMRx:Stop\"/></CiscoIPPhoneExecute>";

  EXPECT_EQ(Run("TESTCISCOZONESTOP", {{"ZONENAME", "Hall"}}), kCiscoOK) << "nothing to stop";
  EXPECT_EQ(Run("TESTCISCOZONE", {{"ZONENAME", "Nope"}, {"AUDIOFILE", shortFile}}),
            CiscoErr(-3001, "WARNING: Cisco group not found"));
  EXPECT_EQ(Run("TESTCISCOZONE", {{"ZONENAME", "Empty"}, {"AUDIOFILE", shortFile}}),
            CiscoErr(-3001, "WARNING: No Cisco phones are assigned to the selected zone"));
  EXPECT_EQ(CiscoTestSend(), nullptr);

  // Only the site's sound files are played: anything else is refused before
  // a phone or the group hears of it.
  const std::string elsewhereFile =
      WritePCMWav(std::filesystem::path(gAppDir()) / "elsewhere.wav", TestTone(800, 8000), 8000);
  // The first file is a real WAV, so it is refused for its place and not for being unreadable. The
  // second path begins with the sounds folder and leaves it through "..", so comparing the start
  // of the text would not be enough.
  for (const std::string& file : {elsewhereFile, SoundsFolder() + "../elsewhere.wav", std::string("/etc/passwd")}) {
    EXPECT_EQ(Run("TESTCISCOZONE", {{"ZONENAME", "Hall"}, {"AUDIOFILE", file}}),
              CiscoErr(-3001, std::string(kDevMsgOutsideSounds)))
        << file;
  }
  EXPECT_EQ(CiscoTestSend(), nullptr);
  EXPECT_TRUE(desk.Posts().empty());
  EXPECT_EQ(group.Rtp().Count(), 0u);

  EXPECT_EQ(Run("TESTCISCOZONE", {{"ZONENAME", "Hall"}, {"AUDIOFILE", shortFile}}), kCiscoOK);
  std::shared_ptr<TCiscoSendThread> first = CiscoTestSend();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return first->ended(); }, 20s));
  EXPECT_EQ(desk.Bodies(), (std::vector<std::string>{start + ":80\"/></CiscoIPPhoneExecute>", stop}));
  EXPECT_EQ(lobby.Bodies(), (std::vector<std::string>{start + ":25\"/></CiscoIPPhoneExecute>", stop}));
  EXPECT_TRUE(elsewhere.Bodies().empty());
  // Each push is exactly these lines of HTTP/1.0 (some phone firmware takes nothing else).
  for (const TPhonePost& p : desk.Posts()) {
    // Compared as a whole list, so an extra, missing or reordered header fails. The length is
    // worked out for each post because the start and stop bodies differ in size.
    EXPECT_EQ(p.head, (std::vector<std::string>{"POST /CGI/Execute HTTP/1.0", "Host: " + desk.Address(),
                                                 "Authorization: Basic dTpw", "Connection: close",
                                                 "Content-Type: application/x-www-form-urlencoded",
                                                 "Content-Length: " + std::to_string(p.body.size())}));
    EXPECT_TRUE(p.crlf);
  }
  EXPECT_FALSE(RtpPackets(group.Rtp()).empty());
  EXPECT_EQ(Run("TESTCISCOZONESTOP", {{"ZONENAME", "Hall"}}), kCiscoOK);
  EXPECT_FALSE(first->stopped()) << "an ended test is left alone";

  // A long file, stopped while it streams.
  group.Rtp().Clear();
  EXPECT_EQ(Run("TESTCISCOZONE", {{"ZONENAME", "Hall"}, {"AUDIOFILE", longFile}}), kCiscoOK);
  std::shared_ptr<TCiscoSendThread> second = CiscoTestSend();
  // Each test gets a send thread of its own; first is still held, so its address cannot be reused
  // and make the two look equal.
  ASSERT_NE(second, first);
  // Three packets show that the stream is running before the stop is sent. The capture was cleared
  // beforehand, so packets of the short file do not count.
  ASSERT_TRUE(group.Rtp().WaitForCount(3, 10s));
  EXPECT_EQ(Run("TESTCISCOZONESTOP", {{"ZONENAME", ""}}), kCiscoOK);
  ASSERT_TRUE(WaitUntil([&] { return second->ended(); }, 10s));
  // Two posts from the short test and two from this one; a stopped test must still tell the phones
  // to leave the stream.
  EXPECT_EQ(desk.Bodies().size(), 4u);
  EXPECT_EQ(desk.Bodies().back(), stop);
  EXPECT_EQ(lobby.Bodies().back(), stop);
  EXPECT_LT(group.Rtp().Count(), 500u);
}
