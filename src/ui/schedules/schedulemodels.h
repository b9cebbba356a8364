// The lists the schedule windows show, read from command replies and turned
// into what a row displays, apart from any widget.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/wiredates.h"
#include "ui/services/commandsender.h"

struct TDayScheduleRecord {
  std::string scheduleid;
  std::string schedulename;
};

struct TZoneRecord {
  std::string zoneid;
  std::string zonename;
  bool enabled = false;
};

struct TSequenceRecord {
  std::string sequenceid;
  std::string sequencename;
};

// One bell of a day schedule as GETDAYSCHEDULE lists it.
struct TScheduleItemRecord {
  std::string scheduleitemdid;
  std::string scheduletime;
  std::string zonename;
  std::string soundfile;
  std::string sequencename;
  std::string playlist;
  std::string randomfiledir;
  std::string anetdmessageid;
  std::string anetdtext;
  int soundplaysecs = -1;
  std::string emclockmessageid;
  std::string emclocktext;
  std::string stechmessageid;
  std::string stechtext;
};

// Id and name pairs (attributes 0 and 1) of a list reply; nullopt when the
// count cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadIdNameList(const TReplyReader& reply);

// The bells of a GETDAYSCHEDULE reply, by position; an item that cannot be
// read (a play time that is no number) throws std::invalid_argument.
std::vector<TScheduleItemRecord> ReadScheduleItems(const TReplyReader& reply);

// The words a bell row is shown with, in the active language.
struct TBellRowTexts {
  std::string usbRelay = "USB Relay";
  std::string closeRelay = "Close Relay";
  std::string openRelay = "Open Relay";
  std::string closeRelayForBegin = "Close relay for";
  std::string seconds = "seconds";
  std::string forWord = "for";
  std::string sendText = "Send Text:";
};

// What the Day Scheduler shows for a bell (its third column) and the code
// of a relay bell kept for editing (see TBellCommandCode).
struct TBellRowDisplay {
  std::string text;
  std::string command;
};
TBellRowDisplay BellRowDisplay(const TScheduleItemRecord& item, const TBellRowTexts& texts);

// Tenths of a second as the relay wording writes them: "5.5", ".5", "300".
std::string TenthsText(long long tenths);

// One day of a calendar month as GETCURRENTMONTH lists it.
struct TCalendarMonthDay {
  std::string schedname;
  std::string schednum;
  bool isexception = false;
};

// A marker on the month calendar.
struct TCalendarMarker {
  TDate date;
  bool triangle = false;  // an exception day
  int colour = 0;         // (schednum + 6) mod 9
  std::string hint;       // the day schedule's name
  bool operator==(const TCalendarMarker&) const = default;
};

// The 31 entries of a GETCURRENTMONTH reply (day 1 first); nullopt when the
// reply does not answer the request.
std::optional<std::vector<TCalendarMonthDay>> ReadCalendarMonth(const TReplyReader& reply);
// Markers of the month of first: only its own days, and only days whose
// schedule number is 0 or more.
std::vector<TCalendarMarker> CalendarMarkers(TDate first, const std::vector<TCalendarMonthDay>& days);

// Marker and text colours (RGB) of a colour number 0 to 8.
struct TMarkerColours {
  unsigned marker;
  unsigned text;
};
TMarkerColours MarkerColours(int colour);

// A date as a label shows it: "15/3/2024" with day-first dates, else the
// wire form "3/15/2024".
std::string DisplayDate(TDate date, bool dayFirst);
