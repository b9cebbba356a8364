// The DEVICEMANAGER commands of three families of display and announcement
// devices: Advanced Network Devices groups (table anetd), emClock clocks and
// displays (table emclock) and STech LED signs (table stech, and a test
// message sent to a sign by UDP).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr long long kSignErrValue = -1501;
inline constexpr std::string_view kSignMsgPort = "Invalid port";
inline constexpr std::string_view kSignMsgANETDPort = "Invalid anetd port";
inline constexpr std::string_view kSignMsgTTL = "Invalid TTL";
inline constexpr std::string_view kSignMsgAddFormat = "Invalid Audio Format";
inline constexpr std::string_view kSignMsgEditFormat = "Invalid audio format";
inline constexpr std::string_view kSignMsgANETDDuplicate = "Advanced Networks Device with same name already exits";
inline constexpr std::string_view kSignMsgEmClockDuplicate = "emClock with same name already exits";
inline constexpr std::string_view kSignMsgSTechDuplicate = "Device with the name already exists";
inline constexpr std::string_view kSignMsgSTechNewDuplicate = "Device with the new name already exists";
inline constexpr std::string_view kSignMsgANETDQuery = "Database error getting Advanced Network Devices. See logs.";
inline constexpr std::string_view kSignMsgEmClockListQuery = "Database error getting emClock Devices. See logs.";
inline constexpr std::string_view kSignMsgEmClockGetQuery = "Database error getting emClock devices. See logs.";
inline constexpr std::string_view kSignMsgSTechListQuery = "Database error getting STech Devices. See logs.";
inline constexpr std::string_view kSignMsgSTechGetQuery = "Database error getting STech devices. See logs.";
inline constexpr std::string_view kSignMsgSaveFailed = "Unable to save the device. See logs.";
inline constexpr std::string_view kSignMsgDisplayLife = "Invalid display time: 0 to 86400 seconds";

// The longest display time of an STech test message, in seconds (one day).
inline constexpr int32_t kSTechMaxDisplayLife = 86400;

// The UDP port STech signs take messages on.
inline constexpr uint16_t kSTechPort = 3001;

// The rows the families add to the DEVICEMANAGER table.
const std::vector<TDeviceCommand>& SignDeviceCommands();

// True while the last STech test message is still on show (its out-message
// not yet sent).
bool STechTestRunning();
// Shutdown: ends the STech test at once (the out-message is still sent) and
// joins its thread.
void FreeSTechTestThread();
