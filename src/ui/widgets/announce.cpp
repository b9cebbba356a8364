#include "ui/widgets/announce.h"

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

namespace {

TAccessibleListener gListener = nullptr;

// Sent whether or not a screen reader listens: the bridge drops what no one
// listens to.
void NameChanged(QObject* object, int child = -1) {
  QAccessibleEvent event(object, QAccessible::NameChanged);
  if (child >= 0) event.setChild(child);
  if (gListener)
    gListener(&event);
  else
    QAccessible::updateAccessibility(&event);
}

}  // namespace

void SetAccessibleListener(TAccessibleListener listener) { gListener = listener; }

void SetItemText(QAction& item, const QString& text) {
  item.setText(text);
  for (QObject* shown : item.associatedObjects()) {
    if (auto* menu = qobject_cast<QMenu*>(shown))
      NameChanged(menu, int(menu->actions().indexOf(&item)));
    else if (auto* bar = qobject_cast<QMenuBar*>(shown))
      NameChanged(bar, int(bar->actions().indexOf(&item)));
    else if (qobject_cast<QWidget*>(shown))
      NameChanged(shown);
  }
}

void ShowStatus(QLabel& label, const QString& text) {
  label.setText(text);
  NameChanged(&label);
}
