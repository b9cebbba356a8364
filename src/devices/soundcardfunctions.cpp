/*
 * Carries out the sound card and CD3O player commands that the table at the end maps to handlers.
 * A handler reads its parameters from the request, changes the shared settings or drives a player,
 * and puts its answer in reply. The sound card test lives on after its command in a device-test
 * place, where a later start or stop finds it, while a CD3O test holds one of ten shared slots
 * only until the service has been asked to play. Both test starts are refused while an alert is
 * active.
 */
#include "devices/soundcardfunctions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/alertstate.h"
#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/playerservice.h"
#include "platform/netsocket.h"
#include "platform/soundoutput.h"
#include "playback/soundcardoutputs.h"
#include "playback/soundslots.h"
#include "playback/soundthread.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";

// The sound-card test's play, in its device-test place.
class TSoundCardTestPlay final : public TDeviceTestObject {
 public:
  explicit TSoundCardTestPlay(std::shared_ptr<TSoundPlayback> play) : play_(std::move(play)) {}
  void Stop() override { play_->Stop(); }

 private:
  std::shared_ptr<TSoundPlayback> play_;
};

void StopTestPlay() {
  // The local shared_ptr keeps the old play alive during Stop. A failing Stop is ignored, so the
  // next test can still start.
  if (const std::shared_ptr<TDeviceTestObject> old = DeviceTestObject(TDeviceTestPlace::SoundCardTestPlayer)) {
    try {
      old->Stop();
    } catch (const std::exception&) {
    }
  }
}

// Adds the zone "SCARD:" + name for every sound card that has none yet.
void AddSoundCardZones(TThreadDB& db) {
  EnumerateSoundDevices();
  for (const TNewACAudioDevice& d : SoundDevices.Get()) {
    const std::string zonename = std::string(kSoundCardZonePrefix) + d.sounddevicename;
    db.DBTransaction([&](TThreadDB& t) {
      // The check and the insert share one transaction per card. This return leaves only the
      // lambda, so the loop goes on with the next card; running the function again adds no second
      // zone for the same name.
      if (t.DBDuplicateCheck("zone", "zonename", zonename)) return;
      const std::string sql = "insert into zone(zonename,enabled,sipcode) values (:zonename,true,:sipcode);";
      TQuery q(sql);
      q.Bind("zonename", zonename);
      q.Bind("sipcode", std::string());
      t.DBRunCommand(q, sql);
    });
  }
}

// Sends one request for a player on a connection of its own; a service that
// cannot be reached is tried once more after 50 ms.
void SendStop(const std::string& playerid) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PlayerServiceExchange(PlayerServiceStopRequest(playerid));
      return;
    } catch (const std::exception& e) {
      // The second failure is logged and not thrown, so StopPlayers carries on with the next id.
      if (attempt == 1)
        WriteLog(kLogPrefix + "Unable to reach the CD3O service: " + e.what());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void StopPlayers(const std::string& target) {
  if (target == kAllPlayersTarget) {
    // The ids are copied out under the guard and the requests sent after it is released, so slow
    // or retried exchanges do not hold up other users of the list. The list counts from 1.
    std::vector<std::string> ids;
    CD3OPlayers.With([&](const PlayerListRec& list) {
      for (int i = 1; i <= list.playercnt; ++i) ids.push_back(list.plist[static_cast<std::size_t>(i)].playerid);
    });
    for (const std::string& id : ids) SendStop(id);
    return;
  }
  SendStop(PlayerIdByName(target));
}

}  // namespace

void SetSoundCardOptions(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  bool enable = false;
  // At most 40 characters of the bad value are quoted, which keeps the error text short.
  if (!TryTextToBool(request.Param(0), enable))
    throw EXmlRequestError("'" + request.Param(0).substr(0, 40) + "' is not a valid boolean value");
  gSettings.SetEnableSoundCard(enable);
  long long device = 0;
  // The range is checked on the 64-bit value before the cast to int: 2147483647 passes, 2147483648
  // is refused instead of being changed by the cast.
  if (!TryParseInt(request.Param(1), device) || device < INT32_MIN || device > INT32_MAX) {
    reply = StatusError(kSoundCardErrDevice, kSoundCardMsgDevice);
    return;
  }
  gSettings.SetSoundDevice(static_cast<int>(device));
  gSettings.SetUseMediaPlayer(false);
  gSettings.SetSoundDeviceName(request.Param(3));
  FindSoundDevice();
  SaveServerSettings();
  WriteLog(kLogPrefix + (enable ? "Sound card output enabled" : "Sound card output disabled"));
  reply = StatusOK();
}

void TestSoundCard(const TRequestReader& request, std::string& reply, TThreadDB&) {
  if (gAlertState.Active()) {
    reply = DeviceTestRefusedReply();
    return;
  }
  const std::optional<std::string> requested = DeviceTestSoundFile(request.Param(0));
  if (!requested) {
    reply = DeviceTestFileRefusedReply();
    return;
  }
  const std::string& file = *requested;
  // The earlier test is stopped before the new play is created, so that the two do not sound
  // together.
  StopTestPlay();
  int device = gSettings.SoundDevice();
  int logged = 0;
  if (gSettings.EnableMultipleSoundCards()) {
    const int found = GetSoundDeviceIndex(request.Param(1), true);
    // A lookup result of -1 keeps the configured card. With card 2 configured, a lookup giving 4
    // plays on 4, and one giving -1 plays on 2.
    if (found != -1) device = found;
    logged = found;
  }
  WriteLog("DeviceManager: Sending test audio file, " + file + ", to device " + std::to_string(logged));
  std::shared_ptr<TSoundPlayback> play;
  try {
    play = GetSoundOutput()->Play(device, file, 100);
  } catch (const std::exception& e) {
    WriteLog(kLogPrefix + "Error creating DirectX Object: " + e.what());
    return;
  }
  // The place now holds the play, which is how StopTestPlay reaches it from a later command.
  SetDeviceTestObject(TDeviceTestPlace::SoundCardTestPlayer, std::make_shared<TSoundCardTestPlay>(std::move(play)));
}

void StopSoundCardTest(const TRequestReader&, std::string& reply, TThreadDB&) {
  if (gAlertState.Active()) {
    reply = DeviceTestRefusedReply();
    return;
  }
  StopTestPlay();
}

void StopAllSoundCardAudio(const TRequestReader&, std::string& reply, TThreadDB&) {
  reply = StatusOK();
  const std::string cardZone = gsoundcardzonename();
  TSoundSlotTable& slots = gSoundSlots();
  for (int slot : slots.ActiveSlots()) {
    // Only workers in the bell slots are considered, both ends of the range included.
    if (slot < TSoundSlotTable::kFirstBellSlot || slot > slots.LastBellSlot()) continue;
    // The cast gives null for a worker of another type, and such a slot is skipped.
    const auto bell = std::dynamic_pointer_cast<TSoundThread>(slots.Worker(slot));
    if (bell && bell->ZoneName() == cardZone) bell->RequestStop();
  }
}

void ToggleMultipleSoundCards(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  // The comparison is exact: "True" enables, while any other text, "TRUE" included, takes the
  // disabling branch.
  if (request.Param(0) == "True") {
    WriteLog(kLogPrefix + "Multiple sound cards enabled");
    // The zones are added before the mode is switched on; if adding them throws, the setting stays
    // as it was.
    AddSoundCardZones(db);
    gSettings.SetEnableMultipleSoundCards(true);
  } else {
    WriteLog(kLogPrefix + "Multiple sound cards disabled");
    // Elements 1 to 10 are stopped while the mode is still on, and only then is the setting
    // cleared.
    for (int element = 1; element <= 10; ++element) gSoundThreadAudioOut().StopElement(element);
    gSettings.SetEnableMultipleSoundCards(false);
  }
  AnyDeviceEnabled();
  SaveServerSettings();
  reply = StatusOK();
}

void UpdateMultipleSoundCardZones(const TRequestReader&, std::string&, TThreadDB& db) {
  if (!gSettings.EnableMultipleSoundCards()) return;
  WriteLog(kLogPrefix + "Updating multiple sound cards");
  AddSoundCardZones(db);
}

void ListCD3OPlayers(const TRequestReader&, std::string& reply, TThreadDB&) {
  // Working on a copy keeps the count and the items below in agreement even if the list changes
  // meanwhile.
  const PlayerListRec list = CD3OPlayers.Get();
  TResponseBuilder b;
  b.AddCount(list.playercnt);
  for (int i = 1; i <= list.playercnt; ++i) {
    const PlayerRec& p = list.plist[static_cast<std::size_t>(i)];
    b.AddItem("CLIENT", {{"PLAYERID", p.playerid}, {"PLAYERNAME", p.playername}, {"STATUS", p.status}});
  }
  reply = b.Text();
}

void ToggleCD3O(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  if (request.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + "CD3O devices enabled");
    gSettings.SetEnableNetworkAudio(true);
    gZonesVisible = true;
  } else {
    WriteLog(kLogPrefix + "CD3O devices disabled");
    gSettings.SetEnableNetworkAudio(false);
    // Zones stay visible as long as one of these five families is enabled: with only EnablePhone
    // on, the result is true.
    gZonesVisible = gSettings.EnableBarix() || gSettings.EnablePCClients() || gSettings.EnableUSBRelayController() ||
                    gSettings.EnablePhone() || gSettings.EnableSIPDest();
  }
  SaveServerSettings();
  reply = StatusOK();
}

void TestCD3OSound(const TRequestReader& request, std::string& reply, TThreadDB&) {
  if (gAlertState.Active()) {
    reply = DeviceTestRefusedReply();
    return;
  }
  const std::string file = request.Param(0);
  const std::string player = request.Param(1);
  // Finding and claiming a slot happen in one guarded step, so two tests cannot claim the same
  // one. The result counts from 1 to leave 0 for "none free": free index 3 gives slot 4.
  const int slot = CD3OTestSlots.With([&](std::array<lTCPThread, 10>& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].active) continue;
      slots[i].active = true;
      slots[i].soundfile = file;
      slots[i].playername = player;
      return static_cast<int>(i) + 1;
    }
    return 0;
  });
  if (slot == 0) {
    // Nothing was sent: the caller must not believe the test runs.
    WriteLog("Not enough sockets available");
    reply = StatusError(kDevErrAlertInProgress, kPlayerServiceMsgBusy);
    return;
  }
  // The destructor resets the slot on every way out, including an exception from the exchange
  // below; slot 4 clears index 3.
  struct TFreeSlot {
    int slot;
    ~TFreeSlot() {
      CD3OTestSlots.With([this](std::array<lTCPThread, 10>& slots) { slots[static_cast<std::size_t>(slot - 1)] = {}; });
    }
  } freeSlot{slot};
  WriteLog(kLogPrefix + "Sending test audio to CD3O device: " + std::to_string(slot));
  // A service that cannot be reached fails the command (its error reply).
  PlayerServiceExchange(PlayerServicePlayRequest(file, PlayerIdByName(player)));
  reply = StatusOK();
}

void StopCD3OSound(const TRequestReader& request, std::string& reply, TThreadDB&) {
  StopPlayers(request.Param(0));
  reply = StatusOK();
}

void StopCD3OAll(const TRequestReader&, std::string& reply, TThreadDB&) {
  StopPlayers(std::string(kAllPlayersTarget));
  reply = StatusOK();
}

// The array size is fixed in the header, so a new command needs kSoundCardCommandCount raised too.
// More entries than the count do not compile; fewer leave an empty name with a null handler at the
// end.
const TSoundCardCommand kSoundCardCommands[kSoundCardCommandCount] = {
    {"SETSOUNDCARDOPTIONS", &SetSoundCardOptions},
    {"TESTSOUNDCARD", &TestSoundCard},
    {"STOPSOUNDCARDTEST", &StopSoundCardTest},
    {"STOPALLSOUNDCARDAUDIO", &StopAllSoundCardAudio},
    {"TOGGLEMULTIPLESOUNDCARDS", &ToggleMultipleSoundCards},
    {"UPDATEMULTIPLESOUNDCARDS", &UpdateMultipleSoundCardZones},
    {"LISTCD3OPLAYERS", &ListCD3OPlayers},
    {"TOGGLECD3O", &ToggleCD3O},
    {"TESTCD3OSOUND", &TestCD3OSound},
    {"STOPCD3OSOUND", &StopCD3OSound},
    {"STOPCD3OALL", &StopCD3OAll},
};
