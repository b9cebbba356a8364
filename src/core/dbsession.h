// Connection naming and the log lines of the database layer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The next session name, "AccountSession" followed by a process-wide counter
// starting at 1. Safe to call from any thread; no two calls return the same
// name.
std::string CreateDBSession();

// The database file every connection of the process opens:
// gAppDir() + "data/carrowind.db".
std::string DatabaseFilePath();

// Writes one line of the database layer to the application log and hands it
// to the observer, when one is set.
void DBLog(std::string_view text);
// Sees every line DBLog writes, whatever the log settings; tests use it to
// read the exact lines. An empty function removes it.
void SetDatabaseLogObserver(std::function<void(const std::string&)> observer);
