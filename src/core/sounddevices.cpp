#include "core/sounddevices.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "platform/audiodecoder.h"
#include "platform/platformlog.h"
#include "platform/soundoutput.h"
#include "platform/wavmp3scan.h"

// SoundDevices is replaced whole under its lock: playback threads look names
// up in it (GetSoundDeviceIndex with rescan) while a command thread may be
// rebuilding it.
void EnumerateSoundDevices() {
  const std::vector<TSoundOutputDevice> system = GetSoundOutput()->ListDevices();
  std::vector<TNewACAudioDevice> list(system.size());
  for (std::size_t i = 0; i < system.size(); ++i) {
    TNewACAudioDevice& d = list[i];
    d.sounddevicename = system[i].name;
    d.origsounddevicename = system[i].name;
    d.sounddeviceguid = system[i].id;
    d.sounddeviceid = static_cast<int32_t>(i);
    bool duplicate = false;
    for (std::size_t j = 0; j < i; ++j) {
      if (list[j].origsounddevicename == d.origsounddevicename) {
        list[j].sounddevicename = list[j].origsounddevicename + "---" + list[j].sounddeviceguid;
        duplicate = true;
      }
    }
    if (duplicate) d.sounddevicename = d.origsounddevicename + "---" + d.sounddeviceguid;
  }
  SoundDevices.Set(std::move(list));
}

namespace {
int IndexOf(const std::string& name) {
  return SoundDevices.With([&](const std::vector<TNewACAudioDevice>& list) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].sounddevicename == name) return static_cast<int>(i);
    return -1;
  });
}
}  // namespace

void FindSoundDevice() {
  EnumerateSoundDevices();
  const std::string name = gSettings.SoundDeviceName();
  const int index = IndexOf(name);
  if (index < 0) {
    WriteLog("Unable to find sound device: " + name);
    gSettings.SetSoundDevice(0);
    return;
  }
  gSettings.SetSoundDevice(index);
}

int GetSoundDeviceIndex(const std::string& name, bool rescan) {
  if (rescan) EnumerateSoundDevices();
  const int index = IndexOf(name);
  if (index < 0) WriteLog("Unable to find sound device: " + name);
  return index;
}

int LookupSoundDeviceNumber(const std::string& name) { return IndexOf(name) + 1; }

// Sound file names come from the database, which Windows installations filled:
// - a bare name (no "/" and no "\") lives in the program's sounds folder;
// - a name holding "\" is a Windows path: its "\" become "/", and when that
//   path does not exist here (a drive letter such as "C:" or a "\\server"
//   share cannot exist on this system) the file's own name in the sounds
//   folder is used, which is where such files are copied on migration;
// - any other name is a path of this system and is used as it stands.
bool IsBareSoundFileName(std::string_view name) { return name.find_first_of("/\\") == std::string_view::npos; }

std::string SoundsFolder() { return gAppDir() + "sounds/"; }

std::string SoundsFolderFile(std::string_view name) { return SoundsFolder() + std::string(name); }

std::string GetSoundFilePath(const std::string& name) {
  const std::string sounds = SoundsFolder();
  if (IsBareSoundFileName(name)) return sounds + name;
  if (name.find('\\') == std::string::npos) return name;
  std::string mapped = name;
  std::replace(mapped.begin(), mapped.end(), '\\', '/');
  std::error_code ec;
  if (std::filesystem::exists(mapped, ec)) return mapped;
  return sounds + mapped.substr(mapped.find_last_of('/') + 1);
}

std::string UnplayableSoundFileText(const std::string& file) {
  if (file.empty()) return {};
  const std::string reason = UnplayableSoundReason(GetSoundFilePath(file));
  if (reason.empty()) return {};
  const std::string text = "WARNING: Sound file " + CutForLog(file) + " cannot be played: " + reason;
  WriteLog(text);
  return text;
}

// The file is read rather than mapped: a file cut short by someone replacing it
// while it is mapped kills the process with SIGBUS.
int GetMp3Length(const std::string& file) {
  std::vector<uint8_t> bytes;
  if (!ReadSoundFileBytes(file, bytes)) {
    WriteLog("GetMp3Length: Unable to read " + file);
    return -1;
  }
  TMp3Len scanner;
  if (!scanner.GetFirstFrame(bytes)) return -1;
  return scanner.Length();
}

bool SetWaveConvertorFormats(TWaveFormatPair& convertor, const std::string& file, int barixFormat,
                             int barixBitRate) {
  if (barixFormat == 0) return true;
  TWavInfo info;
  std::string error;
  if (!ParseWavFile(file, info, error)) {
    // An MP3 sound is decoded for the devices as a WAV file is read; its
    // input is the 16-bit PCM the decoder gives. Without this the device
    // would get its audio in whatever coding the convertor last had.
    TAudioDecoder mp3;
    if (!IsMpegAudioFile(file) || !mp3.Open(file)) {
      WriteLog("SetWaveConvertorFormats: Unable to read " + file + ": " + error);
      return false;
    }
    info = TWavInfo{};
    info.formatTag = kWaveFormatPCM;
    info.channels = static_cast<uint16_t>(mp3.Channels());
    info.sampleRate = static_cast<uint32_t>(mp3.SampleRate());
    info.bitsPerSample = 16;
    info.blockAlign = static_cast<uint16_t>(info.channels * 2);
    info.avgBytesPerSec = info.sampleRate * info.blockAlign;
  }
  if (barixFormat == 1 || barixFormat == 2) {
    const uint32_t rate = barixBitRate == 1 ? 24000 : 8000;
    convertor.output.formatTag = barixFormat == 1 ? kWaveFormatMuLaw : kWaveFormatALaw;
    convertor.output.channels = 1;
    convertor.output.sampleRate = rate;
    convertor.output.avgBytesPerSec = rate;
    convertor.output.blockAlign = 1;
    convertor.output.bitsPerSample = 8;
  }
  convertor.input.formatTag = info.formatTag;
  convertor.input.channels = info.channels;
  convertor.input.sampleRate = info.sampleRate;
  convertor.input.avgBytesPerSec = info.avgBytesPerSec;
  convertor.input.bitsPerSample = info.bitsPerSample;
  // The frame size the file states, not one guessed from the channel count
  // alone, so 8-bit and 24-bit files are read right too.
  convertor.input.blockAlign =
      info.blockAlign ? info.blockAlign : static_cast<uint16_t>(info.channels * ((info.bitsPerSample + 7) / 8));
  return true;
}

bool SetWaveConvertorFormats(TWaveFormatPair& convertor, const std::string& file) {
  return SetWaveConvertorFormats(convertor, file, gSettings.BarixFormat(), gSettings.BarixBitRate());
}

TWaveFormatPair BarixConvertorFormats(const std::string& file) {
  const TConvertorFormats& shared =
      gSettings.BarixFormat() == 3
          ? (gSettings.BarixBitRate() == 1 ? Tfrmdummy::deAudioConvertor2 : Tfrmdummy::deAudioConvertor3)
          : Tfrmdummy::deAudioConvertor1;
  TWaveFormatPair pair{shared.input, shared.output};
  SetWaveConvertorFormats(pair, file);
  return pair;
}
