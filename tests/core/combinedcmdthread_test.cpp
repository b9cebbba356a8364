/*
 * Drives SendAppCommand from request text to reply with fake command families registered under
 * test names. The first NAME in a request picks the family and the second the command; the
 * family's router runs on a thread of its own, and its answer comes back wrapped with both names.
 * The fakes record what they saw in gSeen, and a latch holds BLOCK back for the timeout tests.
 * Routers are plain functions, so this state is global: SetUp resets it, and TearDown opens the
 * latch before it joins the command threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/combinedcmdthread.h"
#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "peers/programrunner.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// What the stand-in families saw, shared with their plain-function routers.
struct TSeen {
  std::mutex lock;
  std::vector<std::string> requests;
  std::set<std::string> sessions;
  std::set<std::thread::id> threads;
  // Called on the command's thread, so the containers are touched only under the lock. Sessions
  // and threads are sets: three commands that shared one database would leave one session name,
  // not three.
  void Add(const TRequestReader& r, TThreadDB& db) {
    std::lock_guard<std::mutex> g(lock);
    requests.push_back(r.Text());
    sessions.insert(db.SessionName());
    threads.insert(std::this_thread::get_id());
  }
  // Hands out a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(lock);
    return requests;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    requests.clear();
    sessions.clear();
    threads.clear();
  }
};
TSeen gSeen;

// ECHO answers with its parameter; EMPTY leaves the reply empty; RAISE and
// RAISEODD throw; BLOCK waits for the latch.
std::mutex gLatchLock;
std::condition_variable gLatchCv;
// Guarded by gLatchLock, unlike gBlockedDone, which is atomic because the tests read it without
// that lock.
bool gLatchOpen = false;
std::atomic<bool> gBlockedDone{false};

void OpenLatch() {
  {
    // Setting the flag under the lock means a waiter can't test it, find it false and then sleep
    // through the notification.
    std::lock_guard<std::mutex> g(gLatchLock);
    gLatchOpen = true;
  }
  gLatchCv.notify_all();
}

void FakeFamily(const TRequestReader& r, std::string& reply, TThreadDB& db) {
  // Recording comes first, so commands that throw or block are counted as well.
  gSeen.Add(r, db);
  const std::string cmd = r.CommandName();
  if (cmd == "ECHO") reply = XmlElement("ECHO", {{"VALUE", r.Param(0)}});
  if (cmd == "RAISE") throw std::runtime_error("bad \"value\" <" + r.Param(0) + ">");
  // An int is no std::exception and carries no message, so the sender has to answer with a text of
  // its own.
  if (cmd == "RAISEODD") throw 42;
  if (cmd == "BLOCK") {
    std::unique_lock<std::mutex> g(gLatchLock);
    // The predicate covers a latch that was opened before the wait began as well as spurious
    // wake-ups.
    gLatchCv.wait(g, [] { return gLatchOpen; });
    // Set while the handler is still running: true means that the work is done, not that the
    // thread has ended.
    gBlockedDone = true;
    reply = XmlElement("LATE");
  }
}

// Leaves the reply empty, which the sender turns into a success status, so code that sends several
// commands in a row runs through.
void RecordingFamily(const TRequestReader& r, std::string&, TThreadDB& db) { gSeen.Add(r, db); }

// The params text is spliced in as it is, so callers pass finished XML with its values already
// escaped.
std::string Req(const std::string& object, const std::string& command, const std::string& params = "") {
  return "<THAPPCLIENT><THOBJECT NAME=\"" + object + "\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + params + "</THAPPCLIENT>";
}

// Builds the expected answer: the request's two name elements under the server root, followed by
// the inner XML, which is not escaped here either.
std::string Wrapped(const std::string& object, const std::string& command, const std::string& inner) {
  return "<THAPPSERVER><THOBJECT NAME=\"" + object + "\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + inner + "</THAPPSERVER>";
}

// Stands inside the wrapper when a handler leaves its reply empty, but is the whole reply, without
// a wrapper, after a timeout.
const std::string kOK = "<STATUS OSTATUS=\"0\"></STATUS>";

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "data");
    // The settings are process-wide. This snapshot is what TearDown applies again after a test has
    // changed logging or relay values.
    saved_ = gSettings.Snapshot();
    gSettings.SetEnableLogging(true);
    StartLogging();
    gSeen.Clear();
    {
      std::lock_guard<std::mutex> g(gLatchLock);
      gLatchOpen = false;
    }
    gBlockedDone = false;
  }
  // The order matters. A BLOCK thread still waiting on the latch would keep the join from
  // returning, and the old routers go back only when no command thread is left that could be
  // running a fake.
  void TearDown() override {
    OpenLatch();
    JoinCommandThreads();
    for (auto& [name, old] : replaced_) RegisterCommandFamily(name, old);
    StopLogging();
    gSettings.Apply(saved_);
  }
  // Remembers the router that held the name before. For a new name that is nullptr, and
  // registering nullptr in TearDown removes the name again.
  void Register(const std::string& name, TCommandFamilyRouter router) {
    replaced_.emplace_back(name, RegisterCommandFamily(name, router));
  }
  std::string Log() {
    // Flushing first makes sure that the file read next holds what has been logged so far.
    FlushLog();
    return ReadFileText(home_.path() / "logs" / "log.txt");
  }

  // Members outlive TearDown, so the folder still exists while logging is being stopped.
  TTempAppDir home_;
  TServerSettings::Values saved_;
  std::vector<std::pair<std::string, TCommandFamilyRouter>> replaced_;
};

TEST_F(Commands, RoutesByObjectNameAndWrapsTheReply) {
  Register("FAKEFAMILY", &FakeFamily);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    bool handlerRuns;
  };
  const Case cases[] = {
      {"handler's reply", Req("FAKEFAMILY", "ECHO", "<PARAMETERS A=\"x&amp;y\"></PARAMETERS>"),
       Wrapped("FAKEFAMILY", "ECHO", "<ECHO VALUE=\"x&amp;y\"></ECHO>"), true},
      {"empty reply becomes success", Req("FAKEFAMILY", "EMPTY"), Wrapped("FAKEFAMILY", "EMPTY", kOK), true},
      {"object without a family", Req("WEBCLIENT", "LOGIN"), Wrapped("WEBCLIENT", "LOGIN", kOK), false},
      {"object names are case-sensitive", Req("fakefamily", "ECHO"), Wrapped("fakefamily", "ECHO", kOK), false},
      {"no command element",
       "<THAPPCLIENT><THOBJECT NAME=\"FAKEFAMILY\"></THOBJECT></THAPPCLIENT>",
       Wrapped("FAKEFAMILY", "", kOK), true},
      {"names are read by position",
       "<THAPPCLIENT><X NAME=\"FAKEFAMILY\"></X><Y NAME=\"ECHO\"></Y><Z P=\"1\"></Z></THAPPCLIENT>",
       Wrapped("FAKEFAMILY", "ECHO", "<ECHO VALUE=\"1\"></ECHO>"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSeen.Clear();
    // Starting from a filled string shows that the reply is replaced, not appended to.
    std::string reply = "stale";
    SendAppCommand(c.request, reply);
    EXPECT_EQ(reply, c.reply);
    // The reply alone can't tell a family that left its answer empty from an object without a
    // family, since both give kOK. The count of recorded requests can: 1 against 0.
    EXPECT_EQ(gSeen.Requests().size(), c.handlerRuns ? 1u : 0u);
  }
}

TEST_F(Commands, EachCommandRunsOnItsOwnThreadWithItsOwnDatabase) {
  Register("FAKEFAMILY", &FakeFamily);
  for (int i = 0; i < 3; ++i) SendAppCommand(Req("FAKEFAMILY", "ECHO"));
  std::lock_guard<std::mutex> g(gSeen.lock);
  EXPECT_EQ(gSeen.sessions.size(), 3u);
  // Only the caller's own thread is ruled out. Distinct thread ids aren't counted, because an id
  // may be used again once its thread has ended.
  EXPECT_EQ(gSeen.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(Commands, HandlerExceptionBecomesErrorStatus) {
  Register("FAKEFAMILY", &FakeFamily);
  struct Case {
    const char* name;
    std::string command;
    std::string status;
  };
  const Case cases[] = {
      {"standard exception, message escaped", "RAISE",
       "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"bad &quot;value&quot; &lt;p&gt;\"></STATUS>"},
      {"anything else thrown", "RAISEODD", "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"Unknown error\"></STATUS>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = SendAppCommand(Req("FAKEFAMILY", c.command, "<PARAMETERS A=\"p\"></PARAMETERS>"));
    EXPECT_EQ(reply, Wrapped("FAKEFAMILY", c.command, c.status));
    // The reply is well-formed whatever the message held.
    EXPECT_NO_THROW(TXmlMessage{reply});
  }
  // The log holds the message as it was thrown; the escaping belongs to the XML reply alone.
  EXPECT_NE(Log().find("Error running command: bad \"value\" <p>"), std::string::npos);
  // The next command is unaffected.
  EXPECT_EQ(SendAppCommand(Req("FAKEFAMILY", "EMPTY")), Wrapped("FAKEFAMILY", "EMPTY", kOK));
}

TEST_F(Commands, TimedOutCommandAnswersSuccessAndFinishesOnItsOwn) {
  Register("FAKEFAMILY", &FakeFamily);
  const std::string request =
      Req("FAKEFAMILY", "BLOCK", "<PARAMETERS USER=\"u\" ADMINPASSWORD=\"hunter2\"></PARAMETERS>");
  std::string reply = "stale";
  // BLOCK can't finish before OpenLatch, so the 100 ms run out on a machine of any speed.
  SendAppCommand(request, reply, 100ms);
  EXPECT_EQ(reply, kOK);
  EXPECT_FALSE(gBlockedDone);
  EXPECT_EQ(LiveCommandThreadCount(), 1u);

  const std::string log = Log();
  const auto line = log.find("Timeout running command: ");
  ASSERT_NE(line, std::string::npos);
  // Searching from the timeout line onwards shows that the request is logged with its harmless
  // parameters, while the password's value must be absent from the whole log.
  EXPECT_NE(log.find("USER=\"u\"", line), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;

  // Released, the command completes its work; joining waits for it.
  OpenLatch();
  JoinCommandThreads();
  EXPECT_TRUE(gBlockedDone);
  EXPECT_EQ(LiveCommandThreadCount(), 0u);
}

TEST_F(Commands, LateThreadIsJoinedByTheNextSendOnceItEnds) {
  Register("FAKEFAMILY", &FakeFamily);
  SendAppCommand(Req("FAKEFAMILY", "BLOCK"), 50ms);
  ASSERT_EQ(LiveCommandThreadCount(), 1u);
  OpenLatch();
  ASSERT_TRUE(WaitUntil([] { return gBlockedDone.load(); }, 10s));
  // The late thread may still be unwinding; a few sends give it the time.
  for (int i = 0; i < 50 && LiveCommandThreadCount() > 0; ++i) {
    // Each send gets a chance to collect threads that have ended. Fifty rounds with 10 ms pauses
    // bound the wait to roughly half a second plus the sends.
    SendAppCommand(Req("FAKEFAMILY", "EMPTY"));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LiveCommandThreadCount(), 0u);
}

TEST_F(Commands, ReturnsWhenTheCommandIsDoneNotAtTheTimeout) {
  Register("FAKEFAMILY", &FakeFamily);
  const auto timeout = 30s;
  const auto begin = std::chrono::steady_clock::now();
  const std::string reply = SendAppCommand(Req("FAKEFAMILY", "ECHO"), timeout);
  // A sender that slept through its limit would need the full 30 seconds and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, timeout);
  EXPECT_EQ(reply, Wrapped("FAKEFAMILY", "ECHO", "<ECHO VALUE=\"\"></ECHO>"));
}

TEST_F(Commands, RequestsThatAreNotCommands) {
  Register("FAKEFAMILY", &FakeFamily);
  std::vector<std::string> boxes;
  SetMessageDlgHooks({{}, [&](const std::string& msg, TMsgDlgType, unsigned, long, TScreenPoint, bool centred) {
                        EXPECT_TRUE(centred);
                        boxes.push_back(msg);
                      }});
  // Another root: nothing runs and the reply is left alone.
  std::string reply = "unchanged";
  SendAppCommand("<THAPPSERVER><THOBJECT NAME=\"FAKEFAMILY\"></THOBJECT></THAPPSERVER>", reply);
  EXPECT_EQ(reply, "unchanged");
  EXPECT_TRUE(gSeen.Requests().empty());

  // Not XML: the operator is told and the caller gets the exception.
  const std::string broken = "<THAPPCLIENT><THOBJECT NAME=\"FAKEFAMILY\" PASSWORD=\"pw1\">";
  EXPECT_THROW(SendAppCommand(broken, reply), EXmlRequestError);
  // The hook refers to the local boxes, so it is taken out before that vector goes away.
  SetMessageDlgHooks({});
  ASSERT_EQ(boxes.size(), 1u);
  // A reverse search limited to position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(boxes[0].rfind("thcommandsend: Error reading XML command: <THAPPCLIENT>", 0), 0u) << boxes[0];
  EXPECT_EQ(boxes[0].find("pw1"), std::string::npos);
  EXPECT_TRUE(gSeen.Requests().empty());
}

TEST_F(Commands, ZonesTheProgramMakesForItself) {
  Register("ZONEMANAGER", &RecordingFamily);
  Register("DEVICEMANAGER", &RecordingFamily);
  auto addZone = [](const std::string& name) {
    return Req("ZONEMANAGER", "ADDZONE", "<PARAMETERS ZONENAME=\"" + name + "\"></PARAMETERS>");
  };
  const std::string dummy = "<PARAMETERS DUMMY=\"\"></PARAMETERS>";
  struct Case {
    const char* name;
    bool multipleRelays;
    const char* relayType;
    std::vector<std::string> requests;
  };
  // The relay type is the relay count as text: "4" gives the zones 0 to 3. With several
  // controllers no zone is added per relay; two device commands are expected instead, in this
  // order.
  const Case cases[] = {
      {"four-relay controller", false, "4",
       {addZone("USB Relay 0"), addZone("USB Relay 1"), addZone("USB Relay 2"), addZone("USB Relay 3")}},
      {"eight-relay controller", false, "8",
       {addZone("USB Relay 0"), addZone("USB Relay 1"), addZone("USB Relay 2"), addZone("USB Relay 3"),
        addZone("USB Relay 4"), addZone("USB Relay 5"), addZone("USB Relay 6"), addZone("USB Relay 7")}},
      {"several controllers", true, "8",
       {Req("DEVICEMANAGER", "ADDUSBRELAYZONES", dummy),
        Req("DEVICEMANAGER", "UPDATEUSBRELAYZONESTOMULTIPLE", dummy)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSeen.Clear();
    gSettings.SetEnableMultipleUSBRelays(c.multipleRelays);
    gSettings.SetUSBRelayControllerType(c.relayType);
    AddUSBRelayZones();
    EXPECT_EQ(gSeen.Requests(), c.requests);
  }

  gSeen.Clear();
  AddSoundCardZone();
  UpdateMultipleSoundCards();
  EXPECT_EQ(gSeen.Requests(),
            (std::vector<std::string>{addZone("Sound Card"), Req("DEVICEMANAGER", "UPDATEMULTIPLESOUNDCARDS")}));
}

TEST_F(Commands, SoundCardZoneTakesTheTranslatedNameInAnotherLanguage) {
  Register("ZONEMANAGER", &RecordingFamily);
  CreateHiddenForm();
  auto form = gfrmdummy();
  ASSERT_TRUE(form);
  // The quotes and the ampersand show that a translated name is escaped before it goes into the
  // request.
  ASSERT_TRUE(form->Store().SetText(TLanguage::French, "strcnsoundcard", "Carte \"son\" & co"));
  form->SetLanguage(TLanguage::French);
  AddSoundCardZone();
  form->SetLanguage(TLanguage::English);
  AddSoundCardZone();
  FreeHiddenForm();
  EXPECT_EQ(gSeen.Requests(),
            (std::vector<std::string>{
                Req("ZONEMANAGER", "ADDZONE", "<PARAMETERS ZONENAME=\"Carte &quot;son&quot; &amp; co\"></PARAMETERS>"),
                Req("ZONEMANAGER", "ADDZONE", "<PARAMETERS ZONENAME=\"Sound Card\"></PARAMETERS>")}));
}

TEST_F(Commands, FamiliesCanBeRegisteredReplacedAndRemoved) {
  EXPECT_NE(FindCommandFamily("DEVICEMANAGER"), nullptr);
  EXPECT_EQ(FindCommandFamily("WEBCLIENT"), nullptr);
  // Calls the registry directly, past the fixture's bookkeeping, so the test has to end with the
  // name removed. Each call returns the router it displaced, or nullptr if there was none.
  EXPECT_EQ(RegisterCommandFamily("FAKEFAMILY", &FakeFamily), nullptr);
  EXPECT_EQ(RegisterCommandFamily("FAKEFAMILY", &RecordingFamily), &FakeFamily);
  EXPECT_EQ(FindCommandFamily("FAKEFAMILY"), &RecordingFamily);
  EXPECT_EQ(RegisterCommandFamily("FAKEFAMILY", nullptr), &RecordingFamily);
  EXPECT_EQ(FindCommandFamily("FAKEFAMILY"), nullptr);
}

}  // namespace
