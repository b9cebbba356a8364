#include "ui/main/mainwindow.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QMoveEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <cmath>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "platform/clock.h"
#include "scheduling/belltimer.h"
#include "ui/main/about.h"
#include "ui/main/autostart.h"
#include "ui/main/eventdrain.h"
#include "ui/main/introduction.h"
#include "ui/main/options.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/services/trayicon.h"
#include "ui/widgets/announce.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/placement.h"

namespace {

const TTextTable kTexts = {
    {"strlWMVCORE", "WMVCORE.DLL"},
    {"strcncurrenttime", "Current Time:"},
    {"strcnwcd3oerror",
     "Unable to communicate to CD3O service. CD3O drivers and Windows service must be installed and running.:"},
    {"strcnupdatecd3odevicelist", "Updating CD3O device list"},
    {"strcnwcd3odevicecount", "CD3O Device Count Changed: Updating CD3O Player List"},
    {"strcnnextsequence", "Sequence:"},
    {"strcnnextsequencehint", "Next event in sequence:"},
    {"strcnnextbell", "Next Bell:"},
    {"strcnnextbellnonescheduled", "None Scheduled"},
    {"strcnnextbellschedulerdisabled", "Next Bell: Scheduler Disabled"},
    {"strcnnextbellschedulerdisabledhint", "Scheduler disabled.  Enable scheduler under Options in the menu bar."},
    {"strcnwNotificationConfirm", "Are you sure you want to launch notification:"},
    {"strcnwErrorLoadingNotifications", "Error loading notifications:"},
    {"strcnwNotificationGone", "was not started: it has been deleted."},
    {"strcnwNotificationNotStarted", "was not started:"},
    {"strcnwNotificationIsRunning", "is running."},
    {"strcnwOtherNotificationRunning", "another notification is running."},
    {"strcnnotificationbaroff", "The notification bar was switched off."},
    {"strcnwDisableSchedulerConfirmBegin", "Are you sure you want to disable the"},
    {"strcnwDisableSchedulerConfirmEnd", "scheduler?"},
    {"strcnwZoneManagerWarning",
     "The Zone Manager is for the network audio configuration or PC client configuration to create multiple zones.  "
     "For sound card (single zone) configurations, a default zone of \"Sound Card\" is available in the scheduler "
     "windows."},
    {"strcnEnableScheduler", "Enable Scheduler"},
    {"strcnDisableScheduler", "Disable Scheduler"},
    {"strcnwunabletoopenhelpfile", "Unable to open help file:"},
    // Menus and bars, by the name of their item.
    {"mnuFile", "&File"},
    {"Exit1", "&Close Window"},
    {"dxBarButton3", "E&xit TollHarbinger"},
    {"mnuDevices", "&Devices"},
    {"DeviceManager1", "Device Manager..."},
    {"ZoneManager1", "Zone Manager..."},
    {"PCMZoneManager", "PCM Zone Manager..."},
    {"dxIntercom1", "Intercom..."},
    {"Notifications", "&Notifications..."},
    {"mnuScheduler", "&Scheduler"},
    {"DailyScheduler1", "Day Scheduler..."},
    {"CalendarScheduler1", "Calendar Scheduler..."},
    {"dxSoundSeq", "Sound Sequences..."},
    {"mnuStopActiveBells", "Stop Active &Bells"},
    {"mnuNotifications", "&Notifications"},
    {"mnuNotificationBar", "Go To Notification Bar"},
    {"mnuStopNotification", "&Stop Running Notification"},
    {"strcnnonotifications", "(No notifications)"},
    {"strcnnotificationstarted", "Notification started:"},
    {"strcnnotificationstopped", "Notification stopped:"},
    {"mnuOptions", "&Options"},
    {"dxBarButton2", "General Options..."},
    {"dxBarButton13", "View Log Folder..."},
    {"mnuWindow", "&Window"},
    {"Cascade1", "&Cascade"},
    {"mnuTileHorizontally1", "Tile &Horizontally"},
    {"mnuTileVertically1", "Tile &Vertically"},
    {"Close1", "C&lose"},
    {"CloseAll1", "Close &All"},
    {"mnuHelp", "&Help"},
    {"Contents1", "&Contents"},
    {"dxBarButton9", "&View Introduction Window"},
    {"dxTrainingDemos", "&Training Demos"},
    {"dxBarButton6", "Online &Guide"},
    {"dxBarButton7", "&Download PC Clients"},
    {"dxBarButton8", "TollHarbinger &Home Page"},
    {"AboutCarrowind1", "&About TollHarbinger"},
    {"dxBarLargeButton1", "Devices"},
    {"dxZones", "Zones"},
    {"dxSoundSequence", "Sound Sequences"},
    {"dxDayScheduler", "Day Scheduler"},
    {"dxCalendar", "Calendar"},
    {"dxIntercom", "Intercom"},
    {"dxBarLargeButton4", "Notifications"},
    {"dxBarLargeButton7", "PCM Zones"},
    {"dxStopActiveBells", "Stop Active Bells"},
    {"dxStopActiveBellsHint", "Stop any bell events currently playing"},
    {"NotificationsPanel", "Notifications"},
    {"MdiArea", "Windows"},
    {"strcnbellsstopped", "Active bells stopped at"},
};

// The Help menu's page items: pages of the help that ships with the program.
const struct {
  const char* item;
  const char* page;
  const char* section;
} kWebPages[] = {
    {"dxTrainingDemos", "index.html", "first-schedule"},
    {"dxBarButton6", "index.html", ""},
    {"dxBarButton7", "devices.html", "pc-clients"},
    {"dxBarButton8", "index.html", "about"},
};

// The large buttons and the menu item each stands for.
const struct {
  const char* button;
  const char* item;
  QStyle::StandardPixmap icon;
} kLargeButtons[] = {
    {"dxBarLargeButton1", "DeviceManager1", QStyle::SP_ComputerIcon},
    {"dxZones", "ZoneManager1", QStyle::SP_DirHomeIcon},
    {"dxSoundSequence", "dxSoundSeq", QStyle::SP_MediaVolume},
    {"dxDayScheduler", "DailyScheduler1", QStyle::SP_FileDialogDetailedView},
    {"dxCalendar", "CalendarScheduler1", QStyle::SP_FileDialogContentsView},
    {"dxIntercom", "dxIntercom1", QStyle::SP_MediaPlay},
    {"dxBarLargeButton4", "Notifications", QStyle::SP_MessageBoxWarning},
    {"dxBarLargeButton7", "PCMZoneManager", QStyle::SP_DriveNetIcon},
};

// The program's icon: a bell on a round badge.
QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x4e, 0x8c));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    const double s = size / 64.0;
    QPainterPath bell;
    bell.moveTo(18 * s, 44 * s);
    bell.cubicTo(22 * s, 38 * s, 20 * s, 16 * s, 32 * s, 15 * s);
    bell.cubicTo(44 * s, 16 * s, 42 * s, 38 * s, 46 * s, 44 * s);
    bell.closeSubpath();
    p.setBrush(QColor(0xf2, 0xc2, 0x3a));
    p.drawPath(bell);
    p.drawEllipse(QPointF(32 * s, 48 * s), 4 * s, 4 * s);
    icon.addPixmap(pm);
  }
  return icon;
}

// A standard icon drawn at the bar's size: the style's own come in several
// sizes, and the bar's buttons would not line up.
QIcon BarIcon(const QStyle& style, QStyle::StandardPixmap which, int size) {
  const QIcon source = style.standardIcon(which);
  QIcon icon;
  for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
    const QPixmap pm = source.pixmap(QSize(size, size), mode)
                           .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap canvas(size, size);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.drawPixmap((size - pm.width()) / 2, (size - pm.height()) / 2, pm);
    p.end();
    icon.addPixmap(canvas, mode);
  }
  return icon;
}

// Stop Active Bells: a red stop sign.
QIcon StopIcon() {
  QPixmap pm(24, 24);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xc0, 0x20, 0x20));
  p.drawEllipse(QRectF(1, 1, 22, 22));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(8, 8, 8, 8));
  return QIcon(pm);
}

// A child window of the MDI area as assistive tools see it. Qt's own reports
// a window that sticks out of the area as offscreen, and a screen reader
// then skips it and every control in it, though most of it shows and the
// area scrolls to the rest; only a window wholly outside the area is off.
class TAccessibleChildWindow : public QAccessibleWidget {
 public:
  explicit TAccessibleChildWindow(QMdiSubWindow* sub) : QAccessibleWidget(sub, QAccessible::Window) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const QMdiSubWindow* sub = Sub();
      if (!sub->windowTitle().isEmpty()) return sub->windowTitle();
      if (sub->widget()) return sub->widget()->windowTitle();
    }
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const QMdiSubWindow* sub = Sub();
    if (const QWidget* area = sub->parentWidget()) s.offscreen = !area->contentsRect().intersects(sub->geometry());
    if (!sub->isMaximized()) {
      s.movable = true;
      s.sizeable = true;
    }
    const QWidget* focus = QApplication::focusWidget();
    if (focus && (focus == sub || sub->isAncestorOf(focus))) s.focused = true;
    return s;
  }

 private:
  const QMdiSubWindow* Sub() const { return static_cast<const QMdiSubWindow*>(object()); }
};

QAccessibleInterface* ChildWindowAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("QMdiSubWindow") && object && object->isWidgetType())
    if (auto* sub = qobject_cast<QMdiSubWindow*>(object)) return new TAccessibleChildWindow(sub);
  return nullptr;
}

std::string ClockText(bool clock24) {
  const TDateTime now = LocalDateTime(GetClock()->Now());
  std::string t = FormatWireTime(now.time);
  if (clock24) {
    try {
      t = ConvertTo24Hour(t);
    } catch (const std::exception&) {
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
  }
  return t;
}

}  // namespace

bool MainZoneItemsVisible(bool zonesVisible) {
  if (!zonesVisible) return false;
  const TServerSettings::Values s = gSettings.Snapshot();
  return s.EnablePCClients || s.EnableBarix || s.EnableUSBRelayController || s.EnableNetworkAudio ||
         s.EnableMultiCast || gDigitalAcousticsEnabled || s.EnableCisco || s.EnableANETD || s.EnableemClock ||
         s.EnableSTech;
}

bool AnyZoneOutput() {
  const TServerSettings::Values s = gSettings.Snapshot();
  return s.EnableNetworkAudio || s.EnablePCClients || s.EnableBarix || s.EnableUSBRelayController || s.EnablePhone ||
         s.EnableSIPDest || s.EnableMultiCast || s.EnableSTech || s.EnableMultipleSoundCards ||
         gDigitalAcousticsEnabled || s.EnableCisco || s.EnableANETD || s.EnableemClock;
}

const TTextTable& TfrmMain::Texts() { return kTexts; }

QList<QKeySequence> NotificationBarKeys() {
  return {QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)};
}

QString WithAccessKey(const QString& name, QSet<QChar>& taken) {
  QString text = name;
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&')) {
      ++i;  // an escaped '&'
      continue;
    }
    const QChar key = text[i].toUpper();
    if (!key.isLetterOrNumber() || taken.contains(key)) continue;
    taken.insert(key);
    text.insert(i, QLatin1Char('&'));
    break;
  }
  return text;
}

QList<QKeySequence> StopActiveBellsKeys() {
  return {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B), QKeySequence(Qt::Key_MediaStop)};
}

TfrmMain::TfrmMain(TUiServices& services, QWidget* parent)
    : QMainWindow(parent), services_(services), texts_("frmMain", kTexts) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QString::fromStdString(gProgramName));
  setWindowIcon(ProgramIcon());
  setMinimumSize(426, 185);

  auto* central = new QWidget(this);
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  panel_ = new QWidget(central);
  panel_->setObjectName(QStringLiteral("Panel1"));
  auto* panelLayout = new QVBoxLayout(panel_);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panelLayout->setSpacing(0);
  auto* panelTitle = new QLabel(panel_);
  panelTitle->setObjectName(QStringLiteral("NotificationsPanel"));
  panelTitle->setAlignment(Qt::AlignCenter);
  panelTitle->setStyleSheet(QStringLiteral("QLabel { background: #1f4e8c; color: white; font-weight: bold;"
                                           " padding: 4px; }"));
  panelLayout->addWidget(panelTitle);
  barScroll_ = new QScrollArea(panel_);
  barScroll_->setObjectName(QStringLiteral("NotificationsScroll"));
  barScroll_->setWidgetResizable(true);
  barScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  barScroll_->setFrameShape(QFrame::NoFrame);
  bar_ = new TNotificationBar(barScroll_);
  barScroll_->setWidget(bar_);
  panelLayout->addWidget(barScroll_, 1);
  panel_->setFixedWidth(150);
  row->addWidget(panel_);
  mdi_ = new QMdiArea(central);
  mdi_->setObjectName(QStringLiteral("MdiArea"));
  // Windows larger than the area (the calendar, the day scheduler on a small
  // main window) are scrolled to, not cut off.
  mdi_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mdi_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  row->addWidget(mdi_, 1);
  setCentralWidget(central);
  connect(bar_, &TNotificationBar::itemClicked, this, &TfrmMain::InspectorBar1ItemClick);
  // A control that takes the focus in a window larger than the area is
  // scrolled into view, so the operator sees what the keys act on.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && !opening_ && mdi_->viewport()->isAncestorOf(now)) ScrollToControl(*now);
    // Closing the last child window (the introduction's OK at the first
    // start) left the focus nowhere: the keys did nothing and a screen reader
    // was told of no focus. It goes back to where the program starts.
    if (!now)
      QTimer::singleShot(0, this, [this] {
        if (QApplication::focusWidget() || QApplication::activeWindow() != this) return;
        if (barScroll_->isVisible())
          barScroll_->setFocus(Qt::OtherFocusReason);
        else
          mdi_->setFocus(Qt::OtherFocusReason);
      });
  });
  static const bool accessibleChildWindows = [] {
    QAccessible::installFactory(ChildWindowAccessible);
    QAccessible::installFactory(CaptionNamedAccessible);
    return true;
  }();
  (void)accessibleChildWindows;

  BuildMenus();
  BuildToolBars();
  RegisterScheduleWindows(*this);

  auto* statusBar = new QStatusBar(this);
  statusBar->setObjectName(QStringLiteral("StatusBar1"));
  const int widths[3] = {100, 250, 50};
  for (int i = 0; i < 3; ++i) {
    status_[i] = new QLabel(statusBar);
    status_[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    status_[i]->setMinimumWidth(widths[i]);
    statusBar->addWidget(status_[i], i == 1 ? 1 : 0);
  }
  // The server's notices are sentences longer than the window is wide: they
  // wrap, and the status line grows to show them whole.
  status_[1]->setWordWrap(true);
  setStatusBar(statusBar);

  trayMenu_ = new QMenu(this);
  trayMenu_->setObjectName(QStringLiteral("PopupMenu1"));
  auto* view = trayMenu_->addAction(QString());
  view->setObjectName(QStringLiteral("ViewAlarmWindow1"));
  connect(view, &QAction::triggered, this, &TfrmMain::Details1Click);
  items_.insert(view->objectName(), view);
  auto* exit = trayMenu_->addAction(QString());
  exit->setObjectName(QStringLiteral("ExitHornwick1"));
  connect(exit, &QAction::triggered, this, &TfrmMain::ExitItemClick);
  items_.insert(exit->objectName(), exit);

  msgEventHandler_ = new QTimer(this);
  msgEventHandler_->setObjectName(QStringLiteral("msgEventHandler"));
  msgEventHandler_->setInterval(50);
  connect(msgEventHandler_, &QTimer::timeout, this, &TfrmMain::msgEventHandlerTimer);
  tmClock_ = new QTimer(this);
  tmClock_->setObjectName(QStringLiteral("tmClock"));
  tmClock_->setInterval(1000);
  connect(tmClock_, &QTimer::timeout, this, &TfrmMain::tmClockTimer);
  tmClock_->start();

  UpdateStrings();
  nextSequence_->hide();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmMain::UpdateStrings);
  if (services_.tray) connect(services_.tray, &TTrayIcon::restoreRequested, this, &TfrmMain::Details1Click);
}

TfrmMain::~TfrmMain() {
  if (services_.tray) services_.tray->Hide();
}

QString TfrmMain::Text(std::string_view key) const { return texts_.Text(key); }

QAction* TfrmMain::Item(const QString& name) const { return items_.value(name, nullptr); }

QAction* TfrmMain::AddItem(QMenu* menu, const char* name, std::function<void()> handler) {
  auto* action = menu->addAction(QString());
  action->setObjectName(QLatin1String(name));
  if (handler)
    connect(action, &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
  items_.insert(action->objectName(), action);
  return action;
}

void TfrmMain::BuildMenus() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("MainMenu"));
  auto menu = [&](const char* name) {
    QMenu* m = bar->addMenu(QString());
    m->setObjectName(QLatin1String(name));
    items_.insert(m->objectName(), m->menuAction());
    return m;
  };
  QMenu* file = menu("mnuFile");
  AddItem(file, "Exit1", [this] { close(); });
  AddItem(file, "dxBarButton3", [this] { ExitItemClick(); });

  // The windows of these items come with their own factories; until then
  // their items stay disabled.
  QMenu* devices = menu("mnuDevices");
  for (const char* name : {"DeviceManager1", "ZoneManager1", "PCMZoneManager", "dxIntercom1"})
    AddItem(devices, name, [this, name] { OpenChild(QLatin1String(name)); })->setEnabled(false);
  // The bars are no Tab stops: what only a bar offered is in a menu too, so
  // a keyboard alone reaches it.
  devices->addSeparator();
  AddItem(devices, "Notifications", [this] { OpenChild(QStringLiteral("Notifications")); })->setEnabled(false);
  QMenu* scheduler = menu("mnuScheduler");
  for (const char* name : {"DailyScheduler1", "CalendarScheduler1", "dxSoundSeq"})
    AddItem(scheduler, name, [this, name] { OpenChild(QLatin1String(name)); })->setEnabled(false);
  scheduler->addSeparator();
  QAction* stop = AddItem(scheduler, "mnuStopActiveBells", [this] { dxStopActiveBellsClick(); });
  stop->setShortcuts(StopActiveBellsKeys());
  // Anywhere in the main window, child windows included.
  stop->setShortcutContext(Qt::WindowShortcut);

  // The notification buttons by keyboard from any window: each one is an
  // item here, its access key a letter of its name, and F6 takes the focus
  // to the bar and back to the open window.
  notificationsMenu_ = menu("mnuNotifications");
  notificationsMenu_->addSeparator();
  QAction* toBar = AddItem(notificationsMenu_, "mnuNotificationBar", [this] { SwitchFocusPane(); });
  toBar->setShortcuts(NotificationBarKeys());
  toBar->setShortcutContext(Qt::WindowShortcut);
  connect(notificationsMenu_, &QMenu::aboutToShow, this, &TfrmMain::FillNotificationsMenu);

  QMenu* options = menu("mnuOptions");
  AddItem(options, "dxBarButton2", [this] { ShowOptions(); });
  AddItem(options, "dxBarButton13", [this] {
    if (services_.help) services_.help->OpenUrl(QUrl::fromLocalFile(QString::fromStdString(gAppDir() + "logs")));
  });
  AddItem(options, "dxSchedulerEnabled", [this] { dxSchedulerEnabledClick(); });

  QMenu* window = menu("mnuWindow");
  AddItem(window, "Cascade1", [this] { mdi_->cascadeSubWindows(); });
  AddItem(window, "mnuTileHorizontally1", [this] { TileChildren(Qt::Horizontal); });
  AddItem(window, "mnuTileVertically1", [this] { TileChildren(Qt::Vertical); });
  window->addSeparator();
  AddItem(window, "Close1", [this] { mdi_->closeActiveSubWindow(); });
  AddItem(window, "CloseAll1", [this] { mdi_->closeAllSubWindows(); });

  QMenu* help = menu("mnuHelp");
  AddItem(help, "Contents1", [this] { ShowHelpContents(); });
  AddItem(help, "dxBarButton9", [this] { ShowIntroduction(); });
  for (const auto& page : kWebPages)
    AddItem(help, page.item, [this, page] {
      if (services_.help) services_.help->OpenUrl(HelpPageUrl(QLatin1String(page.page), QLatin1String(page.section)));
    });
  help->addSeparator();
  AddItem(help, "AboutCarrowind1", [this] { ShowAbout(); });
}

void TfrmMain::BuildToolBars() {
  mainBar_ = addToolBar(QStringLiteral("main"));
  mainBar_->setObjectName(QStringLiteral("main"));
  mainBar_->setIconSize(QSize(32, 32));
  mainBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  mainBar_->setMovable(false);
  for (const auto& b : kLargeButtons) {
    QAction* action = mainBar_->addAction(BarIcon(*style(), b.icon, 32), QString());
    action->setObjectName(QLatin1String(b.button));
    const QString item = QLatin1String(b.item);
    connect(action, &QAction::triggered, this, [this, item] { OpenChild(item); });
    action->setEnabled(false);
    items_.insert(action->objectName(), action);
  }
  addToolBarBreak();
  clockBar_ = addToolBar(QStringLiteral("Clock"));
  clockBar_->setObjectName(QStringLiteral("Clock"));
  clockBar_->setMovable(false);
  clockBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  QAction* stop = clockBar_->addAction(StopIcon(), QString());
  stop->setObjectName(QStringLiteral("dxStopActiveBells"));
  connect(stop, &QAction::triggered, this, &TfrmMain::dxStopActiveBellsClick);
  items_.insert(stop->objectName(), stop);
  auto label = [&](const char* name) {
    auto* l = new QLabel(clockBar_);
    l->setObjectName(QLatin1String(name));
    l->setContentsMargins(12, 0, 12, 0);
    clockBar_->addWidget(l);
    return l;
  };
  currentTime_ = label("dxCurrentTime");
  nextBell_ = label("dxNextBell");
  nextSequence_ = label("dxNextSequence");
  static1_ = label("dxBarStatic1");
  // The clock keeps its width as the seconds change.
  currentTime_->setMinimumWidth(currentTime_->fontMetrics().horizontalAdvance(QStringLiteral("Current Time: 00:00:00 AM")) + 24);
}

void TfrmMain::UpdateStrings() {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    const std::string name = it.key().toStdString();
    if (name == "dxSchedulerEnabled" || name == "ViewAlarmWindow1" || name == "ExitHornwick1") continue;
    const QString text = texts_.Text(name);
    if (!text.isEmpty()) it.value()->setText(text);
  }
  Item(QStringLiteral("dxSchedulerEnabled"))
      ->setText(Text(gSettings.EnableScheduler() ? "strcnDisableScheduler" : "strcnEnableScheduler"));
  shownScheduler_ = gSettings.EnableScheduler();
  Item(QStringLiteral("dxStopActiveBells"))->setToolTip(Text("dxStopActiveBellsHint"));
  if (auto* title = panel_->findChild<QLabel*>(QStringLiteral("NotificationsPanel")))
    title->setText(Text("NotificationsPanel"));
  // The program starts with the focus on the bar's area (not on an alert's
  // button, which a stray Space would press): a screen reader names it.
  barScroll_->setAccessibleName(Text("NotificationsPanel"));
  mdi_->setAccessibleName(Text("MdiArea"));
  const QString program = QString::fromStdString(gProgramName);
  Item(QStringLiteral("ViewAlarmWindow1"))
      ->setText(Text("strcnview") + QLatin1Char(' ') + program + QLatin1Char(' ') + Text("strcnWindow"));
  Item(QStringLiteral("ExitHornwick1"))->setText(Text("strcnexit") + QLatin1Char(' ') + program);
  tmClockTimer();
}

void TfrmMain::FinishStartup() {
  UpdateStrings();
  // The server's own start-up counts fewer output kinds; the windows need
  // every kind that has zones (multicast, Cisco, signs...) counted.
  FollowServerSettings();
  ApplyAutostart(services_.clientSettings.AutoStartClient, services_.autostartFile, services_.programPath,
                 services_.programFolder);
  DisplayNotificationButtons();
  const TMainWindowPlacement& p = services_.clientSettings.MainWindowPlacement;
  move(p.Left, p.Top);
  resize(p.Width, p.Height);
  if (p.Status == 1) setWindowState(windowState() | Qt::WindowMaximized);
  WriteLog("frmMain.Create - Creating icon for system tray");
  if (services_.tray) services_.tray->Show(windowIcon(), QString::fromStdString(gProgramName), trayMenu_);
  WriteLog("frmMain.Create - Finished creating form");
}

// ---------------------------------------------------------------------------
// The event drain

void TfrmMain::StartDrain() {
  drainEnabled_ = true;
  msgEventHandler_->start();
}

void TfrmMain::StopDrain() {
  drainEnabled_ = false;
  msgEventHandler_->stop();
}

void TfrmMain::msgEventHandlerTimer() {
  // No second tick while this one shows a box: new events wait in the list.
  msgEventHandler_->stop();
  if (gAlertState.TakeSIPCodeStopped()) bar_->SetSelected(bar_->Selected(), false);
  std::vector<TTHMessageRec> records;
  if (std::shared_ptr<TTHMessageList> list = gthlist()) records = list->Drain();
  const TDrainOutcome out = InterpretEvents(records, [this](std::string_view key) { return Text(key).toStdString(); });
  for (const std::string& line : out.logLines) WriteLog(line);
  if (out.nextBell) {
    nextBell_->setText(QString::fromStdString(out.nextBell->caption));
    nextBell_->setToolTip(QString::fromStdString(out.nextBell->hint));
  }
  if (out.nextSequence) {
    nextSequence_->setText(QString::fromStdString(out.nextSequence->caption));
    nextSequence_->setToolTip(QString::fromStdString(out.nextSequence->hint));
  }
  // Rebuilt before the tick's selections: the rebuilt bar marks the alert
  // running now, and the events after it still apply on top.
  if (out.rebuildButtons) DisplayNotificationButtons();
  // Whoever started or stopped it (this window, a console, a paging station
  // or a phone), the status line says what runs now; what the window's own
  // start or stop said already is not read out twice.
  const auto showAlertChange = [this](const QString& text) {
    if (status_[1]->text() != text) ShowResult(text);
  };
  // A colleague's rename of the running notification: what the window
  // names it by from now on (its stop, the menu's Stop, the status line).
  if (out.rebuildButtons && !runningId_.isEmpty()) {
    const QString now = NotificationName(runningId_);
    const QString startedText = Text("strcnnotificationstarted") + QLatin1Char(' ') + runningName_;
    if (!now.isEmpty() && now != runningName_) {
      if (status_[1]->text() == startedText) ShowResult(Text("strcnnotificationstarted") + QLatin1Char(' ') + now);
      runningName_ = now;
    }
  }
  for (const TButtonOp& op : out.buttons) {
    if (op.kind == TButtonOp::TKind::Select) {
      // The event names the notification as it was called when it started;
      // a colleague may have renamed it since, or given its name to another
      // one. The button marked and the name said are those of the id that
      // runs.
      runningId_ = gAlertState.Active() ? QString::number(gAlertState.ActiveNotificationID()) : QString();
      const QString now = runningId_.isEmpty() ? QString() : NotificationName(runningId_);
      runningName_ = now.isEmpty() ? QString::fromStdString(op.name) : now;
      SelectRunningAlert();
      showAlertChange(Text("strcnnotificationstarted") + QLatin1Char(' ') + runningName_);
    } else {
      showAlertChange((Text("strcnnotificationstopped") + QLatin1Char(' ') + runningName_).trimmed());
      runningName_.clear();
      runningId_.clear();
      bar_->DeselectAll();
    }
  }
  FollowRunningAlert();
  if (out.statusText) status_[1]->setText(QString::fromStdString(*out.statusText));
  if (out.stopIntercomMessage) emit intercomStopRequested();
  if (deviceSink_)
    for (const std::string& method : out.deviceEvents) deviceSink_(method);
  FollowServerSettings();
  if (out.rebuildButtons) emit notificationsChanged();
  if (out.notificationStepsChanged) emit notificationStepsChanged();
  if (out.zonesChanged) emit zonesChanged();
  if (out.daySchedulesChanged) emit daySchedulesChanged();
  if (out.sequencesChanged) emit sequencesChanged();
  if (gshowbelltimererror.exchange(false) && services_.boxes)
    services_.boxes->Show(this, {TMsgDlgType::Warning, QString::fromStdString(gbelltimererror()), mbOK, {}, true});
  if (drainEnabled_) msgEventHandler_->start();
}

// ---------------------------------------------------------------------------
// Notification buttons

void TfrmMain::SetBarGradient(bool gradient) {
  shownGradient_ = gradient;
  bar_->SetGradient(gradient);
}

void TfrmMain::DisplayNotificationButtons() {
  const bool wasShown = !panel_->isHidden();
  shownBar_ = gSettings.NotifShowBar();
  FollowRunningAlert();
  if (!gSettings.NotifShowBar()) {
    // Hidden with the focus in it, the bar would hand the focus on to the
    // open window's first control, where the next key meant for the bar
    // opens a list or presses a button: it goes to the main window itself,
    // which no key operates, and the operator is told why.
    //
    // While a box or dialog of the program is open (the launch question,
    // General Options), the focus the window gets back when it closes is
    // the window's own: left on a hidden button, Qt would hand it to the
    // first control of the open window instead. It is moved now, and the
    // operator told once the window is theirs again.
    const auto inBar = [this](QWidget* w) { return w && panel_->isAncestorOf(w); };
    const bool focusInBar = inBar(QApplication::focusWidget()) || inBar(focusWidget());
    if (focusInBar) setFocus(Qt::OtherFocusReason);
    panel_->hide();
    bar_->hide();
    if (wasShown && (focusInBar || isActiveWindow())) {
      if (isActiveWindow())
        ShowResult(Text("strcnnotificationbaroff"));
      else
        barOffUntold_ = true;
    }
    return;
  }
  barOffUntold_ = false;
  panel_->show();
  bar_->show();
  SetBarGradient(gSettings.NotifUseGradient());
  const std::string reply = services_.sender->Send(BuildRequest("NOTIFICATION", "LISTNOTIFICATIONS", std::nullopt));
  const TReplyReader reader(reply, "NOTIFICATION", "LISTNOTIFICATIONS");
  if (!reader.Matches()) return;
  const auto records = ReadNotificationButtons(reader);
  if (!records) {
    WriteLog(Text("strcnwErrorLoadingNotifications").toStdString() + " the list's count cannot be read");
    return;
  }
  std::vector<TNotificationBar::TItem> items;
  for (const TNotificationButtonRec& r : *records) {
    QIcon icon;
    if (!r.icon.empty()) {
      const std::string path = NotificationIconPath(r.icon, gAppDir());
      QPixmap pixmap;
      if (pixmap.load(QString::fromStdString(path)))
        icon = QIcon(pixmap);
      else
        // One bad icon costs only its picture: the button and the ones after it stay.
        WriteLog(Text("strcnwErrorLoadingNotifications").toStdString() + " unable to load icon " + path +
                 " of notification " + r.name);
    }
    items.push_back({QString::fromStdString(r.id), QString::fromStdString(r.name), icon, r.confirm});
  }
  bar_->SetItems(items);
  // A rebuilt bar still shows the running alert, so its button stops it.
  SelectRunningAlert();
}

QString TfrmMain::NotificationName(const QString& id) {
  if (!panel_->isHidden()) {
    const QToolButton* button = bar_->FindId(id);
    return button ? button->text() : QString();
  }
  // The buttons of a bar that is off are not brought up to date.
  const std::string reply = services_.sender->Send(BuildRequest("NOTIFICATION", "LISTNOTIFICATIONS", std::nullopt));
  const TReplyReader reader(reply, "NOTIFICATION", "LISTNOTIFICATIONS");
  if (const auto records = ReadNotificationButtons(reader))
    for (const TNotificationButtonRec& r : *records)
      if (QString::fromStdString(r.id) == id) return QString::fromStdString(r.name);
  return QString();
}

void TfrmMain::SelectRunningAlert() {
  for (QToolButton* button : bar_->Items()) {
    long long id = 0;
    bar_->SetSelected(button, gAlertState.Active() && TryParseInt(TNotificationBar::IdOf(button).toStdString(), id) &&
                                  id == gAlertState.ActiveNotificationID());
  }
}

void TfrmMain::InspectorBar1ItemClick(QToolButton* item) {
  if (!item) return;
  const QString caption = item->text();
  if (item->isChecked()) {
    // A refused stop (the alert had ended meanwhile) is said; the button
    // is let go either way, as the server holds no alert of it running.
    SendShowingRefusal(*services_.sender, *services_.boxes, this,
                       BuildRequest("NOTIFICATION", "STOPALERT", TXmlAttrs{{"NAME", caption.toStdString()}}),
                       MainTopLeft());
    bar_->SetSelected(item, false);
    return;
  }
  // One notification at a time.
  if (bar_->Selected()) return;
  // Taken before the question: the button may be gone after it.
  const QString id = TNotificationBar::IdOf(item);
  if (TNotificationBar::NeedsConfirm(item)) {
    const TScreenPoint at = MessageDlgPosition({QCursor::pos().x(), QCursor::pos().y()});
    if (!services_.boxes->Confirm(this, Text("strcnwNotificationConfirm") + QLatin1Char(' ') + caption + QLatin1Char('?'),
                                  QPoint(at.x, at.y)))
      return;
  }
  StartNotification(id, caption);
}

void TfrmMain::StartNotification(const QString& id, const QString& caption) {
  // Started by its id: a console may rename the notification while its
  // question is open, or hand its name on to another one, and only the one
  // the operator confirmed may start. A bar that is off is not refreshed,
  // so its names may be old; the id holds all the same.
  //
  // A start that did not happen is said in a box and on the status line,
  // which a screen reader reads out and which keeps it once the box is closed.
  const auto refuse = [this](const QString& text) {
    ShowResult(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    services_.boxes->Warning(this, text, MainTopLeft());
  };
  QToolButton* item = bar_->FindId(id);
  if (!item) {
    refuse(caption + QLatin1Char(' ') + Text("strcnwNotificationGone"));
    return;
  }
  const QString name = item->text();
  bar_->SetSelected(item, true);
  const std::string reply = services_.sender->Send(BuildRequest(
      "NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", name.toStdString()}, {"NOTIFICATIONID", id.toStdString()}}));
  const TReplyReader reader(reply, "NOTIFICATION", "ACTIVATEALERT");
  if (!reader.IsError()) return;
  // The notification did not start: the button must not claim it runs
  // (a console may have started another, or this one, meanwhile).
  SelectRunningAlert();
  const std::optional<TXmlElementView> status = reader.Item("STATUS");
  const std::string code = status ? TReplyReader::AttrNoCase(*status, "CODE") : "";
  if (code == "-2601") {
    if (gSettings.NotifShowBar()) DisplayNotificationButtons();
    refuse(name + QLatin1Char(' ') + Text("strcnwNotificationGone"));
    return;
  }
  if (code == "-2651") {
    // Named, so the refusal is not taken for this notification running.
    const QString running =
        status ? QString::fromStdString(TReplyReader::AttrNoCase(*status, "ACTIVENAME")) : QString();
    refuse(name + QLatin1Char(' ') + Text("strcnwNotificationNotStarted") + QLatin1Char(' ') +
           (running.isEmpty() ? Text("strcnwOtherNotificationRunning")
                              : running + QLatin1Char(' ') + Text("strcnwNotificationIsRunning")) +
           QLatin1Char('\n') + QString::fromStdString(reader.ErrorText()));
    return;
  }
  refuse(name + QLatin1Char(' ') + Text("strcnwNotificationNotStarted") + QLatin1Char(' ') +
         QString::fromStdString(reader.ErrorText()));
}

// ---------------------------------------------------------------------------
// Menus, clock and child windows

QPoint TfrmMain::MainTopLeft() const { return frameGeometry().topLeft(); }

void TfrmMain::FollowServerSettings() {
  const TServerSettings::Values s = gSettings.Snapshot();
  if (shownScheduler_ != s.EnableScheduler) {
    shownScheduler_ = s.EnableScheduler;
    SetItemText(*Item(QStringLiteral("dxSchedulerEnabled")),
                Text(s.EnableScheduler ? "strcnDisableScheduler" : "strcnEnableScheduler"));
  }
  // A device family switched on or off anywhere brings the zone items or
  // takes them away, as the device manager's own switch does.
  const bool zones = MainZoneItemsVisible(AnyDeviceEnabled());
  if (shownZones_ != zones) {
    shownZones_ = zones;
    for (const char* name : {"dxZones", "ZoneManager1"}) Item(QLatin1String(name))->setVisible(zones);
  }
  if (shownBar_ && *shownBar_ != s.NotifShowBar) {
    shownBar_ = s.NotifShowBar;
    DisplayNotificationButtons();
  }
  if (shownGradient_ && *shownGradient_ != s.NotifUseGradient) {
    shownGradient_ = s.NotifUseGradient;
    SetBarGradient(s.NotifUseGradient);
  }
}

void TfrmMain::dxSchedulerEnabledClick() {
  // The item offers what its caption said when it was pressed; when a
  // console has done that since, there is nothing left to do but say so.
  const bool offeredDisable = shownScheduler_.value_or(true);
  if (gSettings.EnableScheduler() != offeredDisable) {
    FollowServerSettings();
    return;
  }
  bool enable = true;
  if (offeredDisable) {
    const QString question = Text("strcnwDisableSchedulerConfirmBegin") + QLatin1Char(' ') +
                             QString::fromStdString(gProgramName) + QLatin1Char(' ') +
                             Text("strcnwDisableSchedulerConfirmEnd");
    if (!services_.boxes->AskYesNo(this, question, MainTopLeft() + QPoint(10, 10))) return;
    enable = false;
  }
  gSettings.SetEnableScheduler(enable);
  shownScheduler_ = enable;
  SetItemText(*Item(QStringLiteral("dxSchedulerEnabled")), Text(enable ? "strcnDisableScheduler" : "strcnEnableScheduler"));
  const std::string reply =
      services_.sender->Send(BuildRequest("MAIN", "TOGGLESCHEDULERACTIVE", TXmlAttrs{{"ENABLEPHONE", enable ? "TRUE" : "FALSE"}}));
  const TReplyReader reader(reply, "MAIN", "TOGGLESCHEDULERACTIVE");
  if (reader.IsError()) services_.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), MainTopLeft());
}

void TfrmMain::dxStopActiveBellsClick() {
  const TReplyReader reader(services_.sender->Send(BuildRequest("CALENDARSCHEDULER", "STOPACTIVEBELLS")),
                            "CALENDARSCHEDULER", "STOPACTIVEBELLS");
  // The keys act on no window, so the status line is the operator's only
  // sign (and a screen reader's) that the bells were stopped.
  ShowStatus(*status_[1], reader.IsError() ? QString::fromStdString(reader.ErrorText())
                                           : Text("strcnbellsstopped") + QLatin1Char(' ') +
                                                 QString::fromStdString(ClockText(gSettings.Clock24())));
}

void TfrmMain::ShowResult(const QString& text) { ShowStatus(*status_[1], text); }

void TfrmMain::FillNotificationsMenu() {
  // Built from the bar each time it opens, so it offers what the bar shows
  // and marks the running notification as the bar does.
  for (QAction* item : notificationItems_) {
    notificationsMenu_->removeAction(item);
    item->deleteLater();
  }
  notificationItems_.clear();
  QAction* before = notificationsMenu_->actions().value(0);
  if (!gSettings.NotifShowBar()) {
    // With the bar switched off the menu stays while an alert runs, so the
    // operator can still stop it.
    if (!gAlertState.Active()) return;
    auto* stop = new QAction(runningName_.isEmpty() ? Text("mnuStopNotification")
                                                    : Text("mnuStopNotification") + QStringLiteral(": ") + runningName_,
                             notificationsMenu_);
    stop->setObjectName(QStringLiteral("mnuStopNotification"));
    connect(stop, &QAction::triggered, this, &TfrmMain::StopRunningNotification);
    notificationsMenu_->insertAction(before, stop);
    notificationItems_.push_back(stop);
    return;
  }
  const QToolButton* running = bar_->Selected();
  QSet<QChar> taken;
  for (QToolButton* button : bar_->Items()) {
    auto* item = new QAction(WithAccessKey(button->text(), taken), notificationsMenu_);
    item->setObjectName(QStringLiteral("NotificationItem"));
    // Only the running one is checked, and choosing it unchecks it as it
    // stops. Another would be told checked as soon as chosen, before its
    // question asks whether it starts at all.
    item->setCheckable(button->isChecked());
    item->setChecked(button->isChecked());
    // One notification at a time: while one runs, only it can be chosen (to stop it).
    item->setEnabled(!running || running == button);
    connect(item, &QAction::triggered, this,
            [this, id = TNotificationBar::IdOf(button), name = button->text()] { NotificationItemClick(id, name); });
    notificationsMenu_->insertAction(before, item);
    notificationItems_.push_back(item);
  }
  if (notificationItems_.isEmpty()) {
    auto* none = new QAction(Text("strcnnonotifications"), notificationsMenu_);
    none->setEnabled(false);
    notificationsMenu_->insertAction(before, none);
    notificationItems_.push_back(none);
  }
}

void TfrmMain::NotificationItemClick(const QString& id, const QString& name) {
  // By id: a console may rename or delete the notification while the menu
  // or a question is open.
  QToolButton* button = bar_->FindId(id);
  if (!button) {
    services_.boxes->Warning(this, name + QLatin1Char(' ') + Text("strcnwNotificationGone"), MainTopLeft());
    return;
  }
  const bool was = button->isChecked();
  InspectorBar1ItemClick(button);
  button = bar_->FindId(id);
  // Chosen from a menu, away from the bar: what happened is said.
  if (button && button->isChecked() != was)
    ShowResult(Text(was ? "strcnnotificationstopped" : "strcnnotificationstarted") + QLatin1Char(' ') + button->text());
}

void TfrmMain::StopRunningNotification() {
  // The bar's buttons are not refreshed while it is off, so the name sent is
  // the one the drain last heard started, if any; the server stops the
  // running alert whatever the name.
  if (SendShowingRefusal(*services_.sender, *services_.boxes, this,
                         BuildRequest("NOTIFICATION", "STOPALERT", TXmlAttrs{{"NAME", runningName_.toStdString()}}),
                         MainTopLeft()))
    ShowResult((Text("strcnnotificationstopped") + QLatin1Char(' ') + runningName_).trimmed());
  bar_->DeselectAll();
}

void TfrmMain::FollowRunningAlert() {
  // The menu goes with the bar, but stays while an alert runs: its Stop is
  // then the operator's only way to end it.
  const bool bar = gSettings.NotifShowBar();
  const bool shown = bar || gAlertState.Active();
  QAction* menu = Item(QStringLiteral("mnuNotifications"));
  if (menu->isVisible() != shown) menu->setVisible(shown);
  QAction* toBar = Item(QStringLiteral("mnuNotificationBar"));
  if (toBar->isVisible() != bar) toBar->setVisible(bar);
}

void TfrmMain::SwitchFocusPane() {
  QWidget* focus = QApplication::focusWidget();
  const bool inBar = focus && (focus == barScroll_ || barScroll_->isAncestorOf(focus));
  if (inBar) {
    QMdiSubWindow* sub = mdi_->activeSubWindow();
    if (!sub) sub = mdi_->currentSubWindow();
    if (!sub) return;
    mdi_->setActiveSubWindow(sub);
    // Back where the operator left the window.
    QWidget* last = sub->widget() ? sub->widget()->focusWidget() : nullptr;
    if (last && last->isVisible() && last->isEnabled())
      last->setFocus(Qt::ShortcutFocusReason);
    else
      FocusFirstControl(*sub);
    return;
  }
  if (!panel_->isVisible()) return;
  // The running notification's button, which stops it; else the first.
  QToolButton* target = bar_->Selected();
  if (!target && !bar_->Items().empty()) target = bar_->Items().front();
  if (target)
    target->setFocus(Qt::ShortcutFocusReason);
  else
    barScroll_->setFocus(Qt::ShortcutFocusReason);
}

void TfrmMain::tmClockTimer() {
  currentTime_->setText(Text("strcncurrenttime") + QLatin1Char(' ') +
                        QString::fromStdString(ClockText(gSettings.Clock24())));
}

void TfrmMain::ShowHelpContents() {
  const QString file = HelpIndexFile();
  if (!services_.help || !services_.help->ShowHelp(file, kHelpContents))
    services_.boxes->Warning(this, Text("strcnwunabletoopenhelpfile") + QLatin1Char(' ') + file, MainTopLeft());
}

void TfrmMain::SetWindowFactory(const QString& itemName, TWindowFactory factory) {
  factories_.insert(itemName, std::move(factory));
  if (QAction* item = Item(itemName)) item->setEnabled(true);
  for (const auto& b : kLargeButtons)
    if (itemName == QLatin1String(b.item))
      if (QAction* button = Item(QLatin1String(b.button))) button->setEnabled(true);
}

QMdiSubWindow* TfrmMain::Child(const QString& itemName) const {
  const auto it = children_.find(itemName);
  QMdiSubWindow* sub = it == children_.end() ? nullptr : it.value().data();
  // A window closed (Close All, its own close) leaves the area at once and
  // waits outside it for its deletion: it is gone for whoever asks. Shown
  // again it would vanish with that deletion, and a window of the item opened
  // meanwhile would be that one, no longer following anything.
  return sub && mdi_->subWindowList().contains(sub) ? sub : nullptr;
}

QMdiSubWindow* TfrmMain::OpenChild(const QString& itemName) {
  if (itemName == QLatin1String("ZoneManager1") && !AnyZoneOutput()) {
    // A sound card alone has its one zone already.
    services_.boxes->Warning(this, Text("strcnwZoneManagerWarning"), MainTopLeft());
    return nullptr;
  }
  if (QMdiSubWindow* open = Child(itemName)) {
    opening_ = true;
    open->showNormal();
    mdi_->setActiveSubWindow(open);
    KeepInView(*open);
    FocusFirstControl(*open);
    opening_ = false;
    ScrollToFocus(*open);
    return open;
  }
  const auto factory = factories_.find(itemName);
  if (factory == factories_.end()) return nullptr;
  QWidget* window = factory.value()(*this);
  if (!window) return nullptr;
  // The focus moves while the window takes its place: it is scrolled to
  // once the window stands where it stays.
  opening_ = true;
  QMdiSubWindow* sub = mdi_->addSubWindow(window);
  sub->setAttribute(Qt::WA_DeleteOnClose);
  sub->setObjectName(itemName);
  children_.insert(itemName, sub);
  sub->show();
  KeepInView(*sub);
  FocusFirstControl(*sub);
  opening_ = false;
  ScrollToFocus(*sub);
  return sub;
}

void TfrmMain::KeepInView(QMdiSubWindow& sub) {
  // The part of the area scrolled into view; a window that does not fit
  // keeps its top-left corner (title and first controls) in it.
  const QRect view = mdi_->viewport()->rect();
  sub.move(InsideArea(sub.geometry(), view));
}

void TfrmMain::ScrollToFocus(QMdiSubWindow& sub) {
  QWidget* focus = QApplication::focusWidget();
  if (focus && sub.isAncestorOf(focus)) ScrollToControl(*focus);
}

void TfrmMain::ScrollToControl(QWidget& control) {
  const QRect view = mdi_->viewport()->rect();
  const QRect at(control.mapTo(mdi_->viewport(), QPoint(0, 0)), control.size());
  // By as little as brings the control in; of one larger than the area,
  // its top-left corner.
  auto by = [](int low, int high, int viewLow, int viewHigh) {
    if (high - low > viewHigh - viewLow) return low < viewLow || low > viewHigh ? low - viewLow : 0;
    if (low < viewLow) return low - viewLow;
    if (high > viewHigh) return high - viewHigh;
    return 0;
  };
  const int dx = by(at.left(), at.right(), view.left(), view.right());
  const int dy = by(at.top(), at.bottom(), view.top(), view.bottom());
  if (dx) mdi_->horizontalScrollBar()->setValue(mdi_->horizontalScrollBar()->value() + dx);
  if (dy) mdi_->verticalScrollBar()->setValue(mdi_->verticalScrollBar()->value() + dy);
}

void TfrmMain::CloseChildWindows() { mdi_->closeAllSubWindows(); }

void TfrmMain::TileChildren(Qt::Orientation orientation) {
  const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
  if (windows.isEmpty()) return;
  const QRect area = mdi_->viewport()->rect();
  const int n = int(windows.size());
  for (int i = 0; i < n; ++i) {
    QMdiSubWindow* w = windows[i];
    w->showNormal();
    if (orientation == Qt::Horizontal)
      w->setGeometry(0, area.height() * i / n, area.width(), area.height() / n);
    else
      w->setGeometry(area.width() * i / n, 0, area.width() / n, area.height());
  }
}

void TfrmMain::ShowIntroduction() {
  if (!factories_.contains(QStringLiteral("dxBarButton9")))
    factories_.insert(QStringLiteral("dxBarButton9"), [](TfrmMain& main) { return new TfrmIntroduction(main); });
  if (QMdiSubWindow* sub = OpenChild(QStringLiteral("dxBarButton9"))) sub->move(0, 0);
}

void TfrmMain::ShowAbout() {
  TfrmAbout about(*this);
  services_.dialogs->Exec(about);
}

void TfrmMain::ShowOptions() {
  TfrmOptions options(*this);
  services_.dialogs->Exec(options);
}

// ---------------------------------------------------------------------------
// Closing and the notification area

void TfrmMain::Details1Click() {
  // Back as it was hidden or minimised: a maximised window stays maximised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void TfrmMain::StorePlacement() {
  TMainWindowPlacement& p = services_.clientSettings.MainWindowPlacement;
  if (isMaximized()) {
    // Kept with the normal geometry behind it, which un-maximising returns
    // to at the next start as well.
    p.Status = 1;
    const QRect normal = normalGeometry();
    if (normal.isValid()) {
      // Left and Top place the frame, as move() does; the normal geometry
      // is the inside.
      const QPoint frame = normalFrameOffset_.value_or(geometry().topLeft() - pos());
      p.Left = normal.x() - frame.x();
      p.Top = normal.y() - frame.y();
      p.Width = normal.width();
      p.Height = normal.height();
    }
  } else {
    if (isMinimized() || !isVisible()) return;
    p.Status = 0;
    p.Left = x();
    p.Top = y();
    p.Width = width();
    p.Height = height();
  }
  if (!services_.clientSettingsFile.isEmpty() && !SaveClientSettings(services_.clientSettingsFile, services_.clientSettings))
    WriteLog("Main: unable to write " + services_.clientSettingsFile.toStdString());
}

void TfrmMain::ExitItemClick() {
  StorePlacement();
  try {
    SaveServerSettings();
  } catch (const std::exception& e) {
    WriteLog(std::string("Main: unable to save the settings: ") + e.what());
  }
  allowClose_ = true;
  emit exitRequested();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  StorePlacement();
  if (allowClose_) {
    event->accept();
    return;
  }
  event->ignore();
  if (services_.tray && services_.tray->Available())
    hide();
  else
    // Without a notification area a hidden window could not be found again.
    showMinimized();
}

void TfrmMain::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (isVisible() && (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) == 0)
    normalFrameOffset_ = geometry().topLeft() - pos();
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::ActivationChange || !barOffUntold_ || !isActiveWindow()) return;
  barOffUntold_ = false;
  // Said after the window's focus has come back, so a screen reader reads
  // it after the focus rather than have it cut off.
  QTimer::singleShot(0, this, [this] { ShowResult(Text("strcnnotificationbaroff")); });
}

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_) return;
  shown_ = true;
  WriteLog("frmMain.Show - Showing main form");
  if (gFirstRun) ShowIntroduction();
}
