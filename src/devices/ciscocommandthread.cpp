#include "devices/ciscocommandthread.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/ansiconv.h"
#include "platform/netsocket.h"
#include "platform/platformlog.h"

namespace {

// Peer text in a log line is cut to this many characters.
constexpr std::size_t kLogAnswerLength = 200;

// "host" or "host:port" (a phone behind a port mapping) into its parts; a
// text whose part after the last colon is not a port stays whole.
std::pair<std::string, int> PhoneEndpoint(const std::string& ciscoip) {
  const std::size_t colon = ciscoip.rfind(':');
  if (colon != std::string::npos && colon + 1 < ciscoip.size() && ciscoip.find(':') == colon) {
    int port = 0;
    bool digits = ciscoip.size() - colon - 1 <= 5;
    for (std::size_t i = colon + 1; digits && i < ciscoip.size(); ++i) {
      if (ciscoip[i] < '0' || ciscoip[i] > '9')
        digits = false;
      else
        port = port * 10 + (ciscoip[i] - '0');
    }
    if (digits && port > 0 && port <= 65535) return {ciscoip.substr(0, colon), port};
  }
  return {ciscoip, TCiscoCommandThread::kPhonePort};
}

}  // namespace

std::string CiscoExecuteDocument(bool start, const std::string& multicastaddress, int multicastport, int volume) {
  const std::string url =
      start ? "RTPMRx:" + multicastaddress + ":" + std::to_string(multicastport) + ":" + std::to_string(volume)
            : std::string("RTPMRx:Stop");
  return "<CiscoIPPhoneExecute><ExecuteItem Priority=\"0\" URL=\"" + XmlEscapeAttr(url) + "\"/></CiscoIPPhoneExecute>";
}

std::string CiscoExecuteBody(const std::string& document) { return "XML=" + Utf8ToAnsi(document); }

std::string CiscoBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

std::string CiscoPushRequest(const std::string& ciscoip, const std::string& username, const std::string& password,
                             const std::string& body) {
  // Some phone firmware refuses a request that is not exactly this: HTTP/1.0,
  // these six lines in this order and nothing else.
  return "POST /CGI/Execute HTTP/1.0\r\n"
         "Host: " + ciscoip + "\r\n"
         "Authorization: Basic " + CiscoBase64(username + ":" + password) + "\r\n"
         "Connection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n"
         "\r\n" + body;
}

namespace {

using TSteady = std::chrono::steady_clock;

std::atomic<bool> gCiscoCut{false};
// When the commands' time runs out once the program stops, as a count of
// the steady clock; written before gCiscoCut is set.
std::atomic<TSteady::rep> gCiscoCutDeadline{0};
// The dropped starts are said once per stop, however many there are.
std::atomic<bool> gCiscoDropSaid{false};

TSteady::time_point CutDeadline() {
  if (!gCiscoCut.load()) return TSteady::time_point::max();
  return TSteady::time_point(TSteady::duration(gCiscoCutDeadline.load()));
}

bool PastCut() { return TSteady::now() >= CutDeadline(); }

// timeout, or less when the program's stop leaves less.
std::chrono::milliseconds WithinCut(std::chrono::milliseconds timeout) {
  const TSteady::time_point deadline = CutDeadline();
  if (deadline == TSteady::time_point::max()) return timeout;
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - TSteady::now()),
                    std::chrono::milliseconds(0), timeout);
}

void SayStartDropped() {
  if (!gCiscoDropSaid.exchange(true))
    WriteLog("Cisco Send Thread: The program is stopping; phone starts still queued are dropped");
}

void SayGivenUp(const std::string& phone) {
  WriteLog("Cisco Send Thread: The program is stopping; the phone " + phone + " did not answer in time and is given up");
}

}  // namespace

void CutCiscoCommands() {
  gCiscoCutDeadline = (TSteady::now() + TCiscoCommandThread::kStoppingBound).time_since_epoch().count();
  gCiscoCut = true;
}

void ResumeCiscoCommands() {
  gCiscoCut = false;
  gCiscoDropSaid = false;
}

std::unique_ptr<TCiscoCommandThread> TCiscoCommandThread::CreateStart(const std::string& ciscoip,
                                                                      const std::string& multicastaddress,
                                                                      int multicastport, int volume,
                                                                      const std::string& username,
                                                                      const std::string& password,
                                                                      std::shared_ptr<const TCiscoCommandState> after) {
  std::unique_ptr<TCiscoCommandThread> t(new TCiscoCommandThread());
  t->lafter = std::move(after);
  t->lciscoip = ciscoip;
  t->lmulticastaddress = multicastaddress;
  t->lmulticastport = multicastport;
  t->lvolume = volume;
  t->lstartcommand = true;
  t->lusername = username;
  t->lpassword = password;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

std::unique_ptr<TCiscoCommandThread> TCiscoCommandThread::CreateStop(const std::string& ciscoip,
                                                                     const std::string& username,
                                                                     const std::string& password,
                                                                     std::shared_ptr<const TCiscoCommandState> after) {
  std::unique_ptr<TCiscoCommandThread> t(new TCiscoCommandThread());
  t->lafter = std::move(after);
  t->lciscoip = ciscoip;
  t->lstartcommand = false;
  t->lusername = username;
  t->lpassword = password;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TCiscoCommandThread::~TCiscoCommandThread() { worker_.TerminateAndWait(); }

bool TCiscoCommandThread::WaitForTurn() {
  if (!lafter) return true;
  const std::shared_ptr<TCiscoCommandState> self = State();
  const bool start = lstartcommand;
  const auto deadline = TSteady::now() + kAfterBound;
  // The program's stop ends every wait at its bound: the signal's waits
  // look again within their poll step.
  const auto turnCame = [&] { return lafter->finished.load() || PastCut(); };
  // A start is not sent once its page is over, nor once the program stops.
  const auto dropped = [&] { return start && (self->StopRequested() || gCiscoCut.load()); };
  self->signal.WaitUntil(deadline, [&] { return turnCame() || dropped(); });
  const bool send = !dropped();
  // A start that is not sent still keeps its place: the command after it
  // waits for it, and so for the one before it too.
  const bool turn = self->signal.WaitUntil(deadline, turnCame);
  const bool answered = lafter->finished.load();
  // The state of the command before is not kept: a phone's commands never
  // make a chain that lives on.
  lafter.reset();
  if (!send) {
    if (!self->StopRequested()) SayStartDropped();
    return false;
  }
  if (!answered && gCiscoCut.load()) {
    SayGivenUp(lciscoip);
    return false;
  }
  if (!turn) WriteLog("Cisco Send Thread: The phone " + lciscoip + " did not answer its last command in time");
  return true;
}

void TCiscoCommandThread::Execute() {
  try {
    if (WaitForTurn()) Send();
  } catch (const std::exception& e) {
    WriteLog(std::string("Cisco Phone Connections Error: ") + e.what());
  }
  State()->finished = true;
  State()->signal.Notify();
  State()->signal.Wait([this] { return State()->StopRequested(); });
}

void TCiscoCommandThread::Send() {
  if (gCiscoCut.load()) {
    if (lstartcommand) return SayStartDropped();
    if (PastCut()) return SayGivenUp(lciscoip);
  }
  const auto [host, port] = PhoneEndpoint(lciscoip);
  const std::string request = CiscoPushRequest(
      lciscoip, lusername, lpassword,
      CiscoExecuteBody(CiscoExecuteDocument(lstartcommand, lmulticastaddress, lmulticastport, lvolume)));
  // The credentials stay out of the log: only the method and the URL.
  WriteLog("Sending command to: " + lciscoip + " : POST http://" + lciscoip + "/CGI/Execute");

  TTcpStream link;
  try {
    link = TTcpStream::Connect(host, static_cast<uint16_t>(port), WithinCut(kConnectTimeout));
  } catch (const std::exception& e) {
    WriteLog(std::string("Cisco Phone Connections Error: ") + e.what());
    WriteLog("Cisco Send Thread: Unable to connect to phone: " + lciscoip);
    return;
  }
  WriteLog("Connected");
  if (link.WriteAll(request, WithinCut(kReadTimeout)) != TIoResult::Ok) {
    WriteLog("Cisco Phone Connections Error: the phone did not take the request");
    return;
  }
  WriteLog("Command sent");
  // The phone answers and closes the connection, as the request asks. The
  // answer is read in short steps, so a stop of the program that comes
  // meanwhile bounds the wait.
  std::string answer;
  char buf[1024];
  auto heard = TSteady::now();
  while (answer.size() < kMaxAnswer) {
    const auto quiet = std::chrono::ceil<std::chrono::milliseconds>(kReadTimeout - (TSteady::now() - heard));
    if (quiet <= std::chrono::milliseconds(0)) break;
    if (PastCut()) {
      // A phone that answered and keeps the connection open has its command.
      if (answer.empty()) SayGivenUp(lciscoip);
      break;
    }
    std::size_t got = 0;
    const TIoResult r = link.ReadSome(buf, std::min(sizeof buf, kMaxAnswer - answer.size()), got,
                                      WithinCut(std::min(quiet, kStopLook)));
    if (r == TIoResult::Timeout) continue;
    if (r != TIoResult::Ok) break;
    answer.append(buf, got);
    heard = TSteady::now();
  }
  link.Shutdown();
  WriteLog(CutForLog(AnsiToUtf8(answer), kLogAnswerLength));
  WriteLog("CiscoCommandThread Finished");
}
