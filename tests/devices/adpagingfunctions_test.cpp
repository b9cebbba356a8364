/*
 * Sends the commands for analog to digital paging extensions and options through the device
 * command fixture, then compares the replies with what was stored in the database and in
 * gSettings. Rows are prepared and read back directly, so a wrong reply and a wrong write can be
 * told apart. The alert monitor is replaced by hooks that only change a flag and counters in the
 * fixture. Some tables are sequences: their cases run in order on the same data, so moving or
 * removing one can change the results of later ones.
 */
#include "devices/adpagingfunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "devicecommandtest.h"
#include "devices/sipalertmonitorhooks.h"

namespace {

using TRowsT = std::vector<std::vector<std::string>>;

// Stands in for the alerts subsystem's SIP alert monitor.
struct TMonitor {
  // Atomics let the hooks be called on another thread while the test reads the values.
  std::atomic<bool> running{false};
  std::atomic<int> starts{0}, reloads{0}, stops{0};
};

class ADPaging : public TDeviceCommandTest {
 protected:
  void SetUp() override {
    TDeviceCommandTest::SetUp();
    // The hooks are given in the order: is it running, start, reload, stop. Start and stop also
    // change the running flag, so the code under test sees the effect of its own earlier calls.
    // The lambdas capture this, so they must not outlive the fixture.
    SetSIPAlertMonitorHooks({[this] { return monitor_.running.load(); },
                             [this] {
                               monitor_.running = true;
                               ++monitor_.starts;
                             },
                             [this] { ++monitor_.reloads; },
                             [this] {
                               monitor_.running = false;
                               ++monitor_.stops;
                             }});
  }
  void TearDown() override {
    // The hooks are cleared first, while monitor_ still exists; the base is then taken down, the
    // reverse of SetUp.
    SetSIPAlertMonitorHooks({});
    TDeviceCommandTest::TearDown();
  }
  TMonitor monitor_;
};

// Builds the SETADOPTIONS parameters in a fixed order: two switches, two files, then the timeout
// in seconds. They are all text, so invalid values such as "ten" can be sent as well.
TXmlAttrs Options(const std::string& ext, const std::string& paging, const std::string& extFile,
                  const std::string& pagingFile, const std::string& timeout) {
  return {{"ADPLAYSOUNDEXT", ext},
          {"ADPLAYSOUNDPAGING", paging},
          {"ADSOUNDEXT", extFile},
          {"ADSOUNDPAGING", pagingFile},
          {"ADPAGETIMEOUTSECS", timeout}};
}

}  // namespace

TEST_F(ADPaging, ExtensionsAreBoundToZones) {
  // Double quotes are ordinary characters inside a single-quoted SQL string, so zone 9 really is
  // stored with doubled quotes. The command sends Say "hi" and finds the row only if the handler
  // doubles them before the lookup. The list returns the stored name, which is why each quote
  // appears there as two "&quot;".
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (7,'Gym',1),(8,'Hall',1),(9,'Say \"\"hi\"\"',1)");
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  // The steps build on each other. Extensions 12, 11 and 14 are added, and the list puts 11 first
  // although it came second. Later 11 of W2-A becomes 20 of W2-B and 14 is removed; the failed
  // steps must leave no trace. Removing a pair that is no longer there still answers OK.
  const TCase cases[] = {
      {"empty list", "LISTADPAGINGEXTENSIONS", {}, "<COUNT>0</COUNT>"},
      {"add 12 of W2-A to Gym", "ADDADPAGINGEXTENSION", {{"EXTENSION", "12"}, {"DEVICE", "W2-A"}, {"ZONENAME", "Gym"}},
       OK()},
      {"add 11 of W2-A to Hall", "ADDADPAGINGEXTENSION",
       {{"EXTENSION", "11"}, {"DEVICE", "W2-A"}, {"ZONENAME", "Hall"}}, OK()},
      {"unknown zone", "ADDADPAGINGEXTENSION", {{"EXTENSION", "13"}, {"DEVICE", "W2-A"}, {"ZONENAME", "Pool"}},
       Err(-1501, kADMsgZone)},
      {"a quote in the zone name is doubled", "ADDADPAGINGEXTENSION",
       {{"EXTENSION", "14"}, {"DEVICE", "W2-A"}, {"ZONENAME", "Say \"hi\""}}, OK()},
      {"list by device and extension", "LISTADPAGINGEXTENSIONS", {},
       "<COUNT>3</COUNT><CLIENT EXTENSION=\"11\" DEVICE=\"W2-A\" ZONENAME=\"Hall\" ZONEID=\"8\"></CLIENT>"
       "<CLIENT EXTENSION=\"12\" DEVICE=\"W2-A\" ZONENAME=\"Gym\" ZONEID=\"7\"></CLIENT>"
       "<CLIENT EXTENSION=\"14\" DEVICE=\"W2-A\" ZONENAME=\"Say &quot;&quot;hi&quot;&quot;\" ZONEID=\"9\"></CLIENT>"},
      {"edit a missing record", "EDITADPAGINGEXTENSION",
       {{"OLDEXTENSION", "99"}, {"NEWEXTENSION", "20"}, {"OLDDEVICE", "W2-A"}, {"NEWDEVICE", "W2-B"},
        {"ZONENAME", "Gym"}},
       Err(-1501, kADMsgNoRecord)},
      {"edit to an unknown zone", "EDITADPAGINGEXTENSION",
       {{"OLDEXTENSION", "11"}, {"NEWEXTENSION", "20"}, {"OLDDEVICE", "W2-A"}, {"NEWDEVICE", "W2-B"},
        {"ZONENAME", "Pool"}},
       Err(-1501, kADMsgZone)},
      {"edit", "EDITADPAGINGEXTENSION",
       {{"OLDEXTENSION", "11"}, {"NEWEXTENSION", "20"}, {"OLDDEVICE", "W2-A"}, {"NEWDEVICE", "W2-B"},
        {"ZONENAME", "Gym"}},
       OK()},
      {"remove", "REMOVEADPAGINGEXTENSION", {{"EXTENSION", "14"}, {"DEVICE", "W2-A"}}, OK()},
      {"remove nothing", "REMOVEADPAGINGEXTENSION", {{"EXTENSION", "14"}, {"DEVICE", "W2-A"}}, OK()},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  EXPECT_EQ(Rows("select extension,device,zoneid from adpaging order by adpagingid"),
            (TRowsT{{"12", "W2-A", "7"}, {"20", "W2-B", "7"}}));
  // Both remaining rows point to zone 7, so deleting this one zone empties the list.
  raw_->Exec("delete from zone where zonename='Gym'");
  EXPECT_EQ(Send("LISTADPAGINGEXTENSIONS"), "<COUNT>0</COUNT>") << "rows of a deleted zone are hidden";
}

TEST_F(ADPaging, OverlongNamesAreCutInTheLog) {
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (7,'Gym',1)");
  const std::string ext(3000, 'e'), device(3000, 'd'), zone(3000, 'z');
  const std::string prefix = "DeviceManagerFunctions: ";
  // The expected text is built with CutForLog, so the test follows its limit instead of repeating
  // it. The edit line names the old extension and device, which lets one string serve all three
  // commands. Different letters show which value landed where.
  const std::string cut = CutForLog(ext) + " : " + CutForLog(device);
  ExpectLoggedCut({
      {"add to an unknown zone", "ADDADPAGINGEXTENSION",
       {{"EXTENSION", ext}, {"DEVICE", device}, {"ZONENAME", zone}},
       {prefix + "Adding Analog to Digital Paging Extension: " + cut,
        prefix + "Unable to find zone: " + CutForLog(zone)}},
      {"edit", "EDITADPAGINGEXTENSION",
       {{"OLDEXTENSION", ext}, {"NEWEXTENSION", "20"}, {"OLDDEVICE", device}, {"NEWDEVICE", "W2-B"},
        {"ZONENAME", "Gym"}},
       {prefix + "Editing Analog to Digital Paging Extension: " + cut}},
      {"remove", "REMOVEADPAGINGEXTENSION", {{"EXTENSION", ext}, {"DEVICE", device}},
       {prefix + "Removing Analog to Digital Paging Extension: " + cut}},
  });
}

TEST_F(ADPaging, OptionsAreCheckedWholeBeforeAnyIsStored) {
  // No case sends a timeout of 30, so a later value can only have come from a case.
  gSettings.Update([](TServerSettings::Values& v) {
    v.ADPlaySoundExt = false;
    v.ADPlaySoundPaging = false;
    v.ADSoundExt = "old.wav";
    v.ADSoundPaging = "old.wav";
    v.ADTimeoutSecs = 30;
  });
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    int timeout;  // stored afterwards
  };
  // Valid timeouts are 0 and 10 to 600 inclusive, with 9 and 601 tested just outside. From the
  // third case on the stored value must stay 600: several refused cases send 20, valid by itself,
  // and would change it if fields were stored as they are checked. A file is required only for a
  // sound that is switched on. Switches take "1", "0" and true or false in any case, but "yes"
  // raises an error.
  const TCase cases[] = {
      {"0 means none", Options("True", "False", "a.wav", "", "0"), OK(), 0},
      {"10", Options("False", "False", "", "", "10"), OK(), 10},
      {"600", Options("False", "False", "", "", "600"), OK(), 600},
      {"9", Options("False", "False", "", "", "9"), Err(-3201, kADMsgTimeoutRange), 600},
      {"601", Options("False", "False", "", "", "601"), Err(-3201, kADMsgTimeoutRange), 600},
      {"not a number", Options("False", "False", "", "", "ten"), Err(-3201, kADMsgTimeout), 600},
      {"extension sound without a file", Options("1", "0", "", "p.wav", "20"), Err(-3201, kADMsgExtSound), 600},
      {"paging sound without a file, extension sound off", Options("false", "TRUE", "e.wav", "", "20"),
       Err(-3201, kADMsgPagingSound), 600},
      {"switch not a Boolean", Options("yes", "False", "", "", "20"), Raised("'yes' is not a valid boolean value"),
       600},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Send("SETADOPTIONS", c.params), c.reply) << c.name;
    EXPECT_EQ(gSettings.ADTimeoutSecs(), c.timeout) << c.name;
  }
  // The last accepted case switched this off; a later refused one sent "1", which must not have
  // been kept.
  EXPECT_FALSE(gSettings.ADPlaySoundExt());
}

TEST_F(ADPaging, TheMonitorStaysWhileSIPStillNeedsIt) {
  // SIP and paging share one monitor. As it is already running, enabling paging only asks for a
  // reload, and disabling paging must not stop it while SIP is on.
  gSettings.SetEnableSIP(true);
  monitor_.running = true;  // SIP started it
  ASSERT_EQ(Send("TOGGLEADPAGING", {{"ENABLE", "TRUE"}}), OK());
  EXPECT_TRUE(gSettings.EnableADPaging());
  EXPECT_EQ(monitor_.reloads, 1);
  EXPECT_EQ(monitor_.starts, 0);
  ASSERT_EQ(Send("TOGGLEADPAGING", {{"ENABLE", "FALSE"}}), OK());
  EXPECT_FALSE(gSettings.EnableADPaging());
  EXPECT_TRUE(monitor_.running) << "SIP telephony still needs the monitor";

  // With SIP off, paging is the only user left. "True" does not match "TRUE" and counts as
  // disabling, so the second command stops the monitor. The final "TRUE" then finds it stopped and
  // has to start it, which gives one stop and one start in all.
  gSettings.SetEnableSIP(false);
  ASSERT_EQ(Send("TOGGLEADPAGING", {{"ENABLE", "TRUE"}}), OK());
  ASSERT_EQ(Send("TOGGLEADPAGING", {{"ENABLE", "True"}}), OK());
  EXPECT_FALSE(gSettings.EnableADPaging()) << "only TRUE enables";
  EXPECT_FALSE(monitor_.running);
  EXPECT_EQ(monitor_.stops, 1);
  ASSERT_EQ(Send("TOGGLEADPAGING", {{"ENABLE", "TRUE"}}), OK());
  EXPECT_TRUE(monitor_.running) << "a stopped monitor is started again, not just asked to reload";
  EXPECT_EQ(monitor_.starts, 1);
}

// What a console types with blanks around it is stored bare; the extension
// to edit or remove and the zone are looked up as sent, so rows saved with
// blanks before can still be reached.
TEST_F(ADPaging, NewValuesLoseSurroundingBlanks) {
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (7,'Gym',1),(8,' Hall ',1)");
  raw_->Exec("insert into adpaging(extension,device,zoneid) values (' 30 ',' W2-C ',7)");
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  // Only the outer blanks go: "  W2 A " is stored as "W2 A", with the inner one kept. Trimming
  // comes before the check for a missing file, so three blanks count as none and the switched-on
  // sound is refused.
  const TCase cases[] = {
      {"add padded", "ADDADPAGINGEXTENSION", {{"EXTENSION", " 12 "}, {"DEVICE", "  W2 A "}, {"ZONENAME", "Gym"}},
       OK()},
      {"zone looked up as stored", "ADDADPAGINGEXTENSION",
       {{"EXTENSION", "13"}, {"DEVICE", "W2 A"}, {"ZONENAME", " Hall "}}, OK()},
      {"edit the old row by its stored values", "EDITADPAGINGEXTENSION",
       {{"OLDEXTENSION", " 30 "}, {"NEWEXTENSION", "  31"}, {"OLDDEVICE", " W2-C "}, {"NEWDEVICE", "W2-D  "},
        {"ZONENAME", "Gym"}},
       OK()},
      {"padded options", "SETADOPTIONS", Options("True", "True", " ext tone.wav ", "  page.wav", "20"), OK()},
      {"a blank file is no file", "SETADOPTIONS", Options("True", "False", "   ", "", "20"),
       Err(-3201, kADMsgExtSound)},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  // The edited row has moved from " 30 " to "31" and lost the blanks around its device, while "
  // Hall " was found with its blanks and gave zone 8.
  EXPECT_EQ(Rows("select extension,device,zoneid from adpaging order by extension"),
            (TRowsT{{"12", "W2 A", "7"}, {"13", "W2 A", "8"}, {"31", "W2-D", "7"}}));
  // The last case was refused, so both files are still those of the case before it.
  EXPECT_EQ(gSettings.ADSoundExt(), "ext tone.wav");
  EXPECT_EQ(gSettings.ADSoundPaging(), "page.wav");
}
