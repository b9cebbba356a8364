// The whole road of one bell through the real program: a schedule row due a
// few seconds ahead is played at its time, on the sound card, to a multicast
// group, or to a PC client.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include "audiofixtures.h"
#include "peers/fakepcclient.h"
#include "peers/programrunner.h"
#include "peers/rtpcapture.h"
#include "platform/netsocket.h"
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

bool TooCloseToMidnight() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour == 23 && local.tm_min >= 59;
}

// "HH:MM:SS" of a local time, as table scheduleitem keeps it.
std::string TimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A day schedule with one bell at dueText on the zone, used every day of the
// week.
std::string ScheduleSql(const std::string& zonename, const std::string& dueText) {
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
void SetIniValue(const fs::path& ini, const std::string& section, const std::string& key, const std::string& value) {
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

// A TCP port on 127.0.0.1 that nothing listens on just now.
uint16_t FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A program folder with a bell file, started once so that it has its
// database, settings file and sound-card zone.
class TBellRunHome {
 public:
  TBellRunHome() { WriteFixture(home_.path() / "sounds", "bell.wav", ToneWav(8000, 1, 8000)); }

  void FirstStart() {
    TProgramRunner program(home_.dir(), {}, env_);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(log()), "started in") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }

  std::unique_ptr<TProgramRunner> SecondStart() {
    auto program = std::make_unique<TProgramRunner>(home_.dir(), std::vector<std::string>{}, env_);
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(log()), "started in") == 2; }, std::chrono::seconds(20)))
        << ReadFileText(log());
    return program;
  }

  fs::path log() const { return home_.path() / "logs" / "log.txt"; }
  fs::path db() const { return home_.path() / "data" / "carrowind.db"; }
  fs::path ini() const { return home_.path() / "TollHarbinger.ini"; }
  fs::path bell() const { return home_.path() / "sounds" / "bell.wav"; }

 private:
  TTempAppDir home_;
  const std::vector<std::string> env_{"TOLVEX_SOUND_OUTPUT=recording"};
};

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
  ASSERT_TRUE(Exec(db, ScheduleSql("Sound Card", TimeText(due))));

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

TEST(BellRun, ScheduledBellToAMulticastGroupIsSentAtItsTime) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  // A group on this host itself: 127.0.0.1 is no group address, so it is sent
  // to as a plain host.
  TRtpCapture cap;
  const std::time_t due = std::time(nullptr) + 10;
  ASSERT_TRUE(Exec(home.db(),
                   "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,"
                   "polycomchannel) values ('Hall Speakers','127.0.0.1','127.0.0.1'," +
                       std::to_string(cap.Port()) +
                       ",1,0,0);"
                       "insert into zone(zonename,enabled) values ('Hall',1);"
                       "insert into zoneplayer(zoneid,playername) values "
                       "((select zoneid from zone where zonename='Hall'),'MCAST:Hall Speakers');" +
                       ScheduleSql("Hall", TimeText(due))));
  SetIniValue(home.ini(), "MultiCast", "EnableMultiCast", "1");

  auto program = home.SecondStart();
  ASSERT_TRUE(cap.Rtp().WaitForCount(1, std::chrono::seconds(25))) << ReadFileText(home.log());
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(home.log()).find("SoundThread: Stopped multicast threads") !=
                                     std::string::npos; },
                        std::chrono::seconds(20)))
      << ReadFileText(home.log());
  const std::vector<TCapturedDatagram> got = cap.Rtp().Datagrams();
  EXPECT_GE(got.front().kernelTime, std::chrono::seconds(due)) << "the bell was sent before its time";
  for (const TCapturedDatagram& d : got) {
    const std::optional<TRtpPacket> p = ParseRtp(d.data);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payloadType, 0);
  }
  // A lead-in second and a second of file at 20 ms a packet.
  EXPECT_GE(got.size(), 100u);
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}

TEST(BellRun, ScheduledBellToAPCClientIsOfferedAtItsTime) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home;
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());

  const uint16_t port = FreeTcpPort();
  ASSERT_NE(port, 0);
  const std::time_t due = std::time(nullptr) + 10;
  ASSERT_TRUE(Exec(home.db(),
                   "insert into zone(zonename,enabled) values ('Room 12',1);"
                   "insert into zoneplayer(zoneid,playername) values "
                   "((select zoneid from zone where zonename='Room 12'),'Room12PC');" +
                       ScheduleSql("Room 12", TimeText(due))));
  SetIniValue(home.ini(), "Main", "EnablePCClients", "1");
  SetIniValue(home.ini(), "Main", "ServerPort", std::to_string(port));
  SetIniValue(home.ini(), "Main", "UseTCP", "1");

  auto program = home.SecondStart();
  std::unique_ptr<TFakePCClient> client;
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          client = std::make_unique<TFakePCClient>(port);
          return true;
        } catch (const ESocketError&) {
          return false;
        }
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(client->Register("Room12PC"));
  ASSERT_LT(std::time(nullptr), due) << "the client registered too late to test the bell's time";

  const std::optional<std::string> offer = client->NextNotPing(std::chrono::seconds(25));
  const std::time_t heard = std::time(nullptr);
  ASSERT_TRUE(offer.has_value()) << ReadFileText(home.log());
  EXPECT_GE(heard, due) << "the bell was offered before its time";
  EXPECT_EQ(*offer, R"(<DATA FORMAT="AUDIOFILE" FILENAME="bell.wav" FILESIZE=")" +
                        std::to_string(fs::file_size(home.bell())) + R"(">)");
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}
