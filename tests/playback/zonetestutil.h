// Zones for the playback tests, written straight into the global database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globaldb.h"
#include "core/threaddb.h"

// A zone, enabled, with the named players in it; its id.
inline int AddTestZone(const std::string& name, const std::vector<std::string>& players) {
  TQuery q("insert into zone (zonename, enabled) values (:name, 1)");
  q.Bind("name", name);
  EXPECT_TRUE(GlobalDB().DBRunCommand(q));
  const int id = static_cast<int>(GlobalDB().LastInsertId());
  for (const auto& p : players) {
    TQuery qp("insert into zoneplayer (zoneid, playername) values (:zoneid, :name)");
    qp.Bind("zoneid", id);
    qp.Bind("name", p);
    EXPECT_TRUE(GlobalDB().DBRunCommand(qp));
  }
  return id;
}
