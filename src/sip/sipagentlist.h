// What the two extension managers (the local, receiving extensions and the
// sending ones) do alike with their list of registering user agents: the
// watch loop, the registration status they report, re-creating an agent
// whose registrar stopped answering, taking in the loaded table, edits and
// deletes, and ending every agent on the way out.
//
// An entry type TExt has the fields extension, password, status,
// sipserverip, sipserverport, sipdomain, sipauthname, sipdisplayname,
// siplocalport, enabled and sipudp. Every list function runs with the
// owner's list lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "sip/sipudptthread.h"

// Whether a manager has read its table. The commands that start a manager
// wait for it: an extension they add next would otherwise be read from the
// table and taken from the add alike, and run twice.
class TAgentsLoaded {
 public:
  bool Get() const { return loaded_.load(); }
  void Set() {
    {
      std::lock_guard<std::mutex> g(lock_);
      loaded_ = true;
    }
    cv_.notify_all();
  }
  // Waits (real time); false on timeout.
  bool Wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, timeout, [this] { return loaded_.load(); });
  }

 private:
  std::atomic<bool> loaded_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
};

// The manager's thread between load and teardown: one watch pass every
// 50 ms of the injected clock until stopped.
template <class TWatch>
void RunAgentWatchLoop(const std::atomic<bool>& stopped, std::atomic<uint64_t>& ticks, TWatch watch) {
  using namespace std::chrono_literals;
  const auto clock = GetClock();
  while (!stopped) {
    if (!clock->SleepFor(50ms, stopped)) break;
    watch();
    ++ticks;
  }
}

// Asks the manager's thread to end and waits for it; the caller ends the
// agents afterwards (a thread that never ran has not ended them).
inline void StopAgentManagerThread(std::atomic<bool>& stopped, std::thread& thread) {
  stopped = true;
  GetClock()->Wake();
  if (thread.joinable()) thread.join();
}

// All are told first, so their registrations are removed side by side and
// a shutdown waits for the slowest registrar once, not for each in turn.
template <class TExt>
void EndAgents(std::vector<TExt>& list) {
  for (auto& e : list)
    if (e.sipudp) e.sipudp->Stop();
  for (auto& e : list) EndSIPAgent(e.sipudp);
}

// The effective server is stored, so a later re-creation of the agent keeps
// to the server the operator chose; none named (empty sipserverip) means the
// defaults given.
template <class TExt, class TRec>
void StoreAgentServer(TExt& e, const TRec& rec, const std::string& defaultip, int defaultport,
                      const std::string& defaultdomain) {
  if (!rec.sipserverip.empty()) {
    e.sipserverip = rec.sipserverip;
    e.sipserverport = rec.sipserverport;
    e.sipdomain = rec.sipdomain;
  } else {
    e.sipserverip = defaultip;
    e.sipserverport = defaultport;
    e.sipdomain = defaultdomain;
  }
}

// What every agent of a manager registers with; the caller adds what its
// kind of agent does (zone, dialing, sound files).
template <class TExt>
TSIPAgentConfig AgentConfig(const TExt& e, const std::string& clienthost, std::size_t index, int pcseq) {
  TSIPAgentConfig c;
  c.host = e.sipserverip;
  c.port = e.sipserverport;
  c.userid = e.extension;
  c.password = e.password;
  c.clienthost = clienthost;
  c.clientport = e.siplocalport;
  c.command = TCommand::cRegister;
  c.threadnum = static_cast<int>(index);
  c.psipdomain = e.sipdomain;
  c.psipauthname = e.sipauthname;
  c.psipdisplayname = e.sipdisplayname;
  c.pcseq = pcseq;
  return c;
}

// True when an enabled entry of the list is this extension. The table holds
// an extension once, so the list mirrors it once: an add whose row the load
// read already is not a second entry.
template <class TExt>
bool HoldsExtension(const std::vector<TExt>& list, const std::string& extension) {
  for (const auto& e : list)
    if (e.enabled && !extension.empty() && e.extension == extension) return true;
  return false;
}

// Puts the freshly loaded entries first (their count in sipcnt) and keeps
// those the command threads added while the table was read after them,
// unless the load read their rows too; start(index) then runs for every
// enabled entry without an agent.
template <class TExt, class TStart>
void TakeLoadedAgents(std::vector<TExt>& list, std::vector<TExt> loaded, int& sipcnt, TStart start) {
  std::vector<TExt> added = std::move(list);
  list = std::move(loaded);
  sipcnt = static_cast<int>(list.size());
  for (auto& e : added)
    if (e.sipudp || !HoldsExtension(list, e.extension)) list.push_back(std::move(e));
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].enabled && !list[i].sipudp) start(i);
}

// One watch pass: posts updated() when an agent's registration status
// changes, and restart(index) re-creates an enabled entry's agent that asks
// for it.
template <class TExt, class TUpdated, class TRestart>
void WatchAgents(std::vector<TExt>& list, const std::atomic<bool>& stopped, TUpdated updated, TRestart restart) {
  for (std::size_t i = 0; i < list.size() && !stopped; ++i) {
    TExt& e = list[i];
    if (!e.sipudp) continue;
    try {
      const char* status = e.sipudp->lregistered ? "Registered" : "Not Connected";
      if (e.status != status) {
        e.status = status;
        updated();
      }
      if (e.enabled && e.sipudp->lrecreate) restart(i);
    } catch (const std::exception&) {
      // One entry's trouble must not keep the others from being watched.
    }
  }
}

// Edits the entry of oldextension: its agent is told to stop, apply(entry)
// stores the new values, the old agent is waited for, and restart(index,
// cseq) may start the new one, which goes on from the old one's CSeq.
template <class TExt, class TApply, class TRestart>
void EditAgent(std::vector<TExt>& list, const std::string& oldextension, const std::atomic<bool>& stopped,
               TApply apply, TRestart restart) {
  for (std::size_t i = 0; i < list.size() && !stopped; ++i) {
    TExt& e = list[i];
    if (e.extension.empty() || e.extension != oldextension) continue;
    if (e.sipudp) e.sipudp->Stop();
    apply(e);
    int cseq = 0;
    if (e.sipudp) {
      e.sipudp->TerminateAndWait();
      cseq = e.sipudp->CSeq() + 1;
      e.sipudp.reset();
    }
    restart(i, cseq);
    break;
  }
}

// Ends the agent of extension at once and leaves its slot empty and
// disabled, so the indices of the others stay.
template <class TExt>
void DeleteAgent(std::vector<TExt>& list, const std::string& extension) {
  for (auto& e : list) {
    if (e.extension.empty() || e.extension != extension) continue;
    EndSIPAgent(e.sipudp);
    e.extension.clear();
    e.enabled = false;
    break;
  }
}

// What an add or edit record gives every kind of entry: the extension
// number (the add's, or the edit's new one), the account and the server.
template <class TExt, class TRec>
void StoreAgentRecord(TExt& e, const std::string& extension, const TRec& rec, const std::string& defaultip,
                      int defaultport, const std::string& defaultdomain) {
  e.extension = extension;
  e.password = rec.password;
  e.siplocalport = rec.siplocalport;
  e.sipauthname = rec.sipauthname;
  e.sipdisplayname = rec.sipdisplayname;
  StoreAgentServer(e, rec, defaultip, defaultport, defaultdomain);
}

// The fields every manager's list copy (TOut) carries of an entry.
template <class TExt, class TOut>
void CopyAgentFields(const TExt& e, TOut& x) {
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
}
