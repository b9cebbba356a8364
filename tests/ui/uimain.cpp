// The main of the window tests: one QApplication for every test (drawn off
// screen unless the environment names a platform, as the gallery script
// does), the command families registered as the program does, and the
// user's configuration folder moved into a temporary one so no test touches
// the real desktop's settings or autostart entries.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

#include "app/commandfamilies.h"

namespace {

// QTest's key click with a modifier ends with the modifier's own release,
// which carries the modifier still (as X11 reports it), and Qt keeps that as
// the keys held from then on. A later test in this process would find Shift
// held: a row it selects is added to the selection, not put in its place.
// Every test ends with no key held.
class TReleaseModifiers final : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (QGuiApplication::keyboardModifiers() == Qt::NoModifier) return;
    QWidget target;
    QTest::keyRelease(&target, Qt::Key_Shift);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  char tmpl[] = "/tmp/tolvex-ui-config-XXXXXX";
  const char* config = mkdtemp(tmpl);
  if (config) setenv("XDG_CONFIG_HOME", config, 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  RegisterCommandFamilies();
  ::testing::UnitTest::GetInstance()->listeners().Append(new TReleaseModifiers);
  const int result = RUN_ALL_TESTS();
  if (config) {
    std::error_code ec;
    std::filesystem::remove_all(config, ec);
  }
  return result;
}
