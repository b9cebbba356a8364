/*
 * Edits day schedules: the operator picks one, filters its bells by zone, and adds, edits, deletes
 * or prints them. LoadDayScheduleList refills the schedule box, then the zones through
 * LoadZoneList, then the rows through LoadScheduleGrid, which reads the bells into
 * scheduleitemlist and shows those of the chosen zone. Each row carries its bell's place in that
 * list, since filtering makes the two differ. FollowServer runs the same reload after a change
 * reported by the main window, with the follow fields set so that choices are found again by id.
 * ApplyButtonRule and UpdateEditEnabled then set the buttons from the rows and the selection.
 */
#include "ui/schedules/dayschedule.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QSet>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globals.h"
#include "core/thlogging.h"
#include "core/wiredates.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/adddayschedule.h"
#include "ui/schedules/addbell.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/printtable.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/followserver.h"

namespace {

// The time cell's note of the bell its row shows (its place in the list read).
constexpr int kBellIndexRole = Qt::UserRole + 1;

// The buttons and the two labels look up their captions by object name. %1 and %2 are filled with
// QString::arg, so a translation may place them where its grammar wants them.
const TTextTable kTexts = {
    {"Caption", "Day Scheduler"},
    {"lblSchedule", "Day Schedule:"},
    {"lblZone", "Zone:"},
    {"btnAddNotification", "Add"},
    {"btnRenameDay", "Rename"},
    {"btnDeleteDay", "Delete"},
    {"Button2", "Copy To New Schedule"},
    {"btnAdd", "Add Bell"},
    {"btnEdit", "Edit Bell"},
    {"btnRemove", "Delete Bell"},
    {"Button3", "Print Schedule"},
    {"btnCopyZone", "Copy To New Zone..."},
    {"strcngsoundfile", "Sound File"},
    {"strcngzonename", "Zone Name"},
    {"strcngtime", "Time"},
    {"strcnwremovedayschedule", "Are you sure you would like to remove the day schedule %1 with its bells?"},
    {"strcnwbellremovemultiple", "Are you sure you would like to remove these %1 bells: %2?"},
    {"strcnwbellremove", "Are you sure you would like to remove the bell %1?"},
    {"strcnschedulegone", "Day schedule %1 was removed meanwhile; no day schedule is chosen"},
    {"strcnbellgone", "Removed meanwhile: %1"},
    {"strcncloserelaynumber", "Close Relay"},
    {"strcnopenrelaynumber", "Open Relay"},
    {"strcncloserelaydurend", "seconds"},
    {"strcncloserelaydurbegin", "Close relay for"},
    {"strcnwerrorupdatingschedule", "Error updating schedule:"},
    {"strcnwscheduleitemcount", "Unable to get schedule item count"},
    {"strcnwdayschedulecount", "Unable to get day schedule count"},
    {"strcnremoved", "Removed:"},
};

// A bell list that cannot be read is asked for again this often before the
// window gives up on it.
constexpr int kScheduleReadTries = 3;

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Hooks shared by all windows of this class, empty until set. Button2 and btnCopyZone are enabled
// only while their hook is set, and the state is worked out when the window loads, so the hooks
// belong in place before it is opened.
std::function<void(TfrmDaySchedule&)> TfrmDaySchedule::copyToNewSchedule;
std::function<void(TfrmDaySchedule&)> TfrmDaySchedule::copyToNewZone;

// Builds the widgets, loads the lists, and only then starts to follow the server. Closing the
// window deletes it, so it must be created with new.
TfrmDaySchedule::TfrmDaySchedule(TfrmMain& main) : main_(main), texts_("frmDaySchedule", kTexts) {
  setObjectName(QStringLiteral("frmDaySchedule"));
  setAttribute(Qt::WA_DeleteOnClose);
  // The object name is also the key under which UpdateStrings finds the caption.
  auto button = [&](QWidget* parent, const char* name) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    return b;
  };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);

  auto* top = new QHBoxLayout;
  lblSchedule_ = new QLabel(this);
  lblSchedule_->setObjectName(QStringLiteral("lblSchedule"));
  cbSchedule = new QComboBox(this);
  cbSchedule->setObjectName(QStringLiteral("cbSchedule"));
  cbSchedule->setMinimumContentsLength(14);
  cbSchedule->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  lblSchedule_->setBuddy(cbSchedule);
  btnAddNotification = button(this, "btnAddNotification");
  btnRenameDay = button(this, "btnRenameDay");
  btnDeleteDay = button(this, "btnDeleteDay");
  Button2 = button(this, "Button2");
  top->addWidget(lblSchedule_);
  top->addWidget(cbSchedule, 1);
  for (QPushButton* b : {btnAddNotification, btnRenameDay, btnDeleteDay, Button2}) top->addWidget(b);
  outer->addLayout(top);

  Panel5 = new QWidget(this);
  Panel5->setObjectName(QStringLiteral("Panel5"));
  auto* zoneBar = new QHBoxLayout(Panel5);
  zoneBar->setContentsMargins(0, 0, 0, 0);
  lblZone_ = new QLabel(Panel5);
  lblZone_->setObjectName(QStringLiteral("lblZone"));
  cbZone = new QComboBox(Panel5);
  cbZone->setObjectName(QStringLiteral("cbZone"));
  cbZone->setMinimumContentsLength(14);
  cbZone->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  lblZone_->setBuddy(cbZone);
  btnCopyZone = button(Panel5, "btnCopyZone");
  zoneBar->addWidget(lblZone_);
  zoneBar->addWidget(cbZone, 1);
  zoneBar->addWidget(btnCopyZone);
  outer->addWidget(Panel5);

  auto* body = new QHBoxLayout;
  ScheduleGrid = new TGrid(0, kColumnCount, this);
  ScheduleGrid->setObjectName(QStringLiteral("ScheduleGrid"));
  ScheduleGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ScheduleGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
  ScheduleGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ScheduleGrid->verticalHeader()->hide();
  ScheduleGrid->verticalHeader()->setDefaultSectionSize(ScheduleGrid->fontMetrics().height() + 8);
  ScheduleGrid->setAlternatingRowColors(true);
  ScheduleGrid->horizontalHeader()->setSectionResizeMode(colDisplay, QHeaderView::Stretch);
  ScheduleGrid->horizontalHeader()->setHighlightSections(false);
  // The columns from colSoundFile on carry the rest of each bell's data without being shown.
  for (int c = colSoundFile; c < kColumnCount; ++c) ScheduleGrid->setColumnHidden(c, true);
  ScheduleGrid->setColumnWidth(colTime, 90);
  ScheduleGrid->setColumnWidth(colZone, 140);
  body->addWidget(ScheduleGrid, 1);
  rightPanel_ = new QWidget(this);
  rightPanel_->setObjectName(QStringLiteral("Panel2"));
  auto* right = new QVBoxLayout(rightPanel_);
  right->setContentsMargins(0, 0, 0, 0);
  btnAdd = button(rightPanel_, "btnAdd");
  btnEdit = button(rightPanel_, "btnEdit");
  btnRemove = button(rightPanel_, "btnRemove");
  Button3 = button(rightPanel_, "Button3");
  for (QPushButton* b : {btnAdd, btnEdit, btnRemove, Button3}) right->addWidget(b);
  right->addStretch(1);
  body->addWidget(rightPanel_);
  outer->addLayout(body, 1);

  // activated comes only from the operator, never from the code's own setCurrentIndex. Reloading
  // the list therefore does not pass through here, and methods that choose a schedule load the
  // grid themselves.
  connect(cbSchedule, &QComboBox::activated, this, [this](int) {
    // The operator's own choice, after a schedule went from under them.
    if (scheduleGone_) {
      scheduleGone_ = false;
      // Done before the load, because LoadScheduleGrid and ApplyButtonRule then narrow the buttons
      // to what the bells allow.
      SetScheduleControlsEnabled(true);
    }
    LoadScheduleGrid(true);
    ApplyButtonRule();
  });
  connect(cbZone, &QComboBox::activated, this, [this](int) { cbZoneChange(); });
  connect(btnAddNotification, &QPushButton::clicked, this, &TfrmDaySchedule::btnAddNotificationClick);
  connect(btnRenameDay, &QPushButton::clicked, this, &TfrmDaySchedule::btnRenameDayClick);
  connect(btnDeleteDay, &QPushButton::clicked, this, &TfrmDaySchedule::btnDeleteDayClick);
  connect(btnAdd, &QPushButton::clicked, this, &TfrmDaySchedule::btnAddClick);
  connect(btnEdit, &QPushButton::clicked, this, &TfrmDaySchedule::btnEditClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmDaySchedule::btnRemoveClick);
  connect(Button3, &QPushButton::clicked, this, &TfrmDaySchedule::Button3Click);
  connect(Button2, &QPushButton::clicked, this, [this] {
    if (copyToNewSchedule) copyToNewSchedule(*this);
  });
  connect(btnCopyZone, &QPushButton::clicked, this, [this] {
    if (copyToNewZone) copyToNewZone(*this);
  });
  connect(ScheduleGrid, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
    // A double click must not get round a disabled Edit button, as with several bells chosen.
    if (btnEdit->isEnabled()) btnEditClick();
  });
  connect(ScheduleGrid, &QTableWidget::itemSelectionChanged, this, &TfrmDaySchedule::UpdateEditEnabled);

  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmDaySchedule::UpdateStrings);

  // Without zones the zone bar and the zone column are hidden; the column still holds its text,
  // which deleting a bell reads.
  const bool zones = gZonesVisible.load();
  Panel5->setVisible(zones);
  ScheduleGrid->setColumnHidden(colZone, !zones);
  btnCopyZone->setEnabled(false);
  LoadDayScheduleList(QString(), QString());
  if (cbSchedule->count() > 0) cbSchedule->setCurrentIndex(0);
  // A colleague's schedules, bells and zones, and what a refusal says has
  // changed, show without the operator asking.
  auto* follow = new TFollowServer(*this, [this] { FollowServer(); });
  // Connected after the first load, so the follow path starts from a filled window.
  connect(&main_, &TfrmMain::daySchedulesChanged, follow, &TFollowServer::Request);
  connect(&main_, &TfrmMain::zonesChanged, follow, &TFollowServer::Request);
  // With no schedule at all there is nothing to act on; Add stays enabled, being the way to the
  // first one.
  if (cbSchedule->count() == 0) {
    for (QWidget* w : std::initializer_list<QWidget*>{btnRenameDay, btnDeleteDay, btnAdd, btnEdit, ScheduleGrid, btnRemove})
      w->setEnabled(false);
  }
  // On top of whatever the load decided, copying needs its hook.
  Button2->setEnabled(Button2->isEnabled() && copyToNewSchedule);
  setMinimumSize(std::max(minimumSizeHint().width(), 460), 250);
  resize(std::max(700, minimumSizeHint().width()), 440);
}

// Called from the constructor and on each change of language.
void TfrmDaySchedule::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblSchedule_->setText(Text("lblSchedule"));
  lblZone_->setText(Text("lblZone"));
  for (QPushButton* b : findChildren<QPushButton*>()) b->setText(Text(b->objectName().toStdString()));
  // Names the first three columns, the ones that can be seen; the hidden ones after them need no
  // heading.
  ScheduleGrid->setHorizontalHeaderLabels({Text("strcngtime"), Text("strcngzonename"), Text("strcngsoundfile")});
  // No label stands over the bells: the window is theirs.
  ScheduleGrid->setAccessibleName(windowTitle());
  // The four buttons on the right share the widest caption's width.
  int width = 0;
  // Measured after the captions are set, and never under 100: widths of 70, 85 and 120 make all of
  // them 120, while 70 and 85 alone would give 100.
  for (QPushButton* b : {btnAdd, btnEdit, btnRemove, Button3}) width = std::max(width, GetButtonWidth(*b));
  for (QPushButton* b : {btnAdd, btnEdit, btnRemove, Button3}) b->setFixedWidth(std::max(width, 100));
}

// Collected afresh on each call, so rows and the bell dialog use the language in force at that
// moment.
TBellRowTexts TfrmDaySchedule::RowTexts() const {
  TBellRowTexts t;
  t.usbRelay = Text("strcnusbrelay").toStdString();
  t.closeRelay = Text("strcncloserelaynumber").toStdString();
  t.openRelay = Text("strcnopenrelaynumber").toStdString();
  t.closeRelayForBegin = Text("strcncloserelaydurbegin").toStdString();
  t.seconds = Text("strcncloserelaydurend").toStdString();
  t.forWord = Text("strcnfor").toStdString();
  t.sendText = Text("strcnsendtext").toStdString();
  return t;
}

// Switches what depends on a chosen schedule. btnAddNotification is left out, so a schedule can be
// added when none is left, and btnCopyZone is left to ApplyButtonRule, which also looks at zone
// and rows.
void TfrmDaySchedule::SetScheduleControlsEnabled(bool enabled) {
  // The last schedule deleted, a focus on Delete goes to Add rather than on
  // to whichever control Qt finds next.
  SetEnabledKeepingFocus({btnRenameDay, btnDeleteDay, Button2, cbZone, btnAdd, btnEdit, ScheduleGrid, btnRemove, Button3},
                         enabled);
  // The call above switched Button2 on with the rest; without its hook it has to go off again.
  Button2->setEnabled(enabled && copyToNewSchedule);
}

// Reads the schedules again and chooses one: schedulename if it is there, otherwise the first.
// While following the server, or after the chosen schedule went and no name is given, none is
// chosen instead. The zones are loaded with zonename, then the bells.
void TfrmDaySchedule::LoadDayScheduleList(const QString& schedulename, const QString& zonename) {
  cbSchedule->clear();
  const std::string reply = main_.Services().sender->Send(BuildRequest("DAYSCHEDULER", "LISTDAYSCHEDULES", std::nullopt));
  const TReplyReader reader(reply, "DAYSCHEDULER", "LISTDAYSCHEDULES");
  if (!reader.Matches() || reader.IsError()) return;
  const auto list = ReadIdNameList(reader);
  // A list read properly but empty differs from one that could not be read: here the bells are
  // cleared and the controls switched off.
  if (list && list->empty()) {
    SetScheduleControlsEnabled(false);
    ScheduleGrid->setRowCount(0);
    scheduleitemlist.clear();
    return;
  }
  if (!list) {
    // The count did not fit the reply: dayschedulelist keeps the names of the last reading, and
    // the box is filled from those.
    main_.Services().boxes->Warning(this, Text("strcnwdayschedulecount"), main_.frameGeometry().topLeft());
  } else {
    dayschedulelist.clear();
    for (const auto& [id, name] : *list) dayschedulelist.push_back({id, name});
  }
  // With "A", "B" and "C" in the box, asking for "B" gives 1. Asking for "X" gives 0 normally and
  // -1 while following.
  QString wanted = schedulename;
  if (following_) {
    // Followed by its id: gone (or none chosen), none is chosen rather
    // than another, which the operator's next Delete would remove, or a
    // colleague's new schedule under its old name.
    wanted.clear();
    for (const TDayScheduleRecord& r : dayschedulelist)
      if (!followScheduleId_.empty() && r.scheduleid == followScheduleId_) wanted = Q(r.schedulename);
  }
  // Only the box is sorted; dayschedulelist keeps the server's order. A place in the box is
  // therefore no index into that list, and SelectedScheduleId goes by name.
  QStringList names;
  for (const TDayScheduleRecord& r : dayschedulelist) names << Q(r.schedulename);
  // A sorted list, as the operator reads it.
  std::stable_sort(names.begin(), names.end(),
                   [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  cbSchedule->addItems(names);
  // None while the operator has made no choice since theirs went.
  int index = following_ || (scheduleGone_ && schedulename.isEmpty()) ? -1 : 0;
  for (int i = 0; i < cbSchedule->count(); ++i)
    if (cbSchedule->itemText(i) == wanted) index = i;
  cbSchedule->setCurrentIndex(cbSchedule->count() ? index : -1);
  // From here on the flag means that no schedule is chosen. It stays set through later reloads
  // without a name, until the operator or SelectSchedule chooses one.
  scheduleGone_ = cbSchedule->currentIndex() < 0;
  // Before the bells, since LoadScheduleGrid filters by the zone this leaves chosen.
  LoadZoneList(zonename);
  if (scheduleGone_) {
    SetScheduleControlsEnabled(false);
    ScheduleGrid->setRowCount(0);
    scheduleitemlist.clear();
    return;
  }
  SetScheduleControlsEnabled(true);
  LoadScheduleGrid(true);
}

// Finds the id by exact name, as the box holds names only. Empty when no schedule is chosen or the
// name is not in the list.
std::string TfrmDaySchedule::SelectedScheduleId() const {
  const std::string name = SelectedSchedule().toStdString();
  for (const TDayScheduleRecord& r : dayschedulelist)
    if (r.schedulename == name) return r.scheduleid;
  return {};
}

// Refills the zone box. A given zonename is looked up and falls back to all zones; with an empty
// one the zone chosen before is found again by its id, under whatever name it has now. A failed
// reply returns before the box is touched.
void TfrmDaySchedule::LoadZoneList(const QString& zonename) {
  const std::string reply = main_.Services().sender->Send(BuildRequest("ZONEMANAGER", "LISTZONES", std::nullopt));
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTZONES");
  if (!reader.Matches() || reader.IsError()) return;
  // Entry 0 is "all zones", so entry n of the box is zonelist[n - 1]. Entry 2 remembers the id of
  // zonelist[1]; if that id comes back at place 3, entry 4 is chosen. Both must be read before
  // clear resets the box.
  const int before = cbZone->currentIndex();
  // The zone chosen is kept by its id: a colleague may rename it, or give
  // its name to another zone.
  const std::string beforeId = before > 0 && before <= int(zonelist.size()) ? zonelist[std::size_t(before - 1)].zoneid
                                                                              : std::string();
  cbZone->clear();
  cbZone->addItem(Text("strcnallzones"));
  if (const auto list = ReadIdNameList(reader)) {
    zonelist.clear();
    for (const auto& [id, name] : *list) zonelist.push_back({id, name, false});
  } else {
    main_.Services().boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
  }
  for (const TZoneRecord& z : zonelist) cbZone->addItem(Q(z.zonename));
  // All zones, unless one of the searches below finds better; a zone that was removed ends here.
  int index = 0;
  if (!zonename.isEmpty()) {
    const int found = cbZone->findText(zonename, Qt::MatchExactly | Qt::MatchCaseSensitive);
    index = found >= 0 ? found : 0;
  } else {
    for (std::size_t i = 0; !beforeId.empty() && i < zonelist.size(); ++i)
      if (zonelist[i].zoneid == beforeId) index = int(i) + 1;
  }
  cbZone->setCurrentIndex(index);
}

// Reloads everything after a change on the server while keeping the operator's place. What was
// chosen is noted first, by id for comparing and as text for the message, because after the reload
// the old rows are gone. The follow fields are read by LoadDayScheduleList and LoadScheduleGrid
// during the reload only.
void TfrmDaySchedule::FollowServer() {
  const QString schedule = SelectedSchedule();
  const std::string scheduleId = SelectedScheduleId();
  // The bells chosen, by their keys, where they still are; the row current
  // among them stays current.
  std::vector<std::string> bells;
  QStringList shown;
  for (int row : SelectedBellRows()) {
    bells.push_back(BellIdOfRow(row));
    shown << BellShown(row);
  }
  const std::string current = BellIdOfRow(ScheduleGrid->currentRow());
  followScheduleId_ = scheduleId;
  following_ = true;
  followBells_ = bells;
  followCurrentBell_ = current;
  {
    // The buttons follow the outcome once: switched off on the way, they
    // would hand a focus on Delete Bell to the grid.
    const QSignalBlocker quiet(ScheduleGrid);
    LoadDayScheduleList(QString(), QString());
  }
  // Cleared straight after the reload. Left set, a later load by the operator would look for these
  // old bells in place of selecting the first row.
  following_ = false;
  followBells_.reset();
  followCurrentBell_.clear();
  followScheduleId_.clear();
  // The blocked grid could not report its new selection, so the buttons are brought up to date
  // here.
  ApplyButtonRule();
  // What went from under the operator is said; nothing else is chosen for
  // them.
  if (!scheduleId.empty() && SelectedSchedule().isEmpty()) {
    main_.ShowResult(Text("strcnschedulegone").arg(schedule));
    return;
  }
  // Compared by id, so a bell whose time was changed counts as kept. If 08:00 and 09:00 were
  // chosen and only the second is still found, the message names 08:00.
  QStringList gone;
  const std::vector<int> kept = SelectedBellRows();
  for (std::size_t i = 0; i < bells.size(); ++i)
    if (std::none_of(kept.begin(), kept.end(), [&](int row) { return BellIdOfRow(row) == bells[i]; }))
      gone << shown[int(i)];
  if (!gone.isEmpty()) main_.ShowResult(Text("strcnbellgone").arg(gone.join(QStringLiteral(", "))));
}

std::vector<int> TfrmDaySchedule::SelectedBellRows() const { return SelectedRows(*ScheduleGrid); }

// Goes from the row to the place noted in its time cell, and from there to the bell. With bells of
// North, South and North and the filter on North, row 1 notes place 2. A row of -1, a cell without
// a note or a place past the end gives an empty id.
std::string TfrmDaySchedule::BellIdOfRow(int row) const {
  const QTableWidgetItem* at = row >= 0 ? ScheduleGrid->item(row, colTime) : nullptr;
  bool known = false;
  const int index = at ? at->data(kBellIndexRole).toInt(&known) : -1;
  if (!known || index < 0 || std::size_t(index) >= scheduleitemlist.size()) return {};
  return scheduleitemlist[std::size_t(index)].scheduleitemdid;
}

// The bell as messages name it: the time, followed by the zone when the zone column is on show.
QString TfrmDaySchedule::BellShown(int row) const {
  const QTableWidgetItem* at = ScheduleGrid->item(row, colTime);
  const QTableWidgetItem* in = ScheduleGrid->item(row, colZone);
  const QString time = at ? at->text() : QString();
  return ScheduleGrid->isColumnHidden(colZone) || !in ? time : time + QLatin1Char(' ') + in->text();
}

// Reads the chosen schedule's bells into scheduleitemlist. A refusal or a reply without a count
// ends the reading at once; only items that cannot be parsed are worth another try. The assignment
// happens after the parsing has succeeded, so a failed try leaves the earlier bells whole.
void TfrmDaySchedule::GetScheduleData() {
  const std::string schedule = cbSchedule->currentText().toStdString();
  std::string error;
  for (int attempt = 0; attempt < kScheduleReadTries; ++attempt) {
    // No wait before the first try, so three tries wait 200 ms in all.
    if (attempt > 0) QThread::msleep(100);
    const std::string reply =
        main_.Services().sender->Send(BuildRequest("DAYSCHEDULER", "GETDAYSCHEDULE", TXmlAttrs{{"DAYSCHEDULENAME", schedule}}));
    const TReplyReader reader(reply, "DAYSCHEDULER", "GETDAYSCHEDULE");
    if (!reader.Matches() || reader.IsError()) return;
    if (!reader.Count()) {
      main_.Services().boxes->Warning(this, Text("strcnwscheduleitemcount"), main_.frameGeometry().topLeft());
      return;
    }
    try {
      scheduleitemlist = ReadScheduleItems(reader);
      return;
    } catch (const std::exception& e) {
      error = e.what();
      // Each failed try is logged, while the box at the end shows only the last one's error.
      WriteLog(Text("strcnwerrorupdatingschedule").toStdString() + " " + error);
    }
  }
  // The bells read before stay on show; one box says why they did not change.
  main_.Services().boxes->Warning(this, Text("strcnwerrorupdatingschedule") + QLatin1Char(' ') + Q(error),
                                  main_.frameGeometry().topLeft());
}

// Rebuilds the rows from scheduleitemlist, reading it from the server first if asked; a change of
// zone needs only the rebuilding. Afterwards the first row is selected, or, while following the
// server, the bells chosen before.
void TfrmDaySchedule::LoadScheduleGrid(bool getscheddata) {
  if (getscheddata) GetScheduleData();
  const QString filter = cbZone->currentText();
  const bool all = cbZone->currentIndex() <= 0;
  ScheduleGrid->clearSelection();
  ScheduleGrid->setRowCount(0);
  const TBellRowTexts texts = RowTexts();
  for (std::size_t index = 0; index < scheduleitemlist.size(); ++index) {
    const TScheduleItemRecord& item = scheduleitemlist[index];
    // Skipped bells still count in index, which is why a row's number and its bell's place drift
    // apart.
    if (!all && filter != Q(item.zonename)) continue;
    const TBellRowDisplay shown = BellRowDisplay(item, texts);
    const int row = ScheduleGrid->rowCount();
    ScheduleGrid->insertRow(row);
    // The order here must match the column constants, since the loop below fills column c with
    // entry c. Times lose their trailing spaces; one made of spaces alone becomes empty.
    const std::string cells[kColumnCount] = {
        item.scheduletime.substr(0, item.scheduletime.find_last_not_of(' ') + 1),
        item.zonename, shown.text, item.soundfile, item.sequencename, item.playlist, item.randomfiledir,
        shown.command, item.anetdmessageid, item.anetdtext, std::to_string(item.soundplaysecs),
        item.emclockmessageid, item.emclocktext, item.stechmessageid, item.stechtext};
    for (int c = 0; c < kColumnCount; ++c) ScheduleGrid->setItem(row, c, new QTableWidgetItem(Q(cells[c])));
    // The bell the row shows, for its edit.
    ScheduleGrid->item(row, colTime)->setData(kBellIndexRole, static_cast<int>(index));
  }
  // Looks at all bells read, not at the rows the filter left; ApplyButtonRule goes by the rows.
  const bool any = !scheduleitemlist.empty();
  SetEnabledKeepingFocus({ScheduleGrid, btnEdit, btnRemove, Button3}, any);
  if (!followBells_) {
    if (ScheduleGrid->rowCount() > 0) ScheduleGrid->selectRow(0);
    return;
  }
  // Following the server: the bells chosen, by their keys, and no other;
  // chosen in one go, so the buttons under the focus stay as they are.
  const QSignalBlocker quiet(ScheduleGrid);
  std::vector<int> chosen;
  int current = -1;
  for (int row = 0; row < ScheduleGrid->rowCount(); ++row) {
    const std::string id = BellIdOfRow(row);
    if (id.empty() || std::find(followBells_->begin(), followBells_->end(), id) == followBells_->end()) continue;
    chosen.push_back(row);
    // The first chosen row serves as current until the bell that was current turns up. With rows
    // 2, 4 and 5 chosen and that bell in row 4, it goes from 2 to 4 and stays; if that bell is
    // gone, it stays 2.
    if (current < 0 || id == followCurrentBell_) current = row;
  }
  ChooseRows(*ScheduleGrid, chosen, current);
}

// Chooses a schedule by its exact name for another window, such as the Calendar Scheduler. It
// looks only in the list already loaded; if the name is not there it returns false and changes
// nothing.
bool TfrmDaySchedule::SelectSchedule(const QString& name) {
  const int index = cbSchedule->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0) return false;
  cbSchedule->setCurrentIndex(index);
  // As the operator's own choice, after one went from under them.
  if (scheduleGone_) {
    scheduleGone_ = false;
    SetScheduleControlsEnabled(true);
  }
  // setCurrentIndex does not raise activated, so the load that follows an operator's choice is
  // done by hand.
  LoadScheduleGrid(true);
  ApplyButtonRule();
  return true;
}

// Looks among the rows shown, so a bell hidden by the zone filter is not found. Returns false,
// with the selection unchanged, when no row matches.
bool TfrmDaySchedule::SelectBell(const TTimeOfDay& time, const QString& zone) {
  for (int row = 0; row < ScheduleGrid->rowCount(); ++row) {
    const QTableWidgetItem* at = ScheduleGrid->item(row, colTime);
    const QTableWidgetItem* in = ScheduleGrid->item(row, colZone);
    if (!at || !in || in->text() != zone) continue;
    try {
      // Times are compared as values and not as text, so two spellings of the same time still
      // match. A cell that is no valid time is passed over.
      if (ParseWireTime(at->text().toStdString()) != time) continue;
    } catch (const EWireDateError&) {
      continue;
    }
    ScheduleGrid->setCurrentCell(row, colTime);
    ScheduleGrid->selectRow(row);
    return true;
  }
  return false;
}

// Sets the buttons from the rows in the grid, so it belongs after a load. Copying to a new zone
// needs its hook and either two rows or a chosen zone. With a single row the bell buttons need a
// time in it, and with none they go off.
void TfrmDaySchedule::ApplyButtonRule() {
  // No schedule chosen: nothing to copy or change.
  if (scheduleGone_) {
    SetEnabledKeepingFocus({btnCopyZone}, false);
    return;
  }
  const bool copies = static_cast<bool>(copyToNewZone);
  if (ScheduleGrid->rowCount() >= 2) {
    btnCopyZone->setEnabled(copies);
    for (QWidget* w : std::initializer_list<QWidget*>{btnEdit, ScheduleGrid, btnRemove, Button3}) w->setEnabled(true);
  } else {
    btnCopyZone->setEnabled(copies && cbZone->currentIndex() > 0);
    const bool one = ScheduleGrid->rowCount() == 1 && ScheduleGrid->item(0, colTime) &&
                     !ScheduleGrid->item(0, colTime)->text().isEmpty();
    SetEnabledKeepingFocus({btnEdit, ScheduleGrid, btnRemove, Button3}, one);
  }
  // The branches above may have enabled Edit and Delete for the rows alone; the selection has the
  // last word.
  UpdateEditEnabled();
}

// Runs on each change of selection: no bell chosen turns both buttons off, one turns both on,
// three leave only Delete on.
void TfrmDaySchedule::UpdateEditEnabled() {
  if (!ScheduleGrid->isEnabled()) return;
  // Edit acts on one chosen bell, Delete on those chosen; with none (a
  // colleague removed them) a focus on either goes to the grid.
  const std::size_t rows = SelectedBellRows().size();
  SetEnabledKeepingFocus(*btnEdit, rows == 1, *ScheduleGrid);
  SetEnabledKeepingFocus(*btnRemove, rows > 0, *ScheduleGrid);
}

// The bells are already in memory, so a new zone filters them again without asking the server.
void TfrmDaySchedule::cbZoneChange() {
  LoadScheduleGrid(false);
  ApplyButtonRule();
}

QPoint TfrmDaySchedule::QuestionAt() const { return QuestionOverWindow(ScreenFrame(*this)); }

// Lets an open Calendar Scheduler read its month again; if none is open there is nothing to do. An
// error there is dropped, so that the deletion which led here still finishes its own work.
void TfrmDaySchedule::RefreshCalendar() {
  if (TfrmCalScheduler* cal = CalSchedulerWindow(main_)) {
    try {
      cal->RefreshToToday();
    } catch (const std::exception&) {
    }
  }
}

void TfrmDaySchedule::btnAddNotificationClick() {
  TfrmAddDaySchedule dialog(main_);
  dialog.openadd = true;
  ShowSavedSchedule(dialog);
}

void TfrmDaySchedule::btnRenameDayClick() {
  TfrmAddDaySchedule dialog(main_);
  dialog.openadd = false;
  dialog.schedname = cbSchedule->currentText();
  // The id goes with the name, as the name is what the dialog may change.
  dialog.scheduleid = SelectedScheduleId();
  ShowSavedSchedule(dialog);
}

void TfrmDaySchedule::ShowSavedSchedule(TfrmAddDaySchedule& dialog) {
  // The dialog leaves the schedule it saved chosen in the list; the list
  // takes the focus so a screen reader names it, not the button again.
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted && cbSchedule->isEnabled() && isVisible())
    cbSchedule->setFocus(Qt::OtherFocusReason);
}

void TfrmDaySchedule::btnDeleteDayClick() {
  // The schedule shown when the operator asked, even if the list is
  // reloaded while the question is open.
  const QString schedule = cbSchedule->currentText();
  if (schedule.isEmpty()) return;
  // Taken before the question for the same reason as the name: SelectedScheduleId follows whatever
  // the box shows at the moment.
  const std::string scheduleid = SelectedScheduleId();
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovedayschedule").arg(schedule), QuestionAt())) return;
  const bool deleted = SendShowingRefusal(
      *main_.Services().sender, *main_.Services().boxes, this,
      BuildRequest("DAYSCHEDULER", "DELETEDAYSCHEDULE",
                   TXmlAttrs{{"DAYSCHEDULENAME", schedule.toStdString()}, {"DAYSCHEDULEID", scheduleid}}),
      QuestionAt(), schedule);
  // After a deletion no name is asked for, so the first schedule is chosen; after a refusal the
  // same one stays on show.
  LoadDayScheduleList(deleted ? QString() : schedule, QString());
  RefreshCalendar();
  // The list shows another schedule now: what went is said.
  if (deleted) main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + schedule);
}

void TfrmDaySchedule::btnAddClick() {
  TfrmAddBell dialog(main_);
  // With all zones on show the new bell starts with the text for no zone, otherwise with the zone
  // being looked at.
  dialog.zonename = cbZone->currentIndex() <= 0 ? Text("strcnnone") : cbZone->currentText();
  dialog.openadd = true;
  main_.Services().dialogs->Exec(dialog);
  FocusSavedBell(dialog);
}

void TfrmDaySchedule::FocusSavedBell(const TfrmAddBell& dialog) {
  // The grid takes the focus on the bell just saved, so the operator hears
  // the new row rather than the button again.
  if (dialog.SavedBell() && ScheduleGrid->isEnabled() && isVisible() && ScheduleGrid->currentRow() >= 0)
    ScheduleGrid->setFocus(Qt::OtherFocusReason);
}

// Works on exactly one chosen bell and finds it in scheduleitemlist through the place noted in its
// row, since the filter makes the row number useless for that. A row without a valid note is
// ignored.
void TfrmDaySchedule::btnEditClick() {
  const std::vector<int> rows = SelectedBellRows();
  if (rows.size() != 1) return;
  const int row = rows.front();
  const QTableWidgetItem* at = ScheduleGrid->item(row, colTime);
  bool known = false;
  const int index = at ? at->data(kBellIndexRole).toInt(&known) : -1;
  if (!known || index < 0 || static_cast<std::size_t>(index) >= scheduleitemlist.size()) return;
  TfrmAddBell dialog(main_);
  // The whole record is passed, including what the hidden columns hold, along with the words its
  // row was written with.
  dialog.TakeBell(scheduleitemlist[static_cast<std::size_t>(index)], RowTexts());
  dialog.openadd = false;
  main_.Services().dialogs->Exec(dialog);
  FocusSavedBell(dialog);
}

// Deletes the chosen bells one request at a time, then reloads the schedule once for all of them.
void TfrmDaySchedule::btnRemoveClick() {
  // The bells chosen (after a colleague's change, not always in one run),
  // named in the question and taken before it: the grid may be reloaded
  // while it is open.
  struct TBell {
    QString time, zone, shown;
  };
  std::vector<TBell> chosen;
  for (int row : SelectedBellRows())
    chosen.push_back({ScheduleGrid->item(row, colTime)->text(), ScheduleGrid->item(row, colZone)->text(), BellShown(row)});
  if (chosen.empty()) return;
  QStringList names;
  for (const TBell& b : chosen) names << b.shown;
  // With two bells it asks about "these 2 bells: 08:00 North, 09:00 North". The count fills %1
  // first and the names %2 last, so a percent sign in a zone's name is not taken for a place to
  // fill.
  const QString question = chosen.size() == 1
                               ? Text("strcnwbellremove").arg(names.front())
                               : Text("strcnwbellremovemultiple").arg(chosen.size()).arg(names.join(QStringLiteral(", ")));
  if (!main_.Services().boxes->Confirm(this, question, QuestionAt())) return;
  const std::string schedule = cbSchedule->currentText().toStdString();
  // Each bell asked for goes or is refused on its own; a refusal is said,
  // naming its bell, and the rest still go.
  QStringList removed;
  for (const TBell& b : chosen) {
    const QString& time = b.time;
    const QString& zone = b.zone;
    const QString& bell = b.shown;
    // The request names a bell by schedule, time and zone, which is why those two cells were kept
    // for each. Only bells the server accepted go into the closing message.
    if (SendShowingRefusal(*main_.Services().sender, *main_.Services().boxes, this,
                           BuildRequest("DAYSCHEDULER", "DELETEBELL",
                                        TXmlAttrs{{"DAYSCHEDULENAME", schedule},
                                                  {"SCHEDULETIME", time.toStdString()},
                                                  {"ZONENAME", zone.toStdString()}}),
                           QuestionAt(), bell))
      removed << bell;
  }
  // Reloaded even if some were refused, so the grid shows what the server still has.
  LoadDayScheduleList(Q(schedule), QString());
  RefreshCalendar();
  ApplyButtonRule();
  // The rows go from under the focus: what went is said.
  if (!removed.isEmpty()) main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + removed.join(QStringLiteral(", ")));
}

// Prints all the rows on show, not just the chosen ones, so the zone filter applies to the paper
// too. The zone column is printed only if it can be seen.
void TfrmDaySchedule::Button3Click() {
  const bool zones = !ScheduleGrid->isColumnHidden(colZone);
  TPrintTable table;
  table.title = windowTitle() + QStringLiteral(" - ") + cbSchedule->currentText();
  table.headers << Text("strcngtime");
  if (zones) table.headers << Text("strcngzonename");
  table.headers << Text("strcngsoundfile");
  for (int row = 0; row < ScheduleGrid->rowCount(); ++row) {
    // A missing cell prints as empty text.
    auto cell = [&](int c) { return ScheduleGrid->item(row, c) ? ScheduleGrid->item(row, c)->text() : QString(); };
    QStringList line{cell(colTime)};
    if (zones) line << cell(colZone);
    line << cell(colDisplay);
    table.rows.push_back(line);
  }
  // table is captured by reference and lives only in this method, so the drawing has to be over
  // when Print returns.
  main_.Services().printing->Print(this, table.title, [&](QPainter& p, QPagedPaintDevice& device) {
    PrintTable(p, device, table);
  });
  if (ScheduleGrid->rowCount() > 0) ScheduleGrid->selectRow(0);
}
