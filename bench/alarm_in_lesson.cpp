// An alarm in the middle of a lesson change: a bell due in the same second in
// every zone (each zone its own multicast group), rung by the bell timer and
// the real sound threads, and half a second into it "Fire" is started by an
// ACTIVATEALERT command, as a console sends it. Fire's first step closes
// relay 2 (the recording relay driver), its second plays a sound to a zone
// of its own. Prints how long after the request the relay closed, Fire's
// first packet reached its zone (the kernel's arrival stamp) and the
// command was answered, and when the last bell had ended; and how long a
// console's PINGSERVER, sent every 100 ms from half a second before the bells
// to three seconds after, waited for its answer; and how late a bell due five
// seconds after the lesson change, in a zone of its own, started (its first
// packet after its time). Asserts nothing.
//
//   bench_alarm_in_lesson [zones] [seconds of bell] [rate] [channels]
//                                             (default 300 3 8000 1)
//   TOLVEX_BENCH_NO_LOG=1: with logging switched off.
//   TOLVEX_BENCH_HELD_LOG=<s>: the log's file is a pipe nobody reads for the
//   first s seconds (as a disk that stalls), then read to its end; prints
//   how many lines reached it and how many it says were dropped.
//
// Pin it to the cores a site would give the server: taskset -c 4-7 ...
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/commandfamilies.h"
#include "core/alertcontrol.h"
#include "core/alertstate.h"
#include "core/combinedcmdthread.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/wiredates.h"
#include "core/xmlenvelope.h"
#include "devices/devicebelloutputs.h"
#include "devices/usbrelayfunctions.h"
#include "notifications/alertthreadcontrol.h"
#include "platform/netsocket.h"
#include "platform/processlimits.h"
#include "platform/realtime.h"
#include "platform/relaydriver.h"
#include "playback/soundslots.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/soundthreadstarter.h"

#include "benchutil.h"

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

namespace {

using benchutil::Exec;

// The recording driver, with the moment each command was written.
class TStampedRelays final : public TRelayDriver {
 public:
  TStampedRelays() { inner_.AddController("R1"); }
  TRelayHandle OpenFirst(int timeoutMs) override { return inner_.OpenFirst(timeoutMs); }
  TRelayHandle OpenBySerial(const std::string& serial, int timeoutMs) override {
    return inner_.OpenBySerial(serial, timeoutMs);
  }
  void Write(TRelayHandle handle, std::string_view command, int timeoutMs) override {
    inner_.Write(handle, command, timeoutMs);
    std::lock_guard<std::mutex> g(lock_);
    if (command == "sk2" && closed_ == Wall::time_point{}) closed_ = Wall::now();
  }
  void Close(TRelayHandle handle) override { inner_.Close(handle); }
  Wall::time_point Closed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
  }

 private:
  TRecordingRelayDriver inner_;
  mutable std::mutex lock_;
  Wall::time_point closed_{};
};

// A tone of 16-bit samples, every channel the same.
std::string WavTone(uint32_t rate, int channels, int seconds) {
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::string samples;
  const uint32_t frames = rate * static_cast<uint32_t>(seconds);
  samples.reserve(static_cast<std::size_t>(frames) * 2 * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / rate));
    for (int c = 0; c < channels; ++c) samples += le(static_cast<uint16_t>(v), 2);
  }
  const auto block = static_cast<uint32_t>(2 * channels);
  const std::string fmt = le(1, 2) + le(static_cast<uint32_t>(channels), 2) + le(rate, 4) + le(rate * block, 4) +
                          le(block, 2) + le(16, 2);
  const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" +
                           le(static_cast<uint32_t>(samples.size()), 4) + samples;
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string NotificationCommand(const std::string& command, const TXmlAttrs& params) {
  return XmlElement("THAPPCLIENT", {},
                    XmlElement("THOBJECT", {{"NAME", "NOTIFICATION"}}) + XmlElement("THCOMMAND", {{"NAME", command}}) +
                        XmlElement("PARAMETERS", params));
}

// When a datagram waiting on fd arrived: the kernel's stamp, else now;
// false when none waits.
[[gnu::noinline]] bool ReceiveArrival(int fd, char* buf, std::size_t size, Wall::time_point& at) {
  std::optional<Wall::time_point> stamp;
  if (benchutil::ReceiveStamped(fd, buf, size, stamp) <= 0) return false;
  at = stamp ? *stamp : Wall::now();
  return true;
}

// A moment one thread notes once and another reads.
class TMoment {
 public:
  void Note(Wall::time_point t) {
    Wall::rep none = 0;
    at_.compare_exchange_strong(none, t.time_since_epoch().count());
  }
  bool Noted() const { return at_.load() != 0; }
  Wall::time_point Get() const { return Wall::time_point(Wall::duration(at_.load())); }

 private:
  std::atomic<Wall::rep> at_{0};
};

double MsAfter(Wall::time_point t, Wall::time_point from) {
  if (t == Wall::time_point{}) return -1;
  return std::chrono::duration<double, std::milli>(t - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int zones = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto rate = static_cast<uint32_t>(argc > 3 ? std::max(8000, std::atoi(argv[3])) : 8000);
  const int channels = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 2) : 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The process as the program sets it up.
  LimitRetainedMemory();
  UseSystemWideWaitTable();

  const std::string home = benchutil::MakeProgramFolder();
  SetDefaultSettings();
  gSettings.SetEnableMultiCast(true);
  gSettings.SetEnablePCClients(false);
  gSettings.SetEnableBarix(false);
  gSettings.SetEnableMultipleUSBRelays(false);
  gSettings.SetTimerPrecision(1);
  if (!OpenGlobalDatabase()) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  WriteFile(home + "sounds/lesson.wav", WavTone(rate, channels, seconds));
  WriteFile(home + "sounds/fire.wav", WavTone(8000, 1, 1));
  // The log runs as in service, so its cost is part of the figures.
  // TOLVEX_BENCH_NO_LOG: the same moment with logging switched off, to see
  // what the log still costs.
  if (std::getenv("TOLVEX_BENCH_NO_LOG")) gSettings.SetEnableLogging(false);
  std::thread logReader;
  std::string heldLog;
  int heldSeconds = 0;
  if (const char* held = std::getenv("TOLVEX_BENCH_HELD_LOG")) {
    heldSeconds = std::max(1, std::atoi(held));
    std::filesystem::create_directories(home + "logs");
    const std::string pipe = home + "logs/log.txt";
    if (::mkfifo(pipe.c_str(), 0600) == 0)
      logReader = std::thread([pipe, heldSeconds, &heldLog] {
        std::this_thread::sleep_for(std::chrono::seconds(heldSeconds));
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) heldLog.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
      });
  }
  StartLogging();
  RegisterCommandFamilies();
  SetBellOutputPaths(std::make_shared<TDeviceBellOutputs>());
  auto relays = std::make_shared<TStampedRelays>();
  SetRelayDriver(relays);
  auto control = std::make_shared<TAlertThreadControl>();
  SetAlertControl(control);

  // Every bell's group sends to one socket nobody reads: the kernel drops
  // what does not fit. Fire's zone has a socket of its own.
  TUdpSocket sink;
  sink.Bind("127.0.0.1", 0);
  TUdpSocket fireSocket;
  fireSocket.Bind("127.0.0.1", 0);
  benchutil::StampArrivals(fireSocket.Fd());
  TUdpSocket laterSocket;
  laterSocket.Bind("127.0.0.1", 0);
  benchutil::StampArrivals(laterSocket.Fd());
  Exec("delete from zone");
  Exec("delete from zoneplayer");
  Exec("delete from multicast");
  benchutil::UseBenchScheduleEveryDay();
  GlobalDB().DBTransaction([&](TThreadDB& db) {
    auto group = [&](const std::string& name, uint16_t port) {
      db.DBRunCommand(
          "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
          "values ('" + name + "','127.0.0.1',''," + std::to_string(port) + ",1,0,0)");
    };
    auto zone = [&](int id, const std::string& name, const std::string& player) {
      db.DBRunCommand("insert into zone(zoneid,zonename,enabled) values (" + std::to_string(id) + ",'" + name + "',1)");
      if (!player.empty())
        db.DBRunCommand("insert into zoneplayer(zoneid,playername) values (" + std::to_string(id) + ",'" + player +
                        "')");
    };
    for (int i = 1; i <= zones; ++i) {
      group("G" + std::to_string(i), sink.LocalPort());
      zone(i, "Room " + std::to_string(i), "MCAST:G" + std::to_string(i));
    }
    group("FireGroup", fireSocket.LocalPort());
    zone(zones + 1, "Yard", "MCAST:FireGroup");
    zone(zones + 2, "USB Relay 2", "");
    group("HallGroup", laterSocket.LocalPort());
    zone(zones + 3, "Hall", "MCAST:HallGroup");
    db.DBRunCommand("insert into notification(notificationid,name,enabled,confirm,sipcode,icon,caption) "
                    "values (1,'Fire',1,0,'','','')");
    const std::string step =
        "insert into notificationevent(notificationid,stepnumber,command,zoneid,soundfile,sequenceid,barixcommand,"
        "sleepseconds,repeatstep,externalcommand) values ";
    db.DBRunCommand(step + "(1,1,5," + std::to_string(zones + 2) + ",'',0,'',NULL,0,1)");
    db.DBRunCommand(step + "(1,2,0," + std::to_string(zones + 1) + ",'fire.wav',0,'','0',0,0)");
  });

  // The bells, due at a whole second at least three seconds ahead.
  while (LocalDateTime(Wall::now()).time.SecondsOfDay() > 86400 - 30) std::this_thread::sleep_for(1s);
  const int t = LocalDateTime(Wall::now()).time.SecondsOfDay() + 3;
  const TTimeOfDay at{t / 3600, t / 60 % 60, t % 60};
  std::vector<std::tuple<int, std::string, int>> rows;
  for (int i = 1; i <= zones; ++i) rows.emplace_back(1, IsoTime(at), i);
  constexpr auto kLaterBell = 5s;
  const int later = t + static_cast<int>(kLaterBell.count());
  rows.emplace_back(1, IsoTime({later / 3600, later / 60 % 60, later % 60}), zones + 3);
  benchutil::InsertItems(rows, "lesson.wav");
  const Wall::time_point due = LocalTimePoint({LocalDateTime(Wall::now()).date, at});
  auto scheduler = std::make_shared<TBellScheduler>();
  scheduler->GenerateBellSchedule();
  auto checker = std::make_shared<TBellChecker>(scheduler, std::make_shared<TSoundThreadStarter>());
  checker->Start();

  std::printf("alarm in a lesson change: %d multicast zones, a %d s %u Hz %s bell, Fire at +0.5 s\n", zones, seconds,
              rate, channels == 2 ? "stereo" : "mono");

  // Fire's first packet and the bells' end, seen by a thread that outranks
  // every thread of the server, so what it stamps is theirs and not its own
  // wait for a core.
  std::atomic<bool> quit{false};
  TMoment firstPacket, bellsEnded, laterBell;
  std::thread watcher([&] {
    RequestRealtimeScheduling("BenchWatcher", kRealtimeUrgentPriority + 1);
    char buf[2048];
    bool bellsSeen = false;
    unsigned polls = 0;
    while (!quit.load()) {
      Wall::time_point at;
      while (!firstPacket.Noted() && ReceiveArrival(fireSocket.Fd(), buf, sizeof buf, at)) firstPacket.Note(at);
      while (ReceiveArrival(laterSocket.Fd(), buf, sizeof buf, at)) laterBell.Note(at);
      // The slot table every few milliseconds only: its lock is the bells'.
      if (++polls % 20 == 0) {
        const bool playing = !gSoundSlots().ActiveSlots().empty();
        if (playing) bellsSeen = true;
        if (bellsSeen && !playing) bellsEnded.Note(Wall::now());
      }
      std::this_thread::sleep_for(200us);
    }
  });

  // One after the other, as a console that waits for each answer.
  std::vector<double> pings;
  int pingsUnanswered = 0;
  std::thread pinger([&] {
    const std::string ping =
        "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT><THCOMMAND NAME=\"PINGSERVER\"></THCOMMAND></THAPPCLIENT>";
    for (Wall::time_point next = due - 500ms; next < due + 3s; next += 100ms) {
      std::this_thread::sleep_until(next);
      const Wall::time_point sent = Wall::now();
      if (SendAppCommand(ping, 60s).empty()) ++pingsUnanswered;
      pings.push_back(MsAfter(Wall::now(), sent));
    }
  });

  std::this_thread::sleep_until(due + 500ms);
  const Wall::time_point request = Wall::now();
  const std::string reply = SendAppCommand(NotificationCommand("ACTIVATEALERT", {{"NAME", "Fire"}}), 60s);
  const Wall::time_point answered = Wall::now();
  for (int i = 0; i < 600 && !firstPacket.Noted(); ++i) std::this_thread::sleep_for(50ms);

  std::printf("  %-16s %-16s %-16s %-18s\n", "relay (ms)", "packet (ms)", "answer (ms)", "bells ended (ms)");
  std::printf("  %-16.1f %-16.1f %-16.1f %-18.1f\n", MsAfter(relays->Closed(), request), MsAfter(firstPacket.Get(), request),
              MsAfter(answered, request), MsAfter(bellsEnded.Get(), request));
  if (reply.find("OSTATUS=\"0\"") == std::string::npos) std::printf("  answer: %s\n", reply.c_str());
  pinger.join();
  std::sort(pings.begin(), pings.end());
  if (!pings.empty())
    std::printf("  PINGSERVER every 100 ms from -0.5 s to +3 s: %zu sent, %d unanswered; median %.1f ms, max %.1f ms\n",
                pings.size(), pingsUnanswered, pings[pings.size() / 2], pings.back());

  const Wall::time_point stopRequest = Wall::now();
  SendAppCommand(NotificationCommand("STOPALERT", {}), 60s);
  std::printf("  STOPALERT answered after %.1f ms (%.1f s after the bells were due)\n", MsAfter(Wall::now(), stopRequest),
              MsAfter(stopRequest, due) / 1000);
  for (int i = 0; i < 1200 && control->RunAlive(); ++i) std::this_thread::sleep_for(50ms);
  while (!laterBell.Noted() && Wall::now() < due + kLaterBell + 10s) std::this_thread::sleep_for(50ms);
  std::printf("  the Hall's bell due %lld s after the lesson change%s: first packet %+.1f ms after its time\n",
              static_cast<long long>(kLaterBell.count()), heldSeconds > 0 ? " (while the log is held)" : "",
              laterBell.Noted() ? MsAfter(laterBell.Get(), due + kLaterBell) : std::nan(""));
  quit.store(true);
  watcher.join();
  checker->Stop();
  control->Shutdown();
  gSoundSlots().StopAll(true);
  JoinCommandThreads();
  SetAlertControl(nullptr);
  CloseUSBRelays();
  SetRelayDriver(nullptr);
  SetBellOutputPaths(nullptr);
  gAlertState.Reset();
  StopLogging();
  if (logReader.joinable()) {
    logReader.join();
    long lines = 0, dropped = 0;
    for (std::size_t at = 0; (at = heldLog.find('\n', at)) != std::string::npos; ++at) ++lines;
    for (std::size_t at = 0; (at = heldLog.find("Log: ", at)) != std::string::npos; at += 5) {
      long n = 0;
      if (std::sscanf(heldLog.c_str() + at, "Log: %ld lines dropped", &n) == 1) dropped += n;
    }
    std::printf("  log held %d s: %ld lines reached it, %ld said dropped\n", heldSeconds, lines, dropped);
  }
  CloseGlobalDatabase();
  std::error_code ec;
  if (!std::getenv("TOLVEX_BENCH_KEEP"))
    std::filesystem::remove_all(home, ec);
  else
    std::fprintf(stderr, "kept %s\n", home.c_str());
  return 0;
}
