// The process's list of sound output devices, with names unique even when two
// cards report the same one, and the small routines the playback and alert
// code use on sound files.
#pragma once

#include "core/waveformat.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "core/playerrecords.h"

// One side of an audio convertor: the wave format it reads or writes.

// What a Barix convertor is set to: the file's format in, the stream's out.
struct TWaveFormatPair {
  TWaveFormat input;
  TWaveFormat output;
};

// Rebuilds SoundDevices from the sound output's device list. A name that more
// than one device reports becomes name + "---" + the device's id for each of
// them; a unique name stays as it is.
void EnumerateSoundDevices();
// Enumerates, then sets the SoundDevice setting to the index of the device
// named by SoundDeviceName; 0, with a log line, when there is none.
void FindSoundDevice();
// Index in SoundDevices of the device with this exact name (enumerating first
// when rescan is set); -1, with a log line, when there is none.
int GetSoundDeviceIndex(const std::string& name, bool rescan);
// The 1-based number of the named device in SoundDevices, 0 when absent; the
// device manager window numbers its device choices from 1.
int LookupSoundDeviceNumber(const std::string& name);

// The full path of a sound file name as stored in the database.
std::string GetSoundFilePath(const std::string& name);
// True when the name holds no folder part ("/" or "\\").
bool IsBareSoundFileName(std::string_view name);
// The program's sounds folder, gAppDir() + "sounds/".
std::string SoundsFolder();
// The path stored for a sound file chosen by its bare name: SoundsFolder() + name.
std::string SoundsFolderFile(std::string_view name);

// The refusal of a sound file saved as a bell, sequence or step sound that is
// there but cannot be played on every output ("WARNING: Sound file NAME
// cannot be played: REASON", logged); empty when it may be saved.
std::string UnplayableSoundFileText(const std::string& file);

// Play length of an MP3 file in milliseconds; -1 when it holds no MPEG audio
// or cannot be read (logged).
int GetMp3Length(const std::string& file);

// Sets a Barix convertor's formats for a sound file: the output from the format
// (0 MP3: nothing is set; 1 u-law, 2 A-law: mono 8-bit at 24000 Hz when
// barixBitRate is 1, else 8000 Hz; 3 PCM: output left as it is) and the input
// from the file's header (an MP3 file: the 16-bit PCM it decodes to). False,
// with a log line and nothing set, when the file is neither a readable WAV nor
// an MP3 file.
bool SetWaveConvertorFormats(TWaveFormatPair& convertor, const std::string& file, int barixFormat,
                             int barixBitRate);
// The same with the BarixFormat and BarixBitRate settings.
bool SetWaveConvertorFormats(TWaveFormatPair& convertor, const std::string& file);
// The formats of the shared Barix convertor the BarixFormat setting picks
// (and BarixBitRate for format 3), then set from the file as above.
TWaveFormatPair BarixConvertorFormats(const std::string& file);
