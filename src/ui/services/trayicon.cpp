/*
 * Wraps one QSystemTrayIcon, owned as a child of this object, and turns its activation into
 * restoreRequested.
 */
#include "ui/services/trayicon.h"

#include <QMenu>
#include <QSystemTrayIcon>

TSystemTrayIcon::TSystemTrayIcon(QObject* parent) : TTrayIcon(parent), icon_(new QSystemTrayIcon(this)) {
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is a single click, so one click is enough; a right click (Context) or middle click
    // does not restore the window.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) emit restoreRequested();
  });
}

TSystemTrayIcon::~TSystemTrayIcon() = default;

bool TSystemTrayIcon::Available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TSystemTrayIcon::Show(const QIcon& icon, const QString& tip, QMenu* menu) {
  icon_->setIcon(icon);
  icon_->setToolTip(tip);
  icon_->setContextMenu(menu);
  icon_->show();
}

void TSystemTrayIcon::Hide() { icon_->hide(); }

bool TSystemTrayIcon::Visible() const { return icon_->isVisible(); }
