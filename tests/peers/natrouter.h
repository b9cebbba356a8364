// A masquerading NAT router as sites have them, built from network
// namespaces: an outside network (the SIP server's side), a router, and a
// private inside network with one host. The router hides the inside behind
// its outside address with random source ports, and forgets a UDP mapping
// that stays idle for the time-out given, as home and office routers do
// after a minute (here after seconds, so tests stay short).
//
// Neither network is the test process's own. Code enters one for a scope
// (TNatRouter::TEnter): the sockets it opens there, the threads it starts
// and the programs it spawns stay in that network for their whole life,
// and the thread that entered goes back when the scope ends. Spawned peers
// die with the thread that spawned them, so a test enters on its own
// thread rather than on one that ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

class TNatRouter {
 public:
  // The outside host (the SIP server, phones that need no NAT) and the
  // router's outside address, which the inside host's traffic comes from.
  static constexpr const char* kOutsideHost = "10.56.0.1";
  static constexpr const char* kRouterOutside = "10.56.0.2";
  // The one host of the private network.
  static constexpr const char* kInsideHost = "10.56.1.2";

  // A router, or nullptr with whyNot set when this machine cannot build one
  // (no nft or ip, no right to make namespaces or to change their network).
  static std::unique_ptr<TNatRouter> Build(std::chrono::seconds udpTimeout, std::string& whyNot);
  ~TNatRouter();
  TNatRouter(const TNatRouter&) = delete;
  TNatRouter& operator=(const TNatRouter&) = delete;

  // Moves the calling thread into the inside or the outside network until
  // the end of the scope.
  class TEnter {
   public:
    TEnter(const TNatRouter& router, bool inside);
    ~TEnter();
    TEnter(const TEnter&) = delete;
    TEnter& operator=(const TEnter&) = delete;

   private:
    int home_ = -1;
  };
  // The router's mapping table, for a failure message.
  std::string Mappings() const;

 private:
  TNatRouter() = default;
  std::string Setup(std::chrono::seconds udpTimeout);
  // Each network is held open by a child that only waits.
  pid_t outside_ = -1, router_ = -1, inside_ = -1;
};
