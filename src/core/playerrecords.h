// The records in which playback, streaming, paging and device code hand lists
// of players and device facts to one another, and the process-wide lists built
// from them. Every record is a plain value type: a sender thread takes its
// player list by value when it is made, so later changes to the caller's list
// never reach a running thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Connection and worker objects of other layers that some records point at.
// The records only carry the reference; the code that makes them owns them.
class TTcpClient;
class TUdpClient;
class TBarioNetMonitorThread;

// The network players one sender thread talks to. Index 0 of plist and pport
// is left empty so that players are numbered 1 to pcnt, the numbering every
// sender loop uses; plist always has pcnt + 1 elements.
struct TPlayerList {
  static constexpr int kMaxPlayers = 255;
  // Host names were 255-character short strings; longer text was cut.
  static constexpr std::size_t kMaxHostLength = 255;

  std::vector<std::string> plist{std::string()};
  std::array<int32_t, 256> pport{};
  int32_t pcnt = 0;

  // Appends a player at index pcnt + 1. Returns false, changing nothing, when
  // the list already holds kMaxPlayers (pport has no room for more).
  bool Add(const std::string& host, int32_t port);
};

// One player of the local audio player service.
struct PlayerRec {
  std::string playerid;
  std::string playername;
  std::string status;  // the third attribute of the service's player entry
};

// The player service's players, at indexes 1 to playercnt (index 0 unused,
// as the list is read and written with the service's 1-based numbering).
struct PlayerListRec {
  static constexpr int kMaxPlayers = 255;
  int32_t playercnt = 0;
  std::array<PlayerRec, kMaxPlayers + 1> plist{};
};

// One request slot to the local audio player service.
struct lTCPThread {
  bool active = false;
  std::string soundfile;
  std::string playername;
  std::shared_ptr<TTcpClient> ltcp;
};

// The destinations of one live audio stream (intercom, live paging). Each
// array holds its count's entries from index 0; names were 250-character
// short strings.
struct TLivePlayerList {
  static constexpr std::size_t kMaxNameLength = 250;

  int32_t playercnt = 0;
  std::vector<std::string> plist;      // PC client players
  std::vector<std::string> blist;      // Barix devices
  std::vector<std::string> dalist;     // Digital Acoustics devices
  std::vector<std::string> mcastlist;  // multicast destinations
  int32_t barixcnt = 0;
  int32_t dacnt = 0;
  int32_t mcastcnt = 0;

  void AddPlayer(const std::string& name);
  void AddBarix(const std::string& name);
  void AddDA(const std::string& name);
  void AddMcast(const std::string& name);
};

// One Barix audio device or Barionet unit of the Barix device list.
struct BarixRec {
  std::string playerip;
  std::string playername;
  int32_t playerport = 0;
  bool deleted = false;
  bool active = false;  // answered the last presence probe
  bool barionetmonitor = false;
  int32_t barionetport = 0;
  std::shared_ptr<TTcpClient> conn;
  std::shared_ptr<TTcpClient> connsettings;
  std::shared_ptr<TBarioNetMonitorThread> barionetthread;
  std::shared_ptr<TUdpClient> connudp;
  std::shared_ptr<TUdpClient> connudpsettings;
  std::shared_ptr<TTcpClient> connnotif;
  bool issipfirmware = false;
};

// The Barix device list: entries 0 to count - 1 are in use and the array
// always has one spare entry at the end (count + 1 elements).
struct TBarixDeviceList {
  std::vector<BarixRec> devices{BarixRec()};
  int32_t count = 0;
};

struct TBarixArrayRec {
  int32_t bnum = 0;  // index of the device in the Barix device list
  bool connected = false;
};
// Used at indexes 1 to 256, as the Barix stream threads count their devices;
// element 0 is unused.
using TBarixArray = std::array<TBarixArrayRec, 257>;

// Format of SIP page audio sent to Barix devices; the SIPBarixFormat setting
// holds its value.
enum TBarixSIPFormat : int32_t { sMP3 = 0, suLaw = 1, sPCM = 2 };

// One relay of one USB relay controller that a bell switches.
struct TUSBRelayRelay {
  int32_t devicenumber = 0;
  int32_t relaynumber = 0;
};

// One USB relay controller opened by serial number.
struct TMultipleRelayDevice {
  int32_t deviceid = 0;
  std::string serialnumber;
  int32_t relaycount = 0;
  void* handle = nullptr;  // the relay library's handle of the open controller
};

// One sound output device.
struct TNewACAudioDevice {
  std::string sounddevicename;      // unique in the list
  std::string origsounddevicename;  // as the sound system reports it
  std::string sounddeviceguid;      // the backend's stable id text
  int32_t sounddeviceid = 0;        // index in the backend's device list
};

using TStringArray = std::vector<std::string>;

// A process-wide value that several threads read while one rebuilds it.
// Readers take a copy (Get) or run a short function under the lock (With);
// writers replace the whole value (Set) or edit it under the lock (With).
template <class T>
class TGuarded {
 public:
  T Get() const {
    std::lock_guard<std::mutex> g(lock_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard<std::mutex> g(lock_);
    value_ = std::move(value);
  }
  template <class F>
  auto With(F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto With(F&& f) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

// The player service's players; the main window fills it.
extern TGuarded<PlayerListRec> CD3OPlayers;
// Set while the player list is being read from the service; senders that
// look players up wait while it is set.
extern std::atomic<bool> CD3OListUpdating;
// Request slots of the device manager's player-service tests.
extern TGuarded<std::array<lTCPThread, 10>> CD3OTestSlots;
// The Barix device list; the Barix presence watcher builds it.
extern TGuarded<TBarixDeviceList> BarixDevices;
// USB relay controllers of multiple mode; entry 0 is unused.
extern TGuarded<std::vector<TMultipleRelayDevice>> USBRelayDevices;
// The sound output devices (see sounddevices.h).
extern TGuarded<std::vector<TNewACAudioDevice>> SoundDevices;
// The zone names of the current page; its size is the page's zone count.
extern TGuarded<TStringArray> gpagingzones;
