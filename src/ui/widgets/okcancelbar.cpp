/*
 * Builds the button bar of the dialogs and lays it out again whenever captions or width change.
 * UpdateStrings does all the sizing: the constructor, a language change and ShowOkOnly run it. The
 * bar closes nothing itself; the form connects to the public buttons, and a click on the first one
 * trims the typed fields beforehand.
 */
#include "ui/widgets/okcancelbar.h"

#include <QStyle>

#include <algorithm>

#include "ui/widgets/placement.h"
#include "ui/widgets/texts.h"
#include "ui/widgets/typedfields.h"

namespace {
const TTextTable kTexts = {{"strcnok", "OK"}, {"strcncancel", "Cancel"}};
constexpr int kButtonWidth = 91;
constexpr int kButtonHeight = 25;
}  // namespace

TFrame1::TFrame1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Frame11"));
  CustomAdvGlowButton1 = new QPushButton(this);
  CustomAdvGlowButton1->setObjectName(QStringLiteral("CustomAdvGlowButton1"));
  CustomAdvGlowButton1->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
  CustomAdvGlowButton1->setDefault(true);
  CustomAdvGlowButton2 = new QPushButton(this);
  CustomAdvGlowButton2->setObjectName(QStringLiteral("CustomAdvGlowButton2"));
  CustomAdvGlowButton2->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TFrame1::UpdateStrings);
  // Connected before the form's own OK handler, so that handler checks and
  // sends the fields as they read without the blanks typed around them.
  connect(CustomAdvGlowButton1, &QPushButton::clicked, this, [this] {
    if (parentWidget()) TrimTypedFields(FormOf(*parentWidget()));
  });
}

void TFrame1::UpdateStrings() {
  const TUiTexts texts("Frame1", kTexts);
  CustomAdvGlowButton1->setText(texts.Text("strcnok"));
  CustomAdvGlowButton2->setText(texts.Text("strcncancel"));
  // Both buttons share one height, 25 pixels or more when the first button's size hint asks for
  // it.
  const int height = std::max(kButtonHeight, CustomAdvGlowButton1->sizeHint().height());
  CustomAdvGlowButton1->setGeometry(70, 6, std::max(kButtonWidth, GetButtonWidth(*CustomAdvGlowButton1)), height);
  CustomAdvGlowButton2->setGeometry(0, 6, std::max(kButtonWidth, GetButtonWidth(*CustomAdvGlowButton2)), height);
  // This places the second button by the first one's caption width, which can be less than its
  // real width of at least 91. With a caption needing 60, it lands at 70 + 60 + 12 = 142, while
  // the first button ends at 161, so the check below moves it to 173.
  PlaceButtonRightOf(*CustomAdvGlowButton1, *CustomAdvGlowButton2, 12);
  if (CustomAdvGlowButton2->x() < CustomAdvGlowButton1->x() + CustomAdvGlowButton1->width() + 12)
    CustomAdvGlowButton2->move(CustomAdvGlowButton1->x() + CustomAdvGlowButton1->width() + 12, 6);
  // Must follow setGeometry, which has just put the button back at 70.
  if (okOnly_) CustomAdvGlowButton1->move((width() - CustomAdvGlowButton1->width()) / 2, 6);
  setMinimumSize(std::max(347, CustomAdvGlowButton2->x() + CustomAdvGlowButton2->width() + 8), height + 11);
}

void TFrame1::ShowOkOnly() {
  okOnly_ = true;
  CustomAdvGlowButton2->hide();
  // Run again so that the remaining button is centred at once, without waiting for a resize.
  UpdateStrings();
}

void TFrame1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (okOnly_) CustomAdvGlowButton1->move((width() - CustomAdvGlowButton1->width()) / 2, 6);
}
