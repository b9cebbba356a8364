// One sound of a running alert played to one zone: a SIP destination, the
// sound card, or the zone's network players (multicast and Polycom groups,
// Cisco zones, PC clients, the local player service, Barix devices). The
// network paths are the bells' own (TBellOutputPaths), so each playback
// starts, waits for, stops and joins its own senders and connections: a stop
// silences every output it started and touches nothing a bell or another
// playback owns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "platform/clock.h"
#include "playback/belloutputs.h"

// The two copies of the routine differ in their log texts and in the outputs
// they serve: only the alert thread's own playback (sequence sounds) reaches
// Cisco zones and the local player service.
enum class TAlertPlayer { AlertThread, EventThread };

// Where a running sound sequence stands: the sound that plays is cut when the
// next one is due.
struct TAlertSequenceTiming {
  TClock::mono_point start{};
  int nextDelay = -1;  // seconds from start of the next sound; -1: none follows
};

// The slots of the sound-thread slot table that bells never use name the
// alert's senders in their log lines.
inline constexpr int kAlertThreadNum = 100;
inline constexpr int kAlertEventThreadNum = 0;

class TAlertPlayback {
 public:
  // stop: the owner's stop request (every wait polls it). outputs null:
  // GetBellOutputPaths().
  TAlertPlayback(TAlertPlayer who, std::shared_ptr<TBellStopFlag> stop, std::shared_ptr<TClock> clock,
                 std::shared_ptr<TBellOutputPaths> outputs = nullptr);

  // Plays file (a full path) to the zone and returns when it has ended on
  // every output, the owner was stopped, or (inside a sequence) the next
  // sound is due.
  void PlayToPlayers(const std::string& file, const std::string& zonename, int zoneid,
                     const TAlertSequenceTiming* sequence = nullptr);
  // Sends a Barionet command list to the zone's Barix devices.
  void SendBarixCommand(const std::string& commandList, const std::string& zonename, int zoneid);

 private:
  std::string Prefix() const;  // "AlertThread" or "AlertEventThread"
  bool Stopped() const { return stop_->stopped.load(); }
  void PlaySoundCard(const std::string& file, const std::string& zonename, const TAlertSequenceTiming* sequence);

  const TAlertPlayer who_;
  const std::shared_ptr<TBellStopFlag> stop_;
  const std::shared_ptr<TClock> clock_;
  const std::shared_ptr<TBellOutputPaths> outputs_;
};

// How an alert's sound reaches PC clients and Barix devices, from the
// notification settings.
TPlayTransport AlertTransport(TAlertPlayer who, const TServerSettings::Values& s);

// The player names of the zone, in table order; empty (logged) when the
// query fails.
std::vector<std::string> ReadZonePlayers(int zoneid);
// Whole seconds since the sequence started, on the clock.
int SequenceElapsedSeconds(const TClock& clock, const TAlertSequenceTiming& sequence);
