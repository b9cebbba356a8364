// The local audio player service as the server sees it: a TCP server on a
// loopback address (127.0.0.1 unless told) that takes one request per connection (the request has no line
// end: it ends with "/>"), records it, answers and closes. ListPlayers is
// answered with the configured players, one line each, ended by a line
// "</players>". Plain POSIX sockets, so a fault in the server's socket code
// cannot hide behind the same fault here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TFakePlayer {
  std::string id;
  std::string name;
  std::string status;
};

class TFakePlayerService {
 public:
  // port 0 takes a free one. Throws std::runtime_error when it cannot listen.
  explicit TFakePlayerService(uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~TFakePlayerService();
  TFakePlayerService(const TFakePlayerService&) = delete;
  TFakePlayerService& operator=(const TFakePlayerService&) = delete;

  uint16_t Port() const { return port_; }
  void SetPlayers(std::vector<TFakePlayer> players);
  // Answers the list with this text instead (a broken service).
  void SetListAnswer(std::string text);

  // Every request, whole, in arrival order.
  std::vector<std::string> Requests() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Run();
  void Serve(int fd);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<TFakePlayer> players_;
  std::string listAnswer_;
  bool useListAnswer_ = false;
};
