#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ansiconv.h"

namespace {

struct TCase {
  const char* name;
  std::string utf8;
  std::string ansi;
};

// Characters both sides hold: each must map exactly both ways.
TEST(AnsiConv, Cp1252TableBothWays) {
  const TCase cases[] = {
      {"ascii", "<DATA COMMAND=\"PING\">", "<DATA COMMAND=\"PING\">"},
      {"empty", "", ""},
      {"e acute", "\xC3\xA9", "\xE9"},
      {"euro sign", "\xE2\x82\xAC", "\x80"},
      {"curly quotes", "\xE2\x80\x9C" "Aula\xE2\x80\x9D", "\x93" "Aula\x94"},
      {"umlauts and sharp s", "Gr\xC3\xBC\xC3\x9F" "e \xC3\x84", "Gr\xFC\xDF" "e \xC4"},
      {"y diaeresis at 0xFF", "\xC3\xBF", "\xFF"},
      {"nul byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"name in an element", "<ACTIVATION NAME=\"Caf\xC3\xA9 \xE2\x80\x93 Fire\"></ACTIVATION>",
       "<ACTIVATION NAME=\"Caf\xE9 \x96 Fire\"></ACTIVATION>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8);
  }
}

// What a side cannot hold becomes one "?" per character or bad byte, and the
// text around it is kept.
TEST(AnsiConv, UnconvertibleBecomesQuestionMark) {
  const TCase toAnsi[] = {
      {"o double acute (not in 1252)", "x\xC5\x91y", "x?y"},
      {"cyrillic letter", "\xD0\x96", "?"},
      {"emoji, four bytes", "a\xF0\x9F\x94\x94" "b", "a?b"},
      {"stray continuation byte", "a\x80" "b", "a?b"},
      {"invalid lead byte", "a\xFF" "b", "a?b"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"cut off at the end", "ab\xE2\x82", "ab??"},
      {"unconvertible then convertible", "\xC5\x91\xC3\xA9", "?\xE9"},
  };
  for (const TCase& c : toAnsi) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
  }
  const TCase toUtf8[] = {
      {"undefined 0x81", "a?b", "a\x81" "b"},
      {"every undefined byte", "?????", "\x81\x8D\x8F\x90\x9D"},
  };
  for (const TCase& c : toUtf8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8);
  }
}

// A damaged file's bytes quoted in a line that must stay text: each byte
// that is not part of a well-formed character becomes \xNN, the rest stays.
TEST(AnsiConv, BytesThatAreNotUtf8AreEscaped) {
  struct TEscape {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const TEscape cases[] = {
      {"plain text", "near \"x\": syntax error", "near \"x\": syntax error"},
      {"whole characters kept", "caf\xC3\xA9 \xF0\x9F\x94\x94", "caf\xC3\xA9 \xF0\x9F\x94\x94"},
      {"a run of lone bytes", "AUTOINCREMEN\xAB\xAB" "me", "AUTOINCREMEN\\xAB\\xAB" "me"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"cut off at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
      {"lead byte before a whole character", "\xE2\xC3\xA9", "\\xE2\xC3\xA9"},
  };
  for (const TEscape& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeNonUtf8(c.bytes), c.text);
    EXPECT_TRUE(IsUtf8(EscapeNonUtf8(c.bytes)));
  }
}

// Every byte CP1252 defines survives the way in and out again.
TEST(AnsiConv, EveryDefinedCp1252ByteRoundTrips) {
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) all.push_back(static_cast<char>(b));
  const std::string utf8 = AnsiToUtf8(all);
  EXPECT_EQ(std::count(utf8.begin(), utf8.end(), '?'), 1);  // only the input's own '?'
  EXPECT_EQ(Utf8ToAnsi(utf8), all);
}

TEST(AnsiConv, OtherCodePages) {
  struct TPageCase {
    const char* name;
    std::string codepage;
    std::string utf8;
    std::string ansi;
  };
  const TPageCase cases[] = {
      {"1251 cyrillic", "CP1251", "\xD0\x96\xD0\xB0", "\xC6\xE0"},
      {"1250 o double acute", "CP1250", "\xC5\x91", "\xF5"},
      {"1250 e acute", "CP1250", "\xC3\xA9", "\xE9"},
      {"1251 has no e acute", "CP1251", "\xC3\xA9", "?"},
  };
  for (const TPageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8, c.codepage), c.ansi);
    if (c.ansi != "?") {
      EXPECT_EQ(AnsiToUtf8(c.ansi, c.codepage), c.utf8);
    }
  }
}

TEST(AnsiConv, UnknownCodePageKeepsAsciiAndMarksTheRest) {
  EXPECT_EQ(Utf8ToAnsi("Caf\xC3\xA9!", "NO-SUCH-PAGE"), "Caf?!");
  EXPECT_EQ(AnsiToUtf8("Caf\xE9!", "NO-SUCH-PAGE"), "Caf?!");
}

// Long text converts whole: nothing cut at buffer edges.
TEST(AnsiConv, LargeTextIsNotTruncated) {
  std::string utf8, ansi;
  for (int i = 0; i < 300000; ++i) {
    utf8 += "\xE2\x82\xAC\xC3\xA9z";  // 6 bytes in, 3 out
    ansi += "\x80\xE9z";
  }
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  EXPECT_EQ(AnsiToUtf8(ansi), utf8);
}

// Each thread keeps its own converters; many at once must not disturb each other.
TEST(AnsiConv, ThreadsConvertAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string page = t % 2 ? "CP1252" : "CP1251";
      const std::string utf8 = t % 2 ? "\xE2\x82\xAC\xC3\xA9" : "\xD0\x96\xD0\xB0";
      for (int i = 0; i < 2000; ++i)
        if (AnsiToUtf8(Utf8ToAnsi(utf8, page), page) != utf8) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
