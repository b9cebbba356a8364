// The DEVICEMANAGER command SETPAGINGSERVEROPTIONS: switches paging stations
// on, sets the TCP port of the paging client server and the UDP port of the
// page audio relay, and switches the stations' emergency-notification
// buttons.
//
// The paging client server and the relay live above this layer; the program
// plugs in how they are started, moved and told (SetPagingStationHooks).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "devices/devicemanagerfunctions.h"

inline constexpr long long kPagingOptErrTCPPort = -1801;
inline constexpr long long kPagingOptErrUDPPort = -1802;
inline constexpr long long kPagingOptErrRelayPort = -1803;
inline constexpr std::string_view kPagingOptMsgTCPPort = "WARNING: Invalid port number";
inline constexpr std::string_view kPagingOptMsgUDPPort = "WARNING: Invalid paging station udp port number";
inline constexpr std::string_view kPagingOptMsgRelayPort = "WARNING: Invalid real-time audio port";

struct TPagingStationHooks {
  // Makes the paging client server and the relay listen on the stored ports
  // when they do not run yet; throws when either cannot listen.
  std::function<void()> start;
  // Moves the running relay to the stored UDP port; throws when it cannot.
  std::function<void()> changeRelayPort;
  // Tells every connected station that notifications were switched on or off.
  std::function<void(bool on)> notificationSwitch;
};
void SetPagingStationHooks(TPagingStationHooks hooks);

void SetPagingServerOptions(const TRequestReader& request, std::string& reply, TThreadDB& db);

// The rows this family adds to the DEVICEMANAGER table.
const std::vector<TDeviceCommand>& PagingStationCommands();
