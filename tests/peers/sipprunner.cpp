/*
 * Fills in a sipp scenario, starts sipp on it as a child process and reports how that process
 * ended. The constructor writes the filled scenario into the work folder, forks, and then waits
 * for the port to be bound. Whichever of WaitUntilBound and Wait reaps the child stores its exit
 * status in status_, so that later calls need not ask the kernel again. The two functions at the
 * end only build scenario text.
 */
#include "peers/sipprunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// A file that cannot be opened reads as empty, which the constructor takes as a missing scenario
// and Messages as a log without entries.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool TSippRunner::Available() { return ::access("/usr/bin/sipp", X_OK) == 0; }

TSippRunner::TSippRunner(const std::string& scenario, const std::map<std::string, std::string>& values,
                         const std::vector<std::string>& args, const std::filesystem::path& workDir)
    : dir_(workDir) {
  std::filesystem::create_directories(dir_);
  std::string text = ReadAll(std::filesystem::path(__FILE__).parent_path() / "sipp" / scenario);
  if (text.empty()) throw std::runtime_error("no scenario " + scenario);
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    // The search resumes behind the inserted value, so a value that itself contains its key is not
    // expanded again and the loop ends.
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + value.size()))
      text.replace(p, key.size(), value);
  }
  const auto sf = dir_ / scenario;
  std::ofstream(sf, std::ios::binary) << text;

  std::vector<std::string> argv = {"sipp", "-sf", sf.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* a : {"-nostdin", "-trace_msg", "-trace_err", "-timeout_error"}) argv.push_back(a);
  // A scenario that outlasts the usual bound names its own.
  if (std::find(args.begin(), args.end(), "-timeout") == args.end()) argv.insert(argv.end(), {"-timeout", "30s"});
  argv.insert(argv.end(), {"-message_file", (dir_ / "messages.log").string(), "-error_file",
                           (dir_ / "errors.log").string()});
  const std::string out = (dir_ / "screen.log").string();
  // Everything the child needs is made before the fork: between fork and
  // exec it may only call async-signal-safe functions.
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_ = ::fork();
  // The child sends both output streams to screen.log. If the exec fails it leaves with 127
  // through _exit, which does not flush the stdio buffers copied from the parent.
  if (pid_ == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    ::execv("/usr/bin/sipp", cargs.data());
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork");
  WaitUntilBound(args);
}

namespace {

// Whether a UDP socket of this network namespace is bound to address:port,
// read from /proc/net/udp ("0100007F:13C4" is 127.0.0.1:5060).
bool UdpBound(const std::string& address, int port) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  char want[32];
  std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local == want) return true;
  }
  return false;
}

}  // namespace

// A peer that sends to sipp before it has bound its port is answered by
// nobody; its first request would be lost to a slow start of sipp's.
void TSippRunner::WaitUntilBound(const std::vector<std::string>& args) {
  std::string address;
  int port = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") address = args[i + 1];
    if (args[i] == "-p") port = std::atoi(args[i + 1].c_str());
  }
  if (address.empty() || port <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!UdpBound(address, port) && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is reaped now, so its status must be kept for Wait. Death by a signal counts as
      // 128 plus its number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Wait kills and reaps a sipp that is still running.
TSippRunner::~TSippRunner() { Wait(std::chrono::milliseconds(0)); }

int TSippRunner::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -1 || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout picks up the status of a child that has
    // already ended.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Our own child only, by its id.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  status_ = -1;
  // Clearing the id keeps a later call, the destructor's included, from signalling a process that
  // has since been given the same number.
  pid_ = -1;
  return -1;
}

std::string TSippRunner::Messages() const { return ReadAll(dir_ / "messages.log") + ReadAll(dir_ / "errors.log"); }
std::string TSippRunner::Output() const { return ReadAll(dir_ / "screen.log"); }

// [last_To:] repeats the To header last received, with the tag the called side added. The From tag
// must be built as in the template's INVITE, or the BYE would not belong to that call.
std::string SippCallerHangsUp(int pauseMs) {
  return "\n  <pause milliseconds=\"" + std::to_string(pauseMs) + "\"/>" + R"(
  <send retrans="500">
    <![CDATA[
BYE sip:300@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:201@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <recv response="200" crlf="true"/>)";
}

std::string SippAwaitsBye(int timeoutMs) {
  return "\n  <recv request=\"BYE\" timeout=\"" + std::to_string(timeoutMs) + "\"/>" + R"(
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>)";
}
