#include "devices/ciscosendthread.h"

#include "core/dummy.h"
#include "core/globals.h"
#include "core/thlogging.h"
#include "playback/multicastsendthread.h"
#include "playback/pagedevices.h"

namespace {
constexpr std::chrono::milliseconds kRequestPoll{20};
constexpr std::chrono::milliseconds kStreamPoll{30};
}  // namespace

std::unique_ptr<TCiscoSendThread> TCiscoSendThread::CreateIt(const std::string& multicastaddress, int multicastport,
                                                             const std::string& interfaceip, int ttl, int zonevolume,
                                                             const std::string& soundfile,
                                                             const std::vector<TCiscoPhoneSendRecord>& phones,
                                                             bool rununtilstopped) {
  std::unique_ptr<TCiscoSendThread> t(new TCiscoSendThread());
  t->lmulticastaddress = multicastaddress;
  t->lmulticastport = multicastport;
  t->linterfaceip = interfaceip;
  t->lttl = ttl;
  t->lzonevolume = zonevolume;
  t->lsoundfile = soundfile;
  t->lciscophones = phones;
  t->lrununtilstopped = rununtilstopped;
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TCiscoSendThread::~TCiscoSendThread() { worker_.TerminateAndWait(); }

void TCiscoSendThread::WaitForRequests(std::vector<std::unique_ptr<TCiscoCommandThread>>& requests,
                                       std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (const std::unique_ptr<TCiscoCommandThread>& r : requests) {
    while (!r->finished() && !State()->StopRequested() && std::chrono::steady_clock::now() < deadline)
      State()->signal.WaitFor(kRequestPoll, [this] { return State()->StopRequested(); });
    r->SetStopped();
  }
}

void TCiscoSendThread::Stream() {
  const std::unique_ptr<TMultiCastSendThread> sender =
      TMultiCastSendThread::CreateIt(lmulticastaddress, lmulticastport, linterfaceip, lttl, gPCMFormat44k(),
                                     gULawFormat8k(), lsoundfile, false, 0, TPCMAudioFormat::g711u);
  while (!sender->sendfinished() && !sender->finished() && !State()->StopRequested())
    State()->signal.WaitFor(kStreamPoll, [this] { return State()->StopRequested(); });
  sender->SetStopped();
}

void TCiscoSendThread::Execute() {
  // Requests released before their phone answered keep reading until it
  // does (or their time-out); they are joined when this thread ends.
  std::vector<std::unique_ptr<TCiscoCommandThread>> starts;
  for (const TCiscoPhoneSendRecord& phone : lciscophones) {
    // A phone a live page plays on keeps the page: told to listen here, it
    // would leave the page's group, and this sound's stop would leave it
    // silent while the page goes on.
    if (PagePlaysOn(CiscoPhoneDeviceKey(phone.ciscoip))) continue;
    const int volume = phone.volume == -1 ? lzonevolume : phone.volume;
    starts.push_back(TCiscoCommandThread::CreateStart(phone.ciscoip, lmulticastaddress, lmulticastport, volume,
                                                      phone.username, phone.password));
  }
  WaitForRequests(starts, kStartBudget);

  try {
    Stream();
  } catch (const std::exception& e) {
    WriteLog(std::string("CiscoSendThread: unable to send to the multicast group: ") + e.what());
  }

  std::vector<std::unique_ptr<TCiscoCommandThread>> stops;
  for (const TCiscoPhoneSendRecord& phone : lciscophones)
    if (!PagePlaysOn(CiscoPhoneDeviceKey(phone.ciscoip)))
      stops.push_back(TCiscoCommandThread::CreateStop(phone.ciscoip, phone.username, phone.password));
  // A stopped page releases its stop requests at once, but each is still
  // sent: the join below waits for them.
  WaitForRequests(stops, kStopBudget);
  starts.clear();
  stops.clear();

  State()->finished = true;
  if (lrununtilstopped) State()->signal.Wait([this] { return State()->StopRequested() || ShuttingDown.load(); });
  State()->lfinished = true;
}
