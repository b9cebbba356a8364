// The MAIN commands: the server as a whole. The full settings for a remote
// console, a liveness ping, the options of the options window, the operator
// login settings and check, and the bell scheduler's on/off switch. They use
// no database; the settings they change are written back to the settings
// file before they answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/commandfamily.h"

class TRequestReader;
class TThreadDB;

// Process-wide values GETCONFIGSETTINGS reports that are not kept in the
// settings file: the device manager window sets DATransferType, SIPSETOPTIONS
// and that window set SIPAllowAllExt (false at start-up).
extern std::atomic<bool> SIPAllowAllExt;
extern std::atomic<int> DATransferType;

// SETOPTIONS: INTERCOMBUFFERSIZE not a whole number from 4000 to 50000.
inline constexpr long long kMainErrIntercomBufferSize = -2202;
inline constexpr std::string_view kMainMsgIntercomBufferSize = "WARNING: Invalid intercom buffer size";
inline constexpr int kMinIntercomBufferSize = 4000;
inline constexpr int kMaxIntercomBufferSize = 50000;

// SETOPTIONS: login switched on (or left on) while the administrator account
// has no password. Nobody could log in as administrator again, and a server
// without a screen could then never have its options changed remotely.
inline constexpr long long kMainErrLoginWithoutPassword = -2203;
inline constexpr std::string_view kMainMsgLoginWithoutPassword =
    "WARNING: Login cannot be enabled while the administrator has no password";

// SETOPTIONS: the options were applied but the settings file could not be
// written (a full disk, a read-only folder); the message names the cause.
// They hold until the program stops and are lost at the next start.
inline constexpr long long kMainErrOptionsNotSaved = -2204;
inline constexpr std::string_view kMainMsgOptionsNotSaved = "WARNING: The options took effect but were not saved";

// SETOPTIONS: a user name, password or host list the settings file cannot
// hold (a line break, as a password read from a file may end with), or a
// user name of blanks only. Nothing is changed.
inline constexpr long long kMainErrOptionText = -2205;

// How many password checks run at once, process-wide. Each check takes
// 64 MiB and a third of a second of one core by design; more attempts wait
// for a turn instead of taking the memory and the processor from everything
// else.
inline constexpr std::ptrdiff_t kConcurrentPasswordChecks = 2;

// The answers of USERLOGIN, also what a remote connection may do.
enum class TUserAccess { None, User, Admin };
const char* UserAccessText(TUserAccess access);  // "NONE", "USER", "ADMIN"
// Reads a USERACCESS text back; anything else is None.
TUserAccess UserAccessFromText(std::string_view text);

// The check behind USERLOGIN. With EnableLogin clear everyone is Admin.
// Otherwise the name must equal AdminUser (or UserUser, while
// EnableUserLogin is set) exactly and the password must match that account's
// stored hash; an account whose stored password is empty does not exist.
// A name that is no account costs the same time as a wrong password, so the
// time of an answer does not tell names apart; at most
// kConcurrentPasswordChecks checks run at once.
TUserAccess CheckUserLogin(std::string_view user, std::string_view password);

// Password checks made since start-up, and the most that ever ran at once.
struct TPasswordCheckStats {
  uint64_t done = 0;
  int peak = 0;
};
TPasswordCheckStats PasswordCheckStats();

// The login settings (switches, names and stored password hashes) as one
// text. A login is worth what it granted only while this stays the same: a
// change of any of them ends the access every earlier login gave.
std::string LoginSettingsStamp();

// The platform's text-to-Boolean rule: "True" or "False" in any letter case,
// or a whole number, 0 being false. False when text is none of these.
bool TryTextToBool(std::string_view text, bool& value);

// What the MAIN commands ask of the layers above the core: the web app
// server switched on and off by SETOPTIONS, and the coming bells worked out
// again when the scheduler switch or the clock format changes. The program
// plugs them in at start-up; an empty one does nothing.
struct TMainHooks {
  std::function<void()> startWebAppServer;  // throws when the service cannot start
  std::function<void()> stopWebAppServer;
  std::function<void()> regenerateBellSchedule;
};
void SetMainHooks(TMainHooks hooks);

// The router both command routers call for object MAIN. An unknown command
// leaves reply empty. A request that cannot be read throws; the router's
// caller answers with its error status. db is not used.
void ProcessMainCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

class TMainFunctions {
 public:
  using Entry = TCommandEntry<TMainFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void GetConfigSettings(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void PingServer(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void SetOptions(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetLogin(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UserLogin(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void RequireLogin(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ToggleSchedulerActive(const TRequestReader& request, std::string& reply, TThreadDB& db);
};
