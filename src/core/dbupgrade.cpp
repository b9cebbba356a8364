#include "core/dbupgrade.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "core/dbsession.h"
#include "core/sounddevices.h"
#include "core/threaddb.h"
#include "platform/clock.h"

// Older program versions widened columns and relaxed NOT NULL with "redefine
// column" statements. sqlite keeps TEXT of any length in any column and every
// table here is made by this program's own schema, where those columns already
// have their current shape, so those statements have nothing to do and are
// left out below.

namespace {

std::string TodayIso() {
  const std::time_t t = std::chrono::system_clock::to_time_t(GetClock()->Now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buf;
}

}  // namespace

TDBUpgrade::TDBUpgrade(TThreadDB& db, std::string soundCardZoneName)
    : db_(db), soundCardZoneName_(std::move(soundCardZoneName)) {}

bool TDBUpgrade::Run() {
  using Step = void (TDBUpgrade::*)();
  struct Entry {
    const char* name;
    Step step;
  };
  static constexpr Entry kSteps[] = {
      {"UpgradeTables", &TDBUpgrade::UpgradeTables},
      {"UpgradeZoneTable", &TDBUpgrade::UpgradeZoneTable},
      {"PopulateCalScheduleTable", &TDBUpgrade::PopulateCalScheduleTable},
      {"UpdateNotificationEventZones", &TDBUpgrade::UpdateNotificationEventZones},
      {"UpgradeScheduleItemTable", &TDBUpgrade::UpgradeScheduleItemTable},
      {"UpgradeBarixTable", &TDBUpgrade::UpgradeBarixTable},
      {"UpdateTrialData", &TDBUpgrade::UpdateTrialData},
      {"UpgradeSIPExtension", &TDBUpgrade::UpgradeSIPExtension},
      {"UpgradeSIPDestinationTable", &TDBUpgrade::UpgradeSIPDestinationTable},
      {"UpgradeMulticastTable", &TDBUpgrade::UpgradeMulticastTable},
  };
  for (const auto& entry : kSteps) {
    try {
      (this->*entry.step)();
    } catch (const std::exception& e) {
      DBLog(std::string("DBUpgrade: ") + entry.name +
            " failed; the remaining upgrade steps run on the next start: " + e.what());
      return false;
    }
  }
  return true;
}

bool TDBUpgrade::TableExists(const std::string& table) {
  TQuery q;
  q.SetSQL("select name from sqlite_master where type in ('table','view') and name=:name collate nocase");
  q.Bind("name", table);
  db_.DBRunCommand(q, q.SQL());
  return !q.Eof();
}

bool TDBUpgrade::ColumnExists(const std::string& table, const std::string& column) {
  TQuery q;
  q.SetSQL("select name from pragma_table_info(:table) where name=:column collate nocase");
  q.Bind("table", table);
  q.Bind("column", column);
  db_.DBRunCommand(q, q.SQL());
  return !q.Eof();
}

void TDBUpgrade::AddColumn(const std::string& table, const std::string& column, const std::string& declaration) {
  if (!TableExists(table) || ColumnExists(table, column)) return;
  TQuery q;
  db_.DBRunCommand(q, "alter table " + table + " add column " + column + " " + declaration);
}

void TDBUpgrade::AddColumnGuarded(const std::string& table, const std::string& column,
                                  const std::string& declaration) {
  try {
    AddColumn(table, column, declaration);
  } catch (const EDatabaseError&) {
  }
}

// The engine's own check of every table and index. sqlite cannot repair a
// damaged file in place, so a failure is reported for the operator.
void TDBUpgrade::UpgradeTables() {
  TQuery q;
  try {
    db_.DBRunCommand(q, "PRAGMA quick_check");
  } catch (const EDatabaseError& e) {
    DBLog(std::string("DBUpgrade: database check failed: ") + e.what());
    return;
  }
  if (q.RecordCount() == 1 && q.FieldByName("quick_check").AsString() == "ok") return;
  std::string problems;
  for (; !q.Eof(); q.Next()) {
    if (!problems.empty()) problems += "; ";
    problems += q.FieldByName("quick_check").AsString();
  }
  DBLog("DBUpgrade: database check found damage: " + problems);
}

void TDBUpgrade::UpgradeZoneTable() { AddColumn("zone", "sipcode", "TEXT"); }

// Gives a fresh installation a weekly standard schedule starting today.
void TDBUpgrade::PopulateCalScheduleTable() {
  if (!TableExists("calschedule")) return;
  TQuery q;
  if (!db_.DBRunQuery(q, "select calschedid from calschedule")) return;
  if (!q.Eof()) return;
  TQuery insert("insert into calschedule(schedlen,startdate) values (7,:startdate)");
  insert.Bind("startdate", TodayIso());
  db_.DBRunCommand(insert);
}

// Notification steps whose zone was deleted are pointed at the sound-card
// zone. Without a sound-card zone name, or without such a zone, they are left
// as they are: pointing them at zone 0 would lose which zone they had.
void TDBUpgrade::UpdateNotificationEventZones() {
  if (!TableExists("notificationevent") || !TableExists("zone")) return;
  TQuery orphans;
  if (!db_.DBRunQuery(orphans,
                      "select distinct zoneid from notificationevent where zoneid not in (select zoneid from zone)"))
    return;
  if (orphans.Eof() || soundCardZoneName_.empty()) return;

  TQuery target("select max(zoneid) maxzoneid from zone where zonename=:zonename");
  target.Bind("zonename", soundCardZoneName_);
  if (!db_.DBRunQuery(target) || target.Eof()) return;
  const TField maxZone = target.FieldByName("maxzoneid");
  if (maxZone.IsNull()) return;
  const int64_t newZoneId = maxZone.AsInteger();

  for (; !orphans.Eof(); orphans.Next()) {
    TQuery update("update notificationevent set zoneid=:newzoneid where zoneid=:oldzoneid");
    update.Bind("newzoneid", newZoneId);
    update.Bind("oldzoneid", orphans.FieldByName("zoneid").AsInteger());
    db_.DBRunCommand(update);
  }
}

void TDBUpgrade::UpgradeScheduleItemTable() {
  AddColumnGuarded("scheduleitem", "playlist", "TEXT");
  AddColumnGuarded("scheduleitem", "randomfiledir", "TEXT");
  AddColumnGuarded("scheduleitem", "anetdmessageid", "INTEGER");
  AddColumnGuarded("scheduleitem", "soundplaysecs", "INTEGER DEFAULT -1");
  AddColumnGuarded("scheduleitem", "emclockmessageid", "INTEGER");
  AddColumnGuarded("scheduleitem", "stechmessageid", "INTEGER");
}

void TDBUpgrade::UpgradeBarixTable() {
  const struct {
    const char* table;
    const char* column;
    const char* declaration;
    const char* logPrefix;
  } kColumns[] = {
      {"barix", "barionetmonitor", "INTEGER", "Error upgrading Barix table: "},
      {"barix", "barionetport", "INTEGER", "Error upgrading Barix table: "},
      {"notifbarionet", "action", "INTEGER", "Error upgrading notifbarionettable: "},
  };
  for (const auto& c : kColumns) {
    try {
      AddColumn(c.table, c.column, c.declaration);
    } catch (const EDatabaseError& e) {
      DBLog(std::string(c.logPrefix) + e.what());
    }
  }
}

namespace {

// A bell's sound file column also carries values that name no file: the live
// input, a Barionet command list, and a relay zone's action (a whole number,
// negative for "leave closed" and the like). A folder put before those would
// break the bell for good.
bool IsDemoSoundFileName(const std::string& value) {
  if (value == "LIVEAUDIO" || value.rfind("BARIXCOMMAND:", 0) == 0) return false;
  const size_t start = value.rfind('-', 0) == 0 ? 1 : 0;
  const bool wholeNumber =
      value.size() > start && value.find_first_not_of("0123456789", start) == std::string::npos;
  return !wholeNumber;
}

}  // namespace

void TDBUpgrade::FixDemoSoundFiles(const std::string& selectSql, const std::string& idField,
                                   const std::string& updateSql) {
  TQuery rows(selectSql);
  if (!db_.DBRunQuery(rows)) return;
  for (; !rows.Eof(); rows.Next()) {
    const std::string value = rows.FieldByName("soundfile").AsString();
    if (!IsDemoSoundFileName(value)) continue;
    TQuery update(updateSql);
    update.Bind("soundfile", SoundsFolderFile(value));
    update.Bind("id", rows.FieldByName(idField).AsInteger());
    db_.DBRunCommand(update);
  }
}

// The demonstration data shipped with the tables names its sound files
// without a folder; they live in the program's sounds folder. Files that
// already hold a folder, and empty ones, are left alone, so later starts
// change nothing.
void TDBUpgrade::UpdateTrialData() {
  if (TableExists("scheduleitem") && TableExists("dayschedule")) {
    FixDemoSoundFiles(
        "select scheduleitemid,soundfile from scheduleitem,dayschedule where schedulename='Demo Schedule' and "
        "scheduleitem.scheduleid=dayschedule.dayscheduleid and instr(soundfile,'/')=0 and "
        "instr(soundfile,'\\')=0 and soundfile<>''",
        "scheduleitemid", "update scheduleitem set soundfile=:soundfile where scheduleitemid=:id");
  }
  if (TableExists("sound") && TableExists("soundsequence")) {
    FixDemoSoundFiles(
        "select soundid,soundfile from sound,soundsequence where name='Demo - Class Change' and "
        "sound.sequenceid=soundsequence.sequenceid and instr(soundfile,'/')=0 and instr(soundfile,'\\')=0 and "
        "soundfile<>''",
        "soundid", "update sound set soundfile=:soundfile where soundid=:id");
  }
}

void TDBUpgrade::UpgradeSIPExtension() {
  AddColumn("localsip", "notificationid", "INTEGER");
  AddColumn("localsip", "playconnectsoundfile", "INTEGER");
  AddColumn("localsip", "connectsoundfile", "TEXT");
  AddColumn("localsip", "zoneid", "INTEGER");
  AddColumn("localsip", "sipauthname", "TEXT");
  AddColumn("localsip", "sipdisplayname", "TEXT");
  AddColumn("localsip", "pageannouncefile", "TEXT");
  AddColumn("localsip", "pageamplification", "INTEGER");
}

void TDBUpgrade::UpgradeSIPDestinationTable() {
  AddColumnGuarded("sipdestination", "zone", "TEXT");
  // The key (extension, sipserverip, zone) is part of the schema's own
  // sipdestination table; sqlite cannot change a key in place, and no table
  // of an older key shape is ever made here, so nothing is rebuilt.
  AddColumn("siplocaloutext", "sipauthname", "TEXT");
  AddColumn("siplocaloutext", "sipdisplayname", "TEXT");
}

void TDBUpgrade::UpgradeMulticastTable() {
  AddColumnGuarded("multicast", "multicasttype", "INTEGER NOT NULL DEFAULT 0");
  AddColumnGuarded("multicast", "polycomchannel", "INTEGER NOT NULL DEFAULT 0");
  try {
    if (!TableExists("multicast")) return;
  } catch (const EDatabaseError&) {
    return;
  }
  // One address and port may carry several Polycom channels, so the key of a
  // group grows by the channel.
  TQuery q;
  try {
    db_.DBRunCommand(q, "drop index if exists uniqueip");
  } catch (const EDatabaseError&) {
  }
  try {
    db_.DBRunCommand(q, "create unique index if not exists uniquerec on multicast(ipaddress,multicastport,polycomchannel)");
  } catch (const EDatabaseError&) {
  }
}
