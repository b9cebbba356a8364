// The DEVICEMANAGER commands of analog-to-digital paging: the paging
// extensions of the analog-to-digital devices (table adpaging, each bound to
// one zone), the family's options and its switch.
#pragma once

#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr long long kADErrValue = -1501;
inline constexpr long long kADErrOption = -3201;
inline constexpr std::string_view kADMsgZone = "Invalid zone name";
inline constexpr std::string_view kADMsgNoRecord = "Unable to find paging extensions record";
inline constexpr std::string_view kADMsgQuery = "Database error getting analog to digital extensions. See logs.";
inline constexpr std::string_view kADMsgSaveFailed = "Unable to save the paging extension. See logs.";
inline constexpr std::string_view kADMsgTimeout = "Warning: Invalid timeout value";
inline constexpr std::string_view kADMsgTimeoutRange =
    "Warning: Invalid timeout value.  Should be between 10 and 600 seconds";
inline constexpr std::string_view kADMsgExtSound = "Warning: Please select a WAV file to play for extension dialing";
inline constexpr std::string_view kADMsgPagingSound = "Warning: Please select a WAV file to play for paging";

const std::vector<TDeviceCommand>& ADPagingCommands();
