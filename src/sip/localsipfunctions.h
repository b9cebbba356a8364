// The DEVICEMANAGER commands of the local SIP extensions (table localsip:
// the program's own extensions, each registering with a SIP server and
// answering calls) and of the callers they answer (table allowedextensions).
// Every change reaches the running SIP manager, so an added extension
// registers at once and a deleted one stops; the list and get commands read
// the manager's running copy, which carries each extension's registration
// status. While no manager runs they read the tables instead.
#pragma once

#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr long long kLocalSIPErrDestination = -1205;
inline constexpr long long kLocalSIPErrDuplicate = -1561;
inline constexpr long long kLocalSIPErrPort = -1562;
// Also an own server's address that is no IPv4 address nor host name.
inline constexpr long long kLocalSIPErrServer = kLocalSIPErrPort;
inline constexpr long long kLocalSIPErrLocalPort = -1563;
inline constexpr long long kLocalSIPErrNotFound = -2071;
// An extension or caller that is empty once its surrounding blanks are gone.
inline constexpr long long kLocalSIPErrNoExtension = -1564;
inline constexpr std::string_view kLocalSIPMsgDestination =
    "WARNING: Extension is registered under SIP Destinations.  New extensions must be registered for SIP "
    "Extensions.";
inline constexpr std::string_view kLocalSIPMsgDuplicate = "SIP extension already exists";
inline constexpr std::string_view kLocalSIPMsgPort = "Invalid port";
inline constexpr std::string_view kLocalSIPMsgLocalPort = "Invalid local port";
inline constexpr std::string_view kLocalSIPMsgServer = "Invalid SIP server IP/hostname";
inline constexpr std::string_view kLocalSIPMsgNoParameters = "Zone name parameter not provided";
inline constexpr std::string_view kLocalSIPMsgNotFound = "Extension not found.";
inline constexpr std::string_view kLocalSIPMsgNoExtension = "Please enter a SIP Extension";
inline constexpr std::string_view kLocalSIPMsgSaveFailed = "Unable to save the SIP extension. See logs.";
// The notification id -999 (a call stops the running notification) as
// requests and replies write it.
inline constexpr std::string_view kLocalSIPStopNotification = "-999STOP";

const std::vector<TDeviceCommand>& LocalSIPCommands();
