// What the black-box bell tests share: a program folder with a bell file,
// run as the real program with the recording sound output, and small helpers
// for its settings file, ports and log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include "audiofixtures.h"
#include "peers/programrunner.h"
#include "testutil.h"

namespace bellrun {

namespace fs = std::filesystem;

// Runs SQL on the program's database file from outside the program.
inline bool Exec(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open(db.c_str(), &conn) == SQLITE_OK &&
            sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return ok;
}

// The wall clock read precisely, as the program reads it. std::time may read
// a coarse clock that lags by a few milliseconds, so a bell heard just after
// its second could look a second early.
inline std::chrono::system_clock::time_point PreciseNow() { return std::chrono::system_clock::now(); }
// The second a bell is due, from now on the precise clock.
inline std::time_t DueIn(int seconds) { return std::chrono::system_clock::to_time_t(PreciseNow()) + seconds; }
// Both processes read the same clock, so a bell is never heard before its
// second; the tolerance only covers rounding of the readings.
constexpr std::chrono::milliseconds kClockTolerance{1};
inline bool HeardNotBefore(std::chrono::system_clock::time_point heard, std::time_t due) {
  return heard + kClockTolerance >= std::chrono::system_clock::from_time_t(due);
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

inline bool TooCloseToMidnight() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour == 23 && local.tm_min >= 59;
}

// "HH:MM:SS" of a local time, as table scheduleitem keeps it.
inline std::string TimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A day schedule with one bell at dueText on the zone, used every day of the
// week.
inline std::string ScheduleSql(const std::string& zonename, const std::string& dueText) {
  std::string sql = "insert into dayschedule(schedulename) values ('Demo Schedule');";
  for (int day = 1; day <= 7; ++day)
    sql += "insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(day) +
           ",(select dayscheduleid from dayschedule where schedulename='Demo Schedule'));";
  sql += std::string("insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values (") +
         "(select dayscheduleid from dayschedule where schedulename='Demo Schedule'),'" + dueText +
         "',(select zoneid from zone where zonename='" + zonename + "'),'bell.wav',-1);";
  return sql;
}

// Sets key=value in the section of an ini file, adding the line (and the
// section) when missing.
inline void SetIniValue(const fs::path& ini, const std::string& section, const std::string& key, const std::string& value) {
  std::vector<std::string> lines;
  {
    std::istringstream in(ReadFileText(ini));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  const std::string entry = key + "=" + value;
  auto it = std::find(lines.begin(), lines.end(), "[" + section + "]");
  if (it == lines.end()) {
    lines.push_back("[" + section + "]");
    lines.push_back(entry);
  } else {
    auto end = std::find_if(it + 1, lines.end(), [](const std::string& l) { return !l.empty() && l[0] == '['; });
    auto found = std::find_if(it + 1, end, [&](const std::string& l) { return l.rfind(key + "=", 0) == 0; });
    if (found != end)
      *found = entry;
    else
      lines.insert(it + 1, entry);
  }
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  WriteFileText(ini, text);
}

// A program folder with a bell file, started once so that it has its
// database, settings file and sound-card zone.
class TBellRunHome {
 public:
  // extraEnv: "NAME=value" entries for both starts.
  explicit TBellRunHome(const std::vector<std::string>& extraEnv = {}) {
    env_.insert(env_.end(), extraEnv.begin(), extraEnv.end());
    WriteFixture(home_.path() / "sounds", "bell.wav", ToneWav(8000, 1, 8000));
  }

  void FirstStart() {
    TProgramRunner program(home_.dir(), {}, env_);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log()), "started in") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }

  // descriptorLimit: the program's RLIMIT_NOFILE, when not 0.
  std::unique_ptr<TProgramRunner> SecondStart(unsigned descriptorLimit = 0) { return NthStart(2, descriptorLimit); }

  // The nth start of the program on this folder (the first is FirstStart).
  std::unique_ptr<TProgramRunner> NthStart(int nth, unsigned descriptorLimit = 0) {
    auto program = std::make_unique<TProgramRunner>(home_.dir(), std::vector<std::string>{}, env_, std::string{},
                                                   descriptorLimit);
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(log()), "started in") == static_cast<size_t>(nth); }, std::chrono::seconds(20)))
        << ReadFileText(log());
    return program;
  }

  fs::path log() const { return home_.path() / "logs" / "log.txt"; }
  fs::path db() const { return home_.path() / "data" / "carrowind.db"; }
  fs::path ini() const { return home_.path() / "TollHarbinger.ini"; }
  fs::path bell() const { return home_.path() / "sounds" / "bell.wav"; }

 private:
  TTempAppDir home_;
  std::vector<std::string> env_{"TOLVEX_SOUND_OUTPUT=recording"};
};

}  // namespace bellrun
