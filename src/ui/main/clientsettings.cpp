/*
 * The settings travel between a TClientSettings and an INI file, with start at logon at the top
 * level and the window's five numbers in the group Main. StartupClientSettings ties the steps
 * together: it fills in the defaults, reads the file over them and, if a number is damaged, saves
 * the result. The loader therefore changes only what it could read.
 */
#include "ui/main/clientsettings.h"

#include <QSettings>
#include <QStandardPaths>

#include "core/thlogging.h"
#include "ui/widgets/placement.h"

TClientSettings DefaultClientSettings(int screenWidth) {
  TClientSettings s;
  const QRect r = DefaultMainPlacement(screenWidth);
  // The values follow the order of the struct's fields: Status, Left, Top, Width, Height.
  s.MainWindowPlacement = {0, r.left(), r.top(), r.width(), r.height()};
  return s;
}

QString DefaultClientSettingsFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/tolvex/tolvex-gui.conf");
}

bool LoadClientSettings(const QString& file, TClientSettings& settings) {
  QSettings store(file, QSettings::IniFormat);
  const QVariant autoStart = store.value(QStringLiteral("AutoStartClient"));
  if (autoStart.isValid()) {
    // Blanks and case do not matter, so " True " turns it on.
    const QString text = autoStart.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) settings.AutoStartClient = true;
    else if (text == QLatin1String("false") || text == QLatin1String("0")) settings.AutoStartClient = false;
    // Anything else keeps the current value, as a read error of this value does.
  }
  store.beginGroup(QStringLiteral("Main"));
  TMainWindowPlacement& p = settings.MainWindowPlacement;
  // The order decides what survives a damaged value. If Width is bad, Status and Height are
  // already taken from the file, while Left and Top keep what settings held.
  const std::pair<const char*, int*> kValues[] = {
      {"Status", &p.Status}, {"Height", &p.Height}, {"Width", &p.Width}, {"Left", &p.Left}, {"Top", &p.Top}};
  for (const auto& [name, target] : kValues) {
    const QVariant v = store.value(QLatin1String(name));
    if (!v.isValid()) continue;
    bool ok = false;
    // An empty value, "12a" and "1.5" all fail here, unlike a missing key, which is skipped above.
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok) return false;
    *target = n;
  }
  return true;
}

bool SaveClientSettings(const QString& file, const TClientSettings& settings) {
  QSettings store(file, QSettings::IniFormat);
  store.setValue(QStringLiteral("AutoStartClient"), settings.AutoStartClient);
  store.beginGroup(QStringLiteral("Main"));
  const TMainWindowPlacement& p = settings.MainWindowPlacement;
  store.setValue(QStringLiteral("Status"), p.Status);
  store.setValue(QStringLiteral("Height"), p.Height);
  store.setValue(QStringLiteral("Width"), p.Width);
  store.setValue(QStringLiteral("Left"), p.Left);
  store.setValue(QStringLiteral("Top"), p.Top);
  store.endGroup();
  // QSettings would otherwise write later; sync writes now, so the status below tells whether it
  // worked.
  store.sync();
  return store.status() == QSettings::NoError;
}

TClientSettings StartupClientSettings(const QString& file, int screenWidth) {
  TClientSettings s = DefaultClientSettings(screenWidth);
  if (!LoadClientSettings(file, s)) {
    WriteLog("Main: a damaged value in " + file.toStdString() + "; writing the window settings again");
    // A failed save is only logged, and the program starts with the values in s.
    if (!SaveClientSettings(file, s)) WriteLog("Main: unable to write " + file.toStdString());
  }
  return s;
}
