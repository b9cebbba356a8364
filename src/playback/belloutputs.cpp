/*
 * Carries a bell's sound to its network outputs and bounds how long each may wait. A TBellPlay
 * goes to every path call; its waits poll the shared stop flag, and LimitPassed turns elapsed time
 * into a bell stop or a timed-out step. TBellPathRunner gives each launched path a thread and
 * turns its exceptions into log lines. The path implementation sits in one process-wide reference,
 * which falls back to one that only logs skips. The recording implementation keeps a bounded call
 * list and really acts only for SIP, through HandOffToSIPDest.
 */
#include "playback/belloutputs.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/realtime.h"
#include "platform/sharedref.h"
#include "playback/sipservices.h"

using namespace std::chrono_literals;

// A null stop flag is replaced by one of the play's own and a null clock by GetClock(), because
// the other methods dereference both unchecked.
TBellPlay::TBellPlay(int threadnum, std::string zonename, std::string soundfile, TBellPlayLimit limit,
                     std::shared_ptr<TBellStopFlag> stop, std::shared_ptr<TClock> clock)
    : threadnum_(threadnum),
      zonename_(std::move(zonename)),
      soundfile_(std::move(soundfile)),
      limit_(limit),
      stop_(stop ? std::move(stop) : std::make_shared<TBellStopFlag>()),
      clock_(clock ? std::move(clock) : GetClock()) {}

void TBellStopFlag::Stop() {
  // The flag goes up before any gate is woken, so a sender that wakes and looks at it finds the
  // stop.
  stopped.store(true);
  // Strong references are gathered under the lock and woken after it is released: the gates stay
  // alive meanwhile, and Wake never runs with gatesLock_ held.
  std::vector<std::shared_ptr<TStartGate>> gates;
  {
    std::lock_guard<std::mutex> g(gatesLock_);
    for (const auto& weak : gates_)
      if (auto gate = weak.lock()) gates.push_back(std::move(gate));
  }
  for (const auto& gate : gates) gate->Wake();
}

void TBellStopFlag::WakeOnStop(const std::shared_ptr<TStartGate>& gate) {
  std::lock_guard<std::mutex> g(gatesLock_);
  // A sequence gives each of its plays a gate: the ended ones go.
  std::erase_if(gates_, [](const std::weak_ptr<TStartGate>& weak) { return weak.expired(); });
  gates_.push_back(gate);
}

int TBellPlay::ElapsedSeconds() const {
  const auto elapsed = clock_->MonoNow() - limit_.start;
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  // Truncates to whole seconds: 12.9 s counts as 12.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Not a pure query: passing the limit changes the play's state. The comparison is strict and in
// whole seconds, so with playsecs 10 and extraSeconds 2 an elapsed 12.9 s is still within the
// limit and 13.0 s is past it.
bool TBellPlay::LimitPassed(int extraSeconds) {
  if (!limit_.limited) return false;
  if (ElapsedSeconds() <= limit_.playsecs + extraSeconds) return false;
  if (limit_.singleSound)
    stop_->Stop();
  else
    stepTimeout_.store(true);
  return true;
}

std::chrono::milliseconds TBellPlay::UntilLimit(int extraSeconds, std::chrono::milliseconds cap) const {
  // Must match LimitPassed's rule: playsecs 10 and extraSeconds 2 give start + 13 s, the first
  // moment at which the whole seconds exceed 12.
  if (!limit_.limited) return cap;
  // Passed once the whole seconds elapsed exceed playsecs + extraSeconds.
  const TClock::mono_point at = limit_.start + std::chrono::seconds(limit_.playsecs + extraSeconds + 1);
  // Rounded up, so that a sleep of this length does not end a fraction of a millisecond before the
  // limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - clock_->MonoNow());
  // A limit already passed still gives 1 ms, which keeps a loop sleeping on this value from
  // spinning. std::clamp needs cap to be at least 1 ms.
  return std::clamp(left, std::chrono::milliseconds(1), cap);
}

// Only a stop request cuts a nap short: a timed-out step still lets a path
// finish the waits that end its sender cleanly.
bool TBellPlay::Nap(std::chrono::milliseconds d) const {
  return clock_->SleepFor(d, [this] { return BellStopped(); });
}

const char* BellPathName(TBellPath path) {
  switch (path) {
    case TBellPath::SIPDestination: return "SIPDestination";
    case TBellPath::CiscoZones: return "CiscoZones";
    case TBellPath::Multicast: return "Multicast";
    case TBellPath::BarixCommand: return "BarixCommand";
    case TBellPath::PCClients: return "PCClients";
    case TBellPath::PlayerService: return "PlayerService";
    case TBellPath::Barix: return "Barix";
    case TBellPath::CloseBarixLinks: return "CloseBarixLinks";
    case TBellPath::LiveAudioStart: return "LiveAudioStart";
    case TBellPath::LiveAudioStop: return "LiveAudioStop";
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new path lacks its case.
  return "?";
}

// "CISCO:Hall" goes to cisco as "Hall". The size test sends a bare "CISCO:" to plain, so no empty
// zone or group name arises from a prefix. Duplicates are looked for after the prefix is cut and
// within one list, so "CISCO:Hall" and "Hall" are both kept.
void TZonePlayersByPath::Add(const std::string& p) {
  auto once = [](std::vector<std::string>& list, std::string name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
  };
  if (p.size() > 6 && p.rfind("CISCO:", 0) == 0)
    once(cisco, p.substr(6));
  else if (p.size() > 6 && p.rfind("MCAST:", 0) == 0)
    once(mcast, p.substr(6));
  else
    once(plain, p);
}

TZonePlayersByPath SplitZonePlayers(const std::vector<std::string>& players) {
  TZonePlayersByPath split;
  for (const std::string& p : players) split.Add(p);
  return split;
}

// Appends to players without clearing it, so several zones can be gathered in one list; a failed
// query leaves it as it was.
bool ReadZonePlayerNames(TThreadDB& db, int zoneid, std::vector<std::string>& players) {
  TQuery q("select playername from zoneplayer where zoneid=:zoneid order by rowid");
  q.Bind("zoneid", zoneid);
  if (!db.DBRunQuery(q)) return false;
  for (; !q.Eof(); q.Next()) players.push_back(q.FieldByName("playername").AsString());
  return true;
}

TBellPathRunner::TBellPathRunner(TFailLog failLog) : failLog_(std::move(failLog)) {}

// The launched threads use this object's failLog_, so it must not go before they have ended.
TBellPathRunner::~TBellPathRunner() { Join(); }

void TBellPathRunner::Launch(TBellPath path, std::function<void()> body) {
  // The init-capture reads the real-time group on the launching thread; read inside the body it
  // would be the new thread's own.
  running_.emplace_back([this, path, body = std::move(body), group = CurrentRealtimeGroup()] {
    const TRealtimeGroupScope member(group);
    // A path prepares and starts its senders as the bell's thread does.
    RequestRealtimeScheduling("SoundThread");
    Run(path, body);
  });
}

// Launched paths come through here on their own threads, so failLog_ can be called by several at
// once and must allow it. An exception thrown by failLog_ itself is not caught.
void TBellPathRunner::Run(TBellPath path, const std::function<void()>& body) const {
  try {
    body();
  } catch (const std::exception& e) {
    failLog_(": " + std::string(BellPathName(path)) + " output failed: " + e.what());
  } catch (...) {
    failLog_(": " + std::string(BellPathName(path)) + " output failed");
  }
}

void TBellPathRunner::Join() {
  for (TPooledThread& t : running_) t.join();
  // Emptied so that a second Join, such as the destructor's, finds no thread to join again.
  // Nothing locks running_: Launch and Join must not overlap.
  running_.clear();
}

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string Prefix(int threadnum) { return "SoundThread[" + std::to_string(threadnum) + "]: "; }

TBellOutputCall CallOf(TBellPath path, const TBellPlay& play, std::vector<std::string> targets,
                       std::string detail = {}) {
  TBellOutputCall c;
  c.path = path;
  c.threadnum = play.threadnum();
  c.zonename = play.zonename();
  c.soundfile = play.soundfile();
  c.targets = std::move(targets);
  c.detail = std::move(detail);
  // The time comes from the play's own clock, which may differ from GetClock().
  c.at = play.clock()->Now();
  return c;
}

// For slot 3 and two groups the line reads "SoundThread[3]: No Multicast sender; recorded a.wav to
// A, B", with any detail in brackets at the end.
void LogStandIn(const TBellOutputCall& c) {
  WriteLog(Prefix(c.threadnum) + "No " + BellPathName(c.path) + " sender; recorded " +
           (c.soundfile.empty() ? std::string("stop") : c.soundfile) + " to " + Joined(c.targets) +
           (c.detail.empty() ? std::string() : " (" + c.detail + ")"));
}

// The stand-in's live stream: records its stop once.
class TRecordedLiveStream : public TLiveAudioStream {
 public:
  TRecordedLiveStream(std::function<void()> onStop) : onStop_(std::move(onStop)) {}
  // A stream dropped without Stop still records its end.
  ~TRecordedLiveStream() override { Stop(); }
  void Stop() override {
    // The callback is taken out before it runs, so a second Stop, or the destructor after Stop,
    // finds it empty and records nothing.
    if (onStop_) std::exchange(onStop_, nullptr)();
  }

 private:
  std::function<void()> onStop_;
};

}  // namespace

void TRecordingBellOutputs::Record(TBellOutputCall call) {
  // Logged before the lock is taken, so a slow log does not hold up other callers. The 1001st call
  // then pushes out the oldest.
  LogStandIn(call);
  std::lock_guard<std::mutex> g(*lock_);
  calls_->push_back(std::move(call));
  while (calls_->size() > kMaxCalls) calls_->pop_front();
}

std::vector<TBellOutputCall> TRecordingBellOutputs::Calls() const {
  std::lock_guard<std::mutex> g(*lock_);
  return {calls_->begin(), calls_->end()};
}

void TRecordingBellOutputs::ClearCalls() {
  std::lock_guard<std::mutex> g(*lock_);
  calls_->clear();
}

void TRecordingBellOutputs::PlaySIPDestination(TBellPlay& play, const std::string& extension,
                                               const std::string& zoneCode) {
  // Recorded before the hand-off, which can block until the call ends, so Calls() shows it while
  // it is still in progress.
  Record(CallOf(TBellPath::SIPDestination, play, {extension}, zoneCode));
  HandOffToSIPDest(play, extension, zoneCode);
}

void TRecordingBellOutputs::PlayCiscoZones(TBellPlay& play, const std::vector<std::string>& ciscoZones) {
  Record(CallOf(TBellPath::CiscoZones, play, ciscoZones));
}

void TRecordingBellOutputs::PlayMulticast(TBellPlay& play, const std::vector<std::string>& groups) {
  Record(CallOf(TBellPath::Multicast, play, groups));
}

void TRecordingBellOutputs::SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                                             const std::string& commandList) {
  Record(CallOf(TBellPath::BarixCommand, play, players, commandList));
}

void TRecordingBellOutputs::PlayToPCClients(TBellPlay& play, const std::vector<std::string>& players) {
  Record(CallOf(TBellPath::PCClients, play, players));
}

void TRecordingBellOutputs::PlayToPlayerService(TBellPlay& play, const std::vector<std::string>& players) {
  Record(CallOf(TBellPath::PlayerService, play, players));
}

std::vector<int> TRecordingBellOutputs::PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) {
  Record(CallOf(TBellPath::Barix, play, players));
  // No device was streamed by TCP, so the caller gets no links to close.
  return {};
}

void TRecordingBellOutputs::CloseBarixLinks(int threadnum, const std::vector<int>& devices) {
  TBellOutputCall c;
  c.path = TBellPath::CloseBarixLinks;
  c.threadnum = threadnum;
  for (int d : devices) c.targets.push_back(std::to_string(d));
  c.at = GetClock()->Now();
  Record(std::move(c));
}

std::unique_ptr<TLiveAudioStream> TRecordingBellOutputs::StartLiveAudio(int threadnum, const TLiveAudioGroup& group) {
  TBellOutputCall c;
  c.path = TBellPath::LiveAudioStart;
  c.threadnum = threadnum;
  c.targets = {group.host + ":" + std::to_string(group.port)};
  c.detail = "interface " + group.interfaceip + " ttl " + std::to_string(group.ttl) + " type " +
             std::to_string(group.multicasttype) + " channel " + std::to_string(group.polycomchannel);
  c.at = GetClock()->Now();
  // Passed as a copy, since the stop callback below reuses c for its own entry.
  Record(c);
  // The stream may be stopped after this object is gone: it keeps the list.
  auto lock = lock_;
  auto calls = calls_;
  // Does Record's work on the captured list instead of calling Record, which would need this
  // object. It is mutable because it turns the start's entry into the stop's, keeping thread and
  // target.
  return std::make_unique<TRecordedLiveStream>([lock, calls, c]() mutable {
    c.path = TBellPath::LiveAudioStop;
    c.detail.clear();
    c.at = GetClock()->Now();
    LogStandIn(c);
    std::lock_guard<std::mutex> g(*lock);
    calls->push_back(std::move(c));
    while (calls->size() > kMaxCalls) calls->pop_front();
  });
}

void HandOffToSIPDest(TBellPlay& play, const std::string& extension, const std::string& zoneCode) {
  const std::shared_ptr<TSIPDestRequestFields> manager = SIPDestManager();
  if (!manager) return;

  // A bell stopped before its call was handed over places none: the manager
  // might take the request after the hang-up below and play it to the end.
  if (play.BellStopped()) return;
  TSIPDestCallRequest request;
  request.sendsoundfile = play.soundfile();
  request.sendextension = extension;
  request.sendzone = zoneCode;
  request.playincomingaudio = false;
  const TSIPDestRequestFields::TTicket ticket = manager->RequestCall(request);
  // Without a ticket there is no request to wait for or withdraw.
  if (ticket == 0) return;
  // Until the manager has taken it, IsExtensionPlaying tells of an earlier
  // call (or none) and not of ours.
  play.WaitFor([&] { return manager->Taken(ticket); }, 20ms);
  // The wait may have ended on a stop. A request withdrawn in time needs no hang-up; if
  // withdrawing fails because the manager took it meanwhile, the code goes on and treats it as a
  // placed call.
  if (!manager->Taken(ticket) && manager->WithdrawRequest(ticket)) return;

  if (!play.BellStopped()) {
    // Gives the call a moment to show as playing; an idle answer at the first poll would end the
    // wait at once.
    play.Nap(100ms);
    while (!play.Stopped() && manager->IsExtensionPlaying(extension)) {
      play.Nap(50ms);
      // Passing the limit sets the bell's stop or the step's timeout, and either one leads into
      // the hang-up below. With playsecs 10 that is at 13 s.
      if (play.LimitPassed(2)) break;
    }
  }

  if (play.BellStopped() || play.StepTimedOut()) {
    manager->RequestStopTest(extension);
    // Counts the naps of both loops below. If the extension is idle after 30 naps, 70 more follow,
    // making 100 x 50 ms = 5 s since the hang-up request; a stopped bell skips both loops.
    int naps = 0;
    while (!play.BellStopped() && manager->IsExtensionPlaying(extension)) {
      play.Nap(50ms);
      ++naps;
    }
    // After a timed-out step the next step's call must not find the sending
    // extension still hanging up.
    if (play.StepTimedOut())
      while (!play.BellStopped() && naps < 100) {
        play.Nap(50ms);
        ++naps;
      }
  }
}

namespace {

// What a play reaches while no paths are plugged in: nothing, and it says so.
class TUnpluggedBellOutputs final : public TBellOutputPaths {
 public:
  void PlaySIPDestination(TBellPlay& play, const std::string&, const std::string&) override {
    Skipped(play.threadnum(), TBellPath::SIPDestination);
  }
  void PlayCiscoZones(TBellPlay& play, const std::vector<std::string>&) override {
    Skipped(play.threadnum(), TBellPath::CiscoZones);
  }
  void PlayMulticast(TBellPlay& play, const std::vector<std::string>&) override {
    Skipped(play.threadnum(), TBellPath::Multicast);
  }
  void SendBarixCommand(TBellPlay& play, const std::vector<std::string>&, const std::string&) override {
    Skipped(play.threadnum(), TBellPath::BarixCommand);
  }
  void PlayToPCClients(TBellPlay& play, const std::vector<std::string>&) override {
    Skipped(play.threadnum(), TBellPath::PCClients);
  }
  void PlayToPlayerService(TBellPlay& play, const std::vector<std::string>&) override {
    Skipped(play.threadnum(), TBellPath::PlayerService);
  }
  std::vector<int> PlayToBarix(TBellPlay& play, const std::vector<std::string>&) override {
    Skipped(play.threadnum(), TBellPath::Barix);
    return {};
  }
  // Silent, as PlayToBarix above never gives a device whose link would need closing.
  void CloseBarixLinks(int, const std::vector<int>&) override {}
  std::unique_ptr<TLiveAudioStream> StartLiveAudio(int threadnum, const TLiveAudioGroup&) override {
    Skipped(threadnum, TBellPath::LiveAudioStart);
    // Callers must be ready for a null stream.
    return nullptr;
  }

 private:
  static void Skipped(int threadnum, TBellPath path) {
    WriteLog(Prefix(threadnum) + "No output paths; " + BellPathName(path) + " output skipped");
  }
};

TSharedRef<TBellOutputPaths> gPaths;

}  // namespace

// The caller gets a share of its own, so a play keeps its implementation alive even when
// SetBellOutputPaths swaps it meanwhile.
std::shared_ptr<TBellOutputPaths> GetBellOutputPaths() {
  return gPaths.GetOrCreate([] { return std::make_shared<TUnpluggedBellOutputs>(); });
}

void SetBellOutputPaths(std::shared_ptr<TBellOutputPaths> paths) { gPaths.Set(std::move(paths)); }
