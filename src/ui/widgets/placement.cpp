#include "ui/widgets/placement.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QWidget>

int GetButtonWidth(const QAbstractButton& button) {
  int iconWidth = button.icon().isNull() ? 0 : button.iconSize().width() + 4;
  return ButtonWidthFor(QFontMetrics(button.font()).horizontalAdvance(button.text()) + iconWidth);
}

int GetControlRight(const QWidget& control) { return control.x() + control.width(); }

void PlaceButtonRightOf(const QAbstractButton& first, QAbstractButton& second, int gap) {
  second.move(GetButtonWidth(first) + first.x() + gap, second.y());
}

QPoint CentredOver(const QRect& owner, const QSize& own, const QSize& screen) {
  const int left = owner.left() + owner.width() / 2 - own.width() / 2;
  const int top = owner.top() + owner.height() / 2 - own.height() / 2;
  if (screen.width() < left + 40 || screen.height() < top + 40) return owner.topLeft();
  return {left, top};
}

QRect DefaultMainPlacement(int screenWidth) {
  if (screenWidth > 800) return {50, 50, 690, 640};
  return {50, 50, 440, 400};
}
