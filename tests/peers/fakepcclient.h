// A PC client as the PC client server sees it: it reads the welcome,
// registers with its client id, answers pings, takes play and stop requests
// and asks for a file it lacks. Frames are read and written by the shared
// framed test client, never by the server's own framing code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "peers/framedclient.h"

class TFakePCClient {
 public:
  static constexpr std::chrono::milliseconds kWait = TFramedTestClient::kDefaultWait;

  // Connects to 127.0.0.1:port, from localAddress when given (e.g.
  // "127.0.0.2", so the server sees a different client address).
  explicit TFakePCClient(uint16_t port, const std::string& localAddress = "");

  // Reads the first frame and tells whether it is the welcome.
  bool ReadWelcome(std::chrono::milliseconds timeout = kWait);
  // The welcome response a PC client sends: <DATA CLIENTID="id">.
  bool SendClientId(const std::string& clientId);
  // ReadWelcome, then SendClientId.
  bool Register(const std::string& clientId);

  // What a client says back to a ping; the server needs no answer to it.
  bool AnswerPing();
  // The client lacks the file it was told to play. With a name, it names the
  // file it wants (FILENAME attribute); without, it asks for the offered one.
  bool RequestFile(const std::string& name = "");

  struct TFileReply {
    bool unavailable = false;  // the server answered " <DATA STATUS="DONE">"
    std::string bytes;         // the file, when it came
    bool doneFollowed = false; // "<DATA STATUS="DONE">" came right after the file
  };
  // The server's answer to RequestFile; nullopt when nothing came in time.
  std::optional<TFileReply> ReceiveFile(std::chrono::milliseconds timeout = kWait);

  // The next frame as text; nullopt when none came whole in time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = kWait) { return client_.Receive(timeout); }
  // The next frame that is not a ping; pings on the way are counted.
  std::optional<std::string> NextNotPing(std::chrono::milliseconds timeout = kWait);
  int PingsSkipped() const { return pingsSkipped_; }

  TFramedTestClient& Raw() { return client_; }
  void Close() { client_.Close(); }

 private:
  TFramedTestClient client_;
  int pingsSkipped_ = 0;
};
