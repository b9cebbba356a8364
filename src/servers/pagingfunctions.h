// The commands of the object PAGING, which only paging stations send over the
// paging client server: list the zones and the enabled notifications, fetch
// a notification's button icon, read and set a few options, ping, and start a
// live page.
#pragma once

#include <string>
#include <string_view>

#include "core/commandfamily.h"
#include "core/mainfunctions.h"  // the intercom buffer size range SETOPTIONS shares

class TRequestReader;
class TThreadDB;

inline constexpr long long kPagingErrZoneCount = -2201;
inline constexpr long long kPagingErrBufferSize = -2202;
inline constexpr long long kPagingErrPageInProgress = -2203;
inline constexpr std::string_view kPagingMsgZoneCount = "WARNING: Invalid zone count";
inline constexpr std::string_view kPagingMsgBufferSize = "WARNING: Invalid intercom buffer size";
inline constexpr std::string_view kPagingMsgPageInProgress =
    "WARNING: A page is currently in progress.  Try again in a few seconds.";

// The reply text that tells the paging server to send an icon file: this
// prefix, then the file's name inside the notificationicons folder.
inline constexpr std::string_view kPagingImagePrefix = "IMAGE=";

class TPagingFunctions {
 public:
  using Entry = TCommandEntry<TPagingFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  // station: the peer address of the station that asks (the owner of a page
  // it opens).
  explicit TPagingFunctions(std::string station) : station_(std::move(station)) {}

  void GetPagingConfigCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void PingPagingServerCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void SetPagingOptionsCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListZonesCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void SendPageCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetEmergencyAlertListCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetEmergencyAlertIconCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

 private:
  std::string station_;
};

// The PAGING router: empties reply and runs the named command for the station
// at station. An unknown command leaves reply empty. Handlers throw for a
// request the connection cannot go on after (a Boolean that is not one, zone
// elements missing, a database failure).
void ProcessPagingCommand(const TRequestReader& request, std::string& reply, TThreadDB& db,
                          const std::string& station);

// "True"/"False" in any case, or a whole number (non-zero is true). Throws
// std::invalid_argument for any other text.
bool PagingBoolParam(const std::string& text);
