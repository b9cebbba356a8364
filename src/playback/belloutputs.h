// The output paths a bell's sound travels besides the sound card: SIP
// destinations, Cisco zones, multicast and Polycom groups, Barionet command
// lists, PC clients, the local player service, Barix audio devices, and the
// live audio input for LIVEAUDIO bells.
//
// Bells and alert steps reach all of them through TBellOutputPaths, whose
// implementation the server host plugs in once at start-up
// (SetBellOutputPaths). TRecordingBellOutputs is the test double: it logs and
// records each call and returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pooledthread.h"
#include "playback/startgate.h"

class TThreadDB;

// The play-seconds limit of one sound, as the sound thread set it before the
// play (limittiming, soundstarttime, lsoundplaysecs).
struct TBellPlayLimit {
  bool limited = false;
  TClock::mono_point start{};  // monotonic: setting the clock never stretches a limit
  int playsecs = 0;
  // A single sound (no sequence): reaching a limit stops the whole bell;
  // in a sequence it only ends the current step.
  bool singleSound = true;
};

// The stop flag of a running bell (lstopped), shared between the bell's thread
// and whoever asks it to stop.
struct TBellStopFlag {
  std::atomic<bool> stopped{false};
  // Sets stopped, then wakes the senders waiting at the play's start gates:
  // none waits there for a start that will not come.
  void Stop();
  // A gate whose waiters Stop wakes; held weakly.
  void WakeOnStop(const std::shared_ptr<TStartGate>& gate);

 private:
  std::mutex gatesLock_;
  std::vector<std::weak_ptr<TStartGate>> gates_;
};

// How a play reaches PC clients, Barix devices and the player service when
// it is not a bell's: an alert's sounds follow the notification settings.
struct TPlayTransport {
  bool pcUseTCP = true;          // announce the file over the client's connection; else stream by UDP
  int pcUDPPort = 0;             // the UDP stream's port
  bool pcStopAfterPlay = false;  // announced clients are sent the stop once the sound is over
  bool barixUseTCP = false;      // MP3 pushed over the devices' TCP links (format 0 only)
  int barixUDPPort = 0;          // the UDP stream's port
  // The player-service path lasts as long as the sound, and a stop reaches
  // the players it started.
  bool playerServicePaced = false;
  std::string logName;  // the player-service log lines' name; empty: "SoundThread[n]"
};

// One sound of one bell, as an output path sees it: what to play, where, and
// how long the path may wait for its sender.
class TBellPlay {
 public:
  TBellPlay(int threadnum, std::string zonename, std::string soundfile, TBellPlayLimit limit,
            std::shared_ptr<TBellStopFlag> stop, std::shared_ptr<TClock> clock);

  int threadnum() const { return threadnum_; }  // the bell's slot, for log lines
  const std::string& zonename() const { return zonename_; }
  const std::string& soundfile() const { return soundfile_; }
  const TBellPlayLimit& limit() const { return limit_; }
  const std::shared_ptr<TClock>& clock() const { return clock_; }

  // The bell was asked to stop (lstopped).
  bool BellStopped() const { return stop_->stopped.load(); }
  // A wait of this play reached its limit inside a sequence.
  bool StepTimedOut() const { return stepTimeout_.load(); }
  // Set before the paths run; none: the bell settings.
  void SetTransport(const TPlayTransport& t) { transport_ = t; }
  const std::optional<TPlayTransport>& Transport() const { return transport_; }
  // The gate the senders of this play start at; none: each starts when ready.
  void SetStartGate(std::shared_ptr<TStartGate> gate) {
    if (gate) stop_->WakeOnStop(gate);
    gate_ = std::move(gate);
  }
  // A path that sends audio takes one before anything else and hands it to
  // its sender, which arrives just before its first packet; null without a
  // gate. A bell stopped before its sender arrives starts nothing there.
  std::shared_ptr<TStartTicket> StartTicket() const {
    return gate_ ? std::make_shared<TStartTicket>(gate_, [stop = stop_] { return stop->stopped.load(); }) : nullptr;
  }
  // A path could not go on and gives the play up: the other paths stop
  // waiting and the play ends without its end-of-play wait.
  void Abandon() { abandoned_.store(true); }
  bool Abandoned() const { return abandoned_.load(); }
  // Any of the three: every wait of a path ends on it.
  bool Stopped() const { return BellStopped() || StepTimedOut() || Abandoned(); }
  // Whole seconds since the limited play started (0 before it).
  int ElapsedSeconds() const;
  // True once the limit plus extraSeconds has been passed (elapsed greater
  // than it); false when the play has no limit. On passing it stops the bell
  // (single sound) or marks the step timed out (sequence).
  bool LimitPassed(int extraSeconds);
  // How long until LimitPassed(extraSeconds) turns true; `cap` when the play
  // has no limit or it is further off.
  std::chrono::milliseconds UntilLimit(int extraSeconds, std::chrono::milliseconds cap) const;
  // Sleeps on the clock; false when the play was stopped before or meanwhile.
  bool Nap(std::chrono::milliseconds d) const;
  // Naps of `poll` until done() or Stopped(); with checkLimit the wait also
  // ends once LimitPassed(extraSeconds). True when done() ended it.
  template <class F>
  bool WaitFor(F&& done, std::chrono::milliseconds poll, bool checkLimit = false, int extraSeconds = 0) {
    for (;;) {
      if (done()) return true;
      if (Stopped()) return false;
      if (checkLimit && LimitPassed(extraSeconds)) return false;
      Nap(poll);
    }
  }

 private:
  int threadnum_;
  std::string zonename_;
  std::string soundfile_;
  TBellPlayLimit limit_;
  std::shared_ptr<TBellStopFlag> stop_;
  std::shared_ptr<TClock> clock_;
  std::atomic<bool> stepTimeout_{false};
  std::atomic<bool> abandoned_{false};
  std::optional<TPlayTransport> transport_;
  std::shared_ptr<TStartGate> gate_;
};

// The multicast group a LIVEAUDIO bell streams the audio input to (a row of
// table multicast).
struct TLiveAudioGroup {
  std::string host;         // ipaddress
  int port = 0;             // multicastport
  std::string interfaceip;
  int ttl = 0;
  int multicasttype = 0;
  int polycomchannel = 0;
};

// A running live-input stream; Stop() ends it and waits for its end.
class TLiveAudioStream {
 public:
  virtual ~TLiveAudioStream() = default;
  virtual void Stop() = 0;
};

class TBellOutputPaths {
 public:
  virtual ~TBellOutputPaths() = default;

  // Hands the sound to the SIP destination manager as a call to extension
  // (zoneCode sent as DTMF) and returns once the call has ended, the bell was
  // stopped or the limit (+2 s) passed. Throws when the extension cannot be
  // called; the bell logs it and goes on with the other paths.
  virtual void PlaySIPDestination(TBellPlay& play, const std::string& extension, const std::string& zoneCode) = 0;
  // Cisco zones (names of table ciscozone): returns when their senders end
  // (limit +0 s).
  virtual void PlayCiscoZones(TBellPlay& play, const std::vector<std::string>& ciscoZones) = 0;
  // Multicast and Polycom groups (names of table multicast): returns when the
  // sender ends (limit +1 s).
  virtual void PlayMulticast(TBellPlay& play, const std::vector<std::string>& groups) = 0;
  // Sends a Barionet command list to the Barix devices among the players and
  // returns when it was sent.
  virtual void SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                                const std::string& commandList) = 0;
  // The PC clients among the players: returns when the clients' play ends.
  virtual void PlayToPCClients(TBellPlay& play, const std::vector<std::string>& players) = 0;
  // The local player service's players among the players: returns when the
  // service has taken the requests.
  virtual void PlayToPlayerService(TBellPlay& play, const std::vector<std::string>& players) = 0;
  // The Barix audio devices among the players: returns when their streams
  // end. Gives the Barix device list indexes of the devices streamed by TCP,
  // whose links the bell closes once it is over.
  virtual std::vector<int> PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) = 0;
  // Closes the TCP links of those Barix devices.
  virtual void CloseBarixLinks(int threadnum, const std::vector<int>& devices) = 0;
  // Starts streaming the live audio input to the group.
  virtual std::unique_ptr<TLiveAudioStream> StartLiveAudio(int threadnum, const TLiveAudioGroup& group) = 0;
};

enum class TBellPath {
  SIPDestination,
  CiscoZones,
  Multicast,
  BarixCommand,
  PCClients,
  PlayerService,
  Barix,
  CloseBarixLinks,
  LiveAudioStart,
  LiveAudioStop,
};
const char* BellPathName(TBellPath path);

// One call the stand-in saw.
struct TBellOutputCall {
  TBellPath path{};
  int threadnum = 0;
  std::string zonename;
  std::string soundfile;
  std::vector<std::string> targets;  // groups, zones, players, extension, devices
  std::string detail;                // SIP zone code, command list, live group "host:port"
  TClock::time_point at{};
};

// The test double: logs each call ("SoundThread[n]: ..."), keeps the latest
// kMaxCalls of them, and returns at once (a SIP destination is still handed
// to a running SIP destination manager).
class TRecordingBellOutputs : public TBellOutputPaths {
 public:
  static constexpr std::size_t kMaxCalls = 1000;

  void PlaySIPDestination(TBellPlay& play, const std::string& extension, const std::string& zoneCode) override;
  void PlayCiscoZones(TBellPlay& play, const std::vector<std::string>& ciscoZones) override;
  void PlayMulticast(TBellPlay& play, const std::vector<std::string>& groups) override;
  void SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                        const std::string& commandList) override;
  void PlayToPCClients(TBellPlay& play, const std::vector<std::string>& players) override;
  void PlayToPlayerService(TBellPlay& play, const std::vector<std::string>& players) override;
  std::vector<int> PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) override;
  void CloseBarixLinks(int threadnum, const std::vector<int>& devices) override;
  std::unique_ptr<TLiveAudioStream> StartLiveAudio(int threadnum, const TLiveAudioGroup& group) override;

  std::vector<TBellOutputCall> Calls() const;
  void ClearCalls();

 private:
  void Record(TBellOutputCall call);
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<TBellOutputCall>> calls_ = std::make_shared<std::deque<TBellOutputCall>>();
};

// The SIP hand-off itself: waits for the manager to be idle, hands it the
// call under SIPDestRequestLock, waits while the call is in progress, and on
// a stop or a timed-out step asks the manager to hang up. Does nothing without
// a running manager.
void HandOffToSIPDest(TBellPlay& play, const std::string& extension, const std::string& zoneCode);

// The paths every bell and alert step uses: the one SetBellOutputPaths gave.
// Before any is plugged in (and after null), a play reaches no network
// output and each path it would use logs that it was skipped.
std::shared_ptr<TBellOutputPaths> GetBellOutputPaths();
void SetBellOutputPaths(std::shared_ptr<TBellOutputPaths> paths);

// The players of one play by the path that reaches them: "CISCO:" and
// "MCAST:" entries lose their prefix; everything else is a plain player
// (Barix devices, PC clients, player-service players, ...). The targets of a
// play are a set: a name listed twice (a device in two zones of one play)
// is kept once, at its first place.
struct TZonePlayersByPath {
  std::vector<std::string> cisco;
  std::vector<std::string> mcast;
  std::vector<std::string> plain;

  void Add(const std::string& player);
};
TZonePlayersByPath SplitZonePlayers(const std::vector<std::string>& players);
// Every playername of the zone, in table order; false when the query failed.
bool ReadZonePlayerNames(TThreadDB& db, int zoneid, std::vector<std::string>& players);

// Runs one sound's output paths. Every sender is started before any is
// waited for, and each path call returns only once its output has ended, so
// a launched path runs on a thread of its own. A path that throws ends only
// that path: failLog gets ": <path> output failed[: <what>]". Join (or the
// destructor) waits for every launched path.
class TBellPathRunner {
 public:
  using TFailLog = std::function<void(const std::string& text)>;
  explicit TBellPathRunner(TFailLog failLog);
  ~TBellPathRunner();
  TBellPathRunner(const TBellPathRunner&) = delete;
  TBellPathRunner& operator=(const TBellPathRunner&) = delete;

  // Throws when the thread cannot be made.
  void Launch(TBellPath path, std::function<void()> body);
  // On the calling thread, with the same guard.
  void Run(TBellPath path, const std::function<void()>& body) const;
  void Join();

 private:
  TFailLog failLog_;
  std::vector<TPooledThread> running_;
};
