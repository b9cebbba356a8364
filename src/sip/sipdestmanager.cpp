#include "sip/sipdestmanager.h"

#include <chrono>
#include <utility>

#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "platform/clock.h"
#include "platform/sharedref.h"
#include "playback/globalnetwork.h"
#include "sip/sipagentlist.h"

namespace {

using namespace std::chrono_literals;

const char kUpdated[] =
    "<THMESSAGE><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND "
    "NAME=\"THSIPDESTEXTENSIONUPDATED\"></THCOMMAND></THMESSAGE>";

void PostUpdated() { PostClientMessage("DEVICEMANAGER", "THSIPDESTEXTENSIONUPDATED", kUpdated); }

// The local SIP port of the unregistered pseudo-extension.
constexpr int kUnregisteredPort = 6101;

// An add's or edit's values; a record without a server of its own takes
// the SIP destination defaults.
template <class TRec>
void StoreRecord(TSIPDestExtension& e, const std::string& extension, const TRec& rec) {
  const TServerSettings::Values s = gSettings.Snapshot();
  StoreAgentRecord(e, extension, rec, s.SIPDestServerIP, s.SIPDestServerPort, s.SIPDestDomain);
}

// A command's sending extension as an add or edit record (TRec); the server
// stays empty, which selects the SIP destination server settings.
template <class TRec>
TRec AccountOf(const TSIPSendingExtension& rec) {
  TRec r;
  r.password = rec.password;
  r.sipauthname = rec.sipauthname;
  r.sipdisplayname = rec.sipdisplayname;
  r.siplocalport = rec.siplocalport;
  return r;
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
  StopAgentManagerThread(lstopped, thread_);
  std::lock_guard<std::mutex> g(lock_);
  EndAgents(siparray);
}

void TSIPDestManager::Execute() {
  lclthreaddb = std::make_unique<TThreadDB>();
  if (!lstopped) Load();
  loaded_.Set();
  RunAgentWatchLoop(lstopped, ticks_, [this] { Watch(); });
  {
    std::lock_guard<std::mutex> g(lock_);
    EndAgents(siparray);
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
      GetClock()->SleepFor(wait, lstopped);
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
  TakeLoadedAgents(siparray, std::move(loaded), sipcnt, [this](size_t i) { StartAgent(i, 0); });
  // Set under the lock: an add from now on starts its own agent.
  loaded_.Set();
}

void TSIPDestManager::StartAgent(size_t index, int pcseq) {
  TSIPDestExtension& e = siparray[index];
  EndSIPAgent(e.sipudp);
  TSIPAgentConfig c = AgentConfig(e, lclienthost, index, pcseq);
  c.sipzoneid = -1;
  c.dialingextension = true;
  c.notificationid = -1;
  e.sipudp = TSIPUDPThread::CreateIt(c);
}

void TSIPDestManager::Watch() {
  std::lock_guard<std::mutex> g(lock_);
  WatchAgents(siparray, lstopped, PostUpdated, [this](size_t i) { StartAgent(i, 0); });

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

  // A stop is for the call placed before it (a requester stops only a call
  // the manager has taken), so it goes first; and it is read before a call
  // is served, which clears the stop's extension.
  if (TakeStopTest()) StopCallTo(Fields().sendextension);

  try {
    ServeCallRequest([this](const TSIPDestCallRequest& r) { SendAudioFile(r, true); });
  } catch (const std::exception& ex) {
    WriteLog(std::string("SIPDestManager: Error placing call: ") + ex.what());
  }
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
      for (int n = 0; n < 200 && (t.connected || t.sending) && !lstopped; ++n) GetClock()->SleepFor(20ms, lstopped);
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
    CopyAgentFields(e, x);
    out.push_back(std::move(x));
  }
  return out;
}

void TSIPDestManager::AddSIPExtension(const TSIPDestAddExtension& rec) {
  std::lock_guard<std::mutex> g(lock_);
  if (lstopped) return;
  // Its row was read with the table already (an add right after a start).
  if (HoldsExtension(siparray, rec.extension)) return;
  TSIPDestExtension e;
  StoreRecord(e, rec.extension, rec);
  e.enabled = true;
  siparray.push_back(std::move(e));
  if (loaded_.Get()) StartAgent(siparray.size() - 1, 0);
}

void TSIPDestManager::EditSIPExtension(const TSIPDestEditExtension& rec) {
  std::lock_guard<std::mutex> g(lock_);
  EditAgent(
      siparray, rec.oldextension, lstopped,
      [&rec](TSIPDestExtension& e) { StoreRecord(e, rec.newextension, rec); },
      [this](size_t i, int cseq) {
        if (loaded_.Get()) StartAgent(i, cseq);
      });
}

void TSIPDestManager::DeleteSIPExtension(const std::string& extension) {
  WriteLog("Deleting SIP extension: " + extension);
  std::lock_guard<std::mutex> g(lock_);
  // Ended at once, so the agents that run are those of the table.
  DeleteAgent(siparray, extension);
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
    // Returns once the extensions are read, as the local SIP manager's
    // start does, so the next command's add is not run twice.
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread())
      if (!m->WaitLoaded(std::chrono::seconds(5))) WriteLog("SIPDestManager: Extensions not loaded in time");
  };
  h.stop = [] { StopSIPDestManager(); };
  h.list = [] {
    std::vector<TSIPSendingExtension> out;
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread())
      for (const TSIPDestExtensionExt& e : m->GetSIPList())
        out.push_back({e.extension, e.password, e.status, e.siplocalport, e.sipauthname, e.sipdisplayname});
    return out;
  };
  h.add = [](const TSIPSendingExtension& rec) {
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread()) {
      TSIPDestAddExtension a = AccountOf<TSIPDestAddExtension>(rec);
      a.extension = rec.extension;
      m->AddSIPExtension(a);
    }
  };
  h.edit = [](const std::string& oldextension, const TSIPSendingExtension& rec) {
    if (const std::shared_ptr<TSIPDestManager> m = SIPDestManagerThread()) {
      TSIPDestEditExtension e = AccountOf<TSIPDestEditExtension>(rec);
      e.oldextension = oldextension;
      e.newextension = rec.extension;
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

// ---------------------------------------------------------------- what the commands drive

namespace {

TGuarded<TSIPDestManagerHooks> gHooks;

}  // namespace

void SetSIPDestManagerHooks(TSIPDestManagerHooks hooks) { gHooks.Set(std::move(hooks)); }

// Until something else is plugged in, the commands drive the real manager.
TSIPDestManagerHooks SIPDestManagerHooks() {
  TSIPDestManagerHooks h = gHooks.Get();
  return h.running ? h : SIPDestManagerCommandHooks();
}

bool SIPDestManagerRunning() {
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  return h.running && h.running();
}

void StopRunningSIPDestManager() {
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  if (!h.stop) return;
  try {
    h.stop();
  } catch (const std::exception& e) {
    WriteLog(std::string("DeviceManagerFunctions: Error stopping the SIP destination manager: ") + e.what());
  }
}

void RestartSIPDestManager() {
  StopRunningSIPDestManager();
  const TSIPDestManagerHooks h = SIPDestManagerHooks();
  if (!h.start) {
    WriteLog("DeviceManagerFunctions: No SIP destination manager available");
    return;
  }
  h.start();
}
