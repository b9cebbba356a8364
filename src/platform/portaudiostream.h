// The start and end of one PortAudio stream on the default device, shared by
// the wave output and the audio capture. Callers hold PortAudioLock.
#pragma once

#include <portaudio.h>

#include <string>

// Keeps the sound libraries' own diagnostics off standard error. Before
// PortAudio starts; StartPortAudio does it itself.
void QuietSoundLibraries();

// Starts the sound system; false with error set when it cannot start.
bool StartPortAudio(std::string& error);

// Opens and starts the default device's stream after StartPortAudio. On
// failure error reads "cannot open the <device> device: ...", stream is null
// and the sound system is released again.
bool OpenDefaultPortAudioStream(PaStream*& stream, int inChannels, int outChannels, PaSampleFormat format, int rate,
                                PaStreamCallback* callback, void* user, const char* device, std::string& error);

// Stops (once the callback has run for the last time) and closes the stream,
// and releases the sound system. Nothing when there is no stream.
void ClosePortAudioStream(PaStream*& stream);
