/*
 * Runs a TPCServer on loopback TCP against fake and raw framed clients, and compares what they
 * receive with the pcclient rows, the posted messages and the log. The fixture replaces the global
 * settings, clock, message list and database before each test and puts them back or closes them
 * afterwards. SetUp only constructs the server; a test calls Start to make it listen, then
 * Registered to connect clients, then sends requests. The server works on its own threads, so
 * tests wait for a state to appear before they check it. Tests that check the log stop it first,
 * after the actions whose lines they look for.
 */
#include "servers/bellpcserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/serverhost.h"
#include "app/serversteps.h"
#include "core/thmessagelist.h"
#include "logcapture.h"
#include "peers/fakepcclient.h"
#include "peers/framedclient.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using TRows = std::vector<std::vector<std::string>>;

// Adjacent literals join into one string with no space between the parts. CountClientEvents
// compares it whole, so a change in the spacing or order of the posted XML fails the tests.
const std::string kEvent =
    R"(<THMESSAGE><THOBJECT NAME="DEVICEMANAGER"></THOBJECT>)"
    R"(<THCOMMAND NAME="PCCLIENTUPDATED"></THCOMMAND></THMESSAGE>)";

// Bytes a file frame must carry unchanged: NULs, and bytes that a code page
// conversion would alter.
std::string BinaryContent(size_t n, unsigned seed) {
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats. Seed 0 starts
  // 0, 131, 6 (262 & 0xFF); each further seed adds 7 to every byte, so the files made with seeds
  // 0, 1 and 2 differ from the first byte on.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

// A server on 127.0.0.1 with a free port, its database in a fresh program
// folder, the log running, and a manual clock so pings come only when a test
// moves the clock.
class PCServerTest : public ::testing::Test {
 protected:
  // The settings are copied before the port is changed, and the manual clock is in place before
  // the server is constructed. A failed assertion here skips the test body, but TearDown still
  // runs, possibly with server_ and raw_ still null.
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    log_ = std::make_unique<TTestLog>();
    savedClock_ = GetClock();
    SetClock(clock_);
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateMessageList();
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    // Port 0 lets the system choose a free port, so tests cannot collide with one in use; Start
    // reads back the number it got.
    gSettings.SetServerPort(0);
    server_ = std::make_shared<TPCServer>("127.0.0.1");
  }
  void TearDown() override {
    // The server goes first, while the message list, database and clock it uses still exist. The
    // settings come last, once nothing here reads the test's values any more.
    server_.reset();
    raw_.reset();
    FreeMessageList();
    CloseGlobalDatabase();
    SetClock(savedClock_);
    log_.reset();
    gSettings.Apply(saved_);
  }

  // Kept apart from SetUp so that a test can put rows in the database, or keep the port occupied,
  // before the server begins to listen. Clients can connect only after this, because port_ is 0
  // until then.
  void Start() {
    ASSERT_TRUE(server_->InitServer()) << server_->LastError();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  // Registration happens on the server's side some time after the client has sent its id, so this
  // polls the list. The state is compared as well as the id, since connections that have not
  // registered are listed too.
  bool WaitRegistered(const std::string& id) {
    return WaitUntil([&] {
      for (const TPCClientInfo& c : server_->Clients())
        if (c.clientid == id && c.state == TPCClientState::Registered) return true;
      return false;
    });
  }

  // A client from its own loopback address (the server replaces a listed
  // client that comes from the same address), registered as id.
  std::unique_ptr<TFakePCClient> Registered(const std::string& id, const std::string& address) {
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one; a failure is recorded and the test goes on. The caller keeps the
    // returned pointer for as long as the client should stay connected.
    auto c = std::make_unique<TFakePCClient>(port_, address);
    EXPECT_TRUE(c->Register(id)) << id;
    EXPECT_TRUE(WaitRegistered(id)) << id;
    return c;
  }

  // Each row is name, enabled flag and connected flag, all as text. The ordering by name makes
  // comparison with a literal table independent of the order of registration.
  TRows Rows() { return raw_->Rows("select clientname,enabled,connected from pcclient order by clientname"); }

  // The event is posted just after the client shows as registered; wait for
  // the number expected before taking them.
  std::vector<TTHMessageRec> DrainEvents(std::size_t atLeast) {
    // The result of the wait is ignored on purpose: after a timeout the drain returns too few
    // events and the caller's count fails. Drain takes everything present, so surplus events show
    // up in that count too.
    WaitUntil([&] { return gthlist()->Count() >= atLeast; });
    return gthlist()->Drain();
  }
  // Every event is counted, matching or not; a wrong one fails its own check. Callers therefore
  // compare the result with the exact number of client changes they caused.
  int CountClientEvents(const std::vector<TTHMessageRec>& events) {
    int n = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.objectname, "DEVICEMANAGER");
      EXPECT_EQ(e.methodname, "PCCLIENTUPDATED");
      EXPECT_EQ(e.xmlstring, kEvent);
      ++n;
    }
    return n;
  }

  // Files go under the sounds folder because the server gives a size for, and sends, only files
  // that lie there. The full path is returned since that is what a bell passes to
  // PlayFileToClient.
  std::filesystem::path SoundFile(const std::string& name, const std::string& content) {
    const auto p = std::filesystem::path(gAppDir()) / "sounds" / name;
    WriteFileText(p, content);
    return p;
  }

  TServerSettings::Values saved_;
  std::unique_ptr<TTestLog> log_;
  std::shared_ptr<TClock> savedClock_;
  // Starts at the real time and then stands still, so a slow test run does not make a ping due.
  // Being a default member initialiser, it exists before SetUp hands it to SetClock.
  std::shared_ptr<TManualClock> clock_ = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  std::unique_ptr<TRawDb> raw_;
  std::shared_ptr<TPCServer> server_;
  uint16_t port_ = 0;
};

TEST_F(PCServerTest, WelcomeComesFirstAndPingsFollowEveryInterval) {
  Start();
  // A raw framed client, so the test sees the exact bytes, including the four-byte length header
  // that comes before each message.
  TFramedTestClient raw(port_, "127.0.0.2");
  const std::string welcome = R"(<DATA FORMAT="WELCOME" MACSUPPORT="TRUE">)";
  // The header's 41 is the length of the welcome text without the header. It is written out so
  // that the length field is checked apart from the string's own size.
  EXPECT_EQ(raw.ReceiveRaw(4 + welcome.size()), TFramedTestClient::Header(41) + welcome);
  ASSERT_TRUE(raw.Send(R"(<DATA CLIENTID="Room 1">)"));
  ASSERT_TRUE(WaitRegistered("Room 1"));

  // No ping before the interval has passed.
  clock_->Advance(2999ms);
  // The 200 ms are real waiting time for a ping that should not come; the manual clock does not
  // move meanwhile.
  EXPECT_FALSE(raw.ReceiveRaw(1, 200ms));

  const std::string ping = R"(<DATA COMMAND="PING">)";
  // 2999 ms plus 1 ms is exactly the 3000 ms interval, so the ping is due on reaching it and not
  // only after passing it.
  clock_->Advance(1ms);
  EXPECT_EQ(raw.ReceiveRaw(4 + ping.size()), TFramedTestClient::Header(21) + ping);
  // The client's answer needs none and changes nothing: the next interval
  // brings the next ping.
  ASSERT_TRUE(raw.Send(R"(<DATA STATUS="PINGOK">)"));
  clock_->Advance(3s);
  EXPECT_EQ(raw.ReceiveRaw(4 + ping.size()), TFramedTestClient::Header(21) + ping);
  // A message with no quoted value at all is ignored the same way.
  ASSERT_TRUE(raw.Send("PONG"));
  clock_->Advance(3s);
  EXPECT_EQ(raw.ReceiveRaw(4 + ping.size()), TFramedTestClient::Header(21) + ping);

  // The log is stopped before it is read. The exact counts of 1 also catch a line written twice.
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "PCClient: 127.0.0.2 : Client connecting"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "PC Client: 127.0.0.2 : Sending welcome message"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "PC Client: 127.0.0.2 : Response to welcome: <DATA CLIENTID=\"Room 1\">"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "PCClient: 127.0.0.2 : Room 1 : Adding new client"), 1);
}

// The interval between pings is a length of time: the wall clock set back a
// minute, an hour, and put right again never leaves a client without its
// ping, nor sends one early.
TEST_F(PCServerTest, PingsKeepTheirIntervalWhateverTheWallClockDoes) {
  Start();
  auto client = Registered("Room 1", "127.0.0.2");
  const std::string ping = TFramedTestClient::Header(21) + R"(<DATA COMMAND="PING">)";
  TFramedTestClient& raw = client->Raw();
  // Measured by the wall clock, the interval would go wrong both ways: after -3600s the next ping
  // would wait an extra hour, and after +3600s it would come at once. Each step is followed by the
  // same check of 2999 ms of silence and a ping at 3000 ms.
  for (const auto step : {-61s, -3600s, 3600s}) {
    SCOPED_TRACE(step.count());
    clock_->Set(clock_->Now() + step);
    clock_->Advance(2999ms);
    EXPECT_FALSE(raw.ReceiveRaw(1, 100ms)) << "a ping came early";
    clock_->Advance(1ms);
    EXPECT_EQ(raw.ReceiveRaw(ping.size()), ping);
  }
}

// A response without a usable id is logged and the connection stays open, so a later response on
// it can still register. Missing, empty and unclosed ids are all treated alike.
TEST_F(PCServerTest, WelcomeResponsesRegisterOnlyWithAClientId) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;  // the last one registers
    std::string id;
    std::string errorLogged;             // "" when none
  };
  const std::vector<Case> cases = {
      {"plain id", {R"(<DATA CLIENTID="Room 12">)"}, "Room 12", ""},
      {"id among other attributes", {R"(<DATA FORMAT="WELCOME" CLIENTID="Lab-3" VERSION="2.1">)"}, "Lab-3", ""},
      {"no id, then an id",
       {R"(<DATA FORMAT="HELLO">)", R"(<DATA CLIENTID="Office">)"},
       "Office",
       R"(PCClient: Error: Unable to find CLIENTID: <DATA FORMAT="HELLO">)"},
      {"empty id, then an id",
       {R"(<DATA CLIENTID="">)", R"(<DATA CLIENTID="Gym">)"},
       "Gym",
       R"(PCClient: Error: Unable to find CLIENTID: <DATA CLIENTID="">)"},
      {"unclosed id, then an id",
       {R"(<DATA CLIENTID="Hall)", R"(<DATA CLIENTID="Hall">)"},
       "Hall",
       R"(PCClient: Error: Unable to find CLIENTID: <DATA CLIENTID="Hall)"},
      {"code page text", {R"(<DATA CLIENTID="Salle é">)"}, "Salle é", ""},
  };
  Start();
  std::set<std::string> expectedIds;
  std::vector<std::unique_ptr<TFakePCClient>> clients;  // connected to the end
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(std::make_unique<TFakePCClient>(port_, "127.0.0." + std::to_string(clients.size() + 2)));
    TFakePCClient& client = *clients.back();
    ASSERT_TRUE(client.ReadWelcome());
    // The responses go out back to back without waiting; each is a frame of its own, so the server
    // must take them one by one and in order.
    for (const std::string& r : c.responses) ASSERT_TRUE(client.Raw().Send(r));
    ASSERT_TRUE(WaitRegistered(c.id));
    expectedIds.insert(c.id);
    // Only the id registered: no row for what came before it.
    std::set<std::string> ids;
    // The set holds the ids of all cases so far, so a row created for a rejected response would
    // show as an extra name.
    for (const auto& row : Rows()) ids.insert(row[0]);
    EXPECT_EQ(ids, expectedIds);
    // One event per case: the rejected responses post none. Draining also empties the list, so the
    // next case counts from zero.
    EXPECT_EQ(CountClientEvents(DrainEvents(1)), 1);
  }
  // "11" is enabled followed by connected. All the clients are still held in the vector, so none
  // of the rows may have gone back to disconnected.
  for (const auto& row : Rows()) EXPECT_EQ(row[1] + row[2], "11") << row[0];
  const auto lines = log_->StopAndRead();
  for (const Case& c : cases)
    if (!c.errorLogged.empty()) {
      EXPECT_EQ(TTestLog::CountEqual(lines, c.errorLogged), 1) << c.name;
    }
}

TEST_F(PCServerTest, StartMarksEveryRowDisconnectedAndRegistrationReusesTheRow) {
  // The rows are written before Start. Room 1 is both disabled and marked connected, which shows
  // that starting clears only the connected flag and leaves enabled at 0.
  raw_->Exec(
      "insert into pcclient(clientname,enabled,connected) values ('Room 1',0,1),('Room 2',1,1),('Room 3',1,0)");
  Start();
  EXPECT_EQ(Rows(), (TRows{{"Room 1", "0", "0"}, {"Room 2", "1", "0"}, {"Room 3", "1", "0"}}));

  auto room1 = Registered("Room 1", "127.0.0.2");
  auto room4 = Registered("Room 4", "127.0.0.3");
  // Known clients keep their row (and its enabled flag); new ones are added.
  EXPECT_EQ(Rows(), (TRows{{"Room 1", "0", "1"}, {"Room 2", "1", "0"}, {"Room 3", "1", "0"}, {"Room 4", "1", "1"}}));
  EXPECT_EQ(CountClientEvents(DrainEvents(2)), 2);
}

TEST_F(PCServerTest, PlayAndStopRequestsReachOnlyTheNamedClient) {
  Start();
  auto room1 = Registered("Room 1", "127.0.0.2");
  auto room2 = Registered("Room 2", "127.0.0.3");
  // The accented name makes the text's length in UTF-8 differ from its length in the client's code
  // page, which the frame header below has to follow.
  const auto bell = SoundFile("Cloche é.wav", BinaryContent(1234, 1));

  // This sends only an offer with name and size; the bytes follow when the client asks for the
  // file.
  const TPCSendResult play = server_->PlayFileToClient("Room 1", bell.string());
  EXPECT_TRUE(play.found);
  EXPECT_TRUE(play.sent);
  EXPECT_EQ(play.client.peeraddress, "127.0.0.2");
  // The name travels in the client's code page: é is one byte, 0xE9.
  const std::string offer = "<DATA FORMAT=\"AUDIOFILE\" FILENAME=\"Cloche \xE9.wav\" FILESIZE=\"1234\">";
  EXPECT_EQ(room1->Raw().ReceiveRaw(4 + offer.size()),
            TFramedTestClient::Header(static_cast<int32_t>(offer.size())) + offer);

  const TPCSendResult stop = server_->StopClient("Room 1");
  EXPECT_TRUE(stop.found && stop.sent);
  const std::string stopText = R"(<DATA FORMAT="STOP">)";
  // 20 is the length of the stop text, again written out to check the header by itself.
  EXPECT_EQ(room1->Raw().ReceiveRaw(4 + stopText.size()), TFramedTestClient::Header(20) + stopText);

  // The clock has not moved, so no ping is due either and any frame at all within the 200 ms is a
  // failure.
  EXPECT_FALSE(room2->Next(200ms)) << "the other client got a request";
  const TPCSendResult nobody = server_->PlayFileToClient("Room 9", bell.string());
  EXPECT_FALSE(nobody.found || nobody.sent);
  EXPECT_FALSE(server_->StopClient("room 1").found) << "ids compare exactly";

  // The offered file is kept as the full path given, not as the bare name sent, and it is still
  // there after the stop request. Room 2 was offered nothing, so its entry is empty.
  for (const TPCClientInfo& c : server_->Clients())
    EXPECT_EQ(c.offeredfile, c.clientid == "Room 1" ? bell.string() : "") << c.clientid;
}

TEST_F(PCServerTest, AudioFileOfferNamesTheFileWithoutItsFolder) {
  TTempAppDir dir;
  const std::filesystem::path sounds = std::filesystem::path(gAppDir()) / "sounds";
  WriteFileText(sounds / "bell.wav", std::string(77, 'x'));
  // Holds 77 bytes like bell.wav, so the size of 0 expected for it can only come from where it
  // lies.
  WriteFileText(dir.path() / "elsewhere.wav", std::string(77, 'x'));
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // The backslash case needs the name cut at backslashes as well, which std::filesystem does only
  // on Windows. Elsewhere it would take the whole string for the file name.
  const std::vector<Case> cases = {
      {"existing file", (sounds / "bell.wav").string(),
       R"(<DATA FORMAT="AUDIOFILE" FILENAME="bell.wav" FILESIZE="77">)"},
      {"file outside the sound folder tells no size", (dir.path() / "elsewhere.wav").string(),
       R"(<DATA FORMAT="AUDIOFILE" FILENAME="elsewhere.wav" FILESIZE="0">)"},
      {"missing file has size 0", (sounds / "gone.mp3").string(),
       R"(<DATA FORMAT="AUDIOFILE" FILENAME="gone.mp3" FILESIZE="0">)"},
      {"backslash folders", R"(C:\Sounds\School\end.wav)",
       R"(<DATA FORMAT="AUDIOFILE" FILENAME="end.wav" FILESIZE="0">)"},
      {"no folder", "tone.wav", R"(<DATA FORMAT="AUDIOFILE" FILENAME="tone.wav" FILESIZE="0">)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TPCServer::AudioFileOfferText(c.file), c.text);
  }
}

// Each case registers a new client, makes its offers, sends one request and compares the reply
// with the expected file. A client can name an earlier offer, but a name that was not offered to
// it is refused even when such a file exists in the same folder.
TEST_F(PCServerTest, FileRequestsAreAnsweredOnlyWithOfferedFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> offers;  // names under the case's folder, in order
    std::string request;              // "" asks for the offered file; "@a.wav" means a's full path
    std::string answer;               // the file whose bytes come back; "" for the unavailable answer
    // Deleting the file also gives the unavailable answer, but it is not a refusal, since the file
    // had been offered; the count of refusal lines leaves it out.
    bool deleteBeforeRequest = false;
  };
  const std::vector<Case> cases = {
      {"offered file", {"a.wav"}, "", "a.wav"},
      {"offered file by name", {"a.wav"}, "a.wav", "a.wav"},
      {"offered file by full path", {"a.wav"}, "@a.wav", "a.wav"},
      {"newest offer without a name", {"a.wav", "b.wav"}, "", "b.wav"},
      {"earlier offer by name", {"a.wav", "b.wav"}, "a.wav", "a.wav"},
      {"file beside the offered one", {"a.wav"}, "c.wav", ""},
      {"path of the client's choosing", {"a.wav"}, "/etc/passwd", ""},
      {"relative path", {"a.wav"}, "../data/carrowind.db", ""},
      {"nothing offered", {}, "", ""},
      {"offered file deleted", {"a.wav"}, "", "", true},
  };
  Start();
  // Starts at 2 because the server itself is on 127.0.0.1. The number gives both id and address,
  // so the seventh case, the request for /etc/passwd, is PC8 on 127.0.0.8.
  int n = 2;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "PC" + std::to_string(n);
    auto client = Registered(id, "127.0.0." + std::to_string(n));
    const auto folder = std::filesystem::path(gAppDir()) / "sounds" / id;
    unsigned seed = 0;
    // The three files differ in length (5000, 5001 and 5002 bytes) and in content, so a reply with
    // the wrong one cannot match.
    for (const char* f : {"a.wav", "b.wav", "c.wav"}) {
      WriteFileText(folder / f, BinaryContent(5000 + seed, seed));
      ++seed;
    }
    for (const std::string& f : c.offers) {
      const TPCSendResult r = server_->PlayFileToClient(id, (folder / f).string());
      ASSERT_TRUE(r.sent);
      // Takes the offer off the connection; otherwise ReceiveFile below would meet the offer
      // before the reply.
      ASSERT_TRUE(client->NextNotPing());
    }
    if (c.deleteBeforeRequest) std::filesystem::remove(folder / c.offers.back());
    // Searching for '@' at position 0 only is a test for a prefix. "@a.wav" becomes the full path
    // of a.wav in this client's folder; other requests go out as written.
    const std::string request = c.request.rfind('@', 0) == 0 ? (folder / c.request.substr(1)).string() : c.request;
    ASSERT_TRUE(client->RequestFile(request));
    const auto reply = client->ReceiveFile();
    ASSERT_TRUE(reply);
    if (c.answer.empty()) {
      EXPECT_TRUE(reply->unavailable);
      // The DONE message follows only real file contents, so nothing may come after an unavailable
      // answer.
      EXPECT_FALSE(client->Next(100ms)) << "something followed the unavailable answer";
      if (!c.deleteBeforeRequest) ++refused;
    } else {
      EXPECT_FALSE(reply->unavailable);
      EXPECT_EQ(reply->bytes, ReadFileText(folder / c.answer));
      EXPECT_TRUE(reply->doneFollowed);
    }
    ++n;
  }
  const auto lines = log_->StopAndRead();
  const std::string refusal = "Refused request for a file that was not offered to this client: ";
  // The four refused cases are the neighbouring file, the two paths and the request with nothing
  // offered. Each must leave exactly one line.
  EXPECT_EQ(TTestLog::CountContaining(lines, refusal), refused) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "PCClient: 127.0.0.8 : PC8 : " + refusal + "/etc/passwd"), 1);
}

// Checks where a file really lies, after links and dot-dot are resolved, rather than how its path
// is spelled. A bell may be stored with any path; what counts is whether its bytes ever go out.
TEST_F(PCServerTest, OnlyFilesInsideTheSoundFolderAreEverSent) {
  namespace fs = std::filesystem;
  const fs::path app(gAppDir());
  const fs::path sounds = app / "sounds";
  const fs::path outside = app / "private";
  const std::string secret = "root:$6$secret-hash:19000:0:99999:7:::";
  WriteFileText(outside / "shadow", secret);
  WriteFileText(app / "data" / "secret.wav", secret);
  // This folder's path begins with the same characters as the sound folder's, so a plain
  // comparison of string prefixes would let it through.
  WriteFileText(app / "sounds-private" / "hidden.wav", secret);
  WriteFileText(sounds / "real.wav", BinaryContent(3000, 5));
  // Two links lead out of the sound folder, one straight to a file and one through a folder. The
  // third stays inside and has to keep working, so refusing every link would fail the test too.
  fs::create_symlink(outside / "shadow", sounds / "shadow.wav");
  fs::create_directory_symlink(app / "data", sounds / "data");
  fs::create_symlink(sounds / "real.wav", sounds / "alias.wav");
  struct Case {
    const char* name;
    std::string stored;  // the path a bell was stored with
    bool sent;
  };
  const std::vector<Case> cases = {
      {"absolute path elsewhere", (outside / "shadow").string(), false},
      {"dot-dot out of the folder", (sounds / ".." / "data" / "secret.wav").string(), false},
      {"link in the folder to a file elsewhere", (sounds / "shadow.wav").string(), false},
      {"link in the folder to a folder elsewhere", (sounds / "data" / "secret.wav").string(), false},
      {"folder whose name starts like the sound folder", (app / "sounds-private" / "hidden.wav").string(), false},
      {"the sound folder itself", sounds.string(), false},
      {"link in the folder to a sound in it", (sounds / "alias.wav").string(), true},
      {"sound in the folder", (sounds / "real.wav").string(), true},
  };
  Start();
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "PC" + std::to_string(n);
    auto client = Registered(id, "127.0.0." + std::to_string(n++));
    // The offer is sent even for a path whose file will not be; the refusal shows as a size of 0
    // here and as the unavailable answer later.
    ASSERT_TRUE(server_->PlayFileToClient(id, c.stored).sent);
    const auto offer = client->NextNotPing();
    ASSERT_TRUE(offer);
    if (!c.sent) {
      EXPECT_NE(offer->find("FILESIZE=\"0\""), std::string::npos) << *offer;
    }
    ASSERT_TRUE(client->RequestFile());
    const auto reply = client->ReceiveFile();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->unavailable, !c.sent);
    if (c.sent) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing 3000 binary bytes. The linked
      // and the plain case both deliver the contents of real.wav.
      EXPECT_TRUE(reply->bytes == ReadFileText(sounds / "real.wav"));
    }
    // Checked for every case, so a reply marked unavailable may not carry the contents along
    // either.
    EXPECT_EQ(reply->bytes.find("secret-hash"), std::string::npos);
  }
  // A link swapped in after the offer is caught when the file is read.
  auto client = Registered("Swapped", "127.0.0.40");
  // The file does not exist yet, so the offer itself is harmless; the link is made only
  // afterwards. A check made at offer time alone would miss it.
  ASSERT_TRUE(server_->PlayFileToClient("Swapped", (sounds / "swap.wav").string()).sent);
  ASSERT_TRUE(client->NextNotPing());
  fs::create_symlink(outside / "shadow", sounds / "swap.wav");
  ASSERT_TRUE(client->RequestFile());
  const auto reply = client->ReceiveFile();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unavailable);
  const auto lines = log_->StopAndRead();
  // Seven is the six cases expected not to be sent plus the swapped link. Each path was both
  // offered and requested, so the two steps together log it once.
  EXPECT_EQ(TTestLog::CountContaining(lines, ": outside the folders it may be sent from"), 7) << TTestLog::Joined(lines);
}

// An id over the limit closes the connection, unlike a missing or empty one, after which the
// client may try again. An overlong file name is milder: the client stays connected and gets the
// unavailable answer.
TEST_F(PCServerTest, OverlongClientIdsAndNamesAndLargeFramesAreRefused) {
  Start();
  struct Case {
    const char* name;
    size_t idChars;
    bool registers;
  } cases[] = {
      {"id of 255 characters", 255, true},
      {"id of 256 characters", 256, false},
      {"id of 10 MB cannot even be sent", 10u << 20, false},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFakePCClient client(port_, "127.0.0." + std::to_string(n++));
    ASSERT_TRUE(client.ReadWelcome());
    const std::string id(c.idChars, 'i');
    // The result is not checked, because the server may close the connection while the 10 MB are
    // still being written.
    client.SendClientId(id);
    if (c.registers) {
      EXPECT_TRUE(WaitRegistered(id));
    } else {
      EXPECT_TRUE(client.Raw().IsClosedByPeer());
    }
  }
  const TRows rows = Rows();
  // Only the 255-character id may leave a row; the client's own disconnection afterwards does not
  // remove it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::string(255, 'i'));

  // A file name longer than any a client keeps is not looked up.
  auto client = Registered("Names", "127.0.0.20");
  const auto sound = SoundFile("n.wav", "abc");
  ASSERT_TRUE(server_->PlayFileToClient("Names", sound.string()).sent);
  ASSERT_TRUE(client->NextNotPing());
  // 256 characters is one more than the longest id accepted above, and the request is still
  // answered.
  ASSERT_TRUE(client->RequestFile(std::string(256, 'n')));
  const auto reply = client->ReceiveFile();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unavailable);

  // Nothing of an overlong id reaches the log whole.
  const auto lines = log_->StopAndRead();
  // The bound leaves room for the accepted 255-character id with its prefix, but not for the 10 MB
  // one.
  for (const std::string& l : lines) EXPECT_LT(l.size(), 2000u) << l.substr(0, 200);
}

TEST_F(PCServerTest, DisconnectedClientIsMarkedAndUnlisted) {
  Start();
  auto room1 = Registered("Room 1", "127.0.0.2");
  auto quiet = std::make_unique<TFakePCClient>(port_, "127.0.0.3");  // never registers
  ASSERT_TRUE(quiet->ReadWelcome());
  // A connection is listed as soon as it has been accepted, so the client without an id counts as
  // well.
  ASSERT_TRUE(WaitUntil([&] { return server_->Clients().size() == 2; }));
  // Only the registration posted an event. Draining it here makes the two events expected below
  // those of the disconnections alone.
  EXPECT_EQ(CountClientEvents(DrainEvents(1)), 1);

  room1->Close();
  quiet->Close();
  ASSERT_TRUE(WaitUntil([&] { return server_->Clients().empty(); }));
  // The connected flag is already cleared when a client leaves the list, so the row needs no wait
  // of its own. The client that did not register has no row.
  EXPECT_EQ(Rows(), (TRows{{"Room 1", "1", "0"}}));
  ASSERT_TRUE(gthlist()->WaitForMessages(1s));
  ASSERT_TRUE(WaitUntil([&] { return gthlist()->Count() == 2; }));
  // The end of the unregistered connection posts an event too, although it changes no row.
  EXPECT_EQ(CountClientEvents(DrainEvents(2)), 2);
  EXPECT_FALSE(server_->PlayFileToClient("Room 1", "x.wav").found);

  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "PCClient: 127.0.0.2 : Room 1 : Client disconnected"), 1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "PCClient: 127.0.0.3 : Client disconnected"), 1);
}

// The second connection takes over the list entry while the first socket is still open. The late
// end of the first must then neither mark the row disconnected nor unlist the client now in place.
TEST_F(PCServerTest, ClientBackFromTheSameAddressStaysConnectedWhenItsOldConnectionEnds) {
  Start();
  auto first = Registered("Room 1", "127.0.0.2");
  auto second = std::make_unique<TFakePCClient>(port_, "127.0.0.2");
  ASSERT_TRUE(second->Register("Room 1"));
  // The events are not drained in this test, so the counts add up: two registrations here, then a
  // third for the end of the old connection.
  ASSERT_TRUE(WaitUntil([&] { return gthlist()->Count() == 2; }));
  ASSERT_EQ(server_->Clients().size(), 1u);
  EXPECT_EQ(Rows(), (TRows{{"Room 1", "1", "1"}}));

  first->Close();
  ASSERT_TRUE(WaitUntil([&] { return gthlist()->Count() == 3; }));  // the old connection's end
  EXPECT_EQ(Rows(), (TRows{{"Room 1", "1", "1"}}));
  const auto bell = SoundFile("bell.wav", "abc");
  EXPECT_TRUE(server_->PlayFileToClient("Room 1", bell.string()).sent);
  EXPECT_EQ(second->NextNotPing(), R"(<DATA FORMAT="AUDIOFILE" FILENAME="bell.wav" FILESIZE="3">)");

  second->Close();
  // Closing the current connection does clear the flag, which shows that the earlier close was
  // ignored because it belonged to the old connection.
  ASSERT_TRUE(WaitUntil([&] { return Rows() == TRows{{"Room 1", "1", "0"}}; }));
}

// One client reads while four threads write and the requested file goes out. Mixed bytes would
// spoil a length header or a text, so every frame has to equal one of the known messages exactly.
TEST_F(PCServerTest, WritesFromSeveralThreadsNeverInterleave) {
  Start();
  auto client = Registered("Room 1", "127.0.0.2");
  const std::string big = BinaryContent(3 << 20, 5);  // larger than a socket buffer
  const auto bell = SoundFile("big.wav", big);
  ASSERT_TRUE(server_->PlayFileToClient("Room 1", bell.string()).sent);
  const std::string offer = TPCServer::AudioFileOfferText(bell.string());
  // This first offer is read before the writers start and so is not part of the totals counted
  // below.
  ASSERT_EQ(client->Next(), offer);

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads send offers and odd ones stops, so each kind is sent 2 * 50 = 100 times.
        // All four also call PingClients, whose pings are accepted but not counted, as their
        // number depends on the clock.
        if (t % 2 == 0)
          server_->PlayFileToClient("Room 1", bell.string());
        else
          server_->StopClient("Room 1");
        server_->PingClients();
      }
    });
  }
  ASSERT_TRUE(client->RequestFile());

  int offers = 0, stops = 0, files = 0;
  bool doneAfterFile = false;
  std::string previous;
  // Runs until all 200 offers and stops and the file have arrived, in whatever order they come.
  while (offers + stops < kThreads * kEach || files == 0) {
    const auto frame = client->Raw().ReceiveBytes();
    ASSERT_TRUE(frame) << "offers " << offers << " stops " << stops << " files " << files;
    if (*frame == offer) {
      ++offers;
    } else if (*frame == R"(<DATA FORMAT="STOP">)") {
      ++stops;
    } else if (*frame == R"(<DATA COMMAND="PING">)") {
    } else if (*frame == big) {
      ++files;
    } else if (*frame == R"(<DATA STATUS="DONE">)") {
      // DONE has to come directly after the file's bytes. Any frame in between, even a ping, would
      // make this false.
      doneAfterFile = previous == big;
    } else {
      FAIL() << "unexpected frame of " << frame->size() << " bytes";
    }
    previous = *frame;
  }
  // The threads are joined only after the reading is over. Joined earlier, they could wait forever
  // for a socket whose buffer the 3 MB file has filled.
  for (auto& w : writers) w.join();
  // If the file was the last frame the loop needed, its DONE is still unread and is taken here. If
  // DONE came earlier but not directly after the file, these checks fail.
  if (!doneAfterFile) {
    const auto done = client->NextNotPing();
    EXPECT_EQ(done, R"(<DATA STATUS="DONE">)");
    EXPECT_EQ(previous, big);
  }
  EXPECT_EQ(offers, kThreads / 2 * kEach);
  EXPECT_EQ(stops, kThreads / 2 * kEach);
  EXPECT_EQ(files, 1);
}

// Stops the server while a file is being requested, one connection has not registered and another
// thread keeps calling in. StopServer has to return, close each connection and clear the connected
// flags even so.
TEST_F(PCServerTest, StopServerWithLiveClientsJoinsEverything) {
  Start();
  std::vector<std::unique_ptr<TFakePCClient>> clients;
  for (int i = 2; i < 6; ++i)
    clients.push_back(Registered("Room " + std::to_string(i), "127.0.0." + std::to_string(i)));
  auto unregistered = std::make_unique<TFakePCClient>(port_, "127.0.0.9");
  ASSERT_TRUE(unregistered->ReadWelcome());
  const auto bell = SoundFile("bell.wav", BinaryContent(100000, 3));
  // One client is mid-way through a file request when the stop comes.
  ASSERT_TRUE(server_->PlayFileToClient("Room 2", bell.string()).sent);
  // clients[0] is Room 2, since the rooms are numbered from 2. The reply is not read, so it may be
  // partly sent when the stop comes.
  ASSERT_TRUE(clients[0]->RequestFile());

  std::atomic<bool> stopWriting{false};
  std::thread writer([&] {
    while (!stopWriting.load()) {
      server_->PlayFileToClient("Room 3", bell.string());
      server_->StopClient("Room 4");
      server_->PingClients();
    }
  });
  // Gives the writer time to get going, so that the stop meets calls in progress. The writer is
  // ended only after StopServer has returned.
  std::this_thread::sleep_for(20ms);
  server_->StopServer();
  stopWriting = true;
  writer.join();

  EXPECT_FALSE(server_->Active());
  EXPECT_TRUE(server_->Clients().empty());
  for (auto& c : clients) EXPECT_TRUE(c->Raw().IsClosedByPeer());
  EXPECT_TRUE(unregistered->Raw().IsClosedByPeer());
  EXPECT_FALSE(server_->PlayFileToClient("Room 3", bell.string()).found);
  EXPECT_EQ(Rows(), (TRows{{"Room 2", "1", "0"}, {"Room 3", "1", "0"}, {"Room 4", "1", "0"}, {"Room 5", "1", "0"}}));

  // A stopped server listens again, and its pings run again.
  server_->ActivateServer();
  ASSERT_TRUE(server_->Active());
  // The port setting is still 0, so listening again may bring a different number, and the new
  // client has to use that one.
  port_ = server_->Port();
  auto back = Registered("Room 2", "127.0.0.2");
  clock_->Advance(3s);
  EXPECT_EQ(back->Next(), R"(<DATA COMMAND="PING">)");
}

TEST_F(PCServerTest, ListenerThatCannotStartIsReported) {
  // Holds the port for the whole test, so that a second listener on it cannot bind.
  TTcpListener taken("127.0.0.1", 0);
  struct Case {
    const char* name;
    int port;
  };
  // 70000 is above 65535, the highest TCP port. Cut down to 16 bits it would become 4464 and might
  // start on the wrong port instead of failing.
  const std::vector<Case> cases = {{"port in use", taken.Port()}, {"port out of range", 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetServerPort(c.port);
    // Each case gets its own server, made after the port setting has changed, so nothing is left
    // over from the case before.
    TPCServer server("127.0.0.1");
    EXPECT_FALSE(server.InitServer());
    EXPECT_FALSE(server.LastError().empty());
    EXPECT_FALSE(server.Active());
    // Stopping a server that did not start must be harmless, since clean-up code may not know how
    // far the start got.
    server.StopServer();
  }
}

// The program's PC server step: nothing without PC clients; with them, a
// listener that cannot start stops the start-up with the warning logged.
TEST_F(PCServerTest, ServerStepEndsStartUpWhenTheListenerCannotStart) {
  TTcpListener taken("127.0.0.1", 0);
  gSettings.SetServerPort(taken.Port());
  // The program's host with only the PC server step doing anything.
  auto makeHost = [] {
    // Empty functions replace the start and stop of every step but PCServer, so an exception from
    // Start can only come from that one.
    auto host = MakeServerHost();
    for (const std::string& name : ServerStopOrder())
      if (name != "PCServer") host->SetStep(name, {}, {});
    return host;
  };

  // With PC clients disabled the step does not try to listen: the start succeeds although the port
  // is taken, and no global server exists.
  gSettings.SetEnablePCClients(false);
  {
    auto host = makeHost();
    EXPECT_NO_THROW(host->Start());
    EXPECT_EQ(gPCServer(), nullptr);
    host->Stop();
  }

  gSettings.SetEnablePCClients(true);
  auto host = makeHost();
  // The failure has to leave the global server pointer null, so that later code does not find a
  // server that is not listening.
  EXPECT_THROW(host->Start(), std::runtime_error);
  EXPECT_EQ(gPCServer(), nullptr);
  const auto lines = log_->StopAndRead();
  // The warning box's text; without a window it goes to the log.
  EXPECT_EQ(TTestLog::CountEqual(lines, "Message: Unable to start PC server listener."), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Check that a firewall is not blocking " + gProgramName + " on TCP port " +
                                                 std::to_string(taken.Port()) + "."),
            1);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Error: bind"), 1);
}

TEST_F(PCServerTest, AWelcomeAnswerWithLineBreaksIsLoggedEscaped) {
  Start();
  TFakePCClient c(port_, "127.0.0.2");
  ASSERT_TRUE(c.ReadWelcome());
  // The text after the line break imitates a real log line. Written raw, it would look like the
  // server's own report of a new client.
  ASSERT_TRUE(c.Raw().Send("<DATA>\r\nPCClient: 127.0.0.9 : Forged : Adding new client"));
  // The id itself may contain a line break: it registers unchanged, and only its form in the log
  // is escaped.
  ASSERT_TRUE(c.SendClientId("Room\n7"));
  ASSERT_TRUE(WaitRegistered("Room\n7"));
  const auto lines = log_->StopAndRead();
  // A line the peer's line break started would carry no time stamp.
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("<bad stamp>")) << l;
  EXPECT_EQ(TTestLog::CountEqual(lines, "PC Client: 127.0.0.2 : Response to welcome: <DATA>\\r\\nPCClient: "
                                        "127.0.0.9 : Forged : Adding new client"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "PCClient: 127.0.0.2 : Room\\n7 : Adding new client"), 1)
      << TTestLog::Joined(lines);
}

// One address may add only a limited number of new ids, and older ones give way to newer. Ids that
// came back, belong to a zone, or came from elsewhere are kept.
TEST_F(PCServerTest, NewClientIdsFromOneAddressAreBounded) {
  Start();
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Hall',1)");
  // A real client that went away before this start, and one that is here.
  raw_->Exec("insert into pcclient(clientname,enabled,connected) values ('Old PC',1,0)");
  auto real = Registered("Office", "127.0.0.3");
  // One address inventing ids, one connection each. The first it makes comes
  // back later and one is put in a zone: both are clients of the site.
  const std::string junk = "127.0.0.5";
  // One full visit: connect, register, close, and wait until the address is no longer listed.
  // Without that wait the id could still count as connected when the next one arrives, and a
  // connected id does not give way.
  auto once = [&](const std::string& id) {
    TFakePCClient c(port_, junk);
    EXPECT_TRUE(c.Register(id)) << id;
    const bool registered = WaitRegistered(id);
    c.Close();
    // Gone from the list once its row says it is not connected.
    EXPECT_TRUE(WaitUntil([&] {
      for (const TPCClientInfo& i : server_->Clients())
        if (i.peeraddress == junk) return false;
      return true;
    }));
    return registered;
  };
  EXPECT_TRUE(once("junk-0"));
  EXPECT_TRUE(once("junk-1"));
  // The zone entry is written while junk-1 is disconnected, so only its place in the zone can
  // protect it later.
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'junk-1')");
  EXPECT_TRUE(once("junk-0"));  // came back
  // Three times the limit, so at least two thirds of the invented ids have to give way for the row
  // count below to hold.
  const int tries = static_cast<int>(kPCMaxNewIdsPerAddress) * 3;
  for (int i = 2; i < tries; ++i) EXPECT_TRUE(once("junk-" + std::to_string(i))) << i;

  const auto count = [&](const std::string& where) {
    return std::stoi(raw_->Rows("select count(*) from pcclient where " + where)[0][0]);
  };
  // The two protected ids count towards the limit as well, so they leave fewer places for the
  // rest.
  EXPECT_LE(count("clientname like 'junk-%'"), static_cast<int>(kPCMaxNewIdsPerAddress));
  EXPECT_EQ(count("clientname in ('junk-0','junk-1')"), 2) << "an id that came back or is in a zone stays";
  EXPECT_EQ(count("clientname = 'junk-" + std::to_string(tries - 1) + "'"), 1) << "the newest takes a place";
  EXPECT_EQ(count("clientname in ('Old PC','Office')"), 2);
  // Everyone else still registers.
  auto later = Registered("Library", "127.0.0.6");
  EXPECT_EQ(count("clientname = 'Library'"), 1);
  const auto lines = log_->StopAndRead();
  EXPECT_GE(TTestLog::CountContaining(lines, "PCClient: Removed client id junk-"), 1) << TTestLog::Joined(lines);
}

TEST_F(PCServerTest, NewIdsThatCannotGiveWayAreRefused) {
  Start();
  // Every id from the address is still connected: none may give way.
  std::vector<std::unique_ptr<TFakePCClient>> held;
  // The clients share one address, so each new one replaces the last in the list, but their
  // sockets stay open. Ids with an open connection cannot give way, and this fills the limit
  // exactly.
  for (size_t i = 0; i < kPCMaxNewIdsPerAddress; ++i) {
    held.push_back(std::make_unique<TFakePCClient>(port_, "127.0.0.5"));
    ASSERT_TRUE(held.back()->Register("held-" + std::to_string(i)));
    ASSERT_TRUE(WaitRegistered("held-" + std::to_string(i)));
  }
  TFakePCClient refused(port_, "127.0.0.5");
  // Register succeeds because the client only sends its id; the refusal shows when the server
  // closes the connection.
  ASSERT_TRUE(refused.Register("one-too-many"));
  EXPECT_TRUE(refused.Raw().IsClosedByPeer());
  // A refused id leaves no row, is counted once, and is logged with its address and the reason.
  EXPECT_TRUE(raw_->Rows("select clientname from pcclient where clientname='one-too-many'").empty());
  EXPECT_EQ(server_->RefusedRegistrations(), 1u);
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "PCClient: 127.0.0.5 : Refused client id one-too-many: too many new "
                                             "client ids from this address"),
            1)
      << TTestLog::Joined(lines);
}

}  // namespace
