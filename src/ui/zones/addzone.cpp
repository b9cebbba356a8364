/*
 * Runs one dialog for two jobs, adding a zone and editing a zone's name and SIP code, chosen by
 * the add flag. The caller sets add, zonename and zoneid between construction and showing, because
 * the first show event reads them to fill the fields. OK checks the name, settles which SIP code
 * to send, sends the command and refreshes the windows that list zones. A refusal at any of these
 * steps leaves the dialog open with what was typed.
 */
#include "ui/zones/addzone.h"

#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globalvars.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/typedfields.h"
#include "ui/widgets/placement.h"
#include "ui/zones/zonemanager.h"
#include "ui/zones/zonemodels.h"

namespace {
// TUiTexts keeps a reference to this table, so it has to live as long as the dialogs do. Keys used
// below but absent here, such as strcnwquotenotallowed, are looked up in the shared store.
const TTextTable kTexts = {
    {"Caption", "Add Zone"},
    {"Label1", "Enter a name for the zone:"},
    {"Label2", "SIP Code:"},
    {"strcneditzone", "Edit Zone"},
    {"strcnwusbrelayname", "Invalid name. \"USB Relay*\" is reserved for USB Relay devices."},
    {"strcnwsoundcardname",
     "Invalid name. \"Sound Card\" reserved for sound card audio. Enable sound card audio in Device Manager to add "
     "sound card zone."},
    {"strcnwdevicezonename",
     "Invalid name. \"SIP:\" and \"SCARD:\" are reserved for SIP destination and sound card zones."},
    {"strcnwzonename", "Please enter a name for the zone."},
};
constexpr int kMaxNameLength = 35;
constexpr int kMaxSIPCodeLength = 10;
}  // namespace

TfrmAddZone::TfrmAddZone(TfrmMain& main, TfrmZoneManager& manager)
    : QDialog(&main), main_(main), manager_(manager), texts_("frmAddZone", kTexts) {
  setObjectName(QStringLiteral("frmAddZone"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  teZoneName = new QLineEdit(this);
  teZoneName->setObjectName(QStringLiteral("teZoneName"));
  teZoneName->setMaxLength(kMaxNameLength);
  Label1->setBuddy(teZoneName);
  outer->addWidget(Label1);
  outer->addWidget(teZoneName);

  pnlSIPCode = new QWidget(this);
  pnlSIPCode->setObjectName(QStringLiteral("pnlSIPCode"));
  auto* sip = new QHBoxLayout(pnlSIPCode);
  sip->setContentsMargins(0, 4, 0, 0);
  Label2 = new QLabel(pnlSIPCode);
  Label2->setObjectName(QStringLiteral("Label2"));
  teSIPCode = new QLineEdit(pnlSIPCode);
  teSIPCode->setObjectName(QStringLiteral("teSIPCode"));
  teSIPCode->setMaxLength(kMaxSIPCodeLength);
  // The pattern accepts an empty code, and its upper bound must agree with kMaxSIPCodeLength. The
  // validator restrains typing; setText from showEvent is not refused by it.
  teSIPCode->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,10}")), teSIPCode));
  teSIPCode->setMaximumWidth(teSIPCode->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 16);
  Label2->setBuddy(teSIPCode);
  sip->addWidget(Label2);
  sip->addWidget(teSIPCode);
  sip->addStretch(1);
  outer->addWidget(pnlSIPCode);
  // Without SIP the panel goes, but an edit still carries the stored code.
  pnlSIPCode->setVisible(gSettings.EnableSIP());

  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddZone::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddZone::reject);
  // The texts go in before adjustSize, which measures them, and the size is settled before move,
  // which centres by it.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddZone::UpdateStrings);
  adjustSize();
  resize(std::max(width(), 340), height());
  move(DialogCentredOver(ScreenFrame(manager), frameGeometry().size(), ScreenSizeOf(main)));
}

void TfrmAddZone::UpdateStrings() {
  // Until the first show the title is the one for adding. From then on it follows add, so a change
  // of language keeps the edit title.
  setWindowTitle(Text(add || !shown ? "Caption" : "strcneditzone"));
  Label1->setText(Text("Label1"));
  Label2->setText(Text("Label2"));
}

void TfrmAddZone::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can get further show events; filling the fields again would overwrite what the
  // operator typed.
  if (shown) return;
  shown = true;
  teZoneName->setFocus();
  if (add) return;
  teZoneName->setText(zonename);
  setWindowTitle(Text("strcneditzone"));
  if (const std::optional<std::string> code = StoredSIPCode(true)) teSIPCode->setText(QString::fromStdString(*code));
  // Read back from the field rather than from the reply, so that OK compares like with like: a
  // stored code longer than ten characters is cut by the field and must still count as untouched.
  // It is empty when no code could be read.
  loadedCode_ = teSIPCode->text().toStdString();
}

std::optional<std::string> TfrmAddZone::StoredSIPCode(bool warn) {
  const TReplyReader reader(main_.Services().sender->Send(BuildRequest(
                                "ZONEMANAGER", "GETZONE", TXmlAttrs{{"ZONENAME", zonename.toStdString()}})),
                            "ZONEMANAGER", "GETZONE");
  // A reply that does not belong to this request gives nullopt without a message, even when warn
  // is set.
  if (!reader.Matches()) return std::nullopt;
  if (reader.IsError()) {
    if (warn)
      main_.Services().boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return std::nullopt;
  }
  // The code is taken by position, as attribute 0 of the ZONE item, so the order of attributes in
  // the reply matters.
  if (const auto zone = reader.Item("ZONE")) return zone->Attr(0);
  return std::nullopt;
}

void TfrmAddZone::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = main_.Services();
  const QString name = teZoneName->text();
  const QPoint at = frameGeometry().topLeft();
  // The sound card and USB relay names are passed in the active language, so what counts as
  // reserved can change with it.
  const TReservedZoneName reserved = ReservedZoneName(name, {Text("strcnsoundcard"), Text("strcnusbrelay")});
  if (RefuseBlankName(this, *teZoneName, *services.boxes, Text("strcnwzonename"), at)) return;
  // The first match decides, so one warning shows at most. A name that holds a quote and is also
  // classed as USBRelay gets the quote warning, as that test comes earlier.
  const char* refusal = nullptr;
  if (reserved == TReservedZoneName::SoundCard)
    refusal = "strcnwsoundcardname";
  else if (name.contains(QLatin1Char('"')))
    refusal = "strcnwquotenotallowed";
  else if (reserved == TReservedZoneName::USBRelay)
    refusal = "strcnwusbrelayname";
  else if (reserved == TReservedZoneName::Device)
    refusal = "strcnwdevicezonename";
  if (refusal) {
    services.boxes->Warning(this, Text(refusal), at);
    FocusField(teZoneName);
    return;
  }
  // With '100' loaded and '200' stored meanwhile, an untouched field sends '200' and a typed '300'
  // goes as '300'. Typing '100' again counts as untouched. If the second reading fails, the
  // field's text is sent.
  std::string code = teSIPCode->text().toStdString();
  // A code this operator left alone goes as the zone has it now: a console
  // may have changed it while the dialog was open.
  if (!add && code == loadedCode_)
    if (const std::optional<std::string> now = StoredSIPCode(false)) code = *now;
  // An edit goes out as RENAMEZONE even when the SIP code alone changed; OLDNAME and NEWNAME are
  // then equal.
  const char* command = add ? "ADDZONE" : "RENAMEZONE";
  TXmlAttrs params = add ? TXmlAttrs{{"ZONENAME", name.toStdString()}, {"SIPCODE", code}}
                         : TXmlAttrs{{"OLDNAME", zonename.toStdString()},
                                     {"NEWNAME", name.toStdString()},
                                     {"SIPCODE", code}};
  // The zone the operator chose, even when a colleague has renamed it
  // meanwhile and handed its name on to another zone.
  if (!add && !zoneid.empty()) params.emplace_back("ZONEID", zoneid);
  const TReplyReader reader(services.sender->Send(BuildRequest("ZONEMANAGER", command, params)), "ZONEMANAGER",
                            command);
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), at);
    return;
  }
  if (!add) {
    // A rename touches an open Day Scheduler too. The zone is already stored at this point, so an
    // exception from that refresh is dropped and the Zone Manager is still reloaded.
    if (TfrmDaySchedule* day = DayScheduleWindow(main_)) {
      try {
        // A filter on the old name is no longer listed and falls back to
        // every zone.
        day->LoadZoneList(day->cbZone->currentText());
        day->LoadDayScheduleList(day->SelectedSchedule(), QString());
      } catch (const std::exception&) {
      }
    }
  }
  manager_.SetZoneButtonsEnabled(true);
  // The zone grid is reloaded first, since CurrentZone() is asked afterwards to choose whose
  // devices to list.
  manager_.LoadZoneGrid(name);
  manager_.LoadDeviceGrid(manager_.CurrentZone());
  accept();
}
