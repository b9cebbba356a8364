/*
 * Keeps the texts of one language in memory and answers the windows' lookups from them.
 * SetUiLanguage reads the language's file, passes its shared texts to the core's store, swaps in
 * the new sections and then signals the windows. One lock guards the language together with its
 * sections, so both change as one.
 */
#include "ui/widgets/texts.h"

#include <QFileInfo>
#include <QSettings>

#include <map>
#include <mutex>

#include "core/globals.h"
#include "core/thlogging.h"

namespace {

const char* LanguageCode(TLanguage lang) {
  switch (lang) {
    case TLanguage::English: return "en";
    case TLanguage::French: return "fr";
    case TLanguage::Dutch: return "nl";
    case TLanguage::Lithuanian: return "lt";
    case TLanguage::Spanish: return "es";
    case TLanguage::German: return "de";
  }
  // Reached when lang holds a value outside the cases above.
  return "en";
}

// section -> key -> text, of the active language's file.
struct TLoaded {
  TLanguage lang = TLanguage::English;
  std::map<std::string, std::map<std::string, QString>> sections;
};
std::mutex gLoadedLock;
TLoaded gLoaded;

std::map<std::string, std::map<std::string, QString>> ReadLanguageFile(TLanguage lang) {
  std::map<std::string, std::map<std::string, QString>> out;
  const std::string path = LanguageFilePath(lang);
  // A missing file gives no texts and no log line; a file that is there but yields nothing is
  // logged below.
  if (path.empty() || !QFileInfo(QString::fromStdString(path)).isFile()) return out;
  QSettings file(QString::fromStdString(path), QSettings::IniFormat);
  for (const QString& group : file.childGroups()) {
    file.beginGroup(group);
    for (const QString& key : file.childKeys()) out[group.toStdString()][key.toStdString()] = file.value(key).toString();
    file.endGroup();
  }
  if (out.empty()) WriteLog("Main: no texts read from " + path);
  return out;
}

}  // namespace

std::string LanguageFilePath(TLanguage lang) {
  if (lang == TLanguage::English) return {};
  return gAppDir() + "languages/" + LanguageCode(lang) + ".lang";
}

TLanguage UiLanguage() {
  std::lock_guard<std::mutex> g(gLoadedLock);
  return gLoaded.lang;
}

// The table is kept by reference, so it must outlive this object.
TUiTexts::TUiTexts(std::string window, const TTextTable& own) : window_(std::move(window)), own_(own) {}

QString TUiTexts::Text(std::string_view key, std::string_view fallback) const {
  for (const auto& [k, english] : own_) {
    // A key outside the window's own table skips the window's section of the file and goes to the
    // shared store.
    if (k != key) continue;
    {
      std::lock_guard<std::mutex> g(gLoadedLock);
      const auto section = gLoaded.sections.find(window_);
      if (section != gLoaded.sections.end()) {
        const auto text = section->second.find(std::string(key));
        // An empty translation counts as none, so the English text shows.
        if (text != section->second.end() && !text->second.isEmpty()) return text->second;
      }
    }
    return QString::fromUtf8(english.data(), qsizetype(english.size()));
  }
  std::string shared = TranslatedText(key);
  if (shared.empty()) shared = fallback;
  return QString::fromStdString(shared);
}

TLanguageSignal& TLanguageSignal::Instance() {
  static TLanguageSignal signal;
  return signal;
}

void SetUiLanguage(TLanguage lang) {
  // The file is read before the lock is taken, so lookups do not wait for the disk.
  auto sections = ReadLanguageFile(lang);
  if (const std::shared_ptr<Tfrmdummy> form = gfrmdummy()) {
    const auto shared = sections.find("shared");
    if (shared != sections.end())
      for (const auto& [key, text] : shared->second) form->Store().SetText(lang, key, text.toStdString());
    form->SetLanguage(lang);
  }
  {
    std::lock_guard<std::mutex> g(gLoadedLock);
    gLoaded.lang = lang;
    gLoaded.sections = std::move(sections);
  }
  // The signal goes out after the swap and outside the lock: a slot that calls Text takes the same
  // mutex, which cannot be locked twice by one thread.
  emit TLanguageSignal::Instance().languageChanged();
}
