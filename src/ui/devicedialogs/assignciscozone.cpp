/*
 * Reads a group's phones and the available ones from the server, lets the operator shift names
 * between two sorted lists, and writes the whole group back on OK. Showing the dialog fills the
 * lists, and moves then change only the widgets, so Cancel has nothing to undo. OK reads the
 * server's lists again and merges the operator's moves over them, using loadedAssigned_, the group
 * as first displayed, to tell those moves from changes made elsewhere. For that reason
 * loadedAssigned_ may change only when the widgets are refilled.
 */
#include "ui/devicedialogs/assignciscozone.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include <tuple>

#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"

namespace {

const TTextTable kTexts = {
    {"Caption", "Assign Phones To Group"},
    {"lblAvail", "Available Phones:"},
    {"lblAssigned", "Phones in Group:"},
    {"strcnmovetogroup", "Move To Group"},
    {"strcnmovetoavailable", "Move To Available Phones"},
    {"btnAdd", ">>"},
    {"btnRemove", "<<"},
    {"strcnwassignedcount", "Unable to get assigned device count"},
    {"strcnwavailablecount", "Unable to get available device count"},
};

// Reads a count element's text; nullopt when it is no count.
std::optional<std::size_t> CountOf(const TXmlElementView& e) {
  long long n = 0;
  // Zero is a real count and gives an empty list. A negative number must be refused before the
  // cast, which would turn -1 into the largest size_t.
  if (!e.Exists() || !TryParseInt(e.Text(), n) || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// Up to count names from children[at], moving at past them; only elements
// that are there are read.
std::vector<std::string> NamesFrom(const std::vector<TXmlElementView>& children, std::size_t& at, std::size_t count) {
  std::vector<std::string> names;
  // Both limits are needed: a count of 1000 with three children left reads three names. The name
  // is the first attribute, whatever it is called. Since at is the caller's, it ends on the child
  // after the last name read.
  for (; count > 0 && at < children.size(); --count, ++at) names.push_back(children[at].Attr(0));
  return names;
}

}  // namespace

// Walks the root's children with one running index. With a count of 2 at child 2, the group's
// names are children 3 and 4, the next count is child 5 and the other names start at child 6. When
// matches is false the lists are empty and must not replace the caller's.
TPhoneLists ReadPhoneLists(std::string_view reply, const TPhoneLists& previous) {
  TPhoneLists out;
  const TReplyReader reader(reply, "ZONEMANAGER", "LISTAVAILABLEPHONES");
  if (!reader.Matches()) return out;
  out.matches = true;
  std::optional<TXmlMessage> doc;
  try {
    // A reply that matches but cannot be parsed returns with both counts marked unread, so
    // GetDeviceLists shows both warnings.
    doc.emplace(reply);
  } catch (const std::exception&) {
    return out;
  }
  const std::vector<TXmlElementView> children = doc->Root().Children();
  // The two children before the first count are skipped.
  std::size_t at = 2;
  const std::optional<std::size_t> assigned = at < children.size() ? CountOf(children[at]) : std::nullopt;
  out.assignedCountRead = assigned.has_value();
  // Steps over the count element even when it was unreadable, so that it is not taken for a name.
  ++at;
  // The fallback length also decides where the second count is looked for: with three phones known
  // before, three names are read and the child after them is taken as the count.
  out.assigned = NamesFrom(children, at, assigned.value_or(previous.assigned.size()));
  const std::optional<std::size_t> available = at < children.size() ? CountOf(children[at]) : std::nullopt;
  out.availableCountRead = available.has_value();
  ++at;
  out.available = NamesFrom(children, at, available.value_or(previous.available.size()));
  return out;
}

TfrmAssignCiscoZone::TfrmAssignCiscoZone(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAssignCiscoZone"), kTexts, args) {
  zonenameassign = Arg("zonenameassign");
  auto* grid = new QGridLayout(Body());
  grid->setContentsMargins(0, 0, 0, 0);
  lblAvail = new QLabel(Body());
  lblAvail->setObjectName(QStringLiteral("lblAvail"));
  lbavaildevices = new QListWidget(Body());
  lbavaildevices->setObjectName(QStringLiteral("lbavaildevices"));
  lblAssigned = new QLabel(Body());
  lblAssigned->setObjectName(QStringLiteral("lblAssigned"));
  lbassigneddevices = new QListWidget(Body());
  lbassigneddevices->setObjectName(QStringLiteral("lbassigneddevices"));
  for (QListWidget* l : {lbavaildevices, lbassigneddevices}) {
    // Sorting places each added item by its text, so row numbers shift and neither the reply's
    // order nor the order of moves is kept.
    l->setSortingEnabled(true);
    l->setMinimumSize(170, 200);
  }
  btnAdd = new QPushButton(Body());
  btnAdd->setObjectName(QStringLiteral("btnAdd"));
  btnRemove = new QPushButton(Body());
  btnRemove->setObjectName(QStringLiteral("btnRemove"));
  auto* buttons = new QVBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnAdd);
  buttons->addWidget(btnRemove);
  buttons->addStretch(1);
  grid->addWidget(lblAvail, 0, 0);
  grid->addWidget(lblAssigned, 0, 2);
  grid->addWidget(lbavaildevices, 1, 0);
  grid->addLayout(buttons, 1, 1);
  grid->addWidget(lbassigneddevices, 1, 2);
  connect(btnAdd, &QPushButton::clicked, this, &TfrmAssignCiscoZone::btnAddClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmAssignCiscoZone::btnRemoveClick);
  // The texts come first because adjustSize measures them, and PlaceCentred comes last because it
  // works from the final size.
  UpdateStrings();
  adjustSize();
  PlaceCentred();
}

void TfrmAssignCiscoZone::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblAvail->setText(Text("lblAvail"));
  lblAssigned->setText(Text("lblAssigned"));
  btnAdd->setText(Text("btnAdd"));
  btnRemove->setText(Text("btnRemove"));
  NameAfter(*lbavaildevices, *lblAvail);
  NameAfter(*lbassigneddevices, *lblAssigned);
  // The arrows show where a phone goes; a listener hears it in words.
  btnAdd->setAccessibleName(Text("strcnmovetogroup"));
  btnRemove->setAccessibleName(Text("strcnmovetoavailable"));
}

// Runs on each show, not just the first as FirstShow does, so showing the dialog again replaces
// moves that were not sent.
void TfrmAssignCiscoZone::showEvent(QShowEvent* event) {
  TDeviceDialog::showEvent(event);
  LoadDeviceGrids();
}

void TfrmAssignCiscoZone::GetDeviceLists() {
  // The present lists go in as previous, because their lengths stand in for counts that cannot be
  // read.
  TPhoneLists previous;
  previous.assigned = assigneddevices;
  previous.available = availdevices;
  const TPhoneLists lists = ReadPhoneLists(
      Send(BuildRequest("ZONEMANAGER", "LISTAVAILABLEPHONES", TXmlAttrs{{"ZONENAME", zonenameassign.toStdString()}})),
      previous);
  // A reply to something else leaves both lists as they were.
  if (!lists.matches) return;
  if (!lists.assignedCountRead) Services().boxes->Warning(this, Text("strcnwassignedcount"), View().MainTopLeft());
  if (!lists.availableCountRead) Services().boxes->Warning(this, Text("strcnwavailablecount"), View().MainTopLeft());
  assigneddevices = lists.assigned;
  availdevices = lists.available;
}

void TfrmAssignCiscoZone::LoadDeviceGrids() {
  GetDeviceLists();
  lbassigneddevices->clear();
  lbavaildevices->clear();
  // Taken here and not in GetDeviceLists, which OK also calls: there the fresh list would
  // overwrite the starting point that the merge compares with.
  loadedAssigned_ = assigneddevices;
  for (const std::string& n : assigneddevices) lbassigneddevices->addItem(QString::fromStdString(n));
  for (const std::string& n : availdevices) lbavaildevices->addItem(QString::fromStdString(n));
  // Move acts on the current item, so each filled list starts with one.
  for (QListWidget* l : {lbassigneddevices, lbavaildevices})
    if (l->count() > 0) l->setCurrentRow(0);
}

void TfrmAssignCiscoZone::Move(QListWidget* from, QListWidget* to) {
  // An empty list has no current item; the move is then skipped, but the buttons are still set
  // below.
  if (QListWidgetItem* item = from->currentItem()) {
    datachanged = true;
    // takeItem hands ownership to the caller and addItem passes it to the other list, so the same
    // item moves without a copy or a delete.
    to->addItem(from->takeItem(from->row(item)));
    to->setCurrentRow(0);
  }
  // One move can empty one list and give the other its first phone, so both buttons are set each
  // time.
  for (auto [list, button, other] : {std::tuple{lbavaildevices, btnAdd, lbassigneddevices},
                                     std::tuple{lbassigneddevices, btnRemove, lbavaildevices}}) {
    if (list->count() > 0) list->setCurrentRow(0);
    // The last phone moved: the list it went to, not the button that would
    // move it back.
    SetEnabledKeepingFocus(*button, list->count() > 0, *other);
  }
}

void TfrmAssignCiscoZone::btnAddClick() { Move(lbavaildevices, lbassigneddevices); }

void TfrmAssignCiscoZone::btnRemoveClick() { Move(lbassigneddevices, lbavaildevices); }

void TfrmAssignCiscoZone::Frame11CustomAdvGlowButton1Click() {
  std::vector<std::string> phones;
  for (int i = 0; i < lbassigneddevices->count(); ++i)
    phones.push_back(lbassigneddevices->item(i)->text().toStdString());
  // The group's phones as they are now, with this operator's moves: a phone
  // a console took out of the group or put in it meanwhile stays so.
  GetDeviceLists();
  // If the lists opened with A and B, the operator swapped B for C, and a console added D
  // meanwhile, the group sent is A, C and D. If the second read did not match, assigneddevices
  // still holds the last list read and the merge runs over that.
  phones = OwnChangesOver(loadedAssigned_, phones, assigneddevices);
  std::string inner = XmlElement("THOBJECT", {{"NAME", "ZONEMANAGER"}}) +
                      XmlElement("THCOMMAND", {{"NAME", "UPDATEAVAILABLEPHONES"}}) +
                      XmlElement("PARAMETERS", {{"ZONENAME", zonenameassign.toStdString()}}) +
                      XmlElement("PLAYERS", {{"COUNT", std::to_string(phones.size())}});
  for (const std::string& phone : phones) inner += XmlElement("PLAYER", {{"Name", phone}});
  // On a refusal the dialog stays open with its lists and loadedAssigned_ untouched, so another OK
  // merges the same moves again.
  if (!CheckReply(Send(XmlElement("THAPPCLIENT", {}, inner)), "ZONEMANAGER", "UPDATEAVAILABLEPHONES")) return;
  accept();
}
