#include "ui/widgets/focus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QStackedWidget>
#include <QTabWidget>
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

void FocusField(QWidget* field) {
  if (!field || !field->isEnabled()) return;
  for (QWidget* page = field; page; page = page->parentWidget()) {
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    if (!stack) continue;
    auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
    if (tabs && !tabs->isTabVisible(tabs->indexOf(page))) return;
    if (tabs) tabs->setCurrentWidget(page);
  }
  if (!field->isVisibleTo(field->window())) return;
  field->setFocus(Qt::TabFocusReason);
}

void SetEnabledKeepingFocus(QWidget& control, bool enabled, QWidget& instead) {
  // The window's own focus, which it keeps also while another window is
  // active.
  if (!enabled && control.window()->focusWidget() == &control && instead.isEnabled() &&
      instead.isVisibleTo(instead.window()))
    instead.setFocus(Qt::OtherFocusReason);
  control.setEnabled(enabled);
}

void TabStopOnChosen(QButtonGroup& group) {
  const auto apply = [&group] {
    const QList<QAbstractButton*> choices = group.buttons();
    QAbstractButton* stop = group.checkedButton();
    if (!stop && !choices.isEmpty()) stop = choices.front();
    for (QAbstractButton* b : choices)
      b->setFocusPolicy(b == stop ? Qt::FocusPolicy(b->focusPolicy() | Qt::TabFocus)
                                  : Qt::FocusPolicy(b->focusPolicy() & ~Qt::TabFocus));
  };
  apply();
  QObject::connect(&group, &QButtonGroup::buttonToggled, &group, [apply](QAbstractButton*, bool on) {
    if (on) apply();
  });
}
