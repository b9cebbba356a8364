/*
 * Shows a zone's devices beside those it could take and moves names between the two lists. The
 * show event loads both lists from the server and keeps the assigned one as a starting point.
 * Moves change the list widgets alone, and nothing is sent until OK. OK reads the server's list
 * again, lays the operator's changes over it and sends the result. The caller must set
 * zonenameassign before showing, as both requests name the zone by it.
 */
#include "ui/zones/assigndevices.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "ui/main/mainwindow.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/placement.h"
#include "ui/zones/zonemanager.h"
#include "ui/zones/zonemodels.h"

namespace {

// Held by reference in TUiTexts, so it must stay alive while a dialog uses it.
const TTextTable kTexts = {
    {"Caption", "Assign Devices To Zone"},
    {"lblAvailable", "Available Devices:"},
    {"lblAssigned", "Devices in Zone:"},
    {"strcnmovetozone", "Move To Zone"},
    {"strcnmovetoavailable", "Move To Available Devices"},
    {"strcnwavailabledevice", "Unable to get available device count"},
    {"strcnwassigneddevice", "Unable to get assigned device count"},
};

QStringList ListTexts(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

// Sorts the names and selects the first row, so an arrow button has something to act on at once.
// The names must be a copy when they come from this same list, as in Move, because the list is
// cleared before they are added.
void FillList(QListWidget* list, const QStringList& names) {
  list->clear();
  list->addItems(SortedNames(names));
  if (list->count()) list->setCurrentRow(0);
}

}  // namespace

TfrmAssignDevices::TfrmAssignDevices(TfrmMain& main, TfrmZoneManager& manager)
    : QDialog(&main), main_(main), manager_(manager), texts_("frmAssignDevices", kTexts) {
  setObjectName(QStringLiteral("frmAssignDevices"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  lblAvailable_ = new QLabel(this);
  lblAvailable_->setObjectName(QStringLiteral("lblAvailable"));
  lblAssigned_ = new QLabel(this);
  lblAssigned_->setObjectName(QStringLiteral("lblAssigned"));
  lbavaildevices = new QListWidget(this);
  lbavaildevices->setObjectName(QStringLiteral("lbavaildevices"));
  lbassigneddevices = new QListWidget(this);
  lbassigneddevices->setObjectName(QStringLiteral("lbassigneddevices"));
  btnAdd = new QPushButton(QStringLiteral(">>"), this);
  btnAdd->setObjectName(QStringLiteral("btnAdd"));
  btnRemove = new QPushButton(QStringLiteral("<<"), this);
  btnRemove->setObjectName(QStringLiteral("btnRemove"));
  for (QPushButton* b : {btnAdd, btnRemove}) b->setFixedWidth(48);
  auto* middle = new QVBoxLayout;
  middle->addStretch(1);
  middle->addWidget(btnAdd);
  middle->addWidget(btnRemove);
  middle->addStretch(1);
  grid->addWidget(lblAvailable_, 0, 0);
  grid->addWidget(lblAssigned_, 0, 2);
  grid->addWidget(lbavaildevices, 1, 0);
  grid->addLayout(middle, 1, 1);
  grid->addWidget(lbassigneddevices, 1, 2);
  outer->addLayout(grid, 1);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(btnAdd, &QPushButton::clicked, this, &TfrmAssignDevices::btnAddClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmAssignDevices::btnRemoveClick);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmAssignDevices::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAssignDevices::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAssignDevices::UpdateStrings);
  // The size is set before move, because the centred position is worked out from it.
  resize(520, 340);
  move(DialogCentredOver(ScreenFrame(manager), frameGeometry().size(), ScreenSizeOf(main)));
}

void TfrmAssignDevices::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblAvailable_->setText(Text("lblAvailable"));
  lblAssigned_->setText(Text("lblAssigned"));
  // The labels get their new texts first, since the lists are named after them.
  NameAfter(*lbavaildevices, *lblAvailable_);
  NameAfter(*lbassigneddevices, *lblAssigned_);
  // The arrows show where a device goes; a listener hears it in words.
  btnAdd->setAccessibleName(Text("strcnmovetozone"));
  btnRemove->setAccessibleName(Text("strcnmovetoavailable"));
}

void TfrmAssignDevices::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  const std::string reply = main_.Services().sender->Send(BuildRequest(
      "ZONEMANAGER", "LISTAVAILABLEDEVICES", TXmlAttrs{{"ZONENAME", zonenameassign.toStdString()}}));
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTAVAILABLEDEVICES");
  if (!reader.Matches()) return;
  // Each list is optional: a missing one could not be read, while an empty one is a valid answer
  // and raises no warning.
  const TDeviceLists lists = ReadDeviceLists(reply);
  const QPoint corner = main_.frameGeometry().topLeft();
  // At most one warning shows: when the assigned list is missing, a missing available list is not
  // reported as well.
  if (lists.assigned)
    assigneddevices = *lists.assigned;
  else
    main_.Services().boxes->Warning(this, Text("strcnwassigneddevice"), corner);
  if (lists.available)
    availdevices = *lists.available;
  else if (lists.assigned)
    main_.Services().boxes->Warning(this, Text("strcnwavailabledevice"), corner);
  auto names = [](const std::vector<std::string>& v) {
    QStringList out;
    for (const std::string& s : v) out << QString::fromStdString(s);
    return out;
  };
  // Moves do not touch assigneddevices, so it still holds the list as loaded when OK works out
  // what the operator changed.
  FillList(lbassigneddevices, names(assigneddevices));
  FillList(lbavaildevices, names(availdevices));
  UpdateButtons();
}

void TfrmAssignDevices::UpdateButtons() {
  // The last device moved: the list it went to, not the button that would
  // move it back.
  SetEnabledKeepingFocus(*btnAdd, lbavaildevices->count() > 0, *lbassigneddevices);
  SetEnabledKeepingFocus(*btnRemove, lbassigneddevices->count() > 0, *lbavaildevices);
}

// Carries the selected device across by name and refills the target in sorted order. Moving B from
// A, B, C to a list of X leaves A, C on one side and B, X on the other, with the first row
// selected in both.
void TfrmAssignDevices::Move(QListWidget* from, QListWidget* to) {
  QListWidgetItem* item = from->currentItem();
  // With nothing selected there is nothing to move, and both lists stay as they are.
  if (!item) return;
  const QString name = item->text();
  // takeItem hands the item over to the caller, so it is deleted here; its text has been copied
  // above because the item is gone afterwards.
  delete from->takeItem(from->row(item));
  FillList(to, ListTexts(to) << name);
  if (from->count()) from->setCurrentRow(0);
  datachanged = true;
  // Runs once both lists have their new counts, as the buttons are enabled by them.
  UpdateButtons();
}

void TfrmAssignDevices::btnAddClick() { Move(lbavaildevices, lbassigneddevices); }

void TfrmAssignDevices::btnRemoveClick() { Move(lbassigneddevices, lbavaildevices); }

void TfrmAssignDevices::Frame11CustomAdvGlowButton1Click() {
  // Starts as the list shown in the dialog, and is sent in that form if the server's present list
  // cannot be read.
  std::vector<std::string> players;
  for (const QString& name : ListTexts(lbassigneddevices)) players.push_back(name.toStdString());
  // The zone's devices as they are now, with this operator's moves: a device
  // a console took out of the zone or put in it meanwhile stays so.
  const std::string reply = main_.Services().sender->Send(BuildRequest(
      "ZONEMANAGER", "LISTAVAILABLEDEVICES", TXmlAttrs{{"ZONENAME", zonenameassign.toStdString()}}));
  if (TReplyReader(reply, "ZONEMANAGER", "LISTAVAILABLEDEVICES").Matches())
    if (const std::optional<std::vector<std::string>> now = ReadDeviceLists(reply).assigned) {
      // Three lists meet here: as loaded, as the operator left it, and as stored now. Loaded A, B,
      // left as A, C and now stored as A, B, D, the outcome is A, C, D: B goes and C comes by the
      // operator's moves, while D stays as someone else's addition.
      QStringList merged;
      for (const std::string& name : OwnChangesOver(assigneddevices, players, *now))
        merged << QString::fromStdString(name);
      players.clear();
      // Sorted again, because the merged names need not come in the order the dialog shows.
      for (const QString& name : SortedNames(merged)) players.push_back(name.toStdString());
    }
  // A refusal keeps the dialog open with the operator's lists; the Zone
  // Manager's reload shows what is stored.
  const bool stored = SendShowingRefusal(*main_.Services().sender, *main_.Services().boxes, this,
                                         AssignDevicesRequest(zonenameassign.toStdString(), players),
                                         frameGeometry().topLeft());
  // Reloaded before the dialog closes and whether or not the list was stored, for the zone current
  // in the Zone Manager.
  manager_.LoadDeviceGrid(manager_.CurrentZone());
  if (stored) accept();
}
