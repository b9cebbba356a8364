/*
 * Answers the commands that list, read and change sound sequences: a sequence is a named row of
 * soundsequence, and its sounds are rows of sound, each with a file and a delay.
 * ProcessSoundSequenceCommand runs the handler for the command, then posts list messages if the
 * command is a changing one. A changing handler typically reads its parameters first, then hands
 * Change a body that finds the rows, refuses what breaks a rule and writes, and puts the resulting
 * status in the reply. The two reading handlers build a counted list instead. Deleting a sequence
 * removes bells too, so that handler also has the coming bells generated again.
 */
#include "scheduling/soundsequencefunctions.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/addresstext.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "scheduling/schedulehooks.h"

namespace {

const std::string kLogPrefix = "SoundSequenceFunctions: ";

// Goes with a blank new name as well as a taken one in ADDSEQUENCE and RENAMESEQUENCE.
constexpr long long kSequenceExists = -1601;
constexpr long long kSequenceNotFound = -1602;
// Has two meanings: in AddSound and EditSound the wanted delay is occupied, in DeleteSound no
// sound sits at the delay. Only the text tells them apart.
constexpr long long kSoundClash = -1603;
constexpr long long kOldDelayNotFound = -1604;
constexpr long long kSoundUnplayable = -1605;
// DUPLICATESEQUENCE answers with codes of its own: a taken name is -1611 there but -1601 when
// adding or renaming, and a missing source is -1202 rather than -1602.
constexpr long long kDuplicateNameExists = -1611;
constexpr long long kDuplicateNotCreated = -1612;
constexpr long long kDuplicateSourceNotFound = -1202;

const char* const kSequenceNotFoundText = "WARNING: Sound sequence not found";
const char* const kSoundNotFoundText = "WARNING: Sound not found";
constexpr const TNamedTable& kSequences = kSequenceTable;

// Paths an older installation stored; they move to this program's sounds
// folder. The match is case-sensitive: other spellings are left as they are.
const std::string kOldInstallPrefix = "E:\\carrowind";

// Runs a change in one transaction; a change the database refuses throws, so
// the caller's router answers its error status rather than success.
TChangeAnswer Change(TThreadDB& db, const std::string& what, const TChangeBody& body) {
  return RunChange(db, kLogPrefix, what, body);
}

// A bare file name means a file of the program's sounds folder; anything with
// a folder part is kept as sent, less the blanks around it.
std::string SoundFileParam(const TRequestReader& request, std::size_t i) {
  // Trimmed before the bare-name test, so " bell.wav " counts as bare and gets the sounds folder
  // put in front.
  const std::string file(TrimSpaces(request.Param(i)));
  return IsBareSoundFileName(file) ? SoundsFolderFile(file) : file;
}

// An empty text from UnplayableSoundFileText means there is no objection to the file. AddSound and
// EditSound call this after their sequence and delay checks, so a missing sequence or an occupied
// delay is reported ahead of a bad file.
void RefuseUnplayableSound(const std::string& file) {
  const std::string text = UnplayableSoundFileText(file);
  if (!text.empty()) Refuse(kSoundUnplayable, text);
}

// Delays are whole seconds from the start of the sequence.
long long DelayParam(const TRequestReader& request, std::size_t i, const char* what) {
  // The handlers call this before Change, so a malformed delay leaves with an exception before any
  // transaction begins. Zero is accepted and means the very start of the sequence; "-1" and text
  // that does not parse are turned down.
  const std::string text = request.Param(i);
  long long delay = 0;
  if (!TryParseInt(text, delay) || delay < 0)
    throw EXmlRequestError(std::string(what) + " is not a whole number of seconds: \"" + text + "\"");
  return delay;
}

// The first sequence of that name, as every command finds its sequence.
std::optional<int64_t> SequenceId(TThreadDB& db, const std::string& name, bool inChange) {
  // The name is compared as sent, without trimming, so a sequence stored with blanks around its
  // name can still be found by that exact name. inChange picks the reader: true inside a Change
  // body, false for a plain read such as GetSequence.
  TQuery q("select sequenceid from soundsequence where name=:name;");
  q.Bind("name", name);
  if (inChange)
    ReadInChange(db, q);
  else
    ReadOrThrow(db, q, kLogPrefix);
  return FirstId(q, "sequenceid");
}

// The sequence's sound at that delay.
std::optional<int64_t> SoundAt(TThreadDB& db, int64_t sequenceId, long long delay) {
  // A delay serves as the key of a sound within its sequence: the commands name a sound by it, and
  // AddSound and EditSound refuse a second sound at the same one. An empty result means the delay
  // is free.
  TQuery q("select soundid from sound where sequenceid=:sequenceid and timedelay=:timedelay;");
  q.Bind("sequenceid", sequenceId);
  q.Bind("timedelay", delay);
  ReadInChange(db, q);
  return FirstId(q, "soundid");
}

std::string SequenceExistsText() { return TranslatedText("strcnwsequencealreadyexists"); }

// The sequence a change acts on. A window sends the key of the sequence its
// operator saw (SEQUENCEID) with the name it showed: a sequence renamed
// meanwhile, its name perhaps handed to a colleague's new one, is refused
// rather than taken for that one (see RowToChange). A console names it alone.
int64_t SequenceToChange(TThreadDB& t, const TRequestReader& request, const std::string& name, long long code,
                         const std::string& notFoundText) {
  // A SEQUENCEID of blanks only counts as not sent, and the sequence is then looked up by name.
  const std::string key = request.ParamByName("SEQUENCEID");
  if (!TrimSpaces(key).empty()) return RowToChange(t, kSequences, key, name, code, notFoundText);
  const std::optional<int64_t> id = SequenceId(t, name, true);
  // The dereference below relies on Refuse not returning; the handlers count on the same after
  // their own checks.
  if (!id) Refuse(code, notFoundText);
  return *id;
}

}  // namespace

// A new command needs a row here, and if it writes, its name in kChanges of
// ProcessSoundSequenceCommand too; otherwise the change is made but no list message goes out.
const TSoundSequenceFunctions::Entry TSoundSequenceFunctions::kCommands[] = {
    {"LISTSEQUENCES", &TSoundSequenceFunctions::ListSequences},
    {"GETSEQUENCE", &TSoundSequenceFunctions::GetSequence},
    {"ADDSEQUENCE", &TSoundSequenceFunctions::AddSequence},
    {"RENAMESEQUENCE", &TSoundSequenceFunctions::RenameSequence},
    {"DELETESEQUENCE", &TSoundSequenceFunctions::DeleteSequence},
    {"ADDSOUND", &TSoundSequenceFunctions::AddSound},
    {"DELETESOUND", &TSoundSequenceFunctions::DeleteSound},
    {"EDITSOUND", &TSoundSequenceFunctions::EditSound},
    {"UPDATESOUNDPATHS", &TSoundSequenceFunctions::UpdateSoundPaths},
    {"DUPLICATESEQUENCE", &TSoundSequenceFunctions::DuplicateSequence},
};

const TSoundSequenceFunctions::Entry* TSoundSequenceFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessSoundSequenceCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  static constexpr std::string_view kChanges[] = {"ADDSEQUENCE", "RENAMESEQUENCE", "DELETESEQUENCE",
                                                  "DUPLICATESEQUENCE", "ADDSOUND", "DELETESOUND",
                                                  "EDITSOUND", "UPDATESOUNDPATHS"};
  const std::string command = request.CommandName();
  // Worked out before the command runs, because tell needs it even when the handler refuses.
  // LISTSEQUENCES and GETSEQUENCE are not in kChanges, so they post nothing.
  const bool changes = CommandIsOneOf(command, kChanges);
  // Told whatever the outcome: a refusal may come from a row changed
  // meanwhile. A deleted sequence takes the bells that played it along.
  const auto tell = [changes, &command] {
    if (!changes) return;
    PostListChanged(kSequenceListObject, kSequenceListChangedMethod);
    // DeleteSequence also deletes scheduleitem rows, so lists of day schedules are out of date as
    // well.
    if (command == "DELETESEQUENCE") PostListChanged(kDayScheduleListObject, kDayScheduleListChangedMethod);
  };
  RunThenTell([&] { RunFamilyCommand<TSoundSequenceFunctions>(request, reply, db); }, tell);
}

void TSoundSequenceFunctions::ListSequences(const TRequestReader&, std::string& reply, TThreadDB& db) {
  TQuery q("select sequenceid,name from soundsequence order by name;");
  ReadOrThrow(db, q, kLogPrefix);
  TResponseBuilder out;
  out.AddCount(q.RecordCount());
  // SCHEDULENAME carries the sequence's name, not that of a schedule. GetSequence uses the same
  // SOUNDSEQUENCE item for single sounds, with other fields.
  for (; !q.Eof(); q.Next())
    out.AddItem("SOUNDSEQUENCE", {{"SEQUENCEID", q.FieldByName("sequenceid").AsString()},
                                  {"SCHEDULENAME", q.FieldByName("name").AsString()}});
  // Assigned only once the list is complete, so a read that throws leaves reply untouched.
  reply = out.Text();
}

void TSoundSequenceFunctions::GetSequence(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::optional<int64_t> id = SequenceId(db, request.Param(0), false);
  // An unknown name gets an error status, whereas a known sequence without sounds goes on and
  // answers a count of 0.
  if (!id) {
    reply = StatusError(kSequenceNotFound, kSequenceNotFoundText);
    return;
  }
  TQuery q(
      "select soundid,sequenceid,soundfile,timedelay from sound where sequenceid=:sequenceid "
      "order by timedelay;");
  // Ordering by timedelay lists the sounds in the order they start, whatever order they were added
  // in.
  q.Bind("sequenceid", *id);
  ReadOrThrow(db, q, kLogPrefix);
  TResponseBuilder out;
  out.AddCount(q.RecordCount());
  for (; !q.Eof(); q.Next())
    out.AddItem("SOUNDSEQUENCE", {{"SOUNDID", q.FieldByName("soundid").AsString()},
                                  {"SEQUENCEID", q.FieldByName("sequenceid").AsString()},
                                  {"SOUNDFILE", q.FieldByName("soundfile").AsString()},
                                  {"TIMEDELAY", q.FieldByName("timedelay").AsString()}});
  reply = out.Text();
}

void TSoundSequenceFunctions::AddSequence(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  // A new name is read as the windows read the field, without the blanks
  // around it; a sequence an older build stored padded is the same name.
  const std::string name(TrimSpaces(request.Param(0)));
  WriteLog(kLogPrefix + "Adding sequence: " + name);
  reply = Change(db, "add sequence: " + name, [&](TThreadDB& t) {
    RefuseBlankName(kSequences, name, kSequenceExists);
    // Checked in the same transaction as the insert. Other commands find a sequence by name alone,
    // so a second one of that name would make them ambiguous.
    if (NameTaken(t, kSequences, name)) Refuse(kSequenceExists, SequenceExistsText());
    TQuery ins("insert into soundsequence(name) values (:name);");
    ins.Bind("name", name);
    WriteInChange(t, ins);
  }).status;
}

void TSoundSequenceFunctions::RenameSequence(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = request.Param(0);
  const std::string newName(TrimSpaces(request.Param(1)));
  WriteLog(kLogPrefix + "Renaming sequence " + oldName + " to " + newName);
  reply = Change(db, "rename sequence " + oldName + " to " + newName, [&](TThreadDB& t) {
    // Without a SEQUENCEID the row is found through NamedRowId rather than SequenceToChange.
    // Either way the old sequence is settled before the new name is examined, so a missing
    // sequence is reported first.
    const std::optional<int64_t> id =
        request.ParamByName("SEQUENCEID").empty()
            ? NamedRowId(t, kSequences, oldName)
            : std::optional<int64_t>(SequenceToChange(t, request, oldName, kSequenceNotFound, kSequenceNotFoundText));
    if (!id) Refuse(kSequenceNotFound, kSequenceNotFoundText);
    RefuseBlankName(kSequences, newName, kSequenceExists);
    // Two sequences of one name would make every command that names it
    // pick one of them at random.
    if (NameTaken(t, kSequences, newName, id)) Refuse(kSequenceExists, SequenceExistsText());
    // Only the name changes. Sounds and bells refer to the sequence by its id, as
    // ScheduleItem::sequenceid does, so the coming bells stay valid and are not generated again.
    TQuery upd("update soundsequence set name=:newname where sequenceid=:sequenceid;");
    upd.Bind("newname", newName);
    upd.Bind("sequenceid", *id);
    WriteInChange(t, upd);
  }).status;
}

void TSoundSequenceFunctions::DeleteSequence(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  WriteLog(kLogPrefix + "Deleting sequence: " + name);
  const TChangeAnswer answer = Change(db, "delete sequence: " + name, [&](TThreadDB& t) {
    const std::optional<int64_t> id = SequenceToChange(t, request, name, kSequenceNotFound, kSequenceNotFoundText);
    // The bells that played the sequence go with it.
    for (const char* sql :
         {"delete from scheduleitem where sequenceid=:sequenceid;", "delete from sound where sequenceid=:sequenceid;",
          "delete from soundsequence where sequenceid=:sequenceid;"}) {
      // All three statements use the same parameter name, so one bind fits each. The bells and
      // sounds go before the sequence's own row, so no step leaves rows pointing at a sequence
      // already gone.
      TQuery del(sql);
      del.Bind("sequenceid", *id);
      WriteInChange(t, del);
    }
  });
  reply = answer.status;
  // Must come after Change has returned: the scheduler rebuilds its list from the database and has
  // to see the bells gone, or they would stay in the list. A refused deletion changed nothing and
  // skips this, and with it the wait for the bell timer.
  if (answer.made) RegenerateBellScheduleAfterChange();
}

void TSoundSequenceFunctions::DuplicateSequence(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string oldName = request.Param(0);
  const std::string newName(TrimSpaces(request.Param(1)));
  WriteLog(kLogPrefix + "Duplicating sound sequence");
  reply = Change(db, "duplicate sequence " + oldName + " as " + newName, [&](TThreadDB& t) {
    // The new name is judged before the source is looked up, so when both are wrong the caller
    // hears about the name.
    RefuseBlankName(kSequences, newName, kDuplicateNameExists);
    if (NameTaken(t, kSequences, newName)) Refuse(kDuplicateNameExists, SequenceExistsText());
    // Looked up before the copy is made, so a missing original leaves no
    // empty sequence behind.
    const std::optional<int64_t> oldId =
        SequenceToChange(t, request, oldName, kDuplicateSourceNotFound, "WARNING: Old sequence not found");
    TQuery ins("insert into soundsequence(name) values (:newname);");
    ins.Bind("newname", newName);
    WriteInChange(t, ins);
    // The new row's id is read back by name. That finds the right row because NameTaken has just
    // ruled out another sequence of this name in the same transaction.
    const std::optional<int64_t> newId = SequenceId(t, newName, true);
    if (!newId) Refuse(kDuplicateNotCreated, "WARNING: Sound sequence with the new name not found");
    // One statement copies every sound with its file and delay as stored. If sequence 4 has sounds
    // at 0 and 5 seconds and the copy gets id 9, two rows are added for 9, again at 0 and 5. The
    // files are not checked for playability here, and a source without sounds gives an empty copy.
    TQuery copy(
        "insert into sound(sequenceid,soundfile,timedelay) select :newid,soundfile,timedelay "
        "from sound where sequenceid=:oldid order by soundid;");
    copy.Bind("newid", *newId);
    copy.Bind("oldid", *oldId);
    WriteInChange(t, copy);
  }).status;
}

void TSoundSequenceFunctions::AddSound(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  const std::string file = SoundFileParam(request, 1);
  const long long delay = DelayParam(request, 2, "TIMEDELAY");
  WriteLog(kLogPrefix + "Adding sound: " + file);
  reply = Change(db, "add sound: " + file, [&](TThreadDB& t) {
    const std::optional<int64_t> id = SequenceToChange(t, request, name, kSequenceNotFound, kSequenceNotFoundText);
    // Only the delay counts, not the file: the same file may stand at 0 and at 10 seconds, but a
    // different file at an occupied 10 is refused.
    if (SoundAt(t, *id, delay)) {
      WriteLog(kLogPrefix + "Duplicate sound exists");
      Refuse(kSoundClash, TranslatedText("strcnwsoundalreadyexists"));
    }
    RefuseUnplayableSound(file);
    TQuery ins("insert into sound(sequenceid,soundfile,timedelay) values (:sequenceid,:soundfile,:timedelay);");
    ins.Bind("sequenceid", *id);
    ins.Bind("soundfile", file);
    ins.Bind("timedelay", delay);
    WriteInChange(t, ins);
  }).status;
}

void TSoundSequenceFunctions::DeleteSound(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  const long long delay = DelayParam(request, 1, "TIMEDELAY");
  WriteLog(kLogPrefix + "Deleting sound: " + name);
  reply = Change(db, "delete sound of " + name, [&](TThreadDB& t) {
    const std::optional<int64_t> id =
        SequenceToChange(t, request, name, kSequenceNotFound, TranslatedText("strcnwsoundsequencenotfound"));
    // The delay picks out the sound, and the row is then deleted by its soundid.
    const std::optional<int64_t> soundId = SoundAt(t, *id, delay);
    if (!soundId) Refuse(kSoundClash, kSoundNotFoundText);
    TQuery del("delete from sound where soundid=:soundid;");
    del.Bind("soundid", *soundId);
    WriteInChange(t, del);
  }).status;
}

void TSoundSequenceFunctions::EditSound(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  const std::string file = SoundFileParam(request, 1);
  const long long oldDelay = DelayParam(request, 2, "OLDTIMEDELAY");
  const long long newDelay = DelayParam(request, 3, "NEWTIMEDELAY");
  WriteLog(kLogPrefix + "Editing sound: " + file);
  reply = Change(db, "edit sound: " + file, [&](TThreadDB& t) {
    const std::optional<int64_t> id = SequenceToChange(t, request, name, kSequenceNotFound, kSequenceNotFoundText);
    // Skipped when the delay stays the same, since the sound would otherwise clash with itself.
    // With sounds at 0 and 5, moving 5 to 8 passes, 5 to 5 with a new file passes, and 5 to 0 is
    // refused.
    if (newDelay != oldDelay && SoundAt(t, *id, newDelay))
      Refuse(kSoundClash, TranslatedText("strcnwsoundalreadyexists"));
    // Looked up by the old delay, because the row still carries it until the update below. The
    // clash test comes first, so an occupied new delay is reported even when the old one holds no
    // sound.
    const std::optional<int64_t> soundId = SoundAt(t, *id, oldDelay);
    if (!soundId) Refuse(kOldDelayNotFound, kSoundNotFoundText);
    RefuseUnplayableSound(file);
    TQuery upd("update sound set soundfile=:soundfile,timedelay=:timedelay where soundid=:soundid;");
    upd.Bind("soundfile", file);
    upd.Bind("timedelay", newDelay);
    upd.Bind("soundid", *soundId);
    WriteInChange(t, upd);
  }).status;
}

void TSoundSequenceFunctions::UpdateSoundPaths(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Updating default sound paths");
  reply = Change(db, "update default sound paths", [&](TThreadDB& t) {
    TQuery q("select soundid,soundfile from sound;");
    ReadInChange(t, q);
    for (; !q.Eof(); q.Next()) {
      const std::string old = q.FieldByName("soundfile").AsString();
      // Comparing from position 0 is valid for any stored path: one shorter than the prefix, even
      // an empty one, simply compares unequal and is skipped.
      if (old.compare(0, kOldInstallPrefix.size(), kOldInstallPrefix) != 0) continue;
      TQuery upd("update sound set soundfile=:nsoundfile where soundid=:soundid;");
      // Keeps only what follows the last backslash, so a path with the old prefix followed by
      // "\Sounds\bell.wav" becomes bell.wav in the sounds folder, its subfolder dropped. rfind is
      // sure to find a backslash because the matched prefix contains one.
      upd.Bind("nsoundfile", SoundsFolderFile(old.substr(old.rfind('\\') + 1)));
      upd.Bind("soundid", q.FieldByName("soundid").AsInteger());
      WriteInChange(t, upd);
    }
  }).status;
}
