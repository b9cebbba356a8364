/*
 * Plays one sound on its own thread and keeps that thread until its owner lets it go. Execute
 * clears lisrunning once playback returns or fails, then sleeps on released_. Release sets the
 * stop flag that both the playback and that sleep read.
 */
#include "notifications/alerteventthread.h"

#include <exception>

#include "core/thlogging.h"
#include "notifications/alertplayback.h"

TAlertEventThread::TAlertEventThread(std::string soundfile, std::string zonename, int zoneid, int externalcommand,
                                     std::shared_ptr<TClock> clock)
    : lsoundfile(std::move(soundfile)),
      lzonename(std::move(zonename)),
      lzoneid(zoneid),
      lexternalcommand(externalcommand),
      clock_(std::move(clock)) {
  thread_ = std::thread([this] { Execute(); });
}

TAlertEventThread::~TAlertEventThread() {
  Release();
  Join();
}

void TAlertEventThread::Execute() {
  try {
    TAlertPlayback playback(TAlertPlayer::EventThread, lstopped, clock_);
    playback.PlayToPlayers(lsoundfile, lzonename, lzoneid);
  } catch (const std::exception& e) {
    WriteLog(std::string("AlertEventThread: Error playing ") + lsoundfile + ": " + e.what());
  } catch (...) {
    WriteLog("AlertEventThread: Error playing " + lsoundfile);
  }
  std::unique_lock<std::mutex> g(lock_);
  lisrunning.store(false);
  released_.wait(g, [this] { return lstopped->stopped.load(); });
}

void TAlertEventThread::Release() {
  {
    // Set under lock_, the flag cannot change between the waiter's test and its sleep, which would
    // lose the notify.
    std::lock_guard<std::mutex> g(lock_);
    lstopped->stopped.store(true);
  }
  released_.notify_all();
  // Naps of the playback sleep on the clock.
  clock_->Wake();
}

void TAlertEventThread::Join() {
  std::lock_guard<std::mutex> g(joinLock_);
  // A thread joining itself would deadlock; joinable makes a repeated call harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
