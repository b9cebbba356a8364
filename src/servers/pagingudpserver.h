// The relay of live page audio: a paging station that was granted a page
// (SENDPAGE) streams its microphone by UDP to this port, and every datagram
// is passed on as it comes to the PC clients and Barix devices of the paged
// zones. Nothing is decoded or mixed; very small datagrams are gathered into
// blocks of more than 100 bytes so the players are not flooded with tiny
// packets.
//
// A page belongs to the station that opened it: audio from any other address
// is dropped, and so is audio that comes while no page is open. A page stays
// open while its blocks keep coming and closes kPageIdleEnd after the last
// one; a page whose station never starts sending closes kPageStartWait after
// it was opened. While a page is open no other page may open, so two
// stations never page at once.
//
// Threads: the receive thread (owned here, joined by Stop and ChangePort),
// the page's receiver (owned here, joined by the next OpenPage, Stop and
// ChangePort) and the callers of OpenPage / PagingNow (station connection
// threads). Anyone may send to the port, as fast as they like, so the
// receive thread runs in the ordinary class. An open page has a socket of
// its own on the same port that takes only its station's datagrams (the
// kernel sorts them out before anything is read) and a thread that relays
// them ahead of the bells: a flood of the port from elsewhere neither
// reaches that thread nor delays the page. The page state is guarded by one
// lock; sending happens outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "core/playerrecords.h"
#include "platform/clock.h"
#include "platform/realtime.h"

class TThreadDB;
class TUdpSocket;

// A page ends 21 watchdog ticks of 20 ms after its last forwarded block.
inline constexpr std::chrono::milliseconds kPageIdleEnd{420};
// How long an opened page waits for its first audio before it lapses, so a
// station that was granted a page and went quiet does not block the others.
inline constexpr std::chrono::milliseconds kPageStartWait{3000};
// Datagrams are gathered until more than this many bytes are held.
inline constexpr std::size_t kPageGatherBytes = 100;
// PC clients take RTP page audio that is not MPEG audio on this port.
inline constexpr uint16_t kPCClientRawRTPPort = 9106;
// RTP header plus the MPEG audio payload header that PC clients do not want.
inline constexpr std::size_t kRTPMpegHeaderBytes = 16;

class TPagingUDPServer {
 public:
  // bindAddress "" listens on every interface (the program); tests give
  // "127.0.0.1".
  explicit TPagingUDPServer(std::string bindAddress = "");
  ~TPagingUDPServer();  // Stop()
  TPagingUDPServer(const TPagingUDPServer&) = delete;
  TPagingUDPServer& operator=(const TPagingUDPServer&) = delete;

  // Listens on PagingStationUDPPort (0 takes a free port) and starts the
  // receive thread. Throws ESocketError when the port cannot be bound.
  void CreateIt();
  // Moves the listener to the current PagingStationUDPPort. Throws
  // ESocketError when it cannot be bound; the relay then listens nowhere
  // until the next change.
  void ChangePort();
  // Closes the listener and joins the receive thread.
  void Stop();
  uint16_t Port() const { return port_.load(); }

  // Opens a page for the station at owner to the zones given: resolves the
  // zones to their players (GetLivePlayerList) and from then on forwards
  // that station's audio. False, changing nothing, while a page is open.
  // Throws when the zones cannot be read from the database.
  bool OpenPage(const std::string& owner, const TStringArray& zones, TThreadDB& db);
  // A page is open (granted and not yet lapsed).
  bool PagingNow();

  // The PC players and Barix devices of zones: see the algorithm in the
  // source. Throws when the database cannot be read.
  static TLivePlayerList GetLivePlayerList(const TStringArray& zones, TThreadDB& db);
  // The destinations of the open (or last) page.
  TLivePlayerList PlayerList() const;
  // Blocks forwarded since the relay started.
  uint64_t BlocksForwarded() const { return blocks_.load(); }
  // Datagrams taken in since the relay started, forwarded or dropped.
  uint64_t DatagramsReceived() const { return datagrams_.load(); }

 private:
  void Listen();
  void StopListening();
  void ReceiveLoop(std::shared_ptr<TUdpSocket> socket);
  // The open page's own socket and its thread; under startStopLock_.
  void StartPageReceiver(const std::string& owner);
  void EndPageReceiver();
  // OpenPage's part that takes the page's lock: the page's state.
  bool OpenPageState(const std::string& owner, const TStringArray& zones, TThreadDB& db);
  void PageLoop(std::shared_ptr<TUdpSocket> page, std::shared_ptr<TUdpSocket> out);
  void Received(TUdpSocket& socket, const std::string& from, const std::string& data);
  // Under pageLock_: closes a page whose time ran out.
  bool OpenLocked(TClock::mono_point now);
  // Under pageLock_: the zones of the page an alert has taken since stop
  // hearing it (one log line each).
  void TakeAlertZonesLocked();

  const std::string bindAddress_;
  std::mutex startStopLock_;  // CreateIt / ChangePort / Stop
  std::shared_ptr<TUdpSocket> socket_;
  std::thread receiveThread_;
  // Closed by the page's thread once its page lapsed: what the station
  // sends after goes to the listener again, which drops it.
  std::mutex pageSocketLock_;
  std::shared_ptr<TUdpSocket> pageSocket_;
  std::thread pageThread_;
  std::atomic<bool> pageStop_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> datagrams_{0};

  // Everything below. The page's receiver runs at real-time priority and
  // the other threads taking this lock do not: whoever holds it runs at the
  // receiver's priority while the receiver waits for it.
  mutable TPIMutex pageLock_;
  bool open_ = false;
  std::string owner_;
  // Monotonic: the page's waits are lengths, which a wall clock being set
  // must neither end early nor hold open.
  TClock::mono_point openedAt_{};
  std::optional<TClock::mono_point> lastBlockAt_;
  TLivePlayerList players_;
  // The page's zones with their own players: a zone an alert takes stops
  // hearing the station, the others go on.
  struct TPageZone {
    int zoneid = 0;
    std::string name;
    TLivePlayerList players;
    bool taken = false;
  };
  std::vector<TPageZone> zones_;
  std::string gathered_;
};

// The running relay, or null. A reader keeps it alive while it uses it.
std::shared_ptr<TPagingUDPServer> gpagingudpserver();
void SetPagingUDPServer(std::shared_ptr<TPagingUDPServer> relay);
