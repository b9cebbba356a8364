// The schedule windows over the real server and database: the Day
// Scheduler, the bell editor and its interval tab, the calendar, and the
// weekly, exception and name dialogs.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/main/options.h"
#include "ui/schedules/adddayschedule.h"
#include "ui/schedules/schedexception.h"
#include "ui/schedules/standsched.h"
#include "ui/scheduletestutil.h"
#include "ui/services/desktopservices.h"

namespace {

// Drives the schedule windows against a seeded server and checks three things side by side: what
// the window shows, what request was sent, and what the database then holds. StartPlain comes
// first in a test and DayOn or Cal then opens a window. Dialogs are handled by a callback in
// dialogs_.answer that must be set before the click that opens them, and dialogs_.stillOpen tells
// afterwards whether the dialog had closed itself. spy_ and boxes_ gather requests and message
// boxes across steps, so tests clear the first and compare counts of the second around a step.
class Schedules : public TScheduleTest {
 protected:
  // Settings are written before the server and windows start. The clock is then put in 12-hour
  // form, which the times in the tables below rely on; a test of the 24-hour form switches it
  // afterwards. A fatal failure in here ends this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void StartPlain(const std::string& settings = {}) {
    if (!settings.empty()) Settings(settings);
    StartSeeded();
    gSettings.SetClock24(false);
  }
  // The Day Scheduler on one schedule.
  TfrmDaySchedule& DayOn(const char* schedule) {
    // The check is an EXPECT because ASSERT needs a function returning void. If the schedule is
    // not found, the test goes on with whatever the window shows, and later row checks are likely
    // to fail as well.
    TfrmDaySchedule& day = Day();
    EXPECT_TRUE(day.SelectSchedule(QLatin1String(schedule)));
    return day;
  }
  // Finds a bell by the text in the grid, so the time must be written in the clock form in use:
  // "02:30:00 PM" or "14:30:00". Time and zone are matched together because two zones may ring at
  // the same time. The result is -1 when no row matches, so callers test it before using it as a
  // row.
  int RowOf(TfrmDaySchedule& day, const QString& time, const QString& zone) {
    for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r)
      if (day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text() == time &&
          day.ScheduleGrid->item(r, TfrmDaySchedule::colZone)->text() == zone)
        return r;
    return -1;
  }
  // Picks a zone on the first or the interval tab and then rebuilds that tab's event types, which
  // depend on the zone. A name that is not listed makes findText return -1, which leaves the combo
  // box with no selection.
  static void ChooseZone(TfrmAddBell& bell, const QString& zone, bool interval = false) {
    QComboBox* combo = interval ? bell.cbZone2 : bell.cbZone;
    combo->setCurrentIndex(combo->findText(zone));
    bell.UpdateSoundTypeList(interval);
  }
  // The text of the newest box, or an empty string before the first one. An old text stays here
  // when a step shows no box, so a test that must tell the two apart compares boxes_.shown.size()
  // before and after.
  std::string LastBox() const { return boxes_.shown.empty() ? std::string() : boxes_.shown.back().text.toStdString(); }
};

// Replies of the real server, some replaced by scripted ones.
class TScriptedSender final : public TCommandSender {
 public:
  // Keeps a reference to the next sender, not a copy, so that sender must outlive this one.
  explicit TScriptedSender(TCommandSender& next) : next_(next) {}
  std::map<std::string, std::string> replies;  // command -> reply
  // Counts scripted replies alone; requests passed on to next_ leave it unchanged. That makes it a
  // count of tries when one command is scripted.
  int asked = 0;
  // The command name in the request decides: a command found in replies gets its text back at
  // once, and any other goes on to next_. A scripted command therefore does not reach the server,
  // nor the spy when the spy is next_.
  std::string Send(const std::string& request) override {
    const TRequestReader r(request);
    const auto it = replies.find(r.CommandName());
    if (it == replies.end()) return next_.Send(request);
    ++asked;
    return it->second;
  }

 private:
  TCommandSender& next_;
};

// A word of a PDF with its box in points from the page's top-left, as
// pdftotext finds it.
struct TPdfWord {
  // Counted from 0, in the order the pages come in the output.
  int page;
  QRectF box;
  QString text;
};

// Runs pdftotext with its output sent to standard output and picks the page tags and words out of
// the text in one pass. If the tool cannot be run, the wait fails, the output is empty and so is
// the result, which is why the caller checks for an empty list before using back().
std::vector<TPdfWord> PdfWords(const QString& file) {
  QProcess text;
  text.start(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), file, QStringLiteral("-")});
  EXPECT_TRUE(text.waitForFinished(60000));
  const QString out = QString::fromUtf8(text.readAllStandardOutput());
  static const QRegularExpression kItem(QStringLiteral(
      "<page |<word xMin=\"([-0-9.]+)\" yMin=\"([-0-9.]+)\" xMax=\"([-0-9.]+)\" yMax=\"([-0-9.]+)\">([^<]*)</word>"));
  std::vector<TPdfWord> words;
  // The first page tag raises this to 0 before the first word is read, so words carry a zero-based
  // page.
  int page = -1;
  for (auto it = kItem.globalMatch(out); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    // The pattern has two alternatives, and the page one has no captures. It has to be told apart
    // here before captures 1 to 5 are read as a word.
    if (m.captured(0).startsWith(QStringLiteral("<page"))) {
      ++page;
      continue;
    }
    QString word = m.captured(5);
    word.replace(QStringLiteral("&lt;"), QStringLiteral("<")).replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // The ampersand is decoded last. Otherwise a word printed as "&lt;", which arrives as
    // "&amp;lt;", would first become "&lt;" and then wrongly "<".
    word.replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    words.push_back({page, QRectF(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                                  QPointF(m.captured(3).toDouble(), m.captured(4).toDouble())),
                     word});
  }
  return words;
}

}  // namespace

// Compares the grid with a table of the seeded bells, then uses the same window to check the zone
// filter and which buttons the selection enables. The row count is compared first; together with a
// lookup of each table row this also shows that the grid has no extra bells.
TEST_F(Schedules, DaySchedulerShowsEachStoredBellAndItsCode) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule& day = DayOn("Regular Day");
  // shown is the text the operator reads and code the command kept beside it. In a Barix duration
  // code the last number is in tenths of a second: barix-duration-2-55 reads as relay 2 for 5.5
  // seconds, and barix-duration-2-5 as .5 seconds. Bells that play a sound or a sequence have an
  // empty code.
  const struct {
    const char* time;
    const char* zone;
    const char* shown;
    const char* code;
  } kRows[] = {
      {"08:00:00 AM", "Hall", "/opt/tolvex/sounds/bell.wav", ""},
      {"08:05:00 AM", "Hall", "Morning Chimes", ""},  // a sequence beside a file
      {"09:00:00 AM", "Hall", "Close Relay 2", "barix-closerelay-2"},
      {"09:10:00 AM", "Hall", "Open Relay 2", "barix-openrelay-2"},
      {"09:20:00 AM", "Hall", "Close Relay 2 for 5.5 seconds", "barix-duration-2-55"},
      {"09:30:00 AM", "Hall", "Close Relay 2 for .5 seconds", "barix-duration-2-5"},
      {"09:40:00 AM", "Hall", "getio,3", "barix-custom"},
      {"10:00:00 AM", "USB Relay 1", "Close Relay", "usbrelay-closerelay"},
      {"10:10:00 AM", "USB Relay 1", "Open Relay", "usbrelay-openrelay"},
      {"10:20:00 AM", "USB Relay 1", "Close relay for 30 seconds", "usbrelay-duration-30"},
      {"10:30:00 AM", "USB Relay", "-1", ""},  // nine characters: no relay zone
      {"11:00:00 AM", "Gym", "/opt/tolvex/sounds/random", ""},
      {"02:30:00 PM", "Gym", "/opt/tolvex/sounds/end.wav", ""},
  };
  EXPECT_EQ(day.ScheduleGrid->rowCount(), int(std::size(kRows)));
  for (const auto& c : kRows) {
    const int row = RowOf(day, QLatin1String(c.time), QLatin1String(c.zone));
    ASSERT_GE(row, 0) << c.time << " " << c.zone;
    EXPECT_EQ(day.ScheduleGrid->item(row, TfrmDaySchedule::colDisplay)->text().toStdString(), c.shown) << c.time;
    EXPECT_EQ(day.ScheduleGrid->item(row, TfrmDaySchedule::colCommand)->text().toStdString(), c.code) << c.time;
  }
  for (int c = TfrmDaySchedule::colSoundFile; c < TfrmDaySchedule::kColumnCount; ++c)
    EXPECT_TRUE(day.ScheduleGrid->isColumnHidden(c)) << c;

  // A zone filter: only its bells, without a new request.
  spy_.Clear();
  day.cbZone->setCurrentIndex(day.cbZone->findText(QStringLiteral("USB Relay 1")));
  day.cbZoneChange();
  // The bells at 10:00, 10:10 and 10:20. The one at 10:30 belongs to the zone "USB Relay", so a
  // filter that matched by the start of the name would get this wrong.
  EXPECT_EQ(day.ScheduleGrid->rowCount(), 3);
  for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r)
    EXPECT_EQ(day.ScheduleGrid->item(r, TfrmDaySchedule::colZone)->text(), QStringLiteral("USB Relay 1"));
  EXPECT_TRUE(spy_.Requests().empty());
  // Two rows selected: one bell can be edited at a time.
  day.ScheduleGrid->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 2), true);
  EXPECT_FALSE(day.btnEdit->isEnabled());
  day.ScheduleGrid->selectRow(2);
  EXPECT_TRUE(day.btnEdit->isEnabled());
  // On a real zone both copy dialogs can be opened.
  EXPECT_TRUE(day.btnCopyZone->isEnabled());
  EXPECT_TRUE(day.Button2->isEnabled());
}

// Removes three bells at once under each clock and follows them from the question through the
// requests to the database. The second pass works on what the first one left, so the expected
// counts are taken afresh in each pass. The last part checks that a question not answered with OK
// sends nothing.
TEST_F(Schedules, ThreeSelectedBellsGoAfterOneQuestionInEitherClock) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  for (const bool clock24 : {false, true}) {
    SCOPED_TRACE(clock24 ? "24-hour" : "12-hour");
    gSettings.SetClock24(clock24);
    TfrmDaySchedule& day = DayOn("Regular Day");
    // Read inside the loop because the previous pass has already removed three bells from the same
    // schedule.
    const int before = Bells("scheduleid=0");
    std::vector<std::string> times;
    std::string named;  // the bells as the question names them
    for (int r = 2; r <= 4; ++r) {
      times.push_back(day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text().toStdString());
      // Builds the list as the question words it, time and zone parted by a space and bells by a
      // comma: "09:00:00 AM Hall, 09:10:00 AM Hall" and so on. It is collected before the click,
      // since the rows are gone afterwards.
      named += (named.empty() ? "" : ", ") + times.back() + " " +
               day.ScheduleGrid->item(r, TfrmDaySchedule::colZone)->text().toStdString();
    }
    // "14:30:00" has 8 characters and "02:30:00 PM" has 11, so the length proves that the grid was
    // filled in the clock form of this pass.
    EXPECT_EQ(times[0].size(), clock24 ? 8u : 11u) << times[0];
    day.ScheduleGrid->clearSelection();
    day.ScheduleGrid->setRangeSelected(QTableWidgetSelectionRange(2, 0, 4, 2), true);
    spy_.Clear();
    const std::size_t boxes = boxes_.shown.size();
    boxes_.Answer(mbOK);
    day.btnRemoveClick();
    ASSERT_EQ(boxes_.shown.size(), boxes + 1);
    EXPECT_EQ(LastBox(), "Are you sure you would like to remove these 3 bells: " + named + "?");
    const auto deletes = spy_.Sent("DAYSCHEDULER", "DELETEBELL");
    ASSERT_EQ(deletes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Names(deletes[i]), (std::vector<std::string>{"DAYSCHEDULENAME", "SCHEDULETIME", "ZONENAME"}));
      // A delete carries the time as the grid shows it, in 24-hour form under that clock. An edit
      // differs: it sends the 12-hour form whichever clock is set.
      EXPECT_EQ(Value(deletes[i], "SCHEDULETIME"), times[i]);
      EXPECT_EQ(Value(deletes[i], "DAYSCHEDULENAME"), "Regular Day");
    }
    EXPECT_EQ(Bells("scheduleid=0"), before - 3);
    // One reload after the whole batch, not one per deleted bell.
    EXPECT_EQ(spy_.Sent("DAYSCHEDULER", "GETDAYSCHEDULE").size(), 1u);
    EXPECT_EQ(day.ScheduleGrid->rowCount(), before - 3);
  }
  // Cancel deletes nothing.
  TfrmDaySchedule& day = Day();
  day.ScheduleGrid->selectRow(0);
  spy_.Clear();
  // No OK has been lined up for this question, unlike in the loop. With a single row the wording
  // changes too: it names the bell without a count.
  day.btnRemoveClick();
  EXPECT_EQ(LastBox(), "Are you sure you would like to remove the bell " +
                           day.ScheduleGrid->item(0, TfrmDaySchedule::colTime)->text().toStdString() + " Hall?");
  EXPECT_TRUE(spy_.Sent("DAYSCHEDULER", "DELETEBELL").empty());
}

// Clicks BitBtn1 twice in one dialog without touching the fields. The first click must store the
// bell and leave the dialog open; the second sends the same time and zone again and must meet the
// server's refusal. The state between the clicks is kept in a local, because stillOpen tells only
// about the end.
TEST_F(Schedules, AddAndContinueStoresTheBellAndStaysOpenThenMeetsTheTakenTime) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule& day = DayOn("Early Release");
  bool open = false;
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    ChooseZone(bell, QStringLiteral("Hall"));
    bell.dttime->setTime(QTime(13, 15, 0));
    bell.tab1.teSoundFile->setText(QStringLiteral("ding.wav"));
    bell.BitBtn1->click();
    open = bell.isVisible();
    bell.BitBtn1->click();
  };
  day.btnAddClick();
  EXPECT_TRUE(open);
  EXPECT_TRUE(dialogs_.stillOpen);
  // The bare file name typed in the dialog is stored with the sounds folder in front of it.
  EXPECT_EQ(SqlValue("select soundfile from scheduleitem where scheduleid=3 and scheduletime='13:15:00'"),
            gAppDir() + "sounds/ding.wav");
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // server's own wording after the number free.
  EXPECT_EQ(LastBox().rfind("Error: -1206 - ", 0), 0u) << LastBox();
  // The refused second click must not have added a row, so the count includes the new bell once.
  EXPECT_EQ(Bells("scheduleid=3"), 3);
  // The Day Scheduler shows the new bell.
  EXPECT_GE(RowOf(day, QStringLiteral("01:15:00 PM"), QStringLiteral("Hall")), 0);
}

// Runs the bell editor once per table row, each with its own way of filling the page, and expects
// either one warning with nothing sent or one request with the listed values. The last part sends
// a sequence bell and checks the names of the request's fields in order.
TEST_F(Schedules, BellEditorChecksEachPageOrSendsItsValues) {
  ASSERT_NO_FATAL_FAILURE(StartPlain("EnableBarix=1\n"));
  TfrmDaySchedule& day = DayOn("Assembly");
  struct TCase {
    const char* name;
    std::function<void(TfrmAddBell&)> fill;
    const char* warning;    // "" when sent
    const char* soundfile;  // sent values
    const char* playsecs;
  };
  // Returns a function that fills the Barix page. Relay numbers start at 1 and list positions at
  // 0, so relay 50 is index 49. The duration is typed in seconds and sent in tenths: 300 becomes
  // setio,50,3000.
  auto barix = [](const char* duration, int relay) {
    return [=](TfrmAddBell& b) {
      b.SelectType(b.tab1, TBellEventType::BarixCommand);
      b.tab1.cbBarixCommand->setCurrentIndex(0);
      b.tab1.cbRelayNumber->setCurrentIndex(relay - 1);
      b.tab1.teDuration->setText(QLatin1String(duration));
    };
  };
  auto stopAfter = [](const char* secs) {
    return [=](TfrmAddBell& b) {
      b.tab1.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/a.wav"));
      b.tab1.rbStopAfter->setChecked(true);
      b.tab1.teSoundSecs->setText(QLatin1String(secs));
    };
  };
  // Takes a pointer to a member, so one helper can check any radio button of the page. It moves
  // the bell to a relay zone first, since the relay page belongs to such a zone. There the sound
  // file field carries the choice: the seconds for a duration, -1 for closed and -2 for open.
  auto relay = [](QRadioButton* TBellEventPages::*choice, const char* secs) {
    return [=](TfrmAddBell& b) {
      ChooseZone(b, QStringLiteral("USB Relay 1"));
      (b.tab1.*choice)->setChecked(true);
      b.tab1.teRelayDuration->setText(QLatin1String(secs));
    };
  };
  const char* kRange = "Duration should be between 1 and 300 seconds";
  const char* kSecs = "Please enter a number between 3 and 6000 for the number of seconds to limit sound file.";
  // The limits are tried on both sides: 300 and 301 for a Barix duration, 3 and 2 as well as 6000
  // and 6001 for the sound limit, 3600 and 3601 for a USB relay. A bell without a sound limit
  // sends -1 as its play seconds.
  const TCase kCases[] = {
      {"barix 300 on relay 50", barix("300", 50), "", "BARIXCOMMAND:setio,50,3000", "-1"},
      {"barix 301", barix("301", 1), kRange, "", ""},
      {"barix 0", barix("0", 1), kRange, "", ""},
      {"barix empty", barix("", 1), "Please enter a duration", "", ""},
      {"stop after 3", stopAfter("3"), "", "/opt/tolvex/sounds/a.wav", "3"},
      {"stop after 6000", stopAfter("6000"), "", "/opt/tolvex/sounds/a.wav", "6000"},
      {"stop after 2", stopAfter("2"), kSecs, "", ""},
      {"stop after 6001", stopAfter("6001"), kSecs, "", ""},
      {"no file", [](TfrmAddBell&) {}, "Please select a sound file", "", ""},
      {"relay 3600", relay(&TBellEventPages::rbRelayDuration, "3600"), "", "3600", "-1"},
      {"relay 3601", relay(&TBellEventPages::rbRelayDuration, "3601"), "Invalid duration.  Should be between 1 and 3600",
       "", ""},
      {"relay closed", relay(&TBellEventPages::rbRelayClose, ""), "", "-1", "-1"},
      {"relay open", relay(&TBellEventPages::rbRelayOpen, ""), "", "-2", "-1"},
      {"custom empty",
       [](TfrmAddBell& b) {
         b.SelectType(b.tab1, TBellEventType::BarixCommand);
         b.tab1.cbBarixCommand->setCurrentIndex(3);
       },
       "Please enter a command", "", ""},
      // Blanks typed around a value (a tab, a no-break space) are no part of it.
      {"file of blanks", [](TfrmAddBell& b) { b.tab1.teSoundFile->setText(QStringLiteral(" \t\u00A0")); },
       "Please select a sound file", "", ""},
      {"file among blanks",
       [](TfrmAddBell& b) { b.tab1.teSoundFile->setText(QStringLiteral(" /opt/tolvex/sounds/a.wav\u00A0")); }, "",
       "/opt/tolvex/sounds/a.wav", "-1"},
      {"custom of blanks",
       [](TfrmAddBell& b) {
         b.SelectType(b.tab1, TBellEventType::BarixCommand);
         b.tab1.cbBarixCommand->setCurrentIndex(3);
         b.tab1.teBarixCommandStr->setText(QStringLiteral("\u3000 "));
       },
       "Please enter a command", "", ""},
      {"custom among blanks",
       [](TfrmAddBell& b) {
         b.SelectType(b.tab1, TBellEventType::BarixCommand);
         b.tab1.cbBarixCommand->setCurrentIndex(3);
         b.tab1.teBarixCommandStr->setText(QStringLiteral("\tgetio,3 "));
       },
       "", "BARIXCOMMAND:getio,3", "-1"},
  };
  int minute = 0;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    const std::size_t boxes = boxes_.shown.size();
    // Each case rings at its own minute from 7:00 on. Cases that are sent are really stored, so
    // sharing a time would make a later one in the same zone fail as already taken.
    const int at = minute++;
    dialogs_.answer = [&](QDialog& d) {
      auto& bell = static_cast<TfrmAddBell&>(d);
      // The common start is the Hall; fill runs after it and may change the zone, as the relay
      // cases do.
      ChooseZone(bell, QStringLiteral("Hall"));
      bell.dttime->setTime(QTime(7, at, 0));
      c.fill(bell);
      bell.BitBtn5->click();
    };
    day.btnAddClick();
    const auto sent = spy_.Sent("DAYSCHEDULER", "ADDBELL");
    // An empty warning text marks a case that must be sent. In a refused case the editor has to
    // stay open so that the operator can correct the value, and the checks of the request are
    // skipped.
    if (*c.warning) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(boxes_.shown.size(), boxes + 1);
      EXPECT_EQ(LastBox(), c.warning);
      EXPECT_TRUE(dialogs_.stillOpen);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(boxes_.shown.size(), boxes) << LastBox();
    EXPECT_EQ(Value(sent[0], "SOUNDFILE"), c.soundfile);
    EXPECT_EQ(Value(sent[0], "SOUNDPLAYSECS"), c.playsecs);
    EXPECT_EQ(Value(sent[0], "SCHEDULENAME"), "Assembly");
    EXPECT_EQ(Value(sent[0], "BELLTIME"), FormatWireTime({7, at, 0}));
    EXPECT_FALSE(dialogs_.stillOpen);
  }
  // The request's shape: the handler reads it by position.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    // Outside the minutes from 7:00 on that the table used, so no earlier bell is in the way.
    bell.dttime->setTime(QTime(6, 0, 0));
    bell.SelectType(bell.tab1, TBellEventType::SoundSequence);
    bell.BitBtn5->click();
  };
  day.btnAddClick();
  const auto sent = spy_.Sent("DAYSCHEDULER", "ADDBELL");
  ASSERT_EQ(sent.size(), 1u);
  // Names and order are compared as a whole list, so a field that is added, dropped or moved shows
  // up here. Fields of event types that were not chosen are sent as well, such as ANETDCOLOR for
  // this sequence bell.
  EXPECT_EQ(Names(sent[0]),
            (std::vector<std::string>{"SCHEDULENAME", "ZONENAME", "BELLTIME", "SOUNDFILE", "SEQUENCENAME", "PLAYLIST",
                                      "RANDOMFILE", "ANETDTEXT", "ANETDLOOPS", "ANETDSPEED", "ANETDMAXSECONDS",
                                      "ANETDPAUSESECONDS", "ANETDPRIORITY", "ANETDSPLITTING", "ANETDCOLOR", "ANETDFONT",
                                      "SOUNDPLAYSECS", "ECTEXT", "ECTONEALARM", "ECCOLOR", "ECMESSAGEOPTION",
                                      "ECDURATION", "STCOLOR", "STFONT", "STSPEED", "STINMODE", "STOUTMODE", "STPAUSE",
                                      "STTEXT", "STDISPLAYLIFE", "STWORDWRAP", "ZONEID"}));
  EXPECT_EQ(Value(sent[0], "BELLTIME"), "06:00:00 AM");
  // The zone by its key as well, as listed.
  EXPECT_EQ(Value(sent[0], "ZONEID"), SqlValue("select zoneid from zone where zonename='" + Value(sent[0], "ZONENAME") + "'"));
  EXPECT_EQ(Value(sent[0], "SEQUENCENAME"), "Morning Chimes");
  EXPECT_EQ(Value(sent[0], "ANETDCOLOR"), "Red");
  EXPECT_EQ(Value(sent[0], "STINMODE"), "2");
}

// Opens the editor directly for each command code, without going through the grid, and checks that
// the type, the action and the fields are worked out from the code. No bell is saved, so the cases
// do not depend on one another.
TEST_F(Schedules, EditingOpensTheBellsPageFromItsCode) {
  ASSERT_NO_FATAL_FAILURE(StartPlain("EnableBarix=1\n"));
  struct TCase {
    const char* zone;
    const char* command;
    const char* shown;
    TBellEventType type;
    int action;             // Barix action, -1 for none
    const char* relay;      // relay number shown
    const char* duration;   // Barix or USB relay duration
    int relayChoice;        // 0 duration, 1 closed, 2 open, -1 not a relay zone
  };
  // Barix durations in the code are tenths of a second: 50 shows as 5 and 1250 as 125. A duration
  // that is not a number, as in barix-duration-3-x, still opens the duration page on its relay and
  // shows 5.
  const TCase kCases[] = {
      {"Hall", "barix-duration-3-50", "Close Relay 3 for 5 seconds", TBellEventType::BarixCommand, 0, "3", "5", -1},
      {"Hall", "barix-duration-3-x", "Close Relay 3", TBellEventType::BarixCommand, 0, "3", "5", -1},
      {"Hall", "barix-duration-12-1250", "Close Relay 12 for 125 seconds", TBellEventType::BarixCommand, 0, "12", "125", -1},
      {"Hall", "barix-openrelay-4", "Open Relay 4", TBellEventType::BarixCommand, 2, "4", "", -1},
      {"Hall", "barix-closerelay-7", "Close Relay 7", TBellEventType::BarixCommand, 1, "7", "", -1},
      {"Hall", "barix-custom", "getio,3", TBellEventType::BarixCommand, 3, "", "", -1},
      {"USB Relay 1", "usbrelay-closerelay", "Close Relay", TBellEventType::Relay, -1, "", "", 1},
      {"USB Relay 1", "usbrelay-openrelay", "Open Relay", TBellEventType::Relay, -1, "", "", 2},
      {"USB Relay 1", "usbrelay-duration-30", "Close relay for 30 seconds", TBellEventType::Relay, -1, "", "30", 0},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.command);
    TfrmAddBell bell(Main());
    bell.openadd = false;
    bell.zonename = QLatin1String(c.zone);
    bell.command = QLatin1String(c.command);
    // The grid's display text goes in through sequencename whatever the type is. For a custom
    // command this text is the command itself, "getio,3", and the custom field is checked against
    // it.
    bell.sequencename = QLatin1String(c.shown);
    bell.belltime = {9, 0, 0};
    bell.show();
    QApplication::processEvents();
    EXPECT_EQ(bell.SelectedType(bell.tab1), c.type);
    EXPECT_EQ(bell.cbZone->currentText().toStdString(), c.zone);
    // An edit offers BitBtn6 and hides BitBtn1, the button that stores a new bell and keeps the
    // dialog open.
    EXPECT_TRUE(bell.BitBtn6->isVisible());
    EXPECT_FALSE(bell.BitBtn1->isVisible());
    if (c.action >= 0) {
      EXPECT_EQ(bell.tab1.cbBarixCommand->currentIndex(), c.action);
      // The fields to compare depend on the action: 0 has a relay and a duration, 1 and 2 share a
      // second relay list, and 3 has a free text.
      if (c.action == 0) {
        EXPECT_EQ(bell.tab1.cbRelayNumber->currentText().toStdString(), c.relay);
        EXPECT_EQ(bell.tab1.teDuration->text().toStdString(), c.duration);
      } else if (c.action < 3) {
        EXPECT_EQ(bell.tab1.cbRelayNumber2->currentText().toStdString(), c.relay);
      } else {
        EXPECT_EQ(bell.tab1.teBarixCommandStr->text().toStdString(), c.shown);
      }
    }
    if (c.relayChoice >= 0) {
      // In the order of relayChoice: 0 duration, 1 closed, 2 open.
      QRadioButton* choices[] = {bell.tab1.rbRelayDuration, bell.tab1.rbRelayClose, bell.tab1.rbRelayOpen};
      EXPECT_TRUE(choices[c.relayChoice]->isChecked());
      if (c.relayChoice == 0) {
        EXPECT_EQ(bell.tab1.teRelayDuration->text().toStdString(), c.duration);
      }
      // The duration can be typed only while the duration choice is the one checked.
      EXPECT_EQ(bell.tab1.teRelayDuration->isEnabled(), c.relayChoice == 0);
    }
    bell.hide();
  }
}

// Stores a bell that has a play list and no other event, then edits it. The editor has no type to
// select for it, so it must say so and keep BitBtn6 disabled until the operator chooses a type;
// after that the bell is saved as one of the chosen type.
TEST_F(Schedules, ABellWhoseEventNoTypeOffersCannotBeSavedEmpty) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  ASSERT_TRUE(Sql("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
                  "anetdmessageid,soundplaysecs) values (7,'07:30:00',1,'',-1,'morning.m3u','',-1,-1);"));
  TfrmDaySchedule& day = DayOn("Assembly");
  ASSERT_EQ(day.ScheduleGrid->rowCount(), 1);
  day.ScheduleGrid->selectRow(0);
  spy_.Clear();
  bool disabled = false;
  bool said = false;
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    // Read at once, before a type is chosen, because choosing one enables the button again. The
    // two flags start as false, so a dialog that did not open fails the checks after the click.
    disabled = !bell.BitBtn6->isEnabled();
    said = bell.lblNoType->isVisible();
    EXPECT_FALSE(bell.SelectedType(bell.tab1));
    // Choosing a type makes it a bell of that type.
    bell.SelectType(bell.tab1, TBellEventType::SoundFile);
    bell.tab1.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/b.wav"));
    EXPECT_TRUE(bell.BitBtn6->isEnabled());
    bell.BitBtn6->click();
  };
  day.btnEditClick();
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(said);
  EXPECT_EQ(SqlValue("select soundfile from scheduleitem where scheduleid=7"), "/opt/tolvex/sounds/b.wav");
}

// Moves the 14:30 bell in the Gym to 14:45 under the 24-hour clock. Grid and editor use the
// 24-hour form, while the request carries 02:30:00 PM and 02:45:00 PM. The checks at the end, for
// one bell at the new time and none at the old, show that it was moved and not copied.
TEST_F(Schedules, EditingUnderTheTwentyFourHourClockSendsTheWireTimesAndMovesTheRow) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // After StartPlain, which sets the 12-hour form, and before the window fills its grid.
  gSettings.SetClock24(true);
  TfrmDaySchedule& day = DayOn("Regular Day");
  const int row = RowOf(day, QStringLiteral("14:30:00"), QStringLiteral("Gym"));
  ASSERT_GE(row, 0);
  day.ScheduleGrid->selectRow(row);
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    EXPECT_EQ(bell.dttime->displayFormat(), QStringLiteral("HH:mm:ss"));
    EXPECT_EQ(bell.dttime->time(), QTime(14, 30, 0));
    EXPECT_EQ(bell.tab1.teSoundSecs->text(), QStringLiteral("45"));
    bell.dttime->setTime(QTime(14, 45, 0));
    bell.BitBtn6->click();
  };
  day.btnEditClick();
  const auto sent = spy_.Sent("DAYSCHEDULER", "EDITBELL");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "BELLTIME"), "02:30:00 PM");
  EXPECT_EQ(Value(sent[0], "NEWBELLTIME"), "02:45:00 PM");
  EXPECT_EQ(Value(sent[0], "SOUNDPLAYSECS"), "45");
  // The position is checked and not just the name, as the order of the fields is part of the
  // request.
  EXPECT_EQ(Names(sent[0])[5], "NEWZONENAME");
  EXPECT_EQ(Value(sent[0], "NEWZONEID"), "2");
  EXPECT_EQ(Bells("scheduleid=0 and zoneid=2 and scheduletime='14:45:00'"), 1);
  EXPECT_EQ(Bells("scheduleid=0 and zoneid=2 and scheduletime='14:30:00'"), 0);
  EXPECT_GE(RowOf(day, QStringLiteral("14:45:00"), QStringLiteral("Gym")), 0);
  EXPECT_LT(RowOf(day, QStringLiteral("14:30:00"), QStringLiteral("Gym")), 0);
}

// Checks the limits of the interval, the shape of the range request, and that a run is stored
// whole or not at all. The run helper opens the dialog on the interval tab, fills it, presses its
// button and returns the range requests sent.
TEST_F(Schedules, IntervalTabChecksTheIntervalAndAddsWholeRuns) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule& day = DayOn("Exam Day");
  auto run = [&](const char* zone, QTime start, QTime end, const char* interval,
                 std::function<void(TfrmAddBell&)> fill = {}) {
    // The parameters are copied into the callback while the rest is captured by reference. The
    // callback stays in dialogs_.answer after run has returned, when references to its parameters
    // would no longer be valid.
    dialogs_.answer = [&, zone, start, end, interval, fill](QDialog& d) {
      auto& bell = static_cast<TfrmAddBell&>(d);
      bell.PageControl1->setCurrentIndex(1);
      ChooseZone(bell, QLatin1String(zone), true);
      bell.dtStart->setTime(start);
      bell.dtEnd->setTime(end);
      bell.teInterval->setText(QLatin1String(interval));
      if (fill) fill(bell);
      else bell.tab2.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/a.wav"));
      bell.Frame11->CustomAdvGlowButton1->click();
    };
    spy_.Clear();
    day.btnAddClick();
    return spy_.Sent("DAYSCHEDULER", "ADDBELLRANGE");
  };
  struct TCase {
    const char* interval;
    bool sent;
  };
  // Both ends of 1 to 720 and their neighbours outside, then an empty field, which gets the same
  // warning as a number out of range.
  const TCase kCases[] = {{"1", true}, {"720", true}, {"0", false}, {"721", false}, {"", false}};
  int hour = 0;
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.interval);
    const std::size_t boxes = boxes_.shown.size();
    // Each case has its own hour, so runs that are stored do not collide. The two-minute span
    // keeps them short: an interval of 1 gives three bells and 720 gives one.
    const auto sent = run("Hall", QTime(hour, 0, 0), QTime(hour, 2, 0), c.interval);
    ++hour;
    if (c.sent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Value(sent[0], "INTERVAL"), c.interval);
      EXPECT_EQ(boxes_.shown.size(), boxes) << LastBox();
    } else {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(boxes_.shown.size(), boxes + 1);
      EXPECT_EQ(LastBox(), "Please enter a valid interval value between 1 and 720");
    }
  }
  // 8:00 to 9:00 every 15 minutes: five bells, in the order the handler reads.
  const int before = Bells("scheduleid=12");
  auto sent = run("Hall", QTime(8, 0, 0), QTime(9, 0, 0), "15");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Names(sent[0]),
            (std::vector<std::string>{"SCHEDULENAME", "ZONENAME", "STARTTIME", "ENDTIME", "SOUNDFILE", "SEQUENCENAME",
                                      "INTERVAL", "PLAYLIST", "RANDOMFILE", "ANETDTEXT", "ANETDLOOPS", "ANETDSPEED",
                                      "ANETDMAXSECONDS", "ANETDPAUSESECONDS", "ANETDPRIORITY", "ANETDSPLITTING",
                                      "ANETDCOLOR", "ANETDFONT", "SOUNDPLAYSECS", "ECTEXT", "ECTONEALARM", "ECCOLOR",
                                      "ECMESSAGEOPTION", "ECDURATION", "ZONEID"}));
  EXPECT_EQ(Value(sent[0], "ZONEID"), "1");
  EXPECT_EQ(Value(sent[0], "STARTTIME"), "08:00:00 AM");
  EXPECT_EQ(Value(sent[0], "ENDTIME"), "09:00:00 AM");
  // 8:00, 8:15, 8:30, 8:45 and 9:00: the end time belongs to the run when the interval reaches it
  // exactly.
  EXPECT_EQ(Bells("scheduleid=12") - before, 5);
  EXPECT_FALSE(dialogs_.stillOpen);

  // A run reaching a time the zone already has (9:00 in the Gym): nothing
  // is added.
  const int all = Bells();
  const std::size_t boxes = boxes_.shown.size();
  sent = run("Gym", QTime(8, 50, 0), QTime(9, 10, 0), "10");
  EXPECT_EQ(sent.size(), 1u);
  ASSERT_EQ(boxes_.shown.size(), boxes + 1);
  EXPECT_EQ(LastBox().rfind("Error: -1206 - ", 0), 0u) << LastBox();
  // The run would be 8:50, 9:00 and 9:10, and only 9:00 is taken. The total is unchanged, so the
  // two free times were not stored either.
  EXPECT_EQ(Bells(), all);
  EXPECT_TRUE(dialogs_.stillOpen);

  // A relay run: no interval check here; the server refuses 0.
  sent = run("USB Relay 1", QTime(8, 0, 0), QTime(9, 0, 0), "0",
             [](TfrmAddBell& b) { b.tab2.rbRelayClose->setChecked(true); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "SOUNDFILE"), "-1");
  EXPECT_EQ(Value(sent[0], "INTERVAL"), "0");
  EXPECT_EQ(LastBox().rfind("Error: -1207 - ", 0), 0u) << LastBox();
}

// Follows one calendar through four states: the seeded March, a day outside the cycle, the
// exception removed, and a leap-year February. It checks the markers, the grid of the day's bells
// and the menu item that depends on them.
TEST_F(Schedules, CalendarMarksTheCycleAndTheException) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmCalScheduler& cal = Cal();
  EXPECT_EQ(cal.SelectedDate(), QDate(2024, 3, 15));
  const std::vector<TCalendarMarker>& markers = cal.cal1->Markers();
  // 31 - 6 + 1 = 26 marked days, one marker for each day of the cycle within the month.
  ASSERT_EQ(markers.size(), 26u);  // March 6 to 31
  EXPECT_EQ(ToQDate(markers.front().date), QDate(2024, 3, 6));
  for (const TCalendarMarker& m : markers) {
    const QDate d = ToQDate(m.date);
    // The triangle marks a day with an exception; the 15th is the one in March.
    EXPECT_EQ(m.triangle, d.day() == 15) << d.toString().toStdString();
    const std::string& num = cal.MonthDays()[static_cast<std::size_t>(d.day() - 1)].schednum;
    // The colour expected for a schedule number. Two schedules, 3 and 12, share colour 0, so the
    // colour alone does not name a schedule; the hint checked below does.
    const int expected = num == "0" ? 6 : num == "3" ? 0 : num == "7" ? 4 : num == "12" ? 0 : -1;
    EXPECT_EQ(m.colour, expected) << d.toString().toStdString() << " " << num;
    EXPECT_EQ(m.hint, cal.MonthDays()[static_cast<std::size_t>(d.day() - 1)].schedname);
  }
  EXPECT_EQ(cal.cal1->MarkerOn(QDate(2024, 3, 15))->hint, "Exam Day");
  EXPECT_EQ(cal.lblSelectedDate->text(), QStringLiteral("Selected Date: 3/15/2024"));
  // The day's bells; a day without a schedule clears them.
  EXPECT_EQ(cal.ScheduleGrid->rowCount(), 1);
  EXPECT_TRUE(cal.EditSchedule1->isEnabled());
  // March 4 lies before the first day of the cycle, the 6th, so it has no schedule to show or to
  // edit.
  cal.cal1->setSelectedDate(QDate(2024, 3, 4));
  EXPECT_EQ(cal.ScheduleGrid->rowCount(), 0);
  EXPECT_FALSE(cal.EditSchedule1->isEnabled());

  // Removing the exception asks nothing.
  cal.cal1->setSelectedDate(QDate(2024, 3, 15));
  spy_.Clear();
  const std::size_t boxes = boxes_.shown.size();
  cal.RemoveExceptionClick();
  const auto sent = spy_.Sent("CALENDARSCHEDULER", "REMOVEEXCEPTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "EXCEPTIONDATE"), "3/15/2024");
  EXPECT_EQ(boxes_.shown.size(), boxes);
  EXPECT_EQ(SqlValue("select count(*) from exceptiondate"), "0");
  // The marker itself stays, because the cycle still gives the 15th a schedule; the triangle alone
  // goes.
  EXPECT_FALSE(cal.cal1->MarkerOn(QDate(2024, 3, 15))->triangle);

  // A 29-day month takes only its own days.
  ASSERT_TRUE(Sql("update calschedule set startdate='2024-02-01';"));
  cal.cal1->setSelectedDate(QDate(2024, 2, 10));
  // The cycle now starts on February 1, so the whole of February 2024 is marked, 29 days in a leap
  // year. The month is checked as well, so a marker that ran over into March would be noticed.
  EXPECT_EQ(cal.cal1->Markers().size(), 29u);
  for (const TCalendarMarker& m : cal.cal1->Markers()) EXPECT_EQ(static_cast<unsigned>(m.date.month()), 2u);
}

// Shows that a right-click selects the day under it before the menu acts. The 16th and the 17th
// have different exception schedules, so an item that acted on the day selected earlier would show
// "Print Day" or remove the wrong exception.
TEST_F(Schedules, TheCalendarsMenuActsOnTheDayRightClicked) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // From 12/10/2026 on the cycle runs; the 16th and the 17th are exceptions.
  ASSERT_TRUE(Sql("update calschedule set startdate='2026-12-10';"
                  "insert into dayschedule(dayscheduleid,schedulename) values (20,'Print Day'),(21,'Person Day');"
                  "insert into exceptiondate(exceptiondate,dayscheduleid) values ('2026-12-16',21),('2026-12-17',20);"));
  TfrmCalScheduler& cal = Cal();
  struct TCase {
    const char* name;
    int day;
    bool last;
    QDate selected;
    const char* label;
    bool editable;
  };
  // A page of the calendar also shows days of the neighbouring months, so the number 2 stands on
  // it twice: December 2 and January 2. last picks the later one, and the click must then lead to
  // the next month.
  const TCase cases[] = {
      {"a day with an exception", 16, false, QDate(2026, 12, 16), "Selected Date: 12/16/2026", true},
      {"a day before the cycle", 2, false, QDate(2026, 12, 2), "Selected Date: 12/2/2026", false},
      {"a day of the next month on the page", 2, true, QDate(2027, 1, 2), "Selected Date: 1/2/2027", true},
      {"the day already selected", 17, false, QDate(2026, 12, 17), "Selected Date: 12/17/2026", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the 17th, so the selection has to move, except in the last case, which
    // checks a click on the day already selected.
    cal.cal1->setSelectedDate(QDate(2026, 12, 17));
    ASSERT_NO_FATAL_FAILURE(RightClickDay(cal, c.day, c.last));
    EXPECT_TRUE(cal.PopupMenu1->isVisible());
    EXPECT_EQ(cal.SelectedDate(), c.selected);
    EXPECT_EQ(cal.lblSelectedDate->text(), QLatin1String(c.label));
    EXPECT_EQ(cal.EditSchedule1->isEnabled(), c.editable);
    cal.PopupMenu1->hide();
  }

  // Each item of the menu acts on the day clicked.
  auto item = [&](const char* name) {
    cal.cal1->setSelectedDate(QDate(2026, 12, 17));
    RightClickDay(cal, 16);
    cal.PopupMenu1->hide();
    cal.PopupMenu1->findChild<QAction*>(QLatin1String(name))->trigger();
  };
  dialogs_.answer = [&](QDialog& d) {
    auto& e = static_cast<TfrmSetException&>(d);
    EXPECT_EQ(e.lblDate->text(), QStringLiteral("Selected Date: 12/16/2026"));
    EXPECT_EQ(e.cbSchedule->currentText(), QStringLiteral("Person Day"));
    e.Frame11->CustomAdvGlowButton2->click();
  };
  item("SetException1");
  item("EditSchedule1");
  ASSERT_NE(DayScheduleWindow(Main()), nullptr);
  EXPECT_EQ(DayScheduleWindow(Main())->SelectedSchedule(), QStringLiteral("Person Day"));
  spy_.Clear();
  // Last of the three, since the other two items expect the exception on the 16th to exist.
  item("RemoveException1");
  const auto sent = spy_.Sent("CALENDARSCHEDULER", "REMOVEEXCEPTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "EXCEPTIONDATE"), "12/16/2026");
  // Dates are stored as year-month-day text, so a plain text comparison with '2026' leaves out the
  // seeded exception of March 2024.
  EXPECT_EQ(SqlValue("select group_concat(exceptiondate) from exceptiondate where exceptiondate>'2026'"), "2026-12-17");
  EXPECT_FALSE(cal.cal1->MarkerOn(QDate(2026, 12, 16))->triangle);
  EXPECT_TRUE(cal.cal1->MarkerOn(QDate(2026, 12, 17))->triangle);
}

// Calls the timer's handler by hand shortly after midnight. A calendar on yesterday's date follows
// to the new day; one that the operator put on another date stays there.
TEST_F(Schedules, CalendarFollowsMidnightOnlyFromYesterday) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmCalScheduler& cal = Cal();
  // Stopped so that the handler runs just when this test calls it, with the clock it has set.
  cal.Timer1->stop();
  clock_->Set(LocalTimePoint({Day(2024, 3, 16), {0, 0, 5}}));
  cal.Timer1Timer();
  EXPECT_EQ(cal.SelectedDate(), QDate(2024, 3, 16));
  EXPECT_EQ(cal.lblSelectedDate->text(), QStringLiteral("Selected Date: 3/16/2024"));
  // Another date stays.
  cal.cal1->setSelectedDate(QDate(2024, 3, 10));
  // Yesterday is now the 16th and the selected day is the 10th, so the selection must not move.
  clock_->Set(LocalTimePoint({Day(2024, 3, 17), {0, 0, 5}}));
  cal.Timer1Timer();
  EXPECT_EQ(cal.SelectedDate(), QDate(2024, 3, 10));
}

// Starts with no Day Scheduler open and checks that the calendar opens one on the schedule of the
// selected day. On the 15th this is the exception's schedule, "Exam Day", with its single bell in
// the Gym.
TEST_F(Schedules, EditScheduleOpensTheDaySchedulerOnTheDaysSchedule) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmCalScheduler& cal = Cal();
  cal.cal1->setSelectedDate(QDate(2024, 3, 15));
  EXPECT_EQ(DayScheduleWindow(Main()), nullptr);
  cal.EditScheduleClick();
  TfrmDaySchedule* day = DayScheduleWindow(Main());
  ASSERT_NE(day, nullptr);
  EXPECT_EQ(day->SelectedSchedule(), QStringLiteral("Exam Day"));
  ASSERT_EQ(day->ScheduleGrid->rowCount(), 1);
  EXPECT_EQ(day->ScheduleGrid->item(0, TfrmDaySchedule::colZone)->text(), QStringLiteral("Gym"));
}

// Stores a two-week cycle with a known start, changes two slots in the dialog, and checks the
// single update request and the rows it leaves. The cycle is switched to three weeks and back on
// the way, which must not alter the stored length or start date.
TEST_F(Schedules, WeeklyDialogKeepsTheStoredCycleAndStartAndSendsEverySlot) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  ASSERT_TRUE(Sql("update calschedule set schedlen=14,startdate='2024-03-04';"
                  "insert into standardschedule(weekdaynum,dayscheduleid) values (9,7);"));
  TfrmCalScheduler& cal = Cal();
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& weekly = static_cast<TfrmSetWeekly&>(d);
    EXPECT_TRUE(weekly.rbTwoWeeks->isChecked());
    EXPECT_EQ(weekly.cbWeekNum->count(), 2);
    EXPECT_EQ(weekly.dtStart->date(), QDate(2024, 3, 4));
    // Slots count on through the weeks, so slot 9 is the second day of the second week.
    EXPECT_EQ(weekly.SlotList(9)->currentText(), QStringLiteral("Assembly"));
    EXPECT_EQ(weekly.SlotList(2)->currentText(), QStringLiteral("Regular Day"));
    weekly.SlotList(2)->setCurrentIndex(weekly.SlotList(2)->findText(QStringLiteral("Exam Day")));
    // The first entry means no schedule: it is sent as an empty name, and the slot then has no row
    // in the database.
    weekly.SlotList(7)->setCurrentIndex(0);
    // A cycle chosen by an assistive tool or a key offers its weeks as a click does.
    QAccessibleInterface* three = QAccessible::queryAccessibleInterface(weekly.rbThreeWeeks);
    // In a callback this ASSERT ends the callback alone. The dialog is then left open, which the
    // stillOpen check after the click reports.
    ASSERT_TRUE(three && three->actionInterface());
    three->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(weekly.cbWeekNum->count(), 3);
    weekly.rbTwoWeeks->setFocus();
    QTest::keyClick(weekly.rbTwoWeeks, Qt::Key_Space);
    EXPECT_TRUE(weekly.rbTwoWeeks->isChecked());
    EXPECT_EQ(weekly.cbWeekNum->count(), 2);
    weekly.Frame11->CustomAdvGlowButton1->click();
  };
  cal.SetWeeklyClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  std::vector<std::string> updates;
  // The slots are child elements of the request and not attributes, so the raw text is searched
  // here and read in full below.
  for (const std::string& r : spy_.Requests())
    if (r.find("UPDATESTANDARDSCHEDULE") != std::string::npos) updates.push_back(r);
  ASSERT_EQ(updates.size(), 1u);
  const TRequestReader r(updates[0]);
  EXPECT_EQ(r.Param(0), "14");
  EXPECT_EQ(r.Param(1), "3/4/2024");
  // All 21 slots are sent, three weeks of seven, although the cycle has two. Two children come
  // before the first slot's successor position: slot 1 is child 3, so slot 2 is child 4 and slot 7
  // is child 9.
  for (std::size_t slot = 1; slot <= 21; ++slot) {
    const TXmlElementView e = r.Child(slot + 2);
    EXPECT_EQ(e.Name(), "STANSCHED");
    EXPECT_EQ(e.Attr(0), std::to_string(slot));
  }
  EXPECT_EQ(r.Child(4).Attr(1), "Exam Day");
  EXPECT_EQ(r.Child(9).Attr(1), "");
  EXPECT_EQ(SqlValue("select dayscheduleid from standardschedule where weekdaynum=2"), "12");
  EXPECT_EQ(SqlValue("select count(*) from standardschedule where weekdaynum=7"), "0");
  EXPECT_EQ(SqlValue("select startdate from calschedule"), "2024-03-04");
}

// Sets a single exception, then a range, then removes a range, with day-first dates switched on.
// The labels follow that setting while the requests keep month/day/year. The dialog must also send
// the date it was opened for, even if the calendar has moved on.
TEST_F(Schedules, ExceptionDialogsStoreDaysAndRangesAndSendTheDateTheyShow) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  gDayFirstDate = true;
  TfrmCalScheduler& cal = Cal();
  // Day-first dates: the label reads day first, the request does not. The
  // calendar moving on meanwhile does not change the date sent.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& e = static_cast<TfrmSetException&>(d);
    EXPECT_EQ(e.lblDate->text(), QStringLiteral("Selected Date: 15/3/2024"));
    EXPECT_EQ(e.cbSchedule->currentText(), QStringLiteral("Exam Day"));
    e.cbSchedule->setCurrentIndex(0);
    EXPECT_EQ(e.cbSchedule->currentText(), QStringLiteral("No Bells"));
    // Moves the calendar while the dialog is open. The request below must still say 3/15/2024.
    cal.cal1->setSelectedDate(QDate(2024, 3, 16));
    e.Frame11->CustomAdvGlowButton1->click();
  };
  cal.cal1->setSelectedDate(QDate(2024, 3, 15));
  cal.SetExceptionClick();
  auto sent = spy_.Sent("CALENDARSCHEDULER", "SETEXCEPTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (TXmlAttrs{{"EXCEPTIONDATE", "3/15/2024"}, {"SCHEDULENAME", "No Bells"}, {"DISABLEDZONECOUNT", "0"}}));
  // "No Bells" is stored as schedule -1 and not as a missing row, so the exception still overrides
  // the cycle on that day. Such a day has no marker at all, as the next check shows.
  EXPECT_EQ(SqlValue("select dayscheduleid from exceptiondate where exceptiondate='2024-03-15'"), "-1");
  EXPECT_EQ(cal.cal1->MarkerOn(QDate(2024, 3, 15)), nullptr);

  // A range.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& e = static_cast<TfrmSetException&>(d);
    EXPECT_EQ(e.dtStart->date(), QDate(2024, 3, 10));
    // The range starts as the selected day and the day after it.
    EXPECT_EQ(e.dtEnd->date(), QDate(2024, 3, 11));
    e.PageControl1->setCurrentIndex(1);
    e.cbRangeSched->setCurrentIndex(e.cbRangeSched->findText(QStringLiteral("Assembly")));
    e.dtEnd->setDate(QDate(2024, 3, 12));
    e.Frame11->CustomAdvGlowButton1->click();
  };
  cal.cal1->setSelectedDate(QDate(2024, 3, 10));
  cal.SetExceptionClick();
  sent = spy_.Sent("CALENDARSCHEDULER", "SETRANGEEXCEPTION");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "STARTDATE"), "3/10/2024");
  EXPECT_EQ(Value(sent[0], "ENDDATE"), "3/12/2024");
  // Both ends count: the 10th, 11th and 12th give three rows.
  EXPECT_EQ(SqlValue("select count(*) from exceptiondate where dayscheduleid=7"), "3");
  EXPECT_TRUE(cal.cal1->MarkerOn(QDate(2024, 3, 11))->triangle);

  // The range removal.
  dialogs_.answer = [&](QDialog& d) {
    auto& r = static_cast<TfrmRemoveException&>(d);
    EXPECT_EQ(r.dtStart->date(), QDate(2024, 3, 10));
    // The 10th to the 15th covers the three days of the range and the single exception on the
    // 15th, so the table must be empty afterwards.
    r.dtEnd->setDate(QDate(2024, 3, 15));
    r.Frame11->CustomAdvGlowButton1->click();
  };
  cal.RemoveRangeClick();
  EXPECT_EQ(SqlValue("select count(*) from exceptiondate"), "0");
  EXPECT_FALSE(cal.cal1->MarkerOn(QDate(2024, 3, 11))->triangle);
}

// Tries names that the dialog refuses itself, one that the server refuses, and two that are
// accepted, then renames a schedule. A refusal from either side shows one box and leaves the
// dialog open; an accepted name becomes the selected schedule.
TEST_F(Schedules, NameDialogRefusesReservedNamesAndShowsTheServersRefusal) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule& day = DayOn("Regular Day");
  struct TCase {
    const char* name;
    const char* box;  // prefix of the box's text; "" for none
    bool sent;
  };
  // The reserved name is compared with its exact case: "No Bells" is stopped in the dialog, while
  // "no bells" is sent and accepted. "Field Day" comes last because the renaming below starts from
  // the schedule selected by then.
  const TCase kCases[] = {
      {"No Bells", "Warning: \"No Bells\" is not allowed as a schedule name", false},
      {"Field \"Day\"", "Quotation marks not allowed in name", false},
      {"Assembly", "Error: -1201 - ", true},
      {"no bells", "", true},
      {"Field Day", "", true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    const std::size_t boxes = boxes_.shown.size();
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmAddDaySchedule&>(d);
      dialog.teScheduleName->setText(QString::fromUtf8(c.name));
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    day.btnAddNotificationClick();
    const auto sent = spy_.Sent("DAYSCHEDULER", "ADDDAYSCHEDULE");
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The new schedule's name travels in the attribute ZONENAME, and it is the only attribute of
      // the request.
      EXPECT_EQ(sent[0], (TXmlAttrs{{"ZONENAME", c.name}}));
    }
    if (*c.box) {
      ASSERT_EQ(boxes_.shown.size(), boxes + 1);
      EXPECT_EQ(LastBox().rfind(c.box, 0), 0u) << LastBox();
      EXPECT_TRUE(dialogs_.stillOpen);
    } else {
      EXPECT_EQ(boxes_.shown.size(), boxes) << LastBox();
      EXPECT_EQ(day.SelectedSchedule().toStdString(), c.name);
    }
  }
  // A 36th character cannot be typed.
  TfrmAddDaySchedule dialog(Main());
  EXPECT_EQ(dialog.teScheduleName->maxLength(), 35);
  // Renaming.
  spy_.Clear();
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAddDaySchedule&>(d);
    EXPECT_EQ(dialog.teScheduleName->text(), QStringLiteral("Field Day"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Rename Day Schedule"));
    dialog.teScheduleName->setText(QStringLiteral("Sports Day"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  // The id expected below is looked up under the new name, which works because the rename has
  // already been stored when this call returns.
  day.btnRenameDayClick();
  // The schedule is named by its key as well, as listed.
  EXPECT_EQ(spy_.Sent("DAYSCHEDULER", "RENAMEDAYSCHEDULE"),
            (std::vector<TXmlAttrs>{{{"OLDNAME", "Field Day"},
                                     {"NEWNAME", "Sports Day"},
                                     {"DAYSCHEDULEID", SqlValue("select dayscheduleid from dayschedule "
                                                                "where schedulename='Sports Day'")}}}));
  EXPECT_EQ(day.SelectedSchedule(), QStringLiteral("Sports Day"));
}

// Changes the clock form through the options dialog while both schedule windows are open. The
// windows are replaced by new ones, so pointers taken before the switch must not be used
// afterwards; the test fetches the windows again.
TEST_F(Schedules, TheClockSwitchRemakesBothWindowsInTheNewForm) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule* before = &DayOn("Regular Day");
  TfrmCalScheduler* calBefore = &Cal();
  // A QPointer becomes null when its object is deleted, which is how the test can tell a new
  // window from an old one that was merely refilled.
  QPointer<TfrmDaySchedule> oldDay(before);
  QPointer<TfrmCalScheduler> oldCal(calBefore);
  dialogs_.answer = [&](QDialog& d) {
    auto& options = static_cast<TfrmOptions&>(d);
    options.chkclock24->setChecked(true);
    options.Frame11CustomAdvGlowButton1Click();
  };
  Main().ShowOptions();
  EXPECT_TRUE(gSettings.Clock24());
  EXPECT_TRUE(oldDay.isNull());
  EXPECT_TRUE(oldCal.isNull());
  TfrmDaySchedule* day = DayScheduleWindow(Main());
  ASSERT_NE(day, nullptr);
  ASSERT_NE(CalSchedulerWindow(Main()), nullptr);
  ASSERT_TRUE(day->SelectSchedule(QStringLiteral("Regular Day")));
  EXPECT_GE(RowOf(*day, QStringLiteral("14:30:00"), QStringLiteral("Gym")), 0);
  // Column 0 of the calendar's grid holds the time; the first bell of the selected day now reads
  // 09:00:00 without AM.
  EXPECT_EQ(CalSchedulerWindow(Main())->ScheduleGrid->item(0, 0)->text(), QStringLiteral("09:00:00"));
}

// Prints the schedule into a PDF, turns it back into text and looks for each grid row's time and
// zone on one line. Finding both on the same line shows that they were printed as one row.
TEST_F(Schedules, PrintScheduleWritesEveryRowsTimeAndZone) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  const QString file = QString::fromStdString((home_.path() / "schedule.pdf").string());
  TPdfPrinting pdf(file);
  services_.printing = &pdf;
  TfrmDaySchedule& day = DayOn("Regular Day");
  day.Button3Click();
  QProcess text;
  // With -layout the text keeps its place on the page, so the cells of a row come out on one line.
  // Without it a column could be read as a block of its own.
  text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
  ASSERT_TRUE(text.waitForFinished(60000));
  const QString out = QString::fromUtf8(text.readAllStandardOutput());
  for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r) {
    const QString time = day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text();
    const QString zone = day.ScheduleGrid->item(r, TfrmDaySchedule::colZone)->text();
    bool found = false;
    for (const QString& line : out.split(QLatin1Char('\n')))
      if (line.contains(time) && line.contains(zone)) found = true;
    EXPECT_TRUE(found) << time.toStdString() << " " << zone.toStdString() << "\n" << out.toStdString();
  }
  // pdf is a local of this test, so the pointer must not stay behind when the test ends.
  services_.printing = nullptr;
}

// Prints sixty bells with long zone and file names and rebuilds the table from the position of
// each word in the PDF. It checks that words stay inside the printable area, that they do not
// overlap, and that the cells put together again equal the grid. One name can wrap at spaces, the
// other has none.
TEST_F(Schedules, PrintScheduleKeepsLongNamesWholeInsideTheirColumns) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  struct TCase {
    const char* name;
    const char* zone;  // 46 characters
    const char* file;  // 40 characters
  };
  const TCase cases[] = {
      {"words", "Gymnasium and Sports Hall by the North Carpark", "Chimes For The Whole Main Building 2.wav"},
      // No space to break at: the names break inside the word.
      {"one word", "GymnasiumAndSportsHallByTheNorthCarparkAndPool", "Chimes_For_The_Whole_Main_Building_2.wav"},
  };
  // The area the PDF printer draws in, in points from the sheet's top-left.
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  // Widened by half a point on each side, so rounding in the PDF's coordinates does not count as
  // outside.
  const QRectF area = printer.pageLayout().paintRect(QPageLayout::Point).adjusted(-0.5, -0.5, 0.5, 0.5);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixty bells, every third one on a short zone and file.
    std::string sql = "delete from scheduleitem where scheduleid=20; delete from dayschedule where dayscheduleid=20;"
                      "delete from zone where zoneid=5;"
                      "insert into zone(zoneid,zonename,enabled) values (5,'" + std::string(c.zone) + "',1);"
                      "insert into dayschedule(dayscheduleid,schedulename) values (20,'Sixty Bells');";
    for (int i = 0; i < 60; ++i) {
      const bool shortRow = i % 3 == 2;
      char time[16];
      // Six bells an hour, ten minutes apart: i = 0 gives 06:00:00, i = 7 gives 07:10:00 and i =
      // 59 gives 15:50:00. The times are distinct and rising, so the rows can later be compared by
      // index.
      std::snprintf(time, sizeof time, "%02d:%02d:00", 6 + i / 6, i % 6 * 10);
      sql += std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,"
                         "randomfiledir,anetdmessageid,soundplaysecs) values (20,'") + time + "'," +
             (shortRow ? "1,'/opt/tolvex/sounds/bell.wav'" : "5,'/opt/tolvex/sounds/" + std::string(c.file) + "'") +
             ",-1,'','',-1,-1);";
    }
    // The statements begin by deleting schedule 20 and zone 5, so the second case can use the same
    // ids again.
    ASSERT_TRUE(Sql(sql));
    TfrmDaySchedule& day = Day();
    // The schedule was added behind the window's back, so the list has to be loaded again before
    // it can be selected.
    day.LoadDayScheduleList(QStringLiteral("Sixty Bells"), QString());
    ASSERT_EQ(day.ScheduleGrid->rowCount(), 60);

    const QString file = QString::fromStdString((home_.path() / "sixty.pdf").string());
    // Both cases print to the same name. Without this, a print that failed in the second case
    // would be checked against the first one's file.
    QFile::remove(file);
    TPdfPrinting pdf(file);
    services_.printing = &pdf;
    day.Button3Click();
    services_.printing = nullptr;
    const std::vector<TPdfWord> words = PdfWords(file);
    ASSERT_FALSE(words.empty());
    const int pages = words.back().page + 1;
    // Two pages at least, or the checks would say nothing about rows around a page break.
    EXPECT_GE(pages, 2);

    for (std::size_t i = 0; i < words.size(); ++i) {
      const TPdfWord& a = words[i];
      EXPECT_TRUE(area.contains(a.box)) << a.text.toStdString() << " on page " << a.page << " outside the printable area";
      // Words come grouped by page, so the inner loop can stop at the first word of the next page.
      // Boxes that only touch, or overlap by up to half a point in one direction, are not counted
      // as printed over each other.
      for (std::size_t j = i + 1; j < words.size() && words[j].page == a.page; ++j) {
        const QRectF both = a.box.intersected(words[j].box);
        EXPECT_FALSE(both.width() > 0.5 && both.height() > 0.5)
            << a.text.toStdString() << " over " << words[j].text.toStdString() << " on page " << a.page;
      }
    }

    // Each page's header row gives the columns; each time starts a row that
    // runs to the next time; a cell's words in reading order make its text.
    struct TRow {
      QString time, zone, sound;
    };
    // Kept across the pages, so the rows gathered from them form one list in printing order.
    std::vector<TRow> printed;
    static const QRegularExpression kTime(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
    for (int page = 0; page < pages; ++page) {
      std::vector<TPdfWord> on;
      for (const TPdfWord& w : words)
        if (w.page == page) on.push_back(w);
      std::sort(on.begin(), on.end(), [](const TPdfWord& a, const TPdfWord& b) {
        if (std::abs(a.box.top() - b.box.top()) > 1) return a.box.top() < b.box.top();
        return a.box.left() < b.box.left();
      });
      const auto header = std::find_if(on.begin(), on.end(), [](const TPdfWord& w) { return w.text == "Time"; });
      ASSERT_NE(header, on.end()) << "no header on page " << page;
      qreal zoneLeft = -1, soundLeft = -1;
      for (const TPdfWord& w : on)
        if (std::abs(w.box.top() - header->box.top()) < 1) {
          // The left edges of the header words serve as column borders, taken anew on each page.
          // "Sound" stands for the whole last column.
          if (w.text == "Zone") zoneLeft = w.box.left();
          if (w.text == "Sound") soundLeft = w.box.left();
        }
      ASSERT_GT(zoneLeft, header->box.left()) << page;
      ASSERT_GT(soundLeft, zoneLeft) << page;
      for (const TPdfWord& w : on) {
        // Skips the header line itself and whatever is printed above it.
        if (w.box.top() <= header->box.bottom()) continue;
        // A time opens a new row only in the first column, so a name that looks like a time cannot
        // split one. Under the 12-hour clock "06:00:00 AM" is two words: the first opens the row
        // and "AM" is added to its time.
        if (w.box.left() < zoneLeft && kTime.match(w.text).hasMatch()) printed.push_back({});
        ASSERT_FALSE(printed.empty()) << w.text.toStdString() << " before the first time on page " << page;
        // A word's left edge decides its column: before the zone border it is time, before the
        // sound border zone, and otherwise sound. Words are appended without spaces, as the PDF
        // does not tell a wrap at a space from a break inside a name.
        TRow& row = printed.back();
        (w.box.left() < zoneLeft ? row.time : w.box.left() < soundLeft ? row.zone : row.sound) += w.text;
      }
    }
    // One printed row per bell, so none was lost or repeated at a page break.
    ASSERT_EQ(printed.size(), 60u);
    // Takes the spaces out of the grid's text to match the joined words: "Gymnasium and Sports"
    // becomes "GymnasiumandSports".
    auto joined = [](QString text) { return text.remove(QLatin1Char(' ')); };
    for (int r = 0; r < 60; ++r) {
      const auto cell = [&](int col) { return joined(day.ScheduleGrid->item(r, col)->text()).toStdString(); };
      EXPECT_EQ(printed[r].time.toStdString(), cell(TfrmDaySchedule::colTime)) << r;
      EXPECT_EQ(printed[r].zone.toStdString(), cell(TfrmDaySchedule::colZone)) << r;
      EXPECT_EQ(printed[r].sound.toStdString(), cell(TfrmDaySchedule::colDisplay)) << r;
    }
  }
}

// Puts a scripted sender in front of the spy to produce replies that the seeded server would not
// give: a bell with a message text, a list that cannot be read, and the reply that stands for a
// time-out. Commands without a script still reach the server.
TEST_F(Schedules, ScriptedRepliesTextsUnreadableListsAndTheSendersTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TScriptedSender scripted(spy_);
  services_.sender = &scripted;
  auto bell = [](const char* secs, const char* anetd) {
    return std::string("<DAYSCHEDULE ID=\"1\" T=\"08:00:00 AM\" Z=\"Hall\" F=\"/a.wav\" S=\"\" P=\"\" R=\"\" AI=\"5\" AT=\"") +
           anetd + "\" PS=\"" + secs + "\" EI=\"-1\" ET=\"\" SI=\"-1\" ST=\"\"/>";
  };
  // Wraps the items in a full reply. The count is passed separately and has to agree with the
  // number of items.
  auto list = [](const std::string& items, int n) {
    return "<THAPPSERVER><THOBJECT NAME=\"DAYSCHEDULER\"/><THCOMMAND NAME=\"GETDAYSCHEDULE\"/><COUNT>" +
           std::to_string(n) + "</COUNT>" + items + "</THAPPSERVER>";
  };
  // A message text shows instead of the sound.
  scripted.replies["GETDAYSCHEDULE"] = list(bell("-1", "Fire drill at ten"), 1);
  TfrmDaySchedule& day = DayOn("Regular Day");
  ASSERT_EQ(day.ScheduleGrid->rowCount(), 1);
  EXPECT_EQ(day.ScheduleGrid->item(0, TfrmDaySchedule::colDisplay)->text(), QStringLiteral("Send Text: Fire drill at ten"));

  // A list that cannot be read: three tries, one warning, the rows kept.
  scripted.replies["GETDAYSCHEDULE"] = list(bell("soon", ""), 1);
  scripted.asked = 0;
  const std::size_t boxes = boxes_.shown.size();
  day.LoadScheduleGrid(true);
  EXPECT_EQ(scripted.asked, 3);
  ASSERT_EQ(boxes_.shown.size(), boxes + 1);
  EXPECT_EQ(LastBox().rfind("Error updating schedule: ", 0), 0u) << LastBox();
  // The row of the earlier, readable list is still there: a failed reload must not empty the grid.
  EXPECT_EQ(day.ScheduleGrid->rowCount(), 1);

  // The sender's time-out counts as success: the dialog closes as after a save.
  scripted.replies.erase("GETDAYSCHEDULE");
  scripted.replies["ADDBELL"] = "<STATUS OSTATUS=\"0\"></STATUS>";
  dialogs_.answer = [&](QDialog& d) {
    auto& b = static_cast<TfrmAddBell&>(d);
    b.tab1.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/a.wav"));
    b.BitBtn5->click();
  };
  day.btnAddClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(boxes_.shown.size(), boxes + 1);
  // scripted is a local of this test, so the spy takes its place again before it goes.
  services_.sender = &spy_;
}

// Checks where a dialog and a question box are placed over their window. Across, the dialog is
// centred plus 10: 100 + (600 - 300) / 2 + 10 = 260. Down, it is centred plus the given offset:
// 100 + (400 - 200) / 2 = 200. Each direction falls back on its own when the dialog would leave
// the screen: 900 + 150 + 10 + 300 is more than 1280, so x becomes 900 + 10.
TEST(ScheduleRules, DialogsAndQuestionsGoOverTheirWindow) {
  const QSize screen(1280, 1024);
  struct TCase {
    const char* name;
    QRect owner;
    QSize own;
    int down;
    QPoint at;
  };
  const TCase kCases[] = {
      {"centred", {100, 100, 600, 400}, {300, 200}, 0, {260, 200}},
      {"centred, lower by 100", {100, 100, 600, 400}, {300, 200}, 100, {260, 300}},
      {"too wide: at the corner", {900, 100, 600, 400}, {300, 200}, 0, {910, 200}},
      {"too low: at the corner", {100, 800, 600, 400}, {300, 200}, 100, {260, 800}},
  };
  for (const TCase& c : kCases) EXPECT_EQ(DialogOverWindow(c.owner, c.own, screen, c.down), c.at) << c.name;
  EXPECT_EQ(QuestionOverWindow({40, 60, 600, 400}), QPoint(45, 160));
}

// Checks the rules that turn the editor's input into stored values without opening a window. The
// inputs start from a default of their type and set just the fields the case needs; the warnings
// are compared as names such as strcnwdirectory, not as the text shown to the operator.
TEST(ScheduleRules, BellEventValuesByType) {
  struct TCase {
    const char* name;
    TBellEventInput in;
    const char* warning;
    TBellEventValues out;
  };
  auto input = [](TBellEventType t) {
    TBellEventInput in;
    in.type = t;
    return in;
  };
  TBellEventInput folder = input(TBellEventType::RandomFile);
  folder.folder = "/s/r";
  TBellEventInput folderStop = folder;
  folderStop.folderStopAfter = true;
  folderStop.folderStopSeconds = "30";
  TBellEventInput sequence = input(TBellEventType::SoundSequence);
  sequence.sequence = "Chimes";
  // The last number of setio tells the actions apart: 1 closes the relay and 0 opens it, so these
  // give setio,2,1 and setio,2,0.
  TBellEventInput closeRelay = input(TBellEventType::BarixCommand);
  closeRelay.barixAction = TBarixAction::CloseRelay;
  closeRelay.relayNumber = 2;
  TBellEventInput openRelay = closeRelay;
  openRelay.barixAction = TBarixAction::OpenRelay;
  TBellEventInput custom = input(TBellEventType::IPRelayCommand);
  custom.barixAction = TBarixAction::Custom;
  custom.customCommand = "getio,3";
  TBellEventInput notNumber = input(TBellEventType::BarixCommand);
  notNumber.barixDuration = "5x";
  TBellEventInput noChoice = input(TBellEventType::Relay);
  // With none of the relay choices made, the result is the value -3 and not a warning, distinct
  // from -1 for closed and -2 for open.
  noChoice.relayChoice = TRelayChoice::None;
  const TCase kCases[] = {
      {"random file", folder, "", {"", "", "/s/r", -1}},
      {"random file stopped", folderStop, "", {"", "", "/s/r", 30}},
      {"random file without folder", input(TBellEventType::RandomFile), "strcnwdirectory", {}},
      {"sequence", sequence, "", {"", "Chimes", "", -1}},
      {"close relay 2", closeRelay, "", {"BARIXCOMMAND:setio,2,1", "", "", -1}},
      {"open relay 2", openRelay, "", {"BARIXCOMMAND:setio,2,0", "", "", -1}},
      {"custom", custom, "", {"BARIXCOMMAND:getio,3", "", "", -1}},
      {"duration not a number", notNumber, "strcnwdurationinv", {}},
      {"no relay choice", noChoice, "", {"-3", "", "", -1}},
      {"play list: nothing", input(TBellEventType::PlayList), "", {}},
  };
  for (const TCase& c : kCases) {
    const TBellEventOutcome o = BellEventValues(c.in);
    EXPECT_EQ(o.warning, c.warning) << c.name;
    // Values are compared only for input without a warning. ASSERT comes before the access because
    // the values are optional and may be absent.
    if (!*c.warning) {
      ASSERT_TRUE(o.values) << c.name;
      EXPECT_EQ(*o.values, c.out) << c.name;
    }
  }
  EXPECT_TRUE(IsUsbRelayZone("USB Relay 1"));
  // A relay zone needs more than the bare words: "USB Relay 2-3" counts, "USB Relay" does not, and
  // the case of the letters matters.
  EXPECT_TRUE(IsUsbRelayZone("USB Relay 2-3"));
  EXPECT_FALSE(IsUsbRelayZone("USB Relay"));
  EXPECT_FALSE(IsUsbRelayZone("usb relay 1"));
  // Starts as another type, so the check below proves that the lookup wrote the result. The name
  // is given in small letters and is still found.
  TBellEventType type = TBellEventType::SoundFile;
  EXPECT_TRUE(BellEventTypeOfName(QStringLiteral("barix command"), type));
  EXPECT_EQ(type, TBellEventType::BarixCommand);
  EXPECT_EQ(OfferedBellEventTypes(false, false).size(), 3u);
  EXPECT_EQ(OfferedBellEventTypes(true, true), std::vector<TBellEventType>{TBellEventType::Relay});
}

// A stored Barix bell opened while Barix devices are off: its command is
// shown, the reason is given, and OK stays off, so the bell is not saved
// with an empty event (which would silence it).
TEST_F(Schedules, ABarixBellEditedWhileBarixIsOffShowsWhyAndCannotBeSaved) {
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  // The whole test depends on Barix being off, so it stops here if the settings say otherwise.
  ASSERT_FALSE(gSettings.EnableBarix());
  TfrmDaySchedule& day = DayOn("Regular Day");
  struct TCase {
    const char* time;
    const char* stored;
    int action;
  };
  // Each stored command must open on its own action: a last number of 1 means close, which is
  // action 1; 55 is a duration in tenths, action 0; and a text that is not setio is custom, action
  // 3.
  const TCase kCases[] = {
      {"09:00:00", "BARIXCOMMAND:setio,2,1", 1},
      {"09:20:00", "BARIXCOMMAND:setio,2,55", 0},
      {"09:40:00", "BARIXCOMMAND:getio,3", 3},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.stored);
    const int row = RowOf(day, QLatin1String(c.time) + QStringLiteral(" AM"), QStringLiteral("Hall"));
    ASSERT_GE(row, 0);
    day.ScheduleGrid->selectRow(row);
    spy_.Clear();
    // Most checks sit inside the callback. If the dialog did not open they would not run at all,
    // and this flag makes that a failure.
    bool opened = false;
    dialogs_.answer = [&](QDialog& d) {
      opened = true;
      auto& bell = static_cast<TfrmAddBell&>(d);
      EXPECT_FALSE(bell.SelectedType(bell.tab1));
      EXPECT_EQ(bell.tab1.pages->currentWidget()->objectName(), QStringLiteral("tbBarixCommand"));
      EXPECT_EQ(bell.tab1.cbBarixCommand->currentIndex(), c.action);
      EXPECT_TRUE(bell.lblNoType->isVisible());
      EXPECT_TRUE(bell.lblNoType->text().contains(QStringLiteral("Barix devices are switched off")))
          << bell.lblNoType->text().toStdString();
      EXPECT_FALSE(bell.BitBtn6->isEnabled());
      // Tries the disabled button with the mouse and with the keyboard. The dialog should still be
      // open afterwards, so it is closed with BitBtn2, and no edit request may have been sent.
      QTest::mouseClick(bell.BitBtn6, Qt::LeftButton);
      QTest::keyClick(bell.BitBtn6, Qt::Key_Space);
      if (bell.isVisible()) bell.BitBtn2->click();
    };
    day.btnEditClick();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(spy_.Sent("DAYSCHEDULER", "EDITBELL").empty());
    EXPECT_EQ(SqlValue(std::string("select soundfile from scheduleitem where scheduleid=0 and scheduletime='") + c.time +
                       "'"),
              c.stored);
  }
}

// A Barix relay's duration stored in tenths of a second (5.5 s, half a
// second) shows in whole seconds; an edit that leaves the duration alone
// stores it as it was, and one that types a duration stores that.
TEST_F(Schedules, ABarixDurationInTenthsStaysUnlessTheOperatorTypesOne) {
  ASSERT_NO_FATAL_FAILURE(StartPlain("EnableBarix=1\n"));
  TfrmDaySchedule& day = DayOn("Regular Day");
  struct TCase {
    const char* name;
    const char* time;
    const char* shown;   // the duration field as the dialog opens
    const char* relay;   // the relay chosen, "" to leave it
    const char* typed;   // the duration typed, "" to leave it
    const char* stored;
  };
  // The field shows whole seconds with the rest cut off: 55 tenths read 5, and 5 tenths read 0. An
  // untouched duration keeps its tenths even when the relay changes, giving setio,3,55; a typed 7
  // is stored as 70. The shown 0 is accepted as long as nobody types it, although a typed 0 is
  // refused.
  const TCase kCases[] = {
      {"five and a half seconds, the time moved", "09:20:00", "5", "", "", "BARIXCOMMAND:setio,2,55"},
      {"half a second, the time moved", "09:30:00", "0", "", "", "BARIXCOMMAND:setio,2,5"},
      {"another relay", "09:20:00", "5", "3", "", "BARIXCOMMAND:setio,3,55"},
      {"a duration typed", "09:30:00", "0", "", "7", "BARIXCOMMAND:setio,2,70"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const int row = RowOf(day, QLatin1String(c.time) + QStringLiteral(" AM"), QStringLiteral("Hall"));
    ASSERT_GE(row, 0);
    day.ScheduleGrid->selectRow(row);
    // Cleared here so that the check for an empty list after the click concerns this case alone.
    boxes_.shown.clear();
    dialogs_.answer = [&](QDialog& d) {
      auto& bell = static_cast<TfrmAddBell&>(d);
      EXPECT_EQ(bell.tab1.teDuration->text().toStdString(), c.shown);
      // The time moves by a minute in each case, so there is something to save, and the stored row
      // can be looked up by its new time.
      bell.dttime->setTime(bell.dttime->time().addSecs(60));
      if (*c.relay) bell.tab1.cbRelayNumber->setCurrentIndex(bell.tab1.cbRelayNumber->findText(QLatin1String(c.relay)));
      if (*c.typed) bell.tab1.teDuration->setText(QLatin1String(c.typed));
      bell.BitBtn6->click();
    };
    day.btnEditClick();
    EXPECT_FALSE(dialogs_.stillOpen);
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    const QTime moved = QTime::fromString(QLatin1String(c.time), QStringLiteral("HH:mm:ss")).addSecs(60);
    EXPECT_EQ(SqlValue("select soundfile from scheduleitem where scheduleid=0 and scheduletime='" +
                       moved.toString(QStringLiteral("HH:mm:ss")).toStdString() + "'"),
              c.stored);
    // Back where the next case finds it.
    ASSERT_TRUE(Sql("update scheduleitem set scheduletime='" + std::string(c.time) +
                    "', soundfile='BARIXCOMMAND:setio,2," + (std::string(c.time) == "09:20:00" ? "55" : "5") +
                    "' where scheduleid=0 and scheduletime='" + moved.toString(QStringLiteral("HH:mm:ss")).toStdString() +
                    "';"));
    // The row was put back by SQL, which the window does not know about, so its grid is loaded
    // again before the next case looks for the old time.
    day.LoadDayScheduleList(QStringLiteral("Regular Day"), QString());
  }
}

// A relay choice made on either tab enables or disables both tabs' duration
// edits; the duration and interval spinners step within their ranges; the
// interval tab's own duration is what its run stores.
TEST_F(Schedules, EitherTabsRelayChoiceGovernsBothDurationsAndTheSpinnersKeepTheirRanges) {
  // Works in a single dialog: first the relay choices of both tabs, then the spinners, and finally
  // a run saved from the interval tab. The steps build on one another, since each click starts
  // from the state the one before it left.
  ASSERT_NO_FATAL_FAILURE(StartPlain());
  TfrmDaySchedule& day = DayOn("Exam Day");
  dialogs_.answer = [&](QDialog& d) {
    auto& bell = static_cast<TfrmAddBell&>(d);
    bell.PageControl1->setCurrentIndex(1);
    ChooseZone(bell, QStringLiteral("USB Relay 1"), true);
    ASSERT_EQ(bell.SelectedType(bell.tab2), TBellEventType::Relay);

    struct TChoice {
      const char* name;
      QRadioButton* choice;
      bool enabled;
    };
    // The last click made decides for both tabs, whichever tab it was on, while each tab keeps its
    // own checked button. In the last case the interval tab's button is already checked, so
    // clicking it does not toggle it; the edits must still be enabled, which means the click has
    // to count and not the change.
    const TChoice kChoices[] = {
        {"first tab: leave closed", bell.tab1.rbRelayClose, false},
        {"interval tab: leave open", bell.tab2.rbRelayOpen, false},
        {"interval tab: duration", bell.tab2.rbRelayDuration, true},
        {"first tab: leave open", bell.tab1.rbRelayOpen, false},
        {"first tab: duration", bell.tab1.rbRelayDuration, true},
        {"interval tab: leave closed", bell.tab2.rbRelayClose, false},
        {"interval tab: duration again", bell.tab2.rbRelayDuration, true},
        {"first tab: leave closed again", bell.tab1.rbRelayClose, false},
        {"interval tab: duration, already its choice", bell.tab2.rbRelayDuration, true},
    };
    for (const TChoice& c : kChoices) {
      c.choice->click();
      EXPECT_TRUE(c.choice->isChecked()) << c.name;
      EXPECT_EQ(bell.tab1.teRelayDuration->isEnabled(), c.enabled) << c.name;
      EXPECT_EQ(bell.tab2.teRelayDuration->isEnabled(), c.enabled) << c.name;
    }

    struct TStep {
      const char* name;
      TDigitSpinEdit* edit;
      const char* from;
      Qt::Key key;
      const char* to;
    };
    // Steps stop at the ends of the range. A number typed beyond the top drops to the top on the
    // next step, even a step down: 9999 gives 3600 and not 9998. An empty field steps up to 1.
    const TStep kSteps[] = {
        {"duration up", bell.tab2.teRelayDuration, "45", Qt::Key_Up, "46"},
        {"duration at its top", bell.tab2.teRelayDuration, "3600", Qt::Key_Up, "3600"},
        {"duration at its bottom", bell.tab2.teRelayDuration, "1", Qt::Key_Down, "1"},
        {"duration typed past its top", bell.tab2.teRelayDuration, "9999", Qt::Key_Down, "3600"},
        {"empty duration", bell.tab2.teRelayDuration, "", Qt::Key_Up, "1"},
        {"interval down", bell.teInterval, "60", Qt::Key_Down, "59"},
        {"interval at its top", bell.teInterval, "720", Qt::Key_Up, "720"},
        {"interval at its bottom", bell.teInterval, "1", Qt::Key_Down, "1"},
        {"interval typed past its top", bell.teInterval, "999", Qt::Key_Down, "720"},
    };
    for (const TStep& s : kSteps) {
      s.edit->setText(QLatin1String(s.from));
      QTest::keyClick(s.edit, s.key);
      EXPECT_EQ(s.edit->text().toStdString(), s.to) << s.name;
    }
    // Typing keeps digits only, up to the edit's length.
    bell.teInterval->setText(QString());
    // The letter and the minus sign are dropped, which leaves 1, 2, 3 and 4; the edit takes three
    // characters, so the 4 is lost too.
    QTest::keyClicks(bell.teInterval, QStringLiteral("1x2-34"));
    EXPECT_EQ(bell.teInterval->text(), QStringLiteral("123"));

    // Leaves the first tab on closed and the interval tab on duration, so a run that read the
    // wrong tab would send -1 in place of 45.
    bell.tab1.rbRelayClose->click();
    bell.tab2.rbRelayDuration->click();
    ASSERT_TRUE(bell.tab2.teRelayDuration->isEnabled());
    bell.tab2.teRelayDuration->setText(QString());
    QTest::keyClicks(bell.tab2.teRelayDuration, QStringLiteral("45"));
    bell.teInterval->setText(QStringLiteral("30"));
    bell.dtStart->setTime(QTime(8, 0, 0));
    bell.dtEnd->setTime(QTime(9, 0, 0));
    bell.Frame11->CustomAdvGlowButton1->click();
  };
  spy_.Clear();
  day.btnAddClick();
  const auto sent = spy_.Sent("DAYSCHEDULER", "ADDBELLRANGE");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "SOUNDFILE"), "45");
  EXPECT_EQ(Value(sent[0], "INTERVAL"), "30");
  // 8:00, 8:30 and 9:00 give three bells, each holding the 45 seconds as its sound file value.
  EXPECT_EQ(Bells("scheduleid=12 and zoneid=3 and soundfile='45'"), 3);
}
