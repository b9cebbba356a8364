/*
 * Builds name-changed events and hands each to one process-wide listener, or to Qt when none is
 * set. The setters change the text before sending, so a listener that asks for the name gets the
 * new one.
 */
#include "ui/widgets/announce.h"

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

namespace {

TAccessibleListener gListener = nullptr;

}  // namespace

// Sent whether or not a screen reader listens: the bridge drops what no one
// listens to.
void TellNameChanged(QObject* object, int child) {
  QAccessibleEvent event(object, QAccessible::NameChanged);
  if (child >= 0) event.setChild(child);
  if (gListener)
    gListener(&event);
  else
    QAccessible::updateAccessibility(&event);
}

void SetAccessibleListener(TAccessibleListener listener) { gListener = listener; }

void SetItemText(QAction& item, const QString& text) {
  item.setText(text);
  for (QObject* shown : item.associatedObjects()) {
    // A menu or bar is told with the item's index among its actions (the third is child 2);
    // another widget, such as a tool button, as a whole.
    if (auto* menu = qobject_cast<QMenu*>(shown))
      TellNameChanged(menu, int(menu->actions().indexOf(&item)));
    else if (auto* bar = qobject_cast<QMenuBar*>(shown))
      TellNameChanged(bar, int(bar->actions().indexOf(&item)));
    else if (qobject_cast<QWidget*>(shown))
      TellNameChanged(shown);
  }
}

void ShowStatus(QLabel& label, const QString& text) {
  label.setText(text);
  TellNameChanged(&label);
}
