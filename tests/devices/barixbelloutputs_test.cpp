/*
 * Plays bells through the Barix paths to two fake devices, Hall online and Yard offline, and
 * checks which device gets what by which transport. The fixture points the port defaults and
 * settings at the fakes and fills the shared device list; a test then picks the transport through
 * the settings, builds a TBellPlay with Play and hands it to TDeviceBellOutputs. PlayToBarix runs
 * in the caller's thread for UDP until the sound ends or the play's stop flag is set, so tests
 * that act meanwhile use a second thread.
 */
#include "devices/devicebelloutputs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "logcapture.h"
#include "peers/fakebarionet.h"
#include "peers/fakebarix.h"
#include "platform/netclients.h"
#include "playback/barixports.h"
#include "playback/convertedsounds.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

class BarixBellPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPorts_ = BarixPortDefaults();
    auto group = MakeFakeBarixGroup({"127.0.0.1", "127.0.0.2"});
    hall_ = std::move(group[0]);
    yard_ = std::move(group[1]);
    TBarixPortDefaults p;
    // There is one port number per transport for the whole device list, so the hall's numbers have
    // to serve the yard as well; the fakes differ by address alone.
    p.commandudp = hall_->Ports().udpcommand;
    p.commandtcp = hall_->Ports().tcpcommand;
    p.audiotcp = hall_->Ports().tcpaudio;
    p.audioudp = hall_->Ports().udpaudio;
    SetBarixPortDefaults(p);
    gSettings.SetBarixUDPPort(hall_->Ports().udpaudio);
    gSettings.SetBarixRDPPort(hall_->Ports().rtpaudio);
    gSettings.SetBarixTCPPort(hall_->Ports().tcpaudio);
    gSettings.SetBarixUseRDP(false);
    gSettings.SetBarixSendUDPIfPingFails(false);
    gSettings.SetExtendedLogging(true);
    TBarixDeviceList list;
    // Empties whatever a new list starts with, so that Hall gets index 0 and Yard index 1; tests
    // below rely on these positions.
    list.devices.clear();
    for (const auto& [name, ip, online] : {std::tuple{"Hall", "127.0.0.1", true}, {"Yard", "127.0.0.2", false}}) {
      BarixRec d;
      d.playername = name;
      d.playerip = ip;
      d.active = online;
      d.conn = std::make_shared<TTcpClient>(ip, p.audiotcp, 1000ms);
      d.connnotif = std::make_shared<TTcpClient>(ip, 0, 1000ms);
      list.devices.push_back(d);
    }
    // The count covers only the real devices. The vector keeps one blank record behind them, so it
    // holds three entries for a count of 2.
    list.count = 2;
    list.devices.emplace_back();
    BarixDevices.Set(list);
    TLameParams mp3;
    mp3.channels = 1;
    // 11025 samples, a quarter second of sound, or about ten frames of 1152 samples; enough for
    // tests that wait for three datagrams.
    mp3.samples = 44100 / 4;
    mp3_ = EncodeMp3(mp3).bytes;
    mp3File_ = WriteFixture(dir_.path(), "bell.mp3", mp3_);
  }
  void TearDown() override {
    BarixDevices.Set(TBarixDeviceList());
    SetBarixPortDefaults(savedPorts_);
  }
  std::unique_ptr<TBellPlay> Play(const std::string& file) {
    // Each call makes a new flag, and stop_ refers to the latest play only. The 4 passed below is
    // the number that log lines show as SoundThread[4].
    stop_ = std::make_shared<TBellStopFlag>();
    return std::make_unique<TBellPlay>(4, "Zone", file, TBellPlayLimit{}, stop_, std::make_shared<TSystemClock>());
  }

  // Declared first and therefore destroyed last, after the fakes and the plays' files are gone.
  TTestLog log_;  // restores the settings
  TTempAppDir dir_;
  TBarixPortDefaults savedPorts_;
  std::unique_ptr<TFakeBarix> hall_;
  std::unique_ptr<TFakeBarix> yard_;
  std::shared_ptr<TBellStopFlag> stop_;
  std::string mp3_;
  std::string mp3File_;
};

}  // namespace

TEST_F(BarixBellPaths, EachTransportReachesTheZonesDevices) {
  struct TCase {
    const char* name;
    bool useTcp;
    int format;
    bool sendOffline;
    bool expectTcp, expectUdp;
    bool yardToo;
  };
  // Format 0 plays the MP3 file and format 1 the WAV. In the TCP case the offline yard gets
  // nothing even with sending to offline devices switched on, because that switch adds UDP
  // receivers only.
  const TCase cases[] = {
      {"MP3 frames by UDP, online devices only", false, 0, false, false, true, false},
      {"MP3 frames by UDP, offline devices too", false, 0, true, false, true, true},
      {"MP3 file over TCP", true, 0, true, true, false, false},
      {"u-law by UDP", false, 1, false, false, true, false},
  };
  const std::string wav = WriteFixture(dir_.path(), "bell.wav", ToneWav(8000, 1, 2000));
  for (const TCase& c : cases) {
    hall_->UdpAudio().Clear();
    yard_->UdpAudio().Clear();
    // The TCP bytes pile up over the cases while the UDP records are cleared, so this offset marks
    // where the current case begins.
    const std::size_t tcpBefore = hall_->TcpAudio().Bytes().size();
    gSettings.SetBarixUseTCP(c.useTcp);
    gSettings.SetBarixFormat(c.format);
    gSettings.SetBarixSendUDPIfPingFails(c.sendOffline);
    TDeviceBellOutputs paths;
    auto play = Play(c.format == 0 ? mp3File_ : wav);
    // The result lists the indexes of devices fed over TCP: {0} is Hall. A name that matches no
    // device, such as Nobody, adds nothing.
    const std::vector<int> tcp = paths.PlayToBarix(*play, {"Hall", "Yard", "Nobody"});
    EXPECT_EQ(tcp, c.expectTcp ? std::vector<int>{0} : std::vector<int>{}) << c.name;
    if (c.expectTcp) {
      EXPECT_EQ(hall_->TcpAudio().Bytes().substr(tcpBefore), mp3_) << c.name;
    }
    if (c.expectUdp) {
      EXPECT_TRUE(hall_->UdpAudio().WaitForCount(3, 2s)) << c.name;
    }
    // That nothing arrives cannot be waited for, so a stray datagram gets 50 ms to turn up before
    // the yard is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(yard_->UdpAudio().Count() > 0, c.yardToo) << c.name;
    EXPECT_EQ(yard_->TcpAudio().ConnectionCount(), 0) << c.name;
  }
}

TEST_F(BarixBellPaths, CommandListsGoToTheOnlineDevices) {
  TFakeBarionet hallUnit("127.0.0.3");
  // Moves Hall to the address of the fake Barionet; the yard keeps its own and stays offline.
  BarixDevices.With([](TBarixDeviceList& l) { l.devices[0].playerip = "127.0.0.3"; });
  TBarixPortDefaults p = BarixPortDefaults();
  p.commandudp = hallUnit.Ports().udpcommand;
  SetBarixPortDefaults(p);
  TDeviceBellOutputs paths;
  auto play = Play("");
  paths.SendBarixCommand(*play, {"Hall", "Yard"}, "setio,1,1;setio,1,0");
  // Each part between semicolons becomes a datagram of its own, ended by a carriage return. Two
  // must be there before index 1 is read.
  ASSERT_TRUE(hallUnit.Udp().WaitForCount(2, 2s));
  EXPECT_EQ(hallUnit.Udp().Received()[1].data, "setio,1,0\r");
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[4] - Device is offline.  Not sending bell event to 127.0.0.2"), 1)
      << TTestLog::Joined(lines);
  // The line names the port the datagrams went to, not the audio port.
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[4] - Sending UDP command to Barix Device: 127.0.0.3  port: " +
                                            std::to_string(hallUnit.Ports().udpcommand)),
            1)
      << TTestLog::Joined(lines);
}

TEST_F(BarixBellPaths, AStoppedBellEndsTheBarixStreams) {
  TLameParams mp3;
  mp3.channels = 1;
  // Ten seconds of sound against a limit of five below: a path that ignored the stop flag would
  // play on and miss the limit.
  mp3.samples = 44100 * 10;
  const std::string longFile = WriteFixture(dir_.path(), "long.mp3", EncodeMp3(mp3).bytes);
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(0);
  TDeviceBellOutputs paths;
  auto play = Play(longFile);
  // Started after Play, which creates the flag this thread sets. Waiting for two datagrams makes
  // the stop hit a stream that is already running.
  std::thread stopper([&] {
    hall_->UdpAudio().WaitForCount(2, 5s);
    stop_->stopped = true;
  });
  const auto started = std::chrono::steady_clock::now();
  paths.PlayToBarix(*play, {"Hall"});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A bell's Barix stream is paced elsewhere: its path sleeps until the
// stream's end instead of looking again every few milliseconds, for the
// converted audio and for MP3 frames alike.
TEST_F(BarixBellPaths, ThePathWaitsOutItsStreamWithoutLookingAgainAndAgain) {
  TLameParams mp3;
  mp3.channels = 1;
  mp3.samples = 44100;
  const std::string mp3File = WriteFixture(dir_.path(), "second.mp3", EncodeMp3(mp3).bytes);
  const std::string wav = WriteFixture(dir_.path(), "second.wav", ToneWav(8000, 1, 8000));
  struct TCase {
    const char* name;
    int format;
    std::string file;
  };
  const TCase cases[] = {{"u-law by UDP", 1, wav}, {"MP3 frames by UDP", 0, mp3File}};
  gSettings.SetBarixUseTCP(false);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    hall_->UdpAudio().Clear();
    gSettings.SetBarixFormat(c.format);
    TDeviceBellOutputs paths;
    auto play = Play(c.file);
    long wakes = 0;
    std::chrono::steady_clock::duration took{};
    // The path gets a thread of its own because RUSAGE_THREAD counts the calling thread only. The
    // join orders its writes to wakes and took before the checks read them.
    std::thread path([&] {
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      const auto started = std::chrono::steady_clock::now();
      paths.PlayToBarix(*play, {"Hall"});
      took = std::chrono::steady_clock::now() - started;
      getrusage(RUSAGE_THREAD, &after);
      // Voluntary context switches: each time the thread blocks and sleeps counts as one. Looking
      // again every 10 ms would make about 100 in this second, far over the limit of 12.
      wakes = after.ru_nvcsw - before.ru_nvcsw;
    });
    path.join();
    // The path lasts as long as the second of sound.
    EXPECT_GE(took, 950ms);
    EXPECT_GT(hall_->UdpAudio().Count(), 10u);
    EXPECT_LT(wakes, 12) << "the path woke " << wakes << " times in "
                         << std::chrono::duration<double>(took).count() << " s";
  }
}

// A lesson change of a WAV bell to many zones of MP3-mode devices: the
// sound is encoded once for all of them, and every zone is ready at the
// gate before the bell's time; released, each zone sends the whole sound.
TEST_F(BarixBellPaths, AWavToManyMp3ZonesIsEncodedOnceAndReadyBeforeItsTime) {
  constexpr int kZones = 12;
  const std::string wav = WriteFixture(dir_.path(), "lesson.wav", ToneWav(44100, 2, 44100 / 2));
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(0);
  // The counter also holds conversions made before this point, so only the difference is compared.
  const std::size_t conversions = SoundConversionsMade();
  auto gate = std::make_shared<TStartGate>(kZones, 30s, true);
  TDeviceBellOutputs paths;
  std::vector<std::unique_ptr<TBellPlay>> plays;
  std::vector<std::thread> zones;
  for (int i = 0; i < kZones; ++i) {
    plays.push_back(Play(wav));
    plays.back()->SetStartGate(gate);
    // Captures the plain pointer, not the vector's element: the vector may move its elements as it
    // grows, while the TBellPlay objects stay where they are until the threads are joined.
    zones.emplace_back([&paths, play = plays.back().get()] { paths.PlayToBarix(*play, {"Hall"}); });
  }
  // Not fatal, so that a failure still reaches Release and the joins below.
  EXPECT_TRUE(WaitUntil([&] { return gate->Ready() == kZones; }, 60s)) << gate->Ready() << " zones ready";
  EXPECT_EQ(SoundConversionsMade() - conversions, 1u) << "the zones did not share one encoding";
  EXPECT_EQ(hall_->UdpAudio().Count(), 0u) << "sent before the bell's time";
  gate->Release();
  for (std::thread& t : zones) t.join();
  ASSERT_TRUE(hall_->UdpAudio().WaitForQuiet(200ms, 5s));
  const std::size_t got = hall_->UdpAudio().Count();
  EXPECT_EQ(got % kZones, 0u) << got << " frames";
  // The whole half second in every zone, an encoder's lead-in beside.
  const std::size_t frames = got / kZones;
  // 22050 samples need at least 20 frames of 1152, and the lead-in allows 22 at most, so each zone
  // sends 20 to 22 datagrams and the twelve zones 240 to 264.
  EXPECT_GE(frames * 1152, 44100u / 2);
  EXPECT_LE(frames * 1152, 44100u / 2 + 3 * 1152);
}
