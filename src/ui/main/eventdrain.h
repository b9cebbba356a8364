// What one tick of the main window's event drain makes of the server's
// events: captions for the next bell and the next sequence step, the
// notification buttons to select, clear or rebuild, and the device lists to
// reload.
// Worked out without a window, so the rules are tested on their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/thmessagelist.h"

struct TCaption {
  std::string caption;
  std::string hint;
  bool operator==(const TCaption&) const = default;
};

struct TButtonOp {
  enum class TKind { Select, DeselectAll } kind = TKind::Select;
  std::string name;  // Select: the notification
  bool operator==(const TButtonOp&) const = default;
};

struct TDrainOutcome {
  std::optional<TCaption> nextBell;      // the last SCHEDULEUPDATED of the tick
  std::optional<TCaption> nextSequence;  // the last SEQUENCEEVENT of the tick
  std::vector<TButtonOp> buttons;        // in the order of the events
  bool stopIntercomMessage = false;      // an alert started
  std::vector<std::string> deviceEvents; // DEVICEMANAGER methods, in order
  std::vector<std::string> logLines;     // records that could not be read
  std::optional<std::string> statusText; // for the status bar (no sound output device)
  bool rebuildButtons = false;           // a notification was added, changed or deleted
  bool notificationStepsChanged = false; // a change to a notification's steps was asked
  bool zonesChanged = false;             // a change to the zones was asked
  bool daySchedulesChanged = false;      // a change to the day schedules was asked
  bool sequencesChanged = false;         // a change to the sound sequences was asked
};

// The text of a key in the main window's table.
using TTextLookup = std::function<std::string(std::string_view key)>;

TDrainOutcome InterpretEvents(const std::vector<TTHMessageRec>& records, const TTextLookup& text);
