/*
 * Places the keyboard focus when a window opens, after a warning, before controls are disabled and
 * within a button group. The searches walk Qt's focus chain, a ring that can also pass through
 * widgets outside the window, so candidates are tested for ancestry, Tab policy, enabled state and
 * visibility. When disabling, the focus is moved first, since Qt picks a successor itself once the
 * holder is disabled.
 */
#include "ui/widgets/focus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QMdiSubWindow>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>

QWidget* FirstControl(QWidget& window) {
  for (QWidget* w = window.nextInFocusChain(); w && w != &window; w = w->nextInFocusChain()) {
    if (!window.isAncestorOf(w)) continue;
    // isVisibleTo asks whether w would show once window does, so this also works before the window
    // is first shown.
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
  // Climbs to the top, so each level of nested tabs is brought forward. A QTabWidget keeps its
  // pages in an inner QStackedWidget, so the stack is the page's parent and the tab widget the
  // stack's.
  for (QWidget* page = field; page; page = page->parentWidget()) {
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    if (!stack) continue;
    auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
    if (tabs && !tabs->isTabVisible(tabs->indexOf(page))) return;
    if (tabs) tabs->setCurrentWidget(page);
  }
  // Pages of a stack without tabs are not switched, so the field may still be out of sight; the
  // focus then stays where it was.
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

namespace {

// The window a control lies in: its own top level, or the MDI child window
// that holds it (the main window holds the others' controls too).
QWidget* OwnWindow(QWidget& control) {
  QWidget* w = &control;
  while (w->parentWidget() && !w->isWindow() && !qobject_cast<QMdiSubWindow*>(w)) w = w->parentWidget();
  return w;
}

}  // namespace

void SetEnabledKeepingFocus(const std::vector<QWidget*>& controls, bool enabled) {
  // The focus may lie on a part inside a control, such as a spin box's edit, and that counts as
  // the control having it.
  const auto inRow = [&controls](const QWidget* w) {
    for (QWidget* c : controls)
      if (c && (c == w || c->isAncestorOf(w))) return true;
    return false;
  };
  QWidget* focus = nullptr;
  for (QWidget* c : controls)
    if (c && !focus && inRow(c->window()->focusWidget()) && c->window()->focusWidget()) focus = c->window()->focusWidget();
  if (!enabled && focus) {
    QWidget* scope = OwnWindow(*focus);
    const auto usable = [&](QWidget* w) {
      // The row is still enabled at this point, so its members have to be ruled out explicitly.
      return !inRow(w) && scope->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
             w->isVisibleTo(scope);
    };
    QWidget* instead = nullptr;
    // With Add, Edit, Remove in Tab order and the focus on Remove, disabling Edit and Remove skips
    // Edit and stops at Add.
    for (QWidget* w = focus->previousInFocusChain(); !instead && w != focus; w = w->previousInFocusChain())
      if (usable(w)) instead = w;
    for (QWidget* w = focus->nextInFocusChain(); !instead && w != focus; w = w->nextInFocusChain())
      if (usable(w)) instead = w;
    if (instead) instead->setFocus(Qt::OtherFocusReason);
  }
  for (QWidget* c : controls)
    if (c) c->setEnabled(enabled);
}

void TabStopOnChosen(QButtonGroup& group) {
  const auto apply = [&group] {
    const QList<QAbstractButton*> choices = group.buttons();
    QAbstractButton* stop = group.checkedButton();
    if (!stop && !choices.isEmpty()) stop = choices.front();
    // Only the Tab bit changes, so a button that takes focus by click still does.
    for (QAbstractButton* b : choices)
      b->setFocusPolicy(b == stop ? Qt::FocusPolicy(b->focusPolicy() | Qt::TabFocus)
                                  : Qt::FocusPolicy(b->focusPolicy() & ~Qt::TabFocus));
  };
  apply();
  // A change of choice toggles the old button off and the new one on; acting on the second alone
  // applies it once, with the new choice in place. A button added later keeps its own policy until
  // then.
  QObject::connect(&group, &QButtonGroup::buttonToggled, &group, [apply](QAbstractButton*, bool on) {
    if (on) apply();
  });
}
