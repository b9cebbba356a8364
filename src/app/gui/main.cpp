// Entry point of tolvex-gui: the server of tolvex on the same program folder,
// in this process, behind the operator's main window.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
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
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromStdString(gProgramName));

  TServerProgram program(std::vector<std::string>(argv, argv + argc), true);
  TProgramControl control(program);
  const int code = RunGuiProgram(control);
  if (control.Ran()) SayOnStdout(gProgramName + " stopped\n");
  return code;
}
