// Everything a window needs of the outside world, handed to each window by
// its constructor: the command road to the server and the desktop's seams.
// The program fills it with the real ones, tests with their scripted ones.
#pragma once

#include <QString>

#include "ui/main/clientsettings.h"

class TCommandSender;
class TMessageBoxes;
class TFileDialogs;
class TDialogLauncher;
class TPrinting;
class TTrayIcon;
class THelpService;

struct TUiServices {
  TCommandSender* sender = nullptr;
  TMessageBoxes* boxes = nullptr;
  TFileDialogs* files = nullptr;
  TDialogLauncher* dialogs = nullptr;
  TPrinting* printing = nullptr;
  TTrayIcon* tray = nullptr;
  THelpService* help = nullptr;

  // The operator's own settings (GUI thread only) and where they are kept.
  TClientSettings clientSettings;
  QString clientSettingsFile;
  // The autostart entry, the program it starts and the program folder it
  // starts it on (TOLVEX_HOME made absolute; empty when not set).
  QString autostartFile;
  QString programPath;
  QString programFolder;
};
