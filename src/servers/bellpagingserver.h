// The server paging stations (desk microphones and paging client programs)
// keep their connection to. Each station is admitted by the same access level
// rule as remote consoles, greeted with the audio type it must stream, and
// then sends framed THAPPCLIENT requests of the objects PAGING and
// NOTIFICATION, each answered by one framed THAPPSERVER reply. The server
// pushes the state of emergency notifications to every listed station. Page
// audio itself goes by UDP to the paging audio relay.
//
// Threads: one per connection (the framed server's), and one that writes the
// pushes. A push is queued and written by that thread in the order it came,
// so whoever announces an alarm returns at once; a station that stops reading
// holds a push only for kPagingPushWriteBound. A stop lets the pushes queued
// before it go out at their own pace, for kPagingStopDrainBound at most, and
// says how many did not. Every frame, and an icon header
// with its file, goes out whole under the connection's write lock, so replies
// and pushes never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ansiconv.h"
#include "platform/clock.h"
#include "platform/framedtcpserver.h"

class IHostNameResolver;
class TRequestReader;
class TThreadDB;

// Requests of paging stations are short commands; SENDPAGE with every zone
// of a large site stays far below this.
inline constexpr std::size_t kMaxPagingRequestBytes = std::size_t{256} << 10;
// Icons are small pictures for a button.
inline constexpr std::size_t kMaxPagingIconBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxPagingConnections = 256;
inline constexpr std::size_t kMaxPagingConnectionsPerAddress = 8;
// Pushes waiting for the sending thread; more are dropped (and said once).
inline constexpr std::size_t kMaxQueuedPagingPushes = 256;
// How long a push may wait for one station: for its connection's other
// writer and for the station to take the bytes. A station that does not take
// it in time is disconnected (it learns the state again when it comes back),
// so it holds the pushes to the others once, and only this long.
inline constexpr std::chrono::milliseconds kPagingPushWriteBound{2000};
// How long a stop waits for the pushes queued before it: room for a station
// or two that stopped reading to be let go at the bound above.
inline constexpr std::chrono::milliseconds kPagingStopDrainBound{5000};

// A station's NOTIFICATION request while notifications are switched off for
// stations.
inline constexpr long long kPagingErrNotificationsOff = -2653;
inline constexpr std::string_view kPagingMsgNotificationsOff =
    "WARNING: Notifications are not enabled on paging stations";

// The welcome, with the audio type the station must stream.
std::string PagingWelcome(const std::string& audiotype);
// The audio type of the welcome, from the PC client and Barix settings.
std::string PagingAudioType();

struct TPagingServerOptions {
  std::string bindAddress;       // "" or "0.0.0.0": every interface
  std::optional<uint16_t> port;  // nullopt: the PagingStationListenPort setting; 0 takes a free port
  std::shared_ptr<IHostNameResolver> resolver;  // nullptr: the system's
  std::chrono::milliseconds lookupTimeout{3000};
  std::string codepage = kDefaultCodepage;
  std::chrono::milliseconds pushWriteBound = kPagingPushWriteBound;
  std::chrono::milliseconds stopDrainBound = kPagingStopDrainBound;
};

class TBellPagingServer : private IFramedServerHandler {
 public:
  explicit TBellPagingServer(TPagingServerOptions options = {});
  ~TBellPagingServer() override;  // Stop()
  TBellPagingServer(const TBellPagingServer&) = delete;
  TBellPagingServer& operator=(const TBellPagingServer&) = delete;

  // Starts listening. Throws ESocketError when the port cannot be bound.
  void InitServer();
  // Takes no more pushes, waits for those queued to be written (within
  // options.stopDrainBound; each station still within pushWriteBound), then
  // closes the listener and every connection and joins their threads. What
  // was not sent is said in the log once, with its count. Not from one of
  // the server's own connection threads.
  void Stop();
  bool IsRunning() const;
  uint16_t Port() const;
  // Connections being served now.
  std::size_t ConnectionCount() const;

  // The peer addresses of the listed stations, in the order they came.
  std::vector<std::string> ClientAddresses() const;

  // Queues one frame for every listed station and returns; one that cannot
  // take it is disconnected.
  void SendCommandToAllClients(const std::string& xmlstr);
  void EnableEmergencyNotification();
  void DisableEmergencyNotification();
  // The notification named pname was activated (stopped): posts the window
  // event and tells every listed station but the one that asked (sender
  // null: every station).
  void SendAlertActivation(const std::string& pname, const TServerConnection* sender);
  void SendStopAlert(const TServerConnection* sender);

 private:
  struct PagingClientRec;

  bool OnConnect(const TConnectionPtr& connection) override;
  void OnFrame(const TConnectionPtr& connection, std::string& frame) override;
  void OnDisconnect(const TConnectionPtr& connection) override;
  void OnException(const TConnectionPtr& connection, const std::exception& error) override;
  void OnListenException(const ESocketError& error) override;

  std::string ProcessXMLCommand(const TRequestReader& request, PagingClientRec& rec,
                                const TConnectionPtr& connection);
  void SendIcon(const TConnectionPtr& connection, const std::string& name);
  // Queues xmlstr for every station listed now but sender.
  void PushExcept(const std::string& xmlstr, const TServerConnection* sender);
  void SendPushes();
  // False when the stop cut it short before every station had it.
  bool WritePush(const std::string& xmlstr, const std::vector<TConnectionPtr>& targets);
  bool PushesAbandoned();

  struct TPush {
    std::string xmlstr;
    std::vector<TConnectionPtr> targets;
  };
  // running: pushes are queued; draining: a stop waits for those queued;
  // abandoned: the stop's wait is over, what is left is not sent.
  enum class TPushState { stopped, running, draining, abandoned };
  std::mutex startStopLock_;  // serialises InitServer and Stop
  std::mutex pushLock_;       // guards what follows up to pushSender_
  std::condition_variable pushWake_;
  std::condition_variable pushesDone_;
  std::deque<TPush> pushes_;
  bool pushesFullSaid_ = false;
  TPushState pushState_ = TPushState::stopped;
  bool senderDone_ = false;  // the sending thread has ended
  // Pushes the stop kept from some station: cut short, or refused while
  // it drained.
  std::size_t pushesUnsent_ = 0;
  std::thread pushSender_;

  const TPagingServerOptions options_;
  std::shared_ptr<IHostNameResolver> resolver_;

  mutable std::mutex clientsLock_;
  std::vector<std::shared_ptr<PagingClientRec>> clients_;

  // Last member: its threads stop before the members above go.
  std::unique_ptr<TFramedTcpServer> server_;
};

// The running paging client server, or null. A reader keeps it alive while
// it uses it.
std::shared_ptr<TBellPagingServer> gpagingserver();
void SetPagingServer(std::shared_ptr<TBellPagingServer> server);
