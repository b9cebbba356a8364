/*
 * Computes positions and widths for windows and buttons, and moves windows that stick out of the
 * screen back into it. Most functions are plain arithmetic on rectangles; KeepInsideScreen feeds
 * InsideArea with a real window and its screen. TScreenKeeper calls it for each dialog shown, once
 * during the show event and once after it, and needs to be installed as an event filter to do so.
 */
#include "ui/widgets/placement.h"

#include <algorithm>

#include <QAbstractButton>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

int GetButtonWidth(const QAbstractButton& button) {
  // The 4 pixels stand between icon and caption; a button without an icon needs neither.
  int iconWidth = button.icon().isNull() ? 0 : button.iconSize().width() + 4;
  return ButtonWidthFor(QFontMetrics(button.font()).horizontalAdvance(button.text()) + iconWidth);
}

int GetControlRight(const QWidget& control) { return control.x() + control.width(); }

void PlaceButtonRightOf(const QAbstractButton& first, QAbstractButton& second, int gap) {
  // Goes by the width the first button's caption needs, not the width it has, and leaves the
  // second button's height on the form alone.
  second.move(GetButtonWidth(first) + first.x() + gap, second.y());
}

QPoint CentredOver(const QRect& owner, const QSize& own, const QSize& screen) {
  const int left = owner.left() + owner.width() / 2 - own.width() / 2;
  const int top = owner.top() + owner.height() / 2 - own.height() / 2;
  // An owner at left 100, 800 wide, and a window 400 wide give left 300, which needs a screen at
  // least 340 wide. If either axis fails, both coordinates fall back to the owner's.
  if (screen.width() < left + 40 || screen.height() < top + 40) return owner.topLeft();
  return {left, top};
}

QPoint DialogCentredOver(const QRect& owner, const QSize& own, const QSize& screen) {
  QPoint at;
  // Each axis is decided on its own. With the owner at left 100, 800 wide, and a dialog 400 wide,
  // the centred right edge is 100 + 400 + 200 = 700; on a screen 1920 wide the dialog goes to 300
  // + 10 = 310.
  if (owner.left() + owner.width() / 2 + own.width() / 2 < screen.width())
    at.setX(owner.left() + owner.width() / 2 - own.width() / 2 + 10);
  else
    at.setX(owner.left() + 10);
  if (owner.top() + owner.height() / 2 + own.height() / 2 < screen.height())
    at.setY(owner.top() + owner.height() / 2 - own.height() / 2);
  else
    at.setY(owner.top());
  return at;
}

QPoint DialogBelowOwnerTop(const QRect& owner, const QSize& own, const QSize& screen) {
  QPoint at;
  if (owner.left() + owner.width() / 2 + own.width() / 2 < screen.width())
    at.setX(owner.left() + owner.width() / 2 - own.width() / 2 + 15);
  else
    at.setX(owner.left() + 15);
  if (owner.top() + 120 < screen.height())
    at.setY(owner.top() + 120);
  else
    at.setY(owner.top());
  return at;
}

// A label ending at 190 in a dialog 200 wide gives 190 + 25 - 200 = 15 pixels to add.
int WidthFitIncrease(int width, int labelRight) { return std::max(0, labelRight + 25 - width); }

QRect DefaultMainPlacement(int screenWidth) {
  if (screenWidth > 800) return {50, 50, 690, 640};
  return {50, 50, 440, 400};
}

QPoint DialogAtButton(QPoint buttonOnScreen) { return buttonOnScreen - QPoint(25, 45); }

QPoint InsideArea(const QRect& frame, const QRect& area) {
  // QRect::right() is left + width - 1, hence the + 1. In an area from 0, 1920 wide, a frame 400
  // wide at 1700 moves to 1520. The outer max comes last so that a frame too wide, 2000 say, gets
  // 0 and not -80.
  const int left = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
  const int top = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
  return {left, top};
}

void KeepInsideScreen(QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QScreen* screen = QGuiApplication::screenAt(frame.center());
  // screenAt finds nothing when the frame's centre lies off all screens.
  if (!screen) screen = window.screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QPoint at = InsideArea(frame, screen->availableGeometry());
  // move() places a top-level window by its frame, so the frame's corner is the right one to
  // compare and pass.
  if (at != frame.topLeft()) window.move(at);
}

bool TScreenKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show)
    if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow()) {
      KeepInsideScreen(*dialog);
      // Some dialogs place (or size) themselves in their own show handler,
      // which runs after this one: they are seen once more when it is done.
      QMetaObject::invokeMethod(
          this,
          [shown = QPointer<QDialog>(dialog)] {
            // The dialog may have been closed or deleted before the queued call runs; QPointer
            // turns null on deletion.
            if (shown && shown->isVisible()) KeepInsideScreen(*shown);
          },
          Qt::QueuedConnection);
    }
  return QObject::eventFilter(watched, event);
}
