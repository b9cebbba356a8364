#include "devices/barionetmonitorthread.h"

#include <charconv>

#include "core/alertcontrol.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"

std::atomic<int> ActiveBarionetAction{0};

namespace {

std::mutex gTimingsLock;
TBarioNetMonitorTimings gTimings;

// A unit's line longer than this is noise: it is dropped, not kept growing.
constexpr std::size_t kMaxLine = 1024;
// Peer text in a log line is cut to this length.
constexpr std::size_t kMaxLoggedUnitText = 200;
// Bytes read from the unit in one pass at most. A pass that used them all
// goes on without its pause, so a unit that floods the line is read as fast
// as it sends and an input report behind the flood is not kept waiting.
constexpr std::size_t kMaxPassBytes = 256 * 1024;
// A line without its CR is taken as it is once it has waited this long.
constexpr std::chrono::milliseconds kLineWait{1000};

std::string Cut(const std::string& s) { return CutForLog(s, kMaxLoggedUnitText); }

// The integer between the first and the second ","; false when there are
// not two commas or the text there is not an integer.
bool SecondField(const std::string& text, int& value, bool& hasTwoCommas) {
  const std::size_t a = text.find(',');
  const std::size_t b = a == std::string::npos ? std::string::npos : text.find(',', a + 1);
  hasTwoCommas = b != std::string::npos;
  if (!hasTwoCommas) return false;
  const char* first = text.data() + a + 1;
  const char* last = text.data() + b;
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

}  // namespace

TBarioNetMonitorTimings BarioNetMonitorTimings() {
  std::lock_guard<std::mutex> g(gTimingsLock);
  return gTimings;
}

void SetBarioNetMonitorTimings(const TBarioNetMonitorTimings& timings) {
  std::lock_guard<std::mutex> g(gTimingsLock);
  gTimings = timings;
}

std::shared_ptr<TBarioNetMonitorThread> TBarioNetMonitorThread::CreateIt(const std::string& barionetip,
                                                                         int barionetport,
                                                                         const std::string& barionetname) {
  std::shared_ptr<TBarioNetMonitorThread> t(new TBarioNetMonitorThread());
  t->lbarionetip = barionetip;
  t->lbarionetport = barionetport;
  t->lbarionetname = barionetname;
  t->timings_ = BarioNetMonitorTimings();
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TBarioNetMonitorThread::~TBarioNetMonitorThread() { TerminateAndWait(); }

void TBarioNetMonitorThread::Terminate() { State()->Terminate(); }

void TBarioNetMonitorThread::TerminateAndWait() { worker_.TerminateAndWait(); }

bool TBarioNetMonitorThread::HandOver(const std::string& command, std::chrono::milliseconds wait) {
  State()->signal.WaitFor(wait, [&] { return !activesend_.load(); });
  std::lock_guard<std::mutex> g(mailboxLock_);
  if (activesend_.load()) return false;
  barixcommandstr = command;
  activesend_ = true;
  return true;
}

void TBarioNetMonitorThread::ClearCommand() {
  std::lock_guard<std::mutex> g(mailboxLock_);
  activesend_ = false;
  State()->signal.Notify();
}

void TBarioNetMonitorThread::Execute() {
  TThreadDB db;
  while (!Terminating()) {
    bool pause = true;
    try {
      Cycle(db);
    } catch (const std::exception& e) {
      WriteLog(std::string("BarioNetMonitor: Error in monitor: ") + e.what());
      pause = false;
    }
    Disconnect();
    BarixClient.reset();
    ClearCommand();
    if (pause && !Terminating()) {
      State()->signal.WaitFor(timings_.reconnect, [&] { return Terminating(); });
    }
    ClearCommand();
  }
  Disconnect();
}

void TBarioNetMonitorThread::Cycle(TThreadDB& db) {
  buffer_.clear();
  try {
    BarixClient = std::make_unique<TTcpStream>(
        TTcpStream::Connect(lbarionetip, static_cast<uint16_t>(lbarionetport), timings_.connecttimeout));
    connected_ = true;
    State()->connected = true;
    ++State()->connects;
  } catch (const std::exception&) {
    WriteLog("BarioNetMonitor: Unable to connect to BarioNet device: " + lbarionetip);
  }
  if (connected_) {
    Send("getio,1\r");
    State()->signal.WaitFor(std::chrono::milliseconds(100), [&] { return Terminating(); });
    input1reports_ = 0;
    silence_ = 0;
    while (connected_ && !Terminating()) {
      if (activesend_.load()) SendPendingCommand();
      if (!connected_) break;
      if (++silence_ > timings_.silentpasses) {
        Send("getio,651\r");
        if (!WaitForData(std::chrono::milliseconds(100), true)) {
          Disconnect();
          silence_ = 0;
          break;
        }
      }
      bool more = false;
      if (WaitForData(std::chrono::milliseconds(10), true)) {
        silence_ = 0;
        more = DrainLines(db);
      }
      LogIgnored(false);
      if (!connected_) break;
      if (!more) State()->signal.WaitFor(timings_.pass, [&] { return Terminating(); });
    }
  }
  LogIgnored(true);
  if (!connected_) {
    WriteLog("BarioNetMonitor: Client was disconnected: " + lbarionetip);
    ClearCommand();
  }
}

void TBarioNetMonitorThread::SendPendingCommand() {
  std::string command;
  {
    std::lock_guard<std::mutex> g(mailboxLock_);
    command = barixcommandstr;
  }
  int number = 0;
  bool twoCommas = false;
  if (SecondField(command, number, twoCommas)) {
    lastnumber_ = number;
  } else if (command.find(',') != std::string::npos && twoCommas) {
    throw std::runtime_error("'" + Cut(command) + "' is not a valid relay number");
  }
  WriteLog("BarioNetMonitor: Setting relay " + std::to_string(lastnumber_));
  Send(command + "\r");
  bool replied = false;
  for (int i = 0; i < 50 && connected_ && !Terminating() && !replied; ++i) {
    replied = WaitForData(std::chrono::milliseconds(30), false);
  }
  if (!replied) {
    WriteLog("BarioNetMonitor: Unable to send command to BarioNet device: " + lbarionetip);
  } else {
    const std::string reply = ReadReplyLine();
    int relay = 0;
    bool replyTwoCommas = false;
    const bool parsed = SecondField(reply, relay, replyTwoCommas);
    if (replyTwoCommas) {
      const std::size_t a = reply.find(',');
      const std::string field = reply.substr(a + 1, reply.find(',', a + 1) - a - 1);
      WriteLog("BarioNetMonitor: Relay " + (parsed ? std::to_string(relay) : Cut(field)) + " triggered successfully");
    }
  }
  ClearCommand();
}

bool TBarioNetMonitorThread::DrainLines(TThreadDB& db) {
  std::size_t read = 0;
  for (;;) {
    for (std::size_t cr; (cr = buffer_.find('\r')) != std::string::npos && !Terminating();) {
      std::string line = buffer_.substr(0, cr);
      buffer_.erase(0, cr + 1);
      partialSince_ = std::chrono::steady_clock::now();
      // A unit that ends its lines with CR LF leaves the LF in front of the next.
      if (!line.empty() && line.front() == '\n') line.erase(0, 1);
      HandleLine(line, db);
      ++State()->lineshandled;
    }
    if (buffer_.size() > kMaxLine) {
      CountIgnored(buffer_);
      buffer_.clear();
    }
    if (read >= kMaxPassBytes || !connected_ || !BarixClient || Terminating()) break;
    char buf[16384];
    std::size_t got = 0;
    const TIoResult r = BarixClient->ReadSome(buf, sizeof buf, got, std::chrono::milliseconds(0));
    if (r == TIoResult::Closed) {
      Disconnect();
      break;
    }
    if (r != TIoResult::Ok || got == 0) break;
    if (buffer_.empty()) partialSince_ = std::chrono::steady_clock::now();
    buffer_.append(buf, got);
    read += got;
  }
  // No line end within the second: what arrived is the line.
  if (!buffer_.empty() && std::chrono::steady_clock::now() - partialSince_ >= kLineWait) {
    std::string line;
    line.swap(buffer_);
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    HandleLine(line, db);
    ++State()->lineshandled;
  }
  return read >= kMaxPassBytes;
}

void TBarioNetMonitorThread::HandleLine(const std::string& line, TThreadDB& db) {
  if (line.empty()) return;
  int number = 0;
  bool twoCommas = false;
  const bool parsed = SecondField(line, number, twoCommas);
  if (parsed) lastnumber_ = number;
  // Only input reports are logged one by one; a unit that sends anything
  // else, at any rate, costs one line per interval.
  if (!parsed || number <= 200 || number >= 210) {
    CountIgnored(line);
    return;
  }
  WriteLog("BarioNetMonitor: Received from BarioNet: IP: " + lbarionetip + " : " + Cut(line));
  const std::size_t b = line.find(',', line.find(',') + 1);
  const std::string state = line.substr(b + 1);
  WriteLog("BarioNetMonitor: Received input " + std::to_string(number) + " " + Cut(state));
  const int input = number - 200;
  if (input1reports_ >= 1) ApplyLinks(input, state, db);
  if (input == 1) ++input1reports_;
}

void TBarioNetMonitorThread::CountIgnored(const std::string& line) {
  ++State()->linesignored;
  if (ignored_ == 0) ignoredSince_ = std::chrono::steady_clock::now();
  ++ignored_;
  lastIgnored_ = line.substr(0, kMaxLoggedUnitText + 1);
}

void TBarioNetMonitorThread::LogIgnored(bool force) {
  if (ignored_ == 0) return;
  if (!force && std::chrono::steady_clock::now() - ignoredSince_ < timings_.ignoredlog) return;
  WriteLog("BarioNetMonitor: Ignored " + std::to_string(ignored_) + " lines from BarioNet: IP: " + lbarionetip +
           " that are no input reports; the last: " + Cut(lastIgnored_));
  ignored_ = 0;
  lastIgnored_.clear();
}

void TBarioNetMonitorThread::ApplyLinks(int input, const std::string& state, TThreadDB& db) {
  TQuery q(
      "select nb.notificationid,name,action from notifbarionet nb,notification nf where notifdevicename=:name and "
      "inputnumber=:inputnumber and nf.notificationid=nb.notificationid");
  q.Bind("name", lbarionetname);
  q.Bind("inputnumber", input);
  if (!db.DBRunQuery(q)) return;
  const std::shared_ptr<TAlertControl> control = gAlertControl();
  if (!control) {
    WriteLog("BarioNetMonitor: No alert control; input " + std::to_string(input) + " ignored");
    return;
  }
  for (; !q.Eof() && !Terminating(); q.Next()) {
    const int id = static_cast<int>(q.FieldByName("notificationid").AsInteger());
    const std::string name = q.FieldByName("name").AsString();
    int action = 0;
    try {
      action = static_cast<int>(q.FieldByName("action").AsInteger());
    } catch (const std::exception&) {
      action = 0;
    }
    if (action == 3) {
      if (state == "1" && control->AlertActive()) StopAlert();
      continue;
    }
    // The test and the start in one step: an alert another trigger started
    // a moment ago is never replaced by a press.
    if (state == "1") {
      if (const uint64_t run = control->TryStartNotification(id); run != 0) {
        myrun_ = run;
        ActiveBarionetAction = action;
        control->AnnounceActivated(name);
        WriteLog("BarioNetMonitor: Alert activated: " + name);
      }
    }
    const bool active = control->AlertActive();
    if (!active) release_ = false;
    // Only the alert this monitor started ends by its inputs; one started by
    // a window, a client or another unit is not this input's to stop.
    const bool ours = active && myrun_ != 0 && control->ActiveRun() == myrun_;
    if (state == "1" && ours && ActiveBarionetAction == 1 && release_) {
      release_ = false;
      StopAlert();
    } else if (state == "0" && ours && ActiveBarionetAction == 1) {
      release_ = true;
    } else if (state == "0" && ours && ActiveBarionetAction == 0) {
      StopAlert();
    }
  }
}

void TBarioNetMonitorThread::StopAlert() {
  myrun_ = 0;
  const std::shared_ptr<TAlertControl> control = gAlertControl();
  // A stop that found the alert already ended has nothing to tell.
  if (!control || !control->StopAlert()) return;
  control->AnnounceStopped();
  WriteLog("BarioNetMonitor: Alert stopped");
}

bool TBarioNetMonitorThread::WaitForData(std::chrono::milliseconds timeout, bool anyByte) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (anyByte ? !buffer_.empty() : buffer_.find('\r') != std::string::npos) return true;
    if (!connected_ || !BarixClient) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    char buf[512];
    size_t got = 0;
    const TIoResult r = BarixClient->ReadSome(buf, sizeof buf, got, std::max(left, std::chrono::milliseconds(0)));
    if (r == TIoResult::Closed) {
      Disconnect();
      return anyByte ? !buffer_.empty() : false;
    }
    if (r == TIoResult::Ok) {
      if (buffer_.empty()) partialSince_ = std::chrono::steady_clock::now();
      buffer_.append(buf, got);
      if (buffer_.size() > kMaxLine && buffer_.find('\r') == std::string::npos) {
        CountIgnored(buffer_);
        buffer_.clear();
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::string TBarioNetMonitorThread::ReadReplyLine() {
  if (!WaitForData(std::chrono::milliseconds(1000), false)) {
    if (!connected_) return std::string();
    // No line end within the second: what arrived is the line.
    std::string line;
    line.swap(buffer_);
    return line;
  }
  const std::size_t cr = buffer_.find('\r');
  std::string line = buffer_.substr(0, cr);
  buffer_.erase(0, cr + 1);
  // A unit that ends its lines with CR LF leaves the LF in front of the next.
  if (!line.empty() && line.front() == '\n') line.erase(0, 1);
  return line;
}

bool TBarioNetMonitorThread::Send(const std::string& text) {
  if (!connected_ || !BarixClient) return false;
  if (BarixClient->WriteAll(text, std::chrono::milliseconds(1000)) != TIoResult::Ok) {
    Disconnect();
    return false;
  }
  return true;
}

void TBarioNetMonitorThread::Disconnect() {
  if (BarixClient) BarixClient->Shutdown();
  connected_ = false;
  State()->connected = false;
}
