/*
 * Sends sound sequence commands to the web app server and checks both the reply text and the rows
 * left in the database. Tests seed soundsequence, sound and scheduleitem with direct SQL through
 * the fixture, so the command under test is not also what prepares its data. Run then sends the
 * command, and the reply is compared as a whole string or, for handler failures, by its opening.
 * Refusals are checked by taking State before and after the command, and the two must be
 * identical. In table-driven tests an empty expected value marks a refusal, and Clear empties the
 * three tables before a case that needs fresh rows.
 */
#include "scheduling/soundsequencefunctions.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "core/globals.h"
#include "scheduling/schedcommandtestutil.h"

namespace {

using TRows = std::vector<std::vector<std::string>>;

const std::string kSequencesObject = "SOUNDSEQUENCES";

// Single quotes doubled for a literal in the fixture's own SQL.
std::string Lit(const std::string& text) {
  std::string out = "'";
  // Both arms have to be std::string for the conditional to have one type. A text such as it's
  // comes out as 'it''s', outer quotes included.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Replies are compared as whole strings, so the order of the attributes here is part of what the
// tests demand. The name is handed over raw and any escaping is left to XmlElement.
std::string SequenceItem(int id, const std::string& name) {
  return XmlElement("SOUNDSEQUENCE", {{"SEQUENCEID", std::to_string(id)}, {"SCHEDULENAME", name}});
}

// A sound is expected under the same element name as a sequence, SOUNDSEQUENCE; only the
// attributes tell the two apart.
std::string SoundItem(int soundId, int sequenceId, const std::string& file, int delay) {
  return XmlElement("SOUNDSEQUENCE", {{"SOUNDID", std::to_string(soundId)},
                                      {"SEQUENCEID", std::to_string(sequenceId)},
                                      {"SOUNDFILE", file},
                                      {"TIMEDELAY", std::to_string(delay)}});
}

// A list reply is expected to open with this element, followed by the items, so an empty list is
// just a count of 0.
std::string Count(int n) { return "<COUNT>" + std::to_string(n) + "</COUNT>"; }

// Expected when a command names a sequence that is not stored; DUPLICATESEQUENCE is the exception
// and answers with a code and text of its own.
const std::string kSequencesNotFound = ErrorStatus(-1602, "WARNING: Sound sequence not found");
// The same code, -1601, is also expected with another text when a new name is blank, so the number
// alone does not identify the cause.
const std::string kSequenceExists = ErrorStatus(-1601, "WARNING: Sequence with the name already exists");
// ADDSOUND and EDITSOUND answer this when the delay is already taken. DELETESOUND uses the same
// -1603 for a sound that is not found, so tests compare the message as well as the code.
const std::string kSoundExists = ErrorStatus(-1603, "WARNING: Sound already exists");

// The status the web app server answers when a handler fails.
bool IsCommandFailure(const std::string& reply) {
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test. The message text after the prefix is left open, so callers print the reply when
  // the check fails.
  return reply.rfind(R"(<STATUS OSTATUS="E" CODE="-3002" MESSAGE=")", 0) == 0;
}

// Fixture for the sequence commands. Its helpers write and read the tables directly through db_,
// while Run goes through the server, so what a command did is judged independently of the commands
// themselves.
class SoundSequenceCommands : public TScheduleCommandTest {
 protected:
  // Leaving params out sends an empty attribute set, which is not the same as passing
  // std::nullopt. The tests use the latter for a request that carries no parameters at all.
  std::string Run(const std::string& command, const std::optional<TXmlAttrs>& params = TXmlAttrs{}) {
    return Send(kSequencesObject, command, params);
  }

  // storedName is written as the table holds it: as it was sent.
  int Sequence(const std::string& storedName) {
    // Inserts without the checks ADDSEQUENCE makes, so a test can store names the command would
    // trim or refuse. Reading the id back with max() relies on the new row having the highest id,
    // so nothing else may insert at the same time.
    db_->Exec("insert into soundsequence(name) values (" + Lit(storedName) + ")");
    return std::stoi(db_->Scalar("select max(sequenceid) from soundsequence"));
  }
  // Nothing here checks that the sequence exists or that the delay is free, which lets a test
  // store a sound belonging to no sequence. The id is read back the same way as in Sequence.
  int Sound(int sequenceId, const std::string& file, int delay) {
    db_->Exec("insert into sound(sequenceid,soundfile,timedelay) values (" + std::to_string(sequenceId) + "," +
              Lit(file) + "," + std::to_string(delay) + ")");
    return std::stoi(db_->Scalar("select max(soundid) from sound"));
  }
  // Ordered by id, so rows appear in the order they were inserted, whatever order the commands
  // answer in.
  TRows Sequences() { return db_->Rows("select sequenceid,name from soundsequence order by sequenceid"); }
  TRows Sounds() { return db_->Rows("select sequenceid,soundfile,timedelay from sound order by soundid"); }
  // Only the columns that tell which sound a bell plays are read. A bell on a sequence shows its
  // id and an empty file, one on a file shows sequence -1.
  TRows Bells() {
    return db_->Rows("select scheduletime,sequenceid,soundfile from scheduleitem order by scheduleitemid");
  }
  // Every row a sequence command may touch, to show that a refusal changed
  // nothing.
  std::string State() {
    // Each row becomes one line: the table name, then every column value after a bar. Because all
    // columns are read, a change of ids or of a column that no other helper selects also shows up
    // as a difference. Zones and day schedules are not covered.
    std::string s;
    for (const char* t : {"soundsequence", "sound", "scheduleitem"})
      for (const auto& row : db_->Rows(std::string("select * from ") + t + " order by rowid")) {
        s += t;
        for (const auto& v : row) s += "|" + v;
        s += "\n";
      }
    return s;
  }
  // Leaves zone and dayschedule alone. A test that creates those for each case has to delete them
  // itself, while one that creates them once can go on using their ids after a Clear.
  void Clear() { db_->Exec("delete from sound; delete from soundsequence; delete from scheduleitem"); }

  // Sets an empty file next to the sequence id, so the bell refers to its sound through the
  // sequence alone.
  static TItem SequenceBell(const std::string& time, int zone, int sequenceId) {
    TItem it;
    it.time = time;
    it.zone = zone;
    it.soundfile = "";
    it.sequenceid = sequenceId;
    return it;
  }
  // The sequence id keeps the default of TItem, which reads back from the table as -1 in the
  // delete test.
  static TItem FileBell(const std::string& time, int zone, const std::string& file) {
    TItem it;
    it.time = time;
    it.zone = zone;
    it.soundfile = file;
    return it;
  }

  // No separator is added after gAppDir(), so its result has to end with one for the path to be
  // right.
  static std::string InSounds(const std::string& name) { return gAppDir() + "sounds/" + name; }
};

TEST_F(SoundSequenceCommands, ListSequencesAnswersEveryNameInOrder) {
  // An empty table is an ordinary answer with a count of 0, not an error status.
  EXPECT_EQ(Run("LISTSEQUENCES"), Count(0));

  // Inserted out of alphabetical order on purpose: by id the list would be Zulu, Alpha, Bell "B",
  // whereas the reply must be Alpha, Bell "B", Zulu.
  const int zulu = Sequence("Zulu");
  const int alpha = Sequence("Alpha");
  const int quoted = Sequence(R"(Bell "B")");
  EXPECT_EQ(Run("LISTSEQUENCES"), Count(3) + SequenceItem(alpha, "Alpha") + SequenceItem(quoted, R"(Bell "B")") +
                                      SequenceItem(zulu, "Zulu"));
}

TEST_F(SoundSequenceCommands, GetSequenceAnswersTheSoundsByDelay) {
  const int chime = Sequence("Chime");
  const int empty = Sequence("Empty");
  const int quoted = Sequence(R"(Bell "B")");
  // The delays go in as 30, 0, 5, so the expected order 0, 5, 30 differs from the order of the
  // ids, and a reply sorted by sound id would fail.
  const int s30 = Sound(chime, "/srv/sounds/c.wav", 30);
  const int s0 = Sound(chime, "/srv/sounds/a.wav", 0);
  const int s5 = Sound(chime, "/srv/sounds/b.wav", 5);
  const int q1 = Sound(quoted, R"(/srv/sounds/say "hi".wav)", 2);
  // The id lies well past the three sequences made above, so this sound belongs to none of them
  // and must not be counted or listed in any reply.
  Sound(empty + 100, "/srv/sounds/orphan.wav", 1);

  struct Case {
    const char* name;
    std::string sequence;
    std::string reply;
  } cases[] = {
      {"sounds ordered by delay", "Chime",
       Count(3) + SoundItem(s0, chime, "/srv/sounds/a.wav", 0) + SoundItem(s5, chime, "/srv/sounds/b.wav", 5) +
           SoundItem(s30, chime, "/srv/sounds/c.wav", 30)},
      {"sequence without sounds", "Empty", Count(0)},
      {"quote in the name", R"(Bell "B")", Count(1) + SoundItem(q1, quoted, R"(/srv/sounds/say "hi".wav)", 2)},
      {"no such sequence", "Nope", kSequencesNotFound},
      {"names compare exactly", "chime", kSequencesNotFound},
  };
  // GETSEQUENCE is expected only to read, so the cases share one set of rows and no Clear is
  // needed between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("GETSEQUENCE", TXmlAttrs{{"SEQUENCENAME", c.sequence}}), c.reply);
  }
}

TEST_F(SoundSequenceCommands, AddSequenceInsertsOrRefusesATakenName) {
  // An empty added list means the command must be refused. The cases fix that names are compared
  // with case, so chime is free although Chime is stored, and that quotes neither hide a match nor
  // alter what is stored.
  struct Case {
    const char* name;
    std::string sequence;
    std::string reply;
    TRows added;  // names after the seeded ones
  } cases[] = {
      {"new name", "Fire Drill", kStatusOK, {{"Fire Drill"}}},
      {"name exists", "Chime", kSequenceExists, {}},
      {"names compare exactly", "chime", kStatusOK, {{"chime"}}},
      {"double quotes are stored as sent", R"(Say "Hi")", kStatusOK, {{R"(Say "Hi")"}}},
      {"a quoted name already stored is found", R"(Bell "B")", kSequenceExists, {}},
      {"SQL text in a name is only a name", "x'); delete from sound;--", kStatusOK, {{"x'); delete from sound;--"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted cases add a row, so the tables are rebuilt each time; otherwise names from earlier
    // cases would show up in the expected list.
    Clear();
    Sound(Sequence("Chime"), "/srv/a.wav", 0);
    Sequence(R"(Bell "B")");
    const std::string before = State();
    EXPECT_EQ(Run("ADDSEQUENCE", TXmlAttrs{{"SEQUENCENAME", c.sequence}}), c.reply);
    if (c.added.empty()) {
      EXPECT_EQ(State(), before);
      continue;
    }
    // The rows are read by ascending id, so the two seeded names come first and the added one
    // last.
    TRows names{{"Chime"}, {R"(Bell "B")"}};
    names.insert(names.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(db_->Rows("select name from soundsequence order by sequenceid"), names);
    // The seeded sound must survive each accepted name. For the name that contains a delete
    // statement, this shows that the text was stored and not run.
    EXPECT_EQ(Sounds().size(), 1u);
  }
}

TEST_F(SoundSequenceCommands, RenameSequenceKeepsItsSoundsAndBellsOrRefuses) {
  // An empty chimeAfter marks a refusal. Renaming Chime to Chime is expected to succeed, so the
  // check for a taken name has to leave out the sequence being renamed.
  struct Case {
    const char* name;
    std::string oldName, newName;
    std::string reply;
    std::string chimeAfter;  // stored name of the first sequence afterwards
  } cases[] = {
      {"renamed", "Chime", "Westminster", kStatusOK, "Westminster"},
      {"to its own name", "Chime", "Chime", kStatusOK, "Chime"},
      {"quotes stored as sent", "Chime", R"(Say "Hi")", kStatusOK, R"(Say "Hi")"},
      {"no such sequence", "Nope", "Westminster", kSequencesNotFound, ""},
      {"new name belongs to another sequence", "Chime", "Tone", kSequenceExists, ""},
      {"new name of another sequence, with quotes", "Chime", R"(Bell "B")", kSequenceExists, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // Made anew for each case because the loop deletes both tables at its end; the ids must
    // therefore be taken here and not before the loop.
    const int zone = AddZone("Hall");
    const int sched = AddDaySchedule("Normal");
    const int chime = Sequence("Chime");
    Sequence("Tone");
    Sequence(R"(Bell "B")");
    Sound(chime, "/srv/a.wav", 0);
    AddItem(sched, SequenceBell("08:00:00", zone, chime));
    const std::string before = State();
    // Sounds and bells refer to the sequence by id and not by name, so a rename has to leave both
    // lists exactly as they are.
    const TRows sounds = Sounds();
    const TRows bells = Bells();

    EXPECT_EQ(Run("RENAMESEQUENCE", TXmlAttrs{{"OLDNAME", c.oldName}, {"NEWNAME", c.newName}}), c.reply);
    if (c.chimeAfter.empty()) {
      EXPECT_EQ(State(), before);
    } else {
      EXPECT_EQ(db_->Scalar("select name from soundsequence where sequenceid=" + std::to_string(chime)), c.chimeAfter);
      // Three sequences were seeded, and a rename that inserted a new row instead of changing the
      // old one would give 4.
      EXPECT_EQ(db_->Scalar("select count(*) from soundsequence"), "3");
      EXPECT_EQ(Sounds(), sounds);
      EXPECT_EQ(Bells(), bells);
    }
    // Clear does not touch these two tables, and without this the next case would add a second
    // Hall and a second Normal.
    db_->Exec("delete from zone; delete from dayschedule");
  }
}

TEST_F(SoundSequenceCommands, DeleteSequenceTakesItsSoundsAndBellsAndTheNextBellMoves) {
  const int zone = AddZone("Hall");
  const int sched = AddDaySchedule("Normal");
  EveryDay(sched);
  const int chime = Sequence("Chime");
  const int tone = Sequence("Tone");
  Sound(chime, "/srv/a.wav", 0);
  Sound(chime, "/srv/b.wav", 4);
  Sound(tone, "/srv/t.wav", 0);
  // Two of the four bells use Chime, at 08:00 and 11:00. The others, one on another sequence and
  // one on a plain file, are there to show that only bells of the deleted sequence go.
  AddItem(sched, SequenceBell("08:00:00", zone, chime));
  AddItem(sched, SequenceBell("09:00:00", zone, tone));
  AddItem(sched, FileBell("10:00:00", zone, "/srv/bell.wav"));
  AddItem(sched, SequenceBell("11:00:00", zone, chime));
  // The bells above were written straight to the database, so the schedule is generated here to
  // take them in before the first next bell is checked.
  scheduler_->GenerateBellSchedule();
  ASSERT_EQ(NextBell(), At(Ymd(2024, 3, 25), 8, 0, 0));

  // Taken before the refused delete as well as the accepted one: a refusal must leave the
  // generation as it was, while the real delete must raise it.
  const std::uint64_t generation = Generation();
  const std::string before = State();
  // The name of the sequence travels in the parameter DAYSCHEDULENAME for this command, unlike the
  // SEQUENCENAME used by others.
  EXPECT_EQ(Run("DELETESEQUENCE", TXmlAttrs{{"DAYSCHEDULENAME", "Nope"}}), kSequencesNotFound);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(Generation(), generation);

  EXPECT_EQ(Run("DELETESEQUENCE", TXmlAttrs{{"DAYSCHEDULENAME", "Chime"}}), kStatusOK);
  EXPECT_EQ(Sequences(), (TRows{{std::to_string(tone), "Tone"}}));
  EXPECT_EQ(Sounds(), (TRows{{std::to_string(tone), "/srv/t.wav", "0"}}));
  EXPECT_EQ(Bells(), (TRows{{"09:00:00", std::to_string(tone), ""}, {"10:00:00", "-1", "/srv/bell.wav"}}));
  // No GenerateBellSchedule call is made after the command, so the new generation and the move of
  // the next bell from 08:00 to 09:00 have to come from the delete itself.
  EXPECT_GT(Generation(), generation);
  EXPECT_EQ(NextBell(), At(Ymd(2024, 3, 25), 9, 0, 0));
  for (const auto& e : Coming()) EXPECT_NE(e.sequenceid, chime) << Show(e.belltime);
}

TEST_F(SoundSequenceCommands, DuplicateSequenceCopiesTheSoundsOrLeavesNothingBehind) {
  // These two statuses belong to duplication. The text for a taken name equals that of
  // ADDSEQUENCE, but the code is -1611 and not -1601.
  const std::string newExists = ErrorStatus(-1611, "WARNING: Sequence with the name already exists");
  const std::string oldMissing = ErrorStatus(-1202, "WARNING: Old sequence not found");
  // The last case has both faults at once and expects the answer for the taken name, which fixes
  // the order of the checks: new name first, old name second. Duplicating an empty sequence is
  // valid and yields a sequence with no sounds.
  struct Case {
    const char* name;
    std::string oldName, newName;
    std::string reply;
    std::string newStored;  // empty: nothing may change
    TRows copied;           // file and delay of the new sequence's sounds
  } cases[] = {
      {"sounds copied", "Chime", "Chime 2", kStatusOK, "Chime 2", {{"/srv/a.wav", "0"}, {"/srv/b.wav", "4"}}},
      {"an empty sequence", "Empty", "Empty 2", kStatusOK, "Empty 2", {}},
      {"quotes in both names", R"(Bell "B")", R"(Bell "C")", kStatusOK, R"(Bell "C")", {{"/srv/q.wav", "1"}}},
      {"new name taken", "Chime", "Empty", newExists, "", {}},
      {"same name twice", "Chime", "Chime", newExists, "", {}},
      {"old name missing", "Nope", "Chime 2", oldMissing, "", {}},
      {"new name taken and old missing", "Nope", "Empty", newExists, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const int chime = Sequence("Chime");
    Sequence("Empty");
    const int quoted = Sequence(R"(Bell "B")");
    // The sound of the quoted sequence sits between the two of Chime, so a copy that took
    // neighbouring rows rather than rows of the right sequence would be noticed.
    Sound(chime, "/srv/a.wav", 0);
    Sound(quoted, "/srv/q.wav", 1);
    Sound(chime, "/srv/b.wav", 4);
    const std::string before = State();
    const TRows sounds = Sounds();

    EXPECT_EQ(Run("DUPLICATESEQUENCE", TXmlAttrs{{"OLDNAME", c.oldName}, {"NEWNAME", c.newName}}), c.reply);
    if (c.newStored.empty()) {
      EXPECT_EQ(State(), before);
      continue;
    }
    const std::string newId = db_->Scalar("select sequenceid from soundsequence where name=" + Lit(c.newStored));
    // This stops the test when the copy is missing, because newId is joined unquoted into the
    // queries that follow and has to be a number there.
    ASSERT_NE(newId, "<none>");
    EXPECT_EQ(db_->Scalar("select count(*) from soundsequence"), "4");
    EXPECT_EQ(db_->Rows("select soundfile,timedelay from sound where sequenceid=" + newId + " order by timedelay"),
              c.copied);
    // Leaving out the new sequence must give back the full list taken before the command: the
    // originals are neither moved nor changed, and no copy has landed under a third sequence.
    EXPECT_EQ(
        db_->Rows("select sequenceid,soundfile,timedelay from sound where sequenceid<>" + newId + " order by soundid"),
        sounds);
  }
}

TEST_F(SoundSequenceCommands, DuplicateSequenceThatCannotFindItsCopyLeavesNoCopy) {
  // Seeded before the trigger exists; afterwards Chime itself would be stored as Chime~ and the
  // old name would not be found.
  const int chime = Sequence("Chime");
  Sound(chime, "/srv/a.wav", 0);
  // The stored copy ends up under another name than the one asked for.
  db_->Exec(
      "create trigger renamecopy after insert on soundsequence begin "
      "update soundsequence set name=name||'~' where sequenceid=new.sequenceid; end");
  // The trigger turns the inserted Chime 2 into Chime 2~, so looking up the copy by the requested
  // name finds nothing. By then the row has been inserted, so an unchanged State means that insert
  // was undone.
  const std::string before = State();
  EXPECT_EQ(Run("DUPLICATESEQUENCE", TXmlAttrs{{"OLDNAME", "Chime"}, {"NEWNAME", "Chime 2"}}),
            ErrorStatus(-1612, "WARNING: Sound sequence with the new name not found"));
  EXPECT_EQ(State(), before);
}

TEST_F(SoundSequenceCommands, AddSoundStoresTheFileAtItsDelayOrRefuses) {
  // Delays are unique within a sequence and compared as numbers: Chime has a sound at 5, so both 5
  // and 05 are refused there, while Tone may still take 5. A name without a folder is placed in
  // the sounds folder, and either kind of slash counts as a folder.
  struct Case {
    const char* name;
    std::string sequence, file, delay;
    std::string reply;
    TRows added;  // sequence name, file, delay of the new sound
  } cases[] = {
      {"bare name taken from the sounds folder",
       "Chime",
       "bell.wav",
       "10",
       kStatusOK,
       {{"Chime", InSounds("bell.wav"), "10"}}},
      {"full path kept", "Chime", "/srv/other/bell.wav", "10", kStatusOK, {{"Chime", "/srv/other/bell.wav", "10"}}},
      {"path with backslashes kept",
       "Chime",
       R"(C:\tones\bell.wav)",
       "10",
       kStatusOK,
       {{"Chime", R"(C:\tones\bell.wav)", "10"}}},
      {"delay of another sequence's sound", "Tone", "bell.wav", "5", kStatusOK, {{"Tone", InSounds("bell.wav"), "5"}}},
      {"delay zero", "Tone", "bell.wav", "0", kStatusOK, {{"Tone", InSounds("bell.wav"), "0"}}},
      {"quotes in the names",
       R"(Bell "B")",
       R"(say "hi".wav)",
       "3",
       kStatusOK,
       {{R"(Bell "B")", InSounds(R"(say "hi".wav)"), "3"}}},
      {"delay taken", "Chime", "bell.wav", "5", kSoundExists, {}},
      {"delay taken, written with a leading zero", "Chime", "bell.wav", "05", kSoundExists, {}},
      {"no such sequence", "Nope", "bell.wav", "10", kSequencesNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // The one seeded sound, at delay 5, is what the taken-delay cases collide with.
    Sound(Sequence("Chime"), "/srv/a.wav", 5);
    Sequence("Tone");
    Sequence(R"(Bell "B")");
    const std::string before = State();
    EXPECT_EQ(Run("ADDSOUND", TXmlAttrs{{"SEQUENCENAME", c.sequence}, {"SOUNDFILE", c.file}, {"TIMEDELAY", c.delay}}),
              c.reply);
    if (c.added.empty()) {
      EXPECT_EQ(State(), before);
      continue;
    }
    // The seeded sound has the lowest id, so the condition leaves only what the command added. The
    // join returns the sequence name, which shows that the sound went to the right sequence.
    EXPECT_EQ(db_->Rows("select name,soundfile,timedelay from sound join soundsequence using (sequenceid) "
                        "where soundid>(select min(soundid) from sound)"),
              c.added);
  }
}

// A sequence's sound file that is there but cannot be played is refused by
// ADDSOUND and EDITSOUND, naming the file and why; nothing changes.
TEST_F(SoundSequenceCommands, UnplayableSoundFilesAreRefusedWhenSaved) {
  // The tag and the bit depth set here are what the refusal has to quote: format 2 with 4 bits per
  // sample.
  TWavLayout adpcm;
  adpcm.formatTag = 2;
  adpcm.bits = 4;
  adpcm.dataBytes = 400;
  WriteFixture(gAppDir() + "sounds", "adpcm.wav", MakeWav(adpcm));
  // Float samples at 32 bits are the counterpart that must be accepted, so the refusal above
  // cannot be a blanket one for anything but plain integer samples.
  TWavLayout floats;
  floats.formatTag = kWaveFormatIEEEFloat;
  floats.bits = 32;
  floats.dataBytes = 800;
  WriteFixture(gAppDir() + "sounds", "float.wav", MakeWav(floats));
  const std::string refused = ErrorStatus(
      -1605, "WARNING: Sound file " + InSounds("adpcm.wav") + " cannot be played: unsupported WAV format 2 with 4 "
                                                              "bits per sample");
  // Neither file holds WAV or MP3 data. The second has an .mp3 name but no bytes, so its refusal
  // has to come from the contents and not from the extension.
  WriteFixture(gAppDir() + "sounds", "bell.ogg", OtherSoundFile("OggS"));
  WriteFixture(gAppDir() + "sounds", "empty.mp3", "");
  const auto noSound = [&](const std::string& name) {
    return ErrorStatus(-1605, "WARNING: Sound file " + InSounds(name) + " cannot be played: not a WAV or MP3 file");
  };
  Clear();
  Sound(Sequence("Chime"), "/srv/a.wav", 5);
  // The edit cases keep delay 5 and the refused adds use the free delay 9, so the file is the only
  // reason left to refuse. A file that does not exist yet is accepted, since it may be put in
  // place later.
  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
  } cases[] = {
      {"add", "ADDSOUND", {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "adpcm.wav"}, {"TIMEDELAY", "9"}}, refused},
      {"edit",
       "EDITSOUND",
       {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "adpcm.wav"}, {"OLDTIMEDELAY", "5"}, {"NEWTIMEDELAY", "5"}},
       refused},
      {"Ogg", "ADDSOUND", {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "bell.ogg"}, {"TIMEDELAY", "9"}},
       noSound("bell.ogg")},
      {"0 bytes",
       "EDITSOUND",
       {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "empty.mp3"}, {"OLDTIMEDELAY", "5"}, {"NEWTIMEDELAY", "5"}},
       noSound("empty.mp3")},
      {"not there yet", "ADDSOUND", {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "later.wav"}, {"TIMEDELAY", "7"}},
       kStatusOK},
      {"32-bit float", "ADDSOUND", {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "float.wav"}, {"TIMEDELAY", "9"}},
       kStatusOK},
  };
  // The cases share their rows and run in order. Refused ones must leave delay 9 free for the
  // float file at the end, so a new case must not take a delay that a later one needs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    EXPECT_EQ(Run(c.command, c.params), c.reply);
    if (c.reply != kStatusOK) {
      EXPECT_EQ(State(), before);
    }
  }
}

TEST_F(SoundSequenceCommands, DeleteSoundTakesTheOneAtThatDelay) {
  const std::string soundNotFound = ErrorStatus(-1603, "WARNING: Sound not found");
  // A delay is matched by value, so 004 finds the sound at 4. An empty left list marks a refusal.
  struct Case {
    const char* name;
    std::string sequence, delay;
    std::string reply;
    TRows left;  // files left
  } cases[] = {
      {"deleted", "Chime", "4", kStatusOK, {{"/srv/a.wav"}, {"/srv/t4.wav"}}},
      {"delay with a leading zero", "Chime", "004", kStatusOK, {{"/srv/a.wav"}, {"/srv/t4.wav"}}},
      {"no sound at that delay", "Chime", "7", soundNotFound, {}},
      {"no such sequence", "Nope", "4", kSequencesNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const int chime = Sequence("Chime");
    const int tone = Sequence("Tone");
    Sound(chime, "/srv/a.wav", 0);
    Sound(chime, "/srv/b.wav", 4);
    // Another sequence has a sound at the same delay 4; it must still be there after the one in
    // Chime is deleted.
    Sound(tone, "/srv/t4.wav", 4);
    const std::string before = State();
    EXPECT_EQ(Run("DELETESOUND", TXmlAttrs{{"SEQUENCENAME", c.sequence}, {"TIMEDELAY", c.delay}}), c.reply);
    if (c.left.empty())
      EXPECT_EQ(State(), before);
    else
      EXPECT_EQ(db_->Rows("select soundfile from sound order by soundid"), c.left);
  }
}

TEST_F(SoundSequenceCommands, EditSoundSetsFileAndDelayOrRefuses) {
  // A sound may keep its own delay, even when 4 comes back written as 04, so the check for a taken
  // delay has to leave out the sound being edited. Moving from 4 to 0 is refused because another
  // sound of Chime is there.
  struct Case {
    const char* name;
    std::string sequence, file, oldDelay, newDelay;
    std::string reply;
    TRows chime;  // file, delay of Chime's sounds by delay; empty: nothing may change
  } cases[] = {
      {"file changed, delay kept",
       "Chime",
       "/srv/new.wav",
       "4",
       "4",
       kStatusOK,
       {{"/srv/a.wav", "0"}, {"/srv/new.wav", "4"}}},
      {"delay kept, written differently",
       "Chime",
       "/srv/new.wav",
       "4",
       "04",
       kStatusOK,
       {{"/srv/a.wav", "0"}, {"/srv/new.wav", "4"}}},
      {"moved to a free delay", "Chime", "/srv/b.wav", "4", "9", kStatusOK, {{"/srv/a.wav", "0"}, {"/srv/b.wav", "9"}}},
      {"bare name taken from the sounds folder",
       "Chime",
       "gong.mp3",
       "0",
       "0",
       kStatusOK,
       {{InSounds("gong.mp3"), "0"}, {"/srv/b.wav", "4"}}},
      {"moved onto a taken delay", "Chime", "/srv/b.wav", "4", "0", kSoundExists, {}},
      {"no sound at the old delay",
       "Chime",
       "/srv/b.wav",
       "7",
       "9",
       ErrorStatus(-1604, "WARNING: Sound not found"),
       {}},
      {"no such sequence", "Nope", "/srv/b.wav", "4", "9", kSequencesNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const int chime = Sequence("Chime");
    Sound(chime, "/srv/a.wav", 0);
    Sound(chime, "/srv/b.wav", 4);
    // Tone holds a sound at 9, which must not stop the one in Chime from moving from 4 to 9.
    Sound(Sequence("Tone"), "/srv/t9.wav", 9);
    const std::string before = State();
    EXPECT_EQ(Run("EDITSOUND", TXmlAttrs{{"SEQUENCENAME", c.sequence},
                                         {"SOUNDFILE", c.file},
                                         {"OLDTIMEDELAY", c.oldDelay},
                                         {"NEWTIMEDELAY", c.newDelay}}),
              c.reply);
    if (c.chime.empty()) {
      EXPECT_EQ(State(), before);
      continue;
    }
    EXPECT_EQ(db_->Rows("select soundfile,timedelay from sound where sequenceid=" + std::to_string(chime) +
                        " order by timedelay"),
              c.chime);
    // Three sounds were seeded, so an edit carried out as an insert, or one that dropped a row,
    // would change this number.
    EXPECT_EQ(db_->Scalar("select count(*) from sound"), "3");
  }
}

// A console may send what a window would have trimmed. New names and sound
// files are stored without the blanks around them, and a new name that is
// taken once trimmed is refused; names of stored sequences are looked up as
// stored, so one saved with blanks before can still be renamed.
TEST_F(SoundSequenceCommands, NewNamesAndFilesAreStoredWithoutSurroundingBlanks) {
  const std::string duplicateExists = ErrorStatus(-1611, "WARNING: Sequence with the name already exists");
  // This query and the next serve as the sql field of the cases, so each case reads back either
  // the names or the sounds, whichever its command changes.
  const std::string names = "select name from soundsequence order by sequenceid";
  const std::string sounds =
      "select name,soundfile,timedelay from sound join soundsequence using (sequenceid) order by soundid";
  // The bytes c2 a0 are a no-break space in UTF-8. A hex escape in C++ takes in all hex digits
  // that follow, so text starting with a to f or a digit right after it would be swallowed; the S
  // of Spaced ends it. New names are compared with stored ones after trimming both, which is why
  // Spaced collides with the stored name that has blanks around it.
  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string reply;
    std::string sql;  // empty: a refusal, nothing may change
    TRows rows;
  } cases[] = {
      {"new sequence", "ADDSEQUENCE", {{"SEQUENCENAME", "  Fire Drill\t"}}, kStatusOK, names,
       {{"Chime"}, {" Spaced "}, {"Fire Drill"}}},
      {"new sequence taken once trimmed", "ADDSEQUENCE", {{"SEQUENCENAME", " Chime "}}, kSequenceExists, "", {}},
      {"rename of a sequence stored with blanks", "RENAMESEQUENCE",
       {{"OLDNAME", " Spaced "}, {"NEWNAME", " Westminster  "}}, kStatusOK, names, {{"Chime"}, {"Westminster"}}},
      {"rename onto a name taken once trimmed", "RENAMESEQUENCE", {{"OLDNAME", " Spaced "}, {"NEWNAME", "Chime "}},
       kSequenceExists, "", {}},
      {"duplicate", "DUPLICATESEQUENCE", {{"OLDNAME", "Chime"}, {"NEWNAME", " Chime 2 "}}, kStatusOK, names,
       {{"Chime"}, {" Spaced "}, {"Chime 2"}}},
      {"duplicate onto a name taken once trimmed", "DUPLICATESEQUENCE",
       {{"OLDNAME", " Spaced "}, {"NEWNAME", "\tChime"}}, duplicateExists, "", {}},
      // Every kind of blank counts: a no-break space too; a name of blanks
      // alone is refused, and a padded stored name can be renamed bare.
      {"name of blanks only", "ADDSEQUENCE", {{"SEQUENCENAME", " \t\xc2\xa0"}},
       ErrorStatus(-1601, "WARNING: Sound sequence name can not be blank"), "", {}},
      {"padded stored name taken by a no-break space", "ADDSEQUENCE", {{"SEQUENCENAME", "\xc2\xa0Spaced"}},
       kSequenceExists, "", {}},
      {"padded stored name renamed bare", "RENAMESEQUENCE", {{"OLDNAME", " Spaced "}, {"NEWNAME", "Spaced"}},
       kStatusOK, names, {{"Chime"}, {"Spaced"}}},
      {"rename to blanks", "RENAMESEQUENCE", {{"OLDNAME", "Chime"}, {"NEWNAME", "\xc2\xa0 "}},
       ErrorStatus(-1601, "WARNING: Sound sequence name can not be blank"), "", {}},
      {"duplicate onto a padded stored name", "DUPLICATESEQUENCE",
       {{"OLDNAME", "Chime"}, {"NEWNAME", "Spaced\xc2\xa0"}}, duplicateExists, "", {}},
      {"duplicate to blanks", "DUPLICATESEQUENCE", {{"OLDNAME", "Chime"}, {"NEWNAME", "  "}},
       ErrorStatus(-1611, "WARNING: Sound sequence name can not be blank"), "", {}},
      {"bare sound file", "ADDSOUND", {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "  bell.wav "}, {"TIMEDELAY", "3"}},
       kStatusOK, sounds, {{"Chime", "/srv/a.wav", "0"}, {"Chime", InSounds("bell.wav"), "3"}}},
      {"sound file with a folder", "ADDSOUND",
       {{"SEQUENCENAME", " Spaced "}, {"SOUNDFILE", " /srv/x.wav\t"}, {"TIMEDELAY", "3"}}, kStatusOK, sounds,
       {{"Chime", "/srv/a.wav", "0"}, {" Spaced ", "/srv/x.wav", "3"}}},
      {"edited sound file", "EDITSOUND",
       {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", " gong.mp3 "}, {"OLDTIMEDELAY", "0"}, {"NEWTIMEDELAY", "0"}},
       kStatusOK, sounds, {{"Chime", InSounds("gong.mp3"), "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Sound(Sequence("Chime"), "/srv/a.wav", 0);
    // Stored directly with its blanks, since a name sent through ADDSEQUENCE would be trimmed.
    // Cases that use it as an old or existing name have to send those blanks too.
    Sequence(" Spaced ");
    const std::string before = State();
    EXPECT_EQ(Run(c.command, c.params), c.reply);
    if (c.sql.empty())
      EXPECT_EQ(State(), before);
    else
      EXPECT_EQ(db_->Rows(c.sql), c.rows);
  }
}

TEST_F(SoundSequenceCommands, DelaysThatAreNotWholeSecondsChangeNothing) {
  const int chime = Sequence("Chime");
  // The delays 0 and 4 are chosen so that a lenient reading would hit a row: 4s or a padded 4
  // would become 4, and abc or 0x4 could become 0, and DELETESOUND would then remove a sound.
  Sound(chime, "/srv/a.wav", 0);
  Sound(chime, "/srv/b.wav", 4);
  const std::string before = State();
  // Blanks around a delay are not trimmed, unlike those around names and files. The last value has
  // twenty digits and exceeds even an unsigned 64-bit integer, whose maximum is about 1.8e19, so
  // overflow has to be caught too.
  for (const std::string bad : {"", "abc", "-1", "1.5", " 4", "4 ", "4s", "0x4", "99999999999999999999"}) {
    // EDITSOUND appears twice so that each of its two delays is malformed once while the other is
    // valid.
    struct Case {
      const char* command;
      TXmlAttrs params;
    } cases[] = {
        {"ADDSOUND", {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "x.wav"}, {"TIMEDELAY", bad}}},
        {"DELETESOUND", {{"SEQUENCENAME", "Chime"}, {"TIMEDELAY", bad}}},
        {"EDITSOUND",
         {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "x.wav"}, {"OLDTIMEDELAY", bad}, {"NEWTIMEDELAY", "9"}}},
        {"EDITSOUND",
         {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "x.wav"}, {"OLDTIMEDELAY", "4"}, {"NEWTIMEDELAY", bad}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " with \"" + bad + "\"");
      const std::string reply = Run(c.command, c.params);
      // A malformed delay is expected as a failure of the handler, not as one of the warnings with
      // a code of its own.
      EXPECT_TRUE(IsCommandFailure(reply)) << reply;
      EXPECT_EQ(State(), before);
    }
  }
}

TEST_F(SoundSequenceCommands, RequestsWithoutParametersFail) {
  Sound(Sequence("Chime"), "/srv/a.wav", 0);
  const std::string before = State();
  // LISTSEQUENCES and UPDATESOUNDPATHS are left out because they need no parameters; the latter is
  // sent without any in the next test and succeeds.
  for (const char* command : {"GETSEQUENCE", "ADDSEQUENCE", "RENAMESEQUENCE", "DELETESEQUENCE", "DUPLICATESEQUENCE",
                              "ADDSOUND", "DELETESOUND", "EDITSOUND"}) {
    SCOPED_TRACE(command);
    const std::string reply = Run(command, std::nullopt);
    EXPECT_TRUE(IsCommandFailure(reply)) << reply;
    EXPECT_EQ(State(), before);
  }
}

TEST_F(SoundSequenceCommands, UpdateSoundPathsMovesOnlyTheOldInstallationsFiles) {
  const int chime = Sequence("Chime");
  // The old prefix has to match exactly, with its drive letter, case and backslashes. What follows
  // the last backslash is kept and joined to the sounds folder, so old\tones\gong.mp3 loses both
  // folders.
  struct Case {
    const char* name;
    std::string stored;
    std::string after;
  } cases[] = {
      {"old installation's sounds folder", R"(E:\carrowind\sounds\bell.wav)", InSounds("bell.wav")},
      {"deeper folder keeps only the file name", R"(E:\carrowind\old\tones\gong.mp3)", InSounds("gong.mp3")},
      {"lower-case drive", R"(e:\carrowind\sounds\bell.wav)", R"(e:\carrowind\sounds\bell.wav)"},
      {"lower-case folder", R"(E:\Carrowind\sounds\bell.wav)", R"(E:\Carrowind\sounds\bell.wav)"},
      {"another drive", R"(C:\carrowind\sounds\bell.wav)", R"(C:\carrowind\sounds\bell.wav)"},
      {"forward slashes", "E:/carrowind/sounds/bell.wav", "E:/carrowind/sounds/bell.wav"},
      {"this system's path", "/srv/sounds/bell.wav", "/srv/sounds/bell.wav"},
  };
  std::vector<int> ids;
  // The size of ids is read before the new id is appended, so the delays run 0, 1, 2 and so on
  // without clashing, and ids stays parallel to cases.
  for (const auto& c : cases) ids.push_back(Sound(chime, c.stored, static_cast<int>(ids.size())));
  const int zone = AddZone("Hall");
  // This bell carries a path with the old prefix, so it would change if the command also worked on
  // scheduleitem.
  AddItem(AddDaySchedule("Normal"), FileBell("08:00:00", zone, R"(E:\carrowind\sounds\x.wav)"));
  const TRows bells = Bells();

  EXPECT_EQ(Run("UPDATESOUNDPATHS", std::nullopt), kStatusOK);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(db_->Scalar("select soundfile from sound where soundid=" + std::to_string(ids[i])), cases[i].after);
  }
  // Bells have a command of their own for this.
  EXPECT_EQ(Bells(), bells);
}

TEST_F(SoundSequenceCommands, WritesTheDatabaseRefusesAreErrorsAndLeaveNothingHalfDone) {
  const int zone = AddZone("Hall");
  const int sched = AddDaySchedule("Normal");
  // Commands that make several writes are refused at a later one, as the case names tell, so an
  // unchanged State shows that the earlier writes were taken back. For the path update, the
  // condition lets a.wav through and stops only b.wav.
  struct Case {
    const char* name;
    const char* trigger;  // the write the database refuses
    const char* command;
    TXmlAttrs params;
  } cases[] = {
      {"add sequence", "before insert on soundsequence", "ADDSEQUENCE", {{"SEQUENCENAME", "New"}}},
      {"rename", "before update on soundsequence", "RENAMESEQUENCE", {{"OLDNAME", "Chime"}, {"NEWNAME", "New"}}},
      {"delete sequence after its bells went",
       "before delete on sound",
       "DELETESEQUENCE",
       {{"DAYSCHEDULENAME", "Chime"}}},
      {"duplicate after the new sequence was made",
       "before insert on sound",
       "DUPLICATESEQUENCE",
       {{"OLDNAME", "Chime"}, {"NEWNAME", "New"}}},
      {"add sound",
       "before insert on sound",
       "ADDSOUND",
       {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "x.wav"}, {"TIMEDELAY", "9"}}},
      {"delete sound", "before delete on sound", "DELETESOUND", {{"SEQUENCENAME", "Chime"}, {"TIMEDELAY", "0"}}},
      {"edit sound",
       "before update on sound",
       "EDITSOUND",
       {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "x.wav"}, {"OLDTIMEDELAY", "0"}, {"NEWTIMEDELAY", "9"}}},
      {"update paths after the first file",
       "before update on sound when old.soundfile like '%b.wav'",
       "UPDATESOUNDPATHS",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    const int chime = Sequence("Chime");
    Sound(chime, R"(E:\carrowind\sounds\a.wav)", 0);
    Sound(chime, R"(E:\carrowind\sounds\b.wav)", 4);
    AddItem(sched, SequenceBell("08:00:00", zone, chime));
    // Created after the seeding, which would otherwise be refused as well. The trigger text ends
    // up between create trigger and begin, so it must supply the timing, the table and any
    // condition; raise(abort) then makes the statement fail.
    db_->Exec(std::string("create trigger refuse ") + c.trigger + " begin select raise(abort,'disk full'); end");
    const std::string before = State();
    const std::string reply = Run(c.command, c.params);
    EXPECT_TRUE(IsCommandFailure(reply)) << reply;
    EXPECT_EQ(State(), before);
    // Has to go before the next case, whose Clear and inserts it could refuse and whose own
    // trigger has the same name. The checks above use EXPECT, so this line is reached even when
    // they fail.
    db_->Exec("drop trigger refuse");
  }
}

TEST_F(SoundSequenceCommands, AddSoundFromManyClientsAtOnceStoresOneSound) {
  Sequence("Chime");
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TFramedTestClient>(server_->Port()));
    // The welcome has to be read first, or it would be taken for the reply to the request. The
    // assertion is also placed before any thread starts, because leaving the test with a joinable
    // std::thread would end the program.
    ASSERT_EQ(clients.back()->Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  }
  // Sized in advance so that each thread writes only its own element; the vector never grows while
  // they run, and no lock is needed.
  std::vector<std::string> replies(kClients);
  std::latch start(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      const std::string body =
          XmlElement("THOBJECT", {{"NAME", kSequencesObject}}) + XmlElement("THCOMMAND", {{"NAME", "ADDSOUND"}}) +
          XmlElement(
              "PARAMETERS",
              {{"SEQUENCENAME", "Chime"}, {"SOUNDFILE", "bell" + std::to_string(i) + ".wav"}, {"TIMEDELAY", "5"}});
      // The request is already built when a thread waits here, so once the last one arrives they
      // all have only the sending left and the requests come as close together as possible.
      start.arrive_and_wait();
      replies[i] = AskFor(*clients[i], XmlElement("THAPPCLIENT", {}, body));
    });
  // All replies are complete only after the joins, so counting them must not start earlier.
  for (auto& t : threads) t.join();
  int ok = 0, refused = 0;
  for (const auto& r : replies) {
    // Whole replies are compared, and one that matches neither text is not counted. A failure or a
    // timeout therefore makes the totals of 1 and 5 come out wrong.
    if (r == WrapReply(kSequencesObject, "ADDSOUND", kStatusOK)) ++ok;
    if (r == WrapReply(kSequencesObject, "ADDSOUND", kSoundExists)) ++refused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, kClients - 1);
  // The clients send different file names but the same delay 5, so the single row shows that
  // checking the delay and inserting the sound act as one step across connections.
  EXPECT_EQ(db_->Scalar("select count(*) from sound"), "1");
}

}  // namespace
