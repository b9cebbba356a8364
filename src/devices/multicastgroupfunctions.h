// The DEVICEMANAGER commands of multicast and Polycom groups (table
// multicast): list, read, add, edit, remove, switch the family on or off,
// and test a group by playing a file to it.
#pragma once

#include "devices/devicemanagerfunctions.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class TRequestReader;
class TThreadDB;
class TMultiCastSendThread;

using TMulticastGroupHandler = void (*)(const TRequestReader& request, std::string& reply, TThreadDB& db);

struct TMulticastGroupCommand {
  std::string_view name;
  TMulticastGroupHandler run;
};

inline constexpr std::size_t kMulticastGroupCommandCount = 9;
extern const TMulticastGroupCommand kMulticastGroupCommands[kMulticastGroupCommandCount];

inline constexpr long long kMulticastErrQuery = kDevErrQuery;
inline constexpr long long kMulticastErrValue = -1501;
inline constexpr std::string_view kMulticastMsgQuery = "Database error getting multicast groups. See logs.";
inline constexpr std::string_view kMulticastMsgPort = "Invalid multicast port";
inline constexpr std::string_view kMulticastMsgTTL = "Invalid TTL";
inline constexpr std::string_view kMulticastMsgType = "Invalid multicast type";
inline constexpr std::string_view kMulticastMsgChannel = "Invalid polycom channel";
inline constexpr std::string_view kMulticastMsgDuplicate = "Multicast group with same name already exits";
inline constexpr std::string_view kMulticastMsgAddFailed = "Unable to add multicast group. See logs.";
inline constexpr std::string_view kMulticastMsgEditFailed = "Unable to edit multicast group. See logs.";
inline constexpr std::string_view kMulticastMsgRemoveFailed = "Unable to remove multicast group. See logs.";
inline constexpr std::string_view kMulticastMsgNotFound = "Multicast group not found";

void ListMulticastGroups(const TRequestReader& request, std::string& reply, TThreadDB& db);
void GetMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db);
void GetMulticastGroupID(const TRequestReader& request, std::string& reply, TThreadDB& db);
void AddMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db);
void EditMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db);
void RemoveMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db);
void ToggleMulticast(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TestMulticastGroup(const TRequestReader& request, std::string& reply, TThreadDB& db);
void StopMulticastTest(const TRequestReader& request, std::string& reply, TThreadDB& db);

// The test sender started last (MulticastTestThread), nil before the first
// test. Its thread may have ended; the object stays until the next test or
// FreeMulticastTestThread.
std::shared_ptr<TMultiCastSendThread> MulticastTestThread();
// Shutdown: stops the test sender and joins it.
void FreeMulticastTestThread();
