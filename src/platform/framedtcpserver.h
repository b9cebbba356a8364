// The TCP server under the web app, PC client and paging client servers: one
// listener, one thread per connection reading framed messages, a list of the
// live connections for pushes and broadcasts, and a stop that closes every
// connection and joins every thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/framedconnection.h"
#include "platform/netsocket.h"

// One accepted connection. Held by shared_ptr: a writer on another thread
// (a push, a play request, a ping) keeps it alive while it writes, and after
// the connection ended its writes simply fail.
class TServerConnection : public TFramedConnection {
 public:
  TServerConnection(uint64_t id, TTcpStream stream, TFramedOptions options);

  // Unique for the life of the server object, never reused.
  uint64_t Id() const { return id_; }
  TClock::time_point ConnectTime() const { return connectTime_; }

  // Whether the peer has shown it is one the server serves (logged in,
  // registered, ...), as the handler judges. When the server is full, a
  // newcomer takes the place of the oldest connection that is not, and one
  // that is not gets only the server's grace time.
  void SetTrusted(bool trusted) { trusted_.store(trusted); }
  bool Trusted() const { return trusted_.load(); }

  // The owning server's record for this connection (client state, its
  // database object, ...), set by the handler, typically in OnConnect.
  void SetData(std::shared_ptr<void> data);
  std::shared_ptr<void> Data() const;
  template <class T>
  std::shared_ptr<T> DataAs() const {
    return std::static_pointer_cast<T>(Data());
  }

 private:
  const uint64_t id_;
  const TClock::time_point connectTime_;
  std::atomic<bool> trusted_{false};
  mutable std::mutex dataLock_;
  std::shared_ptr<void> data_;
};

using TConnectionPtr = std::shared_ptr<TServerConnection>;

// What a server does with its connections. Every call of one connection
// runs on that connection's own thread, in order: OnConnect, OnFrame for
// each message, OnDisconnect. Calls of different connections run at once.
// The server's threads run in the ordinary class whatever thread started
// the server: a connection is served as fast as its peer sends, and each
// connection has one request in hand at a time (what it sends meanwhile
// waits in its socket), so the kernel shares the cores between connections
// and a peer that floods takes no more than its share. Work that cannot
// wait (an alarm's start) is handed to a thread of its own.
class IFramedServerHandler {
 public:
  virtual ~IFramedServerHandler() = default;
  // Before anything is read and before the connection is listed for
  // broadcasts, so a welcome sent here is always the first message. Return
  // false to refuse: the connection is closed, OnDisconnect is not called.
  virtual bool OnConnect(const TConnectionPtr& connection) = 0;
  // One message, raw bytes (AnsiToUtf8 with connection->Codepage() for text).
  // An exception leaving it ends the connection after OnException.
  virtual void OnFrame(const TConnectionPtr& connection, std::string& frame) = 0;
  // After the connection ended and left the list; writes to it fail.
  virtual void OnDisconnect(const TConnectionPtr& connection) = 0;
  // An exception left OnConnect or OnFrame, or reading failed unexpectedly;
  // the connection is closed next.
  virtual void OnException(const TConnectionPtr& /*connection*/, const std::exception& /*error*/) {}
  // Accepting failed. For running out of descriptors or memory the server
  // tries again shortly; any other failure ends accepting (Stop still works).
  virtual void OnListenException(const ESocketError& /*error*/) {}
};

struct TFramedServerOptions {
  std::string bindAddress;  // "" or "0.0.0.0": every interface
  uint16_t port = 0;        // 0 takes a free port (tests)
  TFramedOptions connection;
  // Connections served at once, in all and from one peer address; 0 is no
  // limit. One more is closed as soon as it is accepted, before OnConnect,
  // so one host cannot take every descriptor and thread of the process.
  size_t maxConnections = 0;
  size_t maxConnectionsPerAddress = 0;
  // While maxConnections are served, a newcomer (under its address's cap)
  // closes the oldest untrusted connection of the address that holds the
  // most, and takes its place: idle or hostile connections cannot keep out
  // a console or client that comes to do its work. Only when every
  // connection is trusted is the newcomer refused.
  // How long a connection may stay untrusted before it is closed; asked
  // again at every check, so a login switched on later counts. nullopt or
  // an empty function: no limit.
  std::function<TTimeout()> untrustedGrace;
  // Connections the kernel holds for accepting. A short queue drops the
  // handshakes of a burst (every PC client of a site coming back after a
  // restart), and each dropped one waits a second or more to try again.
  int backlog = 1024;
};

class TFramedTcpServer {
 public:
  // handler must outlive the server, or at least its Stop.
  TFramedTcpServer(IFramedServerHandler& handler, TFramedServerOptions options);
  // Stops the server. An owner whose handler is itself should call Stop in
  // its own destructor, before the handler's members go.
  ~TFramedTcpServer();
  TFramedTcpServer(const TFramedTcpServer&) = delete;
  TFramedTcpServer& operator=(const TFramedTcpServer&) = delete;

  // Binds and starts accepting. Throws ESocketError when the port cannot be
  // bound (taken, bad address). Does nothing while running. A stopped server
  // may be started again.
  void Start();
  // Closes the listener and every connection, and returns once the accept
  // thread and every connection thread have ended and been joined (each
  // connection's OnDisconnect has run). Handlers that are busy elsewhere
  // (a database, a lock) delay it until they return. Calling it from a
  // handler, on one of this server's own threads, throws std::logic_error:
  // a thread cannot join itself.
  void Stop();

  bool IsRunning() const { return running_.load(); }
  // The port listened on (the one given, or the one taken for port 0).
  uint16_t Port() const { return port_.load(); }

  // The accepted connections that have not ended, in the order they came.
  std::vector<TConnectionPtr> Connections() const;
  TConnectionPtr FindConnection(uint64_t id) const;
  size_t ConnectionCount() const;
  // Connection threads not yet joined (ended ones are joined soon after
  // they end, without waiting for Stop).
  size_t ThreadCount() const;
  // Connections closed at once because a cap was reached, since Start.
  uint64_t RefusedCount() const { return refused_.load(); }
  // Untrusted connections closed to make room for a newcomer, or because
  // their grace time ran out, since Start.
  uint64_t EvictedCount() const { return evicted_.load(); }
  uint64_t ExpiredCount() const { return expired_.load(); }

  // Writes one frame to every listed connection that passes filter (all when
  // filter is empty). A connection that cannot take it is closed; the others
  // still get it. Returns how many got the frame. Safe while connections
  // come and go; no server lock is held while writing.
  size_t Broadcast(std::string_view bytes,
                   const std::function<bool(const TServerConnection&)>& filter = {});
  // UTF-8 text, converted once to the connections' code page.
  size_t BroadcastText(std::string_view text,
                       const std::function<bool(const TServerConnection&)>& filter = {});

 private:
  struct TSlot {
    std::thread thread;
    std::thread::id threadId;  // kept after the thread is moved out to be joined
    TConnectionPtr connection;
    bool listed = false;  // accepted by OnConnect and not yet ended
    bool closing = false;  // closed by the server to make room or for its grace; not yet ended
    bool ended = false;  // its thread is done and waits to be joined: holds no place any more
    std::chrono::steady_clock::time_point acceptedAt{};
  };

  void AcceptLoop();
  // Whether one more connection from address stays under the caps; counts
  // it when it does. Under lock_.
  bool AdmitLocked(const std::string& address);
  // Closes the untrusted connection that has waited longest among those of
  // the address holding the most connections; false when every one is
  // trusted. Under lock_.
  bool EvictOneLocked();
  // Closes untrusted connections older than the grace time. Under lock_.
  void ExpireUntrustedLocked(std::chrono::milliseconds grace);
  void Refused(const std::string& address);
  void Serve(TConnectionPtr connection);
  void ReapLoop();
  void SetListed(uint64_t id, bool listed);
  bool IsOwnThread() const;

  IFramedServerHandler& handler_;
  const TFramedServerOptions options_;

  std::mutex startStopLock_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> port_{0};
  std::unique_ptr<TTcpListener> listener_;
  std::thread acceptThread_;
  std::thread reapThread_;

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::map<uint64_t, TSlot> slots_;  // ordered by id: the order connections came
  std::vector<uint64_t> finished_;   // ended threads waiting to be joined
  bool reapStop_ = false;
  bool trimWanted_ = false;               // memory was freed since the last ReturnFreedMemory
  std::map<std::string, size_t> perAddress_;  // connections being served, by peer address
  size_t serving_ = 0;
  size_t closing_ = 0;  // slots with closing set
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> expired_{0};
  std::chrono::steady_clock::time_point lastEvictionLog_{};
  uint64_t evictedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastExpiryLog_{};
  uint64_t expiredSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  uint64_t refusedSinceLog_ = 0;
  std::thread::id acceptThreadId_;
  std::thread::id reapThreadId_;
  uint64_t nextId_ = 0;
};
