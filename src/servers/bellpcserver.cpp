#include "servers/bellpcserver.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/globaldb.h"
#include "core/sounddevices.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/ansiconv.h"
#include "platform/confinedfile.h"
#include "platform/platformlog.h"
#include "platform/processlimits.h"
#include "platform/realtime.h"
#include "servers/bellwebappserver.h"
#include "platform/sharedref.h"

namespace {

// The text after marker up to the next double quote; nullopt when the marker
// or the closing quote is missing.
std::optional<std::string> QuotedAfter(const std::string& text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + marker.size();
  const size_t to = text.find('"', from);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to - from);
}

// The text between the first two double quotes; nullopt with fewer than two.
std::optional<std::string> FirstQuotedValue(const std::string& text) {
  const size_t open = text.find('"');
  if (open == std::string::npos) return std::nullopt;
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

// The only folders whose files a client is ever sent, or told the size of.
std::vector<std::string> ServedFolders() { return {SoundsFolder()}; }

// Characters of UTF-8 text (the clients count characters of their code page).
std::size_t CharCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void PostClientsUpdated() {
  PostClientMessage("DEVICEMANAGER", "PCCLIENTUPDATED", BuildEvent("DEVICEMANAGER", "PCCLIENTUPDATED"));
}

TSharedRef<TPCServer> gPCServerRef;

}  // namespace

std::shared_ptr<TPCServer> gPCServer() { return gPCServerRef.Get(); }

// A server freed here stops (and joins) outside the lock.
// Bell playback reaches the same server through its player interface.
void SetPCServer(std::shared_ptr<TPCServer> server) {
  SetPCClientPlayer(server);
  gPCServerRef.Set(std::move(server));
}

std::string PCServerStartWarning(int port, const std::string& error) {
  return "Unable to start PC server listener.\nCheck that a firewall is not blocking " + gProgramName +
         " on TCP port " + std::to_string(port) + ".\nIf using " + gProgramName +
         " application service, use client application instead of full application.\n\nError: " + error;
}

// ---------------------------------------------------------------------------
// Start and stop

TPCServer::TPCServer(std::string bindAddress) : bindAddress_(std::move(bindAddress)) {}

TPCServer::~TPCServer() { StopServer(); }

std::string TPCServer::LastError() const {
  std::lock_guard<std::mutex> g(errorLock_);
  return lasterror_;
}

bool TPCServer::InitServer() {
  {
    std::lock_guard<std::mutex> g(errorLock_);
    lasterror_.clear();
  }
  // Whoever was connected before this start is not any more.
  GlobalDBRunCommandText("update pcclient set connected=false;");
  try {
    ActivateServer();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(errorLock_);
    lasterror_ = e.what();
    return false;
  }
  return true;
}

void TPCServer::ActivateServer() {
  std::lock_guard<std::mutex> g(startStopLock_);
  if (active_.load()) return;
  const int port = gSettings.ServerPort();
  // A port out of range would otherwise wrap to some other port.
  if (port < 0 || port > 65535) throw std::out_of_range("Invalid TCP port " + std::to_string(port));

  TFramedServerOptions options;
  options.bindAddress = bindAddress_;
  options.port = static_cast<uint16_t>(port);
  options.connection.logPrefix = "PCClient: ";
  options.connection.maxFrameBytes = kPCMaxMessageBytes;
  options.connection.frameTimeout = FrameTimeoutSetting();
  // A cap of 0 or less in the settings means none; the PC clients, who are
  // many, may take half of the descriptors.
  options.maxConnections =
      CapFromDescriptors(static_cast<std::size_t>(std::max(0, gSettings.PCServerMaxConnections())), 0.5);
  options.maxConnectionsPerAddress = static_cast<std::size_t>(std::max(0, gSettings.PCServerMaxConnectionsPerAddress()));
  tcp_.reset();
  IFramedServerHandler& handler = *this;
  tcp_ = std::make_unique<TFramedTcpServer>(handler, options);
  tcp_->Start();
  port_.store(tcp_->Port());
  active_.store(true);

  pingClock_ = GetClock();
  pingStop_.store(false);
  {
    std::lock_guard<std::mutex> p(pingLock_);
    pingDone_ = false;
  }
  // The first deadline is taken here, not on the new thread, so a clock that
  // moves right after the start is measured from the start.
  try {
    pingThread_ = std::thread(&TPCServer::PingLoop, this, pingClock_, pingClock_->MonoNow() + kPCPingInterval);
  } catch (...) {
    active_.store(false);
    tcp_->Stop();
    throw;
  }
}

void TPCServer::StopServer() {
  std::lock_guard<std::mutex> g(startStopLock_);
  StopPingThread();
  active_.store(false);
  if (tcp_) tcp_->Stop();
  std::lock_guard<std::mutex> c(clientsLock_);
  clients_.clear();
}

// ---------------------------------------------------------------------------
// Ping

void TPCServer::PingLoop(std::shared_ptr<TClock> clock, TClock::mono_point next) {
  RunInOrdinaryClass();
  // The interval is a length, on the monotonic clock: a wall clock set back
  // an hour must not leave the clients an hour without a ping.
  for (;;) {
    if (!clock->SleepUntilMono(next, pingStop_)) break;
    // Taken before the pass: the interval counts from when the pass was due,
    // and only a deadline missed by a whole interval (a suspended machine)
    // moves the schedule on instead of pinging twice in a row.
    const TClock::mono_point woke = clock->MonoNow();
    if (!PingPass()) break;
    next += kPCPingInterval;
    if (next <= woke) next = woke + kPCPingInterval;
  }
  {
    std::lock_guard<std::mutex> p(pingLock_);
    pingDone_ = true;
  }
  pingEnded_.notify_all();
}

void TPCServer::StopPingThread() {
  if (!pingThread_.joinable()) return;
  pingStop_.store(true);
  // The thread's sleep takes the flag, so one wake would do; waking until
  // it reports back also covers a thread that has not yet begun.
  std::unique_lock<std::mutex> p(pingLock_);
  while (!pingDone_) {
    p.unlock();
    pingClock_->Wake();
    p.lock();
    pingEnded_.wait_for(p, std::chrono::milliseconds(10), [&] { return pingDone_; });
  }
  p.unlock();
  pingThread_.join();
}

void TPCServer::PingClients() { PingPass(); }

bool TPCServer::PingPass() {
  if (ShuttingDown.load() || !active_.load()) return false;
  std::vector<TConnectionPtr> idle;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    for (const auto& rec : clients_) {
      if (!rec->idle.load()) continue;
      if (TConnectionPtr c = rec->connection.lock()) idle.push_back(std::move(c));
    }
  }
  // Written after the list lock is released: a client that stopped reading
  // must not hold up playback's lookups while its write waits.
  for (const TConnectionPtr& c : idle) {
    if (ShuttingDown.load()) return false;
    c->WriteText(kPCPing);  // a failed write closes the connection, which then cleans up
  }
  return true;
}

// ---------------------------------------------------------------------------
// Connections

bool TPCServer::OnConnect(const TConnectionPtr& connection) {
  auto rec = std::make_shared<TPCClientRec>();
  rec->peeraddress = connection->PeerAddress();
  rec->connecttime = connection->ConnectTime();
  rec->connection = connection;
  connection->SetData(rec);
  const std::string& address = rec->peeraddress;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    // A client that comes back from the same address replaces its old entry;
    // the old connection still ends on its own thread.
    auto old = std::find_if(clients_.begin(), clients_.end(),
                            [&](const auto& r) { return r->peeraddress == address; });
    if (old != clients_.end()) clients_.erase(old);
    clients_.push_back(rec);
  }
  WriteLog("PCClient: " + address + " : Client connecting");
  WriteLog("PC Client: " + address + " : Sending welcome message");
  connection->WriteText(kPCWelcome);
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    rec->state = TPCClientState::WelcomeSent;
  }
  // Idle only now, so a ping never goes out before the welcome.
  rec->idle.store(true);
  return true;
}

void TPCServer::OnFrame(const TConnectionPtr& connection, std::string& frame) {
  const auto rec = connection->DataAs<TPCClientRec>();
  if (!rec) return;
  const std::string text = AnsiToUtf8(frame, connection->Codepage());
  TPCClientState state;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    state = rec->state;
  }
  if (state == TPCClientState::Registered)
    HandleClientMessage(connection, *rec, text);
  else
    HandleWelcomeResponse(connection, *rec, text);
}

void TPCServer::HandleWelcomeResponse(const TConnectionPtr& c, TPCClientRec& rec, const std::string& text) {
  const std::string& address = rec.peeraddress;
  WriteLog("PC Client: " + address + " : Received response to welcome");
  WriteLog("PC Client: " + address + " : Response to welcome: " + CutForLog(text));
  if (!c->IsOpen()) return;
  const std::optional<std::string> id = QuotedAfter(text, "CLIENTID=\"");
  if (!id || id->empty()) {
    // Still waiting: the next message is read as a welcome response again.
    WriteLog("PCClient: Error: Unable to find CLIENTID: " + CutForLog(text));
    return;
  }
  if (CharCount(*id) > kPCMaxNameChars) {
    // No client sends one; it would be kept in the table for good.
    WriteLog("PCClient: " + address + " : Error: client id too long: " + CutForLog(*id, 64) +
             ". Disconnecting client");
    c->Shutdown();
    return;
  }
  WriteLog("PCClient: " + address + " : " + CutForLog(*id) + " : Adding new client");
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    rec.clientid = *id;
  }
  // The database is opened for the moments it is needed only: an idle
  // client holds no descriptor on it.
  const TRegistration r = Register(*id, address, *std::make_unique<TThreadDB>());
  if (r == TRegistration::Failed) {
    WriteLog("Error updating PC client table for " + CutForLog(*id));
    return;
  }
  if (r == TRegistration::Refused) {
    {
      std::lock_guard<std::mutex> g(clientsLock_);
      rec.clientid.clear();
    }
    c->Shutdown();
    return;
  }
  rec.idle.store(true);
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    rec.state = TPCClientState::Registered;
  }
  c->SetTrusted(true);
  PostClientsUpdated();
}

void TPCServer::HandleClientMessage(const TConnectionPtr& c, TPCClientRec& rec, const std::string& text) {
  // Anything but a file request (ping answers, play reports) needs no answer.
  // A message without two double quotes has no value to compare and is one
  // of those.
  const std::optional<std::string> value = FirstQuotedValue(text);
  if (!value || *value != kPCFileNotFound) return;
  rec.idle.store(false);
  SendRequestedFile(c, rec, text);
  rec.idle.store(true);
}

void TPCServer::SendRequestedFile(const TConnectionPtr& c, TPCClientRec& rec, const std::string& text) {
  // A client may name the file it lacks; it only ever gets a file that was
  // offered to it, never a path of its own choosing.
  const std::string requested = QuotedAfter(text, "FILENAME=\"").value_or("");
  const std::string who = "PCClient: " + rec.peeraddress + " : ";
  if (CharCount(requested) > kPCMaxNameChars) {
    WriteLog(who + "Refused request for a file name that is too long: " + CutForLog(requested, 64));
    c->WriteText(kPCFileUnavailable);
    return;
  }
  std::string path;
  std::string clientid;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    clientid = rec.clientid;
    if (requested.empty()) {
      path = rec.offeredfile;
    } else {
      for (auto it = rec.offeredfiles.rbegin(); it != rec.offeredfiles.rend(); ++it) {
        if (*it == requested || ClientFileName(*it) == requested) {
          path = *it;
          break;
        }
      }
    }
  }
  const std::string whoClient = who + CutForLog(clientid) + " : ";
  if (path.empty()) {
    WriteLog(whoClient + "Refused request for a file that was not offered to this client: " +
             (requested.empty() ? std::string("(none offered)") : CutForLog(requested)));
    c->WriteText(kPCFileUnavailable);
    return;
  }
  std::string bytes;
  std::string why;
  // Checked now, on the file actually opened: a bell may have been stored
  // with any path, and a link in the folder may point anywhere.
  if (ReadFileInside(path, ServedFolders(), kMaxFrameBytes, bytes, why) != TConfinedRead::Ok) {
    WriteLog(whoClient + "Unable to send audio file " + path + ": " + why);
    c->WriteText(kPCFileUnavailable);
    return;
  }
  const std::string done = Utf8ToAnsi(kPCFileDone, c->Codepage());
  // The file and its trailer under one hold of the write lock: a play or stop
  // request from another thread must not come between them.
  c->WriteParts({{bytes, true}, {done, true}});
}

void TPCServer::OnDisconnect(const TConnectionPtr& connection) {
  const auto rec = connection->DataAs<TPCClientRec>();
  if (!rec) return;
  std::string clientid;
  bool sameClientStillListed = false;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    clientid = rec->clientid;
    if (!clientid.empty())
      sameClientStillListed = std::any_of(clients_.begin(), clients_.end(), [&](const auto& r) {
        return r != rec && r->clientid == clientid;
      });
  }
  // An old connection of a client that has already come back must not mark
  // the client disconnected. The row is marked before the client leaves the
  // list, so whoever sees it gone finds the table already saying so.
  if (!clientid.empty() && !sameClientStillListed) {
    TThreadDB db;
    SetClientToFalse(clientid, db);
  }
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    std::erase(clients_, rec);
  }
  connection->SetData(nullptr);
  if (clientid.empty())
    WriteLog("PCClient: " + rec->peeraddress + " : Client disconnected");
  else
    WriteLog("PCClient: " + rec->peeraddress + " : " + CutForLog(clientid) + " : Client disconnected");
  PostClientsUpdated();
}

void TPCServer::OnException(const TConnectionPtr& connection, const std::exception& error) {
  WriteLog("PCClient: " + connection->PeerAddress() + " : Error: " + CutForLog(error.what()));
}

void TPCServer::OnListenException(const ESocketError& error) {
  WriteLog(std::string("PCClient: Listener error: ") + error.what());
}

// ---------------------------------------------------------------------------
// Play and stop requests

std::shared_ptr<TPCClientRec> TPCServer::FindLocked(const std::string& clientid) const {
  for (const auto& rec : clients_)
    if (rec->clientid == clientid) return rec;
  return nullptr;
}

TPCClientRef TPCServer::RefOf(const TPCClientRec& rec) {
  return TPCClientRef{rec.clientid, rec.peeraddress, rec.connection};
}

std::optional<TPCClientRef> TPCServer::FindClient(const std::string& clientid) const {
  std::lock_guard<std::mutex> g(clientsLock_);
  const auto rec = FindLocked(clientid);
  if (!rec) return std::nullopt;
  return RefOf(*rec);
}

std::optional<TPCClientRef> TPCServer::OfferFile(const std::string& clientid, const std::string& file) {
  std::lock_guard<std::mutex> g(clientsLock_);
  const auto rec = FindLocked(clientid);
  if (!rec) return std::nullopt;
  rec->state = TPCClientState::Registered;
  rec->offeredfile = file;
  auto& kept = rec->offeredfiles;
  std::erase(kept, file);
  kept.push_back(file);
  while (kept.size() > kPCOfferedFilesKept) kept.pop_front();
  return RefOf(*rec);
}

bool TPCServer::SendAudioFileOffer(const TPCClientRef& client, const std::string& file) {
  const TConnectionPtr c = client.connection.lock();
  return c && c->WriteText(AudioFileOfferText(file));
}

std::optional<bool> TPCServer::TrySendAudioFileOffer(const TPCClientRef& client, const std::string& file) {
  const TConnectionPtr c = client.connection.lock();
  if (!c) return false;
  return c->TryWriteText(AudioFileOfferText(file));
}

bool TPCServer::SendStop(const TPCClientRef& client) {
  const TConnectionPtr c = client.connection.lock();
  return c && c->WriteText(kPCStop);
}

TPCSendResult TPCServer::PlayFileToClient(const std::string& clientid, const std::string& file) {
  TPCSendResult result;
  const std::optional<TPCClientRef> ref = OfferFile(clientid, file);
  if (!ref) return result;
  result.found = true;
  result.client = *ref;
  result.sent = SendAudioFileOffer(*ref, file);
  return result;
}

std::optional<TPCClientRef> TPCServer::MarkRegistered(const std::string& clientid) {
  std::lock_guard<std::mutex> g(clientsLock_);
  const auto rec = FindLocked(clientid);
  if (!rec) return std::nullopt;
  rec->state = TPCClientState::Registered;
  return RefOf(*rec);
}

TPCSendResult TPCServer::StopClient(const std::string& clientid) {
  TPCSendResult result;
  const std::optional<TPCClientRef> client = MarkRegistered(clientid);
  if (!client) return result;
  result.found = true;
  result.client = *client;
  result.sent = SendStop(result.client);
  return result;
}

std::optional<std::string> TPCServer::RemoveClient(const std::string& clientid) {
  std::shared_ptr<TPCClientRec> rec;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    rec = FindLocked(clientid);
    if (!rec) return std::nullopt;
    std::erase(clients_, rec);
  }
  if (const TConnectionPtr c = rec->connection.lock()) c->Shutdown();
  return rec->peeraddress;
}

std::vector<TPCClientInfo> TPCServer::Clients() const {
  std::lock_guard<std::mutex> g(clientsLock_);
  std::vector<TPCClientInfo> out;
  out.reserve(clients_.size());
  for (const auto& rec : clients_)
    out.push_back({rec->clientid, rec->peeraddress, rec->state, rec->offeredfile, rec->idle.load(),
                   rec->connecttime});
  return out;
}

std::vector<std::string> TPCServer::ClientIds() const {
  std::lock_guard<std::mutex> g(clientsLock_);
  std::vector<std::string> out;
  out.reserve(clients_.size());
  for (const auto& rec : clients_) out.push_back(rec->clientid);
  return out;
}

std::string TPCServer::ClientFileName(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string TPCServer::AudioFileOfferText(const std::string& file) {
  std::error_code ec;
  // A file outside the sound folders is never sent, and its size is nobody's
  // business either.
  const auto size = IsInsideFolders(file, ServedFolders()) ? std::filesystem::file_size(std::filesystem::path(file), ec)
                                                           : std::uintmax_t{0};
  return "<DATA FORMAT=\"AUDIOFILE\" FILENAME=\"" + XmlEscapeAttr(ClientFileName(file)) + "\" FILESIZE=\"" +
         std::to_string(ec ? 0 : size) + "\">";
}

// ---------------------------------------------------------------------------
// Table pcclient

bool TPCServer::AddOrUpdateClient(const std::string& clientid, TThreadDB& db) {
  // One transaction: two connections registering the same id at once must
  // not both insert.
  return db.DBTransaction([&](TThreadDB& t) {
    TQuery q("SELECT clientname,connected from pcclient where clientname=:clientid;");
    q.Bind("clientid", clientid);
    q.Open(t.Connection());
    const bool known = !q.Eof();
    q.Close();
    TQuery w(known ? "UPDATE pcclient set connected=true where clientname=:clientid"
                   : "INSERT into pcclient(clientname,enabled,connected) values (:clientid,true,true);");
    w.Bind("clientid", clientid);
    w.ExecSQL(t.Connection());
  });
}

TPCServer::TRegistration TPCServer::Register(const std::string& clientid, const std::string& address,
                                             TThreadDB& db) {
  std::lock_guard<std::mutex> g(registerLock_);
  TQuery known("SELECT clientname from pcclient where clientname=:clientid;");
  known.Bind("clientid", clientid);
  if (!db.DBRunQuery(known)) return TRegistration::Failed;
  if (!known.Eof()) {
    for (TAddedId& a : addedIds_)
      if (a.clientid == clientid) a.cameBack = true;
    return AddOrUpdateClient(clientid, db) ? TRegistration::Done : TRegistration::Failed;
  }
  const auto fromAddress = static_cast<size_t>(
      std::count_if(addedIds_.begin(), addedIds_.end(), [&](const TAddedId& a) { return a.address == address; }));
  if (fromAddress >= kPCMaxNewIdsPerAddress && !PruneOneLocked(address, db)) {
    LogRefusal(address, clientid, "too many new client ids from this address");
    return TRegistration::Refused;
  }
  TQuery rows("SELECT count(*) as n from pcclient;");
  if (!db.DBRunQuery(rows)) return TRegistration::Failed;
  if (static_cast<size_t>(rows.FieldByName("n").AsInteger()) >= kPCMaxClientRows && !PruneOneLocked("", db)) {
    LogRefusal(address, clientid, "the table of PC clients is full");
    return TRegistration::Refused;
  }
  if (!AddOrUpdateClient(clientid, db)) return TRegistration::Failed;
  addedIds_.push_back({clientid, address, false});
  return TRegistration::Done;
}

bool TPCServer::PruneOneLocked(const std::string& address, TThreadDB& db) {
  for (auto it = addedIds_.begin(); it != addedIds_.end(); ++it) {
    if (it->cameBack || (!address.empty() && it->address != address)) continue;
    // Connected: the row says so (the client list keeps one connection per
    // address only).
    TQuery connected("select clientname from pcclient where clientname=:clientid and connected=true;");
    connected.Bind("clientid", it->clientid);
    if (!db.DBRunQuery(connected)) return false;
    if (!connected.Eof()) continue;
    TQuery inZone("select playername from zoneplayer where playername=:clientid;");
    inZone.Bind("clientid", it->clientid);
    if (!db.DBRunQuery(inZone)) return false;
    if (!inZone.Eof()) {
      // Someone put it in a zone: it is a client of this site.
      it->cameBack = true;
      continue;
    }
    TQuery del("delete from pcclient where clientname=:clientid and connected=false;");
    del.Bind("clientid", it->clientid);
    if (!db.DBRunCommand(del)) return false;
    WriteLog("PCClient: Removed client id " + CutForLog(it->clientid) + " of " + it->address +
             ", which never came back, to make room");
    addedIds_.erase(it);
    return true;
  }
  return false;
}

void TPCServer::LogRefusal(const std::string& address, const std::string& clientid, const char* why) {
  refusedRegistrations_.fetch_add(1);
  ++refusedSinceLog_;
  // One line now and then: a peer trying ids in a loop must not fill the log.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalLog_ < std::chrono::seconds(5)) return;
  lastRefusalLog_ = now;
  WriteLog("PCClient: " + address + " : Refused client id " + CutForLog(clientid, 64) + ": " + why + " (" +
           std::to_string(refusedSinceLog_) + " refused since the last such line). Disconnecting client");
  refusedSinceLog_ = 0;
}

void TPCServer::SetClientToFalse(const std::string& clientid, TThreadDB& db) {
  if (ShuttingDown.load()) return;
  try {
    TQuery q("UPDATE pcclient set connected=false where clientname=:clientid");
    q.Bind("clientid", clientid);
    db.DBRunCommand(q);
  } catch (const std::exception&) {
    // Logged by the database layer where it can be; the disconnect goes on.
  }
}
