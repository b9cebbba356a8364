// Plays the sound of one "Play Sound File" step of a running alert, so that
// the alert thread can wait for it or go on with its next steps while it
// plays. It marks itself not running once the sound is over and then waits
// for its owner's release; a release that comes while the sound plays cuts
// it short. The owner (the alert thread) releases and joins every event
// thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "playback/belloutputs.h"

class TAlertEventThread {
 public:
  // Starts the thread at once (CreateIt).
  TAlertEventThread(std::string soundfile, std::string zonename, int zoneid, int externalcommand,
                    std::shared_ptr<TClock> clock);
  ~TAlertEventThread();  // Release() and Join()
  TAlertEventThread(const TAlertEventThread&) = delete;
  TAlertEventThread& operator=(const TAlertEventThread&) = delete;

  // isrunning: true until the sound has finished.
  bool IsRunning() const { return lisrunning.load(); }
  // stopped := true: the release, which also cuts a sound still playing.
  void Release();
  void Join();
  const std::string& SoundFile() const { return lsoundfile; }

 private:
  void Execute();

  const std::string lsoundfile;
  const std::string lzonename;
  const int lzoneid;
  const int lexternalcommand;  // kept with the step, not used by the sound
  const std::shared_ptr<TClock> clock_;
  const std::shared_ptr<TBellStopFlag> lstopped = std::make_shared<TBellStopFlag>();
  std::atomic<bool> lisrunning{true};
  std::mutex lock_;
  std::condition_variable released_;
  std::mutex joinLock_;
  std::thread thread_;
};
