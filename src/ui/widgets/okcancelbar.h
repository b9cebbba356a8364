// The OK/Cancel bar every dialog embeds (as Frame11): two buttons sized to
// their translated captions, Cancel placed right of OK.
#pragma once

#include <QPushButton>
#include <QWidget>

class TFrame1 : public QWidget {
  Q_OBJECT
 public:
  explicit TFrame1(QWidget* parent = nullptr);
  QPushButton* CustomAdvGlowButton1 = nullptr;  // OK
  QPushButton* CustomAdvGlowButton2 = nullptr;  // Cancel
  // Reloads the captions and sizes the buttons to them.
  void UpdateStrings();
  // Only the first button (windows that just close): it sits in the middle.
  void ShowOkOnly();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool okOnly_ = false;
};
