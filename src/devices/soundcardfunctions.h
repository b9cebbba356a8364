// The DEVICEMANAGER commands of the PC's sound cards (enable and choose the
// card, test a file, stop the test, stop the bells on the sound card, and one
// "SCARD:" zone per card in multiple-card mode) and of the local player
// service (enable it, list its players, test a file on one, stop one or all).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "devices/devicemanagerfunctions.h"

class TRequestReader;
class TThreadDB;

using TSoundCardCommandHandler = void (*)(const TRequestReader& request, std::string& reply, TThreadDB& db);

struct TSoundCardCommand {
  std::string_view name;
  TSoundCardCommandHandler run;
};

inline constexpr std::size_t kSoundCardCommandCount = 11;
extern const TSoundCardCommand kSoundCardCommands[kSoundCardCommandCount];

inline constexpr long long kSoundCardErrDevice = -2007;
inline constexpr std::string_view kSoundCardMsgDevice = "WARNING: Invalid sound device";
// All test slots of the player service are taken.
inline constexpr std::string_view kPlayerServiceMsgBusy =
    "WARNING: Unable to launch test.  Not enough sockets available";
// The prefix of the zone of one sound card in multiple-card mode.
inline constexpr std::string_view kSoundCardZonePrefix = "SCARD:";
// The player name STOPCD3OALL stands for: every player of the list.
inline constexpr std::string_view kAllPlayersTarget = "xvwes0jaapwxjc";

void SetSoundCardOptions(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TestSoundCard(const TRequestReader& request, std::string& reply, TThreadDB& db);
void StopSoundCardTest(const TRequestReader& request, std::string& reply, TThreadDB& db);
void StopAllSoundCardAudio(const TRequestReader& request, std::string& reply, TThreadDB& db);
void ToggleMultipleSoundCards(const TRequestReader& request, std::string& reply, TThreadDB& db);
void UpdateMultipleSoundCardZones(const TRequestReader& request, std::string& reply, TThreadDB& db);
void ListCD3OPlayers(const TRequestReader& request, std::string& reply, TThreadDB& db);
void ToggleCD3O(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TestCD3OSound(const TRequestReader& request, std::string& reply, TThreadDB& db);
void StopCD3OSound(const TRequestReader& request, std::string& reply, TThreadDB& db);
void StopCD3OAll(const TRequestReader& request, std::string& reply, TThreadDB& db);
