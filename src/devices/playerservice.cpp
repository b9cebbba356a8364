/*
 * Sends XML requests to the player service over TCP and keeps CD3OPlayers filled from its answers.
 * Each request goes through Exchange, which connects to the shared endpoint, builds and sends the
 * text, and lets ReadAnswer decide when the answer is over. RefreshPlayerList parses the list
 * answer and replaces CD3OPlayers only after the whole answer has proved usable; PlayerIdByName
 * then looks names up there. TPlayerServiceTimer repeats that refresh on its own thread, while
 * TPlayerServiceSlots runs callers' requests on a bounded set of threads. The endpoint and the
 * single timer instance each have a lock of their own.
 */
#include "devices/playerservice.h"

#include <cstdlib>
#include <functional>
#include <pugixml.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/ansiconv.h"
#include "platform/clock.h"
#include "platform/netsocket.h"

namespace {

const std::string kLogPrefix = "PlayerService: ";
constexpr std::size_t kLogTextLength = 200;

// The service runs on this machine: only a loopback address is taken.
TPlayerServiceEndpoint EnvironmentEndpoint() {
  TPlayerServiceEndpoint e;
  const char* host = std::getenv("TOLVEX_PLAYER_SERVICE_HOST");
  if (host && std::string_view(host).rfind("127.", 0) == 0 && std::string_view(host).size() <= 15) e.host = host;
  return e;
}

std::mutex gEndpointLock;
// The environment is read once, when this global is initialised; later changes go through
// SetPlayerServiceEndpoint.
TPlayerServiceEndpoint gEndpoint = EnvironmentEndpoint();

std::mutex gTimerLock;
std::unique_ptr<TPlayerServiceTimer> gTimer;

// Clears the flag however the read ends.
struct TUpdatingGuard {
  TUpdatingGuard() { CD3OListUpdating = true; }
  ~TUpdatingGuard() { CD3OListUpdating = false; }
};

// Reads until the peer closes, the answer is complete, the time is up or a
// quiet pause follows the first bytes.
template <class TDone>
std::string ReadAnswer(TTcpStream& s, std::chrono::milliseconds timeout, TDone done) {
  // The bytes are collected as received, so done sees them before Exchange converts them to UTF-8.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (answer.size() < kMaxPlayerServiceAnswer && !done(answer)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Before the first byte the whole remaining time may be spent waiting; afterwards at most the
    // quiet pause. With 7000 ms left, an empty answer waits up to 7000 ms and a started one 200
    // ms; with 100 ms left both wait 100 ms.
    if (!answer.empty() && wait > kPlayerServiceQuiet) wait = kPlayerServiceQuiet;
    std::size_t got = 0;
    // Keeps the answer from passing the bound: with 1048000 of 1048576 bytes read, the next read
    // asks for 576 rather than 4096. The loop condition keeps this above zero.
    const std::size_t cap = std::min(sizeof buf, kMaxPlayerServiceAnswer - answer.size());
    // A pause, a close or an error simply ends the reading; what has arrived so far is still
    // returned, and the caller judges whether it is enough.
    if (s.ReadSome(buf, cap, got, wait) != TIoResult::Ok) break;
    answer.append(buf, got);
  }
  return answer;
}

// Connect, send and read are each handed the full timeout; ReadAnswer starts its own count after
// the send. Callers work in UTF-8, and the conversion to and from the service's ANSI text happens
// only here.
std::string Exchange(const std::function<std::string()>& makeRequest, std::chrono::milliseconds timeout,
                     const std::function<bool(const std::string&)>& done) {
  const TPlayerServiceEndpoint e = PlayerServiceEndpoint();
  TTcpStream s = TTcpStream::Connect(e.host, static_cast<uint16_t>(e.port), timeout);
  // Called after the connection stands, so the request reflects the state at that moment. An empty
  // result drops the connection without sending.
  const std::string request = makeRequest();
  if (request.empty()) return {};
  if (s.WriteAll(Utf8ToAnsi(request), timeout) != TIoResult::Ok)
    throw ESocketError("player service: the request could not be sent");
  std::string answer = ReadAnswer(s, timeout, done);
  s.Close();
  return AnsiToUtf8(answer);
}

// True once a line of the text equals "</players>".
bool ListComplete(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "</players>") return true;
    start = end + 1;
  }
  return false;
}

// The text up to and including the line "</players>".
std::string ListText(const std::string& text) {
  // The tag is 10 characters long, so at + 10 is the position just after it. Whatever the service
  // sent behind the list is cut off before the XML parser sees it.
  const std::size_t at = text.find("</players>");
  return at == std::string::npos ? text : text.substr(0, at + 10);
}

}  // namespace

TPlayerServiceEndpoint PlayerServiceEndpoint() {
  // A copy is returned, so an exchange already under way keeps the endpoint it started with when
  // another is set.
  std::lock_guard<std::mutex> g(gEndpointLock);
  return gEndpoint;
}

void SetPlayerServiceEndpoint(const TPlayerServiceEndpoint& endpoint) {
  std::lock_guard<std::mutex> g(gEndpointLock);
  gEndpoint = endpoint;
}

std::string PlayerServiceListRequest() { return "<server command=\"ListPlayers\" type=\"all\"/>"; }

std::string PlayerServicePlayRequest(const std::string& file, const std::string& playerid) {
  return "<player command=\"Mp3\" file=\"" + XmlEscapeAttr(file) + "\" priority=\"n\" playerid=\"" +
         XmlEscapeAttr(playerid) + "\"/>";
}

std::string PlayerServiceStopRequest(const std::string& playerid) {
  return "<player command=\"stop\" playerid=\"" + XmlEscapeAttr(playerid) + "\"/>";
}

std::string PlayerServiceExchange(const std::string& request, std::chrono::milliseconds timeout) {
  // The done test is constantly false because these answers have no known end mark: the close, the
  // quiet pause, the size bound or the time-out ends them.
  return Exchange([&] { return request; }, timeout, [](const std::string&) { return false; });
}

std::string PlayerServiceExchangeOnConnect(const std::function<std::string()>& request,
                                           std::chrono::milliseconds timeout) {
  return Exchange(request, timeout, [](const std::string&) { return false; });
}

TPlayerServiceSlots::~TPlayerServiceSlots() {
  for (TSlot& slot : slots_)
    if (slot.thread.joinable()) slot.thread.join();
}

int TPlayerServiceSlots::Start(std::function<void()> request) {
  // Held over the search and the start, so two callers cannot take the same slot.
  std::lock_guard<std::mutex> g(lock_);
  for (int i = 0; i < kSlots; ++i) {
    TSlot& slot = slots_[static_cast<std::size_t>(i)];
    if (slot.active->load()) continue;
    // The request that held the slot has ended: its thread is only joined.
    if (slot.thread.joinable()) slot.thread.join();
    slot.active->store(true);
    try {
      // The thread owns a copy of the shared flag and the request itself. Moving request inside
      // the loop is sound because this pass ends in a return or a throw, so it is moved at most
      // once.
      slot.thread = std::thread([active = slot.active, request = std::move(request)] {
        try {
          request();
        } catch (...) {
          // The request logs its own failures.
        }
        active->store(false);
      });
    } catch (...) {
      // No thread exists to clear the flag, so without this the slot would stay busy for good.
      slot.active->store(false);
      throw;
    }
    return i;
  }
  return -1;
}

bool TPlayerServiceSlots::Active(int slot) const {
  std::lock_guard<std::mutex> g(lock_);
  return slot >= 0 && slot < kSlots && slots_[static_cast<std::size_t>(slot)].active->load();
}

std::string PlayerIdByName(const std::string& name) {
  return CD3OPlayers.With([&](const PlayerListRec& list) {
    // Entries are numbered from 1 to playercnt. When two players share a name, the first one's id
    // is returned.
    for (int i = 1; i <= list.playercnt; ++i)
      if (list.plist[static_cast<std::size_t>(i)].playername == name)
        return list.plist[static_cast<std::size_t>(i)].playerid;
    return std::string();
  });
}

bool RefreshPlayerList(std::string& error) {
  TUpdatingGuard updating;
  std::string text;
  try {
    // ListComplete ends the read as soon as the closing line is in, without waiting for the quiet
    // pause.
    text = Exchange(PlayerServiceListRequest, kPlayerServiceTimeout, ListComplete);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // The read may also have ended by a pause, a close or the bound, so the end is tested again
  // before a cut list could replace the good one.
  if (!ListComplete(text)) {
    error = "the player list did not end";
    return false;
  }
  pugi::xml_document doc;
  const std::string list = ListText(text);
  if (!doc.load_buffer(list.data(), list.size()) || !doc.document_element()) {
    error = "the player list is not XML: " + list.substr(0, kLogTextLength);
    return false;
  }
  PlayerListRec players;
  for (pugi::xml_node n = doc.document_element().first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (players.playercnt == PlayerListRec::kMaxPlayers) {
      WriteLog(kLogPrefix + "more than " + std::to_string(PlayerListRec::kMaxPlayers) +
               " players; the rest are left out");
      break;
    }
    // The count is raised first, so the first player lands at index 1 and the highest index
    // written is kMaxPlayers.
    PlayerRec& p = players.plist[static_cast<std::size_t>(++players.playercnt)];
    pugi::xml_attribute a = n.first_attribute();
    // Attributes are taken by position, not by name: the first is the id, the second the name, the
    // third the status. An element with fewer leaves the remaining fields at their defaults.
    std::string* fields[] = {&p.playerid, &p.playername, &p.status};
    for (std::string* f : fields) {
      if (!a) break;
      *f = a.value();
      a = a.next_attribute();
    }
  }
  // The whole list is taken every time, so renamed players and new status
  // texts show even when the number of players stayed the same.
  const int before = CD3OPlayers.With([](const PlayerListRec& l) { return l.playercnt; });
  if (before != players.playercnt)
    WriteLog(kLogPrefix + "player count changed from " + std::to_string(before) + " to " +
             std::to_string(players.playercnt));
  CD3OPlayers.Set(std::move(players));
  return true;
}

TPlayerServiceTimer::TPlayerServiceTimer() : first_(GetClock()->MonoNow() + kFirstInterval) {
  // Started in the body, when first_ is already fixed: the 5 s count from construction, however
  // late the thread gets to run.
  thread_ = std::thread([this] { Execute(); });
}

TPlayerServiceTimer::~TPlayerServiceTimer() { Stop(); }

void TPlayerServiceTimer::Stop() {
  stopped_ = true;
  // The thread's sleep reads the clock's wake count before the flag, so this
  // one wake cannot come between its look at the flag and its sleep unseen.
  GetClock()->Wake();
  // After the first call the thread is no longer joinable, so Stop may be called and the
  // destructor still run afterwards.
  if (thread_.joinable()) thread_.join();
}

void TPlayerServiceTimer::Execute() {
  const std::shared_ptr<TClock> clock = GetClock();
  // Intervals on the monotonic clock: a wall clock set back must not hold
  // the refresh until the old time comes round again.
  TClock::mono_point next = first_;
  for (;;) {
    if (!clock->SleepUntilMono(next, [this] { return stopped_.load() || ShuttingDown.load(); })) break;
    // Counted from the wake-up, before the read: a read that takes 4 s is followed by the next one
    // 56 s after it ends.
    next = clock->MonoNow() + kInterval;
    // The schedule goes on while network audio is off, so after it is switched on the first read
    // may take up to 60 s to come.
    if (!gSettings.EnableNetworkAudio()) continue;
    WriteLogExtended(kLogPrefix + "Reading the player list");
    std::string error;
    if (!RefreshPlayerList(error)) WriteLog(kLogPrefix + "Unable to read the player list: " + error);
    // Failed reads count too; passes with network audio off do not.
    ++ticks_;
  }
}

void StartPlayerServiceTimer() {
  std::lock_guard<std::mutex> g(gTimerLock);
  if (!gTimer) gTimer = std::make_unique<TPlayerServiceTimer>();
}

void StopPlayerServiceTimer() {
  std::unique_ptr<TPlayerServiceTimer> timer;
  {
    std::lock_guard<std::mutex> g(gTimerLock);
    // Only the pointer is taken under the lock. The join, which may have to wait for a read in
    // progress, happens at the reset below with the lock released.
    timer = std::move(gTimer);
  }
  timer.reset();
}
