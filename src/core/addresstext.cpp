#include "core/addresstext.h"

#include <cstddef>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The code point that text's first bytes encode and their number, when they
// are a blank; 0 otherwise. Only the one- to three-byte forms can be blanks.
std::size_t BlankAtFront(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  if (b(0) < 0x80) return IsBlankCodePoint(b(0)) ? 1 : 0;
  // An overlong form (a space written in two bytes) is no valid UTF-8.
  if ((b(0) & 0xE0) == 0xC0 && text.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    const char32_t c = char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    return c >= 0x80 && IsBlankCodePoint(c) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && text.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    const char32_t c = char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return c >= 0x800 && IsBlankCodePoint(c) ? 3 : 0;
  }
  return 0;
}

// The same for the blank that ends text.
std::size_t BlankAtBack(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    const unsigned char lead = static_cast<unsigned char>(text[text.size() - n]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look one further back
    return BlankAtFront(text.substr(text.size() - n)) == n ? n : 0;
  }
  return 0;
}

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

bool IsBlankCodePoint(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view TrimSpaces(std::string_view text) {
  while (const std::size_t n = BlankAtFront(text)) text.remove_prefix(n);
  while (const std::size_t n = BlankAtBack(text)) text.remove_suffix(n);
  return text;
}

bool HasBlank(std::string_view text) {
  for (; !text.empty(); text.remove_prefix(1))
    if (BlankAtFront(text)) return true;
  return false;
}
