#include "core/alertstate.h"

std::atomic<bool> AlertActive{false};
std::atomic<int> ActiveNotificationID{0};
