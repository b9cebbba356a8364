#include "platform/portaudiostream.h"

bool StartPortAudio(std::string& error) {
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
