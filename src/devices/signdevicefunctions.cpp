/*
 * Answers the device commands for the anetd, emclock and stech tables and runs test messages on an
 * STech sign. SignDeviceCommands pairs each command name with a handler; the handlers share one
 * signature, take their parameters by position from doc, work on db and leave their reply in
 * retstr. Adds and edits go through SaveRow, removals through RemoveRow, and the on/off commands
 * through SetToggle. TestSTech hands its message to a TSTechCommandThread kept in gSTechTest under
 * gSTechLock, and it ends the previous test before it starts the next. FreeSTechTestThread ends
 * the last one.
 */
#include "devices/signdevicefunctions.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/clock.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";

// Text that does not parse and numbers outside 32 bits both give no value: "2147483647" is
// accepted, "2147483648" is not.
std::optional<int32_t> Int32(const std::string& text) {
  long long v = 0;
  if (!TryParseInt(text, v)) return std::nullopt;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Reads the integers at the given positions in order; the first that fails
// leaves its message's error status in retstr.
bool ReadIntegers(const TRequestReader& doc, std::initializer_list<std::pair<std::size_t, std::string_view>> fields,
                  std::vector<int32_t>& out, std::string& retstr) {
  // Values are appended in the order of the fields, so a caller finds the first listed position in
  // n[0]. The order also decides which message the client gets when several values are bad.
  for (const auto& [i, message] : fields) {
    const std::optional<int32_t> v = Int32(doc.Param(i));
    if (!v) {
      retstr = StatusError(kSignErrValue, message);
      return false;
    }
    out.push_back(*v);
  }
  return true;
}

// The setter comes in as a member pointer, so the three device families share one path. Only the
// exact text "TRUE" switches on; any other value switches off.
void SetToggle(const TRequestReader& doc, std::string& retstr, const char* onText, const char* offText,
               void (TServerSettings::*set)(bool)) {
  if (doc.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + onText);
    (gSettings.*set)(true);
    // Set only when a family is switched on; switching one off leaves it as it is.
    gZonesVisible = true;
  } else {
    WriteLog(kLogPrefix + offText);
    // The family is still counted here, as the family's windows expect.
    AnyDeviceEnabled();
    (gSettings.*set)(false);
  }
  // Saved after the setter in both branches, so the stored settings hold the new state.
  SaveServerSettings();
  retstr = StatusOK();
}

// An add or edit as one change: the name check and the write commit
// together, so two requests for one name cannot both pass the check.
void SaveRow(TThreadDB& db, std::string& retstr, const std::string& table, const std::string& column,
             const std::string& oldName, const std::string& newName, std::string_view duplicateMessage,
             const std::string& sql, const std::function<void(TQuery&)>& bind) {
  bool duplicate = false;
  const bool ok = db.DBTransaction([&](TThreadDB& t) {
    // An add passes an empty oldName and is always checked. An edit is checked only when the name
    // changes: "Lobby" to "Hall" is looked up, while "Lobby" to "Lobby" is not, since the row
    // would be found as its own duplicate.
    if ((oldName.empty() || newName != oldName) && t.DBDuplicateCheck(table, column, newName)) {
      // The flag carries the reason out of the transaction, as the lambda returns nothing; the
      // command below is then not run.
      duplicate = true;
      return;
    }
    TQuery q(sql);
    bind(q);
    t.DBRunCommand(q, sql);
  });
  // Tested before ok, because leaving the lambda early is not in itself a failed transaction and
  // would otherwise be reported as a success.
  if (duplicate) retstr = StatusError(kSignErrValue, duplicateMessage);
  else if (!ok) retstr = StatusError(kSignErrValue, kSignMsgSaveFailed);
  else retstr = StatusOK();
}

void RemoveRow(TThreadDB& db, const std::string& table, const std::string& column, const std::string& name,
               const std::string& playerName) {
  // Table and column become part of the SQL text, so callers must pass fixed names here; only the
  // value is bound.
  TQuery row("delete from " + table + " where " + column + "=:name;");
  row.Bind("name", name);
  db.DBRunCommand(row);
  // The device also appears in zones as a player whose name is a family prefix plus the device
  // name, such as "EMC:Lobby". Those rows go too, so that no zone keeps a player without a device.
  TQuery players("delete from zoneplayer where playername=:playername");
  players.Bind("playername", playerName);
  db.DBRunCommand(players);
}

// Gives the row count first, then one CLIENT item per row with the attributes in the order of
// fields. An empty result gives a count of 0 and no items. The query must have been run already.
std::string ListReply(TQuery& q, std::initializer_list<std::pair<const char*, const char*>> fields) {
  TResponseBuilder b;
  b.AddCount(q.RecordCount());
  for (q.First(); !q.Eof(); q.Next()) {
    TXmlAttrs attrs;
    for (const auto& [attr, column] : fields) attrs.emplace_back(attr, q.FieldByName(column).AsString());
    b.AddItem("CLIENT", attrs);
  }
  return b.Text();
}

// Describes the current row only and sends no count. When the name was not found, the reply has no
// CLIENT item, which is how a client tells it from a device with empty values. A null column
// stands for an attribute that is sent empty.
std::string GetReply(TQuery& q, std::initializer_list<std::pair<const char*, const char*>> fields) {
  TResponseBuilder b;
  if (!q.Eof()) {
    TXmlAttrs attrs;
    for (const auto& [attr, column] : fields) attrs.emplace_back(attr, column ? q.FieldByName(column).AsString() : "");
    b.AddItem("CLIENT", attrs);
  }
  return b.Text();
}

// ------------------------------------------------------------------ ANETD

void ListANETDGroups(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  TQuery q("SELECT anetdname,ipaddress,anetdport,audioformat from anetd order by anetdname;");
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgANETDQuery);
    return;
  }
  TResponseBuilder b;
  b.AddCount(q.RecordCount());
  for (q.First(); !q.Eof(); q.Next()) {
    const int64_t format = q.FieldByName("audioformat").AsInteger();
    // Clients get the stored number and a readable text side by side: 3 is sent as AUDIOFORMAT "3"
    // and AUDIOFORMATSTR "PCM 32k". Any number outside 1 to 4 is shown as G.711u.
    const char* formatText = format == 1   ? "PCM 16k"
                             : format == 2 ? "PCM 22k"
                             : format == 3 ? "PCM 32k"
                             : format == 4 ? "PCM 44k"
                                           : "G.711u";
    b.AddItem("CLIENT", {{"ANETDNAME", q.FieldByName("anetdname").AsString()},
                         {"IPADDRESS", q.FieldByName("ipaddress").AsString()},
                         {"ANETDPORT", q.FieldByName("anetdport").AsString()},
                         {"AUDIOFORMAT", q.FieldByName("audioformat").AsString()},
                         {"AUDIOFORMATSTR", formatText}});
  }
  retstr = b.Text();
}

void GetANETDGroup(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  TQuery q("SELECT ipaddress,anetdport,interfaceip,ttl,audioformat from anetd where anetdname=:anetdname;");
  q.Bind("anetdname", doc.Param(0));
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgANETDQuery);
    return;
  }
  // The stored password never leaves the server: PASSWORD keeps its place for
  // clients that read by position, empty, and an edit that sends it back
  // empty keeps the stored one.
  retstr = GetReply(q, {{"IPADDRESS", "ipaddress"},
                        {"ANETDPORT", "anetdport"},
                        {"INTERFACEIP", "interfaceip"},
                        {"TTL", "ttl"},
                        {"AUDIOFORMAT", "audioformat"},
                        {"PASSWORD", nullptr}});
}

void AddANETDGroup(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  std::vector<int32_t> n;
  // The numbers are checked before anything is logged or written, so a bad one leaves the table
  // unchanged. Here n[0] is the port, n[1] the TTL and n[2] the audio format.
  if (!ReadIntegers(doc, {{3, kSignMsgPort}, {4, kSignMsgTTL}, {5, kSignMsgAddFormat}}, n, retstr)) return;
  const std::string name = EscapeQuotes(doc.Param(0));
  const std::string address = EscapeQuotes(doc.Param(1));
  const std::string iface = EscapeQuotes(doc.Param(2));
  const std::string password = EscapeQuotes(doc.Param(6));
  WriteLog(kLogPrefix + "Adding Advanced Network Device: " + name + " : " + address);
  // The empty old name marks this as an add, which makes SaveRow check the name in any case.
  SaveRow(db, retstr, "anetd", "anetdname", "", name, kSignMsgANETDDuplicate,
          "insert into anetd(anetdname,ipaddress,interfaceip,anetdport,ttl,audioformat,password) values "
          "(:anetdname,:ipaddress,:interfaceip,:anetdport,:ttl,:audioformat,:password);",
          [&](TQuery& q) {
            q.Bind("anetdname", name);
            q.Bind("ipaddress", address);
            q.Bind("interfaceip", iface);
            q.Bind("anetdport", n[0]);
            q.Bind("ttl", n[1]);
            q.Bind("audioformat", n[2]);
            q.Bind("password", password);
          });
}

void EditANETDGroup(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  std::vector<int32_t> n;
  // An edit carries the old name at position 0, so each further value sits one place later than in
  // AddANETDGroup: the port is at 4 instead of 3.
  if (!ReadIntegers(doc, {{4, kSignMsgANETDPort}, {5, kSignMsgTTL}, {6, kSignMsgEditFormat}}, n, retstr)) return;
  const std::string oldName = EscapeQuotes(doc.Param(0));
  const std::string newName = EscapeQuotes(doc.Param(1));
  const std::string address = EscapeQuotes(doc.Param(2));
  const std::string iface = EscapeQuotes(doc.Param(3));
  const std::string password = EscapeQuotes(doc.Param(7));
  WriteLog(kLogPrefix + "Editing anetd Group: " + newName + " : " + address);
  SaveRow(db, retstr, "anetd", "anetdname", oldName, newName, kSignMsgANETDDuplicate,
          std::string("update anetd set anetdname=:newanetdname,ipaddress=:ipaddress,interfaceip=:interfaceip,"
                      "anetdport=:anetdport,ttl=:ttl,audioformat=:audioformat") +
              (password.empty() ? "" : ",password=:password") + " where anetdname=:oldanetdname;",
          [&](TQuery& q) {
            q.Bind("newanetdname", newName);
            q.Bind("ipaddress", address);
            q.Bind("interfaceip", iface);
            q.Bind("anetdport", n[0]);
            q.Bind("ttl", n[1]);
            q.Bind("audioformat", n[2]);
            // Must follow the same condition as the SQL text above: the :password parameter exists
            // only when the password is not empty.
            if (!password.empty()) q.Bind("password", password);
            q.Bind("oldanetdname", oldName);
          });
}

void RemoveANETDGroup(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  // Goes through EscapeQuotes as it did when the device was added, so that it matches the stored
  // form.
  const std::string name = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + "Removing Advanced Networks Device: " + name);
  RemoveRow(db, "anetd", "anetdname", name, "ANETD:" + name);
  retstr = StatusOK();
}

// Gives one password to all devices except those with a multicast address, which keep theirs. The
// device list is read first and then walked inside the transaction.
void UpdateANETDPasswords(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  const std::string password = EscapeQuotes(doc.Param(0));
  TQuery q("SELECT anetdname,ipaddress from anetd order by anetdname;");
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgANETDQuery);
    return;
  }
  // All devices change together or none does.
  const bool ok = db.DBTransaction([&](TThreadDB& t) {
    for (q.First(); !q.Eof(); q.Next()) {
      // A multicast address stands for a group of receivers rather than for one device.
      if (net::IsMulticastAddress(q.FieldByName("ipaddress").AsString())) continue;
      const std::string sql = "update anetd set password=:password where anetdname=:anetdname;";
      TQuery u(sql);
      u.Bind("password", password);
      u.Bind("anetdname", q.FieldByName("anetdname").AsString());
      t.DBRunCommand(u, sql);
    }
  });
  retstr = ok ? StatusOK() : StatusError(kDevErrQuery, kSignMsgANETDQuery);
}

void ToggleANETD(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  SetToggle(doc, retstr, "Advanced Network Devices enabled", "Advanced Network Devices disabled",
            &TServerSettings::SetEnableANETD);
}

// Accepted so the device window's test buttons get an answer; these devices
// are not driven from here.
void TestANETDGroup(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB&) {}
void StopANETDTest(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB&) {}

// ---------------------------------------------------------------- emClock

void ListemClock(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  TQuery q("SELECT name,ipaddress,port,displaygroups from emclock order by name;");
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgEmClockListQuery);
    return;
  }
  retstr = ListReply(q, {{"NAME", "name"}, {"IPADDRESS", "ipaddress"}, {"PORT", "port"},
                         {"DISPLAYGROUPS", "displaygroups"}});
}

void GetemClock(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  TQuery q("SELECT ipaddress,port,displaygroups from emclock where name=:name;");
  q.Bind("name", doc.Param(0));
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgEmClockGetQuery);
    return;
  }
  retstr = GetReply(q, {{"IPADDRESS", "ipaddress"}, {"PORT", "port"}, {"DISPLAYGROUPS", "displaygroups"}});
}

// Serves both add and edit. An edit has the old name in front, so first shifts the other
// positions: an add reads name, address, port and groups from 0 to 3, an edit from 1 to 4.
void SaveemClock(const TRequestReader& doc, std::string& retstr, TThreadDB& db, bool edit) {
  doc.RequireParameters();
  const std::size_t first = edit ? 1 : 0;
  std::vector<int32_t> n;
  if (!ReadIntegers(doc, {{first + 2, kSignMsgPort}}, n, retstr)) return;
  // Stays empty for an add, which is what SaveRow takes as the sign of a new row.
  const std::string oldName = edit ? EscapeQuotes(doc.Param(0)) : "";
  const std::string name = EscapeQuotes(doc.Param(first));
  const std::string address = EscapeQuotes(doc.Param(first + 1));
  const std::string groups = EscapeQuotes(doc.Param(first + 3));
  WriteLog(kLogPrefix + (edit ? "Editing emClock: " : "Adding emClock Device: ") + name + " : " + address);
  SaveRow(db, retstr, "emclock", "name", oldName, name, kSignMsgEmClockDuplicate,
          edit ? "update emclock set name=:newname,ipaddress=:ipaddress,port=:port,displaygroups=:displaygroups "
                 "where name=:oldname;"
               : "insert into emclock(name,ipaddress,port,displaygroups) values "
                 "(:newname,:ipaddress,:port,:displaygroups);",
          [&](TQuery& q) {
            // Both SQL texts call the name :newname, so the same binding serves insert and update.
            // Only the update has :oldname, which is why that one is bound conditionally.
            q.Bind("newname", name);
            q.Bind("ipaddress", address);
            q.Bind("port", n[0]);
            q.Bind("displaygroups", groups);
            if (edit) q.Bind("oldname", oldName);
          });
}

void AddemClock(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  SaveemClock(doc, retstr, db, false);
}

void EditemClock(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  SaveemClock(doc, retstr, db, true);
}

void RemoveemClock(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  const std::string name = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + "Removing emClock Device: " + name);
  // The "EMC:" prefix has to agree with the one IsEmClockZone looks for; both refer to the player
  // names stored in zoneplayer.
  RemoveRow(db, "emclock", "name", name, "EMC:" + name);
  retstr = StatusOK();
}

void ToggleemClock(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  SetToggle(doc, retstr, "emClock enabled", "emClock disabled", &TServerSettings::SetEnableemClock);
}

// Whether the zone's first player begins with prefix.
void IsZoneOf(const TRequestReader& doc, std::string& retstr, TThreadDB& db, const char* logText,
              std::string_view prefix, const char* attr) {
  // The players are ordered by rowid and only the first row is looked at. A zone whose first
  // player is "EMC:Hall" answers True for "EMC:"; with that player in second place it answers
  // False.
  const std::string zone = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + logText + zone);
  TQuery q(
      "SELECT zp.playername pname from zone z,zoneplayer zp where z.zonename=:zonename and zp.zoneid=z.zoneid "
      "order by zp.rowid;");
  q.Bind("zonename", zone);
  // A failed query, an unknown zone and a zone without players all answer "False" rather than an
  // error; the tests run left to right, so the field is read only when there is a row.
  const bool yes = db.DBRunQuery(q) && !q.Eof() && q.FieldByName("pname").AsString().starts_with(prefix);
  retstr = StatusElement("0", {{attr, yes ? "True" : "False"}});
}

void IsEmClockZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  IsZoneOf(doc, retstr, db, "Checking if zone is emClock zone: ", "EMC:", "ISEMCLOCKZONE");
}

// Does nothing and leaves retstr as the caller set it.
void TestemClock(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB&) {}

// ------------------------------------------------------------------ STech

void ListSTech(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  TQuery q("SELECT name,ipaddress from stech order by name;");
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgSTechListQuery);
    return;
  }
  retstr = ListReply(q, {{"NAME", "name"}, {"IPADDRESS", "ipaddress"}});
}

void GetSTech(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  TQuery q("SELECT ipaddress from stech where name=:name;");
  q.Bind("name", doc.Param(0));
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSignMsgSTechGetQuery);
    return;
  }
  retstr = GetReply(q, {{"IPADDRESS", "ipaddress"}});
}

void AddSTech(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  const std::string address = EscapeQuotes(doc.Param(1));
  WriteLog(kLogPrefix + "Adding S-Tech Device: " + name + " : " + address);
  SaveRow(db, retstr, "stech", "name", "", name, kSignMsgSTechDuplicate,
          "insert into stech(name,ipaddress) values (:name,:ipaddress);", [&](TQuery& q) {
            q.Bind("name", name);
            q.Bind("ipaddress", address);
          });
}

void EditSTech(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string oldName = EscapeQuotes(doc.Param(0));
  const std::string name = EscapeQuotes(doc.Param(1));
  const std::string address = EscapeQuotes(doc.Param(2));
  WriteLog(kLogPrefix + "Editing STech: " + name + " : " + address);
  // An unchanged name skips the duplicate check, so an edit of the address alone goes through. A
  // taken name is reported with a message of its own, different from the one for an add.
  SaveRow(db, retstr, "stech", "name", oldName, name, kSignMsgSTechNewDuplicate,
          "update stech set name=:newname,ipaddress=:ipaddress where name=:oldname;", [&](TQuery& q) {
            q.Bind("newname", name);
            q.Bind("ipaddress", address);
            q.Bind("oldname", oldName);
          });
}

void RemoveSTech(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  const std::string name = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + "Removing STech Device: " + name);
  // Zone players of this family are named with "STECH:", the same prefix that IsSTechZone tests.
  RemoveRow(db, "stech", "name", name, "STECH:" + name);
  retstr = StatusOK();
}

void ToggleSTech(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  SetToggle(doc, retstr, "S-Tech enabled", "S-Tech disabled", &TServerSettings::SetEnableSTech);
}

void IsSTechZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  IsZoneOf(doc, retstr, db, "Checking if zone is STech zone: ", "STECH:", "ISSTECHZONE");
}

// One test message on one sign: the in-message at once, the out-message when
// the display time has passed on the process clock, or as soon as the owner
// stops the test (a newer test, shutdown).
class TSTechCommandThread {
 public:
  // The clock is fetched once and kept, so the sleep and the wake-ups that end it act on the same
  // clock. The thread starts in the body, when all members it uses have been initialised.
  TSTechCommandThread(std::string address, uint16_t port, TSTechMessage msg)
      : address_(std::move(address)), port_(port), msg_(std::move(msg)), clock_(GetClock()) {
    thread_ = std::thread([this] { Execute(); });
  }
  // Ends a running test early and blocks until the out-message has been tried. After StopAndWait
  // there is nothing left to wait for.
  ~TSTechCommandThread() {
    terminated_ = true;
    EndNow();
  }
  bool Finished() const { return finished_.load(); }
  // Takes the message off the sign at once (the out-message is still sent)
  // and joins the thread: a sign is never sent two messages at once.
  void StopAndWait() {
    stopped_ = true;
    EndNow();
  }

 private:
  void EndNow() {
    // The thread's sleep takes the flags, so one wake would do; waking until
    // it reports back also covers a thread that has not yet begun.
    std::unique_lock<std::mutex> g(doneLock_);
    // The wait gives up doneLock_, which lets Execute set finished_ under it. If the thread has
    // not reported back, the clock is woken again after 10 ms.
    while (!finished_) {
      clock_->Wake();
      done_.wait_for(g, std::chrono::milliseconds(10));
    }
    g.unlock();
    // Execute still touches done_ after it has set finished_, so the members may go only once the
    // thread itself has ended.
    if (thread_.joinable()) thread_.join();
  }
  // Runs in a fixed order: in-message, sleep, out-message, report. There is no early return, so an
  // aborted test also sends the out-message and the sign does not go on showing the test text.
  void Execute() {
    // The display time counts from the send; taken first so a clock that
    // moves right after the send cannot lengthen it.
    const std::shared_ptr<TClock>& clock = clock_;
    // A length of time: a wall clock set meanwhile neither ends nor
    // lengthens the display.
    const TClock::mono_point until = clock->MonoNow() + std::chrono::seconds(std::max<int32_t>(msg_.displaylife, 0));
    const std::string in = BuildSTechMessage(msg_, true);
    WriteLog("Sending STech In Message: " + CutForLog(in));
    Send(in);
    // Returns when the display time is over or once either flag is set. With a displaylife of 30
    // the sign keeps the message for 30 s unless a stop comes first.
    clock->SleepUntilMono(until, [this] { return terminated_.load() || stopped_.load(); });
    if (terminated_ || stopped_) WriteLog("STech Message Aborted");
    const std::string out = BuildSTechMessage(msg_, false);
    WriteLog("Sending STech Out Message: " + CutForLog(out));
    Send(out);
    {
      // Changed under the lock so that EndNow cannot test the flag, miss the notification and then
      // begin its wait. It is set after the last send, so Finished() also means that the
      // out-message has been tried.
      std::lock_guard<std::mutex> g(doneLock_);
      finished_ = true;
    }
    done_.notify_all();
  }
  // Opens a socket for each message. Failures are logged and go no further: an exception that left
  // the thread's function would end the program, and finished_ would not be set.
  void Send(const std::string& bytes) {
    try {
      TUdpSocket s;
      s.SendTo(address_, port_, bytes);
    } catch (const std::exception& e) {
      WriteLog("STech send error: " + CutForLog(e.what()));
    }
  }

  std::string address_;
  uint16_t port_;
  TSTechMessage msg_;
  const std::shared_ptr<TClock> clock_;  // the one the display time runs on
  // Set by StopAndWait, as terminated_ is by the destructor; Execute treats the two alike.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> terminated_{false};
  // Written under doneLock_ for the sake of the waiter, but atomic so that Finished() can read it
  // without the lock.
  std::atomic<bool> finished_{false};
  std::mutex doneLock_;
  std::condition_variable done_;
  std::thread thread_;
};

// Guards the pointer below. TestSTech and FreeSTechTestThread move the old test out under it and
// wait for its thread after releasing it, so STechTestRunning can answer meanwhile.
std::mutex gSTechLock;
std::unique_ptr<TSTechCommandThread> gSTechTest;

// Takes the address at position 0, six numbers at 1 to 6, the text at 7, the display time in
// seconds at 8 and the word wrap flag at 9.
void TestSTech(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  const std::string address = doc.Param(0);
  TSTechMessage msg;
  std::optional<int32_t> color = Int32(doc.Param(1)), font = Int32(doc.Param(2)), speed = Int32(doc.Param(3)),
                         inmode = Int32(doc.Param(4)), outmode = Int32(doc.Param(5)), pause = Int32(doc.Param(6)),
                         life = Int32(doc.Param(8));
  // Parameters that cannot be read are logged and retstr stays as it came; only a display time out
  // of range gets an error status of its own.
  bool wordwrap = false;
  if (!color || !font || !speed || !inmode || !outmode || !pause || !life ||
      !TryTextToBool(doc.Param(9), wordwrap) || !net::IsIPv4Literal(address)) {
    WriteLog(kLogPrefix + "Error with STech Test Parameters");
    return;
  }
  // Both ends are allowed, 0 and kSTechMaxDisplayLife. The limit bounds how long the test thread
  // can sleep by itself.
  if (*life < 0 || *life > kSTechMaxDisplayLife) {
    WriteLog(kLogPrefix + "Error with STech Test Parameters");
    retstr = StatusError(kSignErrValue, kSignMsgDisplayLife);
    return;
  }
  msg.color = *color;
  msg.font = *font;
  msg.speed = *speed;
  msg.inmode = static_cast<uint8_t>(*inmode);
  msg.outmode = static_cast<uint8_t>(*outmode);
  msg.pause = *pause;
  msg.text = doc.Param(7);
  msg.displaylife = *life;
  msg.wordwrap = wordwrap;
  std::unique_ptr<TSTechCommandThread> old;
  {
    std::lock_guard<std::mutex> g(gSTechLock);
    // From here until the new test is stored, STechTestRunning finds no test and answers false.
    old = std::move(gSTechTest);
  }
  // The newer test wins: the older message comes off the sign now rather
  // than holding every device command until its display time is over.
  if (old) old->StopAndWait();
  old.reset();
  // The constructor starts sending at once, so the old thread has to be joined before this line.
  // Otherwise its out-message could follow the new in-message and clear it.
  auto next = std::make_unique<TSTechCommandThread>(address, kSTechPort, std::move(msg));
  std::lock_guard<std::mutex> g(gSTechLock);
  gSTechTest = std::move(next);
}

}  // namespace

// A finished test stays in gSTechTest until the next test or FreeSTechTestThread, so the pointer
// alone is not enough and Finished() is asked as well.
bool STechTestRunning() {
  std::lock_guard<std::mutex> g(gSTechLock);
  return gSTechTest && !gSTechTest->Finished();
}

void FreeSTechTestThread() {
  // Declared outside the locked block, so it is destroyed at the end of the function with the lock
  // released. Its destructor stops the test and joins the thread; without a test nothing happens.
  std::unique_ptr<TSTechCommandThread> old;
  {
    std::lock_guard<std::mutex> g(gSTechLock);
    old = std::move(gSTechTest);
  }
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Names are listed in capitals. A new command needs a handler with the common signature
// and an entry here.
const std::vector<TDeviceCommand>& SignDeviceCommands() {
  static const std::vector<TDeviceCommand> table = {
      {"LISTANETDGROUPS", &ListANETDGroups},
      {"GETANETDGROUP", &GetANETDGroup},
      {"ADDANETDGROUP", &AddANETDGroup},
      {"EDITANETDGROUP", &EditANETDGroup},
      {"REMOVEANETDGROUP", &RemoveANETDGroup},
      {"TOGGLEANETD", &ToggleANETD},
      {"UPDATEANETDPASSWORDS", &UpdateANETDPasswords},
      {"TESTANETDGROUP", &TestANETDGroup},
      {"STOPANETDTEST", &StopANETDTest},
      {"LISTEMCLOCK", &ListemClock},
      {"GETEMCLOCK", &GetemClock},
      {"ADDEMCLOCK", &AddemClock},
      {"EDITEMCLOCK", &EditemClock},
      {"REMOVEEMCLOCK", &RemoveemClock},
      {"TOGGLEEMCLOCK", &ToggleemClock},
      {"ISEMCLOCKZONE", &IsEmClockZone},
      {"TESTEMCLOCK", &TestemClock},
      {"LISTSTECH", &ListSTech},
      {"GETSTECH", &GetSTech},
      {"ADDSTECH", &AddSTech},
      {"EDITSTECH", &EditSTech},
      {"REMOVESTECH", &RemoveSTech},
      {"TOGGLESTECH", &ToggleSTech},
      {"ISSTECHZONE", &IsSTechZone},
      {"TESTSTECH", &TestSTech},
  };
  return table;
}
