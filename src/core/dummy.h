// The hidden form: created once at start-up, never shown. It holds the audio
// convertor formats the playback code shares and the translation store from
// which server code and windows take their translated names and messages.
#pragma once

#include "core/waveformat.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"

// A WAVEFORMATEX-style description of one audio format.

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_MULAW = 7;
inline constexpr std::uint16_t WAVE_FORMAT_MPEGLAYER3 = 85;

constexpr TWaveFormat PCMWaveFormat(std::uint16_t channels, std::uint32_t rate) {
  return {WAVE_FORMAT_PCM, channels, rate, rate * channels * 2u,
          static_cast<std::uint16_t>(channels * 2u), 16};
}
constexpr TWaveFormat ULawWaveFormat8k() { return {WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8}; }

// What a convertor takes in and gives out. None of them runs in real time.
struct TConvertorFormats {
  TWaveFormat input;
  TWaveFormat output;
};

// Languages of the translation store, numbered from 1 like the windows' list.
enum class TLanguage { English = 1, French, Dutch, Lithuanian, Spanish, German };
inline constexpr int kLanguageCount = 6;
const char* LanguageName(TLanguage lang);

// The translated texts by key, in six languages. Only the English texts are
// built in; a key without a text in a language yields the English default.
class TTranslationStore {
 public:
  TTranslationStore();
  // The built-in keys with their English texts, in their fixed order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& EnglishTexts();
  bool HasKey(std::string_view key) const;
  // Sets the text of a known key in one language; false for an unknown key.
  bool SetText(TLanguage lang, std::string_view key, std::string text);
  // The key's text in lang, the English default when it has none there, ""
  // for an unknown key.
  std::string Text(TLanguage lang, std::string_view key) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::array<std::string, kLanguageCount>> texts_;
};

class Tfrmdummy {
 public:
  // Convertor and output formats of the form.
  static constexpr TWaveFormat deAudioOutFormat = {WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16250, 1, 0};
  static constexpr TConvertorFormats deAudioConvertor1 = {PCMWaveFormat(1, 44100), ULawWaveFormat8k()};
  static constexpr TConvertorFormats deAudioConvertor2 = {PCMWaveFormat(2, 44100), PCMWaveFormat(1, 24000)};
  static constexpr TConvertorFormats deAudioConvertor3 = {PCMWaveFormat(2, 44100), PCMWaveFormat(1, 8000)};
  static constexpr TConvertorFormats deAudioConvertor4 = {PCMWaveFormat(2, 44100), ULawWaveFormat8k()};
  static constexpr TConvertorFormats deAudioConvertor5 = {PCMWaveFormat(1, 16000), ULawWaveFormat8k()};
  static constexpr TConvertorFormats deAudioConvertor6 = {PCMWaveFormat(1, 8000), ULawWaveFormat8k()};
  static constexpr TConvertorFormats deConvertRTPUDP = {ULawWaveFormat8k(), PCMWaveFormat(1, 44100)};
  static constexpr TConvertorFormats deAudioConvertULAWPCM = {PCMWaveFormat(2, 44100), PCMWaveFormat(1, 8000)};

  // The form's creation: loads the process-wide texts in the active language,
  // sets the three shared wave formats and stamps lasttimechange.
  Tfrmdummy();
  Tfrmdummy(const Tfrmdummy&) = delete;
  Tfrmdummy& operator=(const Tfrmdummy&) = delete;

  // Reloads every process-wide text from the active language.
  void UpdateStrings();
  // Switches the active language and reloads the texts.
  void SetLanguage(TLanguage lang);
  TLanguage ActiveLanguage() const { return language_.load(); }
  // A key's text in the active language.
  std::string Text(std::string_view key) const;
  // Where translations of other languages are put.
  TTranslationStore& Store() { return store_; }

  // Time of the last acted-on system time change.
  std::atomic<TClock::time_point> lasttimechange;

 private:
  TTranslationStore store_;
  std::atomic<TLanguage> language_{TLanguage::English};
};

// The one hidden form, made by start-up and freed at shutdown.
void CreateHiddenForm();
void FreeHiddenForm();
std::shared_ptr<Tfrmdummy> gfrmdummy();

// The process-wide texts loaded by the hidden form; "" for every key until the
// form exists.
std::string TranslatedText(std::string_view key);
// The name of the zone that stands for the PC sound card (key strcnsoundcard).
std::string gsoundcardzonename();

// Shared wave formats, empty until the hidden form is created.
TWaveFormat gULawFormat8k();
TWaveFormat gPCMFormat44k();
TWaveFormat gPCMFormat8k();
// The main window's creation sets the u-law format too.
void SetULawFormat8k(const TWaveFormat& format);
