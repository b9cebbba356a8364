#include "platform/framedtcpserver.h"

#include "platform/realtime.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/platformlog.h"
#include "platform/processlimits.h"

namespace {

// Frames at least this large leave memory worth handing back.
constexpr size_t kTrimAfterFrameBytes = size_t{1} << 20;
// Trimming walks the heap; it waits until connections stop ending for this
// long, so a burst of closes is followed by one trim, not one per close.
constexpr std::chrono::milliseconds kTrimQuiet{200};
// Refusals are logged at most this often, with the count since the last line:
// a flood of connections must not become a flood of log lines.
constexpr std::chrono::seconds kRefusalLogInterval{5};
// Connections closed to make room that may still be ending at once: a
// newcomer beyond them is refused, so a burst cannot outrun the closes.
constexpr size_t kMaxClosing = 64;
// How often untrusted connections are checked against their grace time.
constexpr std::chrono::milliseconds kMinGraceCheck{20};
constexpr std::chrono::milliseconds kMaxGraceCheck{1000};

}  // namespace

TServerConnection::TServerConnection(uint64_t id, TTcpStream stream, TFramedOptions options)
    : TFramedConnection(std::move(stream), std::move(options)), id_(id), connectTime_(GetClock()->Now()) {}

void TServerConnection::SetData(std::shared_ptr<void> data) {
  std::lock_guard<std::mutex> guard(dataLock_);
  data_ = std::move(data);
}

std::shared_ptr<void> TServerConnection::Data() const {
  std::lock_guard<std::mutex> guard(dataLock_);
  return data_;
}

TFramedTcpServer::TFramedTcpServer(IFramedServerHandler& handler, TFramedServerOptions options)
    : handler_(handler), options_(std::move(options)) {}

TFramedTcpServer::~TFramedTcpServer() { Stop(); }

void TFramedTcpServer::Start() {
  std::lock_guard<std::mutex> startStop(startStopLock_);
  if (running_.load()) return;
  listener_ = std::make_unique<TTcpListener>(options_.bindAddress, options_.port, options_.backlog);
  port_.store(listener_->Port());
  stopping_.store(false);
  try {
    std::lock_guard<std::mutex> guard(lock_);
    reapStop_ = false;
    reapThread_ = std::thread(&TFramedTcpServer::ReapLoop, this);
    reapThreadId_ = reapThread_.get_id();
    acceptThread_ = std::thread(&TFramedTcpServer::AcceptLoop, this);
    acceptThreadId_ = acceptThread_.get_id();
  } catch (...) {
    if (reapThread_.joinable()) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        reapStop_ = true;
      }
      changed_.notify_all();
      reapThread_.join();
    }
    listener_.reset();
    throw;
  }
  running_.store(true);
}

bool TFramedTcpServer::IsOwnThread() const {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(lock_);
  if (me == acceptThreadId_ || me == reapThreadId_) return true;
  for (const auto& [id, slot] : slots_)
    if (slot.threadId == me) return true;
  return false;
}

void TFramedTcpServer::Stop() {
  // Checked before taking the start/stop lock: a handler calling Stop while
  // another thread stops the server would otherwise wait for itself.
  if (IsOwnThread()) throw std::logic_error("TFramedTcpServer::Stop called from one of its own threads");
  std::lock_guard<std::mutex> startStop(startStopLock_);
  if (!running_.load()) return;

  stopping_.store(true);
  changed_.notify_all();
  listener_->Stop();
  acceptThread_.join();

  // No connection can come any more; wake every reader and writer.
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, slot] : slots_) slot.connection->Shutdown();
    reapStop_ = true;
  }
  changed_.notify_all();
  reapThread_.join();

  std::vector<std::thread> rest;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, slot] : slots_) rest.push_back(std::move(slot.thread));
  }
  for (std::thread& t : rest) t.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    slots_.clear();
    finished_.clear();
    perAddress_.clear();
    serving_ = 0;
    closing_ = 0;
    trimWanted_ = false;
    acceptThreadId_ = {};
    reapThreadId_ = {};
  }
  listener_.reset();  // frees the port for the next Start
  running_.store(false);
  ReturnFreedMemory();
}

void TFramedTcpServer::AcceptLoop() {
  RunInOrdinaryClass();
  std::optional<std::chrono::steady_clock::time_point> lastStarvedReport;
  while (!stopping_.load()) {
    std::optional<TTcpStream> stream;
    try {
      stream = listener_->Accept();
    } catch (const ESocketError& e) {
      const bool transient = IsTransientAcceptError(e.Errno());
      // Out of descriptors lasts as long as the connections that hold them:
      // reported when it begins, not ten times a second while it lasts.
      const auto now = std::chrono::steady_clock::now();
      if (!transient || !lastStarvedReport || now - *lastStarvedReport >= kRefusalLogInterval) {
        try {
          handler_.OnListenException(e);
        } catch (...) {
        }
      }
      if (!transient) return;
      if (!lastStarvedReport || now - *lastStarvedReport >= kRefusalLogInterval) lastStarvedReport = now;
      // Give the connections time to end; those already served go on.
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait_for(guard, std::chrono::milliseconds(100), [&] { return stopping_.load(); });
      continue;
    }
    if (!stream) return;

    std::unique_lock<std::mutex> guard(lock_);
    const std::string address = stream->PeerAddress();
    if (!AdmitLocked(address)) {
      guard.unlock();
      Refused(address);
      stream->Close();
      continue;
    }
    const uint64_t id = ++nextId_;
    auto connection = std::make_shared<TServerConnection>(id, std::move(*stream), options_.connection);
    // The thread is made while the lock is held, so it cannot finish (and ask
    // to be joined) before its slot exists.
    try {
      std::thread t(&TFramedTcpServer::Serve, this, connection);
      const std::thread::id threadId = t.get_id();
      slots_[id] = TSlot{std::move(t), threadId, connection, false, false, false, std::chrono::steady_clock::now()};
    } catch (const std::system_error& e) {
      slots_.erase(id);
      if (--perAddress_[address] == 0) perAddress_.erase(address);
      --serving_;
      PlatformLog(options_.connection.logPrefix + "Cannot serve the connection from " + connection->PeerAddress() +
               ": " + e.what());
    }
  }
}

bool TFramedTcpServer::AdmitLocked(const std::string& address) {
  size_t& fromAddress = perAddress_[address];
  bool admit = !(options_.maxConnectionsPerAddress && fromAddress >= options_.maxConnectionsPerAddress);
  if (admit && options_.maxConnections && serving_ - closing_ >= options_.maxConnections)
    admit = closing_ < kMaxClosing && EvictOneLocked();
  if (!admit) {
    if (fromAddress == 0) perAddress_.erase(address);
    return false;
  }
  ++fromAddress;
  ++serving_;
  return true;
}

bool TFramedTcpServer::EvictOneLocked() {
  // Connections not already closing, by address.
  std::map<std::string_view, size_t> held;
  for (const auto& [id, slot] : slots_)
    if (!slot.closing && !slot.ended) ++held[slot.connection->PeerAddress()];
  TSlot* victim = nullptr;
  size_t victimFrom = 0;
  // slots_ is ordered by id, so the first of equals is the one that came first.
  // An ended slot not yet joined frees nothing when chosen: picking it would
  // count a place as closing that is already free, for good.
  for (auto& [id, slot] : slots_) {
    if (slot.closing || slot.ended || slot.connection->Trusted()) continue;
    const size_t from = held[slot.connection->PeerAddress()];
    if (!victim || from > victimFrom) {
      victim = &slot;
      victimFrom = from;
    }
  }
  if (!victim) return false;
  victim->closing = true;
  ++closing_;
  victim->connection->Shutdown();
  evicted_.fetch_add(1);
  ++evictedSinceLog_;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastEvictionLog_ >= kRefusalLogInterval) {
    lastEvictionLog_ = now;
    PlatformLog(options_.connection.logPrefix + "Connections full; closed " + std::to_string(evictedSinceLog_) +
                " that had not logged in or registered, to make room (the last from " +
                victim->connection->PeerAddress() + ")");
    evictedSinceLog_ = 0;
  }
  return true;
}

void TFramedTcpServer::ExpireUntrustedLocked(std::chrono::milliseconds grace) {
  const auto now = std::chrono::steady_clock::now();
  std::string last;
  for (auto& [id, slot] : slots_) {
    if (slot.closing || slot.ended || slot.connection->Trusted() || now - slot.acceptedAt < grace) continue;
    slot.closing = true;
    ++closing_;
    slot.connection->Shutdown();
    expired_.fetch_add(1);
    ++expiredSinceLog_;
    last = slot.connection->PeerAddress();
  }
  if (expiredSinceLog_ == 0 || now - lastExpiryLog_ < kRefusalLogInterval) return;
  lastExpiryLog_ = now;
  PlatformLog(options_.connection.logPrefix + "Closed " + std::to_string(expiredSinceLog_) +
              " connections that did not log in within " + std::to_string(grace.count()) + " ms" +
              (last.empty() ? std::string() : " (the last from " + last + ")"));
  expiredSinceLog_ = 0;
}

void TFramedTcpServer::Refused(const std::string& address) {
  refused_.fetch_add(1);
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++refusedSinceLog_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog_ < kRefusalLogInterval) return;
    lastRefusalLog_ = now;
    count = refusedSinceLog_;
    refusedSinceLog_ = 0;
  }
  PlatformLog(options_.connection.logPrefix + "Too many connections; refused " + std::to_string(count) +
              " (the last from " + address + ")");
}

void TFramedTcpServer::SetListed(uint64_t id, bool listed) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = slots_.find(id);
  if (it != slots_.end()) it->second.listed = listed;
}

void TFramedTcpServer::Serve(TConnectionPtr connection) {
  RunInOrdinaryClass();
  auto reportException = [&](const std::exception& e) {
    try {
      handler_.OnException(connection, e);
    } catch (...) {
    }
  };
  const std::runtime_error unknown("unknown exception");

  bool accepted = false;
  try {
    accepted = !stopping_.load() && handler_.OnConnect(connection);
  } catch (const std::exception& e) {
    reportException(e);
  } catch (...) {
    reportException(unknown);
  }

  if (accepted) {
    SetListed(connection->Id(), true);
    std::string frame;
    while (!stopping_.load()) {
      try {
        if (connection->ReadFrame(frame) != TFrameResult::Ok || stopping_.load()) break;
        const bool large = frame.size() >= kTrimAfterFrameBytes;
        handler_.OnFrame(connection, frame);
        if (large) {
          std::string().swap(frame);
          {
            std::lock_guard<std::mutex> guard(lock_);
            trimWanted_ = true;
          }
          changed_.notify_all();
        }
      } catch (const std::exception& e) {
        reportException(e);
        break;
      } catch (...) {
        reportException(unknown);
        break;
      }
    }
    connection->Shutdown();
    SetListed(connection->Id(), false);
    try {
      handler_.OnDisconnect(connection);
    } catch (const std::exception& e) {
      reportException(e);
    } catch (...) {
      reportException(unknown);
    }
  }
  connection->Shutdown();

  {
    std::lock_guard<std::mutex> guard(lock_);
    const std::string& address = connection->PeerAddress();
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    --serving_;
    auto slot = slots_.find(connection->Id());
    if (slot != slots_.end()) {
      slot->second.ended = true;
      if (slot->second.closing) {
        slot->second.closing = false;
        --closing_;
      }
    }
    finished_.push_back(connection->Id());
  }
  changed_.notify_all();
}

void TFramedTcpServer::ReapLoop() {
  RunInOrdinaryClass();
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    const TTimeout grace = options_.untrustedGrace ? options_.untrustedGrace() : std::nullopt;
    if (grace) ExpireUntrustedLocked(*grace);
    if (trimWanted_) {
      // Quiet for a moment: the burst is over, give the memory back.
      if (!changed_.wait_for(guard, kTrimQuiet, [&] { return reapStop_ || !finished_.empty(); })) {
        trimWanted_ = false;
        guard.unlock();
        ReturnFreedMemory();
        guard.lock();
        continue;
      }
    } else if (options_.untrustedGrace) {
      // Looked at again now and then even without a grace time: login may be
      // switched on at any moment.
      const auto check = grace ? std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*grace / 4),
                                            kMinGraceCheck, kMaxGraceCheck)
                               : kMaxGraceCheck;
      changed_.wait_for(guard, check, [&] { return reapStop_ || !finished_.empty() || trimWanted_; });
    } else {
      changed_.wait(guard, [&] { return reapStop_ || !finished_.empty() || trimWanted_; });
    }
    if (reapStop_) return;  // Stop joins whatever is left
    if (finished_.empty()) continue;
    trimWanted_ = true;
    std::vector<std::thread> ended;
    for (uint64_t id : finished_) {
      auto it = slots_.find(id);
      if (it == slots_.end()) continue;
      ended.push_back(std::move(it->second.thread));
      slots_.erase(it);
    }
    finished_.clear();
    guard.unlock();
    for (std::thread& t : ended) t.join();
    guard.lock();
  }
}

std::vector<TConnectionPtr> TFramedTcpServer::Connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<TConnectionPtr> out;
  for (const auto& [id, slot] : slots_)
    if (slot.listed) out.push_back(slot.connection);
  return out;
}

TConnectionPtr TFramedTcpServer::FindConnection(uint64_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = slots_.find(id);
  return it != slots_.end() && it->second.listed ? it->second.connection : nullptr;
}

size_t TFramedTcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const auto& [id, slot] : slots_) n += slot.listed ? 1 : 0;
  return n;
}

size_t TFramedTcpServer::ThreadCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return slots_.size();
}

size_t TFramedTcpServer::Broadcast(std::string_view bytes,
                                   const std::function<bool(const TServerConnection&)>& filter) {
  size_t sent = 0;
  for (const TConnectionPtr& c : Connections())
    if ((!filter || filter(*c)) && c->WriteFrame(bytes)) ++sent;
  return sent;
}

size_t TFramedTcpServer::BroadcastText(std::string_view text,
                                       const std::function<bool(const TServerConnection&)>& filter) {
  return Broadcast(Utf8ToAnsi(text, options_.connection.codepage), filter);
}
