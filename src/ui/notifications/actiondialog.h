// Adding or editing one step of a notification's action or post-action
// list: a zone, a command, and the command's page (a sound file, a
// sequence, a Barix command, a pause, a repeat, a relay, or a message for
// the text displays).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/xmlenvelope.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/shownvalues.h"
#include "ui/widgets/texts.h"

class TfrmNotification;

class TfrmAddAction : public QDialog {
  Q_OBJECT
 public:
  // peventid: the step being edited (-1 when adding).
  TfrmAddAction(TfrmNotification& window, bool openadd, bool postmode, const QString& notificationname, int peventid);
  void UpdateStrings();
  // Fills the lists and, when editing, the step's values; false (the reason
  // shown) when the step cannot be read, e.g. another client deleted it.
  bool Load();

  // The labels of the nine step codes in the active language, by code.
  QStringList CommandLabels() const;
  // The code of the command chosen.
  int SelectedCode() const;

  void LoadZoneList();
  void LoadSequenceList();
  void LoadStepList(int curstep);
  void UpdateSoundTypeList();
  void btnBrowseClick();
  void Frame11CustomAdvGlowButton1Click();

  QLabel* lblZone = nullptr;
  QComboBox* cbZone = nullptr;
  QLabel* lblCommand = nullptr;
  QComboBox* cbCommand = nullptr;
  QStackedWidget* PageControl1 = nullptr;
  // Code 0
  QLineEdit* teSoundFile = nullptr;
  QPushButton* btnAddNotification = nullptr;  // Browse...
  QCheckBox* chkWaitSound = nullptr;
  // 1
  QComboBox* cbSequence = nullptr;
  // 2
  QLineEdit* tebarixcommand = nullptr;
  // 3
  QLineEdit* teSleepDuration = nullptr;
  // 4
  QComboBox* cbRepeatStep = nullptr;
  // 5
  QRadioButton* rbSetRelay = nullptr;
  QRadioButton* rbResetRelay = nullptr;
  // 6
  QLineEdit* teANETDText = nullptr;
  QRadioButton* rbANETDLoopInfinite = nullptr;
  QRadioButton* rbANETDLoopSet = nullptr;
  QLineEdit* teANETDLoopTimes = nullptr;
  QLineEdit* teANETDSpeed = nullptr;
  QLineEdit* teANETDPriority = nullptr;
  QComboBox* cbColor = nullptr;
  QComboBox* cbFont = nullptr;
  // 7
  QLineEdit* teectext = nullptr;
  QCheckBox* ckectonealarm = nullptr;
  QComboBox* cbecColor = nullptr;
  QGroupBox* grpecoptions = nullptr;
  QRadioButton* rbecmodur = nullptr;
  QLineEdit* teecduration = nullptr;
  QRadioButton* rbecmoleave = nullptr;
  QRadioButton* rbecmoclear = nullptr;
  // 8
  QLineEdit* testtext = nullptr;
  QComboBox* cbstcolor = nullptr;
  QComboBox* cbstfont = nullptr;
  QComboBox* cbstmode = nullptr;
  QComboBox* cbstoutmode = nullptr;
  QComboBox* cbstspeed = nullptr;
  QLineEdit* testpause = nullptr;
  QLineEdit* testdisplaylife = nullptr;
  QComboBox* cbstwordwrap = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  void BuildPages();
  void ShowPage(int code);
  void SelectCode(int code);
  void FillStep(const TXmlElementView& step);
  // The attributes of the chosen page; nullopt (a warning shown) when a
  // field is refused.
  std::optional<TXmlAttrs> PageAttrs(int code);
  void Warn(std::string_view key);
  QLabel* AddLabel(QWidget* parent, const char* name);

  TfrmNotification& window_;
  TUiTexts texts_;
  bool openadd_;
  bool postmode_;
  QString notificationname_;
  int peventid_;
  // A stored step's code stays offered while it is edited.
  int keepCode_ = -1;
  // The step's fields as read for an edit: OK reads the step again and puts
  // back only what this operator changed, keeping a console's other changes.
  TShownValues filled_;
  void RefillFromServer();
  QList<QLabel*> labels_;
};
