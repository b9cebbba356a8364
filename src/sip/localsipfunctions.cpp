#include "sip/localsipfunctions.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/addresstext.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "sip/localsiprows.h"
#include "sip/sipextension.h"
#include "platform/platformlog.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";
constexpr int kStopNotificationId = -999;
// What GETNEXTAVAILABLELOCALSIPPORT answers when the table cannot be read.
constexpr int kFallbackLocalPort = 5090;

std::optional<int> Int32(const std::string& text) {
  long long v = 0;
  if (!TryParseInt(text, v) || v < -2147483648LL || v > 2147483647LL) return std::nullopt;
  return static_cast<int>(v);
}

// The conversions whose failure ends the command with the exception answer.
int IntOrRaise(const std::string& text) {
  const std::optional<int> v = Int32(text);
  if (!v) throw std::runtime_error("'" + CutForLog(text, 40) + "' is not a valid integer value");
  return *v;
}

bool BoolOrRaise(const std::string& text) {
  bool v = false;
  if (!TryTextToBool(text, v)) throw std::runtime_error("'" + CutForLog(text, 40) + "' is not a valid boolean value");
  return v;
}

bool BoolOrFalse(const std::string& text) {
  bool v = false;
  return TryTextToBool(text, v) && v;
}

// A read whose failure must not pass for "no row": it raises instead.
TQuery& Read(TThreadDB& db, TQuery& q) {
  if (!db.DBRunQuery(q)) throw std::runtime_error("Unable to read the SIP extensions. See logs.");
  return q;
}

bool RowExists(TThreadDB& db, const std::string& sql, const std::string& extension) {
  TQuery q(sql);
  q.Bind("sipextension", extension);
  return !Read(db, q).Eof();
}

bool SendingExtensionExists(TThreadDB& db, const std::string& extension) {
  return RowExists(db, "select sipextension from siplocaloutext where sipextension=:sipextension;", extension);
}

bool AllowedExtensionExists(TThreadDB& db, const std::string& extension) {
  return RowExists(db, "select sipextension from allowedextensions where sipextension=:sipextension;", extension);
}

// Zone id of a name: -1 for none; nothing when no zone has the name.
std::optional<int> ResolveZone(TThreadDB& db, const std::string& zonename) {
  if (zonename.empty()) return -1;
  TQuery q("select zoneid from zone where zonename=:zonename;");
  q.Bind("zonename", zonename);
  if (Read(db, q).Eof()) return std::nullopt;
  return static_cast<int>(q.FieldByName("zoneid").AsInteger());
}

// Notification id of a name: -1 for none, -999 for the stop sentinel;
// nothing when no notification has the name.
std::optional<int> ResolveNotification(TThreadDB& db, const std::string& name) {
  if (name.empty()) return -1;
  if (name == kLocalSIPStopNotification) return kStopNotificationId;
  TQuery q("select notificationid from notification where name=:notificationname;");
  q.Bind("notificationname", name);
  if (Read(db, q).Eof()) return std::nullopt;
  return static_cast<int>(q.FieldByName("notificationid").AsInteger());
}

// The zone and notification of an add or edit; false with the error in
// retstr when one is named but missing.
bool ResolveTargets(TThreadDB& db, const std::string& zonename, const std::string& notificationname, int& zoneid,
                    int& notificationid, std::string& retstr) {
  const std::optional<int> zone = ResolveZone(db, zonename);
  if (!zone) {
    retstr = StatusError(kDevErrNotFound, kDevMsgZoneNotFound);
    return false;
  }
  const std::optional<int> notification = ResolveNotification(db, notificationname);
  if (!notification) {
    retstr = StatusError(kDevErrNotFound, kDevMsgNotificationNotFound);
    return false;
  }
  zoneid = *zone;
  notificationid = *notification;
  return true;
}

// The tables as the manager would load them, for the list and get commands
// while no manager runs: nothing is registered then.
TSIPListExt TableSIPList(TThreadDB& db) {
  TQuery q(kLocalSIPSelect);
  Read(db, q);
  const TServerSettings::Values s = gSettings.Snapshot();
  TSIPListExt out;
  for (; !q.Eof(); q.Next()) {
    TSIPExtensionExt e;
    ReadLocalSIPRow(q, s, e);
    e.status = "Not Connected";
    out.push_back(std::move(e));
  }
  return out;
}

TSIPListExt SIPList(TThreadDB& db, bool full) {
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager())
    return full ? m->GetFullSIPList() : m->GetSIPList();
  return TableSIPList(db);
}

TSIPAllowedList AllowedList(TThreadDB& db) {
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) return m->GetAllowedSIPList();
  TQuery q("select sipextension from allowedextensions;");
  Read(db, q);
  TSIPAllowedList out;
  for (; !q.Eof(); q.Next()) out.push_back({q.FieldByName("sipextension").AsString(), true});
  return out;
}

// The server part of an add or edit, four parameters from first on: whether
// the row uses the default server, its own server's address and port, and
// the local port.
struct TServerParams {
  bool usedefault = false;
  std::string serverip;
  int serverport = 0;
  int localport = 0;
};

// False with the error in retstr when a port is not a number or not a
// UDP port (1 to 65535; the server's may be 0 on the default server), or
// the row's own server no IPv4 address nor host name (the agent would fail
// at every registration; a console may send anything).
// The address is read as the windows read the field, without the white
// space around it.
bool ReadServerParams(const TRequestReader& doc, std::size_t first, TServerParams& p, std::string& retstr) {
  p.usedefault = BoolOrRaise(doc.Param(first));
  p.serverip = doc.Param(first + 1);
  if (!p.usedefault) p.serverip = std::string(TrimSpaces(p.serverip));
  // A port out of range is refused here: stored, it would be cut to
  // another port when the agent registers or binds. A row on the default
  // server has no port of its own, and the windows send 0 for it.
  const std::optional<int> serverport = Int32(doc.Param(first + 2));
  if (!serverport || *serverport < (p.usedefault ? 0 : 1) || *serverport > 65535) {
    retstr = StatusError(kLocalSIPErrPort, kLocalSIPMsgPort);
    return false;
  }
  const std::optional<int> localport = Int32(doc.Param(first + 3));
  if (!localport || *localport < 1 || *localport > 65535) {
    retstr = StatusError(kLocalSIPErrLocalPort, kLocalSIPMsgLocalPort);
    return false;
  }
  if (!p.usedefault && !IsIPv4OrHostName(p.serverip)) {
    retstr = StatusError(kLocalSIPErrServer, kLocalSIPMsgServer);
    return false;
  }
  p.serverport = *serverport;
  p.localport = *localport;
  return true;
}

// The columns an add and an edit both write.
template <class TRec>
void BindRow(TQuery& q, const TRec& rec, const TServerParams& p) {
  q.Bind("sippassword", rec.password);
  q.Bind("usedefaultserver", p.usedefault);
  q.Bind("sipserverip", p.serverip);
  q.Bind("sipserverport", p.serverport);
  q.Bind("siplocalport", p.localport);
  q.Bind("zoneid", rec.zoneid);
  q.Bind("playconnectsoundfile", rec.playconnectsoundfile);
  q.Bind("connectsoundfile", rec.connectsoundfile);
  q.Bind("sipauthname", rec.sipauthname);
  q.Bind("sipdisplayname", rec.sipdisplayname);
  q.Bind("notificationid", rec.notificationid);
  q.Bind("pageannouncefile", rec.pageannouncefile);
  q.Bind("pageamplification", rec.pageamplification);
}

// A row on the default server gets no server of its own, so the running
// agent registers where the manager's next load would send it.
template <class TRec>
void StoreServer(TRec& rec, const TServerParams& p) {
  if (!p.usedefault) {
    rec.sipserverip = p.serverip;
    rec.sipserverport = p.serverport;
  }
  rec.siplocalport = p.localport;
}

// Runs one write; a failed one is answered, and the manager is not told of
// a change the table did not take.
bool Write(TThreadDB& db, TQuery& q, std::string& retstr) {
  if (db.DBRunCommand(q)) return true;
  WriteLog(kLogPrefix + "Unable to save the SIP extension");
  retstr = StatusError(kDevErrQuery, kLocalSIPMsgSaveFailed);
  return false;
}

void ListLocalSIPExtensions(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  const TSIPListExt list = SIPList(db, false);
  long long count = 0;
  for (const TSIPExtensionExt& e : list) count += e.enabled ? 1 : 0;
  TResponseBuilder b;
  b.AddCount(count);
  for (const TSIPExtensionExt& e : list)
    if (e.enabled) b.AddItem("SIPEXT", {{"EXTENSION", e.extension}, {"STATUS", e.status}});
  retstr = b.Text();
}

void GetLocalSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  const std::string extension = doc.Param(0);
  const TSIPListExt list = SIPList(db, true);
  const TSIPExtensionExt* found = nullptr;
  for (const TSIPExtensionExt& e : list)
    if (e.enabled && e.extension == extension) {
      found = &e;
      break;
    }
  if (!found) {
    retstr = StatusError(kLocalSIPErrNotFound, kLocalSIPMsgNotFound);
    return;
  }
  std::string zonename;
  if (found->zoneid > 0) {
    TQuery q("select zonename from zone where zoneid=:zoneid;");
    q.Bind("zoneid", found->zoneid);
    if (Read(db, q).Eof()) {
      retstr = StatusError(kDevErrNotFound, kDevMsgZoneNotFound);
      return;
    }
    zonename = q.FieldByName("zonename").AsString();
  }
  std::string notificationname;
  if (found->notificationid > 0) {
    TQuery q("select name from notification where notificationid=:notificationid;");
    q.Bind("notificationid", found->notificationid);
    if (Read(db, q).Eof()) {
      retstr = StatusError(kDevErrNotFound, kDevMsgNotificationNotFound);
      return;
    }
    notificationname = q.FieldByName("name").AsString();
  } else if (found->notificationid == kStopNotificationId) {
    notificationname = kLocalSIPStopNotification;
  }
  // The password stays in the database: the attribute is kept, empty, so
  // readers by position still find the ones after it; an edit with an empty
  // password keeps the stored one.
  TResponseBuilder b;
  b.AddItem("CLIENT", {{"EXTENSION", found->extension},
                       {"STATUS", found->status},
                       {"PASSWORD", ""},
                       {"SIPSERVERIP", found->sipserverip},
                       {"SIPSERVERPORT", std::to_string(found->sipserverport)},
                       {"SIPLOCALPORT", std::to_string(found->siplocalport)},
                       {"ZONENAME", zonename},
                       {"PLAYCONNECTSOUNDFILE", found->playconnectsoundfile ? "True" : "False"},
                       {"CONNECTSOUNDFILE", found->connectsoundfile},
                       {"SIPAUTHNAME", found->sipauthname},
                       {"SIPDISPLAYNAME", found->sipdisplayname},
                       {"NOTIFICATIONNAME", notificationname},
                       {"PAGEANNOUNCEFILE", found->pageannouncefile},
                       {"PAGEAMPLIFICATION", std::to_string(found->pageamplification)}});
  retstr = b.Text();
}

void AddLocalSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  if (!doc.HasParameters()) {
    retstr = StatusError(kLocalSIPErrLocalPort, kLocalSIPMsgNoParameters);
    return;
  }
  TSIPAddExtension rec;
  if (!ResolveTargets(db, doc.Param(6), doc.Param(11), rec.zoneid, rec.notificationid, retstr)) return;
  rec.extension = std::string(TrimSpaces(doc.Param(0)));
  if (rec.extension.empty()) {
    retstr = StatusError(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension);
    return;
  }
  rec.password = doc.Param(1);
  TServerParams server;
  if (!ReadServerParams(doc, 2, server, retstr)) return;
  rec.playconnectsoundfile = BoolOrFalse(doc.Param(7));
  rec.connectsoundfile = std::string(TrimSpaces(doc.Param(8)));
  WriteLog(kLogPrefix + "Adding Local SIP Extension: " + CutForLog(rec.extension));
  if (db.DBDuplicateCheck("localsip", "sipextension", rec.extension)) {
    retstr = StatusError(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    return;
  }
  rec.sipauthname = std::string(TrimSpaces(doc.Param(9)));
  rec.sipdisplayname = std::string(TrimSpaces(doc.Param(10)));
  rec.pageannouncefile = std::string(TrimSpaces(doc.Param(12)));
  rec.pageamplification = IntOrRaise(doc.Param(13));
  if (SendingExtensionExists(db, rec.extension)) {
    retstr = StatusError(kLocalSIPErrDestination, kLocalSIPMsgDestination);
    return;
  }
  TQuery q(
      "insert into localsip(sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,zoneid,"
      "playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
      "pageamplification) "
      "values (:sipextension,:sippassword,:usedefaultserver,:sipserverip,:sipserverport,:siplocalport,:zoneid,"
      ":playconnectsoundfile,:connectsoundfile,:sipauthname,:sipdisplayname,:notificationid,:pageannouncefile,"
      ":pageamplification);");
  q.Bind("sipextension", rec.extension);
  BindRow(q, rec, server);
  if (!Write(db, q, retstr)) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) {
    StoreServer(rec, server);
    m->AddSIPExtension(rec);
  }
  retstr = StatusOK();
}

void EditLocalSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  TSIPEditExtension rec;
  rec.oldextension = doc.Param(0);
  rec.newextension = std::string(TrimSpaces(doc.Param(1)));
  if (rec.newextension.empty()) {
    retstr = StatusError(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension);
    return;
  }
  rec.password = doc.Param(2);
  TServerParams server;
  if (!ReadServerParams(doc, 3, server, retstr)) return;
  rec.playconnectsoundfile = BoolOrFalse(doc.Param(8));
  if (rec.playconnectsoundfile) rec.connectsoundfile = std::string(TrimSpaces(doc.Param(9)));
  rec.sipauthname = std::string(TrimSpaces(doc.Param(10)));
  rec.sipdisplayname = std::string(TrimSpaces(doc.Param(11)));
  rec.pageannouncefile = std::string(TrimSpaces(doc.Param(13)));
  rec.pageamplification = IntOrRaise(doc.Param(14));
  if (!ResolveTargets(db, doc.Param(7), doc.Param(12), rec.zoneid, rec.notificationid, retstr)) return;
  WriteLog(kLogPrefix + "Updating Local SIP Extension: " + CutForLog(rec.newextension));

  TQuery current("select sippassword from localsip where sipextension=:sipextension;");
  current.Bind("sipextension", rec.oldextension);
  if (Read(db, current).Eof()) {
    retstr = StatusError(kLocalSIPErrNotFound, kLocalSIPMsgNotFound);
    return;
  }
  if (rec.newextension != rec.oldextension && db.DBDuplicateCheck("localsip", "sipextension", rec.newextension)) {
    retstr = StatusError(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    return;
  }
  if (SendingExtensionExists(db, rec.newextension)) {
    retstr = StatusError(kLocalSIPErrDestination, kLocalSIPMsgDestination);
    return;
  }
  // The get command never hands the password out, so the windows send it
  // back empty: that keeps the stored one.
  if (rec.password.empty()) rec.password = current.FieldByName("sippassword").AsString();

  TQuery q(
      "update localsip set sipextension=:newextension,sippassword=:sippassword,usedefaultserver=:usedefaultserver,"
      "sipserverip=:sipserverip,sipserverport=:sipserverport,siplocalport=:siplocalport,zoneid=:zoneid,"
      "playconnectsoundfile=:playconnectsoundfile,connectsoundfile=:connectsoundfile,"
      "pageannouncefile=:pageannouncefile,sipauthname=:sipauthname,sipdisplayname=:sipdisplayname,"
      "notificationid=:notificationid,pageamplification=:pageamplification "
      "where sipextension=:oldextension;");
  q.Bind("newextension", rec.newextension);
  BindRow(q, rec, server);
  q.Bind("oldextension", rec.oldextension);
  if (!Write(db, q, retstr)) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) {
    StoreServer(rec, server);
    m->EditSIPExtension(rec);
  }
  retstr = StatusOK();
}

// Deletes extension's row of table (localsip or allowedextensions, never a
// peer's text) and has the running manager drop it through removed.
// Deleting what is already gone answers success, as callers that delete
// twice expect; nothing is changed and the manager is not asked.
void DeleteExtensionRow(TThreadDB& db, const char* table, const std::string& extension,
                        void (TLocalSIPExtensions::*removed)(const std::string&), std::string& retstr) {
  const std::string where = std::string(table) + " where sipextension=:sipextension";
  if (!RowExists(db, "select sipextension from " + where + ";", extension)) {
    retstr = StatusOK();
    return;
  }
  TQuery q("delete from " + where);
  q.Bind("sipextension", extension);
  if (!Write(db, q, retstr)) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) ((*m).*removed)(extension);
  retstr = StatusOK();
}

void DeleteLocalSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                             TThreadDB& db) {
  DeleteExtensionRow(db, "localsip", doc.Param(0), &TLocalSIPExtensions::DeleteSIPExtension, retstr);
}

void GetNextAvailableLocalSIPPort(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr,
                                  TThreadDB& db) {
  TQuery q("select max(siplocalport) mport from localsip;");
  long long port = kFallbackLocalPort;
  if (db.DBRunQuery(q)) port = (q.Eof() ? 0 : q.FieldByName("mport").AsInteger()) + 1;
  TResponseBuilder b;
  b.AddItem("NOTIFICATION", {{"SIPLOCALPORT", std::to_string(port)}});
  retstr = b.Text();
}

void ListAllowedSIPExtensions(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr,
                              TThreadDB& db) {
  const TSIPAllowedList list = AllowedList(db);
  long long count = 0;
  for (const TSIPAllowedRec& r : list) count += r.enabled ? 1 : 0;
  TResponseBuilder b;
  b.AddCount(count);
  for (const TSIPAllowedRec& r : list)
    if (r.enabled) b.AddItem("ALLOWEDEXT", {{"EXTENSION", r.extension}, {"ENABLED", "True"}});
  retstr = b.Text();
}

void AddAllowedSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                            TThreadDB& db) {
  const std::string extension(TrimSpaces(doc.Param(0)));
  if (extension.empty()) {
    retstr = StatusError(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension);
    return;
  }
  if (db.DBDuplicateCheck("allowedextensions", "sipextension", extension)) {
    retstr = StatusError(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    return;
  }
  TQuery q("insert into allowedextensions(sipextension) values (:extension);");
  q.Bind("extension", extension);
  if (!Write(db, q, retstr)) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) m->AddAllowedExtension(extension);
  retstr = StatusOK();
}

void EditAllowedSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                             TThreadDB& db) {
  const std::string oldextension = doc.Param(0);
  const std::string newextension(TrimSpaces(doc.Param(1)));
  if (newextension.empty()) {
    retstr = StatusError(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension);
    return;
  }
  // Also when both are equal: the window edits only to another number.
  if (db.DBDuplicateCheck("allowedextensions", "sipextension", newextension)) {
    retstr = StatusError(kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    return;
  }
  if (!AllowedExtensionExists(db, oldextension)) {
    retstr = StatusError(kLocalSIPErrNotFound, kLocalSIPMsgNotFound);
    return;
  }
  TQuery q("update allowedextensions set sipextension=:newextension where sipextension=:oldextension;");
  q.Bind("newextension", newextension);
  q.Bind("oldextension", oldextension);
  if (!Write(db, q, retstr)) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager())
    m->EditAllowedExtension(oldextension, newextension);
  retstr = StatusOK();
}

void DeleteAllowedSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                               TThreadDB& db) {
  DeleteExtensionRow(db, "allowedextensions", doc.Param(0), &TLocalSIPExtensions::DeleteAllowedExtension, retstr);
}

}  // namespace

const std::vector<TDeviceCommand>& LocalSIPCommands() {
  static const std::vector<TDeviceCommand> table = {
      {"LISTLOCALSIPEXTENSIONS", &ListLocalSIPExtensions},
      {"GETLOCALSIPEXTENSION", &GetLocalSIPExtension},
      {"ADDLOCALSIPEXTENSION", &AddLocalSIPExtension},
      {"EDITLOCALSIPEXTENSION", &EditLocalSIPExtension},
      {"DELETELOCALSIPEXTENSION", &DeleteLocalSIPExtension},
      {"GETNEXTAVAILABLELOCALSIPPORT", &GetNextAvailableLocalSIPPort},
      {"LISTALLOWEDSIPEXTENSIONS", &ListAllowedSIPExtensions},
      {"ADDALLOWEDSIPEXTENSION", &AddAllowedSIPExtension},
      {"EDITALLOWEDSIPEXTENSION", &EditAllowedSIPExtension},
      {"DELETEALLOWEDSIPEXTENSION", &DeleteAllowedSIPExtension},
  };
  return table;
}
