// The DEVICEMANAGER commands of the Barix family: the table barix of Barix
// audio devices and Barionet units, the family's switches, its port and
// audio-format settings, the device test, the volume commands and the
// free-text Barionet command.
#pragma once

#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr long long kBarixErrDuplicateName = -1501;
inline constexpr long long kBarixErrDuplicateAddress = -1502;
inline constexpr long long kBarixErrMonitorStatus = -1715;
inline constexpr long long kBarixErrPort = -1716;
inline constexpr long long kBarixErrTCPPort = -2001;
inline constexpr long long kBarixErrUDPPort = -2002;
inline constexpr std::string_view kBarixMsgDuplicateName = "Barix client with same name already exits";
inline constexpr std::string_view kBarixMsgDuplicateAddress = "Barix client with same IP address already exits";
inline constexpr std::string_view kBarixMsgMonitorStatus = "WARNING: Invalid BarioNet Monitor Status";
inline constexpr std::string_view kBarixMsgPort = "WARNING: Invalid Port";
inline constexpr std::string_view kBarixMsgTCPPort = "WARNING: Invalid Barix TCP port";
inline constexpr std::string_view kBarixMsgUDPPort = "WARNING: Invalid Barix UDP port";
inline constexpr std::string_view kBarixMsgPagePort = "WARNING: Invalid Barix page port";
inline constexpr std::string_view kBarixMsgParsePort = "WARNING: Unable to parse port";
inline constexpr std::string_view kBarixMsgOutsideSounds = "WARNING: Test file is not in the sounds folder";
inline constexpr std::string_view kBarixMsgMonitorBusy = "WARNING: BarioNet device busy";

// The rows the family adds to the DEVICEMANAGER table.
const std::vector<TDeviceCommand>& BarixDeviceCommands();

// Stops and releases the test streams, volume commands and command lists
// the family's commands left running (shutdown).
void FreeBarixTestThreads();
