// The notification windows' pictures for the window gallery.
#pragma once

#include <QString>

#include <functional>
#include <string>

class QWidget;
class TfrmMain;
class TScriptedDialogs;
class TCommandSender;

// Seeds zones, a sequence and steps of every kind into the gallery's
// notifications (through sql and the command road) and saves the window on
// both tabs, the notification dialog on both tabs, the Barionet input
// dialog, the action dialog on each of its pages and the settings dialog.
// Returns the number of pictures saved.
int DrawNotificationWindows(TfrmMain& main, TScriptedDialogs& dialogs, TCommandSender& sender,
                            const std::function<bool(const std::string&)>& sql,
                            const std::function<void(const QString&, QWidget&)>& save);
