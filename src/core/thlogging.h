// The application log: one rotating text file, gAppDir + "logs/log.txt".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TClock;

// When EnableLogging is set: creates the logs folder, opens the rotating
// sink, writes the "Starting New Instance" line and then the lines held since
// HoldLogging. When it is clear, the log stays shut and the held lines are
// dropped: nothing reaches the file until logging is switched on
// (ApplyLoggingSwitch). A second call, later in the same process, closes the
// running sink first and starts afresh on the gAppDir of that moment. Crash
// reports go to the log's file while it is open (platform/crashhandler.h).
void StartLogging();
// The same with the sink's clock (nullptr: GetClock()), size cap of one file
// in bytes and number of files kept in all.
void StartLogging(std::shared_ptr<TClock> clock, std::uint64_t maxBytes, int maxFiles);
// Server start-up, before the settings are read: whether the program logs at
// all is one of them, yet the database's open and upgrade deserve their
// lines. Until StartLogging those lines wait in memory (a bounded number);
// a StopLogging before it starts the log on the settings of that moment.
void HoldLogging();
// Writes the start banner (program, version, build, computer, main switches)
// when the log is open; nothing before StartLogging or when logging was off.
void LogStartupInfo();
// Normal level: written when EnableLogging is set. Never throws; does nothing
// before StartLogging and after StopLogging. Safe from any thread, and never
// waits for the file: the line is queued and the log's own thread writes it
// (see platform/logqueue.h; a queue full behind a stalled disk drops lines
// and the log later says how many).
void WriteLog(std::string_view text) noexcept;
// Extended level: written when EnableLogging and ExtendedLogging are both set.
void WriteLogExtended(std::string_view text) noexcept;
// Writes the shutdown line, then everything queued, and closes the sink.
void StopLogging();
// Returns once the lines written before the call are in the file (true), or
// when limit passed first (a stalled disk). True when no log is open. For
// whoever reads the running log's file; waits for the file, so never from a
// thread that must be on time.
bool FlushLog(std::chrono::milliseconds limit = std::chrono::seconds(10));
// EnableLogging changed while the program runs (the options, a paging
// station): switched on, the log opens at once and says so; switched off,
// it closes, and crash reports no longer go to its file. Nothing before
// StartLogging, while lines are held, or after StopLogging.
void ApplyLoggingSwitch();
// From now on a log file that cannot be written is no longer said on
// standard error (the log still counts the lines lost): for a start that
// fails, whose own line there already says why the program stops.
void KeepLogFailuresOffStderr();
// This machine's host name; empty when it cannot be read.
std::string GetComputerNameStr();
