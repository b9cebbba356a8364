// Where windows and controls go. The rules are plain functions of sizes and
// positions, so they are tested without a screen; the windows only apply them.
#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

class QAbstractButton;
class QWidget;

// Extra width a button gets on each side of its caption.
inline constexpr int kButtonMarginHorz = 6;

// The width a button needs for a caption textWidth pixels wide: the caption,
// its margins on both sides, and 8 pixels.
constexpr int ButtonWidthFor(int textWidth, int marginHorz = kButtonMarginHorz) {
  return textWidth + 2 * marginHorz + 8;
}
// The same for a button's own caption in its own font.
int GetButtonWidth(const QAbstractButton& button);
// Left + Width: an edit goes 4 pixels right of its label.
int GetControlRight(const QWidget& control);
// Puts second gap pixels right of the caption-sized first button.
void PlaceButtonRightOf(const QAbstractButton& first, QAbstractButton& second, int gap);

// Top-left corner of a window of size own centred over owner; when less than
// 40 pixels of it would be on a screen of size screen, the owner's top-left
// corner instead. Halves are truncated.
QPoint CentredOver(const QRect& owner, const QSize& own, const QSize& screen);

// Dialogs opened over a window: owner is that window's frame on the screen,
// own the dialog's size. Halves are truncated.
// Centred over the owner and 10 pixels right; at the owner's left edge plus
// 10 when the centred dialog would pass the screen's right edge, at its top
// when it would pass the bottom.
QPoint DialogCentredOver(const QRect& owner, const QSize& own, const QSize& screen);
// Centred over the owner and 15 pixels right, 120 below its top; at its left
// edge plus 15, or its top, when that would leave the screen.
QPoint DialogBelowOwnerTop(const QRect& owner, const QSize& own, const QSize& screen);
// How much a dialog width pixels wide must grow so its first label, ending at
// labelRight, keeps 25 pixels to the right edge; 0 when it fits.
int WidthFitIncrease(int width, int labelRight);

// The main window's first placement on a screen this many pixels wide: 50,50
// with 690 x 640, or 440 x 400 on a screen of 800 pixels or less.
QRect DefaultMainPlacement(int screenWidth);

// A dialog opened beside a button: 25 pixels left of and 45 above the
// button's point on the screen.
QPoint DialogAtButton(QPoint buttonOnScreen);

// Top-left corner that brings a window whose frame is frame inside area,
// moved no further than needed; a window larger than the area keeps its
// top-left corner (its title and first controls) inside.
QPoint InsideArea(const QRect& frame, const QRect& area);
// Moves a top-level window inside the available area of the screen it is on
// (the primary screen when it is on none).
void KeepInsideScreen(QWidget& window);

// Watches the whole application: every dialog, however its own rule placed
// it, is moved inside the screen when it shows.
class TScreenKeeper final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
