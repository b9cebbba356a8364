#include "core/alertcontrol.h"

#include "platform/sharedref.h"

namespace {
TSharedRef<TAlertControl> gControl;
}  // namespace

std::shared_ptr<TAlertControl> gAlertControl() { return gControl.Get(); }
void SetAlertControl(std::shared_ptr<TAlertControl> control) { gControl.Set(std::move(control)); }
