// Where the platform layers write their log lines. The platform sits below
// the program's log, so the log plugs itself in here when it starts; until
// then (and in programs without a log) the lines go nowhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

using TPlatformLogSink = void (*)(std::string_view text) noexcept;

// Installs the sink (nullptr: none). Safe from any thread.
void SetPlatformLogSink(TPlatformLogSink sink) noexcept;
// Hands one line to the sink, if any. Never throws; safe from any thread.
void PlatformLog(std::string_view text) noexcept;

// How much of a peer's text a log line shows. Peers choose their frames'
// sizes; a line that held them whole would let one peer fill the log (and,
// through its rotation, erase what came before).
constexpr std::size_t kMaxLoggedPeerText = 512;

// Peer text as a log line may show it: at most its first max bytes (cut back
// to a whole UTF-8 character, then "... (N bytes)", N being the full size),
// with every control character written as an escape (\r, \n, \t, \xNN), so a
// peer's line breaks can never start a line that looks like the server's own.
std::string CutForLog(std::string_view text, std::size_t max = kMaxLoggedPeerText);
// Only the escaping of CutForLog.
std::string EscapeForLog(std::string_view text);
