#include "devices/usbrelayfunctions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "devicecommandtest.h"
#include "devices/heldrelays.h"
#include "platform/relaydriver.h"

namespace {

using TWrite = TRecordingRelayDriver::TWrite;

class USBRelays : public TDeviceCommandTest {
 protected:
  void SetUp() override {
    TDeviceCommandTest::SetUp();
    driver_ = std::make_shared<TRecordingRelayDriver>();
    SetRelayDriver(driver_);
  }
  void TearDown() override {
    // As the program's stop: the note's writer is done before the folder goes.
    SettleHeldRelayNotes();
    CloseUSBRelays();
    USBRelayDevices.Set({});
    SetRelayDriver(nullptr);
    TDeviceCommandTest::TearDown();
  }
  std::shared_ptr<TRecordingRelayDriver> driver_;
};

}  // namespace

TEST_F(USBRelays, ControllersAreKeptWithoutRequestTextReachingSQL) {
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  const TCase cases[] = {
      {"empty list", "LISTUSBRELAYCONTROLLERS", {}, "<COUNT>0</COUNT>"},
      {"add", "ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "B12345"}, {"RELAYCOUNT", "8"}}, OK()},
      {"same serial", "ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "B12345"}, {"RELAYCOUNT", "4"}},
       Err(-2101, "USB relay with same serial number already exits")},
      {"relay count with SQL after it", "ADDUSBRELAYCONTROLLER",
       {{"SERIALNUMBER", "C1"}, {"RELAYCOUNT", "4); drop table usbrelay;--"}},
       Raised("'4); drop table usbrelay;--' is not a valid relay count")},
      {"second, quote doubled", "ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "C\"2"}, {"RELAYCOUNT", "4"}}, OK()},
      {"list", "LISTUSBRELAYCONTROLLERS", {},
       "<COUNT>2</COUNT><DEVICE DEVICEID=\"1\" SERIALNUMBER=\"B12345\" RELAYCOUNT=\"8\"></DEVICE>"
       "<DEVICE DEVICEID=\"2\" SERIALNUMBER=\"C&quot;&quot;2\" RELAYCOUNT=\"4\"></DEVICE>"},
      {"edit", "EDITUSBRELAYCONTROLLER", {{"DEVICEID", "2"}, {"SERIALNUMBER", "C3"}, {"RELAYCOUNT", "8"}}, OK()},
      {"edit, device id with SQL", "EDITUSBRELAYCONTROLLER",
       {{"DEVICEID", "1 or 1=1"}, {"SERIALNUMBER", "X"}, {"RELAYCOUNT", "4"}},
       Err(-2102, kUSBRelayMsgEdit)},
      {"edit, relay count not a number", "EDITUSBRELAYCONTROLLER",
       {{"DEVICEID", "1"}, {"SERIALNUMBER", "X"}, {"RELAYCOUNT", "many"}},
       Raised("'many' is not a valid relay count")},
      {"zones of both controllers (empty reply, answered as success)", "ADDUSBRELAYZONES", {}, OK()},
      {"zones again add nothing", "ADDUSBRELAYZONES", {}, OK()},
      {"remove, device id with SQL", "REMOVEUSBRELAYCONTROLLER", {{"DEVICEID", "1 or 1=1"}},
       Raised("'1 or 1=1' is not a valid device id")},
      {"remove", "REMOVEUSBRELAYCONTROLLER", {{"DEVICEID", "1"}}, OK()},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;

  EXPECT_EQ(Rows("select deviceid,serialnumber,relaycount from usbrelay order by deviceid"),
            (std::vector<std::vector<std::string>>{{"2", "C3", "8"}}));
  std::vector<std::vector<std::string>> zones;
  for (int n = 0; n < 8; ++n) zones.push_back({"USB Relay 2-" + std::to_string(n), "1"});
  EXPECT_EQ(Rows("select zonename,enabled from zone order by zonename"), zones);
}

TEST_F(USBRelays, SingleAndMultipleModeWriteExactlyTheRelayCommand) {
  // With no controller open a relay command switches nothing and says so.
  for (const char* command : {"SETUSBRELAY", "RESETUSBRELAY"})
    EXPECT_EQ(Send(command, {{"RELAYNUMBER", "3"}}), Err(-3001, kUSBRelayMsgNoController)) << command;
  driver_->AddController("A1");
  driver_->AddController("B2");
  ASSERT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "TRUE"}}), OK());
  EXPECT_TRUE(gSettings.EnableUSBRelayController());
  EXPECT_TRUE(gZonesVisible);

  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    std::vector<TWrite> writes;  // new writes
  };
  const std::string badRelay = Err(-3001, kUSBRelayMsgRelayNumber);
  const TCase single[] = {
      {"set relay 3", "SETUSBRELAY", {{"RELAYNUMBER", "3"}}, OK(), {{"A1", "sk3", 500}}},
      {"reset relay 3", "RESETUSBRELAY", {{"RELAYNUMBER", "3"}}, OK(), {{"A1", "rk3", 500}}},
      {"relay 12 refused, not cut to 1", "SETUSBRELAY", {{"RELAYNUMBER", "12"}}, badRelay, {}},
      {"negative relay", "RESETUSBRELAY", {{"RELAYNUMBER", "-1"}}, badRelay, {}},
      {"relay not a number", "SETUSBRELAY", {{"RELAYNUMBER", "x"}}, badRelay, {}},
      {"unknown device id writes nothing and says so", "RESETUSBRELAY", {{"RELAYNUMBER", "2"}, {"DEVICEID", "9"}},
       Err(-3001, kUSBRelayMsgUnknownDevice), {}},
  };
  std::size_t seen = 0;
  for (const TCase& c : single) {
    EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
    const std::vector<TWrite> all = driver_->Writes();
    EXPECT_EQ(std::vector<TWrite>(all.begin() + static_cast<long>(seen), all.end()), c.writes) << c.name;
    seen = all.size();
  }

  ASSERT_EQ(Send("ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "B2"}, {"RELAYCOUNT", "4"}}), OK());
  ASSERT_EQ(Send("ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "gone"}, {"RELAYCOUNT", "4"}}), OK());
  ASSERT_EQ(Send("TOGGLEMULTIPLEUSBRELAYCONTROLLERS", {{"ENABLE", "TRUE"}}), OK());
  EXPECT_TRUE(gSettings.EnableMultipleUSBRelays());
  EXPECT_FALSE(USBRelaySingleOpen());
  EXPECT_EQ(driver_->OpenCount(), 1);  // only B2 exists
  const TCase multiple[] = {
      {"set relay 3 of controller 1", "SETUSBRELAY", {{"RELAYNUMBER", "3"}, {"DEVICEID", "1"}}, OK(),
       {{"B2", "sk3", 500}}},
      {"reset relay 3 of controller 1", "RESETUSBRELAY", {{"RELAYNUMBER", "3"}, {"DEVICEID", "1"}}, OK(),
       {{"B2", "rk3", 500}}},
      {"controller that did not open", "SETUSBRELAY", {{"RELAYNUMBER", "1"}, {"DEVICEID", "2"}},
       Err(-3001, kUSBRelayMsgWrite), {}},
      {"no device id: no single controller", "SETUSBRELAY", {{"RELAYNUMBER", "1"}},
       Err(-3001, kUSBRelayMsgNoController), {}},
      {"an id no controller has", "SETUSBRELAY", {{"RELAYNUMBER", "1"}, {"DEVICEID", "7"}},
       Err(-3001, kUSBRelayMsgUnknownDevice), {}},
  };
  for (const TCase& c : multiple) {
    EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
    const std::vector<TWrite> all = driver_->Writes();
    EXPECT_EQ(std::vector<TWrite>(all.begin() + static_cast<long>(seen), all.end()), c.writes) << c.name;
    seen = all.size();
  }

  driver_->FailWrites(true);
  EXPECT_EQ(Send("SETUSBRELAY", {{"RELAYNUMBER", "3"}, {"DEVICEID", "1"}}), Err(-3001, kUSBRelayMsgWrite));

  ASSERT_EQ(Send("TOGGLEMULTIPLEUSBRELAYCONTROLLERS", {{"ENABLE", "FALSE"}}), OK());
  EXPECT_TRUE(USBRelaySingleOpen());
  EXPECT_EQ(driver_->OpenCount(), 1);  // B2 closed, the first controller open
  ASSERT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "FALSE"}}), OK());
  EXPECT_FALSE(USBRelaySingleOpen());
  EXPECT_EQ(driver_->OpenCount(), 0);
  EXPECT_FALSE(gSettings.EnableUSBRelayController());
}

TEST_F(USBRelays, SingleModeZonesMoveToTheFirstController) {
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'USB Relay 5',1),(2,'USB Relay 6',1),"
             "(3,'USB Relay 1-5',1),(4,'Hall',1)");
  raw_->Exec("insert into scheduleitem(scheduleitemid,zoneid) values (10,1),(11,2),(12,4)");
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (3,'USB Relay 1-5'),(4,'BARIX:Hall')");
  EXPECT_EQ(Send("UPDATEUSBRELAYZONESTOMULTIPLE"), OK());
  EXPECT_EQ(Rows("select zoneid,zonename from zone order by zoneid"),
            (std::vector<std::vector<std::string>>{{"3", "USB Relay 1-5"}, {"4", "Hall"}}));
  EXPECT_EQ(Rows("select scheduleitemid,zoneid from scheduleitem order by scheduleitemid"),
            (std::vector<std::vector<std::string>>{{"10", "3"}, {"12", "4"}}));

  struct TCase {
    const char* zone;
    const char* answer;
  };
  for (const TCase& c : {TCase{"USB Relay 1-5", "True"}, TCase{"Hall", "False"}, TCase{"Nowhere", "False"}})
    EXPECT_EQ(Send("ISUSBRELAYZONE", {{"ZONENAME", c.zone}}),
              std::string("<STATUS OSTATUS=\"0\" ISUSBRELAY=\"") + c.answer + "\"></STATUS>")
        << c.zone;

  ASSERT_EQ(Send("SETUSBRELAYTYPE", {{"RELAYTYPE", "8"}}), OK());
  EXPECT_EQ(gSettings.USBRelayControllerType(), "8");
}

// Bells' pulses beginning on every relay while a console switches the
// controllers off, with writes slow enough for the two to interleave: each
// pulse either is refused or has its relay opened, by the switch-off or by
// its own end, and no note of a held relay is left for the next start.
TEST_F(USBRelays, PulsesRacingASwitchOffLeaveNoRelayClosed) {
  using namespace std::chrono_literals;
  struct TMode {
    const char* name;
    bool multiple;
    std::string zonePrefix;  // the relay digit follows
  };
  const TMode modes[] = {
      {"single", false, "USB Relay "},
      {"multiple", true, "USB Relay 1-"},
  };
  driver_->AddController("A1");
  ASSERT_EQ(Send("ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "A1"}, {"RELAYCOUNT", "8"}}), OK());
  driver_->DelayWrites(2ms);
  TUSBRelayBellSwitch relays;
  constexpr int kRelays = 8;

  // The relays whose last command closed them, as "serial relay".
  auto closedRelays = [&] {
    std::map<std::string, std::string> last;
    for (const TWrite& w : driver_->Writes()) last[w.serial + " " + w.command.substr(2)] = w.command.substr(0, 2);
    std::string closed;
    for (const auto& [relay, command] : last)
      if (command == "sk") closed += relay + "; ";
    return closed;
  };

  for (const TMode& m : modes) {
    ASSERT_EQ(Send("TOGGLEMULTIPLEUSBRELAYCONTROLLERS", {{"ENABLE", m.multiple ? "TRUE" : "FALSE"}}), OK()) << m.name;
    ASSERT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "TRUE"}}), OK()) << m.name;
    bool began[kRelays] = {};
    std::latch start(kRelays + 1);
    std::vector<std::thread> bells;
    for (int r = 0; r < kRelays; ++r)
      bells.emplace_back([&, r] {
        start.arrive_and_wait();
        std::string reason;
        began[r] = relays.BeginPulse(m.zonePrefix + std::to_string(r), reason);
      });
    start.arrive_and_wait();
    EXPECT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "FALSE"}}), OK()) << m.name;
    for (std::thread& t : bells) t.join();
    // The bells' time runs out.
    for (int r = 0; r < kRelays; ++r) {
      std::string reason;
      if (began[r]) relays.EndPulse(m.zonePrefix + std::to_string(r), reason);
    }
    EXPECT_EQ(closedRelays(), "") << m.name;
    EXPECT_TRUE(FlushHeldRelayNotes(30s)) << m.name;
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile())) << m.name;
    // Switched on again, nothing of this run is opened a second time.
    const std::size_t written = driver_->Writes().size();
    ASSERT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "TRUE"}}), OK()) << m.name;
    EXPECT_EQ(driver_->Writes().size(), written) << m.name;
  }
}

// A read-only disk: the note of an alert's relay cannot be cleared once the
// relay is open again. It is said in the log at once; an orderly stop marks
// it as cleared, so a start that finds the disk's note alone (after a power
// cut) names no alert as cut off.
TEST_F(USBRelays, ANoteTheDiskRefusesIsLoggedAtOnceAndAnOrderlyStopLeavesNoFalseCutOff) {
  using namespace std::chrono_literals;
  const std::filesystem::path data = std::filesystem::path(HeldRelaysFile()).parent_path();
  std::filesystem::create_directories(data);
  const std::string lock = "chattr +i '" + data.string() + "' 2>/dev/null";
  const std::string unlock = "chattr -i '" + data.string() + "' 2>/dev/null";
  driver_->AddController("A1");
  ASSERT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "TRUE"}}), OK());
  std::string error;
  ASSERT_TRUE(WriteAlertUSBRelay(3, -1, true, "USB Relay 3", "Fire", 101, error)) << error;
  ASSERT_TRUE(FlushHeldRelayNotes(30s));
  ASSERT_TRUE(std::filesystem::exists(HeldRelaysFile()));
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "this file system cannot make a folder read-only";
  struct TUnlock {
    std::string command;
    ~TUnlock() { (void)std::system(command.c_str()); }
  } unlocked{unlock};
  // The operator's stop: the all-clear opens the relay, the run ends.
  ASSERT_TRUE(WriteAlertUSBRelay(3, -1, false, "USB Relay 3", "Fire", 101, error)) << error;
  ForgetUSBAlertRelays(101);
  EXPECT_FALSE(FlushHeldRelayNotes(30s));
  EXPECT_TRUE(std::filesystem::exists(HeldRelaysFile()));
  SettleHeldRelayNotes();
  ASSERT_EQ(std::system(unlock.c_str()), 0);
  const std::size_t written = driver_->Writes().size();
  OpenInterruptedUSBRelayPulses();
  EXPECT_EQ(OpenCutOffUSBAlertRelays().alerts, "");
  ASSERT_TRUE(FlushHeldRelayNotes(30s));
  EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile()));
  EXPECT_EQ(driver_->Writes().size(), written);
  const std::vector<std::string> lines = log_->StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "DeviceManagerFunctions: unable to clear " + HeldRelaysFile()), 2)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "was cut off when the program last ended"), 0) << TTestLog::Joined(lines);
}

// A relay an alert closed and a kill left closed is opened at the next
// start, whether the controllers are switched off (an alert's step closes
// its relay all the same) or a mark an earlier orderly stop left names a
// note of the same relays: that mark speaks only for the note as the start
// that left it wrote it.
TEST_F(USBRelays, ARelayAKilledAlertClosedIsOpenedAtTheNextStart) {
  driver_->AddController("A1");
  struct TCase {
    const char* name;
    bool switchedOn;
    const char* earlierMark;  // what an earlier start's orderly stop marked as cleared
  };
  const TCase cases[] = {
      {"controllers switched on", true, nullptr},
      {"controllers switched off", false, nullptr},
      {"an earlier start's mark of the same relays", true, "alert -1 3 USB Relay 3\tFire\n"},
  };
  uint64_t run = 200;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableUSBRelayController(c.switchedOn);
    if (c.earlierMark) WriteFileText(HeldRelaysMarkFile(), c.earlierMark);
    // As the alert's relay step does, switched on or not.
    ASSERT_TRUE(OpenUSBRelays());
    std::string error;
    ASSERT_TRUE(WriteAlertUSBRelay(3, -1, true, "USB Relay 3", "Fire", ++run, error)) << error;
    // The kill: the note stays as it was, and the process forgets.
    ASSERT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    const std::string note = ReadFileText(HeldRelaysFile());
    ASSERT_NE(note.find("alert -1 3 USB Relay 3\tFire\n"), std::string::npos) << note;
    ForgetUSBAlertRelays(run);
    ASSERT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    CloseUSBRelays();
    WriteFileText(HeldRelaysFile(), note);
    // The next start.
    if (c.switchedOn) {
      ASSERT_TRUE(OpenUSBRelays());
    }
    OpenInterruptedUSBRelayPulses();
    EXPECT_EQ(driver_->Writes().back(), (TWrite{"A1", "rk3", kUSBRelayWriteTimeout}));
    EXPECT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile())) << ReadFileText(HeldRelaysFile());
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysMarkFile())) << "a mark outlived the start that read it";
    CloseUSBRelays();
  }
}

// The note's file cannot be written: a file call that never returns (a FIFO
// nobody opens stands for a disk that hangs) or one that fails (a folder
// where the new note goes stands for a full disk). An alarm's relay and a
// bell's pulse switch all the same, the note a crash would leave names the
// alarm's relay at once, the failure is said once, and the note reaches the
// disk by itself once the disk takes it again.
TEST_F(USBRelays, RelaysSwitchWhileTheNotesDiskHangsOrRefusesAndTheNoteFollows) {
  using namespace std::chrono_literals;
  struct TCase {
    const char* name;
    bool hangs;
    const char* said;  // the log's line of the failure
  };
  const TCase cases[] = {
      {"the disk hangs", true, "unable to flush "},
      {"the disk refuses", false, "unable to write "},
  };
  driver_->AddController("A1");
  ASSERT_EQ(Send("TOGGLEUSBRELAYCONTROLLER", {{"ENABLE", "TRUE"}}), OK());
  TUSBRelayBellSwitch relays;
  const std::string fresh = HeldRelaysFile() + ".new";
  const std::string alertNote = "alert -1 3 USB Relay 3\tFire\n";
  uint64_t run = 300;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(fresh).parent_path());
    ASSERT_TRUE(FlushHeldRelayNotes(30s));
    if (c.hangs)
      ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0);
    else
      std::filesystem::create_directory(fresh);
    const std::size_t before = driver_->Writes().size();
    ++run;
    std::atomic<bool> switched{false};
    std::string record;
    std::thread steps([&] {
      std::string error;
      WriteAlertUSBRelay(3, -1, true, "USB Relay 3", "Fire", run, error);
      record = HeldRelaysRecord().value_or("");
      relays.BeginPulse("USB Relay 5", error);
      relays.EndPulse("USB Relay 5", error);
      switched = true;
    });
    const bool inTime = WaitUntil([&] { return switched.load(); }, 30s);
    // The disk answers again.
    int reader = -1, writer = -1;
    if (c.hangs) {
      reader = ::open(fresh.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer = ::open(fresh.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ::unlink(fresh.c_str());
    } else {
      std::filesystem::remove(fresh);
    }
    steps.join();
    EXPECT_TRUE(inTime) << "a relay waited for the note's file";
    std::vector<TWrite> expected = {{"A1", "sk3", kUSBRelayWriteTimeout},
                                    {"A1", "sk5", kUSBRelayWriteTimeout},
                                    {"A1", "rk5", kUSBRelayWriteTimeout}};
    const std::vector<TWrite> all = driver_->Writes();
    EXPECT_EQ(std::vector<TWrite>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
    EXPECT_NE(record.find(alertNote), std::string::npos) << record;
    // Tried again without another change.
    EXPECT_TRUE(WaitUntil([&] { return ReadFileText(HeldRelaysFile()).find(alertNote) != std::string::npos; }, 30s))
        << ReadFileText(HeldRelaysFile());
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
    ForgetUSBAlertRelays(run);
    EXPECT_TRUE(FlushHeldRelayNotes(30s));
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile()));
  }
  const std::vector<std::string> lines = log_->StopAndRead();
  for (const TCase& c : cases)
    EXPECT_EQ(TTestLog::CountContaining(lines, std::string("DeviceManagerFunctions: ") + c.said + fresh), 1)
        << c.name << "\n" << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "the note of held relays is written again"), 2) << TTestLog::Joined(lines);
}

// Serial numbers typed with blanks around them are stored bare, so the same
// controller padded is still the same serial.
TEST_F(USBRelays, SerialsAndTheTypeLoseSurroundingBlanks) {
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  const TCase cases[] = {
      {"add padded", "ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "  B12 345 "}, {"RELAYCOUNT", "8"}}, OK()},
      {"the same serial padded", "ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "B12 345  "}, {"RELAYCOUNT", "4"}},
       Err(-2101, "USB relay with same serial number already exits")},
      {"add another", "ADDUSBRELAYCONTROLLER", {{"SERIALNUMBER", "C1"}, {"RELAYCOUNT", "4"}}, OK()},
      {"edit to a padded serial", "EDITUSBRELAYCONTROLLER",
       {{"DEVICEID", "2"}, {"SERIALNUMBER", " C2 "}, {"RELAYCOUNT", "4"}}, OK()},
      {"padded type", "SETUSBRELAYTYPE", {{"RELAYTYPE", " 8 "}}, OK()},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  EXPECT_EQ(Rows("select deviceid,serialnumber,relaycount from usbrelay order by deviceid"),
            (std::vector<std::vector<std::string>>{{"1", "B12 345", "8"}, {"2", "C2", "4"}}));
  EXPECT_EQ(gSettings.USBRelayControllerType(), "8");
}
