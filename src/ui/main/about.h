// The about box: the program's name, its picture and its version.
#pragma once

#include <QDialog>
#include <QLabel>

#include "ui/widgets/okcancelbar.h"

class TfrmMain;

class TfrmAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAbout(TfrmMain& main);
  void UpdateStrings();

  QLabel* lblVersion = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  TfrmMain& main_;
  QLabel* name_ = nullptr;
  QLabel* build_ = nullptr;
};
