// The list of agents a SIP manager keeps mirrors its table: an extension the
// table holds once runs once, whichever of the load and an add from a
// command thread comes first.
#include "sip/sipagentlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct TFakeExt {
  std::string extension;
  bool enabled = true;
  std::unique_ptr<int> sipudp;  // set: its agent runs
};

std::vector<TFakeExt> Entries(const std::vector<std::string>& extensions, bool running = false) {
  std::vector<TFakeExt> out;
  for (const std::string& e : extensions) {
    TFakeExt x;
    x.extension = e;
    x.enabled = !e.empty();  // a deleted entry keeps its place, empty
    if (running) x.sipudp = std::make_unique<int>(0);
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> Names(const std::vector<TFakeExt>& list) {
  std::vector<std::string> out;
  for (const TFakeExt& e : list) out.push_back(e.extension);
  return out;
}

}  // namespace

TEST(SIPAgentList, AnAddTheLoadReadAlreadyIsNotASecondEntry) {
  struct TCase {
    const char* name;
    std::vector<std::string> added;  // by command threads before the load ended
    std::vector<std::string> table;  // what the load read
    std::vector<std::string> list;   // the list after the load
    std::vector<size_t> started;
  };
  const TCase cases[] = {
      {"nothing added", {}, {"700", "701"}, {"700", "701"}, {0, 1}},
      {"added after the read", {"601"}, {"700"}, {"700", "601"}, {0, 1}},
      {"added and read", {"601"}, {"601", "700"}, {"601", "700"}, {0, 1}},
      {"both, one read", {"601", "602"}, {"602"}, {"602", "601"}, {0, 1}},
      {"a deleted place is kept", {""}, {"700"}, {"700", ""}, {0}},
  };
  for (const TCase& c : cases) {
    std::vector<TFakeExt> list = Entries(c.added);
    int count = -1;
    std::vector<size_t> started;
    TakeLoadedAgents(list, Entries(c.table), count, [&](size_t i) {
      started.push_back(i);
      list[i].sipudp = std::make_unique<int>(0);
    });
    EXPECT_EQ(Names(list), c.list) << c.name;
    EXPECT_EQ(count, static_cast<int>(c.table.size())) << c.name;
    EXPECT_EQ(started, c.started) << c.name;
  }

  EXPECT_TRUE(HoldsExtension(Entries({"601", ""}), "601"));
  EXPECT_FALSE(HoldsExtension(Entries({"601", ""}), ""));
  EXPECT_FALSE(HoldsExtension(Entries({"6011"}), "601"));
}
