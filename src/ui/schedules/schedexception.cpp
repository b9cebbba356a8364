/*
 * Two modal dialogs change the calendar's exceptions on the server: one puts a day schedule, or
 * none, on a date or a range of dates, the other clears a range. Both need exceptiondate set
 * before they are first shown, because the first show event fills the controls from it. Confirming
 * turns the controls into one command; an error reply is shown and leaves the dialog open, while
 * otherwise the calendar window is refreshed, the main window reports the result and the dialog
 * closes.
 */
#include "ui/schedules/schedexception.h"

#include <QFormLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globals.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/tabs.h"

namespace {

// The lbl keys double as the object names of the labels made in the constructor, and
// UpdateStrings() looks the texts up by those names. A key changed here has to change there too.
const TTextTable kSetTexts = {
    {"Caption", "Set Exception"},
    {"TabSheet1", "Selected Date"},
    {"TabSheet2", "Date Range"},
    {"strcnselecteddate", "Selected Date:"},
    {"lblSchedule", "Bell Schedule:"},
    {"lblStart", "Start Date:"},
    {"lblEnd", "End Date:"},
    {"strcnwdayschedulecount", "Unable to get day schedule count"},
    {"strcnexceptionset", "Exception set on"},
    {"strcnexceptionsfrom", "Exception set from"},
    {"strcnto", "to"},
};

const TTextTable kRemoveTexts = {
    {"Caption", "Remove Exception Range"},
    {"lblStart", "Start Date:"},
    {"lblEnd", "End Date:"},
    {"strcnexceptionsremoved", "Exceptions removed from"},
    {"strcnto", "to"},
};

// The name that stands for no bells at all on a date; the server knows it
// by exactly these words.
const char* const kNoBells = "No Bells";

std::string Wire(const QDate& d) { return FormatWireDate(ToDate(d)); }

// Centres on the calendar window when there is one, else on the main window. The size is settled
// first because the position is worked out from it, so call this once the captions are in place.
void PlaceOverCalendar(QDialog& dialog, TfrmMain& main) {
  dialog.adjustSize();
  QRect owner = main.frameGeometry();
  if (TfrmCalScheduler* cal = CalSchedulerWindow(main)) owner = ScreenFrame(*cal);
  dialog.move(DialogOverWindow(owner, dialog.frameGeometry().size(), ScreenSizeOf(main), 0));
}

}  // namespace

// The order of day and month is read once, when the picker is made; a picker that already exists
// keeps its format. 3 April 2025 shows as 3/4/2025 with the day first and as 4/3/2025 otherwise.
QDateEdit* NewDatePicker(QWidget* parent, const char* name) {
  auto* e = new QDateEdit(parent);
  e->setObjectName(QLatin1String(name));
  e->setCalendarPopup(true);
  e->setDisplayFormat(gDayFirstDate.load() ? QStringLiteral("d/M/yyyy") : QStringLiteral("M/d/yyyy"));
  return e;
}

// Does nothing without a calendar window. A standard exception from the refresh ends here, so the
// callers, which have sent their command by then, still report the result and close.
void RefreshCalendarWindow(TfrmMain& main) {
  if (TfrmCalScheduler* cal = CalSchedulerWindow(main)) {
    try {
      cal->RefreshToToday();
    } catch (const std::exception&) {
    }
  }
}

TfrmSetException::TfrmSetException(TfrmMain& main) : QDialog(&main), main_(main), texts_("frmSetException", kSetTexts) {
  setObjectName(QStringLiteral("frmSetException"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  PageControl1 = new TTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  // The key becomes the object name, and the label joins labels_ for UpdateStrings() to fill. Both
  // tabs use "lblSchedule", so one text serves two labels.
  auto label = [&](QWidget* parent, const char* key) {
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(key));
    labels_.push_back(l);
    return l;
  };
  auto* one = new QWidget(PageControl1);
  one->setObjectName(QStringLiteral("TabSheet1"));
  auto* f1 = new QFormLayout(one);
  lblDate = new QLabel(one);
  lblDate->setObjectName(QStringLiteral("lblDate"));
  QFont bold = lblDate->font();
  bold.setBold(true);
  lblDate->setFont(bold);
  f1->addRow(lblDate);
  cbSchedule = new QComboBox(one);
  cbSchedule->setObjectName(QStringLiteral("cbSchedule"));
  cbSchedule->setMinimumContentsLength(24);
  f1->addRow(label(one, "lblSchedule"), cbSchedule);
  // The title stays empty until UpdateStrings() sets it by index. The order of the tabs matters:
  // index 0 means a single date there and when the command is built.
  PageControl1->addTab(one, QString());
  auto* range = new QWidget(PageControl1);
  range->setObjectName(QStringLiteral("TabSheet2"));
  auto* f2 = new QFormLayout(range);
  cbRangeSched = new QComboBox(range);
  cbRangeSched->setObjectName(QStringLiteral("cbRangeSched"));
  cbRangeSched->setMinimumContentsLength(24);
  dtStart = NewDatePicker(range, "dtStart");
  dtEnd = NewDatePicker(range, "dtEnd");
  f2->addRow(label(range, "lblSchedule"), cbRangeSched);
  f2->addRow(label(range, "lblStart"), dtStart);
  f2->addRow(label(range, "lblEnd"), dtEnd);
  PageControl1->addTab(range, QString());
  outer->addWidget(PageControl1, 1);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmSetException::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmSetException::reject);
  // Needs the tabs and labels above to exist, and has to come before the dialog is sized and
  // placed, since the captions decide its width.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmSetException::UpdateStrings);
  BuddyCaptions(*this);
  PageControl1->setCurrentIndex(0);
  PlaceOverCalendar(*this, main);
}

void TfrmSetException::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  PageControl1->setTabText(0, Text("TabSheet1"));
  PageControl1->setTabText(1, Text("TabSheet2"));
  for (QLabel* l : labels_) l->setText(Text(l->objectName().toStdString()));
  // During construction the date may not be set yet, and the line is then left empty; the first
  // show event calls this method again to fill it.
  if (exceptiondate.isValid())
    lblDate->setText(Text("strcnselecteddate") + QLatin1Char(' ') + ShownDate(exceptiondate));
}

void TfrmSetException::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window can get further show events, for example when it is restored after being minimised.
  // Loading just once keeps the operator's choices from being overwritten.
  if (shown_) return;
  shown_ = true;
  LoadDayScheduleList();
  GetExceptionSchedule();
  if (!schedulename.isEmpty()) {
    // Both boxes are filled with the same rows in the same order, so an index found in one holds
    // for the other. A name that is not listed leaves both on the first row, "No Bells".
    const int index = cbSchedule->findText(schedulename, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
      cbSchedule->setCurrentIndex(index);
      cbRangeSched->setCurrentIndex(index);
    }
  }
  UpdateStrings();
  dtStart->setDate(exceptiondate);
  // The range starts out as two days, across month ends too: 31 January gives 1 February as its
  // end.
  dtEnd->setDate(exceptiondate.addDays(1));
}

void TfrmSetException::LoadDayScheduleList() {
  // The fixed first row goes in before the request, so there is a schedule to choose even when the
  // reply is an error or doesn't match.
  for (QComboBox* c : {cbSchedule, cbRangeSched}) {
    c->clear();
    c->addItem(QLatin1String(kNoBells));
  }
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(BuildRequest("DAYSCHEDULER", "LISTDAYSCHEDULES", std::nullopt)),
                            "DAYSCHEDULER", "LISTDAYSCHEDULES");
  if (reader.Matches() && !reader.IsError()) {
    if (const auto list = ReadIdNameList(reader)) {
      // The list holds the server's schedules without the fixed row, so entry 0 here is row 1 in
      // the boxes.
      dayschedulelist.clear();
      for (const auto& [id, name] : *list) {
        dayschedulelist.push_back({id, name});
        for (QComboBox* c : {cbSchedule, cbRangeSched}) c->addItem(QString::fromStdString(name));
      }
    } else {
      services.boxes->Warning(this, Text("strcnwdayschedulecount"), main_.frameGeometry().topLeft());
    }
  }
  cbSchedule->setCurrentIndex(0);
  cbRangeSched->setCurrentIndex(0);
}

// Takes the name from the reply by position, not by attribute name, so it depends on the order in
// which the server writes the reply. On an error or a reply to something else schedulename keeps
// its value, and when that is empty the boxes stay on "No Bells".
void TfrmSetException::GetExceptionSchedule() {
  const std::string reply = main_.Services().sender->Send(
      BuildRequest("CALENDARSCHEDULER", "GETEXCEPTIONSCHEDULE", TXmlAttrs{{"EXCEPTIONDATE", Wire(exceptiondate)}}));
  const TReplyReader reader(reply, "CALENDARSCHEDULER", "GETEXCEPTIONSCHEDULE");
  if (!reader.Matches() || reader.IsError()) return;
  schedulename = QString::fromStdString(TXmlMessage(reply).Child(2).Attr(0));
}

void TfrmSetException::Frame11CustomAdvGlowButton1Click() {
  // The open tab decides the command, its dates and the box the schedule is read from. The same
  // flag words the report below, so the operator reads about the change that was sent.
  const bool single = PageControl1->currentIndex() == 0;
  const char* cmd = single ? "SETEXCEPTION" : "SETRANGEEXCEPTION";
  // The date sent is the one the dialog shows, whatever the calendar does
  // meanwhile.
  const TXmlAttrs params =
      single ? TXmlAttrs{{"EXCEPTIONDATE", Wire(exceptiondate)},
                         {"SCHEDULENAME", cbSchedule->currentText().toStdString()},
                         {"DISABLEDZONECOUNT", "0"}}
             : TXmlAttrs{{"STARTDATE", Wire(dtStart->date())},
                         {"ENDDATE", Wire(dtEnd->date())},
                         {"SCHEDULENAME", cbRangeSched->currentText().toStdString()},
                         {"DISABLEDZONECOUNT", "0"}};
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(BuildRequest("CALENDARSCHEDULER", cmd, params)), "CALENDARSCHEDULER",
                            cmd);
  // Returning before accept() keeps the dialog open with its entries, so the operator can correct
  // them and try again.
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return;
  }
  RefreshCalendarWindow(main_);
  // The calendar shows the change only as colours; the operator is told.
  const QString schedule = single ? cbSchedule->currentText() : cbRangeSched->currentText();
  const QString when = single ? Text("strcnexceptionset") + QLatin1Char(' ') + ShownDate(exceptiondate)
                              : Text("strcnexceptionsfrom") + QLatin1Char(' ') + ShownDate(dtStart->date()) +
                                    QLatin1Char(' ') + Text("strcnto") + QLatin1Char(' ') + ShownDate(dtEnd->date());
  main_.ShowResult(when + QStringLiteral(": ") + schedule);
  accept();
}

// Follows the same order as the other dialog: controls, captions, then placement. The pickers get
// their dates at the first show event, once the caller has set exceptiondate.
TfrmRemoveException::TfrmRemoveException(TfrmMain& main)
    : QDialog(&main), main_(main), texts_("frmRemoveException", kRemoveTexts) {
  setObjectName(QStringLiteral("frmRemoveException"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  lblStart_ = new QLabel(this);
  lblEnd_ = new QLabel(this);
  dtStart = NewDatePicker(this, "dtStart");
  dtEnd = NewDatePicker(this, "dtEnd");
  form->addRow(lblStart_, dtStart);
  form->addRow(lblEnd_, dtEnd);
  outer->addLayout(form);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          &TfrmRemoveException::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmRemoveException::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmRemoveException::UpdateStrings);
  BuddyCaptions(*this);
  PlaceOverCalendar(*this, main);
}

void TfrmRemoveException::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  lblStart_->setText(Text("lblStart"));
  lblEnd_->setText(Text("lblEnd"));
}

void TfrmRemoveException::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Guards the dates the operator has picked: a later show event must not set them back to
  // exceptiondate and the day after.
  if (shown_) return;
  shown_ = true;
  dtStart->setDate(exceptiondate);
  dtEnd->setDate(exceptiondate.addDays(1));
}

// Both dates are sent as picked, and no schedule is named, since the command clears whatever
// exceptions the range holds. The report reads the pickers again, which still hold the dates sent
// because the dialog closes only afterwards.
void TfrmRemoveException::Frame11CustomAdvGlowButton1Click() {
  TUiServices& services = main_.Services();
  const TReplyReader reader(
      services.sender->Send(BuildRequest("CALENDARSCHEDULER", "REMOVERANGEEXCEPTION",
                                         TXmlAttrs{{"STARTDATE", Wire(dtStart->date())}, {"ENDDATE", Wire(dtEnd->date())}})),
      "CALENDARSCHEDULER", "REMOVERANGEEXCEPTION");
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return;
  }
  RefreshCalendarWindow(main_);
  main_.ShowResult(Text("strcnexceptionsremoved") + QLatin1Char(' ') + ShownDate(dtStart->date()) + QLatin1Char(' ') +
                   Text("strcnto") + QLatin1Char(' ') + ShownDate(dtEnd->date()));
  accept();
}
