// The application log: one rotating text file, gAppDir + "logs/log.txt".
#pragma once

#include <string>
#include <string_view>

// Creates the logs folder, opens the rotating sink and writes the
// "Starting New Instance" line. Safe to call once per process start.
void StartLogging();
// Writes the start banner (program, version, build, computer, main switches).
void LogStartupInfo();
// Normal level: written when EnableLogging is set. Never throws.
void WriteLog(std::string_view text);
// Extended level: written when EnableLogging and ExtendedLogging are both set.
void WriteLogExtended(std::string_view text);
// Writes the shutdown line and closes the sink.
void StopLogging();
// This machine's host name; empty when it cannot be read.
std::string GetComputerNameStr();
