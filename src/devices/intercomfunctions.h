// The commands of the object INTERCOM: list the zones the intercom may
// address, tell which live players (Barix devices, PC clients, Digital
// Acoustics units) belong to chosen zones before a live broadcast, and play a
// recorded message to chosen zones through every enabled output kind and stop
// it again.
//
// What a play starts (multicast senders, sound-card plays, UDP streams, the
// Barix convert thread, TCP pushes to Barix devices, requests to the local
// player service) is kept process-wide until the next play, a stop or the
// shutdown replaces or ends it. One lock serialises the commands, so two
// plays never interleave their lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/commandfamily.h"

class TRequestReader;
class TThreadDB;

inline constexpr long long kIntercomErrPlayZoneCount = -2021;
inline constexpr long long kIntercomErrStopZoneCount = -2201;
inline constexpr long long kIntercomErrLiveZoneCount = -2011;
inline constexpr std::string_view kIntercomMsgZoneCount = "WARNING: Invalid zone count";
inline constexpr std::string_view kIntercomMsgAudioFile = "WARNING: Invalid audio file";
// The most zone elements one request may name.
inline constexpr long long kMaxIntercomZones = 1000;
// The most multicast senders one play starts.
inline constexpr std::size_t kMaxIntercomMulticastThreads = 256;

// The folder of recorded intercom messages. A play takes only files inside
// it or inside the sound folder.
std::string IntercomRecordingsFolder();

class TIntercomFunctions {
 public:
  using Entry = TCommandEntry<TIntercomFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void PlayRecordedAudio(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void StopRecordedAudio(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetLivePlayerList(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListIntercomZones(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void SendLiveDA(const TRequestReader& request, std::string& reply, TThreadDB& db);
};

// The INTERCOM router. An unknown command leaves reply empty.
void ProcessIntercomCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

// Shutdown: stops the multicast senders of the last play.
void StopIntercomMulticastThreads();
// Shutdown: ends and frees everything the last play started.
void FreeIntercomAudioObjects();

// The SIP extension the last play called ("" for none).
std::string IntercomSIPExtension();
