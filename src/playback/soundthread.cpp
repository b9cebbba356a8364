#include "playback/soundthread.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/shareddb.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "core/alertstate.h"
#include "platform/realtime.h"
#include "platform/wavmp3scan.h"
#include "playback/relaybells.h"
#include "playback/soundcardoutputs.h"
#include "playback/sipservices.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The last three random picks of every sound thread, newest first: a folder
// of more than five files never repeats one of them.
std::mutex RandomFileLock;
std::array<std::string, 3> RandomFileHistory;

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string UpperTail(const std::string& s, std::size_t n) {
  std::string tail = s.size() >= n ? s.substr(s.size() - n) : s;
  for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail;
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

std::string SlotPrefix(int threadnum) { return "SoundThread[" + std::to_string(threadnum) + "]"; }

constexpr const char* kBarixCommandPrefix = "BARIXCOMMAND:";
// How long the streaming outputs of one sound wait for the slowest of them
// to be ready (a long file to convert): past it the others start without it.
constexpr std::chrono::milliseconds kOutputStartLimit{300};

// A sound name from the database as a path on this system; a Barionet command
// list is no file and stays as it is.
std::string ResolveSound(const std::string& name) {
  if (name.empty() || StartsWith(name, kBarixCommandPrefix)) return name;
  return GetSoundFilePath(name);
}

// An entry of an M3U playlist. Relative entries are relative to the playlist,
// as every player reads them (this server has no meaningful current folder);
// entries written on Windows with a drive or a share go through the same
// mapping as the database's sound names.
std::string ResolveM3UEntry(const std::string& entry, const std::string& playlist) {
  std::string e = entry;
  const bool windows = e.find('\\') != std::string::npos;
  if (windows) std::replace(e.begin(), e.end(), '\\', '/');
  if ((windows && e.size() >= 2 && e[1] == ':') || (windows && StartsWith(e, "/"))) return GetSoundFilePath(entry);
  if (StartsWith(e, "/")) return e;
  return (fs::path(playlist).parent_path() / e).string();
}

std::string ResolveFolder(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return GetSoundFilePath(dir);
}

std::mt19937& Random() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// ---------------------------------------------------------------- random files and playlists

std::string SelectRandomFile(int threadnum, const std::string& folder, const std::string& zonename) {
  const std::string prefix = SlotPrefix(threadnum);
  WriteLog(prefix + ": Selecting a random file");
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += '/';

  // SIP calls carry WAV only; MP3 streams to Barix devices play MP3 only.
  std::string ext = ".WAV";
  if (!(zonename.size() >= 5 && StartsWith(zonename, "SIP:")) && gSettings.EnableBarix() && gSettings.BarixFormat() == 0)
    ext = ".MP3";

  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() > ext.size() && UpperTail(name, ext.size()) == ext) files.push_back(dir + name);
  }
  if (files.empty()) {
    WriteLog(prefix + ": No sound file found in " + dir);
    return {};
  }

  std::uniform_int_distribution<std::size_t> pick(0, files.size() - 1);
  std::string chosen = files[pick(Random())];
  if (files.size() > 5) {
    std::lock_guard<std::mutex> g(RandomFileLock);
    while (std::find(RandomFileHistory.begin(), RandomFileHistory.end(), chosen) != RandomFileHistory.end())
      chosen = files[pick(Random())];
    RandomFileHistory[2] = RandomFileHistory[1];
    RandomFileHistory[1] = RandomFileHistory[0];
    RandomFileHistory[0] = chosen;
  }
  WriteLog(prefix + ": Selected " + chosen);
  return chosen;
}

std::vector<std::string> ReadM3UFile(int threadnum, const std::string& file) {
  std::vector<std::string> entries;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    WriteLog(SlotPrefix(threadnum) + ": Error reading M3U file: " + file);
    return entries;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (StartsWith(line, "\xEF\xBB\xBF")) line.erase(0, 3);
    if (line.empty() || line[0] == '#') continue;
    entries.push_back(line);
  }
  if (in.bad()) WriteLog(SlotPrefix(threadnum) + ": Error reading M3U file: " + file);
  return entries;
}

// ---------------------------------------------------------------- the thread object

TSoundThread::TSoundThread(TPrivate, TSoundSlotTable& table, TSoundSlotTable::TClaim claim,
                           TSoundThreadParams params, std::shared_ptr<TBellOutputPaths> outputs)
    : table_(table),
      claim_(claim),
      params_(std::move(params)),
      outputs_(outputs ? std::move(outputs) : GetBellOutputPaths()),
      clock_(GetClock()),
      stop_(std::make_shared<TBellStopFlag>()),
      realtime_(std::make_shared<TRealtimeGroup>()),
      lsequenceid(params_.sequenceid < 0 ? -1 : params_.sequenceid),
      lsinglesoundfile(params_.soundfile),
      lthreadnum(claim.slot),
      lsndthread(gSettings.EnableMultipleSoundCards() ? claim.slot : 0),
      lsoundplaysecs(params_.soundplaysecs) {}

std::shared_ptr<TSoundThread> TSoundThread::Start(TSoundSlotTable& table, TSoundSlotTable::TClaim claim,
                                                  TSoundThreadParams params,
                                                  std::shared_ptr<TBellOutputPaths> outputs) {
  auto self = std::make_shared<TSoundThread>(TPrivate{}, table, claim, std::move(params), std::move(outputs));
  try {
    std::lock_guard<std::mutex> g(self->joinLock_);
    // The thread holds no reference to itself: its owners keep it alive and
    // the last of them joins it.
    self->thread_ = TPooledThread([p = self.get()] { p->Run(); });
  } catch (...) {
    table.Release(claim);
    self->finished_.store(true);
    throw;
  }
  table.Attach(claim, self);
  return self;
}

TSoundThread::~TSoundThread() {
  // A bell that has given its slot back only logs its end: a stop would
  // wake every sleeper of the clock for nothing, and the bell timer drops
  // the last hold of a moment's ended bells, a thousand at once.
  if (!slotReleased_.load()) RequestStop();
  Join();
}

void TSoundThread::RequestStop() { Stop(true); }

void TSoundThread::RequestStopForSuccessor() { Stop(false); }

void TSoundThread::Stop(bool dropPriority) {
  stop_->Stop();
  // What a stopped bell still does never comes before the work that
  // stopped it (an alarm, a stop of every bell). A bell stopped for its
  // zone's next bell is that bell's way to the speakers: lowered, its
  // wind-down would wait behind every real-time thread of the moment, and
  // the next bell with it.
  if (dropPriority) realtime_->DropPriority();
  // A bell waiting for its time ends without playing.
  if (params_.start) params_.start->Abandon();
  clock_->Wake();
}

void TSoundThread::Join() {
  std::lock_guard<std::mutex> g(joinLock_);
  if (!thread_.joinable() || thread_.IsCallingThread()) return;
  {
    std::unique_lock<std::mutex> l(finishLock_);
    while (!finished_.load()) {
      // A stop that came just before the thread went to sleep on the clock
      // would otherwise wait for the end of that sleep.
      if (stop_->stopped.load() && !slotReleased_.load()) clock_->Wake();
      finishedCv_.wait_for(l, 10ms);
    }
  }
  thread_.join();
}

std::string TSoundThread::ZoneName() const {
  std::lock_guard<std::mutex> g(zoneLock_);
  return lzonename;
}

std::string TSoundThread::Prefix() const { return SlotPrefix(lthreadnum); }

void TSoundThread::Log(const std::string& text) const { WriteLog(Prefix() + text); }

bool TSoundThread::Sleep(std::chrono::milliseconds d) {
  return clock_->SleepFor(d, stop_->stopped);
}

bool TSoundThread::WaitUntilTime(TClock::mono_point t, std::chrono::milliseconds poll) {
  for (;;) {
    if (stop_->stopped.load()) return false;
    const TClock::mono_point now = clock_->MonoNow();
    if (now >= t) return true;
    if (!clock_->SleepUntilMono(std::min<TClock::mono_point>(t, now + poll), stop_->stopped)) return false;
  }
}

int TSoundThread::ElapsedSeconds() const {
  const auto elapsed = clock_->MonoNow() - soundstarttime;
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void TSoundThread::Run() {
  // The bell's way from its due time to the first packets (its zone read,
  // its paths started) runs ahead of the machine's other work, until the
  // bell is stopped.
  const TRealtimeGroupScope member(realtime_);
  RequestRealtimeScheduling("SoundThread");
  try {
    Execute();
  } catch (const std::exception& e) {
    Log(": Error: " + std::string(e.what()));
  } catch (...) {
    Log(": Error");
  }
  // The bell's own sound never outlives it: a stopped sequence or bell leaves
  // nothing playing on the card.
  gSoundThreadAudioOut().Stop(lsndthread, cardPlay_);
  cardPlay_.reset();
  stop_->stopped.store(true);
  // From here on the thread sleeps on nothing.
  slotReleased_.store(true);
  table_.Release(claim_);
  Log(": Terminating " + Prefix() + " to zone " + std::to_string(params_.zoneid) + "-" + ZoneName());
  {
    std::lock_guard<std::mutex> l(finishLock_);
    finished_.store(true);
  }
  finishedCv_.notify_all();
}

// ---------------------------------------------------------------- Execute

void TSoundThread::Execute() {
  // The bell's rows are read at once through a shared connection, given
  // back before anything plays: a bell holds no connection of its own.
  bool dataRead = false;
  bool zoneRead = false;
  bool ready = false;
  auto read = [&] {
    TSharedDBLease lease;
    dataRead = true;
    zoneRead = ReadZone(lease.db());
    ready = zoneRead && (lsequenceid < 0 || ReadSteps(lease.db()));
    if (ready) ReadZonePlayers(lease.db());
  };
  if (params_.start) {
    // Started ahead of its time: the reads and the senders' preparation
    // happen now, and nothing plays before the latch opens.
    read();
    if (ready && CanStartEarly()) PrepareEarlyPlay();
    if (!params_.start->Wait()) {
      GiveUpEarlyPlay();
      return;
    }
  }
  // The post-action steps of a stopped alert count as the alert: its
  // all-clear is never played over.
  if (gAlertState.AlertOrClosingSteps()) {
    WriteLog("Alert in progress.  Skipping scheduled bell");
    GiveUpEarlyPlay();
    return;
  }
  // Stopped before it began (an alarm, a stop of every bell, while this
  // thread waited for a core): it starts no output, however late it runs.
  if (stop_->stopped.load()) {
    Log(": Stopped before it began to play");
    GiveUpEarlyPlay();
    return;
  }
  // Held senders send their first packets now (the latch's opening has
  // usually let them go already).
  if (early_) early_->gate->Release();
  if (lsoundplaysecs >= 1) {
    limittiming = true;
    soundstarttime = early_ ? early_->limitStart : clock_->MonoNow();
  }
  if (!dataRead) read();

  bool played = false;
  if (zoneRead) {
    const std::string zonename = ZoneName();
    Log(": Started " + Prefix() + " to zone " + std::to_string(params_.zoneid) + "-" + zonename);
    if (gSettings.EnableSoundCard() && (IsSoundCardZone(zonename) || StartsWith(zonename, "SCARD:")))
      Log(": Created audio component");

    if (ready) {
      llastdelay = 0;
      if (lsequenceid >= 0) {
        PlaySequence();
        played = true;
      } else if (IsRelayBellZone(zonename) && params_.playlist.empty() && params_.randomfiledir.empty()) {
        // A relay zone has no sound: the bell's value is its relay action.
        played = PlayRelay(zonename);
      } else if (!params_.playlist.empty() || !params_.randomfiledir.empty() || params_.anetdmessageid >= 1) {
        // The playlist column and sign messages have no output of their own.
        if (!params_.randomfiledir.empty()) {
          PlayRandom();
          played = true;
        }
      } else if (lsinglesoundfile.size() > 4 && UpperTail(lsinglesoundfile, 3) == "M3U") {
        PlayM3U(ResolveSound(lsinglesoundfile));
        played = true;
      } else if (lsinglesoundfile == "LIVEAUDIO") {
        PlayLiveAudio();
        played = true;
      } else {
        PlaySingleFile();
        played = true;
      }
    }
  }
  soundOver_.store(true);
  // Over by itself: the bell's end never stands before the refills of the
  // streams still playing. A stopped bell keeps its place: its zone's next
  // bell may wait for it.
  if (!stop_->stopped.load()) LowerForWindDown();
  GiveUpEarlyPlay();
  Log(": Freeing local database instance");
  Log(": Freeing local database session");
  if (played) Log(": Finished event for zone: " + ZoneName());
}

bool TSoundThread::CanStartEarly() const {
  if (lsequenceid >= 0 || !params_.playlist.empty() || !params_.randomfiledir.empty() || params_.anetdmessageid >= 1)
    return false;
  if (lsinglesoundfile.empty() || lsinglesoundfile == "LIVEAUDIO") return false;
  if (lsinglesoundfile.size() > 4 && UpperTail(lsinglesoundfile, 3) == "M3U") return false;
  const std::string zonename = ZoneName();
  // A SIP call and the sound card start at the bell's time, as ever; a relay
  // has no senders to get ready.
  return !IsSoundCardZone(zonename) && !StartsWith(zonename, "SIP:") && !IsRelayBellZone(zonename);
}

void TSoundThread::PrepareEarlyPlay() {
  auto early = std::make_unique<TEarlyPlay>();
  early->settings = gSettings.Snapshot();
  const TServerSettings::Values& s = early->settings;
  const TZonePlayersByPath players = SplitZonePlayers(zoneplayers_);
  const std::string file = lsinglesoundfile;
  const bool barixCommand = s.EnableBarix && file.size() > 13 && StartsWith(file, kBarixCommandPrefix);
  int streaming = s.EnableMultiCast && !players.mcast.empty() ? 1 : 0;
  if (!barixCommand && !players.plain.empty()) streaming += (s.EnablePCClients ? 1 : 0) + (s.EnableBarix ? 1 : 0);
  if (streaming == 0) return;

  // The limit of the play counts from the bell's time.
  const auto ahead = std::max(TClock::duration::zero(), params_.belltime - clock_->Now());
  early->limitStart =
      clock_->MonoNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead);
  early->play = std::make_unique<TBellPlay>(
      lthreadnum, ZoneName(), ResolveSound(file),
      TBellPlayLimit{lsoundplaysecs >= 1, early->limitStart, lsoundplaysecs, true}, stop_, clock_);
  early->gate = std::make_shared<TStartGate>(streaming, kOutputStartLimit, true);
  // The timer's opening of the latch releases the senders itself; during an
  // alert they are held until this thread gives them up.
  params_.start->OnOpen([gate = early->gate] {
    if (!gAlertState.AlertOrClosingSteps()) gate->Release();
  });
  early->play->SetStartGate(early->gate);
  early->paths = std::make_unique<TBellPathRunner>([this](const std::string& text) { Log(text); });
  TEarlyPlay& e = *early;
  early_ = std::move(early);
  try {
    LaunchStreamingPaths(*e.play, *e.paths, s, players, barixCommand, e.barixTcp);
  } catch (...) {
    Log(": Unable to start an output path");
  }
}

void TSoundThread::GiveUpEarlyPlay() {
  if (!early_) return;
  early_->play->Abandon();
  early_->gate->Abandon();
  early_->paths->Join();
  early_.reset();
}

void TSoundThread::LaunchStreamingPaths(TBellPlay& play, TBellPathRunner& paths, const TServerSettings::Values& s,
                                        const TZonePlayersByPath& players, bool barixCommand,
                                        std::vector<int>& barixTcp) {
  if (s.EnableMultiCast && !players.mcast.empty())
    paths.Launch(TBellPath::Multicast, [this, &play, groups = players.mcast] { outputs_->PlayMulticast(play, groups); });
  if (barixCommand || players.plain.empty()) return;
  if (s.EnablePCClients)
    paths.Launch(TBellPath::PCClients, [this, &play, plain = players.plain] { outputs_->PlayToPCClients(play, plain); });
  if (s.EnableBarix)
    paths.Launch(TBellPath::Barix,
                 [this, &play, &barixTcp, plain = players.plain] { barixTcp = outputs_->PlayToBarix(play, plain); });
}

bool TSoundThread::ReadZone(TThreadDB& db) {
  TQuery q("select zonename from zone where zoneid=:zoneid");
  q.Bind("zoneid", params_.zoneid);
  bool ok = db.DBRunQuery(q);
  if (!ok) {
    Sleep(100ms);
    ok = db.DBRunQuery(q);
    if (ok && !q.Eof()) Log(": Warning - Retrying Zone Table Open");
  }
  if (!ok || q.Eof()) return false;
  std::lock_guard<std::mutex> g(zoneLock_);
  lzonename = q.FieldByName("zonename").AsString();
  return true;
}

bool TSoundThread::ReadSteps(TThreadDB& db) {
  TQuery q("select soundfile,timedelay from sound where sequenceid=:sequenceid order by timedelay,soundid");
  q.Bind("sequenceid", lsequenceid);
  if (!db.DBRunQuery(q)) return false;
  for (; !q.Eof(); q.Next()) steps_.push_back({q.FieldByName("soundfile").AsString(),
                                               static_cast<int>(q.FieldByName("timedelay").AsInteger())});
  return !steps_.empty();
}

void TSoundThread::ReadZonePlayers(TThreadDB& db) { ReadZonePlayerNames(db, params_.zoneid, zoneplayers_); }

// ---------------------------------------------------------------- branches

void TSoundThread::PlaySingleFile() {
  PlayToPlayers(lsinglesoundfile);
  BarixTail(true);
}

void TSoundThread::PlayM3U(const std::string& file) {
  if (!IsFile(file)) {
    Log(": Unable to find M3U file: " + file);
    PlaySingleFile();
    return;
  }
  for (const std::string& entry : ReadM3UFile(lthreadnum, file)) {
    const std::string path = ResolveM3UEntry(entry, file);
    if (IsFile(path))
      PlayToPlayers(path);
    else
      Log(": Unable to find sound file: " + path);
    if (stop_->stopped.load()) break;
    // PC clients need the pause to close one file before the next is offered.
    if (gSettings.EnablePCClients()) Sleep(2000ms);
  }
  BarixTail(true);
}

void TSoundThread::PlayLiveAudio() {
  // One group carries the stream: the first of the zone's "MCAST:" players
  // that names a known group.
  std::optional<TLiveAudioGroup> found;
  {
    TSharedDBLease lease;
    for (const std::string& groupName : SplitZonePlayers(zoneplayers_).mcast) {
      TQuery q(
          "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast "
          "where multicastname=:multicastname");
      q.Bind("multicastname", groupName);
      if (!lease.db().DBRunQuery(q) || q.Eof()) continue;
      TLiveAudioGroup group;
      group.host = q.FieldByName("ipaddress").AsString();
      group.port = static_cast<int>(q.FieldByName("multicastport").AsInteger());
      group.interfaceip = q.FieldByName("interfaceip").AsString();
      group.ttl = static_cast<int>(q.FieldByName("ttl").AsInteger());
      group.multicasttype = static_cast<int>(q.FieldByName("multicasttype").AsInteger());
      group.polycomchannel = static_cast<int>(q.FieldByName("polycomchannel").AsInteger());
      found = std::move(group);
      break;
    }
  }
  std::unique_ptr<TLiveAudioStream> stream;
  if (found) {
    WriteLog("SoundThread: Sending multicast to: " + found->host + ":" + std::to_string(found->port));
    stream = outputs_->StartLiveAudio(lthreadnum, *found);
  }
  // Live input has no end of its own: without play seconds it stops at once.
  while (!stop_->stopped.load()) {
    if (!limittiming || ElapsedSeconds() > lsoundplaysecs + 2) {
      stop_->stopped.store(true);
      break;
    }
    Sleep(20ms);
  }
  if (stream) stream->Stop();
  BarixTail(true);
}

void TSoundThread::PlayRandom() {
  const std::string folder = ResolveFolder(params_.randomfiledir);
  const std::string zonename = ZoneName();
  if (limittiming) {
    while (!stop_->stopped.load()) {
      if (ElapsedSeconds() > lsoundplaysecs + 2) {
        stop_->stopped.store(true);
        break;
      }
      const std::string pick = SelectRandomFile(lthreadnum, folder, zonename);
      if (!pick.empty()) lsinglesoundfile = pick;
      const TClock::mono_point started = clock_->MonoNow();
      PlayToPlayers(lsinglesoundfile);
      // A pick that played nowhere (no file, a broken file, a zone without
      // outputs) must not turn the loop into a spin that floods the log.
      if (clock_->MonoNow() - started < 100ms) Sleep(1000ms);
    }
  } else {
    const std::string pick = SelectRandomFile(lthreadnum, folder, zonename);
    if (!pick.empty()) lsinglesoundfile = pick;
    PlayToPlayers(lsinglesoundfile);
  }
  soundOver_.store(true);
  if (gSettings.EnableBarix()) {
    Sleep(3000ms);
    if (gSettings.BarixUseTCP() && !lclbarixlist.empty()) outputs_->CloseBarixLinks(lthreadnum, lclbarixlist);
  }
}

void TSoundThread::PlaySequence() {
  stepCursor_ = 0;
  lcurdelay = steps_[0].timedelay;
  TClock::time_point stepTime = params_.belltime + std::chrono::seconds(lcurdelay);
  // The steps are timed from the bell's time on the monotonic side, so a
  // clock set meanwhile neither stretches nor skips the pauses.
  const TClock::mono_point monoBell =
      clock_->MonoNow() -
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock_->Now() - params_.belltime);
  auto monoStep = [&] { return monoBell + std::chrono::seconds(lcurdelay); };
  if (lcurdelay != 0) PostSequenceEvent(StepTimeText(stepTime));
  WaitUntilTime(monoStep(), 500ms);

  while (!stop_->stopped.load() && !sequencecomplete) {
    const std::string sound = steps_[stepCursor_].soundfile;
    ++stepCursor_;
    // Each step but the last may play until two seconds before the next.
    if (stepCursor_ < steps_.size()) {
      limittiming = true;
      soundstarttime = clock_->MonoNow();
      lsoundplaysecs = steps_[stepCursor_].timedelay - lcurdelay - 2;
    } else {
      limittiming = false;
    }
    const TClock::mono_point started = clock_->MonoNow();
    PlayToPlayers(sound);
    const int elapsed =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock_->MonoNow() - started).count());
    const int gap = lcurdelay - llastdelay;
    // A long pause before the next step: Barix devices are let go meanwhile.
    if (gap >= elapsed && gap - elapsed > 5 && gSettings.EnableBarix() && !lclbarixlist.empty())
      outputs_->CloseBarixLinks(lthreadnum, lclbarixlist);

    stepTime = params_.belltime + std::chrono::seconds(lcurdelay);
    if (!sequencecomplete) PostSequenceEvent(StepTimeText(stepTime));
    WaitUntilTime(monoStep(), 500ms);
  }
  PostSequenceEvent("");
  soundOver_.store(true);
  if (!stop_->stopped.load()) Sleep(3000ms);
  if (gSettings.BarixUseTCP() && gSettings.EnableBarix() && !lclbarixlist.empty())
    outputs_->CloseBarixLinks(lthreadnum, lclbarixlist);
}

bool TSoundThread::PlayRelay(const std::string& zonename) {
  const std::string relay = ": USB relay " + zonename;
  const TRelayBellAction action = ParseRelayBellAction(lsinglesoundfile);
  if (action.kind == TRelayBellAction::TKind::Nothing) {
    Log(relay + ": nothing switched: " + action.reason);
    return false;
  }
  const std::shared_ptr<TBellRelaySwitch> relays = GetBellRelaySwitch();
  if (!relays) {
    Log(relay + ": not switched: no USB relay controller support is running");
    return false;
  }
  auto Switch = [&](bool close) {
    std::string reason;
    if (!relays->SwitchZoneRelay(zonename, close, reason)) {
      Log(relay + ": not switched: " + reason);
      return false;
    }
    Log(relay + (close ? ": closed" : ": opened"));
    return true;
  };
  switch (action.kind) {
    case TRelayBellAction::TKind::Close: return Switch(true);
    case TRelayBellAction::TKind::Open: return Switch(false);
    default: break;
  }
  std::string reason;
  if (!relays->BeginPulse(zonename, reason)) {
    Log(relay + ": not switched: " + reason);
    return false;
  }
  Log(relay + ": closed");
  // A stopped bell (a newer bell for the zone, an alert, STOPACTIVEBELLS,
  // shutdown) opens its relay at once rather than at the end of the time.
  const TClock::mono_point closed = clock_->MonoNow();
  if (!Sleep(std::chrono::seconds(action.seconds))) {
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->MonoNow() - closed);
    Log(relay + ": bell stopped after " + HeldSecondsText(held) + " of " + std::to_string(action.seconds) +
        " seconds");
  }
  if (relays->EndPulse(zonename, reason))
    Log(relay + ": opened");
  else
    Log(relay + ": not switched: " + reason);
  return true;
}

void TSoundThread::BarixTail(bool logLines) {
  soundOver_.store(true);
  if (!gSettings.EnableBarix() || lclbarixlist.empty()) return;
  if (logLines) Log(": Waiting for Barix devices to finish playing");
  for (int i = 0; i < 3; ++i) Sleep(1000ms);
  if (logLines) Log(": Sending stop to Barix devices");
  outputs_->CloseBarixLinks(lthreadnum, lclbarixlist);
}

void TSoundThread::PostSequenceEvent(const std::string& timeText) {
  PostClientMessage("SCHEDULER", "SEQUENCEEVENT",
                    BuildEvent("SCHEDULER", "SEQUENCEEVENT", "FIRSTSEQUENCEEVENT", {{"BELLTIME", timeText}}));
}

std::string TSoundThread::StepTimeText(TClock::time_point t) const {
  const TTimeOfDay time = LocalDateTime(t).time;
  return gSettings.Clock24() ? IsoTime(time) : FormatWireTime(time);
}

// ---------------------------------------------------------------- one sound to every path

void TSoundThread::PlayToPlayers(const std::string& file) {
  // The senders made ready ahead of the bell's time belong to its first play.
  std::unique_ptr<TEarlyPlay> early = std::move(early_);
  lclbarixlist.clear();
  lsoundfile = ResolveSound(file);
  const std::string zonename = ZoneName();
  Log(" - Playing " + lsoundfile + " to zone " + zonename);

  const TServerSettings::Values s = early ? early->settings : gSettings.Snapshot();
  std::unique_ptr<TBellPlay> ownPlay;
  if (!early)
    ownPlay = std::make_unique<TBellPlay>(
        lthreadnum, zonename, lsoundfile,
        TBellPlayLimit{limittiming, soundstarttime, lsoundplaysecs, lsequenceid < 0}, stop_, clock_);
  TBellPlay& play = early ? *early->play : *ownPlay;
  cardUsed_ = false;

  if (zonename.size() >= 5 && StartsWith(zonename, "SIP:") && s.EnableSIPDest) {
    std::string extension, zoneCode;
    ParseSIPPlayerName(zonename, extension, zoneCode);
    if (!extension.empty()) {
      try {
        outputs_->PlaySIPDestination(play, extension, zoneCode);
      } catch (...) {
        Log(": Invalid SIP extension: " + extension);
      }
    }
  }

  if (IsSoundCardZone(zonename)) {
    if (!s.EnableSoundCard)
      Log(" - Warning: Sound card audio scheduled, but sound card disabled in Device Manager");
    else
      PlaySoundCard(s.SoundDevice, true);
  } else {
    if (s.EnableMultipleSoundCards && s.EnableSoundCard && zonename.size() > 6 && StartsWith(zonename, "SCARD:")) {
      const int device = GetSoundDeviceIndex(zonename.substr(6), s.RescanSoundCards);
      if (device >= 0) PlaySoundCard(device, false);
    }

    const TZonePlayersByPath players = SplitZonePlayers(zoneplayers_);
    const bool barixCommand = s.EnableBarix && file.size() > 13 && StartsWith(file, kBarixCommandPrefix);
    std::unique_ptr<TBellPathRunner> ownPaths;
    std::vector<int> ownBarixTcp;
    if (!early) {
      // The streaming paths start their first packets together.
      int streaming = s.EnableMultiCast && !players.mcast.empty() ? 1 : 0;
      if (!barixCommand && !players.plain.empty()) streaming += (s.EnablePCClients ? 1 : 0) + (s.EnableBarix ? 1 : 0);
      if (streaming > 1) play.SetStartGate(std::make_shared<TStartGate>(streaming, kOutputStartLimit));
      ownPaths = std::make_unique<TBellPathRunner>([this](const std::string& text) { Log(text); });
    }
    TBellPathRunner& paths = early ? *early->paths : *ownPaths;
    std::vector<int>& barixTcp = early ? early->barixTcp : ownBarixTcp;
    try {
      if (s.EnableCisco && !players.cisco.empty())
        paths.Launch(TBellPath::CiscoZones, [&] { outputs_->PlayCiscoZones(play, players.cisco); });
      if (!early) LaunchStreamingPaths(play, paths, s, players, barixCommand, barixTcp);
      if (barixCommand) {
        // A command list carries no audio for the other device paths.
        paths.Run(TBellPath::BarixCommand, [&] { outputs_->SendBarixCommand(play, players.plain, file.substr(13)); });
      } else if (!players.plain.empty() && s.EnableNetworkAudio) {
        paths.Run(TBellPath::PlayerService, [&] { outputs_->PlayToPlayerService(play, players.plain); });
      }
    } catch (...) {
      // A path thread that cannot be made ends only that path.
      Log(": Unable to start an output path");
    }
    paths.Join();
    lclbarixlist = std::move(barixTcp);
  }

  if (lsequenceid < 0) {
    // A play a path gave up ends at once.
    if (cardUsed_ && !play.Abandoned()) WaitSoundCardEnd(play);
    sequencecomplete = true;
  } else {
    Log(": Finished sequence event");
    if (stepCursor_ >= steps_.size()) {
      if (cardUsed_ && !play.Abandoned()) {
        auto card = card_;
        while (!card->soundcardfinished.load() && Sleep(50ms)) {
        }
      }
      sequencecomplete = true;
    }
    llastdelay = lcurdelay;
    lcurdelay = steps_[std::min(stepCursor_, steps_.size() - 1)].timedelay;
  }
  Log(": Finished PlayAudio");
}

bool TSoundThread::PlaySoundCard(int device, bool logStarted) {
  if (!IsFile(lsoundfile))
    Log(": Unable to find audio file: " + lsoundfile);
  else if (UpperTail(lsoundfile, 3) == "MP3" && SoundFileLengthMs(lsoundfile) < 0)
    Log(": Invalid or missing audio file: " + lsoundfile);

  // Each play has its own done flag: the play this one replaces reports its
  // end into its own.
  auto card = std::make_shared<TCardState>();
  card->threadnum = lthreadnum;
  card_ = card;
  // The output ends a play that fails to start at once: a missing or broken
  // file finishes the step instead of leaving the bell waiting.
  cardPlay_ = gSoundThreadAudioOut().Play(lsndthread, device, lsoundfile, [card](const std::string& error) {
    if (!error.empty()) WriteLog(SlotPrefix(card->threadnum) + ": Error playing audio file: " + error);
    card->soundcardfinished.store(true);
  });
  cardUsed_ = true;
  if (logStarted) Log(": Audio output started");
  return true;
}

void TSoundThread::WaitSoundCardEnd(TBellPlay& play) {
  auto card = card_;
  const bool ended = play.WaitFor([&] { return card->soundcardfinished.load(); }, 50ms, true, 0);
  if (!ended) gSoundThreadAudioOut().Stop(lsndthread, cardPlay_);
}
