// What the day scheduler command tests share: the schedule command fixture
// with the settings put back afterwards, and short ways to send DAYSCHEDULER
// commands and read the tables.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "core/xmlenvelope.h"
#include "scheduling/schedcommandtestutil.h"

using TRows = std::vector<std::vector<std::string>>;

// Any reply of the remote router's error status: a handler that threw.
inline bool IsCommandFailure(const std::string& reply) {
  return reply.rfind(R"(<STATUS OSTATUS="E" CODE="-3002" MESSAGE=")", 0) == 0;
}

class TDaySchedulerTest : public TScheduleCommandTest {
 protected:
  void SetUp() override {
    savedSettings_ = gSettings.Snapshot();
    TScheduleCommandTest::SetUp();
  }
  void TearDown() override {
    TScheduleCommandTest::TearDown();
    gSettings.Apply(savedSettings_);
  }

  std::string Day(const std::string& command, const std::optional<TXmlAttrs>& params = TXmlAttrs{}) {
    return Send("DAYSCHEDULER", command, params);
  }
  TRows Rows(const std::string& sql) { return db_->Rows(sql); }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql); }
  // A bell with the fixture's defaults for the columns not named.
  static TItem Item(const std::string& time, int zone, const std::string& soundfile = "bell.wav") {
    TItem it;
    it.time = time;
    it.zone = zone;
    it.soundfile = soundfile;
    return it;
  }
  int AddSequence(const std::string& name) {
    db_->Exec("insert into soundsequence(name) values ('" + name + "')");
    return std::stoi(Scalar("select max(sequenceid) from soundsequence"));
  }
  // Every table the day scheduler commands write, to show that a refused or
  // failed command changed nothing.
  std::string State() {
    std::string s;
    for (const char* t : {"dayschedule", "scheduleitem", "standardschedule", "exceptiondate"})
      for (const auto& row : Rows(std::string("select * from ") + t + " order by rowid")) {
        s += t;
        for (const auto& v : row) s += "|" + v;
        s += "\n";
      }
    return s;
  }
  // A local time today (Monday 25 March 2024).
  static TClock::time_point Today(int h, int m, int s = 0) { return At(Ymd(2024, 3, 25), h, m, s); }
  static TClock::time_point Tomorrow(int h, int m, int s = 0) { return At(Ymd(2024, 3, 26), h, m, s); }
  std::string NextBellText() {
    const auto next = NextBell();
    return next ? Show(*next) : std::string("<none>");
  }

  // Each command sent without PARAMETERS fails and changes nothing.
  void ExpectFailsWithoutParameters(std::initializer_list<const char*> commands) {
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(command) + " without PARAMETERS");
      const std::string before = State();
      EXPECT_TRUE(IsCommandFailure(Day(command, std::nullopt)));
      EXPECT_EQ(State(), before);
    }
  }
  // A command whose write the database refuses (a trigger raises) fails as a
  // whole: nothing of it stays and the coming bells are not rebuilt.
  struct TRefusedWrite {
    const char* name;
    const char* trigger;
    const char* command;
    TXmlAttrs params;
  };
  void ExpectRefusedWritesChangeNothing(const std::vector<TRefusedWrite>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      db_->Exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'refused'); END");
      const std::string before = State();
      const auto generation = Generation();
      EXPECT_TRUE(IsCommandFailure(Day(c.command, c.params)));
      EXPECT_EQ(State(), before);
      EXPECT_EQ(Generation(), generation);
      db_->Exec("DROP TRIGGER refuse");
    }
  }

  TServerSettings::Values savedSettings_;
};
