#include "sip/localsipfunctions.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/addresstext.h"
#include "core/commandsql.h"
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

// Extensions and callers are numbered as the windows read the fields,
// without the blanks around them: a row an older build stored padded is found
// by its bare number and gets no bare twin. The tables have no key of their
// own.
constexpr TNamedTable kLocalExtensions{"localsip", "rowid", "sipextension", "SIP extension"};
constexpr TNamedTable kSendingExtensions{"siplocaloutext", "rowid", "sipextension", "SIP destination extension"};
constexpr TNamedTable kAllowedCallers{"allowedextensions", "rowid", "sipextension", "Allowed extension"};

// Zone id of a name: -1 for none; nothing when no zone has the name.
std::optional<int> ResolveZone(TThreadDB& db, const std::string& zonename) {
  if (zonename.empty()) return -1;
  const std::optional<int64_t> id = ReadNamedRowId(db, kZoneTable, zonename, kLogPrefix);
  if (!id) return std::nullopt;
  return static_cast<int>(*id);
}

// Notification id of a name: -1 for none, -999 for the stop sentinel;
// nothing when no notification has the name.
std::optional<int> ResolveNotification(TThreadDB& db, const std::string& name) {
  if (name.empty()) return -1;
  if (name == kLocalSIPStopNotification) return kStopNotificationId;
  const std::optional<int64_t> id = ReadNamedRowId(db, kNotificationTable, name, kLogPrefix);
  if (!id) return std::nullopt;
  return static_cast<int>(*id);
}

// Runs a change of the tables; a failed one is answered (and the manager is
// not told of a change the table did not take). False leaves the refusal or
// failure in retstr.
bool Save(TThreadDB& db, std::string& retstr, const TChangeBody& body) {
  const TChangeAnswer answer =
      RunChange(db, kLogPrefix, "save the SIP extension", kDevErrQuery, kLocalSIPMsgSaveFailed, body);
  retstr = answer.status;
  return answer.made;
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
  rec.sipauthname = std::string(TrimSpaces(doc.Param(9)));
  rec.sipdisplayname = std::string(TrimSpaces(doc.Param(10)));
  rec.pageannouncefile = std::string(TrimSpaces(doc.Param(12)));
  rec.pageamplification = IntOrRaise(doc.Param(13));
  // The checks and the insert are one change: two agents for one number
  // could never both register.
  const bool saved = Save(db, retstr, [&](TThreadDB& t) {
    RefuseTakenName(t, kLocalExtensions, rec.extension, kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    RefuseTakenName(t, kSendingExtensions, rec.extension, kLocalSIPErrDestination, kLocalSIPMsgDestination);
    TQuery q(
        "insert into localsip(sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
        "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
        "pageamplification) "
        "values (:sipextension,:sippassword,:usedefaultserver,:sipserverip,:sipserverport,:siplocalport,:zoneid,"
        ":playconnectsoundfile,:connectsoundfile,:sipauthname,:sipdisplayname,:notificationid,:pageannouncefile,"
        ":pageamplification);");
    q.Bind("sipextension", rec.extension);
    BindRow(q, rec, server);
    WriteInChange(t, q);
  });
  if (!saved) return;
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

  const bool saved = Save(db, retstr, [&](TThreadDB& t) {
    const std::optional<TNamedRow> row = NamedRow(t, kLocalExtensions, rec.oldextension);
    if (!row) Refuse(kLocalSIPErrNotFound, kLocalSIPMsgNotFound);
    // The running agent goes by the number as stored.
    rec.oldextension = row->name;
    // Its own number, padded by an older build, is no other extension's.
    RefuseTakenName(t, kLocalExtensions, rec.newextension, kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate, row->id);
    RefuseTakenName(t, kSendingExtensions, rec.newextension, kLocalSIPErrDestination, kLocalSIPMsgDestination);
    // The get command never hands the password out, so the windows send it
    // back empty: that keeps the stored one.
    if (rec.password.empty()) {
      TQuery current("select sippassword from localsip where rowid=:id;");
      current.Bind("id", row->id);
      ReadInChange(t, current);
      if (!current.Eof()) rec.password = current.FieldByName("sippassword").AsString();
    }
    TQuery q(
        "update localsip set sipextension=:newextension,sippassword=:sippassword,usedefaultserver=:usedefaultserver,"
        "sipserverip=:sipserverip,sipserverport=:sipserverport,siplocalport=:siplocalport,zoneid=:zoneid,"
        "playconnectsoundfile=:playconnectsoundfile,connectsoundfile=:connectsoundfile,"
        "pageannouncefile=:pageannouncefile,sipauthname=:sipauthname,sipdisplayname=:sipdisplayname,"
        "notificationid=:notificationid,pageamplification=:pageamplification "
        "where rowid=:id;");
    q.Bind("newextension", rec.newextension);
    BindRow(q, rec, server);
    q.Bind("id", row->id);
    WriteInChange(t, q);
  });
  if (!saved) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) {
    StoreServer(rec, server);
    m->EditSIPExtension(rec);
  }
  retstr = StatusOK();
}

// Deletes extension's row of table (a row found by its bare number too) and
// has the running manager drop it, by its number as stored, through removed.
// Deleting what is already gone answers success, as callers that delete
// twice expect; nothing is changed and the manager is not asked.
void DeleteExtensionRow(TThreadDB& db, const TNamedTable& table, const std::string& extension,
                        void (TLocalSIPExtensions::*removed)(const std::string&), std::string& retstr) {
  std::optional<TNamedRow> row;
  const bool saved = Save(db, retstr, [&](TThreadDB& t) {
    row = NamedRow(t, table, extension);
    if (!row) return;
    TQuery q(std::string("delete from ") + table.table + " where rowid=:id");
    q.Bind("id", row->id);
    WriteInChange(t, q);
  });
  if (!saved || !row) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) ((*m).*removed)(row->name);
}

void DeleteLocalSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                             TThreadDB& db) {
  DeleteExtensionRow(db, kLocalExtensions, doc.Param(0), &TLocalSIPExtensions::DeleteSIPExtension, retstr);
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
  const bool saved = Save(db, retstr, [&](TThreadDB& t) {
    RefuseTakenName(t, kAllowedCallers, extension, kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    TQuery q("insert into allowedextensions(sipextension) values (:extension);");
    q.Bind("extension", extension);
    WriteInChange(t, q);
  });
  if (!saved) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager()) m->AddAllowedExtension(extension);
  retstr = StatusOK();
}

void EditAllowedSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                             TThreadDB& db) {
  std::string oldextension = doc.Param(0);
  const std::string newextension(TrimSpaces(doc.Param(1)));
  if (newextension.empty()) {
    retstr = StatusError(kLocalSIPErrNoExtension, kLocalSIPMsgNoExtension);
    return;
  }
  const bool saved = Save(db, retstr, [&](TThreadDB& t) {
    // Also when both are equal: the window edits only to another number.
    RefuseTakenName(t, kAllowedCallers, newextension, kLocalSIPErrDuplicate, kLocalSIPMsgDuplicate);
    const std::optional<TNamedRow> row = NamedRow(t, kAllowedCallers, oldextension);
    if (!row) Refuse(kLocalSIPErrNotFound, kLocalSIPMsgNotFound);
    oldextension = row->name;
    TQuery q("update allowedextensions set sipextension=:newextension where rowid=:id;");
    q.Bind("newextension", newextension);
    q.Bind("id", row->id);
    WriteInChange(t, q);
  });
  if (!saved) return;
  if (const std::shared_ptr<TLocalSIPExtensions> m = RunningSIPManager())
    m->EditAllowedExtension(oldextension, newextension);
  retstr = StatusOK();
}

void DeleteAllowedSIPExtension(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                               TThreadDB& db) {
  DeleteExtensionRow(db, kAllowedCallers, doc.Param(0), &TLocalSIPExtensions::DeleteAllowedExtension, retstr);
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
