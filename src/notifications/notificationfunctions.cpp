#include "notifications/notificationfunctions.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/addresstext.h"
#include "core/asciicase.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "notifications/alertnotificationfunctions.h"
#include "notifications/sipalertmonitor.h"
#include "platform/clock.h"
#include "platform/confinedfile.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "NotificationFunctions: ";

constexpr long long kErrParse = -2011;
constexpr long long kErrNotFound = -2601;
constexpr long long kErrNameUsed = -2701;
constexpr long long kErrImageBlank = -2702;
constexpr long long kErrImageName = -2703;
constexpr long long kErrSipCodeZone = -2704;
constexpr long long kErrSipCodeNotification = -2705;
constexpr long long kErrAddedMeanwhile = -1201;
constexpr long long kErrEditNotFound = -1201;
constexpr long long kErrDeleteNotFound = -1202;
constexpr long long kErrDeleteRunning = -1203;
constexpr long long kErrAlertActive = -2651;
constexpr long long kErrAlertNotActive = -2652;

const char* const kNotFoundText = "WARNING: Notification not found";
constexpr const TNamedTable& kNotifications = kNotificationTable;

std::string TrueFalse(bool b) { return b ? "True" : "False"; }

// The notification's name now; "" when no row has this id.
std::string NotificationNameById(TThreadDB& db, long long id) {
  TQuery q("select name from notification where notificationid=:notificationid");
  q.Bind("notificationid", id);
  ReadOrThrow(db, q, kLogPrefix);
  return q.Eof() ? "" : q.FieldByName("name").AsString();
}

bool IsTrueText(const std::string& text) { return EqualsNoCase(text, "TRUE"); }

// A plain file name: no folder part, nothing a path could climb with.
bool IsBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The process's short date and long time; the time is left out at exactly
// midnight.
std::string ListStamp(TClock::time_point t) {
  const TDateTime dt = LocalDateTime(t);
  std::string text = FormatWireDate(dt.date);
  const bool midnight = dt.time == TTimeOfDay{} &&
                        std::chrono::floor<std::chrono::seconds>(t) == t;
  if (!midnight) text += " " + FormatWireTime(dt.time);
  return text;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void NotificationsChanged() {
  NotificationListChangeTime.store(GetClock()->Now());
  PostListChanged(kNotificationListObject, kNotificationListChangedMethod);
  if (gSettings.EnableSIP()) UpdateSIPAlertList();
}

// "True"/"False" in any letter case; anything else is no Boolean.
bool ParseBoolSetting(const TRequestReader& request, const char* name) {
  const std::string text = ParamByNameNoCase(request, name);
  if (EqualsNoCase(text, "True")) return true;
  if (EqualsNoCase(text, "False")) return false;
  throw EXmlRequestError(std::string("Invalid value for ") + name + ": \"" + CutForLog(text, 40) + "\"");
}

int ParsePortSetting(const TRequestReader& request, const char* name) {
  const std::string text = ParamByNameNoCase(request, name);
  long long port = 0;
  if (!TryParseInt(text, port) || port < 1 || port > 65535)
    throw EXmlRequestError(std::string("Invalid port for ") + name + ": \"" + CutForLog(text, 40) + "\"");
  return static_cast<int>(port);
}

struct TNotifDeviceRec {
  std::string name;
  int inputnumber = 0;
  int action = 0;
};

}  // namespace

std::string NotificationIconsFolder() { return gAppDir() + "notificationicons/"; }

const TNotificationFunctions::Entry TNotificationFunctions::kCommands[] = {
    {"LISTNOTIFICATIONS", &TNotificationFunctions::ListNotifications},
    {"GETNOTIFICATIONACTIONS", &TNotificationFunctions::GetNotificationActions},
    {"ADDNOTIFICATION", &TNotificationFunctions::AddNotification},
    {"EDITNOTIFICATION", &TNotificationFunctions::EditNotification},
    {"DELETENOTIFICATION", &TNotificationFunctions::DeleteNotification},
    {"ADDACTION", &TNotificationFunctions::AddAction},
    {"DELETEACTION", &TNotificationFunctions::DeleteAction},
    {"EDITACTION", &TNotificationFunctions::EditAction},
    {"GETNOTIFICATION", &TNotificationFunctions::GetNotification},
    {"GETNOTIFICATIONACTION", &TNotificationFunctions::GetNotificationAction},
    {"MOVEACTIONUP", &TNotificationFunctions::MoveActionUp},
    {"MOVEACTIONDOWN", &TNotificationFunctions::MoveActionDown},
    {"ACTIVATEALERT", &TNotificationFunctions::ActivateAlert},
    {"STOPALERT", &TNotificationFunctions::StopAlert},
    {"GETNOTIFICATIONACTIONCOUNT", &TNotificationFunctions::GetNotificationActionCount},
    {"GETPOSTNOTIFICATIONACTION", &TNotificationFunctions::GetPostNotificationAction},
    {"UPDATENOTIFICATIONSETTINGS", &TNotificationFunctions::UpdateNotificationSettings},
    {"UPDATEBARIONETLIST", &TNotificationFunctions::UpdateBarionetList},
    {"GETBARIONETLIST", &TNotificationFunctions::GetBarionetList},
    {"GETNOTIFICATIONWEB", &TNotificationFunctions::GetNotificationWeb},
    {"LISTNOTIFICATIONSWEB", &TNotificationFunctions::ListNotificationsWeb},
};

const TNotificationFunctions::Entry* TNotificationFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

namespace {
thread_local bool tRemoteRequest = false;
}  // namespace

TRemoteNotificationRequest::TRemoteNotificationRequest() : outer_(tRemoteRequest) { tRemoteRequest = true; }
TRemoteNotificationRequest::~TRemoteNotificationRequest() { tRemoteRequest = outer_; }
bool IsRemoteNotificationRequest() { return tRemoteRequest; }

void ProcessNotificationCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  static constexpr std::string_view kStepChanges[] = {"ADDACTION", "EDITACTION", "DELETEACTION", "MOVEACTIONUP",
                                                      "MOVEACTIONDOWN"};
  const std::string command = request.CommandName();
  const bool steps = std::find(std::begin(kStepChanges), std::end(kStepChanges), command) != std::end(kStepChanges);
  // Told whatever the outcome: a refusal may come from a step changed meanwhile.
  const auto tell = [steps] {
    if (steps)
      PostClientMessage(kNotificationListObject, kNotificationStepsChangedMethod,
                        BuildEvent(kNotificationListObject, kNotificationStepsChangedMethod));
  };
  try {
    RunFamilyCommand<TNotificationFunctions>(request, reply, db);
  } catch (...) {
    tell();
    throw;
  }
  tell();
}

void TNotificationFunctions::ListNotifications(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Listing notifications");
  TQuery q("select notificationid,name,icon,confirm from notification order by name;");
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<TXmlAttrs> items;
  for (; !q.Eof(); q.Next())
    items.push_back({{"NOTIFICATIONID", q.FieldByName("notificationid").AsString()},
                     {"NOTIFICATIONNAME", q.FieldByName("name").AsString()},
                     {"ICON", q.FieldByName("icon").AsString()},
                     {"CONFIRM", TrueFalse(q.FieldByName("confirm").AsBoolean())}});
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(items.size()));
  for (const TXmlAttrs& a : items) out.AddItem("NOTIFICATION", a);
  reply = out.Text();
}

void TNotificationFunctions::ListNotificationsWeb(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Listing Notifications in Web Manager");
  TQuery q("select notificationid,name,icon,confirm from notification order by name;");
  ReadOrThrow(db, q, kLogPrefix);
  const bool active = gAlertState.Active();
  const int activeId = gAlertState.ActiveNotificationID();
  std::vector<TXmlAttrs> items;
  for (; !q.Eof(); q.Next()) {
    const int64_t id = q.FieldByName("notificationid").AsInteger();
    items.push_back({{"NOTIFICATIONID", std::to_string(id)},
                     {"NOTIFICATIONNAME", q.FieldByName("name").AsString()},
                     {"ICON", q.FieldByName("icon").AsString()},
                     {"CONFIRM", TrueFalse(q.FieldByName("confirm").AsBoolean())},
                     {"ACTIVE", TrueFalse(active && id == activeId)}});
  }
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(items.size()));
  out.AddItem("NOTIFHEADER", {{"NOTIFLASTMODIFY", ListStamp(NotificationListChangeTime.load())},
                              {"NOTIFLASTACTION", ListStamp(NotificationChangeTime.load())},
                              {"NOTIFACTIVATED", TrueFalse(active)}});
  for (const TXmlAttrs& a : items) out.AddItem("NOTIFICATION", a);
  reply = out.Text();
}

void TNotificationFunctions::GetNotification(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  GetNotificationCommon(request, reply, db, false);
}

void TNotificationFunctions::GetNotificationWeb(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  GetNotificationCommon(request, reply, db, true);
}

void TNotificationFunctions::GetNotificationCommon(const TRequestReader& request, std::string& reply, TThreadDB& db,
                                                   bool web) {
  WriteLog(kLogPrefix + "Getting notification");
  reply = StatusOK();
  // A notification an older build stored padded is found by its bare name.
  const std::optional<int64_t> found =
      ReadNamedRowId(db, kNotifications, ParamByNameNoCase(request, web ? "NOTIFICATIONNAME" : "NAME"), kLogPrefix);
  TQuery q(
      "select name,enabled,confirm,sipcode,icon,caption,notificationid from notification "
      "where notificationid=:notificationid");
  q.Bind("notificationid", found.value_or(0));
  ReadOrThrow(db, q, kLogPrefix);
  if (q.Eof()) {
    reply = StatusError(kErrNotFound, kNotFoundText);
    return;
  }
  const std::string name = q.FieldByName("name").AsString();
  const std::string enabled = TrueFalse(q.FieldByName("enabled").AsBoolean());
  const std::string confirm = TrueFalse(q.FieldByName("confirm").AsBoolean());
  const std::string sipcode = q.FieldByName("sipcode").AsString();
  const std::string icon = q.FieldByName("icon").AsString();
  const std::string id = std::to_string(q.FieldByName("notificationid").AsInteger());
  TResponseBuilder out;
  if (!web) {
    out.AddItem("NOTIFICATION", {{"NAME", name},
                                 {"ENABLED", enabled},
                                 {"CONFIRM", confirm},
                                 {"SIPCODE", sipcode},
                                 {"ICON", icon},
                                 {"NOTIFICATIONID", id}});
    reply = out.Text();
    return;
  }
  // Only files of the icons folder are served, whatever was stored: a bare
  // name is looked up there, a path must lead there.
  const std::string folder = NotificationIconsFolder();
  const std::string path = icon.find_first_of("/\\") == std::string::npos ? folder + icon : icon;
  std::string bytes, why;
  if (icon.empty() ||
      ReadFileInside(path, {folder}, kMaxNotificationIconBytes, bytes, why) != TConfinedRead::Ok)
    throw std::runtime_error("Unable to read notification icon '" + CutForLog(icon, 200) + "'" +
                             (why.empty() ? "" : ": " + why));
  out.AddItem("NOTIFICATION", {{"NAME", name},
                               {"ENABLED", enabled},
                               {"CONFIRM", confirm},
                               {"SIPCODE", sipcode},
                               {"NOTIFICATIONID", id},
                               {"ICON", Base64(bytes)}});
  reply = out.Text();
}

bool TNotificationFunctions::ImageAllowed(const std::string& image, std::string& reply) const {
  if (image.empty()) {
    reply = StatusError(kErrImageBlank, "WARNING: Image file name can't be blank");
    return false;
  }
  // A remote client names a file of the icons folder; a path of its choosing
  // would later be read and served to every web client.
  if (remote_ && !IsBareFileName(image)) {
    reply = StatusError(kErrImageName, "WARNING: Image must be a file name of the notification icons folder");
    return false;
  }
  return true;
}

bool TNotificationFunctions::ReadFields(const TRequestReader& request, std::size_t firstFlag, TFields& fields,
                                        std::string& reply) const {
  fields.enabled = IsTrueText(request.Param(firstFlag));
  fields.confirm = IsTrueText(request.Param(firstFlag + 1));
  fields.image = std::string(TrimSpaces(ParamByNameNoCase(request, "IMAGE")));
  if (!ImageAllowed(fields.image, reply)) return false;
  fields.sipcode = std::string(TrimSpaces(ParamByNameNoCase(request, "SIPCODE")));
  return true;
}

void TNotificationFunctions::BindFields(TQuery& q, const TFields& fields, const std::string& caption) {
  q.Bind("enabled", fields.enabled);
  q.Bind("confirm", fields.confirm);
  q.Bind("sipcode", fields.sipcode);
  q.Bind("icon", fields.image);
  q.Bind("caption", caption);
}

namespace {

// Inside an add's or edit's change: the code a caller dials belongs to one
// owner. Held by a zone as well, the call would page the zone or start the
// notification depending on which the receiver looks at first; held by two
// notifications, it would start one and announce both. Codes are compared
// without the blanks around them; self is the notification being edited.
void RefuseTakenSipCode(TThreadDB& t, const std::string& code, std::optional<int64_t> self) {
  if (code.empty()) return;
  static constexpr TNamedTable kZoneCodes{"zone", "zoneid", "sipcode", "Zone"};
  static constexpr TNamedTable kNotificationCodes{"notification", "notificationid", "sipcode", "Notification"};
  if (NameTaken(t, kZoneCodes, code))
    Refuse(kErrSipCodeZone, "WARNING: SIP Code " + CutForLog(code, 40) + " is already used for a zone", "ERROR");
  if (NameTaken(t, kNotificationCodes, code, self))
    Refuse(kErrSipCodeNotification,
           "WARNING: SIP Code " + CutForLog(code, 40) + " is already used for another notification", "ERROR");
}

// The reply of an add or an edit once its change ran.
void AnswerStored(const TChangeAnswer& answer, int64_t id, std::string& reply) {
  if (!answer.made) {
    reply = answer.status;
    return;
  }
  NotificationsChanged();
  reply = StatusElement("0", {{"NOTIFICATIONID", std::to_string(id)}});
}

}  // namespace

void TNotificationFunctions::AddNotification(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Adding notification");
  reply = StatusOK();
  // A new name is read as the windows read the field, without the blanks
  // around it; one an older build stored padded is the same name.
  const std::string name(TrimSpaces(request.Param(0)));
  if (!name.empty() && NameTaken(db, kNotifications, name)) {
    reply = StatusError(kErrNameUsed, "Notification with the same name already exists", "ERROR");
    return;
  }
  TFields fields;
  if (!ReadFields(request, 1, fields, reply)) return;
  int64_t id = 0;
  // The second look-up and the insert are one change, so a name another
  // client added meanwhile can never be stored twice.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "add notification", [&](TThreadDB& t) {
    RefuseBlankName(kNotifications, name, kErrNameUsed);
    if (NameTaken(t, kNotifications, name))
      Refuse(kErrAddedMeanwhile, TranslatedText("strcnwnotificationalreadyexists"));
    RefuseTakenSipCode(t, fields.sipcode, std::nullopt);
    TQuery ins(
        "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
        "(:name,:enabled,:confirm,:sipcode,:icon,:caption)");
    ins.Bind("name", name);
    BindFields(ins, fields, name);
    WriteInChange(t, ins);
    id = t.LastInsertId();
  });
  AnswerStored(answer, id, reply);
}

// A window names the notification by its NOTIFICATIONID too (see
// RowToChange), as ACTIVATEALERT's callers do; a console by its name alone.
// So does DELETENOTIFICATION.
void TNotificationFunctions::EditNotification(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Editing notification");
  reply = StatusOK();
  const std::string oldname = request.Param(0);
  const std::string newname(TrimSpaces(request.Param(1)));
  const std::string idText = ParamByNameNoCase(request, "NOTIFICATIONID");
  const std::string nameUsed = StatusError(kErrNameUsed, "Notification with the same name already exists", "ERROR");
  TFields fields;
  if (!ReadFields(request, 2, fields, reply)) return;
  int64_t id = 0;
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "edit notification", [&](TThreadDB& t) {
    id = RowToChange(t, kNotifications, idText, oldname, kErrEditNotFound, kNotFoundText);
    RefuseBlankName(kNotifications, newname, kErrNameUsed);
    // Its own name, padded by an older build, is no other notification's;
    // checked inside the change, so a rename racing with an add of the same
    // name cannot leave two rows of one name.
    if (NameTaken(t, kNotifications, newname, id)) throw TCommandRefusal{nameUsed};
    RefuseTakenSipCode(t, fields.sipcode, id);
    TQuery up(
        "update notification set name=:newname,enabled=:enabled,confirm=:confirm,sipcode=:sipcode,icon=:icon,"
        "caption=:caption where notificationid=:notificationid");
    up.Bind("newname", newname);
    BindFields(up, fields, newname);
    up.Bind("notificationid", id);
    WriteInChange(t, up);
  });
  AnswerStored(answer, id, reply);
}

void TNotificationFunctions::DeleteNotification(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Deleting notification");
  reply = StatusOK();
  const std::string name = request.Param(0);
  const std::string idText = ParamByNameNoCase(request, "NOTIFICATIONID");
  // The notification goes with everything that belongs to it, or nothing
  // goes: steps or links left behind would belong to no notification.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "delete notification", [&](TThreadDB& t) {
    const int64_t id = RowToChange(t, kNotifications, idText, name, kErrDeleteNotFound, kNotFoundText);
    // Its post-action steps are read when they begin: deleted now, the
    // alert's stop would find no all-clear and leave its relays on.
    if (gAlertState.NotificationRunning(static_cast<int>(id)))
      Refuse(kErrDeleteRunning,
             "WARNING: Notification is running; it can be deleted once it is stopped and its post-action steps "
             "have ended");
    for (const char* sql : {"delete from notificationevent where notificationid=:notificationid;",
                            "delete from postnotificationevent where notificationid=:notificationid;",
                            "delete from notifbarionet where notificationid=:notificationid;",
                            "delete from notification where notificationid=:notificationid;"}) {
      TQuery del(sql);
      del.Bind("notificationid", id);
      WriteInChange(t, del);
    }
  });
  reply = answer.status;
  NotificationsChanged();
}

void TNotificationFunctions::ActivateAlert(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  reply = StatusOK();
  // A window names the notification by its id as well: the one its
  // operator confirmed starts, whatever a colleague renamed meanwhile (a
  // name handed on to another notification would start that one).
  const std::string idText(TrimSpaces(ParamByNameNoCase(request, "NOTIFICATIONID")));
  std::string name = ParamByNameNoCase(request, "NAME");
  int id = 0;
  if (!idText.empty()) {
    long long n = 0;
    const bool known = TryParseInt(idText, n) && n > 0 && n <= INT32_MAX;
    std::string now;
    try {
      if (known && !ServerStopping()) now = NotificationNameById(db, n);
    } catch (...) {
      // The database may be closing under a stopping server.
      if (!ServerStopping()) throw;
    }
    WriteLog(kLogPrefix + "Activating alarm: " + CutForLog(now.empty() ? name : now));
    if (now.empty()) {
      reply = RefusedStartAnswer(StatusError(kErrNotFound, kNotFoundText));
      return;
    }
    name = now;
    id = static_cast<int>(n);
  } else {
    WriteLog(kLogPrefix + "Activating alarm: " + CutForLog(name));
    id = NotificationToStart(db, name, reply);
    if (id == 0) return;
    // Announced under its stored name, which a bare name may have found
    // padded, so the windows mark the notification that starts.
    try {
      if (std::string stored = NotificationNameById(db, id); !stored.empty()) name = std::move(stored);
    } catch (...) {
      if (!ServerStopping()) throw;
    }
  }
  // The test and the start are one step of the alert control, so of two
  // activations at the same instant only one starts a run and is announced.
  std::string cutShort;
  if (!TryStartAlert(id, &cutShort)) {
    // The refusal names the alarm that runs, so the operator is not left
    // taking it for the one asked for.
    TXmlAttrs refusal{{"CODE", std::to_string(kErrAlertActive)}, {"MESSAGE", "WARNING: Alert already activated"}};
    try {
      if (const int running = gAlertState.ActiveNotificationID(); running > 0 && !ServerStopping())
        if (const std::string runningName = NotificationNameById(db, running); !runningName.empty())
          refusal.emplace_back("ACTIVENAME", runningName);
    } catch (...) {
      // Without the name the refusal still says why nothing started.
    }
    reply = RefusedStartAnswer(StatusElement("E", refusal));
    return;
  }
  reply = StartedAnswer(cutShort, name);
  AnnounceAlertActivated(name);
}

void TNotificationFunctions::StopAlert(const TRequestReader&, std::string& reply, TThreadDB& db) {
  reply = StatusOK();
  WriteLog(kLogPrefix + "Stopping alert");
  if (!StopRunningAlert()) {
    if (const std::string closing = StopWithoutAlertAnswer(db); !closing.empty()) {
      reply = closing;
      return;
    }
    reply = StatusError(kErrAlertNotActive, "WARNING: Alert not activated");
    return;
  }
  AnnounceAlertStopped();
}

void TNotificationFunctions::UpdateNotificationSettings(const TRequestReader& request, std::string& reply,
                                                        TThreadDB&) {
  reply = StatusOK();
  // Every value is read and checked before any is applied: a bad one
  // changes nothing.
  const bool showBar = ParseBoolSetting(request, "NOTIFSHOWBAR");
  const bool enableSIP = ParseBoolSetting(request, "NOTIFENABLESIP");
  const bool useDefault = ParseBoolSetting(request, "NOTIFBARIXUSEDEFAULT");
  const bool useTCP = ParseBoolSetting(request, "NOTIFBARIXUSETCP");
  const int tcpPort = ParsePortSetting(request, "NOTIFBARIXTCPPORT");
  const int udpPort = ParsePortSetting(request, "NOTIFBARIXUDPPORT");
  // A code typed with a blank around it would never match the digits dialled.
  const std::string stopCode(TrimSpaces(ParamByNameNoCase(request, "SIPNOTIFSTOPCODE")));
  const bool hangUp = ParseBoolSetting(request, "SIPNOTIFHANGUP");
  gSettings.Update([&](TServerSettings::Values& v) {
    v.NotifShowBar = showBar;
    v.NotifEnableSIP = enableSIP;
    v.NotifBarixUseDefault = useDefault;
    v.NotifBarixUseTCP = useTCP;
    v.NotifBarixTCPPort = tcpPort;
    v.NotifBarixUDPPort = udpPort;
    v.SIPNotifStopCode = stopCode;
    v.SIPNotifHangUp = hangUp;
  });
  SaveServerSettings();
}

void TNotificationFunctions::GetBarionetList(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  long long id = 0;
  if (!TryParseInt(TrimSpaces(request.Param(0)), id)) {
    reply = StatusError(kErrParse, "WARNING: Unable to parse notification ID");
    return;
  }
  TResponseBuilder out;
  if (!gSettings.EnableBarix()) {
    reply = out.AddCount(0).Text();
    return;
  }
  WriteLog(kLogPrefix + "Listing BarioNet Devices");
  TQuery q("select notifdevicename,inputnumber,action from notifbarionet where notificationid=:notificationid;");
  q.Bind("notificationid", id);
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<TXmlAttrs> items;
  for (; !q.Eof(); q.Next())
    items.push_back({{"NOTIFDEVICENAME", q.FieldByName("notifdevicename").AsString()},
                     {"INPUTNUMBER", q.FieldByName("inputnumber").AsString()},
                     {"ACTION", q.FieldByName("action").AsString()}});
  out.AddCount(static_cast<long long>(items.size()));
  for (const TXmlAttrs& a : items) out.AddItem("DEVICE", a);
  reply = out.Text();
}

void TNotificationFunctions::UpdateBarionetList(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  long long count = 0;
  if (!TryParseInt(request.Param(0), count) || count < 0) {
    reply = StatusError(kErrParse, "WARNING: Unable to parse device count");
    return;
  }
  long long id = 0;
  if (!TryParseInt(TrimSpaces(request.Param(1)), id)) {
    reply = StatusError(kErrParse, "WARNING: Unable to parse notification ID");
    return;
  }
  // The list replaces every link of the notification, so it is read and
  // checked whole before anything is deleted: a garbled list changes nothing.
  const std::vector<TXmlElementView> children = request.Root().Children();
  const std::size_t present = children.size() > 3 ? children.size() - 3 : 0;
  if (static_cast<unsigned long long>(count) > present) {
    reply = StatusError(kErrParse, "WARNING: Unable to parse device count");
    return;
  }
  std::vector<TNotifDeviceRec> devices;
  devices.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const TXmlElementView e = children[3 + static_cast<std::size_t>(i)];
    TNotifDeviceRec d;
    // Device names are kept in the stored form of the device tables.
    d.name = EscapeQuotes(e.Attr(0));
    long long input = 0, action = 0;
    if (!TryParseInt(e.Attr(1), input)) {
      reply = StatusError(kErrParse, "WARNING: Unable to parse input number");
      return;
    }
    if (!TryParseInt(e.Attr(2), action)) {
      reply = StatusError(kErrParse, "WARNING: Unable to parse notification BarioNet action");
      return;
    }
    d.inputnumber = static_cast<int>(input);
    d.action = static_cast<int>(action);
    devices.push_back(std::move(d));
  }
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "update BarioNet list", [&](TThreadDB& t) {
    TQuery known("select notificationid from notification where notificationid=:notificationid");
    known.Bind("notificationid", id);
    ReadInChange(t, known);
    if (known.Eof()) Refuse(kErrNotFound, kNotFoundText);
    TQuery del("delete from notifbarionet where notificationid=:notificationid");
    del.Bind("notificationid", id);
    WriteInChange(t, del);
    for (const TNotifDeviceRec& d : devices) {
      TQuery ins(
          "insert into notifbarionet(notifdevicename,inputnumber,notificationid,action) values "
          "(:name,:inputnumber,:notificationid,:action)");
      ins.Bind("name", d.name);
      ins.Bind("inputnumber", d.inputnumber);
      ins.Bind("notificationid", id);
      ins.Bind("action", d.action);
      WriteInChange(t, ins);
    }
  });
  reply = answer.made ? std::string() : answer.status;
}
