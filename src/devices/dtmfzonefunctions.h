// The DEVICEMANAGER commands of telephone paging: DTMF zones (a zone reached
// by telephone through a W2 adapter, table dtmfzone beside its row in table
// zone), the W2 adapter settings and the family's switch.
#pragma once

#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"

inline constexpr std::string_view kDTMFMsgZoneExists = "Zone with the same name already exists";
inline constexpr std::string_view kDTMFMsgDTMFZoneExists = "Zone with the same name already exists - dtmfzone";
inline constexpr std::string_view kDTMFMsgZoneInsert = "WARNING: Error on insert into zone table";
inline constexpr std::string_view kDTMFMsgDTMFInsert = "WARNING: Error on insert into dtmfzone table";
inline constexpr std::string_view kDTMFMsgNewZone = "WARNING: New zone not found. Error on insert";
inline constexpr std::string_view kDTMFMsgNoZone = "Zone not found in zone table";
inline constexpr std::string_view kDTMFMsgNoDTMFZone = "Zone not found in dtmfzone";
inline constexpr std::string_view kDTMFMsgUpdate = "WARNING: Error on update of dtmfzone table";

const std::vector<TDeviceCommand>& DTMFZoneCommands();
