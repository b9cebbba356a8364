// The web app server: the TCP server remote consoles and web front ends drive
// the server through. It decides from the access level who may connect,
// greets each client, then answers every framed THAPPCLIENT request with one
// framed THAPPSERVER reply, routing by object name to the same command
// families as the in-process road plus WEBCLIENT, which only remote clients
// have.
//
// Who counts as local: the peer address 127.0.0.1, or one of this machine's
// own interface addresses outside 127.0.0.0/8 (a console on this machine that
// connects to the LAN address). Every other address, 127.0.0.2 and the rest
// of 127.0.0.0/8 included, is remote.
//
// Login: while EnableLogin is set, a connection may run only MAIN
// PINGSERVER, REQUIRELOGIN and USERLOGIN until a USERLOGIN on it succeeds;
// an operator (USER) may then run everything but MAIN SETOPTIONS and GETLOGIN,
// which need ADMIN. This holds for every connection of this server, local
// ones included: a front end on this machine may relay anybody's requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ansiconv.h"
#include "platform/clock.h"
#include "platform/framedtcpserver.h"

class TRequestReader;
class TThreadDB;

inline constexpr const char* kWebAppWelcome =
    "<THSERVER><THOBJECT NAME=\"WELCOME\"></THOBJECT><THCOMMAND NAME=\"WELCOME\"></THCOMMAND>"
    "<VERSION NUMBER=\"3.0\" ID=\"RERAV\" SECURITY=\"ON\"></VERSION></THSERVER>";

// A handler of a remote request raised.
inline constexpr long long kWebErrCommand = -3002;
// The request needs a login (or an administrator's login) this connection
// has not made.
inline constexpr long long kWebErrLoginRequired = -3003;
inline constexpr std::string_view kWebMsgLoginRequired = "WARNING: Login required";

// Requests are XML commands of a few kilobytes; the largest (a long list of
// zones or bells) stays far below this. A length beyond it is garbage or
// hostile and closes that connection only. Reading one request holds several
// times its size (its bytes, its text, its parsed elements), on each of the
// connections that send one at once: a small server keeps that small.
inline constexpr std::size_t kMaxWebRequestBytes = std::size_t{512} << 10;
// Requests at least this large take turns, this many at a time, from their
// text to their answer: a flood of them from many connections then holds
// the memory of a few, while the usual small ones never wait.
inline constexpr std::size_t kLargeWebRequestBytes = std::size_t{64} << 10;
inline constexpr std::ptrdiff_t kConcurrentLargeWebRequests = 2;

// Name lookups for access level 2.
class IHostNameResolver {
 public:
  virtual ~IHostNameResolver() = default;
  // The name of a dotted IPv4 address; "" when it has none or the answer does
  // not come within timeout.
  virtual std::string NameOf(const std::string& address, std::chrono::milliseconds timeout) = 0;
  // Every IPv4 address of name, dotted; empty when none come within timeout.
  virtual std::vector<std::string> AddressesOf(const std::string& name, std::chrono::milliseconds timeout) = 0;
};

// The system's resolver. A lookup that outlives its time goes on on a thread
// the resolver owns; destroying the resolver joins those threads.
std::shared_ptr<IHostNameResolver> CreateSystemHostNameResolver();

struct TWebAppServerOptions {
  std::string bindAddress;       // "" or "0.0.0.0": every interface
  std::optional<uint16_t> port;  // nullopt: the WebAppServerPort setting; 0 takes a free port
  std::shared_ptr<IHostNameResolver> resolver;  // nullptr: the system's
  // Bound of each of the two lookups of the level 2 check.
  std::chrono::milliseconds lookupTimeout{3000};
  std::size_t maxRequestBytes = kMaxWebRequestBytes;
  // A request that has begun and gets no byte for this long ends its
  // connection.
  std::chrono::milliseconds frameStallTimeout = kDefaultFrameStallTimeout;
  std::string codepage = kDefaultCodepage;
};

// Repeated wrong passwords from one address: the first kLoginFreeFailures
// are answered at once; after that each failure pauses that address's logins
// for twice as long as the one before, from 1 s up to kLoginMaxPause. A
// login asked for during a pause is answered NONE without a check. A right
// password clears the count.
inline constexpr int kLoginFreeFailures = 3;
inline constexpr std::chrono::seconds kLoginMaxPause{30};

class TLoginThrottle {
 public:
  // True while logins from address are paused. *firstOfPause, when given,
  // tells whether this is the first attempt the current pause turned away
  // (the one worth a log line).
  // now: monotonic, so a wall clock set back does not lengthen a pause.
  bool Paused(const std::string& address, TClock::mono_point now, bool* firstOfPause = nullptr);
  void Failed(const std::string& address, TClock::mono_point now);
  void Succeeded(const std::string& address);

 private:
  struct TEntry {
    int failures = 0;
    TClock::mono_point pausedUntil{};
    bool pauseReported = false;
  };
  std::mutex lock_;
  std::map<std::string, TEntry> entries_;
};

class TBellWebAppServer : private IFramedServerHandler {
 public:
  explicit TBellWebAppServer(TWebAppServerOptions options = {});
  ~TBellWebAppServer() override;  // Stop()
  TBellWebAppServer(const TBellWebAppServer&) = delete;
  TBellWebAppServer& operator=(const TBellWebAppServer&) = delete;

  // Empties the notification-list cache and starts listening. Throws
  // ESocketError when the port cannot be bound.
  void InitServer();
  // Closes the listener and every connection and joins their threads. From
  // one of this server's own connection threads it throws std::logic_error.
  void Stop();
  // Stop, after the requests being answered now have had their replies
  // written (waiting at most wait): how a client's own request switches the
  // service off and still gets its answer.
  void StopAfterReplies(std::chrono::milliseconds wait);
  bool IsRunning() const;
  uint16_t Port() const;
  // True on one of this server's connection threads (its handlers run there).
  bool OnOwnThread() const;

  // Connections closed at once because a connection cap was reached.
  uint64_t RefusedConnections() const;
  // Connections that had not logged in, closed to make room for a newcomer
  // or because their grace time ran out.
  uint64_t EvictedConnections() const;
  // Connections being served now.
  std::size_t ConnectionCount() const;

  // The peer addresses of the Clients list, in the order they were added.
  std::vector<std::string> ClientAddresses() const;

  // Routes one request by object name: the in-process families
  // (FindCommandFamily) and WEBCLIENT. An object without a family leaves
  // reply as it was. A handler's exception reaches the caller.
  static void ProcessWebAppCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

 private:
  struct WebClientRec;

  bool OnConnect(const TConnectionPtr& connection) override;
  void OnFrame(const TConnectionPtr& connection, std::string& frame) override;
  void OnDisconnect(const TConnectionPtr& connection) override;
  void OnException(const TConnectionPtr& connection, const std::exception& error) override;
  void OnListenException(const ESocketError& error) override;

  std::string Answer(WebClientRec& rec, const TRequestReader& request);
  std::string RouteCatching(const TRequestReader& request, TThreadDB& db, bool notificationList);
  std::string NotificationList(const TRequestReader& request, TThreadDB& db);

  const TWebAppServerOptions options_;
  std::shared_ptr<IHostNameResolver> resolver_;

  mutable std::mutex clientsLock_;
  std::vector<std::shared_ptr<WebClientRec>> clients_;

  // The notification list for remote displays, shared by every connection;
  // the lock also keeps two refreshes from running at once.
  std::mutex notifLock_;
  TClock::time_point lastnotifpulled_{};
  std::string lastnotifresponse_;

  TLoginThrottle loginThrottle_;

  // Requests being answered, for StopAfterReplies.
  std::mutex busyLock_;
  std::condition_variable busyDone_;
  int busy_ = 0;

  std::counting_semaphore<kConcurrentLargeWebRequests> largeTurns_{kConcurrentLargeWebRequests};

  // Last member: its threads stop before the members above go.
  std::unique_ptr<TFramedTcpServer> server_;
};

// FrameTimeoutSecs as a time-out; nullopt (none) for 0 or less.
TTimeout FrameTimeoutSetting();

// The access level rule (THWebSecurityLevel) for a client at address: 0
// admits local clients only, 2 local ones and the listed host, any other
// level everyone. A refusal is logged naming who ("web client", "paging
// station").
bool AdmittedByAccessLevel(const std::string& address, IHostNameResolver& resolver,
                           std::chrono::milliseconds lookupTimeout, const std::string& who);

// ---------------------------------------------------------------------------
// The one web app server of the process

// The running server; nullptr when none.
std::shared_ptr<TBellWebAppServer> gWebAppServer();
// How StartWebAppServer makes the server (tests bind 127.0.0.1).
void SetWebAppServerDefaults(TWebAppServerOptions options);
TWebAppServerOptions WebAppServerDefaults();
// Makes a server with the defaults on the WebAppServerPort setting (unless
// the defaults fix a port), starts it and makes it gWebAppServer, after
// stopping one that runs. Throws ESocketError when it cannot listen; then
// no server runs.
void StartWebAppServer();
// Stops the running server and joins every connection thread. Called on one
// of that server's own connection threads (a remote SETOPTIONS), it returns
// at once and a helper thread stops the server once the current replies are
// written; gWebAppServer is empty either way when it returns.
void StopWebAppServer();
// StopWebAppServer, then waits for every helper it started (host shutdown).
void ShutdownWebAppServer();
