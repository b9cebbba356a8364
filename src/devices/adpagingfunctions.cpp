/*
 * Answers six device manager commands that keep the adpaging rows and the settings of
 * analog-to-digital paging. ADPagingCommands maps each command name to a handler, which reads its
 * arguments by position and leaves its answer in retstr. The list, add, edit and remove handlers
 * work on the database. The switch and the options go into gSettings instead and are then written
 * out with SaveServerSettings. Add and edit turn the zone name into an id before they write, so a
 * row is not written for an unknown zone.
 */
#include "devices/adpagingfunctions.h"

#include <optional>
#include <stdexcept>

#include "core/addresstext.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/devicecommandparams.h"
#include "devices/sipalertmonitorhooks.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";

// The zone's id; nothing, logged and answered in retstr, when no zone has
// the name. A failed read throws, so a database fault is never answered as
// an unknown zone.
std::optional<int64_t> ZoneId(TThreadDB& db, const std::string& zonename, std::string& retstr) {
  TQuery q("select zoneid from zone where zonename=:zonename;");
  q.Bind("zonename", zonename);
  if (!db.DBRunQuery(q)) throw std::runtime_error("Unable to read zones. See logs.");
  // No row here means the read worked and the name is unknown, since a failed read has already
  // thrown. The caller must return at once on nullopt, because retstr already holds the answer.
  if (q.Eof()) {
    WriteLog(kLogPrefix + "Unable to find zone: " + CutForLog(zonename));
    retstr = StatusError(kADErrValue, kADMsgZone);
    return std::nullopt;
  }
  return q.FieldByName("zoneid").AsInteger();
}

// A write's answer: success, or the save error.
std::string WriteAnswer(TThreadDB& db, TQuery& q) {
  return db.DBRunCommand(q) ? StatusOK() : StatusError(kADErrValue, kADMsgSaveFailed);
}

// The join leaves out a paging extension whose zoneid matches no zone. Both tables have a zoneid
// column, so it is qualified and given the plain name that the ZONEID pair asks for.
void ListADPagingExtensions(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  ListRowsReply(db,
                "SELECT extension,device,zone.zoneid zoneid,zonename from adpaging,zone where "
                "adpaging.zoneid=zone.zoneid order by device,extension;",
                kADMsgQuery, "CLIENT",
                {{"EXTENSION", "extension"}, {"DEVICE", "device"}, {"ZONENAME", "zonename"}, {"ZONEID", "zoneid"}},
                retstr);
}

void AddADPagingExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  // Extension and device are trimmed and their double quotes doubled before they are stored: an
  // argument of ' 5" ' is kept as '5""'. Edit and remove double the quotes of their search values
  // too, so that they compare with this stored form.
  const std::string extension = EscapeQuotes(std::string(TrimSpaces(doc.Param(0))));
  const std::string device = EscapeQuotes(std::string(TrimSpaces(doc.Param(1))));
  const std::string zonename = EscapeQuotes(doc.Param(2));
  WriteLog(kLogPrefix + "Adding Analog to Digital Paging Extension: " + CutForLog(extension) + " : " +
           CutForLog(device));
  const std::optional<int64_t> zoneid = ZoneId(db, zonename, retstr);
  if (!zoneid) return;
  TQuery q("insert into adpaging(extension,device,zoneid) values (:extension,:device,:zoneid);");
  q.Bind("extension", extension);
  q.Bind("device", device);
  q.Bind("zoneid", *zoneid);
  retstr = WriteAnswer(db, q);
}

void EditADPagingExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  // Old and new values alternate in the arguments: extension at 0 and 1, device at 2 and 3, then
  // the zone. The old ones are not trimmed, so a stray blank in them finds no record.
  const std::string oldExtension = EscapeQuotes(doc.Param(0));
  const std::string newExtension = EscapeQuotes(std::string(TrimSpaces(doc.Param(1))));
  const std::string oldDevice = EscapeQuotes(doc.Param(2));
  const std::string newDevice = EscapeQuotes(std::string(TrimSpaces(doc.Param(3))));
  const std::string zonename = EscapeQuotes(doc.Param(4));
  WriteLog(kLogPrefix + "Editing Analog to Digital Paging Extension: " + CutForLog(oldExtension) + " : " +
           CutForLog(oldDevice));
  const std::optional<int64_t> zoneid = ZoneId(db, zonename, retstr);
  if (!zoneid) return;
  // Nothing here stops two rows from having the same extension and device. The lowest adpagingid
  // comes first and only that row is updated; its duplicates stay as they are.
  TQuery find("select adpagingid from adpaging where extension=:oldextension and device=:olddevice order by adpagingid;");
  find.Bind("oldextension", oldExtension);
  find.Bind("olddevice", oldDevice);
  if (!db.DBRunQuery(find)) throw std::runtime_error("Unable to read paging extensions. See logs.");
  if (find.Eof()) {
    retstr = StatusError(kADErrValue, kADMsgNoRecord);
    return;
  }
  TQuery q(
      "update adpaging set extension=:newextension,device=:newdevice,zoneid=:zoneid where adpagingid=:adpagingid;");
  q.Bind("newextension", newExtension);
  q.Bind("newdevice", newDevice);
  q.Bind("zoneid", *zoneid);
  q.Bind("adpagingid", find.FieldByName("adpagingid").AsInteger());
  retstr = WriteAnswer(db, q);
}

void RemoveADPagingExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                             TThreadDB& db) {
  doc.RequireParameters();
  const std::string extension = EscapeQuotes(doc.Param(0));
  const std::string device = EscapeQuotes(doc.Param(1));
  WriteLog(kLogPrefix + "Removing Analog to Digital Paging Extension: " + CutForLog(extension) + " : " +
           CutForLog(device));
  // Unlike edit, this takes out every row with this extension and device, duplicates included.
  TQuery q("delete from adpaging where extension=:extension and device=:device;");
  q.Bind("extension", extension);
  q.Bind("device", device);
  db.DBRunCommand(q);
  retstr = StatusOK();
}

void ToggleADPaging(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  // Only the exact text TRUE switches paging on. Anything else switches it off, including "true"
  // and a missing argument, which Param answers as "".
  if (doc.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + "Analog to Digital Paging Enabled");
    gSettings.SetEnableADPaging(true);
    EnsureSIPAlertMonitor();
  } else {
    WriteLog(kLogPrefix + "Analog to Digital Paging disabled");
    gSettings.SetEnableADPaging(false);
    ReleaseSIPAlertMonitor();
  }
  SaveServerSettings();
  retstr = StatusOK();
}

void SetADOptions(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  doc.RequireParameters();
  const bool playExt = BoolParamOrRaise(doc, 0);
  const bool playPaging = BoolParamOrRaise(doc, 1);
  const std::string soundExt(TrimSpaces(doc.Param(2)));
  const std::string soundPaging(TrimSpaces(doc.Param(3)));
  long long timeout = 0;
  // TryParseInt takes a whole number only, so "30s" or an empty value ends here.
  if (!TryParseInt(doc.Param(4), timeout)) {
    retstr = StatusError(kADErrOption, kADMsgTimeout);
    return;
  }
  // Zero is let through as well as 10 to 600, both ends included: 0, 10 and 600 pass, 9, 601 and
  // -5 are refused.
  if (timeout != 0 && (timeout < 10 || timeout > 600)) {
    retstr = StatusError(kADErrOption, kADMsgTimeoutRange);
    return;
  }
  // A sound file is needed only when its play switch is on; with the switch off an empty name is
  // stored as it is.
  if (playExt && soundExt.empty()) {
    retstr = StatusError(kADErrOption, kADMsgExtSound);
    return;
  }
  if (playPaging && soundPaging.empty()) {
    retstr = StatusError(kADErrOption, kADMsgPagingSound);
    return;
  }
  // Every check comes before this update, so a refused request changes no setting. The range check
  // also means that the timeout fits an int.
  gSettings.Update([&](TServerSettings::Values& v) {
    v.ADPlaySoundExt = playExt;
    v.ADPlaySoundPaging = playPaging;
    v.ADSoundExt = soundExt;
    v.ADSoundPaging = soundPaging;
    v.ADTimeoutSecs = static_cast<int>(timeout);
  });
  SaveServerSettings();
  retstr = StatusOK();
}

}  // namespace

const std::vector<TDeviceCommand>& ADPagingCommands() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The handlers are local to this source file and are reached from outside through this table, so
  // a new command needs a row here.
  static const std::vector<TDeviceCommand> table = {
      {"LISTADPAGINGEXTENSIONS", &ListADPagingExtensions},
      {"ADDADPAGINGEXTENSION", &AddADPagingExtension},
      {"EDITADPAGINGEXTENSION", &EditADPagingExtension},
      {"REMOVEADPAGINGEXTENSION", &RemoveADPagingExtension},
      {"TOGGLEADPAGING", &ToggleADPaging},
      {"SETADOPTIONS", &SetADOptions},
  };
  return table;
}
