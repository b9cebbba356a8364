/*
 * Runs a table of texts through CutForLog: control characters come out as visible escapes, so a
 * line break from a peer cannot start a log line of its own.
 */
#include "platform/platformlog.h"

#include <gtest/gtest.h>

#include <string>

TEST(CutForLog, PeerTextIsCutAndItsControlCharactersEscaped) {
  struct TCase {
    const char* name;
    std::string text;
    // Bytes of the raw text, counted before escaping: 3 keeps "ab" and the line break.
    std::size_t max;
    std::string logged;
  };
  const TCase cases[] = {
      {"plain text stays", "REGISTER sip:300@host", 512, "REGISTER sip:300@host"},
      {"line breaks", "a\r\nBellWebServer: forged", 512, "a\\r\\nBellWebServer: forged"},
      {"tab, NUL, escape and DEL", std::string("x\ty\0z\x1b\x7f", 7), 512, "x\\ty\\x00z\\x1B\\x7F"},
      {"UTF-8 and backslashes stay", "Zo\xC3\xAB C:\\sounds", 512, "Zo\xC3\xAB C:\\sounds"},
      {"cut, then escaped", "ab\ncdef", 3, "ab\\n... (7 bytes)"},
      {"never inside a character", "ab\xC3\xAB", 3, "ab... (4 bytes)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(CutForLog(c.text, c.max), c.logged) << c.name;
}
