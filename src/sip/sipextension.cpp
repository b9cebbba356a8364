#include "sip/sipextension.h"

#include <chrono>
#include <utility>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "platform/clock.h"
#include "platform/sharedref.h"
#include "playback/globalnetwork.h"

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

// The effective server is stored, so a later re-creation of the agent keeps
// to the server the operator chose; none named means the site's defaults.
template <class TRec>
void StoreServer(TSIPExtension& e, const TRec& rec) {
  if (!rec.sipserverip.empty()) {
    e.sipserverip = rec.sipserverip;
    e.sipserverport = rec.sipserverport;
    e.sipdomain = rec.sipdomain;
  } else {
    const TServerSettings::Values s = gSettings.Snapshot();
    e.sipserverip = s.SIPServerIP;
    e.sipserverport = s.SIPServerPort;
    e.sipdomain = s.SIPDomain;
  }
}

TSharedRef<TSIPManager> gSIPManager;

}  // namespace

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
  lstopped = true;
  GetClock()->Wake();
  if (thread_.joinable()) thread_.join();
  // A manager whose thread never ran still owns nothing; one that did has
  // ended its agents on the way out.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : lsiplist) EndSIPAgent(e.sipudp);
}

void TSIPManager::Execute() {
  lclthreaddb = std::make_unique<TThreadDB>();
  if (!lstopped) Load();
  loaded_ = true;
  {
    std::lock_guard<std::mutex> g(loadedLock_);
  }
  loadedCv_.notify_all();
  const auto clock = GetClock();
  while (!lstopped) {
    clock->SleepFor(50ms);
    if (lstopped) break;
    Watch();
    ++ticks_;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : lsiplist) EndSIPAgent(e.sipudp);
  }
  lclthreaddb.reset();
  lfinished = true;
}

void TSIPManager::Load() {
  TQuery q(
      "select sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,zoneid,"
      "playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
      "pageamplification from localsip order by sipextension;");
  bool ok = false;
  try {
    ok = lclthreaddb->DBRunQuery(q);
    if (!ok) {
      GetClock()->SleepFor(100ms);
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
      e.extension = q.FieldByName("sipextension").AsString();
      e.password = q.FieldByName("sippassword").AsString();
      if (q.FieldByName("usedefaultserver").AsBoolean()) {
        e.sipserverip = s.SIPServerIP;
        e.sipserverport = s.SIPServerPort;
        e.sipdomain = s.SIPDomain;
      } else {
        e.sipserverip = q.FieldByName("sipserverip").AsString();
        e.sipserverport = static_cast<int>(q.FieldByName("sipserverport").AsInteger());
      }
      e.siplocalport = static_cast<int>(q.FieldByName("siplocalport").AsInteger());
      e.zoneid = static_cast<int>(q.FieldByName("zoneid").AsInteger());
      e.playconnectsoundfile = q.FieldByName("playconnectsoundfile").AsBoolean();
      e.connectsoundfile = q.FieldByName("connectsoundfile").AsString();
      e.sipauthname = q.FieldByName("sipauthname").AsString();
      e.sipdisplayname = q.FieldByName("sipdisplayname").AsString();
      e.notificationid = q.FieldByName("notificationid").IsNull()
                             ? -1
                             : static_cast<int>(q.FieldByName("notificationid").AsInteger());
      e.pageannouncefile = q.FieldByName("pageannouncefile").AsString();
      e.pageamplification = static_cast<int>(q.FieldByName("pageamplification").AsInteger());
      e.enabled = true;
      loaded.push_back(std::move(e));
    }
  }

  TSIPAllowedList allowed;
  TQuery a("select sipextension from allowedextensions;");
  if (lclthreaddb->DBRunQuery(a))
    for (a.First(); !a.Eof(); a.Next()) allowed.push_back({a.FieldByName("sipextension").AsString(), true});

  std::lock_guard<std::mutex> g(lock_);
  // Entries the command threads added while the tables were read stay after
  // the loaded ones.
  std::vector<TSIPExtension> added = std::move(lsiplist);
  lsiplist = std::move(loaded);
  sipcnt = static_cast<int>(lsiplist.size());
  for (auto& e : added) lsiplist.push_back(std::move(e));
  for (auto& r : lallowedlist) allowed.push_back(std::move(r));
  lallowedlist = std::move(allowed);
  // Entries added while the tables were read start here too.
  for (size_t i = 0; i < lsiplist.size(); ++i)
    if (lsiplist[i].enabled && !lsiplist[i].sipudp) StartAgent(i, 0);
  loaded_ = true;
}

void TSIPManager::StartAgent(size_t index, int pcseq) {
  TSIPExtension& e = lsiplist[index];
  EndSIPAgent(e.sipudp);
  TSIPAgentConfig c;
  c.host = e.sipserverip;
  c.port = e.sipserverport;
  c.userid = e.extension;
  c.password = e.password;
  c.clienthost = lclienthost;
  c.clientport = e.siplocalport;
  c.sipzoneid = e.zoneid;
  c.command = TCommand::cRegister;
  c.dialingextension = false;
  c.threadnum = static_cast<int>(index);
  c.playconnectsoundfile = e.playconnectsoundfile;
  c.connectsoundfile = e.connectsoundfile;
  c.psipdomain = e.sipdomain;
  c.psipauthname = e.sipauthname;
  c.psipdisplayname = e.sipdisplayname;
  c.pcseq = pcseq;
  c.notificationid = e.notificationid;
  c.pageannouncefile = e.pageannouncefile;
  c.pageamplification = e.pageamplification;
  e.sipudp = TSIPUDPThread::CreateIt(c);
}

void TSIPManager::Watch() {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < lsiplist.size() && !lstopped; ++i) {
    TSIPExtension& e = lsiplist[i];
    if (!e.sipudp) continue;
    try {
      if (e.sipudp->lregistered) {
        if (e.status != "Registered") {
          PostExtensionUpdated();
          e.status = "Registered";
        }
      } else if (e.status != "Not Connected") {
        PostExtensionUpdated();
        e.status = "Not Connected";
      }
      if (e.sipudp->lrecreate && e.enabled) StartAgent(i, 0);
    } catch (const std::exception&) {
      // One entry's trouble must not keep the others from being watched.
    }
  }
}

TSIPExtensionExt TSIPManager::Copy(const TSIPExtension& e, bool full) const {
  TSIPExtensionExt x;
  x.extension = e.extension;
  x.status = e.status;
  x.enabled = e.enabled;
  x.running = e.sipudp != nullptr;
  if (!full) return x;
  x.password = e.password;
  x.sipserverip = e.sipserverip;
  x.sipserverport = e.sipserverport;
  x.siplocalport = e.siplocalport;
  x.sipdomain = e.sipdomain;
  x.sipauthname = e.sipauthname;
  x.sipdisplayname = e.sipdisplayname;
  x.zoneid = e.zoneid;
  x.playconnectsoundfile = e.playconnectsoundfile;
  x.connectsoundfile = e.connectsoundfile;
  x.pageannouncefile = e.pageannouncefile;
  x.pageamplification = e.pageamplification;
  x.notificationid = e.notificationid;
  return x;
}

bool TSIPManager::WaitLoaded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(loadedLock_);
  return loadedCv_.wait_for(g, timeout, [this] { return loaded_.load(); });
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
    if (lstopped) return;
    TSIPExtension e;
    StoreServer(e, rec);
    e.extension = rec.extension;
    e.password = rec.password;
    e.siplocalport = rec.siplocalport;
    e.zoneid = rec.zoneid;
    e.notificationid = rec.notificationid;
    e.sipauthname = rec.sipauthname;
    e.sipdisplayname = rec.sipdisplayname;
    e.playconnectsoundfile = rec.playconnectsoundfile;
    e.connectsoundfile = rec.connectsoundfile;
    e.pageannouncefile = rec.pageannouncefile;
    e.pageamplification = rec.pageamplification;
    e.enabled = true;
    lsiplist.push_back(std::move(e));
    // Before the load the loop starts every entry itself.
    if (loaded_) StartAgent(lsiplist.size() - 1, 0);
  }
  PostExtensionUpdated();
}

void TSIPManager::EditSIPExtension(const TSIPEditExtension& rec) {
  {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < lsiplist.size() && !lstopped; ++i) {
      TSIPExtension& e = lsiplist[i];
      if (e.extension.empty() || e.extension != rec.oldextension) continue;
      if (e.sipudp) e.sipudp->Stop();
      e.extension = rec.newextension;
      e.password = rec.password;
      StoreServer(e, rec);
      e.siplocalport = rec.siplocalport;
      e.sipauthname = rec.sipauthname;
      e.sipdisplayname = rec.sipdisplayname;
      e.zoneid = rec.zoneid;
      e.notificationid = rec.notificationid;
      e.playconnectsoundfile = rec.playconnectsoundfile;
      e.connectsoundfile = rec.connectsoundfile;
      e.pageannouncefile = rec.pageannouncefile;
      e.pageamplification = rec.pageamplification;
      e.enabled = true;
      int cseq = 0;
      if (e.sipudp) {
        e.sipudp->TerminateAndWait();
        cseq = e.sipudp->CSeq() + 1;
        e.sipudp.reset();
      }
      if (loaded_) StartAgent(i, cseq);
      break;
    }
  }
  PostExtensionUpdated();
}

void TSIPManager::DeleteSIPExtension(const std::string& extension) {
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : lsiplist) {
      if (e.extension.empty() || e.extension != extension) continue;
      EndSIPAgent(e.sipudp);
      e.extension.clear();
      e.enabled = false;
      break;
    }
  }
  PostExtensionUpdated();
}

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
    for (auto& r : lallowedlist)
      if (r.extension == oldextension) {
        r.extension = newextension;
        break;
      }
  }
  WriteLog("Edited allowed extension: " + newextension);
  PostAllowedUpdated();
}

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
  SetSIPManager(TSIPManager::CreateIt());
}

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
        if (!m->WaitLoaded(std::chrono::seconds(5))) WriteLog("SIP Manager: Extensions not loaded in time");
        SetSIPManager(std::move(m));
      },
      [] { StopSIPManager(); },
  };
}
