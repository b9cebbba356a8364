/*
 * An autostart entry is built as text and then written to, or removed from, the path the caller
 * gives. ApplyAutostart calls AutostartEntry, which takes its Exec value from AutostartExec, where
 * the program and the folder pass through the quoting helper. Failures go to the log and come back
 * as false.
 */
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

namespace {

// One argument of an Exec value, always quoted.
QString QuotedExecArgument(const QString& text) {
  // Inside the quotes ", `, $ and \ take a backslash; then the entry's own
  // string escape doubles every backslash (and writes the control
  // characters it knows as escapes), and % is doubled for the field codes.
  QString quoted;
  // A name such as a$b becomes a\$b in this loop, and a\\$b once the backslashes are doubled.
  for (const QChar c : text) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    quoted += c;
  }
  // This replacement comes before the next three, or the backslashes they add would be doubled
  // too. A single backslash in the text ends up as four.
  quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  quoted.replace(QLatin1String("\n"), QLatin1String("\\n"));
  quoted.replace(QLatin1String("\t"), QLatin1String("\\t"));
  quoted.replace(QLatin1String("\r"), QLatin1String("\\r"));
  quoted.replace(QLatin1String("%"), QLatin1String("%%"));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString AutostartExec(const QString& program, const QString& folder) {
  const QString run = QuotedExecArgument(program) + QStringLiteral(" startup");
  if (folder.isEmpty()) return run;
  // The name and the folder are quoted together, so a folder with blanks stays one argument of
  // env.
  return QStringLiteral("env ") + QuotedExecArgument(QStringLiteral("TOLVEX_HOME=") + folder) + QLatin1Char(' ') + run;
}

QString AutostartEntry(const QString& program, const QString& folder) {
  return QStringLiteral("[Desktop Entry]\nType=Application\nName=") + QString::fromStdString(gProgramName) +
         QStringLiteral("\nExec=") + AutostartExec(program, folder) +
         QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

bool ApplyAutostart(bool enable, const QString& file, const QString& program, const QString& folder) {
  if (enable) {
    // The result is not checked here, since a folder that could not be made shows up as a failed
    // open.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    // QSaveFile writes to a temporary file and replaces the entry only in commit, so a failed
    // write leaves the former entry whole.
    if (out.open(QIODevice::WriteOnly) && out.write(AutostartEntry(program, folder).toUtf8()) >= 0 && out.commit())
      return true;
    WriteLog("Unable to set " + file.toStdString() + " - " + out.errorString().toStdString());
    return false;
  }
  // An entry that is not there counts as removed, so disabling twice succeeds.
  if (!QFileInfo::exists(file)) return true;
  QFile entry(file);
  if (entry.remove()) return true;
  WriteLog("Unable to delete " + file.toStdString() + " - " + entry.errorString().toStdString());
  return false;
}
