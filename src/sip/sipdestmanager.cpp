#include "sip/sipdestmanager.h"

#include <chrono>
#include <utility>

#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "platform/clock.h"
#include "platform/sharedref.h"
#include "playback/globalnetwork.h"

namespace {

using namespace std::chrono_literals;

const char kUpdated[] =
    "<THMESSAGE><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND "
    "NAME=\"THSIPDESTEXTENSIONUPDATED\"></THCOMMAND></THMESSAGE>";

void PostUpdated() { PostClientMessage("DEVICEMANAGER", "THSIPDESTEXTENSIONUPDATED", kUpdated); }

// The local SIP port of the unregistered pseudo-extension.
constexpr int kUnregisteredPort = 6101;

// The effective server is stored, so a later re-creation of the agent keeps
// to the server the operator chose; none named means the site's defaults.
template <class TRec>
void StoreServer(TSIPDestExtension& e, const TRec& rec) {
  if (!rec.sipserverip.empty()) {
    e.sipserverip = rec.sipserverip;
    e.sipserverport = rec.sipserverport;
    e.sipdomain = rec.sipdomain;
  } else {
    const TServerSettings::Values s = gSettings.Snapshot();
    e.sipserverip = s.SIPDestServerIP;
    e.sipserverport = s.SIPDestServerPort;
    e.sipdomain = s.SIPDestDomain;
  }
}

std::mutex gRefLock;
TSharedRef<TSIPDestManager> gDestManager;

}  // namespace

std::shared_ptr<TSIPDestManager> TSIPDestManager::CreateIt(const std::string& clienthost) {
  std::shared_ptr<TSIPDestManager> m(new TSIPDestManager(clienthost));
  m->thread_ = std::thread([p = m.get()] { p->Execute(); });
  return m;
}

TSIPDestManager::TSIPDestManager(std::string clienthost) : lclienthost(std::move(clienthost)) {
  if (lclienthost.empty()) GetFirstInterfaceAddress(lclienthost);
}

TSIPDestManager::~TSIPDestManager() { Terminate(); }

void TSIPDestManager::Terminate() {
  lstopped = true;
  GetClock()->Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : siparray) EndSIPAgent(e.sipudp);
}

void TSIPDestManager::Execute() {
  lclthreaddb = std::make_unique<TThreadDB>();
  if (!lstopped) Load();
  {
    std::lock_guard<std::mutex> l(loadedLock_);
    loaded_ = true;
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
    for (auto& e : siparray) EndSIPAgent(e.sipudp);
    siparray.clear();
  }
  {
    // Nobody waits for a call that can no longer end by itself.
    std::lock_guard<std::mutex> g(sendLock_);
    for (auto& s : lsendlist) s.playing = false;
  }
  lclthreaddb.reset();
  lfinished = true;
}

void TSIPDestManager::Load() {
  const TServerSettings::Values s = gSettings.Snapshot();
  std::vector<TSIPDestExtension> loaded;
  if (s.SIPDestDontRegister) {
    TSIPDestExtension e;
    e.extension = "000";
    // The pseudo-extension never registers: it sends no password of its own.
    e.enabled = true;
    e.sipserverip = s.SIPDestServerIP;
    e.sipserverport = s.SIPDestServerPort;
    e.sipdomain = s.SIPDestDomain;
    e.siplocalport = kUnregisteredPort;
    loaded.push_back(std::move(e));
  } else {
    TQuery q(
        "select sipextension,sippassword,siplocalport,sipauthname,sipdisplayname from siplocaloutext order by "
        "sipextension;");
    bool ok = lclthreaddb->DBRunQuery(q);
    for (auto wait : {100ms, 200ms}) {
      if (ok || lstopped) break;
      GetClock()->SleepFor(wait);
      ok = lclthreaddb->DBRunQuery(q);
    }
    if (ok)
      for (q.First(); !q.Eof(); q.Next()) {
        TSIPDestExtension e;
        e.extension = q.FieldByName("sipextension").AsString();
        e.password = q.FieldByName("sippassword").AsString();
        e.siplocalport = static_cast<int>(q.FieldByName("siplocalport").AsInteger());
        e.sipauthname = q.FieldByName("sipauthname").AsString();
        e.sipdisplayname = q.FieldByName("sipdisplayname").AsString();
        e.sipserverip = s.SIPDestServerIP;
        e.sipserverport = s.SIPDestServerPort;
        e.sipdomain = s.SIPDestDomain;
        e.enabled = true;
        loaded.push_back(std::move(e));
      }
  }
  std::lock_guard<std::mutex> g(lock_);
  std::vector<TSIPDestExtension> added = std::move(siparray);
  siparray = std::move(loaded);
  sipcnt = static_cast<int>(siparray.size());
  for (auto& e : added) siparray.push_back(std::move(e));
  for (size_t i = 0; i < siparray.size(); ++i)
    if (siparray[i].enabled && !siparray[i].sipudp) StartAgent(i, 0);
  // Set under the lock: an add from now on starts its own agent.
  loaded_ = true;
}

void TSIPDestManager::StartAgent(size_t index, int pcseq) {
  TSIPDestExtension& e = siparray[index];
  EndSIPAgent(e.sipudp);
  TSIPAgentConfig c;
  c.host = e.sipserverip;
  c.port = e.sipserverport;
  c.userid = e.extension;
  c.password = e.password;
  c.clienthost = lclienthost;
  c.clientport = e.siplocalport;
  c.sipzoneid = -1;
  c.command = TCommand::cRegister;
  c.dialingextension = true;
  c.threadnum = static_cast<int>(index);
  c.psipdomain = e.sipdomain;
  c.psipauthname = e.sipauthname;
  c.psipdisplayname = e.sipdisplayname;
  c.pcseq = pcseq;
  c.notificationid = -1;
  e.sipudp = TSIPUDPThread::CreateIt(c);
}

void TSIPDestManager::Watch() {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < siparray.size() && !lstopped; ++i) {
    TSIPDestExtension& e = siparray[i];
    if (!e.sipudp) continue;
    try {
      if (e.sipudp->lregistered) {
        if (e.status != "Registered") {
          e.status = "Registered";
          PostUpdated();
        }
      } else if (e.status != "Not Connected") {
        e.status = "Not Connected";
        PostUpdated();
      }
      if (e.enabled && e.sipudp->lrecreate) StartAgent(i, 0);
    } catch (const std::exception&) {
      // One entry's trouble must not keep the others from being watched.
    }
  }

  {
    std::lock_guard<std::mutex> s(sendLock_);
    for (size_t i = 0; i < lsendlist.size(); ++i) {
      TSIPSendStatus& st = lsendlist[i];
      if (!st.playing) continue;
      if (st.index < 0 || st.index >= static_cast<int>(siparray.size()) || !siparray[st.index].sipudp ||
          !siparray[st.index].sipudp->sending)
        st.playing = false;
    }
  }

  try {
    ServeCallRequest([this](const TSIPDestCallRequest& r) { SendAudioFile(r, true); });
  } catch (const std::exception& ex) {
    WriteLog(std::string("SIPDestManager: Error placing call: ") + ex.what());
  }

  if (TakeStopTest()) StopCallTo(Fields().sendextension);
}

void TSIPDestManager::SetPlaying(const std::string& destination, bool playing, int index) {
  std::lock_guard<std::mutex> s(sendLock_);
  bool found = false;
  for (auto& st : lsendlist)
    if (st.extension == destination) {
      st.playing = playing;
      if (index >= 0) st.index = index;
      found = true;
    }
  if (!found) lsendlist.push_back({destination, playing, index});
}

int TSIPDestManager::SendAudioFile(const TSIPDestCallRequest& request, bool pstopcall) {
  const std::string& destination = request.sendextension;
  WriteLog("SIPDestManager: Sending on extension: " + destination);
  int first = -1, chosen = -1;
  for (size_t i = 0; i < siparray.size(); ++i) {
    const TSIPDestExtension& e = siparray[i];
    if (!e.enabled || !e.sipudp) continue;
    if (first < 0) first = static_cast<int>(i);
    if (!e.sipudp->sending) {
      chosen = static_cast<int>(i);
      break;
    }
  }
  if (first < 0) return -1;
  SetPlaying(destination, true, -1);

  int result = 0;
  if (chosen < 0) {
    result = -1;
    chosen = first;
    if (pstopcall) {
      WriteLog("Unable to call.  All sending extensions connected");
      WriteLog("Attempting to stop last call");
      TSIPUDPThread& t = *siparray[first].sipudp;
      t.stoptest = true;
      // Until the hang-up is through (sending clears with it): a new call
      // marked before that would be ended by the old call's last answer.
      for (int n = 0; n < 200 && (t.connected || t.sending) && !lstopped; ++n) GetClock()->SleepFor(20ms);
      if (t.connected || t.sending) {
        t.connected = false;
        t.sending = false;
      }
      WriteLog("Last call stopped");
    }
    // The destination whose call was cut is no longer playing.
    std::lock_guard<std::mutex> s(sendLock_);
    for (auto& st : lsendlist)
      if (st.index == chosen && st.extension != destination) st.playing = false;
  }

  curtestext = chosen;
  TSIPUDPThread& t = *siparray[chosen].sipudp;
  t.sending = true;
  // A bare name ("test.wav" of the PCM zone commands) means the sounds
  // folder: read as it stands it would depend on the working folder, and
  // the call would carry only its digits.
  const std::string& file = request.sendsoundfile;
  t.SendWavFile(!file.empty() && IsBareSoundFileName(file) ? SoundsFolderFile(file) : file, request.sendzone,
                request.playincomingaudio);
  t.Invite(destination);
  SetPlaying(destination, !lstopped, chosen);
  return result;
}

void TSIPDestManager::StopCallTo(const std::string& destination) {
  // Only the call placed to that destination: a device test's stop must not
  // cut a call an alert or a bell placed since.
  int index = -1;
  {
    std::lock_guard<std::mutex> s(sendLock_);
    for (const auto& st : lsendlist)
      if (st.extension == destination && st.playing) index = st.index;
  }
  if (index >= 0 && index < static_cast<int>(siparray.size()) && siparray[index].sipudp)
    siparray[index].sipudp->stoptest = true;
}

bool TSIPDestManager::IsExtensionPlaying(const std::string& extension) const {
  std::lock_guard<std::mutex> s(sendLock_);
  for (const auto& st : lsendlist)
    if (st.extension == extension) return st.playing;
  return false;
}

TSIPDestListExt TSIPDestManager::GetSIPList() const {
  std::lock_guard<std::mutex> g(lock_);
  TSIPDestListExt out;
  for (const auto& e : siparray) {
    if (!e.enabled) continue;
    TSIPDestExtensionExt x;
    x.extension = e.extension;
    x.password = e.password;
    x.status = e.status;
    x.sipserverip = e.sipserverip;
    x.sipserverport = e.sipserverport;
    x.running = e.sipudp != nullptr;
    x.siplocalport = e.siplocalport;
    x.sipdomain = e.sipdomain;
    x.sipauthname = e.sipauthname;
    x.sipdisplayname = e.sipdisplayname;
    x.enabled = e.enabled;
    out.push_back(std::move(x));
  }
  return out;
}

void TSIPDestManager::AddSIPExtension(const TSIPDestAddExtension& rec) {
  std::lock_guard<std::mutex> g(lock_);
  if (lstopped) return;
  TSIPDestExtension e;
  e.extension = rec.extension;
  e.password = rec.password;
  e.siplocalport = rec.siplocalport;
  e.sipauthname = rec.sipauthname;
  e.sipdisplayname = rec.sipdisplayname;
  StoreServer(e, rec);
  e.enabled = true;
  siparray.push_back(std::move(e));
  if (loaded_) StartAgent(siparray.size() - 1, 0);
}

void TSIPDestManager::EditSIPExtension(const TSIPDestEditExtension& rec) {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < siparray.size() && !lstopped; ++i) {
    TSIPDestExtension& e = siparray[i];
    if (e.extension.empty() || e.extension != rec.oldextension) continue;
    if (e.sipudp) e.sipudp->Stop();
    e.extension = rec.newextension;
    e.password = rec.password;
    StoreServer(e, rec);
    e.siplocalport = rec.siplocalport;
    e.sipauthname = rec.sipauthname;
    e.sipdisplayname = rec.sipdisplayname;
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

void TSIPDestManager::DeleteSIPExtension(const std::string& extension) {
  WriteLog("Deleting SIP extension: " + extension);
  std::lock_guard<std::mutex> g(lock_);
  for (auto& e : siparray) {
    if (e.extension.empty() || e.extension != extension) continue;
    // Ended at once, so the agents that run are those of the table.
    EndSIPAgent(e.sipudp);
    e.extension.clear();
    e.enabled = false;
    break;
  }
}

bool TSIPDestManager::WaitLoaded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(loadedLock_);
  return loadedCv_.wait_for(l, timeout, [this] { return loaded_.load(); });
}

std::shared_ptr<TSIPDestManager> SIPDestManagerThread() { return gDestManager.Get(); }

void StartSIPDestManager() {
  if (!gSettings.EnableSIPDest()) return;
  CreateSIPDestManager();
}

void CreateSIPDestManager(const std::string& clienthost) {
  std::lock_guard<std::mutex> g(gRefLock);
  if (std::shared_ptr<TSIPDestManager> old = gDestManager.Exchange(nullptr)) {
    SetSIPDestManager(nullptr);
    old->Terminate();
  }
  auto m = TSIPDestManager::CreateIt(clienthost);
  gDestManager.Set(m);
  SetSIPDestManager(m);
}

TSIPDestManagerHooks SIPDestManagerCommandHooks(const std::string& clienthost) {
  TSIPDestManagerHooks h;
  h.running = [] { return SIPDestManagerThread() != nullptr; };
  h.start = [clienthost] {
    CreateSIPDestManager(clienthost);
    // Returns once the table is read: an extension added by the next
    // command would otherwise be taken from the table and from the add
    // alike, and two agents would fight over its port.
    const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread();
    if (m && !m->WaitLoaded(std::chrono::seconds(5))) WriteLog("SIPDestManager: Extensions not loaded in time");
  };
  h.stop = [] { StopSIPDestManager(); };
  h.list = [] {
    std::vector<TSIPSendingExtension> out;
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread())
      for (const TSIPDestExtensionExt& e : m->GetSIPList())
        out.push_back({e.extension, e.password, e.status, e.siplocalport, e.sipauthname, e.sipdisplayname});
    return out;
  };
  // An empty server selects the SIP destination server settings.
  h.add = [](const TSIPSendingExtension& rec) {
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread()) {
      TSIPDestAddExtension a;
      a.extension = rec.extension;
      a.password = rec.password;
      a.sipauthname = rec.sipauthname;
      a.sipdisplayname = rec.sipdisplayname;
      a.siplocalport = rec.siplocalport;
      m->AddSIPExtension(a);
    }
  };
  h.edit = [](const std::string& oldextension, const TSIPSendingExtension& rec) {
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread()) {
      TSIPDestEditExtension e;
      e.oldextension = oldextension;
      e.newextension = rec.extension;
      e.password = rec.password;
      e.sipauthname = rec.sipauthname;
      e.sipdisplayname = rec.sipdisplayname;
      e.siplocalport = rec.siplocalport;
      m->EditSIPExtension(e);
    }
  };
  h.remove = [](const std::string& extension) {
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread()) m->DeleteSIPExtension(extension);
  };
  return h;
}

void StopSIPDestManager() {
  std::shared_ptr<TSIPDestManager> m;
  {
    std::lock_guard<std::mutex> g(gRefLock);
    m = gDestManager.Exchange(nullptr);
    SetSIPDestManager(nullptr);
  }
  if (m) m->Terminate();
}
