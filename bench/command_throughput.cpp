// Throughput and latency of the web app server over loopback: 32 clients at
// once, each sending one request and waiting for its reply, over and over.
// PINGSERVER shows the cost of the road itself (framing, code page, parsing,
// routing, the envelope); LISTZONES over 200 zones adds a database read and a
// larger reply; ADDZONE, a new zone a request, adds a write the database has
// made durable before the reply. A bare length-prefixed echo server, measured
// in the same run, shows what loopback TCP and one thread per connection cost
// on their own. The database and the log live under TMPDIR (default /tmp): a
// write costs what that file system's flushes cost.
//
// Usage: bench_command_throughput [seconds per run, default 10]. Prints only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commandfamilies.h"
#include "servers/bellwebappserver.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/threaddb.h"
#include "core/thlogging.h"
#include "platform/netsocket.h"
#include "platform/sqlitedb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 32;
constexpr int kZones = 200;
constexpr std::chrono::milliseconds kIoWait{10000};

std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

bool ReadFrame(TTcpStream& s, std::string& out) {
  unsigned char h[4];
  if (s.ReadExact(h, 4, kIoWait) != TIoResult::Ok) return false;
  const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  out.resize(n);
  return s.ReadExact(out.data(), n, kIoWait) == TIoResult::Ok;
}

bool WriteFrame(TTcpStream& s, const std::string& body) {
  const std::string head = Header(static_cast<uint32_t>(body.size()));
  const std::string_view parts[] = {head, body};
  return s.WriteAll(parts, kIoWait) == TIoResult::Ok;
}

// The comparison: one thread per connection, each frame sent straight back.
class TEchoServer {
 public:
  TEchoServer() : listener_("127.0.0.1", 0) {
    accept_ = std::thread([this] {
      while (std::optional<TTcpStream> s = listener_.Accept()) {
        auto stream = std::make_shared<TTcpStream>(std::move(*s));
        std::lock_guard<std::mutex> g(lock_);
        streams_.push_back(stream);
        threads_.emplace_back([stream] {
          std::string frame;
          while (ReadFrame(*stream, frame) && WriteFrame(*stream, frame)) {
          }
        });
      }
    });
  }
  ~TEchoServer() {
    listener_.Stop();
    accept_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : streams_) s->Shutdown();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return listener_.Port(); }

 private:
  TTcpListener listener_;
  std::thread accept_;
  std::mutex lock_;
  std::vector<std::shared_ptr<TTcpStream>> streams_;
  std::vector<std::thread> threads_;
};

struct TResult {
  uint64_t requests = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::vector<double> latenciesUs;
};

// request: the frame a client sends as its n-th request.
TResult Run(uint16_t port, const std::function<std::string(int client, uint64_t n)>& request, bool expectWelcome,
            std::chrono::seconds length) {
  std::vector<std::vector<double>> perClient(kClients);
  std::atomic<uint64_t> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TTcpStream s;
      std::string frame;
      try {
        s = TTcpStream::Connect("127.0.0.1", port, kIoWait);
        if (expectWelcome && !ReadFrame(s, frame)) ++failures;
      } catch (const ESocketError&) {
        ++failures;
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!s.IsValid()) return;
      auto& lat = perClient[static_cast<size_t>(i)];
      for (uint64_t n = 0; Clock::now() < end; ++n) {
        const std::string body = request(i, n);
        const auto t0 = Clock::now();
        if (!WriteFrame(s, body) || !ReadFrame(s, frame)) {
          ++failures;
          return;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  end = start + length;
  go = true;
  for (auto& t : clients) t.join();
  TResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.failures = failures.load();
  for (auto& l : perClient) r.latenciesUs.insert(r.latenciesUs.end(), l.begin(), l.end());
  r.requests = r.latenciesUs.size();
  return r;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void Print(const char* name, const TResult& r) {
  std::printf("%-34s %10.0f req/s   p50 %8.1f us   p99 %8.1f us   (%llu requests, %llu failures)\n", name,
              static_cast<double>(r.requests) / r.seconds, Percentile(r.latenciesUs, 0.50),
              Percentile(r.latenciesUs, 0.99), static_cast<unsigned long long>(r.requests),
              static_cast<unsigned long long>(r.failures));
}

std::string Request(const std::string& object, const std::string& command, const std::string& params = "") {
  return "<THAPPCLIENT><THOBJECT NAME=\"" + object + "\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + params + "</THAPPCLIENT>";
}

std::function<std::string(int, uint64_t)> Same(std::string request) {
  return [request = std::move(request)](int, uint64_t) { return request; };
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tolvex-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  SetAppDir(std::string(tmpl) + "/");
  SetDefaultSettings();
  // Without the families every command is answered unknown, reading nothing.
  RegisterCommandFamilies();
  // As a new site runs: its log on, every request's line written to the
  // log's file under the same folder.
  StartLogging();
  if (!OpenGlobalDatabase()) {
    std::fprintf(stderr, "cannot open the database in %s\n", tmpl.c_str());
    return 1;
  }
  {
    TThreadDB db;
    db.DBTransaction([](TThreadDB& d) {
      for (int i = 0; i < kZones; ++i) {
        TQuery q("insert into zone(zonename,enabled,sipcode) values (:zonename,1,:sipcode);");
        q.Bind("zonename", "Zone " + std::to_string(i));
        q.Bind("sipcode", std::to_string(100 + i));
        d.DBRunCommand(q, q.SQL());
      }
    });
  }

  TWebAppServerOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  TBellWebAppServer server(options);
  server.InitServer();
  TEchoServer echo;

  const std::string ping = Request("MAIN", "PINGSERVER");
  const std::string zones = Request("ZONEMANAGER", "LISTZONES");
  std::printf("%d clients, %lld s per run, loopback\n", kClients, static_cast<long long>(length.count()));
  const auto addZone = [](int client, uint64_t n) {
    return Request("ZONEMANAGER", "ADDZONE",
                   "<PARAMETERS ZONENAME=\"Bench " + std::to_string(client) + "-" + std::to_string(n) + "\"></PARAMETERS>");
  };
  Print("echo server, PINGSERVER-sized frame", Run(echo.Port(), Same(ping), false, length));
  Print("web app server, PINGSERVER", Run(server.Port(), Same(ping), true, length));
  Print("web app server, LISTZONES (200)", Run(server.Port(), Same(zones), true, length));
  const TResult added = Run(server.Port(), addZone, true, length);
  Print("web app server, ADDZONE", added);
  {
    // Every request answered must have added its zone.
    TThreadDB db;
    TQuery q("select count(*) n from zone;");
    db.DBRunQuery(q, q.SQL());
    const long long zonesAdded = q.FieldByName("n").AsInteger() - kZones;
    if (zonesAdded != static_cast<long long>(added.requests))
      std::printf("ADDZONE: %llu answered, %lld zones added\n", static_cast<unsigned long long>(added.requests),
                  zonesAdded);
  }

  server.Stop();
  CloseGlobalDatabase();
  StopLogging();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
