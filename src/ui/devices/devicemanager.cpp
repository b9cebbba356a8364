#include "ui/devices/devicemanager.h"

#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstring>
#include <map>
#include <optional>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "ui/main/mainwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/grid.h"

namespace {

// The label in front of the sending side's captions.
const QString kSIPLabel = QStringLiteral("SIP");

const TTextTable kTexts = {
    {"caption", "Device Manager"},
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
    // Warnings and questions.
    {"strcnwinvalidport", "Invalid port number"},
    {"strcnwinvalidportrange", "Invalid port number. Port number should be between 1 and 65536."},
    {"strcnwinvalidsipip", "Invalid SIP server IP/hostname. Can not be blank."},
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

TLocalAddressSource& LocalAddress() {
  static TLocalAddressSource source = [] {
    std::string ip;
    GetLocalHostIP(ip);
    return ip;
  };
  return source;
}

TDeviceDialogFactory& DialogFactory() {
  static TDeviceDialogFactory factory;
  return factory;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
const char* TrueFalse(bool b) { return b ? "True" : "False"; }
const char* Upper(bool b) { return b ? "TRUE" : "FALSE"; }

// The grid shows exactly these rows in these columns.
// Buttons side by side at their captions' widths.
QHBoxLayout* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  for (QWidget* w : widgets) row->addWidget(w);
  row->addStretch(1);
  return row;
}

bool GridShows(const QTableWidget& grid, const std::vector<std::vector<QString>>& rows) {
  if (rows.empty() || grid.property("dataRows").toInt() != int(rows.size()) || grid.rowCount() != int(rows.size()))
    return false;
  for (int r = 0; r < int(rows.size()); ++r)
    for (int c = 0; c < int(rows[r].size()); ++c) {
      const QTableWidgetItem* item = grid.item(r, c);
      if ((item ? item->text() : QString()) != rows[r][c]) return false;
    }
  return true;
}

}  // namespace

QPoint DeviceBoxAt(QPoint mainTopLeft, QPoint windowTopLeft, bool question) {
  return mainTopLeft + windowTopLeft + (question ? QPoint(5, 100) : QPoint(0, 0));
}

void SetLocalAddressSource(TLocalAddressSource source) { LocalAddress() = std::move(source); }

void SetDeviceDialogFactory(TDeviceDialogFactory factory) { DialogFactory() = std::move(factory); }

const TTextTable& TfrmDeviceManager::Texts() { return kTexts; }

QString TfrmDeviceManager::Text(std::string_view key) const { return texts_.Text(key); }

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
  if (handler) connect(c, &QCheckBox::clicked, this, handler);
  return c;
}

QLineEdit* TfrmDeviceManager::Edit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  return e;
}

QTableWidget* TfrmDeviceManager::Grid(QWidget* parent, const char* name, int columns) {
  auto* g = new QTableWidget(1, columns, parent);
  g->setObjectName(QLatin1String(name));
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->verticalHeader()->hide();
  g->horizontalHeader()->setStretchLastSection(true);
  g->horizontalHeader()->setHighlightSections(false);
  g->setProperty("dataRows", 0);
  return g;
}

void TfrmDeviceManager::EnableAll(std::initializer_list<const char*> names, bool on) {
  for (const char* name : names)
    if (QWidget* w = W(name)) w->setEnabled(on);
}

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
  pageOf_[TPage::SoundCard] = BuildSoundCardPage();
  pageOf_[TPage::MultiCast] = BuildMultiCastPage();
  pageOf_[TPage::SIPExtensions] = BuildSIPPage();
  pageOf_[TPage::SIPDestinations] = BuildSIPDestPage();
  pageOf_[TPage::Cisco] = BuildCiscoPage();
  for (QWidget* page : pageOf_) pages_->addWidget(page);

  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmDeviceManager::UpdateStrings);

  // Creation runs every switch's handler to set its page from the settings;
  // while loading_ is set nothing is sent but the list commands.
  loading_ = true;
  const TServerSettings::Values s = gSettings.Snapshot();
  W<QCheckBox>("chkEnableMultipleSoundCards")->setChecked(s.EnableMultipleSoundCards);
  if (s.EnableMultiCast) LoadMultiCastGrid();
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
  chkSIPDestinationClick();
  W<QLineEdit>("teSIPDestServerIP")->setText(Q(s.SIPDestServerIP));
  W<QLineEdit>("teSIPDelay")->setText(QString::number(s.SIPDelay));
  W<QLineEdit>("teSIPDestDomain")->setText(Q(s.SIPDestDomain));
  W<QLineEdit>("teSIPDestPort")->setText(QString::number(s.SIPDestServerPort));
  W<QCheckBox>("chkSIPDestDontRegister")->setChecked(s.SIPDestDontRegister);
  W("GroupBox24")->setVisible(!s.SIPDestDontRegister);

  W<QCheckBox>("chkEnableCisco")->setChecked(s.EnableCisco);
  W<QLineEdit>("teAuthPort")->setText(QString::number(s.AuthenticationPort));
  if (s.AuthenticationMode != 0) {
    W<QRadioButton>("rbAuthExternal")->setChecked(true);
    rbAuthExternalClick();
  } else {
    W<QRadioButton>("rbAuthInternal")->setChecked(true);
    rbAuthInternalClick();
  }
  if (s.EnableCisco)
    chkEnableCiscoClick();
  else
    EnableAll({"btnCiscoZoneAdd", "btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "teCiscoZoneTestFile",
               "btnCiscoZoneBrowse", "btnCiscoZoneTest", "btnCiscoZoneStopTest", "grdCiscoPhone", "grdCiscoZone",
               "btnCiscoPhoneAdd", "btnCiscoPhoneEdit", "btnCiscoPhoneDelete"},
              false);
  W<QTabWidget>("pgCisco")->setCurrentIndex(0);

  W<QCheckBox>("chkMultiCast")->setChecked(s.EnableMultiCast);
  chkMultiCastClick();
  W<QCheckBox>("chkSoundCard")->setChecked(s.EnableSoundCard);
  chkSoundCardClick();
  W<QCheckBox>("chkEnableSIP")->setChecked(s.EnableSIP);
  chkEnableSIPClick();

  // The list offers the families an operator sets up here; the others are
  // run by the remote consoles and stay as the settings have them.
  cbDeviceType_->clear();
  for (const char* key : {"strcnsoundcard", "strcnsipextensions", "strcnsipdestinations", "strcnmulticastgroups",
                          "strcnciscoucmphones"})
    cbDeviceType_->addItem(Text(key));
  cbDeviceType_->setItemText(2, kSIPLabel + QLatin1Char(' ') + Text("strcndestinations"));
  W("btnSoundCard")->hide();
  W("chkMediaPlayer")->hide();
  cbDeviceType_->setCurrentIndex(0);
  cbDeviceTypeChange();
  connect(cbDeviceType_, &QComboBox::currentIndexChanged, this, [this] { cbDeviceTypeChange(); });
  loading_ = false;

  main_.SetDeviceEventSink([self = QPointer<TfrmDeviceManager>(this)](const std::string& method) {
    if (self) self->DeviceEvent(method);
  });
}

// The main window's sink holds the window by a QPointer, so it outlives it
// harmlessly; the main window may already be going when this one goes.
TfrmDeviceManager::~TfrmDeviceManager() = default;

void TfrmDeviceManager::UpdateStrings() {
  setWindowTitle(Text("caption"));
  for (const char* name : {"lblDeviceType", "lblDevices", "lblSIPServer", "lblSIPServerPort", "lblSIPDomain",
                           "lblSIPDestServer", "lblSIPDelay", "lblSIPDestDomain"})
    if (auto* l = W<QLabel>(name)) {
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
  const QString L = kSIPLabel + QLatin1Char(' ');
  W<QAbstractButton>("chkSIPDestination")->setText(Text("strcnenable") + QLatin1Char(' ') + L + Text("strcndestinations"));
  W<QLabel>("Label45")->setText(L + Text("strcndestinations"));
  W<QGroupBox>("GroupBox25")->setTitle(L + Text("strcnsipsettings"));
  W<QGroupBox>("GroupBox26")->setTitle(L + Text("strcndestinations"));
  W<QGroupBox>("GroupBox27")->setTitle(Text("strcntest") + QLatin1Char(' ') + L + Text("strcndestination"));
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
  SetGridTitles();
}

void TfrmDeviceManager::SetGridTitles() {
  auto titles = [this](const char* grid, std::initializer_list<const char*> keys) {
    QStringList t;
    for (const char* k : keys) t << (*k ? Text(k) : QString());
    W<QTableWidget>(grid)->setHorizontalHeaderLabels(t);
  };
  titles("MultiCastGrid", {"strcngname", "strcngipaddress", "strcngchannel", ""});
  titles("LocalSIPExtensionGrid", {"strcngextension", "strcngstatus"});
  titles("AllowedSipExtensionGrid", {"strcngextension"});
  titles("sipdestgrid", {"strcngextension", "strcngname"});
  titles("THSIPExtensionGrid", {"strcngextension", "strcngstatus"});
  titles("grdCiscoPhone", {"strcngname", "strcngextension", "strcngiphostname"});
  titles("grdCiscoZone", {"strcngname", "strcngmulticastaddress", "strcngport"});
}

// ---- pages ----

QWidget* TfrmDeviceManager::BuildSoundCardPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet2"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkSoundCard", &TfrmDeviceManager::chkSoundCardClick));
  auto* test = new QGroupBox(page);
  test->setObjectName(QStringLiteral("grpSoundTest"));
  auto* t = new QGridLayout(test);
  t->addWidget(Edit(test, "teSCFileName"), 0, 0, 1, 3);
  t->addWidget(Button(test, "btnSndBrowse", {}, &TfrmDeviceManager::btnSndBrowseClick), 0, 3);
  t->addLayout(Row({Button(test, "btnSndPlayAudio", {}, &TfrmDeviceManager::btnSndPlayAudioClick),
                    Button(test, "btnSndStopAudio", {}, &TfrmDeviceManager::btnSndStopAudioClick),
                    Button(test, "btnSndStopAllAudio", {}, &TfrmDeviceManager::btnSndStopAllAudioClick)}),
                1, 0, 1, 4);
  t->setColumnStretch(2, 1);
  v->addWidget(test);
  v->addStretch(1);
  return page;
}

QWidget* TfrmDeviceManager::BuildMultiCastPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet14"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkMultiCast", &TfrmDeviceManager::chkMultiCastClick));
  QTableWidget* grid = Grid(page, "MultiCastGrid", 4);
  grid->setColumnWidth(0, 200);
  grid->setColumnWidth(1, 160);
  grid->setColumnHidden(3, true);
  v->addWidget(grid, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button(page, "btnAddMultiCast", {}, &TfrmDeviceManager::btnAddMultiCastClick));
  buttons->addWidget(Button(page, "btnEditMulticast", {}, &TfrmDeviceManager::btnEditMulticastClick));
  buttons->addWidget(Button(page, "btnDeleteMulticast", {}, &TfrmDeviceManager::btnDeleteMulticastClick));
  buttons->addStretch(1);
  v->addLayout(buttons);
  auto* test = new QGroupBox(page);
  test->setObjectName(QStringLiteral("grpMultiCastTest"));
  auto* t = new QGridLayout(test);
  t->addWidget(Edit(test, "teMultiCastFile"), 0, 0, 1, 3);
  t->addWidget(Button(test, "btnBrowseMulticast", {}, &TfrmDeviceManager::btnBrowseMulticastClick), 0, 3);
  t->addLayout(Row({Button(test, "btnPlayMultiCast", {}, &TfrmDeviceManager::btnPlayMultiCastClick),
                    Button(test, "btnStopMultiCast", {}, &TfrmDeviceManager::btnStopMultiCastClick)}),
                1, 0, 1, 4);
  t->setColumnStretch(2, 1);
  v->addWidget(test);
  return page;
}

QWidget* TfrmDeviceManager::BuildSIPPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet12"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkEnableSIP", &TfrmDeviceManager::chkEnableSIPClick));
  auto* settings = new QGroupBox(page);
  settings->setObjectName(QStringLiteral("GroupBox23"));
  auto* f = new QGridLayout(settings);
  auto label = [](QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    return l;
  };
  f->addWidget(label(settings, "lblSIPServer"), 0, 0);
  f->addWidget(Edit(settings, "tesipserverip"), 0, 1, 1, 2);
  f->addWidget(label(settings, "lblSIPServerPort"), 1, 0);
  f->addWidget(Edit(settings, "teSIPServerPort"), 1, 1);
  f->addWidget(label(settings, "lblSIPDomain"), 2, 0);
  f->addWidget(Edit(settings, "teSIPDomain"), 2, 1, 1, 2);
  f->addWidget(Check(settings, "chkSIPUseCompactHeaders"), 3, 0, 1, 3);
  f->addWidget(Check(settings, "chksipallowallext"), 4, 0, 1, 3);
  auto* row = new QHBoxLayout;
  row->addWidget(Button(settings, "btnApplySIPSettings", {}, &TfrmDeviceManager::btnApplySIPSettingsClick));
  row->addWidget(Button(settings, "AdvGlowButton1", {}, &TfrmDeviceManager::AdvGlowButton1Click));
  row->addStretch(1);
  f->addLayout(row, 5, 0, 1, 3);
  f->setColumnStretch(2, 1);
  v->addWidget(settings);
  auto* grids = new QHBoxLayout;
  auto group = [&](const char* name, const char* grid, int columns, const char* add, const char* edit, const char* del,
                   void (TfrmDeviceManager::*a)(), void (TfrmDeviceManager::*e)(), void (TfrmDeviceManager::*d)()) {
    auto* g = new QGroupBox(page);
    g->setObjectName(QLatin1String(name));
    auto* gl = new QVBoxLayout(g);
    auto* b = new QHBoxLayout;
    b->addWidget(Button(g, add, {}, a));
    b->addWidget(Button(g, edit, {}, e));
    b->addWidget(Button(g, del, {}, d));
    b->addStretch(1);
    gl->addLayout(b);
    gl->addWidget(Grid(g, grid, columns), 1);
    grids->addWidget(g, 1);
  };
  group("grpLocalExtensions", "LocalSIPExtensionGrid", 2, "CustomAdvGlowButton4", "CustomAdvGlowButton5",
        "CustomAdvGlowButton6", &TfrmDeviceManager::CustomAdvGlowButton4Click,
        &TfrmDeviceManager::CustomAdvGlowButton5Click, &TfrmDeviceManager::CustomAdvGlowButton6Click);
  group("grpAllowedExtensions", "AllowedSipExtensionGrid", 1, "CustomAdvGlowButton1", "CustomAdvGlowButton2",
        "CustomAdvGlowButton3", &TfrmDeviceManager::CustomAdvGlowButton1Click,
        &TfrmDeviceManager::CustomAdvGlowButton2Click, &TfrmDeviceManager::CustomAdvGlowButton3Click);
  v->addLayout(grids, 1);
  return page;
}

QWidget* TfrmDeviceManager::BuildSIPDestPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet13"));
  auto* v = new QVBoxLayout(page);
  auto* head = new QHBoxLayout;
  head->addWidget(Check(page, "chkSIPDestination", &TfrmDeviceManager::chkSIPDestinationClick));
  auto* l45 = new QLabel(page);
  l45->setObjectName(QStringLiteral("Label45"));
  l45->hide();  // the page's title; the switch names the family already
  head->addStretch(1);
  v->addLayout(head);
  auto label = [](QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    return l;
  };
  auto* settings = new QGroupBox(page);
  settings->setObjectName(QStringLiteral("GroupBox25"));
  auto* f = new QGridLayout(settings);
  f->addWidget(label(settings, "lblSIPDestServer"), 0, 0);
  f->addWidget(Edit(settings, "teSIPDestServerIP"), 0, 1, 1, 2);
  f->addWidget(label(settings, "Label47"), 1, 0);
  f->addWidget(Edit(settings, "teSIPDestPort"), 1, 1);
  f->addWidget(label(settings, "lblSIPDelay"), 2, 0);
  f->addWidget(Edit(settings, "teSIPDelay"), 2, 1);
  f->addWidget(label(settings, "lblSIPDestDomain"), 3, 0);
  f->addWidget(Edit(settings, "teSIPDestDomain"), 3, 1, 1, 2);
  f->addWidget(Check(settings, "chkSIPDestDontRegister"), 4, 0, 1, 3);
  auto* row = new QHBoxLayout;
  row->addWidget(Button(settings, "btnApplySIPDestServer", {}, &TfrmDeviceManager::btnApplySIPDestServerClick));
  row->addWidget(Button(settings, "btnAdvancedSIP", {}, &TfrmDeviceManager::btnAdvancedSIPClick));
  row->addStretch(1);
  f->addLayout(row, 5, 0, 1, 3);
  f->setColumnStretch(2, 1);
  v->addWidget(settings);
  auto* grids = new QHBoxLayout;
  auto group = [&](const char* name, const char* grid, const char* add, const char* edit, const char* del,
                   void (TfrmDeviceManager::*a)(), void (TfrmDeviceManager::*e)(), void (TfrmDeviceManager::*d)()) {
    auto* g = new QGroupBox(page);
    g->setObjectName(QLatin1String(name));
    auto* gl = new QVBoxLayout(g);
    auto* b = new QHBoxLayout;
    b->addWidget(Button(g, add, {}, a));
    b->addWidget(Button(g, edit, {}, e));
    b->addWidget(Button(g, del, {}, d));
    b->addStretch(1);
    gl->addLayout(b);
    gl->addWidget(Grid(g, grid, 2), 1);
    grids->addWidget(g, 1);
  };
  group("GroupBox26", "sipdestgrid", "btnSIPDestAdd", "btnSIPDestEdit", "btnSIPDestDelete",
        &TfrmDeviceManager::btnSIPDestAddClick, &TfrmDeviceManager::btnSIPDestEditClick,
        &TfrmDeviceManager::btnSIPDestDeleteClick);
  group("GroupBox24", "THSIPExtensionGrid", "btnTHSIPAdd", "btnTHSIPEdit", "btnTHSIPDelete",
        &TfrmDeviceManager::btnTHSIPAddClick, &TfrmDeviceManager::btnTHSIPEditClick,
        &TfrmDeviceManager::btnTHSIPDeleteClick);
  v->addLayout(grids, 1);
  auto* test = new QGroupBox(page);
  test->setObjectName(QStringLiteral("GroupBox27"));
  auto* t = new QGridLayout(test);
  t->addWidget(Edit(test, "teSIPDestFile"), 0, 0, 1, 3);
  t->addWidget(Button(test, "btnSIPDestBrowse", {}, &TfrmDeviceManager::btnSIPDestBrowseClick), 0, 3);
  t->addLayout(Row({Button(test, "btnSIPDestTest", {}, &TfrmDeviceManager::btnSIPDestTestClick),
                    Button(test, "AdvGlowButton3", {}, &TfrmDeviceManager::AdvGlowButton3Click)}),
                1, 0, 1, 4);
  t->setColumnStretch(2, 1);
  v->addWidget(test);
  return page;
}

QWidget* TfrmDeviceManager::BuildCiscoPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet17"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkEnableCisco", &TfrmDeviceManager::chkEnableCiscoClick));
  auto* tabs = new QTabWidget(page);
  tabs->setObjectName(QStringLiteral("pgCisco"));
  v->addWidget(tabs, 1);
  auto label = [](QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    return l;
  };

  auto* phones = new QWidget(tabs);
  phones->setObjectName(QStringLiteral("TabSheet18"));
  auto* pv = new QVBoxLayout(phones);
  QTableWidget* phoneGrid = Grid(phones, "grdCiscoPhone", 3);
  phoneGrid->setColumnWidth(0, 180);
  phoneGrid->setColumnWidth(1, 120);
  pv->addWidget(phoneGrid, 1);
  auto* pb = new QHBoxLayout;
  pb->addWidget(Button(phones, "btnCiscoPhoneAdd", {}, &TfrmDeviceManager::btnCiscoPhoneAddClick));
  pb->addWidget(Button(phones, "btnCiscoPhoneEdit", {}, &TfrmDeviceManager::btnCiscoPhoneEditClick));
  pb->addWidget(Button(phones, "btnCiscoPhoneDelete", {}, &TfrmDeviceManager::btnCiscoPhoneDeleteClick));
  pb->addStretch(1);
  pv->addLayout(pb);
  auto* auth = new QGroupBox(phones);
  auth->setObjectName(QStringLiteral("grpAuthentication"));
  auto* a = new QGridLayout(auth);
  auto* internal = new QRadioButton(auth);
  internal->setObjectName(QStringLiteral("rbAuthInternal"));
  connect(internal, &QRadioButton::clicked, this, &TfrmDeviceManager::rbAuthInternalClick);
  auto* external = new QRadioButton(auth);
  external->setObjectName(QStringLiteral("rbAuthExternal"));
  connect(external, &QRadioButton::clicked, this, &TfrmDeviceManager::rbAuthExternalClick);
  a->addWidget(internal, 0, 0, 1, 2);
  a->addWidget(external, 1, 0, 1, 2);
  a->addWidget(label(auth, "lblAuthPort"), 2, 0);
  a->addWidget(Edit(auth, "teAuthPort"), 2, 1);
  a->addWidget(label(auth, "lblAuthenticationServerTitle"), 3, 0);
  auto* server = label(auth, "lblAuthenticationServer");
  server->setTextInteractionFlags(Qt::TextSelectableByMouse);
  a->addWidget(server, 3, 1, 1, 2);
  a->addLayout(Row({Button(auth, "btnPhoneAuthentication", {}, &TfrmDeviceManager::btnPhoneAuthenticationClick)}), 4, 0,
               1, 3);
  a->setColumnStretch(2, 1);
  pv->addWidget(auth);
  tabs->addTab(phones, QString());

  auto* groups = new QWidget(tabs);
  groups->setObjectName(QStringLiteral("TabSheet19"));
  auto* gv = new QVBoxLayout(groups);
  QTableWidget* zoneGrid = Grid(groups, "grdCiscoZone", 3);
  zoneGrid->setColumnWidth(0, 180);
  zoneGrid->setColumnWidth(1, 160);
  gv->addWidget(zoneGrid, 1);
  auto* gb = new QHBoxLayout;
  gb->addWidget(Button(groups, "btnCiscoZoneAdd", {}, &TfrmDeviceManager::btnCiscoZoneAddClick));
  gb->addWidget(Button(groups, "btnCiscoZoneEdit", {}, &TfrmDeviceManager::btnCiscoZoneEditClick));
  gb->addWidget(Button(groups, "btnCiscoZoneDelete", {}, &TfrmDeviceManager::btnCiscoZoneDeleteClick));
  gb->addWidget(Button(groups, "btnCiscoZoneAssign", {}, &TfrmDeviceManager::btnCiscoZoneAssignClick));
  gb->addStretch(1);
  gv->addLayout(gb);
  auto* test = new QGroupBox(groups);
  test->setObjectName(QStringLiteral("grpCiscoTest"));
  auto* t = new QGridLayout(test);
  t->addWidget(label(test, "lblCiscoTestFile"), 0, 0);
  t->addWidget(Edit(test, "teCiscoZoneTestFile"), 0, 1, 1, 3);
  t->addWidget(Button(test, "btnCiscoZoneBrowse", {}, &TfrmDeviceManager::btnCiscoZoneBrowseClick), 0, 4);
  t->addLayout(Row({Button(test, "btnCiscoZoneTest", {}, &TfrmDeviceManager::btnCiscoZoneTestClick),
                    Button(test, "btnCiscoZoneStopTest", {}, &TfrmDeviceManager::btnCiscoZoneStopTestClick)}),
                1, 1, 1, 4);
  t->setColumnStretch(3, 1);
  gv->addWidget(test);
  tabs->addTab(groups, QString());
  return page;
}

// ---- page selection ----

void TfrmDeviceManager::FillSoundCards() {
  cbDevices_->clear();
  EnumerateSoundDevices();
  const std::vector<TNewACAudioDevice> devices = SoundDevices.Get();
  for (const TNewACAudioDevice& d : devices) cbDevices_->addItem(Q(d.sounddevicename));
  const TServerSettings::Values s = gSettings.Snapshot();
  if (!s.SoundDeviceName.empty())
    cbDevices_->setCurrentIndex(cbDevices_->findText(Q(s.SoundDeviceName)));
  else
    cbDevices_->setCurrentIndex(s.SoundDevice >= 0 && s.SoundDevice < cbDevices_->count() ? s.SoundDevice : -1);
}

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
  std::optional<TPage> page;
  if (item == Text("strcnsipextensions"))
    page = TPage::SIPExtensions;
  else if (item == kSIPLabel + QLatin1Char(' ') + Text("strcndestinations"))
    page = TPage::SIPDestinations;
  else if (item == Text("strcnmulticastgroups"))
    page = TPage::MultiCast;
  else if (item == Text("strcnciscoucmphones"))
    page = TPage::Cisco;
  for (const char* name : {"chkMediaPlayer", "chkEnableMultipleSoundCards", "btnSoundCard"}) W(name)->hide();
  cbDevices_->clear();
  if (!page) return;
  cbDevices_->addItem(item);
  cbDevices_->setCurrentIndex(0);
  pages_->setCurrentWidget(pageOf_[*page]);
  if (*page == TPage::SIPExtensions && s.EnableSIP) {
    LoadLocalSIPListGrid(true);
    LoadAllowedSIPListGrid(true);
  } else if (*page == TPage::SIPDestinations && s.EnableSIPDest) {
    LoadTHSIPListGrid(true);
  }
}

void TfrmDeviceManager::ShowFamilyPage(TPage page) {
  for (int i = 0; i < cbDeviceType_->count(); ++i) {
    const QString item = cbDeviceType_->itemText(i);
    static const std::map<TPage, const char*> kKeys = {{TPage::SoundCard, "strcnsoundcard"},
                                                       {TPage::MultiCast, "strcnmulticastgroups"},
                                                       {TPage::SIPExtensions, "strcnsipextensions"},
                                                       {TPage::Cisco, "strcnciscoucmphones"}};
    const auto key = kKeys.find(page);
    const QString want = key != kKeys.end() ? Text(key->second) : kSIPLabel + QLatin1Char(' ') + Text("strcndestinations");
    if (item == want) {
      cbDeviceType_->setCurrentIndex(i);
      cbDeviceTypeChange();
      return;
    }
  }
  pages_->setCurrentWidget(pageOf_[page]);
}

// ---- zone controls ----

void TfrmDeviceManager::EnableMultiZone() {
  if (loading_) return;
  gZonesVisible = true;
  if (QMdiArea* mdi = main_.MdiArea())
    for (QMdiSubWindow* sub : mdi->subWindowList())
      if (auto* w = dynamic_cast<TZoneControlWindow*>(sub->widget())) w->ShowZoneControls();
  const bool show = MainZoneItemsVisible(true);
  for (const char* name : {"dxZones", "ZoneManager1"})
    if (QAction* item = main_.Item(QLatin1String(name))) item->setVisible(show);
}

void TfrmDeviceManager::DisableMultiZone() {
  gZonesVisible = false;
  if (QMdiArea* mdi = main_.MdiArea())
    for (QMdiSubWindow* sub : mdi->subWindowList())
      if (auto* w = dynamic_cast<TZoneControlWindow*>(sub->widget())) w->HideZoneControls();
  for (const char* name : {"dxZones", "ZoneManager1"})
    if (QAction* item = main_.Item(QLatin1String(name))) item->setVisible(false);
}

// ---- requests, replies, boxes ----

std::string TfrmDeviceManager::Send(const std::string& request) { return services_.sender->Send(request); }

bool TfrmDeviceManager::SendChecked(std::string_view command, const std::string& request) {
  const TReplyReader r(Send(request), "DEVICEMANAGER", command);
  if (!r.IsError()) return true;
  services_.boxes->Warning(this, Q(r.ErrorText()), main_.pos());
  return false;
}

void TfrmDeviceManager::Warn(const QString& text, bool question) {
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  services_.boxes->Warning(this, text, DeviceBoxAt(main_.pos(), frame->pos(), question));
}

bool TfrmDeviceManager::Confirm(const QString& text, bool question) {
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  return services_.boxes->Confirm(this, text, DeviceBoxAt(main_.pos(), frame->pos(), question));
}

void TfrmDeviceManager::Browse(QLineEdit* edit, const QString& filter) {
  if (!services_.files) return;
  const QString file = services_.files->OpenFile(this, {}, Q(gAppDir() + "sounds"), BothCaseFilter(filter));
  if (!file.isEmpty()) edit->setText(file);
}

int TfrmDeviceManager::OpenDialog(const QString& name, const QVariantMap& args) {
  QDialog* dialog = DialogFactory() ? DialogFactory()(this, name, args) : nullptr;
  if (!dialog) {
    dialog = new QDialog(this);
    dialog->setObjectName(name);
    for (auto it = args.begin(); it != args.end(); ++it) dialog->setProperty(it.key().toUtf8().constData(), it.value());
  }
  const int result = services_.dialogs->Exec(*dialog);
  delete dialog;
  return result;
}

QString TfrmDeviceManager::Selected(QTableWidget* grid, int column) const {
  const int row = grid->currentRow();
  if (!GridRowHasData(*grid, row)) return {};
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text() : QString();
}

void TfrmDeviceManager::Redrawn(QTableWidget* grid) {
  ++redraws_[grid->objectName()];
  if (GridRowHasData(*grid, 0) && !GridRowHasData(*grid, grid->currentRow())) grid->setCurrentCell(0, 0);
}

bool TfrmDeviceManager::ReadList(std::string_view command, const char* countWarning, TListReply& out) {
  out = ReadListReply(Send(ListRequest(command)), command);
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
  TListReply reply;
  if (ReadList("LISTLOCALSIPEXTENSIONS", "strcnwsipcount", reply))
    localsiplist_ = RecordsFrom<TLocalSipExtRecord>(reply, LocalSipFrom);
  EnableAll({"CustomAdvGlowButton5", "CustomAdvGlowButton6"}, !localsiplist_.empty());
  std::vector<std::vector<QString>> rows;
  for (const auto& r : localsiplist_) rows.push_back({Q(r.extension), Q(r.status)});
  auto* grid = W<QTableWidget>("LocalSIPExtensionGrid");
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
}

void TfrmDeviceManager::LoadAllowedSIPListGrid(bool onlyIfUpdated) {
  TListReply reply;
  if (ReadList("LISTALLOWEDSIPEXTENSIONS", "strcnwsipcount", reply)) {
    allowedsiplist_.clear();
    for (const auto& e : reply.entries) allowedsiplist_.push_back(e.empty() ? std::string() : e[0]);
  }
  EnableAll({"CustomAdvGlowButton2", "CustomAdvGlowButton3"}, !allowedsiplist_.empty() && !allowedsiplist_[0].empty());
  std::vector<std::vector<QString>> rows;
  for (const auto& r : allowedsiplist_) rows.push_back({Q(r)});
  auto* grid = W<QTableWidget>("AllowedSipExtensionGrid");
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
}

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
    rows.push_back({Q(r.name), Q(r.ipaddress), QString::number(r.polycomchannel), QString::number(r.multicastid)});
    channel = channel || r.polycomchannel > 0;
  }
  auto* grid = W<QTableWidget>("MultiCastGrid");
  FillGrid(*grid, rows, {3});
  grid->setColumnHidden(2, !channel);
  if (channel) grid->setColumnWidth(2, 70);
  Redrawn(grid);
  EnableAll({"btnEditMulticast", "btnDeleteMulticast", "btnPlayMultiCast", "btnStopMultiCast", "btnBrowseMulticast",
             "teMultiCastFile"},
            !multicastlist_.empty());
}

void TfrmDeviceManager::LoadCiscoPhoneGrid(bool) {
  TListReply reply;
  if (ReadList("LISTCISCOPHONES", "strcnwciscophonecount", reply))
    ciscophonelist_ = RecordsFrom<TCiscoPhoneRecord>(reply, CiscoPhoneFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : ciscophonelist_) rows.push_back({Q(r.phonename), Q(r.phoneextension), Q(r.phoneip)});
  auto* grid = W<QTableWidget>("grdCiscoPhone");
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  EnableAll({"btnCiscoPhoneEdit", "btnCiscoPhoneDelete"}, !ciscophonelist_.empty());
}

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
  EnableAll({"btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "btnCiscoZoneTest", "teCiscoZoneTestFile",
             "btnCiscoZoneBrowse", "btnCiscoZoneStopTest"},
            !ciscozonelist_.empty());
}

void TfrmDeviceManager::DeviceEvent(const std::string& method) {
  QWidget* shown = pages_->currentWidget();
  if (method == "SIPEXTENSIONUPDATED" && shown == pageOf_[TPage::SIPExtensions])
    LoadLocalSIPListGrid(false);
  else if (method == "SIPALLOWEDEXTENSIONUPDATED" && shown == pageOf_[TPage::SIPExtensions])
    LoadAllowedSIPListGrid(false);
  else if (method == "THSIPDESTEXTENSIONUPDATED" && shown == pageOf_[TPage::SIPDestinations])
    LoadTHSIPListGrid(false);
}

// ---- sound card page ----

void TfrmDeviceManager::chkSoundCardClick() {
  const bool on = W<QCheckBox>("chkSoundCard")->isChecked();
  EnableAll({"btnSndStopAllAudio", "teSCFileName", "btnSndPlayAudio", "btnSndStopAudio", "btnSndBrowse"}, on);
  gSettings.SetEnableSoundCard(on);
  if (loading_) return;
  gSettings.SetSoundDeviceName(S(cbDevices_->currentText()));
  const TServerSettings::Values s = gSettings.Snapshot();
  Send(BuildRequest("DEVICEMANAGER", "SETSOUNDCARDOPTIONS",
                    TXmlAttrs{{"ENABLESOUNDCARD", TrueFalse(s.EnableSoundCard)},
                              {"SOUNDCARDID", std::to_string(s.SoundDevice)},
                              {"MEDIAPLAYER", TrueFalse(W<QCheckBox>("chkMediaPlayer")->isChecked())},
                              {"SOUNDCARDNAME", s.SoundDeviceName}}));
  if (gSettings.EnableSoundCard()) FindSoundDevice();
}

void TfrmDeviceManager::btnSoundCardClick() {
  gSettings.SetEnableSoundCard(W<QCheckBox>("chkSoundCard")->isChecked());
  pages_->setCurrentWidget(pageOf_[TPage::SoundCard]);
  gSettings.SetSoundDeviceType(1);
  gSettings.SetSoundDeviceName(S(cbDevices_->currentText()));
  gSettings.SetSoundDevice(cbDevices_->currentIndex());
  if (loading_) return;
  // The zone lets bells be scheduled to the card; one that exists stays.
  Send(BuildRequest("ZONEMANAGER", "ADDZONE", TXmlAttrs{{"ZONENAME", S(Text("strcnsoundcard"))}}));
  const TServerSettings::Values s = gSettings.Snapshot();
  Send(BuildRequest("DEVICEMANAGER", "SETSOUNDCARDOPTIONS",
                    TXmlAttrs{{"ENABLESOUNDCARD", TrueFalse(s.EnableSoundCard)},
                              {"SOUNDCARDID", std::to_string(s.SoundDevice)},
                              {"MEDIAPLAYER", "0"},
                              {"SOUNDCARDNAME", s.SoundDeviceName}}));
}

void TfrmDeviceManager::chkMediaPlayerClick() {
  const bool on = W<QCheckBox>("chkMediaPlayer")->isChecked();
  gSettings.SetUseMediaPlayer(on);
  if (loading_) return;
  const TServerSettings::Values s = gSettings.Snapshot();
  Send(BuildRequest("DEVICEMANAGER", "SETSOUNDCARDOPTIONS",
                    TXmlAttrs{{"ENABLESOUNDCARD", TrueFalse(s.EnableSoundCard)},
                              {"SOUNDCARDID", std::to_string(s.SoundDevice)},
                              {"MEDIAPLAYER", TrueFalse(on)}}));
}

void TfrmDeviceManager::chkEnableMultipleSoundCardsClick() {
  gSettings.SetEnableMultipleSoundCards(W<QCheckBox>("chkEnableMultipleSoundCards")->isChecked());
}

void TfrmDeviceManager::btnSndBrowseClick() { Browse(W<QLineEdit>("teSCFileName"), Text("strcnmp3wavfilter")); }

void TfrmDeviceManager::btnSndPlayAudioClick() {
  const QString file = W<QLineEdit>("teSCFileName")->text();
  if (file.isEmpty()) {
    Warn(Text("strcnwselectsoundfile"));
    return;
  }
  if (loading_) return;
  const std::string card = gSettings.EnableMultipleSoundCards() ? S(cbDevices_->currentText()) : std::string();
  Send(BuildRequest("DEVICEMANAGER", "TESTSOUNDCARD", TXmlAttrs{{"AUDIOFILE", S(file)}, {"SOUNDCARDNAME", card}}));
}

void TfrmDeviceManager::btnSndStopAudioClick() {
  Send(BuildRequest("DEVICEMANAGER", "STOPSOUNDCARDTEST", TXmlAttrs{{"ENABLE", "TRUE"}}));
}

void TfrmDeviceManager::btnSndStopAllAudioClick() {
  Send(BuildRequest("DEVICEMANAGER", "STOPALLSOUNDCARDAUDIO", TXmlAttrs{}));
}

// ---- multicast page ----

void TfrmDeviceManager::chkMultiCastClick() {
  const bool on = W<QCheckBox>("chkMultiCast")->isChecked();
  EnableAll({"btnAddMultiCast", "btnEditMulticast", "btnDeleteMulticast", "btnBrowseMulticast", "btnPlayMultiCast",
             "btnStopMultiCast", "teMultiCastFile", "MultiCastGrid"},
            on);
  if (on) {
    gSettings.SetEnableMultiCast(true);
    QAction* zones = main_.Item(QStringLiteral("dxZones"));
    if (gZonesVisible && zones && !zones->isVisible()) {
      zones->setVisible(true);
      if (QAction* item = main_.Item(QStringLiteral("ZoneManager1"))) item->setVisible(true);
    }
    if (!gZonesVisible) {
      gZonesVisible = true;
      EnableMultiZone();
    }
    gZonesVisible = true;
    if (!loading_)
      Send(BuildRequest("DEVICEMANAGER", "TOGGLEMULTICAST", TXmlAttrs{{"ENABLE", "TRUE"}}));
    LoadMultiCastGrid();
  } else {
    gSettings.SetEnableMultiCast(false);
    if (!AnyDeviceEnabled()) DisableMultiZone();
    if (!loading_)
      Send(BuildRequest("DEVICEMANAGER", "TOGGLEMULTICAST", TXmlAttrs{{"ENABLE", "FALSE"}}));
  }
}

void TfrmDeviceManager::btnAddMultiCastClick() {
  OpenDialog(QStringLiteral("frmMulticast"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnEditMulticastClick() {
  auto* grid = W<QTableWidget>("MultiCastGrid");
  const QString name = Selected(grid);
  bool ok = false;
  const int id = Selected(grid, 3).toInt(&ok);
  if (name.isEmpty() || !ok) return;
  OpenDialog(QStringLiteral("frmMulticast"), {{QStringLiteral("openadd"), false},
                                             {QStringLiteral("oldgroupname"), name},
                                             {QStringLiteral("multicastid"), id}});
}

void TfrmDeviceManager::btnDeleteMulticastClick() {
  const QString name = Selected(W<QTableWidget>("MultiCastGrid"));
  if (!Confirm(Text("strcnwremovemulticastgroup"), false)) return;
  Send(BuildRequest("DEVICEMANAGER", "REMOVEMULTICASTGROUP", TXmlAttrs{{"NAME", S(name)}}));
  LoadMultiCastGrid();
}

void TfrmDeviceManager::btnBrowseMulticastClick() { Browse(W<QLineEdit>("teMultiCastFile"), Text("strcnwavfilter")); }

void TfrmDeviceManager::btnPlayMultiCastClick() {
  const QString file = W<QLineEdit>("teMultiCastFile")->text();
  const QString name = Selected(W<QTableWidget>("MultiCastGrid"));
  if (file.isEmpty()) {
    Warn(Text("strcnwselectsoundfile"));
    return;
  }
  if (name.isEmpty()) {
    Warn(Text("strcnwentermulticast"));
    return;
  }
  if (loading_) return;
  SendChecked("TESTMULTICASTGROUP", BuildRequest("DEVICEMANAGER", "TESTMULTICASTGROUP",
                                                 TXmlAttrs{{"MULTICASTNAME", S(name)}, {"AUDIOFILE", S(file)}}));
}

void TfrmDeviceManager::btnStopMultiCastClick() {
  Send(BuildRequest("DEVICEMANAGER", "STOPMULTICASTTEST", std::nullopt));
}

// ---- SIP extension page ----

void TfrmDeviceManager::chkEnableSIPClick() {
  const bool on = W<QCheckBox>("chkEnableSIP")->isChecked();
  EnableAll({"tesipserverip", "teSIPServerPort", "btnApplySIPSettings", "AdvGlowButton1", "CustomAdvGlowButton1",
             "CustomAdvGlowButton2", "CustomAdvGlowButton3", "CustomAdvGlowButton4", "CustomAdvGlowButton5",
             "CustomAdvGlowButton6", "LocalSIPExtensionGrid", "AllowedSipExtensionGrid"},
            on);
  if (!loading_ &&
      !SendChecked("TOGGLESIP", BuildRequest("DEVICEMANAGER", "TOGGLESIP", TXmlAttrs{{"ENABLEPHONE", Upper(on)}})))
    return;
  gSettings.SetEnableSIP(on);
  if (on) LoadAllowedSIPListGrid(false);
}

void TfrmDeviceManager::btnApplySIPSettingsClick() {
  bool ok = false;
  const int port = W<QLineEdit>("teSIPServerPort")->text().toInt(&ok);
  const QString server = W<QLineEdit>("tesipserverip")->text();
  if (!ok) return Warn(Text("strcnwinvalidport"));
  if (port < 1 || port > 65536) return Warn(Text("strcnwinvalidportrange"));
  if (server.isEmpty()) return Warn(Text("strcnwinvalidsipip"));
  if (loading_) return;
  const bool compact = W<QCheckBox>("chkSIPUseCompactHeaders")->isChecked();
  gSettings.SetSIPUseCompactHeaders(compact);
  const QString domain = W<QLineEdit>("teSIPDomain")->text();
  if (!SendChecked("SIPSETOPTIONS",
                   BuildRequest("DEVICEMANAGER", "SIPSETOPTIONS",
                                TXmlAttrs{{"SIPSERVERIP", S(server)},
                                          {"SIPSERVERPORT", std::to_string(port)},
                                          {"SIPALLOWALLEXT", TrueFalse(W<QCheckBox>("chksipallowallext")->isChecked())},
                                          {"SIPUSECOMPACTHEADERS", TrueFalse(compact)},
                                          {"SIPDOMAIN", S(domain)}})))
    return;
  gSettings.SetSIPServerIP(S(server));
  gSettings.SetSIPServerPort(port);
  gSettings.SetSIPDomain(S(domain));
}

void TfrmDeviceManager::AdvGlowButton1Click() { OpenDialog(QStringLiteral("frmSIPAdvancedSettings"), {}); }

void TfrmDeviceManager::CustomAdvGlowButton4Click() {
  OpenDialog(QStringLiteral("frmAddLocalSIPExtension"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::CustomAdvGlowButton5Click() {
  OpenDialog(QStringLiteral("frmAddLocalSIPExtension"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("oldextension"), Selected(W<QTableWidget>("LocalSIPExtensionGrid"))}});
}

void TfrmDeviceManager::CustomAdvGlowButton6Click() {
  const QString ext = Selected(W<QTableWidget>("LocalSIPExtensionGrid"));
  if (!Confirm(Text("strcnwremovelocalextension"), true)) return;
  Send(BuildRequest("DEVICEMANAGER", "DELETELOCALSIPEXTENSION", TXmlAttrs{{"EXTENSION", S(ext)}}));
}

void TfrmDeviceManager::CustomAdvGlowButton1Click() {
  OpenDialog(QStringLiteral("AddAllowedExtension"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::CustomAdvGlowButton2Click() {
  OpenDialog(QStringLiteral("AddAllowedExtension"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("oldextension"), Selected(W<QTableWidget>("AllowedSipExtensionGrid"))}});
}

void TfrmDeviceManager::CustomAdvGlowButton3Click() {
  const QString ext = Selected(W<QTableWidget>("AllowedSipExtensionGrid"));
  if (!Confirm(Text("strcnwremoveallowedextension"), true)) return;
  Send(BuildRequest("DEVICEMANAGER", "DELETEALLOWEDSIPEXTENSION", TXmlAttrs{{"EXTENSION", S(ext)}}));
}

// ---- SIP destination page ----

void TfrmDeviceManager::chkSIPDestinationClick() {
  const bool on = W<QCheckBox>("chkSIPDestination")->isChecked();
  EnableAll({"teSIPDestServerIP", "teSIPDestPort", "teSIPDestDomain", "btnApplySIPDestServer", "btnSIPDestAdd",
             "btnSIPDestEdit", "btnSIPDestDelete", "btnTHSIPAdd", "btnTHSIPEdit", "btnTHSIPDelete", "btnAdvancedSIP",
             "btnSIPDestTest", "AdvGlowButton3", "btnSIPDestBrowse", "teSIPDelay", "sipdestgrid",
             "THSIPExtensionGrid", "teSIPDestFile"},
            on);
  if (!loading_ && !SendChecked("TOGGLESIPDESTINATION", BuildRequest("DEVICEMANAGER", "TOGGLESIPDESTINATION",
                                                                     TXmlAttrs{{"ENABLEPHONE", Upper(on)}})))
    return;
  gSettings.SetEnableSIPDest(on);
  if (on) {
    LoadDestSIPListGrid();
    if (!gZonesVisible) {
      gZonesVisible = true;
      EnableMultiZone();
    }
  } else if (!AnyDeviceEnabled()) {
    DisableMultiZone();
  }
}

void TfrmDeviceManager::btnApplySIPDestServerClick() {
  bool ok = false;
  const int port = W<QLineEdit>("teSIPDestPort")->text().toInt(&ok);
  if (!ok) return Warn(Text("strcnwinvalidport"));
  if (port < 1 || port > 65536) return Warn(Text("strcnwinvalidportrange"));
  const int delay = W<QLineEdit>("teSIPDelay")->text().toInt(&ok);
  if (!ok) return Warn(Text("strcnwinvalidsipdelay"));
  if (delay < 0 || delay > 20) return Warn(Text("strcnwinvalidsipdelayrange"));
  const QString server = W<QLineEdit>("teSIPDestServerIP")->text();
  if (server.isEmpty()) return Warn(Text("strcnwinvalidsipip"));
  if (loading_) return;
  const QString domain = W<QLineEdit>("teSIPDestDomain")->text();
  const bool dontRegister = W<QCheckBox>("chkSIPDestDontRegister")->isChecked();
  if (!SendChecked("SIPDESTSETOPTIONS", BuildRequest("DEVICEMANAGER", "SIPDESTSETOPTIONS",
                                                     TXmlAttrs{{"SIPDESTSERVERIP", S(server)},
                                                               {"SIPDESTSERVERPORT", std::to_string(port)},
                                                               {"SIPDELAY", std::to_string(delay)},
                                                               {"SIPDOMAIN", S(domain)},
                                                               {"SIPDESTDONTREGISTER", TrueFalse(dontRegister)}})))
    return;
  gSettings.SetSIPDestServerIP(S(server));
  gSettings.SetSIPDestServerPort(port);
  gSettings.SetSIPDestDomain(S(domain));
  gSettings.SetSIPDestDontRegister(dontRegister);
  W("GroupBox24")->setVisible(!dontRegister);
}

void TfrmDeviceManager::btnAdvancedSIPClick() { OpenDialog(QStringLiteral("frmAdvancedSIP"), {}); }

void TfrmDeviceManager::btnSIPDestAddClick() {
  OpenDialog(QStringLiteral("frmAddDestExt"), {{QStringLiteral("openadd"), true}});
  LoadDestSIPListGrid();
}

void TfrmDeviceManager::btnSIPDestEditClick() {
  auto* grid = W<QTableWidget>("sipdestgrid");
  OpenDialog(QStringLiteral("frmAddDestExt"), {{QStringLiteral("openadd"), false},
                                              {QStringLiteral("oldextension"), Selected(grid)},
                                              {QStringLiteral("oldname"), Selected(grid, 1)}});
  LoadDestSIPListGrid();
}

void TfrmDeviceManager::btnSIPDestDeleteClick() {
  const QString ext = Selected(W<QTableWidget>("sipdestgrid"));
  if (Confirm(Text("strcnwremoveselectedextension"), true))
    Send(BuildRequest("DEVICEMANAGER", "DELETESIPDESTEXTENSION", TXmlAttrs{{"EXTENSION", S(ext)}}));
  LoadDestSIPListGrid();
}

void TfrmDeviceManager::btnSIPDestBrowseClick() { Browse(W<QLineEdit>("teSIPDestFile"), Text("strcnwavfilter")); }

void TfrmDeviceManager::btnSIPDestTestClick() {
  const QString file = W<QLineEdit>("teSIPDestFile")->text();
  const QString ext = Selected(W<QTableWidget>("sipdestgrid"));
  if (file.isEmpty()) return Warn(Text("strcnwselectsoundfile"));
  if (ext.isEmpty()) return Warn(Text("strcnwpleaseentersipdestination"));
  if (loading_) return;
  Send(BuildRequest("DEVICEMANAGER", "TESTSIPDESTINATION", TXmlAttrs{{"EXTENSION", S(ext)}, {"AUDIOFILE", S(file)}}));
}

void TfrmDeviceManager::AdvGlowButton3Click() {
  Send(BuildRequest("DEVICEMANAGER", "STOPSIPDESTINATIONTEST", TXmlAttrs{}));
}

void TfrmDeviceManager::btnTHSIPAddClick() {
  OpenDialog(QStringLiteral("frmAddTHSIPExtension"), {{QStringLiteral("openadd"), true}});
  LoadTHSIPListGrid(false);
}

void TfrmDeviceManager::btnTHSIPEditClick() {
  OpenDialog(QStringLiteral("frmAddTHSIPExtension"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("extension"), Selected(W<QTableWidget>("THSIPExtensionGrid"))}});
  LoadTHSIPListGrid(false);
}

void TfrmDeviceManager::btnTHSIPDeleteClick() {
  const QString ext = Selected(W<QTableWidget>("THSIPExtensionGrid"));
  if (!Confirm(Text("strcnwremoveselectedextension"), true)) return;
  Send(BuildRequest("DEVICEMANAGER", "DELETETHSIPEXTENSION", TXmlAttrs{{"EXTENSION", S(ext)}}));
}

// ---- Cisco page ----

void TfrmDeviceManager::chkEnableCiscoClick() {
  const bool on = W<QCheckBox>("chkEnableCisco")->isChecked();
  if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLECISCO", TXmlAttrs{{"ENABLECISCO", Upper(on)}}));
  gSettings.SetEnableCisco(on);
  EnableAll({"btnCiscoZoneAdd", "btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "teCiscoZoneTestFile",
             "btnCiscoZoneBrowse", "btnCiscoZoneTest", "btnCiscoZoneStopTest", "grdCiscoPhone", "grdCiscoZone",
             "btnCiscoPhoneAdd", "btnCiscoPhoneEdit", "btnCiscoPhoneDelete"},
            on);
  if (on) {
    LoadCiscoPhoneGrid(false);
    LoadCiscoZoneGrid(false);
    if (!gZonesVisible) {
      gZonesVisible = true;
      EnableMultiZone();
    }
  } else if (!AnyDeviceEnabled()) {
    DisableMultiZone();
  }
}

void TfrmDeviceManager::ShowAuthenticationServer() {
  W<QLabel>("lblAuthenticationServer")
      ->setText(QStringLiteral("http://") + Q(LocalAddress()()) + QLatin1Char(':') + W<QLineEdit>("teAuthPort")->text() +
                QStringLiteral("/ciscoauth"));
}

void TfrmDeviceManager::rbAuthInternalClick() {
  W("teAuthPort")->setEnabled(true);
  W("lblAuthenticationServerTitle")->show();
  W("lblAuthenticationServer")->show();
  ShowAuthenticationServer();
}

void TfrmDeviceManager::rbAuthExternalClick() {
  W("teAuthPort")->setEnabled(false);
  W("lblAuthenticationServerTitle")->hide();
  W("lblAuthenticationServer")->hide();
}

void TfrmDeviceManager::btnPhoneAuthenticationClick() {
  int mode = 1, port = 8104;
  if (W<QRadioButton>("rbAuthInternal")->isChecked()) {
    bool ok = false;
    port = W<QLineEdit>("teAuthPort")->text().toInt(&ok);
    if (!ok) return Warn(Text("strcnwinvalidportnumber"));
    if (port < 1 || port > 65536) return Warn(Text("strcnwinvalidportrange"));
    mode = 0;
  }
  gSettings.SetAuthenticationMode(mode);
  gSettings.SetAuthenticationPort(port);
  if (loading_) return;
  SendChecked("AUTHSERVERSETOPTIONS",
              BuildRequest("DEVICEMANAGER", "AUTHSERVERSETOPTIONS",
                           TXmlAttrs{{"AUTHENTICATIONMODE", std::to_string(mode)},
                                     {"AUTHENTICATIONPORT", std::to_string(port)}}));
}

void TfrmDeviceManager::btnCiscoPhoneAddClick() {
  OpenDialog(QStringLiteral("frmAddCiscoPhone"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnCiscoPhoneEditClick() {
  OpenDialog(QStringLiteral("frmAddCiscoPhone"),
             {{QStringLiteral("openadd"), false}, {QStringLiteral("oldname"), Selected(W<QTableWidget>("grdCiscoPhone"))}});
}

void TfrmDeviceManager::btnCiscoPhoneDeleteClick() {
  const QString name = Selected(W<QTableWidget>("grdCiscoPhone"));
  if (!Confirm(Text("strcnwremovephone"), false)) return;
  Send(BuildRequest("DEVICEMANAGER", "REMOVECISCOPHONE", TXmlAttrs{{"NAME", S(name)}}));
  LoadCiscoPhoneGrid(false);
}

void TfrmDeviceManager::btnCiscoZoneAddClick() {
  OpenDialog(QStringLiteral("frmAddCiscoZone"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnCiscoZoneEditClick() {
  OpenDialog(QStringLiteral("frmAddCiscoZone"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("oldzonename"), Selected(W<QTableWidget>("grdCiscoZone"))}});
}

void TfrmDeviceManager::btnCiscoZoneDeleteClick() {
  const QString name = Selected(W<QTableWidget>("grdCiscoZone"));
  if (!Confirm(Text("strcmwremoveselectedzone"), false)) return;
  Send(BuildRequest("DEVICEMANAGER", "REMOVECISCOZONE", TXmlAttrs{{"NAME", S(name)}}));
  LoadCiscoZoneGrid(false);
}

void TfrmDeviceManager::btnCiscoZoneAssignClick() {
  OpenDialog(QStringLiteral("frmAssignCiscoZone"),
             {{QStringLiteral("zonenameassign"), Selected(W<QTableWidget>("grdCiscoZone"))}});
}

void TfrmDeviceManager::btnCiscoZoneBrowseClick() {
  Browse(W<QLineEdit>("teCiscoZoneTestFile"), Text("strcnwavfilter"));
}

void TfrmDeviceManager::btnCiscoZoneTestClick() {
  const QString file = W<QLineEdit>("teCiscoZoneTestFile")->text();
  const QString zone = Selected(W<QTableWidget>("grdCiscoZone"));
  if (file.isEmpty()) return Warn(Text("strcnwselectsoundfile"));
  if (zone.isEmpty()) return Warn(Text("strcnwcreateciscozone"));
  if (loading_) return;
  SendChecked("TESTCISCOZONE", BuildRequest("DEVICEMANAGER", "TESTCISCOZONE",
                                            TXmlAttrs{{"ZONENAME", S(zone)}, {"AUDIOFILE", S(file)}}));
}

void TfrmDeviceManager::btnCiscoZoneStopTestClick() {
  const QString zone = Selected(W<QTableWidget>("grdCiscoZone"));
  if (zone.isEmpty()) return Warn(Text("strcnwselectciscozone"));
  SendChecked("TESTCISCOZONESTOP",
              BuildRequest("DEVICEMANAGER", "TESTCISCOZONESTOP", TXmlAttrs{{"ZONENAME", S(zone)}}));
}

// ---- the main window's items ----

void RegisterDeviceWindows(TfrmMain& main) {
  main.SetWindowFactory(QStringLiteral("DeviceManager1"),
                        [](TfrmMain& m) -> QWidget* { return new TfrmDeviceManager(m, m.Services()); });
}

TfrmDeviceManager* DeviceManagerWindow(TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(QStringLiteral("DeviceManager1"));
  return sub ? qobject_cast<TfrmDeviceManager*>(sub->widget()) : nullptr;
}
