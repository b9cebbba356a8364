#include "servers/pagingudpserver.h"

#include <algorithm>
#include <utility>

#include "core/alertstate.h"
#include "core/commandsql.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"
#include "platform/sqlitedb.h"
#include "playback/belloutputs.h"
#include "servers/bellpcserver.h"
#include "platform/realtime.h"

namespace {

const std::string kLogPrefix = "BellPagingUDPServer - ";

std::mutex gRelayLock;
std::shared_ptr<TPagingUDPServer> gRelay;

uint16_t SettingPort(int value) { return static_cast<uint16_t>(value); }

}  // namespace

std::shared_ptr<TPagingUDPServer> gpagingudpserver() {
  std::lock_guard<std::mutex> g(gRelayLock);
  return gRelay;
}

void SetPagingUDPServer(std::shared_ptr<TPagingUDPServer> relay) {
  std::shared_ptr<TPagingUDPServer> old;
  {
    std::lock_guard<std::mutex> g(gRelayLock);
    old = std::exchange(gRelay, std::move(relay));
  }
  // The old relay stops (joins its thread) outside the lock.
}

TPagingUDPServer::TPagingUDPServer(std::string bindAddress) : bindAddress_(std::move(bindAddress)) {}

TPagingUDPServer::~TPagingUDPServer() { Stop(); }

void TPagingUDPServer::CreateIt() {
  WriteLog("BellPagingUDPServer - Paging Listener Starting");
  std::lock_guard<std::mutex> g(startStopLock_);
  StopListening();
  Listen();
}

void TPagingUDPServer::ChangePort() {
  std::lock_guard<std::mutex> g(startStopLock_);
  StopListening();
  Listen();
}

void TPagingUDPServer::Stop() {
  std::lock_guard<std::mutex> g(startStopLock_);
  StopListening();
}

void TPagingUDPServer::Listen() {
  auto socket = std::make_shared<TUdpSocket>();
  try {
    // Shared with the page's own socket (StartPageReceiver).
    socket->SharePort();
    socket->Bind(bindAddress_, SettingPort(gSettings.PagingStationUDPPort()));
  } catch (const ESocketError& e) {
    WriteLog(kLogPrefix + "Unable to listen on UDP port " + std::to_string(gSettings.PagingStationUDPPort()) +
             ": " + e.what());
    throw;
  }
  port_.store(socket->LocalPort());
  socket_ = socket;
  receiveThread_ = std::thread(&TPagingUDPServer::ReceiveLoop, this, std::move(socket));
}

void TPagingUDPServer::StopListening() {
  EndPageReceiver();
  if (socket_) socket_->Shutdown();
  if (receiveThread_.joinable()) receiveThread_.join();
  socket_.reset();
  port_.store(0);
}

void TPagingUDPServer::ReceiveLoop(std::shared_ptr<TUdpSocket> socket) {
  // Whatever anyone sends: what a page's station sends while its page's
  // own socket is not yet there, and everything else, dropped.
  RunInOrdinaryClass();
  for (;;) {
    std::optional<TDatagram> d;
    try {
      d = socket->ReceiveFrom();
    } catch (const ESocketError& e) {
      WriteLog(kLogPrefix + "Receive failed: " + e.what());
      return;
    }
    if (!d) return;  // shut down
    Received(*socket, d->address, d->data);
    datagrams_.fetch_add(1);
  }
}

void TPagingUDPServer::StartPageReceiver(const std::string& owner) {
  if (!socket_) return;
  auto page = std::make_shared<TUdpSocket>();
  try {
    page->SharePort();
    page->Bind(bindAddress_, port_.load());
    page->ReceiveOnlyFrom(owner);
  } catch (const ESocketError& e) {
    // The listener relays the page then, as it relays what comes before.
    WriteLog(kLogPrefix + "The page's audio comes through the shared port: " + e.what());
    return;
  }
  pageStop_.store(false);
  {
    std::lock_guard<std::mutex> g(pageSocketLock_);
    pageSocket_ = page;
  }
  pageThread_ = std::thread(&TPagingUDPServer::PageLoop, this, std::move(page), socket_);
}

void TPagingUDPServer::EndPageReceiver() {
  pageStop_.store(true);
  {
    std::lock_guard<std::mutex> g(pageSocketLock_);
    if (pageSocket_) pageSocket_->Shutdown();
  }
  if (pageThread_.joinable()) pageThread_.join();
  std::lock_guard<std::mutex> g(pageSocketLock_);
  pageSocket_.reset();
}

void TPagingUDPServer::PageLoop(std::shared_ptr<TUdpSocket> page, std::shared_ptr<TUdpSocket> out) {
  // Live page audio, fed by the page's station alone: relayed as it comes,
  // ahead of the bells.
  RequestRealtimeScheduling("PagingUDPServer", kRealtimeUrgentPriority);
  // How often a page that went quiet is looked at, to end this thread once
  // it lapsed.
  constexpr std::chrono::milliseconds kLapseCheck{50};
  while (!pageStop_.load()) {
    std::optional<TDatagram> d;
    try {
      d = page->ReceiveFrom(65536, kLapseCheck);
    } catch (const ESocketError& e) {
      WriteLog(kLogPrefix + "Receive failed: " + e.what());
      return;
    }
    if (d) {
      Received(*out, d->address, d->data);
      datagrams_.fetch_add(1);
    } else if (!PagingNow()) {
      break;
    }
  }
  // The last reference: the port is the listener's alone again.
  std::lock_guard<std::mutex> g(pageSocketLock_);
  if (pageSocket_ == page) pageSocket_.reset();
  page.reset();
}

bool TPagingUDPServer::OpenLocked(TClock::mono_point now) {
  if (!open_) return false;
  const bool lapsed = lastBlockAt_ ? now - *lastBlockAt_ > kPageIdleEnd : now - openedAt_ > kPageStartWait;
  if (lapsed) {
    open_ = false;
    owner_.clear();
    gathered_.clear();
  }
  return open_;
}

bool TPagingUDPServer::PagingNow() {
  std::lock_guard<TPIMutex> g(pageLock_);
  return OpenLocked(GetClock()->MonoNow());
}

TLivePlayerList TPagingUDPServer::PlayerList() const {
  std::lock_guard<TPIMutex> g(pageLock_);
  return players_;
}

bool TPagingUDPServer::OpenPage(const std::string& owner, const TStringArray& zones, TThreadDB& db) {
  // The page's receiver starts and ends in turn with the listener.
  std::lock_guard<std::mutex> s(startStopLock_);
  {
    std::lock_guard<TPIMutex> g(pageLock_);
    if (OpenLocked(GetClock()->MonoNow())) return false;
  }
  // The last page's receiver has ended or ends now; joined outside the
  // page's lock, which it takes.
  EndPageReceiver();
  if (!OpenPageState(owner, zones, db)) return false;
  StartPageReceiver(owner);
  return true;
}

bool TPagingUDPServer::OpenPageState(const std::string& owner, const TStringArray& zones, TThreadDB& db) {
  std::lock_guard<TPIMutex> g(pageLock_);
  if (OpenLocked(GetClock()->MonoNow())) return false;
  // Resolved under the lock: a second station asking meanwhile is refused
  // rather than paging the same players at once.
  players_ = GetLivePlayerList(zones, db);
  zones_.clear();
  for (const std::string& zone : zones) {
    TQuery zq("select zoneid from zone where zonename=:zonename");
    zq.Bind("zonename", zone);
    ReadOrThrow(db, zq, kLogPrefix);
    if (zq.Eof()) continue;
    zones_.push_back({static_cast<int>(zq.FieldByName("zoneid").AsInteger()), zone, GetLivePlayerList({zone}, db)});
  }
  open_ = true;
  owner_ = owner;
  openedAt_ = GetClock()->MonoNow();
  lastBlockAt_.reset();
  gathered_.clear();
  return true;
}

void TPagingUDPServer::Received(TUdpSocket& socket, const std::string& from, const std::string& data) {
  std::string block;
  TLivePlayerList players;
  {
    std::lock_guard<TPIMutex> g(pageLock_);
    const TClock::mono_point now = GetClock()->MonoNow();
    // Only the station that was granted the page may speak into it.
    if (!OpenLocked(now) || from != owner_) return;
    gathered_ += data;
    if (gathered_.size() <= kPageGatherBytes) return;
    block = std::move(gathered_);
    gathered_.clear();
    lastBlockAt_ = now;
    TakeAlertZonesLocked();
    players = players_;
  }
  blocks_.fetch_add(1);

  const bool rtp = gSettings.EnableBarix() && gSettings.BarixLiveUseRDP();
  const uint16_t intercomPort = SettingPort(gSettings.IntercomUDPPort());
  // Best effort: a player that is gone must not keep the others from the page.
  auto send = [&](const std::string& host, uint16_t port, std::string_view bytes) {
    try {
      socket.SendTo(host, port, bytes);
    } catch (const ESocketError&) {
    }
  };
  for (const std::string& host : players.plist) {
    if (!rtp) {
      send(host, intercomPort, block);
      continue;
    }
    const auto payloadType = static_cast<unsigned char>(block[1]);
    if ((payloadType == 14 || payloadType == 142) && block.size() >= kRTPMpegHeaderBytes) {
      // The whole gathered block, not only its last datagram, less the headers.
      send(host, intercomPort, std::string_view(block).substr(kRTPMpegHeaderBytes));
    } else {
      send(host, kPCClientRawRTPPort, block);
    }
  }
  const uint16_t barixPort =
      SettingPort(gSettings.BarixLiveUseRDP() ? gSettings.BarixLiveRDPPort() : gSettings.BarixPagePort());
  for (const std::string& host : players.blist) send(host, barixPort, block);
}

void TPagingUDPServer::TakeAlertZonesLocked() {
  bool changed = false;
  for (TPageZone& z : zones_) {
    int alert = 0;
    if (z.taken || !gAlertState.ZoneTaken(z.zoneid, &alert)) continue;
    z.taken = true;
    changed = true;
    WriteLog(kLogPrefix + "Zone " + CutForLog(z.name) + " is taken by the alert of notification " +
             std::to_string(alert) + "; the page goes on to the other zones only");
  }
  if (!changed) return;
  // The devices of the zones left, each once, and none that a taken zone
  // also has: the alert plays there.
  auto in = [](const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  TLivePlayerList taken, left;
  for (const TPageZone& z : zones_) {
    if (!z.taken) continue;
    taken.plist.insert(taken.plist.end(), z.players.plist.begin(), z.players.plist.end());
    taken.blist.insert(taken.blist.end(), z.players.blist.begin(), z.players.blist.end());
  }
  for (const TPageZone& z : zones_) {
    if (z.taken) continue;
    for (const std::string& a : z.players.plist)
      if (!in(taken.plist, a) && !in(left.plist, a)) left.AddPlayer(a);
    for (const std::string& a : z.players.blist)
      if (!in(taken.blist, a) && !in(left.blist, a)) left.AddBarix(a);
  }
  players_ = std::move(left);
}

TLivePlayerList TPagingUDPServer::GetLivePlayerList(const TStringArray& zones, TThreadDB& db) {
  TLivePlayerList list;
  WriteLog(kLogPrefix + "Getting player list");
  const bool pcClients = gSettings.EnablePCClients();
  const bool barix = gSettings.EnableBarix();
  if ((!pcClients && !barix) || zones.empty()) return list;
  const bool sendIfPingFails = gSettings.BarixSendUDPIfPingFails();
  const std::shared_ptr<TPCServer> pcServer = gPCServer();
  // The zones' players, each once: a device in two of the zones is paged once.
  TZonePlayersByPath players;
  for (const std::string& zone : zones) {
    TQuery zq("select zoneid from zone where zonename=:zonename");
    zq.Bind("zonename", zone);
    ReadOrThrow(db, zq, kLogPrefix);
    if (zq.Eof()) continue;
    TQuery pq("select playername from zoneplayer where zoneid=:zoneid");
    pq.Bind("zoneid", zq.FieldByName("zoneid").AsInteger());
    ReadOrThrow(db, pq, kLogPrefix);
    for (; !pq.Eof(); pq.Next()) players.Add(pq.FieldByName("playername").AsString());
  }
  for (const std::string& player : players.plain) {
    const bool isBarix = BarixDevices.With([&](const TBarixDeviceList& devices) {
      bool named = false;
      for (int32_t i = 0; i < devices.count; ++i) {
        const BarixRec& d = devices.devices[static_cast<size_t>(i)];
        if (d.playername != player) continue;
        named = true;
        // An offline device is passed over; another entry of the same
        // name may still be online.
        if (d.active || sendIfPingFails) {
          list.AddBarix(d.playerip);
          break;
        }
      }
      return named;
    });
    if (isBarix || !pcServer) continue;
    if (const std::optional<TPCClientRef> client = pcServer->FindClient(player)) list.AddPlayer(client->peeraddress);
  }
  return list;
}
