// The whole road of one bell through the real program: a schedule row due a
// few seconds ahead is played on the sound card at its time.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include <sqlite3.h>

#include "audiofixtures.h"
#include "peers/programrunner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

bool Exec(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open(db.c_str(), &conn) == SQLITE_OK &&
            sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return ok;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(BellRun, ScheduledBellPlaysOnTheSoundCardAtItsTime) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (local.tm_hour == 23 && local.tm_min >= 59) GTEST_SKIP() << "too close to midnight for a same-day bell";

  TTempAppDir home;
  WriteFixture(home.path() / "sounds", "bell.wav", ToneWav(8000, 1, 8000));
  const fs::path log = home.path() / "logs" / "log.txt";
  const fs::path db = home.path() / "data" / "carrowind.db";
  const std::vector<std::string> env{"TOLVEX_SOUND_OUTPUT=recording"};

  {
    // A first start makes the database, the weekly calendar and the sound-card zone.
    TProgramRunner program(home.dir(), {}, env);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log), "started in") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }

  // A bell ten seconds ahead, every day of the week, on the sound-card zone.
  const std::time_t due = std::time(nullptr) + 10;
  std::tm dueLocal{};
  localtime_r(&due, &dueLocal);
  char dueText[16];
  std::strftime(dueText, sizeof dueText, "%H:%M:%S", &dueLocal);
  std::string sql = "insert into dayschedule(schedulename) values ('Demo Schedule');";
  for (int day = 1; day <= 7; ++day)
    sql += "insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(day) +
           ",(select dayscheduleid from dayschedule where schedulename='Demo Schedule'));";
  sql += std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values (") +
         "(select dayscheduleid from dayschedule where schedulename='Demo Schedule'),'" + dueText +
         "',(select zoneid from zone where zonename='Sound Card'),'bell.wav',-1);";
  ASSERT_TRUE(Exec(db, sql));

  TProgramRunner program(home.dir(), {}, env);
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log), "RecordingOutput: Finished") >= 1; },
                        std::chrono::seconds(40)))
      << ReadFileText(log);
  const std::time_t heard = std::time(nullptr);
  EXPECT_GE(heard, due) << "the bell played before its time";
  const std::string text = ReadFileText(log);
  EXPECT_NE(text.find("RecordingOutput: Playing " + (home.path() / "sounds" / "bell.wav").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SoundThread["), std::string::npos) << text;
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0);
}
