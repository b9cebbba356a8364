// What a flood of fuzzed frames leaves in the server program's memory: its
// resident size at rest, at the peak of 100,000 frames sent to the web app
// server (most of them mangled requests, some large, some not XML at all,
// from 32 connections at once that come back when the server closes them),
// and one minute after the flood ended.
//
// The real program runs as a child process (its RSS is read from /proc) in a
// fresh folder with the web service on a free port; every client is in this
// process.
//
// Usage: bench_frame_flood [frames, default 100000]. Prints only.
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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/netsocket.h"
#include "platform/processlimits.h"

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kIoWait{30000};
constexpr int kConnections = 32;

std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

bool ReadFrame(TTcpStream& s, std::string& out, std::chrono::milliseconds wait) {
  unsigned char h[4];
  if (s.ReadExact(h, 4, wait) != TIoResult::Ok) return false;
  const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  if (n > (64u << 20)) return false;
  out.resize(n);
  return s.ReadExact(out.data(), n, wait) == TIoResult::Ok;
}

bool WriteFrame(TTcpStream& s, const std::string& body) {
  const std::string head = Header(static_cast<uint32_t>(body.size()));
  const std::string_view parts[] = {head, body};
  return s.WriteAll(parts, kIoWait) == TIoResult::Ok;
}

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

std::optional<TTcpStream> Connect(uint16_t port, const std::string& from) {
  try {
    TTcpStream s = TTcpStream::Connect("127.0.0.1", port, kIoWait, from);
    std::string welcome;
    if (!ReadFrame(s, welcome, kIoWait)) return std::nullopt;
    return s;
  } catch (const ESocketError&) {
    return std::nullopt;
  }
}

const char* const kSeeds[] = {
    "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT><THCOMMAND NAME=\"PINGSERVER\"></THCOMMAND></THAPPCLIENT>",
    "<THAPPCLIENT><THOBJECT NAME=\"ZONEMANAGER\"></THOBJECT><THCOMMAND NAME=\"LISTZONES\"></THCOMMAND>"
    "<PARAMETERS></PARAMETERS></THAPPCLIENT>",
    "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT><THCOMMAND NAME=\"USERLOGIN\"></THCOMMAND>"
    "<PARAMETERS USERNAME=\"admin\" PASSWORD=\"x\"></PARAMETERS></THAPPCLIENT>",
    "<THAPPCLIENT><THOBJECT NAME=\"DAYSCHEDULER\"></THOBJECT><THCOMMAND NAME=\"LISTDAYSCHEDULES\"></THCOMMAND>"
    "</THAPPCLIENT>",
};

// One fuzzed frame: a seed request mangled a little, a large request
// (a long attribute or many elements), or bytes that are no XML at all.
std::string Fuzzed(std::mt19937& rnd) {
  const int kind = static_cast<int>(rnd() % 100);
  std::string f = kSeeds[rnd() % std::size(kSeeds)];
  if (kind < 3) {
    // Large: up to 2 MiB of attribute text or of elements.
    const size_t n = 64 * 1024 + rnd() % (2u << 20);
    if (rnd() % 2) {
      f.insert(f.find("</THAPPCLIENT>"), "<PARAMETERS A=\"" + std::string(n, 'a') + "\"></PARAMETERS>");
    } else {
      std::string many;
      while (many.size() < n) many += "<X A=\"1\" B=\"2\"></X>";
      f.insert(f.find("</THAPPCLIENT>"), many);
    }
  } else if (kind < 8) {
    // Not XML: the server closes the connection.
    f.assign(16 + rnd() % 4096, '\0');
    for (char& c : f) c = static_cast<char>(rnd());
  } else {
    // A few bytes flipped, dropped or doubled.
    for (int i = static_cast<int>(rnd() % 4); i > 0 && !f.empty(); --i) {
      const size_t at = rnd() % f.size();
      switch (rnd() % 3) {
        case 0: f[at] = static_cast<char>(rnd()); break;
        case 1: f.erase(at, 1); break;
        default: f.insert(at, f.substr(at, 1 + rnd() % 16));
      }
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;
  RaiseDescriptorLimit();
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tolvex";
  char tmpl[] = "/tmp/tolvex-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path home(tmpl);
  const uint16_t port = FreePort();
  {
    std::ofstream ini(home / "TollHarbinger.ini");
    ini << "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" << port << "\n";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TOLVEX_HOME", tmpl, 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<TTcpStream> probe;
  for (int i = 0; i < 200 && !probe; ++i) {
    std::this_thread::sleep_for(100ms);
    probe = Connect(port, "");
  }
  if (!probe) {
    std::printf("the program at %s did not start\n", exe.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  probe.reset();
  std::this_thread::sleep_for(2s);
  const double rest = RssMiB(pid);

  std::atomic<long> next{0};
  std::atomic<long> answered{0};  // reply bytes
  std::atomic<long> reconnects{0};
  std::atomic<long> failedConnects{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 rnd(1234u + static_cast<unsigned>(i));
      const std::string from = "127.0.2." + std::to_string(2 + i);
      std::optional<TTcpStream> c;
      while (next.load() < frames) {
        if (!c) {
          c = Connect(port, from);
          ++reconnects;
          if (!c) {
            ++failedConnects;
            std::this_thread::sleep_for(10ms);
            continue;
          }
        }
        if (next.fetch_add(1) >= frames) break;
        // Replies are not waited for (a frame the server passes over has
        // none); what has come is read and dropped, so the server's writes
        // never wait for this client.
        if (!WriteFrame(*c, Fuzzed(rnd))) {
          c.reset();
          continue;
        }
        char buf[65536];
        size_t got = 0;
        while (c->ReadSome(buf, sizeof buf, got, 0ms) == TIoResult::Ok && got > 0) answered += static_cast<long>(got);
      }
    });
  }
  double peak = rest;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, RssMiB(pid));
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  peak = std::max(peak, RssMiB(pid));
  std::printf("%ld fuzzed frames from %d connections in %.1f s (%ld connections made, %ld refused; %ld reply bytes "
              "read)\n",
              frames, kConnections, seconds, reconnects.load() - failedConnects.load(), failedConnects.load(),
              answered.load());
  std::this_thread::sleep_for(60s);
  const double after = RssMiB(pid);
  std::printf("RSS at rest: %.1f MiB; at the peak of the flood: %.1f MiB; one minute after: %.1f MiB\n", rest, peak,
              after);

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
