/*
 * Builds three network namespaces, each kept alive by a forked child, and joins them by two veth
 * pairs with the router in the middle. Build checks the tools, then Setup starts the children and
 * configures each network by shell commands run inside it. A failure comes back as text, and
 * destroying the object kills whatever children exist. TEnter finds a namespace through its
 * child's pid, so the router must still exist when a thread enters.
 */
#include "peers/natrouter.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// A child that makes a network namespace of its own and waits in it until
// it is killed (or the thread that made it ends); its pid names the
// namespace. -1 with why set when it could not.
pid_t HoldNewNetwork(std::string& why) {
  // Through this pipe the child reports how unshare went, so the parent goes on only once the
  // namespace exists.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after the prctl call; this catches one that
    // ended between fork and there.
    if (::getppid() != parent) ::_exit(1);
    const int err = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    (void)!::write(ready[1], &err, sizeof err);
    if (err != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  int err = -1;
  // The parent's write end is closed by now, so a child that dies without a word gives an end of
  // file here and not an endless wait. A failed fork skips the read.
  const bool told = pid > 0 && ::read(ready[0], &err, sizeof err) == sizeof err;
  ::close(ready[0]);
  if (!told || err != 0) {
    why = std::string("cannot make a network namespace: ") + std::strerror(told ? err : errno);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  return pid;
}

void Release(pid_t& pid) {
  // A pid of -1 given to kill would mean every process it may signal. Setting -1 at the end makes
  // a second call harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs a shell command inside the network of pid; its output, and ok when
// it exited 0.
std::string RunIn(pid_t pid, const std::string& command, bool& ok) {
  // The command stands in single quotes, so it must hold none itself. With -e the shell stops at
  // the first failing command, so a failure in the middle of a list still shows in the exit
  // status.
  const std::string line =
      "/usr/bin/nsenter -t " + std::to_string(pid) + " -n /bin/sh -ec '" + command + "' 2>&1";
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) {
    ok = false;
    return "popen failed";
  }
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ok = ::pclose(p) == 0;
  return out;
}

}  // namespace

std::unique_ptr<TNatRouter> TNatRouter::Build(std::chrono::seconds udpTimeout, std::string& whyNot) {
  for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/ip", "/usr/bin/nsenter"}) {
    if (::access(tool, X_OK) != 0) {
      whyNot = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  // The constructor is private, out of reach of std::make_unique.
  std::unique_ptr<TNatRouter> r(new TNatRouter);
  whyNot = r->Setup(udpTimeout);
  // Leaving here destroys r, which ends the children made so far.
  if (!whyNot.empty()) return nullptr;
  return r;
}

std::string TNatRouter::Setup(std::chrono::seconds udpTimeout) {
  std::string why;
  for (pid_t* p : {&outside_, &router_, &inside_}) {
    *p = HoldNewNetwork(why);
    if (*p < 0) return why;
  }
  // All three children must exist before the first step, which already moves one end of a veth
  // pair into the router by this pid.
  const std::string r = std::to_string(router_);
  const std::string t = std::to_string(udpTimeout.count());
  // Both UDP time-outs: a mapping that has seen answers for a few seconds
  // counts as a stream and would otherwise keep the longer one.
  const std::pair<pid_t, std::string> steps[] = {
      {outside_,
       "ip link set lo up; ip link add wan0 type veth peer name wan netns " + r + "; "
       "ip addr add " + std::string(kOutsideHost) + "/24 dev wan0; ip link set wan0 up"},
      {inside_,
       "ip link set lo up; ip link add lan0 type veth peer name lan netns " + r + "; "
       "ip addr add " + std::string(kInsideHost) + "/24 dev lan0; ip link set lan0 up"},
      {router_,
       "ip link set lo up; ip addr add " + std::string(kRouterOutside) + "/24 dev wan; ip link set wan up; "
       "ip addr add 10.56.1.1/24 dev lan; ip link set lan up; sysctl -qw net.ipv4.ip_forward=1; "
       "nft add table ip nat; "
       "nft add chain ip nat post \"{ type nat hook postrouting priority srcnat; }\"; "
       "nft add rule ip nat post oifname wan masquerade random; "
       "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=" + t +
           " net.netfilter.nf_conntrack_udp_timeout_stream=" + t},
      {inside_, "ip route add default via 10.56.1.1"},
  };
  // The order matters: the router's wan and lan ends exist only after the outside and inside steps
  // made them, and the inside's default route needs lan0 to have its address.
  for (const auto& [pid, command] : steps) {
    bool ok = false;
    const std::string out = RunIn(pid, command, ok);
    if (!ok) return "cannot set up the NAT router's networks (needs CAP_NET_ADMIN and nf_tables): " + out;
  }
  return "";
}

TNatRouter::~TNatRouter() {
  Release(inside_);
  Release(router_);
  Release(outside_);
}

std::string TNatRouter::Mappings() const {
  bool ok = false;
  // The outcome is ignored: where neither source can be read, the text is just empty.
  return RunIn(router_, "cat /proc/net/nf_conntrack 2>/dev/null || conntrack -L 2>/dev/null || true", ok);
}

TNatRouter::TEnter::TEnter(const TNatRouter& router, bool inside) {
  // A namespace belongs to a thread, so this is thread-self; /proc/self would show the main
  // thread's.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/proc/" + std::to_string(inside ? router.inside_ : router.outside_) + "/ns/net";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  // Kept before the close calls, which may change errno.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!entered) {
    // The destructor does not run after a throw, so the descriptor is closed here.
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error(std::string("cannot enter the NAT router's network: ") + std::strerror(err));
  }
}

// Only the calling thread is moved, so this must run on the thread that entered.
TNatRouter::TEnter::~TEnter() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}
