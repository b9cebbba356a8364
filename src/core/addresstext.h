// What a field or a command that names a host may hold: an IPv4 address in
// dotted form or a host name. One rule for the windows and the server, so a
// text the operator's window takes is never refused by the server, nor the
// other way round.
#pragma once

#include <string_view>

// Four decimal parts from 0 to 255 joined by dots, each of one to three
// digits ("1.2.3.4"; not "1.2.3", "999.1.1.1" or "+1.2.3.4").
bool IsDottedIPv4(std::string_view text);
// A host name: labels of letters, digits and hyphens (1 to 63 characters,
// no hyphen first or last) joined by dots, at most 253 characters in all.
// An IPv6 address, a port after a colon or a blank makes none.
bool IsHostName(std::string_view text);
// An IPv4 address or a host name. A text of digits and dots only can be no
// host name: it is taken only as an address.
bool IsIPv4OrHostName(std::string_view text);
// A blank is any character Unicode counts as white space: the space, tabs
// and line breaks, the no-break space U+00A0, the wide and narrow spaces
// U+2000 to U+200A, U+202F, U+205F, the ideographic space U+3000 and the
// rest of that set. One reading for every field of the windows and every
// text a command stores, so a name padded with a no-break space is the same
// name as the bare one.
bool IsBlankCodePoint(char32_t c);

// text (UTF-8) without the blanks around it, as the windows read a field.
// Bytes that are no valid UTF-8 are kept as they are.
std::string_view TrimSpaces(std::string_view text);

// True when text (UTF-8) holds a blank anywhere.
bool HasBlank(std::string_view text);
