// The getting-started window: a few pages of text with links into the help
// file, and a switch that shows or hides the main window's notification bar.
#pragma once

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

#include <string_view>

#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;

class TfrmIntroduction : public QWidget {
  Q_OBJECT
 public:
  static const TTextTable& Texts();
  explicit TfrmIntroduction(TfrmMain& main);
  void UpdateStrings();

  // The pages: 0 start, 1 single zone, 2 multiple zone, 3 phone paging.
  void ShowPage(int page);
  int Page() const;
  // The notification bar switch.
  void Label6Click();
  void ViewHelpFile();

  QStackedWidget* PageControl1 = nullptr;
  QLabel* Label6 = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QLabel* AddLabel(QWidget* page, const char* name, bool link = false);
  void ShowHelpContext(int context);
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
};
