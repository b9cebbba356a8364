// A caretaker's whole road through the real program: a remote console builds
// a sound sequence, a day schedule with one bell and the weekly cycle, all
// by commands over TCP, and the bell then plays at its time on the sound card.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "servers/bellwebappserver.h"
#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "peers/framedclient.h"
#include "platform/netsocket.h"
#include "scheduling/bellrunutil.h"

namespace {

using namespace bellrun;

const std::string kOK = R"(<STATUS OSTATUS="0"></STATUS>)";

std::string Request(const std::string& object, const std::string& command, const TXmlAttrs& params,
                    const std::string& after = "") {
  return XmlElement("THAPPCLIENT", {},
                    XmlElement("THOBJECT", {{"NAME", object}}) + XmlElement("THCOMMAND", {{"NAME", command}}) +
                        XmlElement("PARAMETERS", params) + after);
}

// Sends one command and answers the handler's text inside the envelope.
std::string Ask(TFramedTestClient& c, const std::string& object, const std::string& command,
                const TXmlAttrs& params = {}, const std::string& after = "") {
  if (!c.Send(Request(object, command, params, after))) return "<not sent>";
  const std::string reply = c.Receive(std::chrono::seconds(30)).value_or("<none>");
  const std::string empty = WrapReply(object, command, "");
  const std::string open = empty.substr(0, empty.size() - std::string("</THAPPSERVER>").size());
  if (reply.rfind(open, 0) != 0) return "<unexpected: " + reply + ">";
  return reply.substr(open.size(), reply.size() - empty.size());
}

// "hh:mm:ss AM/PM" and "M/d/yyyy" of a local time, as the windows send them.
std::string WireTime(std::time_t t) {
  std::tm l{};
  localtime_r(&t, &l);
  return FormatWireTime({l.tm_hour, l.tm_min, l.tm_sec});
}
std::string WireDate(std::time_t t) {
  std::tm l{};
  localtime_r(&t, &l);
  return FormatWireDate(TDate{std::chrono::year(l.tm_year + 1900), std::chrono::month(l.tm_mon + 1),
                              std::chrono::day(l.tm_mday)});
}

}  // namespace

TEST(ScheduleByCommand, ABellBuiltOverTCPRingsAtItsTime) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  const uint16_t port = FreeTcpPort();
  ASSERT_NE(port, 0);
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));

  auto program = home.SecondStart();
  std::unique_ptr<TFramedTestClient> console;
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          console = std::make_unique<TFramedTestClient>(port);
          return true;
        } catch (const ESocketError&) {
          return false;
        }
      },
      std::chrono::seconds(10)))
      << ReadFileText(home.log());
  ASSERT_EQ(console->Receive(std::chrono::seconds(10)), std::optional<std::string>(kWebAppWelcome));

  // A two-part sequence: the bell file at once and again two seconds later.
  EXPECT_EQ(Ask(*console, "SOUNDSEQUENCES", "ADDSEQUENCE", {{"SEQUENCENAME", "Change of lesson"}}), kOK);
  EXPECT_EQ(Ask(*console, "SOUNDSEQUENCES", "ADDSOUND",
                {{"SEQUENCENAME", "Change of lesson"}, {"SOUNDFILE", "bell.wav"}, {"TIMEDELAY", "0"}}),
            kOK);
  EXPECT_EQ(Ask(*console, "SOUNDSEQUENCES", "ADDSOUND",
                {{"SEQUENCENAME", "Change of lesson"}, {"SOUNDFILE", "bell.wav"}, {"TIMEDELAY", "2"}}),
            kOK);
  EXPECT_EQ(Ask(*console, "DAYSCHEDULER", "ADDDAYSCHEDULE", {{"ZONENAME", "Weekday"}}), kOK);

  // Every day of the week rings the new day schedule from today on.
  const std::time_t today = std::time(nullptr);
  std::string days;
  for (int n = 1; n <= 21; ++n)
    days += XmlElement("STANSCHED", {{"ID", std::to_string(n)}, {"NAME", n <= 7 ? "Weekday" : ""}});
  EXPECT_EQ(Ask(*console, "CALENDARSCHEDULER", "UPDATESTANDARDSCHEDULE",
                {{"SCHEDLEN", "7"}, {"SCHEDSTART", WireDate(today)}}, days),
            kOK);

  // The bell goes in last, a few seconds ahead, once everything else is set.
  const std::time_t due = DueIn(6);
  EXPECT_EQ(Ask(*console, "DAYSCHEDULER", "ADDBELL",
                {{"SCHEDULENAME", "Weekday"},
                 {"ZONENAME", "Sound Card"},
                 {"BELLTIME", WireTime(due)},
                 {"SOUNDFILE", ""},
                 {"SEQUENCENAME", "Change of lesson"},
                 {"PLAYLIST", ""},
                 {"RANDOMFILE", ""}}),
            kOK);
  ASSERT_LT(PreciseNow(), std::chrono::system_clock::from_time_t(due))
      << "the commands took too long to test the bell's time";
  const std::string next = Ask(*console, "CALENDARSCHEDULER", "GETNEXTBELLTIME");
  EXPECT_NE(next.find(R"(VALIDTIME="True")"), std::string::npos) << next;

  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "RecordingOutput: Playing") >= 1; },
                        std::chrono::seconds(40)))
      << ReadFileText(home.log());
  EXPECT_TRUE(HeardNotBefore(PreciseNow(), due)) << "the bell played before its time";
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "RecordingOutput: Finished") >= 2; },
                        std::chrono::seconds(20)))
      << ReadFileText(home.log());
  EXPECT_TRUE(HeardNotBefore(PreciseNow(), due + 2)) << "the sequence's second sound played before its time";
  const std::string log = ReadFileText(home.log());
  EXPECT_EQ(Count(log, "RecordingOutput: Playing " + home.bell().string()), 2u) << log;

  console.reset();
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}
