/*
 * Loads a whole sound file into memory and writes it in pieces to a device link on a worker
 * thread. CreateIt fills the fields and takes the link's token before the worker starts, and
 * Execute passes that token to each connect, write and disconnect. Progress and the end are
 * reported through the shared state.
 */
#include "devices/barixplayerthread.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "platform/netclients.h"

namespace {
constexpr std::size_t kPiece = 4000;
// What the device still has in its buffer plays out before the link closes.
constexpr std::chrono::milliseconds kPlayOut{3000};
constexpr std::chrono::milliseconds kWriteStall{5000};
}  // namespace

std::unique_ptr<TBarixPlayerThread> TBarixPlayerThread::CreateIt(int barixnum, const std::string& soundfile) {
  std::unique_ptr<TBarixPlayerThread> t(new TBarixPlayerThread());
  t->lbarixnum = barixnum;
  t->lsoundfile = soundfile;
  const TBarixDeviceList list = BarixDevices.Get();
  if (barixnum >= 0 && barixnum < list.count) t->llink = list.devices[static_cast<std::size_t>(barixnum)].conn;
  // Taken here, in the order the pushes are made: the newer push owns the
  // link whichever thread runs first.
  if (t->llink) t->ltoken = t->llink->Take();
  // The worker uses a bare pointer to the object, so the fields must be set before this.
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TBarixPlayerThread::~TBarixPlayerThread() { worker_.TerminateAndWait(); }

void TBarixPlayerThread::Execute() {
  TBarixPlayerState& state = *State();
  std::string file;
  {
    std::ifstream in(lsoundfile, std::ios::binary);
    if (in) file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::shared_ptr<TTcpClient>& link = llink;
  if (link) {
    const uint64_t token = ltoken;
    link->Connect(token);
    WriteLogExtended("BarixPlayerThread - Sending TCP audio to Barix: " + link->Host());
    bool stoppedEarly = false;
    // A 9000-byte file goes out as 4000, 4000 and 1000 bytes.
    for (std::size_t offset = 0; offset < file.size() && !state.terminated; offset += kPiece) {
      if (link->Connected() && link->Write(token, std::string_view(file).substr(offset, kPiece), kWriteStall)) {
        state.bytessent += static_cast<int64_t>(std::min(kPiece, file.size() - offset));
      }
      if (state.stopped) {
        stoppedEarly = true;
        break;
      }
    }
    // A stop inside the loop skips both the play-out wait and the disconnect.
    if (!stoppedEarly) {
      state.signal.WaitFor(kPlayOut, [&] { return state.StopRequested(); });
      link->Disconnect(token);
    }
  }
  // Set without a link or readable file too: it means ended, not heard.
  state.fileplayed = true;
}
