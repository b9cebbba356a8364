#include "peers/fakepcclient.h"

namespace {
const char* const kWelcomeText = R"(<DATA FORMAT="WELCOME" MACSUPPORT="TRUE">)";
const char* const kPingText = R"(<DATA COMMAND="PING">)";
const char* const kDoneText = R"(<DATA STATUS="DONE">)";
const char* const kUnavailableText = R"( <DATA STATUS="DONE">)";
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
  std::optional<std::string> first;
  for (;;) {
    first = client_.ReceiveBytes(timeout);
    if (!first) return std::nullopt;
    if (*first != kPingText) break;
    ++pingsSkipped_;
  }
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
  for (;;) {
    std::optional<std::string> text = client_.Receive(timeout);
    if (!text || *text != kPingText) return text;
    ++pingsSkipped_;
  }
}
