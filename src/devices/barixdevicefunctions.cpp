#include "devices/barixdevicefunctions.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/addresstext.h"
#include "core/alertstate.h"
#include "core/commandsql.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/platformlog.h"
#include "devices/barionetmonitorthread.h"
#include "devices/barixmanagerudpthread.h"
#include "devices/barixsettingsthread.h"
#include "devices/barixudpgroupcommandthread.h"
#include "devices/streamthreadstreamtcp.h"
#include "playback/barixconvertthread.h"
#include "playback/barixports.h"
#include "playback/streamthread.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";
const std::string kOK = "<STATUS OSTATUS=\"0\"></STATUS>";
constexpr int kDefaultBarionetPort = 12302;
// How long a Barionet command waits for the monitor's mailbox (50 x 30 ms).
constexpr std::chrono::milliseconds kMailboxWait{1500};

// The threads the commands leave running, each in its place until replaced
// or released at shutdown.
std::mutex gThreadsLock;
std::unique_ptr<TStreamThread> gBarixTestUDPStream;
std::vector<std::unique_ptr<TBarixSettingsUDPThread>> gVolumeThreads;
// Barionet command lists by UDP: at most one running list per unit (by the
// address it was sent to), and the lists a newer one replaced until they end.
std::map<std::string, std::unique_ptr<TBarixUDPGroupCommandThread>> gCommandThreads;
std::vector<std::unique_ptr<TBarixUDPGroupCommandThread>> gReplacedCommandThreads;

class TBarixTCPTest : public TDeviceTestObject {
 public:
  explicit TBarixTCPTest(std::unique_ptr<TStreamThreadStreamTCP> s) : stream(std::move(s)) {}
  void Stop() override {
    stream->SetStopped();
    stream.reset();  // joins, after the closing commands
  }
  std::unique_ptr<TStreamThreadStreamTCP> stream;
};

class TBarixConvertTest : public TDeviceTestObject {
 public:
  explicit TBarixConvertTest(std::unique_ptr<TBarixConvertThread> t) : thread(std::move(t)) {}
  void Stop() override {
    thread->SetStopped();
    thread->Terminate();
    thread.reset();
  }
  std::unique_ptr<TBarixConvertThread> thread;
};

void StopTestObject(TDeviceTestPlace place) {
  std::shared_ptr<TDeviceTestObject> old = SetDeviceTestObject(place, nullptr);
  if (!old) return;
  try {
    old->Stop();
  } catch (const std::exception&) {
  }
}

std::string BoolText(bool b) { return b ? "True" : "False"; }

std::optional<long long> ParsePort(const std::string& text) {
  long long v = 0;
  if (!TryParseInt(text, v) || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Units are named and addressed as the windows read the fields, without the
// blanks around them, so a row an older build stored padded is found by its
// bare name and gets no bare twin. The table has no key of its own.
constexpr TNamedTable kBarixNames{"barix", "rowid", "name", "Barix client"};
constexpr TNamedTable kBarixAddresses{"barix", "rowid", "ipaddress", "Barix client address"};

// Inside a change: the unit an edit acts on, refused when none has the name.
TNamedRow BarixUnitToEdit(TThreadDB& t, const std::string& name) {
  std::optional<TNamedRow> row = NamedRow(t, kBarixNames, name);
  if (!row) Refuse(kBarixErrNotFound, kBarixMsgNotFound);
  return std::move(*row);
}

// The device list as the commands read it: the watcher's latest snapshot.
TBarixDeviceList Devices() { return BarixDevices.Get(); }

}  // namespace

bool BarixPacketSizeFits(long long size, int format) {
  const bool pcm16 = format == kBarixFormatPCM;
  const long long frame = pcm16 ? 2 : 1;
  return size >= frame && size <= kBarixMaxPacketSize && size % frame == 0;
}

std::string BarixPacketSizeRange(int format) {
  const std::string max = std::to_string(kBarixMaxPacketSize);
  if (format == kBarixFormatPCM) return "WARNING: Invalid Barix packet size: an even number from 2 to " + max + " bytes for 16-bit PCM";
  return "WARNING: Invalid Barix packet size: 1 to " + max + " bytes";
}

namespace {

// ---------------------------------------------------------------- handlers

void ListBarixClients(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB&) {
  const TBarixDeviceList list = Devices();
  TResponseBuilder b;
  b.AddCount(list.count);
  for (int i = 0; i < list.count; ++i) {
    const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    b.AddItem("CLIENT",
              {{"NAME", d.playername},
               {"IPADDRESS", d.playerport != 0 ? d.playerip + ":" + std::to_string(d.playerport) : d.playerip},
               {"CONNECTED", BoolText(d.active)},
               {"BARIONETMONITOR", BoolText(d.barionetmonitor)},
               {"BARIONETPORT", std::to_string(d.barionetport != 0 ? d.barionetport : kDefaultBarionetPort)}});
  }
  retstr = b.Text();
}

void ListBarioNetDevices(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB&) {
  const TBarixDeviceList list = Devices();
  TResponseBuilder b;
  const auto monitored = std::count_if(list.devices.begin(), list.devices.begin() + list.count,
                                       [](const BarixRec& d) { return d.barionetmonitor; });
  b.AddCount(monitored);
  for (int i = 0; i < list.count; ++i) {
    const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    if (d.barionetmonitor) b.AddItem("CLIENT", {{"NAME", d.playername}});
  }
  retstr = b.Text();
}

void AddBarixClient(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(std::string(TrimSpaces(doc.Param(0))));
  const std::string address = EscapeQuotes(std::string(TrimSpaces(doc.Param(1))));
  WriteLog(kLogPrefix + "Adding Barix device: " + CutForLog(name) + " : " + CutForLog(address));
  // The checks and the insert are one change: two adds of one unit at once
  // cannot both pass.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "add Barix device", [&](TThreadDB& t) {
    RefuseBlankName(kBarixNames, name, kBarixErrDuplicateName);
    RefuseTakenName(t, kBarixNames, name, kBarixErrDuplicateName, kBarixMsgDuplicateName);
    RefuseTakenName(t, kBarixAddresses, address, kBarixErrDuplicateAddress, kBarixMsgDuplicateAddress);
    TQuery q(
        "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values "
        "(:clientname,:ipaddress,false,true,false,12302);");
    q.Bind("clientname", name);
    q.Bind("ipaddress", address);
    WriteInChange(t, q);
  });
  retstr = answer.status;
  if (answer.made) RequestBarixListRebuild();
}

void EditBarixClient(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  const std::string address(TrimSpaces(doc.Param(1)));
  WriteLog(kLogPrefix + "Editing Barix device: " + CutForLog(name) + " : " + CutForLog(address));
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "edit Barix device", [&](TThreadDB& t) {
    const TNamedRow unit = BarixUnitToEdit(t, name);
    // Any unit's address, the edited one's included: the window sends an
    // edit only for a new address.
    RefuseTakenName(t, kBarixAddresses, address, kBarixErrDuplicateAddress, kBarixMsgDuplicateAddress);
    TQuery q("update barix set ipaddress=:ipaddress where rowid=:id");
    q.Bind("ipaddress", address);
    q.Bind("id", unit.id);
    WriteInChange(t, q);
  });
  retstr = answer.status;
  if (answer.made) RequestBarixListRebuild();
}

void RemoveBarixClient(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  WriteLog(kLogPrefix + "Removing Barix device: " + CutForLog(name));
  // The unit and the zones' players of it go together. Removing a unit that
  // is already gone answers success, as it always has.
  retstr = RunChange(db, kLogPrefix, "remove Barix device", [&](TThreadDB& t) {
    const std::optional<TNamedRow> unit = NamedRow(t, kBarixNames, name);
    TQuery players("delete from zoneplayer where playername=:clientname;");
    players.Bind("clientname", unit ? unit->name : name);
    WriteInChange(t, players);
    if (!unit) return;
    TQuery device("delete from barix where rowid=:id;");
    device.Bind("id", unit->id);
    WriteInChange(t, device);
  }).status;
  RequestBarixListRebuild();
}

void SetBarixDeviceOptions(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string name = EscapeQuotes(doc.Param(0));
  bool monitor = false;
  if (!TryTextToBool(doc.Param(1), monitor)) {
    retstr = StatusError(kBarixErrMonitorStatus, kBarixMsgMonitorStatus);
    return;
  }
  long long port = 0;
  // 0 stands for the unit's default port; anything outside a port's range
  // would only make the monitor fail to connect for ever.
  if (!TryParseInt(doc.Param(2), port) || port < 0 || port > 65535) {
    retstr = StatusError(kBarixErrPort, kBarixMsgPort);
    return;
  }
  WriteLog(kLogPrefix + "Updating Barix device: " + CutForLog(name) + " : BarioNet Monitor " + BoolText(monitor));
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "update Barix device", [&](TThreadDB& t) {
    const TNamedRow unit = BarixUnitToEdit(t, name);
    TQuery q("update barix set barionetmonitor=:barionetmonitor, barionetport=:barionetport where rowid=:id");
    q.Bind("barionetmonitor", monitor);
    q.Bind("barionetport", port);
    q.Bind("id", unit.id);
    WriteInChange(t, q);
  });
  retstr = answer.status;
  if (answer.made) RequestBarixListRebuild();
}

void ToggleBarix(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  if (doc.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + "Barix devices enabled");
    gSettings.SetEnableBarix(true);
    gZonesVisible = true;
    try {
      StartBarixManager();
    } catch (const std::exception& e) {
      WriteLog(kLogPrefix + "Unable to start the Barix watcher: " + e.what());
    }
  } else {
    WriteLog(kLogPrefix + "Barix devices disabled");
    gZonesVisible = gSettings.EnableNetworkAudio() || gSettings.EnableBarix() || gSettings.EnablePCClients() ||
                    gSettings.EnableUSBRelayController() || gSettings.EnablePhone() || gSettings.EnableSIPDest();
    gSettings.SetEnableBarix(false);
  }
  SaveServerSettings();
  retstr = kOK;
}

void ToggleBarixUDPPing(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  const bool on = doc.Param(0) == "TRUE";
  WriteLog(kLogPrefix + (on ? "Barix UDP ping enabled" : "Barix UDP ping disabled"));
  gSettings.SetBarixUDPPing(on);
  SaveServerSettings();
  retstr = kOK;
}

void SetBarixPorts(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  WriteLog(kLogPrefix + "Setting Barix port");
  // Every port is checked before anything is stored: a refused request
  // leaves the running settings as they were.
  const std::optional<long long> tcp = ParsePort(doc.Param(1));
  if (!tcp) {
    retstr = StatusError(kBarixErrTCPPort, kBarixMsgTCPPort);
    return;
  }
  const std::optional<long long> udp = ParsePort(doc.Param(2));
  if (!udp) {
    retstr = StatusError(kBarixErrUDPPort, kBarixMsgUDPPort);
    return;
  }
  const std::optional<long long> page = ParsePort(doc.Param(3));
  if (!page) {
    retstr = StatusError(kBarixErrUDPPort, kBarixMsgPagePort);
    return;
  }
  gSettings.SetBarixUseTCP(doc.Param(0) == "True");
  gSettings.SetBarixTCPPort(static_cast<int>(*tcp));
  gSettings.SetBarixUDPPort(static_cast<int>(*udp));
  gSettings.SetBarixPagePort(static_cast<int>(*page));
  SaveServerSettings();
  retstr = kOK;
}

void SetBarixAudioFormat(TDeviceManagerFunctions&, const TRequestReader& doc, std::string&, TThreadDB&) {
  doc.RequireParameters();
  auto integer = [&](std::size_t i) {
    long long v = 0;
    if (!TryParseInt(doc.Param(i), v))
      throw std::runtime_error("'" + doc.Param(i).substr(0, 40) + "' is not a valid integer value");
    return v;
  };
  auto boolean = [&](std::size_t i) {
    bool v = false;
    if (!TryTextToBool(doc.Param(i), v))
      throw std::runtime_error("'" + doc.Param(i).substr(0, 40) + "' is not a valid boolean value");
    return v;
  };
  auto port = [&](std::size_t i) {
    const long long v = integer(i);
    if (v < 1 || v > 65535) throw std::runtime_error(std::string(kBarixMsgPort));
    return static_cast<int>(v);
  };
  // A datagram carries at least one sample frame of the format and fits the
  // usual network MTU with its RTP header; 16-bit PCM goes on whole samples.
  auto packetSize = [&](std::size_t i, int format) {
    const long long v = integer(i);
    if (!BarixPacketSizeFits(v, format)) throw std::runtime_error(BarixPacketSizeRange(format));
    return static_cast<int>(v);
  };
  // Read and checked in full before anything is stored, so a bad value
  // changes nothing.
  const int format = static_cast<int>(integer(0) & 0xFF);
  const int bitrate = static_cast<int>(integer(1) & 0xFF);
  const bool userdp = boolean(2);
  const int rdpport = port(3);
  const bool flush = boolean(4);
  const int packetsize = packetSize(5, format);
  const int liveformat = static_cast<int>(integer(6) & 0xFF);
  const int livebitrate = static_cast<int>(integer(7) & 0xFF);
  const bool liveuserdp = boolean(8);
  const int liverdpport = port(9);
  const bool liveflush = boolean(10);
  const int livepacketsize = packetSize(11, liveformat);
  const bool sendifpingfails = boolean(12);
  gSettings.SetBarixFormat(format);
  gSettings.SetBarixBitRate(bitrate);
  gSettings.SetBarixUseRDP(userdp);
  gSettings.SetBarixRDPPort(rdpport);
  gSettings.SetBarixFlushBuffer(flush);
  // Only the MP3 format can go by TCP.
  if (format != 0) gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixPacketSize(packetsize);
  gSettings.SetBarixLiveFormat(liveformat);
  gSettings.SetBarixLiveBitRate(livebitrate);
  gSettings.SetBarixLiveUseRDP(liveuserdp);
  gSettings.SetBarixLiveRDPPort(liverdpport);
  gSettings.SetBarixLiveFlushBuffer(liveflush);
  if (liveformat != 0) gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixLivePacketSize(livepacketsize);
  gSettings.SetBarixSendUDPIfPingFails(sendifpingfails);
  SaveServerSettings();
}

void TestBarixSound(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  if (gAlertState.Active()) {
    retstr = DeviceTestRefusedReply();
    return;
  }
  doc.RequireParameters();
  const std::string file = GetSoundFilePath(EscapeQuotes(doc.Param(0)));
  const std::string address = EscapeQuotes(doc.Param(1));
  if (const std::size_t colon = address.find(':'); colon != std::string::npos) {
    long long port = 0;
    if (!TryParseInt(address.substr(colon + 1), port)) {
      WriteLog("Error parsing port");
      retstr = StatusError(kDevErrAlertInProgress, kBarixMsgParsePort);
      return;
    }
  }
  // A remote console may only play what the sounds folder holds.
  if (!InsideSoundsFolder(file)) {
    WriteLog(kLogPrefix + "Test file is not in the sounds folder: " + file.substr(0, 200));
    retstr = DeviceTestFileRefusedReply();
    return;
  }
  WriteLog(kLogPrefix + "Testing Barix device: " + address);
  StopTestObject(TDeviceTestPlace::BarixTestTCPStream);
  StopTestObject(TDeviceTestPlace::BarixTestConvertThread);
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    gBarixTestUDPStream.reset();
  }
  const int format = gSettings.BarixFormat();
  const bool rtp = gSettings.BarixUseRDP();
  if (gSettings.BarixUseTCP()) {
    const TBarixDeviceList list = Devices();
    int index = -1;
    for (int i = 0; i < list.count && index < 0; ++i)
      if (list.devices[static_cast<std::size_t>(i)].playerip == address) index = i;
    if (index < 0) {
      WriteLog(kLogPrefix + "ERROR - Player not found: " + address);
      retstr = kOK;
      return;
    }
    WriteLog(kLogPrefix + "Sending TCP test audio file to Barix device: " + address);
    if (format == 0) {
      SetDeviceTestObject(TDeviceTestPlace::BarixTestTCPStream,
                          std::make_shared<TBarixTCPTest>(TStreamThreadStreamTCP::Create(index, file)));
    } else {
      const TWaveFormatPair conv = BarixConvertorFormats(file);
      SetDeviceTestObject(TDeviceTestPlace::BarixTestConvertThread,
                          std::make_shared<TBarixConvertTest>(TBarixConvertThread::CreateIt(
                              address, file, rtp ? bstRTP : bstTCP, conv.input, conv.output)));
    }
  } else {
    WriteLog(kLogPrefix + "Sending UDP test audio file to Barix device: " + address);
    if (format == 0) {
      std::unique_ptr<TStreamThread> s =
          TStreamThread::Create(address, rtp ? gSettings.BarixRDPPort() : gSettings.BarixUDPPort(), file, rtp);
      std::lock_guard<std::mutex> g(gThreadsLock);
      gBarixTestUDPStream = std::move(s);
    } else {
      const TWaveFormatPair conv = BarixConvertorFormats(file);
      SetDeviceTestObject(TDeviceTestPlace::BarixTestConvertThread,
                          std::make_shared<TBarixConvertTest>(TBarixConvertThread::CreateIt(
                              address, file, rtp ? bstRTP : bstUDP, conv.input, conv.output)));
    }
  }
  retstr = kOK;
}

void StopBarixTest(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  if (gAlertState.Active()) {
    retstr = DeviceTestRefusedReply();
    return;
  }
  WriteLog(kLogPrefix + "Stopping Barix test: " + doc.Param(0).substr(0, 200));
  if (auto tcp = std::dynamic_pointer_cast<TBarixTCPTest>(DeviceTestObject(TDeviceTestPlace::BarixTestTCPStream))) {
    if (tcp->stream) tcp->stream->SetStopped();
  }
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    if (gBarixTestUDPStream) gBarixTestUDPStream->Terminate();
  }
  if (auto conv =
          std::dynamic_pointer_cast<TBarixConvertTest>(DeviceTestObject(TDeviceTestPlace::BarixTestConvertThread))) {
    if (conv->thread) {
      conv->thread->SetStopped();
      conv->thread->Terminate();
    }
  }
  retstr = kOK;
}

void ChangeVolume(const TRequestReader& doc, std::string& retstr, int command, const std::string& what) {
  const std::string address = doc.Param(0);
  WriteLog(kLogPrefix + what + address);
  std::lock_guard<std::mutex> g(gThreadsLock);
  // Finished ones go; the running ones are left to finish (each waits 3 s at most).
  std::erase_if(gVolumeThreads, [](const auto& t) { return t->finished(); });
  try {
    gVolumeThreads.push_back(TBarixSettingsUDPThread::CreateIt(address, command));
  } catch (const std::exception&) {
  }
  retstr = kOK;
}

void BarixIncreaseVolume(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  ChangeVolume(doc, retstr, bcVolumeUp, "Increasing Barix volume: ");
}

void BarixDecreaseVolume(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  ChangeVolume(doc, retstr, bcVolumeDown, "Decreasing Barix volume: ");
}

void TestBarixCommand(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  doc.RequireParameters();
  const std::string playerip = doc.Param(0);
  const std::string command = doc.Param(1);
  TPlayerList list;
  list.Add(playerip, 0);
  bool viaMonitor = false;
  const TBarixDeviceList devices = Devices();
  for (int i = 0; i < devices.count; ++i) {
    const BarixRec& d = devices.devices[static_cast<std::size_t>(i)];
    if (d.playerip != playerip || !d.barionetmonitor || !d.barionetthread) continue;
    viaMonitor = true;
    // A command still waiting for the unit is never overwritten.
    if (!d.barionetthread->HandOver(command, kMailboxWait)) {
      WriteLog(kLogPrefix + "BarioNet device busy: " + playerip);
      retstr = StatusError(kDevErrAlertInProgress, kBarixMsgMonitorBusy);
    }
  }
  if (viaMonitor) return;
  std::vector<std::unique_ptr<TBarixUDPGroupCommandThread>> ended;
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    // An ended list only waits to be released: joining it is immediate.
    for (auto it = gCommandThreads.begin(); it != gCommandThreads.end();) {
      if (it->second->Finished()) {
        ended.push_back(std::move(it->second));
        it = gCommandThreads.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : gReplacedCommandThreads)
      if (t->Finished()) ended.push_back(std::move(t));
    std::erase(gReplacedCommandThreads, nullptr);
    // Every list is a thread of its own until it ends: a flood of requests
    // must not grow the process without bound. A unit runs one list at a
    // time, so only the units count; a newer list for a unit takes its
    // older list's place.
    if (gCommandThreads.size() >= kBarixMaxCommandLists && !gCommandThreads.contains(playerip)) {
      WriteLog(kLogPrefix + "Too many BarioNet commands running, refused: " + CutForLog(playerip, 80));
      retstr = StatusError(kDevErrAlertInProgress, kBarixMsgCommandsBusy);
    } else {
      // The replaced list is told to end and released once it has. Lists
      // told to end are bounded too: past the cap the oldest is waited for
      // (below, outside the lock), which takes one reply wait at most.
      if (auto it = gCommandThreads.find(playerip); it != gCommandThreads.end()) {
        it->second->Terminate();
        gReplacedCommandThreads.push_back(std::move(it->second));
        gCommandThreads.erase(it);
        if (gReplacedCommandThreads.size() > kBarixMaxCommandLists) {
          ended.push_back(std::move(gReplacedCommandThreads.front()));
          gReplacedCommandThreads.erase(gReplacedCommandThreads.begin());
        }
      }
      gCommandThreads[playerip] =
          TBarixUDPGroupCommandThread::Create(list, BarixPortDefaults().commandudp, command);
    }
  }
  ended.clear();
}

}  // namespace

const std::vector<TDeviceCommand>& BarixDeviceCommands() {
  static const std::vector<TDeviceCommand> table = {
      {"LISTBARIXCLIENTS", &ListBarixClients},
      {"LISTBARIONETDEVICES", &ListBarioNetDevices},
      {"ADDBARIXCLIENT", &AddBarixClient},
      {"EDITBARIXCLIENT", &EditBarixClient},
      {"REMOVEBARIXCLIENT", &RemoveBarixClient},
      {"SETBARIXDEVICEOPTIONS", &SetBarixDeviceOptions},
      {"TOGGLEBARIX", &ToggleBarix},
      {"TOGGLEBARIXUDPPING", &ToggleBarixUDPPing},
      {"SETBARIXPORTS", &SetBarixPorts},
      {"SETBARIXAUDIOFORMAT", &SetBarixAudioFormat},
      {"TESTBARIXSOUND", &TestBarixSound},
      {"STOPBARIXTEST", &StopBarixTest},
      {"BARIXINCREASEVOLUME", &BarixIncreaseVolume},
      {"BARIXDECREASEVOLUME", &BarixDecreaseVolume},
      {"TESTBARIXCOMMAND", &TestBarixCommand},
  };
  return table;
}

void FreeBarixTestThreads() {
  std::unique_ptr<TStreamThread> udp;
  std::vector<std::unique_ptr<TBarixSettingsUDPThread>> volume;
  std::vector<std::unique_ptr<TBarixUDPGroupCommandThread>> commands;
  {
    std::lock_guard<std::mutex> g(gThreadsLock);
    udp = std::move(gBarixTestUDPStream);
    volume.swap(gVolumeThreads);
    commands.swap(gReplacedCommandThreads);
    for (auto& [unit, t] : gCommandThreads) commands.push_back(std::move(t));
    gCommandThreads.clear();
  }
  for (auto& c : commands) c->SetStopped();
  // Destruction terminates and joins each.
}
