/*
 * Puts the Qt desktop behind the service interfaces. The open and save choosers pass their filter
 * through BothCaseFilter on its way to QFileDialog, and both printing classes set up a QPrinter
 * and then run the same begin, paint and end. For help, HelpIndexFile finds the folder, PageIn
 * makes a local file URL of page and section, and ShowHelp opens it only if the page is there.
 */
#include "ui/services/desktopservices.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QRegularExpression>

#include "core/globals.h"

QString FileDialogFilter(const QString& pipes) {
  const QStringList parts = pipes.split(QLatin1Char('|'));
  QStringList out;
  // Parts are taken in pairs, label then mask. A last label without a mask is dropped:
  // "Text|*.x|Other" gives only "Text (*.x)".
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString label = parts[i].trimmed();
    // The label's own "(*.x)" goes: the patterns come from the mask.
    const qsizetype open = label.lastIndexOf(QLatin1Char('('));
    // With open at 0 the label is nothing but its bracketed part and stays whole, since cutting it
    // would leave no label.
    if (open > 0 && label.endsWith(QLatin1Char(')'))) label = label.left(open).trimmed();
    QString mask = parts[i + 1].trimmed();
    // Qt separates the patterns of one filter by spaces, so "*.a;*.b" becomes "*.a *.b".
    mask.replace(QLatin1Char(';'), QLatin1Char(' '));
    out << label + QStringLiteral(" (") + mask + QLatin1Char(')');
  }
  return out.join(QStringLiteral(";;"));
}

QString BothCaseFilter(const QString& filter) {
  // Matches each bracketed pattern group; the text between groups, ";;" included, is copied
  // unchanged. "Wave Files (*.WAV)" becomes "Wave Files (*.WAV *.wav)": the upper-case variant
  // equals the pattern itself and is not added twice. A mixed "*.Wav" gives three patterns.
  static const QRegularExpression kGroup(QStringLiteral("\\(([^)]*)\\)"));
  QString out;
  qsizetype last = 0;
  for (auto it = kGroup.globalMatch(filter); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    QStringList patterns;
    for (const QString& p : m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts))
      for (const QString& variant : {p, p.toLower(), p.toUpper()})
        if (!patterns.contains(variant)) patterns << variant;
    out += filter.mid(last, m.capturedStart() - last) + QLatin1Char('(') + patterns.join(QLatin1Char(' ')) +
           QLatin1Char(')');
    last = m.capturedEnd();
  }
  return out + filter.mid(last);
}

QString TQtFileDialogs::OpenFile(QWidget* parent, const QString& caption, const QString& folder,
                                 const QString& filter) {
  return QFileDialog::getOpenFileName(parent, caption, folder, BothCaseFilter(filter));
}

QString TQtFileDialogs::SaveFile(QWidget* parent, const QString& caption, const QString& folder,
                                 const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, folder, BothCaseFilter(filter));
}

QString TQtFileDialogs::Folder(QWidget* parent, const QString& caption, const QString& folder) {
  return QFileDialog::getExistingDirectory(parent, caption, folder);
}

int TModalDialogLauncher::Exec(QDialog& dialog) { return dialog.exec(); }

bool TDialogPrinting::Print(QWidget* parent, const QString& title, const TPagePainter& paint) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setDocName(title);
  QPrintDialog dialog(&printer, parent);
  // The dialog stores the chosen printer and its settings in printer, so it has to finish before
  // the painter begins.
  if (dialog.exec() != QDialog::Accepted) return false;
  // Declared after printer, so it is destroyed first, also when paint throws while painting is
  // still active.
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  paint(painter, printer);
  return painter.end();
}

bool TPdfPrinting::Print(QWidget*, const QString& title, const TPagePainter& paint) {
  QPrinter printer(QPrinter::HighResolution);
  // Sets PDF explicitly, so the output does not depend on the suffix of file_.
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(file_);
  printer.setDocName(title);
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  paint(painter, printer);
  return painter.end();
}

namespace {

// Contexts may share a page and differ only by section, as kHelpDaySchedules and kHelpCalendar do.
// A new context needs a row here, or HelpContextUrl opens index.html for it.
const struct {
  int context;
  const char* page;
  const char* section;
} kHelpPages[] = {
    {kHelpContents, "index.html", ""},
    {kHelpDevices, "devices.html", ""},
    {kHelpZones, "zones.html", ""},
    {kHelpDaySchedules, "schedules.html", "day-scheduler"},
    {kHelpCalendar, "schedules.html", "calendar"},
};

QUrl PageIn(const QString& folder, const QString& page, const QString& section) {
  QUrl url = QUrl::fromLocalFile(QDir(folder).filePath(page));
  // The section goes in as the URL's fragment, not as part of the path, so toLocalFile in ShowHelp
  // still gives the plain file name.
  if (!section.isEmpty()) url.setFragment(section);
  return url;
}

}  // namespace

QString HelpIndexFile() {
  const QString appDir = QString::fromStdString(gAppDir());
  QStringList folders{QDir(appDir).filePath(QStringLiteral("help"))};
  // applicationDirPath needs the application object; without one only the program folder is
  // searched.
  if (QCoreApplication::instance()) {
    const QString exeDir = QCoreApplication::applicationDirPath();
    folders << QDir(exeDir).filePath(QStringLiteral("help"))
            << QDir::cleanPath(exeDir + QStringLiteral("/../share/tolvex/help"));
  }
  for (const QString& folder : folders) {
    const QString index = QDir(folder).filePath(QStringLiteral("index.html"));
    if (QFileInfo(index).isFile()) return index;
  }
  return QDir(folders.front()).filePath(QStringLiteral("index.html"));
}

QUrl HelpContextUrl(const QString& indexFile, int context) {
  const QString folder = QFileInfo(indexFile).absolutePath();
  for (const auto& p : kHelpPages)
    if (p.context == context) return PageIn(folder, QLatin1String(p.page), QLatin1String(p.section));
  return PageIn(folder, QStringLiteral("index.html"), {});
}

QUrl HelpPageUrl(const QString& page, const QString& section) {
  return PageIn(QFileInfo(HelpIndexFile()).absolutePath(), page, section);
}

bool TDesktopHelp::ShowHelp(const QString& helpFile, int context) {
  const QUrl url = HelpContextUrl(helpFile, context);
  // A missing page returns false here, before the desktop is asked to open anything.
  if (!QFileInfo(url.toLocalFile()).isFile()) return false;
  return QDesktopServices::openUrl(url);
}

bool TDesktopHelp::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }
