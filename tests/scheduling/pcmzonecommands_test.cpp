// The PCM paging zone commands as a remote console sends them: the zone
// codes kept per PCM zone, the PCM settings, and the dial strings handed to
// the SIP destination manager's request queue. A queue of the test's own
// stands in for the manager, serving (or not) on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "playback/bellclock.h"
#include "playback/sipservices.h"
#include "scheduling/schedcommandtestutil.h"
#include "scheduling/zonemanagerfunctions.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// Takes requests while serving is on, and keeps what it took. Switching
// serving off does not stop a look already begun; a queue that must never
// take a request starts with serving off.
class TServingQueue : public TSIPDestRequestFields {
 public:
  explicit TServingQueue(bool serving = true) : serving_(serving) {
    thread_ = std::thread([this] {
      while (!quit_) {
        if (serving_) ServeCallRequest([this](const TSIPDestCallRequest& r) {
          std::lock_guard<std::mutex> g(lock_);
          taken_.push_back(r);
        });
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~TServingQueue() override {
    quit_ = true;
    thread_.join();
  }
  bool IsExtensionPlaying(const std::string&) const override { return false; }
  void SetServing(bool on) { serving_ = on; }
  std::vector<TSIPDestCallRequest> Taken() {
    std::lock_guard<std::mutex> g(lock_);
    return taken_;
  }

 private:
  std::mutex lock_;
  std::vector<TSIPDestCallRequest> taken_;
  std::atomic<bool> serving_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

std::string Entries(const std::vector<std::pair<std::string, std::string>>& codes) {
  std::string out;
  for (const auto& [code, note] : codes) out += XmlElement("DEVICE", {{"ZONECODE", code}, {"NOTES", note}});
  return out;
}

class PCMZones : public TScheduleCommandTest {
 protected:
  void TearDown() override {
    SetSIPDestManager(nullptr);
    TScheduleCommandTest::TearDown();
  }
  std::string Codes(const std::string& zone) {
    std::string out;
    for (const auto& r : db_->Rows("select zonecode,zonenotes from pcmzonecode where zoneid='" + zone + "' order by rowid"))
      out += r[0] + "/" + r[1] + ";";
    return out;
  }
};

}  // namespace

// A zone's codes are replaced whole, or not at all when the request is
// short of entries; other zones keep theirs; request text is stored as a
// value, exactly as sent (a code list read back and saved stays the same).
TEST_F(PCMZones, ZoneCodesAreReplacedWhole) {
  db_->Exec("insert into pcmzonecode(zoneid,zonecode,zonenotes) values ('07','9','other')");
  struct TCase {
    const char* name;
    const char* command;
    std::optional<TXmlAttrs> params;
    std::string entries;
    std::string reply;
    std::string codes05;
  };
  const std::string inj = "1'); delete from pcmzonecode; --";
  const TCase cases[] = {
      {"two codes", "UPDATEPCMZONES", TXmlAttrs{{"ZONECOUNT", "2"}, {"ZONEID", "05"}},
       Entries({{"12", "front \"hall\""}, {"7", "gym"}}), kStatusOK, "12/front \"hall\";7/gym;"},
      {"count not a number", "UPDATEPCMZONES", TXmlAttrs{{"ZONECOUNT", "two"}, {"ZONEID", "05"}}, Entries({{"1", ""}}),
       ErrorStatus(-2011, "WARNING: Invalid zone count"), "12/front \"hall\";7/gym;"},
      {"no PARAMETERS", "UPDATEPCMZONES", std::nullopt, "", ErrorStatus(-2011, "WARNING: Invalid zone count"),
       "12/front \"hall\";7/gym;"},
      {"fewer entries than the count", "UPDATEPCMZONES", TXmlAttrs{{"ZONECOUNT", "3"}, {"ZONEID", "05"}},
       Entries({{"1", ""}, {"2", ""}}), "<raised>", "12/front \"hall\";7/gym;"},
      {"SQL in a code", "UPDATEPCMZONES", TXmlAttrs{{"ZONECOUNT", "1"}, {"ZONEID", "05"}}, Entries({{inj, "n"}}),
       kStatusOK, inj + "/n;"},
      {"count 0", "UPDATEPCMZONES", TXmlAttrs{{"ZONECOUNT", "0"}, {"ZONEID", "05"}}, "", kStatusOK, ""},
  };
  for (const TCase& c : cases) {
    const std::string reply = Send("ZONEMANAGER", c.command, c.params, c.entries);
    if (c.reply == "<raised>")
      EXPECT_NE(reply.find(R"(OSTATUS="E")"), std::string::npos) << c.name << ": " << reply;
    else
      EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(Codes("05"), c.codes05) << c.name;
    EXPECT_EQ(Codes("07"), "9/other;") << c.name;
  }
}

TEST_F(PCMZones, CodeListOfAZone) {
  ASSERT_EQ(Send("ZONEMANAGER", "UPDATEPCMZONES", TXmlAttrs{{"ZONECOUNT", "2"}, {"ZONEID", "05"}},
                 Entries({{"12", "a&b"}, {"7", ""}})),
            kStatusOK);
  struct TCase {
    const char* name;
    std::optional<TXmlAttrs> params;
    std::string reply;
  };
  const TCase cases[] = {
      {"zone 05", TXmlAttrs{{"ZONEID", "05"}},
       R"(<COUNT>2</COUNT><DEVICE ZONECODE="12" NOTE="a&amp;b"></DEVICE><DEVICE ZONECODE="7" NOTE=""></DEVICE>)"},
      {"a zone without codes", TXmlAttrs{{"ZONEID", "06"}}, "<COUNT>0</COUNT>"},
      {"empty zone id", TXmlAttrs{{"ZONEID", ""}}, "<COUNT>0</COUNT>"},
      {"no PARAMETERS", std::nullopt, ErrorStatus(-2011, "WARNING: Unable to parse zone ID")},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send("ZONEMANAGER", "GETPCMZONECODELIST", c.params), c.reply) << c.name;
}

// Every value is checked before any is stored; the settings file holds
// what was stored.
TEST_F(PCMZones, SettingsAreCheckedWhole) {
  gSettings.SetPCMZoneCount(32);
  gSettings.SetPCMTrunkExt("700");
  gSettings.SetPCMSpeakers(true);
  auto p = [](const std::string& count, const std::string& trunk, const std::string& speakers) {
    return TXmlAttrs{{"PCMZONECOUNT", count}, {"PCMTRUNKEXT", trunk}, {"PCMSpeakers", speakers}};
  };
  const std::string range = "Invalid number of zones.  Zone count should be between 1 and 99";
  struct TCase {
    const char* name;
    std::optional<TXmlAttrs> params;
    std::string reply;
    int count;
    std::string trunk;
    bool speakers;
  };
  const TCase cases[] = {
      {"100", p("100", "701", "False"), ErrorStatus(-1101, range), 32, "700", true},
      {"0", p("0", "701", "False"), ErrorStatus(-1101, range), 32, "700", true},
      {"not a number", p("x", "701", "False"), ErrorStatus(-1101, "Invalid PCM Zone Count"), 32, "700", true},
      {"no PARAMETERS", std::nullopt, ErrorStatus(-1101, "Invalid PCM Zone Count"), 32, "700", true},
      {"switch no Boolean", p("40", "701", "maybe"), "<raised>", 32, "700", true},
      {"99", p("99", "701", "False"), kStatusOK, 99, "701", false},
      {"1", p("1", "702", "1"), kStatusOK, 1, "702", true},
  };
  for (const TCase& c : cases) {
    const std::string reply = Send("ZONEMANAGER", "UPDATEPCMZONESETTINGS", c.params);
    if (c.reply == "<raised>")
      EXPECT_NE(reply.find(R"(OSTATUS="E")"), std::string::npos) << c.name << ": " << reply;
    else
      EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(gSettings.PCMZoneCount(), c.count) << c.name;
    EXPECT_EQ(gSettings.PCMTrunkExt(), c.trunk) << c.name;
    EXPECT_EQ(gSettings.PCMSpeakers(), c.speakers) << c.name;
  }
  gSettings.SetPCMZoneCount(5);
  LoadSettings();
  EXPECT_EQ(gSettings.PCMZoneCount(), 1);
  EXPECT_EQ(gSettings.PCMTrunkExt(), "702");
}

// The dial strings reach the manager with the trunk extension, the unit's
// file and the speaker switch; two commands at once are both taken, in turn.
TEST_F(PCMZones, DialStringsAreHandedToTheManager) {
  gSettings.SetPCMTrunkExt("700");
  gSettings.SetPCMSpeakers(false);
  auto queue = std::make_shared<TServingQueue>();
  SetSIPDestManager(queue);
  // Moves the clock while a command waits on it; the queue's thread, late
  // for a core, still takes the request before the hand-off's bound.
  TClockPump pump(clock_, 20ms, 1ms);
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string entries;
    std::string dial;
  };
  const TCase cases[] = {
      {"zone 05, codes 12 and 7", "UPLOADTOPCM", {{"ZONECOUNT", "2"}, {"ZONEID", "05"}},
       Entries({{"12", ""}, {"7", ""}}), "*05127#--"},
      {"zone 00, no codes", "UPLOADTOPCM", {{"ZONECOUNT", "0"}, {"ZONEID", "00"}}, "", "*00#--"},
      {"default zone 03", "DEFAULTPCMZONE", {{"ZONEID", "03"}}, "", "*03#--"},
  };
  for (const TCase& c : cases) {
    const size_t before = queue->Taken().size();
    EXPECT_EQ(Send("ZONEMANAGER", c.command, c.params, c.entries), kStatusOK) << c.name;
    const std::vector<TSIPDestCallRequest> taken = queue->Taken();
    ASSERT_EQ(taken.size(), before + 1) << c.name;
    EXPECT_EQ(taken.back().sendzone, c.dial) << c.name;
    EXPECT_EQ(taken.back().sendextension, "700") << c.name;
    EXPECT_EQ(taken.back().sendsoundfile, "test.wav") << c.name;
    EXPECT_FALSE(taken.back().playincomingaudio) << c.name;
  }

  // The second command waits behind the first; both are taken once the
  // manager serves again.
  queue->SetServing(false);
  auto second = std::make_unique<TFramedTestClient>(server_->Port());
  ASSERT_EQ(second->Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  gSettings.SetPCMSpeakers(true);
  std::string secondReply;
  std::thread other([&] {
    secondReply = AskFor(*second, AppRequest("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", "09"}}));
  });
  std::thread serve([&] {
    std::this_thread::sleep_for(50ms);
    queue->SetServing(true);
  });
  EXPECT_EQ(Send("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", "08"}}), kStatusOK);
  other.join();
  serve.join();
  EXPECT_EQ(secondReply, AppReply("ZONEMANAGER", "DEFAULTPCMZONE", kStatusOK));
  const std::vector<TSIPDestCallRequest> taken = queue->Taken();
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_TRUE(taken[3].playincomingaudio);
  const std::string both = taken[3].sendzone + taken[4].sendzone;
  EXPECT_TRUE(both == "*08#--*09#--" || both == "*09#--*08#--") << both;
}

// With SIP destinations off, or no trunk extension to call, the commands
// answer at once (the clock does not move here, so any wait would hang the
// command); with a manager that does
// not take the call, or a hand-off lock that is never free, they answer
// after the bound, leaving nothing queued and the lock free.
TEST_F(PCMZones, HandOffIsRefusedOrBounded) {
  const std::string off = ErrorStatus(kPCMErrSIPDest, std::string(kPCMMsgSIPDestOff));
  const std::string notTaken = ErrorStatus(kPCMErrSIPDest, std::string(kPCMMsgNotTaken));
  EXPECT_EQ(Send("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", "03"}}), off);
  EXPECT_EQ(Send("ZONEMANAGER", "UPLOADTOPCM", TXmlAttrs{{"ZONECOUNT", "0"}, {"ZONEID", "03"}}), off);
  EXPECT_EQ(Send("ZONEMANAGER", "DEFAULTPCMZONE", std::nullopt),
            ErrorStatus(-2011, "WARNING: Unable to parse zone ID"));
  // Anything but digits would change the dial string itself; refused before
  // the unit is called.
  const std::string badCode = ErrorStatus(-2011, std::string(kPCMMsgZoneCode));
  const std::string badZone = ErrorStatus(-2011, "WARNING: Unable to parse zone ID");
  struct TRefused {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string entries;
    std::string reply;
  };
  const TRefused refused[] = {
      {"code with #", "UPLOADTOPCM", {{"ZONECOUNT", "2"}, {"ZONEID", "05"}}, Entries({{"12", ""}, {"7#", ""}}), badCode},
      {"code with *", "UPLOADTOPCM", {{"ZONECOUNT", "1"}, {"ZONEID", "05"}}, Entries({{"*9", ""}}), badCode},
      {"empty code", "UPLOADTOPCM", {{"ZONECOUNT", "1"}, {"ZONEID", "05"}}, Entries({{"", ""}}), badCode},
      {"zone with #", "UPLOADTOPCM", {{"ZONECOUNT", "0"}, {"ZONEID", "05#"}}, "", badZone},
      {"default of zone with *", "DEFAULTPCMZONE", {{"ZONEID", "*03"}}, "", badZone},
      {"default of an empty zone", "DEFAULTPCMZONE", {{"ZONEID", ""}}, "", badZone},
  };
  for (const TRefused& c : refused) EXPECT_EQ(Send("ZONEMANAGER", c.command, c.params, c.entries), c.reply) << c.name;

  auto queue = std::make_shared<TServingQueue>(false);
  SetSIPDestManager(queue);
  gSettings.SetPCMTrunkExt("");
  EXPECT_EQ(Send("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", "03"}}),
            ErrorStatus(kPCMErrSIPDest, std::string(kPCMMsgNoTrunk)));
  gSettings.SetPCMTrunkExt("700");
  {
    TClockPump pump(clock_, 20ms, 1ms);
    const auto start = clock_->MonoNow();
    EXPECT_EQ(Send("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", "03"}}), notTaken);
    EXPECT_GE(clock_->MonoNow() - start, kPCMHandOffLimit);
    EXPECT_FALSE(queue->PlayWavFilePending()) << "the request was left queued";
    ASSERT_TRUE(SIPDestRequestLock.try_lock()) << "the hand-off lock was kept";
    // Held by another requester for ever: the command still answers.
    queue->SetServing(true);
    EXPECT_EQ(Send("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", "04"}}), notTaken);
    SIPDestRequestLock.unlock();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(queue->Taken().empty());
}
