/*
 * Runs one background thread that loads the Barix units from the database, then goes round them
 * with a UDP or ICMP probe and records which ones answer. Execute holds the sequence:
 * LoadBarixList must succeed once before probing starts, and after that a set buildlist flag
 * breaks off the round and brings on a reload. Probe results and reloads both reach readers
 * through BarixDevices, whose snapshots also carry the network links and Barionet monitors. The
 * free functions at the end start, find and stop the single watcher held in gManager.
 */
#include "devices/barixmanagerudpthread.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/barionetmonitorthread.h"
#include "platform/netclients.h"
#include "platform/realtime.h"
#include "platform/sharedref.h"
#include "playback/barixports.h"
#include "playback/streamthread.h"

namespace {

std::mutex gTimingsLock;
TBarixManagerTimings gTimings;
TSharedRef<TBarixManagerUDPThread> gManager;
// Only the watcher takes these; they keep a reload and an online update
// from overlapping should two watchers ever run at once.
std::mutex gReloadLock;
std::mutex gConnectedLock;

constexpr int kDefaultBarionetPort = 12302;
// The length is given because the probe ends in a NUL byte: seven visible characters plus the NUL
// make 8. Without it the string would stop before the NUL.
const std::string kProbeC("c=65535\0", 8);
const std::string kProbeQ("Q\r");

void PostBarixUpdated() {
  PostClientMessage("DEVICEMANAGER", "THBARIXUPDATED", BuildEvent("DEVICEMANAGER", "THBARIXUPDATED"));
}

// Asks all monitors to end before JoinMonitors waits for the first, so their endings can overlap
// instead of adding up. The loop runs to count, which leaves out the spare entry at the end of
// devices.
void TerminateMonitors(const TBarixDeviceList& list) {
  for (int i = 0; i < list.count; ++i) {
    const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    if (d.barionetmonitor && d.barionetthread) d.barionetthread->Terminate();
  }
}

void JoinMonitors(const TBarixDeviceList& list) {
  for (int i = 0; i < list.count; ++i) {
    const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    if (d.barionetthread) d.barionetthread->TerminateAndWait();
  }
}

}  // namespace

TBarixManagerTimings BarixManagerTimings() {
  std::lock_guard<std::mutex> g(gTimingsLock);
  return gTimings;
}

void SetBarixManagerTimings(const TBarixManagerTimings& timings) {
  std::lock_guard<std::mutex> g(gTimingsLock);
  gTimings = timings;
}

void SplitBarixAddress(const std::string& ipaddress, std::string& playerip, int& playerport) {
  playerport = 0;
  if (!SplitHostPort(ipaddress, playerip, playerport)) {
    WriteLog("Error parsing port: " + ipaddress);
    // Both outputs are set again, whatever the failed split left in them.
    playerip = ipaddress;
    playerport = 0;
  }
}

std::shared_ptr<TBarixManagerUDPThread> TBarixManagerUDPThread::CreateIt() {
  std::shared_ptr<TBarixManagerUDPThread> t(new TBarixManagerUDPThread());
  // Copied before the thread starts, so Execute can read timings_ without a lock. Timings set
  // later reach only a watcher created afterwards.
  t->timings_ = BarixManagerTimings();
  // The thread holds a plain pointer and does not keep its own object alive, so the destructor has
  // to wait for it before the members go.
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TBarixManagerUDPThread::~TBarixManagerUDPThread() { TerminateAndWait(); }

void TBarixManagerUDPThread::TerminateAndWait() {
  // The worker ends first; while it still ran, a reload could publish new monitors after
  // ManagerTerminate had taken its snapshot.
  worker_.TerminateAndWait();
  ManagerTerminate();
}

void TBarixManagerUDPThread::RequestBuildList() {
  // The flag is set before the signal so that the woken wait finds it. Only the pause between
  // rounds looks at it; the retry pauses after a failed load run their full time.
  State()->buildlist = true;
  State()->signal.Notify();
}

void TBarixManagerUDPThread::ManagerTerminate() {
  const TBarixDeviceList list = BarixDevices.Get();
  TerminateMonitors(list);
  JoinMonitors(list);
}

void TBarixManagerUDPThread::Execute() {
  // Watching the devices is housekeeping, whoever switched it on.
  RunInOrdinaryClass();
  TBarixManagerState& state = *State();
  TThreadDB db;
  state.buildlist = true;
  state.bmfirstrun = true;
  while (!LoadBarixList(db)) {
    state.signal.WaitFor(timings_.reloadretry, [&] { return Terminating(); });
    if (Terminating()) {
      // Every way out of Execute sets ended, because BarixManager and StartBarixManager use it to
      // tell a finished watcher from a running one.
      state.ended = true;
      return;
    }
  }
  while (!Terminating()) {
    if (state.buildlist && !LoadBarixList(db)) {
      // The previous list stays; the reload is tried again after a pause.
      state.signal.WaitFor(timings_.reloadretry, [&] { return Terminating(); });
      continue;
    }
    const TBarixDeviceList list = BarixDevices.Get();
    // A reload request ends the round early, since this snapshot may no longer match the table.
    for (int i = 0; i < list.count && !state.buildlist; ++i) {
      const BarixRec& device = list.devices[static_cast<std::size_t>(i)];
      if (device.connudpsettings && device.connudpsettings->Host() != device.playerip) {
        device.connudpsettings->SetHost(device.playerip);
      }
      if (Terminating() || ShuttingDown) {
        state.ended = true;
        return;
      }
      const std::string host = device.connudpsettings ? device.connudpsettings->Host() : device.playerip;
      // A text test on the last three characters, so an address ending in .255 matches. The size
      // check comes first because a shorter host would make the start position wrap round and
      // compare throw.
      if (host.size() >= 3 && host.compare(host.size() - 3, 3, "255") == 0) {
        // A broadcast address answers for nobody: it counts as online.
        if (!device.active) {
          SetDeviceConnected(db, device.playerip, true);
          SetActive(i, device.playerip, true);
        }
        continue;
      }
      const bool answered = gSettings.BarixUDPPing() ? ProbeUdp(device) : ProbeIcmp(device);
      // A probe cut short by termination also returns false, and without this check it would mark
      // a working device offline.
      if (Terminating()) break;
      if (answered && !device.active) {
        // The new state is published before the windows are told, so one that reads the list on
        // the message finds it there.
        SetActive(i, device.playerip, true);
        WriteLog("BarixManagerUDPThread: Barix device online: " + device.playerip);
        PostBarixUpdated();
      } else if (!answered && device.active) {
        SetActive(i, device.playerip, false);
        WriteLog("BarixManagerUDPThread: Barix device offline: " + device.playerip);
        PostBarixUpdated();
      }
    }
    ++state.rounds;
    // A request that arrived during the round skips the pause, and one that arrives in the pause
    // ends it.
    if (!state.buildlist) {
      state.signal.WaitFor(timings_.cyclewait, [&] { return Terminating() || state.buildlist.load(); });
    }
  }
  state.ended = true;
}

void TBarixManagerUDPThread::SetActive(int index, const std::string& playerip, bool active) {
  // The next snapshot carries the new state; readers keep the one they hold.
  BarixDevices.With([&](TBarixDeviceList& list) {
    // The index comes from a snapshot taken earlier, so the address is compared too before the
    // flag is written.
    if (index < list.count && list.devices[static_cast<std::size_t>(index)].playerip == playerip) {
      list.devices[static_cast<std::size_t>(index)].active = active;
    }
  });
}

bool TBarixManagerUDPThread::LoadBarixList(TThreadDB& db) {
  TBarixManagerState& state = *State();
  // True here means that no retry is wanted, not that a list was built.
  if (Terminating() || ShuttingDown) return true;
  std::unique_lock<std::mutex> reload(gReloadLock);
  // Cleared before the table is read: a change committed while this reload
  // runs asks again and is not lost.
  state.buildlist = false;
  TQuery q("SELECT name,ipaddress,connected,barionetmonitor,barionetport from barix order by name;");
  if (!db.DBRunQuery(q)) {
    // Puts the request back, so that the main loop tries the load again; the published list has
    // not been touched.
    state.buildlist = true;
    return false;
  }
  const TBarixPortDefaults ports = BarixPortDefaults();
  TBarixDeviceList list;
  list.devices.clear();
  for (; !q.Eof(); q.Next()) {
    if (ShuttingDown) return true;
    BarixRec d;
    d.playername = q.FieldByName("name").AsString();
    const std::string ipaddress = q.FieldByName("ipaddress").AsString();
    d.barionetmonitor = q.FieldByName("barionetmonitor").AsBoolean();
    const int barionetport = static_cast<int>(q.FieldByName("barionetport").AsInteger());
    d.active = q.FieldByName("connected").AsBoolean();
    // On the first load active keeps the value just read while the column is reset. A unit stored
    // as connected that does not answer is therefore reported offline in the first round.
    if (state.bmfirstrun && d.active) {
      TQuery reset("Update barix set connected=false where name=:clientname");
      reset.Bind("clientname", d.playername);
      db.DBRunCommand(reset);
    }
    SplitBarixAddress(ipaddress, d.playerip, d.playerport);
    d.barionetport = barionetport != 0 ? barionetport : kDefaultBarionetPort;
    const std::chrono::milliseconds linkTimeout(1000);
    d.conn = std::make_shared<TTcpClient>(d.playerip, ports.audiotcp, linkTimeout);
    d.connsettings = std::make_shared<TTcpClient>(d.playerip, ports.commandtcp, linkTimeout);
    d.connudp = std::make_shared<TUdpClient>(d.playerip, ports.audioudp);
    d.connudpsettings = std::make_shared<TUdpClient>(d.playerip, ports.commandudp);
    d.connnotif = std::make_shared<TTcpClient>(d.playerip, 0, linkTimeout);
    list.devices.push_back(std::move(d));
  }
  // Counted before the spare entry is added: three rows give count 3 and four entries in devices.
  list.count = static_cast<int32_t>(list.devices.size());
  list.devices.emplace_back();  // the spare entry every reader expects
  TBarixDeviceList old = BarixDevices.Get();
  // A device already in the list keeps the state it was last seen in: the
  // table's connected column is only the state at the last shutdown, and a
  // rebuild must not flip every device back to it.
  if (!state.bmfirstrun) {
    for (int i = 0; i < list.count; ++i) {
      BarixRec& d = list.devices[static_cast<std::size_t>(i)];
      for (int k = 0; k < old.count; ++k) {
        const BarixRec& was = old.devices[static_cast<std::size_t>(k)];
        // Name and address must both match, so a renamed or readdressed unit starts from the
        // table's value.
        if (was.playername == d.playername && was.playerip == d.playerip) d.active = was.active;
      }
    }
  }
  // One unit, one set of TCP links, kept across rebuilds: a stream owns a
  // link, and a second link object for the same unit (a new one after a
  // rebuild, or two rows naming one address) would let a newer stream open a
  // connection beside the older one instead of preempting it.
  std::map<std::string, const BarixRec*> linksOf;
  for (int k = 0; k < old.count; ++k) {
    const BarixRec& was = old.devices[static_cast<std::size_t>(k)];
    // The map points into the old and the new devices vectors, so neither may grow from here on;
    // the spare entry is already in place.
    if (was.conn && was.connsettings && was.connnotif) linksOf.emplace(was.playerip, &was);
  }
  for (int i = 0; i < list.count; ++i) {
    BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    // Finds links from the old list or from an earlier row. For two new rows with one address, the
    // first is added and keeps its own links, and the second takes over the first's. The UDP
    // clients are not shared and stay new for each row.
    const auto [it, added] = linksOf.emplace(d.playerip, &d);
    if (added) continue;
    d.conn = it->second->conn;
    // A kept link may date from before a change of the port settings, so it gets the current port.
    d.conn->SetPort(ports.audiotcp);
    d.connsettings = it->second->connsettings;
    d.connsettings->SetPort(ports.commandtcp);
    d.connnotif = it->second->connnotif;
  }
  // Each device keeps at most one monitor: the old ones end before new ones start.
  TerminateMonitors(old);
  JoinMonitors(old);
  for (int i = 0; i < list.count; ++i) {
    BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    if (d.barionetmonitor)
      d.barionetthread = TBarioNetMonitorThread::CreateIt(d.playerip, d.barionetport, d.playername);
  }
  // Swapping leaves the previous list in the local variable, so its records are not destroyed
  // inside the callback.
  BarixDevices.With([&](TBarixDeviceList& current) { std::swap(current, list); });
  // Cleared only after a complete load, so a failed first attempt is repeated with the first-run
  // handling.
  state.bmfirstrun = false;
  ++state.reloads;
  // Released before the message goes out, so that nothing it sets off runs under the reload lock.
  reload.unlock();
  PostBarixUpdated();
  return true;
}

void TBarixManagerUDPThread::SetDeviceConnected(TThreadDB& db, const std::string& address, bool connected) {
  if (Terminating()) return;
  std::lock_guard<std::mutex> g(gConnectedLock);
  TQuery q("update barix set connected=:connected where ipaddress=:ipaddress");
  q.Bind("connected", connected);
  q.Bind("ipaddress", address);
  db.DBRunCommand(q);
}

// Tries the probe text that last worked, then the other one. With usesipping false, kProbeC goes
// first; if only kProbeQ is answered, the flag turns true and the next device starts with kProbeQ.
// The flag is shared by all devices. A silent unit costs two waits, 6 seconds with the default
// probetimeout of 3000 ms. An empty reply counts as no answer.
bool TBarixManagerUDPThread::ProbeUdp(const BarixRec& device) {
  if (!device.connudpsettings) return false;
  TBarixManagerState& state = *State();
  auto probe = [&](const std::string& text) {
    const std::optional<std::string> reply = device.connudpsettings->Exchange(text, timings_.probetimeout);
    return reply && !reply->empty();
  };
  const bool qFirst = state.usesipping.load();
  if (probe(qFirst ? kProbeQ : kProbeC)) return true;
  if (Terminating()) return false;
  if (probe(qFirst ? kProbeC : kProbeQ)) {
    state.usesipping = !qFirst;
    return true;
  }
  return false;
}

bool TBarixManagerUDPThread::ProbeIcmp(const BarixRec& device) {
  std::string error;
  const bool answered = IcmpEcho(device.playerip, timings_.pingtimeout, error);
  if (!answered && !error.empty()) WriteLog("BarixManagerUDPThread - Unable to ping: " + error);
  return answered;
}

std::shared_ptr<TBarixManagerUDPThread> BarixManager() {
  // The local reference keeps the watcher alive for the caller even if gManager is changed
  // meanwhile.
  std::shared_ptr<TBarixManagerUDPThread> m = gManager.Get();
  return m && !m->Ended() ? m : nullptr;
}

void StartBarixManager() {
  std::shared_ptr<TBarixManagerUDPThread> old = gManager.Get();
  if (old && !old->Ended()) return;
  std::shared_ptr<TBarixManagerUDPThread> fresh = TBarixManagerUDPThread::CreateIt();
  old = gManager.Exchange(std::move(fresh));
  if (old) old->TerminateAndWait();
}

void StopBarixManager() {
  // The reference is cleared before the wait, so later rebuild requests no longer reach the ending
  // watcher.
  std::shared_ptr<TBarixManagerUDPThread> old = gManager.Exchange(nullptr);
  if (old) old->TerminateAndWait();
}

void RequestBarixListRebuild() {
  // With no watcher running the request is dropped; nothing is lost, as a new watcher begins by
  // loading the list.
  if (std::shared_ptr<TBarixManagerUDPThread> m = BarixManager()) m->RequestBuildList();
}
