// The bell output paths whose senders live with the devices: Cisco zones,
// Barix audio devices and Barionet units, and the local player service.
// TDeviceBellOutputs completes the network paths of playback with them; the
// server host plugs one in at start-up and every bell and alert step uses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "playback/networkbelloutputs.h"

class TThreadDB;
class TCiscoSendThread;
class TPlayerServiceSlots;

class TDeviceBellOutputs final : public TNetworkBellOutputs {
 public:
  TDeviceBellOutputs();
  ~TDeviceBellOutputs() override;

  // With EnableCisco: one run-until-stopped Cisco sender per Cisco zone found,
  // each with that zone's own phones; waits until the last one started has
  // finished, the bell is stopped or its limit (+0 s) passed, then stops
  // every one and joins it (each tells its phones to stop first).
  void PlayCiscoZones(TBellPlay& play, const std::vector<std::string>& ciscoZones) override;
  // The zone's Barix devices that are online (or all of them with
  // BarixSendUDPIfPingFails) get the command list by UDP; returns when it
  // was sent and its timed relays checked, or the bell stopped.
  void SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                        const std::string& commandList) override;
  // With EnableNetworkAudio: each player that the service lists gets the play
  // request on a connection of its own, from one of the request slots (three
  // connect tries). With every slot busy the play is given up. A bell's path
  // returns once the service has answered; an alert's (playerServicePaced)
  // lasts as long as the sound and tells the players to stop when stopped.
  void PlayToPlayerService(TBellPlay& play, const std::vector<std::string>& players) override;
  // The zone's Barix devices get the sound in their format: MP3 pushed over
  // TCP, converted audio by TCP, UDP or RTP, or MP3 frames by UDP or RTP, as
  // the settings say. Returns when the stream has ended, the bell stopped or
  // its limit passed.
  std::vector<int> PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) override;
  // The TCP stream closed the links it took when it ended; a link closed here
  // could cut a newer bell's stream, so nothing is left to do.
  void CloseBarixLinks(int threadnum, const std::vector<int>& devices) override;

 private:
  // Shared by every play of these paths; the requests still in flight are
  // joined when the paths go.
  std::unique_ptr<TPlayerServiceSlots> slots_;
};

// Starts one run-until-stopped Cisco sender for each Cisco zone of table
// ciscozone with these names (unknown names are left out) playing file. The
// owner stops them and joins them.
std::vector<std::unique_ptr<TCiscoSendThread>> SendCiscoZones(const std::vector<std::string>& ciscoZones,
                                                              const std::string& file, TThreadDB& db);
