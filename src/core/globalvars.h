// Server settings: one process-wide object, one accessor per ini key.
// Readers on any thread get a consistent value while a command writes.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"

// How the loader and the writer treat a key beyond "missing key -> value when
// missing". Rules combine with |.
enum TSettingRule : unsigned {
  srNone = 0,
  // Read only when the file's Version is 2 or more; older files predate it.
  srFromVersion2 = 1u << 0,
  // A value that cannot be parsed gives the initial value (other keys keep
  // whatever they held).
  srFailResets = 1u << 1,
  // Read only when EnableLogging is set; otherwise forced False.
  srNeedsLogging = 1u << 2,
  // A stored -1 ("no device chosen" in old files) reads as device 0.
  srMinusOneIsZero = 1u << 3,
  // Always written with its initial value, whatever it holds.
  srWrittenAsInitial = 1u << 4,
  // Never read from the file.
  srNotRead = 1u << 5,
  // Set by start-up before the defaults: SetDefaultSettings leaves it alone
  // and a file without the key keeps it.
  srStartupValue = 1u << 6,
  // Initial and missing values are paths relative to the program folder.
  srInAppDir = 1u << 7,
};

// X(section, type, key, initial value, value when missing, rules)
// Table order is file order; ExtendedLogging must follow EnableLogging and
// Version must come first, because their rules read values loaded before them.
#define TOLVEX_SETTINGS(X)                                                                \
  X(Main, double, Version, 2.0, 2.99, srWrittenAsInitial)                                 \
  X(Main, bool, AutoStart, true, true, srNone)                                            \
  X(Main, int, SoundDeviceType, 1, 0, srNone)                                             \
  X(Main, int, SoundDevice, 0, 0, srMinusOneIsZero)                                       \
  X(Main, bool, EnableNetworkAudio, false, false, srFromVersion2)                         \
  X(Main, bool, EnablePCClients, false, false, srFromVersion2)                            \
  X(Main, int, ServerPort, 17344, 17344, srFromVersion2)                                  \
  X(Main, bool, EnableBarix, false, false, srFromVersion2 | srFailResets)                 \
  X(Main, bool, EnableUSBRelayController, false, false, srFromVersion2 | srFailResets)    \
  X(Main, bool, EnableMultipleUSBRelays, false, false, srFromVersion2 | srFailResets)     \
  X(Main, std::string, USBRelayControllerType, "4", "4", srFromVersion2 | srFailResets)   \
  X(Main, bool, EnablePhone, false, false, srFromVersion2 | srFailResets)                 \
  X(Main, bool, UseMediaPlayer, false, false, srFailResets)                               \
  X(Main, bool, EnableSoundCard, true, true, srFailResets)                                \
  X(Main, bool, EnablePagingStation, false, false, srNone)                                \
  X(Main, int, PagingStationListenPort, 17345, 17345, srNone)                             \
  X(Main, int, PagingStationUDPPort, 17346, 17346, srNone)                                \
  X(Main, int, ScheduledAudioUDPPort, 17347, 17347, srNone)                               \
  X(Main, int, IntercomUDPPort, 3030, 3030, srNone)                                       \
  X(Main, bool, UseTCP, true, false, srNone)                                              \
  X(Main, bool, EnableLogging, true, true, srNone)                                        \
  X(Main, bool, ExtendedLogging, true, true, srNeedsLogging)                              \
  X(Main, bool, BarixUseTCP, false, true, srNone)                                         \
  X(Main, int, BarixTCPPort, 2020, 2020, srNone)                                          \
  X(Main, int, BarixUDPPort, 3030, 3030, srNone)                                          \
  X(Main, int, BarixPagePort, 3030, 3030, srNone)                                         \
  X(Main, int, PCClientUDPCommandPort, 17348, 17348, srNone)                              \
  X(Main, int, ConfigLocation, 0, 1, srNone)                                              \
  X(Main, int, AppServerPort, 17350, 17350, srNone)                                       \
  X(Main, int, IntercomBufferSize, 10000, 10000, srNone)                                  \
  X(Main, bool, BarixUDPPing, true, true, srNone)                                         \
  X(Main, std::string, SoundDeviceName, "", "", srNone)                                   \
  X(Main, std::string, W2SerialNumber, "", "", srNone)                                    \
  X(Main, bool, W2CallNumber, false, true, srNone)                                        \
  X(Main, bool, W2ConWaitTime, true, true, srNone)                                        \
  X(Main, int, W2ConWaitSecs, 5, 15, srNone)                                              \
  X(Main, int, W2PlayWavSecs, 10, 30, srNone)                                             \
  X(Main, bool, W2HangUp, true, true, srNone)                                             \
  X(Main, bool, W2WaitDialTone, true, true, srNone)                                       \
  X(Main, std::string, W2PhoneNumber, "", "", srNone)                                     \
  X(Main, bool, WebAppServerEnabled, false, false, srNone)                                \
  X(Main, int, WebAppServerPort, 17351, 17351, srNone)                                    \
  X(Main, bool, EnableSIP, false, false, srNone)                                          \
  X(Main, std::string, SIPServerIP, "", "", srNone)                                       \
  X(Main, int, SIPServerPort, 5060, 5060, srNone)                                         \
  X(Main, bool, NotifShowBar, true, true, srNone)                                         \
  X(Main, bool, NotifEnableSIP, true, true, srNone)                                       \
  X(Main, bool, NotifBarixUseDefault, true, true, srNone)                                 \
  X(Main, bool, NotifBarixUseTCP, false, false, srNone)                                   \
  X(Main, int, NotifBarixTCPPort, 2020, 2020, srNone)                                     \
  X(Main, int, NotifBarixUDPPort, 3030, 3030, srNone)                                     \
  X(Main, bool, NotifUseGradient, true, true, srNone)                                     \
  X(Main, bool, EnableNotificationOnPagingStation, true, true, srNone)                    \
  X(Main, int, TimerPrecision, 1, 1, srNone)                                              \
  X(Main, int, DAInterface, 0, 0, srNone)                                                 \
  X(Main, std::string, DAUserName, "", "", srNone)                                        \
  X(Main, std::string, DAPassword, "", "", srNone)                                        \
  X(Main, std::string, DAIPAddress, "", "", srNone)                                       \
  X(Main, int, DAPort, 3010, 3010, srNone)                                                \
  X(Main, int, DATime, 1, 1, srNone)                                                      \
  X(Main, bool, Clock24, false, false, srStartupValue)                                    \
  X(Main, bool, EnableADPaging, false, false, srNone)                                     \
  X(Main, bool, ADPlaySoundExt, true, true, srNone)                                       \
  X(Main, bool, ADPlaySoundPaging, true, true, srNone)                                    \
  X(Main, std::string, ADSoundExt, "sounds/pagetone.wav", "sounds/pagetone.wav", srInAppDir)    \
  X(Main, std::string, ADSoundPaging, "sounds/pagetone.wav", "sounds/pagetone.wav", srInAppDir) \
  X(Main, int, ADTimeoutSecs, 0, 0, srNone)                                               \
  X(Main, bool, EnableCisco, false, false, srNone)                                        \
  X(Main, int, AuthenticationMode, 0, 0, srNone)                                          \
  X(Main, int, AuthenticationPort, 8104, 8104, srNone)                                    \
  X(Main, bool, AuthenticationAnswerAll, false, false, srNone)                            \
  X(Main, int, THWebSecurityLevel, 1, 1, srNone)                                          \
  X(Main, std::string, THWebSecurityServerList, "", "", srNone)                           \
  X(Main, bool, EnableLogin, false, false, srNone)                                        \
  X(Main, std::string, AdminUser, "", "", srNone)                                         \
  X(Main, std::string, AdminPassword, "", "", srNone)                                     \
  X(Main, bool, EnableUserLogin, false, false, srNone)                                    \
  X(Main, std::string, UserUser, "", "", srNone)                                          \
  X(Main, std::string, UserPassword, "", "", srNone)                                      \
  X(Main, bool, EnableANETD, false, false, srNone)                                        \
  X(Main, bool, RescanSoundCards, true, true, srNone)                                     \
  X(Main, bool, SIPDestDontRegister, false, false, srNone)                                \
  X(Main, bool, EnableScheduler, true, true, srNone)                                      \
  X(Main, bool, EnableemClock, false, false, srNone)                                      \
  X(Main, int, StartingRTPPort, 16412, 16412, srNone)                                     \
  X(Main, int, MulticastPacketLength, 0, 0, srNone)                                       \
  X(Main, bool, SIPSendRTCP, true, true, srNone)                                          \
  X(Main, bool, EnableSTech, false, false, srNone)                                        \
  X(Main, bool, ClientPCNotifUseUDP, true, true, srNone)                                  \
  X(Main, int, WebAppMaxConnections, 1000, 1000, srNone)                                  \
  X(Main, int, WebAppMaxConnectionsPerAddress, 100, 100, srNone)                          \
  X(Main, int, PCServerMaxConnections, 4000, 4000, srNone)                                \
  X(Main, int, PCServerMaxConnectionsPerAddress, 64, 64, srNone)                          \
  X(Main, int, WebAppLoginGraceSecs, 60, 60, srNone)                                      \
  X(Main, int, FrameTimeoutSecs, 60, 60, srNone)                                          \
  X(SIP, bool, SIPPCUseRTP, true, true, srNone)                                           \
  X(SIP, int, SIPPCUDPPort, 17347, 17347, srNone)                                         \
  X(SIP, int, SIPPCRTPPort, 9106, 9106, srNone)                                           \
  X(SIP, bool, SIPBarixUseRTP, false, false, srWrittenAsInitial | srNotRead)              \
  X(SIP, int, SIPBarixUDPPort, 3030, 3030, srNone)                                        \
  X(SIP, int, SIPBarixRTPPort, 4444, 4000, srNone)                                        \
  X(SIP, std::string, SIPDomain, "", "", srNone)                                          \
  X(SIP, int, SIPBarixFormat, 0, 0, srNone)                                               \
  X(SIP, int, SIPBarixPCMPort, 4040, 4040, srNone)                                        \
  X(SIP, int, SIPPREDELAY, 2000, 2000, srNone)                                            \
  X(SIP, int, SIPPOSTDELAY, 1000, 1000, srNone)                                           \
  X(SIP, int, SIPPACKETSIZE, 20, 20, srNone)                                              \
  X(SIP, int, SIPDTMFFORMAT, 0, 0, srNone)                                                \
  X(SIP, bool, UseEarlyMedia, false, false, srNone)                                       \
  X(SIP, bool, SIPUseCompactHeaders, false, false, srNone)                                \
  X(SIP, bool, SIPDestUseCompactHeaders, false, false, srNone)                            \
  X(SIP, int, SIPDestRegInterval, 1200, 1200, srNone)                                     \
  X(SIP, std::string, SIPNotifStopCode, "999", "999", srNone)                             \
  X(SIP, bool, SIPNotifHangUp, false, false, srNone)                                      \
  X(SIP, int, SIPPageTimeout, 600, 600, srNone)                                           \
  X(SIP, int, SIPCodeTimeout, 120, 120, srNone)                                           \
  X(SIP, std::string, SIPDestOutboundProxy, "", "", srNone)                               \
  X(SIP, int, SIPKeepAliveInterval, 25, 25, srNone)                                      \
  X(SIPDest, bool, EnableSIPDest, false, false, srNone)                                   \
  X(SIPDest, std::string, SIPDestServerIP, "", "", srNone)                                \
  X(SIPDest, int, SIPDestServerPort, 5060, 5060, srNone)                                  \
  X(SIPDest, std::string, SIPDestDomain, "", "", srNone)                                  \
  X(SIPDest, int, SIPDelay, 3, 3, srNone)                                                 \
  X(Barix, int, BarixFormat, 0, 0, srNone)                                                \
  X(Barix, int, BarixBitRate, 0, 0, srNone)                                               \
  X(Barix, bool, BarixUseRDP, false, false, srNone)                                       \
  X(Barix, int, BarixRDPPort, 4444, 4444, srNone)                                         \
  X(Barix, bool, BarixFlushBuffer, false, false, srNone)                                  \
  X(Barix, int, BarixPacketSize, 480, 480, srNone)                                        \
  X(Barix, int, BarixLiveFormat, 0, 0, srNone)                                            \
  X(Barix, int, BarixLiveBitRate, 0, 0, srNone)                                           \
  X(Barix, bool, BarixLiveUseRDP, false, false, srNone)                                   \
  X(Barix, int, BarixLiveRDPPort, 4444, 4444, srNone)                                     \
  X(Barix, bool, BarixLiveFlushBuffer, false, false, srNone)                              \
  X(Barix, int, BarixLivePacketSize, 480, 480, srNone)                                    \
  X(Barix, bool, BarixSendUDPIfPingFails, true, false, srNone)                            \
  X(MultiCast, bool, EnableMultiCast, false, false, srNone)                               \
  X(MultipleSoundCards, bool, EnableMultipleSoundCards, false, false, srNone)             \
  X(DigAC, int, DAVolBell, 6, 6, srNone)                                                  \
  X(DigAC, int, DAVolNotif, 7, 7, srNone)                                                 \
  X(PCM, int, PCMZoneCount, 32, 32, srNone)                                               \
  X(PCM, std::string, PCMTrunkExt, "", "", srNone)                                        \
  X(PCM, bool, PCMSpeakers, true, true, srNone)

class TServerSettings {
 public:
  // The whole set, for commands that check every new value before applying any.
  struct Values {
#define TOLVEX_DECLARE_FIELD(section, type, key, initial, missing, rules) type key = initial;
    TOLVEX_SETTINGS(TOLVEX_DECLARE_FIELD)
#undef TOLVEX_DECLARE_FIELD
    bool operator==(const Values&) const = default;
  };

#define TOLVEX_DECLARE_ACCESSOR(section, type, key, initial, missing, rules) \
  type key() const {                                                        \
    std::lock_guard<std::mutex> g(lock_);                                   \
    return v_.key;                                                          \
  }                                                                         \
  void Set##key(type value) {                                               \
    std::lock_guard<std::mutex> g(lock_);                                   \
    v_.key = std::move(value);                                              \
  }
  TOLVEX_SETTINGS(TOLVEX_DECLARE_ACCESSOR)
#undef TOLVEX_DECLARE_ACCESSOR

  Values Snapshot() const {
    std::lock_guard<std::mutex> g(lock_);
    return v_;
  }
  // What read makes of the settings, read under the lock all at once,
  // without copying every one. read must not call back into gSettings nor
  // log.
  template <class F>
  auto Read(F&& read) const {
    std::lock_guard<std::mutex> g(lock_);
    return read(std::as_const(v_));
  }
  // Read, change and write back under the one lock every accessor takes, so
  // a change made meanwhile on another thread (one Set call or another
  // Update) is never undone by a stale copy. change must not call back into
  // gSettings nor log (the log reads settings).
  template <class F>
  void Update(F&& change) {
    std::lock_guard<std::mutex> g(lock_);
    change(v_);
  }
  // Replaces every setting at once: a reader sees the old set or the new one.
  void Apply(const Values& values) {
    std::lock_guard<std::mutex> g(lock_);
    v_ = values;
  }

 private:
  mutable std::mutex lock_;
  Values v_;
};

extern TServerSettings gSettings;

// Start value of the SIP session counter, drawn by SetDefaultSettings (below
// 100000); the SIP user agents only increment it.
extern std::atomic<int> SIPSessionCounter;
// Last add, edit or delete of a notification, and last start or stop of one;
// the web app server compares them with the age of its cached list.
extern std::atomic<TClock::time_point> NotificationListChangeTime;
extern std::atomic<TClock::time_point> NotificationChangeTime;

enum class TLoadResult {
  Loaded,
  Missing,     // no settings file: a first run
  Unreadable,  // a file exists but cannot be read; never treat it as a first run
};

// gAppDir() + gProgramName + ".ini"
std::string SettingsFilePath();
// The values a whole-number setting may take from the file, both ends
// included; a value outside them is logged and the initial value used.
// nullopt for a key without a range.
std::optional<std::pair<int, int>> SettingRange(std::string_view key);
// Why the settings file cannot be read as written (it cannot be opened, is
// not a regular file, holds a NUL byte or other binary data); empty when it
// can, or when there is none. Reads without changing anything.
std::string SettingsFileFault();
// Gives every setting its initial value (Clock24 excepted), draws the SIP
// session counter and stamps both notification times with the clock's now.
void SetDefaultSettings();
// Reads the settings file over the current values. After Unreadable every save
// is refused until a later load succeeds or finds no file, so a file we could
// not read is never replaced by defaults.
TLoadResult LoadSettings();
// Writes every setting, replacing the file atomically (mode 0600). Keys of the
// old file that this program does not know are kept. Throws std::runtime_error
// when the file cannot be written or saving is refused.
void SaveSettings();
// The name command handlers and windows call after changing settings.
void SaveServerSettings();
// Older installs kept their settings in the Windows registry; there is none
// here, so a first run has nothing to import.
void ReadLegacyRegistrySettings();
