/*
 * Sends one coded command per object from a worker thread, over TCP or UDP. CreateIt stores the
 * address and command before the worker starts; Execute turns the number into bytes, sends them
 * and waits a limited time for an answer. In the shared state, finished says the attempt is over
 * and answered says something came back.
 */
#include "devices/barixsettingsthread.h"

#include <chrono>

#include "platform/netclients.h"
#include "platform/netsocket.h"
#include "playback/barixports.h"

namespace {
// The device's answer to a command; a device that never answers must not
// hold the thread for ever.
constexpr std::chrono::milliseconds kReplyTimeout{3000};
constexpr std::chrono::milliseconds kConnectTimeout{1000};
}  // namespace

// The explicit length 2 keeps the zero byte, at which a plain literal would end. Code 19 gives six
// bytes: c, =, 1, 9, NUL, CR.
std::string BarixCommandBytes(int code) { return "c=" + std::to_string(code) + std::string("\0\r", 2); }

std::string BarixCommandText(int command) {
  switch (command) {
    case bcVolumeUp:
      return BarixCommandBytes(19);
    case bcVolumeDown:
      return BarixCommandBytes(20);
    case bcStop:
      return BarixCommandBytes(2);
    default:
      return std::string();
  }
}

std::unique_ptr<TBarixSettingsThread> TBarixSettingsThread::CreateIt(const std::string& barixip, int command) {
  std::unique_ptr<TBarixSettingsThread> t(new TBarixSettingsThread());
  t->lbarixip = barixip;
  t->lcommand = command;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TBarixSettingsThread::~TBarixSettingsThread() { worker_.TerminateAndWait(); }

void TBarixSettingsThread::Execute() {
  try {
    TTcpStream link = TTcpStream::Connect(lbarixip, BarixPortDefaults().commandtcp, kConnectTimeout);
    if (link.WriteAll(BarixCommandText(lcommand), kReplyTimeout) == TIoResult::Ok) {
      char c = 0;
      size_t got = 0;
      // One deadline covers the whole answer, so slow single bytes cannot extend it: after 1200
      // ms, the next read gets at most 1800 ms.
      const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
      while (!State()->StopRequested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || link.ReadSome(&c, 1, got, left) != TIoResult::Ok) break;
        // The first byte already counts as an answer; the newline only ends the reading.
        State()->answered = true;
        if (c == '\n') break;
      }
    }
    link.Shutdown();
  } catch (const std::exception&) {
  }
  // Reached after a caught exception too, so a failed attempt also ends as finished.
  State()->finished = true;
}

std::unique_ptr<TBarixSettingsUDPThread> TBarixSettingsUDPThread::CreateIt(const std::string& barixip, int command) {
  std::unique_ptr<TBarixSettingsUDPThread> t(new TBarixSettingsUDPThread());
  t->lbarixip = barixip;
  t->lcommand = command;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TBarixSettingsUDPThread::~TBarixSettingsUDPThread() { worker_.TerminateAndWait(); }

void TBarixSettingsUDPThread::Execute() {
  TUdpClient client(lbarixip, BarixPortDefaults().commandudp);
  if (client.Exchange(BarixCommandText(lcommand), kReplyTimeout)) State()->answered = true;
  State()->finished = true;
}
