/*
 * Disables the hidden tabs around Qt's own key and wheel handling, so that Qt's search for the
 * next tab passes them by.
 */
#include "ui/widgets/tabs.h"

#include <QKeyEvent>

#include <vector>

TTabBar::TTabBar(QWidget* parent) : QTabBar(parent) {}

void TTabBar::SkippingHidden(const std::function<void()>& step) {
  std::vector<int> disabled;
  // The current tab is left out even when hidden, since disabling it would make Qt pick another
  // before step runs. Tabs already disabled are not noted, so they stay disabled afterwards.
  for (int i = 0; i < count(); ++i)
    if (i != currentIndex() && !isTabVisible(i) && isTabEnabled(i)) {
      setTabEnabled(i, false);
      disabled.push_back(i);
    }
  step();
  for (int i : disabled) setTabEnabled(i, true);
}

void TTabBar::keyPressEvent(QKeyEvent* event) {
  SkippingHidden([&] { QTabBar::keyPressEvent(event); });
}

void TTabBar::wheelEvent(QWheelEvent* event) {
  SkippingHidden([&] { QTabBar::wheelEvent(event); });
}

TTabWidget::TTabWidget(QWidget* parent) : QTabWidget(parent), bar_(new TTabBar(this)) {
  setTabBar(bar_);
  connect(this, &QTabWidget::currentChanged, this, &TTabWidget::KeepHiddenPagesHidden);
}

void TTabWidget::KeepHiddenPagesHidden(int index) {
  if (index < 0) return;
  if (isTabVisible(index)) {
    shown_ = widget(index);
    return;
  }
  // A page is looked up again, not kept by number: pages may have been
  // added or taken away since it showed.
  const int back = shown_ ? indexOf(shown_) : -1;
  // This brings the slot in again through currentChanged, now with a visible page, and it ends
  // there.
  if (back >= 0 && isTabVisible(back)) setCurrentIndex(back);
}

void TTabWidget::keyPressEvent(QKeyEvent* event) {
  bar_->SkippingHidden([&] { QTabWidget::keyPressEvent(event); });
}
