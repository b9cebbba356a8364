// Events from the server to the windows: worker threads and command handlers
// post records, the main window alone drains them on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TTHMessageRec {
  std::string objectname;  // SCHEDULER, DEVICEMANAGER or NOTIFICATION
  std::string methodname;  // the event name
  std::string xmlstring;   // the THMESSAGE text
};

// Many posters, one reader. Records come out in the order they were added.
class TTHMessageList {
 public:
  // Appends a record; returns its index in the list.
  std::size_t Add(TTHMessageRec rec);
  // Moves every record out, oldest first, and leaves the list empty.
  std::vector<TTHMessageRec> Drain();
  std::size_t Count() const;
  // For a reader without a GUI timer: blocks until the list holds a record or
  // the timeout passes. Returns true when there is something to drain.
  bool WaitForMessages(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex lock_;
  std::condition_variable posted_;
  std::vector<TTHMessageRec> items_;
};

// The one list. Start-up creates it before any server object and frees it
// last; records still in it are freed with it.
void CreateMessageList();
void FreeMessageList();
// The current list, or null before CreateMessageList / after FreeMessageList.
// A holder keeps the list alive while it uses it.
std::shared_ptr<TTHMessageList> gthlist();

// The event of a start that found the sound card output on and no device to
// play on; the first attribute of its payload is the text for the window's
// status bar.
inline constexpr const char* kSoundOutputMissingObject = "MAIN";
inline constexpr const char* kSoundOutputMissingMethod = "SOUNDOUTPUTMISSING";
// Something the server did on its own that the operator should see (an
// alert a kill cut off, its relays opened at start): the text of the
// payload's first attribute, as the missing sound output's.
inline constexpr const char* kServerNoticeObject = "MAIN";
inline constexpr const char* kServerNoticeMethod = "SERVERNOTICE";

// The event of a notification added, changed or deleted, whichever client
// asked: the main window's notification buttons are rebuilt on it. It
// carries no payload.
inline constexpr const char* kNotificationListObject = "NOTIFICATION";
inline constexpr const char* kNotificationListChangedMethod = "NOTIFICATIONLISTCHANGED";
// The event of a change asked of a notification's steps (added, edited,
// moved or deleted, action or post-action), whichever client asked: the
// windows showing steps reload them. A refused change is told as well, as
// the zones' are. It carries no payload.
inline constexpr const char* kNotificationStepsChangedMethod = "NOTIFICATIONSTEPSCHANGED";

// The events of a change asked of the zones (their names, their devices) or
// of the day schedules (their names, their bells), whichever client asked:
// the windows that list them reload. A refused change is told as well, so a
// window that acted on a row a colleague had renamed or deleted shows what
// the server holds. They carry no payload.
inline constexpr const char* kZoneListObject = "ZONEMANAGER";
inline constexpr const char* kZoneListChangedMethod = "ZONELISTCHANGED";
inline constexpr const char* kDayScheduleListObject = "DAYSCHEDULER";
inline constexpr const char* kDayScheduleListChangedMethod = "DAYSCHEDULELISTCHANGED";
// The same for the sound sequences (their names, their sounds).
inline constexpr const char* kSequenceListObject = "SOUNDSEQUENCES";
inline constexpr const char* kSequenceListChangedMethod = "SEQUENCELISTCHANGED";

// Tells the windows a list changed: the event of that object and method,
// with no fields of its own.
void PostListChanged(const char* object, const char* method);

// Whether command is one of commands.
bool CommandIsOneOf(std::string_view command, std::span<const std::string_view> commands);

// Runs a command, then tells of the change it was asked for (tell) whatever
// the outcome: a refusal may come from a row a colleague changed meanwhile,
// and the windows then show what the server holds.
template <class TRun, class TTell>
void RunThenTell(TRun&& run, TTell&& tell) {
  try {
    run();
  } catch (...) {
    tell();
    throw;
  }
  tell();
}

// Appends one event to gthlist; does nothing when there is no list (during
// start-up before it exists or after shutdown freed it).
void PostClientMessage(const std::string& objectname, const std::string& methodname,
                       const std::string& xmlstring);
