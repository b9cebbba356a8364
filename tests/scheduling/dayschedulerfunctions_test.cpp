// The DAYSCHEDULER commands that list, read and edit whole day schedules, sent
// as a remote console sends them.
#include "scheduling/dayschedulerfunctions.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/xmlenvelope.h"
#include "scheduling/dayschedulertestutil.h"

namespace {

// Both refusals are compared as whole reply text, so a change to either the number or the wording
// breaks these tests. The number alone does not tell cases apart: -1202 also answers a schedule
// deleted or renamed meanwhile, with other words.
const std::string kDayScheduleNotFound = ErrorStatus(-1202, "WARNING: Day schedule not found");
const std::string kDayZoneNotFound = ErrorStatus(-1204, "WARNING: Zone not found");

// One bell of a list reply, attributes in the order the windows read them.
std::string ListedBell(const std::string& id, const std::string& time, const std::string& zone,
                       const std::string& file, const std::string& sequence, const std::string& playlist,
                       const std::string& random, const std::string& anetd, const std::string& secs,
                       bool withSignMessages) {
  // ANETDMESSAGETEXT is fixed as empty, even for the bell below that carries message number 2, so
  // this helper only fits bells whose message text comes back empty. Replies are compared as text,
  // so moving an attribute in this list changes the expected reply.
  TXmlAttrs a = {{"SCHEDULEITEMID", id},  {"SCHEDULETIME", time},   {"ZONENAME", zone},
                 {"SOUNDFILE", file},     {"SEQUENCENAME", sequence}, {"PLAYLIST", playlist},
                 {"RANDOMFILEDIR", random}, {"ANETDMESSAGEID", anetd}, {"ANETDMESSAGETEXT", ""},
                 {"SOUNDPLAYSECS", secs}};
  // GETDAYSCHEDULE sends these four after the common ten, and GETDAYSCHEDULEWITHZONE stops at ten.
  // The flag therefore picks which command's reply is being built.
  if (withSignMessages)
    a.insert(a.end(), {{"EMCLOCKMESSAGEID", "-1"}, {"EMCLOCKMESSAGETEXT", ""}, {"STECHMESSAGEID", "-1"},
                       {"STECHTEXT", ""}});
  return XmlElement("DAYSCHEDULE", a);
}

using DaySchedulerCommands = TDaySchedulerTest;

// The names are added out of alphabetical order, so a list in row order would fail: Normal,
// Assembly, Late is stored and Assembly, Late, Normal is expected.
TEST_F(DaySchedulerCommands, ListDaySchedulesAndSequencesInNameOrder) {
  // An empty list is still a successful reply: a count of zero with no elements after it.
  EXPECT_EQ(Day("LISTDAYSCHEDULES"), "<COUNT>0</COUNT>");
  EXPECT_EQ(Day("LISTSEQUENCES"), "<COUNT>0</COUNT>");
  const int normal = AddDaySchedule("Normal");
  const int assembly = AddDaySchedule("Assembly");
  // The name is written straight into the table in its stored form, with each double quote
  // doubled. The list hands it back still doubled and does not fold it to single quotes.
  const int quoted = AddDaySchedule("Late \"\"B\"\" & C");
  const int fanfare = AddSequence("Fanfare");
  const int chime = AddSequence("Chime");

  EXPECT_EQ(Day("LISTDAYSCHEDULES"),
            "<COUNT>3</COUNT>" + XmlElement("DAYSCHEDULE", {{"DAYSCHEDULEID", std::to_string(assembly)},
                                                             {"SCHEDULENAME", "Assembly"}}) +
                XmlElement("DAYSCHEDULE",
                           {{"DAYSCHEDULEID", std::to_string(quoted)}, {"SCHEDULENAME", "Late \"\"B\"\" & C"}}) +
                XmlElement("DAYSCHEDULE", {{"DAYSCHEDULEID", std::to_string(normal)}, {"SCHEDULENAME", "Normal"}}));
  EXPECT_EQ(Day("LISTSEQUENCES"),
            "<COUNT>2</COUNT>" +
                XmlElement("SEQUENCE", {{"SEQUENCEID", std::to_string(chime)}, {"SEQUENCENAME", "Chime"}}) +
                XmlElement("SEQUENCE", {{"SEQUENCEID", std::to_string(fanfare)}, {"SEQUENCENAME", "Fanfare"}}));
}

// One set of bells serves both list commands. GETDAYSCHEDULE is asked under different relay and
// clock settings, then GETDAYSCHEDULEWITHZONE with different zone names under fixed settings.
TEST_F(DaySchedulerCommands, BellListsInTimeAndZoneOrderWithRelayZonesHiddenUnlessEnabled) {
  const int hall = AddZone("Hall");
  const int annex = AddZone("Annex");
  const int relay = AddZone("USB Relay 1");
  const int bareWord = AddZone("USB Relay");    // not longer than the word: an ordinary zone
  const int lower = AddZone("usb relay 2");     // the word must match exactly
  const int normal = AddDaySchedule("Normal");
  const int other = AddDaySchedule("Other");
  const int fanfare = AddSequence("Fanfare");

  // Hall is added before Annex, both as a zone and as a bell at 08:05, yet Annex must be listed
  // first. The tie is therefore settled by zone name and not by row order.
  TItem full = WithEveryField(Item("08:05:00", hall), "/s/bell.wav");
  const int hallBell = AddItem(normal, full);
  TItem seq = Item("08:05:00", annex);
  // A sequence bell has no sound file of its own. The row holds the sequence's number, and the
  // list must turn it into the name Fanfare.
  seq.soundfile = "";
  seq.sequenceid = fanfare;
  const int annexBell = AddItem(normal, seq);
  const int relayBell = AddItem(normal, Item("13:30:00", relay));
  const int bareBell = AddItem(normal, Item("07:00:00", bareWord));
  const int lowerBell = AddItem(normal, Item("23:59:59", lower));
  // Stored forms written by older versions: milliseconds, a date part.
  const int msBell = AddItem(normal, Item("09:15:00.250", hall));
  // This bell reads as noon but is expected after the one at 13:30. That matches the order of the
  // stored text, where "1899..." sorts after "13:30:00" and before "23:59:59". Sorting by the time
  // of day would move it up.
  const int datedBell = AddItem(normal, Item("1899-12-30 12:00:00", annex));
  // A bell of another schedule, which must appear in neither list.
  AddItem(other, Item("10:00:00", hall));

  const auto id = [](int n) { return std::to_string(n); };
  // Bells made by Item without a file argument list with this sound file.
  const std::string bellFile = "bell.wav";
  // The schedule's bells in list order, each with its 12- and 24-hour time;
  // the 24-hour form keeps a morning time's trailing blank (ConvertTo24Hour).
  struct Listed {
    // The row number of the bell, which the reply carries as SCHEDULEITEMID.
    int item;
    const char* time12;
    const char* time24;
    const char* zone;
    std::string file;
    const char* sequence;
    const char* playlist;
    const char* random;
    const char* anetd;
    const char* secs;
    // Marks the bell that drops out of both the list and the count while the relay controller is
    // off. Only the zone "USB Relay 1" sets it: the bare word and the lower-case spelling stay
    // visible under either setting.
    bool relay;
  };
  // The rows must stand in reply order, because the expected text is built by walking them from
  // top to bottom. For example, 13:30:00 shows as "01:30:00 PM" on the 12-hour clock and as
  // "13:30:00" with no trailing blank on the other.
  const std::vector<Listed> listed = {
      {bareBell, "07:00:00 AM", "07:00:00 ", "USB Relay", bellFile, "", "", "", "0", "-1", false},
      {annexBell, "08:05:00 AM", "08:05:00 ", "Annex", "", "Fanfare", "", "", "0", "-1", false},
      {hallBell, "08:05:00 AM", "08:05:00 ", "Hall", "/s/bell.wav", "", "/lists/a.m3u", "/random", "2", "45", false},
      {msBell, "09:15:00 AM", "09:15:00 ", "Hall", bellFile, "", "", "", "0", "-1", false},
      {relayBell, "01:30:00 PM", "13:30:00", "USB Relay 1", bellFile, "", "", "", "0", "-1", true},
      {datedBell, "12:00:00 PM", "12:00:00", "Annex", bellFile, "", "", "", "0", "-1", false},
      {lowerBell, "11:59:59 PM", "23:59:59", "usb relay 2", bellFile, "", "", "", "0", "-1", false},
  };
  struct Case {
    const char* name;
    bool relays;
    bool clock24;
  } cases[] = {
      {"relay bells hidden and not counted", false, false},
      {"relay bells shown when the controller is enabled", true, false},
      {"24-hour clock", true, true},
  };
  // The settings are global and outlive a pass, so each case sets both of them rather than only
  // the one it is about.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetEnableUSBRelayController(c.relays);
    gSettings.SetClock24(c.clock24);
    std::string items;
    int count = 0;
    for (const Listed& b : listed) {
      // The count is taken after this skip, so it must agree with what is shown: six of the seven
      // bells with relays hidden, all seven with them enabled.
      if (b.relay && !c.relays) continue;
      ++count;
      items += ListedBell(id(b.item), c.clock24 ? b.time24 : b.time12, b.zone, b.file, b.sequence, b.playlist,
                          b.random, b.anetd, b.secs, true);
    }
    EXPECT_EQ(Day("GETDAYSCHEDULE", TXmlAttrs{{"DAYSCHEDULENAME", "Normal"}}),
              "<COUNT>" + std::to_string(count) + "</COUNT>" + items);
  }

  // The last case above left both settings on. The zone cases expect 12-hour times and hidden
  // relay bells, so they have to be switched back first.
  gSettings.SetEnableUSBRelayController(false);
  gSettings.SetClock24(false);
  // The zone name filters the list and is not checked for existence: "Nowhere" is no zone at all
  // and still gets a count of zero. COPYZONESCHEDULE, by contrast, refuses an unknown zone. An
  // empty name turns the filter off, but relay bells stay hidden.
  struct ZoneCase {
    const char* name;
    std::string zone;
    std::string reply;
  } zoneCases[] = {
      {"one zone, ten attributes", "Hall",
       "<COUNT>2</COUNT>" +
           ListedBell(id(hallBell), "08:05:00 AM", "Hall", "/s/bell.wav", "", "/lists/a.m3u", "/random", "2", "45",
                      false) +
           ListedBell(id(msBell), "09:15:00 AM", "Hall", bellFile, "", "", "", "0", "-1", false)},
      {"a relay zone asked for by name is still hidden", "USB Relay 1", "<COUNT>0</COUNT>"},
      {"a zone without bells", "Nowhere", "<COUNT>0</COUNT>"},
      {"empty zone name lists every zone", "",
       "<COUNT>6</COUNT>" +
           ListedBell(id(bareBell), "07:00:00 AM", "USB Relay", bellFile, "", "", "", "0", "-1", false) +
           ListedBell(id(annexBell), "08:05:00 AM", "Annex", "", "Fanfare", "", "", "0", "-1", false) +
           ListedBell(id(hallBell), "08:05:00 AM", "Hall", "/s/bell.wav", "", "/lists/a.m3u", "/random", "2", "45",
                      false) +
           ListedBell(id(msBell), "09:15:00 AM", "Hall", bellFile, "", "", "", "0", "-1", false) +
           ListedBell(id(datedBell), "12:00:00 PM", "Annex", bellFile, "", "", "", "0", "-1", false) +
           ListedBell(id(lowerBell), "11:59:59 PM", "usb relay 2", bellFile, "", "", "", "0", "-1", false)},
  };
  for (const auto& c : zoneCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Day("GETDAYSCHEDULEWITHZONE", TXmlAttrs{{"DAYSCHEDULENAME", "Normal"}, {"ZONENAME", c.zone}}),
              c.reply);
  }
}

// This list follows the bells and not the zone table: a zone appears when the schedule has at
// least one bell there, sorted by name.
TEST_F(DaySchedulerCommands, ZonesForDayScheduleListsEachZoneOnceWithoutHidingRelays) {
  const int hall = AddZone("Hall");
  const int annex = AddZone("Annex");
  const int relay = AddZone("USB Relay 1");
  // A zone without bells in the schedule, which must be left out.
  AddZone("Unused");
  const int normal = AddDaySchedule("Normal");
  AddDaySchedule("Empty");
  // Two bells in one zone, so a list that did not remove duplicates would show Hall twice and
  // count four.
  for (const char* t : {"08:00:00", "09:00:00"}) AddItem(normal, Item(t, hall));
  AddItem(normal, Item("08:00:00", relay));
  AddItem(normal, Item("10:00:00", annex));
  const auto zone = [](const char* name) { return XmlElement("ZONE", {{"ZONENAME", name}}); };
  // The relay zone is listed here, although GETDAYSCHEDULE leaves out its bells while the
  // controller is off. This command also takes the name as SCHEDULENAME, where the bell lists take
  // DAYSCHEDULENAME.
  EXPECT_EQ(Day("GETZONESFORDAYSCHEDULE", TXmlAttrs{{"SCHEDULENAME", "Normal"}}),
            "<COUNT>3</COUNT>" + zone("Annex") + zone("Hall") + zone("USB Relay 1"));
  // A schedule that exists but has no bells is an empty success. Only a schedule that does not
  // exist is refused.
  EXPECT_EQ(Day("GETZONESFORDAYSCHEDULE", TXmlAttrs{{"SCHEDULENAME", "Empty"}}), "<COUNT>0</COUNT>");
}

// The last case asks for "normal" while "Normal" is stored, so these reads match upper and lower
// case exactly. A missing schedule must give the refusal and not a count of zero, or a console
// could not tell it from an empty one.
TEST_F(DaySchedulerCommands, ReadsOfAScheduleThatDoesNotExistAnswerNotFound) {
  AddDaySchedule("Normal");
  struct Case {
    const char* command;
    TXmlAttrs params;
  } cases[] = {
      {"GETDAYSCHEDULE", {{"DAYSCHEDULENAME", "Nowhere"}}},
      {"GETDAYSCHEDULEWITHZONE", {{"DAYSCHEDULENAME", "Nowhere"}, {"ZONENAME", ""}}},
      {"GETZONESFORDAYSCHEDULE", {{"SCHEDULENAME", "Nowhere"}}},
      {"GETDAYSCHEDULE", {{"DAYSCHEDULENAME", "normal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Day(c.command, c.params), kDayScheduleNotFound);
  }
}

TEST_F(DaySchedulerCommands, SignMessagesByNumber) {
  // The numbers are different in all three tables. Asking one command for another table's number,
  // such as emClock for 3, then shows that each looks only in its own table.
  db_->Exec("insert into anetdmessage(messagenumber,text,speed,loops,priority,color,font) "
            "values (3,'Lunch & \"more\"',2,1,5,'RED','Big')");
  db_->Exec("insert into emclockmessage(messagenumber,text,tonealarm,color,messageoption,duration) "
            "values (4,'Fire',1,'AMBER',0,30),(5,'Quiet',0,'GREEN',2,0)");
  // Message 6 has a different value in each numeric column, so two columns swapped in the reply
  // would show. Message 7 is all zeros but for wordwrap, which must come back as the word True and
  // not as 1.
  db_->Exec("insert into stechmessage(messagenumber,text,color,font,speed,inmode,outmode,pause,displaylife,wordwrap) "
            "values (6,'Hello',1,2,3,4,5,6,7,0),(7,'Wrap',0,0,0,0,0,0,0,1)");
  // The three parse refusals share one number and differ only in wording.
  const std::string anetdBad = ErrorStatus(-1201, "WARNING: Unable to parse ANETD message ID");
  const std::string emclockBad = ErrorStatus(-1201, "WARNING: Unable to parse emClock message ID");
  const std::string stechBad = ErrorStatus(-1201, "WARNING: Unable to parse STech message ID");
  struct Case {
    const char* command;
    // Kept as text so that a case can send something that is no number. The whole text has to
    // parse: "3.0", " 4" and "6x" are refused although each holds a usable number.
    std::string id;
    std::string reply;
  } cases[] = {
      {"GETANETDMESSAGE", "3",
       XmlElement("DAYSCHEDULE", {{"ANETDTEXT", "Lunch & \"more\""},
                                  {"ANETDSPEED", "2"},
                                  {"ANETDLOOPS", "1"},
                                  {"ANETDPRIORITY", "5"},
                                  {"ANETDCOLOR", "RED"},
                                  {"ANETDFONT", "Big"}})},
      {"GETEMCLOCKMESSAGE", "4",
       XmlElement("DAYSCHEDULE", {{"TEXT", "Fire"},
                                  {"TONEALARM", "True"},
                                  {"COLOR", "AMBER"},
                                  {"MESSAGEOPTION", "0"},
                                  {"DURATION", "30"}})},
      {"GETEMCLOCKMESSAGE", "5",
       XmlElement("DAYSCHEDULE", {{"TEXT", "Quiet"},
                                  {"TONEALARM", "False"},
                                  {"COLOR", "GREEN"},
                                  {"MESSAGEOPTION", "2"},
                                  {"DURATION", "0"}})},
      {"GETSTECHMESSAGE", "6",
       XmlElement("DAYSCHEDULE", {{"TEXT", "Hello"},
                                  {"COLOR", "1"},
                                  {"FONT", "2"},
                                  {"SPEED", "3"},
                                  {"INMODE", "4"},
                                  {"OUTMODE", "5"},
                                  {"PAUSE", "6"},
                                  {"DISPLAYLIFE", "7"},
                                  {"WORDWRAP", "False"}})},
      {"GETSTECHMESSAGE", "7",
       XmlElement("DAYSCHEDULE", {{"TEXT", "Wrap"},
                                  {"COLOR", "0"},
                                  {"FONT", "0"},
                                  {"SPEED", "0"},
                                  {"INMODE", "0"},
                                  {"OUTMODE", "0"},
                                  {"PAUSE", "0"},
                                  {"DISPLAYLIFE", "0"},
                                  {"WORDWRAP", "True"}})},
      // No such message: the empty reply travels as a success status.
      {"GETANETDMESSAGE", "99", kStatusOK},
      {"GETEMCLOCKMESSAGE", "3", kStatusOK},
      {"GETSTECHMESSAGE", "4", kStatusOK},
      {"GETANETDMESSAGE", "abc", anetdBad},
      {"GETANETDMESSAGE", "3.0", anetdBad},
      {"GETEMCLOCKMESSAGE", "", emclockBad},
      {"GETEMCLOCKMESSAGE", " 4", emclockBad},
      {"GETSTECHMESSAGE", "abc", stechBad},
      {"GETSTECHMESSAGE", "6x", stechBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.id);
    // A well-formed number without a message is no error, so the caller has to read a bare success
    // status as nothing found.
    EXPECT_EQ(Day(c.command, TXmlAttrs{{"MESSAGEID", c.id}}), c.reply);
  }
}

// The new name is first brought to its stored form and then compared. Sent as Old "A", it becomes
// Old ""A"" and meets the stored row, which is why that case is refused.
TEST_F(DaySchedulerCommands, AddDayScheduleRefusesATakenNameAndDoesNotRegenerate) {
  const std::string exists = ErrorStatus(-1201, "WARNING: Day schedule with the name already exists");
  // The day schedule window names the attribute ZONENAME.
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
    std::string stored;  // the name added; empty when none
  } cases[] = {
      {"new name", "Assembly", kStatusOK, "Assembly"},
      {"name taken", "Normal", exists, ""},
      {"names compare exactly", "normal", kStatusOK, "normal"},
      {"double quotes are stored doubled", "Late \"B\"", kStatusOK, "Late \"\"B\"\""},
      {"a stored doubled name is found", "Old \"A\"", exists, ""},
      {"an empty name is refused", "", ErrorStatus(-1201, "WARNING: Day schedule name can not be blank"), ""},
      {"SQL text is only a name", "x'); delete from dayschedule;--", kStatusOK, "x'); delete from dayschedule;--"},
  };
  // The table is rebuilt for each case. Otherwise the schedules added by earlier cases would stay
  // and turn up in the rows expected later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from dayschedule");
    AddDaySchedule("Normal");
    AddDaySchedule("Old \"\"A\"\"");
    // Taken after the rows are prepared, so that only the command itself could move it.
    const auto generation = Generation();
    EXPECT_EQ(Day("ADDDAYSCHEDULE", TXmlAttrs{{"ZONENAME", c.sent}}), c.reply);
    TRows expected = {{"Normal"}, {"Old \"\"A\"\""}};
    // Rows are read in key order, so an added schedule comes last. After a refusal the two
    // starting rows must be all there is.
    if (c.reply == kStatusOK) expected.push_back({c.stored});
    EXPECT_EQ(Rows("select schedulename from dayschedule order by dayscheduleid"), expected);
    // This holds for the successful adds too: a new schedule has only a name, with no bells and no
    // calendar days, so there is nothing to rebuild.
    EXPECT_EQ(Generation(), generation);
  }
  // Twice in a row: one schedule.
  db_->Exec("delete from dayschedule");
  // Here the first row comes from the command itself and not from the test's own insert, so the
  // name it stored must be one that its own check finds again.
  EXPECT_EQ(Day("ADDDAYSCHEDULE", TXmlAttrs{{"ZONENAME", "Assembly"}}), kStatusOK);
  EXPECT_EQ(Day("ADDDAYSCHEDULE", TXmlAttrs{{"ZONENAME", "Assembly"}}), exists);
  EXPECT_EQ(Scalar("select count(*) from dayschedule"), "1");
}

// Each remote connection has its own database connection; the check and the
// write they guard must not interleave.
TEST_F(DaySchedulerCommands, AddsFromManyConnectionsAtOnceMakeOneScheduleAndOneBell) {
  // The bell case needs this zone and this schedule to exist. Without them every client would be
  // refused for another reason and the race would never be run.
  AddZone("Hall");
  AddDaySchedule("Normal");
  constexpr int kClients = 6;
  struct Case {
    const char* name;
    std::string command;
    TXmlAttrs params;
    // The reply that every client but one must get. It is the ordinary refusal for a duplicate, so
    // a client that loses the race sees nothing unusual.
    std::string refusal;
    std::string count;
  } cases[] = {
      {"day schedule", "ADDDAYSCHEDULE", {{"ZONENAME", "Assembly"}},
       ErrorStatus(-1201, "WARNING: Day schedule with the name already exists"),
       "select count(*) from dayschedule where schedulename='Assembly'"},
      {"bell", "ADDBELL",
       {{"SCHEDULENAME", "Normal"}, {"ZONENAME", "Hall"}, {"BELLTIME", "08:00:00 AM"}, {"SOUNDFILE", "/s/a.wav"},
        {"SEQUENCENAME", ""}},
       ErrorStatus(-1206, "WARNING: Event already in schedule for the zone at the selected time."),
       "select count(*) from scheduleitem where scheduletime='08:00:00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TFramedTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TFramedTestClient>(server_->Port()));
      // The server greets each new connection. The greeting has to be read here, or it would be
      // taken for the reply to the first request. It also stops the test before any thread is
      // started, when returning early is still possible.
      ASSERT_EQ(clients.back()->Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
    }
    const std::string request = AppRequest("DAYSCHEDULER", c.command, c.params);
    // Sized in advance so that each thread writes its own element. Nothing grows or moves the
    // vector while they run, so no lock is needed.
    std::vector<std::string> replies(kClients);
    // Holds every thread until all six have arrived, so that the requests go out together. Without
    // it the first could be finished before the last thread was started.
    std::latch start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = AskFor(*clients[i], request);
      });
    // The replies may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    // A reply that is neither the success nor the expected refusal adds to neither count. The sums
    // of 1 and 5 therefore also show that no client got a database error instead.
    int ok = 0, refused = 0;
    for (const auto& r : replies) {
      if (r == AppReply("DAYSCHEDULER", c.command, kStatusOK)) ++ok;
      if (r == AppReply("DAYSCHEDULER", c.command, c.refusal)) ++refused;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, kClients - 1);
    // The replies could be right while the table is not, so the rows are counted as well. The bell
    // was sent as "08:00:00 AM" and is looked up in its stored form, 08:00:00.
    EXPECT_EQ(Scalar(c.count), "1");
  }
}

// The old name is checked before the new one: with Nowhere as the old name and the taken Assembly
// as the new, the answer is that the schedule was not found.
TEST_F(DaySchedulerCommands, RenameDayScheduleKeepsBothNamesOnAClash) {
  const std::string newExists = ErrorStatus(-1203, "WARNING: Day schedule with the new name already exists");
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    // The rows expected after a refusal. For a success the loop works out the expected rows itself
    // and this field is not used.
    TRows names;
  } cases[] = {
      {"renamed", {{"OLDNAME", "Normal"}, {"NEWNAME", "Regular"}}, kStatusOK, {{"Normal"}, {"Assembly"}}},
      {"new name taken", {{"OLDNAME", "Normal"}, {"NEWNAME", "Assembly"}}, newExists, {{"Normal"}, {"Assembly"}}},
      {"same name counts as taken", {{"OLDNAME", "Normal"}, {"NEWNAME", "Normal"}}, newExists,
       {{"Normal"}, {"Assembly"}}},
      {"old name missing", {{"OLDNAME", "Nowhere"}, {"NEWNAME", "Assembly"}}, kDayScheduleNotFound,
       {{"Normal"}, {"Assembly"}}},
      {"double quotes", {{"OLDNAME", "Normal"}, {"NEWNAME", "Late \"B\""}}, kStatusOK, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from dayschedule");
    AddDaySchedule("Normal");
    AddDaySchedule("Assembly");
    const auto generation = Generation();
    EXPECT_EQ(Day("RENAMEDAYSCHEDULE", c.params), c.reply);
    TRows expected = c.names;
    // Reads the new name by position, so NEWNAME must stay the second parameter in every case. The
    // name is expected in stored form: Late "B" becomes Late ""B"". Normal was added first, so the
    // renamed row stays first.
    if (c.reply == kStatusOK) expected = {{EscapeQuotes(c.params[1].second)}, {"Assembly"}};
    EXPECT_EQ(Rows("select schedulename from dayschedule order by dayscheduleid"), expected);
    // A successful rename raises the generation by exactly one, and a refused one leaves it alone.
    EXPECT_EQ(Generation(), generation + (c.reply == kStatusOK ? 1 : 0)) << "regenerated after a rename only";
  }
}

// Names are read as the windows read a field, with every kind of blank
// dropped around them: a schedule an older build stored padded is the same
// name, and can be renamed bare. A window names the schedule it means by
// DAYSCHEDULEID as well: one renamed or deleted meanwhile is refused and
// nothing changes, whatever now holds the name it showed.
TEST_F(DaySchedulerCommands, NamesReadWithoutBlanksAndSchedulesChosenByKey) {
  // A no-break space in UTF-8. It is two bytes, so a trim that only knows the single-byte blanks
  // would leave it in place.
  const std::string nbsp = "\xc2\xa0";
  const std::string deleted = ErrorStatus(-1202, "WARNING: Day schedule not found: it was deleted meanwhile");
  // The refusal gives both the name the window sent and the name the schedule has now.
  const std::string renamed =
      ErrorStatus(-1202, "WARNING: Day schedule Exams was renamed meanwhile to Exams old; nothing was changed");
  const std::string newExists = ErrorStatus(-1203, "WARNING: Day schedule with the new name already exists");
  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    // Filled in only for commands that succeed. It also decides which comparison is made at the
    // end of the loop.
    TRows schedules;  // empty: nothing changed
  } cases[] = {
      {"blanks only", "ADDDAYSCHEDULE", {{"ZONENAME", " \t" + nbsp}},
       ErrorStatus(-1201, "WARNING: Day schedule name can not be blank"), {}},
      {"padded stored schedule is the same name", "ADDDAYSCHEDULE", {{"ZONENAME", nbsp + "Normal"}},
       ErrorStatus(-1201, "WARNING: Day schedule with the name already exists"), {}},
      {"padded schedule renamed bare", "RENAMEDAYSCHEDULE",
       {{"OLDNAME", " Normal "}, {"NEWNAME", "Normal"}, {"DAYSCHEDULEID", "2"}}, kStatusOK,
       {{"1", "Exams old"}, {"2", "Normal"}, {"3", "Exams"}}},
      {"rename onto a name taken once trimmed", "RENAMEDAYSCHEDULE",
       {{"OLDNAME", "Exams"}, {"NEWNAME", "Normal" + nbsp}}, newExists, {}},
      {"rename to blanks", "RENAMEDAYSCHEDULE", {{"OLDNAME", "Exams"}, {"NEWNAME", "\t "}},
       ErrorStatus(-1203, "WARNING: Day schedule name can not be blank"), {}},
      {"duplicate onto a name taken once trimmed", "DUPLICATEDAYSCHEDULE",
       {{"OLDNAME", "Exams"}, {"NEWNAME", " Normal"}}, newExists, {}},
      {"rename of a schedule renamed meanwhile", "RENAMEDAYSCHEDULE",
       {{"OLDNAME", "Exams"}, {"NEWNAME", "Finals"}, {"DAYSCHEDULEID", "1"}}, renamed, {}},
      {"rename of a schedule deleted meanwhile", "RENAMEDAYSCHEDULE",
       {{"OLDNAME", "Exams"}, {"NEWNAME", "Finals"}, {"DAYSCHEDULEID", "9"}}, deleted, {}},
      {"delete of a schedule renamed meanwhile", "DELETEDAYSCHEDULE",
       {{"DAYSCHEDULENAME", "Exams"}, {"DAYSCHEDULEID", "1"}}, renamed, {}},
      {"delete of a schedule deleted meanwhile", "DELETEDAYSCHEDULE",
       {{"DAYSCHEDULENAME", "Exams"}, {"DAYSCHEDULEID", "9"}}, deleted, {}},
      {"delete by key", "DELETEDAYSCHEDULE", {{"DAYSCHEDULENAME", "Exams old"}, {"DAYSCHEDULEID", "1"}}, kStatusOK,
       {{"2", " Normal "}, {"3", "Exams"}}},
      {"console deletes a padded schedule by its bare name", "DELETEDAYSCHEDULE", {{"DAYSCHEDULENAME", "Normal"}},
       kStatusOK, {{"1", "Exams old"}, {"3", "Exams"}}},
  };
  // Without a key, the trimmed name alone decides, as when the console deletes " Normal " by
  // sending Normal. With a key, the schedule under that key must still have the name sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Schedule 1 was Exams; a colleague renamed it and added a new Exams.
    db_->Exec("delete from dayschedule");
    // The keys are written out because the cases refer to them. Sending Exams with key 1 meets
    // "Exams old" and is refused, although row 3 is called Exams now. Key 9 belongs to no row and
    // stands for a deleted schedule. Row 2 may be renamed to Normal because the only name it
    // matches once trimmed is its own.
    db_->Exec("insert into dayschedule(dayscheduleid,schedulename) values (1,'Exams old'),(2,' Normal '),(3,'Exams')");
    const std::string before = State();
    EXPECT_EQ(Day(c.command, c.params), c.reply);
    // A refusal is held to the whole saved state, a success only to the schedule rows.
    if (c.schedules.empty())
      EXPECT_EQ(State(), before);
    else
      EXPECT_EQ(Rows("select dayscheduleid,schedulename from dayschedule order by dayscheduleid"), c.schedules);
  }
}

// Both schedules are given weekdays, exception dates and a bell, so the test can show that only
// the calendar rows of the deleted one go.
TEST_F(DaySchedulerCommands, DeleteDayScheduleTakesItOffTheCalendarAndKeepsItsBells) {
  const int hall = AddZone("Hall");
  const int normal = AddDaySchedule("Normal");
  const int other = AddDaySchedule("Other");
  EveryDay(normal);
  // Replaces one of the seven weekdays just given to Normal, leaving six that must disappear with
  // it.
  SetStandard(3, other);  // Tuesday
  SetException("2024-03-27", normal);
  SetException("2024-03-28", other);
  // A date with -1 in place of a schedule number. It belongs to neither schedule and has to
  // survive the delete.
  SetException("2024-03-29", -1);
  const int normalBell = AddItem(normal, Item("09:00:00", hall));
  const int otherBell = AddItem(other, Item("10:00:00", hall));
  // The helpers write straight to the tables, and the scheduler does not notice that until it is
  // told to rebuild.
  scheduler_->GenerateBellSchedule();
  EXPECT_EQ(NextBellText(), Show(Today(9, 0)));

  const std::string before = State();
  const auto generation = Generation();
  // A refused delete comes first, while there is still something to lose, and must neither change
  // a row nor cause a rebuild.
  EXPECT_EQ(Day("DELETEDAYSCHEDULE", TXmlAttrs{{"DAYSCHEDULENAME", "Nowhere"}}), kDayScheduleNotFound);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(Generation(), generation);

  // No GENERATESCHEDULE follows, so the change in the next bell at the end shows that the delete
  // rebuilds by itself.
  EXPECT_EQ(Day("DELETEDAYSCHEDULE", TXmlAttrs{{"DAYSCHEDULENAME", "Normal"}}), kStatusOK);
  EXPECT_EQ(Rows("select dayscheduleid,schedulename from dayschedule"), (TRows{{std::to_string(other), "Other"}}));
  // The weekday rows of the deleted schedule are removed, not kept with an empty value. Only
  // Tuesday is left.
  EXPECT_EQ(Rows("select weekdaynum,dayscheduleid from standardschedule"), (TRows{{"3", std::to_string(other)}}));
  EXPECT_EQ(Rows("select exceptiondate,dayscheduleid from exceptiondate order by exceptiondate"),
            (TRows{{"2024-03-28", std::to_string(other)}, {"2024-03-29", "-1"}}));
  // The bell of the deleted schedule stays in the table under a schedule number that no longer
  // exists. Code that reads this table must not assume that every bell has a schedule.
  EXPECT_EQ(Rows("select scheduleitemid,scheduleid from scheduleitem order by scheduleitemid"),
            (TRows{{std::to_string(normalBell), std::to_string(normal)},
                   {std::to_string(otherBell), std::to_string(other)}}));
  // Today lost its schedule; Tuesday's is the next bell.
  EXPECT_EQ(NextBellText(), Show(Tomorrow(10, 0)));
}

TEST_F(DaySchedulerCommands, DuplicateDayScheduleCopiesEveryBell) {
  const int hall = AddZone("Hall");
  const int annex = AddZone("Annex");
  const int normal = AddDaySchedule("Normal");
  const int fanfare = AddSequence("Fanfare");
  // The three source bells differ on purpose: one with its fields filled in, one that plays a
  // sequence, and one with only the required columns.
  AddItem(normal, WithEveryField(Item("08:00:00", hall), "/s/a.wav"));
  TItem seq = Item("09:30:00", annex);
  seq.soundfile = "";
  seq.sequenceid = fanfare;
  AddItem(normal, seq);
  // A row with empty columns, as rows of older versions may be.
  db_->Exec("insert into scheduleitem(scheduleid,scheduletime,zoneid) values (" + std::to_string(normal) +
            ",'10:00:00'," + std::to_string(hall) + ")");
  // Null is shown as a word of its own. A copy that turned a null into an empty text or -1 would
  // otherwise be hard to tell from a true one.
  const std::string columns =
      "scheduletime,zoneid,ifnull(soundfile,'<null>'),ifnull(sequenceid,'<null>'),ifnull(playlist,'<null>'),"
      "ifnull(randomfiledir,'<null>'),ifnull(anetdmessageid,'<null>'),ifnull(soundplaysecs,'<null>')";
  // Rows come in key order, so the copies must also be made in the order of the originals for the
  // two lists to match.
  const auto bellsOf = [&](const std::string& schedule) {
    return Rows("select " + columns + " from scheduleitem where scheduleid=(select dayscheduleid from dayschedule "
                "where schedulename='" + schedule + "') order by scheduleitemid");
  };
  const TRows normalBells = bellsOf("Normal");
  // Without this check, two empty lists would compare as equal and the test would pass having
  // copied nothing.
  ASSERT_EQ(normalBells.size(), 3u);

  EXPECT_EQ(Day("DUPLICATEDAYSCHEDULE", TXmlAttrs{{"OLDNAME", "Normal"}, {"NEWNAME", "Copy"}}), kStatusOK);
  EXPECT_EQ(bellsOf("Copy"), normalBells);
  EXPECT_EQ(bellsOf("Normal"), normalBells);
  // Sign message numbers of emClock and STech stay behind.
  EXPECT_EQ(Rows("select ifnull(emclockmessageid,'<null>'),ifnull(stechmessageid,'<null>') from scheduleitem "
                 "where scheduleid=(select dayscheduleid from dayschedule where schedulename='Copy')"),
            (TRows{{"<null>", "<null>"}, {"<null>", "<null>"}, {"<null>", "<null>"}}));

  // The first refusal relies on Copy having been made above. The second makes sure that the old
  // schedule is looked up before a new row is left behind.
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } refusals[] = {
      {"new name taken", {{"OLDNAME", "Normal"}, {"NEWNAME", "Copy"}},
       ErrorStatus(-1203, "WARNING: Day schedule with the new name already exists")},
      {"old schedule missing leaves no empty copy", {{"OLDNAME", "Nowhere"}, {"NEWNAME", "Fresh"}},
       kDayScheduleNotFound},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    const auto generation = Generation();
    EXPECT_EQ(Day("DUPLICATEDAYSCHEDULE", c.params), c.reply);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
  }
}

// Shows that a copied schedule is a full one: it can be put on the calendar, take more bells and
// ring.
TEST_F(DaySchedulerCommands, DuplicateAndRunTheCopy) {
  const int hall = AddZone("Hall");
  const int normal = AddDaySchedule("Normal");
  EveryDay(normal);
  AddItem(normal, Item("11:00:00", hall));
  scheduler_->GenerateBellSchedule();
  ASSERT_EQ(NextBellText(), Show(Today(11, 0)));
  // Point today at a copy that gets an earlier bell of its own.
  ASSERT_EQ(Day("DUPLICATEDAYSCHEDULE", TXmlAttrs{{"OLDNAME", "Normal"}, {"NEWNAME", "Copy"}}), kStatusOK);
  // The reply carries only a status, so the new schedule's number has to be looked up by its name.
  const int copy = std::stoi(Scalar("select dayscheduleid from dayschedule where schedulename='Copy'"));
  // This is the test's current day. The exception takes precedence over the weekday's schedule for
  // this one date, so tomorrow still runs the original.
  SetException("2024-03-25", copy);
  AddItem(copy, Item("08:00:00", hall));
  // The exception and the extra bell were written behind the scheduler's back, so a rebuild has to
  // be asked for before they count.
  ASSERT_EQ(Day("GENERATESCHEDULE", std::nullopt), kStatusOK);
  EXPECT_EQ(NextBellText(), Show(Today(8, 0)));
  // The three are the copy's 08:00 and 11:00 today and the original's 11:00 tomorrow. A bell at
  // 08:00 tomorrow would mean that the new bell had also reached the original.
  EXPECT_EQ(Coming().size(), 3u) << "the copy's two bells today, the original's one tomorrow";
}

// Hall has three bells in the schedule and Annex one, at a time Hall also uses. Two bells are
// therefore copied and the third is passed over without an error.
TEST_F(DaySchedulerCommands, CopyZoneScheduleSkipsTimesTheNewZoneHas) {
  const int hall = AddZone("Hall");
  const int annex = AddZone("Annex");
  AddZone("Empty");
  const int normal = AddDaySchedule("Normal");
  const int other = AddDaySchedule("Other");
  const int fanfare = AddSequence("Fanfare");
  EveryDay(normal);
  AddItem(normal, WithEveryField(Item("08:00:00", hall), "/s/a.wav"));
  TItem seq = Item("09:00:00", hall);
  seq.soundfile = "";
  seq.sequenceid = fanfare;
  AddItem(normal, seq);
  AddItem(normal, Item("10:00:00", hall, "/s/hall10.wav"));
  AddItem(normal, Item("10:00:00", annex, "/s/annex10.wav"));  // the new zone already rings at 10
  AddItem(other, Item("11:00:00", hall));                       // another schedule: not copied
  // Gym has bells in the other schedule only, which one of the refusals below depends on.
  AddItem(other, Item("12:00:00", AddZone("Gym")));
  scheduler_->GenerateBellSchedule();

  EXPECT_EQ(Day("COPYZONESCHEDULE", TXmlAttrs{{"OLDZONE", "Hall"}, {"NEWZONE", "Annex"}, {"DAYSCHEDULENAME", "Normal"}}),
            kStatusOK);
  // The copied rows must carry every listed field over. The one at 10:00 must still have Annex's
  // own file, which shows that it was neither overwritten nor doubled.
  EXPECT_EQ(Rows("select scheduletime,soundfile,sequenceid,playlist,randomfiledir,anetdmessageid,soundplaysecs "
                 "from scheduleitem where zoneid=" + std::to_string(annex) + " order by scheduletime"),
            (TRows{{"08:00:00", "/s/a.wav", "-1", "/lists/a.m3u", "/random", "2", "45"},
                   {"09:00:00", "", std::to_string(fanfare), "", "", "0", "-1"},
                   {"10:00:00", "/s/annex10.wav", "-1", "", "", "0", "-1"}}));
  EXPECT_EQ(Scalar("select count(*) from scheduleitem where scheduleid=" + std::to_string(other)), "2");
  // The copies ring: two bells at 08:00 and two at 09:00 today.
  std::vector<int> zonesAt8;
  // No rebuild is asked for after the copy, so finding Annex here shows that the command does it.
  // The check on the day keeps out tomorrow's bells at the same hour.
  for (const auto& e : Coming())
    if (e.belltime == Today(8, 0)) zonesAt8.push_back(e.zoneid);
  EXPECT_EQ(zonesAt8, (std::vector<int>{hall, annex}));

  // A missing schedule or zone is told apart from a zone that exists but has nothing to copy in
  // this schedule.
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } refusals[] = {
      {"schedule missing", {{"OLDZONE", "Hall"}, {"NEWZONE", "Annex"}, {"DAYSCHEDULENAME", "Nowhere"}},
       kDayScheduleNotFound},
      {"old zone missing", {{"OLDZONE", "Nowhere"}, {"NEWZONE", "Annex"}, {"DAYSCHEDULENAME", "Normal"}},
       kDayZoneNotFound},
      {"new zone missing", {{"OLDZONE", "Hall"}, {"NEWZONE", "Nowhere"}, {"DAYSCHEDULENAME", "Normal"}},
       kDayZoneNotFound},
      {"old zone has no bells in the schedule", {{"OLDZONE", "Empty"}, {"NEWZONE", "Hall"}, {"DAYSCHEDULENAME", "Normal"}},
       ErrorStatus(-1209, "WARNING: No schedule items to copy")},
      {"old zone's bells are in another schedule only",
       {{"OLDZONE", "Gym"}, {"NEWZONE", "Hall"}, {"DAYSCHEDULENAME", "Normal"}},
       ErrorStatus(-1209, "WARNING: No schedule items to copy")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    const auto generation = Generation();
    EXPECT_EQ(Day("COPYZONESCHEDULE", c.params), c.reply);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
  }
  // Copying again changes nothing: every time is taken now.
  const std::string before = State();
  // This succeeds, unlike the case with nothing to copy: the old zone does have bells, they are
  // just all passed over.
  EXPECT_EQ(Day("COPYZONESCHEDULE", TXmlAttrs{{"OLDZONE", "Hall"}, {"NEWZONE", "Annex"}, {"DAYSCHEDULENAME", "Normal"}}),
            kStatusOK);
  EXPECT_EQ(State(), before);
}

// Only the last part of an old path is kept, so a file from deep\er lands directly in the sounds
// folder. The drive letter and its case must match exactly: paths starting with e: or C: stay as
// they are, as do names that are not paths.
TEST_F(DaySchedulerCommands, UpdateSoundPathsMovesOldInstallFilesToTheSoundsFolder) {
  const int hall = AddZone("Hall");
  const int normal = AddDaySchedule("Normal");
  struct Case {
    std::string stored;
    std::string after;
  } cases[] = {
      {"E:\\carrowind\\sounds\\bell.wav", gAppDir() + "sounds/bell.wav"},
      {"E:\\carrowind\\deep\\er\\Fire Alarm.mp3", gAppDir() + "sounds/Fire Alarm.mp3"},
      {"e:\\carrowind\\sounds\\bell.wav", "e:\\carrowind\\sounds\\bell.wav"},
      {"C:\\carrowind\\sounds\\bell.wav", "C:\\carrowind\\sounds\\bell.wav"},
      {"/srv/sounds/bell.wav", "/srv/sounds/bell.wav"},
      {"LIVEAUDIO", "LIVEAUDIO"},
      {"", ""},
  };
  // Every bell has the same time and zone. Only the order of the keys ties a row to its case, and
  // the query below sorts by it.
  for (const auto& c : cases) AddItem(normal, Item("08:00:00", hall, c.stored));
  const auto generation = Generation();
  EXPECT_EQ(Day("UPDATEDAYSCHEDULESOUNDPATHS", std::nullopt), kStatusOK);
  const TRows files = Rows("select soundfile from scheduleitem order by scheduleitemid");
  // The loop uses one index for both lists, so their sizes must agree before it starts.
  ASSERT_EQ(files.size(), std::size(cases));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(cases[i].stored);
    EXPECT_EQ(files[i][0], cases[i].after);
  }
  // Rewriting the paths does not cause a rebuild, although rows were changed.
  EXPECT_EQ(Generation(), generation);
}

TEST_F(DaySchedulerCommands, GenerateScheduleRebuildsAtOnce) {
  const int hall = AddZone("Hall");
  const int normal = AddDaySchedule("Normal");
  EveryDay(normal);
  // A calendar full of a schedule without bells gives no next bell, which is the starting point
  // for the two checks that follow.
  scheduler_->GenerateBellSchedule();
  EXPECT_EQ(NextBellText(), "<none>");
  AddItem(normal, Item("07:30:00", hall));
  EXPECT_EQ(NextBellText(), "<none>") << "the table changed behind the scheduler's back";
  EXPECT_EQ(Day("GENERATESCHEDULE", std::nullopt), kStatusOK);
  EXPECT_EQ(NextBellText(), Show(Today(7, 30)));
}

// Command names must match exactly, upper case included, and an unknown one is answered with
// success. The parameter would be valid for ADDDAYSCHEDULE, so if a misspelt name were accepted, a
// schedule called Fresh would appear.
TEST_F(DaySchedulerCommands, UnknownCommandsChangeNothing) {
  AddDaySchedule("Normal");
  const std::string before = State();
  for (const char* command : {"NOSUCHCOMMAND", "adddayschedule", "AddDaySchedule", ""}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Day(command, TXmlAttrs{{"ZONENAME", "Fresh"}}), kStatusOK);
    EXPECT_EQ(State(), before);
  }
}

// The router's caller answers these with its error status; nothing is half
// done.
TEST_F(DaySchedulerCommands, MalformedRequestsAndDatabaseFailuresAnswerAnErrorAndChangeNothing) {
  // The data gives every failing command something to undo: calendar rows for the delete, two Hall
  // bells for the copy, and a Gym that is empty so that neither copy is skipped.
  const int hall = AddZone("Hall");
  const int annex = AddZone("Annex");
  AddZone("Gym");
  const int normal = AddDaySchedule("Normal");
  EveryDay(normal);
  SetException("2024-03-27", normal);
  AddItem(normal, Item("08:00:00", hall));
  AddItem(normal, Item("09:00:00", hall));
  AddItem(normal, Item("09:00:00", annex));
  // These are the commands that need parameters. Those that take none, such as GENERATESCHEDULE,
  // do not belong in this list.
  ExpectFailsWithoutParameters({"GETDAYSCHEDULE", "GETDAYSCHEDULEWITHZONE", "GETZONESFORDAYSCHEDULE",
                              "ADDDAYSCHEDULE", "RENAMEDAYSCHEDULE", "DELETEDAYSCHEDULE", "DUPLICATEDAYSCHEDULE",
                              "COPYZONESCHEDULE"});

  // Each case names a point at which the database refuses the write. Where a command has several
  // steps, the point is chosen so that an earlier step has already been done: copying to Gym
  // passes the bell at 08:00 and fails at 09:00. Without a transaction around the steps, that
  // first copy would stay.
  const std::vector<TRefusedWrite> cases = {
      {"add", "BEFORE INSERT ON dayschedule", "ADDDAYSCHEDULE", {{"ZONENAME", "Fresh"}}},
      {"rename", "BEFORE UPDATE ON dayschedule", "RENAMEDAYSCHEDULE", {{"OLDNAME", "Normal"}, {"NEWNAME", "Fresh"}}},
      {"delete: the last step fails after the calendar rows went", "BEFORE DELETE ON dayschedule",
       "DELETEDAYSCHEDULE", {{"DAYSCHEDULENAME", "Normal"}}},
      {"duplicate: a bell copy fails after the schedule was made", "BEFORE INSERT ON scheduleitem",
       "DUPLICATEDAYSCHEDULE", {{"OLDNAME", "Normal"}, {"NEWNAME", "Fresh"}}},
      {"copy zone: the second copy fails", "BEFORE INSERT ON scheduleitem WHEN NEW.scheduletime='09:00:00'",
       "COPYZONESCHEDULE", {{"OLDZONE", "Hall"}, {"NEWZONE", "Gym"}, {"DAYSCHEDULENAME", "Normal"}}},
      {"sound paths: the second update fails", "BEFORE UPDATE ON scheduleitem WHEN OLD.scheduletime='09:00:00'",
       "UPDATEDAYSCHEDULESOUNDPATHS", {}},
  };
  // The path update only rewrites bells with an old path, so all of them get one here. Otherwise
  // that command would write nothing and never reach its refusal.
  db_->Exec("update scheduleitem set soundfile='E:\\carrowind\\sounds\\bell.wav'");
  ExpectRefusedWritesChangeNothing(cases);

  // A read that cannot run is not an empty result.
  db_->Exec("alter table scheduleitem rename to scheduleitem_gone");
  for (const char* command : {"GETDAYSCHEDULE", "GETZONESFORDAYSCHEDULE"}) {
    SCOPED_TRACE(command);
    // A reply with a count of zero would tell the console that the schedule has no bells, so the
    // failure must come through as one.
    EXPECT_TRUE(IsCommandFailure(Day(command, TXmlAttrs{{"DAYSCHEDULENAME", "Normal"}})));
  }
}

}  // namespace
