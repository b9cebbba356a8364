/*
 * Streams one sound file over TCP to a set of Barix devices from a worker thread. Create collects
 * the devices and takes a token for each link; the connecting is done there or, for the one-device
 * form, on the thread. Execute reads the whole file, writes it piece by piece to each device in
 * turn, then waits for a timer stream before disconnecting. A link that no longer honours this
 * stream's token gets no more data from it.
 */
#include "devices/streamthreadstreamtcp.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "devices/barixsettingsthread.h"
#include "platform/netclients.h"
#include "playback/barixports.h"
#include "playback/streamthreadstream.h"

namespace {
constexpr std::size_t kPiece = 4096;
constexpr std::chrono::milliseconds kCommandReply{1000};
constexpr std::chrono::milliseconds kWriteStall{5000};
constexpr std::chrono::milliseconds kLinger{500};
}  // namespace

std::unique_ptr<TStreamThreadStreamTCP> TStreamThreadStreamTCP::Create(int bcnt, const TBarixArray& barr,
                                                                       const std::string& audiofile, bool notification,
                                                                       bool pconnect) {
  std::unique_ptr<TStreamThreadStreamTCP> t(new TStreamThreadStreamTCP());
  const TBarixDeviceList list = BarixDevices.Get();
  t->FAudioFile = audiofile;
  t->lconnect = pconnect;
  t->useconnnotif = notification && !gSettings.NotifBarixUseDefault();
  // Entries count from 1, but bnum is an index from 0: with 3 devices listed, 0 to 2 are kept and
  // -1 or 3 is skipped.
  for (int i = 1; i <= bcnt && i < static_cast<int>(barr.size()); ++i) {
    const int n = barr[static_cast<std::size_t>(i)].bnum;
    if (n < 0 || n >= list.count) continue;
    TDevice d;
    d.rec = list.devices[static_cast<std::size_t>(n)];
    d.link = t->useconnnotif ? d.rec.connnotif : d.rec.conn;
    if (d.link) d.token = d.link->Take();
    t->larr.push_back(std::move(d));
  }
  if (pconnect) {
    t->SendStartStop();
    for (TDevice& d : t->larr) {
      if (!d.link) continue;
      d.link->SetConnectTimeout(std::chrono::milliseconds(1000));
      if (t->useconnnotif) {
        // The notification port is set only while the link is down, ahead of the Connect below.
        if (!d.link->Connected()) d.link->SetPort(static_cast<uint16_t>(gSettings.NotifBarixTCPPort()));
      }
      if (!d.link->Connect(d.token)) {
        WriteLog("StreamThreadStreamTCP: Unable to connect to Barix device: " + d.rec.playername);
      }
    }
  }
  // The thread starts last, because Execute reads the device list and flags without a lock. The
  // raw pointer stays valid since the destructor waits for the thread.
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

std::unique_ptr<TStreamThreadStreamTCP> TStreamThreadStreamTCP::Create(int bdev, const std::string& audiofile) {
  TBarixArray barr{};
  barr[1].bnum = bdev;
  // The one-device form always uses the conn link, whatever the notification setting says.
  std::unique_ptr<TStreamThreadStreamTCP> t(new TStreamThreadStreamTCP());
  const TBarixDeviceList list = BarixDevices.Get();
  t->FAudioFile = audiofile;
  t->lconnect = true;
  t->useconnnotif = false;
  if (bdev >= 0 && bdev < list.count) {
    TDevice d;
    d.rec = list.devices[static_cast<std::size_t>(bdev)];
    d.link = d.rec.conn;
    if (d.link) d.token = d.link->Take();
    t->larr.push_back(std::move(d));
  }
  // The device test is started by a command: the start commands and the
  // connection, which wait on the device, run on the stream's own thread.
  t->connectFirst = true;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TStreamThreadStreamTCP::~TStreamThreadStreamTCP() { worker_.TerminateAndWait(); }

void TStreamThreadStreamTCP::SendStartStop() {
  const uint16_t port = BarixPortDefaults().commandudp;
  for (const TDevice& d : larr) {
    TUdpClient client(d.rec.playerip, port);
    // Command 2 goes out before command 1 for each device in turn. If every exchange used its full
    // reply time, 3 devices would take 6 seconds.
    client.Exchange(BarixCommandBytes(2), kCommandReply);
    client.Exchange(BarixCommandBytes(1), kCommandReply);
  }
}

void TStreamThreadStreamTCP::Execute() {
  TStreamThreadStreamTCPState& state = *State();
  if (connectFirst) {
    SendStartStop();
    for (TDevice& d : larr) {
      if (StopRequested()) break;
      if (d.link && !d.link->Connect(d.token)) {
        WriteLog("StreamThreadStreamTCP: Unable to connect to Barix device: " + d.rec.playername);
      }
    }
  }
  std::string file;
  {
    std::ifstream in(FAudioFile, std::ios::binary);
    if (in) file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const TDevice& d : larr) WriteLogExtended("StreamThreadStream - Sending TCP audio to Barix: " + d.rec.playerip);
  // A file of 10000 bytes goes out as 4096, 4096 and 1808 bytes.
  for (std::size_t offset = 0; offset < file.size() && !StopRequested(); offset += kPiece) {
    const std::string_view piece = std::string_view(file).substr(offset, kPiece);
    for (const TDevice& d : larr) {
      if (StopRequested()) break;
      // A failed write does not drop the device; the next piece is tried if the link is still
      // owned and connected. bytessent adds up over devices, so 10000 bytes to two devices count
      // as 20000.
      if (d.link && d.link->Owns(d.token) && d.link->Connected() && d.link->Write(d.token, piece, kWriteStall)) {
        state.bytessent += static_cast<int64_t>(piece.size());
      }
    }
    if (offset == 0 && !StopRequested()) {
      // The devices buffer the file and play it at their pace: the timer
      // tells when the sound would have ended.
      sthread = TStreamThreadStream::Create(TPlayerList(), gSettings.ScheduledAudioUDPPort(), FAudioFile, false, true);
    }
  }
  file.clear();
  if (lconnect) {
    // An empty or unreadable file never creates the timer, so this wait ends at once.
    state.signal.Wait([&] { return StopRequested() || !sthread || sthread->Finished(); });
    if (sthread) sthread->Terminate();
    // The links stay open up to 500 ms longer, cut short by termination.
    state.signal.WaitFor(kLinger, [&] { return state.terminated.load(); });
    for (const TDevice& d : larr) {
      if (d.link) d.link->Disconnect(d.token);
    }
    SendStartStop();
  }
  sthread.reset();
  // Finished is set last, after the disconnects and the release of the timer.
  state.Finished = true;
}
