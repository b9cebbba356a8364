// Real SIP peers for end-to-end tests on loopback: kamailio as the site's
// digest registrar and proxy, baresip as a phone driven over its control
// socket, and a GStreamer pipeline as a zone's speaker. Each runs in its own process group with its configuration written
// into the test's folder, dies with the test process, and is stopped by its
// own id only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct TSipAccount {
  std::string user, password;
};

struct TKamailioOptions {
  // Stays in the dialogs of the calls it relays (Record-Route), so their
  // in-dialog requests pass through it.
  bool recordRoute = false;
  // An edge proxy in front of the site's own ("host:port"): it registers
  // and challenges nobody and relays every new request there.
  std::string forwardTo;
  // Serves phones behind NAT routers as sites set it up: a binding is where
  // its REGISTER came from, calls are record-routed, the Contact of a
  // request or answer carries the address it came from, and in-dialog
  // requests sent along the route go there; an INVITE that reaches nobody
  // fails after a few seconds.
  bool natRouting = false;
};

class TKamailio {
 public:
  static bool Available();
  // A registrar and proxy on address:port with digest realm `address`; the
  // users may register and call. Record-routing off: in-dialog requests go
  // straight between the phones. Throws std::runtime_error when the
  // configuration is refused or the process does not come up.
  TKamailio(const std::filesystem::path& folder, const std::string& address, uint16_t port,
            const std::vector<TSipAccount>& users, const TKamailioOptions& options = {});
  ~TKamailio();
  TKamailio(const TKamailio&) = delete;
  TKamailio& operator=(const TKamailio&) = delete;
  // True once the AOR has a binding (asked over the control socket).
  bool Registered(const std::string& user) const;
  // How many bindings (Contacts) the AOR has now.
  size_t Bindings(const std::string& user) const;
  // How many requests of the method it received from address (its log
  // names each request it reads).
  size_t Received(const std::string& method, const std::string& from) const;
  std::string Log() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

class TBaresip {
 public:
  static bool Available();
  // A phone of account user on address (SIP on sipPort, control on
  // ctrlPort), registering at registrar ("host:port"); it plays wav into
  // every call, and with video offers a (fake) camera's stream as well;
  // its From carries display as its name when one is given.
  // Throws std::runtime_error when it does not come up.
  TBaresip(const std::filesystem::path& folder, const std::string& address, uint16_t sipPort, uint16_t ctrlPort,
           const TSipAccount& account, const std::string& registrar, const std::filesystem::path& wav,
           bool video = false, const std::string& display = "");
  ~TBaresip();
  TBaresip(const TBaresip&) = delete;
  TBaresip& operator=(const TBaresip&) = delete;

  // Sends a control command ("dial", "hangup", "hold", "resume", "sndcode",
  // "video_dir").
  void Command(const std::string& command, const std::string& params = "");
  // Waits (real time) for an event of the type ("CALL_ESTABLISHED",
  // "CALL_CLOSED", ...) counted from index `from`; its JSON text, or "".
  std::string WaitEvent(const std::string& type, size_t from = 0,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t EventCount() const;
  std::string Log() const;

 private:
  void ReadEvents();
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int ctrl_ = -1;
  int token_ = 0;
  std::atomic<bool> quit_{false};
  mutable std::mutex lock_;
  std::vector<std::string> events_;
  std::thread reader_;
};

// A zone speaker as real ones are: RTP PCMU on port (every address) through
// a 200 ms jitter buffer that drops late packets and what overflows it
// (playing starts 100 ms after the first packet), decoded and written to a
// WAV file, which is what a listener would hear. The pipeline runs at
// real-time priority where allowed, as on a device of its own.
class TJitterBufferedSpeaker {
 public:
  static bool Available();
  // Throws std::runtime_error when the pipeline does not come up and bind.
  TJitterBufferedSpeaker(const std::filesystem::path& folder, uint16_t port);
  ~TJitterBufferedSpeaker();
  TJitterBufferedSpeaker(const TJitterBufferedSpeaker&) = delete;
  TJitterBufferedSpeaker& operator=(const TJitterBufferedSpeaker&) = delete;

  // Ends the stream as an interrupted pipeline does (its end passes through
  // every element, so the buffer plays out and the WAV header is final) and
  // returns the samples it played; nullopt when it did not end cleanly or
  // the WAV file is not whole (Log says why).
  std::optional<std::vector<int16_t>> Finish();
  std::string Log() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};
