/*
 * Turns what is typed on a bell event page into the values stored for that event, and supplies the
 * captions and choice lists. BellEventValues is the main path: it takes the branch for the event
 * type, runs the checks there and returns either filled values or the key of a warning listed in
 * BellEventWarnings. Barix actions become command text and relay choices become a number, both
 * carried in the soundfile value. The lists are built on the first call and handed out by
 * reference, so callers share one constant copy.
 */
#include "ui/schedules/belleventtypes.h"

#include "core/asciicase.h"
#include "core/dummy.h"
#include "core/xmlenvelope.h"

namespace {

// An empty lookup result counts as no translation, and the English text is used in its place.
std::string Translated(std::string_view key, std::string_view english) {
  std::string text = TranslatedText(key);
  return text.empty() ? std::string(english) : text;
}

// Whole seconds typed into an edit; nullopt when the text is no integer.
std::optional<long long> WholeNumber(const std::string& text) {
  long long n = 0;
  if (!TryParseInt(text, n)) return std::nullopt;
  return n;
}

// The stop-after seconds of a sound or random file: nullopt with the
// warning set when they are refused.
std::optional<long long> StopSeconds(bool stopAfter, const std::string& text, std::string& warning) {
  // Here -1 is a result, meaning that no limit was asked for, while nullopt means the input was
  // refused. The text is not parsed in this case, so leftovers in a switched-off field cannot
  // cause a warning.
  if (!stopAfter) return -1;
  const std::optional<long long> secs = WholeNumber(text);
  if (!secs) {
    warning = "strcnwsoundsecs";
    return std::nullopt;
  }
  // Both ends are allowed: 3 and 6000 pass, 2 and 6001 are refused. The English text of
  // strcnwsoundsecsinv names the same limits, so the two have to change together.
  if (*secs < 3 || *secs > 6000) {
    warning = "strcnwsoundsecsinv";
    return std::nullopt;
  }
  return secs;
}

}  // namespace

const std::vector<TBellEventTypeInfo>& BellEventTypes() {
  // The rows must follow the numeric order of TBellEventType, because BellEventTypeInfo uses the
  // type as an index into this list. A row in the wrong place would give one type the caption of
  // another.
  static const std::vector<TBellEventTypeInfo> kTypes = {
      {TBellEventType::SoundFile, "strcnsoundfile", "Sound File"},
      {TBellEventType::SoundSequence, "strcnsoundsequence", "Sound Sequence"},
      {TBellEventType::RandomFile, "strcnrandomfile", "Random File"},
      {TBellEventType::BarixCommand, "strcnbarixcommand", "Barix Command"},
      {TBellEventType::Relay, "strcnrelay", "Relay"},
      {TBellEventType::PlayList, "strcnplaylist", "Play List"},
      {TBellEventType::IPRelayCommand, "strcniprelaycommand", "IP Relay Command"},
      {TBellEventType::ANETDText, "strcnadntextmessage", "Advanced Networks Text Message"},
      {TBellEventType::EmClock, "strcnemclockmessage", "emClock Message"},
      {TBellEventType::STech, "strcnstechmessage", "S-Tech Text Message"},
  };
  return kTypes;
}

const TBellEventTypeInfo& BellEventTypeInfo(TBellEventType type) {
  // The index is not checked, so the type must have a row in BellEventTypes. A new enumerator
  // needs its row there before it is used here.
  return BellEventTypes()[static_cast<std::size_t>(type)];
}

std::string BellEventTypeName(TBellEventType type) {
  const TBellEventTypeInfo& info = BellEventTypeInfo(type);
  return Translated(info.key, info.english);
}

// Compares with the caption as it is shown now, ignoring case. Once a caption is translated, its
// English name no longer matches unless both are the same. If two captions were equal, the earlier
// row would win.
std::optional<TBellEventType> BellEventTypeByName(std::string_view name) {
  for (const TBellEventTypeInfo& info : BellEventTypes())
    if (EqualsNoCase(name, Translated(info.key, info.english))) return info.type;
  return std::nullopt;
}

bool IsUsbRelayZone(std::string_view zoneName) {
  const std::string prefix = Translated("strcnusbrelay", "USB Relay");
  return zoneName.size() > 10 && zoneName.substr(0, prefix.size()) == prefix;
}

std::vector<TBellEventType> OfferedBellEventTypes(bool usbRelayZone, bool enableBarix) {
  if (usbRelayZone) return {TBellEventType::Relay};
  std::vector<TBellEventType> out = {TBellEventType::SoundFile, TBellEventType::SoundSequence,
                                     TBellEventType::RandomFile};
  if (enableBarix) out.push_back(TBellEventType::BarixCommand);
  return out;
}

const std::vector<TCaption>& BarixActionCaptions() {
  static const std::vector<TCaption> kCaptions = {
      {"strcncloserelayforduration", "Close Relay For Duration and Open (Normal Bell Ring)"},
      {"strcncloserelaynumber", "Close Relay"},
      {"strcnopenrelaynumber", "Open Relay"},
      {"strcncustombarixcommand", "Custom Command"},
  };
  return kCaptions;
}

const std::vector<TCaption>& RelayChoiceCaptions() {
  // None has no row here, so only the other three relay choices can be given a caption from this
  // list.
  static const std::vector<TCaption> kCaptions = {
      {"strcnrelaydurationchoice", "Close (Set) relay for duration below and open"},
      {"strcnrelayleaveclosed", "Close (Set) relay and leave relay closed"},
      {"strcnrelayleaveopen", "Open (Reset) relay and leave relay open"},
  };
  return kCaptions;
}

const std::vector<TCaption>& BellEventWarnings() {
  // Each key that BellEventValues or StopSeconds can set has its row here. A new check needs a new
  // row too, or its warning has no English text.
  static const std::vector<TCaption> kWarnings = {
      {"strcnwsoundfile", "Please select a sound file"},
      {"strcnwsoundsecs", "Please enter a number for number of seconds to limit sound file."},
      {"strcnwsoundsecsinv", "Please enter a number between 3 and 6000 for the number of seconds to limit sound file."},
      {"strcnwdirectory", "Please select a directory"},
      {"strcnwduration", "Please enter a duration"},
      {"strcnwdurationinv", "Invalid duration"},
      {"strcnwdurationrange", "Duration should be between 1 and 300 seconds"},
      {"strcnwcommand", "Please enter a command"},
      {"strcnwinvrelayduration", "Invalid duration.  Should be between 1 and 3600"},
  };
  return kWarnings;
}

// Seconds are multiplied by ten for CloseForDuration: relay 3 for 5 seconds gives
// "BARIXCOMMAND:setio,3,50". BellEventValues lets 1 to 300 seconds through, so the last number is
// then 10 to 3000 and cannot be confused with the 1 and 0 that close and open a relay without a
// duration.
std::string BarixCommandText(TBarixAction action, int relayNumber, long long durationSeconds, const std::string& custom) {
  const std::string relay = std::to_string(relayNumber);
  switch (action) {
    case TBarixAction::CloseForDuration: return "BARIXCOMMAND:setio," + relay + "," + std::to_string(durationSeconds * 10);
    case TBarixAction::CloseRelay: return "BARIXCOMMAND:setio," + relay + ",1";
    case TBarixAction::OpenRelay: return "BARIXCOMMAND:setio," + relay + ",0";
    case TBarixAction::Custom: return "BARIXCOMMAND:" + custom;
  }
  return "BARIXCOMMAND:" + custom;
}

// Values are gathered in v and reach out only at the very end. An early return therefore leaves
// out.values empty beside the warning, and a caller cannot pick up a half-filled result.
TBellEventOutcome BellEventValues(const TBellEventInput& in) {
  TBellEventOutcome out;
  TBellEventValues v;
  switch (in.type) {
    case TBellEventType::SoundFile: {
      if (in.soundFile.empty()) {
        out.warning = "strcnwsoundfile";
        return out;
      }
      const std::optional<long long> secs = StopSeconds(in.stopAfter, in.stopSeconds, out.warning);
      if (!secs) return out;
      v.soundfile = in.soundFile;
      v.soundplaysecs = *secs;
      break;
    }
    case TBellEventType::SoundSequence:
      v.sequencename = in.sequence;
      break;
    case TBellEventType::RandomFile: {
      if (in.folder.empty()) {
        out.warning = "strcnwdirectory";
        return out;
      }
      const std::optional<long long> secs = StopSeconds(in.folderStopAfter, in.folderStopSeconds, out.warning);
      if (!secs) return out;
      v.randomfile = in.folder;
      v.soundplaysecs = *secs;
      break;
    }
    case TBellEventType::BarixCommand:
    case TBellEventType::IPRelayCommand: {
      long long duration = 0;
      if (in.barixAction == TBarixAction::CloseForDuration) {
        // A blank field is caught before parsing so that it gets a different warning from text
        // that is no number.
        if (in.barixDuration.empty()) {
          out.warning = "strcnwduration";
          return out;
        }
        const std::optional<long long> n = WholeNumber(in.barixDuration);
        if (!n) {
          out.warning = "strcnwdurationinv";
          return out;
        }
        if (*n < 1 || *n > 300) {
          out.warning = "strcnwdurationrange";
          return out;
        }
        duration = *n;
      } else if (in.barixAction == TBarixAction::Custom && in.customCommand.empty()) {
        out.warning = "strcnwcommand";
        return out;
      }
      v.soundfile = BarixCommandText(in.barixAction, in.relayNumber, duration, in.customCommand);
      break;
    }
    case TBellEventType::Relay: {
      switch (in.relayChoice) {
        case TRelayChoice::Duration: {
          const std::optional<long long> n = WholeNumber(in.relayDuration);
          if (!n || *n < 1 || *n > 3600) {
            out.warning = "strcnwinvrelayduration";
            return out;
          }
          v.soundfile = std::to_string(*n);
          break;
        }
        // The choices without a duration are stored as negative numbers, which keeps them apart
        // from a duration of 1 to 3600 in the same value.
        case TRelayChoice::LeaveClosed: v.soundfile = "-1"; break;
        case TRelayChoice::LeaveOpen: v.soundfile = "-2"; break;
        case TRelayChoice::None: v.soundfile = "-3"; break;
      }
      break;
    }
    // These types have no checks, so the outcome succeeds with v as it was constructed.
    case TBellEventType::PlayList:
    case TBellEventType::ANETDText:
    case TBellEventType::EmClock:
    case TBellEventType::STech:
      break;
  }
  out.values = v;
  return out;
}

// Cuts the code at its dashes and fills the parts from left to right: "barix-duration-3-50" gives
// kind "barix", subkind "duration", first "3" and second "50". With fewer dashes the remaining
// parts stay empty, and the words themselves are not checked.
TBellCommandCode ParseBellCommandCode(std::string_view code) {
  TBellCommandCode out;
  std::string* parts[] = {&out.kind, &out.subkind, &out.first, &out.second};
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < 4) {
    const std::size_t dash = code.find('-', start);
    *parts[i++] = std::string(code.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

const std::vector<std::string_view>& AnetdColours() {
  static const std::vector<std::string_view> k = {"Cranberry", "Cherry",     "Red",   "Hunter", "Sienna",
                                                  "Terracotta", "Vermillion", "Olive", "Tan",    "Ochre",
                                                  "Pumpkin",   "Green",      "Yellow", "Gold",  "Orange"};
  return k;
}

const std::vector<std::string_view>& AnetdFonts() {
  static const std::vector<std::string_view> k = {"arial_bold", "dotum", "dotum_bold"};
  return k;
}

const std::vector<std::string_view>& EmClockColours() {
  static const std::vector<std::string_view> k = {"Red", "Green", "Yellow"};
  return k;
}

const std::vector<std::string_view>& STechSpeeds() {
  // Each label begins with its own position in the list, 0 to 6, so inserting or moving an entry
  // means renumbering the labels.
  static const std::vector<std::string_view> k = {"0 (fastest)", "1", "2", "3", "4", "5", "6 (slowest)"};
  return k;
}

const std::vector<std::string_view>& STechTransitions() {
  // The last entry is a single space, not an empty string, and it takes up a position like the
  // others.
  static const std::vector<std::string_view> k = {
      "Random", "Jump out", "Move left", "Move right", "Scroll left", "Scroll right", "Move up", "Move down",
      "Scroll to L/R", "Scroll up", "Scroll down", "Fold from L/R", "Fold from U/D", "Scroll to U/D",
      "Shuttle from L/R", "Shuttle from U/D", "Peel off L", "Peel off R", "Shutter from U/D", "Shutter from L/R",
      "Raindrops", "Random mosaic", "Twinkling stars", "Hip-hop", "Radar scan", "Fan out", "Fan in", "Spiral R",
      "Spiral L", "To four corners", "From four corners", "To four sides", "From four sides",
      "Scroll out from four blocks", "Scroll in to four blocks", "Move out from four blocks",
      "Move in to four blocks", "Scrl from U/left,square", "Scrl from U/right,square", "Scrl from L/left,square",
      "Scrl from R/right,square", "Scrl from U/left,slanting", "Scrl from U/right,slanting",
      "Scrl from L/left,slanting", "Scrl from L/right,slanting", "Move in from U/left corner",
      "Move in from U/right corner", "Move in from L/left corner", "Move in from L/right corner", "Growing up", " "};
  return k;
}

const std::vector<std::string_view>& STechFonts() {
  // The number before each colon equals the position in the list, so the order and the labels have
  // to change together.
  static const std::vector<std::string_view> k = {"0: 5 x 5", "1: 7 x 6 (default)", "2: 14 x 8", "3: 15 x 8",
                                                  "4: 16 x 8"};
  return k;
}

const std::vector<std::string_view>& STechColours() {
  static const std::vector<std::string_view> k = {"Black", "Red", "Green", "Amber", "Mixed 1", "Mixed 2", "Mixed 3",
                                                  "Mixed 4"};
  return k;
}
