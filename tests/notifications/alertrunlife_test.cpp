/*
 * Feeds the state object of an alert run its events by hand, with no thread, socket or clock, and
 * checks what it then answers. A run goes from Starting, or Waiting when an earlier run is in its
 * way, through Begin to its action steps, through BeginClosing to its post-action steps, and
 * finally to End. Stop, Cut, EndLoops and Terminate can come in between, and Turn tells the thread
 * whether to run a step, skip it or end the list. The tables pair orders of events with the
 * answers they must give.
 */
#include "notifications/alertrunlife.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "notifications/alertthread.h"

namespace {

using TTurn = TAlertRunLife::TTurn;
using TPhase = TAlertRunLife::TPhase;

// What the thread is told of the next post-action step of each kind.
struct TPostTurns {
  // The order of these fields is also the order in both Turns functions; a kind added to one has
  // to be added at the same place in the other.
  TTurn sound, sleep, relay, barix, repeat;
};
constexpr TPostTurns kWhole{TTurn::Run, TTurn::Run, TTurn::Run, TTurn::Run, TTurn::Run};
// A repeat ends the list instead of jumping back, so the steps before it run once more at most to
// their end and never start over.
constexpr TPostTurns kNoLoops{TTurn::Run, TTurn::Run, TTurn::Run, TTurn::Run, TTurn::EndList};
// Sounds and sleeps are skipped, not ended, because a relay or Barix step may come after them and
// still has to be carried out.
constexpr TPostTurns kOutputsAtOnce{TTurn::Skip, TTurn::Skip, TTurn::Run, TTurn::Run, TTurn::EndList};
constexpr TPostTurns kNothing{TTurn::EndList, TTurn::EndList, TTurn::EndList, TTurn::EndList, TTurn::EndList};

// Asked without a second argument, a repeat is answered like a jump back: after a cut by another
// alarm it gets EndList, where a jump ahead gets Run.
std::vector<TTurn> Turns(const TAlertRunLife& life) {
  return {life.Turn(kStepSoundFile), life.Turn(kStepSleep), life.Turn(kStepRelay), life.Turn(kStepBarixCommand),
          life.Turn(kStepRepeat)};
}

std::vector<TTurn> Turns(const TPostTurns& t) { return {t.sound, t.sleep, t.relay, t.barix, t.repeat}; }

}  // namespace

// Each case is what a run meets on its way: the events in order, with the
// thread's own moves (Begin, BeginClosing) among them; then what is left of
// the action steps and of the all-clear.
TEST(AlertRunLife, EachWayARunGoesDecidesWhatIsLeftOfItsSteps) {
  using TMove = std::function<void(TAlertRunLife&)>;
  const TMove begin = [](TAlertRunLife& l) { EXPECT_TRUE(l.Begin(false)); };
  const TMove stop = [](TAlertRunLife& l) { l.Stop(); };
  // The argument tells the two cuts apart: true, for another alarm, keeps the outputs of the
  // all-clear; false, for the same alarm started again, drops all that is left of it.
  const TMove cut = [](TAlertRunLife& l) { l.Cut(true); };
  const TMove cutWhole = [](TAlertRunLife& l) { l.Cut(false); };
  const TMove terminate = [](TAlertRunLife& l) { l.Terminate(); };
  const TMove endLoops = [](TAlertRunLife& l) { l.EndLoops(); };
  struct TCase {
    const char* name;
    std::vector<TMove> beforeClosing;  // up to the end of the action steps
    bool actionStopped;                // the action steps end before their last
    std::vector<TMove> whileClosing;   // after BeginClosing
    TPhase phase;
    TPostTurns post;
    bool waitsCut;  // a sound or sleep of the all-clear that plays ends now
    bool cut;
  };
  // The same event means different things before and after BeginClosing. The first stop ends the
  // action steps and leaves the all-clear whole; a second one, during the all-clear, ends only its
  // loops. A cut over the action steps carries over, so that run is in phase Cut as soon as it
  // closes. Terminate ends everything but leaves the phase at Closing and WasCut false, since no
  // other alarm was the cause.
  const TCase cases[] = {
      {"runs to its end", {begin}, false, {}, TPhase::Closing, kWhole, false, false},
      {"a stop ends the action steps; the all-clear runs whole", {begin, stop}, true, {}, TPhase::Closing, kWhole,
       false, false},
      {"a second stop ends only a loop of the all-clear", {begin, stop}, true, {stop}, TPhase::Closing, kNoLoops,
       false, false},
      {"a stop with no alert running ends only its loops", {begin, stop}, true, {endLoops}, TPhase::Closing,
       kNoLoops, false, false},
      {"another alarm during the all-clear: its outputs at once", {begin, stop}, true, {cut}, TPhase::Cut,
       kOutputsAtOnce, true, true},
      {"another alarm during a sleep that a stop made the all-clear's", {begin, stop}, true, {stop, cut}, TPhase::Cut,
       kOutputsAtOnce, true, true},
      {"another alarm forced over the running action steps", {begin, cut}, true, {}, TPhase::Cut, kOutputsAtOnce,
       true, true},
      {"the same alarm again cuts its own all-clear whole", {begin, stop}, true, {cutWhole}, TPhase::Cut, kNothing,
       true, true},
      {"a whole cut stays whole when another alarm follows", {begin, stop}, true, {cutWhole, cut}, TPhase::Cut,
       kNothing, true, true},
      {"the server stops during the all-clear", {begin, stop}, true, {terminate}, TPhase::Closing, kNothing, true,
       false},
      {"the server stops during the action steps", {begin, terminate}, true, {}, TPhase::Closing, kNothing, true,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAlertRunLife life;
    EXPECT_EQ(life.Phase(), TPhase::Starting);
    for (const TMove& m : c.beforeClosing) m(life);
    EXPECT_EQ(life.ListEnded(), c.actionStopped);
    EXPECT_EQ(life.ActionStepsStopped(), c.actionStopped);
    if (!life.Terminated()) {
      // Asked before BeginClosing, this is about the action steps. After begin and stop a relay
      // gets EndList here, and yet Run once BeginClosing has moved the run to its all-clear.
      EXPECT_EQ(life.Turn(kStepRelay), c.actionStopped ? TTurn::EndList : TTurn::Run);
    }
    life.BeginClosing();
    EXPECT_TRUE(life.InPostMode());
    for (const TMove& m : c.whileClosing) m(life);
    // Comparing names makes a failure print a readable phase, and the std::string on one side
    // makes it a comparison of text.
    EXPECT_EQ(TAlertRunLife::PhaseName(life.Phase()), std::string(TAlertRunLife::PhaseName(c.phase)));
    EXPECT_EQ(Turns(life), Turns(c.post));
    EXPECT_EQ(life.WaitsCut(), c.waitsCut);
    EXPECT_EQ(life.WasCut(), c.cut);
    life.End();
    EXPECT_EQ(life.Phase(), TPhase::Ended);
    // Another alarm may cut a run that has just ended; the late cut must not bring it back from
    // Ended to Cut.
    life.Cut(true);
    EXPECT_EQ(life.Phase(), TPhase::Ended) << "a cut after the end changed it";
  }
}

// A run that has not begun when something happens to it.
TEST(AlertRunLife, ARunStoppedOrCutBeforeItsFirstStepRunsNoneOfItsStepsButTheSameAlarmsAllClear) {
  struct TCase {
    const char* name;
    bool waited;
    bool sameAlarm;  // it waited for its own notification's earlier run
    std::function<void(TAlertRunLife&)> before;
    bool begins;
    bool closes;  // its post-action steps run
    const char* answer;  // to a stop that finds no alert
  };
  const char* const kRunning = "The post-action steps of Fire are running; they run to their end";
  const char* const kNone = "Fire was stopped before its first step; none of its steps run";
  // What a stop leaves depends on whom the run waited for. Behind another alarm, nothing runs at
  // all. Behind its own alarm's earlier run, the action steps are dropped but the all-clear still
  // runs, so Begin is false and closes is true. Without a wait, Begin still returns true after the
  // stop. A whole cut or a terminate takes the all-clear away even behind the same alarm.
  const TCase cases[] = {
      {"nothing happens", true, false, [](TAlertRunLife&) {}, true, true, kRunning},
      {"stopped while it waited for another alarm", true, false, [](TAlertRunLife& l) { l.Stop(); }, false, false,
       kNone},
      {"stopped while it waited for its own alarm's cut all-clear", true, true, [](TAlertRunLife& l) { l.Stop(); },
       false, true, kRunning},
      {"stopped before its thread came to its steps, without a wait", false, false,
       [](TAlertRunLife& l) { l.Stop(); }, true, true, kRunning},
      {"cut while it waited", true, false, [](TAlertRunLife& l) { l.Cut(true); }, false, false,
       "The post-action steps of Fire were cut short by another alert; what they switch is switched at once, their "
       "sounds and waits left out"},
      {"cut whole while it waited for its own alarm", true, true, [](TAlertRunLife& l) { l.Cut(false); }, false,
       false, "The post-action steps of Fire end here: Fire was started again"},
      {"terminated while it waited", true, true, [](TAlertRunLife& l) { l.Terminate(); }, false, false,
       "The post-action steps of Fire end here: the server is stopping"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAlertRunLife life;
    if (c.waited) life.WaitForEarlier(c.sameAlarm);
    EXPECT_EQ(life.Phase(), c.waited ? TPhase::Waiting : TPhase::Starting);
    c.before(life);
    // The answer has to be right already while the run waits, and must not change once its
    // post-action steps are due; it is asked again below.
    EXPECT_EQ(life.ClosingText("Fire"), c.answer) << "while it waits";
    EXPECT_EQ(life.Begin(c.waited), c.begins);
    // True for just one case of the table: the run stopped while it waited for its own alarm,
    // which has an all-clear to run but no action steps.
    EXPECT_EQ(life.ClosesWithoutBegin(), !c.begins && c.closes);
    // Called for the runs that did not begin as well; from here on ListEnded speaks of the
    // post-action steps, and is true at once where none are to run.
    life.BeginClosing();
    EXPECT_EQ(life.ListEnded(), !c.closes);
    EXPECT_EQ(life.ClosingText("Fire"), c.answer) << "once its post-action steps are due";
  }
}

// A jump ahead passes steps over and cannot loop: what ends loops, a cut
// included, follows it, so the outputs past it are still switched.
TEST(AlertRunLife, OnlyAJumpBackCountsAsALoop) {
  using TMove = std::function<void(TAlertRunLife&)>;
  struct TCase {
    const char* name;
    TMove whileClosing;
    TTurn back, ahead;
  };
  const TCase cases[] = {
      {"the all-clear runs", [](TAlertRunLife&) {}, TTurn::Run, TTurn::Run},
      {"a second stop", [](TAlertRunLife& l) { l.Stop(); }, TTurn::EndList, TTurn::Run},
      {"a stop with no alert running", [](TAlertRunLife& l) { l.EndLoops(); }, TTurn::EndList, TTurn::Run},
      {"another alarm", [](TAlertRunLife& l) { l.Cut(true); }, TTurn::EndList, TTurn::Run},
      {"the same alarm again", [](TAlertRunLife& l) { l.Cut(false); }, TTurn::EndList, TTurn::EndList},
      {"the server stops", [](TAlertRunLife& l) { l.Terminate(); }, TTurn::EndList, TTurn::EndList},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAlertRunLife life;
    ASSERT_TRUE(life.Begin(false));
    // This first stop ends the action steps and leaves loops of the all-clear alone, as the first
    // case shows. The stop in the second case is therefore the run's second, and turns a jump back
    // from Run to EndList.
    life.Stop();
    life.BeginClosing();
    c.whileClosing(life);
    // The second argument is false for a jump back and true for a jump ahead. Only a whole cut and
    // a terminate end the list at both.
    EXPECT_EQ(life.Turn(kStepRepeat, false), c.back);
    EXPECT_EQ(life.Turn(kStepRepeat, true), c.ahead);
  }
}

TEST(AlertRunLife, ItKeepsWhatTheRunHoldsUntilItsEnd) {
  TAlertRunLife life;
  // Zones and sounds can be recorded before Begin. End has to clear both, or an ended run would
  // still seem to hold its zones and to have sounds playing.
  life.HoldZones({4, 7});
  life.SoundsPlaying(3);
  EXPECT_EQ(life.Zones(), (std::vector<int>{4, 7}));
  EXPECT_EQ(life.Sounds(), 3);
  life.End();
  EXPECT_TRUE(life.Zones().empty());
  EXPECT_EQ(life.Sounds(), 0);
}
