// How an edit dialog reads the GET reply that fills its fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TDeviceDialog;

// The attributes, by position, of the one item of a GET reply. When the
// reply answers the request with a status in the item's place (an error, or
// a bare success for a row that is gone), the error or "no longer exists" is
// shown at the dialog's corner and the dialog closes once its event loop
// runs: an OK would edit nothing yet report success. Any other reply (the
// sender's time-out) leaves the fields as they are.
std::optional<std::vector<std::string>> ReadEditItem(TDeviceDialog& dialog, std::string_view reply,
                                                     std::string_view object, std::string_view command);
