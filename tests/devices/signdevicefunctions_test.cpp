/*
 * Sends the ANETD, emClock and STech device commands through the fixture, compares the reply
 * texts, and reads the tables through raw_ to see what was stored. The cases of one table run in
 * order against the same database, so an add, edit or remove prepares the ground for the cases
 * after it. The toggle test checks settings instead of rows. The last test receives UDP datagrams
 * on a loopback socket while a manual clock decides when a display time is over; that clock is
 * global and has to be put back at the end.
 */
#include "devices/signdevicefunctions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "devicecommandtest.h"
#include "platform/clock.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"

namespace {

using namespace std::chrono_literals;
using TRowsT = std::vector<std::vector<std::string>>;

// The reply is compared as complete text, so attribute order and spacing in the expected string
// count.
struct TCase {
  const char* name;
  const char* command;
  TXmlAttrs params;
  std::string reply;
};

class SignDevices : public TDeviceCommandTest {
 protected:
  // EXPECT_EQ does not return, so the loop goes on after a mismatch. One early failure can bring
  // down later cases that build on its row; look at the first one reported.
  void RunCases(const std::vector<TCase>& cases) {
    for (const TCase& c : cases) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  }
};

// Port, TTL and format are strings so that a case can send malformed input such as "50a" or an
// empty format.
TXmlAttrs Anetd(const std::string& name, const std::string& ip, const std::string& port, const std::string& ttl,
                const std::string& format, const std::string& password) {
  return {{"ANETDNAME", name}, {"IPADDRESS", ip},     {"INTERFACEIP", "10.0.0.1"}, {"AUDIOPORT", port},
          {"TTL", ttl},        {"AUDIOFORMAT", format}, {"PASSWORD", password}};
}

// Equal old and new names mean that the device keeps its name. TTL is fixed at 4, the value both
// successful adds used.
TXmlAttrs AnetdEdit(const std::string& oldName, const std::string& name, const std::string& ip,
                    const std::string& port, const std::string& format, const std::string& password) {
  return {{"OLDANETDNAME", oldName}, {"NEWANETDNAME", name}, {"IPADDRESS", ip}, {"INTERFACEIP", "10.0.0.1"},
          {"AUDIOPORT", port},       {"TTL", "4"},          {"AUDIOFORMAT", format}, {"PASSWORD", password}};
}

}  // namespace

TEST_F(SignDevices, AdvancedNetworkDevicesNeverHandOutTheirPasswords) {
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Hall',1)");
  // One player row per device, so that the end of the test can see which of them a removal takes
  // along.
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'ANETD:Gym'),(1,'ANETD:Yard')");
  const std::string dup = Err(-1501, kSignMsgANETDDuplicate);
  // The refused adds must leave no row: the list after them still counts 2. Gym becomes Gym Hall
  // near the end, so the cases that look up Gym have to stand before that edit.
  RunCases({
      {"empty list", "LISTANETDGROUPS", {}, "<COUNT>0</COUNT>"},
      {"add", "ADDANETDGROUP", Anetd("Gym", "10.0.0.9", "5004", "4", "2", "s3cret"), OK()},
      {"add a group", "ADDANETDGROUP", Anetd("Yard", "239.1.1.1", "5006", "4", "7", "grp"), OK()},
      {"same name", "ADDANETDGROUP", Anetd("Gym", "10.0.0.8", "5004", "4", "0", "x"), dup},
      {"port not a number", "ADDANETDGROUP", Anetd("Bad", "10.0.0.7", "50a", "4", "0", "x"), Err(-1501, "Invalid port")},
      {"TTL with SQL", "ADDANETDGROUP", Anetd("Bad", "10.0.0.7", "5004", "4);--", "0", "x"), Err(-1501, "Invalid TTL")},
      {"format missing", "ADDANETDGROUP", Anetd("Bad", "10.0.0.7", "5004", "4", "", "x"),
       Err(-1501, "Invalid Audio Format")},
      {"list: format 7 is G.711u", "LISTANETDGROUPS", {},
       "<COUNT>2</COUNT><CLIENT ANETDNAME=\"Gym\" IPADDRESS=\"10.0.0.9\" ANETDPORT=\"5004\" AUDIOFORMAT=\"2\" "
       "AUDIOFORMATSTR=\"PCM 22k\"></CLIENT><CLIENT ANETDNAME=\"Yard\" IPADDRESS=\"239.1.1.1\" ANETDPORT=\"5006\" "
       "AUDIOFORMAT=\"7\" AUDIOFORMATSTR=\"G.711u\"></CLIENT>"},
      {"get keeps the password back", "GETANETDGROUP", {{"GROUPNAME", "Gym"}},
       "<CLIENT IPADDRESS=\"10.0.0.9\" ANETDPORT=\"5004\" INTERFACEIP=\"10.0.0.1\" TTL=\"4\" AUDIOFORMAT=\"2\" "
       "PASSWORD=\"\"></CLIENT>"},
      {"get of no device", "GETANETDGROUP", {{"GROUPNAME", "None"}}, OK()},
      {"edit port not a number", "EDITANETDGROUP", AnetdEdit("Gym", "Gym", "10.0.0.9", "x", "1", ""),
       Err(-1501, "Invalid anetd port")},
      {"edit format not a number", "EDITANETDGROUP", AnetdEdit("Gym", "Gym", "10.0.0.9", "5004", "z", ""),
       Err(-1501, "Invalid audio format")},
      {"edit to another's name", "EDITANETDGROUP", AnetdEdit("Gym", "Yard", "10.0.0.9", "5004", "1", ""), dup},
      {"edit, password sent back empty", "EDITANETDGROUP", AnetdEdit("Gym", "Gym Hall", "10.0.0.5", "5008", "1", ""),
       OK()},
      {"new password for every device", "UPDATEANETDPASSWORDS", {{"PSWD", "n\"ew"}}, OK()},
  });
  EXPECT_EQ(Rows("select anetdname,ipaddress,anetdport,ttl,audioformat,password from anetd order by anetdname"),
            (TRowsT{{"Gym Hall", "10.0.0.5", "5008", "4", "1", "n\"\"ew"}, {"Yard", "239.1.1.1", "5006", "4", "7", "grp"}}));
  // A password that is filled in replaces the stored one. Old and new name are equal here, which
  // does not count as a duplicate.
  ASSERT_EQ(Send("EDITANETDGROUP", AnetdEdit("Gym Hall", "Gym Hall", "10.0.0.5", "5008", "1", "other")), OK());
  EXPECT_EQ(Rows("select password from anetd where anetdname='Gym Hall'"), (TRowsT{{"other"}}));

  // The removal goes by device name and also deletes the player row made of the prefix ANETD: and
  // that name.
  ASSERT_EQ(Send("REMOVEANETDGROUP", {{"DEVICE", "Yard"}}), OK());
  EXPECT_EQ(Rows("select anetdname from anetd"), (TRowsT{{"Gym Hall"}}));
  EXPECT_EQ(Rows("select playername from zoneplayer"), (TRowsT{{"ANETD:Gym"}}));
}

TEST_F(SignDevices, EmClockAndSTechRowsAndZones) {
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Hall',1),(2,'Gym',1),(3,'Yard',1)");
  // Hall holds two players, the emClock first, and the zone questions below depend on that order.
  // STECH:Front stands in two zones, so its removal has to clear both.
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'EMC:Lobby'),(1,'STECH:Front'),"
             "(2,'STECH:Front'),(3,'BARIX:Yard')");
  // Lobby and Back are edited before they are listed, so list and get prove the edits too. Hall
  // counts as an emClock zone and not as an STech zone, because its first player is EMC:Lobby. The
  // zone questions must come before the removals, which delete the player rows they rely on.
  RunCases({
      {"emClock add", "ADDEMCLOCK",
       {{"NAME", "Lobby"}, {"IPADDRESS", "10.0.0.2"}, {"COMMANDPORT", "7000"}, {"DISPLAYGROUPS", "1,2"}}, OK()},
      {"emClock same name", "ADDEMCLOCK",
       {{"NAME", "Lobby"}, {"IPADDRESS", "10.0.0.3"}, {"COMMANDPORT", "7000"}, {"DISPLAYGROUPS", ""}},
       Err(-1501, kSignMsgEmClockDuplicate)},
      {"emClock port not a number", "ADDEMCLOCK",
       {{"NAME", "X"}, {"IPADDRESS", "10.0.0.3"}, {"COMMANDPORT", "7k"}, {"DISPLAYGROUPS", ""}},
       Err(-1501, "Invalid port")},
      {"emClock edit keeping the name", "EDITEMCLOCK",
       {{"OLDNAME", "Lobby"}, {"NEWNAME", "Lobby"}, {"IPADDRESS", "10.0.0.4"}, {"COMMANDPORT", "7001"},
        {"DISPLAYGROUPS", "3"}},
       OK()},
      {"emClock list", "LISTEMCLOCK", {},
       "<COUNT>1</COUNT><CLIENT NAME=\"Lobby\" IPADDRESS=\"10.0.0.4\" PORT=\"7001\" DISPLAYGROUPS=\"3\"></CLIENT>"},
      {"emClock get", "GETEMCLOCK", {{"NAME", "Lobby"}},
       "<CLIENT IPADDRESS=\"10.0.0.4\" PORT=\"7001\" DISPLAYGROUPS=\"3\"></CLIENT>"},
      {"STech add", "ADDSTECH", {{"NAME", "Front"}, {"IPADDRESS", "10.0.0.5"}}, OK()},
      {"STech add second", "ADDSTECH", {{"NAME", "Back"}, {"IPADDRESS", "10.0.0.6"}}, OK()},
      {"STech same name", "ADDSTECH", {{"NAME", "Front"}, {"IPADDRESS", "10.0.0.7"}},
       Err(-1501, kSignMsgSTechDuplicate)},
      {"STech edit to another's name", "EDITSTECH", {{"OLDNAME", "Back"}, {"NAME", "Front"}, {"IPADDRESS", "1"}},
       Err(-1501, kSignMsgSTechNewDuplicate)},
      {"STech edit", "EDITSTECH", {{"OLDNAME", "Back"}, {"NAME", "Rear"}, {"IPADDRESS", "10.0.0.8"}}, OK()},
      {"STech list", "LISTSTECH", {},
       "<COUNT>2</COUNT><CLIENT NAME=\"Front\" IPADDRESS=\"10.0.0.5\"></CLIENT>"
       "<CLIENT NAME=\"Rear\" IPADDRESS=\"10.0.0.8\"></CLIENT>"},
      {"STech get", "GETSTECH", {{"NAME", "Rear"}}, "<CLIENT IPADDRESS=\"10.0.0.8\"></CLIENT>"},
      {"emClock zone", "ISEMCLOCKZONE", {{"ZONENAME", "Hall"}}, R"(<STATUS OSTATUS="0" ISEMCLOCKZONE="True"></STATUS>)"},
      {"only the first player counts", "ISSTECHZONE", {{"ZONENAME", "Hall"}},
       R"(<STATUS OSTATUS="0" ISSTECHZONE="False"></STATUS>)"},
      {"STech zone", "ISSTECHZONE", {{"ZONENAME", "Gym"}}, R"(<STATUS OSTATUS="0" ISSTECHZONE="True"></STATUS>)"},
      {"neither", "ISEMCLOCKZONE", {{"ZONENAME", "Yard"}}, R"(<STATUS OSTATUS="0" ISEMCLOCKZONE="False"></STATUS>)"},
      {"emClock remove", "REMOVEEMCLOCK", {{"DEVICE", "Lobby"}}, OK()},
      {"STech remove", "REMOVESTECH", {{"NAME", "Front"}}, OK()},
      {"ANETD test sends nothing", "TESTANETDGROUP", {{"DEVICENAME", "x"}, {"SOUNDFILE", "y"}}, OK()},
      {"emClock test sends nothing", "TESTEMCLOCK", {{"ECNAME", "x"}}, OK()},
  });
  EXPECT_EQ(Rows("select count(*) from emclock"), (TRowsT{{"0"}}));
  EXPECT_EQ(Rows("select name from stech"), (TRowsT{{"Rear"}}));
  // EMC:Lobby and both STECH:Front rows went with their devices; the player of another kind stays.
  EXPECT_EQ(Rows("select zoneid,playername from zoneplayer order by rowid"), (TRowsT{{"3", "BARIX:Yard"}}));
}

TEST_F(SignDevices, TogglesSetTheirFamily) {
  // The pointer to member function lets one loop read a different getter of gSettings for each
  // command.
  struct TToggle {
    const char* command;
    bool (TServerSettings::*get)() const;
  };
  for (const TToggle& t : {TToggle{"TOGGLEANETD", &TServerSettings::EnableANETD},
                           TToggle{"TOGGLEEMCLOCK", &TServerSettings::EnableemClock},
                           TToggle{"TOGGLESTECH", &TServerSettings::EnableSTech}}) {
    // Reset on each pass, so that the true expected below comes from this command and not from the
    // one before.
    gZonesVisible = false;
    EXPECT_EQ(Send(t.command, {{"ENABLE", "TRUE"}}), OK()) << t.command;
    EXPECT_TRUE((gSettings.*t.get)()) << t.command;
    EXPECT_TRUE(gZonesVisible) << t.command;
    EXPECT_EQ(Send(t.command, {{"ENABLE", "true"}}), OK()) << t.command;
    EXPECT_FALSE((gSettings.*t.get)()) << t.command << ": only TRUE enables";
  }
}

// A sign on 127.0.19.1 takes the test message on UDP 3001; the display time
// runs on the manual clock.
TEST_F(SignDevices, STechTestShowsOneMessageAtATime) {
  // Bound before the first command, since a datagram sent to a port nobody has bound is lost.
  TUdpSocket sign;
  sign.Bind("127.0.19.1", kSTechPort);
  const auto clock = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  // Kept for the last line of the test. The checks here are EXPECT and not ASSERT, because an
  // early return would leave the manual clock installed.
  const std::shared_ptr<TClock> savedClock = GetClock();
  SetClock(clock);
  // The fixed values mirror those in message below; change both together.
  auto params = [](const std::string& text, const std::string& life) {
    return TXmlAttrs{{"PLAYERIP", "127.0.19.1"}, {"COLOR", "1"},    {"FONT", "2"},         {"SPEED", "3"},
                     {"INMODE", "4"},            {"OUTMODE", "5"},   {"PAUSE", "6"},        {"TEXT", text},
                     {"DISPLAYLIFE", life},      {"WORDWRAP", "True"}};
  };
  // With in true this is the datagram that puts the text on the sign, with false the one that
  // takes it off. It comes from BuildSTechMessage itself, so the test proves which message is sent
  // and when, not its byte layout.
  auto message = [](const std::string& text, bool in) {
    TSTechMessage m;
    m.color = 1;
    m.font = 2;
    m.speed = 3;
    m.inmode = 4;
    m.outmode = 5;
    m.pause = 6;
    m.text = text;
    m.wordwrap = true;
    return BuildSTechMessage(m, in);
  };
  // A timeout yields a marker text, so a missing datagram shows up as a readable mismatch.
  auto next = [&] {
    const std::optional<TDatagram> d = sign.ReceiveFrom(4096, 5000ms);
    return d ? d->data : std::string("<nothing>");
  };

  const std::string outOfRange = Err(-1501, kSignMsgDisplayLife);
  // 86401 is one second above the limit, and 2147483647 is the largest signed 32-bit value.
  const TCase refused[] = {
      {"a display time that is not a number sends nothing", "TESTSTECH", params("Fire drill", "x"), OK()},
      {"a negative display time", "TESTSTECH", params("Fire drill", "-1"), outOfRange},
      {"more than a day", "TESTSTECH", params("Fire drill", "86401"), outOfRange},
      {"a 32-bit display time", "TESTSTECH", params("Fire drill", "2147483647"), outOfRange},
  };
  for (const TCase& c : refused) EXPECT_EQ(Send(c.command, c.params), c.reply) << c.name;
  // One wait after the loop covers all four requests, because a datagram from an earlier one would
  // still be queued in the socket.
  EXPECT_FALSE(sign.ReceiveFrom(4096, 100ms).has_value()) << "a refused test sends nothing";

  // 86400 is 24 * 60 * 60, the limit itself. So long a time also keeps the message on show until
  // the next request replaces it.
  EXPECT_EQ(Send("TESTSTECH", params("Fire drill", "86400")), OK()) << "a day is the longest display time";
  EXPECT_EQ(next(), message("Fire drill", true));
  EXPECT_TRUE(STechTestRunning());

  // A newer test takes the older message off the sign at once, and the
  // device manager serves another console meanwhile.
  EXPECT_EQ(Send("TESTSTECH", params("Lunch", "3")), OK());
  EXPECT_EQ(next(), message("Fire drill", false));
  EXPECT_EQ(next(), message("Lunch", true));
  // A second connection is answered while Lunch is on show, so the display does not hold up other
  // commands. The count is 0 because this test adds no STech row; the test command takes its
  // address from PLAYERIP.
  std::unique_ptr<TFramedTestClient> other = Connect();
  EXPECT_NE(Ask(*other, AppRequest("DEVICEMANAGER", "LISTSTECH")).find("<COUNT>0</COUNT>"), std::string::npos);
  EXPECT_FALSE(sign.ReceiveFrom(4096, 100ms).has_value());
  // The display time is a length: the wall clock set forward does not end
  // it, nor set back lengthen it.
  clock->Set(clock->Now() + 1h);
  EXPECT_FALSE(sign.ReceiveFrom(4096, 100ms).has_value()) << "the wall clock set forward ended the display";
  // The wall clock now stands an hour behind its start. Advancing by three seconds, the display
  // time of Lunch, must still be enough to end it.
  clock->Set(clock->Now() - 2h);
  clock->Advance(3s);
  EXPECT_EQ(next(), message("Lunch", false));
  // The last datagram can arrive before the running state is cleared, hence the wait.
  EXPECT_TRUE(WaitUntil([] { return !STechTestRunning(); }));

  // Shutdown takes a message that is still on show off the sign.
  EXPECT_EQ(Send("TESTSTECH", params("Exit", "3600")), OK());
  EXPECT_EQ(next(), message("Exit", true));
  // Almost an hour of display time is left, so the datagram that takes Exit off can only come from
  // this call.
  FreeSTechTestThread();
  EXPECT_EQ(next(), message("Exit", false));
  EXPECT_FALSE(STechTestRunning());
  SetClock(savedClock);
}
