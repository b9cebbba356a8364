// The relays bells' pulses hold closed, kept so that nothing leaves one
// closed for good: switching the controllers off opens them first, and a
// note of them lets the next start open what a crash or kill cut off.
//
// The note is kept twice. In memory that outlives the process (a shared
// memory object), written before a relay it names switches: never a wait,
// so an alarm's relay or a bell's pulse switches at once, and a crash at any
// moment leaves the next start what to open. And in the program folder
// (HeldRelaysFile()), for a start after a power cut, written by a thread of
// its own after the switch: a disk that is slow, full or hangs delays that
// copy alone, and a copy that cannot be written is said in the log and
// tried again until it is.
//
// One lock covers the list, its note and the writes that change a held
// relay: a pulse's closing and its note, a pulse's end, and the whole
// switch-off. So a switch-off runs either wholly before a pulse begins (the
// pulse then finds the controllers off) or wholly after its relay is noted
// (and opens it); it can never slip between the closing and the note. No
// file is read or written under it while relays switch.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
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

// A pulse's beginning: notes the relay as held and runs close; the note
// stays when it wrote. Two pulses of one relay count twice.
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
// last ran (the note it left in memory, or after a power cut the one in
// HeldRelaysFile()) with bellWrite; a relay
// that cannot be written stays noted for the next try, and so does every
// one when bellWrite is empty (the controllers are switched off). So do the
// relays an alert's steps had closed, with alertWrite: one log line names
// each alert cut off, and the windows hear it too (notice, when given).
void OpenInterruptedPulses(const TRelayWriter& bellWrite, const TRelayWriter& alertWrite,
                           const std::function<void(const std::string& text)>& notice = {});

// A relay step of a running alert (run): notes a relay it closes as the
// alert's before write closes it, and
// drops the note again when the write fails or once write has opened it,
// so that a stop, a kill or a power cut never leaves what an alert
// switched on switched on for good.
bool SwitchAlertRelay(const TRelayAddress& relay, const std::string& zonename, const std::string& alertname,
                      uint64_t run, bool close, const TRelayWriter& write, std::string& reason);
// The run has ended by itself: what its steps left closed is the
// notification's design, and no longer noted.
void ForgetAlertRelays(uint64_t run);
// A run cut short by another start of the same alarm, or of another one,
// hands the relays it still notes as closed to the run that cut it (the
// alert alertname): they stay known until one of its steps, its stop
// or the next start opens them.
void HandOverAlertRelays(uint64_t from, uint64_t to, const std::string& alertname);
// The run was cut off (the server stops): opens every relay it still holds
// closed, one log line each ("... opened: " + why).
void OpenAlertRelays(uint64_t run, const std::string& why, const TRelayWriter& write);
// What a stop finds of alerts a kill or power cut ended: the relays they
// had closed that the start could not open are tried once more.
struct TCutOffAlerts {
  std::string alerts;  // their names, ", " between; empty: none
  bool opened = true;  // every one of their relays is open now
  std::string closed;  // else: the relays still closed, and why
};
TCutOffAlerts OpenCutOffAlertRelays(const TRelayWriter& write);
// An orderly stop: waits a few seconds for the note's disk copy (tried once
// more at once when it could not be written) and ends the thread that
// writes it; a copy that still cannot be cleared though it names nothing is
// marked outside the program folder, so that a start after a power cut
// finds no false "cut off" in it.
void SettleHeldRelayNotes();
// Returns true once the note's disk copy is as the lists are; false when a
// try after the call failed (a full or read-only disk), or limit passed
// first (a disk that hangs).
bool FlushHeldRelayNotes(std::chrono::milliseconds limit);
// The note as a crash at this moment would leave it for the next start;
// nothing when memory cannot keep it (then the disk's copy speaks).
std::optional<std::string> HeldRelaysRecord();
// The program folder's note of the relays bells hold closed.
std::string HeldRelaysFile();
// Where an orderly stop that could not clear the note marks it as cleared:
// believed only for the note as the start that left the mark wrote it.
std::string HeldRelaysMarkFile();
