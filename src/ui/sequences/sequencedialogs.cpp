/*
 * Collects and checks what the operator types about a sequence or one of its sounds, then turns it
 * into a SOUNDSEQUENCES request. The opener constructs a dialog, sets its public fields (mode,
 * names, keys) and only then runs it, so the add/rename and add/edit dialogs copy those fields
 * into their controls at the first showEvent, not in the constructor. OK checks the input, sends
 * through SendChecked, and on success reloads the owning window before accept(). A failed check or
 * a refused command returns early, which leaves the dialog open with the text as typed.
 */
#include "ui/sequences/sequencedialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globals.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/sequences/soundsequence.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/typedfields.h"

namespace {

// One table serves both adding and renaming: "Caption" is the title for adding,
// strcnrenamesoundseq the one for renaming.
const TTextTable kNameTexts = {
    {"Caption", "Add Sound Sequence"},
    {"Label1", "Enter a name for the sound sequence:"},
    {"strcnrenamesoundseq", "Rename Sound Sequence"},
    {"strcnwsequencename", "Please enter a name for the sound sequence."},
};

// The label and button keys equal the object names of the controls, which is how UpdateStrings
// finds them. The 6000 is written out in two of the texts, so a change of kMaxSoundDelay needs a
// change here as well.
const TTextTable kSoundTexts = {
    {"Caption", "Add Sound"},
    {"lblDelay", "Start Time:"},
    {"lblDelayNote", "(Seconds from Bell Time - 0-6000 seconds)"},
    {"lblSequence", "Sequence:"},
    {"lblSoundFile", "Sound File:"},
    {"btnBrowse", "Browse..."},
    {"strcneditsound", "Edit Sound"},
    {"strcnwsequencecount", "Unable to get sequence count"},
    {"strcnwdelayvalue", "Delay should be between 0 and 6000 seconds"},
    {"strcnwdelay", "Invalid number of seconds for delay"},
    {"strcnwsoundfile", "Please select a sound file."},
};

const TTextTable kCopyTexts = {
    {"Caption", "Copy Sound Sequence"},
    {"Label1", "Enter a name for the new sequence:"},
};

// Not translated: the text the copy dialog has always shown.
const char* const kEmptyCopyName = "Please enter a name for the new schedule";

std::string S(const QString& s) { return s.toStdString(); }


// Sends one command and reads its reply; an error is shown at the dialog's
// corner and answers false.
bool SendChecked(QDialog& dialog, TfrmMain& main, const char* command, const TXmlAttrs& params) {
  const TReplyReader reader(main.Services().sender->Send(BuildRequest("SOUNDSEQUENCES", command, params)),
                            "SOUNDSEQUENCES", command);
  // A reply that is not an error counts as done; the callers take true as leave to reload the
  // window and close.
  if (!reader.IsError()) return true;
  main.Services().boxes->Warning(&dialog, QString::fromStdString(reader.ErrorText()), dialog.frameGeometry().topLeft());
  return false;
}

// A sequence name the lists can find again: a quote would come back changed.
bool NameAccepted(QDialog& dialog, TfrmMain& main, const QString& name) {
  if (!name.contains(QLatin1Char('"'))) return true;
  // The copy dialog calls this too, yet the warning is looked up under the name dialog's
  // "frmAddSoundSeq", so both show the same text.
  const TUiTexts shared("frmAddSoundSeq", kNameTexts);
  main.Services().boxes->Warning(&dialog, shared.Text("strcnwquotenotallowed"), dialog.frameGeometry().topLeft());
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

TDelayEdit::TDelayEdit(QWidget* parent) : TDigitSpinEdit(parent, 0, kMaxSoundDelay, 0) {
  setObjectName(QStringLiteral("teDelay"));
  // An untouched field therefore means a delay of 0, a sound that starts with the bell.
  setText(QStringLiteral("0"));
}

// Accepting every text keeps the spin box from blocking or correcting keystrokes. "abc" and "7000"
// both stay in the field until OK, where the first fails as no number and the second as out of
// range.
QValidator::State TDelayEdit::validate(QString&, int&) const { return QValidator::Acceptable; }

void PlaceOverSequenceWindow(QDialog& dialog, const TfrmSoundSequence& window) {
  // The position is worked out from the dialog's present frame size, so the constructors call this
  // last, after adjustSize() and any resize().
  dialog.move(DialogCentredOver(ScreenFrame(window), dialog.frameGeometry().size(), ScreenSizeOf(window)));
}

// ---------------------------------------------------------------------------

TfrmAddSoundSeq::TfrmAddSoundSeq(TfrmSoundSequence& window)
    : QDialog(&window.Main()), window_(window), texts_("frmAddSoundSeq", kNameTexts) {
  setObjectName(QStringLiteral("frmAddSoundSeq"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  teName = new QLineEdit(this);
  teName->setObjectName(QStringLiteral("teName"));
  Label1->setBuddy(teName);
  outer->addWidget(Label1);
  outer->addWidget(teName);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  // The first button runs the checks and may leave the dialog open; the second closes it without
  // sending anything.
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddSoundSeq::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddSoundSeq::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddSoundSeq::UpdateStrings);
  adjustSize();
  resize(std::max(width(), 360), height());
  PlaceOverSequenceWindow(*this, window_);
}

void TfrmAddSoundSeq::UpdateStrings() {
  // The constructor calls this before the opener has set openadd, so until the first show the
  // title is the one for adding. Afterwards openadd can be relied on, and a language change during
  // a rename keeps the rename title.
  setWindowTitle(Text(openadd || !shown_ ? "Caption" : "strcnrenamesoundseq"));
  Label1->setText(Text("Label1"));
}

void TfrmAddSoundSeq::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Qt can deliver further show events to the same dialog; filling the field again would overwrite
  // what the operator has typed since.
  if (shown_) return;
  shown_ = true;
  if (!openadd) {
    teName->setText(sequencename);
    // The title set in the constructor was the one for adding, as openadd still had its default
    // then.
    setWindowTitle(Text("strcnrenamesoundseq"));
  }
  teName->setFocus();
}

void TfrmAddSoundSeq::Frame11CustomAdvGlowButton1Click() {
  TfrmMain& main = window_.Main();
  const QString name = teName->text();
  // True means the name was refused and the operator told, so nothing is left to do here.
  if (RefuseBlankName(this, *teName, *main.Services().boxes, Text("strcnwsequencename"), frameGeometry().topLeft()))
    return;
  if (!NameAccepted(*this, main, name)) return;
  // A new sequence has only a name to send. A rename sends the old name and the key together, so
  // that the server can tell which sequence is meant.
  if (openadd) {
    if (!SendChecked(*this, main, "ADDSEQUENCE", TXmlAttrs{{"SEQUENCENAME", S(name)}})) return;
  } else {
    if (!SendChecked(*this, main, "RENAMESEQUENCE",
                     TXmlAttrs{{"OLDNAME", S(sequencename)}, {"NEWNAME", S(name)}, {"SEQUENCEID", sequenceid}}))
      return;
    // The Day Scheduler shows sequences by name.
    if (TfrmDaySchedule* day = DayScheduleWindow(main)) {
      // The rename is already stored on the server at this point. A failure to refresh the other
      // window is swallowed so that this window's reload and accept() still happen.
      try {
        day->LoadDayScheduleList(day->SelectedSchedule(), QString());
      } catch (const std::exception&) {
      }
    }
  }
  // Passing the name just stored makes the reload select the added or renamed sequence.
  window_.LoadSequenceList(name);
  accept();
}

// ---------------------------------------------------------------------------

TfrmAddSound::TfrmAddSound(TfrmSoundSequence& window)
    : QDialog(&window.Main()), window_(window), texts_("frmAddSound", kSoundTexts) {
  setObjectName(QStringLiteral("frmAddSound"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  // The object name given here doubles as the key of the label's text in kSoundTexts.
  auto label = [&](const char* name) {
    auto* l = new QLabel(this);
    l->setObjectName(QLatin1String(name));
    return l;
  };
  lblDelay_ = label("lblDelay");
  teDelay = new TDelayEdit(this);
  // Leaves room for six digits, more than the four of the longest delay, plus 40 pixels, and never
  // goes below 90 pixels.
  teDelay->setFixedWidth(std::max(90, teDelay->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 40));
  lblDelayNote_ = label("lblDelayNote");
  lblDelay_->setBuddy(teDelay);
  auto* delayRow = new QHBoxLayout;
  delayRow->addWidget(teDelay);
  delayRow->addWidget(lblDelayNote_, 1);
  grid->addWidget(lblDelay_, 0, 0);
  grid->addLayout(delayRow, 0, 1, 1, 2);

  lblSequence_ = label("lblSequence");
  cbSequence = new QComboBox(this);
  cbSequence->setObjectName(QStringLiteral("cbSequence"));
  // It only shows which sequence the sound goes to.
  cbSequence->setEnabled(false);
  lblSequence_->setBuddy(cbSequence);
  grid->addWidget(lblSequence_, 1, 0);
  grid->addWidget(cbSequence, 1, 1, 1, 2);

  lblSoundFile_ = label("lblSoundFile");
  teSoundFile = new QLineEdit(this);
  teSoundFile->setObjectName(QStringLiteral("teSoundFile"));
  teSoundFile->setMinimumWidth(300);
  btnBrowse = new QPushButton(this);
  btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
  lblSoundFile_->setBuddy(teSoundFile);
  grid->addWidget(lblSoundFile_, 2, 0);
  grid->addWidget(teSoundFile, 2, 1);
  grid->addWidget(btnBrowse, 2, 2);
  grid->setColumnStretch(1, 1);
  outer->addLayout(grid);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddSound::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddSound::reject);
  connect(btnBrowse, &QPushButton::clicked, this, &TfrmAddSound::btnBrowseClick);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddSound::UpdateStrings);

  TfrmMain& main = window_.Main();
  // The constructor itself asks the server, so the names are in the box before showEvent looks for
  // sequencename among them.
  const std::string reply = main.Services().sender->Send(BuildRequest("DAYSCHEDULER", "LISTSEQUENCES", std::nullopt));
  const TReplyReader reader(reply, "DAYSCHEDULER", "LISTSEQUENCES");
  // A reply that does not match, or an error, leaves the box empty without a warning. The dialog
  // still works, since OK takes the sequence from the window and not from this box.
  if (reader.Matches() && !reader.IsError()) {
    if (!reader.Count())
      main.Services().boxes->Warning(this, Text("strcnwsequencecount"), main.frameGeometry().topLeft());
    for (const TXmlElementView& item : reader.Items()) cbSequence->addItem(QString::fromStdString(item.Attr(1)));
    // Provisional: showEvent moves to sequencename when the list has it.
    if (cbSequence->count() > 0) cbSequence->setCurrentIndex(0);
  }
  adjustSize();
  PlaceOverSequenceWindow(*this, window_);
}

void TfrmAddSound::UpdateStrings() {
  setWindowTitle(Text(openadd || !shown_ ? "Caption" : "strcneditsound"));
  for (QLabel* l : {lblDelay_, lblDelayNote_, lblSequence_, lblSoundFile_}) l->setText(Text(S(l->objectName())));
  btnBrowse->setText(Text("btnBrowse"));
}

void TfrmAddSound::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shown_) return;
  shown_ = true;
  // Case counts in the match: "Lunch" does not find "lunch".
  const int index = cbSequence->findText(sequencename, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) cbSequence->setCurrentIndex(index);
  if (!openadd) {
    setWindowTitle(Text("strcneditsound"));
    // Only the control gets a copy that can be edited. The timedelay field keeps the old value,
    // which OK sends to say which sound is being changed.
    teDelay->setText(timedelay);
    teSoundFile->setText(soundfile);
  }
  teDelay->setFocus();
}

void TfrmAddSound::Warn(const QString& text) {
  window_.Main().Services().boxes->Warning(this, text, frameGeometry().topLeft());
}

void TfrmAddSound::btnBrowseClick() {
  // Sequences play WAV files only.
  const QString file = window_.Main().Services().files->OpenFile(
      this, QString(), QString::fromStdString(gAppDir() + "sounds"), BothCaseFilter(FileDialogFilter(Text("strcnwav"))));
  // A cancelled file dialog gives an empty name; the path already in the field then stays.
  if (!file.isEmpty()) teSoundFile->setText(file);
}

void TfrmAddSound::Frame11CustomAdvGlowButton1Click() {
  const QString file = teSoundFile->text();
  if (file.isEmpty()) {
    Warn(Text("strcnwsoundfile"));
    return;
  }
  bool number = false;
  // toInt clears the flag for an empty text, for "12.5" and for a number too large for int. "-5"
  // does parse, so it is caught by the range check below instead.
  const int delay = teDelay->text().toInt(&number);
  if (!number) {
    Warn(Text("strcnwdelay"));
    return;
  }
  // Both ends are allowed: 0 and 6000 pass, -1 and 6001 do not.
  if (delay < 0 || delay > kMaxSoundDelay) {
    Warn(Text("strcnwdelayvalue"));
    return;
  }
  // The sound goes to the sequence the window shows.
  // By its key too: not a colleague's sequence that took its name.
  const std::string sequence = S(window_.SelectedSequence());
  const std::string sequenceid = window_.SelectedSequenceId();
  // An edit names the sound by its old delay: moving one from 30 to 45 sends OLDTIMEDELAY "30" and
  // NEWTIMEDELAY "45". The new delay is written from the parsed number, so a typed "007" goes out
  // as "7".
  const bool sent =
      openadd ? SendChecked(*this, window_.Main(), "ADDSOUND",
                            TXmlAttrs{{"SEQUENCENAME", sequence}, {"SOUNDFILE", S(file)},
                                      {"TIMEDELAY", std::to_string(delay)}, {"SEQUENCEID", sequenceid}})
              : SendChecked(*this, window_.Main(), "EDITSOUND",
                            TXmlAttrs{{"SEQUENCENAME", sequence}, {"SOUNDFILE", S(file)},
                                      {"OLDTIMEDELAY", S(timedelay)}, {"NEWTIMEDELAY", std::to_string(delay)},
                                      {"SEQUENCEID", sequenceid}});
  if (!sent) return;
  // This has to come before accept(): once the dialog has closed, the window looks for the saved
  // sound's row in the reloaded grid.
  window_.LoadSequenceList(window_.SelectedSequence());
  accept();
}

// ---------------------------------------------------------------------------

TfrmCopySoundSequence::TfrmCopySoundSequence(TfrmSoundSequence& window)
    : QDialog(&window.Main()), window_(window), texts_("frmCopySoundSequence", kCopyTexts) {
  setObjectName(QStringLiteral("frmCopySoundSequence"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  teNewSequenceName = new QLineEdit(this);
  teNewSequenceName->setObjectName(QStringLiteral("teNewSequenceName"));
  Label1->setBuddy(teNewSequenceName);
  outer->addWidget(Label1);
  outer->addWidget(teNewSequenceName);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmCopySoundSequence::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmCopySoundSequence::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmCopySoundSequence::UpdateStrings);
  adjustSize();
  resize(std::max(width(), 360), height());
  PlaceOverSequenceWindow(*this, window_);
}

void TfrmCopySoundSequence::UpdateStrings() {
  // This dialog has a single mode and shows none of the opener's fields, so it needs neither a
  // second title nor a showEvent.
  setWindowTitle(Text("Caption"));
  Label1->setText(Text("Label1"));
}

void TfrmCopySoundSequence::Frame11CustomAdvGlowButton1Click() {
  TfrmMain& main = window_.Main();
  const QString name = teNewSequenceName->text();
  if (name.isEmpty()) {
    main.Services().boxes->Warning(this, QLatin1String(kEmptyCopyName), frameGeometry().topLeft());
    return;
  }
  if (!NameAccepted(*this, main, name)) return;
  // The old name and key were set by the opener, so the copy is made of the sequence chosen at
  // that time, even if the window's selection has moved since.
  if (!SendChecked(*this, main, "DUPLICATESEQUENCE",
                   TXmlAttrs{{"OLDNAME", S(oldsequencename)}, {"NEWNAME", S(name)}, {"SEQUENCEID", oldsequenceid}}))
    return;
  // Selects the new copy in the window, not the sequence it was made from.
  window_.LoadSequenceList(name);
  accept();
}
