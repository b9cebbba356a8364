/*
 * Builds the device manager's six SIP dialogs and sends what they collect to the server. Each
 * constructor lays out named controls and puts in the captions by those names; the four extension
 * dialogs fill themselves in FirstShow, while the two settings dialogs fill from gSettings in the
 * constructor. Frame11CustomAdvGlowButton1Click checks the fields in turn, stops at the first bad
 * one with a warning, and otherwise sends one request; the dialog is accepted when that succeeds.
 * AddSipDeviceDialogs at the end makes all six reachable by name.
 */
#include "ui/devicedialogs/sipdialogs.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globals.h"
#include "core/globalvars.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/devices/devicemanager.h"
#include "ui/schedules/schedulemodels.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"

namespace {

// The length goes along because a string_view need not end in a zero byte. Q and S are opposite
// UTF-8 conversions: requests and replies hold std::string, the controls hold QString, so an
// accented name survives the trip both ways.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }
const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// The stop of every running notification, as the server keeps it in a
// local extension's notification name.
constexpr const char* kStopNotifications = "-999STOP";

// The captions of a dialog's controls: each key of the table that names a
// child gets its text; "Caption" is the window title, and "EditCaption" the
// title in place of it when the dialog edits, so the title says the mode.
void ApplyTexts(TDeviceDialog& dialog, const TTextTable& table) {
  for (const auto& [key, english] : table) {
    const QString text = dialog.Text(key, english);
    if (key == "Caption") {
      dialog.setWindowTitle(text);
      continue;
    }
    // Caption has to be handled before EditCaption, since the later setWindowTitle wins. When
    // adding, EditCaption is passed over and the Add title stays.
    if (key == "EditCaption") {
      if (!dialog.openadd) dialog.setWindowTitle(text);
      continue;
    }
    // Keys of messages, such as strcnwsipextension, name no control: findChild gives null, the
    // casts below give null in turn, and the key is passed over. A misspelt control name is passed
    // over just as silently and leaves its control without a text.
    QWidget* w = dialog.findChild<QWidget*>(Q(key));
    if (auto* l = qobject_cast<QLabel*>(w))
      l->setText(text);
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      b->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w))
      g->setTitle(text);
  }
}

// The object name is what ApplyTexts searches for, so a captioned control's name must equal its
// key in the dialog's text table. The pointer comes back with its own type, so that a control can
// be made, named and assigned in one expression.
template <class T>
T* Named(T* w, const char* name) {
  w->setObjectName(QLatin1String(name));
  return w;
}
QLabel* Label(QWidget* parent, const char* name) { return Named(new QLabel(parent), name); }
// A maxLength of 0 leaves Qt's own limit. The limit also cuts text put in by setText, so a longer
// value from the server is shown shortened.
QLineEdit* Edit(QWidget* parent, const char* name, int maxLength = 0) {
  auto* e = Named(new QLineEdit(parent), name);
  if (maxLength > 0) e->setMaxLength(maxLength);
  return e;
}
// The validator stops typed letters and signs, but it accepts an empty field and does not hold
// back setText. Ten digits can also exceed an int (9999999999), so the range has to be checked
// before toInt is used.
QLineEdit* DigitsEdit(QWidget* parent, const char* name) {
  auto* e = Edit(parent, name, 10);
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  return e;
}

// Lends the device manager's own wording, so that the port and server warnings here read like the
// ones there. The key has to be in TfrmDeviceManager::Texts(), not in a table of this file.
QString DeviceManagerText(std::string_view key) {
  return TUiTexts("frmDeviceManager", TfrmDeviceManager::Texts()).Text(key);
}

// Puts the chosen file's path in the edit. Without a file dialog service, or when an empty path
// comes back, the edit keeps its text.
void BrowseSound(TDeviceDialog& dialog, QLineEdit* edit) {
  TFileDialogs* files = dialog.Services().files;
  if (!files) return;
  // The folder name is appended straight to gAppDir(), so that path has to end in a separator
  // already.
  const QString file =
      files->OpenFile(&dialog, {}, Q(gAppDir() + "sounds"), BothCaseFilter(FileDialogFilter(dialog.Text("strcnwav"))));
  if (!file.isEmpty()) edit->setText(file);
}

// A label and its control as one row of a grid.
void Row(QGridLayout* grid, QLabel* label, QWidget* control, QWidget* note = nullptr) {
  // Read once, before anything is added: the first addWidget enlarges the grid, and a second
  // rowCount() would put the control one row below its label.
  const int row = grid->rowCount();
  grid->addWidget(label, row, 0);
  grid->addWidget(control, row, 1);
  if (note) grid->addWidget(note, row, 2);
}

// ---- local SIP extension ----

const TTextTable kLocalTexts = {
    {"Caption", "Add Local SIP Extension"},
    {"EditCaption", "Edit Local SIP Extension"},
    {"lblSIPExtension", "SIP Extension:"},
    {"lblSIPPassword", "Extension Password:"},
    {"lblSIPLocalPort", "Local Port Number:"},
    {"lblSIPAuthName", "Authorization Name:"},
    {"lblSIPDisplayName", "Display Name:"},
    {"chkPlayConnectSoundFile", "Play Sound on Connect:"},
    {"lblConnectSoundFile", "Sound File:"},
    {"btnConnectSoundFileBrowse", "Browse..."},
    {"lblAmplification", "Page Amplification:"},
    {"lblAmplificationNote", "(-50 to 50)"},
    {"gbServer", "SIP Server Options"},
    {"rbDefault", "Connect to default SIP Server"},
    {"rbNewSIP", "Connect to different SIP Server"},
    {"lblSIPServerIP", "SIP Server IP/Host Name:"},
    {"lblSIPServerPort", "SIP Server Port:"},
    {"gbAnswerOption", "Answer Option"},
    {"rbaowait", "Answer and wait for user to dial a SIP code"},
    {"rbaopagezone", "Page zone:"},
    {"rbaostartemerg", "Launch emergency notification:"},
    {"rbaostopemerg", "Stop active notifications"},
    {"chkPageAnnounce", "Play page announce tone:"},
    {"btnPageAnnounceFile", "Browse..."},
    {"strcnwsipextension", "Please enter a SIP Extension"},
    {"strcnwentersipserver", "Please enter a SIP Server"},
    {"strcnwselectannounce", "Please select a page announce file"},
    {"strcnwamplification", "Invalid value for amplification"},
};

}  // namespace

// Puts two small arrow buttons beside an existing edit, which keeps its own parent and must live
// as long as this widget is used. A button is half the edit's height but at least 8 pixels: a
// height hint of 22 gives 11 high and 15 wide.
TUpDown::TUpDown(QLineEdit* edit, int min, int max, QWidget* parent)
    : QWidget(parent), edit_(edit), min_(min), max_(max), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  const int half = std::max(edit->sizeHint().height() / 2, 8);
  // Holding a button down repeats its click. NoFocus leaves the keyboard focus in the edit while
  // the mouse steps the value, and keeps two extra Tab stops out of the dialog.
  for (QToolButton* b : {up_, down_}) {
    b->setAutoRepeat(true);
    b->setFixedSize(half + 4, half);
    b->setFocusPolicy(Qt::NoFocus);
    v->addWidget(b);
  }
  up_->setArrowType(Qt::UpArrow);
  up_->setObjectName(QStringLiteral("btnUp"));
  up_->setAccessibleName(QStringLiteral("Up"));
  down_->setArrowType(Qt::DownArrow);
  down_->setObjectName(QStringLiteral("btnDown"));
  down_->setAccessibleName(QStringLiteral("Down"));
  connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
  edit_->installEventFilter(this);
}

// Text that is no number counts as 0, and the result is clamped after the step. With -50 to 50, 49
// up gives 50, 50 up stays 50, a lone minus sign up gives 1, and a typed 999 down gives 50. Typing
// itself is not clamped, so the dialog has to check the range again.
void TUpDown::Step(int delta) {
  bool ok = false;
  const long long now = edit_->text().trimmed().toLongLong(&ok);
  const long long next = std::clamp<long long>((ok ? now : 0) + delta, min_, max_);
  edit_->setText(QString::number(next));
}

bool TUpDown::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // The arrows are consumed even when the edit is read-only, so they do nothing there instead of
    // reaching another handler. Other keys go on to the edit unchanged.
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      if (edit_->isEnabled() && !edit_->isReadOnly()) Step(key == Qt::Key_Up ? 1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Loads both lists before the dialog is shown, because FillForEdit later selects the stored zone
// and notification from them. The order inside matters: the arguments first, since
// LoadNotificationList reads notificationname, then the controls, then their captions and enabled
// states, and adjustSize last, when the texts have given the controls their size.
TfrmAddLocalSIPExtension::TfrmAddLocalSIPExtension(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddLocalSIPExtension"), kLocalTexts, args) {
  oldextension = Arg("oldextension");
  notificationname = Arg("notificationname");
  QWidget* body = Body();
  auto* outer = new QVBoxLayout(body);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* account = new QGridLayout;
  teSIPExtension = Edit(body, "teSIPExtension", 50);
  teSIPPassword = Edit(body, "teSIPPassword", 50);
  teSIPPassword->setEchoMode(QLineEdit::Password);
  teSIPLocalPort = DigitsEdit(body, "teSIPLocalPort");
  teSIPAuthName = Edit(body, "teSIPAuthName", 50);
  teSIPDisplayName = Edit(body, "teSIPDisplayName", 50);
  Row(account, Label(body, "lblSIPExtension"), teSIPExtension);
  Row(account, Label(body, "lblSIPPassword"), teSIPPassword);
  Row(account, Label(body, "lblSIPLocalPort"), teSIPLocalPort);
  Row(account, Label(body, "lblSIPAuthName"), teSIPAuthName);
  Row(account, Label(body, "lblSIPDisplayName"), teSIPDisplayName);
  // Hidden carrier of the old extension: FillForEdit writes it, and the edit request reads it as
  // OldExtension.
  lblOldExtension = Label(body, "lblOldExtension");
  lblOldExtension->hide();

  chkPlayConnectSoundFile = Named(new QCheckBox(body), "chkPlayConnectSoundFile");
  account->addWidget(chkPlayConnectSoundFile, account->rowCount(), 0, 1, 2);
  auto* soundRow = new QHBoxLayout;
  teConnectSoundFile = Edit(body, "teConnectSoundFile");
  btnConnectSoundFileBrowse = Named(new QPushButton(body), "btnConnectSoundFileBrowse");
  // A push button in a QDialog is auto-default, so Enter in a field could press Browse instead of
  // the dialog's own button.
  btnConnectSoundFileBrowse->setAutoDefault(false);
  soundRow->addWidget(teConnectSoundFile, 1);
  soundRow->addWidget(btnConnectSoundFileBrowse);
  const int soundAt = account->rowCount();
  account->addWidget(Label(body, "lblConnectSoundFile"), soundAt, 0);
  account->addLayout(soundRow, soundAt, 1);
  teAmplification = Edit(body, "teAmplification", 4);
  teAmplification->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]*")), teAmplification));
  teAmplification->setText(QStringLiteral("0"));
  teAmplification->setMaximumWidth(60);
  udAmplification = Named(new TUpDown(teAmplification, -50, 50, body), "udAmplification");
  auto* ampRow = new QHBoxLayout;
  ampRow->setSpacing(0);
  ampRow->addWidget(teAmplification);
  ampRow->addWidget(udAmplification);
  ampRow->addSpacing(6);
  ampRow->addWidget(Label(body, "lblAmplificationNote"));
  ampRow->addStretch(1);
  const int ampAt = account->rowCount();
  account->addWidget(Label(body, "lblAmplification"), ampAt, 0);
  account->addLayout(ampRow, ampAt, 1);
  outer->addLayout(account);

  auto* gbServer = Named(new QGroupBox(body), "gbServer");
  auto* server = new QGridLayout(gbServer);
  rbDefault = Named(new QRadioButton(gbServer), "rbDefault");
  rbNewSIP = Named(new QRadioButton(gbServer), "rbNewSIP");
  rbDefault->setChecked(true);
  server->addWidget(rbDefault, 0, 0, 1, 2);
  server->addWidget(rbNewSIP, 1, 0, 1, 2);
  teSIPServerIP = Edit(gbServer, "teSIPServerIP", 100);
  teSIPServerPort = DigitsEdit(gbServer, "teSIPServerPort");
  Row(server, Label(gbServer, "lblSIPServerIP"), teSIPServerIP);
  Row(server, Label(gbServer, "lblSIPServerPort"), teSIPServerPort);
  outer->addWidget(gbServer);

  auto* gbAnswerOption = Named(new QGroupBox(body), "gbAnswerOption");
  auto* answer = new QGridLayout(gbAnswerOption);
  // Radio buttons with the same parent exclude each other in Qt, so the parent box is what keeps
  // these four apart from the two server choices.
  rbaowait = Named(new QRadioButton(gbAnswerOption), "rbaowait");
  rbaopagezone = Named(new QRadioButton(gbAnswerOption), "rbaopagezone");
  rbaostartemerg = Named(new QRadioButton(gbAnswerOption), "rbaostartemerg");
  rbaostopemerg = Named(new QRadioButton(gbAnswerOption), "rbaostopemerg");
  cbzone = Named(new QComboBox(gbAnswerOption), "cbzone");
  cbaoemerg = Named(new QComboBox(gbAnswerOption), "cbaoemerg");
  for (QComboBox* c : {cbzone, cbaoemerg}) {
    c->setMinimumContentsLength(24);
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  }
  rbaowait->setChecked(true);
  answer->addWidget(rbaowait, 0, 0, 1, 2);
  answer->addWidget(rbaopagezone, 1, 0);
  answer->addWidget(cbzone, 1, 1);
  answer->addWidget(rbaostartemerg, 2, 0);
  answer->addWidget(cbaoemerg, 2, 1);
  answer->addWidget(rbaostopemerg, 3, 0, 1, 2);
  chkPageAnnounce = Named(new QCheckBox(gbAnswerOption), "chkPageAnnounce");
  tePageAnnounceFile = Edit(gbAnswerOption, "tePageAnnounceFile");
  btnPageAnnounceFile = Named(new QPushButton(gbAnswerOption), "btnPageAnnounceFile");
  btnPageAnnounceFile->setAutoDefault(false);
  auto* announceRow = new QHBoxLayout;
  announceRow->addWidget(tePageAnnounceFile, 1);
  announceRow->addWidget(btnPageAnnounceFile);
  answer->addWidget(chkPageAnnounce, 4, 0);
  answer->addLayout(announceRow, 4, 1);
  outer->addWidget(gbAnswerOption);

  // One change fires toggled twice, for the button going off and for the one coming on.
  // UpdateAnswerOption reads the state afresh each time, so the second call leaves the right
  // result.
  for (QRadioButton* r : {rbaowait, rbaopagezone, rbaostartemerg, rbaostopemerg})
    connect(r, &QRadioButton::toggled, this, [this] { UpdateAnswerOption(); });
  connect(rbNewSIP, &QRadioButton::toggled, this, [this] { UpdateServer(); });
  connect(chkPageAnnounce, &QCheckBox::toggled, this, [this](bool on) {
    tePageAnnounceFile->setEnabled(on);
    btnPageAnnounceFile->setEnabled(on);
  });
  connect(btnConnectSoundFileBrowse, &QPushButton::clicked, this, [this] { BrowseSound(*this, teConnectSoundFile); });
  connect(btnPageAnnounceFile, &QPushButton::clicked, this, [this] { BrowseSound(*this, tePageAnnounceFile); });

  UpdateStrings();
  // The radio buttons got their first state before their signals were connected, and the page
  // announce box has not toggled at all, so the fields that depend on them are set by hand here.
  UpdateAnswerOption();
  UpdateServer();
  tePageAnnounceFile->setEnabled(false);
  btnPageAnnounceFile->setEnabled(false);
  LoadZoneList();
  LoadNotificationList();
  adjustSize();
}

void TfrmAddLocalSIPExtension::UpdateStrings() {
  ApplyTexts(*this, kLocalTexts);
  // Captioned by the choice before each, not by a label.
  NameAfter(*cbzone, *rbaopagezone);
  NameAfter(*cbaoemerg, *rbaostartemerg);
  NameAfter(*tePageAnnounceFile, *chkPageAnnounce);
}

// Enables just the list that belongs to the chosen answer. A disabled list keeps its selection,
// which is why a list is read for the request only when its radio button is checked.
void TfrmAddLocalSIPExtension::UpdateAnswerOption() {
  cbzone->setEnabled(rbaopagezone->isChecked());
  cbaoemerg->setEnabled(rbaostartemerg->isChecked());
}

void TfrmAddLocalSIPExtension::UpdateServer() {
  teSIPServerIP->setEnabled(rbNewSIP->isChecked());
  teSIPServerPort->setEnabled(rbNewSIP->isChecked());
}

void TfrmAddLocalSIPExtension::LoadZoneList() {
  const TReplyReader reader(Send(BuildRequest("ZONEMANAGER", "LISTZONES", std::nullopt)), "ZONEMANAGER", "LISTZONES");
  if (!reader.Matches() || reader.IsError()) return;
  const int before = cbzone->currentIndex();
  cbzone->clear();
  // The blank entry at index 0 stands for no zone, so the first zone of the reply has index 1. The
  // request takes the list's current text, hence an empty SIPZoneName when the blank is chosen.
  cbzone->addItem(QString());
  const auto list = ReadIdNameList(reader);
  // The reply matched but its names could not be read: the list is left with the blank alone and
  // the user is told, whereas LoadNotificationList gives up silently.
  if (!list) {
    Services().boxes->Warning(this, Text("strcnwzonecount"), View().MainTopLeft());
    cbzone->setCurrentIndex(0);
    return;
  }
  for (const auto& item : *list) cbzone->addItem(Q(item.second));
  const int zones = int(list->size());
  cbzone->setCurrentIndex(before >= 0 && before < zones - 1 ? before : 0);
}

// Clears the list before asking, so a failed or empty reply leaves no stale names. There is no
// blank entry as in the zone list: index 0 is a real notification.
void TfrmAddLocalSIPExtension::LoadNotificationList() {
  cbaoemerg->clear();
  const TReplyReader reader(Send(BuildRequest("NOTIFICATION", "LISTNOTIFICATIONS", std::nullopt)), "NOTIFICATION",
                            "LISTNOTIFICATIONS");
  if (!reader.Matches() || reader.IsError() || reader.Count().value_or(0) == 0) return;
  const auto list = ReadIdNameList(reader);
  if (!list) return;
  int selected = 0;
  for (const auto& item : *list) {
    // count() is the index the next item will get, so it is read before addItem. With the names
    // Fire, Storm and Drill and a notificationname of Storm, selected becomes 1. Two equal names
    // leave the later one selected, and no match selects the first entry.
    if (Q(item.second) == notificationname) selected = cbaoemerg->count();
    cbaoemerg->addItem(Q(item.second));
  }
  cbaoemerg->setCurrentIndex(cbaoemerg->count() ? selected : -1);
}

// Adding asks the server for a local port to suggest; editing loads the stored extension.
// RememberFilled comes after the fill, so that it sees the stored values and not blank fields.
void TfrmAddLocalSIPExtension::FirstShow() {
  PlaceBelowOwnerTop();
  if (openadd) {
    const TReplyReader reader(Send(BuildRequest("DEVICEMANAGER", "GETNEXTAVAILABLELOCALSIPPORT", std::nullopt)),
                              "DEVICEMANAGER", "GETNEXTAVAILABLELOCALSIPPORT");
    // The port is the first attribute of the reply's NOTIFICATION item. Without that item the
    // field stays blank and is refused later until a port is typed. An answer of 1 is replaced by
    // 5091 below, while one of 5093 is kept.
    if (const auto item = reader.Item("NOTIFICATION")) teSIPLocalPort->setText(Q(item->Attr(0)));
    // No local extension yet: the first one's usual port.
    if (teSIPLocalPort->text() == QLatin1String("1")) teSIPLocalPort->setText(QStringLiteral("5091"));
    return;
  }
  FillForEdit();
  RememberFilled();
}

// Runs at first show and is handed to RefillKeepingOwnChanges before an edit is sent, so it must
// give the right result over fields that are already filled.
void TfrmAddLocalSIPExtension::FillForEdit() {
  lblOldExtension->setText(oldextension);
  teSIPExtension->setText(oldextension);
  // The extension is the key of the request below and cannot be changed here, so OldExtension and
  // NewExtension of the edit request are the same.
  teSIPExtension->setEnabled(false);
  const auto item =
      ReadForEdit("DEVICEMANAGER", "GETLOCALSIPEXTENSION", TXmlAttrs{{"NAME", S(oldextension)}}, "CLIENT");
  if (!item) return;
  // The attributes are read by position. A reply with fewer of them gives empty texts for the
  // missing ones instead of reading past the end: with 12 attributes, at(12) and at(13) are empty.
  auto at = [&](std::size_t i) { return i < item->size() ? Q((*item)[i]) : QString(); };
  teSIPPassword->setText(at(2));
  teSIPLocalPort->setText(at(5));
  // The stored flag comes in two spellings, True in any case or -1; anything else, also a missing
  // attribute, clears the box.
  chkPlayConnectSoundFile->setChecked(at(7).compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 ||
                                      at(7) == QLatin1String("-1"));
  teConnectSoundFile->setText(at(8));
  teSIPAuthName->setText(at(9));
  teSIPDisplayName->setText(at(10));
  tePageAnnounceFile->setText(at(12));
  teAmplification->setText(at(13));
  // The tone has no flag of its own: a stored file name is the flag. The request keeps to this,
  // since a checked box without a file is refused and an unchecked one sends an empty name.
  chkPageAnnounce->setChecked(!at(12).isEmpty());
  tePageAnnounceFile->setEnabled(chkPageAnnounce->isChecked());
  btnPageAnnounceFile->setEnabled(chkPageAnnounce->isChecked());

  // Back to the plain answer first: with neither a zone nor a notification stored, this choice has
  // to stand, also when an earlier fill had chosen another.
  rbaowait->setChecked(true);
  int from = 0;
  const QString zone = at(6);
  if (!zone.isEmpty()) {
    rbaopagezone->setChecked(true);
    const int i = cbzone->findText(zone, Qt::MatchExactly);
    if (i >= 0) {
      cbzone->setCurrentIndex(i);
      from = i;
    }
  }
  // The notification is looked at after the zone and so wins: with both stored, one of the two
  // notification choices ends up checked.
  const QString notification = at(11);
  if (notification == QLatin1String(kStopNotifications)) {
    rbaostopemerg->setChecked(true);
  } else if (!notification.isEmpty()) {
    rbaostartemerg->setChecked(true);
    for (int i = std::min(from, cbaoemerg->count()); i < cbaoemerg->count(); ++i)
      if (cbaoemerg->itemText(i) == notification) {
        cbaoemerg->setCurrentIndex(i);
        break;
      }
  }
  UpdateAnswerOption();

  const QString server = at(3);
  // No stored server, or the same one as in gSettings, counts as the default choice. With a
  // default of sip1, a stored sip1 checks rbDefault, while sip2 checks rbNewSIP and shows its
  // port. Only the texts are compared, so a host name and its numeric address count as different
  // servers.
  if (!server.isEmpty() && S(server) != gSettings.SIPServerIP()) {
    rbNewSIP->setChecked(true);
    teSIPServerIP->setText(server);
    teSIPServerPort->setText(at(4));
  } else {
    rbDefault->setChecked(true);
    teSIPServerIP->clear();
    teSIPServerPort->setText(QStringLiteral("5060"));
  }
  UpdateServer();
}

void TfrmAddLocalSIPExtension::Frame11CustomAdvGlowButton1Click() {
  // An edit hands FillForEdit over to be run again before the checks, so the request is built from
  // the fields as they stand after that refill; on false nothing is sent.
  if (!openadd && !RefillKeepingOwnChanges([this] { FillForEdit(); })) return;
  // WholeNumberIn and IsPort look past surrounding spaces, but the request sends the text itself.
  // Without this step a port typed with a space before it would pass its check and go out with the
  // space.
  TrimFields({teAmplification, teSIPServerIP, teSIPServerPort, teSIPLocalPort});
  if (chkPageAnnounce->isChecked() && tePageAnnounceFile->text().isEmpty())
    return Warn(Text("strcnwselectannounce"), tePageAnnounceFile);
  const QString announce = chkPageAnnounce->isChecked() ? tePageAnnounceFile->text() : QString();
  if (teSIPExtension->text().isEmpty()) return Warn(Text("strcnwsipextension"), teSIPExtension);
  // At most one of zone and notification goes out filled; the other is empty. FillForEdit tells
  // the four answers apart by this: both empty means waiting, and -999STOP means stopping.
  const QString zone = rbaopagezone->isChecked() ? cbzone->currentText() : QString();
  QString notification;
  if (rbaostartemerg->isChecked())
    notification = cbaoemerg->currentText();
  else if (rbaostopemerg->isChecked())
    notification = QLatin1String(kStopNotifications);
  // The control's own range: the server has no use for more.
  if (!WholeNumberIn(teAmplification->text(), -50, 50)) return Warn(Text("strcnwamplification"), teAmplification);
  // The default server goes out with port 0; the port field is then neither checked nor sent.
  QString serverPort = QStringLiteral("0");
  if (rbNewSIP->isChecked()) {
    if (teSIPServerIP->text().isEmpty() || teSIPServerPort->text().isEmpty())
      return Warn(Text("strcnwentersipserver"), teSIPServerIP->text().isEmpty() ? teSIPServerIP : teSIPServerPort);
    // The device manager's words for its own server field: the agent
    // registers there, so a text that is no address nor host name (an IPv6
    // address, 999.1.1.1) would only fail at every registration.
    if (!IsAddressOrHostName(teSIPServerIP->text()))
      return Warn(DeviceManagerText("strcnwinvalidsipip"), teSIPServerIP);
    if (!IsPort(teSIPServerPort->text()))
      return Warn(DeviceManagerText("strcnwinvalidportrange"), teSIPServerPort);
    serverPort = teSIPServerPort->text();
  }
  if (!IsPort(teSIPLocalPort->text()))
    return Warn(DeviceManagerText("strcnwinvalidportrange"), teSIPLocalPort);

  // Adding names the extension once, while an edit sends the old and the new key. The remaining
  // attributes are the same for both requests, so they are appended in one place and cannot drift
  // apart.
  TXmlAttrs params;
  if (openadd)
    params.emplace_back("SIPExtension", S(teSIPExtension->text()));
  else
    params.insert(params.end(), {{"OldExtension", S(lblOldExtension->text())},
                                 {"NewExtension", S(teSIPExtension->text())}});
  params.insert(params.end(), {{"SIPPassword", S(teSIPPassword->text())},
                               {"UseDefaultServer", TrueFalse(rbDefault->isChecked())},
                               {"SIPServerIP", S(teSIPServerIP->text())},
                               {"SIPServerPort", S(serverPort)},
                               {"SIPLocalPort", S(teSIPLocalPort->text())},
                               {"SIPZoneName", S(zone)},
                               {"PLAYCONNECTSOUNDFILE", TrueFalse(chkPlayConnectSoundFile->isChecked())},
                               {"CONNECTSOUNDFILE", S(teConnectSoundFile->text())},
                               {"SIPAuthName", S(teSIPAuthName->text())},
                               {"SIPDisplayName", S(teSIPDisplayName->text())},
                               {"NotificationName", S(notification)},
                               {"PAGEANNOUNCEFILE", S(announce)},
                               {"Amplification", S(teAmplification->text())}});
  if (!SendChecked("DEVICEMANAGER", openadd ? "ADDLOCALSIPEXTENSION" : "EDITLOCALSIPEXTENSION", params)) return;
  accept();
}

// ---- allowed extension ----

namespace {
const TTextTable kAllowedTexts = {
    {"Caption", "Add Allowed Extension"},
    {"lblExtension", "Extension:"},
    {"strcnwentersipextension", "Please enter a SIP Extension"},
    {"strcnweditallowed", "Edit Allowed Extension"},
};
}  // namespace

TAddAllowedExtension::TAddAllowedExtension(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("AddAllowedExtension"), kAllowedTexts, args) {
  oldextension = Arg("oldextension");
  auto* grid = new QGridLayout(Body());
  grid->setContentsMargins(0, 0, 0, 0);
  teExtension = Edit(Body(), "teExtension", 50);
  Row(grid, Label(Body(), "lblExtension"), teExtension);
  UpdateStrings();
  adjustSize();
}

void TAddAllowedExtension::UpdateStrings() {
  ApplyTexts(*this, kAllowedTexts);
  // ApplyTexts has just set the Add title, and this table has no EditCaption, so the Edit title
  // has to be set after it.
  if (!openadd) setWindowTitle(Text("strcnweditallowed"));
}

void TAddAllowedExtension::FirstShow() {
  PlaceBelowOwnerTop();
  if (!openadd) teExtension->setText(oldextension);
}

// Works on the extension alone: no stored row is fetched for this dialog, so no refill comes first
// as in the other extension dialogs.
void TAddAllowedExtension::Frame11CustomAdvGlowButton1Click() {
  const QString extension = teExtension->text();
  if (extension.isEmpty()) return Warn(Text("strcnwentersipextension"), teExtension);
  // The server takes an unchanged number for a duplicate of itself.
  if (!openadd && extension == oldextension) return accept();
  const bool sent = openadd ? SendChecked("DEVICEMANAGER", "ADDALLOWEDSIPEXTENSION",
                                          TXmlAttrs{{"SIPExtension", S(extension)}})
                            : SendChecked("DEVICEMANAGER", "EDITALLOWEDSIPEXTENSION",
                                          TXmlAttrs{{"OldExtension", S(oldextension)},
                                                    {"NewExtension", S(extension)}});
  if (sent) accept();
}

// ---- destination ----

namespace {
const TTextTable kDestTexts = {
    {"Caption", "Add Extension"},
    {"EditCaption", "Edit Extension"},
    {"lblExtension", "Extension:"},
    {"lblExtName", "Name:"},
    {"strcnwextensionname", "Please enter a name for the extension"},
};
}  // namespace

TfrmAddDestExt::TfrmAddDestExt(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddDestExt"), kDestTexts, args) {
  oldextension = Arg("oldextension");
  oldname = Arg("oldname");
  auto* grid = new QGridLayout(Body());
  grid->setContentsMargins(0, 0, 0, 0);
  teExtension = Edit(Body(), "teExtension", 50);
  teExtName = Edit(Body(), "teExtName", 50);
  Row(grid, Label(Body(), "lblExtension"), teExtension);
  Row(grid, Label(Body(), "lblExtName"), teExtName);
  UpdateStrings();
  adjustSize();
}

void TfrmAddDestExt::UpdateStrings() { ApplyTexts(*this, kDestTexts); }

void TfrmAddDestExt::FirstShow() {
  PlaceAtButton("btnSIPDestAdd", openadd ? "btnSIPDestAdd" : "btnSIPDestEdit");
  if (openadd) return;
  FillForEdit();
  RememberFilled();
}

// Takes the extension from the arguments and fetches the name, which is the attribute at position
// 1. A shorter item, or none, leaves oldname and the name field alone.
void TfrmAddDestExt::FillForEdit() {
  teExtension->setText(oldextension);
  const auto item =
      ReadForEdit("DEVICEMANAGER", "GETSIPDESTEXTENSION", TXmlAttrs{{"NAME", S(oldextension)}}, "CLIENT");
  if (item && item->size() > 1) {
    // The name as stored names the destination's zone, which the edit renames.
    oldname = Q((*item)[1]);
    teExtName->setText(oldname);
  }
}

void TfrmAddDestExt::Frame11CustomAdvGlowButton1Click() {
  // The refill can replace oldname, so it must run before the request is built: if the stored name
  // has changed from Lobby to Desk meanwhile, OLDNAME has to be Desk for the edit to name the
  // right zone.
  if (!openadd && !RefillKeepingOwnChanges([this] { FillForEdit(); })) return;
  if (teExtension->text().isEmpty()) return Warn(Text("strcnwentersipextension"), teExtension);
  if (teExtName->text().isEmpty()) return Warn(Text("strcnwextensionname"), teExtName);
  // Here the extension itself may change, unlike in the local and sending dialogs, which disable
  // that field when editing. OLDEXTENSION therefore names the row and NEWEXTENSION carries what
  // was typed.
  const bool sent = openadd ? SendChecked("DEVICEMANAGER", "ADDSIPDESTEXTENSION",
                                          TXmlAttrs{{"SIPEXTENSION", S(teExtension->text())},
                                                    {"EXTNAME", S(teExtName->text())}})
                            : SendChecked("DEVICEMANAGER", "EDITSIPDESTEXTENSION",
                                          TXmlAttrs{{"OLDEXTENSION", S(oldextension)},
                                                    {"NEWEXTENSION", S(teExtension->text())},
                                                    {"OLDNAME", S(oldname)},
                                                    {"EXTNAME", S(teExtName->text())}});
  if (sent) accept();
}

// ---- client-line (sending) extension ----

namespace {
const TTextTable kTHSIPTexts = {
    {"Caption", "Add SIP Extension"},
    {"EditCaption", "Edit SIP Extension"},
    {"lblSIPExtension", "SIP User ID/Extension:"},
    {"lblSIPAuthName", "Authorization Name:"},
    {"lblSIPDisplayName", "Display Name:"},
    {"lblSIPPassword", "Extension Password:"},
    {"lblSIPLocalPort", "Local Port Number:"},
    {"strcnwentersipextension", "Please enter a SIP Extension"},
};
}  // namespace

TfrmAddTHSIPExtension::TfrmAddTHSIPExtension(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddTHSIPExtension"), kTHSIPTexts, args) {
  extension = Arg("extension");
  auto* grid = new QGridLayout(Body());
  grid->setContentsMargins(0, 0, 0, 0);
  teSIPExtension = Edit(Body(), "teSIPExtension", 50);
  teSIPAuthName = Edit(Body(), "teSIPAuthName", 50);
  teSIPDisplayName = Edit(Body(), "teSIPDisplayName", 50);
  teSIPPassword = Edit(Body(), "teSIPPassword", 50);
  teSIPPassword->setEchoMode(QLineEdit::Password);
  // This port field takes free text with just a length limit, so the later IsPort check is what
  // keeps letters out of the request.
  teSIPLocalPort = Edit(Body(), "teSIPLocalPort", 10);
  Row(grid, Label(Body(), "lblSIPExtension"), teSIPExtension);
  Row(grid, Label(Body(), "lblSIPAuthName"), teSIPAuthName);
  Row(grid, Label(Body(), "lblSIPDisplayName"), teSIPDisplayName);
  Row(grid, Label(Body(), "lblSIPPassword"), teSIPPassword);
  Row(grid, Label(Body(), "lblSIPLocalPort"), teSIPLocalPort);
  UpdateStrings();
  adjustSize();
}

void TfrmAddTHSIPExtension::UpdateStrings() { ApplyTexts(*this, kTHSIPTexts); }

// Follows the local extension's course: a new one gets a port suggested, an existing one is filled
// and then remembered. The suggestion comes from a command of its own, and 6101 takes the place of
// an answer of 1.
void TfrmAddTHSIPExtension::FirstShow() {
  PlaceAtButton("btnTHSIPAdd", "btnTHSIPAdd");
  if (openadd) {
    const TReplyReader reader(Send(BuildRequest("DEVICEMANAGER", "GETNEXTAVAILABLETHSIPPORT", std::nullopt)),
                              "DEVICEMANAGER", "GETNEXTAVAILABLETHSIPPORT");
    if (const auto item = reader.Item("NOTIFICATION")) teSIPLocalPort->setText(Q(item->Attr(0)));
    // No sending extension yet: the first one's usual port.
    if (teSIPLocalPort->text() == QLatin1String("1")) teSIPLocalPort->setText(QStringLiteral("6101"));
    return;
  }
  FillForEdit();
  RememberFilled();
}

void TfrmAddTHSIPExtension::FillForEdit() {
  // Set before the request, which takes its NAME from this field. The field is then disabled, so
  // both keys of the edit request hold the same extension.
  teSIPExtension->setText(extension);
  teSIPExtension->setEnabled(false);
  const auto item = ReadForEdit("DEVICEMANAGER", "GETTHSIPEXTENSION", TXmlAttrs{{"NAME", S(teSIPExtension->text())}},
                                "SIPEXTENSION");
  if (!item) return;
  // The positions differ from those of a local extension: here 1 is the password, 2 the port, 3
  // the authorization name and 4 the display name. The two fills cannot share one mapping.
  auto at = [&](std::size_t i) { return i < item->size() ? Q((*item)[i]) : QString(); };
  teSIPPassword->setText(at(1));
  teSIPLocalPort->setText(at(2));
  teSIPAuthName->setText(at(3));
  teSIPDisplayName->setText(at(4));
}

void TfrmAddTHSIPExtension::Frame11CustomAdvGlowButton1Click() {
  if (!openadd && !RefillKeepingOwnChanges([this] { FillForEdit(); })) return;
  TrimFields({teSIPLocalPort});
  if (teSIPExtension->text().isEmpty()) return Warn(Text("strcnwentersipextension"), teSIPExtension);
  // As for an answering extension: the extension binds this port.
  if (!IsPort(teSIPLocalPort->text()))
    return Warn(DeviceManagerText("strcnwinvalidportrange"), teSIPLocalPort);
  // The edit request spells the authorization name SIPAuthorizationName, the add request
  // SIPAuthName, so the two lists cannot simply be merged.
  const bool sent = openadd ? SendChecked("DEVICEMANAGER", "ADDTHSIPEXTENSION",
                                          TXmlAttrs{{"SIPExtension", S(teSIPExtension->text())},
                                                    {"SIPPassword", S(teSIPPassword->text())},
                                                    {"SIPLocalPort", S(teSIPLocalPort->text())},
                                                    {"SIPAuthName", S(teSIPAuthName->text())},
                                                    {"SIPDisplayName", S(teSIPDisplayName->text())}})
                            : SendChecked("DEVICEMANAGER", "EDITTHSIPEXTENSION",
                                          TXmlAttrs{{"OldExtension", S(extension)},
                                                    {"NewExtension", S(teSIPExtension->text())},
                                                    {"SIPPassword", S(teSIPPassword->text())},
                                                    {"SIPLocalPort", S(teSIPLocalPort->text())},
                                                    {"SIPAuthorizationName", S(teSIPAuthName->text())},
                                                    {"SIPDisplayName", S(teSIPDisplayName->text())}});
  if (sent) accept();
}

// ---- advanced settings of the answering side ----

namespace {
const TTextTable kSIPAdvancedTexts = {
    {"Caption", "Advanced SIP Settings"},
    {"gbPCClient", "PC Client Options"},
    {"rbPCUseRTP", "Use RTP (Best Choice, Requires TollHarbinger 4 or later client)"},
    {"lblPCRTPPort", "RTP Port:"},
    {"rbPCUseUDP", "Use UDP"},
    {"lblPCUDPPort", "UDP Port:"},
    {"gbBarix", "Barix Options"},
    {"rbBarixUseUDP", "Use UDP (Convert to MP3)"},
    {"lblBarixUDPPort", "UDP Port:"},
    {"rbBarixUseRTP", "Forward RTP Packets"},
    {"lblBarixRTPPort", "RTP Port:"},
    {"rbBarixUsePCM", "Convert to PCM (Use UDP)"},
    {"lblBarixPCMPort", "UDP Port:"},
    {"lblSIPCodeTimeout", "SIP Code Timeout:"},
    {"lblSIPCodeTimeoutNote", "(15-600 seconds; 0=disabled)"},
    {"lblSIPPageTimeout", "SIP Page Timeout:"},
    {"lblSIPPageTimeoutNote", "(15-6000 seconds; 0=disabled)"},
    {"strcninvalidrtpport", "Invalid PC Client RTP Port"},
    {"strcninvalidrtpportrange", "PC Client RTP Port should be between 1 and 65535"},
    {"strcninvalidudpport", "Invalid PC Client UDP Port"},
    {"strcninvalidudpportrange", "PC Client UDP Port should be between 1 and 65535"},
    {"strcninvalidbarixrtpport", "Invalid Barix RTP Port"},
    {"strcninvalidbarixrtpportrange", "Barix RTP Port should be between 1 and 65535"},
    {"strcninvalidbarixudpport", "Invalid Barix UDP Port"},
    {"strcninvalidbarixudpportrange", "Barix UDP Port should be between 1 and 65535"},
    {"strcninvalidbarixpcmport", "Invalid Barix PCM UDP Port"},
    {"strcninvalidbarixpcmportrange", "PCM UDP Port should be between 1 and 65535"},
    {"strcninvalidpagetimeout", "Invalid SIP Page Timeout"},
    {"strcninvalidcodetimeout", "Invalid SIP Code Timeout"},
};

// A radio with its port edit on one row.
QLineEdit* RadioRow(QGridLayout* grid, QRadioButton* radio, QLabel* label, const char* edit) {
  // Radio button, label and edit share one row, read before the first of them enlarges the grid.
  // The edit gets the radio button's parent, so it lies in the same group box.
  const int row = grid->rowCount();
  auto* e = DigitsEdit(radio->parentWidget(), edit);
  e->setMaximumWidth(80);
  grid->addWidget(radio, row, 0);
  grid->addWidget(label, row, 1);
  grid->addWidget(e, row, 2);
  return e;
}
}  // namespace

// Fills from gSettings instead of a server request, and does so in the constructor, because every
// field has to hold its opening value before opened_.Remember records them.
TfrmSIPAdvancedSettings::TfrmSIPAdvancedSettings(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmSIPAdvancedSettings"), kSIPAdvancedTexts, args) {
  auto* outer = new QVBoxLayout(Body());
  outer->setContentsMargins(0, 0, 0, 0);
  auto* gbPC = Named(new QGroupBox(Body()), "gbPCClient");
  auto* pc = new QGridLayout(gbPC);
  rbPCUseRTP = Named(new QRadioButton(gbPC), "rbPCUseRTP");
  rbPCUseUDP = Named(new QRadioButton(gbPC), "rbPCUseUDP");
  tePCRTPPort = RadioRow(pc, rbPCUseRTP, Label(gbPC, "lblPCRTPPort"), "tePCRTPPort");
  tePCUDPPort = RadioRow(pc, rbPCUseUDP, Label(gbPC, "lblPCUDPPort"), "tePCUDPPort");
  outer->addWidget(gbPC);
  auto* gbBarix = Named(new QGroupBox(Body()), "gbBarix");
  auto* barix = new QGridLayout(gbBarix);
  rbBarixUseUDP = Named(new QRadioButton(gbBarix), "rbBarixUseUDP");
  rbBarixUseRTP = Named(new QRadioButton(gbBarix), "rbBarixUseRTP");
  rbBarixUsePCM = Named(new QRadioButton(gbBarix), "rbBarixUsePCM");
  teBarixUDPPort = RadioRow(barix, rbBarixUseUDP, Label(gbBarix, "lblBarixUDPPort"), "teBarixUDPPort");
  teBarixRTPPort = RadioRow(barix, rbBarixUseRTP, Label(gbBarix, "lblBarixRTPPort"), "teBarixRTPPort");
  teBarixSIPPCMPort = RadioRow(barix, rbBarixUsePCM, Label(gbBarix, "lblBarixPCMPort"), "teBarixSIPPCMPort");
  outer->addWidget(gbBarix);
  // One exclusive group: one Tab stop, the arrows choose, and a screen
  // reader hears radio buttons. A stored format the dialog does not know
  // leaves all three unchosen until the operator picks one.
  auto* barixGroup = new QButtonGroup(this);
  for (QRadioButton* r : {rbBarixUseUDP, rbBarixUseRTP, rbBarixUsePCM}) barixGroup->addButton(r);
  auto* timeouts = new QGridLayout;
  teSIPCodeTimeout = DigitsEdit(Body(), "teSIPCodeTimeout");
  teSIPPageTimeout = DigitsEdit(Body(), "teSIPPageTimeout");
  teSIPCodeTimeout->setMaximumWidth(80);
  teSIPPageTimeout->setMaximumWidth(80);
  Row(timeouts, Label(Body(), "lblSIPCodeTimeout"), teSIPCodeTimeout, Label(Body(), "lblSIPCodeTimeoutNote"));
  Row(timeouts, Label(Body(), "lblSIPPageTimeout"), teSIPPageTimeout, Label(Body(), "lblSIPPageTimeoutNote"));
  outer->addLayout(timeouts);

  const TServerSettings::Values s = gSettings.Snapshot();
  (s.SIPPCUseRTP ? rbPCUseRTP : rbPCUseUDP)->setChecked(true);
  // 0 is UDP, 1 is RTP and 2 is PCM. The range is tested first because the inner choice ends in
  // UDP for anything else: a stored 3 would be shown as UDP.
  if (s.SIPBarixFormat >= 0 && s.SIPBarixFormat <= 2)
    (s.SIPBarixFormat == 1 ? rbBarixUseRTP : s.SIPBarixFormat == 2 ? rbBarixUsePCM : rbBarixUseUDP)->setChecked(true);
  auto* pcGroup = new QButtonGroup(this);
  pcGroup->addButton(rbPCUseRTP);
  pcGroup->addButton(rbPCUseUDP);
  TabStopOnChosen(*pcGroup);
  TabStopOnChosen(*barixGroup);
  tePCRTPPort->setText(QString::number(s.SIPPCRTPPort));
  tePCUDPPort->setText(QString::number(s.SIPPCUDPPort));
  teBarixUDPPort->setText(QString::number(s.SIPBarixUDPPort));
  teBarixRTPPort->setText(QString::number(s.SIPBarixRTPPort));
  teBarixSIPPCMPort->setText(QString::number(s.SIPBarixPCMPort));
  teSIPCodeTimeout->setText(QString::number(s.SIPCodeTimeout));
  teSIPPageTimeout->setText(QString::number(s.SIPPageTimeout));
  // The opening values must be complete here. Recorded any earlier, the filled-in values would
  // count as the operator's changes and would be written over newer settings.
  opened_.Remember(*Body());
  UpdateStrings();
  adjustSize();
  PlaceBelowOwnerTop();
}

void TfrmSIPAdvancedSettings::UpdateStrings() { ApplyTexts(*this, kSIPAdvancedTexts); }

void TfrmSIPAdvancedSettings::Frame11CustomAdvGlowButton1Click() {
  TrimFields({tePCRTPPort, tePCUDPPort, teBarixRTPPort, teBarixUDPPort, teBarixSIPPCMPort, teSIPPageTimeout,
              teSIPCodeTimeout});
  // A port's text: no number gives the first warning, out of range the second.
  auto port = [this](QLineEdit* edit, const char* notNumber, const char* range) {
    // An empty field gives the first warning, 70000 the second, and 5004 none. The return value is
    // that of IsPort alone, so true means that no warning was given.
    if (!WholeNumber(edit->text())) Warn(Text(notNumber), edit);
    else if (!IsPort(edit->text())) Warn(Text(range), edit);
    return IsPort(edit->text());
  };
  const bool pcRTP = rbPCUseRTP->isChecked();
  // The PC client port is checked just for the chosen transport; the other one is not saved below
  // either.
  if (pcRTP ? !port(tePCRTPPort, "strcninvalidrtpport", "strcninvalidrtpportrange")
            : !port(tePCUDPPort, "strcninvalidudpport", "strcninvalidudpportrange"))
    return;
  const bool barixRTP = rbBarixUseRTP->isChecked();
  if (barixRTP ? !port(teBarixRTPPort, "strcninvalidbarixrtpport", "strcninvalidbarixrtpportrange")
               : !port(teBarixUDPPort, "strcninvalidbarixudpport", "strcninvalidbarixudpportrange"))
    return;
  const bool pcm = rbBarixUsePCM->isChecked();
  if (pcm && !port(teBarixSIPPCMPort, "strcninvalidbarixpcmport", "strcninvalidbarixpcmportrange")) return;
  // Every field is checked before any setting changes.
  const std::optional<long long> page = WholeNumber(teSIPPageTimeout->text());
  // 0 switches the timeout off and is allowed apart from the range: 0, 15 and 6000 pass, 14 and
  // 6001 do not. The optional is tested before it is read, since reading an empty one is
  // undefined.
  if (!page || !(*page == 0 || (*page >= 15 && *page <= 6000)))
    return Warn(Text("strcninvalidpagetimeout"), teSIPPageTimeout);
  const std::optional<long long> code = WholeNumber(teSIPCodeTimeout->text());
  if (!code || !(*code == 0 || (*code >= 15 && *code <= 600)))
    return Warn(Text("strcninvalidcodetimeout"), teSIPCodeTimeout);

  // Only what this operator changed is set: a value left alone stays as the
  // server holds it now, which a console may have changed meanwhile.
  gSettings.Update([&](TServerSettings::Values& v) {
    if (opened_.AnyChanged({rbPCUseRTP, rbPCUseUDP})) v.SIPPCUseRTP = pcRTP;
    // A port is written only if its transport is chosen and its text has changed. toInt cannot
    // fail here, as the chosen port has passed the check for 1 to 65535 above.
    if (pcRTP && opened_.Changed(tePCRTPPort)) v.SIPPCRTPPort = tePCRTPPort->text().toInt();
    if (!pcRTP && opened_.Changed(tePCUDPPort)) v.SIPPCUDPPort = tePCUDPPort->text().toInt();
    // With a stored format unknown to the dialog and no button picked, the group is unchanged, and
    // the stored number survives instead of turning into 0.
    if (opened_.AnyChanged({rbBarixUseUDP, rbBarixUseRTP, rbBarixUsePCM}))
      v.SIPBarixFormat = barixRTP ? 1 : pcm ? 2 : 0;
    if (barixRTP && opened_.Changed(teBarixRTPPort)) v.SIPBarixRTPPort = teBarixRTPPort->text().toInt();
    if (pcm && opened_.Changed(teBarixSIPPCMPort)) v.SIPBarixPCMPort = teBarixSIPPCMPort->text().toInt();
    if (!barixRTP && !pcm && opened_.Changed(teBarixUDPPort)) v.SIPBarixUDPPort = teBarixUDPPort->text().toInt();
    if (opened_.Changed(teSIPPageTimeout)) v.SIPPageTimeout = int(*page);
    if (opened_.Changed(teSIPCodeTimeout)) v.SIPCodeTimeout = int(*code);
  });
  // Taken after the update, so the request carries the operator's changes together with the
  // present values of everything else: the command sends all nine settings, not just the changed
  // ones.
  const TServerSettings::Values s = gSettings.Snapshot();
  const char* format = s.SIPBarixFormat == 1 ? "ULAW" : s.SIPBarixFormat == 2 ? "PCM" : "MP3";
  if (!SendChecked("DEVICEMANAGER", "UPDATESIPADVANCEDSETTINGS",
                   TXmlAttrs{{"SIPPCUSERTP", TrueFalse(s.SIPPCUseRTP)},
                             {"SIPPCRTPPORT", std::to_string(s.SIPPCRTPPort)},
                             {"SIPPCUDPPORT", std::to_string(s.SIPPCUDPPort)},
                             {"SIPBARIXFORMAT", format},
                             {"SIPBARIXRTPPORT", std::to_string(s.SIPBarixRTPPort)},
                             {"SIPBARIXUDPPORT", std::to_string(s.SIPBarixUDPPort)},
                             {"SIPBARIXPCMPORT", std::to_string(s.SIPBarixPCMPort)},
                             {"SIPPageTimeout", std::to_string(s.SIPPageTimeout)},
                             {"SIPCodeTimeout", std::to_string(s.SIPCodeTimeout)}}))
    return;
  accept();
}

// ---- advanced settings of the calling side ----

namespace {
const TTextTable kAdvancedSIPTexts = {
    {"Caption", "Advanced SIP Settings"},
    {"lblPreDelay", "Delay Before Playing WAV file (in milliseconds):"},
    {"lblPreDelayNote", "(0-10000)"},
    {"lblPostDelay", "Delay Before Hanging Up (in milliseconds):"},
    {"lblPostDelayNote", "(0-10000)"},
    {"lblPacketLength", "Packet Length (milliseconds)"},
    {"lblPacketLengthNote", "(20-100), 60 recommended for 3CX"},
    {"lblrtpstartingport", "Starting RTP Port:"},
    {"lblrtpstartingportNote", "(20-65535), 16412 Default"},
    {"lblregistrationinterval", "Registration Interval (seconds):"},
    {"lblregistrationintervalNote", "(30-7200), 1200 default"},
    {"lblkeepaliveinterval", "NAT Keep-Alive (seconds):"},
    {"lblkeepaliveintervalNote", "(0-3600; 0=off), 25 default"},
    {"lblSIPDestOutboundProxy", "Route:"},
    {"chkSendRTCP", "Send RTCP"},
    {"chkSendDTMFInBand", "Send DTMF In-Band"},
    {"chkEarlyMedia", "Use Early Media (Alcatel/SIP systems with early media) "},
    {"chkUseCompactHeaders", "Use Compact SIP Headers (Jive)"},
    {"strcnwinvaliddelay", "Warning: Invalid delay value.  Must be a number from 0 to 10000"},
    {"strcnwinvalidpacketlength", "Warning: Invalid packet length.  Must be a number from 20 to 100"},
    {"strcnwinvalidreginterval", "Invalid registration interval"},
    {"strcnwinvalidkeepalive", "Invalid keep-alive interval.  Must be a number from 0 to 3600"},
    {"strcnwinvalidstartingport", "Invalid starting RTP Port"},
    {"strcnwstartingportrange", "Port should be between 20 and 65535"},
};
// Two flags of this dialog's request go out as -1 or 0, while SIPSENDRTCP in the same request goes
// out as True or False, so TrueFalse cannot stand in here.
const char* MinusOneZero(bool b) { return b ? "-1" : "0"; }
}  // namespace

TfrmAdvancedSIP::TfrmAdvancedSIP(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAdvancedSIP"), kAdvancedSIPTexts, args) {
  auto* outer = new QVBoxLayout(Body());
  outer->setContentsMargins(0, 0, 0, 0);
  auto* grid = new QGridLayout;
  // Label, edit and note take columns 0, 1 and 2 of one row. The names tie label and note to their
  // entries in kAdvancedSIPTexts, and the edit is returned for the member that keeps it.
  auto numberRow = [&](const char* label, const char* edit, const char* note) {
    auto* e = DigitsEdit(Body(), edit);
    e->setMaximumWidth(80);
    Row(grid, Label(Body(), label), e, Label(Body(), note));
    return e;
  };
  tePreDelay = numberRow("lblPreDelay", "tePreDelay", "lblPreDelayNote");
  tePostDelay = numberRow("lblPostDelay", "tePostDelay", "lblPostDelayNote");
  tePacketLength = numberRow("lblPacketLength", "tePacketLength", "lblPacketLengthNote");
  telrtpstartingport = numberRow("lblrtpstartingport", "telrtpstartingport", "lblrtpstartingportNote");
  teregistrationinterval =
      numberRow("lblregistrationinterval", "teregistrationinterval", "lblregistrationintervalNote");
  tekeepaliveinterval = numberRow("lblkeepaliveinterval", "tekeepaliveinterval", "lblkeepaliveintervalNote");
  teSIPDestOutboundProxy = Edit(Body(), "teSIPDestOutboundProxy", 255);
  const int proxyAt = grid->rowCount();
  grid->addWidget(Label(Body(), "lblSIPDestOutboundProxy"), proxyAt, 0);
  grid->addWidget(teSIPDestOutboundProxy, proxyAt, 1, 1, 2);
  outer->addLayout(grid);
  chkSendRTCP = Named(new QCheckBox(Body()), "chkSendRTCP");
  chkSendDTMFInBand = Named(new QCheckBox(Body()), "chkSendDTMFInBand");
  chkEarlyMedia = Named(new QCheckBox(Body()), "chkEarlyMedia");
  chkUseCompactHeaders = Named(new QCheckBox(Body()), "chkUseCompactHeaders");
  for (QCheckBox* c : {chkSendRTCP, chkSendDTMFInBand, chkEarlyMedia, chkUseCompactHeaders}) outer->addWidget(c);

  const TServerSettings::Values s = gSettings.Snapshot();
  tePreDelay->setText(QString::number(s.SIPPREDELAY));
  tePostDelay->setText(QString::number(s.SIPPOSTDELAY));
  tePacketLength->setText(QString::number(s.SIPPACKETSIZE));
  telrtpstartingport->setText(QString::number(s.StartingRTPPort));
  teregistrationinterval->setText(QString::number(s.SIPDestRegInterval));
  tekeepaliveinterval->setText(QString::number(s.SIPKeepAliveInterval));
  teSIPDestOutboundProxy->setText(Q(s.SIPDestOutboundProxy));
  chkSendRTCP->setChecked(s.SIPSendRTCP);
  chkSendDTMFInBand->setChecked(s.SIPDTMFFORMAT == 1);
  chkEarlyMedia->setChecked(s.UseEarlyMedia);
  chkUseCompactHeaders->setChecked(s.SIPDestUseCompactHeaders);
  opened_.Remember(*Body());
  UpdateStrings();
  adjustSize();
  PlaceCentred();
}

void TfrmAdvancedSIP::UpdateStrings() { ApplyTexts(*this, kAdvancedSIPTexts); }

// Works in three steps: check every number, update gSettings, send the result. A failed check
// returns before the update, so a form that is only partly valid changes nothing.
void TfrmAdvancedSIP::Frame11CustomAdvGlowButton1Click() {
  TrimFields({tePreDelay, tePostDelay, tePacketLength, teregistrationinterval, tekeepaliveinterval,
              telrtpstartingport});
  // Both ends count: 0 and 10000 pass, 10001 and an empty field do not. The two delays share one
  // warning text, so the field handed to Warn is what tells them apart.
  if (!WholeNumberIn(tePreDelay->text(), 0, 10000)) return Warn(Text("strcnwinvaliddelay"), tePreDelay);
  if (!WholeNumberIn(tePostDelay->text(), 0, 10000)) return Warn(Text("strcnwinvaliddelay"), tePostDelay);
  if (!WholeNumberIn(tePacketLength->text(), 20, 100)) return Warn(Text("strcnwinvalidpacketlength"), tePacketLength);
  if (!WholeNumberIn(teregistrationinterval->text(), 30, 7200))
    return Warn(Text("strcnwinvalidreginterval"), teregistrationinterval);
  if (!WholeNumberIn(tekeepaliveinterval->text(), 0, 3600)) return Warn(Text("strcnwinvalidkeepalive"), tekeepaliveinterval);
  // One field has two warnings: an empty text is no number, while 10 is a number outside 20 to
  // 65535. The lower end is 20 and not 1, so IsPort would not do here.
  if (!WholeNumber(telrtpstartingport->text())) return Warn(Text("strcnwinvalidstartingport"), telrtpstartingport);
  if (!WholeNumberIn(telrtpstartingport->text(), 20, 65535))
    return Warn(Text("strcnwstartingportrange"), telrtpstartingport);

  // Only what this operator changed is set: a value left alone stays as the
  // server holds it now, which a console may have changed meanwhile.
  auto number = [&](QLineEdit* edit, int& value) {
    if (opened_.Changed(edit)) value = edit->text().toInt();
  };
  auto check = [&](QCheckBox* box, bool& value) {
    if (opened_.Changed(box)) value = box->isChecked();
  };
  gSettings.Update([&](TServerSettings::Values& v) {
    number(tePreDelay, v.SIPPREDELAY);
    number(tePostDelay, v.SIPPOSTDELAY);
    number(tePacketLength, v.SIPPACKETSIZE);
    number(telrtpstartingport, v.StartingRTPPort);
    check(chkSendRTCP, v.SIPSendRTCP);
    check(chkEarlyMedia, v.UseEarlyMedia);
    check(chkUseCompactHeaders, v.SIPDestUseCompactHeaders);
    number(teregistrationinterval, v.SIPDestRegInterval);
    number(tekeepaliveinterval, v.SIPKeepAliveInterval);
    if (opened_.Changed(teSIPDestOutboundProxy)) v.SIPDestOutboundProxy = S(teSIPDestOutboundProxy->text());
    // Written only on a change, so a stored format other than 0 and 1, which the box shows as
    // unchecked, is not turned into 0 when the operator never touched the box.
    if (opened_.Changed(chkSendDTMFInBand)) v.SIPDTMFFORMAT = chkSendDTMFInBand->isChecked() ? 1 : 0;
  });
  // Read back after the update, as in the other settings dialog: all eleven values are sent,
  // changed or not.
  const TServerSettings::Values s = gSettings.Snapshot();
  if (!SendChecked("DEVICEMANAGER", "SETSIPADVANCEDSETTINGS",
                   TXmlAttrs{{"SIPPREDELAY", std::to_string(s.SIPPREDELAY)},
                             {"SIPPOSTDELAY", std::to_string(s.SIPPOSTDELAY)},
                             {"SIPPACKETSIZE", std::to_string(s.SIPPACKETSIZE)},
                             {"STARTINGRTPPORT", std::to_string(s.StartingRTPPort)},
                             {"SIPSENDRTCP", TrueFalse(s.SIPSendRTCP)},
                             {"SIPDTMFFORMAT", std::to_string(s.SIPDTMFFORMAT)},
                             {"SIPUSEEARLYMEDIA", MinusOneZero(s.UseEarlyMedia)},
                             {"SIPDESTUSECOMPACTHEADERS", MinusOneZero(s.SIPDestUseCompactHeaders)},
                             {"SIPDESTREGINTERVAL", std::to_string(s.SIPDestRegInterval)},
                             {"SIPDESTOUTBOUNDPROXY", s.SIPDestOutboundProxy},
                             {"SIPKEEPALIVEINTERVAL", std::to_string(s.SIPKeepAliveInterval)}}))
    return;
  accept();
}

// ---- the table ----

void AddSipDeviceDialogs(void (*add)(const QString& name, TDeviceDialogMaker maker)) {
  // Wraps each typed constructor call in the common maker signature. make is captured by copy,
  // since the stored maker runs after this function has returned.
  auto entry = [add](const char* name, auto make) {
    add(QLatin1String(name), [make](TfrmDeviceManager& owner, const QVariantMap& args) -> QDialog* {
      // Each call makes a new view, which the dialog takes over by move. The dialog returned
      // belongs to the caller.
      return make(DeviceManagerView(owner), args);
    });
  };
  // The names are the lookup keys of FindDeviceDialog and match the names that the constructors
  // pass to TDeviceDialog. A key changed here alone would make a lookup by the old name return an
  // empty function.
  entry("frmAddLocalSIPExtension", [](auto view, const QVariantMap& args) {
    return new TfrmAddLocalSIPExtension(std::move(view), args);
  });
  entry("AddAllowedExtension",
        [](auto view, const QVariantMap& args) { return new TAddAllowedExtension(std::move(view), args); });
  entry("frmAddDestExt", [](auto view, const QVariantMap& args) { return new TfrmAddDestExt(std::move(view), args); });
  entry("frmAddTHSIPExtension",
        [](auto view, const QVariantMap& args) { return new TfrmAddTHSIPExtension(std::move(view), args); });
  entry("frmSIPAdvancedSettings",
        [](auto view, const QVariantMap& args) { return new TfrmSIPAdvancedSettings(std::move(view), args); });
  entry("frmAdvancedSIP",
        [](auto view, const QVariantMap& args) { return new TfrmAdvancedSIP(std::move(view), args); });
}
