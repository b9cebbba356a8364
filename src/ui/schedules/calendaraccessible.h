// The month calendar's days as a screen reader meets them. Qt's own
// interface names a day cell by its number alone, so an exception day and
// the schedule a day follows, drawn as a coloured strip and a corner
// triangle, never reached a listener. The calendar's grid of days is given
// an interface of this program's whose day cells add the words the calendar
// gives for their date.
#pragma once

class QAccessibleInterface;
class QObject;
class QString;
class TMarkerCalendar;

// Installs (once) the factory that gives a TMarkerCalendar's grid of days
// the interface above.
void InstallCalendarAccessible();

// Gives calendar's grid of days the interface above, also when Qt gave it
// one of its own while the calendar was being built; run once it is built.
void UseCalendarAccessible(TMarkerCalendar& calendar);

// The factory itself, for a class name and object as Qt asks.
QAccessibleInterface* CalendarDaysAccessible(const QString& className, QObject* object);
