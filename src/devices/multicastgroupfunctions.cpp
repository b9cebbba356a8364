/*
 * Manages the multicast table and sends a test sound to one of its groups. The handlers at the end
 * of the code are reached through kMulticastGroupCommands; reads go through RunRead, while add,
 * edit and remove run inside RunChange, so their checks and writes share one transaction. Zones
 * refer to a group by the text "MCAST:" plus its name, so edit and remove also have to change the
 * zoneplayer table. The test sender is the one piece of shared state: it sits in gTestThread and
 * is swapped there by ReplaceTestThread.
 */
#include "devices/multicastgroupfunctions.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/addresstext.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "playback/multicastsendthread.h"
#include "platform/platformlog.h"
#include "platform/sharedref.h"

namespace {

// Not named after the file: look for this text to find the log lines of these commands.
const std::string kLogPrefix = "DeviceManagerFunctions: ";

// Holds the sender of the last group test, or nothing. Get hands out a shared pointer, so a sender
// that is swapped out meanwhile stays alive for whoever is still using it.
TSharedRef<TMultiCastSendThread> gTestThread;

// A number of a request as the table stores it: whole, decimal, in range.
std::optional<int32_t> ParseInt32(const std::string& text) {
  // Parsed into the wider type first, so that a number out of range is refused instead of being
  // cut by the cast: 2147483647 passes, 2147483648 gives nullopt.
  long long v = 0;
  if (!TryParseInt(text, v)) return std::nullopt;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// What add and edit have in common. The name is not part of it, because edit carries two names and
// add one.
struct TGroupValues {
  std::string ipaddress;
  std::string interfaceip;
  int32_t port = 0;
  int32_t ttl = 0;
  int32_t type = 0;
  int32_t channel = 0;
};

// Reads address, interface, port, TTL, type and channel from the parameters
// starting at `first`; on a bad number leaves its error status in reply.
std::optional<TGroupValues> ReadGroupValues(const TRequestReader& request, std::size_t first, std::string& reply) {
  TGroupValues v;
  // Add passes 1 for first, edit passes 2, the number of names ahead of the values. For an add the
  // address is parameter 1, the interface 2, and the port, TTL, type and channel are 3 to 6.
  v.ipaddress = EscapeQuotes(std::string(TrimSpaces(request.Param(first))));
  v.interfaceip = EscapeQuotes(std::string(TrimSpaces(request.Param(first + 1))));
  // The order of this table is the order of the parameters: each entry consumes the next one.
  // Moving a row would store a value in the wrong field and report the wrong message.
  const struct {
    int32_t* field;
    std::string_view message;
  } numbers[] = {
      {&v.port, kMulticastMsgPort},
      {&v.ttl, kMulticastMsgTTL},
      {&v.type, kMulticastMsgType},
      {&v.channel, kMulticastMsgChannel},
  };
  std::size_t i = first + 2;
  for (const auto& n : numbers) {
    const std::optional<int32_t> parsed = ParseInt32(request.Param(i++));
    // The first bad number ends the reading, so reply names that one even if later ones are bad
    // too. Callers return on nullopt before any change is begun.
    if (!parsed) {
      reply = StatusError(kMulticastErrValue, n.message);
      return std::nullopt;
    }
    *n.field = *parsed;
  }
  return v;
}

// Binds the six values under the names that both the insert and the update use, so a renamed
// placeholder has to be changed in both statements and here.
void BindGroupValues(TQuery& q, const TGroupValues& v) {
  q.Bind("ipaddress", v.ipaddress);
  q.Bind("interfaceip", v.interfaceip);
  q.Bind("multicastport", v.port);
  q.Bind("ttl", v.ttl);
  q.Bind("multicasttype", v.type);
  q.Bind("polycomchannel", v.channel);
}

// Runs a read; false leaves the database error status in reply.
bool RunRead(TThreadDB& db, TQuery& q, std::string& reply) {
  // On false the caller must return at once, since the status in reply is already its answer.
  if (db.DBRunQuery(q)) return true;
  reply = StatusError(kMulticastErrQuery, kMulticastMsgQuery);
  return false;
}

// A get reply: one CLIENT from the first row, or none.
std::string GetReply(TQuery& q, std::initializer_list<std::pair<const char*, const char*>> fields) {
  // Pairs each attribute with the column that fills it, so the columns given must be in the
  // caller's select list. An empty result is no error: the reply then carries no CLIENT.
  TResponseBuilder b;
  if (!q.Eof()) {
    TXmlAttrs attrs;
    for (const auto& [attr, column] : fields) attrs.emplace_back(attr, q.FieldByName(column).AsString());
    b.AddItem("CLIENT", attrs);
  }
  return b.Text();
}

// Groups are named as the windows read the field, without the blanks around
// the name: a group an older build stored padded is found by its bare name
// and gets no bare twin.
constexpr TNamedTable kGroupNames{"multicast", "multicastid", "multicastname", "Multicast group"};

// Inside an add's or edit's change: a new name of blanks, or one another
// group holds, is refused.
void RefuseNewName(TThreadDB& t, const std::string& name, std::optional<int64_t> self) {
  // For an edit, self is the id of the group being changed, so keeping its own name is not taken
  // for a duplicate. An add passes nullopt and is compared with all groups.
  RefuseBlankName(kGroupNames, name, kMulticastErrValue);
  RefuseTakenName(t, kGroupNames, name, kMulticastErrValue, kMulticastMsgDuplicate, self);
}

// Stops the previous test sender and waits for it outside the lock, so a
// stop command on another thread is never held up by the join.
void ReplaceTestThread(std::shared_ptr<TMultiCastSendThread> next) {
  // The exchange comes first: readers of gTestThread already see the new sender while this call
  // waits for the old one. With nullptr it simply ends the current test.
  if (const std::shared_ptr<TMultiCastSendThread> old = gTestThread.Exchange(std::move(next))) {
    old->SetStopped();
    old->TerminateAndWait();
  }
}

}  // namespace

void ListMulticastGroups(const TRequestReader&, std::string& reply, TThreadDB& db) {
  TQuery q("SELECT multicastname,ipaddress,polycomchannel,multicastid from multicast order by multicastname;");
  if (!RunRead(db, q, reply)) return;
  TResponseBuilder b;
  b.AddCount(q.RecordCount());
  for (q.First(); !q.Eof(); q.Next()) {
    b.AddItem("CLIENT", {{"MULTICASTNAME", q.FieldByName("multicastname").AsString()},
                         {"IPADDRESS", q.FieldByName("ipaddress").AsString()},
                         {"POLYCOMCHANNEL", q.FieldByName("polycomchannel").AsString()},
                         {"MULTICASTID", q.FieldByName("multicastid").AsString()}});
  }
  reply = b.Text();
}

void GetMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  TQuery q("SELECT ipaddress,multicastport,interfaceip,ttl from multicast where multicastname=:multicastname;");
  q.Bind("multicastname", request.Param(0));
  if (!RunRead(db, q, reply)) return;
  reply = GetReply(q, {{"IPADDRESS", "ipaddress"},
                       {"MULTICASTPORT", "multicastport"},
                       {"INTERFACEIP", "interfaceip"},
                       {"TTL", "ttl"}});
}

void GetMulticastGroupID(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  long long id = 0;
  // A malformed id is logged and replaced by 0, and the query still runs. The caller gets the
  // result for id 0 rather than an error status.
  if (!TryParseInt(request.Param(0), id)) {
    WriteLog("Invalid multicast ID");
    id = 0;
  }
  TQuery q(
      "SELECT ipaddress,multicastport,interfaceip,ttl,multicasttype,polycomchannel from multicast where "
      "multicastid=:multicastid;");
  q.Bind("multicastid", id);
  if (!RunRead(db, q, reply)) return;
  reply = GetReply(q, {{"IPADDRESS", "ipaddress"},
                       {"MULTICASTPORT", "multicastport"},
                       {"INTERFACEIP", "interfaceip"},
                       {"TTL", "ttl"},
                       {"MULTICASTTYPE", "multicasttype"},
                       {"POLYCOMCHANNEL", "polycomchannel"}});
}

void AddMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = EscapeQuotes(std::string(TrimSpaces(request.Param(0))));
  // The numbers are checked before RunChange, so a bad value costs no transaction and its message
  // stays in reply.
  const std::optional<TGroupValues> v = ReadGroupValues(request, 1, reply);
  if (!v) return;
  WriteLog(kLogPrefix + "Adding Multicast Group: " + CutForLog(name) + " : " + CutForLog(v->ipaddress));

  // The check and the insert share one transaction, so two adds of one
  // name cannot both pass the check.
  reply = RunChange(db, kLogPrefix, "add Multicast Group: " + CutForLog(name), kMulticastErrValue,
                    kMulticastMsgAddFailed, [&](TThreadDB& t) {
                      // Must precede the insert: a refused name has to end the change before
                      // anything is written.
                      RefuseNewName(t, name, std::nullopt);
                      TQuery q(
                          "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
                          "polycomchannel) values (:multicastname,:ipaddress,:interfaceip,:multicastport,:ttl,"
                          ":multicasttype,:polycomchannel);");
                      q.Bind("multicastname", name);
                      BindGroupValues(q, *v);
                      WriteInChange(t, q);
                    })
              .status;
}

void EditMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  // The old name is not trimmed here, in contrast to the new one. NamedRow finds the row, and the
  // code below goes on with the id and name stored in it.
  const std::string oldName = EscapeQuotes(request.Param(0));
  const std::string newName = EscapeQuotes(std::string(TrimSpaces(request.Param(1))));
  const std::optional<TGroupValues> v = ReadGroupValues(request, 2, reply);
  if (!v) return;
  WriteLog(kLogPrefix + "Editing Multicast Group: " + CutForLog(newName) + " : " + CutForLog(v->ipaddress));

  reply = RunChange(db, kLogPrefix, "edit Multicast Group: " + CutForLog(oldName), kMulticastErrValue,
                    kMulticastMsgEditFailed, [&](TThreadDB& t) {
                      // A group removed meanwhile is refused, not "edited".
                      const std::optional<TNamedRow> group = NamedRow(t, kGroupNames, oldName);
                      // The lines below read group without another test, so they depend on Refuse
                      // not returning.
                      if (!group) Refuse(kMulticastErrValue, kMulticastMsgNotFound);
                      RefuseNewName(t, newName, group->id);
                      // The row is addressed by id, not by name, because the name itself may
                      // change in this statement. Hence also the separate placeholder for the new
                      // name.
                      TQuery q(
                          "update multicast set multicastname=:newmulticastname,ipaddress=:ipaddress,"
                          "interfaceip=:interfaceip,multicastport=:multicastport,ttl=:ttl,"
                          "multicasttype=:multicasttype,polycomchannel=:polycomchannel "
                          "where multicastid=:multicastid;");
                      q.Bind("newmulticastname", newName);
                      q.Bind("multicastid", group->id);
                      BindGroupValues(q, *v);
                      WriteInChange(t, q);
                      // Leaves only the lambda, so the update above still completes as part of the
                      // change. The comparison uses the stored name, not the one sent: a group
                      // stored as " Hall" and saved as "Hall" counts as renamed, and its zone
                      // entries move from "MCAST: Hall" to "MCAST:Hall".
                      if (newName == group->name) return;
                      // Zones name the group by its name: left under the old
                      // one, they would stop reaching it.
                      TQuery p("update zoneplayer set playername=:newplayername where playername=:oldplayername;");
                      p.Bind("newplayername", "MCAST:" + newName);
                      p.Bind("oldplayername", "MCAST:" + group->name);
                      WriteInChange(t, p);
                    })
              .status;
}

void RemoveMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = EscapeQuotes(request.Param(0));
  WriteLog(kLogPrefix + "Removing Multicast Group: " + CutForLog(name));
  // The group and the zones' players of it go together or not at all.
  reply = RunChange(db, kLogPrefix, "remove Multicast Group: " + CutForLog(name), kMulticastErrValue,
                    kMulticastMsgRemoveFailed, [&](TThreadDB& t) {
                      const std::optional<TNamedRow> group = NamedRow(t, kGroupNames, name);
                      // A missing group is no error here: the delete below still runs and clears
                      // entries that zones hold under that name.
                      if (group) {
                        TQuery q("delete from multicast where multicastid=:multicastid;");
                        q.Bind("multicastid", group->id);
                        WriteInChange(t, q);
                      }
                      TQuery p("delete from zoneplayer where playername=:multicastname");
                      // Prefers the stored name, since the zone entries are matched by exact text
                      // and the name sent may differ from it in its blanks.
                      p.Bind("multicastname", "MCAST:" + (group ? group->name : name));
                      WriteInChange(t, p);
                    })
              .status;
}

void ToggleMulticast(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  // Only the exact text "TRUE" enables multicast; anything else, "true" included, disables it.
  if (request.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + "Multicast enabled");
    gSettings.SetEnableMultiCast(true);
    gZonesVisible = true;
  } else {
    WriteLog(kLogPrefix + "Multicast disabled");
    // Zones stay visible while at least one of the other outputs is on. Multicast is not in the
    // list, as it is being switched off here.
    gZonesVisible = gSettings.EnableNetworkAudio() || gSettings.EnableBarix() || gSettings.EnablePCClients() ||
                    gSettings.EnableUSBRelayController() || gSettings.EnablePhone() || gSettings.EnableSIPDest();
    gSettings.SetEnableMultiCast(false);
  }
  // Saved after both branches have set the value, so the stored settings match the running ones.
  SaveServerSettings();
  reply = StatusOK();
}

void TestMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  // Checked before the running test is touched, so a refused file leaves that test playing.
  const std::optional<std::string> audiofile = DeviceTestSoundFile(request.Param(1));
  if (!audiofile) {
    reply = DeviceTestFileRefusedReply();
    return;
  }
  // Ends the previous test and waits for it before the group is read. Two tests therefore do not
  // overlap, and the old one is over even if the group turns out to be missing.
  ReplaceTestThread(nullptr);

  TQuery q(
      "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast where "
      "multicastname=:multicastname");
  q.Bind("multicastname", name);
  if (!RunRead(db, q, reply)) return;
  if (q.Eof()) {
    // A test of a group that is not there would only send to nowhere.
    WriteLog(kLogPrefix + "Multicast group not found: " + name);
    reply = StatusError(kMulticastErrValue, kMulticastMsgNotFound);
    return;
  }
  const std::string ip = q.FieldByName("ipaddress").AsString();
  const std::string interfaceip = q.FieldByName("interfaceip").AsString();
  const auto port = static_cast<int>(q.FieldByName("multicastport").AsInteger());
  const auto ttl = static_cast<int>(q.FieldByName("ttl").AsInteger());
  const auto channel = static_cast<int>(q.FieldByName("polycomchannel").AsInteger());

  std::shared_ptr<TMultiCastSendThread> t =
      TMultiCastSendThread::CreateIt(ip, port, interfaceip, ttl, gPCMFormat44k(), gULawFormat8k(), *audiofile, false,
                                     channel, TPCMAudioFormat::g711u);
  // Goes through the same exchange again because another test command may have stored its sender
  // since the first call; that one is then stopped rather than lost.
  ReplaceTestThread(std::move(t));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StopMulticastTest(const TRequestReader&, std::string&, TThreadDB&) {
  // The local pointer keeps the sender alive during the check. The stop is only signalled: nothing
  // is waited for, and the object stays in gTestThread until the next test or
  // FreeMulticastTestThread.
  const std::shared_ptr<TMultiCastSendThread> test = gTestThread.Get();
  if (test && !test->finished()) test->SetStopped();
}

// May return null, before the first test and after the sender was freed.
std::shared_ptr<TMultiCastSendThread> MulticastTestThread() { return gTestThread.Get(); }

// Returns only once the sender has ended, because the replacement joins it.
void FreeMulticastTestThread() { ReplaceTestThread(nullptr); }

// The size is fixed by kMulticastGroupCommandCount, which has to change together with the entries:
// too many do not compile, while too few leave empty entries at the end.
const TMulticastGroupCommand kMulticastGroupCommands[kMulticastGroupCommandCount] = {
    {"LISTMULTICASTGROUPS", &ListMulticastGroups},
    {"GETMULTICASTGROUP", &GetMulticastGroup},
    {"GETMULTICASTGROUPID", &GetMulticastGroupID},
    {"ADDMULTICASTGROUP", &AddMulticastGroup},
    {"EDITMULTICASTGROUP", &EditMulticastGroup},
    {"REMOVEMULTICASTGROUP", &RemoveMulticastGroup},
    {"TOGGLEMULTICAST", &ToggleMulticast},
    {"TESTMULTICASTGROUP", &TestMulticastGroup},
    {"STOPMULTICASTTEST", &StopMulticastTest},
};
