// The operator's window for emergency notifications: the stored
// notifications with Add, Edit, Delete and Settings, and on two tabs the
// selected notification's action steps and post-action steps with buttons to
// add, edit, delete and reorder them. An MDI child of the main window.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

#include "ui/notifications/notificationsteps.h"
#include "ui/widgets/texts.h"

class TfrmAddNotification;
class TfrmMain;

struct TNotificationRecord {
  std::string notificationid;
  std::string notificationname;
};

class TfrmNotification : public QWidget {
  Q_OBJECT
 public:
  // The main window's item that opens this window.
  static const QString& ItemName();
  // Lets the main window's Notifications button open the window.
  static void Register(TfrmMain& main);

  explicit TfrmNotification(TfrmMain& main);
  void UpdateStrings();

  // Refills the list and selects the notification of id, else of name,
  // when it is there (else the first; following the server, none), then
  // both step grids selecting the steps of these event ids (-1: their first
  // rows; a step not there: none).
  void LoadNotificationList(const QString& name, const std::string& id = {}, int step = -1, int postStep = -1,
                            bool follow = false);
  // The list and the chosen notification's steps as the server holds them
  // now, the same notification and steps chosen where they still are.
  void FollowServer();
  // Refills one step grid; selectEventId is the step to select afterwards
  // (-1: the first row; one not listed: none).
  void LoadActionList(const QString& name, int selectEventId, bool postmode);
  // The selected notification's name ("" with none).
  QString SelectedName() const;
  // Its key, as listed ("" with none).
  std::string SelectedId() const;
  // The step selected in a grid; -1 with none.
  int SelectedEventId(bool postmode) const;
  const std::vector<TNotificationRecord>& Notifications() const { return notificationlist_; }
  QTableWidget* Grid(bool postmode) const { return postmode ? PostActionGrid : ActionGrid; }
  // Where the notification dialogs go, for a dialog of this size.
  QPoint DialogPlacement(const QSize& own) const;
  TfrmMain& Main() const { return main_; }

  // The buttons' work.
  void btnAddNotificationClick();
  void btnEditNotificationClick();
  void btnDeleteNotificationClick();
  void btnSettingsClick();
  void AddAction(bool postmode);
  void EditAction(bool postmode);
  void DeleteAction(bool postmode);
  void MoveAction(bool postmode, bool up);

  QLabel* lblNotification = nullptr;
  QComboBox* cbNotification = nullptr;
  QPushButton* btnAddNotification = nullptr;
  QPushButton* btnEditNotification = nullptr;
  QPushButton* btnDeleteNotification = nullptr;
  QPushButton* btnSettings = nullptr;
  QTabWidget* PageControl2 = nullptr;
  QLabel* lblActions = nullptr;
  QLabel* lblPostActions = nullptr;
  QTableWidget* ActionGrid = nullptr;
  QTableWidget* PostActionGrid = nullptr;
  QWidget* Panel9 = nullptr;
  QWidget* Panel10 = nullptr;
  QPushButton* btnAddAction = nullptr;
  QPushButton* btnEditAction = nullptr;
  QPushButton* btnDeleteAction = nullptr;
  QPushButton* btnMove = nullptr;
  QPushButton* btnMoveDown = nullptr;
  QPushButton* btnAddActionPost = nullptr;
  QPushButton* btnEditActionPost = nullptr;
  QPushButton* btnDeleteActionPost = nullptr;
  QPushButton* btnMoveUpPost = nullptr;
  QPushButton* btnMoveDownPost = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Runs the add or edit dialog; after a save the list names the one saved.
  void ShowSavedNotification(TfrmAddNotification& dialog);
  QString Text(std::string_view key) const { return texts_.Text(key); }
  struct TStepButtons {
    QPushButton* add;
    QPushButton* edit;
    QPushButton* del;
    QPushButton* up;
    QPushButton* down;
  };
  TStepButtons Buttons(bool postmode) const;
  void ClearGrid(bool postmode);
  void UpdateStepButtons(bool postmode);
  void UpdateListButtons();
  QPoint MainTopLeft() const;
  QPoint ConfirmPlace() const;
  // Sends a change and shows the server's refusal, first naming what it
  // concerns; true unless refused.
  bool SendRefusalShown(const std::string& request, const QString& concerns = QString());
  // The selected step as the grid shows it: its number and action.
  QString StepShown(bool postmode) const;
  void SizeStepButtons();

  TfrmMain& main_;
  TUiTexts texts_;
  std::vector<TNotificationRecord> notificationlist_;
};
