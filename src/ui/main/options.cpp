/*
 * Shows the server's settings and a few client settings in a modal dialog and hands the operator's
 * changes back. The controls and the settings are both turned into the same attribute list, so the
 * two can be compared name by name. The constructor fills the controls and then keeps the list
 * they give as the starting point. The OK button checks the fields and sends one SETOPTIONS
 * request; only when the reply is no error does it touch the language, the main window, the client
 * settings and the autostart entry.
 */
#include "ui/main/options.h"

#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QMdiSubWindow>
#include <QScreen>
#include <QVBoxLayout>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/main/autostart.h"
#include "ui/main/mainwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/tabs.h"

namespace {

// Most keys are the object names of the controls and tab pages, because UpdateStrings looks texts
// up by object name. Renaming a control means renaming its key here. chkAutoStart has two keys,
// since the program's name goes between them.
const TTextTable kTexts = {
    {"strcnwinvalidbufferrange", "Invalid buffer size.  Must be a number between 4000 and 50000"},
    {"Caption", "Options"},
    {"tbGeneral", "General Options"},
    {"tbWeb", "Web Manager"},
    {"tbPassword", "TollHarbinger Login"},
    {"tblanguage", "Localization"},
    {"chkEnableLogging", "Enable Logging"},
    {"chkExtendedLogging", "Enable Extended Logging"},
    {"chkAutoStartBegin", "Start"},
    {"chkAutoStartEnd", "on login"},
    {"chkclock24", "Use 24 Hour Clock"},
    {"chkShowNotificationBar", "Show Notification Bar"},
    {"chkNotifUseGradient", "Use Gradient Fill on Notification Bar"},
    {"grpTimerPrecision", "Timer Precision"},
    {"rb1second", "1 Second"},
    {"rbhalfsecond", "1/2 Second"},
    {"rbquartersecond", "1/4 Second"},
    {"lblIntercomBufferSize", "Intercom Buffer Size:"},
    {"lblIntercomBufferRange", "(4000-50000)"},
    {"chkEnableWebServer", "Enable Web Client Access"},
    {"rbConnLocal", "Allow Connections Only From Local PC/Server"},
    {"rbConnAll", "Allow Connections From Any PC/Server"},
    {"rbConnList", "Allow Connections From IP/Hostname:"},
};

// The OK handler compares sent values with exactly "True", so the spelling must stay the same in
// both places.
const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// The dialog's values, read from its controls or from the settings.
struct TOptionValues {
  bool logging = false;
  bool extended = false;
  // Buffer size and port stay text as typed; InvalidField judges them, not this struct.
  std::string buffer;
  bool web = false;
  std::string port;
  int level = 0;  // 0 this machine only, 1 any, 2 the listed host
  std::string list;
  bool bar = false;
  bool gradient = false;
  // Parts of a second: 1, 2 or 4, for the three radio buttons from one second to a quarter.
  int precision = 4;
  bool clock24 = false;
};

// Brings values that depend on a switch to one form. Extended logging counts only with logging on,
// the host list only at level 2, and with the web server off the port is "17351" whatever the edit
// holds: an edit of 8080 behind an unticked box makes no difference between two lists. The login
// names and switches are read afresh from the settings on each call.
TXmlAttrs OptionAttrs(const TOptionValues& v) {
  const TServerSettings::Values s = gSettings.Snapshot();
  // The login the dialog does not show goes back as it is: names and
  // switches unchanged, and empty passwords, which leave the stored ones.
  return {
      {"ENABLELOGGING", TrueFalse(v.logging)},
      {"EXTENDEDLOGGING", TrueFalse(v.logging && v.extended)},
      {"INTERCOMBUFFERSIZE", v.buffer},
      {"WEBAPPSERVERENABLED", TrueFalse(v.web)},
      {"WEBAPPSERVERPORT", v.web ? v.port : "17351"},
      {"THWEBSECURITYLEVEL", std::to_string(v.level)},
      {"NOTIFSHOWBAR", TrueFalse(v.bar)},
      {"NOTIFUSEGRADIENT", TrueFalse(v.gradient)},
      {"TIMERPRECISION", std::to_string(v.precision)},
      {"CLOCK24", TrueFalse(v.clock24)},
      {"THWEBSECURITYSERVERLIST", v.level == 2 ? v.list : ""},
      {"ENABLELOGIN", TrueFalse(s.EnableLogin)},
      {"ADMINUSER", s.AdminUser},
      {"ADMINPASSWORD", ""},
      {"ENABLEUSERLOGIN", TrueFalse(s.EnableUserLogin)},
      {"USERUSER", s.UserUser},
      {"USERPASSWORD", ""},
  };
}

}  // namespace

// Folds stored values into what the radio buttons can express, by the same rules as the
// constructor: a TimerPrecision of 3 becomes 4, a security level of 7 becomes 2. If the two places
// differed, an untouched dialog would seem to disagree with the server.
TXmlAttrs SettingsOptionParameters(const TServerSettings::Values& s) {
  TOptionValues v;
  v.logging = s.EnableLogging;
  v.extended = s.ExtendedLogging;
  v.buffer = std::to_string(s.IntercomBufferSize);
  v.web = s.WebAppServerEnabled;
  v.port = std::to_string(s.WebAppServerPort);
  v.level = s.THWebSecurityLevel == 0 ? 0 : s.THWebSecurityLevel == 1 ? 1 : 2;
  v.list = s.THWebSecurityServerList;
  v.bar = s.NotifShowBar;
  v.gradient = s.NotifUseGradient;
  v.precision = s.TimerPrecision == 1 ? 1 : s.TimerPrecision == 2 ? 2 : 4;
  v.clock24 = s.Clock24;
  return OptionAttrs(v);
}

// The order matters: controls first, then their signals and texts, then the values, then loaded_,
// and the size and place last, when the texts are in.
TfrmOptions::TfrmOptions(TfrmMain& main) : QDialog(&main), main_(main), texts_("frmOptions", kTexts) {
  setObjectName(QStringLiteral("frmOptions"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  PageControl1 = new TTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  outer->addWidget(PageControl1, 1);

  auto* general = new QWidget(PageControl1);
  general->setObjectName(QStringLiteral("tbGeneral"));
  auto* g = new QVBoxLayout(general);
  // The object name given here is also the key of the box's text.
  auto check = [&](QWidget* parent, const char* name) {
    auto* c = new QCheckBox(parent);
    c->setObjectName(QLatin1String(name));
    return c;
  };
  // The inset marks a box that depends on the one above it. The row has no parent until addLayout
  // hands it to the page's layout.
  auto indented = [&](QVBoxLayout* layout, QWidget* w) {
    auto* row = new QHBoxLayout;
    row->addSpacing(20);
    row->addWidget(w);
    layout->addLayout(row);
  };
  chkEnableLogging = check(general, "chkEnableLogging");
  g->addWidget(chkEnableLogging);
  chkExtendedLogging = check(general, "chkExtendedLogging");
  indented(g, chkExtendedLogging);
  chkAutoStart = check(general, "chkAutoStart");
  g->addWidget(chkAutoStart);
  chkclock24 = check(general, "chkclock24");
  g->addWidget(chkclock24);
  chkShowNotificationBar = check(general, "chkShowNotificationBar");
  g->addWidget(chkShowNotificationBar);
  chkNotifUseGradient = check(general, "chkNotifUseGradient");
  indented(g, chkNotifUseGradient);
  grpTimerPrecision = new QGroupBox(general);
  grpTimerPrecision->setObjectName(QStringLiteral("grpTimerPrecision"));
  auto* precision = new QHBoxLayout(grpTimerPrecision);
  // Radio buttons exclude each other within one parent, so the precision buttons in their group
  // box and the connection buttons on the web page are separate choices.
  auto radio = [&](QWidget* parent, const char* name) {
    auto* r = new QRadioButton(parent);
    r->setObjectName(QLatin1String(name));
    return r;
  };
  rb1second = radio(grpTimerPrecision, "rb1second");
  rbhalfsecond = radio(grpTimerPrecision, "rbhalfsecond");
  rbquartersecond = radio(grpTimerPrecision, "rbquartersecond");
  for (QRadioButton* r : {rb1second, rbhalfsecond, rbquartersecond}) precision->addWidget(r);
  g->addWidget(grpTimerPrecision);
  // Kept, not shown: the server's intercom buffer size travels unchanged.
  auto* buffer = new QHBoxLayout;
  lblIntercomBufferSize = new QLabel(general);
  lblIntercomBufferSize->setObjectName(QStringLiteral("lblIntercomBufferSize"));
  teIntercomBufferSize = new QLineEdit(general);
  teIntercomBufferSize->setObjectName(QStringLiteral("teIntercomBufferSize"));
  lblIntercomBufferRange = new QLabel(general);
  lblIntercomBufferRange->setObjectName(QStringLiteral("lblIntercomBufferRange"));
  // The casts give the braced list a single element type; labels and an edit together would not
  // compile.
  for (QWidget* w : {static_cast<QWidget*>(lblIntercomBufferSize), static_cast<QWidget*>(teIntercomBufferSize),
                     static_cast<QWidget*>(lblIntercomBufferRange)}) {
    buffer->addWidget(w);
    w->hide();
  }
  g->addLayout(buffer);
  g->addStretch(1);
  PageControl1->addTab(general, QString());

  // This page is hidden below, but its controls are filled and read back like the visible ones, so
  // the web settings take part in the request.
  auto* web = new QWidget(PageControl1);
  web->setObjectName(QStringLiteral("tbWeb"));
  auto* w = new QVBoxLayout(web);
  chkEnableWebServer = check(web, "chkEnableWebServer");
  w->addWidget(chkEnableWebServer);
  teWebServerPort = new QLineEdit(web);
  teWebServerPort->setObjectName(QStringLiteral("teWebServerPort"));
  teWebServerPort->setMaxLength(6);
  // Keeps letters out but admits numbers up to 999999; whether the number is a port is settled by
  // InvalidField.
  teWebServerPort->setValidator(new QIntValidator(0, 999999, teWebServerPort));
  w->addWidget(teWebServerPort);
  rbConnLocal = radio(web, "rbConnLocal");
  rbConnAll = radio(web, "rbConnAll");
  rbConnList = radio(web, "rbConnList");
  for (QRadioButton* r : {rbConnLocal, rbConnAll, rbConnList}) w->addWidget(r);
  teConnList = new QLineEdit(web);
  teConnList->setObjectName(QStringLiteral("teConnList"));
  teConnList->setMaxLength(30);
  w->addWidget(teConnList);
  PageControl1->addTab(web, QString());
  auto* password = new QWidget(PageControl1);
  password->setObjectName(QStringLiteral("tbPassword"));
  PageControl1->addTab(password, QString());
  auto* language = new QWidget(PageControl1);
  language->setObjectName(QStringLiteral("tblanguage"));
  auto* l = new QVBoxLayout(language);
  cblanguage = new QComboBox(language);
  cblanguage->setObjectName(QStringLiteral("cblanguage"));
  // The order is fixed: kLanguages in the OK handler and the index chosen in the constructor both
  // count on English 0, French 1, Spanish 2.
  cblanguage->addItems({QStringLiteral("English"), QStringLiteral("fran\u00e7ais"), QStringLiteral("espa\u00f1ol")});
  l->addWidget(cblanguage);
  PageControl1->addTab(language, QString());
  // Only the general page is shown.
  for (int i = 1; i < PageControl1->count(); ++i) PageControl1->setTabVisible(i, false);
  PageControl1->setCurrentIndex(0);

  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmOptions::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmOptions::reject);
  // Only buttons that others depend on are listed. The signal also comes from setChecked, so
  // UpdateEnabling already runs while the values below are being loaded.
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{chkEnableLogging, chkShowNotificationBar,
                                                                   chkEnableWebServer, rbConnLocal, rbConnAll, rbConnList})
    connect(b, &QAbstractButton::toggled, this, &TfrmOptions::UpdateEnabling);

  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmOptions::UpdateStrings);

  // The values.
  const TServerSettings::Values s = gSettings.Snapshot();
  // A setting of this client, not of the server: it is missing from the attribute lists and is
  // stored only by the OK handler.
  chkAutoStart->setChecked(main_.Services().clientSettings.AutoStartClient);
  chkEnableLogging->setChecked(s.EnableLogging);
  chkExtendedLogging->setChecked(s.EnableLogging && s.ExtendedLogging);
  chkNotifUseGradient->setChecked(s.NotifUseGradient);
  teIntercomBufferSize->setText(QString::number(s.IntercomBufferSize));
  chkEnableWebServer->setChecked(s.WebAppServerEnabled);
  teWebServerPort->setText(QString::number(s.WebAppServerPort));
  // The host list is loaded only for the third choice; for the other two OptionAttrs sends it
  // empty anyway.
  if (s.THWebSecurityLevel == 0) {
    rbConnLocal->setChecked(true);
  } else if (s.THWebSecurityLevel == 1) {
    rbConnAll->setChecked(true);
  } else {
    rbConnList->setChecked(true);
    teConnList->setText(QString::fromStdString(s.THWebSecurityServerList));
  }
  chkShowNotificationBar->setChecked(s.NotifShowBar);
  chkclock24->setChecked(s.Clock24);
  (s.TimerPrecision == 1 ? rb1second : s.TimerPrecision == 2 ? rbhalfsecond : rbquartersecond)->setChecked(true);
  const int lang = static_cast<int>(UiLanguage());
  cblanguage->setCurrentIndex(lang == 5 ? 2 : lang == 2 ? 1 : 0);
  // Needed although the signals are connected: a box that loads as unticked never toggles, and
  // what depends on it would stay enabled.
  UpdateEnabling();
  // Read back from the controls rather than from the settings, so that whatever an edit does to a
  // value is in the starting point too. A host list of 40 characters is cut to 30 by the edit, and
  // loaded_ holds the same 30.
  loaded_ = OptionParameters();

  adjustSize();
  // At least 360 wide: a dialog that fits in 300 is widened, one that needs 420 keeps it. The size
  // must be final before the move, which centres by it.
  resize(std::max(width(), 360), height());
  const QScreen* screen = main_.screen() ? main_.screen() : QGuiApplication::primaryScreen();
  // The fixed size serves only when there is no screen at all.
  const QSize screenSize = screen ? screen->geometry().size() : QSize(1024, 768);
  move(CentredOver(main_.frameGeometry(), frameGeometry().size(), screenSize));
}

// Runs once from the constructor and again on each language change while the dialog exists.
void TfrmOptions::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  const QString program = QString::fromStdString(gProgramName);
  for (int i = 0; i < PageControl1->count(); ++i)
    PageControl1->setTabText(i, Text(PageControl1->widget(i)->objectName().toStdString()));
  // The search goes through all levels and also finds buttons Qt makes inside the tab widget. One
  // whose name yields no text keeps what it has, and the buttons directly in Frame11 are left
  // alone.
  for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
    const QString text = texts_.Text(b->objectName().toStdString());
    if (!text.isEmpty() && b->parent() != Frame11) b->setText(text);
  }
  chkAutoStart->setText(Text("chkAutoStartBegin") + QLatin1Char(' ') + program + QLatin1Char(' ') + Text("chkAutoStartEnd"));
  grpTimerPrecision->setTitle(Text("grpTimerPrecision"));
  lblIntercomBufferSize->setText(Text("lblIntercomBufferSize"));
  lblIntercomBufferRange->setText(Text("lblIntercomBufferRange"));
}

// Turning logging off also clears extended logging, so turning it on again leaves extended off.
// The gradient box is only disabled: it keeps its tick, and that value is still sent.
void TfrmOptions::UpdateEnabling() {
  const bool logging = chkEnableLogging->isChecked();
  if (!logging) chkExtendedLogging->setChecked(false);
  chkExtendedLogging->setEnabled(logging);
  chkNotifUseGradient->setEnabled(chkShowNotificationBar->isChecked());
  const bool web = chkEnableWebServer->isChecked();
  for (QWidget* c : std::initializer_list<QWidget*>{teWebServerPort, rbConnLocal, rbConnAll, rbConnList}) c->setEnabled(web);
  teConnList->setEnabled(web && rbConnList->isChecked());
}

// Reads every control whether it is enabled, hidden or neither; OptionAttrs drops what does not
// count.
TXmlAttrs TfrmOptions::OptionParameters() const {
  TOptionValues v;
  v.logging = chkEnableLogging->isChecked();
  v.extended = chkExtendedLogging->isChecked();
  v.buffer = teIntercomBufferSize->text().trimmed().toStdString();
  v.web = chkEnableWebServer->isChecked();
  v.port = teWebServerPort->text().trimmed().toStdString();
  v.level = rbConnLocal->isChecked() ? 0 : rbConnAll->isChecked() ? 1 : 2;
  v.list = teConnList->text().toStdString();
  v.bar = chkShowNotificationBar->isChecked();
  v.gradient = chkNotifUseGradient->isChecked();
  v.precision = rb1second->isChecked() ? 1 : rbhalfsecond->isChecked() ? 2 : 4;
  v.clock24 = chkclock24->isChecked();
  return OptionAttrs(v);
}

// The lists are what the dialog showed at opening, what it shows now, and what the server holds
// now. The first two tell the operator's edits from values merely shown: if a console turned
// CLOCK24 on meanwhile, they read False, False, True, and the difference is not the operator's.
TXmlAttrs TfrmOptions::ParametersToSend() const {
  return OwnChangesOver(loaded_, OptionParameters(), SettingsOptionParameters(gSettings.Snapshot()));
}

// Returns the text to show for the first bad field, or an empty string when all are good. The port
// is checked only with the web server on, as otherwise the edit's value is not sent.
QString TfrmOptions::InvalidField() const {
  bool number = false;
  if (chkEnableWebServer->isChecked()) {
    const QString port = teWebServerPort->text().trimmed();
    if (!WholeNumber(port)) return Text("strcnwinvalidport");
    if (!IsPort(port)) return Text("strcnwinvalidportrange");
  }
  // Empty or non-numeric text leaves number false. Both limits are allowed: 4000 and 50000 pass,
  // 3999 and 50001 do not.
  const int buffer = teIntercomBufferSize->text().trimmed().toInt(&number);
  if (!number || buffer < 4000 || buffer > 50000) return Text("strcnwinvalidbufferrange");
  return {};
}

// Each early return leaves the dialog open with the operator's entries in place.
void TfrmOptions::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = main_.Services();
  // The dialog's own words for the values it holds, before anything is sent;
  // the buffer size is checked although its edit is not shown.
  if (const QString invalid = InvalidField(); !invalid.isEmpty()) {
    services.boxes->Warning(this, invalid, frameGeometry().topLeft());
    return;
  }
  // Taken before the request, since afterwards the settings may already hold the new values and no
  // change would be seen.
  const bool barBefore = gSettings.NotifShowBar();
  const bool clockBefore = gSettings.Clock24();
  // The server checks and applies its settings; nothing of the client side
  // changes unless it took them.
  const TXmlAttrs sent = ParametersToSend();
  const std::string reply = services.sender->Send(BuildRequest("MAIN", "SETOPTIONS", sent));
  const TReplyReader reader(reply, "MAIN", "SETOPTIONS");
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return;
  }
  const TLanguage kLanguages[] = {TLanguage::English, TLanguage::French, TLanguage::Spanish};
  // A combo box without a selection has index -1, which the clamp turns into English.
  const TLanguage lang = kLanguages[std::clamp(cblanguage->currentIndex(), 0, 2)];
  if (lang != UiLanguage()) SetUiLanguage(lang);
  // Looks in the list that was sent, not at the check boxes, as the two can differ after the
  // merge. A name not in the list counts as false.
  auto sentTrue = [&](const char* name) {
    for (const auto& [n, v] : sent)
      if (n == name) return v == "True";
    return false;
  };
  if (sentTrue("NOTIFSHOWBAR") != barBefore) main_.DisplayNotificationButtons();
  main_.SetBarGradient(sentTrue("NOTIFUSEGRADIENT"));
  if (sentTrue("CLOCK24") != clockBefore) {
    // The scheduler windows show times in the clock's form: open them anew.
    for (const QString& item : {QStringLiteral("CalendarScheduler1"), QStringLiteral("DailyScheduler1")}) {
      // Deleted at once, not later: the main window holds its children by QPointer, which is then
      // null, so OpenChild makes a new window instead of raising the old one.
      if (QMdiSubWindow* open = main_.Child(item)) delete open;
      main_.OpenChild(item);
    }
    main_.tmClockTimer();
  }
  services.clientSettings.AutoStartClient = chkAutoStart->isChecked();
  // Without a file name nothing is written. A failed write is only logged: the new value stays in
  // memory, and the autostart entry is still brought up to date.
  if (!services.clientSettingsFile.isEmpty() && !SaveClientSettings(services.clientSettingsFile, services.clientSettings))
    WriteLog("Main: unable to write " + services.clientSettingsFile.toStdString());
  ApplyAutostart(services.clientSettings.AutoStartClient, services.autostartFile, services.programPath,
                 services.programFolder);
  accept();
}
