// The DEVICEMANAGER commands of the sending role of SIP telephony: the
// program's own sending extensions (table siplocaloutext), which the SIP
// destination manager registers and calls from, and the SIP destinations
// (table sipdestination), each seen by the rest of the system as a zone
// named "SIP:" + extension [+ "-" + zone code] + "-" + name.
//
// Requests name a destination by its key text: the extension, optionally
// followed by "-" and the zone code dialled into the call (2001, 2001-15).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr std::string_view kSIPDestMsgLocalPort = "Invalid local port";
inline constexpr std::string_view kSIPDestMsgEditLocalPort = "Invalid local port number";
inline constexpr std::string_view kSIPDestMsgExists = "SIP extension already exists";
inline constexpr std::string_view kSIPDestMsgLocalSIP =
    "WARNING: Extension is registered under SIP Extensions.  New extensions must be registered for SIP "
    "Destinations.";
inline constexpr std::string_view kSIPDestMsgListQuery = "Database error getting extensions. See logs.";
inline constexpr std::string_view kSIPDestMsgNotFound = "Extension not found.";
inline constexpr std::string_view kSIPDestMsgDestNotFound = "DeviceManagerFunctions: Extension not found:";
inline constexpr std::string_view kSIPDestMsgTestOff =
    "WARNING: Unable to launch test.  SIP destinations are not enabled";
inline constexpr std::string_view kSIPDestMsgTestBusy = "WARNING: Unable to launch test.  Too many calls waiting";

// "SIP:" + extension + "-" + zone code + "-" + name, the zone code part only
// when there is one.
std::string SIPDestinationZoneName(const std::string& extension, const std::string& zoneCode,
                                   const std::string& name);

const std::vector<TDeviceCommand>& SIPDestCommands();
