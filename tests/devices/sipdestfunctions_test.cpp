// The sending-extension and SIP destination commands, and the destination
// server settings and switch, as a remote console sends them. The SIP
// destination manager itself lives above this layer: a recording stand-in
// takes its place behind the hooks, and a request queue of the test's own
// takes the test calls.
#include "sip/sipdestfunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/thmessagelist.h"
#include "devices/barixdevicefunctions.h"
#include "devicecommandtest.h"
#include "sip/sipdestmanager.h"
#include "sip/sipsettingsfunctions.h"
#include "playback/sipservices.h"

namespace {

// What the commands asked of the manager, one line per call.
class TRecordingDestManager {
 public:
  // The lambdas hold a plain pointer to this recorder, so it must outlive their use; the fixture
  // takes the hooks out again before its members are destroyed. The lock lets commands call the
  // hooks on another thread than the test's.
  TSIPDestManagerHooks Hooks() {
    TSIPDestManagerHooks h;
    h.running = [this] {
      std::lock_guard<std::mutex> g(lock_);
      return running_;
    };
    // Start and stop also change what the running hook answers, so the commands see a manager
    // whose state follows their own calls.
    h.start = [this] { Record("start", true); };
    h.stop = [this] { Record("stop", false); };
    h.list = [this] {
      std::lock_guard<std::mutex> g(lock_);
      return list_;
    };
    // The password is part of the line, so a case can prove which one reached the manager.
    h.add = [this](const TSIPSendingExtension& e) {
      Record("add " + e.extension + " " + e.password + " " + std::to_string(e.siplocalport) + " " + e.sipauthname +
             " " + e.sipdisplayname);
    };
    // The line leaves out the authorization and display names; for an edit those are checked
    // through the table only.
    h.edit = [this](const std::string& old, const TSIPSendingExtension& e) {
      Record("edit " + old + ">" + e.extension + " " + e.password + " " + std::to_string(e.siplocalport));
    };
    h.remove = [this](const std::string& ext) { Record("delete " + ext); };
    return h;
  }
  void SetRunning(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    running_ = on;
  }
  void SetList(std::vector<TSIPSendingExtension> list) {
    std::lock_guard<std::mutex> g(lock_);
    list_ = std::move(list);
  }
  // Empties the record, so each check sees just the calls made since the previous one. The running
  // state and the list stay as they are.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(calls_, {});
  }

 private:
  // Without a second argument the running state is left alone. The lock is taken here and is not
  // recursive, so a caller must not hold it already.
  void Record(const std::string& call, std::optional<bool> nowRunning = std::nullopt) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(call);
    if (nowRunning) running_ = *nowRunning;
  }
  std::mutex lock_;
  bool running_ = false;
  std::vector<TSIPSendingExtension> list_;
  std::vector<std::string> calls_;
};

// A request queue nobody serves: what a test call handed over stays in it.
class TIdleRequestQueue : public TSIPDestRequestFields {
 public:
  // No extension ever counts as playing.
  bool IsExtensionPlaying(const std::string&) const override { return false; }
  // The loop body is empty because the callback does the collecting. ServeCallRequest hands over a
  // request per turn, and the loop ends when it returns false.
  std::vector<TSIPDestCallRequest> Drain() {
    std::vector<TSIPDestCallRequest> out;
    while (ServeCallRequest([&](const TSIPDestCallRequest& r) { out.push_back(r); })) {
    }
    return out;
  }
};

// Puts the recorder behind the manager hooks for the length of one test. The base fixture supplies
// the connection, the database access and the log; this one adds the message list, whose entries
// Updates counts.
class SIPDest : public TDeviceCommandTest {
 protected:
  void SetUp() override {
    TDeviceCommandTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    CreateMessageList();
    // Saved before the recorder's hooks replace them; TearDown puts them back.
    savedHooks_ = SIPDestManagerHooks();
    SetSIPDestManagerHooks(manager_.Hooks());
  }
  // The hooks go first, because they point into manager_. Clearing the destination manager also
  // drops a queue that a test installed, so the next test starts without one.
  void TearDown() override {
    SetSIPDestManagerHooks(savedHooks_);
    SetSIPDestManager(nullptr);
    FreeMessageList();
    TDeviceCommandTest::TearDown();
  }
  // Draining removes the messages, so a second call counts only what was posted since. Messages
  // for other receivers are thrown away uncounted, and a missing list counts as 0.
  int Updates() {
    int n = 0;
    if (auto list = gthlist())
      for (const auto& r : list->Drain())
        if (r.objectname == "DEVICEMANAGER" && r.methodname == "THSIPDESTEXTENSIONUPDATED") ++n;
    return n;
  }
  // Flattens a result into one string for comparison: "|" follows each value and ";" each row. A
  // row of 2001, Hall and an empty zone becomes "2001|Hall||;", and a result without rows becomes
  // the empty string.
  std::string Table(const std::string& sql) {
    std::string out;
    for (const auto& row : Rows(sql)) {
      for (const auto& v : row) out += v + "|";
      out += ";";
    }
    return out;
  }

  // Being a member, it is new for each test: not running, with an empty list and no recorded
  // calls.
  TRecordingDestManager manager_;
  TSIPDestManagerHooks savedHooks_;
};

// The names derive from the extension: 501 gives auth501 and "Disp 501", so a row that got another
// extension's values would show.
TXmlAttrs AddExt(const std::string& ext, const std::string& port, const std::string& pw = "pw") {
  return {{"SIPExtension", ext}, {"SIPPassword", pw}, {"SIPLocalPort", port}, {"SIPAuthName", "auth" + ext},
          {"SIPDisplayName", "Disp " + ext}};
}
// The fixed pw2, a2 and d2 differ from anything AddExt sends, which makes an edited row easy to
// tell from an added one. SIPPassword has to stay the third entry, because the empty-password test
// overwrites it by index.
TXmlAttrs EditExt(const std::string& oldExt, const std::string& newExt, const std::string& port) {
  return {{"OldExtension", oldExt}, {"NewExtension", newExt}, {"SIPPassword", "pw2"}, {"SIPLocalPort", port},
          {"SIPAuthorizationName", "a2"}, {"SIPDisplayName", "d2"}};
}

}  // namespace

// Each change of the table reaches the running manager and the window's
// event; every refusal leaves the table and the manager as they were.
TEST_F(SIPDest, SendingExtensionsKeepTableAndRunningManagerInStep) {
  // Extension 300 belongs to a local phone entry, which is what the two -1562 cases run into.
  raw_->Exec("insert into localsip(sipextension) values ('300')");
  manager_.SetRunning(true);
  // Ordered by extension, so the expected text does not depend on the order of insertion: after
  // 501 is edited to 503, the row of 502 comes first.
  const std::string kRows = "select sipextension,sippassword,siplocalport,sipauthname,sipdisplayname,"
                            "usedefaultsipserver from siplocaloutext order by sipextension";
  // calls and rows describe the state after the command, so a refused case repeats the rows of the
  // case before it and has no calls.
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    std::vector<std::string> calls;
    std::string rows;
  };
  // The 1 at the end is usedefaultsipserver, which no request sends.
  const std::string one = "501|pw|6101|auth501|Disp 501|1|;";
  // The cases build on each other. 501 and 502 are added, 501 becomes 503, and that is why
  // deleting 501 afterwards finds nothing. A bad port has its own code for each command, -1561 for
  // an add and -1574 for an edit. Editing 503 to 503 is no duplicate of itself.
  const TCase cases[] = {
      {"add", "ADDTHSIPEXTENSION", AddExt("501", "6101"), OK(), {"add 501 pw 6101 auth501 Disp 501"}, one},
      {"add again", "ADDTHSIPEXTENSION", AddExt("501", "6102"), Err(-1561, kSIPDestMsgExists), {}, one},
      {"add a local extension", "ADDTHSIPEXTENSION", AddExt("300", "6102"), Err(-1562, kSIPDestMsgLocalSIP), {}, one},
      {"add, port no number", "ADDTHSIPEXTENSION", AddExt("502", "61x"), Err(-1561, kSIPDestMsgLocalPort), {}, one},
      {"add, port out of range", "ADDTHSIPEXTENSION", AddExt("502", "70000"), Err(-1561, kSIPDestMsgLocalPort), {},
       one},
      {"add, port 0", "ADDTHSIPEXTENSION", AddExt("502", "0"), Err(-1561, kSIPDestMsgLocalPort), {}, one},
      {"add a second", "ADDTHSIPEXTENSION", AddExt("502", "6102", "o'k\""), OK(),
       {"add 502 o'k\" 6102 auth502 Disp 502"}, one + "502|o'k\"|6102|auth502|Disp 502|1|;"},
      {"edit onto another", "EDITTHSIPEXTENSION", EditExt("501", "502", "6103"), Err(-1561, kSIPDestMsgExists), {},
       one + "502|o'k\"|6102|auth502|Disp 502|1|;"},
      {"edit onto a local extension", "EDITTHSIPEXTENSION", EditExt("501", "300", "6103"),
       Err(-1562, kSIPDestMsgLocalSIP), {}, one + "502|o'k\"|6102|auth502|Disp 502|1|;"},
      {"edit, port no number", "EDITTHSIPEXTENSION", EditExt("501", "503", ""),
       Err(-1574, kSIPDestMsgEditLocalPort), {}, one + "502|o'k\"|6102|auth502|Disp 502|1|;"},
      {"edit, port 0", "EDITTHSIPEXTENSION", EditExt("501", "503", "0"), Err(-1574, kSIPDestMsgEditLocalPort), {},
       one + "502|o'k\"|6102|auth502|Disp 502|1|;"},
      {"edit an unknown one", "EDITTHSIPEXTENSION", EditExt("599", "503", "6103"), Err(-2071, kSIPDestMsgNotFound),
       {}, one + "502|o'k\"|6102|auth502|Disp 502|1|;"},
      {"edit", "EDITTHSIPEXTENSION", EditExt("501", "503", "6103"), OK(), {"edit 501>503 pw2 6103"},
       "502|o'k\"|6102|auth502|Disp 502|1|;503|pw2|6103|a2|d2|1|;"},
      {"edit keeping the number", "EDITTHSIPEXTENSION", EditExt("503", "503", "6104"), OK(), {"edit 503>503 pw2 6104"},
       "502|o'k\"|6102|auth502|Disp 502|1|;503|pw2|6104|a2|d2|1|;"},
      {"delete an unknown one", "DELETETHSIPEXTENSION", {{"EXTENSION", "501"}}, Err(-2071, kSIPDestMsgNotFound), {},
       "502|o'k\"|6102|auth502|Disp 502|1|;503|pw2|6104|a2|d2|1|;"},
      {"delete", "DELETETHSIPEXTENSION", {{"EXTENSION", "502"}}, OK(), {"delete 502"}, "503|pw2|6104|a2|d2|1|;"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
    EXPECT_EQ(manager_.Take(), c.calls) << c.name;
    EXPECT_EQ(Table(kRows), c.rows) << c.name;
    // Exactly one update message for a success and none for a refusal.
    EXPECT_EQ(Updates(), c.reply == OK() ? 1 : 0) << c.name;
  }
}

// With SIP destinations off the table still changes (the manager loads it
// when it starts); nothing is asked of a manager that does not run.
TEST_F(SIPDest, SendingExtensionsChangeTheTableWhileNoManagerRuns) {
  // With no extensions stored the answer is 1.
  EXPECT_EQ(Send("GETNEXTAVAILABLETHSIPPORT"), R"(<NOTIFICATION SIPLOCALPORT="1"></NOTIFICATION>)");
  EXPECT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501", "6101", "secret")), OK());
  EXPECT_EQ(Send("ADDTHSIPEXTENSION", AddExt("502", "6105", "secret")), OK());
  EXPECT_EQ(Send("EDITTHSIPEXTENSION", EditExt("502", "503", "6105")), OK());
  // The ports in use are 6101 and 6105. The answer is one above the highest and not the free 6102
  // between them.
  EXPECT_EQ(Send("GETNEXTAVAILABLETHSIPPORT"), R"(<NOTIFICATION SIPLOCALPORT="6106"></NOTIFICATION>)");
  // The table holds no registration state, so STATUS is empty when it is the source.
  EXPECT_EQ(Send("LISTTHSIPEXTENSIONS"),
            R"(<COUNT>2</COUNT><SIPEXT EXTENSION="501" STATUS=""></SIPEXT><SIPEXT EXTENSION="503" STATUS=""></SIPEXT>)");
  EXPECT_EQ(Send("DELETETHSIPEXTENSION", {{"EXTENSION", "503"}}), OK());
  EXPECT_TRUE(manager_.Take().empty());
  // Two adds, one edit and one delete make four; the port and list queries post nothing.
  EXPECT_EQ(Updates(), 4);
}

// Passwords stay on the server, whether the running manager or the table
// answers; the manager's registration state is what the list shows.
TEST_F(SIPDest, GetAndListNeverShowAPassword) {
  // The manager is not running yet, so this writes the row that the first query below reads.
  ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501", "6101", "s3cret")), OK());
  const std::string expected =
      R"(<SIPEXTENSION EXTENSION="501" PASSWORD="" LOCALPORT="6101" SIPAUTHNAME="auth501" SIPDISPLAYNAME="Disp 501"></SIPEXTENSION>)";
  EXPECT_EQ(Send("GETTHSIPEXTENSION", {{"NAME", "501"}}), expected) << "from the table";

  manager_.SetRunning(true);
  // The list entry carries the real password, so an empty PASSWORD in the reply proves that the
  // command holds it back. Registered is the state that the list command shows.
  manager_.SetList({{"501", "s3cret", "Registered", 6101, "auth501", "Disp 501"}});
  EXPECT_EQ(Send("GETTHSIPEXTENSION", {{"NAME", "501"}}), expected) << "from the manager";
  EXPECT_EQ(Send("LISTTHSIPEXTENSIONS"), R"(<COUNT>1</COUNT><SIPEXT EXTENSION="501" STATUS="Registered"></SIPEXT>)");
  EXPECT_EQ(Send("GETTHSIPEXTENSION", {{"NAME", "599"}}), Err(-2071, kSIPDestMsgNotFound));
  // Stops the log in order to read it, so it has to come after the last command whose logging
  // matters.
  const std::string log = TTestLog::Joined(log_->StopAndRead());
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "a password reached the log";
}

// The window never learns the password, so an edit that leaves it empty
// keeps the stored one, in the table and in the running manager; a typed
// one replaces it.
TEST_F(SIPDest, EditWithAnEmptyPasswordKeepsTheStoredOne) {
  ASSERT_EQ(Send("ADDTHSIPEXTENSION", AddExt("501", "6101", "s3cret")), OK());
  // Switched on only after the add, so the edit is the first change the manager is asked to make.
  manager_.SetRunning(true);
  manager_.Take();
  const std::string kRow = "select sipextension,sippassword,siplocalport from siplocaloutext";
  TXmlAttrs keep = EditExt("501", "502", "6102");
  // Index 2 is SIPPassword, going by the order of the list in EditExt.
  keep[2].second = "";
  EXPECT_EQ(Send("EDITTHSIPEXTENSION", keep), OK());
  EXPECT_EQ(Table(kRow), "502|s3cret|6102|;");
  // The manager gets the stored password filled in and not the empty one from the request;
  // otherwise it would differ from the table.
  EXPECT_EQ(manager_.Take(), std::vector<std::string>{"edit 501>502 s3cret 6102"});
  EXPECT_EQ(Send("EDITTHSIPEXTENSION", EditExt("502", "502", "6102")), OK());
  EXPECT_EQ(Table(kRow), "502|pw2|6102|;");
}

// Destinations and their zones: the key text splits at its first "-"; the
// destination and its zone change together; request text reaches the
// tables only as values.
TEST_F(SIPDest, DestinationsAndTheirZones) {
  // Ordered by extension and then zone, and an empty zone sorts first: 2001 without a code comes
  // before 2001 with 15.
  const std::string kDests = "select extension,name,zone from sipdestination order by extension,zone";
  // A destination's zone is named "SIP:", then the key as sent, a "-" and the name, as in
  // SIP:2001-15-Gym.
  const std::string kZones = "select zonename from zone order by zonename";
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    std::string dests, zones;
  };
  // Pasted into a statement, this text would close the string and empty the zone table. The zones
  // expected after each case would then be missing.
  const std::string inj = "x'); delete from zone; --";
  // The same extension may stand both with and without a zone code, but a name may be used once,
  // even under another extension. A double quote in a name is stored doubled. After the edit to
  // 2002-16 the key 2001-15 is unknown, and the error names only its extension part, 2001.
  const TCase cases[] = {
      {"add with a zone code", "ADDSIPDESTEXTENSION", {{"SIPEXTENSION", "2001-15"}, {"EXTNAME", "Gym"}}, OK(),
       "2001|Gym|15|;", "SIP:2001-15-Gym|;"},
      {"add without", "ADDSIPDESTEXTENSION", {{"SIPEXTENSION", "2001"}, {"EXTNAME", "Hall"}}, OK(),
       "2001|Hall||;2001|Gym|15|;", "SIP:2001-15-Gym|;SIP:2001-Hall|;"},
      {"name taken", "ADDSIPDESTEXTENSION", {{"SIPEXTENSION", "2009"}, {"EXTNAME", "Gym"}},
       Err(-1572, kSIPDestMsgExists), "2001|Hall||;2001|Gym|15|;", "SIP:2001-15-Gym|;SIP:2001-Hall|;"},
      {"key taken", "ADDSIPDESTEXTENSION", {{"SIPEXTENSION", "2001-15"}, {"EXTNAME", "Lab"}},
       Err(-1572, kSIPDestMsgExists), "2001|Hall||;2001|Gym|15|;", "SIP:2001-15-Gym|;SIP:2001-Hall|;"},
      {"quote and SQL in a name", "ADDSIPDESTEXTENSION", {{"SIPEXTENSION", "3001"}, {"EXTNAME", inj + "\""}}, OK(),
       "2001|Hall||;2001|Gym|15|;3001|" + inj + "\"\"||;",
       "SIP:2001-15-Gym|;SIP:2001-Hall|;SIP:3001-" + inj + "\"\"|;"},
      {"edit", "EDITSIPDESTEXTENSION",
       {{"OLDEXTENSION", "2001-15"}, {"NEWEXTENSION", "2002-16"}, {"OLDNAME", "Gym"}, {"EXTNAME", "Pool"}}, OK(),
       "2001|Hall||;2002|Pool|16|;3001|" + inj + "\"\"||;",
       "SIP:2001-Hall|;SIP:2002-16-Pool|;SIP:3001-" + inj + "\"\"|;"},
      {"edit an unknown one", "EDITSIPDESTEXTENSION",
       {{"OLDEXTENSION", "2001-15"}, {"NEWEXTENSION", "2003"}, {"OLDNAME", "Gym"}, {"EXTNAME", "X"}},
       Err(-2009, std::string(kSIPDestMsgDestNotFound) + "2001"), "2001|Hall||;2002|Pool|16|;3001|" + inj + "\"\"||;",
       "SIP:2001-Hall|;SIP:2002-16-Pool|;SIP:3001-" + inj + "\"\"|;"},
      {"delete with a zone code", "DELETESIPDESTEXTENSION", {{"EXTENSION", "2002-16"}}, OK(),
       "2001|Hall||;3001|" + inj + "\"\"||;", "SIP:2001-Hall|;SIP:3001-" + inj + "\"\"|;"},
      {"delete an unknown one", "DELETESIPDESTEXTENSION", {{"EXTENSION", "2002-16"}},
       Err(-2009, std::string(kSIPDestMsgDestNotFound) + "2002"), "2001|Hall||;3001|" + inj + "\"\"||;",
       "SIP:2001-Hall|;SIP:3001-" + inj + "\"\"|;"},
  };
  // Both tables are read after each case, because a destination and its zone have to change
  // together or not at all.
  for (const TCase& c : cases) {
    EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
    EXPECT_EQ(Table(kDests), c.dests) << c.name;
    EXPECT_EQ(Table(kZones), c.zones) << c.name;
  }
  // The name is listed as stored, with the doubled quote, and then escaped for the XML attribute.
  EXPECT_EQ(Send("LISTSIPDESTEXTENSIONS"),
            R"(<COUNT>2</COUNT><CLIENT EXTENSION="2001" NAME="Hall" ZONE=""></CLIENT><CLIENT EXTENSION="3001" NAME=")" +
                XmlEscapeAttr(inj + "\"\"") + R"(" ZONE=""></CLIENT>)");
  EXPECT_EQ(Send("GETSIPDESTEXTENSION", {{"NAME", "2001"}}), R"(<CLIENT EXTENSION="2001" NAME="Hall"></CLIENT>)");
  // The destination 2001 without a code still exists, but it does not answer for the key 2001-15.
  EXPECT_EQ(Send("GETSIPDESTEXTENSION", {{"NAME", "2001-15"}}),
            Err(-2009, std::string(kSIPDestMsgDestNotFound) + "2001"));
  EXPECT_TRUE(manager_.Take().empty()) << "destinations are read when a call is placed";
}

// An edit keeps the zone's schedule items; a delete takes them with the
// zone. Without a zone code every destination of the extension goes, and
// the zone of the first one's name.
TEST_F(SIPDest, ZonesCarryTheirScheduleItems) {
  // Three of the four share extension 2001, which the delete without a zone code needs; 2002 must
  // survive it.
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"2001-15", "Gym"}, {"2001-16", "Hall"}, {"2001", "Lab"}, {"2002", "Pool"}})
    ASSERT_EQ(Send("ADDSIPDESTEXTENSION", {{"SIPEXTENSION", key}, {"EXTNAME", name}}), OK()) << key;
  // One schedule item for each zone, so a lost or orphaned item can be traced to its zone.
  raw_->Exec("insert into scheduleitem(scheduleid,zoneid) select 1,zoneid from zone");
  const std::string kItems =
      "select zonename from scheduleitem s join zone z on z.zoneid=s.zoneid order by zonename";
  ASSERT_EQ(Send("EDITSIPDESTEXTENSION",
                 {{"OLDEXTENSION", "2001-15"}, {"NEWEXTENSION", "2001-17"}, {"OLDNAME", "Gym"}, {"EXTNAME", "Gym"}}),
            OK());
  // The key changed from 2001-15 to 2001-17 and the item is still joined to the renamed zone, so
  // the zone kept its id.
  EXPECT_EQ(Table(kItems), "SIP:2001-16-Hall|;SIP:2001-17-Gym|;SIP:2001-Lab|;SIP:2002-Pool|;");

  ASSERT_EQ(Send("DELETESIPDESTEXTENSION", {{"EXTENSION", "2001-16"}}), OK());
  EXPECT_EQ(Table(kItems), "SIP:2001-17-Gym|;SIP:2001-Lab|;SIP:2002-Pool|;");
  // Counted separately, because the join above would hide an item whose zone no longer exists.
  EXPECT_EQ(Table("select count(*) from scheduleitem"), "3|;") << "the deleted zone's items went with it";

  // Without an order by, the database decides which row comes first, so the test asks before the
  // delete and works out its expectation from the answer.
  const std::string firstName = raw_->Scalar("select name from sipdestination where extension='2001'");
  ASSERT_EQ(Send("DELETESIPDESTEXTENSION", {{"EXTENSION", "2001"}}), OK());
  EXPECT_EQ(Table("select extension from sipdestination"), "2002|;");
  std::string left = "SIP:2001-17-Gym|;SIP:2001-Lab|;SIP:2002-Pool|;";
  // Only when Lab comes first is there a zone to lose, since SIP:2001-Lab is the key as sent plus
  // that name. If Gym comes first, its zone is SIP:2001-17-Gym, which the key 2001 does not match,
  // and all three zones stay.
  const std::string gone = firstName == "Lab" ? "SIP:2001-Lab|;" : "";
  if (!gone.empty()) left.erase(left.find(gone), gone.size());
  EXPECT_EQ(Table("select zonename from zone order by zonename"), left) << "first row " << firstName;
}

// A device test queues its call for the manager and answers no text; its
// stop is for that destination's call only. Refused while SIP destinations
// are off, and for a file outside the sounds folder.
TEST_F(SIPDest, TestCallsGoToTheManagersQueue) {
  std::filesystem::create_directories(SoundsFolder());
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // command looks for it. Its content is never played here.
  std::ofstream(SoundsFolderFile("chime.wav")) << "RIFF";
  const TXmlAttrs test = {{"EXTENSION", "2001-15"}, {"AUDIOFILE", "chime.wav"}};
  // No manager is set at this point, so the test is refused, while the stop below still succeeds.
  EXPECT_EQ(Send("TESTSIPDESTINATION", test), Err(-3001, kSIPDestMsgTestOff));
  EXPECT_EQ(Send("STOPSIPDESTINATIONTEST"), OK()) << "no reply: success";

  auto queue = std::make_shared<TIdleRequestQueue>();
  SetSIPDestManager(queue);
  // The path climbs out of the sounds folder and must be refused before anything is queued.
  EXPECT_EQ(Send("TESTSIPDESTINATION", {{"EXTENSION", "2001"}, {"AUDIOFILE", "../secret.wav"}}),
            Err(-3001, kBarixMsgOutsideSounds));
  EXPECT_EQ(Send("TESTSIPDESTINATION", test), OK()) << "no reply: success";
  const std::vector<TSIPDestCallRequest> taken = queue->Drain();
  // One request exactly: the refused one left nothing behind. ASSERT guards the accesses to
  // taken[0].
  ASSERT_EQ(taken.size(), 1u);
  // The key 2001-15 arrives split into extension and zone code, and the file name arrives as a
  // full path.
  EXPECT_EQ(taken[0].sendextension, "2001");
  EXPECT_EQ(taken[0].sendzone, "15");
  EXPECT_EQ(taken[0].sendsoundfile, SoundsFolderFile("chime.wav"));
  EXPECT_FALSE(taken[0].playincomingaudio);

  EXPECT_EQ(Send("STOPSIPDESTINATIONTEST"), OK()) << "no reply: success";
  EXPECT_TRUE(queue->TakeStopTest());
  // The stop leaves the extension in the fields, which tells whose call is meant.
  EXPECT_EQ(queue->Fields().sendextension, "2001");
}

// The destination server settings: checked whole before any is stored; a
// change restarts the manager, the same values do not.
TEST_F(SIPDest, DestinationServerSettings) {
  // A starting value that no case sends, so each delay read back was set by a case or kept from an
  // earlier one.
  gSettings.SetSIPDelay(3);
  auto opts = [](const std::string& ip, const std::string& port, const std::string& delay, const std::string& domain,
                 const std::string& dontRegister) -> TXmlAttrs {
    return {{"SIPDESTSERVERIP", ip}, {"SIPDESTSERVERPORT", port}, {"SIPDELAY", delay}, {"SIPDOMAIN", domain},
            {"SIPDESTDONTREGISTER", dontRegister}};
  };
  // The fields after calls are the settings expected once the command is done. For a refused case
  // they are those of the last accepted one.
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    std::vector<std::string> calls;
    std::string ip;
    int port, delay;
    std::string domain;
    bool dontRegister;
  };
  // Delays of 0 and 20 pass and 21 is refused. "Same again" changes the delay from 20 to 5 without
  // a restart, so the delay alone does not cause one. Refused cases send other values for the
  // remaining fields too, so a partial store would show. The bytes c2 a0 and e2 80 8b are UTF-8
  // for U+00A0 and U+200B; a hex escape swallows following hex digits, so the next character must
  // not be one.
  const TCase cases[] = {
      {"change", opts("127.0.0.9", "5070", "20", "d.test", "False"), OK(), {"stop", "start"}, "127.0.0.9", 5070, 20,
       "d.test", false},
      {"same again", opts("127.0.0.9", "5070", "5", "d.test", "0"), OK(), {}, "127.0.0.9", 5070, 5, "d.test", false},
      {"port 70000", opts("127.0.0.8", "70000", "1", "x", "True"), Err(-2003, kSIPMsgServerPort), {}, "127.0.0.9",
       5070, 5, "d.test", false},
      {"port no number", opts("127.0.0.8", "", "1", "x", "True"), Err(-2003, kSIPMsgServerPort), {}, "127.0.0.9",
       5070, 5, "d.test", false},
      {"port 0", opts("127.0.0.8", "0", "1", "x", "True"), Err(-2003, kSIPMsgServerPort), {}, "127.0.0.9", 5070, 5,
       "d.test", false},
      {"delay 21", opts("127.0.0.8", "5060", "21", "x", "True"), Err(-2004, kSIPMsgDelaySeconds), {}, "127.0.0.9",
       5070, 5, "d.test", false},
      {"flag no Boolean", opts("127.0.0.8", "5060", "1", "x", "maybe"), Raised("'maybe' is not a valid boolean value"),
       {}, "127.0.0.9", 5070, 5, "d.test", false},
      {"a no-break space inside the domain", opts("127.0.0.8", "5060", "1", "d\xc2\xa0test", "True"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainBlank), {}, "127.0.0.9", 5070, 5, "d.test", false},
      {"a zero-width space inside the domain", opts("127.0.0.8", "5060", "1", "d\xe2\x80\x8b.test", "True"),
       Err(kSIPErrDomainBlank, kSIPMsgDomainNoHost), {}, "127.0.0.9", 5070, 5, "d.test", false},
      {"a no-break space after the domain goes", opts("127.0.0.9", "5070", "5", "d.test\xc2\xa0", "0"), OK(), {},
       "127.0.0.9", 5070, 5, "d.test", false},
      {"only the flag", opts("127.0.0.9", "5070", "0", "d.test", "true"), OK(), {"stop", "start"}, "127.0.0.9", 5070,
       0, "d.test", true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Send("SIPDESTSETOPTIONS", c.params), c.reply) << c.name;
    EXPECT_EQ(manager_.Take(), c.calls) << c.name;
    // One snapshot serves the five comparisons below.
    const TServerSettings::Values v = gSettings.Snapshot();
    EXPECT_EQ(v.SIPDestServerIP, c.ip) << c.name;
    EXPECT_EQ(v.SIPDestServerPort, c.port) << c.name;
    EXPECT_EQ(v.SIPDelay, c.delay) << c.name;
    EXPECT_EQ(v.SIPDestDomain, c.domain) << c.name;
    EXPECT_EQ(v.SIPDestDontRegister, c.dontRegister) << c.name;
  }
  // The settings file holds what was stored last.
  gSettings.SetSIPDestServerIP("");
  // The address was blanked in memory just before, so the value found after loading can only come
  // from the file.
  LoadSettings();
  EXPECT_EQ(gSettings.SIPDestServerIP(), "127.0.0.9");
  EXPECT_TRUE(gSettings.SIPDestDontRegister());
}

// The switch starts one manager however often it is sent, and only "TRUE"
// exactly switches on.
TEST_F(SIPDest, SwitchStartsAndStopsTheManager) {
  // Starts switched off, so the first TRUE is a real change.
  gSettings.SetEnableSIPDest(false);
  struct TCase {
    const char* param;
    std::vector<std::string> calls;
    bool enabled;
  };
  // Switching on records a stop before the start, and repeating TRUE records nothing. "true" and
  // the empty text count as off, and switching off what is already off asks nothing of the
  // manager.
  const TCase cases[] = {
      {"TRUE", {"stop", "start"}, true}, {"TRUE", {}, true},  {"true", {"stop"}, false},
      {"FALSE", {}, false},              {"TRUE", {"stop", "start"}, true}, {"", {"stop"}, false},
  };
  for (const TCase& c : cases) {
    // The reply is OK for each of these texts, so only the recorded calls and the setting show
    // what the switch did.
    EXPECT_EQ(Send("TOGGLESIPDESTINATION", {{"ENABLEPHONE", c.param}}), OK()) << c.param;
    EXPECT_EQ(manager_.Take(), c.calls) << c.param;
    EXPECT_EQ(gSettings.EnableSIPDest(), c.enabled) << c.param;
  }
}
