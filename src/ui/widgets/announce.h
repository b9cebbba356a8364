// Changes that happen away from the focus, told to assistive tools (screen
// readers) as well as shown.
#pragma once

class QAccessibleEvent;
class QAction;
class QLabel;
class QObject;
class QString;

// Where the change events go: the assistive tools' bridge, unless a
// listener was set (nullptr sets the bridge back).
using TAccessibleListener = void (*)(QAccessibleEvent* event);
void SetAccessibleListener(TAccessibleListener listener);

// Tells listeners that the name of object (of its child number child, when
// 0 or more) changed.
void TellNameChanged(QObject* object, int child = -1);

// Sets the item's text and has every menu or bar that shows it tell its
// listeners the item's new name: a menu sends nothing of its own when an
// item's text changes, so a screen reader kept reading the old one.
void SetItemText(QAction& item, const QString& text);

// Shows text in a status label and tells listeners its name changed, even
// when the text is what it was: an action done twice is reported twice.
void ShowStatus(QLabel& label, const QString& text);
