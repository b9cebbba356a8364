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

  // One button as the bar shows it; a null icon shows the placeholder.
  struct TItem {
    QString id;  // the notification's id, which a rename keeps
    QString caption;
    QIcon icon;
    bool confirm = false;
  };

  explicit TNotificationBar(QWidget* parent = nullptr);

  // Shows these buttons in this order. A notification still listed keeps
  // its button (renamed, its icon and question brought up to date), so an
  // operator on it stays there; when the focused button goes, the focus
  // moves first to its nearest neighbour left on the bar. Selections are
  // left to the caller.
  void SetItems(const std::vector<TItem>& items);
  std::vector<QToolButton*> Items() const { return items_; }
  QToolButton* Find(const QString& caption) const;  // the first with this caption
  QToolButton* FindId(const QString& id) const;
  static QString IdOf(const QToolButton* item);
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
  QToolButton* MakeButton();
  void Show(QToolButton& button, const TItem& item);
  // Where the focus goes when the focused button is about to go: the
  // nearest button kept, else the first new one, else the bar's area.
  void MoveFocusFrom(QToolButton* leaving, const std::vector<QToolButton*>& kept);

  QVBoxLayout* layout_ = nullptr;
  std::vector<QToolButton*> items_;
  bool gradient_ = true;
  // The window's own selection changes are no clicks.
  bool settingSelection_ = false;
  // Clicks being handed on, and the buttons removed meanwhile.
  int clicking_ = 0;
  std::vector<QToolButton*> retired_;
};
