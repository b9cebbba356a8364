// The zone dialog: adds a zone or renames one, with the SIP code a caller
// dials to page it.
#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <string_view>

#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;
class TfrmZoneManager;

class TfrmAddZone : public QDialog {
  Q_OBJECT
 public:
  TfrmAddZone(TfrmMain& main, TfrmZoneManager& manager);
  void UpdateStrings();

  bool add = true;
  QString zonename;  // edit: the zone's present name
  // edit: the key of the zone the operator chose; empty from a caller that
  // knows none (the zone is then named by zonename alone).
  std::string zoneid;

  // OK: checks the name, stores the zone, refreshes the Zone Manager (and
  // an open Day Scheduler after a rename) and closes.
  void Frame11CustomAdvGlowButton1Click();

  QLabel* Label1 = nullptr;
  QLineEdit* teZoneName = nullptr;
  QWidget* pnlSIPCode = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* teSIPCode = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TfrmZoneManager& manager_;
  TUiTexts texts_;
  bool shown = false;
  // Edit: the zone's SIP code as the server holds it now; nullopt when it
  // cannot be read (a refusal is shown when warn is set).
  std::optional<std::string> StoredSIPCode(bool warn);
  // Edit: the SIP code as the dialog showed it.
  std::string loadedCode_;
};
