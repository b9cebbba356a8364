/*
 * Copies one zone's part of a day schedule to another zone. The first show event fills the source
 * box from the server's zone list, and the target box is then built from the source box, leaving
 * out one name. OK sends both zones with the schedule's name and, unless refused, has the Day
 * Scheduler load that schedule for the target zone. The caller must set zonename and schedname
 * first: the one preselects the source, the other goes into the request.
 */
#include "ui/zones/copyzone.h"

#include <QVBoxLayout>

#include <algorithm>

#include "ui/main/mainwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/placement.h"
#include "ui/zones/zonemodels.h"

namespace {
// TUiTexts refers to this table without copying it. The warning strcnwzonecount is not listed, so
// its text comes from the shared store.
const TTextTable kTexts = {
    {"Caption", "Copy Zone Schedule"},
    {"Label1", "Select Zone To Copy Schedule From:"},
    {"Label2", "Select Zone To Copy Schedule To:"},
};
}  // namespace

TfrmCopyZone::TfrmCopyZone(TfrmMain& main, TfrmDaySchedule& day)
    : QDialog(&main), main_(main), day_(day), texts_("frmCopyZone", kTexts) {
  setObjectName(QStringLiteral("frmCopyZone"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  cbOldZone = new QComboBox(this);
  cbOldZone->setObjectName(QStringLiteral("cbOldZone"));
  Label1->setBuddy(cbOldZone);
  Label2 = new QLabel(this);
  Label2->setObjectName(QStringLiteral("Label2"));
  cbZone = new QComboBox(this);
  cbZone->setObjectName(QStringLiteral("cbZone"));
  Label2->setBuddy(cbZone);
  outer->addWidget(Label1);
  outer->addWidget(cbOldZone);
  outer->addWidget(Label2);
  outer->addWidget(cbZone);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  // activated fires when the operator picks an entry, not when code sets the index. With
  // currentIndexChanged, the preselection in showEvent would refill the targets too early.
  connect(cbOldZone, &QComboBox::activated, this, [this](int) { cbOldZoneChange(); });
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmCopyZone::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmCopyZone::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmCopyZone::UpdateStrings);

  // Measured after UpdateStrings, since the width depends on the label texts, and finished before
  // move, which centres by the final size.
  adjustSize();
  const int labelRight = layout()->contentsMargins().left() + Label1->sizeHint().width();
  const int base = std::max(width(), 340);
  resize(base + WidthFitIncrease(base, labelRight), height());
  move(DialogCentredOver(ScreenFrame(day), frameGeometry().size(), ScreenSizeOf(main)));
}

void TfrmCopyZone::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  Label1->setText(Text("Label1"));
  Label2->setText(Text("Label2"));
}

void TfrmCopyZone::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A later show event must not reset the zones the operator has chosen.
  if (shown) return;
  shown = true;
  cbOldZone->clear();
  const TReplyReader reader(main_.Services().sender->Send(BuildRequest("ZONEMANAGER", "LISTZONES", std::nullopt)),
                            "ZONEMANAGER", "LISTZONES");
  if (reader.Matches() && !reader.IsError()) {
    if (const auto list = ReadIdNameList(reader)) {
      // Cleared once a new list has been read, so a refused or unreadable reply leaves the earlier
      // entries in place.
      zonelist.clear();
      for (const auto& [id, name] : *list) zonelist.push_back({id, name, false});
    } else {
      main_.Services().boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
    }
  }
  QStringList names;
  for (const TZoneRecord& z : zonelist) names << QString::fromStdString(z.zonename);
  cbOldZone->addItems(SortedNames(names));
  // Matched whole and by case, so zones that differ in case alone are told apart. Without a match
  // the first zone is selected, or none (-1) when the box is empty.
  const int source = cbOldZone->findText(zonename, Qt::MatchExactly | Qt::MatchCaseSensitive);
  cbOldZone->setCurrentIndex(source >= 0 ? source : (cbOldZone->count() ? 0 : -1));
  // Opened on "**ALL ZONES**" every zone is a target, the preselected
  // source too, until the operator picks a source.
  FillTargets(zonename);
}

// Takes its names from cbOldZone, which must be filled first, and keeps their order. For Hall,
// Office, Yard and except Office the targets are Hall and Yard; a name not in the box leaves all
// three. The selection returns to the first target on each call.
void TfrmCopyZone::FillTargets(const QString& except) {
  cbZone->clear();
  for (int i = 0; i < cbOldZone->count(); ++i)
    if (cbOldZone->itemText(i) != except) cbZone->addItem(cbOldZone->itemText(i));
  cbZone->setCurrentIndex(cbZone->count() ? 0 : -1);
}

void TfrmCopyZone::cbOldZoneChange() { FillTargets(cbOldZone->currentText()); }

void TfrmCopyZone::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = main_.Services();
  // Read once, so the zone in the request and the zone shown afterwards are the same.
  const QString target = cbZone->currentText();
  const std::string request = BuildRequest("DAYSCHEDULER", "COPYZONESCHEDULE",
                                           TXmlAttrs{{"OLDZONE", cbOldZone->currentText().toStdString()},
                                                     {"NEWZONE", target.toStdString()},
                                                     {"DAYSCHEDULENAME", schedname.toStdString()}});
  const TReplyReader reader(services.sender->Send(request), "DAYSCHEDULER", "COPYZONESCHEDULE");
  // A refusal leaves the dialog open with both choices intact, so the operator can pick another
  // zone and try again.
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return;
  }
  day_.LoadDayScheduleList(schedname, target);
  accept();
}
