// The DEVICEMANAGER command object: one router over one table of command name
// to handler, shared by every device, SIP and device-setting command.
//
// The in-process command thread routes through gDeviceManager(); the web app
// server keeps an object of its own for remote clients. Whatever object a
// command arrives on, DEVICEMANAGER commands run one at a time in the whole
// process: handlers write process-wide settings and replace process-wide
// device threads without locks of their own, so two of them must never
// overlap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TRequestReader;
class TThreadDB;

class TDeviceManagerFunctions;

// One command of the table. Handlers are members of TDeviceManagerFunctions
// named after their command in mixed case (LISTCISCOPHONES -> ListCiscoPhones);
// a handler reads its parameters from the request, leaves its reply (without
// the THAPPSERVER envelope) in retstr or leaves it empty, and throws for the
// caller's router to answer with an error status.
struct TDeviceCommand {
  std::string_view name;
  std::function<void(TDeviceManagerFunctions& self, const TRequestReader& doc, std::string& retstr,
                     TThreadDB& db)>
      run;
};

// Adds the command families of the layers above to the standard table (at
// start-up, before commands run; a name already registered keeps its first
// handler).
void RegisterDeviceCommands(const std::vector<TDeviceCommand>& commands);

// Error codes that several device families share.
inline constexpr long long kDevErrAlertInProgress = -3001;  // also: other test failures
inline constexpr long long kDevErrQuery = -2009;            // a list or get query failed
inline constexpr long long kDevErrPCClientQuery = -2008;    // the PC client list query failed
inline constexpr long long kDevErrNotFound = -1204;         // a named zone or notification is missing
// The answer of the sound tests and test stops while an emergency notification runs.
inline constexpr std::string_view kDevMsgAlertInProgress = "WARNING: Unable to launch test.  Alert in progress";
inline constexpr std::string_view kDevMsgPCClientQuery = "Database error getting clients. See logs.";
inline constexpr std::string_view kDevMsgZoneNotFound = "WARNING: Zone not found";
inline constexpr std::string_view kDevMsgNotificationNotFound = "WARNING: Notification not found";
// The answer, with kDevErrAlertInProgress, of every test that is asked to play
// a file from outside the sounds folder.
inline constexpr std::string_view kDevMsgOutsideSounds = "WARNING: Test file is not in the sounds folder";

// <STATUS OSTATUS="E" CODE="-3001" MESSAGE="WARNING: Unable to launch test.  Alert in progress"></STATUS>
std::string DeviceTestRefusedReply();

// True when path, with every link and ".." resolved as far as it exists,
// lies inside the program's sounds folder.
bool InsideSoundsFolder(const std::string& path);
// The file a device test is asked to play, as it will be opened: a bare name
// is looked up in the sounds folder, a stored Windows path is mapped there.
// nullopt when that file does not lie inside the sounds folder (after every
// link and ".." is resolved): a remote console may only play the site's
// sounds, never any other file the server can read.
std::optional<std::string> DeviceTestSoundFile(const std::string& requested);
// The error status of a test refused so.
std::string DeviceTestFileRefusedReply();

class TDeviceManagerFunctions {
 public:
  // Routes on the standard command table.
  TDeviceManagerFunctions();
  // Routes on the given table instead (a test's stand-in handlers).
  explicit TDeviceManagerFunctions(std::vector<TDeviceCommand> commands);
  TDeviceManagerFunctions(const TDeviceManagerFunctions&) = delete;
  TDeviceManagerFunctions& operator=(const TDeviceManagerFunctions&) = delete;

  // Waits until no other DEVICEMANAGER command of the process runs, empties
  // retstr and runs the handler of the request's command (the first attribute
  // of the second child, matched exactly). An unknown name leaves retstr
  // empty. A handler's exception reaches the caller; the lock is released on
  // every exit.
  void ProcessDeviceManagerCommand(const TRequestReader& doc, std::string& retstr, TThreadDB& db);

  // Releases the device-test objects left running (shutdown, once).
  void FreeObjects();

  // True while a command of this object runs.
  bool devprocessing() const { return devprocessing_.load(); }

  // The standard table, grouped by device family.
  static const std::vector<TDeviceCommand>& StandardCommands();
  // The lock every handler object takes around a command.
  static std::mutex& CommandLock();

 private:
  const TDeviceCommand* Find(std::string_view name) const;

  std::vector<TDeviceCommand> own_;  // used when not empty
  bool useOwn_ = false;
  std::atomic<bool> devprocessing_{false};
};

// Device tests leave objects running after their command has answered (a
// stream to a Barix device or a PC client, a conversion thread, the
// sound-card test player and its inputs). Each sits in its process-wide place
// until the next test or its stop command replaces it, or shutdown releases
// it.
class TDeviceTestObject {
 public:
  virtual ~TDeviceTestObject() = default;
  // Stops the object's work and waits for its threads; never throws past the caller's guard.
  virtual void Stop() = 0;
};
enum class TDeviceTestPlace {
  BarixTestTCPStream,
  BarixTestConvertThread,
  SoundCardTestPlayer,
  SoundCardTestMP3Input,
  SoundCardTestWAVInput,
  PCClientTestStream,
};
// Puts an object in its place and returns the one that was there.
std::shared_ptr<TDeviceTestObject> SetDeviceTestObject(TDeviceTestPlace place,
                                                       std::shared_ptr<TDeviceTestObject> object);
std::shared_ptr<TDeviceTestObject> DeviceTestObject(TDeviceTestPlace place);

// The in-process object. Start-up creates it, shutdown runs FreeObjects and
// drops it; a command still running keeps it alive until it ends.
std::shared_ptr<TDeviceManagerFunctions> gDeviceManager();
void CreateDeviceManager();
// Puts the given object in place (tests: one with stand-in handlers); returns the old one.
std::shared_ptr<TDeviceManagerFunctions> SetDeviceManager(std::shared_ptr<TDeviceManagerFunctions> object);
// FreeObjects on the object, then drops it.
void FreeDeviceManager();

// The DEVICEMANAGER family of the in-process router: runs the request on
// gDeviceManager(). Throws std::runtime_error when there is none.
void ProcessDeviceManagerFamily(const TRequestReader& request, std::string& reply, TThreadDB& db);
