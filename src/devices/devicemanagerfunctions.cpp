/*
 * Routes each device command by name to its handler, one at a time across the process, and keeps
 * the objects that outlive a command. A request enters through ProcessDeviceManagerFamily, which
 * holds the current router object while Find looks up the name in the standard table and then
 * among the registered commands. Sound tests pass their file name through a folder check first.
 * Objects left by tests sit in a locked array with one place per kind, which shutdown empties and
 * stops.
 */
#include "devices/devicemanagerfunctions.h"

#include "devices/barixdevicefunctions.h"
#include "devices/multicastgroupfunctions.h"
#include "devices/ciscophonefunctions.h"
#include "devices/soundcardfunctions.h"
#include "devices/pcclientfunctions.h"
#include "devices/usbrelayfunctions.h"
#include "devices/signdevicefunctions.h"
#include "devices/adpagingfunctions.h"
#include "devices/dtmfzonefunctions.h"
#include "devices/pagingserveroptions.h"

#include <array>
#include <filesystem>
#include <utility>
#include <stdexcept>

#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/platformlog.h"
#include "platform/sharedref.h"

std::string DeviceTestRefusedReply() { return StatusError(kDevErrAlertInProgress, kDevMsgAlertInProgress); }

// Compares whole path parts, not leading text. With the folder /srv/sounds, the file
// /srv/sounds/a/b.wav becomes a/b.wav and is accepted, while /srv/soundsold/b.wav becomes
// ../soundsold/b.wav and is refused. A path that cannot be resolved counts as outside.
bool InsideSoundsFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(SoundsFolder(), ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const auto rel = file.lexically_relative(folder);
  // The relative path is empty when the two share no root, such as different drives on Windows.
  // The folder itself gives "." and so counts as inside.
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

// The check covers the looked-up path, not the requested text, so a caller must open the returned
// path for the check to mean anything.
std::optional<std::string> DeviceTestSoundFile(const std::string& requested) {
  const std::string file = GetSoundFilePath(requested);
  if (!InsideSoundsFolder(file)) {
    WriteLog("DeviceManagerFunctions: Test file is not in the sounds folder: " + CutForLog(file));
    return std::nullopt;
  }
  return file;
}

std::string DeviceTestFileRefusedReply() { return StatusError(kDevErrAlertInProgress, kDevMsgOutsideSounds); }

// ---------------------------------------------------------------------------
// The command table

const std::vector<TDeviceCommand>& TDeviceManagerFunctions::StandardCommands() {
  // One block per device family; each family adds its rows here.
  static const std::vector<TDeviceCommand> table = [] {
    // Filled once, on the first call; C++ makes other threads wait while a function's static is
    // being initialised. The names are string views, so the text they point to must live as long
    // as the table.
    std::vector<TDeviceCommand> t;
    // multicast and Polycom groups
    for (const TMulticastGroupCommand& c : kMulticastGroupCommands) {
      // Copied so that the lambda holds the handler itself and not a reference to the loop
      // variable. The lambda drops the router argument, which these handlers do not take.
      TMulticastGroupHandler run = c.run;
      t.push_back({c.name, [run](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                                 TThreadDB& db) { run(doc, retstr, db); }});
    }
    // Cisco phones and Cisco zones
    for (const TCiscoCommand& c : kCiscoCommands) {
      TCiscoCommandHandler run = c.run;
      t.push_back({c.name, [run](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                                 TThreadDB& db) { run(doc, retstr, db); }});
    }
    // sound cards and the local player service
    for (const TSoundCardCommand& c : kSoundCardCommands) {
      TSoundCardCommandHandler run = c.run;
      t.push_back({c.name, [run](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                                 TThreadDB& db) { run(doc, retstr, db); }});
    }
    // PC clients
    for (const TPCClientCommand& c : kPCClientCommands) {
      TPCClientCommandHandler run = c.run;
      t.push_back({c.name, [run](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                                 TThreadDB& db) { run(doc, retstr, db); }});
    }
    // Barix audio devices and Barionet units
    for (const TDeviceCommand& c : BarixDeviceCommands()) t.push_back(c);
    // USB relay controllers
    for (const TDeviceCommand& c : USBRelayCommands()) t.push_back(c);
    // Advanced Network Devices, emClock and STech signs
    for (const TDeviceCommand& c : SignDeviceCommands()) t.push_back(c);
    // analog-to-digital paging
    for (const TDeviceCommand& c : ADPagingCommands()) t.push_back(c);
    // telephone paging and DTMF zones
    for (const TDeviceCommand& c : DTMFZoneCommands()) t.push_back(c);
    // paging stations
    for (const TDeviceCommand& c : PagingStationCommands()) t.push_back(c);
    return t;
  }();
  // The SIP families live in a layer above this one and add theirs at
  // start-up (RegisterDeviceCommands).
  return table;
}

// One lock for all router objects, and not a recursive one: a handler that sent another command
// through ProcessDeviceManagerCommand on its own thread would wait for itself.
std::mutex& TDeviceManagerFunctions::CommandLock() {
  static std::mutex lock;
  return lock;
}

TDeviceManagerFunctions::TDeviceManagerFunctions() = default;

TDeviceManagerFunctions::TDeviceManagerFunctions(std::vector<TDeviceCommand> commands)
    : own_(std::move(commands)), useOwn_(true) {}

namespace {

// The families of the layers above (the SIP commands sit beside the SIP
// managers they drive), registered once at start-up.
std::mutex gUpperLock;
// Find returns pointers into this vector after releasing gUpperLock. Adding an entry may move the
// others in memory, so registering while a command runs could leave its pointer dangling.
std::vector<TDeviceCommand> gUpperCommands;

}  // namespace

// Each new entry is visible to the next comparison, so duplicates within one call are dropped too.
// Names are not compared with the standard table; Find searches that one first, so its handler
// wins.
void RegisterDeviceCommands(const std::vector<TDeviceCommand>& commands) {
  std::lock_guard<std::mutex> g(gUpperLock);
  for (const TDeviceCommand& c : commands) {
    bool known = false;
    for (const TDeviceCommand& have : gUpperCommands) known = known || have.name == c.name;
    if (!known) gUpperCommands.push_back(c);
  }
}

const TDeviceCommand* TDeviceManagerFunctions::Find(std::string_view name) const {
  const std::vector<TDeviceCommand>& table = useOwn_ ? own_ : StandardCommands();
  for (const TDeviceCommand& c : table)
    if (c.name == name) return &c;
  // The flag decides, not the size of the table: an object built with an empty table of its own
  // knows no commands and does not fall back to the standard ones.
  if (useOwn_) return nullptr;
  // Registered before any command runs and never removed, so an entry
  // stays where it is once found.
  std::lock_guard<std::mutex> g(gUpperLock);
  for (const TDeviceCommand& c : gUpperCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void TDeviceManagerFunctions::ProcessDeviceManagerCommand(const TRequestReader& doc, std::string& retstr,
                                                          TThreadDB& db) {
  std::lock_guard<std::mutex> serial(CommandLock());
  // Set only once the lock is held, so a command still waiting its turn does not show as running.
  devprocessing_ = true;
  // Clears the flag even when the handler throws. It is declared after the lock guard and
  // therefore destroyed before it, so the flag drops while the lock is still held and cannot wipe
  // out the one set by the next command.
  struct TClearBusy {
    std::atomic<bool>& flag;
    ~TClearBusy() { flag = false; }
  } clearBusy{devprocessing_};
  retstr.clear();
  if (const TDeviceCommand* cmd = Find(doc.CommandName())) cmd->run(*this, doc, retstr, db);
}

// ---------------------------------------------------------------------------
// Device-test objects

namespace {

// Must equal the number of TDeviceTestPlace values, because each value is used directly as an
// index: the last one is 5, so 6 places are needed.
constexpr std::size_t kTestPlaceCount = 6;
std::mutex gTestObjectsLock;
std::array<std::shared_ptr<TDeviceTestObject>, kTestPlaceCount> gTestObjects;

const char* PlaceName(TDeviceTestPlace place) {
  switch (place) {
    case TDeviceTestPlace::BarixTestTCPStream: return "Barix test stream";
    case TDeviceTestPlace::BarixTestConvertThread: return "Barix test conversion thread";
    case TDeviceTestPlace::SoundCardTestPlayer: return "sound card test player";
    case TDeviceTestPlace::SoundCardTestMP3Input: return "sound card test MP3 input";
    case TDeviceTestPlace::SoundCardTestWAVInput: return "sound card test WAV input";
    case TDeviceTestPlace::PCClientTestStream: return "PC client test stream";
  }
  return "?";
}

}  // namespace

// The previous object is handed back still running; the caller has to stop it. That happens after
// this lock is released, so a slow Stop does not block access to the other places.
std::shared_ptr<TDeviceTestObject> SetDeviceTestObject(TDeviceTestPlace place,
                                                       std::shared_ptr<TDeviceTestObject> object) {
  std::lock_guard<std::mutex> g(gTestObjectsLock);
  return std::exchange(gTestObjects[static_cast<std::size_t>(place)], std::move(object));
}

std::shared_ptr<TDeviceTestObject> DeviceTestObject(TDeviceTestPlace place) {
  std::lock_guard<std::mutex> g(gTestObjectsLock);
  return gTestObjects[static_cast<std::size_t>(place)];
}

void TDeviceManagerFunctions::FreeObjects() {
  FreeMulticastTestThread();
  FreeBarixTestThreads();
  FreeSTechTestThread();
  // The order matters: a conversion thread feeds the stream, a player reads its inputs.
  for (TDeviceTestPlace place :
       {TDeviceTestPlace::BarixTestTCPStream, TDeviceTestPlace::BarixTestConvertThread,
        TDeviceTestPlace::SoundCardTestPlayer, TDeviceTestPlace::SoundCardTestMP3Input,
        TDeviceTestPlace::SoundCardTestWAVInput, TDeviceTestPlace::PCClientTestStream}) {
    // The place is emptied before the stop, so nobody can fetch an object that is already being
    // shut down.
    std::shared_ptr<TDeviceTestObject> object = SetDeviceTestObject(place, nullptr);
    if (!object) continue;
    // Guarded one by one, so a failure in one object does not keep the remaining ones from being
    // stopped.
    try {
      object->Stop();
    } catch (const std::exception& e) {
      WriteLog(std::string("DeviceManagerFunctions: error freeing the ") + PlaceName(place) + ": " + e.what());
    } catch (...) {
      WriteLog(std::string("DeviceManagerFunctions: error freeing the ") + PlaceName(place));
    }
  }
}

// ---------------------------------------------------------------------------
// The in-process object

namespace {

TSharedRef<TDeviceManagerFunctions> gDeviceManagerObject;

}  // namespace

std::shared_ptr<TDeviceManagerFunctions> gDeviceManager() { return gDeviceManagerObject.Get(); }

void CreateDeviceManager() { SetDeviceManager(std::make_shared<TDeviceManagerFunctions>()); }

std::shared_ptr<TDeviceManagerFunctions> SetDeviceManager(std::shared_ptr<TDeviceManagerFunctions> object) {
  return gDeviceManagerObject.Exchange(std::move(object));
}

// The object is taken out first, so requests arriving during the clean-up find no device manager
// and throw. A second call finds nothing and does nothing.
void FreeDeviceManager() {
  std::shared_ptr<TDeviceManagerFunctions> old = SetDeviceManager(nullptr);
  if (old) old->FreeObjects();
}

void ProcessDeviceManagerFamily(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  // This local pointer keeps the object alive until the command returns, even if shutdown drops
  // the global one meanwhile.
  std::shared_ptr<TDeviceManagerFunctions> dm = gDeviceManager();
  if (!dm) throw std::runtime_error("The device manager is not running");
  dm->ProcessDeviceManagerCommand(request, reply, db);
}
