#include "devices/ciscophonefunctions.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/addresstext.h"
#include "core/commandsql.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/ciscoauthserverthread.h"
#include "devices/ciscosendthread.h"
#include "devices/devicecommandparams.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";
const std::string kPlayerPrefix = "CISCO:";

// The current test is the last; earlier ones run on until they end.
std::mutex gTestLock;
std::vector<std::shared_ptr<TCiscoSendThread>> gTests;

std::optional<int32_t> ParseInt32(const std::string& text) {
  long long v = 0;
  if (!TryParseInt(text, v)) return std::nullopt;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Converts the parameters in the given order; the first that is not a whole
// number leaves its error in reply.
bool ReadNumbers(const TRequestReader& request,
                 std::initializer_list<std::tuple<std::size_t, int32_t*, std::string_view>> numbers,
                 std::string& reply) {
  for (const auto& [index, field, message] : numbers) {
    const std::optional<int32_t> v = ParseInt32(request.Param(index));
    if (!v) {
      reply = StatusError(kCiscoErrValue, message);
      return false;
    }
    *field = *v;
  }
  return true;
}

// A get reply: one CLIENT from the first row, or nothing.
void GetReply(TQuery& q, std::initializer_list<std::pair<const char*, const char*>> fields, std::string& reply) {
  if (q.Eof()) return;
  TXmlAttrs attrs;
  for (const auto& [attr, column] : fields)
    attrs.emplace_back(attr, column ? q.FieldByName(column).AsString() : std::string());
  TResponseBuilder b;
  b.AddItem("CLIENT", attrs);
  reply = b.Text();
}

// Runs a change in one transaction. A refusal found inside leaves its error
// in reply; a failed write is answered, not swallowed. Success leaves the
// reply empty.
void Change(TThreadDB& db, std::string& reply, const TChangeBody& body) {
  const TChangeAnswer answer =
      RunChange(db, kLogPrefix, "save the Cisco phone or zone", kCiscoErrValue, kCiscoMsgWriteFailed, body);
  if (!answer.made) reply = answer.status;
}

void Exec(TThreadDB& t, const std::string& sql, std::initializer_list<std::pair<const char*, TSqlValue>> params) {
  TQuery q(sql);
  for (const auto& [name, value] : params) {
    if (const int64_t* i = std::get_if<int64_t>(&value))
      q.Bind(name, *i);
    else
      q.Bind(name, std::get<std::string>(value));
  }
  WriteInChange(t, q);
}

// Phones and zones are named, and phones numbered, as the windows read the
// fields, without the blanks around them: a row an older build stored padded
// is found by its bare name and gets no bare twin.
constexpr TNamedTable kPhoneNames{"ciscophone", "ciscophoneid", "phonename", "Phone"};
constexpr TNamedTable kPhoneExtensions{"ciscophone", "ciscophoneid", "phoneextension", "Phone extension"};
constexpr TNamedTable kZoneNames{"ciscozone", "ciscozoneid", "zonename", "Cisco zone"};

// Inside a change: the row an edit acts on, refused when none has the name.
TNamedRow RowToEdit(TThreadDB& t, const TNamedTable& table, const std::string& name) {
  std::optional<TNamedRow> row = NamedRow(t, table, name);
  if (!row) Refuse(kCiscoErrValue, "WARNING: " + std::string(table.what) + " not found");
  return std::move(*row);
}

TSqlValue Text(const std::string& s) { return TSqlValue(s); }
TSqlValue Int(int64_t v) { return TSqlValue(v); }

// Starts or stops the answerer to match the settings; an error reply when it
// cannot listen.
std::string ApplyAnswerer(bool start) {
  StopCiscoAuthServer();
  if (!start) return StatusOK();
  const int port = gSettings.AuthenticationPort();
  std::string error;
  if (StartCiscoAuthServer(port, error)) return StatusOK();
  return StatusError(kCiscoErrAuthOptions,
                     "Warning: Unable to start the Cisco authentication server on TCP port " + std::to_string(port));
}

void ReapEndedTests() {
  std::vector<std::shared_ptr<TCiscoSendThread>> ended;
  {
    std::lock_guard<std::mutex> g(gTestLock);
    // The last one is the current test and stays.
    for (std::size_t i = 0; i + 1 < gTests.size();) {
      if (gTests[i]->ended()) {
        ended.push_back(std::move(gTests[i]));
        gTests.erase(gTests.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  // Destroyed here, outside the lock: each join is immediate.
}

}  // namespace

void ListCiscoPhones(const TRequestReader&, std::string& reply, TThreadDB& db) {
  ListRowsReply(db, "SELECT phonename,phoneextension,phoneip from ciscophone", kCiscoMsgPhonesQuery, "CLIENT",
                {{"NAME", "phonename"}, {"EXTENSION", "phoneextension"}, {"IPADDRESS", "phoneip"}}, reply);
}

void GetCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  TQuery q("SELECT phoneextension,phoneip,phoneuser,phonevolume from ciscophone where phonename=:phonename;");
  q.Bind("phonename", request.Param(0));
  if (!db.DBRunQuery(q)) {
    reply = StatusError(kDevErrQuery, kCiscoMsgPhoneQuery);
    return;
  }
  // The password stays in the database: the attribute is kept, empty, so
  // readers by position still find the volume; an edit with an empty
  // password keeps the stored one.
  GetReply(q,
           {{"PHONEEXTENSION", "phoneextension"},
            {"PHONEIP", "phoneip"},
            {"PHONEUSER", "phoneuser"},
            {"PHONEPASSWORD", nullptr},
            {"PHONEVOLUME", "phonevolume"}},
           reply);
}

void AddCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  // Typed values are read as the windows read the fields, without the
  // blanks around them (a user name with one would never authorise a
  // push); the password as typed.
  const std::string name(TrimSpaces(request.Param(0)));
  const std::string extension(TrimSpaces(request.Param(1)));
  int32_t volume = 0;
  if (!ReadNumbers(request, {{5, &volume, kCiscoMsgVolume}}, reply)) return;
  Change(db, reply, [&](TThreadDB& t) {
    RefuseTakenName(t, kPhoneExtensions, extension, kCiscoErrValue, kCiscoMsgDuplicateExtension);
    // Phones are found by name: a second phone of the same name could never
    // be edited or removed on its own.
    RefuseBlankName(kPhoneNames, name, kCiscoErrValue);
    RefuseTakenName(t, kPhoneNames, name, kCiscoErrValue, kCiscoMsgDuplicatePhoneName);
    Exec(t,
         "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) values "
         "(:phonename,:phoneextension,:phoneip,:phoneusername,:phonepassword,:phonevolume);",
         {{"phonename", Text(name)},
          {"phoneextension", Text(extension)},
          {"phoneip", Text(std::string(TrimSpaces(request.Param(2))))},
          {"phoneusername", Text(std::string(TrimSpaces(request.Param(3))))},
          {"phonepassword", Text(request.Param(4))},
          {"phonevolume", Int(volume)}});
  });
}

void EditCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = request.Param(0);
  const std::string newName(TrimSpaces(request.Param(1)));
  const std::string extension(TrimSpaces(request.Param(2)));
  const std::string password = request.Param(5);
  int32_t volume = 0;
  if (!ReadNumbers(request, {{6, &volume, kCiscoMsgVolume}}, reply)) return;
  Change(db, reply, [&](TThreadDB& t) {
    const int64_t id = RowToEdit(t, kPhoneNames, oldName).id;
    RefuseBlankName(kPhoneNames, newName, kCiscoErrValue);
    // Its own name, padded by an older build, is no other phone's.
    RefuseTakenName(t, kPhoneNames, newName, kCiscoErrValue, kCiscoMsgDuplicatePhoneName, id);
    RefuseTakenName(t, kPhoneExtensions, extension, kCiscoErrValue, kCiscoMsgDuplicateExtension, id);
    // GETCISCOPHONE never hands the password out, so an edit that sends none
    // keeps the stored one.
    const std::string passwordSql = password.empty() ? "" : "phonepassword=:phonepassword,";
    TQuery q(
        "update ciscophone set phonename=:phonename,phoneextension=:phoneextension,"
        "phoneip=:phoneip,phoneuser=:phoneuser," +
        passwordSql + "phonevolume=:phonevolume where ciscophoneid=:ciscophoneid;");
    q.Bind("phonename", newName);
    q.Bind("phoneextension", extension);
    q.Bind("phoneip", std::string(TrimSpaces(request.Param(3))));
    q.Bind("phoneuser", std::string(TrimSpaces(request.Param(4))));
    if (!password.empty()) q.Bind("phonepassword", password);
    q.Bind("phonevolume", static_cast<int64_t>(volume));
    q.Bind("ciscophoneid", id);
    WriteInChange(t, q);
  });
}

void RemoveCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  Change(db, reply, [&](TThreadDB& t) {
    const std::optional<int64_t> id = NamedRowId(t, kPhoneNames, name);
    if (!id) return;
    Exec(t, "delete from ciscophonezone where ciscophoneid=:ciscophoneid;", {{"ciscophoneid", Int(*id)}});
    Exec(t, "delete from ciscophone where ciscophoneid=:ciscophoneid;", {{"ciscophoneid", Int(*id)}});
  });
}

void ListCiscoZones(const TRequestReader&, std::string& reply, TThreadDB& db) {
  ListRowsReply(db, "SELECT zonename,multicastaddress,multicastport from ciscozone", kCiscoMsgZonesQuery, "CLIENT",
                {{"ZONENAME", "zonename"}, {"MULTICASTADDRESS", "multicastaddress"}, {"MULTICASTPORT", "multicastport"}},
                reply);
}

void GetCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  TQuery q("SELECT multicastaddress,multicastport,interface,ttl,volume from ciscozone where zonename=:zonename;");
  q.Bind("zonename", request.Param(0));
  if (!db.DBRunQuery(q)) {
    reply = StatusError(kDevErrQuery, kCiscoMsgZoneQuery);
    return;
  }
  GetReply(q,
           {{"MULTICASTADDRESS", "multicastaddress"},
            {"MULTICASTPORT", "multicastport"},
            {"INTERFACE", "interface"},
            {"TTL", "ttl"},
            {"VOLUME", "volume"}},
           reply);
}

void AddCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name(TrimSpaces(request.Param(0)));
  int32_t ttl = 0, port = 0, volume = 0;
  if (!ReadNumbers(request, {{4, &ttl, kCiscoMsgTTL}, {2, &port, kCiscoMsgPort}, {5, &volume, kCiscoMsgVolume}}, reply))
    return;
  Change(db, reply, [&](TThreadDB& t) {
    RefuseBlankName(kZoneNames, name, kCiscoErrValue);
    RefuseTakenName(t, kZoneNames, name, kCiscoErrValue, kCiscoMsgDuplicateName);
    Exec(t,
         "insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
         "(:zonename,:multicastaddress,:multicastport,:interfaceip,:ttl,:volume);",
         {{"zonename", Text(name)},
          {"multicastaddress", Text(std::string(TrimSpaces(request.Param(1))))},
          {"multicastport", Int(port)},
          {"interfaceip", Text(std::string(TrimSpaces(request.Param(3))))},
          {"ttl", Int(ttl)},
          {"volume", Int(volume)}});
  });
}

void EditCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = request.Param(0);
  const std::string newName(TrimSpaces(request.Param(1)));
  int32_t ttl = 0, port = 0, volume = 0;
  if (!ReadNumbers(request, {{6, &volume, kCiscoMsgVolume}, {5, &ttl, kCiscoMsgTTL}, {3, &port, kCiscoMsgPort}}, reply))
    return;
  Change(db, reply, [&](TThreadDB& t) {
    const TNamedRow zone = RowToEdit(t, kZoneNames, oldName);
    RefuseBlankName(kZoneNames, newName, kCiscoErrValue);
    RefuseTakenName(t, kZoneNames, newName, kCiscoErrValue, kCiscoMsgDuplicateName, zone.id);
    // Bell zones keep playing to the zone under its new name.
    Exec(t, "update zoneplayer set playername=:newplayername where playername=:oldplayername;",
         {{"newplayername", Text(kPlayerPrefix + newName)}, {"oldplayername", Text(kPlayerPrefix + zone.name)}});
    Exec(t,
         "update ciscozone set zonename=:zonename,multicastaddress=:multicastaddress,multicastport=:multicastport,"
         "interface=:interface,ttl=:ttl,volume=:volume where ciscozoneid=:ciscozoneid;",
         {{"zonename", Text(newName)},
          {"multicastaddress", Text(std::string(TrimSpaces(request.Param(2))))},
          {"multicastport", Int(port)},
          {"interface", Text(std::string(TrimSpaces(request.Param(4))))},
          {"ttl", Int(ttl)},
          {"volume", Int(volume)},
          {"ciscozoneid", Int(zone.id)}});
  });
}

void RemoveCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  Change(db, reply, [&](TThreadDB& t) {
    const std::optional<TNamedRow> zone = NamedRow(t, kZoneNames, name);
    Exec(t, "delete from zoneplayer where playername=:playername;",
         {{"playername", Text(kPlayerPrefix + (zone ? zone->name : name))}});
    if (!zone) return;
    Exec(t, "delete from ciscophonezone where ciscozoneid=:ciscozoneid;", {{"ciscozoneid", Int(zone->id)}});
    Exec(t, "delete from ciscozone where ciscozoneid=:ciscozoneid;", {{"ciscozoneid", Int(zone->id)}});
  });
}

void ToggleCisco(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  const bool enable = request.Param(0) == "TRUE";
  if (enable) {
    WriteLog(kLogPrefix + "Cisco UCM Paging Enabled");
    reply = ApplyAnswerer(gSettings.AuthenticationMode() == 0);
  } else {
    WriteLog(kLogPrefix + "Cisco UCM Paging disabled");
    reply = ApplyAnswerer(false);
  }
  gSettings.SetEnableCisco(enable);
  SaveServerSettings();
}

void AuthServerSetOptions(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  const std::optional<int32_t> mode = ParseInt32(request.Param(0));
  const std::optional<int32_t> port = ParseInt32(request.Param(1));
  // A port no socket can have would be stored, saved and would stop the
  // running answerer, leaving every push to the phones refused.
  if (!mode || !port || *port < 1 || *port > 65535) {
    reply = StatusError(kCiscoErrAuthOptions, kCiscoMsgAuthOptions);
    return;
  }
  gSettings.SetAuthenticationMode(*mode);
  gSettings.SetAuthenticationPort(*port);
  SaveServerSettings();
  // Whether or not Cisco paging is on: the phones may be set up first.
  reply = ApplyAnswerer(*mode == 0);
}

void TestCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  TQuery zone(
      "select multicastaddress,multicastport,interface,ttl,ciscozoneid,volume from ciscozone where "
      "zonename=:multicastname");
  zone.Bind("multicastname", request.Param(0));
  if (!db.DBRunQuery(zone) || zone.Eof()) {
    reply = StatusError(kDevErrAlertInProgress, kCiscoMsgGroupNotFound);
    return;
  }
  TQuery phones(
      "select cp.phoneip phoneip,cp.phoneuser phoneuser,cp.phonepassword phonepassword, cp.phonevolume phonevolume "
      "from ciscophonezone cpz, ciscophone cp where cpz.ciscozoneid=:ciscozoneid and "
      "cp.ciscophoneid=cpz.ciscophoneid");
  phones.Bind("ciscozoneid", zone.FieldByName("ciscozoneid").AsInteger());
  std::vector<TCiscoPhoneSendRecord> list;
  if (db.DBRunQuery(phones)) {
    for (phones.First(); !phones.Eof(); phones.Next())
      list.push_back({phones.FieldByName("phoneip").AsString(), phones.FieldByName("phoneuser").AsString(),
                      phones.FieldByName("phonepassword").AsString(),
                      static_cast<int32_t>(phones.FieldByName("phonevolume").AsInteger())});
  }
  if (list.empty()) {
    reply = StatusError(kDevErrAlertInProgress, kCiscoMsgNoPhones);
    return;
  }
  const std::optional<std::string> file = DeviceTestSoundFile(request.Param(1));
  if (!file) {
    reply = DeviceTestFileRefusedReply();
    return;
  }
  std::shared_ptr<TCiscoSendThread> t = TCiscoSendThread::CreateIt(
      zone.FieldByName("multicastaddress").AsString(), static_cast<int>(zone.FieldByName("multicastport").AsInteger()),
      zone.FieldByName("interface").AsString(), static_cast<int>(zone.FieldByName("ttl").AsInteger()),
      static_cast<int>(zone.FieldByName("volume").AsInteger()), *file, list, false);
  {
    std::lock_guard<std::mutex> g(gTestLock);
    gTests.push_back(std::move(t));
  }
  ReapEndedTests();
}

void TestCiscoZoneStop(const TRequestReader&, std::string&, TThreadDB&) {
  const std::shared_ptr<TCiscoSendThread> test = CiscoTestSend();
  if (test && !test->finished()) test->SetStopped();
}

std::shared_ptr<TCiscoSendThread> CiscoTestSend() {
  std::lock_guard<std::mutex> g(gTestLock);
  return gTests.empty() ? nullptr : gTests.back();
}

void FreeCiscoTestSends() {
  std::vector<std::shared_ptr<TCiscoSendThread>> all;
  {
    std::lock_guard<std::mutex> g(gTestLock);
    all.swap(gTests);
  }
  for (const auto& t : all) t->SetStopped();
  all.clear();  // joins each; their phones are told to stop first
}

const TCiscoCommand kCiscoCommands[kCiscoCommandCount] = {
    {"LISTCISCOPHONES", &ListCiscoPhones},   {"GETCISCOPHONE", &GetCiscoPhone},
    {"ADDCISCOPHONE", &AddCiscoPhone},       {"EDITCISCOPHONE", &EditCiscoPhone},
    {"REMOVECISCOPHONE", &RemoveCiscoPhone}, {"LISTCISCOZONES", &ListCiscoZones},
    {"GETCISCOZONE", &GetCiscoZone},         {"ADDCISCOZONE", &AddCiscoZone},
    {"EDITCISCOZONE", &EditCiscoZone},       {"REMOVECISCOZONE", &RemoveCiscoZone},
    {"TOGGLECISCO", &ToggleCisco},           {"AUTHSERVERSETOPTIONS", &AuthServerSetOptions},
    {"TESTCISCOZONE", &TestCiscoZone},       {"TESTCISCOZONESTOP", &TestCiscoZoneStop},
};
