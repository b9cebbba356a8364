/*
 * Carries out the PC client commands against three things: the database tables of known clients,
 * the settings in gSettings, and the running server from gPCClientPlayer(), which may be null. A
 * test sound takes one of two routes chosen by the UseTCP setting: over TCP the server offers the
 * file to the client, over UDP a stream object sends it and is kept in a shared test slot.
 * Stopping follows the same choice. The starter and bind address plugged in by the program are
 * used when the family is switched on.
 */
#include "devices/pcclientfunctions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/alertstate.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "playback/pcclientplayer.h"
#include "playback/streamthreadstream.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";
// Gives the client's connection thread a moment before the next frame.
constexpr std::chrono::milliseconds kAfterFrame{10};

// Guards both the starter and the bind address, so TogglePCClients reads the two as a matching
// pair.
std::mutex gStarterLock;
TPCServerStarter gStarter;
std::string gBindAddress;

// A port in [low, 65535]; nullopt when the text is not a whole number in it.
std::optional<int> Port(const std::string& text, long long low) {
  // The lower bound is the caller's: with low 1 the text "0" gives nullopt, with low 0 it gives
  // port 0.
  long long v = 0;
  if (!TryParseInt(text, v) || v < low || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

// Called when a named client was not found, so the log shows which ids the server does know.
// Without a server only the two headings are written.
void LogConnectedClients(const std::shared_ptr<TPCClientPlayer>& server) {
  WriteLog(kLogPrefix + "Client PC is not connected to server");
  WriteLog(kLogPrefix + "Connected Clients:");
  if (server)
    for (const std::string& id : server->ClientIds()) WriteLog(id);
}

// The UDP stream of the last test; it ends by itself at the end of the file.
class TPCClientTestStream : public TDeviceTestObject {
 public:
  explicit TPCClientTestStream(std::unique_ptr<TStreamThreadStream> s) : stream(std::move(s)) {}
  // A second call does nothing, since the pointer is already null.
  void Stop() override { stream.reset(); }  // terminates and joins
  std::unique_ptr<TStreamThreadStream> stream;
};

void StopTestStream() {
  // The slot is emptied first and the old stream stopped afterwards, so a later call does not find
  // the same object again.
  const std::shared_ptr<TDeviceTestObject> old = SetDeviceTestObject(TDeviceTestPlace::PCClientTestStream, nullptr);
  if (old) old->Stop();
}

// The file inside the sounds folder that the test names: a bare name is
// looked up there, a path must lie there. nullopt for anything else, so a
// test can never hand a client a file from elsewhere on the server.
std::optional<std::filesystem::path> SoundsFile(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are made canonical before they are compared, so ".." parts and links are resolved
  // first: with the folder /srv/sounds, /srv/sounds/../x.wav becomes /srv/x.wav and is refused.
  // The file need not exist for this to succeed.
  const fs::path folder = fs::weakly_canonical(fs::path(SoundsFolder()), ec);
  if (ec) return std::nullopt;
  const fs::path path =
      fs::weakly_canonical(IsBareSoundFileName(file) ? fs::path(SoundsFolderFile(file)) : fs::path(file), ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters, so /srv/sounds2/a.wav does not pass as lying
  // in /srv/sounds. The folder must be used up and something must remain after it, which also
  // refuses the folder itself.
  const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (end != folder.end() || rest == path.end()) return std::nullopt;
  return path;
}

}  // namespace

void SetPCServerStarter(TPCServerStarter starter) {
  std::lock_guard<std::mutex> g(gStarterLock);
  gStarter = std::move(starter);
}

std::string PCServerBindAddress() {
  std::lock_guard<std::mutex> g(gStarterLock);
  return gBindAddress;
}

void SetPCServerBindAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(gStarterLock);
  gBindAddress = address;
}

// The connected state comes from the pcclient table, not from the running server. An empty table
// gives a count of 0 and no CLIENT items.
void ListPCClients(const TRequestReader&, std::string& reply, TThreadDB& db) {
  TQuery q("SELECT clientname,connected from pcclient order by clientname;");
  if (!db.DBRunQuery(q)) {
    reply = StatusError(kDevErrPCClientQuery, kDevMsgPCClientQuery);
    return;
  }
  TResponseBuilder b;
  b.AddCount(q.RecordCount());
  for (q.First(); !q.Eof(); q.Next())
    b.AddItem("CLIENT", {{"NAME", q.FieldByName("clientname").AsString()},
                         {"CONNECTED", q.FieldByName("connected").AsBoolean() ? "True" : "False"}});
  reply = b.Text();
}

void RemovePCClient(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const std::string name = request.Param(0);
  // A running server drops the client before its rows are deleted; with no server only the rows
  // go.
  if (const std::shared_ptr<TPCClientPlayer> server = gPCClientPlayer()) {
    if (const std::optional<std::string> peer = server->RemoveClient(name))
      WriteLog(kLogPrefix + "Removing PC Client: " + *peer);
  }
  // The zone memberships go first. If that delete fails, the pcclient row is still there and the
  // command can be repeated for the same name.
  for (const char* sql :
       {"delete from zoneplayer where playername=:clientname;", "delete from pcclient where clientname=:clientname;"}) {
    TQuery q(sql);
    q.Bind("clientname", name);
    if (!db.DBRunCommand(q)) {
      reply = StatusError(kDevErrPCClientQuery, "Database error removing client. See logs.");
      return;
    }
  }
  reply = StatusOK();
}

void TogglePCClients(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  // Success is assumed here and replaced only when the server cannot be started. Only the exact
  // text TRUE switches the family on; anything else takes the other branch.
  reply = StatusOK();
  if (request.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + "PC clients enabled");
    gSettings.SetEnablePCClients(true);
    TPCServerStarter starter;
    std::string bind;
    {
      // Copies both values and lets go of the lock before the starter runs. The mutex is not
      // recursive, so a starter that called PCServerBindAddress() under it would deadlock.
      std::lock_guard<std::mutex> g(gStarterLock);
      starter = gStarter;
      bind = gBindAddress;
    }
    const std::string error = starter ? starter(bind) : std::string("no PC client server in this program");
    if (!error.empty()) {
      // The family is on, but no client can connect: the caller must know.
      const std::string port = std::to_string(gSettings.ServerPort());
      WriteLog(kLogPrefix + "Unable to start PC server listener on TCP port " + port + ": " + error);
      reply = StatusError(kPCErrServerPort, "WARNING: Unable to start PC server listener on TCP port " + port);
    }
    // Set even when the listener failed, because the family itself counts as on.
    gZonesVisible = true;
  } else {
    WriteLog(kLogPrefix + "PC clients disabled");
    gSettings.SetEnablePCClients(false);
    // Zones stay visible as long as at least one other family that can play to them is enabled.
    gZonesVisible = gSettings.EnableNetworkAudio() || gSettings.EnableBarix() || gSettings.EnableUSBRelayController() ||
                    gSettings.EnablePhone() || gSettings.EnableSIPDest();
  }
  SaveServerSettings();
}

void PCClientSetOptions(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Setting PC Client options");
  gSettings.SetUseTCP(request.Param(0) == "True");
  // Each value is taken once its own check passes; the first bad one ends
  // the command.
  const struct {
    std::size_t index;
    long long low;
    void (TServerSettings::*set)(int);
    long long code;
    std::string_view message;
    long long notNumberCode;
  } ports[] = {
      {1, 0, &TServerSettings::SetServerPort, kPCErrServerPort, kPCMsgServerPort, kPCErrServerPort},
      {2, 1, &TServerSettings::SetScheduledAudioUDPPort, kPCErrUDPPort, kPCMsgUDPPort, kPCErrUDPPort},
      {3, 1, &TServerSettings::SetIntercomUDPPort, kPCErrIntercomPort, kPCMsgIntercomPort, kPCErrIntercomPort},
      {4, 1, &TServerSettings::SetPCClientUDPCommandPort, kPCErrUDPPort, kPCMsgCommandPort, kPCErrCommandPort},
  };
  for (const auto& p : ports) {
    long long number = 0;
    // Parsed separately first because Port() returns nullopt both for text and for a number out of
    // range, and the two may need different codes.
    if (!TryParseInt(request.Param(p.index), number)) {
      reply = StatusError(p.notNumberCode, p.message);
      return;
    }
    const std::optional<int> port = Port(request.Param(p.index), p.low);
    if (!port) {
      reply = StatusError(p.code, p.message);
      return;
    }
    (gSettings.*p.set)(*port);
  }
  bool notifUDP = false;
  // Unlike a bad port, a bad boolean leaves by exception and sets no reply here. The quoted text
  // is cut to 40 characters.
  if (!TryTextToBool(request.Param(5), notifUDP))
    throw EXmlRequestError("'" + request.Param(5).substr(0, 40) + "' is not a valid boolean value");
  gSettings.SetClientPCNotifUseUDP(notifUDP);
  SaveServerSettings();
  WriteLog("Device Manager - PC Client port settings updated");
  WriteLog(std::string("Device Manager - Use TCP: ") + (gSettings.UseTCP() ? "True" : "False"));
  WriteLog("Device Manager - TCP Port: " + std::to_string(gSettings.ServerPort()));
  WriteLog("Device Manager - UDP Port: " + std::to_string(gSettings.ScheduledAudioUDPPort()));
  WriteLog("Device Manager - Intercom UDP Port: " + std::to_string(gSettings.IntercomUDPPort()));
  reply = StatusOK();
}

void TestPCClientSound(const TRequestReader& request, std::string& reply, TThreadDB&) {
  // Checked before anything else, so a test neither starts nor replaces a stream while an alert is
  // active.
  if (gAlertState.Active()) {
    reply = DeviceTestRefusedReply();
    return;
  }
  const std::string file = request.Param(0);
  const std::string client = request.Param(1);
  WriteLog(kLogPrefix + "Testing PC Client sounds: " + client);
  const std::optional<std::filesystem::path> path = SoundsFile(file);
  if (!path) {
    WriteLog(kLogPrefix + "Refused a PC Client test of a file outside the sounds folder: " + file.substr(0, 200));
    reply = StatusError(kDevErrAlertInProgress, kPCMsgOutsideSounds);
    return;
  }
  // From here on the reply stays OK: a client that is not connected, or a missing file on the TCP
  // route, does not turn it into an error.
  reply = StatusOK();
  const bool useTCP = gSettings.UseTCP();
  // The previous UDP test ends before the new client is looked up, so it stops even if that client
  // turns out not to be connected.
  if (!useTCP) StopTestStream();
  const std::shared_ptr<TPCClientPlayer> server = gPCClientPlayer();
  const std::optional<TPCClientRef> found = server ? server->OfferFile(client, path->string()) : std::nullopt;
  if (!found) {
    LogConnectedClients(server);
    return;
  }
  if (!useTCP) {
    WriteLogExtended("DeviceManagerFunctions - Sending UDP audio to PC Client: " + client);
    TPlayerList list;
    list.Add(found->peeraddress, 0);
    // The slot keeps the stream alive after this function returns; StopTestStream later takes it
    // out and joins it.
    SetDeviceTestObject(TDeviceTestPlace::PCClientTestStream,
                        std::make_shared<TPCClientTestStream>(TStreamThreadStream::Create(
                            list, gSettings.ScheduledAudioUDPPort(), path->string(), false, false)));
    return;
  }
  std::error_code ec;
  // SoundsFile accepts a path that does not exist, so existence is checked before the offer is
  // sent. With the error code overload a failed check returns false and does not throw.
  if (!std::filesystem::is_regular_file(*path, ec)) return;
  WriteLog(kLogPrefix + "Sending TCP PC Client test to: " + found->peeraddress + " File: " + path->filename().string());
  server->SendAudioFileOffer(*found, path->string());
  std::this_thread::sleep_for(kAfterFrame);
}

void StopPCClientTest(const TRequestReader& request, std::string& reply, TThreadDB&) {
  if (gAlertState.Active()) {
    reply = DeviceTestRefusedReply();
    return;
  }
  const std::string client = request.Param(0);
  WriteLog(kLogPrefix + "Stopping PC Client test: " + client);
  reply = StatusOK();
  // On the UDP route the sound comes from the stream in the slot, so stopping that is enough and
  // the client name is only logged.
  if (!gSettings.UseTCP()) {
    StopTestStream();
    return;
  }
  const std::shared_ptr<TPCClientPlayer> server = gPCClientPlayer();
  const std::optional<TPCClientRef> found = server ? server->MarkRegistered(client) : std::nullopt;
  if (!found) {
    WriteLog("Client PC is not connected to server");
    return;
  }
  // On the TCP route there is no local stream to end; the client is told to stop.
  server->SendStop(*found);
  std::this_thread::sleep_for(kAfterFrame);
}

// The size is fixed by kPCClientCommandCount, so it must change together with the rows: an extra
// row does not compile, and a missing one leaves an entry with an empty name and a null handler.
const TPCClientCommand kPCClientCommands[kPCClientCommandCount] = {
    {"LISTPCCLIENTS", &ListPCClients},        {"REMOVEPCCLIENT", &RemovePCClient},
    {"TOGGLEPCCLIENTS", &TogglePCClients},    {"TESTPCCLIENTSOUND", &TestPCClientSound},
    {"STOPPCCLIENTSOUND", &StopPCClientTest}, {"PCCLIENTSETOPTIONS", &PCClientSetOptions},
};
