#include "ui/widgets/focus.h"

#include <QApplication>
#include <QWidget>

QWidget* FirstControl(QWidget& window) {
  for (QWidget* w = window.nextInFocusChain(); w && w != &window; w = w->nextInFocusChain()) {
    if (!window.isAncestorOf(w)) continue;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(&window)) return w;
  }
  return nullptr;
}

void FocusFirstControl(QWidget& window) {
  QWidget* focus = QApplication::focusWidget();
  if (focus && (focus == &window || window.isAncestorOf(focus))) return;
  if (QWidget* first = FirstControl(window))
    first->setFocus(Qt::TabFocusReason);
  else
    window.setFocus(Qt::OtherFocusReason);
}
