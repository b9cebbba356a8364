#include "scheduling/dayschedulerfunctions.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <variant>
#include <vector>

#include "core/addresstext.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "scheduling/schedulehooks.h"
#include "scheduling/zonemanagerfunctions.h"

namespace {

const std::string kLogPrefix = "DaySchedulerFunctions: ";

// The codes the day schedule and bell windows and remote clients know.
// -1201 is both "message id is not a number" and "name exists".
constexpr long long kBadMessageIdOrNameExists = -1201;
constexpr long long kScheduleNotFound = -1202;
constexpr long long kNewNameExists = -1203;
constexpr long long kZoneNotFound = -1204;
constexpr long long kSequenceNotFound = -1205;
constexpr long long kEventExists = -1206;
constexpr long long kBadInterval = -1207;
constexpr long long kItemNotFound = -1208;
constexpr long long kNothingToCopy = -1209;
constexpr long long kPlayTooLong = -1210;
constexpr long long kSoundUnplayable = -1211;

const char* const kScheduleNotFoundText = "WARNING: Day schedule not found";
constexpr const TNamedTable& kSchedules = kDayScheduleTable;
const char* const kZoneNotFoundText = "WARNING: Zone not found";
const char* const kSequenceNotFoundText = "WARNING: Sound sequence not found";
const char* const kBadIntervalText = "WARNING: Invalid interval must be between 1 and 720";
const char* const kItemNotFoundText = "WARNING: Schedule item not found";

// Longest play time ADDBELL accepts, in seconds.
constexpr long long kMaxSoundPlaySecs = 6000;
const char* const kPlayTooLongText = "Invalid time to play sound file over 6000 seconds.";

// ADDBELLRANGE interval limits, in minutes.
constexpr long long kMinInterval = 1;
constexpr long long kMaxInterval = 720;

// Stored sound paths of the original installation's program folder; the
// sound path update moves them into this program's sounds folder.
const std::string kOldInstallPrefix = "E:\\carrowind";

// A bell that plays its own file (not a sequence's) is refused when the file
// is there and cannot be played.
void RefuseUnplayableSound(const std::string& soundfile, int64_t sequenceid) {
  if (sequenceid != -1) return;
  const std::string text = UnplayableSoundFileText(soundfile);
  if (!text.empty()) Refuse(kSoundUnplayable, text);
}

TQuery ScheduleIdQuery(const std::string& name) {
  TQuery q("select dayscheduleid from dayschedule where schedulename=:schedulename;");
  q.Bind("schedulename", name);
  return q;
}

// A schedule an older build stored padded is found by its bare name.
std::optional<int64_t> ScheduleId(TThreadDB& db, const std::string& name) {
  return ReadNamedRowId(db, kSchedules, name, kLogPrefix);
}

std::optional<int64_t> ScheduleIdInChange(TThreadDB& db, const std::string& name) {
  TQuery q = ScheduleIdQuery(name);
  ReadInChange(db, q);
  return FirstId(q, "dayscheduleid");
}

std::optional<int64_t> ZoneIdInChange(TThreadDB& db, const std::string& name) {
  return NamedRowId(db, kZoneTable, name);
}

std::optional<int64_t> SequenceIdInChange(TThreadDB& db, const std::string& name) {
  return NamedRowId(db, kSequenceTable, name);
}

// The first bell of a schedule's zone stored at exactly this time.
std::optional<int64_t> ItemAtInChange(TThreadDB& db, int64_t scheduleid, int64_t zoneid, const std::string& isoTime) {
  TQuery q(
      "select scheduleitemid from scheduleitem where scheduleid=:scheduleid and zoneid=:zoneid "
      "and scheduletime=:scheduletime;");
  q.Bind("scheduleid", scheduleid);
  q.Bind("zoneid", zoneid);
  q.Bind("scheduletime", isoTime);
  ReadInChange(db, q);
  return FirstId(q, "scheduleitemid");
}

// SOUNDPLAYSECS comes by name; missing or not a whole number means no limit.
long long SoundPlaySecs(const TRequestReader& request) {
  long long secs = -1;
  if (!TryParseInt(request.ParamByName("SOUNDPLAYSECS"), secs)) secs = -1;
  return secs;
}

std::size_t CharacterCount(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// What a bell stores for the sound file it was given: a bare name longer than
// two characters is a file of the program's sounds folder, unless it is a
// Barionet command list, the live audio input, or the bell is for a USB relay
// zone (a relay plays no file).
std::string CompleteBellSoundFile(const std::string& soundfile, std::string_view zoneName) {
  if (IsBareSoundFileName(soundfile) && soundfile.find("BARIXCOMMAND") == std::string::npos &&
      !IsUSBRelayZoneName(zoneName) && CharacterCount(soundfile) > 2 &&
      soundfile.find("LIVEAUDIO") == std::string::npos)
    return SoundsFolderFile(soundfile);
  return soundfile;
}

// A stored time of day as the windows show it: "hh:mm:ss AM/PM", or 24-hour
// with the Clock24 setting. itemTime is sqlite's time() of the stored text
// (milliseconds and a date part dropped); text that is no time at all is
// shown as stored.
std::string ReplyTime(const TField& itemTime, const TField& stored) {
  TTimeOfDay t;
  try {
    t = ParseIsoTime(itemTime.AsString());
  } catch (const EWireDateError&) {
    return stored.AsString();
  }
  const std::string text = FormatWireTime(t);
  return gSettings.Clock24() ? ConvertTo24Hour(text) : text;
}

// A column copied into another bell as it is stored, empty or not.
void BindCopiedValue(TQuery& q, std::string_view param, const TField& value) {
  const TSqlValue& v = value.Value();
  if (const auto* n = std::get_if<int64_t>(&v))
    q.Bind(param, *n);
  else if (const auto* d = std::get_if<double>(&v))
    q.Bind(param, *d);
  else if (const auto* text = std::get_if<std::string>(&v))
    q.Bind(param, *text);
  else
    q.BindNull(param);
}

// An integer column copied into another bell: a value that is no number
// becomes -1 (none); an empty column stays empty, so the copy behaves as the
// original does.
void BindCopiedInteger(TQuery& q, std::string_view param, const TField& value) {
  if (value.IsNull()) {
    q.BindNull(param);
    return;
  }
  int64_t n = -1;
  try {
    n = value.AsInteger();
  } catch (const EDatabaseError&) {
    n = -1;
  }
  q.Bind(param, n);
}

// Inserts a copy of the bell under the cursor of bells into schedule
// scheduleid: in zone zoneid, or in the bell's own zone when none is given.
// The sign message numbers of emClock and STech are not copied.
void InsertCopiedBell(TThreadDB& t, const TQuery& bells, int64_t scheduleid, std::optional<int64_t> zoneid) {
  TQuery copy(
      "insert into scheduleitem(scheduleid,zoneid,scheduletime,sequenceid,soundfile,playlist,randomfiledir,"
      "anetdmessageid,soundplaysecs) values (:scheduleid,:zoneid,:scheduletime,:sequenceid,:soundfile,"
      ":playlist,:randomfiledir,:anetdmessageid,:soundplaysecs);");
  copy.Bind("scheduleid", scheduleid);
  if (zoneid)
    copy.Bind("zoneid", *zoneid);
  else
    BindCopiedValue(copy, "zoneid", bells.FieldByName("zoneid"));
  BindCopiedValue(copy, "scheduletime", bells.FieldByName("scheduletime"));
  BindCopiedInteger(copy, "sequenceid", bells.FieldByName("sequenceid"));
  BindCopiedValue(copy, "soundfile", bells.FieldByName("soundfile"));
  BindCopiedValue(copy, "playlist", bells.FieldByName("playlist"));
  BindCopiedValue(copy, "randomfiledir", bells.FieldByName("randomfiledir"));
  BindCopiedInteger(copy, "anetdmessageid", bells.FieldByName("anetdmessageid"));
  BindCopiedInteger(copy, "soundplaysecs", bells.FieldByName("soundplaysecs"));
  WriteInChange(t, copy);
}

// The times of a bell range: from start every interval minutes while not
// later than end, ending before midnight. The start's seconds are kept.
std::vector<TTimeOfDay> RangeTimes(TTimeOfDay start, TTimeOfDay end, int interval) {
  std::vector<TTimeOfDay> times;
  TTimeOfDay t = start;
  while (t <= end) {
    times.push_back(t);
    const int minutes = t.minute + interval;
    const int hours = t.hour + minutes / 60;
    if (hours >= 24) break;
    t.hour = hours;
    t.minute = minutes % 60;
  }
  return times;
}

// The lookups every bell command starts with; the first one that fails
// refuses the command.
struct TBellTarget {
  int64_t scheduleid = 0;
  int64_t zoneid = 0;
  int64_t sequenceid = -1;  // -1: the bell plays no sequence
};

// The zone a bell goes to. A window sends the key of the zone its operator
// chose with its name (zoneIdText): a zone renamed meanwhile, its name
// perhaps handed to another zone, is refused rather than taken for that
// other one (see RowToChange). A console names it alone.
int64_t BellZoneInChange(TThreadDB& t, std::string_view zoneIdText, const std::string& zone) {
  if (!TrimSpaces(zoneIdText).empty()) return RowToChange(t, kZoneTable, zoneIdText, zone, kZoneNotFound, kZoneNotFoundText);
  const std::optional<int64_t> zoneid = ZoneIdInChange(t, zone);
  if (!zoneid) Refuse(kZoneNotFound, kZoneNotFoundText);
  return *zoneid;
}

TBellTarget LookUpBellTarget(TThreadDB& t, const std::string& schedule, const std::string& zone,
                             const std::string& sequence, std::string_view zoneIdText = {}) {
  const std::optional<int64_t> scheduleid = NamedRowId(t, kSchedules, schedule);
  if (!scheduleid) Refuse(kScheduleNotFound, kScheduleNotFoundText);
  TBellTarget target;
  target.scheduleid = *scheduleid;
  target.zoneid = BellZoneInChange(t, zoneIdText, zone);
  if (!sequence.empty()) {
    const std::optional<int64_t> sequenceid = SequenceIdInChange(t, sequence);
    if (!sequenceid) Refuse(kSequenceNotFound, kSequenceNotFoundText);
    target.sequenceid = *sequenceid;
  }
  return target;
}

// What a new bell stores besides its schedule, zone, sequence and time.
struct TNewBell {
  std::string soundfile;
  std::string playlist;
  std::string randomfiledir;
  long long soundplaysecs = -1;
  int64_t anetdmessageid = 0;
  // Unset: the column is left out of the insert, so it stays empty.
  std::optional<int64_t> stechmessageid;
};

void InsertBell(TThreadDB& t, const TBellTarget& target, const std::string& isoTime, const TNewBell& bell) {
  const bool withSTech = bell.stechmessageid.has_value();
  TQuery ins(std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,randomfiledir,"
                         "playlist,anetdmessageid,soundplaysecs,emclockmessageid") +
             (withSTech ? ",stechmessageid" : "") +
             ") values (:scheduleid,:scheduletime,:zoneid,:soundfile,:sequenceid,:randomfiledir,:playlist,"
             ":anetdmessageid,:soundplaysecs,:emclockmessageid" +
             (withSTech ? ",:stechmessageid" : "") + ");");
  ins.Bind("scheduleid", target.scheduleid);
  ins.Bind("scheduletime", isoTime);
  ins.Bind("zoneid", target.zoneid);
  // A bell plays either its sequence or its file.
  ins.Bind("soundfile", target.sequenceid != -1 ? std::string() : bell.soundfile);
  ins.Bind("sequenceid", target.sequenceid);
  ins.Bind("randomfiledir", bell.randomfiledir);
  ins.Bind("playlist", bell.playlist);
  ins.Bind("anetdmessageid", bell.anetdmessageid);
  ins.Bind("soundplaysecs", bell.soundplaysecs);
  ins.Bind("emclockmessageid", 0);
  if (withSTech) ins.Bind("stechmessageid", *bell.stechmessageid);
  WriteInChange(t, ins);
}

// One DAYSCHEDULE element per bell of a schedule, in time then zone order.
// Bells of USB relay zones are left out (and not counted) while the relay
// controller is off.
void BellList(const TRequestReader& request, std::string& reply, TThreadDB& db, bool withSignMessages) {
  request.RequireParameters();
  const std::string schedule = NameParam(request, 0);
  const std::string zone = withSignMessages ? std::string() : NameParam(request, 1);
  const std::optional<int64_t> id = ScheduleId(db, schedule);
  if (!id) {
    reply = StatusError(kScheduleNotFound, kScheduleNotFoundText);
    return;
  }
  TQuery q(
      "select scheduleitemid,scheduletime,time(scheduletime) itemtime,zonename,soundfile,"
      "seq.name sequencename,playlist,randomfiledir,anetdmessageid,soundplaysecs "
      "from scheduleitem join zone on scheduleitem.zoneid=zone.zoneid "
      "left outer join soundsequence seq on scheduleitem.sequenceid=seq.sequenceid "
      "where scheduleid=:scheduleid" +
      std::string(zone.empty() ? "" : " and zonename=:zonename") + " order by scheduletime,zonename;");
  q.Bind("scheduleid", *id);
  if (!zone.empty()) q.Bind("zonename", zone);
  ReadOrThrow(db, q, kLogPrefix);

  const bool showRelays = gSettings.EnableUSBRelayController();
  std::vector<TXmlAttrs> bells;
  for (; !q.Eof(); q.Next()) {
    const std::string zonename = q.FieldByName("zonename").AsString();
    if (!showRelays && IsUSBRelayZoneName(zonename)) continue;
    TXmlAttrs a = {
        {"SCHEDULEITEMID", q.FieldByName("scheduleitemid").AsString()},
        {"SCHEDULETIME", ReplyTime(q.FieldByName("itemtime"), q.FieldByName("scheduletime"))},
        {"ZONENAME", zonename},
        {"SOUNDFILE", q.FieldByName("soundfile").AsString()},
        {"SEQUENCENAME", q.FieldByName("sequencename").AsString()},
        {"PLAYLIST", q.FieldByName("playlist").AsString()},
        {"RANDOMFILEDIR", q.FieldByName("randomfiledir").AsString()},
        {"ANETDMESSAGEID", q.FieldByName("anetdmessageid").AsString()},
        {"ANETDMESSAGETEXT", ""},
        {"SOUNDPLAYSECS", q.FieldByName("soundplaysecs").AsString()},
    };
    if (withSignMessages) {
      // The bell editor reads these positions; the messages themselves are
      // fetched with the GET...MESSAGE commands.
      a.insert(a.end(), {{"EMCLOCKMESSAGEID", "-1"},
                         {"EMCLOCKMESSAGETEXT", ""},
                         {"STECHMESSAGEID", "-1"},
                         {"STECHTEXT", ""}});
    }
    bells.push_back(std::move(a));
  }
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(bells.size()));
  for (const auto& b : bells) out.AddItem("DAYSCHEDULE", b);
  reply = out.Text();
}

// One sign message by number: one DAYSCHEDULE element with the columns in
// order (Boolean columns as "True"/"False"), nothing when there is no such
// message.
struct TMessageColumn {
  const char* column;
  const char* attr;
  bool boolean;
};

void SignMessage(const TRequestReader& request, std::string& reply, TThreadDB& db, const char* sql,
                 const char* badIdText, std::initializer_list<TMessageColumn> columns) {
  long long number = 0;
  if (!TryParseInt(request.Param(0), number)) {
    reply = StatusError(kBadMessageIdOrNameExists, badIdText);
    return;
  }
  TQuery q(sql);
  q.Bind("messagenumber", number);
  ReadOrThrow(db, q, kLogPrefix);
  if (q.Eof()) return;
  TXmlAttrs a;
  for (const auto& c : columns) {
    const TField f = q.FieldByName(c.column);
    a.emplace_back(c.attr, c.boolean ? (f.AsBoolean() ? "True" : "False") : f.AsString());
  }
  reply = TResponseBuilder().AddItem("DAYSCHEDULE", a).Text();
}

}  // namespace

const TDaySchedulerFunctions::Entry TDaySchedulerFunctions::kCommands[] = {
    {"LISTDAYSCHEDULES", &TDaySchedulerFunctions::ListDaySchedules},
    {"GETZONESFORDAYSCHEDULE", &TDaySchedulerFunctions::GetZonesForDaySchedule},
    {"GETANETDMESSAGE", &TDaySchedulerFunctions::GetAnetdMessage},
    {"GETEMCLOCKMESSAGE", &TDaySchedulerFunctions::GetEmClockMessage},
    {"GETSTECHMESSAGE", &TDaySchedulerFunctions::GetSTechMessage},
    {"GETDAYSCHEDULE", &TDaySchedulerFunctions::GetDaySchedule},
    {"GETDAYSCHEDULEWITHZONE", &TDaySchedulerFunctions::GetDayScheduleWithZone},
    {"ADDDAYSCHEDULE", &TDaySchedulerFunctions::AddDaySchedule},
    {"RENAMEDAYSCHEDULE", &TDaySchedulerFunctions::RenameDaySchedule},
    {"DELETEDAYSCHEDULE", &TDaySchedulerFunctions::DeleteDaySchedule},
    {"ADDBELL", &TDaySchedulerFunctions::AddBell},
    {"ADDBELLRANGE", &TDaySchedulerFunctions::AddBellRange},
    {"LISTSEQUENCES", &TDaySchedulerFunctions::ListSequences},
    {"DELETEBELL", &TDaySchedulerFunctions::DeleteBell},
    {"EDITBELL", &TDaySchedulerFunctions::EditBell},
    {"DUPLICATEDAYSCHEDULE", &TDaySchedulerFunctions::DuplicateDaySchedule},
    {"COPYZONESCHEDULE", &TDaySchedulerFunctions::CopyZoneSchedule},
    {"UPDATEDAYSCHEDULESOUNDPATHS", &TDaySchedulerFunctions::UpdateDayScheduleSoundPaths},
    {"GENERATESCHEDULE", &TDaySchedulerFunctions::GenerateSchedule},
};

const TDaySchedulerFunctions::Entry* TDaySchedulerFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessDaySchedulerCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  static constexpr std::string_view kChanges[] = {
      "ADDDAYSCHEDULE", "RENAMEDAYSCHEDULE", "DELETEDAYSCHEDULE",    "ADDBELL",          "ADDBELLRANGE",
      "DELETEBELL",     "EDITBELL",          "DUPLICATEDAYSCHEDULE", "COPYZONESCHEDULE", "UPDATEDAYSCHEDULESOUNDPATHS"};
  const std::string command = request.CommandName();
  const bool changes = CommandIsOneOf(command, kChanges);
  // Told whatever the outcome: a refusal may come from a row changed
  // meanwhile. A copy to a new zone adds a zone as well.
  const auto tell = [changes, &command] {
    if (!changes) return;
    PostListChanged(kDayScheduleListObject, kDayScheduleListChangedMethod);
    if (command == "COPYZONESCHEDULE") PostListChanged(kZoneListObject, kZoneListChangedMethod);
  };
  RunThenTell([&] { RunFamilyCommand<TDaySchedulerFunctions>(request, reply, db); }, tell);
}

void TDaySchedulerFunctions::ListDaySchedules(const TRequestReader&, std::string& reply, TThreadDB& db) {
  TQuery q("select dayscheduleid,schedulename from dayschedule order by schedulename;");
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<TXmlAttrs> schedules;
  for (; !q.Eof(); q.Next())
    schedules.push_back({{"DAYSCHEDULEID", q.FieldByName("dayscheduleid").AsString()},
                         {"SCHEDULENAME", q.FieldByName("schedulename").AsString()}});
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(schedules.size()));
  for (const auto& s : schedules) out.AddItem("DAYSCHEDULE", s);
  reply = out.Text();
}

void TDaySchedulerFunctions::ListSequences(const TRequestReader&, std::string& reply, TThreadDB& db) {
  TQuery q("select sequenceid,name from soundsequence order by name;");
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<TXmlAttrs> sequences;
  for (; !q.Eof(); q.Next())
    sequences.push_back({{"SEQUENCEID", q.FieldByName("sequenceid").AsString()},
                         {"SEQUENCENAME", q.FieldByName("name").AsString()}});
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(sequences.size()));
  for (const auto& s : sequences) out.AddItem("SEQUENCE", s);
  reply = out.Text();
}

// Every zone the schedule has a bell for; relay zones are not hidden here.
void TDaySchedulerFunctions::GetZonesForDaySchedule(const TRequestReader& request, std::string& reply,
                                                    TThreadDB& db) {
  request.RequireParameters();
  const std::optional<int64_t> id = ScheduleId(db, NameParam(request, 0));
  if (!id) {
    reply = StatusError(kScheduleNotFound, kScheduleNotFoundText);
    return;
  }
  TQuery q(
      "select distinct(zonename) zonename from scheduleitem, zone where scheduleid=:scheduleid "
      "and scheduleitem.zoneid=zone.zoneid order by zonename;");
  q.Bind("scheduleid", *id);
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<std::string> zones;
  for (; !q.Eof(); q.Next()) zones.push_back(q.FieldByName("zonename").AsString());
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(zones.size()));
  for (const auto& z : zones) out.AddItem("ZONE", {{"ZONENAME", z}});
  reply = out.Text();
}

void TDaySchedulerFunctions::GetAnetdMessage(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  SignMessage(request, reply, db,
              "select text,speed,loops,priority,color,font from anetdmessage where messagenumber=:messagenumber;",
              "WARNING: Unable to parse ANETD message ID",
              {{"text", "ANETDTEXT", false},
               {"speed", "ANETDSPEED", false},
               {"loops", "ANETDLOOPS", false},
               {"priority", "ANETDPRIORITY", false},
               {"color", "ANETDCOLOR", false},
               {"font", "ANETDFONT", false}});
}

void TDaySchedulerFunctions::GetEmClockMessage(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  SignMessage(request, reply, db,
              "select text,tonealarm,color,messageoption,duration from emclockmessage "
              "where messagenumber=:messagenumber;",
              "WARNING: Unable to parse emClock message ID",
              {{"text", "TEXT", false},
               {"tonealarm", "TONEALARM", true},
               {"color", "COLOR", false},
               {"messageoption", "MESSAGEOPTION", false},
               {"duration", "DURATION", false}});
}

void TDaySchedulerFunctions::GetSTechMessage(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  SignMessage(request, reply, db,
              "select text,color,font,speed,inmode,outmode,pause,displaylife,wordwrap from stechmessage "
              "where messagenumber=:messagenumber;",
              "WARNING: Unable to parse STech message ID",
              {{"text", "TEXT", false},
               {"color", "COLOR", false},
               {"font", "FONT", false},
               {"speed", "SPEED", false},
               {"inmode", "INMODE", false},
               {"outmode", "OUTMODE", false},
               {"pause", "PAUSE", false},
               {"displaylife", "DISPLAYLIFE", false},
               {"wordwrap", "WORDWRAP", true}});
}

void TDaySchedulerFunctions::GetDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  BellList(request, reply, db, true);
}

// An empty ZONENAME lists every zone's bells.
void TDaySchedulerFunctions::GetDayScheduleWithZone(const TRequestReader& request, std::string& reply,
                                                    TThreadDB& db) {
  BellList(request, reply, db, false);
}

void TDaySchedulerFunctions::AddDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  // A new name is read as the windows read the field, without the blanks
  // around it; a schedule an older build stored padded is the same name.
  const std::string name(TrimSpaces(NameParam(request, 0)));
  WriteLog(kLogPrefix + "Adding day schedule");
  // The check and the insert share one transaction so that two windows
  // adding the same name cannot both pass the check.
  reply = RunChange(db, kLogPrefix, "add day schedule", [&](TThreadDB& t) {
    RefuseBlankName(kSchedules, name, kBadMessageIdOrNameExists);
    if (NameTaken(t, kSchedules, name))
      Refuse(kBadMessageIdOrNameExists, TranslatedText("strcnwdayschedulealreadyexists"));
    TQuery ins("insert into dayschedule(schedulename) values (:schedulename);");
    ins.Bind("schedulename", name);
    WriteInChange(t, ins);
  }).status;
}

// A window names the schedule by its DAYSCHEDULEID too (see RowToChange);
// a console by its name alone. So does DELETEDAYSCHEDULE.
void TDaySchedulerFunctions::RenameDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = NameParam(request, 0);
  const std::string newName(TrimSpaces(NameParam(request, 1)));
  const std::string idText = request.ParamByName("DAYSCHEDULEID");
  WriteLog("CalendarFunctions: Renaming day schedule");
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "rename day schedule", [&](TThreadDB& t) {
    const int64_t id = RowToChange(t, kSchedules, idText, oldName, kScheduleNotFound, kScheduleNotFoundText);
    RefuseBlankName(kSchedules, newName, kNewNameExists);
    // Its own name as stored counts as taken, as it always has; padded by an
    // older build it is no other schedule's, so the bare name is free.
    if (ScheduleIdInChange(t, newName) || NameTaken(t, kSchedules, newName, id))
      Refuse(kNewNameExists, TranslatedText("strcnwdayschedulealreadyexistsnew"));
    TQuery upd("update dayschedule set schedulename=:newname where dayscheduleid=:dayscheduleid;");
    upd.Bind("newname", newName);
    upd.Bind("dayscheduleid", id);
    WriteInChange(t, upd);
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

// The calendar forgets the schedule (its exception dates and cycle days go
// with it). Its bells stay in scheduleitem belonging to no schedule: ids are
// never reused, so nothing reaches them again.
void TDaySchedulerFunctions::DeleteDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  const std::string idText = request.ParamByName("DAYSCHEDULEID");
  WriteLog(kLogPrefix + "Deleting day schedule");
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "delete day schedule", [&](TThreadDB& t) {
    const int64_t id = RowToChange(t, kSchedules, idText, name, kScheduleNotFound, kScheduleNotFoundText);
    for (const char* sql : {"delete from exceptiondate where dayscheduleid=:dayscheduleid;",
                            "delete from standardschedule where dayscheduleid=:dayscheduleid;",
                            "delete from dayschedule where dayscheduleid=:dayscheduleid;"}) {
      TQuery del(sql);
      del.Bind("dayscheduleid", id);
      WriteInChange(t, del);
    }
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

// The new schedule gets a copy of every bell of the old one. The sign message
// numbers of emClock and STech are not copied.
void TDaySchedulerFunctions::DuplicateDaySchedule(const TRequestReader& request, std::string& reply,
                                                  TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = NameParam(request, 0);
  const std::string newName(TrimSpaces(NameParam(request, 1)));
  WriteLog(kLogPrefix + "Duplicating day schedule");
  // The old schedule is looked up before the new one is made, so a missing
  // old schedule leaves no empty copy behind.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "duplicate day schedule", [&](TThreadDB& t) {
    RefuseBlankName(kSchedules, newName, kNewNameExists);
    if (NameTaken(t, kSchedules, newName)) Refuse(kNewNameExists, TranslatedText("strcnwdayschedulealreadyexistsnew"));
    const std::optional<int64_t> oldId = ScheduleIdInChange(t, oldName);
    if (!oldId) Refuse(kScheduleNotFound, kScheduleNotFoundText);
    TQuery ins("insert into dayschedule(schedulename) values (:newname);");
    ins.Bind("newname", newName);
    WriteInChange(t, ins);
    const int64_t newId = t.LastInsertId();

    TQuery items(
        "select scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,anetdmessageid,soundplaysecs "
        "from scheduleitem where scheduleid=:scheduleid order by scheduleitemid;");
    items.Bind("scheduleid", *oldId);
    ReadInChange(t, items);
    for (; !items.Eof(); items.Next()) InsertCopiedBell(t, items, newId, std::nullopt);
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

// A bell whose time the new zone already has in that schedule is skipped.
void TDaySchedulerFunctions::CopyZoneSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldZone = NameParam(request, 0);
  const std::string newZone = NameParam(request, 1);
  const std::string schedule = NameParam(request, 2);
  WriteLog(kLogPrefix + "Copying day schedule");
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "copy zone schedule", [&](TThreadDB& t) {
    const std::optional<int64_t> id = ScheduleIdInChange(t, schedule);
    if (!id) Refuse(kScheduleNotFound, kScheduleNotFoundText);
    const std::optional<int64_t> oldZoneId = ZoneIdInChange(t, oldZone);
    const std::optional<int64_t> newZoneId = oldZoneId ? ZoneIdInChange(t, newZone) : std::nullopt;
    if (!oldZoneId || !newZoneId) Refuse(kZoneNotFound, kZoneNotFoundText);
    TQuery items(
        "select sequenceid,scheduletime,soundfile,playlist,randomfiledir,anetdmessageid,soundplaysecs "
        "from scheduleitem where scheduleid=:scheduleid and zoneid=:zoneid order by scheduleitemid;");
    items.Bind("scheduleid", *id);
    items.Bind("zoneid", *oldZoneId);
    ReadInChange(t, items);
    if (items.Eof()) Refuse(kNothingToCopy, TranslatedText("strcnwnoscheduleitems"));
    for (; !items.Eof(); items.Next()) {
      const std::string time = items.FieldByName("scheduletime").AsString();
      if (!ItemAtInChange(t, *id, *newZoneId, time)) InsertCopiedBell(t, items, *id, *newZoneId);
    }
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

// Bells set up on the original installation name their files under its
// program folder; on first run they are moved to this program's sounds folder.
void TDaySchedulerFunctions::UpdateDayScheduleSoundPaths(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog("SoundSequenceFunctions: Updating schedule item default sound paths");
  reply = RunChange(db, kLogPrefix, "update schedule item sound paths", [&](TThreadDB& t) {
    TQuery items("select scheduleitemid,soundfile from scheduleitem;");
    ReadInChange(t, items);
    for (; !items.Eof(); items.Next()) {
      const std::string file = items.FieldByName("soundfile").AsString();
      if (file.compare(0, kOldInstallPrefix.size(), kOldInstallPrefix) != 0) continue;
      TQuery upd("update scheduleitem set soundfile=:nsoundfile where scheduleitemid=:scheduleitemid;");
      upd.Bind("nsoundfile", SoundsFolderFile(file.substr(file.rfind('\\') + 1)));
      upd.Bind("scheduleitemid", items.FieldByName("scheduleitemid").AsInteger());
      WriteInChange(t, upd);
    }
  }).status;
}

void TDaySchedulerFunctions::GenerateSchedule(const TRequestReader&, std::string& reply, TThreadDB&) {
  reply.clear();
  RegenerateBellScheduleNow();
}

// PLAYLIST and RANDOMFILE (positions 5 and 6) are read only when the sender
// wrote more than six attributes. ZONEID, when sent, is the key of the zone
// (see BellZoneInChange).
void TDaySchedulerFunctions::AddBell(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Adding bell");
  request.RequireParameters();
  const std::string schedule = NameParam(request, 0);
  const std::string zone = NameParam(request, 1);
  const std::string timeText = request.Param(2);
  // The bell's own texts are stored without the blanks around them, as the
  // windows send them; schedule, zone and sequence names are looked up as
  // stored.
  TNewBell bell;
  bell.soundfile = TrimSpaces(NameParam(request, 3));
  // Sequence names are not quote-escaped: the sequence commands store them
  // as sent.
  const std::string sequence = request.Param(4);
  if (request.ParamCount() > 6) {
    bell.playlist = TrimSpaces(request.Param(5));
    bell.randomfiledir = TrimSpaces(request.Param(6));
  }
  bell.soundplaysecs = SoundPlaySecs(request);
  bell.anetdmessageid = -1;
  bell.stechmessageid = 0;

  if (bell.soundplaysecs > kMaxSoundPlaySecs) {
    WriteLog(kPlayTooLongText);
    reply = StatusError(kPlayTooLong, std::string("WARNING: ") + kPlayTooLongText);
    return;
  }
  const std::string time = WireTimeToIso(timeText);
  bell.soundfile = CompleteBellSoundFile(bell.soundfile, zone);

  const std::string zoneId = request.ParamByName("ZONEID");
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "add bell", [&](TThreadDB& t) {
    const TBellTarget target = LookUpBellTarget(t, schedule, zone, sequence, zoneId);
    if (ItemAtInChange(t, target.scheduleid, target.zoneid, time))
      Refuse(kEventExists, TranslatedText("strcnweventalreadyexists"));
    RefuseUnplayableSound(bell.soundfile, target.sequenceid);
    InsertBell(t, target, time, bell);
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

// One bell at the start time and every INTERVAL minutes after it up to and
// including the end time, never past midnight. The range is added whole or
// not at all: a bell the zone already has at any of its times refuses it.
// PLAYLIST and RANDOMFILE (positions 7 and 8) are read only when the sender
// wrote more than eight attributes.
void TDaySchedulerFunctions::AddBellRange(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Adding bell range");
  request.RequireParameters();
  const std::string schedule = NameParam(request, 0);
  const std::string zone = NameParam(request, 1);
  const std::string startText = request.Param(2);
  const std::string endText = request.Param(3);
  TNewBell bell;
  bell.soundfile = TrimSpaces(NameParam(request, 4));
  const std::string sequence = request.Param(5);
  if (request.ParamCount() > 8) {
    bell.playlist = TrimSpaces(request.Param(7));
    bell.randomfiledir = TrimSpaces(request.Param(8));
  }
  bell.soundplaysecs = SoundPlaySecs(request);
  bell.anetdmessageid = 0;

  long long interval = 0;
  if (!TryParseInt(request.Param(6), interval) || interval < kMinInterval || interval > kMaxInterval) {
    reply = StatusError(kBadInterval, kBadIntervalText);
    return;
  }
  bell.soundfile = CompleteBellSoundFile(bell.soundfile, zone);
  const std::vector<TTimeOfDay> times =
      RangeTimes(ParseWireTime(startText), ParseWireTime(endText), static_cast<int>(interval));

  const std::string zoneId = request.ParamByName("ZONEID");
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "add bell range", [&](TThreadDB& t) {
    const TBellTarget target = LookUpBellTarget(t, schedule, zone, sequence, zoneId);
    for (const TTimeOfDay& at : times)
      if (ItemAtInChange(t, target.scheduleid, target.zoneid, IsoTime(at)))
        Refuse(kEventExists, TranslatedText("strcnweventalreadyexists"));
    RefuseUnplayableSound(bell.soundfile, target.sequenceid);
    for (const TTimeOfDay& at : times) InsertBell(t, target, IsoTime(at), bell);
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

void TDaySchedulerFunctions::DeleteBell(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Deleting bell");
  request.RequireParameters();
  const std::string schedule = NameParam(request, 0);
  const std::string time = WireTimeToIso(request.Param(1));
  const std::string zone = NameParam(request, 2);
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "delete bell", [&](TThreadDB& t) {
    const TBellTarget target = LookUpBellTarget(t, schedule, zone, std::string());
    const std::optional<int64_t> item = ItemAtInChange(t, target.scheduleid, target.zoneid, time);
    if (!item) Refuse(kItemNotFound, kItemNotFoundText);
    TQuery del("delete from scheduleitem where scheduleitemid=:scheduleitemid;");
    del.Bind("scheduleitemid", *item);
    WriteInChange(t, del);
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

// The bell is found by its schedule, zone and present time; a time stored
// with milliseconds or a date part is found by its hour, minute and second.
// The sign message numbers stay as stored. Whether the bell's sound file is
// completed depends on the zone it will belong to (NEWZONENAME). PLAYLIST and
// RANDOMFILE (positions 7 and 8) are read only when the sender wrote more than
// seven attributes. ZONEID and NEWZONEID, when sent, are the keys of the two
// zones, as for ADDBELL's ZONEID.
void TDaySchedulerFunctions::EditBell(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Editing bell");
  request.RequireParameters();
  const std::string schedule = NameParam(request, 0);
  const std::string zone = NameParam(request, 1);
  const std::string time = WireTimeToIso(request.Param(2));
  std::string soundfile(TrimSpaces(NameParam(request, 3)));
  const std::string sequence = request.Param(4);
  const std::string newZone = NameParam(request, 5);
  const std::string newTime = WireTimeToIso(request.Param(6));
  const bool hasLists = request.ParamCount() > 7;
  const std::string playlist(hasLists ? TrimSpaces(request.Param(7)) : std::string_view());
  const std::string randomfile(hasLists ? TrimSpaces(request.Param(8)) : std::string_view());
  const long long soundplaysecs = SoundPlaySecs(request);
  soundfile = CompleteBellSoundFile(soundfile, newZone);

  const std::string zoneId = request.ParamByName("ZONEID");
  const std::string newZoneIdText = request.ParamByName("NEWZONEID");
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "edit bell", [&](TThreadDB& t) {
    const TBellTarget target = LookUpBellTarget(t, schedule, zone, sequence, zoneId);
    const int64_t newZoneId = BellZoneInChange(t, newZoneIdText, newZone);
    RefuseUnplayableSound(soundfile, target.sequenceid);
    std::optional<int64_t> item = ItemAtInChange(t, target.scheduleid, target.zoneid, time);
    if (!item) {
      TQuery q(
          "select scheduleitemid from scheduleitem where scheduleid=:scheduleid and zoneid=:zoneid "
          "and time(scheduletime)=:scheduletime;");
      q.Bind("scheduleid", target.scheduleid);
      q.Bind("zoneid", target.zoneid);
      q.Bind("scheduletime", time);
      ReadInChange(t, q);
      item = FirstId(q, "scheduleitemid");
    }
    if (!item) Refuse(kItemNotFound, kItemNotFoundText);
    TQuery upd(
        "update scheduleitem set sequenceid=:sequenceid,scheduletime=:newbelltime,zoneid=:zoneid,"
        "soundfile=:soundfile,playlist=:playlist,randomfiledir=:randomfiledir,soundplaysecs=:soundplaysecs "
        "where scheduleitemid=:scheduleitemid;");
    upd.Bind("sequenceid", target.sequenceid);
    upd.Bind("newbelltime", newTime);
    upd.Bind("zoneid", newZoneId);
    upd.Bind("soundfile", target.sequenceid != -1 ? std::string() : soundfile);
    upd.Bind("playlist", playlist);
    upd.Bind("randomfiledir", randomfile);
    upd.Bind("soundplaysecs", soundplaysecs);
    upd.Bind("scheduleitemid", *item);
    WriteInChange(t, upd);
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}
