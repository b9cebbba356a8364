/*
 * The text in the line edit is the one place the number lives: value(), stepBy() and stepEnabled()
 * parse it afresh each time, so no stored copy can drift from what is shown. validate() judges
 * characters and length, leaving the range to the arrows.
 */
#include "ui/schedules/digitspinedit.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>

TDigitSpinEdit::TDigitSpinEdit(QWidget* parent, int minimum, int maximum, int maxLength)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum), maxLength_(maxLength) {
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  // Nothing typed is corrected behind the operator's back.
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
  setKeyboardTracking(true);
  if (maxLength_ > 0) lineEdit()->setMaxLength(maxLength_);
}

void TDigitSpinEdit::setText(const QString& text) { lineEdit()->setText(text); }

QVariant TDigitSpinEdit::value() const {
  bool ok = false;
  const int n = text().trimmed().toInt(&ok);
  return ok ? QVariant(n) : QVariant();
}

// The sum is taken in long long, so stepping near the int limits cannot overflow before the clamp.
// An entry beyond the range lands on its nearest end: with 0 to 59, 75 stepped down once gives 74,
// clamped to 59.
void TDigitSpinEdit::stepBy(int steps) {
  bool ok = false;
  const long long now = text().trimmed().toLongLong(&ok);
  // An empty edit steps from the range's start.
  const long long next = ok ? now + steps : minimum_;
  setText(QString::number(std::clamp<long long>(next, minimum_, maximum_)));
  lineEdit()->selectAll();
}

QValidator::State TDigitSpinEdit::validate(QString& input, int&) const {
  if (maxLength_ > 0 && input.size() > maxLength_) return QValidator::Invalid;
  // isDigit() also accepts digits of other scripts, hence the limit to 127. Empty input skips the
  // loop and is acceptable.
  for (const QChar c : input)
    if (!c.isDigit() || c.unicode() > 127) return QValidator::Invalid;
  return QValidator::Acceptable;
}

QSize TDigitSpinEdit::sizeHint() const {
  ensurePolished();
  const int digits = std::max<int>(maxLength_, int(QString::number(maximum_).size()));
  // One digit more than the longest number leaves room for the cursor.
  const int width = QFontMetrics(font()).horizontalAdvance(QString(digits + 1, QLatin1Char('0'))) + 4;
  QStyleOptionSpinBox option;
  initStyleOption(&option);
  return style()->sizeFromContents(QStyle::CT_SpinBox, &option, QSize(width, lineEdit()->sizeHint().height()), this);
}

QAbstractSpinBox::StepEnabled TDigitSpinEdit::stepEnabled() const {
  if (!isEnabled() || isReadOnly()) return StepNone;
  bool ok = false;
  const long long now = text().trimmed().toLongLong(&ok);
  // Both arrows stay live without a number, since stepBy() then starts from the minimum.
  if (!ok) return StepUpEnabled | StepDownEnabled;
  StepEnabled out = StepNone;
  if (now < maximum_) out |= StepUpEnabled;
  if (now > minimum_) out |= StepDownEnabled;
  return out;
}
