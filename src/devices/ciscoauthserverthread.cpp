#include "devices/ciscoauthserverthread.h"

#include <httplib.h>

#include <chrono>
#include <mutex>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/netsocket.h"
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

std::string Cut(const std::string& text) { return text.substr(0, kLogTextLength); }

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
                                                                         std::string& error) {
  std::shared_ptr<TCiscoAuthServerThread> t(new TCiscoAuthServerThread());
  t->lauthserver = std::make_unique<httplib::Server>();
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
