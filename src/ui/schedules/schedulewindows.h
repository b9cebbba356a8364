// The schedule windows as the main window hosts them: their menu items, how
// a dialog finds the open Day Scheduler or Calendar Scheduler (none when it
// was closed), and where the schedule dialogs and question boxes go.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;
class TfrmMain;
class TfrmDaySchedule;
class TfrmCalScheduler;

inline const QString kDaySchedulerItem = QStringLiteral("DailyScheduler1");
inline const QString kCalendarItem = QStringLiteral("CalendarScheduler1");

// Gives the main window the factories of both windows, which enables their
// menu items and toolbar buttons.
void RegisterScheduleWindows(TfrmMain& main);

// The open window, or nullptr.
TfrmDaySchedule* DayScheduleWindow(const TfrmMain& main);
TfrmCalScheduler* CalSchedulerWindow(const TfrmMain& main);
// Brings the Day Scheduler to the front, making it when it is not open.
TfrmDaySchedule* OpenDayScheduleWindow(TfrmMain& main);

// A dialog of size own over a window whose frame is owner (screen
// coordinates): centred on it and moved right by 10 and down by extraDown,
// unless its far edge would pass the screen; then at the window's corner
// (moved right by 10).
QPoint DialogOverWindow(const QRect& owner, const QSize& own, const QSize& screen, int extraDown);
// A question box about a window's contents: 5 right of and 100 below the
// window's corner.
QPoint QuestionOverWindow(const QRect& owner);

// The frame of a window in screen coordinates (an MDI child's own frame,
// not its place inside the main window).
QRect ScreenFrame(const QWidget& window);
// The size of the screen a window is on.
QSize ScreenSizeOf(const QWidget& window);
