// The bell editor: one bell added or edited on the first tab, a run of
// bells at an interval added on the second. Both tabs carry the same event
// pages and keep zone and event type in step.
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
#include <QTabWidget>
#include <QTimeEdit>

#include <optional>
#include <string_view>
#include <vector>

#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "ui/schedules/belleventvalues.h"
#include "ui/schedules/digitspinedit.h"
#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/shownvalues.h"
#include "ui/widgets/texts.h"

class TfrmMain;

// The event pages of one tab.
struct TBellEventPages {
  QComboBox* cbSoundType = nullptr;
  QStackedWidget* pages = nullptr;
  // Sound file.
  QLineEdit* teSoundFile = nullptr;
  QPushButton* btnBrowseFile = nullptr;
  QRadioButton* rbPlayFull = nullptr;
  QRadioButton* rbStopAfter = nullptr;
  QLineEdit* teSoundSecs = nullptr;
  // Sequence.
  QComboBox* cbSequence = nullptr;
  // Random file.
  QLineEdit* teDirectory = nullptr;
  QPushButton* btnBrowseFolder = nullptr;
  QRadioButton* rbDirPlayFull = nullptr;  // first tab only
  QRadioButton* rbDirStopAfter = nullptr;
  QLineEdit* teDirSecs = nullptr;
  // Barix command.
  QComboBox* cbBarixCommand = nullptr;
  QStackedWidget* barixPages = nullptr;
  QComboBox* cbRelayNumber = nullptr;       // duration page
  QLineEdit* teDuration = nullptr;
  QComboBox* cbRelayNumber2 = nullptr;      // close / open page
  QLineEdit* teBarixCommandStr = nullptr;
  // USB relay.
  QRadioButton* rbRelayDuration = nullptr;
  QRadioButton* rbRelayClose = nullptr;
  QRadioButton* rbRelayOpen = nullptr;
  TDigitSpinEdit* teRelayDuration = nullptr;  // 1-3600 s
  // Play list.
  QComboBox* cbPlayList = nullptr;
  // Sign messages.
  QLineEdit* teANETDText = nullptr;
  QRadioButton* rbANETDLoopInfinite = nullptr;
  QRadioButton* rbANETDLoopSet = nullptr;
  QLineEdit* teANETDLoopTimes = nullptr;
  QLineEdit* teANETDSpeed = nullptr;
  QLineEdit* teANETDPriority = nullptr;
  QComboBox* cbANETDColor = nullptr;
  QComboBox* cbANETDFont = nullptr;
  QLineEdit* teECText = nullptr;
  QCheckBox* ckECToneAlarm = nullptr;
  QComboBox* cbECColor = nullptr;
  QRadioButton* rbECDuration = nullptr;
  QRadioButton* rbECLeave = nullptr;
  QRadioButton* rbECClear = nullptr;
  QLineEdit* teECDuration = nullptr;
  // STech (first tab only).
  QLineEdit* teSTText = nullptr;
  QComboBox* cbSTSpeed = nullptr;
  QComboBox* cbSTInMode = nullptr;
  QComboBox* cbSTOutMode = nullptr;
  QLineEdit* teSTPause = nullptr;
  QLineEdit* teSTDisplayLife = nullptr;
  QComboBox* cbSTWordWrap = nullptr;
  QComboBox* cbSTFont = nullptr;
  QComboBox* cbSTColor = nullptr;
};

class TfrmAddBell : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAddBell(TfrmMain& main);
  // A bell (or run of bells) was stored while the dialog was open.
  bool SavedBell() const { return savedBell_; }
  void UpdateStrings();

  // Set by the opener before the dialog is shown.
  bool openadd = true;
  QString zonename;
  QString sequencename;  // edit: the Day Scheduler's text for the bell
  QString playlist;
  QString randomfiledir;
  int soundplaysecs = -1;
  int anetdmessageid = -1;
  int emclockmessageid = -1;
  int stechmessageid = -1;
  QString command;  // edit: the relay code of the bell, if any
  TTimeOfDay belltime{8, 0, 0};
  // An edit's bell as the Day Scheduler lists it (texts: the words of its
  // rows): sets the values above, and lets OK read the bell again.
  void TakeBell(const TScheduleItemRecord& bell, const TBellRowTexts& texts);

  // The selected schedule of the Day Scheduler (set at creation).
  QString schedulename;

  void LoadZoneList();
  void LoadSequenceList();
  void LoadSoundTypeList();
  // A zone was chosen on the first tab (multiadd false) or the second.
  void UpdateSoundTypeList(bool multiadd);
  // Saves the first tab's bell; closes after an edit, or after an add when
  // closewindow is set.
  void AddBell(bool closewindow);
  // The second tab's OK.
  void AddBellRange();

  // The event type a tab shows; nullopt when none is selected.
  std::optional<TBellEventType> SelectedType(const TBellEventPages& pages) const;
  void SelectType(TBellEventPages& pages, std::optional<TBellEventType> type);

  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QTimeEdit* dttime = nullptr;
  QComboBox* cbZone = nullptr;
  QTimeEdit* dtStart = nullptr;
  QTimeEdit* dtEnd = nullptr;
  TDigitSpinEdit* teInterval = nullptr;  // 1-720 minutes
  QComboBox* cbZone2 = nullptr;
  TBellEventPages tab1;
  TBellEventPages tab2;
  QLabel* lblNoType = nullptr;
  QPushButton* BitBtn1 = nullptr;  // Add and Continue
  QPushButton* BitBtn5 = nullptr;  // Add and Close
  QPushButton* BitBtn6 = nullptr;  // OK (edit)
  QPushButton* BitBtn2 = nullptr;  // Cancel
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildPages(TBellEventPages& p, QWidget* parent, bool firstTab);
  void FillTypeList(QComboBox* combo, const std::vector<TBellEventType>& types);
  void ShowTypePage(TBellEventPages& p);
  void SyncTypes(bool fromFirst);
  void UpdateEnabling();
  // The button Return presses: the shown tab's save.
  void UpdateDefaultButton();
  // A relay choice made on either tab governs both tabs' duration edits.
  void RelayChoiceMade(QRadioButton* choice, bool checked);
  // Shows why a loaded bell's event cannot be saved as it stands and keeps
  // OK off until a type is chosen.
  void RefuseUnofferedEvent(const QString& why);
  void LoadForEdit();
  // The bell's values into the first tab's fields.
  void FillForEdit();
  // An edit's OK: the bell as stored now, with the fields this operator
  // changed put back (a colleague's change to the others stays). False
  // when its event cannot be saved as it now stands.
  bool RefillFromServer();
  void LoadMessages();
  TBellEventInput Input(const TBellEventPages& p, bool firstTab) const;
  void BrowseFile(TBellEventPages& p, bool firstTab);
  void BrowseFolder(TBellEventPages& p);
  QString ZoneOf(QComboBox* combo) const;
  // The key of the zone a zone list shows; "" while zones are hidden.
  std::string ZoneIdOf(QComboBox* combo) const;
  TXmlAttrs SignAttrs() const;
  void AfterSave(const TTimeOfDay& time, const QString& zone);
  void Warn(const QString& text);
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  bool zonesVisible_ = true;
  bool shown_ = false;
  bool savedBell_ = false;
  bool syncing_ = false;
  bool relaySyncing_ = false;
  // A field, the label or choice whose caption names it, and the hint that
  // gives its range (nullptr when none).
  struct TFieldText {
    QWidget* field;
    QWidget* caption;
    QLabel* hint;
  };
  std::vector<TFieldText> fieldTexts_;
  // A Barix relay's duration stored in tenths of a second that whole
  // seconds cannot show (5.5 s, half a second): kept as stored while the
  // operator leaves the duration field as it was filled; nullopt otherwise.
  std::optional<long long> KeptBarixTenths(const TBellEventInput& in) const;
  // The edited bell's id and the words its row was read with (TakeBell).
  std::string bellId_;
  TBellRowTexts rowTexts_;
  TShownValues filled_;
  std::vector<TZoneRecord> zonelist;
  std::vector<TSequenceRecord> sequencelist;
  QLabel* lblTime_ = nullptr;
  QLabel* lblZone_ = nullptr;
  QLabel* lblZone2_ = nullptr;
};
