// The DEVICEMANAGER commands of the Barix family: the table barix of Barix
// audio devices and Barionet units, the family's switches, its port and
// audio-format settings, the device test, the volume commands and the
// free-text Barionet command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"
#include "playback/barixports.h"

inline constexpr long long kBarixErrDuplicateName = -1501;
inline constexpr long long kBarixErrDuplicateAddress = -1502;
// An edit of a unit that is not there (removed meanwhile, say).
inline constexpr long long kBarixErrNotFound = -1503;
inline constexpr long long kBarixErrMonitorStatus = -1715;
inline constexpr long long kBarixErrPort = -1716;
inline constexpr long long kBarixErrTCPPort = -2001;
inline constexpr long long kBarixErrUDPPort = -2002;
inline constexpr std::string_view kBarixMsgDuplicateName = "Barix client with same name already exits";
inline constexpr std::string_view kBarixMsgDuplicateAddress = "Barix client with same IP address already exits";
inline constexpr std::string_view kBarixMsgNotFound = "WARNING: Barix client not found";
inline constexpr std::string_view kBarixMsgMonitorStatus = "WARNING: Invalid BarioNet Monitor Status";
inline constexpr std::string_view kBarixMsgPort = "WARNING: Invalid Port";
inline constexpr std::string_view kBarixMsgTCPPort = "WARNING: Invalid Barix TCP port";
inline constexpr std::string_view kBarixMsgUDPPort = "WARNING: Invalid Barix UDP port";
inline constexpr std::string_view kBarixMsgPagePort = "WARNING: Invalid Barix page port";
inline constexpr std::string_view kBarixMsgParsePort = "WARNING: Unable to parse port";
inline constexpr std::string_view kBarixMsgOutsideSounds = kDevMsgOutsideSounds;
inline constexpr std::string_view kBarixMsgMonitorBusy = "WARNING: BarioNet device busy";
inline constexpr std::string_view kBarixMsgCommandsBusy = "WARNING: Too many BarioNet commands running";

// The most units a Barionet command list sent by UDP runs for at once, and
// the most replaced lists still ending.
inline constexpr std::size_t kBarixMaxCommandLists = 16;

// The audio format setting value of 16-bit PCM (the others are MP3 and G.711).
inline constexpr int kBarixFormatPCM = 3;
// True when a packet size fits the transports for the audio format: at least
// one sample frame, at most kBarixMaxPacketSize, whole 16-bit samples for PCM.
bool BarixPacketSizeFits(long long size, int format);
// The error text of a packet size that does not fit, naming the range.
std::string BarixPacketSizeRange(int format);

// The rows the family adds to the DEVICEMANAGER table.
const std::vector<TDeviceCommand>& BarixDeviceCommands();

// Stops and releases the test streams, volume commands and command lists
// the family's commands left running (shutdown).
void FreeBarixTestThreads();
