// Where the keyboard focus goes when a window opens.
#pragma once

class QWidget;

// The first control of window in Tab order that can take the focus now
// (shown, enabled, taking Tab focus); nullptr when none can.
QWidget* FirstControl(QWidget& window);

// Gives the focus to window's first control unless the focus already lies
// in the window. A window that opens must hold the focus: a key meant for
// it would otherwise press whatever had the focus before, such as an
// emergency notification's button.
void FocusFirstControl(QWidget& window);

// After a warning about field: the focus goes to it (its page shown first
// when it lies on a tab page out of sight), so the operator lands on what
// the warning named, not where the focus stood before. Nothing for nullptr.
void FocusField(QWidget* field);
