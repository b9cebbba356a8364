// Starting the program at logon: an XDG autostart entry that runs tolvex-gui
// hidden ("startup").
#pragma once

#include <QString>

// <user configuration folder>/autostart/tolvex-gui.desktop
QString DefaultAutostartFile();
// The desktop entry's Exec value: the program quoted (so a path with blanks
// or quotes runs as one program), then "startup". A program folder, when
// given (the program was started with TOLVEX_HOME), goes first as
// env "TOLVEX_HOME=<folder>", so the start at logon serves the same folder.
QString AutostartExec(const QString& program, const QString& folder = {});
// The whole entry.
QString AutostartEntry(const QString& program, const QString& folder = {});
// Writes (enable) or removes the entry; a failure is logged and returns
// false, and start-up goes on.
bool ApplyAutostart(bool enable, const QString& file, const QString& program, const QString& folder = {});
