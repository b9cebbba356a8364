// Adding or editing one notification: its name, whether it is enabled and
// asks before it starts, its SIP code, its button image and the Barionet
// inputs that start it; and the small dialog that picks one such input.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>

#include "core/xmlenvelope.h"
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <optional>
#include <string_view>
#include <vector>

#include "ui/notifications/notificationsteps.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmNotification;

class TfrmAddNotification : public QDialog {
  Q_OBJECT
 public:
  TfrmAddNotification(TfrmNotification& window, bool openadd, const QString& oldname);
  void UpdateStrings();
  // Reads the notification being edited and places the dialog; false (the
  // reason shown) when it cannot be edited, e.g. another client deleted it.
  bool Load();

  bool OpenAdd() const { return openadd_; }
  int NotificationId() const { return notificationid_; }
  TBarionetInputs& Inputs() { return inputs_; }
  // The grid shows the inputs again.
  void ShowInputs();
  // Sets the image text and shows its picture; false when it cannot be read.
  bool ShowImage(const QString& image);

  void btnBrowseClick();
  void btnBarixApplyClick();
  void btnEditBarioNetClick();
  void btnDeleteBarioNetClick();
  void Frame11CustomAdvGlowButton1Click();

  QTabWidget* PageControl1 = nullptr;
  QLineEdit* teNotificationName = nullptr;
  QCheckBox* chkEnabled = nullptr;
  QCheckBox* chkConfirm = nullptr;
  QLineEdit* teSIPCode = nullptr;
  QLineEdit* teImage = nullptr;
  QPushButton* btnAddActionPost = nullptr;  // Browse...
  QLabel* Image1 = nullptr;
  QLabel* lblOldName = nullptr;
  QTableWidget* BarixGrid = nullptr;
  QPushButton* btnBarixApply = nullptr;
  QPushButton* btnEditBarioNet = nullptr;
  QPushButton* btnDeleteBarioNet = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  // An image of another folder is copied into the icons folder and named
  // by its bare name there; false (and a box) when that cannot be done.
  bool StoreImageInIconsFolder();

  TfrmNotification& window_;
  TUiTexts texts_;
  bool openadd_;
  int notificationid_ = 0;
  // The fields an edit sends besides the name, as the controls hold them,
  // and as they held them once loaded or stored.
  TXmlAttrs ShownFields() const;
  TXmlAttrs loaded_;
  TBarionetInputs inputs_;
  // The inputs as read or stored last (an edit's OK keeps a console's
  // entries this operator did not touch); unset until they were read.
  std::optional<std::vector<TBarionetInput>> loadedInputs_;
  QList<QLabel*> labels_;
};

class TfrmBarioNetNotification : public QDialog {
  Q_OBJECT
 public:
  // Edit mode names the row of the owner's inputs it changes.
  TfrmBarioNetNotification(TfrmAddNotification& owner, TfrmNotification& window, bool openadd, int row);
  void UpdateStrings();
  void Frame11CustomAdvGlowButton1Click();

  QComboBox* cbBarioNet = nullptr;
  QComboBox* cbInputNumber = nullptr;
  QComboBox* cbaction = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmAddNotification& owner_;
  TfrmNotification& window_;
  TUiTexts texts_;
  bool openadd_;
  int updaterec_;
  QList<QLabel*> labels_;
};
