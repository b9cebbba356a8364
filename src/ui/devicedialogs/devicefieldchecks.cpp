#include "ui/devicedialogs/devicefieldchecks.h"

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

bool MulticastTTLAllowed(const QString& text) {
  const std::optional<long long> v = WholeNumber(text);
  return v && (*v == 1 || *v == 32 || *v == 64 || *v == 128 || *v == 255);
}

bool NameHasQuote(const QString& name) { return name.contains(QLatin1Char('"')); }
