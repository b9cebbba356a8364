/*
 * Builds the introduction window in its constructor: a header, a help link and a stack of pages
 * made in index order. Labels are created blank, and their object names double as keys into the
 * text table, so UpdateStrings can fill them all in one pass and do so again when the language
 * changes. Link labels carry a "link" property and pass their clicks to small handlers that turn a
 * page, open help or open another child window through the main window. The bar switch changes the
 * shared gSettings first, then the main window's panel, and last tells the server through the
 * command sender.
 */
#include "ui/main/introduction.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QMdiSubWindow>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "core/globals.h"
#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/linklabel.h"

namespace {

// Two kinds of key share this table: message keys used directly in the code, and object names of
// labels, which UpdateStrings looks up. Renaming a label therefore means renaming its key here
// too. Label16 and Label13 have no row of their own; UpdateStrings maps them to strcnsiphelp1 and
// strcnsiphelp2.
const TTextTable kTexts = {
    {"Caption", "TollHarbinger Introduction"},
    {"strcnhide", "Hide"},
    {"strcnhideemergbar", "Hide Emergency Notification Bar"},
    {"strcnshowemergbar", "Show Emergency Notification Bar"},
    {"strcnshownotificationbar", "Show Notification Bar"},
    {"strcnsiphelp1", "Click the Devices button on the toolbar to define the SIP extensions/multicast addresses to send "
                      "audio to."},
    {"strcnsiphelp2", "If using multicast, click the Zones button on the toolbar to define zones with one or more "
                      "multicast addresses."},
    {"strcnwunabletofindhelpfile", "Unable to find help file:"},
    {"Label4", "View Help File"},
    {"Label2", "Welcome to TollHarbinger"},
    {"Label8", "TollHarbinger is a powerful and flexible utility for school and factory bells, paging, and emergency "
               "notification."},
    {"Label3", "To begin using TollHarbinger, click the buttons on the toolbar. The buttons are organized from left to "
               "right in the sequence needed for the initial setup.  Full information is available in the help file, "
               "which the View Help File link above opens."},
    {"Label5", "To see the steps on how to setup your first schedule, click the links below corresponding to the "
               "schedule type:"},
    {"Label27", "Single Zone (audio will play through sound card only)"},
    {"Label7", "Multiple Zone"},
    {"Label21", "Phone Paging"},
    {"Label26", "TollHarbinger also includes emergency notifications that can be triggered by clicking the buttons on "
                "the left side of the TollHarbinger window or by dialing an emergency code on a SIP phone."},
    {"Label28", "Configure Emergency Notifications"},
    {"Label6", "Hide Emergency Notification Bar"},
    {"lblSingleTitle", "Follow the steps below to create a single zone schedule:"},
    {"lblSingleDevices", "Click the Devices button on the toolbar to define the sound card to send audio to."},
    {"lblDaySchedules", "Click the Day Scheduler button to create day schedules for each type of schedule day "
                        "(standard, assembly, early dismissal, etc.)"},
    {"lblCalendar", "Click the Calendar Scheduler button to apply the day schedules to the calendar."},
    {"lblMultipleTitle", "Follow the steps below to create a multiple zone schedule:"},
    {"lblPhoneDevices", "Click the Devices button on the toolbar to define the paging device(s), zone(s), and phone "
                        "number(s) to send audio to."},
    {"lblBack", "<< Back"},
};

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// The text is escaped because link labels are rich text: "<< Back" goes in as "&lt;&lt; Back" and
// shows as written instead of being read as markup. The "#" target only makes QLabel emit
// linkActivated; the handlers ignore it.
QString LinkHtml(const QString& text) {
  return QStringLiteral("<a href=\"#\" style=\"color:#1f4e8c;\">") + text.toHtmlEscaped() + QStringLiteral("</a>");
}

}  // namespace

const TTextTable& TfrmIntroduction::Texts() { return kTexts; }

namespace {
// Gives a label its name but no text. The "link" property set here is what later tells
// UpdateStrings whether to wrap the text in an anchor, so a link made any other way would show as
// plain text.
QLabel* MakeLabel(QWidget* parent, const char* name, bool link) {
  QLabel* label = link ? new TLinkLabel(parent) : new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setWordWrap(true);
  label->setProperty("link", link);
  if (link) {
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setCursor(Qt::PointingHandCursor);
    // A link reached by Tab shows it; the transparent border keeps the text
    // in place when the mark appears.
    label->setStyleSheet(QStringLiteral("QLabel { border: 2px solid transparent; border-radius: 3px; }"
                                        "QLabel:focus { border-color: #0b57d0; background: #d6e4ff; }"));
  }
  return label;
}
}  // namespace

// Makes the label and appends it to the page's vertical layout, so the order of calls is the order
// on the page. On a page without a QVBoxLayout the label is made but not placed.
QLabel* TfrmIntroduction::AddLabel(QWidget* page, const char* name, bool link) {
  QLabel* label = MakeLabel(page, name, link);
  if (auto* layout = qobject_cast<QVBoxLayout*>(page->layout())) layout->addWidget(label);
  return label;
}

TfrmIntroduction::TfrmIntroduction(TfrmMain& main) : main_(main), texts_("frmIntroduction", kTexts) {
  setObjectName(QStringLiteral("frmIntroduction"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* outer = new QVBoxLayout(this);
  Frame11 = new TFrame1(this);
  Frame11->CustomAdvGlowButton2->hide();
  outer->addWidget(Frame11, 0, Qt::AlignLeft);
  // Inside the MDI area the parent is the QMdiSubWindow that OpenChild made, and closing that
  // takes the frame away together with this widget. Standing alone, the window closes itself.
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, [this] {
    if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget())) sub->close();
    else close();
  });

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("pnlWelcome"));
  header->setStyleSheet(QStringLiteral("#pnlWelcome { background: qlineargradient(x1:0, y1:0, x2:1, y2:0,"
                                       " stop:0 #1f4e8c, stop:1 #5b86c5); }"
                                       "#pnlWelcome QLabel { color: white; }"));
  auto* headerRow = new QHBoxLayout(header);
  auto* picture = new QLabel(header);
  picture->setPixmap(main_.windowIcon().pixmap(48, 48));
  headerRow->addWidget(picture);
  auto* welcome = new QLabel(header);
  welcome->setObjectName(QStringLiteral("Label2"));
  QFont big = welcome->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  big.setBold(true);
  welcome->setFont(big);
  headerRow->addWidget(welcome, 1);
  outer->addWidget(header);
  QLabel* help = MakeLabel(this, "Label4", true);
  outer->addWidget(help, 0, Qt::AlignRight);
  connect(help, &QLabel::linkActivated, this, &TfrmIntroduction::ViewHelpFile);

  PageControl1 = new QStackedWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  outer->addWidget(PageControl1, 1);
  // The order of the page calls fixes the indexes ShowPage takes: TabSheet1 is 0, TabSheet2 is 1,
  // TabSheet3 is 2 and TabSheet4 is 3. A page inserted between them would shift the numbers used
  // in the link handlers below.
  auto page = [&](const char* name) {
    auto* p = new QWidget(PageControl1);
    p->setObjectName(QLatin1String(name));
    auto* l = new QVBoxLayout(p);
    l->setSpacing(10);
    PageControl1->addWidget(p);
    return p;
  };
  // With this window as the connection's context, a handler that captured it cannot run after it
  // is destroyed.
  auto onClick = [this](QLabel* label, std::function<void()> f) {
    connect(label, &QLabel::linkActivated, this, [f = std::move(f)] { f(); });
  };

  QWidget* start = page("TabSheet1");
  AddLabel(start, "Label8");
  AddLabel(start, "Label3");
  AddLabel(start, "Label5");
  onClick(AddLabel(start, "Label27", true), [this] { ShowPage(1); });
  // These two links share one row, so they come from MakeLabel; AddLabel would put each on a line
  // of its own. Word wrap is off so that each keeps its natural width, and the stretch holds them
  // to the left.
  auto* zoneRow = new QHBoxLayout;
  QLabel* label21 = MakeLabel(start, "Label21", true);
  label21->setWordWrap(false);
  label21->hide();
  onClick(label21, [this] { ShowPage(3); });
  QLabel* label7 = MakeLabel(start, "Label7", true);
  label7->setWordWrap(false);
  onClick(label7, [this] { ShowPage(2); });
  zoneRow->addWidget(label21);
  zoneRow->addWidget(label7);
  zoneRow->addStretch(1);
  static_cast<QVBoxLayout*>(start->layout())->addLayout(zoneRow);
  AddLabel(start, "Label26");
  QLabel* configure = AddLabel(start, "Label28", true);
  onClick(configure, [this] { main_.OpenChild(QStringLiteral("Notifications")); });
  // Kept in a member because UpdateStrings and Label6Click write its caption themselves; it must
  // be set before the first UpdateStrings, which uses it without a null check.
  Label6 = AddLabel(start, "Label6", true);
  onClick(Label6, [this] { Label6Click(); });
  static_cast<QVBoxLayout*>(start->layout())->addStretch(1);

  // Adds one link per pair of label name and help context. The context is copied into the handler
  // under a new name, since C++17 does not let a lambda capture a structured binding directly.
  auto steps = [&](QWidget* p, std::initializer_list<std::pair<const char*, int>> items) {
    for (const auto& [name, context] : items) onClick(AddLabel(p, name, true), [this, c = context] { ShowHelpContext(c); });
  };
  QWidget* single = page("TabSheet2");
  AddLabel(single, "lblSingleTitle");
  steps(single, {{"lblSingleDevices", kHelpDevices}, {"lblDaySchedules", kHelpDaySchedules}, {"lblCalendar", kHelpCalendar}});
  onClick(AddLabel(single, "Label4", true), [this] { ViewHelpFile(); });
  onClick(AddLabel(single, "lblBack", true), [this] { ShowPage(0); });
  static_cast<QVBoxLayout*>(single->layout())->addStretch(1);

  QWidget* multiple = page("TabSheet3");
  AddLabel(multiple, "lblMultipleTitle");
  steps(multiple, {{"Label16", kHelpDevices}, {"Label13", kHelpZones}, {"lblDaySchedules", kHelpDaySchedules},
                   {"lblCalendar", kHelpCalendar}});
  onClick(AddLabel(multiple, "lblBack", true), [this] { ShowPage(0); });
  static_cast<QVBoxLayout*>(multiple->layout())->addStretch(1);

  QWidget* phone = page("TabSheet4");
  steps(phone, {{"lblPhoneDevices", kHelpDevices}, {"lblDaySchedules", kHelpDaySchedules}, {"lblCalendar", kHelpCalendar}});
  onClick(AddLabel(phone, "lblBack", true), [this] { ShowPage(0); });
  static_cast<QVBoxLayout*>(phone->layout())->addStretch(1);

  // Has to come after the last label is made: it finds the labels by searching the window's
  // children, and until then they are blank.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmIntroduction::UpdateStrings);
  ShowPage(0);
  resize(551, 562);
}

void TfrmIntroduction::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  // The search goes through all pages, hidden ones included, and names may repeat: each lblBack
  // and each Label4 gets its text here.
  for (QLabel* label : findChildren<QLabel*>()) {
    std::string key = label->objectName().toStdString();
    if (key == "Label16") key = "strcnsiphelp1";
    if (key == "Label13") key = "strcnsiphelp2";
    // The header's picture has no object name and is skipped; setting a text on it would drop its
    // pixmap. Label6 is left out because its caption depends on the setting, not on its name
    // alone.
    if (key.empty() || label == Label6) continue;
    const QString text = Text(key);
    if (text.isEmpty()) continue;
    label->setText(label->property("link").toBool() ? LinkHtml(text) : text);
  }
  // The switch names what a click does.
  Label6->setText(LinkHtml(gSettings.NotifShowBar() ? Text("strcnhideemergbar") : Text("strcnshownotificationbar")));
  // The notification window comes with the notification issue's windows.
  if (QLabel* configure = findChild<QLabel*>(QStringLiteral("Label28"))) {
    // The toolbar button starts disabled and is enabled when SetWindowFactory registers a window
    // for "Notifications", so its state tells whether the link can open anything. A missing item
    // counts as not available. The loop above has already written the normal link, so only the
    // unavailable case needs to replace it.
    const QAction* window = main_.Item(QStringLiteral("dxBarLargeButton4"));
    const bool available = window && window->isEnabled();
    configure->setEnabled(available);
    // A link that cannot be followed does not look like one.
    if (!available) configure->setText(QStringLiteral("<span style=\"color:#808080;\">") +
                                       Text("Label28").toHtmlEscaped() + QStringLiteral("</span>"));
  }
}

// An index without a page is ignored by QStackedWidget, and the current page stays.
void TfrmIntroduction::ShowPage(int page) { PageControl1->setCurrentIndex(page); }

int TfrmIntroduction::Page() const { return PageControl1->currentIndex(); }

void TfrmIntroduction::Label6Click() {
  const bool show = !gSettings.NotifShowBar();
  // Stored before the bar is touched: DisplayNotificationButtons reads this setting, and with the
  // old value it would hide the panel instead of filling it.
  gSettings.SetNotifShowBar(show);
  Label6->setText(LinkHtml(Text(show ? "strcnhideemergbar" : "strcnshowemergbar")));
  if (show) {
    main_.DisplayNotificationButtons();
  } else {
    main_.Panel1()->hide();
  }
  // Taken after the switch, so NOTIFSHOWBAR carries the new value. The request sends the other
  // notification settings along as they stand in the same snapshot.
  const TServerSettings::Values s = gSettings.Snapshot();
  const std::string reply = main_.Services().sender->Send(BuildRequest(
      "NOTIFICATION", "UPDATENOTIFICATIONSETTINGS",
      TXmlAttrs{{"NOTIFSHOWBAR", TrueFalse(s.NotifShowBar)},
                {"NOTIFENABLESIP", TrueFalse(s.NotifEnableSIP)},
                {"NOTIFBARIXUSEDEFAULT", TrueFalse(s.NotifBarixUseDefault)},
                {"NOTIFBARIXUSETCP", TrueFalse(s.NotifBarixUseTCP)},
                {"NOTIFBARIXTCPPORT", std::to_string(s.NotifBarixTCPPort)},
                {"NOTIFBARIXUDPPORT", std::to_string(s.NotifBarixUDPPort)},
                {"SIPNOTIFSTOPCODE", s.SIPNotifStopCode},
                {"SIPNOTIFHANGUP", TrueFalse(s.SIPNotifHangUp)}}));
  const TReplyReader reader(reply, "NOTIFICATION", "UPDATENOTIFICATIONSETTINGS");
  // An error reply brings up the server's text at the window's top-left corner; the switch and its
  // caption keep their new state.
  if (reader.IsError())
    main_.Services().boxes->Warning(this, QString::fromStdString(reader.ErrorText()), mapToGlobal(QPoint(0, 0)));
}

void TfrmIntroduction::ViewHelpFile() {
  const QString file = HelpIndexFile();
  // A missing help service and a viewer that reports failure end in the same warning, unlike in
  // ShowHelpContext.
  THelpService* help = main_.Services().help;
  if (!help || !help->ShowHelp(file, kHelpContents))
    main_.Services().boxes->Warning(this, Text("strcnwunabletofindhelpfile") + QLatin1Char(' ') + file,
                                    mapToGlobal(QPoint(0, 0)));
}

void TfrmIntroduction::ShowHelpContext(int context) {
  // Only a missing help file is reported; a viewer that cannot open the
  // page fails quietly.
  const QString file = HelpIndexFile();
  // A folder of that name counts as missing too, since isFile is true for files only.
  if (!QFileInfo(file).isFile()) {
    main_.Services().boxes->Warning(this, Text("strcnwunabletofindhelpfile") + QLatin1Char(' ') + file,
                                    mapToGlobal(QPoint(0, 0)));
    return;
  }
  if (THelpService* help = main_.Services().help) help->ShowHelp(file, context);
}
