// The DAYSCHEDULER commands that add, edit and delete single bells and bell
// series, sent as a remote console sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "audiofixtures.h"
#include "core/xmlenvelope.h"
#include "scheduling/dayschedulertestutil.h"
#include "testutil.h"

namespace {

// Replies are compared whole, so a changed code or a changed word in the warning fails these
// tests.
const std::string kScheduleNotFound = ErrorStatus(-1202, "WARNING: Day schedule not found");
const std::string kZoneNotFound = ErrorStatus(-1204, "WARNING: Zone not found");
const std::string kSequenceNotFound = ErrorStatus(-1205, "WARNING: Sound sequence not found");
const std::string kEventExists =
    ErrorStatus(-1206, "WARNING: Event already in schedule for the zone at the selected time.");
const std::string kBadInterval = ErrorStatus(-1207, "WARNING: Invalid interval must be between 1 and 720");
const std::string kItemNotFound = ErrorStatus(-1208, "WARNING: Schedule item not found");
const std::string kPlayTooLong = ErrorStatus(-1210, "WARNING: Invalid time to play sound file over 6000 seconds.");

// Every column a bell command writes, in one row per bell.
const char* const kBellColumns =
    "select scheduleid,scheduletime,zoneid,ifnull(soundfile,'<null>'),sequenceid,ifnull(playlist,'<null>'),"
    "ifnull(randomfiledir,'<null>'),anetdmessageid,soundplaysecs,ifnull(emclockmessageid,'<null>'),"
    "ifnull(stechmessageid,'<null>') from scheduleitem";

// Appends after the existing attributes and works on a copy, so the order sent is the base set
// first and the extras last. Some cases depend on the resulting number of attributes, for example
// five from AddBellParams plus one makes six.
TXmlAttrs With(TXmlAttrs attrs, const TXmlAttrs& more) {
  attrs.insert(attrs.end(), more.begin(), more.end());
  return attrs;
}

// Gives each test the same named zones, day schedules and sequences, and keeps their ids for
// building expected rows. The static builders make the attribute lists the commands take, and the
// row helpers read back what was stored.
class DaySchedulerBells : public TDaySchedulerTest {
 protected:
  void SetUp() override {
    TDaySchedulerTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so without this
    // check the lines below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    hall_ = AddZone("Hall");
    annex_ = AddZone("Annex");
    relay_ = AddZone("USB Relay 1");
    // The zone name is stored with its quotes doubled, and commands name it as Room "A". The
    // sequence below is stored with single quotes instead, so both stored forms are covered by the
    // lookups.
    quoted_ = AddZone("Room \"\"A\"\"");
    normal_ = AddDaySchedule("Normal");
    other_ = AddDaySchedule("Other");
    fanfare_ = AddSequence("Fanfare");
    quotedSequence_ = AddSequence("Say \"Hi\"");
    // The coming-bells test counts on Normal being in force both today and tomorrow.
    EveryDay(normal_);
    // Ends in a slash, so expected paths are made by appending the bare file name.
    sounds_ = gAppDir() + "sounds/";
  }

  // Builds the five basic ADDBELL attributes. SEQUENCENAME is sent even when empty, and an empty
  // one means the bell plays its own file and is stored with sequence -1.
  static TXmlAttrs AddBellParams(const std::string& time, const std::string& zone = "Hall",
                                 const std::string& file = "bell.wav", const std::string& sequence = "",
                                 const std::string& schedule = "Normal") {
    return {{"SCHEDULENAME", schedule}, {"ZONENAME", zone}, {"BELLTIME", time}, {"SOUNDFILE", file},
            {"SEQUENCENAME", sequence}};
  }
  // Builds the seven basic ADDBELLRANGE attributes. The default zone is Annex, not Hall as in the
  // other builders, so a range does not clash with bells a test has put in Hall.
  static TXmlAttrs RangeParams(const std::string& start, const std::string& end, const std::string& interval,
                               const std::string& zone = "Annex", const std::string& file = "bell.wav",
                               const std::string& sequence = "", const std::string& schedule = "Normal") {
    return {{"SCHEDULENAME", schedule}, {"ZONENAME", zone}, {"STARTTIME", start}, {"ENDTIME", end},
            {"SOUNDFILE", file},         {"SEQUENCENAME", sequence}, {"INTERVAL", interval}};
  }
  // Builds the seven basic EDITBELL attributes. Schedule, ZONENAME and BELLTIME find the bell,
  // while NEWZONENAME and NEWBELLTIME say where it goes. The file and sequence are the new values
  // and take no part in the search.
  static TXmlAttrs EditParams(const std::string& time, const std::string& newTime, const std::string& zone = "Hall",
                              const std::string& newZone = "Hall", const std::string& file = "bell.wav",
                              const std::string& sequence = "", const std::string& schedule = "Normal") {
    return {{"SCHEDULENAME", schedule}, {"ZONENAME", zone},       {"BELLTIME", time},
            {"SOUNDFILE", file},         {"SEQUENCENAME", sequence}, {"NEWZONENAME", newZone},
            {"NEWBELLTIME", newTime}};
  }
  // DELETEBELL has its own attribute names: DAYSCHEDULENAME and SCHEDULETIME stand where the other
  // bell commands use SCHEDULENAME and BELLTIME.
  static TXmlAttrs DeleteParams(const std::string& time, const std::string& zone = "Hall",
                                const std::string& schedule = "Normal") {
    return {{"DAYSCHEDULENAME", schedule}, {"SCHEDULETIME", time}, {"ZONENAME", zone}};
  }

  // Sorting by time and then zone gives a fixed order, so whole results can be compared with a
  // written list.
  TRows Bells() { return Rows(std::string(kBellColumns) + " order by scheduletime,zoneid"); }
  // Reads the zone's bells from all schedules together, and keeps duplicates, so two bells at one
  // time give two rows.
  TRows TimesOf(int zone) {
    return Rows("select scheduletime from scheduleitem where zoneid=" + std::to_string(zone) +
                " order by scheduletime");
  }
  // One stored bell as the bell commands write it; n is an id as text.
  static std::vector<std::string> Row(int schedule, const std::string& time, int zone, const std::string& file,
                                      int sequence, const std::string& playlist, const std::string& random,
                                      const std::string& anetd, const std::string& secs, const std::string& emclock,
                                      const std::string& stech) {
    // The order must match kBellColumns, since rows are compared position by position. Ids are
    // turned into text because query results come back as text.
    return {std::to_string(schedule), time, std::to_string(zone), file, std::to_string(sequence), playlist,
            random, anetd, secs, emclock, stech};
  }

  int hall_ = 0, annex_ = 0, relay_ = 0, quoted_ = 0;
  int normal_ = 0, other_ = 0, fanfare_ = 0, quotedSequence_ = 0;
  std::string sounds_;
};

// ADDBELL, ADDBELLRANGE and EDITBELL store the same thing for the same file.
TEST_F(DaySchedulerBells, BareSoundFileNamesComeFromTheSoundsFolder) {
  // Three characters or more get the sounds folder in front, fewer stay as sent. Length counts
  // characters and not bytes: the two accented letters take 4 bytes in UTF-8 and are still left
  // bare. Names that already hold a path, the special audio and command words, and files for a
  // relay zone are left without the folder too.
  struct Case {
    const char* name;
    std::string file;
    std::string zone;
    std::string stored;
  } cases[] = {
      {"bare name", "bell.wav", "Hall", sounds_ + "bell.wav"},
      {"three characters", "abc", "Hall", sounds_ + "abc"},
      {"two characters", "ab", "Hall", "ab"},
      {"two characters of more than one byte each", "\xC3\xA9\xC3\xA9", "Hall", "\xC3\xA9\xC3\xA9"},
      {"Windows path", "C:\\x\\bell.wav", "Hall", "C:\\x\\bell.wav"},
      {"folder path", "/srv/x/bell.wav", "Hall", "/srv/x/bell.wav"},
      {"live audio", "LIVEAUDIO", "Hall", "LIVEAUDIO"},
      {"Barionet commands", "BARIXCOMMAND:1,2", "Hall", "BARIXCOMMAND:1,2"},
      {"a USB relay zone plays no file", "bell.wav", "USB Relay 1", "bell.wav"},
      {"double quotes are stored doubled", "say \"hi\".wav", "Hall", sounds_ + "say \"\"hi\"\".wav"},
      {"empty", "", "Hall", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zoneId = Scalar("select zoneid from zone where zonename='" + c.zone + "'");
    // Returns all rows of the zone, so a command that stored two bells, or none, fails the
    // comparison as well as one with a wrong file.
    const auto storedFile = [&] {
      return Rows("select soundfile from scheduleitem where zoneid=" + zoneId);
    };

    db_->Exec("delete from scheduleitem");
    EXPECT_EQ(Day("ADDBELL", AddBellParams("08:00:00 AM", c.zone, c.file)), kStatusOK);
    EXPECT_EQ(storedFile(), (TRows{{c.stored}})) << "ADDBELL";

    db_->Exec("delete from scheduleitem");
    // With start and end equal the range holds exactly one bell, which makes the result comparable
    // with the single row from ADDBELL.
    EXPECT_EQ(Day("ADDBELLRANGE", RangeParams("08:00:00 AM", "08:00:00 AM", "5", c.zone, c.file)), kStatusOK);
    EXPECT_EQ(storedFile(), (TRows{{c.stored}})) << "ADDBELLRANGE";

    // EDITBELL decides by the zone the bell moves to.
    db_->Exec("delete from scheduleitem");
    // The bell starts in a zone of the other kind. For a Hall case it starts at the relay, so
    // deciding by the old zone would store plain bell.wav and miss the expected folder. For the
    // relay case it starts in Hall, where the same mistake would add the folder.
    AddItem(normal_, Item("08:00:00", c.zone == "Hall" ? relay_ : hall_, "old.wav"));
    EXPECT_EQ(Day("EDITBELL", EditParams("08:00:00 AM", "08:00:00 AM", c.zone == "Hall" ? "USB Relay 1" : "Hall",
                                         c.zone, c.file)),
              kStatusOK);
    EXPECT_EQ(storedFile(), (TRows{{c.stored}})) << "EDITBELL";
  }
}

TEST_F(DaySchedulerBells, AddBellStoresOneBell) {
  // Each row is the full stored bell. Times are stored in 24-hour form, so 01:05:00 PM becomes
  // 13:05:00 and 12:00:00 AM becomes 00:00:00, while 17:45:30 is taken as it is. A play time of
  // 6000 is the highest one accepted, and one that is empty or not a whole number, such as 12.5,
  // is stored as -1.
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::vector<std::string> row;
  } cases[] = {
      {"five attributes",
       AddBellParams("08:05:00 AM"),
       Row(normal_, "08:05:00", hall_, sounds_ + "bell.wav", -1, "", "", "-1", "-1", "0", "0")},
      {"play list, random folder and play time",
       With(AddBellParams("01:05:00 PM"),
            {{"PLAYLIST", "/l/a.m3u"}, {"RANDOMFILE", "/r"}, {"SOUNDPLAYSECS", "6000"}, {"ANETDTEXT", "x"}}),
       Row(normal_, "13:05:00", hall_, sounds_ + "bell.wav", -1, "/l/a.m3u", "/r", "-1", "6000", "0", "0")},
      {"with six attributes the sixth is no play list",
       With(AddBellParams("12:00:00 AM"), {{"SOUNDPLAYSECS", "30"}}),
       Row(normal_, "00:00:00", hall_, sounds_ + "bell.wav", -1, "", "", "-1", "30", "0", "0")},
      {"play time not a number", With(AddBellParams("17:45:30"), {{"SOUNDPLAYSECS", "12.5"}}),
       Row(normal_, "17:45:30", hall_, sounds_ + "bell.wav", -1, "", "", "-1", "-1", "0", "0")},
      {"empty play time", With(AddBellParams("12:00:00 PM"), {{"SOUNDPLAYSECS", ""}}),
       Row(normal_, "12:00:00", hall_, sounds_ + "bell.wav", -1, "", "", "-1", "-1", "0", "0")},
      {"a sequence empties the file", AddBellParams("08:05:00 AM", "Hall", "bell.wav", "Fanfare"),
       Row(normal_, "08:05:00", hall_, "", fanfare_, "", "", "-1", "-1", "0", "0")},
      {"a sequence named with double quotes, as stored",
       AddBellParams("08:05:00 AM", "Hall", "bell.wav", "Say \"Hi\""),
       Row(normal_, "08:05:00", hall_, "", quotedSequence_, "", "", "-1", "-1", "0", "0")},
      {"names with double quotes", AddBellParams("08:05:00 AM", "Room \"A\"", "/s/a.wav"),
       Row(normal_, "08:05:00", quoted_, "/s/a.wav", -1, "", "", "-1", "-1", "0", "0")},
      {"the same time in another schedule", AddBellParams("09:00:00 AM", "Hall", "/s/a.wav", "", "Other"),
       Row(other_, "09:00:00", hall_, "/s/a.wav", -1, "", "", "-1", "-1", "0", "0")},
      {"the same time for another zone", AddBellParams("09:00:00 AM", "Annex", "/s/a.wav"),
       Row(normal_, "09:00:00", annex_, "/s/a.wav", -1, "", "", "-1", "-1", "0", "0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    // A bell for Hall at 09:00 in Normal is there in each case. Two cases add a bell at 09:00 in
    // another schedule or for another zone, which shows that a clash needs schedule, zone and time
    // all the same.
    const int existing = AddItem(normal_, Item("09:00:00", hall_));
    EXPECT_EQ(Day("ADDBELL", c.params), kStatusOK);
    // Leaving out the seeded bell by its id leaves what the command added, and comparing the whole
    // list also catches a second added row.
    EXPECT_EQ(Rows(std::string(kBellColumns) + " where scheduleitemid<>" + std::to_string(existing)),
              (TRows{c.row}));
  }
}

TEST_F(DaySchedulerBells, AddBellRefusalsAddNothingAndDoNotRegenerate) {
  // This is the bell that the two "already rings" cases run into. It is stored as 09:00:00, and
  // both 09:00:00 AM and the 24-hour form must be recognised as that time.
  AddItem(normal_, Item("09:00:00", hall_));
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } cases[] = {
      {"schedule missing", AddBellParams("08:00:00 AM", "Hall", "bell.wav", "", "Nowhere"), kScheduleNotFound},
      {"zone missing", AddBellParams("08:00:00 AM", "Nowhere"), kZoneNotFound},
      {"sequence missing", AddBellParams("08:00:00 AM", "Hall", "bell.wav", "Nowhere"), kSequenceNotFound},
      {"the zone already rings then", AddBellParams("09:00:00 AM"), kEventExists},
      {"the same time in 24-hour form", AddBellParams("09:00:00"), kEventExists},
      {"play time over 6000 seconds", With(AddBellParams("08:00:00 AM"), {{"SOUNDPLAYSECS", "6001"}}), kPlayTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values have to be read before the command. The stored data shows a partial write, and
    // the generation number shows a rebuild of the bell list that a refused command must not
    // cause.
    const std::string before = State();
    const auto generation = Generation();
    EXPECT_EQ(Day("ADDBELL", c.params), c.reply);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
  }
  // The log is polled because the warning need not be written yet when the reply arrives.
  EXPECT_TRUE(WaitUntil([&] {
    return LogText().find("Invalid time to play sound file over 6000 seconds.") != std::string::npos;
  }));

  // An unreadable time gives a general command failure, not one of the numbered warnings. Refused
  // are a word, an hour of 13 together with PM, a time without seconds and an empty text.
  for (const char* time : {"soon", "13:00:00 PM", "08:00 AM", ""}) {
    SCOPED_TRACE(std::string("time \"") + time + "\"");
    const std::string before = State();
    EXPECT_TRUE(IsCommandFailure(Day("ADDBELL", AddBellParams(time))));
    EXPECT_EQ(State(), before);
  }
}

TEST_F(DaySchedulerBells, AddBellRangeAddsEveryIntervalUpToTheEndAndNotPastMidnight) {
  // Times step from the start by the interval for as long as they are not after the end and still
  // on the same day. From 21:00, 300 minutes lead to 02:00 the next day, so one bell remains. From
  // 22:00, 90 minutes give 23:30 and then 01:00, so two remain. A start after the end is accepted
  // with status OK and stores nothing.
  struct Case {
    const char* name;
    std::string start, end, interval;
    TRows times;
  } cases[] = {
      {"the end is included", "08:00:00 AM", "09:00:00 AM", "15",
       {{"08:00:00"}, {"08:15:00"}, {"08:30:00"}, {"08:45:00"}, {"09:00:00"}}},
      {"the end between two steps", "08:00:00 AM", "08:20:00 AM", "15", {{"08:00:00"}, {"08:15:00"}}},
      {"300 minutes from 9 PM pass midnight", "09:00:00 PM", "11:59:00 PM", "300", {{"21:00:00"}}},
      {"90 minutes from 10 PM", "10:00:00 PM", "11:59:00 PM", "90", {{"22:00:00"}, {"23:30:00"}}},
      {"the start's seconds are kept", "08:00:30 AM", "08:10:00 AM", "5", {{"08:00:30"}, {"08:05:30"}}},
      {"start and end the same", "07:30:00 AM", "07:30:00 AM", "1", {{"07:30:00"}}},
      {"the longest interval", "12:00:00 AM", "11:59:59 PM", "720", {{"00:00:00"}, {"12:00:00"}}},
      {"start after end adds nothing", "09:00:00 AM", "08:00:00 AM", "5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bells of the case before would otherwise count as taken times, and the whole range would be
    // refused.
    db_->Exec("delete from scheduleitem");
    EXPECT_EQ(Day("ADDBELLRANGE", RangeParams(c.start, c.end, c.interval)), kStatusOK);
    EXPECT_EQ(TimesOf(annex_), c.times);
  }
}

TEST_F(DaySchedulerBells, AddBellRangeStoresEachBellLikeAddBellWithoutALimit) {
  // From 08:00 to 08:10 in steps of 10 minutes makes two bells, enough to see that later bells get
  // the same fields as the first.
  const auto range = [&](const std::string& sequence) {
    return RangeParams("08:00:00 AM", "08:10:00 AM", "10", "Annex", "bell.wav", sequence);
  };
  // Two columns differ from what ADDBELL stores: anetdmessageid is 0 instead of -1, and
  // stechmessageid stays null instead of 0. The play time has no upper limit here, so 7000 is
  // stored although ADDBELL refuses 6001. Text that is not a number still becomes -1.
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::vector<std::string> first;  // the 08:00 bell; the 08:10 one differs only in time
  } cases[] = {
      {"seven attributes", range(""),
       Row(normal_, "08:00:00", annex_, sounds_ + "bell.wav", -1, "", "", "0", "-1", "0", "<null>")},
      {"with eight attributes the eighth is no play list", With(range(""), {{"SOUNDPLAYSECS", "7000"}}),
       Row(normal_, "08:00:00", annex_, sounds_ + "bell.wav", -1, "", "", "0", "7000", "0", "<null>")},
      {"play list and random folder",
       With(range("Fanfare"), {{"PLAYLIST", "/l/a.m3u"}, {"RANDOMFILE", "/r"}, {"SOUNDPLAYSECS", "x"}}),
       Row(normal_, "08:00:00", annex_, "", fanfare_, "/l/a.m3u", "/r", "0", "-1", "0", "<null>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    EXPECT_EQ(Day("ADDBELLRANGE", c.params), kStatusOK);
    std::vector<std::string> second = c.first;
    // Index 1 is scheduletime in kBellColumns, so a change in the column order has to be followed
    // here.
    second[1] = "08:10:00";
    EXPECT_EQ(Bells(), (TRows{c.first, second}));
  }
}

TEST_F(DaySchedulerBells, AddBellRangeRefusalsAddNothing) {
  // Sits in the middle of the 08:00 to 09:00 range used below. The cases before the last one fail
  // on another value, and the last one fails on this bell.
  AddItem(normal_, Item("08:30:00", annex_));
  // The limits are tried from just outside, with 0 and 721. The interval text must be a number as
  // a whole, so "15 " with a trailing blank is refused and not read as 15. The cases with a
  // missing name use a valid interval, so that the name is what gets refused.
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } cases[] = {
      {"interval 0", RangeParams("08:00:00 AM", "09:00:00 AM", "0"), kBadInterval},
      {"interval 721", RangeParams("08:00:00 AM", "09:00:00 AM", "721"), kBadInterval},
      {"interval not a number", RangeParams("08:00:00 AM", "09:00:00 AM", "x"), kBadInterval},
      {"interval with a blank", RangeParams("08:00:00 AM", "09:00:00 AM", "15 "), kBadInterval},
      {"interval empty", RangeParams("08:00:00 AM", "09:00:00 AM", ""), kBadInterval},
      {"interval negative", RangeParams("08:00:00 AM", "09:00:00 AM", "-15"), kBadInterval},
      {"schedule missing", RangeParams("08:00:00 AM", "09:00:00 AM", "15", "Annex", "b.wav", "", "Nowhere"),
       kScheduleNotFound},
      {"zone missing", RangeParams("08:00:00 AM", "09:00:00 AM", "15", "Nowhere"), kZoneNotFound},
      {"sequence missing", RangeParams("08:00:00 AM", "09:00:00 AM", "15", "Annex", "", "Nowhere"),
       kSequenceNotFound},
      // 08:00 and 08:15 are free, 08:30 is taken: none of the range is added.
      {"one time of the range is taken", RangeParams("08:00:00 AM", "09:00:00 AM", "15"), kEventExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    const auto generation = Generation();
    EXPECT_EQ(Day("ADDBELLRANGE", c.params), c.reply);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
  }
  // Start and end are each made unreadable in turn, since checking one of them would let the other
  // through. 24:00:00 is not a time of day. Naming the pair type on the first element lets the
  // second be written as a plain braced pair.
  for (const auto& [start, end] : {std::pair<const char*, const char*>{"soon", "09:00:00 AM"},
                                   {"08:00:00 AM", "24:00:00"}}) {
    SCOPED_TRACE(std::string(start) + " to " + end);
    const std::string before = State();
    EXPECT_TRUE(IsCommandFailure(Day("ADDBELLRANGE", RangeParams(start, end, "15"))));
    EXPECT_EQ(State(), before);
  }
}

TEST_F(DaySchedulerBells, DeleteBellRemovesOnlyThatBell) {
  // The other three bells each differ from this one in a single point: the zone, the time or the
  // schedule. A delete that ignored any of the three would take one of them along.
  const int target = AddItem(normal_, Item("08:00:00", hall_));
  AddItem(normal_, Item("08:00:00", annex_));
  AddItem(normal_, Item("09:00:00", hall_));
  AddItem(other_, Item("08:00:00", hall_));
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } refusals[] = {
      {"schedule missing", DeleteParams("08:00:00 AM", "Hall", "Nowhere"), kScheduleNotFound},
      {"zone missing", DeleteParams("08:00:00 AM", "Nowhere"), kZoneNotFound},
      {"no bell at that time", DeleteParams("08:30:00 AM"), kItemNotFound},
      {"no bell for that zone", DeleteParams("09:00:00 AM", "Annex"), kItemNotFound},
  };
  // The refusals run before the real delete, while all four bells are there. The bell for Annex at
  // 09:00 is missing although both the zone and the time occur in the table, just not together.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    const auto generation = Generation();
    EXPECT_EQ(Day("DELETEBELL", c.params), c.reply);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
  }
  const std::string before = State();
  EXPECT_TRUE(IsCommandFailure(Day("DELETEBELL", DeleteParams("8 o'clock"))));
  EXPECT_EQ(State(), before);

  EXPECT_EQ(Day("DELETEBELL", DeleteParams("08:00:00 AM")), kStatusOK);
  // The id proves that the right row went, and the count after it proves that nothing else did.
  EXPECT_EQ(Scalar("select count(*) from scheduleitem where scheduleitemid=" + std::to_string(target)), "0");
  EXPECT_EQ(Scalar("select count(*) from scheduleitem"), "3");
}

TEST_F(DaySchedulerBells, EditBellRewritesTheBellItFinds) {
  // Schedule, file, sequence, lists and play time are written anew, and values not sent are
  // cleared: the lists become empty and the play time becomes -1. The three message ids keep the
  // seeded 2, 3 and 5. A play time of 7000 is taken, since EDITBELL does not apply the 6000 second
  // limit of ADDBELL.
  struct Case {
    const char* name;
    // May carry milliseconds or a date. The search compares hour, minute and second, and the edit
    // writes the time back in plain form, so 08:00:00.250 becomes 08:00:00.
    std::string stored;  // the bell's stored time
    TXmlAttrs params;
    std::vector<std::string> row;
  } cases[] = {
      {"new time, zone, sequence, lists and play time; sign messages stay", "08:00:00",
       With(EditParams("08:00:00 AM", "02:15:00 PM", "Hall", "Annex", "new.wav", "Fanfare"),
            {{"PLAYLIST", "/l/b.m3u"}, {"RANDOMFILE", "/r2"}, {"SOUNDPLAYSECS", "7000"}}),
       Row(normal_, "14:15:00", annex_, "", fanfare_, "/l/b.m3u", "/r2", "2", "7000", "3", "5")},
      {"with seven attributes the lists are emptied", "08:00:00",
       EditParams("08:00:00 AM", "08:00:00 AM", "Hall", "Hall", "/s/new.wav"),
       Row(normal_, "08:00:00", hall_, "/s/new.wav", -1, "", "", "2", "-1", "3", "5")},
      {"a time stored with milliseconds is found by hour, minute and second", "08:00:00.250",
       EditParams("08:00:00 AM", "08:00:00 AM", "Hall", "Hall", "/s/new.wav"),
       Row(normal_, "08:00:00", hall_, "/s/new.wav", -1, "", "", "2", "-1", "3", "5")},
      {"a time stored with a date is found too", "1899-12-30 08:00:00",
       EditParams("08:00:00 AM", "09:00:00 AM", "Hall", "Hall", "/s/new.wav"),
       Row(normal_, "09:00:00", hall_, "/s/new.wav", -1, "", "", "2", "-1", "3", "5")},
      {"double quotes", "08:00:00", EditParams("08:00:00 AM", "08:00:00 AM", "Hall", "Room \"A\"", "/s/new.wav"),
       Row(normal_, "08:00:00", quoted_, "/s/new.wav", -1, "", "", "2", "-1", "3", "5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    // Filling each field beforehand makes a value that the edit forgot to clear, or cleared by
    // mistake, visible in the row.
    const int bell = AddItem(normal_, WithEveryField(Item(c.stored, hall_), "/s/old.wav"));
    EXPECT_EQ(Day("EDITBELL", c.params), kStatusOK);
    // Reading by the old id shows that the row was changed in place. Deleting and inserting again
    // would give the bell a new id, which the count below could not tell.
    EXPECT_EQ(Rows(std::string(kBellColumns) + " where scheduleitemid=" + std::to_string(bell)), (TRows{c.row}));
    EXPECT_EQ(Scalar("select count(*) from scheduleitem"), "1");
  }

  // No check at the new time: the zone may end up with two bells then.
  db_->Exec("delete from scheduleitem");
  AddItem(normal_, Item("08:00:00", hall_));
  AddItem(normal_, Item("09:00:00", hall_));
  // The same time and zone sent through ADDBELL would be refused as an existing event.
  EXPECT_EQ(Day("EDITBELL", EditParams("08:00:00 AM", "09:00:00 AM")), kStatusOK);
  EXPECT_EQ(TimesOf(hall_), (TRows{{"09:00:00"}, {"09:00:00"}}));
}

TEST_F(DaySchedulerBells, EditBellRefusalsChangeNothing) {
  // One bell in each schedule, at different times. Asking Normal for 09:00 must therefore fail
  // although Hall has a bell then, because that bell belongs to Other.
  AddItem(normal_, Item("08:00:00", hall_));
  AddItem(other_, Item("09:00:00", hall_));
  // The old zone and the new zone are looked up separately but give the same reply, so each has a
  // case of its own with the other zone valid.
  struct Case {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  } cases[] = {
      {"schedule missing", EditParams("08:00:00 AM", "10:00:00 AM", "Hall", "Hall", "b.wav", "", "Nowhere"),
       kScheduleNotFound},
      {"zone missing", EditParams("08:00:00 AM", "10:00:00 AM", "Nowhere", "Hall"), kZoneNotFound},
      {"new zone missing", EditParams("08:00:00 AM", "10:00:00 AM", "Hall", "Nowhere"), kZoneNotFound},
      {"sequence missing", EditParams("08:00:00 AM", "10:00:00 AM", "Hall", "Hall", "", "Nowhere"),
       kSequenceNotFound},
      {"no bell at that time", EditParams("08:30:00 AM", "10:00:00 AM"), kItemNotFound},
      {"the bell is in another schedule", EditParams("09:00:00 AM", "10:00:00 AM"), kItemNotFound},
      {"the bell is for another zone", EditParams("08:00:00 AM", "10:00:00 AM", "Annex", "Hall"), kItemNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    const auto generation = Generation();
    EXPECT_EQ(Day("EDITBELL", c.params), c.reply);
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
  }
  // One pair has an unreadable old time and the other an unreadable new time. In the second pair
  // the bell exists, so the failure can come from the new time alone.
  for (const auto& [time, newTime] : {std::pair<const char*, const char*>{"soon", "10:00:00 AM"},
                                      {"08:00:00 AM", "10:00:00 XM"}}) {
    SCOPED_TRACE(std::string(time) + " to " + newTime);
    const std::string before = State();
    EXPECT_TRUE(IsCommandFailure(Day("EDITBELL", EditParams(time, newTime))));
    EXPECT_EQ(State(), before);
  }
}

// A bell's own sound file that is there but cannot be played on every
// output is refused by each bell command, naming the file and why, and
// nothing is stored; a bell of a sequence does not play its file and is
// taken. Every encoding the players decode is taken.
TEST_F(DaySchedulerBells, UnplayableSoundFilesAreRefusedWhenSaved) {
  // Gives the two EDITBELL cases a bell to find. Without it they would be refused as not found
  // before the file mattered.
  AddItem(normal_, Item("08:00:00", hall_));
  // Format 2 with 4 bits per sample is the WAV that must be refused, and both numbers appear in
  // the expected warning.
  TWavLayout adpcm;
  adpcm.formatTag = 2;
  adpcm.bits = 4;
  adpcm.dataBytes = 400;
  TWavLayout floats;
  floats.formatTag = kWaveFormatIEEEFloat;
  floats.bits = 32;
  floats.dataBytes = 800;
  TWavLayout alaw;
  alaw.formatTag = kWaveFormatALaw;
  alaw.channels = 1;
  alaw.bits = 8;
  alaw.dataBytes = 800;
  // The files must be in the sounds folder before the commands run. A file that is not there is
  // accepted, so a missing fixture would turn an expected refusal into an OK.
  WriteFixture(sounds_, "adpcm.wav", MakeWav(adpcm));
  WriteFixture(sounds_, "float.wav", MakeWav(floats));
  WriteFixture(sounds_, "alaw.wav", MakeWav(alaw));
  WriteFixture(sounds_, "quiet.wav", QuietRecordingWav(8000, 2));
  WriteFixture(sounds_, "bell.ogg", OtherSoundFile("OggS"));
  WriteFixture(sounds_, "bell.flac", OtherSoundFile("fLaC"));
  // The length 8 is needed because the text contains zero bytes. Built from the bare literal, the
  // string would end after FORM.
  WriteFixture(sounds_, "bell.aiff", OtherSoundFile(std::string("FORM\0\0\x3E\x8C", 8) + "AIFFCOMM"));
  // Content decides and not the extension: these bytes are refused in spite of the mp3 name, just
  // as the empty file is in spite of its wav name.
  WriteFixture(sounds_, "noise.mp3", std::string(20000, '\xA7'));
  WriteFixture(sounds_, "empty.wav", "");
  WriteFixture(sounds_, "bell.rf64", AsRf64(QuietRecordingWav(8000, 1)));
  const std::string refused = ErrorStatus(-1211, "WARNING: Sound file " + sounds_ +
                                                     "adpcm.wav cannot be played: unsupported WAV format 2 with 4 "
                                                     "bits per sample");
  // Ogg, FLAC, AIFF, junk and empty files share one reason, so just the name changes. The warning
  // gives the full path, although the command sent a bare name.
  const auto noSound = [&](const std::string& name) {
    return ErrorStatus(-1211, "WARNING: Sound file " + sounds_ + name + " cannot be played: not a WAV or MP3 file");
  };
  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  } cases[] = {
      {"add", "ADDBELL", AddBellParams("09:00:00 AM", "Hall", "adpcm.wav"), refused},
      {"add range", "ADDBELLRANGE", RangeParams("09:00:00 AM", "10:00:00 AM", "30", "Annex", "adpcm.wav"), refused},
      {"edit", "EDITBELL", EditParams("08:00:00 AM", "08:00:00 AM", "Hall", "Hall", "adpcm.wav"), refused},
      {"32-bit float", "ADDBELL", AddBellParams("09:00:00 AM", "Hall", "float.wav"), kStatusOK},
      {"A-law", "ADDBELL", AddBellParams("09:10:00 AM", "Hall", "alaw.wav"), kStatusOK},
      {"a quiet recording", "ADDBELL", AddBellParams("09:20:00 AM", "Hall", "quiet.wav"), kStatusOK},
      {"a file not there yet", "ADDBELL", AddBellParams("09:30:00 AM", "Hall", "later.wav"), kStatusOK},
      {"an RF64 file", "ADDBELL", AddBellParams("09:50:00 AM", "Hall", "bell.rf64"), kStatusOK},
      {"Ogg", "ADDBELL", AddBellParams("10:00:00 AM", "Hall", "bell.ogg"), noSound("bell.ogg")},
      {"FLAC", "EDITBELL", EditParams("08:00:00 AM", "08:00:00 AM", "Hall", "Hall", "bell.flac"), noSound("bell.flac")},
      {"AIFF", "ADDBELL", AddBellParams("10:00:00 AM", "Hall", "bell.aiff"), noSound("bell.aiff")},
      {"junk bytes", "ADDBELLRANGE", RangeParams("10:00:00 AM", "11:00:00 AM", "30", "Annex", "noise.mp3"),
       noSound("noise.mp3")},
      {"0 bytes", "ADDBELL", AddBellParams("10:00:00 AM", "Hall", "empty.wav"), noSound("empty.wav")},
      {"of a sequence", "ADDBELL", AddBellParams("09:40:00 AM", "Hall", "adpcm.wav", "Fanfare"), kStatusOK},
  };
  // The table is not emptied between cases. Accepted bells therefore use different times, from
  // 09:00 to 09:50, while refused ones can share 10:00 because they leave nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    EXPECT_EQ(Day(c.command, c.params), c.reply);
    if (c.reply != kStatusOK) {
      EXPECT_EQ(State(), before);
    }
  }
  // The seeded bell and the six accepted cases make 7. The refused edits leave the seeded bell
  // where it is.
  EXPECT_EQ(Rows("select count(*) from scheduleitem"), TRows({{"7"}}));
}

// The coming bells follow every change at once.
TEST_F(DaySchedulerBells, NextBellMovesAfterEachBellCommand) {
  AddItem(normal_, Item("11:00:00", hall_));
  // AddItem puts the row in place without a command, so the list has to be built once by hand.
  // From here on the commands must do it themselves.
  scheduler_->GenerateBellSchedule();
  ASSERT_EQ(NextBellText(), Show(Today(11, 0)));

  // The steps build on each other. The range adds 08:00, 08:15 and 08:30 for Annex, the edit moves
  // 08:00 to 10:30, and the two deletes take 08:15 and 08:30 away, so the next bell goes from
  // 08:00 to 08:15, 08:30 and back to 09:00. This needs the fixture's present time to be before
  // 08:00.
  struct Step {
    const char* command;
    TXmlAttrs params;
    TClock::time_point next;
  } steps[] = {
      {"ADDBELL", AddBellParams("09:00:00 AM"), Today(9, 0)},
      {"ADDBELLRANGE", RangeParams("08:00:00 AM", "08:30:00 AM", "15"), Today(8, 0)},
      {"EDITBELL", EditParams("08:00:00 AM", "10:30:00 AM", "Annex", "Annex"), Today(8, 15)},
      {"DELETEBELL", DeleteParams("08:15:00 AM", "Annex"), Today(8, 30)},
      {"DELETEBELL", DeleteParams("08:30:00 AM", "Annex"), Today(9, 0)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    // Stops the test at the first failed command, because the later steps would search for bells
    // that were never made or moved.
    ASSERT_EQ(Day(s.command, s.params), kStatusOK);
    EXPECT_EQ(NextBellText(), Show(s.next));
  }
  // Today rings 09:00, 10:30 and 11:00; tomorrow the same again.
  std::vector<std::string> coming;
  // Comparing as text makes a failure print readable times.
  for (const auto& e : Coming()) coming.push_back(Show(e.belltime));
  EXPECT_EQ(coming, (std::vector<std::string>{Show(Today(9, 0)), Show(Today(10, 30)), Show(Today(11, 0)),
                                              Show(Tomorrow(9, 0)), Show(Tomorrow(10, 30)),
                                              Show(Tomorrow(11, 0))}));
}

TEST_F(DaySchedulerBells, BellCommandsWithoutParametersOrWithAFailedWriteChangeNothing) {
  AddItem(normal_, Item("08:00:00", hall_));
  ExpectFailsWithoutParameters({"ADDBELL", "ADDBELLRANGE", "EDITBELL", "DELETEBELL"});
  // Each entry names the write that is made to fail and the command that attempts it. In the
  // range, 08:30 and 09:00 are written before 09:30 fails, so those two must be taken back for the
  // table to be unchanged.
  const std::vector<TRefusedWrite> cases = {
      {"add", "BEFORE INSERT ON scheduleitem", "ADDBELL", AddBellParams("09:00:00 AM")},
      {"range: the third bell fails", "BEFORE INSERT ON scheduleitem WHEN NEW.scheduletime='09:30:00'",
       "ADDBELLRANGE", RangeParams("08:30:00 AM", "10:00:00 AM", "30")},
      {"edit", "BEFORE UPDATE ON scheduleitem", "EDITBELL", EditParams("08:00:00 AM", "10:00:00 AM")},
      {"delete", "BEFORE DELETE ON scheduleitem", "DELETEBELL", DeleteParams("08:00:00 AM")},
  };
  ExpectRefusedWritesChangeNothing(cases);
}

// A console may send what a window would have trimmed. New names and a bell's
// own texts are stored without the blanks around them, and a new name that is
// taken once trimmed is refused; names of stored rows are looked up as stored,
// so a schedule saved with blanks before can still be renamed.
TEST_F(DaySchedulerBells, NewNamesAndBellTextsAreStoredWithoutSurroundingBlanks) {
  // The two warnings differ in code and text: adding a schedule reports the first, while renaming
  // and duplicating report the second.
  const std::string exists = ErrorStatus(-1201, "WARNING: Day schedule with the name already exists");
  const std::string newExists = ErrorStatus(-1203, "WARNING: Day schedule with the new name already exists");
  // Sorting by id keeps the order of creation. A new or copied schedule appears last, and a
  // renamed one keeps its place, so a rename done by adding a new row after another would be
  // noticed.
  const std::string names = "select schedulename from dayschedule order by dayscheduleid";
  // The bell seeded at 07:00 is left out of the bell rows unless edited.
  const std::string bells = std::string(kBellColumns) + " where scheduletime<>'07:00:00' order by scheduletime";
  // Blanks and a tab, before and after the text, so trimming on one side or of spaces alone would
  // fail.
  const TXmlAttrs spacedLists = {{"PLAYLIST", " /l/a.m3u\t"}, {"RANDOMFILE", "  /r "}};
  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    std::string sql;  // empty: a refusal, nothing may change
    TRows rows;
  } cases[] = {
      {"new schedule", "ADDDAYSCHEDULE", {{"ZONENAME", "  Assembly\t"}}, kStatusOK, names,
       {{"Normal"}, {"Other"}, {" Spaced "}, {"Assembly"}}},
      {"new schedule taken once trimmed", "ADDDAYSCHEDULE", {{"ZONENAME", " Normal "}}, exists, "", {}},
      {"rename of a schedule stored with blanks", "RENAMEDAYSCHEDULE",
       {{"OLDNAME", " Spaced "}, {"NEWNAME", "  Late  "}}, kStatusOK, names, {{"Normal"}, {"Other"}, {"Late"}}},
      {"rename onto a name taken once trimmed", "RENAMEDAYSCHEDULE", {{"OLDNAME", "Other"}, {"NEWNAME", " Normal "}},
       newExists, "", {}},
      {"duplicate", "DUPLICATEDAYSCHEDULE", {{"OLDNAME", "Normal"}, {"NEWNAME", " Copy "}}, kStatusOK, names,
       {{"Normal"}, {"Other"}, {" Spaced "}, {"Copy"}}},
      {"duplicate onto a name taken once trimmed", "DUPLICATEDAYSCHEDULE",
       {{"OLDNAME", "Other"}, {"NEWNAME", "Normal\t"}}, newExists, "", {}},
      {"bell", "ADDBELL", With(AddBellParams("08:05:00 AM", "Hall", "  bell.wav "), spacedLists), kStatusOK, bells,
       {Row(normal_, "08:05:00", hall_, sounds_ + "bell.wav", -1, "/l/a.m3u", "/r", "-1", "-1", "0", "0")}},
      {"bell range", "ADDBELLRANGE",
       With(RangeParams("08:00:00 AM", "08:00:00 AM", "5", "Annex", " /s/a.wav "), spacedLists), kStatusOK, bells,
       {Row(normal_, "08:00:00", annex_, "/s/a.wav", -1, "/l/a.m3u", "/r", "0", "-1", "0", "<null>")}},
      {"edited bell", "EDITBELL",
       With(EditParams("07:00:00 AM", "07:30:00 AM", "Hall", "Hall", "\tnew.wav  "), spacedLists), kStatusOK,
       bells, {Row(normal_, "07:30:00", hall_, sounds_ + "new.wav", -1, "/l/a.m3u", "/r", "2", "-1", "3", "5")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    // Removes what an earlier case added but keeps Normal and Other, whose ids are used in the
    // expected rows. The schedule with blanks is then made again, because the rename case changes
    // it.
    db_->Exec("delete from dayschedule where dayscheduleid>" + std::to_string(other_));
    AddDaySchedule(" Spaced ");
    AddItem(normal_, WithEveryField(Item("07:00:00", hall_), "/s/old.wav"));
    const std::string before = State();
    EXPECT_EQ(Day(c.command, c.params), c.reply);
    // A refusal has no rows to show, so the whole state is compared with the one taken after
    // seeding.
    if (c.sql.empty())
      EXPECT_EQ(State(), before);
    else
      EXPECT_EQ(Rows(c.sql), c.rows);
  }
}

}  // namespace

// A console names a bell's schedule, zone and sequence by the names it sees;
// rows an older build stored padded answer to them.
TEST_F(DaySchedulerBells, BellCommandsFindPaddedRowsByTheirBareNames) {
  // The padding differs for each kind of name: plain blanks, a tab, and a no-break space, which is
  // the two bytes C2 A0 in UTF-8. Trimming that knows ASCII blanks alone would miss the last one.
  const int late = AddDaySchedule(" Late ");
  const int yard = AddZone("\tYard ");
  const int chimes = AddSequence("Chimes\xc2\xa0");
  EXPECT_EQ(Day("ADDBELL", AddBellParams("08:05:00 AM", "Yard", "bell.wav", "Chimes", "Late")), kStatusOK);
  EXPECT_EQ(Day("ADDBELLRANGE", RangeParams("09:00:00 AM", "09:00:00 AM", "5", "Yard", "/s/a.wav", "", "Late")),
            kStatusOK);
  // The rows hold the ids of the padded entries, which shows that the bare names led to those
  // rows. The first bell has a sequence, so its file is empty, and the second comes from a range,
  // hence 0 and null in the message columns.
  EXPECT_EQ(Bells(), (TRows{Row(late, "08:05:00", yard, "", chimes, "", "", "-1", "-1", "0", "0"),
                            Row(late, "09:00:00", yard, "/s/a.wav", -1, "", "", "0", "-1", "0", "<null>")}));
  EXPECT_EQ(Day("DELETEBELL", DeleteParams("08:05:00 AM", "Yard", "Late")), kStatusOK);
  // The delete has to find the same padded schedule and zone, and must leave the 09:00 bell of
  // that zone alone.
  EXPECT_EQ(TimesOf(yard), (TRows{{"09:00:00"}}));
}
