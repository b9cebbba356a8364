// The NOTIFICATION commands on a notification's steps: list, count, read,
// add, edit, delete and reorder the rows of notificationevent (the action
// steps) and postnotificationevent (the post-action steps).
//
// Every change runs as one transaction that takes the write lock at its
// start (BEGIN IMMEDIATE), so the number a new step gets, the renumbering
// after a delete and the two halves of a move can never interleave with
// another client's: the steps of one notification stay numbered 1..n.
// A request is read and checked whole before the transaction starts, and a
// refusal inside it rolls back whatever it had written.
#include <climits>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "core/addresstext.h"
#include "core/asciicase.h"
#include "core/commandsql.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "notifications/alertnotificationfunctions.h"
#include "notifications/alertthread.h"
#include "notifications/notificationfunctions.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "NotificationFunctions: ";

constexpr long long kErrNotFound = -2601;
constexpr long long kErrInvalid = -2602;
constexpr int kMinSleepSeconds = 1;
constexpr int kMaxSleepSeconds = 60000;
constexpr const char* kSleepRangeText = "WARNING: Invalid value for sleep duration. Should be between 1 and 60000 seconds";
constexpr long long kErrActionNotFound = -2603;
constexpr long long kErrBadSequence = -2604;
constexpr long long kErrZoneNotFound = -1204;

const char* const kNotFoundText = "WARNING: Notification not found";
const char* const kActionNotFoundText = "WARNING: Action not found";
const char* const kBadEventIdText = "WARNING: Invalid event ID";

// The longest text a step or its message keeps. Far beyond any file path,
// command list or sign text, and it keeps one request of a remote console
// from storing megabytes in a row that every list reply then carries.
constexpr std::size_t kMaxStepText = 4096;

const char* StepTable(bool postmode) { return postmode ? "postnotificationevent" : "notificationevent"; }

// "True" selects the post-action steps; absent or anything else, the action
// steps.
bool PostMode(const TRequestReader& request) { return EqualsNoCase(ParamByNameNoCase(request, "POSTMODE"), "True"); }

std::string TrueFalse(bool b) { return b ? "True" : "False"; }

// The alert thread keeps step numbers, seconds and message numbers in an int:
// a larger number would come back as another one.
bool TryParseStepInt(std::string_view text, int& value) {
  long long v = 0;
  if (!TryParseInt(text, v) || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// "True"/"False" in any letter case, or a number (0 is false).
bool TryParseStepBool(std::string_view text, bool& value) {
  if (EqualsNoCase(text, "True")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(text, "False")) {
    value = false;
    return true;
  }
  long long v = 0;
  if (!TryParseInt(text, v)) return false;
  value = v != 0;
  return true;
}

// A request that cannot be read as a step at all; the router answers it with
// its error status (-3001 in process, -3002 for a web client).
[[noreturn]] void Unreadable(const char* name, const std::string& text) {
  throw EXmlRequestError(std::string("Invalid value for ") + name + ": \"" + CutForLog(text, 40) + "\"");
}

std::string StepText(const TRequestReader& request, const char* name) {
  std::string text = ParamByNameNoCase(request, name);
  if (text.size() > kMaxStepText)
    throw EXmlRequestError(std::string(name) + " is longer than " + std::to_string(kMaxStepText) + " characters");
  return text;
}

// A value the step keeps as its own (a file, a command, a message) loses the
// blanks around it; a zone or sequence the step names is looked up as sent,
// so one stored with blanks earlier is still found.
std::string StepValue(const TRequestReader& request, const char* name) {
  return std::string(TrimSpaces(StepText(request, name)));
}

int RequiredInt(const TRequestReader& request, const char* name) {
  const std::string text = ParamByNameNoCase(request, name);
  int value = 0;
  if (!TryParseStepInt(text, value)) Unreadable(name, text);
  return value;
}

struct TAnetdMessage {
  std::string text;
  int loops = 0, speed = 0, maxseconds = 0, pauseseconds = 0, priority = 0, splitting = 0;
  std::string color, font;
};

struct TEmClockMessage {
  std::string text;
  int messageoption = 0;
  bool tonealarm = false;
  std::string color;
  int duration = 0;
};

struct TSTechMessage {
  std::string text;
  int color = 0, font = 0, speed = 0, inmode = 0, outmode = 0, pause = 0, displaylife = 0;
  bool wordwrap = false;
};

// One step as an add or an edit sends it: the code and the fields of that
// code, checked.
struct TStepRequest {
  int command = 0;
  std::string zonename;
  std::string soundfile;
  int sleepseconds = 0;
  std::string sequencename;
  std::string barixcommand;
  int repeatstep = 0;
  bool setrelay = false;
  TAnetdMessage anetd;
  TEmClockMessage emclock;
  TSTechMessage stech;
};

// Reads the integer fields in order; the first that does not parse gives the
// refusal with its message.
struct TIntField {
  const char* attr;
  int* value;
  const char* message;
};

bool ReadIntFields(const TRequestReader& request, std::initializer_list<TIntField> fields, std::string& reply) {
  for (const TIntField& f : fields) {
    if (!TryParseStepInt(ParamByNameNoCase(request, f.attr), *f.value)) {
      reply = StatusError(kErrInvalid, f.message);
      return false;
    }
  }
  return true;
}

bool ReadAnetd(const TRequestReader& request, TAnetdMessage& m, std::string& reply) {
  m.text = StepValue(request, "ANETDTEXT");
  if (!ReadIntFields(request,
                     {{"ANETDLOOPS", &m.loops, "WARNING: Invalid number of loops"},
                      {"ANETDSPEED", &m.speed, "WARNING: Invalid value for speed"},
                      {"ANETDMAXSECONDS", &m.maxseconds, "WARNING: Invalid value for max seconds"},
                      {"ANETDPAUSESECONDS", &m.pauseseconds, "WARNING: Invalid value for pause seconds"},
                      {"ANETDPRIORITY", &m.priority, "WARNING: Invalid value for priority"},
                      {"ANETDSPLITTING", &m.splitting, "WARNING: Invalid value for splitting"}},
                     reply))
    return false;
  m.color = StepValue(request, "ANETDCOLOR");
  m.font = StepValue(request, "ANETDFONT");
  return true;
}

bool ReadEmClock(const TRequestReader& request, TEmClockMessage& m, std::string& reply) {
  m.text = StepValue(request, "ECTEXT");
  if (!ReadIntFields(request,
                     {{"ECMESSAGEOPTION", &m.messageoption, "WARNING: Invalid value for emClock Message Option"}},
                     reply))
    return false;
  // Option 2 only clears the display: nothing else of the message counts.
  if (m.messageoption == 2) {
    m.tonealarm = false;
    m.color.clear();
    m.duration = 0;
    return true;
  }
  if (!TryParseStepBool(ParamByNameNoCase(request, "ECTONEALARM"), m.tonealarm)) {
    reply = StatusError(kErrInvalid, "WARNING: Invalid value for emClock Tone Alarm");
    return false;
  }
  m.color = StepValue(request, "ECCOLOR");
  m.duration = 0;
  if (m.messageoption != 0) return true;
  if (!ReadIntFields(request, {{"ECDURATION", &m.duration, "WARNING: Invalid value for emClock Duration"}}, reply))
    return false;
  if (m.duration < 1 || m.duration > 10) {
    reply = StatusError(kErrInvalid, "WARNING: Invalid value for emClock Duration. Should be between 1 and 10 seconds");
    return false;
  }
  return true;
}

bool ReadSTech(const TRequestReader& request, TSTechMessage& m, std::string& reply) {
  m.text = StepValue(request, "STTEXT");
  if (!ReadIntFields(request,
                     {{"STCOLOR", &m.color, "WARNING: Invalid value for S-Tech Color Option"},
                      {"STFONT", &m.font, "WARNING: Invalid value for S-Tech Font"},
                      {"STSPEED", &m.speed, "WARNING: Invalid value for S-Tech Speed"},
                      {"STINMODE", &m.inmode, "WARNING: Invalid value for S-Tech In Mode"},
                      {"STOUTMODE", &m.outmode, "WARNING: Invalid value for S-Tech Out Mode"},
                      {"STPAUSE", &m.pause, "WARNING: Invalid value for S-Tech Pause"},
                      {"STDISPLAYLIFE", &m.displaylife, "WARNING: Invalid value for S-Tech Display Life"}},
                     reply))
    return false;
  if (!TryParseStepBool(ParamByNameNoCase(request, "STWORDWRAP"), m.wordwrap)) {
    reply = StatusError(kErrInvalid, "WARNING: Invalid value for S-Tech Word Wrap");
    return false;
  }
  return true;
}

// The code and its fields. Throws when the request is no step (the code,
// or the seconds of a sleep or the target of a repeat, not a number, or a
// code no step has); false with reply set when a message field is refused.
bool ReadStepRequest(const TRequestReader& request, TStepRequest& s, std::string& reply) {
  const std::string command = ParamByNameNoCase(request, "COMMAND");
  if (!TryParseStepInt(command, s.command)) Unreadable("COMMAND", command);
  s.zonename = StepText(request, "ZONENAME");
  switch (s.command) {
    case kStepSoundFile:
      s.soundfile = StepValue(request, "SOUNDFILE");
      // 0 waits for the sound to end; anything else goes on at once.
      if (!TryParseStepInt(ParamByNameNoCase(request, "SLEEPDURATION"), s.sleepseconds)) s.sleepseconds = 0;
      if (const std::string text = UnplayableSoundFileText(s.soundfile); !text.empty()) {
        reply = StatusError(kErrInvalid, text);
        return false;
      }
      return true;
    case kStepSequence:
      s.sequencename = StepText(request, "SEQUENCENAME");
      return true;
    case kStepBarixCommand:
      s.barixcommand = StepValue(request, "BARIXCOMMAND");
      return true;
    case kStepSleep:
      s.sleepseconds = RequiredInt(request, "SLEEPDURATION");
      // One digit too many would hold the next step and the all-clear back
      // for a day.
      if (s.sleepseconds < kMinSleepSeconds || s.sleepseconds > kMaxSleepSeconds) {
        reply = StatusError(kErrInvalid, kSleepRangeText);
        return false;
      }
      return true;
    case kStepRepeat:
      s.repeatstep = RequiredInt(request, "REPEATSTEP");
      return true;
    case kStepRelay:
      s.setrelay = EqualsNoCase(ParamByNameNoCase(request, "SETRELAY"), "True");
      return true;
    case kStepANETDText:
      return ReadAnetd(request, s.anetd, reply);
    case kStepEmClockMessage:
      return ReadEmClock(request, s.emclock, reply);
    case kStepSTechMessage:
      return ReadSTech(request, s.stech, reply);
    default:
      // Stored, it would be a step that no list shows as anything and no
      // alert runs.
      Unreadable("COMMAND", command);
  }
}

bool IsMessageStep(int command) {
  return command == kStepANETDText || command == kStepEmClockMessage || command == kStepSTechMessage;
}

const char* MessageTable(int command) {
  switch (command) {
    case kStepANETDText:
      return "anetdmessage";
    case kStepEmClockMessage:
      return "emclockmessage";
    default:
      return "stechmessage";
  }
}

// The message fields that an insert and an update of the row both write.
void BindMessage(TQuery& q, const TStepRequest& s) {
  if (s.command == kStepANETDText) {
    const TAnetdMessage& m = s.anetd;
    q.Bind("text", m.text);
    q.Bind("speed", m.speed);
    q.Bind("loops", m.loops);
    q.Bind("priority", m.priority);
    q.Bind("color", m.color);
    q.Bind("font", m.font);
  } else if (s.command == kStepEmClockMessage) {
    const TEmClockMessage& m = s.emclock;
    q.Bind("text", m.text);
    q.Bind("tonealarm", m.tonealarm);
    q.Bind("color", m.color);
    q.Bind("messageoption", m.messageoption);
    q.Bind("duration", m.duration);
  } else {
    const TSTechMessage& m = s.stech;
    q.Bind("text", m.text);
    q.Bind("color", m.color);
    q.Bind("font", m.font);
    q.Bind("speed", m.speed);
    q.Bind("inmode", m.inmode);
    q.Bind("outmode", m.outmode);
    q.Bind("pause", m.pause);
    q.Bind("displaylife", m.displaylife);
    q.Bind("wordwrap", m.wordwrap);
  }
}

// A new message row; its number is the insert's own row id, so two equal
// texts stored at once can never be taken for each other.
int64_t InsertMessage(TThreadDB& t, const TStepRequest& s) {
  TQuery ins;
  if (s.command == kStepANETDText) {
    ins.SetSQL(
        "insert into anetdmessage(text,speed,loops,maxseconds,pauseseconds,priority,splitting,color,font,additional) "
        "values (:text,:speed,:loops,:maxseconds,:pauseseconds,:priority,:splitting,:color,:font,:additional)");
    ins.Bind("maxseconds", s.anetd.maxseconds);
    ins.Bind("pauseseconds", s.anetd.pauseseconds);
    ins.Bind("splitting", s.anetd.splitting);
    ins.Bind("additional", std::string());
  } else if (s.command == kStepEmClockMessage) {
    ins.SetSQL(
        "insert into emclockmessage(text,tonealarm,color,messageoption,duration) "
        "values (:text,:tonealarm,:color,:messageoption,:duration)");
  } else {
    ins.SetSQL(
        "insert into stechmessage(text,color,font,speed,inmode,outmode,pause,displaylife,wordwrap) "
        "values (:text,:color,:font,:speed,:inmode,:outmode,:pause,:displaylife,:wordwrap)");
  }
  BindMessage(ins, s);
  WriteInChange(t, ins);
  return t.LastInsertId();
}

// The step's own message row, changed in place. An ANETD edit keeps the
// stored max seconds, pause seconds and splitting: no read reports them, so
// an edit cannot show what it would overwrite.
void UpdateMessage(TThreadDB& t, const TStepRequest& s, int64_t messagenumber) {
  TQuery up;
  if (s.command == kStepANETDText) {
    up.SetSQL(
        "update anetdmessage set text=:text,speed=:speed,loops=:loops,priority=:priority,color=:color,font=:font "
        "where messagenumber=:messagenumber");
  } else if (s.command == kStepEmClockMessage) {
    up.SetSQL(
        "update emclockmessage set text=:text,tonealarm=:tonealarm,color=:color,messageoption=:messageoption,"
        "duration=:duration where messagenumber=:messagenumber");
  } else {
    up.SetSQL(
        "update stechmessage set text=:text,color=:color,font=:font,speed=:speed,inmode=:inmode,outmode=:outmode,"
        "pause=:pause,displaylife=:displaylife,wordwrap=:wordwrap where messagenumber=:messagenumber");
  }
  BindMessage(up, s);
  up.Bind("messagenumber", messagenumber);
  WriteInChange(t, up);
}

bool MessageExists(TThreadDB& t, int command, int64_t messagenumber) {
  TQuery q(std::string("select messagenumber from ") + MessageTable(command) + " where messagenumber=:messagenumber");
  q.Bind("messagenumber", messagenumber);
  ReadInChange(t, q);
  return !q.Eof();
}

int64_t ZoneIdInChange(TThreadDB& t, const std::string& zonename) {
  const std::optional<int64_t> id = NamedRowId(t, kZoneTable, zonename);
  if (!id) Refuse(kErrZoneNotFound, "WARNING: Zone not found");
  return *id;
}

int64_t SequenceIdInChange(TThreadDB& t, const std::string& name) {
  const std::optional<int64_t> id = NamedRowId(t, kSequenceTable, name);
  if (!id) Refuse(kErrBadSequence, "WARNING: Invalid sequence name");
  return *id;
}

// The columns of a step's code, as "name=:name" pairs and their values.
struct TStepColumns {
  std::vector<std::string> names;
  std::vector<TSqlValue> values;
  void Add(const char* name, TSqlValue value) {
    names.emplace_back(name);
    values.push_back(std::move(value));
  }
};

// What a step of this code stores besides its notification, zone, number and
// code. messagenumber is the message row of a message step.
TStepColumns CodeColumns(TThreadDB& t, const TStepRequest& s, int64_t messagenumber) {
  TStepColumns c;
  switch (s.command) {
    case kStepSoundFile:
      c.Add("soundfile", s.soundfile);
      c.Add("sleepseconds", int64_t{s.sleepseconds});
      break;
    case kStepSequence:
      c.Add("sequenceid", SequenceIdInChange(t, s.sequencename));
      break;
    case kStepBarixCommand:
      c.Add("barixcommand", s.barixcommand);
      break;
    case kStepSleep:
      c.Add("sleepseconds", int64_t{s.sleepseconds});
      break;
    case kStepRepeat:
      c.Add("repeatstep", int64_t{s.repeatstep});
      break;
    case kStepRelay:
      c.Add("externalcommand", int64_t{s.setrelay ? 1 : 0});
      break;
    default:
      c.Add("repeatstep", int64_t{0});
      c.Add("externalcommand", messagenumber);
      break;
  }
  return c;
}

void BindValue(TQuery& q, const std::string& name, const TSqlValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v))
    q.Bind(name, *i);
  else if (const auto* text = std::get_if<std::string>(&v))
    q.Bind(name, *text);
  else
    q.BindNull(name);
}

// A stored step of the change's table, found by its event id.
struct TStoredStep {
  int64_t eventid = 0;
  int64_t notificationid = 0;
  int64_t stepnumber = 0;
  int64_t command = -1;
  int64_t externalcommand = 0;
};

TStoredStep StepInChange(TThreadDB& t, const char* table, int64_t eventid) {
  TQuery q(std::string("select eventid,stepnumber,notificationid,command,externalcommand from ") + table +
           " where eventid=:eventid");
  q.Bind("eventid", eventid);
  ReadInChange(t, q);
  if (q.Eof()) Refuse(kErrActionNotFound, kActionNotFoundText);
  TStoredStep s;
  s.eventid = eventid;
  s.notificationid = q.FieldByName("notificationid").AsInteger();
  s.stepnumber = q.FieldByName("stepnumber").AsInteger();
  s.command = q.FieldByName("command").AsInteger();
  s.externalcommand = q.FieldByName("externalcommand").AsInteger();
  return s;
}

// Attribute 0 as an event id; false (reply set) when it is none.
bool EventIdParam(const TRequestReader& request, int64_t& eventid, std::string& reply) {
  long long id = 0;
  if (!TryParseInt(request.Param(0), id)) {
    reply = StatusError(kErrInvalid, kBadEventIdText);
    return false;
  }
  eventid = id;
  return true;
}

// A step joined with its zone and, for a sequence step, the sequence's name;
// a step whose zone is gone is left out.
std::string StepSelect(const char* table, const char* where) {
  return std::string(
             "select e.eventid eventid,z.zonename zonename,e.stepnumber stepnumber,e.command command,"
             "e.soundfile soundfile,s.name sequencename,e.barixcommand barixcommand,e.sleepseconds sleepseconds,"
             "e.repeatstep repeatstep,e.externalcommand externalcommand from ") +
         table +
         " e join zone z on z.zoneid=e.zoneid left join soundsequence s on s.sequenceid=e.sequenceid where " + where;
}

// The attributes every step reply starts with.
TXmlAttrs StepAttrs(const TQuery& q) {
  return {{"EVENTID", q.FieldByName("eventid").AsString()},
          {"STEPNUMBER", q.FieldByName("stepnumber").AsString()},
          {"COMMAND", q.FieldByName("command").AsString()},
          {"ZONENAME", q.FieldByName("zonename").AsString()}};
}

// The fields a step keeps in its own row, as the list and a read both show
// them; a message step's fields are in its message row.
void AddStepFields(const TQuery& q, TXmlAttrs& a) {
  switch (q.FieldByName("command").AsInteger()) {
    case kStepSoundFile:
      a.emplace_back("SOUNDFILE", q.FieldByName("soundfile").AsString());
      break;
    case kStepSequence:
      a.emplace_back("SEQUENCENAME", q.FieldByName("sequencename").AsString());
      break;
    case kStepBarixCommand:
      a.emplace_back("BARIXCOMMAND", q.FieldByName("barixcommand").AsString());
      break;
    case kStepSleep:
      a.emplace_back("SLEEPDURATION", q.FieldByName("sleepseconds").AsString());
      break;
    case kStepRepeat:
      a.emplace_back("REPEATSTEP", q.FieldByName("repeatstep").AsString());
      break;
    case kStepRelay:
      a.emplace_back("SETRELAY", TrueFalse(q.FieldByName("externalcommand").AsInteger() == 1));
      break;
    default:
      break;
  }
}

struct TMessageColumn {
  const char* column;
  const char* attr;
  bool boolean;
};

// The message row's columns as attributes; none when the row is gone.
void AddMessageAttrs(TThreadDB& db, const char* table, int64_t messagenumber,
                     std::initializer_list<TMessageColumn> columns, TXmlAttrs& attrs) {
  std::string list;
  for (const TMessageColumn& c : columns) list += std::string(list.empty() ? "" : ",") + c.column;
  TQuery q("select " + list + " from " + table + " where messagenumber=:messagenumber;");
  q.Bind("messagenumber", messagenumber);
  ReadOrThrow(db, q, kLogPrefix);
  if (q.Eof()) return;
  for (const TMessageColumn& c : columns)
    attrs.emplace_back(c.attr, c.boolean ? TrueFalse(q.FieldByName(c.column).AsBoolean())
                                         : q.FieldByName(c.column).AsString());
}

// The id of the notification a read names, one an older build stored padded
// found by its bare name; 0, which no notification has, when none is named so.
int64_t NamedNotificationId(TThreadDB& db, const std::string& name) {
  return ReadNamedRowId(db, kNotificationTable, name, kLogPrefix).value_or(0);
}

}  // namespace

void TNotificationFunctions::GetNotificationActions(const TRequestReader& request, std::string& reply,
                                                    TThreadDB& db) {
  WriteLog(kLogPrefix + "Getting notification actions");
  const bool postmode = PostMode(request);
  TQuery q(StepSelect(StepTable(postmode), "e.notificationid=:notificationid order by e.stepnumber,e.eventid"));
  q.Bind("notificationid", NamedNotificationId(db, ParamByNameNoCase(request, "NAME")));
  // A list that cannot be read is an error, never an empty list.
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<TXmlAttrs> items;
  for (; !q.Eof(); q.Next()) {
    TXmlAttrs a = StepAttrs(q);
    AddStepFields(q, a);
    items.push_back(std::move(a));
  }
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(items.size()));
  for (const TXmlAttrs& a : items) out.AddItem("ACTION", a);
  reply = out.Text();
}

void TNotificationFunctions::GetNotificationActionCount(const TRequestReader& request, std::string& reply,
                                                        TThreadDB& db) {
  WriteLog(kLogPrefix + "Getting notification actions");
  const std::string table = StepTable(PostMode(request));
  TQuery q("select max(stepnumber) stepnumber from " + table + " where notificationid=:notificationid;");
  q.Bind("notificationid", NamedNotificationId(db, ParamByNameNoCase(request, "NOTIFICATIONNAME")));
  ReadOrThrow(db, q, kLogPrefix);
  const int64_t count = q.Eof() ? 0 : q.FieldByName("stepnumber").AsInteger();
  reply = TResponseBuilder().AddItem("NOTIFICATION", {{"COUNT", std::to_string(count)}}).Text();
}

void TNotificationFunctions::GetNotificationAction(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Getting notification action");
  GetActionCommon(request, reply, db, false);
}

void TNotificationFunctions::GetPostNotificationAction(const TRequestReader& request, std::string& reply,
                                                       TThreadDB& db) {
  WriteLog(kLogPrefix + "Getting post notification action");
  GetActionCommon(request, reply, db, true);
}

void TNotificationFunctions::GetActionCommon(const TRequestReader& request, std::string& reply, TThreadDB& db,
                                             bool postmode) {
  long long eventid = 0;
  if (!TryParseInt(ParamByNameNoCase(request, "EVENTID"), eventid)) {
    reply = StatusError(kErrNotFound, "WARNING: Notification action not valid");
    return;
  }
  TQuery q(StepSelect(StepTable(postmode), "e.eventid=:eventid"));
  q.Bind("eventid", eventid);
  ReadOrThrow(db, q, kLogPrefix);
  // A step deleted meanwhile is said to be gone, not answered with success
  // and no step.
  if (q.Eof()) {
    reply = StatusError(kErrActionNotFound, kActionNotFoundText);
    return;
  }
  TXmlAttrs a = StepAttrs(q);
  AddStepFields(q, a);
  const int64_t messagenumber = q.FieldByName("externalcommand").AsInteger();
  switch (q.FieldByName("command").AsInteger()) {
    case kStepSoundFile: {
      // A read, unlike the list, also says how long the step waits.
      const std::string sleep = q.FieldByName("sleepseconds").AsString();
      a.emplace_back("SLEEPDURATION", sleep.empty() ? "0" : sleep);
      break;
    }
    case kStepANETDText:
      AddMessageAttrs(db, "anetdmessage", messagenumber,
                      {{"text", "ANETDTEXT", false},
                       {"speed", "ANETDSPEED", false},
                       {"loops", "ANETDLOOPS", false},
                       {"priority", "ANETDPRIORITY", false},
                       {"color", "ANETDCOLOR", false},
                       {"font", "ANETDFONT", false}},
                      a);
      break;
    case kStepEmClockMessage:
      AddMessageAttrs(db, "emclockmessage", messagenumber,
                      {{"text", "ECTEXT", false},
                       {"tonealarm", "ECTONEALARM", true},
                       {"color", "ECCOLOR", false},
                       {"messageoption", "ECMESSAGEOPTION", false},
                       {"duration", "ECDURATION", false}},
                      a);
      break;
    case kStepSTechMessage:
      AddMessageAttrs(db, "stechmessage", messagenumber,
                      {{"text", "STTEXT", false},
                       {"color", "STCOLOR", false},
                       {"font", "STFONT", false},
                       {"speed", "STSPEED", false},
                       {"inmode", "STINMODE", false},
                       {"outmode", "STOUTMODE", false},
                       {"pause", "STPAUSE", false},
                       {"displaylife", "STDISPLAYLIFE", false},
                       {"wordwrap", "STWORDWRAP", true}},
                      a);
      break;
    default:
      break;
  }
  reply = TResponseBuilder().AddItem("ACTION", a).Text();
}

void TNotificationFunctions::AddAction(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Adding action");
  reply = StatusOK();
  const std::string name = ParamByNameNoCase(request, "NAME");
  const bool postmode = PostMode(request);
  TStepRequest s;
  if (!ReadStepRequest(request, s, reply)) return;
  const std::string table = StepTable(postmode);
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "add action", [&](TThreadDB& t) {
    const std::optional<int64_t> notificationid = NamedRowId(t, kNotificationTable, name);
    if (!notificationid) Refuse(kErrNotFound, kNotFoundText);
    const int64_t zoneid = ZoneIdInChange(t, s.zonename);
    const int64_t messagenumber = IsMessageStep(s.command) ? InsertMessage(t, s) : 0;
    const TStepColumns c = CodeColumns(t, s, messagenumber);
    // The next number after the highest, read under the write lock: two
    // clients adding at once get two numbers.
    TQuery last("select max(stepnumber) stepnumber from " + table + " where notificationid=:notificationid;");
    last.Bind("notificationid", *notificationid);
    ReadInChange(t, last);
    const int64_t stepnumber = (last.Eof() ? 0 : last.FieldByName("stepnumber").AsInteger()) + 1;
    std::string columns = "notificationid,zoneid,stepnumber,command";
    std::string values = ":notificationid,:zoneid,:stepnumber,:command";
    for (const std::string& n : c.names) {
      columns += "," + n;
      values += ",:" + n;
    }
    TQuery ins("insert into " + table + "(" + columns + ") values (" + values + ")");
    ins.Bind("notificationid", *notificationid);
    ins.Bind("zoneid", zoneid);
    ins.Bind("stepnumber", stepnumber);
    ins.Bind("command", s.command);
    for (std::size_t i = 0; i < c.names.size(); ++i) BindValue(ins, c.names[i], c.values[i]);
    WriteInChange(t, ins);
  });
  reply = answer.status;
}

void TNotificationFunctions::EditAction(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Editing action");
  reply = StatusOK();
  const bool postmode = PostMode(request);
  TStepRequest s;
  const std::string command = ParamByNameNoCase(request, "COMMAND");
  if (!TryParseStepInt(command, s.command)) Unreadable("COMMAND", command);
  long long eventid = 0;
  if (!TryParseInt(ParamByNameNoCase(request, "EVENTID"), eventid)) {
    reply = StatusError(kErrInvalid, kBadEventIdText);
    return;
  }
  if (!ReadStepRequest(request, s, reply)) return;
  const char* table = StepTable(postmode);
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "edit action", [&](TThreadDB& t) {
    const TStoredStep stored = StepInChange(t, table, eventid);
    const int64_t zoneid = ZoneIdInChange(t, s.zonename);
    int64_t messagenumber = 0;
    if (IsMessageStep(s.command)) {
      // Only a step that already is a message step of this kind owns the row
      // its number names; any other step's number is a relay state or
      // nothing, and the row it happens to name belongs to someone else (a
      // bell, another step). Such a step gets a row of its own.
      if (stored.command == s.command && MessageExists(t, s.command, stored.externalcommand)) {
        messagenumber = stored.externalcommand;
        UpdateMessage(t, s, messagenumber);
      } else {
        messagenumber = InsertMessage(t, s);
      }
    }
    const TStepColumns c = CodeColumns(t, s, messagenumber);
    std::string sets = "zoneid=:zoneid,command=:command";
    for (const std::string& n : c.names) sets += "," + n + "=:" + n;
    TQuery up(std::string("update ") + table + " set " + sets + " where eventid=:eventid");
    up.Bind("zoneid", zoneid);
    up.Bind("command", s.command);
    for (std::size_t i = 0; i < c.names.size(); ++i) BindValue(up, c.names[i], c.values[i]);
    up.Bind("eventid", stored.eventid);
    WriteInChange(t, up);
  });
  reply = answer.status;
}

void TNotificationFunctions::DeleteAction(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Deleting action");
  reply = StatusOK();
  int64_t eventid = 0;
  if (!EventIdParam(request, eventid, reply)) return;
  const std::string table = StepTable(PostMode(request));
  // The delete and the renumbering of the steps after it are one change: no
  // other client sees, or numbers a new step into, the gap between them. A
  // message row stays: a bell may share it.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "delete action", [&](TThreadDB& t) {
    const TStoredStep stored = StepInChange(t, table.c_str(), eventid);
    TQuery del("delete from " + table + " where eventid=:eventid");
    del.Bind("eventid", eventid);
    WriteInChange(t, del);
    TQuery renumber("update " + table +
                    " set stepnumber=stepnumber-1 where notificationid=:notificationid and stepnumber>:stepnumber");
    renumber.Bind("notificationid", stored.notificationid);
    renumber.Bind("stepnumber", stored.stepnumber);
    WriteInChange(t, renumber);
  });
  reply = answer.status;
}

void TNotificationFunctions::MoveActionUp(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Moving action up");
  MoveAction(request, reply, db, true);
}

void TNotificationFunctions::MoveActionDown(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Moving action down");
  MoveAction(request, reply, db, false);
}

void TNotificationFunctions::MoveAction(const TRequestReader& request, std::string& reply, TThreadDB& db, bool up) {
  reply = StatusOK();
  int64_t eventid = 0;
  if (!EventIdParam(request, eventid, reply)) return;
  const std::string table = StepTable(PostMode(request));
  // Both halves of the swap in one change: apart, another client could see
  // (or act on) two steps of one number.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, up ? "move action up" : "move action down",
                                         [&](TThreadDB& t) {
    const TStoredStep stored = StepInChange(t, table.c_str(), eventid);
    const int64_t n = stored.stepnumber;
    int64_t other = 0;
    if (up) {
      // The first step stays where it is.
      if (n <= 1) return;
      other = n - 1;
    } else {
      TQuery last("select max(stepnumber) stepnumber from " + table + " where notificationid=:notificationid");
      last.Bind("notificationid", stored.notificationid);
      ReadInChange(t, last);
      // The last step stays where it is.
      if (last.Eof() || n >= last.FieldByName("stepnumber").AsInteger()) return;
      other = n + 1;
    }
    TQuery neighbour("update " + table +
                     " set stepnumber=:stepnumber where notificationid=:notificationid and stepnumber=:other");
    neighbour.Bind("stepnumber", n);
    neighbour.Bind("notificationid", stored.notificationid);
    neighbour.Bind("other", other);
    WriteInChange(t, neighbour);
    TQuery self("update " + table + " set stepnumber=:stepnumber where eventid=:eventid");
    self.Bind("stepnumber", other);
    self.Bind("eventid", eventid);
    WriteInChange(t, self);
  });
  reply = answer.status;
}
