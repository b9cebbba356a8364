// The bar of notification buttons at the main window's left: one large
// button per stored emergency notification. A selected (checked) button is
// the notification this window believes active.
#pragma once

#include <QIcon>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QVBoxLayout;
class TReplyReader;

// One entry of the LISTNOTIFICATIONS reply (attributes by position: id,
// name, icon, confirm).
struct TNotificationButtonRec {
  std::string id;
  std::string name;
  std::string icon;
  bool confirm = false;
  bool operator==(const TNotificationButtonRec&) const = default;
};

// The entries of a reply that matches the request; nullopt when it does not
// (the bar then stays as it was) or when its count cannot be read.
std::optional<std::vector<TNotificationButtonRec>> ReadNotificationButtons(const TReplyReader& reply);

// Where a button's icon file is: a name with a folder in it is used as it is,
// a bare name is taken from the notificationicons folder of the program.
std::string NotificationIconPath(const std::string& icon, const std::string& appDir);

class TNotificationBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kItemHeight = 80;
  static constexpr int kIconSize = 64;

  explicit TNotificationBar(QWidget* parent = nullptr);

  void Clear();
  // Adds a button; a null icon shows the placeholder.
  QToolButton* AddItem(const QString& caption, const QIcon& icon, bool confirm);
  std::vector<QToolButton*> Items() const { return items_; }
  QToolButton* Find(const QString& caption) const;  // the first with this caption
  QToolButton* Selected() const;                    // the first selected
  // Sets the selection without it counting as a click.
  void SetSelected(QToolButton* item, bool selected);
  void DeselectAll();
  void SetGradient(bool gradient);
  bool Gradient() const { return gradient_; }
  static bool NeedsConfirm(const QToolButton* item);

 signals:
  // The operator pressed a button (mouse, keyboard or assistive tool); its
  // selection is as it was before.
  void itemClicked(QToolButton* item);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* layout_ = nullptr;
  std::vector<QToolButton*> items_;
  bool gradient_ = true;
  // The window's own selection changes are no clicks.
  bool settingSelection_ = false;
};
