// The device manager's add and edit dialogs, made by name. Each family's
// file adds its makers to the table; the device manager asks the table when
// its Add or Edit button is pressed.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

class QDialog;
class TfrmDeviceManager;

// Makes the dialog for the device manager, with its arguments (openadd, the
// old key ...). The caller shows it modally and deletes it.
using TDeviceDialogMaker = std::function<QDialog*(TfrmDeviceManager& owner, const QVariantMap& args)>;

// The maker of the dialog with this object name, or an empty function.
TDeviceDialogMaker FindDeviceDialog(const QString& name);

// Each family fills its part of the table once.
void AddSipDeviceDialogs(void (*add)(const QString& name, TDeviceDialogMaker maker));
void AddOtherDeviceDialogs(void (*add)(const QString& name, TDeviceDialogMaker maker));
