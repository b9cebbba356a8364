// The notification windows' rules that need no window: a step's grid text,
// the code of a command label, the commands a zone is offered, where the
// dialogs go, the Barionet inputs being edited and reading a step list.
#include <gtest/gtest.h>

#include "core/xmlenvelope.h"
#include "ui/notifications/notificationsteps.h"
#include "ui/services/desktopservices.h"
#include "ui/services/commandsender.h"
#include "ui/widgets/belleventtypes.h"

namespace {

// Takes the place of the translated texts. An unknown key gives "?", so a step text that asks for
// an unexpected key fails its comparison visibly instead of coming out blank.
QString English(std::string_view key) {
  static const std::pair<std::string_view, const char*> kTexts[] = {
      {"strcnplay", "Play"},
      {"strcnsleep", "Sleep"},
      {"strcnseconds", "Seconds"},
      {"strcnrepeattostep", "Repeat To Step"},
      {"strcnsetrelay", "Set Relay"},
      {"strcnresetrelay", "Reset Relay"},
      {"strcnsendtextanetd", "Send text to Advanced Networks displays"},
      {"strcnsendtextemclock", "Send text to emClock displays"},
      {"strcnsendtext", "Send Text:"}};
  for (const auto& [k, t] : kTexts)
    if (k == key) return QString::fromLatin1(t);
  return QStringLiteral("?");
}

// Leaves all fields but the command at their defaults, which some cases rely on: Step(5) has
// setrelay unset and so reads as a relay reset.
TNotificationActionRecord Step(int command) {
  TNotificationActionRecord s;
  s.command = command;
  return s;
}

}  // namespace

// Pins the grid text for codes 0 to 8 and for one code beyond them. A sound file is shown without
// its folder, whether the path uses slashes or backslashes, and an unknown code gives an empty
// text rather than an error. The S-Tech text keeps its trailing space when the step has no
// message.
TEST(NotificationSteps, GridTextOfEveryCode) {
  struct TCase {
    const char* name;
    TNotificationActionRecord step;
    const char* text;
  };
  // Builds a step of the given code and lets the case fill in the one field its text depends on.
  auto with = [](int code, auto set) {
    TNotificationActionRecord s = Step(code);
    set(s);
    return s;
  };
  const TCase cases[] = {
      {"sound file with its folder", with(0, [](auto& s) { s.soundfile = "/opt/tolvex/sounds/fire.wav"; }), "Play fire.wav"},
      {"sound file of a Windows path", with(0, [](auto& s) { s.soundfile = "C:\\bells\\sounds\\gong.wav"; }), "Play gong.wav"},
      {"bare sound file", with(0, [](auto& s) { s.soundfile = "tone.wav"; }), "Play tone.wav"},
      {"sequence", with(1, [](auto& s) { s.sequencename = "Evacuation"; }), "Play Evacuation"},
      {"Barix command", with(2, [](auto& s) { s.barixcommand = "setio,1,50"; }), "Barix: setio,1,50"},
      {"sleep", with(3, [](auto& s) { s.sleepduration = 30; }), "Sleep 30 Seconds"},
      {"repeat", with(4, [](auto& s) { s.repeatstep = 2; }), "Repeat To Step 2"},
      {"relay set", with(5, [](auto& s) { s.setrelay = true; }), "Set Relay"},
      {"relay reset", Step(5), "Reset Relay"},
      {"ANETD", Step(6), "Send text to Advanced Networks displays"},
      {"emClock", Step(7), "Send text to emClock displays"},
      {"S-Tech", Step(8), "Send Text: "},
      {"unknown code", Step(9), ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(StepActionText(c.step, English).toStdString(), c.text) << c.name;
}

// A label is turned into a code by its index in the full list of labels, so the code doesn't
// depend on the language. No match gives 0: with "Schlafen" in place 3 of the German list,
// "Schlafen" gives 3 while the English "Sleep" gives 0.
TEST(NotificationSteps, CodeOfALabelIsItsPlaceInTheFullListWithoutRegardToCase) {
  const QStringList english = {"Play Sound File", "Play Sound Sequence", "Send Barix Command", "Sleep",
                               "Repeat To Step", "Set/Reset USB Relay", "Send Text to ANETD Displays",
                               "emClock Message", "S-Tech Text Message"};
  QStringList german = english;
  german[3] = QStringLiteral("Schlafen");
  struct TCase {
    const char* label;
    const QStringList* labels;
    int code;
  } const cases[] = {
      {"Sleep", &english, 3},
      {"sleep", &english, 3},
      {"REPEAT TO STEP", &english, 4},
      {"S-Tech Text Message", &english, 8},
      {"Schlafen", &german, 3},
      {"Sleep", &german, 0},
      {"", &english, 0},
      {"Something else", &english, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(StepCodeOfLabel(QLatin1String(c.label), *c.labels), c.code) << c.label;
}

// Codes 0, 3 and 4 are offered in all these cases. Code 1 is left out for a SIP zone, and code 2
// needs Barix and a zone that is not SIP. keep is the code of the step being edited, -1 for none;
// it is added in its sorted place even if the zone wouldn't offer it, and not twice if it is
// already there.
TEST(NotificationSteps, CommandsOfferedForAZone) {
  struct TCase {
    const char* zone;
    bool barix;
    int keep;
    std::vector<int> codes;
  } const cases[] = {
      {"Main Building", false, -1, {0, 1, 3, 4}},
      {"Main Building", true, -1, {0, 1, 2, 3, 4}},
      {"SIP:2001-05-Office", true, -1, {0, 3, 4}},
      {"SIP:", true, -1, {0, 1, 2, 3, 4}},  // no extension: an ordinary name
      {"sip:2001", true, -1, {0, 1, 2, 3, 4}},
      {"Main Building", false, 6, {0, 1, 3, 4, 6}},
      {"Main Building", false, 2, {0, 1, 2, 3, 4}},
      {"SIP:2001-05-Office", false, 1, {0, 1, 3, 4}},
      {"Main Building", true, 3, {0, 1, 2, 3, 4}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(OfferedStepCodes(QLatin1String(c.zone), c.barix, c.keep), c.codes) << c.zone << " keep " << c.keep;
}

// Across, the dialog is centred on its owner and moved 15 to the right: 100 + 350 - 200 + 15 =
// 265. If the owner's centre plus half the dialog reaches the screen width, x falls back to the
// owner's left edge plus 15: 580 + 500 + 200 = 1280 does, 579 gives 1279 and does not. Down, it
// sits 120 below the owner's top unless that reaches the screen height: 904 + 120 = 1024 falls
// back to 904, 903 gives 1023 and stays. Nothing holds it back at the left edge.
TEST(NotificationSteps, DialogPlacementReachesBothScreenEdges) {
  const QSize screen(1280, 1024);
  const QSize dialog(400, 300);
  struct TCase {
    const char* name;
    QRect owner;
    QPoint at;
  } const cases[] = {
      {"centred with room", QRect(100, 100, 700, 500), QPoint(100 + 350 - 200 + 15, 220)},
      {"right half just fits", QRect(500, 0, 700, 500), QPoint(500 + 350 - 200 + 15, 120)},
      {"past the right edge", QRect(900, 0, 600, 500), QPoint(900 + 15, 120)},
      {"exactly at the right edge", QRect(580, 0, 1000, 500), QPoint(580 + 15, 120)},
      {"a pixel short of the right edge", QRect(579, 0, 1000, 500), QPoint(579 + 500 - 200 + 15, 120)},
      {"bottom edge reached", QRect(0, 904, 700, 100), QPoint(150 + 15, 904)},
      {"just above the bottom", QRect(0, 903, 700, 100), QPoint(150 + 15, 1023)},
      {"left of the screen", QRect(-300, -50, 200, 100), QPoint(-300 + 100 - 200 + 15, 70)},
      {"odd sizes truncate", QRect(0, 0, 701, 0), QPoint(350 - 200 + 15, 120)},
  };
  for (const TCase& c : cases) EXPECT_EQ(NotificationDialogPlacement(c.owner, dialog, screen), c.at) << c.name;
}

// The list keeps at least one row, blank when nothing is stored, so Rows().size() is 1 where
// StoredCount() is 0. Callers that need the real number must use StoredCount().
TEST(NotificationSteps, BarionetInputsRefuseTwinsAndKeepOneRow) {
  TBarionetInputs in;
  EXPECT_EQ(in.Rows().size(), 1u);
  EXPECT_EQ(in.StoredCount(), 0);
  EXPECT_TRUE(in.Add({"Hall", "3", 0}));
  EXPECT_EQ(in.Rows().size(), 1u);  // the empty first row is filled
  // Device and input together identify an entry; the action doesn't count, so a different action
  // still makes it a twin.
  EXPECT_FALSE(in.Add({"Hall", "3", 2}));
  EXPECT_TRUE(in.Add({"Hall", "4", 1}));
  EXPECT_TRUE(in.Add({"Gate", "3", 1}));
  EXPECT_EQ(in.StoredCount(), 3);
  // Edited into another row's device and input: refused; unchanged: accepted.
  EXPECT_FALSE(in.Replace(1, {"Hall", "3", 1}));
  // The row being replaced is not compared with itself, otherwise changing just the action would
  // be refused as a twin.
  EXPECT_TRUE(in.Replace(1, {"Hall", "4", 3}));
  EXPECT_EQ(in.Rows()[1].action, 3);
  // Rows move up after a removal, so removing row 0 twice takes both Hall entries and leaves Gate.
  in.Remove(0);
  in.Remove(0);
  EXPECT_EQ(in.StoredCount(), 1);
  in.Remove(0);
  EXPECT_EQ(in.Rows().size(), 1u);
  EXPECT_EQ(in.StoredCount(), 0);
  // The blank row left by the last removal is filled again rather than kept beside the new entry.
  EXPECT_TRUE(in.Add({"Gate", "1", 0}));
  EXPECT_EQ(in.StoredCount(), 1);
}

// The input alternates name and pattern, separated by bars. A pattern already written in the name
// is replaced by the real one, semicolons within a pattern become spaces, and the pairs are joined
// by two semicolons, the form Qt's file dialogs take.
TEST(NotificationSteps, FileFiltersForTheFileDialog) {
  EXPECT_EQ(FileDialogFilter(QStringLiteral("Wav files (*.wav)|*.WAV")).toStdString(), "Wav files (*.WAV)");
  EXPECT_EQ(FileDialogFilter(QStringLiteral("Wav files (*.wav)|*.WAV|M3U Playlists|*.m3u")).toStdString(),
            "Wav files (*.WAV);;M3U Playlists (*.m3u)");
  EXPECT_EQ(FileDialogFilter(QStringLiteral("Images|*.bmp;*.png")).toStdString(), "Images (*.bmp *.png)");
}

// A list is read if the reply names the expected object and command and carries no error. The
// smaller of COUNT and the number of items decides: COUNT 5 with two items gives 2, COUNT 1 gives
// 1.
TEST(NotificationSteps, AStepListIsReadOnlyUnderItsOwnEnvelope) {
  const std::string head = "<THAPPSERVER><THOBJECT NAME=\"NOTIFICATION\"></THOBJECT>";
  const std::string list = head + "<THCOMMAND NAME=\"GETNOTIFICATIONACTIONS\"></THCOMMAND>";
  // The second step writes its attribute names and its "true" in lower case, so reading must
  // ignore case in both.
  const std::string steps =
      "<ACTION EVENTID=\"7\" STEPNUMBER=\"1\" COMMAND=\"3\" ZONENAME=\"Gym\" SLEEPDURATION=\"30\"></ACTION>"
      "<ACTION eventid=\"9\" stepnumber=\"2\" command=\"5\" zonename=\"Hall\" setrelay=\"true\"></ACTION>";
  struct TCase {
    const char* name;
    std::string reply;
    std::optional<std::size_t> count;
  } const cases[] = {
      {"two of two", list + "<COUNT>2</COUNT>" + steps + "</THAPPSERVER>", 2},
      {"count above the items", list + "<COUNT>5</COUNT>" + steps + "</THAPPSERVER>", 2},
      {"count below the items", list + "<COUNT>1</COUNT>" + steps + "</THAPPSERVER>", 1},
      {"an error status", list + "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"x\"></STATUS></THAPPSERVER>", std::nullopt},
      {"another command's reply",
       head + "<THCOMMAND NAME=\"LISTNOTIFICATIONS\"></THCOMMAND><COUNT>2</COUNT>" + steps + "</THAPPSERVER>",
       std::nullopt},
      {"not XML", "<THAPPSERVER", std::nullopt},
  };
  for (const TCase& c : cases) {
    const auto read = ReadActionList(TReplyReader(c.reply, "NOTIFICATION", "GETNOTIFICATIONACTIONS"));
    // Stops the test on a mismatch, so the dereferences below are reached just when both sides
    // hold a value.
    ASSERT_EQ(read.has_value(), c.count.has_value()) << c.name;
    if (!read) continue;
    ASSERT_EQ(read->size(), *c.count) << c.name;
    EXPECT_EQ((*read)[0].eventid, 7) << c.name;
    EXPECT_EQ((*read)[0].sleepduration, 30) << c.name;
    if (read->size() > 1) {
      EXPECT_EQ((*read)[1].zonename, "Hall") << c.name;
      EXPECT_TRUE((*read)[1].setrelay) << c.name;
    }
  }
}

// Attr takes a position, not a name, and gives an empty text past the last attribute. Item finds
// nothing when the third child has another name, as with STATUS here, or when the reply belongs to
// a command other than the one asked for.
TEST(NotificationSteps, ASingleItemIsTheThirdChildOfItsName) {
  const std::string head =
      "<THAPPSERVER><THOBJECT NAME=\"NOTIFICATION\"></THOBJECT><THCOMMAND NAME=\"GETNOTIFICATIONACTION\"></THCOMMAND>";
  const TReplyReader step(head + "<ACTION EVENTID=\"4\"></ACTION></THAPPSERVER>", "NOTIFICATION", "GETNOTIFICATIONACTION");
  ASSERT_TRUE(step.Item("ACTION"));
  EXPECT_EQ(step.Item("ACTION")->Attr(0), "4");
  EXPECT_EQ(step.Item("ACTION")->Attr(7), "");
  const TReplyReader status(head + "<STATUS OSTATUS=\"E\" CODE=\"-2603\" MESSAGE=\"WARNING: Action not found\"></STATUS></THAPPSERVER>",
                            "NOTIFICATION", "GETNOTIFICATIONACTION");
  EXPECT_FALSE(status.Item("ACTION"));
  EXPECT_TRUE(status.IsError());
  const TReplyReader other(head + "<ACTION EVENTID=\"4\"></ACTION></THAPPSERVER>", "NOTIFICATION", "GETPOSTNOTIFICATIONACTION");
  EXPECT_FALSE(other.Item("ACTION"));
}

// Names are matched without regard to case. The list lengths and some places are pinned, among
// them the last transition, a single space, and places where the text starts with its own index,
// such as font 1 and speed 3.
TEST(BellEventTypes, NamesAndListsOfTheMessagePages) {
  TBellEventType type{};
  ASSERT_TRUE(BellEventTypeOfName(QStringLiteral("sound sequence"), type));
  EXPECT_EQ(type, TBellEventType::SoundSequence);
  EXPECT_FALSE(BellEventTypeOfName(QStringLiteral("Nothing"), type));
  EXPECT_EQ(STechTransitions().size(), 51);
  EXPECT_EQ(STechTransitions()[2], QStringLiteral("Move left"));
  EXPECT_EQ(STechTransitions().back(), QStringLiteral(" "));
  EXPECT_EQ(AnetdColours().size(), 15);
  EXPECT_EQ(STechColours()[1], QStringLiteral("Red"));
  EXPECT_EQ(STechFonts()[1], QStringLiteral("1: 7 x 6 (default)"));
  EXPECT_EQ(STechSpeeds()[3], QStringLiteral("3"));
}
