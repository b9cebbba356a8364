/*
 * Matches a bell's player names against a snapshot of the Barix device list and drives the sender
 * threads that carry its commands or sound. Each call blocks its caller: it picks the targets,
 * starts one sender, waits through the play object, then stops and releases that sender before it
 * returns. No state is kept between calls, so a sender never outlives the call that made it.
 */
#include "devices/barixbelloutputs.h"

#include <chrono>
#include <memory>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "devices/barixudpgroupcommandthread.h"
#include "devices/streamthreadstreamtcp.h"
#include "playback/barixconvertthread.h"
#include "playback/barixports.h"
#include "playback/streamthreadstream.h"

using namespace std::chrono_literals;

namespace {

std::string SlotPrefix(const TBellPlay& play) { return "SoundThread[" + std::to_string(play.threadnum()) + "]"; }

}  // namespace

void TBarixBellOutputs::SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                                         const std::string& commandList) {
  const std::string prefix = SlotPrefix(play);
  const TBarixDeviceList list = BarixDevices.Get();
  const bool sendOffline = gSettings.BarixSendUDPIfPingFails();
  TPlayerList targets;
  for (const std::string& player : players) {
    // There is no break on a match, so every device sharing the player's name gets the command,
    // whereas PlayToBarix takes only the first.
    for (int i = 0; i < list.count; ++i) {
      const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
      if (d.playername != player) continue;
      if (d.active || sendOffline) {
        WriteLogExtended(prefix + " - Sending UDP command to Barix Device: " + d.playerip +
                         "  port: " + std::to_string(gSettings.BarixUDPPort()));
        targets.Add(d.playerip, d.playerport);
      } else {
        WriteLog(prefix + " - Device is offline.  Not sending bell event to " + d.playerip);
      }
    }
  }
  auto sender = TBarixUDPGroupCommandThread::Create(targets, BarixPortDefaults().commandudp, commandList);
  play.WaitFor([&] { return sender->Finished(); }, 100ms);
  // The wait can return before the sender is done, for instance when the bell stops. The sender is
  // then told to stop, and the second wait, which no longer depends on the bell, lasts until it
  // has finished.
  if (!sender->Finished()) {
    sender->SetStopped();
    sender->State()->signal.Wait([&] { return sender->Finished(); });
  }
  sender.reset();  // terminates and joins
}

std::vector<int> TBarixBellOutputs::PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) {
  const std::string prefix = SlotPrefix(play);
  // One snapshot serves the whole call, because the device indexes gathered below, and those
  // returned, are positions in this list.
  const TBarixDeviceList list = BarixDevices.Get();
  // The zone's devices: for each player the first device of that name.
  std::vector<int> devices;
  for (const std::string& player : players) {
    for (int i = 0; i < list.count; ++i) {
      if (list.devices[static_cast<std::size_t>(i)].playername == player) {
        devices.push_back(i);
        break;
      }
    }
  }
  if (devices.empty()) return {};
  const std::string& file = play.soundfile();
  const int format = gSettings.BarixFormat();
  const bool rtp = gSettings.BarixUseRDP();
  // A transport carried by the play overrides the TCP choice and the UDP port; format, RTP and the
  // offline rule still come from the settings.
  const std::optional<TPlayTransport>& transport = play.Transport();
  const bool useTcp = transport ? transport->barixUseTCP : gSettings.BarixUseTCP();
  const int udpPort = transport ? transport->barixUDPPort : gSettings.BarixUDPPort();
  const bool sendOffline = gSettings.BarixSendUDPIfPingFails();

  std::unique_ptr<TBarixConvertThread> bcnvs;
  std::unique_ptr<TStreamThreadStreamTCP> btcpstream;
  std::unique_ptr<TStreamThreadStream> budpstream;
  std::vector<int> tcpDevices;
  TPlayerList udpList;
  for (int i : devices) {
    const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    // An offline device is taken only when TCP is off and sendOffline is set; with TCP on it is
    // skipped whatever sendOffline says.
    const bool take = d.active || (!useTcp && sendOffline);
    if (!take) continue;
    if (useTcp && format == 0) {
      tcpDevices.push_back(i);
    } else {
      WriteLogExtended(prefix + " - Sending UDP audio to Barix Device: " + (useTcp ? d.playerip : d.playername) +
                       "  port: " + std::to_string(udpPort));
      // Despite its name, this list also holds the targets of converted audio that goes by TCP.
      udpList.Add(d.playerip, d.playerport);
    }
  }
  if (useTcp && format == 0) {
    if (!tcpDevices.empty()) {
      TBarixArray barr{};
      // Slot 0 of the array stays unused, so it holds one device fewer than its size: indexes 4
      // and 7 go to slots 1 and 2, with n = 2.
      const int n = std::min<int>(static_cast<int>(tcpDevices.size()), static_cast<int>(barr.size()) - 1);
      for (int k = 0; k < n; ++k) barr[static_cast<std::size_t>(k + 1)].bnum = tcpDevices[static_cast<std::size_t>(k)];
      btcpstream = TStreamThreadStreamTCP::Create(n, barr, file, true, true);
    }
  } else if (udpList.pcnt > 0) {
    if (format != 0) {
      const TWaveFormatPair conv = BarixConvertorFormats(file);
      // RTP wins over the TCP choice for converted audio.
      const int type = rtp ? bstRTP : (useTcp ? bstTCP : bstUDP);
      bcnvs = TBarixConvertThread::CreateList(udpList, file, type, conv.input, conv.output);
    } else {
      budpstream = TStreamThreadStream::Create(udpList, rtp ? gSettings.BarixRDPPort() : udpPort, file,
                                               rtp, true);
    }
  }

  // At most one of the three senders exists, so only one of these blocks runs.
  if (bcnvs) {
    play.WaitFor([&] { return bcnvs->fileplayed(); }, 30ms, true, 0);
    if (play.Stopped()) {
      bcnvs->SetStopped();
      bcnvs->Terminate();
    }
    WriteLog("SoundThread: Finished Barix audio");
    bcnvs.reset();
  }
  if (btcpstream) {
    play.WaitFor([&] { return btcpstream->Finished(); }, 30ms, true, 0);
    btcpstream->SetStopped();
    btcpstream.reset();
  }
  if (budpstream) {
    play.WaitFor([&] { return budpstream->Finished(); }, 30ms, true, 0);
    budpstream->Terminate();
    budpstream.reset();
  }
  // Filled only for MP3 over TCP; the other paths return an empty list.
  return tcpDevices;
}

void TBarixBellOutputs::CloseBarixLinks(int, const std::vector<int>&) {}
