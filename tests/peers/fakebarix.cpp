/*
 * Records what a server sends to an audio device and answers its commands, over real loopback
 * sockets. A UDP port has one thread that receives, records and replies; a TCP port has one thread
 * that accepts and one more for each connection, which cuts the input into CR-ended lines. Tests
 * read copies of the records under the same lock_ the threads write them with, or poll until
 * enough has come. The device joins these ports with plain captures for the UDP, RTP and RTCP
 * audio. Destructors stop the sockets first and then join, since the threads otherwise stay
 * blocked.
 */
#include "peers/fakebarix.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

TFakeUdpPort::TFakeUdpPort(const std::string& address, uint16_t port, TAnswer answer) : answer_(std::move(answer)) {
  socket_.Bind(address, port);
  port_ = socket_.LocalPort();
  // Started in the constructor body, when every member exists, because Run uses the lock and the
  // list at once.
  thread_ = std::thread([this] { Run(); });
}

TFakeUdpPort::~TFakeUdpPort() {
  socket_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

void TFakeUdpPort::Run() {
  for (;;) {
    std::optional<TDatagram> d = socket_.ReceiveFrom(65536);
    if (!d) return;
    TAnswer answer;
    {
      std::lock_guard<std::mutex> g(lock_);
      received_.push_back(*d);
      // The callback is copied and then called without the lock, so it may take its own locks, and
      // a slow one does not hold up Received or SetAnswer.
      answer = answer_;
    }
    if (!answer) continue;
    if (const std::optional<std::string> reply = answer(d->data)) {
      try {
        // A reply that cannot be sent is dropped: an exception leaving the thread would end the
        // whole test process.
        socket_.SendTo(d->address, d->port, *reply);
      } catch (const std::exception&) {
      }
    }
  }
}

std::vector<TDatagram> TFakeUdpPort::Received() const {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

// The count is checked before the clock, so a zero timeout still succeeds when n datagrams are
// already there.
bool TFakeUdpPort::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (Received().size() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TFakeUdpPort::SetAnswer(TAnswer answer) {
  std::lock_guard<std::mutex> g(lock_);
  answer_ = std::move(answer);
}

TFakeTcpPort::TFakeTcpPort(const std::string& address, uint16_t port, TAnswer answer)
    : listener_(address, port), answer_(std::move(answer)) {
  acceptThread_ = std::thread([this] { Accept(); });
}

// The accept thread is joined first, so that no connection or reader can be added after the
// streams are shut down. The readers are joined outside the lock because Serve takes lock_ on its
// way out.
TFakeTcpPort::~TFakeTcpPort() {
  listener_.Stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_) c->stream->Shutdown();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TFakeTcpPort::Accept() {
  for (;;) {
    std::optional<TTcpStream> s;
    try {
      s = listener_.Accept();
    } catch (const std::exception&) {
      continue;
    }
    if (!s) return;
    auto conn = std::make_shared<TConn>();
    conn->stream = std::make_shared<TTcpStream>(std::move(*s));
    std::lock_guard<std::mutex> g(lock_);
    // Starts at 1 for the new connection. With two earlier ones, of which the peer has closed one,
    // the count comes to 2.
    int open = 1;
    for (const auto& c : conns_) {
      if (!c->open) continue;
      // The kernel knows at once that the peer closed: its FIN came before
      // the new connection's handshake, whatever the reader thread has done.
      pollfd p{c->stream->Fd(), POLLRDHUP, 0};
      // The zero timeout makes this a look at the present state, so the lock is not held waiting
      // for a peer.
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) continue;
      ++open;
    }
    peakOpen_ = std::max(peakOpen_, open);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void TFakeTcpPort::Serve(std::shared_ptr<TConn> conn) {
  std::string line;
  char buf[8192];
  for (;;) {
    size_t got = 0;
    if (conn->stream->ReadSome(buf, sizeof buf, got) != TIoResult::Ok) break;
    TAnswer answer;
    {
      std::lock_guard<std::mutex> g(lock_);
      conn->bytes.append(buf, got);
      answer = answer_;
    }
    // Bytes that arrive while no callback is set are recorded but not kept for line cutting, so a
    // callback set later does not see them.
    if (!answer) continue;
    line.append(buf, got);
    // TCP keeps no message borders: "getio,1\rgetio,2" answers the first line and leaves "getio,2"
    // until its CR comes. An LF after a CR stays at the front of the next line.
    for (std::size_t cr; (cr = line.find('\r')) != std::string::npos;) {
      const std::string one = line.substr(0, cr);
      line.erase(0, cr + 1);
      if (const std::optional<std::string> reply = answer(one)) conn->stream->WriteAll(*reply);
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  conn->open = false;
}

std::string TFakeTcpPort::Bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string all;
  for (const auto& c : conns_) all += c->bytes;
  return all;
}

std::vector<std::string> TFakeTcpPort::Connections() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  for (const auto& c : conns_) out.push_back(c->bytes);
  return out;
}

int TFakeTcpPort::ConnectionCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(conns_.size());
}

int TFakeTcpPort::PeakOpen() const {
  std::lock_guard<std::mutex> g(lock_);
  return peakOpen_;
}

// Goes by the flag that Serve clears when its reading ends, so a connection just closed may still
// be counted for a moment.
int TFakeTcpPort::OpenConnections() const {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (const auto& c : conns_) n += c->open ? 1 : 0;
  return n;
}

bool TFakeTcpPort::WaitForBytes(size_t n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (Bytes().size() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool TFakeTcpPort::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (ConnectionCount() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The open connections are copied under the lock and written to after it is released, so a slow
// peer does not block the readers. The shared pointers keep the streams alive meanwhile.
bool TFakeTcpPort::Send(const std::string& text) {
  std::vector<std::shared_ptr<TConn>> open;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_)
      if (c->open) open.push_back(c);
  }
  bool any = false;
  // The write stands before "|| any"; the other way round, the first success would skip the
  // remaining connections.
  for (auto& c : open) any = c->stream->WriteAll(text) == TIoResult::Ok || any;
  return any;
}

// Only shuts the streams down. Each reader then sees its stream end and clears the open flag; the
// recorded bytes stay.
void TFakeTcpPort::DropConnections() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : conns_) c->stream->Shutdown();
}

void TFakeTcpPort::SetAnswer(TAnswer answer) {
  std::lock_guard<std::mutex> g(lock_);
  answer_ = std::move(answer);
}

TFakeBarix::TFakeBarix(const std::string& address, TFakeBarixPorts ports) : address_(address) {
  tcpaudio_ = std::make_unique<TFakeTcpPort>(address, ports.tcpaudio);
  udpaudio_ = std::make_unique<TUdpCapture>(ports.udpaudio, address);
  // RTCP must sit on the next port: try free ports until a pair is found.
  for (int attempt = 0; attempt < 50 && !rtcp_; ++attempt) {
    // With port 0, the new capture is bound before the old one is released, so a retry does not
    // draw the port that just failed.
    rtpaudio_ = std::make_unique<TUdpCapture>(ports.rtpaudio, address);
    try {
      rtcp_ = std::make_unique<TUdpCapture>(static_cast<uint16_t>(rtpaudio_->Port() + 1), address);
    } catch (const std::exception&) {
      // A fixed port would give the same pair on every attempt, so the failure is passed on at
      // once.
      if (ports.rtpaudio != 0) throw;
    }
  }
  if (!rtcp_) throw std::runtime_error("no free RTP/RTCP port pair");
  udpcommand_ =
      std::make_unique<TFakeUdpPort>(address, ports.udpcommand, [this](const std::string& d) { return AnswerUdp(d); });
  tcpcommand_ = std::make_unique<TFakeTcpPort>(address, ports.tcpcommand,
                                               [](const std::string&) { return std::string("OK\r\n"); });
}

TFakeBarixPorts TFakeBarix::Ports() const {
  TFakeBarixPorts p;
  p.tcpaudio = tcpaudio_->Port();
  p.udpaudio = udpaudio_->Port();
  p.rtpaudio = rtpaudio_->Port();
  p.udpcommand = udpcommand_->Port();
  p.tcpcommand = tcpcommand_->Port();
  return p;
}

void TFakeBarix::SetProbeAnswers(bool answerC, bool answerQ) {
  answerC_ = answerC;
  answerQ_ = answerQ;
}

std::optional<std::string> TFakeBarix::AnswerUdp(const std::string& datagram) {
  // Tested before the general "c=" case below, which would otherwise answer a probe that has been
  // silenced.
  if (datagram.rfind("c=65535", 0) == 0) {
    if (!answerC_) return std::nullopt;
    return std::string("OK");
  }
  if (datagram == std::string("Q\r")) {
    if (!answerQ_) return std::nullopt;
    return std::string("Barix fake");
  }
  if (datagram.rfind("c=", 0) == 0) return std::string("OK");
  return std::nullopt;
}

// The first device draws the ports and the others must bind the same numbers. One failure discards
// the whole group, since keeping the first device would keep the port that clashed.
std::vector<std::unique_ptr<TFakeBarix>> MakeFakeBarixGroup(const std::vector<std::string>& addresses) {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::unique_ptr<TFakeBarix>> group;
    try {
      for (const std::string& a : addresses)
        group.push_back(group.empty() ? std::make_unique<TFakeBarix>(a)
                                      : std::make_unique<TFakeBarix>(a, group.front()->Ports()));
      return group;
    } catch (const std::exception&) {
      if (attempt >= 50) throw;
    }
  }
}
