// Bells in USB relay zones, from the bell's thread down to the controllers'
// commands, with the recording relay driver in place of the controllers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "devices/heldrelays.h"
#include "devices/usbrelayfunctions.h"
#include "logcapture.h"
#include "platform/logfiles.h"
#include "platform/relaydriver.h"
#include "playback/bellclock.h"
#include "playback/soundthread.h"
#include "playback/zonetestutil.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

using TRelayWrite = TRecordingRelayDriver::TWrite;

// Controllers A1 and B2 on the machine; table usbrelay lists B2 as
// controller 1 and a controller that is not plugged in as controller 2.
class RelayBellZones : public ::testing::Test {
 protected:
  RelayBellZones() : clockScope_(LocalTime(2024, 3, 4, 10, 0, 0)) {}

  void SetUp() override {
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateHiddenForm();
    CreateMessageList();
    driver_ = std::make_shared<TRecordingRelayDriver>();
    driver_->AddController("A1");
    driver_->AddController("B2");
    SetRelayDriver(driver_);
    SetBellRelaySwitch(std::make_shared<TUSBRelayBellSwitch>());
    TQuery q("insert into usbrelay(deviceid,serialnumber,relaycount) values (1,'B2',4),(2,'gone',8)");
    ASSERT_TRUE(GlobalDB().DBRunCommand(q));
    gSettings.SetEnableUSBRelayController(true);
  }
  void TearDown() override {
    slots_.StopAll(true);
    SetBellRelaySwitch(nullptr);
    SettleHeldRelayNotes();
    CloseUSBRelays();
    USBRelayDevices.Set({});
    SetRelayDriver(nullptr);
    FreeMessageList();
    FreeHiddenForm();
    CloseGlobalDatabase();
  }

  // Opens the controllers as the server does in that mode.
  void UseMode(bool multiple) {
    gSettings.SetEnableMultipleUSBRelays(multiple);
    OpenUSBRelays();
  }

  // Rings one bell in the zone (made on first use) and runs its clock until
  // it has ended; the writes it made and the bell-clock time it took.
  std::vector<TRelayWrite> Ring(const std::string& zonename, const std::string& value, TClock::duration& took) {
    TQuery find("select zoneid from zone where zonename=:zonename");
    find.Bind("zonename", zonename);
    EXPECT_TRUE(GlobalDB().DBRunQuery(find));
    const int zone = find.Eof() ? AddTestZone(zonename, {}) : static_cast<int>(find.FieldByName("zoneid").AsInteger());
    const std::size_t before = driver_->Writes().size();
    const TClock::time_point start = clock().Now();
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = value;
    p.belltime = start;
    const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
    EXPECT_TRUE(claim);
    auto bell = TSoundThread::Start(slots_, claim, std::move(p));
    // Steps as long as the longest pulse: time jumps straight to the wake-up.
    EXPECT_TRUE(clock().RunUntil([&] { return bell->Finished(); }, 3600s)) << zonename << " never ended";
    bell->Join();
    took = clock().Now() - start;
    const std::vector<TRelayWrite> all = driver_->Writes();
    return {all.begin() + static_cast<long>(before), all.end()};
  }

  TDrivenClock& clock() { return clockScope_.clock(); }

  TTestLog log_;  // first: its program folder is the one everything else uses
  TDrivenClockScope clockScope_;
  TSoundSlotTable slots_;
  std::shared_ptr<TRecordingRelayDriver> driver_;
};

}  // namespace

// Each value in a single-mode and a multiple-mode zone: the commands reach
// the zone's controller with the zone's relay digit, a pulse opens after its
// seconds, and a value that is no action sends nothing and says why.
TEST_F(RelayBellZones, ValuesSwitchTheZoneRelayInBothModes) {
  const std::string notAnAction = "is no relay action (1 to 3600 seconds, -1 close, -2 open)";
  struct TValue {
    std::string value;
    std::vector<std::string> commands;  // with the relay digit to follow
    std::vector<std::string> lines;     // after "SoundThread[1]: USB relay <zone>: "
    std::chrono::seconds took;
  };
  const TValue values[] = {
      {"5", {"sk", "rk"}, {"closed", "opened"}, 5s},
      {"-1", {"sk"}, {"closed"}, 0s},
      {"-2", {"rk"}, {"opened"}, 0s},
      {"-3", {}, {"nothing switched: no relay action was chosen for the bell"}, 0s},
      {"abc", {}, {"nothing switched: \"abc\" " + notAnAction}, 0s},
      {"0", {}, {"nothing switched: \"0\" " + notAnAction}, 0s},
      {"3601", {}, {"nothing switched: \"3601\" " + notAnAction}, 0s},
  };
  struct TMode {
    const char* name;
    bool multiple;
    std::string zonePrefix;  // the relay digit follows
    std::string serial;
  };
  const TMode modes[] = {
      {"single", false, "USB Relay ", "A1"},
      {"multiple", true, "USB Relay 1-", "B2"},
  };

  std::vector<std::pair<std::string, std::string>> expectedLines;  // zone, line
  for (const TMode& m : modes) {
    UseMode(m.multiple);
    // Relay n for the n-th value, so every bell's lines are its own.
    for (std::size_t n = 0; n < std::size(values); ++n) {
      const TValue& v = values[n];
      const std::string zone = m.zonePrefix + std::to_string(n);
      const std::string name = std::string(m.name) + ", " + zone + ", value " + v.value;
      std::vector<TRelayWrite> expected;
      for (const std::string& c : v.commands) expected.push_back({m.serial, c + std::to_string(n), 500});
      TClock::duration took{};
      EXPECT_EQ(Ring(zone, v.value, took), expected) << name;
      EXPECT_EQ(took, v.took) << name;
      for (const std::string& l : v.lines)
        expectedLines.emplace_back(name, "SoundThread[1]: USB relay " + zone + ": " + l);
    }
  }

  const auto lines = log_.StopAndRead();
  const std::string all = TTestLog::Joined(lines);
  for (const auto& [name, line] : expectedLines) EXPECT_EQ(TTestLog::CountEqual(lines, line), 1) << name << "\n" << all;
  EXPECT_EQ(TTestLog::CountContaining(lines, "Playing"), 0) << all;
  // The recording driver names the controller and the command of each write.
  EXPECT_EQ(TTestLog::CountEqual(lines, "RelayDriver: Controller A1 <- \"sk0\""), 1) << all;
  EXPECT_EQ(TTestLog::CountEqual(lines, "RelayDriver: Controller B2 <- \"rk0\""), 1) << all;
}

// A zone whose controller is switched off, missing, not open or refusing, or
// whose name names no relay, sends nothing, plays nothing and says why.
TEST_F(RelayBellZones, ZoneWithoutAWorkingControllerSendsNothing) {
  struct TCase {
    const char* name;
    bool multiple;
    bool enabled;
    bool failWrites;
    std::string zone;
    std::string reason;
  };
  // Single-mode cases first: until multiple mode has opened, no controller
  // has a device id.
  const TCase cases[] = {
      {"controllers switched off", false, false, false, "USB Relay 3", "USB relay controllers are switched off"},
      {"device id in single mode", false, true, false, "USB Relay 1-4", "no USB relay controller has device id 1"},
      {"two relay digits", false, true, false, "USB Relay 12", "the zone name names no relay"},
      {"relay is no digit", false, true, false, "USB Relay 1-x", "the zone name names no relay"},
      {"controller refuses", false, true, true, "USB Relay 5", "Relay controller write failed"},
      {"controller listed but not plugged in", true, true, false, "USB Relay 2-3", "controller gone is not open"},
      {"controller not listed", true, true, false, "USB Relay 7-3", "no USB relay controller has device id 7"},
      {"single-mode zone in multiple mode", true, true, false, "USB Relay 6", "no USB relay controller is open"},
  };
  for (const TCase& c : cases) {
    gSettings.SetEnableUSBRelayController(c.enabled);
    UseMode(c.multiple);
    driver_->FailWrites(c.failWrites);
    TClock::duration took{};
    EXPECT_EQ(Ring(c.zone, "5", took), std::vector<TRelayWrite>{}) << c.name;
    EXPECT_EQ(took, TClock::duration::zero()) << c.name << ": waited with the relay not closed";
  }
  driver_->FailWrites(false);

  const auto lines = log_.StopAndRead();
  const std::string all = TTestLog::Joined(lines);
  for (const TCase& c : cases)
    EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: USB relay " + c.zone + ": not switched: " + c.reason), 1)
        << c.name << "\n" << all;
  EXPECT_EQ(TTestLog::CountContaining(lines, "Playing"), 0) << all;
  EXPECT_EQ(TTestLog::CountContaining(lines, "Finished event for zone"), 0) << all;
}

// A pulse holds its relay closed: the controllers switched off meanwhile
// open it first (the pulse's end then writes nothing more), and a note of it
// is kept while it holds, so a start after a crash or kill opens what the
// cut-off pulse left closed.
TEST_F(RelayBellZones, HeldRelaysAreOpenedWhenControllersGoOffAndAfterAKill) {
  UseMode(false);
  const int zone = AddTestZone("USB Relay 3", {});
  TSoundThreadParams p;
  p.zoneid = zone;
  p.soundfile = "20";
  p.belltime = clock().Now();
  const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
  ASSERT_TRUE(claim);
  auto bell = TSoundThread::Start(slots_, claim, std::move(p));
  // The note is kept with the relay's closing, and reaches the disk.
  ASSERT_TRUE(clock().RunUntil(
      [&] {
        return driver_->Writes().size() == 1 &&
               HeldRelaysRecord().value_or("").find("-1 3 USB Relay 3") != std::string::npos;
      },
      1s))
      << "no note of the held relay while the pulse runs";
  EXPECT_TRUE(WaitUntil([] { return ReadFileText(HeldRelaysFile()).find("-1 3 USB Relay 3") != std::string::npos; }));

  SwitchUSBRelaysOff();
  EXPECT_EQ(driver_->Writes(), (std::vector<TRelayWrite>{{"A1", "sk3", 500}, {"A1", "rk3", 500}}))
      << "the held relay was not opened before the controllers close";
  ASSERT_TRUE(FlushHeldRelayNotes(30s));
  EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile()));
  EXPECT_FALSE(USBRelaySingleOpen());
  ASSERT_TRUE(clock().RunUntil([&] { return bell->Finished(); }, 3600s));
  bell->Join();
  EXPECT_EQ(driver_->Writes().size(), 2u);

  // A run killed mid-pulse left its note; the next open of the controllers
  // opens that relay, once.
  ASSERT_TRUE(FlushHeldRelayNotes(30s));
  WriteFileText(HeldRelaysFile(), "-1 6 USB Relay 6\n1 2 USB Relay 1-2\n");
  gSettings.SetEnableUSBRelayController(true);
  UseMode(false);
  OpenInterruptedUSBRelayPulses();
  EXPECT_EQ(driver_->Writes().back(), (TRelayWrite{"A1", "rk6", 500}));
  // Controller 1 is no single-mode controller: its relay stays noted for a
  // start that has it.
  ASSERT_TRUE(FlushHeldRelayNotes(30s));
  const std::string note = ReadFileText(HeldRelaysFile());
  EXPECT_EQ(note.substr(note.find('\n') + 1), "1 2 USB Relay 1-2\n") << note;
  UseMode(true);
  OpenInterruptedUSBRelayPulses();
  EXPECT_EQ(driver_->Writes().back(), (TRelayWrite{"B2", "rk2", 500}));
  ASSERT_TRUE(FlushHeldRelayNotes(30s));
  EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile()));
  OpenInterruptedUSBRelayPulses();
  EXPECT_EQ(driver_->Writes().size(), 4u);

  const auto lines = log_.StopAndRead();
  const std::string all = TTestLog::Joined(lines);
  for (const char* line :
       {"DeviceManagerFunctions: USB relay USB Relay 3 opened: the USB relay controllers are switched off",
        "SoundThread[1]: USB relay USB Relay 3: not switched: opened already, when the USB relay controllers were "
        "switched off",
        "DeviceManagerFunctions: USB relay USB Relay 6 opened: its bell's pulse was cut off when the program last "
        "ended",
        "DeviceManagerFunctions: USB relay USB Relay 1-2 opened: its bell's pulse was cut off when the program last "
        "ended"})
    EXPECT_EQ(TTestLog::CountEqual(lines, line), 1) << line << "\n" << all;
}

// A relay an alert's step closes is on the note a crash would leave before
// it switches, so a kill at that moment still leaves the next start a relay
// to open; the disk's copy follows. A close that fails leaves no note behind.
TEST_F(RelayBellZones, AnAlertsRelayIsNotedBeforeItClosesAndOnlyWhenItDoes) {
  using namespace std::chrono_literals;
  const std::string note = "alert -1 3 USB Relay 3\tLockdown";
  struct TCase {
    const char* name;
    bool closes;
  };
  const TCase cases[] = {{"the relay closes", true}, {"the controller refuses the write", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string atTheWrite;
    std::string reason;
    const bool written = SwitchAlertRelay(
        {-1, 3}, "USB Relay 3", "Lockdown", 7, true,
        [&](const TRelayAddress&, bool, std::string& why) {
          atTheWrite = HeldRelaysRecord().value_or("");
          if (!c.closes) why = "refused";
          return c.closes;
        },
        reason);
    EXPECT_EQ(written, c.closes);
    EXPECT_NE(atTheWrite.find(note), std::string::npos) << "the relay switched before its note was kept";
    EXPECT_EQ(HeldRelaysRecord().value_or("").find(note) != std::string::npos, c.closes);
    ASSERT_TRUE(FlushHeldRelayNotes(30s));
    EXPECT_EQ(ReadFileText(HeldRelaysFile()).find(note) != std::string::npos, c.closes);
    ForgetAlertRelays(7);
    ASSERT_TRUE(FlushHeldRelayNotes(30s));
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile()));
  }
}
