// Sound-card output: the seam between the server and whatever plays audio on
// this machine. A backend lists its output devices and plays one WAV or MP3
// file on one of them; the server host picks the backend once, at start-up,
// with CreateSoundOutput.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TSoundOutputDevice {
  std::string name;  // as the sound system reports it; not unique
  std::string id;    // stable text that tells apart devices of one name
};

// Called once when a play ends: at its natural end, after Stop(), or at once
// when it could not start. error is empty when the file played (or was
// stopped) without fault.
using TPlayFinished = std::function<void(const std::string& error)>;

// One play of one file. It runs on a thread the play owns; Stop() and the
// destructor end and join it. Backends make one and start it with a body that
// owns everything it uses (captured by value), so the body never depends on
// the object that started it.
class TSoundPlayback final {
 public:
  TSoundPlayback() = default;
  TSoundPlayback(const TSoundPlayback&) = delete;
  TSoundPlayback& operator=(const TSoundPlayback&) = delete;
  ~TSoundPlayback();

  // Ends the play early and waits for its thread. Called from inside the
  // play's own onFinished it only asks for the end.
  void Stop();
  bool IsPlaying() const;
  // True once the play has ended (and its onFinished has returned).
  bool WaitFinished(std::chrono::milliseconds timeout) const;
  // Why the play failed; empty when it did not.
  std::string Error() const;
  // Stop() was asked before the play ended by itself.
  bool StopRequested() const { return stopRequested_.load(); }

  // For backends. Runs body on the play's thread: body plays until done or
  // until `stop` is set and returns an error text ("" for none). wake is
  // called, repeatedly, by Stop() until the body has returned, to cut short a
  // wait inside it. Call once.
  void Start(std::function<std::string(const std::atomic<bool>& stop)> body,
             std::function<void()> wake, TPlayFinished onFinished);
  // For backends: ends a play that could not start, recording the error and
  // calling onFinished on the caller's thread.
  void FailNow(const std::string& error, const TPlayFinished& onFinished);

 private:
  void Finish(const std::string& error, const TPlayFinished& onFinished);

  std::thread thread_;
  std::thread::id threadId_;  // under lock_
  std::mutex joinLock_;
  std::function<void()> wake_;
  std::atomic<bool> stopRequested_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable finishedCv_;
  bool started_ = false;
  bool finished_ = false;
  std::string error_;
};

class TSoundOutput {
 public:
  virtual ~TSoundOutput() = default;
  // The output devices, in the order whose positions Play takes. Reads the
  // system's list afresh when no play of this output is running.
  virtual std::vector<TSoundOutputDevice> ListDevices() = 0;
  // Plays a WAV or MP3 file on the device at deviceIndex of the last listing,
  // at volume 0 to 100 (percent of full scale). Never returns null: a play
  // that cannot start is returned already finished, with its Error() set and
  // the error logged.
  virtual std::shared_ptr<TSoundPlayback> Play(int deviceIndex, const std::string& file, int volume,
                                               TPlayFinished onFinished = {}) = 0;
};

// Picks the backend from TOLVEX_SOUND_OUTPUT: "recording" (records plays
// without sound, for tests and machines without a sound card) or "portaudio"
// (the default).
std::shared_ptr<TSoundOutput> CreateSoundOutput();

// The process's output: the one SetSoundOutput gave, else one made by
// CreateSoundOutput on first use.
std::shared_ptr<TSoundOutput> GetSoundOutput();
void SetSoundOutput(std::shared_ptr<TSoundOutput> output);

// Keeps the plays an output has started so that none outlives the output:
// finished ones are dropped as new ones come, the rest are stopped and joined
// when the output goes.
class TPlaybackSet {
 public:
  ~TPlaybackSet() { StopAll(); }
  void Add(std::shared_ptr<TSoundPlayback> play);
  bool AnyPlaying();
  void StopAll();

 private:
  // Removes the plays that have ended; the caller holds lock_ and lets them go
  // after releasing it.
  std::vector<std::shared_ptr<TSoundPlayback>> TakeEnded();

  std::mutex lock_;
  std::vector<std::shared_ptr<TSoundPlayback>> plays_;
};
