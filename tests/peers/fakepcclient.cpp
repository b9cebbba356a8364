/*
 * Plays the client's side of the exchange by comparing whole frames with fixed strings and joining
 * its replies as text. One framed connection carries everything and each read takes the next
 * frame, so a frame read by one method is gone for the others. NextNotPing and ReceiveFile look
 * past pings through SkipPings and share one count; the other reads hand a ping back like any
 * frame.
 */
#include "peers/fakepcclient.h"

#include <algorithm>

namespace {
const char* const kWelcomeText = R"(<DATA FORMAT="WELCOME" MACSUPPORT="TRUE">)";
const char* const kPingText = R"(<DATA COMMAND="PING">)";
const char* const kDoneText = R"(<DATA STATUS="DONE">)";
// Differs from kDoneText only by the leading space, and the comparisons are exact, so the space
// alone tells a refusal from the end of a file.
const char* const kUnavailableText = R"( <DATA STATUS="DONE">)";

// The first frame receive(wait) gives within timeout that is not a ping,
// counting the pings. The server pings on its own, so each ping must not
// start the wait afresh: the whole search has one deadline.
template <class Receive>
std::optional<std::string> SkipPings(Receive receive, std::chrono::milliseconds timeout, int& skipped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a 5000 ms timeout and a ping after 2000 ms, the next wait is about 3000 ms. Past the
    // deadline the rest is negative, so it is raised to 0.
    std::optional<std::string> frame = receive(std::max(left, std::chrono::milliseconds(0)));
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

// The id goes out only if the first frame was the welcome; otherwise nothing is sent.
bool TFakePCClient::Register(const std::string& clientId) { return ReadWelcome() && SendClientId(clientId); }

bool TFakePCClient::AnswerPing() { return client_.Send(R"(<DATA STATUS="PINGOK">)"); }

bool TFakePCClient::RequestFile(const std::string& name) {
  std::string text = R"(<DATA STATUS="FILE NOT FOUND")";
  if (!name.empty()) text += R"( FILENAME=")" + name + R"(")";
  return client_.Send(text + ">");
}

std::optional<TFakePCClient::TFileReply> TFakePCClient::ReceiveFile(std::chrono::milliseconds timeout) {
  // Read as bytes, because a code page conversion would change the file's content.
  std::optional<std::string> first =
      SkipPings([&](std::chrono::milliseconds wait) { return client_.ReceiveBytes(wait); }, timeout, pingsSkipped_);
  if (!first) return std::nullopt;
  TFileReply reply;
  if (*first == kUnavailableText) {
    reply.unavailable = true;
    return reply;
  }
  reply.bytes = std::move(*first);
  // This wait gets the whole timeout again, so the call may take up to twice as long. A ping here
  // is not skipped: it leaves doneFollowed false, and the file is still returned.
  const std::optional<std::string> done = client_.ReceiveBytes(timeout);
  reply.doneFollowed = done && *done == kDoneText;
  return reply;
}

std::optional<std::string> TFakePCClient::NextNotPing(std::chrono::milliseconds timeout) {
  return SkipPings([&](std::chrono::milliseconds wait) { return client_.Receive(wait); }, timeout, pingsSkipped_);
}
