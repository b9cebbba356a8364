// A Cisco IP phone's HTTP push interface as the server sees it: an HTTP
// server on 127.0.0.1 that records every POST it gets, its head line by line
// exactly as it came, and answers as a phone does. It reads the bytes itself
// rather than through an HTTP library, so what it records is what was sent.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netsocket.h"

struct TPhonePost {
  // The request line and the header lines in the order they came, without
  // their CR LF (the empty line that ends the head is not among them).
  std::vector<std::string> head;
  bool crlf = true;  // every line of the head ended in CR LF
  std::string path;
  std::string authorization;  // the Authorization header as sent
  std::string contentType;
  std::string connection;
  std::string body;  // the raw body
  std::chrono::steady_clock::time_point arrival;
  std::chrono::steady_clock::time_point answered;  // when the answer went out
};

class TFakeCiscoPhone {
 public:
  // Listens on a free port of address.
  explicit TFakeCiscoPhone(const std::string& address = "127.0.0.1");
  ~TFakeCiscoPhone();
  TFakeCiscoPhone(const TFakeCiscoPhone&) = delete;
  TFakeCiscoPhone& operator=(const TFakeCiscoPhone&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:port": how a phone behind a port mapping is stored.
  std::string Address() const;
  // Each answer waits this long after its request arrived (a phone that is
  // slow to answer); a shorter delay set later releases held answers sooner.
  void SetAnswerDelay(std::chrono::milliseconds delay);

  std::vector<TPhonePost> Posts() const;
  // The bodies only, in arrival order.
  std::vector<std::string> Bodies() const;
  bool WaitForPosts(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Accept();
  void Serve(TTcpStream stream);
  TTcpListener listener_;
  std::thread thread_;
  std::vector<std::thread> served_;
  std::string address_;
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  std::vector<TPhonePost> posts_;
  std::chrono::milliseconds delay_{0};
};
