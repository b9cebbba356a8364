// Entry point of tolvex-gui: the server of tolvex on the same program folder,
// in this process, behind the operator's main window.
#include <QApplication>
#include <QMessageLogContext>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/serverprogram.h"
#include "core/globals.h"
#include "core/xmlenvelope.h"
#include "platform/crashhandler.h"
#include "platform/processlimits.h"
#include "ui/main/guiprogram.h"

namespace {

class TProgramControl final : public TServerControl {
 public:
  explicit TProgramControl(TServerProgram& program) : program_(program) {}
  void SetEventDrain(std::function<void()> start, std::function<void()> stop) override {
    program_.SetEventDrain(std::move(start), std::move(stop));
  }
  void SetRestoreHandler(std::function<void()> handler) override { program_.SetRestoreHandler(std::move(handler)); }
  std::optional<int> Startup() override {
    std::optional<int> code = program_.Startup();
    if (!code) code = program_.AwaitDelayedStart();
    if (!code) {
      ran_ = true;
      SayOnStdout(RunningSummary());
    }
    return code;
  }
  // The server started (a second start that only showed the first one's
  // window did not).
  bool Ran() const { return ran_; }
  std::string StartFailure() const override { return program_.StartFailure(); }
  void Shutdown() override { program_.Shutdown(); }

 private:
  TServerProgram& program_;
  bool ran_ = false;
};

// Qt's messages while QApplication starts its display platform. A platform
// that cannot start (a Wayland socket left over, its plugin not installed,
// and no X display to fall back on) ends in Qt's fatal message and an abort,
// which reads as a crash: that becomes one line and exit 1. The messages of
// a start that succeeds go on to Qt's own handler afterwards.
struct TPlatformMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
// The platform may start threads of its own that say something meanwhile.
std::mutex gPlatformMessagesLock;
std::vector<TPlatformMessage>* gPlatformMessages = nullptr;

void HoldPlatformMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  std::lock_guard<std::mutex> g(gPlatformMessagesLock);
  if (!gPlatformMessages) return;
  if (type != QtFatalMsg) {
    gPlatformMessages->push_back({type, context.category ? context.category : "", text});
    return;
  }
  // The platform's warnings say what was tried and why it failed; the fatal
  // text is Qt's advice to reinstall, which does not apply.
  std::string tried;
  for (const TPlatformMessage& m : *gPlatformMessages) {
    if (m.category.rfind("qt.qpa", 0) != 0) continue;
    std::string text = m.text.trimmed().toStdString();
    if (!text.empty() && text.back() == '.') text.pop_back();
    tried += (tried.empty() ? " (" : "; ") + text;
  }
  if (!tried.empty()) tried += ")";
  std::fprintf(stderr,
               "tolvex-gui: cannot start a display platform to show its windows%s; "
               "tolvex is the headless server\n",
               tried.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before QApplication, which needs a display: --version and --help
  // answer on any terminal.
  const std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> code = AnswerCommandLine(args, true)) return *code;
  // Without a display QApplication aborts, which reads as a crash; so it
  // does when the display named cannot be opened (a stale ssh DISPLAY,
  // another account's desktop).
  const auto env = [](const char* name) -> const char* { return std::getenv(name); };
  for (const std::string& why : {MissingDesktop(args, env), UnreachableDisplay(args, env, XDisplayOpens)}) {
    if (why.empty()) continue;
    std::fprintf(stderr, "tolvex-gui: %s\n", why.c_str());
    return 1;
  }
  InstallCrashHandler();
  SetCrashTextFilter(&RedactSecrets);
  KeepNewFilesPrivate();
  // Before any thread or connection: each client takes a descriptor.
  RaiseDescriptorLimit();
  UseSystemWideWaitTable();
  std::vector<TPlatformMessage> platformMessages;
  gPlatformMessages = &platformMessages;
  const QtMessageHandler qtHandler = qInstallMessageHandler(HoldPlatformMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtHandler);
  {
    const std::lock_guard<std::mutex> held(gPlatformMessagesLock);
    for (const TPlatformMessage& m : platformMessages)
      qtHandler(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category.empty() ? nullptr : m.category.c_str()),
                m.text);
    gPlatformMessages = nullptr;
  }
  QApplication::setApplicationDisplayName(QString::fromStdString(gProgramName));

  TServerProgram program(std::vector<std::string>(argv, argv + argc), true);
  TProgramControl control(program);
  const int code = RunGuiProgram(control);
  if (control.Ran()) SayOnStdout(gProgramName + " stopped\n");
  return code;
}
