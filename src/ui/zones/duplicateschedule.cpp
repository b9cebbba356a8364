/*
 * Asks for an existing day schedule and a new name, then has the server make the copy under that
 * name. The constructor fills the list from the Day Scheduler passed in, so that window must exist
 * before the dialog and outlive it. OK runs its checks in order, first for an empty name and then
 * for a double quote, and sends nothing until both pass. A refusal by the server keeps the dialog
 * open with what was typed; success reloads the Day Scheduler before the dialog closes.
 */
#include "ui/zones/duplicateschedule.h"

#include <QVBoxLayout>

#include <algorithm>

#include "ui/main/mainwindow.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/placement.h"

namespace {
const TTextTable kTexts = {
    {"Caption", "Copy To New Schedule"},
    {"Label1", "Select schedule to copy:"},
    {"Label2", "Enter a name for the new schedule:"},
    {"strcnwnewschedulename", "Please enter a name for the new schedule"},
};
// The edit itself stops at this length, so the OK handler has no length check: a pasted text of 40
// characters arrives as its first 35.
constexpr int kMaxNameLength = 35;
}  // namespace

TfrmDuplicateSchedule::TfrmDuplicateSchedule(TfrmMain& main, TfrmDaySchedule& day)
    : QDialog(&main), main_(main), day_(day), texts_("frmDuplicateSchedule", kTexts) {
  setObjectName(QStringLiteral("frmDuplicateSchedule"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  cbOldSchedule = new QComboBox(this);
  cbOldSchedule->setObjectName(QStringLiteral("cbOldSchedule"));
  Label1->setBuddy(cbOldSchedule);
  Label2 = new QLabel(this);
  Label2->setObjectName(QStringLiteral("Label2"));
  teSchedName = new QLineEdit(this);
  teSchedName->setObjectName(QStringLiteral("teSchedName"));
  teSchedName->setMaxLength(kMaxNameLength);
  Label2->setBuddy(teSchedName);
  outer->addWidget(Label1);
  outer->addWidget(cbOldSchedule);
  outer->addWidget(Label2);
  outer->addWidget(teSchedName);
  outer->addSpacing(6);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmDuplicateSchedule::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmDuplicateSchedule::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmDuplicateSchedule::UpdateStrings);

  // The Day Scheduler's list is sorted already; its selection carries over.
  for (int i = 0; i < day.cbSchedule->count(); ++i) cbOldSchedule->addItem(day.cbSchedule->itemText(i));
  // The rows were copied one for one, so the index means the same schedule in both lists. It is
  // set after the filling, since a combo box selects its first item by itself; -1, for none chosen
  // there, clears that again.
  cbOldSchedule->setCurrentIndex(day.cbSchedule->currentIndex());

  adjustSize();
  const int labelRight = layout()->contentsMargins().left() + Label1->sizeHint().width();
  // A window narrower than 340 counts as 340, and any increase the label needs is added to that.
  const int base = std::max(width(), 340);
  resize(base + WidthFitIncrease(base, labelRight), height());
  move(DialogCentredOver(ScreenFrame(day), frameGeometry().size(), ScreenSizeOf(main)));
}

void TfrmDuplicateSchedule::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  Label1->setText(Text("Label1"));
  Label2->setText(Text("Label2"));
}

void TfrmDuplicateSchedule::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = main_.Services();
  const QString name = teSchedName->text();
  const QPoint at = frameGeometry().topLeft();
  if (name.isEmpty()) {
    services.boxes->Warning(this, Text("strcnwnewschedulename"), at);
    FocusField(teSchedName);
    return;
  }
  if (name.contains(QLatin1Char('"'))) {
    services.boxes->Warning(this, Text("strcnwquotenotallowed"), at);
    FocusField(teSchedName);
    return;
  }
  const std::string request =
      BuildRequest("DAYSCHEDULER", "DUPLICATEDAYSCHEDULE",
                   TXmlAttrs{{"OLDNAME", cbOldSchedule->currentText().toStdString()}, {"NEWNAME", name.toStdString()}});
  const TReplyReader reader(services.sender->Send(request), "DAYSCHEDULER", "DUPLICATEDAYSCHEDULE");
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), at);
    return;
  }
  day_.LoadDayScheduleList(name, QString());
  accept();
}
