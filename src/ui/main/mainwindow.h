// The operator's main window: menus and toolbars that open the other
// windows, the clock and next-bell captions, the notification buttons, the
// tray icon, and the 50 ms drain of the server's events. It starts and stops
// no server object: the program's host does, and the window's drain is the
// host's EventDrain step.
#pragma once

#include <QAction>
#include <QKeySequence>
#include <QList>
#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/main/notificationbar.h"
#include "ui/services/uiservices.h"
#include "ui/widgets/texts.h"

class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QScrollArea;
class QToolBar;

// The zone items show when zones exist and some output kind that uses them
// is on.
bool MainZoneItemsVisible(bool zonesVisible);
// Some output kind that needs zones besides the sound card's own is on.
bool AnyZoneOutput();
// The keys of Stop Active Bells, anywhere in the main window.
QList<QKeySequence> StopActiveBellsKeys();
// The keys that move the focus between the open window and the
// notification bar, anywhere in the main window.
QList<QKeySequence> NotificationBarKeys();
// name as a menu item's text: its first letter or digit not in taken is
// its access key (and is taken); a '&' of the name shows as it is.
QString WithAccessKey(const QString& name, QSet<QChar>& taken);

class TfrmMain : public QMainWindow {
  Q_OBJECT
 public:
  // Makes a child window for the MDI area, or a modal dialog's owner.
  using TWindowFactory = std::function<QWidget*(TfrmMain& main)>;
  static const TTextTable& Texts();

  explicit TfrmMain(TUiServices& services, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // After the server objects started: texts, scheduler and zone items, the
  // bar, the placement, the tray icon and the autostart entry.
  void FinishStartup();
  void UpdateStrings();
  QString Text(std::string_view key) const;

  // The event drain: the timer runs while the host's EventDrain step runs.
  void StartDrain();
  void StopDrain();
  bool DrainRunning() const { return drainEnabled_; }
  // One tick of the drain.
  void msgEventHandlerTimer();

  // Rebuilds the notification buttons from the server's list.
  void DisplayNotificationButtons();
  void SetBarGradient(bool gradient);
  TNotificationBar* InspectorBar1() const { return bar_; }
  QWidget* Panel1() const { return panel_; }
  void InspectorBar1ItemClick(QToolButton* item);

  // Child windows: an item whose window has a factory is enabled; opening it
  // brings the one open window to the front or makes it.
  void SetWindowFactory(const QString& itemName, TWindowFactory factory);
  QMdiSubWindow* OpenChild(const QString& itemName);
  QMdiSubWindow* Child(const QString& itemName) const;
  void CloseChildWindows();
  QMdiArea* MdiArea() const { return mdi_; }

  // The introduction (at the MDI area's top-left corner) and the about box.
  void ShowIntroduction();
  void ShowAbout();
  void ShowOptions();

  // Brings the window back from the notification area.
  void Details1Click();
  // Lets the next close end the program instead of hiding the window.
  void SetAllowClose() { allowClose_ = true; }
  // Keeps the placement and saves it: a maximized window its state and the
  // normal geometry behind it.
  void StorePlacement();

  // What the window shows of the server's settings (the scheduler item, the
  // zone items, the notification bar) brought up to the settings as they are
  // now, whoever changed them: a console, a device page, this window. The
  // drain calls it on every tick; only what changed is redone.
  void FollowServerSettings();

  // The Notifications menu: one item per button of the bar.
  void FillNotificationsMenu();
  QMenu* NotificationsMenu() const { return notificationsMenu_; }
  // F6: the focus from the notification bar to the open window, or from
  // anywhere else to the bar (the running notification's button, else the
  // first).
  void SwitchFocusPane();

  void dxSchedulerEnabledClick();
  void dxStopActiveBellsClick();
  void tmClockTimer();
  // Reports the result of something done away from the focus in the status
  // line, and to a screen reader.
  void ShowResult(const QString& text);

  QAction* Item(const QString& name) const;
  QLabel* dxCurrentTime() const { return currentTime_; }
  QLabel* dxNextBell() const { return nextBell_; }
  QLabel* dxNextSequence() const { return nextSequence_; }
  QMenu* PopupMenu1() const { return trayMenu_; }
  TUiServices& Services() { return services_; }

  // Where the DEVICEMANAGER events go while the device manager is open.
  void SetDeviceEventSink(std::function<void(const std::string& method)> sink) { deviceSink_ = std::move(sink); }

 signals:
  // An exit item: the program shuts down.
  void exitRequested();
  // An alert started: message playback of the intercom stops.
  void intercomStopRequested();
  // Whoever asked it (a console, another window, this one), a change to
  // these was asked of the server, stored or refused: the windows that
  // list them show what the server holds now.
  void notificationsChanged();
  void notificationStepsChanged();
  void zonesChanged();
  void daySchedulesChanged();
  void sequencesChanged();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QAction* AddItem(QMenu* menu, const char* name, std::function<void()> handler = {});
  void BuildMenus();
  void BuildToolBars();
  void ExitItemClick();
  void NotificationItemClick(const QString& id, const QString& name);
  // Starts the notification of this id; caption: its name when chosen.
  void StartNotification(const QString& id, const QString& caption);
  // Selects the button of the alert that runs, and no other.
  void SelectRunningAlert();
  // The notification's current name; "" when none has this id.
  QString NotificationName(const QString& id);
  // The menu's item that stops the running alert while the bar is off.
  void StopRunningNotification();
  // Shows the Notifications menu while the bar is on or an alert runs.
  void FollowRunningAlert();
  void ShowHelpContents();
  void TileChildren(Qt::Orientation orientation);
  // Moves a child window into the visible part of the MDI area.
  void KeepInView(QMdiSubWindow& sub);
  // Scrolls the MDI area so a control of a child window shows.
  void ScrollToControl(QWidget& control);
  void ScrollToFocus(QMdiSubWindow& sub);
  QPoint MainTopLeft() const;

  TUiServices& services_;
  TUiTexts texts_;
  QMap<QString, QAction*> items_;
  QMap<QString, TWindowFactory> factories_;
  QMap<QString, QPointer<QMdiSubWindow>> children_;
  QMdiArea* mdi_ = nullptr;
  QWidget* panel_ = nullptr;
  QScrollArea* barScroll_ = nullptr;
  TNotificationBar* bar_ = nullptr;
  QToolBar* mainBar_ = nullptr;
  QToolBar* clockBar_ = nullptr;
  QLabel* currentTime_ = nullptr;
  QLabel* nextBell_ = nullptr;
  QLabel* nextSequence_ = nullptr;
  QLabel* static1_ = nullptr;
  QLabel* status_[3] = {};
  QMenu* trayMenu_ = nullptr;
  QMenu* notificationsMenu_ = nullptr;
  QList<QAction*> notificationItems_;
  // The notification the drain last heard started, by its id and its
  // name as the window last saw it; empty once one stopped.
  QString runningId_;
  QString runningName_;
  // The bar went off while a box or dialog was open: said once the window
  // is active again.
  bool barOffUntold_ = false;
  QTimer* msgEventHandler_ = nullptr;
  QTimer* tmClock_ = nullptr;
  bool drainEnabled_ = false;
  bool allowClose_ = false;
  bool shown_ = false;
  // From the frame's corner to the inside's, as last seen in the normal
  // state: a maximised window may have lost its frame.
  std::optional<QPoint> normalFrameOffset_;
  bool opening_ = false;
  // What FollowServerSettings last showed; empty before its first call.
  std::optional<bool> shownScheduler_;
  std::optional<bool> shownZones_;
  std::optional<bool> shownBar_;
  std::optional<bool> shownGradient_;
  std::function<void(const std::string&)> deviceSink_;
};
