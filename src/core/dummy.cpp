/*
 * Builds a translation store from a table of English texts and publishes the active language's
 * texts, with three shared wave formats, as process-wide values. The form's constructor fills
 * both, and the free functions at the end hand out copies under a lock, so readers need no form.
 * Texts put into the store reach TranslatedText only after UpdateStrings or SetLanguage has
 * rebuilt the published map. Texts, formats and the store each have their own mutex, and no
 * function here holds two of them at once.
 */
#include "core/dummy.h"

#include "platform/sharedref.h"

namespace {

// This table fixes the set of known keys: SetText refuses others and UpdateStrings publishes just
// these. The views point at string literals, which live as long as the process. In the file filter
// texts, labels and patterns alternate between '|' signs, so a translation has to keep the
// patterns and the pairing.
const std::vector<std::pair<std::string_view, std::string_view>> kEnglishTexts = {
    {"strcnstechmessage", "S-Tech Text Message"},
    {"strcnstech", "S-Tech Signs"},
    {"strcnwquotenotallowed", "Quotation marks not allowed in name"},
    {"strcnsendtexttoanetd", "Send text to AND display"},
    {"strcnsetresetusbrelay", "Set/Reset USB Relay controller"},
    {"strcnsendbarixcommand", "Send Barix command"},
    {"strcnplaysoundsequence", "Play sound sequence"},
    {"strcnplaysoundfile", "Play sound file"},
    {"strcncustombarixcommand", "Custom Command"},
    {"strcncloserelayforduration", "Close Relay For Duration and Open (Normal Bell Ring)"},
    {"strcnwentersipextension", "Please enter a SIP extension"},
    {"strcnwanetdname", "Please enter a name for the device/group."},
    {"strcnwanetdip", "Please enter Advanced Network Devices IP or multicast address."},
    {"strcnwinvalidportrange", "Invalid port number.  Port must be between 1 and 65535"},
    {"strcnwinvalidport", "Invalid port number."},
    {"strcnwenterinterface", "Please enter an interface address"},
    {"strcnwentermulticastaddress", "Please enter a multicast address"},
    {"strcnwenteripaddresshost", "Please enter an IP address/host name."},
    {"strcndefault", "Default"},
    {"strcnextensions", "Extensions"},
    {"strcntest", "Test"},
    {"strcndestination", "Destination"},
    {"strcndestinations", "Destinations"},
    {"strcnwinvalidsoundfile", "Unable to find sound file:"},
    {"strcnwselectsoundfile", "Please select a sound file"},
    {"strcnenable", "Enable"},
    {"strcnemclockdevice", "emClock Devices"},
    {"strcnsipextensions", "SIP Extensions"},
    {"strcniprelaydevices", "IP Relay Device"},
    {"strcntelephonepaging", "Telephone Paging"},
    {"strcnpagingstation", "Paging Station"},
    {"strcnsipdestinations", "SIP Destinations"},
    {"strcnciscoucmphones", "Cisco UCM Phones"},
    {"strcnanalogphonetodigital", "Analog Phone To Digital"},
    {"strcnmulticastgroups", "Multicast Groups"},
    {"strcncd3onetworkdevices", "CD3O Network Audio Devices"},
    {"strcnbarixnetworkdevices", "Barix Network Devices"},
    {"strcnadvancednetworkdevices", "Advanced Network Devices"},
    {"strcnclientpcs", "Client PCs"},
    {"strcnusbrelaycontroller", "USB Relay Controller"},
    {"strcndigitalacoustics", "Digital Acoustics"},
    {"strcndevicetype", "Device Type:"},
    {"strcnsendcommand", "Send Command:"},
    {"strcnclearemclock", "Clear emClock displays"},
    {"strcnsendtextemclock", "Send text to emClock displays"},
    {"strcnsendtextanetd", "Send text to Advanced Networks displays"},
    {"strcnresetrelay", "Reset Relay"},
    {"strcnsetrelay", "Set Relay"},
    {"strcnrepeattostep", "Repeat To Step"},
    {"strcnseconds", "Seconds"},
    {"strcnsleep", "Sleep"},
    {"strcnplay", "Play"},
    {"strcnstatus", "Status"},
    {"strcnsendtext", "Send Text:"},
    {"strcnnone", "None"},
    {"strcncommand", "Command"},
    {"strcnfor", "for"},
    {"strcnallzones", "**ALL ZONES**"},
    {"strcnof", "of"},
    {"strcnexit", "Exit"},
    {"strcnWindow", "Window"},
    {"strcnview", "View"},
    {"strcnwmulticastportvalue", "Invalid multicast port.  Should be between 1 and 65535"},
    {"strcnwttl", "Invalid TTL value.  Should be between 1 and 255"},
    {"strcnwmulticastttl", "Invalid TTL value.  Should be 1, 32, 64, 128, or 255"},
    {"strcnwinterfaceip", "Please enter interface IP.  Normally, PC's IP with .255 at the end, 192.168.2.255"},
    {"strcnwmulticastport", "Please enter a multicast port"},
    {"strcnwmulticast", "Please enter a multicast address"},
    {"strcnwalertnotactivated", "WARNING: Alert not activated"},
    {"strcnwalertactivated", "WARNING: Alert already activated"},
    {"strcnwzonealreadyexistsnew", "WARNING: Zone already exists under new name"},
    {"strcnwzonealreadyexists", "WARNING: Zone already exists"},
    {"strcnwnotificationalreadyexists", "WARNING: Notification with the name already exists"},
    {"strcnwnoscheduleitems", "WARNING: No schedule items to copy"},
    {"strcnweventalreadyexists", "WARNING: Event already in schedule for the zone at the selected time."},
    {"strcnwdayschedulealreadyexistsnew", "WARNING: Day schedule with the new name already exists"},
    {"strcnwdayschedulealreadyexists", "WARNING: Day schedule with the name already exists"},
    {"strcnwsequencealreadyexists", "WARNING: Sequence with the name already exists"},
    {"strcnwsoundsequencenotfound", "WARNING: Sound sequence not found"},
    {"strcnwsoundalreadyexists", "WARNING: Sound already exists"},
    {"strcnnobells", "No Bells"},
    {"strcnmp3wav", "MP3 Audio Files|*.mp3|WAV Audio Files|*.wav"},
    {"strcnmp3m3u", "MP3 files (*.mp3)|*.MP3|M3U Playlists|*.m3u"},
    {"strcnmp3wavm3u", "MP3 Audio Files|*.mp3|WAV Audio Files|*.wav|M3U Playlists|*.m3u"},
    {"strcnwavm3u", "Wav files (*.wav)|*.WAV|M3U Playlists|*.m3u"},
    {"strcnmp3", "MP3 files (*.mp3)|*.MP3"},
    {"strcnwav", "Wav files (*.wav)|*.WAV"},
    {"strcnwzonecount", "Unable to get Zone count"},
    {"strcnwscheduleitemcount", "Unable to get schedule item count:"},
    {"strcnseqopenrelay", "Open relay"},
    {"strcnseqcloserelay", "Close relay"},
    {"strcnemclockmessage", "emClock Message"},
    {"strcnadntextmessage", "Advanced Networks Text Message"},
    {"strcniprelaycommand", "IP Relay Command"},
    {"strcnrelay", "Relay"},
    {"strcnbarixcommand", "Barix Command"},
    {"strcnrandomfile", "Random File"},
    {"strcnplaylist", "Play List"},
    {"strcnsoundsequence", "Sound Sequence"},
    {"strcnsoundfile", "Sound File"},
    {"strcnusbrelay", "USB Relay"},
    {"strcnsoundcard", "Sound Card"},
};

// Turns the 1-based language number into an array index: English (1) gives 0, German (6) gives 5.
// A value of 0 wraps round to the largest size_t, so callers need just the one upper bound check
// to reject numbers that are too low as well as too high.
std::size_t LangIndex(TLanguage lang) { return static_cast<std::size_t>(lang) - 1; }

// The texts of the active language as the rest of the process reads them.
std::mutex gTextsLock;
// Guarded by gTextsLock and replaced as a whole by UpdateStrings.
std::unordered_map<std::string, std::string> gTexts;

std::mutex gFormatsLock;
TWaveFormat gULaw8k;
TWaveFormat gPCM44k;
TWaveFormat gPCM8k;

// Owns the one form; gfrmdummy hands out shared pointers, so a caller still holding one keeps the
// form alive past FreeHiddenForm.
TSharedRef<Tfrmdummy> gForm;

}  // namespace

const char* LanguageName(TLanguage lang) {
  // The names must stand in the order of TLanguage, since LangIndex picks the entry.
  static constexpr const char* kNames[kLanguageCount] = {"English", "French",  "Dutch",
                                                         "Lithuanian", "Spanish", "German"};
  const std::size_t i = LangIndex(lang);
  return i < static_cast<std::size_t>(kLanguageCount) ? kNames[i] : "";
}

TTranslationStore::TTranslationStore() {
  // Creates an entry for each key with the other five languages left empty, which Text reads as
  // "not translated".
  for (const auto& [key, text] : kEnglishTexts)
    texts_[std::string(key)][LangIndex(TLanguage::English)] = std::string(text);
}

const std::vector<std::pair<std::string_view, std::string_view>>& TTranslationStore::EnglishTexts() {
  return kEnglishTexts;
}

bool TTranslationStore::HasKey(std::string_view key) const {
  std::lock_guard<std::mutex> lock(lock_);
  return texts_.count(std::string(key)) != 0;
}

bool TTranslationStore::SetText(TLanguage lang, std::string_view key, std::string text) {
  const std::size_t i = LangIndex(lang);
  // Checked before the array is indexed; a language outside the list is refused just like an
  // unknown key.
  if (i >= static_cast<std::size_t>(kLanguageCount)) return false;
  std::lock_guard<std::mutex> lock(lock_);
  // Uses find rather than operator[], so a misspelt key is not added to the store.
  auto it = texts_.find(std::string(key));
  if (it == texts_.end()) return false;
  it->second[i] = std::move(text);
  return true;
}

std::string TTranslationStore::Text(TLanguage lang, std::string_view key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = texts_.find(std::string(key));
  if (it == texts_.end()) return {};
  const std::size_t i = LangIndex(lang);
  // An empty text counts as missing, so setting "" for a French text brings the English one back.
  // A language outside the list also falls through to English.
  if (i < static_cast<std::size_t>(kLanguageCount) && !it->second[i].empty()) return it->second[i];
  return it->second[LangIndex(TLanguage::English)];
}

// The store and the active language are members with initialisers, so both are ready before the
// body calls UpdateStrings; the first texts published are English.
Tfrmdummy::Tfrmdummy() : lasttimechange(GetClock()->Now()) {
  UpdateStrings();
  // Must stay ahead of the lock below: SetULawFormat8k takes gFormatsLock itself, and std::mutex
  // cannot be locked twice by one thread.
  SetULawFormat8k(deConvertRTPUDP.input);
  std::lock_guard<std::mutex> lock(gFormatsLock);
  // Mono 16-bit PCM despite the stereo inputs elsewhere: 44100 samples of 2 bytes, 88200 bytes a
  // second. The 8 kHz format below is mono too, 16000 bytes a second.
  gPCM44k = deConvertRTPUDP.output;
  gPCM8k = deAudioConvertULAWPCM.output;
}

void Tfrmdummy::UpdateStrings() {
  const TLanguage lang = language_.load();
  // The new map is filled without gTextsLock, so readers go on using the old texts meanwhile and
  // never see a half-loaded set.
  std::unordered_map<std::string, std::string> fresh;
  fresh.reserve(kEnglishTexts.size());
  for (const auto& entry : kEnglishTexts)
    fresh.emplace(std::string(entry.first), store_.Text(lang, entry.first));
  std::lock_guard<std::mutex> lock(gTextsLock);
  // After the swap the old texts sit in fresh, which is declared before the lock and so is
  // destroyed after the lock is released.
  gTexts.swap(fresh);
}

void Tfrmdummy::SetLanguage(TLanguage lang) {
  // An unknown language leaves both the active language and the published texts as they were.
  if (LangIndex(lang) >= static_cast<std::size_t>(kLanguageCount)) return;
  language_.store(lang);
  UpdateStrings();
}

// Asks the store directly, so it shows a text changed by SetText at once, unlike TranslatedText.
std::string Tfrmdummy::Text(std::string_view key) const { return store_.Text(language_.load(), key); }

void CreateHiddenForm() { gForm.SetIfEmpty(std::make_shared<Tfrmdummy>()); }

void FreeHiddenForm() {
  // With no form to free, the texts and formats are left untouched, so a second call does nothing.
  if (!gForm.Exchange(nullptr)) return;
  // Without the form the texts and formats are back to empty, as before it
  // was created.
  {
    // The inner block releases this lock before gFormatsLock is taken.
    std::lock_guard<std::mutex> lock(gTextsLock);
    gTexts.clear();
  }
  std::lock_guard<std::mutex> lock(gFormatsLock);
  gULaw8k = {};
  gPCM44k = {};
  gPCM8k = {};
}

std::shared_ptr<Tfrmdummy> gfrmdummy() { return gForm.Get(); }

std::string TranslatedText(std::string_view key) {
  std::lock_guard<std::mutex> lock(gTextsLock);
  auto it = gTexts.find(std::string(key));
  // Returns a copy because the map may be swapped or cleared as soon as the lock is gone.
  return it == gTexts.end() ? std::string() : it->second;
}

// Follows the active language: "Sound Card" by default, another name once a translation is loaded,
// and "" without published texts.
std::string gsoundcardzonename() { return TranslatedText("strcnsoundcard"); }

TWaveFormat gULawFormat8k() {
  std::lock_guard<std::mutex> lock(gFormatsLock);
  return gULaw8k;
}

TWaveFormat gPCMFormat44k() {
  std::lock_guard<std::mutex> lock(gFormatsLock);
  return gPCM44k;
}

TWaveFormat gPCMFormat8k() {
  std::lock_guard<std::mutex> lock(gFormatsLock);
  return gPCM8k;
}

void SetULawFormat8k(const TWaveFormat& format) {
  std::lock_guard<std::mutex> lock(gFormatsLock);
  gULaw8k = format;
}
