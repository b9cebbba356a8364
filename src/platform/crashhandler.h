// The last words of a process that dies of a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) or of an uncaught exception: one line saying what
// happened, written first, and then a short backtrace, on standard error and
// then appended to the log file. Neither may keep the crashed process alive:
// standard error is written without blocking and given 0.4 s, the log's file
// a second from the first line, and what is not written by then is left; a
// watchdog armed before the first write ends a write that still waits (a
// disk that hangs) by the crash's own signal. The process then ends the way
// it would have ended without the handler, within 1.5 s whatever its outputs
// do, so the core dump and the service manager's restart still happen.
#pragma once

#include <string>
#include <string_view>

// Installs the signal handlers and the terminate handler; once, early in
// main, before threads start. A signal that already had a handler of its own
// (a sanitizer's) gets it back after the report, which then runs as before.
// The handlers run on a stack of their own in the installing thread, so its
// stack overflow is reported too; a thread started later has no such stack,
// and its overflow ends the process with the signal's default action alone.
void InstallCrashHandler();

// The file the report is appended to besides standard error (the log's
// current file: opened by name at the crash, so a rotation since is
// followed); empty: standard error only. Safe from any thread. Also takes
// the zone's offsets afresh (the reports' stamps follow the offset of their
// moment, daylight-saving changes included, for years ahead).
void SetCrashLogFile(const std::string& path);

// What an uncaught exception's text goes through before the report shows
// it (the log's redaction of secrets); nullptr: shown as it is.
using TCrashTextFilter = std::string (*)(std::string_view text);
void SetCrashTextFilter(TCrashTextFilter filter);

// The offset east of UTC, in seconds, a report made at that moment is
// stamped with.
long CrashStampOffsetAt(long long unixSeconds);
