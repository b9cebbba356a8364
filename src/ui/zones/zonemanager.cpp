/*
 * Shows the zones beside the devices of the chosen one, and adds, edits, deletes and assigns
 * through dialogs and server requests. GetZoneList fetches into zonelist, LoadZoneGrid shows it
 * and settles which zone is chosen, and LoadDeviceGrid then fetches that zone's devices.
 * LoadZoneGrid keeps the grid's signals quiet, so the code here follows it with
 * LoadDeviceGrid(CurrentZone()). Rows of ZoneGrid and entries of zonelist must stay in step,
 * because the chosen zone's id is found by row number. chosenGone_ carries a lost choice from one
 * reload to the next.
 */
#include "ui/widgets/grid.h"
#include "ui/zones/zonemanager.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMdiSubWindow>
#include <QVBoxLayout>

#include "ui/main/mainwindow.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/zones/addzone.h"
#include "ui/zones/assigndevices.h"
#include "ui/zones/copyzone.h"
#include "ui/zones/duplicateschedule.h"
#include "ui/zones/zonemodels.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/followserver.h"

namespace {

const TTextTable kTexts = {
    {"Caption", "Zone Manager"},
    {"lblZones", "Zone List:"},
    {"lblDevices", "Devices in Zone:"},
    {"strcngzone", "Zone"},
    {"strcngdevice", "Device"},
    {"btnAddZone", "Add Zone"},
    {"btnEditZone", "Edit Zone"},
    {"btnDeleteZone", "Delete Zone"},
    {"btnAssign", "Assign Devices To Zone"},
    {"strcnwremovezone", "Are you sure you would like to remove the zone %1 with its bells?"},
    {"strcnzonegone", "Zone %1 was removed meanwhile; no zone is chosen"},
    {"strcnremoved", "Removed:"},
};

QTableWidget* OneColumnGrid(QWidget* parent, const char* name) {
  auto* grid = new TGrid(0, 1, parent);
  grid->setObjectName(QLatin1String(name));
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 8);
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->horizontalHeader()->setHighlightSections(false);
  grid->setAlternatingRowColors(true);
  return grid;
}

void FillGrid(QTableWidget* grid, const QStringList& rows) {
  // Emptying and refilling would otherwise report row and selection changes, and the zone grid
  // would ask the server for devices halfway through. Afterwards no row is current, so whoever
  // needs the old choice reads it before calling this.
  const QSignalBlocker quiet(grid);
  grid->clearSelection();
  grid->setRowCount(0);
  grid->setRowCount(int(rows.size()));
  for (int r = 0; r < rows.size(); ++r) grid->setItem(r, 0, new QTableWidgetItem(rows[r]));
}

}  // namespace

// The two copy hooks are static members, so they serve whichever Day Scheduler calls them and take
// the main window from it. Each dialog lives on the stack for one Exec, and its fields are filled
// between construction and Exec.
void RegisterZoneWindows(TfrmMain& main) {
  main.SetWindowFactory(kZoneManagerItem, [](TfrmMain& m) { return new TfrmZoneManager(m); });
  TfrmDaySchedule::copyToNewSchedule = [](TfrmDaySchedule& day) {
    TfrmDuplicateSchedule dialog(day.Main(), day);
    dialog.schedname = day.SelectedSchedule();
    day.Main().Services().dialogs->Exec(dialog);
  };
  TfrmDaySchedule::copyToNewZone = [](TfrmDaySchedule& day) {
    TfrmCopyZone dialog(day.Main(), day);
    dialog.schedname = day.SelectedSchedule();
    dialog.zonename = day.cbZone->currentText();
    day.Main().Services().dialogs->Exec(dialog);
  };
}

TfrmZoneManager* ZoneManagerWindow(const TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(kZoneManagerItem);
  return sub ? qobject_cast<TfrmZoneManager*>(sub->widget()) : nullptr;
}

TfrmZoneManager::TfrmZoneManager(TfrmMain& main) : main_(main), texts_("frmZoneManager", kTexts) {
  setObjectName(QStringLiteral("frmZoneManager"));
  // The window deletes itself when closed, so other code should look it up with ZoneManagerWindow
  // each time instead of keeping a pointer.
  setAttribute(Qt::WA_DeleteOnClose);
  auto button = [&](const char* name) {
    auto* b = new QPushButton(this);
    b->setObjectName(QLatin1String(name));
    return b;
  };
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);

  auto* left = new QVBoxLayout;
  lblZones_ = new QLabel(this);
  lblZones_->setObjectName(QStringLiteral("lblZones"));
  ZoneGrid = OneColumnGrid(this, "ZoneGrid");
  btnAddZone = button("btnAddZone");
  btnEditZone = button("btnEditZone");
  btnDeleteZone = button("btnDeleteZone");
  auto* leftButtons = new QHBoxLayout;
  for (QPushButton* b : {btnAddZone, btnEditZone, btnDeleteZone}) leftButtons->addWidget(b);
  leftButtons->addStretch(1);
  left->addWidget(lblZones_);
  left->addWidget(ZoneGrid, 1);
  left->addLayout(leftButtons);

  auto* right = new QVBoxLayout;
  lblDevices_ = new QLabel(this);
  lblDevices_->setObjectName(QStringLiteral("lblDevices"));
  DeviceGrid = OneColumnGrid(this, "DeviceGrid");
  // Replaces the single selection set by OneColumnGrid: devices are only shown here, and no button
  // works on a device row.
  DeviceGrid->setSelectionMode(QAbstractItemView::NoSelection);
  btnAssign = button("btnAssign");
  auto* rightButtons = new QHBoxLayout;
  rightButtons->addWidget(btnAssign);
  rightButtons->addStretch(1);
  right->addWidget(lblDevices_);
  right->addWidget(DeviceGrid, 1);
  right->addLayout(rightButtons);

  outer->addLayout(left, 1);
  outer->addLayout(right, 1);

  connect(btnAddZone, &QPushButton::clicked, this, &TfrmZoneManager::btnAddZoneClick);
  connect(btnEditZone, &QPushButton::clicked, this, &TfrmZoneManager::btnEditZoneClick);
  connect(btnDeleteZone, &QPushButton::clicked, this, &TfrmZoneManager::btnDeleteZoneClick);
  connect(btnAssign, &QPushButton::clicked, this, &TfrmZoneManager::btnAssignClick);
  connect(ZoneGrid, &QTableWidget::currentCellChanged, this, [this](int row, int, int previous, int) {
    // Focus may move onto a row before that row is selected; CurrentZone is then empty, and the
    // device grid is cleared until the selection follows.
    if (row != previous) LoadDeviceGrid(CurrentZone());
  });
  // The operator's own choice, after a zone went from under them.
  connect(ZoneGrid, &QTableWidget::itemSelectionChanged, this, [this] {
    // A cleared selection also arrives here. It is no choice, so chosenGone_ and the buttons keep
    // their state.
    if (CurrentZone().isEmpty()) return;
    chosenGone_ = false;
    SetZoneButtonsEnabled(true);
    LoadDeviceGrid(CurrentZone());
  });

  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmZoneManager::UpdateStrings);

  // With no row current yet and chosenGone_ false, this chooses the first zone; the grid's signals
  // are quiet meanwhile, so the devices need the next call.
  LoadZoneGrid(QString());
  LoadDeviceGrid(CurrentZone());
  // A colleague's zones, and what a refusal says has changed, show without
  // the operator asking.
  auto* follow = new TFollowServer(*this, [this] { FollowServer(); });
  connect(&main_, &TfrmMain::zonesChanged, follow, &TFollowServer::Request);
  setMinimumSize(std::max(490, minimumSizeHint().width()), 175);
  resize(std::max(560, minimumSizeHint().width()), 360);
}

void TfrmZoneManager::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblZones_->setText(Text("lblZones"));
  lblDevices_->setText(Text("lblDevices"));
  NameAfter(*ZoneGrid, *lblZones_);
  NameAfter(*DeviceGrid, *lblDevices_);
  // Object names double as text keys, so a button added to this window needs a text under its
  // object name.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setText(Text(b->objectName().toStdString()));
  ZoneGrid->setHorizontalHeaderLabels({Text("strcngzone")});
  DeviceGrid->setHorizontalHeaderLabels({Text("strcngdevice")});
}

void TfrmZoneManager::GetZoneList() {
  const std::string reply =
      main_.Services().sender->Send(BuildRequest("ZONEMANAGER", "LISTZONES", TXmlAttrs{{"SHOWDTMF", "False"}}));
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTZONES");
  // A failed or foreign reply empties the list, and with it the grid. A list that cannot be read,
  // below, warns and keeps the zones known before.
  if (!reader.Matches() || reader.IsError()) {
    zonelist.clear();
    return;
  }
  const auto list = ReadIdNameList(reader);
  if (!list) {
    main_.Services().boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
    return;
  }
  const TReservedZoneWords words{Text("strcnsoundcard"), Text("strcnusbrelay")};
  zonelist.clear();
  // Reserved zones are left out before anything is shown, so a row number counts only the zones
  // kept: of Sound Card, Hall and Yard, Yard is row 1.
  for (const auto& [id, name] : *list)
    if (ReservedZoneName(QString::fromStdString(name), words) == TReservedZoneName::None)
      zonelist.push_back({id, name, false});
}

QString TfrmZoneManager::CurrentZone() const {
  const int row = ZoneGrid->currentRow();
  // A row the focus merely landed on (the grid entered with none chosen)
  // is no choice.
  if (row < 0 || !ZoneGrid->selectionModel()->rowIntersectsSelection(row, QModelIndex())) return {};
  const QTableWidgetItem* item = ZoneGrid->item(row, 0);
  return item ? item->text() : QString();
}

std::string TfrmZoneManager::CurrentZoneId() const {
  // GetZoneList can be called on its own and leave the grid showing older rows. The range check
  // and the comparison of names turn such a mismatch into an empty id instead of another zone's.
  const int row = CurrentZone().isEmpty() ? -1 : ZoneGrid->currentRow();
  // The grid lists zonelist row for row.
  if (row < 0 || row >= int(zonelist.size()) || QString::fromStdString(zonelist[std::size_t(row)].zonename) != CurrentZone()) return {};
  return zonelist[std::size_t(row)].zoneid;
}

void TfrmZoneManager::SetZoneButtonsEnabled(bool enabled) {
  // Add is left out, since it needs no chosen zone and must work with an empty list.
  SetEnabledKeepingFocus({btnDeleteZone, btnEditZone, btnAssign}, enabled);
}

void TfrmZoneManager::LoadZoneGrid(const QString& zonename) {
  // The row, id and name are all read before GetZoneList, because it replaces zonelist, by which
  // the id is found, and FillGrid then drops the current row.
  const int before = ZoneGrid->currentRow();
  // The row chosen is known by its id: a colleague's rename moves it in
  // the name order, and a colleague's new zone may take its old name.
  const std::string beforeId = CurrentZoneId();
  const QString beforeName = CurrentZone();
  GetZoneList();
  QStringList names;
  for (const TZoneRecord& z : zonelist) names << QString::fromStdString(z.zonename);
  FillGrid(ZoneGrid, names);
  if (names.isEmpty()) {
    FillGrid(DeviceGrid, {});
    devicelist.clear();
    SetZoneButtonsEnabled(false);
    return;
  }
  // A zone gone is not replaced by another: the operator's next Delete
  // would remove a zone they never chose. The window says so and waits for
  // their choice.
  int row = beforeId.empty() && !chosenGone_ ? std::max(0, std::min(before, int(names.size()) - 1)) : -1;
  // The old id is looked for in the new order. If id 7 was in row 2 and a rename moved it to row
  // 0, row becomes 0; if id 7 is missing, row stays -1 and nothing is chosen.
  for (std::size_t i = 0; !beforeId.empty() && i < zonelist.size(); ++i)
    if (zonelist[i].zoneid == beforeId) row = int(i);
  if (!zonename.isEmpty()) {
    const int found = int(names.indexOf(zonename));
    if (found >= 0) row = found;
  }
  // True once for each loss: at the next reload no row is chosen, so beforeId is empty and the
  // status line is not written again, while chosenGone_ keeps row at -1.
  const bool gone = row < 0 && !beforeId.empty();
  {
    // The caller loads the devices of the zone it means.
    const QSignalBlocker quiet(ZoneGrid);
    ChooseRows(*ZoneGrid, row >= 0 ? std::vector<int>{row} : std::vector<int>{}, row);
  }
  chosenGone_ = row < 0;
  SetZoneButtonsEnabled(row >= 0);
  if (gone) main_.ShowResult(Text("strcnzonegone").arg(beforeName));
}

void TfrmZoneManager::FollowServer() {
  LoadZoneGrid(QString());
  LoadDeviceGrid(CurrentZone());
}

void TfrmZoneManager::LoadDeviceGrid(const QString& zonename) {
  if (zonename.isEmpty()) {
    devicelist.clear();
    FillGrid(DeviceGrid, {});
    return;
  }
  const std::string reply = main_.Services().sender->Send(
      BuildRequest("ZONEMANAGER", "LISTZONEDEVICES", TXmlAttrs{{"ZONENAME", zonename.toStdString()}}));
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTZONEDEVICES");
  if (!reader.Matches()) return;
  if (reader.IsError()) {
    // The zone went between the two lists: the drain's next event reloads
    // both. A box here would hold every reload of the window until the
    // operator closed it.
    devicelist.clear();
    FillGrid(DeviceGrid, {});
    return;
  }
  if (!reader.Count()) {
    main_.Services().boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
    return;
  }
  devicelist.clear();
  QStringList rows;
  for (const TXmlElementView& item : reader.Items()) {
    devicelist.push_back(item.Attr(0));
    rows << QString::fromStdString(devicelist.back());
  }
  FillGrid(DeviceGrid, rows);
}

void TfrmZoneManager::btnAddZoneClick() {
  TfrmAddZone dialog(main_, *this);
  dialog.add = true;
  // The dialog leaves the zone it saved current.
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) FocusSavedRow(*ZoneGrid);
}

void TfrmZoneManager::btnEditZoneClick() {
  const QString zone = CurrentZone();
  if (zone.isEmpty()) return;
  TfrmAddZone dialog(main_, *this);
  dialog.add = false;
  dialog.zonename = zone;
  dialog.zoneid = CurrentZoneId();
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) FocusSavedRow(*ZoneGrid);
}

void TfrmZoneManager::btnDeleteZoneClick() {
  const QString zone = CurrentZone();
  if (zone.isEmpty()) return;
  // Taken before the question: the grid may be reloaded while it is open.
  const std::string zoneid = CurrentZoneId();
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovezone").arg(zone), QuestionOverWindow(ScreenFrame(*this))))
    return;
  if (!SendShowingRefusal(*main_.Services().sender, *main_.Services().boxes, this,
                          BuildRequest("ZONEMANAGER", "DELETEZONE",
                                       TXmlAttrs{{"ZONENAME", zone.toStdString()}, {"ZONEID", zoneid}}),
                          QuestionOverWindow(ScreenFrame(*this)), zone)) {
    // Refused: the zone stays, and stays the chosen one.
    LoadZoneGrid(zone);
    LoadDeviceGrid(CurrentZone());
    return;
  }
  // The operator's own delete: the first zone is chosen, as at opening.
  ZoneGrid->setCurrentCell(-1, -1);
  // With no current row, an empty id and this flag false, LoadZoneGrid computes max(0, min(-1, n -
  // 1)) = 0 for a list of n zones. Had the deleted row stayed current, its id would be missing
  // from the new list, and the window would report the zone as removed meanwhile and choose
  // nothing.
  chosenGone_ = false;
  LoadZoneGrid(QString());
  LoadDeviceGrid(CurrentZone());
  // The row goes from a grid away from the focus: what went is said.
  main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + zone);
  // The zone's bells went with it.
  if (TfrmCalScheduler* cal = CalSchedulerWindow(main_)) {
    // The zone is already deleted, so a failed refresh of one window must neither stop the other's
    // nor escape from the click handler.
    try {
      cal->RefreshToToday();
    } catch (const std::exception&) {
    }
  }
  if (TfrmDaySchedule* day = DayScheduleWindow(main_)) {
    try {
      day->LoadDayScheduleList(day->SelectedSchedule(), QString());
    } catch (const std::exception&) {
    }
  }
}

void TfrmZoneManager::btnAssignClick() {
  const QString zone = CurrentZone();
  if (zone.isEmpty()) return;
  TfrmAssignDevices dialog(main_, *this);
  dialog.zonenameassign = zone;
  main_.Services().dialogs->Exec(dialog);
  // The dialog's result is not looked at: both lists are fetched again after a cancel too. Zones
  // come first, because the zone may have gone while the dialog was open.
  LoadZoneGrid(QString());
  LoadDeviceGrid(CurrentZone());
}
