// What the bell benchmarks share: datagrams read with the kernel's arrival
// stamp, a sound file's bytes, and a schedule of bells in the database.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/globaldb.h"
#include "core/globals.h"
#include "core/threaddb.h"

namespace benchutil {

// Has the kernel stamp each datagram's arrival on the socket.
inline void StampArrivals(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// Reads one waiting datagram without blocking: its size, or -1 when none
// waits. stamp is the kernel's arrival stamp (wall clock) when it gave one.
inline ssize_t ReceiveStamped(int fd, void* buf, std::size_t size,
                              std::optional<std::chrono::system_clock::time_point>& stamp) {
  char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  stamp.reset();
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      using Wall = std::chrono::system_clock;
      stamp = Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
    }
  return n;
}

// A WAV file of 16-bit mono samples (little-endian) at rate.
inline std::string Wav16Mono(uint32_t rate, const std::string& samples) {
  auto le32 = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  const std::string fmt = le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16);
  const std::string body =
      "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" + le32(static_cast<uint32_t>(samples.size())) + samples;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// A fresh program folder under /tmp with its sounds and data folders, made
// the process's; its path, with a trailing '/'.
inline std::string MakeProgramFolder() {
  char tmpl[] = "/tmp/tolvex-bench-XXXXXX";
  const std::string home = std::string(mkdtemp(tmpl)) + "/";
  SetAppDir(home);
  std::filesystem::create_directories(home + "sounds");
  std::filesystem::create_directories(home + "data");
  return home;
}

inline void Exec(const std::string& sql) {
  if (!GlobalDBRunCommandText(sql)) std::fprintf(stderr, "failed: %s\n", sql.c_str());
}

// Day schedule 1, 'Bench', used on every day of the week.
inline void UseBenchScheduleEveryDay() {
  Exec("insert into dayschedule(dayscheduleid,schedulename) values (1,'Bench')");
  Exec("delete from calschedule");
  Exec("insert into calschedule(schedlen,startdate) values (7,'2000-01-02')");
  Exec("delete from standardschedule");
  for (int d = 1; d <= 7; ++d)
    Exec("insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(d) + ",1)");
}

// Inserts bells of soundfile, rows of (scheduleid, time, zoneid), in one
// transaction.
inline void InsertItems(const std::vector<std::tuple<int, std::string, int>>& rows, const std::string& soundfile) {
  GlobalDB().DBTransaction([&](TThreadDB& db) {
    TQuery q;
    for (const auto& [schedule, time, zone] : rows) {
      q.SetSQL(
          "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
          "anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid) values "
          "(:scheduleid,:scheduletime,:zoneid,:soundfile,-1,'','',0,-1,0,0)");
      q.Bind("scheduleid", schedule);
      q.Bind("scheduletime", time);
      q.Bind("zoneid", zone);
      q.Bind("soundfile", soundfile);
      db.DBRunCommand(q, q.SQL());
    }
  });
}

}  // namespace benchutil
