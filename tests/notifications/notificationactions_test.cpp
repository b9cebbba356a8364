// The step commands of notifications against the real server, in process
// (the command thread) and over the web app server, checked in the
// database file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "core/combinedcmdthread.h"
#include "core/globals.h"
#include "notificationcommandsfixture.h"

namespace {

using TRows = std::vector<std::vector<std::string>>;

// One way to reach the server: the reply to a request, and the code it
// answers a command that raised with.
struct TRoad {
  // Printed in failure messages, so that the same table run over two roads shows which one broke.
  const char* name;
  std::function<std::string(const std::string&)> send;
  // The two roads report a raised command under different codes, -3001 in process and -3002 over
  // the web. The code travels with the road so that one table of operations can serve both.
  std::string raisedCode;
};

// A step as the action dialog sends it.
TXmlAttrs StepParams(const std::string& notification, const std::string& zone, const std::string& code,
                     const TXmlAttrs& fields, bool post = false) {
  // The attributes every add carries, whatever the step does. POSTMODE picks the list: "True" for
  // the post-action steps, "False" for the action steps.
  TXmlAttrs a = {{"NAME", notification}, {"ZONENAME", zone}, {"COMMAND", code}, {"POSTMODE", post ? "True" : "False"}};
  // What only this kind of step has comes last, such as SLEEPDURATION for code 3 or SEQUENCENAME
  // for code 1. Nothing is checked for duplicates or gaps here, so a case can send an incomplete
  // step on purpose, as "add with code x" does with no fields.
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}

// Builds the request only; the caller sends it. The notification comes last with "Fire" as its
// default, because just one case adds to another name.
std::string AddStep(const std::string& zone, const std::string& code, const TXmlAttrs& fields, bool post = false,
                    const std::string& notification = "Fire") {
  return NotifRequest("ADDACTION", StepParams(notification, zone, code, fields, post));
}

// The request for changing a step in place. It sends the same attributes as an add plus EVENTID,
// which names the step. The id is a string so that a case can send "x" as well as a number that no
// step has.
std::string EditStep(const std::string& eventid, const std::string& zone, const std::string& code,
                     const TXmlAttrs& fields, bool post = false) {
  TXmlAttrs a = {{"NAME", "Fire"},
                 {"ZONENAME", zone},
                 {"COMMAND", code},
                 {"EVENTID", eventid},
                 {"POSTMODE", post ? "True" : "False"}};
  a.insert(a.end(), fields.begin(), fields.end());
  return NotifRequest("EDITACTION", a);
}

// DELETEACTION and the moves take the event id as their first attribute.
std::string ById(const std::string& command, const std::string& eventid, bool post = false) {
  return NotifRequest(command, {{"EVENTID", eventid}, {"POSTMODE", post ? "True" : "False"}});
}

// A complete message that the server accepts. The cases that expect a refusal start from it and
// spoil one value through With, so the reply can only be about that value.
const TXmlAttrs kAnetd = {{"ANETDTEXT", "Leave"},      {"ANETDLOOPS", "2"},       {"ANETDSPEED", "3"},
                          {"ANETDMAXSECONDS", "30"},   {"ANETDPAUSESECONDS", "1"}, {"ANETDPRIORITY", "4"},
                          {"ANETDSPLITTING", "0"},     {"ANETDCOLOR", "Red"},     {"ANETDFONT", "Big"}};
// Duration 5 lies inside the 1 to 10 seconds the server takes for this message; the refused cases
// raise it to 11.
const TXmlAttrs kEmClock = {{"ECTEXT", "Fire drill"}, {"ECMESSAGEOPTION", "0"}, {"ECTONEALARM", "True"},
                            {"ECCOLOR", "Red"},       {"ECDURATION", "5"}};
// The numbers run from 1 to 7 without repeating, so two fields stored in each other's column would
// show up in the final row check of StepTable.
const TXmlAttrs kSTech = {{"STTEXT", "Exit"},  {"STCOLOR", "1"},   {"STFONT", "2"},        {"STSPEED", "3"},
                          {"STINMODE", "4"},   {"STOUTMODE", "5"}, {"STPAUSE", "6"},       {"STDISPLAYLIFE", "7"},
                          {"STWORDWRAP", "True"}};

// Takes the list by value, so the shared constants stay as they are and calls can be nested to
// change several fields. It replaces values but adds no key: a key that is not in the list leaves
// the copy unchanged, so a misspelt one would quietly send the valid message.
TXmlAttrs With(TXmlAttrs a, const std::string& key, const std::string& value) {
  for (auto& [k, v] : a)
    if (k == key) v = value;
  return a;
}

// The reply a command that raised gets.
const std::string kRaises = "<raises>";

// One step as the server writes it in a reply. Replies are compared as whole strings, so the order
// of the attributes counts.
std::string Action(const TXmlAttrs& a) { return XmlElement("ACTION", a); }

// Runs the same expectations over both roads. A test picks a TRoad, sends requests built by the
// helpers above and then reads the tables through raw_, so that a correct reply with wrong rows
// still fails. The literal zone, sequence and notification ids in the expected strings come from
// SetUp.
class NotificationSteps : public TNotificationCommandsTest {
 protected:
  void SetUp() override {
    TNotificationCommandsTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // inserts below would run on a fixture that is only half built.
    if (HasFatalFailure()) return;
    // The order matters: StepsOf and several queries below ask for notification 1, which has to be
    // Fire.
    Add("Fire");   // 1
    Add("Flood");  // 2
    // Zone ids are fixed here because the expected states end each step with one: "@1" is Hall and
    // "@2" is the relay zone.
    raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Hall',1),(2,'USB Relay 1',1)");
    raw_->Exec("insert into soundsequence(sequenceid,name) values (1,'Chime')");
  }

  // Hands the request to SendAppCommand and waits for the reply for at most kReplyWait. No fixture
  // state is captured.
  TRoad InProcess() {
    return {"in process", [](const std::string& r) { return SendAppCommand(r, kReplyWait); }, "-3001"};
  }
  // The lambda captures the fixture, so the road must not be used after the test that made it.
  TRoad Web() {
    return {"web app server", [this](const std::string& r) { return Send(r); }, "-3002"};
  }

  // The steps of Fire in a table, in order: "number:code=value@zone", the
  // value being the column the code uses.
  std::string StepsOf(const std::string& table) {
    // The steps are joined by single blanks. A sound step of a.wav with no wait, first in the list
    // and in zone 1, reads "1:0=a.wav/0@1"; a 5 second sleep after it reads "2:3=5@1". Codes 5 to
    // 8 share the externalcommand column, which holds the relay setting or the number of the
    // message row.
    std::string out;
    // Sorting by event id after the step number keeps the result stable even when two steps
    // wrongly share a number, so a numbering mistake shows as a plain difference in the string.
    for (const auto& r : Rows("select stepnumber,command,case command when 0 then soundfile||'/'||sleepseconds "
                              "when 1 then sequenceid when 2 then barixcommand when 3 then sleepseconds "
                              "when 4 then repeatstep else externalcommand end,zoneid from " +
                              table + " where notificationid=1 order by stepnumber,eventid"))
      out += (out.empty() ? "" : " ") + r[0] + ":" + r[1] + "=" + r[2] + "@" + r[3];
    return out;
  }
  // Action steps first, then post-action steps. The separator is there even when a list is empty,
  // which is why the early expected states end in " / ".
  std::string State() { return StepsOf("notificationevent") + " / " + StepsOf("postnotificationevent"); }

  // Looks only at the status and its code, not at the text, which the cases leave open. The
  // closing quote is part of the search, so -3001 does not match a longer number that begins the
  // same way.
  static bool Raised(const std::string& reply, const std::string& code) {
    return reply.find("<STATUS OSTATUS=\"E\" CODE=\"" + code + "\"") != std::string::npos;
  }

  // The operations and what each leaves; state nullptr: the whole database
  // as it was.
  struct Op {
    const char* name;
    // Built when the table is built, before any operation has run. Event ids in it are therefore
    // literals that must be worked out in advance.
    std::string request;
    std::string reply;  // the handler's text, or kRaises
    // Covers the steps of Fire only. nullptr is the stricter choice, since it compares the dump of
    // the database, and it suits reads and refused commands.
    const char* state;
  };

  // Sends the operations in order on one database, so each starts from what the ones before it
  // left. The checks do not stop the run, and one wrong step can make later cases fail too: look
  // at the first failure first.
  void RunOps(const TRoad& road, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      // Must be taken before the request goes out, or there would be nothing to hold an unchanged
      // database against.
      const std::string before = raw_->Dump();
      const std::string reply = road.send(op.request);
      // The reply names the command it answers, so the name is read back from the request instead
      // of being repeated in each case.
      const std::string command = TRequestReader(op.request).CommandName();
      if (op.reply == kRaises) {
        EXPECT_TRUE(Raised(reply, road.raisedCode)) << road.name << ", " << op.name << ": " << reply;
      } else {
        // The whole reply has to match, including the wrapping that NotifReply puts around the
        // handler's text.
        EXPECT_EQ(reply, NotifReply(command, op.reply)) << road.name << ", " << op.name;
      }
      if (op.state) {
        EXPECT_EQ(State(), op.state) << road.name << ", " << op.name;
      } else {
        // Catches what the reply cannot show, such as a refused add that still left a message row
        // or renumbered a list.
        EXPECT_EQ(raw_->Dump(), before) << road.name << ", " << op.name << ": the database changed";
      }
    }
  }

  void StepTable(const TRoad& road);
  void MessageEdits(const TRoad& road);
};

// One long sequence of operations on a single database. Event ids in the requests are literals:
// the Flood step inserted first takes 1, so the steps of Fire count from 2, while the post-action
// table numbers its own rows from 1. Adding a successful add in the middle shifts the ids of all
// later action steps and the expected states with them.
void NotificationSteps::StepTable(const TRoad& road) {
  // A step of Flood whose zone is gone: counted, never listed. Event id 1.
  raw_->Exec("insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
             "values (2,1,3,99,1)");
  const std::string ok = StatusOK();
  const std::string notFound = StatusError(-2601, "WARNING: Notification not found");
  const std::string zoneNotFound = StatusError(-1204, "WARNING: Zone not found");
  const std::string actionNotFound = StatusError(-2603, "WARNING: Action not found");
  const std::string badEventId = StatusError(-2602, "WARNING: Invalid event ID");
  const std::string badSequence = StatusError(-2604, "WARNING: Invalid sequence name");
  // The table tries both ends of this range: 1 and 60000 are stored, while 0, -1 and 99999 get
  // this warning. A value that is no number at all takes another path, and "x" is expected to
  // raise.
  const std::string sleepRange =
      StatusError(-2602, "WARNING: Invalid value for sleep duration. Should be between 1 and 60000 seconds");
  // A WAV file with a proper layout but a sample format the server refuses. Format tag 2 and 4
  // bits are the values the warning below has to name.
  TWavLayout adpcm;
  adpcm.formatTag = 2;
  adpcm.bits = 4;
  adpcm.dataBytes = 400;
  WriteFixture(gAppDir() + "sounds", "adpcm.wav", MakeWav(adpcm));
  // Shares code -2602 with other refusals, so only the text tells them apart. The numbers in it
  // come from the file, which shows that its header was read.
  const std::string unplayable = StatusError(
      -2602, "WARNING: Sound file adpcm.wav cannot be played: unsupported WAV format 2 with 4 bits per sample");
  // The sound files must be on disk before RunOps, since the refusals depend on their content. A
  // file that does not exist, such as a.wav, is accepted by the add.
  WriteFixture(gAppDir() + "sounds", "bell.flac", OtherSoundFile("fLaC"));
  const std::string noSound =
      StatusError(-2602, "WARNING: Sound file bell.flac cannot be played: not a WAV or MP3 file");
  // Expected twice: after the relay step is added, and again once a move down and a move up have
  // cancelled out.
  const char* const four = "1:0=a.wav/0@1 2:3=5@1 3:4=4@1 4:5=1@2 / 1:0=b.wav/0@1";
  // After step 2 of four is deleted, old steps 3 and 4 become 2 and 3. The repeat step still holds
  // 4 as its target: deleting renumbers the steps but leaves the value inside a repeat step alone.
  const char* const three = "1:0=a.wav/0@1 2:4=4@1 3:5=1@2 / 1:0=b.wav/0@1";
  const std::string hall = "Hall";
  // The order is part of the test. The first adds give Fire the ids 2 to 5 and the later ones 6 to
  // 10, with refused and raised adds in between that must not use up an id. Id 3 is deleted
  // halfway, so "delete it again" has to come after that, and the later reads rely on the message
  // steps being 8, 9 and 10. A wait of "soon" on a sound step is stored as 0, whereas a sleep step
  // with an unreadable duration raises.
  const std::vector<Op> ops = {
      {"first add is step 1", AddStep(hall, "0", {{"SOUNDFILE", "a.wav"}, {"SLEEPDURATION", "0"}}), ok,
       "1:0=a.wav/0@1 / "},
      {"second add is step 2", AddStep(hall, "3", {{"SLEEPDURATION", "5"}}), ok, "1:0=a.wav/0@1 2:3=5@1 / "},
      {"a sleep of 60000 s is taken", EditStep("3", hall, "3", {{"SLEEPDURATION", "60000"}}), ok,
       "1:0=a.wav/0@1 2:3=60000@1 / "},
      {"a sleep of 1 s is taken", EditStep("3", hall, "3", {{"SLEEPDURATION", "1"}}), ok, "1:0=a.wav/0@1 2:3=1@1 / "},
      {"a sleep of 0 s is refused", EditStep("3", hall, "3", {{"SLEEPDURATION", "0"}}), sleepRange, nullptr},
      {"a sleep of 99999 s is refused", AddStep(hall, "3", {{"SLEEPDURATION", "99999"}}), sleepRange, nullptr},
      {"a sleep of -1 s is refused", AddStep(hall, "3", {{"SLEEPDURATION", "-1"}}), sleepRange, nullptr},
      {"a sound file the players cannot read is refused",
       AddStep(hall, "0", {{"SOUNDFILE", "adpcm.wav"}, {"SLEEPDURATION", "0"}}), unplayable, nullptr},
      {"a file that holds no sound is refused",
       AddStep(hall, "0", {{"SOUNDFILE", "bell.flac"}, {"SLEEPDURATION", "0"}}), noSound, nullptr},
      {"the sleep back at 5 s", EditStep("3", hall, "3", {{"SLEEPDURATION", "5"}}), ok, "1:0=a.wav/0@1 2:3=5@1 / "},
      {"third add is step 3", AddStep(hall, "4", {{"REPEATSTEP", "4"}}), ok,
       "1:0=a.wav/0@1 2:3=5@1 3:4=4@1 / "},
      {"a post-action add is numbered apart; an unreadable wait goes on at once",
       AddStep(hall, "0", {{"SOUNDFILE", "b.wav"}, {"SLEEPDURATION", "soon"}}, true), ok,
       "1:0=a.wav/0@1 2:3=5@1 3:4=4@1 / 1:0=b.wav/0@1"},
      {"a relay step", AddStep("USB Relay 1", "5", {{"SETRELAY", "True"}}), ok, four},
      {"count of action steps", NotifRequest("GETNOTIFICATIONACTIONCOUNT", {{"NOTIFICATIONNAME", "Fire"}}),
       XmlElement("NOTIFICATION", {{"COUNT", "4"}}), nullptr},
      {"count of post-action steps",
       NotifRequest("GETNOTIFICATIONACTIONCOUNT", {{"NOTIFICATIONNAME", "Fire"}, {"POSTMODE", "True"}}),
       XmlElement("NOTIFICATION", {{"COUNT", "1"}}), nullptr},
      {"count of an unknown notification", NotifRequest("GETNOTIFICATIONACTIONCOUNT", {{"NOTIFICATIONNAME", "Nope"}}),
       XmlElement("NOTIFICATION", {{"COUNT", "0"}}), nullptr},
      {"list", NotifRequest("GETNOTIFICATIONACTIONS", {{"NAME", "Fire"}, {"POSTMODE", "False"}}),
       "<COUNT>4</COUNT>" +
           Action({{"EVENTID", "2"}, {"STEPNUMBER", "1"}, {"COMMAND", "0"}, {"ZONENAME", "Hall"},
                   {"SOUNDFILE", "a.wav"}}) +
           Action({{"EVENTID", "3"}, {"STEPNUMBER", "2"}, {"COMMAND", "3"}, {"ZONENAME", "Hall"},
                   {"SLEEPDURATION", "5"}}) +
           Action({{"EVENTID", "4"}, {"STEPNUMBER", "3"}, {"COMMAND", "4"}, {"ZONENAME", "Hall"},
                   {"REPEATSTEP", "4"}}) +
           Action({{"EVENTID", "5"}, {"STEPNUMBER", "4"}, {"COMMAND", "5"}, {"ZONENAME", "USB Relay 1"},
                   {"SETRELAY", "True"}}),
       nullptr},
      {"post-action list", NotifRequest("GETNOTIFICATIONACTIONS", {{"NAME", "Fire"}, {"POSTMODE", "True"}}),
       "<COUNT>1</COUNT>" + Action({{"EVENTID", "1"}, {"STEPNUMBER", "1"}, {"COMMAND", "0"}, {"ZONENAME", "Hall"},
                                    {"SOUNDFILE", "b.wav"}}),
       nullptr},
      {"a step whose zone is gone is not listed", NotifRequest("GETNOTIFICATIONACTIONS", {{"NAME", "Flood"}}),
       "<COUNT>0</COUNT>", nullptr},
      {"list of an unknown notification", NotifRequest("GETNOTIFICATIONACTIONS", {{"NAME", "Nope"}}),
       "<COUNT>0</COUNT>", nullptr},
      {"single read", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "2"}}),
       Action({{"EVENTID", "2"}, {"STEPNUMBER", "1"}, {"COMMAND", "0"}, {"ZONENAME", "Hall"}, {"SOUNDFILE", "a.wav"},
               {"SLEEPDURATION", "0"}}),
       nullptr},
      {"single post-action read", NotifRequest("GETPOSTNOTIFICATIONACTION", {{"EVENTID", "1"}}),
       Action({{"EVENTID", "1"}, {"STEPNUMBER", "1"}, {"COMMAND", "0"}, {"ZONENAME", "Hall"}, {"SOUNDFILE", "b.wav"},
               {"SLEEPDURATION", "0"}}),
       nullptr},
      {"single read of an unreadable id", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "x"}}),
       StatusError(-2601, "WARNING: Notification action not valid"), nullptr},
      {"single read of a step that is gone", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "999"}}),
       actionNotFound, nullptr},

      {"up on step 1", ById("MOVEACTIONUP", "2"), ok, nullptr},
      {"down on the last step", ById("MOVEACTIONDOWN", "5"), ok, nullptr},
      {"up on the only post-action step", ById("MOVEACTIONUP", "1", true), ok, nullptr},
      {"down on step 2 of 4 swaps 2 and 3", ById("MOVEACTIONDOWN", "3"), ok,
       "1:0=a.wav/0@1 2:4=4@1 3:3=5@1 4:5=1@2 / 1:0=b.wav/0@1"},
      {"up on step 3 swaps it back", ById("MOVEACTIONUP", "3"), ok, four},
      {"move of an unreadable id", ById("MOVEACTIONUP", "x"), badEventId, nullptr},
      {"move of a step that is gone", ById("MOVEACTIONDOWN", "999"), actionNotFound, nullptr},
      {"move of an action step in the post-action list", ById("MOVEACTIONDOWN", "3", true), actionNotFound, nullptr},

      {"delete step 2 of 4: the repeat step keeps 4", ById("DELETEACTION", "3"), ok, three},
      {"delete it again", ById("DELETEACTION", "3"), actionNotFound, nullptr},
      {"delete of an unreadable id", ById("DELETEACTION", "x"), badEventId, nullptr},
      {"delete of an action step in the post-action list", ById("DELETEACTION", "2", true), actionNotFound, nullptr},

      {"add to an unknown notification",
       AddStep(hall, "0", {{"SOUNDFILE", "a.wav"}, {"SLEEPDURATION", "0"}}, false, "Nope"), notFound, nullptr},
      {"add in an unknown zone", AddStep("Nowhere", "3", {{"SLEEPDURATION", "1"}}), zoneNotFound, nullptr},
      {"add of an unknown sequence", AddStep(hall, "1", {{"SEQUENCENAME", "Nope"}}), badSequence, nullptr},
      {"add of an ANETD text at speed fast", AddStep(hall, "6", With(kAnetd, "ANETDSPEED", "fast")),
       StatusError(-2602, "WARNING: Invalid value for speed"), nullptr},
      {"add of an emClock message lasting 11 s", AddStep(hall, "7", With(kEmClock, "ECDURATION", "11")),
       StatusError(-2602, "WARNING: Invalid value for emClock Duration. Should be between 1 and 10 seconds"),
       nullptr},
      {"add of an S-Tech message with pause x", AddStep(hall, "8", With(kSTech, "STPAUSE", "x")),
       StatusError(-2602, "WARNING: Invalid value for S-Tech Pause"), nullptr},
      {"add of a sleep of x seconds", AddStep(hall, "3", {{"SLEEPDURATION", "x"}}), kRaises, nullptr},
      {"add of a repeat to step x", AddStep(hall, "4", {{"REPEATSTEP", "x"}}), kRaises, nullptr},
      {"add of a repeat to a step beyond any int", AddStep(hall, "4", {{"REPEATSTEP", "4294967297"}}), kRaises,
       nullptr},
      {"add with code x", AddStep(hall, "x", {}), kRaises, nullptr},
      {"add with code 9", AddStep(hall, "9", {}), kRaises, nullptr},
      {"add of a command list too long to keep",
       AddStep(hall, "2", {{"BARIXCOMMAND", std::string(5000, 'c')}}), kRaises, nullptr},

      {"add a sequence step", AddStep(hall, "1", {{"SEQUENCENAME", "Chime"}}), ok,
       "1:0=a.wav/0@1 2:4=4@1 3:5=1@2 4:1=1@1 / 1:0=b.wav/0@1"},
      {"add a Barix command step", AddStep(hall, "2", {{"BARIXCOMMAND", "setio,1,1"}}), ok,
       "1:0=a.wav/0@1 2:4=4@1 3:5=1@2 4:1=1@1 5:2=setio,1,1@1 / 1:0=b.wav/0@1"},
      {"add an ANETD step: its message is row 1", AddStep(hall, "6", kAnetd), ok,
       "1:0=a.wav/0@1 2:4=4@1 3:5=1@2 4:1=1@1 5:2=setio,1,1@1 6:6=1@1 / 1:0=b.wav/0@1"},
      {"add an emClock step", AddStep(hall, "7", kEmClock), ok,
       "1:0=a.wav/0@1 2:4=4@1 3:5=1@2 4:1=1@1 5:2=setio,1,1@1 6:6=1@1 7:7=1@1 / 1:0=b.wav/0@1"},
      {"add an S-Tech step", AddStep(hall, "8", kSTech), ok,
       "1:0=a.wav/0@1 2:4=4@1 3:5=1@2 4:1=1@1 5:2=setio,1,1@1 6:6=1@1 7:7=1@1 8:8=1@1 / 1:0=b.wav/0@1"},
      {"read the sequence step", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "6"}}),
       Action({{"EVENTID", "6"}, {"STEPNUMBER", "4"}, {"COMMAND", "1"}, {"ZONENAME", "Hall"},
               {"SEQUENCENAME", "Chime"}}),
       nullptr},
      {"read the ANETD step", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "8"}}),
       Action({{"EVENTID", "8"}, {"STEPNUMBER", "6"}, {"COMMAND", "6"}, {"ZONENAME", "Hall"}, {"ANETDTEXT", "Leave"},
               {"ANETDSPEED", "3"}, {"ANETDLOOPS", "2"}, {"ANETDPRIORITY", "4"}, {"ANETDCOLOR", "Red"},
               {"ANETDFONT", "Big"}}),
       nullptr},
      {"read the emClock step", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "9"}}),
       Action({{"EVENTID", "9"}, {"STEPNUMBER", "7"}, {"COMMAND", "7"}, {"ZONENAME", "Hall"},
               {"ECTEXT", "Fire drill"}, {"ECTONEALARM", "True"}, {"ECCOLOR", "Red"}, {"ECMESSAGEOPTION", "0"},
               {"ECDURATION", "5"}}),
       nullptr},
      {"read the S-Tech step", NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "10"}}),
       Action({{"EVENTID", "10"}, {"STEPNUMBER", "8"}, {"COMMAND", "8"}, {"ZONENAME", "Hall"}, {"STTEXT", "Exit"},
               {"STCOLOR", "1"}, {"STFONT", "2"}, {"STSPEED", "3"}, {"STINMODE", "4"}, {"STOUTMODE", "5"},
               {"STPAUSE", "6"}, {"STDISPLAYLIFE", "7"}, {"STWORDWRAP", "True"}}),
       nullptr},

      {"edit of an unreadable id", EditStep("x", hall, "3", {{"SLEEPDURATION", "1"}}), badEventId, nullptr},
      {"edit of a step that is gone", EditStep("999", hall, "3", {{"SLEEPDURATION", "1"}}), actionNotFound, nullptr},
      {"edit into an unknown zone", EditStep("2", "Nowhere", "3", {{"SLEEPDURATION", "1"}}), zoneNotFound, nullptr},
      {"edit to an unknown sequence", EditStep("2", hall, "1", {{"SEQUENCENAME", "Nope"}}), badSequence, nullptr},
      {"edit of an emClock message lasting 11 s", EditStep("9", hall, "7", With(kEmClock, "ECDURATION", "11")),
       StatusError(-2602, "WARNING: Invalid value for emClock Duration. Should be between 1 and 10 seconds"),
       nullptr},
      {"edit with code x", EditStep("2", hall, "x", {}), kRaises, nullptr},
      {"edit a sound step to go on at once", EditStep("2", hall, "0", {{"SOUNDFILE", "c.wav"}, {"SLEEPDURATION", "1"}}),
       ok, "1:0=c.wav/1@1 2:4=4@1 3:5=1@2 4:1=1@1 5:2=setio,1,1@1 6:6=1@1 7:7=1@1 8:8=1@1 / 1:0=b.wav/0@1"},
      {"edit the emClock step to clear the display: its own row",
       EditStep("9", hall, "7",
                {{"ECTEXT", "Clear"}, {"ECMESSAGEOPTION", "2"}, {"ECTONEALARM", "junk"}, {"ECCOLOR", "Red"},
                 {"ECDURATION", "x"}}),
       ok, "1:0=c.wav/1@1 2:4=4@1 3:5=1@2 4:1=1@1 5:2=setio,1,1@1 6:6=1@1 7:7=1@1 8:8=1@1 / 1:0=b.wav/0@1"},
      {"the list shows no message of a message step", NotifRequest("GETNOTIFICATIONACTIONS", {{"NAME", "Fire"}}),
       "<COUNT>8</COUNT>" +
           Action({{"EVENTID", "2"}, {"STEPNUMBER", "1"}, {"COMMAND", "0"}, {"ZONENAME", "Hall"},
                   {"SOUNDFILE", "c.wav"}}) +
           Action({{"EVENTID", "4"}, {"STEPNUMBER", "2"}, {"COMMAND", "4"}, {"ZONENAME", "Hall"},
                   {"REPEATSTEP", "4"}}) +
           Action({{"EVENTID", "5"}, {"STEPNUMBER", "3"}, {"COMMAND", "5"}, {"ZONENAME", "USB Relay 1"},
                   {"SETRELAY", "True"}}) +
           Action({{"EVENTID", "6"}, {"STEPNUMBER", "4"}, {"COMMAND", "1"}, {"ZONENAME", "Hall"},
                   {"SEQUENCENAME", "Chime"}}) +
           Action({{"EVENTID", "7"}, {"STEPNUMBER", "5"}, {"COMMAND", "2"}, {"ZONENAME", "Hall"},
                   {"BARIXCOMMAND", "setio,1,1"}}) +
           Action({{"EVENTID", "8"}, {"STEPNUMBER", "6"}, {"COMMAND", "6"}, {"ZONENAME", "Hall"}}) +
           Action({{"EVENTID", "9"}, {"STEPNUMBER", "7"}, {"COMMAND", "7"}, {"ZONENAME", "Hall"}}) +
           Action({{"EVENTID", "10"}, {"STEPNUMBER", "8"}, {"COMMAND", "8"}, {"ZONENAME", "Hall"}}),
       nullptr},
  };
  // Leaves the message rows as the last operations made them; the three checks below read them
  // directly.
  RunOps(road, ops);
  // The read reply does not carry the maximum seconds, the pause or the splitting, so this is the
  // only place where their stored values 30, 1 and 0 are checked.
  EXPECT_EQ(Rows("select messagenumber,text,speed,loops,maxseconds,pauseseconds,priority,splitting,color,font "
                 "from anetdmessage"),
            (TRows{{"1", "Leave", "3", "2", "30", "1", "4", "0", "Red", "Big"}}))
      << road.name;
  // The row after the edit to option 2. The request carried color "Red", tone alarm "junk" and
  // duration "x", yet the row holds an empty color and two zeros, and no refusal came: with this
  // option those fields are not validated as they are for option 0. A single row numbered 1 shows
  // that the edit reused the row of the step.
  EXPECT_EQ(Rows("select messagenumber,text,tonealarm,color,messageoption,duration from emclockmessage"),
            (TRows{{"1", "Clear", "0", "", "2", "0"}}))
      << road.name;
  // Each value sits in the column of its own name, and "True" for the word wrap is stored as 1.
  EXPECT_EQ(Rows("select messagenumber,text,color,font,speed,inmode,outmode,pause,displaylife,wordwrap "
                 "from stechmessage"),
            (TRows{{"1", "Exit", "1", "2", "3", "4", "5", "6", "7", "1"}}))
      << road.name;
}

// The two runs are separate tests because the table counts on event ids that start from the
// beginning; a second pass on the same database would meet other ids.
TEST_F(NotificationSteps, OperationsInProcess) { StepTable(InProcess()); }
TEST_F(NotificationSteps, OperationsOverTheWeb) { StepTable(Web()); }

// A step that becomes a message step gets a message row of its own: the
// number a relay step keeps (1 for "set") is a bell's message, which stays
// as it was. A message step edited as the same kind changes its own row.
void NotificationSteps::MessageEdits(const TRoad& road) {
  // Takes message number 1 in this table, as the next two inserts do in theirs. The step below
  // holds the same number, so a server that took the relay setting for a message number would
  // overwrite these rows.
  raw_->Exec("insert into anetdmessage(messagenumber,text,speed,loops,priority,color,font) "
             "values (1,'Bell text',1,0,1,'Green','Small')");
  raw_->Exec("insert into emclockmessage(messagenumber,text,tonealarm,color,messageoption,duration) "
             "values (1,'Bell clock',0,'Green',1,0)");
  raw_->Exec("insert into stechmessage(messagenumber,text,color,font,speed,inmode,outmode,pause,displaylife,wordwrap) "
             "values (1,'Bell sign',0,0,0,0,0,0,0,0)");
  // Ties the three messages to a scheduled bell, which makes them rows that are in use by
  // something other than the step.
  raw_->Exec("insert into scheduleitem(scheduleid,scheduletime,zoneid,anetdmessageid,emclockmessageid,stechmessageid) "
             "values (1,'08:00:00',1,1,1,1)");
  // The only step in the database, so its event id is 1. It is a relay step in zone 2, with 1 as
  // its setting.
  raw_->Exec("insert into notificationevent(notificationid,stepnumber,command,zoneid,externalcommand) "
             "values (1,1,5,2,1)");
  // The letter in the first column tells which table a text came from, so a mismatch points at the
  // bell message that changed.
  const std::string bells =
      "select 'a',text from anetdmessage where messagenumber=1 union all "
      "select 'e',text from emclockmessage where messagenumber=1 union all "
      "select 's',text from stechmessage where messagenumber=1";
  const TRows bellTexts = {{"a", "Bell text"}, {"e", "Bell clock"}, {"s", "Bell sign"}};
  // One kind of message step: its command code, a valid set of fields, the attribute that carries
  // the text, and the table its rows are kept in.
  struct Case {
    const char* name;
    std::string code;
    TXmlAttrs fields;
    const char* textAttr;
    const char* table;
  };
  const Case cases[] = {
      {"ANETD", "6", kAnetd, "ANETDTEXT", "anetdmessage"},
      {"emClock", "7", kEmClock, "ECTEXT", "emclockmessage"},
      {"S-Tech", "8", kSTech, "STTEXT", "stechmessage"},
  };
  // Asks the server for the step instead of reading the table, so it also proves that the step
  // points at the right message row: were it to follow number 1, the text of the bell would come
  // back.
  auto readText = [&](const std::string& attr) {
    const std::string reply = road.send(NotifRequest("GETNOTIFICATIONACTION", {{"EVENTID", "1"}}));
    const TXmlMessage m(reply);
    return m.Child(2).AttrByName(attr);
  };
  // Each kind goes through the same three stages: make the step a relay step, turn it into a
  // message step, then edit it again as the same kind.
  for (const Case& c : cases) {
    const std::string name = std::string(road.name) + ", " + c.name;
    // From the second kind on, the step is still a message step from the round before. Stops the
    // test on failure, since the checks below mean nothing unless the step starts as a relay step.
    ASSERT_EQ(road.send(EditStep("1", "USB Relay 1", "5", {{"SETRELAY", "True"}})),
              NotifReply("EDITACTION", StatusOK()))
        << name;
    // Makes sure the clash is really set up: the step now holds 1, the number of the bell's
    // message.
    ASSERT_EQ(raw_->Scalar("select externalcommand from notificationevent where eventid=1"), "1") << name;
    // A different text for each kind, so a text left over from an earlier round cannot pass for
    // the new one.
    const std::string own = "Evacuate " + std::string(c.name);
    EXPECT_EQ(road.send(EditStep("1", "Hall", c.code, With(c.fields, c.textAttr, own))),
              NotifReply("EDITACTION", StatusOK()))
        << name;
    EXPECT_EQ(Rows(bells), bellTexts) << name << ": a bell's message changed";
    // Number 1 belongs to the bell, so the new message row gets 2 and the step must hold that
    // instead of its old relay setting.
    EXPECT_EQ(raw_->Scalar("select externalcommand from notificationevent where eventid=1"), "2") << name;
    EXPECT_EQ(readText(c.textAttr), own) << name;
    // The same kind again: its own row changes, no new one.
    EXPECT_EQ(road.send(EditStep("1", "Hall", c.code, With(c.fields, c.textAttr, "Walk"))),
              NotifReply("EDITACTION", StatusOK()))
        << name;
    EXPECT_EQ(readText(c.textAttr), "Walk") << name;
    // Two rows are the bell's message and the one of the step. A third would mean that the second
    // edit added a row instead of changing the existing one.
    EXPECT_EQ(raw_->Scalar(std::string("select count(*) from ") + c.table), "2") << name;
    EXPECT_EQ(Rows(bells), bellTexts) << name << ": a bell's message changed";
  }
  // What is left after the S-Tech round: one step, still number 1, now with code 8 in Hall. None
  // of the edits added a step or moved it.
  EXPECT_EQ(Rows("select stepnumber,command,zoneid,repeatstep from notificationevent"), (TRows{{"1", "8", "1", "0"}}))
      << road.name;
}

TEST_F(NotificationSteps, MessageStepsEditTheirOwnRowInProcess) { MessageEdits(InProcess()); }
TEST_F(NotificationSteps, MessageStepsEditTheirOwnRowOverTheWeb) { MessageEdits(Web()); }

// What a console types with blanks around it is kept bare (inner blanks
// stay); the zone and the sequence a step names are looked up as sent, so
// ones saved with blanks before are still found.
TEST_F(NotificationSteps, StoredValuesLoseSurroundingBlanks) {
  // The name is stored with its blanks, and the requests below send it the same way. If the server
  // trimmed the name it was sent and compared it exactly, this zone would not be found.
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (3,' Gym ',1)");
  raw_->Exec("insert into soundsequence(sequenceid,name) values (2,' Bells ')");
  const TRoad road = InProcess();
  const std::string gym = " Gym ";
  // Sent in this order. The first add gets event id 1, which the edit at the end relies on. Four
  // kinds of value that a console types are covered: file names, a command list, message texts,
  // and colors and fonts.
  const std::string cases[] = {
      AddStep(gym, "0", {{"SOUNDFILE", "  fire alarm.wav "}, {"SLEEPDURATION", "0"}}),
      AddStep(gym, "1", {{"SEQUENCENAME", " Bells "}}),
      AddStep(gym, "2", {{"BARIXCOMMAND", " setio,1,1  "}}),
      AddStep(gym, "6", With(With(With(kAnetd, "ANETDTEXT", "  Leave now "), "ANETDCOLOR", " Red"), "ANETDFONT", "Big ")),
      AddStep(gym, "7", With(With(kEmClock, "ECTEXT", " Fire drill  "), "ECCOLOR", "Red  ")),
      AddStep(gym, "8", With(kSTech, "STTEXT", "  Exit ")),
      AddStep(gym, "0", {{"SOUNDFILE", " all clear.wav"}, {"SLEEPDURATION", "0"}}, true),
      EditStep("1", gym, "0", {{"SOUNDFILE", " evacuate.wav  "}, {"SLEEPDURATION", "0"}}),
  };
  for (const std::string& request : cases)
    EXPECT_EQ(road.send(request), NotifReply(TRequestReader(request).CommandName(), StatusOK())) << request;
  // The first step shows the file name from the edit, so trimming applies to edits as well as
  // adds. "all clear.wav" keeps its inner blank, and sequence 2 and zone 3 are the padded rows
  // inserted above.
  EXPECT_EQ(State(), "1:0=evacuate.wav/0@3 2:1=2@3 3:2=setio,1,1@3 4:6=1@3 5:7=1@3 6:8=1@3 / 1:0=all clear.wav/0@3");
  // Text, color and font were each sent with blanks on a different side and are all stored bare.
  EXPECT_EQ(Rows("select text,color,font from anetdmessage"), (TRows{{"Leave now", "Red", "Big"}}));
  EXPECT_EQ(Rows("select text,color from emclockmessage"), (TRows{{"Fire drill", "Red"}}));
  EXPECT_EQ(Rows("select text from stechmessage"), (TRows{{"Exit"}}));
}

// A console names the notification, zone and sequence of a new step by the
// names it sees; rows an older build stored padded answer to them.
TEST_F(NotificationSteps, ANewStepFindsPaddedRowsByTheirBareNames) {
  // Reverses the situation of the test before: here the stored names are padded and the request
  // carries the bare ones.
  raw_->Exec("update notification set name=' Fire ' where notificationid=1");
  raw_->Exec("insert into zone(zoneid,zonename,enabled) values (3,' Gym ',1)");
  // The bytes c2 a0 are a no-break space in UTF-8, so trimming only the ASCII blank would not be
  // enough to match this name.
  raw_->Exec("insert into soundsequence(sequenceid,name) values (2,'Bells\xc2\xa0')");
  const TRoad road = Web();
  // All three lookups have to succeed for this one reply: the notification " Fire ", the zone "
  // Gym " and the sequence with the no-break space.
  EXPECT_EQ(road.send(AddStep("Gym", "1", {{"SEQUENCENAME", "Bells"}})), NotifReply("ADDACTION", StatusOK()));
  EXPECT_EQ(road.send(AddStep("Gym", "3", {{"SLEEPDURATION", "5"}}, true)), NotifReply("ADDACTION", StatusOK()));
  // Zone 3 and sequence 2 prove that the padded rows themselves were found, and both steps were
  // filed under notification 1.
  EXPECT_EQ(State(), "1:1=2@3 / 1:3=5@3");
  // Read back by the same names.
  EXPECT_EQ(road.send(NotifRequest("GETNOTIFICATIONACTIONCOUNT", {{"NOTIFICATIONNAME", "Fire"}, {"POSTMODE", "True"}})),
            NotifReply("GETNOTIFICATIONACTIONCOUNT", XmlElement("NOTIFICATION", {{"COUNT", "1"}})));
  // Finding a row by its bare name does not rewrite it: the zone and the sequence come back with
  // the padding they are stored with.
  EXPECT_EQ(road.send(NotifRequest("GETNOTIFICATIONACTIONS", {{"NAME", "Fire"}, {"POSTMODE", "False"}})),
            NotifReply("GETNOTIFICATIONACTIONS",
                       "<COUNT>1</COUNT>" + Action({{"EVENTID", "1"}, {"STEPNUMBER", "1"}, {"COMMAND", "1"},
                                                    {"ZONENAME", " Gym "}, {"SEQUENCENAME", "Bells\xc2\xa0"}})));
  // The notification, too, is found as "Fire" but shown as it is stored.
  EXPECT_NE(road.send(NotifRequest("GETNOTIFICATION", {{"NAME", "Fire"}})).find("NAME=\" Fire \""), std::string::npos);
}

// Two remote consoles change the steps of one notification at the same
// time; whatever the order their changes take, the steps stay 1..n.
TEST_F(NotificationSteps, TwoClientsChangingOneListLeaveItNumberedWithoutGaps) {
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  // The connection of the fixture becomes the first client. client_ is empty from here on, so the
  // rest of the test has to go through the vector.
  clients.push_back(std::move(client_));
  clients.push_back(Connect());
  // One list per thread, created before the threads start, so each writes only to its own and no
  // lock is needed.
  std::vector<std::vector<std::string>> failures(clients.size());
  // What one console does. It captures the locals of the test by reference, so the threads must be
  // joined before the test ends.
  auto work = [&](std::size_t k) {
    TFramedTestClient& c = *clients[k];
    // Each thread opens its own database connection instead of sharing raw_ with the other thread.
    TRawDb db(DatabaseFilePath());
    // Collects wrong replies instead of checking them on the spot; they are reported from the main
    // thread after the joins. The label tells which client, round and operation went wrong.
    auto ask = [&](const std::string& what, const std::string& request) {
      const std::string reply = AskFor(c, request);
      const std::string command = TRequestReader(request).CommandName();
      if (reply != NotifReply(command, StatusOK())) failures[k].push_back(what + ": " + reply);
    };
    for (int round = 0; round < kRounds; ++round) {
      // Unique for each client and round: client 0 in round 3 uses "c0r3a" and "c0r3b" as sound
      // files, so the lookup below finds its own step and no other.
      const std::string tag = "c" + std::to_string(k) + "r" + std::to_string(round);
      ask(tag + " add a", AddStep("Hall", "0", {{"SOUNDFILE", tag + "a"}, {"SLEEPDURATION", "0"}}));
      ask(tag + " add b", AddStep("Hall", "0", {{"SOUNDFILE", tag + "b"}, {"SLEEPDURATION", "0"}}));
      // The id cannot be worked out in advance, because the adds of the other client may fall in
      // between.
      const std::string id = db.Scalar("select eventid from notificationevent where soundfile='" + tag + "a'");
      // The neighbor that the step changes places with may belong to the other client, which is
      // what puts the numbering under strain. A move at either end of the list is also answered
      // with OK, so the reply does not depend on the timing.
      ask(tag + " down", ById("MOVEACTIONDOWN", id));
      ask(tag + " up", ById("MOVEACTIONUP", id));
      // Removes step a and leaves step b, so each round adds one step to the list for good and
      // forces a renumbering while the other client is busy.
      ask(tag + " delete", ById("DELETEACTION", id));
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < clients.size(); ++k) threads.emplace_back(work, k);
  for (std::thread& t : threads) t.join();
  // front() is reached only when the check fails, and then the list has at least one entry.
  for (std::size_t k = 0; k < clients.size(); ++k) EXPECT_TRUE(failures[k].empty()) << failures[k].front();
  TRows expected;
  // Two clients leave one step in each of 15 rounds, so the numbers must be 1 to 30 with no gap
  // and no duplicate.
  for (int n = 1; n <= 2 * kRounds; ++n) expected.push_back({std::to_string(n)});
  EXPECT_EQ(Rows("select stepnumber from notificationevent where notificationid=1 order by stepnumber"), expected);
  // Every file name ends in a or b, and each a was deleted by the client that added it. With the
  // 30 numbers above, this shows that the deletes hit the intended steps.
  EXPECT_EQ(raw_->Scalar("select count(*) from notificationevent where soundfile like '%a'"), "0");
}

}  // namespace
