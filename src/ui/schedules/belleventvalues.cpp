/*
 * Applies the rules for a bell's event without touching a window: which types a zone offers, and
 * whether typed input can be turned into stored values. BellEventValues takes the branch for the
 * chosen type and leaves at the first check that fails, with WholeNumber and StopSeconds handling
 * the numbers and BarixCommandText writing the command. ParseBellCommandCode is separate from that
 * path and only splits a short code into its parts. Nothing but the constant caption tables is
 * kept between calls.
 */
#include "ui/schedules/belleventvalues.h"

#include "core/asciicase.h"
#include "core/dummy.h"
#include "core/xmlenvelope.h"

namespace {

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
  // The -1 equals the default of soundplaysecs, so a sound without a limit is stored just like an
  // event that has no such setting.
  if (!stopAfter) return -1;
  const std::optional<long long> secs = WholeNumber(text);
  if (!secs) {
    warning = "strcnwsoundsecs";
    return std::nullopt;
  }
  if (*secs < 3 || *secs > 6000) {
    warning = "strcnwsoundsecsinv";
    return std::nullopt;
  }
  return secs;
}

}  // namespace

bool IsUsbRelayZone(std::string_view zoneName) {
  const std::string prefix = Translated("strcnusbrelay", "USB Relay");
  // The limit of 10 is fixed and does not follow the length of the translated prefix. "USB Relay
  // 1" passes with 11 characters, while "USB Relay1" has exactly 10 and fails. The prefix must
  // match in case as well.
  return zoneName.size() > 10 && zoneName.substr(0, prefix.size()) == prefix;
}

std::vector<TBellEventType> OfferedBellEventTypes(bool usbRelayZone, bool enableBarix) {
  // The relay zone is decided first, so enableBarix has no effect on it.
  if (usbRelayZone) return {TBellEventType::Relay};
  std::vector<TBellEventType> out = {TBellEventType::SoundFile, TBellEventType::SoundSequence,
                                     TBellEventType::RandomFile};
  if (enableBarix) out.push_back(TBellEventType::BarixCommand);
  return out;
}

const std::vector<TChoiceCaption>& BarixActionCaptions() {
  // The rows stand in the order of TBarixAction, so an action's numeric value is also the position
  // of its caption. Keep the two in step.
  static const std::vector<TChoiceCaption> kCaptions = {
      {"strcncloserelayforduration", "Close Relay For Duration and Open (Normal Bell Ring)"},
      {"strcncloserelaynumber", "Close Relay"},
      {"strcnopenrelaynumber", "Open Relay"},
      {"strcncustombarixcommand", "Custom Command"},
  };
  return kCaptions;
}

const std::vector<TChoiceCaption>& RelayChoiceCaptions() {
  static const std::vector<TChoiceCaption> kCaptions = {
      {"strcnrelaydurationchoice", "Close (Set) relay for duration below and open"},
      {"strcnrelayleaveclosed", "Close (Set) relay and leave relay closed"},
      {"strcnrelayleaveopen", "Open (Reset) relay and leave relay open"},
  };
  return kCaptions;
}

const std::vector<TChoiceCaption>& BellEventWarnings() {
  static const std::vector<TChoiceCaption> kWarnings = {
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

std::string BarixCommandText(TBarixAction action, int relayNumber, long long durationSeconds, const std::string& custom) {
  const std::string relay = std::to_string(relayNumber);
  switch (action) {
    case TBarixAction::CloseForDuration: return "BARIXCOMMAND:setio," + relay + "," + std::to_string(durationSeconds * 10);
    case TBarixAction::CloseRelay: return "BARIXCOMMAND:setio," + relay + ",1";
    case TBarixAction::OpenRelay: return "BARIXCOMMAND:setio," + relay + ",0";
    case TBarixAction::Custom: return "BARIXCOMMAND:" + custom;
  }
  // Reached only if action holds a value outside the enumerators, which is then treated like
  // Custom.
  return "BARIXCOMMAND:" + custom;
}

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
      // This asks whether there is a number at all, not whether it is zero, so the -1 of an
      // unlimited sound passes. StopSeconds has already set the warning when it refuses.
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
      // Stays 0 for the actions without a duration, where BarixCommandText does not use it.
      long long duration = 0;
      if (in.barixAction == TBarixAction::CloseForDuration) {
        if (in.barixDuration.empty()) {
          out.warning = "strcnwduration";
          return out;
        }
        const std::optional<long long> n = WholeNumber(in.barixDuration);
        if (!n) {
          out.warning = "strcnwdurationinv";
          return out;
        }
        // The range is in seconds, before BarixCommandText multiplies by ten: 300 passes and is
        // written as 3000, while 301 is refused.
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
          // Blank, non-numeric and out-of-range text share one warning. The test for a missing
          // number has to come first, because the other two read it.
          if (!n || *n < 1 || *n > 3600) {
            out.warning = "strcnwinvrelayduration";
            return out;
          }
          // The parsed number is written back instead of the typed text, so the stored value has
          // one uniform form.
          v.soundfile = std::to_string(*n);
          break;
        }
        case TRelayChoice::LeaveClosed: v.soundfile = "-1"; break;
        case TRelayChoice::LeaveOpen: v.soundfile = "-2"; break;
        case TRelayChoice::None: v.soundfile = "-3"; break;
      }
      break;
    }
    case TBellEventType::PlayList:
    case TBellEventType::ANETDText:
    case TBellEventType::EmClockMessage:
    case TBellEventType::STechMessage:
      break;
  }
  out.values = v;
  return out;
}

TBellCommandCode ParseBellCommandCode(std::string_view code) {
  TBellCommandCode out;
  std::string* parts[] = {&out.kind, &out.subkind, &out.first, &out.second};
  std::size_t i = 0;
  std::size_t start = 0;
  // Stops after the fourth part, so "a-b-c-d-e" leaves "d" in second and drops the rest. A code
  // that ends in a dash puts start at the end of the text, which substr accepts and returns as an
  // empty part.
  while (i < 4) {
    const std::size_t dash = code.find('-', start);
    *parts[i++] = std::string(code.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}
