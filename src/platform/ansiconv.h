// Text conversion at the edge of the program: peers (remote clients, PC
// clients, paging stations) speak the Windows ANSI code page, everything
// inside is UTF-8.
//
// Neither direction throws or drops text: a character the target cannot
// hold, a byte that is not valid in the source, or a sequence cut off at the
// end becomes one "?" each. An unknown code page name is logged once and
// treated as plain ASCII (every other byte becomes "?").
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kDefaultCodepage = "CP1252";

// codepage is an iconv name: "CP1252", "CP1250", "CP1251", ...
std::string AnsiToUtf8(std::string_view bytes, const std::string& codepage = kDefaultCodepage);
std::string Utf8ToAnsi(std::string_view text, const std::string& codepage = kDefaultCodepage);

// True when the bytes are well-formed UTF-8.
bool IsUtf8(std::string_view bytes);
// The bytes with each one that is not part of a well-formed UTF-8 character
// written as \xNN: text from a damaged file made fit for a line that must
// read as text (the journal keeps a line that is not UTF-8 only as data).
std::string EscapeNonUtf8(std::string_view bytes);
// Text that begins with a UTF-16 byte-order mark (FF FE little-endian, FE FF
// big-endian), as UTF-8 without the mark; nullopt when there is no mark or
// the rest is not well-formed UTF-16 (an odd length, a lone surrogate).
std::optional<std::string> Utf16ToUtf8(std::string_view bytes);
