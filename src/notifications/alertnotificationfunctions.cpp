/*
 * Turns start and stop requests into calls on the alert control and builds the status answers and
 * window events for them. A start resolves the notification's name to an id, asks the control to
 * run it and, when refused, looks once more whether the server is stopping, so that the answer
 * gives that reason first. A stop that finds no running alert reports closing steps, or else tries
 * relays left closed earlier. The command handlers fill the reply and return a code; announcing is
 * a separate call, made through hooks shared under gHooksLock.
 */
#include "notifications/alertnotificationfunctions.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/alertcontrol.h"
#include "core/alertstate.h"
#include "core/asciicase.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/usbrelayfunctions.h"
#include "notifications/alertthreadcontrol.h"
#include "platform/clock.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "NotificationFunctions: ";
// A stop that could not open the relays a cut-off alert left closed.
constexpr long long kErrCutOffRelaysClosed = -2653;
constexpr long long kErrNotFound = -2601;
constexpr const char* kNotFoundText = "WARNING: Notification not found";
// A start that came while the server stops.
constexpr long long kErrServerStopping = -2654;
constexpr const char* kServerStoppingText = "WARNING: The server is stopping; the alert was not started";

std::string ServerStoppingAnswer() {
  WriteLog(kLogPrefix + "The server is stopping; the alert is not started");
  return StatusError(kErrServerStopping, kServerStoppingText);
}

std::mutex gHooksLock;
TAlertBroadcastHooks gHooks;

// Hands out a copy, so a hook runs without gHooksLock held and may take its time or set new hooks
// without a deadlock.
TAlertBroadcastHooks Hooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

void StampChange() { NotificationChangeTime.store(GetClock()->Now()); }

}  // namespace

void SetAlertBroadcastHooks(TAlertBroadcastHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = std::move(hooks);
}

std::string ParamByNameNoCase(const TRequestReader& request, std::string_view name) {
  const TXmlElementView params = request.Parameters();
  // The first match in attribute order wins: with both Name and NAME present, the earlier one is
  // returned. An empty value looks the same to the caller as a missing argument.
  for (std::size_t i = 0; i < params.AttrCount(); ++i)
    if (EqualsNoCase(params.AttrName(i), name)) return params.Attr(i);
  return "";
}

bool TryStartAlert(int notificationId, std::string* cutShort) {
  // The local shared_ptr keeps the control alive for both calls below, even if another one is
  // plugged in meanwhile.
  const std::shared_ptr<TAlertControl> control = gAlertControl();
  if (!control) throw std::runtime_error("no alert control is running");
  const uint64_t run = control->TryStartNotification(notificationId);
  // Run number 0 is a refusal. The change time is not stamped then, and cutShort keeps whatever
  // the caller had in it.
  if (run == 0) return false;
  if (cutShort) *cutShort = control->CutShortBy(run);
  StampChange();
  return true;
}

std::string StartedAnswer(const std::string& cutShort, const std::string& started) {
  if (cutShort.empty()) return StatusOK();
  return StatusElement("0", {{"MESSAGE", CutShortText(cutShort, started)}});
}

bool StopRunningAlert() {
  const std::shared_ptr<TAlertControl> control = gAlertControl();
  if (!control || !control->StopAlert()) return false;
  StampChange();
  return true;
}

std::string StopWithoutAlertAnswer(TThreadDB& db) {
  const std::shared_ptr<TAlertControl> control = gAlertControl();
  // nullopt and an empty string differ here: nullopt means the control cannot tell and leads to
  // the look-up below, while an empty string means that nothing is closing and skips it.
  std::optional<std::string> closing = control ? control->ClosingStepsText() : std::nullopt;
  if (!closing) {
    // A control that cannot tell: the alert state knows which notification
    // still closes.
    closing = std::string();
    if (const int id = gAlertState.ClosingNotificationID(); id != 0) {
      TQuery q("select name from notification where notificationid=:notificationid");
      q.Bind("notificationid", id);
      // A failed query or a missing row still gives a usable text: id 12 becomes "notification
      // 12".
      const std::string name = db.DBRunQuery(q) && !q.Eof() ? q.FieldByName("name").AsString()
                                                            : "notification " + std::to_string(id);
      closing = "The post-action steps of " + name + " are running; they run to their end";
    }
  }
  if (!closing->empty()) {
    WriteLog(kLogPrefix + CutForLog(*closing));
    return StatusElement("0", {{"MESSAGE", *closing}});
  }
  // Reached only when no closing steps were reported, so the relays are not opened under steps
  // that may still be switching them.
  const TCutOffAlerts cut = OpenCutOffUSBAlertRelays();
  if (cut.alerts.empty()) return "";
  if (cut.opened) {
    const std::string text = cut.alerts + " was cut off when the program last ended; the relays it left closed are open now";
    WriteLog(kLogPrefix + text);
    return StatusElement("0", {{"MESSAGE", text}});
  }
  const std::string text = "WARNING: " + cut.alerts +
                           " was cut off when the program last ended; its relays are still closed: " + cut.closed;
  WriteLog(kLogPrefix + text);
  return StatusError(kErrCutOffRelaysClosed, text);
}

std::string AlertActivatedEvent(const std::string& name) {
  return BuildEvent("NOTIFICATION", "NOTIFICATIONACTIVATED", "ACTIVATION", {{"NAME", name}});
}

std::string AlertStoppedEvent() { return BuildEvent("NOTIFICATION", "NOTIFICATIONSTOPPED"); }

void AnnounceAlertActivated(const std::string& name) {
  const TAlertBroadcastHooks h = Hooks();
  // Calling an empty std::function throws, so the hook is tested before it is called. A hook that
  // answers false falls through to the post below; one that answers true must not, or the windows
  // would get the event twice.
  if (gSettings.EnablePagingStation() && h.sendActivation && h.sendActivation(name)) return;
  PostClientMessage("NOTIFICATION", "NOTIFICATIONACTIVATED", AlertActivatedEvent(name));
}

void AnnounceAlertStopped() {
  const TAlertBroadcastHooks h = Hooks();
  if (gSettings.EnablePagingStation() && h.sendStop && h.sendStop()) return;
  PostClientMessage("NOTIFICATION", "NOTIFICATIONSTOPPED", AlertStoppedEvent());
}

int NotificationIdByName(TThreadDB& db, const std::string& name) {
  return static_cast<int>(ReadNamedRowId(db, kNotificationTable, name, kLogPrefix).value_or(0));
}

bool ServerStopping() {
  if (ShuttingDown.load()) return true;
  const std::shared_ptr<TAlertControl> control = gAlertControl();
  return control && control->Stopping();
}

int NotificationToStart(TThreadDB& db, const std::string& name, std::string& refusal) {
  if (ServerStopping()) {
    refusal = ServerStoppingAnswer();
    return 0;
  }
  int id = 0;
  // An exception is passed on only while the server runs. During a stop it is swallowed, id stays
  // 0, and the test below turns that into the stopping answer.
  try {
    id = NotificationIdByName(db, name);
  } catch (...) {
    // The database may be closing under a stopping server.
    if (!ServerStopping()) throw;
  }
  // A stop that began during the look-up leaves it empty.
  if (id == 0) refusal = ServerStopping() ? ServerStoppingAnswer() : StatusError(kErrNotFound, kNotFoundText);
  return id;
}

std::string RefusedStartAnswer(const std::string& alreadyActive) {
  // Asked after the refusal, because a stop can begin between the check in NotificationToStart and
  // the start itself; the caller's text would then give the wrong reason.
  return ServerStopping() ? ServerStoppingAnswer() : alreadyActive;
}

int ActivateAlertCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  reply = StatusOK();
  const std::string name = ParamByNameNoCase(request, "NAME");
  WriteLog(kLogPrefix + "Activating alarm: " + CutForLog(name));
  // reply doubles as the refusal text, so on id 0 it already holds the answer.
  const int id = NotificationToStart(db, name, reply);
  if (id == 0) return -1;
  std::string cutShort;
  if (!TryStartAlert(id, &cutShort)) {
    reply = RefusedStartAnswer(StatusError(-2651, TranslatedText("strcnwalertactivated")));
    return -1;
  }
  reply = StartedAnswer(cutShort, name);
  return 1;
}

int StopAlertCommand(const TRequestReader&, std::string& reply, TThreadDB& db) {
  reply = StatusOK();
  WriteLog(kLogPrefix + "Stopping alert");
  if (!StopRunningAlert()) {
    // This may be a success status, yet the return value stays -1: no running alert was stopped by
    // this call, so there is no stop to announce.
    reply = StopWithoutAlertAnswer(db);
    if (reply.empty()) reply = StatusError(-2652, TranslatedText("strcnwalertnotactivated"));
    return -1;
  }
  return 2;
}

int ProcessAlertNotificationCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  reply.clear();
  // The command name is compared with letter case, unlike the argument names.
  const std::string command = request.CommandName();
  if (command == "ACTIVATEALERT") return ActivateAlertCommand(request, reply, db);
  if (command == "STOPALERT") return StopAlertCommand(request, reply, db);
  return -1;
}
