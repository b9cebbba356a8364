// The Sound Sequences window and its dialogs over the real server and
// database: the sequence "Morning Chimes" with four timed sounds, played by
// one bell of the seeded "Regular Day".
#include "ui/scheduletestutil.h"
#include "ui/services/desktopservices.h"
#include "ui/sequences/sequencedialogs.h"
#include "ui/sequences/soundsequence.h"

namespace sequences_test {

// Answers the file dialog with one file and keeps the filters it offered.
class TRecordingFiles final : public TFileDialogs {
 public:
  // An empty answer stands for a cancelled choice, as with Qt's own file dialog. The filter is
  // stored before the answer is returned, so a test can check what was offered either way.
  QString OpenFile(QWidget*, const QString&, const QString&, const QString& filter) override {
    filters.push_back(filter);
    return answer;
  }
  QString SaveFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString Folder(QWidget*, const QString&, const QString&) override { return {}; }
  QString answer;
  // One entry for each OpenFile call, so its size also tells how often the dialog was asked for.
  std::vector<QString> filters;
};

// Fixture for tests that work the window through its public widgets and then look in up to three
// places: the requests caught by spy_, the message boxes kept in boxes_, and the rows in the
// database. Sequence 1 is "Morning Chimes" and has the sounds; sequence 2, "Alarm Tones", starts
// without one.
class SoundSequences : public TScheduleTest {
 protected:
  // The delays are 10 seconds apart, so grid row r holds the sound at 10 * r seconds, which the
  // tests rely on when they select rows. A failed ASSERT here ends this helper alone, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartWithSounds() {
    ASSERT_NO_FATAL_FAILURE(StartSeeded());
    ASSERT_TRUE(Sql("insert into soundsequence(sequenceid,name) values (2,'Alarm Tones');"
                    "insert into sound(sequenceid,soundfile,timedelay) values (1,'/snd/a.wav',0),(1,'/snd/b.wav',10),"
                    "(1,'/snd/c.wav',20),(1,'/snd/d.wav',30);"));
  }
  // Needs a started fixture, and kSoundSequenceItem has to open a TfrmSoundSequence, since the
  // cast result is used directly.
  TfrmSoundSequence& Window() {
    QMdiSubWindow* sub = Main().OpenChild(kSoundSequenceItem);
    return *qobject_cast<TfrmSoundSequence*>(sub->widget());
  }
  // Loading the list with a name also selects that name. The check makes sure that later button
  // clicks act on the sequence the test means.
  TfrmSoundSequence& WindowOn(const char* sequence) {
    TfrmSoundSequence& w = Window();
    w.LoadSequenceList(QLatin1String(sequence));
    EXPECT_EQ(w.SelectedSequence(), QLatin1String(sequence));
    return w;
  }
  // Takes for granted that each cell of the column has an item, because item() gives null for a
  // cell that was not filled.
  static QStringList Column(const QTableWidget& grid, int column) {
    QStringList out;
    for (int r = 0; r < grid.rowCount(); ++r) out << grid.item(r, column)->text();
    return out;
  }
  // Gives an empty string when no box was shown, so a comparison fails plainly instead of calling
  // back() on an empty list.
  std::string LastBox() const { return boxes_.shown.empty() ? std::string() : boxes_.shown.back().text.toStdString(); }
  // Reads the rows over a connection of its own, so it shows what was stored and not what the
  // window displays. Two sounds come out as "0=/snd/a.wav;10=/snd/b.wav;". No rows, a failed open
  // and a failed query give the same empty string.
  std::string Sounds(int sequence) {
    std::string out;
    sqlite3* conn = nullptr;
    if (sqlite3_open(db().c_str(), &conn) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "select timedelay,soundfile from sound where sequenceid=" + std::to_string(sequence) + " order by timedelay";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out += std::to_string(sqlite3_column_int(st, 0)) + "=" +
               reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + ";";
    // The statement goes before the connection, since sqlite3_close refuses while a statement is
    // open. If the prepare failed, st is still null and finalize does nothing.
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
};

}  // namespace sequences_test

using sequences_test::SoundSequences;

TEST_F(SoundSequences, WindowListsSequencesSortedAndTheSoundsByDelay) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  EXPECT_TRUE(Main().Item(QStringLiteral("dxSoundSeq"))->isEnabled());
  EXPECT_TRUE(Main().Item(QStringLiteral("dxSoundSequence"))->isEnabled());
  TfrmSoundSequence& w = Window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Sound Sequences"));
  ASSERT_EQ(w.cbSequence->count(), 2);
  // "Alarm Tones" has the higher id, 2, yet stands first, so the order is by name and not by id.
  EXPECT_EQ(w.cbSequence->itemText(0), QStringLiteral("Alarm Tones"));
  EXPECT_EQ(w.SelectedSequence(), QStringLiteral("Alarm Tones"));
  // The sequence chosen at the start has no sounds, hence nothing to edit or delete, while adding
  // is possible.
  EXPECT_EQ(w.SoundGrid->rowCount(), 0);
  EXPECT_FALSE(w.btnEditSound->isEnabled());
  EXPECT_FALSE(w.btnDeleteSound->isEnabled());
  EXPECT_TRUE(w.btnAddSound->isEnabled());

  // QComboBox sends activated for a user's choice and not for setCurrentIndex, so the test emits
  // the signal itself to make the window load the sounds.
  w.cbSequence->setCurrentIndex(1);
  emit w.cbSequence->activated(1);
  EXPECT_EQ(Column(*w.SoundGrid, 0), (QStringList{"0", "10", "20", "30"}));
  EXPECT_EQ(Column(*w.SoundGrid, 1), (QStringList{"/snd/a.wav", "/snd/b.wav", "/snd/c.wav", "/snd/d.wav"}));
  // No row was picked by the test, so loading the sounds leaves one row selected. Other tests
  // clear the selection first for that reason.
  EXPECT_TRUE(w.btnEditSound->isEnabled());
  // Edit works on one row only.
  w.SoundGrid->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 1), true);
  // The range covers rows 0 and 1 over both columns, that is two sounds.
  EXPECT_FALSE(w.btnEditSound->isEnabled());

  // Without any sequence everything but Add is off.
  ASSERT_TRUE(Sql("delete from sound; delete from soundsequence;"));
  // The rows were deleted without the window's knowledge, so it has to be told to read the list
  // again.
  w.LoadSequenceList(QString());
  EXPECT_EQ(w.cbSequence->count(), 0);
  for (QPushButton* b : {w.btnRenameSequence, w.btnDeleteSequence, w.btnCopySequence, w.btnAddSound, w.btnEditSound,
                         w.btnDeleteSound})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_TRUE(w.btnAddSequence->isEnabled());
}

// The delay is checked before anything is sent: whole seconds 0 to 6000.
TEST_F(SoundSequences, SoundDialogChecksTheDelayAndFileThenSendsTheSound) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  // "Alarm Tones" has no sounds yet, so whatever is found in sequence 2 at the end came through
  // this dialog.
  TfrmSoundSequence& w = WindowOn("Alarm Tones");
  const std::string range = "Delay should be between 0 and 6000 seconds";
  const std::string number = "Invalid number of seconds for delay";
  struct TCase {
    const char* delay;
    const char* file;
    std::string warning;  // empty: sent
    // The TIMEDELAY text expected in the request; it is left empty for refused input.
    const char* sent;
  };
  // 0 and 6000 are the ends of the range, -1 and 6001 the first values beyond them. "1.5" and an
  // empty text are not whole numbers and get the other warning. The last row has a good delay, so
  // the missing file alone is refused.
  const TCase cases[] = {
      {"0", "/snd/x.wav", "", "0"},    {"6000", "/snd/y.wav", "", "6000"}, {"6001", "/snd/z.wav", range, ""},
      {"-1", "/snd/z.wav", range, ""}, {"1.5", "/snd/z.wav", number, ""},  {"", "/snd/z.wav", number, ""},
      {"5", "", "Please select a sound file.", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.delay);
    // Both records are emptied for each case, so a request or box of the case before can not
    // satisfy the checks.
    spy_.Clear();
    boxes_.shown.clear();
    // The answer runs while btnAddSoundClick is still on the stack, so it may hold c by reference.
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmAddSound&>(d);
      EXPECT_EQ(dialog.cbSequence->currentText(), QStringLiteral("Alarm Tones"));
      // The sound goes to the sequence selected in the window, so the dialog shows it but does not
      // let it be changed.
      EXPECT_FALSE(dialog.cbSequence->isEnabled());
      dialog.teDelay->setText(QLatin1String(c.delay));
      dialog.teSoundFile->setText(QLatin1String(c.file));
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    w.btnAddSoundClick();
    const auto sent = spy_.Sent("SOUNDSEQUENCES", "ADDSOUND");
    if (c.warning.empty()) {
      // An ASSERT, because sent[0] is read right after it.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Names(sent[0]), (std::vector<std::string>{"SEQUENCENAME", "SOUNDFILE", "TIMEDELAY", "SEQUENCEID"}));
      EXPECT_EQ(Value(sent[0], "SEQUENCENAME"), "Alarm Tones");
      EXPECT_EQ(Value(sent[0], "TIMEDELAY"), c.sent);
      EXPECT_FALSE(dialogs_.stillOpen);
      EXPECT_TRUE(boxes_.shown.empty()) << LastBox();
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(LastBox(), c.warning);
      // stillOpen tells that the answer returned with the dialog not closed, which is how a
      // refusal leaves it.
      EXPECT_TRUE(dialogs_.stillOpen);
    }
  }
  // Just the two accepted cases were stored; the five refused ones left no row.
  EXPECT_EQ(Sounds(2), "0=/snd/x.wav;6000=/snd/y.wav;");
  EXPECT_EQ(Column(*w.SoundGrid, 0), (QStringList{"0", "6000"}));

  // Browse offers WAV files from the sounds folder.
  sequences_test::TRecordingFiles files;
  services_.files = &files;
  files.answer = QStringLiteral("/snd/picked.wav");
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAddSound&>(d);
    // This answer presses Browse and not OK, so it tests the picked path without adding a sound.
    dialog.btnBrowse->click();
    EXPECT_EQ(dialog.teSoundFile->text(), QStringLiteral("/snd/picked.wav"));
  };
  w.btnAddSoundClick();
  ASSERT_EQ(files.filters.size(), 1u);
  EXPECT_TRUE(files.filters[0].contains(QStringLiteral("*.WAV"))) << files.filters[0].toStdString();
  EXPECT_FALSE(files.filters[0].contains(QStringLiteral("mp3"), Qt::CaseInsensitive));
  // files is a local object, so the pointer to it has to be taken back before the test ends.
  services_.files = nullptr;
}

TEST_F(SoundSequences, EditingOntoAnotherSoundsDelayIsRefusedAndTheFileAloneIsKept) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  TfrmSoundSequence& w = WindowOn("Morning Chimes");
  w.SoundGrid->selectRow(1);
  boxes_.shown.clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAddSound&>(d);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Edit Sound"));
    EXPECT_EQ(dialog.teDelay->text(), QStringLiteral("10"));
    EXPECT_EQ(dialog.teSoundFile->text(), QStringLiteral("/snd/b.wav"));
    // 20 seconds belongs to /snd/c.wav. The delay tells the sounds of a sequence apart, so moving
    // the sound from 10 to 20 is refused by the server.
    dialog.teDelay->setText(QStringLiteral("20"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  w.btnEditSoundClick();
  EXPECT_EQ(LastBox(), "Error: -1603 - WARNING: Sound already exists");
  EXPECT_TRUE(dialogs_.stillOpen);

  // Chosen again so the second edit starts from the sound at 10 seconds, whatever the refused edit
  // left selected.
  w.SoundGrid->selectRow(1);
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAddSound&>(d);
    dialog.teSoundFile->setText(QStringLiteral("/snd/new.wav"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  // Cleared after the refused edit, which had reached the server, so that the count below is of
  // the second edit alone.
  spy_.Clear();
  w.btnEditSoundClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  const auto sent = spy_.Sent("SOUNDSEQUENCES", "EDITSOUND");
  ASSERT_EQ(sent.size(), 1u);
  // The old delay says which sound is meant and the new one where it goes. Both travel even when,
  // as here, the delay stays 10.
  EXPECT_EQ(Names(sent[0]),
            (std::vector<std::string>{"SEQUENCENAME", "SOUNDFILE", "OLDTIMEDELAY", "NEWTIMEDELAY", "SEQUENCEID"}));
  EXPECT_EQ(Sounds(1), "0=/snd/a.wav;10=/snd/new.wav;20=/snd/c.wav;30=/snd/d.wav;");
}

TEST_F(SoundSequences, ThreeSelectedSoundsGoAfterOneQuestion) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  TfrmSoundSequence& w = WindowOn("Morning Chimes");
  // setRangeSelected adds to a selection. Without this a row selected by loading, such as the one
  // at 0 seconds, could be deleted too.
  w.SoundGrid->clearSelection();
  // Rows 1 to 3 over both columns: the sounds at 10, 20 and 30 seconds.
  w.SoundGrid->setRangeSelected(QTableWidgetSelectionRange(1, 0, 3, 1), true);
  // Cancel keeps them.
  boxes_.Answer(mbCancel);
  w.btnDeleteSoundClick();
  EXPECT_EQ(Sounds(1), "0=/snd/a.wav;10=/snd/b.wav;20=/snd/c.wav;30=/snd/d.wav;");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(LastBox(), "Are you sure you would like to remove the sound of Morning Chimes at 10, 20, 30 seconds?");
  // The question opens 5 pixels right of and 100 below the top left corner of the window's frame.
  EXPECT_EQ(boxes_.shown[0].at, ScreenFrame(w).topLeft() + QPoint(5, 100));

  spy_.Clear();
  boxes_.Answer(mbOK);
  w.btnDeleteSoundClick();
  // The list was not cleared, so this is the cancelled question and the confirmed one, and no box
  // for a single sound.
  EXPECT_EQ(boxes_.shown.size(), 2u);
  const auto sent = spy_.Sent("SOUNDSEQUENCES", "DELETESOUND");
  ASSERT_EQ(sent.size(), 3u);
  // One request per sound in row order: i = 0 gives 10 and i = 2 gives 30.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Value(sent[i], "TIMEDELAY"), std::to_string(10 * (i + 1)));
  // The list is read again once after the three deletions, not after each of them.
  EXPECT_EQ(spy_.Sent("SOUNDSEQUENCES", "LISTSEQUENCES").size(), 1u) << "one reload";
  EXPECT_EQ(Sounds(1), "0=/snd/a.wav;");
  EXPECT_EQ(Column(*w.SoundGrid, 0), QStringList{"0"});
  EXPECT_EQ(w.SelectedSequence(), QStringLiteral("Morning Chimes"));
}

// A sound a colleague deleted before the window heard of it: of several
// sounds the operator deletes at once, the refused one is named in its box
// (the server's words do not say which), and the others still go.
TEST_F(SoundSequences, ARefusedSoundOfSeveralIsNamed) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  TfrmSoundSequence& w = WindowOn("Morning Chimes");
  w.SoundGrid->clearSelection();
  w.SoundGrid->setRangeSelected(QTableWidgetSelectionRange(1, 0, 2, 1), true);
  // Deleted after the rows were selected, so the grid still offers the sound at 10 seconds and its
  // deletion is what the server refuses.
  ASSERT_TRUE(Sql("delete from sound where sequenceid=1 and timedelay=10;"));
  boxes_.Answer(mbOK);
  w.btnDeleteSoundClick();
  // The question, then one refusal. The sound at 20 seconds adds no box.
  ASSERT_EQ(boxes_.shown.size(), 2u);
  const std::string refusal = boxes_.shown[1].text.toStdString();
  // rfind with position 0 matches at the very start or not at all, so this asks whether the text
  // begins with the sound's name.
  EXPECT_EQ(refusal.rfind("The sound of Morning Chimes at 10 seconds\n", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Sound not found"), std::string::npos) << refusal;
  EXPECT_EQ(Sounds(1), "0=/snd/a.wav;30=/snd/d.wav;");
}

TEST_F(SoundSequences, DeletingASequenceTakesItsBellsOffAnOpenDayScheduler) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  // Looks for the seeded bell at 08:05 that plays sequence 1. It reads the grid anew on each call,
  // so the same check serves before and after the deletion.
  auto hasChimes = [&] {
    for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r)
      if (day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text().startsWith(QLatin1String("08:05"))) return true;
    return false;
  };
  // The bell has to be there first, or its absence later would prove nothing.
  ASSERT_TRUE(hasChimes());
  TfrmSoundSequence& w = WindowOn("Morning Chimes");
  boxes_.Answer(mbOK);
  w.btnDeleteSequenceClick();
  EXPECT_EQ(LastBox(), "Are you sure you would like to remove the sequence Morning Chimes with the bells that play it?");
  EXPECT_EQ(w.cbSequence->count(), 1);
  EXPECT_EQ(Bells("sequenceid=1"), 0);
  EXPECT_FALSE(hasChimes());
  // The scheduler redraws its bells but stays on the schedule that was open.
  EXPECT_EQ(day.SelectedSchedule(), QStringLiteral("Regular Day"));
}

// Names with a quote never reach the server: a quote would not come back
// as it was sent. The server's refusals leave the dialog open.
TEST_F(SoundSequences, NameAndCopyDialogsRefuseQuotesAndShowTheServersRefusal) {
  ASSERT_NO_FATAL_FAILURE(StartWithSounds());
  TfrmSoundSequence& w = WindowOn("Morning Chimes");
  const std::string quote = "Quotation marks not allowed in name";
  struct TCase {
    const char* name;
    bool copy;  // the copy dialog, else the add dialog
    const char* text;
    std::string box;  // empty: stored and selected
  };
  // The cases run in this order on one database. "Fire Drill" and "Chimes 2", stored by the
  // accepted ones, are used again after the loop.
  const TCase cases[] = {
      {"add with a quote", false, "Say \"Hi\"", quote},
      {"add a taken name", false, "Alarm Tones", "Error: -1601 - WARNING: Sequence with the name already exists"},
      {"add", false, "Fire Drill", ""},
      {"copy without a name", true, "", "Please enter a name for the new schedule"},
      {"copy with a quote", true, "Copy \"2\"", quote},
      {"copy onto a taken name", true, "Alarm Tones", "Error: -1611 - WARNING: Sequence with the name already exists"},
      {"copy", true, "Chimes 2", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.shown.clear();
    spy_.Clear();
    // An accepted case selects its new sequence. Going back to "Morning Chimes" makes each copy
    // start from the one with four sounds.
    w.LoadSequenceList(QStringLiteral("Morning Chimes"));
    dialogs_.answer = [&](QDialog& d) {
      if (c.copy)
        static_cast<TfrmCopySoundSequence&>(d).teNewSequenceName->setText(QString::fromUtf8(c.text));
      else
        static_cast<TfrmAddSoundSeq&>(d).teName->setText(QString::fromUtf8(c.text));
      (c.copy ? static_cast<TfrmCopySoundSequence&>(d).Frame11 : static_cast<TfrmAddSoundSeq&>(d).Frame11)
          ->CustomAdvGlowButton1->click();
    };
    if (c.copy)
      w.btnCopySequenceClick();
    else
      w.btnAddSequenceClick();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes_.shown.empty()) << LastBox();
      EXPECT_FALSE(dialogs_.stillOpen);
      EXPECT_EQ(w.SelectedSequence(), QString::fromUtf8(c.text));
    } else {
      EXPECT_EQ(LastBox(), c.box);
      EXPECT_TRUE(dialogs_.stillOpen);
      // A quote or an empty name is caught in the dialog, so no request may exist. A taken name is
      // known to the server alone, so that request does go out and is not checked here.
      if (c.box == quote || c.text[0] == '\0') {
        EXPECT_TRUE(spy_.Sent("SOUNDSEQUENCES", c.copy ? "DUPLICATESEQUENCE" : "ADDSEQUENCE").empty());
      }
    }
  }
  // The id is looked up by name because the server chose it. The copy has to carry the four sounds
  // with their delays.
  EXPECT_EQ(Sounds(std::stoi(SqlValue("select sequenceid from soundsequence where name='Chimes 2'"))),
            "0=/snd/a.wav;10=/snd/b.wav;20=/snd/c.wav;30=/snd/d.wav;");

  // Rename: the dialog starts with the present name; a quote is refused.
  w.LoadSequenceList(QStringLiteral("Fire Drill"));
  // The quoted name comes first. Its refusal must leave the sequence as it was, since the second
  // round again expects "Fire Drill" in the dialog.
  for (const char* name : {"Drill \"A\"", "Evacuation"}) {
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmAddSoundSeq&>(d);
      EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Rename Sound Sequence"));
      EXPECT_EQ(dialog.teName->text(), QStringLiteral("Fire Drill"));
      dialog.teName->setText(QString::fromUtf8(name));
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    w.btnRenameSequenceClick();
  }
  // Two attempts but one request: the quoted name was stopped before sending.
  EXPECT_EQ(spy_.Sent("SOUNDSEQUENCES", "RENAMESEQUENCE").size(), 1u);
  EXPECT_EQ(w.SelectedSequence(), QStringLiteral("Evacuation"));
}
