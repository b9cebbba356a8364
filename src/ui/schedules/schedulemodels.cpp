/*
 * Turns command replies about day schedules, bells and calendar months into plain records, and
 * those records into the wording, command codes, markers and colours that a window shows. The
 * replies are read by attribute position, so the order of attributes is a contract with the
 * sender. A month goes through ReadCalendarMonth to CalendarMarkers, whose colour numbers are
 * indexes for MarkerColours. The functions keep no state between calls.
 */
#include "ui/schedules/schedulemodels.h"

#include <stdexcept>

#include "core/asciicase.h"
#include "core/xmlenvelope.h"

// The count is only tested for being there; the pairs come from Items, and the two are not
// compared.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadIdNameList(const TReplyReader& reply) {
  if (!reply.Count()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const TXmlElementView& item : reply.Items()) out.emplace_back(item.Attr(0), item.Attr(1));
  return out;
}

// A shorter item keeps the defaults of the later fields, such as -1 for soundplaysecs. One
// unreadable play time gives up the whole list, since the exception leaves before out is returned.
std::vector<TScheduleItemRecord> ReadScheduleItems(const TReplyReader& reply) {
  std::vector<TScheduleItemRecord> out;
  for (const TXmlElementView& e : reply.Items()) {
    TScheduleItemRecord r;
    const std::size_t n = e.AttrCount();
    r.scheduleitemdid = e.Attr(0);
    r.scheduletime = e.Attr(1);
    r.zonename = e.Attr(2);
    r.soundfile = e.Attr(3);
    r.sequencename = e.Attr(4);
    r.playlist = e.Attr(5);
    r.randomfiledir = e.Attr(6);
    // An id and its text are taken together or not at all: indexes 7 and 8 need more than 8
    // attributes. The tests for 11 and 13 follow the same pattern.
    if (n > 8) {
      r.anetdmessageid = e.Attr(7);
      r.anetdtext = e.Attr(8);
    }
    if (n > 9) {
      long long secs = 0;
      // The range is checked before the cast to int, so 3000000000 is refused instead of being
      // changed by the cast.
      if (!TryParseInt(e.Attr(9), secs) || secs < -2147483648LL || secs > 2147483647LL)
        throw std::invalid_argument("'" + e.Attr(9).substr(0, 40) + "' is not a valid integer value");
      r.soundplaysecs = static_cast<int>(secs);
    }
    if (n > 11) {
      r.emclockmessageid = e.Attr(10);
      r.emclocktext = e.Attr(11);
    }
    if (n > 13) {
      r.stechmessageid = e.Attr(12);
      r.stechtext = e.Attr(13);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string TenthsText(long long tenths) {
  const bool negative = tenths < 0;
  // Negating as unsigned also covers the lowest long long, whose positive counterpart does not fit
  // the signed type.
  const unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(tenths) : static_cast<unsigned long long>(tenths);
  std::string s;
  // 55 gives "5.5", 5 gives ".5" and 3000 gives "300"; 0 writes neither part and takes the "0"
  // below.
  if (v / 10) s = std::to_string(v / 10);
  if (v % 10) s += "." + std::to_string(v % 10);
  if (s.empty()) s = "0";
  return negative ? "-" + s : s;
}

// The order of the steps is the precedence: a sequence name comes before the sound file, a
// BARIXCOMMAND replaces either, and a message text replaces the wording last. The message step
// leaves command as the relay steps set it.
TBellRowDisplay BellRowDisplay(const TScheduleItemRecord& item, const TBellRowTexts& texts) {
  TBellRowDisplay out;
  const bool usbRelay = item.zonename.size() > 10 && item.zonename.compare(0, texts.usbRelay.size(), texts.usbRelay) == 0;
  if (!item.sequencename.empty()) {
    out.text = item.sequencename;
  } else if (item.soundfile.empty()) {
    out.text = !item.playlist.empty() ? item.playlist : item.randomfiledir;
  } else if (usbRelay) {
    long long n = 0;
    if (item.soundfile == "-1") {
      out.text = texts.closeRelay;
      out.command = "usbrelay-closerelay";
    } else if (item.soundfile == "-2") {
      out.text = texts.openRelay;
      out.command = "usbrelay-openrelay";
    } else if (TryParseInt(item.soundfile, n)) {
      out.text = texts.closeRelayForBegin + " " + std::to_string(n) + " " + texts.seconds;
      out.command = "usbrelay-duration-" + std::to_string(n);
    } else {
      out.text = item.soundfile;
    }
  } else {
    out.text = !item.randomfiledir.empty() ? item.randomfiledir : item.soundfile;
  }

  const std::string& f = item.soundfile;
  // At least 15 characters leave two or more after the 12-letter prefix and the one separator that
  // substr(13) drops.
  if (f.size() >= 15 && f.compare(0, 12, "BARIXCOMMAND") == 0) {
    const std::string r = f.substr(13);
    const std::size_t c1 = r.find(',');
    const std::string c = r.substr(0, c1);
    if (c == "setio") {
      const std::size_t c2 = c1 == std::string::npos ? std::string::npos : r.find(',', c1 + 1);
      long long relay = 0;
      long long value = 0;
      // "setio,2,55" gives relay 2 and value 55: the text says 5.5 seconds, while the code
      // barix-duration-2-55 keeps the tenths. When a number is missing or unreadable, the text and
      // command from above stay.
      if (c2 != std::string::npos && TryParseInt(r.substr(c1 + 1, c2 - c1 - 1), relay) &&
          TryParseInt(r.substr(c2 + 1), value)) {
        const std::string number = std::to_string(relay);
        if (value == 0) {
          out.text = texts.openRelay + " " + number;
          out.command = "barix-openrelay-" + number;
        } else if (value == 1) {
          out.text = texts.closeRelay + " " + number;
          out.command = "barix-closerelay-" + number;
        } else {
          out.text = texts.closeRelay + " " + number + " " + texts.forWord + " " + TenthsText(value) + " " + texts.seconds;
          out.command = "barix-duration-" + number + "-" + std::to_string(value);
        }
      }
    } else {
      out.command = "barix-custom";
      out.text = r;
    }
  }
  // With several messages set, the last non-empty one in this order is shown.
  for (const std::string* message : {&item.anetdtext, &item.emclocktext, &item.stechtext})
    if (!message->empty()) out.text = texts.sendText + " " + *message;
  return out;
}

// With fewer than 31 items the remaining days keep an empty schednum, which CalendarMarkers skips;
// items past 31 are ignored.
std::optional<std::vector<TCalendarMonthDay>> ReadCalendarMonth(const TReplyReader& reply) {
  if (!reply.Matches() || reply.IsError()) return std::nullopt;
  std::vector<TCalendarMonthDay> days(31);
  const std::vector<TXmlElementView> items = reply.Items();
  for (std::size_t i = 0; i < days.size() && i < items.size(); ++i) {
    days[i].schedname = items[i].Attr(1);
    days[i].schednum = items[i].Attr(2);
    days[i].isexception = EqualsNoCase(items[i].Attr(3), "True");
  }
  return days;
}

std::vector<TCalendarMarker> CalendarMarkers(TDate first, const std::vector<TCalendarMonthDay>& days) {
  std::vector<TCalendarMarker> out;
  // The month's real length drops the surplus entries: February 2024 stops at 29.
  const unsigned monthDays = static_cast<unsigned>(TDate(first.year() / first.month() / std::chrono::last).day());
  for (unsigned d = 1; d <= monthDays && d <= days.size(); ++d) {
    const TCalendarMonthDay& day = days[d - 1];
    long long num = 0;
    if (day.schednum.empty() || !TryParseInt(day.schednum, num) || num < 0) continue;
    // Schedule number 14 gives 5, then 11, then colour 2. Taking the remainder before adding 6
    // keeps a very large number from overflowing.
    out.push_back({first.year() / first.month() / std::chrono::day(d), day.isexception, static_cast<int>((num % 9 + 6) % 9),
                   day.schedname});
  }
  return out;
}

TMarkerColours MarkerColours(int colour) {
  static const TMarkerColours kColours[9] = {
      {0xFF00FF, 0x000000},  // fuchsia
      {0x000080, 0xFFFFFF},  // navy
      {0xFF0000, 0xFFFFFF},  // red
      {0x008000, 0xFFFFFF},  // green
      {0x800080, 0xFFFFFF},  // purple
      {0x00FF00, 0x000000},  // lime
      {0x808000, 0x000000},  // olive
      {0x800000, 0xFFFFFF},  // maroon
      {0x0000FF, 0x000000},  // blue
  };
  // The second remainder brings a negative number into the table too: -1 becomes 8.
  return kColours[((colour % 9) + 9) % 9];
}

std::string DisplayDate(TDate date, bool dayFirst) {
  if (!dayFirst) return FormatWireDate(date);
  return std::to_string(static_cast<unsigned>(date.day())) + "/" + std::to_string(static_cast<unsigned>(date.month())) +
         "/" + std::to_string(static_cast<int>(date.year()));
}
