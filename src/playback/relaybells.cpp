/*
 * Turns a relay bell's stored value into a pulse, a close, an open or nothing, and keeps the
 * switch that carries it out. The parsing and the zone test only work on text; the last two
 * functions share state, the reference to the plugged-in switch.
 */
#include "playback/relaybells.h"

#include "core/xmlenvelope.h"
#include "platform/platformlog.h"
#include "platform/sharedref.h"

namespace {

TSharedRef<TBellRelaySwitch> gBellRelaySwitch;

}  // namespace

TRelayBellAction ParseRelayBellAction(const std::string& value) {
  TRelayBellAction action;
  long long n = 0;
  if (TryParseInt(value, n)) {
    if (n >= 1 && n <= kRelayBellMaxSeconds) {
      action.kind = TRelayBellAction::TKind::Pulse;
      action.seconds = static_cast<int>(n);
      return action;
    }
    if (n == -1) {
      action.kind = TRelayBellAction::TKind::Close;
      return action;
    }
    if (n == -2) {
      action.kind = TRelayBellAction::TKind::Open;
      return action;
    }
    // Gets a reason of its own, as no one typed a wrong value. Other numbers, such as 0 or 3601,
    // fall through to the quoted reason below.
    if (n == -3) {
      action.reason = "no relay action was chosen for the bell";
      return action;
    }
  }
  // The value was typed at a console: it reaches the log cut and escaped.
  action.reason = "\"" + CutForLog(value, 40) + "\" is no relay action (1 to " +
                  std::to_string(kRelayBellMaxSeconds) + " seconds, -1 close, -2 open)";
  return action;
}

bool IsRelayBellZone(const std::string& zonename) {
  // The name must be longer than the prefix: the bare "USB Relay " names no relay.
  return zonename.size() > kRelayBellZonePrefix.size() && zonename.compare(0, kRelayBellZonePrefix.size(),
                                                                          kRelayBellZonePrefix) == 0;
}

bool SwitchesNoRelay(const std::string& zonename, const std::string& value, const std::string& playlist,
                     const std::string& randomfiledir) {
  return IsRelayBellZone(zonename) && playlist.empty() && randomfiledir.empty() &&
         ParseRelayBellAction(value).kind == TRelayBellAction::TKind::Nothing;
}

std::string HeldSecondsText(std::chrono::milliseconds held) {
  const long long ms = held.count() < 0 ? 0 : held.count();
  std::string fraction = std::to_string(ms % 1000);
  // Pads to three digits: 5040 ms leaves "40", which becomes "040" and gives "5.040".
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(ms / 1000) + "." + fraction;
}

std::shared_ptr<TBellRelaySwitch> GetBellRelaySwitch() { return gBellRelaySwitch.Get(); }

void SetBellRelaySwitch(std::shared_ptr<TBellRelaySwitch> relaySwitch) { gBellRelaySwitch.Set(std::move(relaySwitch)); }
