// A district's moment as a site runs it: the built tolvex program started as
// its own process (ordinary scheduling class, inheriting this process's
// cores), on a fresh program folder with a new site's defaults, rings a
// 1000-zone lesson change (600 multicast groups, 200 Barix devices by UDP,
// 200 PC clients). Receivers, PC clients and twenty consoles run in child
// processes of this bench, and so do five SIP callers with the site's
// registrar: each calls an extension of its own and keys a page to a
// multicast zone of its own, its '#' let go at T. Each datagram is stamped
// by the kernel as it arrives. Asserts nothing.
//
//   bench_site_moment fire  [busy]   every zone rings a 10 s 44.1 kHz stereo
//       bell at T; at T+0.5 a console starts "Fire" (closes relay 2, then
//       plays an alert sound to a zone of its own). Prints the relay's and the
//       alert's first packet's delay after the request, each zone kind's
//       first packet after T, the longest stream gap before Fire, the
//       consoles' PINGSERVER max and p99, and the cores the program used.
//   bench_site_moment chain [busy]   every zone rings at T, T+1 ... T+4, each
//       bell replacing the last (a different level in each second's sound):
//       for each second, the latest start of its stream over all zones and
//       how many zones never had it.
//   bench_site_moment allclear [busy]   as fire, with the all-clear (STOPALERT)
//       at T+5.5 and the receivers listening to T+25: also prints every PC
//       client play request and every Barix or multicast datagram of the
//       lesson's zones after the all-clear (a bell Fire stopped must stay
//       stopped).
//   All print, for each page, its first packet at its zone after its '#'
//   (the end packet of that key), the longest gap in its zone's stream and
//   the caller's own longest send gap.
//   busy: how many ordinary CPU-bound processes spin beside it (default 0).
//   flood (optional third argument), a peer that sends faster than it is
//   answered, from T-3 s to T+12 s, from a process pinned to a core of its own:
//       console:N[@cpu]  N console connections, each writing PINGSERVER
//                        requests back to back without waiting for the
//                        answers (read and dropped by a thread of its own)
//       paging:N[@cpu]   the same to the paging station's TCP port
//       udp:N[@cpu]      N senders of 160-byte datagrams, back to back, to
//                        the paging station's UDP port
//     Each connection comes from an address of its own (127.0.3.x). The
//     paging station is switched on for the paging and udp floods only.
//   TOLVEX_BENCH_SITE_SCALE=2 rings a site twice as large (1200 multicast,
//   400 Barix, 400 PC-client zones), up to 4.
//
// Pin it as a site would give the server its cores: taskset -c 4-7 bench_...
// (the program, receivers, consoles and the busy processes inherit the set).
// TOLVEX_BENCH_KEEP=1 keeps the program folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;
namespace fs = std::filesystem;

namespace {

// TOLVEX_BENCH_SITE_SCALE=2 makes the site twice as large (2000 zones: 1200
// multicast, 400 Barix, 400 PC clients); at most 4.
int SiteScale() {
  const char* text = std::getenv("TOLVEX_BENCH_SITE_SCALE");
  return std::clamp(text ? std::atoi(text) : 1, 1, 4);
}
const int kMulticast = 600 * SiteScale();
const int kBarix = 200 * SiteScale();
const int kPCs = 200 * SiteScale();
const int kZones = kMulticast + kBarix + kPCs;
const int kFireZone = kZones;  // the alert's own zone, after the bells' zones
// Five SIP pages, each keyed to a multicast zone of its own after the Fire zone.
constexpr int kPages = 5;
const int kFirstPageZone = kFireZone + 1;
const int kAllZones = kFirstPageZone + kPages;

// Barix device i's loopback address: a /24 holds 250 of them.
std::string BarixAddress(int i) {
  return "127.0." + std::to_string(1 + i / 250 * 2) + "." + std::to_string(i % 250 + 1);
}
constexpr int kConsoles = 20;
constexpr int kFirstZoneId = 1000;  // the bells' zones' ids, above whatever the new site has
constexpr int kChainBells = 5;
constexpr int kBellSeconds = 10;
constexpr uint32_t kRate = 44100;
// Each chain bell is a constant level, so the datagrams of one second's
// bell are told from the last one's by their last byte (see SecondOfByte).
constexpr int16_t kChainLevels[kChainBells] = {1100, 2300, 4700, 9500, 19100};

enum class TKind { Multicast, Barix, PC, Fire, Page };
TKind KindOf(int zone) {
  return zone < kMulticast ? TKind::Multicast
         : zone < kMulticast + kBarix ? TKind::Barix
         : zone < kZones ? TKind::PC
         : zone == kFireZone ? TKind::Fire
                             : TKind::Page;
}

// Page p's caller dials extension 30<p+1> and keys 8<p+1># for its zone.
constexpr char kPageCaller[] = "201";
std::string PageExtension(int p) { return "30" + std::to_string(p + 1); }
std::string PageCode(int p) { return "8" + std::to_string(p + 1); }
std::string PageZoneName(int p) { return "Page " + std::to_string(p + 1); }

int64_t WallNs(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t NowNs() { return WallNs(Wall::now()); }
double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// ------------------------------------------------------------ files

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A WAV of 16-bit samples, every channel the same: a 440 Hz tone, or a
// constant level when level is set.
std::string Wav(uint32_t rate, int channels, int seconds, std::optional<int16_t> level) {
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  const uint32_t frames = rate * static_cast<uint32_t>(seconds);
  std::string samples;
  samples.reserve(static_cast<size_t>(frames) * 2 * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = level ? *level : static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / rate));
    for (int c = 0; c < channels; ++c) samples += le(static_cast<uint16_t>(v), 2);
  }
  const auto block = static_cast<uint32_t>(2 * channels);
  const std::string fmt = le(1, 2) + le(static_cast<uint32_t>(channels), 2) + le(rate, 4) + le(rate * block, 4) +
                          le(block, 2) + le(16, 2);
  const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" +
                           le(static_cast<uint32_t>(samples.size()), 4) + samples;
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

// Sets key=value in a section of the settings file, adding what is missing.
void SetIniValue(const fs::path& ini, const std::string& section, const std::string& key, const std::string& value) {
  std::vector<std::string> lines;
  {
    std::istringstream in(ReadText(ini));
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
  WriteText(ini, text);
}

bool ExecSql(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  char* error = nullptr;
  const bool ok = sqlite3_open(db.c_str(), &conn) == SQLITE_OK &&
                  sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "SQL failed: %s\n", error ? error : sqlite3_errmsg(conn));
  sqlite3_free(error);
  sqlite3_close(conn);
  return ok;
}

std::string TimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The wall time of a log line's stamp "YYYY-MM-DD HH:MM:SS.mmm" (local).
std::optional<int64_t> LogStampNs(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (line.size() < 23 || std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000000000 + static_cast<int64_t>(ms) * 1000000;
}

// The first log line holding text stamped at or after from.
std::optional<int64_t> FirstLogLine(const std::string& log, const std::string& text, int64_t from) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    const auto at = LogStampNs(line);
    if (at && *at >= from - 1000000) return at;  // the stamp keeps whole milliseconds
  }
  return std::nullopt;
}

// ------------------------------------------------------------ sockets

int BindUdp(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // A second of a stereo stream waits in the buffer when the reader is late.
  const int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const uint16_t port = PortOf(fd);
  close(fd);
  return port;
}

// A blocking TCP connection to 127.0.0.1:port from localAddress; -1 when
// nobody listens.
int ConnectTcp(uint16_t port, const std::string& localAddress = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!localAddress.empty()) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    inet_pton(AF_INET, localAddress.c_str(), &l.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool SendFrame(int fd, const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += text;
  for (size_t done = 0; done < frame.size();) {
    const ssize_t w = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Frames out of a TCP byte stream.
struct TFrameReader {
  std::string bytes;
  std::optional<std::string> Next() {
    if (bytes.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (bytes.size() < 4 + size_t{n}) return std::nullopt;
    std::string frame = bytes.substr(4, n);
    bytes.erase(0, 4 + size_t{n});
    return frame;
  }
};

// The next whole frame on a blocking socket, waiting at most until deadline.
std::optional<std::string> ReadFrame(int fd, TFrameReader& reader, int64_t deadlineNs) {
  for (;;) {
    if (auto f = reader.Next()) return f;
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left / 1000000 + 1, 1000))) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    reader.bytes.append(buf, static_cast<size_t>(n));
  }
}

std::string AppRequest(const std::string& object, const std::string& command, const std::string& params = "") {
  return "<THAPPCLIENT><THOBJECT NAME=\"" + object + "\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + (params.empty() ? "" : "<PARAMETERS " + params + "></PARAMETERS>") + "</THAPPCLIENT>";
}

// A console connection past its welcome, tried until until; -1 when none.
int ConnectConsole(uint16_t port, TFrameReader& reader, int64_t untilNs) {
  while (NowNs() < untilNs) {
    const int fd = ConnectTcp(port);
    if (fd >= 0) {
      if (ReadFrame(fd, reader, NowNs() + 20'000'000'000LL)) return fd;
      close(fd);
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// ------------------------------------------------------------ receivers

// One datagram or play request as it reached a zone: the kernel's arrival
// stamp, the last byte of the datagram (for a PC client, the chain bell its
// play request names, or 0xFF) and an RTP datagram's source id (else 0).
struct TArrival {
  int32_t zone;
  uint8_t last;
  int64_t ns;
  uint32_t ssrc = 0;
};

// Where each zone's receiving socket is.
struct TReceiverPlan {
  std::vector<int> udp;  // by zone: its socket, or -1 for the PC clients
  uint16_t pcPort = 0;
  int readyPipe = -1;  // a byte is written once every PC client is registered
  int64_t untilNs = 0;
  std::string out;
};

// A PC client's stop request, among its arrivals.
constexpr uint8_t kPCStopped = 0xFE;

uint8_t ChainOfFile(const std::string& frame) {
  const size_t at = frame.find("chain");
  if (at == std::string::npos || at + 5 >= frame.size()) return 0xFF;
  const char c = frame[at + 5];
  return c >= '0' && c < '0' + kChainBells ? static_cast<uint8_t>(c - '0') : 0xFF;
}

// The receiver process: every zone's socket and the PC clients in one epoll
// loop, in the ordinary class. Datagrams carry the kernel's stamp, so a late
// read does not move them; TCP stamps come from the kernel too when given.
[[noreturn]] void RunReceivers(const TReceiverPlan& plan) {
  std::vector<TArrival> arrivals;
  arrivals.reserve(2'000'000);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int z = 0; z < static_cast<int>(plan.udp.size()); ++z) {
    if (plan.udp[z] < 0) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(z);
    epoll_ctl(ep, EPOLL_CTL_ADD, plan.udp[z], &e);
  }
  // The PC clients, each from an address of its own, once the program listens.
  std::vector<int> pcs(kPCs, -1);
  std::vector<TFrameReader> readers(kPCs);
  const int64_t giveUp = NowNs() + 60'000'000'000LL;
  for (int i = 0; i < kPCs; ++i) {
    const std::string from = "127.0.2." + std::to_string(i % 250 + 1);
    while (pcs[i] < 0 && NowNs() < giveUp) {
      pcs[i] = ConnectTcp(plan.pcPort, from);
      if (pcs[i] < 0) std::this_thread::sleep_for(100ms);
    }
    if (pcs[i] < 0) break;
    ReadFrame(pcs[i], readers[i], NowNs() + 20'000'000'000LL);  // the welcome
    SendFrame(pcs[i], "<DATA CLIENTID=\"PC" + std::to_string(i + 1) + "\">");
    const int on = 1;
    setsockopt(pcs[i], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    fcntl(pcs[i], F_SETFL, fcntl(pcs[i], F_GETFL) | O_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(kMulticast + kBarix + i);
    epoll_ctl(ep, EPOLL_CTL_ADD, pcs[i], &e);
  }
  const char ready = 1;
  (void)!write(plan.readyPipe, &ready, 1);

  char buf[65536];
  char control[CMSG_SPACE(sizeof(timespec))];
  epoll_event events[256];
  while (NowNs() < plan.untilNs) {
    const int n = epoll_wait(ep, events, 256, 50);
    for (int k = 0; k < n; ++k) {
      const int zone = static_cast<int>(events[k].data.u64);
      const bool pc = KindOf(zone) == TKind::PC;
      const int fd = pc ? pcs[zone - kMulticast - kBarix] : plan.udp[zone];
      for (;;) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          break;
        }
        int64_t at = NowNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            at = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
          }
        if (!pc) {
          uint32_t ssrc = 0;
          if (KindOf(zone) != TKind::Barix && got >= 12 && (static_cast<uint8_t>(buf[0]) >> 6) == 2)
            std::memcpy(&ssrc, buf + 8, 4);
          arrivals.push_back({zone, static_cast<uint8_t>(buf[got - 1]), at, ssrc});
          continue;
        }
        const int i = zone - kMulticast - kBarix;
        readers[i].bytes.append(buf, static_cast<size_t>(got));
        while (auto frame = readers[i].Next()) {
          if (frame->find("COMMAND=\"PING\"") != std::string::npos) {
            SendFrame(fd, "<DATA STATUS=\"PINGOK\">");
          } else if (frame->find("AUDIOFILE") != std::string::npos) {
            arrivals.push_back({zone, ChainOfFile(*frame), at});
          } else if (frame->find("FORMAT=\"STOP\"") != std::string::npos) {
            arrivals.push_back({zone, kPCStopped, at});
          }
        }
      }
    }
  }
  std::ofstream out(plan.out, std::ios::binary);
  out.write(reinterpret_cast<const char*>(arrivals.data()),
            static_cast<std::streamsize>(arrivals.size() * sizeof(TArrival)));
  out.close();
  _exit(0);
}

// ------------------------------------------------------------ consoles

struct TPing {
  int64_t sentNs;
  int64_t waitedNs;  // -1: never answered
};

// The console process: twenty consoles, each sending PINGSERVER and, once
// answered, the next 100 ms later, from fromNs to untilNs.
[[noreturn]] void RunConsoles(uint16_t port, int64_t fromNs, int64_t untilNs, const std::string& outPath) {
  std::vector<std::vector<TPing>> pings(kConsoles);
  std::vector<std::thread> consoles;
  for (int c = 0; c < kConsoles; ++c)
    consoles.emplace_back([&, c] {
      TFrameReader reader;
      const int fd = ConnectConsole(port, reader, fromNs);
      if (fd < 0) return;
      std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(fromNs + c * 5'000'000LL)));
      while (NowNs() < untilNs) {
        const int64_t sent = NowNs();
        if (!SendFrame(fd, AppRequest("MAIN", "PINGSERVER"))) break;
        const bool answered = ReadFrame(fd, reader, sent + 30'000'000'000LL).has_value();
        pings[c].push_back({sent, answered ? NowNs() - sent : -1});
        if (!answered) break;
        std::this_thread::sleep_for(100ms);
      }
      close(fd);
    });
  for (auto& t : consoles) t.join();
  std::ofstream out(outPath, std::ios::binary);
  for (const auto& list : pings)
    out.write(reinterpret_cast<const char*>(list.data()), static_cast<std::streamsize>(list.size() * sizeof(TPing)));
  out.close();
  _exit(0);
}

// ------------------------------------------------------------ flood

struct TFlood {
  std::string kind;  // "", "console", "paging", "udp"
  int count = 0;
  int cpu = -1;  // -1: the bench's own cores
};

std::optional<TFlood> ParseFlood(const std::string& text) {
  TFlood f;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  f.kind = text.substr(0, colon);
  if (f.kind != "console" && f.kind != "paging" && f.kind != "udp") return std::nullopt;
  const auto at = text.find('@', colon);
  f.count = std::atoi(text.substr(colon + 1, at - colon - 1).c_str());
  if (at != std::string::npos) f.cpu = std::atoi(text.substr(at + 1).c_str());
  if (f.count <= 0) return std::nullopt;
  return f;
}

std::string FloodAddress(int i) { return "127.0.3." + std::to_string(1 + i % 250); }

// The flooding peer's process: from fromNs to untilNs, as fast as the
// program takes it. Writes how many requests (or datagrams) went out and
// how many answers came back.
[[noreturn]] void RunFlood(const TFlood& flood, uint16_t port, int64_t fromNs, int64_t untilNs,
                           const std::string& outPath) {
  if (flood.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(flood.cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  std::atomic<uint64_t> sent{0}, answered{0};
  // 64 requests a write. Outlive every thread below.
  const std::string request = AppRequest("MAIN", "PINGSERVER");
  std::string frame{static_cast<char>(request.size() >> 24), static_cast<char>(request.size() >> 16),
                    static_cast<char>(request.size() >> 8), static_cast<char>(request.size())};
  frame += request;
  std::string burst;
  for (int k = 0; k < 64; ++k) burst += frame;
  const std::string datagram(160, '\x55');
  std::vector<std::thread> threads;
  if (flood.kind == "udp") {
    for (int i = 0; i < flood.count; ++i)
      threads.emplace_back([&, i] {
        const int fd = BindUdp(FloodAddress(i), 0);
        if (fd < 0) return;
        const int blocking = fcntl(fd, F_GETFL) & ~O_NONBLOCK;
        fcntl(fd, F_SETFL, blocking);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(fromNs)));
        uint64_t n = 0;
        while (NowNs() < untilNs)
          for (int k = 0; k < 64; ++k)
            if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++n;
        sent += n;
        close(fd);
      });
  } else {
    for (int i = 0; i < flood.count; ++i) {
      threads.emplace_back([&, i] {
        int fd = -1;
        while (fd < 0 && NowNs() < fromNs) {
          fd = ConnectTcp(port, FloodAddress(i));
          if (fd < 0) std::this_thread::sleep_for(100ms);
        }
        if (fd < 0) return;
        // The answers are read and dropped on a thread of their own, so
        // the writes never wait for them.
        std::thread reader([&, fd] {
          TFrameReader frames;
          char buf[65536];
          for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            frames.bytes.append(buf, static_cast<size_t>(n));
            while (frames.Next()) ++answered;
          }
        });
        std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(fromNs)));
        uint64_t n = 0;
        while (NowNs() < untilNs) {
          if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(burst.size())) break;
          n += 64;
        }
        sent += n;
        shutdown(fd, SHUT_RDWR);
        reader.join();
        close(fd);
      });
    }
  }
  for (auto& t : threads) t.join();
  std::ofstream out(outPath);
  out << sent.load() << " " << answered.load() << "\n";
  out.close();
  _exit(0);
}

template <class T>
std::vector<T> ReadRecords(const std::string& path) {
  const std::string bytes = ReadText(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// ------------------------------------------------------------ the program

pid_t StartProgram(const std::string& exe, const std::string& home, const std::vector<std::string>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    setenv("TOLVEX_HOME", home.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool WaitForLog(const fs::path& log, const std::string& text, size_t count, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Count(ReadText(log), text) >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int StopProgram(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The process's CPU time (user and system) in seconds.
double CpuSeconds(pid_t pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The name in parentheses holds no blank here ("tolvex").
  for (int i = 1; i <= 13 && in >> field;) ++i;
  unsigned long long utime = 0, stime = 0;
  in >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int CoresOfSelf() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

std::string CpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string list;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) list += (list.empty() ? "" : ",") + std::to_string(c);
  return list + " (" + std::to_string(CPU_COUNT(&set)) + " cores)";
}

// Busy and total jiffies of this process's cores, from /proc/stat.
std::pair<double, double> CoreJiffies() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::istringstream in(ReadText("/proc/stat"));
  double busy = 0, total = 0;
  for (std::string line; std::getline(in, line);) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))
      continue;
    std::istringstream fields(line.substr(line.find(' ')));
    std::vector<double> v;
    for (double x; fields >> x;) v.push_back(x);
    if (v.size() < 5) continue;
    double sum = 0;
    for (size_t i = 0; i < std::min<size_t>(v.size(), 8); ++i) sum += v[i];
    total += sum;
    busy += sum - v[3] - v[4];  // less idle and iowait
  }
  return {busy, total};
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

// ------------------------------------------------------------ the site

struct TSite {
  std::string exe;
  fs::path home;
  std::vector<std::string> env;
  uint16_t consolePort = 0;
  uint16_t pcPort = 0;
  std::vector<int> udp;  // by zone, the Fire zone and the pages' zones last; -1 for PC clients
  std::vector<int> rtcp;  // by zone: the socket on a group's RTCP port, or -1
  // The pages' callers: the site's registrar and the callers' signalling on
  // one socket, each caller's RTP socket, and the extension each calls.
  int sip = -1;
  std::vector<int> callerMedia;
  std::vector<uint16_t> extensionPorts;

  fs::path log() const { return home / "logs" / "log.txt"; }
  fs::path db() const { return home / "data" / "carrowind.db"; }
  fs::path ini() const { return home / "TollHarbinger.ini"; }
};

// A socket on an even port of 127.0.0.1 whose next port, where the
// group's RTCP goes, is held by a second socket (rtcp), so no group's RTCP
// reaches another group's receiver.
int BindRtpPair(int& rtcp) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = BindUdp("127.0.0.1", 0);
    if (fd < 0) return -1;
    const uint16_t port = PortOf(fd);
    if (port % 2 == 0 && port < 65535 && (rtcp = BindUdp("127.0.0.1", static_cast<uint16_t>(port + 1))) >= 0)
      return fd;
    close(fd);
  }
  return -1;
}

// The sockets of every multicast group, Barix device, the Fire zone and
// the pages' zones.
bool BindReceivers(TSite& site) {
  site.udp.assign(kAllZones, -1);
  site.rtcp.assign(kAllZones, -1);
  for (int z = 0; z < kMulticast; ++z)
    if ((site.udp[z] = BindRtpPair(site.rtcp[z])) < 0) return false;
  // Every Barix device listens on one port, each on an address of its own.
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    bool all = true;
    for (int i = 0; i < kBarix && all; ++i) {
      const int fd = BindUdp(BarixAddress(i), port);
      if (fd < 0) all = false;
      site.udp[kMulticast + i] = fd;
      if (port == 0 && fd >= 0) port = PortOf(fd);
    }
    if (all) break;
    for (int i = 0; i < kBarix; ++i)
      if (site.udp[kMulticast + i] >= 0) close(std::exchange(site.udp[kMulticast + i], -1));
  }
  if (site.udp[kMulticast] < 0) return false;
  for (int z = kFireZone; z < kAllZones; ++z)
    if ((site.udp[z] = BindRtpPair(site.rtcp[z])) < 0) return false;
  return true;
}

// The zones, the bells due at dues (one sound file per due second), Fire
// and the pages' extensions and zones, written to the database of the
// stopped program.
bool ConfigureSite(const TSite& site, const std::vector<std::pair<std::time_t, std::string>>& bells) {
  std::string sql = "begin;";
  auto zone = [&](int id, const std::string& name, const std::string& player) {
    sql += "insert into zone(zoneid,zonename,enabled) values (" + std::to_string(id) + ",'" + name + "',1);";
    if (!player.empty())
      sql += "insert into zoneplayer(zoneid,playername) values (" + std::to_string(id) + ",'" + player + "');";
  };
  auto group = [&](const std::string& name, uint16_t port) {
    sql += "insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
           "values ('" + name + "','127.0.0.1',''," + std::to_string(port) + ",1,0,0);";
  };
  const int kFirstId = kFirstZoneId;
  for (int z = 0; z < kMulticast; ++z) {
    group("G" + std::to_string(z + 1), PortOf(site.udp[z]));
    zone(kFirstId + z, "Room " + std::to_string(z + 1), "MCAST:G" + std::to_string(z + 1));
  }
  for (int i = 0; i < kBarix; ++i) {
    const std::string name = "B" + std::to_string(i + 1);
    sql += "insert into barix(name,ipaddress,connected,enabled,barionetmonitor,barionetport) values ('" + name +
           "','" + BarixAddress(i) + "',0,1,0,0);";
    zone(kFirstId + kMulticast + i, "Barix " + std::to_string(i + 1), name);
  }
  for (int i = 0; i < kPCs; ++i) {
    const std::string name = "PC" + std::to_string(i + 1);
    sql += "insert into pcclient(clientname,enabled,connected) values ('" + name + "',1,0);";
    zone(kFirstId + kMulticast + kBarix + i, "PC " + std::to_string(i + 1), name);
  }
  group("FireGroup", PortOf(site.udp[kFireZone]));
  zone(kFirstId + kZones, "Yard", "MCAST:FireGroup");
  zone(kFirstId + kZones + 1, "USB Relay 2", "");
  for (int p = 0; p < kPages; ++p) {
    const std::string n = std::to_string(p + 1);
    group("PageGroup" + n, PortOf(site.udp[kFirstPageZone + p]));
    sql += "insert into zone(zoneid,zonename,enabled,sipcode) values (" + std::to_string(kFirstId + kZones + 2 + p) +
           ",'" + PageZoneName(p) + "',1,'" + PageCode(p) + "');";
    sql += "insert into zoneplayer(zoneid,playername) values (" + std::to_string(kFirstId + kZones + 2 + p) +
           ",'MCAST:PageGroup" + n + "');";
    sql += "insert into localsip(sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
           "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
           "pageamplification) values ('" + PageExtension(p) + "','pw',1,'',0," +
           std::to_string(site.extensionPorts[p]) + ",0,0,'','" + PageExtension(p) + "','',NULL,'',0);";
  }
  sql += "insert into allowedextensions(sipextension) values ('" + std::string(kPageCaller) + "');";
  sql += "insert into dayschedule(schedulename) values ('Site Moment');";
  sql += "delete from standardschedule;";
  for (int day = 1; day <= 7; ++day)
    sql += "insert into standardschedule(weekdaynum,dayscheduleid) values (" + std::to_string(day) +
           ",(select dayscheduleid from dayschedule where schedulename='Site Moment'));";
  for (const auto& [due, file] : bells)
    for (int z = 0; z < kZones; ++z)
      sql += "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values "
             "((select dayscheduleid from dayschedule where schedulename='Site Moment'),'" +
             TimeText(due) + "'," + std::to_string(kFirstId + z) + ",'" + file + "',-1);";
  sql += "insert into notification(name,enabled,confirm,sipcode,icon,caption) values ('Fire',1,0,'','','Fire');";
  const std::string step =
      "insert into notificationevent(notificationid,stepnumber,command,zoneid,soundfile,sequenceid,barixcommand,"
      "sleepseconds,repeatstep,externalcommand) select notificationid,";
  sql += step + "1,5," + std::to_string(kFirstId + kZones + 1) + ",'',0,'',NULL,0,1 from notification where name='Fire';";
  sql += step + "2,0," + std::to_string(kFirstId + kZones) + ",'fire.wav',0,'','0',0,0 from notification where name='Fire';";
  sql += "commit;";
  return ExecSql(site.db(), sql);
}

// The second a chain bell's datagram belongs to, from its last byte: the
// level's high byte (16-bit little-endian), low byte (big-endian) or its
// u-law code, whichever the output sends; -1 for none.
int ULaw(int16_t sample) {
  constexpr int kBias = 0x84, kClip = 32635;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  s = std::min(s, kClip) + kBias;
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return ~(sign | (exponent << 4) | mantissa) & 0xFF;
}

int SecondOfByte(uint8_t last) {
  for (int k = 0; k < kChainBells; ++k) {
    const int16_t v = kChainLevels[k];
    if (last == ((v >> 8) & 0xFF) || last == (v & 0xFF) || last == ULaw(v)) return k;
  }
  return -1;
}

// ------------------------------------------------------------ pages

// How a page is keyed: each caller sends a packet every 20 ms from T-0.5 s,
// u-law silence, then its code's two digits and '#' as RFC 4733 events,
// each key three packets of one event, the last its end; the end of '#' goes
// at T. Then it speaks (a tone) until it hangs up at T+6 s.
constexpr int64_t kTickNs = 20'000'000;
constexpr int kFirstTick = -25;
constexpr int kKeyStarts[3] = {-20, -10, -2};  // the ticks each key begins at; '#' ends at tick 0
constexpr int kPageSeconds = 6;
constexpr int kEventType = 101;

// What a page's caller did, as it saw it; written by the pager process.
struct TPageCall {
  int32_t registered = 0;   // its extension registered with the site's registrar
  int32_t answered = 0;     // its INVITE was answered 200 before its first packet was due
  int32_t byeAnswered = 0;  // its BYE was answered 200
  int32_t sent = 0;         // speech packets after its '#'
  int64_t keyedNs = 0;      // its '#' end packet went; 0: never keyed
  int64_t firstSpeechNs = 0;  // its first speech packet after '#' went
  int64_t lastNs = 0;       // its last speech packet went
  int64_t maxSendGapNs = 0;  // its longest interval between two speech packets
  uint32_t ssrc = 0;  // its RTP source id, which the program keeps when it forwards the caller's packets
};

// A speech packet a caller sent after its '#'.
struct TSpeechSent {
  int32_t page;
  int64_t ns;
};

struct TPagerPlan {
  int sip = -1;  // the registrar's and callers' socket on 127.0.0.1
  std::vector<int> media;  // by page
  int64_t keyNs = 0;  // when every '#' is let go
  int64_t untilNs = 0;
  std::string out;  // the TPageCall of each page
  std::string speechOut;  // every TSpeechSent
};

// A header of a SIP message by its long or compact name, given back as a
// line under its long name; empty when absent.
std::string SipLine(const std::string& message, const std::string& name, const std::string& compact) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::istringstream in(message.substr(0, message.find("\r\n\r\n")));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    key = lower(key);
    if (key == lower(name) || (!compact.empty() && key == compact)) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      return name + ": " + line.substr(v);
    }
  }
  return "";
}

std::string SipMessage(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string text;
  for (const auto& l : lines)
    if (!l.empty()) text += l + "\r\n";
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The user part of the first sip: URI in text.
std::string SipUser(const std::string& text) {
  const size_t at = text.find("sip:");
  if (at == std::string::npos) return "";
  const size_t end = text.find_first_of("@;>", at + 4);
  return text.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

std::string Rtp(int pt, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc, const std::string& payload) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = static_cast<char>((marker ? 0x80 : 0) | pt);
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq & 0xFF);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  return p + payload;
}

void SendUdp(int fd, const std::string& host, uint16_t port, const std::string& data) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  (void)!sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The pager process, in the ordinary class: the site's SIP registrar (it
// grants every REGISTER) and, through it, five phones, each calling an
// extension of its own (INVITE with a PCMU offer, ACK), keying its zone's
// code and speaking into the call, then hanging up (BYE). Every request of
// the program's that is not an ACK is answered 200, so its agents stop
// without waiting.
[[noreturn]] void RunPager(const TPagerPlan& plan) {
  struct TCall {
    std::string host;  // where the extension registered from
    uint16_t port = 0;
    std::string mediaHost;  // the extension's media, from its answer
    uint16_t mediaPort = 0;
    std::string uri, from, to, callid;
    bool acked = false;
    uint16_t seq = 1;
    uint32_t ssrc = 0;
  };
  std::vector<TCall> calls(kPages);
  std::vector<TPageCall> results(kPages);
  const std::string self = "127.0.0.1:" + std::to_string(PortOf(plan.sip));
  const std::string tag = std::to_string(plan.keyNs / 1000000000);
  auto request = [&](int p, const std::string& method, int cseq, const std::string& to, const std::string& body) {
    const TCall& c = calls[p];
    return SipMessage({method + " " + c.uri + " SIP/2.0",
                       "Via: SIP/2.0/UDP " + self + ";branch=z9hG4bK-" + method + std::to_string(p) + "-" + tag, c.from,
                       to, c.callid, "CSeq: " + std::to_string(cseq) + " " + method,
                       "Contact: <sip:" + std::string(kPageCaller) + "@" + self + ">", "Max-Forwards: 70"},
                      body);
  };
  auto handle = [&](const std::string& text, const std::string& host, uint16_t port) {
    if (text.rfind("SIP/2.0 ", 0) == 0) {
      const int status = std::atoi(text.c_str() + 8);
      const std::string callid = SipLine(text, "Call-ID", "i");
      const std::string cseq = SipLine(text, "CSeq", "");
      for (int p = 0; p < kPages; ++p) {
        TCall& c = calls[p];
        if (callid != c.callid || status < 200) continue;
        if (cseq.find("BYE") != std::string::npos) {
          results[p].byeAnswered = status == 200;
          continue;
        }
        if (cseq.find("INVITE") == std::string::npos) continue;
        c.to = SipLine(text, "To", "t");
        if (status != 200) {
          std::fprintf(stderr, "page %d: the INVITE was answered %d\n", p + 1, status);
        } else if (!c.acked) {
          const std::string sdp = text.substr(std::min(text.size(), text.find("\r\n\r\n") + 4));
          const size_t m = sdp.find("m=audio "), cAt = sdp.find("c=IN IP4 ");
          if (m != std::string::npos) c.mediaPort = static_cast<uint16_t>(std::atoi(sdp.c_str() + m + 8));
          if (cAt != std::string::npos) c.mediaHost = sdp.substr(cAt + 9, sdp.find_first_of("\r\n ", cAt + 9) - cAt - 9);
        }
        c.acked = true;
        // A retransmitted final answer gets its ACK again.
        SendUdp(plan.sip, c.host, c.port, request(p, "ACK", 1, c.to, ""));
      }
      return;
    }
    const size_t space = text.find(' ');
    if (space == std::string::npos || space > 16) return;  // a keep-alive
    const std::string method = text.substr(0, space);
    if (method == "ACK") return;
    std::vector<std::string> answer = {"SIP/2.0 200 OK",           SipLine(text, "Via", "v"),
                                       SipLine(text, "From", "f"), SipLine(text, "To", "t"),
                                       SipLine(text, "Call-ID", "i"), SipLine(text, "CSeq", "")};
    if (method == "REGISTER") {
      const std::string user = SipUser(SipLine(text, "To", "t"));
      for (int p = 0; p < kPages; ++p)
        if (user == PageExtension(p)) {
          calls[p].host = host;
          calls[p].port = port;
          results[p].registered = 1;
        }
      answer.push_back(SipLine(text, "Contact", "m"));
      answer.push_back("Expires: 3600");
    }
    SendUdp(plan.sip, host, port, SipMessage(answer));
  };
  // Answers what comes until untilNs.
  auto serve = [&](int64_t untilNs) {
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got =
          recvfrom(plan.sip, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
      if (got > 0) {
        char host[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        handle(std::string(buf, static_cast<size_t>(got)), host, ntohs(from.sin_port));
        continue;
      }
      const int64_t left = untilNs - NowNs();
      if (left <= 0) return;
      pollfd p{plan.sip, POLLIN, 0};
      const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      ppoll(&p, 1, &wait, nullptr);
    }
  };

  serve(plan.keyNs - 2'000'000'000LL);
  for (int p = 0; p < kPages; ++p) {
    TCall& c = calls[p];
    if (!results[p].registered) continue;
    c.uri = "sip:" + PageExtension(p) + "@" + c.host + ":" + std::to_string(c.port);
    c.from = "From: <sip:" + std::string(kPageCaller) + "@127.0.0.1>;tag=page" + std::to_string(p + 1) + "-" + tag;
    c.callid = "Call-ID: page" + std::to_string(p + 1) + "-" + tag + "@127.0.0.1";
    // Of this run alone: another run's page on this machine is never taken for it.
    c.ssrc = (static_cast<uint32_t>(getpid()) << 4) + static_cast<uint32_t>(p);
    results[p].ssrc = c.ssrc;
    const std::string media = std::to_string(PortOf(plan.media[p]));
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            media + " RTP/AVP 0 " + std::to_string(kEventType) + "\r\na=rtpmap:0 PCMU/8000\r\n" +
                            "a=rtpmap:" + std::to_string(kEventType) + " telephone-event/8000\r\na=fmtp:" +
                            std::to_string(kEventType) + " 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
    SendUdp(plan.sip, c.host, c.port, request(p, "INVITE", 1, "To: <" + c.uri + ">", sdp));
  }
  serve(plan.keyNs + kFirstTick * kTickNs);
  std::vector<bool> live(kPages);
  for (int p = 0; p < kPages; ++p) {
    live[p] = calls[p].mediaPort != 0;
    results[p].answered = live[p];
  }

  const int64_t byeNs = plan.keyNs + kPageSeconds * 1'000'000'000LL;
  std::vector<int64_t> lastSent(kPages, 0);
  std::vector<TSpeechSent> speech;
  speech.reserve(static_cast<size_t>(kPages) * kPageSeconds * 60);
  for (int n = kFirstTick; plan.keyNs + n * kTickNs < byeNs; ++n) {
    serve(plan.keyNs + n * kTickNs);
    for (int p = 0; p < kPages; ++p) {
      if (!live[p]) continue;
      TCall& c = calls[p];
      const std::string code = PageCode(p);
      const int keys[3] = {code[0] - '0', code[1] - '0', 11};
      int key = -1;
      for (int k = 0; k < 3; ++k)
        if (n >= kKeyStarts[k] && n < kKeyStarts[k] + 3) key = k;
      std::string packet;
      if (key >= 0) {
        const int i = n - kKeyStarts[key];
        const auto duration = static_cast<uint16_t>(160 * (i + 1));
        const std::string payload{static_cast<char>(keys[key]), static_cast<char>(i == 2 ? 0x8A : 0x0A),
                                  static_cast<char>(duration >> 8), static_cast<char>(duration & 0xFF)};
        packet = Rtp(kEventType, i == 0, c.seq++, static_cast<uint32_t>(160 * (kKeyStarts[key] - kFirstTick)),
                     c.ssrc, payload);
      } else {
        std::string speech(160, '\xFF');
        if (n > 0)
          for (int i = 0; i < 160; ++i)
            speech[i] = static_cast<char>(
                ULaw(static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 400 * ((n - 1) * 160 + i) / 8000))));
        packet = Rtp(0, false, c.seq++, static_cast<uint32_t>(160 * (n - kFirstTick)), c.ssrc, speech);
      }
      // Stamped before the send: a send on loopback may wake a thread of the
      // program that takes this core from the caller before it returns.
      const int64_t sent = NowNs();
      SendUdp(plan.media[p], c.mediaHost, c.mediaPort, packet);
      if (n == 0) results[p].keyedNs = sent;
      if (n == 1) results[p].firstSpeechNs = sent;
      if (n > 0) {
        speech.push_back({p, sent});
        ++results[p].sent;
        results[p].lastNs = sent;
        if (n > 1) results[p].maxSendGapNs = std::max(results[p].maxSendGapNs, sent - lastSent[p]);
      }
      lastSent[p] = sent;
    }
  }
  for (int p = 0; p < kPages; ++p)
    if (calls[p].acked) SendUdp(plan.sip, calls[p].host, calls[p].port, request(p, "BYE", 2, calls[p].to, ""));
  serve(byeNs + 2'000'000'000LL);
  {
    std::ofstream out(plan.out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(results.data()),
              static_cast<std::streamsize>(results.size() * sizeof(TPageCall)));
    std::ofstream(plan.speechOut, std::ios::binary)
        .write(reinterpret_cast<const char*>(speech.data()),
               static_cast<std::streamsize>(speech.size() * sizeof(TSpeechSent)));
  }
  // The agents' last requests (their bindings removed at the program's stop)
  // are answered until the bench ends this process.
  serve(plan.untilNs);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "fire";
  const int busy = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const std::optional<TFlood> flood = argc > 3 ? ParseFlood(argv[3]) : TFlood{};
  if ((mode != "fire" && mode != "chain" && mode != "allclear") || !flood) {
    std::fprintf(stderr,
                 "usage: bench_site_moment fire|chain|allclear [busy processes] [console|paging|udp:N[@cpu]]\n");
    return 2;
  }
  TSite site;
  site.exe = (fs::read_symlink("/proc/self/exe").parent_path() / "tolvex").string();
  if (!fs::exists(site.exe)) {
    std::fprintf(stderr, "no program at %s: build the tolvex target\n", site.exe.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tolvex-site-XXXXXX";
  site.home = mkdtemp(tmpl);
  site.env = {"TOLVEX_SOUND_OUTPUT=recording", "TOLVEX_RELAY_DRIVER=recording:RELAY01"};
  fs::create_directories(site.home / "sounds");
  WriteText(site.home / "sounds" / "lesson.wav", Wav(kRate, 2, kBellSeconds, std::nullopt));
  WriteText(site.home / "sounds" / "fire.wav", Wav(kRate, 2, 3, std::nullopt));
  for (int k = 0; k < kChainBells; ++k)
    WriteText(site.home / "sounds" / ("chain" + std::to_string(k) + ".wav"),
              Wav(kRate, 2, kBellSeconds, kChainLevels[k]));

  // The first start makes a new site's database and settings file.
  {
    const pid_t first = StartProgram(site.exe, site.home.string(), site.env);
    if (!WaitForLog(site.log(), "started in", 1, 60s)) {
      std::fprintf(stderr, "the program did not start: %s\n", ReadText(site.log()).c_str());
      StopProgram(first);
      return 1;
    }
    StopProgram(first);
  }
  site.consolePort = FreeTcpPort();
  site.pcPort = FreeTcpPort();
  if (!BindReceivers(site)) {
    std::fprintf(stderr, "cannot bind the receivers\n");
    return 1;
  }
  // The pages' registrar and callers, and a free port for each extension.
  site.sip = BindUdp("127.0.0.1", 0);
  // An extension's port is held on 127.0.0.1 until the end: the program
  // binds it on the machine's own address, and nobody else's wildcard or
  // ephemeral socket takes it meanwhile.
  std::vector<int> extensionHolds;
  for (int p = 0; p < kPages; ++p) {
    site.callerMedia.push_back(BindUdp("127.0.0.1", 0));
    extensionHolds.push_back(BindUdp("127.0.0.1", 0));
    site.extensionPorts.push_back(extensionHolds.back() < 0 ? 0 : PortOf(extensionHolds.back()));
  }
  if (site.sip < 0 || std::find(site.callerMedia.begin(), site.callerMedia.end(), -1) != site.callerMedia.end() ||
      std::find(extensionHolds.begin(), extensionHolds.end(), -1) != extensionHolds.end()) {
    std::fprintf(stderr, "cannot bind the callers' sockets\n");
    return 1;
  }
  SetIniValue(site.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(site.ini(), "Main", "WebAppServerPort", std::to_string(site.consolePort));
  SetIniValue(site.ini(), "Main", "EnablePCClients", "1");
  SetIniValue(site.ini(), "Main", "ServerPort", std::to_string(site.pcPort));
  SetIniValue(site.ini(), "Main", "EnableBarix", "1");
  SetIniValue(site.ini(), "Main", "BarixUseTCP", "0");
  SetIniValue(site.ini(), "Main", "BarixUDPPort", std::to_string(PortOf(site.udp[kMulticast])));
  SetIniValue(site.ini(), "Barix", "BarixFormat", "1");
  SetIniValue(site.ini(), "Barix", "BarixSendUDPIfPingFails", "1");
  SetIniValue(site.ini(), "Main", "EnableUSBRelayController", "1");
  SetIniValue(site.ini(), "MultiCast", "EnableMultiCast", "1");
  SetIniValue(site.ini(), "Main", "EnableSIP", "1");
  SetIniValue(site.ini(), "Main", "SIPServerIP", "127.0.0.1");
  SetIniValue(site.ini(), "Main", "SIPServerPort", std::to_string(PortOf(site.sip)));
  uint16_t floodPort = site.consolePort;
  if (flood->kind == "paging" || flood->kind == "udp") {
    const uint16_t stationPort = FreeTcpPort();
    const int udpHold = BindUdp("0.0.0.0", 0);
    const uint16_t audioPort = PortOf(udpHold);
    close(udpHold);
    SetIniValue(site.ini(), "Main", "EnablePagingStation", "1");
    SetIniValue(site.ini(), "Main", "PagingStationListenPort", std::to_string(stationPort));
    SetIniValue(site.ini(), "Main", "PagingStationUDPPort", std::to_string(audioPort));
    floodPort = flood->kind == "paging" ? stationPort : audioPort;
  }

  // T: a whole second far enough ahead for the start and the PC clients,
  // and the whole moment on one day.
  constexpr int kLead = 40;
  for (;;) {
    const std::time_t t = std::time(nullptr) + kLead;
    std::tm local{};
    localtime_r(&t, &local);
    if (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec < 86400 - 60) break;
    std::this_thread::sleep_for(10s);
  }
  const std::time_t due = std::time(nullptr) + kLead;
  const int64_t dueNs = static_cast<int64_t>(due) * 1000000000;
  std::vector<std::pair<std::time_t, std::string>> bells;
  const bool fire = mode != "chain";
  if (fire)
    bells.push_back({due, "lesson.wav"});
  else
    for (int k = 0; k < kChainBells; ++k) bells.push_back({due + k, "chain" + std::to_string(k) + ".wav"});
  if (!ConfigureSite(site, bells)) return 1;
  // After the all-clear the receivers listen long enough for a stopped
  // bell that starts late to be heard.
  const int64_t endNs = dueNs + (mode == "allclear" ? 25 : kBellSeconds + kChainBells + 3) * 1000000000LL;

  std::printf("T = %s\n", TimeText(due).c_str());
  std::printf("site moment (%s): the built program on a new site's folder, %d multicast + %d Barix (UDP, u-law) + "
              "%d PC-client zones, a %d s %u Hz stereo bell at T%s\n",
              mode.c_str(), kMulticast, kBarix, kPCs, kBellSeconds, kRate,
              mode == "chain"      ? ", T+1 ... T+4 (each replacing the last)"
              : mode == "allclear" ? ", Fire at T+0.5, the all-clear at T+5.5"
                                   : ", Fire at T+0.5");
  std::printf("  cores: %s for the bench, the program, receivers and consoles; %d CPU-bound processes beside\n",
              CpuList().c_str(), busy);
  if (!flood->kind.empty())
    std::printf("  flood: %d %s from T-3 s to T+12 s, on %s\n", flood->count,
                flood->kind == "udp" ? "senders to the paging station's UDP port"
                : flood->kind == "paging" ? "connections to the paging station's port pipelining PINGSERVER"
                                          : "console connections pipelining PINGSERVER",
                flood->cpu >= 0 ? ("core " + std::to_string(flood->cpu)).c_str() : "the bench's cores");
  std::printf("  set up through the database before the start (not the console); the program's own scheduling "
              "class; login off as a new site has it\n");

  // The child processes, forked while this process has no thread.
  int readyPipe[2];
  if (pipe2(readyPipe, O_CLOEXEC) != 0) return 1;
  TReceiverPlan plan{site.udp, site.pcPort, readyPipe[1], endNs, (site.home / "arrivals.bin").string()};
  const pid_t receivers = fork();
  if (receivers == 0) RunReceivers(plan);
  for (int fd : site.udp)
    if (fd >= 0) close(fd);
  // The RTCP ports stay held (by this process) until the end; what reaches
  // them is not read.
  close(readyPipe[1]);
  const std::string pingsPath = (site.home / "pings.bin").string();
  const int64_t pingFrom = dueNs - 1'000'000'000LL;
  const int64_t pingUntil = dueNs + 8'000'000'000LL;
  const pid_t consoles = fork();
  if (consoles == 0) RunConsoles(site.consolePort, pingFrom, pingUntil, pingsPath);
  const std::string floodPath = (site.home / "flood.txt").string();
  pid_t flooder = -1;
  if (!flood->kind.empty()) {
    flooder = fork();
    if (flooder == 0) RunFlood(*flood, floodPort, dueNs - 3'000'000'000LL, dueNs + 12'000'000'000LL, floodPath);
  }
  const std::string pagesPath = (site.home / "pages.bin").string();
  const pid_t pager = fork();
  const std::string speechPath = (site.home / "speech.bin").string();
  if (pager == 0) RunPager({site.sip, site.callerMedia, dueNs, endNs + 120'000'000'000LL, pagesPath, speechPath});
  close(site.sip);
  for (int fd : site.callerMedia) close(fd);
  std::vector<pid_t> spinners;
  for (int i = 0; i < busy; ++i) {
    const pid_t p = fork();
    if (p == 0) {
      for (unsigned long spin = 0;; spin = spin + 1) asm volatile("" : : "r"(spin));
    }
    spinners.push_back(p);
  }

  const pid_t program = StartProgram(site.exe, site.home.string(), site.env);
  if (!WaitForLog(site.log(), "started in", 2, 60s)) std::fprintf(stderr, "the program did not start again\n");
  {
    pollfd p{readyPipe[0], POLLIN, 0};
    const int64_t left = dueNs - 2'000'000'000LL - NowNs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1000000)) <= 0)
      std::printf("  NOTE: the PC clients were not all registered 2 s before T\n");
  }
  TFrameReader fireReader;
  const int fireConsole = ConnectConsole(site.consolePort, fireReader, dueNs);

  std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(dueNs - 500'000'000LL)));
  const double cpuBefore = CpuSeconds(program);
  const auto coresBefore = CoreJiffies();
  const int64_t cpuFrom = NowNs();
  int64_t requestNs = 0, answeredNs = 0;
  std::string reply;
  int64_t clearNs = 0;
  if (fire) {
    std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(dueNs + 500'000'000LL)));
    requestNs = NowNs();
    SendFrame(fireConsole, AppRequest("NOTIFICATION", "ACTIVATEALERT", "NAME=\"Fire\""));
    reply = ReadFrame(fireConsole, fireReader, requestNs + 60'000'000'000LL).value_or("<none>");
    answeredNs = NowNs();
  }
  if (mode == "allclear") {
    std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(dueNs + 5'500'000'000LL)));
    clearNs = NowNs();
    SendFrame(fireConsole, AppRequest("NOTIFICATION", "STOPALERT"));
    ReadFrame(fireConsole, fireReader, clearNs + 30'000'000'000LL);
  }
  std::this_thread::sleep_until(Wall::time_point(std::chrono::nanoseconds(dueNs + 8'000'000'000LL)));
  const double cpu = CpuSeconds(program) - cpuBefore;
  const auto coresAfter = CoreJiffies();
  const double cpuWall = Ms(NowNs() - cpuFrom) / 1000;
  if (mode == "fire") {
    SendFrame(fireConsole, AppRequest("NOTIFICATION", "STOPALERT"));
    ReadFrame(fireConsole, fireReader, NowNs() + 30'000'000'000LL);
  }
  close(fireConsole);
  int status = 0;
  waitpid(consoles, &status, 0);
  waitpid(receivers, &status, 0);
  if (flooder > 0) waitpid(flooder, &status, 0);
  for (pid_t p : spinners) {
    kill(p, SIGKILL);
    waitpid(p, &status, 0);
  }
  const int stopped = StopProgram(program);
  kill(pager, SIGTERM);
  waitpid(pager, &status, 0);
  const std::string log = ReadText(site.log());

  // ---------------------------------------------------------- figures
  const auto arrivals = ReadRecords<TArrival>(plan.out);
  const auto pings = ReadRecords<TPing>(pingsPath);
  // Nothing of the moment comes before T-1 s (a bell started ahead holds
  // its gate); what did is another's traffic to these loopback ports.
  std::vector<std::vector<const TArrival*>> byZone(kAllZones);
  size_t strays = 0;
  for (const TArrival& a : arrivals) {
    if (a.zone < 0 || a.zone >= kAllZones) continue;
    if (a.ns < dueNs - 1'000'000'000LL)
      ++strays;
    else
      byZone[a.zone].push_back(&a);
  }
  for (auto& list : byZone)
    std::sort(list.begin(), list.end(), [](const TArrival* a, const TArrival* b) { return a->ns < b->ns; });

  const char* kKindNames[] = {"multicast", "Barix", "PC client"};
  if (fire) {
    const auto relay = FirstLogLine(log, "RelayDriver: Controller RELAY01 <- \"sk2\"", requestNs);
    // The alert's stream begins with silence (u-law 0xFF); its sound is its
    // first datagram of anything else.
    std::optional<int64_t> alert, alertSound;
    for (const TArrival* a : byZone[kFireZone]) {
      if (a->ns < requestNs) continue;
      if (!alert) alert = a->ns;
      if (a->last != 0xFF) {
        alertSound = a->ns;
        break;
      }
    }
    auto after = [&](const std::optional<int64_t>& at, const char* none) {
      char text[32];
      if (!at) return std::string(none);
      std::snprintf(text, sizeof text, "%.1f ms", Ms(*at - requestNs));
      return std::string(text);
    };
    std::printf("  Fire (request at T+%.3f s): relay closed %s (log stamp, whole ms), first alert packet %s (its "
                "sound %s), answered after %.1f ms%s\n",
                Ms(requestNs - dueNs) / 1000, after(relay, "NOT SEEN in the log").c_str(),
                after(alert, "NEVER").c_str(), after(alertSound, "never").c_str(),
                Ms(answeredNs - requestNs), reply.find("OSTATUS=\"0\"") != std::string::npos ? "" : " (not OK)");
    if (reply.find("OSTATUS=\"0\"") == std::string::npos) std::printf("  answer: %.200s\n", reply.c_str());
    // How long the bells rang on over Fire: each stream's last datagram, a
    // PC client's stop request.
    {
      std::vector<double> ends;
      double kindMax[3] = {std::nan(""), std::nan(""), std::nan("")};
      int rangOn = 0, over1s = 0;
      for (int z = 0; z < kZones; ++z) {
        const auto& list = byZone[z];
        if (list.empty()) continue;
        std::optional<int64_t> end;
        if (KindOf(z) == TKind::PC) {
          for (const TArrival* a : list)
            if (a->last == kPCStopped && a->ns >= requestNs) {
              end = a->ns;
              break;
            }
        } else {
          end = list.back()->ns;
        }
        if (!end) {
          ++rangOn;
          continue;
        }
        ends.push_back(Ms(*end - requestNs));
        double& m = kindMax[static_cast<int>(KindOf(z))];
        m = std::isnan(m) ? ends.back() : std::max(m, ends.back());
        if (ends.back() > 1000) ++over1s;
      }
      std::printf("  bells silenced after the request: p50 %.1f  max %.1f ms (multicast %.1f, Barix %.1f, PC %.1f; "
                  "last datagram, a PC client's stop); %d zones over 1 s, %d never stopped\n",
                  Percentile(ends, 0.5), Percentile(ends, 1.0), kindMax[0], kindMax[1], kindMax[2], over1s, rangOn);
    }
    // Each kind's first packet (a PC client's play request) after T, and the
    // longest gap in each stream from its first packet to the Fire request.
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> firsts, gaps;
      int silent = 0, over200 = 0;
      for (int z = 0; z < kZones; ++z) {
        if (static_cast<int>(KindOf(z)) != kind) continue;
        const auto& list = byZone[z];
        if (list.empty() || list.front()->ns > requestNs) {
          ++silent;
          continue;
        }
        firsts.push_back(Ms(list.front()->ns - dueNs));
        int64_t gap = 0;
        for (size_t i = 1; i < list.size() && list[i]->ns <= requestNs; ++i)
          gap = std::max(gap, list[i]->ns - list[i - 1]->ns);
        if (kind != 2) {
          gaps.push_back(Ms(gap));
          if (gap > 200'000'000) ++over200;
        }
      }
      std::printf("  %-9s %s after T: p50 %.1f  p99 %.1f  max %.1f ms; %d zones silent before Fire", kKindNames[kind],
                  kind == 0 ? "first datagram (its leading silence)" : kind == 1 ? "first datagram" : "play request",
                  Percentile(firsts, 0.5), Percentile(firsts, 0.99), Percentile(firsts, 1.0), silent);
      if (kind != 2)
        std::printf("; gaps before Fire: max %.1f ms, %d zones over 200 ms\n", Percentile(gaps, 1.0), over200);
      else
        std::printf("; (a play request, no stream to gap)\n");
    }
    // What the lesson's zones heard after the all-clear: the bells Fire
    // stopped must not start then. Also what each zone heard from 1 s after
    // the Fire request to the all-clear, as a stop late in coming.
    if (clearNs) {
      std::printf("  all-clear at T+%.3f s; the receivers listened to T+%.1f s\n", Ms(clearNs - dueNs) / 1000,
                  Ms(endNs - dueNs) / 1000);
      for (int kind = 0; kind < 3; ++kind) {
        int zonesAfterClear = 0, zonesInAlarm = 0;
        long afterClear = 0, inAlarm = 0;
        double lastMs = std::nan("");
        for (int z = 0; z < kZones; ++z) {
          if (static_cast<int>(KindOf(z)) != kind) continue;
          bool after = false, during = false;
          for (const TArrival* a : byZone[z]) {
            // A PC client's stop request is no output of the bell.
            if (kind == 2 && a->last == kPCStopped) continue;
            if (a->ns >= clearNs) {
              after = true;
              ++afterClear;
              lastMs = std::isnan(lastMs) ? Ms(a->ns - clearNs) : std::max(lastMs, Ms(a->ns - clearNs));
            } else if (a->ns >= requestNs + 1'000'000'000LL) {
              during = true;
              ++inAlarm;
            }
          }
          zonesAfterClear += after;
          zonesInAlarm += during;
        }
        std::printf("    %-9s %s after the all-clear: %d zones, %ld in all%s; from 1 s after the Fire request to the "
                    "all-clear: %d zones, %ld in all\n",
                    kKindNames[kind], kind == 2 ? "play requests" : "datagrams", zonesAfterClear, afterClear,
                    std::isnan(lastMs) ? "" : (", the last " + std::to_string(static_cast<int>(lastMs)) + " ms after it").c_str(),
                    zonesInAlarm, inAlarm);
      }
      std::printf("    \"Stopped before it began to play\" in the log: %zu\n", Count(log, "Stopped before it began to play"));
    }
  } else {
    std::printf("  a start: a zone's first datagram of that second's stream (a multicast stream, one RTP source, "
                "from its leading silence; sound: its first datagram of the bell's own level), a Barix device's "
                "first datagram of the bell's level, a PC client's play request; \"Bell not rung\" in the log: %zu\n",
                Count(log, "Bell not rung"));
    // The bells the program says it did not ring, by zone and second.
    std::vector<std::array<bool, kChainBells>> notRung(kZones);
    std::array<int, kChainBells> notRungBySecond{};
    {
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("Bell not rung");
        const size_t zoneAt = line.find(" in zone ", at);
        const size_t dueAt = line.rfind(" due ");
        if (at == std::string::npos || zoneAt == std::string::npos || dueAt == std::string::npos) continue;
        const int z = std::atoi(line.c_str() + zoneAt + 9) - kFirstZoneId;
        const auto dueOf = LogStampNs(line.substr(dueAt + 5) + ".000");
        if (z < 0 || z >= kZones || !dueOf) continue;
        const auto k = static_cast<int>((*dueOf - dueNs) / 1'000'000'000LL);
        if (k < 0 || k >= kChainBells) continue;
        notRung[z][k] = true;
        ++notRungBySecond[k];
      }
    }
    std::vector<std::array<std::optional<int64_t>, kChainBells>> starts(kZones), sounds(kZones);
    int unknownStreams = 0;
    for (int z = 0; z < kZones; ++z) {
      if (KindOf(z) != TKind::Multicast) {
        for (const TArrival* a : byZone[z]) {
          const int k = KindOf(z) == TKind::PC ? (a->last < kChainBells ? a->last : -1) : SecondOfByte(a->last);
          if (k >= 0 && !starts[z][k]) starts[z][k] = sounds[z][k] = a->ns;
        }
        continue;
      }
      // The zone's RTP sources in the order they began, each with the
      // second its sound tells, when it played any before it was replaced.
      struct TStream {
        uint32_t ssrc;
        int64_t first;
        int second = -1;
        int64_t sound = 0;
      };
      std::vector<TStream> streams;
      for (const TArrival* a : byZone[z]) {
        auto it = std::find_if(streams.begin(), streams.end(), [&](const TStream& s) { return s.ssrc == a->ssrc; });
        if (it == streams.end()) it = streams.insert(streams.end(), TStream{a->ssrc, a->ns});
        if (it->second < 0 && (it->second = SecondOfByte(a->last)) >= 0) it->sound = a->ns;
      }
      // A stream replaced in its leading silence lies between its
      // neighbours' seconds; of those, it is the latest one due by its first
      // datagram (a bell never sends before its second, and a later bell
      // replaces an earlier one).
      for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].second >= 0) continue;
        int before = -1, after = kChainBells;
        for (size_t j = i; j-- > 0;)
          if (streams[j].second >= 0) {
            before = streams[j].second;
            break;
          }
        for (size_t j = i + 1; j < streams.size(); ++j)
          if (streams[j].second >= 0) {
            after = streams[j].second;
            break;
          }
        for (int k = after - 1; k > before; --k)
          if (!notRung[z][k] && dueNs + k * 1'000'000'000LL <= streams[i].first + 1'000'000) {
            streams[i].second = k;
            break;
          }
        if (streams[i].second < 0) ++unknownStreams;
      }
      for (const TStream& st : streams) {
        if (st.second < 0 || starts[z][st.second]) continue;
        starts[z][st.second] = st.first;
        if (st.sound) sounds[z][st.second] = st.sound;
      }
    }
    for (int k = 0; k < kChainBells; ++k) {
      const int64_t secondNs = dueNs + k * 1'000'000'000LL;
      double latest[3] = {std::nan(""), std::nan(""), std::nan("")};
      double latestSound = std::nan("");
      int missing[3] = {0, 0, 0};
      int early = 0, silentOnly = 0, overSecond = 0;
      auto later = [](double& l, double v) { l = std::isnan(l) ? v : std::max(l, v); };
      for (int z = 0; z < kZones; ++z) {
        const int kind = static_cast<int>(KindOf(z));
        if (!starts[z][k]) {
          ++missing[kind];
          continue;
        }
        if (*starts[z][k] < secondNs - 1'000'000) ++early;
        if (*starts[z][k] > secondNs + 1'000'000'000LL) ++overSecond;
        later(latest[kind], Ms(*starts[z][k] - secondNs));
        if (kind != 0) continue;
        if (sounds[z][k])
          later(latestSound, Ms(*sounds[z][k] - secondNs));
        else
          ++silentOnly;
      }
      double all = std::nan("");
      for (double l : latest)
        if (!std::isnan(l)) later(all, l);
      std::printf("  T+%d: not rung (the log): %d; latest start %.1f ms after its second (multicast %.1f, its sound %.1f; Barix %.1f; PC %.1f); "
                  "zones started over 1.0 s late: %d; zones without it: %d (multicast %d, Barix %d, PC %d); multicast "
                  "replaced before its sound: %d%s\n",
                  k, notRungBySecond[k], all, latest[0], latestSound, latest[1], latest[2], overSecond,
                  missing[0] + missing[1] + missing[2], missing[0], missing[1], missing[2], silentOnly,
                  early ? (", " + std::to_string(early) + " began before their second").c_str() : "");
    }
    if (unknownStreams) std::printf("  multicast streams of no known second: %d\n", unknownStreams);
  }
  // Each page: its first packet at its zone after its '#' was let go, and
  // the longest gap in the zone's stream from then on.
  {
    const auto calls = ReadRecords<TPageCall>(pagesPath);
    const auto speech = ReadRecords<TSpeechSent>(speechPath);
    std::printf("  pages: %d callers through the site's registrar (a process of their own), each calling an extension "
                "of its own (PCMU, keys as RFC 4733 events) and keying a multicast zone of its own, every '#' let go "
                "at T, speech to T+%d s; paging stations' pages left out\n",
                kPages, kPageSeconds);
    double firstMax = std::nan(""), gapMax = std::nan("");
    int reached = 0;
    for (int p = 0; p < kPages; ++p) {
      std::printf("    page %d (extension %s, %s#): ", p + 1, PageExtension(p).c_str(), PageCode(p).c_str());
      const TPageCall* c = static_cast<size_t>(p) < calls.size() ? &calls[p] : nullptr;
      if (!c || !c->registered) {
        std::printf("its extension never registered (see the program's log; its SIP agents bind to the machine's first "
                    "non-loopback address)\n");
        continue;
      }
      if (!c->answered) {
        std::printf("its call was not answered 200 by T-0.5 s\n");
        continue;
      }
      if (!c->keyedNs) {
        std::printf("never keyed\n");
        continue;
      }
      std::vector<const TArrival*> list;
      for (const TArrival* a : byZone[kFirstPageZone + p])
        if (a->ssrc == htonl(c->ssrc)) list.push_back(a);
      auto first = std::find_if(list.begin(), list.end(), [&](const TArrival* a) { return a->ns >= c->keyedNs; });
      const auto before = static_cast<size_t>(first - list.begin());
      const auto started = FirstLogLine(log, "SIP sending page to zone: " + PageZoneName(p), c->keyedNs);
      std::printf("'#' at T%+.3f s; ", Ms(c->keyedNs - dueNs) / 1000);
      if (first == list.end()) {
        std::printf("NOTHING reached its zone (the log's page start %s)\n",
                    started ? (std::to_string(static_cast<int>(Ms(*started - c->keyedNs))) + " ms after '#'").c_str()
                            : "not seen");
        continue;
      }
      int64_t gap = 0;
      for (auto it = first + 1; it != list.end(); ++it) gap = std::max(gap, (*it)->ns - (*(it - 1))->ns);
      // Loopback neither drops nor reorders here: when every speech packet
      // reached the zone, the n-th to arrive is the n-th sent, and the
      // difference is the program's own time with it.
      std::vector<int64_t> sentNs;
      for (const TSpeechSent& t : speech)
        if (t.page == p) sentNs.push_back(t.ns);
      std::string held = "not matched: the counts differ";
      if (sentNs.size() == list.size() - before && !sentNs.empty()) {
        std::vector<double> delays;
        for (size_t i = 0; i < sentNs.size(); ++i) delays.push_back(Ms(list[before + i]->ns - sentNs[i]));
        char text[64];
        std::snprintf(text, sizeof text, "p50 %.1f, max %.1f ms", Percentile(delays, 0.5), Percentile(delays, 1.0));
        held = text;
      }
      const double firstMs = Ms((*first)->ns - c->keyedNs);
      firstMax = std::isnan(firstMax) ? firstMs : std::max(firstMax, firstMs);
      gapMax = std::isnan(gapMax) ? Ms(gap) : std::max(gapMax, Ms(gap));
      ++reached;
      std::printf("first packet at its zone %.1f ms after it (the caller's first speech after it went at %.1f ms, "
                  "the log's page start %s); longest gap %.1f ms (the caller's own longest send gap %.1f ms); %zu "
                  "packets at the zone of %d sent after '#'%s; each from the caller's send to its zone %s%s\n",
                  firstMs, Ms(c->firstSpeechNs - c->keyedNs),
                  started ? (std::to_string(static_cast<int>(Ms(*started - c->keyedNs))) + " ms").c_str() : "not seen",
                  Ms(gap), Ms(c->maxSendGapNs), list.size() - before, c->sent,
                  before ? (", " + std::to_string(before) + " before '#'").c_str() : "", held.c_str(),
                  c->byeAnswered ? "" : "; its BYE was not answered");
    }
    std::printf("  pages: %d of %d reached their zones; first packet after '#' max %.1f ms; longest gap max %.1f ms\n",
                reached, kPages, firstMax, gapMax);
  }
  std::vector<double> waits;
  int unanswered = 0;
  for (const TPing& p : pings) {
    if (p.waitedNs < 0)
      ++unanswered;
    else
      waits.push_back(Ms(p.waitedNs));
  }
  std::printf("  PINGSERVER, %d consoles each every 100 ms after its answer, T-1 s to T+8 s: %zu answered, %d not; "
              "p99 %.1f ms, max %.1f ms\n",
              kConsoles, waits.size(), unanswered, Percentile(waits, 0.99), Percentile(waits, 1.0));
  if (flooder > 0) {
    std::istringstream counts(ReadText(floodPath));
    uint64_t floodSent = 0, floodAnswered = 0;
    counts >> floodSent >> floodAnswered;
    std::printf("  flood: %llu %s sent, %llu answered\n", static_cast<unsigned long long>(floodSent),
                flood->kind == "udp" ? "datagrams" : "requests", static_cast<unsigned long long>(floodAnswered));
  }
  const double coresBusy = (coresAfter.first - coresBefore.first) / std::max(1.0, coresAfter.second - coresBefore.second) *
                           static_cast<double>(CoresOfSelf());
  std::printf("  program CPU from T-0.5 s to T+8 s: %.2f cores; the pinned cores were busy %.2f of %d (the rest: "
              "receivers, consoles, busy processes and any other work on them)\n",
              cpu / cpuWall, coresBusy, CoresOfSelf());
  if (strays) std::printf("  %zu datagrams reached the receivers before T-1 s and were left out\n", strays);
  std::printf("  a PC client's time is the kernel's stamp of the last segment each read took: when the receivers "
              "fall behind (busy processes on their cores), a request read together with later ones carries the "
              "latest one's time\n");
  std::printf("  machine load average at the end: %s", ReadText("/proc/loadavg").c_str());
  std::printf("  log: %zu lines said dropped; the program stopped with %d\n", Count(log, "lines dropped"), stopped);
  std::error_code ec;
  if (!std::getenv("TOLVEX_BENCH_KEEP"))
    fs::remove_all(site.home, ec);
  else
    std::fprintf(stderr, "kept %s\n", site.home.c_str());
  return 0;
}
