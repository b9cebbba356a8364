/*
 * Shows a month of days marked with the schedules the server reports for them, and the bells of
 * the selected day. cal1MonthChange reads a month into calmontharr, hands markers and spoken words
 * to TMarkerCalendar and ends in cal1DayChange, which finds the day's schedule name in that array
 * and loads its bells. loadedMonth_ holds the first of the month that was asked for and is
 * compared with a date before the date's day number indexes the array. Selecting, paging and the
 * one-second timer all lead to these two methods. changing_ mutes the calendar's signals while the
 * code moves the selection itself.
 */
#include "ui/schedules/calscheduler.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QTableView>
#include <QTextCharFormat>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

#include "core/globals.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/calendaraccessible.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedexception.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/schedules/standsched.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/announce.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/placement.h"

namespace {

// The entries for the buttons, lblZone and the menu items are keyed by object name, and
// UpdateStrings looks them up that way. A renamed widget therefore needs its key renamed with it.
const TTextTable kTexts = {
    {"Caption", "Calendar Scheduler"},
    {"strcngzone", "Zone"},
    {"strcngsoundfile", "Sound File"},
    {"strcngtime", "Time"},
    {"strcnsendtext", "Send Text: "},
    {"strcnselecteddate", "Selected Date: "},
    {"strcnallzonescal", "**ALL ZONES**"},
    {"strcnprevmonth", "Previous Month"},
    {"strcnnextmonth", "Next Month"},
    {"lblZone", "Zone:"},
    {"btnSetWeekly", "Set Default Weekly Schedule"},
    {"btnSetException", "Set Exception Schedule"},
    {"btnRemoveException", "Remove Exception Schedule"},
    {"btnRemoveRange", "Remove Exception Schedule Range"},
    {"SetException1", "Set Exception For Date"},
    {"RemoveException1", "Remove Exception For Date"},
    {"SetWeekly1", "Set Default Weekly Schedule..."},
    {"RemoveRange1", "Remove Exception For Date Range..."},
    {"EditSchedule1", "Edit Schedule"},
    {"strcnexceptionday", "exception:"},
    {"strcnnobells", "No Bells"},
    {"strcnexceptionremoved", "Exception removed on"},
    {"strcnnoexception", "No exception on"},
};

// "Edit Schedule" looks for the schedule in the Day Scheduler's list this
// often, this far apart.
constexpr int kEditScheduleTries = 3;
// Three tries have two waits between them, so a name that is not found costs 500 ms in all.
constexpr unsigned long kEditScheduleWaitMs = 250;

// Takes the colour as 0xRRGGBB; the top byte is filled in as fully opaque.
QColor Rgb(unsigned rgb) { return QColor(QRgb(0xFF000000u | rgb)); }

}  // namespace

// An ISO calendar date as Qt holds it. The std::chrono month and day convert to unsigned only when
// asked to, hence the double casts.
QDate ToQDate(TDate d) {
  return QDate(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
               static_cast<int>(static_cast<unsigned>(d.day())));
}

// The way back from ToQDate. An invalid QDate reports 0 for year, month and day, so the result is
// then not a valid date either; callers pass a real date.
TDate ToDate(const QDate& d) {
  return std::chrono::year(d.year()) / std::chrono::month(static_cast<unsigned>(d.month())) /
         std::chrono::day(static_cast<unsigned>(d.day()));
}

// The day-first setting is read on each call, so a label follows a changed setting the next time
// it is written.
QString ShownDate(const QDate& d) { return QString::fromStdString(DisplayDate(ToDate(d), gDayFirstDate.load())); }

// Replaces the whole set. Pointers that MarkerOn gave out before point into the old list and must
// not be kept across this call.
void TMarkerCalendar::SetMarkers(std::vector<TCalendarMarker> markers) {
  markers_ = std::move(markers);
  updateCells();
}

// A plain search, short enough for a month's markers; with two markers on one date the first is
// used.
const TCalendarMarker* TMarkerCalendar::MarkerOn(const QDate& date) const {
  for (const TCalendarMarker& m : markers_)
    if (ToQDate(m.date) == date) return &m;
  return nullptr;
}

TMarkerCalendar::TMarkerCalendar(QWidget* parent) : QCalendarWidget(parent) {
  InstallCalendarAccessible();
  UseCalendarAccessible(*this);
}

// The words of the selected day are compared before the old map is replaced, because afterwards
// there is nothing left to compare with. A date missing from either map counts as having empty
// words, so gaining or losing an entry is a change too.
void TMarkerCalendar::SetDayTexts(std::map<QDate, QString> texts) {
  const QDate current = selectedDate();
  const bool changed = DayText(current) != (texts.count(current) ? texts.at(current) : QString());
  dayTexts_ = std::move(texts);
  if (!changed) return;
  // The focused day's name changed under the operator: said where the focus is.
  auto* view = findChild<QTableView*>();
  if (!view || !view->model()) return;
  // The view's current cell can differ from the selected date, and then no change is announced,
  // since the cell in focus is not the one whose words changed.
  const QModelIndex index = view->currentIndex();
  if (index.isValid() && DateOfCell(index) == current)
    TellNameChanged(view, (index.row() + 1) * (view->model()->columnCount() + 1) + index.column() + 1);
}

QString TMarkerCalendar::DayText(const QDate& date) const {
  const auto found = dayTexts_.find(date);
  return found == dayTexts_.end() ? QString() : found->second;
}

// Gives the date under a point, or an invalid date where there is no cell. The point is first
// moved into the coordinates of the grid's viewport, since indexAt counts from there and not from
// the corner of the whole calendar with its navigation bar.
QDate TMarkerCalendar::DateAt(const QPoint& pos) const {
  const auto* view = findChild<QTableView*>();
  if (!view) return {};
  return DateOfCell(view->indexAt(view->viewport()->mapFrom(this, pos)));
}

// Works the date out from the cell's place and its number, because the cell's display text is the
// day number alone. A header row or column, when shown, sits inside the same model and is skipped
// by firstRow and firstColumn.
QDate TMarkerCalendar::DateOfCell(const QModelIndex& index) const {
  const int firstRow = horizontalHeaderFormat() == NoHorizontalHeader ? 0 : 1;
  const int firstColumn = verticalHeaderFormat() == NoVerticalHeader ? 0 : 1;
  if (!index.isValid() || index.row() < firstRow || index.column() < firstColumn) return {};
  bool number = false;
  const int day = index.data(Qt::DisplayRole).toInt(&number);
  if (!number) return {};
  // The page shows six weeks: days above 14 in its first two weeks belong to
  // the month before, days below 15 in its last two to the month after.
  const int week = index.row() - firstRow;
  // On a page for May, a 28 in the first week is 28 April and a 3 in the sixth week is 3 June. The
  // month's own days never pass 14 in the first two weeks and never fall below 15 in the last two,
  // so the two tests cannot catch them. addMonths also carries the year, from January back to
  // December.
  QDate month(yearShown(), monthShown(), 1);
  if (week <= 1 && day > 14)
    month = month.addMonths(-1);
  else if (week >= 4 && day < 15)
    month = month.addMonths(1);
  return QDate(month.year(), month.month(), day);
}

// Qt draws the cell first, with its number and selection, and the marker goes on top. A day
// without a marker keeps Qt's look.
void TMarkerCalendar::paintCell(QPainter* painter, const QRect& rect, QDate date) const {
  QCalendarWidget::paintCell(painter, rect, date);
  const TCalendarMarker* marker = MarkerOn(date);
  if (!marker) return;
  const TMarkerColours colours = MarkerColours(marker->colour);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Two fifths of the cell, but at least 10 pixels. In a cell 50 high starting at 0 the band is
  // 20, and the strip fills pixels 30 to 47, leaving two free below it.
  const int band = std::max(10, rect.height() * 2 / 5);
  const QRect strip(rect.left() + 2, rect.bottom() - band + 1, rect.width() - 4, band - 2);
  painter->setPen(Qt::NoPen);
  painter->setBrush(Rgb(colours.marker));
  if (marker->triangle) {
    // An exception: a triangle in the top-right corner and the strip.
    const int s = std::max(8, rect.height() / 3);
    // The right angle lies in the cell's top-right corner, with both legs about a third of the
    // cell's height; a cell 50 high gives 16, and a low cell no less than 8.
    QPainterPath corner;
    corner.moveTo(rect.right() - s, rect.top() + 1);
    corner.lineTo(rect.right() - 1, rect.top() + 1);
    corner.lineTo(rect.right() - 1, rect.top() + s);
    corner.closeSubpath();
    painter->drawPath(corner);
  }
  painter->drawRoundedRect(strip, 2, 2);
  QFont f = painter->font();
  // Three quarters of the cell's font, never under 6 points. A font sized in pixels reports -1
  // here and so gets 6 as well.
  f.setPointSizeF(std::max(6.0, f.pointSizeF() * 0.75));
  painter->setFont(f);
  // The shapes were drawn without a pen, which would leave the text invisible, so one is set
  // before drawing it.
  painter->setPen(Rgb(colours.text));
  painter->drawText(strip.adjusted(2, 0, -2, 0), Qt::AlignCenter,
                    painter->fontMetrics().elidedText(QString::fromStdString(marker->hint), Qt::ElideRight, strip.width() - 4));
  // Pairs with the save above: the same painter goes on to other cells, which must not inherit
  // this font, pen and brush.
  painter->restore();
}

// Builds the widgets, connects them, then loads zones and the current month. The window deletes
// itself when closed, so it has to be created with new.
TfrmCalScheduler::TfrmCalScheduler(TfrmMain& main) : main_(main), texts_("frmCalScheduler", kTexts) {
  setObjectName(QStringLiteral("frmCalScheduler"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* outer = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  cal1 = new TMarkerCalendar(this);
  cal1->setObjectName(QStringLiteral("cal1"));
  cal1->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  cal1->setGridVisible(true);
  cal1->setMinimumSize(420, 300);
  QTextCharFormat weekend;
  weekend.setForeground(Qt::red);
  cal1->setWeekdayTextFormat(Qt::Saturday, weekend);
  cal1->setWeekdayTextFormat(Qt::Sunday, weekend);
  left->addWidget(cal1, 3);
  lblSelectedDate = new QLabel(this);
  lblSelectedDate->setObjectName(QStringLiteral("lblSelectedDate"));
  QFont bold = lblSelectedDate->font();
  bold.setBold(true);
  lblSelectedDate->setFont(bold);
  left->addWidget(lblSelectedDate);
  auto* zoneRow = new QHBoxLayout;
  lblZone = new QLabel(this);
  lblZone->setObjectName(QStringLiteral("lblZone"));
  cbZone = new QComboBox(this);
  cbZone->setObjectName(QStringLiteral("cbZone"));
  cbZone->setMinimumContentsLength(20);
  zoneRow->addWidget(lblZone);
  zoneRow->addWidget(cbZone, 1);
  left->addLayout(zoneRow);
  ScheduleGrid = new TGrid(0, 2, this);
  ScheduleGrid->setObjectName(QStringLiteral("ScheduleGrid"));
  ScheduleGrid->verticalHeader()->hide();
  ScheduleGrid->verticalHeader()->setDefaultSectionSize(ScheduleGrid->fontMetrics().height() + 8);
  ScheduleGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ScheduleGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ScheduleGrid->horizontalHeader()->setStretchLastSection(true);
  ScheduleGrid->setColumnWidth(0, 100);
  ScheduleGrid->setAlternatingRowColors(true);
  left->addWidget(ScheduleGrid, 2);
  outer->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  // The object name doubles as the key of the caption, which UpdateStrings fills in later; the
  // button is empty until then.
  auto button = [&](const char* name) {
    auto* b = new QPushButton(this);
    b->setObjectName(QLatin1String(name));
    right->addWidget(b);
    return b;
  };
  btnSetWeekly = button("btnSetWeekly");
  btnSetException = button("btnSetException");
  btnRemoveException = button("btnRemoveException");
  btnRemoveRange = button("btnRemoveRange");
  right->addStretch(1);
  outer->addLayout(right);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  auto item = [&](const char* name, void (TfrmCalScheduler::*handler)()) {
    QAction* a = PopupMenu1->addAction(QString());
    a->setObjectName(QLatin1String(name));
    connect(a, &QAction::triggered, this, handler);
    return a;
  };
  item("SetException1", &TfrmCalScheduler::SetExceptionClick);
  item("RemoveException1", &TfrmCalScheduler::RemoveExceptionClick);
  item("SetWeekly1", &TfrmCalScheduler::SetWeeklyClick);
  item("RemoveRange1", &TfrmCalScheduler::RemoveRangeClick);
  EditSchedule1 = item("EditSchedule1", &TfrmCalScheduler::EditScheduleClick);
  cal1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(cal1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // As on desktop calendars, the menu is about the day under the pointer:
    // it becomes the selected day first. From the keyboard the point is the
    // selected day's own cell.
    const QDate clicked = cal1->DateAt(at);
    // Moving the selection runs selectionChanged at once, so that day's schedule is loaded and
    // EditSchedule1 is switched on or off for it before the menu opens.
    if (clicked.isValid() && clicked != cal1->selectedDate()) cal1->setSelectedDate(clicked);
    PopupMenu1->popup(cal1->mapToGlobal(at));
  });

  connect(btnSetWeekly, &QPushButton::clicked, this, &TfrmCalScheduler::SetWeeklyClick);
  connect(btnSetException, &QPushButton::clicked, this, &TfrmCalScheduler::SetExceptionClick);
  connect(btnRemoveException, &QPushButton::clicked, this, &TfrmCalScheduler::RemoveExceptionClick);
  connect(btnRemoveRange, &QPushButton::clicked, this, &TfrmCalScheduler::RemoveRangeClick);
  // activated comes only from the operator's own choice, so refilling the box in LoadZoneList does
  // not ask the server for bells.
  connect(cbZone, &QComboBox::activated, this, [this](int) { cal1DayChange(); });
  // A day in another month needs that month read first. cal1MonthChange ends in cal1DayChange, so
  // the label and the bells are renewed on either path.
  connect(cal1, &QCalendarWidget::selectionChanged, this, [this] {
    if (changing_) return;
    const QDate d = cal1->selectedDate();
    if (d.year() != loadedMonth_.year() || d.month() != loadedMonth_.month())
      cal1MonthChange(d);
    else
      cal1DayChange();
  });
  // When the page turned because the selection moved there, both already agree and nothing is left
  // to do. Otherwise the day number is kept where the new month has it: from 31 January to a
  // February of 29 days it becomes the 29th. Setting the date raises selectionChanged, which reads
  // the month.
  connect(cal1, &QCalendarWidget::currentPageChanged, this, [this](int year, int month) {
    if (changing_) return;
    const QDate d = cal1->selectedDate();
    if (d.year() == year && d.month() == month) return;
    // Paging moves the selection along, so the day shown belongs to the month shown.
    const QDate first(year, month, 1);
    cal1->setSelectedDate(QDate(year, month, std::min(d.day(), first.daysInMonth())));
  });

  // loadedMonth_ is still null here, so this first call only sets captions and asks the server for
  // nothing.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmCalScheduler::UpdateStrings);
  BuddyCaptions(*this);
  const bool zones = gZonesVisible.load();
  lblZone->setVisible(zones);
  cbZone->setVisible(zones);

  LoadZoneList(QString());
  // Set before the timer starts, as the first tick compares the current date with it.
  lastcaltime = GetClock()->Now();
  // The month is read by the explicit call below and not through the signal. Today is usually
  // selected already, and Qt then sends no signal; if it did send one, the month would be read
  // twice.
  changing_ = true;
  cal1->setSelectedDate(Today());
  changing_ = false;
  cal1MonthChange(Today());
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TfrmCalScheduler::Timer1Timer);
  Timer1->start();
  resize(760, 560);
}

// Runs once from the constructor and again on each change of language.
void TfrmCalScheduler::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  // The month's days are a table inside the calendar, which is heard as a
  // table too; its month arrows show no text of their own.
  cal1->setAccessibleName(windowTitle());
  if (auto* days = cal1->findChild<QTableView*>()) days->setAccessibleName(windowTitle());
  // These are the names Qt gives its own two arrow buttons. Where a name is not found, that arrow
  // is passed over.
  const struct {
    const char* arrow;
    const char* text;
  } arrows[] = {{"qt_calendar_prevmonth", "strcnprevmonth"}, {"qt_calendar_nextmonth", "strcnnextmonth"}};
  for (const auto& a : arrows)
    if (auto* arrow = cal1->findChild<QWidget*>(QLatin1String(a.arrow))) arrow->setAccessibleName(Text(a.text));
  lblZone->setText(Text("lblZone"));
  // The calendar's own buttons are tool buttons, so this finds only the buttons made in the
  // constructor, whose names are keys.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setText(Text(b->objectName().toStdString()));
  for (QAction* a : PopupMenu1->actions()) a->setText(Text(a->objectName().toStdString()));
  ScheduleGrid->setHorizontalHeaderLabels({Text("strcngtime"), Text("strcngzone")});
  int width = 0;
  // Measured only after the new captions are set. The widths share one value, the widest plus 10,
  // so the column stays even in each language.
  for (QPushButton* b : findChildren<QPushButton*>()) width = std::max(width, GetButtonWidth(*b) + 10);
  for (QPushButton* b : findChildren<QPushButton*>()) b->setFixedWidth(width);
  // With a month on show, its spoken words and the date label hold translated text and are written
  // again.
  if (!loadedMonth_.isNull()) {
    ShowDayTexts();
    cal1DayChange();
  }
}

// Taken from the program's clock and not from Qt, so that it agrees with lastcaltime, which
// Timer1Timer compares it with.
QDate TfrmCalScheduler::Today() const { return ToQDate(LocalDateTime(GetClock()->Now()).date); }

// Refills the zone box, whose first entry stands for all zones. A given zonename is chosen, or all
// zones if it is not there; an empty one keeps the previous position. A refused or foreign reply
// returns before anything is cleared, so the old entries stay.
void TfrmCalScheduler::LoadZoneList(const QString& zonename) {
  TUiServices& services = main_.Services();
  const TReplyReader reader(services.sender->Send(BuildRequest("ZONEMANAGER", "LISTZONES", std::nullopt)), "ZONEMANAGER",
                            "LISTZONES");
  if (!reader.Matches() || reader.IsError()) return;
  // Read before clear, which resets the index to -1.
  const int before = cbZone->currentIndex();
  cbZone->clear();
  cbZone->addItem(Text("strcnallzones"));
  if (const auto list = ReadIdNameList(reader)) {
    for (const auto& [id, name] : *list) cbZone->addItem(QString::fromStdString(name));
  } else {
    services.boxes->Warning(this, Text("strcnwzonecount"), main_.frameGeometry().topLeft());
  }
  int index = 0;
  if (!zonename.isEmpty())
    index = std::max(0, cbZone->findText(zonename, Qt::MatchExactly | Qt::MatchCaseSensitive));
  else if (before >= 0 && before < cbZone->count())
    index = before;
  cbZone->setCurrentIndex(index);
}

void TfrmCalScheduler::cal1MonthChange(const QDate& date) {
  const QDate first(date.year(), date.month(), 1);
  const std::string reply = main_.Services().sender->Send(
      BuildRequest("CALENDARSCHEDULER", "GETCURRENTMONTH", TXmlAttrs{{"DATE", FormatWireDate(ToDate(first))}}));
  const TReplyReader reader(reply, "CALENDARSCHEDULER", "GETCURRENTMONTH");
  if (const auto days = ReadCalendarMonth(reader)) calmontharr = *days;
  // Set before the calls below, because ShowDayTexts turns array places into dates with it and
  // cal1DayChange checks the selected date against it.
  loadedMonth_ = first;
  cal1->SetMarkers(CalendarMarkers(ToDate(first), calmontharr));
  ShowDayTexts();
  cal1DayChange();
}

// Entry 0 of calmontharr is the first of the month: for March, entry 4 becomes 5 March. An
// exception reads "exception: " and its schedule, or "No Bells" without one. An ordinary day
// without a schedule gets no entry, and so no words.
void TfrmCalScheduler::ShowDayTexts() {
  std::map<QDate, QString> texts;
  if (!loadedMonth_.isNull()) {
    for (int day = 1; day <= loadedMonth_.daysInMonth() && static_cast<std::size_t>(day) <= calmontharr.size(); ++day) {
      const TCalendarMonthDay& d = calmontharr[static_cast<std::size_t>(day - 1)];
      const QString name = QString::fromStdString(d.schedname);
      // An exception to no schedule is a day without bells.
      if (d.isexception)
        texts[loadedMonth_.addDays(day - 1)] =
            Text("strcnexceptionday") + QLatin1Char(' ') + (name.isEmpty() ? Text("strcnnobells") : name);
      else if (!name.isEmpty())
        texts[loadedMonth_.addDays(day - 1)] = name;
    }
  }
  cal1->SetDayTexts(std::move(texts));
}

// The stored caption ends in a space in the default text; it is trimmed and one space added, so a
// translation with or without it looks the same.
void TfrmCalScheduler::cal1DayChange() {
  const QDate d = cal1->selectedDate();
  lblSelectedDate->setText(Text("strcnselecteddate").trimmed() + QLatin1Char(' ') + ShownDate(d));
  // The grid holds that date's bells.
  NameAfter(*ScheduleGrid, *lblSelectedDate);
  QString schedname;
  if (d.year() == loadedMonth_.year() && d.month() == loadedMonth_.month() && d.day() >= 1 &&
      static_cast<std::size_t>(d.day()) <= calmontharr.size())
    schedname = QString::fromStdString(calmontharr[static_cast<std::size_t>(d.day() - 1)].schedname);
  if (!schedname.isEmpty()) {
    CalLoadScheduleGrid(schedname);
    EditSchedule1->setEnabled(true);
  } else {
    // No schedule on this day, or a date outside the month read: the bells are emptied without
    // asking the server, and there is nothing for "Edit Schedule" to open.
    scheduleitemlist.clear();
    ScheduleGrid->setRowCount(0);
    EditSchedule1->setEnabled(false);
  }
}

void TfrmCalScheduler::CalLoadScheduleGrid(const QString& schedulename) {
  // Entry 0 means all zones, and -1 means nothing chosen; both go to the server as an empty zone
  // name.
  const std::string zone = cbZone->currentIndex() <= 0 ? std::string() : cbZone->currentText().toStdString();
  TUiServices& services = main_.Services();
  const TReplyReader reader(
      services.sender->Send(BuildRequest("DAYSCHEDULER", "GETDAYSCHEDULEWITHZONE",
                                         TXmlAttrs{{"DAYSCHEDULENAME", schedulename.toStdString()}, {"ZONENAME", zone}})),
      "DAYSCHEDULER", "GETDAYSCHEDULEWITHZONE");
  if (reader.Matches() && !reader.IsError()) {
    if (!reader.Count()) {
      services.boxes->Warning(this, Text("strcnwscheduleitemcount"), main_.frameGeometry().topLeft());
      scheduleitemlist.clear();
    } else {
      scheduleitemlist.clear();
      for (const TXmlElementView& e : reader.Items()) {
        TScheduleItemRecord r;
        r.scheduleitemdid = e.Attr(0);
        r.scheduletime = e.Attr(1);
        r.zonename = e.Attr(2);
        // A bell with a ninth attribute that is not empty is a text message and gets the "Send
        // Text" prefix in place of its sound file. The count is checked first, as an item may
        // carry fewer attributes.
        r.soundfile = e.AttrCount() > 8 && !e.Attr(8).empty() ? Text("strcnsendtext").toStdString() + e.Attr(8) : e.Attr(3);
        r.sequencename = e.Attr(4);
        scheduleitemlist.push_back(std::move(r));
      }
    }
  }
  ScheduleGrid->setRowCount(0);
  for (const TScheduleItemRecord& r : scheduleitemlist) {
    // The zone is tested here as well as sent in the request, so the grid shows the chosen zone's
    // bells whatever the reply holds.
    if (!zone.empty() && r.zonename != zone) continue;
    const int row = ScheduleGrid->rowCount();
    ScheduleGrid->insertRow(row);
    // Cuts trailing spaces: "08:00  " has its last other character at 4, so 5 characters stay.
    // With nothing but spaces the search gives npos, which plus 1 wraps to 0 and leaves an empty
    // text.
    const std::string time = r.scheduletime.substr(0, r.scheduletime.find_last_not_of(' ') + 1);
    ScheduleGrid->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(time)));
    ScheduleGrid->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(r.zonename)));
  }
}

// Despite its name it stays on the selected date and reads that date's month again; the Day
// Scheduler calls it after its own changes.
void TfrmCalScheduler::RefreshToToday() {
  cal1MonthChange(cal1->selectedDate());
  cal1->update();
}

// Moves the selection on at midnight, but only for an operator who was on the day that just ended.
// With 4 March selected, the first tick on 5 March finds a distance of 1 and a date that differs
// from the last tick's, and selects the 5th. Someone who picks yesterday later in the day is left
// there, since the date has not changed between ticks.
void TfrmCalScheduler::Timer1Timer() {
  // Stopped for the length of the tick, so no second one arrives while the month is being read.
  Timer1->stop();
  const QDate today = Today();
  const QDate lastDay = ToQDate(LocalDateTime(lastcaltime).date);
  if (cal1->selectedDate().daysTo(today) == 1 && today != lastDay) {
    changing_ = true;
    cal1->setSelectedDate(today);
    changing_ = false;
    cal1MonthChange(today);
  }
  lastcaltime = GetClock()->Now();
  Timer1->start();
}

void TfrmCalScheduler::SetWeeklyClick() {
  TfrmSetWeekly dialog(main_);
  main_.Services().dialogs->Exec(dialog);
}

void TfrmCalScheduler::SetExceptionClick() {
  TfrmSetException dialog(main_);
  // Set before the dialog opens, so that it starts from the day selected here.
  dialog.exceptiondate = cal1->selectedDate();
  main_.Services().dialogs->Exec(dialog);
}

// Removes the exception on the selected date. A refusal is shown in the server's words and leaves
// the calendar as it was.
void TfrmCalScheduler::RemoveExceptionClick() {
  const std::string reply = main_.Services().sender->Send(BuildRequest(
      "CALENDARSCHEDULER", "REMOVEEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", FormatWireDate(ToDate(cal1->selectedDate()))}}));
  const TReplyReader reader(reply, "CALENDARSCHEDULER", "REMOVEEXCEPTION");
  if (reader.IsError()) {
    main_.Services().boxes->Warning(this, QString::fromStdString(reader.ErrorText()), ScreenFrame(*this).topLeft());
    return;
  }
  // The removal is silent on the calendar when the day had none: the
  // operator is told which it was.
  const QDate d = cal1->selectedDate();
  // Has to be read before cal1MonthChange, which overwrites calmontharr with the month as it is
  // after the removal.
  const bool had = d.year() == loadedMonth_.year() && d.month() == loadedMonth_.month() &&
                   calmontharr[static_cast<std::size_t>(d.day() - 1)].isexception;
  cal1MonthChange(d);
  main_.ShowResult(Text(had ? "strcnexceptionremoved" : "strcnnoexception") + QLatin1Char(' ') + ShownDate(d));
}

void TfrmCalScheduler::RemoveRangeClick() {
  TfrmRemoveException dialog(main_);
  dialog.exceptiondate = cal1->selectedDate();
  main_.Services().dialogs->Exec(dialog);
}

void TfrmCalScheduler::EditScheduleClick() {
  const QDate d = cal1->selectedDate();
  lblSelectedDate->setText(Text("strcnselecteddate").trimmed() + QLatin1Char(' ') +
                           QString::fromStdString(FormatWireDate(ToDate(d))));
  // calmontharr describes the loaded month only, so a date outside it has no schedule name to
  // open.
  if (d.year() != loadedMonth_.year() || d.month() != loadedMonth_.month()) return;
  const QString name = QString::fromStdString(calmontharr[static_cast<std::size_t>(d.day() - 1)].schedname);
  TfrmDaySchedule* day = OpenDayScheduleWindow(main_);
  if (!day) return;
  for (int attempt = 0; attempt < kEditScheduleTries; ++attempt) {
    if (attempt > 0) QThread::msleep(kEditScheduleWaitMs);
    if (day->SelectSchedule(name)) return;
  }
}
