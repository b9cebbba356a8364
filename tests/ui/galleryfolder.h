// What the gallery tests share: the folder the pictures go to and the saving
// of one picture.
#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <filesystem>

#include <gtest/gtest.h>

// The folder TOLVEX_GALLERY names, or "gallery" in the test's home; made.
inline QString GalleryFolder(const std::filesystem::path& home) {
  const QByteArray named = qgetenv("TOLVEX_GALLERY");
  const QString folder =
      named.isEmpty() ? QString::fromStdString((home / "gallery").string()) : QString::fromLocal8Bit(named);
  QDir().mkpath(folder);
  return folder;
}

// Draws the widget into <folder>/<name>.png once pending events are handled;
// the file read back, for the caller's checks.
// On the gallery's own screen (TOLVEX_GALLERY set) a window or dialog must
// lie whole inside the screen's available area.
inline QImage SaveGalleryPicture(const QString& folder, const QString& name, QWidget& widget) {
  // A resize just before lays out the tool bars in more than one round of
  // posted layout requests.
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
  if (widget.isWindow() && !qgetenv("TOLVEX_GALLERY").isEmpty())
    if (const QScreen* screen = widget.screen()) {
      const QRect area = screen->availableGeometry();
      const QRect frame = widget.frameGeometry();
      EXPECT_TRUE(area.contains(frame)) << name.toStdString() << " at " << frame.x() << "," << frame.y() << " "
                                        << frame.width() << "x" << frame.height() << " on a " << area.width() << "x"
                                        << area.height() << " screen";
    }
  const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
  return QImage(file);
}
