#include "ui/notifications/notificationwindow.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMdiSubWindow>
#include <QScreen>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

#include "core/dummy.h"
#include "ui/main/mainwindow.h"
#include "ui/notifications/actiondialog.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationsettings.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/tabs.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/followserver.h"

namespace {

const TTextTable kTexts = {
    {"Caption", "Notifications"},
    {"lblNotification", "Notifications:"},
    {"btnAddNotification", "Add"},
    {"btnEditNotification", "Edit"},
    {"btnDeleteNotification", "Delete"},
    {"btnSettings", "Settings..."},
    {"tbActions", "Notification Steps"},
    {"tbPostActions", "Post-Notification Steps"},
    {"lblActions", "Notification Steps:"},
    {"lblPostActions", "Post-Notification Steps:"},
    {"btnAddAction", "Add Action"},
    {"btnEditAction", "Edit Action"},
    {"btnDeleteAction", "Delete Action"},
    {"btnMove", "Move Up"},
    {"btnMoveDown", "Move Down"},
    {"strcngstep", "Step"},
    {"strcngzone", "Zone"},
    {"strcngaction", "Action"},
    {"strcnwremovenotification", "Are you sure you would like to remove the notification %1?"},
    {"strcnwremoveaction", "Are you sure you would like to remove the action %1?"},
    {"strcnnotificationgone", "%1 was removed meanwhile; no notification is chosen"},
    {"strcnstepgone", "%1 was removed meanwhile; no step is chosen"},
    {"strcnwnotificationcount", "Unable to get notification count"},
    {"strcnwactioncount", "Unable to notification action count"},
    {"strcnremoved", "Removed:"},
};

constexpr int kEventIdColumn = 3;

// A step grid's choice to leave empty: the operator's step went meanwhile.
constexpr int kNoStep = -2;

}  // namespace

const QString& TfrmNotification::ItemName() {
  static const QString kItem = QStringLiteral("Notifications");
  return kItem;
}

void TfrmNotification::Register(TfrmMain& main) {
  main.SetWindowFactory(ItemName(), [](TfrmMain& m) { return new TfrmNotification(m); });
}

TfrmNotification::TfrmNotification(TfrmMain& main) : main_(main), texts_("frmNotification", kTexts) {
  setObjectName(QStringLiteral("frmNotification"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* outer = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  auto button = [&](QWidget* parent, const char* name) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    return b;
  };
  lblNotification = new QLabel(this);
  lblNotification->setObjectName(QStringLiteral("lblNotification"));
  cbNotification = new QComboBox(this);
  cbNotification->setObjectName(QStringLiteral("cbNotification"));
  cbNotification->setMinimumWidth(220);
  cbNotification->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  btnAddNotification = button(this, "btnAddNotification");
  btnEditNotification = button(this, "btnEditNotification");
  btnDeleteNotification = button(this, "btnDeleteNotification");
  btnSettings = button(this, "btnSettings");
  top->addWidget(lblNotification);
  top->addWidget(cbNotification);
  for (QPushButton* b : {btnAddNotification, btnEditNotification, btnDeleteNotification}) top->addWidget(b);
  top->addStretch(1);
  top->addWidget(btnSettings);
  outer->addLayout(top);

  PageControl2 = new TTabWidget(this);
  PageControl2->setObjectName(QStringLiteral("PageControl2"));
  outer->addWidget(PageControl2, 1);
  auto page = [&](const char* name, const char* label, QLabel*& labelOut, QTableWidget*& grid, const char* gridName,
                  QWidget*& panel, const char* panelName, std::initializer_list<std::pair<QPushButton**, const char*>> buttons) {
    auto* w = new QWidget(PageControl2);
    w->setObjectName(QLatin1String(name));
    auto* row = new QHBoxLayout(w);
    auto* left = new QVBoxLayout;
    labelOut = new QLabel(w);
    labelOut->setObjectName(QLatin1String(label));
    left->addWidget(labelOut);
    grid = new TGrid(0, 4, w);
    grid->setObjectName(QLatin1String(gridName));
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(22);
    grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->setColumnWidth(0, 40);
    grid->setColumnWidth(1, 117);
    grid->setColumnWidth(2, 350);
    grid->setColumnWidth(3, 64);
    grid->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    // The event id names the step for the commands; nobody needs to read it.
    grid->setColumnHidden(kEventIdColumn, true);
    left->addWidget(grid, 1);
    row->addLayout(left, 1);
    panel = new QWidget(w);
    panel->setObjectName(QLatin1String(panelName));
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(4, 22, 0, 0);
    for (const auto& [out, bname] : buttons) {
      *out = button(panel, bname);
      col->addWidget(*out);
    }
    col->addStretch(1);
    row->addWidget(panel);
    PageControl2->addTab(w, QString());
  };
  page("tbActions", "lblActions", lblActions, ActionGrid, "ActionGrid", Panel9, "Panel9",
       {{&btnAddAction, "btnAddAction"},
        {&btnEditAction, "btnEditAction"},
        {&btnDeleteAction, "btnDeleteAction"},
        {&btnMove, "btnMove"},
        {&btnMoveDown, "btnMoveDown"}});
  page("tbPostActions", "lblPostActions", lblPostActions, PostActionGrid, "PostActionGrid", Panel10, "Panel10",
       {{&btnAddActionPost, "btnAddActionPost"},
        {&btnEditActionPost, "btnEditActionPost"},
        {&btnDeleteActionPost, "btnDeleteActionPost"},
        {&btnMoveUpPost, "btnMoveUpPost"},
        {&btnMoveDownPost, "btnMoveDownPost"}});

  UpdateStrings();
  for (QTableWidget* grid : {ActionGrid, PostActionGrid})
    grid->setHorizontalHeaderLabels({Text("strcngstep"), Text("strcngzone"), Text("strcngaction"), QString()});
  if (UiLanguage() != TLanguage::English)
    for (QTableWidget* grid : {ActionGrid, PostActionGrid}) grid->setColumnWidth(0, 55);
  SizeStepButtons();

  connect(btnAddNotification, &QPushButton::clicked, this, &TfrmNotification::btnAddNotificationClick);
  connect(btnEditNotification, &QPushButton::clicked, this, &TfrmNotification::btnEditNotificationClick);
  connect(btnDeleteNotification, &QPushButton::clicked, this, &TfrmNotification::btnDeleteNotificationClick);
  connect(btnSettings, &QPushButton::clicked, this, &TfrmNotification::btnSettingsClick);
  connect(cbNotification, &QComboBox::activated, this, [this] {
    UpdateListButtons();
    LoadActionList(SelectedName(), -1, false);
    LoadActionList(SelectedName(), -1, true);
  });
  for (bool post : {false, true}) {
    const TStepButtons b = Buttons(post);
    connect(b.add, &QPushButton::clicked, this, [this, post] { AddAction(post); });
    connect(b.edit, &QPushButton::clicked, this, [this, post] { EditAction(post); });
    connect(b.del, &QPushButton::clicked, this, [this, post] { DeleteAction(post); });
    connect(b.up, &QPushButton::clicked, this, [this, post] { MoveAction(post, true); });
    connect(b.down, &QPushButton::clicked, this, [this, post] { MoveAction(post, false); });
    QTableWidget* grid = Grid(post);
    connect(grid, &QTableWidget::cellDoubleClicked, this, [this, post] {
      if (Buttons(post).edit->isEnabled()) EditAction(post);
    });
    connect(grid, &QTableWidget::itemSelectionChanged, this, [this, post] { UpdateStepButtons(post); });
  }
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmNotification::UpdateStrings);
  BuddyCaptions(*this);

  LoadNotificationList(QString());
  // A colleague's notifications and steps, and what a refusal says has
  // changed, show without the operator asking.
  auto* follow = new TFollowServer(*this, [this] { FollowServer(); });
  connect(&main_, &TfrmMain::notificationsChanged, follow, &TFollowServer::Request);
  // With no notification listed there are no steps to show; a reload would
  // only say again that there is no notification.
  connect(&main_, &TfrmMain::notificationStepsChanged, follow, [this, follow] {
    if (!notificationlist_.empty()) follow->Request();
  });
  // The steps name their zones: a colleague's rename shows.
  connect(&main_, &TfrmMain::zonesChanged, follow, [this, follow] {
    if (!notificationlist_.empty()) follow->Request();
  });
  PageControl2->setCurrentIndex(0);
  resize(721, 571);
}

void TfrmNotification::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A main window narrower than this window gets it placed partly left of
  // or above its area, where its list and buttons could not be reached.
  if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget()))
    if (sub->x() < 0 || sub->y() < 0) sub->move(std::max(0, sub->x()), std::max(0, sub->y()));
}

void TfrmNotification::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblNotification->setText(Text("lblNotification"));
  lblActions->setText(Text("lblActions"));
  lblPostActions->setText(Text("lblPostActions"));
  NameAfter(*ActionGrid, *lblActions);
  NameAfter(*PostActionGrid, *lblPostActions);
  for (int i = 0; i < PageControl2->count(); ++i)
    PageControl2->setTabText(i, Text(PageControl2->widget(i)->objectName().toStdString()));
  for (QPushButton* b : findChildren<QPushButton*>()) {
    std::string key = b->objectName().toStdString();
    // The post-action buttons carry the action buttons' captions.
    if (key == "btnAddActionPost") key = "btnAddAction";
    if (key == "btnEditActionPost") key = "btnEditAction";
    if (key == "btnDeleteActionPost") key = "btnDeleteAction";
    if (key == "btnMoveUpPost") key = "btnMove";
    if (key == "btnMoveDownPost") key = "btnMoveDown";
    const QString text = texts_.Text(key);
    if (!text.isEmpty()) b->setText(text);
  }
}

void TfrmNotification::SizeStepButtons() {
  int widest = 0;
  for (QPushButton* b : {btnAddAction, btnEditAction, btnDeleteAction, btnMove, btnMoveDown})
    widest = std::max(widest, GetButtonWidth(*b));
  for (bool post : {false, true}) {
    const TStepButtons b = Buttons(post);
    for (QPushButton* button : {b.add, b.edit, b.del, b.up, b.down}) button->setFixedWidth(widest + 2);
  }
}

TfrmNotification::TStepButtons TfrmNotification::Buttons(bool postmode) const {
  if (postmode) return {btnAddActionPost, btnEditActionPost, btnDeleteActionPost, btnMoveUpPost, btnMoveDownPost};
  return {btnAddAction, btnEditAction, btnDeleteAction, btnMove, btnMoveDown};
}

QPoint TfrmNotification::MainTopLeft() const { return main_.frameGeometry().topLeft(); }

QPoint TfrmNotification::ConfirmPlace() const {
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  return frame->mapToGlobal(QPoint(5, 100));
}

QPoint TfrmNotification::DialogPlacement(const QSize& own) const {
  const QWidget* frame = parentWidget() ? parentWidget() : this;
  const QRect owner(frame->mapToGlobal(QPoint(0, 0)), frame->size());
  const QScreen* screen = main_.screen() ? main_.screen() : QGuiApplication::primaryScreen();
  return NotificationDialogPlacement(owner, own, screen ? screen->geometry().size() : QSize(1024, 768));
}

QString TfrmNotification::SelectedName() const {
  const int i = cbNotification->currentIndex();
  if (i < 0 || i >= int(notificationlist_.size())) return {};
  return QString::fromStdString(notificationlist_[std::size_t(i)].notificationname);
}

std::string TfrmNotification::SelectedId() const {
  const int i = cbNotification->currentIndex();
  if (i < 0 || i >= int(notificationlist_.size())) return {};
  return notificationlist_[std::size_t(i)].notificationid;
}

int TfrmNotification::SelectedEventId(bool postmode) const {
  QTableWidget* grid = Grid(postmode);
  const int row = grid->currentRow();
  // A row the focus merely landed on (a grid entered with nothing chosen)
  // is no choice.
  if (row < 0 || !grid->item(row, kEventIdColumn) || !grid->selectionModel()->rowIntersectsSelection(row, QModelIndex()))
    return -1;
  bool ok = false;
  const int id = grid->item(row, kEventIdColumn)->text().toInt(&ok);
  return ok ? id : -1;
}

void TfrmNotification::UpdateListButtons() {
  // With none chosen (none listed, or the chosen one removed meanwhile)
  // there is nothing to edit or delete.
  const bool any = !SelectedName().isEmpty();
  for (QPushButton* b : {btnEditNotification, btnDeleteNotification}) SetEnabledKeepingFocus(*b, any, *cbNotification);
  SetEnabledKeepingFocus({btnAddAction, btnAddActionPost}, any);
}

void TfrmNotification::FollowServer() {
  const std::string id = SelectedId();
  const QString name = SelectedName();
  // The same notification still chosen: its steps keep their chosen rows
  // (a step's id is no other notification's), and a grid left with none
  // chosen stays so. Chosen in one go: a grid first put on its top row
  // would switch off Move Up under the focus.
  int steps[2];
  QString shown[2];
  for (bool post : {false, true}) {
    steps[post] = SelectedEventId(post) >= 0 ? SelectedEventId(post) : kNoStep;
    shown[post] = StepShown(post);
  }
  LoadNotificationList(QString(), id, steps[false], steps[true], true);
  // What went from under the operator is said; nothing else is chosen for
  // them.
  if (!id.empty() && SelectedName().isEmpty()) {
    main_.ShowResult(Text("strcnnotificationgone").arg(name));
    return;
  }
  for (bool post : {false, true})
    if (steps[post] >= 0 && SelectedEventId(post) < 0) main_.ShowResult(Text("strcnstepgone").arg(shown[post]));
}

void TfrmNotification::LoadNotificationList(const QString& name, const std::string& id, int step, int postStep,
                                            bool follow) {
  notificationlist_.clear();
  cbNotification->clear();
  const std::string reply = main_.Services().sender->Send(BuildRequest("NOTIFICATION", "LISTNOTIFICATIONS", std::nullopt));
  const TReplyReader reader(reply, "NOTIFICATION", "LISTNOTIFICATIONS");
  if (reader.Matches()) {
    if (!reader.Count()) {
      main_.Services().boxes->Warning(this, Text("strcnwnotificationcount"), MainTopLeft());
    } else {
      for (const TXmlElementView& item : reader.Items())
        notificationlist_.push_back({item.Attr(0), item.Attr(1)});
    }
  }
  // Following the server, the notification chosen is the one of id, and
  // none when it is gone (or none was chosen): never another in its place.
  int select = follow ? -1 : 0;
  for (int i = 0; i < int(notificationlist_.size()); ++i) {
    const QString n = QString::fromStdString(notificationlist_[std::size_t(i)].notificationname);
    cbNotification->addItem(n);
    if (!name.isEmpty() && n == name) select = i;
  }
  for (int i = 0; !id.empty() && i < int(notificationlist_.size()); ++i)
    if (notificationlist_[std::size_t(i)].notificationid == id) select = i;
  cbNotification->setCurrentIndex(notificationlist_.empty() ? -1 : select);
  UpdateListButtons();
  LoadActionList(SelectedName(), step, false);
  LoadActionList(SelectedName(), postStep, true);
}

void TfrmNotification::ClearGrid(bool postmode) {
  QTableWidget* grid = Grid(postmode);
  grid->clearContents();
  grid->setRowCount(0);
  grid->clearSelection();
  grid->setCurrentCell(-1, -1);
  UpdateStepButtons(postmode);
}

void TfrmNotification::LoadActionList(const QString& name, int selectEventId, bool postmode) {
  if (name.isEmpty()) {
    ClearGrid(postmode);
    return;
  }
  // By its key too: a colleague's renames between the list and this read
  // leave the steps those of the notification listed.
  const std::string id = name == SelectedName() ? SelectedId() : std::string();
  const std::string reply = main_.Services().sender->Send(BuildRequest(
      "NOTIFICATION", "GETNOTIFICATIONACTIONS",
      TXmlAttrs{{"NAME", name.toStdString()}, {"POSTMODE", postmode ? "True" : "False"}, {"NOTIFICATIONID", id}}));
  const TReplyReader reader(reply, "NOTIFICATION", "GETNOTIFICATIONACTIONS");
  // A reply that is not the list's leaves the grid as it was.
  if (!reader.Matches()) return;
  const auto steps = ReadActionList(reader);
  if (!steps) {
    main_.Services().boxes->Warning(this, Text("strcnwactioncount"), MainTopLeft());
    ClearGrid(postmode);
    return;
  }
  if (steps->empty()) {
    ClearGrid(postmode);
    return;
  }
  QTableWidget* grid = Grid(postmode);
  const QSignalBlocker block(grid);
  grid->clearContents();
  grid->setRowCount(int(steps->size()));
  const TStepTextLookup shared = [this](std::string_view key) { return Text(key); };
  // -1: the first step; a step gone, or kNoStep: none.
  int selectRow = selectEventId == -1 ? 0 : -1;
  for (int i = 0; i < int(steps->size()); ++i) {
    const TNotificationActionRecord& s = (*steps)[std::size_t(i)];
    grid->setItem(i, 0, new QTableWidgetItem(QString::number(s.stepnumber)));
    grid->setItem(i, 1, new QTableWidgetItem(QString::fromStdString(s.zonename)));
    grid->setItem(i, 2, new QTableWidgetItem(StepActionText(s, shared)));
    grid->setItem(i, kEventIdColumn, new QTableWidgetItem(QString::number(s.eventid)));
    if (s.eventid == selectEventId) selectRow = i;
  }
  ChooseRows(*grid, selectRow >= 0 ? std::vector<int>{selectRow} : std::vector<int>{}, selectRow);
  UpdateStepButtons(postmode);
}

void TfrmNotification::UpdateStepButtons(bool postmode) {
  const TStepButtons b = Buttons(postmode);
  QTableWidget* grid = Grid(postmode);
  const bool any = SelectedEventId(postmode) >= 0;
  const int row = grid->currentRow();
  // A step removed meanwhile from under the focus on its button: the focus
  // goes to the grid, where the operator chooses another.
  SetEnabledKeepingFocus(*b.edit, any, *grid);
  SetEnabledKeepingFocus(*b.del, any, *grid);
  SetEnabledKeepingFocus(*b.up, any && row > 0, *grid);
  SetEnabledKeepingFocus(*b.down, any && row < grid->rowCount() - 1, *grid);
}

void TfrmNotification::btnAddNotificationClick() {
  TfrmAddNotification dialog(*this, true, QString());
  if (dialog.Load()) ShowSavedNotification(dialog);
}

void TfrmNotification::ShowSavedNotification(TfrmAddNotification& dialog) {
  // The dialog leaves the notification it saved chosen in the list; the
  // list takes the focus so a screen reader names it.
  if (main_.Services().dialogs->Exec(dialog) != QDialog::Accepted) {
    // Closed after a refusal, the list may be behind a colleague's change.
    FollowServer();
    return;
  }
  if (cbNotification->isEnabled()) cbNotification->setFocus(Qt::OtherFocusReason);
}

void TfrmNotification::btnEditNotificationClick() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  TfrmAddNotification dialog(*this, false, name);
  if (dialog.Load()) ShowSavedNotification(dialog);
}

void TfrmNotification::btnDeleteNotificationClick() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  // The notification shown when the operator asked, even if the list is
  // reloaded while the question is open.
  const std::string id = SelectedId();
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremovenotification").arg(name), ConfirmPlace())) return;
  // A refused delete (the notification runs) keeps it chosen, as it stays.
  const bool deleted = SendRefusalShown(
      BuildRequest("NOTIFICATION", "DELETENOTIFICATION", TXmlAttrs{{"NAME", name.toStdString()}, {"NOTIFICATIONID", id}}),
      name);
  LoadNotificationList(deleted ? QString() : name);
  main_.DisplayNotificationButtons();
  // The list shows another notification now: what went is said.
  if (deleted) main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + name);
}

void TfrmNotification::btnSettingsClick() {
  TfrmNotificationSettings dialog(*this);
  main_.Services().dialogs->Exec(dialog);
}

void TfrmNotification::AddAction(bool postmode) {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  TfrmAddAction dialog(*this, true, postmode, name, -1);
  QTableWidget* grid = Grid(postmode);
  QSet<QString> before;
  for (int row = 0; row < grid->rowCount(); ++row)
    if (const QTableWidgetItem* id = grid->item(row, kEventIdColumn)) before.insert(id->text());
  const bool saved = dialog.Load() && main_.Services().dialogs->Exec(dialog) == QDialog::Accepted;
  LoadActionList(name, SelectedEventId(postmode), postmode);
  if (!saved) return;
  // The step added is the one the list did not have before.
  for (int row = 0; row < grid->rowCount(); ++row) {
    const QTableWidgetItem* id = grid->item(row, kEventIdColumn);
    if (id && !before.contains(id->text())) {
      SelectRowByKey(*grid, kEventIdColumn, id->text());
      break;
    }
  }
  FocusSavedRow(*grid);
}

void TfrmNotification::EditAction(bool postmode) {
  const int eventid = SelectedEventId(postmode);
  if (eventid < 0) return;
  const QString name = SelectedName();
  TfrmAddAction dialog(*this, false, postmode, name, eventid);
  if (!dialog.Load()) {
    // The step went meanwhile: show what is there now.
    LoadActionList(name, -1, postmode);
    return;
  }
  // The dialog reloads the list with the step it saved current.
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) FocusSavedRow(*Grid(postmode));
}

void TfrmNotification::DeleteAction(bool postmode) {
  const int eventid = SelectedEventId(postmode);
  if (eventid < 0) return;
  const QString step = StepShown(postmode);
  if (!main_.Services().boxes->Confirm(this, Text("strcnwremoveaction").arg(step), ConfirmPlace())) return;
  const bool deleted = SendRefusalShown(
      BuildRequest("NOTIFICATION", "DELETEACTION",
                   TXmlAttrs{{"EVENTID", std::to_string(eventid)}, {"POSTMODE", postmode ? "True" : "False"}}),
      step);
  LoadActionList(SelectedName(), deleted ? -1 : eventid, postmode);
  // The row goes from a grid away from the focus: what went is said.
  if (deleted) main_.ShowResult(Text("strcnremoved") + QLatin1Char(' ') + step);
}

void TfrmNotification::MoveAction(bool postmode, bool up) {
  const int eventid = SelectedEventId(postmode);
  if (eventid < 0) return;
  QTableWidget* grid = Grid(postmode);
  const int row = grid->currentRow();
  if (up ? row <= 0 : row >= grid->rowCount() - 1) return;
  SendRefusalShown(BuildRequest("NOTIFICATION", up ? "MOVEACTIONUP" : "MOVEACTIONDOWN",
                                TXmlAttrs{{"EVENTID", std::to_string(eventid)}, {"POSTMODE", postmode ? "True" : "False"}}),
                   StepShown(postmode));
  // The moved step stays selected in its new place (a refused one in its old).
  LoadActionList(SelectedName(), eventid, postmode);
}

bool TfrmNotification::SendRefusalShown(const std::string& request, const QString& concerns) {
  TUiServices& services = main_.Services();
  return SendShowingRefusal(*services.sender, *services.boxes, this, request, ConfirmPlace(), concerns);
}

QString TfrmNotification::StepShown(bool postmode) const {
  const QTableWidget* grid = Grid(postmode);
  const int row = grid->currentRow();
  const auto cell = [&](int column) {
    const QTableWidgetItem* item = row >= 0 ? grid->item(row, column) : nullptr;
    return item ? item->text() : QString();
  };
  return Text("strcngstep") + QLatin1Char(' ') + cell(0) + QStringLiteral(": ") + cell(2);
}
