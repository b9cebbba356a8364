// The tables the program carries, in their current shape.
//
// Type conventions: Booleans are INTEGER 0/1 (the handlers' SQL writes the
// keywords true/false, which SQLite stores as 1/0). Dates, times of day and
// date-times are TEXT in ISO order ("YYYY-MM-DD", "HH:MM:SS" 24-hour,
// "YYYY-MM-DD HH:MM:SS") so that the range queries on them (exception dates
// between two days, bells ordered by time) work as plain text comparisons.
// Ids that the database assigns are AUTOINCREMENT so that an id of a deleted
// row is never handed out again: bell events, alert steps and zone players
// keep ids in memory and in other tables, and a reused id would silently
// point them at a different row.
//
// Constraints are only those the stored model itself names; uniqueness that
// the command handlers check themselves is left to them, because several
// writers (device families adding their zones, for one) insert without a
// check and must not be refused.
#include "core/dbschema.h"

namespace {

// The steps run when an alert starts and those run once it has ended share
// one shape.
std::string StepTableSql(const char* table) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + table + R"( (
  eventid INTEGER PRIMARY KEY AUTOINCREMENT,
  notificationid INTEGER,
  stepnumber INTEGER,
  command INTEGER,
  zoneid INTEGER,
  soundfile TEXT,
  sequenceid INTEGER,
  barixcommand TEXT,
  sleepseconds INTEGER,
  repeatstep INTEGER,
  externalcommand INTEGER
))";
}

}  // namespace

const std::vector<std::string>& SchemaStatements() {
  static const std::vector<std::string> k = {
      // zones and their outputs
      R"(CREATE TABLE IF NOT EXISTS zone (
  zoneid INTEGER PRIMARY KEY AUTOINCREMENT,
  zonename TEXT,
  enabled INTEGER,
  sipcode TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS zoneplayer (
  zoneid INTEGER,
  playername TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS pcmzonecode (
  zoneid TEXT, -- two-digit paging-unit zone number, e.g. "05"
  zonecode TEXT,
  zonenotes TEXT
))",

      // bell schedules
      R"(CREATE TABLE IF NOT EXISTS dayschedule (
  dayscheduleid INTEGER PRIMARY KEY AUTOINCREMENT,
  schedulename TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS scheduleitem (
  scheduleitemid INTEGER PRIMARY KEY AUTOINCREMENT,
  scheduleid INTEGER,
  scheduletime TEXT, -- HH:MM:SS, 24-hour
  zoneid INTEGER,
  soundfile TEXT,
  sequenceid INTEGER,
  playlist TEXT,
  randomfiledir TEXT,
  anetdmessageid INTEGER,
  soundplaysecs INTEGER DEFAULT -1,
  emclockmessageid INTEGER,
  stechmessageid INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS calschedule (
  calschedid INTEGER PRIMARY KEY AUTOINCREMENT,
  schedtype TEXT,
  schedlen INTEGER,
  startdate TEXT, -- YYYY-MM-DD
  enddate TEXT -- YYYY-MM-DD
))",
      R"(CREATE TABLE IF NOT EXISTS standardschedule (
  weekdaynum INTEGER,
  dayscheduleid INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS exceptiondate (
  exceptiondate TEXT, -- YYYY-MM-DD
  dayscheduleid INTEGER
))",

      // sound sequences
      R"(CREATE TABLE IF NOT EXISTS soundsequence (
  sequenceid INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS sound (
  soundid INTEGER PRIMARY KEY AUTOINCREMENT,
  sequenceid INTEGER,
  soundfile TEXT,
  timedelay INTEGER
))",

      // PC clients
      R"(CREATE TABLE IF NOT EXISTS pcclient (
  clientname TEXT,
  enabled INTEGER,
  connected INTEGER
))",

      // Barix audio devices and Barionet units
      R"(CREATE TABLE IF NOT EXISTS barix (
  name TEXT,
  ipaddress TEXT,
  connected INTEGER,
  enabled INTEGER,
  barionetmonitor INTEGER,
  barionetport INTEGER
))",

      // multicast and Polycom channels
      R"(CREATE TABLE IF NOT EXISTS multicast (
  multicastid INTEGER PRIMARY KEY AUTOINCREMENT,
  multicastname TEXT,
  ipaddress TEXT,
  interfaceip TEXT,
  multicastport INTEGER,
  ttl INTEGER,
  multicasttype INTEGER NOT NULL DEFAULT 0,
  polycomchannel INTEGER NOT NULL DEFAULT 0
))",
      // Two channels may share address and port when their Polycom channels differ.
      "CREATE UNIQUE INDEX IF NOT EXISTS uniquerec ON multicast (ipaddress, multicastport, polycomchannel)",

      // Cisco phones and Cisco zones
      R"(CREATE TABLE IF NOT EXISTS ciscophone (
  ciscophoneid INTEGER PRIMARY KEY AUTOINCREMENT,
  phonename TEXT,
  phoneextension TEXT,
  phoneip TEXT,
  phoneuser TEXT,
  phonepassword TEXT,
  phonevolume INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS ciscozone (
  ciscozoneid INTEGER PRIMARY KEY AUTOINCREMENT,
  zonename TEXT,
  multicastaddress TEXT,
  multicastport INTEGER,
  interface TEXT,
  ttl INTEGER,
  volume INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS ciscophonezone (
  ciscozoneid INTEGER,
  ciscophoneid INTEGER
))",

      // analog-to-digital paging
      R"(CREATE TABLE IF NOT EXISTS adpaging (
  adpagingid INTEGER PRIMARY KEY AUTOINCREMENT,
  extension TEXT,
  device TEXT,
  zoneid INTEGER
))",

      // USB relay controllers and telephone (DTMF) zones
      R"(CREATE TABLE IF NOT EXISTS usbrelay (
  deviceid INTEGER PRIMARY KEY AUTOINCREMENT,
  serialnumber TEXT,
  relaycount INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS dtmfzone (
  zoneid INTEGER,
  zonename TEXT PRIMARY KEY,
  dtmfdigits TEXT,
  phonenumber TEXT,
  serialnumber TEXT
))",

      // Advanced Network Devices, emClock and STech displays
      R"(CREATE TABLE IF NOT EXISTS anetd (
  anetdname TEXT PRIMARY KEY,
  ipaddress TEXT,
  interfaceip TEXT,
  anetdport INTEGER,
  ttl INTEGER,
  audioformat INTEGER,
  password TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS emclock (
  name TEXT PRIMARY KEY,
  ipaddress TEXT,
  port INTEGER,
  displaygroups TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS stech (
  name TEXT PRIMARY KEY,
  ipaddress TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS anetdmessage (
  messagenumber INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT,
  speed INTEGER,
  loops INTEGER,
  maxseconds INTEGER,
  pauseseconds INTEGER,
  priority INTEGER,
  splitting INTEGER,
  color TEXT,
  font TEXT,
  additional TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS emclockmessage (
  messagenumber INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT,
  tonealarm INTEGER,
  color TEXT,
  messageoption INTEGER,
  duration INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS stechmessage (
  messagenumber INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT,
  color INTEGER,
  font INTEGER,
  speed INTEGER,
  inmode INTEGER,
  outmode INTEGER,
  pause INTEGER,
  displaylife INTEGER,
  wordwrap INTEGER
))",

      // SIP extensions and destinations
      R"(CREATE TABLE IF NOT EXISTS localsip (
  sipextension TEXT,
  sippassword TEXT,
  usedefaultserver INTEGER,
  sipserverip TEXT,
  sipserverport INTEGER,
  siplocalport INTEGER,
  zoneid INTEGER,
  playconnectsoundfile INTEGER,
  connectsoundfile TEXT,
  sipauthname TEXT,
  sipdisplayname TEXT,
  notificationid INTEGER,
  pageannouncefile TEXT,
  pageamplification INTEGER
))",
      R"(CREATE TABLE IF NOT EXISTS allowedextensions (
  sipextension TEXT
))",
      R"(CREATE TABLE IF NOT EXISTS siplocaloutext (
  sipextension TEXT,
  sippassword TEXT,
  siplocalport INTEGER,
  sipauthname TEXT,
  sipdisplayname TEXT,
  usedefaultsipserver INTEGER
))",
      // sipserverip is never written by the handlers, so it stays NULL and the
      // key never refuses a row they accept (NULLs are distinct in a key).
      R"(CREATE TABLE IF NOT EXISTS sipdestination (
  extension TEXT,
  name TEXT,
  zone TEXT,
  sipserverip TEXT,
  usedefaultsipserver INTEGER,
  PRIMARY KEY (extension, sipserverip, zone)
))",

      // emergency notifications
      R"(CREATE TABLE IF NOT EXISTS notification (
  notificationid INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT,
  enabled INTEGER,
  confirm INTEGER,
  sipcode TEXT,
  icon TEXT,
  caption TEXT
))",
      StepTableSql("notificationevent"),
      StepTableSql("postnotificationevent"),
      R"(CREATE TABLE IF NOT EXISTS notifbarionet (
  notificationid INTEGER,
  notifdevicename TEXT,
  inputnumber INTEGER,
  action INTEGER
))",
  };
  return k;
}
