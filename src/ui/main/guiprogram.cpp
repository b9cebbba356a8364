/*
 * The desktop program's life runs through here, from building the services to the last window
 * closing. RunGuiProgram makes the services and a TGuiProgram, whose Run calls Start, the Qt event
 * loop and Shutdown. Start creates the main window before it starts the server, because the
 * server's event drain and restore handlers act on that window. Stop signals, the end of the
 * session and the window's exit request all meet in RequestExit. The flags started_ and shutDown_
 * let start and shutdown each happen once.
 */
#include "ui/main/guiprogram.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "ui/devices/devicemanager.h"
#include "ui/intercom/intercom.h"
#include "ui/main/mainwindow.h"
#include "ui/main/autostart.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/sequences/soundsequence.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/services/trayicon.h"
#include "ui/widgets/placement.h"
#include "ui/zones/zonemanager.h"

namespace {

// The self-pipe of the stop signals: the handler only writes a byte.
int gSignalPipe[2] = {-1, -1};
// The handlers found at installation are kept here, and the destructor puts them back.
struct sigaction gOldTerm {};
struct sigaction gOldInt {};
struct sigaction gOldHup {};

// write is one of the few calls allowed in a signal handler. If the pipe is full the byte is lost,
// which does no harm, as the reader acts on the arrival and not on the count.
void OnStopSignal(int sig) {
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

bool OnGuiThread() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

TGuiProgram::TGuiProgram(TServerControl& server, TUiServices& services) : server_(server), services_(services) {}

TfrmMain* TGuiProgram::Main() const { return main_.data(); }

// The former handlers go back before the pipe is closed, so that a late signal cannot write to a
// closed descriptor. The main window is deleted last, after Shutdown has used it.
TGuiProgram::~TGuiProgram() {
  Shutdown();
  if (signalNotifier_) {
    sigaction(SIGTERM, &gOldTerm, nullptr);
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGHUP, &gOldHup, nullptr);
    delete signalNotifier_;
    signalNotifier_ = nullptr;
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
  }
  delete main_.data();
}

void TGuiProgram::CatchStopSignals() {
  // A notifier that exists means that the pipe and the handlers are in place, and a second pipe
  // would lose the first one's descriptors.
  if (signalNotifier_) return;
  // The pipe must not block, for the handler's sake and because the read loop below ends only when
  // a read finds nothing. O_CLOEXEC keeps both ends out of programs started with exec.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    WriteLog("Main: unable to watch the stop signals");
    return;
  }
  signalNotifier_ = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
  connect(signalNotifier_, &QSocketNotifier::activated, this, [this] {
    char byte = 0;
    // The pipe is emptied first, as the notifier would fire again for each byte left in it.
    // Several signals in a row thus lead to one exit.
    while (::read(gSignalPipe[0], &byte, 1) == 1) {
    }
    WriteLog("Main: shutting down on a stop signal");
    RequestExit();
  });
  // The handlers are installed only now that the pipe and its reader exist. SA_RESTART lets
  // interrupted system calls resume where the system supports it.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &gOldTerm);
  sigaction(SIGINT, &sa, &gOldInt);
  // A closed terminal ends the program as orderly as a stop.
  sigaction(SIGHUP, &sa, &gOldHup);
}

void TGuiProgram::InstallMessageHooks() {
  // Boxes asked for on another thread are shown on the GUI thread, later.
  TMessageDlgHooks hooks;
  hooks.cursor = [] {
    const QPoint p = QCursor::pos();
    return TScreenPoint{p.x(), p.y()};
  };
  hooks.show = [this](const std::string& msg, TMsgDlgType type, unsigned buttons, long, TScreenPoint at, bool centred) {
    // The request owns a copy of the text, because msg may be gone by the time a queued call runs.
    const TBoxRequest request{type, QString::fromStdString(msg), buttons, QPoint(at.x, at.y), centred};
    if (OnGuiThread()) {
      // Only boxes shown directly on the GUI thread are counted, so the counter needs no lock.
      // Start compares it to learn whether a box came up while the server started.
      ++boxesShown_;
      services_.boxes->Show(main_.data(), request);
      return;
    }
    QMetaObject::invokeMethod(this, [this, request] { services_.boxes->Show(main_.data(), request); }, Qt::QueuedConnection);
  };
  SetMessageDlgHooks(std::move(hooks));
  SetErrorStatusHook([this](const std::string& text, int x, int y) {
    const TBoxRequest request{TMsgDlgType::Warning, QString::fromStdString(text), mbOK, QPoint(x, y), false};
    if (OnGuiThread()) {
      ++boxesShown_;
      services_.boxes->Show(main_.data(), request);
      return;
    }
    QMetaObject::invokeMethod(this, [this, request] { services_.boxes->Show(main_.data(), request); }, Qt::QueuedConnection);
  });
}

// Returns nullopt when the program is to go on to the event loop, otherwise the exit code. A
// second call does nothing and returns nullopt as well.
std::optional<int> TGuiProgram::Start() {
  if (started_) return std::nullopt;
  started_ = true;
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The program may run with its main window hidden, so closing the last visible window must not
    // end it. RequestExit does that.
    app->setQuitOnLastWindowClosed(false);
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      WriteLog("Main: the session ends");
      RequestExit();
    });
  }
  InstallMessageHooks();
  // Placement rules work from the owner's frame and can put a dialog partly
  // off the screen; the keeper brings each one back when it shows.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(new TScreenKeeper(this));
  main_ = new TfrmMain(services_);
  TfrmNotification::Register(*main_);
  TfrmSoundSequence::Register(*main_);
  TfrmPCMZoneManager::Register(*main_);
  RegisterDeviceWindows(*main_);
  RegisterIntercomWindow(*main_);
  RegisterZoneWindows(*main_);
  connect(main_, &TfrmMain::exitRequested, this, &TGuiProgram::RequestExit);
  // Both calls test main_, because the server keeps them and the window can be deleted first, as
  // happens below when the start fails.
  server_.SetEventDrain([this] { if (main_) main_->StartDrain(); }, [this] { if (main_) main_->StopDrain(); });
  // The listener's thread only queues the request.
  server_.SetRestoreHandler([this] {
    // The tests run when the queued call does, as the shutdown may have come between the request
    // and this moment.
    QMetaObject::invokeMethod(this, [this] { if (main_ && !shutDown_) main_->Details1Click(); }, Qt::QueuedConnection);
  });
  const int boxesBefore = boxesShown_;
  if (std::optional<int> code = server_.Startup()) {
    // The server said why on standard error and in the log, and stopped
    // again what it started.
    shutDown_ = true;
    SetMessageDlgHooks({});
    SetErrorStatusHook({});
    delete main_.data();
    // A desktop user never sees standard error: the same words in a box,
    // unless a step already showed its own (the PC clients' port).
    const std::string why = server_.StartFailure();
    if (*code != 0 && !why.empty() && boxesShown_ == boxesBefore)
      services_.boxes->Show(nullptr, {TMsgDlgType::Error, QString::fromStdString(why), mbOK, {}, true});
    return code;
  }
  main_->FinishStartup();
  if (gStartupSwitch)
    WriteLog("Main: started hidden");
  else
    main_->show();
  return std::nullopt;
}

// The guard makes a second request harmless, for instance a stop signal during the session's end.
// After exit the loop in Run returns, and its own Shutdown call finds the work done.
void TGuiProgram::RequestExit() {
  if (shutDown_) return;
  Shutdown();
  emit finished();
  if (QCoreApplication::instance()) QCoreApplication::exit(0);
}

void TGuiProgram::Shutdown() {
  if (!started_ || shutDown_) return;
  // Set before anything is closed, so that a request raised by the closing itself returns at once.
  shutDown_ = true;
  WriteLog("Main: closing the windows");
  if (main_) {
    main_->SetAllowClose();
    main_->CloseChildWindows();
    main_->StorePlacement();
  }
  // The message hooks stay until the server has stopped, so that a message it raises on the way
  // down still finds them.
  server_.Shutdown();
  SetMessageDlgHooks({});
  SetErrorStatusHook({});
  if (main_) {
    if (services_.tray) services_.tray->Hide();
    main_->close();
  }
}

// A code from Start ends the run before the event loop is entered.
int TGuiProgram::Run() {
  if (std::optional<int> code = Start()) return *code;
  const int code = QApplication::exec();
  Shutdown();
  return code;
}

// A QApplication must exist already, as the screen and the program path are asked of it. The
// services are locals declared before gui, so they are destroyed after it; gui holds only
// references to them and uses them in its destructor.
int RunGuiProgram(TServerControl& server) {
  TInProcessSender sender;
  TQtMessageBoxes boxes;
  TQtFileDialogs files;
  TModalDialogLauncher dialogs;
  TDialogPrinting printing;
  TSystemTrayIcon tray;
  TDesktopHelp help;
  TUiServices services;
  services.sender = &sender;
  services.boxes = &boxes;
  services.files = &files;
  services.dialogs = &dialogs;
  services.printing = &printing;
  services.tray = &tray;
  services.help = &help;
  services.clientSettingsFile = DefaultClientSettingsFile();
  const QScreen* screen = QGuiApplication::primaryScreen();
  services.clientSettings =
      StartupClientSettings(services.clientSettingsFile, screen ? screen->geometry().width() : 1024);
  services.autostartFile = DefaultAutostartFile();
  services.programPath = QCoreApplication::applicationFilePath();
  // Started at logon, the program finds no TOLVEX_HOME of its own: the entry
  // carries the folder it was registered from, absolute, as logon starts it
  // in the home folder.
  if (const char* home = std::getenv("TOLVEX_HOME"); home && *home)
    services.programFolder = QDir(QString::fromLocal8Bit(home)).absolutePath();

  TGuiProgram gui(server, services);
  // Caught from before the start, a signal that arrives while the server is starting waits in the
  // pipe until Qt handles events.
  gui.CatchStopSignals();
  return gui.Run();
}
