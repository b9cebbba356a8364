// Sound-card output through PortAudio (ALSA on Debian). A machine without a
// sound card gets an empty device list and plays that fail with a logged
// error; nothing here waits on hardware that is not there.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/soundoutput.h"

// Held around PortAudio's start, stop, device listing and stream opening,
// by every user of PortAudio in the process.
std::mutex& PortAudioLock();

class TPortAudioOutput final : public TSoundOutput {
 public:
  TPortAudioOutput();
  ~TPortAudioOutput() override;

  // Output devices only (those with output channels). Each device's id is its
  // host API's name, ":" and its position (from 1) among the output devices of
  // that host API with the same name, e.g. "ALSA:2" for the second of two
  // identical cards. PortAudio has no hardware GUID, and its device numbers
  // shift when any card comes or goes; this id only changes when a card of
  // the same name is added before it.
  std::vector<TSoundOutputDevice> ListDevices() override;
  std::shared_ptr<TSoundPlayback> Play(int deviceIndex, const std::string& file, int volume,
                                       TPlayFinished onFinished = {}) override;

  bool Available() const;

 private:
  struct TDevice {
    TSoundOutputDevice info;
    int paIndex = -1;
    int maxChannels = 0;
    double defaultRate = 0;
  };
  // Reads PortAudio's device list into devices_. The caller holds the
  // process-wide PortAudio lock, which also guards initialized_ and devices_.
  void ReadDevices();

  bool initialized_ = false;
  std::vector<TDevice> devices_;
  TPlaybackSet plays_;  // last member: its plays stop before the rest goes
};
