/*
 * Answers the remote commands that manage sending SIP extensions and SIP destinations, and starts
 * or stops a test call. SIPDestCommands hands out a table of command names and handlers, and a
 * handler reads its parameters from the request, works on the database and leaves its reply in
 * retstr. Adds, edits and deletes run their checks and writes inside one RunChange, whose answer
 * supplies the status. A change to a sending extension is also passed to a running manager through
 * SIPDestManagerHooks, after the table has been changed. A destination is a sipdestination row
 * plus a zone row, tied together only by the zone name that SIPDestinationZoneName builds.
 */
#include "sip/sipdestfunctions.h"

#include <mutex>
#include <optional>

#include "core/addresstext.h"
#include "core/commandsql.h"
#include "core/globals.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/barixdevicefunctions.h"
#include "sip/sipdestmanager.h"
#include "platform/confinedfile.h"
#include "platform/platformlog.h"
#include "playback/sipservices.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";

constexpr long long kErrExists = -1561;  // also: the add's local port
// Answered by add and edit alike when the number is already held by a row of localsip.
constexpr long long kErrLocalSIP = -1562;
constexpr long long kErrDestExists = -1572;
constexpr long long kErrEditLocalPort = -1574;
// Shared by the get, edit and delete of a sending extension when no such extension is found.
constexpr long long kErrNotFound = -2071;

// The destination the last device test called: its stop hangs up that call
// only, never one a bell or an alert placed since.
std::mutex gTestLock;
// Guarded by gTestLock; empty until a first test call has been accepted, which a stop request
// takes as nothing to stop.
std::string gLastTestDestination;

// Tells the client windows that the sending extensions changed. The event carries no extension,
// only its two names, so a receiver has to ask for the list again to see what is different.
void PostUpdated() {
  PostClientMessage("DEVICEMANAGER", "THSIPDESTEXTENSIONUPDATED",
                    BuildEvent("DEVICEMANAGER", "THSIPDESTEXTENSIONUPDATED"));
}

// The port the extension's agent binds: 0 would be any port, which no
// registrar could be told of in advance, and the windows refuse it too.
std::optional<int> LocalPort(const std::string& text) {
  // The range is checked on the wide value before it is narrowed to int: 65535 passes, while 65536
  // or 0 gives no port instead of a wrapped or unusable one.
  long long v = 0;
  if (!TryParseInt(text, v) || v < 1 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

// Names one destination. The same extension may occur with several zone codes, so both parts are
// needed to pick a single row; an empty zone means the key had no code.
struct TDestKey {
  std::string extension;
  std::string zone;
};

// Split at the first "-": 2001-15 is extension 2001, zone code 15.
TDestKey SplitKey(const std::string& text) {
  // Only the first dash divides: "2001" gives zone "", and "2001-15-3" gives extension 2001 with
  // zone "15-3". An extension that itself holds a dash can therefore not be expressed in a key.
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) return {text, ""};
  return {text.substr(0, dash), text.substr(dash + 1)};
}

// Runs the select within the change under way, so what it finds and what the caller then writes
// belong to the same change. Values are bound by name; the sql must hold a parameter for each pair
// given.
bool HasRow(TThreadDB& t, const std::string& sql, const std::vector<std::pair<std::string, std::string>>& binds) {
  TQuery q(sql);
  for (const auto& [name, value] : binds) q.Bind(name, value);
  ReadInChange(t, q);
  return !q.Eof();
}

// Looks in siplocaloutext, the table of sending extensions, and compares the number exactly as
// given.
bool SendingExtensionExists(TThreadDB& t, const std::string& extension) {
  return HasRow(t, "select sipextension from siplocaloutext where sipextension=:sipextension;",
                {{"sipextension", extension}});
}

// Looks in localsip instead. Add and edit ask both tables, so that one number is not taken as a
// sending and a local extension at once.
bool LocalExtensionExists(TThreadDB& t, const std::string& extension) {
  return HasRow(t, "select sipextension from localsip where sipextension=:sipextension;",
                {{"sipextension", extension}});
}

// The end of a change of table siplocaloutext: its answer is the reply, and
// a change that was made reaches the running manager through hook and the
// windows through the update event.
template <class THook, class... TArgs>
void AnswerSendingChange(const TChangeAnswer& answer, std::string& retstr, THook TSIPDestManagerHooks::*hook,
                         const TArgs&... args) {
  retstr = answer.status;
  // A refused or failed change stops here with its status already in the reply, so neither the
  // manager nor the windows hear of something the table does not hold.
  if (!answer.made) return;
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  // Each hook is tested for being set before it is called, and running() is asked last. Without a
  // running manager the hook is skipped, but the windows are still told, since the table did
  // change.
  if (h.running && h.*hook && h.running()) (h.*hook)(args...);
  PostUpdated();
}

// The extension, password, local port, auth name and display name of an add
// or edit, from parameter first on; false when the local port is not one.
bool ReadSendingExtension(const TRequestReader& doc, std::size_t first, TSIPSendingExtension& rec) {
  // An add passes first = 0 and an edit first = 1, because parameter 0 of an edit is the old
  // extension. For an edit the new extension is thus parameter 1, the local port 3 and the display
  // name 5.
  rec.extension = std::string(TrimSpaces(doc.Param(first)));
  // Taken untrimmed, unlike the other texts, as spaces can be part of a password.
  rec.password = doc.Param(first + 1);
  const std::optional<int> port = LocalPort(doc.Param(first + 2));
  // The record is only half filled at this point; both callers drop it and answer their own error
  // code.
  if (!port) return false;
  rec.siplocalport = *port;
  rec.sipauthname = std::string(TrimSpaces(doc.Param(first + 3)));
  rec.sipdisplayname = std::string(TrimSpaces(doc.Param(first + 4)));
  return true;
}

// The columns of a sending extension an add and an edit both write.
void BindAccount(TQuery& q, const TSIPSendingExtension& rec) {
  // The statement must name all four of these parameters. The extension is left to the caller,
  // since add and edit bind it under different names.
  q.Bind("sippassword", rec.password);
  q.Bind("siplocalport", static_cast<int64_t>(rec.siplocalport));
  q.Bind("sipauthname", rec.sipauthname);
  q.Bind("sipdisplayname", rec.sipdisplayname);
}

// --- sending extensions

void ListTHSIPExtensions(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  std::vector<TSIPSendingExtension> list;
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  // A running manager is preferred because it knows the registration status, which the table does
  // not store.
  if (h.running && h.list && h.running()) {
    list = h.list();
  } else {
    // No manager keeps a state: the table's extensions, without one.
    TQuery q("select sipextension from siplocaloutext order by sipextension;");
    ReadOrThrow(db, q, kLogPrefix);
    // Only the extension is filled in; the status goes out empty.
    for (; !q.Eof(); q.Next()) list.push_back({q.FieldByName("sipextension").AsString(), "", "", 0, "", ""});
  }
  TResponseBuilder b;
  b.AddCount(static_cast<long long>(list.size()));
  for (const TSIPSendingExtension& e : list) b.AddItem("SIPEXT", {{"EXTENSION", e.extension}, {"STATUS", e.status}});
  retstr = b.Text();
}

void GetTHSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string extension = doc.Param(0);
  std::optional<TSIPSendingExtension> found;
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  // Uses the same source as the list command, so an extension shown there can be fetched here.
  // Either branch leaves found empty when the extension is unknown, and one check below answers
  // for both.
  if (h.running && h.list && h.running()) {
    for (const TSIPSendingExtension& e : h.list())
      if (e.extension == extension) {
        found = e;
        break;
      }
  } else {
    TQuery q("select siplocalport,sipauthname,sipdisplayname from siplocaloutext where sipextension=:sipextension;");
    q.Bind("sipextension", extension);
    ReadOrThrow(db, q, kLogPrefix);
    if (!q.Eof())
      found = TSIPSendingExtension{extension, "", "", static_cast<int>(q.FieldByName("siplocalport").AsInteger()),
                                   q.FieldByName("sipauthname").AsString(), q.FieldByName("sipdisplayname").AsString()};
  }
  // A query that fails does not end up here as "not found": ReadOrThrow leaves by exception, so
  // this means the extension is really absent.
  if (!found) {
    retstr = StatusError(kErrNotFound, kSIPDestMsgNotFound);
    return;
  }
  // The password never leaves the server; the dialog keeps an empty one as
  // it is typed, so PASSWORD stays in its place, empty.
  TResponseBuilder b;
  b.AddItem("SIPEXTENSION", {{"EXTENSION", found->extension},
                             {"PASSWORD", ""},
                             {"LOCALPORT", std::to_string(found->siplocalport)},
                             {"SIPAUTHNAME", found->sipauthname},
                             {"SIPDISPLAYNAME", found->sipdisplayname}});
  retstr = b.Text();
}

void AddTHSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  TSIPSendingExtension rec;
  if (!ReadSendingExtension(doc, 0, rec)) {
    retstr = StatusError(kErrExists, kSIPDestMsgLocalPort);
    return;
  }
  // Written before the change is tried, so the log also shows attempts that are refused
  // afterwards.
  WriteLog(kLogPrefix + "Adding " + gProgramName + " SIP Extension: " + CutForLog(rec.extension));
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "add SIP extension", [&](TThreadDB& t) {
    // The checks have no else branch: the insert below relies on Refuse leaving the function, and
    // on running in the same change as the checks.
    if (SendingExtensionExists(t, rec.extension)) Refuse(kErrExists, kSIPDestMsgExists);
    if (LocalExtensionExists(t, rec.extension)) Refuse(kErrLocalSIP, kSIPDestMsgLocalSIP);
    TQuery ins(
        "insert into siplocaloutext(sipextension,sippassword,siplocalport,sipauthname,sipdisplayname,"
        "usedefaultsipserver) values (:sipextension,:sippassword,:siplocalport,:sipauthname,:sipdisplayname,true);");
    ins.Bind("sipextension", rec.extension);
    BindAccount(ins, rec);
    WriteInChange(t, ins);
  });
  AnswerSendingChange(answer, retstr, &TSIPDestManagerHooks::add, rec);
}

void EditTHSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string oldExtension = doc.Param(0);
  TSIPSendingExtension rec;
  if (!ReadSendingExtension(doc, 1, rec)) {
    retstr = StatusError(kErrEditLocalPort, kSIPDestMsgEditLocalPort);
    return;
  }
  WriteLog(kLogPrefix + "Editing " + gProgramName + " SIP Extension: " + CutForLog(oldExtension));
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "edit SIP extension", [&](TThreadDB& t) {
    if (!SendingExtensionExists(t, oldExtension)) Refuse(kErrNotFound, kSIPDestMsgNotFound);
    // Asked only when the number changes; otherwise the entry's own row would be found and every
    // edit that keeps its extension would be refused.
    if (oldExtension != rec.extension && SendingExtensionExists(t, rec.extension))
      Refuse(kErrExists, kSIPDestMsgExists);
    if (LocalExtensionExists(t, rec.extension)) Refuse(kErrLocalSIP, kSIPDestMsgLocalSIP);
    // GETTHSIPEXTENSION never hands the password out, so the window sends
    // an empty one unless the operator typed a new one: keep the stored.
    if (rec.password.empty()) {
      // Read under the old extension, because the row is renamed only by the update further down.
      TQuery current("select sippassword from siplocaloutext where sipextension=:sipextension;");
      current.Bind("sipextension", oldExtension);
      ReadInChange(t, current);
      // rec is captured by reference, so the stored password reaches both the update and the edit
      // hook after the change. Without this the running manager would re-register the extension
      // with an empty password.
      if (!current.Eof()) rec.password = current.FieldByName("sippassword").AsString();
    }
    TQuery upd(
        "update siplocaloutext set sipextension=:newextension,sippassword=:sippassword,siplocalport=:siplocalport,"
        "sipauthname=:sipauthname,sipdisplayname=:sipdisplayname where sipextension=:oldextension;");
    // Old and new number need separate parameters: the one is written, the other finds the row.
    upd.Bind("newextension", rec.extension);
    BindAccount(upd, rec);
    upd.Bind("oldextension", oldExtension);
    WriteInChange(t, upd);
  });
  // The manager gets the old number to find its entry by, and the complete new record to replace
  // it with.
  AnswerSendingChange(answer, retstr, &TSIPDestManagerHooks::edit, oldExtension, rec);
}

void DeleteTHSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string extension = doc.Param(0);
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "delete SIP extension", [&](TThreadDB& t) {
    // Checked first because a delete that matches no row is no error in SQL, and the caller would
    // be told of a success.
    if (!SendingExtensionExists(t, extension)) Refuse(kErrNotFound, kSIPDestMsgNotFound);
    TQuery del("delete from siplocaloutext where sipextension=:extension");
    del.Bind("extension", extension);
    WriteInChange(t, del);
  });
  AnswerSendingChange(answer, retstr, &TSIPDestManagerHooks::remove, extension);
}

void GetNextAvailableTHSIPPort(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  // Proposes one above the highest port in use, so gaps are not filled: with 6101 and 6105 stored
  // the answer is 6106. It reserves nothing; two windows asking in turn get the same number until
  // one of them adds its extension.
  TQuery q("select max(siplocalport) mport from siplocaloutext;");
  // Stays the answer when the query fails, so the dialog gets a proposal rather than an error.
  long long port = 6101;
  // An empty table answers 1: the dialog then proposes its own first port.
  if (db.DBRunQuery(q)) port = q.Eof() ? 1 : q.FieldByName("mport").AsInteger() + 1;
  TResponseBuilder b;
  b.AddItem("NOTIFICATION", {{"SIPLOCALPORT", std::to_string(port)}});
  retstr = b.Text();
}

// --- destinations

void ListSIPDestExtensions(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  TQuery q("SELECT extension,name,zone from sipdestination order by extension;");
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSIPDestMsgListQuery);
    return;
  }
  // The rows are collected first because the count is put into the reply ahead of the items.
  std::vector<TXmlAttrs> rows;
  for (; !q.Eof(); q.Next())
    rows.push_back({{"EXTENSION", q.FieldByName("extension").AsString()},
                    {"NAME", q.FieldByName("name").AsString()},
                    {"ZONE", q.FieldByName("zone").AsString()}});
  TResponseBuilder b;
  b.AddCount(static_cast<long long>(rows.size()));
  for (const TXmlAttrs& r : rows) b.AddItem("CLIENT", r);
  retstr = b.Text();
}

void GetSIPDestExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  // Both parts are compared, so a key without a zone code finds only a row whose zone is the empty
  // text, not the extension's rows with a code.
  const TDestKey key = SplitKey(doc.Param(0));
  TQuery q("select extension,name from sipdestination where extension=:extension and zone=:zone;");
  q.Bind("extension", key.extension);
  q.Bind("zone", key.zone);
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, kSIPDestMsgListQuery);
    return;
  }
  if (q.Eof()) {
    // The same code as a failed query; only the message, which ends in the extension, tells the
    // two apart.
    retstr = StatusError(kDevErrQuery, std::string(kSIPDestMsgDestNotFound) + key.extension);
    return;
  }
  TResponseBuilder b;
  b.AddItem("CLIENT", {{"EXTENSION", q.FieldByName("extension").AsString()}, {"NAME", q.FieldByName("name").AsString()}});
  retstr = b.Text();
}

void AddSIPDestExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const TDestKey key = SplitKey(std::string(TrimSpaces(doc.Param(0))));
  // The name is stored as EscapeQuotes returns it. The zone name is built from that form too, and
  // edit and delete have to arrive at the same text to find the zone again.
  const std::string name = EscapeQuotes(std::string(TrimSpaces(doc.Param(1))));
  WriteLog(kLogPrefix + "Adding SIP Destination: " + CutForLog(key.extension));
  const std::string zoneName = SIPDestinationZoneName(key.extension, key.zone, name);
  // The destination and its zone are made together or not at all; a key,
  // name or zone name that is taken answers the refusal rather than a
  // second row under it.
  retstr = RunChange(db, kLogPrefix, "add SIP destination", [&](TThreadDB& t) {
             // Three separate clashes are looked for: the name under any extension, the extension
             // and zone code pair, and the zone name. The last also catches a zone that was not
             // made by a destination.
             if (HasRow(t, "select name from sipdestination where name=:name;", {{"name", name}}) ||
                 HasRow(t, "select name from sipdestination where extension=:extension and zone=:zone;",
                        {{"extension", key.extension}, {"zone", key.zone}}) ||
                 HasRow(t, "select zoneid from zone where zonename=:zonename;", {{"zonename", zoneName}}))
               Refuse(kErrDestExists, kSIPDestMsgExists);
             TQuery dest(
                 "insert into sipdestination(extension,name,zone,usedefaultsipserver) values "
                 "(:extension,:name,:zone,true);");
             dest.Bind("extension", key.extension);
             dest.Bind("name", name);
             dest.Bind("zone", key.zone);
             WriteInChange(t, dest);
             // No id links the two rows, so the zone name has to be exactly the one the
             // destination's key and name produce.
             TQuery zone("insert into zone(zonename,enabled) values (:zonename,true);");
             zone.Bind("zonename", zoneName);
             WriteInChange(t, zone);
           }).status;
}

void EditSIPDestExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const TDestKey oldKey = SplitKey(doc.Param(0));
  const TDestKey newKey = SplitKey(std::string(TrimSpaces(doc.Param(1))));
  // Must be the name as stored, since the zone is found by a name built from it. It goes through
  // EscapeQuotes like the name of an add does, but is not trimmed.
  const std::string oldName = EscapeQuotes(doc.Param(2));
  const std::string newName = EscapeQuotes(std::string(TrimSpaces(doc.Param(3))));
  const std::string oldZoneName = SIPDestinationZoneName(oldKey.extension, oldKey.zone, oldName);
  const std::string newZoneName = SIPDestinationZoneName(newKey.extension, newKey.zone, newName);
  retstr = RunChange(db, kLogPrefix, "edit SIP destination", [&](TThreadDB& t) {
             if (!HasRow(t, "select name from sipdestination where extension=:extension and zone=:zone;",
                         {{"extension", oldKey.extension}, {"zone", oldKey.zone}}))
               Refuse(kDevErrQuery, std::string(kSIPDestMsgDestNotFound) + oldKey.extension);
             // The zone is renamed in place rather than deleted and made anew, so it keeps its
             // zoneid and the scheduleitem rows that refer to it stay valid.
             TQuery zone("update zone set zonename=:newname where zonename=:oldname;");
             zone.Bind("newname", newZoneName);
             zone.Bind("oldname", oldZoneName);
             WriteInChange(t, zone);
             TQuery dest(
                 "update sipdestination set extension=:newextension,name=:name,zone=:zone where "
                 "extension=:oldextension and zone=:oldzone;");
             dest.Bind("newextension", newKey.extension);
             dest.Bind("name", newName);
             dest.Bind("zone", newKey.zone);
             // The old key selects the row, while the new key and name are what is written; both
             // may be equal when only the name changes.
             dest.Bind("oldextension", oldKey.extension);
             dest.Bind("oldzone", oldKey.zone);
             WriteInChange(t, dest);
           }).status;
}

void DeleteSIPDestExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string keyText = doc.Param(0);
  WriteLog(kLogPrefix + "Deleting SIP Destination: " + CutForLog(keyText));
  const TDestKey key = SplitKey(keyText);
  retstr = RunChange(db, kLogPrefix, "delete SIP destination", [&](TThreadDB& t) {
             // With a zone code the name is that destination's own: another
             // zone code's row of the extension would name another zone.
             TQuery names(key.zone.empty()
                              ? "select name from sipdestination where extension=:extension"
                              : "select name from sipdestination where extension=:extension and zone=:zone");
             names.Bind("extension", key.extension);
             // Bound only when the select chosen above has a :zone parameter; the delete at the
             // end follows the same pattern with :sipzone.
             if (!key.zone.empty()) names.Bind("zone", key.zone);
             ReadInChange(t, names);
             if (names.Eof()) Refuse(kDevErrQuery, std::string(kSIPDestMsgDestNotFound) + key.extension);
             // Built from the name in the table, not from anything the request says, so the caller
             // needs to send only the key.
             const std::string zoneName =
                 SIPDestinationZoneName(key.extension, key.zone, names.FieldByName("name").AsString());
             TQuery zone("select zoneid from zone where zonename=:zonename");
             zone.Bind("zonename", zoneName);
             ReadInChange(t, zone);
             // A destination whose zone row is gone can still be deleted: without an id this block
             // is skipped and the destination's own row goes as before.
             if (const std::optional<int64_t> id = FirstId(zone, "zoneid")) {
               // Schedule items go first, while their zone still exists, so no item is left
               // pointing at a deleted zoneid. Both statements take the same parameter, which lets
               // one loop run them in order.
               for (const char* sql : {"delete from scheduleitem where zoneid=:zoneid", "delete from zone where zoneid=:zoneid"}) {
                 TQuery d(sql);
                 d.Bind("zoneid", *id);
                 WriteInChange(t, d);
               }
             }
             TQuery dest(key.zone.empty() ? "delete from sipdestination where extension=:extension"
                                          : "delete from sipdestination where extension=:extension and zone=:sipzone");
             dest.Bind("extension", key.extension);
             if (!key.zone.empty()) dest.Bind("sipzone", key.zone);
             WriteInChange(t, dest);
           }).status;
}

void TestSIPDestination(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  doc.RequireParameters();
  const TDestKey key = SplitKey(doc.Param(0));
  // Holding the shared pointer keeps the manager alive until this command returns, even if it is
  // being shut down meanwhile.
  const std::shared_ptr<TSIPDestRequestFields> manager = SIPDestManager();
  if (!manager) {
    retstr = StatusError(kDevErrAlertInProgress, kSIPDestMsgTestOff);
    return;
  }
  // A remote console may only play what the sounds folder holds.
  const std::string file = GetSoundFilePath(doc.Param(1));
  // The check is made on the full path that GetSoundFilePath returned, the same text that is
  // handed to the call, so what was checked is what gets played.
  if (!IsInsideFolders(file, {SoundsFolder()})) {
    WriteLog(kLogPrefix + "Test file is not in the sounds folder: " + CutForLog(file));
    retstr = StatusError(kDevErrAlertInProgress, kBarixMsgOutsideSounds);
    return;
  }
  TSIPDestCallRequest request;
  request.sendsoundfile = file;
  request.sendextension = key.extension;
  request.sendzone = key.zone;
  request.playincomingaudio = false;
  // Zero means the call was not taken. The remembered destination is then left alone, so a stop
  // still refers to the earlier test that was accepted.
  if (manager->RequestCall(request) == 0) {
    retstr = StatusError(kDevErrAlertInProgress, kSIPDestMsgTestBusy);
    return;
  }
  std::lock_guard<std::mutex> g(gTestLock);
  // Only the extension is kept, without the zone code, as that is what RequestStopTest is given.
  gLastTestDestination = key.extension;
}

void StopSIPDestinationTest(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB&) {
  const std::shared_ptr<TSIPDestRequestFields> manager = SIPDestManager();
  // Without a manager there is no call to stop, and the reply is left as it was handed in.
  if (!manager) return;
  std::lock_guard<std::mutex> g(gTestLock);
  if (!gLastTestDestination.empty()) manager->RequestStopTest(gLastTestDestination);
}

}  // namespace

// Extension 2001, code 15 and name Gate give "SIP:2001-15-Gate"; without a code it is
// "SIP:2001-Gate". Different destinations can meet in one text: 2001 without a code, named
// "15-Gate", gives the first one again, which is why an add also checks the zone name. Changing
// the format would cut existing destinations off from their stored zones.
std::string SIPDestinationZoneName(const std::string& extension, const std::string& zoneCode,
                                   const std::string& name) {
  if (zoneCode.empty()) return "SIP:" + extension + "-" + name;
  return "SIP:" + extension + "-" + zoneCode + "-" + name;
}

const std::vector<TDeviceCommand>& SIPDestCommands() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The handlers have internal linkage: a new one can be reached from outside only
  // after it is entered here.
  static const std::vector<TDeviceCommand> table = {
      {"LISTTHSIPEXTENSIONS", &ListTHSIPExtensions},
      {"GETTHSIPEXTENSION", &GetTHSIPExtension},
      {"ADDTHSIPEXTENSION", &AddTHSIPExtension},
      {"EDITTHSIPEXTENSION", &EditTHSIPExtension},
      {"DELETETHSIPEXTENSION", &DeleteTHSIPExtension},
      {"GETNEXTAVAILABLETHSIPPORT", &GetNextAvailableTHSIPPort},
      {"LISTSIPDESTEXTENSIONS", &ListSIPDestExtensions},
      {"GETSIPDESTEXTENSION", &GetSIPDestExtension},
      {"ADDSIPDESTEXTENSION", &AddSIPDestExtension},
      {"EDITSIPDESTEXTENSION", &EditSIPDestExtension},
      {"DELETESIPDESTEXTENSION", &DeleteSIPDestExtension},
      {"TESTSIPDESTINATION", &TestSIPDestination},
      {"STOPSIPDESTINATIONTEST", &StopSIPDestinationTest},
  };
  return table;
}
