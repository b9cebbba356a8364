#include "devices/devicebelloutputs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/shareddb.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "devices/barixudpgroupcommandthread.h"
#include "devices/ciscosendthread.h"
#include "devices/playerservice.h"
#include "devices/streamthreadstreamtcp.h"
#include "playback/barixconvertthread.h"
#include "playback/barixports.h"
#include "playback/sharedpacer.h"
#include "playback/streamthreadstream.h"
#include "platform/netsocket.h"
#include "platform/realtime.h"
#include "platform/wavmp3scan.h"

using namespace std::chrono_literals;

namespace {

std::string SlotPrefix(const TBellPlay& play) { return "SoundThread[" + std::to_string(play.threadnum()) + "]"; }

// The player list is read by the refresh timer; a read that hangs is
// bounded by the service client's own time-out, so waiting longer than that
// only delays the play.
constexpr auto kPlayerListWait = std::chrono::milliseconds(kPlayerServiceTimeout) + 1s;
// The stop request to a player is best effort: a service that does not
// answer must not hold the stop up for the full request time-out.
constexpr std::chrono::milliseconds kPlayerServiceStopTimeout{1000};

TClock::duration SoundLength(const std::string& file) {
  return std::chrono::milliseconds(std::max(0, SoundFileLengthMs(file)));
}

// One play request as the request slot carries it: three connect tries, the
// player's id looked up once connected, the answer read. False when the
// service could not be reached.
bool SendPlayRequest(const std::string& name, const std::string& file) {
  for (const auto retry : {0ms, 20ms, 50ms}) {
    if (retry > 0ms) std::this_thread::sleep_for(retry);
    try {
      PlayerServiceExchangeOnConnect([&] {
        const std::string id = PlayerIdByName(name);
        if (id.empty()) {
          WriteLog("Player not found");
          return std::string();
        }
        WriteLog("Sending audio to player - Name: " + name + " - ID: " + id);
        return PlayerServicePlayRequest(file, id);
      });
      return true;
    } catch (const ESocketError&) {
      // Tried again; the third failure is logged.
    }
  }
  WriteLog("Unable to connect to CD3O service");
  return false;
}

}  // namespace

TDeviceBellOutputs::TDeviceBellOutputs() : slots_(std::make_unique<TPlayerServiceSlots>()) {}

TDeviceBellOutputs::~TDeviceBellOutputs() = default;

std::vector<std::unique_ptr<TCiscoSendThread>> SendCiscoZones(const std::vector<std::string>& ciscoZones,
                                                              const std::string& file, TThreadDB& db) {
  std::vector<std::unique_ptr<TCiscoSendThread>> senders;
  for (const std::string& name : ciscoZones) {
    TQuery zone("select multicastaddress,multicastport,interface,ttl,volume,ciscozoneid from ciscozone where "
                "zonename=:zonename");
    zone.Bind("zonename", name);
    if (!db.DBRunQuery(zone) || zone.Eof()) continue;
    TQuery phones(
        "select cp.phoneip phoneip,cp.phoneuser phoneuser,cp.phonepassword phonepassword, cp.phonevolume "
        "phonevolume from ciscophonezone cpz, ciscophone cp where cpz.ciscozoneid=:ciscozoneid and "
        "cp.ciscophoneid=cpz.ciscophoneid");
    phones.Bind("ciscozoneid", zone.FieldByName("ciscozoneid").AsInteger());
    std::vector<TCiscoPhoneSendRecord> list;
    if (db.DBRunQuery(phones))
      for (; !phones.Eof(); phones.Next())
        list.push_back({phones.FieldByName("phoneip").AsString(), phones.FieldByName("phoneuser").AsString(),
                        phones.FieldByName("phonepassword").AsString(),
                        phones.FieldByName("phonevolume").IsNull()
                            ? -1
                            : static_cast<int32_t>(phones.FieldByName("phonevolume").AsInteger())});
    senders.push_back(TCiscoSendThread::CreateIt(
        zone.FieldByName("multicastaddress").AsString(), static_cast<int>(zone.FieldByName("multicastport").AsInteger()),
        zone.FieldByName("interface").AsString(), static_cast<int>(zone.FieldByName("ttl").AsInteger()),
        static_cast<int>(zone.FieldByName("volume").AsInteger()), file, list, true));
  }
  return senders;
}

void TDeviceBellOutputs::PlayCiscoZones(TBellPlay& play, const std::vector<std::string>& ciscoZones) {
  // Read once: the senders started here are always stopped and joined.
  if (!gSettings.EnableCisco() || ciscoZones.empty()) return;
  std::vector<std::unique_ptr<TCiscoSendThread>> senders;
  {
    TSharedDBLease lease;
    senders = SendCiscoZones(ciscoZones, play.soundfile(), lease.db());
  }
  if (senders.empty()) return;
  play.WaitFor([&] { return senders.back()->finished(); }, 40ms, true, 0);
  for (const auto& sender : senders) sender->SetStopped();
  // Each joins on destruction, after its phones were told to stop.
  senders.clear();
}

void TDeviceBellOutputs::PlayToPlayerService(TBellPlay& play, const std::vector<std::string>& players) {
  if (!gSettings.EnableNetworkAudio()) return;
  const std::optional<TPlayTransport>& transport = play.Transport();
  const bool paced = transport && transport->playerServicePaced;
  const std::string prefix = transport && !transport->logName.empty() ? transport->logName : SlotPrefix(play);

  // The list is being replaced while the timer reads it.
  const auto giveUp = std::chrono::steady_clock::now() + kPlayerListWait;
  while (CD3OListUpdating.load() && !play.Stopped() && std::chrono::steady_clock::now() < giveUp) play.Nap(20ms);

  std::vector<std::string> started;
  for (const std::string& name : players) {
    const std::string id = PlayerIdByName(name);
    if (id.empty()) continue;
    if (play.Stopped()) break;
    const std::string file = play.soundfile();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    const int slot = slots_->Start([name, file, reached] { reached->store(SendPlayRequest(name, file)); });
    if (slot < 0) {
      WriteLog(prefix + " - ERROR: Too many CD3O threads");
      play.Abandon();
      return;
    }
    WriteLogExtended(prefix + " - Sending audio to CD3O: " + name);
    play.Nap(10ms);
    play.WaitFor([&] { return !slots_->Active(slot); }, 10ms);
    // A request the stop cut short may still reach the player: it is told to stop too.
    if (reached->load() || slots_->Active(slot)) started.push_back(id);
  }
  if (!paced || started.empty()) return;

  // The service plays on its own; the path lasts as long as the sound, so
  // the stop (and the next sound of a sequence) reaches its players.
  const TClock::mono_point end = play.clock()->MonoNow() + SoundLength(play.soundfile());
  play.WaitFor([&] { return play.clock()->MonoNow() >= end; }, 20ms, true, 0);
  if (!play.Stopped()) return;
  for (const std::string& id : started) {
    try {
      PlayerServiceExchange(PlayerServiceStopRequest(id), kPlayerServiceStopTimeout);
    } catch (const std::exception&) {
      WriteLog("Unable to connect to CD3O service");
    }
  }
}

void TDeviceBellOutputs::SendBarixCommand(TBellPlay& play, const std::vector<std::string>& players,
                                         const std::string& commandList) {
  const std::string prefix = SlotPrefix(play);
  const TBarixDeviceList list = BarixDevices.Get();
  const bool sendOffline = gSettings.BarixSendUDPIfPingFails();
  const int port = BarixPortDefaults().commandudp;
  TPlayerList targets;
  for (const std::string& player : players) {
    for (int i = 0; i < list.count; ++i) {
      const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
      if (d.playername != player) continue;
      if (d.active || sendOffline) {
        WriteLogExtended(prefix + " - Sending UDP command to Barix Device: " + d.playerip +
                         "  port: " + std::to_string(port));
        targets.Add(d.playerip, d.playerport);
      } else {
        WriteLog(prefix + " - Device is offline.  Not sending bell event to " + d.playerip);
      }
    }
  }
  auto sender = TBarixUDPGroupCommandThread::Create(targets, port, commandList, play.clock());
  play.WaitFor([&] { return sender->Finished(); }, 100ms);
  if (!sender->Finished()) {
    sender->SetStopped();
    sender->State()->signal.Wait([&] { return sender->Finished(); });
  }
  sender.reset();  // terminates and joins
}

std::vector<int> TDeviceBellOutputs::PlayToBarix(TBellPlay& play, const std::vector<std::string>& players) {
  std::shared_ptr<TStartTicket> start = play.StartTicket();
  const std::string prefix = SlotPrefix(play);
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
    const bool take = d.active || (!useTcp && sendOffline);
    if (!take) continue;
    if (useTcp && format == 0) {
      tcpDevices.push_back(i);
    } else {
      WriteLogExtended(prefix + " - Sending UDP audio to Barix Device: " + (useTcp ? d.playerip : d.playername) +
                       "  port: " + std::to_string(udpPort));
      udpList.Add(d.playerip, d.playerport);
    }
  }
  // The converter and the MP3 frames by UDP get their sound ready (a WAV
  // encoded once for every zone of the moment) and wait at the gate with the
  // play's other senders; the MP3 stream by TCP starts as soon as it can,
  // but not before the play's time.
  const bool converting = format != 0 && udpList.pcnt > 0;
  const bool mp3Frames = format == 0 && !useTcp && udpList.pcnt > 0;
  if (!converting && !mp3Frames) {
    if (!WithdrawFrom(start)) return {};
    start.reset();
  }
  if (converting) {
    const TWaveFormatPair conv = BarixConvertorFormats(file);
    const int type = rtp ? bstRTP : (useTcp ? bstTCP : bstUDP);
    bcnvs = TBarixConvertThread::CreateList(udpList, file, type, conv.input, conv.output, std::move(start));
  } else if (useTcp && format == 0) {
    if (!tcpDevices.empty()) {
      TBarixArray barr{};
      const int n = std::min<int>(static_cast<int>(tcpDevices.size()), static_cast<int>(barr.size()) - 1);
      for (int k = 0; k < n; ++k) barr[static_cast<std::size_t>(k + 1)].bnum = tcpDevices[static_cast<std::size_t>(k)];
      btcpstream = TStreamThreadStreamTCP::Create(n, barr, file, true, true);
    }
  } else if (udpList.pcnt > 0) {
    budpstream = TStreamThreadStream::Create(udpList, rtp ? gSettings.BarixRDPPort() : udpPort, file, rtp, true,
                                             std::move(start));
  }

  start.reset();
  if (bcnvs) {
    // A stop of the bell wakes the nap. Otherwise it lasts until the
    // stream's scheduled end: the datagrams are paced elsewhere, and a
    // shorter step would cost every bell of a moment wakes for nothing.
    while (!bcnvs->fileplayed() && !play.Stopped() && !play.LimitPassed(0))
      play.Nap(play.UntilLimit(0, StreamEndNap(bcnvs->State()->streamEnd.load())));
    // Over by itself: what is left never stands before a stream's refill. A
    // stopped bell keeps its place: its zone's next bell may wait for it.
    if (!play.Stopped()) LowerForWindDown();
    if (play.Stopped()) {
      bcnvs->SetStopped();
      bcnvs->Terminate();
    }
    WriteLog("SoundThread: Finished Barix audio");
    bcnvs.reset();
  }
  if (btcpstream) {
    play.WaitFor([&] { return btcpstream->Finished(); }, 30ms, true, 0);
    if (!play.Stopped()) LowerForWindDown();
    btcpstream->SetStopped();
    btcpstream.reset();
  }
  if (budpstream) {
    while (!budpstream->Finished() && !play.Stopped() && !play.LimitPassed(0))
      play.Nap(play.UntilLimit(0, StreamEndNap(budpstream->State()->streamEnd.load())));
    if (!play.Stopped()) LowerForWindDown();
    budpstream->Terminate();
    budpstream.reset();
  }
  return tcpDevices;
}

void TDeviceBellOutputs::CloseBarixLinks(int, const std::vector<int>&) {}
