// Small process-wide routines several parts of the server share: which output
// kinds are switched on, 24-hour time text, host name and address lookups, the
// user's date and clock habits, and the few desktop services (registry,
// shell, message boxes) that have no meaning on a server and are kept as
// harmless stand-ins so their callers read as they always did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Sets gZonesVisible from every output kind that needs zones and returns it.
bool AnyDeviceEnabled();

// "hh:mm:ss AM/PM" to "HH:MM:SS". Text of 10 characters or fewer gives "".
// A morning time other than 12 keeps the blank that followed it
// ("09:05:00 AM" -> "09:05:00 "). Throws std::invalid_argument when the first
// two characters are not a number.
std::string ConvertTo24Hour(std::string_view t);

// Reverse lookup of an IPv4 address; "" when the text is not an address or the
// address has no name.
std::string GetHostNameFromIP(std::string_view ip);
// An IPv4 address of this computer in dotted form: the last one of its
// interfaces that are up, preferring any over the loopback; "" when there is
// none. Reads the interface list only, so it never waits on a name server.
void GetLocalHostIP(std::string& ip);

// How the user writes dates and times, taken from the locale's LC_TIME
// patterns (strftime form). Inside the process dates and times are always
// written M/d/yyyy and hh:mm:ss AM/PM; these only steer what is shown.
struct TUserFormats {
  bool dayFirstDate = false;  // the date pattern puts the day before the month
  bool clock24 = false;       // the time pattern has no AM/PM
};
TUserFormats UserFormatsFromPatterns(std::string_view datePattern, std::string_view timePattern);
// The formats of the environment's LC_TIME locale (LC_ALL, LC_TIME, LANG).
TUserFormats ReadUserFormats();

// The autostart entry and the window placement lived in the registry of the
// desktop system. There is no registry here: writes and deletes do nothing.
enum class TRegistryRoot { CurrentUser, LocalMachine };
using TRegistryData = std::variant<std::string, std::int64_t, std::vector<std::uint8_t>>;
enum TRegistryDataType : int { rdtKeep = 0, rdtString = 1, rdtExpandString = 2, rdtInteger = 3, rdtBinary = 4 };
void WriteRegistryValue(TRegistryRoot root, std::string_view keyPath, std::string_view valueName,
                        const TRegistryData& value, int dataType);
void DeleteRegistryValue(TRegistryRoot root, std::string_view keyPath, std::string_view valueName);

// Opening a file or address with the desktop: a server has no desktop, so the
// request is logged and nothing is opened.
void RunProgram(std::string_view name);

// The desktop version tests: no version of that system is ever running here.
// 0 is the code for "any other version".
int GetWindowsVersionCode();
// True: the facilities that were NT-only (working-set trimming) exist here.
bool IsWindowsNT();

// Hands the allocator's free memory back to the system.
void TrimWorkingSet();

// Message boxes. The core has no windows: the user interface installs a hook
// that shows the box; without one the message goes to the log.
enum class TMsgDlgType { Warning, Error, Information, Confirmation, Custom };
enum TMsgDlgButton : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
};
struct TScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const TScreenPoint&) const = default;
};
struct TMessageDlgHooks {
  // Where the mouse is; without it the box goes near the screen's corner.
  std::function<TScreenPoint()> cursor;
  // Shows the box with its top-left corner at `at`; `centred` asks for the
  // middle of the screen instead.
  std::function<void(const std::string& msg, TMsgDlgType type, unsigned buttons, long helpContext,
                     TScreenPoint at, bool centred)>
      show;
};
void SetMessageDlgHooks(TMessageDlgHooks hooks);  // empty members restore the log

// The corner of a box shown near the mouse: each coordinate raised to at least
// 50, then 40 pixels to the left and up, so the box never leaves the screen.
TScreenPoint MessageDlgPosition(TScreenPoint cursor);
// A box near the mouse.
void MessageDlgAtCursor(const std::string& msg, TMsgDlgType type, unsigned buttons, long helpContext = 0);
// A box in the middle of the screen.
void ShowMessageBox(const std::string& msg, TMsgDlgType type, unsigned buttons);
