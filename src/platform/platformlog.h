// Where the platform layers write their log lines. The platform sits below
// the program's log, so the log plugs itself in here when it starts; until
// then (and in programs without a log) the lines go nowhere.
#pragma once

#include <string_view>

using TPlatformLogSink = void (*)(std::string_view text) noexcept;

// Installs the sink (nullptr: none). Safe from any thread.
void SetPlatformLogSink(TPlatformLogSink sink) noexcept;
// Hands one line to the sink, if any. Never throws; safe from any thread.
void PlatformLog(std::string_view text) noexcept;
