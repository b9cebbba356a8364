#include "devices/ciscosendthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/dummy.h"
#include "core/globals.h"
#include "logcapture.h"
#include "peers/fakeciscophone.h"
#include "peers/rtpcapture.h"
#include "playback/pagedevices.h"
#include "playback/rtptestutil.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

std::string StartBody(const std::string& group, int port, int volume) {
  return "XML=<CiscoIPPhoneExecute><ExecuteItem Priority=\"0\" URL=\"RTPMRx:" + group + ":" + std::to_string(port) +
         ":" + std::to_string(volume) + "\"/></CiscoIPPhoneExecute>";
}
const std::string kStopBody =
    "XML=<CiscoIPPhoneExecute><ExecuteItem Priority=\"0\" URL=\"RTPMRx:Stop\"/></CiscoIPPhoneExecute>";

// What every request to a phone carries besides its body: exactly these six
// lines of HTTP/1.0, each ended by CR LF (some phone firmware takes nothing else).
void ExpectPushHeaders(const TPhonePost& p, const std::string& basic, const std::string& host) {
  EXPECT_EQ(p.head, (std::vector<std::string>{"POST /CGI/Execute HTTP/1.0", "Host: " + host,
                                               "Authorization: Basic " + basic, "Connection: close",
                                               "Content-Type: application/x-www-form-urlencoded",
                                               "Content-Length: " + std::to_string(p.body.size())}));
  EXPECT_TRUE(p.crlf);
  EXPECT_EQ(p.path, "/CGI/Execute");
}

class CiscoPush : public ::testing::Test {
 protected:
  void SetUp() override { CreateHiddenForm(); }
  void TearDown() override { FreeHiddenForm(); }
  TLoggedAppDir dir_;
};

}  // namespace

TEST_F(CiscoPush, StartAndStopRequestsCarryTheExactDocument) {
  TFakeCiscoPhone phone;
  struct TCase {
    const char* name;
    bool start;
    std::string user, password, basic, body;
  };
  const TCase cases[] = {
      {"start", true, "admin", "s3cret", "YWRtaW46czNjcmV0", StartBody("239.1.1.1", 20480, 50)},
      {"stop", false, "admin", "s3cret", "YWRtaW46czNjcmV0", kStopBody},
      {"no credentials", false, "", "", "Og==", kStopBody},
      {"credentials padded once", false, "user", "pw1", "dXNlcjpwdzE=", kStopBody},
      {"credentials padded twice", true, "ab", "c", "YWI6Yw==", StartBody("239.1.1.1", 20480, 50)},
  };
  std::size_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = c.start ? TCiscoCommandThread::CreateStart(phone.Address(), "239.1.1.1", 20480, 50, c.user, c.password)
                     : TCiscoCommandThread::CreateStop(phone.Address(), c.user, c.password);
    ASSERT_TRUE(WaitUntil([&] { return t->finished(); }, 10s));
    ASSERT_TRUE(phone.WaitForPosts(++n, 5s));
    const TPhonePost p = phone.Posts().back();
    ExpectPushHeaders(p, c.basic, phone.Address());
    EXPECT_EQ(p.body, c.body);
    t->SetStopped();
  }
  const auto lines = dir_.Lines();
  EXPECT_TRUE(
      dir_.HasLine("Sending command to: " + phone.Address() + " : POST http://" + phone.Address() + "/CGI/Execute"));
  EXPECT_TRUE(dir_.HasLine("CiscoCommandThread Finished"));
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("YWRtaW46czNjcmV0"), std::string::npos) << l;
  }
}

TEST_F(CiscoPush, AnUnreachablePhoneCountsAsFinished) {
  // A port nobody listens on: the connection is refused at once.
  std::string address;
  {
    TFakeCiscoPhone gone;
    address = gone.Address();
  }
  auto t = TCiscoCommandThread::CreateStop(address, "u", "p");
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }, 10s));
  EXPECT_FALSE(t->stopped());
  t.reset();  // stops and joins
  EXPECT_TRUE(dir_.HasLine("Cisco Send Thread: Unable to connect to phone: " + address));
}

// Commands given one after the other to a phone that is slow to answer
// reach it in that order: each waits for the answer to the one before. A
// start whose owner stops it while it waits is never sent (its page is
// over); a stop is sent even when its owner lets it go while it waits.
TEST_F(CiscoPush, APhonesCommandsGoInTheOrderTheyWereGiven) {
  TFakeCiscoPhone phone;
  phone.SetAnswerDelay(std::chrono::hours(1));
  auto start = TCiscoCommandThread::CreateStart(phone.Address(), "239.1.1.1", 20480, 50, "u", "p");
  ASSERT_TRUE(phone.WaitForPosts(1, 10s));
  auto stop = TCiscoCommandThread::CreateStop(phone.Address(), "u", "p", start->State());
  auto dropped = TCiscoCommandThread::CreateStart(phone.Address(), "239.1.1.2", 20480, 50, "u", "p", stop->State());
  auto next = TCiscoCommandThread::CreateStart(phone.Address(), "239.1.1.3", 20480, 50, "u", "p", dropped->State());
  // The page of the second start ends before it went out; the stop's owner
  // is done with it too.
  dropped->SetStopped();
  stop->SetStopped();
  EXPECT_EQ(phone.Posts().size(), 1u) << "a command went out before the phone answered the one before";
  phone.SetAnswerDelay(0ms);
  ASSERT_TRUE(WaitUntil([&] { return next->finished(); }, 20s));
  EXPECT_TRUE(dropped->finished());
  EXPECT_EQ(phone.Bodies(), (std::vector<std::string>{StartBody("239.1.1.1", 20480, 50), kStopBody,
                                                      StartBody("239.1.1.3", 20480, 50)}));
}

// The program stops while a phone still holds the answer to a page's start,
// with the page's stop and the next page's start queued behind it. A phone
// that answers then takes the stop after the stop began; a phone that never
// answers is given up once the stop's bound is over, so no command waits on
// it longer. Either way the queued start never goes, commands given later
// than the bound go nowhere, and afterwards commands go again.
TEST_F(CiscoPush, AStoppingProgramStillTellsThePhonesThatAnswer) {
  struct TCase {
    const char* name;
    std::chrono::milliseconds answer;  // how long the phone takes once the program stops
    std::vector<std::string> bodies;
    int givenUp;  // lines saying the phone was given up
  };
  const TCase cases[] = {
      {"answers in 0.05 s", 50ms, {StartBody("239.1.1.1", 20480, 50), kStopBody}, 0},
      // Given up in the answer to its start, then with its stop unsent.
      {"never answers", std::chrono::hours(1), {StartBody("239.1.1.1", 20480, 50)}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeCiscoPhone phone;
    phone.SetAnswerDelay(std::chrono::hours(1));
    const std::vector<std::string> before = dir_.Lines();
    std::vector<std::unique_ptr<TCiscoCommandThread>> commands;
    commands.push_back(TCiscoCommandThread::CreateStart(phone.Address(), "239.1.1.1", 20480, 50, "u", "p"));
    ASSERT_TRUE(phone.WaitForPosts(1, 10s));
    commands.push_back(TCiscoCommandThread::CreateStop(phone.Address(), "u", "p", commands.back()->State()));
    commands.push_back(
        TCiscoCommandThread::CreateStart(phone.Address(), "239.1.1.2", 20480, 50, "u", "p", commands.back()->State()));
    const auto cut = std::chrono::steady_clock::now();
    CutCiscoCommands();
    const auto boundOver = std::chrono::steady_clock::now() + TCiscoCommandThread::kStoppingBound;
    phone.SetAnswerDelay(c.answer);
    const auto allFinished = [&] {
      return std::all_of(commands.begin(), commands.end(), [](const auto& t) { return t->finished(); });
    };
    // The bound the program's whole stop has, on however busy a machine.
    EXPECT_TRUE(WaitUntil(allFinished, 3s)) << "a phone held the stop";
    ASSERT_TRUE(WaitUntil(allFinished, 20s));
    // A command given once the bound is over is not sent.
    ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= boundOver; }, 20s));
    auto late = TCiscoCommandThread::CreateStop(phone.Address(), "u", "p");
    ASSERT_TRUE(WaitUntil([&] { return late->finished(); }, 10s));
    commands.clear();
    late.reset();
    ResumeCiscoCommands();
    EXPECT_EQ(phone.Bodies(), c.bodies);
    if (c.bodies.size() > 1) EXPECT_GT(phone.Posts().back().arrival, cut) << "the stop went before the program stopped";
    std::vector<std::string> lines = dir_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), lines.size())));
    EXPECT_EQ(TTestLog::CountEqual(lines, "Cisco Send Thread: The program is stopping; phone starts still queued are "
                                          "dropped"),
              1);
    EXPECT_EQ(TTestLog::CountEqual(lines, "Cisco Send Thread: The program is stopping; the phone " + phone.Address() +
                                              " did not answer in time and is given up"),
              c.givenUp + 1)
        << "the command given after the bound";
    phone.SetAnswerDelay(0ms);
    auto again = TCiscoCommandThread::CreateStop(phone.Address(), "u", "p");
    ASSERT_TRUE(WaitUntil([&] { return again->finished(); }, 10s));
    EXPECT_EQ(phone.Bodies().back(), kStopBody);
    EXPECT_EQ(phone.Bodies().size(), c.bodies.size() + 1);
  }
}

TEST_F(CiscoPush, PagingStartsEveryPhoneStreamsAndStopsThem) {
  TSenderSettingsScope settings(false, 100);
  const std::string file = WritePCMWav(dir_.Dir().path() / "short.wav", TestTone(800, 8000), 8000);
  TRtpCapture group;
  TFakeCiscoPhone own, zoneVolume;
  const std::vector<TCiscoPhoneSendRecord> phones = {{own.Address(), "a", "b", 30},
                                                     {zoneVolume.Address(), "c", "d", -1}};
  auto t = TCiscoSendThread::CreateIt("127.0.0.1", group.Port(), "", 0, 80, file, phones, true);
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }, 20s));
  EXPECT_FALSE(t->ended()) << "run-until-stopped waits for its owner";

  EXPECT_EQ(own.Bodies(), (std::vector<std::string>{StartBody("127.0.0.1", group.Port(), 30), kStopBody}));
  EXPECT_EQ(zoneVolume.Bodies(), (std::vector<std::string>{StartBody("127.0.0.1", group.Port(), 80), kStopBody}));
  ExpectPushHeaders(own.Posts()[0], "YTpi", own.Address());
  const auto packets = RtpPackets(group.Rtp());
  ASSERT_FALSE(packets.empty());
  for (const auto& p : packets) EXPECT_EQ(p.payloadType, 0) << "G.711 u-law";
  // The phones listen before the stream and are told to stop after it.
  const auto datagrams = group.Rtp().Datagrams();
  EXPECT_LT(own.Posts()[0].arrival, datagrams.front().arrival);
  EXPECT_GT(own.Posts()[1].arrival, datagrams.back().arrival);

  t->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return t->ended(); }, 5s));
}

// A live page plays on one of the zone's phones: the sound neither tells
// it to listen elsewhere nor stops it, so the page goes on there; the
// zone's other phone hears the sound as ever.
TEST_F(CiscoPush, APhoneALivePageHoldsKeepsThePage) {
  TSenderSettingsScope settings(false, 100);
  const std::string file = WritePCMWav(dir_.Dir().path() / "short.wav", TestTone(800, 8000), 8000);
  TRtpCapture group;
  TFakeCiscoPhone paged, free;
  static std::string pagedDevice;
  pagedDevice = CiscoPhoneDeviceKey(paged.Address());
  SetPagePlaysOn([](const std::string& device) { return device == pagedDevice; });
  auto t = TCiscoSendThread::CreateIt("127.0.0.1", group.Port(), "", 0, 80, file,
                                      {{paged.Address(), "a", "b", -1}, {free.Address(), "a", "b", -1}}, false);
  ASSERT_TRUE(WaitUntil([&] { return t->ended(); }, 20s));
  SetPagePlaysOn(nullptr);
  EXPECT_TRUE(paged.Bodies().empty()) << "the sound reached the paged phone";
  EXPECT_EQ(free.Bodies(), (std::vector<std::string>{StartBody("127.0.0.1", group.Port(), 80), kStopBody}));
  EXPECT_FALSE(RtpPackets(group.Rtp()).empty());
}

// A bell stopped during its stream, by its owner or by the program's stop,
// tells every phone to stop.
TEST_F(CiscoPush, StoppingDuringTheStreamStopsEveryPhone) {
  TSenderSettingsScope settings(false, 100);
  const std::string file = WritePCMWav(dir_.Dir().path() / "long.wav", TestTone(8000 * 20, 8000), 8000);
  for (const bool programStops : {false, true}) {
    SCOPED_TRACE(programStops ? "the program stops" : "its owner stops it");
    TRtpCapture group;
    TFakeCiscoPhone a, b;
    auto t = TCiscoSendThread::CreateIt("127.0.0.1", group.Port(), "", 0, 50, file,
                                        {{a.Address(), "u", "p", -1}, {b.Address(), "u", "p", -1}}, false);
    ASSERT_TRUE(group.Rtp().WaitForCount(3, 10s));
    const auto stopAt = std::chrono::steady_clock::now();
    if (programStops) CutCiscoCommands();
    t->SetStopped();
    ASSERT_TRUE(WaitUntil([&] { return t->ended(); }, 10s));
    ResumeCiscoCommands();
    EXPECT_TRUE(t->finished());
    ASSERT_EQ(a.Posts().size(), 2u);
    ASSERT_EQ(b.Posts().size(), 2u);
    EXPECT_EQ(a.Bodies().back(), kStopBody);
    EXPECT_EQ(b.Bodies().back(), kStopBody);
    EXPECT_GT(a.Posts().back().arrival, stopAt);
    // Far fewer than the file's 1000 packets went out.
    EXPECT_LT(group.Rtp().Count(), 500u);
  }
}

TEST_F(CiscoPush, APhoneThatDoesNotAnswerHoldsTheStreamOnlyForTheBudget) {
  TSenderSettingsScope settings(false, 100);
  const std::string file = WritePCMWav(dir_.Dir().path() / "short.wav", TestTone(800, 8000), 8000);
  TRtpCapture group;
  TFakeCiscoPhone slow, second, third;
  // Longer than the start budget, shorter than the request's read time-out.
  slow.SetAnswerDelay(TCiscoSendThread::kStartBudget + 1000ms);
  auto t = TCiscoSendThread::CreateIt(
      "127.0.0.1", group.Port(), "", 0, 50, file,
      {{slow.Address(), "u", "p", -1}, {second.Address(), "u", "p", -1}, {third.Address(), "u", "p", -1}}, false);
  ASSERT_TRUE(group.Rtp().WaitForCount(1, 20s));
  // Only now does the slow phone answer (and its stop request at once):
  // the stream came first however late the machine ran it.
  slow.SetAnswerDelay(0ms);
  const auto firstPacket = group.Rtp().Datagrams().front().arrival;
  ASSERT_TRUE(WaitUntil([&] { return t->ended(); }, 30s));
  ASSERT_EQ(slow.Posts().size(), 2u);
  EXPECT_LT(firstPacket, slow.Posts()[0].answered) << "the stream did not wait for the slow phone";
  for (const TFakeCiscoPhone* p : {&second, &third}) {
    ASSERT_EQ(p->Posts().size(), 2u);
    EXPECT_LT(p->Posts()[0].answered, firstPacket);
  }
}
