/*
 * Connects the schedule windows to the main window and works out where their dialogs go. Windows
 * are registered, found and opened under the same item constants, so a lookup reaches what the
 * registered factory made. ScreenFrame and ScreenSizeOf supply the measures that DialogOverWindow
 * works with.
 */
#include "ui/schedules/schedulewindows.h"

#include <QGuiApplication>
#include <QMdiSubWindow>
#include <QScreen>
#include <QWidget>

#include "ui/main/mainwindow.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/dayschedule.h"

void RegisterScheduleWindows(TfrmMain& main) {
  main.SetWindowFactory(kDaySchedulerItem, [](TfrmMain& m) { return new TfrmDaySchedule(m); });
  main.SetWindowFactory(kCalendarItem, [](TfrmMain& m) { return new TfrmCalScheduler(m); });
}

// The result is nullptr both when no such child is open and when its widget is of another class.
TfrmDaySchedule* DayScheduleWindow(const TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(kDaySchedulerItem);
  return sub ? qobject_cast<TfrmDaySchedule*>(sub->widget()) : nullptr;
}

TfrmCalScheduler* CalSchedulerWindow(const TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(kCalendarItem);
  return sub ? qobject_cast<TfrmCalScheduler*>(sub->widget()) : nullptr;
}

TfrmDaySchedule* OpenDayScheduleWindow(TfrmMain& main) {
  QMdiSubWindow* sub = main.OpenChild(kDaySchedulerItem);
  return sub ? qobject_cast<TfrmDaySchedule*>(sub->widget()) : nullptr;
}

// Each axis is decided by itself. An owner at left 100, 800 wide, with a dialog 400 wide on a 1920
// screen gives 310; with the owner at left 1400 the sum is 2000, so left becomes 1410.
QPoint DialogOverWindow(const QRect& owner, const QSize& own, const QSize& screen, int extraDown) {
  const int left = owner.left() + owner.width() / 2 + own.width() / 2 < screen.width()
                       ? owner.left() + owner.width() / 2 - own.width() / 2 + 10
                       : owner.left() + 10;
  const int top = owner.top() + owner.height() / 2 + own.height() / 2 < screen.height()
                      ? owner.top() + owner.height() / 2 - own.height() / 2 + extraDown
                      : owner.top();
  return {left, top};
}

QPoint QuestionOverWindow(const QRect& owner) { return owner.topLeft() + QPoint(5, 100); }

QRect ScreenFrame(const QWidget& window) {
  const QWidget* frame = window.parentWidget() && qobject_cast<const QMdiSubWindow*>(window.parentWidget())
                             ? window.parentWidget()
                             : &window;
  // The position of a frame with a parent is relative to that parent and must be mapped; without
  // one it is already in screen coordinates.
  const QPoint topLeft = frame->parentWidget() ? frame->parentWidget()->mapToGlobal(frame->pos()) : frame->pos();
  return QRect(topLeft, frame->size());
}

QSize ScreenSizeOf(const QWidget& window) {
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->geometry().size() : QSize(1024, 768);
}
