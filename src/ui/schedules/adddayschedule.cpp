/*
 * Asks for a day schedule name and sends it to the server, either as a new schedule or as a new
 * name for an existing one. The opener sets openadd, and for a rename schedname and scheduleid,
 * after construction and before the first show, because showEvent reads them then. OK checks the
 * name locally, sends one request and closes only when the reply is no error.
 */
#include "ui/schedules/adddayschedule.h"

#include <QVBoxLayout>

#include "ui/main/mainwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/typedfields.h"

namespace {
const TTextTable kTexts = {
    {"Caption", "Add Day Schedule"},
    {"Label1", "Enter a name for the schedule:"},
    {"strcnrenamedayschedule", "Rename Day Schedule"},
    {"strcnwschedulename", "Please enter a name for the schedule."},
    {"strcnwnobells", "Warning: \"No Bells\" is not allowed as a schedule name"},
};
// Counted in characters and enforced by the edit itself, so the OK handler has no length check. It
// also cuts text set by code: a 40-character schedname would show its first 35.
constexpr int kMaxNameLength = 35;
}  // namespace

TfrmAddDaySchedule::TfrmAddDaySchedule(TfrmMain& main)
    : QDialog(&main), main_(main), texts_("frmAddDaySchedule", kTexts) {
  setObjectName(QStringLiteral("frmAddDaySchedule"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  teScheduleName = new QLineEdit(this);
  teScheduleName->setObjectName(QStringLiteral("teScheduleName"));
  teScheduleName->setMaxLength(kMaxNameLength);
  Label1->setBuddy(teScheduleName);
  outer->addWidget(Label1);
  outer->addWidget(teScheduleName);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAddDaySchedule::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmAddDaySchedule::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAddDaySchedule::UpdateStrings);
  adjustSize();
  resize(std::max(width(), 360), height());
  // Placed over the Day Scheduler when that window exists, otherwise over the main window. This
  // comes after the resize, since the position depends on the final size.
  QRect owner = main.frameGeometry();
  if (TfrmDaySchedule* day = DayScheduleWindow(main)) owner = ScreenFrame(*day);
  move(DialogOverWindow(owner, frameGeometry().size(), ScreenSizeOf(main), 0));
}

void TfrmAddDaySchedule::UpdateStrings() {
  // The constructor calls this before the opener can set openadd, so the add caption stands until
  // the first show. After that, a language change picks the caption by mode.
  setWindowTitle(Text(openadd || !shown_ ? "Caption" : "strcnrenamedayschedule"));
  Label1->setText(Text("Label1"));
}

void TfrmAddDaySchedule::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Filled on the first show only; a later show would otherwise overwrite what the operator has
  // typed.
  if (shown_) return;
  shown_ = true;
  if (!openadd) {
    teScheduleName->setText(schedname);
    setWindowTitle(Text("strcnrenamedayschedule"));
  }
  teScheduleName->setFocus();
}

void TfrmAddDaySchedule::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = main_.Services();
  const QString name = teScheduleName->text();
  const QPoint at = frameGeometry().topLeft();
  if (RefuseBlankName(this, *teScheduleName, *services.boxes, Text("strcnwschedulename"), at)) return;
  // A refused name: the focus goes back to it, where the operator mends it.
  if (name == Text("strcnnobells")) {
    services.boxes->Warning(this, Text("strcnwnobells"), at);
    FocusField(teScheduleName);
    return;
  }
  if (name.contains(QLatin1Char('"'))) {
    services.boxes->Warning(this, Text("strcnwquotenotallowed"), at);
    FocusField(teScheduleName);
    return;
  }
  const char* command = openadd ? "ADDDAYSCHEDULE" : "RENAMEDAYSCHEDULE";
  // The add handler reads its one parameter by position; the name it has
  // always travelled under is ZONENAME.
  TXmlAttrs params = openadd ? TXmlAttrs{{"ZONENAME", name.toStdString()}}
                             : TXmlAttrs{{"OLDNAME", schedname.toStdString()}, {"NEWNAME", name.toStdString()}};
  // The schedule the operator chose, even when a colleague has renamed it
  // meanwhile and handed its name on to another schedule.
  if (!openadd && !scheduleid.empty()) params.emplace_back("DAYSCHEDULEID", scheduleid);
  const TReplyReader reader(services.sender->Send(BuildRequest("DAYSCHEDULER", command, params)), "DAYSCHEDULER", command);
  // On an error the dialog stays open with the typed name, so the operator can change it and press
  // OK again.
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), at);
    return;
  }
  if (TfrmDaySchedule* day = DayScheduleWindow(main_)) day->LoadDayScheduleList(name, QString());
  accept();
}
