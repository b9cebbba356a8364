/*
 * One pass over the records sorts each by its object and method name and gathers the effects in a
 * TDrainOutcome. Device events and change notices need the names alone and are settled first. Only
 * the bell, sequence, notification and status events have their XML read through Payload, and an
 * unreadable one becomes a log line. Captions and the status text keep the last value of the pass,
 * while device events and button operations keep their order.
 */
#include "ui/main/eventdrain.h"

#include "core/xmlenvelope.h"
#include "platform/platformlog.h"

namespace {

// The first attribute of the third child; nullopt when the text does not parse.
std::optional<std::string> Payload(const std::string& xml) {
  // The exception of a text that does not parse ends here, so one bad record cannot stop the rest
  // of the pass.
  try {
    TXmlMessage m(xml);
    return m.Child(2).Attr(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Log lines carry at most this much of a record's text.
constexpr std::size_t kLoggedText = 120;

}  // namespace

TDrainOutcome InterpretEvents(const std::vector<TTHMessageRec>& records, const TTextLookup& text) {
  TDrainOutcome out;
  for (const TTHMessageRec& r : records) {
    if (r.objectname.empty() && r.methodname.empty()) continue;
    // The method name is passed on whatever it is, and the XML is not looked at.
    if (r.objectname == "DEVICEMANAGER") {
      out.deviceEvents.push_back(r.methodname);
      continue;
    }
    // This notice and the four after it only set a flag, so ten changes in one tick ask for a
    // single reload.
    if (r.objectname == kNotificationListObject && r.methodname == kNotificationListChangedMethod) {
      out.rebuildButtons = true;
      continue;
    }
    if (r.objectname == kNotificationListObject && r.methodname == kNotificationStepsChangedMethod) {
      out.notificationStepsChanged = true;
      continue;
    }
    if (r.objectname == kZoneListObject && r.methodname == kZoneListChangedMethod) {
      out.zonesChanged = true;
      continue;
    }
    if (r.objectname == kDayScheduleListObject && r.methodname == kDayScheduleListChangedMethod) {
      out.daySchedulesChanged = true;
      continue;
    }
    if (r.objectname == kSequenceListObject && r.methodname == kSequenceListChangedMethod) {
      out.sequencesChanged = true;
      continue;
    }
    const bool scheduleUpdated = r.objectname == "SCHEDULER" && r.methodname == "SCHEDULEUPDATED";
    const bool sequenceEvent = r.objectname == "SCHEDULER" && r.methodname == "SEQUENCEEVENT";
    const bool activated = r.objectname == "NOTIFICATION" && r.methodname == "NOTIFICATIONACTIVATED";
    const bool stopped = r.objectname == "NOTIFICATION" && r.methodname == "NOTIFICATIONSTOPPED";
    const bool status = (r.objectname == kSoundOutputMissingObject && r.methodname == kSoundOutputMissingMethod) ||
                        (r.objectname == kServerNoticeObject && r.methodname == kServerNoticeMethod);
    // Unknown records leave before their XML is read, so a malformed one among them adds no log
    // line.
    if (!scheduleUpdated && !sequenceEvent && !activated && !stopped && !status) continue;
    const std::optional<std::string> value = Payload(r.xmlstring);
    if (!value) {
      // A bad record changes nothing else: a caption set by an earlier record of the pass stands.
      out.logLines.push_back("Error reading gthlist item: " + CutForLog(r.objectname + "/" + r.methodname + " " + r.xmlstring, kLoggedText));
      continue;
    }
    if (scheduleUpdated) {
      // An empty value means no bell is scheduled, and DISABLED has its own caption and hint. Any
      // other value, such as 08:30, is put after the caption text and a blank.
      if (value->empty())
        out.nextBell = TCaption{text("strcnnextbell") + " " + text("strcnnextbellnonescheduled"), ""};
      else if (*value == "DISABLED")
        out.nextBell = TCaption{text("strcnnextbellschedulerdisabled"), text("strcnnextbellschedulerdisabledhint")};
      else
        out.nextBell = TCaption{text("strcnnextbell") + " " + *value, ""};
    } else if (sequenceEvent) {
      // An empty value still sets the optional, to a blank caption and hint. That differs from
      // nullopt, which means the pass held no sequence event.
      if (value->empty())
        out.nextSequence = TCaption{};
      else
        out.nextSequence = TCaption{text("strcnnextsequence") + " " + *value, text("strcnnextsequencehint") + " " + *value};
    } else if (status) {
      out.statusText = *value;
    } else if (activated) {
      out.buttons.push_back({TButtonOp::TKind::Select, *value});
      out.stopIntercomMessage = true;
    } else {
      // A stop names no button. An activation followed by a stop gives Select and then
      // DeselectAll, so the order in the list matters.
      out.buttons.push_back({TButtonOp::TKind::DeselectAll, ""});
    }
  }
  return out;
}
