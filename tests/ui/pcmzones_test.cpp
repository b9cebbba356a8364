// The PCM Zone Manager and its two dialogs over the real server and
// database; the SIP destination manager is a queue of the test's own that
// takes each call request and keeps it.
#include <QAccessible>
#include <QMdiSubWindow>
#include <QProcess>

#include <atomic>
#include <thread>

#include "playback/sipservices.h"
#include "ui/guiharness.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/desktopservices.h"

namespace pcmzones_test {

using namespace std::chrono_literals;

// Takes call requests and keeps them.
class TServingQueue : public TSIPDestRequestFields {
 public:
  // The thread starts in the constructor's body, when the lock, the list and the flag it uses are
  // already built. It polls for requests about every millisecond until quit_ is set.
  TServingQueue() {
    thread_ = std::thread([this] {
      while (!quit_) {
        ServeCallRequest([this](const TSIPDestCallRequest& r) {
          std::lock_guard<std::mutex> g(lock_);
          taken_.push_back(r);
        });
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The flag has to be set before the join, or the loop would never end. The join has to come
  // before the members go, because the thread still uses them.
  ~TServingQueue() override {
    quit_ = true;
    thread_.join();
  }
  bool IsExtensionPlaying(const std::string&) const override { return false; }
  // Returns a copy made under the lock, because the thread may add a request while the test reads
  // the list.
  std::vector<TSIPDestCallRequest> Taken() {
    std::lock_guard<std::mutex> g(lock_);
    return taken_;
  }

 private:
  std::mutex lock_;
  std::vector<TSIPDestCallRequest> taken_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Answers one command as a sender that gave up waiting would.
class TTimingOutSender final : public TCommandSender {
 public:
  explicit TTimingOutSender(TCommandSender& next) : next_(next) {}
  std::string Send(const std::string& request) override { return next_.Send(request); }
  // Only the send with a time limit is replaced: it never reaches next_, so the server does not
  // see the command and a bare status without content comes back. The send without a limit passes
  // through.
  std::string Send(const std::string& request, std::chrono::milliseconds) override {
    ++timedOut;
    (void)request;
    return R"(<STATUS OSTATUS="0"></STATUS>)";
  }
  int timedOut = 0;

 private:
  TCommandSender& next_;
};

// Runs the window against a started server with known codes. Tests call the window's handlers
// directly, answer its dialogs through a callback and its boxes through prepared answers, and then
// compare the grid, the commands sent and the stored rows.
class PCMZoneWindow : public TGuiTest {
 protected:
  // Runs even after a failed ASSERT, so a queue that one test installed is not left for the next
  // one.
  void TearDown() override {
    SetSIPDestManager(nullptr);
    TGuiTest::TearDown();
  }
  // The codes of zone 00 are stored as 30, 4, 100 and those of zone 05 as 12, 7, both out of
  // numeric order, so that a test can tell stored order from sorted order. An ASSERT in here
  // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartWith(int zones) {
    Settings("PCMZoneCount=" + std::to_string(zones) + "\nPCMTrunkExt=700\n");
    ASSERT_FALSE(Start());
    gSettings.SetPCMZoneCount(zones);
    gSettings.SetPCMTrunkExt("700");
    ASSERT_TRUE(Sql("delete from pcmzonecode; insert into pcmzonecode(zoneid,zonecode,zonenotes) values "
                    "('00','30','Office'),('00','4','Hall'),('00','100','Gym'),('03','9','Library'),"
                    "('05','12',''),('05','7','');"));
  }
  TfrmPCMZoneManager& Window() {
    QMdiSubWindow* sub = Main().OpenChild(kPCMZoneManagerItem);
    return *qobject_cast<TfrmPCMZoneManager*>(sub->widget());
  }
  // Gives each row as code/note, so 30 with the note Office reads "30/Office" and a code without a
  // note reads "12/".
  static QStringList Codes(const TfrmPCMZoneManager& w) {
    QStringList out;
    for (int r = 0; r < w.ZoneGrid->rowCount(); ++r)
      out << w.ZoneGrid->item(r, 0)->text() + QLatin1Char('/') + w.ZoneGrid->item(r, 1)->text();
    return out;
  }
  // The zone has to be in the list: findText gives -1 for one that is not, and that would clear
  // the choice.
  static void ChooseZone(TfrmPCMZoneManager& w, const char* zone) {
    const int index = w.cbZone->findText(QLatin1String(zone));
    w.cbZone->setCurrentIndex(index);
    w.cbZoneChange(index);
  }
  // Adds (row -1) or edits a code through the dialog.
  void PutCode(TfrmPCMZoneManager& w, int row, const char* code, const char* note) {
    // The answer has to be in place before the button's handler below runs, because that handler
    // opens the dialog.
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmPCMAddZoneCode&>(d);
      EXPECT_EQ(dialog.windowTitle(), row < 0 ? "Add Zone Code" : "Edit Zone Code");
      dialog.tePCMZoneCode->setText(QString::fromUtf8(code));
      dialog.tePCMZoneCodeNotes->setText(QString::fromUtf8(note));
      // The focus goes to the button first, so that finding it on the code afterwards shows that
      // the dialog moved it there.
      dialog.Frame11->CustomAdvGlowButton1->setFocus();
      dialog.Frame11->CustomAdvGlowButton1->click();
      // A refused code: the focus is back on it.
      if (dialog.isVisible()) {
        EXPECT_EQ(dialog.focusWidget(), dialog.tePCMZoneCode);
      }
    };
    if (row < 0) {
      w.btnAddCodeClick();
    } else {
      w.ZoneGrid->selectRow(row);
      w.btnEditCodeClick();
    }
  }
  // Reads the table over a connection of its own, past the window and the server. Rows come in
  // rowid order as "30/Office;4/Hall;100/Gym;", so a changed order shows as well; a zone without
  // rows gives an empty string.
  std::string Stored(const std::string& zone) {
    std::string out;
    sqlite3* conn = nullptr;
    if (sqlite3_open(db().c_str(), &conn) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "select zonecode,zonenotes from pcmzonecode where zoneid='" + zone + "' order by rowid";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "/" +
               reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + ";";
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  std::string LastBox() const { return boxes_.shown.empty() ? std::string() : boxes_.shown.back().text.toStdString(); }
};

}  // namespace pcmzones_test

using pcmzones_test::PCMZoneWindow;

TEST(PCMZoneRules, ZoneNamesAndCodeOrder) {
  EXPECT_EQ(PCMZoneNames(12).front(), QStringLiteral("00"));
  EXPECT_EQ(PCMZoneNames(12).back(), QStringLiteral("11"));
  EXPECT_EQ(PCMZoneNames(12).size(), 12);
  // The names count from 00, so 99 zones end at 98 and two digits are enough for the largest
  // count.
  EXPECT_EQ(PCMZoneNames(99).back(), QStringLiteral("98"));
  EXPECT_TRUE(PCMZoneNames(0).isEmpty());
  struct TCase {
    const char* a;
    const char* b;
    bool less;
  };
  // Codes compare as numbers: 4 comes before 30 although "30" is the smaller text, and 007 comes
  // before 8. Equal codes are not less in either direction, as a sort needs, and text that is no
  // number comes after the numbers.
  const TCase cases[] = {{"4", "30", true},   {"30", "4", false}, {"9", "10", true},  {"007", "8", true},
                         {"8", "007", false}, {"12", "12", false}, {"99", "x", true}, {"x", "1", false}};
  for (const TCase& c : cases)
    EXPECT_EQ(PCMCodeLess(QLatin1String(c.a), QLatin1String(c.b)), c.less) << c.a << " < " << c.b;
  // Leading zeros are allowed, so "0099" is a code of its own spelling and not an error.
  for (const char* code : {"0", "12", "0099"}) EXPECT_TRUE(IsPCMZoneCode(QLatin1String(code))) << code;
  for (const char* code : {"", "1#", "*5", "1 2", "-3", "1.5"}) EXPECT_FALSE(IsPCMZoneCode(QLatin1String(code))) << code;
}

TEST_F(PCMZoneWindow, ListsTheZonesAndShowsEachZonesCodesAsStored) {
  ASSERT_NO_FATAL_FAILURE(StartWith(12));
  EXPECT_TRUE(Main().Item(QStringLiteral("PCMZoneManager"))->isEnabled());
  EXPECT_TRUE(Main().Item(QStringLiteral("dxBarLargeButton7"))->isEnabled());
  TfrmPCMZoneManager& w = Window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("PCM Zone Manager"));
  // No caption stands by the code grid: a screen reader hears its own name.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(w.ZoneGrid)->text(QAccessible::Name), QStringLiteral("Zone Codes"));
  ASSERT_EQ(w.cbZone->count(), 12);
  EXPECT_EQ(w.cbZone->itemText(0), QStringLiteral("00"));
  EXPECT_EQ(w.cbZone->itemText(11), QStringLiteral("11"));
  // Opening a zone does not sort it: the rows stand as stored, 30, 4, 100, and Save stays off
  // because nothing was changed.
  EXPECT_EQ(Codes(w), (QStringList{"30/Office", "4/Hall", "100/Gym"}));
  EXPECT_FALSE(w.btnSave->isEnabled());
  ChooseZone(w, "03");
  EXPECT_EQ(Codes(w), QStringList{"9/Library"});
  ChooseZone(w, "06");
  EXPECT_TRUE(Codes(w).isEmpty());
  EXPECT_FALSE(w.btnEditCode->isEnabled());
  EXPECT_FALSE(w.btnDeleteCode->isEnabled());
}

// Codes are digits only; the first code of an empty zone is its first row;
// Save sends the rows there are and stores them.
TEST_F(PCMZoneWindow, CodesAreCheckedSortedAndSavedAsShown) {
  ASSERT_NO_FATAL_FAILURE(StartWith(12));
  TfrmPCMZoneManager& w = Window();
  ChooseZone(w, "06");
  struct TCase {
    const char* code;
    std::string warning;
  };
  const TCase refused[] = {{"", "Please enter a zone code"}, {"1#", "Zone codes are digits only"},
                           {"*2", "Zone codes are digits only"}, {"1 2", "Zone codes are digits only"}};
  for (const TCase& c : refused) {
    // Emptied for each case, so that the box read below belongs to this code and not to the one
    // before.
    boxes_.shown.clear();
    PutCode(w, -1, c.code, "x");
    EXPECT_TRUE(dialogs_.stillOpen) << c.code;
    EXPECT_EQ(LastBox(), c.warning) << c.code;
  }
  EXPECT_TRUE(Codes(w).isEmpty());
  EXPECT_FALSE(w.btnSave->isEnabled());

  boxes_.shown.clear();
  PutCode(w, -1, "12", "front hall");
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(Codes(w), QStringList{"12/front hall"});
  EXPECT_TRUE(w.btnSave->isEnabled());
  // The quotes in the note have to survive the request to the server and the database; the checks
  // of the stored row and of the reloaded grid below cover both ways.
  PutCode(w, -1, "7", "gym \"east\"");
  EXPECT_EQ(Codes(w), (QStringList{"7/gym \"east\"", "12/front hall"}));
  // Editing the 12 to 3 moves it to the top.
  PutCode(w, 1, "3", "front hall");
  EXPECT_EQ(Codes(w), (QStringList{"3/front hall", "7/gym \"east\""}));
  EXPECT_TRUE(boxes_.shown.empty()) << LastBox();

  // Drops what was sent earlier, so that exactly one UPDATEPCMZONES can be expected from this one
  // click.
  spy_.Clear();
  w.btnSaveClick();
  EXPECT_FALSE(w.btnSave->isEnabled());
  const auto sent = spy_.Sent("ZONEMANAGER", "UPDATEPCMZONES");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "ZONECOUNT"), "2");
  EXPECT_EQ(Value(sent[0], "ZONEID"), "06");
  EXPECT_EQ(Stored("06"), "3/front hall;7/gym \"east\";");
  // What was saved comes back the same.
  ChooseZone(w, "00");
  ChooseZone(w, "06");
  EXPECT_EQ(Codes(w), (QStringList{"3/front hall", "7/gym \"east\""}));

  // Deleting the last code asks, and Save then empties the zone.
  for (int i = 0; i < 2; ++i) {
    // The first round removes 3 and the second the remaining 7, which is why the last question
    // names code 7.
    boxes_.Answer(mbOK);
    w.btnDeleteCodeClick();
  }
  EXPECT_EQ(LastBox(), "Are you sure you would like to remove zone code 7?");
  EXPECT_TRUE(Codes(w).isEmpty());
  w.btnSaveClick();
  EXPECT_EQ(Stored("06"), "");
  // Saving an empty grid clears only the zone shown; the rows of zone 00 are untouched.
  EXPECT_EQ(Stored("00"), "30/Office;4/Hall;100/Gym;");
}

TEST_F(PCMZoneWindow, UnsavedCodesAreKeptUntilTheOperatorLetsThemGo) {
  ASSERT_NO_FATAL_FAILURE(StartWith(12));
  TfrmPCMZoneManager& w = Window();
  PutCode(w, -1, "55", "new");
  // Adding a code sorts the whole grid, not just the new row: 30, 4, 100 with 55 becomes 4, 30,
  // 55, 100.
  const QStringList unsaved{"4/Hall", "30/Office", "55/new", "100/Gym"};
  ASSERT_EQ(Codes(w), unsaved);

  // Changing the zone: No keeps the zone and its grid.
  boxes_.shown.clear();
  boxes_.Answer(mbNo);
  ChooseZone(w, "03");
  EXPECT_EQ(LastBox(), "Would you like to change zones without saving the current zone?");
  EXPECT_EQ(boxes_.shown.back().at, w.mapToGlobal(QPoint(0, 0)));
  // The combo box had already moved to 03 when the question came, so No has to set it back to 00.
  EXPECT_EQ(w.cbZone->currentText(), QStringLiteral("00"));
  EXPECT_EQ(Codes(w), unsaved);
  EXPECT_TRUE(w.btnSave->isEnabled());

  // Configure Zones: OK with unsaved codes asks the same; No keeps them.
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmPCMZoneSettings&>(d);
    dialog.tePCMZoneCount->setText(QStringLiteral("20"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  boxes_.Answer(mbNo);
  w.btnConfigureClick();
  EXPECT_EQ(LastBox(), "Would you like to change zones without saving the current zone?");
  EXPECT_EQ(Codes(w), unsaved);
  // No holds on to the codes only; the new count is stored all the same.
  EXPECT_EQ(gSettings.PCMZoneCount(), 20);

  // Closing: Cancel keeps the window open, No closes it unsaved.
  QPointer<QMdiSubWindow> sub = Main().Child(kPCMZoneManagerItem);
  boxes_.Answer(mbCancel);
  sub->close();
  QApplication::processEvents();
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->isVisible());
  EXPECT_EQ(LastBox(), "Would you like to save the current zone?");
  EXPECT_EQ(boxes_.shown.back().buttons, unsigned(mbYes | mbNo | mbCancel));
  boxes_.Answer(mbNo);
  sub->close();
  // sub is a QPointer and turns null once the window is deleted. The test waits for that instead
  // of expecting it as soon as close returns.
  EXPECT_TRUE(WaitFor([&] { return sub.isNull(); }));
  // The stored order is still 30, 4, 100, so neither the added 55 nor the sorting reached the
  // database.
  EXPECT_EQ(Stored("00"), "30/Office;4/Hall;100/Gym;");

  // Yes saves, then closes.
  TfrmPCMZoneManager& again = Window();
  // The earlier window is deleted, so its reference must not be used any more; this code goes into
  // the newly opened one.
  PutCode(again, -1, "56", "kept");
  sub = Main().Child(kPCMZoneManagerItem);
  boxes_.Answer(mbYes);
  sub->close();
  EXPECT_TRUE(WaitFor([&] { return sub.isNull(); }));
  // Saving writes the zone as the grid shows it, so the old rows take the sorted order too. The 55
  // dropped with the first window is not among them.
  EXPECT_EQ(Stored("00"), "4/Hall;30/Office;56/kept;100/Gym;");
}

TEST_F(PCMZoneWindow, SettingsDialogRefusesCountsOutsideOneTo99AndRebuildsTheList) {
  ASSERT_NO_FATAL_FAILURE(StartWith(32));
  TfrmPCMZoneManager& w = Window();
  ChooseZone(w, "03");
  const std::string range = "Invalid number of zones.  Zone count should be between 1 and 99";
  struct TCase {
    const char* count;
    std::string warning;  // empty: stored
  };
  // The accepted count comes last: the refused cases expect 32 zones with 03 chosen, which 12
  // changes.
  const TCase cases[] = {{"0", range}, {"100", range}, {"ten", "Invalid PCM Zone Count"}, {"12", ""}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.count);
    boxes_.shown.clear();
    spy_.Clear();
    // These are filled while the dialog is open and checked after the click returns. A result
    // still at -1 would mean that the dialog never came up.
    int result = -1;
    bool keptOpen = false;
    bool focusOnCount = false;
    QString trunkAfter;
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmPCMZoneSettings&>(d);
      // Each round types 701 and the next still finds 700, so a refused count holds back the trunk
      // extension as well.
      EXPECT_EQ(dialog.tePCMTrunkExt->text(), QStringLiteral("700"));
      dialog.tePCMZoneCount->setText(QLatin1String(c.count));
      dialog.tePCMTrunkExt->setText(QStringLiteral("701"));
      dialog.chkspeakers->setChecked(true);
      dialog.Frame11->CustomAdvGlowButton1->setFocus();
      dialog.Frame11->CustomAdvGlowButton1->click();
      result = dialog.result();
      keptOpen = dialog.isVisible();
      focusOnCount = dialog.focusWidget() == dialog.tePCMZoneCount;
      trunkAfter = dialog.tePCMTrunkExt->text();
      // The operator gives up after reading the warning.
      if (keptOpen) dialog.reject();
    };
    w.btnConfigureClick();
    const auto sent = spy_.Sent("ZONEMANAGER", "UPDATEPCMZONESETTINGS");
    if (c.warning.empty()) {
      EXPECT_EQ(result, QDialog::Accepted);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Names(sent[0]), (std::vector<std::string>{"PCMZONECOUNT", "PCMTRUNKEXT", "PCMSpeakers"}));
      // A ticked box travels as -1, not as 1 or True.
      EXPECT_EQ(Value(sent[0], "PCMSpeakers"), "-1");
      EXPECT_EQ(gSettings.PCMZoneCount(), 12);
      EXPECT_EQ(gSettings.PCMTrunkExt(), "701");
      EXPECT_TRUE(gSettings.PCMSpeakers());
      EXPECT_EQ(w.cbZone->count(), 12);
      // With nothing unsaved the list is rebuilt and starts again at 00, although 03 still exists
      // among 12 zones.
      EXPECT_EQ(w.cbZone->currentText(), QStringLiteral("00"));
      EXPECT_EQ(Codes(w).size(), 3);
    } else {
      // The dialog stays with what was typed, the focus on the count.
      EXPECT_TRUE(keptOpen);
      EXPECT_TRUE(focusOnCount);
      EXPECT_EQ(trunkAfter, QStringLiteral("701"));
      EXPECT_EQ(LastBox(), c.warning);
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(gSettings.PCMZoneCount(), 32);
      EXPECT_EQ(w.cbZone->count(), 32);
      EXPECT_EQ(w.cbZone->currentText(), QStringLiteral("03"));
    }
  }
}

// Zone 05 with the codes 12 and 7 reaches the SIP destination manager as
// the trunk call "*05127#--"; the window waits for the server's bound.
TEST_F(PCMZoneWindow, UploadAndDefaultHandTheDialStringToTheSIPDestinations) {
  ASSERT_NO_FATAL_FAILURE(StartWith(12));
  auto queue = std::make_shared<pcmzones_test::TServingQueue>();
  SetSIPDestManager(queue);
  TfrmPCMZoneManager& w = Window();
  ChooseZone(w, "06");

  // Nothing to upload: nothing is sent and the box says so.
  spy_.Clear();
  w.btnUploadClick();
  EXPECT_TRUE(spy_.Sent("ZONEMANAGER", "UPLOADTOPCM").empty());
  EXPECT_EQ(LastBox(), "There are no zone codes to upload");

  // Zone 05 as stored: 12, then 7.
  ChooseZone(w, "05");
  // The upload follows the grid's order, so 12 has to stand before 7 here for the dial string
  // checked below.
  ASSERT_EQ(Codes(w), (QStringList{"12/", "7/"}));
  boxes_.shown.clear();
  w.btnUploadClick();
  EXPECT_EQ(LastBox(), "Uploading zone to PCM");
  EXPECT_EQ(boxes_.shown.back().type, TMsgDlgType::Information);
  w.btnDefaultClick();
  EXPECT_EQ(LastBox(), "Defaulting zone in PCM");
  const std::vector<TSIPDestCallRequest> taken = queue->Taken();
  ASSERT_EQ(taken.size(), 2u);
  // Built from "*", the zone 05, the codes 12 and 7 without a separator, and "#--". The default
  // call below has the same frame with no codes in it: "*05#--".
  EXPECT_EQ(taken[0].sendzone, "*05127#--");
  EXPECT_EQ(taken[0].sendextension, "700");
  EXPECT_EQ(taken[1].sendzone, "*05#--");
  const auto sent = spy_.Sent("ZONEMANAGER", "UPLOADTOPCM");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "ZONECOUNT"), "2");
  for (const auto wait : spy_.Timeouts()) EXPECT_EQ(wait, kPCMCommandWait);
  // One wait for the upload and one for the default; the refused upload of the empty zone sent
  // nothing and so adds none.
  EXPECT_EQ(spy_.Timeouts().size(), 2u);

  // Unsaved codes go up as the grid shows them, and stay unsaved.
  PutCode(w, -1, "3", "");
  w.btnUploadClick();
  ASSERT_EQ(queue->Taken().size(), 3u);
  // Adding 3 sorted the grid to 3, 7, 12, so the string is "*05", then "3", "7", "12", then "#--".
  // The database still holds 12 and 7, which shows that the upload reads the grid.
  EXPECT_EQ(queue->Taken()[2].sendzone, "*053712#--");
  EXPECT_TRUE(w.btnSave->isEnabled());

  // The server's refusal is shown as its error.
  SetSIPDestManager(nullptr);
  // With no manager set the server itself refuses the command, and the window passes on its number
  // and text.
  w.btnDefaultClick();
  EXPECT_EQ(LastBox(), "Error: -2012 - WARNING: SIP destinations are not enabled");

  // A sender that gave up waiting: the outcome is not known.
  pcmzones_test::TTimingOutSender late(spy_);
  // Put in place for this one upload and taken out again right after, because late lives only
  // until the end of the test.
  services_.sender = &late;
  w.btnUploadClick();
  services_.sender = &spy_;
  EXPECT_EQ(late.timedOut, 1);
  EXPECT_NE(LastBox().find("the result is unknown"), std::string::npos) << LastBox();
}

TEST_F(PCMZoneWindow, PrintZoneWritesEveryCodeWithItsNote) {
  ASSERT_NO_FATAL_FAILURE(StartWith(12));
  const QString file = QString::fromStdString((home_.path() / "zone.pdf").string());
  TPdfPrinting pdf(file);
  services_.printing = &pdf;
  TfrmPCMZoneManager& w = Window();
  // Row 1 is chosen so that the check after printing can tell that the operator's selection was
  // left alone.
  w.ZoneGrid->selectRow(1);
  w.btnPrintClick();
  services_.printing = nullptr;
  EXPECT_EQ(w.ZoneGrid->currentRow(), 1);
  QProcess text;
  text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
  // Needs the pdftotext program on the machine; if it cannot be started, the wait fails and the
  // test stops here.
  ASSERT_TRUE(text.waitForFinished(60000));
  const QString out = QString::fromUtf8(text.readAllStandardOutput());
  EXPECT_TRUE(out.contains(QStringLiteral("PCM Zone Manager - 00"))) << out.toStdString();
  for (const char* code : {"30", "4", "100"}) {
    const QString line = QString::fromLatin1(code);
    bool found = false;
    // The code has to begin its line and be followed by a space, so "4" is not satisfied by a
    // longer number such as 40 or by a digit elsewhere on the page.
    for (const QString& l : out.split(QLatin1Char('\n')))
      if (l.trimmed().startsWith(line + QLatin1Char(' '))) found = true;
    EXPECT_TRUE(found) << code << "\n" << out.toStdString();
  }
  // (Words without ligatures: the PDF text of "Office" reads back as one glyph "ffi".)
  EXPECT_TRUE(out.contains(QStringLiteral("Hall")) && out.contains(QStringLiteral("Gym"))) << out.toStdString();
}
