// Tab pages whose hidden tabs no key reaches.
#pragma once

#include <QPointer>
#include <QTabBar>
#include <QTabWidget>

#include <functional>

// A tab strip that steps over hidden tabs as it steps over disabled ones.
// The strip of Debian 12's Qt walks by enabled state alone, so the arrow
// keys (and the wheel) showed a page whose tab was hidden while the strip
// still named the page before it.
class TTabBar : public QTabBar {
  Q_OBJECT
 public:
  explicit TTabBar(QWidget* parent = nullptr);

  // Runs step with every hidden tab disabled for its duration, so that the
  // strip's own way of picking the next tab (direction, wrapping, right to
  // left) passes them by.
  void SkippingHidden(const std::function<void()>& step);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
};

// A tab widget on a TTabBar: Ctrl+Tab and Ctrl+Shift+Tab pass hidden pages
// by too, and a page whose tab is hidden that becomes current some other
// way (a screen reader presses its tab, which Qt still lists to assistive
// tools) gives way at once to the page shown before. Every tab widget of
// the program is one.
class TTabWidget : public QTabWidget {
  Q_OBJECT
 public:
  explicit TTabWidget(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void KeepHiddenPagesHidden(int index);

  TTabBar* bar_;
  QPointer<QWidget> shown_;  // the last current page whose tab showed
};
