/*
 * Builds and runs the window in which sound cards, SIP extensions, multicast groups, Cisco phones
 * and further device families are set up, with one stacked page per family. The constructor fills
 * the pages from one settings snapshot while loading_ keeps the switches' signals from acting.
 * Choosing a family, or an event from the server, can send a list command; a good reply replaces
 * the cached list, the grid is filled from that cache, and Redrawn then puts the selection right.
 * A dialog's saved key waits in saved_ until the grid shows its row.
 */
#include "ui/devices/devicemanager.h"

#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstring>
#include <map>
#include <optional>

#include "core/combinedcmdthread.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devices/barixdiscovery.h"
#include "ui/devices/devicemanagerparts.h"
#include "ui/main/mainwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/typedfields.h"

namespace {

// The label in front of the sending side's captions.
const QString kSIPLabel = QStringLiteral("SIP");

// The English texts by key, handed to texts_ under the form's name. Many keys are also the object
// name of the control they caption, which lets UpdateStrings use one string for both lookups;
// renaming a control therefore means renaming its key too. The file filter texts alternate a
// caption and a pattern, separated by "|": "MP3 Audio Files|*.mp3|WAV Audio Files|*.wav" holds two
// filters.
const TTextTable kTexts = {
    {"caption", "Device Manager"},
    {"strcnremoved", "Removed:"},
    {"lblDeviceType", "Sound Device Type:"},
    {"lblDevices", "Sound Device:"},
    {"btnSoundCard", "Apply Sound Card"},
    {"chkEnableMultipleSoundCards", "Enable scheduling to multiple sound cards"},
    {"chkMediaPlayer", "Use default card (for more compatability)"},
    {"strcngname", "Name"},
    {"strcngactive", "Active"},
    {"strcngid", "ID"},
    {"strcngrelays", "Relays"},
    {"strcngserial", "Serial"},
    {"strcngextension", "Extension"},
    {"strcngstatus", "Status"},
    {"strcngipaddress", "IP Address"},
    {"strcngmacaddress", "MAC Address"},
    {"strcngconnected", "Connected"},
    {"strcngdtmf", "DTMF"},
    {"strcngdevice", "Device"},
    {"strcngdestination", "Destination"},
    {"strcngiphostname", "IP/Host Name"},
    {"strcngport", "Port"},
    {"strcngaudio", "Audio"},
    {"strcnplayername", "Player Name"},
    {"strcngchannel", "Channel"},
    {"strcnsipsettings", "Settings"},
    {"strcnsipport", "Server Port:"},
    {"strcnsipiphost", "Server IP/Host Name:"},
    {"strcngmulticastaddress", "Multicast Address"},
    // Sound card page.
    {"chkSoundCard", "Enable Sound Card Audio"},
    {"grpSoundTest", "Test"},
    {"btnSndBrowse", "Browse..."},
    {"btnSndPlayAudio", "Play Audio File"},
    {"btnSndStopAudio", "Stop Audio"},
    {"btnSndStopAllAudio", "Stop All Audio"},
    {"strcnmp3wavfilter", "MP3 Audio Files|*.mp3|WAV Audio Files|*.wav"},
    {"strcnwavfilter", "Wav files (*.wav)|*.WAV"},
    // Multicast page.
    {"chkMultiCast", "Enable Multicast"},
    {"btnAddMultiCast", "Add Address"},
    {"btnEditMulticast", "Edit Address"},
    {"btnDeleteMulticast", "Remove Address"},
    {"btnPlayMultiCast", "Play Audio File"},
    {"btnStopMultiCast", "Stop Audio"},
    {"strcnwentermulticast", "Please enter a multicast address"},
    {"strcnwremovemulticastgroup", "Are you sure you would like to remove the selected multicast group?"},
    // SIP extension page.
    {"chkEnableSIP", "Enable SIP Extensions"},
    {"GroupBox23", "SIP Settings"},
    {"lblSIPServer", "SIP Server/Outbound Proxy:"},
    {"lblSIPServerPort", "SIP Server Port:"},
    {"lblSIPDomain", "Domain:"},
    {"chkSIPUseCompactHeaders", "Use Compact SIP Headers (Jive)"},
    {"chksipallowallext", "Allow All Extensions"},
    {"btnApply", "Apply"},
    {"btnAdvanced", "Advanced Settings..."},
    {"grpLocalExtensions", "Local SIP Extensions"},
    {"grpAllowedExtensions", "Allowed Extensions"},
    {"btnAdd", "Add..."},
    {"btnEdit", "Edit..."},
    {"btnDelete", "Delete"},
    // SIP destination page.
    {"lblSIPDelay", "Seconds To Begin Dialing Before Bell Time:"},
    {"chkSIPDestDontRegister", "Send Invite without Registering as a SIP Extension"},
    {"btnSIPDestTest", "Send Test"},
    {"AdvGlowButton3", "Stop Test"},
    {"teSIPDestFile", "Sound File"},
    {"strcnextensions", "Extensions"},
    {"strcntest", "Test"},
    {"strcndestination", "Destination"},
    // Cisco page.
    {"chkEnableCisco", "Enable Cisco UCM Paging"},
    {"TabSheet18", "Phones"},
    {"TabSheet19", "Groups"},
    {"btnCiscoPhoneAdd", "Add Phone"},
    {"btnCiscoPhoneEdit", "Edit Phone"},
    {"btnCiscoPhoneDelete", "Delete Phone"},
    {"grpAuthentication", "Phone Authentication Mode"},
    {"rbAuthInternal", "Use TollHarbinger Server"},
    {"rbAuthExternal", "Use Seperate Authentication Server"},
    {"lblAuthPort", "Port Number:"},
    {"lblAuthenticationServerTitle", "Set Authentication Server on phones to:"},
    {"btnPhoneAuthentication", "Apply"},
    {"btnCiscoZoneAdd", "Add Group"},
    {"btnCiscoZoneEdit", "Edit Group"},
    {"btnCiscoZoneDelete", "Delete Group"},
    {"btnCiscoZoneAssign", "Assign Phones To Group"},
    {"grpCiscoTest", "Test Group"},
    {"lblCiscoTestFile", "WAV File:"},
    {"btnCiscoZoneTest", "Play File"},
    {"btnCiscoZoneStopTest", "Stop File"},
    {"strcnwinvalidportnumber", "Invalid port number. Port should be a number value."},
    {"strcnwremovephone", "Are you sure you would like to remove the selected phone?"},
    {"strcmwremoveselectedzone", "Are you sure you would like to remove the selected zone?"},
    {"strcnwcreateciscozone", "Please create a Cisco zone"},
    {"strcnwselectciscozone", "Please select a Cisco zone"},
    {"strcnwciscophonecount", "Unable to get Cisco phone count"},
    {"strcnwciscozonecount", "Unable to get Cisco zone count"},
    // Player service page.
    {"chkNetworkAudio", "Enable CD3O Network Audio Devices"},
    {"btnCD3ORefreshDeviceList", "Refresh Device List"},
    {"btnCD3OStopAudio", "Stop Audio On All Devices"},
    {"strcnselecteddevice", "Selected Device:"},
    {"strcnmp3filter", "MP3 files (*.mp3)|*.MP3"},
    {"strcnwselectaudiofile", "Please select an audio file"},
    {"strcnwcd30count", "Unable to get CD3O count.  Verify that CD3O controller software is running on this PC."},
    // PC client page.
    {"chkPcClient", "Enable PC Clients"},
    {"btnPCRemove", "Remove Selected PC Client"},
    {"grpPCSettings", "Settings"},
    {"lblPortNumber", "TCP Port Number:"},
    {"rbClientTCP", "Use TCP For Bells"},
    {"rbClientUDP", "Use UDP For Bells"},
    {"lblUDPPort", "UDP Port Number:"},
    {"lblIntercomUDPPort", "UDP Intercom Port:"},
    {"lblPCClientUDPCommandPort", "UDP Listen Port:"},
    {"chkClientNotifUDP", "Use UDP For Notifications"},
    {"strcnwpcremoveclient", "Are you sure you would like to remove the selected client?"},
    {"strcnwportrange65535", "Invalid port number. Port number should be between 1 and 65535."},
    // Barix page.
    {"chkBarix", "Enable Barix Devices"},
    {"btnBarixAddDevice", "Add Device"},
    {"btnBarixEditDevice", "Edit Device"},
    {"btnBarixRemoveDevice", "Remove Device"},
    {"btnBarixDiscover", "Discover Devices..."},
    {"btnBarixIncreaseVolume", "+ Increase Volume"},
    {"btnBarixDecreaseVolume", "- Decrease Volume"},
    {"grpBarixRelay", "Relay Test"},
    {"lblBarixRelay", "Relay:"},
    {"lblBarixDuration", "Duration:"},
    {"lblBarixDurationRange", "(1-3000 seconds)"},
    {"lblBarixCommandStr", "Command:"},
    {"btnBarixSendTest", "Send Test Command"},
    {"grpBarixSettings", "Barix Settings:"},
    {"rbBarixTCP", "Use TCP"},
    {"rbBarixUDP", "Use UDP"},
    {"lblBarixTCPPort", "TCP Port:"},
    {"lblBarixUDPPort", "UDP Port:"},
    {"lblBarixPagePort", "Live Paging Port (UDP):"},
    {"chkEnableBarixUDPPing", "Send UDP Test For Ping"},
    {"btnBarixAdvancedSettings", "Advanced Settings"},
    {"grpBarixDevice", "Device Settings"},
    {"chkEnableBarioNetMonitor", "Enable BarioNet Notification Monitoring"},
    {"lblBarioNetPort", "BarioNet TCP Status Port:"},
    {"strcnbarixcmd0", "Close Relay For Duration and Open (Normal Bell Ring)"},
    {"strcnbarixcmd1", "Close relay"},
    {"strcnbarixcmd2", "Open relay"},
    {"strcnbarixcmd3", "Custom Command"},
    {"strcnwremoveselecteddevices", "Are you sure you would like to remove the selected devices?"},
    {"strcnwnobarixdevices", "No Barix devices are available"},
    {"strcnwbarixnotfound", "Barix device not found"},
    {"strcnwduration", "Please enter a duration"},
    {"strcnwinvalidduration", "Invalid duration"},
    {"strcnwinvaliddurationrange", "Duration should be between 1 and 300 seconds"},
    {"strcnwentercommand", "Please enter a command"},
    {"strcnwbarixcount", "Unable to get Barix count"},
    // Paging station page.
    {"chkEnablePagingStation", "Enable Paging Station Support"},
    {"lblPagingStationListenPort", "Listening Port (TCP):"},
    {"lblPagingStationUDPPort", "RealTime Audio Port (UDP):"},
    {"chkPGEnableEmergencyNotification", "Enable Emergency Notification in Paging Station Clients"},
    {"btnPagingStationApply", "Apply Settings"},
    {"strcnwinvalidpagingstationlistenport", "Invalid number value for paging station listen port"},
    // USB relay page.
    {"chkEnableUSBRelay", "Enable USB Relay Devices"},
    {"chkEnableMultipleUSBRelays", "Use Multiple Relay Controllers"},
    {"strcn4relaydevice", "4 Relay Device"},
    {"strcn8relaydevice", "8 Relay Device"},
    {"lblRelayType", "Relay Device Type:"},
    {"lblRelayNum", "Relay Number:"},
    {"btnSetRelay", "Set (Close) Relay"},
    {"btnResetRelay", "Reset (Open) Relay"},
    {"btnRelayAdd", "Add..."},
    {"btnRelayEdit", "Edit..."},
    {"btnRelayDelete", "Delete"},
    {"strcnusbrelayzone", "USB Relay"},
    {"strcnwchangerelaytype", "Are you sure you would like to change relay types? Events for relays 4-7 will be removed."},
    {"strcnwswitchmultiplerelays", "Are you sure you want to switch to multiple relay controllers?"},
    {"strcnwswitchsinglerelay", "Are you sure you want to switch to single relay controller support?"},
    {"strcnwinvalidrelaynumber", "Invalid relay number selected"},
    {"strcnwremoveselecteddevice", "Are you sure you would like to remove the selected device?"},
    {"strcnwusbcount", "Unable to get USB relay controller count"},
    // Telephone page.
    {"chkEnablePhone", "Enable Telephone Paging"},
    {"tsPhoneSettings", "Phone Paging Settings"},
    {"tsPhoneZones", "Zone Paging Settings"},
    {"lblW2SerialNumber", "Device Serial Number:"},
    {"chkCallNumber", "Call phone number"},
    {"lblConWaitSecs", "Seconds to wait for connection:"},
    {"lblPlayWavSecs", "Seconds to play WAV file:"},
    {"chkHangUp", "Hang up after call after playing WAV file"},
    {"chkWaitDialtone", "Wait for dial tone"},
    {"btnPhoneUpdateSettings", "Update Settings"},
    {"btnPhoneAddZone", "Add Zone"},
    {"btnPhoneEditZone", "Edit Zone"},
    {"btnPhoneDeleteZone", "Delete Zone"},
    {"btnDTMFWav", "Test..."},
    {"strcnzonename", "Zone Name:"},
    {"strcndtmfdigits", "DTMF Digits:"},
    {"strcnphonenumber", "Phone Number:"},
    {"strcnserialnumber", "Serial Number:"},
    {"strcndefault", "Default"},
    {"strcnwinvalidwaitseconds", "Invalid number of wait seconds"},
    {"strcnwmodemdevices", "No modem devices are available"},
    {"strcnwdtmfcount", "Unable to get DTMF zone count"},
    {"strcnwphoneserialcount", "Unable to get phone serial count"},
    // Warnings and questions.
    {"strcnwinvalidport", "Invalid port number"},
    {"strcnwinvalidportrange", "Invalid port number. Port number should be between 1 and 65536."},
    {"strcnwinvalidsipip", "Invalid SIP server IP/hostname. Can not be blank."},
    {"strcnwinvalidsipdomain", "Invalid domain. A domain can not hold spaces."},
    {"strcnwinvalidsipdomainhost",
     "Invalid domain. A domain is a host name or an IPv4 address: letters, digits, hyphens and dots."},
    {"strcnwinvalidsipdelay", "Invalid SIP delay.  SIP Delay should be a number value."},
    {"strcnwinvalidsipdelayrange", "Invalid SIP delay.  SIP Delay should be between 1 and 20."},
    {"strcnwpleaseentersipdestination", "Please enter a SIP destination"},
    {"strcnwremoveselectedextension", "Are you sure you would like to remove the selected extension?"},
    {"strcnwremovelocalextension", "Are you sure you would like to remove the selected local extension?"},
    {"strcnwremoveallowedextension", "Are you sure you would like to remove the selected allowed extension?"},
    {"strcnwpcclient", "Unable to get PC Client count"},
    {"strcnwsipcount", "Unable to get local SIP extension count"},
    {"strcnwmulticastcount", "Unable to get multicast count"},
};

// Holds the replaceable function that gives this machine's address. The default is the lambda
// itself, not its result, so GetLocalHostIP runs again on every request and a changed address is
// noticed. The static is made on first use and handed out by reference, which is what lets
// SetLocalAddressSource replace it.
TLocalAddressSource& LocalAddress() {
  static TLocalAddressSource source = [] {
    std::string ip;
    GetLocalHostIP(ip);
    return ip;
  };
  return source;
}

// Empty until SetDeviceDialogFactory fills it; OpenDialog tests for that before calling it.
TDeviceDialogFactory& DialogFactory() {
  static TDeviceDialogFactory factory;
  return factory;
}

}  // namespace

using namespace devicemanager;

// The first pair of brackets fetches the stored function, the second calls it. A source set to an
// empty function would make this call throw.
std::string devicemanager::LocalAddressText() { return LocalAddress()(); }

// Adds the window's place inside the main window to the main window's own place, and moves
// questions a little further. With the main window at (100, 50) and this one at (20, 30), a plain
// box goes to (120, 80) and a question to (125, 180).
QPoint DeviceBoxAt(QPoint mainTopLeft, QPoint windowTopLeft, bool question) {
  return mainTopLeft + windowTopLeft + (question ? QPoint(5, 100) : QPoint(0, 0));
}

void SetLocalAddressSource(TLocalAddressSource source) { LocalAddress() = std::move(source); }

void SetDeviceDialogFactory(TDeviceDialogFactory factory) { DialogFactory() = std::move(factory); }

const TTextTable& TfrmDeviceManager::Texts() { return kTexts; }

QString TfrmDeviceManager::Text(std::string_view key) const { return texts_.Text(key); }

// The object name is what the other methods find the button by, so it must be unique in the
// window. With a null handler the button is left unconnected and the caller has to connect it. An
// empty caption is enough for buttons that UpdateStrings names.
QPushButton* TfrmDeviceManager::Button(QWidget* parent, const char* name, const QString& caption,
                                       void (TfrmDeviceManager::*handler)()) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QLatin1String(name));
  if (handler) connect(b, &QPushButton::clicked, this, handler);
  return b;
}

QCheckBox* TfrmDeviceManager::Check(QWidget* parent, const char* name, void (TfrmDeviceManager::*handler)()) {
  auto* c = new QCheckBox(parent);
  c->setObjectName(QLatin1String(name));
  // Toggled, not clicked: a screen reader's or switch device's toggle action
  // changes the box without a click. The window's own settings of a box are
  // silent: made while loading_ is set, or with the box's signals blocked.
  if (handler)
    connect(c, &QCheckBox::toggled, this, [this, handler] {
      // Tested when the signal arrives, not when the box is connected, so the one flag silences
      // the boxes made here for exactly as long as it is set.
      if (!loading_) (this->*handler)();
    });
  return c;
}

QLineEdit* TfrmDeviceManager::Edit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  return e;
}

// Whole rows are selected, one at a time, because Selected reads a cell of the current row. Cells
// cannot be edited in place: a grid shows a list the server sent, and a change made only in the
// cell would be lost at the next fill.
QTableWidget* TfrmDeviceManager::Grid(QWidget* parent, const char* name, int columns) {
  auto* g = new TGrid(0, columns, parent);
  g->setObjectName(QLatin1String(name));
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->verticalHeader()->hide();
  g->horizontalHeader()->setStretchLastSection(true);
  g->horizontalHeader()->setHighlightSections(false);
  // Starts at 0 to agree with a table created without rows.
  g->setProperty("dataRows", 0);
  return g;
}

void TfrmDeviceManager::EnableAll(std::initializer_list<const char*> names, bool on) {
  // A Remove that emptied its list disables itself: the focus goes on to
  // the page's next work, not through the controls after it.
  std::vector<QWidget*> controls;
  // A name without a control is passed over silently, so a misspelt name shows only as a control
  // that never changes state. The group goes to the helper in one call, not control by control, so
  // that the focus can be placed with the whole group in view.
  for (const char* name : names)
    if (QWidget* w = W(name)) controls.push_back(w);
  SetEnabledKeepingFocus(controls, on);
}

// The order of the steps matters. The controls are built first, then captioned, then filled from
// the settings with loading_ set. Only after that is the family list connected, the shown state
// remembered for Own and OwnChecked, and the timer and the event sink started. A control added to
// a page has to be filled before opened_.Remember, or its first filling will count as a change by
// the operator.
TfrmDeviceManager::TfrmDeviceManager(TfrmMain& main, TUiServices& services, QWidget* parent)
    : QWidget(parent), main_(main), services_(services), texts_("frmDeviceManager", kTexts) {
  setObjectName(QStringLiteral("frmDeviceManager"));
  setMinimumSize(500, 375);
  resize(680, 625);

  auto* outer = new QVBoxLayout(this);
  auto* top = new QWidget(this);
  top->setObjectName(QStringLiteral("Panel1"));
  auto* topLayout = new QGridLayout(top);
  topLayout->setContentsMargins(0, 0, 0, 0);
  auto* lblType = new QLabel(top);
  lblType->setObjectName(QStringLiteral("lblDeviceType"));
  cbDeviceType_ = new QComboBox(top);
  cbDeviceType_->setObjectName(QStringLiteral("cbDeviceType"));
  auto* lblDevices = new QLabel(top);
  lblDevices->setObjectName(QStringLiteral("lblDevices"));
  cbDevices_ = new QComboBox(top);
  cbDevices_->setObjectName(QStringLiteral("cbDevices"));
  topLayout->addWidget(lblType, 0, 0);
  topLayout->addWidget(cbDeviceType_, 0, 1);
  topLayout->addWidget(lblDevices, 1, 0);
  topLayout->addWidget(cbDevices_, 1, 1);
  topLayout->addWidget(Button(top, "btnSoundCard", {}, &TfrmDeviceManager::btnSoundCardClick), 1, 2);
  topLayout->addWidget(Check(top, "chkEnableMultipleSoundCards", &TfrmDeviceManager::chkEnableMultipleSoundCardsClick), 2, 1, 1, 2);
  topLayout->addWidget(Check(top, "chkMediaPlayer", &TfrmDeviceManager::chkMediaPlayerClick), 3, 1, 1, 2);
  topLayout->setColumnStretch(1, 1);
  outer->addWidget(top);

  pages_ = new QStackedWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl1"));
  outer->addWidget(pages_, 1);
  // Every page is built up front, including those the family list does not offer, because
  // UpdateStrings and the filling below reach into all of them by name. Pages are shown by pointer
  // through pageOf_, so their order in the stack has no meaning.
  pageOf_[TPage::SoundCard] = BuildSoundCardPage();
  pageOf_[TPage::MultiCast] = BuildMultiCastPage();
  pageOf_[TPage::SIPExtensions] = BuildSIPPage();
  pageOf_[TPage::SIPDestinations] = BuildSIPDestPage();
  pageOf_[TPage::Cisco] = BuildCiscoPage();
  pageOf_[TPage::Players] = BuildPlayerPage();
  pageOf_[TPage::PCClients] = BuildPCClientPage();
  pageOf_[TPage::Barix] = BuildBarixPage();
  pageOf_[TPage::PagingStation] = BuildPagingStationPage();
  pageOf_[TPage::USBRelays] = BuildUSBRelayPage();
  pageOf_[TPage::Telephone] = BuildTelephonePage();
  for (QWidget* page : pageOf_) pages_->addWidget(page);

  // Must follow the page builders: most lookups in it are used without a null check, so a control
  // that does not exist yet would crash here.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmDeviceManager::UpdateStrings);
  BuddyCaptions(*this);
  // A grid is heard by its own name only, which Qt never takes from the
  // title of the group or tab around it.
  const auto nameGrids = [this] {
    // Each pair names a grid and the group box whose title it takes over. The names are copied as
    // text, which is why this has to run again after a change of language.
    for (const auto& [grid, group] : {std::pair{"LocalSIPExtensionGrid", "grpLocalExtensions"},
                                      {"AllowedSipExtensionGrid", "grpAllowedExtensions"},
                                      {"sipdestgrid", "GroupBox26"},
                                      {"THSIPExtensionGrid", "GroupBox24"}})
      NameAfter(*W(grid), *W(group));
    W("MultiCastGrid")->setAccessibleName(Text("strcnmulticastgroups"));
    W("grdCiscoPhone")->setAccessibleName(Text("TabSheet18"));
    W("grdCiscoZone")->setAccessibleName(Text("TabSheet19"));
  };
  nameGrids();
  // Connected after UpdateStrings on purpose. Qt calls slots in the order they were connected, so
  // the group titles are already in the new language when the grids copy them.
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, nameGrids);

  // Creation runs every switch's handler to set its page from the settings;
  // while loading_ is set nothing is sent but the list commands.
  loading_ = true;
  // One copy serves the whole constructor, so the fields agree with each other even if the
  // settings change while the window is being filled.
  const TServerSettings::Values s = gSettings.Snapshot();
  W<QCheckBox>("chkEnableMultipleSoundCards")->setChecked(s.EnableMultipleSoundCards);
  // A family that is switched off is not asked for its list here. The false means the grid is
  // drawn in any case, not only when its rows differ.
  if (s.EnablePCClients) LoadPCClientGrid(false);
  if (s.EnableBarix) LoadBarixGrid(false);
  if (s.EnableMultiCast) LoadMultiCastGrid();
  // Both switches are needed: the grid lists several relay controllers, which exist only in
  // multiple mode.
  if (s.EnableUSBRelayController && s.EnableMultipleUSBRelays) LoadUSBGrid(false);
  if (s.EnableSIP) {
    LoadLocalSIPListGrid(false);
    LoadAllowedSIPListGrid(false);
  }
  if (s.EnableSIPDest) {
    LoadDestSIPListGrid();
    LoadTHSIPListGrid(false);
  }
  W<QCheckBox>("chkMediaPlayer")->setChecked(false);

  W<QCheckBox>("chkSIPUseCompactHeaders")->setChecked(s.SIPUseCompactHeaders);
  W<QCheckBox>("chksipallowallext")->hide();
  W<QLineEdit>("tesipserverip")->setText(Q(s.SIPServerIP));
  W<QLineEdit>("teSIPServerPort")->setText(QString::number(s.SIPServerPort));
  W<QLineEdit>("teSIPDomain")->setText(Q(s.SIPDomain));

  W<QCheckBox>("chkSIPDestination")->setChecked(s.EnableSIPDest);
  // Called by hand because setChecked alone would not do it: it emits toggled only when the value
  // changes, and the connection made in Check drops the signal while loading_ is set. The direct
  // call sets the page up for on and off alike. The same pattern repeats for the switches below.
  chkSIPDestinationClick();
  W<QLineEdit>("teSIPDestServerIP")->setText(Q(s.SIPDestServerIP));
  W<QLineEdit>("teSIPDelay")->setText(QString::number(s.SIPDelay));
  W<QLineEdit>("teSIPDestDomain")->setText(Q(s.SIPDestDomain));
  W<QLineEdit>("teSIPDestPort")->setText(QString::number(s.SIPDestServerPort));
  W<QCheckBox>("chkSIPDestDontRegister")->setChecked(s.SIPDestDontRegister);
  // This group holds THSIPExtensionGrid, the extensions the program registers itself; they play no
  // part when invites are sent without registering.
  W("GroupBox24")->setVisible(!s.SIPDestDontRegister);

  W<QCheckBox>("chkEnableCisco")->setChecked(s.EnableCisco);
  W<QLineEdit>("teAuthPort")->setText(QString::number(s.AuthenticationPort));
  // Any mode other than 0 counts as the separate authentication server.
  if (s.AuthenticationMode != 0) {
    W<QRadioButton>("rbAuthExternal")->setChecked(true);
    rbAuthExternalClick();
  } else {
    W<QRadioButton>("rbAuthInternal")->setChecked(true);
    rbAuthInternalClick();
  }
  // The handler runs only when Cisco paging is on. When it is off, the controls are simply
  // disabled, with the phone and group grids among them, and no list is requested from here.
  if (s.EnableCisco)
    chkEnableCiscoClick();
  else
    EnableAll({"btnCiscoZoneAdd", "btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "teCiscoZoneTestFile",
               "btnCiscoZoneBrowse", "btnCiscoZoneTest", "btnCiscoZoneStopTest", "grdCiscoPhone", "grdCiscoZone",
               "btnCiscoPhoneAdd", "btnCiscoPhoneEdit", "btnCiscoPhoneDelete"},
              false);
  W<QTabWidget>("pgCisco")->setCurrentIndex(0);

  W<QCheckBox>("chkEnableMultipleUSBRelays")->setChecked(s.EnableMultipleUSBRelays);
  {
    auto* type = W<QComboBox>("cbRelayType");
    // Blocked so that showing the stored type is not taken for the operator choosing another one.
    const QSignalBlocker block(type);
    // Only the stored text "8" selects the second entry; anything else, an empty setting included,
    // falls back to the 4 relay device. The list of relay numbers is filled by the same test, so
    // "8" gives index 1 with 8 relays and "4" gives index 0 with 4.
    type->setCurrentIndex(s.USBRelayControllerType == "8" ? 1 : 0);
    FillRelayNumbers(W<QComboBox>("cbRelayNum"), s.USBRelayControllerType == "8" ? 8 : 4);
  }
  W<QCheckBox>("chkEnableUSBRelay")->setChecked(s.EnableUSBRelayController);
  chkEnableUSBRelayClick();
  W<QCheckBox>("chkEnablePhone")->setChecked(s.EnablePhone);
  if (s.EnablePhone) chkEnablePhoneClick();
  else EnableAll({"pgPhone"}, false);
  W<QCheckBox>("chkEnableBarixUDPPing")->setChecked(s.BarixUDPPing);
  W<QCheckBox>("chkMultiCast")->setChecked(s.EnableMultiCast);
  chkMultiCastClick();
  W<QCheckBox>("chkSoundCard")->setChecked(s.EnableSoundCard);
  chkSoundCardClick();
  W<QCheckBox>("chkNetworkAudio")->setChecked(s.EnableNetworkAudio);
  chkNetworkAudioClick();
  W<QCheckBox>("chkPcClient")->setChecked(s.EnablePCClients);
  chkPcClientClick();
  W<QCheckBox>("chkBarix")->setChecked(s.EnableBarix);
  chkBarixClick();
  W<QCheckBox>("chkEnableSIP")->setChecked(s.EnableSIP);
  chkEnableSIPClick();

  W<QRadioButton>(s.BarixUseTCP ? "rbBarixTCP" : "rbBarixUDP")->setChecked(true);
  W<QLineEdit>("teBarixTCPPort")->setText(QString::number(s.BarixTCPPort));
  W<QLineEdit>("teBarixUDPPort")->setText(QString::number(s.BarixUDPPort));
  W<QLineEdit>("teBarixPagePort")->setText(QString::number(s.BarixPagePort));
  W<QLineEdit>("tePCClientUDPCommandPort")->setText(QString::number(s.PCClientUDPCommandPort));
  W<QLineEdit>("txtPortNumber")->setText(QString::number(s.ServerPort));
  W<QLineEdit>("teUDPPort")->setText(QString::number(s.ScheduledAudioUDPPort));
  W<QLineEdit>("teIntercomUDPPort")->setText(QString::number(s.IntercomUDPPort));
  W<QRadioButton>(s.UseTCP ? "rbClientTCP" : "rbClientUDP")->setChecked(true);

  W<QLineEdit>("tePagingStationListenPort")->setText(QString::number(s.PagingStationListenPort));
  W<QLineEdit>("tePagingStationUDPPort")->setText(QString::number(s.PagingStationUDPPort));
  W<QCheckBox>("chkPGEnableEmergencyNotification")->setChecked(s.EnableNotificationOnPagingStation);
  W<QCheckBox>("chkEnablePagingStation")->setChecked(s.EnablePagingStation);
  chkEnablePagingStationClick();
  W<QCheckBox>("chkClientNotifUDP")->setChecked(s.ClientPCNotifUseUDP);

  // The list offers the families an operator sets up here; the others are
  // run by the remote consoles and stay as the settings have them.
  cbDeviceType_->clear();
  for (const char* key : {"strcnsoundcard", "strcnsipextensions", "strcnsipdestinations", "strcnmulticastgroups",
                          "strcnciscoucmphones"})
    cbDeviceType_->addItem(Text(key));
  // Index 2 is the destinations entry in the list above, and it gets the "SIP" prefix here. The
  // result must equal, character for character, the text that cbDeviceTypeChange and
  // ShowFamilyPage build, because the page is found by comparing captions. Adding a family before
  // it means moving this index as well.
  cbDeviceType_->setItemText(2, kSIPLabel + QLatin1Char(' ') + Text("strcndestinations"));
  W("btnSoundCard")->hide();
  W("chkMediaPlayer")->hide();
  cbDeviceType_->setCurrentIndex(0);
  // Called directly because the list's signal is connected only further down; until then setting
  // the index selects no page.
  cbDeviceTypeChange();
  auto* players = W<QTableWidget>("AdvStringGrid1");
  players->setRowCount(0);
  AdvStringGrid1RowChange();
  // Drops an entry that ShowFamilyPage added once the operator moves on to another one. The loop
  // runs from the end so that a removal does not shift the entries still to be checked, and it
  // spares the chosen entry in case that is the added one. Signals are blocked because removals
  // could move the current index and start this handler again.
  connect(cbDeviceType_, &QComboBox::currentIndexChanged, this, [this] {
    const QSignalBlocker block(cbDeviceType_);
    const int chosen = cbDeviceType_->currentIndex();
    for (int i = cbDeviceType_->count() - 1; i >= kListedFamilies; --i)
      if (i != chosen) cbDeviceType_->removeItem(i);
    cbDeviceTypeChange();
  });
  loading_ = false;
  // Takes the filled window as the starting point for Own and OwnChecked. It has to come after the
  // last field is set: a value written later without ShowStored would look like the operator's own
  // input.
  opened_.Remember(*this);

  tmListWatcher_ = new QTimer(this);
  tmListWatcher_->setObjectName(QStringLiteral("tmListWatcher"));
  // One tick a second (1000 ms). The timer is a child of the window and is destroyed with it, so
  // it needs no stop of its own.
  tmListWatcher_->setInterval(1000);
  connect(tmListWatcher_, &QTimer::timeout, this, &TfrmDeviceManager::tmListWatcherTimer);
  tmListWatcher_->start();

  // Set last, so that an event finds the pages, grids and lists ready.
  main_.SetDeviceEventSink([self = QPointer<TfrmDeviceManager>(this)](const std::string& method) {
    if (self) self->DeviceEvent(method);
  });
}

// The main window's sink holds the window by a QPointer, so it outlives it
// harmlessly; the main window may already be going when this one goes.
TfrmDeviceManager::~TfrmDeviceManager() = default;

// Runs once from the constructor and again at each change of language. Where control name and text
// key are the same, one string serves as both; controls that share a caption, such as the browse,
// apply, add, edit and delete buttons, are listed apart with the common key. Most lookups are used
// without a null check, so removing a control from a page means removing its name here too. Only
// captions are touched, not what the operator has entered.
void TfrmDeviceManager::UpdateStrings() {
  setWindowTitle(Text("caption"));
  for (const char* name : {"lblDeviceType", "lblDevices", "lblSIPServer", "lblSIPServerPort", "lblSIPDomain",
                           "lblSIPDestServer", "lblSIPDelay", "lblSIPDestDomain"})
    if (auto* l = W<QLabel>(name)) {
      // The two destination labels have no text of their own and borrow that of the extension
      // page: lblSIPDestDomain, for example, gets the text of lblSIPDomain, "Domain:". strcmp
      // compares the characters; comparing the pointers would not be reliable.
      const char* key = name;
      if (!std::strcmp(name, "lblSIPDestServer")) key = "lblSIPServer";
      if (!std::strcmp(name, "lblSIPDestDomain")) key = "lblSIPDomain";
      l->setText(Text(key));
    }
  if (auto* l = W<QLabel>("Label47")) l->setText(kSIPLabel + QLatin1Char(' ') + Text("strcnsipport"));
  for (const char* name : {"btnSoundCard", "chkEnableMultipleSoundCards", "chkMediaPlayer", "chkSoundCard",
                           "btnSndBrowse", "btnSndPlayAudio", "btnSndStopAudio", "btnSndStopAllAudio", "chkMultiCast",
                           "btnAddMultiCast", "btnEditMulticast", "btnDeleteMulticast", "btnPlayMultiCast",
                           "btnStopMultiCast", "chkEnableSIP", "chkSIPUseCompactHeaders", "chksipallowallext",
                           "chkSIPDestDontRegister", "btnSIPDestTest", "AdvGlowButton3"})
    if (auto* b = W<QAbstractButton>(name)) b->setText(Text(name));
  for (const char* name : {"btnBrowseMulticast", "btnSIPDestBrowse"}) W<QAbstractButton>(name)->setText(Text("btnSndBrowse"));
  for (const char* name : {"btnApplySIPSettings", "btnApplySIPDestServer"}) W<QAbstractButton>(name)->setText(Text("btnApply"));
  for (const char* name : {"AdvGlowButton1", "btnAdvancedSIP"}) W<QAbstractButton>(name)->setText(Text("btnAdvanced"));
  for (const char* name : {"CustomAdvGlowButton4", "CustomAdvGlowButton1", "btnSIPDestAdd", "btnTHSIPAdd"})
    W<QAbstractButton>(name)->setText(Text("btnAdd"));
  for (const char* name : {"CustomAdvGlowButton5", "CustomAdvGlowButton2", "btnSIPDestEdit", "btnTHSIPEdit"})
    W<QAbstractButton>(name)->setText(Text("btnEdit"));
  for (const char* name : {"CustomAdvGlowButton6", "CustomAdvGlowButton3", "btnSIPDestDelete", "btnTHSIPDelete"})
    W<QAbstractButton>(name)->setText(Text("btnDelete"));
  for (const char* name : {"GroupBox23", "grpSoundTest", "grpLocalExtensions", "grpAllowedExtensions"})
    W<QGroupBox>(name)->setTitle(Text(name));
  W<QGroupBox>("grpMultiCastTest")->setTitle(Text("grpSoundTest"));
  // The prefix with its blank, put in front of the translated word. For the destinations this must
  // stay the same composition as the entry in the family list.
  const QString L = kSIPLabel + QLatin1Char(' ');
  W<QAbstractButton>("chkSIPDestination")->setText(Text("strcnenable") + QLatin1Char(' ') + L + Text("strcndestinations"));
  W<QLabel>("Label45")->setText(L + Text("strcndestinations"));
  W<QGroupBox>("GroupBox25")->setTitle(L + Text("strcnsipsettings"));
  W<QGroupBox>("GroupBox26")->setTitle(L + Text("strcndestinations"));
  W<QGroupBox>("GroupBox27")->setTitle(Text("strcntest") + QLatin1Char(' ') + L + Text("strcndestination"));
  // Without a caption of its own a test's file would be named after its group.
  for (const char* name : {"teSIPDestFile", "teSCFileName", "teMultiCastFile"})
    W(name)->setAccessibleName(Text("teSIPDestFile"));
  W<QGroupBox>("GroupBox24")->setTitle(Q(gProgramName) + QLatin1Char(' ') + L + Text("strcnextensions"));
  for (const char* name : {"chkEnableCisco", "btnCiscoPhoneAdd", "btnCiscoPhoneEdit", "btnCiscoPhoneDelete",
                           "rbAuthInternal", "rbAuthExternal", "btnPhoneAuthentication", "btnCiscoZoneAdd",
                           "btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "btnCiscoZoneTest",
                           "btnCiscoZoneStopTest"})
    W<QAbstractButton>(name)->setText(Text(name));
  W<QAbstractButton>("btnCiscoZoneBrowse")->setText(Text("btnSndBrowse"));
  for (const char* name : {"lblAuthPort", "lblAuthenticationServerTitle", "lblCiscoTestFile"})
    W<QLabel>(name)->setText(Text(name));
  for (const char* name : {"grpAuthentication", "grpCiscoTest"}) W<QGroupBox>(name)->setTitle(Text(name));
  auto* tabs = W<QTabWidget>("pgCisco");
  tabs->setTabText(0, Text("TabSheet18"));
  tabs->setTabText(1, Text("TabSheet19"));
  for (const char* name :
       {"chkNetworkAudio", "btnCD3ORefreshDeviceList", "btnCD3OStopAudio", "chkPcClient", "btnPCRemove", "rbClientTCP",
        "rbClientUDP", "chkClientNotifUDP", "chkBarix", "btnBarixAddDevice", "btnBarixEditDevice",
        "btnBarixRemoveDevice", "btnBarixDiscover", "btnBarixIncreaseVolume", "btnBarixDecreaseVolume",
        "btnBarixSendTest", "rbBarixTCP", "rbBarixUDP", "chkEnableBarixUDPPing", "btnBarixAdvancedSettings",
        "chkEnableBarioNetMonitor", "chkEnablePagingStation", "chkPGEnableEmergencyNotification",
        "btnPagingStationApply"})
    W<QAbstractButton>(name)->setText(Text(name));
  for (const char* name : {"btnCD3OBrowse", "btnPCBrowse", "btnBarixBrowse"}) W<QAbstractButton>(name)->setText(Text("btnSndBrowse"));
  for (const char* name : {"btnCD3OPlayAudio", "btnPCPlayAudio", "btnBarixPlayAudio"})
    W<QAbstractButton>(name)->setText(Text("btnSndPlayAudio"));
  for (const char* name : {"btnCD3OStop", "btnPCStopAudio", "btnBarixStopAudio"})
    W<QAbstractButton>(name)->setText(Text("btnSndStopAudio"));
  for (const char* name : {"btnPCApply", "btnBarixApply", "btnBarixDeviceApply"}) W<QAbstractButton>(name)->setText(Text("btnApply"));
  for (const char* name : {"lblPortNumber", "lblUDPPort", "lblIntercomUDPPort", "lblPCClientUDPCommandPort",
                           "lblBarixRelay", "lblBarixDuration", "lblBarixDurationRange", "lblBarixCommandStr",
                           "lblBarixTCPPort", "lblBarixUDPPort", "lblBarixPagePort", "lblBarioNetPort",
                           "lblPagingStationListenPort", "lblPagingStationUDPPort"})
    W<QLabel>(name)->setText(Text(name));
  W<QLabel>("lblBarixRelay2")->setText(Text("lblBarixRelay"));
  for (const char* name : {"chkEnableUSBRelay", "chkEnableMultipleUSBRelays", "btnSetRelay", "btnResetRelay",
                           "btnRelayAdd", "btnRelayEdit", "btnRelayDelete", "chkEnablePhone", "chkCallNumber",
                           "chkHangUp", "chkWaitDialtone", "btnPhoneUpdateSettings", "btnPhoneAddZone",
                           "btnPhoneEditZone", "btnPhoneDeleteZone", "btnDTMFWav"})
    W<QAbstractButton>(name)->setText(Text(name));
  W<QAbstractButton>("btnRelaySet")->setText(Text("btnSetRelay"));
  W<QAbstractButton>("btnRelayReset")->setText(Text("btnResetRelay"));
  W<QAbstractButton>("btnPhoneBrowse")->setText(Text("btnSndBrowse"));
  for (const char* name : {"lblRelayType", "lblRelayNum", "lblW2SerialNumber", "lblConWaitSecs", "lblPlayWavSecs"})
    W<QLabel>(name)->setText(Text(name));
  W<QLabel>("lblRelayNum2")->setText(Text("lblRelayNum"));
  {
    auto* type = W<QComboBox>("cbRelayType");
    // Position 0 is the 4 relay device and position 1 the 8 relay device, as the constructor
    // assumes when it sets the index. The texts are replaced in place, so the choice survives, and
    // the signals are blocked so that a translation is not taken for a change of relay type.
    const QSignalBlocker block(type);
    type->setItemText(0, Text("strcn4relaydevice"));
    type->setItemText(1, Text("strcn8relaydevice"));
  }
  W<QTabWidget>("pgPhone")->setTabText(0, Text("tsPhoneSettings"));
  W<QTabWidget>("pgPhone")->setTabText(1, Text("tsPhoneZones"));
  // strcmp gives 0 for equal texts, so the condition holds only for a name that differs from all
  // three test groups. Those three take the shared "Test" title; the others are titled by their
  // own name.
  for (const char* name : {"grpPCSettings", "grpBarixRelay", "grpBarixSettings", "grpBarixDevice", "grpPCTest", "grpBarixTest", "grpCD3OTest"})
    W<QGroupBox>(name)->setTitle(Text(std::strcmp(name, "grpPCTest") && std::strcmp(name, "grpBarixTest") && std::strcmp(name, "grpCD3OTest") ? name : "grpSoundTest"));
  auto* picker = W<QComboBox>("cbBarixCommand");
  // Read before clear(), which would lose it. On the first run the box is empty and the index is
  // -1, which becomes 0; later a chosen "Open relay" at index 2 is index 2 again in the new
  // language. The order of the keys must stay fixed for that to hold.
  const int chosen = picker->currentIndex();
  {
    const QSignalBlocker block(picker);
    picker->clear();
    for (const char* key : {"strcnbarixcmd0", "strcnbarixcmd1", "strcnbarixcmd2", "strcnbarixcmd3"}) picker->addItem(Text(key));
    picker->setCurrentIndex(chosen < 0 ? 0 : chosen);
  }
  SetGridTitles();
}

// The keys stand in column order and have to match the order in which the loaders put their cells
// into a row. An empty key gives a blank heading, as for the multicast ID in the last column of
// MultiCastGrid.
void TfrmDeviceManager::SetGridTitles() {
  auto titles = [this](const char* grid, std::initializer_list<const char*> keys) {
    // *k is the first character, so an empty key is recognised without a lookup.
    QStringList t;
    for (const char* k : keys) t << (*k ? Text(k) : QString());
    W<QTableWidget>(grid)->setHorizontalHeaderLabels(t);
  };
  titles("MultiCastGrid", {"strcngname", "strcngipaddress", "strcngchannel", ""});
  titles("LocalSIPExtensionGrid", {"strcngextension", "strcngstatus"});
  titles("AllowedSipExtensionGrid", {"strcngextension"});
  titles("sipdestgrid", {"strcngextension", "strcngname"});
  titles("THSIPExtensionGrid", {"strcngextension", "strcngstatus"});
  titles("AdvStringGrid1", {"strcnplayername", "strcngstatus"});
  titles("PCClientGrid", {"strcngname", "strcngactive"});
  titles("BarixGrid", {"strcngname", "strcngactive", "", ""});
  titles("USBGrid", {"strcngid", "strcngrelays", "strcngserial"});
  titles("DTMFGrid", {"strcngname", "strcngdtmf", "strcnphonenumber", "strcnserialnumber"});
  titles("grdCiscoPhone", {"strcngname", "strcngextension", "strcngiphostname"});
  titles("grdCiscoZone", {"strcngname", "strcngmulticastaddress", "strcngport"});
}

// ---- page selection ----

void TfrmDeviceManager::FillSoundCards() {
  // The cards are enumerated anew each time the page is chosen, so the list follows devices that
  // were plugged in or removed while the window was open.
  cbDevices_->clear();
  EnumerateSoundDevices();
  const std::vector<TNewACAudioDevice> devices = SoundDevices.Get();
  for (const TNewACAudioDevice& d : devices) cbDevices_->addItem(Q(d.sounddevicename));
  const TServerSettings::Values s = gSettings.Snapshot();
  // A stored name takes precedence over the stored number, since numbers can shift when cards come
  // and go. If no card has that name, findText gives -1 and nothing is selected, which is better
  // than showing a different card as the chosen one. Without a name the number counts only when it
  // is in range: 3 with two cards also gives no selection.
  if (!s.SoundDeviceName.empty())
    cbDevices_->setCurrentIndex(cbDevices_->findText(Q(s.SoundDeviceName)));
  else
    cbDevices_->setCurrentIndex(s.SoundDevice >= 0 && s.SoundDevice < cbDevices_->count() ? s.SoundDevice : -1);
}

// Shows the page whose caption equals the current entry, and requests lists for several of the
// families. It works from the text, not the index, so entries added by ShowFamilyPage need no
// handling of their own. The sound card page comes first and returns early, because it alone fills
// cbDevices_ with real devices.
void TfrmDeviceManager::cbDeviceTypeChange() {
  const QString item = cbDeviceType_->currentText();
  const TServerSettings::Values s = gSettings.Snapshot();
  if (item == Text("strcnsoundcard")) {
    pages_->setCurrentWidget(pageOf_[TPage::SoundCard]);
    W("btnSoundCard")->show();
    FillSoundCards();
    cbDevices_->setEnabled(true);
    W("chkMediaPlayer")->setVisible(s.UseMediaPlayer);
    W("chkEnableMultipleSoundCards")->hide();
    return;
  }
  // Stays empty when no caption matches. The device box is then cleared and the page shown before
  // remains, without a request to the server.
  std::optional<TPage> page;
  if (item == Text("strcnsipextensions"))
    page = TPage::SIPExtensions;
  else if (item == kSIPLabel + QLatin1Char(' ') + Text("strcndestinations"))
    page = TPage::SIPDestinations;
  else if (item == Text("strcnmulticastgroups"))
    page = TPage::MultiCast;
  else if (item == Text("strcnciscoucmphones"))
    page = TPage::Cisco;
  else if (item == Text("strcncd3onetworkdevices"))
    page = TPage::Players;
  else if (item == Text("strcnclientpcs"))
    page = TPage::PCClients;
  else if (item == Text("strcnbarixnetworkdevices"))
    page = TPage::Barix;
  else if (item == Text("strcnpagingstation"))
    page = TPage::PagingStation;
  else if (item == Text("strcnusbrelaycontroller"))
    page = TPage::USBRelays;
  else if (item == Text("strcntelephonepaging"))
    page = TPage::Telephone;
  for (const char* name : {"chkMediaPlayer", "chkEnableMultipleSoundCards", "btnSoundCard"}) W(name)->hide();
  cbDevices_->clear();
  if (!page) return;
  // For these families the second box holds just the family's own name; the devices themselves are
  // listed on the page.
  cbDevices_->addItem(item);
  cbDevices_->setCurrentIndex(0);
  pages_->setCurrentWidget(pageOf_[*page]);
  // Only families that are switched on are asked for their lists. The true lets a loader leave a
  // grid alone if it already shows the same rows, so coming back to a page does not disturb the
  // selection there.
  if (*page == TPage::SIPExtensions && s.EnableSIP) {
    LoadLocalSIPListGrid(true);
    LoadAllowedSIPListGrid(true);
  } else if (*page == TPage::SIPDestinations && s.EnableSIPDest) {
    LoadTHSIPListGrid(true);
  } else if (*page == TPage::PCClients && s.EnablePCClients) {
    LoadPCClientGrid(true);
  } else if (*page == TPage::Players && s.EnableNetworkAudio) {
    LoadCD3OGrid(true);
  } else if (*page == TPage::Barix && s.EnableBarix) {
    LoadBarixGrid(true);
  }
}

void TfrmDeviceManager::ShowFamilyPage(TPage page) {
  // The pages the list does not offer are shown as their items would be.
  static const std::map<TPage, const char*> kUnlisted = {{TPage::Players, "strcncd3onetworkdevices"},
                                                         {TPage::PCClients, "strcnclientpcs"},
                                                         {TPage::Barix, "strcnbarixnetworkdevices"},
                                                         {TPage::PagingStation, "strcnpagingstation"},
                                                         {TPage::USBRelays, "strcnusbrelaycontroller"},
                                                         {TPage::Telephone, "strcntelephonepaging"}};
  // The entry for such a page is added temporarily. The list is first cut back to its fixed
  // entries, so there is at most one added entry however often this is called, and the new one is
  // last. With the signals blocked, the change handler does not run for each step; the call at the
  // end runs it once, when list and index are right.
  if (const auto unlisted = kUnlisted.find(page); unlisted != kUnlisted.end()) {
    // Its item stays in the list while the page shows, so the list names
    // the page; choosing another item drops it again.
    const QSignalBlocker block(cbDeviceType_);
    while (cbDeviceType_->count() > kListedFamilies) cbDeviceType_->removeItem(cbDeviceType_->count() - 1);
    cbDeviceType_->addItem(Text(unlisted->second));
    cbDeviceType_->setCurrentIndex(cbDeviceType_->count() - 1);
    cbDeviceTypeChange();
    return;
  }
  for (int i = 0; i < cbDeviceType_->count(); ++i) {
    const QString item = cbDeviceType_->itemText(i);
    static const std::map<TPage, const char*> kKeys = {{TPage::SoundCard, "strcnsoundcard"},
                                                       {TPage::MultiCast, "strcnmulticastgroups"},
                                                       {TPage::SIPExtensions, "strcnsipextensions"},
                                                       {TPage::Cisco, "strcnciscoucmphones"}};
    // SIPDestinations is the one listed page without a key here, since its caption is composed
    // with the "SIP" prefix. Anything not found in the map is therefore looked for under that
    // caption, so a new listed page needs its own line in kKeys.
    const auto key = kKeys.find(page);
    const QString want = key != kKeys.end() ? Text(key->second) : kSIPLabel + QLatin1Char(' ') + Text("strcndestinations");
    if (item == want) {
      const QSignalBlocker block(cbDeviceType_);
      // The wanted entry is made current before the added one is removed. The other way round,
      // removing an entry that is current would make the box pick a neighbour first.
      cbDeviceType_->setCurrentIndex(i);
      while (cbDeviceType_->count() > kListedFamilies) cbDeviceType_->removeItem(cbDeviceType_->count() - 1);
      cbDeviceTypeChange();
      return;
    }
  }
  // Reached only when no entry carries the caption. The page is still shown, but the list keeps
  // its old entry and nothing is requested.
  pages_->setCurrentWidget(pageOf_[page]);
}

// ---- zone controls ----

void TfrmDeviceManager::EnableMultiZone() {
  // While the constructor fills the pages this does nothing: opening the window must not change
  // the zone controls of other windows.
  if (loading_) return;
  gZonesVisible = true;
  // The windows concerned are recognised by the TZoneControlWindow interface they implement, not
  // by name; the cast gives null for the others, which are left alone.
  if (QMdiArea* mdi = main_.MdiArea())
    for (QMdiSubWindow* sub : mdi->subWindowList())
      if (auto* w = dynamic_cast<TZoneControlWindow*>(sub->widget())) w->ShowZoneControls();
  // The two menu items are not simply shown: MainZoneItemsVisible has the last word, so they can
  // stay hidden although zones are on.
  const bool show = MainZoneItemsVisible(true);
  for (const char* name : {"dxZones", "ZoneManager1"})
    if (QAction* item = main_.Item(QLatin1String(name))) item->setVisible(show);
}

// The reverse of EnableMultiZone. The menu items are hidden outright here, as there is no
// condition under which they should show without zones.
void TfrmDeviceManager::DisableMultiZone() {
  gZonesVisible = false;
  if (QMdiArea* mdi = main_.MdiArea())
    for (QMdiSubWindow* sub : mdi->subWindowList())
      if (auto* w = dynamic_cast<TZoneControlWindow*>(sub->widget())) w->HideZoneControls();
  for (const char* name : {"dxZones", "ZoneManager1"})
    if (QAction* item = main_.Item(QLatin1String(name))) item->setVisible(false);
}

// ---- the page fields against the settings ----

QString TfrmDeviceManager::Own(const char* control, const QString& now) const {
  // Gives the operator's text if the field was changed since it was last filled, and otherwise the
  // value passed in. If a port field shows 5060 and the setting has since become 5070, an
  // untouched field yields 5070, so applying the page does not put the old number back; if 5080
  // was typed, it yields 5080. An unknown control also yields the value passed in.
  QWidget* w = W(control);
  if (!w || !opened_.Changed(w)) return now;
  const QString typed = TShownValues::ValueOf(*w);
  const auto* edit = qobject_cast<const QLineEdit*>(w);
  // Blanks around the text are dropped only for typed fields. In any other edit they are kept,
  // since there they may be part of the value.
  return edit && IsTypedField(*edit) ? TrimBlanks(typed) : typed;
}

// The same rule for check boxes and radio buttons: the shown state counts only if the operator
// changed it.
bool TfrmDeviceManager::OwnChecked(const char* control, bool now) const {
  auto* b = W<QAbstractButton>(control);
  return b && opened_.Changed(b) ? b->isChecked() : now;
}

// Shows a value as the stored one, so that Own no longer regards the field as changed. The text is
// set only when it differs, because setText moves the cursor and drops the selection even for the
// same text. Take is called in both cases: a text that was typed and is now stored as typed must
// also stop counting as a change.
void TfrmDeviceManager::ShowStored(const char* control, const QString& value) {
  if (auto* edit = W<QLineEdit>(control)) {
    if (edit->text() != value) edit->setText(value);
    opened_.Take(*edit);
  }
}

void TfrmDeviceManager::ShowStored(const char* control, bool checked) {
  if (auto* b = W<QAbstractButton>(control)) {
    if (b->isChecked() != checked) {
      // Only the value: a switch's handler would send it again.
      const QSignalBlocker silent(b);
      b->setChecked(checked);
    }
    opened_.Take(*b);
  }
}

// ---- requests, replies, boxes ----

std::string TfrmDeviceManager::Ask(const std::string& request) { return services_.sender->Send(request); }

// For commands where the caller needs nothing from the reply but whether it was accepted; the
// helper shows a refusal itself.
bool TfrmDeviceManager::Send(const std::string& request) {
  return SendShowingRefusal(*services_.sender, *services_.boxes, this, request, main_.pos());
}

// Reads the reply as the answer to one named command and shows the server's own error text when
// there is one. False means the box has already been shown, so the caller has only to stop.
bool TfrmDeviceManager::SendChecked(std::string_view command, const std::string& request) {
  const TReplyReader r(Ask(request), "DEVICEMANAGER", command);
  if (!r.IsError()) return true;
  services_.boxes->Warning(this, Q(r.ErrorText()), main_.pos());
  return false;
}

void TfrmDeviceManager::Warn(const QString& text, bool question) {
  // Inside the main window this widget sits in an MDI frame, and its own position is relative to
  // that frame. The frame's position is what places the box; without a parent the widget's own
  // position serves.
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  services_.boxes->Warning(this, text, DeviceBoxAt(main_.pos(), frame->pos(), question));
}

// The box comes first and the focus after it, so the operator is back in the field that needs
// correcting once the box is closed.
void TfrmDeviceManager::WarnAbout(const char* field, const QString& text) {
  Warn(text);
  FocusField(W(field));
}

bool TfrmDeviceManager::Confirm(const QString& text, bool question) {
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  return services_.boxes->Confirm(this, text, DeviceBoxAt(main_.pos(), frame->pos(), question));
}

// Does nothing without a file service. A cancelled choice gives an empty name, and the edit then
// keeps the file it had.
void TfrmDeviceManager::Browse(QLineEdit* edit, const QString& filter) {
  if (!services_.files) return;
  const QString file = services_.files->OpenFile(this, {}, Q(gAppDir() + "sounds"), BothCaseFilter(filter));
  if (!file.isEmpty()) edit->setText(file);
}

// Looks for the dialog in three places, in this order: the factory set from outside, the
// registered makers, and last an empty dialog that carries the arguments as properties. A factory
// can therefore replace single dialogs and return null for the rest. The dialog is run, read and
// deleted here, so callers get the result code and must not expect the dialog to live on.
int TfrmDeviceManager::OpenDialog(const QString& name, const QVariantMap& args) {
  QDialog* dialog = DialogFactory() ? DialogFactory()(this, name, args) : nullptr;
  if (!dialog) {
    if (TDeviceDialogMaker make = FindDeviceDialog(name)) dialog = make(*this, args);
  }
  if (!dialog) {
    dialog = new QDialog(this);
    dialog->setObjectName(name);
    for (auto it = args.begin(); it != args.end(); ++it) dialog->setProperty(it.key().toUtf8().constData(), it.value());
  }
  const int result = services_.dialogs->Exec(*dialog);
  // Taken before the dialog is deleted, and only when it was accepted. After a cancel, or from a
  // dialog that sets no "savedkey", the key is empty, so a key from an earlier dialog cannot be
  // used by mistake.
  lastSavedKey_ = result == QDialog::Accepted ? dialog->property("savedkey").toString() : QString();
  delete dialog;
  return result;
}

// Selects the row a dialog has just saved, if this is its grid and the row is there already. The
// wish is cleared only on success: until then it survives further redraws, and afterwards a later
// redraw no longer pulls the selection back to that row.
bool TfrmDeviceManager::SelectSaved(QTableWidget* grid) {
  if (saved_.grid != grid->objectName() || !SelectRowByKey(*grid, saved_.column, saved_.key)) return false;
  saved_ = {};
  return true;
}

// Opens a dialog whose saved entry should end up selected in the given grid. keyColumn is the
// column in which the saved key is looked for. Without a saved key, saved_ is left alone, so
// cancelling does not discard a row that an earlier dialog is still waiting for.
int TfrmDeviceManager::OpenDialogFor(const char* grid, const QString& name, const QVariantMap& args,
                                     int keyColumn) {
  const int result = OpenDialog(name, args);
  if (lastSavedKey_.isEmpty()) return result;
  saved_ = {QLatin1String(grid), lastSavedKey_, keyColumn};
  auto* g = W<QTableWidget>(grid);
  // Made current when the grid shows it: now, or once the server's event
  // about the change has the grid drawn again.
  SelectSaved(g);
  FocusSavedRow(*g);
  return result;
}

// Gives an empty text when there is no current row, the row holds no data or the cell does not
// exist. Callers can thus use one test for "nothing selected", but cannot tell it from a cell that
// is really empty.
QString TfrmDeviceManager::Selected(QTableWidget* grid, int column) const {
  const int row = grid->currentRow();
  if (!GridRowHasData(*grid, row)) return {};
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text() : QString();
}

// To be called after each FillGrid. The redraw is counted under the grid's name; then a row
// waiting in saved_ has precedence. Otherwise the current row is kept as long as it still holds
// data, and only if it does not, for instance because the last row was removed, is the first row
// made current. An empty grid gets no selection.
void TfrmDeviceManager::Redrawn(QTableWidget* grid) {
  ++redraws_[grid->objectName()];
  if (SelectSaved(grid)) return;
  if (GridRowHasData(*grid, 0) && !GridRowHasData(*grid, grid->currentRow())) grid->setCurrentCell(0, 0);
}

// True only for a matching reply without an error and with a readable count. A reply that does not
// match or carries an error gives false without a box; the warning is for the missing count alone.
// The loaders overwrite their cached list only on true.
bool TfrmDeviceManager::ReadList(std::string_view command, const char* countWarning, TListReply& out) {
  out = ReadListReply(Ask(ListRequest(command)), command);
  if (!out.matches || out.error) return false;
  if (!out.countRead) {
    // The list stays as it was: a count we cannot read says nothing of
    // what the entries mean.
    services_.boxes->Warning(this, Text(countWarning), main_.pos());
    return false;
  }
  return true;
}

// ---- lists and grids ----

void TfrmDeviceManager::LoadLocalSIPListGrid(bool onlyIfUpdated) {
  // The pattern of the loaders here: ask, replace the cached list if the reply was good, build the
  // rows from the cache and fill the grid. After a failed request the rows come from the last good
  // list, so the grid does not go blank because of one lost reply.
  TListReply reply;
  if (ReadList("LISTLOCALSIPEXTENSIONS", "strcnwsipcount", reply))
    localsiplist_ = RecordsFrom<TLocalSipExtRecord>(reply, LocalSipFrom);
  // Set before the early return below, so the edit and delete buttons follow the list even when
  // the grid needs no redraw.
  EnableAll({"CustomAdvGlowButton5", "CustomAdvGlowButton6"}, !localsiplist_.empty());
  std::vector<std::vector<QString>> rows;
  for (const auto& r : localsiplist_) rows.push_back({Q(r.extension), Q(r.status)});
  auto* grid = W<QTableWidget>("LocalSIPExtensionGrid");
  // Leaving here skips Redrawn too, so the current row stays where the operator put it and no
  // redraw is counted.
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
}

void TfrmDeviceManager::LoadAllowedSIPListGrid(bool onlyIfUpdated) {
  TListReply reply;
  if (ReadList("LISTALLOWEDSIPEXTENSIONS", "strcnwsipcount", reply)) {
    allowedsiplist_.clear();
    // These entries have a single attribute and need no record type. An entry without attributes
    // becomes an empty text instead of being left out, so the rows still correspond to the reply.
    for (const auto& e : reply.entries) allowedsiplist_.push_back(e.empty() ? std::string() : e[0]);
  }
  // A list whose first entry is empty is treated like an empty list: there is nothing in it to
  // edit or delete.
  EnableAll({"CustomAdvGlowButton2", "CustomAdvGlowButton3"}, !allowedsiplist_.empty() && !allowedsiplist_[0].empty());
  std::vector<std::vector<QString>> rows;
  for (const auto& r : allowedsiplist_) rows.push_back({Q(r)});
  auto* grid = W<QTableWidget>("AllowedSipExtensionGrid");
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
}

// This list has the same two attributes as the local extensions, extension and status, and
// therefore shares their record and their reader.
void TfrmDeviceManager::LoadTHSIPListGrid(bool onlyIfUpdated) {
  TListReply reply;
  if (ReadList("LISTTHSIPEXTENSIONS", "strcnwsipcount", reply))
    thsiplist_ = RecordsFrom<TLocalSipExtRecord>(reply, LocalSipFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : thsiplist_) rows.push_back({Q(r.extension), Q(r.status)});
  auto* grid = W<QTableWidget>("THSIPExtensionGrid");
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  EnableAll({"btnTHSIPEdit", "btnTHSIPDelete"}, !thsiplist_.empty());
}

void TfrmDeviceManager::LoadDestSIPListGrid() {
  TListReply reply;
  if (ReadList("LISTSIPDESTEXTENSIONS", "strcnwsipcount", reply))
    destsiplist_ = RecordsFrom<TSIPDestExtRecord>(reply, SIPDestFrom);
  std::vector<std::vector<QString>> rows;
  // The first column shows the composed key, not the bare extension. Extension 200 in the zones
  // East and West gives "200-East" and "200-West", so the two rows can be told apart by that cell
  // alone.
  for (const auto& r : destsiplist_) rows.push_back({Q(SIPDestKey(r)), Q(r.name)});
  auto* grid = W<QTableWidget>("sipdestgrid");
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  EnableAll({"btnSIPDestEdit", "btnSIPDestDelete"}, !destsiplist_.empty());
}

void TfrmDeviceManager::LoadMultiCastGrid() {
  TListReply reply;
  if (ReadList("LISTMULTICASTGROUPS", "strcnwmulticastcount", reply))
    multicastlist_ = RecordsFrom<TMultiCastRecord>(reply, MultiCastFrom);
  std::vector<std::vector<QString>> rows;
  bool channel = false;
  for (const auto& r : multicastlist_) {
    // The multicast ID travels as the fourth cell, under a blank heading, so that it can be read
    // from the selected row together with the name.
    rows.push_back({Q(r.name), Q(r.ipaddress), QString::number(r.polycomchannel), QString::number(r.multicastid)});
    channel = channel || r.polycomchannel > 0;
  }
  auto* grid = W<QTableWidget>("MultiCastGrid");
  FillGrid(*grid, rows, {3});
  // The channel column shows only if at least one group has a channel above 0. Channels 0 and 0
  // hide it, 0 and 5 show it, and a channel that could not be read counts as 0. This has to be
  // decided anew at each load, since the last group with a channel may have gone.
  grid->setColumnHidden(2, !channel);
  if (channel) grid->setColumnWidth(2, 70);
  Redrawn(grid);
  // Testing is tied to the list as well: without a group there is nowhere to send the file, so the
  // file name, browse, play and stop controls go off with edit and remove. The add button is not
  // in the list, so a first group can still be entered.
  EnableAll({"btnEditMulticast", "btnDeleteMulticast", "btnPlayMultiCast", "btnStopMultiCast", "btnBrowseMulticast",
             "teMultiCastFile"},
            !multicastlist_.empty());
}

// The argument is ignored and the grid is filled on every call; Redrawn keeps the current row if
// it still holds data.
void TfrmDeviceManager::LoadCiscoPhoneGrid(bool) {
  TListReply reply;
  if (ReadList("LISTCISCOPHONES", "strcnwciscophonecount", reply))
    ciscophonelist_ = RecordsFrom<TCiscoPhoneRecord>(reply, CiscoPhoneFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : ciscophonelist_) rows.push_back({Q(r.phonename), Q(r.phoneextension), Q(r.phoneip)});
  auto* grid = W<QTableWidget>("grdCiscoPhone");
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  // The add button is left out on purpose: it must stay usable while there are no phones.
  EnableAll({"btnCiscoPhoneEdit", "btnCiscoPhoneDelete"}, !ciscophonelist_.empty());
}

// As with the phones, the argument has no effect and the grid is always filled anew.
void TfrmDeviceManager::LoadCiscoZoneGrid(bool) {
  TListReply reply;
  if (ReadList("LISTCISCOZONES", "strcnwciscozonecount", reply))
    ciscozonelist_ = RecordsFrom<TCiscoZoneRecord>(reply, CiscoZoneFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : ciscozonelist_)
    rows.push_back({Q(r.zonename), Q(r.multicastaddress), QString::number(r.multicastport)});
  auto* grid = W<QTableWidget>("grdCiscoZone");
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  // Assigning phones and playing a test file both need an existing group, so they are switched
  // with edit and delete. Adding a group is not in the list, because it is the way out of an empty
  // one.
  EnableAll({"btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "btnCiscoZoneTest", "teCiscoZoneTestFile",
             "btnCiscoZoneBrowse", "btnCiscoZoneStopTest"},
            !ciscozonelist_.empty());
}

// Reloads a grid when the server reports a change, but only if its page is showing. The pages
// concerned are also loaded by cbDeviceTypeChange when chosen, so a change missed while hidden is
// picked up then. The false forces the redraw, and through Redrawn the row a dialog has just saved
// can be selected. Method names not handled here are ignored.
void TfrmDeviceManager::DeviceEvent(const std::string& method) {
  QWidget* shown = pages_->currentWidget();
  if (method == "PCCLIENTUPDATED" && shown == pageOf_[TPage::PCClients])
    LoadPCClientGrid(false);
  else if (method == "THBARIXUPDATED" && shown == pageOf_[TPage::Barix])
    LoadBarixGrid(false);
  else if (method == "SIPEXTENSIONUPDATED" && shown == pageOf_[TPage::SIPExtensions])
    LoadLocalSIPListGrid(false);
  else if (method == "SIPALLOWEDEXTENSIONUPDATED" && shown == pageOf_[TPage::SIPExtensions])
    LoadAllowedSIPListGrid(false);
  else if (method == "THSIPDESTEXTENSIONUPDATED" && shown == pageOf_[TPage::SIPDestinations])
    LoadTHSIPListGrid(false);
}

// ---- the main window's items ----

void RegisterDeviceWindows(TfrmMain& main) {
  // Registers how the window is made, without making it yet. The name is the key
  // DeviceManagerWindow looks the window up by, so the two must stay the same.
  main.SetWindowFactory(QStringLiteral("DeviceManager1"),
                        [](TfrmMain& m) -> QWidget* { return new TfrmDeviceManager(m, m.Services()); });
}

// Gives the open device manager, or null when there is none; callers have to test for that. The
// cast also gives null if the subwindow holds a widget of another type.
TfrmDeviceManager* DeviceManagerWindow(TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(QStringLiteral("DeviceManager1"));
  return sub ? qobject_cast<TfrmDeviceManager*>(sub->widget()) : nullptr;
}
