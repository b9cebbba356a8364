/*
 * Checks how CreateRelayDriver picks a backend from TOLVEX_RELAY_DRIVER and what the recording
 * backend stores and logs. The fixture saves the variable and routes the platform's log into a
 * global list. Each table case empties that list, sets the variable, creates a driver, and
 * compares its type and the exact lines logged since. The variable must be set before
 * CreateRelayDriver is called, as the choice is expected to show in the driver it returns.
 */
#include "platform/relaydriver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platformlog.h"

namespace {

// Guards gRelayLogLines, which the log sink fills and TakeLines empties.
std::mutex gRelayLogLock;
std::vector<std::string> gRelayLogLines;

// The sink is a plain function without state of its own, hence the globals. The line is copied
// into a string, so it outlives the view passed in.
void KeepRelayLogLine(std::string_view text) noexcept {
  std::lock_guard<std::mutex> g(gRelayLogLock);
  gRelayLogLines.emplace_back(text);
}

// TOLVEX_RELAY_DRIVER as the test sets it, put back afterwards; the
// platform's log lines kept meanwhile.
class RelayDriverChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, because a later setenv may invalidate the pointer getenv returned. An unset
    // variable leaves saved_ empty, which TearDown tells apart from one set to an empty text.
    if (const char* v = std::getenv("TOLVEX_RELAY_DRIVER")) saved_ = v;
    SetPlatformLogSink(KeepRelayLogLine);
  }
  void TearDown() override {
    SetPlatformLogSink(nullptr);
    if (saved_)
      setenv("TOLVEX_RELAY_DRIVER", saved_->c_str(), 1);
    else
      unsetenv("TOLVEX_RELAY_DRIVER");
  }
  // Hands out the lines and leaves the list empty, so each call returns just what was logged since
  // the one before.
  static std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> g(gRelayLogLock);
    return std::exchange(gRelayLogLines, {});
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

// The variable picks the recording backend with the controllers it lists,
// the first of them answering OpenFirst; every command written is logged
// with the controller's serial number.
TEST_F(RelayDriverChoice, RecordingDriverTakesItsControllersFromTheVariable) {
  struct TCase {
    const char* name;
    std::string value;
    std::vector<std::string> controllers;  // in order; empty: none answers
    std::string announced;                 // the driver's first log line
  };
  const TCase cases[] = {
      {"two controllers", "recording:A1,B2", {"A1", "B2"},
       "RelayDriver: Recording relay commands; controllers: A1, B2"},
      {"blanks and an empty entry", "recording: C3 ,, D4", {"C3", "D4"},
       "RelayDriver: Recording relay commands; controllers: C3, D4"},
      {"no list", "recording", {}, "RelayDriver: Recording relay commands; controllers: none"},
      {"empty list", "recording:", {}, "RelayDriver: Recording relay commands; controllers: none"},
  };
  for (const TCase& c : cases) {
    // Drops lines left from an earlier case or test, since the comparison at the end is exact.
    TakeLines();
    setenv("TOLVEX_RELAY_DRIVER", c.value.c_str(), 1);
    const std::shared_ptr<TRelayDriver> driver = CreateRelayDriver();
    auto* recording = dynamic_cast<TRecordingRelayDriver*>(driver.get());
    ASSERT_NE(recording, nullptr) << c.name;

    const TRelayHandle first = driver->OpenFirst(1);
    EXPECT_EQ(first != nullptr, !c.controllers.empty()) << c.name;
    std::vector<TRecordingRelayDriver::TWrite> expected;
    std::vector<std::string> expectedLines{c.announced};
    if (first) {
      driver->Write(first, "sk3", 500);
      expected.push_back({c.controllers[0], "sk3", 500});
      expectedLines.push_back("RelayDriver: Controller " + c.controllers[0] + " <- \"sk3\"");
    }
    // The first controller is opened a second time here, by serial. For "recording:A1,B2" the
    // writes are therefore A1 sk3, A1 rk3, B2 rk3, with four log lines counting the announcement.
    for (const std::string& serial : c.controllers) {
      const TRelayHandle h = driver->OpenBySerial(serial, 50000);
      ASSERT_NE(h, nullptr) << c.name << ": " << serial;
      driver->Write(h, "rk3", 500);
      expected.push_back({serial, "rk3", 500});
      expectedLines.push_back("RelayDriver: Controller " + serial + " <- \"rk3\"");
    }
    // An unlisted serial gives no handle, and the exact comparison below shows that the failed
    // open logs nothing.
    EXPECT_EQ(driver->OpenBySerial("nowhere", 50000), nullptr) << c.name;
    EXPECT_EQ(recording->Writes(), expected) << c.name;
    EXPECT_EQ(TakeLines(), expectedLines) << c.name;
  }
}

// Anything but the recording backend is the real one; a name it does not
// know is said once.
TEST_F(RelayDriverChoice, OtherValuesPickTheRealControllers) {
  struct TCase {
    const char* name;
    const char* value;  // null: unset
    std::vector<std::string> lines;
  };
  const TCase cases[] = {
      {"unset", nullptr, {}},
      {"hidapi", "hidapi", {}},
      {"a prefix of the word", "record:A1", {"RelayDriver: Unknown TOLVEX_RELAY_DRIVER \"record:A1\", using hidapi"}},
  };
  for (const TCase& c : cases) {
    TakeLines();
    if (c.value)
      setenv("TOLVEX_RELAY_DRIVER", c.value, 1);
    else
      unsetenv("TOLVEX_RELAY_DRIVER");
    const std::shared_ptr<TRelayDriver> driver = CreateRelayDriver();
    // The cast also gives null for an empty pointer, so this covers a missing driver as well as
    // one of the wrong type.
    EXPECT_NE(dynamic_cast<THidRelayDriver*>(driver.get()), nullptr) << c.name;
    EXPECT_EQ(TakeLines(), c.lines) << c.name;
  }
}
