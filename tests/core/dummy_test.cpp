/*
 * Checks the texts and shared wave formats that the process's hidden form supplies. Before
 * CreateHiddenForm, and for the texts again after FreeHiddenForm, the global accessors give empty
 * results rather than fail. A text lookup goes by key to the active language and falls back to
 * English; translations wait in the form's store until SetLanguage makes them visible. The form is
 * process state, so each test has to create its own.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/dummy.h"

namespace {

// Frees the process's hidden form whatever a test leaves behind.
class TextsTest : public ::testing::Test {
 protected:
  // Freeing here as well lets a test start without a form even if code outside this fixture
  // created one.
  void SetUp() override { FreeHiddenForm(); }
  void TearDown() override { FreeHiddenForm(); }
};

}  // namespace

TEST_F(TextsTest, EmptyUntilTheHiddenFormExists) {
  EXPECT_FALSE(gfrmdummy());
  EXPECT_EQ(gsoundcardzonename(), "");
  EXPECT_EQ(TranslatedText("strcnnobells"), "");
  EXPECT_EQ(gULawFormat8k(), TWaveFormat{});
  EXPECT_EQ(gPCMFormat44k(), TWaveFormat{});

  CreateHiddenForm();
  ASSERT_TRUE(gfrmdummy());
  EXPECT_EQ(gsoundcardzonename(), "Sound Card");
  EXPECT_EQ(gfrmdummy()->ActiveLanguage(), TLanguage::English);

  FreeHiddenForm();
  EXPECT_EQ(gsoundcardzonename(), "");
}

TEST_F(TextsTest, EveryKeyResolvesInEnglish) {
  const auto& english = TTranslationStore::EnglishTexts();
  // Pins the number of English texts, so adding or removing one means changing this count too.
  ASSERT_EQ(english.size(), 102u);
  std::set<std::string_view> keys;
  for (const auto& [key, text] : english) {
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
    EXPECT_EQ(key.substr(0, 5), "strcn") << key;
    EXPECT_FALSE(text.empty()) << key;
  }
  CreateHiddenForm();
  for (const auto& [key, text] : english) {
    SCOPED_TRACE(std::string(key));
    // The global function and the form's own method are two ways to the same text and must agree.
    EXPECT_EQ(TranslatedText(key), text);
    EXPECT_EQ(gfrmdummy()->Text(key), text);
  }
  // Spot checks of texts other code compares or shows verbatim.
  EXPECT_EQ(TranslatedText("strcnwalertactivated"), "WARNING: Alert already activated");
  EXPECT_EQ(TranslatedText("strcnwinvalidportrange"),
            "Invalid port number.  Port must be between 1 and 65535");
  EXPECT_EQ(TranslatedText("strcnWindow"), "Window");
  EXPECT_EQ(TranslatedText("strcnallzones"), "**ALL ZONES**");
  EXPECT_EQ(TranslatedText("strcnmp3wavm3u"),
            "MP3 Audio Files|*.mp3|WAV Audio Files|*.wav|M3U Playlists|*.m3u");
  EXPECT_EQ(TranslatedText("strcnnosuchkey"), "");
}

TEST_F(TextsTest, LanguageSwitchReloadsEveryText) {
  CreateHiddenForm();
  auto form = gfrmdummy();
  EXPECT_TRUE(form->Store().SetText(TLanguage::German, "strcnsoundcard", "Soundkarte"));
  EXPECT_TRUE(form->Store().SetText(TLanguage::German, "strcnnobells", "Keine Glocken"));
  // An unknown key is refused with false, so a misspelt key cannot enter the store unnoticed.
  EXPECT_FALSE(form->Store().SetText(TLanguage::German, "strcnnosuchkey", "x"));
  // A stored translation does nothing until the language changes.
  EXPECT_EQ(gsoundcardzonename(), "Sound Card");

  form->SetLanguage(TLanguage::German);
  EXPECT_EQ(form->ActiveLanguage(), TLanguage::German);
  EXPECT_EQ(gsoundcardzonename(), "Soundkarte");
  EXPECT_EQ(TranslatedText("strcnnobells"), "Keine Glocken");
  // Keys without a German text fall back to English, all of them still loaded.
  for (const auto& [key, text] : TTranslationStore::EnglishTexts()) {
    if (key == "strcnsoundcard" || key == "strcnnobells") continue;
    EXPECT_EQ(TranslatedText(key), text) << key;
  }

  form->SetLanguage(TLanguage::French);  // nothing translated: all English
  EXPECT_EQ(gsoundcardzonename(), "Sound Card");
  // Going back to German finds the text again, so a language switch does not drop stored
  // translations.
  form->SetLanguage(TLanguage::German);
  EXPECT_EQ(gsoundcardzonename(), "Soundkarte");
  form->SetLanguage(TLanguage::English);
  EXPECT_EQ(TranslatedText("strcnnobells"), "No Bells");
  EXPECT_STREQ(LanguageName(TLanguage::Lithuanian), "Lithuanian");
}

TEST_F(TextsTest, HiddenFormSetsTheSharedWaveFormats) {
  CreateHiddenForm();
  EXPECT_EQ(gULawFormat8k(), (TWaveFormat{WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8}));
  // Bytes per second are the sample rate times the block size, and the block is channels times
  // bits / 8: here 1 * 16 / 8 = 2 and 44100 * 2 = 88200.
  EXPECT_EQ(gPCMFormat44k(), (TWaveFormat{WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16}));
  EXPECT_EQ(gPCMFormat8k(), (TWaveFormat{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16}));
  EXPECT_EQ(Tfrmdummy::deAudioConvertor2.input, (TWaveFormat{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16}));
  EXPECT_EQ(Tfrmdummy::deAudioConvertor2.output, (TWaveFormat{WAVE_FORMAT_PCM, 1, 24000, 48000, 2, 16}));
  EXPECT_EQ(Tfrmdummy::deAudioConvertor5.input, (TWaveFormat{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16}));
  // The product rule does not hold for this format: 16250 is not 44100 * 1, and the sample size is
  // 0 bits.
  EXPECT_EQ(Tfrmdummy::deAudioOutFormat, (TWaveFormat{85, 2, 44100, 16250, 1, 0}));
  EXPECT_LE(gfrmdummy()->lasttimechange.load(), GetClock()->Now());
}
