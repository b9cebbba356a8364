/*
 * Runs notification steps on the alert thread and checks what arrives at each kind of output: a
 * sound card, a player service, PC clients, a multicast group and a SIP extension. A test sets up
 * zones, a notification and its steps through the fixture, starts it, waits until RunAlive turns
 * false and then reads what the recording peer received. A start returns while the run goes on in
 * the background, so whatever depends on the run's end has to be read after that wait. The player
 * service and SIP tests change process-wide settings and clear them again as their last step.
 */
#include "notifications/alertplayback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "alerttestfixture.h"
#include "audiofixtures.h"
#include "core/sounddevices.h"
#include "devices/playerservice.h"
#include "peers/fakeplayerservice.h"
#include "peers/fakesipdestmanager.h"
#include "playback/bellclock.h"

using namespace std::chrono_literals;

namespace {

class AlertPlayback : public AlertTestFixture {};

}  // namespace

// A sequence entry pairs a file with the second at which it is due: long.wav at 0, short.wav at 1.
// The 5 s sound is still playing at 1 s and has to be cut there, while the 0.3 s one runs out by
// itself.
TEST_F(AlertPlayback, ASequenceOnTheSoundCardCutsASoundWhenTheNextIsDue) {
  auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
  auto card = std::make_shared<TRecordingOutput>(TRecordingOutput::DefaultDevices(), clock);
  SetSoundOutput(card);
  Wav("long.wav", 5);
  Wav("short.wav", 0.3);
  const int zone = AddZone("Sound Card");
  const int sequence = AddSequence("Cut", {{"long.wav", 0}, {"short.wav", 1}});
  const int id = AddNotification("Announcement");
  AddSteps(id, false, {TTestStep::Sequence(zone, sequence)});

  // The test needs a control of its own: run and card must share the driven clock, or the times in
  // the play records would not match the moments at which the run starts and cuts its sounds.
  TAlertThreadControl control(clock);
  ASSERT_NE(control.StartNotification(id), 0u);
  ASSERT_TRUE(clock->RunUntil([&] { return !control.RunAlive(); }));

  const std::vector<TPlayRecord> plays = card->Records();
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[0].file, GetSoundFilePath("long.wav"));
  EXPECT_TRUE(plays[0].stoppedEarly) << "the next sound did not cut the first";
  // Uncut, the first sound would last 5 s. The next one is due at 1 s, and the upper limit leaves
  // 100 ms for the cut to take effect.
  EXPECT_GE(plays[0].stop - plays[0].start, 1s);
  EXPECT_LT(plays[0].stop - plays[0].start, 1100ms);
  EXPECT_EQ(plays[1].file, GetSoundFilePath("short.wav"));
  EXPECT_TRUE(plays[1].finished);
  EXPECT_FALSE(plays[1].stoppedEarly);
  EXPECT_GE(plays[1].start - plays[0].start, 1s);
}

TEST_F(AlertPlayback, ThePlayerServicePlaysSequenceSoundsAndHearsTheStop) {
  TFakePlayerService service;
  // The zone names the player "Lobby", but the requests expected below carry its id, "7". The list
  // has to be read from the service before the run so that the name can be matched to the id.
  service.SetPlayers({{"7", "Lobby", "idle"}});
  SetPlayerServiceEndpoint({"127.0.0.1", service.Port()});
  std::string error;
  ASSERT_TRUE(RefreshPlayerList(error)) << error;
  gSettings.SetEnableNetworkAudio(true);
  Wav("long.wav", 10);
  Wav("short.wav", 0.2);
  const int foyer = AddZone("Foyer", {"Lobby"});
  const int quiet = AddZone("Quiet");
  const int sequence = AddSequence("Long", {{"long.wav", 0}});

  struct TCase {
    const char* name;
    TTestStep step;
    bool stop;  // stopped while the sound plays
    std::vector<std::string> requests;
  };
  const TCase cases[] = {
      {"a sequence sound, stopped while it plays",
       TTestStep::Sequence(foyer, sequence),
       true,
       {PlayerServicePlayRequest(GetSoundFilePath("long.wav"), "7"), PlayerServiceStopRequest("7")}},
      // Only the alert thread's own playback serves the service's players.
      {"a sound file step", TTestStep::Sound(foyer, "short.wav", "0"), false, {}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps its requests over all the cases, so each case remembers where its own
    // begin and compares only those.
    const size_t before = service.Requests().size();
    const int id = AddNotification("Service " + std::to_string(++n));
    std::vector<TTestStep> steps{c.step};
    // The ten-minute sleep keeps the run going, so that the stop below surely finds it running and
    // not ended by itself.
    if (c.stop) steps.push_back(TTestStep::Sleep(quiet, "600"));
    AddSteps(id, false, steps);
    ASSERT_NE(control_->StartNotification(id), 0u);
    if (c.stop) {
      // The play request shows that the sound has begun; a stop sent earlier could end the run
      // before it asked the service for anything.
      ASSERT_TRUE(service.WaitForRequests(before + 1, 10s));
      EXPECT_TRUE(control_->StopAlert());
    }
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
    // The run may be over before the service has taken in the stop request, so this waits for the
    // second request of the case: one to play, one to stop.
    if (c.stop) {
      ASSERT_TRUE(service.WaitForRequests(before + 2, 10s));
    }
    const std::vector<std::string> all = service.Requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.requests);
  }
  // The endpoint and the player list belong to the whole process; left set, they would carry over
  // into later tests.
  SetPlayerServiceEndpoint({});
  CD3OPlayers.Set({});
}

TEST_F(AlertPlayback, SoundStepsReachPCClientsAsTheNotificationSettingsSay) {
  TUdpCapture intercomPort;
  gSettings.SetIntercomUDPPort(intercomPort.Port());
  // Only MP3 frames are streamed to PC clients; any other sound is announced
  // over the connection whatever the setting, so the client plays it whole.
  TLameParams mp3;
  // 11025 samples are a quarter of a second at 44100 Hz, enough for some frames to be streamed.
  mp3.channels = 1;
  mp3.samples = 44100 / 4;
  WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "beep.mp3", EncodeMp3(mp3).bytes);
  Wav("siren.wav", 0.3);
  const int room = AddZone("Room", {"Room12"});
  struct TCase {
    const char* name;
    const char* file;
    bool notifUseUDP;
    bool announced;  // the file offered over the connection, the stop after it
    bool streamed;   // frames by UDP to the client's address
  };
  // The MP3 is tried with the UDP setting off and on, and so is the WAV. Only the MP3 changes its
  // way with the setting, which shows that the file's kind is looked at as well.
  const TCase cases[] = {
      {"announced over the connection", "beep.mp3", false, true, false},
      {"streamed by UDP", "beep.mp3", true, false, true},
      {"a WAV announced with the UDP setting", "siren.wav", true, true, false},
      {"a WAV announced by setting", "siren.wav", false, true, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetClientPCNotifUseUDP(c.notifUseUDP);
    // Frames left from an earlier case would make this one look streamed.
    intercomPort.Clear();
    const int id = AddNotification("Beep " + std::to_string(++n));
    AddSteps(id, false, {TTestStep::Sound(room, c.file, "0")});
    ASSERT_NE(control_->StartNotification(id), 0u);
    if (c.announced) {
      // Taking the offer off the connection here leaves the stop as the next message, which the
      // check after the run's end relies on.
      const std::optional<std::string> offer = room12_->NextNotPing();
      ASSERT_TRUE(offer.has_value());
      EXPECT_NE(offer->find(std::string("FILENAME=\"") + c.file + "\""), std::string::npos) << *offer;
      // The client fetches the whole file it was offered.
      ASSERT_TRUE(room12_->RequestFile());
      const std::optional<TFakePCClient::TFileReply> reply = room12_->ReceiveFile();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->bytes, ReadFileText((std::filesystem::path(gAppDir()) / "sounds" / c.file).string()));
    }
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
    if (c.announced) {
      // The sound ended by itself, and still the client is told to stop.
      EXPECT_EQ(room12_->NextNotPing(), std::optional<std::string>(std::string(kPCStop)));
    } else {
      // Silence can only be shown by waiting: neither an offer nor a stop may come within 300 ms
      // of the run's end.
      EXPECT_FALSE(room12_->NextNotPing(300ms).has_value());
    }
    EXPECT_EQ(intercomPort.Count() > 0, c.streamed);
  }
  // Only the one case that streamed says it did.
  const std::vector<std::string> lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "Sending UDP audio to PC Client"), 1) << TTestLog::Joined(lines);
}

// An evacuation message recorded as MP3, or as u-law at another rate than
// the wire's, sounds on the building's speakers (a multicast group) for its
// whole length and at its own pitch, as it does on the PCs.
TEST_F(AlertPlayback, ASoundStepSoundsAtAMulticastZoneForItsLength) {
  TLameParams mp3;
  mp3.channels = 1;
  mp3.rate = 22050;
  mp3.kbps = 64;
  // 17640 samples at 22050 Hz are 0.8 s, the same length as the two u-law files, so one packet
  // range fits all three.
  mp3.samples = 22050 * 8 / 10;
  const std::filesystem::path sounds = std::filesystem::path(gAppDir()) / "sounds";
  WriteFixture(sounds, "evacuate.mp3", EncodeMp3(mp3).bytes);
  WriteFixture(sounds, "evacuate16.wav", ULawToneWav(16000, 0.8));
  WriteFixture(sounds, "evacuate11.wav", ULawToneWav(11025, 0.8));
  AddMulticastGroup("Plain", mcast_.Port());
  const int speakers = AddZone("Speakers", {"MCAST:Plain"});
  struct TCase {
    const char* file;
    double hz;  // 0: not a plain tone
  };
  // The two WAV rates show a missing conversion clearly. Sent unconverted at the wire's 8000 Hz,
  // the 16000 Hz file would sound at 500 Hz over 80 packets, and the 11025 Hz file at about 726 Hz
  // over 55.
  const TCase cases[] = {{"evacuate.mp3", 0}, {"evacuate16.wav", 1000}, {"evacuate11.wav", 1000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    mcast_.Rtp().Clear();
    const int id = AddNotification(std::string("Evacuation ") + c.file);
    AddSteps(id, false, {TTestStep::Sound(speakers, c.file, "0")});
    ASSERT_NE(control_->StartNotification(id), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 30s));
    const std::vector<TRtpPacket> stream = LongestStream(mcast_.Rtp());
    ExpectContinuousStream(stream, 0, true);
    // 800 ms of sound: 40 packets of 20 ms, give or take the decoder's
    // lead-in and the packets the sound starts and ends in.
    const size_t sounding = SoundingULawPackets(stream);
    EXPECT_GE(sounding, 37u);
    EXPECT_LE(sounding, 43u);
    if (c.hz > 0) {
      EXPECT_NEAR(ULawToneHz(stream), c.hz, 30.0);
    }
  }
  const std::vector<std::string> lines = log_.StopAndRead();
  // The right sound is not enough: a complaint in the log about the header of one of these files
  // fails the test too.
  EXPECT_EQ(TTestLog::CountContaining(lines, "Error reading WAV file header"), 0) << TTestLog::Joined(lines);
}

// The zone's name carries the call's target: "201" is the extension to call and "12" the zone to
// send. The zone also has a multicast player, so that the last check can show it stays silent.
TEST_F(AlertPlayback, ASIPZoneCallsItsExtensionAndHangsUpOnTheStop) {
  gSettings.SetEnableSIPDest(true);
  // The call would last ten minutes.
  auto manager = std::make_shared<TFakeSIPDestManager>(GetClock(), std::chrono::minutes(10));
  SetSIPDestManager(manager);
  Wav("ring.wav", 0.3);
  AddMulticastGroup("Plain", mcast_.Port());
  const int zone = AddZone("SIP:201-12-Gym", {"MCAST:Plain"});
  const int id = AddNotification("Call");
  AddSteps(id, false, {TTestStep::Sound(zone, "ring.wav", "0")});

  ASSERT_NE(control_->StartNotification(id), 0u);
  // The run places the call on its own thread, some time after the start has returned.
  ASSERT_TRUE(WaitUntil([&] { return manager->Calls().size() == 1; }));
  const TSIPDestCallRequest call = manager->Calls()[0];
  EXPECT_EQ(call.sendextension, "201");
  EXPECT_EQ(call.sendzone, "12");
  EXPECT_EQ(call.sendsoundfile, GetSoundFilePath("ring.wav"));
  EXPECT_FALSE(call.playincomingaudio);

  EXPECT_TRUE(control_->StopAlert());
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
  // With a call of ten minutes, a hang-up by now can only come from the stop. It is read after the
  // run's end, when the run has nothing more to send.
  EXPECT_EQ(manager->HangUps(), std::vector<std::string>{"201"});
  EXPECT_EQ(mcast_.Rtp().Count(), 0u) << "a SIP zone's other players were played to";
  SetSIPDestManager(nullptr);
}
