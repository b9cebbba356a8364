// What the device commands need of the local SIP extension manager, the
// thread that runs one registering user agent per row of table localsip and
// keeps the allowed callers of table allowedextensions. SIP telephony owns
// the manager and plugs these in at start-up; without them the commands keep
// the tables only, and the manager reads them when it next starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
