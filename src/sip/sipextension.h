// TSIPManager: owns the local (receiving) SIP extensions of table localsip,
// one user agent each, and the allowed callers of table allowedextensions as
// the device manager shows them. Its thread watches every agent's
// registration, posts DEVICEMANAGER/SIPEXTENSIONUPDATED when a status
// changes and replaces an agent whose registrar stopped answering.
//
// Threads: the lists are guarded by one lock, which the manager's loop and
// the command threads' add, edit and delete take in turn; an edit or delete
// returns only after the old agent has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/sipagentlist.h"
#include "sip/sipudptthread.h"

class TThreadDB;

// One local extension as the manager hands it out (no agent; running tells
// whether one exists).
struct TSIPExtensionExt {
  std::string extension, password, status, sipserverip;
  int sipserverport = 0;
  bool running = false;
  int siplocalport = 0;
  std::string sipdomain, sipauthname, sipdisplayname;
  int zoneid = 0;
  bool enabled = false;
  bool playconnectsoundfile = false;
  std::string connectsoundfile, pageannouncefile;
  int pageamplification = 0;
  int notificationid = -1;
};
using TSIPListExt = std::vector<TSIPExtensionExt>;

// An empty sipserverip selects the default server (SIPServerIP, SIPServerPort,
// SIPDomain).
struct TSIPAddExtension {
  std::string sipserverip;
  int sipserverport = 5060;
  std::string extension, password;
  int siplocalport = 0;
  std::string sipdomain, sipauthname, sipdisplayname;
  int zoneid = 0;
  bool playconnectsoundfile = false;
  std::string connectsoundfile;
  int notificationid = -1;
  std::string pageannouncefile;
  int pageamplification = 0;
};

struct TSIPEditExtension {
  std::string oldextension, newextension, password;
  std::string sipserverip;  // empty: the default server
  int sipserverport = 5060;
  int siplocalport = 0;
  std::string sipdomain, sipauthname, sipdisplayname;
  int zoneid = 0;
  int notificationid = -1;
  bool playconnectsoundfile = false;
  std::string connectsoundfile, pageannouncefile;
  int pageamplification = 0;
};

struct TSIPAllowedRec {
  std::string extension;
  bool enabled = false;
};
using TSIPAllowedList = std::vector<TSIPAllowedRec>;

// The running manager's operations. The table change comes first; these
// bring the running copy in step with it.
class TLocalSIPExtensions {
 public:
  virtual ~TLocalSIPExtensions() = default;
  virtual TSIPListExt GetSIPList() const = 0;
  virtual TSIPListExt GetFullSIPList() const = 0;
  virtual TSIPAllowedList GetAllowedSIPList() const = 0;
  virtual void AddSIPExtension(const TSIPAddExtension& rec) = 0;
  virtual void EditSIPExtension(const TSIPEditExtension& rec) = 0;
  virtual void DeleteSIPExtension(const std::string& extension) = 0;
  virtual void AddAllowedExtension(const std::string& extension) = 0;
  virtual void EditAllowedExtension(const std::string& oldextension, const std::string& newextension) = 0;
  virtual void DeleteAllowedExtension(const std::string& extension) = 0;
};

struct TSIPManagerHooks {
  // The running manager, null while none runs; the caller keeps it alive.
  std::function<std::shared_ptr<TLocalSIPExtensions>()> current;
  // Creates and starts a new manager (none runs), which loads both tables.
  std::function<void()> start;
  // Ends the running one: terminates its thread and agents, waits for them
  // and clears the reference.
  std::function<void()> stop;
};

// Returns the hooks that were plugged in before.
TSIPManagerHooks SetSIPManagerHooks(TSIPManagerHooks hooks);

// The running manager; null while none runs or none is plugged in.
std::shared_ptr<TLocalSIPExtensions> RunningSIPManager();
// Stops the running manager, if any, and starts a new one once the old one
// has ended, so the new agents can bind the local ports just released.
void RestartSIPManager();
// Stops the running manager, if any.
void StopRunningSIPManager();

// One local extension as the manager keeps it.
struct TSIPExtension {
  std::string sipserverip;
  int sipserverport = 5060;
  std::string extension;  // empty after a delete
  std::string password;
  std::string status;  // "Registered", "Not Connected", or empty before the first check
  std::unique_ptr<TSIPUDPThread> sipudp;
  int siplocalport = 0;
  std::string sipdomain, sipauthname, sipdisplayname;
  bool enabled = false;
  int zoneid = 0;
  bool playconnectsoundfile = false;
  std::string connectsoundfile, pageannouncefile;
  int pageamplification = 0;
  int notificationid = -1;
};

class TSIPManager : public TLocalSIPExtensions {
 public:
  // Starts the manager's thread, which loads both tables and starts the
  // agents. clienthost: the agents' own address; empty for the first
  // active non-loopback interface address.
  static std::shared_ptr<TSIPManager> CreateIt(const std::string& clienthost = "");
  // Terminates the thread and every agent.
  ~TSIPManager() override;
  TSIPManager(const TSIPManager&) = delete;
  TSIPManager& operator=(const TSIPManager&) = delete;

  // Ends the loop and every agent and waits for them.
  void Terminate();
  // Asks the loop to end its agents without waiting for them, so their
  // registrations are removed while the sending extensions' are.
  void BeginTerminate();
  bool finished() const { return lfinished.load(); }
  // True once the tables have been read (or failed to be).
  bool Loaded() const { return loaded_.Get(); }
  // Waits (real time) until the tables have been read; false on timeout.
  bool WaitLoaded(std::chrono::milliseconds timeout) const;
  uint64_t Ticks() const { return ticks_.load(); }

  TSIPListExt GetSIPList() const override;
  TSIPListExt GetFullSIPList() const override;
  TSIPAllowedList GetAllowedSIPList() const override;

  void AddSIPExtension(const TSIPAddExtension& rec) override;
  void EditSIPExtension(const TSIPEditExtension& rec) override;
  void DeleteSIPExtension(const std::string& extension) override;
  void AddAllowedExtension(const std::string& extension) override;
  void EditAllowedExtension(const std::string& oldextension, const std::string& newextension) override;
  void DeleteAllowedExtension(const std::string& extension) override;

 private:
  explicit TSIPManager(std::string clienthost);
  void Execute();
  void Load();
  void Watch();
  // Starts the agent of entry index (ending one already in the slot).
  void StartAgent(size_t index, int pcseq);
  TSIPExtensionExt Copy(const TSIPExtension& e, bool full) const;

  std::string lclienthost;
  mutable std::mutex lock_;  // guards lsiplist and lallowedlist
  std::vector<TSIPExtension> lsiplist;
  TSIPAllowedList lallowedlist;
  int sipcnt = 0;
  std::unique_ptr<TThreadDB> lclthreaddb;
  std::atomic<bool> lstopped{false};
  std::atomic<bool> lfinished{false};
  TAgentsLoaded loaded_;
  std::atomic<uint64_t> ticks_{0};
  std::thread thread_;
};

// The running manager (null while EnableSIP is off); a reader keeps it alive.
std::shared_ptr<TSIPManager> SIPManager();
void SetSIPManager(std::shared_ptr<TSIPManager> manager);
// What the server host's "SIPManager" step runs: creates the manager when
// EnableSIP is set / terminates and clears it.
void StartSIPManager();
void StopSIPManager();
// The running manager begins to end its agents; StopSIPManager waits for them.
void BeginStopSIPManager();
// What the device commands plug in: managers they start run their agents on
// clienthost (empty: the first active non-loopback interface address).
TSIPManagerHooks LocalSIPManagerHooks(const std::string& clienthost = "");
