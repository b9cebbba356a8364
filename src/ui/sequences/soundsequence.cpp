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

namespace {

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
    {"strcnwremovesounds", "Are you sure you would like to remove the selected sound?"},
    {"strcnwremovesequence", "Are you sure you would like to remove the selected sequence?"},
    {"strcnwdayschedulecount", "Unable to get day schedule count"},
    {"strcnwsounditemcount", "Unable to get sound item count"},
};

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

void TfrmSoundSequence::Register(TfrmMain& main) {
  main.SetWindowFactory(kSoundSequenceItem, [](TfrmMain& m) { return new TfrmSoundSequence(m); });
}

TfrmSoundSequence* TfrmSoundSequence::Open(const TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(kSoundSequenceItem);
  return sub ? qobject_cast<TfrmSoundSequence*>(sub->widget()) : nullptr;
}

TfrmSoundSequence::TfrmSoundSequence(TfrmMain& main) : main_(main), texts_("frmSoundSequence", kTexts) {
  setObjectName(QStringLiteral("frmSoundSequence"));
  setAttribute(Qt::WA_DeleteOnClose);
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

  connect(cbSequence, &QComboBox::activated, this, [this](int) { LoadSoundGrid(true); });
  connect(btnAddSequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnAddSequenceClick);
  connect(btnRenameSequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnRenameSequenceClick);
  connect(btnDeleteSequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnDeleteSequenceClick);
  connect(btnCopySequence, &QPushButton::clicked, this, &TfrmSoundSequence::btnCopySequenceClick);
  connect(btnAddSound, &QPushButton::clicked, this, &TfrmSoundSequence::btnAddSoundClick);
  connect(btnEditSound, &QPushButton::clicked, this, &TfrmSoundSequence::btnEditSoundClick);
  connect(btnDeleteSound, &QPushButton::clicked, this, &TfrmSoundSequence::btnDeleteSoundClick);
  connect(SoundGrid, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
    if (btnEditSound->isEnabled()) btnEditSoundClick();
  });
  connect(SoundGrid, &QTableWidget::itemSelectionChanged, this, &TfrmSoundSequence::UpdateEditEnabled);

  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmSoundSequence::UpdateStrings);

  SetSequenceButtons(false);
  LoadSequenceList(QString());
  setMinimumSize(std::max(minimumSizeHint().width(), 492), 175);
  resize(std::max(620, minimumSizeHint().width()), 380);
}

void TfrmSoundSequence::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblSequence_->setText(Text("lblSequence"));
  lblSounds_->setText(Text("lblSounds"));
  NameAfter(*SoundGrid, *lblSounds_);
  for (QPushButton* b : findChildren<QPushButton*>()) b->setText(Text(S(b->objectName())));
  SoundGrid->setHorizontalHeaderLabels({Text("strcngtime"), Text("strcngsoundfile")});
  // The buttons on the right share the widest caption's width.
  int width = 0;
  for (QPushButton* b : {btnAddSound, btnEditSound, btnDeleteSound}) width = std::max(width, GetButtonWidth(*b));
  for (QPushButton* b : {btnAddSound, btnEditSound, btnDeleteSound}) b->setFixedWidth(std::max(width, 100));
}

void TfrmSoundSequence::SetSequenceButtons(bool enabled) {
  SetEnabledKeepingFocus({btnRenameSequence, btnDeleteSequence, btnCopySequence, btnAddSound}, enabled);
  if (!enabled) SetEnabledKeepingFocus({btnEditSound, btnDeleteSound}, false);
}

void TfrmSoundSequence::LoadSequenceList(const QString& sequencename) {
  cbSequence->clear();
  const std::string reply =
      main_.Services().sender->Send(BuildRequest("SOUNDSEQUENCES", "LISTSEQUENCES", std::nullopt));
  const TReplyReader reader(reply, "SOUNDSEQUENCES", "LISTSEQUENCES");
  if (!reader.Matches() || reader.IsError()) return;
  const auto list = ReadIdNameList(reader);
  if (list && list->empty()) {
    sequencelist.clear();
    soundlist.clear();
    SetSequenceButtons(false);
    SoundGrid->setRowCount(0);
    return;
  }
  if (!list) {
    main_.Services().boxes->Warning(this, Text("strcnwdayschedulecount"), main_.frameGeometry().topLeft());
  } else {
    sequencelist.clear();
    for (const auto& [id, name] : *list) sequencelist.push_back({id, name});
  }
  QStringList names;
  for (const TSequenceRecord& r : sequencelist) names << Q(r.sequencename);
  // A sorted list, as the operator reads it.
  std::stable_sort(names.begin(), names.end(),
                   [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  cbSequence->addItems(names);
  int index = 0;
  for (int i = 0; i < cbSequence->count(); ++i)
    if (cbSequence->itemText(i) == sequencename) index = i;
  cbSequence->setCurrentIndex(cbSequence->count() ? index : -1);
  LoadSoundGrid(true);
  SetSequenceButtons(cbSequence->count() > 0);
  UpdateEditEnabled();
}

void TfrmSoundSequence::GetSoundData() {
  const std::string reply = main_.Services().sender->Send(
      BuildRequest("SOUNDSEQUENCES", "GETSEQUENCE", TXmlAttrs{{"SEQUENCENAME", S(cbSequence->currentText())}}));
  const TReplyReader reader(reply, "SOUNDSEQUENCES", "GETSEQUENCE");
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
  for (const TXmlElementView& item : reader.Items())
    soundlist.push_back({item.Attr(0), item.Attr(1), item.Attr(2), item.Attr(3)});
}

void TfrmSoundSequence::LoadSoundGrid(bool getseqdata) {
  if (getseqdata) GetSoundData();
  SoundGrid->clearSelection();
  SoundGrid->setRowCount(0);
  // The server sends the sounds ordered by their delay.
  for (const TSoundRecord& sound : soundlist) {
    const int row = SoundGrid->rowCount();
    SoundGrid->insertRow(row);
    SoundGrid->setItem(row, 0, new QTableWidgetItem(Q(sound.timedelay)));
    SoundGrid->setItem(row, 1, new QTableWidgetItem(Q(sound.soundfile)));
  }
  if (SoundGrid->rowCount() > 0) SoundGrid->selectRow(0);
  SetEnabledKeepingFocus({btnDeleteSound}, !soundlist.empty());
  UpdateEditEnabled();
}

void TfrmSoundSequence::UpdateEditEnabled() {
  QSet<int> rows;
  for (const QModelIndex& i : SoundGrid->selectionModel()->selectedIndexes()) rows.insert(i.row());
  btnEditSound->setEnabled(!soundlist.empty() && SoundGrid->rowCount() > 0 && rows.size() < 2);
}

QPoint TfrmSoundSequence::QuestionAt() const { return QuestionOverWindow(ScreenFrame(*this)); }

void TfrmSoundSequence::RefreshDayScheduler() {
  if (TfrmDaySchedule* day = DayScheduleWindow(main_)) {
    try {
      day->LoadDayScheduleList(day->SelectedSchedule(), QString());
    } catch (const std::exception&) {
    }
  }
}

void TfrmSoundSequence::btnAddSequenceClick() {
  TfrmAddSoundSeq dialog(*this);
  dialog.openadd = true;
  main_.Services().dialogs->Exec(dialog);
}

void TfrmSoundSequence::btnRenameSequenceClick() {
  TfrmAddSoundSeq dialog(*this);
  dialog.openadd = false;
  dialog.sequencename = cbSequence->currentText();
  main_.Services().dialogs->Exec(dialog);
}

void TfrmSoundSequence::btnCopySequenceClick() {
  TfrmCopySoundSequence dialog(*this);
  dialog.oldsequencename = cbSequence->currentText();
  main_.Services().dialogs->Exec(dialog);
}

void TfrmSoundSequence::btnDeleteSequenceClick() {
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovesequence"), QuestionAt())) return;
  // The server takes the bells that played the sequence with it, so an
  // open Day Scheduler is reloaded too.
  const QString sequence = cbSequence->currentText();
  const bool deleted = SendShowingRefusal(
      *main_.Services().sender, *main_.Services().boxes, this,
      BuildRequest("SOUNDSEQUENCES", "DELETESEQUENCE", TXmlAttrs{{"DAYSCHEDULENAME", S(sequence)}}), QuestionAt());
  LoadSequenceList(deleted ? QString() : sequence);
  RefreshDayScheduler();
}

void TfrmSoundSequence::btnAddSoundClick() {
  TfrmAddSound dialog(*this);
  dialog.sequencename = cbSequence->currentText();
  dialog.openadd = true;
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) ShowSavedSound(dialog);
}

void TfrmSoundSequence::ShowSavedSound(const TfrmAddSound& dialog) {
  // A sequence's sounds are told apart by their delay.
  SelectRowByKey(*SoundGrid, 0, QString::number(dialog.teDelay->text().toInt()));
  UpdateEditEnabled();
  FocusSavedRow(*SoundGrid);
}

void TfrmSoundSequence::btnEditSoundClick() {
  int row = SoundGrid->currentRow();
  const QList<QModelIndex> rows = SoundGrid->selectionModel()->selectedRows();
  if (!rows.isEmpty()) row = rows.front().row();
  if (row < 0 || row >= SoundGrid->rowCount()) return;
  TfrmAddSound dialog(*this);
  dialog.timedelay = SoundGrid->item(row, 0)->text();
  dialog.soundfile = SoundGrid->item(row, 1)->text();
  dialog.sequencename = cbSequence->currentText();
  dialog.openadd = false;
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) ShowSavedSound(dialog);
}

void TfrmSoundSequence::btnDeleteSoundClick() {
  const QList<QTableWidgetSelectionRange> ranges = SoundGrid->selectedRanges();
  if (ranges.isEmpty()) return;
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovesounds"), QuestionAt())) return;
  const QString sequence = cbSequence->currentText();
  // A refusal is said and the other sounds still go; the reload shows what is left.
  for (int row = ranges.front().topRow(); row <= ranges.front().bottomRow(); ++row)
    SendShowingRefusal(*main_.Services().sender, *main_.Services().boxes, this,
                       BuildRequest("SOUNDSEQUENCES", "DELETESOUND",
                                    TXmlAttrs{{"SEQUENCENAME", S(sequence)}, {"TIMEDELAY", S(SoundGrid->item(row, 0)->text())}}),
                       QuestionAt());
  LoadSequenceList(sequence);
}
