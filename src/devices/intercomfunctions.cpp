/*
 * Answers requests that play a recorded file to zones, stop it, tell which live devices belong to
 * zones, or list the zones. A play or stop reads the zone count, resolves the zone elements to
 * names, ids and players, merges the players, and hands them to one function per enabled output
 * kind. Those functions leave what they start in gIntercom, where a later command finds it to stop
 * or replace it. gIntercomLock guards that state: helpers ending in Locked and the Play functions
 * expect the caller to hold it, and taking it again inside them would deadlock.
 */
#include "devices/intercomfunctions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/addresstext.h"
#include "core/alertstate.h"
#include "core/commandsql.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/barixplayerthread.h"
#include "devices/barixsettingsthread.h"
#include "devices/playerservice.h"
#include "platform/confinedfile.h"
#include "platform/platformlog.h"
#include "platform/soundoutput.h"
#include "playback/barixconvertthread.h"
#include "playback/belloutputs.h"
#include "playback/multicastsendthread.h"
#include "playback/pcclientplayer.h"
#include "playback/sipservices.h"
#include "playback/soundcardoutputs.h"
#include "playback/streamthreadstream.h"

using namespace std::chrono_literals;

namespace {

const std::string kLogPrefix = "IntercomFunctions: ";
// How long a play waits for the SIP destination manager to take its call.
constexpr auto kSIPHandOffWait = 10s;

// One zone element of a request. A name without a row keeps an empty id and no players, yet the
// zone still counts, because sound cards and SIP destinations are chosen by the zone name alone.
struct TIntercomZone {
  std::string name;
  std::string id;  // "" when the name has no row
  std::vector<std::string> players;
};

// Everything the last play started, kept until the next play, a stop or the
// shutdown.
struct TIntercomObjects {
  std::vector<std::unique_ptr<TMultiCastSendThread>> multicast;   // gintercommulticastthreads
  std::vector<std::shared_ptr<TSoundPlayback>> soundouts;         // gintercomsoundouts
  std::vector<std::unique_ptr<TStreamThreadStream>> pcstreams;    // gintercompcstreams
  std::vector<std::unique_ptr<TStreamThreadStream>> barixstreams; // gintercombarixstreams
  // One thread serves the whole device list of a play, so there is a single slot. Assigning a new
  // thread destroys the old one, which PlayBarix stops beforehand.
  std::unique_ptr<TBarixConvertThread> barixconvert;              // gintercombarixconvert
  // One push per device, used when Barix runs over TCP with format 0. Entries stay until
  // ReapBarixLocked finds them played, or until shutdown.
  std::vector<std::unique_ptr<TBarixPlayerThread>> barixpushes;
  // The stop commands sent by StopRecordedAudio to single devices. They are kept here so that each
  // thread object lives until it has finished.
  std::vector<std::unique_ptr<TBarixSettingsThread>> barixcommands;
  // Must be joined before it is assigned again, since assigning to a joinable std::thread ends the
  // program.
  std::thread playerservice;  // the requests of the last play or stop to the player service
  std::string sipextension;   // gintercomsipextension
  // Tells whether sipextension counts. A failed hand-over clears only this flag and leaves the
  // text behind, so the two must be read together.
  bool sipactive = false;     // gintercomsipactive

  // Destroying a joinable std::thread calls std::terminate, so the join has to happen in the
  // destructor body, before the members go.
  ~TIntercomObjects() {
    if (playerservice.joinable()) playerservice.join();
  }
};

// Held for a whole command: the lists are not touched by two commands at once.
std::mutex gIntercomLock;
TIntercomObjects gIntercom;

// All senders are told to stop before the first one is joined, so they wind down side by side and
// the wait is about that of the slowest, not the sum of all.
void StopMulticastLocked() {
  for (auto& t : gIntercom.multicast) t->SetStopped();
  // Destruction joins each sender, so none outlives the list.
  gIntercom.multicast.clear();
}

// Terminates every stream before destroying the first, in the same two passes as the multicast
// stop. An empty list is fine and stays empty.
void TerminateStreams(std::vector<std::unique_ptr<TStreamThreadStream>>& list) {
  for (auto& t : list) t->Terminate();
  list.clear();
}

// Each stop has its own try block, so a playback that throws does not keep the ones after it
// sounding. The list is left filled; callers that want it empty clear it themselves.
void StopSoundOutsLocked() {
  for (auto& p : gIntercom.soundouts) {
    try {
      p->Stop();
    } catch (const std::exception&) {
    }
  }
}

// Blocks until the requests of the last play or stop have gone through. When no thread was
// started, or it was already joined, joinable() is false and nothing happens.
void JoinPlayerServiceLocked() {
  if (gIntercom.playerservice.joinable()) gIntercom.playerservice.join();
}

// Ends the Barix pushes and commands that are over, so the lists do not grow.
void ReapBarixLocked() {
  // Erasing an entry destroys its thread object, so only pushes that report their file as played
  // are taken out. Running ones stay and can still be stopped.
  std::erase_if(gIntercom.barixpushes, [](const auto& t) { return t->fileplayed(); });
  std::erase_if(gIntercom.barixcommands, [](const auto& t) { return t->finished(); });
}

// The zones that follow PARAMETERS, each with its id and players.
std::vector<TIntercomZone> ResolveZones(const TRequestReader& request, long long count, TThreadDB& db) {
  // The first three children of the root precede the zones, so zone i is child 3 + i. A count of 2
  // needs at least five children and reads numbers 3 and 4.
  const std::vector<TXmlElementView> children = request.Root().Children();
  // The negative test must come first, as the cast to size_t would turn -1 into a huge number. The
  // upper limit keeps the addition of 3 from overflowing. Children beyond the count are ignored,
  // and a count too large for the request throws before any query runs.
  if (count < 0 || count > kMaxIntercomZones || static_cast<std::size_t>(count) + 3 > children.size())
    throw EXmlRequestError("INTERCOM names " + std::to_string(count) + " zones but carries " +
                           std::to_string(children.size() > 3 ? children.size() - 3 : 0));
  std::vector<TIntercomZone> zones;
  for (long long i = 0; i < count; ++i) {
    TIntercomZone z;
    z.name = EscapeQuotes(children[static_cast<std::size_t>(3 + i)].Attr(0));
    TQuery q("select zoneid from zone where zonename=:zonename");
    q.Bind("zonename", z.name);
    // A failed query and an unknown name end alike: the id stays empty, the player lookup is
    // skipped, and the zone is still returned.
    if (db.DBRunQuery(q) && !q.Eof()) z.id = q.FieldByName("zoneid").AsString();
    if (!z.id.empty()) {
      TQuery p("select playername from zoneplayer where zoneid=:zoneid");
      p.Bind("zoneid", z.id);
      if (db.DBRunQuery(p))
        for (; !p.Eof(); p.Next()) z.players.push_back(p.FieldByName("playername").AsString());
    }
    // Request order is kept. PlaySIPDestination depends on it, since it looks at the first zone
    // only.
    zones.push_back(std::move(z));
  }
  return zones;
}

// The players of all the zones, each once: a device in two of the zones
// gets the message once.
TZonePlayersByPath FanOut(const std::vector<TIntercomZone>& zones) {
  // Add sorts the names as it takes them: the multicast path reads the mcast list, while Barix, PC
  // clients and the player service each match the plain list against their own devices.
  TZonePlayersByPath players;
  for (const TIntercomZone& z : zones)
    for (const std::string& player : z.players) players.Add(player);
  return players;
}

// The index differs by command: a play carries the file at 0 and the count at 1, the other callers
// have the count at 0. On false the error status is already in reply and the caller just returns.
// Only the number format is checked here; ResolveZones checks the range and throws.
bool ReadZoneCount(const TRequestReader& request, std::size_t index, long long code, long long& count,
                   std::string& reply) {
  request.RequireParameters();
  if (TryParseInt(request.Param(index), count)) return true;
  reply = StatusError(code, kIntercomMsgZoneCount);
  return false;
}

// The first device of the Barix list with this name that may be sent to.
std::optional<int> BarixDeviceFor(const TBarixDeviceList& list, const std::string& player) {
  // An inactive entry is passed over unless the setting allows sending to it. If a name is listed
  // twice, first inactive and then active, the second index is returned. The index refers to the
  // list passed in.
  const bool sendOffline = gSettings.BarixSendUDPIfPingFails();
  for (int i = 0; i < list.count; ++i) {
    const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
    if (d.playername == player && (d.active || sendOffline)) return i;
  }
  return std::nullopt;
}

// --- the play paths

void PlayMulticast(const TZonePlayersByPath& players, const std::string& file, TThreadDB& db) {
  // Runs before the groups are looked at, so a play whose zones hold no multicast group still ends
  // the senders of the previous one.
  StopMulticastLocked();
  for (const std::string& group : players.mcast) {
    if (gIntercom.multicast.size() >= kMaxIntercomMulticastThreads) return;
    TQuery q(
        "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast where "
        "multicastname=:multicastname");
    q.Bind("multicastname", group);
    // A group that cannot be read or has no row is skipped, and the remaining groups still get the
    // message.
    if (!db.DBRunQuery(q) || q.Eof()) continue;
    gIntercom.multicast.push_back(TMultiCastSendThread::CreateIt(
        q.FieldByName("ipaddress").AsString(), static_cast<int>(q.FieldByName("multicastport").AsInteger()),
        q.FieldByName("interfaceip").AsString(), static_cast<int>(q.FieldByName("ttl").AsInteger()),
        gPCMFormat44k(), gULawFormat8k(), file, true,
        static_cast<int>(q.FieldByName("polycomchannel").AsInteger()), TPCMAudioFormat::g711u));
  }
}

// Takes one of three routes. Format 0 over TCP starts a push per device; format 0 otherwise starts
// one stream for all addresses; a format other than 0 starts one convert thread for all addresses,
// over TCP too. The settings are read once at the top, so every device of a play takes the same
// route.
void PlayBarix(const TZonePlayersByPath& players, const std::string& file) {
  const bool useTcp = gSettings.BarixUseTCP();
  const int format = gSettings.BarixFormat();
  const bool rtp = gSettings.BarixUseRDP();
  if (!useTcp) TerminateStreams(gIntercom.barixstreams);
  // The old convert thread is told to end here because the assignment further down creates the new
  // one first and only then destroys the old. Without this step the old one would get no stop
  // signal before its successor starts.
  if (format != 0 && gIntercom.barixconvert) {
    gIntercom.barixconvert->SetStopped();
    gIntercom.barixconvert->Terminate();
  }
  ReapBarixLocked();
  const TBarixDeviceList list = BarixDevices.Get();
  TPlayerList udp;
  for (const std::string& player : players.plain) {
    const std::optional<int> index = BarixDeviceFor(list, player);
    if (!index) continue;
    const BarixRec& d = list.devices[static_cast<std::size_t>(*index)];
    if (useTcp) {
      WriteLogExtended("Intercom - Sending TCP audio to Barix: " + d.playername);
      // Leaves the loop turn whether or not a push was created, so a device on this route never
      // also lands in the address list. With TCP and another format the code falls through to the
      // list.
      if (format == 0) {
        if (auto t = TBarixPlayerThread::CreateIt(*index, file)) gIntercom.barixpushes.push_back(std::move(t));
        continue;
      }
    }
    WriteLogExtended("Intercom - Sending UDP audio to Barix: " + d.playername);
    // Despite its name, the list also holds devices reached over TCP when the format is not 0: the
    // transport is chosen later, by the type given to the convert thread.
    udp.Add(d.playerip, 0);
  }
  // Empty when no player matched a device, or when each match already got its own push.
  if (udp.pcnt == 0) return;
  if (format != 0) {
    const TWaveFormatPair conv = BarixConvertorFormats(file);
    // RTP wins over TCP: with both settings on the type is bstRTP, and bstTCP is used only when
    // RTP is off.
    const int type = rtp ? bstRTP : (useTcp ? bstTCP : bstUDP);
    gIntercom.barixconvert = TBarixConvertThread::CreateList(udp, file, type, conv.input, conv.output);
  } else if (!useTcp) {
    gIntercom.barixstreams.push_back(TStreamThreadStream::Create(
        udp, rtp ? gSettings.BarixRDPPort() : gSettings.BarixUDPPort(), file, rtp, true));
  }
}

void PlayPCClients(const TZonePlayersByPath& players, const std::string& file) {
  const bool useTcp = gSettings.UseTCP();
  // Done before the server is looked up, so the UDP streams of the last play end even when no PC
  // client server exists.
  if (!useTcp) TerminateStreams(gIntercom.pcstreams);
  const std::shared_ptr<TPCClientPlayer> server = gPCClientPlayer();
  if (!server) return;
  TPlayerList list;
  for (const std::string& player : players.plain) {
    // The file is offered to the server for both transports, ahead of the choice between them. A
    // player without a client reference is skipped. Over TCP each client then gets its own offer;
    // over UDP the addresses are collected for one shared stream.
    const std::optional<TPCClientRef> client = server->OfferFile(player, file);
    if (!client) continue;
    if (useTcp) {
      WriteLogExtended("Intercom - Sending TCP audio to " + client->peeraddress);
      server->SendAudioFileOffer(*client, file);
    } else {
      WriteLogExtended("Intercom - Sending UDP audio to PC Client: " + player);
      list.Add(client->peeraddress, 0);
    }
  }
  if (!useTcp && list.pcnt > 0)
    gIntercom.pcstreams.push_back(TStreamThreadStream::Create(list, gSettings.ScheduledAudioUDPPort(), file, false, true));
}

// The zones' players that are players of the local service, in zone order.
std::vector<std::string> PlayerServicePlayers(const TZonePlayersByPath& zonePlayers) {
  const PlayerListRec players = CD3OPlayers.Get();
  std::vector<std::string> out;
  // The player table is read from entry 1 up to playercnt, bounded by kMaxPlayers. With a
  // playercnt of 3, entries 1, 2 and 3 are compared. The break at the first match keeps a name
  // that the table holds twice from being returned twice. At most 256 names are returned.
  for (const std::string& player : zonePlayers.plain)
    for (int i = 1; i <= players.playercnt && i <= PlayerListRec::kMaxPlayers; ++i)
      if (players.plist[static_cast<std::size_t>(i)].playername == player && out.size() < 256) {
        out.push_back(player);
        break;
      }
  return out;
}

// The intercom's stop names its command "Stop", unlike the device test's.
std::string IntercomStopRequest(const std::string& playerid) {
  // The id becomes an attribute value, so it is escaped: a bare quote or ampersand in it would
  // break the element.
  return "<player command=\"Stop\" playerid=\"" + XmlEscapeAttr(playerid) + "\"/>";
}

// Sends one request per player to the service on a thread of its own, so
// the command does not wait for the service.
void SendToPlayerService(const std::vector<std::string>& players, const std::string& file, bool stop) {
  // Needed before the thread is assigned below, and it also keeps the order: a stop is not sent
  // until the requests of the play before it are done. The price is that a command may wait here
  // for the previous batch.
  JoinPlayerServiceLocked();
  if (players.empty()) return;
  for (const std::string& p : players)
    WriteLogExtended((stop ? "Intercom - Stopping audio on CD3O: " : "Intercom - Sending audio to CD3O: ") + p);
  // Names and file are captured by copy because the thread outlives this call and the caller's
  // variables. A failed exchange is caught inside the loop, so the next player still gets its
  // request. For a stop the file is not used.
  gIntercom.playerservice = std::thread([players, file, stop] {
    for (const std::string& p : players) {
      const std::string id = PlayerIdByName(p);
      try {
        PlayerServiceExchange(stop ? IntercomStopRequest(id) : PlayerServicePlayRequest(file, id));
      } catch (const std::exception& e) {
        WriteLog(kLogPrefix + "Unable to reach the CD3O service: " + e.what());
      }
    }
  });
}

// Picks cards by zone name, not by player, so a zone without a database row can still play. A
// sound card zone uses the configured device; "SCARD:Lobby" looks up the device named "Lobby", the
// text after the six characters of the prefix. The bare prefix is too short to match.
void PlaySoundCard(const std::vector<TIntercomZone>& zones, const std::string& file) {
  struct TCard {
    int device;
  };
  std::vector<TCard> cards;
  for (const TIntercomZone& z : zones) {
    if (IsSoundCardZone(z.name)) {
      cards.push_back({gSettings.SoundDevice()});
    } else if (gSettings.EnableMultipleSoundCards() && z.name.size() >= 7 && z.name.rfind("SCARD:", 0) == 0) {
      cards.push_back({GetSoundDeviceIndex(z.name.substr(6), gSettings.RescanSoundCards())});
    }
  }
  // Unlike the multicast path, a play without a sound card zone returns before touching the
  // earlier sounds, which go on.
  if (cards.empty()) return;
  WriteLogExtended("Intercom - Sending sound card audio");
  // Stop has to precede the clear: clearing drops only this list's shared reference, which need
  // not end a sound.
  StopSoundOutsLocked();
  gIntercom.soundouts.clear();
  const std::shared_ptr<TSoundOutput> output = GetSoundOutput();
  for (const TCard& c : cards) gIntercom.soundouts.push_back(output->Play(c.device, file, 100));
}

void PlaySIPDestination(const std::vector<TIntercomZone>& zones, const std::string& file) {
  if (zones.empty()) return;
  // Only the first zone can name a SIP destination, and it needs at least one character after
  // "SIP:".
  const std::string& name = zones.front().name;
  if (name.size() <= 4 || name.rfind("SIP:", 0) != 0) return;
  const std::shared_ptr<TSIPDestRequestFields> manager = SIPDestManager();
  if (!manager) return;
  std::string extension;
  std::string zoneCode;
  ParseSIPPlayerName(name, extension, zoneCode);
  if (extension.empty()) return;
  // Like every requester: one hand-over at a time, and the call counts as
  // handed over only once the manager has taken it.
  std::lock_guard<std::mutex> g(SIPDestRequestLock);
  // An extension that is already playing is left alone, and the recorded extension and flag keep
  // their earlier values.
  if (manager->IsExtensionPlaying(extension)) return;
  gIntercom.sipextension = extension;
  gIntercom.sipactive = true;
  TSIPDestCallRequest request;
  request.sendsoundfile = file;
  request.sendextension = extension;
  request.sendzone = zoneCode;
  request.playincomingaudio = false;
  const TSIPDestRequestFields::TTicket ticket = manager->RequestCall(request);
  const auto deadline = std::chrono::steady_clock::now() + kSIPHandOffWait;
  // Polls every 20 ms until the manager takes the call or the ten seconds are over. Ticket 0
  // stands for a request that was not accepted and skips the wait. gIntercomLock and
  // SIPDestRequestLock stay held meanwhile, so other intercom commands wait as well.
  while (ticket != 0 && !manager->Taken(ticket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Taken is asked again because the manager may have taken the call between the last poll and
  // now. Only a request that could still be withdrawn counts as failed; if the withdrawal returns
  // false, the call is treated as handed over.
  if (ticket == 0 || (!manager->Taken(ticket) && manager->WithdrawRequest(ticket))) {
    gIntercom.sipactive = false;
    WriteLog("SoundThread: Invalid SIP extension: " + extension);
  }
}

std::string TrueFalse(bool b) { return b ? "True" : "False"; }

}  // namespace

// Inside the sound folder: PC clients fetch a message from the folders the
// PC client server serves.
std::string IntercomRecordingsFolder() { return SoundsFolder() + "recordings/"; }

const TIntercomFunctions::Entry TIntercomFunctions::kCommands[] = {
    {"PLAYRECORDEDAUDIO", &TIntercomFunctions::PlayRecordedAudio},
    {"STOPRECORDEDAUDIO", &TIntercomFunctions::StopRecordedAudio},
    {"GETLIVEPLAYERLIST", &TIntercomFunctions::GetLivePlayerList},
    {"LISTINTERCOMZONES", &TIntercomFunctions::ListIntercomZones},
    {"SENDLIVEDA", &TIntercomFunctions::SendLiveDA},
    {"STOPLIVEDA", &TIntercomFunctions::SendLiveDA},
};

const TIntercomFunctions::Entry* TIntercomFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessIntercomCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  RunFamilyCommand<TIntercomFunctions>(request, reply, db);
}

void TIntercomFunctions::PlayRecordedAudio(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  // Tested before the parameters are read, so during an active alert even a malformed play request
  // gets -100.
  if (gAlertState.Active()) {
    reply = StatusElement("-100");
    return;
  }
  long long count = 0;
  if (!ReadZoneCount(request, 1, kIntercomErrPlayZoneCount, count, reply)) return;
  // Read as the windows read a path: the blanks around it are no part of it.
  const std::string file(TrimSpaces(request.Param(0)));
  WriteLog(kLogPrefix + "Playing recorded audio: " + CutForLog(file));
  // The file reaches sound cards, devices and clients that fetch it: only
  // the program's own sounds and recordings may be named.
  if (!IsInsideFolders(file, {SoundsFolder(), IntercomRecordingsFolder()})) {
    WriteLog(kLogPrefix + "Refusing audio file outside the sound and recording folders: " + CutForLog(file));
    reply = StatusError(kIntercomErrPlayZoneCount, kIntercomMsgAudioFile);
    return;
  }
  // The zones are resolved before the lock is taken, so these queries do not hold up another
  // intercom command.
  const std::vector<TIntercomZone> zones = ResolveZones(request, count, db);

  const TZonePlayersByPath players = FanOut(zones);

  std::lock_guard<std::mutex> g(gIntercomLock);
  // Each output kind works on its own: finding no matching player or zone is no error. Sound cards
  // and SIP get the zones instead of the merged players because they go by zone name. The OK below
  // therefore says that the outputs were worked through, not that a device played.
  if (gSettings.EnableMultiCast()) PlayMulticast(players, file, db);
  if (gSettings.EnableBarix()) PlayBarix(players, file);
  if (gSettings.EnablePCClients()) PlayPCClients(players, file);
  if (gSettings.EnableNetworkAudio()) SendToPlayerService(PlayerServicePlayers(players), file, false);
  if (gSettings.EnableSoundCard()) PlaySoundCard(zones, file);
  if (gSettings.EnableSIPDest()) PlaySIPDestination(zones, file);
  reply = StatusOK();
}

// The zones matter only where single devices are addressed: Barix and PC clients over TCP, and the
// player service. Multicast senders, UDP streams, the convert thread and sound cards are stopped
// as a whole, whichever zones are named. Reply is written here only for a bad zone count.
void TIntercomFunctions::StopRecordedAudio(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Stopping recorded audio");
  long long count = 0;
  if (!ReadZoneCount(request, 0, kIntercomErrStopZoneCount, count, reply)) return;
  const TZonePlayersByPath players = FanOut(ResolveZones(request, count, db));

  std::lock_guard<std::mutex> g(gIntercomLock);
  if (gSettings.EnableMultiCast()) StopMulticastLocked();
  if (gSettings.EnableBarix()) {
    if (gSettings.BarixFormat() != 0 && gIntercom.barixconvert) gIntercom.barixconvert->SetStopped();
    if (!gSettings.BarixUseTCP()) {
      TerminateStreams(gIntercom.barixstreams);
    } else {
      // Finished pushes go first, then each remaining push is told to stop, and only afterwards do
      // the devices get their stop command.
      ReapBarixLocked();
      for (auto& t : gIntercom.barixpushes) t->SetStopped();
      const TBarixDeviceList list = BarixDevices.Get();
      for (const std::string& player : players.plain)
        for (int i = 0; i < list.count; ++i) {
          const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
          // Takes the first active entry of the name and sends it one command. The setting that
          // lets a play reach inactive devices is not consulted here.
          if (d.playername == player && d.active) {
            gIntercom.barixcommands.push_back(TBarixSettingsThread::CreateIt(d.playerip, bcStop));
            break;
          }
        }
    }
  }
  if (gSettings.EnablePCClients()) {
    if (gSettings.UseTCP()) {
      if (const std::shared_ptr<TPCClientPlayer> server = gPCClientPlayer())
        for (const std::string& player : players.plain)
          if (const std::optional<TPCClientRef> client = server->MarkRegistered(player)) {
            WriteLogExtended("Intercom - Stopping PC Client audio to " + client->peeraddress);
            server->SendStop(*client);
          }
    } else {
      TerminateStreams(gIntercom.pcstreams);
    }
  }
  if (gSettings.EnableNetworkAudio()) SendToPlayerService(PlayerServicePlayers(players), "", true);
  // The stopped playbacks stay in the list until a play with a sound card zone or the shutdown
  // clears them.
  if (gSettings.EnableSoundCard()) StopSoundOutsLocked();
}

// Has two early replies with zero counts: during an alert, marked by ACTIVEALARM, and when none of
// the three device kinds is enabled. Neither reads the parameters, so a bad zone count is reported
// only after both checks.
void TIntercomFunctions::GetLivePlayerList(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Getting live player list");
  if (gAlertState.Active()) {
    WriteLog("Active notification in progress.  Intercom not allowed");
    reply = XmlElement("PLAYERS", {{"ACTIVEALARM", "-1"}, {"BARIXCOUNT", "0"}, {"PCCOUNT", "0"}, {"DACOUNT", "0"}});
    return;
  }
  const bool pcOn = gSettings.EnablePCClients();
  const bool barixOn = gSettings.EnableBarix();
  const bool daOn = gDigitalAcousticsEnabled.load();
  if (!pcOn && !barixOn && !daOn) {
    reply = XmlElement("PLAYERS", {{"BARIXCOUNT", "0"}, {"PCCOUNT", "0"}, {"DACOUNT", "0"}});
    return;
  }
  long long count = 0;
  if (!ReadZoneCount(request, 0, kIntercomErrLiveZoneCount, count, reply)) return;
  const std::vector<TIntercomZone> zones = ResolveZones(request, count, db);

  const TBarixDeviceList list = BarixDevices.Get();
  const bool sendOffline = gSettings.BarixSendUDPIfPingFails();
  const std::shared_ptr<TPCClientPlayer> server = pcOn ? gPCClientPlayer() : nullptr;
  // Barix devices and PC clients are collected by address, the DGA: players by name. The linear
  // search in listed keeps first-seen order and drops repeats, so a device in two zones gives one
  // row.
  std::vector<std::string> barix, pcs, das;
  auto listed = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const TIntercomZone& z : zones) {
    for (const std::string& player : z.players) {
      // "DGA:Hall" is listed as "Hall". With this kind switched off the name goes through the
      // checks below like any other.
      if (daOn && player.size() > 4 && player.rfind("DGA:", 0) == 0) {
        const std::string name = player.substr(4);
        if (!listed(das, name)) das.push_back(name);
        continue;
      }
      bool isBarix = false;
      if (barixOn) {
        bool added = false;
        for (int i = 0; i < list.count; ++i) {
          const BarixRec& d = list.devices[static_cast<std::size_t>(i)];
          if (d.playername != player) continue;
          // Set for a device that is listed but offline too. Otherwise such a player would go on
          // to the PC client lookup and be logged as an offline client as well.
          isBarix = true;
          if (added) continue;
          if (d.active || sendOffline) {
            if (!listed(barix, d.playerip)) barix.push_back(d.playerip);
            added = true;
          } else {
            WriteLog(kLogPrefix + "Barix device offline: " + player);
          }
        }
      }
      if (isBarix || !pcOn) continue;
      // Without a server the lookup yields nothing, so each player that gets this far is logged as
      // offline.
      const std::optional<TPCClientRef> client = server ? server->FindClient(player) : std::nullopt;
      if (!client) {
        WriteLog(kLogPrefix + "PC client offline: " + player);
        continue;
      }
      if (!listed(pcs, client->peeraddress)) pcs.push_back(client->peeraddress);
    }
  }
  // The rows follow the PLAYERS element as siblings, not as its children. Its counts come from the
  // same lists, so they agree with the rows.
  std::string rows;
  for (const auto& ip : barix) rows += XmlElement("BARIX", {{"IP", ip}});
  for (const auto& ip : pcs) rows += XmlElement("PC", {{"IP", ip}});
  for (const auto& name : das) rows += XmlElement("DA", {{"NAME", name}});
  reply = XmlElement("PLAYERS", {{"BARIXCOUNT", std::to_string(barix.size())},
                                 {"PCCOUNT", std::to_string(pcs.size())},
                                 {"DACOUNT", std::to_string(das.size())}}) +
          rows;
}

void TIntercomFunctions::ListIntercomZones(const TRequestReader&, std::string& reply, TThreadDB& db) {
  WriteLog(kLogPrefix + "Listing Zones");
  TQuery q("select zoneid,zonename,enabled,sipcode from zone order by zonename;");
  ReadOrThrow(db, q, kLogPrefix);
  // With any of these outputs on, SIP zones and zones holding a multicast or SIP player are left
  // out of the list.
  const bool hideSIPAndGroups = gSettings.EnableSIPDest() || gSettings.EnableMultiCast() || gSettings.EnableANETD();
  TResponseBuilder rows;
  long long n = 0;
  for (; !q.Eof(); q.Next()) {
    const std::string name = q.FieldByName("zonename").AsString();
    const std::string id = q.FieldByName("zoneid").AsString();
    // The prefix has nine characters and the name must be longer, so a zone called exactly "USB
    // Relay" stays listed.
    if (!gSettings.EnableUSBRelayController() && name.size() > 9 && name.rfind("USB Relay", 0) == 0) continue;
    if (hideSIPAndGroups) {
      if (name.size() > 4 && name.rfind("SIP:", 0) == 0) continue;
      TQuery p("select playername from zoneplayer where zoneid=:zoneid;");
      p.Bind("zoneid", id);
      bool hidden = false;
      // Stops at the first matching player: one is enough to hide the zone, whatever else it
      // contains. If the query fails, hidden stays false and the zone is listed.
      if (db.DBRunQuery(p))
        for (; !p.Eof() && !hidden; p.Next()) {
          const std::string player = p.FieldByName("playername").AsString();
          hidden = (player.size() > 6 && player.rfind("MCAST:", 0) == 0) ||
                   (player.size() > 4 && player.rfind("SIP:", 0) == 0);
        }
      if (hidden) continue;
    }
    rows.AddItem("ZONE", {{"ZONEID", id},
                          {"ZONENAME", name},
                          {"ENABLED", TrueFalse(q.FieldByName("enabled").AsInteger() != 0)},
                          {"SIPCODE", q.FieldByName("sipcode").AsString()}});
    // Counts only the zones that passed the filters. That is why the rows have a builder of their
    // own: the count is known after the loop but stands before them in the reply.
    ++n;
  }
  reply = TResponseBuilder().AddCount(n).Text() + rows.Text();
}

void TIntercomFunctions::SendLiveDA(const TRequestReader&, std::string&, TThreadDB&) {}

void StopIntercomMulticastThreads() {
  std::lock_guard<std::mutex> g(gIntercomLock);
  StopMulticastLocked();
}

void FreeIntercomAudioObjects() {
  std::lock_guard<std::mutex> g(gIntercomLock);
  // Runs one shutdown step and drops its exception, so a step that throws does not keep the later
  // ones from freeing their objects.
  auto swallow = [](auto&& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  swallow([] { StopMulticastLocked(); });
  swallow([] {
    if (gIntercom.barixconvert) gIntercom.barixconvert->SetStopped();
    gIntercom.barixconvert.reset();
  });
  swallow([] { StopSoundOutsLocked(); });
  swallow([] { gIntercom.soundouts.clear(); });
  swallow([] { TerminateStreams(gIntercom.pcstreams); });
  swallow([] { TerminateStreams(gIntercom.barixstreams); });
  swallow([] {
    // The pushes are told to stop before they are destroyed, so they need not first play their
    // file to the end.
    for (auto& t : gIntercom.barixpushes) t->SetStopped();
    gIntercom.barixpushes.clear();
    gIntercom.barixcommands.clear();
  });
  // Comes last because it may wait for requests still under way to the player service.
  swallow([] { JoinPlayerServiceLocked(); });
}

std::string IntercomSIPExtension() {
  // Waits for a running command, including its SIP hand-over, so the caller sees the settled
  // result and gets a copy that later plays cannot change.
  std::lock_guard<std::mutex> g(gIntercomLock);
  return gIntercom.sipactive ? gIntercom.sipextension : std::string();
}
