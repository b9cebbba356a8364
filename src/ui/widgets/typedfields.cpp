/*
 * Trims blanks from typed text, for single strings and for the line edits of a whole form, and
 * refuses names made of blanks alone.
 */
#include "ui/widgets/typedfields.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiSubWindow>

#include "core/addresstext.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/focus.h"

namespace {

// Every blank lies in the basic plane, so a surrogate is never one.
bool IsBlank(QChar c) { return IsBlankCodePoint(c.unicode()); }

}  // namespace

QString TrimBlanks(const QString& text) {
  // Both ends move inward, so ' a b ' gives first 1 and end 4, hence 'a b'. Text of blanks alone
  // ends with first equal to end, an empty result.
  qsizetype first = 0, end = text.size();
  while (first < end && IsBlank(text[first])) ++first;
  while (end > first && IsBlank(text[end - 1])) --end;
  return text.mid(first, end - first);
}

bool HasBlank(const QString& text) {
  for (const QChar c : text)
    if (IsBlank(c)) return true;
  return false;
}

bool IsTypedField(const QLineEdit& edit) {
  // isHidden tells of the field itself, so a field inside a hidden panel still counts.
  if (edit.echoMode() != QLineEdit::Normal || edit.isReadOnly() || edit.isHidden()) return false;
  const QWidget* owner = edit.parentWidget();
  return !qobject_cast<const QAbstractSpinBox*>(owner) && !qobject_cast<const QComboBox*>(owner);
}

void TrimTypedFields(QWidget& form) {
  for (QLineEdit* edit : form.findChildren<QLineEdit*>()) {
    if (!IsTypedField(*edit)) continue;
    // setText moves the cursor to the end and clears the undo history, so unchanged fields are
    // spared.
    if (const QString trimmed = TrimBlanks(edit->text()); trimmed != edit->text()) edit->setText(trimmed);
  }
}

QWidget& FormOf(QWidget& control) {
  QWidget* w = &control;
  while (!w->isWindow() && w->parentWidget() && !qobject_cast<QMdiSubWindow*>(w->parentWidget()))
    w = w->parentWidget();
  return *w;
}

bool RefuseBlankName(QWidget* parent, QLineEdit& field, TMessageBoxes& boxes, const QString& warning, QPoint at) {
  if (!TrimBlanks(field.text()).isEmpty()) return false;
  boxes.Warning(parent, warning, at);
  FocusField(&field);
  return true;
}
