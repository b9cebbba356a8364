/*
 * Handles the commands for DTMF zones and the phone paging settings. A DTMF zone is a pair of
 * rows, one in zone and one in dtmfzone, joined by zone id and name; adding and removing treat the
 * pair in one transaction, while editing touches the dtmfzone row alone. The phone commands change
 * the shared settings and then save them. The handlers are reached through the table at the end,
 * which the device command router copies into its own.
 */
#include "devices/dtmfzonefunctions.h"

#include <stdexcept>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/barixmanagerudpthread.h"
#include "devices/devicecommandparams.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";

// A refusal inside a change: the change rolls back and the status is the reply.
struct TRefused {
  // The complete reply for the caller. The struct does not derive from std::exception, so a catch
  // of that type lets a refusal pass.
  std::string status;
};

void ListDTMFZones(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  WriteLog("Listing DTMF Zones");
  ListRowsReply(db, "select zonename,dtmfdigits,phonenumber,serialnumber from dtmfzone order by zonename;",
                "Database error getting DTMF zones. See logs.", "ZONE",
                {{"ZONENAME", "zonename"},
                 {"DTMFDIGITS", "dtmfdigits"},
                 {"PHONENUMBER", "phonenumber"},
                 {"SERIALNUMBER", "serialnumber"}},
                retstr);
}

// Refusals leave the transaction as TRefused, each with its own code: -1701 or -1702 for a name
// already taken, -1704 or -1705 for a failed insert, -1706 when the new zone cannot be found
// again.
void AddDTMFZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  const std::string digits = doc.Param(1);
  const std::string phone = EscapeQuotes(doc.Param(2));
  const std::string serial = EscapeQuotes(doc.Param(3));
  WriteLog(kLogPrefix + "Adding DTMF Zone: " + CutForLog(name) + " : " + CutForLog(digits));
  // Both rows are written in one change: a zone without its DTMF row (or the
  // other way round) is never left behind.
  retstr = StatusOK();
  bool added = false;
  try {
    added = db.DBTransaction([&](TThreadDB& t) {
      if (t.DBDuplicateCheck("zone", "zonename", name)) throw TRefused{StatusError(-1701, kDTMFMsgZoneExists)};
      if (t.DBDuplicateCheck("dtmfzone", "zonename", name))
        throw TRefused{StatusError(-1702, kDTMFMsgDTMFZoneExists)};
      // The zone row has to come first, because the dtmfzone row stores the id that the database
      // gives it.
      const std::string zoneSql = "insert into zone(zonename,enabled) values (:zonename,true);";
      TQuery zone(zoneSql);
      zone.Bind("zonename", name);
      try {
        t.DBRunCommand(zone, zoneSql);
      } catch (const std::exception&) {
        throw TRefused{StatusError(-1704, kDTMFMsgZoneInsert)};
      }
      const std::string findSql = "SELECT zoneid from zone where zonename=:zonename;";
      TQuery find(findSql);
      find.Bind("zonename", name);
      // Read on the transaction's own connection, since the row just inserted is not committed yet
      // and other connections would normally not see it.
      find.Open(t.Connection());
      if (find.Eof()) throw TRefused{StatusError(-1706, kDTMFMsgNewZone)};
      const std::string sql =
          "insert into dtmfzone(zoneid,zonename,dtmfdigits,phonenumber,serialnumber) values "
          "(:zoneid,:zonename,:dtmfdigits,:phonenumber,:serialnumber);";
      TQuery q(sql);
      q.Bind("zoneid", find.FieldByName("zoneid").AsInteger());
      q.Bind("zonename", name);
      q.Bind("dtmfdigits", digits);
      q.Bind("phonenumber", phone);
      q.Bind("serialnumber", serial);
      try {
        t.DBRunCommand(q, sql);
      } catch (const std::exception&) {
        throw TRefused{StatusError(-1705, kDTMFMsgDTMFInsert)};
      }
    });
  } catch (const TRefused& r) {
    retstr = r.status;
    return;
  }
  // Covers a transaction that reports failure without a refusal. The reply was preset to OK, so it
  // must be replaced here.
  if (!added) {
    retstr = StatusError(-1704, kDTMFMsgZoneInsert);
    return;
  }
  // Reached only after a successful add; both failure paths return earlier, so a refused zone
  // triggers no rebuild.
  RequestBarixListRebuild();
}

// The name is the key and stays as it is, so this command cannot rename a zone. Both rows must
// exist; the zone row is checked first, so a name missing from both tables answers -1710 and not
// -1711.
void EditDTMFZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  const std::string digits = doc.Param(1);
  const std::string phone = doc.Param(2);
  const std::string serial = EscapeQuotes(doc.Param(3));
  WriteLog(kLogPrefix + "Editing DTMF Zone: " + CutForLog(name) + " : " + CutForLog(digits));
  if (!db.DBDuplicateCheck("zone", "zonename", name)) {
    retstr = StatusError(-1710, kDTMFMsgNoZone);
    return;
  }
  if (!db.DBDuplicateCheck("dtmfzone", "zonename", name)) {
    retstr = StatusError(-1711, kDTMFMsgNoDTMFZone);
    return;
  }
  TQuery q(
      "update dtmfzone set dtmfdigits=:dtmfdigits,phonenumber=:phonenumber,serialnumber=:serialnumber where "
      "zonename=:zonename;");
  q.Bind("dtmfdigits", digits);
  q.Bind("phonenumber", phone);
  q.Bind("serialnumber", serial);
  q.Bind("zonename", name);
  retstr = db.DBRunCommand(q) ? StatusOK() : StatusError(-1712, kDTMFMsgUpdate);
}

// The id is looked up by name because schedule items and the zone row are deleted by id, the
// dtmfzone row by name. An unknown name skips the deletes, so repeating a removal answers OK
// again.
void RemoveDTMFZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + "Removing DTMF zone: " + CutForLog(name));
  TQuery q("SELECT zoneid from zone where zonename=:zonename;");
  q.Bind("zonename", name);
  if (db.DBRunQuery(q) && !q.Eof()) {
    const int64_t zoneid = q.FieldByName("zoneid").AsInteger();
    db.DBTransaction([&](TThreadDB& t) {
      // Schedule items go before their zone, so at no step does one refer to a zone that is
      // already deleted.
      for (const char* sql : {"delete from scheduleitem where zoneid=:zoneid;", "delete from zone where zoneid=:zoneid;"}) {
        TQuery d(sql);
        d.Bind("zoneid", zoneid);
        t.DBRunCommand(d, sql);
      }
      const std::string sql = "delete from dtmfzone where zonename=:zonename;";
      TQuery d(sql);
      d.Bind("zonename", name);
      t.DBRunCommand(d, sql);
    });
  }
  retstr = StatusOK();
}

void IsDTMFZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  const std::string name = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + "Checking if zone is DTMF zone: " + CutForLog(name));
  TQuery q("SELECT zonename from dtmfzone where zonename=:zonename;");
  q.Bind("zonename", name);
  // A failed query and a missing row both give False, so the caller cannot tell a database error
  // from an ordinary zone.
  const bool yes = db.DBRunQuery(q) && !q.Eof();
  retstr = StatusElement("0", {{"ISDTMF", yes ? "True" : "False"}});
}

void ListW2SerialNumbers(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB&) {}

void TogglePhone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  // Only the exact text TRUE enables paging; anything else, including lower-case true or an empty
  // value, takes the other branch.
  if (EscapeQuotes(doc.Param(0)) == "TRUE") {
    WriteLog(kLogPrefix + "Phone paging enabled");
    gSettings.SetEnablePhone(true);
    gZonesVisible = true;
  } else {
    WriteLog(kLogPrefix + "Phone paging disabled");
    gZonesVisible = gSettings.EnableNetworkAudio() || gSettings.EnableBarix() || gSettings.EnablePCClients() ||
                    gSettings.EnableUSBRelayController() || gSettings.EnablePhone() || gSettings.EnableSIPDest();
    gSettings.SetEnablePhone(false);
  }
  SaveServerSettings();
  retstr = StatusOK();
}

// Leaves the reply untouched, so success shows as an empty reply, not as an OK status. A bad
// boolean or integer throws: if parameter 6 is not a boolean, the values read before it exist only
// in local variables and are dropped.
void SetPhoneOptions(TDeviceManagerFunctions&, const TRequestReader& doc, std::string&, TThreadDB&) {
  doc.RequireParameters();
  // Every value is read before any is stored: a bad one changes nothing.
  const std::string serial = doc.Param(0);
  const bool callNumber = BoolParamOrRaise(doc, 1);
  const std::string phone = doc.Param(2);
  const bool conWaitTime = BoolParamOrRaise(doc, 3);
  const int conWaitSecs = IntParamOrRaise(doc, 4);
  const int playWavSecs = IntParamOrRaise(doc, 5);
  const bool hangUp = BoolParamOrRaise(doc, 6);
  const bool waitDialTone = BoolParamOrRaise(doc, 7);
  // All eight values go through a single Update call, so they are changed as one group before the
  // settings are saved.
  gSettings.Update([&](TServerSettings::Values& v) {
    v.W2SerialNumber = serial;
    v.W2CallNumber = callNumber;
    v.W2PhoneNumber = phone;
    v.W2ConWaitTime = conWaitTime;
    v.W2ConWaitSecs = conWaitSecs;
    v.W2PlayWavSecs = playWavSecs;
    v.W2HangUp = hangUp;
    v.W2WaitDialTone = waitDialTone;
  });
  SaveServerSettings();
}

void TestPhoneSound(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB&) {
  retstr = gAlertState.Active() ? DeviceTestRefusedReply() : StatusOK();
}

}  // namespace

// The names are string literals, so the views in the table, and in copies made of it, stay valid
// for the life of the process. The router matches them exactly, upper case included.
const std::vector<TDeviceCommand>& DTMFZoneCommands() {
  static const std::vector<TDeviceCommand> table = {
      {"LISTDTMFZONES", &ListDTMFZones},
      {"ADDDTMFZONE", &AddDTMFZone},
      {"EDITDTMFZONE", &EditDTMFZone},
      {"REMOVEDTMFZONE", &RemoveDTMFZone},
      {"ISDTMFZONE", &IsDTMFZone},
      {"LISTW2SERIALNUMBERS", &ListW2SerialNumbers},
      {"TOGGLEPHONE", &TogglePhone},
      {"SETPHONEOPTIONS", &SetPhoneOptions},
      {"TESTPHONESOUND", &TestPhoneSound},
  };
  return table;
}
