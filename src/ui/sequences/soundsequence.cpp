/*
 * Shows the server's sound sequences in a combo box and the sounds of the chosen one in a grid,
 * with buttons to add, rename, copy and delete. LoadSequenceList is the centre: it reads the
 * names, decides which one is selected, has LoadSoundGrid fetch and draw the sounds, and sets the
 * buttons. Changes go to the server first and show here through a reload. When the server's data
 * changes, FollowServer runs the same loading with following_ set, which restores the selection by
 * key instead of by name or position. sequencelist and soundlist hold what was read last.
 */
#include "ui/sequences/soundsequence.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMdiSubWindow>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/main/mainwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulemodels.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/sequences/sequencedialogs.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/followserver.h"

namespace {

// The label and button keys equal the controls' object names. In strcnwremovesounds and
// strcnsoundat, %1 is the delay and %2 the sequence although %2 comes first in the sentence, so
// callers pass the delay first.
const TTextTable kTexts = {
    {"Caption", "Sound Sequences"},
    {"lblSequence", "Sound Sequence:"},
    {"lblSounds", "Sounds In Sequence"},
    {"btnAddSequence", "Add..."},
    {"btnRenameSequence", "Rename..."},
    {"btnDeleteSequence", "Delete..."},
    {"btnCopySequence", "Copy To New Sequence"},
    {"btnAddSound", "Add Sound..."},
    {"btnEditSound", "Edit Sound..."},
    {"btnDeleteSound", "Delete Sound..."},
    {"strcngsoundfile", "Sound File"},
    {"strcngtime", "Time"},
    {"strcnwremovesounds", "Are you sure you would like to remove the sound of %2 at %1 seconds?"},
    {"strcnremoved", "Removed:"},
    {"strcnwremovesequence", "Are you sure you would like to remove the sequence %1 with the bells that play it?"},
    {"strcnsequencegone", "Sound sequence %1 was removed meanwhile; no sequence is chosen"},
    {"strcnsoundgone", "Removed meanwhile: the sounds at %1 seconds"},
    {"strcnsoundat", "The sound of %2 at %1 seconds"},
    {"strcnwdayschedulecount", "Unable to get day schedule count"},
    {"strcnwsounditemcount", "Unable to get sound item count"},
};

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

void TfrmSoundSequence::Register(TfrmMain& main) {
  // Only a factory is handed over; the window, whose constructor already queries the server, is
  // built when the main window calls it.
  main.SetWindowFactory(kSoundSequenceItem, [](TfrmMain& m) { return new TfrmSoundSequence(m); });
}

TfrmSoundSequence* TfrmSoundSequence::Open(const TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(kSoundSequenceItem);
  // Null when the window is not open, and also when the child holds a widget of another type, as
  // qobject_cast then fails.
  return sub ? qobject_cast<TfrmSoundSequence*>(sub->widget()) : nullptr;
}

TfrmSoundSequence::TfrmSoundSequence(TfrmMain& main) : main_(main), texts_("frmSoundSequence", kTexts) {
  setObjectName(QStringLiteral("frmSoundSequence"));
  // Qt deletes the window once it has closed, so a pointer got from Open must not be kept beyond
  // that.
  setAttribute(Qt::WA_DeleteOnClose);
  // The object name is also the key of the caption in kTexts, which UpdateStrings relies on.
  auto button = [&](const char* name) {
    auto* b = new QPushButton(this);
    b->setObjectName(QLatin1String(name));
    return b;
  };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);

  auto* top = new QHBoxLayout;
  lblSequence_ = new QLabel(this);
  lblSequence_->setObjectName(QStringLiteral("lblSequence"));
  cbSequence = new QComboBox(this);
  cbSequence->setObjectName(QStringLiteral("cbSequence"));
  cbSequence->setMinimumContentsLength(14);
  // The width follows the 14 characters set above and not the longest entry, so a long sequence
  // name cannot widen the window.
  cbSequence->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  lblSequence_->setBuddy(cbSequence);
  btnAddSequence = button("btnAddSequence");
  btnRenameSequence = button("btnRenameSequence");
  btnDeleteSequence = button("btnDeleteSequence");
  btnCopySequence = button("btnCopySequence");
  top->addWidget(lblSequence_);
  top->addWidget(cbSequence, 1);
  for (QPushButton* b : {btnAddSequence, btnRenameSequence, btnDeleteSequence, btnCopySequence}) top->addWidget(b);
  outer->addLayout(top);

  lblSounds_ = new QLabel(this);
  lblSounds_->setObjectName(QStringLiteral("lblSounds"));
  outer->addWidget(lblSounds_);
  auto* body = new QHBoxLayout;
  // Column 0 holds the delay and column 1 the file. The edit, delete and follow code reads the
  // cells by these numbers.
  SoundGrid = new TGrid(0, 2, this);
  SoundGrid->setObjectName(QStringLiteral("SoundGrid"));
  SoundGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  SoundGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  SoundGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SoundGrid->verticalHeader()->hide();
  SoundGrid->verticalHeader()->setDefaultSectionSize(SoundGrid->fontMetrics().height() + 8);
  SoundGrid->setAlternatingRowColors(true);
  SoundGrid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  SoundGrid->horizontalHeader()->setHighlightSections(false);
  SoundGrid->setColumnWidth(0, 70);
  lblSounds_->setBuddy(SoundGrid);
  body->addWidget(SoundGrid, 1);
  auto* right = new QVBoxLayout;
  btnAddSound = button("btnAddSound");
  btnEditSound = button("btnEditSound");
  btnDeleteSound = button("btnDeleteSound");
  for (QPushButton* b : {btnAddSound, btnEditSound, btnDeleteSound}) right->addWidget(b);
  right->addStretch(1);
  body->addLayout(right);
  outer->addLayout(body, 1);

  // activated comes only from the operator's choice, not from clear(), addItems() or
  // setCurrentIndex(), so LoadSequenceList can refill the box without starting another load from
  // here.
  connect(cbSequence, &QComboBox::activated, this, [this](int) {
    // The operator's own choice, after a sequence went from under them.
    sequenceGone_ = false;
    LoadSoundGrid(true);
    SetSequenceButtons(true);
    UpdateEditEnabled();
  });
  connect(btnAddSequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnAddSequenceClick);
  connect(btnRenameSequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnRenameSequenceClick);
  connect(btnDeleteSequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnDeleteSequenceClick);
  connect(btnCopySequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnCopySequenceClick);
  connect(btnAddSound, &QPushButton::clicked, this, &TfrmSoundSequence::btnAddSoundClick);
  connect(btnEditSound, &QPushButton::clicked, this, &TfrmSoundSequence::btnEditSoundClick);
  connect(btnDeleteSound, &QPushButton::clicked, this, &TfrmSoundSequence::btnDeleteSoundClick);
  connect(SoundGrid, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
    // Double-clicking obeys the same state as the button, so it does nothing unless exactly one
    // sound is selected.
    if (btnEditSound->isEnabled()) btnEditSoundClick();
  });
  connect(SoundGrid, &QTableWidget::itemSelectionChanged, this, &TfrmSoundSequence::UpdateEditEnabled);

  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmSoundSequence::UpdateStrings);

  // Off until a load has found a sequence to act on. If the first reply is unusable,
  // LoadSequenceList returns early and they stay off.
  SetSequenceButtons(false);
  LoadSequenceList(QString());
  // A colleague's sequences and sounds, and what a refusal says has
  // changed, show without the operator asking.
  auto* follow = new TFollowServer(*this, [this] { FollowServer(); });
  connect(&main_, &TfrmMain::sequencesChanged, follow, &TFollowServer::Request);
  setMinimumSize(std::max(minimumSizeHint().width(), 492), 175);
  resize(std::max(620, minimumSizeHint().width()), 380);
}

void TfrmSoundSequence::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblSequence_->setText(Text("lblSequence"));
  lblSounds_->setText(Text("lblSounds"));
  NameAfter(*SoundGrid, *lblSounds_);
  // Covers every push button in the window, so a new one needs its object name as a key in kTexts.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setText(Text(S(b->objectName())));
  SoundGrid->setHorizontalHeaderLabels({Text("strcngtime"), Text("strcngsoundfile")});
  // The buttons on the right share the widest caption's width.
  int width = 0;
  // Measured after the captions are set, since their length changes with the language. Widths of
  // 84, 131 and 96 give all three buttons 131; if none reaches 100, all get 100.
  for (QPushButton* b : {btnAddSound, btnEditSound, btnDeleteSound}) width = std::max(width, GetButtonWidth(*b));
  for (QPushButton* b : {btnAddSound, btnEditSound, btnDeleteSound}) b->setFixedWidth(std::max(width, 100));
}

void TfrmSoundSequence::SetSequenceButtons(bool enabled) {
  SetEnabledKeepingFocus({btnRenameSequence, btnDeleteSequence, btnCopySequence, btnAddSound}, enabled);
  // Switching on leaves Edit and Delete Sound alone, because they depend on the rows selected in
  // the grid; UpdateEditEnabled decides about them.
  if (!enabled) SetEnabledKeepingFocus({btnEditSound, btnDeleteSound}, false);
}

void TfrmSoundSequence::LoadSequenceList(const QString& sequencename) {
  cbSequence->clear();
  const std::string reply =
      main_.Services().sender->Send(BuildRequest("SOUNDSEQUENCES", "LISTSEQUENCES", std::nullopt));
  const TReplyReader reader(reply, "SOUNDSEQUENCES", "LISTSEQUENCES");
  if (!reader.Matches() || reader.IsError()) return;
  const auto list = ReadIdNameList(reader);
  // An empty list is a valid answer and not a failure: both stored lists, the grid and the buttons
  // are cleared without a warning.
  if (list && list->empty()) {
    sequencelist.clear();
    soundlist.clear();
    SetSequenceButtons(false);
    SoundGrid->setRowCount(0);
    return;
  }
  // The list could not be read from the reply. After the warning the names read earlier are still
  // in sequencelist, and the box is filled from them again.
  if (!list) {
    main_.Services().boxes->Warning(this, Text("strcnwdayschedulecount"), main_.frameGeometry().topLeft());
  } else {
    sequencelist.clear();
    for (const auto& [id, name] : *list) sequencelist.push_back({id, name});
  }
  // Only this copy is sorted; sequencelist keeps the server's order. An index in the box is
  // therefore no index into sequencelist, and records are looked up by name.
  QStringList names;
  for (const TSequenceRecord& r : sequencelist) names << Q(r.sequencename);
  // A sorted list, as the operator reads it.
  std::stable_sort(names.begin(), names.end(),
                   [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  cbSequence->addItems(names);
  // Following the server, the sequence of its key, and none when it went:
  // never another in its place, which the operator's next Delete would
  // remove. Nor while the operator has chosen none since.
  QString wanted = sequencename;
  // The key survives a rename: if the chosen sequence was "Lunch" and a colleague made it "Noon",
  // its key now leads to "Noon", and that is selected.
  if (following_) {
    wanted.clear();
    for (const TSequenceRecord& r : sequencelist)
      if (!followSequenceId_.empty() && r.sequenceid == followSequenceId_) wanted = Q(r.sequencename);
  }
  // The fallback when the wanted name is missing. With A, B and C listed, "B" gives index 1, and
  // an unknown "X" gives 0 on an ordinary load but -1, no selection, while following.
  int index = following_ || (sequenceGone_ && sequencename.isEmpty()) ? -1 : 0;
  for (int i = 0; i < cbSequence->count(); ++i)
    if (cbSequence->itemText(i) == wanted) index = i;
  cbSequence->setCurrentIndex(cbSequence->count() ? index : -1);
  // Remembered for the next load: an empty name then keeps the box without a selection until the
  // operator picks a sequence or a load names one.
  sequenceGone_ = cbSequence->currentIndex() < 0;
  if (sequenceGone_) soundlist.clear();
  // With no sequence selected there is no name to ask the server about, so the grid is only
  // redrawn from the list just emptied.
  LoadSoundGrid(!sequenceGone_);
  SetSequenceButtons(!sequenceGone_);
  UpdateEditEnabled();
}

std::string TfrmSoundSequence::SelectedSequenceId() const {
  // The box holds names only, so the key is found through the name. The result is empty when
  // nothing is selected or no record has that name.
  const QString name = SelectedSequence();
  for (const TSequenceRecord& r : sequencelist)
    if (!name.isEmpty() && Q(r.sequencename) == name) return r.sequenceid;
  return {};
}

void TfrmSoundSequence::FollowServer() {
  // All of this is taken before the reload, which replaces the box, soundlist and the grid.
  const QString sequence = SelectedSequence();
  const std::string id = SelectedSequenceId();
  std::vector<std::string> sounds;
  QStringList shown;
  for (const int row : SelectedRows(*SoundGrid)) {
    // A row without a record behind it has no key to follow. Skipping it in both lists keeps
    // sounds[i] and shown[i] about the same sound.
    if (row >= int(soundlist.size())) continue;
    sounds.push_back(soundlist[std::size_t(row)].soundid);
    shown << SoundGrid->item(row, 0)->text();
  }
  // These three members steer LoadSequenceList and LoadSoundGrid during the reload below. They are
  // reset right after it, as otherwise the next ordinary load would also select by these old keys.
  following_ = true;
  followSequenceId_ = id;
  followSounds_ = sounds;
  {
    // The buttons follow the outcome once: switched off on the way, they
    // would hand a focus on Delete Sound on to another control.
    const QSignalBlocker quiet(SoundGrid);
    // The empty name does not matter here: while following, the wanted name comes from
    // followSequenceId_.
    LoadSequenceList(QString());
  }
  following_ = false;
  followSequenceId_.clear();
  followSounds_.clear();
  UpdateEditEnabled();
  // What went from under the operator is said; nothing else is chosen for
  // them.
  if (!id.empty() && SelectedSequence().isEmpty()) {
    // When the whole sequence went, its sounds went with it, so they are not reported one by one.
    main_.ShowResult(Text("strcnsequencegone").arg(sequence));
    return;
  }
  // Compared by key, so a sound whose delay was merely changed is not reported. If the sounds at
  // 10 and 30 were selected and the key of the second is missing now, the message names 30.
  QStringList gone;
  for (std::size_t i = 0; i < sounds.size(); ++i)
    if (std::none_of(soundlist.begin(), soundlist.end(), [&](const TSoundRecord& r) { return r.soundid == sounds[i]; }))
      gone << shown[int(i)];
  if (!gone.isEmpty()) main_.ShowResult(Text("strcnsoundgone").arg(gone.join(QStringLiteral(", "))));
}

void TfrmSoundSequence::GetSoundData() {
  const std::string reply = main_.Services().sender->Send(
      BuildRequest("SOUNDSEQUENCES", "GETSEQUENCE", TXmlAttrs{{"SEQUENCENAME", S(cbSequence->currentText())}}));
  const TReplyReader reader(reply, "SOUNDSEQUENCES", "GETSEQUENCE");
  // A reply that does not match leaves soundlist as it was, and so does the missing count below;
  // only an error reply empties it.
  if (!reader.Matches()) return;
  if (reader.IsError()) {
    // The sequence went away meanwhile: it has no sounds to show.
    soundlist.clear();
    return;
  }
  if (!reader.Count()) {
    main_.Services().boxes->Warning(this, Text("strcnwsounditemcount"), main_.frameGeometry().topLeft());
    return;
  }
  soundlist.clear();
  // The attributes are taken by position and fill TSoundRecord in the order of its fields, so the
  // two orders must stay in step.
  for (const TXmlElementView& item : reader.Items())
    soundlist.push_back({item.Attr(0), item.Attr(1), item.Attr(2), item.Attr(3)});
}

void TfrmSoundSequence::LoadSoundGrid(bool getseqdata) {
  // With false the grid is redrawn from soundlist as it stands, without asking the server.
  if (getseqdata) GetSoundData();
  SoundGrid->clearSelection();
  SoundGrid->setRowCount(0);
  // The server sends the sounds ordered by their delay.
  for (const TSoundRecord& sound : soundlist) {
    // Rows are added in the order of soundlist, so row n shows soundlist[n]. FollowServer and the
    // selection below depend on this; sorting the grid on its own would break it.
    const int row = SoundGrid->rowCount();
    SoundGrid->insertRow(row);
    SoundGrid->setItem(row, 0, new QTableWidgetItem(Q(sound.timedelay)));
    SoundGrid->setItem(row, 1, new QTableWidgetItem(Q(sound.soundfile)));
  }
  if (!following_) {
    // An ordinary load starts on the first sound, so that Edit and Delete have something to act
    // on.
    if (SoundGrid->rowCount() > 0) SoundGrid->selectRow(0);
  } else {
    // The sounds chosen, by their keys, and no other.
    std::vector<int> chosen;
    for (int row = 0; row < int(soundlist.size()); ++row)
      if (std::find(followSounds_.begin(), followSounds_.end(), soundlist[std::size_t(row)].soundid) !=
          followSounds_.end())
        chosen.push_back(row);
    // When none of the followed sounds is left, the list is empty and the row passed is -1, so no
    // neighbouring sound gets selected in their place.
    ChooseRows(*SoundGrid, chosen, chosen.empty() ? -1 : chosen.front());
  }
  UpdateEditEnabled();
}

void TfrmSoundSequence::UpdateEditEnabled() {
  // Edit acts on one chosen sound, Delete on those chosen; with none (a
  // colleague removed them) a focus on either goes to the grid.
  const std::size_t rows = SelectedRows(*SoundGrid).size();
  SetEnabledKeepingFocus(*btnEditSound, rows == 1, *SoundGrid);
  SetEnabledKeepingFocus(*btnDeleteSound, rows > 0, *SoundGrid);
}

QPoint TfrmSoundSequence::QuestionAt() const { return QuestionOverWindow(ScreenFrame(*this)); }

void TfrmSoundSequence::RefreshDayScheduler() {
  if (TfrmDaySchedule* day = DayScheduleWindow(main_)) {
    // The callers have already dealt with the server by now; a failure while refreshing the other
    // window must not keep them from finishing.
    try {
      day->LoadDayScheduleList(day->SelectedSchedule(), QString());
    } catch (const std::exception&) {
    }
  }
}

void TfrmSoundSequence::btnAddSequenceClick() {
  TfrmAddSoundSeq dialog(*this);
  dialog.openadd = true;
  // The result is not needed: on success the dialog has itself reloaded this window with the new
  // name selected.
  main_.Services().dialogs->Exec(dialog);
}

void TfrmSoundSequence::btnRenameSequenceClick() {
  TfrmAddSoundSeq dialog(*this);
  dialog.openadd = false;
  dialog.sequencename = cbSequence->currentText();
  // Name and key are both fixed before the dialog opens, so the rename applies to this sequence
  // even if the selection changes meanwhile.
  dialog.sequenceid = SelectedSequenceId();
  main_.Services().dialogs->Exec(dialog);
}

void TfrmSoundSequence::btnCopySequenceClick() {
  TfrmCopySoundSequence dialog(*this);
  dialog.oldsequencename = cbSequence->currentText();
  dialog.oldsequenceid = SelectedSequenceId();
  main_.Services().dialogs->Exec(dialog);
}

void TfrmSoundSequence::btnDeleteSequenceClick() {
  // The sequence shown when the operator asked, by its key too: the list
  // may be reloaded while the question is open, and a colleague's new
  // sequence may have taken its name.
  const QString sequence = cbSequence->currentText();
  const std::string id = SelectedSequenceId();
  if (sequence.isEmpty()) return;
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovesequence").arg(sequence), QuestionAt())) return;
  // The server takes the bells that played the sequence with it, so an
  // open Day Scheduler is reloaded too.
  const bool deleted = SendShowingRefusal(
      *main_.Services().sender, *main_.Services().boxes, this,
      BuildRequest("SOUNDSEQUENCES", "DELETESEQUENCE", TXmlAttrs{{"DAYSCHEDULENAME", S(sequence)}, {"SEQUENCEID", id}}),
      QuestionAt(), sequence);
  // After a deletion no name is asked for, so an ordinary load moves to the top of the sorted
  // list. After a refusal the same sequence is selected again if it is still there.
  LoadSequenceList(deleted ? QString() : sequence);
  RefreshDayScheduler();
  if (deleted) main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + sequence);
}

void TfrmSoundSequence::btnAddSoundClick() {
  TfrmAddSound dialog(*this);
  dialog.sequencename = cbSequence->currentText();
  dialog.openadd = true;
  // On acceptance the dialog has already reloaded the grid, so the new sound's row can be looked
  // up; after a cancel the selection is left alone.
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) ShowSavedSound(dialog);
}

void TfrmSoundSequence::ShowSavedSound(const TfrmAddSound& dialog) {
  // A sequence's sounds are told apart by their delay.
  SelectRowByKey(*SoundGrid, 0, QString::number(dialog.teDelay->text().toInt()));
  UpdateEditEnabled();
  FocusSavedRow(*SoundGrid);
}

void TfrmSoundSequence::btnEditSoundClick() {
  const std::vector<int> rows = SelectedRows(*SoundGrid);
  // An edit needs exactly one sound, because its delay tells the server which one to change.
  if (rows.size() != 1) return;
  const int row = rows.front();
  TfrmAddSound dialog(*this);
  // This text goes back to the server as OLDTIMEDELAY, so it has to be the delay exactly as
  // listed.
  dialog.timedelay = SoundGrid->item(row, 0)->text();
  dialog.soundfile = SoundGrid->item(row, 1)->text();
  dialog.sequencename = cbSequence->currentText();
  dialog.openadd = false;
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) ShowSavedSound(dialog);
}

void TfrmSoundSequence::btnDeleteSoundClick() {
  // The sounds chosen (after a colleague's change, not always in one
  // run), taken before the question: the grid may be reloaded meanwhile.
  QStringList delays;
  for (const int row : SelectedRows(*SoundGrid)) delays << SoundGrid->item(row, 0)->text();
  if (delays.isEmpty()) return;
  // Sorted as numbers, so the question reads 5, 10, 100; as text the order would be 10, 100, 5.
  // The commands are sent in this order too.
  std::sort(delays.begin(), delays.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
  const QString sequence = cbSequence->currentText();
  // Taken before the question as well, so every command below names the sequence the operator was
  // asked about.
  const std::string id = SelectedSequenceId();
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovesounds").arg(delays.join(QStringLiteral(", ")), sequence),
                                       QuestionAt()))
    return;
  // A refusal is said, naming its sound (the server's words do not say
  // which), and the other sounds still go; the reload shows what is left.
  for (const QString& delay : delays)
    SendShowingRefusal(*main_.Services().sender, *main_.Services().boxes, this,
                       BuildRequest("SOUNDSEQUENCES", "DELETESOUND",
                                    TXmlAttrs{{"SEQUENCENAME", S(sequence)}, {"TIMEDELAY", S(delay)}, {"SEQUENCEID", id}}),
                       QuestionAt(), Text("strcnsoundat").arg(delay, sequence));
  // One reload after all the commands, whether or not some were refused, with the same sequence
  // asked for again.
  LoadSequenceList(sequence);
}
