#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/addresstext.h"

// Every white space Unicode knows is a blank around a name, whatever its
// encoded length; what is no white space (a zero-width space, a letter that
// shares a lead byte with a blank) and bytes that are no valid UTF-8 stay.
TEST(BlankText, TrimDropsEveryUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    bool hasBlank;
  };
  const std::vector<Case> cases = {
      {"ascii blanks", " \t Fire Drill \r\n", "Fire Drill", true},
      {"no-break space", "\xc2\xa0Lockdown\xc2\xa0", "Lockdown", true},
      {"next line", "\xc2\x85Lockdown", "Lockdown", true},
      {"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8a" "Annex\xe2\x80\x89", "Annex", true},
      {"narrow, medium and ideographic", "\xe2\x80\xaf\xe2\x81\x9f" "Annex\xe3\x80\x80", "Annex", true},
      {"ogham and line separators", "\xe1\x9a\x80" "A\xe2\x80\xa8\xe2\x80\xa9", "A", true},
      {"blanks only", " \t\xc2\xa0\xe3\x80\x80", "", true},
      {"inner blanks stay", "school\xc2\xa0lan", "school\xc2\xa0lan", true},
      {"zero-width space is no blank", "\xe2\x80\x8b" "A", "\xe2\x80\x8b" "A", false},
      {"letters after a blank's lead byte", "\xc2\xa9 \xe2\x80\x90", "\xc2\xa9 \xe2\x80\x90", true},
      {"overlong space is no blank", "\xc0\xa0" "A\xe0\x80\xa0", "\xc0\xa0" "A\xe0\x80\xa0", false},
      {"cut sequence kept", "A\xe2\x80", "A\xe2\x80", false},
      {"lone continuation byte kept", "\xa0" "A\xa0", "\xa0" "A\xa0", false},
      {"accented name", " Z\xc3\xbcrich ", "Z\xc3\xbcrich", true},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(TrimSpaces(c.text)), c.trimmed);
    EXPECT_EQ(HasBlank(c.text), c.hasBlank);
  }
}
