#include "devices/barixudpgroupcommandthread.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "core/thlogging.h"
#include "platform/netclients.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"

namespace {

constexpr std::chrono::milliseconds kPartGap{50};
constexpr std::chrono::milliseconds kSettle{250};
constexpr std::chrono::milliseconds kReplyWait{2000};
constexpr std::chrono::milliseconds kRetryGap{500};
constexpr std::chrono::milliseconds kPoll{50};

bool ParseInt(const std::string& text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "head,number,value" split at its first two commas; false with fewer.
bool ThreeFields(const std::string& text, std::string& head, std::string& number, std::string& value) {
  const std::size_t a = text.find(',');
  if (a == std::string::npos) return false;
  const std::size_t b = text.find(',', a + 1);
  if (b == std::string::npos) return false;
  head = text.substr(0, a);
  number = text.substr(a + 1, b - a - 1);
  value = text.substr(b + 1);
  return true;
}

// The relay state in a device's "state,<relay>,<value>" answer; false when
// the answer is not one.
bool ReadState(const std::optional<std::string>& reply, int& relay, int& value) {
  if (!reply || reply->size() <= 6) return false;
  std::string head, number, state;
  if (!ThreeFields(reply->substr(0, reply->size() - 1), head, number, state)) return false;
  return head == "state" && ParseInt(number, relay) && ParseInt(state, value);
}

}  // namespace

std::string BarionetPartTerminator(const std::string& part) {
  std::string head = part.substr(0, 4);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
  if (part.size() > 3 && (head == "FREC" || head == "STOP")) return std::string("\0\r", 2);
  return "\r";
}

std::unique_ptr<TBarixUDPGroupCommandThread> TBarixUDPGroupCommandThread::Create(const TPlayerList& plist, int Port,
                                                                                 const std::string& commandstring,
                                                                                 std::shared_ptr<TClock> clock) {
  std::unique_ptr<TBarixUDPGroupCommandThread> t(new TBarixUDPGroupCommandThread());
  t->FList = plist;
  t->FPort = Port;
  t->FCommandString = commandstring;
  t->clock_ = clock ? std::move(clock) : GetClock();
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TBarixUDPGroupCommandThread::~TBarixUDPGroupCommandThread() { worker_.TerminateAndWait(); }

void TBarixUDPGroupCommandThread::Execute() {
  TBarixUDPGroupCommandState& state = *State();
  RunList();
  // Finished on every way out, a list cut short included: owners wait for it.
  state.Finished = true;
  state.signal.Wait([&] { return Terminating(); });
}

bool TBarixUDPGroupCommandThread::Pause(std::chrono::milliseconds d) {
  const TClock::mono_point deadline = clock_->MonoNow() + d;
  const auto stop = [this] { return State()->StopRequested(); };
  for (;;) {
    const TClock::mono_point now = clock_->MonoNow();
    if (now >= deadline) return stop();
    // In naps: a flag set without a wake is still seen within one.
    if (!clock_->SleepUntilMono(std::min(deadline, now + kPoll), stop)) return true;
  }
}

void TBarixUDPGroupCommandThread::SetStopped() {
  State()->Stop();
  clock_->Wake();
}

void TBarixUDPGroupCommandThread::Terminate() {
  State()->Terminate();
  clock_->Wake();
}

void TBarixUDPGroupCommandThread::SendPart(const std::string& part) {
  // A timed switch still to come when the stop arrives would only blink:
  // the whole list leaves its relay open, as the stop's opening does.
  if (State()->stopped.load()) {
    if (!TrackRelayPulse(part)) SendToAll(part);
    return;
  }
  SendToAll(part);
  TrackRelayPulse(part);
}

void TBarixUDPGroupCommandThread::RunList() {
  TBarixUDPGroupCommandState& state = *State();
  relaylist_.clear();
  maxdelay_ = 0;
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t semi; (semi = FCommandString.find(';', from)) != std::string::npos; from = semi + 1)
    parts.push_back(FCommandString.substr(from, semi - from));
  parts.push_back(FCommandString.substr(from));
  SendPart(parts[0]);
  for (std::size_t i = 1; i < parts.size() && !Terminating(); ++i) {
    // Once stopped, what is left goes out at once.
    if (!state.stopped.load()) Pause(kPartGap);
    if (Terminating()) return;
    const std::string& part = parts[i];
    if (part.empty()) break;
    if (part.compare(0, 5, "sleep") == 0) {
      int ms = 0;
      if (!ParseInt(part.size() > 6 ? part.substr(6, 6) : std::string(), ms)) {
        WriteLog("BarixUDPGroupCommandThread: Invalid sleep part: " + part.substr(0, 80));
        return;
      }
      Pause(std::chrono::milliseconds(std::max(ms, 0)));
      continue;
    }
    SendPart(part);
  }
  if (maxdelay_ <= 0 || Terminating()) return;
  Pause(std::chrono::milliseconds(100) * maxdelay_);
  if (Terminating()) return;
  if (state.stopped) {
    OpenTimedRelays();
    return;
  }
  Pause(kSettle);
  CheckRelays();
  // Cut short by a stop, the check may have left a stuck relay unseen.
  if (state.stopped && !Terminating()) OpenTimedRelays();
}

void TBarixUDPGroupCommandThread::OpenTimedRelays() {
  WriteLog("Opening relays");
  for (int32_t relay : relaylist_) SendToAll("setio," + std::to_string(relay) + ",0");
}

std::optional<std::string> TBarixUDPGroupCommandThread::Ask(const std::string& host, int port,
                                                          const std::string& question) {
  try {
    const std::optional<std::string> address = net::ResolveIPv4(host);
    if (!address) return std::nullopt;
    TUdpSocket socket;
    socket.SendTo(*address, static_cast<uint16_t>(port), question);
    // The list's owner (an alarm, a bell) waits for the list to end, and a
    // stop or a cut of it must not wait out a device that never answers:
    // the answer is awaited in short slices, the stop looked at between
    // them, and the time allowed is counted on the clock.
    const TClock::mono_point deadline = clock_->MonoNow() + kReplyWait;
    while (!State()->StopRequested() && clock_->MonoNow() < deadline) {
      const std::optional<TDatagram> d = socket.ReceiveFrom(65536, kPoll);
      // Only the device itself answers for the device.
      if (d && d->address == *address && d->port == port) return d->data;
    }
  } catch (const std::exception& e) {
    WriteLog("BarixUDPGroupCommandThread: " + CutForLog(e.what()));
  }
  return std::nullopt;
}

void TBarixUDPGroupCommandThread::SendToAll(const std::string& part) {
  const std::string datagram = part + BarionetPartTerminator(part);
  for (int i = 1; i <= FList.pcnt; ++i) {
    // Each device on its own: one that cannot be reached leaves the others their part.
    TUdpClient client(FList.plist[static_cast<std::size_t>(i)], static_cast<uint16_t>(FPort));
    client.Send(datagram);
  }
}

bool TBarixUDPGroupCommandThread::TrackRelayPulse(const std::string& part) {
  std::string head, number, value;
  if (!ThreeFields(part, head, number, value) || head != "setio") return false;
  int relay = 0, v = 0;
  if (!ParseInt(number, relay) || !ParseInt(value, v) || v < 2) return false;
  relaylist_.push_back(relay);
  maxdelay_ = std::max(maxdelay_, v);
  return true;
}

void TBarixUDPGroupCommandThread::CheckRelays() {
  TBarixUDPGroupCommandState& state = *State();
  WriteLog("Checking relay status");
  for (int32_t relay : relaylist_) {
    for (int i = 1; i <= FList.pcnt && !state.StopRequested(); ++i) {
      const std::string& host = FList.plist[static_cast<std::size_t>(i)];
      int replyRelay = 0, value = 0;
      if (ReadState(Ask(host, FPort, "getio," + std::to_string(relay) + "\r"), replyRelay, value) &&
          value == 1) {
        WriteLog("Relay is stuck: Host: " + host + " Port: " + std::to_string(FPort) +
                 " Relay Number: " + std::to_string(relay));
        stuckrelaylist.push_back({host, FPort, relay, true});
        ++stuckrelaycnt;
      }
    }
  }
  if (stuckrelaycnt == 0) return;
  WriteLog("Attempting to open stuck relays");
  // A relay that never opens, or a unit that went away, must not hold the
  // owner for ever: the retries are bounded and end on a stop request.
  for (int round = 0; stuckrelaycnt > 0 && round < kMaxStuckRetries; ++round) {
    if (Pause(kRetryGap)) break;
    for (TStuckRelay& r : stuckrelaylist) {
      if (!r.stillactive || state.StopRequested()) continue;
      TUdpClient client(r.host, static_cast<uint16_t>(r.port));
      client.Send("setio," + std::to_string(r.relaynum) + ",0\r");
      const std::optional<std::string> reply = Ask(r.host, r.port, "getio," + std::to_string(r.relaynum) + "\r");
      if (state.StopRequested()) break;
      if (!reply) {
        WriteLog("No response received from BarioNet: " + r.host);
        continue;
      }
      int replyRelay = 0, value = 0;
      if (!ReadState(reply, replyRelay, value)) continue;
      if (value == 0) {
        WriteLog("Relay is no longer stuck: Host: " + r.host + " Relay Number: " + std::to_string(r.relaynum));
        r.stillactive = false;
        --stuckrelaycnt;
      } else {
        WriteLog("Relay is still stuck: Host: " + r.host + " Relay Number: " + std::to_string(r.relaynum));
      }
    }
  }
  if (stuckrelaycnt > 0) WriteLog("Giving up on stuck relays: " + std::to_string(stuckrelaycnt) + " still closed");
}
