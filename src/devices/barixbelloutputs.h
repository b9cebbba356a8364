// The bell output paths that reach Barix audio devices and Barionet units:
// their senders live with the devices, so this layer completes the network
// paths of playback with them. The server host plugs it in.
#pragma once

#include <string>
#include <vector>

#include "playback/networkbelloutputs.h"

class TBarixBellOutputs : public TNetworkBellOutputs {
 public:
  // The zone's Barix devices that are online (or all of them with
  // BarixSendUDPIfPingFails) get the command list by UDP; returns when it
  // was sent and its timed relays checked, or the bell stopped.
  void SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                        const std::string& commandList) override;
  // The zone's Barix devices get the sound in their format: MP3 pushed over
  // TCP, converted audio by TCP, UDP or RTP, or MP3 frames by UDP or RTP, as
  // the settings say. Returns when the stream has ended, the bell stopped or
  // its limit passed.
  std::vector<int> PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) override;
  // The TCP stream closed the links it took when it ended; a link closed here
  // could cut a newer bell's stream, so nothing is left to do.
  void CloseBarixLinks(int threadnum, const std::vector<int>& devices) override;
};
