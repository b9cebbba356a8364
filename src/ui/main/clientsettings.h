// The operator's desktop settings, apart from the server's settings file:
// start at logon, and where the main window was. Kept with QSettings in the
// user's configuration folder.
#pragma once

#include <QString>

struct TMainWindowPlacement {
  int Status = 0;  // 0 normal, 1 maximized
  int Left = 50;
  int Top = 50;
  int Width = 690;
  int Height = 640;
  bool operator==(const TMainWindowPlacement&) const = default;
};

struct TClientSettings {
  bool AutoStartClient = true;
  TMainWindowPlacement MainWindowPlacement;
  bool operator==(const TClientSettings&) const = default;
};

// The defaults for a screen this many pixels wide.
TClientSettings DefaultClientSettings(int screenWidth);

// The settings file: <user configuration folder>/tolvex/tolvex-gui.conf.
QString DefaultClientSettingsFile();

// Reads the file over settings. Returns false when a placement value is there
// but is not a whole number: what was read before it is kept. Values that
// are missing keep what settings held.
bool LoadClientSettings(const QString& file, TClientSettings& settings);
// Writes all six values. False when the file cannot be written.
bool SaveClientSettings(const QString& file, const TClientSettings& settings);
// Start-up: the defaults, then the file; when a value is damaged, every
// value is written again.
TClientSettings StartupClientSettings(const QString& file, int screenWidth);
