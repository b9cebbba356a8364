#include "ui/main/notificationbar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include "core/mainfunctions.h"
#include "ui/services/commandsender.h"

std::optional<std::vector<TNotificationButtonRec>> ReadNotificationButtons(const TReplyReader& reply) {
  if (!reply.Matches() || !reply.Count()) return std::nullopt;
  std::vector<TNotificationButtonRec> out;
  for (const TXmlElementView& item : reply.Items()) {
    bool confirm = false;
    TryTextToBool(item.Attr(3), confirm);
    out.push_back({item.Attr(0), item.Attr(1), item.Attr(2), confirm});
  }
  return out;
}

std::string NotificationIconPath(const std::string& icon, const std::string& appDir) {
  if (icon.find('\\') != std::string::npos || icon.find('/') != std::string::npos) return icon;
  return appDir + "notificationicons/" + icon;
}

TNotificationBar::TNotificationBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("InspectorBar1"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(4, 4, 4, 4);
  layout_->setSpacing(4);
  layout_->addStretch(1);
  setAutoFillBackground(true);
  SetGradient(true);
}

void TNotificationBar::Clear() {
  // Deleted once back in the event loop: the bar may be rebuilt from within
  // a button's own click (the drain runs while its question is open), and
  // the button's click goes on after that.
  for (QToolButton* b : items_) {
    b->hide();
    layout_->removeWidget(b);
    b->deleteLater();
  }
  items_.clear();
}

QToolButton* TNotificationBar::AddItem(const QString& caption, const QIcon& icon, bool confirm) {
  auto* button = new QToolButton(this);
  button->setObjectName(QStringLiteral("NotificationButton"));
  button->setText(caption);
  button->setToolTip(caption);
  QIcon shown = icon;
  if (shown.isNull()) {
    // The placeholder at the size of the others.
    QPixmap pm = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kIconSize, kIconSize);
    if (pm.width() < kIconSize) pm = pm.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    shown = QIcon(pm);
  }
  button->setIcon(shown);
  button->setIconSize(QSize(kIconSize, kIconSize));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setCheckable(true);
  // The click decides the selection itself (confirmation, one at a time).
  button->setAutoExclusive(false);
  button->setProperty("Tag", confirm ? 1 : 0);
  button->setMinimumHeight(kItemHeight + fontMetrics().height());
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The focus shows plainly: Space fires the focused button's alert. The
  // thicker borders take from the padding, so the picture stays put.
  button->setStyleSheet(QStringLiteral(
      "QToolButton { border: 1px solid #8090a0; border-radius: 4px; background: #f4f6f8; padding: 3px; }"
      "QToolButton:hover { border: 2px solid #ff0000; background: #fff4b0; padding: 2px; }"
      "QToolButton:focus { border: 4px solid #0b57d0; background: #d6e4ff; padding: 0px; }"
      "QToolButton:checked { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ff3030, stop:1 #800000);"
      " color: white; }"));
  // A mouse click, the keyboard and an assistive tool's press or toggle all
  // flip the button; each is taken back and handed on as one click, since the
  // window sets the selection itself after its checks.
  connect(button, &QToolButton::toggled, this, [this, button](bool checked) {
    if (settingSelection_) return;
    SetSelected(button, !checked);
    emit itemClicked(button);
  });
  layout_->insertWidget(layout_->count() - 1, button);
  items_.push_back(button);
  return button;
}

QToolButton* TNotificationBar::Find(const QString& caption) const {
  for (QToolButton* b : items_)
    if (b->text() == caption) return b;
  return nullptr;
}

QToolButton* TNotificationBar::Selected() const {
  for (QToolButton* b : items_)
    if (b->isChecked()) return b;
  return nullptr;
}

void TNotificationBar::SetSelected(QToolButton* item, bool selected) {
  if (!item) return;
  const bool was = settingSelection_;
  settingSelection_ = true;
  item->setChecked(selected);
  settingSelection_ = was;
}

void TNotificationBar::DeselectAll() {
  for (QToolButton* b : items_) SetSelected(b, false);
}

bool TNotificationBar::NeedsConfirm(const QToolButton* item) { return item && item->property("Tag").toInt() == 1; }

void TNotificationBar::SetGradient(bool gradient) {
  gradient_ = gradient;
  setStyleSheet(gradient ? QStringLiteral("TNotificationBar { background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
                                          " stop:0 #dfe7f1, stop:1 #aebfd6); }")
                         : QStringLiteral("TNotificationBar { background: #dfe7f1; }"));
}

void TNotificationBar::paintEvent(QPaintEvent*) {
  // Style sheets paint a plain QWidget subclass only through PE_Widget.
  QStyleOption option;
  option.initFrom(this);
  QPainter painter(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}
