// What bell playback needs of the PC client server: offer a file to a
// connected client, send it the play request, and later the stop. The server
// lives above playback and plugs itself in here while it runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framedtcpserver.h"

// A connected client found by id. Writes through it simply fail once the
// connection has ended.
struct TPCClientRef {
  std::string clientid;
  std::string peeraddress;
  std::weak_ptr<TServerConnection> connection;
};

class TPCClientPlayer {
 public:
  virtual ~TPCClientPlayer() = default;
  // The connected client with this id, which may now ask for file; nullopt
  // when no connected client has the id.
  virtual std::optional<TPCClientRef> OfferFile(const std::string& clientid, const std::string& file) = 0;
  // The play request for file as one frame; true when it was written whole.
  virtual bool SendAudioFileOffer(const TPCClientRef& client, const std::string& file) = 0;
  // The same request, only when it goes out at once without waiting for
  // the connection (a bell's start gate sends it from the thread that opens
  // the gate). nullopt: not written; send it with SendAudioFileOffer.
  virtual std::optional<bool> TrySendAudioFileOffer(const TPCClientRef& /*client*/, const std::string& /*file*/) {
    return std::nullopt;
  }
  virtual bool SendStop(const TPCClientRef& client) = 0;

  // What the PC client device commands need besides.
  // The connected client with this id, marked registered (so its requests
  // are served); nullopt when none.
  virtual std::optional<TPCClientRef> MarkRegistered(const std::string& clientid) = 0;
  // Closes the client's connection and takes it off the list; its peer
  // address, or nullopt when no connected client has the id.
  virtual std::optional<std::string> RemoveClient(const std::string& clientid) = 0;
  // The connected client with this id as it stands (a live SIP page sends
  // its audio to the client's address); nullopt when none.
  virtual std::optional<TPCClientRef> FindClient(const std::string& clientid) const = 0;
  // The ids of the listed connections, in list order ("" for unregistered ones).
  virtual std::vector<std::string> ClientIds() const = 0;
};

// The running PC client server; null while there is none. A reader keeps it
// alive while it uses it.
std::shared_ptr<TPCClientPlayer> gPCClientPlayer();
void SetPCClientPlayer(std::shared_ptr<TPCClientPlayer> player);
