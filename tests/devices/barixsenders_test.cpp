/*
 * Drives the command, stream and file senders against two fake Barix devices and compares the
 * bytes that arrive with the expected ones. The fixture publishes both devices in the shared list,
 * and the stream and player senders pick them by their position there. Senders run on their own
 * threads, so a test first waits for the bytes at the fake and then for the sender to report its
 * end. Settings, port defaults and the device list are global and are reset after a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audiofixtures.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "devices/barixplayerthread.h"
#include "devices/barixsettingsthread.h"
#include "devices/streamthreadstreamtcp.h"
#include "peers/fakebarix.h"
#include "platform/netclients.h"
#include "playback/barixports.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// The length is given because of the zero byte before the carriage return: three characters, the
// zero and the return make 5. A stream started with both flags on sends c=2 and then c=1, before
// the audio and again after it.
const std::string kC2("c=2\0\r", 5);
const std::string kC1("c=1\0\r", 5);

std::vector<std::string> Texts(const std::vector<TDatagram>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.data);
  return out;
}

class BarixSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    savedPorts_ = BarixPortDefaults();
    auto group = MakeFakeBarixGroup({"127.0.0.1", "127.0.0.2"});
    first_ = std::move(group[0]);
    second_ = std::move(group[1]);
    TBarixPortDefaults p;
    p.commandudp = first_->Ports().udpcommand;
    p.commandtcp = first_->Ports().tcpcommand;
    p.audiotcp = first_->Ports().tcpaudio;
    p.audioudp = first_->Ports().udpaudio;
    SetBarixPortDefaults(p);
    TBarixDeviceList list;
    // Drops whatever a default list holds, so first_ gets index 0 and second_ index 1, the numbers
    // the tests pass to the senders.
    list.devices.clear();
    for (const TFakeBarix* f : {first_.get(), second_.get()}) {
      BarixRec d;
      d.playerip = f->Address();
      d.playername = "Barix " + f->Address();
      d.active = true;
      d.conn = std::make_shared<TTcpClient>(d.playerip, p.audiotcp, 1000ms);
      // Created with port 0 because the port of the notification link comes from the settings, as
      // the stopped-stream test shows.
      d.connnotif = std::make_shared<TTcpClient>(d.playerip, 0, 1000ms);
      list.devices.push_back(d);
    }
    // The count covers the two real devices, while the vector gets a blank third record behind
    // them; readers have to go by count.
    list.count = 2;
    list.devices.emplace_back();
    BarixDevices.Set(list);
  }
  void TearDown() override {
    BarixDevices.Set(TBarixDeviceList());
    SetBarixPortDefaults(savedPorts_);
    gSettings.Apply(saved_);
  }
  // The sample count sets the playing time: 44100 samples last one second, so 44100 * 4 gives a
  // four-second clip.
  std::string Mp3(const std::string& name, int samples) {
    TLameParams p;
    p.channels = 1;
    p.samples = samples;
    return WriteFixture(dir_.path(), name, EncodeMp3(p).bytes);
  }

  TTempAppDir dir_;
  TServerSettings::Values saved_;
  TBarixPortDefaults savedPorts_;
  std::unique_ptr<TFakeBarix> first_;
  std::unique_ptr<TFakeBarix> second_;
};

}  // namespace

TEST(BarixCommand, Bytes) {
  struct TCase {
    int command;
    std::string bytes;
  };
  const TCase cases[] = {{bcVolumeUp, std::string("\x63\x3D\x31\x39\x00\x0D", 6)},
                         {bcVolumeDown, std::string("c=20\0\r", 6)},
                         {bcStop, std::string("c=2\0\r", 5)},
                         {3, ""}};
  for (const TCase& c : cases) EXPECT_EQ(BarixCommandText(c.command), c.bytes) << c.command;
}

// The two threads address different devices, so what a fake received can come from one sender
// only.
TEST_F(BarixSenders, CommandThreadsSendOneCommandAndTakeTheAnswer) {
  auto udp = TBarixSettingsUDPThread::CreateIt("127.0.0.1", bcVolumeUp);
  auto tcp = TBarixSettingsThread::CreateIt("127.0.0.2", bcStop);
  ASSERT_TRUE(WaitUntil([&] { return udp->finished() && tcp->finished(); }, 5s));
  EXPECT_TRUE(udp->State()->answered.load());
  EXPECT_TRUE(tcp->State()->answered.load());
  EXPECT_EQ(Texts(first_->UdpCommands().Received()), std::vector<std::string>{std::string("c=19\0\r", 6)});
  EXPECT_EQ(second_->TcpCommands().Bytes(), kC2);
}

TEST_F(BarixSenders, TcpStreamPushesTheFileAndClosesWithCommandsAfterThePlay) {
  const std::string file = Mp3("bell.mp3", 44100 / 2);  // 0.5 s
  const std::string bytes = ReadFileText(file);
  // Entries are filled from index 1, with slot 0 unused, while bnum counts devices from 0: entry 1
  // names first_ and entry 2 names second_.
  TBarixArray barr{};
  barr[1].bnum = 0;
  barr[2].bnum = 1;
  // Taken before the stream is created, so the measured time cannot come out shorter than the
  // play.
  const auto started = std::chrono::steady_clock::now();
  auto s = TStreamThreadStreamTCP::Create(2, barr, file, true, true);
  for (TFakeBarix* f : {first_.get(), second_.get()}) {
    ASSERT_TRUE(f->TcpAudio().WaitForBytes(bytes.size(), 5s)) << f->Address();
    EXPECT_EQ(f->TcpAudio().Bytes(), bytes) << f->Address();
    // Read while the half-second clip is still being held: exactly two commands mean the opening
    // pair was sent and the closing pair was not yet.
    EXPECT_EQ(Texts(f->UdpCommands().Received()), (std::vector<std::string>{kC2, kC1})) << "before the stream";
  }
  ASSERT_TRUE(WaitUntil([&] { return s->Finished(); }, 10s));
  // 22050 samples at 44100 per second are 500 ms; the check leaves 50 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms) << "the devices were held for the play";
  for (TFakeBarix* f : {first_.get(), second_.get()}) {
    EXPECT_EQ(Texts(f->UdpCommands().Received()), (std::vector<std::string>{kC2, kC1, kC2, kC1})) << f->Address();
    EXPECT_TRUE(WaitUntil([&] { return f->TcpAudio().OpenConnections() == 0; }, 2s));
  }
}

TEST_F(BarixSenders, ANewStreamPreemptsTheOldOneOnTheSameDevice) {
  const std::string longFile = Mp3("long.mp3", 44100 * 4);
  const std::string shortFile = Mp3("short.mp3", 44100);
  TBarixArray barr{};
  barr[1].bnum = 0;
  auto old = TStreamThreadStreamTCP::Create(1, barr, longFile, true, true);
  ASSERT_TRUE(first_->TcpAudio().WaitForBytes(ReadFileText(longFile).size(), 5s));
  // This overload takes the device index directly, here 0, the same device the old stream occupies
  // through barr[1].
  auto fresh = TStreamThreadStreamTCP::Create(0, shortFile);
  ASSERT_TRUE(first_->TcpAudio().WaitForConnections(2, 5s));
  // The new stream's bytes are looked up in the second connection, because the first one still
  // holds those of the long file.
  ASSERT_TRUE(
      WaitUntil([&] { return first_->TcpAudio().Connections()[1].size() == ReadFileText(shortFile).size(); }, 5s));
  EXPECT_EQ(first_->TcpAudio().Connections()[1], ReadFileText(shortFile));
  EXPECT_TRUE(WaitUntil([&] { return first_->TcpAudio().OpenConnections() == 1; }, 2s)) << "the old link was closed";
  // The old stream ending must not close the link the new one holds.
  old->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return old->Finished(); }, 5s));
  // The short clip lasts one second, so the steps before this check must not use up that time, or
  // fresh would end by itself.
  EXPECT_FALSE(fresh->Finished());
  EXPECT_EQ(first_->TcpAudio().OpenConnections(), 1);
  fresh->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return fresh->Finished(); }, 5s));
}

TEST_F(BarixSenders, AStoppedStreamStillSendsTheClosingCommands) {
  gSettings.SetNotifBarixUseDefault(false);
  // The fakes share their port numbers, so first_'s audio port also reaches second_, the device
  // selected by bnum 1.
  gSettings.SetNotifBarixTCPPort(first_->Ports().tcpaudio);
  TBarixArray barr{};
  barr[1].bnum = 1;
  const std::string file = Mp3("long.mp3", 44100 * 4);
  auto s = TStreamThreadStreamTCP::Create(1, barr, file, true, true);
  // Over the notification link, connected on NotifBarixTCPPort.
  ASSERT_TRUE(second_->TcpAudio().WaitForBytes(1, 5s));
  // Stopped as soon as one byte has arrived, well inside the four-second clip; the closing pair
  // must still follow the opening one, making four commands.
  s->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return s->Finished(); }, 5s));
  EXPECT_EQ(Texts(second_->UdpCommands().Received()), (std::vector<std::string>{kC2, kC1, kC2, kC1}));
}

TEST_F(BarixSenders, PlayerThreadWritesTheWholeFileToTheDevice) {
  // The content is not real MP3 data, as only the transfer is checked. The odd length cannot be a
  // whole number of even-sized blocks, so a lost last piece would show.
  const std::string file = WriteFixture(dir_.path(), "message.mp3", std::string(10001, 'x'));
  auto t = TBarixPlayerThread::CreateIt(1, file);
  ASSERT_TRUE(second_->TcpAudio().WaitForBytes(10001, 5s));
  EXPECT_EQ(second_->TcpAudio().Bytes(), std::string(10001, 'x'));
  // Called only after all 10001 bytes have arrived, so ending the thread early cannot truncate the
  // file, and fileplayed still has to become true.
  t->Terminate();  // cuts the play-out wait short
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 2s));
}
