/*
 * Holds the process's one plugged-in alert control and supplies the default announcements, which
 * post a NOTIFICATION event as a client message; an override that still wants that event must call
 * the base version itself.
 */
#include "core/alertcontrol.h"

#include "core/thmessagelist.h"
#include "core/xmlenvelope.h"
#include "platform/sharedref.h"

namespace {
TSharedRef<TAlertControl> gControl;
}  // namespace

std::shared_ptr<TAlertControl> gAlertControl() { return gControl.Get(); }
void SetAlertControl(std::shared_ptr<TAlertControl> control) { gControl.Set(std::move(control)); }

void TAlertControl::AnnounceActivated(const std::string& name) {
  PostClientMessage("NOTIFICATION", "NOTIFICATIONACTIVATED",
                    BuildEvent("NOTIFICATION", "NOTIFICATIONACTIVATED", "ACTIVATION", {{"NAME", name}}));
}

void TAlertControl::AnnounceStopped() {
  PostClientMessage("NOTIFICATION", "NOTIFICATIONSTOPPED", BuildEvent("NOTIFICATION", "NOTIFICATIONSTOPPED"));
}
