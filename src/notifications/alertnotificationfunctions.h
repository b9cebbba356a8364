// Starting and stopping the one emergency alert on a trigger's behalf, and
// telling everyone who shows it: the windows (the event list) and, when
// paging stations are in use, every connected station. The paging stations'
// own NOTIFICATION object is here too.
//
// Every path goes through the plugged-in alert control's one test-and-start,
// so two triggers at the same instant start one run, and every start and stop
// stamps NotificationChangeTime, which the web list's cache reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class TRequestReader;
class TThreadDB;

// What the paging client server offers the alert paths. Each posts the
// window event itself and pushes the same command to every connected
// station; each answers false when no paging client server runs, and the
// caller then posts the window event on its own.
struct TAlertBroadcastHooks {
  std::function<bool(const std::string& name)> sendActivation;
  std::function<bool()> sendStop;
};
void SetAlertBroadcastHooks(TAlertBroadcastHooks hooks);  // empty hooks: none plugged in

// Starts notificationId unless an alert runs; true when this call started
// the run. cutShort (when given): the notification whose post-action steps
// the start cut short, empty when none. Throws when no alert control is
// plugged in.
bool TryStartAlert(int notificationId, std::string* cutShort = nullptr);
// The success status of a start; it says so when the start cut another
// alert's post-action steps short.
std::string StartedAnswer(const std::string& cutShort, const std::string& started);
// Stops the running alert; false when none ran (or no control is plugged in).
bool StopRunningAlert();
// For a stop that found no alert running: while a stopped alert's
// post-action steps still run, the success status that says so (they are
// not cut). When an alert a kill or power cut ended left relays closed
// that the start could not open, they are tried again: success when they
// open, else an error naming them. Empty when there is nothing of either.
std::string StopWithoutAlertAnswer(TThreadDB& db);

// The window event and the stations' push of one activation or stop, each
// heard exactly once: through the paging client server when paging stations
// are on and it runs, else posted here.
void AnnounceAlertActivated(const std::string& name);
void AnnounceAlertStopped();
// The window events as the windows read them; the name is written through
// the XML library, so quotes and "<" arrive as they were.
std::string AlertActivatedEvent(const std::string& name);
std::string AlertStoppedEvent();

// The paging stations' NOTIFICATION object: ACTIVATEALERT and STOPALERT.
// Returns 1 when an ACTIVATEALERT started an alert, 2 when a STOPALERT
// stopped a running one, and -1 otherwise (a refusal, whose status is in
// reply, or an unknown command, which leaves reply empty). The caller tells
// the windows and the other stations on 1 and 2.
int ProcessAlertNotificationCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
int ActivateAlertCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
int StopAlertCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

// The id of the notification of that name, one an older build stored padded
// found by its bare name too; 0 when none. Throws when the look-up cannot run.
int NotificationIdByName(TThreadDB& db, const std::string& name);

// True once the server has begun to stop: no alert starts any more, and the
// database reads of a stopping server come back empty.
bool ServerStopping();
// The notification a start names: its id; or 0, with refusal set to the
// answer, when the server is stopping (said so, never "not found") or when
// there is no notification of that name.
int NotificationToStart(TThreadDB& db, const std::string& name, std::string& refusal);
// The answer to a start TryStartAlert refused: that the server is stopping,
// or alreadyActive.
std::string RefusedStartAnswer(const std::string& alreadyActive);

// A request argument looked up by attribute name without regard to letter
// case; "" when there is none.
std::string ParamByNameNoCase(const TRequestReader& request, std::string_view name);
