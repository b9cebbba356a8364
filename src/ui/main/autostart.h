// Starting the program at logon: an XDG autostart entry that runs tolvex-gui
// hidden ("startup").
#pragma once

#include <QString>

// <user configuration folder>/autostart/tolvex-gui.desktop
QString DefaultAutostartFile();
// The desktop entry's Exec value: the program quoted (so a path with blanks
// or quotes runs as one program), then "startup".
QString AutostartExec(const QString& program);
// The whole entry.
QString AutostartEntry(const QString& program);
// Writes (enable) or removes the entry; a failure is logged and returns
// false, and start-up goes on.
bool ApplyAutostart(bool enable, const QString& file, const QString& program);
