#include "devices/ciscocommandthread.h"

#include <httplib.h>

#include <utility>

#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/ansiconv.h"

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

std::unique_ptr<TCiscoCommandThread> TCiscoCommandThread::CreateStart(const std::string& ciscoip,
                                                                      const std::string& multicastaddress,
                                                                      int multicastport, int volume,
                                                                      const std::string& username,
                                                                      const std::string& password) {
  std::unique_ptr<TCiscoCommandThread> t(new TCiscoCommandThread());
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
                                                                     const std::string& password) {
  std::unique_ptr<TCiscoCommandThread> t(new TCiscoCommandThread());
  t->lciscoip = ciscoip;
  t->lstartcommand = false;
  t->lusername = username;
  t->lpassword = password;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TCiscoCommandThread::~TCiscoCommandThread() { worker_.TerminateAndWait(); }

void TCiscoCommandThread::Execute() {
  try {
    Send();
  } catch (const std::exception& e) {
    WriteLog(std::string("Cisco Phone Connections Error: ") + e.what());
  }
  State()->finished = true;
  State()->signal.Notify();
  State()->signal.Wait([this] { return State()->StopRequested(); });
}

void TCiscoCommandThread::Send() {
  const auto [host, port] = PhoneEndpoint(lciscoip);
  const std::string body =
      CiscoExecuteBody(CiscoExecuteDocument(lstartcommand, lmulticastaddress, lmulticastport, lvolume));
  // The credentials stay out of the log: only the method and the URL.
  WriteLog("Sending command to: " + lciscoip + " : POST http://" + lciscoip + "/CGI/Execute");

  httplib::Client client(host, port);
  client.set_connection_timeout(kConnectTimeout);
  client.set_read_timeout(kReadTimeout);
  client.set_write_timeout(kReadTimeout);
  client.set_keep_alive(false);

  httplib::Request req;
  req.method = "POST";
  req.path = "/CGI/Execute";
  req.headers.insert(httplib::make_basic_authentication_header(lusername, lpassword));
  req.headers.emplace("Connection", "close");
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  req.body = body;
  std::string answer;
  bool cut = false;
  req.content_receiver = [&](const char* data, std::size_t len, uint64_t, uint64_t) {
    const std::size_t room = kMaxAnswer - answer.size();
    answer.append(data, std::min(len, room));
    if (len > room) cut = true;
    return !cut;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool ok = client.send(req, res, error);
  if (!ok && error == httplib::Error::Connection) {
    WriteLog("Cisco Phone Connections Error: " + httplib::to_string(error));
    WriteLog("Cisco Send Thread: Unable to connect to phone: " + lciscoip);
    return;
  }
  WriteLog("Connected");
  if (!ok && !cut) {
    WriteLog("Cisco Phone Connections Error: " + httplib::to_string(error));
    return;
  }
  WriteLog("Command sent");
  WriteLog(AnsiToUtf8(answer.substr(0, kLogAnswerLength)));
  WriteLog("CiscoCommandThread Finished");
}
