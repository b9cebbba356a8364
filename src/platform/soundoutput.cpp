/*
 * Runs each sound play on its own thread, keeps a set of running plays, and picks the process's
 * output backend. Start launches the body, whose result or exception goes through Finish, which
 * stores the error, calls the listener and only then marks the play ended. Stop sets a flag the
 * body polls, wakes it until that mark appears, then joins.
 */
#include "platform/soundoutput.h"

#include <cstdlib>
#include <exception>

#include "platform/platformlog.h"
#include "platform/portaudiooutput.h"
#include "platform/recordingoutput.h"
#include "platform/sharedref.h"

// ------------------------------------------------------------ TSoundPlayback

TSoundPlayback::~TSoundPlayback() { Stop(); }

void TSoundPlayback::Start(std::function<std::string(const std::atomic<bool>& stop)> body,
                           std::function<void()> wake, TPlayFinished onFinished) {
  // Held until thread_ is assigned, so a Stop on another thread cannot look at a half-made handle.
  std::lock_guard<std::mutex> join(joinLock_);
  // Stop reads wake_ under joinLock_.
  wake_ = std::move(wake);
  {
    std::lock_guard<std::mutex> g(lock_);
    started_ = true;
  }
  thread_ = std::thread([this, body = std::move(body), onFinished = std::move(onFinished)] {
    {
      std::lock_guard<std::mutex> g(lock_);
      threadId_ = std::this_thread::get_id();
    }
    std::string error;
    // An exception leaving a thread's function would terminate the process, so it becomes the
    // play's error text instead.
    try {
      error = body(stopRequested_);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    Finish(error, onFinished);
  });
}

// started_ stays false and no thread exists, so IsPlaying is false, WaitFinished returns at once
// and Stop has nothing to join.
void TSoundPlayback::FailNow(const std::string& error, const TPlayFinished& onFinished) {
  Finish(error, onFinished);
}

void TSoundPlayback::Finish(const std::string& error, const TPlayFinished& onFinished) {
  {
    std::lock_guard<std::mutex> g(lock_);
    error_ = error;
  }
  // lock_ is free here because the listener may call Error() or Stop(), which take it.
  if (onFinished) {
    try {
      onFinished(error);
    } catch (...) {
      // A failing listener must not keep the play from being seen as ended.
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}

void TSoundPlayback::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A stop after the end leaves StopRequested() false; one made from inside onFinished still
    // sets it, as finished_ comes later.
    if (!finished_) stopRequested_ = true;
    // The play's own thread would wait for itself in join. Until the thread records its id,
    // threadId_ matches no running thread.
    if (threadId_ == std::this_thread::get_id()) return;
  }
  std::lock_guard<std::mutex> join(joinLock_);
  // joinLock_ lets one caller join at a time; a later one finds the thread already joined.
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(lock_);
  while (!finished_) {
    // The body may be inside a wait that began just before the stop was asked
    // for, so the wake is repeated until the body has seen it.
    lock.unlock();
    if (wake_) wake_();
    lock.lock();
    finishedCv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

bool TSoundPlayback::IsPlaying() const {
  std::lock_guard<std::mutex> g(lock_);
  return started_ && !finished_;
}

bool TSoundPlayback::WaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  return finishedCv_.wait_for(lock, timeout, [this] { return finished_; });
}

std::string TSoundPlayback::Error() const {
  std::lock_guard<std::mutex> g(lock_);
  return error_;
}

// ------------------------------------------------------------ TPlaybackSet

std::vector<std::shared_ptr<TSoundPlayback>> TPlaybackSet::TakeEnded() {
  std::vector<std::shared_ptr<TSoundPlayback>> ended;
  std::erase_if(plays_, [&](std::shared_ptr<TSoundPlayback>& p) {
    if (p->IsPlaying()) return false;
    ended.push_back(std::move(p));
    return true;
  });
  return ended;
}

void TPlaybackSet::Add(std::shared_ptr<TSoundPlayback> play) {
  // Declared before the guard, so it is destroyed after the unlock: dropping a last reference runs
  // the play's destructor, which joins its thread.
  std::vector<std::shared_ptr<TSoundPlayback>> ended;
  std::lock_guard<std::mutex> g(lock_);
  ended = TakeEnded();
  plays_.push_back(std::move(play));
}

bool TPlaybackSet::AnyPlaying() {
  std::vector<std::shared_ptr<TSoundPlayback>> ended;
  std::lock_guard<std::mutex> g(lock_);
  ended = TakeEnded();
  return !plays_.empty();
}

void TPlaybackSet::StopAll() {
  std::vector<std::shared_ptr<TSoundPlayback>> plays;
  {
    std::lock_guard<std::mutex> g(lock_);
    plays.swap(plays_);
  }
  // Outside the lock: a play's onFinished may start another play.
  for (auto& p : plays) p->Stop();
}

// ------------------------------------------------------------ process output

std::shared_ptr<TSoundOutput> CreateSoundOutput() {
  const char* env = std::getenv("TOLVEX_SOUND_OUTPUT");
  const std::string kind = env ? env : "";
  if (kind == "recording") return std::make_shared<TRecordingOutput>();
  // The match is exact: "Recording" is logged and gets portaudio, while unset or empty gets it
  // silently.
  if (!kind.empty() && kind != "portaudio")
    PlatformLog("SoundOutput: Unknown TOLVEX_SOUND_OUTPUT \"" + kind + "\", using portaudio");
  return std::make_shared<TPortAudioOutput>();
}

namespace {
TSharedRef<TSoundOutput> gSoundOutput;
}  // namespace

std::shared_ptr<TSoundOutput> GetSoundOutput() { return gSoundOutput.GetOrCreate(CreateSoundOutput); }

// The old output (and its plays) is released outside the lock.
void SetSoundOutput(std::shared_ptr<TSoundOutput> output) { gSoundOutput.Set(std::move(output)); }
