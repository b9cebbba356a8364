/*
 * Shows one zone's codes in a grid, stores them on the server, and asks the server to program or
 * reset that zone in the PCM unit. LoadZones fills the combo and LoadZoneCodeList fills the grid,
 * keeping what it read in loadedCodes_ as the baseline for the next save. Edits change just the
 * grid and enable Save Zone; that enabled state is the record of unsaved work which changing
 * zones, configuring and closing look at. SaveZone reads the zone again, merges the operator's
 * changes into it against the baseline, and sends the result. Upload and Default go through
 * CallUnit, which waits longer and reports each outcome itself.
 */
#include "ui/pcm/pcmzonemanager.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMdiSubWindow>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/focus.h"

namespace {

// A code and its note as one name for the list rules, known by its code.
constexpr char kCodeMark = '\x1f';
// The code comes first because CodeOfName cuts at the first mark. Code 12 with the note Hall
// becomes 12, the mark, Hall. A digits-only code cannot contain the mark, so the cut cannot fall
// inside it.
std::string CodeName(const QString& code, const QString& note) {
  return code.toStdString() + kCodeMark + note.toStdString();
}
// A name without a mark comes back whole, since find then gives npos and substr runs to the end.
std::string CodeOfName(const std::string& name) { return name.substr(0, name.find(kCodeMark)); }

// The unit's windows speak English only.
const char* const kCaption = "PCM Zone Manager";
// Asked by cbZoneChange and btnConfigureClick, where Yes gives up the unsaved codes. The question
// below has the opposite sense: there Yes stores them.
const char* const kAskChangeZone = "Would you like to change zones without saving the current zone?";
const char* const kAskSave = "Would you like to save the current zone?";
const char* const kCodeCount = "Unable to get zone code count";
const char* const kUploading = "Uploading zone to PCM";
const char* const kDefaulting = "Defaulting zone in PCM";
const char* const kNothingToUpload = "There are no zone codes to upload";
const char* const kNoAnswer =
    "The server did not answer in time: the result is unknown. The PCM unit may or may not have been called.";

std::string S(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A digit string without its leading zeros ("0" stays).
QString WithoutLeadingZeros(const QString& code) {
  // Stopping one short of the end keeps the last digit: 007 gives 7 and 000 gives 0. An empty
  // string stays empty.
  int i = 0;
  while (i + 1 < code.size() && code[i] == QLatin1Char('0')) ++i;
  return code.mid(i);
}

}  // namespace

// Each name is padded to two digits, so a count of 3 gives 00, 01 and 02. An entry's position is
// therefore also its zone number. A count of 0 gives an empty list.
QStringList PCMZoneNames(int count) {
  QStringList out;
  for (int i = 0; i < count; ++i) out << QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
  return out;
}

// Compares as digit strings, not as integers, so a code of any length is ordered without overflow.
// 7 and 07 are equal here (neither is less), and SortGrid's stable sort leaves such codes in the
// order they had.
bool PCMCodeLess(const QString& a, const QString& b) {
  const bool na = IsPCMZoneCode(a), nb = IsPCMZoneCode(b);
  // Anything stored that is no number (by another client) goes last.
  if (na != nb) return na;
  if (!na) return a < b;
  const QString x = WithoutLeadingZeros(a), y = WithoutLeadingZeros(b);
  // Without leading zeros the longer number is the larger one: 9 comes before 10 although its text
  // would sort after it. Text comparison decides just between equal lengths.
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

// Tests for the ASCII digits themselves, so digits of other scripts, signs and blanks are refused,
// as is an empty code.
bool IsPCMZoneCode(const QString& code) {
  return !code.isEmpty() &&
         std::all_of(code.begin(), code.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// Gives the main window the means to build this window under its item name. Open looks it up by
// the same name, so the two must keep using the same constant.
void TfrmPCMZoneManager::Register(TfrmMain& main) {
  main.SetWindowFactory(kPCMZoneManagerItem, [](TfrmMain& m) { return new TfrmPCMZoneManager(m); });
}

// Gives nullptr both when no child window stands under the item and when the child's widget is of
// another class.
TfrmPCMZoneManager* TfrmPCMZoneManager::Open(const TfrmMain& main) {
  QMdiSubWindow* sub = main.Child(kPCMZoneManagerItem);
  return sub ? qobject_cast<TfrmPCMZoneManager*>(sub->widget()) : nullptr;
}

// Builds the widgets, connects them, and loads last, because LoadZones needs the grid and the
// buttons to exist. The window deletes itself on closing, so a pointer from Open must not be kept
// beyond that.
TfrmPCMZoneManager::TfrmPCMZoneManager(TfrmMain& main) : main_(main) {
  setObjectName(QStringLiteral("frmPCMZoneManager"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QLatin1String(kCaption));
  auto button = [&](const char* name, const char* caption) {
    auto* b = new QPushButton(QLatin1String(caption), this);
    b->setObjectName(QLatin1String(name));
    return b;
  };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);
  auto* top = new QHBoxLayout;
  lblZone_ = new QLabel(QStringLiteral("Zone:"), this);
  cbZone = new QComboBox(this);
  cbZone->setObjectName(QStringLiteral("cbZone"));
  cbZone->setMinimumContentsLength(4);
  lblZone_->setBuddy(cbZone);
  btnConfigure = button("btnConfigure", "Configure Zones...");
  top->addWidget(lblZone_);
  top->addWidget(cbZone);
  top->addStretch(1);
  top->addWidget(btnConfigure);
  outer->addLayout(top);

  auto* body = new QHBoxLayout;
  ZoneGrid = new TGrid(0, 2, this);
  ZoneGrid->setObjectName(QStringLiteral("ZoneGrid"));
  // No caption stands by the grid; a screen reader would hear only "table".
  ZoneGrid->setAccessibleName(QStringLiteral("Zone Codes"));
  ZoneGrid->setHorizontalHeaderLabels({QStringLiteral("Zone Code"), QStringLiteral("Notes")});
  ZoneGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ZoneGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  ZoneGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ZoneGrid->verticalHeader()->hide();
  ZoneGrid->verticalHeader()->setDefaultSectionSize(ZoneGrid->fontMetrics().height() + 8);
  ZoneGrid->setAlternatingRowColors(true);
  ZoneGrid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  ZoneGrid->horizontalHeader()->setHighlightSections(false);
  ZoneGrid->setColumnWidth(0, 110);
  body->addWidget(ZoneGrid, 1);
  auto* right = new QVBoxLayout;
  btnAddCode = button("btnAddCode", "Add Zone Code");
  btnEditCode = button("btnEditCode", "Edit Zone Code");
  btnDeleteCode = button("btnDeleteCode", "Delete Zone Code");
  // The three code buttons get the width of the widest one, so the column stays even.
  int width = 0;
  for (QPushButton* b : {btnAddCode, btnEditCode, btnDeleteCode}) width = std::max(width, b->sizeHint().width());
  for (QPushButton* b : {btnAddCode, btnEditCode, btnDeleteCode}) {
    b->setFixedWidth(width);
    right->addWidget(b);
  }
  right->addStretch(1);
  body->addLayout(right);
  outer->addLayout(body, 1);

  auto* bottom = new QHBoxLayout;
  btnSave = button("btnSave", "Save Zone");
  btnUpload = button("btnUpload", "Upload to PCM");
  btnPrint = button("btnPrint", "Print Zone");
  btnDefault = button("btnDefault", "Default Zone In PCM");
  for (QPushButton* b : {btnSave, btnUpload, btnPrint, btnDefault}) bottom->addWidget(b);
  bottom->addStretch(1);
  outer->addLayout(bottom);

  // The activated signal comes from the operator's own choice and not from setCurrentIndex.
  // LoadZones and the step back in cbZoneChange can therefore set the combo without starting
  // another load.
  connect(cbZone, &QComboBox::activated, this, &TfrmPCMZoneManager::cbZoneChange);
  connect(btnConfigure, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnConfigureClick);
  connect(btnAddCode, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnAddCodeClick);
  connect(btnEditCode, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnEditCodeClick);
  connect(btnDeleteCode, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnDeleteCodeClick);
  connect(btnSave, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnSaveClick);
  connect(btnUpload, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnUploadClick);
  connect(btnPrint, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnPrintClick);
  connect(btnDefault, &QPushButton::clicked, this, &TfrmPCMZoneManager::btnDefaultClick);
  // A double click bypasses the button, so the button's enabled state is checked here by hand.
  connect(ZoneGrid, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
    if (btnEditCode->isEnabled()) btnEditCodeClick();
  });

  LoadZones();
  setMinimumSize(std::max(minimumSizeHint().width(), 460), 260);
  resize(std::max(560, minimumSizeHint().width()), 400);
}

QPoint TfrmPCMZoneManager::ClientOrigin() const { return mapToGlobal(QPoint(0, 0)); }
QPoint TfrmPCMZoneManager::ErrorAt() const { return ScreenFrame(*this).topLeft(); }

// A cell that was never filled has no item at all; it reads as empty text instead of being
// dereferenced.
QString TfrmPCMZoneManager::Cell(int row, int column) const {
  const QTableWidgetItem* item = ZoneGrid->item(row, column);
  return item ? item->text() : QString();
}

// Drops the unsaved state without asking, so a caller with unsaved codes must ask first, as
// btnConfigureClick does. With a zone count of 0 there is no zone to request, and the grid is
// emptied.
void TfrmPCMZoneManager::LoadZones() {
  cbZone->clear();
  cbZone->addItems(PCMZoneNames(gSettings.PCMZoneCount()));
  lastzoneindex = 0;
  btnSave->setEnabled(false);
  if (cbZone->count() == 0) {
    ZoneGrid->setRowCount(0);
    UpdateCodeButtons();
    return;
  }
  cbZone->setCurrentIndex(0);
  LoadZoneCodeList(cbZone->currentText());
}

// The same form is used for the baseline, the grid and the server's list, so SaveZone can compare
// the three directly.
std::vector<std::string> TfrmPCMZoneManager::GridCodes() const {
  std::vector<std::string> out;
  for (int r = 0; r < ZoneGrid->rowCount(); ++r) out.push_back(CodeName(Cell(r, 0), Cell(r, 1)));
  return out;
}

// The baseline is dropped before the request and set again only after a full read. A list that
// could not be read thus never serves as the starting point of a merge, and SaveZone then sends
// the grid as it stands.
void TfrmPCMZoneManager::LoadZoneCodeList(const QString& zoneid) {
  loadedCodes_.reset();
  const std::string reply =
      main_.Services().sender->Send(BuildRequest("ZONEMANAGER", "GETPCMZONECODELIST", TXmlAttrs{{"ZONEID", S(zoneid)}}));
  const TReplyReader reader(reply, "ZONEMANAGER", "GETPCMZONECODELIST");
  if (!reader.Matches()) return;
  ZoneGrid->setRowCount(0);
  if (!reader.Count()) {
    main_.Services().boxes->Warning(this, QLatin1String(kCodeCount), main_.frameGeometry().topLeft());
    UpdateCodeButtons();
    return;
  }
  // Code and note are taken by position, 0 and 1, so the order of the attributes in the reply
  // matters.
  for (const TXmlElementView& item : reader.Items()) {
    const int row = ZoneGrid->rowCount();
    ZoneGrid->insertRow(row);
    ZoneGrid->setItem(row, 0, new QTableWidgetItem(Q(item.Attr(0))));
    ZoneGrid->setItem(row, 1, new QTableWidgetItem(Q(item.Attr(1))));
  }
  // Shown as stored: the order the unit was last given, until a change sorts them.
  if (ZoneGrid->rowCount() > 0) ZoneGrid->selectRow(0);
  UpdateCodeButtons();
  // Taken once the rows are in, so the baseline equals what the operator sees before the first
  // edit.
  loadedCodes_ = GridCodes();
}

// Copies the rows out, sorts the copies and writes them back as new items. The selection stays at
// its row number and does not follow its code, which is why PutZoneCode looks for the code again
// afterwards.
void TfrmPCMZoneManager::SortGrid() {
  struct TRow {
    QString code, note;
  };
  std::vector<TRow> rows;
  for (int r = 0; r < ZoneGrid->rowCount(); ++r) rows.push_back({Cell(r, 0), Cell(r, 1)});
  std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return PCMCodeLess(a.code, b.code); });
  for (int r = 0; r < int(rows.size()); ++r) {
    ZoneGrid->setItem(r, 0, new QTableWidgetItem(rows[r].code));
    ZoneGrid->setItem(r, 1, new QTableWidgetItem(rows[r].note));
  }
}

// Edit and Delete need a row to work on, so this has to run after every step that may empty the
// grid or give it its first row.
void TfrmPCMZoneManager::UpdateCodeButtons() {
  const bool any = ZoneGrid->rowCount() > 0;
  SetEnabledKeepingFocus({btnEditCode, btnDeleteCode}, any);
}

// A row outside the grid, such as -1 for a new code, appends one; a valid row is overwritten.
// Nothing is sent to the server here.
void TfrmPCMZoneManager::PutZoneCode(int row, const QString& code, const QString& note) {
  if (row < 0 || row >= ZoneGrid->rowCount()) {
    row = ZoneGrid->rowCount();
    ZoneGrid->insertRow(row);
  }
  ZoneGrid->setItem(row, 0, new QTableWidgetItem(code));
  ZoneGrid->setItem(row, 1, new QTableWidgetItem(note));
  SortGrid();
  // Sorting may have moved the row, so it is found again by its text. With identical rows the last
  // one ends up selected.
  for (int r = 0; r < ZoneGrid->rowCount(); ++r)
    if (Cell(r, 0) == code && Cell(r, 1) == note) ZoneGrid->selectRow(r);
  UpdateCodeButtons();
}

// Choosing the zone already shown does nothing, so its unsaved edits survive. lastzoneindex is the
// zone whose codes are in the grid, while the combo has already moved to the new one.
void TfrmPCMZoneManager::cbZoneChange(int index) {
  if (index == lastzoneindex) return;
  if (btnSave->isEnabled()) {
    if (!main_.Services().boxes->AskYesNo(this, QLatin1String(kAskChangeZone), ClientOrigin())) {
      // The combo goes back to the zone still in the grid; otherwise a later save would store
      // these codes under the zone just chosen.
      cbZone->setCurrentIndex(lastzoneindex);
      return;
    }
    // Loading does not touch this button, so the old zone's unsaved state has to be cleared here.
    btnSave->setEnabled(false);
  }
  LoadZoneCodeList(cbZone->itemText(index));
  lastzoneindex = index;
}

void TfrmPCMZoneManager::btnConfigureClick() {
  TfrmPCMZoneSettings dialog(*this);
  if (main_.Services().dialogs->Exec(dialog) != QDialog::Accepted) return;
  // The new count rebuilds the list and reloads zone 00, which would drop
  // codes not saved yet.
  if (btnSave->isEnabled() && !main_.Services().boxes->AskYesNo(this, QLatin1String(kAskChangeZone), ClientOrigin())) {
    // The count is stored already: the list must offer exactly its zones,
    // while the zone being edited keeps its unsaved codes. A zone beyond
    // the new count no longer exists, so there is nothing to keep.
    const int current = cbZone->currentIndex();
    // Zones are numbered from 0, so with a new count of 5 zone 04 is kept and zone 05 falls
    // through to LoadZones.
    if (current >= 0 && current < gSettings.PCMZoneCount()) {
      cbZone->clear();
      cbZone->addItems(PCMZoneNames(gSettings.PCMZoneCount()));
      // Emptying the list lost the choice. The same position is the same zone again, because names
      // are built from positions.
      cbZone->setCurrentIndex(current);
      lastzoneindex = current;
      return;
    }
  }
  LoadZones();
}

void TfrmPCMZoneManager::btnAddCodeClick() {
  TfrmPCMAddZoneCode dialog(*this);
  dialog.openadd = true;
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) CodeSaved();
}

void TfrmPCMZoneManager::CodeSaved() {
  // This is the sole mark of unsaved work; without it, changing zones or closing would drop the
  // new code without a question.
  btnSave->setEnabled(true);
  // The code saved is the current row already.
  FocusSavedRow(*ZoneGrid);
}

// With no current row currentRow is -1 and nothing opens. The row number must be set before the
// dialog runs, since the dialog writes back to that row.
void TfrmPCMZoneManager::btnEditCodeClick() {
  const int row = ZoneGrid->currentRow();
  if (row < 0 || row >= ZoneGrid->rowCount()) return;
  TfrmPCMAddZoneCode dialog(*this);
  dialog.openadd = false;
  dialog.editrownum = row;
  if (main_.Services().dialogs->Exec(dialog) == QDialog::Accepted) CodeSaved();
}

// Removes the code from the grid alone; the server keeps it until the zone is saved.
void TfrmPCMZoneManager::btnDeleteCodeClick() {
  const int row = ZoneGrid->currentRow();
  if (row < 0 || row >= ZoneGrid->rowCount()) return;
  const QString question = QStringLiteral("Are you sure you would like to remove zone code ") + Cell(row, 0) +
                           QLatin1Char('?');
  if (!main_.Services().boxes->Confirm(this, question, QuestionOverWindow(ScreenFrame(*this)))) return;
  ZoneGrid->removeRow(row);
  SortGrid();
  UpdateCodeButtons();
  btnSave->setEnabled(true);
}

// Stores the zone as a merge of three lists. Say 1 and 2 were loaded, the operator added 3, and a
// console stored 4 meanwhile: the baseline is 1 2, the grid 1 2 3, the server 1 2 4, and the save
// is to carry 1 2 3 4. Sending the grid alone would remove 4. Without a baseline the grid is sent
// unmerged.
bool TfrmPCMZoneManager::SaveZone() {
  if (loadedCodes_) {
    // The zone's codes as stored now, with this operator's own changes.
    const TReplyReader now(main_.Services().sender->Send(BuildRequest(
                               "ZONEMANAGER", "GETPCMZONECODELIST", TXmlAttrs{{"ZONEID", S(cbZone->currentText())}})),
                           "ZONEMANAGER", "GETPCMZONECODELIST");
    // When the list cannot be read again, the merge is left out and the grid is sent as shown.
    if (now.Matches() && !now.IsError() && now.Count()) {
      std::vector<std::string> current;
      for (const TXmlElementView& item : now.Items()) current.push_back(CodeName(Q(item.Attr(0)), Q(item.Attr(1))));
      const std::vector<std::string> codes = OwnChangesOver(*loadedCodes_, GridCodes(), current, CodeOfName);
      // The merged list replaces the grid before sending, so the operator sees what is being
      // stored, including codes from elsewhere.
      ZoneGrid->setRowCount(0);
      for (const std::string& name : codes) {
        const std::size_t mark = name.find(kCodeMark);
        const int row = ZoneGrid->rowCount();
        ZoneGrid->insertRow(row);
        ZoneGrid->setItem(row, 0, new QTableWidgetItem(Q(name.substr(0, mark))));
        ZoneGrid->setItem(row, 1, new QTableWidgetItem(Q(name.substr(mark + 1))));
      }
      SortGrid();
      UpdateCodeButtons();
    }
  }
  // ZONECOUNT and the DEVICE elements come from the same rows and must agree. An empty grid sends
  // a count of 0 and no elements.
  std::string inner = XmlElement("THOBJECT", {{"NAME", "ZONEMANAGER"}}) +
                      XmlElement("THCOMMAND", {{"NAME", "UPDATEPCMZONES"}}) +
                      XmlElement("PARAMETERS", {{"ZONECOUNT", std::to_string(ZoneGrid->rowCount())},
                                                {"ZONEID", S(cbZone->currentText())}});
  for (int r = 0; r < ZoneGrid->rowCount(); ++r)
    inner += XmlElement("DEVICE", {{"ZONECODE", S(Cell(r, 0))}, {"NOTES", S(Cell(r, 1))}});
  const TReplyReader reader(main_.Services().sender->Send(XmlElement("THAPPCLIENT", {}, inner)), "ZONEMANAGER",
                            "UPDATEPCMZONES");
  // After a refusal Save Zone stays enabled and the baseline stays as it was, so the operator can
  // try again.
  if (reader.IsError()) {
    main_.Services().boxes->Warning(this, Q(reader.ErrorText()), ErrorAt());
    return false;
  }
  btnSave->setEnabled(false);
  // What was just stored becomes the new baseline; otherwise the next save would count these
  // changes as new once more.
  loadedCodes_ = GridCodes();
  return true;
}

// Tells the operator the outcome in each case, so callers need not look at the result. The
// server's own error text is tried first, then the missing answer, and only a matching reply shows
// the done text. The wait is kPCMCommandWait because the server itself waits for the call.
bool TfrmPCMZoneManager::CallUnit(const char* command, const std::string& request, const QString& done) {
  const TReplyReader reader(main_.Services().sender->Send(request, kPCMCommandWait), "ZONEMANAGER", command);
  if (reader.IsError()) {
    main_.Services().boxes->Warning(this, Q(reader.ErrorText()), ErrorAt());
    return false;
  }
  if (!reader.Matches()) {
    // The sender gave up waiting: the call may still be placed, or not.
    main_.Services().boxes->Warning(this, QLatin1String(kNoAnswer), ClientOrigin());
    return false;
  }
  TBoxRequest box;
  box.type = TMsgDlgType::Information;
  box.text = done;
  box.buttons = mbOK;
  box.at = ClientOrigin();
  main_.Services().boxes->Show(this, box);
  return true;
}

// Sends the codes without their notes and stores nothing: unsaved edits stay unsaved after an
// upload.
void TfrmPCMZoneManager::btnUploadClick() {
  if (ZoneGrid->rowCount() == 0) {
    TBoxRequest box;
    box.type = TMsgDlgType::Information;
    box.text = QLatin1String(kNothingToUpload);
    box.buttons = mbOK;
    box.at = ClientOrigin();
    main_.Services().boxes->Show(this, box);
    return;
  }
  // The codes as the grid shows them, saved or not.
  std::string inner = XmlElement("THOBJECT", {{"NAME", "ZONEMANAGER"}}) +
                      XmlElement("THCOMMAND", {{"NAME", "UPLOADTOPCM"}}) +
                      XmlElement("PARAMETERS", {{"ZONECOUNT", std::to_string(ZoneGrid->rowCount())},
                                                {"ZONEID", S(cbZone->currentText())}});
  for (int r = 0; r < ZoneGrid->rowCount(); ++r) inner += XmlElement("DEVICE", {{"ZONECODE", S(Cell(r, 0))}});
  CallUnit("UPLOADTOPCM", XmlElement("THAPPCLIENT", {}, inner), QLatin1String(kUploading));
}

// Concerns the unit alone; the grid and the codes stored on the server are not changed by this
// method.
void TfrmPCMZoneManager::btnDefaultClick() {
  CallUnit("DEFAULTPCMZONE",
           BuildRequest("ZONEMANAGER", "DEFAULTPCMZONE", TXmlAttrs{{"ZONEID", S(cbZone->currentText())}}),
           QLatin1String(kDefaulting));
}

// Prints the grid as shown, unsaved edits included, under a title such as "PCM Zone Manager - 00".
void TfrmPCMZoneManager::btnPrintClick() {
  if (ZoneGrid->rowCount() == 0) return;
  const int selected = ZoneGrid->currentRow();
  std::vector<std::pair<QString, QString>> lines;
  for (int r = 0; r < ZoneGrid->rowCount(); ++r) lines.emplace_back(Cell(r, 0), Cell(r, 1));
  const QString title = windowTitle() + QStringLiteral(" - ") + cbZone->currentText();
  main_.Services().printing->Print(this, title, [&](QPainter& p, QPagedPaintDevice& device) {
    const QRect page(0, 0, device.width(), device.height());
    QFont font = p.font();
    font.setPointSize(10);
    p.setFont(font);
    // One and a half font heights per row. Multiplying before dividing keeps the half: a height of
    // 15 gives 22.
    const int lineHeight = p.fontMetrics().height() * 3 / 2;
    const int codeWidth = page.width() / 4;
    int y = 0;
    auto drawLine = [&](const QString& code, const QString& note, bool bold) {
      QFont f = p.font();
      f.setBold(bold);
      p.setFont(f);
      p.drawText(QRect(0, y, codeWidth, lineHeight), Qt::AlignVCenter, code);
      p.drawText(QRect(codeWidth, y, page.width() - codeWidth, lineHeight), Qt::AlignVCenter, note);
      y += lineHeight;
    };
    QFont titleFont = p.font();
    titleFont.setBold(true);
    titleFont.setPointSize(12);
    p.setFont(titleFont);
    p.drawText(QRect(0, 0, page.width(), lineHeight * 2), Qt::AlignLeft | Qt::AlignVCenter, title);
    // Back to the 10 point font, because drawLine takes the painter's current font and changes
    // just its weight.
    p.setFont(font);
    y = lineHeight * 2;
    const QString codeHeader = ZoneGrid->horizontalHeaderItem(0)->text();
    const QString noteHeader = ZoneGrid->horizontalHeaderItem(1)->text();
    drawLine(codeHeader, noteHeader, true);
    for (const auto& [code, note] : lines) {
      // A row that would cross the bottom edge starts a new page. With a page height of 1000 and
      // rows of 30, the row at 960 still fits and the one at 990 does not. New pages repeat the
      // column headings but not the title.
      if (y + lineHeight > page.height()) {
        device.newPage();
        y = 0;
        drawLine(codeHeader, noteHeader, true);
      }
      drawLine(code, note, false);
    }
  });
  if (selected >= 0 && selected < ZoneGrid->rowCount()) ZoneGrid->selectRow(selected);
}

// No closes and drops the edits, Yes closes after a successful save, and Cancel keeps the window.
// Ignoring the event is what stops the close.
void TfrmPCMZoneManager::closeEvent(QCloseEvent* event) {
  if (btnSave->isEnabled()) {
    TBoxRequest box;
    box.type = TMsgDlgType::Confirmation;
    box.text = QLatin1String(kAskSave);
    box.buttons = mbYes | mbNo | mbCancel;
    box.at = ClientOrigin();
    const unsigned answer = main_.Services().boxes->Show(this, box);
    // A save the server refused keeps the window, and its codes, open.
    if (answer == mbCancel || (answer == mbYes && !SaveZone())) {
      event->ignore();
      return;
    }
  }
  QWidget::closeEvent(event);
}
