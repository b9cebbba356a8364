/*
 * Runs application commands inside the process: a request is parsed, given to its own thread,
 * routed by object name to a registered family, and its wrapped reply handed back through state
 * shared by sender and thread. A sender waits only for a limited time; a thread that takes longer
 * moves to a late list, which later sends sweep and JoinCommandThreads empties at shutdown. The
 * zone helpers at the end build such requests and send them the same way.
 */
#include "core/combinedcmdthread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/systemroutines.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"

// ---------------------------------------------------------------------------
// Families

namespace {

struct TBuiltinFamily {
  const char* object;
  TCommandFamilyRouter router;
};

// The core's own family, in place from the start; the families of the
// layers above are registered by the program at start-up.
const TBuiltinFamily kBuiltinFamilies[] = {
    {"MAIN", &ProcessMainCommand},
};

// The transparent comparison std::less<> lets FindCommandFamily look up a string_view without
// building a string.
struct TFamilyTable {
  std::mutex lock;
  std::map<std::string, TCommandFamilyRouter, std::less<>> routers;
  TFamilyTable() {
    for (const TBuiltinFamily& f : kBuiltinFamilies) routers.emplace(f.object, f.router);
  }
};

// Built on first use, so a family can be registered during static initialisation whatever the
// order of the source files.
TFamilyTable& Families() {
  static TFamilyTable table;
  return table;
}

}  // namespace

TCommandFamilyRouter RegisterCommandFamily(std::string objectName, TCommandFamilyRouter router) {
  TFamilyTable& t = Families();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.routers.find(objectName);
  TCommandFamilyRouter old = it == t.routers.end() ? nullptr : it->second;
  if (!router) {
    if (it != t.routers.end()) t.routers.erase(it);
  } else if (it != t.routers.end()) {
    it->second = router;
  } else {
    t.routers.emplace(std::move(objectName), router);
  }
  return old;
}

// Returns a copy of the pointer and drops the lock, so a router runs unlocked and may itself use
// the family table.
TCommandFamilyRouter FindCommandFamily(std::string_view objectName) {
  TFamilyTable& t = Families();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.routers.find(objectName);
  return it == t.routers.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// The command thread

struct TCombinedCmdThread::TState {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;  // response holds the whole reply
  std::string response;
  std::atomic<bool> ended{false};
};

std::unique_ptr<TCombinedCmdThread> TCombinedCmdThread::CreateIt(std::string text) {
  std::unique_ptr<TCombinedCmdThread> t(new TCombinedCmdThread());
  // Must exist before the thread starts, because the thread captures its own reference; that keeps
  // the mutex and condition alive until it ends.
  t->state_ = std::make_shared<TState>();
  // The thread holds the shared state and its own copy of the request only.
  t->thread_ = std::thread([state = t->state_, text = std::move(text)] { Execute(state, text); });
  return t;
}

TCombinedCmdThread::~TCombinedCmdThread() { Join(); }

void TCombinedCmdThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool TCombinedCmdThread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(state_->lock);
  // The predicate covers a reply published before the wait began as well as spurious wake-ups.
  return state_->done.wait_for(g, timeout, [this] { return state_->finished; });
}

bool TCombinedCmdThread::finished() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->finished;
}

std::string TCombinedCmdThread::response() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->response;
}

bool TCombinedCmdThread::Ended() const { return state_->ended.load(); }

void TCombinedCmdThread::DispatchCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  if (TCommandFamilyRouter router = FindCommandFamily(request.ObjectName())) router(request, reply, db);
}

void TCombinedCmdThread::Execute(const std::shared_ptr<TState>& state, const std::string& text) {
  // Declared outside the try so that an error reply can name the object and command; both stay
  // empty when the request could not even be parsed.
  std::string object, command, reply;
  {
    // Everything the command uses, its database connection included, is gone
    // before the reply is published.
    auto fail = [&](const std::string& message) {
      WriteLog("Error running command: " + message);
      reply = WrapReply(object, command, StatusError(-3001, message));
    };
    try {
      TThreadDB db;
      const TRequestReader request(text);
      object = request.ObjectName();
      command = request.CommandName();
      // A handler whose database cannot be reached must not answer success.
      if (!db.EnsureOpen()) throw std::runtime_error(DatabaseNotOpenMessage(db));
      // An object without a family leaves reply empty, which the next step turns into StatusOK.
      DispatchCommand(request, reply, db);
      // A request without a command element gets no handler's answer either.
      if (reply.empty() || request.ChildCount() < 2) reply = StatusOK();
      reply = WrapReply(object, command, reply);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("Unknown error");
    }
  }
  {
    std::lock_guard<std::mutex> g(state->lock);
    state->response = std::move(reply);
    state->finished = true;
  }
  state->done.notify_all();
  // Comes after the notification, so a sender can already hold the reply while Ended is still
  // false.
  state->ended = true;
}

// ---------------------------------------------------------------------------
// Threads that outlived their wait

namespace {

std::mutex gLateLock;
std::vector<std::unique_ptr<TCombinedCmdThread>> gLateThreads;

// Takes ownership of a late thread; null only sweeps out those that have ended. The ended ones are
// moved to a local list, which is destroyed after the lock is released, so no join happens under
// gLateLock.
void KeepLateThread(std::unique_ptr<TCombinedCmdThread> thread) {
  std::vector<std::unique_ptr<TCombinedCmdThread>> ended;
  {
    std::lock_guard<std::mutex> g(gLateLock);
    for (auto it = gLateThreads.begin(); it != gLateThreads.end();) {
      if ((*it)->Ended()) {
        ended.push_back(std::move(*it));
        it = gLateThreads.erase(it);
      } else {
        ++it;
      }
    }
    if (thread) gLateThreads.push_back(std::move(thread));
  }
  // Destroying them joins them; they have ended, so this does not wait.
}

}  // namespace

// Waits without a time limit. The list is swapped out first, so the joins do not block senders; a
// thread handed over after the swap stays for the next call.
void JoinCommandThreads() {
  std::vector<std::unique_ptr<TCombinedCmdThread>> all;
  {
    std::lock_guard<std::mutex> g(gLateLock);
    all.swap(gLateThreads);
  }
  for (auto& t : all) t->Join();
}

std::size_t LiveCommandThreadCount() {
  std::lock_guard<std::mutex> g(gLateLock);
  return gLateThreads.size();
}

// ---------------------------------------------------------------------------
// The sender

void SendAppCommand(std::string_view text, std::string& reply, std::chrono::milliseconds timeout) {
  // The root is checked on the caller's thread, so malformed XML throws to the caller and no
  // thread is started for it.
  std::string root;
  try {
    root = TXmlMessage(text).RootName();
  } catch (const EXmlRequestError&) {
    const std::string shown = "thcommandsend: Error reading XML command: " + RedactSecrets(text);
    WriteLog(shown);
    ShowMessageBox(shown, TMsgDlgType::Warning, mbOK);
    throw;
  }
  if (root != "THAPPCLIENT") return;
  KeepLateThread(nullptr);

  std::unique_ptr<TCombinedCmdThread> thread;
  try {
    thread = TCombinedCmdThread::CreateIt(std::string(text));
  } catch (const std::system_error& e) {
    // Without a thread the command never ran: say so rather than answer success.
    WriteLog(std::string("Error running command: ") + e.what());
    const TRequestReader request(text);
    reply = WrapReply(request.ObjectName(), request.CommandName(), StatusError(-3001, e.what()));
    return;
  }
  if (thread->WaitFinished(timeout)) {
    reply = thread->response();
    thread->Join();
    return;
  }
  WriteLog("Timeout running command: " + RedactSecrets(text));
  reply = StatusOK();
  // Letting the pointer go out of scope here would join the thread and undo the time-out, so
  // ownership moves to the late list.
  KeepLateThread(std::move(thread));
}

std::string SendAppCommand(std::string_view text, std::chrono::milliseconds timeout) {
  std::string reply;
  SendAppCommand(text, reply, timeout);
  return reply;
}

// ---------------------------------------------------------------------------
// Zones the program makes for itself

namespace {

std::string Request(std::string_view object, std::string_view command, const TXmlAttrs* params = nullptr) {
  std::string body = XmlElement("THOBJECT", {{"NAME", std::string(object)}});
  body += XmlElement("THCOMMAND", {{"NAME", std::string(command)}});
  if (params) body += XmlElement("PARAMETERS", *params);
  return XmlElement("THAPPCLIENT", {}, body);
}

// Still waits for the command, up to 4520 ms by default; a refusal, such as for a zone that
// exists, goes unnoticed.
void SendIgnoringReply(const std::string& request) {
  std::string reply;
  SendAppCommand(request, reply);
}

void AddZone(const std::string& name) {
  const TXmlAttrs params{{"ZONENAME", name}};
  SendIgnoringReply(Request("ZONEMANAGER", "ADDZONE", &params));
}

}  // namespace

void AddSoundCardZone() {
  const std::shared_ptr<Tfrmdummy> form = gfrmdummy();
  // Without a form the language is unknown, and the English name is used.
  const bool english = !form || form->ActiveLanguage() == TLanguage::English;
  AddZone(english ? std::string("Sound Card") : gsoundcardzonename());
}

void UpdateMultipleSoundCards() { SendIgnoringReply(Request("DEVICEMANAGER", "UPDATEMULTIPLESOUNDCARDS")); }

void AddUSBRelayZones() {
  if (gSettings.EnableMultipleUSBRelays()) {
    const TXmlAttrs params{{"DUMMY", ""}};
    SendIgnoringReply(Request("DEVICEMANAGER", "ADDUSBRELAYZONES", &params));
    // Sent only after the first request has replied or its wait has run out.
    SendIgnoringReply(Request("DEVICEMANAGER", "UPDATEUSBRELAYZONESTOMULTIPLE", &params));
    return;
  }
  // Only the exact text "8" gives eight zones, 0 to 7; any other value gives 0 to 3. The sends run
  // one after another, so eight that all time out take 8 x 4520 = 36160 ms.
  const int relays = gSettings.USBRelayControllerType() == "8" ? 8 : 4;
  for (int i = 0; i < relays; ++i) AddZone("USB Relay " + std::to_string(i));
}
