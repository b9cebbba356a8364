// The bell playback thread: plays one fired bell event to its zone. The bell
// timer claims a slot of the sound-thread slot table and starts one
// TSoundThread in it; the thread looks the zone and its players up, decides
// what to play (one sound file, a sound sequence with timed steps, an M3U
// playlist, the live audio input, or random files from a folder), sends each
// sound down the sound card and the other output paths, and releases its
// slot when it ends. A bell in a USB relay zone switches the zone's relay
// instead (playback/relaybells.h).
//
// The thread is never detached: the slot table joins it (TSlotWorker::Join),
// or whoever drops the last reference does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/pooledthread.h"
#include "platform/realtime.h"
#include "playback/belloutputs.h"
#include "playback/soundslots.h"
#include "playback/startgate.h"

class TThreadDB;
class TSoundPlayback;

// One bell's job, as the bell timer read it from the schedule.
struct TSoundThreadParams {
  int zoneid = 0;
  std::string soundfile;  // a sound name, an .m3u playlist or "LIVEAUDIO"; empty for a sequence
  int sequenceid = -1;    // sound sequence id; -1 for none
  std::string playlist;   // the schedule item's playlist column
  std::string randomfiledir;
  int soundplaysecs = -1;  // play-seconds limit; below 1 means none
  TClock::time_point belltime{};
  int anetdmessageid = 0;
  int emclockmessageid = 0;
  int stechmessageid = 0;
  // A bell started ahead of its time: its thread reads the zone and gets
  // its network senders ready, then waits for this latch before anything
  // plays. Null: the bell starts at once.
  std::shared_ptr<TStartLatch> start;
};

class TSoundThread final : public TSlotWorker {
 public:
  // Makes the thread for the claimed slot, attaches it to the claim and
  // starts it. The thread releases the claim when it ends. When the thread
  // cannot be started the claim is released and the error thrown.
  // outputs null: GetBellOutputPaths().
  static std::shared_ptr<TSoundThread> Start(TSoundSlotTable& table, TSoundSlotTable::TClaim claim,
                                             TSoundThreadParams params,
                                             std::shared_ptr<TBellOutputPaths> outputs = nullptr);
  ~TSoundThread() override;
  TSoundThread(const TSoundThread&) = delete;
  TSoundThread& operator=(const TSoundThread&) = delete;

  // lstopped := True: ends the current wait and the bell. Never blocks.
  void RequestStop() override;
  // The same, but the bell's threads keep their priority while they wind
  // down: its zone's next bell waits for them.
  void RequestStopForSuccessor() override;
  void Join() override;
  bool Finished() const override { return finished_.load(); }
  // Past its last sound: only the wind-down is left (speakers draining,
  // links to close, the pause after a sequence).
  bool SoundOver() const override { return soundOver_.load() || finished_.load(); }

  // Read by others while the slot is held.
  int ThreadNum() const { return lthreadnum; }
  int ZoneId() const { return params_.zoneid; }
  std::string ZoneName() const;
  bool Stopped() const { return stop_->stopped.load(); }

 private:
  struct TPrivate {};

 public:
  TSoundThread(TPrivate, TSoundSlotTable& table, TSoundSlotTable::TClaim claim, TSoundThreadParams params,
               std::shared_ptr<TBellOutputPaths> outputs);

 private:
  struct TStep {
    std::string soundfile;
    int timedelay = 0;
  };
  // What the sound card's done event touches; the play may outlive a wait.
  struct TCardState {
    int threadnum = 0;
    std::atomic<bool> soundcardfinished{false};
  };

  // The senders of a bell started ahead of its time, ready and held at
  // their gate until the bell's time; the bell's first play takes them over.
  struct TEarlyPlay {
    TServerSettings::Values settings;
    std::unique_ptr<TBellPlay> play;
    std::shared_ptr<TStartGate> gate;
    std::unique_ptr<TBellPathRunner> paths;
    std::vector<int> barixTcp;
    TClock::mono_point limitStart{};
  };

  void Run();
  void Execute();
  // True when the bell is one sound to a zone whose streaming senders can
  // get ready ahead of its time.
  bool CanStartEarly() const;
  void PrepareEarlyPlay();
  // The bell ends before its time: its held senders are let go unsent.
  void GiveUpEarlyPlay();
  // Starts the paths whose senders meet at the play's gate.
  void LaunchStreamingPaths(TBellPlay& play, TBellPathRunner& paths, const TServerSettings::Values& s,
                            const TZonePlayersByPath& players, bool barixCommand, std::vector<int>& barixTcp);
  bool ReadZone(TThreadDB& db);
  bool ReadSteps(TThreadDB& db);
  void ReadZonePlayers(TThreadDB& db);
  void PlaySingleFile();
  void PlayM3U(const std::string& file);
  void PlayLiveAudio();
  void PlayRandom();
  void PlaySequence();
  // A bell in a USB relay zone: switches the relay as the bell's value says.
  // True when the relay was switched.
  bool PlayRelay(const std::string& zonename);
  void BarixTail(bool logLines);
  // Plays one sound to every path of the zone and returns when it is over.
  // An empty file plays the bell's own sound (single sound) or the current
  // sequence step's.
  void PlayToPlayers(const std::string& file);
  bool PlaySoundCard(int device, bool logStarted);
  void WaitSoundCardEnd(TBellPlay& play);
  void PostSequenceEvent(const std::string& timeText);
  std::string StepTimeText(TClock::time_point t) const;
  // Naps on the clock until t, in polls of `poll`; false when stopped first.
  bool WaitUntilTime(TClock::mono_point t, std::chrono::milliseconds poll);
  bool Sleep(std::chrono::milliseconds d);
  int ElapsedSeconds() const;
  std::string Prefix() const;  // "SoundThread[n]"
  void Stop(bool dropPriority);
  void Log(const std::string& text) const;

  TSoundSlotTable& table_;
  const TSoundSlotTable::TClaim claim_;
  const TSoundThreadParams params_;
  const std::shared_ptr<TBellOutputPaths> outputs_;
  const std::shared_ptr<TClock> clock_;
  const std::shared_ptr<TBellStopFlag> stop_;
  // This bell's threads; a stop drops them to normal priority.
  const std::shared_ptr<TRealtimeGroup> realtime_;

  // Job data (l-prefixed as the bell timer and the paths know them).
  int lsequenceid;
  int lcurdelay = 0;
  int llastdelay = 0;
  std::string lsoundfile;        // the file now being played
  std::string lsinglesoundfile;  // the bell's sound; in random mode the last pick
  const int lthreadnum;
  int lsndthread;  // sound-card output element
  bool limittiming = false;
  TClock::mono_point soundstarttime{};
  int lsoundplaysecs;
  bool sequencecomplete = false;

  mutable std::mutex zoneLock_;
  std::string lzonename;
  std::vector<std::string> zoneplayers_;  // every playername of the zone, in table order
  std::vector<TStep> steps_;
  std::size_t stepCursor_ = 0;
  std::vector<int> lclbarixlist;  // Barix devices the last sound streamed to by TCP

  std::unique_ptr<TEarlyPlay> early_;

  std::shared_ptr<TCardState> card_;
  std::shared_ptr<TSoundPlayback> cardPlay_;  // this bell's play on its sound-card element
  bool cardUsed_ = false;                     // per play

  TPooledThread thread_;
  std::mutex joinLock_;
  std::mutex finishLock_;
  std::condition_variable finishedCv_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> soundOver_{false};
  std::atomic<bool> slotReleased_{false};  // past its last wait, about to end
};

// Picks a file of the folder for a random-folder bell: a WAV file for a "SIP:"
// zone, an MP3 file when Barix devices stream MP3, else a WAV file. In a
// folder of more than five such files the pick is never one of the last three
// picks of any bell. "" when the folder holds no matching file. threadnum is
// for the log lines.
std::string SelectRandomFile(int threadnum, const std::string& folder, const std::string& zonename);
// The entries of an M3U playlist: no blank lines, no "#" lines, no byte-order
// mark; every other line as written.
std::vector<std::string> ReadM3UFile(int threadnum, const std::string& file);
