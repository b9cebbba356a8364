// Bells in USB relay zones switch a relay instead of playing a sound: the
// value kept as such a bell's sound says how. The relay controllers belong
// to the devices, above playback; the server host plugs their switch in
// (SetBellRelaySwitch) and every relay bell goes through it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

// What a relay bell's value asks for.
struct TRelayBellAction {
  enum class TKind {
    Pulse,    // close, wait `seconds`, open: a bell that rings for a time
    Close,    // close and leave closed
    Open,     // open and leave open
    Nothing,  // no action chosen, or a value that is none
  };
  TKind kind = TKind::Nothing;
  int seconds = 0;     // Pulse only
  std::string reason;  // Nothing only: why, for the log (the value cut and escaped)
};

inline constexpr int kRelayBellMaxSeconds = 3600;

// "1" to "3600": a pulse of that many seconds; "-1": close; "-2": open;
// "-3" (the bell editor's "no choice made") and any other text: nothing.
TRelayBellAction ParseRelayBellAction(const std::string& value);

// A zone the relay controllers stand for: "USB Relay " and then a relay
// number, or a controller id, "-" and a relay number. Only the prefix is
// checked here; the switch finds out whether the rest names a relay.
// What every relay zone's name begins with, as the devices name them.
inline constexpr std::string_view kRelayBellZonePrefix = "USB Relay ";
bool IsRelayBellZone(const std::string& zonename);

class TBellRelaySwitch {
 public:
  virtual ~TBellRelaySwitch() = default;
  // Closes (close) or opens the relay the zone stands for. False, with the
  // reason, when nothing was written: the controllers are switched off, the
  // zone's controller is missing or not open, or it refused the command.
  virtual bool SwitchZoneRelay(const std::string& zonename, bool close, std::string& reason) = 0;
  // A pulse: closes the relay, which the bell then holds closed until its
  // EndPulse. The controllers' switch keeps what it needs to open a held
  // relay when the controllers are switched off, and after a crash or kill
  // cut the pulse off. The same results as SwitchZoneRelay.
  virtual bool BeginPulse(const std::string& zonename, std::string& reason) {
    return SwitchZoneRelay(zonename, true, reason);
  }
  // Opens the relay of a pulse; false, with the reason, when nothing was
  // written (also when it was opened already, the controllers switched off).
  virtual bool EndPulse(const std::string& zonename, std::string& reason) {
    return SwitchZoneRelay(zonename, false, reason);
  }
};

// True for a bell that switches nothing: one in a relay zone whose value is
// no relay action ("abc", "-3"). Such a bell leaves a ringing bell of its
// zone alone, since it has no relay state of its own to set.
bool SwitchesNoRelay(const std::string& zonename, const std::string& value, const std::string& playlist,
                     const std::string& randomfiledir);

// "3.002": a held time in seconds to the millisecond, for the log.
std::string HeldSecondsText(std::chrono::milliseconds held);

// The switch relay bells use; null while none is plugged in (a relay bell
// then logs that and switches nothing).
std::shared_ptr<TBellRelaySwitch> GetBellRelaySwitch();
void SetBellRelaySwitch(std::shared_ptr<TBellRelaySwitch> relaySwitch);
