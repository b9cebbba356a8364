// A label that is one link to follow, as a screen reader should present it.
#pragma once

#include <QLabel>

// Assistive tools see a link (not a label) named by the label's plain text,
// with a press action that follows it as Return or a click does.
class TLinkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLinkLabel(QWidget* parent = nullptr);
};
