// The icon in the desktop's notification area. Closing the main window hides
// it there when the desktop has such an area; without one the window is only
// minimised, so it can always be found again.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

class QMenu;
class QSystemTrayIcon;

class TTrayIcon : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The desktop shows notification-area icons.
  virtual bool Available() const = 0;
  virtual void Show(const QIcon& icon, const QString& tip, QMenu* menu) = 0;
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;

 signals:
  // A double click: bring the window back.
  void restoreRequested();
};

class TSystemTrayIcon final : public TTrayIcon {
  Q_OBJECT
 public:
  explicit TSystemTrayIcon(QObject* parent = nullptr);
  ~TSystemTrayIcon() override;
  bool Available() const override;
  void Show(const QIcon& icon, const QString& tip, QMenu* menu) override;
  void Hide() override;
  bool Visible() const override;

 private:
  QSystemTrayIcon* icon_ = nullptr;
};
