// Idle connections by the hundred, as a host on the network can open them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Opens count connections to port from localAddress in a child process of
// its own (its own descriptor table), without waiting for the server to
// accept them, and holds them until destroyed.
class TConnectionFlood {
 public:
  TConnectionFlood(uint16_t port, const std::string& localAddress, int count) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      rlimit lim{};
      getrlimit(RLIMIT_NOFILE, &lim);
      // Nothing of the parent's stays open here but this flood's two pipe
      // ends: another flood's pipe would never see its parent close it, and
      // the server's sockets are not this process's to hold.
      for (int fd = 3; fd < static_cast<int>(lim.rlim_cur); ++fd)
        if (fd != ready[1] && fd != hold_[0]) close(fd);
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        ++opened;
      }
      (void)write(ready[1], &opened, sizeof opened);
      char c;
      (void)read(hold_[0], &c, 1);  // until the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    if (read(ready[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
    close(ready[0]);
  }
  ~TConnectionFlood() {
    close(hold_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int Opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  int opened_ = 0;
};
