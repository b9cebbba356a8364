#include "notifications/alertthread.h"

#include <cctype>
#include <charconv>
#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "devices/usbrelayfunctions.h"
#include "notifications/alerteventthread.h"
#include "notifications/alertplayback.h"
#include "platform/platformlog.h"
#include "playback/soundslots.h"
#include "sip/rtpreceiveth.h"
#include "platform/realtime.h"

using namespace std::chrono_literals;

namespace {

bool ParseInt(std::string_view text, int& value) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  return r.ec == std::errc() && r.ptr == end;
}

int IntColumn(const TQuery& q, const char* name) {
  try {
    return static_cast<int>(q.FieldByName(name).AsInteger());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

TAlertThread::TAlertThread(int notificationid, uint64_t runId, std::shared_ptr<TClock> clock,
                           std::shared_ptr<TAlertThread> previous)
    : lnotificationid(notificationid),
      runId_(runId),
      clock_(clock ? std::move(clock) : GetClock()),
      previous_(std::move(previous)) {
  thread_ = std::thread([this] { Execute(); });
}

TAlertThread::~TAlertThread() {
  Terminate();
  Join();
}

void TAlertThread::RequestStop() {
  life_.Stop();
  clock_->Wake();
}

void TAlertThread::EndPostLoops() {
  life_.EndLoops();
  clock_->Wake();
}

void TAlertThread::Cut(bool keepOutputs) {
  life_.Cut(keepOutputs);
  clock_->Wake();
}

void TAlertThread::Terminate() {
  life_.Terminate();
  clock_->Wake();
}

bool TAlertThread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(finishLock_);
  return finishedCv_.wait_for(g, timeout, [this] { return finished_.load(); });
}

void TAlertThread::Join() {
  std::lock_guard<std::mutex> g(joinLock_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TAlertThread::Nap(std::chrono::milliseconds d) {
  return clock_->SleepFor(d, [this] { return Stopped(); });
}

std::string TAlertThread::Name() const {
  std::lock_guard<std::mutex> g(stopLock_);
  return name_.empty() ? "notification " + std::to_string(lnotificationid) : name_;
}

std::string TAlertThread::ReadName() const {
  TThreadDB db;
  TQuery q("select name from notification where notificationid=:notificationid");
  q.Bind("notificationid", lnotificationid);
  if (!db.DBRunQuery(q) || q.Eof()) return "";
  return q.FieldByName("name").AsString();
}

bool TAlertThread::WaitForPrevious() {
  if (!previous_) return false;
  bool waited = false;
  if (!previous_->Finished()) {
    waited = true;
    life_.WaitForEarlier(previous_->NotificationID() == lnotificationid);
    // The earlier run was cut by this start: what is left of it is quick,
    // and only a wait that lasts is worth a line. A stop does not end the
    // wait, so nothing starts over its outputs; a termination ends the
    // earlier run too, which then opens what it holds.
    if (!previous_->WaitFinished(kQuietCutWait)) {
      WriteLog("AlertThread: " + Name() + " waits for the post-action steps of " + previous_->Name() + " to end");
      while (!previous_->Finished()) {
        if (life_.Terminated()) previous_->Terminate();
        previous_->WaitFinished(100ms);
      }
    }
  }
  // What the cut run still notes as closed is this run's to open now: a
  // stop, a kill or a server stop of this run must still find it.
  if (previous_->Life().WasCut()) HandOverUSBAlertRelays(previous_->RunID(), runId_, Name());
  previous_.reset();
  return waited;
}

void TAlertThread::TakeZones() {
  // The zones its sounds go to, of both lists: a live page there would talk
  // over the alert and over its all-clear.
  std::vector<int> zones;
  for (const bool post : {false, true})
    for (const TAlertStep& step : ReadSteps(post, false))
      if ((step.command == kStepSoundFile || step.command == kStepSequence) &&
          std::find(zones.begin(), zones.end(), step.zoneid) == zones.end())
        zones.push_back(step.zoneid);
  life_.HoldZones(zones);
  // Their devices before the zones: a page on another zone that shares one
  // goes on without it, and a page that sees its zone taken finds none of
  // its devices its own any more, so nothing of it reaches the alert's.
  std::vector<std::string> devices;
  {
    TThreadDB db;
    for (const int zoneid : zones)
      for (std::string& key : ReadZoneDeviceKeys(db, zoneid)) devices.push_back(std::move(key));
  }
  devices_ = TPageDeviceHold::Take("the alert of notification " + std::to_string(lnotificationid) + " (" + Name() + ")",
                                   std::move(devices), clock_->MonoNow(), TPageDeviceHold::TRank::alarm);
  gAlertState.TakeZones(runId_, lnotificationid, std::move(zones));
}

void TAlertThread::Execute() {
  // The alarm's steps and its relays come before any bell of the moment.
  RequestRealtimeScheduling("AlertThread", kRealtimeUrgentPriority);
  try {
    {
      std::string name = ReadName();
      std::lock_guard<std::mutex> g(stopLock_);
      name_ = CutForLog(name);
    }
    const bool waited = WaitForPrevious();
    const bool begun = life_.Begin(waited);
    if (!begun && life_.ClosesWithoutBegin()) {
      WriteLog("AlertThread: " + Name() +
               " was stopped before its first step; its post-action steps run in place of those of its last run");
    } else if (!begun && !life_.Terminated() && !life_.WasCut()) {
      // An all-clear of an alert that never sounded would tell of an
      // emergency nobody heard.
      WriteLog("AlertThread: " + Name() + " was stopped before its first step; none of its steps run");
    }
    if (begun || life_.ClosesWithoutBegin()) {
      TakeZones();
      SilenceBells();
    }
    if (begun) RunNotificationEvents(false);
    // A stop ends the action steps' own sounds; the post-action steps start
    // from silence.
    if (life_.ActionStepsStopped()) ReleaseEventThreads();
    if (!life_.Terminated()) {
      life_.BeginClosing();
      if (!life_.ListEnded() && !life_.WasCut()) {
        const TClock::mono_point pause = clock_->MonoNow() + 100ms;
        clock_->SleepUntilMono(pause, [this] { return life_.WaitsCut(); });
      }
      RunNotificationEvents(true);
    }
    WaitEventThreads();
  } catch (const std::exception& e) {
    WriteLog(std::string("AlertThread: ") + e.what());
  } catch (...) {
    WriteLog("AlertThread: Unexpected error");
  }
  ReleaseEventThreads();
  previous_.reset();
  const bool terminated = life_.Terminated();
  const bool cut = life_.WasCut();
  // Whatever its steps switched on, a stop of the server switches off. A cut
  // run's notes go on to the run that cut it. A run that ended by itself
  // leaves its relays as its steps set them.
  if (terminated)
    OpenUSBAlertRelays(runId_, "the server is stopping");
  else if (!cut)
    ForgetUSBAlertRelays(runId_);
  const bool finishedSteps = !life_.ActionStepsStopped() && !terminated;
  life_.End();
  // Its sounds have ended: the pages it took devices from play on them again.
  devices_.reset();
  // A stopped run was taken off the alert state by its stop already; this
  // report then changes nothing.
  gAlertState.RunEnded(runId_, finishedSteps);
  {
    std::lock_guard<std::mutex> g(finishLock_);
    finished_.store(true);
  }
  finishedCv_.notify_all();
}

void TAlertThread::SilenceBells() {
  // Every bell stops, but the alert waits only for those in its own zones,
  // whose sound would mix with its own. The rest wind down behind it: in a
  // lesson change of hundreds of zones that takes longer than an alarm may
  // wait, and a relay or another zone's sound needs none of them gone.
  TSoundSlotTable& table = gSoundSlots();
  std::vector<std::shared_ptr<TSlotWorker>> inZones;
  for (const int zoneid : life_.Zones())
    for (const int slot : table.SlotsForZone(zoneid))
      if (std::shared_ptr<TSlotWorker> w = table.Worker(slot)) inZones.push_back(std::move(w));
  table.RequestStopAll();
  const auto giveUp = std::chrono::steady_clock::now() + kBellStopWait;
  for (const std::shared_ptr<TSlotWorker>& w : inZones) {
    while (!w->Finished()) {
      if (Stopped()) return;
      if (std::chrono::steady_clock::now() >= giveUp) {
        WriteLog("AlertThread: A bell did not stop in time; the alert goes on");
        return;
      }
      Nap(20ms);
    }
  }
}

std::vector<TAlertStep> TAlertThread::ReadSteps(bool postmode, bool logSkipped) {
  std::vector<TAlertStep> steps;
  TThreadDB db;
  // Joined with the zones by hand: a step whose zone was deleted is left
  // out, as ever, but not without a word.
  TQuery q(postmode ? "select eventid,stepnumber,command,pe.zoneid stepzoneid,zone.zoneid zoneid,zonename,soundfile,"
                      "sequenceid,barixcommand,sleepseconds,repeatstep,externalcommand from postnotificationevent pe "
                      "left join zone on zone.zoneid=pe.zoneid where notificationid=:notificationid order by stepnumber"
                    : "select eventid,stepnumber,command,ne.zoneid stepzoneid,zone.zoneid zoneid,zonename,soundfile,"
                      "sequenceid,barixcommand,sleepseconds,repeatstep,externalcommand from notificationevent ne "
                      "left join zone on zone.zoneid=ne.zoneid where notificationid=:notificationid order by stepnumber");
  q.Bind("notificationid", lnotificationid);
  if (!db.DBRunQuery(q)) return steps;
  for (; !q.Eof(); q.Next()) {
    TAlertStep s;
    s.eventid = IntColumn(q, "eventid");
    s.stepnumber = IntColumn(q, "stepnumber");
    s.command = IntColumn(q, "command");
    if (q.FieldByName("zoneid").IsNull()) {
      if (logSkipped)
        WriteLog("AlertThread: " + Name() + (postmode ? " post-action step " : " action step ") +
                 std::to_string(s.stepnumber) + " skipped: its zone (id " + std::to_string(IntColumn(q, "stepzoneid")) +
                 ") no longer exists");
      continue;
    }
    s.zoneid = IntColumn(q, "zoneid");
    s.zonename = q.FieldByName("zonename").AsString();
    s.soundfile = q.FieldByName("soundfile").AsString();
    s.sequenceid = IntColumn(q, "sequenceid");
    s.barixcommand = q.FieldByName("barixcommand").AsString();
    s.sleepseconds = q.FieldByName("sleepseconds").AsString();
    s.repeatstep = IntColumn(q, "repeatstep");
    s.externalcommand = IntColumn(q, "externalcommand");
    steps.push_back(std::move(s));
  }
  return steps;
}

void TAlertThread::RunNotificationEvents(bool postmode) {
  if (ShuttingDown.load() || life_.ListEnded()) return;
  const std::vector<TAlertStep> steps = ReadSteps(postmode, true);
  std::size_t i = 0;
  while (i < steps.size() && !life_.ListEnded()) {
    const TAlertStep& step = steps[i];
    std::size_t target = steps.size();
    if (step.command == kStepRepeat) {
      for (std::size_t j = 0; j < steps.size(); ++j) {
        if (steps[j].stepnumber == step.repeatstep) {
          target = j;
          break;
        }
      }
    }
    const bool forward = target > i;
    const TAlertRunLife::TTurn turn = life_.Turn(step.command, forward);
    if (turn == TAlertRunLife::TTurn::EndList) {
      if (postmode && step.command == kStepRepeat && !life_.Terminated()) {
        if (life_.WasCut())
          LogCutStep(step);
        else
          WriteLog("AlertThread: The post-action steps of " + Name() +
                   " end at their repeat step: they have run whole, and a stop or another alert waits");
      }
      break;
    }
    if (turn == TAlertRunLife::TTurn::Skip) {
      LogCutStep(step);
      ++i;
      continue;
    }
    bool jumped = false;
    switch (step.command) {
      case kStepSoundFile:
        PlaySoundStep(step);
        break;
      case kStepSequence:
        WriteLog("AlertThread: Playing sequence " + std::to_string(step.sequenceid));
        PlaySequence(step.sequenceid, step.zonename, step.zoneid);
        break;
      case kStepBarixCommand: {
        // A stop, a cut or a server stop ends its sleeps and timed relays;
        // what the list still had to send goes out at once.
        TAlertPlayback playback(TAlertPlayer::AlertThread, life_.WaitStop(), clock_);
        playback.SendBarixCommand(step.barixcommand, step.zonename, step.zoneid);
        break;
      }
      case kStepSleep:
        SleepStep(step.sleepseconds);
        break;
      case kStepRepeat: {
        // A jump to itself, or a loop of steps that take no time, would
        // otherwise spin a core until the stop comes.
        const TClock::mono_point earliest = lastRepeat_ + kRepeatNap;
        if (!forward && clock_->MonoNow() < earliest) {
          clock_->SleepUntilMono(earliest,
                                 [this] { return life_.Turn(kStepRepeat) != TAlertRunLife::TTurn::Run; });
        }
        if (!forward) lastRepeat_ = clock_->MonoNow();
        i = target;
        jumped = true;
        break;
      }
      case kStepRelay:
        RelayStep(step);
        break;
      default:
        // Message steps send nothing here; unknown codes do nothing.
        break;
    }
    if (!jumped) ++i;
  }
}

void TAlertThread::LogCutStep(const TAlertStep& step) {
  static const char* const kWhat[] = {"sound", "sound sequence", "device command", "sleep", "repeat", "relay",
                                      "message", "message", "message"};
  const char* what = step.command >= 0 && step.command <= kStepSTechMessage ? kWhat[step.command] : "step";
  WriteLog("AlertThread: " + Name() + " post-action step " + std::to_string(step.stepnumber) + " (" + what +
           ") cut short: another alert has started");
}

void TAlertThread::PlaySoundStep(const TAlertStep& step) {
  int sleepseconds = 1;
  if (!ParseInt(step.sleepseconds, sleepseconds)) sleepseconds = 1;
  const std::string file = GetSoundFilePath(step.soundfile);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    WriteLog("AlertThread: " + Name() + (InPostMode() ? " post-action step " : " action step ") +
             std::to_string(step.stepnumber) + " skipped: sound file " + CutForLog(file) + " not found");
    return;
  }
  if (sleepseconds == 0) {
    if (Stopped()) return;
    WriteLog("AlertThread: Playing " + file);
    aleventthreadlist.push_back(
        std::make_unique<TAlertEventThread>(file, step.zonename, step.zoneid, step.externalcommand, clock_));
    WaitEventThreads();
    return;
  }
  // Only sounds that still play hold a place.
  if (ReapEventThreads() >= kMaxEventThreads) {
    WriteLog("Warning: Maximum number of event threads started");
    while (ReapEventThreads() >= kMaxEventThreads && !Stopped()) Nap(20ms);
    if (Stopped()) return;
  }
  WriteLog("AlertThread: Playing " + file);
  aleventthreadlist.push_back(
      std::make_unique<TAlertEventThread>(file, step.zonename, step.zoneid, step.externalcommand, clock_));
  life_.SoundsPlaying(static_cast<int>(aleventthreadlist.size()));
}

void TAlertThread::WaitEventThreads() {
  for (const std::unique_ptr<TAlertEventThread>& t : aleventthreadlist) {
    while (t->IsRunning() && !Stopped()) Nap(20ms);
    t->Release();
  }
  ReleaseEventThreads();
}

void TAlertThread::ReleaseEventThreads() {
  for (const std::unique_ptr<TAlertEventThread>& t : aleventthreadlist) t->Release();
  // Each playback honours the release in its every wait, so the joins are
  // short.
  for (const std::unique_ptr<TAlertEventThread>& t : aleventthreadlist) t->Join();
  aleventthreadlist.clear();
  life_.SoundsPlaying(0);
}

int TAlertThread::ReapEventThreads() {
  std::erase_if(aleventthreadlist, [](const std::unique_ptr<TAlertEventThread>& t) {
    if (t->IsRunning()) return false;
    t->Release();
    t->Join();
    return true;
  });
  life_.SoundsPlaying(static_cast<int>(aleventthreadlist.size()));
  return static_cast<int>(aleventthreadlist.size());
}

void TAlertThread::PlaySequence(int sequenceid, const std::string& zonename, int zoneid) {
  TAlertSequenceTiming timing;
  timing.start = clock_->MonoNow();
  struct TSound {
    std::string file;
    int timedelay = 0;
  };
  std::vector<TSound> sounds;
  {
    TThreadDB db;
    TQuery q("select soundfile,timedelay from sound where sequenceid=:sequenceid order by timedelay");
    q.Bind("sequenceid", sequenceid);
    if (!db.DBRunQuery(q)) return;
    for (; !q.Eof(); q.Next()) sounds.push_back({q.FieldByName("soundfile").AsString(), IntColumn(q, "timedelay")});
  }
  const std::shared_ptr<TBellStopFlag> stop = life_.WaitStop();
  for (std::size_t i = 0; i < sounds.size() && !Stopped(); ++i) {
    while (!Stopped() && SequenceElapsedSeconds(*clock_, timing) < sounds[i].timedelay) Nap(50ms);
    if (Stopped()) break;
    timing.nextDelay = i + 1 < sounds.size() ? sounds[i + 1].timedelay : -1;
    TAlertPlayback playback(TAlertPlayer::AlertThread, stop, clock_);
    playback.PlayToPlayers(GetSoundFilePath(sounds[i].file), zonename, zoneid, &timing);
  }
}

void TAlertThread::SleepStep(const std::string& seconds) {
  int n = 0;
  if (!ParseInt(seconds, n)) n = 0;
  WriteLog("AlertThread: Sleeping " + std::to_string(n) + " seconds.");
  if (n < 0) return;
  // n * 10 + 1 naps of 100 ms.
  Nap(std::chrono::milliseconds(static_cast<long long>(n) * 1000 + 100));
}

void TAlertThread::RelayStep(const TAlertStep& step) {
  const bool set = step.externalcommand == 1;
  const bool multiple = gSettings.EnableMultipleUSBRelays();
  int deviceid = -1;
  int relay = 0;
  if (!ParseRelayZone(step.zonename, multiple, deviceid, relay)) return;
  const std::string action = set ? "AlertThread - Setting relay " : "AlertThread - Resetting relay ";
  if (multiple) {
    WriteLog(action + std::to_string(relay) + " on device " + std::to_string(deviceid));
  } else {
    if (!USBRelaySingleOpen()) {
      WriteLog("AlertThread - USB Relay Controller not initialized");
      WriteLog("AlertThread - Attempting to initialize USB relay");
      OpenUSBRelays();
      if (!USBRelaySingleOpen()) {
        WriteLog("AlertThread - Unable to initialize relay controller");
        return;
      }
    }
    WriteLog(action + std::to_string(relay));
  }
  std::string error;
  if (!WriteAlertUSBRelay(relay, deviceid, set, step.zonename, Name(), runId_, error))
    WriteLog("AlertThread - Unable to write to the relay: " + error);
}
