/*
 * Asks a running web server for its sound file lists and checks the replies. The fixture starts
 * the server and opens one connection per test; a test fills the sounds folder, sends a command
 * through List, and passes the reply to ListedFiles, which checks folder and count before handing
 * back bare names. One test covers filtering and order, the other which formats a zone is offered,
 * using settings and zone rows it writes itself.
 */
#include "servers/webclientfunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/dbtestutil.h"
#include "core/dummy.h"
#include "core/globals.h"
#include "core/sounddevices.h"
#include "webapptestutil.h"

namespace {

namespace fs = std::filesystem;

// The reply's file names without the folder, after checking the folder and
// the count.
std::vector<std::string> ListedFiles(const std::string& reply) {
  const TXmlMessage m(reply);
  std::vector<std::string> names;
  EXPECT_GE(m.ChildCount(), 4u) << reply;
  // EXPECT_GE records a failure but does not stop, so this return keeps Child(2) and Child(3) from
  // being read on a short reply.
  if (m.ChildCount() < 4) return names;
  EXPECT_EQ(m.Child(2).Name(), "SOUNDDIR");
  EXPECT_EQ(m.Child(2).Text(), SoundsFolder());
  EXPECT_EQ(m.Child(3).Name(), "COUNT");
  EXPECT_EQ(m.Child(3).Text(), std::to_string(m.ChildCount() - 4));
  for (std::size_t i = 4; i < m.ChildCount(); ++i) {
    const std::string path = m.Child(i).AttrByName("FILENAME");
    EXPECT_EQ(path.rfind(SoundsFolder(), 0), 0u) << path;
    names.push_back(path.substr(SoundsFolder().size()));
  }
  return names;
}

class WebClientCommands : public TWebAppTest {
 protected:
  void SetUp() override {
    TWebAppTest::SetUp();
    CreateHiddenForm();
    StartServer();
    client_ = Connect();
  }
  void TearDown() override {
    client_.reset();
    FreeHiddenForm();
    TWebAppTest::TearDown();
  }
  void AddSounds(const std::vector<std::string>& names) {
    for (const auto& n : names) WriteFileText(fs::path(SoundsFolder()) / n, "RIFF");
  }
  std::string List(const std::string& command, const std::optional<TXmlAttrs>& params = std::nullopt) {
    return Ask(*client_, AppRequest("WEBCLIENT", command, params));
  }
  std::unique_ptr<TFramedTestClient> client_;
};

using V = std::vector<std::string>;

TEST_F(WebClientCommands, ListSoundFilesSortsMp3AndWavTogetherWithoutRegardToCase) {
  EXPECT_EQ(ListedFiles(List("LISTSOUNDFILES")), V{}) << "no sounds folder";
  fs::create_directories(SoundsFolder());
  EXPECT_EQ(ListedFiles(List("LISTSOUNDFILES")), V{}) << "empty sounds folder";

  // The last three must be left out: another ending, no dot at all, and .wav not at the end. Plain
  // byte order would put B.wav and D.MP3 before a.mp3.
  AddSounds({"c.mp3", "B.wav", "a.mp3", "D.MP3", "notes.txt", "wav", "e.wav.bak"});
  fs::create_directories(fs::path(SoundsFolder()) / "old.wav");
  EXPECT_EQ(ListedFiles(List("LISTSOUNDFILES")), (V{"a.mp3", "B.wav", "c.mp3", "D.MP3"}));
}

TEST_F(WebClientCommands, ListSoundFilesWithZoneOffersWhatTheZoneCanPlay) {
  AddSounds({"bell.mp3", "alarm.wav", "Chime.MP3"});
  {
    TRawDb raw(gAppDir() + "data/carrowind.db");
    // SQL halves only the single quotes, so zone 3 is stored as Bob's ""Annex"" with its double
    // quotes still doubled. The case below asks for Bob's "Annex" and expects WAV; a zone not
    // found would give the MP3 list, as Nowhere does.
    raw.Exec("insert into zone(zoneid,zonename,enabled,sipcode) values (1,'Hall',1,''),(2,'Gym',1,''),"
             "(3,'Bob''s \"\"Annex\"\"',1,'')");
    // Gym has a player named by the bare prefix MCAST:, yet one of its cases expects MP3, so the
    // prefix alone must not count as multicast.
    raw.Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST:Hall'),(1,'Barix 1'),(2,'Barix 2'),"
             "(2,'MCAST:'),(3,'MCAST:Annex')");
  }
  const V both{"alarm.wav", "bell.mp3", "Chime.MP3"};
  const V wav{"alarm.wav"};
  const V mp3{"bell.mp3", "Chime.MP3"};
  struct Case {
    const char* name;
    bool barix;
    int format;
    std::string zone;
    V files;
  } cases[] = {
      {"without Barix only WAV, even on the sound card", false, 0, "Sound Card", wav},
      {"sound card", true, 0, "Sound Card", both},
      {"another sound card", true, 0, "SCARD:2", both},
      {"the prefix alone is no sound card", true, 0, "SCARD:", mp3},
      {"SIP zone", true, 0, "SIP:100", wav},
      {"zone with a multicast player", true, 0, "Hall", wav},
      {"name is read as it is stored, quotes doubled", true, 0, "Bob's \"Annex\"", wav},
      {"Barix players, MP3 stream", true, 0, "Gym", mp3},
      {"Barix players, PCM stream", true, 1, "Gym", wav},
      {"zone that does not exist", true, 0, "Nowhere", mp3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Settings change between requests on one connection, so each reply must follow the current
    // values.
    gSettings.SetEnableBarix(k.barix);
    gSettings.SetBarixFormat(k.format);
    EXPECT_EQ(ListedFiles(List("LISTSOUNDFILESWITHZONE", TXmlAttrs{{"ZONENAME", k.zone}})), k.files);
  }
  // Without the zone the command cannot run; the connection goes on.
  const std::string reply = List("LISTSOUNDFILESWITHZONE");
  EXPECT_NE(reply.find(R"(<STATUS OSTATUS="E" CODE="-3002")"), std::string::npos) << reply;
  EXPECT_EQ(ListedFiles(List("LISTSOUNDFILES")), both);
  // An unknown command answers success with nothing listed.
  EXPECT_EQ(List("NOSUCH"), AppReply("WEBCLIENT", "NOSUCH", R"(<STATUS OSTATUS="0"></STATUS>)"));
}

}  // namespace
