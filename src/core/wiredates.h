// Dates and times as they travel in commands and events, and as the database
// stores them. The database holds ISO text ("YYYY-MM-DD", "HH:MM:SS",
// "YYYY-MM-DD HH:MM:SS"); the wire and the screen use "M/d/yyyy" and
// "hh:mm:ss AM/PM". None of this depends on the process locale.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/clock.h"

class EWireDateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TDate = std::chrono::year_month_day;

// A time of day, 24-hour.
struct TTimeOfDay {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  auto operator<=>(const TTimeOfDay&) const = default;
  int SecondsOfDay() const { return hour * 3600 + minute * 60 + second; }
};

struct TDateTime {
  TDate date;
  TTimeOfDay time;
  bool operator==(const TDateTime&) const = default;
};

// "M/d/yyyy", e.g. "3/7/2024".
std::string FormatWireDate(TDate d);
// Accepts one or two digits for month and day and four for the year; throws
// EWireDateError for anything else or a day that does not exist.
TDate ParseWireDate(std::string_view text);

// "hh:mm:ss AM/PM" with two-digit hours 01 to 12, e.g. "12:05:00 AM".
std::string FormatWireTime(TTimeOfDay t);
// Accepts "hh:mm:ss AM/PM" (one- or two-digit hours, AM/PM in any case), and
// the 24-hour "HH:MM:SS"; throws EWireDateError for anything else or a value
// out of range.
TTimeOfDay ParseWireTime(std::string_view text);

std::string IsoDate(TDate d);            // "YYYY-MM-DD"
std::string IsoTime(TTimeOfDay t);       // "HH:MM:SS"
std::string IsoDateTime(const TDateTime& dt);  // "YYYY-MM-DD HH:MM:SS"
TDate ParseIsoDate(std::string_view text);
TTimeOfDay ParseIsoTime(std::string_view text);
TDateTime ParseIsoDateTime(std::string_view text);

// Text to text, each throwing EWireDateError on bad input.
std::string WireDateToIso(std::string_view wire);
std::string IsoDateToWire(std::string_view iso);
std::string WireTimeToIso(std::string_view wire);
std::string IsoTimeToWire(std::string_view iso);

// Local calendar date and time of a clock reading, and back. A local time
// that a daylight-saving change repeats gives its first occurrence; one that
// the change skips gives the first moment after the gap.
TDateTime LocalDateTime(TClock::time_point t);
TClock::time_point LocalTimePoint(const TDateTime& dt);
