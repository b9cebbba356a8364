/*
 * Replaces, queries and ends the one play that each sound-card element holds, under that element's
 * own mutex, so work on one card does not wait for another. Play stops the old sound and starts
 * the new one in a single hold of the lock, while Stop and StopElement only detach the play under
 * it and end it afterwards.
 */
#include "playback/soundcardoutputs.h"

#include <algorithm>
#include <utility>

#include "core/dummy.h"

// Out-of-range numbers are clamped, not rejected: -1 gives element 0, and slot 250 gives element
// 100.
TSoundCardOutputs::TElement& TSoundCardOutputs::At(int element) {
  return elements_[std::clamp(element, 0, kElements - 1)];
}

const TSoundCardOutputs::TElement& TSoundCardOutputs::At(int element) const {
  return elements_[std::clamp(element, 0, kElements - 1)];
}

std::shared_ptr<TSoundPlayback> TSoundCardOutputs::Play(int element, int device, const std::string& file,
                                                        TPlayFinished done) {
  TElement& e = At(element);
  // Held across stop and start so that two bells starting together on one
  // element cannot both end up playing.
  std::lock_guard<std::mutex> g(e.lock);
  if (e.current) {
    e.current->Stop();
    e.current.reset();
  }
  e.current = GetSoundOutput()->Play(device, file, 100, std::move(done));
  return e.current;
}

bool TSoundCardOutputs::IsPlaying(int element) const {
  const TElement& e = At(element);
  std::lock_guard<std::mutex> g(e.lock);
  return e.current && e.current->IsPlaying();
}

void TSoundCardOutputs::Stop(int element, const std::shared_ptr<TSoundPlayback>& play) {
  if (!play) return;
  TElement& e = At(element);
  {
    std::lock_guard<std::mutex> g(e.lock);
    if (e.current == play) e.current.reset();
  }
  // Outside the lock, so IsPlaying and a newer Play need not wait for this one to end.
  play->Stop();
}

void TSoundCardOutputs::StopElement(int element) {
  std::shared_ptr<TSoundPlayback> play;
  {
    TElement& e = At(element);
    std::lock_guard<std::mutex> g(e.lock);
    // The move leaves the element empty, so IsPlaying answers false from here on.
    play = std::move(e.current);
  }
  if (play) play->Stop();
}

void TSoundCardOutputs::StopAll() {
  for (int i = 0; i < kElements; ++i) StopElement(i);
}

TSoundCardOutputs& gSoundThreadAudioOut() {
  static TSoundCardOutputs outputs;
  return outputs;
}

bool IsSoundCardZone(const std::string& zonename) {
  const std::string name = gsoundcardzonename();
  return !name.empty() && zonename == name;
}
