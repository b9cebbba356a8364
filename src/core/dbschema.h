// The tables the program carries: every table any command, thread or window
// reads or writes, in its current shape. Run before the upgrade steps.
#pragma once

#include <string>
#include <vector>

// CREATE TABLE / CREATE INDEX IF NOT EXISTS statements, one per element.
const std::vector<std::string>& SchemaStatements();
// The schema version stored in PRAGMA user_version after the schema runs.
constexpr int kSchemaVersion = 1;
