/*
 * Builds a modal dialog that edits the notification settings and sends them to the server in one
 * request. The constructor fills the controls from a snapshot of gSettings and keeps what they
 * then show in loaded_. OK checks the Barix port in use, merges the operator's changes over a
 * fresh snapshot and sends the result. An invalid port or an error reply leaves the dialog open
 * with its entries; otherwise it closes, after a call to the main window if the bar setting
 * changed.
 */
#include "ui/notifications/notificationsettings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "core/globalvars.h"
#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/main/mainwindow.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"

namespace {

// Apart from the caption and the two warnings, each key is also the object name of a widget, which
// UpdateStrings uses for its lookup. Renaming one means renaming the other.
const TTextTable kTexts = {
    {"Caption", "Notification Settings"},
    {"grpGeneral", "General Settings"},
    {"chkShowNotificationBar", "Show Emergency Notification Bar"},
    {"chkEnableSIPNotificationCodes", "Enable SIP Notification Codes"},
    {"lblSIPNotifStopCode", "SIP Notification Stop Code:"},
    {"chkSIPNotifHangUp", "Hang Up SIP Call After Notification Is Launched/Stopped"},
    {"grpBarix", "Barix Settings"},
    {"rbBarixUseDefault", "Use Default Barix Settings"},
    {"rbBarixUseCustom", "Use Custom Settings"},
    {"grpCustomBarix", "Custom Barix Settings"},
    {"rbBarixUseTCP", "Use TCP"},
    {"lblBarixTCPPort", "TCP Port:"},
    {"rbBarixUseUDP", "Use UDP"},
    {"lblBarixUDPPort", "UDP Port:"},
    {"strcninvalidtcpport", "Warning: Invalid TCP Port"},
    {"strcninvalidudpport", "Warning: Invalid UDP Port"},
};

// This exact spelling matters: the OK handler compares the bar's value with "True", letter case
// included.
const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// A port the devices can use, checked as every port field is.
bool ReadPort(const QString& text, int& port) {
  // Blanks around the number are dropped first, so " 9000 " reads like "9000". On failure port
  // keeps the caller's value.
  const std::optional<int> p = PortNumber(text.trimmed());
  if (!p) return false;
  port = *p;
  return true;
}

// Builds the loaded, shown and current settings alike, so that they can be compared field by
// field. NOTIFSHOWBAR has to stay first, because the OK handler reads it back as element 0.
TXmlAttrs SettingsParameters(bool showBar, bool enableSIP, bool useDefault, bool useTCP, int tcpPort, int udpPort,
                             const std::string& stopCode, bool hangUp) {
  return {{"NOTIFSHOWBAR", TrueFalse(showBar)},
          {"NOTIFENABLESIP", TrueFalse(enableSIP)},
          {"NOTIFBARIXUSEDEFAULT", TrueFalse(useDefault)},
          {"NOTIFBARIXUSETCP", TrueFalse(useTCP)},
          {"NOTIFBARIXTCPPORT", std::to_string(tcpPort)},
          {"NOTIFBARIXUDPPORT", std::to_string(udpPort)},
          {"SIPNOTIFSTOPCODE", stopCode},
          {"SIPNOTIFHANGUP", TrueFalse(hangUp)}};
}

}  // namespace

// The order matters here: build the widgets, set their texts, fill in the values, connect the
// radio buttons, then record loaded_. Recording it earlier would make untouched controls look like
// the operator's edits.
TfrmNotificationSettings::TfrmNotificationSettings(TfrmNotification& window)
    : QDialog(&window), window_(window), texts_("frmNotificationSettings", kTexts) {
  setObjectName(QStringLiteral("frmNotificationSettings"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  grpGeneral = new QGroupBox(this);
  grpGeneral->setObjectName(QStringLiteral("grpGeneral"));
  auto* g = new QVBoxLayout(grpGeneral);
  auto check = [](QWidget* parent, const char* name) {
    auto* c = new QCheckBox(parent);
    c->setObjectName(QLatin1String(name));
    return c;
  };
  chkShowNotificationBar = check(grpGeneral, "chkShowNotificationBar");
  chkEnableSIPNotificationCodes = check(grpGeneral, "chkEnableSIPNotificationCodes");
  g->addWidget(chkShowNotificationBar);
  g->addWidget(chkEnableSIPNotificationCodes);
  auto* stop = new QHBoxLayout;
  lblSIPNotifStopCode = new QLabel(grpGeneral);
  lblSIPNotifStopCode->setObjectName(QStringLiteral("lblSIPNotifStopCode"));
  teSIPNotifStopCode = new QLineEdit(grpGeneral);
  teSIPNotifStopCode->setObjectName(QStringLiteral("teSIPNotifStopCode"));
  // Limits typing to digits but lets the field be empty. The code stays text all the way to the
  // request, so leading zeros survive: "007" is sent as "007".
  teSIPNotifStopCode->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), teSIPNotifStopCode));
  teSIPNotifStopCode->setMaximumWidth(100);
  stop->addSpacing(20);
  stop->addWidget(lblSIPNotifStopCode);
  stop->addWidget(teSIPNotifStopCode);
  stop->addStretch(1);
  g->addLayout(stop);
  chkSIPNotifHangUp = check(grpGeneral, "chkSIPNotifHangUp");
  auto* hang = new QHBoxLayout;
  hang->addSpacing(20);
  hang->addWidget(chkSIPNotifHangUp);
  g->addLayout(hang);
  outer->addWidget(grpGeneral);

  grpBarix = new QGroupBox(this);
  grpBarix->setObjectName(QStringLiteral("grpBarix"));
  auto* b = new QVBoxLayout(grpBarix);
  auto radio = [](QWidget* parent, const char* name) {
    auto* r = new QRadioButton(parent);
    r->setObjectName(QLatin1String(name));
    return r;
  };
  // Radio buttons exclude each other within one parent. This pair belongs to grpBarix and the
  // TCP/UDP pair to grpCustomBarix, so a choice in one pair leaves the other alone.
  rbBarixUseDefault = radio(grpBarix, "rbBarixUseDefault");
  rbBarixUseCustom = radio(grpBarix, "rbBarixUseCustom");
  b->addWidget(rbBarixUseDefault);
  b->addWidget(rbBarixUseCustom);
  grpCustomBarix = new QGroupBox(grpBarix);
  grpCustomBarix->setObjectName(QStringLiteral("grpCustomBarix"));
  auto* c = new QGridLayout(grpCustomBarix);
  rbBarixUseTCP = radio(grpCustomBarix, "rbBarixUseTCP");
  rbBarixUseUDP = radio(grpCustomBarix, "rbBarixUseUDP");
  lblBarixTCPPort = new QLabel(grpCustomBarix);
  lblBarixTCPPort->setObjectName(QStringLiteral("lblBarixTCPPort"));
  lblBarixUDPPort = new QLabel(grpCustomBarix);
  lblBarixUDPPort->setObjectName(QStringLiteral("lblBarixUDPPort"));
  teBarixTCPPort = new QLineEdit(grpCustomBarix);
  teBarixTCPPort->setObjectName(QStringLiteral("teBarixTCPPort"));
  teBarixUDPPort = new QLineEdit(grpCustomBarix);
  teBarixUDPPort->setObjectName(QStringLiteral("teBarixUDPPort"));
  // These edits have no validator; their text is checked only on OK, and only for the protocol in
  // use.
  for (QLineEdit* e : {teBarixTCPPort, teBarixUDPPort}) e->setMaximumWidth(80);
  c->addWidget(rbBarixUseTCP, 0, 0);
  c->addWidget(lblBarixTCPPort, 0, 1, Qt::AlignRight);
  c->addWidget(teBarixTCPPort, 0, 2);
  c->addWidget(rbBarixUseUDP, 1, 0);
  c->addWidget(lblBarixUDPPort, 1, 1, Qt::AlignRight);
  c->addWidget(teBarixUDPPort, 1, 2);
  c->setColumnStretch(3, 1);
  b->addWidget(grpCustomBarix);
  outer->addWidget(grpBarix);

  // Has to exist before UpdateStrings runs, which tells the OK and Cancel buttons from the
  // dialog's own by this parent.
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmNotificationSettings::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmNotificationSettings::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmNotificationSettings::UpdateStrings);
  BuddyCaptions(*this);

  const TServerSettings::Values s = gSettings.Snapshot();
  chkShowNotificationBar->setChecked(s.NotifShowBar);
  chkEnableSIPNotificationCodes->setChecked(s.NotifEnableSIP);
  teSIPNotifStopCode->setText(QString::fromStdString(s.SIPNotifStopCode));
  chkSIPNotifHangUp->setChecked(s.SIPNotifHangUp);
  teBarixTCPPort->setText(QString::number(s.NotifBarixTCPPort));
  teBarixUDPPort->setText(QString::number(s.NotifBarixUDPPort));
  (s.NotifBarixUseTCP ? rbBarixUseTCP : rbBarixUseUDP)->setChecked(true);
  (s.NotifBarixUseDefault ? rbBarixUseDefault : rbBarixUseCustom)->setChecked(true);
  // Connected after the initial setChecked calls, so filling the dialog triggers no handler; the
  // explicit UpdateEnabling(true) below sets the first state once.
  for (QRadioButton* r : {rbBarixUseDefault, rbBarixUseCustom})
    connect(r, &QRadioButton::toggled, this, [this] { UpdateEnabling(true); });
  for (QRadioButton* r : {rbBarixUseTCP, rbBarixUseUDP})
    connect(r, &QRadioButton::toggled, this, [this] { UpdateEnabling(false); });
  UpdateEnabling(true);
  // Kept as numbers apart from the edits, so that OK has a valid port to send for a protocol whose
  // edit is not in use.
  loadedTcpPort_ = s.NotifBarixTCPPort;
  loadedUdpPort_ = s.NotifBarixUDPPort;
  loaded_ = ShownParameters(loadedTcpPort_, loadedUdpPort_);
  // The size has to be settled before the move, since the placement is worked out from it.
  adjustSize();
  move(window_.DialogPlacement(frameGeometry().size()));
}

// The ports are passed in rather than read from the edits, since an edit may hold text that is no
// port. The caller decides which number stands for each.
TXmlAttrs TfrmNotificationSettings::ShownParameters(int tcpPort, int udpPort) const {
  return SettingsParameters(chkShowNotificationBar->isChecked(), chkEnableSIPNotificationCodes->isChecked(),
                            rbBarixUseDefault->isChecked(), rbBarixUseTCP->isChecked(), tcpPort, udpPort,
                            teSIPNotifStopCode->text().toStdString(), chkSIPNotifHangUp->isChecked());
}

void TfrmNotificationSettings::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  for (QGroupBox* g : {grpGeneral, grpBarix, grpCustomBarix}) g->setTitle(Text(g->objectName().toStdString()));
  // The search also goes into nested widgets and so finds the buttons of Frame11; those are
  // skipped because their names have no entry in this dialog's texts.
  for (QAbstractButton* b : findChildren<QAbstractButton*>())
    if (b->parent() != Frame11) b->setText(Text(b->objectName().toStdString()));
  for (QLabel* l : {lblSIPNotifStopCode, lblBarixTCPPort, lblBarixUDPPort}) l->setText(Text(l->objectName().toStdString()));
}

// An edit is enabled only when custom settings and its own protocol are both chosen. With custom
// and TCP the TCP edit is open and the UDP edit closed; with the default settings both are closed,
// and the TCP/UDP radio buttons too.
void TfrmNotificationSettings::UpdateEnabling(bool labels) {
  const bool custom = rbBarixUseCustom->isChecked();
  rbBarixUseTCP->setEnabled(custom);
  rbBarixUseUDP->setEnabled(custom);
  const bool tcp = custom && rbBarixUseTCP->isChecked();
  const bool udp = custom && rbBarixUseUDP->isChecked();
  teBarixTCPPort->setEnabled(tcp);
  teBarixUDPPort->setEnabled(udp);
  if (!labels) return;
  lblBarixTCPPort->setEnabled(tcp);
  lblBarixUDPPort->setEnabled(udp);
}

// Nothing is sent until the port in use has passed its check. Each failure returns before
// accept(), so the operator can correct the entry and press OK again against the same loaded_
// values.
void TfrmNotificationSettings::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = window_.Main().Services();
  const QPoint at = frameGeometry().topLeft();
  // A port edit that is not in use sends nothing of its own.
  int tcpPort = loadedTcpPort_;
  // Starting from the loaded ports makes an unused edit count as unchanged. If 9000 was loaded,
  // "abc" typed as the TCP port and UDP then chosen, the TCP port still goes into the comparison
  // as 9000 and raises no warning.
  int udpPort = loadedUdpPort_;
  if (rbBarixUseCustom->isChecked()) {
    if (rbBarixUseTCP->isChecked() && !ReadPort(teBarixTCPPort->text(), tcpPort)) {
      services.boxes->Warning(this, Text("strcninvalidtcpport"), at);
      FocusField(teBarixTCPPort);
      return;
    }
    if (rbBarixUseUDP->isChecked() && !ReadPort(teBarixUDPPort->text(), udpPort)) {
      services.boxes->Warning(this, Text("strcninvalidudpport"), at);
      FocusField(teBarixUDPPort);
      return;
    }
  }
  // The server stores the settings (and the ini file) only when it takes
  // them all, so the dialog sets none itself. What its operator left alone
  // goes as the server holds it now: a console's change to it stays.
  const TServerSettings::Values s = gSettings.Snapshot();
  // The three lists are the settings at opening, the settings now shown and the settings now held.
  // If only the hang-up box was changed here while a console changed the stop code, the request
  // carries both changes.
  const TXmlAttrs sent = OwnChangesOver(
      loaded_, ShownParameters(tcpPort, udpPort),
      SettingsParameters(s.NotifShowBar, s.NotifEnableSIP, s.NotifBarixUseDefault, s.NotifBarixUseTCP,
                         s.NotifBarixTCPPort, s.NotifBarixUDPPort, s.SIPNotifStopCode, s.SIPNotifHangUp));
  // Taken from the merged list, not from the check box, because a console may have changed the bar
  // while this dialog was open.
  const bool showBar = sent[0].second == "True";
  const std::string reply =
      services.sender->Send(BuildRequest("NOTIFICATION", "UPDATENOTIFICATIONSETTINGS", sent));
  const TReplyReader reader(reply, "NOTIFICATION", "UPDATENOTIFICATIONSETTINGS");
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), at);
    return;
  }
  // Compares with the snapshot taken before sending: True held and False sent calls the main
  // window, True and True does not.
  if (showBar != s.NotifShowBar) window_.Main().DisplayNotificationButtons();
  accept();
}
