/*
 * Checks the conversions between the wire's dates and times (month/day/year, twelve-hour clock)
 * and their ISO forms. Tables of pairs run each conversion in both directions, and dates also go
 * through parsing and formatting as separate steps, so a slip in either half shows. Other tables
 * set out which loose input is taken and which texts must raise EWireDateError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wiredates.h"

using namespace std::chrono;

TEST(WireDates, DatesRoundTripBetweenWireAndIso) {
  struct Case {
    const char* wire;  // as formatted
    const char* iso;
  };
  // Month and day lose leading zeros on the wire, but the year keeps four digits: year 999 is
  // "0999".
  const std::vector<Case> cases = {
      {"1/1/2024", "2024-01-01"},
      {"12/31/1999", "1999-12-31"},
      {"2/29/2024", "2024-02-29"},
      {"10/5/2030", "2030-10-05"},
      {"7/4/0999", "0999-07-04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(WireDateToIso(c.wire), c.iso);
    EXPECT_EQ(IsoDateToWire(c.iso), c.wire);
    EXPECT_EQ(FormatWireDate(ParseIsoDate(c.iso)), c.wire);
    EXPECT_EQ(IsoDate(ParseWireDate(c.wire)), c.iso);
  }
  // Leading zeros and surrounding blanks are taken on input.
  EXPECT_EQ(ParseWireDate(" 03/07/2024 "), (year_month_day{2024y, March, 7d}));
}

TEST(WireDates, TimesRoundTripWithTwelveOClockEdges) {
  struct Case {
    const char* wire;
    const char* iso;
  };
  // Hour 12 is the edge: 12:59:59 AM becomes 00:59:59, and 12:30:15 PM stays at 12.
  const std::vector<Case> cases = {
      {"12:00:00 AM", "00:00:00"}, {"12:59:59 AM", "00:59:59"}, {"01:00:00 AM", "01:00:00"},
      {"11:59:59 AM", "11:59:59"}, {"12:00:00 PM", "12:00:00"}, {"12:30:15 PM", "12:30:15"},
      {"01:00:00 PM", "13:00:00"}, {"11:59:59 PM", "23:59:59"}, {"07:05:09 AM", "07:05:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(WireTimeToIso(c.wire), c.iso);
    EXPECT_EQ(IsoTimeToWire(c.iso), c.wire);
  }
}

TEST(WireDates, ForgivingTimeInput) {
  struct Case {
    const char* in;
    TTimeOfDay expected;
  };
  // Without AM or PM the hour counts from 0 to 23, so "13:45:30" is taken.
  const std::vector<Case> cases = {
      {"7:30:00 AM", {7, 30, 0}},   {"7:30:00 pm", {19, 30, 0}}, {"12:00:00 am", {0, 0, 0}},
      {"07:30:00PM", {19, 30, 0}},  {" 08:15:00 AM ", {8, 15, 0}}, {"00:00:00", {0, 0, 0}},
      {"13:45:30", {13, 45, 30}},   {"23:59:59", {23, 59, 59}},  {"7:05:00", {7, 5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseWireTime(c.in), c.expected);
  }
}

TEST(WireDates, RejectsGarbageAndOutOfRange) {
  // "2/29/2023" has a plausible month and day, so only a calendar check can refuse it.
  const std::vector<const char*> badDates = {
      "", "2024-01-01", "13/1/2024", "0/1/2024", "2/30/2024", "2/29/2023", "1/32/2024",
      "1/1/24", "1/1/20245", "1/1/0000", "1//2024", "a/b/cdef", "1/1/2024 x", "123/1/2024",
  };
  for (const char* d : badDates) {
    SCOPED_TRACE(d);
    EXPECT_THROW(ParseWireDate(d), EWireDateError);
  }
  // Hour 13 is valid alone but not beside PM, and 00 not beside AM.
  const std::vector<const char*> badTimes = {
      "", "24:00:00", "13:00:00 PM", "00:30:00 AM", "12:60:00 PM", "12:00:60 AM", "1:2:3",
      "12:00 PM", "12:00:00 XM", "12:00:00 AMX", "noon", "12:00:00 A", "-1:00:00", "123:00:00",
  };
  for (const char* t : badTimes) {
    SCOPED_TRACE(t);
    EXPECT_THROW(ParseWireTime(t), EWireDateError);
  }
  const std::vector<const char*> badIso = {"2024-1-01", "2024-02-30", "24-01-01", "2024/01/01", ""};
  for (const char* d : badIso) {
    SCOPED_TRACE(d);
    EXPECT_THROW(ParseIsoDate(d), EWireDateError);
  }
  // The ISO parser is stricter than ParseWireTime, which takes both a one-digit hour and AM.
  EXPECT_THROW(ParseIsoTime("7:00:00"), EWireDateError);
  EXPECT_THROW(ParseIsoTime("07:00:00 AM"), EWireDateError);
  EXPECT_THROW(FormatWireTime({24, 0, 0}), EWireDateError);
  EXPECT_THROW(FormatWireDate(year_month_day{2023y, February, 29d}), EWireDateError);
  try {
    ParseWireTime("25:00:00");
    ADD_FAILURE();
  } catch (const EWireDateError& e) {
    EXPECT_NE(std::string(e.what()).find("25:00:00"), std::string::npos) << "message names the input";
  }
}

TEST(WireDates, IsoDateTimeAndLocalClockRoundTrip) {
  // Central European clocks skip this hour, but the text conversion involves no time zone and
  // keeps it.
  const TDateTime dt{year_month_day{2024y, March, 31d}, {2, 30, 0}};
  EXPECT_EQ(IsoDateTime(dt), "2024-03-31 02:30:00");
  EXPECT_EQ(ParseIsoDateTime("2024-03-31 02:30:00"), dt);
  EXPECT_THROW(ParseIsoDateTime("2024-03-31T02:30:00"), EWireDateError);
  EXPECT_THROW(ParseIsoDateTime("2024-03-31"), EWireDateError);

  // Local times near a clock change can be skipped or occur twice; noon in June avoids that.
  const TDateTime noon{year_month_day{2024y, June, 15d}, {12, 0, 5}};
  EXPECT_EQ(LocalDateTime(LocalTimePoint(noon)), noon);
}
