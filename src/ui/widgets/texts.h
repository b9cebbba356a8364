// Translated texts of the windows. Each window names its own keys with their
// English texts; the shared texts (messages several windows use, the OK and
// Cancel captions) live in the hidden form's store of the core. Other
// languages come from files in the program folder, languages/<code>.lang
// (ini form: a [shared] section and one section per window, key=text). A key
// without a text in the active language shows its English text; a window's
// own table comes before the shared one, since a few keys read differently
// per window.
#pragma once

#include <QObject>
#include <QString>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dummy.h"

using TTextTable = std::vector<std::pair<std::string_view, std::string_view>>;

class TUiTexts {
 public:
  TUiTexts(std::string window, const TTextTable& own);
  // The key's text in the active language; fallback when no table knows it.
  QString Text(std::string_view key, std::string_view fallback = {}) const;
  const std::string& Window() const { return window_; }

 private:
  std::string window_;
  const TTextTable& own_;
};

// The file of a language under the program folder ("" for English).
std::string LanguageFilePath(TLanguage lang);
// The language the windows show.
TLanguage UiLanguage();

// Announces a change of language to every open window, which then reloads
// its texts (UpdateStrings).
class TLanguageSignal : public QObject {
  Q_OBJECT
 public:
  static TLanguageSignal& Instance();
 signals:
  void languageChanged();
};

// Switches the windows and the shared store to lang: reads the language's
// file, gives the shared store its [shared] texts, and tells the windows.
void SetUiLanguage(TLanguage lang);
