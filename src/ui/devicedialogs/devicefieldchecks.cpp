#include "ui/devicedialogs/devicefieldchecks.h"

#include <string>

#include "core/addresstext.h"
#include "core/xmlenvelope.h"

namespace {

// Latin-1 keeps every character a character: a letter outside ASCII stays
// one byte that no rule takes, instead of passing as the bytes of UTF-8.
std::string Typed(const QString& text) { return text.trimmed().toLatin1().toStdString(); }

}  // namespace

std::optional<long long> WholeNumber(const QString& text) {
  long long v = 0;
  if (!TryParseInt(Typed(text), v)) return std::nullopt;
  return v;
}

bool WholeNumberIn(const QString& text, long long low, long long high) {
  const std::optional<long long> v = WholeNumber(text);
  return v && *v >= low && *v <= high;
}

std::optional<int> PortNumber(const QString& text) {
  if (!WholeNumberIn(text, 1, 65535)) return std::nullopt;
  return int(*WholeNumber(text));
}

bool IsPort(const QString& text) { return PortNumber(text).has_value(); }

bool IsIPv4Address(const QString& text) { return IsDottedIPv4(Typed(text)); }

bool IsAddressOrHostName(const QString& text) { return IsIPv4OrHostName(Typed(text)); }

bool IsAddressOrHostNameAndPort(const QString& text) {
  const QString typed = text.trimmed();
  const qsizetype colon = typed.indexOf(QLatin1Char(':'));
  if (colon < 0) return IsAddressOrHostName(typed);
  // A port with no sign: "host:+80" is no address the device is reached by.
  const QString port = typed.mid(colon + 1);
  return IsAddressOrHostName(typed.left(colon)) && !port.isEmpty() && port.front().isDigit() && IsPort(port);
}

bool MulticastTTLAllowed(const QString& text) {
  const std::optional<long long> v = WholeNumber(text);
  return v && (*v == 1 || *v == 32 || *v == 64 || *v == 128 || *v == 255);
}

bool NameHasQuote(const QString& name) { return name.contains(QLatin1Char('"')); }
