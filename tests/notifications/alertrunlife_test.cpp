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
  TTurn sound, sleep, relay, barix, repeat;
};
constexpr TPostTurns kWhole{TTurn::Run, TTurn::Run, TTurn::Run, TTurn::Run, TTurn::Run};
constexpr TPostTurns kNoLoops{TTurn::Run, TTurn::Run, TTurn::Run, TTurn::Run, TTurn::EndList};
constexpr TPostTurns kOutputsAtOnce{TTurn::Skip, TTurn::Skip, TTurn::Run, TTurn::Run, TTurn::EndList};
constexpr TPostTurns kNothing{TTurn::EndList, TTurn::EndList, TTurn::EndList, TTurn::EndList, TTurn::EndList};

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
      EXPECT_EQ(life.Turn(kStepRelay), c.actionStopped ? TTurn::EndList : TTurn::Run);
    }
    life.BeginClosing();
    EXPECT_TRUE(life.InPostMode());
    for (const TMove& m : c.whileClosing) m(life);
    EXPECT_EQ(TAlertRunLife::PhaseName(life.Phase()), std::string(TAlertRunLife::PhaseName(c.phase)));
    EXPECT_EQ(Turns(life), Turns(c.post));
    EXPECT_EQ(life.WaitsCut(), c.waitsCut);
    EXPECT_EQ(life.WasCut(), c.cut);
    // Only a server stop cuts what sets outputs short.
    EXPECT_EQ(life.OutputStop()->stopped.load(), life.Terminated());
    life.End();
    EXPECT_EQ(life.Phase(), TPhase::Ended);
    life.Cut(true);
    EXPECT_EQ(life.Phase(), TPhase::Ended) << "a cut after the end changed it";
  }
}

// A run that has not begun when something happens to it.
TEST(AlertRunLife, ARunStoppedOrCutBeforeItsFirstStepRunsNoneOfItsSteps) {
  struct TCase {
    const char* name;
    bool waited;
    std::function<void(TAlertRunLife&)> before;
    bool begins;
  };
  const TCase cases[] = {
      {"nothing happens", true, [](TAlertRunLife&) {}, true},
      {"stopped while it waited for an earlier run", true, [](TAlertRunLife& l) { l.Stop(); }, false},
      {"stopped before its thread came to its steps, without a wait", false, [](TAlertRunLife& l) { l.Stop(); },
       true},
      {"cut while it waited", true, [](TAlertRunLife& l) { l.Cut(true); }, false},
      {"terminated while it waited", true, [](TAlertRunLife& l) { l.Terminate(); }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAlertRunLife life;
    if (c.waited) life.WaitForEarlier();
    EXPECT_EQ(life.Phase(), c.waited ? TPhase::Waiting : TPhase::Starting);
    c.before(life);
    EXPECT_EQ(life.Begin(c.waited), c.begins);
    life.BeginClosing();
    // Whatever it did not begin it does not close either: an all-clear of
    // an alert nobody heard would tell of an emergency that never sounded.
    EXPECT_EQ(life.ListEnded(), !c.begins);
  }
}

TEST(AlertRunLife, ItKeepsWhatTheRunHoldsUntilItsEnd) {
  TAlertRunLife life;
  life.HoldZones({4, 7});
  life.SoundsPlaying(3);
  EXPECT_EQ(life.Zones(), (std::vector<int>{4, 7}));
  EXPECT_EQ(life.Sounds(), 3);
  life.End();
  EXPECT_TRUE(life.Zones().empty());
  EXPECT_EQ(life.Sounds(), 0);
}
