/*
 * Builds two small modal dialogs over the zone manager window, one for the zone count, trunk
 * extension and speaker choice, the other for a single zone code with its notes. The first fills
 * its fields from gSettings when constructed, reads gSettings again on confirmation to merge in
 * the operator's own changes, then stores the count and trunk there and sends all three values to
 * the server. The second talks to no server here: it copies a grid row into its fields when first
 * shown and hands the result back through PutZoneCode. In both, a rejected entry brings a warning
 * and leaves the dialog open with the focus on the field at fault.
 */
#include "ui/pcm/pcmdialogs.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/placement.h"

namespace {

const char* const kCountText = "Invalid PCM Zone Count";
const char* const kCountRange = "Invalid number of zones.  Zone count should be between 1 and 99";
const char* const kEmptyCode = "Please enter a zone code";
const char* const kCodeDigits = "Zone codes are digits only";

// Call this last in a constructor, because adjustSize measures the finished layout. The width has
// a floor of 360: a dialog that needs 290 is widened to 360, one that needs 420 keeps it. The move
// comes after the resize so that the centring uses the final size.
void PlaceOver(QDialog& dialog, const TfrmPCMZoneManager& window) {
  dialog.adjustSize();
  dialog.resize(std::max(dialog.width(), 360), dialog.height());
  dialog.move(DialogCentredOver(ScreenFrame(window), dialog.frameGeometry().size(), ScreenSizeOf(window)));
}

}  // namespace

TfrmPCMZoneSettings::TfrmPCMZoneSettings(TfrmPCMZoneManager& window)
    : QDialog(&window.Main()), window_(window) {
  setObjectName(QStringLiteral("frmPCMZoneSettings"));
  // Named after the button that opens it, so the window is announced.
  setWindowTitle(QStringLiteral("Configure Zones"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  tePCMZoneCount = new QLineEdit(this);
  tePCMZoneCount->setObjectName(QStringLiteral("tePCMZoneCount"));
  lblPCMZoneCountRange = new QLabel(QStringLiteral("(1-99)"), this);
  lblPCMZoneCountRange->setObjectName(QStringLiteral("lblPCMZoneCountRange"));
  auto* countRow = new QHBoxLayout;
  countRow->addWidget(tePCMZoneCount);
  countRow->addWidget(lblPCMZoneCountRange);
  countRow->addStretch(1);
  tePCMTrunkExt = new QLineEdit(this);
  tePCMTrunkExt->setObjectName(QStringLiteral("tePCMTrunkExt"));
  auto* lblPCMZoneCount = new QLabel(QStringLiteral("Number of Zones:"), this);
  lblPCMZoneCount->setObjectName(QStringLiteral("lblPCMZoneCount"));
  // The form's field here is a layout, not a widget, so QFormLayout cannot tie the label to the
  // edit by itself. The Trunk Extension row passes a widget and gets its buddy from addRow.
  lblPCMZoneCount->setBuddy(tePCMZoneCount);
  tePCMZoneCount->setAccessibleName(QStringLiteral("Number of Zones"));
  // The range label stands beside the field and is not its buddy, so a screen reader gets the
  // limits through the description.
  tePCMZoneCount->setAccessibleDescription(lblPCMZoneCountRange->text());
  form->addRow(lblPCMZoneCount, countRow);
  form->addRow(QStringLiteral("Trunk Extension:"), tePCMTrunkExt);
  outer->addLayout(form);
  chkspeakers = new QCheckBox(QStringLiteral("Play call audio through computer speakers"), this);
  chkspeakers->setObjectName(QStringLiteral("chkspeakers"));
  outer->addWidget(chkspeakers);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmPCMZoneSettings::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmPCMZoneSettings::reject);

  const TServerSettings::Values s = gSettings.Snapshot();
  tePCMZoneCount->setText(QString::number(s.PCMZoneCount));
  tePCMTrunkExt->setText(QString::fromStdString(s.PCMTrunkExt));
  chkspeakers->setChecked(s.PCMSpeakers);
  // Taken once the three fields are filled, so that Changed later tells the operator's edits from
  // the values loaded above.
  opened_.Remember(*this);
  PlaceOver(*this, window_);
}

void TfrmPCMZoneSettings::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = window_.Main().Services();
  // A field this operator left alone goes as the server holds it now: a
  // console may have changed it while the dialog was open.
  const TServerSettings::Values s = gSettings.Snapshot();
  bool number = true;
  // An untouched count skips the parsing and leaves number true. If the dialog opened with 8 and
  // the setting has since become 12, changing only the trunk sends 12, not 8.
  int count = s.PCMZoneCount;
  if (opened_.Changed(tePCMZoneCount)) count = tePCMZoneCount->text().toInt(&number);
  // The limits also stand in kCountRange and in the "(1-99)" label, so the three must change
  // together.
  if (!number || count < 1 || count > 99) {
    // Text that toInt cannot read, such as "abc", an empty field or a number too large for int,
    // gets kCountText; 0 or 100 gets kCountRange.
    services.boxes->Warning(this, QLatin1String(number ? kCountRange : kCountText), frameGeometry().topLeft());
    // Nothing is stored, and the dialog stays with what was typed (a new
    // trunk extension too) for the count to be corrected.
    FocusField(tePCMZoneCount);
    return;
  }
  const std::string trunk = opened_.Changed(tePCMTrunkExt) ? tePCMTrunkExt->text().toStdString() : s.PCMTrunkExt;
  const bool speakers = opened_.Changed(chkspeakers) ? chkspeakers->isChecked() : s.PCMSpeakers;
  gSettings.SetPCMZoneCount(count);
  gSettings.SetPCMTrunkExt(trunk);
  // The request carries all three settings even when only one was edited, which is why the
  // untouched ones need current values.
  const TReplyReader reader(
      services.sender->Send(BuildRequest("ZONEMANAGER", "UPDATEPCMZONESETTINGS",
                                         TXmlAttrs{{"PCMZONECOUNT", std::to_string(count)},
                                                   {"PCMTRUNKEXT", trunk},
                                                   {"PCMSpeakers", speakers ? "-1" : "0"}})),
      "ZONEMANAGER", "UPDATEPCMZONESETTINGS");
  if (reader.IsError())
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
  accept();
}

TfrmPCMAddZoneCode::TfrmPCMAddZoneCode(TfrmPCMZoneManager& window) : QDialog(&window.Main()), window_(window) {
  setObjectName(QStringLiteral("frmPCMAddZoneCode"));
  setWindowTitle(QStringLiteral("Add Zone Code"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  tePCMZoneCode = new QLineEdit(this);
  tePCMZoneCode->setObjectName(QStringLiteral("tePCMZoneCode"));
  tePCMZoneCodeNotes = new QLineEdit(this);
  tePCMZoneCodeNotes->setObjectName(QStringLiteral("tePCMZoneCodeNotes"));
  tePCMZoneCodeNotes->setMinimumWidth(240);
  form->addRow(QStringLiteral("Zone Code:"), tePCMZoneCode);
  form->addRow(QStringLiteral("Notes:"), tePCMZoneCodeNotes);
  outer->addLayout(form);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmPCMAddZoneCode::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmPCMAddZoneCode::reject);
  PlaceOver(*this, window_);
}

void TfrmPCMAddZoneCode::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog hidden and shown again gets another show event; without this check the grid's text
  // would replace what the operator had typed.
  if (shown_) return;
  shown_ = true;
  // The opener says add or edit after the dialog is made.
  setWindowTitle(QLatin1String(openadd ? "Add Zone Code" : "Edit Zone Code"));
  // With 5 rows in the grid, 0 to 4 are accepted; any other row leaves both fields empty.
  if (!openadd && editrownum >= 0 && editrownum < window_.ZoneGrid->rowCount()) {
    const QTableWidgetItem* code = window_.ZoneGrid->item(editrownum, 0);
    const QTableWidgetItem* note = window_.ZoneGrid->item(editrownum, 1);
    // A grid cell that was never given an item returns null, and is shown as empty text.
    tePCMZoneCode->setText(code ? code->text() : QString());
    tePCMZoneCodeNotes->setText(note ? note->text() : QString());
  }
  tePCMZoneCode->setFocus();
}

void TfrmPCMAddZoneCode::Frame11CustomAdvGlowButton1Click() {
  const QString code = tePCMZoneCode->text();
  // The code becomes part of the unit's dial string: a "*" or "#" would
  // change what the unit is told.
  if (!IsPCMZoneCode(code)) {
    // An empty field asks for a code, while something like "12*" is told that only digits are
    // accepted.
    window_.Main().Services().boxes->Warning(this, QLatin1String(code.isEmpty() ? kEmptyCode : kCodeDigits),
                                             frameGeometry().topLeft());
    FocusField(tePCMZoneCode);
    return;
  }
  // A row of -1 stands for a new entry, so editrownum plays no part when adding. When editing it
  // is the same row number showEvent read from.
  window_.PutZoneCode(openadd ? -1 : editrownum, code, tePCMZoneCodeNotes->text());
  accept();
}
