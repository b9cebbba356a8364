#include "servers/bellpagingserver.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/confinedfile.h"
#include "platform/platformlog.h"
#include "platform/processlimits.h"
#include "platform/realtime.h"
#include "platform/sqlitedb.h"
#include "notifications/alertnotificationfunctions.h"
#include "servers/bellwebappserver.h"
#include "servers/pagingfunctions.h"

namespace {

const std::string kLogPrefix = "BellPagingServer: ";

std::mutex gServerLock;
std::shared_ptr<TBellPagingServer> gServer;

std::string NotificationPush(std::string_view command, std::string_view data = {}) {
  return WrapReply("NOTIFICATION", command, data);
}

std::string IconsFolder() { return gAppDir() + "notificationicons/"; }

// A plain file name: no folder part, nothing a path could climb with.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::shared_ptr<TBellPagingServer> gpagingserver() {
  std::lock_guard<std::mutex> g(gServerLock);
  return gServer;
}

void SetPagingServer(std::shared_ptr<TBellPagingServer> server) {
  std::shared_ptr<TBellPagingServer> old;
  {
    std::lock_guard<std::mutex> g(gServerLock);
    old = std::exchange(gServer, std::move(server));
  }
}

std::string PagingWelcome(const std::string& audiotype) {
  return XmlElement("THSERVER", {},
                    XmlElement("THOBJECT", {{"NAME", "WELCOME"}}) + XmlElement("THCOMMAND", {{"NAME", "WELCOME"}}) +
                        XmlElement("VERSION", {{"NUMBER", "3.0"},
                                               {"ID", "RERAV"},
                                               {"AUTHORIZED", "true"},
                                               {"AUDIOTYPE", audiotype}}));
}

std::string PagingAudioType() {
  if (gSettings.EnablePCClients()) return "ULAWMP3";
  if (gSettings.EnableBarix()) {
    switch (gSettings.BarixFormat()) {
      case 0: return "ULAWMP3";
      case 1: return "ULAW";
      case 2: return "ULAWALAW";
      case 3: return "ULAWPCM";
      default: break;
    }
  }
  return "ULAW";
}

struct TBellPagingServer::PagingClientRec {
  std::string peerAddress;
  TClock::time_point connectTime;
  std::weak_ptr<TServerConnection> context;
  int state = 4;  // 4: welcome not sent yet, 3: reading requests
  // Opened by the first request, on the connection's own thread.
  std::unique_ptr<TThreadDB> threaddb;
  TThreadDB& Db() {
    if (!threaddb) threaddb = std::make_unique<TThreadDB>();
    return *threaddb;
  }
};

TBellPagingServer::TBellPagingServer(TPagingServerOptions options)
    : options_(std::move(options)),
      resolver_(options_.resolver ? options_.resolver : CreateSystemHostNameResolver()) {}

TBellPagingServer::~TBellPagingServer() {
  try {
    Stop();
  } catch (const std::exception& e) {
    WriteLog(kLogPrefix + "Stop failed: " + e.what());
  }
}

void TBellPagingServer::InitServer() {
  std::lock_guard<std::mutex> s(startStopLock_);
  if (!server_) {
    TFramedServerOptions o;
    o.bindAddress = options_.bindAddress;
    o.port = options_.port ? *options_.port : static_cast<uint16_t>(gSettings.PagingStationListenPort());
    o.connection.maxFrameBytes = kMaxPagingRequestBytes;
    o.connection.codepage = options_.codepage;
    o.connection.logPrefix = kLogPrefix;
    o.connection.frameTimeout = FrameTimeoutSetting();
    o.maxConnections = CapFromDescriptors(kMaxPagingConnections, 0.125, kDescriptorsPerDatabaseClient);
    o.maxConnectionsPerAddress = kMaxPagingConnectionsPerAddress;
    IFramedServerHandler& handler = *this;
    server_ = std::make_unique<TFramedTcpServer>(handler, o);
  }
  server_->Start();
  if (!pushSender_.joinable()) {
    {
      std::lock_guard<std::mutex> g(pushLock_);
      pushState_ = TPushState::running;
      senderDone_ = false;
      pushesFullSaid_ = false;
    }
    pushSender_ = std::thread([this] { SendPushes(); });
  }
}

void TBellPagingServer::Stop() {
  std::lock_guard<std::mutex> s(startStopLock_);
  {
    // The pushes queued so far go out at their own pace while the
    // connections are still open; past the bound the rest is given up.
    std::unique_lock<std::mutex> g(pushLock_);
    if (pushState_ == TPushState::running) {
      pushState_ = TPushState::draining;
      pushWake_.notify_all();
      pushesDone_.wait_until(g, std::chrono::steady_clock::now() + options_.stopDrainBound,
                             [&] { return senderDone_; });
    }
    if (pushState_ != TPushState::stopped) pushState_ = TPushState::abandoned;
  }
  pushWake_.notify_all();
  // Shutting the connections down ends a write the sending thread is in.
  if (server_) server_->Stop();
  if (pushSender_.joinable()) pushSender_.join();
  std::size_t unsent = 0;
  {
    std::lock_guard<std::mutex> g(pushLock_);
    unsent = pushesUnsent_ + pushes_.size();
    pushes_.clear();
    pushesUnsent_ = 0;
    pushState_ = TPushState::stopped;
  }
  if (unsent > 0)
    WriteLog(kLogPrefix + "Stopped with " + std::to_string(unsent) +
             (unsent == 1 ? " notification" : " notifications") + " not sent to every paging station");
  std::lock_guard<std::mutex> g(clientsLock_);
  clients_.clear();
}

bool TBellPagingServer::IsRunning() const { return server_ && server_->IsRunning(); }

uint16_t TBellPagingServer::Port() const { return server_ ? server_->Port() : 0; }

std::size_t TBellPagingServer::ConnectionCount() const { return server_ ? server_->ConnectionCount() : 0; }

std::vector<std::string> TBellPagingServer::ClientAddresses() const {
  std::lock_guard<std::mutex> g(clientsLock_);
  std::vector<std::string> out;
  for (const auto& r : clients_) out.push_back(r->peerAddress);
  return out;
}

bool TBellPagingServer::OnConnect(const TConnectionPtr& connection) {
  const std::string address = connection->PeerAddress();
  if (!AdmittedByAccessLevel(address, *resolver_, options_.lookupTimeout, "paging station")) return false;
  auto rec = std::make_shared<PagingClientRec>();
  rec->peerAddress = address;
  rec->connectTime = GetClock()->Now();
  rec->context = connection;
  connection->SetData(rec);
  // The welcome goes out before the station is listed, so no push can come
  // before it.
  connection->WriteText(PagingWelcome(PagingAudioType()));
  rec->state = 3;
  {
    // A station that comes again from the same address replaces its old
    // entry; the old connection is still served until it ends.
    std::lock_guard<std::mutex> g(clientsLock_);
    auto same = std::find_if(clients_.begin(), clients_.end(),
                             [&](const std::shared_ptr<PagingClientRec>& r) { return r->peerAddress == address; });
    if (same != clients_.end()) clients_.erase(same);
    clients_.push_back(rec);
  }
  return true;
}

void TBellPagingServer::OnFrame(const TConnectionPtr& connection, std::string& frame) {
  const auto rec = connection->DataAs<PagingClientRec>();
  if (!rec || rec->state != 3) return;
  if (ShuttingDown.load() || !IsRunning()) return;
  const std::string text = AnsiToUtf8(frame, connection->Codepage());
  // Another root is passed over; text that is not XML at all ends the
  // connection (the read throws).
  const std::optional<TRequestReader> request = ReadRequestOrPassOver(text);
  if (!request) return;
  // Stations have no login: one that speaks the protocol keeps its place
  // when the server is full; one that only holds a connection gives it up.
  connection->SetTrusted(true);
  std::string reply = ProcessXMLCommand(*request, *rec, connection);
  if (reply.starts_with(kPagingImagePrefix)) {
    SendIcon(connection, reply.substr(kPagingImagePrefix.size()));
    return;
  }
  if (reply.empty()) reply = StatusOK();
  connection->WriteText(WrapReply(request->ObjectName(), request->CommandName(), reply));
}

std::string TBellPagingServer::ProcessXMLCommand(const TRequestReader& request, PagingClientRec& rec,
                                                 const TConnectionPtr& connection) {
  const std::string object = request.ObjectName();
  std::string reply;
  if (object == "PAGING") {
    ProcessPagingCommand(request, reply, rec.Db(), rec.peerAddress);
  } else if (object == "NOTIFICATION") {
    if (!gSettings.EnableNotificationOnPagingStation()) {
      WriteLog(kLogPrefix + "Notification command refused from " + rec.peerAddress +
               ": notifications are off for paging stations");
      return StatusError(kPagingErrNotificationsOff, kPagingMsgNotificationsOff);
    }
    const int which = ProcessAlertNotificationCommand(request, reply, rec.Db());
    if (which == 1) SendAlertActivation(ParamByNameNoCase(request, "NAME"), connection.get());
    if (which == 2) SendStopAlert(connection.get());
  }
  return reply;
}

void TBellPagingServer::SendIcon(const TConnectionPtr& connection, const std::string& name) {
  // The stored name must be a file of the icons folder itself; anything else
  // is a fault of the data and ends the connection like a missing file.
  if (!IsPlainFileName(name)) throw std::runtime_error("icon name '" + CutForLog(name) + "' is not a file name");
  std::string bytes, why;
  const TConfinedRead r = ReadFileInside(IconsFolder() + name, {IconsFolder()}, kMaxPagingIconBytes, bytes, why);
  if (r != TConfinedRead::Ok) throw std::runtime_error("icon '" + CutForLog(name) + "': " + why);
  const std::string header = Utf8ToAnsi(
      WrapReply("PAGING", "GETEMERGENCYALERTICON", XmlElement("FILE", {{"SIZE", std::to_string(bytes.size())}})),
      connection->Codepage());
  connection->WriteParts({{header, true}, {bytes, false}});
}

void TBellPagingServer::PushExcept(const std::string& xmlstr, const TServerConnection* sender) {
  std::vector<TConnectionPtr> targets;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    for (const auto& r : clients_)
      if (TConnectionPtr c = r->context.lock(); c && c.get() != sender) targets.push_back(std::move(c));
  }
  if (targets.empty()) return;
  bool sayFull = false;
  {
    std::lock_guard<std::mutex> g(pushLock_);
    if (pushState_ == TPushState::stopped) return;
    // A stop under way takes no more; its end says how many it refused.
    if (pushState_ != TPushState::running) {
      ++pushesUnsent_;
      return;
    }
    if (pushes_.size() >= kMaxQueuedPagingPushes) {
      sayFull = !pushesFullSaid_;
      pushesFullSaid_ = true;
    } else {
      pushesFullSaid_ = false;
      pushes_.push_back({xmlstr, std::move(targets)});
    }
  }
  if (sayFull) WriteLog(kLogPrefix + "Too many notifications waiting for paging stations; dropping");
  pushWake_.notify_one();
}

bool TBellPagingServer::PushesAbandoned() {
  std::lock_guard<std::mutex> g(pushLock_);
  return pushState_ == TPushState::abandoned;
}

void TBellPagingServer::SendPushes() {
  // What it writes comes from the program, but a station's reading pace
  // decides how long it takes: ordinary work.
  RunInOrdinaryClass();
  for (;;) {
    TPush push;
    {
      std::unique_lock<std::mutex> g(pushLock_);
      pushWake_.wait(g, [&] { return pushState_ != TPushState::running || !pushes_.empty(); });
      // Draining, the queue is written to its end.
      if (pushState_ == TPushState::abandoned || pushes_.empty()) {
        senderDone_ = true;
        break;
      }
      push = std::move(pushes_.front());
      pushes_.pop_front();
    }
    if (!WritePush(push.xmlstr, push.targets)) {
      std::lock_guard<std::mutex> g(pushLock_);
      ++pushesUnsent_;
    }
  }
  pushesDone_.notify_all();
}

bool TBellPagingServer::WritePush(const std::string& xmlstr, const std::vector<TConnectionPtr>& targets) {
  // Every station that takes it at once first, so one that stopped reading
  // does not hold the others' copy. A station's last bytes may still wait for
  // its acknowledgement, so those left are tried again for a short while;
  // then the rest are written one by one, each for a bounded time.
  constexpr std::chrono::milliseconds kRetryStep{10};
  constexpr int kRetries = 50;
  std::vector<const TConnectionPtr*> rest;
  for (const TConnectionPtr& c : targets) rest.push_back(&c);
  for (int round = 0; round <= kRetries && !rest.empty(); ++round) {
    if (round > 0) {
      std::unique_lock<std::mutex> g(pushLock_);
      if (pushWake_.wait_for(g, kRetryStep, [&] { return pushState_ == TPushState::abandoned; })) return false;
    }
    std::erase_if(rest, [&](const TConnectionPtr* c) {
      return !(*c)->IsOpen() || (*c)->TryWriteText(xmlstr).has_value();
    });
  }
  for (const TConnectionPtr* c : rest) {
    if (PushesAbandoned()) return false;
    if (!(*c)->IsOpen() || (*c)->WriteTextWithin(xmlstr, options_.pushWriteBound)) continue;
    // The stop shut the connection down under the write.
    if (PushesAbandoned()) return false;
    WriteLog(kLogPrefix + "Paging station " + (*c)->PeerAddress() +
             " did not take a notification in time; disconnecting");
    (*c)->Shutdown();
  }
  return true;
}

void TBellPagingServer::SendCommandToAllClients(const std::string& xmlstr) { PushExcept(xmlstr, nullptr); }

void TBellPagingServer::EnableEmergencyNotification() {
  SendCommandToAllClients(NotificationPush("ENABLENOTIFICATION"));
}

void TBellPagingServer::DisableEmergencyNotification() {
  SendCommandToAllClients(NotificationPush("DISABLENOTIFICATION"));
}

void TBellPagingServer::SendAlertActivation(const std::string& pname, const TServerConnection* sender) {
  PostClientMessage("NOTIFICATION", "NOTIFICATIONACTIVATED", AlertActivatedEvent(pname));
  PushExcept(NotificationPush("NOTIFICATIONACTIVATED", XmlElement("ACTIVATION", {{"NAME", pname}})), sender);
}

void TBellPagingServer::SendStopAlert(const TServerConnection* sender) {
  PostClientMessage("NOTIFICATION", "NOTIFICATIONSTOPPED", AlertStoppedEvent());
  PushExcept(NotificationPush("NOTIFICATIONSTOPPED"), sender);
  NotificationChangeTime.store(GetClock()->Now());
}

void TBellPagingServer::OnDisconnect(const TConnectionPtr& connection) {
  const auto rec = connection->DataAs<PagingClientRec>();
  if (!rec) return;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    auto it = std::find(clients_.begin(), clients_.end(), rec);
    if (it != clients_.end()) clients_.erase(it);
  }
  rec->threaddb.reset();
  connection->SetData(nullptr);
}

void TBellPagingServer::OnException(const TConnectionPtr&, const std::exception& error) {
  WriteLog(kLogPrefix + "ERROR - Server Exception: " + CutForLog(error.what()));
}

void TBellPagingServer::OnListenException(const ESocketError& error) {
  WriteLog(kLogPrefix + "ERROR - Server Listen Exception: " + error.what());
}
