/*
 * Runs two modal dialogs: one adds or edits a notification with its general fields, icon and
 * BarioNet inputs, the other edits a single input row of the first. Load fills the widgets and
 * keeps a copy of what it showed. The row dialog writes straight into its owner's input model and
 * has the grid redrawn, so input changes stay local until the main dialog's OK. That OK checks the
 * fields, copies the image, merges this operator's changes over a fresh read from the server,
 * stores the notification, and then sends the input list under the notification's id.
 */
#include "ui/notifications/notificationdialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPixmap>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "core/asciicase.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/main/notificationbar.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/tabs.h"
#include "ui/widgets/typedfields.h"

namespace {

// Load and OK both build their request here, so the list shown and the one merged before saving
// come from the same query.
std::string InputsRequest(int notificationid) {
  return BuildRequest("NOTIFICATION", "GETBARIONETLIST", TXmlAttrs{{"NOTIFICATIONID", std::to_string(notificationid)}});
}

// The inputs of a GETBARIONETLIST reply; nullopt when its count cannot be read.
std::optional<std::vector<TBarionetInput>> InputsOf(const TReplyReader& reply) {
  // An unreadable count gives nullopt and not an empty vector, so a caller can tell "no inputs"
  // from "not known".
  if (!reply.Count()) return std::nullopt;
  std::vector<TBarionetInput> rows;
  for (const TXmlElementView& d : reply.Items()) {
    long long action = 0;
    // The attributes are taken by position: device, input number, action. An action that is not a
    // number becomes 0, the first entry of the action list.
    rows.push_back({QString::fromStdString(d.Attr(0)), QString::fromStdString(d.Attr(1)),
                    TryParseInt(d.Attr(2), action) ? int(action) : 0});
  }
  return rows;
}

// An input as one name for the list rules (its device, number and action),
// known by its device and number.
constexpr QChar kFieldMark(0x1f);
// Device "Gate", input "3" and action 1 become "Gate", mark, "3", mark, "1". With the action
// inside the name, a changed action gives a new name under an unchanged key.
std::string InputName(const TBarionetInput& r) {
  return (r.device + kFieldMark + r.input + kFieldMark + QString::number(r.action)).toStdString();
}
std::vector<std::string> InputNames(const std::vector<TBarionetInput>& rows) {
  std::vector<std::string> out;
  for (const TBarionetInput& r : rows) out.push_back(InputName(r));
  return out;
}
// Cuts at the last mark, so just the action falls away: "Gate", mark, "3", mark, "1" leaves
// "Gate", mark, "3". The action is written as a number and cannot contain a mark itself, which is
// what makes the last one the right place to cut.
std::string InputKey(const std::string& name) { return name.substr(0, name.rfind(char(kFieldMark.unicode()))); }

// The server's inputs now with this operator's own changes over them.
std::vector<TBarionetInput> OwnInputsOver(const std::vector<TBarionetInput>& loaded,
                                          const std::vector<TBarionetInput>& shown,
                                          const std::vector<TBarionetInput>& current) {
  // The merge works on names, so this pool turns names back into inputs. It must hold every name
  // the merge can return, because the search result below is used directly as an index; current
  // and shown together supply them.
  std::vector<TBarionetInput> all = current;
  all.insert(all.end(), shown.begin(), shown.end());
  // Runs parallel to all: the position of a name here is the position of its input there, so
  // neither may be sorted or filtered alone.
  const std::vector<std::string> allNames = InputNames(all);
  std::vector<TBarionetInput> out;
  for (const std::string& name : OwnChangesOver(InputNames(loaded), InputNames(shown), InputNames(current), InputKey))
    out.push_back(all[std::size_t(std::find(allNames.begin(), allNames.end(), name) - allNames.begin())]);
  return out;
}

// Many keys double as widget object names: UpdateStrings looks up labels, buttons and tab pages by
// objectName. Renaming such a widget means renaming its key here too.
const TTextTable kTexts = {
    {"Caption", "Add Notification"},
    {"strcnwnotificationname", "Please enter a name for the notification."},
    {"strcneditnotification", "Edit Notification"},
    {"tbGeneral", "General Settings"},
    {"tbBarioNet", "BarioNet Triggers"},
    {"lblNotificationName", "Notification Name:"},
    {"lblEnabled", "Enabled:"},
    {"lblConfirm", "Show Confirmation:"},
    {"lblSIPCode", "SIP Code:"},
    {"lblImage", "Notification Image:"},
    {"btnAddActionPost", "Browse..."},
    {"btnBarixApply", "Add..."},
    {"btnEditBarioNet", "Edit..."},
    {"btnDeleteBarioNet", "Delete"},
    {"strcngdevice", "Device"},
    {"strcnginputnumber", "Input Number"},
    {"strcnbmpfilter", "BMP Image|*.bmp"},
    {"strcnwimageblank", "Warning: Image field is blank. Please select an image file"},
    {"strcnwcantfindimage", "Can't find icon image file"},
    {"strcnwremoveinput", "Are you sure you want to remove the input?"},
    {"strcnwreplaceimage", "The notification icons folder already has a different image of this name. Replace it?"},
    {"strcnwcopyimage", "Unable to copy the image into the notification icons folder:"},
    {"strcnwbarionetcount", "Unable to get BarioNet count"},
};

// Captions of the input row dialog. The four strcnaction texts belong to action codes 0 to 3 in
// this order.
const TTextTable kInputTexts = {
    {"Caption", "Add BarioNet Input"},
    {"lblBarioNet", "BarioNet Device:"},
    {"lblInputNumber", "Input Number:"},
    {"lblAction", "Action:"},
    {"strcnactiontoggle", "Stop when input is deactivated (toggle/push button)"},
    {"strcnactionmomentary", "Stop when input is reactivated (momentary button)"},
    {"strcnactioncontinue", "Continue running until manually stopped"},
    {"strcnactionstopall", "Stop any active notifications"},
    {"strcnwbarionet", "Please select a BarioNet device"},
    {"strcnwduplicatedevice", "Duplicate device and input selected"},
};

// The folder name is appended without a separator, so gAppDir() has to end in one.
QString IconsFolder() { return QString::fromStdString(gAppDir() + "notificationicons"); }

// A file that cannot be opened counts as different, so the operator is asked before it is
// replaced. Sizes are compared first, which spares reading two files of unequal length.
bool SameContent(const QString& a, const QString& b) {
  QFile fa(a), fb(b);
  if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
  return fa.size() == fb.size() && fa.readAll() == fb.readAll();
}

// The label starts without text. Its object name is the text key, and its place in the list is
// what lets UpdateStrings fill it, now and after a language change.
QLabel* Label(QWidget* parent, const char* name, QList<QLabel*>& all) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  all << l;
  return l;
}

}  // namespace

TfrmAddNotification::TfrmAddNotification(TfrmNotification& window, bool openadd, const QString& oldname)
    : QDialog(&window), window_(window), texts_("frmAddNotification", kTexts), openadd_(openadd) {
  setObjectName(QStringLiteral("frmAddNotification"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  PageControl1 = new TTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  outer->addWidget(PageControl1, 1);

  auto* general = new QWidget(PageControl1);
  general->setObjectName(QStringLiteral("tbGeneral"));
  auto* form = new QFormLayout(general);
  form->setHorizontalSpacing(6);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  teNotificationName = new QLineEdit(general);
  teNotificationName->setObjectName(QStringLiteral("teNotificationName"));
  teNotificationName->setMaxLength(35);
  form->addRow(Label(general, "lblNotificationName", labels_), teNotificationName);
  chkEnabled = new QCheckBox(general);
  chkEnabled->setObjectName(QStringLiteral("chkEnabled"));
  chkEnabled->setChecked(true);
  form->addRow(Label(general, "lblEnabled", labels_), chkEnabled);
  chkConfirm = new QCheckBox(general);
  chkConfirm->setObjectName(QStringLiteral("chkConfirm"));
  chkConfirm->setChecked(true);
  form->addRow(Label(general, "lblConfirm", labels_), chkConfirm);
  teSIPCode = new QLineEdit(general);
  teSIPCode->setObjectName(QStringLiteral("teSIPCode"));
  teSIPCode->setMaxLength(10);
  // Accepts digits or nothing, so the code may stay blank. It is kept as text, which preserves
  // leading zeros: "0042" is sent as "0042". The validator governs typing, not the setText call in
  // Load.
  teSIPCode->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), teSIPCode));
  teSIPCode->setMaximumWidth(120);
  form->addRow(Label(general, "lblSIPCode", labels_), teSIPCode);
  auto* imageRow = new QHBoxLayout;
  teImage = new QLineEdit(general);
  teImage->setObjectName(QStringLiteral("teImage"));
  teImage->setMaxLength(250);
  btnAddActionPost = new QPushButton(general);
  btnAddActionPost->setObjectName(QStringLiteral("btnAddActionPost"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field
  // could then open the file dialog.
  btnAddActionPost->setAutoDefault(false);
  imageRow->addWidget(teImage, 1);
  imageRow->addSpacing(1);
  imageRow->addWidget(btnAddActionPost);
  form->addRow(Label(general, "lblImage", labels_), imageRow);
  Image1 = new QLabel(general);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setFixedSize(68, 68);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setFrameShape(QFrame::StyledPanel);
  form->addRow(QString(), Image1);
  // This hidden label is working state: it holds the name the server knows the notification by, is
  // sent as the lookup key and as OLDNAME, and is updated after each successful store.
  lblOldName = new QLabel(oldname, general);
  lblOldName->setObjectName(QStringLiteral("lblOldName"));
  lblOldName->hide();
  PageControl1->addTab(general, QString());

  auto* barionet = new QWidget(PageControl1);
  barionet->setObjectName(QStringLiteral("tbBarioNet"));
  auto* row = new QHBoxLayout(barionet);
  BarixGrid = new TGrid(0, 3, barionet);
  BarixGrid->setObjectName(QStringLiteral("BarixGrid"));
  BarixGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  BarixGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  BarixGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  BarixGrid->verticalHeader()->hide();
  BarixGrid->verticalHeader()->setDefaultSectionSize(22);
  BarixGrid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  BarixGrid->setColumnWidth(0, 180);
  BarixGrid->horizontalHeader()->setStretchLastSection(false);
  BarixGrid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  // The action's code travels with the row but is not shown.
  BarixGrid->setColumnHidden(2, true);
  row->addWidget(BarixGrid, 1);
  auto* buttons = new QVBoxLayout;
  // Each pair holds the address of a member pointer and its object name, so the loop assigns the
  // members themselves. It has to run before the connects and UpdateStrings, which use these
  // buttons.
  for (auto [out, name] : {std::pair{&btnBarixApply, "btnBarixApply"}, std::pair{&btnEditBarioNet, "btnEditBarioNet"},
                           std::pair{&btnDeleteBarioNet, "btnDeleteBarioNet"}}) {
    *out = new QPushButton(barionet);
    (*out)->setObjectName(QLatin1String(name));
    (*out)->setAutoDefault(false);
    buttons->addWidget(*out);
  }
  buttons->addStretch(1);
  row->addLayout(buttons);
  PageControl1->addTab(barionet, QString());
  // Without Barix devices there are no Barionet inputs to start it.
  if (!gSettings.EnableBarix()) PageControl1->setTabVisible(1, false);

  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddNotification::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddNotification::reject);
  connect(btnAddActionPost, &QPushButton::clicked, this, &TfrmAddNotification::btnBrowseClick);
  connect(btnBarixApply, &QPushButton::clicked, this, &TfrmAddNotification::btnBarixApplyClick);
  connect(btnEditBarioNet, &QPushButton::clicked, this, &TfrmAddNotification::btnEditBarioNetClick);
  connect(btnDeleteBarioNet, &QPushButton::clicked, this, &TfrmAddNotification::btnDeleteBarioNetClick);
  // A double click follows the Edit button's state, which ShowInputs turns off when there are no
  // inputs.
  connect(BarixGrid, &QTableWidget::cellDoubleClicked, this, [this] {
    if (btnEditBarioNet->isEnabled()) btnEditBarioNetClick();
  });
  // Has to come after all widgets are built, since it walks the tabs, labels, buttons and grid.
  // The connection below repeats it when the language changes while the dialog is open.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddNotification::UpdateStrings);
  BuddyCaptions(*this);
  // Sets the row count and the state of Edit and Delete from the model, so they are right when
  // adding too, where Load does not call it.
  ShowInputs();
  PageControl1->setCurrentIndex(0);
  resize(std::max(sizeHint().width(), 470), sizeHint().height());
}

void TfrmAddNotification::UpdateStrings() {
  setWindowTitle(Text(openadd_ ? "Caption" : "strcneditnotification"));
  for (int i = 0; i < PageControl1->count(); ++i)
    PageControl1->setTabText(i, Text(PageControl1->widget(i)->objectName().toStdString()));
  for (QLabel* l : labels_) l->setText(Text(l->objectName().toStdString()));
  for (QPushButton* b : {btnAddActionPost, btnBarixApply, btnEditBarioNet, btnDeleteBarioNet})
    b->setText(Text(b->objectName().toStdString()));
  // The third header is blank because that column is the hidden action code.
  BarixGrid->setHorizontalHeaderLabels({Text("strcngdevice"), Text("strcnginputnumber"), QString()});
  // No caption stands by the grid: it is named after its page.
  BarixGrid->setAccessibleName(Text("tbBarioNet"));
}

// Returns true when the dialog is ready to be shown. When adding there is nothing to read and it
// is merely placed; when editing, the stored notification is fetched by its old name.
bool TfrmAddNotification::Load() {
  TUiServices& services = window_.Main().Services();
  if (!openadd_) {
    teNotificationName->setText(lblOldName->text());
    const std::string reply = services.sender->Send(
        BuildRequest("NOTIFICATION", "GETNOTIFICATION", TXmlAttrs{{"NAME", lblOldName->text().toStdString()}}));
    const TReplyReader reader(reply, "NOTIFICATION", "GETNOTIFICATION");
    // An error reply is shown with the server's own text; a reply that simply lacks the element
    // returns false without a message. The warning is parented to the window because this dialog
    // is not up yet.
    const std::optional<TXmlElementView> item = reader.Item("NOTIFICATION");
    if (!item) {
      // Deleted or renamed since the window listed it: nothing to edit.
      if (reader.IsError())
        services.boxes->Warning(&window_, QString::fromStdString(reader.ErrorText()),
                                window_.DialogPlacement(size()));
      return false;
    }
    // Any text other than "True", in whatever case, counts as off.
    chkEnabled->setChecked(EqualsNoCase(item->Attr(1), "True"));
    chkConfirm->setChecked(EqualsNoCase(item->Attr(2), "True"));
    teSIPCode->setText(QString::fromStdString(item->Attr(3)));
    long long id = 0;
    // 0 stands for an id that could not be read; OK then leaves NOTIFICATIONID out of the edit
    // request and the old name alone identifies the notification.
    notificationid_ = TryParseInt(item->Attr(5), id) ? int(id) : 0;
    const QString image = QString::fromStdString(item->Attr(4));
    move(window_.DialogPlacement(frameGeometry().size()));
    if (!image.isEmpty() && !ShowImage(image))
      services.boxes->Warning(&window_, Text("strcnwcantfindimage"), window_.DialogPlacement(size()));
    if (gSettings.EnableBarix()) {
      const std::string list = services.sender->Send(InputsRequest(notificationid_));
      const TReplyReader lreader(list, "NOTIFICATION", "GETBARIONETLIST");
      if (lreader.Matches()) {
        if (std::optional<std::vector<TBarionetInput>> rows = InputsOf(lreader)) {
          // The copy has to be taken before the rows are moved into the model; the other way
          // round, loadedInputs_ could end up empty and every input would look like this
          // operator's addition.
          loadedInputs_ = *rows;
          inputs_.Load(std::move(*rows));
        } else {
          services.boxes->Warning(&window_, Text("strcnwbarionetcount"), window_.Main().frameGeometry().topLeft());
        }
      }
    }
    ShowInputs();
    // Taken from the widgets and not from the reply, after all of them are filled. Trimming and
    // the spelling of True and False then match what OK compares later, so they cannot pass for a
    // change.
    loaded_ = ShownFields();
  }
  move(window_.DialogPlacement(frameGeometry().size()));
  return true;
}

// Serves as the baseline, as the operator's current values and as request parameters. The list
// that OK builds from the server's reply must use the same attribute names. The notification's
// name is left out because it travels as NAME or NEWNAME.
TXmlAttrs TfrmAddNotification::ShownFields() const {
  return {{"ENABLED", chkEnabled->isChecked() ? "True" : "False"},
          {"CONFIRM", chkConfirm->isChecked() ? "True" : "False"},
          {"SIPCODE", teSIPCode->text().toStdString()},
          {"IMAGE", teImage->text().trimmed().toStdString()}};
}

// The text goes into the field even when the picture cannot be loaded, so a missing icon file does
// not lose the stored name. The result tells whether a preview is shown.
bool TfrmAddNotification::ShowImage(const QString& image) {
  teImage->setText(image);
  QPixmap pm;
  if (!pm.load(QString::fromStdString(NotificationIconPath(image.toStdString(), gAppDir())))) {
    Image1->clear();
    return false;
  }
  // Fits the picture into 64 by 64 with its proportions kept: 200 by 100 becomes 64 by 32.
  Image1->setPixmap(pm.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  return true;
}

// Rebuilds the grid from the model. Grid row i is model row i, which is why Edit and Delete can
// pass the current row straight on as an index.
void TfrmAddNotification::ShowInputs() {
  const auto& rows = inputs_.Rows();
  // Read before the row count changes, since shrinking the grid can move the current cell.
  const int current = BarixGrid->currentRow();
  BarixGrid->clearContents();
  // The model keeps an empty first row for no inputs; shown, a screen
  // reader read it as a row of blank cells.
  const int shown = inputs_.StoredCount();
  BarixGrid->setRowCount(shown);
  for (int i = 0; i < shown; ++i) {
    BarixGrid->setItem(i, 0, new QTableWidgetItem(rows[std::size_t(i)].device));
    BarixGrid->setItem(i, 1, new QTableWidgetItem(rows[std::size_t(i)].input));
    BarixGrid->setItem(i, 2, new QTableWidgetItem(rows[std::size_t(i)].device.isEmpty()
                                                      ? QString()
                                                      : QString::number(rows[std::size_t(i)].action)));
  }
  // Keeps the selection near where it was: after deleting the last of three rows, current is 2 and
  // shown is 2, so row 1 is selected. Without a selection, -1 becomes 0. An empty grid is skipped
  // because std::clamp needs its lower bound not to exceed the upper.
  if (shown > 0) BarixGrid->setCurrentCell(std::clamp(current, 0, shown - 1), 0);
  const bool any = !inputs_.Empty();
  SetEnabledKeepingFocus({btnEditBarioNet, btnDeleteBarioNet}, any);
}

void TfrmAddNotification::btnBrowseClick() {
  TUiServices& services = window_.Main().Services();
  if (!services.files) return;
  const QString chosen = services.files->OpenFile(this, QString(), IconsFolder(), FileDialogFilter(Text("strcnbmpfilter")));
  if (chosen.isEmpty()) return;
  const QFileInfo file(chosen);
  // Canonical paths resolve links and "..", so the icons folder is recognised however it was
  // reached. A picture inside it is entered by bare name, another by full path. The copy waits for
  // OK, so cancelling leaves the folder as it was.
  const bool inIcons = QFileInfo(file.absolutePath()).canonicalFilePath() == QFileInfo(IconsFolder()).canonicalFilePath();
  ShowImage(inIcons ? file.fileName() : file.absoluteFilePath());
}

// Leaves a bare file name in the image field when it returns true; false means the operator was
// told or declined, and the save must stop.
bool TfrmAddNotification::StoreImageInIconsFolder() {
  TUiServices& services = window_.Main().Services();
  const QString text = teImage->text().trimmed();
  // A text without a slash or backslash is already a bare name: "bell.bmp" passes here without a
  // look at the disk, while "C:/pics/bell.bmp" goes on to be copied.
  if (!text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\\'))) return true;
  const QPoint at = frameGeometry().topLeft();
  const QFileInfo source(text);
  if (!source.isFile()) {
    services.boxes->Warning(this, Text("strcnwcantfindimage"), at);
    FocusField(teImage);
    return false;
  }
  const QString folder = IconsFolder();
  // Created before the comparison below, because canonicalFilePath returns an empty string for a
  // folder that does not exist, and the copy needs the folder too.
  QDir().mkpath(folder);
  // Web consoles and paging stations are given files of that folder only,
  // by their bare names.
  if (QFileInfo(source.absolutePath()).canonicalFilePath() != QFileInfo(folder).canonicalFilePath()) {
    const QString target = folder + QLatin1Char('/') + source.fileName();
    // An existing file with the same content is used as it is, without a question or a copy. A
    // different one is replaced only after a yes.
    if (QFileInfo::exists(target) && !SameContent(source.absoluteFilePath(), target)) {
      if (!services.boxes->AskYesNo(this, Text("strcnwreplaceimage") + QStringLiteral("\n") + source.fileName(), at))
        return false;
      // QFile::copy does not overwrite, so the old image has to go first.
      QFile::remove(target);
    }
    if (!QFileInfo::exists(target) && !QFile::copy(source.absoluteFilePath(), target)) {
      services.boxes->Warning(this, Text("strcnwcopyimage") + QLatin1Char(' ') + target, at);
      return false;
    }
  }
  // Swaps the path for the bare name, which ShownFields will read as IMAGE.
  ShowImage(source.fileName());
  return true;
}

// The row dialog adds to inputs_ and redraws the grid itself, so its result needs no handling
// here. The -1 means no existing row.
void TfrmAddNotification::btnBarixApplyClick() {
  TfrmBarioNetNotification input(*this, window_, true, -1);
  window_.Main().Services().dialogs->Exec(input);
}

void TfrmAddNotification::btnEditBarioNetClick() {
  const int row = BarixGrid->currentRow();
  if (row < 0 || row >= int(inputs_.Rows().size())) return;
  TfrmBarioNetNotification input(*this, window_, false, row);
  window_.Main().Services().dialogs->Exec(input);
}

void TfrmAddNotification::btnDeleteBarioNetClick() {
  const int row = BarixGrid->currentRow();
  if (row < 0) return;
  if (!window_.Main().Services().boxes->Confirm(this, Text("strcnwremoveinput"), frameGeometry().topLeft())) return;
  // Changes the local model; the server learns of the removal when OK sends the list.
  inputs_.Remove(row);
  ShowInputs();
}

// Every early return leaves the dialog open with its entries. The notification is stored before
// its inputs, because the input list is sent under an id that a new notification gets from the
// first reply.
void TfrmAddNotification::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = window_.Main().Services();
  const QPoint at = frameGeometry().topLeft();
  if (RefuseBlankName(this, *teNotificationName, *services.boxes, Text("strcnwnotificationname"), at)) return;
  if (teImage->text().trimmed().isEmpty()) {
    services.boxes->Warning(this, Text("strcnwimageblank"), at);
    FocusField(teImage);
    return;
  }
  // Must run before ShownFields, which reads the image field: otherwise a full local path would be
  // sent.
  if (!StoreImageInIconsFolder()) return;
  const std::string name = teNotificationName->text().toStdString();
  TXmlAttrs fields = ShownFields();
  if (!openadd_) {
    // The notification as it is stored now: a field this operator left alone
    // keeps what a console changed meanwhile.
    const TXmlAttrs key = {{"NAME", lblOldName->text().toStdString()}};
    const TReplyReader now(services.sender->Send(BuildRequest("NOTIFICATION", "GETNOTIFICATION", key)), "NOTIFICATION",
                           "GETNOTIFICATION");
    // Suppose the operator changed SIPCODE from 100 to 200 while a console switched ENABLED off:
    // the request carries 200 and ENABLED False. If the fresh read yields no item, the fields go
    // as shown and the server's answer to the edit decides.
    if (const std::optional<TXmlElementView> item = now.Item("NOTIFICATION"))
      fields = OwnChangesOver(loaded_, fields,
                              {{"ENABLED", EqualsNoCase(item->Attr(1), "True") ? "True" : "False"},
                               {"CONFIRM", EqualsNoCase(item->Attr(2), "True") ? "True" : "False"},
                               {"SIPCODE", item->Attr(3)},
                               {"IMAGE", item->Attr(4)}});
  }
  TXmlAttrs params;
  if (!openadd_) params.emplace_back("OLDNAME", lblOldName->text().toStdString());
  params.emplace_back(openadd_ ? "NAME" : "NEWNAME", name);
  params.insert(params.end(), fields.begin(), fields.end());
  // The notification this dialog loaded, even when a colleague has renamed
  // it meanwhile and handed its name on to another one.
  if (!openadd_ && notificationid_ > 0) params.emplace_back("NOTIFICATIONID", std::to_string(notificationid_));
  const char* command = openadd_ ? "ADDNOTIFICATION" : "EDITNOTIFICATION";
  const std::string reply = services.sender->Send(BuildRequest("NOTIFICATION", command, params));
  const TReplyReader reader(reply, "NOTIFICATION", command);
  // Leaves before openadd_ and the old name are touched, so after a refused add the next OK tries
  // to add again.
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), at);
    return;
  }
  // A new notification gets its id here, and the input requests below depend on it. Without a
  // readable id in the reply, the earlier value stays.
  if (const std::optional<TXmlElementView> status = reader.Item("STATUS")) {
    long long id = 0;
    if (TryParseInt(TReplyReader::AttrNoCase(*status, "NOTIFICATIONID"), id)) notificationid_ = int(id);
  }
  // From here on the dialog edits what it stored: a second OK after a
  // refused input list changes this notification instead of adding it again.
  openadd_ = false;
  lblOldName->setText(QString::fromStdString(name));
  // Taken from the widgets, not from the merged fields. If a console's ENABLED False was kept
  // while the box still shows True, a second OK finds box and baseline equal and keeps False
  // again; a baseline of False would make the box look like this operator's change.
  loaded_ = ShownFields();
  // Done before the inputs are sent, so the window and its buttons show the stored notification
  // even if the input list is refused.
  window_.LoadNotificationList(QString::fromStdString(name));
  window_.Main().DisplayNotificationButtons();

  if (gSettings.EnableBarix()) {
    if (loadedInputs_) {
      // The list is sent whole: it goes as the server holds it now, with
      // this operator's own additions, removals and changes.
      const std::vector<TBarionetInput>& rows = inputs_.Rows();
      // Cut to the stored rows, so the model's empty placeholder row is not merged as an input.
      const std::vector<TBarionetInput> shown(rows.begin(), rows.begin() + inputs_.StoredCount());
      const TReplyReader now(services.sender->Send(InputsRequest(notificationid_)), "NOTIFICATION", "GETBARIONETLIST");
      if (now.Matches() && !now.IsError())
        if (const std::optional<std::vector<TBarionetInput>> current = InputsOf(now)) {
          // If Gate 1 was loaded, the operator added Gate 2 and a console added Door 3 meanwhile,
          // the merged list holds all three.
          inputs_.Load(OwnInputsOver(*loadedInputs_, shown, *current));
          ShowInputs();
        }
    }
    // Counted after the merge, which may have changed the number of rows. DEVICECOUNT and the
    // DEVICE elements both come from this value and so agree; with no inputs it is 0 and no DEVICE
    // follows.
    const int count = inputs_.StoredCount();
    std::string devices;
    for (int i = 0; i < count; ++i) {
      const TBarionetInput& d = inputs_.Rows()[std::size_t(i)];
      devices += XmlElement("DEVICE", {{"NAME", d.device.toStdString()},
                                       {"INPUTNUMBER", d.input.toStdString()},
                                       {"ACTION", std::to_string(d.action)}});
    }
    // The DEVICE elements stand beside PARAMETERS and not inside it, so the request is put
    // together by hand here.
    const std::string request = XmlElement(
        "THAPPCLIENT", {},
        XmlElement("THOBJECT", {{"NAME", "NOTIFICATION"}}) + XmlElement("THCOMMAND", {{"NAME", "UPDATEBARIONETLIST"}}) +
            XmlElement("PARAMETERS", {{"DEVICECOUNT", std::to_string(count)},
                                      {"NOTIFICATIONID", std::to_string(notificationid_)}}) +
            devices);
    const TReplyReader list(services.sender->Send(request), "NOTIFICATION", "UPDATEBARIONETLIST");
    // The notification itself is already stored at this point. The dialog stays open so that the
    // inputs can be corrected, and the next OK sends an edit.
    if (list.IsError()) {
      services.boxes->Warning(this, QString::fromStdString(list.ErrorText()), at);
      return;
    }
    loadedInputs_ = std::vector<TBarionetInput>(inputs_.Rows().begin(), inputs_.Rows().begin() + count);
  }
  accept();
}

// ---------------------------------------------------------------------------

TfrmBarioNetNotification::TfrmBarioNetNotification(TfrmAddNotification& owner, TfrmNotification& window, bool openadd,
                                                   int row)
    : QDialog(&owner), owner_(owner), window_(window), texts_("frmBarioNetNotification", kInputTexts),
      openadd_(openadd), updaterec_(row) {
  setObjectName(QStringLiteral("frmBarioNetNotification"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->setHorizontalSpacing(4);
  cbBarioNet = new QComboBox(this);
  cbBarioNet->setObjectName(QStringLiteral("cbBarioNet"));
  cbBarioNet->setMinimumWidth(200);
  form->addRow(Label(this, "lblBarioNet", labels_), cbBarioNet);
  cbInputNumber = new QComboBox(this);
  cbInputNumber->setObjectName(QStringLiteral("cbInputNumber"));
  // The entries are matched by their text, not by index: input "3" sits at index 2.
  for (int i = 1; i <= 8; ++i) cbInputNumber->addItem(QString::number(i));
  cbInputNumber->setMaximumWidth(80);
  form->addRow(Label(this, "lblInputNumber", labels_), cbInputNumber);
  cbaction = new QComboBox(this);
  cbaction->setObjectName(QStringLiteral("cbaction"));
  // Empty entries that UpdateStrings fills by index, so they must exist before it is called. The
  // index is also the action code that is stored and sent, so the order must not change.
  for (int i = 0; i < 4; ++i) cbaction->addItem(QString());
  form->addRow(Label(this, "lblAction", labels_), cbaction);
  outer->addLayout(form);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmBarioNetNotification::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmBarioNetNotification::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmBarioNetNotification::UpdateStrings);
  BuddyCaptions(*this);

  const std::string reply =
      window_.Main().Services().sender->Send(BuildRequest("DEVICEMANAGER", "LISTBARIONETDEVICES", std::nullopt));
  const TReplyReader reader(reply, "DEVICEMANAGER", "LISTBARIONETDEVICES");
  for (const TXmlElementView& d : reader.Items()) cbBarioNet->addItem(QString::fromStdString(d.Attr(0)));
  if (openadd_) {
    // With no devices nothing is selected, the device text is empty, and OK refuses it.
    cbBarioNet->setCurrentIndex(cbBarioNet->count() > 0 ? 0 : -1);
    cbInputNumber->setCurrentIndex(0);
    cbaction->setCurrentIndex(0);
  } else if (updaterec_ >= 0 && updaterec_ < int(owner_.Inputs().Rows().size())) {
    const TBarionetInput& r = owner_.Inputs().Rows()[std::size_t(updaterec_)];
    // A stored device that the server no longer lists gives -1, so the box stays blank and OK asks
    // for a device instead of silently taking another. An unknown input number or an action
    // outside 0 to 3 falls back to the first entry.
    cbBarioNet->setCurrentIndex(cbBarioNet->findText(r.device));
    cbInputNumber->setCurrentIndex(std::max(0, cbInputNumber->findText(r.input)));
    cbaction->setCurrentIndex(r.action >= 0 && r.action < cbaction->count() ? r.action : 0);
  }
  adjustSize();
  move(owner_.frameGeometry().topLeft() + QPoint(20, 20));
}

void TfrmBarioNetNotification::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  for (QLabel* l : labels_) l->setText(Text(l->objectName().toStdString()));
  const char* kActions[] = {"strcnactiontoggle", "strcnactionmomentary", "strcnactioncontinue", "strcnactionstopall"};
  // Replaces the texts in place, so the chosen action stays selected when the language changes.
  for (int i = 0; i < 4; ++i) cbaction->setItemText(i, Text(kActions[i]));
}

void TfrmBarioNetNotification::Frame11CustomAdvGlowButton1Click() {
  TMessageBoxes& boxes = *window_.Main().Services().boxes;
  const QPoint at = frameGeometry().topLeft();
  // The device and input are taken as text, the action as its list index, matching what the
  // constructor reads back when editing.
  const TBarionetInput value{cbBarioNet->currentText(), cbInputNumber->currentText(), cbaction->currentIndex()};
  if (value.device.isEmpty()) {
    boxes.Warning(this, Text("strcnwbarionet"), at);
    FocusField(cbBarioNet);
    return;
  }
  // Adding and replacing both go through the owner's model, which can refuse the value. The dialog
  // then stays open for another choice and the grid is not redrawn.
  const bool stored = openadd_ ? owner_.Inputs().Add(value) : owner_.Inputs().Replace(updaterec_, value);
  if (!stored) {
    boxes.Warning(this, Text("strcnwduplicatedevice"), at);
    return;
  }
  owner_.ShowInputs();
  accept();
}
