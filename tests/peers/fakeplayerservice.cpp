/*
 * Serves connections one after another on a single background thread: it reads a request, records
 * it, picks the answer and closes. The test's threads set the answers and read the records under
 * the same lock_, and cv_ wakes those waiting for a count. As there is one serving thread, a
 * client that never finishes its request holds up the next one for about 5 seconds.
 */
#include "peers/fakeplayerservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {
// Works character by character on the input, so the & of an inserted entity is not escaped again:
// a<b&c becomes a&lt;b&amp;c.
std::string Escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '"')
      out += "&quot;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}
}  // namespace

TFakePlayerService::TFakePlayerService(uint16_t port, const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("fake player service: socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // A constructor that throws gets no destructor call, so the failure paths close the socket
  // themselves.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(fd_);
    throw std::runtime_error("fake player service: bad address " + address);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("fake player service: cannot listen");
  }
  // With port 0 the system picks the port at bind, so the real one is read back here.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket listens and port_ is set.
  thread_ = std::thread([this] { Run(); });
}

TFakePlayerService::~TFakePlayerService() {
  // An idle loop sees this within its 20 ms poll. The join comes before the close so that the
  // thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void TFakePlayerService::SetPlayers(std::vector<TFakePlayer> players) {
  std::lock_guard<std::mutex> g(lock_);
  players_ = std::move(players);
  // The later of the two setters wins: a player list cancels a fixed text, and the other way
  // round.
  useListAnswer_ = false;
}

void TFakePlayerService::SetListAnswer(std::string text) {
  std::lock_guard<std::mutex> g(lock_);
  listAnswer_ = std::move(text);
  useListAnswer_ = true;
}

std::vector<std::string> TFakePlayerService::Requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

bool TFakePlayerService::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, timeout, [&] { return requests_.size() >= n; });
}

void TFakePlayerService::Run() {
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    Serve(c);
    ::close(c);
  }
}

void TFakePlayerService::Serve(int fd) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A request may come in several pieces, so the end of all the text so far is tested, not that of
  // one piece.
  while (request.size() < 2 || request.compare(request.size() - 2, 2, "/>") != 0) {
    // A request given up here, or cut off by the client, is neither recorded nor answered.
    if (std::chrono::steady_clock::now() >= deadline || request.size() > 65536) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Recorded before the answer goes out, so a client that has its answer can count on finding
    // the request in Requests().
    requests_.push_back(request);
    if (request.find("command=\"ListPlayers\"") == std::string::npos) {
      answer = "<ok/>";
    } else if (useListAnswer_) {
      answer = listAnswer_;
    } else {
      answer = "<players>\r\n";
      for (const TFakePlayer& p : players_)
        answer += "<player id=\"" + Escaped(p.id) + "\" name=\"" + Escaped(p.name) + "\" status=\"" +
                  Escaped(p.status) + "\"/>\r\n";
      answer += "</players>\r\n";
    }
  }
  cv_.notify_all();
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}
