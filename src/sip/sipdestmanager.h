// TSIPDestManager: owns the sending SIP extensions (table siplocaloutext, or
// the one unregistered pseudo-extension "000" when SIPDestDontRegister is
// set). Bells, alerts, intercom and device tests queue a call to a SIP
// destination through the request queue it inherits; its loop places each
// call on a free sending extension, which plays the sound file into the call
// and hangs up, and tells the requesters through IsExtensionPlaying when the
// call to their destination has ended.
//
// Threads: the extension list is guarded by one lock, taken by the loop and
// by the command threads' add, edit and delete (which return once the old
// agent has ended); the per-destination call states by another, so a
// requester's poll never waits for a slow hang-up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/sipservices.h"
#include "sip/sipagentlist.h"
#include "sip/sipudptthread.h"

// One sending extension as the commands see it; an add or edit leaves the
// server to the SIP destination server settings.
struct TSIPSendingExtension {
  std::string extension;
  std::string password;
  std::string status;  // the registration state the manager keeps; empty in requests
  int siplocalport = 0;
  std::string sipauthname;
  std::string sipdisplayname;
};

struct TSIPDestManagerHooks {
  std::function<bool()> running;
  // Starts a new manager, which loads the sending extensions from the table.
  std::function<void()> start;
  // Asks the running manager to terminate, waits for its thread and clears
  // the process-wide reference; nothing when none runs.
  std::function<void()> stop;
  // The running manager's enabled sending extensions.
  std::function<std::vector<TSIPSendingExtension>()> list;
  std::function<void(const TSIPSendingExtension&)> add;
  std::function<void(const std::string& oldextension, const TSIPSendingExtension&)> edit;
  std::function<void(const std::string& extension)> remove;
};

void SetSIPDestManagerHooks(TSIPDestManagerHooks hooks);  // empty hooks: none plugged in
TSIPDestManagerHooks SIPDestManagerHooks();

bool SIPDestManagerRunning();
// Stops the running manager (its failure is logged and swallowed) and starts
// a new one; the new one binds the ports the old one has released.
void RestartSIPDestManager();
void StopRunningSIPDestManager();

class TThreadDB;

struct TSIPDestExtension {
  std::string extension;  // empty after a delete
  std::string password;
  std::string status;  // "Registered", "Not Connected", or empty before the first check
  std::string sipserverip;
  int sipserverport = 5060;
  std::unique_ptr<TSIPUDPThread> sipudp;
  int siplocalport = 0;
  std::string sipauthname, sipdisplayname, sipdomain;
  bool enabled = false;
};

struct TSIPDestExtensionExt {
  std::string extension, password, status, sipserverip;
  int sipserverport = 0;
  bool running = false;
  int siplocalport = 0;
  std::string sipdomain, sipauthname, sipdisplayname;
  bool enabled = false;
};
using TSIPDestListExt = std::vector<TSIPDestExtensionExt>;

// An empty sipserverip selects the SIPDest defaults.
struct TSIPDestAddExtension {
  std::string extension, password, sipserverip, sipdomain, sipauthname, sipdisplayname;
  int sipserverport = 5060;
  int siplocalport = 0;
};

struct TSIPDestEditExtension {
  std::string oldextension, newextension, password, sipserverip, sipauthname, sipdisplayname, sipdomain;
  int sipserverport = 5060;
  int siplocalport = 0;
};

// One destination ever called.
struct TSIPSendStatus {
  std::string extension;
  bool playing = false;
  int index = -1;  // the sending extension that placed the call
};

class TSIPDestManager : public TSIPDestRequestFields {
 public:
  // Starts the thread, which loads the extensions and starts their agents.
  // clienthost: the agents' own address; empty for the first active
  // non-loopback interface address.
  static std::shared_ptr<TSIPDestManager> CreateIt(const std::string& clienthost = "");
  ~TSIPDestManager() override;
  TSIPDestManager(const TSIPDestManager&) = delete;
  TSIPDestManager& operator=(const TSIPDestManager&) = delete;

  void Terminate();
  bool stopped() const { return lstopped.load(); }
  bool finished() const { return lfinished.load(); }
  bool Loaded() const { return loaded_.Get(); }
  // Waits (real time) until the extensions have been read; false on timeout.
  bool WaitLoaded(std::chrono::milliseconds timeout) const { return loaded_.Wait(timeout); }
  uint64_t Ticks() const { return ticks_.load(); }

  bool IsExtensionPlaying(const std::string& extension) const override;
  TSIPDestListExt GetSIPList() const;
  void AddSIPExtension(const TSIPDestAddExtension& rec);
  void EditSIPExtension(const TSIPDestEditExtension& rec);
  void DeleteSIPExtension(const std::string& extension);

 private:
  explicit TSIPDestManager(std::string clienthost);
  void Execute();
  void Load();
  void Watch();
  void StartAgent(size_t index, int pcseq);
  // Places one call (on the loop thread, list lock held); -1 when every
  // sending extension was busy or there is none.
  int SendAudioFile(const TSIPDestCallRequest& request, bool pstopcall);
  void StopCallTo(const std::string& destination);
  void SetPlaying(const std::string& destination, bool playing, int index);

  std::string lclienthost;
  mutable std::mutex lock_;  // guards siparray
  std::vector<TSIPDestExtension> siparray;
  int sipcnt = 0;
  int curtestext = -1;
  mutable std::mutex sendLock_;  // guards lsendlist
  std::vector<TSIPSendStatus> lsendlist;
  std::unique_ptr<TThreadDB> lclthreaddb;
  std::atomic<bool> lstopped{false};
  std::atomic<bool> lfinished{false};
  TAgentsLoaded loaded_;
  std::atomic<uint64_t> ticks_{0};
  std::thread thread_;
};

// The running manager as TSIPDestManager (the request side is reached
// through SIPDestManager() of playback/sipservices.h, which these keep in
// step).
std::shared_ptr<TSIPDestManager> SIPDestManagerThread();
// What the server host's "SIPDestManager" step runs: creates the manager
// when EnableSIPDest is set / terminates and clears it.
void StartSIPDestManager();
void StopSIPDestManager();
// Makes a new manager the running one, whatever EnableSIPDest says; one
// that ran is stopped first, so the new one binds the ports it released.
// clienthost as in CreateIt.
void CreateSIPDestManager(const std::string& clienthost = "");
// What the device commands drive: the running manager, created on clienthost.
TSIPDestManagerHooks SIPDestManagerCommandHooks(const std::string& clienthost = "");
