// Text conversion at the edge of the program: peers (remote clients, PC
// clients, paging stations) speak the Windows ANSI code page, everything
// inside is UTF-8.
//
// Neither direction throws or drops text: a character the target cannot
// hold, a byte that is not valid in the source, or a sequence cut off at the
// end becomes one "?" each. An unknown code page name is logged once and
// treated as plain ASCII (every other byte becomes "?").
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kDefaultCodepage = "CP1252";

// codepage is an iconv name: "CP1252", "CP1250", "CP1251", ...
std::string AnsiToUtf8(std::string_view bytes, const std::string& codepage = kDefaultCodepage);
std::string Utf8ToAnsi(std::string_view text, const std::string& codepage = kDefaultCodepage);
