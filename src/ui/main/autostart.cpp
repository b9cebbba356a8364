#include "ui/main/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/globals.h"
#include "core/thlogging.h"

QString DefaultAutostartFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/tolvex-gui.desktop");
}

QString AutostartExec(const QString& program) {
  // Inside the quotes ", `, $ and \ take a backslash; then the entry's own
  // string escape doubles every backslash, and % is doubled for the Exec
  // field codes.
  QString quoted;
  for (const QChar c : program) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    quoted += c;
  }
  quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  quoted.replace(QLatin1String("%"), QLatin1String("%%"));
  return QLatin1Char('"') + quoted + QStringLiteral("\" startup");
}

QString AutostartEntry(const QString& program) {
  return QStringLiteral("[Desktop Entry]\nType=Application\nName=") + QString::fromStdString(gProgramName) +
         QStringLiteral("\nExec=") + AutostartExec(program) +
         QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

bool ApplyAutostart(bool enable, const QString& file, const QString& program) {
  if (enable) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (out.open(QIODevice::WriteOnly) && out.write(AutostartEntry(program).toUtf8()) >= 0 && out.commit())
      return true;
    WriteLog("Unable to set " + file.toStdString() + " - " + out.errorString().toStdString());
    return false;
  }
  if (!QFileInfo::exists(file)) return true;
  QFile entry(file);
  if (entry.remove()) return true;
  WriteLog("Unable to delete " + file.toStdString() + " - " + entry.errorString().toStdString());
  return false;
}
