// Start-up of the real program over a data folder from an older
// installation: only the first start (no settings file yet) moves the sound
// paths of that installation into this one's sounds folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "peers/programrunner.h"
#include "scheduling/bellrunutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using bellrun::Count;
using bellrun::Exec;

// Returns the first column of the first row as text. "<no row>" stands for a failed open, a failed
// prepare or an empty result, while SQL NULL gives "", so a missing row cannot pass for an empty
// path.
std::string Scalar(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string out = "<no row>";
  if (sqlite3_open(db.c_str(), &conn) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      // The text belongs to the statement, so it is copied before the statement is finalized.
      out = text ? reinterpret_cast<const char*>(text) : "";
    }
    // Finalizing must come before the close, which SQLite refuses while statements are open. A
    // null statement does no harm here.
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// One start of the program until it reports it runs, then a clean stop.
void RunOnce(const TTempAppDir& home, int startsSoFar) {
  const fs::path log = home.path() / "logs" / "log.txt";
  TProgramRunner program(home.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
  // The log keeps the lines of earlier starts, so the count must reach startsSoFar + 1; looking
  // for one line would match an old start.
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log), "started in") == size_t(startsSoFar + 1); },
                        std::chrono::seconds(20)))
      << ReadFileText(log);
  ASSERT_TRUE(program.Signal(SIGTERM));
  // Waiting for the exit leaves the database and settings file free for the test's next step.
  ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace

TEST(ServerProgram, FirstRunMovesOldInstallationSoundPaths) {
  TTempAppDir home;
  const fs::path db = home.path() / "data" / "carrowind.db";
  const fs::path ini = home.path() / "TollHarbinger.ini";
  // This start creates the database that the inserts below need.
  ASSERT_NO_FATAL_FAILURE(RunOnce(home, 0));

  const std::string oldBell = R"(E:\carrowind\sounds\bell.wav)";
  const std::string oldChime = R"(E:\carrowind\sounds\chime.wav)";
  const std::string elsewhere = R"(D:\other\horn.wav)";
  ASSERT_TRUE(Exec(db,
                   "insert into soundsequence(name) values ('Chime');"
                   "insert into sound(sequenceid,soundfile,timedelay) values "
                   "((select sequenceid from soundsequence where name='Chime'),'" + oldChime + "',0);"
                   "insert into dayschedule(schedulename) values ('Old');"
                   "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values "
                   "((select dayscheduleid from dayschedule),'10:00:00',1,'" + oldBell + "',-1);"
                   "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values "
                   "((select dayscheduleid from dayschedule),'11:00:00',1,'" + elsewhere + "',-1);"));
  const std::string sounds = (home.path() / "sounds").string() + "/";
  struct TCase {
    const char* name;
    bool removeSettings;
    std::string bell, chime;
  };
  // The order matters: the first case needs the old paths still in place, and the second rewrites
  // them.
  const TCase cases[] = {
      {"a start with its settings file moves nothing", false, oldBell, oldChime},
      {"a first start moves them into the sounds folder", true, sounds + "bell.wav", sounds + "chime.wav"},
  };
  // One start has already been logged, so the two cases wait for the second and third.
  int starts = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without its settings file the next start counts as a first one, although the database is
    // kept.
    if (c.removeSettings) fs::remove(ini);
    ASSERT_NO_FATAL_FAILURE(RunOnce(home, starts++));
    EXPECT_EQ(Scalar(db, "select soundfile from scheduleitem where scheduletime='10:00:00'"), c.bell);
    EXPECT_EQ(Scalar(db, "select soundfile from sound"), c.chime);
    // The horn lies outside the old installation's folder, so its path must survive both starts.
    EXPECT_EQ(Scalar(db, "select soundfile from scheduleitem where scheduletime='11:00:00'"), elsewhere);
  }
}
