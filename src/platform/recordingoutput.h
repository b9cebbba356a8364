// The sound output for tests and machines without sound: it lists devices it
// was given and "plays" each file for the file's real decoded length on the
// clock, without making a sound, keeping a record of every play.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/soundoutput.h"

struct TPlayRecord {
  int deviceIndex = -1;
  std::string deviceName;  // empty when the index named no device
  std::string file;
  int volume = 0;
  TClock::time_point start{};
  TClock::time_point stop{};  // set once finished
  bool finished = false;
  bool stoppedEarly = false;  // Stop() ended it before the file's end
  std::string error;          // why it did not play; empty when it did
};

class TRecordingOutput final : public TSoundOutput {
 public:
  // Without a clock the process clock (GetClock) is read at each play.
  explicit TRecordingOutput(std::vector<TSoundOutputDevice> devices = DefaultDevices(),
                            std::shared_ptr<TClock> clock = nullptr);

  static std::vector<TSoundOutputDevice> DefaultDevices();
  void SetDevices(std::vector<TSoundOutputDevice> devices);

  std::vector<TSoundOutputDevice> ListDevices() override;
  std::shared_ptr<TSoundPlayback> Play(int deviceIndex, const std::string& file, int volume,
                                       TPlayFinished onFinished = {}) override;

  // Every play so far, in the order they were asked for.
  std::vector<TPlayRecord> Records() const;
  void ClearRecords();

 private:
  struct TState {
    mutable std::mutex lock;
    std::vector<TSoundOutputDevice> devices;
    std::vector<TPlayRecord> records;
    std::vector<uint64_t> ids;  // of each record, so a play finds its own after ClearRecords
    uint64_t nextId = 1;
    TPlayRecord* Find(uint64_t id);
  };

  std::shared_ptr<TClock> fixedClock_;
  std::shared_ptr<TState> state_;
  TPlaybackSet plays_;  // last member: its plays stop before the rest goes
};
