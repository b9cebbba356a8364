/*
 * Converts dates and times between the wire's text, the database's ISO text and calendar values,
 * and between those values and clock readings in local time. Each parser runs a TScan over the
 * text in one short-circuiting chain and then checks the ranges, so the caller gets a value that
 * exists or an EWireDateError quoting the input. Formatters check their argument before they
 * print, and the text-to-text functions feed a parser's result to a formatter. LocalTimePoint
 * inverts LocalDateTime by trying the zone's offsets on both sides of the wanted moment, and
 * searches the gap when neither fits.
 */
#include "core/wiredates.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// A small forward reader over the text; every Read* fails softly so the
// caller can report the whole text in one message.
struct TScan {
  std::string_view s;
  std::size_t pos = 0;

  bool AtEnd() const { return pos == s.size(); }
  bool Digit() const { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; }
  // Between minDigits and maxDigits decimal digits.
  bool Number(int minDigits, int maxDigits, int& value) {
    int n = 0;
    value = 0;
    while (n < maxDigits && Digit()) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    // A digit left over after maxDigits is a failure, not the start of the next field: with a
    // maximum of 2, "123/" stops at the 3 and is refused. That also keeps value small, so the
    // multiplication cannot overflow.
    return n >= minDigits && !Digit();
  }
  bool Char(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  void Spaces() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Fail(const char* what, std::string_view text) {
  throw EWireDateError(std::string("Invalid ") + what + ": \"" + std::string(text) + "\"");
}

TDate MakeDate(int y, int m, int d, const char* what, std::string_view text) {
  TDate date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
             std::chrono::day(static_cast<unsigned>(d))};
  // The scan checked only digit counts, so 2/30 or month 13 gets this far and is caught by ok().
  // Year 0 is a valid chrono year and needs its own test.
  if (y < 1 || !date.ok()) Fail(what, text);
  return date;
}

bool ValidTime(const TTimeOfDay& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

void CheckDate(TDate d) {
  // The upper bound keeps "%04d" at four digits, so the formatted text fits the buffers and can be
  // parsed again.
  if (!d.ok() || static_cast<int>(d.year()) < 1 || static_cast<int>(d.year()) > 9999)
    throw EWireDateError("Invalid date");
}

void CheckTime(const TTimeOfDay& t) {
  if (!ValidTime(t)) throw EWireDateError("Invalid time of day");
}

bool ParseIsoTimeAt(TScan& sc, TTimeOfDay& t) {
  return sc.Number(2, 2, t.hour) && sc.Char(':') && sc.Number(2, 2, t.minute) && sc.Char(':') &&
         sc.Number(2, 2, t.second) && ValidTime(t);
}

bool ParseIsoDateAt(TScan& sc, int& y, int& m, int& d) {
  // Splits the digits only; whether the day exists is left to MakeDate, which callers run once the
  // whole text has matched.
  return sc.Number(4, 4, y) && sc.Char('-') && sc.Number(2, 2, m) && sc.Char('-') &&
         sc.Number(2, 2, d);
}

}  // namespace

std::string FormatWireDate(TDate d) {
  CheckDate(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u/%u/%04d", static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()), static_cast<int>(d.year()));
  return buf;
}

TDate ParseWireDate(std::string_view text) {
  // Blanks around the text are dropped here and in ParseWireTime; the ISO parsers take the text
  // exactly as it is.
  TScan sc{Trim(text)};
  int m = 0, d = 0, y = 0;
  if (!(sc.Number(1, 2, m) && sc.Char('/') && sc.Number(1, 2, d) && sc.Char('/') &&
        sc.Number(4, 4, y) && sc.AtEnd()))
    Fail("date", text);
  return MakeDate(y, m, d, "date", text);
}

std::string FormatWireTime(TTimeOfDay t) {
  CheckTime(t);
  // Hours 0 and 12 both show as 12, told apart by AM and PM; 13 shows as 01 PM.
  const int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", h12, t.minute, t.second,
                t.hour < 12 ? "AM" : "PM");
  return buf;
}

TTimeOfDay ParseWireTime(std::string_view text) {
  TScan sc{Trim(text)};
  TTimeOfDay t;
  if (!(sc.Number(1, 2, t.hour) && sc.Char(':') && sc.Number(2, 2, t.minute) && sc.Char(':') &&
        sc.Number(2, 2, t.second)))
    Fail("time", text);
  sc.Spaces();
  // Nothing after the seconds means a 24-hour time, which goes straight to the range check.
  // Anything else must be exactly the two letters of AM or PM, with or without spaces before them.
  if (!sc.AtEnd()) {
    const std::string_view rest = sc.s.substr(sc.pos);
    if (rest.size() != 2 || (rest[1] != 'M' && rest[1] != 'm')) Fail("time", text);
    const bool pm = rest[0] == 'P' || rest[0] == 'p';
    if (!pm && rest[0] != 'A' && rest[0] != 'a') Fail("time", text);
    // A 12-hour clock has no hour 0 and nothing past 12.
    if (t.hour < 1 || t.hour > 12) Fail("time", text);
    // The remainder turns 12 into 0 before the half day is added: 12 AM gives 0, 12 PM gives 12, 1
    // PM gives 13.
    t.hour = t.hour % 12 + (pm ? 12 : 0);
  }
  if (!ValidTime(t)) Fail("time", text);
  return t;
}

std::string IsoDate(TDate d) {
  CheckDate(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string IsoTime(TTimeOfDay t) {
  CheckTime(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::string IsoDateTime(const TDateTime& dt) { return IsoDate(dt.date) + " " + IsoTime(dt.time); }

TDate ParseIsoDate(std::string_view text) {
  TScan sc{text};
  int y = 0, m = 0, d = 0;
  if (!(ParseIsoDateAt(sc, y, m, d) && sc.AtEnd())) Fail("date", text);
  return MakeDate(y, m, d, "date", text);
}

TTimeOfDay ParseIsoTime(std::string_view text) {
  TScan sc{text};
  TTimeOfDay t;
  if (!(ParseIsoTimeAt(sc, t) && sc.AtEnd())) Fail("time", text);
  return t;
}

TDateTime ParseIsoDateTime(std::string_view text) {
  TScan sc{text};
  int y = 0, m = 0, d = 0;
  TTimeOfDay t;
  if (!(ParseIsoDateAt(sc, y, m, d) && sc.Char(' ') && ParseIsoTimeAt(sc, t) && sc.AtEnd()))
    Fail("date and time", text);
  return {MakeDate(y, m, d, "date and time", text), t};
}

std::string WireDateToIso(std::string_view wire) { return IsoDate(ParseWireDate(wire)); }
std::string IsoDateToWire(std::string_view iso) { return FormatWireDate(ParseIsoDate(iso)); }
std::string WireTimeToIso(std::string_view wire) { return IsoTime(ParseWireTime(wire)); }
std::string IsoTimeToWire(std::string_view iso) { return FormatWireTime(ParseIsoTime(iso)); }

TDateTime LocalDateTime(TClock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills this call's own tm, so threads can convert at the same time. Its years count
  // from 1900 and its months from 0, hence the additions below.
  localtime_r(&tt, &tm);
  return {TDate{std::chrono::year(tm.tm_year + 1900),
                std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                std::chrono::day(static_cast<unsigned>(tm.tm_mday))},
          {tm.tm_hour, tm.tm_min, tm.tm_sec}};
}

namespace {

// Seconds east of UTC in force at a moment.
long UtcOffsetAt(std::int64_t utc) {
  const std::time_t tt = static_cast<std::time_t>(utc);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// What a local clock shows at that moment, counted as if the reading were UTC, so two readings
// compare as plain numbers.
std::int64_t LocalSecondsAt(std::int64_t utc) { return utc + UtcOffsetAt(utc); }

}  // namespace

TClock::time_point LocalTimePoint(const TDateTime& dt) {
  CheckDate(dt.date);
  CheckTime(dt.time);
  // The wanted reading of a local clock, counted like UTC seconds. mktime
  // alone would resolve a repeated or skipped hour by whatever it saw last,
  // so both offsets around the moment are tried explicitly.
  const std::int64_t local =
      std::int64_t(std::chrono::sys_days(dt.date).time_since_epoch().count()) * 86400 + dt.time.hour * 3600 +
      dt.time.minute * 60 + dt.time.second;
  // local differs from the true UTC moment by less than a day, so probing a day to each side gives
  // the offset in force before and after any nearby change. Away from a change, both candidates
  // are equal.
  const std::int64_t before = local - UtcOffsetAt(local - 86400);
  const std::int64_t after = local - UtcOffsetAt(local + 86400);
  std::int64_t utc;
  const bool beforeFits = LocalSecondsAt(before) == local;
  const bool afterFits = LocalSecondsAt(after) == local;
  if (beforeFits && afterFits) {
    // With the offset going from +2 h to +1 h, a repeated 02:30 fits as 00:30 UTC and as 01:30
    // UTC; the smaller one came first.
    utc = std::min(before, after);  // a repeated hour: its first occurrence
  } else if (beforeFits || afterFits) {
    utc = beforeFits ? before : after;
  } else {
    // A skipped hour: the first moment whose local reading is later.
    std::int64_t lo = std::min(before, after);
    std::int64_t hi = std::max(before, after);
    if (LocalSecondsAt(lo) > local || LocalSecondsAt(hi) <= local) {
      utc = hi;  // offsets that change within a day twice; take the later
    } else {
      // Holds lo at a reading not past local and hi at one past it, until they are one second
      // apart. With +1 h becoming +2 h at 01:00 UTC, a wanted 02:30 starts from 00:30 and 01:30
      // UTC and ends with hi at 01:00 UTC, which reads 03:00.
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (LocalSecondsAt(mid) > local ? hi : lo) = mid;
      }
      utc = hi;
    }
  }
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(utc));
}
