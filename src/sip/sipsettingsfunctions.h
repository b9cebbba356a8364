// The DEVICEMANAGER commands that keep the SIP destination server settings,
// switch the SIP destination manager, and keep the advanced SIP settings: delays,
// packet size and RTP ports of the SIP code, and the ports and formats it
// uses to hand SIP pages to PC clients and Barix devices.
#pragma once

#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr std::string_view kSIPMsgDelay = "Warning: Invalid delay value.  Must be a number from 0 to 10000";
inline constexpr std::string_view kSIPMsgPacketSize = "Warning: Invalid packet size.  Must be a number from 20 to 100";
inline constexpr std::string_view kSIPMsgRTPPort =
    "Warning: Invalid starting RTP Port.  Must be a number from 0 to 65535";
inline constexpr std::string_view kSIPMsgPCRTPNumber = "WARNING: Invalid PC Client RTP port";
inline constexpr std::string_view kSIPMsgPCRTPRange = "WARNING: Invalid PC client RTP port";
inline constexpr std::string_view kSIPMsgPCUDPNumber = "WARNING: Invalid PC Client UDP port";
inline constexpr std::string_view kSIPMsgPCUDPRange = "WARNING: Invalid PC client UDP port";
inline constexpr std::string_view kSIPMsgBarixRTP = "WARNING: Invalid Barix RTP port";
inline constexpr std::string_view kSIPMsgBarixUDP = "WARNING: Invalid Barix UDP port";
inline constexpr std::string_view kSIPMsgBarixPCM = "WARNING: Invalid Barix PCM port";
inline constexpr std::string_view kSIPMsgPageTimeout = "WARNING: Invalid SIP page timeout";
inline constexpr std::string_view kSIPMsgCodeTimeout = "WARNING: Invalid SIP code timeout";
// SIPDESTSETOPTIONS
inline constexpr std::string_view kSIPMsgServerPort = "WARNING: Invalid server port";
inline constexpr std::string_view kSIPMsgDelaySeconds = "WARNING: Invalid SIP delay";

// The server settings and the switch of the local extensions (SIPSETOPTIONS,
// TOGGLESIP) restart and stop the SIP manager.
inline constexpr std::string_view kSIPMsgLocalServerPort = "WARNING: Invalid server port";
// A domain with a blank inside (a no-break space or a tab as well) makes
// every REGISTER's address unreadable: the registrar refuses the extensions.
inline constexpr long long kSIPErrDomainBlank = -2005;
inline constexpr std::string_view kSIPMsgDomainBlank = "WARNING: Invalid domain. A domain can not hold spaces.";
// Anything else no host name holds (an invisible zero-width space, a
// quotation mark, an underscore) does the same, under the same code.
inline constexpr std::string_view kSIPMsgDomainNoHost =
    "WARNING: Invalid domain. A domain is a host name or an IPv4 address: letters, digits, hyphens and dots.";

const std::vector<TDeviceCommand>& SIPSettingsCommands();
