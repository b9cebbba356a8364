// The desktop behind the windows: file choosers, modal dialogs, printing,
// the help file and web pages. Each is an interface with the real desktop
// behind it; tests put scripted answers in its place.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QDialog;
class QPainter;
class QPagedPaintDevice;
class QWidget;

// File name filters as the windows write them ("Wave Files (*.WAV)") match
// names in upper or lower case: each pattern is added in both.
QString BothCaseFilter(const QString& filter);
// A file name filter written "Text (*.x)|*.X|Other|*.y" as a file dialog
// takes it: "Text (*.X);;Other (*.y)".
QString FileDialogFilter(const QString& pipes);

class TFileDialogs {
 public:
  virtual ~TFileDialogs() = default;
  // "" when the user cancels.
  virtual QString OpenFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter) = 0;
  virtual QString SaveFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter) = 0;
  virtual QString Folder(QWidget* parent, const QString& caption, const QString& folder) = 0;
};

class TQtFileDialogs final : public TFileDialogs {
 public:
  QString OpenFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter) override;
  QString SaveFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter) override;
  QString Folder(QWidget* parent, const QString& caption, const QString& folder) override;
};

// Runs a modal dialog to its end and returns its result (QDialog::Accepted or
// Rejected). A test answers the dialog from a script instead, without a
// nested event loop.
class TDialogLauncher {
 public:
  virtual ~TDialogLauncher() = default;
  virtual int Exec(QDialog& dialog) = 0;
};

class TModalDialogLauncher final : public TDialogLauncher {
 public:
  int Exec(QDialog& dialog) override;
};

// Printing of a window's report: paint draws the pages on the device
// (device.newPage() between them). False when the user cancels or nothing
// could be printed.
using TPagePainter = std::function<void(QPainter& painter, QPagedPaintDevice& device)>;
class TPrinting {
 public:
  virtual ~TPrinting() = default;
  virtual bool Print(QWidget* parent, const QString& title, const TPagePainter& paint) = 0;
};

// The print dialog and the chosen printer.
class TDialogPrinting final : public TPrinting {
 public:
  bool Print(QWidget* parent, const QString& title, const TPagePainter& paint) override;
};

// Every print into one PDF file (tests, and machines without printers).
class TPdfPrinting final : public TPrinting {
 public:
  explicit TPdfPrinting(QString file) : file_(std::move(file)) {}
  bool Print(QWidget* parent, const QString& title, const TPagePainter& paint) override;
  const QString& File() const { return file_; }

 private:
  QString file_;
};

// The help: HTML pages in the "help" folder of the program, one per subject,
// opened in the desktop's browser. A help context is the number a window asks
// for; each names a page and, where a page covers several windows, a section.
inline constexpr int kHelpContents = 5;
inline constexpr int kHelpDevices = 10;
inline constexpr int kHelpZones = 25;
inline constexpr int kHelpDaySchedules = 40;
inline constexpr int kHelpCalendar = 50;

// The help's first page: in the program folder's "help" folder, else in the
// one beside the executable, else in the installed share/tolvex/help. When
// none holds it, the path in the program folder (for the warning).
QString HelpIndexFile();
// The page (with its section) of a context, beside the first page index;
// unknown contexts open the first page.
QUrl HelpContextUrl(const QString& indexFile, int context);
// A page of the help by file name, with an optional section.
QUrl HelpPageUrl(const QString& page, const QString& section = {});

class THelpService {
 public:
  virtual ~THelpService() = default;
  // The help page of a context number, helpFile being the help's first
  // page; false when that cannot be opened.
  virtual bool ShowHelp(const QString& helpFile, int context) = 0;
  // A web page or folder in the desktop's program for it.
  virtual bool OpenUrl(const QUrl& url) = 0;
};

class TDesktopHelp final : public THelpService {
 public:
  bool ShowHelp(const QString& helpFile, int context) override;
  bool OpenUrl(const QUrl& url) override;
};
