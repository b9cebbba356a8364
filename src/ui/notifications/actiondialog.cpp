/*
 * Builds and runs the modal dialog that adds a step to a notification or edits an existing one.
 * The constructor creates empty controls, then Load fills them from the server, and its result
 * tells whether there is a step to show. The zone decides which commands are offered, and the
 * command decides which page of fields is visible; a step code is at once a label index, a page
 * index and the number sent. OK reads the visible page through PageAttrs, and when editing it
 * first merges the operator's changes into the step as the server holds it now.
 */
#include "ui/notifications/actiondialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "core/asciicase.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/notifications/notificationsteps.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/belleventtypes.h"

namespace {

// Most keys are the object names of labels, buttons and group boxes, which is how UpdateStrings
// finds their texts. Renaming a control therefore means renaming its key here too. The strcn keys
// are asked for by name in the code, for command labels, yes/no rows and warnings.
const TTextTable kTexts = {
    {"Caption", "Add Notification Action"},
    {"CaptionEdit", "Edit Notification Action"},
    {"lblZone", "Zone:"},
    {"lblCommand", "Command:"},
    {"lblSoundFile", "Sound File:"},
    {"btnAddNotification", "Browse..."},
    {"chkWaitSound", "Wait for sound to finish playing before next action"},
    {"lblSequence", "Sound Sequence:"},
    {"lblBarixCommand", "Barix Command:"},
    {"lblSleepDuration", "Duration (1-60000 Seconds):"},
    {"lblRepeatStep", "Repeat to Step:"},
    {"lblRelayAction", "Relay Action:"},
    {"rbSetRelay", "Set (Close) Relay"},
    {"rbResetRelay", "Reset (Open) Relay"},
    {"lblANETDText", "Text:"},
    {"lblANETDLoops", "Loops:"},
    {"rbANETDLoopInfinite", "Infinte"},
    {"rbANETDLoopSet", "Set Number of Times:"},
    {"lblANETDSpeed", "Speed:"},
    {"lblANETDSpeedHint", "(1 (slowest) - 10 (fastest))"},
    {"lblANETDPriority", "Priority:"},
    {"lblANETDPriorityHint", "(1 (highest) - 99 (lowest))"},
    {"lblColor", "Color:"},
    {"lblFont", "Font:"},
    {"lblecText", "Text:"},
    {"ckectonealarm", "Tone Alarm"},
    {"lblecColor", "Color:"},
    {"grpecoptions", "Message Options"},
    {"rbecmodur", "Display message for specified number of seconds:"},
    {"lblecdurationhint", "(1-900 seconds)"},
    {"rbecmoleave", "Leave message displayed"},
    {"rbecmoclear", "Clear previous message"},
    {"lblstText", "Text:"},
    {"grpstoptions", "Message Options"},
    {"lblstColor", "Color:"},
    {"lblstFont", "Font/Character Size:"},
    {"lblstMode", "Incoming Transition:"},
    {"lblstOutMode", "Outgoing Transition:"},
    {"lblstSpeed", "Display Speed:"},
    {"lblstPause", "Pause (Seconds):"},
    {"lblstDisplayLife", "Display Life (Seconds):"},
    {"lblstWordWrap", "Word Wrap:"},
    {"strcnyes", "Yes"},
    {"strcnno", "No"},
    {"strcnplaysoundfileact", "Play Sound File"},
    {"strcnplaysoundsequenceact", "Play Sound Sequence"},
    {"strcnsendbarixcommandact", "Send Barix Command"},
    {"strcnsleepact", "Sleep"},
    {"strcnrepeattostepact", "Repeat To Step"},
    {"strcnsetresetusbrelayact", "Set/Reset USB Relay"},
    {"strcnsendtexttoanetdact", "Send Text to ANETD Displays"},
    {"strcnemclockmessageact", "emClock Message"},
    {"strcnwarnloops", "Please enter a valid number of loops"},
    {"strcnwarnspeed", "Please enter a valid speed between 1 and 10"},
    {"strcnwarnpriority", "Please enter a valid priority between 1 and 99"},
    {"strcnwarnduration", "Please enter a valid duration in seconds"},
    {"strcnwarndurationrange", "Please enter a duration between 1 and 900 seconds"},
    {"strcnwarnsleeprange", "Please enter a sleep duration between 1 and 60000 seconds"},
    {"strcnwarntextmessage", "Please enter a text message to display"},
    {"strcnwsttext", "Please enter text to send"},
    {"strcnwstpause", "Invalid number of seconds to pause.  Should be between 0 and 99"},
    {"strcnwstdisplaylife", "Invalid number of seconds for display life.  Should be between 1 and 99"},
    {"strcnwsequencecount", "Unable to get sound sequence count"},
    {"strcnwzonecount", "Unable to get Zone count"},
};

// The label keys of the step codes, by code; the last is a shared text.
const char* const kCodeLabels[kStepCodeCount] = {
    "strcnplaysoundfileact",  "strcnplaysoundsequenceact", "strcnsendbarixcommandact",
    "strcnsleepact",          "strcnrepeattostepact",      "strcnsetresetusbrelayact",
    "strcnsendtexttoanetdact", "strcnemclockmessageact",   "strcnstechmessage"};

// The spelling used for booleans in requests. FillStep reads them back without regard to case.
const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// Parses trimmed text and accepts it only inside low..high, both ends included. The range is
// tested on the wide value before narrowing, so 5000000000 is refused instead of wrapping into an
// int. On failure value is left untouched, so callers preset the default they want to keep.
bool IntIn(const QString& text, int low, int high, int& value) {
  long long v = 0;
  if (!TryParseInt(text.trimmed().toStdString(), v) || v < low || v > high) return false;
  value = int(v);
  return true;
}

// Turns a stored row number into one that is valid for a list of count rows. With count 3, "2"
// gives 2, while "3", "-1" and unreadable text give the fallback.
int IndexOr(const std::string& text, int count, int fallback = 0) {
  long long v = 0;
  if (!TryParseInt(text, v) || v < 0 || v >= count) return fallback;
  return int(v);
}

// A list made without items has no selection until one of the loading methods fills it.
QComboBox* List(QWidget* parent, const char* name, const QStringList& items = {}, int current = 0) {
  auto* c = new QComboBox(parent);
  c->setObjectName(QLatin1String(name));
  c->addItems(items);
  if (!items.isEmpty()) c->setCurrentIndex(current);
  return c;
}

// The digits validator restricts typing, not setText, and it accepts an empty field. The number's
// range is therefore still checked in PageAttrs.
QLineEdit* Edit(QWidget* parent, const char* name, const QString& text = {}, bool digits = false) {
  auto* e = new QLineEdit(text, parent);
  e->setObjectName(QLatin1String(name));
  if (digits) e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  return e;
}

}  // namespace

// notificationname identifies the target when adding and peventid the step when editing; the other
// one is not used in that mode. Nothing is requested from the server here, so Load has to run
// before the dialog is of use.
TfrmAddAction::TfrmAddAction(TfrmNotification& window, bool openadd, bool postmode, const QString& notificationname,
                             int peventid)
    : QDialog(&window), window_(window), texts_("frmAddAction", kTexts), openadd_(openadd), postmode_(postmode),
      notificationname_(notificationname), peventid_(peventid) {
  setObjectName(QStringLiteral("frmAddAction"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* top = new QFormLayout;
  top->setHorizontalSpacing(6);
  cbZone = List(this, "cbZone");
  cbZone->setMinimumWidth(260);
  lblZone = AddLabel(this, "lblZone");
  top->addRow(lblZone, cbZone);
  cbCommand = List(this, "cbCommand");
  lblCommand = AddLabel(this, "lblCommand");
  top->addRow(lblCommand, cbCommand);
  outer->addLayout(top);
  auto* frame = new QFrame(this);
  frame->setFrameShape(QFrame::StyledPanel);
  auto* frameLayout = new QVBoxLayout(frame);
  PageControl1 = new QStackedWidget(frame);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  frameLayout->addWidget(PageControl1);
  outer->addWidget(frame, 1);
  // Has to come before the connections and UpdateStrings below, which use the browse button, the
  // radio buttons and the word wrap list created in it.
  BuildPages();
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddAction::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddAction::reject);
  connect(btnAddNotification, &QPushButton::clicked, this, &TfrmAddAction::btnBrowseClick);
  connect(cbZone, &QComboBox::currentIndexChanged, this, &TfrmAddAction::UpdateSoundTypeList);
  // The page follows the step code, not the row: the list holds just the commands offered for the
  // zone, so row 2 may well be code 3.
  connect(cbCommand, &QComboBox::currentIndexChanged, this, [this] { ShowPage(SelectedCode()); });
  connect(rbANETDLoopSet, &QRadioButton::toggled, teANETDLoopTimes, &QLineEdit::setEnabled);
  connect(rbecmodur, &QRadioButton::toggled, teecduration, &QLineEdit::setEnabled);
  UpdateStrings();
  // Retranslates the dialog while it is open. With this dialog as the receiver, Qt drops the
  // connection when it is destroyed.
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddAction::UpdateStrings);
  BuddyCaptions(*this);
}

// Registers the label in labels_, from which UpdateStrings takes the labels to caption. The name
// must be a key of the text table; a label created another way would stay blank.
QLabel* TfrmAddAction::AddLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  labels_ << l;
  return l;
}

// Adds the pages in step code order, because ShowPage uses the code directly as the stack index:
// code 6 opens the seventh page, TabSheet7. A page inserted in the middle would shift those after
// it away from their codes. The initial values set here are what a new step starts with.
void TfrmAddAction::BuildPages() {
  auto page = [&](const char* name) {
    auto* w = new QWidget(PageControl1);
    w->setObjectName(QLatin1String(name));
    auto* form = new QFormLayout(w);
    form->setHorizontalSpacing(4);
    form->setContentsMargins(4, 4, 4, 4);
    PageControl1->addWidget(w);
    return std::pair{w, form};
  };
  // Radio buttons with the same parent exclude one another, so the parent passed in is what makes
  // a set of them one choice. The three emClock options share their group box, the two loop
  // options their page.
  auto radio = [](QWidget* parent, const char* name) {
    auto* r = new QRadioButton(parent);
    r->setObjectName(QLatin1String(name));
    return r;
  };
  auto hint = [&](QWidget* parent, QWidget* field, const char* hintName) {
    auto* row = new QHBoxLayout;
    row->addWidget(field);
    row->addSpacing(6);
    row->addWidget(AddLabel(parent, hintName));
    row->addStretch(1);
    return row;
  };

  {  // code 0
    auto [w, f] = page("TabSheet1");
    teSoundFile = Edit(w, "teSoundFile");
    btnAddNotification = new QPushButton(w);
    btnAddNotification->setObjectName(QStringLiteral("btnAddNotification"));
    // Push buttons in a QDialog are auto-default, so without this Enter in a text field could open
    // the file browser.
    btnAddNotification->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->setSpacing(1);
    row->addWidget(teSoundFile, 1);
    row->addWidget(btnAddNotification);
    f->addRow(AddLabel(w, "lblSoundFile"), row);
    chkWaitSound = new QCheckBox(w);
    chkWaitSound->setObjectName(QStringLiteral("chkWaitSound"));
    chkWaitSound->setChecked(true);
    f->addRow(QString(), chkWaitSound);
  }
  {  // 1
    auto [w, f] = page("TabSheet2");
    cbSequence = List(w, "cbSequence");
    cbSequence->setMinimumWidth(220);
    f->addRow(AddLabel(w, "lblSequence"), cbSequence);
  }
  {  // 2
    auto [w, f] = page("TabSheet3");
    tebarixcommand = Edit(w, "tebarixcommand");
    f->addRow(AddLabel(w, "lblBarixCommand"), tebarixcommand);
  }
  {  // 3
    auto [w, f] = page("TabSheet4");
    teSleepDuration = Edit(w, "teSleepDuration");
    teSleepDuration->setMaximumWidth(90);
    f->addRow(AddLabel(w, "lblSleepDuration"), teSleepDuration);
  }
  {  // 4
    auto [w, f] = page("TabSheet5");
    cbRepeatStep = List(w, "cbRepeatStep");
    cbRepeatStep->setMinimumWidth(70);
    auto* row = new QHBoxLayout;
    row->addWidget(cbRepeatStep);
    row->addStretch(1);
    f->addRow(AddLabel(w, "lblRepeatStep"), row);
  }
  {  // 5
    auto [w, f] = page("TabSheet6");
    rbSetRelay = radio(w, "rbSetRelay");
    rbResetRelay = radio(w, "rbResetRelay");
    rbSetRelay->setChecked(true);
    f->addRow(AddLabel(w, "lblRelayAction"), rbSetRelay);
    f->addRow(QString(), rbResetRelay);
  }
  {  // 6
    auto [w, f] = page("TabSheet7");
    // The fields share one left edge right of the widest label.
    f->setHorizontalSpacing(12);
    teANETDText = Edit(w, "teANETDText");
    f->addRow(AddLabel(w, "lblANETDText"), teANETDText);
    rbANETDLoopInfinite = radio(w, "rbANETDLoopInfinite");
    rbANETDLoopSet = radio(w, "rbANETDLoopSet");
    rbANETDLoopInfinite->setChecked(true);
    teANETDLoopTimes = Edit(w, "teANETDLoopTimes", QString(), true);
    teANETDLoopTimes->setMaximumWidth(60);
    // Matches the infinite choice above. The toggled signal is connected only after the pages are
    // built, so the first state has to be set by hand.
    teANETDLoopTimes->setEnabled(false);
    auto* loops = new QHBoxLayout;
    loops->addWidget(rbANETDLoopInfinite);
    loops->addSpacing(12);
    loops->addWidget(rbANETDLoopSet);
    loops->addWidget(teANETDLoopTimes);
    loops->addStretch(1);
    f->addRow(AddLabel(w, "lblANETDLoops"), loops);
    teANETDSpeed = Edit(w, "teANETDSpeed", QString::number(kAnetdDefaultSpeed));
    teANETDSpeed->setMaximumWidth(60);
    f->addRow(AddLabel(w, "lblANETDSpeed"), hint(w, teANETDSpeed, "lblANETDSpeedHint"));
    teANETDPriority = Edit(w, "teANETDPriority", QString::number(kAnetdDefaultPriority));
    teANETDPriority->setMaximumWidth(60);
    f->addRow(AddLabel(w, "lblANETDPriority"), hint(w, teANETDPriority, "lblANETDPriorityHint"));
    cbColor = List(w, "cbColor", AnetdColours(), int(AnetdColours().indexOf(QStringLiteral("Red"))));
    auto* row = new QHBoxLayout;
    row->addWidget(cbColor);
    row->addSpacing(12);
    row->addWidget(AddLabel(w, "lblFont"));
    cbFont = List(w, "cbFont", AnetdFonts(), 0);
    row->addWidget(cbFont);
    row->addStretch(1);
    f->addRow(AddLabel(w, "lblColor"), row);
  }
  {  // 7
    auto [w, f] = page("tbemclock");
    teectext = Edit(w, "teectext");
    f->addRow(AddLabel(w, "lblecText"), teectext);
    ckectonealarm = new QCheckBox(w);
    ckectonealarm->setObjectName(QStringLiteral("ckectonealarm"));
    cbecColor = List(w, "cbecColor", EmClockColours(), 0);
    auto* row = new QHBoxLayout;
    row->addWidget(cbecColor);
    row->addSpacing(12);
    row->addWidget(ckectonealarm);
    row->addStretch(1);
    f->addRow(AddLabel(w, "lblecColor"), row);
    grpecoptions = new QGroupBox(w);
    grpecoptions->setObjectName(QStringLiteral("grpecoptions"));
    auto* g = new QVBoxLayout(grpecoptions);
    rbecmodur = radio(grpecoptions, "rbecmodur");
    teecduration = Edit(grpecoptions, "teecduration", QString::number(kEmClockDefaultDuration), true);
    teecduration->setMaximumWidth(60);
    auto* dur = new QHBoxLayout;
    dur->addWidget(rbecmodur);
    dur->addWidget(teecduration);
    dur->addWidget(AddLabel(grpecoptions, "lblecdurationhint"));
    dur->addStretch(1);
    g->addLayout(dur);
    rbecmoleave = radio(grpecoptions, "rbecmoleave");
    rbecmoclear = radio(grpecoptions, "rbecmoclear");
    g->addWidget(rbecmoleave);
    g->addWidget(rbecmoclear);
    rbecmoleave->setChecked(true);
    // As with the loop count, the signal that enables this field is not connected yet, so its
    // state is set to match the choice above.
    teecduration->setEnabled(false);
    f->addRow(grpecoptions);
  }
  {  // 8
    auto [w, f] = page("tbSTech");
    testtext = Edit(w, "testtext");
    f->addRow(AddLabel(w, "lblstText"), testtext);
    auto* grp = new QGroupBox(w);
    grp->setObjectName(QStringLiteral("grpstoptions"));
    auto* g = new QFormLayout(grp);
    g->setHorizontalSpacing(4);
    cbstcolor = List(grp, "cbstcolor", STechColours(), kSTechDefaultColour);
    cbstfont = List(grp, "cbstfont", STechFonts(), kSTechDefaultFont);
    cbstmode = List(grp, "cbstmode", STechTransitions(), kSTechDefaultTransition);
    cbstoutmode = List(grp, "cbstoutmode", STechTransitions(), kSTechDefaultTransition);
    cbstspeed = List(grp, "cbstspeed", STechSpeeds(), kSTechDefaultSpeed);
    testpause = Edit(grp, "testpause", QString::number(kSTechDefaultPause), true);
    testdisplaylife = Edit(grp, "testdisplaylife", QString::number(kSTechDefaultDisplayLife), true);
    for (QLineEdit* e : {testpause, testdisplaylife}) e->setMaximumWidth(60);
    // Two blank rows whose texts UpdateStrings fills in. Their order matters: row 0 means yes and
    // row 1 no, both when loading and when saving.
    cbstwordwrap = List(grp, "cbstwordwrap", {QString(), QString()}, 0);
    g->addRow(AddLabel(grp, "lblstColor"), cbstcolor);
    g->addRow(AddLabel(grp, "lblstFont"), cbstfont);
    g->addRow(AddLabel(grp, "lblstMode"), cbstmode);
    g->addRow(AddLabel(grp, "lblstOutMode"), cbstoutmode);
    g->addRow(AddLabel(grp, "lblstSpeed"), cbstspeed);
    g->addRow(AddLabel(grp, "lblstPause"), testpause);
    g->addRow(AddLabel(grp, "lblstDisplayLife"), testdisplaylife);
    g->addRow(AddLabel(grp, "lblstWordWrap"), cbstwordwrap);
    f->addRow(grp);
  }
}

// Runs once from the constructor and again at each language change. Labels come from labels_,
// while buttons and group boxes are found as children and captioned by their object names. The
// buttons of the OK/Cancel bar are left out, as the table holds no captions for them.
void TfrmAddAction::UpdateStrings() {
  setWindowTitle(Text(openadd_ ? "Caption" : "CaptionEdit"));
  for (QLabel* l : labels_) l->setText(Text(l->objectName().toStdString()));
  for (QAbstractButton* b : findChildren<QAbstractButton*>())
    if (b->parent() != Frame11) b->setText(Text(b->objectName().toStdString()));
  for (QGroupBox* g : findChildren<QGroupBox*>()) g->setTitle(Text(g->objectName().toStdString()));
  cbstwordwrap->setItemText(0, Text("strcnyes"));
  cbstwordwrap->setItemText(1, Text("strcnno"));
  // The command list shows the labels of the active language.
  const QStringList labels = CommandLabels();
  // Renames the rows in place from the step code stored with each, so the chosen command stays
  // chosen. The rows must change together with the language because SelectedCode compares the
  // shown text with the labels of the active language.
  for (int i = 0; i < cbCommand->count(); ++i) {
    const int code = cbCommand->itemData(i).toInt();
    if (code >= 0 && code < labels.size()) cbCommand->setItemText(i, labels[code]);
  }
}

// The position in the returned list is the step code, so labels[3] is the label of the sleep
// command.
QStringList TfrmAddAction::CommandLabels() const {
  QStringList out;
  for (const char* key : kCodeLabels) out << Text(key);
  return out;
}

// Goes by the label shown, since the rows offered for a zone need not line up with the step codes.
int TfrmAddAction::SelectedCode() const { return StepCodeOfLabel(cbCommand->currentText(), CommandLabels()); }

// A code without a page, such as -1, leaves the current page in place.
void TfrmAddAction::ShowPage(int code) {
  if (code >= 0 && code < PageControl1->count()) PageControl1->setCurrentIndex(code);
}

// Finds the row by its whole label, ignoring case. ShowPage is called as well because Qt sends no
// change signal when the row is already current, which is the case after UpdateSoundTypeList
// refills the list with its signals blocked and the first row is wanted.
void TfrmAddAction::SelectCode(int code) {
  const QStringList labels = CommandLabels();
  if (code < 0 || code >= labels.size()) return;
  const int i = cbCommand->findText(labels[code], Qt::MatchFixedString);
  if (i >= 0) cbCommand->setCurrentIndex(i);
  ShowPage(code);
}

void TfrmAddAction::Warn(std::string_view key) {
  window_.Main().Services().boxes->Warning(this, Text(key), frameGeometry().topLeft());
}

// The list is cleared before the request, so it stays empty when the reply does not match or
// carries no count. The first zone is chosen at the end; FillStep then looks for the step's own.
void TfrmAddAction::LoadZoneList() {
  TUiServices& services = window_.Main().Services();
  // Clearing and filling would otherwise run UpdateSoundTypeList for passing selections. Callers
  // must therefore bring the command list up to date themselves afterwards.
  const QSignalBlocker block(cbZone);
  cbZone->clear();
  const std::string reply = services.sender->Send(BuildRequest("ZONEMANAGER", "LISTZONESNOUSBRELAY", std::nullopt));
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTZONESNOUSBRELAY");
  if (!reader.Matches()) return;
  if (!reader.Count()) {
    // Placed by the main window, because on the first load the dialog has not been moved to its
    // own position yet.
    services.boxes->Warning(this, Text("strcnwzonecount"), window_.Main().frameGeometry().topLeft());
    return;
  }
  // Each zone with its key: the step is saved to the zone chosen, not to
  // whichever zone a colleague gave its name meanwhile.
  for (const TXmlElementView& z : reader.Items())
    cbZone->addItem(QString::fromStdString(z.Attr(1)), QString::fromStdString(z.Attr(0)));
  if (cbZone->count() > 0) cbZone->setCurrentIndex(0);
}

// Needs no signal blocking, since nothing here is connected to this list. A step refers to its
// sequence by name, so the rows carry no key.
void TfrmAddAction::LoadSequenceList() {
  TUiServices& services = window_.Main().Services();
  cbSequence->clear();
  const std::string reply = services.sender->Send(BuildRequest("DAYSCHEDULER", "LISTSEQUENCES", std::nullopt));
  const TReplyReader reader(reply, "DAYSCHEDULER", "LISTSEQUENCES");
  if (!reader.Matches()) return;
  if (!reader.Count()) {
    services.boxes->Warning(this, Text("strcnwsequencecount"), window_.Main().frameGeometry().topLeft());
    return;
  }
  for (const TXmlElementView& s : reader.Items()) cbSequence->addItem(QString::fromStdString(s.Attr(1)));
  if (cbSequence->count() > 0) cbSequence->setCurrentIndex(0);
}

// Offers the steps 1 to curstep as repeat targets, so row 0 is step 1. Zero or a negative number
// leaves the list empty.
void TfrmAddAction::LoadStepList(int curstep) {
  cbRepeatStep->clear();
  for (int i = 1; i <= curstep; ++i) cbRepeatStep->addItem(QString::number(i));
  if (cbRepeatStep->count() > 0) cbRepeatStep->setCurrentIndex(0);
}

// Rebuilds the command list for the current zone. OfferedStepCodes also receives keepCode_, the
// code of the step being edited. With code 3 chosen, a new list of 0, 1, 3 keeps 3, while a list
// of 0, 1 falls back to its first entry, 0. The list of codes must not be empty, as front() is
// taken from it.
void TfrmAddAction::UpdateSoundTypeList() {
  // Has to be read before the list is cleared. On the first fill there is no command yet, and -1
  // makes the first offered one the choice.
  const int before = cbCommand->count() > 0 ? SelectedCode() : -1;
  const QStringList labels = CommandLabels();
  const std::vector<int> codes = OfferedStepCodes(cbZone->currentText(), gSettings.EnableBarix(), keepCode_);
  {
    // Keeps the page from switching while rows come and go; SelectCode sets the row and the page
    // once the list is complete.
    const QSignalBlocker block(cbCommand);
    cbCommand->clear();
    for (int code : codes) cbCommand->addItem(labels[code], code);
  }
  // A command still offered for the new zone stays chosen.
  const bool kept = before >= 0 && std::find(codes.begin(), codes.end(), before) != codes.end();
  const int code = kept ? before : codes.front();
  SelectCode(code);
}

// Fills the dialog before it is shown. False means the step to edit could not be read, so there is
// nothing to show. Zones and sequences are loaded first because FillStep looks up the step's names
// in those lists.
bool TfrmAddAction::Load() {
  TUiServices& services = window_.Main().Services();
  LoadZoneList();
  LoadSequenceList();
  if (openadd_) {
    // Repeat targets are the list's own steps.
    const std::string reply = services.sender->Send(BuildRequest(
        "NOTIFICATION", "GETNOTIFICATIONACTIONCOUNT",
        TXmlAttrs{{"NOTIFICATIONNAME", notificationname_.toStdString()}, {"POSTMODE", TrueFalse(postmode_)}}));
    const TReplyReader reader(reply, "NOTIFICATION", "GETNOTIFICATIONACTIONCOUNT");
    // Stays 0 when the reply has no usable number, which leaves no repeat targets. With 4 existing
    // steps, a new one may repeat to steps 1 to 4.
    int count = 0;
    if (const std::optional<TXmlElementView> item = reader.Item("NOTIFICATION"))
      IntIn(QString::fromStdString(item->Attr(0)), 0, 1000000, count);
    LoadStepList(count);
    UpdateSoundTypeList();
  } else {
    const char* command = postmode_ ? "GETPOSTNOTIFICATIONACTION" : "GETNOTIFICATIONACTION";
    const std::string reply = services.sender->Send(
        BuildRequest("NOTIFICATION", command, TXmlAttrs{{"EVENTID", std::to_string(peventid_)}}));
    const TReplyReader reader(reply, "NOTIFICATION", command);
    const std::optional<TXmlElementView> step = reader.Item("ACTION");
    if (!step) {
      // A server error is shown with the notification window as parent, as this dialog is not
      // visible yet. A reply that merely lacks the step ends without a message.
      if (reader.IsError())
        services.boxes->Warning(&window_, QString::fromStdString(reader.ErrorText()), window_.DialogPlacement(size()));
      return false;
    }
    FillStep(*step);
    // Records the controls as loaded. RefillFromServer compares against this record to tell the
    // operator's changes from values that were only displayed, so it must follow FillStep.
    filled_.Remember(*this);
  }
  // The size has to be settled first, since the placement is worked out from it.
  adjustSize();
  move(window_.DialogPlacement(frameGeometry().size()));
  return true;
}

// Shows a step read from the server, both on opening and on the refresh before saving. The order
// matters: keepCode_ and the zone determine the commands offered, and the command must be offered
// before it can be selected. Only the fields of the step's own page are written; the other pages
// keep what they hold.
void TfrmAddAction::FillStep(const TXmlElementView& step) {
  auto attr = [&](std::string_view name) { return TReplyReader::AttrNoCase(step, name); };
  auto qattr = [&](std::string_view name) { return QString::fromStdString(attr(name)); };
  int stepnumber = 0, code = 0;
  IntIn(qattr("stepnumber"), 0, 1000000, stepnumber);
  if (!IntIn(qattr("command"), 0, kStepCodeCount - 1, code)) code = 0;
  keepCode_ = code;
  // A step can repeat only to those before it: step 4 offers 1 to 3. A step number that could not
  // be read is 0 and gives an empty list.
  LoadStepList(stepnumber - 1);
  {
    // The command list is rebuilt by the explicit call below, which also covers the case where the
    // zone's row does not change and Qt would send no signal.
    const QSignalBlocker block(cbZone);
    const int zone = cbZone->findText(qattr("zonename"), Qt::MatchExactly);
    if (zone >= 0) cbZone->setCurrentIndex(zone);
  }
  UpdateSoundTypeList();
  SelectCode(code);
  switch (code) {
    case 0:
      teSoundFile->setText(qattr("soundfile"));
      // For a sound step this attribute is a flag, not a time: "1" means do not wait. A missing
      // value or any other one ticks the box.
      chkWaitSound->setChecked(attr("sleepduration") != "1");
      break;
    case 1: {
      const int i = cbSequence->findText(qattr("sequencename"), Qt::MatchExactly);
      if (i >= 0) cbSequence->setCurrentIndex(i);
      break;
    }
    case 2: tebarixcommand->setText(qattr("barixcommand")); break;
    case 3: teSleepDuration->setText(qattr("sleepduration")); break;
    case 4: {
      int target = 0;
      // Steps count from 1 and rows from 0, so target 2 selects row 1. A target outside the list
      // leaves the first row chosen.
      if (IntIn(qattr("repeatstep"), 1, cbRepeatStep->count(), target)) cbRepeatStep->setCurrentIndex(target - 1);
      break;
    }
    case 5: (EqualsNoCase(attr("setrelay"), "True") ? rbSetRelay : rbResetRelay)->setChecked(true); break;
    case 6: {
      teANETDText->setText(qattr("anetdtext"));
      const QString loops = qattr("anetdloops");
      // Zero or nothing stands for endless looping; PageAttrs writes 0 for it in turn.
      if (!loops.isEmpty() && loops != QLatin1String("0")) {
        rbANETDLoopSet->setChecked(true);
        teANETDLoopTimes->setText(loops);
      } else {
        rbANETDLoopInfinite->setChecked(true);
      }
      teANETDSpeed->setText(qattr("anetdspeed"));
      teANETDPriority->setText(qattr("anetdpriority"));
      if (const int i = cbColor->findText(qattr("anetdcolor"), Qt::MatchExactly); i >= 0) cbColor->setCurrentIndex(i);
      if (const int i = cbFont->findText(qattr("anetdfont"), Qt::MatchExactly); i >= 0) cbFont->setCurrentIndex(i);
      break;
    }
    case 7: {
      teectext->setText(qattr("ectext"));
      ckectonealarm->setChecked(EqualsNoCase(attr("ectonealarm"), "True"));
      if (const int i = cbecColor->findText(qattr("eccolor"), Qt::MatchExactly); i >= 0) cbecColor->setCurrentIndex(i);
      // The numbers must agree with those PageAttrs sends: 0 shows the message for a set time and
      // 1 leaves it displayed. Anything else, a missing value included, is taken as clearing the
      // previous message.
      const std::string option = attr("ecmessageoption");
      if (option == "0") {
        rbecmodur->setChecked(true);
        teecduration->setText(qattr("ecduration"));
      } else if (option == "1") {
        rbecmoleave->setChecked(true);
      } else {
        rbecmoclear->setChecked(true);
        teecduration->setText(QString::number(kEmClockDefaultDuration));
      }
      break;
    }
    case 8:
      testtext->setText(qattr("sttext"));
      // These settings are stored as row numbers, not texts, so reordering one of the lists would
      // change the meaning of saved steps. A number outside its list selects row 0.
      cbstcolor->setCurrentIndex(IndexOr(attr("stcolor"), cbstcolor->count()));
      cbstfont->setCurrentIndex(IndexOr(attr("stfont"), cbstfont->count()));
      cbstspeed->setCurrentIndex(IndexOr(attr("stspeed"), cbstspeed->count()));
      cbstmode->setCurrentIndex(IndexOr(attr("stinmode"), cbstmode->count()));
      cbstoutmode->setCurrentIndex(IndexOr(attr("stoutmode"), cbstoutmode->count()));
      testpause->setText(qattr("stpause"));
      testdisplaylife->setText(qattr("stdisplaylife"));
      cbstwordwrap->setCurrentIndex(EqualsNoCase(attr("stwordwrap"), "True") ? 0 : 1);
      break;
    default: break;
  }
}

// Picks the file types to offer from the settings and the devices in the chosen zone, then opens
// the file dialog in the sounds folder. Where no file service is present the button does nothing.
// If the zone is not queried, or neither rule below applies, the WAV filter stays.
void TfrmAddAction::btnBrowseClick() {
  TUiServices& services = window_.Main().Services();
  if (!services.files) return;
  // One snapshot serves both the decision to query the zone and the choice of filter, so a
  // settings change during the request cannot mix old and new values.
  const TServerSettings::Values s = gSettings.Snapshot();
  const QString zone = cbZone->currentText();
  const char* filter = "strcnwav";
  if (((s.EnableBarix && s.BarixFormat == 0) || s.EnablePCClients) && zone.size() > 4 &&
      !zone.startsWith(QLatin1String("SIP:"))) {
    const std::string reply = services.sender->Send(
        BuildRequest("ZONEMANAGER", "GETZONEDEVICETYPES", TXmlAttrs{{"ZONENAME", zone.toStdString()}}));
    const TReplyReader reader(reply, "ZONEMANAGER", "GETZONEDEVICETYPES");
    if (reader.IsError()) {
      services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
      return;
    }
    // Read by position from the reply. A count that is missing, negative or unreadable becomes 0.
    int counts[3] = {0, 0, 0};
    if (const std::optional<TXmlElementView> item = reader.Item("DEVICES"))
      for (int i = 0; i < 3; ++i)
        if (!IntIn(QString::fromStdString(item->Attr(std::size_t(i))), 0, INT32_MAX, counts[i])) counts[i] = 0;
    // Looks at the third count alone, and its result is replaced when the next rule applies.
    if (gDigitalAcousticsEnabled) filter = counts[2] > 0 ? "strcnwavm3u" : "strcnmp3m3u";
    // Takes precedence over the rule above, and one device of any of the three kinds is enough.
    // Counts of 1, 0, 0 give strcnwavm3u here, whereas the rule above would give strcnmp3m3u.
    if (s.EnableBarix && s.BarixFormat == 0)
      filter = counts[0] > 0 || counts[1] > 0 || counts[2] > 0 ? "strcnwavm3u" : "strcnmp3m3u";
  }
  const QString chosen = services.files->OpenFile(this, QString(), QString::fromStdString(gAppDir() + "sounds"),
                                                  FileDialogFilter(Text(filter)));
  // When nothing is chosen, the path already entered is kept.
  if (!chosen.isEmpty()) teSoundFile->setText(chosen);
}

// Checks the fields of one page and turns them into request parameters. On the first invalid value
// it warns the operator and returns nullopt, which tells the caller to send nothing. An empty list
// is different: it means the code has no parameters of its own, and the request still goes out.
std::optional<TXmlAttrs> TfrmAddAction::PageAttrs(int code) {
  switch (code) {
    case 0:
      // "1": the next step starts at once, without waiting for the sound.
      return TXmlAttrs{{"SOUNDFILE", teSoundFile->text().toStdString()},
                       {"SLEEPDURATION", chkWaitSound->isChecked() ? "0" : "1"}};
    case 1: return TXmlAttrs{{"SEQUENCENAME", cbSequence->currentText().toStdString()}};
    case 2: return TXmlAttrs{{"BARIXCOMMAND", tebarixcommand->text().toStdString()}};
    case 3: {
      // The server refuses it as well: one digit too many would hold the
      // next step and the all-clear back for a day.
      long long seconds = 0;
      if (!TryParseInt(teSleepDuration->text().trimmed().toStdString(), seconds) || seconds < 1 || seconds > 60000) {
        Warn("strcnwarnsleeprange");
        return std::nullopt;
      }
      return TXmlAttrs{{"SLEEPDURATION", std::to_string(seconds)}};
    }
    case 4: return TXmlAttrs{{"REPEATSTEP", std::to_string(cbRepeatStep->currentIndex() + 1)}};
    case 5: return TXmlAttrs{{"SETRELAY", TrueFalse(rbSetRelay->isChecked())}};
    case 6: {
      int loops = 0, speed = 0, priority = 0;
      // The count is checked only when a set number is chosen, and it must be at least 1. That
      // leaves 0 free to mean infinite.
      if (rbANETDLoopSet->isChecked() && !IntIn(teANETDLoopTimes->text(), 1, INT32_MAX, loops)) {
        Warn("strcnwarnloops");
        return std::nullopt;
      }
      if (!IntIn(teANETDSpeed->text(), 1, 10, speed)) {
        Warn("strcnwarnspeed");
        return std::nullopt;
      }
      if (!IntIn(teANETDPriority->text(), 1, 99, priority)) {
        Warn("strcnwarnpriority");
        return std::nullopt;
      }
      return TXmlAttrs{{"ANETDTEXT", teANETDText->text().toStdString()},
                       {"ANETDLOOPS", std::to_string(loops)},
                       {"ANETDSPEED", std::to_string(speed)},
                       {"ANETDMAXSECONDS", "-1"},
                       {"ANETDPAUSESECONDS", "-1"},
                       {"ANETDPRIORITY", std::to_string(priority)},
                       {"ANETDSPLITTING", "0"},
                       {"ANETDCOLOR", cbColor->currentText().toStdString()},
                       {"ANETDFONT", cbFont->currentText().toStdString()}};
    }
    case 7: {
      int duration = 0;
      if (rbecmodur->isChecked()) {
        long long v = 0;
        // Told apart from the range check so that each gets its own message: "abc" is not a
        // number, while "901" is one out of range. With the other two options the field is ignored
        // and 0 is sent.
        if (!TryParseInt(teecduration->text().trimmed().toStdString(), v)) {
          Warn("strcnwarnduration");
          return std::nullopt;
        }
        if (v < 1 || v > 900) {
          Warn("strcnwarndurationrange");
          return std::nullopt;
        }
        duration = int(v);
      }
      // Clearing the previous message is the one option that needs no text.
      if (!rbecmoclear->isChecked() && teectext->text().isEmpty()) {
        Warn("strcnwarntextmessage");
        return std::nullopt;
      }
      const int option = rbecmodur->isChecked() ? 0 : rbecmoleave->isChecked() ? 1 : 2;
      return TXmlAttrs{{"ECTEXT", teectext->text().toStdString()},
                       {"ECTONEALARM", TrueFalse(ckectonealarm->isChecked())},
                       {"ECCOLOR", cbecColor->currentText().toStdString()},
                       {"ECMESSAGEOPTION", std::to_string(option)},
                       {"ECDURATION", std::to_string(duration)}};
    }
    case 8: {
      int pause = 0, life = 0;
      if (testtext->text().isEmpty()) {
        Warn("strcnwsttext");
        return std::nullopt;
      }
      // A pause may be 0, but the display life checked next has to be at least 1.
      if (!IntIn(testpause->text(), 0, 99, pause)) {
        Warn("strcnwstpause");
        return std::nullopt;
      }
      if (!IntIn(testdisplaylife->text(), 1, 99, life)) {
        Warn("strcnwstdisplaylife");
        return std::nullopt;
      }
      // Row numbers are sent, matching how FillStep reads them back through IndexOr.
      return TXmlAttrs{{"STCOLOR", std::to_string(cbstcolor->currentIndex())},
                       {"STFONT", std::to_string(cbstfont->currentIndex())},
                       {"STSPEED", std::to_string(cbstspeed->currentIndex())},
                       {"STINMODE", std::to_string(cbstmode->currentIndex())},
                       {"STOUTMODE", std::to_string(cbstoutmode->currentIndex())},
                       {"STPAUSE", std::to_string(pause)},
                       {"STTEXT", testtext->text().toStdString()},
                       {"STDISPLAYLIFE", std::to_string(life)},
                       {"STWORDWRAP", TrueFalse(cbstwordwrap->currentIndex() == 0)}};
    }
    default: return TXmlAttrs{};
  }
}

// Reads the step again just before an edit is saved, so fields the operator left alone go out with
// the server's current values instead of those from when the dialog opened. Fields the operator
// changed keep the change.
void TfrmAddAction::RefillFromServer() {
  const char* command = postmode_ ? "GETPOSTNOTIFICATIONACTION" : "GETNOTIFICATIONACTION";
  const std::string reply = window_.Main().Services().sender->Send(
      BuildRequest("NOTIFICATION", command, TXmlAttrs{{"EVENTID", std::to_string(peventid_)}}));
  const TReplyReader reader(reply, "NOTIFICATION", command);
  // A step gone meanwhile is sent as shown: the server's refusal says so.
  const std::optional<TXmlElementView> step = reader.Item("ACTION");
  if (!step) return;
  // The commands offered follow the zone the operator chose, before the
  // command chosen from them is put back.
  // Zones are known by their keys: a colleague may have renamed the step's
  // zone or the one chosen, and handed its name to another.
  const bool ownZone = filled_.Changed(cbZone);
  // Must be taken now, because LoadZoneList clears the list and its keys during the refill.
  const QVariant chosenZone = cbZone->currentData();
  // Selects by key with signals blocked, so the command list is not rebuilt as a side effect. If
  // the key is no longer listed, findData returns -1 and no zone is selected.
  const auto chooseOwnZone = [&] {
    const QSignalBlocker block(cbZone);
    cbZone->setCurrentIndex(cbZone->findData(chosenZone));
  };
  filled_.RefillKeepingChanges([&] {
    LoadZoneList();
    FillStep(*step);
    // FillStep has just selected the step's stored zone and offered its commands. Switching back
    // to the operator's zone calls for a new command list, or a command chosen for that zone might
    // not be found in it.
    if (ownZone) {
      chooseOwnZone();
      UpdateSoundTypeList();
    }
  });
  // Put back by its name above, which may be another zone's now.
  if (ownZone) chooseOwnZone();
}

// Refreshes, checks, sends, and closes the dialog only at the end. The refresh comes first because
// it can change the selected command and thereby the page to read. After an invalid field or a
// server error the dialog stays open with its entries, so the operator can correct them and press
// OK again.
void TfrmAddAction::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = window_.Main().Services();
  if (!openadd_) RefillFromServer();
  const int code = SelectedCode();
  const std::optional<TXmlAttrs> page = PageAttrs(code);
  if (!page) return;
  TXmlAttrs params;
  if (openadd_)
    params.emplace_back("NAME", notificationname_.toStdString());
  else
    params.emplace_back("EVENTID", std::to_string(peventid_));
  params.emplace_back("ZONENAME", cbZone->currentText().toStdString());
  params.emplace_back("ZONEID", cbZone->currentData().toString().toStdString());
  params.emplace_back("COMMAND", std::to_string(code));
  params.emplace_back("POSTMODE", TrueFalse(postmode_));
  // The page's own parameters follow the ones shared by all commands.
  params.insert(params.end(), page->begin(), page->end());
  const char* command = openadd_ ? "ADDACTION" : "EDITACTION";
  const std::string reply = services.sender->Send(BuildRequest("NOTIFICATION", command, params));
  const TReplyReader reader(reply, "NOTIFICATION", command);
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return;
  }
  // After an edit both action lists, normal and post, are loaded again. The selected event id of
  // each is read before its reload and passed in with it.
  if (!openadd_) {
    for (bool post : {false, true})
      window_.LoadActionList(window_.SelectedName(), window_.SelectedEventId(post), post);
  }
  accept();
}
