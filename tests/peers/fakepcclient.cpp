#include "peers/fakepcclient.h"

namespace {
const char* const kWelcomeText = R"(<DATA FORMAT="WELCOME" MACSUPPORT="TRUE">)";
const char* const kPingText = R"(<DATA COMMAND="PING">)";
const char* const kDoneText = R"(<DATA STATUS="DONE">)";
const char* const kUnavailableText = R"( <DATA STATUS="DONE">)";

// The first frame receive() gives that is not a ping, counting the pings.
template <class Receive>
std::optional<std::string> SkipPings(Receive receive, int& skipped) {
  for (;;) {
    std::optional<std::string> frame = receive();
    if (!frame || *frame != kPingText) return frame;
    ++skipped;
  }
}
}  // namespace

TFakePCClient::TFakePCClient(uint16_t port, const std::string& localAddress) : client_(port, localAddress) {}

bool TFakePCClient::ReadWelcome(std::chrono::milliseconds timeout) {
  const std::optional<std::string> text = client_.Receive(timeout);
  return text && *text == kWelcomeText;
}

bool TFakePCClient::SendClientId(const std::string& clientId) {
  return client_.Send(R"(<DATA CLIENTID=")" + clientId + R"(">)");
}

bool TFakePCClient::Register(const std::string& clientId) { return ReadWelcome() && SendClientId(clientId); }

bool TFakePCClient::AnswerPing() { return client_.Send(R"(<DATA STATUS="PINGOK">)"); }

bool TFakePCClient::RequestFile(const std::string& name) {
  std::string text = R"(<DATA STATUS="FILE NOT FOUND")";
  if (!name.empty()) text += R"( FILENAME=")" + name + R"(")";
  return client_.Send(text + ">");
}

std::optional<TFakePCClient::TFileReply> TFakePCClient::ReceiveFile(std::chrono::milliseconds timeout) {
  std::optional<std::string> first = SkipPings([&] { return client_.ReceiveBytes(timeout); }, pingsSkipped_);
  if (!first) return std::nullopt;
  TFileReply reply;
  if (*first == kUnavailableText) {
    reply.unavailable = true;
    return reply;
  }
  reply.bytes = std::move(*first);
  const std::optional<std::string> done = client_.ReceiveBytes(timeout);
  reply.doneFollowed = done && *done == kDoneText;
  return reply;
}

std::optional<std::string> TFakePCClient::NextNotPing(std::chrono::milliseconds timeout) {
  return SkipPings([&] { return client_.Receive(timeout); }, pingsSkipped_);
}
