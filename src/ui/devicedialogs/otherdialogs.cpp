#include "ui/devicedialogs/devicedialogs.h"

void AddOtherDeviceDialogs(void (*)(const QString&, TDeviceDialogMaker)) {}
