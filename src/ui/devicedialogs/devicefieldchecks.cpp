#include "ui/devicedialogs/devicefieldchecks.h"

#include <QStringList>

#include <string>

#include "core/xmlenvelope.h"

std::optional<long long> WholeNumber(const QString& text) {
  long long v = 0;
  if (!TryParseInt(text.toStdString(), v)) return std::nullopt;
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

bool IsIPv4Address(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (const QString& part : parts) {
    // No sign, and at most three digits: "+1" or "0001" is no address part.
    if (part.isEmpty() || part.size() > 3 || !part.front().isDigit()) return false;
    if (!WholeNumberIn(part, 0, 255)) return false;
  }
  return true;
}

bool IsAddressOrHostName(const QString& text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text)
    if (!c.isDigit() && c != QLatin1Char('.')) return true;
  return IsIPv4Address(text);
}

bool MulticastTTLAllowed(const QString& text) {
  const std::optional<long long> v = WholeNumber(text);
  return v && (*v == 1 || *v == 32 || *v == 64 || *v == 128 || *v == 255);
}

bool NameHasQuote(const QString& name) { return name.contains(QLatin1Char('"')); }
