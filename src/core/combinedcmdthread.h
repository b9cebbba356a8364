// The in-process road of a command: the windows (and start-up) hand a
// THAPPCLIENT request to SendAppCommand, which runs it on a short-lived
// command thread with a database connection of its own and waits a bounded
// time for the THAPPSERVER reply. The thread routes the request by object
// name to the family router registered for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/commandfamily.h"

// ---------------------------------------------------------------------------
// Families of the in-process router

// Puts router in charge of objectName and returns the router it replaces
// (nullptr when there was none); a null router removes the object. MAIN is
// in place from the first use; the program registers the other families at
// start-up. WEBCLIENT is served to remote clients only
// and is never registered here.
TCommandFamilyRouter RegisterCommandFamily(std::string objectName, TCommandFamilyRouter router);
// The router of an object name (exact, case-sensitive); nullptr when none.
TCommandFamilyRouter FindCommandFamily(std::string_view objectName);

// ---------------------------------------------------------------------------
// The sender

// How long SendAppCommand waits for a command: 20 ms, then 150 checks 30 ms apart.
inline constexpr std::chrono::milliseconds kAppCommandTimeout{20 + 150 * 30};

// Runs one request on a command thread and leaves the THAPPSERVER reply in
// reply. Returns as soon as the command is done; when it is not done within
// timeout, reply becomes <STATUS OSTATUS="0"></STATUS> (the caller treats it
// as success), the time-out is logged with the request's secrets masked, and
// the command goes on to its end on its own. A request whose root is not
// THAPPCLIENT runs nothing and leaves reply as it was. A request that is not
// XML is reported (log and warning box) and its EXmlRequestError is thrown on.
void SendAppCommand(std::string_view text, std::string& reply,
                    std::chrono::milliseconds timeout = kAppCommandTimeout);
// The same, returning the reply ("" for a root other than THAPPCLIENT).
std::string SendAppCommand(std::string_view text, std::chrono::milliseconds timeout = kAppCommandTimeout);

// ---------------------------------------------------------------------------
// The command thread

class TRequestReader;
class TThreadDB;

class TCombinedCmdThread {
 public:
  // What the sender and the thread share. The thread never touches the
  // TCombinedCmdThread object, only this, so either side may end first.
  struct TState;

  // Starts the thread on the request text. Throws std::system_error when no
  // thread can be made.
  static std::unique_ptr<TCombinedCmdThread> CreateIt(std::string text);
  ~TCombinedCmdThread();  // joins
  TCombinedCmdThread(const TCombinedCmdThread&) = delete;
  TCombinedCmdThread& operator=(const TCombinedCmdThread&) = delete;

  // Waits until the reply is ready or the timeout passes; true when ready.
  bool WaitFinished(std::chrono::milliseconds timeout);
  bool finished() const;
  // The reply, once finished.
  std::string response() const;
  // True once the thread has left its work (its join does not wait).
  bool Ended() const;
  void Join();

  // Routes the request by its object name to the family registered for it.
  // An object without a family runs nothing and leaves reply as it was.
  static void DispatchCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

 private:
  TCombinedCmdThread() = default;
  static void Execute(const std::shared_ptr<TState>& state, const std::string& text);

  std::shared_ptr<TState> state_;
  std::thread thread_;
};

// Command threads that outlived their sender's wait are kept here until they
// end. Each send joins the ones that have ended; shutdown joins the rest.
void JoinCommandThreads();
// Threads handed over and not yet joined.
std::size_t LiveCommandThreadCount();

// ---------------------------------------------------------------------------
// Zones the program makes for itself

// Asks the zone manager for the sound-card zone ("Sound Card", or its
// translation when another language is active); the zone manager refuses a
// zone that exists, so it is made once.
void AddSoundCardZone();
// DEVICEMANAGER UPDATEMULTIPLESOUNDCARDS.
void UpdateMultipleSoundCards();
// The zones of the USB relays: with several controllers, DEVICEMANAGER
// ADDUSBRELAYZONES and UPDATEUSBRELAYZONESTOMULTIPLE; with one, a zone for
// each of its relays, "USB Relay 0" to "USB Relay 3", or to "USB Relay 7" on
// an eight-relay controller.
void AddUSBRelayZones();
