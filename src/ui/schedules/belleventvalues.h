// What a bell does when it rings, apart from any window: which event types
// a zone offers, the checks an event's page makes before anything is sent,
// and the values that become the SOUNDFILE, SEQUENCENAME, RANDOMFILE and
// SOUNDPLAYSECS of ADDBELL, EDITBELL and ADDBELLRANGE. Types are known by
// id; their captions are only looked up (translated) for showing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets/belleventtypes.h"

// The event types themselves (ids, captions, the message pages' lists) are
// shared with the notification windows in ui/widgets/belleventtypes.h.

// A USB relay zone: a name longer than 10 characters that begins with the
// translated "USB Relay" ("USB Relay 1", "USB Relay 2-3"; not "USB Relay").
bool IsUsbRelayZone(std::string_view zoneName);
// The types a zone's list offers, in list order: "Relay" alone for a USB
// relay zone; else sound file, sequence, random file, and the Barix command
// when Barix devices are on.
std::vector<TBellEventType> OfferedBellEventTypes(bool usbRelayZone, bool enableBarix);

// The actions of the Barix command page, in list order.
enum class TBarixAction { CloseForDuration, CloseRelay, OpenRelay, Custom };
// Relay numbers offered: 1 to this.
inline constexpr int kBarixRelayCount = 50;

// The choices of the USB relay page.
enum class TRelayChoice { Duration, LeaveClosed, LeaveOpen, None };

// Captions (key, English) of the Barix actions and the relay choices, in
// list order.
struct TChoiceCaption {
  std::string_view key;
  std::string_view english;
};
const std::vector<TChoiceCaption>& BarixActionCaptions();
const std::vector<TChoiceCaption>& RelayChoiceCaptions();

// One page's inputs as typed: only the fields of the chosen type are read.
struct TBellEventInput {
  TBellEventType type = TBellEventType::SoundFile;
  // Sound file page.
  std::string soundFile;
  bool stopAfter = false;  // "Stop sound file after x seconds:"
  std::string stopSeconds;
  // Sound sequence page.
  std::string sequence;
  // Random file page (the interval tab has no stop-after choice).
  std::string folder;
  bool folderStopAfter = false;
  std::string folderStopSeconds;
  // Barix command page.
  TBarixAction barixAction = TBarixAction::CloseForDuration;
  int relayNumber = 1;         // 1..kBarixRelayCount
  std::string barixDuration;   // seconds
  std::string customCommand;
  // USB relay page.
  TRelayChoice relayChoice = TRelayChoice::Duration;
  std::string relayDuration;  // seconds
};

// The stored form of a bell's event.
struct TBellEventValues {
  std::string soundfile;
  std::string sequencename;
  std::string randomfile;
  long long soundplaysecs = -1;
  bool operator==(const TBellEventValues&) const = default;
};

// The checks' warnings, by translation key with their English texts.
const std::vector<TChoiceCaption>& BellEventWarnings();

// Either the values or the key of the first check that failed.
struct TBellEventOutcome {
  std::optional<TBellEventValues> values;
  std::string warning;  // translation key; empty when values is set
};

// Runs the chosen page's checks in order and gives its values. Types that
// no page offers (play list, sign messages) give empty values.
TBellEventOutcome BellEventValues(const TBellEventInput& input);

// "BARIXCOMMAND:" + the command text of a Barix page (no checks).
std::string BarixCommandText(TBarixAction action, int relayNumber, long long durationSeconds,
                             const std::string& custom);

// The short code of a stored relay bell that the Day Scheduler keeps for
// editing: "barix-duration-<relay>-<tenths>", "barix-openrelay-<relay>",
// "barix-closerelay-<relay>", "barix-custom", "usbrelay-duration-<secs>",
// "usbrelay-closerelay", "usbrelay-openrelay".
struct TBellCommandCode {
  std::string kind;     // "barix", "usbrelay" or ""
  std::string subkind;  // "duration", "openrelay", "closerelay", "custom"
  std::string first;
  std::string second;
};
TBellCommandCode ParseBellCommandCode(std::string_view code);
