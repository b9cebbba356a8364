#include "core/addresstext.h"

#include <cstddef>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls part with each piece of text between the dots; false as soon as
// one call answers false.
template <class TPart>
bool EachDotted(std::string_view text, TPart part) {
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!part(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
  int parts = 0;
  const bool digits = EachDotted(text, [&parts](std::string_view part) {
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    ++parts;
    return value <= 255;
  });
  return digits && parts == 4;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  return EachDotted(text, [](std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!IsLetter(c) && !IsDigit(c) && c != '-') return false;
    return true;
  });
}

bool IsIPv4OrHostName(std::string_view text) {
  for (const char c : text)
    if (!IsDigit(c) && c != '.') return IsHostName(text);
  return IsDottedIPv4(text);
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}
