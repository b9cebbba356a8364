// The ZONEMANAGER commands: list, add, rename and delete zones, and read and
// rewrite which outputs (zoneplayer) and which Cisco phones (ciscophonezone)
// belong to a zone; and the PCM paging zone commands, which keep each PCM
// paging unit zone's codes (pcmzonecode) and dial them into the unit through
// the SIP destination manager.
//
// Names from requests are stored and compared with their double quotes
// doubled (EscapeQuotes), the form every zone, player and phone name already
// in the tables has; PCM zone codes and their notes are stored as sent.
// Everything reaches SQL only as bound values.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commandfamily.h"

class TRequestReader;
class TThreadDB;

// The router the in-process and remote command routers call for object
// ZONEMANAGER. An unknown command leaves reply empty. Malformed requests and
// failed reads throw; the calling router turns them into its error status.
void ProcessZoneManagerCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

// A USB relay output zone: a name longer than the current translation of
// "USB Relay" that begins with exactly that text.
bool IsUSBRelayZoneName(std::string_view name);

// The local player service's player names in list order (entries 1 to
// playercnt of the list the main window keeps). LISTAVAILABLEDEVICES offers
// them when EnableNetworkAudio is set; without a source there are none.
using TPlayerServiceNamesSource = std::function<std::vector<std::string>()>;
void SetPlayerServiceNamesSource(TPlayerServiceNamesSource source);

class TZoneManagerFunctions {
 public:
  using Entry = TCommandEntry<TZoneManagerFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void ListZones(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListZonesNoUSBRelay(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void RenameZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListAvailableDevices(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateAvailableDevices(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListZoneDevices(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetZoneDeviceTypes(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListAvailablePhones(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateAvailablePhones(const TRequestReader& request, std::string& reply, TThreadDB& db);

  // PCM paging zones
  void GetPCMZoneCodeList(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdatePCMZones(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UploadToPCM(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DefaultPCMZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdatePCMZoneSettings(const TRequestReader& request, std::string& reply, TThreadDB& db);
};

// One entry of an UPDATEPCMZONES request.
struct TPCMZoneRec {
  std::string zonecode;
  std::string note;
};

// How long UPLOADTOPCM and DEFAULTPCMZONE wait (clock time) for the SIP
// destination manager to take their call, the hand-off lock included.
inline constexpr std::chrono::seconds kPCMHandOffLimit{15};
inline constexpr long long kPCMErrSIPDest = -2012;
inline constexpr std::string_view kPCMMsgSIPDestOff = "WARNING: SIP destinations are not enabled";
inline constexpr std::string_view kPCMMsgNoTrunk = "WARNING: No PCM trunk extension is set";
inline constexpr std::string_view kPCMMsgNotTaken = "WARNING: Unable to place the call to the PCM unit";
// A zone code that is not all digits: a "*" or "#" would end or restart the
// unit's dial string.
inline constexpr std::string_view kPCMMsgZoneCode = "WARNING: Invalid zone code";
