/*
 * Turns a DEVICEMANAGER list reply into typed records. ReadListReply checks that the reply answers
 * the command without an error and reduces each item to its attribute texts; the ...From functions
 * then pick fields by position, so their indexes must follow the attribute order of the reply.
 * Nothing here keeps state between calls, and missing or malformed attributes become default
 * values instead of failing.
 */
#include "ui/devices/devicelists.h"

#include <cstdint>

#include "core/asciicase.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "ui/services/commandsender.h"

namespace {

// An entry may hold fewer attributes than its record has fields; the missing ones read as empty
// text. The static string keeps the returned reference valid after the call.
const std::string& At(const std::vector<std::string>& e, std::size_t i) {
  static const std::string kEmpty;
  return i < e.size() ? e[i] : kEmpty;
}

}  // namespace

std::string ListRequest(std::string_view command) { return BuildRequest("DEVICEMANAGER", command, std::nullopt); }

TListReply ReadListReply(std::string_view reply, std::string_view command) {
  TListReply out;
  const TReplyReader r(reply, "DEVICEMANAGER", command);
  out.matches = r.Matches();
  out.error = r.IsError();
  if (!out.matches || out.error) return out;
  out.countRead = r.Count().has_value();
  auto add = [&out](const TXmlElementView& item) {
    std::vector<std::string> e;
    for (std::size_t i = 0; i < item.AttrCount(); ++i) e.push_back(item.Attr(i));
    out.entries.push_back(std::move(e));
  };
  if (out.countRead) {
    for (const TXmlElementView& item : r.Items()) add(item);
    return out;
  }
  // Without a count, the entries the reply carries after its third child.
  const TXmlMessage doc(reply);
  const std::vector<TXmlElementView> children = doc.Root().Children();
  // kMaxItems bounds the entries here, as there is no count to do it.
  for (std::size_t i = 3; i < children.size() && out.entries.size() < TReplyReader::kMaxItems; ++i) add(children[i]);
  return out;
}

// The range is checked before the cast: "3000000000" parses as a long long but does not fit an
// int, so it gives 0 and false, not a cut-off number.
int NumberOr0(std::string_view text, bool* ok) {
  long long n = 0;
  const bool good = TryParseInt(text, n) && n >= INT32_MIN && n <= INT32_MAX;
  if (ok) *ok = good;
  return good ? int(n) : 0;
}

bool BoolText(std::string_view text) {
  return EqualsNoCase(text, "True") || text == "-1" || text == "1";
}

TPCClientRecord PCClientFrom(const std::vector<std::string>& e) { return {At(e, 0), At(e, 1)}; }

TBarixRecord BarixFrom(const std::vector<std::string>& e) {
  return {At(e, 0), At(e, 1), At(e, 2), BoolText(At(e, 3)), NumberOr0(At(e, 4))};
}

TMultiCastRecord MultiCastFrom(const std::vector<std::string>& e) {
  TMultiCastRecord r{At(e, 0), At(e, 1), 0, 0};
  bool ok = true;
  r.polycomchannel = NumberOr0(At(e, 2), &ok);
  if (!ok) WriteLog("DeviceManager: Error reading Polycom channel");
  r.multicastid = NumberOr0(At(e, 3), &ok);
  if (!ok) WriteLog("DeviceManager: Error reading multicast ID");
  return r;
}

TLocalSipExtRecord LocalSipFrom(const std::vector<std::string>& e) { return {At(e, 0), At(e, 1)}; }
TSIPDestExtRecord SIPDestFrom(const std::vector<std::string>& e) { return {At(e, 0), At(e, 1), At(e, 2)}; }
// Filled by field name because the record declares phoneip before phoneextension, while the reply
// has the extension first.
TCiscoPhoneRecord CiscoPhoneFrom(const std::vector<std::string>& e) {
  TCiscoPhoneRecord r;
  r.phonename = At(e, 0);
  r.phoneextension = At(e, 1);
  r.phoneip = At(e, 2);
  return r;
}
TCiscoZoneRecord CiscoZoneFrom(const std::vector<std::string>& e) { return {At(e, 0), At(e, 1), NumberOr0(At(e, 2))}; }
TUSBRelayRecord USBRelayFrom(const std::vector<std::string>& e) {
  return {NumberOr0(At(e, 0)), At(e, 1), NumberOr0(At(e, 2))};
}
TDTMFRecord DTMFFrom(const std::vector<std::string>& e) { return {At(e, 0), At(e, 1), At(e, 2), At(e, 3)}; }
TPlayerRecord PlayerFrom(const std::vector<std::string>& e) { return {At(e, 0), At(e, 1), At(e, 2)}; }

// Extension 200 in zone East gives "200-East"; without a zone it stays "200".
std::string SIPDestKey(const TSIPDestExtRecord& r) { return r.zone.empty() ? r.extension : r.extension + "-" + r.zone; }
