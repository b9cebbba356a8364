/*
 * Keeps SIP user agents for the local extensions, together with a list of allowed callers, on a
 * thread that loads both from the database and then watches the agents. CreateIt starts that
 * thread; Execute runs Load, then the watch loop, and ends the agents on its way out. Command
 * threads change the same lists under lock_, and loaded_ decides who starts an agent: until it is
 * set the load does, afterwards the command itself. The running manager sits in gSIPManager, and
 * the commands reach it through replaceable hooks.
 */
#include "sip/sipextension.h"

#include <chrono>
#include <utility>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/playerrecords.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "sip/localsiprows.h"
#include "platform/clock.h"
#include "platform/sharedref.h"
#include "playback/globalnetwork.h"
#include "sip/sipagentlist.h"

namespace {

using namespace std::chrono_literals;

const char kExtensionUpdated[] =
    "<THMESSAGE><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND "
    "NAME=\"SIPEXTENSIONUPDATED\"></THCOMMAND></THMESSAGE>";
const char kAllowedUpdated[] =
    "<THMESSAGE><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND "
    "NAME=\"SIPALLOWEDEXTENSIONUPDATED\"></THCOMMAND></THMESSAGE>";

void PostExtensionUpdated() { PostClientMessage("DEVICEMANAGER", "SIPEXTENSIONUPDATED", kExtensionUpdated); }
void PostAllowedUpdated() { PostClientMessage("DEVICEMANAGER", "SIPALLOWEDEXTENSIONUPDATED", kAllowedUpdated); }

// An add's or edit's values; a record without a server of its own takes
// the site's defaults.
template <class TRec>
void StoreRecord(TSIPExtension& e, const std::string& extension, const TRec& rec) {
  // One snapshot supplies server, port and domain, so the three defaults belong together even if
  // the settings change meanwhile.
  const TServerSettings::Values s = gSettings.Snapshot();
  StoreAgentRecord(e, extension, rec, s.SIPServerIP, s.SIPServerPort, s.SIPDomain);
  e.zoneid = rec.zoneid;
  e.notificationid = rec.notificationid;
  e.playconnectsoundfile = rec.playconnectsoundfile;
  e.connectsoundfile = rec.connectsoundfile;
  e.pageannouncefile = rec.pageannouncefile;
  e.pageamplification = rec.pageamplification;
  // The add and edit records carry no enabled flag, so either request leaves the entry enabled.
  e.enabled = true;
}

TSharedRef<TSIPManager> gSIPManager;

}  // namespace

// The thread gets a bare pointer: a shared_ptr held by it would keep the manager alive, and the
// destructor, which ends the thread, would not run. It starts only after construction, so Execute
// finds the members initialised.
std::shared_ptr<TSIPManager> TSIPManager::CreateIt(const std::string& clienthost) {
  std::shared_ptr<TSIPManager> m(new TSIPManager(clienthost));
  m->thread_ = std::thread([p = m.get()] { p->Execute(); });
  return m;
}

TSIPManager::TSIPManager(std::string clienthost) : lclienthost(std::move(clienthost)) {
  if (lclienthost.empty()) GetFirstInterfaceAddress(lclienthost);
}

TSIPManager::~TSIPManager() { Terminate(); }

void TSIPManager::Terminate() {
  // Must come before lock_ is taken: Execute needs that lock to end its agents, so waiting for the
  // thread while holding it would deadlock.
  StopAgentManagerThread(lstopped, thread_);
  // A manager whose thread never ran still owns nothing; one that did has
  // ended its agents on the way out.
  std::lock_guard<std::mutex> g(lock_);
  EndAgents(lsiplist);
}

void TSIPManager::BeginTerminate() {
  // The flag is set before the wake; a loop woken first could still read false and go back to
  // sleep.
  lstopped = true;
  GetClock()->Wake();
}

void TSIPManager::Execute() {
  lclthreaddb = std::make_unique<TThreadDB>();
  if (!lstopped) Load();
  // Load sets this itself under the lock; setting it here too covers a stop that came before the
  // load, so WaitLoaded does not sit out its timeout.
  loaded_.Set();
  RunAgentWatchLoop(lstopped, ticks_, [this] { Watch(); });
  {
    std::lock_guard<std::mutex> g(lock_);
    EndAgents(lsiplist);
  }
  lclthreaddb.reset();
  // Set last: once it reads true, the agents have been ended and the database object released.
  lfinished = true;
}

void TSIPManager::Load() {
  TQuery q(kLocalSIPSelect);
  bool ok = false;
  try {
    ok = lclthreaddb->DBRunQuery(q);
    // A query that returns false is tried once more after 100 ms; one that throws is logged and
    // not repeated. Either way a failure leaves loaded empty and the load carries on with the
    // allowed callers.
    if (!ok) {
      GetClock()->SleepFor(100ms, lstopped);
      ok = lclthreaddb->DBRunQuery(q);
    }
  } catch (const std::exception& e) {
    WriteLog(std::string("SIP Manager: Error running query: ") + e.what());
    ok = false;
  }
  std::vector<TSIPExtension> loaded;
  if (ok) {
    const TServerSettings::Values s = gSettings.Snapshot();
    for (q.First(); !q.Eof(); q.Next()) {
      TSIPExtension e;
      ReadLocalSIPRow(q, s, e);
      loaded.push_back(std::move(e));
    }
  }

  TSIPAllowedList allowed;
  TQuery a("select sipextension from allowedextensions;");
  if (lclthreaddb->DBRunQuery(a))
    for (a.First(); !a.Eof(); a.Next()) allowed.push_back({a.FieldByName("sipextension").AsString(), true});

  std::lock_guard<std::mutex> g(lock_);
  // Callers the command threads added while the tables were read stay after
  // the loaded ones, as their extensions do.
  for (auto& r : lallowedlist) allowed.push_back(std::move(r));
  lallowedlist = std::move(allowed);
  TakeLoadedAgents(lsiplist, std::move(loaded), sipcnt, [this](size_t i) { StartAgent(i, 0); });
  // Set while lock_ is still held, so an add sees either an unset flag, with its entry already in
  // the list for the load to start, or a set one and starts the agent itself. Set after the
  // release, an add in between would be started by neither.
  loaded_.Set();
}

// The caller holds lock_ and passes a valid index. The agent in the slot is ended before its
// successor is created, as both may use the same local port. Only an edit passes on a pcseq from
// the old agent; the load and the watch pass 0.
void TSIPManager::StartAgent(size_t index, int pcseq) {
  TSIPExtension& e = lsiplist[index];
  EndSIPAgent(e.sipudp);
  TSIPAgentConfig c = AgentConfig(e, lclienthost, index, pcseq);
  c.sipzoneid = e.zoneid;
  c.dialingextension = false;
  c.playconnectsoundfile = e.playconnectsoundfile;
  c.connectsoundfile = e.connectsoundfile;
  c.notificationid = e.notificationid;
  c.pageannouncefile = e.pageannouncefile;
  c.pageamplification = e.pageamplification;
  e.sipudp = TSIPUDPThread::CreateIt(c);
}

void TSIPManager::Watch() {
  // Held for the whole pass, so commands and list readers wait until it is over.
  std::lock_guard<std::mutex> g(lock_);
  WatchAgents(lsiplist, lstopped, PostExtensionUpdated, [this](size_t i) { StartAgent(i, 0); });
}

// Without full, only extension, status, enabled and running are filled; the rest keep their
// defaults, such as notificationid -1.
TSIPExtensionExt TSIPManager::Copy(const TSIPExtension& e, bool full) const {
  TSIPExtensionExt x;
  x.extension = e.extension;
  x.status = e.status;
  x.enabled = e.enabled;
  // Tells that an agent exists, not that it is registered; status tells that.
  x.running = e.sipudp != nullptr;
  if (!full) return x;
  CopyAgentFields(e, x);
  x.zoneid = e.zoneid;
  x.playconnectsoundfile = e.playconnectsoundfile;
  x.connectsoundfile = e.connectsoundfile;
  x.pageannouncefile = e.pageannouncefile;
  x.pageamplification = e.pageamplification;
  x.notificationid = e.notificationid;
  return x;
}

bool TSIPManager::WaitLoaded(std::chrono::milliseconds timeout) const {
  return loaded_.Wait(timeout);
}

TSIPListExt TSIPManager::GetSIPList() const {
  std::lock_guard<std::mutex> g(lock_);
  TSIPListExt out;
  for (const auto& e : lsiplist) out.push_back(Copy(e, false));
  return out;
}

TSIPListExt TSIPManager::GetFullSIPList() const {
  std::lock_guard<std::mutex> g(lock_);
  TSIPListExt out;
  for (const auto& e : lsiplist) out.push_back(Copy(e, true));
  return out;
}

TSIPAllowedList TSIPManager::GetAllowedSIPList() const {
  std::lock_guard<std::mutex> g(lock_);
  return lallowedlist;
}

void TSIPManager::AddSIPExtension(const TSIPAddExtension& rec) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // This return and the next one also skip the notification, since nothing changed.
    if (lstopped) return;
    // Its row was read with the table already (an add right after a start).
    if (HoldsExtension(lsiplist, rec.extension)) return;
    TSIPExtension e;
    StoreRecord(e, rec.extension, rec);
    lsiplist.push_back(std::move(e));
    // Before the load the loop starts every entry itself.
    if (loaded_.Get()) StartAgent(lsiplist.size() - 1, 0);
  }
  // Posted after the inner block has released lock_, so the list is not blocked by message work.
  PostExtensionUpdated();
}

void TSIPManager::EditSIPExtension(const TSIPEditExtension& rec) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The first callback overwrites the entry, the second starts its new agent. Before the load
    // the second does nothing, because the load starts the stored entry. The notification goes out
    // whether or not an entry matched.
    EditAgent(
        lsiplist, rec.oldextension, lstopped,
        [&rec](TSIPExtension& e) { StoreRecord(e, rec.newextension, rec); },
        [this](size_t i, int cseq) {
          if (loaded_.Get()) StartAgent(i, cseq);
        });
  }
  PostExtensionUpdated();
}

void TSIPManager::DeleteSIPExtension(const std::string& extension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    DeleteAgent(lsiplist, extension);
  }
  PostExtensionUpdated();
}

// A deleted caller is still in the list with enabled false, so adding 201 again switches its
// record back on instead of appending a second one.
void TSIPManager::AddAllowedExtension(const std::string& extension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    bool found = false;
    for (auto& r : lallowedlist)
      if (r.extension == extension) {
        r.enabled = true;
        found = true;
      }
    if (!found) lallowedlist.push_back({extension, true});
  }
  WriteLog("Added allowed extension: " + extension);
  PostAllowedUpdated();
}

void TSIPManager::EditAllowedExtension(const std::string& oldextension, const std::string& newextension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Renames the first match and leaves its enabled flag as it was.
    for (auto& r : lallowedlist)
      if (r.extension == oldextension) {
        r.extension = newextension;
        break;
      }
  }
  WriteLog("Edited allowed extension: " + newextension);
  PostAllowedUpdated();
}

// Only disables the record, so readers of GetAllowedSIPList must look at enabled. Records already
// disabled are passed over, which lets a repeated delete reach a further record of the same
// extension.
void TSIPManager::DeleteAllowedExtension(const std::string& extension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& r : lallowedlist)
      if (r.extension == extension && r.enabled) {
        r.enabled = false;
        break;
      }
  }
  WriteLog("Deleted allowed extension: " + extension);
  PostAllowedUpdated();
}

std::shared_ptr<TSIPManager> SIPManager() { return gSIPManager.Get(); }

void SetSIPManager(std::shared_ptr<TSIPManager> manager) { gSIPManager.Set(std::move(manager)); }

void StartSIPManager() {
  if (!gSettings.EnableSIP()) return;
  // Does not wait for the tables, unlike the start hook in LocalSIPManagerHooks.
  SetSIPManager(TSIPManager::CreateIt());
}

void BeginStopSIPManager() {
  // The reference stays in place so that StopSIPManager can still find the manager and wait for
  // it.
  if (auto m = gSIPManager.Get()) m->BeginTerminate();
}

// The reference is taken out before the wait, so SIPManager returns null while the agents end, and
// a second stop finds nothing to do.
void StopSIPManager() {
  // Ended here, not whenever the last reader lets go, so the shutdown order
  // holds.
  if (auto m = gSIPManager.Exchange(nullptr)) m->Terminate();
}

TSIPManagerHooks LocalSIPManagerHooks(const std::string& clienthost) {
  return {
      [] { return std::shared_ptr<TLocalSIPExtensions>(SIPManager()); },
      [clienthost] {
        // Returns once the tables are read: an extension added by the next
        // command would otherwise be taken from the table and from the add
        // alike, and run twice.
        std::shared_ptr<TSIPManager> m = TSIPManager::CreateIt(clienthost);
        // A timeout is only logged; the manager still becomes the running one.
        if (!m->WaitLoaded(std::chrono::seconds(5))) WriteLog("SIP Manager: Extensions not loaded in time");
        SetSIPManager(std::move(m));
      },
      [] { StopSIPManager(); },
  };
}

// ---------------------------------------------------------------- what the commands drive

namespace {

TGuarded<TSIPManagerHooks> gHooks;

// Until something else is plugged in, the commands drive the real manager.
TSIPManagerHooks Hooks() {
  TSIPManagerHooks h = gHooks.Get();
  // Only current is tested: a set without it is replaced as a whole, not filled up hook by hook.
  return h.current ? h : LocalSIPManagerHooks();
}

}  // namespace

// Before anything is plugged in this returns empty hooks; passing those back later restores the
// real manager.
TSIPManagerHooks SetSIPManagerHooks(TSIPManagerHooks hooks) {
  return gHooks.With([&hooks](TSIPManagerHooks& h) { return std::exchange(h, std::move(hooks)); });
}

std::shared_ptr<TLocalSIPExtensions> RunningSIPManager() {
  const TSIPManagerHooks h = Hooks();
  return h.current ? h.current() : nullptr;
}

void RestartSIPManager() {
  const TSIPManagerHooks h = Hooks();
  // All three are checked first, so a running manager is not stopped when no start hook could
  // replace it.
  if (!h.start || !h.stop || !h.current) {
    WriteLog("DeviceManagerFunctions: No SIP manager available");
    return;
  }
  if (h.current()) h.stop();
  h.start();
}

void StopRunningSIPManager() {
  const TSIPManagerHooks h = Hooks();
  if (h.current && h.stop && h.current()) h.stop();
}
