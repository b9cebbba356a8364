#include "platform/portaudiooutput.h"

#include <portaudio.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/platformlog.h"
#include "platform/portaudiostream.h"
#include "platform/audiodecoder.h"

std::mutex& PortAudioLock() {
  static std::mutex lock;
  return lock;
}

namespace {

// PortAudio's set-up, device list and stream opening and closing are not safe
// to call from several threads at once; every such call goes through this lock.
// Shared with the capture backend: PortAudio's start, stop and stream
// opening are not safe from several threads at once.
std::mutex& gPaLock = PortAudioLock();
// Streams open in the process; the device list is only re-read (which needs
// PortAudio restarted) while there are none.
int gOpenStreams = 0;

constexpr double kLatencySeconds = 0.3;
constexpr long kChunkFrames = 1024;

std::string PaText(PaError e) { return Pa_GetErrorText(e); }

// Closes a stream that Play opened (already stopped or aborted).
void CloseStream(PaStream* stream) {
  std::lock_guard<std::mutex> g(gPaLock);
  Pa_CloseStream(stream);
  --gOpenStreams;
}

// Maps interleaved frames of inCh channels to outCh channels: a mono file goes
// to every speaker, more channels than the device has are mixed down.
void MapChannels(const float* in, long frames, int inCh, int outCh, float gain, std::vector<float>& out) {
  out.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(outCh));
  for (long f = 0; f < frames; ++f) {
    const float* src = in + f * inCh;
    float* dst = out.data() + f * outCh;
    if (inCh == outCh) {
      for (int c = 0; c < outCh; ++c) dst[c] = src[c] * gain;
    } else if (outCh == 1) {
      float sum = 0;
      for (int c = 0; c < inCh; ++c) sum += src[c];
      dst[0] = sum / static_cast<float>(inCh) * gain;
    } else {
      for (int c = 0; c < outCh; ++c) dst[c] = src[std::min(c, inCh - 1)] * gain;
    }
  }
}

}  // namespace

TPortAudioOutput::TPortAudioOutput() {
  std::lock_guard<std::mutex> g(gPaLock);
  QuietSoundLibraries();
  const PaError e = Pa_Initialize();
  if (e != paNoError) {
    PlatformLog("PortAudioOutput: Unable to start the sound system: " + PaText(e));
    return;
  }
  initialized_ = true;
  ReadDevices();
}

TPortAudioOutput::~TPortAudioOutput() {
  plays_.StopAll();
  std::lock_guard<std::mutex> g(gPaLock);
  if (initialized_) Pa_Terminate();
}

bool TPortAudioOutput::Available() const {
  std::lock_guard<std::mutex> g(gPaLock);
  return initialized_;
}

void TPortAudioOutput::ReadDevices() {
  devices_.clear();
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) {
    PlatformLog("PortAudioOutput: Unable to list sound devices: " + PaText(count));
    return;
  }
  std::map<std::pair<std::string, std::string>, int> seen;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info || info->maxOutputChannels <= 0) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    const std::string apiName = api && api->name ? api->name : "host";
    const std::string name = info->name ? info->name : "";
    const int ordinal = ++seen[{apiName, name}];
    TDevice d;
    d.info.name = name;
    d.info.id = apiName + ":" + std::to_string(ordinal);
    d.paIndex = i;
    d.maxChannels = info->maxOutputChannels;
    d.defaultRate = info->defaultSampleRate;
    devices_.push_back(std::move(d));
  }
}

std::vector<TSoundOutputDevice> TPortAudioOutput::ListDevices() {
  std::lock_guard<std::mutex> g(gPaLock);
  // PortAudio reads the system's devices only when it starts; a card plugged
  // in since is seen only after a restart, which would close open streams.
  if (initialized_ && gOpenStreams == 0) {
    Pa_Terminate();
    const PaError e = Pa_Initialize();
    if (e != paNoError) {
      initialized_ = false;
      devices_.clear();
      PlatformLog("PortAudioOutput: Unable to restart the sound system: " + PaText(e));
    } else {
      ReadDevices();
    }
  }
  std::vector<TSoundOutputDevice> list;
  for (const TDevice& d : devices_) list.push_back(d.info);
  return list;
}

std::shared_ptr<TSoundPlayback> TPortAudioOutput::Play(int deviceIndex, const std::string& file, int volume,
                                                       TPlayFinished onFinished) {
  auto play = std::make_shared<TSoundPlayback>();
  auto fail = [&](const std::string& why) {
    const std::string error = "PortAudioOutput: Unable to play " + file + ": " + why;
    PlatformLog(error);
    play->FailNow(error, onFinished);
    return play;
  };

  auto decoder = std::make_shared<TAudioDecoder>();
  if (!decoder->Open(file)) return fail(decoder->Error());
  const int fileChannels = decoder->Channels();
  const double fileRate = decoder->SampleRate();

  PaStream* stream = nullptr;
  int outChannels = 0;
  double outRate = 0;
  {
    std::lock_guard<std::mutex> g(gPaLock);
    if (!initialized_) return fail("the sound system is not available");
    if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= devices_.size())
      return fail("no sound output device " + std::to_string(deviceIndex));
    const TDevice& dev = devices_[static_cast<std::size_t>(deviceIndex)];

    // The file's own rate and channels when the device takes them; otherwise
    // stereo and/or the device's rate, with the audio mapped and resampled.
    const int fitted = std::min(fileChannels, dev.maxChannels);
    const int stereo = std::min(2, dev.maxChannels);
    const std::pair<int, double> tries[] = {
        {fitted, fileRate}, {stereo, fileRate}, {fitted, dev.defaultRate}, {stereo, dev.defaultRate}};
    PaError last = paInvalidSampleRate;
    for (const auto& [ch, rate] : tries) {
      if (ch < 1 || rate <= 0) continue;
      PaStreamParameters p{};
      p.device = dev.paIndex;
      p.channelCount = ch;
      p.sampleFormat = paFloat32;
      p.suggestedLatency = kLatencySeconds;
      last = Pa_IsFormatSupported(nullptr, &p, rate);
      if (last != paFormatIsSupported) continue;
      last = Pa_OpenStream(&stream, nullptr, &p, rate, paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr);
      if (last == paNoError) {
        outChannels = ch;
        outRate = rate;
        break;
      }
      stream = nullptr;
    }
    if (!stream) return fail("cannot open " + dev.info.name + ": " + PaText(last));
    const PaError e = Pa_StartStream(stream);
    if (e != paNoError) {
      Pa_CloseStream(stream);
      return fail("cannot start " + dev.info.name + ": " + PaText(e));
    }
    ++gOpenStreams;
  }

  std::shared_ptr<TResampler> resampler;
  if (outRate != fileRate) {
    resampler = std::make_shared<TResampler>();
    std::string error;
    if (!resampler->Open(fileRate, outRate, outChannels, error)) {
      Pa_AbortStream(stream);
      CloseStream(stream);
      return fail(error);
    }
  }

  const float gain = static_cast<float>(std::clamp(volume, 0, 100)) / 100.0f;
  play->Start(
      [stream, decoder, resampler, fileChannels, outChannels, gain](const std::atomic<bool>& stop) {
        std::string error;
        std::vector<float> in(static_cast<std::size_t>(kChunkFrames) * static_cast<std::size_t>(fileChannels));
        std::vector<float> mapped, resampled;
        auto write = [&](const std::vector<float>& frames) {
          const long n = static_cast<long>(frames.size() / static_cast<std::size_t>(outChannels));
          if (n == 0) return true;
          const PaError e = Pa_WriteStream(stream, frames.data(), static_cast<unsigned long>(n));
          if (e != paNoError && e != paOutputUnderflowed) {
            error = "PortAudioOutput: Writing to the sound device failed: " + PaText(e);
            return false;
          }
          return true;
        };
        while (!stop.load()) {
          const long n = decoder->Read(in.data(), kChunkFrames);
          if (n < 0) {
            error = "PortAudioOutput: " + decoder->Error();
            break;
          }
          if (n == 0) {
            if (resampler) {
              resampled.clear();
              resampler->Flush(resampled);
              write(resampled);
            }
            break;
          }
          MapChannels(in.data(), n, fileChannels, outChannels, gain, mapped);
          if (resampler) {
            resampled.clear();
            resampler->Process(mapped.data(), static_cast<std::size_t>(n), resampled);
            if (!write(resampled)) break;
          } else if (!write(mapped)) {
            break;
          }
        }
        // A natural end lets the device play out what it holds.
        if (stop.load() || !error.empty()) Pa_AbortStream(stream);
        else Pa_StopStream(stream);
        CloseStream(stream);
        if (!error.empty()) PlatformLog(error);
        return error;
      },
      {}, std::move(onFinished));
  plays_.Add(play);
  return play;
}
