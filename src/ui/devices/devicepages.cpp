// The device manager's pages: their controls and what each control does.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <climits>
#include <cstring>
#include <optional>

#include "core/combinedcmdthread.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/systemroutines.h"
#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/devices/barixdiscovery.h"
#include "ui/devices/devicemanager.h"
#include "ui/devices/devicemanagerparts.h"
#include "ui/main/mainwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/typedfields.h"
#include "ui/widgets/tabs.h"

using namespace devicemanager;

// ---- pages ----

QGroupBox* TfrmDeviceManager::GridBox(QWidget* parent, const char* name, const char* grid, int columns,
                                      std::initializer_list<TButtonSpec> buttons) {
  auto* box = new QGroupBox(parent);
  // Object names are the handles the rest of the class works with: W() finds a control by
  // findChild from the window down, and the EnableAll lists name the same strings. A name changed
  // or used twice here makes a handler reach nothing or the wrong control.
  box->setObjectName(QLatin1String(name));
  auto* v = new QVBoxLayout(box);
  auto* row = new QHBoxLayout;
  for (const TButtonSpec& b : buttons) row->addWidget(Button(box, b.name, {}, b.handler));
  row->addStretch(1);
  v->addLayout(row);
  // The grid takes the spare height through its stretch of 1, so the button row above keeps its
  // own height however tall the page gets.
  v->addWidget(Grid(box, grid, columns), 1);
  return box;
}

// Lays the box out as a grid of four columns: the file's edit over columns 0 to 2, the browse
// button in column 3, the row of buttons under both. Row 2 stays free; BuildBarixPage casts the
// box's layout back to QGridLayout and puts its volume buttons there, so the layout must keep this
// type and these four columns.
QGroupBox* TfrmDeviceManager::TestBox(QWidget* parent, const char* name, const char* file, TButtonSpec browse,
                                      std::initializer_list<TButtonSpec> buttons, bool stretchFile) {
  auto* box = new QGroupBox(parent);
  box->setObjectName(QLatin1String(name));
  auto* t = new QGridLayout(box);
  t->addWidget(Edit(box, file), 0, 0, 1, 3);
  t->addWidget(Button(box, browse.name, {}, browse.handler), 0, 3);
  auto* row = new QHBoxLayout;
  for (const TButtonSpec& b : buttons) row->addWidget(Button(box, b.name, {}, b.handler));
  row->addStretch(1);
  t->addLayout(row, 1, 0, 1, 4);
  // Column 2 is the last of the three the edit spans, so giving it the stretch widens the edit and
  // leaves the browse button at its own width.
  if (stretchFile) t->setColumnStretch(2, 1);
  return box;
}

// The result tells only whether the operator agreed. A refusal by the server is shown by Send and
// still gives true, so a caller that reloads its grid on true shows what the server really holds
// after a failed removal too.
bool TfrmDeviceManager::RemoveSelected(const char* grid, const char* textKey, bool question, const char* command,
                                       const char* key) {
  // Read before the question opens: the row named in the request is the one that was current at
  // the click, even if the grid is filled again while the box stands.
  const QString value = Selected(W<QTableWidget>(grid));
  if (!Confirm(Text(textKey), question)) return false;
  // The row goes from a grid away from the focus: what went is said.
  if (Send(BuildRequest("DEVICEMANAGER", command, TXmlAttrs{{key, S(value)}})))
    main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + value);
  return true;
}

// Makes only the switch and the test box. The clicks on them work with cbDevices_, which is not
// made on this page, for the card's name and index.
QWidget* TfrmDeviceManager::BuildSoundCardPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet2"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkSoundCard", &TfrmDeviceManager::chkSoundCardClick));
  QGroupBox* test = TestBox(page, "grpSoundTest", "teSCFileName",
                            {"btnSndBrowse", &TfrmDeviceManager::btnSndBrowseClick},
                            {{"btnSndPlayAudio", &TfrmDeviceManager::btnSndPlayAudioClick},
                             {"btnSndStopAudio", &TfrmDeviceManager::btnSndStopAudioClick},
                             {"btnSndStopAllAudio", &TfrmDeviceManager::btnSndStopAllAudioClick}},
                            true);
  v->addWidget(test);
  // The stretch at the end takes the spare height, so the switch and the test box stay at the top
  // of the page.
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
  // The hidden fourth column holds the group's number. The operator never sees it, but
  // btnEditMulticastClick reads it with Selected(grid, 3) and opens no dialog without it.
  grid->setColumnHidden(3, true);
  v->addWidget(grid, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button(page, "btnAddMultiCast", {}, &TfrmDeviceManager::btnAddMultiCastClick));
  buttons->addWidget(Button(page, "btnEditMulticast", {}, &TfrmDeviceManager::btnEditMulticastClick));
  buttons->addWidget(Button(page, "btnDeleteMulticast", {}, &TfrmDeviceManager::btnDeleteMulticastClick));
  buttons->addStretch(1);
  v->addLayout(buttons);
  QGroupBox* test = TestBox(page, "grpMultiCastTest", "teMultiCastFile",
                            {"btnBrowseMulticast", &TfrmDeviceManager::btnBrowseMulticastClick},
                            {{"btnPlayMultiCast", &TfrmDeviceManager::btnPlayMultiCastClick},
                             {"btnStopMultiCast", &TfrmDeviceManager::btnStopMultiCastClick}},
                            true);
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
  f->addWidget(NamedLabel(settings, "lblSIPServer"), 0, 0);
  f->addWidget(Edit(settings, "tesipserverip"), 0, 1, 1, 2);
  f->addWidget(NamedLabel(settings, "lblSIPServerPort"), 1, 0);
  f->addWidget(Edit(settings, "teSIPServerPort"), 1, 1);
  f->addWidget(NamedLabel(settings, "lblSIPDomain"), 2, 0);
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
  // The button names say nothing of their grid: CustomAdvGlowButton4 to 6 add, edit and delete
  // local extensions, CustomAdvGlowButton1 to 3 do the same for the allowed ones in the box beside
  // it.
  grids->addWidget(GridBox(page, "grpLocalExtensions", "LocalSIPExtensionGrid", 2,
                           {{"CustomAdvGlowButton4", &TfrmDeviceManager::CustomAdvGlowButton4Click},
                            {"CustomAdvGlowButton5", &TfrmDeviceManager::CustomAdvGlowButton5Click},
                            {"CustomAdvGlowButton6", &TfrmDeviceManager::CustomAdvGlowButton6Click}}),
                   1);
  grids->addWidget(GridBox(page, "grpAllowedExtensions", "AllowedSipExtensionGrid", 1,
                           {{"CustomAdvGlowButton1", &TfrmDeviceManager::CustomAdvGlowButton1Click},
                            {"CustomAdvGlowButton2", &TfrmDeviceManager::CustomAdvGlowButton2Click},
                            {"CustomAdvGlowButton3", &TfrmDeviceManager::CustomAdvGlowButton3Click}}),
                   1);
  v->addLayout(grids, 1);
  return page;
}

QWidget* TfrmDeviceManager::BuildSIPDestPage() {
  // The page holds more than any other; in a scroll area its controls keep
  // their least sizes in a short window instead of being squeezed.
  auto* scroll = new QScrollArea(pages_);
  scroll->setObjectName(QStringLiteral("sbSIPDestinations"));
  // The page is stretched to the area's width and height while there is room; the scroll bars come
  // only when the window is smaller than the page's least size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The area itself is no stop of the Tab round (a screen reader read it as
  // a nameless filler); a field Tab reaches inside is still scrolled to.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* page = new QWidget(scroll);
  page->setObjectName(QStringLiteral("TabSheet13"));
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout;
  head->addWidget(Check(page, "chkSIPDestination", &TfrmDeviceManager::chkSIPDestinationClick));
  auto* l45 = new QLabel(page);
  l45->setObjectName(QStringLiteral("Label45"));
  l45->hide();  // the page's title; the switch names the family already
  head->addStretch(1);
  v->addLayout(head);

  auto* settings = new QGroupBox(page);
  settings->setObjectName(QStringLiteral("GroupBox25"));
  auto* f = new QGridLayout(settings);
  // Each field is named by its caption, not by the group around it.
  auto field = [&](const char* label, const char* edit, int row, int column, int span) {
    // Gives back the edit, so that a caller can go on with it, as the port field below does to
    // limit its width. The buddy also sends the label's shortcut key to the edit.
    QLabel* l = NamedLabel(settings, label);
    QLineEdit* e = Edit(settings, edit);
    l->setBuddy(e);
    f->addWidget(l, row, column);
    f->addWidget(e, row, column + 1, 1, span);
    return e;
  };
  // The numbers are row, column of the label and columns the edit spans. The server's label sits
  // in column 0 with its edit in 1, the port's in 2 and 3 of the same row, and the domain's edit
  // in the next row covers columns 1 to 3, so the three line up.
  field("lblSIPDestServer", "teSIPDestServerIP", 0, 0, 1);
  field("Label47", "teSIPDestPort", 0, 2, 1)->setMaximumWidth(80);
  field("lblSIPDestDomain", "teSIPDestDomain", 1, 0, 3);
  auto* delay = new QHBoxLayout;
  QLabel* lblDelay = NamedLabel(settings, "lblSIPDelay");
  QLineEdit* teDelay = Edit(settings, "teSIPDelay");
  teDelay->setMaximumWidth(80);
  lblDelay->setBuddy(teDelay);
  delay->addWidget(lblDelay);
  delay->addWidget(teDelay);
  delay->addStretch(1);
  f->addLayout(delay, 2, 0, 1, 4);
  f->addWidget(Check(settings, "chkSIPDestDontRegister"), 3, 0, 1, 4);
  auto* row = new QHBoxLayout;
  row->addWidget(Button(settings, "btnApplySIPDestServer", {}, &TfrmDeviceManager::btnApplySIPDestServerClick));
  row->addWidget(Button(settings, "btnAdvancedSIP", {}, &TfrmDeviceManager::btnAdvancedSIPClick));
  row->addStretch(1);
  f->addLayout(row, 4, 0, 1, 4);
  f->setColumnStretch(1, 1);
  v->addWidget(settings);

  auto* grids = new QHBoxLayout;
  grids->addWidget(GridBox(page, "GroupBox26", "sipdestgrid", 2,
                           {{"btnSIPDestAdd", &TfrmDeviceManager::btnSIPDestAddClick},
                            {"btnSIPDestEdit", &TfrmDeviceManager::btnSIPDestEditClick},
                            {"btnSIPDestDelete", &TfrmDeviceManager::btnSIPDestDeleteClick}}),
                   1);
  // This box is shown and hidden by its name: btnApplySIPDestServerClick hides it when the server
  // took the choice not to register, and shows it again when that choice is off.
  grids->addWidget(GridBox(page, "GroupBox24", "THSIPExtensionGrid", 2,
                           {{"btnTHSIPAdd", &TfrmDeviceManager::btnTHSIPAddClick},
                            {"btnTHSIPEdit", &TfrmDeviceManager::btnTHSIPEditClick},
                            {"btnTHSIPDelete", &TfrmDeviceManager::btnTHSIPDeleteClick}}),
                   1);
  v->addLayout(grids, 1);
  QGroupBox* test = TestBox(page, "GroupBox27", "teSIPDestFile",
                            {"btnSIPDestBrowse", &TfrmDeviceManager::btnSIPDestBrowseClick},
                            {{"btnSIPDestTest", &TfrmDeviceManager::btnSIPDestTestClick},
                             {"AdvGlowButton3", &TfrmDeviceManager::AdvGlowButton3Click}},
                            true);
  v->addWidget(test);
  // The area becomes the page's owner. What goes back to the caller is the area, not the page in
  // it, so the stack's widget is sbSIPDestinations and TabSheet13 is found one level deeper.
  scroll->setWidget(page);
  return scroll;
}

QWidget* TfrmDeviceManager::BuildCiscoPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet17"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkEnableCisco", &TfrmDeviceManager::chkEnableCiscoClick));
  auto* tabs = new TTabWidget(page);
  tabs->setObjectName(QStringLiteral("pgCisco"));
  v->addWidget(tabs, 1);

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
  // Clicked, since a click on the chosen radio rebuilds the address, and
  // toggled on, since an assistive toggle action selects without a click;
  // a click may run the handler twice, which only sets controls.
  connect(internal, &QRadioButton::clicked, this, &TfrmDeviceManager::rbAuthInternalClick);
  connect(internal, &QRadioButton::toggled, this, [this](bool on) {
    // The radio that loses the choice emits toggled as well, with on false; without the test both
    // handlers would run on one change, and the later one would win. While loading_ is set the
    // radios are only being filled in, and nothing needs to follow.
    if (on && !loading_) rbAuthInternalClick();
  });
  auto* external = new QRadioButton(auth);
  external->setObjectName(QStringLiteral("rbAuthExternal"));
  connect(external, &QRadioButton::clicked, this, &TfrmDeviceManager::rbAuthExternalClick);
  connect(external, &QRadioButton::toggled, this, [this](bool on) {
    if (on && !loading_) rbAuthExternalClick();
  });
  a->addWidget(internal, 0, 0, 1, 2);
  a->addWidget(external, 1, 0, 1, 2);
  // Named by its own label: an edit in a group without one is read out
  // with the group's title.
  QLabel* authPortLabel = NamedLabel(auth, "lblAuthPort");
  a->addWidget(authPortLabel, 2, 0);
  QLineEdit* authPort = Edit(auth, "teAuthPort");
  authPortLabel->setBuddy(authPort);
  a->addWidget(authPort, 2, 1);
  a->addWidget(NamedLabel(auth, "lblAuthenticationServerTitle"), 3, 0);
  auto* server = NamedLabel(auth, "lblAuthenticationServer");
  // The address is there to be entered in the phones' set-up, so the operator can mark it with the
  // mouse and copy it.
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
  t->addWidget(NamedLabel(test, "lblCiscoTestFile"), 0, 0);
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

// ---- sound card page ----

void TfrmDeviceManager::chkSoundCardClick() {
  // Runs for the operator's click and, with loading_ set, for FollowSwitches. In the second case
  // the controls and the setting follow the box, and neither the device name nor the server is
  // touched.
  const bool on = W<QCheckBox>("chkSoundCard")->isChecked();
  EnableAll({"btnSndStopAllAudio", "teSCFileName", "btnSndPlayAudio", "btnSndStopAudio", "btnSndBrowse"}, on);
  gSettings.SetEnableSoundCard(on);
  if (loading_) return;
  // Has to come before the Snapshot: the request takes SOUNDCARDNAME from that copy, so a name
  // stored later would go out only with the next change.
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
  // Chooses the sound card: the page and the card's type, name and index are set even while
  // loading_, and only the zone and the options wait for it to be over. The settings are stored
  // first because the request is built from a Snapshot taken after them.
  gSettings.SetEnableSoundCard(W<QCheckBox>("chkSoundCard")->isChecked());
  pages_->setCurrentWidget(pageOf_[TPage::SoundCard]);
  gSettings.SetSoundDeviceType(1);
  gSettings.SetSoundDeviceName(S(cbDevices_->currentText()));
  gSettings.SetSoundDevice(cbDevices_->currentIndex());
  if (loading_) return;
  // The zone lets bells be scheduled to the card; one that exists stays
  // (the server's "already exists" is what a second choice of the card
  // gets, and no fault).
  Ask(BuildRequest("ZONEMANAGER", "ADDZONE", TXmlAttrs{{"ZONENAME", S(Text("strcnsoundcard"))}}));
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
  // Nothing goes to the server. What this click changes is btnSndPlayAudioClick, which names the
  // card of cbDevices_ in its test only while the setting is on.
  gSettings.SetEnableMultipleSoundCards(W<QCheckBox>("chkEnableMultipleSoundCards")->isChecked());
}

void TfrmDeviceManager::btnSndBrowseClick() { Browse(W<QLineEdit>("teSCFileName"), Text("strcnmp3wavfilter")); }

void TfrmDeviceManager::btnSndPlayAudioClick() {
  const QString file = W<QLineEdit>("teSCFileName")->text();
  if (file.isEmpty()) {
    WarnAbout("teSCFileName", Text("strcnwselectsoundfile"));
    return;
  }
  if (loading_) return;
  // With several cards allowed the test goes to the card now chosen in the list. Otherwise
  // SOUNDCARDNAME goes out empty, and the request itself names no card.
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
  // The pattern of the family switches: enable the page's controls, store the setting, bring the
  // zone controls in line, tell the server unless loading_, then read the list. The order differs
  // a little between the families, where a refusal must stop the rest.
  const bool on = W<QCheckBox>("chkMultiCast")->isChecked();
  EnableAll({"btnAddMultiCast", "btnEditMulticast", "btnDeleteMulticast", "btnBrowseMulticast", "btnPlayMultiCast",
             "btnStopMultiCast", "teMultiCastFile", "MultiCastGrid"},
            on);
  if (on) {
    gSettings.SetEnableMultiCast(true);
    QAction* zones = main_.Item(QStringLiteral("dxZones"));
    // The flag can say that zones show while the menu entry is still hidden. Then the entry and
    // the zone manager's item are shown one by one; the block below, which calls EnableMultiZone,
    // is for the case that the flag is off.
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
    // Read after the toggle went out, so the list comes from a server that already has the family
    // on. It is read while loading_ too, as a list request changes nothing there.
    LoadMultiCastGrid();
  } else {
    gSettings.SetEnableMultiCast(false);
    // The zone controls serve several families and go only when no family is left on. The setting
    // above is cleared before the question, so that this family does not keep them alive itself.
    if (!AnyDeviceEnabled()) DisableMultiZone();
    if (!loading_)
      Send(BuildRequest("DEVICEMANAGER", "TOGGLEMULTICAST", TXmlAttrs{{"ENABLE", "FALSE"}}));
  }
}

void TfrmDeviceManager::btnAddMultiCastClick() {
  OpenDialogFor("MultiCastGrid", QStringLiteral("frmMulticast"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnEditMulticastClick() {
  auto* grid = W<QTableWidget>("MultiCastGrid");
  const QString name = Selected(grid);
  bool ok = false;
  const int id = Selected(grid, 3).toInt(&ok);
  // toInt gives 0 for a cell that holds no number, and 0 could be taken for a group's number; ok
  // tells the two apart. Without a row, a name or a number no dialog opens.
  if (name.isEmpty() || !ok) return;
  OpenDialogFor("MultiCastGrid", QStringLiteral("frmMulticast"), {{QStringLiteral("openadd"), false},
                                             {QStringLiteral("oldgroupname"), name},
                                             {QStringLiteral("multicastid"), id}});
}

void TfrmDeviceManager::btnDeleteMulticastClick() {
  if (RemoveSelected("MultiCastGrid", "strcnwremovemulticastgroup", false, "REMOVEMULTICASTGROUP", "NAME"))
    LoadMultiCastGrid();
}

void TfrmDeviceManager::btnBrowseMulticastClick() { Browse(W<QLineEdit>("teMultiCastFile"), Text("strcnwavfilter")); }

// Both things the test needs are checked before loading_, the file first: with neither chosen the
// operator is sent to the file's edit, and only after that to the grid.
void TfrmDeviceManager::btnPlayMultiCastClick() {
  const QString file = W<QLineEdit>("teMultiCastFile")->text();
  const QString name = Selected(W<QTableWidget>("MultiCastGrid"));
  if (file.isEmpty()) {
    WarnAbout("teMultiCastFile", Text("strcnwselectsoundfile"));
    return;
  }
  if (name.isEmpty()) {
    WarnAbout("MultiCastGrid", Text("strcnwentermulticast"));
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

namespace {

// The text key of the warning for a SIP domain the server would refuse, or
// null. A blank inside a domain (a no-break space or a tab too), or anything
// else no host name holds (a zero-width space the eye cannot see), makes
// every REGISTER's address unreadable: the registrar refuses the extensions.
const char* SIPDomainRefusal(const QString& domain) {
  // The order decides the text: "pbx local" stops here with the warning about blanks, while a
  // domain without blanks that is no host name gets the other one below.
  if (HasBlank(domain)) return "strcnwinvalidsipdomain";
  // An empty domain is accepted, so the host check is made only when something is left after
  // trimming.
  if (!domain.trimmed().isEmpty() && !IsAddressOrHostName(domain)) return "strcnwinvalidsipdomainhost";
  return nullptr;
}

}  // namespace

// Asks the server before storing the setting. After a refusal the setting keeps its old value
// while the box shows the new one; the next FollowSwitches sees that they differ and puts the box
// and its controls back.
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
  // false draws the grid anew even if the list is the same as before.
  if (on) LoadAllowedSIPListGrid(false);
}

void TfrmDeviceManager::btnApplySIPSettingsClick() {
  const TServerSettings::Values s = gSettings.Snapshot();
  // Example of what Own does: the page showed port 5060, a console has set 5070 since, and the
  // operator changed only the domain. The port field counts as untouched, so 5070 goes out and the
  // console's change is not undone.
  const QString portText = Own("teSIPServerPort", QString::number(s.SIPServerPort)).trimmed();
  const QString server = Own("tesipserverip", Q(s.SIPServerIP)).trimmed();
  // Two steps, since they have two texts: "abc" is no whole number and stops here, 70000 is one
  // and stops at the range below.
  if (!WholeNumber(portText)) return WarnAbout("teSIPServerPort", Text("strcnwinvalidport"));
  // The text says 65536; the server refuses it as every port field does.
  if (!IsPort(portText)) return WarnAbout("teSIPServerPort", Text("strcnwinvalidportrange"));
  // PortNumber is read without a test of its own because IsPort has just passed the same trimmed
  // text; keep the two on the same string.
  const int port = *PortNumber(portText);
  if (!IsAddressOrHostName(server)) return WarnAbout("tesipserverip", Text("strcnwinvalidsipip"));
  if (loading_) return;
  const QString domain = Own("teSIPDomain", Q(s.SIPDomain));
  if (const char* refusal = SIPDomainRefusal(domain)) return WarnAbout("teSIPDomain", Text(refusal));
  const bool compact = OwnChecked("chkSIPUseCompactHeaders", s.SIPUseCompactHeaders);
  gSettings.SetSIPUseCompactHeaders(compact);
  if (!SendChecked("SIPSETOPTIONS",
                   BuildRequest("DEVICEMANAGER", "SIPSETOPTIONS",
                                TXmlAttrs{{"SIPSERVERIP", S(server)},
                                          {"SIPSERVERPORT", std::to_string(port)},
                                          {"SIPALLOWALLEXT", TrueFalse(W<QCheckBox>("chksipallowallext")->isChecked())},
                                          {"SIPUSECOMPACTHEADERS", TrueFalse(compact)},
                                          {"SIPDOMAIN", S(domain)}})))
    return;
  // Reached only when the server took the request. After a refusal the address, the port and the
  // domain in the settings stay as they were, and the fields keep what was typed, so the operator
  // can correct it.
  gSettings.SetSIPServerIP(S(server));
  gSettings.SetSIPServerPort(port);
  gSettings.SetSIPDomain(S(domain));
  // The fields are written back because what was sent may differ from what they read: the address
  // and port were trimmed, and an untouched field may have been sent with a newer value than it
  // shows.
  ShowStored("tesipserverip", server);
  ShowStored("teSIPServerPort", QString::number(port));
  ShowStored("teSIPDomain", domain);
  ShowStored("chkSIPUseCompactHeaders", compact);
}

void TfrmDeviceManager::AdvGlowButton1Click() { OpenDialog(QStringLiteral("frmSIPAdvancedSettings"), {}); }

void TfrmDeviceManager::CustomAdvGlowButton4Click() {
  OpenDialogFor("LocalSIPExtensionGrid", QStringLiteral("frmAddLocalSIPExtension"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::CustomAdvGlowButton5Click() {
  // openadd false makes the dialog an edit, and oldextension tells it which one: the first cell of
  // the current row, the same value the delete button sends as EXTENSION.
  OpenDialogFor("LocalSIPExtensionGrid", QStringLiteral("frmAddLocalSIPExtension"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("oldextension"), Selected(W<QTableWidget>("LocalSIPExtensionGrid"))}});
}

void TfrmDeviceManager::CustomAdvGlowButton6Click() {
  RemoveSelected("LocalSIPExtensionGrid", "strcnwremovelocalextension", true, "DELETELOCALSIPEXTENSION", "EXTENSION");
}

void TfrmDeviceManager::CustomAdvGlowButton1Click() {
  OpenDialogFor("AllowedSipExtensionGrid", QStringLiteral("AddAllowedExtension"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::CustomAdvGlowButton2Click() {
  OpenDialogFor("AllowedSipExtensionGrid", QStringLiteral("AddAllowedExtension"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("oldextension"), Selected(W<QTableWidget>("AllowedSipExtensionGrid"))}});
}

void TfrmDeviceManager::CustomAdvGlowButton3Click() {
  RemoveSelected("AllowedSipExtensionGrid", "strcnwremoveallowedextension",
                 true, "DELETEALLOWEDSIPEXTENSION", "EXTENSION");
}

// ---- SIP destination page ----

void TfrmDeviceManager::chkSIPDestinationClick() {
  const bool on = W<QCheckBox>("chkSIPDestination")->isChecked();
  // Longer than the other SIP page's list, as it covers both grids, the test box and the settings.
  // A control added to the page follows the switch only if its name is put in here.
  EnableAll({"teSIPDestServerIP", "teSIPDestPort", "teSIPDestDomain", "btnApplySIPDestServer", "btnSIPDestAdd",
             "btnSIPDestEdit", "btnSIPDestDelete", "btnTHSIPAdd", "btnTHSIPEdit", "btnTHSIPDelete", "btnAdvancedSIP",
             "btnSIPDestTest", "AdvGlowButton3", "btnSIPDestBrowse", "teSIPDelay", "sipdestgrid",
             "THSIPExtensionGrid", "teSIPDestFile"},
            on);
  // A refusal ends the handler before the setting changes, so neither the list nor the zone
  // controls follow a switch the server did not make. FollowSwitches later sets the box back to
  // the setting.
  if (!loading_ && !SendChecked("TOGGLESIPDESTINATION", BuildRequest("DEVICEMANAGER", "TOGGLESIPDESTINATION",
                                                                     TXmlAttrs{{"ENABLEPHONE", Upper(on)}})))
    return;
  gSettings.SetEnableSIPDest(on);
  if (on) {
    LoadDestSIPListGrid();
    // The zone controls are switched on only when they were hidden, and the flag is set together
    // with the call so that the next family switched on does not do it again.
    if (!gZonesVisible) {
      gZonesVisible = true;
      EnableMultiZone();
    }
  } else if (!AnyDeviceEnabled()) {
    DisableMultiZone();
  }
}

// Checks port, delay, address and domain in this order and stops at the first bad one with the
// focus on its field. Nothing is stored before the server took the whole group, so a refusal
// leaves the settings as they were.
void TfrmDeviceManager::btnApplySIPDestServerClick() {
  const TServerSettings::Values s = gSettings.Snapshot();
  const QString portText = Own("teSIPDestPort", QString::number(s.SIPDestServerPort)).trimmed();
  if (!WholeNumber(portText)) return WarnAbout("teSIPDestPort", Text("strcnwinvalidport"));
  if (!IsPort(portText)) return WarnAbout("teSIPDestPort", Text("strcnwinvalidportrange"));
  const int port = *PortNumber(portText);
  const std::optional<long long> delayNumber = WholeNumber(Own("teSIPDelay", QString::number(s.SIPDelay)));
  if (!delayNumber) return WarnAbout("teSIPDelay", Text("strcnwinvalidsipdelay"));
  // Both ends are allowed: 0 and 20 pass, -1 and 21 are refused. The test is made on the long
  // long, before the cast below, so a number too large for an int cannot wrap into the range.
  if (*delayNumber < 0 || *delayNumber > 20) return WarnAbout("teSIPDelay", Text("strcnwinvalidsipdelayrange"));
  const int delay = int(*delayNumber);
  const QString server = Own("teSIPDestServerIP", Q(s.SIPDestServerIP)).trimmed();
  if (!IsAddressOrHostName(server)) return WarnAbout("teSIPDestServerIP", Text("strcnwinvalidsipip"));
  if (loading_) return;
  const QString domain = Own("teSIPDestDomain", Q(s.SIPDestDomain));
  if (const char* refusal = SIPDomainRefusal(domain)) return WarnAbout("teSIPDestDomain", Text(refusal));
  const bool dontRegister = OwnChecked("chkSIPDestDontRegister", s.SIPDestDontRegister);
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
  // Shown as soon as the server took the choice, without reopening the page: with registering
  // switched off the extensions of this box are hidden, with it on they come back.
  W("GroupBox24")->setVisible(!dontRegister);
  ShowStored("teSIPDestServerIP", server);
  ShowStored("teSIPDestPort", QString::number(port));
  ShowStored("teSIPDelay", QString::number(delay));
  ShowStored("teSIPDestDomain", domain);
  ShowStored("chkSIPDestDontRegister", dontRegister);
}

void TfrmDeviceManager::btnAdvancedSIPClick() { OpenDialog(QStringLiteral("frmAdvancedSIP"), {}); }

void TfrmDeviceManager::btnSIPDestAddClick() {
  OpenDialogFor("sipdestgrid", QStringLiteral("frmAddDestExt"), {{QStringLiteral("openadd"), true}});
  // Read again whatever the dialog's outcome. A new row has to be in the grid before
  // OpenDialogFor's saved row can become the current one, and after a cancelled dialog the reading
  // changes nothing.
  LoadDestSIPListGrid();
}

void TfrmDeviceManager::btnSIPDestEditClick() {
  auto* grid = W<QTableWidget>("sipdestgrid");
  // The dialog gets both cells of the row, the extension and the name, as the old values of what
  // it edits.
  OpenDialogFor("sipdestgrid", QStringLiteral("frmAddDestExt"), {{QStringLiteral("openadd"), false},
                                              {QStringLiteral("oldextension"), Selected(grid)},
                                              {QStringLiteral("oldname"), Selected(grid, 1)}});
  LoadDestSIPListGrid();
}

void TfrmDeviceManager::btnSIPDestDeleteClick() {
  RemoveSelected("sipdestgrid", "strcnwremoveselectedextension", true, "DELETESIPDESTEXTENSION", "EXTENSION");
  // The result of RemoveSelected is not looked at: after a No the list is read as well, which
  // costs one request and leaves the grid as it was.
  LoadDestSIPListGrid();
}

void TfrmDeviceManager::btnSIPDestBrowseClick() { Browse(W<QLineEdit>("teSIPDestFile"), Text("strcnwavfilter")); }

void TfrmDeviceManager::btnSIPDestTestClick() {
  const QString file = W<QLineEdit>("teSIPDestFile")->text();
  const QString ext = Selected(W<QTableWidget>("sipdestgrid"));
  // File and extension are both needed. A missing extension sends the focus to the grid, since the
  // extension is chosen there and not typed.
  if (file.isEmpty()) return WarnAbout("teSIPDestFile", Text("strcnwselectsoundfile"));
  if (ext.isEmpty()) return WarnAbout("sipdestgrid", Text("strcnwpleaseentersipdestination"));
  if (loading_) return;
  Send(BuildRequest("DEVICEMANAGER", "TESTSIPDESTINATION", TXmlAttrs{{"EXTENSION", S(ext)}, {"AUDIOFILE", S(file)}}));
}

void TfrmDeviceManager::AdvGlowButton3Click() {
  Send(BuildRequest("DEVICEMANAGER", "STOPSIPDESTINATIONTEST", TXmlAttrs{}));
}

void TfrmDeviceManager::btnTHSIPAddClick() {
  OpenDialogFor("THSIPExtensionGrid", QStringLiteral("frmAddTHSIPExtension"), {{QStringLiteral("openadd"), true}});
  LoadTHSIPListGrid(false);
}

void TfrmDeviceManager::btnTHSIPEditClick() {
  OpenDialogFor("THSIPExtensionGrid", QStringLiteral("frmAddTHSIPExtension"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("extension"), Selected(W<QTableWidget>("THSIPExtensionGrid"))}});
  LoadTHSIPListGrid(false);
}

void TfrmDeviceManager::btnTHSIPDeleteClick() {
  RemoveSelected("THSIPExtensionGrid", "strcnwremoveselectedextension", true, "DELETETHSIPEXTENSION", "EXTENSION");
}

// ---- Cisco page ----

void TfrmDeviceManager::chkEnableCiscoClick() {
  const bool on = W<QCheckBox>("chkEnableCisco")->isChecked();
  // The page follows the box either way (the server switched the family);
  // an answerer that could not start is shown.
  if (!loading_)
    SendChecked("TOGGLECISCO", BuildRequest("DEVICEMANAGER", "TOGGLECISCO", TXmlAttrs{{"ENABLECISCO", Upper(on)}}));
  // Unlike the two SIP switches this one stores its setting after an error reply too, so
  // FollowSwitches finds the box and the setting agreeing and leaves the switch alone.
  gSettings.SetEnableCisco(on);
  EnableAll({"btnCiscoZoneAdd", "btnCiscoZoneEdit", "btnCiscoZoneDelete", "btnCiscoZoneAssign", "teCiscoZoneTestFile",
             "btnCiscoZoneBrowse", "btnCiscoZoneTest", "btnCiscoZoneStopTest", "grdCiscoPhone", "grdCiscoZone",
             "btnCiscoPhoneAdd", "btnCiscoPhoneEdit", "btnCiscoPhoneDelete"},
            on);
  if (on) {
    // Phones and zones are two lists of the server with a request each. Both are read when the
    // family comes on, so either tab is filled whichever the operator opens first.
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
  // Puts the address together from this computer's address and the text now in teAuthPort: with
  // 8104 in the field the label ends in ":8104/ciscoauth". It reads the field, not the settings,
  // so the field has to hold the wanted port before the call.
  W<QLabel>("lblAuthenticationServer")
      ->setText(QStringLiteral("http://") + Q(LocalAddressText()) + QLatin1Char(':') + W<QLineEdit>("teAuthPort")->text() +
                QStringLiteral("/ciscoauth"));
}

void TfrmDeviceManager::rbAuthInternalClick() {
  // With the internal answerer the port matters and the phones need its address, so the field is
  // enabled and the address shown. A second run gives the same result, which the two connections
  // of the radio rely on.
  W("teAuthPort")->setEnabled(true);
  W("lblAuthenticationServerTitle")->show();
  W("lblAuthenticationServer")->show();
  ShowAuthenticationServer();
}

void TfrmDeviceManager::rbAuthExternalClick() {
  // An external server has an address of its own: the port here plays no part and the address
  // label would mislead, so the one is disabled and the other hidden.
  W("teAuthPort")->setEnabled(false);
  W("lblAuthenticationServerTitle")->hide();
  W("lblAuthenticationServer")->hide();
}

// Sends the group of the two radios and the port. The mode is 0 for internal and 1 for external,
// and the port is read and checked only for internal, so a bad text in the disabled field cannot
// stop the choice of external.
void TfrmDeviceManager::btnPhoneAuthenticationClick() {
  const TServerSettings::Values s = gSettings.Snapshot();
  // These are the values sent for an external server: port 8104 goes along whatever the field
  // reads. The internal branch replaces both.
  int mode = 1, port = 8104;
  // The two radios are one choice, so a change in either counts for the pair. If neither was
  // touched the mode comes from the settings, which keeps what a console chose meanwhile.
  const bool internal = opened_.AnyChanged({W("rbAuthInternal"), W("rbAuthExternal")})
                            ? W<QRadioButton>("rbAuthInternal")->isChecked()
                            : s.AuthenticationMode == 0;
  if (internal) {
    bool number = false;
    const std::optional<int> typed = PortOf(Own("teAuthPort", QString::number(s.AuthenticationPort)), &number);
    // PortOf reports through number whether the text was a whole number at all. No number gets the
    // first text; a number outside 1 to 65535, such as 0 or 70000, comes back empty and gets the
    // second.
    if (!number) return WarnAbout("teAuthPort", Text("strcnwinvalidportnumber"));
    if (!typed) return WarnAbout("teAuthPort", Text("strcnwportrange65535"));
    port = *typed;
    mode = 0;
  }
  gSettings.SetAuthenticationMode(mode);
  gSettings.SetAuthenticationPort(port);
  if (loading_) return;
  const bool taken = SendChecked("AUTHSERVERSETOPTIONS",
                                 BuildRequest("DEVICEMANAGER", "AUTHSERVERSETOPTIONS",
                                              TXmlAttrs{{"AUTHENTICATIONMODE", std::to_string(mode)},
                                                        {"AUTHENTICATIONPORT", std::to_string(port)}}));
  // The phones must be told the port now in use, not the one of the last radio click.
  if (taken && mode == 0) ShowAuthenticationServer();
  // The settings hold these now, taken or not.
  if (mode == 0) ShowStored("teAuthPort", QString::number(port));
  // The radios as they stand become what the page showed, so the next Apply asks whether the
  // operator changed them since this one, not since the window opened.
  opened_.Take(*W("rbAuthInternal"));
  opened_.Take(*W("rbAuthExternal"));
}

void TfrmDeviceManager::btnCiscoPhoneAddClick() {
  OpenDialogFor("grdCiscoPhone", QStringLiteral("frmAddCiscoPhone"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnCiscoPhoneEditClick() {
  OpenDialogFor("grdCiscoPhone", QStringLiteral("frmAddCiscoPhone"),
             {{QStringLiteral("openadd"), false}, {QStringLiteral("oldname"), Selected(W<QTableWidget>("grdCiscoPhone"))}});
}

void TfrmDeviceManager::btnCiscoPhoneDeleteClick() {
  if (RemoveSelected("grdCiscoPhone", "strcnwremovephone", false, "REMOVECISCOPHONE", "NAME"))
    LoadCiscoPhoneGrid(false);
}

void TfrmDeviceManager::btnCiscoZoneAddClick() {
  OpenDialogFor("grdCiscoZone", QStringLiteral("frmAddCiscoZone"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnCiscoZoneEditClick() {
  OpenDialogFor("grdCiscoZone", QStringLiteral("frmAddCiscoZone"),
             {{QStringLiteral("openadd"), false},
              {QStringLiteral("oldzonename"), Selected(W<QTableWidget>("grdCiscoZone"))}});
}

void TfrmDeviceManager::btnCiscoZoneDeleteClick() {
  if (RemoveSelected("grdCiscoZone", "strcmwremoveselectedzone", false, "REMOVECISCOZONE", "NAME"))
    LoadCiscoZoneGrid(false);
}

void TfrmDeviceManager::btnCiscoZoneAssignClick() {
  // Plain OpenDialog, since no row of the grid is added or renamed here and none has to be made
  // current afterwards. The zone chosen in the grid goes along as an argument.
  OpenDialog(QStringLiteral("frmAssignCiscoZone"),
             {{QStringLiteral("zonenameassign"), Selected(W<QTableWidget>("grdCiscoZone"))}});
}

void TfrmDeviceManager::btnCiscoZoneBrowseClick() {
  Browse(W<QLineEdit>("teCiscoZoneTestFile"), Text("strcnwavfilter"));
}

void TfrmDeviceManager::btnCiscoZoneTestClick() {
  // The test plays the file to a zone, so it needs a row of the zones' grid, not of the phones'
  // grid on the other tab.
  const QString file = W<QLineEdit>("teCiscoZoneTestFile")->text();
  const QString zone = Selected(W<QTableWidget>("grdCiscoZone"));
  if (file.isEmpty()) return WarnAbout("teCiscoZoneTestFile", Text("strcnwselectsoundfile"));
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


// ---- player service, PC client, Barix and paging station pages ----


QWidget* TfrmDeviceManager::BuildPlayerPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet1"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkNetworkAudio", &TfrmDeviceManager::chkNetworkAudioClick));
  QTableWidget* grid = Grid(page, "AdvStringGrid1", 2);
  grid->setColumnWidth(0, 260);
  // The signal brings the new and old row and column, which the lambda leaves out: the handler
  // asks the grid for its current row itself. That way LoadCD3OGrid can call the same handler
  // after a refill.
  connect(grid, &QTableWidget::currentCellChanged, this, [this] { AdvStringGrid1RowChange(); });
  v->addWidget(grid, 1);
  auto* sel = NamedLabel(page, "teSelDevice");
  v->addLayout(Row({sel}));
  v->addLayout(Row({Button(page, "btnCD3ORefreshDeviceList", {}, &TfrmDeviceManager::btnCD3ORefreshDeviceListClick),
                    Button(page, "btnCD3OStopAudio", {}, &TfrmDeviceManager::btnCD3OStopAudioClick)}));
  QGroupBox* test = TestBox(page, "grpCD3OTest", "teAudioFile",
                            {"btnCD3OBrowse", &TfrmDeviceManager::btnCD3OBrowseClick},
                            {{"btnCD3OPlayAudio", &TfrmDeviceManager::btnCD3OPlayAudioClick},
                             {"btnCD3OStop", &TfrmDeviceManager::btnCD3OStopClick}},
                            false);
  v->addWidget(test);
  return page;
}

QWidget* TfrmDeviceManager::BuildPCClientPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet3"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkPcClient", &TfrmDeviceManager::chkPcClientClick));
  QTableWidget* grid = Grid(page, "PCClientGrid", 2);
  grid->setColumnWidth(0, 260);
  v->addWidget(grid, 1);
  v->addLayout(Row({Button(page, "btnPCRemove", {}, &TfrmDeviceManager::btnPCRemoveClick)}));
  QGroupBox* test = TestBox(page, "grpPCTest", "teAudioFilePC",
                            {"btnPCBrowse", &TfrmDeviceManager::btnPCBrowseClick},
                            {{"btnPCPlayAudio", &TfrmDeviceManager::btnPCPlayAudioClick},
                             {"btnPCStopAudio", &TfrmDeviceManager::btnPCStopAudioClick}},
                            false);
  v->addWidget(test);
  auto* settings = new QGroupBox(page);
  settings->setObjectName(QStringLiteral("grpPCSettings"));
  auto* f = new QGridLayout(settings);
  f->addWidget(NamedLabel(settings, "lblPortNumber"), 0, 0);
  f->addWidget(Edit(settings, "txtPortNumber"), 0, 1);
  auto* tcp = new QRadioButton(settings);
  // Both radios have the group box as parent, and Qt makes radios of one parent exclusive:
  // checking one clears the other, with no button group needed. A third radio in this box would
  // join the same choice.
  tcp->setObjectName(QStringLiteral("rbClientTCP"));
  auto* udp = new QRadioButton(settings);
  udp->setObjectName(QStringLiteral("rbClientUDP"));
  f->addWidget(tcp, 0, 2);
  f->addWidget(udp, 1, 2);
  f->addWidget(NamedLabel(settings, "lblUDPPort"), 1, 0);
  f->addWidget(Edit(settings, "teUDPPort"), 1, 1);
  f->addWidget(NamedLabel(settings, "lblIntercomUDPPort"), 2, 0);
  f->addWidget(Edit(settings, "teIntercomUDPPort"), 2, 1);
  f->addWidget(NamedLabel(settings, "lblPCClientUDPCommandPort"), 3, 0);
  f->addWidget(Edit(settings, "tePCClientUDPCommandPort"), 3, 1);
  f->addWidget(Check(settings, "chkClientNotifUDP"), 3, 2);
  f->addLayout(Row({Button(settings, "btnPCApply", {}, &TfrmDeviceManager::btnPCApplyClick)}), 4, 0, 1, 3);
  f->setColumnStretch(3, 1);
  v->addWidget(settings);
  return page;
}

QWidget* TfrmDeviceManager::BuildBarixPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet4"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkBarix", &TfrmDeviceManager::chkBarixClick));
  QTableWidget* grid = Grid(page, "BarixGrid", 4);
  grid->setColumnWidth(0, 260);
  // The two hidden columns carry the device's monitor switch and its port. BarixGridRowChange
  // copies them into the fields of the device box when the row changes, so their order must match
  // the rows LoadBarixGrid builds.
  grid->setColumnHidden(2, true);
  grid->setColumnHidden(3, true);
  connect(grid, &QTableWidget::currentCellChanged, this, [this] { BarixGridRowChange(); });
  v->addWidget(grid, 1);
  v->addLayout(Row({Button(page, "btnBarixAddDevice", {}, &TfrmDeviceManager::btnBarixAddDeviceClick),
                    Button(page, "btnBarixEditDevice", {}, &TfrmDeviceManager::btnBarixEditDeviceClick),
                    Button(page, "btnBarixRemoveDevice", {}, &TfrmDeviceManager::btnBarixRemoveDeviceClick),
                    Button(page, "btnBarixDiscover", {}, &TfrmDeviceManager::btnBarixDiscoverClick)}));

  QGroupBox* test = TestBox(page, "grpBarixTest", "teBarixAudioFile",
                            {"btnBarixBrowse", &TfrmDeviceManager::btnBarixBrowseClick},
                            {{"btnBarixPlayAudio", &TfrmDeviceManager::btnBarixPlayAudioClick},
                             {"btnBarixStopAudio", &TfrmDeviceManager::btnBarixStopAudioClick}},
                            false);
  // The cast holds because TestBox gives its box a QGridLayout. Rows 0 and 1 are taken by the file
  // and the play buttons, so the volume buttons go in row 2 over the same four columns.
  static_cast<QGridLayout*>(test->layout())
      ->addLayout(Row({Button(test, "btnBarixIncreaseVolume", {}, &TfrmDeviceManager::btnBarixIncreaseVolumeClick),
                    Button(test, "btnBarixDecreaseVolume", {}, &TfrmDeviceManager::btnBarixDecreaseVolumeClick)}),
               2, 0, 1, 4);
  auto* tests = new QHBoxLayout;
  tests->addWidget(test, 1);

  auto* relay = new QGroupBox(page);
  relay->setObjectName(QStringLiteral("grpBarixRelay"));
  auto* r = new QVBoxLayout(relay);
  auto* panel = new QWidget(relay);
  panel->setObjectName(QStringLiteral("Panel70"));
  auto* pl = new QHBoxLayout(panel);
  pl->setContentsMargins(0, 0, 0, 0);
  auto* picker = new QComboBox(panel);
  picker->setObjectName(QStringLiteral("cbBarixCommand"));
  // The picker stays empty here. Its first item would change the index and call
  // cbBarixCommandChange at once, which needs pgBarixCommand, made only below; items may be added
  // once the page is built.
  connect(picker, &QComboBox::currentIndexChanged, this, [this] { cbBarixCommandChange(); });
  pl->addWidget(picker, 1);
  r->addWidget(panel);
  auto* inner = new QStackedWidget(relay);
  inner->setObjectName(QStringLiteral("pgBarixCommand"));
  auto relayCombo = [](QWidget* parent, const char* name) {
    auto* c = new QComboBox(parent);
    c->setObjectName(QLatin1String(name));
    // The entries read 1 to 50 while their indexes run from 0 to 49. btnBarixSendTestClick counts
    // on this and takes the index plus one as the relay, so the list must stay without gaps and
    // begin at 1.
    for (int i = 1; i <= 50; ++i) c->addItem(QString::number(i));
    c->setCurrentIndex(0);
    return c;
  };
  auto* duration = new QWidget(inner);
  duration->setObjectName(QStringLiteral("tbbarixduration"));
  auto* dl = new QGridLayout(duration);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->addWidget(NamedLabel(duration, "lblBarixRelay"), 0, 0);
  dl->addWidget(relayCombo(duration, "cbBarixDurationRelayNum"), 0, 1);
  dl->addWidget(NamedLabel(duration, "lblBarixDuration"), 0, 2);
  QLineEdit* time = Edit(duration, "teBarixDurationTime");
  // A start value, so that the test works at once; it is in seconds and goes out as 50, as the
  // sending handler multiplies by ten.
  time->setText(QStringLiteral("5"));
  time->setMaximumWidth(80);
  dl->addWidget(time, 0, 3);
  dl->addWidget(NamedLabel(duration, "lblBarixDurationRange"), 1, 2, 1, 3);
  dl->setColumnStretch(4, 1);
  auto* openclose = new QWidget(inner);
  openclose->setObjectName(QStringLiteral("tbbarixopenclose"));
  auto* ol = new QHBoxLayout(openclose);
  ol->setContentsMargins(0, 0, 0, 0);
  ol->addWidget(NamedLabel(openclose, "lblBarixRelay2"));
  ol->addWidget(relayCombo(openclose, "cbBarixOpenCloseRelayNum"));
  ol->addStretch(1);
  auto* command = new QWidget(inner);
  command->setObjectName(QStringLiteral("tbbarixcommand"));
  auto* cl = new QHBoxLayout(command);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->addWidget(NamedLabel(command, "lblBarixCommandStr"));
  cl->addWidget(Edit(command, "teBarixCommandStr"), 1);
  // The order in the stack does not matter to the picker, as cbBarixCommandChange looks the page
  // up by its name and not by an index.
  for (QWidget* w : {duration, openclose, command}) inner->addWidget(w);
  r->addWidget(inner);
  // The free command edit of older versions; the picker's custom command
  // took its place.
  QLineEdit* free = Edit(relay, "teBarixCommand");
  free->hide();
  Button(relay, "btnBarixSendCmd", {}, nullptr)->hide();
  r->addLayout(Row({Button(relay, "btnBarixSendTest", {}, &TfrmDeviceManager::btnBarixSendTestClick)}));
  tests->addWidget(relay, 1);
  v->addLayout(tests);

  auto* both = new QHBoxLayout;
  auto* settings = new QGroupBox(page);
  settings->setObjectName(QStringLiteral("grpBarixSettings"));
  auto* f = new QGridLayout(settings);
  auto* btcp = new QRadioButton(settings);
  btcp->setObjectName(QStringLiteral("rbBarixTCP"));
  auto* budp = new QRadioButton(settings);
  budp->setObjectName(QStringLiteral("rbBarixUDP"));
  f->addWidget(btcp, 0, 0);
  f->addWidget(budp, 0, 1);
  f->addWidget(NamedLabel(settings, "lblBarixTCPPort"), 1, 0);
  f->addWidget(Edit(settings, "teBarixTCPPort"), 1, 1);
  f->addWidget(NamedLabel(settings, "lblBarixUDPPort"), 2, 0);
  f->addWidget(Edit(settings, "teBarixUDPPort"), 2, 1);
  f->addWidget(NamedLabel(settings, "lblBarixPagePort"), 3, 0);
  f->addWidget(Edit(settings, "teBarixPagePort"), 3, 1);
  f->addWidget(Check(settings, "chkEnableBarixUDPPing", &TfrmDeviceManager::chkEnableBarixUDPPingClick), 4, 0, 1, 2);
  f->addLayout(Row({Button(settings, "btnBarixApply", {}, &TfrmDeviceManager::btnBarixApplyClick),
                    Button(settings, "btnBarixAdvancedSettings", {}, &TfrmDeviceManager::btnBarixAdvancedSettingsClick)}),
               5, 0, 1, 2);
  both->addWidget(settings, 1);
  auto* device = new QGroupBox(page);
  device->setObjectName(QStringLiteral("grpBarixDevice"));
  auto* d = new QGridLayout(device);
  d->addWidget(Check(device, "chkEnableBarioNetMonitor"), 0, 0, 1, 2);
  d->addWidget(NamedLabel(device, "lblBarioNetPort"), 1, 0);
  d->addWidget(Edit(device, "teBarioNetPort"), 1, 1);
  d->addLayout(Row({Button(device, "btnBarixDeviceApply", {}, &TfrmDeviceManager::btnBarixDeviceApplyClick)}), 2, 0, 1, 2);
  d->setRowStretch(3, 1);
  both->addWidget(device, 1);
  v->addLayout(both);
  return page;
}

QWidget* TfrmDeviceManager::BuildPagingStationPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet5"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkEnablePagingStation", &TfrmDeviceManager::chkEnablePagingStationClick));
  auto* f = new QGridLayout;
  f->addWidget(NamedLabel(page, "lblPagingStationListenPort"), 0, 0);
  f->addWidget(Edit(page, "tePagingStationListenPort"), 0, 1);
  f->addWidget(NamedLabel(page, "lblPagingStationUDPPort"), 1, 0);
  f->addWidget(Edit(page, "tePagingStationUDPPort"), 1, 1);
  f->setColumnStretch(2, 1);
  v->addLayout(f);
  // Made without a handler: the box takes effect only with Apply or with the family's switch,
  // which both send it through SendPagingStationOptions.
  v->addWidget(Check(page, "chkPGEnableEmergencyNotification"));
  v->addLayout(Row({Button(page, "btnPagingStationApply", {}, &TfrmDeviceManager::btnPagingStationApplyClick)}));
  v->addStretch(1);
  return page;
}

void TfrmDeviceManager::LoadPCClientGrid(bool onlyIfUpdated) {
  // The server may answer with an error while its client list is busy: four
  // tries a tenth of a second apart.
  TListReply reply;
  bool good = false;
  for (int attempt = 0; attempt < 4 && !good; ++attempt) {
    // No pause before the first try, so at most three of them, 0.3 seconds in all. The sleep holds
    // up the window's own thread, which is why the tries are few and short.
    if (attempt) QThread::msleep(100);
    // Ask and not ReadList: a busy answer is expected here and stays silent while tries are left,
    // and one warning follows after the last.
    reply = ReadListReply(Ask(ListRequest("LISTPCCLIENTS")), "LISTPCCLIENTS");
    good = reply.matches && !reply.error;
  }
  // After a failed reading the list read last is kept and is still what the grid gets below, so a
  // busy server does not empty the page.
  if (!good || !reply.countRead)
    services_.boxes->Warning(this, Text("strcnwpcclient"), main_.pos());
  else
    pcclientlist_ = RecordsFrom<TPCClientRecord>(reply, PCClientFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : pcclientlist_) rows.push_back({Q(r.name), Q(r.connected)});
  auto* grid = W<QTableWidget>("PCClientGrid");
  // GridShows is false for an empty list, so the shortcut works only with rows: an empty list is
  // drawn each time, which also clears rows left from before.
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
}

void TfrmDeviceManager::LoadBarixGrid(bool onlyIfUpdated) {
  TListReply reply;
  if (ReadList("LISTBARIXCLIENTS", "strcnwbarixcount", reply)) barixlist_ = RecordsFrom<TBarixRecord>(reply, BarixFrom);
  std::vector<std::vector<QString>> rows;
  // The rows have four cells, the last two for the hidden columns. The switch is written as "True"
  // or "False", the text BarixGridRowChange looks at, and the address is left out:
  // SelectedBarixAddress finds it in barixlist_ by the name.
  for (const auto& r : barixlist_)
    rows.push_back({Q(r.name), Q(r.connected), QLatin1String(TrueFalse(r.barionetmonitor)), QString::number(r.barionetport)});
  auto* grid = W<QTableWidget>("BarixGrid");
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  // The refill loses the current row, so its number is kept and set again. With the signals
  // blocked BarixGridRowChange does not run on a half-filled grid; it is called once at the end,
  // when rows and list agree.
  const int current = grid->currentRow();
  {
    const QSignalBlocker block(grid);
    FillGrid(*grid, rows, {2, 3});
    // The place is kept by number, not by device. With row 4 current and three rows left nothing
    // is set here, and after a removal the same number may be another device, which
    // BarixGridRowChange notices by the name.
    if (current >= 0 && current < int(rows.size())) grid->setCurrentCell(current, 0);
  }
  Redrawn(grid);
  const bool any = !barixlist_.empty();
  EnableAll({"btnBarixEditDevice", "btnBarixRemoveDevice", "cbBarixCommand", "cbBarixDurationRelayNum",
             "teBarixDurationTime", "btnBarixSendTest"},
            any);
  // Without devices the fields of the device box have nothing to show: they get a cleared switch
  // and port 12302 and are disabled, and the grid's row is not looked at.
  if (!any) {
    W<QCheckBox>("chkEnableBarioNetMonitor")->setChecked(false);
    W<QLineEdit>("teBarioNetPort")->setText(QStringLiteral("12302"));
    EnableAll({"chkEnableBarioNetMonitor", "teBarioNetPort"}, false);
    return;
  }
  W("btnBarixDiscover")->setEnabled(true);
  // Called by hand, since the blocked signals told nobody of the new row. Values the operator is
  // changing on the same device survive this.
  BarixGridRowChange();
  EnableAll({"chkEnableBarioNetMonitor", "teBarioNetPort"}, true);
}

void TfrmDeviceManager::LoadCD3OGrid(bool onlyIfUpdated) {
  TListReply reply;
  if (ReadList("LISTCD3OPLAYERS", "strcnwcd30count", reply)) {
    PlayerListRec players;
    for (const auto& e : reply.entries) {
      // Players beyond kMaxPlayers are left out, so a longer reply cannot write past the end of
      // plist.
      if (players.playercnt >= PlayerListRec::kMaxPlayers) break;
      const TPlayerRecord p = PlayerFrom(e);
      // plist counts from 1: the count goes up before the write, so the first player lands at
      // index 1 and playercnt is always the last index in use. The loop below runs from 1 to
      // playercnt for that reason.
      players.plist[++players.playercnt] = PlayerRec{p.id, p.name, p.status};
    }
    CD3OPlayers.Set(players);
  }
  // Read back from the shared list and not from the reply: when the reading failed the grid shows
  // the players known before.
  const PlayerListRec players = CD3OPlayers.Get();
  std::vector<std::vector<QString>> rows;
  for (int i = 1; i <= players.playercnt; ++i)
    rows.push_back({Q(players.plist[i].playername), Q(players.plist[i].status)});
  auto* grid = W<QTableWidget>("AdvStringGrid1");
  if (onlyIfUpdated && GridShows(*grid, rows)) return;
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  // The refill can leave another row current, or none, so the line with the selected device is
  // written anew.
  AdvStringGrid1RowChange();
}

void TfrmDeviceManager::FollowSwitches() {
  // One copy for the whole round, so the switches are compared with settings of one moment, though
  // the handlers below store settings while the loop runs.
  const TServerSettings::Values s = gSettings.Snapshot();
  const struct {
    const char* box;
    bool on;
    void (TfrmDeviceManager::*handler)();
  } kSwitches[] = {
      {"chkSoundCard", s.EnableSoundCard, &TfrmDeviceManager::chkSoundCardClick},
      {"chkMultiCast", s.EnableMultiCast, &TfrmDeviceManager::chkMultiCastClick},
      {"chkNetworkAudio", s.EnableNetworkAudio, &TfrmDeviceManager::chkNetworkAudioClick},
      {"chkPcClient", s.EnablePCClients, &TfrmDeviceManager::chkPcClientClick},
      {"chkBarix", s.EnableBarix, &TfrmDeviceManager::chkBarixClick},
      {"chkEnableSIP", s.EnableSIP, &TfrmDeviceManager::chkEnableSIPClick},
      {"chkSIPDestination", s.EnableSIPDest, &TfrmDeviceManager::chkSIPDestinationClick},
      {"chkEnableCisco", s.EnableCisco, &TfrmDeviceManager::chkEnableCiscoClick},
      {"chkEnableUSBRelay", s.EnableUSBRelayController, &TfrmDeviceManager::chkEnableUSBRelayClick},
      {"chkEnablePagingStation", s.EnablePagingStation, &TfrmDeviceManager::chkEnablePagingStationClick},
  };
  for (const auto& sw : kSwitches) {
    auto* box = W<QCheckBox>(sw.box);
    // Boxes that already agree are passed over, so in a quiet round no handler runs and no list is
    // read. This test is also what makes the round cheap enough for a timer.
    if (!box || box->isChecked() == sw.on) continue;
    // As at opening: the handler sets the page from the switch and sends nothing.
    const QScopedValueRollback<bool> quiet(loading_, true);
    box->setChecked(sw.on);
    (this->*sw.handler)();
    // The box as it now shows counts as what the page opened with. Otherwise the change would look
    // like the operator's own, and SendPagingStationOptions, which asks OwnChecked for its switch,
    // would send it as such.
    opened_.Take(*box);
  }
}

void TfrmDeviceManager::tmListWatcherTimer() {
  listWatchRunning_ = true;
  // Stopped for the time of the work and started again at its end: the requests may take longer
  // than the interval, and a tick must not come in while one is being handled. The interval
  // therefore counts from the end of the last round.
  tmListWatcher_->stop();
  if (!ShuttingDown) FollowSwitches();
  // The list is asked for only when somebody can see it: the window not minimised, the players'
  // page in front and the family on. The order after FollowSwitches matters, as that may just have
  // switched the family off.
  if (!ShuttingDown && !main_.isMinimized() && pages_->currentWidget() == pageOf_[TPage::Players] &&
      gSettings.EnableNetworkAudio())
    LoadCD3OGrid(true);
  tmListWatcher_->start();
  listWatchRunning_ = false;
}

// Player service page.

void TfrmDeviceManager::chkNetworkAudioClick() {
  const bool on = W<QCheckBox>("chkNetworkAudio")->isChecked();
  EnableAll({"btnCD3ORefreshDeviceList", "AdvStringGrid1", "btnCD3OStopAudio", "teAudioFile", "btnCD3OBrowse",
             "btnCD3OPlayAudio", "btnCD3OStop"},
            on);
  // Stored before either branch, as the off branch asks AnyDeviceEnabled and must not find this
  // family still on.
  gSettings.SetEnableNetworkAudio(on);
  if (on) {
    if (!gZonesVisible) {
      gZonesVisible = true;
      EnableMultiZone();
    }
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLECD3O", TXmlAttrs{{"ENABLE", "TRUE"}}));
    // The toggle goes first, then the list, so the reply comes from a server that runs the
    // players. While loading_ only the list request is made.
    LoadCD3OGrid(false);
  } else {
    if (!AnyDeviceEnabled()) DisableMultiZone();
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLECD3O", TXmlAttrs{{"ENABLE", "FALSE"}}));
  }
}

void TfrmDeviceManager::btnCD3ORefreshDeviceListClick() {
  // false has the grid drawn even if the list has not changed; with the family off the button does
  // nothing.
  if (gSettings.EnableNetworkAudio()) LoadCD3OGrid(false);
}

void TfrmDeviceManager::AdvStringGrid1RowChange() {
  W<QLabel>("teSelDevice")->setText(Text("strcnselecteddevice") + QLatin1Char(' ') + Selected(W<QTableWidget>("AdvStringGrid1")));
}

void TfrmDeviceManager::btnCD3OBrowseClick() { Browse(W<QLineEdit>("teAudioFile"), Text("strcnmp3filter")); }

void TfrmDeviceManager::btnCD3OPlayAudioClick() {
  const QString file = W<QLineEdit>("teAudioFile")->text();
  if (file.isEmpty()) return WarnAbout("teAudioFile", Text("strcnwselectaudiofile"));
  if (loading_) return;
  // The player is named by the first cell of the grid's row, the text the operator sees, not by
  // its id.
  Send(BuildRequest("DEVICEMANAGER", "TESTCD3OSOUND",
                    TXmlAttrs{{"AUDIOFILE", S(file)}, {"CLIENT", S(Selected(W<QTableWidget>("AdvStringGrid1")))}}));
}

void TfrmDeviceManager::btnCD3OStopClick() {
  Send(BuildRequest("DEVICEMANAGER", "STOPCD3OSOUND", TXmlAttrs{{"CLIENT", S(Selected(W<QTableWidget>("AdvStringGrid1")))}}));
}

void TfrmDeviceManager::btnCD3OStopAudioClick() { Send(BuildRequest("DEVICEMANAGER", "STOPCD3OALL", TXmlAttrs{})); }

// PC client page.

void TfrmDeviceManager::chkPcClientClick() {
  const bool on = W<QCheckBox>("chkPcClient")->isChecked();
  EnableAll({"PCClientGrid", "btnPCRemove", "teAudioFilePC", "btnPCBrowse", "btnPCPlayAudio", "btnPCStopAudio",
             "txtPortNumber", "rbClientTCP", "rbClientUDP", "teUDPPort", "teIntercomUDPPort", "tePCClientUDPCommandPort",
             "chkClientNotifUDP", "btnPCApply"},
            on);
  gSettings.SetEnablePCClients(on);
  if (on) {
    // Done at each switching on, also when the zones show already, where the player page asks the
    // flag first. EnableMultiZone therefore has to bear being called again.
    gZonesVisible = true;
    EnableMultiZone();
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEPCCLIENTS", TXmlAttrs{{"ENABLE", "TRUE"}}));
    LoadPCClientGrid(false);
  } else {
    if (!AnyDeviceEnabled()) DisableMultiZone();
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEPCCLIENTS", TXmlAttrs{{"ENABLE", "FALSE"}}));
  }
}

void TfrmDeviceManager::btnPCApplyClick() {
  // Every port is checked before any setting changes: the server stores
  // the fields in turn and refuses at the first bad one.
  const TServerSettings::Values s = gSettings.Snapshot();
  std::optional<int> ports[4];
  const char* edits[4] = {"txtPortNumber", "teUDPPort", "teIntercomUDPPort", "tePCClientUDPCommandPort"};
  // The three arrays go together by index: txtPortNumber with ServerPort, then the audio, the
  // intercom and the command port. The requests and settings below use the same numbers, so a new
  // port belongs at the end.
  const int now[4] = {s.ServerPort, s.ScheduledAudioUDPPort, s.IntercomUDPPort, s.PCClientUDPCommandPort};
  for (int i = 0; i < 4; ++i) {
    bool number = false;
    // An untouched field is checked with the value in use and not with its old text, as Own
    // decides which of the two goes on.
    ports[i] = PortOf(Own(edits[i], QString::number(now[i])), &number);
    if (!number) return WarnAbout(edits[i], Text("strcnwinvalidportnumber"));
    if (!ports[i]) return WarnAbout(edits[i], Text("strcnwportrange65535"));
  }
  if (loading_) return;
  const bool tcp =
      opened_.AnyChanged({W("rbClientTCP"), W("rbClientUDP")}) ? W<QRadioButton>("rbClientTCP")->isChecked() : s.UseTCP;
  const bool notifUdp = OwnChecked("chkClientNotifUDP", s.ClientPCNotifUseUDP);
  // The lambda's s is the settings themselves and hides the snapshot of the same name outside. The
  // values written were worked out before, from the snapshot and the fields.
  gSettings.Update([&](TServerSettings::Values& s) {
    s.UseTCP = tcp;
    s.ScheduledAudioUDPPort = *ports[1];
    s.IntercomUDPPort = *ports[2];
    s.PCClientUDPCommandPort = *ports[3];
    s.ClientPCNotifUseUDP = notifUdp;
  });
  // The two switches go out in different forms: USETCP as True or False, CLIENTPCNOTIFUSEUDP as -1
  // or 0.
  SendChecked("PCCLIENTSETOPTIONS", BuildRequest("DEVICEMANAGER", "PCCLIENTSETOPTIONS",
                                                 TXmlAttrs{{"USETCP", TrueFalse(tcp)},
                                                           {"TCPPORT", std::to_string(*ports[0])},
                                                           {"UDPPORT", std::to_string(*ports[1])},
                                                           {"INTERCOMUDPPORT", std::to_string(*ports[2])},
                                                           {"PCCLIENTUDPCOMMANDPORT", std::to_string(*ports[3])},
                                                           {"CLIENTPCNOTIFUSEUDP", notifUdp ? "-1" : "0"}}));
  // The settings hold these now, taken or not.
  for (int i = 0; i < 4; ++i) ShowStored(edits[i], QString::number(*ports[i]));
  // The chosen radio is set first. Qt does not let the checked one of an exclusive pair be
  // switched off directly; checking the other clears it, and the second call then only confirms
  // it.
  ShowStored(tcp ? "rbClientTCP" : "rbClientUDP", true);
  ShowStored(tcp ? "rbClientUDP" : "rbClientTCP", false);
  ShowStored("chkClientNotifUDP", notifUdp);
}

void TfrmDeviceManager::btnPCBrowseClick() { Browse(W<QLineEdit>("teAudioFilePC"), Text("strcnmp3filter")); }

void TfrmDeviceManager::btnPCPlayAudioClick() {
  const QString file = W<QLineEdit>("teAudioFilePC")->text();
  if (file.isEmpty()) return WarnAbout("teAudioFilePC", Text("strcnwselectaudiofile"));
  if (loading_) return;
  SendChecked("TESTPCCLIENTSOUND",
              BuildRequest("DEVICEMANAGER", "TESTPCCLIENTSOUND",
                           TXmlAttrs{{"AUDIOFILE", S(file)}, {"CLIENT", S(Selected(W<QTableWidget>("PCClientGrid")))}}));
}

void TfrmDeviceManager::btnPCStopAudioClick() {
  Send(BuildRequest("DEVICEMANAGER", "STOPPCCLIENTSOUND",
                    TXmlAttrs{{"CLIENT", S(Selected(W<QTableWidget>("PCClientGrid")))}}));
}

void TfrmDeviceManager::btnPCRemoveClick() {
  if (RemoveSelected("PCClientGrid", "strcnwpcremoveclient", false, "REMOVEPCCLIENT", "NAME")) LoadPCClientGrid(false);
}

// Barix page.

std::string TfrmDeviceManager::SelectedBarixAddress(bool warn) {
  // Two cases with a text each: no devices at all, and a list in which the current row's name is
  // not found, for example with no row chosen. With warn false both stay silent and the empty
  // answer alone tells the caller to send nothing.
  if (barixlist_.empty()) {
    if (warn) Warn(Text("strcnwnobarixdevices"));
    return {};
  }
  const std::string name = S(Selected(W<QTableWidget>("BarixGrid")));
  // The first record with the name counts. The name is compared exactly, as grid and list were
  // filled from the same records.
  for (const TBarixRecord& r : barixlist_)
    if (r.name == name) return r.ipaddress;
  if (warn) Warn(Text("strcnwbarixnotfound"));
  return {};
}

void TfrmDeviceManager::chkBarixClick() {
  const bool on = W<QCheckBox>("chkBarix")->isChecked();
  EnableAll({"BarixGrid", "btnBarixAddDevice", "btnBarixEditDevice", "btnBarixRemoveDevice", "btnBarixDiscover",
             "teBarixAudioFile", "btnBarixBrowse", "btnBarixPlayAudio", "btnBarixStopAudio", "btnBarixIncreaseVolume",
             "btnBarixDecreaseVolume", "cbBarixCommand", "pgBarixCommand", "btnBarixSendTest", "rbBarixTCP",
             "rbBarixUDP", "teBarixTCPPort", "teBarixUDPPort", "teBarixPagePort", "btnBarixApply",
             "chkEnableBarixUDPPing", "btnBarixAdvancedSettings", "chkEnableBarioNetMonitor", "teBarioNetPort",
             "btnBarixDeviceApply"},
            on);
  // Only MP3 streams go over TCP.
  if (on && gSettings.BarixFormat() != 0) W("rbBarixTCP")->setEnabled(false);
  gSettings.SetEnableBarix(on);
  if (on) {
    gZonesVisible = true;
    EnableMultiZone();
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEBARIX", TXmlAttrs{{"ENABLE", "TRUE"}}));
    // Comes after EnableAll on purpose: with no devices in the list it disables again some of the
    // controls the switch has just enabled, such as the edit and remove buttons.
    LoadBarixGrid(false);
  } else {
    if (!AnyDeviceEnabled()) DisableMultiZone();
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEBARIX", TXmlAttrs{{"ENABLE", "FALSE"}}));
  }
}

void TfrmDeviceManager::chkEnableBarixUDPPingClick() {
  const bool on = W<QCheckBox>("chkEnableBarixUDPPing")->isChecked();
  gSettings.SetBarixUDPPing(on);
  if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEBARIXUDPPING", TXmlAttrs{{"ENABLE", Upper(on)}}));
}

void TfrmDeviceManager::btnBarixApplyClick() {
  const TServerSettings::Values s = gSettings.Snapshot();
  const struct {
    const char* edit;
    int current;
  } kPorts[] = {{"teBarixTCPPort", s.BarixTCPPort}, {"teBarixUDPPort", s.BarixUDPPort}, {"teBarixPagePort", s.BarixPagePort}};
  int ports[3] = {};
  // All three ports are checked before one is stored. The two kinds of bad text end differently:
  // "abc" is replaced by the port in use without a word, while 70000 stays in the field with a
  // warning and the focus.
  for (int i = 0; i < 3; ++i) {
    bool number = false;
    const std::optional<int> port = PortOf(Own(kPorts[i].edit, QString::number(kPorts[i].current)), &number);
    if (!number) {
      // A field that is no number goes back to what is in use.
      W<QLineEdit>(kPorts[i].edit)->setText(QString::number(kPorts[i].current));
      return;
    }
    if (!port) return WarnAbout(kPorts[i].edit, Text("strcnwportrange65535"));
    ports[i] = *port;
  }
  if (loading_) return;
  // As with the PC clients, the pair of radios counts as one field: touched, the choice on the
  // page goes; untouched, the one in the settings.
  const bool tcp = opened_.AnyChanged({W("rbBarixTCP"), W("rbBarixUDP")}) ? W<QRadioButton>("rbBarixTCP")->isChecked()
                                                                         : s.BarixUseTCP;
  gSettings.Update([&](TServerSettings::Values& v) {
    v.BarixUseTCP = tcp;
    v.BarixTCPPort = ports[0];
    v.BarixUDPPort = ports[1];
    v.BarixPagePort = ports[2];
  });
  SendChecked("SETBARIXPORTS", BuildRequest("DEVICEMANAGER", "SETBARIXPORTS",
                                            TXmlAttrs{{"USETCP", TrueFalse(tcp)},
                                                      {"TCPPORT", std::to_string(ports[0])},
                                                      {"UDPPORT", std::to_string(ports[1])},
                                                      {"PAGEPORT", std::to_string(ports[2])}}));
  // The settings hold these now, taken or not.
  for (int i = 0; i < 3; ++i) ShowStored(kPorts[i].edit, QString::number(ports[i]));
  // Only the baseline is taken, the radios themselves are not set; the next Apply then looks for
  // changes made after this one.
  opened_.Take(*W("rbBarixTCP"));
  opened_.Take(*W("rbBarixUDP"));
}

void TfrmDeviceManager::btnBarixDiscoverClick() {
  // Only one discovery window at a time: a second click brings the open one to the front, out of
  // its minimised state if need be. The pointer is a QPointer and turns null by itself when the
  // window is deleted, so after closing a new one is made.
  if (discovery_) {
    discovery_->showNormal();
    main_.MdiArea()->setActiveSubWindow(discovery_);
    return;
  }
  auto* window = new TfrmBarixDiscovery;
  // The MDI area puts the widget in a frame of its own and owns both; discovery_ points to the
  // frame, not to the widget.
  discovery_ = main_.MdiArea()->addSubWindow(window);
  // Closing has to delete the frame, not just hide it, or discovery_ would stay set and the next
  // click would bring back the old window.
  discovery_->setAttribute(Qt::WA_DeleteOnClose);
  discovery_->move(20, 20);
  discovery_->resize(580, 340);
  discovery_->show();
}

TfrmBarixDiscovery* TfrmDeviceManager::DiscoveryWindow() const {
  // The widget inside the frame is what callers want. No open window, or a frame with some other
  // widget, gives nullptr.
  return discovery_ ? qobject_cast<TfrmBarixDiscovery*>(discovery_->widget()) : nullptr;
}

void TfrmDeviceManager::btnBarixAdvancedSettingsClick() { OpenDialog(QStringLiteral("frmBarixAdvanced"), {}); }

void TfrmDeviceManager::btnBarixAddDeviceClick() {
  OpenDialogFor("BarixGrid", QStringLiteral("frmAddBarix"), {{QStringLiteral("openadd"), true}});
}

void TfrmDeviceManager::btnBarixEditDeviceClick() {
  // The grid has no column for the address, so it is looked up by the name. No warning when there
  // is none: the button then simply opens nothing.
  const std::string ip = SelectedBarixAddress(false);
  if (ip.empty()) return;
  OpenDialogFor("BarixGrid", QStringLiteral("frmAddBarix"), {{QStringLiteral("openadd"), false},
                                            {QStringLiteral("teBarixIP"), Q(ip)},
                                            {QStringLiteral("teBarixName"), Selected(W<QTableWidget>("BarixGrid"))}});
}

void TfrmDeviceManager::btnBarixRemoveDeviceClick() {
  if (RemoveSelected("BarixGrid", "strcnwremoveselecteddevices", false, "REMOVEBARIXCLIENT", "NAME"))
    LoadBarixGrid(false);
}

void TfrmDeviceManager::btnBarixBrowseClick() {
  // Format 0 is MP3, which is also the only one sent over TCP; with any other the test plays a WAV
  // file, and the file dialog offers those.
  Browse(W<QLineEdit>("teBarixAudioFile"), Text(gSettings.BarixFormat() != 0 ? "strcnwavfilter" : "strcnmp3filter"));
}

void TfrmDeviceManager::btnBarixPlayAudioClick() {
  const QString file = W<QLineEdit>("teBarixAudioFile")->text();
  if (file.isEmpty()) return WarnAbout("teBarixAudioFile", Text("strcnwselectsoundfile"));
  const std::string ip = SelectedBarixAddress(true);
  if (ip.empty() || loading_) return;
  SendChecked("TESTBARIXSOUND",
              BuildRequest("DEVICEMANAGER", "TESTBARIXSOUND", TXmlAttrs{{"AUDIOFILE", S(file)}, {"CLIENT", ip}}));
}

void TfrmDeviceManager::btnBarixStopAudioClick() {
  // Stopping, like the two volume buttons, is silent without a device: there is nothing to stop,
  // and a warning would be of no use. Playing does warn, as the operator expects a sound.
  const std::string ip = SelectedBarixAddress(false);
  if (!ip.empty()) Send(BuildRequest("DEVICEMANAGER", "STOPBARIXTEST", TXmlAttrs{{"CLIENT", ip}}));
}

void TfrmDeviceManager::btnBarixIncreaseVolumeClick() {
  const std::string ip = SelectedBarixAddress(false);
  if (!ip.empty()) Send(BuildRequest("DEVICEMANAGER", "BARIXINCREASEVOLUME", TXmlAttrs{{"CLIENT", ip}}));
}

void TfrmDeviceManager::btnBarixDecreaseVolumeClick() {
  const std::string ip = SelectedBarixAddress(false);
  if (!ip.empty()) Send(BuildRequest("DEVICEMANAGER", "BARIXDECREASEVOLUME", TXmlAttrs{{"CLIENT", ip}}));
}

void TfrmDeviceManager::cbBarixCommandChange() {
  const int item = W<QComboBox>("cbBarixCommand")->currentIndex();
  // Item 0 closes a relay for a time, 1 and 2 switch it on or off, 3 is a command typed by hand.
  // Items 1 and 2 share a page, and so does -1, the index of a picker without a choice.
  const char* page = item == 0 ? "tbbarixduration" : item == 3 ? "tbbarixcommand" : "tbbarixopenclose";
  W<QStackedWidget>("pgBarixCommand")->setCurrentWidget(W(page));
}

void TfrmDeviceManager::btnBarixSendTestClick() {
  const int item = W<QComboBox>("cbBarixCommand")->currentIndex();
  std::string command;
  if (item == 0) {
    const QString text = W<QLineEdit>("teBarixDurationTime")->text().trimmed();
    // An empty field and a text that is no number get different warnings, so emptiness is asked
    // first.
    if (text.isEmpty()) return WarnAbout("teBarixDurationTime", Text("strcnwduration"));
    const std::optional<long long> seconds = WholeNumber(text);
    if (!seconds) return WarnAbout("teBarixDurationTime", Text("strcnwinvalidduration"));
    // 1 and 3000 are both allowed. The limit also keeps the product below small: 3000 seconds go
    // out as 30000.
    if (*seconds < 1 || *seconds > 3000) return WarnAbout("teBarixDurationTime", Text("strcnwinvaliddurationrange"));
    const int relay = W<QComboBox>("cbBarixDurationRelayNum")->currentIndex() + 1;
    // The relay is the index plus one and the time ten times the seconds: the third entry with 5
    // seconds gives "setio,3,50". The shortest time gives 10, so it can never be read as the 1 or
    // 0 the other two items send.
    command = "setio," + std::to_string(relay) + "," + std::to_string(*seconds * 10);
  } else if (item == 1 || item == 2) {
    const int relay = W<QComboBox>("cbBarixOpenCloseRelayNum")->currentIndex() + 1;
    // Item 1 sends 1 and item 2 sends 0 in the place of the time: with the third relay chosen
    // "setio,3,1" and "setio,3,0".
    command = "setio," + std::to_string(relay) + (item == 1 ? ",1" : ",0");
  } else {
    // The operator's text goes out as typed, without trimming or checking; only an empty one is
    // refused.
    command = S(W<QLineEdit>("teBarixCommandStr")->text());
    if (command.empty()) return WarnAbout("teBarixCommandStr", Text("strcnwentercommand"));
  }
  // Looked up last, so that a mistake in the fields is reported before a missing device.
  const std::string ip = SelectedBarixAddress(true);
  if (ip.empty() || loading_) return;
  Send(BuildRequest("DEVICEMANAGER", "TESTBARIXCOMMAND", TXmlAttrs{{"PLAYERIP", ip}, {"COMMAND", command}}));
}

void TfrmDeviceManager::BarixGridRowChange() {
  auto* grid = W<QTableWidget>("BarixGrid");
  // A row without data, as in an empty grid, leaves the fields and the remembered device as they
  // are.
  if (!GridRowHasData(*grid, grid->currentRow())) return;
  // The same device read again (the list changed) keeps what its operator
  // is changing; another device shows its own values.
  const QString device = Selected(grid);
  const bool same = device == barixShownDevice_;
  barixShownDevice_ = device;
  auto* monitor = W<QCheckBox>("chkEnableBarioNetMonitor");
  auto* port = W<QLineEdit>("teBarioNetPort");
  // Example: port 12400 is typed for a device and the list comes in anew. The device is the same
  // and the field changed, so the text stays. A click on another row makes same false, and that
  // device's port replaces it.
  if (!same || !opened_.Changed(monitor)) {
    // LoadBarixGrid writes "True" in this column; comparing without regard to case makes the two
    // independent of the spelling.
    monitor->setChecked(Selected(grid, 2).compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0);
    // The value just set becomes the baseline, so only what the operator does afterwards counts as
    // a change. Without it the next refill would take this value for his and keep it.
    opened_.Take(*monitor);
  }
  if (!same || !opened_.Changed(port)) {
    port->setText(Selected(grid, 3));
    opened_.Take(*port);
  }
}

void TfrmDeviceManager::btnBarixDeviceApplyClick() {
  const std::string name = S(Selected(W<QTableWidget>("BarixGrid")));
  // The device as stored now: a value this operator left alone goes as a
  // console set it.
  std::optional<TBarixRecord> now;
  TListReply reply;
  // The list is read afresh, since barixlist_ may be older than a console's change. If the reading
  // fails or the device is not in it, now stays empty and the values on the page go out instead.
  if (!loading_ && ReadList("LISTBARIXCLIENTS", "strcnwbarixcount", reply))
    for (const TBarixRecord& r : RecordsFrom<TBarixRecord>(reply, BarixFrom))
      if (r.name == name) now = r;
  auto* shownMonitor = W<QCheckBox>("chkEnableBarioNetMonitor");
  const bool monitor = OwnChecked("chkEnableBarioNetMonitor", now ? now->barionetmonitor : shownMonitor->isChecked());
  const QString portText =
      now ? Own("teBarioNetPort", QString::number(now->barionetport)) : W<QLineEdit>("teBarioNetPort")->text();
  bool number = false;
  const std::optional<int> port = PortOf(portText, &number);
  if (!number) {
    // The same port the page shows when there are no devices. Nothing is sent, so the operator
    // sees the replacement and can press Apply again.
    W<QLineEdit>("teBarioNetPort")->setText(QStringLiteral("12302"));
    return;
  }
  if (!port) return WarnAbout("teBarioNetPort", Text("strcnwportrange65535"));
  if (loading_) return;
  if (!SendChecked("SETBARIXDEVICEOPTIONS",
                   BuildRequest("DEVICEMANAGER", "SETBARIXDEVICEOPTIONS",
                                TXmlAttrs{{"CLIENTNAME", name},
                                          {"BARIONETMONITOR", TrueFalse(monitor)},
                                          {"BARIONETPORT", std::to_string(*port)}})))
    return;
  ShowStored("chkEnableBarioNetMonitor", monitor);
  ShowStored("teBarioNetPort", QString::number(*port));
}

// Paging station page.

bool TfrmDeviceManager::SendPagingStationOptions() {
  const TServerSettings::Values s = gSettings.Snapshot();
  bool listenNumber = false, udpNumber = false;
  const std::optional<int> listen =
      PortOf(Own("tePagingStationListenPort", QString::number(s.PagingStationListenPort)), &listenNumber);
  const std::optional<int> udp =
      PortOf(Own("tePagingStationUDPPort", QString::number(s.PagingStationUDPPort)), &udpNumber);
  // Both ports are read first and then judged, numbers before ranges. When both are bad the
  // listening port gets the focus, as the UDP port is named only if the listening one was in
  // order.
  if (!listenNumber || !udpNumber) {
    WarnAbout(listenNumber ? "tePagingStationUDPPort" : "tePagingStationListenPort",
              Text("strcnwinvalidpagingstationlistenport"));
    return false;
  }
  if (!listen || !udp) {
    WarnAbout(listen ? "tePagingStationUDPPort" : "tePagingStationListenPort", Text("strcnwportrange65535"));
    return false;
  }
  // After a click on the switch its box differs from what the page showed, so the new state goes
  // out. From Apply with the box untouched, the state in the settings goes, even if a console has
  // switched the family meanwhile.
  const bool on = OwnChecked("chkEnablePagingStation", s.EnablePagingStation);
  const bool notify = OwnChecked("chkPGEnableEmergencyNotification", s.EnableNotificationOnPagingStation);
  if (!SendChecked("SETPAGINGSERVEROPTIONS",
                   BuildRequest("DEVICEMANAGER", "SETPAGINGSERVEROPTIONS",
                                TXmlAttrs{{"ENABLEPAGINGSTATION", TrueFalse(on)},
                                          {"TCPLISTENINGPORT", std::to_string(*listen)},
                                          {"REALTIMEUDPPORT", std::to_string(*udp)},
                                          {"ENABLENOTIFICATIONONPAGINGSTATION", TrueFalse(notify)}})))
    return false;
  ShowStored("tePagingStationListenPort", QString::number(*listen));
  ShowStored("tePagingStationUDPPort", QString::number(*udp));
  ShowStored("chkPGEnableEmergencyNotification", notify);
  // The switch's own handler goes on with the value it shows.
  ShowStored("chkEnablePagingStation", on);
  return true;
}

void TfrmDeviceManager::chkEnablePagingStationClick() {
  auto* box = W<QCheckBox>("chkEnablePagingStation");
  // The switch cannot go out alone: a bad port in one of the fields stops it too, with the warning
  // on that field.
  if (!loading_ && !SendPagingStationOptions()) {
    // Not taken: the switch shows what runs.
    const QSignalBlocker silent(box);
    box->setChecked(!box->isChecked());
    return;
  }
  // Read only now, since the sending above writes the stored state into the box.
  const bool on = box->isChecked();
  gSettings.SetEnablePagingStation(on);
  EnableAll({"tePagingStationListenPort", "tePagingStationUDPPort"}, on);
  // The notification box needs two things, the family switched on and the notification bar in use,
  // so it is not in the list above, which follows the switch alone.
  W("chkPGEnableEmergencyNotification")->setEnabled(gSettings.NotifShowBar() && on);
}

void TfrmDeviceManager::btnPagingStationApplyClick() {
  if (!loading_) SendPagingStationOptions();
}


// ---- USB relay and telephone pages ----

void TfrmDeviceManager::FillRelayNumbers(QComboBox* combo, int count) {
  combo->clear();
  // The entries run from 0 to count - 1, so four relays read 0, 1, 2, 3. SetRelay and
  // MultipleRelay send the text as it stands; the relays of the Barix page count from 1 instead.
  for (int i = 0; i < count; ++i) combo->addItem(QString::number(i));
  combo->setCurrentIndex(0);
}

QWidget* TfrmDeviceManager::BuildUSBRelayPage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet6"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkEnableUSBRelay", &TfrmDeviceManager::chkEnableUSBRelayClick));
  v->addWidget(Check(page, "chkEnableMultipleUSBRelays", &TfrmDeviceManager::chkEnableMultipleUSBRelaysClick));
  auto* inner = new QStackedWidget(page);
  inner->setObjectName(QStringLiteral("pgUSBRelay"));
  v->addWidget(inner, 1);

  auto* single = new QWidget(inner);
  single->setObjectName(QStringLiteral("TabSheet10"));
  auto* s = new QGridLayout(single);
  s->addWidget(NamedLabel(single, "lblRelayType"), 0, 0);
  auto* type = new QComboBox(single);
  type->setObjectName(QStringLiteral("cbRelayType"));
  // Index 0 stands for the controller with four relays and index 1 for the one with eight;
  // cbRelayTypeChange goes by the index and not by the captions.
  type->addItems({QString(), QString()});
  // Connected after the items are in, since the first one already changes the index and the
  // handler sends its command without asking loading_. Code that only shows a type has to block
  // the signal, as the handler does when it puts the choice back.
  connect(type, &QComboBox::currentIndexChanged, this, [this] { cbRelayTypeChange(); });
  s->addWidget(type, 0, 1);
  s->addWidget(NamedLabel(single, "lblRelayNum"), 1, 0);
  auto* num = new QComboBox(single);
  num->setObjectName(QStringLiteral("cbRelayNum"));
  s->addWidget(num, 1, 1);
  s->addLayout(Row({Button(single, "btnSetRelay", {}, nullptr), Button(single, "btnResetRelay", {}, nullptr)}), 2, 0, 1, 3);
  // Set and reset share a method that takes an argument, which Button's plain member pointer
  // cannot pass, hence the lambdas. W() finds the button here because its parents already link it
  // to the window.
  connect(W<QPushButton>("btnSetRelay"), &QPushButton::clicked, this, [this] { SetRelay(true); });
  connect(W<QPushButton>("btnResetRelay"), &QPushButton::clicked, this, [this] { SetRelay(false); });
  s->setColumnStretch(2, 1);
  s->setRowStretch(3, 1);
  inner->addWidget(single);

  auto* multiple = new QWidget(inner);
  multiple->setObjectName(QStringLiteral("TabSheet11"));
  auto* m = new QVBoxLayout(multiple);
  QTableWidget* grid = Grid(multiple, "USBGrid", 3);
  connect(grid, &QTableWidget::currentCellChanged, this, [this] { USBGridRowChange(); });
  m->addWidget(grid, 1);
  m->addLayout(Row({Button(multiple, "btnRelayAdd", {}, &TfrmDeviceManager::btnRelayAddClick),
                    Button(multiple, "btnRelayEdit", {}, &TfrmDeviceManager::btnRelayEditClick),
                    Button(multiple, "btnRelayDelete", {}, &TfrmDeviceManager::btnRelayDeleteClick)}));
  auto* mnum = new QComboBox(multiple);
  mnum->setObjectName(QStringLiteral("cbMultipleUSBRelayNum"));
  // The number box is filled by USBGridRowChange, as the count of relays depends on the controller
  // in the current row.
  m->addLayout(Row({NamedLabel(multiple, "lblRelayNum2"), mnum, Button(multiple, "btnRelaySet", {}, nullptr),
                    Button(multiple, "btnRelayReset", {}, nullptr)}));
  connect(W<QPushButton>("btnRelaySet"), &QPushButton::clicked, this, [this] { MultipleRelay(true); });
  connect(W<QPushButton>("btnRelayReset"), &QPushButton::clicked, this, [this] { MultipleRelay(false); });
  inner->addWidget(multiple);
  return page;
}

QWidget* TfrmDeviceManager::BuildTelephonePage() {
  auto* page = new QWidget(pages_);
  page->setObjectName(QStringLiteral("TabSheet7"));
  auto* v = new QVBoxLayout(page);
  v->addWidget(Check(page, "chkEnablePhone", &TfrmDeviceManager::chkEnablePhoneClick));
  auto* tabs = new TTabWidget(page);
  tabs->setObjectName(QStringLiteral("pgPhone"));
  v->addWidget(tabs, 1);

  auto* settings = new QWidget(tabs);
  settings->setObjectName(QStringLiteral("tsPhoneSettings"));
  auto* f = new QGridLayout(settings);
  f->addWidget(NamedLabel(settings, "lblW2SerialNumber"), 0, 0);
  auto* serial = new QComboBox(settings);
  serial->setObjectName(QStringLiteral("cbW2SerialNumber"));
  f->addWidget(serial, 0, 1);
  f->addWidget(Check(settings, "chkCallNumber"), 1, 0);
  f->addWidget(Edit(settings, "teW2PhoneNumber"), 1, 1);
  // The connection-status choice is not offered: the seconds radio stays on.
  auto* conGroup = new QWidget(settings);
  conGroup->setObjectName(QStringLiteral("grpConnection"));
  // The radios have this widget as parent and so are exclusive among themselves, apart from other
  // radios on the page.
  auto* cg = new QHBoxLayout(conGroup);
  auto* status = new QRadioButton(conGroup);
  status->setObjectName(QStringLiteral("rbConStatus"));
  auto* secs = new QRadioButton(conGroup);
  secs->setObjectName(QStringLiteral("rbConWaitSecs"));
  cg->addWidget(status);
  cg->addWidget(secs);
  // Hidden but still in use: chkEnablePhoneClick checks one of the two from the settings, and
  // PhoneOptions reads rbConWaitSecs for W2CONWAITTIME. Removing the group would break both.
  conGroup->hide();
  f->addWidget(conGroup, 2, 0, 1, 2);
  f->addWidget(NamedLabel(settings, "lblConWaitSecs"), 3, 0);
  f->addWidget(Edit(settings, "teConWaitSecs"), 3, 1);
  f->addWidget(NamedLabel(settings, "lblPlayWavSecs"), 4, 0);
  f->addWidget(Edit(settings, "tePlayWavSecs"), 4, 1);
  f->addWidget(Check(settings, "chkHangUp"), 5, 0, 1, 2);
  f->addWidget(Check(settings, "chkWaitDialtone"), 6, 0, 1, 2);
  f->addLayout(Row({Button(settings, "btnPhoneUpdateSettings", {}, &TfrmDeviceManager::btnPhoneUpdateSettingsClick)}),
               7, 0, 1, 3);
  f->setColumnStretch(2, 1);
  f->setRowStretch(8, 1);
  tabs->addTab(settings, QString());

  auto* zones = new QWidget(tabs);
  zones->setObjectName(QStringLiteral("tsPhoneZones"));
  auto* z = new QVBoxLayout(zones);
  QTableWidget* grid = Grid(zones, "DTMFGrid", 4);
  grid->setColumnWidth(0, 180);
  connect(grid, &QTableWidget::currentCellChanged, this, [this] { DTMFGridRowChange(); });
  z->addWidget(grid, 1);
  for (const char* name : {"lblDTMFZoneName", "lblDTMFDigits", "lblDTMFPhone", "lblDTMFSerialNumber"})
    z->addWidget(NamedLabel(zones, name));
  z->addLayout(Row({Button(zones, "btnPhoneAddZone", {}, nullptr), Button(zones, "btnPhoneEditZone", {}, nullptr),
                    Button(zones, "btnPhoneDeleteZone", {}, &TfrmDeviceManager::btnPhoneDeleteZoneClick)}));
  auto* test = new QHBoxLayout;
  test->addWidget(Edit(zones, "tePhoneTestWav"), 1);
  test->addWidget(Button(zones, "btnPhoneBrowse", {}, &TfrmDeviceManager::btnPhoneBrowseClick));
  test->addWidget(Button(zones, "btnDTMFWav", {}, &TfrmDeviceManager::btnDTMFWavClick));
  z->addLayout(test);
  tabs->addTab(zones, QString());
  return page;
}

// Takes the parameter for the sake of the common form and does not use it: the grid is drawn at
// each call.
void TfrmDeviceManager::LoadUSBGrid(bool) {
  TListReply reply;
  if (ReadList("LISTUSBRELAYCONTROLLERS", "strcnwusbcount", reply)) USBlist_ = RecordsFrom<TUSBRelayRecord>(reply, USBRelayFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : USBlist_)
    rows.push_back({QString::number(r.deviceid), QString::number(r.relaycount), Q(r.serialnumber)});
  auto* grid = W<QTableWidget>("USBGrid");
  {
    // Without the block the refill would run USBGridRowChange for rows that come and go, and each
    // run would empty the number box again.
    const QSignalBlocker block(grid);
    FillGrid(*grid, rows, {});
  }
  Redrawn(grid);
  EnableAll({"btnRelayEdit", "btnRelayDelete", "btnRelaySet", "btnRelayReset", "cbMultipleUSBRelayNum"}, !USBlist_.empty());
  if (!USBlist_.empty()) {
    const QSignalBlocker block(grid);
    grid->setCurrentCell(0, 0);
  }
  // Called once by hand in place of the blocked signals, for an empty list too: the cell then does
  // not read "8", and the numbers 0 to 3 are offered in a disabled box.
  USBGridRowChange();
}

void TfrmDeviceManager::LoadDTMFZoneGrid(bool) {
  TListReply reply;
  if (ReadList("LISTDTMFZONES", "strcnwdtmfcount", reply)) dtmflist_ = RecordsFrom<TDTMFRecord>(reply, DTMFFrom);
  std::vector<std::vector<QString>> rows;
  for (const auto& r : dtmflist_) rows.push_back({Q(r.name), Q(r.dtmfdigits), Q(r.phonenumber), Q(r.serialnumber)});
  auto* grid = W<QTableWidget>("DTMFGrid");
  FillGrid(*grid, rows, {});
  Redrawn(grid);
  if (!dtmflist_.empty()) DTMFGridRowChange();
}

void TfrmDeviceManager::LoadW2List() {
  // The server answers this list with a bare status and no count: the
  // entries it carries are the list, and a count, when sent, bounds them.
  const TListReply reply = ReadListReply(Ask(ListRequest("LISTW2SERIALNUMBERS")), "LISTW2SERIALNUMBERS");
  if (reply.matches && !reply.error) {
    // Emptied only after a good reply, so a failed request leaves the serial numbers known before,
    // and the box below is filled from those.
    W2seriallist_.clear();
    // An entry is a number and a serial number. One that is too short is still taken: a missing
    // number counts as 0 and a missing serial number as an empty text.
    for (const auto& e : reply.entries) W2seriallist_.emplace_back(NumberOr0(e.empty() ? "" : e[0]), e.size() > 1 ? e[1] : "");
  }
  auto* combo = W<QComboBox>("cbW2SerialNumber");
  combo->clear();
  for (const auto& [number, serial] : W2seriallist_) combo->addItem(Q(serial));
  // findText gives -1 for a serial number that is no longer in the list, and the box then has no
  // choice, which the next line looks for.
  combo->setCurrentIndex(combo->findText(Q(gSettings.W2SerialNumber())));
  // The stored device is gone but others are there: the first takes its place in the settings, and
  // the server is told unless loading_. With an empty list the stored number stays, so the device
  // is found again when it comes back.
  if (combo->currentIndex() < 0 && combo->count() > 0) {
    combo->setCurrentIndex(0);
    gSettings.SetW2SerialNumber(S(combo->currentText()));
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "SETPHONEOPTIONS", PhoneOptions()));
  }
}

void TfrmDeviceManager::chkEnableUSBRelayClick() {
  const bool on = W<QCheckBox>("chkEnableUSBRelay")->isChecked();
  EnableAll({"chkEnableMultipleUSBRelays", "pgUSBRelay"}, on);
  // The inner page follows the box for several controllers, not the family's switch: TabSheet11 is
  // the grid of controllers, TabSheet10 the single one.
  W<QStackedWidget>("pgUSBRelay")->setCurrentWidget(W(W<QCheckBox>("chkEnableMultipleUSBRelays")->isChecked() ? "TabSheet11" : "TabSheet10"));
  gSettings.SetEnableUSBRelayController(on);
  if (on) {
    gZonesVisible = true;
    EnableMultiZone();
    if (!loading_) {
      Send(BuildRequest("DEVICEMANAGER", "TOGGLEUSBRELAYCONTROLLER", TXmlAttrs{{"ENABLE", "TRUE"}}));
      // The relays' zones are added after the server was told of the controller, and not while
      // loading_, where the handler only shows a state that exists.
      AddUSBRelayZones();
    }
  } else {
    if (!AnyDeviceEnabled()) DisableMultiZone();
    if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEUSBRELAYCONTROLLER", TXmlAttrs{{"ENABLE", "FALSE"}}));
  }
}

void TfrmDeviceManager::cbRelayTypeChange() {
  auto* type = W<QComboBox>("cbRelayType");
  if (type->currentIndex() == 1) {
    // Eight relays need no question, as nothing is lost: the numbers become 0 to 7 and the zones
    // are added.
    gSettings.SetUSBRelayControllerType("8");
    Send(BuildRequest("DEVICEMANAGER", "SETUSBRELAYTYPE", TXmlAttrs{{"RELAYTYPE", "8"}}));
    FillRelayNumbers(W<QComboBox>("cbRelayNum"), 8);
    AddUSBRelayZones();
    return;
  }
  // Asked only when coming down from eight. Relays 4 to 7 do not exist on the smaller controller,
  // so their zones are deleted by name, the translated zone text, a blank and the number; relays 0
  // to 3 and their zones stay.
  if (gSettings.USBRelayControllerType() == "8") {
    if (!Confirm(Text("strcnwchangerelaytype"), true)) {
      // Still the 8-relay controller.
      const QSignalBlocker block(type);
      type->setCurrentIndex(1);
      return;
    }
    // A zone of these relays already gone is no fault.
    for (int relay = 4; relay <= 7; ++relay)
      Ask(BuildRequest("ZONEMANAGER", "DELETEZONE",
                        TXmlAttrs{{"ZONENAME", S(Text("strcnusbrelayzone")) + " " + std::to_string(relay)}}));
  }
  gSettings.SetUSBRelayControllerType("4");
  Send(BuildRequest("DEVICEMANAGER", "SETUSBRELAYTYPE", TXmlAttrs{{"RELAYTYPE", "4"}}));
  FillRelayNumbers(W<QComboBox>("cbRelayNum"), 4);
}

void TfrmDeviceManager::SetRelay(bool set) {
  bool ok = false;
  // The entry's text is the relay's number itself, from 0 on. An empty box gives a text toInt
  // cannot read, and that is warned of and not sent as relay 0.
  const int relay = W<QComboBox>("cbRelayNum")->currentText().toInt(&ok);
  if (!ok) return Warn(Text("strcnwinvalidrelaynumber"));
  Send(BuildRequest("DEVICEMANAGER", set ? "SETUSBRELAY" : "RESETUSBRELAY", TXmlAttrs{{"RELAYNUMBER", std::to_string(relay)}}));
}

void TfrmDeviceManager::chkEnableMultipleUSBRelaysClick() {
  if (loading_) return;
  auto* box = W<QCheckBox>("chkEnableMultipleUSBRelays");
  const bool on = box->isChecked();
  // Inside the main window this widget sits in a frame, and the frame has the place in the main
  // window; the widget's own position would be the one within the frame. Without a parent the
  // widget stands for itself.
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  TBoxRequest ask{TMsgDlgType::Confirmation, Text(on ? "strcnwswitchmultiplerelays" : "strcnwswitchsinglerelay"),
                  mbYes | mbNo | mbCancel, DeviceBoxAt(main_.pos(), frame->pos(), false), false};
  // Only a Yes goes on. No, Cancel and closing the box are treated alike, and the switch goes
  // back.
  if (services_.boxes->Show(this, ask) != mbYes) {
    // Put back silently, so that nothing asks again.
    const QSignalBlocker silent(box);
    box->setChecked(!on);
    return;
  }
  gSettings.SetEnableMultipleUSBRelays(on);
  Send(BuildRequest("DEVICEMANAGER", "TOGGLEMULTIPLEUSBRELAYCONTROLLERS", TXmlAttrs{{"ENABLE", Upper(on)}}));
  W<QStackedWidget>("pgUSBRelay")->setCurrentWidget(W(on ? "TabSheet11" : "TabSheet10"));
  // The grid is read only when its page comes up, after the server was told, so it lists the
  // controllers of the new mode.
  if (on) LoadUSBGrid(false);
}

void TfrmDeviceManager::USBGridRowChange() {
  // A count other than "8", and also a grid without a row, gives four numbers, 0 to 3.
  FillRelayNumbers(W<QComboBox>("cbMultipleUSBRelayNum"), Selected(W<QTableWidget>("USBGrid"), 1) == QLatin1String("8") ? 8 : 4);
}

void TfrmDeviceManager::btnRelayAddClick() {
  // The saved row is looked for in column 2, the serial number: a new controller's id in column 0
  // comes from the server, and the dialog cannot know it.
  OpenDialogFor("USBGrid", QStringLiteral("frmAddUSBDevice"), {{QStringLiteral("openadd"), true}}, 2);
}

void TfrmDeviceManager::btnRelayEditClick() {
  auto* grid = W<QTableWidget>("USBGrid");
  // The relay count goes to the dialog as an index of its box and not as a number: "8" becomes 1,
  // anything else 0, the same order as in cbRelayType.
  OpenDialogFor("USBGrid", QStringLiteral("frmAddUSBDevice"),
                {{QStringLiteral("openadd"), false},
                 {QStringLiteral("teDeviceID"), Selected(grid, 0)},
                 {QStringLiteral("teSerialNumber"), Selected(grid, 2)},
                 {QStringLiteral("cbRelayCount"), Selected(grid, 1) == QLatin1String("8") ? 1 : 0}},
                2);
}

void TfrmDeviceManager::btnRelayDeleteClick() {
  if (RemoveSelected("USBGrid", "strcnwremoveselecteddevice", false, "REMOVEUSBRELAYCONTROLLER", "DEVICEID"))
    LoadUSBGrid(false);
}

void TfrmDeviceManager::MultipleRelay(bool set) {
  bool ok = false;
  const int relay = W<QComboBox>("cbMultipleUSBRelayNum")->currentText().toInt(&ok);
  if (!ok) return Warn(Text("strcnwinvalidrelaynumber"));
  // The same commands as SetRelay with DEVICEID added, which tells the server which of several
  // controllers is meant.
  Send(BuildRequest("DEVICEMANAGER", set ? "SETUSBRELAY" : "RESETUSBRELAY",
                    TXmlAttrs{{"RELAYNUMBER", std::to_string(relay)},
                              {"DEVICEID", S(Selected(W<QTableWidget>("USBGrid")))}}));
}

TXmlAttrs TfrmDeviceManager::PhoneOptions() const {
  // Reads the page's controls and not the settings, so it may be used only once the page has been
  // filled. The seconds are trimmed here but not checked; btnPhoneUpdateSettingsClick does that
  // before it sends.
  return TXmlAttrs{{"W2SERIALNUMBER", S(W<QComboBox>("cbW2SerialNumber")->currentText())},
                   {"W2CALLNUMBER", TrueFalse(W<QCheckBox>("chkCallNumber")->isChecked())},
                   {"W2PHONENUMBER", S(W<QLineEdit>("teW2PhoneNumber")->text())},
                   {"W2CONWAITTIME", TrueFalse(W<QRadioButton>("rbConWaitSecs")->isChecked())},
                   {"W2CONWAITSECS", S(W<QLineEdit>("teConWaitSecs")->text().trimmed())},
                   {"W2PLAYWAVSECS", S(W<QLineEdit>("tePlayWavSecs")->text().trimmed())},
                   {"W2HANGUP", TrueFalse(W<QCheckBox>("chkHangUp")->isChecked())},
                   {"W2WAITDIALTONE", TrueFalse(W<QCheckBox>("chkWaitDialtone")->isChecked())}};
}

void TfrmDeviceManager::chkEnablePhoneClick() {
  const bool on = W<QCheckBox>("chkEnablePhone")->isChecked();
  if (!loading_) Send(BuildRequest("DEVICEMANAGER", "TOGGLEPHONE", TXmlAttrs{{"ENABLEPHONE", Upper(on)}}));
  gSettings.SetEnablePhone(on);
  EnableAll({"pgPhone"}, on);
  // Switching off leaves the fields and lists as they are; they are filled again from the settings
  // when the family comes back on.
  if (!on) {
    if (!AnyDeviceEnabled()) DisableMultiZone();
    return;
  }
  LoadDTMFZoneGrid(false);
  if (!gZonesVisible) {
    gZonesVisible = true;
    EnableMultiZone();
  }
  // The fields are written at each switching on, so a text typed but not sent before is replaced
  // by what the settings hold.
  const TServerSettings::Values s = gSettings.Snapshot();
  W<QCheckBox>("chkCallNumber")->setChecked(s.W2CallNumber);
  W<QLineEdit>("teW2PhoneNumber")->setText(Q(s.W2PhoneNumber));
  // One call is enough for the pair: checking the radio that fits clears the other.
  W<QRadioButton>(s.W2ConWaitTime ? "rbConWaitSecs" : "rbConStatus")->setChecked(true);
  W<QLineEdit>("teConWaitSecs")->setText(QString::number(s.W2ConWaitSecs));
  W<QLineEdit>("tePlayWavSecs")->setText(QString::number(s.W2PlayWavSecs));
  W<QCheckBox>("chkHangUp")->setChecked(s.W2HangUp);
  W<QCheckBox>("chkWaitDialtone")->setChecked(s.W2WaitDialTone);
  // Last on purpose: it may send PhoneOptions when the stored device is gone, and that reads the
  // fields filled just above. Called earlier it would send what the page showed before.
  LoadW2List();
}

void TfrmDeviceManager::btnPhoneUpdateSettingsClick() {
  // Before the reading and not after it, so that the checks, the request and the settings below
  // all see the same trimmed texts.
  TrimTypedFields(*W("pgPhone"));
  const std::optional<long long> wait = WholeNumber(W<QLineEdit>("teConWaitSecs")->text());
  const std::optional<long long> play = WholeNumber(W<QLineEdit>("tePlayWavSecs")->text());
  // WholeNumber gives a long long, the settings keep an int. 3000000000 is a whole number but
  // would not fit, so it is refused here like a text; the casts below rely on it.
  const auto isInt = [](const std::optional<long long>& n) { return n && *n >= INT_MIN && *n <= INT_MAX; };
  if (!isInt(wait) || !isInt(play))
    return WarnAbout(isInt(wait) ? "tePlayWavSecs" : "teConWaitSecs", Text("strcnwinvalidwaitseconds"));
  gSettings.SetW2ConWaitSecs(int(*wait));
  gSettings.SetW2PlayWavSecs(int(*play));
  if (loading_) return;
  Send(BuildRequest("DEVICEMANAGER", "SETPHONEOPTIONS", PhoneOptions()));
  // The settings get the same controls' values that PhoneOptions has just sent. The two lists must
  // be kept alike: a field added to one and not to the other would show its old value at the next
  // switching on.
  gSettings.Update([&](TServerSettings::Values& s) {
    s.W2SerialNumber = S(W<QComboBox>("cbW2SerialNumber")->currentText());
    s.W2CallNumber = W<QCheckBox>("chkCallNumber")->isChecked();
    s.W2PhoneNumber = S(W<QLineEdit>("teW2PhoneNumber")->text());
    s.W2ConWaitTime = W<QRadioButton>("rbConWaitSecs")->isChecked();
    s.W2HangUp = W<QCheckBox>("chkHangUp")->isChecked();
    s.W2WaitDialTone = W<QCheckBox>("chkWaitDialtone")->isChecked();
  });
}

void TfrmDeviceManager::DTMFGridRowChange() {
  auto* grid = W<QTableWidget>("DTMFGrid");
  const QString blank = QStringLiteral(" ");
  // A zone may do without a phone number or a serial number of its own; its label then reads the
  // word for the default and does not end after the blank.
  auto orDefault = [this](const QString& t) { return t.isEmpty() ? Text("strcndefault") : t; };
  W<QLabel>("lblDTMFZoneName")->setText(Text("strcnzonename") + blank + Selected(grid, 0));
  W<QLabel>("lblDTMFDigits")->setText(Text("strcndtmfdigits") + blank + Selected(grid, 1));
  W<QLabel>("lblDTMFPhone")->setText(Text("strcnphonenumber") + blank + orDefault(Selected(grid, 2)));
  W<QLabel>("lblDTMFSerialNumber")->setText(Text("strcnserialnumber") + blank + orDefault(Selected(grid, 3)));
}

void TfrmDeviceManager::btnPhoneDeleteZoneClick() {
  if (RemoveSelected("DTMFGrid", "strcmwremoveselectedzone", false, "REMOVEDTMFZONE", "NAME")) LoadDTMFZoneGrid(false);
}

void TfrmDeviceManager::btnPhoneBrowseClick() { Browse(W<QLineEdit>("tePhoneTestWav"), Text("strcnwavfilter")); }

void TfrmDeviceManager::btnDTMFWavClick() {
  const QString file = W<QLineEdit>("tePhoneTestWav")->text();
  if (file.isEmpty()) return WarnAbout("tePhoneTestWav", Text("strcnwselectsoundfile"));
  // The list of modems is read when the family is switched on. Without one a test cannot sound, so
  // the operator is told so and nothing is sent.
  if (W2seriallist_.empty()) return Warn(Text("strcnwmodemdevices"));
  if (loading_) return;
  Send(BuildRequest("DEVICEMANAGER", "TESTPHONESOUND",
                    TXmlAttrs{{"AUDIOFILE", S(file)}, {"ZONENAME", S(Selected(W<QTableWidget>("DTMFGrid")))}}));
}

