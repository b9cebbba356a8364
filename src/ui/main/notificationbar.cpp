#include "ui/main/notificationbar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>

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

void TNotificationBar::SetItems(const std::vector<TItem>& items) {
  std::vector<QToolButton*> next;
  next.reserve(items.size());
  for (const TItem& item : items) {
    QToolButton* button = FindId(item.id);
    // Two listed under one id would share a button.
    if (!button || std::find(next.begin(), next.end(), button) != next.end()) button = MakeButton();
    Show(*button, item);
    next.push_back(button);
  }
  // The window's own focus, which it keeps while a question is open.
  QWidget* focus = window()->focusWidget();
  for (QToolButton* b : items_)
    if (b == focus && std::find(next.begin(), next.end(), b) == next.end()) MoveFocusFrom(b, next);
  for (QToolButton* b : items_) {
    if (std::find(next.begin(), next.end(), b) != next.end()) continue;
    b->hide();
    layout_->removeWidget(b);
    // The bar may be rebuilt from within a button's own click (the drain
    // runs while its question is open), and the click goes on after that:
    // the buttons go once no click runs.
    if (clicking_ > 0)
      retired_.push_back(b);
    else
      b->deleteLater();
  }
  // The list comes in name order, which a rename changes: the buttons, the
  // Tab order and the order an assistive tool lists them in (the order of
  // the bar's children) follow it.
  for (QToolButton* b : next) layout_->removeWidget(b);
  for (std::size_t i = 0; i < next.size(); ++i) {
    layout_->insertWidget(static_cast<int>(i), next[i]);
    if (i > 0) QWidget::setTabOrder(next[i - 1], next[i]);
    next[i]->raise();
    next[i]->show();
  }
  items_ = std::move(next);
}

void TNotificationBar::MoveFocusFrom(QToolButton* leaving, const std::vector<QToolButton*>& kept) {
  const auto isKept = [&kept](QToolButton* b) { return std::find(kept.begin(), kept.end(), b) != kept.end(); };
  const auto at = std::find(items_.begin(), items_.end(), leaving);
  const std::ptrdiff_t i = at - items_.begin();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(items_.size());
  QWidget* target = nullptr;
  // The one below takes the place of the one gone; else the one above.
  for (std::ptrdiff_t d = 1; !target && d < n; ++d) {
    if (i + d < n && isKept(items_[i + d]))
      target = items_[i + d];
    else if (i - d >= 0 && isKept(items_[i - d]))
      target = items_[i - d];
  }
  if (!target && !kept.empty()) target = kept.front();
  for (QWidget* w = parentWidget(); !target && w; w = w->parentWidget())
    if (w->focusPolicy() != Qt::NoFocus) target = w;
  if (target) target->setFocus(Qt::OtherFocusReason);
}

QToolButton* TNotificationBar::MakeButton() {
  auto* button = new QToolButton(this);
  button->setObjectName(QStringLiteral("NotificationButton"));
  button->setIconSize(QSize(kIconSize, kIconSize));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setCheckable(true);
  // The click decides the selection itself (confirmation, one at a time).
  button->setAutoExclusive(false);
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
    ++clicking_;
    emit itemClicked(button);
    if (--clicking_ > 0) return;
    for (QToolButton* b : retired_) b->deleteLater();
    retired_.clear();
  });
  return button;
}

void TNotificationBar::Show(QToolButton& button, const TItem& item) {
  button.setProperty("NotificationID", item.id);
  // Set only when it changed: a screen reader reads the focused button's
  // new name, and a name set again would be read again.
  if (button.text() != item.caption) {
    button.setText(item.caption);
    button.setToolTip(item.caption);
  }
  QIcon shown = item.icon;
  if (shown.isNull()) {
    // The placeholder at the size of the others.
    QPixmap pm = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kIconSize, kIconSize);
    if (pm.width() < kIconSize) pm = pm.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    shown = QIcon(pm);
  }
  button.setIcon(shown);
  button.setProperty("Tag", item.confirm ? 1 : 0);
}

QToolButton* TNotificationBar::Find(const QString& caption) const {
  for (QToolButton* b : items_)
    if (b->text() == caption) return b;
  return nullptr;
}

QToolButton* TNotificationBar::FindId(const QString& id) const {
  for (QToolButton* b : items_)
    if (IdOf(b) == id) return b;
  return nullptr;
}

QString TNotificationBar::IdOf(const QToolButton* item) {
  return item ? item->property("NotificationID").toString() : QString();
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
