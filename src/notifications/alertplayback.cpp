#include "notifications/alertplayback.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "devices/playerservice.h"
#include "platform/soundoutput.h"
#include "platform/wavmp3scan.h"
#include "playback/sipservices.h"
#include "playback/soundcardoutputs.h"

using namespace std::chrono_literals;

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string UpperExtension(const std::string& file) {
  std::string tail = file.size() >= 3 ? file.substr(file.size() - 3) : file;
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::toupper(c); });
  return tail;
}

// The player list is read by the main window's timer; a read that hangs is
// bounded by the service client's own time-out, so waiting longer than that
// only delays the alert.
constexpr auto kPlayerListWait = std::chrono::milliseconds(kPlayerServiceTimeout) + 1s;
// The stop request to a player is best effort: a service that does not
// answer must not hold the stop up for the full request time-out.
constexpr std::chrono::milliseconds kPlayerServiceStopTimeout{1000};

TClock::duration SoundLength(const std::string& file) {
  const int mp3ms = GetMp3Length(file);
  if (mp3ms >= 0) return std::chrono::milliseconds(mp3ms);
  const double seconds = GetWavDuration(file);
  if (seconds <= 0) return TClock::duration::zero();
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

TPlayTransport AlertTransport(TAlertPlayer who, const TServerSettings::Values& s) {
  TPlayTransport t;
  // The alert thread announces files to PC clients as bells do; its event
  // threads stream by UDP unless told to announce, and end an announced
  // sound on the clients themselves once it is over.
  t.pcUseTCP = who == TAlertPlayer::AlertThread ? s.UseTCP : !s.ClientPCNotifUseUDP;
  t.pcUDPPort = s.IntercomUDPPort;
  t.pcStopAfterPlay = who == TAlertPlayer::EventThread;
  t.barixUseTCP = s.NotifBarixUseDefault ? s.BarixUseTCP : s.NotifBarixUseTCP;
  t.barixUDPPort = s.NotifBarixUseDefault ? s.BarixUDPPort : s.NotifBarixUDPPort;
  return t;
}

std::vector<std::string> ReadZonePlayers(int zoneid) {
  std::vector<std::string> players;
  TThreadDB db;
  TQuery q("select zoneid,playername from zoneplayer where zoneid=:zoneid");
  q.Bind("zoneid", zoneid);
  if (!db.DBRunQuery(q)) {
    WriteLog("Unable to get zone players: query failed");
    return players;
  }
  for (; !q.Eof(); q.Next()) players.push_back(q.FieldByName("playername").AsString());
  return players;
}

int SequenceElapsedSeconds(const TClock& clock, const TAlertSequenceTiming& sequence) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.MonoNow() - sequence.start).count());
}

TAlertPlayback::TAlertPlayback(TAlertPlayer who, std::shared_ptr<TBellStopFlag> stop, std::shared_ptr<TClock> clock,
                               std::shared_ptr<TBellOutputPaths> outputs)
    : who_(who),
      stop_(std::move(stop)),
      clock_(std::move(clock)),
      outputs_(outputs ? std::move(outputs) : GetBellOutputPaths()) {}

std::string TAlertPlayback::Prefix() const {
  return who_ == TAlertPlayer::AlertThread ? "AlertThread" : "AlertEventThread";
}

void TAlertPlayback::PlayToPlayers(const std::string& file, const std::string& zonename, int zoneid,
                                   const TAlertSequenceTiming* sequence) {
  if (UpperExtension(file) == "MP3" && GetMp3Length(file) < 0) {
    WriteLog("AlertThread: Unable to play MP3 file: " + file);
    return;
  }
  const TServerSettings::Values s = gSettings.Snapshot();

  // The bells' paths cut a sequence sound by their play limit: the limit
  // passes once the elapsed seconds exceed playsecs, that is when the next
  // sound is due.
  TBellPlayLimit limit;
  if (sequence && sequence->nextDelay >= 0) {
    limit.limited = true;
    limit.start = sequence->start;
    limit.playsecs = sequence->nextDelay - 1;
    limit.singleSound = false;
  }
  const int threadnum = who_ == TAlertPlayer::AlertThread ? kAlertThreadNum : kAlertEventThreadNum;
  TBellPlay play(threadnum, zonename, file, limit, stop_, clock_);
  play.SetTransport(AlertTransport(who_, s));

  if (s.EnableSIPDest && zonename.size() >= 5 && StartsWith(zonename, "SIP:")) {
    if (Stopped()) return;
    std::string extension, zoneCode;
    ParseSIPPlayerName(zonename, extension, zoneCode);
    if (!extension.empty()) {
      try {
        outputs_->PlaySIPDestination(play, extension, zoneCode);
      } catch (...) {
        WriteLog(Prefix() + ": Invalid SIP extension: " + extension);
      }
    }
    return;
  }

  const bool soundCard = zonename == "Sound Card" || IsSoundCardZone(zonename) ||
                         (s.EnableMultipleSoundCards && zonename.size() > 6 && StartsWith(zonename, "SCARD:"));
  if (soundCard) {
    if (!s.EnableSoundCard) {
      WriteLog(Prefix() + " - Warning: Sound card audio scheduled, but sound card disabled in Device Manager");
      return;
    }
    PlaySoundCard(file, zonename, sequence);
    return;
  }

  const TZonePlayersByPath players = SplitZonePlayers(ReadZonePlayers(zoneid));

  // Each path returns when its output has ended (or the stop reached it) and
  // has joined what it started.
  TBellPathRunner paths([this](const std::string& text) { WriteLog(Prefix() + text); });
  const bool own = who_ == TAlertPlayer::AlertThread;
  std::vector<int> barixTcp;
  try {
    if (own && s.EnableCisco && !players.cisco.empty())
      paths.Launch(TBellPath::CiscoZones, [&] { outputs_->PlayCiscoZones(play, players.cisco); });
    if (s.EnableMultiCast && !players.mcast.empty())
      paths.Launch(TBellPath::Multicast, [&] { outputs_->PlayMulticast(play, players.mcast); });
    if (!players.plain.empty()) {
      if (s.EnablePCClients) paths.Launch(TBellPath::PCClients, [&] { outputs_->PlayToPCClients(play, players.plain); });
      if (s.EnableBarix) paths.Launch(TBellPath::Barix, [&] { barixTcp = outputs_->PlayToBarix(play, players.plain); });
      if (own && s.EnableNetworkAudio)
        paths.Run(TBellPath::PlayerService, [&] { PlayToPlayerService(play, players.plain); });
    }
  } catch (...) {
    WriteLog(Prefix() + ": Unable to start an output path");
  }
  paths.Join();
  // Only the links this playback's own TCP stream took.
  if (!barixTcp.empty()) paths.Run(TBellPath::CloseBarixLinks, [&] { outputs_->CloseBarixLinks(threadnum, barixTcp); });
}

void TAlertPlayback::PlaySoundCard(const std::string& file, const std::string& zonename,
                                   const TAlertSequenceTiming* sequence) {
  WriteLogExtended(Prefix() + " - Playing sound");
  int device = gSettings.SoundDevice();
  if (StartsWith(zonename, "SCARD:")) {
    device = GetSoundDeviceIndex(zonename.substr(6), gSettings.RescanSoundCards());
    if (device < 0) return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::string prefix = Prefix();
  std::shared_ptr<TSoundPlayback> card =
      GetSoundOutput()->Play(device, file, 100, [finished, prefix](const std::string& error) {
        if (!error.empty()) WriteLog(prefix + ": Error playing audio file: " + error);
        finished->store(true);
      });
  for (;;) {
    if (finished->load() || Stopped()) break;
    if (sequence && sequence->nextDelay >= 0 && SequenceElapsedSeconds(*clock_, *sequence) >= sequence->nextDelay)
      break;
    const TClock::mono_point deadline = clock_->MonoNow() + 50ms;
    clock_->SleepUntilMono(deadline);
  }
  card->Stop();
}

void TAlertPlayback::PlayToPlayerService(TBellPlay& play, const std::vector<std::string>& players) {
  // The list is being replaced while the timer reads it.
  const auto giveUp = std::chrono::steady_clock::now() + kPlayerListWait;
  while (CD3OListUpdating.load() && !play.Stopped() && std::chrono::steady_clock::now() < giveUp) play.Nap(20ms);

  std::vector<std::string> started;
  for (const std::string& name : players) {
    const std::string id = PlayerIdByName(name);
    if (id.empty()) continue;
    if (play.Stopped()) break;
    WriteLogExtended("AlertThread - Sending audio to CD3O: " + name);
    bool sent = false;
    for (const auto retry : {0ms, 20ms, 50ms}) {
      if (retry > 0ms && !play.Nap(retry)) break;
      try {
        PlayerServiceExchange(PlayerServicePlayRequest(play.soundfile(), id));
        sent = true;
        break;
      } catch (const std::exception&) {
        // Tried again below; the third failure is logged.
      }
    }
    if (!sent) {
      WriteLog("Unable to connect to CD3O service");
      continue;
    }
    WriteLog("Sending audio to player - Name: " + name + " - ID: " + id);
    started.push_back(id);
  }
  if (started.empty()) return;

  // The service plays on its own; the path lasts as long as the sound, so
  // the alert's stop (and the next sound of a sequence) reaches its players.
  const TClock::mono_point end = play.clock()->MonoNow() + SoundLength(play.soundfile());
  play.WaitFor([&] { return play.clock()->MonoNow() >= end; }, 20ms, true, 0);
  if (!play.Stopped()) return;
  for (const std::string& id : started) {
    try {
      PlayerServiceExchange(PlayerServiceStopRequest(id), kPlayerServiceStopTimeout);
    } catch (const std::exception&) {
      WriteLog("Unable to connect to CD3O service");
    }
  }
}

void TAlertPlayback::SendBarixCommand(const std::string& commandList, const std::string& zonename, int zoneid) {
  TBellPlay play(kAlertThreadNum, zonename, "", TBellPlayLimit{}, stop_, clock_);
  try {
    outputs_->SendBarixCommand(play, ReadZonePlayers(zoneid), commandList);
  } catch (const std::exception& e) {
    WriteLog(Prefix() + ": BarixCommand output failed: " + e.what());
  }
}
