// The rules of the windows that need no window: what the event drain makes
// of the server's events, where windows and buttons go, the desktop
// settings file, the reply reader, file filters and the autostart entry.
#include <gtest/gtest.h>

#include <QFile>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPushButton>
#include <QSettings>

#include <filesystem>

#include "core/dummy.h"
#include "core/xmlenvelope.h"
#include "testutil.h"
#include "ui/main/autostart.h"
#include "ui/main/clientsettings.h"
#include "ui/main/eventdrain.h"
#include "ui/main/mainwindow.h"
#include "ui/main/notificationbar.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/grid.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/texts.h"

namespace {

// A key the table lacks comes back in angle brackets, "nokey" as "<nokey>", so a caption built
// from a wrong key fails its comparison with the key in plain sight.
std::string MainText(std::string_view key) {
  for (const auto& [k, english] : TfrmMain::Texts())
    if (k == key) return std::string(english);
  return "<" + std::string(key) + ">";
}

// The object and method go in twice, as fields of the record and inside its XML, so the two agree.
// The one record that must not parse is written out by hand in the table, since this helper builds
// its text with BuildEvent.
TTHMessageRec Event(const std::string& object, const std::string& method, const std::string& payloadName = "",
                    const TXmlAttrs& attrs = {}) {
  return {object, method, BuildEvent(object, method, payloadName, attrs)};
}

}  // namespace

// Each row hands its whole list to InterpretEvents in one call and compares the outcome field by
// field. Records are taken in order and a later caption replaces an earlier one: 10:15:00 AM
// followed by 11:00:00 AM leaves 11:00:00 AM.
TEST(EventDrainRules, CaptionsHintsAndButtonsOfEachEvent) {
  using K = TButtonOp::TKind;
  const TTHMessageRec bellAt = Event("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", "10:15:00 AM"}});
  struct TCase {
    const char* name;
    std::vector<TTHMessageRec> records;
    // No value means that the caption stays as it is, while a TCaption of empty strings means that
    // it is cleared. The sequence step without a time expects TCaption{}, so the two cases must
    // stay apart.
    std::optional<TCaption> nextBell;
    std::optional<TCaption> nextSequence;
    // Compared in order as well as in content: an alert and its stop in one list give Select
    // "Fire" and then DeselectAll. Reversed, the button would be left selected.
    std::vector<TButtonOp> buttons;
    bool stopIntercom;
    // Just the number of lines is compared, so the wording of the log can change without touching
    // the table.
    size_t logLines;
  };
  const TCase cases[] = {
      {"an empty list changes nothing", {}, std::nullopt, std::nullopt, {}, false, 0},
      {"no bell scheduled",
       {Event("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", ""}})},
       TCaption{"Next Bell: None Scheduled", ""}, std::nullopt, {}, false, 0},
      {"a bell without a payload element reads as none scheduled",
       {Event("SCHEDULER", "SCHEDULEUPDATED")}, TCaption{"Next Bell: None Scheduled", ""}, std::nullopt, {}, false, 0},
      {"scheduler disabled",
       {Event("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", "DISABLED"}})},
       TCaption{"Next Bell: Scheduler Disabled", "Scheduler disabled.  Enable scheduler under Options in the menu bar."},
       std::nullopt, {}, false, 0},
      {"a time", {bellAt}, TCaption{"Next Bell: 10:15:00 AM", ""}, std::nullopt, {}, false, 0},
      {"two in one tick: the later shows",
       {bellAt, Event("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", "11:00:00 AM"}})},
       TCaption{"Next Bell: 11:00:00 AM", ""}, std::nullopt, {}, false, 0},
      {"a sequence step with a time",
       {Event("SCHEDULER", "SEQUENCEEVENT", "FIRSTSEQUENCEEVENT", {{"BELLTIME", "10:15:30 AM"}})}, std::nullopt,
       TCaption{"Sequence: 10:15:30 AM", "Next event in sequence: 10:15:30 AM"}, {}, false, 0},
      {"a sequence step without a time clears caption and hint",
       {Event("SCHEDULER", "SEQUENCEEVENT", "FIRSTSEQUENCEEVENT", {{"BELLTIME", ""}})}, std::nullopt, TCaption{}, {},
       false, 0},
      {"a record that does not parse is dropped with a log line",
       {{"SCHEDULER", "SCHEDULEUPDATED", "<THMESSAGE><oops"}, bellAt}, TCaption{"Next Bell: 10:15:00 AM", ""},
       std::nullopt, {}, false, 1},
      {"an alert selects its button and stops intercom messages, a stop clears them",
       {Event("NOTIFICATION", "NOTIFICATIONACTIVATED", "ACTIVATION", {{"NAME", "Fire"}}),
        Event("NOTIFICATION", "NOTIFICATIONSTOPPED")},
       std::nullopt, std::nullopt, {{K::Select, "Fire"}, {K::DeselectAll, ""}}, true, 0},
      {"other objects and methods change nothing",
       {Event("OTHER", "SCHEDULEUPDATED"), Event("SCHEDULER", "ELSE"), Event("NOTIFICATION", "ELSE")}, std::nullopt,
       std::nullopt, {}, false, 0},
  };
  for (const TCase& c : cases) {
    // The EXPECT lines go on after a failure, so one row can fail at several of them; the trace
    // puts the row's name into each message.
    SCOPED_TRACE(c.name);
    const TDrainOutcome out = InterpretEvents(c.records, MainText);
    EXPECT_EQ(out.nextBell, c.nextBell);
    EXPECT_EQ(out.nextSequence, c.nextSequence);
    EXPECT_EQ(out.buttons, c.buttons);
    EXPECT_EQ(out.stopIntercomMessage, c.stopIntercom);
    EXPECT_EQ(out.logLines.size(), c.logLines);
  }
  // Device events are handed on by their method name alone, for others to act on.
  const TDrainOutcome device = InterpretEvents({Event("DEVICEMANAGER", "PCCLIENTUPDATED")}, MainText);
  EXPECT_EQ(device.deviceEvents, std::vector<std::string>{"PCCLIENTUPDATED"});
  // The start's word that the sound card has no device, or that a kill cut
  // an alert off, goes to the status bar.
  for (const char* method : {kSoundOutputMissingMethod, kServerNoticeMethod}) {
    // The status text is taken from the TEXT attribute of the payload, the same way for both
    // methods.
    const TDrainOutcome status =
        InterpretEvents({Event(kSoundOutputMissingObject, method, "STATUS", {{"TEXT", "Told"}})}, MainText);
    EXPECT_EQ(status.statusText, std::optional<std::string>("Told")) << method;
  }
  // An ordinary event leaves the status text without a value, which differs from an empty text
  // that would wipe what the status bar shows.
  EXPECT_EQ(InterpretEvents({bellAt}, MainText).statusText, std::nullopt);
}

// What a dialog's OK sends when a colleague changed values while it was
// open: the operator's own changes over the values as they are now.
TEST(OwnChangesRules, TheOperatorsChangesOverTheCurrentValues) {
  struct TCase {
    const char* name;
    // loaded is what the dialog was filled with, shown what it holds at OK, current what the
    // server has by then, and sent the expected result. Where shown differs from loaded the
    // operator's value counts, elsewhere the current one. Loaded A=1 B=2, shown A=1 B=5 and
    // current A=0 B=2 give A=0 B=5.
    TXmlAttrs loaded, shown, current, sent;
  };
  const TCase cases[] = {
      {"nothing changed anywhere", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}},
       {{"A", "1"}, {"B", "2"}}},
      {"a colleague's change stays", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, {{"A", "0"}, {"B", "2"}},
       {{"A", "0"}, {"B", "2"}}},
      {"each keeps its own field", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "5"}}, {{"A", "0"}, {"B", "2"}},
       {{"A", "0"}, {"B", "5"}}},
      {"both changed one field: this OK wins", {{"A", "1"}}, {{"A", "3"}}, {{"A", "0"}}, {{"A", "3"}}},
      {"changed back to what it was counts as untouched", {{"A", "1"}}, {{"A", "1"}}, {{"A", "7"}}, {{"A", "7"}}},
      {"empty values are values", {{"A", "Mon Day"}}, {{"A", "Mon Day"}}, {{"A", ""}}, {{"A", ""}}},
      {"a value the server no longer reports goes as shown", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}},
       {{"B", "9"}}, {{"A", "1"}, {"B", "9"}}},
      {"the order is the dialog's", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, {{"B", "4"}, {"A", "3"}},
       {{"A", "3"}, {"B", "4"}}},
  };
  // A field that current lacks has no newer value to take and goes out as shown: with just B=9
  // reported, A=1 stays and B becomes 9.
  for (const TCase& c : cases) EXPECT_EQ(OwnChangesOver(c.loaded, c.shown, c.current), c.sent) << c.name;

  using TNames = std::vector<std::string>;
  struct TListCase {
    const char* name;
    // The same four stages for plain lists: the result is current without what the operator took
    // away, followed by what the operator added. Loaded x y, shown x y z and current y give y z,
    // because x is gone from current and z is new in shown. An entry both sides added appears
    // once.
    TNames loaded, shown, current, sent;
  };
  const TListCase lists[] = {
      {"a colleague emptied the list", {"x"}, {"x"}, {}, {}},
      {"a colleague added one", {"x"}, {"x"}, {"x", "y"}, {"x", "y"}},
      {"the operator added one, a colleague took one away", {"x", "y"}, {"x", "y", "z"}, {"y"}, {"y", "z"}},
      {"the operator took one away that a colleague kept", {"x", "y"}, {"y"}, {"x", "y"}, {"y"}},
      {"both added the same one", {}, {"x"}, {"x"}, {"x"}},
      {"both took the same one away", {"x"}, {}, {}, {}},
  };
  for (const TListCase& c : lists) EXPECT_EQ(OwnChangesOver(c.loaded, c.shown, c.current), c.sent) << c.name;

  // Records known by what comes before their "=".
  auto key = [](const std::string& record) { return record.substr(0, record.find('=')); };
  // The key of "a=1" is "a"; a record without "=" would be its own key, as find then gives npos. A
  // changed record leaves its place and goes to the end: loaded a=1 b=1, shown a=3 b=1 and current
  // a=1 b=2 give b=2 a=3, in that order.
  const TListCase records[] = {
      {"a colleague changed one the operator left alone", {"a=1", "b=1"}, {"a=1", "b=1"}, {"a=2", "b=1"},
       {"a=2", "b=1"}},
      {"each changed another", {"a=1", "b=1"}, {"a=3", "b=1"}, {"a=1", "b=2"}, {"b=2", "a=3"}},
      {"both changed the same one: this OK wins", {"a=1"}, {"a=3"}, {"a=2"}, {"a=3"}},
      {"both added the same key: this OK wins", {}, {"a=3"}, {"a=2"}, {"a=3"}},
      {"the operator took away one a colleague changed", {"a=1", "b=1"}, {"b=1"}, {"a=2", "b=1"}, {"b=1"}},
      {"a colleague added one, the operator took another away", {"a=1", "b=1"}, {"b=1"}, {"a=1", "b=1", "c=1"},
       {"b=1", "c=1"}},
  };
  // The key makes a=1, a=2 and a=3 states of one record. By the rule for plain lists they would be
  // three separate entries, and loaded a=1, shown a=3, current a=2 would send both a=2 and a=3.
  for (const TListCase& c : records) EXPECT_EQ(OwnChangesOver(c.loaded, c.shown, c.current, key), c.sent) << c.name;
}

// CentredOver puts the middle of the dialog on the middle of its owner and gives up on that when
// too little of the dialog would be on the screen. All of it is whole-number arithmetic on
// rectangles, so no window is opened.
TEST(PlacementRules, DialogsCentreOverTheMainWindowOrFallBackToItsCorner) {
  struct TCase {
    const char* name;
    QRect owner;
    QSize own;
    QSize screen;
    QPoint at;
  };
  // In the first row 691 / 2 is 345 and 641 / 2 is 320, which puts the dialog at 295, 270. In the
  // third row the centred x would be 1800 + 200 - 50 = 1950 on a screen 1920 wide, so the owner's
  // corner is used. In the second row negative positions stand, since enough of the dialog is
  // still visible.
  const TCase cases[] = {
      {"centred, halves truncated", {100, 50, 691, 641}, {300, 200}, {1920, 1080}, {100 + 345 - 150, 50 + 320 - 100}},
      {"a dialog larger than its owner goes left and up", {0, 0, 200, 100}, {400, 300}, {1920, 1080}, {-100, -100}},
      {"less than 40 pixels on screen across: the owner's corner", {1800, 100, 400, 300}, {100, 100}, {1920, 1080},
       {1800, 100}},
      {"less than 40 pixels on screen down: the owner's corner", {100, 1000, 400, 200}, {100, 100}, {1920, 1080},
       {100, 1000}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CentredOver(c.owner, c.own, c.screen), c.at);
  }
  // The step lies just above 800: a screen 800 wide still gets the small window, one of 801 the
  // large one.
  EXPECT_EQ(DefaultMainPlacement(800), QRect(50, 50, 440, 400));
  EXPECT_EQ(DefaultMainPlacement(801), QRect(50, 50, 690, 640));
}

TEST(PlacementRules, DialogsOverAWindowStayOnTheScreen) {
  struct TCase {
    const char* name;
    // Picks which of the two functions the row is for. They differ in the shift to the right and
    // in how the height is found, and share the handling of the screen's edges.
    bool belowTop;  // the rule 15 right, 120 down, else centred plus 10
    QRect owner;
    QSize own;
    QSize screen;
    QPoint at;
  };
  // In the second row 1500 + 300 - 200 + 10 is 1610, and 400 more passes 1920, so x falls back to
  // 1500 + 10. In the third row 500 - 460 is 40, and 40 + 920 already equals the screen's 960. The
  // two directions are settled apart: a fallback across leaves the height as worked out, and the
  // other way round.
  const TCase cases[] = {
      {"centred plus 10, odd sizes truncated", false, {101, 51, 501, 401}, {201, 101}, {1920, 1080},
       {101 + 250 - 100 + 10, 51 + 200 - 50}},
      {"past the right edge: the owner's left plus 10", false, {1500, 100, 600, 400}, {400, 100}, {1920, 1080},
       {1510, 100 + 200 - 50}},
      {"exactly at the right edge counts as past it", false, {0, 0, 1000, 400}, {920, 100}, {960, 1080},
       {10, 200 - 50}},
      {"past the bottom: the owner's top", false, {100, 900, 400, 200}, {100, 200}, {1920, 1080},
       {100 + 200 - 50 + 10, 900}},
      {"centred plus 15, 120 down", true, {100, 50, 691, 641}, {301, 200}, {1920, 1080},
       {100 + 345 - 150 + 15, 170}},
      {"past the right edge: the owner's left plus 15", true, {1700, 50, 400, 400}, {300, 200}, {1920, 1080},
       {1715, 170}},
      {"120 down past the bottom: the owner's top", true, {100, 990, 400, 400}, {300, 200}, {1920, 1080},
       {100 + 200 - 150 + 15, 990}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.belowTop ? DialogBelowOwnerTop(c.owner, c.own, c.screen) : DialogCentredOver(c.owner, c.own, c.screen),
              c.at);
  }
  // A dialog narrower than its first label plus 25 pixels grows by the difference.
  EXPECT_EQ(WidthFitIncrease(300, 250), 0);
  // 250 + 25 is 275, so a width of 275 just fits and 274 lacks one pixel.
  EXPECT_EQ(WidthFitIncrease(275, 250), 0);
  EXPECT_EQ(WidthFitIncrease(274, 250), 1);
  // 301 + 25 - 200 = 126.
  EXPECT_EQ(WidthFitIncrease(200, 301), 126);
}

// Text widths depend on the font in use, so the positions are checked against each other and not
// against fixed pixel numbers.
TEST(PlacementRules, ALongerCaptionWidensItsButtonAndMovesTheNext) {
  EXPECT_EQ(ButtonWidthFor(50), 50 + 2 * kButtonMarginHorz + 8);
  QPushButton first(QStringLiteral("OK"));
  QPushButton second(QStringLiteral("Cancel"));
  first.move(70, 6);
  PlaceButtonRightOf(first, second, 10);
  // With the short caption this is 70 + the button's width + 10, so taking 80 off it further down
  // gives the old width back for the comparison with the new one.
  const int shortRight = second.x();
  EXPECT_EQ(shortRight, 70 + GetButtonWidth(first) + 10);
  first.setText(QStringLiteral("Aceptar los cambios"));
  EXPECT_GT(GetButtonWidth(first), shortRight - 80);
  // Placing is not automatic: after a change of caption it has to be called again, or the second
  // button stays where the short caption put it.
  PlaceButtonRightOf(first, second, 10);
  EXPECT_GT(second.x(), shortRight);
  QWidget label;
  label.setGeometry(12, 0, 80, 20);
  // Left plus width, 12 + 80, which is the first pixel past the control. QRect::right() would give
  // 91.
  EXPECT_EQ(GetControlRight(label), 92);
}

TEST(ClientSettingsRules, DefaultsAndDamagedValues) {
  TTempAppDir home;
  const QString file = QString::fromStdString((home.path() / "client.conf").string());
  struct TCase {
    const char* name;
    const char* content;  // "" for no file
    TClientSettings expected;
    // The file is read back just for rows where this is true.
    bool rewritten;       // all six values written again
  };
  // The defaults depend on the screen's width, so the expected values start from the same 1280
  // that is passed to StartupClientSettings below.
  const TClientSettings wide = DefaultClientSettings(1280);
  TClientSettings stored = wide;
  stored.AutoStartClient = false;
  // The order is Status, Left, Top, Width, Height, which is not the order of the keys in the file.
  stored.MainWindowPlacement = {1, 10, 20, 700, 500};
  // What a damaged Width leaves behind: Status and Height are read before it and kept, while Left
  // and Top stay at their defaults although the file holds good values of 10 and 20 for them.
  TClientSettings partly = wide;
  partly.MainWindowPlacement.Status = 1;
  partly.MainWindowPlacement.Height = 480;
  const TCase cases[] = {
      {"no file: the defaults", "", wide, false},
      {"every value read", "AutoStartClient=false\n[Main]\nStatus=1\nHeight=500\nWidth=700\nLeft=10\nTop=20\n", stored,
       false},
      {"a damaged Width: what came before it is kept and all six are written",
       "[Main]\nStatus=1\nHeight=480\nWidth=wide\nLeft=10\nTop=20\n", partly, true},
      {"a damaged Boolean keeps the default", "AutoStartClient=perhaps\n", wide, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a row would find the file of the row before it, and the row for a missing file
    // relies on there being none.
    QFile::remove(file);
    if (*c.content) WriteFileText(file.toStdString(), c.content);
    EXPECT_EQ(StartupClientSettings(file, 1280), c.expected);
    if (c.rewritten) {
      // Opened after the call, so it sees what was written. The damaged file had no
      // AutoStartClient at all; finding it as "true" shows that more than the bad value was put
      // back.
      QSettings written(file, QSettings::IniFormat);
      EXPECT_EQ(written.value("Main/Width").toString(), QString::number(c.expected.MainWindowPlacement.Width));
      EXPECT_EQ(written.value("Main/Top").toString(), QString::number(c.expected.MainWindowPlacement.Top));
      EXPECT_EQ(written.value("AutoStartClient").toString(), QStringLiteral("true"));
    }
  }
  EXPECT_EQ(DefaultClientSettings(800).MainWindowPlacement, (TMainWindowPlacement{0, 50, 50, 440, 400}));
  EXPECT_TRUE(DefaultClientSettings(800).AutoStartClient);
}

TEST(ReplyReaderRules, OnlyTheAnswerToTheRequestCounts) {
  // The second item spells its attribute "b" in lower case on purpose, for the look-up without
  // regard to case at the end.
  const std::string list = WrapReply("NOTIFICATION", "LISTNOTIFICATIONS",
                                     "<COUNT>2</COUNT><NOTIFICATION A=\"1\" B=\"x\"></NOTIFICATION>"
                                     "<NOTIFICATION A=\"2\" b=\"y\"></NOTIFICATION>");
  struct TCase {
    const char* name;
    std::string reply;
    bool matches;
    bool error;
    // No value when the count is missing, is no number or is negative, so a caller can tell that
    // from a true count of 0.
    std::optional<size_t> count;
    size_t items;
  };
  // An error for the right command still matches, so Matches() alone does not mean success. A bare
  // status without object and command does not match, even an OK one. Count() passes on what the
  // reply claims, 9, while Items() holds the one element present, so loops must go by Items().
  const TCase cases[] = {
      {"a list", list, true, false, 2, 2},
      {"another command's reply", WrapReply("NOTIFICATION", "OTHER", "<COUNT>1</COUNT>"), false, false, {}, 0},
      {"the sender's time-out status", StatusOK(), false, false, {}, 0},
      {"not XML", "<THAPPSERVER", false, false, {}, 0},
      {"an error", WrapReply("NOTIFICATION", "LISTNOTIFICATIONS", StatusError(-5, "gone")), true, true, {}, 0},
      {"a count that is no number", WrapReply("NOTIFICATION", "LISTNOTIFICATIONS", "<COUNT>two</COUNT>"), true, false,
       {}, 0},
      {"a count larger than the items gives the items there are",
       WrapReply("NOTIFICATION", "LISTNOTIFICATIONS", "<COUNT>9</COUNT><N></N>"), true, false, 9, 1},
      {"a negative count", WrapReply("NOTIFICATION", "LISTNOTIFICATIONS", "<COUNT>-1</COUNT>"), true, false, {}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TReplyReader r(c.reply, "NOTIFICATION", "LISTNOTIFICATIONS");
    EXPECT_EQ(r.Matches(), c.matches);
    EXPECT_EQ(r.IsError(), c.error);
    EXPECT_EQ(r.Count(), c.count);
    EXPECT_EQ(r.Items().size(), c.items);
  }
  const TReplyReader error(WrapReply("MAIN", "X", StatusError(-3001, "broken")), "MAIN", "X");
  EXPECT_EQ(error.ErrorText(), "Error: -3001 - broken");
  const TReplyReader reader(list, "NOTIFICATION", "LISTNOTIFICATIONS");
  // Index 1 is the second item, the one with the lower-case attribute.
  EXPECT_EQ(TReplyReader::AttrNoCase(reader.Items()[1], "B"), "y");
  // Compared as a whole string: without data the request has no element after the command, and its
  // empty elements are written with a closing tag.
  EXPECT_EQ(BuildRequest("MAIN", "PINGSERVER", std::nullopt),
            "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT><THCOMMAND NAME=\"PINGSERVER\"></THCOMMAND></THAPPCLIENT>");
}

// A bare file name is looked for in the notificationicons folder under the given one. A full path
// is left alone, be it one that starts with a slash or one with a drive letter.
TEST(NotificationBarRules, IconPathsAndListEntries) {
  EXPECT_EQ(NotificationIconPath("fire.png", "/opt/t/"), "/opt/t/notificationicons/fire.png");
  EXPECT_EQ(NotificationIconPath("/srv/icons/fire.png", "/opt/t/"), "/srv/icons/fire.png");
  EXPECT_EQ(NotificationIconPath("C:\\icons\\fire.bmp", "/opt/t/"), "C:\\icons\\fire.bmp");
  const TReplyReader r(WrapReply("NOTIFICATION", "LISTNOTIFICATIONS",
                                 "<COUNT>1</COUNT><NOTIFICATION NOTIFICATIONID=\"4\" NOTIFICATIONNAME=\"Fire\" "
                                 "ICON=\"f.png\" CONFIRM=\"True\"></NOTIFICATION>"),
                       "NOTIFICATION", "LISTNOTIFICATIONS");
  const auto entries = ReadNotificationButtons(r);
  // A fatal check, because reading the value of an empty optional on the next line would be
  // undefined.
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<TNotificationButtonRec>{{"4", "Fire", "f.png", true}}));
}

// The Notifications menu's items, in bar order: each takes the first letter
// or digit of its name not taken before it; a name's own '&' shows as it is.
TEST(NotificationBarRules, EachMenuItemTakesAFreeLetterOfItsName) {
  const struct {
    const char* name;
    const char* item;
  } kInOrder[] = {
      {"Fire", "&Fire"},
      {"Flood", "F&lood"},
      {"fire drill", "f&ire drill"},
      {"R&D lab", "&R&&D lab"},
      {"112", "&112"},
      {"121", "1&21"},
      {"&-", "&&-"},
      {"", ""},
      {"Lockdown", "L&ockdown"},
  };
  // Carried from call to call, so the order of the rows matters. Fire takes F, which sends Flood
  // on to l and "fire drill" to i, as case does not count. Lockdown then finds L gone and takes o.
  // "&-" has no letter or digit, so it just gets its own sign doubled.
  QSet<QChar> taken;
  for (const auto& c : kInOrder) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithAccessKey(QString::fromUtf8(c.name), taken).toStdString(), c.item);
  }
}

TEST(FileFilterRules, WavePatternsMatchEitherCase) {
  struct TCase {
    const char* filter;
    const char* expected;
  };
  // Each pattern is followed by its counterpart in the other case, so "*.wav *.MP3" becomes four
  // patterns. "*" has no other case and stays single, and text without a pattern is returned
  // unchanged.
  const TCase cases[] = {
      {"Wave Files (*.WAV)", "Wave Files (*.WAV *.wav)"},
      {"Sounds (*.wav *.MP3);;All (*)", "Sounds (*.wav *.WAV *.MP3 *.mp3);;All (*)"},
      {"No patterns", "No patterns"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BothCaseFilter(QLatin1String(c.filter)), QLatin1String(c.expected)) << c.filter;
}

TEST(AutostartRules, TheEntryQuotesTheProgramAndItsFolderAndIsWrittenAndRemoved) {
  struct TCase {
    const char* program;
    const char* folder;  // TOLVEX_HOME at registration; "" when not set
    const char* exec;
  };
  // The expected texts are raw strings, exactly as they stand in the file. Quotes, dollar signs,
  // backquotes and backslashes are escaped twice, once for the quoted argument and once for the
  // entry's string value: a quote gets two backslashes before it, and one backslash becomes four.
  // A percent sign is doubled, as a single one starts a field code. A line break is written as a
  // backslash and n.
  const TCase cases[] = {
      {"/usr/bin/tolvex-gui", "", R"("/usr/bin/tolvex-gui" startup)"},
      {"/opt/my bells/tolvex-gui", "", R"("/opt/my bells/tolvex-gui" startup)"},
      {"/opt/a\"b$c`d/x", "", R"("/opt/a\\"b\\$c\\`d/x" startup)"},
      {"/opt/100%/x", "", R"("/opt/100%%/x" startup)"},
      {"/usr/bin/tolvex-gui", "/srv/bells", R"(env "TOLVEX_HOME=/srv/bells" "/usr/bin/tolvex-gui" startup)"},
      {"/usr/bin/tolvex-gui", "/home/ann/School Bells", R"(env "TOLVEX_HOME=/home/ann/School Bells" "/usr/bin/tolvex-gui" startup)"},
      {"/usr/bin/tolvex-gui", "/srv/a\"b$c`d\\e", R"(env "TOLVEX_HOME=/srv/a\\"b\\$c\\`d\\\\e" "/usr/bin/tolvex-gui" startup)"},
      {"/usr/bin/tolvex-gui", "/srv/100%;x", R"(env "TOLVEX_HOME=/srv/100%%;x" "/usr/bin/tolvex-gui" startup)"},
      {"/usr/bin/tolvex-gui", "/srv/two\nlines", R"(env "TOLVEX_HOME=/srv/two\nlines" "/usr/bin/tolvex-gui" startup)"},
  };
  TTempAppDir home;
  const QString file = QString::fromStdString((home.path() / "autostart" / "tolvex-gui.desktop").string());
  for (const TCase& c : cases) {
    const QString program = QString::fromUtf8(c.program), folder = QString::fromUtf8(c.folder);
    EXPECT_EQ(AutostartExec(program, folder), QString::fromUtf8(c.exec)) << c.program << " " << c.folder;
    // The file written holds the entry whole, its Exec on one line.
    ASSERT_TRUE(ApplyAutostart(true, file, program, folder)) << c.folder;
    const std::string entry = ReadFileText(file.toStdString());
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    // The line breaks on both sides make this a check of the complete line; a raw line break from
    // the folder's name would cut it short.
    EXPECT_NE(entry.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nTerminal=false\n"), std::string::npos) << entry;
  }
  // Removing needs neither program nor folder, just the file's path.
  EXPECT_TRUE(ApplyAutostart(false, file, {}));
  EXPECT_FALSE(QFile::exists(file));
  // Nothing to remove is no failure.
  EXPECT_TRUE(ApplyAutostart(false, file, {}));
}

TEST(TranslationRules, AWindowsOwnTextsComeFirstAndMissingOnesFallBackToEnglish) {
  TTempAppDir home;
  CreateHiddenForm();
  WriteFileText(home.path() / "languages" / "fr.lang",
                "[shared]\nstrcnexit=Quitter\n[frmMain]\nstrcnnextbell=Prochaine sonnerie :\n"
                "[frmOther]\nstrcncurrenttime=Autre\n");
  int changes = 0;
  // The connection is kept so that it can be cut at the end. The lambda refers to the local
  // counter, and a language change in a later test would otherwise write to a variable that is
  // gone.
  const QMetaObject::Connection c =
      QObject::connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, [&] { ++changes; });
  SetUiLanguage(TLanguage::French);
  // Made once and used under both languages: the later checks on the same object expect English,
  // so a text has to follow the language at the time it is asked for.
  const TUiTexts main("frmMain", TfrmMain::Texts());
  struct TCase {
    const char* key;
    const char* text;
  };
  const TCase cases[] = {
      {"strcnnextbell", "Prochaine sonnerie :"},  // the window's own, translated
      {"strcncurrenttime", "Current Time:"},      // another window's text does not leak; English
      {"strcnexit", "Quitter"},                   // shared, translated
      {"strcnview", "View"},                      // shared, English
  };
  for (const TCase& t : cases) EXPECT_EQ(main.Text(t.key), QString::fromUtf8(t.text)) << t.key;
  EXPECT_EQ(main.Text("nokey", "fallback"), QStringLiteral("fallback"));
  // Also puts the language back, as it is shared by the tests of this process. Together with
  // French above it makes the two changes counted below.
  SetUiLanguage(TLanguage::English);
  EXPECT_EQ(main.Text("strcnnextbell"), QStringLiteral("Next Bell:"));
  EXPECT_EQ(main.Text("strcnexit"), QStringLiteral("Exit"));
  EXPECT_EQ(changes, 2);
  QObject::disconnect(c);
  FreeHiddenForm();
}

TEST(PrintingRules, APdfPrinterWritesThePages) {
  TTempAppDir home;
  const QString file = QString::fromStdString((home.path() / "report.pdf").string());
  TPdfPrinting printer(file);
  int pages = 0;
  // The caller's function draws all pages and starts each further one itself with newPage().
  EXPECT_TRUE(printer.Print(nullptr, QStringLiteral("Report"), [&](QPainter& p, QPagedPaintDevice& device) {
    p.drawText(100, 100, QStringLiteral("page one"));
    device.newPage();
    p.drawText(100, 100, QStringLiteral("page two"));
    pages = 2;
  }));
  // Set at the end of the drawing, so it shows that the function ran to its end; it is not a count
  // read from the file.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(ReadFileText(file.toStdString()).substr(0, 5), "%PDF-");
}

TEST(GridRules, DataRowsFromOneAndNoRowForAnEmptyList) {
  QTableWidget grid(0, 3);
  // The second row is one cell short and column 0 is named as hidden. The missing cell gets no
  // item, so code reading the grid has to expect a null pointer there.
  FillGrid(grid, {{"7", "Hall", "On"}, {"9", "Gym"}}, {0});
  EXPECT_EQ(grid.rowCount(), 2);
  EXPECT_EQ(grid.item(GridRow(2), 1)->text(), QStringLiteral("Gym"));
  EXPECT_EQ(grid.item(GridRow(2), 2), nullptr);
  EXPECT_TRUE(grid.isColumnHidden(0));
  EXPECT_TRUE(GridRowHasData(grid, 1));
  // Filling replaces what was there, and an empty list leaves no blank row behind.
  FillGrid(grid, {}, {0});
  EXPECT_EQ(grid.rowCount(), 0);
  EXPECT_FALSE(GridRowHasData(grid, 0));
}
