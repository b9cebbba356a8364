/*
 * Plays one alert sound to the kind of output its zone name selects: a SIP destination, a sound
 * card, or the network players read from the database for the zone id. PlayToPlayers tests the
 * name in that order, and a match returns without trying the rest. The network paths share one
 * TBellPlay, which carries the file, the sequence limit, the stop flag and the clock, and they are
 * joined before the call returns. PlaySoundCard is not handed that limit, so it polls the stop
 * flag and the sequence's clock itself.
 */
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
#include "platform/soundoutput.h"
#include "platform/wavmp3scan.h"
#include "playback/sipservices.h"
#include "playback/soundcardoutputs.h"

using namespace std::chrono_literals;

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Takes the last three characters, without looking for a dot: "bell.mp3" gives "MP3". A shorter
// name is used whole.
std::string UpperExtension(const std::string& file) {
  std::string tail = file.size() >= 3 ? file.substr(file.size() - 3) : file;
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::toupper(c); });
  return tail;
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
  // Switch and port follow the same setting, so Barix devices never get the transport of one group
  // with the port of the other.
  t.barixUseTCP = s.NotifBarixUseDefault ? s.BarixUseTCP : s.NotifBarixUseTCP;
  t.barixUDPPort = s.NotifBarixUseDefault ? s.BarixUDPPort : s.NotifBarixUDPPort;
  t.playerServicePaced = true;
  t.logName = who == TAlertPlayer::AlertThread ? "AlertThread" : "AlertEventThread";
  return t;
}

std::vector<std::string> ReadZonePlayers(int zoneid) {
  std::vector<std::string> players;
  TThreadDB db;
  if (!ReadZonePlayerNames(db, zoneid, players)) {
    WriteLog("Unable to get zone players: query failed");
    // Drops names read before the failure, so a zone is not played to part of its players.
    players.clear();
  }
  return players;
}

int SequenceElapsedSeconds(const TClock& clock, const TAlertSequenceTiming& sequence) {
  // The cast cuts fractions off: 9.9 seconds count as 9, so a sound due at 10 is not cut early.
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
  // Only MP3 files are measured first; a negative length means the file could not be read as one,
  // and no output is started.
  if (UpperExtension(file) == "MP3" && SoundFileLengthMs(file) < 0) {
    WriteLog("AlertThread: Unable to play MP3 file: " + file);
    return;
  }
  // One snapshot serves the transport and the path switches, so a settings change during the call
  // cannot mix old and new values among them.
  const TServerSettings::Values s = gSettings.Snapshot();

  // The bells' paths cut a sequence sound by their play limit: the limit
  // passes once the elapsed seconds exceed playsecs, that is when the next
  // sound is due.
  TBellPlayLimit limit;
  if (sequence && sequence->nextDelay >= 0) {
    limit.limited = true;
    limit.start = sequence->start;
    // With nextDelay 10 playsecs is 9: at 9 elapsed seconds the sound goes on, at 10 it is cut.
    limit.playsecs = sequence->nextDelay - 1;
    limit.singleSound = false;
  }
  const int threadnum = who_ == TAlertPlayer::AlertThread ? kAlertThreadNum : kAlertEventThreadNum;
  TBellPlay play(threadnum, zonename, file, limit, stop_, clock_);
  play.SetTransport(AlertTransport(who_, s));

  // The length test asks for at least one character after "SIP:". With SIP destinations switched
  // off, such a name goes on to the checks below.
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
    // Returns even when no extension was parsed, so a SIP name is not looked up as a zone of
    // network players.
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
  // Filled inside the launched Barix path through a reference, so it may be read only after
  // paths.Join().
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
        paths.Run(TBellPath::PlayerService, [&] { outputs_->PlayToPlayerService(play, players.plain); });
    }
  } catch (...) {
    // Paths already launched still refer to play, players and barixTcp, so the failure is logged
    // and control goes on to Join instead of leaving while they run.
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
    // A negative index means that no device goes by that name; nothing is played, rather than the
    // sound going to the default card.
    if (device < 0) return;
  }
  // Held by the callback as well, so a callback that comes after this function has returned still
  // writes to live memory.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::string prefix = Prefix();
  std::shared_ptr<TSoundPlayback> card =
      GetSoundOutput()->Play(device, file, 100, [finished, prefix](const std::string& error) {
        if (!error.empty()) WriteLog(prefix + ": Error playing audio file: " + error);
        finished->store(true);
      });
  for (;;) {
    if (finished->load() || Stopped()) break;
    // The same moment as the limit of the network paths: elapsed >= nextDelay equals elapsed >
    // nextDelay - 1 in whole seconds.
    if (sequence && sequence->nextDelay >= 0 && SequenceElapsedSeconds(*clock_, *sequence) >= sequence->nextDelay)
      break;
    // The card's end is not a wake of the clock: it is seen within a nap.
    clock_->SleepFor(50ms, [this] { return Stopped(); });
  }
  card->Stop();
}

void TAlertPlayback::SendBarixCommand(const std::string& commandList, const std::string& zonename, int zoneid) {
  // The file is empty and the limit is left at its default because no sound is played; the object
  // only carries the sender's slot, the zone, the stop flag and the clock to the output path.
  TBellPlay play(kAlertThreadNum, zonename, "", TBellPlayLimit{}, stop_, clock_);
  try {
    outputs_->SendBarixCommand(play, ReadZonePlayers(zoneid), commandList);
  } catch (const std::exception& e) {
    WriteLog(Prefix() + ": BarixCommand output failed: " + e.what());
  }
}
