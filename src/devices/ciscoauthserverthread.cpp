#include "devices/ciscoauthserverthread.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"
#include "platform/sharedref.h"

namespace {

const std::string kLogPrefix = "CiscoAuthServer: ";
// A phone's question is a short form; anything longer is not one.
constexpr std::size_t kMaxRequestBody = 8192;
constexpr std::chrono::seconds kRequestReadTimeout{5};
constexpr std::chrono::milliseconds kNameLookupTimeout{2000};
constexpr std::size_t kLogTextLength = 64;

std::mutex gBindLock;
std::string gBindAddress = "0.0.0.0";

TSharedRef<TCiscoAuthServerThread> gCiscoAuthServer;
// Start and stop run one at a time, so an old answerer is always joined
// before a new one binds the same port.
std::mutex gStartStopLock;

// The host part of a stored phone address ("host" or "host:port").
std::string PhoneHost(const std::string& phoneip) {
  const std::size_t colon = phoneip.find(':');
  return colon == std::string::npos ? phoneip : phoneip.substr(0, colon);
}

bool SameText(const std::string& a, const std::string& b) {
  // Compares every byte so the time taken does not tell how much matched.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Cut(const std::string& text) { return CutForLog(text, kLogTextLength); }

using TSteady = std::chrono::steady_clock;
// Waits on a socket in slices this long, so a stop is seen at once.
constexpr std::chrono::milliseconds kPollSlice{50};

// The dotted address and port of a socket's peer (or of its own end).
void EndOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ip.clear();
  port = 0;
  if ((peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
            : getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// One connection as the HTTP library reads it, within the limits: the
// request must be whole by its deadline, and its head may hold so many
// bytes and lines; past a limit every read fails and the library answers
// 400 and closes.
class TBoundedStream final : public httplib::Stream {
 public:
  TBoundedStream(int sock, const TCiscoAuthLimits& limits, const std::atomic<bool>& stopping)
      : sock_(sock), limits_(limits), stopping_(stopping), deadline_(TSteady::now() + limits.requestTime) {
    EndOf(sock, true, remoteIp_, remotePort_);
  }

  bool is_readable() const override { return pos_ < len_ || WaitFor(POLLIN, deadline_); }
  bool is_writable() const override { return WaitFor(POLLOUT, TSteady::now() + kWriteTime); }

  ssize_t read(char* ptr, size_t size) override {
    if (over_ || size == 0) return -1;
    if (pos_ == len_) {
      if (!WaitFor(POLLIN, deadline_)) return -1;
      const ssize_t n = ::recv(sock_, buf_, sizeof buf_, 0);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (!headDone_) {
      // Byte by byte through the head, which the library reads a byte at a
      // time anyway.
      n = std::min<size_t>(n, 1);
      const char c = buf_[pos_];
      if (++headBytes_ > limits_.maxHeadBytes || (c == '\n' && ++headLines_ > limits_.maxHeaders + 2)) {
        over_ = true;
        return -1;
      }
      // The request line, the headers and the empty line that ends them (CR
      // LF CR LF, or LF LF).
      tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
      if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au || (tail_ & 0xFFFFu) == 0x0A0Au) headDone_ = true;
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitFor(POLLOUT, TSteady::now() + kWriteTime)) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { EndOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  bool Over() const { return over_; }
  const std::string& RemoteIp() const { return remoteIp_; }

 private:
  static constexpr std::chrono::seconds kWriteTime{5};

  bool WaitFor(short events, TSteady::time_point until) const {
    for (;;) {
      if (stopping_.load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TSteady::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  const int sock_;
  const TCiscoAuthLimits limits_;
  const std::atomic<bool>& stopping_;
  const TSteady::time_point deadline_;
  std::string remoteIp_;
  int remotePort_ = 0;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool headDone_ = false;
  bool over_ = false;
  size_t headBytes_ = 0, headLines_ = 0;
  uint32_t tail_ = 0;
};

// Set while the pool turns a connection away on the accepting thread: the
// connection is closed at once instead of answered.
thread_local bool tTurnAway = false;

// A fixed number of threads and a short queue; a connection that finds the
// queue full is closed at once.
class TAnswererPool final : public httplib::TaskQueue {
 public:
  TAnswererPool(size_t threads, size_t queued) : queued_(queued) {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) threads_.emplace_back([this] { Work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (jobs_.size() < queued_) {
        jobs_.push_back(std::move(fn));
        more_.notify_one();
        return;
      }
    }
    tTurnAway = true;
    fn();
    tTurnAway = false;
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      ending_ = true;
    }
    more_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> g(lock_);
        more_.wait(g, [&] { return ending_ || !jobs_.empty(); });
        // Every queued connection is still closed (its job does that).
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }
  const size_t queued_;
  std::mutex lock_;
  std::condition_variable more_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// The HTTP server with every connection read through TBoundedStream.
class TBoundedAuthServer final : public httplib::Server {
 public:
  TBoundedAuthServer(const TCiscoAuthLimits& limits, std::shared_ptr<std::atomic<bool>> stopping)
      : limits_(limits), stopping_(std::move(stopping)) {
    new_task_queue = [limits] { return new TAnswererPool(limits.threads, limits.queued); };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tTurnAway || stopping_->load()) {
      Refused("too many connections");
      return Close(sock);
    }
    TBoundedStream stream(sock, limits_, *stopping_);
    const std::string address = stream.RemoteIp();
    bool admitted = true;
    {
      std::lock_guard<std::mutex> g(lock_);
      size_t& from = perAddress_[address];
      admitted = from < limits_.perAddress;
      if (admitted)
        ++from;
      else if (from == 0)
        perAddress_.erase(address);
    }
    if (!admitted) {
      Refused("too many connections from " + address);
      return Close(sock);
    }
    bool closed = false;
    const bool ok = process_request(stream, true, closed, [](httplib::Request&) {});
    if (stream.Over()) Refused("a request from " + address + " with too many or too large headers");
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = perAddress_.find(address);
      if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    }
    Close(sock);
    return ok;
  }

  static bool Close(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return false;
  }

  // Closed connections are logged at most every few seconds, with a count.
  void Refused(const std::string& why) {
    std::lock_guard<std::mutex> g(lock_);
    ++refusedSinceLog_;
    const auto now = TSteady::now();
    if (now - lastLog_ < std::chrono::seconds(5)) return;
    lastLog_ = now;
    WriteLog(kLogPrefix + "closed " + std::to_string(refusedSinceLog_) + " connection(s); the last: " + why);
    refusedSinceLog_ = 0;
  }

  const TCiscoAuthLimits limits_;
  const std::shared_ptr<std::atomic<bool>> stopping_;
  std::mutex lock_;
  std::map<std::string, size_t> perAddress_;
  TSteady::time_point lastLog_{};
  uint64_t refusedSinceLog_ = 0;
};

}  // namespace

bool CiscoPhoneCredentialsMatch(TThreadDB& db, const std::string& peerAddress, const std::string& userid,
                                const std::string& password) {
  if (userid.empty()) return false;
  TQuery q("select phoneip,phonepassword from ciscophone where phoneuser=:phoneuser;");
  q.Bind("phoneuser", userid);
  if (!db.DBRunQuery(q)) return false;
  for (q.First(); !q.Eof(); q.Next()) {
    if (!SameText(q.FieldByName("phonepassword").AsString(), password)) continue;
    const std::string host = PhoneHost(q.FieldByName("phoneip").AsString());
    if (host == peerAddress) return true;
    if (!net::IsIPv4Literal(host)) {
      const std::optional<std::string> resolved = net::ResolveIPv4(host, kNameLookupTimeout);
      if (resolved && *resolved == peerAddress) return true;
    }
  }
  return false;
}

std::shared_ptr<TCiscoAuthServerThread> TCiscoAuthServerThread::CreateIt(int port, const std::string& bindAddress,
                                                                         std::string& error,
                                                                         const TCiscoAuthLimits& limits) {
  std::shared_ptr<TCiscoAuthServerThread> t(new TCiscoAuthServerThread());
  t->lauthserver = std::make_unique<TBoundedAuthServer>(limits, t->stopping_);
  httplib::Server& server = *t->lauthserver;
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(kMaxRequestBody);
  server.set_read_timeout(kRequestReadTimeout);
  server.set_write_timeout(kRequestReadTimeout);
  const auto answer = [](const httplib::Request& req, httplib::Response& res) {
    bool authorized = gSettings.AuthenticationAnswerAll();
    if (!authorized) {
      // Each answer runs on a server thread of its own: it opens its own
      // connection to the database.
      TThreadDB db;
      authorized = CiscoPhoneCredentialsMatch(db, req.remote_addr, req.get_param_value("UserID"),
                                              req.get_param_value("Password"));
    }
    if (!authorized)
      WriteLog(kLogPrefix + "refused " + req.remote_addr + " user " + Cut(req.get_param_value("UserID")) + " device " +
               Cut(req.get_param_value("devicename")));
    res.status = 200;
    res.set_content(authorized ? kCiscoAuthorized : kCiscoUnauthorized, "text/plain");
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  server.Put(".*", answer);

  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port(bindAddress);
  } else if (port > 0 && port <= 65535 && server.bind_to_port(bindAddress, port)) {
    bound = port;
  }
  if (bound <= 0) {
    error = "Unable to listen on TCP port " + std::to_string(port);
    return nullptr;
  }
  t->lport = bound;
  t->thread_ = std::thread([p = t.get()] { p->lauthserver->listen_after_bind(); });
  // httplib forgets a stop that comes before its loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

TCiscoAuthServerThread::~TCiscoAuthServerThread() { Stop(); }

void TCiscoAuthServerThread::Stop() {
  // Connections being read give up at once instead of at their deadline.
  stopping_->store(true);
  if (lauthserver) lauthserver->stop();
  if (thread_.joinable()) thread_.join();
  lfinished = true;
}

std::string CiscoAuthBindAddress() {
  std::lock_guard<std::mutex> g(gBindLock);
  return gBindAddress;
}

void SetCiscoAuthBindAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(gBindLock);
  gBindAddress = address;
}

std::shared_ptr<TCiscoAuthServerThread> CiscoAuthServer() { return gCiscoAuthServer.Get(); }

bool StartCiscoAuthServer(int port, std::string& error) {
  std::lock_guard<std::mutex> g(gStartStopLock);
  if (const std::shared_ptr<TCiscoAuthServerThread> old = gCiscoAuthServer.Exchange(nullptr)) old->Stop();
  std::shared_ptr<TCiscoAuthServerThread> server =
      TCiscoAuthServerThread::CreateIt(port, CiscoAuthBindAddress(), error);
  if (!server) {
    WriteLog(kLogPrefix + error);
    return false;
  }
  WriteLog(kLogPrefix + "listening on TCP port " + std::to_string(server->Port()));
  gCiscoAuthServer.Set(std::move(server));
  return true;
}

void StopCiscoAuthServer() {
  std::lock_guard<std::mutex> g(gStartStopLock);
  if (const std::shared_ptr<TCiscoAuthServerThread> old = gCiscoAuthServer.Exchange(nullptr)) old->Stop();
}
