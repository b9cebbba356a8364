/*
 * Adds one bell, adds a run of bells at an interval, or edits a stored bell of a day schedule.
 * Both tabs carry the same event pages, built by BuildPages, and the zone, the event type and the
 * relay choice are kept equal across them under the guards syncing_ and relaySyncing_. The opener
 * sets openadd and the bell's values after construction, so the fields are filled at the first
 * showEvent. Saving runs from Input through BellEventValues, which refuses or converts the
 * entries, to a DAYSCHEDULER request and then AfterSave. An edit first reads the bell again and
 * keeps the operator's changes over the fresh values.
 */
#include "ui/schedules/addbell.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/tabs.h"
#include "ui/widgets/typedfields.h"

namespace {

// English texts by key. Many keys are also object names, which UpdateStrings uses to find a
// widget's text, so renaming a widget or a key on one side alone leaves that widget without its
// caption.
const TTextTable kTexts = {
    {"Caption", "Add Bell"},
    {"strcneditbell", "Edit Bell"},
    {"TabSheet1", "Individual Bell"},
    {"TabSheet2", "Multiple Bells At Interval"},
    {"lblTime", "Bell Time:"},
    {"lblZone", "Zone:"},
    {"grpEvent", "Event"},
    {"lblSoundType", "Event Type:"},
    {"lblSoundFile", "Sound File:"},
    {"btnBrowse", "Browse..."},
    {"rbPlayFull", "Play full sound file"},
    {"rbStopAfter", "Stop sound file after x seconds:"},
    {"lblSecsHint", "(3-6000 seconds)"},
    {"lblSequence", "Sound Sequence:"},
    {"lblDirectory", "Folder:"},
    {"lblBarixCommand", "Action:"},
    {"lblRelayNumber", "Relay Number:"},
    {"lblDuration", "Duration:"},
    {"lblDurationHint", "(1-300 seconds)"},
    {"lblCommandStr", "Command String:"},
    {"lblRelayHint", "(1-3600 seconds)"},
    {"lblPlayList", "Play List:"},
    {"lblText", "Text:"},
    {"rbANETDLoopInfinite", "Infinte"},
    {"rbANETDLoopSet", "Set Number of Times:"},
    {"lblSpeed", "Speed:"},
    {"lblSpeedHint", "(1 (slowest) - 10 (fastest))"},
    {"lblPriority", "Priority:"},
    {"lblPriorityHint", "(1 (highest) - 99 (lowest))"},
    {"lblColor", "Colour:"},
    {"lblFont", "Font:"},
    {"ckECToneAlarm", "Tone Alarm"},
    {"rbECDuration", "Display message for specified number of seconds:"},
    {"rbECLeave", "Leave message displayed"},
    {"rbECClear", "Clear previous message"},
    {"lblECHint", "(1-900 seconds)"},
    {"lblSTSpeed", "Display Speed:"},
    {"lblSTIn", "Incoming Transition:"},
    {"lblSTOut", "Outgoing Transition:"},
    {"lblSTPause", "Pause (seconds):"},
    {"lblSTLife", "Display Life:"},
    {"lblSTWrap", "Word Wrap:"},
    {"lblSTFont", "Font / Character Size:"},
    {"strcnyes", "Yes"},
    {"strcnno", "No"},
    {"lblStart", "Start Time:"},
    {"lblEnd", "End Time:"},
    {"lblInterval", "Interval (minutes):"},
    {"lblIntervalHint", "(1-720)"},
    {"lblIntervalInfo", "Create bells at an interval starting and ending at the selected times"},
    {"lblIntervalExample", "For example, 8:00 AM to 4:00 PM at one hour intervals"},
    {"BitBtn1", "Add and Continue"},
    {"BitBtn5", "Add and Close"},
    {"BitBtn6", "OK"},
    {"BitBtn2", "Cancel"},
    {"strcnwinterval", "Please enter a valid interval value between 1 and 720"},
    {"strcnwnoeventtype",
     "This bell's event cannot be edited here. Choose an event type to replace it, or Cancel to keep it."},
    {"strcnwbarixoff",
     "This bell sends a Barix command, but Barix devices are switched off in the settings file (EnableBarix), so "
     "its command cannot be edited here. Choose an event type to replace it, or Cancel to keep it."},
    {"strcnselectfolder", "Select a folder"},
};

// The length is passed along because a string_view need not end in a null character.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }

// Lets in digits or nothing at all, but checks no range: 0 or 9999 can be typed into a four-digit
// field. A maxLength of 0 sets no limit of its own.
QLineEdit* DigitsEdit(QWidget* parent, const char* name, int maxLength, const char* text) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QLatin1String(name));
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  if (maxLength > 0) e->setMaxLength(maxLength);
  e->setText(QLatin1String(text));
  e->setMaximumWidth(80);
  return e;
}

TDigitSpinEdit* SpinEdit(QWidget* parent, const char* name, int minimum, int maximum, int maxLength, const char* text) {
  auto* e = new TDigitSpinEdit(parent, minimum, maximum, maxLength);
  e->setObjectName(QLatin1String(name));
  e->setText(QLatin1String(text));
  return e;
}

// The page of each event type in a tab's stack.
int PageOf(TBellEventType type) {
  // These numbers are the order in which BuildPages adds its pages. Inserting or moving a page
  // there without changing this table would show the wrong fields for a type. The two command
  // types share page 3.
  switch (type) {
    case TBellEventType::SoundFile: return 0;
    case TBellEventType::SoundSequence: return 1;
    case TBellEventType::RandomFile: return 2;
    case TBellEventType::BarixCommand:
    case TBellEventType::IPRelayCommand: return 3;
    case TBellEventType::Relay: return 4;
    case TBellEventType::PlayList: return 5;
    case TBellEventType::ANETDText: return 6;
    case TBellEventType::EmClockMessage: return 7;
    case TBellEventType::STechMessage: return 8;
  }
  return 0;
}

// The preset is a position in the list, so reordering a list of choices also changes which entry
// it starts on.
void FillItems(QComboBox* combo, const QStringList& items, int selected) {
  combo->addItems(items);
  combo->setCurrentIndex(selected);
}

// A check's warning in the active language.
QString WarningText(const std::string& key) {
  // Finds the English wording for the key, to fall back on when the active language has none. An
  // unknown key leaves that fallback empty.
  std::string_view english;
  for (const TChoiceCaption& w : BellEventWarnings())
    if (w.key == key) english = w.english;
  static const TTextTable kNone;
  return TUiTexts("frmAddBell", kNone).Text(key, english);
}

// Blanks around the number are allowed: " 7 " gives 7. Empty text, "7x" and a number too large for
// an int give the fallback.
int IntOr(const QString& text, int fallback) {
  bool ok = false;
  const int n = text.trimmed().toInt(&ok);
  return ok ? n : fallback;
}

// The emClock fields of a bell that shows no emClock message.
const TXmlAttrs& NoEmClockAttrs() {
  // Built once and shared: AddBell and AddBellRange send the same neutral values with each bell,
  // whatever its event.
  static const TXmlAttrs attrs = {
      {"ECTEXT", ""}, {"ECTONEALARM", "False"}, {"ECCOLOR", ""}, {"ECMESSAGEOPTION", "0"}, {"ECDURATION", "0"}};
  return attrs;
}

}  // namespace

// Builds both tabs, then texts, then lists. The values of a bell to edit are not known yet at this
// point, so nothing here may depend on openadd having its final value; LoadForEdit later corrects
// the title, the buttons and the default button.
TfrmAddBell::TfrmAddBell(TfrmMain& main) : QDialog(&main), main_(main), texts_("frmAddBell", kTexts) {
  setObjectName(QStringLiteral("frmAddBell"));
  setModal(true);
  zonesVisible_ = gZonesVisible.load();
  // The schedule is the one selected when the dialog is made; a later selection in the day
  // schedule window does not change where the bell goes.
  if (TfrmDaySchedule* day = DayScheduleWindow(main)) schedulename = day->SelectedSchedule();

  auto* outer = new QVBoxLayout(this);
  PageControl1 = new TTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  outer->addWidget(PageControl1, 1);
  // Affects the display alone; requests carry the time as FormatWireTime writes it.
  const QString timeFormat = gSettings.Clock24() ? QStringLiteral("HH:mm:ss") : QStringLiteral("hh:mm:ss AP");
  auto timeEdit = [&](QWidget* parent, const char* name, QTime t) {
    auto* e = new QTimeEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setDisplayFormat(timeFormat);
    e->setTime(t);
    e->setMaximumWidth(150);
    return e;
  };

  // The first tab: one bell.
  TabSheet1 = new QWidget(PageControl1);
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  auto* t1 = new QVBoxLayout(TabSheet1);
  auto* head1 = new QFormLayout;
  lblTime_ = new QLabel(TabSheet1);
  dttime = timeEdit(TabSheet1, "dttime", QTime(8, 0, 0));
  head1->addRow(lblTime_, dttime);
  lblTime_->setBuddy(dttime);
  // Ties a field to its caption and, where there is one, its range hint. UpdateStrings reads these
  // entries to give the field its spoken name and description in the current language.
  fieldTexts_.push_back({dttime, lblTime_, nullptr});
  lblZone_ = new QLabel(TabSheet1);
  cbZone = new QComboBox(TabSheet1);
  cbZone->setObjectName(QStringLiteral("cbZone"));
  head1->addRow(lblZone_, cbZone);
  lblZone_->setBuddy(cbZone);
  t1->addLayout(head1);
  // The tab's layout must exist already, because BuildPages appends its group to the parent's
  // layout.
  BuildPages(tab1, TabSheet1, true);
  // Shows why a stored event cannot be saved from here. It appears through RefuseUnofferedEvent
  // and goes away in SyncTypes once a type is chosen.
  lblNoType = new QLabel(TabSheet1);
  lblNoType->setObjectName(QStringLiteral("lblNoType"));
  lblNoType->setWordWrap(true);
  lblNoType->setStyleSheet(QStringLiteral("QLabel { color: #a00000; }"));
  lblNoType->hide();
  t1->addWidget(lblNoType);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto button = [&](const char* name) {
    auto* b = new QPushButton(TabSheet1);
    b->setObjectName(QLatin1String(name));
    // A push button in a dialog becomes the default when it takes the focus. Switching that off
    // leaves the choice for the Return key to UpdateDefaultButton.
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  BitBtn1 = button("BitBtn1");
  BitBtn5 = button("BitBtn5");
  BitBtn6 = button("BitBtn6");
  BitBtn2 = button("BitBtn2");
  // The OK button belongs to editing; LoadForEdit shows it and hides the two Add buttons.
  BitBtn6->hide();
  buttons->addStretch(1);
  t1->addLayout(buttons);
  PageControl1->addTab(TabSheet1, QString());

  // The second tab: bells at an interval.
  TabSheet2 = new QWidget(PageControl1);
  TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
  auto* t2 = new QVBoxLayout(TabSheet2);
  auto* info = new QLabel(TabSheet2);
  info->setObjectName(QStringLiteral("lblIntervalInfo"));
  auto* example = new QLabel(TabSheet2);
  example->setObjectName(QStringLiteral("lblIntervalExample"));
  t2->addWidget(info);
  t2->addWidget(example);
  auto* head2 = new QFormLayout;
  auto* lblStart = new QLabel(TabSheet2);
  lblStart->setObjectName(QStringLiteral("lblStart"));
  dtStart = timeEdit(TabSheet2, "dtStart", QTime(8, 0, 0));
  head2->addRow(lblStart, dtStart);
  lblStart->setBuddy(dtStart);
  fieldTexts_.push_back({dtStart, lblStart, nullptr});
  auto* lblEnd = new QLabel(TabSheet2);
  lblEnd->setObjectName(QStringLiteral("lblEnd"));
  dtEnd = timeEdit(TabSheet2, "dtEnd", QTime(16, 0, 0));
  head2->addRow(lblEnd, dtEnd);
  lblEnd->setBuddy(dtEnd);
  fieldTexts_.push_back({dtEnd, lblEnd, nullptr});
  auto* lblInterval = new QLabel(TabSheet2);
  lblInterval->setObjectName(QStringLiteral("lblInterval"));
  auto* intervalRow = new QHBoxLayout;
  // One minute to twelve hours, starting at one hour. AddBellRange checks the same limits again
  // before sending.
  teInterval = SpinEdit(TabSheet2, "teInterval", 1, 720, 3, "60");
  auto* intervalHint = new QLabel(TabSheet2);
  intervalHint->setObjectName(QStringLiteral("lblIntervalHint"));
  intervalRow->addWidget(teInterval);
  intervalRow->addSpacing(18);
  intervalRow->addWidget(intervalHint);
  intervalRow->addStretch(1);
  head2->addRow(lblInterval, intervalRow);
  lblInterval->setBuddy(teInterval);
  fieldTexts_.push_back({teInterval, lblInterval, intervalHint});
  lblZone2_ = new QLabel(TabSheet2);
  cbZone2 = new QComboBox(TabSheet2);
  cbZone2->setObjectName(QStringLiteral("cbZone2"));
  head2->addRow(lblZone2_, cbZone2);
  lblZone2_->setBuddy(cbZone2);
  t2->addLayout(head2);
  BuildPages(tab2, TabSheet2, false);
  Frame11 = new TFrame1(TabSheet2);
  t2->addWidget(Frame11, 0, Qt::AlignHCenter);
  PageControl1->addTab(TabSheet2, QString());

  // Sized by a fixed number of characters, so a long zone name does not widen the dialog.
  for (QComboBox* c : {cbZone, cbZone2}) {
    c->setMinimumContentsLength(24);
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  }
  // The lists stay alive while hidden, so the code that fills and reads them needs no special
  // case. ZoneOf then returns the sound card zone in place of the list's text.
  if (!zonesVisible_) {
    for (QWidget* w : std::initializer_list<QWidget*>{lblZone_, cbZone, lblZone2_, cbZone2}) w->hide();
  }

  // The zone lists react to the operator's choice alone, so code that sets a zone has to call
  // UpdateSoundTypeList itself. The type lists below also report changes made by code, which is
  // why SyncTypes needs a guard.
  connect(cbZone, &QComboBox::activated, this, [this](int) { UpdateSoundTypeList(false); });
  connect(cbZone2, &QComboBox::activated, this, [this](int) { UpdateSoundTypeList(true); });
  connect(tab1.cbSoundType, &QComboBox::currentIndexChanged, this, [this](int) { SyncTypes(true); });
  connect(tab2.cbSoundType, &QComboBox::currentIndexChanged, this, [this](int) { SyncTypes(false); });
  // False keeps the dialog open for the next bell; the two buttons below pass true and close it
  // after a successful save.
  connect(BitBtn1, &QPushButton::clicked, this, [this] { AddBell(false); });
  connect(BitBtn5, &QPushButton::clicked, this, [this] { AddBell(true); });
  connect(BitBtn6, &QPushButton::clicked, this, [this] { AddBell(true); });
  connect(BitBtn2, &QPushButton::clicked, this, &TfrmAddBell::reject);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddBell::AddBellRange);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddBell::reject);
  connect(PageControl1, &QTabWidget::currentChanged, this, &TfrmAddBell::UpdateDefaultButton);

  // Runs before the type lists are filled; it skips them while they are empty. It is also what
  // fills the Barix action lists for the first time.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddBell::UpdateStrings);
  // Each list of the event pages is heard by the caption before it, not by
  // its item or the group's title.
  BuddyCaptions(*this);
  // This order fills the type lists for an ordinary zone first. UpdateSoundTypeList corrects them
  // when the dialog is shown and the zone is known.
  LoadSoundTypeList();
  PageControl1->setCurrentIndex(0);
  LoadZoneList();
  LoadSequenceList();
  // Needed once by hand: BuildPages makes its preset choices before it connects the signals, so no
  // signal has set the fields' enabled states yet.
  UpdateEnabling();
  UpdateDefaultButton();

  adjustSize();
  // Placed over the day schedule window if one is open, otherwise over the main window. The size
  // has to be settled by adjustSize first, since the position is worked out from it.
  QRect owner = main.frameGeometry();
  if (TfrmDaySchedule* day = DayScheduleWindow(main)) owner = ScreenFrame(*day);
  move(DialogOverWindow(owner, frameGeometry().size(), ScreenSizeOf(main), 100));
}

// Builds the type list and nine event pages for one tab and stores the widgets in p. Several
// connections keep p by reference, so it must live as long as the dialog, as the members tab1 and
// tab2 do. The pages must be added in the order PageOf expects.
void TfrmAddBell::BuildPages(TBellEventPages& p, QWidget* parent, bool firstTab) {
  // Names on the second tab end in 2. UpdateStrings takes that digit off a button's name to find
  // its text.
  const QString suffix = firstTab ? QString() : QStringLiteral("2");
  auto name = [&](QWidget* w, const char* base) { w->setObjectName(QLatin1String(base) + suffix); };
  // Labels get no suffix: both tabs use the same name, which is directly the key of the text.
  // Finding a label by its name is therefore not unique.
  auto label = [&](QWidget* page, const char* key) {
    auto* l = new QLabel(page);
    l->setObjectName(QLatin1String(key));
    return l;
  };
  auto radio = [&](QWidget* page, const char* key) {
    auto* r = new QRadioButton(page);
    r->setObjectName(QLatin1String(key) + suffix);
    return r;
  };
  auto row = [](std::initializer_list<QWidget*> widgets) {
    auto* h = new QHBoxLayout;
    for (QWidget* w : widgets) h->addWidget(w);
    h->addStretch(1);
    return h;
  };
  // A path's edit with its caption in front and its browse button behind.
  auto pathRow = [&](QWidget* page, QLineEdit*& edit, const char* editKey, QPushButton*& browse, const QString& browseName,
                     const char* labelKey) {
    edit = new QLineEdit(page);
    name(edit, editKey);
    browse = new QPushButton(page);
    browse->setObjectName(browseName);
    browse->setAutoDefault(false);
    auto* h = new QHBoxLayout;
    QLabel* caption = label(page, labelKey);
    caption->setBuddy(edit);
    fieldTexts_.push_back({edit, caption, nullptr});
    h->addWidget(caption);
    h->addWidget(edit, 1);
    h->addWidget(browse);
    return h;
  };

  auto* group = new QGroupBox(parent);
  group->setObjectName(QStringLiteral("grpEvent") + suffix);
  auto* g = new QVBoxLayout(group);
  auto* typeForm = new QFormLayout;
  p.cbSoundType = new QComboBox(group);
  name(p.cbSoundType, "cbSoundType");
  p.cbSoundType->setMinimumContentsLength(24);
  typeForm->addRow(label(group, "lblSoundType"), p.cbSoundType);
  g->addLayout(typeForm);
  p.pages = new QStackedWidget(group);
  name(p.pages, "pgEvents");
  g->addWidget(p.pages, 1);

  // Sound file.
  auto* file = new QWidget(p.pages);
  file->setObjectName(firstTab ? QStringLiteral("tbSoundFile") : QStringLiteral("tbSoundfile2"));
  auto* fl = new QVBoxLayout(file);
  fl->addLayout(pathRow(file, p.teSoundFile, "teSoundFile", p.btnBrowseFile,
                        firstTab ? QStringLiteral("AdvGlowButton1") : QStringLiteral("AdvGlowButton3"), "lblSoundFile"));
  p.rbPlayFull = radio(file, "rbPlayFull");
  p.rbStopAfter = radio(file, "rbStopAfter");
  p.teSoundSecs = DigitsEdit(file, firstTab ? "teSoundSecs" : "teSoundSecs2", 4, "");
  fl->addWidget(p.rbPlayFull);
  QLabel* secsHint = label(file, "lblSecsHint");
  fl->addLayout(row({p.rbStopAfter, p.teSoundSecs, secsHint}));
  fieldTexts_.push_back({p.teSoundSecs, p.rbStopAfter, secsHint});
  fl->addStretch(1);
  // Done before the connections at the end of this method, so it reaches no slot.
  p.rbPlayFull->setChecked(true);
  p.pages->addWidget(file);

  // Sequence.
  auto* seq = new QWidget(p.pages);
  seq->setObjectName(firstTab ? QStringLiteral("tbSoundSequence") : QStringLiteral("tbSoundSequence2"));
  auto* sl = new QFormLayout(seq);
  p.cbSequence = new QComboBox(seq);
  name(p.cbSequence, "cbSequence");
  p.cbSequence->setMinimumContentsLength(20);
  sl->addRow(label(seq, "lblSequence"), p.cbSequence);
  p.pages->addWidget(seq);

  // Random file.
  auto* dir = new QWidget(p.pages);
  dir->setObjectName(firstTab ? QStringLiteral("tbDirectory") : QStringLiteral("tbDirectory2"));
  auto* dl = new QVBoxLayout(dir);
  dl->addLayout(pathRow(dir, p.teDirectory, "teDirectory", p.btnBrowseFolder,
                        firstTab ? QStringLiteral("AdvGlowButton2") : QStringLiteral("AdvGlowButton4"), "lblDirectory"));
  // The second tab offers no stop time for a random file. These members are not set there, and
  // UpdateEnabling and Input take care not to touch them for that tab.
  if (firstTab) {
    // Binds the two choices into one group, so checking one unchecks the other.
    auto* choice = new QButtonGroup(dir);
    p.rbDirPlayFull = new QRadioButton(dir);
    p.rbDirPlayFull->setObjectName(QStringLiteral("rbDirPlayFull"));
    p.rbDirStopAfter = new QRadioButton(dir);
    p.rbDirStopAfter->setObjectName(QStringLiteral("rbDirStopAfter"));
    choice->addButton(p.rbDirPlayFull);
    choice->addButton(p.rbDirStopAfter);
    p.teDirSecs = DigitsEdit(dir, "teDirSecs", 4, "");
    dl->addWidget(p.rbDirPlayFull);
    QLabel* dirHint = label(dir, "lblSecsHint");
    dl->addLayout(row({p.rbDirStopAfter, p.teDirSecs, dirHint}));
    fieldTexts_.push_back({p.teDirSecs, p.rbDirStopAfter, dirHint});
    p.rbDirPlayFull->setChecked(true);
  }
  dl->addStretch(1);
  p.pages->addWidget(dir);

  // Barix command.
  auto* barix = new QWidget(p.pages);
  barix->setObjectName(firstTab ? QStringLiteral("tbBarixCommand") : QStringLiteral("tbBarixCommand2"));
  auto* bl = new QVBoxLayout(barix);
  p.cbBarixCommand = new QComboBox(barix);
  p.cbBarixCommand->setObjectName(firstTab ? QStringLiteral("cbBarixCommand") : QStringLiteral("cbBarixCommand2"));
  auto* actionForm = new QFormLayout;
  actionForm->addRow(label(barix, "lblBarixCommand"), p.cbBarixCommand);
  bl->addLayout(actionForm);
  p.barixPages = new QStackedWidget(barix);
  // The entries run from 1 upward, so a relay's number is its position plus one; Input relies on
  // that.
  QStringList relays;
  for (int i = 1; i <= kBarixRelayCount; ++i) relays << QString::number(i);
  auto* durationPage = new QWidget(p.barixPages);
  auto* dpl = new QFormLayout(durationPage);
  p.cbRelayNumber = new QComboBox(durationPage);
  name(p.cbRelayNumber, "cbRelayNumber");
  p.cbRelayNumber->addItems(relays);
  p.cbRelayNumber->setMaximumWidth(80);
  p.teDuration = DigitsEdit(durationPage, firstTab ? "teDuration" : "teDuration2", firstTab ? 3 : 0, "5");
  dpl->addRow(label(durationPage, "lblRelayNumber"), p.cbRelayNumber);
  QLabel* durationLabel = label(durationPage, "lblDuration");
  QLabel* durationHint = label(durationPage, "lblDurationHint");
  durationLabel->setBuddy(p.teDuration);
  dpl->addRow(durationLabel, row({p.teDuration, durationHint}));
  fieldTexts_.push_back({p.teDuration, durationLabel, durationHint});
  p.barixPages->addWidget(durationPage);
  auto* relayPage = new QWidget(p.barixPages);
  auto* rpl = new QFormLayout(relayPage);
  p.cbRelayNumber2 = new QComboBox(relayPage);
  // The B keeps this name apart from the first relay list: on the second tab that one is called
  // cbRelayNumber2.
  name(p.cbRelayNumber2, "cbRelayNumberB");
  p.cbRelayNumber2->addItems(relays);
  p.cbRelayNumber2->setMaximumWidth(80);
  rpl->addRow(label(relayPage, "lblRelayNumber"), p.cbRelayNumber2);
  p.barixPages->addWidget(relayPage);
  auto* commandPage = new QWidget(p.barixPages);
  auto* cpl = new QFormLayout(commandPage);
  p.teBarixCommandStr = new QLineEdit(commandPage);
  p.teBarixCommandStr->setObjectName(firstTab ? QStringLiteral("teBarixCommandStr") : QStringLiteral("teBarixCommandStr2"));
  p.teBarixCommandStr->setMaxLength(200);
  cpl->addRow(label(commandPage, "lblCommandStr"), p.teBarixCommandStr);
  p.barixPages->addWidget(commandPage);
  bl->addWidget(p.barixPages);
  bl->addStretch(1);
  p.pages->addWidget(barix);
  // Four actions share three pages: 0 shows relay and duration, 1 and 2 show a relay alone, and 3
  // shows the command string. The -1 sent while the list is being emptied falls on the first page.
  connect(p.cbBarixCommand, &QComboBox::currentIndexChanged, this, [&p](int i) {
    p.barixPages->setCurrentIndex(i <= 0 ? 0 : i <= 2 ? 1 : 2);
  });

  // USB relay.
  auto* relay = new QWidget(p.pages);
  relay->setObjectName(firstTab ? QStringLiteral("tbRelay") : QStringLiteral("tbRelay2"));
  auto* rl = new QVBoxLayout(relay);
  p.rbRelayDuration = radio(relay, "rbRelayDuration");
  p.teRelayDuration = SpinEdit(relay, firstTab ? "teRelayDuration" : "teRelayDuration2", 1, 3600, 4, "5");
  p.rbRelayClose = radio(relay, "rbRelayClose");
  p.rbRelayOpen = radio(relay, "rbRelayOpen");
  rl->addWidget(p.rbRelayDuration);
  QLabel* relayHint = label(relay, "lblRelayHint");
  auto* relayRow = row({p.teRelayDuration, relayHint});
  fieldTexts_.push_back({p.teRelayDuration, p.rbRelayDuration, relayHint});
  // Indents the duration row so that it reads as part of the choice above it.
  relayRow->insertSpacing(0, 20);
  rl->addLayout(relayRow);
  rl->addWidget(p.rbRelayClose);
  rl->addWidget(p.rbRelayOpen);
  rl->addStretch(1);
  p.rbRelayDuration->setChecked(true);
  p.pages->addWidget(relay);

  // Play list: stored bells may have one; no list is offered.
  auto* plist = new QWidget(p.pages);
  plist->setObjectName(firstTab ? QStringLiteral("tbPlayList") : QStringLiteral("tbPlayList2"));
  auto* pl = new QFormLayout(plist);
  p.cbPlayList = new QComboBox(plist);
  name(p.cbPlayList, "cbPlayList");
  pl->addRow(label(plist, "lblPlayList"), p.cbPlayList);
  p.pages->addWidget(plist);

  // Advanced Network Devices text.
  auto* anetd = new QWidget(p.pages);
  anetd->setObjectName(firstTab ? QStringLiteral("tbANETDText") : QStringLiteral("tbANETDText2"));
  auto* al = new QFormLayout(anetd);
  p.teANETDText = new QLineEdit(anetd);
  name(p.teANETDText, "teANETDText");
  p.rbANETDLoopInfinite = radio(anetd, "rbANETDLoopInfinite");
  p.rbANETDLoopSet = radio(anetd, "rbANETDLoopSet");
  p.teANETDLoopTimes = DigitsEdit(anetd, firstTab ? "teANETDLoopTimes" : "teANETDLoopTimes2", 4, "1");
  p.teANETDSpeed = DigitsEdit(anetd, firstTab ? "teANETDSpeed" : "teANETDSpeed2", 2, "5");
  p.teANETDPriority = DigitsEdit(anetd, firstTab ? "teANETDPriority" : "teANETDPriority2", 2, "1");
  p.cbANETDColor = new QComboBox(anetd);
  name(p.cbANETDColor, "cbANETDColor");
  FillItems(p.cbANETDColor, AnetdColours(), 2);
  p.cbANETDFont = new QComboBox(anetd);
  name(p.cbANETDFont, "cbANETDFont");
  FillItems(p.cbANETDFont, AnetdFonts(), 0);
  al->addRow(label(anetd, "lblText"), p.teANETDText);
  al->addRow(p.rbANETDLoopInfinite);
  al->addRow(p.rbANETDLoopSet, p.teANETDLoopTimes);
  fieldTexts_.push_back({p.teANETDLoopTimes, p.rbANETDLoopSet, nullptr});
  al->addRow(label(anetd, "lblSpeed"), row({p.teANETDSpeed, label(anetd, "lblSpeedHint")}));
  al->addRow(label(anetd, "lblPriority"), row({p.teANETDPriority, label(anetd, "lblPriorityHint")}));
  al->addRow(label(anetd, "lblColor"), p.cbANETDColor);
  al->addRow(label(anetd, "lblFont"), p.cbANETDFont);
  p.rbANETDLoopInfinite->setChecked(true);
  p.pages->addWidget(anetd);

  // emClock.
  auto* ec = new QWidget(p.pages);
  ec->setObjectName(firstTab ? QStringLiteral("tbemClockEvent") : QStringLiteral("tbemclockevent2"));
  auto* el = new QFormLayout(ec);
  p.teECText = new QLineEdit(ec);
  name(p.teECText, "teECText");
  p.ckECToneAlarm = new QCheckBox(ec);
  p.ckECToneAlarm->setObjectName(QStringLiteral("ckECToneAlarm") + suffix);
  p.cbECColor = new QComboBox(ec);
  name(p.cbECColor, "cbECColor");
  FillItems(p.cbECColor, EmClockColours(), 0);
  p.rbECDuration = radio(ec, "rbECDuration");
  p.teECDuration = DigitsEdit(ec, firstTab ? "teECDuration" : "teECDuration2", 3, "5");
  p.rbECLeave = radio(ec, "rbECLeave");
  p.rbECClear = radio(ec, "rbECClear");
  el->addRow(label(ec, "lblText"), p.teECText);
  el->addRow(p.ckECToneAlarm);
  el->addRow(label(ec, "lblColor"), p.cbECColor);
  QLabel* ecHint = label(ec, "lblECHint");
  el->addRow(p.rbECDuration, row({p.teECDuration, ecHint}));
  fieldTexts_.push_back({p.teECDuration, p.rbECDuration, ecHint});
  el->addRow(p.rbECLeave);
  el->addRow(p.rbECClear);
  p.rbECDuration->setChecked(true);
  p.pages->addWidget(ec);

  // STech signs: the first tab only.
  auto* st = new QWidget(p.pages);
  st->setObjectName(firstTab ? QStringLiteral("tbSTech") : QStringLiteral("tbSTech2"));
  // The second tab still gets an empty page here. SyncTypes shows the same type on both tabs, so
  // both stacks need the same page numbers.
  if (firstTab) {
    auto* stl = new QFormLayout(st);
    p.teSTText = new QLineEdit(st);
    p.teSTText->setObjectName(QStringLiteral("teSTText"));
    p.cbSTSpeed = new QComboBox(st);
    FillItems(p.cbSTSpeed, STechSpeeds(), 3);
    p.cbSTInMode = new QComboBox(st);
    FillItems(p.cbSTInMode, STechTransitions(), 2);
    p.cbSTOutMode = new QComboBox(st);
    FillItems(p.cbSTOutMode, STechTransitions(), 2);
    p.teSTPause = DigitsEdit(st, "teSTPause", 2, "0");
    p.teSTDisplayLife = DigitsEdit(st, "teSTDisplayLife", 2, "5");
    p.cbSTWordWrap = new QComboBox(st);
    // UpdateStrings replaces these words by position. Entry 0 must stay the yes answer, since
    // AddBell and LoadMessages go by the index and not by the text.
    p.cbSTWordWrap->addItems({QStringLiteral("Yes"), QStringLiteral("No")});
    p.cbSTFont = new QComboBox(st);
    FillItems(p.cbSTFont, STechFonts(), 1);
    p.cbSTColor = new QComboBox(st);
    FillItems(p.cbSTColor, STechColours(), 1);
    stl->addRow(label(st, "lblText"), p.teSTText);
    stl->addRow(label(st, "lblSTSpeed"), p.cbSTSpeed);
    stl->addRow(label(st, "lblSTIn"), p.cbSTInMode);
    stl->addRow(label(st, "lblSTOut"), p.cbSTOutMode);
    stl->addRow(label(st, "lblSTPause"), p.teSTPause);
    stl->addRow(label(st, "lblSTLife"), p.teSTDisplayLife);
    stl->addRow(label(st, "lblSTWrap"), p.cbSTWordWrap);
    stl->addRow(label(st, "lblSTFont"), p.cbSTFont);
    stl->addRow(label(st, "lblColor"), p.cbSTColor);
  }
  p.pages->addWidget(st);

  // Each choice enables the edit it governs; the relay choice on one tab
  // governs both tabs' duration edits.
  for (QRadioButton* r : {p.rbPlayFull, p.rbStopAfter, p.rbANETDLoopInfinite, p.rbANETDLoopSet})
    connect(r, &QRadioButton::toggled, this, &TfrmAddBell::UpdateEnabling);
  // A click on a choice already made on this tab counts too: it may undo
  // what the other tab's choice did.
  for (QRadioButton* r : {p.rbRelayDuration, p.rbRelayClose, p.rbRelayOpen}) {
    // Changing the choice raises this signal twice, once for the button left and once for the one
    // taken. RelayChoiceMade ignores the first by its checked flag.
    connect(r, &QRadioButton::toggled, this, [this, r](bool checked) { RelayChoiceMade(r, checked); });
    connect(r, &QRadioButton::clicked, this, [this, r] { RelayChoiceMade(r, r->isChecked()); });
  }
  // One button of the pair is enough, because the two always toggle together. On the second tab
  // neither exists.
  if (p.rbDirPlayFull) connect(p.rbDirPlayFull, &QRadioButton::toggled, this, &TfrmAddBell::UpdateEnabling);
  connect(p.btnBrowseFile, &QPushButton::clicked, this, [this, &p, firstTab] { BrowseFile(p, firstTab); });
  connect(p.btnBrowseFolder, &QPushButton::clicked, this, [this, &p] { BrowseFolder(p); });
  if (firstTab) {
    auto* box = qobject_cast<QVBoxLayout*>(parent->layout());
    box->addWidget(group, 1);
  } else {
    qobject_cast<QVBoxLayout*>(parent->layout())->addWidget(group, 1);
  }
}

// Runs at construction and after each change of language, so it may change texts but must keep the
// operator's choices and entries.
void TfrmAddBell::UpdateStrings() {
  setWindowTitle(Text(openadd ? "Caption" : "strcneditbell"));
  PageControl1->setTabText(0, Text("TabSheet1"));
  PageControl1->setTabText(1, Text("TabSheet2"));
  lblTime_->setText(Text("lblTime"));
  for (QLabel* l : {lblZone_, lblZone2_}) l->setText(Text("lblZone"));
  // A label whose name has no text keeps what it shows. lblTime_ and the zone labels have no
  // object name and are therefore set by hand above.
  for (QLabel* l : findChildren<QLabel*>()) {
    const QString text = Text(l->objectName().toStdString());
    if (!text.isEmpty()) l->setText(text);
  }
  for (QGroupBox* g : findChildren<QGroupBox*>()) g->setTitle(Text("grpEvent"));
  for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
    if (b->parent() == Frame11) continue;
    // Turns a widget's name into the key of its text: rbPlayFull2 becomes rbPlayFull,
    // AdvGlowButton3 becomes btnBrowse and rbDirStopAfter becomes rbStopAfter. BitBtn names keep
    // their digit, because there 2 is a button's own number and not the second tab's suffix.
    QString key = b->objectName();
    if (key.endsWith(QLatin1Char('2')) && !key.startsWith(QLatin1String("BitBtn"))) key.chop(1);
    if (key.startsWith(QLatin1String("AdvGlowButton"))) key = QStringLiteral("btnBrowse");
    // The random file's choices read as the sound file's.
    if (key.startsWith(QLatin1String("rbDir"))) key.replace(0, 5, QStringLiteral("rb"));
    const QString text = Text(key.toStdString());
    if (!text.isEmpty()) b->setText(text);
  }
  for (TBellEventPages* p : {&tab1, &tab2}) {
    // Refilling the list loses the chosen action, so it is remembered and put back. On the first
    // run the list is empty and -1 becomes 0.
    const int action = p->cbBarixCommand->currentIndex();
    p->cbBarixCommand->clear();
    for (const TChoiceCaption& c : BarixActionCaptions()) p->cbBarixCommand->addItem(Text(c.key).isEmpty() ? Q(c.english) : Text(c.key));
    p->cbBarixCommand->setCurrentIndex(std::max(action, 0));
    // Matched by position with RelayChoiceCaptions, so both must keep the order duration, close,
    // open.
    const QRadioButton* relays[] = {p->rbRelayDuration, p->rbRelayClose, p->rbRelayOpen};
    for (std::size_t i = 0; i < 3; ++i) {
      const TChoiceCaption& c = RelayChoiceCaptions()[i];
      const_cast<QRadioButton*>(relays[i])->setText(Text(c.key).isEmpty() ? Q(c.english) : Text(c.key));
    }
  }
  if (tab1.cbSTWordWrap) {
    tab1.cbSTWordWrap->setItemText(0, Text("strcnyes"));
    tab1.cbSTWordWrap->setItemText(1, Text("strcnno"));
  }
  // Names an assistive tool reads for the fields, from the caption before
  // each (a label or the choice that governs it), and the range of each
  // number from its hint.
  for (const TFieldText& f : fieldTexts_) {
    // The caption is cleaned for speech: "Bell Time:" is read as "Bell Time", and the mark for a
    // shortcut key is taken out.
    QString name;
    if (const auto* l = qobject_cast<const QLabel*>(f.caption)) name = l->text();
    if (const auto* b = qobject_cast<const QAbstractButton*>(f.caption)) name = b->text();
    name.remove(QLatin1Char('&'));
    while (name.endsWith(QLatin1Char(':')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
    f.field->setAccessibleName(name);
    if (f.hint) f.field->setAccessibleDescription(f.hint->text());
  }
  // The entries are renamed in place and not refilled, so the chosen type and its page stay. The
  // type itself is kept as the entry's data, apart from its text.
  if (tab1.cbSoundType->count() > 0) {
    for (TBellEventPages* p : {&tab1, &tab2})
      for (int i = 0; i < p->cbSoundType->count(); ++i)
        p->cbSoundType->setItemText(i, BellEventTypeName(static_cast<TBellEventType>(p->cbSoundType->itemData(i).toInt())));
  }
}

// Has to run again when the tab changes and from LoadForEdit, because the constructor's call comes
// before openadd has its final value.
void TfrmAddBell::UpdateDefaultButton() {
  // Return saves what the shown tab holds: a bell (and closes), or the run.
  if (PageControl1->currentWidget() == TabSheet2)
    Frame11->CustomAdvGlowButton1->setDefault(true);
  else
    (openadd ? BitBtn5 : BitBtn6)->setDefault(true);
}

// The relay duration is not handled here: its state depends on one choice shared by both tabs,
// which RelayChoiceMade looks after.
void TfrmAddBell::UpdateEnabling() {
  for (TBellEventPages* p : {&tab1, &tab2}) {
    p->teSoundSecs->setEnabled(p->rbStopAfter->isChecked());
    if (p->teDirSecs) p->teDirSecs->setEnabled(p->rbDirStopAfter->isChecked());
    p->teANETDLoopTimes->setEnabled(p->rbANETDLoopSet->isChecked());
  }
}

// Copies the choice to the other tab and sets both duration fields. For example, choosing to leave
// the relay open on the first tab checks the same button on the second and disables the duration
// on both.
void TfrmAddBell::RelayChoiceMade(QRadioButton* choice, bool checked) {
  // The latest choice wins, whichever tab it was made on, and both tabs show
  // it: the relay pages are one choice shown twice, as the zone and the
  // event type are.
  if (!checked || relaySyncing_) return;
  const bool firstTab = choice == tab1.rbRelayDuration || choice == tab1.rbRelayClose || choice == tab1.rbRelayOpen;
  const TBellEventPages& from = firstTab ? tab1 : tab2;
  TBellEventPages& to = firstTab ? tab2 : tab1;
  QRadioButton* same = choice == from.rbRelayDuration ? to.rbRelayDuration
                       : choice == from.rbRelayClose  ? to.rbRelayClose
                                                      : to.rbRelayOpen;
  // Checking the twin button raises its own signal, which would call this method again for the
  // other tab; the flag makes that call return at once.
  relaySyncing_ = true;
  same->setChecked(true);
  relaySyncing_ = false;
  const bool duration = choice == from.rbRelayDuration;
  for (TBellEventPages* p : {&tab1, &tab2}) p->teRelayDuration->setEnabled(duration);
}

// Disabling OK does more than block the button: RefillFromServer reports its enabled state, and
// AddBell stops when it is off. The message given here stays until a type is chosen.
void TfrmAddBell::RefuseUnofferedEvent(const QString& why) {
  lblNoType->setText(why);
  lblNoType->show();
  BitBtn6->setEnabled(false);
}

// Each entry carries its type as data, so the type is found however the list is ordered or
// translated. Emptying and filling raise change signals; callers hold syncing_ meanwhile, so that
// one half-filled list does not move the other.
void TfrmAddBell::FillTypeList(QComboBox* combo, const std::vector<TBellEventType>& types) {
  combo->clear();
  for (TBellEventType t : types) combo->addItem(BellEventTypeName(t), static_cast<int>(t));
}

// Offers the types for a zone that is not a USB relay zone and starts both tabs on the first. The
// pages are shown after the guard is lifted and both lists are complete.
void TfrmAddBell::LoadSoundTypeList() {
  syncing_ = true;
  const auto types = OfferedBellEventTypes(false, gSettings.EnableBarix());
  for (TBellEventPages* p : {&tab1, &tab2}) {
    FillTypeList(p->cbSoundType, types);
    p->cbSoundType->setCurrentIndex(0);
  }
  syncing_ = false;
  for (TBellEventPages* p : {&tab1, &tab2}) ShowTypePage(*p);
}

// No value means that nothing is selected, which FillForEdit uses for an event whose type is not
// offered here.
std::optional<TBellEventType> TfrmAddBell::SelectedType(const TBellEventPages& pages) const {
  if (pages.cbSoundType->currentIndex() < 0) return std::nullopt;
  return static_cast<TBellEventType>(pages.cbSoundType->currentData().toInt());
}

// A type that is not in the list gives index -1 and so clears the selection. Callers can test
// SelectedType afterwards to learn whether the type was offered.
void TfrmAddBell::SelectType(TBellEventPages& pages, std::optional<TBellEventType> type) {
  const int index = type ? pages.cbSoundType->findData(static_cast<int>(*type)) : -1;
  pages.cbSoundType->setCurrentIndex(index);
}

// With no type selected the page stays as it is. FillForEdit and LoadMessages depend on this when
// they show the page of an event that has no entry in the list.
void TfrmAddBell::ShowTypePage(TBellEventPages& p) {
  if (const std::optional<TBellEventType> type = SelectedType(p)) p.pages->setCurrentIndex(PageOf(*type));
}

// The flag stops the echo: setting the other list raises its signal, which enters here again and
// then just refreshes the pages. The pages are refreshed even during a guarded refill.
void TfrmAddBell::SyncTypes(bool fromFirst) {
  TBellEventPages& from = fromFirst ? tab1 : tab2;
  TBellEventPages& to = fromFirst ? tab2 : tab1;
  if (!syncing_) {
    syncing_ = true;
    // Positions mean the same type just when both lists are filled alike; comparing the counts
    // leaves out the moment when one list is refilled and the other is not.
    if (to.cbSoundType->count() == from.cbSoundType->count()) to.cbSoundType->setCurrentIndex(from.cbSoundType->currentIndex());
    syncing_ = false;
  }
  ShowTypePage(tab1);
  ShowTypePage(tab2);
  // A type chosen for a bell whose event had none: it may be saved now.
  if (SelectedType(tab1)) {
    lblNoType->hide();
    BitBtn6->setEnabled(true);
  }
}

// Fills both zone lists and zonelist in step, so a position in either list is also the record's
// position. ZoneIdOf depends on that.
void TfrmAddBell::LoadZoneList() {
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(BuildRequest("ZONEMANAGER", "LISTZONES", std::nullopt)), "ZONEMANAGER",
                            "LISTZONES");
  // Returns before anything is emptied, so a failed request during RefillFromServer leaves the
  // previous zones in place.
  if (!reader.Matches() || reader.IsError()) return;
  cbZone->clear();
  cbZone2->clear();
  zonelist.clear();
  const auto list = ReadIdNameList(reader);
  // A matching reply whose list cannot be read leaves the zone lists empty, and the operator is
  // told.
  if (!list) {
    services.boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
    return;
  }
  for (const auto& [id, name] : *list) {
    zonelist.push_back({id, name, false});
    cbZone->addItem(QString::fromStdString(name));
    cbZone2->addItem(QString::fromStdString(name));
  }
  cbZone->setCurrentIndex(cbZone->count() ? 0 : -1);
  cbZone2->setCurrentIndex(cbZone2->count() ? 0 : -1);
}

// Both tabs offer the same sequences in the same order. As with the zones, a failed request leaves
// the earlier lists untouched.
void TfrmAddBell::LoadSequenceList() {
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(BuildRequest("DAYSCHEDULER", "LISTSEQUENCES", std::nullopt)),
                            "DAYSCHEDULER", "LISTSEQUENCES");
  if (!reader.Matches() || reader.IsError()) return;
  tab1.cbSequence->clear();
  tab2.cbSequence->clear();
  sequencelist.clear();
  const auto list = ReadIdNameList(reader);
  if (!list) {
    services.boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
    return;
  }
  for (const auto& [id, name] : *list) {
    sequencelist.push_back({id, name});
    tab1.cbSequence->addItem(QString::fromStdString(name));
    tab2.cbSequence->addItem(QString::fromStdString(name));
  }
}

// Carries the zone to the other tab and rebuilds both type lists, because a USB relay zone offers
// other types than the rest. It must be called after each change of zone made by code.
void TfrmAddBell::UpdateSoundTypeList(bool multiadd) {
  QComboBox* changed = multiadd ? cbZone2 : cbZone;
  QComboBox* other = multiadd ? cbZone : cbZone2;
  other->setCurrentIndex(changed->currentIndex());
  const QString zone = changed->currentText();
  const bool relay = IsUsbRelayZone(S(zone));
  // This and the next value must be read before the lists are refilled, which loses the old
  // selection.
  const bool wasRelay = SelectedType(tab1) == TBellEventType::Relay;
  const int before = tab1.cbSoundType->currentIndex();
  syncing_ = true;
  const auto types = OfferedBellEventTypes(relay, gSettings.EnableBarix());
  for (TBellEventPages* p : {&tab1, &tab2}) {
    FillTypeList(p->cbSoundType, types);
    int index = 0;
    // The old position is kept when the zone is not a relay zone, was not one before, its name has
    // at least five characters, and the position still exists. After a change from or to a relay
    // zone the position would stand for a different type, so the first entry is taken.
    if (!relay && zone.size() >= 5 && !wasRelay && before >= 0 && before < p->cbSoundType->count()) index = before;
    p->cbSoundType->setCurrentIndex(index);
  }
  syncing_ = false;
  ShowTypePage(tab1);
  ShowTypePage(tab2);
}

// Fills the fields here and not in the constructor, because the opener sets openadd and the bell
// in between. Doing it once keeps a second show from overwriting what was typed.
void TfrmAddBell::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (openadd) {
    const int found = cbZone->findText(zonename, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An unknown zone name leaves the list on the zone it already shows.
    if (found >= 0) cbZone->setCurrentIndex(found);
    // The order matters. The first call copies the zone found to the second tab; calling the
    // second one first would copy the second tab's old zone over it.
    UpdateSoundTypeList(false);
    UpdateSoundTypeList(true);
    return;
  }
  LoadForEdit();
}

// Turns the dialog into its edit form: OK in place of the two Add buttons, and no interval tab.
void TfrmAddBell::LoadForEdit() {
  BitBtn6->show();
  BitBtn1->hide();
  BitBtn5->hide();
  PageControl1->setTabVisible(1, false);
  TabSheet2->setEnabled(false);
  UpdateDefaultButton();
  setWindowTitle(Text("strcneditbell"));
  FillForEdit();
  // Remembered after filling, so a later difference in a field is the operator's own change.
  // RefillFromServer relies on this.
  filled_.Remember(*this);
}

// Copies a stored bell into the members that FillForEdit shows. zonename and belltime also serve
// as the bell's old key in the edit request, so they must hold the stored values and not the
// operator's new ones.
void TfrmAddBell::TakeBell(const TScheduleItemRecord& bell, const TBellRowTexts& texts) {
  bellId_ = bell.scheduleitemdid;
  rowTexts_ = texts;
  const TBellRowDisplay shown = BellRowDisplay(bell, texts);
  // Text that is no number, or is too large or too small for an int, becomes -1. Message ids count
  // as present when above 0, so -1 reads as no message.
  auto id = [](const std::string& text) {
    long long n = -1;
    return TryParseInt(text, n) && n >= INT_MIN && n <= INT_MAX ? static_cast<int>(n) : -1;
  };
  zonename = QString::fromStdString(bell.zonename);
  sequencename = QString::fromStdString(shown.text);
  playlist = QString::fromStdString(bell.playlist);
  randomfiledir = QString::fromStdString(bell.randomfiledir);
  anetdmessageid = id(bell.anetdmessageid);
  emclockmessageid = id(bell.emclockmessageid);
  stechmessageid = id(bell.stechmessageid);
  command = QString::fromStdString(shown.command);
  soundplaysecs = bell.soundplaysecs;
  // Cuts trailing blanks. For a text of blanks alone the search gives npos, which plus one is 0,
  // so the result is empty.
  const std::string time = bell.scheduletime.substr(0, bell.scheduletime.find_last_not_of(' ') + 1);
  try {
    belltime = ParseWireTime(time);
  } catch (const EWireDateError&) {
    // A time that cannot be read gets the default value, so the dialog still opens.
    belltime = TTimeOfDay{};
  }
}

// Takes in changes made to the bell since the dialog opened, while keeping what the operator
// changed here. When the bell cannot be read again, it returns true and the save goes ahead with
// the values already known. It returns false when the refreshed bell has an event that cannot be
// saved from here.
bool TfrmAddBell::RefillFromServer() {
  if (bellId_.empty()) return true;
  const std::string reply = main_.Services().sender->Send(
      BuildRequest("DAYSCHEDULER", "GETDAYSCHEDULE", TXmlAttrs{{"DAYSCHEDULENAME", S(schedulename)}}));
  const TReplyReader reader(reply, "DAYSCHEDULER", "GETDAYSCHEDULE");
  if (!reader.Matches() || reader.IsError()) return true;
  std::vector<TScheduleItemRecord> bells;
  try {
    bells = ReadScheduleItems(reader);
  } catch (const std::exception&) {
    return true;
  }
  // A bell gone meanwhile is sent as this dialog knows it: the server's
  // refusal says so.
  const auto bell = std::find_if(bells.begin(), bells.end(),
                                 [&](const TScheduleItemRecord& b) { return b.scheduleitemdid == bellId_; });
  if (bell == bells.end()) return true;
  // The type list follows the zone the operator chose, before the type
  // chosen from it is put back.
  // Zones are known by their keys: a colleague may have renamed the bell's
  // zone or the one chosen, and handed its name to another.
  const bool ownZone = filled_.Changed(cbZone);
  // Must be read before LoadZoneList replaces zonelist, since the position in the list gets its id
  // from there.
  const std::string chosenZone = ZoneIdOf(cbZone);
  const auto chooseOwnZone = [&] {
    const auto at = std::find_if(zonelist.begin(), zonelist.end(),
                                 [&](const TZoneRecord& z) { return z.zoneid == chosenZone; });
    // The zone is looked up by id in the fresh list; if it is gone, no zone stays selected.
    cbZone->setCurrentIndex(at == zonelist.end() ? -1 : int(at - zonelist.begin()));
  };
  // The order inside is fixed: zones first, then the stored bell, then the fields, because
  // FillForEdit searches the zone list for the bell's zone.
  filled_.RefillKeepingChanges([&] {
    LoadZoneList();
    TakeBell(*bell, rowTexts_);
    FillForEdit();
    if (ownZone) {
      chooseOwnZone();
      UpdateSoundTypeList(false);
    }
  });
  // Put back by its name above, which may be another zone's now.
  if (ownZone) chooseOwnZone();
  // FillForEdit may have refused the fresh event and disabled OK; the save must then stop so that
  // the operator sees the message.
  return BitBtn6->isEnabled();
}

// Keeps a stored duration that the field cannot show. 25 tenths appear as 2 seconds; while the
// field still reads 2, the save sends 25 again and not 20. 50 tenths are exactly 5 seconds and
// need no help, so nothing is returned. Once the operator types another number, that number
// counts.
std::optional<long long> TfrmAddBell::KeptBarixTenths(const TBellEventInput& in) const {
  if (openadd || in.type != TBellEventType::BarixCommand || in.barixAction != TBarixAction::CloseForDuration)
    return std::nullopt;
  const TBellCommandCode code = ParseBellCommandCode(S(command));
  long long tenths = 0;
  if (code.kind != "barix" || code.subkind != "duration" || !TryParseInt(code.second, tenths) || tenths <= 0 ||
      tenths % 10 == 0)
    return std::nullopt;
  // The field still shows what the stored duration fills it with.
  if (tab1.teDuration->text() != QString::number(tenths / 10)) return std::nullopt;
  return tenths;
}

// Works out the event type from the stored values. Later steps win over earlier ones: sequence or
// sound file first, then random file, play list, and messages for signs. If no type is selected at
// the end, saving is refused until one is chosen.
void TfrmAddBell::FillForEdit() {
  dttime->setTime(QTime(belltime.hour, belltime.minute, belltime.second));
  const int found = cbZone->findText(zonename, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (found >= 0) cbZone->setCurrentIndex(found);
  // Run for both tabs in this order, first tab first, so the bell's zone is the one that is
  // carried over.
  UpdateSoundTypeList(false);
  UpdateSoundTypeList(true);

  const TBellCommandCode code = ParseBellCommandCode(S(command));
  // The Barix page shows the stored command even while Barix devices are
  // off and their type is not offered.
  const bool barixBell = code.kind == "barix" || sequencename.startsWith(QLatin1String("BARIXCOMMAND:"));
  if (code.kind == "barix") {
    SelectType(tab1, TBellEventType::BarixCommand);
    // Shown by hand, because ShowTypePage does nothing when the type is not offered and no entry
    // got selected.
    tab1.pages->setCurrentIndex(PageOf(TBellEventType::BarixCommand));
    // Relay 3 is found at position 2; a relay that is not in the list falls back to the first.
    auto relayIndex = [&](const std::string& n) { return std::max(0, tab1.cbRelayNumber->findText(QString::fromStdString(n))); };
    bool matched = true;
    if (code.subkind == "duration") {
      tab1.cbBarixCommand->setCurrentIndex(0);
      tab1.cbRelayNumber->setCurrentIndex(relayIndex(code.first));
      long long tenths = 0;
      // An unreadable duration counts as 50 tenths, so the field shows 5 seconds.
      if (!TryParseInt(code.second, tenths)) tenths = 50;
      // Whole seconds, with the rest dropped: 25 shows as 2. KeptBarixTenths sees to it that an
      // untouched field does not lose the rest.
      tab1.teDuration->setText(QString::number(tenths / 10));
    } else if (code.subkind == "openrelay" || code.subkind == "closerelay") {
      // Positions in the action list: 0 closes for a duration, 1 closes, 2 opens and 3 is a free
      // command. Input turns the same positions back into actions, so the order must not change on
      // one side alone.
      tab1.cbBarixCommand->setCurrentIndex(code.subkind == "openrelay" ? 2 : 1);
      tab1.cbRelayNumber2->setCurrentIndex(relayIndex(code.first));
    } else if (code.subkind == "custom") {
      tab1.cbBarixCommand->setCurrentIndex(3);
      tab1.teBarixCommandStr->setText(sequencename);
    } else {
      matched = false;
    }
    if (matched) {
      if (!SelectedType(tab1)) RefuseUnofferedEvent(Text("strcnwbarixoff"));
      // Ends here because the steps below would otherwise treat the bell's text as a sound file
      // and select that type.
      return;
    }
  }

  const bool relayZone = IsUsbRelayZone(S(zonename));
  if (relayZone) {
    // The relay's action comes from the bell's code, not from its caption.
    QRadioButton* choice = tab1.rbRelayDuration;
    if (code.kind == "usbrelay" && code.subkind == "closerelay") choice = tab1.rbRelayClose;
    if (code.kind == "usbrelay" && code.subkind == "openrelay") choice = tab1.rbRelayOpen;
    choice->setChecked(true);
    (choice == tab1.rbRelayClose ? tab2.rbRelayClose : choice == tab1.rbRelayOpen ? tab2.rbRelayOpen : tab2.rbRelayDuration)
        ->setChecked(true);
    // For a USB relay the first value is the duration in seconds, whereas for a Barix duration
    // above the first is the relay and the second the time.
    if (code.subkind == "duration")
      for (TBellEventPages* p : {&tab1, &tab2}) p->teRelayDuration->setText(QString::fromStdString(code.first));
  }
  const int sequence = tab1.cbSequence->findText(sequencename, Qt::MatchExactly | Qt::MatchCaseSensitive);
  // A text that exactly equals the name of a listed sequence is taken as that sequence; other
  // texts go on to the command and sound file test below.
  if (sequence >= 0 && !relayZone) {
    tab1.cbSequence->setCurrentIndex(sequence);
    SelectType(tab1, TBellEventType::SoundSequence);
  }
  if (SelectedType(tab1) != TBellEventType::SoundSequence && !relayZone) {
    // The prefix is 13 characters long, so a longer text has a command behind it. That rest is
    // shown as a free command without the prefix.
    if (sequencename.size() > 13 && sequencename.startsWith(QLatin1String("BARIXCOMMAND:"))) {
      SelectType(tab1, TBellEventType::BarixCommand);
      tab1.pages->setCurrentIndex(PageOf(TBellEventType::BarixCommand));
      tab1.cbBarixCommand->setCurrentIndex(3);
      tab1.teBarixCommandStr->setText(sequencename.mid(13, 1000));
    } else {
      tab1.teSoundFile->setText(sequencename);
      // -1 stands for playing the whole file; another value is the number of seconds to play. The
      // choice is set for the sound file and the random file alike, since which of them applies is
      // decided further down.
      const bool stop = soundplaysecs != -1;
      tab1.rbStopAfter->setChecked(stop);
      tab1.rbPlayFull->setChecked(!stop);
      tab1.rbDirStopAfter->setChecked(stop);
      tab1.rbDirPlayFull->setChecked(!stop);
      if (stop) {
        tab1.teSoundSecs->setText(QString::number(soundplaysecs));
        tab1.teDirSecs->setText(QString::number(soundplaysecs));
      }
      SelectType(tab1, TBellEventType::SoundFile);
    }
  }
  // A random file wins over the sound file chosen above. The sound file field is emptied because
  // it was filled with the bell's display text.
  if (!randomfiledir.isEmpty()) {
    SelectType(tab1, TBellEventType::RandomFile);
    tab1.teDirectory->setText(randomfiledir);
    tab1.teSoundFile->clear();
  }
  if (!playlist.isEmpty()) {
    // The stored play list becomes the one entry, so the operator can see what the bell plays. No
    // type is selected, so OK stays off until another type replaces it.
    tab1.cbPlayList->clear();
    tab1.cbPlayList->addItem(playlist);
    SelectType(tab1, std::nullopt);
    tab1.pages->setCurrentIndex(PageOf(TBellEventType::PlayList));
  }
  // The type is cleared first, so that the page LoadMessages shows is not taken for a selected,
  // savable type.
  if (anetdmessageid > 0 || emclockmessageid > 0 || stechmessageid > 0) {
    SelectType(tab1, std::nullopt);
    LoadMessages();
  }
  // Whatever the stored event, saving it with no type would store an empty
  // event and silence the bell.
  if (!SelectedType(tab1) && !relayZone)
    RefuseUnofferedEvent(Text(barixBell && playlist.isEmpty() && randomfiledir.isEmpty() ? "strcnwbarixoff"
                                                                                         : "strcnwnoeventtype"));
}

// Fetches each message whose id is above 0 and shows it on its page. If a bell had more than one,
// the page of the last one answered stays in front, in the order of this table.
void TfrmAddBell::LoadMessages() {
  TUiServices& services = main_.Services();
  struct TAsk {
    const char* command;
    int id;
    TBellEventType type;
  };
  const TAsk asks[] = {{"GETEMCLOCKMESSAGE", emclockmessageid, TBellEventType::EmClockMessage},
                       {"GETSTECHMESSAGE", stechmessageid, TBellEventType::STechMessage},
                       {"GETANETDMESSAGE", anetdmessageid, TBellEventType::ANETDText}};
  for (const TAsk& ask : asks) {
    if (ask.id <= 0) continue;
    const std::string reply =
        services.sender->Send(BuildRequest("DAYSCHEDULER", ask.command, TXmlAttrs{{"MESSAGEID", std::to_string(ask.id)}}));
    const TReplyReader reader(reply, "DAYSCHEDULER", ask.command);
    // A reply that does not match is passed over and the next message is still asked for, while an
    // error from the server is shown and ends the loading.
    if (!reader.Matches()) continue;
    if (reader.IsError()) {
      Warn(QString::fromStdString(reader.ErrorText()));
      return;
    }
    const TXmlMessage doc(reply);
    // The message's values are read by position, so the indexes below must follow the order of its
    // attributes.
    const TXmlElementView m = doc.Child(2);
    auto a = [&](std::size_t i) { return QString::fromStdString(m.Attr(i)); };
    TBellEventPages& p = tab1;
    p.pages->setCurrentIndex(PageOf(ask.type));
    if (ask.type == TBellEventType::EmClockMessage) {
      p.teECText->setText(a(0));
      p.ckECToneAlarm->setChecked(a(1).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
      p.cbECColor->setCurrentIndex(std::max(0, p.cbECColor->findText(a(2))));
      // 0 shows for a number of seconds and 1 leaves the message up; 2, another number or
      // unreadable text selects clearing.
      const int option = IntOr(a(3), 2);
      (option == 0 ? p.rbECDuration : option == 1 ? p.rbECLeave : p.rbECClear)->setChecked(true);
      // The stored seconds matter for the first option alone; the others show the preset 5.
      p.teECDuration->setText(option == 0 ? a(4) : QStringLiteral("5"));
    } else if (ask.type == TBellEventType::STechMessage) {
      p.teSTText->setText(a(0));
      // Listed in the order of attributes 1 to 5, and the loop pairs them by position. An index
      // outside its list falls back to the first entry.
      QComboBox* lists[] = {p.cbSTColor, p.cbSTFont, p.cbSTSpeed, p.cbSTInMode, p.cbSTOutMode};
      for (std::size_t i = 0; i < 5; ++i) {
        const int index = IntOr(a(i + 1), 0);
        lists[i]->setCurrentIndex(index >= 0 && index < lists[i]->count() ? index : 0);
      }
      p.teSTPause->setText(a(6));
      p.teSTDisplayLife->setText(a(7));
      p.cbSTWordWrap->setCurrentIndex(a(8).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ? 0 : 1);
    } else {
      for (TBellEventPages* t : {&tab1, &tab2}) {
        t->teANETDText->setText(a(0));
        t->teANETDSpeed->setText(a(1));
        // Less than one loop, or text that is no number, means endless. The count field then shows
        // 1, a usable value should the operator switch to a set number.
        const int loops = IntOr(a(2), 0);
        (loops < 1 ? t->rbANETDLoopInfinite : t->rbANETDLoopSet)->setChecked(true);
        t->teANETDLoopTimes->setText(loops < 1 ? QStringLiteral("1") : QString::number(loops));
        t->teANETDPriority->setText(a(3));
        t->cbANETDColor->setCurrentIndex(std::max(0, t->cbANETDColor->findText(a(4))));
        t->cbANETDFont->setCurrentIndex(std::max(0, t->cbANETDFont->findText(a(5))));
      }
    }
  }
}

// When zones are hidden, the bell goes to the sound card zone, whatever the hidden list has
// selected.
QString TfrmAddBell::ZoneOf(QComboBox* combo) const {
  return zonesVisible_ ? combo->currentText() : QString::fromStdString(gsoundcardzonename());
}

std::string TfrmAddBell::ZoneIdOf(QComboBox* combo) const {
  // Both lists show zonelist row for row.
  const int i = combo->currentIndex();
  // Gives an empty id when zones are hidden or none is selected; the request then carries the
  // zone's name alone.
  if (!zonesVisible_ || i < 0 || i >= int(zonelist.size())) return {};
  return zonelist[std::size_t(i)].zoneid;
}

void TfrmAddBell::Warn(const QString& text) { main_.Services().boxes->Warning(this, text, frameGeometry().topLeft()); }

// Collects every field of the tab, whichever type is selected, and leaves it to BellEventValues to
// judge them. Numbers travel as typed text, so an empty field can be told from a 0.
TBellEventInput TfrmAddBell::Input(const TBellEventPages& p, bool firstTab) const {
  TBellEventInput in;
  // No selection is passed on as a play list. AddBell and AddBellRange replace the type afterwards
  // when the zone is a USB relay zone.
  in.type = SelectedType(p).value_or(TBellEventType::PlayList);
  in.soundFile = S(p.teSoundFile->text());
  in.stopAfter = p.rbStopAfter->isChecked();
  in.stopSeconds = S(p.teSoundSecs->text());
  in.sequence = S(p.cbSequence->currentText());
  in.folder = S(p.teDirectory->text());
  // firstTab is tested first because the second tab has no such button or seconds field.
  in.folderStopAfter = firstTab && p.rbDirStopAfter->isChecked();
  in.folderStopSeconds = firstTab ? S(p.teDirSecs->text()) : std::string();
  // An empty selection of -1 becomes action 0. The cast needs the enum and the action list in the
  // same order.
  in.barixAction = static_cast<TBarixAction>(std::clamp(p.cbBarixCommand->currentIndex(), 0, 3));
  // The relay is read from the list on the page that the action shows, and the position counts
  // from 0: the first entry is relay 1.
  in.relayNumber = (in.barixAction == TBarixAction::CloseForDuration ? p.cbRelayNumber : p.cbRelayNumber2)->currentIndex() + 1;
  in.barixDuration = S(p.teDuration->text());
  in.customCommand = S(p.teBarixCommandStr->text());
  in.relayChoice = p.rbRelayDuration->isChecked() ? TRelayChoice::Duration
                   : p.rbRelayClose->isChecked()  ? TRelayChoice::LeaveClosed
                   : p.rbRelayOpen->isChecked()   ? TRelayChoice::LeaveOpen
                                                  : TRelayChoice::None;
  in.relayDuration = S(p.teRelayDuration->text());
  return in;
}

// The same attributes go with each bell from either tab. Colour and font are read from the first
// tab's lists and the rest are constants.
TXmlAttrs TfrmAddBell::SignAttrs() const {
  return {{"ANETDTEXT", "--NA"},
          {"ANETDLOOPS", "1"},
          {"ANETDSPEED", "5"},
          {"ANETDMAXSECONDS", "-1"},
          {"ANETDPAUSESECONDS", "-1"},
          {"ANETDPRIORITY", "50"},
          {"ANETDSPLITTING", "0"},
          {"ANETDCOLOR", S(tab1.cbANETDColor->currentText())},
          {"ANETDFONT", S(tab1.cbANETDFont->currentText())}};
}

// Saves the first tab, as a new bell or over the stored one. A refused entry or an error from the
// server leaves the dialog open with the fields as they are, so they can be corrected. Add and
// Continue likewise stays open after a success.
void TfrmAddBell::AddBell(bool closewindow) {
  // Its buttons are no OK bar, which would do this: the fields are checked
  // and sent without the blanks typed around them.
  TrimTypedFields(*this);
  // Has to come before the fields are read, since it may refresh those the operator did not
  // change.
  if (!openadd && !RefillFromServer()) return;
  const QString zone = ZoneOf(cbZone);
  TBellEventInput in = Input(tab1, true);
  // The zone decides here, not the type list: a USB relay zone can take nothing but a relay event.
  if (IsUsbRelayZone(S(zone))) in.type = TBellEventType::Relay;
  const std::optional<long long> keptTenths = KeptBarixTenths(in);
  // Checked as the whole seconds it fills the field with; stored as it is.
  if (keptTenths) in.barixDuration = "1";
  const TBellEventOutcome outcome = BellEventValues(in);
  if (!outcome.values) {
    Warn(WarningText(outcome.warning));
    return;
  }
  TBellEventValues v = *outcome.values;
  // Replaces the checked value with the exact stored duration. Relay 3 with 25 tenths gives
  // BARIXCOMMAND:setio,3,25. The relay comes from the field, so it can be changed while the
  // duration is kept.
  if (keptTenths)
    v.soundfile = "BARIXCOMMAND:setio," + std::to_string(in.relayNumber) + "," + std::to_string(*keptTenths);
  // The dialog may stay open for another bell, and a file left from an earlier event should not
  // remain beside the sequence.
  if (in.type == TBellEventType::SoundSequence) tab1.teSoundFile->clear();
  const QTime t = dttime->time();
  const std::string time = FormatWireTime({t.hour(), t.minute(), t.second()});
  const TXmlAttrs sign = SignAttrs();
  const TXmlAttrs& emClock = NoEmClockAttrs();
  // The choices go out as list positions, and LoadMessages reads them back the same way, so
  // reordering one of these lists would change the meaning of stored messages.
  const TXmlAttrs stech = {{"STCOLOR", std::to_string(tab1.cbSTColor->currentIndex())},
                           {"STFONT", std::to_string(tab1.cbSTFont->currentIndex())},
                           {"STSPEED", std::to_string(tab1.cbSTSpeed->currentIndex())},
                           {"STINMODE", std::to_string(tab1.cbSTInMode->currentIndex())},
                           {"STOUTMODE", std::to_string(tab1.cbSTOutMode->currentIndex())},
                           {"STPAUSE", S(tab1.teSTPause->text())},
                           {"STTEXT", S(tab1.teSTText->text())},
                           {"STDISPLAYLIFE", S(tab1.teSTDisplayLife->text())},
                           {"STWORDWRAP", tab1.cbSTWordWrap->currentIndex() == 0 ? "True" : "False"}};
  TXmlAttrs params;
  // Appends in call order. The two branches below lay out their attributes differently, so a new
  // attribute has to be placed in each on its own.
  auto append = [&](const TXmlAttrs& more) { params.insert(params.end(), more.begin(), more.end()); };
  const std::string schedule = S(schedulename);
  const char* cmd = openadd ? "ADDBELL" : "EDITBELL";
  if (openadd) {
    append({{"SCHEDULENAME", schedule}, {"ZONENAME", S(zone)}, {"BELLTIME", time}, {"SOUNDFILE", v.soundfile},
            {"SEQUENCENAME", v.sequencename}, {"PLAYLIST", ""}, {"RANDOMFILE", v.randomfile}});
    append(sign);
    append({{"SOUNDPLAYSECS", std::to_string(v.soundplaysecs)}});
    append(emClock);
    append(stech);
    append({{"ZONEID", ZoneIdOf(cbZone)}});
  } else {
    // ZONENAME and BELLTIME are the bell's stored zone and time, which tell which bell is meant;
    // the NEW values come from the fields. Moving a bell from 8:00 to 8:15 sends 8:00 as BELLTIME
    // and 8:15 as NEWBELLTIME.
    append({{"SCHEDULENAME", schedule}, {"ZONENAME", S(zonename)}, {"BELLTIME", FormatWireTime(belltime)},
            {"SOUNDFILE", v.soundfile}, {"SEQUENCENAME", v.sequencename}, {"NEWZONENAME", S(zone)},
            {"NEWBELLTIME", time}, {"PLAYLIST", ""}, {"RANDOMFILE", v.randomfile}});
    append(sign);
    // The ids of the bell's messages go back with the edit, as they were read from the stored
    // bell.
    append({{"ANETDMESSAGEID", std::to_string(anetdmessageid)}, {"SOUNDPLAYSECS", std::to_string(v.soundplaysecs)}});
    append(emClock);
    append({{"EMCLOCKMESSAGEID", std::to_string(emclockmessageid)}});
    append(stech);
    append({{"STECHMESSAGEID", std::to_string(stechmessageid)}, {"NEWZONEID", ZoneIdOf(cbZone)}});
  }
  const TReplyReader reader(main_.Services().sender->Send(BuildRequest("DAYSCHEDULER", cmd, params)), "DAYSCHEDULER", cmd);
  if (reader.IsError()) {
    Warn(QString::fromStdString(reader.ErrorText()));
    return;
  }
  // The other windows are refreshed before the dialog closes or goes on to the next bell, so each
  // bell added shows at once.
  AfterSave({t.hour(), t.minute(), t.second()}, zone);
  if (!openadd || closewindow) accept();
}

// Sends the start, the end and the interval as one request; the single bells are not worked out
// here. Entries are checked before sending, and the dialog closes after a success.
void TfrmAddBell::AddBellRange() {
  TrimTypedFields(*this);
  const QString zone = ZoneOf(cbZone2);
  TBellEventInput in = Input(tab2, false);
  const bool relay = IsUsbRelayZone(S(zone));
  if (relay) in.type = TBellEventType::Relay;
  const TBellEventOutcome outcome = BellEventValues(in);
  if (!outcome.values) {
    Warn(WarningText(outcome.warning));
    return;
  }
  TBellEventValues v = *outcome.values;
  if (!relay) {
    long long interval = 0;
    // Text that is no whole number is refused along with values outside the range: 60 passes,
    // while an empty field, 0 and 721 bring the warning.
    if (!TryParseInt(S(teInterval->text()), interval) || interval < 1 || interval > 720) {
      Warn(Text("strcnwinterval"));
      return;
    }
  }
  auto wire = [](const QTime& t) { return FormatWireTime({t.hour(), t.minute(), t.second()}); };
  TXmlAttrs params = {{"SCHEDULENAME", S(schedulename)},
                      {"ZONENAME", S(zone)},
                      {"STARTTIME", wire(dtStart->time())},
                      {"ENDTIME", wire(dtEnd->time())},
                      {"SOUNDFILE", v.soundfile},
                      {"SEQUENCENAME", v.sequencename},
                      {"INTERVAL", S(teInterval->text())},
                      {"PLAYLIST", ""},
                      {"RANDOMFILE", v.randomfile}};
  const TXmlAttrs sign = SignAttrs();
  params.insert(params.end(), sign.begin(), sign.end());
  params.emplace_back("SOUNDPLAYSECS", std::to_string(v.soundplaysecs));
  const TXmlAttrs& emClock = NoEmClockAttrs();
  params.insert(params.end(), emClock.begin(), emClock.end());
  // The id goes beside the zone's name, since a name can be changed or given to another zone while
  // this dialog is open.
  params.emplace_back("ZONEID", ZoneIdOf(cbZone2));
  const TReplyReader reader(main_.Services().sender->Send(BuildRequest("DAYSCHEDULER", "ADDBELLRANGE", params)),
                            "DAYSCHEDULER", "ADDBELLRANGE");
  if (reader.IsError()) {
    Warn(QString::fromStdString(reader.ErrorText()));
    return;
  }
  // The run starts at the start time, so that is the bell to select in the day schedule.
  const QTime first = dtStart->time();
  AfterSave({first.hour(), first.minute(), first.second()}, zone);
  accept();
}

void TfrmAddBell::AfterSave(const TTimeOfDay& time, const QString& zone) {
  // Stays set even if the dialog is later cancelled, as can happen after Add and Continue has
  // stored a bell.
  savedBell_ = true;
  if (TfrmDaySchedule* day = DayScheduleWindow(main_)) {
    // The grid must be reloaded before the bell can be selected, because a new or moved bell is
    // not in the old rows.
    day->LoadDayScheduleList(schedulename, QString());
    // The bell saved (the first of a run) becomes the grid's current row.
    day->SelectBell(time, zone);
  }
  if (TfrmCalScheduler* cal = CalSchedulerWindow(main_)) {
    // The bell is stored by now, so an exception while refreshing the calendar is dropped and the
    // caller can still close or go on.
    try {
      cal->cal1DayChange();
      cal->update();
    } catch (const std::exception&) {
    }
  }
}

// Chooses the kinds of file to offer from the tab and the devices in the zone. The server is asked
// about the devices just when the settings make it matter; otherwise the tab's default filter
// stands.
void TfrmAddBell::BrowseFile(TBellEventPages& p, bool firstTab) {
  TUiServices& services = main_.Services();
  // One copy of the settings, so the conditions below judge values taken at the same moment.
  const TServerSettings::Values s = gSettings.Snapshot();
  QString filter = Text(firstTab ? "strcnwavm3u" : "strcnwav");
  const QString zone = (firstTab ? cbZone : cbZone2)->currentText();
  if (((s.EnableBarix && s.BarixFormat == 0) || s.EnablePCClients) && zone.size() > 4 &&
      !zone.startsWith(QLatin1String("SIP:")) && gDigitalAcousticsEnabled.load()) {
    const std::string reply =
        services.sender->Send(BuildRequest("ZONEMANAGER", "GETZONEDEVICETYPES", TXmlAttrs{{"ZONENAME", S(zone)}}));
    const TReplyReader reader(reply, "ZONEMANAGER", "GETZONEDEVICETYPES");
    if (reader.IsError()) {
      Warn(QString::fromStdString(reader.ErrorText()));
      return;
    }
    if (reader.Matches()) {
      const TXmlMessage doc(reply);
      const TXmlElementView counts = doc.Child(2);
      // The reply holds three device counts. The first tab looks at the largest of them, the
      // second tab at the third alone. With counts of 2, 0 and 0 the first tab offers wav files
      // and the second mp3 files. A missing or unreadable count is 0.
      int any = 0;
      for (std::size_t i = 0; i < 3; ++i) any = std::max(any, IntOr(QString::fromStdString(counts.Attr(i)), 0));
      const int acoustics = IntOr(QString::fromStdString(counts.Attr(2)), 0);
      filter = Text((firstTab ? any : acoustics) > 0 ? "strcnwavm3u" : "strcnmp3m3u");
    }
  }
  // The folder name is joined without a separator, so gAppDir has to end in one.
  const QString file = services.files->OpenFile(this, QString(), QString::fromStdString(gAppDir() + "sounds"),
                                                BothCaseFilter(FileDialogFilter(filter)));
  // Cancelling gives an empty name, and the path already in the field stays.
  if (!file.isEmpty()) p.teSoundFile->setText(file);
}

void TfrmAddBell::BrowseFolder(TBellEventPages& p) {
  const QString folder = main_.Services().files->Folder(this, Text("strcnselectfolder"),
                                                         QString::fromStdString(gAppDir() + "sounds"));
  // As with the file, cancelling leaves the folder already entered in place.
  if (!folder.isEmpty()) p.teDirectory->setText(folder);
}
