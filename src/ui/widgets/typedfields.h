// Every text a window stores is read alike: the blanks around what the
// operator typed go before it is checked or sent, so ' school.lan ' is the
// same domain as 'school.lan' whichever window or field it was typed in.
#pragma once

#include <QPoint>
#include <QString>

class QLineEdit;
class QString;
class QWidget;
class TMessageBoxes;

// The server's reading of a blank (every Unicode white space: tabs, the
// no-break space U+00A0, U+2000 to U+200A, U+3000, ...), so a field the
// window takes is never refused by the server, nor the other way round.
// QString::trimmed drops exactly these (a test holds it to that); a regular
// expression's \s sees ASCII blanks only.
QString TrimBlanks(const QString& text);
bool HasBlank(const QString& text);

// True for a field whose text is trimmed: a line edit the operator types a
// value into. A password (kept as typed: its blanks are part of it), a
// read-only or hidden field (a key the window keeps as stored), and the
// editors inside spin boxes and combo boxes (their owners read them) are left.
bool IsTypedField(const QLineEdit& edit);

// Drops the surrounding blanks of every typed field in form; a field is set
// only when its text changes.
void TrimTypedFields(QWidget& form);

// The form a control belongs to: its dialog, or the window it shows in the
// main window's area; never the main window around such a window.
QWidget& FormOf(QWidget& control);

// A name field that holds nothing once its blanks go (spaces, a tab, a
// non-breaking space typed alone): warning is shown and the focus goes to
// the field, as the operator must type a name there. True when refused.
bool RefuseBlankName(QWidget* parent, QLineEdit& field, TMessageBoxes& boxes, const QString& warning, QPoint at);
