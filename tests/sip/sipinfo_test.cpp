/*
 * Checks which key number SIPInfoKey takes from a SIP INFO body, given its content type, and when
 * it reports none.
 */
#include "sip/sipinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sipinfo {
namespace {

TEST(SIPInfoKey, TheKeyOfEachDtmfBodyIsReadAndAnythingElseIsNone) {
  struct Case {
    const char* name;
    std::string type, body;
    std::optional<int> want;
  };
  // Digits stand for themselves, star is 10, hash 11 and the letter d 15; a relay body may give
  // the number instead, so 11 equals hash and 16 is refused. In the last row 300 blanks push the
  // signal past the part that is read.
  const std::vector<Case> cases = {
      {"relay digit", "application/dtmf-relay", "Signal=1\r\nDuration=160\r\n", 1},
      {"relay hash, blanks around", "application/dtmf-relay", "Signal= #\r\nDuration= 250\r\n", 11},
      {"relay star, duration first", "application/dtmf-relay", "Duration=100\r\nsignal=*\r\n", 10},
      {"relay letter", "application/dtmf-relay", "Signal=d\r\n", 15},
      {"relay event number", "application/dtmf-relay", "Signal=11\r\n", 11},
      {"relay without a signal", "application/dtmf-relay", "Duration=160\r\n", std::nullopt},
      {"relay with two characters", "application/dtmf-relay", "Signal=12#\r\n", std::nullopt},
      {"relay event out of range", "application/dtmf-relay", "Signal=16\r\n", std::nullopt},
      {"bare key", "application/dtmf", "5", 5},
      {"bare hash with a line end", "application/dtmf", "#\r\n", 11},
      {"bare unknown", "application/dtmf", "x", std::nullopt},
      {"another package", "application/media_control+xml", "Signal=1", std::nullopt},
      {"no body type", "", "Signal=1", std::nullopt},
      {"signal beyond what is read", "application/dtmf-relay", std::string(300, ' ') + "\r\nSignal=1\r\n",
       std::nullopt},
  };
  // Comparing optionals keeps no key apart from key 0.
  for (const Case& c : cases) EXPECT_EQ(SIPInfoKey(c.type, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace sipinfo
