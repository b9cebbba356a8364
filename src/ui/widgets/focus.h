// Where the keyboard focus goes when a window opens.
#pragma once

#include <vector>

class QButtonGroup;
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

// Enables or disables control. A control that disables itself while it
// holds the focus would hand it to the next control in Tab order, which a
// screen reader then announces as if it were the result, and whose Return
// would act (after the last item moved: the button moving it back). The
// focus goes to instead, where the operator's work goes on.
void SetEnabledKeepingFocus(QWidget& control, bool enabled, QWidget& instead);

// The same for a row of controls switched together (a page's Edit and
// Remove once its list is empty): a focus on one of them goes to the nearest
// control before them in Tab order that stays usable (the row's Add), else
// the nearest after them.
void SetEnabledKeepingFocus(const std::vector<QWidget*>& controls, bool enabled);

// Of a group of exclusive choices, the chosen one is the group's Tab stop
// (the first when none is chosen), now and after every change of choice;
// the arrows move among them. Qt keeps one stop per group, but on the choice
// that last had the focus: Tab landed on the first choice until one was
// focused, and on the old one after a choice made without the focus (a
// screen reader's toggle).
void TabStopOnChosen(QButtonGroup& group);
