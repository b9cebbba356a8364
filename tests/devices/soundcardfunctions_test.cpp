// The sound-card and player-service commands as a remote console sends them:
// through the web app server, with the recording sound output, real bells in
// the slot table and a fake player service on the loopback.
#include "alerttestutil.h"
#include "devices/soundcardfunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audiofixtures.h"
#include "core/alertstate.h"
#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/dummy.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thmessagelist.h"
#include "devices/devicemanagerfunctions.h"
#include "devices/playerservice.h"
#include "peers/fakeplayerservice.h"
#include "platform/recordingoutput.h"
#include "playback/belloutputs.h"
#include "playback/soundcardoutputs.h"
#include "playback/soundslots.h"
#include "playback/soundthread.h"
#include "playback/zonetestutil.h"
#include "servers/webapptestutil.h"

namespace {

using namespace std::chrono_literals;

const std::string kCardOK = "<STATUS OSTATUS=\"0\"></STATUS>";
// Sent for a sound-card test, for its stop and for a player-service test alike while an alert is
// in progress.
const std::string kCardRefused =
    "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"WARNING: Unable to launch test.  Alert in progress\"></STATUS>";

// The message goes in as it stands, without XML escaping, so a caller must pass text that needs
// none.
std::string CardErr(int code, const std::string& message) {
  return "<STATUS OSTATUS=\"E\" CODE=\"" + std::to_string(code) + "\" MESSAGE=\"" + message + "\"></STATUS>";
}

// One command with its expected reply. RunSteps sends a list of these over one connection, so a
// step may rely on what the earlier ones left behind.
struct TCardStep {
  const char* name;
  std::string command;
  TXmlAttrs params;
  std::string reply;
};

class SoundCardCommands : public TWebAppTest {
 protected:
  // The recording output, the bell outputs and the fake service's address are in place before the
  // server starts, so no command can run without them. The order of the two devices matters to the
  // tests: Speakers is device 0 and Headset is device 1.
  void SetUp() override {
    TWebAppTest::SetUp();
    CreateHiddenForm();
    CreateMessageList();
    CreateDeviceManager();
    output_ = std::make_shared<TRecordingOutput>(
        std::vector<TSoundOutputDevice>{{"Speakers", "alsa:0"}, {"Headset", "alsa:1"}});
    SetSoundOutput(output_);
    SetBellOutputPaths(std::make_shared<TRecordingBellOutputs>());
    SetPlayerServiceEndpoint({"127.0.0.1", service_.Port()});
    CD3OPlayers.Set({});
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    StartServer();
    client_ = Connect();
  }
  // Bells and test audio are stopped while the outputs are still set; the outputs are taken away
  // afterwards. The lists, slots and endpoint are global and outlive the fixture, so they are
  // emptied for the next test. The alert state is reset here too, which covers a test that returns
  // early from a failed ASSERT.
  void TearDown() override {
    client_.reset();
    gSoundSlots().StopAll(true);
    gSoundThreadAudioOut().StopAll();
    FreeDeviceManager();
    gAlertState.Reset();
    SetBellOutputPaths(nullptr);
    SetSoundOutput(nullptr);
    SoundDevices.Set({});
    CD3OPlayers.Set({});
    CD3OTestSlots.Set({});
    SetPlayerServiceEndpoint({});
    raw_.reset();
    FreeMessageList();
    FreeHiddenForm();
    TWebAppTest::TearDown();
  }

  // Returns the body of the reply without its envelope. The envelope is built by asking AppReply
  // for an empty body; its length less the 14 characters of the closing tag is where a body
  // starts. With an envelope of 60 characters and a reply of 100, the body is the 40 characters
  // from position 46, and the closing tag fills the last 14.
  std::string Run(const std::string& command, const TXmlAttrs& params = {}) {
    const std::string reply = Ask(*client_, AppRequest("DEVICEMANAGER", command, params));
    const std::string head = AppReply("DEVICEMANAGER", command, "");
    const std::size_t open = head.size() - std::string("</THAPPSERVER>").size();
    // A reply with another opening, or one too short to hold it, comes back whole behind a marker,
    // so the failed comparison in the test prints what really arrived.
    if (reply.compare(0, open, head, 0, open) != 0) return "<unexpected> " + reply;
    return reply.substr(open, reply.size() - head.size());
  }
  void RunSteps(const std::vector<TCardStep>& steps) {
    for (const TCardStep& s : steps) EXPECT_EQ(Run(s.command, s.params), s.reply) << s.name;
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return raw_->Rows(sql); }

  // The tone has 8000 samples a second, so 30 seconds make 240000 samples. The file goes into the
  // sounds folder because TESTSOUNDCARD refuses files from elsewhere.
  std::string Wav(const std::string& name, double seconds) {
    return WriteFixture(gAppDir() + "sounds/", name, ToneWav(8000, 1, static_cast<uint32_t>(seconds * 8000)));
  }

  TFakePlayerService service_;
  // Also handed to SetSoundOutput, so the tests can read what was played and change the device
  // list while the server runs.
  std::shared_ptr<TRecordingOutput> output_;
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;
};

}  // namespace

TEST_F(SoundCardCommands, OptionsChooseTheCardByName) {
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    bool enabled;
    int device;
  };
  // The name decides over the id: "Headset" gives device 1 although the id says 0, and "Gone"
  // gives device 0 although the id says 1. In the last row the switch is taken before the id
  // fails, so an error reply does not mean that nothing changed.
  const TCase cases[] = {
      {"a card by its name",
       {{"ENABLESOUNDCARD", "True"}, {"SOUNDCARDID", "0"}, {"MEDIAPLAYER", "x"}, {"SOUNDCARDNAME", "Headset"}},
       kCardOK,
       true,
       1},
      {"a name no card has",
       {{"ENABLESOUNDCARD", "false"}, {"SOUNDCARDID", "1"}, {"MEDIAPLAYER", ""}, {"SOUNDCARDNAME", "Gone"}},
       kCardOK,
       false,
       0},
      {"an id that is not a number keeps the new switch",
       {{"ENABLESOUNDCARD", "1"}, {"SOUNDCARDID", "x"}},
       CardErr(-2007, "WARNING: Invalid sound device"),
       true,
       0},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Run("SETSOUNDCARDOPTIONS", c.params), c.reply) << c.name;
    EXPECT_EQ(gSettings.EnableSoundCard(), c.enabled) << c.name;
    EXPECT_EQ(gSettings.SoundDevice(), c.device) << c.name;
  }
  EXPECT_NE(Run("SETSOUNDCARDOPTIONS", {{"ENABLESOUNDCARD", "maybe"}, {"SOUNDCARDID", "0"}}).find("OSTATUS=\"E\""),
            std::string::npos);
  // The name is saved as it was sent even though no card has it and device 0 is used in its place.
  const std::string ini = ReadFileText(SettingsFilePath());
  EXPECT_NE(ini.find("SoundDeviceName=Gone"), std::string::npos) << ini;
  const auto lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unable to find sound device: Gone"), 1);
  // Two rows turn the card on, but the one with the bad id ends in its error without this line,
  // hence one.
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManagerFunctions: Sound card output enabled"), 1);
}

TEST_F(SoundCardCommands, TestPlaysOnTheCardAndStopEndsIt) {
  const std::string file = Wav("test.wav", 30);
  // The settings point to Headset while the requests below name Speakers, which shows that with a
  // single card the request's name does not choose the output.
  gSettings.SetSoundDevice(1);
  EXPECT_EQ(Run("STOPSOUNDCARDTEST"), kCardOK) << "nothing to stop";
  // The second path begins with the sounds folder and then climbs out of it, so comparing the
  // start of the path would not be enough to refuse it.
  for (const std::string& elsewhere : {std::string("/etc/passwd"), SoundsFolder() + "../test.wav"}) {
    EXPECT_EQ(Run("TESTSOUNDCARD", {{"AUDIOFILE", elsewhere}, {"SOUNDCARDNAME", "Speakers"}}),
              StatusError(-3001, kDevMsgOutsideSounds))
        << elsewhere;
  }
  EXPECT_TRUE(output_->Records().empty()) << "a file from outside the sounds folder is never played";
  // The tone lasts 30 seconds, so the first test is still playing when the second arrives and has
  // to be cut short.
  EXPECT_EQ(Run("TESTSOUNDCARD", {{"AUDIOFILE", file}, {"SOUNDCARDNAME", "Speakers"}}), kCardOK);
  EXPECT_EQ(Run("TESTSOUNDCARD", {{"AUDIOFILE", file}, {"SOUNDCARDNAME", "Speakers"}}), kCardOK);
  ASSERT_EQ(output_->Records().size(), 2u);
  EXPECT_TRUE(output_->Records()[0].stoppedEarly) << "a new test ends the one before";
  EXPECT_EQ(output_->Records()[1].deviceName, "Headset") << "the card of the settings";
  EXPECT_EQ(output_->Records()[1].volume, 100);
  EXPECT_EQ(Run("STOPSOUNDCARDTEST"), kCardOK);
  // The end of playback is polled for, as the reply to the stop need not wait for it. Five seconds
  // is far less than the tone's length, so finishing in time can only come from the stop.
  ASSERT_TRUE(WaitUntil([&] { return output_->Records()[1].finished; }, 5s));
  EXPECT_TRUE(output_->Records()[1].stoppedEarly);

  // With a card per zone the test names its card.
  gSettings.SetEnableMultipleSoundCards(true);
  // The settings now say Speakers, so a record on Headset must come from the name in the request.
  gSettings.SetSoundDevice(0);
  EXPECT_EQ(Run("TESTSOUNDCARD", {{"AUDIOFILE", file}, {"SOUNDCARDNAME", "Headset"}}), kCardOK);
  ASSERT_EQ(output_->Records().size(), 3u);
  EXPECT_EQ(output_->Records()[2].deviceName, "Headset");

  StartIdleAlert();
  EXPECT_EQ(Run("TESTSOUNDCARD", {{"AUDIOFILE", file}, {"SOUNDCARDNAME", "Speakers"}}), kCardRefused);
  EXPECT_EQ(Run("STOPSOUNDCARDTEST"), kCardRefused);
  EXPECT_EQ(output_->Records().size(), 3u);
  EXPECT_FALSE(output_->Records()[2].finished) << "the refused stop left the test playing";
  gAlertState.Reset();
  const auto lines = log_->StopAndRead();
  // The logged number follows the card the request names, not the one that played: the two
  // requests for Speakers log device 0 though they sounded on Headset, and the request for Headset
  // logs device 1.
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManager: Sending test audio file, " + file + ", to device 0"), 2);
  EXPECT_EQ(TTestLog::CountEqual(lines, "DeviceManager: Sending test audio file, " + file + ", to device 1"), 1);
}

TEST_F(SoundCardCommands, MultipleCardsGetAZoneEach) {
  const std::vector<TCardStep> steps = {
      {"update while off adds nothing", "UPDATEMULTIPLESOUNDCARDS", {}, kCardOK},
      {"on", "TOGGLEMULTIPLESOUNDCARDS", {{"ENABLEMULTIPLESOUNDCARDS", "True"}}, kCardOK},
      {"on again", "TOGGLEMULTIPLESOUNDCARDS", {{"ENABLEMULTIPLESOUNDCARDS", "True"}}, kCardOK},
  };
  RunSteps(steps);
  EXPECT_TRUE(gSettings.EnableMultipleSoundCards());
  EXPECT_TRUE(gZonesVisible.load());
  // Two rows, not four: switching on a second time must not add the zones again. They follow the
  // order of the device list.
  EXPECT_EQ(Rows("select zonename,enabled,sipcode from zone order by zoneid"),
            (std::vector<std::vector<std::string>>{{"SCARD:Speakers", "1", ""}, {"SCARD:Headset", "1", ""}}));

  // A card plugged in later gets its zone at the next update, and the two zones already there are
  // not doubled.
  output_->SetDevices({{"Speakers", "alsa:0"}, {"Headset", "alsa:1"}, {"USB Horn", "alsa:2"}});
  EXPECT_EQ(Run("UPDATEMULTIPLESOUNDCARDS"), kCardOK);
  EXPECT_EQ(Rows("select zonename from zone order by zoneid"),
            (std::vector<std::vector<std::string>>{{"SCARD:Speakers"}, {"SCARD:Headset"}, {"SCARD:USB Horn"}}));

  EXPECT_EQ(Run("TOGGLEMULTIPLESOUNDCARDS", {{"ENABLEMULTIPLESOUNDCARDS", "true"}}), kCardOK);
  EXPECT_FALSE(gSettings.EnableMultipleSoundCards()) << "only \"True\" switches it on";
  EXPECT_NE(ReadFileText(SettingsFilePath()).find("EnableMultipleSoundCards=0"), std::string::npos);
}

// Two bells play at once, one in the sound-card zone and one in the zone of a single card, and the
// command may end the first alone. The 60 second tone outlasts the 10 second wait below, so a bell
// does not finish by itself meanwhile.
TEST_F(SoundCardCommands, StopAllStopsOnlyTheSoundCardBells) {
  const std::string file = Wav("long.wav", 60);
  const int card = AddTestZone(gsoundcardzonename(), {});
  // A card's own zone plays on a sound card too, but is not the sound-card zone.
  gSettings.SetEnableMultipleSoundCards(true);
  const int hall = AddTestZone("SCARD:Headset", {});
  std::vector<std::shared_ptr<TSoundThread>> bells;
  for (int zone : {card, hall}) {
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = file;
    p.belltime = GetClock()->Now();
    // A bell needs a claimed slot before its thread starts; the claim is handed on to Start.
    const auto claim = gSoundSlots().Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
    ASSERT_TRUE(claim);
    bells.push_back(TSoundThread::Start(gSoundSlots(), claim, p));
  }
  // The stop is sent once both threads report their zone names, so the outcome does not depend on
  // how far a bell had got with starting.
  ASSERT_TRUE(WaitUntil(
      [&] { return bells[0]->ZoneName() == gsoundcardzonename() && bells[1]->ZoneName() == "SCARD:Headset"; }));
  EXPECT_EQ(Run("STOPALLSOUNDCARDAUDIO"), kCardOK);
  ASSERT_TRUE(WaitUntil([&] { return bells[0]->Finished(); }, 10s));
  EXPECT_FALSE(bells[1]->Stopped());
  EXPECT_FALSE(bells[1]->Finished());
}

// Compares the text the service receives, character by character and in order. A player's name is
// turned into its id from the list fetched first: "Gym" is sent as playerid 8.
TEST_F(SoundCardCommands, PlayerServiceGetsTheExactRequests) {
  service_.SetPlayers({{"7", "Lobby", "idle"}, {"8", "Gym", "playing"}, {"9", "Say \"Hi\"", "idle"}});
  std::string error;
  ASSERT_TRUE(RefreshPlayerList(error)) << error;
  EXPECT_FALSE(CD3OListUpdating.load());

  // LISTCD3OPLAYERS is answered from the list already held, which is why a single ListPlayers
  // appears among the requests. An unlisted player is no error: the request goes out with an empty
  // playerid. Quotes, ampersands and angle brackets in a file name must arrive escaped, or they
  // would end the attribute early.
  const std::vector<TCardStep> steps = {
      {"list",
       "LISTCD3OPLAYERS",
       {},
       "<COUNT>3</COUNT><CLIENT PLAYERID=\"7\" PLAYERNAME=\"Lobby\" STATUS=\"idle\"></CLIENT>"
       "<CLIENT PLAYERID=\"8\" PLAYERNAME=\"Gym\" STATUS=\"playing\"></CLIENT>"
       "<CLIENT PLAYERID=\"9\" PLAYERNAME=\"Say &quot;Hi&quot;\" STATUS=\"idle\"></CLIENT>"},
      {"play on a player", "TESTCD3OSOUND", {{"AUDIOFILE", "C:\\sounds\\bell.mp3"}, {"CLIENT", "Gym"}}, kCardOK},
      {"a file name that would break the request",
       "TESTCD3OSOUND",
       {{"AUDIOFILE", "a\" command=\"stop&<x>.mp3"}, {"CLIENT", "Say \"Hi\""}},
       kCardOK},
      {"a player the service does not list", "TESTCD3OSOUND", {{"AUDIOFILE", "b.mp3"}, {"CLIENT", "Nope"}}, kCardOK},
      {"stop one", "STOPCD3OSOUND", {{"CLIENT", "Lobby"}}, kCardOK},
      {"stop all", "STOPCD3OALL", {{"CLIENT", ""}}, kCardOK},
  };
  RunSteps(steps);
  // Eight requests: one for the list, three plays, one stop for Lobby, and three for "stop all",
  // which sends a stop for each listed player.
  ASSERT_TRUE(service_.WaitForRequests(8, 5s));
  EXPECT_EQ(service_.Requests(),
            (std::vector<std::string>{
                "<server command=\"ListPlayers\" type=\"all\"/>",
                "<player command=\"Mp3\" file=\"C:\\sounds\\bell.mp3\" priority=\"n\" playerid=\"8\"/>",
                "<player command=\"Mp3\" file=\"a&quot; command=&quot;stop&amp;&lt;x&gt;.mp3\" priority=\"n\" "
                "playerid=\"9\"/>",
                "<player command=\"Mp3\" file=\"b.mp3\" priority=\"n\" playerid=\"\"/>",
                "<player command=\"stop\" playerid=\"7\"/>",
                "<player command=\"stop\" playerid=\"7\"/>",
                "<player command=\"stop\" playerid=\"8\"/>",
                "<player command=\"stop\" playerid=\"9\"/>",
            }));
  for (const lTCPThread& slot : CD3OTestSlots.Get()) EXPECT_FALSE(slot.active) << "every test frees its slot";
}

TEST_F(SoundCardCommands, PlayerServiceTestsThatCannotRun) {
  StartIdleAlert();
  EXPECT_EQ(Run("TESTCD3OSOUND", {{"AUDIOFILE", "a.mp3"}, {"CLIENT", "Gym"}}), kCardRefused);
  gAlertState.Reset();

  // Every slot taken: nothing is sent, and the caller is told.
  CD3OTestSlots.With([](std::array<lTCPThread, 10>& slots) {
    for (lTCPThread& s : slots) s.active = true;
  });
  EXPECT_EQ(Run("TESTCD3OSOUND", {{"AUDIOFILE", "a.mp3"}, {"CLIENT", "Gym"}}),
            CardErr(-3001, "WARNING: Unable to launch test.  Not enough sockets available"));
  // Frees the slots again; otherwise the next test would be refused for want of one and never try
  // the connection.
  CD3OTestSlots.Set({});

  // No service: the test fails and gives its slot back; a stop is swallowed.
  SetPlayerServiceEndpoint({"127.0.0.1", FreeLoopbackPort()});
  EXPECT_NE(Run("TESTCD3OSOUND", {{"AUDIOFILE", "a.mp3"}, {"CLIENT", "Gym"}}).find("OSTATUS=\"E\""), std::string::npos);
  for (const lTCPThread& slot : CD3OTestSlots.Get()) EXPECT_FALSE(slot.active);
  EXPECT_EQ(Run("STOPCD3OSOUND", {{"CLIENT", "Gym"}}), kCardOK);
  // The fake service was still the endpoint for the first two tests, so an empty list shows that
  // both were refused before anything was sent.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(SoundCardCommands, ToggleCD3OSwitchesTheFamily) {
  struct TCase {
    const char* name;
    std::string value;
    bool barix;
    bool enabled;
    bool zonesVisible;
  };
  // Here "TRUE" in capitals switches on, whereas TOGGLEMULTIPLESOUNDCARDS wants "True". The zones
  // stay visible as long as either family is on: the second row leaves them hidden, and the third
  // must show them again because of Barix, although it switches the players off.
  const TCase cases[] = {
      {"on", "TRUE", false, true, true},
      {"lower case is off", "true", false, false, false},
      {"off while Barix is on", "FALSE", true, false, true},
  };
  for (const TCase& c : cases) {
    // Set ahead of the command, whose effect on the zones depends on it.
    gSettings.SetEnableBarix(c.barix);
    EXPECT_EQ(Run("TOGGLECD3O", {{"ENABLE", c.value}}), kCardOK) << c.name;
    EXPECT_EQ(gSettings.EnableNetworkAudio(), c.enabled) << c.name;
    EXPECT_EQ(gZonesVisible.load(), c.zonesVisible) << c.name;
    EXPECT_NE(ReadFileText(SettingsFilePath()).find(std::string("EnableNetworkAudio=") + (c.enabled ? "1" : "0")),
              std::string::npos)
        << c.name;
  }
}
