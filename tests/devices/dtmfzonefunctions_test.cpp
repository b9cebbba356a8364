/*
 * Sends the DTMF zone and phone commands through the device command fixture and checks the
 * replies, the database rows, the settings and the log lines. Some rows are planted with raw_,
 * past the commands, to start from states such as a DTMF row without its zone. The steps of a test
 * build on each other: the zone cases run top to bottom on one database, and the removals at the
 * end act on what they left behind.
 */
#include "devices/dtmfzonefunctions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerttestutil.h"
#include "core/alertstate.h"
#include "core/globalvars.h"
#include "devicecommandtest.h"

namespace {

using TRowsT = std::vector<std::vector<std::string>>;

class DTMFZones : public TDeviceCommandTest {
 protected:
  void TearDown() override {
    // The alert state is global, so an alert started by one test would still be on in the next.
    gAlertState.Reset();
    TDeviceCommandTest::TearDown();
  }
};

// The default phone and serial each hold a double quote. The list case expects it back doubled,
// 555"1 as 555 with two escaped quotes and 1, while the quote in the digits comes back single.
TXmlAttrs Zone(const std::string& name, const std::string& digits, const std::string& phone = "555\"1",
               const std::string& serial = "W\"2") {
  return {{"ZONENAME", name}, {"DTMFDIGITS", digits}, {"PHONENUMBER", phone}, {"SERIALNUMBER", serial}};
}

}  // namespace

TEST_F(DTMFZones, ZonesAreKeptWithTheirZoneRow) {
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Hall',1)");
  // No zone row has id 99 or this name, so a clash with Orphan must be found in dtmfzone alone and
  // gets its own code, -1702 and not -1701.
  raw_->Exec("insert into dtmfzone(zoneid,zonename,dtmfdigits) values (99,'Orphan','1')");
  struct TCase {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  };
  // The order matters: Gym is added first, so the list counts two DTMF rows, Gym and Orphan, and
  // it comes before the edit that changes Gym's digits to 77.
  const TCase cases[] = {
      {"add", "ADDDTMFZONE", Zone("Gym", "12\"#"), OK()},
      {"a zone has the name", "ADDDTMFZONE", Zone("Hall", "1"), Err(-1701, kDTMFMsgZoneExists)},
      {"only a DTMF row has the name", "ADDDTMFZONE", Zone("Orphan", "1"), Err(-1702, kDTMFMsgDTMFZoneExists)},
      {"list", "LISTDTMFZONES", {},
       "<COUNT>2</COUNT><ZONE ZONENAME=\"Gym\" DTMFDIGITS=\"12&quot;#\" PHONENUMBER=\"555&quot;&quot;1\" "
       "SERIALNUMBER=\"W&quot;&quot;2\"></ZONE><ZONE ZONENAME=\"Orphan\" DTMFDIGITS=\"1\" PHONENUMBER=\"\" "
       "SERIALNUMBER=\"\"></ZONE>"},
      {"edit a zone that is not a DTMF zone", "EDITDTMFZONE", Zone("Hall", "3"), Err(-1711, kDTMFMsgNoDTMFZone)},
      {"edit a name no zone has", "EDITDTMFZONE", Zone("Pool", "3"), Err(-1710, kDTMFMsgNoZone)},
      {"edit", "EDITDTMFZONE", Zone("Gym", "77", "555-2", "W3"), OK()},
      {"is a DTMF zone", "ISDTMFZONE", {{"ZONENAME", "Gym"}}, R"(<STATUS OSTATUS="0" ISDTMF="True"></STATUS>)"},
      {"is not", "ISDTMFZONE", {{"ZONENAME", "Hall"}}, R"(<STATUS OSTATUS="0" ISDTMF="False"></STATUS>)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  // The join drops Orphan, whose id matches no zone. The one row left shows that the add wrote
  // both tables under the same id and enabled the zone.
  EXPECT_EQ(Rows("select d.zonename,d.dtmfdigits,d.phonenumber,d.serialnumber,z.enabled from dtmfzone d join zone z "
                 "on z.zoneid=d.zoneid"),
            (TRowsT{{"Gym", "77", "555-2", "W3", "1"}}));

  // The add chose Gym's id, so it is looked up by name. Item 51 belongs to Hall and must outlive
  // the removal of Gym.
  raw_->Exec("insert into scheduleitem(scheduleitemid,zoneid) select 50,zoneid from zone where zonename='Gym'");
  raw_->Exec("insert into scheduleitem(scheduleitemid,zoneid) values (51,1)");
  EXPECT_EQ(Send("REMOVEDTMFZONE", {{"ZONENAME", "Gym"}}), OK());
  EXPECT_EQ(Send("REMOVEDTMFZONE", {{"ZONENAME", "Orphan"}}), OK());
  EXPECT_EQ(Rows("select zonename from dtmfzone"), (TRowsT{{"Orphan"}})) << "no zone row: the DTMF row stays";
  EXPECT_EQ(Rows("select zonename from zone"), (TRowsT{{"Hall"}}));
  EXPECT_EQ(Rows("select scheduleitemid from scheduleitem"), (TRowsT{{"51"}}));
}

TEST_F(DTMFZones, OverlongNamesAreCutInTheLog) {
  // Name and digits are cut separately, so an overlong name can't push the digits out of the line.
  const std::string name(3000, 'n'), digits(3000, '1');
  const std::string prefix = "DeviceManagerFunctions: ";
  ExpectLoggedCut({
      {"add", "ADDDTMFZONE", Zone(name, digits),
       {prefix + "Adding DTMF Zone: " + CutForLog(name) + " : " + CutForLog(digits)}},
      {"edit", "EDITDTMFZONE", Zone(name, digits),
       {prefix + "Editing DTMF Zone: " + CutForLog(name) + " : " + CutForLog(digits)}},
      {"ask", "ISDTMFZONE", {{"ZONENAME", name}}, {prefix + "Checking if zone is DTMF zone: " + CutForLog(name)}},
      {"remove", "REMOVEDTMFZONE", {{"ZONENAME", name}}, {prefix + "Removing DTMF zone: " + CutForLog(name)}},
  });
}

TEST_F(DTMFZones, PhoneOptionsAndSwitch) {
  const TServerSettings::Values before = gSettings.Snapshot();
  // The one bad value stands fifth, with good ones before and after it. The settings stay
  // untouched only if no value is stored before they have all been converted.
  const TXmlAttrs bad = {{"W2SERIALNUMBER", "S9"}, {"W2CALLNUMBER", "True"}, {"W2PHONENUMBER", "555"},
                         {"W2CONWAITTIME", "0"},   {"W2CONWAITSECS", "abc"}, {"W2PLAYWAVSECS", "5"},
                         {"W2HANGUP", "1"},        {"W2WAITDIALTONE", "false"}};
  EXPECT_EQ(Send("SETPHONEOPTIONS", bad), Raised("'abc' is not a valid integer value"));
  EXPECT_EQ(gSettings.Snapshot(), before) << "a bad value changes nothing";

  TXmlAttrs good = bad;
  // Index 4 is W2CONWAITSECS, so the order of the entries in bad must stay as it is.
  good[4].second = "7";
  EXPECT_EQ(Send("SETPHONEOPTIONS", good), OK()) << "empty reply, answered as success";
  EXPECT_EQ(gSettings.W2SerialNumber(), "S9");
  EXPECT_TRUE(gSettings.W2CallNumber());
  EXPECT_EQ(gSettings.W2PhoneNumber(), "555");
  EXPECT_FALSE(gSettings.W2ConWaitTime());
  EXPECT_EQ(gSettings.W2ConWaitSecs(), 7);
  EXPECT_EQ(gSettings.W2PlayWavSecs(), 5);
  EXPECT_TRUE(gSettings.W2HangUp());
  EXPECT_FALSE(gSettings.W2WaitDialTone());

  // Starts hidden, so the check below can only pass if switching the phone on shows the zones.
  gZonesVisible = false;
  EXPECT_EQ(Send("TOGGLEPHONE", {{"ENABLEPHONE", "TRUE"}}), OK());
  EXPECT_TRUE(gSettings.EnablePhone());
  EXPECT_TRUE(gZonesVisible);
  // A value such as "yes" is no error: it switches the phone off and is still answered as success.
  EXPECT_EQ(Send("TOGGLEPHONE", {{"ENABLEPHONE", "yes"}}), OK());
  EXPECT_FALSE(gSettings.EnablePhone());

  EXPECT_EQ(Send("TESTPHONESOUND", {{"AUDIOFILE", "a.wav"}, {"ZONENAME", "Gym"}}), OK());
  // The same request as before, so the refusal can only come from the alert.
  StartIdleAlert();
  EXPECT_EQ(Send("TESTPHONESOUND", {{"AUDIOFILE", "a.wav"}, {"ZONENAME", "Gym"}}), DeviceTestRefusedReply());
}
