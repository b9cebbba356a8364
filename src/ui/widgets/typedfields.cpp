#include "ui/widgets/typedfields.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiSubWindow>

#include "ui/services/messageboxes.h"
#include "ui/widgets/focus.h"

bool IsTypedField(const QLineEdit& edit) {
  if (edit.echoMode() != QLineEdit::Normal || edit.isReadOnly() || edit.isHidden()) return false;
  const QWidget* owner = edit.parentWidget();
  return !qobject_cast<const QAbstractSpinBox*>(owner) && !qobject_cast<const QComboBox*>(owner);
}

void TrimTypedFields(QWidget& form) {
  for (QLineEdit* edit : form.findChildren<QLineEdit*>()) {
    if (!IsTypedField(*edit)) continue;
    if (const QString trimmed = edit->text().trimmed(); trimmed != edit->text()) edit->setText(trimmed);
  }
}

QWidget& FormOf(QWidget& control) {
  QWidget* w = &control;
  while (!w->isWindow() && w->parentWidget() && !qobject_cast<QMdiSubWindow*>(w->parentWidget()))
    w = w->parentWidget();
  return *w;
}

bool RefuseBlankName(QWidget* parent, QLineEdit& field, TMessageBoxes& boxes, const QString& warning, QPoint at) {
  // QString::trimmed drops every Unicode white space, U+00A0 among them.
  if (!field.text().trimmed().isEmpty()) return false;
  boxes.Warning(parent, warning, at);
  FocusField(&field);
  return true;
}
