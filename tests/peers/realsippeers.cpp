#include "peers/realsippeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteAll(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Starts argv in a process group of its own that dies with this process;
// stdout and stderr go to log. A realtimePriority above 0 runs it (every
// thread it makes) at that SCHED_FIFO priority where the system allows it.
pid_t Spawn(std::vector<std::string> argv, const std::filesystem::path& log, int realtimePriority = 0) {
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::string out = log.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    if (realtimePriority > 0) {
      sched_param param{};
      param.sched_priority = realtimePriority;
      ::sched_setscheduler(0, SCHED_FIFO, &param);
    }
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork");
  ::setpgid(pid, pid);
  return pid;
}

bool Exited(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == pid;
}

// Our own child's group only: SIGTERM, then SIGKILL when it lingers.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = Exited(pid);
  }
  ::kill(-pid, SIGKILL);
  if (!gone) ::waitpid(pid, nullptr, 0);
  pid = -1;
}

int ConnectTcp(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

std::string RunOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// True once a UDP socket of this thread's network namespace is bound to the
// port on any address.
bool UdpPortBound(uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::istringstream table(ReadWholeFile("/proc/thread-self/net/udp"));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
  }
  return false;
}

}  // namespace

bool TKamailio::Available() {
  return ::access("/usr/sbin/kamailio", X_OK) == 0 && ::access("/usr/sbin/kamcmd", X_OK) == 0;
}

TKamailio::TKamailio(const std::filesystem::path& folder, const std::string& address, uint16_t port,
                     const std::vector<TSipAccount>& users, const TKamailioOptions& options)
    : folder_(folder) {
  const bool natRouting = options.natRouting;
  std::filesystem::create_directories(folder_ / "db");
  WriteAll(folder_ / "db" / "version",
           "id(int,auto) table_name(string) table_version(int) \n0:subscriber:7\n0:location:9\n");
  std::string subscribers =
      "id(int,auto) username(string) domain(string) password(string) ha1(string,null) ha1b(string,null) \n";
  int id = 0;
  for (const auto& u : users)
    subscribers += std::to_string(++id) + ":" + u.user + ":" + address + ":" + u.password + ":::\n";
  WriteAll(folder_ / "db" / "subscriber", subscribers);
  const std::string realm = "\"" + address + "\"";
  const std::string cfg = "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\nlisten=udp:" + address + ":" +
                          std::to_string(port) + "\nauto_aliases=no\nalias=\"" + address + "\"\n" +
                          R"(loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "db_text.so"
loadmodule "auth.so"
loadmodule "auth_db.so"
loadmodule "ctl.so"
loadmodule "xlog.so"
)" + (natRouting ? R"k(loadmodule "nathelper.so"
modparam("nathelper", "received_avp", "$avp(RECEIVED)")
modparam("registrar", "received_avp", "$avp(RECEIVED)")
modparam("tm", "fr_timer", 3000)
modparam("tm", "fr_inv_timer", 6000)
)k" : "") + R"(modparam("usrloc", "db_mode", 0)
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "use_domain", 0)
)" + "modparam(\"ctl\", \"binrpc\", \"unix:" + (folder_ / "ctl").string() + "\")\n" +
                          "modparam(\"auth_db\", \"db_url\", \"text://" + (folder_ / "db").string() + "\")\n" +
                          R"(request_route {
  xlog("L_NOTICE", "tolvex-received $rm from $si\n");
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (has_totag()) {
    if (loose_route()) { )" + (natRouting ? "handle_ruri_alias(); " : "") + R"(t_relay(); exit; }
    if (is_method("ACK")) { if (t_check_trans()) { t_relay(); } exit; }
    t_relay();
    exit;
  }
  if (is_method("CANCEL")) { if (t_check_trans()) { t_relay(); } exit; }
)" + std::string(options.recordRoute ? "  if (is_method(\"INVITE\")) { record_route(); }\n" : "") +
                          (!options.forwardTo.empty()
                               ? "  $du = \"sip:" + options.forwardTo + "\";\n  t_relay();\n}\n"
                               : R"(  if (is_method("REGISTER")) {
    if (!www_authorize()" + realm + R"(, "subscriber")) { www_challenge()" + realm + R"(, "0"); exit; }
    )" + (natRouting ? "fix_nated_register(); " : "") + R"(save("location");
    exit;
  }
  if (is_method("INVITE")) {
    if (!proxy_authorize()" + realm + R"(, "subscriber")) { proxy_challenge()" + realm + R"(, "0"); exit; }
    consume_credentials();
    )" + (natRouting ? "add_contact_alias(); record_route();" : "") + R"(
  }
  if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
  t_relay();
}
)") + (natRouting ? "onreply_route { if (status =~ \"^(18[0-9]|2[0-9][0-9])$\") add_contact_alias(); }\n" : "");
  const auto cfgFile = folder_ / "kamailio.cfg";
  WriteAll(cfgFile, cfg);
  const std::string check = RunOutput("/usr/sbin/kamailio -c -f '" + cfgFile.string() + "' 2>&1");
  if (check.find("config file ok") == std::string::npos && check.find("Aliases") == std::string::npos)
    throw std::runtime_error("kamailio refused its configuration:\n" + check);
  pid_ = Spawn({"/usr/sbin/kamailio", "-DD", "-E", "-f", cfgFile.string(), "-Y", folder_.string()},
               folder_ / "kamailio.log");
  // Its control socket is made before its SIP port is bound: a REGISTER
  // sent in between is refused by the kernel, and the phone waits long for
  // an answer that never comes.
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists(folder_ / "ctl") && UdpPortBound(port)) return;
    if (Exited(pid_)) break;
    std::this_thread::sleep_for(50ms);
  }
  Stop(pid_);
  throw std::runtime_error("kamailio did not come up:\n" + Log());
}

TKamailio::~TKamailio() { Stop(pid_); }

bool TKamailio::Registered(const std::string& user) const {
  const std::string out =
      RunOutput("/usr/sbin/kamcmd -s unix:" + (folder_ / "ctl").string() + " ul.lookup location s:" + user + " 2>&1");
  return out.find("AoR:") != std::string::npos && out.find("not found") == std::string::npos;
}

size_t TKamailio::Bindings(const std::string& user) const {
  const std::string out =
      RunOutput("/usr/sbin/kamcmd -s unix:" + (folder_ / "ctl").string() + " ul.lookup location s:" + user + " 2>&1");
  size_t n = 0;
  for (size_t p = out.find("Address:"); p != std::string::npos; p = out.find("Address:", p + 1)) ++n;
  return n;
}

size_t TKamailio::Received(const std::string& method, const std::string& from) const {
  const std::string log = Log();
  const std::string line = "tolvex-received " + method + " from " + from + "\n";
  size_t n = 0;
  for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
  return n;
}

std::string TKamailio::Log() const { return ReadWholeFile(folder_ / "kamailio.log"); }

bool TBaresip::Available() { return ::access("/usr/bin/baresip", X_OK) == 0; }

TBaresip::TBaresip(const std::filesystem::path& folder, const std::string& address, uint16_t sipPort,
                   uint16_t ctrlPort, const TSipAccount& account, const std::string& registrar,
                   const std::filesystem::path& wav, bool video, const std::string& display)
    : folder_(folder) {
  std::filesystem::create_directories(folder_);
  // A loopback interface is skipped when named: the address is given. No
  // sound device: the bridge module stands in for a player nobody hears.
  WriteAll(folder_ / "config", "poll_method epoll\nsip_listen " + address + ":" + std::to_string(sipPort) +
                                   "\nnet_interface " + address + "\naudio_player aubridge," + folder_.string() +
                                   "\naudio_source aufile," + wav.string() + "\naudio_alert aubridge," +
                                   folder_.string() +
                                   "\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                                   "module aubridge.so\nmodule account.so\nmodule menu.so\nmodule ctrl_tcp.so\n"
                                   "ctrl_tcp_listen " + address + ":" + std::to_string(ctrlPort) + "\n" +
                                   // A camera and a screen that need no device.
                                   (video ? "module vp8.so\nmodule fakevideo.so\nvideo_source fakevideo,nil\n"
                                            "video_display fakevideo,nil\n"
                                          : ""));
  WriteAll(folder_ / "accounts",
           (display.empty() ? "" : "\"" + display + "\" ") + "<sip:" + account.user + "@" + registrar +
               ">;auth_pass=" + account.password + ";regint=600\n");
  pid_ = Spawn({"/usr/bin/baresip", "-f", folder_.string()}, folder_ / "baresip.log");
  ctrl_ = ConnectTcp(address, ctrlPort);
  if (ctrl_ < 0) {
    Stop(pid_);
    throw std::runtime_error("baresip did not come up:\n" + Log());
  }
  reader_ = std::thread([this] { ReadEvents(); });
}

TBaresip::~TBaresip() {
  quit_ = true;
  if (ctrl_ >= 0) ::shutdown(ctrl_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (ctrl_ >= 0) ::close(ctrl_);
  Stop(pid_);
}

void TBaresip::Command(const std::string& command, const std::string& params) {
  const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t" +
                           std::to_string(++token_) + "\"}";
  const std::string net = std::to_string(json.size()) + ":" + json + ",";
  (void)::send(ctrl_, net.data(), net.size(), MSG_NOSIGNAL);
}

void TBaresip::ReadEvents() {
  std::string buf;
  char chunk[2048];
  while (!quit_) {
    const ssize_t n = ::recv(ctrl_, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    // Netstrings: length, colon, text, comma.
    for (;;) {
      const size_t colon = buf.find(':');
      if (colon == std::string::npos) break;
      const size_t len = std::stoul(buf.substr(0, colon));
      if (buf.size() < colon + 1 + len + 1) break;
      std::string text = buf.substr(colon + 1, len);
      buf.erase(0, colon + 1 + len + 1);
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(std::move(text));
    }
  }
}

std::string TBaresip::WaitEvent(const std::string& type, size_t from, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string key = "\"type\":\"" + type + "\"";
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (size_t i = from; i < events_.size(); ++i)
        if (events_[i].find(key) != std::string::npos) return events_[i];
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(20ms);
  }
}

size_t TBaresip::EventCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return events_.size();
}

std::string TBaresip::Log() const { return ReadWholeFile(folder_ / "baresip.log"); }

namespace {

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

bool TJitterBufferedSpeaker::Available() { return ::access("/usr/bin/gst-launch-1.0", X_OK) == 0; }

TJitterBufferedSpeaker::TJitterBufferedSpeaker(const std::filesystem::path& folder, uint16_t port)
    : folder_(folder) {
  std::filesystem::create_directories(folder_);
  // GStreamer's buffer holds its first packet for the whole latency and
  // drops the oldest packet as soon as it holds the latency's worth: a
  // stream at its own pace leaves one packet's time between the two, so a
  // start that slips by 20 ms (a timer woken late on a busy machine, the
  // first packet a moment behind the next) would lose the first packet. A
  // real speaker starts playing before its buffer is full: the negative
  // offset plays the first packet half the latency after it came (and
  // waits as long for a missing one), while the buffer still holds the
  // whole latency before it drops, so a burst still overflows it.
  constexpr int kLatencyMs = 200;
  constexpr long long kStartEarlyNs = kLatencyMs / 2 * 1'000'000LL;
  // A speaker is a machine of its own, whose pipeline never waits for a
  // core: here, beside a loaded test machine's other work, one that waited
  // half a second would find its packets late and drop them, and the page
  // would seem to have lost them. Real-time, below the program's own
  // threads, so it never holds up the program it listens to.
  constexpr int kSpeakerPriority = 5;
  pid_ = Spawn({"/usr/bin/gst-launch-1.0", "-q", "-e", "udpsrc", "port=" + std::to_string(port),
                "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!",
                "rtpjitterbuffer", "latency=" + std::to_string(kLatencyMs), "drop-on-latency=true",
                "ts-offset=-" + std::to_string(kStartEarlyNs), "!", "rtppcmudepay", "!", "mulawdec", "!", "wavenc",
                "!", "filesink", "location=" + (folder_ / "played.wav").string()},
               folder_ / "gst.log", kSpeakerPriority);
  for (int i = 0; i < 250; ++i) {
    if (UdpPortBound(port)) return;
    if (Exited(pid_)) break;
    std::this_thread::sleep_for(20ms);
  }
  Stop(pid_);
  throw std::runtime_error("the GStreamer pipeline did not bind its port:\n" + Log());
}

TJitterBufferedSpeaker::~TJitterBufferedSpeaker() { Stop(pid_); }

std::optional<std::vector<int16_t>> TJitterBufferedSpeaker::Finish() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGINT);
  bool ended = false;
  int status = 0;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    Stop(pid_);
    WriteAll(folder_ / "finish.log", "the pipeline did not end at its end of stream");
    return std::nullopt;
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    WriteAll(folder_ / "finish.log", "the pipeline failed: status " + std::to_string(status));
    return std::nullopt;
  }
  // RIFF, the format chunk, the data chunk: the sizes as finally written.
  const std::string wav = ReadWholeFile(folder_ / "played.wav");
  std::string why;
  size_t at = 12;
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    why = "not a WAV file";
  else if (Le32(wav, 4) != wav.size() - 8)
    why = "the RIFF size is not the file's";
  while (why.empty()) {
    if (at + 8 > wav.size()) {
      why = "no data chunk";
      break;
    }
    const uint32_t size = Le32(wav, at + 4);
    if (wav.compare(at, 4, "data") != 0) {
      at += 8 + size + (size & 1);
      continue;
    }
    if (at + 8 + size != wav.size() || size % 2 != 0) {
      why = "the data size is not what the file holds";
      break;
    }
    std::vector<int16_t> samples(size / 2);
    std::memcpy(samples.data(), wav.data() + at + 8, size);
    return samples;
  }
  WriteAll(folder_ / "finish.log", why);
  return std::nullopt;
}

std::string TJitterBufferedSpeaker::Log() const {
  return ReadWholeFile(folder_ / "gst.log") + ReadWholeFile(folder_ / "finish.log");
}
