// The relays bells' pulses hold closed, kept so that nothing leaves one
// closed for good: switching the controllers off opens them first, and a
// note of them in the program folder lets the next start open what a crash
// or kill cut off.
//
// One lock covers the list, its file and the writes that change a held
// relay: a pulse's closing and its note, a pulse's end, and the whole
// switch-off. So a switch-off runs either wholly before a pulse begins (the
// pulse then finds the controllers off) or wholly after its relay is noted
// (and opens it); it can never slip between the closing and the note.
#pragma once

#include <compare>
#include <functional>
#include <string>

// A relay of a controller: deviceid -1 is the single-mode controller.
struct TRelayAddress {
  int deviceid = -1;
  int relay = 0;
  auto operator<=>(const TRelayAddress&) const = default;
};

// Writes one relay (close: closes it, else opens it); false, with the
// reason, when nothing was written.
using TRelayWriter = std::function<bool(const TRelayAddress& relay, bool close, std::string& reason)>;

// A pulse's beginning: runs close and, when it wrote, notes the relay as held
// (in memory and in HeldRelaysFile()). Two pulses of one relay count twice.
bool HoldRelay(const TRelayAddress& relay, const std::string& zonename, const TRelayWriter& write,
               std::string& reason);
// A pulse's end: drops one note of the relay and opens it. False, with the
// reason, when the relay is no longer held (the switch-off opened it) or
// the write failed.
bool ReleaseRelay(const TRelayAddress& relay, const TRelayWriter& write, std::string& reason);
// The switch-off: opens every held relay and forgets them, one log line each
// ("... opened: " + why), then runs switchOff (which closes the controllers
// and marks them off), all under the list's lock.
void OpenHeldRelays(const std::string& why, const TRelayWriter& write, const std::function<void()>& switchOff);
// Opens the relays whose pulses a crash or kill cut off when the program
// last ran (the notes left in HeldRelaysFile()); a relay that cannot be
// written stays noted for the next try.
void OpenInterruptedPulses(const TRelayWriter& write);
// The program folder's note of the relays bells hold closed.
std::string HeldRelaysFile();
