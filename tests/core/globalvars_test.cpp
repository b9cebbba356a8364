/*
 * Exercises the server settings on their way between gSettings and the ini file: defaults,
 * loading, saving, refusals and access from several threads. Many checks expand the
 * TOLVEX_SETTINGS list with a macro defined on the spot, so a key added to the list is checked by
 * its type and rules without new test code. A load that finds the file unreadable blocks saving
 * until a later load succeeds or finds no file. Both that state and gSettings belong to the
 * process, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SimpleIni.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/passwordhash.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// rule may combine several bits, as srNotRead | srStartupValue does below; one of them being set
// is then enough.
bool Has(unsigned rules, unsigned rule) { return (rules & rule) != 0; }

// Stored only as hashes, so they do not come back as they were set.
bool IsOperatorPassword(std::string_view key) { return key == "AdminPassword" || key == "UserPassword"; }

// A table column as the program uses it: paths are under the program folder.
template <class T, class V>
T Column(const V& column, unsigned rules) {
  // A string column under srInAppDir, say "sounds/pagetone.wav", gets the program folder put in
  // front; no separator is added because gAppDir() already ends with a slash. The type test is
  // done at compile time because returning a string would not compile for the other types.
  if constexpr (std::is_same_v<T, std::string>) {
    if (Has(rules, srInAppDir)) return gAppDir() + std::string(column);
  }
  return T(column);
}

// A value unlike v that still survives the file: negative numbers, and text
// with the ini format's own punctuation and a non-ASCII letter in it.
template <class T>
T Changed(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, int>) {
    // The result cannot equal v, as that would need 2 * v = -12345, an odd number. 17344 becomes
    // -29689.
    return -(v + 12345);
  } else if constexpr (std::is_same_v<T, double>) {
    // 1.25 has an exact binary form, so a version of 2.0 becomes 3.25 and can be compared with ==
    // after the round trip.
    return v + 1.25;
  } else {
    return "x=" + v + "; #[y] \xC3\xA9";
  }
}

// Gives a value as text for the ini file. 2.0 is a case of its own because std::to_string would
// give "2.000000" where the file holds "2"; other doubles keep their six decimals, so 3.25 gives
// "3.250000".
template <class T>
std::string Stored(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "1" : "0";
  } else if constexpr (std::is_same_v<T, int>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return v == 2.0 ? "2" : std::to_string(v);
  } else {
    return v;
  }
}

// Changed, but inside the range the loader allows the key, if it has one.
template <class T>
T ChangedWithin(std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, int>) {
    // Takes the low end of the range, or the next number if v is already there: for 1 to 65535,
    // 17344 becomes 1 and 1 becomes 2. The range must therefore hold at least two numbers. Plain
    // Changed would give a negative port, which the loader replaces by the initial value.
    if (const auto range = SettingRange(key)) return v == range->first ? range->first + 1 : range->first;
  }
  return Changed(v);
}

// Changes every key in the list, so that a key lost or mixed up on the way shows as a difference.
// The macro passes the key's name as text as well, for the range lookup.
TServerSettings::Values ChangedValues(const TServerSettings::Values& from) {
  TServerSettings::Values v = from;
#define TOLVEX_CHANGE(section, type, key, initial, missing, rules) v.key = ChangedWithin(#key, from.key);
  TOLVEX_SETTINGS(TOLVEX_CHANGE)
#undef TOLVEX_CHANGE
  return v;
}

// Reads one value straight from the file, without LoadSettings and its rules. nullopt means that
// the file could not be loaded or the key is absent; a key with nothing after the equals sign
// gives an empty string.
std::optional<std::string> FileValue(const fs::path& file, const char* section, const char* key) {
  CSimpleIniA ini(false, false, false);
  if (ini.LoadFile(file.c_str()) < 0) return std::nullopt;
  const char* v = ini.GetValue(section, key, nullptr);
  if (!v) return std::nullopt;
  // The pointer belongs to ini, which ends with this function, so the text has to be copied.
  return std::string(v);
}

// Gives bare names in no fixed order, so compare the result as a whole only when at most one entry
// is expected.
std::vector<fs::path> FolderEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Gives each test its own program folder and default settings, and puts the former process
// settings back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    SetDefaultSettings();
    // Also clears a refusal to save left by an earlier test.
    ASSERT_EQ(LoadSettings(), TLoadResult::Missing);
  }
  void TearDown() override {
    // A test may have pointed the program folder elsewhere and stopped before setting it back, so
    // the folder is set before IniPath and the load are used together.
    SetAppDir(dir_.dir());
    std::error_code ec;
    // The path may hold a directory, a FIFO or a symlink loop by now. The error code overload
    // keeps a failure from throwing out of TearDown.
    fs::remove_all(IniPath(), ec);
    // Loading with no file there lifts a refusal to save. Apply comes after it, so that the saved
    // values are what the process is left with.
    LoadSettings();
    gSettings.Apply(saved_);
  }
  fs::path IniPath() const { return dir_.path() / "TollHarbinger.ini"; }
  void WriteIni(const std::string& text) { WriteFileText(IniPath(), text); }

  TTempAppDir dir_;
  TServerSettings::Values saved_;
};

// A save cut off before its rename leaves a temporary file holding the whole
// settings, password hashes too; the next start removes every such file and
// nothing else beside the settings.
TEST_F(SettingsTest, AStartRemovesTheFilesOfInterruptedSaves) {
  struct TCase {
    const char* name;
    bool settingsFile;
  };
  const TCase cases[] = {{"beside a settings file", true}, {"with no settings file", false}};
  const std::vector<std::string> stale = {"TollHarbinger.ini.tmp-a1B2c3", "TollHarbinger.ini.tmp-XXXXXX"};
  // Each name misses the pattern in one way: no suffix, seven characters instead of six, another
  // extension, another base name.
  const std::vector<std::string> kept = {"TollHarbinger.ini.tmp-", "TollHarbinger.ini.tmp-1234567",
                                         "TollHarbinger.ini.bak", "Other.ini.tmp-a1B2c3"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case needs the first one's settings file gone, or the load would not report
    // Missing.
    fs::remove(IniPath());
    if (c.settingsFile) WriteIni("[Main]\nVersion=2\nServerPort=2000\n");
    for (const auto& name : stale) WriteFileText(dir_.path() / name, "[Main]\nOperatorPassword=hash\n");
    for (const auto& name : kept) WriteFileText(dir_.path() / name, "x");
    // The clean-up has to happen on both results, also when there is no settings file to load.
    EXPECT_EQ(LoadSettings(), c.settingsFile ? TLoadResult::Loaded : TLoadResult::Missing);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_.path() / name)) << name;
    if (c.settingsFile) {
      EXPECT_EQ(gSettings.ServerPort(), 2000);
    }
  }
}

TEST_F(SettingsTest, SettingsRoundTripEveryKey) {
  const TServerSettings::Values changed = ChangedValues(gSettings.Snapshot());
  gSettings.Apply(changed);
  SaveSettings();
  // Back to the defaults first, so that a changed value seen after the load can only have come
  // from the file.
  SetDefaultSettings();
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  const TServerSettings::Values loaded = gSettings.Snapshot();

// A key with srWrittenAsInitial is saved with its initial value whatever gSettings holds, so its
// change must be lost. Each key is checked in the snapshot and through its accessor of the same
// name.
#define TOLVEX_EXPECT_ROUND_TRIP(section, type, key, initial, missing, rules)                \
  if (!IsOperatorPassword(#key)) {                                                          \
    SCOPED_TRACE(#section "/" #key);                                                        \
    const type expected = Has(rules, srWrittenAsInitial) ? Column<type>(initial, rules)     \
                                                         : changed.key;                     \
    EXPECT_EQ(loaded.key, expected);                                                        \
    EXPECT_EQ(gSettings.key(), expected);                                                   \
  }
  TOLVEX_SETTINGS(TOLVEX_EXPECT_ROUND_TRIP)
#undef TOLVEX_EXPECT_ROUND_TRIP
  // The operator passwords come back as hashes of what was set.
  EXPECT_TRUE(VerifyPassword(loaded.AdminPassword, changed.AdminPassword));
  EXPECT_TRUE(VerifyPassword(loaded.UserPassword, changed.UserPassword));
  // The macro skipped these two keys, so their accessors are compared here.
  EXPECT_EQ(gSettings.AdminPassword(), loaded.AdminPassword);
  EXPECT_EQ(gSettings.UserPassword(), loaded.UserPassword);
}

TEST_F(SettingsTest, SettingsFirstRunWritesInitialValues) {
  EXPECT_FALSE(fs::exists(IniPath()));
  SaveSettings();
  ASSERT_EQ(SettingsFilePath(), IniPath().string());
  ASSERT_TRUE(fs::is_regular_file(IniPath()));
  const TServerSettings::Values current = gSettings.Snapshot();

// An srStartupValue key is written as the process holds it now, so the table's initial column
// cannot be the expected value. The braces give each expansion its own trace and its own expected.
#define TOLVEX_EXPECT_INITIAL_IN_FILE(section, type, key, initial, missing, rules)      \
  {                                                                                    \
    SCOPED_TRACE(#section "/" #key);                                                   \
    const type expected =                                                              \
        Has(rules, srStartupValue) ? current.key : Column<type>(initial, rules);       \
    EXPECT_EQ(FileValue(IniPath(), #section, #key), std::optional<std::string>(Stored(expected))); \
  }
  TOLVEX_SETTINGS(TOLVEX_EXPECT_INITIAL_IN_FILE)
#undef TOLVEX_EXPECT_INITIAL_IN_FILE

  // The examples customers check by hand, and the two ports that must not be 0.
  EXPECT_EQ(FileValue(IniPath(), "Main", "UseTCP"), "1");
  EXPECT_EQ(FileValue(IniPath(), "Main", "BarixUseTCP"), "0");
  EXPECT_EQ(FileValue(IniPath(), "Main", "W2ConWaitSecs"), "5");
  EXPECT_EQ(FileValue(IniPath(), "SIP", "SIPBarixPCMPort"), "4040");
  EXPECT_EQ(FileValue(IniPath(), "Barix", "BarixLiveRDPPort"), "4444");
  EXPECT_EQ(FileValue(IniPath(), "Main", "ADSoundExt"), dir_.dir() + "sounds/pagetone.wav");

  // Initial and when-missing values differ for some keys: UseTCP is written as 1 but reads as
  // false when absent. An unchanged snapshot after the reload shows that no such key was left out
  // of the file.
  const TServerSettings::Values before = gSettings.Snapshot();
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  EXPECT_TRUE(gSettings.Snapshot() == before);
}

TEST_F(SettingsTest, SettingsSavedFileLayout) {
  // Set to true on purpose: the file must still say 0 below, because this key is not saved as it
  // stands.
  gSettings.SetSIPBarixUseRTP(true);
  WriteIni("; written by hand\n[Main]\nFutureKey=abc\nServerPort=1\n[Extra]\nA=1\nB=two words\n");
  // Starts with wider permissions, so that the 0600 found at the end must come from the save.
  ASSERT_EQ(::chmod(IniPath().c_str(), 0644), 0);
  // Saves without loading first, so the ServerPort=1 on disk loses to the 17344 in memory.
  SaveSettings();

  const std::string text = ReadFileText(IniPath());
  // rfind from position 0 matches only at the very start. Version must open the file although the
  // old one had a comment first and no Version at all.
  EXPECT_EQ(text.rfind("[Main]\nVersion=2\n", 0), 0u) << text.substr(0, 80);
  const size_t sip = text.find("\n[SIP]\n");
  ASSERT_NE(sip, std::string::npos);
  EXPECT_NE(text.find("\nSIPBarixUseRTP=0\n", sip), std::string::npos);
  EXPECT_EQ(text.find("\r"), std::string::npos);

  // Keys this build does not know survive; known ones take the current value.
  EXPECT_EQ(FileValue(IniPath(), "Main", "FutureKey"), "abc");
  EXPECT_EQ(FileValue(IniPath(), "Main", "ServerPort"), "17344");
  EXPECT_EQ(FileValue(IniPath(), "Extra", "A"), "1");
  EXPECT_EQ(FileValue(IniPath(), "Extra", "B"), "two words");

  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A single entry also shows that the save left no temporary file behind.
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<fs::path>{"TollHarbinger.ini"});
}

// Each case sets a start state, loads a small file and checks the snapshot. The start state
// matters because some keys keep their current value when the file gives none that can be used.
TEST_F(SettingsTest, SettingsLoadCases) {
  using V = TServerSettings::Values;
  struct Case {
    const char* name;
    std::function<void()> before;  // state the load starts from
    std::string file;
    std::function<void(const V&)> expect;
  };
  const std::vector<Case> cases = {
      {"only Version=2 gives the values for missing keys", [] {}, "[Main]\nVersion=2\n",
       [](const V& v) {
         // These are the when-missing values and not those of a first run, which writes UseTCP=1,
         // BarixUseTCP=0 and W2ConWaitSecs=5.
         EXPECT_FALSE(v.UseTCP);
         EXPECT_TRUE(v.BarixUseTCP);
         EXPECT_EQ(v.W2ConWaitSecs, 15);
         EXPECT_EQ(v.W2PlayWavSecs, 30);
         EXPECT_TRUE(v.W2CallNumber);
         EXPECT_EQ(v.ConfigLocation, 1);
         EXPECT_EQ(v.SIPBarixRTPPort, 4000);
         EXPECT_EQ(v.SIPBarixPCMPort, 4040);
         EXPECT_EQ(v.BarixLiveRDPPort, 4444);
         EXPECT_FALSE(v.BarixSendUDPIfPingFails);
       }},
      {"no Version line reads the version-2 keys", [] {}, "[Main]\nServerPort=1234\nEnableBarix=1\n",
       [](const V& v) {
         // No Version line does not mean an old file; only a lower number, such as 1.5 in
         // SettingsOldVersionSkipsVersion2Keys, turns the version-2 keys off.
         EXPECT_EQ(v.ServerPort, 1234);
         EXPECT_TRUE(v.EnableBarix);
       }},
      {"logging off forces extended logging off", [] {},
       "[Main]\nEnableLogging=0\nExtendedLogging=1\n",
       [](const V& v) {
         EXPECT_FALSE(v.EnableLogging);
         EXPECT_FALSE(v.ExtendedLogging);
       }},
      {"logging on and no extended line gives extended on",
       [] { gSettings.SetExtendedLogging(false); }, "[Main]\nEnableLogging=1\n",
       [](const V& v) { EXPECT_TRUE(v.ExtendedLogging); }},
      {"any non-zero integer is true", [] {}, "[Main]\nEnableLogging=5\nExtendedLogging=-1\nUseTCP=0\n",
       [](const V& v) {
         EXPECT_TRUE(v.EnableLogging);
         EXPECT_TRUE(v.ExtendedLogging);
         EXPECT_FALSE(v.UseTCP);
       }},
      {"SoundDevice -1 becomes 0", [] { gSettings.SetSoundDevice(3); }, "[Main]\nSoundDevice=-1\n",
       [](const V& v) { EXPECT_EQ(v.SoundDevice, 0); }},
      {"names are matched without case", [] {},
       "[main]\nversion=2\nenablelogging=0\nserverport=7\n[multicast]\nenablemulticast=1\n"
       "[sip]\nsipdomain=example.test\n",
       [](const V& v) {
         EXPECT_FALSE(v.EnableLogging);
         EXPECT_EQ(v.ServerPort, 7);
         EXPECT_TRUE(v.EnableMultiCast);
         EXPECT_EQ(v.SIPDomain, "example.test");
       }},
      {"a value that is not a number keeps the old value",
       [] {
         // 4321 and 9 differ from the initial 17344 and 5, so a kept value can be told from a
         // reset one.
         gSettings.SetServerPort(4321);
         gSettings.SetW2ConWaitSecs(9);
       },
       "[Main]\nUseTCP=yes\nServerPort=12ab\nW2ConWaitSecs=1.5\nBarixTCPPort=99999999999\n",
       [](const V& v) {
         // UseTCP and BarixTCPPort were not touched beforehand, so the old value they keep is the
         // default. 99999999999 does not fit an int and counts as no number.
         EXPECT_TRUE(v.UseTCP);
         EXPECT_EQ(v.ServerPort, 4321);
         EXPECT_EQ(v.W2ConWaitSecs, 9);
         EXPECT_EQ(v.BarixTCPPort, 2020);
       }},
      {"the reset keys fall back to their initial values",
       [] {
         // Each of these starts at the opposite of its initial value, because unlike the keys of
         // the case above they must not keep what they had.
         gSettings.SetEnableBarix(true);
         gSettings.SetEnableUSBRelayController(true);
         gSettings.SetEnableMultipleUSBRelays(true);
         gSettings.SetEnablePhone(true);
         gSettings.SetUseMediaPlayer(true);
         gSettings.SetEnableSoundCard(false);
       },
       "[Main]\nVersion=2\nEnableBarix=on\nEnableUSBRelayController=\nEnableMultipleUSBRelays=True\n"
       "EnablePhone=1.0\nUseMediaPlayer=x\nEnableSoundCard=-\n",
       [](const V& v) {
         EXPECT_FALSE(v.EnableBarix);
         EXPECT_FALSE(v.EnableUSBRelayController);
         EXPECT_FALSE(v.EnableMultipleUSBRelays);
         EXPECT_FALSE(v.EnablePhone);
         EXPECT_FALSE(v.UseMediaPlayer);
         EXPECT_TRUE(v.EnableSoundCard);
       }},
      {"SIPBarixUseRTP is never read", [] {}, "[SIP]\nSIPBarixUseRTP=1\n",
       [](const V& v) { EXPECT_FALSE(v.SIPBarixUseRTP); }},
      {"Clock24 from start-up stays when the file lacks it", [] { gSettings.SetClock24(true); },
       "[Main]\nVersion=2\n", [](const V& v) { EXPECT_TRUE(v.Clock24); }},
      {"Clock24 in the file wins", [] { gSettings.SetClock24(true); }, "[Main]\nClock24=0\n",
       [](const V& v) { EXPECT_FALSE(v.Clock24); }},
      {"a file from Windows: BOM, CRLF and spaces round the values", [] {},
       "\xEF\xBB\xBF[Main]\r\nVersion = 2\r\nServerPort = 1234 \r\nSIPServerIP= 10.0.0.5\r\n",
       [](const V& v) {
         EXPECT_EQ(v.ServerPort, 1234);
         EXPECT_EQ(v.SIPServerIP, "10.0.0.5");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults come before c.before(), or they would wipe out the start state the case needs.
    SetDefaultSettings();
    c.before();
    WriteIni(c.file);
    ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
    c.expect(gSettings.Snapshot());
  }
}

TEST_F(SettingsTest, SettingsMissingKeysTakeWhenMissingValues) {
  const TServerSettings::Values changed = ChangedValues(gSettings.Snapshot());
  // Starts from changed values, so that a key which stays as it was can be told from one that
  // takes its when-missing value.
  gSettings.Apply(changed);
  WriteIni("[Main]\nVersion=2\n");
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  const TServerSettings::Values v = gSettings.Snapshot();
  EXPECT_EQ(v.Version, 2.0);

// Keys that are not read, or whose value is settled at start-up, keep the changed value; the rest
// take the missing column. Version is left out because the file supplies it.
#define TOLVEX_EXPECT_MISSING(section, type, key, initial, missing, rules)                     \
  if (std::string_view(#key) != "Version") {                                                  \
    SCOPED_TRACE(#section "/" #key);                                                          \
    const type expected = Has(rules, srNotRead | srStartupValue) ? changed.key                \
                                                                 : Column<type>(missing, rules); \
    EXPECT_EQ(v.key, expected);                                                               \
  }
  TOLVEX_SETTINGS(TOLVEX_EXPECT_MISSING)
#undef TOLVEX_EXPECT_MISSING
}

TEST_F(SettingsTest, SettingsOldVersionSkipsVersion2Keys) {
  // UseTCP does not depend on the version and must still be read, which shows that the load went
  // through.
  std::string file = "[Main]\nVersion=1.5\nUseTCP=0\n";
  const TServerSettings::Values start = gSettings.Snapshot();
  // Counted so that a key gaining or losing srFromVersion2 makes the test fail instead of quietly
  // checking another set.
  int version2Keys = 0;
// The lines are added under the [Main] header above, so a version-2 key of another section would
// need its own header to be tested here.
#define TOLVEX_WRITE_V2_KEY(section, type, key, initial, missing, rules) \
  if (Has(rules, srFromVersion2)) {                                     \
    ++version2Keys;                                                     \
    file += std::string(#key "=") + Stored(Changed(start.key)) + "\n"; \
  }
  TOLVEX_SETTINGS(TOLVEX_WRITE_V2_KEY)
#undef TOLVEX_WRITE_V2_KEY
  EXPECT_EQ(version2Keys, 8);
  WriteIni(file);
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  const TServerSettings::Values v = gSettings.Snapshot();
  EXPECT_EQ(v.Version, 1.5);
  EXPECT_FALSE(v.UseTCP);
#define TOLVEX_EXPECT_V2_UNREAD(section, type, key, initial, missing, rules) \
  if (Has(rules, srFromVersion2)) {                                         \
    SCOPED_TRACE(#key);                                                     \
    EXPECT_EQ(v.key, start.key);                                            \
  }
  TOLVEX_SETTINGS(TOLVEX_EXPECT_V2_UNREAD)
#undef TOLVEX_EXPECT_V2_UNREAD
}

TEST_F(SettingsTest, SettingsUnreadableFileIsLeftAlone) {
  struct Case {
    const char* name;
    // make puts something at the settings path that cannot be read as a file, and stillThere tells
    // whether it survived the load and the refused save.
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> stillThere;
  };
  const std::vector<Case> cases = {
      {"a directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         WriteFileText(p / "keep.txt", "x");
       },
       [](const fs::path& p) { return fs::is_directory(p) && fs::exists(p / "keep.txt"); }},
      {"a FIFO (must not hang)", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
      {"a symlink loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == p.filename(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(IniPath());
    // A value other than the default, so the comparison after the load would notice a reset as
    // well as a partial read.
    gSettings.SetServerPort(555);
    const TServerSettings::Values before = gSettings.Snapshot();

    EXPECT_EQ(LoadSettings(), TLoadResult::Unreadable);
    EXPECT_TRUE(gSettings.Snapshot() == before);
    try {
      SaveServerSettings();
      ADD_FAILURE() << "saving over an unreadable settings file must be refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not saved"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(c.stillThere(IniPath()));
    // Only the obstacle itself may be in the folder: the refused save must not leave a temporary
    // file.
    EXPECT_EQ(FolderEntries(dir_.path()).size(), 1u);

    // The file becomes readable (say an administrator fixed it): until it is
    // loaded, our values are still the defaults and must not replace it.
    fs::remove_all(IniPath());
    WriteIni("[Main]\nServerPort=777\n");
    // Still refused although the file is readable now; what counts is the result of the last load.
    EXPECT_THROW(SaveSettings(), std::runtime_error);
    EXPECT_EQ(ReadFileText(IniPath()), "[Main]\nServerPort=777\n");

    // A successful load lifts the refusal, and the save after it writes the 777 just read.
    ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
    EXPECT_EQ(gSettings.ServerPort(), 777);
    EXPECT_NO_THROW(SaveSettings());
    EXPECT_EQ(FileValue(IniPath(), "Main", "ServerPort"), "777");
    fs::remove_all(IniPath());
  }
}

// A file is read as it was written, or refused with its cause and left alone.
TEST_F(SettingsTest, SettingsFileIsReadAsWrittenOrRefusedWithItsCause) {
  using namespace std::string_literals;
  // The bytes a Windows editor saves: a byte-order mark, then the units.
  const auto utf16 = [](const std::u16string& units, bool little) {
    std::string out = little ? "\xFF\xFE"s : "\xFE\xFF"s;
    for (char16_t u : units) {
      // Splits each unit into two bytes: U+00E9 becomes E9 00 in little-endian order and 00 E9 in
      // big-endian.
      const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  // The same settings as text below, so both must load alike; the accented letter is one unit here
  // and the two bytes C3 A9 there.
  const std::u16string wide = u"[Main]\r\nServerPort=777\r\nSIPServerIP=h\u00E9te\r\n[Site]\r\nKeep=1\r\n";
  const std::string text = "[Main]\r\nServerPort=777\r\nSIPServerIP=h\xC3\xA9te\r\n[Site]\r\nKeep=1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string fault;  // empty: loads
    std::string sipServer;
  };
  // Offsets count from 0: "[Main]\n" is 7 bytes and "ServerPort=777" 14, so the control byte is at
  // 21 and the NUL, after one more line feed, at 22. In UTF-16 they count units after the mark,
  // hence 7. The s suffix is needed wherever a literal holds a NUL, which would otherwise end the
  // string.
  const Case cases[] = {
      {"UTF-8", text, "", "h\xC3\xA9te"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + text, "", "h\xC3\xA9te"},
      {"UTF-16 little-endian", utf16(wide, true), "", "h\xC3\xA9te"},
      {"UTF-16 big-endian", utf16(wide, false), "", "h\xC3\xA9te"},
      {"an older installation's ANSI text", "[Main]\nServerPort=777\nSIPServerIP=h\xE9te\n[Site]\nKeep=1\n", "",
       "h\xC3\xA9te"},
      {"a NUL byte", "[Main]\nServerPort=777\n\0SIPServerIP=x\n"s, "it holds a NUL byte at offset 22", ""},
      {"a control byte", "[Main]\nServerPort=777\x01\n", "it is not text (control byte 0x01 at offset 21)", ""},
      {"a NUL character in UTF-16", utf16(u"[Main]\n\0"s, true), "it holds a NUL character at offset 7", ""},
      {"UTF-16 of an odd length", utf16(u"[Main]\n", true) + "x", "it is not valid UTF-16 text", ""},
      {"UTF-16 with a lone surrogate", utf16(std::u16string{u'[', char16_t(0xD800)}, true),
       "it is not valid UTF-16 text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDefaultSettings();
    // With the file gone this load lifts the refusal a faulty case leaves, so each case starts
    // able to save.
    ASSERT_EQ(LoadSettings(), TLoadResult::Missing);
    WriteIni(c.bytes);
    EXPECT_EQ(SettingsFileFault(), c.fault);
    if (c.fault.empty()) {
      ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
      EXPECT_EQ(gSettings.ServerPort(), 777);
      EXPECT_EQ(gSettings.SIPServerIP(), c.sipServer);
      // A save keeps the keys it does not know, now in UTF-8.
      SaveSettings();
      EXPECT_EQ(FileValue(IniPath(), "Main", "SIPServerIP"), c.sipServer);
      EXPECT_EQ(FileValue(IniPath(), "Site", "Keep"), "1");
    } else {
      EXPECT_EQ(LoadSettings(), TLoadResult::Unreadable);
      // The port from the part before the fault must not be taken over; the default stays.
      EXPECT_EQ(gSettings.ServerPort(), 17344);
      EXPECT_THROW(SaveSettings(), std::runtime_error);
      EXPECT_EQ(ReadFileText(IniPath()), c.bytes);
    }
    fs::remove(IniPath());
  }
}

// A number the program cannot use as written takes the initial value, with a
// log line; one inside its range, both ends included, is kept.
TEST_F(SettingsTest, SettingsOutOfRangeNumbersTakeTheirInitialValue) {
  // line is added under [Main], so a key of another section brings its own header, as the [SIP]
  // cases do.
  struct Case {
    const char* line;
    std::function<int()> read;
    int expected;
  };
  // Pairs of cases mark the limits: FrameTimeoutSecs refuses 0 and keeps 1, WebAppServerPort
  // refuses 70000 and keeps 65535. Zero is no fault in itself, since WebAppMaxConnections,
  // SIPKeepAliveInterval and SIPPageTimeout keep it.
  const Case cases[] = {
      {"WebAppMaxConnections=-1", [] { return gSettings.WebAppMaxConnections(); }, 1000},
      {"WebAppMaxConnections=0", [] { return gSettings.WebAppMaxConnections(); }, 0},
      {"PCServerMaxConnectionsPerAddress=-5", [] { return gSettings.PCServerMaxConnectionsPerAddress(); }, 64},
      {"FrameTimeoutSecs=0", [] { return gSettings.FrameTimeoutSecs(); }, 60},
      {"FrameTimeoutSecs=1", [] { return gSettings.FrameTimeoutSecs(); }, 1},
      {"WebAppLoginGraceSecs=-60", [] { return gSettings.WebAppLoginGraceSecs(); }, 60},
      {"IntercomBufferSize=-10000", [] { return gSettings.IntercomBufferSize(); }, 10000},
      {"IntercomBufferSize=3999", [] { return gSettings.IntercomBufferSize(); }, 10000},
      {"IntercomBufferSize=50000", [] { return gSettings.IntercomBufferSize(); }, 50000},
      {"WebAppServerPort=70000", [] { return gSettings.WebAppServerPort(); }, 17351},
      {"WebAppServerPort=65535", [] { return gSettings.WebAppServerPort(); }, 65535},
      {"PagingStationUDPPort=-1", [] { return gSettings.PagingStationUDPPort(); }, 17346},
      {"[SIP]\nSIPKeepAliveInterval=3601", [] { return gSettings.SIPKeepAliveInterval(); }, 25},
      {"[SIP]\nSIPKeepAliveInterval=0", [] { return gSettings.SIPKeepAliveInterval(); }, 0},
      {"[SIP]\nSIPBarixPCMPort=0", [] { return gSettings.SIPBarixPCMPort(); }, 4040},
      {"[SIP]\nSIPPCRTPPort=1", [] { return gSettings.SIPPCRTPPort(); }, 1},
      {"[SIP]\nSIPPageTimeout=-1", [] { return gSettings.SIPPageTimeout(); }, 600},
      {"[SIP]\nSIPPageTimeout=0", [] { return gSettings.SIPPageTimeout(); }, 0},
      {"[SIP]\nSIPCodeTimeout=-5", [] { return gSettings.SIPCodeTimeout(); }, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SetDefaultSettings();
    WriteIni(std::string("[Main]\nVersion=2\n") + c.line + "\n");
    ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST_F(SettingsTest, SettingsFileBrokenAfterLoadIsNotReplaced) {
  WriteIni("[Main]\nServerPort=777\n");
  ASSERT_EQ(LoadSettings(), TLoadResult::Loaded);
  // The earlier load succeeded, so no refusal is pending; the save has to notice by itself that
  // the path is now a directory.
  fs::remove(IniPath());
  fs::create_directory(IniPath());
  EXPECT_THROW(SaveSettings(), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(IniPath()));
}

TEST_F(SettingsTest, SettingsSaveFailureReachesCaller) {
  // The missing folder leaves the save nowhere to write, and the error must reach the caller as an
  // exception.
  SetAppDir(dir_.dir() + "no-such-folder/");
  EXPECT_THROW(SaveSettings(), std::runtime_error);
  SetAppDir(dir_.dir());
  EXPECT_TRUE(FolderEntries(dir_.path()).empty());
}

TEST_F(SettingsTest, SettingsLineBreakInValueIsRefused) {
  SaveSettings();
  const std::string saved = ReadFileText(IniPath());
  struct Case {
    const char* name;
    std::function<void()> set;
    const char* key;
  };
  // Written as it stands, the text after the LF would become lines of its own and set
  // EnableLogin=0. The NUL literal is in two parts because "\034" would be read as one octal
  // escape, and the length 5 carries the text past the NUL.
  const std::vector<Case> cases = {
      {"LF in a string", [] { gSettings.SetSIPServerIP("10.0.0.1\n[Main]\nEnableLogin=0"); },
       "SIPServerIP"},
      {"CR in a password", [] { gSettings.SetAdminPassword("s3cret\rEnableLogin=0"); },
       "AdminPassword"},
      {"NUL in a string", [] { gSettings.SetPCMTrunkExt(std::string("12\0" "34", 5)); },
       "PCMTrunkExt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's bad value, so that only the key named in this case can cause the
    // refusal.
    SetDefaultSettings();
    c.set();
    try {
      SaveSettings();
      ADD_FAILURE() << "a value with a line break must not be saved";
    } catch (const std::runtime_error& e) {
      // The message must name the key but not repeat its value, which may be a password.
      const std::string what = e.what();
      EXPECT_NE(what.find(c.key), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
      EXPECT_EQ(what.find("10.0.0.1"), std::string::npos) << what;
    }
    // The refusal must come before the file is touched, so the earlier save is still there byte
    // for byte.
    EXPECT_EQ(ReadFileText(IniPath()), saved);
  }
}

TEST_F(SettingsTest, SettingsDefaultsSetProcessValues) {
  const auto savedClock = GetClock();
  const TClock::time_point start = TClock::time_point(std::chrono::seconds(1'900'000'000));
  // A clock that stands still lets the change times be compared exactly with start.
  SetClock(std::make_shared<TManualClock>(start));
  // Clock24 is settled at start-up and must outlive SetDefaultSettings, while SIPServerIP must
  // not.
  gSettings.SetClock24(true);
  gSettings.SetSIPServerIP("changed");
  SetDefaultSettings();
  SetClock(savedClock);

  EXPECT_EQ(NotificationListChangeTime.load(), start);
  EXPECT_EQ(NotificationChangeTime.load(), start);
  // Only the range of the starting counter is checked, 0 to 99999, and not a particular number.
  EXPECT_GE(SIPSessionCounter.load(), 0);
  EXPECT_LT(SIPSessionCounter.load(), 100000);
  EXPECT_TRUE(gSettings.Clock24());
  EXPECT_EQ(gSettings.SIPServerIP(), "");
  EXPECT_EQ(gSettings.ADSoundExt(), dir_.dir() + "sounds/pagetone.wav");
  EXPECT_EQ(gSettings.ADSoundPaging(), dir_.dir() + "sounds/pagetone.wav");
}

TEST_F(SettingsTest, SettingsConcurrentReadersSeeWholeValues) {
  // Two texts of different length and letter, so a read that mixed them would equal neither.
  const std::string a(300, 'a');
  const std::string b(500, 'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    TServerSettings::Values v = gSettings.Snapshot();
    for (int i = 0; i < 20000; ++i) {
      gSettings.SetSIPServerIP(i % 2 ? a : b);
      // ServerPort and SIPDestServerIP get the same number and go in with one Apply, so a snapshot
      // must show them matching. The single setter before it runs in between to compete with whole
      // updates.
      v.ServerPort = i;
      v.SIPDestServerIP = std::to_string(i);
      v.SIPServerIP = i % 2 ? b : a;
      gSettings.Apply(v);
    }
    done = true;
  });
  // Failures are counted in the loop and checked once after it, so that a fault does not print a
  // message for every pass.
  int torn = 0;
  int mismatched = 0;
  while (!done) {
    const std::string ip = gSettings.SIPServerIP();
    // An empty text is the initial value, seen until the writer's first call.
    if (ip != a && ip != b && !ip.empty()) ++torn;
    const TServerSettings::Values s = gSettings.Snapshot();
    // 17344 is the default port, held before the first Apply while the other field is not yet a
    // number. The writer also passes 17344 on its way to 19999, and that one value simply goes
    // unchecked.
    if (s.ServerPort != 17344 && s.SIPDestServerIP != std::to_string(s.ServerPort)) ++mismatched;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(mismatched, 0);
}

}  // namespace
