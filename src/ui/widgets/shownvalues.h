// The values a dialog's controls showed when it opened, to tell at OK which
// ones its operator changed: a value left alone is the server's to keep as
// it is now, which a colleague may have changed meanwhile.
#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <initializer_list>

class QWidget;

class TShownValues {
 public:
  // Takes the value of every edit, check box, radio button, list and number
  // box under root.
  void Remember(const QWidget& root);
  // The control's value differs from the one taken; a control not taken
  // counts as changed.
  bool Changed(const QWidget* control) const;
  // Any of them changed.
  bool AnyChanged(std::initializer_list<const QWidget*> controls) const;
  // Takes the control's value as it is now (after it was stored).
  void Take(const QWidget& control);

  // The controls whose values changed, with their values now.
  QHash<QWidget*, QString> Changes() const;

  // A control's value as text (empty for a kind it does not know).
  static QString ValueOf(const QWidget& control);
  // Gives a control a value ValueOf read (a radio button only its "on").
  static void SetValue(QWidget& control, const QString& value);

  // OK over the record as it is now: fill (the owner's own filling from
  // the server) runs again, and the controls the operator changed since
  // they were taken get their values back. A control left alone thus keeps
  // what a colleague changed meanwhile.
  void RefillKeepingChanges(const std::function<void()>& fill) const;

 private:
  QHash<const QWidget*, QString> values_;
};
