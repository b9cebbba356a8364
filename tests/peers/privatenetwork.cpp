/*
 * Moves a short-lived thread into a new network namespace, brings up loopback there and runs the
 * body on it, while the caller stays in its own network and waits. The reason is written by that
 * thread and read after the join, so it needs no lock.
 */
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "peers/privatenetwork.h"

std::string RunInPrivateNetwork(const std::function<void()>& body) {
  std::string reason;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting IFF_UP keeps the others.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
      reason = std::string("cannot bring up loopback in a new namespace: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return reason;
}
