/*
 * Lets the operator assign a day schedule to each weekday of a one, two or three week cycle and
 * stores the result on the server. The constructor reads the settings, the assigned days and the
 * list of schedule names, fills the controls, and then keeps what they show in loaded_. On
 * confirmation the stored cycle is read again and merged with the operator's own changes, measured
 * against loaded_, before it is sent. Slots are numbered 1 to 21, week by week with Sunday first,
 * although the rows start with Monday.
 */
#include "ui/schedules/standsched.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "core/xmlenvelope.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/schedexception.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/services/messageboxes.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/accessiblenames.h"

namespace {

// The keys for the radio buttons and day labels are also their object names, which is how
// UpdateStrings finds the texts; a change to one needs the same change to the other.
const TTextTable kTexts = {
    {"Caption", "Set Weekly Schedule"},
    {"grpWeeks", "How many weeks are in the schedule?"},
    {"rbOneWeek", "Same schedule every week"},
    {"rbTwoWeeks", "Schedule is a two week cycle"},
    {"rbThreeWeeks", "Schedule is a three week cycle"},
    {"lblStart", "Schedule Start Date:"},
    {"lblWeekNum", "Select Week Number:"},
    {"lblMonday", "Monday:"},
    {"lblTuesday", "Tuesday:"},
    {"lblWednesday", "Wednesday:"},
    {"lblThursday", "Thursday:"},
    {"lblFriday", "Friday:"},
    {"lblSaturday", "Saturday:"},
    {"lblSunday", "Sunday:"},
    {"strcnwdayschedulecount", "Unable to get day schedule count"},
};

// Shown Monday first; d is the weekday's number in a week's slots (Sunday 1).
const struct {
  const char* label;
  // Object name in week 1; the lists of weeks 2 and 3 add the week number, as in cbMonday2.
  const char* list;
  int d;
} kDays[] = {{"lblMonday", "cbMonday", 2},     {"lblTuesday", "cbTuesday", 3}, {"lblWednesday", "cbWednesday", 4},
             {"lblThursday", "cbThursday", 5}, {"lblFriday", "cbFriday", 6},   {"lblSaturday", "cbSaturday", 7},
             {"lblSunday", "cbSunday", 1}};

// The start date of a cycle never stored.
const QDate kNoStartDate(1899, 12, 30);

// The stored start keeps a running cycle in its week; today only starts one.
QDate ProposedStart(const QDate& stored) {
  // An invalid date, such as one that was never read, counts as no stored start as well.
  return stored.isValid() && stored != kNoStartDate ? stored : ToQDate(LocalDateTime(GetClock()->Now()).date);
}

// A stored length the choices do not offer shows as one week.
int ShownLength(int stored) { return stored == 14 || stored == 21 ? stored : 7; }

}  // namespace

TfrmSetWeekly::TfrmSetWeekly(TfrmMain& main) : QDialog(&main), main_(main), texts_("frmSetWeekly", kTexts) {
  setObjectName(QStringLiteral("frmSetWeekly"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  grpWeeks = new QGroupBox(this);
  grpWeeks->setObjectName(QStringLiteral("grpWeeks"));
  auto* g = new QVBoxLayout(grpWeeks);
  rbOneWeek = new QRadioButton(grpWeeks);
  rbOneWeek->setObjectName(QStringLiteral("rbOneWeek"));
  rbTwoWeeks = new QRadioButton(grpWeeks);
  rbTwoWeeks->setObjectName(QStringLiteral("rbTwoWeeks"));
  rbThreeWeeks = new QRadioButton(grpWeeks);
  rbThreeWeeks->setObjectName(QStringLiteral("rbThreeWeeks"));
  for (QRadioButton* r : {rbOneWeek, rbTwoWeeks, rbThreeWeeks}) g->addWidget(r);
  rbOneWeek->setChecked(true);
  outer->addWidget(grpWeeks);
  auto* form = new QFormLayout;
  lblStart_ = new QLabel(this);
  dtStart = NewDatePicker(this, "dtStart");
  form->addRow(lblStart_, dtStart);
  lblWeekNum_ = new QLabel(this);
  cbWeekNum = new QComboBox(this);
  cbWeekNum->setObjectName(QStringLiteral("cbWeekNum"));
  form->addRow(lblWeekNum_, cbWeekNum);
  outer->addLayout(form);
  pgWeeks = new QStackedWidget(this);
  pgWeeks->setObjectName(QStringLiteral("pgWeeks"));
  for (int w = 1; w <= 3; ++w) {
    auto* page = new QWidget(pgWeeks);
    page->setObjectName(QStringLiteral("tbWeek%1").arg(w));
    auto* grid = new QGridLayout(page);
    int row = 0;
    for (const auto& day : kDays) {
      auto* l = new QLabel(page);
      l->setObjectName(QLatin1String(day.label));
      auto* list = new QComboBox(page);
      list->setObjectName(QLatin1String(day.list) + (w == 1 ? QString() : QString::number(w)));
      list->setMinimumContentsLength(24);
      grid->addWidget(l, row, 0);
      grid->addWidget(list, row, 1);
      ++row;
      dayLabels_.push_back(l);
      // The array starts at 0 and the slots at 1: Monday of week 2 is slot 7 + 2 = 9, kept at
      // index 8.
      slots_[static_cast<std::size_t>((w - 1) * 7 + day.d - 1)] = list;
    }
    pgWeeks->addWidget(page);
  }
  outer->addWidget(pgWeeks);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);

  // On the change, not the click: a key or an assistive tool choosing a cycle
  // must offer its weeks as a click does.
  connect(rbOneWeek, &QRadioButton::toggled, this, [this](bool on) { if (on) ChooseCycle(1); });
  // Checking one button also reports the release of another; testing on lets only the newly chosen
  // cycle rebuild the week list.
  connect(rbTwoWeeks, &QRadioButton::toggled, this, [this](bool on) { if (on) ChooseCycle(2); });
  connect(rbThreeWeeks, &QRadioButton::toggled, this, [this](bool on) { if (on) ChooseCycle(3); });
  // Clearing cbWeekNum in ChooseCycle reports index -1, which is turned into the first page here.
  connect(cbWeekNum, &QComboBox::currentIndexChanged, this, [this](int i) { pgWeeks->setCurrentIndex(std::max(i, 0)); });
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmSetWeekly::Frame11CustomAdvGlowButton1Click);
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this, &TfrmSetWeekly::reject);
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmSetWeekly::UpdateStrings);
  BuddyCaptions(*this);

  // The two reads fill the fields that the steps below use, and the combo boxes need their names
  // before a slot's schedule can be looked up in them.
  GetSettings();
  GetStandardSchedule();
  LoadDayScheduleList(QString());
  // One week was checked before the signals were connected, so its week list has to be built by
  // this call.
  ChooseCycle(1);
  if (stanschedlen == 14) {
    rbTwoWeeks->setChecked(true);
    ChooseCycle(2);
  } else if (stanschedlen == 21) {
    rbThreeWeeks->setChecked(true);
    ChooseCycle(3);
  }
  dtStart->setDate(ProposedStart(standschedstart));
  for (int slot = 1; slot <= 21; ++slot) {
    QComboBox* list = SlotList(slot);
    const QString name = QString::fromStdString(schedarr[static_cast<std::size_t>(slot)]);
    // The lookup ignores case. A name missing from the list gives -1, which leaves the box without
    // a selection and its text empty.
    list->setCurrentIndex(name.isEmpty() ? 0 : list->findText(name, Qt::MatchFixedString));
  }
  // Taken only after the last control is filled; taken earlier, the values set by the constructor
  // would look like changes made by the operator.
  loaded_ = ShownCycle();

  adjustSize();
  // The dialog is placed over the calendar when that is open, otherwise over the main window.
  QRect owner = main.frameGeometry();
  if (TfrmCalScheduler* cal = CalSchedulerWindow(main)) owner = ScreenFrame(*cal);
  move(DialogOverWindow(owner, frameGeometry().size(), ScreenSizeOf(main), 0));
}

// Runs once from the constructor and again at every language change. It leaves the combo boxes
// alone, so the choices made so far survive.
void TfrmSetWeekly::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  grpWeeks->setTitle(Text("grpWeeks"));
  for (QRadioButton* r : {rbOneWeek, rbTwoWeeks, rbThreeWeeks}) r->setText(Text(r->objectName().toStdString()));
  lblStart_->setText(Text("lblStart"));
  lblWeekNum_->setText(Text("lblWeekNum"));
  for (QLabel* l : dayLabels_) l->setText(Text(l->objectName().toStdString()));
}

// Changes only which weeks can be viewed. The slot lists of the other weeks keep their choices,
// and ShownCycle still includes them.
void TfrmSetWeekly::ChooseCycle(int weeks) {
  cbWeekNum->clear();
  for (int w = 1; w <= weeks; ++w) cbWeekNum->addItem(QString::number(w));
  cbWeekNum->setCurrentIndex(0);
  pgWeeks->setCurrentIndex(0);
}

// Returns false only for an error reply, after showing its text. A reply that does not match
// returns true and leaves the fields as they were. An unreadable length becomes 0, which
// ShownLength turns into one week.
bool TfrmSetWeekly::GetSettings() {
  TUiServices& services = main_.Services();
  const std::string reply = services.sender->Send(BuildRequest("CALENDARSCHEDULER", "GETSTANDARDSCHEDULESETTINGS"));
  const TReplyReader reader(reply, "CALENDARSCHEDULER", "GETSTANDARDSCHEDULESETTINGS");
  if (!reader.Matches()) return true;
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return false;
  }
  const TXmlMessage doc(reply);
  const TXmlElementView c = doc.Child(2);
  stanschedtype = c.Attr(0);
  long long len = 0;
  stanschedlen = TryParseInt(c.Attr(1), len) ? static_cast<int>(len) : 0;
  // The start is assigned before the end is parsed, so a bad end date keeps the new start, while a
  // bad start date leaves both fields unchanged.
  try {
    standschedstart = ToQDate(ParseWireDate(c.Attr(2)));
    standschedend = ToQDate(ParseWireDate(c.Attr(3)));
  } catch (const EWireDateError&) {
  }
  return true;
}

bool TfrmSetWeekly::GetStandardSchedule() {
  TUiServices& services = main_.Services();
  const std::string reply = services.sender->Send(BuildRequest("CALENDARSCHEDULER", "GETSTANDARDSCHEDULEDAYS"));
  const TReplyReader reader(reply, "CALENDARSCHEDULER", "GETSTANDARDSCHEDULEDAYS");
  if (!reader.Matches()) return true;
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return false;
  }
  const TXmlMessage doc(reply);
  // The days begin at child 3, after the settings position used in GetSettings. Index 0 of
  // schedarr is not filled, so that the index equals the slot number; 28 entries are read, of
  // which the dialog uses 21.
  for (std::size_t i = 1; i <= 28; ++i) schedarr[i] = doc.Child(i + 2).Attr(1);
  return true;
}

// Index 0 of each list is a blank entry meaning no schedule. It is added before the request, so
// the lists hold at least that entry when the reply is unusable, and dayschedulelist then keeps
// its former content.
void TfrmSetWeekly::LoadDayScheduleList(const QString& name) {
  for (QComboBox* list : slots_) {
    list->clear();
    list->addItem(QString());
  }
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(BuildRequest("DAYSCHEDULER", "LISTDAYSCHEDULES", std::nullopt)),
                            "DAYSCHEDULER", "LISTDAYSCHEDULES");
  if (!reader.Matches() || reader.IsError()) return;
  const auto list = ReadIdNameList(reader);
  if (!list) {
    services.boxes->Warning(this, Text("strcnwdayschedulecount"), main_.frameGeometry().topLeft());
    return;
  }
  dayschedulelist.clear();
  for (const auto& [id, schedule] : *list) dayschedulelist.push_back({id, schedule});
  for (QComboBox* combo : slots_) {
    for (const TDayScheduleRecord& r : dayschedulelist) combo->addItem(QString::fromStdString(r.schedulename));
    int index = 0;
    // Starts after the blank entry; a name that is not found leaves the blank one selected.
    for (int i = 1; i < combo->count(); ++i)
      if (combo->itemText(i) == name) index = i;
    combo->setCurrentIndex(index);
  }
}

// The length and start come first and the 21 slots after them. StoredCycle must build the same
// keys in the same order, because the two are compared and the sender picks the entries by
// position.
TXmlAttrs TfrmSetWeekly::ShownCycle() const {
  const int len = rbOneWeek->isChecked() ? 7 : rbTwoWeeks->isChecked() ? 14 : 21;
  TXmlAttrs cycle = {{"SCHEDLEN", std::to_string(len)}, {"SCHEDSTART", FormatWireDate(ToDate(dtStart->date()))}};
  for (int slot = 1; slot <= 21; ++slot)
    cycle.emplace_back(std::to_string(slot), SlotList(slot)->currentText().toStdString());
  return cycle;
}

// Uses the same fallbacks as the controls, so that a stored value the dialog cannot show does not
// pass for a difference: a stored length of 28 gives 7 here, just as the one week button does.
TXmlAttrs TfrmSetWeekly::StoredCycle() const {
  TXmlAttrs cycle = {{"SCHEDLEN", std::to_string(ShownLength(stanschedlen))},
                     {"SCHEDSTART", FormatWireDate(ToDate(ProposedStart(standschedstart)))}};
  for (std::size_t slot = 1; slot <= 21; ++slot) cycle.emplace_back(std::to_string(slot), schedarr[slot]);
  return cycle;
}

void TfrmSetWeekly::Frame11CustomAdvGlowButton1Click() {
  // The cycle as it is stored now: a console's change to a day or to the
  // length this operator left alone stays. A read the server refused has
  // said so, and nothing is sent over what it could not tell.
  if (!GetSettings() || !GetStandardSchedule()) return;
  // The reads above renew the stored fields but not loaded_, which still describes the dialog as
  // it opened. A second attempt after an error is therefore measured from the same starting point.
  const TXmlAttrs cycle = OwnChangesOver(loaded_, ShownCycle(), StoredCycle());
  std::string inner = XmlElement("THOBJECT", {{"NAME", "CALENDARSCHEDULER"}}) +
                      XmlElement("THCOMMAND", {{"NAME", "UPDATESTANDARDSCHEDULE"}}) +
                      XmlElement("PARAMETERS", {cycle[0], cycle[1]});
  // Entries 0 and 1 went into PARAMETERS; from 2 on, the key is the slot number and becomes the
  // ID. Slots beyond the chosen length are sent too.
  for (std::size_t i = 2; i < cycle.size(); ++i)
    inner += XmlElement("STANSCHED", {{"ID", cycle[i].first}, {"NAME", cycle[i].second}});
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(XmlElement("THAPPCLIENT", {}, inner)), "CALENDARSCHEDULER",
                            "UPDATESTANDARDSCHEDULE");
  // On an error the dialog stays open with the operator's choices, and the calendar is not
  // refreshed.
  if (reader.IsError()) {
    services.boxes->Warning(this, QString::fromStdString(reader.ErrorText()), frameGeometry().topLeft());
    return;
  }
  RefreshCalendarWindow(main_);
  accept();
}
