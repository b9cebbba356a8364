// The bell output paths whose senders live in this layer: SIP destinations
// (handed to the SIP destination manager), multicast and Polycom groups (a
// zone's "MCAST:" players), the program's own PC clients by TCP or UDP, and
// the live audio input. The paths whose senders drive devices (Cisco zones,
// Barix and Barionet units, the local player service) are completed by the
// devices layer.
//
// Every path returns only when its output is over and every thread it
// started has been joined; their waits run on the bell's clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "playback/belloutputs.h"

class TThreadDB;
class TMultiCastSendThread;

class TNetworkBellOutputs : public TBellOutputPaths {
 public:
  // HandOffToSIPDest.
  void PlaySIPDestination(TBellPlay& play, const std::string& extension, const std::string& zoneCode) override;
  // With EnableMultiCast: one sender for every group found in table
  // multicast, waited for until it has sent the file, the bell is stopped or
  // the limit (+1 s) passed; then it is stopped and joined.
  void PlayMulticast(TBellPlay& play, const std::vector<std::string>& groups) override;
  // With EnablePCClients: each player that is a connected PC client is
  // offered the file. With UseTCP the play request goes over its connection,
  // the path lasts as long as the sound (limit +0 s), and a stopped bell
  // sends the stop request to the clients it offered the file to. Without
  // UseTCP the MP3 frames go by UDP to each client's address on
  // ScheduledAudioUDPPort until the file is sent, the bell is stopped or the
  // limit (+0 s) passed.
  void PlayToPCClients(TBellPlay& play, const std::vector<std::string>& players) override;
  // Streams the live audio input to the group (or host) until stopped.
  std::unique_ptr<TLiveAudioStream> StartLiveAudio(int threadnum, const TLiveAudioGroup& group) override;
};

// Starts one run-until-stopped sender for the groups of table multicast
// with these names (unknown names are left out) playing file as u-law. The
// owner stops it and joins it. With a ticket the sender starts at its gate.
std::unique_ptr<TMultiCastSendThread> SendMulticast(const std::vector<std::string>& groups, const std::string& file,
                                                    TThreadDB& db, std::shared_ptr<TStartTicket> start = nullptr);

// How long the PC clients play a sound, as the client timer measures it: the
// frames of an MP3 file; for a WAV file its length rounded down to 50 ms plus
// 150 ms; zero for anything else.
TClock::duration PCClientPlaySpan(const std::string& file);
