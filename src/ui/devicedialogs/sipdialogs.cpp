#include "ui/devicedialogs/devicedialogs.h"

void AddSipDeviceDialogs(void (*)(const QString&, TDeviceDialogMaker)) {}
