// The real program driven by two remote consoles over its web app server: a
// sign test that shows its message for an hour holds neither a second sign
// test, nor another console's device commands, nor the program's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "peers/programrunner.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// Far below the hour the sign test shows its message: an answer within it
// never waited for the display time.
constexpr std::chrono::milliseconds kAnswerWait{10000};
// The program's stop has nothing to wait for but its own workers.
constexpr std::chrono::milliseconds kStopBound{20000};

TXmlAttrs SignTest(const std::string& text) {
  return {{"PLAYERIP", "127.0.25.1"}, {"COLOR", "1"},   {"FONT", "2"},  {"SPEED", "3"},
          {"INMODE", "4"},            {"OUTMODE", "5"}, {"PAUSE", "6"}, {"TEXT", text},
          {"DISPLAYLIFE", "3600"},    {"WORDWRAP", "True"}};
}

std::string SignMessage(const std::string& text, bool in) {
  TSTechMessage m;
  m.color = 1;
  m.font = 2;
  m.speed = 3;
  m.inmode = 4;
  m.outmode = 5;
  m.pause = 6;
  m.text = text;
  m.wordwrap = true;
  return BuildSTechMessage(m, in);
}

}  // namespace

TEST(DeviceCommandsProgram, AnHourLongSignTestHoldsNoOtherCommandNorTheStop) {
  TTempAppDir home;
  const uint16_t port = FreeLoopbackPort();
  WriteFileText(home.path() / "TollHarbinger.ini",
                "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(port) + "\n");
  TUdpSocket sign;
  sign.Bind("127.0.25.1", 3001);
  auto next = [&] {
    const std::optional<TDatagram> d = sign.ReceiveFrom(4096, kAnswerWait);
    return d ? d->data : std::string("<nothing>");
  };

  TProgramRunner program(home.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
  std::unique_ptr<TFramedTestClient> first = ConnectConsole(port);
  ASSERT_NE(first, nullptr);
  std::unique_ptr<TFramedTestClient> second = ConnectConsole(port);
  ASSERT_NE(second, nullptr);
  auto ask = [](TFramedTestClient& c, const std::string& command, const TXmlAttrs& params) {
    if (!c.Send(AppRequest("DEVICEMANAGER", command, params))) return std::string("<not sent>");
    return c.Receive(kAnswerWait).value_or("<no answer in time>");
  };

  EXPECT_EQ(ask(*first, "TESTSTECH", SignTest("Fire drill")),
            AppReply("DEVICEMANAGER", "TESTSTECH", R"(<STATUS OSTATUS="0"></STATUS>)"));
  EXPECT_EQ(next(), SignMessage("Fire drill", true));
  EXPECT_EQ(ask(*first, "TESTSTECH", SignTest("Lunch")),
            AppReply("DEVICEMANAGER", "TESTSTECH", R"(<STATUS OSTATUS="0"></STATUS>)"));
  EXPECT_EQ(ask(*second, "LISTBARIXCLIENTS", {}), AppReply("DEVICEMANAGER", "LISTBARIXCLIENTS", "<COUNT>0</COUNT>"));
  // The newer test took the older message off the sign before showing its own.
  EXPECT_EQ(next(), SignMessage("Fire drill", false));
  EXPECT_EQ(next(), SignMessage("Lunch", true));

  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(kStopBound), 0);
  EXPECT_EQ(next(), SignMessage("Lunch", false)) << "the stop takes the message off the sign";
}
