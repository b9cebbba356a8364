// The window tests' harness: a temporary program folder with its settings
// file, the real server program started in this process behind the real
// main window, the scripted seams, and the helpers that let the event loop
// and the window's event drain run while a test waits.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/thlogging.h"
#include "app/serverprogram.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thmessagelist.h"
#include "testutil.h"
#include "ui/main/guiprogram.h"
#include "ui/main/mainwindow.h"
#include "ui/uifakes.h"

class TProgramControl final : public TServerControl {
 public:
  // awaitDelayed: the start waits for the remote consoles' listener too, as
  // the program's own start does.
  explicit TProgramControl(TServerProgram& program, bool awaitDelayed = false)
      : program_(program), awaitDelayed_(awaitDelayed) {}
  void SetEventDrain(std::function<void()> start, std::function<void()> stop) override {
    program_.SetEventDrain(std::move(start), std::move(stop));
  }
  void SetRestoreHandler(std::function<void()> handler) override { program_.SetRestoreHandler(std::move(handler)); }
  std::optional<int> Startup() override {
    std::optional<int> code = program_.Startup();
    if (!code && awaitDelayed_) code = program_.AwaitDelayedStart();
    return code;
  }
  std::string StartFailure() const override { return program_.StartFailure(); }
  void Shutdown() override { program_.Shutdown(); }

 private:
  TServerProgram& program_;
  bool awaitDelayed_ = false;
};

class TGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOLVEX_HOME", home_.dir().c_str(), 1);
    ShuttingDown = false;
    gFirstRun = false;
    gStartupSwitch = false;
    // A settings file: no first run (which opens the introduction).
    WriteFileText(ini(), "[Main]\nVersion=2\n" + settings_);
    services_.sender = &spy_;
    services_.boxes = &boxes_;
    services_.dialogs = &dialogs_;
    services_.tray = &tray_;
    services_.help = &help_;
    services_.clientSettingsFile = QString::fromStdString((home_.path() / "cfg" / "tolvex-gui.conf").string());
    services_.autostartFile = QString::fromStdString((home_.path() / "cfg" / "autostart" / "tolvex-gui.desktop").string());
    services_.programPath = QStringLiteral("/opt/tolvex dir/tolvex-gui");
    services_.clientSettings = DefaultClientSettings(1280);
  }
  void TearDown() override {
    gui_.reset();
    control_.reset();
    program_.reset();
    QApplication::processEvents();
    ShuttingDown = false;
    gFirstRun = false;
    gStartupSwitch = false;
    unsetenv("TOLVEX_HOME");
  }

  // Lines of the settings file, written before the start ("Key=value\n").
  void Settings(const std::string& lines) {
    settings_ += lines;
    WriteFileText(ini(), "[Main]\nVersion=2\n" + settings_);
  }

  std::optional<int> Start(std::vector<std::string> args = {"tolvex-gui"}) {
    program_ = std::make_unique<TServerProgram>(std::move(args), true);
    control_ = std::make_unique<TProgramControl>(*program_, awaitDelayedStart_);
    gui_ = std::make_unique<TGuiProgram>(*control_, services_);
    return gui_->Start();
  }
  TfrmMain& Main() { return *gui_->Main(); }

  // Runs the event loop until pred holds (generous: only a failing test waits it out).
  template <class Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return QTest::qWaitFor(pred, int(timeout.count()));
  }
  // Lets the window's timers run, then drains what is left in one tick.
  void DrainEvents() {
    QApplication::processEvents();
    if (gui_ && gui_->Main()) Main().msgEventHandlerTimer();
  }

  std::filesystem::path ini() const { return home_.path() / "TollHarbinger.ini"; }
  std::filesystem::path db() const { return home_.path() / "data" / "carrowind.db"; }
  std::filesystem::path log() const { return home_.path() / "logs" / "log.txt"; }
  // The running log's text, the lines written so far in it.
  std::string LogText() const {
    FlushLog();
    return ReadFileText(log());
  }

  // SQL on the program's database file, from outside the server.
  bool Sql(const std::string& sql) {
    sqlite3* conn = nullptr;
    char* error = nullptr;
    bool ok = sqlite3_open(db().c_str(), &conn) == SQLITE_OK &&
              sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error) {
      ADD_FAILURE() << sql << ": " << error;
      sqlite3_free(error);
    }
    sqlite3_close(conn);
    return ok;
  }

  TTempAppDir home_;
  std::string settings_;
  bool awaitDelayedStart_ = false;
  TInProcessSender sender_;
  TCommandSpy spy_{sender_};
  TScriptedMessageBoxes boxes_;
  TScriptedDialogs dialogs_;
  TFakeTrayIcon tray_;
  TRecordingHelp help_;
  TUiServices services_;
  std::unique_ptr<TServerProgram> program_;
  std::unique_ptr<TProgramControl> control_;
  std::unique_ptr<TGuiProgram> gui_;
};

// Attribute names of a request's parameters, in order.
inline std::vector<std::string> Names(const TXmlAttrs& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a.first);
  return out;
}
inline std::string Value(const TXmlAttrs& attrs, const std::string& name) {
  for (const auto& a : attrs)
    if (a.first == name) return a.second;
  return "<missing>";
}


// What the bar sends to start the notification of this button: its name as
// shown and its id, which a rename keeps.
inline TXmlAttrs StartRequest(const QToolButton* button) {
  return {{"NAME", button ? button->text().toStdString() : "<no button>"},
          {"NOTIFICATIONID", TNotificationBar::IdOf(button).toStdString()}};
}
