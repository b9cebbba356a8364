/*
 * Keeps a text snapshot of a dialog's controls and compares it with what they show now. Remember
 * takes the snapshot, Take renews one entry, and Changed and Changes compare through ValueOf, so
 * all kinds of control are handled as strings. RefillKeepingChanges saves the differing values,
 * lets the caller fill the dialog again and writes them back with SetValue. The snapshot is keyed
 * by pointer, and Changes reads through those pointers, so the controls must outlive it.
 */
#include "ui/widgets/shownvalues.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QWidget>

QString TShownValues::ValueOf(const QWidget& control) {
  if (auto* edit = qobject_cast<const QLineEdit*>(&control)) return edit->text();
  // A checkable button reads "1" or "0"; a plain push button always reads empty and so never
  // counts as changed.
  if (auto* button = qobject_cast<const QAbstractButton*>(&control))
    return button->isCheckable() ? QString::number(button->isChecked()) : QString();
  if (auto* combo = qobject_cast<const QComboBox*>(&control)) return combo->currentText();
  if (auto* spin = qobject_cast<const QAbstractSpinBox*>(&control)) return spin->text();
  return {};
}

void TShownValues::Remember(const QWidget& root) {
  values_.clear();
  // The search goes through all levels, so the line edit inside a number box or an editable list
  // gets an entry of its own beside its box.
  for (const QWidget* w : root.findChildren<const QWidget*>())
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractButton*>(w) ||
        qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w))
      values_.insert(w, ValueOf(*w));
}

bool TShownValues::Changed(const QWidget* control) const {
  if (!control) return false;
  const auto it = values_.constFind(control);
  // With "A" taken and "B" shown the answer is true; typing "A" again makes it false.
  return it == values_.constEnd() || it.value() != ValueOf(*control);
}

bool TShownValues::AnyChanged(std::initializer_list<const QWidget*> controls) const {
  for (const QWidget* c : controls)
    if (Changed(c)) return true;
  return false;
}

// Also adds a control that Remember did not see, which from then on no longer counts as changed.
void TShownValues::Take(const QWidget& control) { values_.insert(&control, ValueOf(control)); }

QHash<QWidget*, QString> TShownValues::Changes() const {
  QHash<QWidget*, QString> out;
  for (auto it = values_.constBegin(); it != values_.constEnd(); ++it)
    if (ValueOf(*it.key()) != it.value()) out.insert(const_cast<QWidget*>(it.key()), ValueOf(*it.key()));
  return out;
}

void TShownValues::SetValue(QWidget& control, const QString& value) {
  if (auto* edit = qobject_cast<QLineEdit*>(&control)) {
    edit->setText(value);
  } else if (auto* radio = qobject_cast<QRadioButton*>(&control)) {
    // The one chosen is set; the others of its group follow it.
    if (value == QLatin1String("1")) radio->setChecked(true);
  } else if (auto* button = qobject_cast<QAbstractButton*>(&control)) {
    if (button->isCheckable()) button->setChecked(value == QLatin1String("1"));
  } else if (auto* combo = qobject_cast<QComboBox*>(&control)) {
    // Lists are restored by text, not by index, because a refill may have reordered the entries.
    // If the text is gone, a list that cannot be edited keeps the choice the refill made.
    const int i = combo->findText(value, Qt::MatchExactly);
    if (i >= 0) combo->setCurrentIndex(i);
    else if (combo->isEditable()) combo->setEditText(value);
  } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(&control)) {
    // The box's text is what ValueOf read; the box reads its value from it.
    if (auto* edit = spin->findChild<QLineEdit*>()) {
      edit->setText(value);
      // Makes the box turn the new text into its value now, not only when editing ends.
      spin->interpretText();
    }
  }
}

void TShownValues::RefillKeepingChanges(const std::function<void()>& fill) const {
  // Must come before fill, which overwrites what the operator entered. If they changed "A" to "B"
  // and the server now has "C", fill shows "C" and the loop puts "B" back. The snapshot itself
  // stays as it was taken.
  const QHash<QWidget*, QString> own = Changes();
  fill();
  // Check boxes and edits first, the chosen radio buttons last: a radio's
  // handlers may enable the fields that belong to it.
  for (int pass = 0; pass < 2; ++pass)
    for (auto it = own.constBegin(); it != own.constEnd(); ++it)
      if ((qobject_cast<QRadioButton*>(it.key()) != nullptr) == (pass == 1)) SetValue(*it.key(), it.value());
}
