// The two dialogs of the PCM Zone Manager: the unit's settings (zone count,
// trunk extension, speakers) and one zone code with its note.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/shownvalues.h"

class TfrmPCMZoneManager;

class TfrmPCMZoneSettings : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmPCMZoneSettings(TfrmPCMZoneManager& window);

  // OK: a count that is not 1 to 99 is refused and the dialog ends with
  // Cancel; otherwise the settings are sent and the dialog ends with OK.
  void Frame11CustomAdvGlowButton1Click();

  QLineEdit* tePCMZoneCount = nullptr;
  QLabel* lblPCMZoneCountRange = nullptr;  // "(1-99)"
  QLineEdit* tePCMTrunkExt = nullptr;
  QCheckBox* chkspeakers = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  TfrmPCMZoneManager& window_;
  // The fields as they showed the settings.
  TShownValues opened_;
};

class TfrmPCMAddZoneCode : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmPCMAddZoneCode(TfrmPCMZoneManager& window);

  bool openadd = true;
  int editrownum = -1;  // edit: the grid row

  // OK: a code that is not digits only is refused; otherwise it goes into
  // the window's grid and the dialog ends with OK.
  void Frame11CustomAdvGlowButton1Click();

  QLineEdit* tePCMZoneCode = nullptr;
  QLineEdit* tePCMZoneCodeNotes = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TfrmPCMZoneManager& window_;
  bool shown_ = false;
};
