/*
 * Adds names to the player lists, cutting long ones and moving each list's separate count along
 * with it, and defines the process-wide lists.
 */
#include "core/playerrecords.h"

namespace {
std::string Cut(const std::string& text, std::size_t max) {
  return text.size() > max ? text.substr(0, max) : text;
}

void Append(std::vector<std::string>& list, int32_t& count, const std::string& name) {
  // The count, not the vector's size, picks the place: with count 2 the list becomes 3 long and
  // the name lands at index 2.
  list.resize(static_cast<std::size_t>(count) + 1);
  list[static_cast<std::size_t>(count)] = Cut(name, TLivePlayerList::kMaxNameLength);
  ++count;
}
}  // namespace

bool TPlayerList::Add(const std::string& host, int32_t port) {
  if (pcnt >= kMaxPlayers) return false;
  ++pcnt;
  // The first player raises pcnt to 1, so plist grows to 2 elements; player 255 uses the last
  // element of pport.
  plist.resize(static_cast<std::size_t>(pcnt) + 1);
  plist[static_cast<std::size_t>(pcnt)] = Cut(host, kMaxHostLength);
  pport[static_cast<std::size_t>(pcnt)] = port;
  return true;
}

void TLivePlayerList::AddPlayer(const std::string& name) { Append(plist, playercnt, name); }
void TLivePlayerList::AddBarix(const std::string& name) { Append(blist, barixcnt, name); }
void TLivePlayerList::AddDA(const std::string& name) { Append(dalist, dacnt, name); }
void TLivePlayerList::AddMcast(const std::string& name) { Append(mcastlist, mcastcnt, name); }

TGuarded<PlayerListRec> CD3OPlayers;
std::atomic<bool> CD3OListUpdating{false};
TGuarded<std::array<lTCPThread, 10>> CD3OTestSlots;
TGuarded<TBarixDeviceList> BarixDevices;
TGuarded<std::vector<TMultipleRelayDevice>> USBRelayDevices;
TGuarded<std::vector<TNewACAudioDevice>> SoundDevices;
TGuarded<TStringArray> gpagingzones;
