#include "scheduling/zonemanagerfunctions.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/addresstext.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "core/mainfunctions.h"
#include "platform/clock.h"
#include "playback/sipservices.h"
#include "scheduling/schedulehooks.h"

namespace {

const std::string kLogPrefix = "ZoneManagerFunctions: ";

// Each refusal replies with the code and text the windows and remote clients
// know. A change that the database refuses gets the command's own code with
// a text of its own, so it is never mistaken for success.
constexpr long long kZoneExists = -1101;
constexpr long long kZoneNotFound = -1102;
constexpr long long kNewNameExists = -1103;
constexpr long long kZoneOrCiscoZoneNotFound = -1107;
constexpr long long kSipCodeOtherZone = -1161;
constexpr long long kSipCodeTaken = -1162;

constexpr const TNamedTable& kZones = kZoneTable;

const char* const kSipCodeOtherZoneText = "SIP Code already used for another zone";
const char* const kSipCodeNotificationText = "SIP Code already used for a notification event";

std::mutex gPlayerServiceLock;
TPlayerServiceNamesSource gPlayerServiceNames;

std::vector<std::string> PlayerServiceNames() {
  TPlayerServiceNamesSource source;
  {
    std::lock_guard<std::mutex> g(gPlayerServiceLock);
    source = gPlayerServiceNames;
  }
  if (source) return source();
  // The player service's players as the main window's poll last saw them.
  return CD3OPlayers.With([](const PlayerListRec& list) {
    std::vector<std::string> names;
    for (int i = 1; i <= list.playercnt && i <= PlayerListRec::kMaxPlayers; ++i)
      names.push_back(list.plist[i].playername);
    return names;
  });
}

// A zone an older build stored padded is found by its bare name.
std::optional<int64_t> ZoneId(TThreadDB& db, const std::string& name) {
  return ReadNamedRowId(db, kZones, name, kLogPrefix);
}

std::optional<int64_t> ZoneIdInChange(TThreadDB& db, const std::string& name) {
  return NamedRowId(db, kZones, name);
}

TQuery CiscoZoneIdQuery(const std::string& name) {
  TQuery q("select ciscozoneid from ciscozone where zonename=:zonename;");
  q.Bind("zonename", name);
  return q;
}

std::vector<std::string> Column(TQuery& q, std::string_view field) {
  std::vector<std::string> values;
  for (; !q.Eof(); q.Next()) values.push_back(q.FieldByName(field).AsString());
  return values;
}

std::string NotFoundText(const std::string& name) { return "WARNING: Zone " + name + " not found"; }

// The players assigned to the named zone, in name order; none when the zone
// has no row.
std::optional<std::vector<std::string>> ZonePlayers(TThreadDB& db, const std::string& name) {
  const std::optional<int64_t> id = ZoneId(db, name);
  if (!id) return std::nullopt;
  TQuery q("select playername from zoneplayer where zoneid=:zoneid order by playername;");
  q.Bind("zoneid", *id);
  ReadOrThrow(db, q, kLogPrefix);
  return Column(q, "playername");
}

// The entries of an assignment request: the PLAYERS element (fourth child)
// gives their number in its first attribute, the PLAYER elements from the
// fifth child on carry one name each. The number is read strictly and every
// entry must be there: the list replaces the zone's whole assignment, so a
// garbled request must change nothing rather than empty the zone.
std::vector<std::string> AssignedNames(const TRequestReader& request) {
  const TXmlElementView players = request.Child(3);
  if (!players.Exists()) throw EXmlRequestError("Request has no PLAYERS element");
  const std::string countText = players.Attr(0);
  long long count = 0;
  if (!TryParseInt(countText, count) || count < 0)
    throw EXmlRequestError("PLAYERS COUNT is not a number: \"" + countText + "\"");
  // The entries are indexed once: looking each up from the first child
  // again would take time quadratic in the list.
  const std::vector<TXmlElementView> children = request.Root().Children();
  const std::size_t present = children.size() > 4 ? children.size() - 4 : 0;
  if (static_cast<unsigned long long>(count) > present)
    throw EXmlRequestError("PLAYERS COUNT is " + countText + " but only " + std::to_string(present) +
                           " entries follow");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) names.push_back(EscapeQuotes(children[4 + static_cast<std::size_t>(i)].Attr(0)));
  return names;
}

bool HasPrefixAndMore(const std::string& name, std::string_view prefix) {
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// One half of the "assigned vs available" reply: a count element, then one
// item per name.
void AddPlayerList(TResponseBuilder& out, const char* countName, const char* itemName,
                   const std::vector<std::string>& names) {
  out.AddElement(countName, {}, std::to_string(names.size()));
  for (const auto& n : names) out.AddItem(itemName, {{"PLAYERNAME", n}});
}

// Makes a zone's list exactly `wanted`. `held` is the zone's current rows by
// name; `remove` drops the row under the cursor, `add` brings a name in and
// says whether it could. A name listed twice is still one entry. Called
// inside the change's transaction, so a failure leaves the old list whole.
void MakeListExactly(TQuery& held, std::string_view nameField, const std::vector<std::string>& wanted,
                     const std::function<void(TQuery& row)>& remove,
                     const std::function<bool(const std::string& name)>& add) {
  const std::set<std::string> wantedSet(wanted.begin(), wanted.end());
  std::set<std::string> kept;
  for (; !held.Eof(); held.Next()) {
    const std::string name = held.FieldByName(nameField).AsString();
    if (wantedSet.count(name))
      kept.insert(name);
    else
      remove(held);
  }
  for (const std::string& name : wanted)
    if (!kept.count(name) && add(name)) kept.insert(name);
}

}  // namespace

bool IsUSBRelayZoneName(std::string_view name) {
  return HasPrefixAndMore(std::string(name), TranslatedText("strcnusbrelay"));
}

void SetPlayerServiceNamesSource(TPlayerServiceNamesSource source) {
  std::lock_guard<std::mutex> g(gPlayerServiceLock);
  gPlayerServiceNames = std::move(source);
}

const TZoneManagerFunctions::Entry TZoneManagerFunctions::kCommands[] = {
    {"LISTZONES", &TZoneManagerFunctions::ListZones},
    {"ADDZONE", &TZoneManagerFunctions::AddZone},
    {"DELETEZONE", &TZoneManagerFunctions::DeleteZone},
    {"RENAMEZONE", &TZoneManagerFunctions::RenameZone},
    {"LISTAVAILABLEDEVICES", &TZoneManagerFunctions::ListAvailableDevices},
    {"UPDATEAVAILABLEDEVICES", &TZoneManagerFunctions::UpdateAvailableDevices},
    {"LISTZONEDEVICES", &TZoneManagerFunctions::ListZoneDevices},
    {"GETZONE", &TZoneManagerFunctions::GetZone},
    {"GETZONEDEVICETYPES", &TZoneManagerFunctions::GetZoneDeviceTypes},
    {"LISTAVAILABLEPHONES", &TZoneManagerFunctions::ListAvailablePhones},
    {"UPDATEAVAILABLEPHONES", &TZoneManagerFunctions::UpdateAvailablePhones},
    {"LISTZONESNOUSBRELAY", &TZoneManagerFunctions::ListZonesNoUSBRelay},
    {"GETPCMZONECODELIST", &TZoneManagerFunctions::GetPCMZoneCodeList},
    {"UPDATEPCMZONES", &TZoneManagerFunctions::UpdatePCMZones},
    {"UPLOADTOPCM", &TZoneManagerFunctions::UploadToPCM},
    {"DEFAULTPCMZONE", &TZoneManagerFunctions::DefaultPCMZone},
    {"UPDATEPCMZONESETTINGS", &TZoneManagerFunctions::UpdatePCMZoneSettings},
};

const TZoneManagerFunctions::Entry* TZoneManagerFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessZoneManagerCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  static constexpr std::string_view kChanges[] = {"ADDZONE", "DELETEZONE", "RENAMEZONE", "UPDATEAVAILABLEDEVICES",
                                                  "UPDATEAVAILABLEPHONES", "UPDATEPCMZONES"};
  const std::string command = request.CommandName();
  const bool changes = CommandIsOneOf(command, kChanges);
  // Told whatever the outcome: a refusal may come from a row changed meanwhile.
  const auto tell = [changes] {
    if (changes) PostListChanged(kZoneListObject, kZoneListChangedMethod);
  };
  RunThenTell([&] { RunFamilyCommand<TZoneManagerFunctions>(request, reply, db); }, tell);
}

// SHOWDTMF, the optional first parameter, is accepted and changes nothing.
void TZoneManagerFunctions::ListZones(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Listing Zones");
  TQuery q("select zoneid,zonename,enabled,sipcode from zone order by zonename;");
  ReadOrThrow(db, q, kLogPrefix);
  // Relay outputs are zones only while the relay controller is in use.
  const bool showRelays = gSettings.EnableUSBRelayController();
  std::vector<TXmlAttrs> zones;
  for (; !q.Eof(); q.Next()) {
    const std::string name = q.FieldByName("zonename").AsString();
    if (!showRelays && name.compare(0, 9, "USB Relay") == 0) continue;
    zones.push_back({{"ZONEID", q.FieldByName("zoneid").AsString()},
                     {"ZONENAME", name},
                     {"ENABLED", q.FieldByName("enabled").AsBoolean() ? "True" : "False"},
                     {"SIPCODE", q.FieldByName("sipcode").AsString()}});
  }
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(zones.size()));
  for (const auto& z : zones) out.AddItem("ZONE", z);
  reply = out.Text();
}

void TZoneManagerFunctions::ListZonesNoUSBRelay(const TRequestReader& request, std::string& reply,
                                                TThreadDB& db) {
  ListZones(request, reply, db);
}

void TZoneManagerFunctions::AddZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  // A new name is read as the windows read the field, without the blanks
  // around it, and so is the code: one typed " 55" could never be dialled.
  const std::string name(TrimSpaces(NameParam(request, 0)));
  const std::string code(TrimSpaces(request.Param(1)));
  WriteLog(kLogPrefix + "Adding zone: " + name);

  // The checks and the insert share one transaction so that two commands
  // adding the same name (start-up's sound-card zone and a window, say)
  // cannot both pass the check.
  reply = RunChange(db, kLogPrefix, "add zone: " + name, kZoneExists, "WARNING: Unable to add zone",
                    [&](TThreadDB& t) {
    RefuseBlankName(kZones, name, kZoneExists);
    // A zone an older build stored with blanks around its name is the same
    // zone.
    if (NameTaken(t, kZones, name)) {
      WriteLog(kLogPrefix + "Zone already exists");
      Refuse(kZoneExists, TranslatedText("strcnwzonealreadyexists"));
    }
    if (!code.empty()) {
      if (t.DBDuplicateCheck("zone", "sipcode", code))
        Refuse(kSipCodeOtherZone, kSipCodeOtherZoneText, "ERROR");
      if (t.DBDuplicateCheck("notification", "sipcode", code))
        Refuse(kSipCodeTaken, kSipCodeNotificationText, "ERROR");
    }
    TQuery ins("insert into zone(zonename,enabled,sipcode) values (:zonename,true,:sipcode);");
    ins.Bind("zonename", name);
    ins.Bind("sipcode", code);
    WriteInChange(t, ins);
  }).status;
}

// A window names the zone by its ZONEID too (see RowToChange); a console by
// its name alone.
void TZoneManagerFunctions::DeleteZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  const std::string idText = request.ParamByName("ZONEID");
  WriteLog(kLogPrefix + "Deleting zone: " + name);

  // The zone's bells and outputs go with it, all or nothing. Rows of other
  // tables that name the zone (Cisco phone zones, PCM zone codes,
  // notification steps) are left for their own editors.
  reply = RunChange(db, kLogPrefix, "delete zone: " + name, kZoneNotFound, "WARNING: Unable to delete zone",
                    [&](TThreadDB& t) {
    int64_t id = 0;
    try {
      id = RowToChange(t, kZones, idText, name, kZoneNotFound, "WARNING: Zone not found");
    } catch (const TCommandRefusal&) {
      WriteLog(kLogPrefix + "Zone not found");
      throw;
    }
    for (const char* sql : {"delete from scheduleitem where zoneid=:zoneid;",
                            "delete from zoneplayer where zoneid=:zoneid;",
                            "delete from zone where zoneid=:zoneid;"}) {
      TQuery del(sql);
      del.Bind("zoneid", id);
      WriteInChange(t, del);
    }
  }).status;
  RegenerateBellScheduleAfterChange();
}

void TZoneManagerFunctions::RenameZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = NameParam(request, 0);
  const std::string newName(TrimSpaces(NameParam(request, 1)));
  const std::string code(TrimSpaces(request.Param(2)));
  const std::string idText = request.ParamByName("ZONEID");
  WriteLog(kLogPrefix + "Renaming zone " + oldName + " to " + newName);

  bool zoneMissing = false;
  const TChangeAnswer answer =
      RunChange(db, kLogPrefix, "rename zone " + oldName + " to " + newName, kNewNameExists,
                "WARNING: Unable to rename zone", [&](TThreadDB& t) {
        RefuseBlankName(kZones, newName, kNewNameExists);
        int64_t id = 0;
        try {
          id = RowToChange(t, kZones, idText, oldName, kZoneNotFound, "WARNING: Zone not found");
        } catch (const TCommandRefusal&) {
          zoneMissing = true;
          throw;
        }
        // The zone's own name, padded by an older build, is no other zone's.
        if (NameTaken(t, kZones, newName, id))
          Refuse(kNewNameExists, TranslatedText("strcnwzonealreadyexistsnew"));
        if (!code.empty()) {
          TQuery q("select sipcode from zone where zoneid<>:zoneid and sipcode=:sipcode;");
          q.Bind("zoneid", id);
          q.Bind("sipcode", code);
          ReadInChange(t, q);
          if (!q.Eof()) Refuse(kSipCodeTaken, kSipCodeOtherZoneText, "ERROR");
          if (t.DBDuplicateCheck("notification", "sipcode", code))
            Refuse(kSipCodeTaken, kSipCodeNotificationText, "ERROR");
        }
        // An empty code clears the zone's code.
        TQuery upd("update zone set zonename=:newname,sipcode=:sipcode where zoneid=:zoneid;");
        upd.Bind("newname", newName);
        upd.Bind("sipcode", code);
        upd.Bind("zoneid", id);
        WriteInChange(t, upd);
      });
  reply = answer.status;
  if (answer.made || zoneMissing) RegenerateBellScheduleAfterChange();
}

void TZoneManagerFunctions::GetZone(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  TQuery q("select sipcode from zone where zonename=:zonename;");
  q.Bind("zonename", NameParam(request, 0));
  ReadOrThrow(db, q, kLogPrefix);
  const std::string code = q.Eof() ? std::string() : q.FieldByName("sipcode").AsString();
  reply = TResponseBuilder().AddItem("ZONE", {{"SIPCODE", code}}).Text();
}

void TZoneManagerFunctions::GetZoneDeviceTypes(const TRequestReader& request, std::string& reply,
                                               TThreadDB& db) {
  request.RequireParameters();
  int mcast = 0, sip = 0, da = 0;
  if (const auto players = ZonePlayers(db, NameParam(request, 0))) {
    for (const std::string& player : *players) {
      if (HasPrefixAndMore(player, "MCAST:")) ++mcast;
      if (HasPrefixAndMore(player, "SIP:")) ++sip;
      if (HasPrefixAndMore(player, "DGA:")) ++da;
    }
  }
  reply = TResponseBuilder()
              .AddItem("DEVICES", {{"MCASTCNT", std::to_string(mcast)},
                                   {"SIPCNT", std::to_string(sip)},
                                   {"DACNT", std::to_string(da)}})
              .Text();
}

void TZoneManagerFunctions::ListZoneDevices(const TRequestReader& request, std::string& reply,
                                            TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  const auto players = ZonePlayers(db, name);
  if (!players) {
    reply = StatusError(kZoneOrCiscoZoneNotFound, NotFoundText(name));
    return;
  }
  TResponseBuilder out;
  out.AddCount(static_cast<long long>(players->size()));
  for (const auto& p : *players) out.AddItem("ZONE", {{"PLAYERNAME", p}});
  reply = out.Text();
}

void TZoneManagerFunctions::ListAvailableDevices(const TRequestReader& request, std::string& reply,
                                                 TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  const auto assigned = ZonePlayers(db, name);
  if (!assigned) {
    reply = StatusError(kZoneOrCiscoZoneNotFound, NotFoundText(name));
    return;
  }

  std::vector<std::string> candidates;
  auto addColumn = [&](const std::string& sql, std::string_view field, const std::string& prefix) {
    TQuery c(sql);
    ReadOrThrow(db, c, kLogPrefix);
    for (const std::string& v : Column(c, field)) candidates.push_back(prefix + v);
  };
  if (gSettings.EnableBarix()) addColumn("select name from barix;", "name", "");
  if (gSettings.EnablePCClients()) addColumn("select clientname from pcclient;", "clientname", "");
  if (gSettings.EnableNetworkAudio())
    for (std::string& player : PlayerServiceNames()) candidates.push_back(std::move(player));
  if (gSettings.EnableMultiCast()) addColumn("select multicastname from multicast;", "multicastname", "MCAST:");
  if (gSettings.EnableCisco()) addColumn("select zonename from ciscozone;", "zonename", "CISCO:");

  // Assignment to other zones does not matter: one output may serve many.
  std::set<std::string> seen(assigned->begin(), assigned->end());
  std::vector<std::string> available;
  for (const std::string& c : candidates)
    if (seen.insert(c).second) available.push_back(c);

  TResponseBuilder out;
  AddPlayerList(out, "ACTIVECOUNT", "ACTIVEDEVICE", *assigned);
  AddPlayerList(out, "AVAILABLECOUNT", "AVAILABLEDEVICE", available);
  reply = out.Text();
}

void TZoneManagerFunctions::UpdateAvailableDevices(const TRequestReader& request, std::string& reply,
                                                   TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  WriteLog(kLogPrefix + "Updating zone devices: " + name);
  const std::vector<std::string> wanted = AssignedNames(request);

  const TChangeAnswer answer = RunChange(db, kLogPrefix, "update zone devices: " + name, kZoneOrCiscoZoneNotFound,
                                         "WARNING: Unable to update zone devices", [&](TThreadDB& t) {
    const std::optional<int64_t> id = ZoneIdInChange(t, name);
    if (!id) Refuse(kZoneOrCiscoZoneNotFound, NotFoundText(name));
    TQuery cur("select playername from zoneplayer where zoneid=:zoneid;");
    cur.Bind("zoneid", *id);
    ReadInChange(t, cur);
    MakeListExactly(
        cur, "playername", wanted,
        [&](TQuery& row) {
          TQuery del("delete from zoneplayer where zoneid=:zoneid and playername=:curplayer;");
          del.Bind("zoneid", *id);
          del.Bind("curplayer", row.FieldByName("playername").AsString());
          WriteInChange(t, del);
        },
        [&](const std::string& player) {
          TQuery ins("insert into zoneplayer(zoneid,playername) values (:zoneid,:device);");
          ins.Bind("zoneid", *id);
          ins.Bind("device", player);
          WriteInChange(t, ins);
          return true;
        });
  });
  reply = answer.status;
  if (answer.made) RegenerateBellScheduleAfterChange();
}

void TZoneManagerFunctions::ListAvailablePhones(const TRequestReader& request, std::string& reply,
                                                TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  TQuery z = CiscoZoneIdQuery(name);
  ReadOrThrow(db, z, kLogPrefix);
  const std::optional<int64_t> id = FirstId(z, "ciscozoneid");
  if (!id) {
    reply = StatusError(kZoneOrCiscoZoneNotFound, NotFoundText(name));
    return;
  }
  TQuery q(
      "select phonename from ciscophonezone cpz,ciscophone cp where cpz.ciscozoneid=:ciscozoneid "
      "and cp.ciscophoneid=cpz.ciscophoneid order by phonename;");
  q.Bind("ciscozoneid", *id);
  ReadOrThrow(db, q, kLogPrefix);
  const std::vector<std::string> assigned = Column(q, "phonename");

  TResponseBuilder out;
  AddPlayerList(out, "ACTIVECOUNT", "ACTIVEDEVICE", assigned);
  if (gSettings.EnableCisco()) {
    TQuery all("select phonename from ciscophone order by ciscophoneid;");
    ReadOrThrow(db, all, kLogPrefix);
    const std::set<std::string> assignedSet(assigned.begin(), assigned.end());
    std::vector<std::string> available;
    for (const std::string& phone : Column(all, "phonename"))
      if (!assignedSet.count(phone)) available.push_back(phone);
    AddPlayerList(out, "AVAILABLECOUNT", "AVAILABLEDEVICE", available);
  }
  reply = out.Text();
}

void TZoneManagerFunctions::UpdateAvailablePhones(const TRequestReader& request, std::string& reply,
                                                  TThreadDB& db) {
  request.RequireParameters();
  const std::string name = NameParam(request, 0);
  WriteLog(kLogPrefix + "Updating zone devices: " + name);
  const std::vector<std::string> wanted = AssignedNames(request);

  reply = RunChange(db, kLogPrefix, "update zone devices: " + name, kZoneOrCiscoZoneNotFound,
                    "WARNING: Unable to update zone devices", [&](TThreadDB& t) {
    TQuery z = CiscoZoneIdQuery(name);
    ReadInChange(t, z);
    const std::optional<int64_t> id = FirstId(z, "ciscozoneid");
    if (!id) Refuse(kZoneOrCiscoZoneNotFound, NotFoundText(name));
    TQuery cur(
        "select cp.phonename phonename,cpz.ciscophoneid ciscophoneid from ciscophonezone cpz,ciscophone cp "
        "where cpz.ciscozoneid=:ciscozoneid and cp.ciscophoneid=cpz.ciscophoneid;");
    cur.Bind("ciscozoneid", *id);
    ReadInChange(t, cur);
    MakeListExactly(
        cur, "phonename", wanted,
        [&](TQuery& row) {
          // Only this Cisco zone's row goes; the phone stays in its other zones.
          TQuery del("delete from ciscophonezone where ciscozoneid=:ciscozoneid and ciscophoneid=:ciscophoneid;");
          del.Bind("ciscozoneid", *id);
          del.Bind("ciscophoneid", row.FieldByName("ciscophoneid").AsInteger());
          WriteInChange(t, del);
        },
        [&](const std::string& phone) {
          TQuery p("select ciscophoneid from ciscophone where phonename=:phonename;");
          p.Bind("phonename", phone);
          ReadInChange(t, p);
          const std::optional<int64_t> phoneId = FirstId(p, "ciscophoneid");
          // A name no phone has would leave a row pointing at no phone.
          if (!phoneId) return false;
          TQuery ins("insert into ciscophonezone(ciscozoneid,ciscophoneid) values (:ciscozoneid,:device);");
          ins.Bind("ciscozoneid", *id);
          ins.Bind("device", *phoneId);
          WriteInChange(t, ins);
          return true;
        });
  }).status;
}

// ---------------------------------------------------------------------------
// PCM paging zones

namespace {

constexpr long long kPCMErrZone = -2011;
constexpr long long kPCMErrSettings = -1101;
const char* const kPCMMsgZoneId = "WARNING: Unable to parse zone ID";
const char* const kPCMMsgZoneCount = "WARNING: Invalid zone count";
const char* const kPCMMsgCountText = "Invalid PCM Zone Count";
const char* const kPCMMsgCountRange = "Invalid number of zones.  Zone count should be between 1 and 99";

// ZONECOUNT and the entries after PARAMETERS (the root's fourth child on).
// Every entry must be there before anything is stored or dialled; nullopt
// when ZONECOUNT is not a count.
std::optional<std::vector<TPCMZoneRec>> PCMEntries(const TRequestReader& request, bool withNotes) {
  if (!request.HasParameters()) return std::nullopt;
  long long count = 0;
  if (!TryParseInt(request.Param(0), count) || count < 0) return std::nullopt;
  const std::vector<TXmlElementView> children = request.Root().Children();
  const std::size_t present = children.size() > 3 ? children.size() - 3 : 0;
  if (static_cast<unsigned long long>(count) > present)
    throw EXmlRequestError("ZONECOUNT is " + request.Param(0) + " but only " + std::to_string(present) +
                           " entries follow");
  std::vector<TPCMZoneRec> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const TXmlElementView e = children[3 + static_cast<std::size_t>(i)];
    if (withNotes)
      entries.push_back({e.Attr(0), e.Attr(1)});
    else
      entries.push_back({e.Attr(0), ""});
  }
  return entries;
}

// Zone ids and codes go into the unit's dial string, where anything but
// digits has a meaning of its own.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Hands the dial string to the SIP destination manager and waits until it
// has taken the call; the outcome of the call itself is not waited for.
// Both waits are bounded: a manager that stops taking requests (switched
// off meanwhile, or stuck) must not hold the command, or the lock every
// other SIP requester takes, for ever. The reply, success or the refusal.
std::string HandOffToPCMUnit(const std::string& dial) {
  const std::shared_ptr<TSIPDestRequestFields> manager = SIPDestManager();
  if (!manager) {
    WriteLog(kLogPrefix + "Unable to send to the PCM unit: SIP destinations are not enabled");
    return StatusError(kPCMErrSIPDest, kPCMMsgSIPDestOff);
  }
  const TServerSettings::Values s = gSettings.Snapshot();
  // The manager drops a request without an extension as taken: the unit
  // would never be called, yet the command would answer success.
  if (s.PCMTrunkExt.empty()) return StatusError(kPCMErrSIPDest, kPCMMsgNoTrunk);
  TSIPDestCallRequest request;
  request.sendzone = dial;
  request.sendextension = s.PCMTrunkExt;
  request.sendsoundfile = "test.wav";
  request.playincomingaudio = s.PCMSpeakers;

  const std::shared_ptr<TClock> clock = GetClock();
  const TClock::mono_point deadline = clock->MonoNow() + kPCMHandOffLimit;
  const auto notTaken = [&] {
    WriteLog(kLogPrefix + "The SIP destination manager did not take the call to the PCM unit");
    return StatusError(kPCMErrSIPDest, kPCMMsgNotTaken);
  };
  std::unique_lock<std::mutex> handOff(SIPDestRequestLock, std::defer_lock);
  while (!handOff.try_lock()) {
    if (clock->MonoNow() >= deadline) return notTaken();
    clock->SleepFor(std::chrono::milliseconds(20), TStopWhen::Never());
  }
  const TSIPDestRequestFields::TTicket ticket = manager->RequestCall(request);
  if (ticket == 0) return notTaken();
  while (!manager->Taken(ticket)) {
    if (clock->MonoNow() >= deadline) {
      if (manager->WithdrawRequest(ticket)) return notTaken();
      break;  // taken just now
    }
    clock->SleepFor(std::chrono::milliseconds(30), TStopWhen::Never());
  }
  return StatusOK();
}

}  // namespace

void TZoneManagerFunctions::GetPCMZoneCodeList(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  if (!request.HasParameters()) {
    reply = StatusError(kPCMErrZone, kPCMMsgZoneId);
    return;
  }
  const std::string zone = request.Param(0);
  TResponseBuilder out;
  if (zone.empty()) {
    reply = out.AddCount(0).Text();
    return;
  }
  WriteLog(kLogPrefix + "Listing Zone Codes");
  TQuery q("select zonecode,zonenotes from pcmzonecode where zoneid=:zoneid;");
  q.Bind("zoneid", zone);
  ReadOrThrow(db, q, kLogPrefix);
  std::vector<TXmlAttrs> rows;
  for (; !q.Eof(); q.Next())
    rows.push_back({{"ZONECODE", q.FieldByName("zonecode").AsString()}, {"NOTE", q.FieldByName("zonenotes").AsString()}});
  out.AddCount(static_cast<long long>(rows.size()));
  for (const TXmlAttrs& r : rows) out.AddItem("DEVICE", r);
  reply = out.Text();
}

void TZoneManagerFunctions::UpdatePCMZones(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  const std::optional<std::vector<TPCMZoneRec>> entries = PCMEntries(request, true);
  if (!entries) {
    reply = StatusError(kPCMErrZone, kPCMMsgZoneCount);
    return;
  }
  const std::string zone = request.Param(1);
  // One change: the zone's old codes are never lost without the new ones.
  reply = RunChange(db, kLogPrefix, "update PCM zone codes: " + zone, [&](TThreadDB& t) {
            TQuery del("delete from pcmzonecode where zoneid=:zoneid");
            del.Bind("zoneid", zone);
            WriteInChange(t, del);
            for (const TPCMZoneRec& e : *entries) {
              TQuery ins("insert into pcmzonecode(zonecode,zonenotes,zoneid) values (:zonecode,:note,:zoneid)");
              ins.Bind("zonecode", e.zonecode);
              ins.Bind("note", e.note);
              ins.Bind("zoneid", zone);
              WriteInChange(t, ins);
            }
          }).status;
}

void TZoneManagerFunctions::UploadToPCM(const TRequestReader& request, std::string& reply, TThreadDB&) {
  const std::optional<std::vector<TPCMZoneRec>> entries = PCMEntries(request, false);
  if (!entries) {
    reply = StatusError(kPCMErrZone, kPCMMsgZoneCount);
    return;
  }
  if (!AllDigits(request.Param(1))) {
    reply = StatusError(kPCMErrZone, kPCMMsgZoneId);
    return;
  }
  for (const TPCMZoneRec& e : *entries)
    if (!AllDigits(e.zonecode)) {
      reply = StatusError(kPCMErrZone, kPCMMsgZoneCode);
      return;
    }
  // Zone 05 with the codes 12 and 7 dials *05127#--.
  std::string dial = "*" + request.Param(1);
  for (const TPCMZoneRec& e : *entries) dial += e.zonecode;
  dial += "#--";
  reply = HandOffToPCMUnit(dial);
}

void TZoneManagerFunctions::DefaultPCMZone(const TRequestReader& request, std::string& reply, TThreadDB&) {
  if (!request.HasParameters()) {
    reply = StatusError(kPCMErrZone, kPCMMsgZoneId);
    return;
  }
  if (!AllDigits(request.Param(0))) {
    reply = StatusError(kPCMErrZone, kPCMMsgZoneId);
    return;
  }
  reply = HandOffToPCMUnit("*" + request.Param(0) + "#--");
}

void TZoneManagerFunctions::UpdatePCMZoneSettings(const TRequestReader& request, std::string& reply, TThreadDB&) {
  long long count = 0;
  if (!request.HasParameters() || !TryParseInt(request.Param(0), count)) {
    WriteLog(kPCMMsgCountText);
    reply = StatusError(kPCMErrSettings, kPCMMsgCountText);
    return;
  }
  if (count < 1 || count > 99) {
    WriteLog(kPCMMsgCountRange);
    reply = StatusError(kPCMErrSettings, kPCMMsgCountRange);
    return;
  }
  // Checked before anything is set, so a bad switch leaves all three as they were.
  bool speakers = false;
  if (!TryTextToBool(request.Param(2), speakers))
    throw EXmlRequestError("'" + request.Param(2).substr(0, 40) + "' is not a valid boolean value");
  const std::string trunk = request.Param(1);
  gSettings.Update([&](TServerSettings::Values& v) {
    v.PCMZoneCount = static_cast<int>(count);
    v.PCMTrunkExt = trunk;
    v.PCMSpeakers = speakers;
  });
  SaveServerSettings();
  reply = StatusOK();
}
