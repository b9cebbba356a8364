// The server the PC clients keep their connection to. A PC client plays bells
// and pages through its PC's speakers: it connects, is welcomed, registers with
// its client id, is pinged while idle, and receives play and stop requests
// from bell playback, intercom and the device tests. When it lacks the file it
// was told to play it asks for it, and gets the file over the same connection.
// The server also keeps table pcclient (known clients and whether they are
// connected) and tells the windows when a client comes or goes.
//
// Threads: one per connection (the framed server's), one ping thread; both are
// owned here and joined by StopServer. Any thread may write play and stop
// requests; each frame goes out whole under the connection's write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/framedtcpserver.h"
#include "playback/pcclientplayer.h"

class TThreadDB;

// The fixed texts of the PC client protocol. They are not closed XML elements;
// the clients compare them as written.
inline constexpr std::string_view kPCWelcome = R"(<DATA FORMAT="WELCOME" MACSUPPORT="TRUE">)";
inline constexpr std::string_view kPCPing = R"(<DATA COMMAND="PING">)";
inline constexpr std::string_view kPCStop = R"(<DATA FORMAT="STOP">)";
// After the frame with a requested file's bytes.
inline constexpr std::string_view kPCFileDone = R"(<DATA STATUS="DONE">)";
// Instead of a file that cannot be sent; the leading space is what the
// clients know it by.
inline constexpr std::string_view kPCFileUnavailable = R"( <DATA STATUS="DONE">)";
// The value a client's request starts with when it lacks the offered file.
inline constexpr std::string_view kPCFileNotFound = "FILE NOT FOUND";

inline constexpr std::chrono::milliseconds kPCPingInterval{3000};
// The clients' messages are short texts (a welcome response, a ping answer,
// a file request); a longer frame is not from a PC client.
inline constexpr std::size_t kPCMaxMessageBytes = 16 * 1024;
// Client ids and the file names in requests, in characters, as the clients
// keep them.
inline constexpr std::size_t kPCMaxNameChars = 255;
// How many of the files offered to one connection it may still ask for.
inline constexpr size_t kPCOfferedFilesKept = 32;
// A client registers with no login, and every new id is a row of table
// pcclient. New ids from one address, and rows in all, are bounded: a site's
// PCs each have an address of their own and reuse their id, while a peer
// inventing ids could otherwise grow the database without end. At a bound,
// the oldest new id that never came back on a later connection, is not
// connected and is in no zone gives way; when none may, the newcomer is
// refused.
inline constexpr size_t kPCMaxNewIdsPerAddress = 32;
inline constexpr size_t kPCMaxClientRows = 2000;

enum class TPCClientState : uint8_t {
  Registered = 2,   // id known; file requests are served
  WelcomeSent = 3,  // waiting for a welcome response with a client id
  New = 4,          // welcome not yet sent
};

// One connection, as the server keeps it. Fields other than idle are read
// and written under the server's client-list lock.
struct TPCClientRec {
  std::string peeraddress;
  TClock::time_point connecttime;
  std::weak_ptr<TServerConnection> connection;  // the record must not keep it alive
  TPCClientState state = TPCClientState::New;
  std::string clientid;
  // The file of the newest play request, and the few before it, newest last.
  std::string offeredfile;
  std::deque<std::string> offeredfiles;
  // Set while the connection waits for the client's next message; only idle
  // clients are pinged, so a ping never lands in the middle of a file send.
  std::atomic<bool> idle{false};
};

// A copy of one record, for lists and logs.
struct TPCClientInfo {
  std::string clientid;
  std::string peeraddress;
  TPCClientState state = TPCClientState::New;
  std::string offeredfile;
  bool idle = false;
  TClock::time_point connecttime;
};

struct TPCSendResult {
  bool found = false;  // a connected client has the id
  bool sent = false;   // the whole frame was written
  TPCClientRef client;
};

class TPCServer : public TPCClientPlayer, private IFramedServerHandler {
 public:
  // bindAddress "" listens on every interface (the program); tests give
  // "127.0.0.1".
  explicit TPCServer(std::string bindAddress = "");
  ~TPCServer() override;  // StopServer()
  TPCServer(const TPCServer&) = delete;
  TPCServer& operator=(const TPCServer&) = delete;

  // Marks every row of pcclient disconnected, then listens on ServerPort and
  // starts the ping thread. False when the listener cannot start; LastError()
  // then says why.
  bool InitServer();
  // Listens again after StopServer (or the first time) without touching the
  // table; does nothing while listening. Throws when the port cannot be used.
  void ActivateServer();
  // Stops the ping thread, closes the listener and every connection, and
  // returns once every thread has ended and been joined (each connection's
  // disconnect handling has run). Not from one of the server's own threads.
  void StopServer();

  bool Active() const { return active_.load(); }
  uint16_t Port() const { return port_.load(); }
  std::string LastError() const;

  // The first connection registered with this client id (exact compare).
  std::optional<TPCClientRef> FindClient(const std::string& clientid) const override;
  // FindClient, and the file becomes the one the client may ask for (state
  // Registered, offered file := file).
  std::optional<TPCClientRef> OfferFile(const std::string& clientid, const std::string& file) override;
  // The play request for file (its name without folder and its size) as one
  // frame. Call after OfferFile, so the client's request for it is served.
  bool SendAudioFileOffer(const TPCClientRef& client, const std::string& file) override;
  std::optional<bool> TrySendAudioFileOffer(const TPCClientRef& client, const std::string& file) override;
  bool SendStop(const TPCClientRef& client) override;
  // OfferFile, then SendAudioFileOffer.
  TPCSendResult PlayFileToClient(const std::string& clientid, const std::string& file);
  // The client's state becomes Registered, then the stop request is sent.
  TPCSendResult StopClient(const std::string& clientid);
  // Closes the client's connection and takes it off the list; its disconnect
  // handling follows on its own thread. The peer address, or nullopt when no
  // connected client has the id.
  std::optional<std::string> RemoveClient(const std::string& clientid) override;
  std::optional<TPCClientRef> MarkRegistered(const std::string& clientid) override;

  std::vector<TPCClientInfo> Clients() const;
  // The ids of the listed connections, in list order ("" for those that have
  // not registered).
  std::vector<std::string> ClientIds() const override;

  // One ping pass: every idle connection gets the ping.
  void PingClients();

  // <DATA FORMAT="AUDIOFILE" FILENAME="name" FILESIZE="size">: name is the
  // part after the last '/' or '\', size the file's size in bytes (0 when it
  // cannot be read).
  static std::string AudioFileOfferText(const std::string& file);
  // The name a client knows a file by: the part after the last '/' or '\'.
  static std::string ClientFileName(const std::string& file);
  // Inserts the client's row (enabled, connected) or marks it connected, in
  // one transaction. False (logged by the database layer) on failure.
  static bool AddOrUpdateClient(const std::string& clientid, TThreadDB& db);
  // Marks the client's row disconnected, unless shutting down. Failures are
  // logged by the database layer and otherwise ignored.
  static void SetClientToFalse(const std::string& clientid, TThreadDB& db);

  // New client ids refused at a bound, since the server object was made.
  uint64_t RefusedRegistrations() const { return refusedRegistrations_.load(); }

 private:
  bool OnConnect(const TConnectionPtr& connection) override;
  void OnFrame(const TConnectionPtr& connection, std::string& frame) override;
  void OnDisconnect(const TConnectionPtr& connection) override;
  void OnException(const TConnectionPtr& connection, const std::exception& error) override;
  void OnListenException(const ESocketError& error) override;

  enum class TRegistration { Done, Refused, Failed };
  // AddOrUpdateClient within the bounds on new ids (kPCMaxNewIdsPerAddress,
  // kPCMaxClientRows).
  TRegistration Register(const std::string& clientid, const std::string& address, TThreadDB& db);
  // Deletes the row of the oldest new id (of address, or of any address
  // when empty) that may give way; false when none may. Under registerLock_.
  bool PruneOneLocked(const std::string& address, TThreadDB& db);
  void LogRefusal(const std::string& address, const std::string& clientid, const char* why);
  void HandleWelcomeResponse(const TConnectionPtr& c, TPCClientRec& rec, const std::string& text);
  void HandleClientMessage(const TConnectionPtr& c, TPCClientRec& rec, const std::string& text);
  void SendRequestedFile(const TConnectionPtr& c, TPCClientRec& rec, const std::string& text);
  // The first record with the id, or null; under clientsLock_.
  std::shared_ptr<TPCClientRec> FindLocked(const std::string& clientid) const;
  static TPCClientRef RefOf(const TPCClientRec& rec);

  // False when pinging should stop (server inactive or shutting down).
  bool PingPass();
  void PingLoop(std::shared_ptr<TClock> clock, TClock::mono_point first);
  void StopPingThread();

  const std::string bindAddress_;

  std::mutex startStopLock_;  // InitServer/ActivateServer/StopServer; guards tcp_ and the ping thread
  std::unique_ptr<TFramedTcpServer> tcp_;
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> port_{0};

  mutable std::mutex errorLock_;
  std::string lasterror_;

  mutable std::mutex clientsLock_;  // Clients and the fields of its records
  std::vector<std::shared_ptr<TPCClientRec>> clients_;

  // The ids this server added to pcclient, oldest first, with the address
  // that added them; an id that registers again on a later connection has
  // come back and stays.
  struct TAddedId {
    std::string clientid;
    std::string address;
    bool cameBack = false;
  };
  std::mutex registerLock_;  // registrations one at a time; addedIds_ and the log throttle
  std::deque<TAddedId> addedIds_;
  std::atomic<uint64_t> refusedRegistrations_{0};
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  uint64_t refusedSinceLog_ = 0;

  std::thread pingThread_;
  std::shared_ptr<TClock> pingClock_;
  std::atomic<bool> pingStop_{false};
  std::mutex pingLock_;
  std::condition_variable pingEnded_;
  bool pingDone_ = false;
};

// The running PC client server, or null. A reader keeps it alive while it uses
// it; the server host and the PC client commands set it.
std::shared_ptr<TPCServer> gPCServer();
void SetPCServer(std::shared_ptr<TPCServer> server);

// The warning shown when the listener cannot start.
std::string PCServerStartWarning(int port, const std::string& error);
