// A digits-only edit with up and down arrows. What the operator types stays
// as typed, so that an empty or out-of-range entry reaches the dialog's own
// check and its warning; the arrows and the Up/Down keys step a whole number
// kept within the edit's range.
#pragma once

#include <QAbstractSpinBox>
#include <QString>
#include <QVariant>

class TDigitSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  // What assistive tools read as the edit's range and value.
  Q_PROPERTY(int minimum READ minimum)
  Q_PROPERTY(int maximum READ maximum)
  Q_PROPERTY(QVariant value READ value)

 public:
  TDigitSpinEdit(QWidget* parent, int minimum, int maximum, int maxLength);
  void setText(const QString& text);
  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  // The number typed; none when the text is not one.
  QVariant value() const;

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  // Wide enough for the longest number the edit takes, and its arrows.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  StepEnabled stepEnabled() const override;

 private:
  int minimum_;
  int maximum_;
  int maxLength_;
};
