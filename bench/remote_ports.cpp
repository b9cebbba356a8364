// What the web app server costs the machine under the loads an attacker on
// the same network can make: the server program's resident memory idle, at
// the peak of 2,000 idle connections, and one minute after they closed; then
// its memory and the latency of a PINGSERVER on another connection while 48
// connections loop wrong passwords.
//
// The real program runs as a child process (its RSS is read from /proc) in a
// fresh folder with the web service on a free port, login on, and connection
// caps raised so that 2,000 connections are let in (spread over 20 loopback
// addresses). Every client is in this process.
//
// Usage: bench_remote_ports [seconds of wrong passwords, default 20]. Prints only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netsocket.h"
#include "platform/processlimits.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kIoWait{30000};
constexpr int kIdleConnections = 2000;
constexpr int kIdleAddresses = 20;
constexpr int kLoginLoops = 48;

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

std::string Request(const std::string& command, const std::string& params = "") {
  return "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT><THCOMMAND NAME=\"" + command + "\"></THCOMMAND>" + params +
         "</THAPPCLIENT>";
}

// Resident memory of pid in MiB, from /proc.
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

uint16_t FreePort() {
  TTcpListener probe("127.0.0.1", 0);
  return probe.Port();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A connection that has read its welcome, or nullopt.
std::optional<TTcpStream> Connect(uint16_t port, const std::string& from) {
  try {
    TTcpStream s = TTcpStream::Connect("127.0.0.1", port, kIoWait, from);
    std::string welcome;
    if (!ReadFrame(s, welcome)) return std::nullopt;
    return s;
  } catch (const ESocketError&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int loginSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  RaiseDescriptorLimit();  // this process holds every client socket
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tolvex";
  char tmpl[] = "/tmp/tolvex-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path home(tmpl);
  const uint16_t port = FreePort();
  {
    std::ofstream ini(home / "TollHarbinger.ini");
    ini << "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" << port
        << "\nEnableLogin=1\nAdminUser=admin\nAdminPassword=right-password\n"
        << "WebAppMaxConnections=3000\nWebAppMaxConnectionsPerAddress=" << kIdleConnections / kIdleAddresses << "\n";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TOLVEX_HOME", tmpl, 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<TTcpStream> pinger;
  for (int i = 0; i < 200 && !pinger; ++i) {
    std::this_thread::sleep_for(100ms);
    pinger = Connect(port, "");
  }
  if (!pinger) {
    std::printf("the program at %s did not start\n", exe.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  std::string frame;
  auto ping = [&]() -> std::optional<double> {
    const auto t0 = Clock::now();
    if (!WriteFrame(*pinger, Request("PINGSERVER")) || !ReadFrame(*pinger, frame)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  ping();
  std::this_thread::sleep_for(2s);
  const double idle = RssMiB(pid);

  // 2,000 idle connections.
  std::vector<TTcpStream> idleClients;
  idleClients.reserve(kIdleConnections);
  int refused = 0;
  for (int i = 0; i < kIdleConnections; ++i) {
    std::optional<TTcpStream> c = Connect(port, "127.0.0." + std::to_string(2 + i % kIdleAddresses));
    if (c)
      idleClients.push_back(std::move(*c));
    else
      ++refused;
  }
  std::this_thread::sleep_for(2s);
  const double peak = RssMiB(pid);
  const std::optional<double> pingAtPeak = ping();
  idleClients.clear();
  std::printf("idle connections: %zu held, %d refused; ping with them open: %.2f ms\n",
              static_cast<size_t>(kIdleConnections - refused), refused, pingAtPeak.value_or(-1));
  std::this_thread::sleep_for(60s);
  const double after = RssMiB(pid);
  std::printf("RSS idle: %.1f MiB; with %d idle connections: %.1f MiB; one minute after they closed: %.1f MiB\n", idle,
              kIdleConnections, peak, after);

  // 48 connections looping wrong passwords, each from its own address.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> attempts{0};
  std::vector<std::thread> attackers;
  const std::string wrong =
      Request("USERLOGIN", "<PARAMETERS USERNAME=\"admin\" PASSWORD=\"wrong-password\"></PARAMETERS>");
  for (int i = 0; i < kLoginLoops; ++i) {
    attackers.emplace_back([&, i] {
      std::optional<TTcpStream> c = Connect(port, "127.0.1." + std::to_string(2 + i));
      std::string reply;
      while (c && !stop.load()) {
        if (!WriteFrame(*c, wrong) || !ReadFrame(*c, reply)) return;
        ++attempts;
      }
    });
  }
  std::vector<double> latencies;
  double maxRss = 0;
  const auto end = Clock::now() + std::chrono::seconds(loginSeconds);
  int lost = 0;
  while (Clock::now() < end) {
    if (std::optional<double> ms = ping())
      latencies.push_back(*ms);
    else
      ++lost;
    maxRss = std::max(maxRss, RssMiB(pid));
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : attackers) t.join();
  std::printf("%d connections looping wrong passwords for %d s: %llu answers; RSS at most %.1f MiB\n", kLoginLoops,
              loginSeconds, static_cast<unsigned long long>(attempts.load()), maxRss);
  std::printf("PINGSERVER meanwhile: %zu answered, %d lost; median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              latencies.size(), lost, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));

  pinger.reset();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
