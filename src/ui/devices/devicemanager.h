// The device manager: one page per device family in a stack without tabs,
// each with its switch that turns the family on or off in the running
// server, its settings, a grid of its devices and its test buttons. The
// window keeps nothing but each family's last list; every read is a
// DEVICEMANAGER list command and every change a command through the sender.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/xmlenvelope.h"
#include "ui/devices/devicelists.h"
#include "ui/services/uiservices.h"
#include "ui/widgets/shownvalues.h"
#include "ui/widgets/texts.h"

class QDialog;
class QGroupBox;
class QMdiSubWindow;
class TfrmBarixDiscovery;
class TfrmMain;

// Where the device manager's message boxes go on the screen: at the window's
// top-left corner (the main window's corner plus the window's place in it),
// the delete and relay-type questions 5 right and 100 down from it.
QPoint DeviceBoxAt(QPoint mainTopLeft, QPoint windowTopLeft, bool question);

// Windows with zone controls of their own (the schedule windows) implement
// this; the device manager reaches the open ones when the zone controls come
// or go.
class TZoneControlWindow {
 public:
  virtual ~TZoneControlWindow() = default;
  virtual void ShowZoneControls() = 0;
  virtual void HideZoneControls() = 0;
};

// This computer's IPv4 address as the phones reach it (the Cisco
// authentication answerer's address); tests put their own in its place.
using TLocalAddressSource = std::function<std::string()>;
void SetLocalAddressSource(TLocalAddressSource source);

// Makes the add and edit dialogs of the devices by their names with their
// arguments (openadd, the old key ...) in place of the real ones, which come
// from the dialog table; for a name neither knows, a bare dialog with that
// name and the arguments as properties stands in.
using TDeviceDialogFactory = std::function<QDialog*(QWidget* parent, const QString& name, const QVariantMap& args)>;
void SetDeviceDialogFactory(TDeviceDialogFactory factory);

class TfrmDeviceManager : public QWidget {
  Q_OBJECT
 public:
  // The pages, named as their stack pages.
  enum class TPage { SoundCard, MultiCast, SIPExtensions, SIPDestinations, Cisco, Players, PCClients, Barix, PagingStation, USBRelays, Telephone };

  static const TTextTable& Texts();
  TfrmDeviceManager(TfrmMain& main, TUiServices& services, QWidget* parent = nullptr);
  ~TfrmDeviceManager() override;

  void UpdateStrings();
  QString Text(std::string_view key) const;
  // For the add and edit dialogs.
  TfrmMain& MainWindow() const { return main_; }
  TUiServices& Services() const { return services_; }

  // The device-type list's change: the page of the chosen family.
  void cbDeviceTypeChange();
  // Shows a family's page as its list item would, also one the list does
  // not offer.
  void ShowFamilyPage(TPage page);
  bool Loading() const { return loading_; }

  // Zone controls of the main window and the schedule windows.
  void EnableMultiZone();
  void DisableMultiZone();

  // The grid loaders.
  void LoadLocalSIPListGrid(bool onlyIfUpdated);
  void LoadAllowedSIPListGrid(bool onlyIfUpdated);
  void LoadTHSIPListGrid(bool onlyIfUpdated);
  void LoadDestSIPListGrid();
  void LoadMultiCastGrid();
  void LoadCiscoPhoneGrid(bool onlyIfUpdated);
  void LoadPCClientGrid(bool onlyIfUpdated);
  void LoadBarixGrid(bool onlyIfUpdated);
  void LoadCD3OGrid(bool onlyIfUpdated);
  void LoadUSBGrid(bool onlyIfUpdated);
  void LoadDTMFZoneGrid(bool onlyIfUpdated);
  void LoadW2List();
  // The list watcher's tick: the player grid while its page shows.
  // Each tick also brings the family switches up to the settings.
  void tmListWatcherTimer();
  bool ListWatcherRunning() const { return listWatchRunning_; }
  // The family switches brought up to the settings when a console switched
  // a family while the window is open; the page follows as at opening.
  void FollowSwitches();
  // The discovery window the Barix page opened, while it is open.
  TfrmBarixDiscovery* DiscoveryWindow() const;
  void LoadCiscoZoneGrid(bool onlyIfUpdated);
  // A DEVICEMANAGER event of the main window's drain.
  void DeviceEvent(const std::string& method);

  // How often a grid was drawn anew, by its name.
  int Redraws(const QString& grid) const { return redraws_.value(grid); }
  const std::vector<TMultiCastRecord>& MultiCastList() const { return multicastlist_; }

 private:
  QPushButton* Button(QWidget* parent, const char* name, const QString& caption, void (TfrmDeviceManager::*handler)());
  QCheckBox* Check(QWidget* parent, const char* name, void (TfrmDeviceManager::*handler)() = nullptr);
  QLineEdit* Edit(QWidget* parent, const char* name);
  QTableWidget* Grid(QWidget* parent, const char* name, int columns);
  // A button's name and what a click on it does.
  struct TButtonSpec {
    const char* name;
    void (TfrmDeviceManager::*handler)();
  };
  // A group box with a row of buttons over a grid.
  QGroupBox* GridBox(QWidget* parent, const char* name, const char* grid, int columns,
                     std::initializer_list<TButtonSpec> buttons);
  // A group box to try a sound file with: the file's edit and browse button
  // over a row of buttons; stretchFile lets the edit take the spare width.
  QGroupBox* TestBox(QWidget* parent, const char* name, const char* file, TButtonSpec browse,
                     std::initializer_list<TButtonSpec> buttons, bool stretchFile);
  void SetGridTitles();
  QWidget* BuildSoundCardPage();
  QWidget* BuildMultiCastPage();
  QWidget* BuildSIPPage();
  QWidget* BuildSIPDestPage();
  QWidget* BuildCiscoPage();
  QWidget* BuildPlayerPage();
  QWidget* BuildPCClientPage();
  QWidget* BuildBarixPage();
  QWidget* BuildPagingStationPage();
  QWidget* BuildUSBRelayPage();
  QWidget* BuildTelephonePage();
  void FillRelayNumbers(QComboBox* combo, int count);
  // The Barix device of the grid's selected row; warns and answers "" when
  // there is none.
  std::string SelectedBarixAddress(bool warn);
  // Checks the ports and sends the settings; false when refused.
  bool SendPagingStationOptions();
  void ShowAuthenticationServer();
  void FillSoundCards();

  // Requests and replies. Ask: the reply as it comes, for a caller that
  // reads it. Send: a change, whose refusal by the server is shown in its
  // words; false when refused.
  std::string Ask(const std::string& request);
  bool Send(const std::string& request);
  // Sends and shows an error reply; false on one.
  bool SendChecked(std::string_view command, const std::string& request);
  void Warn(const QString& text, bool question = false);
  // A refusal of the page's field: the warning, then the focus on the field
  // it names.
  void WarnAbout(const char* field, const QString& text);
  bool Confirm(const QString& text, bool question);
  // Asks, then has the server remove the grid's selected row (command with
  // the row's first cell as attribute key); false when the operator said no.
  bool RemoveSelected(const char* grid, const char* textKey, bool question, const char* command, const char* key);
  void Browse(QLineEdit* edit, const QString& filter);
  int OpenDialog(const QString& name, const QVariantMap& args);
  // OpenDialog for an add or edit dialog of grid's rows: the row it saved
  // becomes the grid's current row once the grid shows it, and the grid
  // takes the focus, so a screen reader names the row saved. The dialog's
  // key is looked for in keyColumn (a row whose first cell the server
  // assigns is found by another of its cells).
  int OpenDialogFor(const char* grid, const QString& name, const QVariantMap& args, int keyColumn = 0);
  QString Selected(QTableWidget* grid, int column = 0) const;
  void Redrawn(QTableWidget* grid);
  // Makes the row a dialog saved the grid's current one; false while the
  // grid does not show it.
  bool SelectSaved(QTableWidget* grid);
  // The list replies; false leaves the list as it was.
  bool ReadList(std::string_view command, const char* countWarning, TListReply& out);

  // Handlers.
  void chkSoundCardClick();
  void btnSoundCardClick();
  void chkMediaPlayerClick();
  void chkEnableMultipleSoundCardsClick();
  void btnSndBrowseClick();
  void btnSndPlayAudioClick();
  void btnSndStopAudioClick();
  void btnSndStopAllAudioClick();
  void chkMultiCastClick();
  void btnAddMultiCastClick();
  void btnEditMulticastClick();
  void btnDeleteMulticastClick();
  void btnBrowseMulticastClick();
  void btnPlayMultiCastClick();
  void btnStopMultiCastClick();
  void chkEnableSIPClick();
  void btnApplySIPSettingsClick();
  void AdvGlowButton1Click();
  void CustomAdvGlowButton4Click();
  void CustomAdvGlowButton5Click();
  void CustomAdvGlowButton6Click();
  void CustomAdvGlowButton1Click();
  void CustomAdvGlowButton2Click();
  void CustomAdvGlowButton3Click();
  void chkSIPDestinationClick();
  void btnApplySIPDestServerClick();
  void btnAdvancedSIPClick();
  void btnSIPDestAddClick();
  void btnSIPDestEditClick();
  void btnSIPDestDeleteClick();
  void btnSIPDestBrowseClick();
  void btnSIPDestTestClick();
  void AdvGlowButton3Click();
  void chkNetworkAudioClick();
  void btnCD3ORefreshDeviceListClick();
  void AdvStringGrid1RowChange();
  void btnCD3OBrowseClick();
  void btnCD3OPlayAudioClick();
  void btnCD3OStopClick();
  void btnCD3OStopAudioClick();
  void chkPcClientClick();
  void btnPCApplyClick();
  void btnPCBrowseClick();
  void btnPCPlayAudioClick();
  void btnPCStopAudioClick();
  void btnPCRemoveClick();
  void chkBarixClick();
  void chkEnableBarixUDPPingClick();
  void btnBarixApplyClick();
  void btnBarixAdvancedSettingsClick();
  void btnBarixDiscoverClick();
  void btnBarixAddDeviceClick();
  void btnBarixEditDeviceClick();
  void btnBarixRemoveDeviceClick();
  void btnBarixBrowseClick();
  void btnBarixPlayAudioClick();
  void btnBarixStopAudioClick();
  void btnBarixIncreaseVolumeClick();
  void btnBarixDecreaseVolumeClick();
  void cbBarixCommandChange();
  void btnBarixSendTestClick();
  void BarixGridRowChange();
  void btnBarixDeviceApplyClick();
  void chkEnablePagingStationClick();
  void btnPagingStationApplyClick();
  void chkEnableUSBRelayClick();
  void cbRelayTypeChange();
  void SetRelay(bool set);
  void chkEnableMultipleUSBRelaysClick();
  void USBGridRowChange();
  void btnRelayAddClick();
  void btnRelayEditClick();
  void btnRelayDeleteClick();
  void MultipleRelay(bool set);
  void chkEnablePhoneClick();
  void btnPhoneUpdateSettingsClick();
  void DTMFGridRowChange();
  void btnPhoneDeleteZoneClick();
  void btnPhoneBrowseClick();
  void btnDTMFWavClick();
  TXmlAttrs PhoneOptions() const;
  void chkEnableCiscoClick();
  void rbAuthInternalClick();
  void rbAuthExternalClick();
  void btnPhoneAuthenticationClick();
  void btnCiscoPhoneAddClick();
  void btnCiscoPhoneEditClick();
  void btnCiscoPhoneDeleteClick();
  void btnCiscoZoneAddClick();
  void btnCiscoZoneEditClick();
  void btnCiscoZoneDeleteClick();
  void btnCiscoZoneAssignClick();
  void btnCiscoZoneBrowseClick();
  void btnCiscoZoneTestClick();
  void btnCiscoZoneStopTestClick();
  void btnTHSIPAddClick();
  void btnTHSIPEditClick();
  void btnTHSIPDeleteClick();

  template <class T = QWidget>
  T* W(const char* name) const {
    return findChild<T*>(QLatin1String(name));
  }
  void EnableAll(std::initializer_list<const char*> names, bool on);
  // The Apply buttons send a page's group of settings: a field this
  // operator changed since the page showed the settings goes as it reads;
  // any other as the server holds it now, which a console may have changed.
  QString Own(const char* control, const QString& now) const;
  bool OwnChecked(const char* control, bool now) const;
  // After the server took them: the fields show what was stored.
  void ShowStored(const char* control, const QString& value);
  void ShowStored(const char* control, bool checked);

  TfrmMain& main_;
  TUiServices& services_;
  TUiTexts texts_;
  QComboBox* cbDeviceType_ = nullptr;
  QComboBox* cbDevices_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QMap<TPage, QWidget*> pageOf_;
  bool loading_ = true;
  // The page fields as they showed the settings.
  TShownValues opened_;

  std::vector<TMultiCastRecord> multicastlist_;
  std::vector<TLocalSipExtRecord> localsiplist_;
  std::vector<TLocalSipExtRecord> thsiplist_;
  std::vector<std::string> allowedsiplist_;
  std::vector<TSIPDestExtRecord> destsiplist_;
  std::vector<TCiscoPhoneRecord> ciscophonelist_;
  std::vector<TPCClientRecord> pcclientlist_;
  std::vector<TBarixRecord> barixlist_;
  // The Barix device whose values the page shows.
  QString barixShownDevice_;
  std::vector<TUSBRelayRecord> USBlist_;
  std::vector<TDTMFRecord> dtmflist_;
  std::vector<std::pair<int, std::string>> W2seriallist_;
  QTimer* tmListWatcher_ = nullptr;
  bool listWatchRunning_ = false;
  QPointer<QMdiSubWindow> discovery_;
  std::vector<TCiscoZoneRecord> ciscozonelist_;
  QMap<QString, int> redraws_;
  // The row an add or edit dialog saved, to be made its grid's current row.
  struct TSavedRow {
    QString grid;
    QString key;
    int column = 0;
  } saved_;
  QString lastSavedKey_;
};

// Gives the main window the device manager behind its Devices items.
void RegisterDeviceWindows(TfrmMain& main);
// The open device manager, nullptr when it is closed.
TfrmDeviceManager* DeviceManagerWindow(TfrmMain& main);
