/*
 * Answers the PAGING requests of one station: a command name is looked up in a table of member
 * pointers, and the handler found there builds the whole reply text. The handlers share no state
 * of their own. They work on the global settings, the database of the calling thread and, for a
 * page, the running UDP relay. Wrong values a station can correct come back as an error status,
 * while malformed requests and database failures leave as exceptions.
 */
#include "servers/pagingfunctions.h"

#include <stdexcept>

#include "core/asciicase.h"
#include "core/commandsql.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/platformlog.h"
#include "platform/sqlitedb.h"
#include "servers/pagingudpserver.h"

namespace {

const std::string kLogPrefix = "PagingFunctions: ";

// Zone names a station may page at once; the zone table of a site holds far
// fewer, and the list is kept for the whole page.
constexpr long long kMaxPageZones = 1000;

std::string TrueFalse(bool b) { return b ? "True" : "False"; }

}  // namespace

// Maps each command name to its handler. A new command needs a row here and a member taking the
// same three arguments, since the router calls every entry the same way.
const TPagingFunctions::Entry TPagingFunctions::kCommands[] = {
    {"GETPAGINGCONFIGSETTINGS", &TPagingFunctions::GetPagingConfigCommand},
    {"PINGPAGINGSERVER", &TPagingFunctions::PingPagingServerCommand},
    {"SETPAGINGOPTIONS", &TPagingFunctions::SetPagingOptionsCommand},
    {"LISTZONES", &TPagingFunctions::ListZonesCommand},
    {"SENDPAGE", &TPagingFunctions::SendPageCommand},
    {"GETEMERGENCYALERTLIST", &TPagingFunctions::GetEmergencyAlertListCommand},
    {"GETEMERGENCYALERTICON", &TPagingFunctions::GetEmergencyAlertIconCommand},
};

const TPagingFunctions::Entry* TPagingFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessPagingCommand(const TRequestReader& request, std::string& reply, TThreadDB& db,
                          const std::string& station) {
  reply.clear();
  const TPagingFunctions::Entry* entry = TPagingFunctions::Find(request.CommandName());
  if (!entry) return;
  // A handler object lives for one request and carries only the station's address, so nothing is
  // kept between two commands.
  TPagingFunctions handlers(station);
  (handlers.*(entry->handler))(request, reply, db);
}

// The words are tried before the number: "TRUE" and "2" give true, "0" gives false, and "yes"
// throws.
bool PagingBoolParam(const std::string& text) {
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  long long n = 0;
  if (TryParseInt(text, n)) return n != 0;
  throw std::invalid_argument("'" + CutForLog(text) + "' is not a valid Boolean value");
}

void TPagingFunctions::GetPagingConfigCommand(const TRequestReader&, std::string& reply, TThreadDB&) {
  WriteLog("MainFunctions: Getting configuration from server");
  reply = XmlElement("REPLY", {{"OSTATUS", "0"}, {"ENABLENOTIFICATION", TrueFalse(gSettings.EnableNotificationOnPagingStation())}});
}

void TPagingFunctions::PingPagingServerCommand(const TRequestReader&, std::string& reply, TThreadDB&) {
  reply = StatusOK();
}

void TPagingFunctions::SetPagingOptionsCommand(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  // Both read before either is set: a bad second value changes nothing.
  const bool logging = PagingBoolParam(request.Param(0));
  const bool extended = PagingBoolParam(request.Param(1));
  // Any admitted station may switch the log off: the change is written
  // while the log still runs, with who asked for it.
  WriteLog(kLogPrefix + "Paging options from station " + station_ + ": logging " + TrueFalse(logging) +
           ", extended logging " + TrueFalse(extended) + ", intercom buffer size " + CutForLog(request.Param(2), 40));
  gSettings.SetEnableLogging(logging);
  gSettings.SetExtendedLogging(extended);
  ApplyLoggingSwitch();
  long long size = 0;
  // The size is checked after the logging switches have been applied, so an answer of
  // kPagingErrBufferSize does not undo them; it returns before the save below.
  if (!TryParseInt(request.Param(2), size) || size < kMinIntercomBufferSize || size > kMaxIntercomBufferSize) {
    reply = StatusError(kPagingErrBufferSize, kPagingMsgBufferSize);
    return;
  }
  gSettings.SetIntercomBufferSize(static_cast<int>(size));
  SaveServerSettings();
  reply = StatusOK();
}

void TPagingFunctions::ListZonesCommand(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Listing Zones");
  TQuery q("select zoneid,zonename,enabled from zone order by zonename;");
  ReadOrThrow(db, q, kLogPrefix);
  TResponseBuilder rows;
  long long n = 0;
  // The rows go into their own builder because their number is known only after the walk, yet the
  // count has to stand first in the reply. Disabled zones are listed too, marked False.
  for (; !q.Eof(); q.Next(), ++n)
    rows.AddItem("ZONE", {{"ZONEID", q.FieldByName("zoneid").AsString()},
                          {"ZONENAME", q.FieldByName("zonename").AsString()},
                          {"ENABLED", TrueFalse(q.FieldByName("enabled").AsInteger() != 0)}});
  reply = TResponseBuilder().AddCount(n).Text() + rows.Text();
}

void TPagingFunctions::GetEmergencyAlertListCommand(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Get Emergency Alert List");
  // Unlike the zone list, this one leaves disabled entries out, so a station is offered only
  // enabled notifications.
  TQuery q("select caption from notification where enabled=true order by caption");
  ReadOrThrow(db, q, kLogPrefix);
  TResponseBuilder rows;
  long long n = 0;
  for (; !q.Eof(); q.Next(), ++n) rows.AddItem("NOTIFICATION", {{"CAPTION", q.FieldByName("caption").AsString()}});
  reply = TResponseBuilder().AddCount(n).Text() + rows.Text();
}

void TPagingFunctions::GetEmergencyAlertIconCommand(const TRequestReader& request, std::string& reply,
                                                    TThreadDB& db) {
  request.RequireParameters();
  const std::string caption = request.Param(0);
  WriteLog(kLogPrefix + "Get Emergency Alert Icon: " + CutForLog(caption));
  TQuery q("select icon from notification where caption=:caption");
  q.Bind("caption", caption);
  ReadOrThrow(db, q, kLogPrefix);
  // An unknown caption is no error: the station gets a plain OK without an image.
  if (q.Eof()) {
    reply = StatusOK();
    return;
  }
  // An icon field of "fire.png" gives "IMAGE=fire.png". If several notifications share the
  // caption, the first row decides.
  reply = std::string(kPagingImagePrefix) + q.FieldByName("icon").AsString();
}

void TPagingFunctions::SendPageCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  long long n = 0;
  if (!TryParseInt(request.Param(0), n)) {
    reply = StatusError(kPagingErrZoneCount, kPagingMsgZoneCount);
    return;
  }
  // The shared pointer keeps the relay alive through this request even if it is replaced
  // meanwhile.
  const std::shared_ptr<TPagingUDPServer> relay = gpagingudpserver();
  if (relay && relay->PagingNow()) {
    reply = StatusError(kPagingErrPageInProgress, kPagingMsgPageInProgress);
    return;
  }
  // The zone elements follow PARAMETERS, one zone name each.
  const std::vector<TXmlElementView> children = request.Root().Children();
  // The first three children are not zones, so five children carry two: n=2 passes (2+3=5), n=3
  // throws. The negative test must come before the cast, which would turn -1 into a huge size.
  if (n < 0 || n > kMaxPageZones || static_cast<size_t>(n) + 3 > children.size())
    throw EXmlRequestError("SENDPAGE names " + std::to_string(n) + " zones but carries " +
                           std::to_string(children.size() > 3 ? children.size() - 3 : 0));
  TStringArray zones;
  for (long long i = 0; i < n; ++i) zones.push_back(children[static_cast<size_t>(3 + i)].Attr(0));
  // Checked again and taken in one step: another station may have asked
  // since the check above.
  if (relay && !relay->OpenPage(station_, zones, db)) {
    reply = StatusError(kPagingErrPageInProgress, kPagingMsgPageInProgress);
    return;
  }
  // Set only once the page is granted, so a refused station cannot overwrite the zones of the page
  // in progress.
  gpagingzones.Set(zones);
  // Tells the station which audio to send: ULAW over RTP when Barix is enabled with live format 1,
  // otherwise MP3 without RTP.
  const bool ulaw = gSettings.EnableBarix() && gSettings.BarixLiveFormat() == 1;
  reply = StatusElement("S", {{"CODE", "0"}, {"FORMAT", ulaw ? "ULAW" : "MP3"}, {"USERTP", TrueFalse(ulaw)}});
}
