#include "servers/bellwebappserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/asciicase.h"
#include "core/combinedcmdthread.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "notifications/notificationfunctions.h"
#include "servers/webclientfunctions.h"
#include "core/xmlenvelope.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"
#include "platform/processlimits.h"

namespace {

const std::string kLogPrefix = "BellWebServer: ";

// A thread that is joined later, by whoever next finds it has ended.
struct TEndingThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

// Takes the threads that have ended out of the list, for the caller to join
// once it has let go of the list's lock.
std::vector<std::thread> TakeEnded(std::vector<TEndingThread>& list) {
  std::vector<std::thread> out;
  for (auto it = list.begin(); it != list.end();) {
    if (it->ended->load()) {
      out.push_back(std::move(it->thread));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The system's resolver

class TSystemHostNameResolver : public IHostNameResolver {
 public:
  ~TSystemHostNameResolver() override {
    std::vector<TEndingThread> jobs;
    {
      std::lock_guard<std::mutex> g(lock_);
      jobs.swap(jobs_);
    }
    for (TEndingThread& j : jobs) j.thread.join();
  }

  std::string NameOf(const std::string& address, std::chrono::milliseconds timeout) override {
    return RunBounded<std::string>([address] { return GetHostNameFromIP(address); }, timeout).value_or("");
  }

  std::vector<std::string> AddressesOf(const std::string& name, std::chrono::milliseconds timeout) override {
    auto lookup = [name] {
      std::vector<std::string> out;
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
      for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (ai->ai_family == AF_INET && inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.push_back(text);
      }
      freeaddrinfo(list);
      return out;
    };
    return RunBounded<std::vector<std::string>>(lookup, timeout).value_or(std::vector<std::string>{});
  }

 private:
  // The system lookups cannot be cancelled: one that takes too long is left
  // to finish on its thread, which is joined later, not waited for now.
  template <class T>
  std::optional<T> RunBounded(std::function<T()> work, std::chrono::milliseconds timeout) {
    struct TBox {
      std::mutex lock;
      std::condition_variable done;
      std::optional<T> value;
    };
    auto box = std::make_shared<TBox>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([box, ended, work = std::move(work)] {
      T value = work();
      {
        std::lock_guard<std::mutex> g(box->lock);
        box->value = std::move(value);
      }
      box->done.notify_all();
      ended->store(true);
    });
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> g(lock_);
      finished = TakeEnded(jobs_);
      jobs_.push_back({std::move(t), ended});
    }
    for (std::thread& f : finished) f.join();
    std::unique_lock<std::mutex> g(box->lock);
    box->done.wait_for(g, timeout, [&] { return box->value.has_value(); });
    return box->value;
  }

  std::mutex lock_;
  std::vector<TEndingThread> jobs_;
};

// The server whose connection this thread serves, for OnOwnThread.
thread_local const TBellWebAppServer* tServingServer = nullptr;

bool IsErrorStatus(std::string_view reply) { return reply.starts_with("<STATUS OSTATUS=\"E\""); }

// Addresses that have not failed for this long are forgotten once the list
// grows, so a scan from many addresses cannot grow it without end.
constexpr std::chrono::minutes kLoginFailureMemory{10};
constexpr std::size_t kLoginEntriesBeforePruning = 1024;

// Whether the login state of a connection lets it run the request.
bool LoginAllows(TUserAccess access, std::string_view object, std::string_view command) {
  if (!gSettings.EnableLogin()) return true;
  if (object == "MAIN" && (command == "PINGSERVER" || command == "REQUIRELOGIN" || command == "USERLOGIN"))
    return true;
  if (access == TUserAccess::None) return false;
  if (object == "MAIN" && (command == "SETOPTIONS" || command == "GETLOGIN")) return access == TUserAccess::Admin;
  return true;
}

bool IsLocalAddress(const std::string& address) {
  if (address == "127.0.0.1") return true;
  if (net::IsLoopbackAddress(address)) return false;
  try {
    for (const net::TLocalInterface& i : net::LocalIPv4Interfaces())
      if (i.address == address) return true;
  } catch (const ESocketError& e) {
    WriteLog(kLogPrefix + "Cannot read this machine's addresses: " + e.what());
  }
  return false;
}

}  // namespace

bool TLoginThrottle::Paused(const std::string& address, TClock::mono_point now, bool* firstOfPause) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(address);
  const bool paused = it != entries_.end() && now < it->second.pausedUntil;
  if (firstOfPause) *firstOfPause = paused && !it->second.pauseReported;
  if (paused) it->second.pauseReported = true;
  return paused;
}

void TLoginThrottle::Failed(const std::string& address, TClock::mono_point now) {
  std::lock_guard<std::mutex> g(lock_);
  if (entries_.size() >= kLoginEntriesBeforePruning) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.pausedUntil + kLoginFailureMemory < now; });
  }
  TEntry& e = entries_[address];
  ++e.failures;
  if (e.failures <= kLoginFreeFailures) {
    e.pausedUntil = std::max(e.pausedUntil, now);
    return;
  }
  const int doublings = std::min(e.failures - kLoginFreeFailures - 1, 16);
  const auto pause = std::min<TClock::duration>(std::chrono::seconds(1) * (1LL << doublings), kLoginMaxPause);
  e.pausedUntil = now + pause;
  e.pauseReported = false;
}

void TLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  entries_.erase(address);
}

std::shared_ptr<IHostNameResolver> CreateSystemHostNameResolver() {
  return std::make_shared<TSystemHostNameResolver>();
}

// ---------------------------------------------------------------------------
// The server

// One accepted connection. Only its own connection thread touches it after
// OnConnect, except the address, which the Clients list reads.
struct TBellWebAppServer::WebClientRec {
  std::string peerAddress;
  TClock::time_point connectTime;
  std::weak_ptr<TServerConnection> context;
  int state = 4;  // 4: welcome not sent yet, 3: reading requests
  // Opened by the first request that reaches a handler, not at connect: a
  // connection that never asks anything holds no database descriptor.
  std::unique_ptr<TThreadDB> threaddb;
  TUserAccess access = TUserAccess::None;

  TThreadDB& Db() {
    if (!threaddb) threaddb = std::make_unique<TThreadDB>();
    return *threaddb;
  }
  // The login settings the access was granted under (LoginSettingsStamp).
  std::string loginStamp;
};

TBellWebAppServer::TBellWebAppServer(TWebAppServerOptions options)
    : options_(std::move(options)),
      resolver_(options_.resolver ? options_.resolver : CreateSystemHostNameResolver()) {}

TBellWebAppServer::~TBellWebAppServer() {
  try {
    Stop();
  } catch (const std::exception& e) {
    WriteLog(kLogPrefix + "Error stopping: " + e.what());
  }
}

void TBellWebAppServer::InitServer() {
  {
    std::lock_guard<std::mutex> g(notifLock_);
    lastnotifresponse_.clear();
    lastnotifpulled_ = {};
  }
  if (!server_) {
    TFramedServerOptions o;
    o.bindAddress = options_.bindAddress;
    o.port = options_.port ? *options_.port : static_cast<uint16_t>(gSettings.WebAppServerPort());
    o.connection.maxFrameBytes = options_.maxRequestBytes;
    o.connection.frameStallTimeout = options_.frameStallTimeout;
    o.connection.frameTimeout = FrameTimeoutSetting();
    // A cap of 0 or less in the settings means none. Remote consoles get a
    // quarter of the descriptors; the PC clients, who are many, half. A
    // console holds a database connection of its own beside its socket.
    o.maxConnections = CapFromDescriptors(static_cast<std::size_t>(std::max(0, gSettings.WebAppMaxConnections())),
                                          0.25, kDescriptorsPerDatabaseClient);
    o.maxConnectionsPerAddress = static_cast<std::size_t>(std::max(0, gSettings.WebAppMaxConnectionsPerAddress()));
    o.connection.codepage = options_.codepage;
    o.connection.logPrefix = kLogPrefix;
    // With login on, a connection that does not log in in time is not a
    // console at work.
    o.untrustedGrace = []() -> TTimeout {
      const int secs = gSettings.WebAppLoginGraceSecs();
      if (!gSettings.EnableLogin() || secs <= 0) return std::nullopt;
      return std::chrono::milliseconds(std::chrono::seconds(secs));
    };
    IFramedServerHandler& handler = *this;
    server_ = std::make_unique<TFramedTcpServer>(handler, o);
  }
  server_->Start();
}

void TBellWebAppServer::Stop() {
  if (OnOwnThread()) throw std::logic_error("TBellWebAppServer::Stop called on one of its own connections");
  if (server_) server_->Stop();
  std::lock_guard<std::mutex> g(clientsLock_);
  clients_.clear();
}

void TBellWebAppServer::StopAfterReplies(std::chrono::milliseconds wait) {
  {
    std::unique_lock<std::mutex> g(busyLock_);
    busyDone_.wait_for(g, wait, [this] { return busy_ == 0; });
  }
  Stop();
}

bool TBellWebAppServer::IsRunning() const { return server_ && server_->IsRunning(); }

uint16_t TBellWebAppServer::Port() const { return server_ ? server_->Port() : 0; }

uint64_t TBellWebAppServer::RefusedConnections() const { return server_ ? server_->RefusedCount() : 0; }

uint64_t TBellWebAppServer::EvictedConnections() const { return server_ ? server_->EvictedCount() : 0; }

std::size_t TBellWebAppServer::ConnectionCount() const { return server_ ? server_->ConnectionCount() : 0; }

bool TBellWebAppServer::OnOwnThread() const { return tServingServer == this; }

std::vector<std::string> TBellWebAppServer::ClientAddresses() const {
  std::lock_guard<std::mutex> g(clientsLock_);
  std::vector<std::string> out;
  for (const auto& rec : clients_) out.push_back(rec->peerAddress);
  return out;
}

void TBellWebAppServer::ProcessWebAppCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  const std::string object = request.ObjectName();
  if (object == "WEBCLIENT") {
    ProcessWebClientCommand(request, reply, db);
    return;
  }
  // Remote clients are held to what a remote client may name (icons).
  const TRemoteNotificationRequest remote;
  if (TCommandFamilyRouter router = FindCommandFamily(object)) router(request, reply, db);
}

namespace {

bool IsListedHost(const std::string& address, const std::string& listed, IHostNameResolver& resolver,
                  std::chrono::milliseconds lookupTimeout) {
  if (listed.empty()) return false;
  if (address == listed) return true;
  // A listed address is compared as an address only: a reverse record can
  // carry any text, an address among others.
  if (net::IsIPv4Literal(listed)) return false;
  std::string name = resolver.NameOf(address, lookupTimeout);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || !EqualsNoCase(name, listed)) return false;
  // Whoever runs the reverse zone of the client's address chooses its name;
  // only the name's own forward record confirms it.
  const std::vector<std::string> addresses = resolver.AddressesOf(name, lookupTimeout);
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace

TTimeout FrameTimeoutSetting() {
  const int secs = gSettings.FrameTimeoutSecs();
  if (secs <= 0) return std::nullopt;
  return std::chrono::milliseconds(std::chrono::seconds(secs));
}

bool AdmittedByAccessLevel(const std::string& address, IHostNameResolver& resolver,
                           std::chrono::milliseconds lookupTimeout, const std::string& who) {
  const int level = gSettings.THWebSecurityLevel();
  if (level == 0 && !IsLocalAddress(address)) {
    std::string sentence = who;
    if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    WriteLog("Unauthorized " + who + ".  " + sentence + " is not on local machine. Client is at " + address +
             ". Disconnecting client");
    return false;
  }
  if (level == 2 && !IsLocalAddress(address) &&
      !IsListedHost(address, gSettings.THWebSecurityServerList(), resolver, lookupTimeout)) {
    WriteLog("Unauthorized " + who + ". Client is at " + address + ". Disconnecting client");
    return false;
  }
  return true;
}

bool TBellWebAppServer::OnConnect(const TConnectionPtr& connection) {
  const std::string address = connection->PeerAddress();
  if (!AdmittedByAccessLevel(address, *resolver_, options_.lookupTimeout, "web client")) return false;

  tServingServer = this;
  auto rec = std::make_shared<WebClientRec>();
  rec->peerAddress = address;
  rec->connectTime = GetClock()->Now();
  rec->context = connection;
  connection->SetData(rec);
  {
    // A client that comes again from the same address replaces its old entry;
    // the old connection keeps working until it ends.
    std::lock_guard<std::mutex> g(clientsLock_);
    auto same = std::find_if(clients_.begin(), clients_.end(),
                             [&](const std::shared_ptr<WebClientRec>& r) { return r->peerAddress == address; });
    if (same != clients_.end()) clients_.erase(same);
    clients_.push_back(rec);
  }
  // The welcome is always the first frame of a connection.
  connection->WriteText(kWebAppWelcome);
  rec->state = 3;
  return true;
}

void TBellWebAppServer::OnFrame(const TConnectionPtr& connection, std::string& frame) {
  const auto rec = connection->DataAs<WebClientRec>();
  if (!rec || rec->state != 3) return;
  {
    std::lock_guard<std::mutex> g(busyLock_);
    ++busy_;
  }
  struct TBusy {
    TBellWebAppServer& self;
    ~TBusy() {
      {
        std::lock_guard<std::mutex> g(self.busyLock_);
        --self.busy_;
      }
      self.busyDone_.notify_all();
    }
  } busy{*this};

  std::string wrapped;
  {
    // Held until the request and its parsed elements are gone; the reply is
    // written after, so a peer slow to read it keeps no one else waiting.
    struct TLargeTurn {
      std::counting_semaphore<kConcurrentLargeWebRequests>* turns = nullptr;
      ~TLargeTurn() {
        if (turns) turns->release();
      }
    } turn;
    if (frame.size() >= kLargeWebRequestBytes) {
      largeTurns_.acquire();
      turn.turns = &largeTurns_;
    }
    const std::string text = AnsiToUtf8(frame, connection->Codepage());
    // The request is read from its text alone: a large frame's bytes go
    // back now, not after the answer.
    if (frame.capacity() > kKeptReadBufferBytes) std::string().swap(frame);
    // Another root is not for this server and is passed over; text that is
    // not XML at all leaves the stream in doubt, and the connection ends.
    const std::optional<TRequestReader> request = ReadRequestOrPassOver(text);
    if (!request) return;
    const std::string reply = Answer(*rec, *request);
    wrapped = WrapReply(request->ObjectName(), request->CommandName(), reply);
  }
  // With login on only a login earns the connection its place; without,
  // a well-formed request does.
  connection->SetTrusted(!gSettings.EnableLogin() || rec->access != TUserAccess::None);
  connection->WriteText(wrapped);
}

std::string TBellWebAppServer::Answer(WebClientRec& rec, const TRequestReader& request) {
  const std::string object = request.ObjectName();
  const std::string command = request.CommandName();
  const bool isLogin = object == "MAIN" && command == "USERLOGIN";
  // Taken before a login's check, so settings that change during the check
  // end what it grants. Only a login and a connection logged in need it.
  const std::string loginStamp =
      isLogin || rec.access != TUserAccess::None ? LoginSettingsStamp() : std::string();
  // A login made under other login settings (login switched on since, a
  // password changed) no longer counts.
  if (rec.access != TUserAccess::None && rec.loginStamp != loginStamp) rec.access = TUserAccess::None;
  bool paused = false;
  bool firstOfPause = false;
  std::string reply;
  if (!LoginAllows(rec.access, object, command)) {
    WriteLog(kLogPrefix + "Login required for " + CutForLog(object) + " " + CutForLog(command) + " from " +
             rec.peerAddress);
    reply = StatusError(kWebErrLoginRequired, kWebMsgLoginRequired);
  } else if (isLogin && (paused = loginThrottle_.Paused(rec.peerAddress, GetClock()->MonoNow(), &firstOfPause))) {
    // One line per pause: an attacker looping through a pause must not fill the log.
    if (firstOfPause)
      WriteLog(kLogPrefix + "Login from " + rec.peerAddress + " refused: too many wrong passwords, paused");
    reply = StatusAnswer("USERACCESS", UserAccessText(TUserAccess::None));
  } else if (object == "NOTIFICATION" && command == "LISTNOTIFICATIONSWEB" && FindCommandFamily(object)) {
    reply = RouteCatching(request, rec.Db(), true);
  } else {
    WriteLog(kLogPrefix + "Received command from web service - " + RequestLogText(request));
    reply = RouteCatching(request, rec.Db(), false);
  }
  if (isLogin) {
    // A login replaces what the connection could do before, a failed one too.
    rec.access = TUserAccess::None;
    try {
      const TXmlMessage status(reply);
      rec.access = UserAccessFromText(status.Root().AttrByName("USERACCESS"));
    } catch (const EXmlRequestError&) {
    }
    rec.loginStamp = loginStamp;
    if (rec.access != TUserAccess::None)
      loginThrottle_.Succeeded(rec.peerAddress);
    else if (gSettings.EnableLogin() && !paused)
      loginThrottle_.Failed(rec.peerAddress, GetClock()->MonoNow());
  }
  if (reply.empty()) reply = StatusOK();
  if (request.ChildCount() < 2) {
    reply = StatusOK();
    WriteLog("Unexpected XML response from server. Node count less than 2." + RequestLogText(request));
  }
  return reply;
}

std::string TBellWebAppServer::RouteCatching(const TRequestReader& request, TThreadDB& db, bool notificationList) {
  // A handler whose database cannot be reached would read nothing and write
  // nothing, yet many answer success all the same.
  if (!db.EnsureOpen()) return StatusError(kWebErrCommand, DatabaseNotOpenMessage(db));
  try {
    if (notificationList) return NotificationList(request, db);
    std::string reply;
    ProcessWebAppCommand(request, reply, db);
    return reply;
  } catch (const std::exception& e) {
    WriteLog(kLogPrefix + "Error processing web service command - " + CutForLog(e.what()));
    return StatusError(kWebErrCommand,
                       "WARNING: Error processing command in " + gProgramName + " - " + e.what());
  }
}

std::string TBellWebAppServer::NotificationList(const TRequestReader& request, TThreadDB& db) {
  TCommandFamilyRouter router = FindCommandFamily("NOTIFICATION");
  std::string reply;
  if (!router) return reply;
  std::lock_guard<std::mutex> g(notifLock_);
  const TClock::time_point changed = std::max(NotificationChangeTime.load(), NotificationListChangeTime.load());
  if (!lastnotifresponse_.empty() && changed <= lastnotifpulled_) {
    WriteLog("WebAppServer: Returning cached notification list: " + lastnotifresponse_);
    return lastnotifresponse_;
  }
  // Stamped before the handler reads, so a change made while it reads makes
  // the next request read again.
  const TClock::time_point pulled = GetClock()->Now();
  router(request, reply, db);
  // A failed read is answered but not kept: it would stand until the next
  // notification change.
  if (!reply.empty() && !IsErrorStatus(reply)) {
    lastnotifresponse_ = reply;
    lastnotifpulled_ = pulled;
  }
  return reply;
}

void TBellWebAppServer::OnDisconnect(const TConnectionPtr& connection) {
  const auto rec = connection->DataAs<WebClientRec>();
  if (rec) {
    {
      std::lock_guard<std::mutex> g(clientsLock_);
      auto it = std::find(clients_.begin(), clients_.end(), rec);
      if (it != clients_.end()) clients_.erase(it);
    }
    // Its database connection belongs to this thread.
    rec->threaddb.reset();
  }
  connection->SetData(nullptr);
  tServingServer = nullptr;
}

void TBellWebAppServer::OnException(const TConnectionPtr&, const std::exception& error) {
  const std::string message = CutForLog(error.what());
  if (message.find("10054") == std::string::npos) WriteLog(kLogPrefix + "ERROR - Server Exception: " + message);
}

void TBellWebAppServer::OnListenException(const ESocketError& error) {
  WriteLog(kLogPrefix + "ERROR - Server Listen Exception: " + error.what());
}

// ---------------------------------------------------------------------------
// The one server of the process

namespace {

struct TWebService {
  std::mutex lock;
  std::shared_ptr<TBellWebAppServer> server;
  TWebAppServerOptions defaults;
  std::vector<TEndingThread> helpers;
  std::condition_variable helperEnded;
};

TWebService& Service() {
  static TWebService s;
  return s;
}

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

// How long a stop asked for by a client waits for the replies in flight, and
// how long a start waits for such a stop to free the port.
constexpr std::chrono::milliseconds kReplyWait{5000};

}  // namespace

std::shared_ptr<TBellWebAppServer> gWebAppServer() {
  TWebService& s = Service();
  std::lock_guard<std::mutex> g(s.lock);
  return s.server;
}

void SetWebAppServerDefaults(TWebAppServerOptions options) {
  TWebService& s = Service();
  std::lock_guard<std::mutex> g(s.lock);
  s.defaults = std::move(options);
}

TWebAppServerOptions WebAppServerDefaults() {
  TWebService& s = Service();
  std::lock_guard<std::mutex> g(s.lock);
  return s.defaults;
}

namespace {

// Stops server, or, on one of its own connection threads (which the stop
// must join), has a helper stop it once this request's reply is out.
void StopServer(TWebService& s, std::shared_ptr<TBellWebAppServer> server) {
  if (!server) return;
  if (server->OnOwnThread()) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread t([server, flag] {
      server->StopAfterReplies(kReplyWait);
      TWebService& svc = Service();
      {
        std::lock_guard<std::mutex> lk(svc.lock);
        flag->store(true);
      }
      svc.helperEnded.notify_all();
    });
    std::lock_guard<std::mutex> g(s.lock);
    s.helpers.push_back({std::move(t), flag});
    return;
  }
  // Outside the lock: the connection threads it joins may be waiting for it.
  server->Stop();
}

}  // namespace

void StopWebAppServer() {
  TWebService& s = Service();
  std::shared_ptr<TBellWebAppServer> server;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> g(s.lock);
    server.swap(s.server);
    ended = TakeEnded(s.helpers);
  }
  JoinAll(ended);
  StopServer(s, std::move(server));
}

void StartWebAppServer() {
  StopWebAppServer();
  TWebService& s = Service();
  TWebAppServerOptions options;
  {
    std::unique_lock<std::mutex> g(s.lock);
    // A stop a client asked for may still hold the port. Bounded: this very
    // thread may be one that stop is waiting for.
    s.helperEnded.wait_for(g, kReplyWait, [&] {
      return std::all_of(s.helpers.begin(), s.helpers.end(), [](const TEndingThread& h) { return h.ended->load(); });
    });
    options = s.defaults;
  }
  auto server = std::make_shared<TBellWebAppServer>(options);
  server->InitServer();
  std::shared_ptr<TBellWebAppServer> replaced;
  {
    std::lock_guard<std::mutex> g(s.lock);
    replaced.swap(s.server);
    s.server = server;
  }
  // Two starts at once: the later one wins and the other is stopped.
  StopServer(s, std::move(replaced));
}

void ShutdownWebAppServer() {
  StopWebAppServer();
  TWebService& s = Service();
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (TEndingThread& h : s.helpers) all.push_back(std::move(h.thread));
    s.helpers.clear();
  }
  JoinAll(all);
}
