/*
 * Stands in for a sound card: a play opens its file only to learn the length, waits that long on a
 * clock and keeps a record of the request and its end. Play adds the record before it checks
 * anything, so failed plays are listed too, and the function handed to the playback fills in the
 * end later. Both reach the record by id through the shared state, whose lock guards the devices,
 * records and ids.
 */
#include "platform/recordingoutput.h"

#include <chrono>

#include "platform/platformlog.h"
#include "platform/audiodecoder.h"

TRecordingOutput::TRecordingOutput(std::vector<TSoundOutputDevice> devices, std::shared_ptr<TClock> clock)
    : fixedClock_(std::move(clock)), state_(std::make_shared<TState>()) {
  state_->devices = std::move(devices);
}

std::vector<TSoundOutputDevice> TRecordingOutput::DefaultDevices() {
  return {{"Recording Output", "recording:1"}};
}

void TRecordingOutput::SetDevices(std::vector<TSoundOutputDevice> devices) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->devices = std::move(devices);
}

std::vector<TSoundOutputDevice> TRecordingOutput::ListDevices() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->devices;
}

std::vector<TPlayRecord> TRecordingOutput::Records() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->records;
}

void TRecordingOutput::ClearRecords() {
  std::lock_guard<std::mutex> g(state_->lock);
  // The id counter keeps running, so a play still in progress finds no record afterwards rather
  // than a newer play's.
  state_->records.clear();
  state_->ids.clear();
}

// Entry i of ids belongs to entry i of records, so both must grow and shrink together. The caller
// holds the lock for as long as it uses the pointer, since another play's push_back may move the
// records.
TPlayRecord* TRecordingOutput::TState::Find(uint64_t id) {
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == id) return &records[i];
  return nullptr;
}

std::shared_ptr<TSoundPlayback> TRecordingOutput::Play(int deviceIndex, const std::string& file, int volume,
                                                       TPlayFinished onFinished) {
  std::shared_ptr<TClock> clock = fixedClock_ ? fixedClock_ : GetClock();
  auto play = std::make_shared<TSoundPlayback>();
  const TClock::time_point start = clock->Now();

  uint64_t id;
  std::string deviceName;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    // A bad index leaves the name empty, which fails the play below once it is recorded.
    if (deviceIndex >= 0 && static_cast<std::size_t>(deviceIndex) < state_->devices.size())
      deviceName = state_->devices[static_cast<std::size_t>(deviceIndex)].name;
    TPlayRecord r;
    r.deviceIndex = deviceIndex;
    r.deviceName = deviceName;
    r.file = file;
    r.volume = volume;
    r.start = start;
    id = state_->nextId++;
    state_->records.push_back(std::move(r));
    state_->ids.push_back(id);
  }

  auto fail = [&](const std::string& why) {
    const std::string error = "RecordingOutput: Unable to play " + file + ": " + why;
    PlatformLog(error);
    {
      std::lock_guard<std::mutex> g(state_->lock);
      if (TPlayRecord* r = state_->Find(id)) {
        r->stop = start;
        r->finished = true;
        r->error = error;
      }
    }
    // Called with the lock released, so a callback run from here can call Records without
    // deadlock.
    play->FailNow(error, onFinished);
    return play;
  };

  if (deviceName.empty()) return fail("no sound output device " + std::to_string(deviceIndex));
  TAudioDecoder decoder;
  if (!decoder.Open(file)) return fail(decoder.Error());
  if (decoder.TotalFrames() < 0 || decoder.SampleRate() <= 0) return fail("unknown play length");
  // Multiplying first keeps fractions of a second: 22050 frames at 44100 Hz give 500000
  // microseconds, where dividing first would give 0.
  const auto length = std::chrono::microseconds(decoder.TotalFrames() * 1000000 / decoder.SampleRate());
  const TClock::time_point deadline = start + std::chrono::duration_cast<TClock::duration>(length);
  // A file plays for its length whatever the wall clock does meanwhile.
  const TClock::mono_point monoDeadline = clock->MonoNow() + length;

  // The log carries every play too, so a program run on this output can be
  // checked from outside.
  PlatformLog("RecordingOutput: Playing " + file + " on " + deviceName + " volume " + std::to_string(volume));
  // The function below holds the state itself, not this object.
  auto state = state_;
  play->Start(
      [clock, state, id, deadline, monoDeadline, file](const std::atomic<bool>& stop) {
        const bool reached = clock->SleepUntilMono(monoDeadline, stop);
        {
          std::lock_guard<std::mutex> g(state->lock);
          if (TPlayRecord* r = state->Find(id)) {
            // A full play gets the computed end, so a late wake-up does not lengthen the record.
            r->stop = reached ? deadline : clock->Now();
            r->stoppedEarly = !reached;
            r->finished = true;
          }
        }
        PlatformLog(std::string("RecordingOutput: ") + (reached ? "Finished " : "Stopped ") + file);
        return std::string();
      },
      [clock] { clock->Wake(); }, std::move(onFinished));
  plays_.Add(play);
  return play;
}
