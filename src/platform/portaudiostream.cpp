#include "platform/portaudiostream.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

namespace {

// ALSA prints every failed probe of a configuration (a missing card, an
// unknown "dmix") straight to stderr while PortAudio lists devices, and the
// JACK client library prints some ten lines when no JACK server runs (the
// usual case for a service). Standard error is the journal, where a failed
// start must read as its one line; the outcome that matters is logged by the
// callers, so those lines are dropped.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

}  // namespace

void QuietSoundLibraries() {
  snd_lib_error_set_handler(&QuietAlsa);
  // PortAudio may be built without JACK: its library is then not loaded, and
  // there is nothing to quiet.
  using TJackPrinter = void (*)(void (*)(const char*));
  for (const char* setter : {"jack_set_error_function", "jack_set_info_function"})
    if (void* found = dlsym(RTLD_DEFAULT, setter)) reinterpret_cast<TJackPrinter>(found)(&QuietJack);
}

bool StartPortAudio(std::string& error) {
  QuietSoundLibraries();
  const PaError init = Pa_Initialize();
  if (init != paNoError) {
    error = std::string("cannot start the sound system: ") + Pa_GetErrorText(init);
    return false;
  }
  return true;
}

bool OpenDefaultPortAudioStream(PaStream*& stream, int inChannels, int outChannels, PaSampleFormat format, int rate,
                                PaStreamCallback* callback, void* user, const char* device, std::string& error) {
  PaError e =
      Pa_OpenDefaultStream(&stream, inChannels, outChannels, format, rate, paFramesPerBufferUnspecified, callback, user);
  // A stream that opens but will not start reports the start's error, not
  // the open's "no error".
  if (e == paNoError) e = Pa_StartStream(stream);
  if (e != paNoError) {
    error = std::string("cannot open the ") + device + " device: " + Pa_GetErrorText(e);
    if (stream) Pa_CloseStream(stream);
    stream = nullptr;
    Pa_Terminate();
    return false;
  }
  return true;
}

void ClosePortAudioStream(PaStream*& stream) {
  if (!stream) return;
  // Pa_StopStream returns once the callback has run for the last time.
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  stream = nullptr;
  Pa_Terminate();
}
