// The DEVICEMANAGER commands of Cisco IP phones and Cisco zones (tables
// ciscophone, ciscozone and ciscophonezone): list, read, add, edit and remove
// them, switch Cisco paging and the phones' authentication answerer, and
// page a Cisco zone with a test file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "devices/devicemanagerfunctions.h"

class TRequestReader;
class TThreadDB;
class TCiscoSendThread;

using TCiscoCommandHandler = void (*)(const TRequestReader& request, std::string& reply, TThreadDB& db);

struct TCiscoCommand {
  std::string_view name;
  TCiscoCommandHandler run;
};

inline constexpr std::size_t kCiscoCommandCount = 14;
extern const TCiscoCommand kCiscoCommands[kCiscoCommandCount];

inline constexpr long long kCiscoErrValue = -1572;
inline constexpr long long kCiscoErrAuthOptions = -3201;
inline constexpr std::string_view kCiscoMsgVolume = "Invalid volume level";
inline constexpr std::string_view kCiscoMsgTTL = "Invalid TTL Value";
inline constexpr std::string_view kCiscoMsgPort = "Invalid port value";
inline constexpr std::string_view kCiscoMsgDuplicateExtension = "Phone with the same extension already exists";
inline constexpr std::string_view kCiscoMsgDuplicatePhoneName = "Phone with the same name already exists";
inline constexpr std::string_view kCiscoMsgDuplicateName = "Zone with the same name already exists";
inline constexpr std::string_view kCiscoMsgPhonesQuery = "Database error getting Cisco phones. See logs.";
inline constexpr std::string_view kCiscoMsgZonesQuery = "Database error getting Cisco zones. See logs.";
inline constexpr std::string_view kCiscoMsgPhoneQuery = "Database error getting Cisco phone. See logs.";
inline constexpr std::string_view kCiscoMsgZoneQuery = "Database error getting Cisco zone. See logs.";
inline constexpr std::string_view kCiscoMsgGroupNotFound = "WARNING: Cisco group not found";
inline constexpr std::string_view kCiscoMsgNoPhones = "WARNING: No Cisco phones are assigned to the selected zone";
inline constexpr std::string_view kCiscoMsgAuthOptions = "Warning: Authentication mode/port is invalid";
inline constexpr std::string_view kCiscoMsgWriteFailed = "Unable to save the Cisco phone or zone. See logs.";

void ListCiscoPhones(const TRequestReader& request, std::string& reply, TThreadDB& db);
void GetCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void AddCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void EditCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void RemoveCiscoPhone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void ListCiscoZones(const TRequestReader& request, std::string& reply, TThreadDB& db);
void GetCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void AddCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void EditCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void RemoveCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void ToggleCisco(const TRequestReader& request, std::string& reply, TThreadDB& db);
void AuthServerSetOptions(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TestCiscoZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TestCiscoZoneStop(const TRequestReader& request, std::string& reply, TThreadDB& db);

// The paging thread of the last Cisco zone test (CiscoTestSend), nullptr
// before the first. An earlier test keeps running until it ends by itself.
std::shared_ptr<TCiscoSendThread> CiscoTestSend();
// Shutdown: stops every test page still running and joins it.
void FreeCiscoTestSends();
