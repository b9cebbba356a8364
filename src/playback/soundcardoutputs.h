// The sound-card outputs of bells (gsoundthreadaudioout): element 0 is the
// default card that every sound-card bell shares; with multiple sound cards
// each slot has its own element. An element holds the one play running on
// it, so a newer bell on a shared element cuts the older one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/soundoutput.h"
#include "playback/soundslots.h"

class TSoundCardOutputs {
 public:
  // Element 0 and one per slot of the first hundred; a bell in a higher slot
  // shares the last element.
  static constexpr int kElements = 101;

  // Ends whatever plays on the element (waiting for it), then plays file on
  // the device through the process's sound output. Never null.
  std::shared_ptr<TSoundPlayback> Play(int element, int device, const std::string& file, TPlayFinished done);
  bool IsPlaying(int element) const;
  // Ends the play when it is still the element's current one; a play that a
  // newer bell already replaced is left alone (it has ended anyway).
  void Stop(int element, const std::shared_ptr<TSoundPlayback>& play);
  // Ends whatever plays on the element.
  void StopElement(int element);
  // Ends every play (shutdown, the stop-all-sound-card-audio command).
  void StopAll();

 private:
  struct TElement {
    mutable std::mutex lock;
    std::shared_ptr<TSoundPlayback> current;
  };
  TElement& At(int element);
  const TElement& At(int element) const;
  TElement elements_[kElements];
};

TSoundCardOutputs& gSoundThreadAudioOut();

// True for the zone that stands for the PC sound card (its translated name);
// never true before the translated texts are loaded.
bool IsSoundCardZone(const std::string& zonename);
