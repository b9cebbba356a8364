/*
 * Runs the multicast group commands of the device manager against a database and compares the
 * replies letter for letter. The fixture's Run() wraps a command and its parameters in a request,
 * finds the handler in kMulticastGroupCommands and returns what it wrote, so no server or router
 * takes part. A second connection, raw_, seeds rows and reads back what the handlers stored. Steps
 * in a table can build on earlier ones, so adding or moving one may change what later steps and
 * the final row checks see. The playback test sends to capture sockets on the loopback and watches
 * the sender thread's flags.
 */
#include "devices/multicastgroupfunctions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dbsession.h"
#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "peers/rtpcapture.h"
#include "playback/globalnetwork.h"
#include "playback/multicastsendthread.h"
#include "playback/rtptestutil.h"

namespace {

using namespace std::chrono_literals;

// Replies are compared whole, so this also proves that a successful command adds no code, message
// or data.
const std::string kGroupOK = "<STATUS OSTATUS=\"0\"></STATUS>";

// The message goes in without XML escaping, so this fits only texts free of quotes, ampersands and
// angle brackets. GroupErr(-1501, "Invalid TTL") yields OSTATUS="E" CODE="-1501" MESSAGE="Invalid
// TTL".
std::string GroupErr(int code, const std::string& message) {
  return "<STATUS OSTATUS=\"E\" CODE=\"" + std::to_string(code) + "\" MESSAGE=\"" + message + "\"></STATUS>";
}

// Numbers are passed as text so that a test can send malformed ones, such as the port "50a0", just
// as they would arrive in a request.
TXmlAttrs GroupParams(const std::string& name, const std::string& ip, const std::string& port,
                      const std::string& ttl = "32", const std::string& type = "0", const std::string& channel = "0",
                      const std::string& iface = "192.168.1.10") {
  return {{"MULTICASTNAME", name}, {"IPADDRESS", ip},        {"INTERFACEIP", iface},      {"MULTICASTPORT", port},
          {"TTL", ttl},            {"MULTICASTTYPE", type}, {"POLYCOMCHANNEL", channel}};
}

TXmlAttrs EditParams(const std::string& oldName, const std::string& newName, const std::string& ip,
                     const std::string& port, const std::string& ttl = "32", const std::string& type = "0",
                     const std::string& channel = "0") {
  return {{"OLDMULTICASTNAME", oldName}, {"NEWMULTICASTNAME", newName}, {"IPADDRESS", ip},
          {"INTERFACEIP", "192.168.1.10"}, {"MULTICASTPORT", port},     {"TTL", ttl},
          {"MULTICASTTYPE", type},       {"POLYCOMCHANNEL", channel}};
}

// Gives each test its own open database and puts the process-wide settings back afterwards.
// Handlers work through db_, while the checks go through raw_, so a check sees what was really
// stored and not just what a handler's own connection holds.
class MulticastGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    zonesVisible_ = gZonesVisible.load();
    // The database has to be open before the two connections are made; a failure here ends SetUp()
    // at once, which leaves db_ and raw_ null.
    ASSERT_TRUE(OpenGlobalDatabase());
    db_ = std::make_unique<TThreadDB>();
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
  }
  void TearDown() override {
    // A test that stops early on a failed assertion can leave its playback behind, so that goes
    // first, before the connections and the settings.
    FreeMulticastTestThread();
    raw_.reset();
    db_.reset();
    CloseGlobalDatabase();
    // gSettings and gZonesVisible outlive the test object. Without this the switches flipped by
    // the toggle test would leak into whatever test runs next.
    gSettings.Apply(saved_);
    gZonesVisible = zonesVisible_;
  }

  // With withParameters false the PARAMETERS element is absent altogether, which is a different
  // request from one whose element has no attributes. What a handler throws passes through to the
  // caller, and the test for missing parameters relies on that.
  std::string Run(const std::string& command, const TXmlAttrs& params, bool withParameters = true) {
    const std::string text = "<THAPPCLIENT>" + XmlElement("THOBJECT", {{"NAME", "DEVICEMANAGER"}}) +
                             XmlElement("THCOMMAND", {{"NAME", command}}) +
                             (withParameters ? XmlElement("PARAMETERS", params) : std::string()) + "</THAPPCLIENT>";
    TRequestReader request(text);
    for (const auto& c : kMulticastGroupCommands) {
      if (c.name == command) {
        // The reply starts empty, so an empty result means that the handler wrote nothing. Several
        // commands answer just that way.
        std::string reply;
        c.run(request, reply, *db_);
        return reply;
      }
    }
    // An ASSERT macro cannot be used in a function that returns a value, so an unknown command is
    // recorded as a failure and an empty reply is returned.
    ADD_FAILURE() << "no command " << command;
    return "";
  }

  // Ordering by id gives the order in which the groups were added, and a rename does not move a
  // row. Every column comes back as text, so port 5000 is compared as "5000".
  std::vector<std::vector<std::string>> Groups() {
    return raw_->Rows(
        "select multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast "
        "order by multicastid");
  }

  // Declared before the connections, so it is built first and destroyed last.
  TLoggedAppDir dir_;
  std::unique_ptr<TThreadDB> db_;
  std::unique_ptr<TRawDb> raw_;

 private:
  TServerSettings::Values saved_;
  bool zonesVisible_ = false;
};

}  // namespace

// Comparing the whole list pins the order and the count as well as the names; a new command has to
// be added here too.
TEST_F(MulticastGroups, TableHoldsTheNineCommands) {
  const std::vector<std::string> expected = {"LISTMULTICASTGROUPS", "GETMULTICASTGROUP",    "GETMULTICASTGROUPID",
                                             "ADDMULTICASTGROUP",   "EDITMULTICASTGROUP",   "REMOVEMULTICASTGROUP",
                                             "TOGGLEMULTICAST",     "TESTMULTICASTGROUP",   "STOPMULTICASTTEST"};
  std::vector<std::string> names;
  for (const auto& c : kMulticastGroupCommands) {
    names.emplace_back(c.name);
    EXPECT_NE(c.run, nullptr) << c.name;
  }
  EXPECT_EQ(names, expected);
}

// One walk through the life of a few groups; each step sees the state the
// steps before it left.
TEST_F(MulticastGroups, AddEditRemoveListAndGet) {
  // A zone refers to a group by "MCAST:" plus its name. Zone 2 already names Main Hall, so once
  // Hall is renamed rows 1 and 2 both read MCAST:Main Hall and removing that group deletes both.
  // Hall Paging shows that a name with the same beginning is not caught, and the BARIX row that
  // the prefix counts.
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST:Hall'),(2,'MCAST:Main Hall'),"
             "(3,'MCAST:Hall Paging'),(4,'BARIX:Main Hall')");
  const std::string dup = GroupErr(-1501, "Multicast group with same name already exits");
  // The lookup by name answers without type and channel, while the lookup by id further down
  // includes MULTICASTTYPE and POLYCOMCHANNEL.
  const std::string hall = "<CLIENT IPADDRESS=\"239.1.1.1\" MULTICASTPORT=\"5000\" INTERFACEIP=\"192.168.1.10\" TTL=\"32\">"
                           "</CLIENT>";
  struct TStep {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::string reply;
  };
  const TStep steps[] = {
      {"empty list", "LISTMULTICASTGROUPS", {}, "<COUNT>0</COUNT>"},
      {"add a plain group", "ADDMULTICASTGROUP", GroupParams("Hall", "239.1.1.1", "5000"), kGroupOK},
      {"same name again", "ADDMULTICASTGROUP", GroupParams("Hall", "239.1.1.2", "5002"), dup},
      {"same address and port, another Polycom channel", "ADDMULTICASTGROUP",
       GroupParams("Hall Paging", "239.1.1.1", "5000", "32", "1", "3"), kGroupOK},
      {"same address, port and channel", "ADDMULTICASTGROUP", GroupParams("Clash", "239.1.1.1", "5000"),
       GroupErr(-1501, "Unable to add multicast group. See logs.")},
      {"port with a letter", "ADDMULTICASTGROUP", GroupParams("Bad", "239.1.1.9", "50a0"),
       GroupErr(-1501, "Invalid multicast port")},
      {"port missing", "ADDMULTICASTGROUP", {{"MULTICASTNAME", "Bad"}, {"IPADDRESS", "239.1.1.9"}},
       GroupErr(-1501, "Invalid multicast port")},
      {"port beyond 32 bits", "ADDMULTICASTGROUP", GroupParams("Bad", "239.1.1.9", "99999999999"),
       GroupErr(-1501, "Invalid multicast port")},
      {"TTL with SQL after it", "ADDMULTICASTGROUP", GroupParams("Bad", "239.1.1.9", "5000", "1); drop table multicast;--"),
       GroupErr(-1501, "Invalid TTL")},
      {"type not whole", "ADDMULTICASTGROUP", GroupParams("Bad", "239.1.1.9", "5000", "32", "1.0"),
       GroupErr(-1501, "Invalid multicast type")},
      {"channel with a blank", "ADDMULTICASTGROUP", GroupParams("Bad", "239.1.1.9", "5000", "32", "1", " 3"),
       GroupErr(-1501, "Invalid polycom channel")},
      {"quotes in the name", "ADDMULTICASTGROUP", GroupParams("Say \"Hi\"", "239.1.1.3", "5000"), kGroupOK},
      {"SQL in the name", "ADDMULTICASTGROUP", GroupParams("x'); drop table multicast;--", "239.1.1.4", "5000"), kGroupOK},
      {"list by name", "LISTMULTICASTGROUPS", {},
       "<COUNT>4</COUNT>"
       "<CLIENT MULTICASTNAME=\"Hall\" IPADDRESS=\"239.1.1.1\" POLYCOMCHANNEL=\"0\" MULTICASTID=\"1\"></CLIENT>"
       "<CLIENT MULTICASTNAME=\"Hall Paging\" IPADDRESS=\"239.1.1.1\" POLYCOMCHANNEL=\"3\" MULTICASTID=\"2\"></CLIENT>"
       "<CLIENT MULTICASTNAME=\"Say &quot;&quot;Hi&quot;&quot;\" IPADDRESS=\"239.1.1.3\" POLYCOMCHANNEL=\"0\" "
       "MULTICASTID=\"3\"></CLIENT>"
       "<CLIENT MULTICASTNAME=\"x'); drop table multicast;--\" IPADDRESS=\"239.1.1.4\" POLYCOMCHANNEL=\"0\" "
       "MULTICASTID=\"4\"></CLIENT>"},
      {"get by name", "GETMULTICASTGROUP", {{"MULTICASTNAME", "Hall"}}, hall},
      {"get a missing name", "GETMULTICASTGROUP", {{"MULTICASTNAME", "Nope"}}, ""},
      {"get by id", "GETMULTICASTGROUPID", {{"MULTICASTID", "2"}},
       "<CLIENT IPADDRESS=\"239.1.1.1\" MULTICASTPORT=\"5000\" INTERFACEIP=\"192.168.1.10\" TTL=\"32\" "
       "MULTICASTTYPE=\"1\" POLYCOMCHANNEL=\"3\"></CLIENT>"},
      {"get by a word", "GETMULTICASTGROUPID", {{"MULTICASTID", "abc"}}, ""},
      {"get by an id with SQL", "GETMULTICASTGROUPID", {{"MULTICASTID", "1 or 1=1"}}, ""},
      {"edit keeping the name", "EDITMULTICASTGROUP", EditParams("Hall", "Hall", "239.1.1.1", "6000", "64"), kGroupOK},
      {"rename onto another group", "EDITMULTICASTGROUP", EditParams("Hall", "Hall Paging", "239.1.1.1", "6000"), dup},
      {"edit with a bad TTL", "EDITMULTICASTGROUP", EditParams("Hall", "Hall", "239.1.1.1", "6000", "many"),
       GroupErr(-1501, "Invalid TTL")},
      {"rename", "EDITMULTICASTGROUP", EditParams("Hall", "Main Hall", "239.1.1.5", "6000", "64"), kGroupOK},
      {"remove", "REMOVEMULTICASTGROUP", {{"MULTICASTNAME", "Main Hall"}}, kGroupOK},
      {"remove a missing group", "REMOVEMULTICASTGROUP", {{"MULTICASTNAME", "Nope"}}, kGroupOK},
  };
  for (const TStep& s : steps) {
    // Names the step in the failure message. The loop goes on after a mismatch, so the first
    // failing step is the one to look at; those after it may fail merely because the state is off.
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Run(s.command, s.params), s.reply);
  }
  // Hall, the first row, is gone after its rename and removal. The name with quotes is stored with
  // each quote doubled, which is why the list reply above shows two escaped quotes on either side
  // of Hi. The name with SQL in it is kept as plain text and the table survives.
  EXPECT_EQ(Groups(), (std::vector<std::vector<std::string>>{
                          {"Hall Paging", "239.1.1.1", "192.168.1.10", "5000", "32", "1", "3"},
                          {"Say \"\"Hi\"\"", "239.1.1.3", "192.168.1.10", "5000", "32", "0", "0"},
                          {"x'); drop table multicast;--", "239.1.1.4", "192.168.1.10", "5000", "32", "0", "0"},
                      }));
  // The rename took the zones' players of the group along, so the removal
  // took them too; another family's player of the same name stays.
  EXPECT_EQ(raw_->Rows("select playername from zoneplayer order by zoneid"),
            (std::vector<std::vector<std::string>>{{"MCAST:Hall Paging"}, {"BARIX:Main Hall"}}));
  EXPECT_TRUE(dir_.HasLine("DeviceManagerFunctions: Adding Multicast Group: Hall : 239.1.1.1"));
  // The edit is logged under the new name and the new address, not those the group had before.
  EXPECT_TRUE(dir_.HasLine("DeviceManagerFunctions: Editing Multicast Group: Main Hall : 239.1.1.5"));
  EXPECT_TRUE(dir_.HasLine("DeviceManagerFunctions: Removing Multicast Group: Main Hall"));
  // The ids "abc" and "1 or 1=1" get the same empty reply as a name that is not found, so this log
  // line is what tells a malformed id apart.
  EXPECT_TRUE(dir_.HasLine("Invalid multicast ID"));
}

// LISTMULTICASTGROUPS and STOPMULTICASTTEST are left out because they work without parameters. For
// the other seven the handler throws instead of writing an error reply, so the caller has to turn
// the exception into one.
TEST_F(MulticastGroups, RequestsWithoutParametersFailForTheRouter) {
  for (const char* command : {"GETMULTICASTGROUP", "GETMULTICASTGROUPID", "ADDMULTICASTGROUP", "EDITMULTICASTGROUP",
                              "REMOVEMULTICASTGROUP", "TOGGLEMULTICAST", "TESTMULTICASTGROUP"}) {
    SCOPED_TRACE(command);
    EXPECT_THROW(Run(command, {}, false), EXmlRequestError);
  }
  EXPECT_TRUE(Groups().empty());
}

TEST_F(MulticastGroups, AFailedWriteIsAnErrorReply) {
  ASSERT_EQ(Run("ADDMULTICASTGROUP", GroupParams("Hall", "239.1.1.1", "5000")), kGroupOK);
  // The group and its zone player are written before the lock is taken, since raw_ could not write
  // while it is held.
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST:Hall')");
  const auto before = Groups();
  // With no time to wait, a write that meets the lock fails at once, and the error replies come
  // back without a delay.
  db_->SetBusyTimeout(0);
  TWriteLock lock(DatabaseFilePath());
  struct TCase {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::string reply;
  };
  const TCase cases[] = {
      {"add", "ADDMULTICASTGROUP", GroupParams("Lobby", "239.1.1.2", "5000"),
       GroupErr(-1501, "Unable to add multicast group. See logs.")},
      {"edit", "EDITMULTICASTGROUP", EditParams("Hall", "Lobby", "239.1.1.2", "5000"),
       GroupErr(-1501, "Unable to edit multicast group. See logs.")},
      {"remove", "REMOVEMULTICASTGROUP", {{"MULTICASTNAME", "Hall"}},
       GroupErr(-1501, "Unable to remove multicast group. See logs.")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.command, c.params), c.reply);
  }
  // Released before reading back, so the checks do not depend on whether a reader gets past the
  // lock.
  lock.Release();
  EXPECT_EQ(Groups(), before);
  // Rename and removal concern the zones' players as well as the group, so both tables are
  // checked: a failed command must not leave one of them changed.
  EXPECT_EQ(raw_->Scalar("select count(*) from zoneplayer"), "1");
}

// Dropping the table makes the queries themselves fail. The code is then -2009 and not the empty
// reply or "Multicast group not found" that a missing row would give; TESTMULTICASTGROUP belongs
// here because it looks the group up first.
TEST_F(MulticastGroups, AFailedReadIsTheDatabaseErrorStatus) {
  raw_->Exec("drop table multicast");
  const std::string err = GroupErr(-2009, "Database error getting multicast groups. See logs.");
  EXPECT_EQ(Run("LISTMULTICASTGROUPS", {}), err);
  EXPECT_EQ(Run("GETMULTICASTGROUP", {{"MULTICASTNAME", "Hall"}}), err);
  EXPECT_EQ(Run("GETMULTICASTGROUPID", {{"MULTICASTID", "1"}}), err);
  EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Hall"}, {"AUDIOFILE", "x.wav"}}), err);
}

TEST_F(MulticastGroups, ToggleSwitchesTheFamilyAndTheZonesView) {
  struct TCase {
    const char* name;
    std::string value;
    bool pcClients;
    bool enabled;
    bool zonesVisible;
    const char* line;
  };
  // Only the exact text "TRUE" switches on; "true" and an empty value switch off. In the third
  // case multicast goes off but the zones view stays, because the PC clients are still enabled.
  const TCase cases[] = {
      {"on", "TRUE", false, true, true, "DeviceManagerFunctions: Multicast enabled"},
      {"lower case is off", "true", false, false, false, "DeviceManagerFunctions: Multicast disabled"},
      {"off with PC clients on", "FALSE", true, false, true, "DeviceManagerFunctions: Multicast disabled"},
      {"off alone", "", false, false, false, "DeviceManagerFunctions: Multicast disabled"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch and the view start at the opposite of what the case expects, so a handler that
    // left either of them alone would fail.
    gSettings.SetEnableMultiCast(!c.enabled);
    gSettings.SetEnablePCClients(c.pcClients);
    gZonesVisible = !c.zonesVisible;
    EXPECT_EQ(Run("TOGGLEMULTICAST", {{"ENABLE", c.value}}), kGroupOK);
    EXPECT_EQ(gSettings.EnableMultiCast(), c.enabled);
    EXPECT_EQ(gZonesVisible.load(), c.zonesVisible);
    EXPECT_TRUE(dir_.HasLine(c.line));
    // Read after each case, which shows that the switch is written to the settings file by the
    // command itself and not at some later save.
    const std::string ini = ReadFileText(SettingsFilePath());
    EXPECT_NE(ini.find(std::string("EnableMultiCast=") + (c.enabled ? "1" : "0")), std::string::npos) << ini;
  }
}

// The blocks share one database and one playback thread and must run in this order: the early ones
// rely on nothing having been started yet.
TEST_F(MulticastGroups, TestPlaysToTheGroupAndStopEndsIt) {
  TSenderSettingsScope settings(false, 100);
  // A fixed address makes the sender independent of the network cards of the machine. The source
  // is process-wide, so the last line of the test clears it.
  SetMACAddressSource([] { return std::vector<std::string>{"00-1A-2B-3C-4D-5E"}; });
  // The short file has 800 samples at 8000 Hz, a tenth of a second, and ends by itself. The long
  // one lasts ten seconds, so it is still playing when a stop arrives.
  const std::string shortFile = WritePCMWav(std::filesystem::path(SoundsFolder()) / "short.wav", TestTone(800, 8000), 8000);
  const std::string longFile =
      WritePCMWav(std::filesystem::path(SoundsFolder()) / "long.wav", TestTone(8000 * 10, 8000), 8000);
  TRtpCapture plain;
  TRtpCapture paging;
  ASSERT_EQ(Run("ADDMULTICASTGROUP", GroupParams("Loop", "127.0.0.1", std::to_string(plain.Port()), "0", "0", "0", "")),
            kGroupOK);
  ASSERT_EQ(Run("ADDMULTICASTGROUP",
                GroupParams("Phones", "127.0.0.1", std::to_string(paging.Port()), "0", "1", "2", "")),
            kGroupOK);

  {
    SCOPED_TRACE("stop before any test");
    EXPECT_EQ(Run("STOPMULTICASTTEST", {}), "");
  }
  {
    SCOPED_TRACE("files from outside the sounds folder");
    // This is a proper WAV file, so the refusal is due to its place and not its content. The
    // second path starts inside the sounds folder and climbs out, which a mere comparison of the
    // path's beginning would let through.
    const std::string elsewhere = WritePCMWav(dir_.Dir().path() / "elsewhere.wav", TestTone(800, 8000), 8000);
    for (const std::string& file : {elsewhere, SoundsFolder() + "../elsewhere.wav", std::string("/etc/passwd")}) {
      EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Loop"}, {"AUDIOFILE", file}}),
                GroupErr(-3001, std::string(kDevMsgOutsideSounds)))
          << file;
    }
    EXPECT_EQ(MulticastTestThread(), nullptr) << "nothing was started";
    EXPECT_EQ(plain.Rtp().Count(), 0u);
  }
  {
    SCOPED_TRACE("a group that is not there");
    EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Nope"}, {"AUDIOFILE", shortFile}}),
              GroupErr(-1501, "Multicast group not found"));
  }
  {
    SCOPED_TRACE("a plain group ends by itself");
    // A test that starts answers with an empty reply, not with the OK status that adding or
    // editing gives.
    EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Loop"}, {"AUDIOFILE", shortFile}}), "");
    auto t = MulticastTestThread();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
    EXPECT_TRUE(t->sendfinished());
    // The capture may not have read the last packets when the sender ends.
    EXPECT_TRUE(plain.Rtp().WaitForCount(50u + 5u + 5u, 5s));
    // WaitForCount returns as soon as the count is reached. Waiting for silence gives a surplus
    // packet time to arrive, so the exact comparison below means something.
    plain.Rtp().WaitForQuiet(100ms, 2s);
    const auto p = RtpPackets(plain.Rtp());
    EXPECT_EQ(p.size(), 50u + 5u + 5u);
    EXPECT_EQ(Run("STOPMULTICASTTEST", {}), "");
    EXPECT_FALSE(t->stopped()) << "a finished test is left alone";
  }
  {
    SCOPED_TRACE("a Polycom group on its wire channel");
    EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Phones"}, {"AUDIOFILE", shortFile}}), "");
    auto t = MulticastTestThread();
    ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
    // At least one packet must be there, or the loop over the datagrams would pass without
    // checking anything.
    ASSERT_TRUE(paging.Rtp().WaitForCount(1, 5s));
    for (const auto& d : paging.Rtp().Datagrams()) {
      const auto pkt = ParsePolycom(d.data);
      ASSERT_TRUE(pkt);
      // The group was stored with channel 2, and the sender puts 27 into the packet for it.
      EXPECT_EQ(pkt->channel, 27);
    }
  }
  {
    SCOPED_TRACE("stop a running test; a new test stops the one before");
    // Drops the packets of the earlier blocks, so that the counts below belong to the long file.
    plain.Rtp().Clear();
    EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Loop"}, {"AUDIOFILE", longFile}}), "");
    // The handle is kept, so the flags of the first thread can still be read after the second test
    // has taken its place.
    auto first = MulticastTestThread();
    ASSERT_TRUE(plain.Rtp().WaitForCount(3, 5s));
    EXPECT_EQ(Run("TESTMULTICASTGROUP", {{"MULTICASTNAME", "Loop"}, {"AUDIOFILE", longFile}}), "");
    auto second = MulticastTestThread();
    EXPECT_NE(first, second);
    // There is no waiting here on purpose: by the time the second command has answered, the first
    // sender must be both stopped and finished, so two tests never overlap.
    EXPECT_TRUE(first->stopped());
    EXPECT_TRUE(first->finished());
    ASSERT_TRUE(WaitUntil([&] { return plain.Rtp().Count() > 60; }, 5s));
    EXPECT_EQ(Run("STOPMULTICASTTEST", {}), "");
    EXPECT_TRUE(second->stopped());
    // The stop command sets the flag at once, but the thread may need a moment to end, unlike
    // above where starting a new test waits for the old one.
    ASSERT_TRUE(WaitUntil([&] { return second->finished(); }, 10s));
    EXPECT_TRUE(second->sendfinished());
  }
  SetMACAddressSource({});
}

// Names and addresses typed at a console with blanks around them are stored
// bare; a group an older build saved padded answers to its bare name and gets
// no bare twin; a name of blanks is no name; an edit of a group a colleague
// removed is refused rather than answered OK with nothing stored.
TEST_F(MulticastGroups, NewValuesLoseSurroundingBlanks) {
  // Written through raw_ because the add command would strip the blanks. The zone's player carries
  // the same padding, so both have to be matched by the bare name.
  raw_->Exec("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
             "values (' Old ','239.3.3.3','192.168.1.10',5000,32,0,0)");
  raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'MCAST: Old ')");
  const std::string dup = GroupErr(-1501, "Multicast group with same name already exits");
  const std::string blank = GroupErr(-1501, "WARNING: Multicast group name can not be blank");
  struct TStep {
    const char* name;
    std::string command;
    TXmlAttrs params;
    std::string reply;
  };
  const TStep steps[] = {
      {"add padded", "ADDMULTICASTGROUP",
       GroupParams("  Gym Paging  ", " 239.2.2.2 ", "5000", "32", "0", "0", " 10.0.0.1  "), kGroupOK},
      {"padded name of a group", "ADDMULTICASTGROUP", GroupParams("Gym Paging ", "239.2.2.9", "5000"), dup},
      {"bare twin of the old padded group", "ADDMULTICASTGROUP", GroupParams("Old", "239.2.2.10", "5002"), dup},
      {"no-break spaces only", "ADDMULTICASTGROUP", GroupParams("\xc2\xa0\xc2\xa0", "239.2.2.11", "5004"), blank},
      {"renamed to blanks", "EDITMULTICASTGROUP", EditParams("Old", "\xe3\x80\x80\t", "239.3.3.3", "5000"), blank},
      {"edit of a group removed meanwhile", "EDITMULTICASTGROUP", EditParams("Gone", "Gone", "239.2.2.12", "5006"),
       GroupErr(-1501, "Multicast group not found")},
      {"rename the old group by its bare name", "EDITMULTICASTGROUP",
       EditParams("Old", "  Stage ", " 239.3.3.4 ", "5000"), kGroupOK},
      {"rename onto a padded name of a group", "EDITMULTICASTGROUP",
       EditParams("Stage", " Gym Paging", "239.3.3.4", "5000"), dup},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Run(s.command, s.params), s.reply);
  }
  // Stage comes first because the rename kept the row and id of the old padded group; the refused
  // adds left nothing behind.
  EXPECT_EQ(Groups(), (std::vector<std::vector<std::string>>{
                          {"Stage", "239.3.3.4", "192.168.1.10", "5000", "32", "0", "0"},
                          {"Gym Paging", "239.2.2.2", "10.0.0.1", "5000", "32", "0", "0"},
                      }));
  EXPECT_EQ(raw_->Rows("select playername from zoneplayer"), (std::vector<std::vector<std::string>>{{"MCAST:Stage"}}))
      << "the zones follow the padded group to its new name";
  // Puts the padding back behind the handlers, since the rename has just removed it, to check that
  // a removal by bare name also finds a padded group and its player.
  raw_->Exec("update multicast set multicastname=' Stage ' where multicastname='Stage'");
  raw_->Exec("update zoneplayer set playername='MCAST: Stage '");
  EXPECT_EQ(Run("REMOVEMULTICASTGROUP", {{"MULTICASTNAME", "Stage"}}), kGroupOK);
  EXPECT_EQ(Groups().size(), 1u);
  EXPECT_EQ(raw_->Scalar("select count(*) from zoneplayer"), "0") << "the zones keep playing to a group that is gone";
}
