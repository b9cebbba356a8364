// The application log: one rotating text file, gAppDir + "logs/log.txt".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TClock;

// Creates the logs folder, opens the rotating sink and writes the
// "Starting New Instance" line (when EnableLogging is set). A second call,
// later in the same process, closes the running sink first and starts afresh
// on the gAppDir of that moment.
void StartLogging();
// The same with the sink's clock (nullptr: GetClock()), size cap of one file
// in bytes and number of files kept in all.
void StartLogging(std::shared_ptr<TClock> clock, std::uint64_t maxBytes, int maxFiles);
// Writes the start banner (program, version, build, computer, main switches)
// whatever EnableLogging says; nothing before StartLogging.
void LogStartupInfo();
// Normal level: written when EnableLogging is set. Never throws; does nothing
// before StartLogging and after StopLogging. Safe from any thread.
void WriteLog(std::string_view text) noexcept;
// Extended level: written when EnableLogging and ExtendedLogging are both set.
void WriteLogExtended(std::string_view text) noexcept;
// Writes the shutdown line and closes the sink.
void StopLogging();
// This machine's host name; empty when it cannot be read.
std::string GetComputerNameStr();
