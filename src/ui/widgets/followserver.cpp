#include "ui/widgets/followserver.h"

#include <QApplication>
#include <QMdiSubWindow>

namespace {
// How often a put-off reload looks again whether the modal has closed.
constexpr int kRetryMs = 100;
}  // namespace

TFollowServer::TFollowServer(QWidget& owner, std::function<void()> reload)
    : QObject(&owner), owner_(owner), reload_(std::move(reload)) {
  retry_.setSingleShot(true);
  retry_.setInterval(kRetryMs);
  connect(&retry_, &QTimer::timeout, this, &TFollowServer::Request);
}

void TFollowServer::Request() {
  // A window closed waits for its deletion: what it would reload now (its
  // lists and the events they tell assistive tools) goes with it.
  // (A minimised child window hides its contents but stays open.)
  const QWidget* frame = &owner_;
  while (frame->parentWidget() && !qobject_cast<const QMdiSubWindow*>(frame)) frame = frame->parentWidget();
  if (!qobject_cast<const QMdiSubWindow*>(frame)) frame = &owner_;
  if (frame->isHidden() && frame->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
    retry_.stop();
    return;
  }
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
    retry_.start();
    return;
  }
  retry_.stop();
  reload_();
}
