// settings accessors
// The few server settings that sound device lookup and the Barix convertor
// set-up read: SoundDevice, SoundDeviceName, RescanSoundCards, BarixFormat and
// BarixBitRate, with their built-in defaults.
#pragma once

#include <mutex>
#include <string>

namespace sounddevicesettings {

struct TValues {
  int SoundDevice = 0;
  std::string SoundDeviceName;
  bool RescanSoundCards = true;
  int BarixFormat = 0;   // 0 MP3, 1 u-law, 2 A-law, 3 PCM
  int BarixBitRate = 0;  // with u-law and A-law: 1 selects 24000 Hz, else 8000 Hz
};

inline std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
inline TValues& Values() {
  static TValues values;
  return values;
}

}  // namespace sounddevicesettings

inline int SoundDeviceSetting() {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  return sounddevicesettings::Values().SoundDevice;
}
inline void SetSoundDeviceSetting(int value) {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  sounddevicesettings::Values().SoundDevice = value;
}
inline std::string SoundDeviceNameSetting() {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  return sounddevicesettings::Values().SoundDeviceName;
}
inline void SetSoundDeviceNameSetting(const std::string& value) {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  sounddevicesettings::Values().SoundDeviceName = value;
}
inline bool RescanSoundCardsSetting() {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  return sounddevicesettings::Values().RescanSoundCards;
}
inline int BarixFormatSetting() {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  return sounddevicesettings::Values().BarixFormat;
}
inline void SetBarixFormatSetting(int value) {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  sounddevicesettings::Values().BarixFormat = value;
}
inline int BarixBitRateSetting() {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  return sounddevicesettings::Values().BarixBitRate;
}
inline void SetBarixBitRateSetting(int value) {
  std::lock_guard<std::mutex> g(sounddevicesettings::Lock());
  sounddevicesettings::Values().BarixBitRate = value;
}
