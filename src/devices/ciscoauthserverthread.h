// TCiscoAuthServerThread: the HTTP answerer that Cisco IP phones ask whether
// a push request's credentials are good ("http://host:port/ciscoauth" in the
// phones' configuration). A phone sends the credentials of the push it got
// (UserID and Password, in the query or a form body); the answer is
// AUTHORIZED when they are the ones stored for the phone at the asking
// address, UN-AUTHORIZED otherwise. The AuthenticationAnswerAll setting makes
// it answer AUTHORIZED to everyone, for sites whose phones cannot send their
// address's credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

class TThreadDB;

namespace httplib {
class Server;
}

inline constexpr const char* kCiscoAuthorized = "AUTHORIZED";
inline constexpr const char* kCiscoUnauthorized = "UN-AUTHORIZED";

// True when a phone of table ciscophone has this user and password and its
// address (or host name) is peerAddress.
bool CiscoPhoneCredentialsMatch(TThreadDB& db, const std::string& peerAddress, const std::string& userid,
                                const std::string& password);

// What the answerer takes from the network. A phone's question is one short
// request sent at once; whatever exceeds these is closed, so slow, silent or
// huge requests cannot hold the answerer's threads or memory.
struct TCiscoAuthLimits {
  std::size_t maxHeadBytes = 16 * 1024;  // request line and headers
  std::size_t maxHeaders = 64;
  std::chrono::milliseconds requestTime{5000};  // from the connect to the request's last byte
  std::size_t threads = 16;                     // connections answered at once
  std::size_t queued = 16;                      // connections waiting for a thread; more are closed
  std::size_t perAddress = 4;                   // connections from one address at once; more are closed
};

class TCiscoAuthServerThread {
 public:
  // Listens on bindAddress:port (port 0: a free one) and answers on threads
  // of its own. nullptr, with the reason in error, when it cannot listen.
  static std::shared_ptr<TCiscoAuthServerThread> CreateIt(int port, const std::string& bindAddress, std::string& error,
                                                          const TCiscoAuthLimits& limits = {});
  ~TCiscoAuthServerThread();  // Stop()
  TCiscoAuthServerThread(const TCiscoAuthServerThread&) = delete;
  TCiscoAuthServerThread& operator=(const TCiscoAuthServerThread&) = delete;

  // Stops listening and joins the server; the port is free when it returns.
  void Stop();
  int Port() const { return lport; }
  bool finished() const { return lfinished.load(); }

 private:
  TCiscoAuthServerThread() = default;

  int lport = 0;
  std::atomic<bool> lfinished{false};
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<httplib::Server> lauthserver;
  std::thread thread_;
};

// Where the answerer listens: every address unless set otherwise (tests keep
// it on the loopback).
std::string CiscoAuthBindAddress();
void SetCiscoAuthBindAddress(const std::string& address);

// The running answerer (CiscoAuthServer), nullptr when none.
std::shared_ptr<TCiscoAuthServerThread> CiscoAuthServer();
// Stops the running answerer, waits until its port is free, then starts one
// on port. False, with the reason logged and in error, when it cannot listen;
// no answerer runs then.
bool StartCiscoAuthServer(int port, std::string& error);
// Stops the running answerer and waits for it; nothing when none runs.
void StopCiscoAuthServer();
