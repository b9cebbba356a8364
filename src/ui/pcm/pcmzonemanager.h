// The PCM Zone Manager: the zone codes of each zone of the PCM paging unit,
// kept on the server, and the two requests that program a zone into the unit
// or reset it there. The grid may hold changes not yet saved; Save Zone's
// enabled state says so, and every way of leaving the zone asks first.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class TfrmMain;

inline const QString kPCMZoneManagerItem = QStringLiteral("PCMZoneManager");

// How long the window waits for UPLOADTOPCM and DEFAULTPCMZONE: the server
// answers once the SIP destination manager took the call, within its own
// bound of 15 s; the rest is room for the command itself.
inline constexpr std::chrono::milliseconds kPCMCommandWait{20000};

// The zone combo's entries for a zone count: "00", "01", ... (count - 1).
QStringList PCMZoneNames(int count);
// Zone codes in the order the grid shows them: by number.
bool PCMCodeLess(const QString& a, const QString& b);
// A zone code the unit can dial: one digit or more, nothing else.
bool IsPCMZoneCode(const QString& code);

class TfrmPCMZoneManager : public QWidget {
  Q_OBJECT
 public:
  static void Register(TfrmMain& main);
  // The open window, or nullptr.
  static TfrmPCMZoneManager* Open(const TfrmMain& main);

  explicit TfrmPCMZoneManager(TfrmMain& main);

  // Loads the stored codes of one zone into the grid.
  void LoadZoneCodeList(const QString& zoneid);
  // Fills the zone combo from PCMZoneCount and loads zone 00.
  void LoadZones();
  // Writes a code and its note into the grid (row -1: a new row) and sorts.
  void PutZoneCode(int row, const QString& code, const QString& note);
  // True when the server stored the grid.
  bool SaveZone();

  void cbZoneChange(int index);
  void btnConfigureClick();
  void btnAddCodeClick();
  void btnEditCodeClick();
  void btnDeleteCodeClick();
  void btnSaveClick() { SaveZone(); }
  void btnUploadClick();
  void btnPrintClick();
  void btnDefaultClick();

  TfrmMain& Main() const { return main_; }
  int lastzoneindex = 0;

  QPushButton* btnConfigure = nullptr;
  QComboBox* cbZone = nullptr;
  QTableWidget* ZoneGrid = nullptr;
  QPushButton* btnAddCode = nullptr;
  QPushButton* btnEditCode = nullptr;
  QPushButton* btnDeleteCode = nullptr;
  QPushButton* btnSave = nullptr;
  QPushButton* btnUpload = nullptr;
  QPushButton* btnPrint = nullptr;
  QPushButton* btnDefault = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // After Add or Edit Code saved: the list is to be stored, and takes the
  // focus on the code saved.
  void CodeSaved();
  void SortGrid();
  void UpdateCodeButtons();
  QString Cell(int row, int column) const;
  // The grid's rows, each as one name: its code and note.
  std::vector<std::string> GridCodes() const;
  // Sends one of the commands that call the unit; false when nothing was
  // taken (an error shown, or no answer in time).
  bool CallUnit(const char* command, const std::string& request, const QString& done);
  QPoint ClientOrigin() const;
  QPoint ErrorAt() const;

  TfrmMain& main_;
  QLabel* lblZone_ = nullptr;
  // The zone's codes as read or stored last: a save sends the zone's codes
  // as stored then with this operator's own changes, keeping a console's.
  std::optional<std::vector<std::string>> loadedCodes_;
};
