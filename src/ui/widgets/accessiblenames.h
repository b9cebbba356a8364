// What an assistive tool hears a field called: its caption. A label names
// the field it is the buddy of (Qt reads the label's text each time it is
// asked, so a change of language carries over); a field with no label of its
// own is named after the choice or title that captions it.
#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;
class QWidget;

// Makes each label that stands right before a field in a row of the same
// layout (a form's row, a grid's next column, a box layout's next item, so
// also right above it in a column) that field's buddy, unless the label or the field
// has one already (under root; the label and the field must share their
// parent, which is where Qt looks for the caption). In a form or a grid,
// the first field of a row of its own (an edit with its Browse button)
// counts as beside the label. Lists and grids are left out: Qt names them only by their own name
// (NameAfter). A check box without a caption of its own counts as a field.
void BuddyCaptions(QWidget& root);

// The text a caption shows, without its shortcut marks: a label's text, a
// button's caption, a group box's title.
QString CaptionText(const QWidget& caption);
// Gives field the caption's text as its own name; run again when the
// caption's text changes.
void NameAfter(QWidget& field, const QWidget& caption);

// The accessible interfaces this program puts in place of Qt's own; install
// with QAccessible::installFactory. A combo box on this platform is named by
// Qt after its current item, so a screen reader heard a day's schedule list
// as "Assembly" rather than "Monday"; here it is named after its caption and
// the item is its value and its text (the text is what reaches a screen
// reader through the desktop's bridge).
QAccessibleInterface* CaptionNamedAccessible(const QString& className, QObject* object);
