/*
 * Collects settings checks, time text conversion, IPv4 lookups, locale probing and message box
 * routing. Most routines stand alone and report failure with an empty string or a fallback value.
 * ReadUserFormats feeds the locale's patterns to UserFormatsFromPatterns, which judges them by
 * their conversion letters. Both message box calls go through ShowDlg, which uses the hooks kept
 * under gDlgLock, or the log when no show hook is set.
 */
#include "core/systemroutines.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <locale.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/processlimits.h"

bool AnyDeviceEnabled() {
  const TServerSettings::Values s = gSettings.Snapshot();
  const bool any = s.EnablePCClients || s.EnableBarix || s.EnableUSBRelayController || s.EnableNetworkAudio ||
                   s.EnablePhone || s.EnableSIPDest || s.EnableMultiCast || s.EnableMultipleSoundCards ||
                   gDigitalAcousticsEnabled || s.EnableCisco || s.EnableANETD || s.EnableemClock ||
                   s.EnableSTech;
  // Asking the question also updates the global, so a caller that wants only the answer still
  // changes gZonesVisible.
  gZonesVisible = any;
  return any;
}

std::string ConvertTo24Hour(std::string_view t) {
  std::string up(t);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The AM/PM mark is read at offset 9, so shorter text is turned away before any substr.
  if (up.size() <= 10) return {};
  long long hour = 0;
  const std::string hourText = up.substr(0, 2);
  if (!TryParseInt(hourText, hour)) throw std::invalid_argument("'" + hourText + "' is not a valid integer value");
  const std::string rest = up.substr(2, 6);  // ":mm:ss"
  // Anything but AM counts as afternoon: "01:05:00 PM" becomes "13:05:00", while "12:05:00 PM"
  // keeps its 12.
  if (up.substr(9, 2) != "AM") {
    if (hour < 12) return std::to_string(hour + 12) + rest;
    return hourText + rest;
  }
  // Midnight is the one morning hour that changes: "12:05:00 AM" becomes "00:05:00".
  if (hour == 12) return "00" + rest;
  return up.substr(0, 9);
}

std::string GetHostNameFromIP(std::string_view ip) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1) return {};
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a nameless address fail; without it the call would hand back the numeric
  // address as if it were a name. The lookup can wait on a name server.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return {};
  return host;
}

void GetLocalHostIP(std::string& ip) {
  ip.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  std::string loopback;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    if (a->ifa_flags & IFF_LOOPBACK)
      loopback = text;
    else
      ip = text;
  }
  freeifaddrs(list);
  // Loopback was kept apart during the walk, so it is used only when no other interface that is up
  // had an address.
  if (ip.empty()) ip = loopback;
}

namespace {

// The conversion letters of a strftime pattern, in order, without flags,
// widths and the E/O modifiers.
std::string Conversions(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    ++i;
    // Skips what may stand between the percent sign and its letter, so "%-d/%m/%Y" yields "dmY".
    while (i < pattern.size() && (std::string_view("_-0^#EO").find(pattern[i]) != std::string_view::npos ||
                                  std::isdigit(static_cast<unsigned char>(pattern[i]))))
      ++i;
    if (i < pattern.size()) out += pattern[i];
  }
  return out;
}

}  // namespace

TUserFormats UserFormatsFromPatterns(std::string_view datePattern, std::string_view timePattern) {
  TUserFormats f;
  // The first letter that names a day, month or year decides; others, such as a weekday name, are
  // passed over.
  for (char c : Conversions(datePattern)) {
    if (c == 'd' || c == 'e') {
      f.dayFirstDate = true;
      break;
    }
    // Month or year first (%D is %m/%d/%y, %F is %Y-%m-%d).
    if (std::string_view("mbBhDyYCGF").find(c) != std::string_view::npos) break;
  }
  const std::string times = Conversions(timePattern);
  // One 12-hour letter is enough to clear the flag: "%I:%M:%S %p" gives "IMSp", while "%H:%M:%S"
  // gives "HMS" and stays 24-hour.
  f.clock24 = times.find_first_of("pPrIl") == std::string::npos;
  return f;
}

TUserFormats ReadUserFormats() {
  // A separate locale object leaves the process's global locale untouched. An environment naming
  // an unknown locale falls back to "C", then to fixed patterns.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return UserFormatsFromPatterns("%m/%d/%y", "%H:%M:%S");
  // The pattern texts belong to loc, so they are parsed before it is freed.
  const TUserFormats f = UserFormatsFromPatterns(nl_langinfo_l(D_FMT, loc), nl_langinfo_l(T_FMT, loc));
  freelocale(loc);
  return f;
}

void WriteRegistryValue(TRegistryRoot, std::string_view, std::string_view, const TRegistryData&, int) {}

void DeleteRegistryValue(TRegistryRoot, std::string_view, std::string_view) {}

void RunProgram(std::string_view name) {
  WriteLog("RunProgram: no desktop to open " + std::string(name));
}

int GetWindowsVersionCode() { return 0; }

bool IsWindowsNT() { return true; }

void TrimWorkingSet() { ReturnFreedMemory(); }

namespace {

std::mutex gDlgLock;
TMessageDlgHooks gDlgHooks;

TMessageDlgHooks DlgHooks() {
  std::lock_guard<std::mutex> g(gDlgLock);
  return gDlgHooks;
}

void ShowDlg(const std::string& msg, TMsgDlgType type, unsigned buttons, long help, TScreenPoint at,
             bool centred) {
  // Works on a copy, so the hook runs without gDlgLock held and may itself show a box or change
  // the hooks without deadlock.
  const TMessageDlgHooks hooks = DlgHooks();
  if (hooks.show) {
    hooks.show(msg, type, buttons, help, at, centred);
    return;
  }
  WriteLog("Message: " + msg);
}

}  // namespace

void SetMessageDlgHooks(TMessageDlgHooks hooks) {
  std::lock_guard<std::mutex> g(gDlgLock);
  gDlgHooks = std::move(hooks);
}

TScreenPoint MessageDlgPosition(TScreenPoint cursor) {
  // The result is never below 10: a cursor at (10, 300) gives (10, 260).
  return {std::max(cursor.x, 50) - 40, std::max(cursor.y, 50) - 40};
}

void MessageDlgAtCursor(const std::string& msg, TMsgDlgType type, unsigned buttons, long helpContext) {
  const TMessageDlgHooks hooks = DlgHooks();
  const TScreenPoint cursor = hooks.cursor ? hooks.cursor() : TScreenPoint{};
  ShowDlg(msg, type, buttons, helpContext, MessageDlgPosition(cursor), false);
}

void ShowMessageBox(const std::string& msg, TMsgDlgType type, unsigned buttons) {
  ShowDlg(msg, type, buttons, 0, {}, true);
}
