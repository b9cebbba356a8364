#include "playback/networkbelloutputs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "playback/networkpathsonly.h"
#include "audiofixtures.h"
#include "bellclock.h"
#include "servers/bellpcserver.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "peers/fakepcclient.h"
#include "peers/rtpcapture.h"
#include "platform/audiocapture.h"
#include "platform/globalaudioconversion.h"
#include "platform/recordingoutput.h"
#include "playback/convertedsounds.h"
#include "core/shareddb.h"
#include "playback/rtptestutil.h"
#include "playback/soundslots.h"
#include "playback/soundthread.h"
#include "playback/startgate.h"
#include "zonetestutil.h"

using namespace std::chrono_literals;

namespace {

constexpr int kThreadNum = 4;

// A program folder with its log, database, hidden form and event list; the
// recording sound output; the settings put back afterwards. Every group and
// client of these tests is on 127.0.0.1.
class NetworkBellOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateHiddenForm();
    CreateMessageList();
    SetSoundOutput(std::make_shared<TRecordingOutput>());
    gSettings.SetExtendedLogging(true);
    gSettings.SetEnableMultiCast(true);
    gSettings.SetEnablePCClients(true);
    gSettings.SetUseTCP(true);
  }

  void TearDown() override {
    slots_.StopAll(true);
    if (server_) {
      server_->StopServer();
      SetPCServer(nullptr);
    }
    SetSoundOutput(nullptr);
    FreeMessageList();
    FreeHiddenForm();
    CloseGlobalDatabase();
    gSettings.Apply(saved_);
  }

  // A mono 8 kHz tone in the sounds folder; its full path.
  std::string Wav(const std::string& name, double seconds) {
    const auto n = static_cast<size_t>(seconds * 8000);
    return WritePCMWav(std::filesystem::path(gAppDir()) / "sounds" / name, TestTone(n, 8000), 8000);
  }

  void AddGroup(const std::string& name, uint16_t port, int polycomchannel) {
    TQuery q(
        "insert into multicast (multicastname, ipaddress, interfaceip, multicastport, ttl, multicasttype, "
        "polycomchannel) values (:name, '127.0.0.1', '127.0.0.1', :port, 1, :type, :channel)");
    q.Bind("name", name);
    q.Bind("port", port);
    q.Bind("type", polycomchannel > 0 ? 1 : 0);
    q.Bind("channel", polycomchannel);
    ASSERT_TRUE(GlobalDB().DBRunCommand(q));
  }

  int AddZone(const std::string& name, const std::vector<std::string>& players) {
    return AddTestZone(name, players);
  }

  void StartPCServer() {
    gSettings.SetServerPort(0);
    server_ = std::make_shared<TPCServer>("127.0.0.1");
    ASSERT_TRUE(server_->InitServer()) << server_->LastError();
    SetPCServer(server_);
  }

  std::unique_ptr<TFakePCClient> Registered(const std::string& id, const std::string& address) {
    auto c = std::make_unique<TFakePCClient>(server_->Port(), address);
    EXPECT_TRUE(c->Register(id)) << id;
    EXPECT_TRUE(WaitUntil([&] {
      for (const TPCClientInfo& i : server_->Clients())
        if (i.clientid == id && i.state == TPCClientState::Registered) return true;
      return false;
    }))
        << id;
    return c;
  }

  size_t CountLines(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : dir_.Lines())
      if (l == text) ++n;
    return n;
  }

  TLoggedAppDir dir_;
  TSenderSettingsScope senders_{false, 100};
  TServerSettings::Values saved_;
  TSoundSlotTable slots_;
  std::shared_ptr<TPCServer> server_;
};

TBellPlay MakePlay(const std::string& file, const std::shared_ptr<TClock>& clock, int playsecs, bool single,
                   const std::shared_ptr<TBellStopFlag>& stop) {
  TBellPlayLimit limit;
  limit.limited = playsecs > 0;
  limit.start = clock->MonoNow();
  limit.playsecs = playsecs;
  limit.singleSound = single;
  return TBellPlay(kThreadNum, "Hall", file, limit, stop, clock);
}

// What the process holds now.
struct THoldings {
  int descriptors = 0;
  int onDatabase = 0;  // of them, open on the database file or its journal
  int threads = 0;
};

THoldings Holdings() {
  THoldings h;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++h.descriptors;
    std::error_code linkEc;
    if (std::filesystem::read_symlink(it->path(), linkEc).string().find("carrowind.db") != std::string::npos)
      ++h.onDatabase;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) h.threads = std::stoi(line.substr(8));
  return h;
}

std::string OfferText(const std::string& file) {
  return R"(<DATA FORMAT="AUDIOFILE" FILENAME=")" + std::filesystem::path(file).filename().string() +
         R"(" FILESIZE=")" + std::to_string(std::filesystem::file_size(file)) + R"(">)";
}

}  // namespace

TEST_F(NetworkBellOutputsTest, BellToAMulticastZoneReachesEveryKnownGroup) {
  TRtpCapture plain;
  TRtpCapture paging;
  AddGroup("Plain", plain.Port(), 0);
  AddGroup("Paging", paging.Port(), 3);
  Wav("bell.wav", 0.2);
  TSoundThreadParams params;
  params.zoneid = AddZone("Hall", {"MCAST:Plain", "MCAST:Paging", "MCAST:Missing"});
  params.soundfile = "bell.wav";
  params.belltime = GetClock()->Now();

  const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, params.zoneid);
  ASSERT_TRUE(claim);
  auto bell = TSoundThread::Start(slots_, claim, params, std::make_shared<TNetworkPathsOnly>());
  ASSERT_TRUE(WaitUntil([&] { return bell->Finished(); }, 30s)) << "the bell never ended";
  bell->Join();

  // The bell ends only once its sender has been joined: nothing comes after.
  const size_t plainCount = plain.Rtp().Count();
  const size_t pagingCount = paging.Rtp().Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(plain.Rtp().Count(), plainCount);
  EXPECT_EQ(paging.Rtp().Count(), pagingCount);

  // A plain group gets u-law RTP: a lead-in, the file's ten packets and the
  // closing silence.
  const std::vector<TRtpPacket> p = RtpPackets(plain.Rtp());
  EXPECT_GT(p.size(), 10u);
  ExpectContinuousStream(p, 0, true);

  // A Polycom group gets paging packets on its wire channel, alerts first
  // and end packets last.
  const std::vector<TCapturedDatagram> d = paging.Rtp().Datagrams();
  ASSERT_FALSE(d.empty());
  for (const TCapturedDatagram& datagram : d) {
    const std::optional<TPolycomPacket> packet = ParsePolycom(datagram.data);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->channel, 28);
  }
  EXPECT_EQ(ParsePolycom(d.front().data)->opcode, 0x0F);
  EXPECT_EQ(ParsePolycom(d.back().data)->opcode, 0xFF);

  EXPECT_EQ(CountLines("SoundThread: Sending multicast to: 127.0.0.1:" + std::to_string(plain.Port())), 1u);
  EXPECT_EQ(CountLines("SoundThread: Sending multicast to: 127.0.0.1:" + std::to_string(paging.Port())), 1u);
  EXPECT_EQ(dir_.CountLines("SoundThread: Sending multicast to:"), 2u) << "an unknown group was looked up";
  EXPECT_EQ(CountLines("SoundThread: Multicast send finished"), 1u);
  EXPECT_EQ(CountLines("SoundThread: Stopped multicast threads"), 1u);
}

// An MP3 bell sounds at a multicast zone as a WAV one does: decoded and sent
// as u-law for the whole of its length, whatever its rate, channels or bit
// rate scheme.
TEST_F(NetworkBellOutputsTest, AnMP3BellSoundsAtAMulticastZoneForItsLength) {
  TRtpCapture plain;
  AddGroup("Plain", plain.Port(), 0);
  const int zone = AddZone("Hall", {"MCAST:Plain"});
  struct TCase {
    const char* name;
    int rate, channels, kbps;
    bool vbr;
  };
  const TCase cases[] = {
      {"44.1 kHz stereo at 128 kbit/s", 44100, 2, 128, false},
      {"22.05 kHz mono at 64 kbit/s", 22050, 1, 64, false},
      {"16 kHz mono at 32 kbit/s", 16000, 1, 32, false},
      {"variable bit rate with its Xing frame", 44100, 2, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLameParams p;
    p.rate = c.rate;
    p.channels = c.channels;
    p.kbps = c.kbps;
    p.vbr = c.vbr;
    p.samples = c.rate * 6 / 10;
    p.oppositeChannels = false;
    WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "bell.mp3", EncodeMp3(p).bytes);
    plain.Rtp().Clear();
    TSoundThreadParams params;
    params.zoneid = zone;
    params.soundfile = "bell.mp3";
    params.belltime = GetClock()->Now();
    const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
    ASSERT_TRUE(claim);
    auto bell = TSoundThread::Start(slots_, claim, params, std::make_shared<TNetworkPathsOnly>());
    ASSERT_TRUE(WaitUntil([&] { return bell->Finished(); }, 30s)) << "the bell never ended";
    bell->Join();

    const std::vector<TRtpPacket> stream = LongestStream(plain.Rtp());
    ExpectContinuousStream(stream, 0, true);
    // 600 ms of sound: 30 packets of 20 ms, give or take the decoder's
    // lead-in and the packets the sound starts and ends in.
    const size_t sounding = SoundingULawPackets(stream);
    EXPECT_GE(sounding, 27u);
    EXPECT_LE(sounding, 33u);
  }
  EXPECT_EQ(dir_.CountLines("RTPSend: Error reading WAV file header"), 0u);
}

// Every WAV encoding that editors and phone systems write sounds at a plain
// and a Polycom group for as long as the same tone in 16-bit PCM does.
TEST_F(NetworkBellOutputsTest, EveryWavEncodingSoundsAtMulticastAndPolycomForItsLength) {
  TRtpCapture plain;
  TRtpCapture paging;
  AddGroup("Plain", plain.Port(), 0);
  AddGroup("Paging", paging.Port(), 3);
  const int zone = AddZone("Hall", {"MCAST:Plain", "MCAST:Paging"});
  const std::vector<int16_t> tone = TestTone(8000 * 6 / 10, 8000);
  std::string f32, alaw, ulaw, pcm24;
  for (const int16_t v : tone) {
    const float f = v / 32768.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutLe32(f32, bits);
    alaw.push_back(static_cast<char>(ALawEncodeSample(v)));
    ulaw.push_back(static_cast<char>(ULawEncodeSample(v)));
    pcm24.push_back('\0');
    PutLe16(pcm24, static_cast<uint16_t>(v));
  }
  const std::string pcm16 = WavBytes(1, 1, 8000, 16, LE16Bytes(tone));
  struct TCase {
    const char* name;
    std::string bytes;
  };
  // u-law at another rate than the wire's is resampled, never sent as it is:
  // the same 600 ms of the same 440 Hz tone.
  const TCase cases[] = {
      {"16-bit PCM", pcm16},
      {"32-bit float", WavBytes(3, 1, 8000, 32, f32)},
      {"A-law", WavBytes(6, 1, 8000, 8, alaw)},
      {"u-law", WavBytes(7, 1, 8000, 8, ulaw)},
      {"u-law at 16 kHz", ULawToneWav(16000, 0.6, 440)},
      {"u-law at 11.025 kHz", ULawToneWav(11025, 0.6, 440)},
      {"24-bit PCM", WavBytes(1, 1, 8000, 24, pcm24)},
      {"16-bit PCM, data size 0", WithDataSize(pcm16, 0)},
  };
  size_t plainSounding = 0, pagingTransmits = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "bell.wav", c.bytes);
    plain.Rtp().Clear();
    paging.Rtp().Clear();
    TSoundThreadParams params;
    params.zoneid = zone;
    params.soundfile = "bell.wav";
    params.belltime = GetClock()->Now();
    const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
    ASSERT_TRUE(claim);
    auto bell = TSoundThread::Start(slots_, claim, params, std::make_shared<TNetworkPathsOnly>());
    ASSERT_TRUE(WaitUntil([&] { return bell->Finished(); }, 30s)) << "the bell never ended";
    bell->Join();

    const std::vector<TRtpPacket> stream = LongestStream(plain.Rtp());
    const size_t sounding = SoundingULawPackets(stream);
    EXPECT_NEAR(ULawToneHz(stream), 440.0, 15.0);
    size_t transmits = 0;
    for (const TCapturedDatagram& d : paging.Rtp().Datagrams()) {
      const std::optional<TPolycomPacket> packet = ParsePolycom(d.data);
      if (packet && packet->opcode == 0x10) ++transmits;
    }
    if (plainSounding == 0) {
      // The reference: 600 ms of tone.
      plainSounding = sounding;
      pagingTransmits = transmits;
      EXPECT_GE(sounding, 27u);
      EXPECT_GT(transmits, 5u);
      continue;
    }
    EXPECT_NEAR(static_cast<double>(sounding), static_cast<double>(plainSounding), 2.0);
    EXPECT_NEAR(static_cast<double>(transmits), static_cast<double>(pagingTransmits), 2.0);
  }
  EXPECT_EQ(dir_.CountLines("RTPSend: Error reading WAV file header"), 0u);
}

// The sound is replaced while a bell of it plays, by a file of the same size
// given the old one's modification time: the next bell plays the new sound.
TEST_F(NetworkBellOutputsTest, ABellAfterTheSoundWasReplacedPlaysTheNewOne) {
  TRtpCapture first;
  TRtpCapture next;
  AddGroup("First", first.Port(), 0);
  AddGroup("Next", next.Port(), 0);
  const int firstZone = AddZone("Hall", {"MCAST:First"});
  const int nextZone = AddZone("Gym", {"MCAST:Next"});
  const auto path = std::filesystem::path(gAppDir()) / "sounds" / "lesson.wav";
  constexpr size_t kSamples = 8000 * 5;
  WritePCMWav(path, std::vector<int16_t>(kSamples, 0), 8000);
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(path);

  auto start = [&](int zone) {
    TSoundThreadParams params;
    params.zoneid = zone;
    params.soundfile = "lesson.wav";
    params.belltime = GetClock()->Now();
    const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
    EXPECT_TRUE(claim);
    return TSoundThread::Start(slots_, claim, params, std::make_shared<TNetworkPathsOnly>());
  };
  auto playing = start(firstZone);
  ASSERT_TRUE(WaitUntil([&] { return first.Rtp().Count() > 0; }, 30s)) << "the first bell never sounded";
  // The change time moves in steps of the kernel's tick (at most 10 ms).
  std::this_thread::sleep_for(20ms);
  WritePCMWav(path, TestTone(kSamples, 8000), 8000);
  std::filesystem::last_write_time(path, time);
  auto after = start(nextZone);
  // The old sound is silence: only the new one sounds.
  EXPECT_TRUE(WaitUntil([&] { return SoundingULawPackets(LongestStream(next.Rtp())) >= 10; }, 30s))
      << "the next bell played the old sound";
  EXPECT_EQ(SoundingULawPackets(LongestStream(first.Rtp())), 0u) << "the playing bell changed its sound";
  slots_.StopAll(true);
}

TEST_F(NetworkBellOutputsTest, MulticastWaitEndsOnAStopOrTheLimitAndTheSenderWithIt) {
  TRtpCapture cap;
  AddGroup("Plain", cap.Port(), 0);
  // Eleven seconds of packets with the lead-in.
  const std::string file = Wav("long.wav", 10);
  struct TCase {
    const char* name;
    bool stopBell;
    int playsecs;
    bool single;
    bool bellStopped;   // afterwards
    bool stepTimedOut;  // afterwards
    bool limitLine;
  };
  const TCase cases[] = {
      {"bell stopped", true, 0, true, true, false, false},
      {"single sound over its limit", false, 1, true, true, false, true},
      {"sequence step over its limit", false, 1, false, false, true, false},
  };
  const std::string limitLine = "SoundThread: Stopping sound after 1 seconds.";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    cap.Rtp().Clear();
    const size_t limitLines = CountLines(limitLine);
    TNetworkPathsOnly outputs;
    auto stop = std::make_shared<TBellStopFlag>();
    TBellPlay play = MakePlay(file, GetClock(), c.playsecs, c.single, stop);
    auto done = std::async(std::launch::async, [&] { outputs.PlayMulticast(play, {"Plain"}); });

    ASSERT_TRUE(cap.Rtp().WaitForCount(5, 10s));
    if (c.stopBell) stop->stopped = true;
    // Well before the file could have ended.
    ASSERT_EQ(done.wait_for(8s), std::future_status::ready);
    done.get();
    // A packet sent just before the path ended may still be on its way to
    // the capture's thread, which a loaded machine may keep from reading for
    // a while; what must not come is a steady stream after it (a packet
    // every 20 ms never leaves half a second quiet).
    cap.Rtp().WaitForQuiet(500ms, 3s);
    const size_t count = cap.Rtp().Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cap.Rtp().Count(), count) << "the sender outlived the path";
    EXPECT_LT(count, 300u);

    EXPECT_EQ(play.BellStopped(), c.bellStopped);
    EXPECT_EQ(play.StepTimedOut(), c.stepTimedOut);
    EXPECT_EQ(CountLines(limitLine) - limitLines, c.limitLine ? 1u : 0u);
  }
}

// A bell's PC clients are sent their play request by the thread that opens
// the bell's start gate, as its multicast streams' first packets are: the
// path's own thread, woken only when the opener's batch of starts ends, is
// not on the way.
TEST_F(NetworkBellOutputsTest, PCClientPlayRequestLeavesAsTheGateOpens) {
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  const std::string file = Wav("short.wav", 0.5);
  TNetworkPathsOnly outputs;
  auto stop = std::make_shared<TBellStopFlag>();
  TBellPlay play = MakePlay(file, GetClock(), 0, true, stop);
  auto gate = std::make_shared<TStartGate>(1, 60s, true);
  play.SetStartGate(gate);
  auto done = std::async(std::launch::async, [&] { outputs.PlayToPCClients(play, {"Room12"}); });
  // Given time to find its clients, it waits at the gate.
  EXPECT_FALSE(room12->NextNotPing(300ms).has_value());
  {
    TStartBatch batch;
    gate->Release();
    const std::optional<std::string> offer = room12->NextNotPing(10s);
    ASSERT_TRUE(offer.has_value()) << "sent by the release, before the path's thread is woken";
    EXPECT_EQ(*offer, OfferText(file));
    gate.reset();
  }
  stop->stopped = true;
  done.get();
}

// A bell stopped before its paths start (an alarm stopped it while their
// threads waited for a core) starts nothing afterwards, however late they
// run: no play request to its PC clients, no packet to its groups, whether
// the gate opened for the others long before or opens while they wait.
TEST_F(NetworkBellOutputsTest, ABellStoppedBeforeItsOutputsStartSendsNothing) {
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  TRtpCapture group;
  AddGroup("Plain", group.Port(), 0);
  const std::string file = Wav("bell.wav", 0.5);
  struct TCase {
    const char* name;
    bool openFirst;  // the gate opened for another sender before the stop
  };
  const TCase cases[] = {{"stopped after its gate opened for the others", true},
                         {"stopped while its paths waited at the gate", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TNetworkPathsOnly outputs;
    auto stop = std::make_shared<TBellStopFlag>();
    TBellPlay play = MakePlay(file, GetClock(), 0, true, stop);
    // The two paths and a third sender of the play.
    auto gate = std::make_shared<TStartGate>(3, c.openFirst ? 0s : 60s);
    play.SetStartGate(gate);
    TStartTicket other(gate);
    if (c.openFirst) {
      ASSERT_TRUE(other.Arrive());
      ASSERT_TRUE(gate->IsOpen());
      stop->stopped = true;
    }
    auto pc = std::async(std::launch::async, [&] { outputs.PlayToPCClients(play, {"Room12"}); });
    auto multicast = std::async(std::launch::async, [&] { outputs.PlayMulticast(play, {"Plain"}); });
    if (!c.openFirst) {
      ASSERT_TRUE(WaitUntil([&] { return gate->Ready() == 2; }, 30s));
      stop->stopped = true;
      // The gate opens on this thread: whatever the paths handed over for
      // the start would run here.
      EXPECT_TRUE(other.Withdraw());
    }
    ASSERT_EQ(pc.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(multicast.wait_for(30s), std::future_status::ready);
    pc.get();
    multicast.get();
    EXPECT_FALSE(room12->NextNotPing(300ms).has_value()) << "a stopped bell's play request";
    EXPECT_EQ(group.Rtp().Count(), 0u) << "a stopped bell's packets";
  }
}

TEST_F(NetworkBellOutputsTest, PCClientGetsThePlayRequestAndTheStopWhenTheBellStops) {
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  auto room14 = Registered("Room14", "127.0.0.2");
  const std::string longFile = Wav("long.wav", 10);
  const std::string shortFile = Wav("short.wav", 0.5);
  struct TCase {
    const char* name;
    std::string file;
    bool stopBell;
    int playsecs;
    bool single;
    bool stopSent;
    bool playedOut;
  };
  const TCase cases[] = {
      {"bell stopped", longFile, true, 0, true, true, false},
      {"sound played to its end", shortFile, false, 0, true, false, true},
      {"single sound over its limit", longFile, false, 1, true, true, false},
      // Only the step ends: the next step's play request replaces this one.
      {"sequence step over its limit", longFile, false, 1, false, false, false},
  };
  const std::string prefix = "SoundThread[" + std::to_string(kThreadNum) + "]";
  // The UDP stream carries MP3 frames only: a WAV goes the announced way
  // whichever way the clients are set to be reached.
  for (const bool useTCP : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (useTCP ? " (TCP set)" : " (UDP set)"));
      gSettings.SetUseTCP(useTCP);
      const size_t offerLines = CountLines(prefix + " - Sending TCP Audio to PC Client: 127.0.0.1");
      const size_t stopLines = CountLines(prefix + " - Sending TCP Stop to PC Client: 127.0.0.1");
      const size_t endedLines = CountLines(prefix + ": Ending client timer thread");
      const size_t cutLines = CountLines(prefix + ": Thread terminated during playback");

      // Only the play runs on it; the server pings on the process clock.
      auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
      TNetworkPathsOnly outputs;
      auto stop = std::make_shared<TBellStopFlag>();
      TBellPlay play = MakePlay(c.file, clock, c.playsecs, c.single, stop);
      const TClock::time_point start = clock->Now();
      auto done = std::async(std::launch::async, [&] { outputs.PlayToPCClients(play, {"Room12", "Ghost"}); });

      const std::optional<std::string> offer = room12->NextNotPing();
      ASSERT_TRUE(offer.has_value());
      EXPECT_EQ(*offer, OfferText(c.file));
      // The offered file is the one the client may ask for.
      ASSERT_TRUE(room12->RequestFile());
      const std::optional<TFakePCClient::TFileReply> reply = room12->ReceiveFile();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->bytes, ReadFileText(c.file));

      if (c.stopBell) stop->stopped = true;
      ASSERT_TRUE(clock->RunUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
      done.get();
      if (c.playedOut) {
        EXPECT_GE(clock->Now() - start, PCClientPlaySpan(c.file));
      }

      if (c.stopSent) {
        EXPECT_EQ(room12->NextNotPing(), std::optional<std::string>(std::string(kPCStop)));
      } else {
        EXPECT_FALSE(room12->NextNotPing(300ms).has_value());
      }
      EXPECT_FALSE(room14->NextNotPing(100ms).has_value()) << "a client of no player was sent to";

      EXPECT_EQ(CountLines(prefix + " - Sending TCP Audio to PC Client: 127.0.0.1") - offerLines, 1u);
      EXPECT_EQ(CountLines(prefix + " - Sending TCP Stop to PC Client: 127.0.0.1") - stopLines, c.stopSent ? 1u : 0u);
      EXPECT_EQ(CountLines(prefix + ": Ending client timer thread") - endedLines, c.playedOut ? 1u : 0u);
      EXPECT_EQ(CountLines(prefix + ": Thread terminated during playback") - cutLines, c.playedOut ? 0u : 1u);
    }
  }
}

// A recorded message whose quiet samples hold an MPEG-like frame pair is a
// WAV: the clients are offered the file and kept for its whole length, by
// either setting, as an alert's waited step (stop after play) or as a bell
// stopped part-way.
TEST_F(NetworkBellOutputsTest, PCClientsGetAQuietRecordingForItsWholeLength) {
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  TUdpCapture audio(0, "127.0.0.1");
  gSettings.SetScheduledAudioUDPPort(audio.Port());
  const std::string file =
      WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "message.wav", QuietRecordingWav(8000, 10));
  struct TCase {
    const char* name;
    bool alert;     // the transport of an alert step, which stops the clients after play
    bool useTCP;
    bool stopAt5s;  // a bell stopped 5 s in
  };
  const TCase cases[] = {
      {"alert step, UDP set", true, false, false},
      {"alert step, TCP set", true, true, false},
      {"bell stopped at 5 s, TCP set", false, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    audio.Clear();
    gSettings.SetUseTCP(c.useTCP);
    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TNetworkPathsOnly outputs;
    auto stop = std::make_shared<TBellStopFlag>();
    TBellPlay play = MakePlay(file, clock, 0, true, stop);
    if (c.alert) {
      TPlayTransport transport;
      transport.pcUseTCP = c.useTCP;
      transport.pcUDPPort = audio.Port();
      transport.pcStopAfterPlay = true;
      play.SetTransport(transport);
    }
    const TClock::mono_point start = clock->MonoNow();
    auto done = std::async(std::launch::async, [&] { outputs.PlayToPCClients(play, {"Room12"}); });
    const std::optional<std::string> offer = room12->NextNotPing();
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(*offer, OfferText(file));
    const auto finished = [&] { return done.wait_for(0s) == std::future_status::ready; };
    if (c.stopAt5s) {
      ASSERT_TRUE(clock->RunUntil([&] { return finished() || clock->MonoNow() - start >= 5s; }));
      ASSERT_FALSE(finished()) << "the path ended before the stop, after "
                               << std::chrono::duration<double>(clock->MonoNow() - start).count() << " s";
      stop->stopped = true;
    }
    ASSERT_TRUE(clock->RunUntil(finished));
    done.get();
    if (!c.stopAt5s) {
      EXPECT_GE(clock->MonoNow() - start, 9500ms);
    }
    EXPECT_EQ(room12->NextNotPing(), std::optional<std::string>(std::string(kPCStop)));
    EXPECT_FALSE(audio.WaitForCount(1, 50ms)) << "the recording went out as MPEG frames";
  }
}

// The clients are kept for the length the outputs play, read from the
// samples and every frame: a WAV whose header states no byte rate or twice
// the true one, and two MP3 files joined whose first part begins with an
// Info frame telling its own length. As an alert's waited step the stop
// comes only after the sound; a bell stopped part-way stops them at once.
TEST_F(NetworkBellOutputsTest, PCClientsAreKeptForTheLengthTheOutputsPlay) {
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  gSettings.SetUseTCP(true);
  const std::filesystem::path sounds = std::filesystem::path(gAppDir()) / "sounds";
  const std::string tone = ToneWav(8000, 1, 8000 * 3);
  TLameParams p;
  p.channels = 1;
  p.samples = 44100 * 3;
  p.infoTag = true;
  struct TFile {
    const char* name;
    std::string path;
    TClock::duration length;
  };
  const TFile files[] = {
      {"byte rate 0", WriteFixture(sounds, "rate0.wav", WithByteRate(tone, 0)), 3s},
      {"twice the byte rate", WriteFixture(sounds, "rate2.wav", WithByteRate(tone, 32000)), 3s},
      {"two joined MP3s, the first after an Info frame",
       WriteFixture(sounds, "joined.mp3", JoinedTaggedMp3(EncodeMp3(p).bytes)), 6s},
  };
  for (const TFile& f : files) {
    for (const bool alert : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (alert ? ", alert step" : ", bell stopped half-way"));
      auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
      TNetworkPathsOnly outputs;
      auto stop = std::make_shared<TBellStopFlag>();
      TBellPlay play = MakePlay(f.path, clock, 0, true, stop);
      if (alert) {
        TPlayTransport transport;
        transport.pcUseTCP = true;
        transport.pcStopAfterPlay = true;
        play.SetTransport(transport);
      }
      const TClock::mono_point start = clock->MonoNow();
      auto done = std::async(std::launch::async, [&] { outputs.PlayToPCClients(play, {"Room12"}); });
      ASSERT_TRUE(room12->NextNotPing().has_value());
      const auto finished = [&] { return done.wait_for(0s) == std::future_status::ready; };
      if (!alert) {
        ASSERT_TRUE(clock->RunUntil([&] { return finished() || clock->MonoNow() - start >= f.length / 2; }));
        ASSERT_FALSE(finished()) << "the path ended before the stop";
        stop->stopped = true;
        clock->Wake();  // as the stop of a bell wakes its paths
      }
      ASSERT_TRUE(clock->RunUntil(finished));
      done.get();
      const TClock::duration took = clock->MonoNow() - start;
      if (alert) {
        EXPECT_GE(took, f.length - 500ms);
      } else {
        EXPECT_LT(took, f.length / 2 + 500ms) << "the stop waited for the sound";
      }
      EXPECT_EQ(room12->NextNotPing(), std::optional<std::string>(std::string(kPCStop)));
    }
  }
}

TEST_F(NetworkBellOutputsTest, PCClientByUDPGetsTheFramesUntilTheBellEnds) {
  gSettings.SetUseTCP(false);
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  auto room14 = Registered("Room14", "127.0.0.2");
  // Both clients listen on the one audio port, each on its own address.
  std::unique_ptr<TUdpCapture> cap12, cap14;
  while (!cap14) {
    cap12 = std::make_unique<TUdpCapture>(0, "127.0.0.1");
    try {
      cap14 = std::make_unique<TUdpCapture>(cap12->Port(), "127.0.0.2");
    } catch (const std::exception&) {
    }
  }
  gSettings.SetScheduledAudioUDPPort(cap12->Port());
  TLameParams p;
  p.channels = 1;
  p.samples = 44100 / 4;
  const std::string shortBytes = EncodeMp3(p).bytes;
  const std::filesystem::path sounds = std::filesystem::path(gAppDir()) / "sounds";
  const std::string shortFile = WriteFixture(sounds, "short.mp3", shortBytes);
  p.samples = 44100 * 10;
  const std::string longFile = WriteFixture(sounds, "long.mp3", EncodeMp3(p).bytes);
  const std::vector<std::string> shortFrames = Mp3FramesOf(shortBytes);
  ASSERT_GE(shortFrames.size(), 5u);

  struct TCase {
    const char* name;
    std::string file;
    bool stopBell;
    int playsecs;
    bool single;
    bool playedOut;
  };
  const TCase cases[] = {
      {"sound played to its end", shortFile, false, 0, true, true},
      {"bell stopped", longFile, true, 0, true, false},
      {"single sound over its limit", longFile, false, 1, true, false},
      {"sequence step over its limit", longFile, false, 1, false, false},
  };
  const std::string prefix = "SoundThread[" + std::to_string(kThreadNum) + "]";
  const std::string sendLine =
      prefix + " - Sending UDP audio to PC Client: 127.0.0.1  port: " + std::to_string(cap12->Port());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    cap12->Clear();
    const size_t sendLines = CountLines(sendLine);
    const size_t endedLines = CountLines(prefix + ": Client timer thread terminated");
    const size_t cutLines = CountLines(prefix + ": Thread terminated during playback");

    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TNetworkPathsOnly outputs;
    auto stop = std::make_shared<TBellStopFlag>();
    TBellPlay play = MakePlay(c.file, clock, c.playsecs, c.single, stop);
    auto done = std::async(std::launch::async, [&] { outputs.PlayToPCClients(play, {"Room12", "Ghost"}); });

    ASSERT_TRUE(cap12->WaitForCount(3, 5s));
    if (c.stopBell) stop->stopped = true;
    ASSERT_TRUE(clock->RunUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
    done.get();
    // The stream ended with the path.
    ASSERT_TRUE(cap12->WaitForQuiet(300ms, 2s));
    const std::vector<TCapturedDatagram> got = cap12->Datagrams();
    if (c.playedOut) {
      ASSERT_EQ(got.size(), shortFrames.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, shortFrames[i]) << "frame " << i;
    } else {
      EXPECT_LT(got.size(), 300u) << "ten seconds hold about 380 frames";
    }
    EXPECT_FALSE(cap14->WaitForCount(1, 50ms)) << "a client of no player was sent to";
    // By UDP the connection carries neither a play request nor a stop.
    EXPECT_FALSE(room12->NextNotPing(100ms).has_value());

    EXPECT_EQ(CountLines(sendLine) - sendLines, 1u);
    EXPECT_EQ(CountLines(prefix + ": Client timer thread terminated") - endedLines, c.playedOut ? 1u : 0u);
    EXPECT_EQ(CountLines(prefix + ": Thread terminated during playback") - cutLines, c.playedOut ? 0u : 1u);
  }
  EXPECT_FALSE(room14->NextNotPing(50ms).has_value());
}

TEST_F(NetworkBellOutputsTest, SwitchedOffOutputsSendNothing) {
  TRtpCapture cap;
  AddGroup("Plain", cap.Port(), 0);
  StartPCServer();
  auto room12 = Registered("Room12", "127.0.0.1");
  const std::string file = Wav("bell.wav", 0.5);
  struct TCase {
    const char* name;
    bool multicast;
    bool pcclients;
  };
  const TCase cases[] = {
      {"multicast off", false, true},
      {"PC clients off", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableMultiCast(c.multicast);
    gSettings.SetEnablePCClients(c.pcclients);
    TNetworkPathsOnly outputs;
    TBellPlay play = MakePlay(file, GetClock(), 0, true, std::make_shared<TBellStopFlag>());
    auto done = std::async(std::launch::async, [&] {
      if (!c.multicast) outputs.PlayMulticast(play, {"Plain"});
      if (!c.pcclients) outputs.PlayToPCClients(play, {"Room12"});
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();

    EXPECT_FALSE(cap.Rtp().WaitForCount(1, 500ms));
    EXPECT_FALSE(room12->NextNotPing(200ms).has_value());
  }
}

// A LIVEAUDIO bell streams the live input (here a file fed through the
// capture seam) to its zone's group as u-law RTP while it plays.
TEST_F(NetworkBellOutputsTest, LiveAudioBellStreamsTheInputToItsGroup) {
  const std::vector<int16_t> input = TestTone(1600, 8000);
  const std::string path = WritePCMWav(std::filesystem::path(gAppDir()) / "input.wav", input, 8000);
  SetAudioCaptureFactory([path] { return CreateFileCapture(path); });
  struct TReset {
    ~TReset() { SetAudioCaptureFactory({}); }
  } reset;
  TRtpCapture group;
  AddGroup("Live", group.Port(), 0);
  TSoundThreadParams params;
  params.zoneid = AddZone("Hall", {"MCAST:Live"});
  params.soundfile = "LIVEAUDIO";
  params.soundplaysecs = 1;
  params.belltime = GetClock()->Now();
  const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, params.zoneid);
  ASSERT_TRUE(claim);
  auto bell = TSoundThread::Start(slots_, claim, params, std::make_shared<TNetworkPathsOnly>());
  ASSERT_TRUE(WaitUntil([&] { return bell->Finished(); }, 30s)) << "the bell never ended";
  bell->Join();

  // Everything but the last 160 bytes, which wait in the buffer for more input.
  std::string expected;
  for (size_t i = 0; i + 160 < input.size(); ++i) expected.push_back(static_cast<char>(ULawEncodeSample(input[i])));
  std::string payload;
  for (const TCapturedDatagram& d : group.Rtp().Datagrams()) {
    ASSERT_EQ(d.data.size(), 172u);
    payload += d.data.substr(12);
  }
  EXPECT_EQ(payload, expected);
}

// A lesson change: the bells of one moment, started ahead of it, read their
// rows through the shared connections and play one conversion of their
// sound; when they have ended, the process holds what it held before. The
// next moment, after the sound was replaced, converts the new one once.
TEST_F(NetworkBellOutputsTest, AMomentOfManyBellsConvertsOnceAndGivesBackWhatItHeld) {
  constexpr int kZones = 60;
  std::vector<std::unique_ptr<TRtpCapture>> groups;
  std::vector<int> zones;
  for (int i = 0; i < kZones; ++i) {
    groups.push_back(std::make_unique<TRtpCapture>());
    const std::string name = "G" + std::to_string(i + 1);
    AddGroup(name, groups.back()->Port(), 0);
    zones.push_back(AddZone("Room " + std::to_string(i + 1), {"MCAST:" + name}));
  }
  const std::string sounds = gAppDir() + "sounds";
  struct TMoment {
    const char* name;
    uint32_t frames;  // of a 44.1 kHz stereo sound: resampled and mixed down
  };
  const TMoment moments[] = {{"the first moment", 44100 * 3 / 10}, {"the sound replaced by a longer one", 44100 / 2}};
  std::size_t lastSoundBytes = 0;
  for (const TMoment& m : moments) {
    SCOPED_TRACE(m.name);
    WriteFixture(sounds, "lesson.wav", ToneWav(44100, 2, m.frames));
    for (auto& g : groups) g->Rtp().Clear();
    const THoldings before = Holdings();
    const std::size_t conversions = SoundConversionsMade();

    auto latch = std::make_shared<TStartLatch>();
    std::vector<std::shared_ptr<TSoundThread>> bells;
    for (int zone : zones) {
      TSoundThreadParams params;
      params.zoneid = zone;
      params.soundfile = "lesson.wav";
      params.belltime = GetClock()->Now();
      params.start = latch;
      const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
      ASSERT_TRUE(claim);
      bells.push_back(TSoundThread::Start(slots_, claim, params, std::make_shared<TNetworkPathsOnly>()));
    }
    latch->Open();
    for (const auto& bell : bells) {
      ASSERT_TRUE(WaitUntil([&] { return bell->Finished(); }, 120s)) << "a bell never ended";
      bell->Join();
    }
    bells.clear();

    EXPECT_EQ(SoundConversionsMade() - conversions, 1u) << "each bell converted the sound again";
    // Every zone whole: one continuous stream carrying the whole sound (as
    // 8 kHz u-law) between its lead-in and closing silence. Other programs on
    // this machine may send to a port of ours: only this sender's stream counts.
    const std::size_t soundBytes = m.frames * 8000 / 44100;
    EXPECT_GT(soundBytes, lastSoundBytes);
    for (int i = 0; i < kZones; ++i) {
      SCOPED_TRACE("zone " + std::to_string(i + 1));
      std::map<uint32_t, std::vector<TRtpPacket>> bySource;
      for (const TCapturedDatagram& d : groups[static_cast<std::size_t>(i)]->Rtp().Datagrams())
        if (const std::optional<TRtpPacket> p = ParseRtp(d.data); p && p->version == 2) bySource[p->ssrc].push_back(*p);
      std::vector<TRtpPacket> stream;
      for (auto& [ssrc, packets] : bySource)
        if (packets.size() > stream.size()) stream = std::move(packets);
      ExpectContinuousStream(stream, 0, true);
      std::size_t payload = 0;
      for (const TRtpPacket& p : stream) payload += p.payload.size();
      EXPECT_GE(payload, soundBytes);
    }
    lastSoundBytes = soundBytes;

    const THoldings after = Holdings();
    EXPECT_EQ(after.threads, before.threads) << "a bell's thread outlived it";
    // The shared connections may have been opened during the moment: each
    // holds the file and its journal.
    const int shared = static_cast<int>(TSharedDBLease::kMaxConnections);
    EXPECT_LE(after.onDatabase - before.onDatabase, 2 * shared) << "the bells kept connections of their own";
    EXPECT_LE(after.descriptors - before.descriptors, 2 * shared) << "the bells kept sockets or files";
  }
}

// With no client to play to, the PC-client path still lasts as long as the
// sound, asleep until its end rather than looking again every few
// milliseconds: a moment's Barix and other plain zones all run it.
TEST_F(NetworkBellOutputsTest, APCClientPathWaitsOutItsSoundWithoutLookingAgainAndAgain) {
  const std::string file =
      WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "second.wav", ToneWav(8000, 1, 8000));
  const TClock::duration span = PCClientPlaySpan(file);
  ASSERT_GE(span, 1s);
  TNetworkPathsOnly outputs;
  TBellPlay play = MakePlay(file, GetClock(), 0, true, std::make_shared<TBellStopFlag>());
  long wakes = 0;
  TClock::duration took{};
  std::thread path([&] {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const auto started = std::chrono::steady_clock::now();
    outputs.PlayToPCClients(play, {"Nobody"});
    took = std::chrono::steady_clock::now() - started;
    getrusage(RUSAGE_THREAD, &after);
    wakes = after.ru_nvcsw - before.ru_nvcsw;
  });
  path.join();
  EXPECT_GE(took, span);
  EXPECT_LT(wakes, 10) << "the path woke " << wakes << " times in "
                       << std::chrono::duration<double>(took).count() << " s";
}
