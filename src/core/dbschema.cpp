// Placeholder schema; replaced by the full table set.
#include "core/dbschema.h"

const std::vector<std::string>& SchemaStatements() {
  static const std::vector<std::string> k = {
      "CREATE TABLE IF NOT EXISTS zone (zoneid INTEGER PRIMARY KEY AUTOINCREMENT, zonename TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, sipcode TEXT)",
      "CREATE TABLE IF NOT EXISTS calschedule (calschedid INTEGER PRIMARY KEY AUTOINCREMENT, schedlen INTEGER, startdate TEXT)",
  };
  return k;
}
