/*
 * Judges zone names, sorts names, and reads and builds the device assignment messages, with no
 * state kept between calls. ReadDeviceLists walks the reply by position, each count telling how
 * many of the elements after it belong to it, so their order matters. AssignDevicesRequest goes
 * the other way and adds the chosen devices to a request.
 */
#include "ui/zones/zonemodels.h"

#include <algorithm>

#include "core/xmlenvelope.h"

TReservedZoneName ReservedZoneName(const QString& name, const TReservedZoneWords& words) {
  // Any name starts with an empty text, so without the first test an empty word would make every
  // zone reserved.
  auto begins = [&](const QString& prefix) { return !prefix.isEmpty() && name.startsWith(prefix, Qt::CaseSensitive); };
  if (begins(words.soundCard) || begins(QStringLiteral("Sound Card"))) return TReservedZoneName::SoundCard;
  if (begins(words.usbRelay) || begins(QStringLiteral("USB Relay"))) return TReservedZoneName::USBRelay;
  if (begins(QStringLiteral("SIP:")) || begins(QStringLiteral("SCARD:"))) return TReservedZoneName::Device;
  return TReservedZoneName::None;
}

QStringList SortedNames(QStringList names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  return names;
}

namespace {

// A count element's text as a count; nullopt for anything else.
std::optional<std::size_t> CountOf(const TXmlElementView& e) {
  long long n = 0;
  if (!e.Exists() || !TryParseInt(e.Text(), n) || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

}  // namespace

TDeviceLists ReadDeviceLists(std::string_view reply) {
  TDeviceLists out;
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTAVAILABLEDEVICES");
  if (!reader.Matches() || reader.IsError()) return out;
  const TXmlMessage doc(reply);
  const std::vector<TXmlElementView> children = doc.Root().Children();
  std::size_t at = 2;
  auto run = [&]() -> std::optional<std::vector<std::string>> {
    const std::optional<std::size_t> count = at < children.size() ? CountOf(children[at]) : std::nullopt;
    if (!count) return std::nullopt;
    ++at;
    // A count of 5 with 2 elements left takes 2, so no run reads past the end.
    const std::size_t n = std::min(*count, children.size() - at);
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) names.push_back(children[at + i].Attr(0));
    at += n;
    return names;
  };
  out.assigned = run();
  // The second count is found only by way of the first, so without that one neither run is read.
  if (out.assigned) out.available = run();
  return out;
}

std::string AssignDevicesRequest(const std::string& zone, const std::vector<std::string>& players) {
  std::string request = BuildRequest("ZONEMANAGER", "UPDATEAVAILABLEDEVICES", TXmlAttrs{{"ZONENAME", zone}});
  std::string extra = XmlElement("PLAYERS", {{"COUNT", std::to_string(players.size())}});
  for (const std::string& p : players) extra += XmlElement("PLAYER", {{"Name", p}});
  // The last closing tag is the root's, so the players land inside it, after what BuildRequest
  // wrote.
  request.insert(request.rfind("</THAPPCLIENT>"), extra);
  return request;
}
