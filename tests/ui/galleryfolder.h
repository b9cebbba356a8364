// What the gallery tests share: the folder the pictures go to and the saving
// of one picture.
#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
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
inline QImage SaveGalleryPicture(const QString& folder, const QString& name, QWidget& widget) {
  QApplication::processEvents();
  const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
  return QImage(file);
}
