#include "ui/widgets/followserver.h"

#include <QApplication>

namespace {
// How often a put-off reload looks again whether the modal has closed.
constexpr int kRetryMs = 100;
}  // namespace

TFollowServer::TFollowServer(QObject& owner, std::function<void()> reload)
    : QObject(&owner), reload_(std::move(reload)) {
  retry_.setSingleShot(true);
  retry_.setInterval(kRetryMs);
  connect(&retry_, &QTimer::timeout, this, &TFollowServer::Request);
}

void TFollowServer::Request() {
  if (QApplication::activeModalWidget()) {
    retry_.start();
    return;
  }
  retry_.stop();
  reload_();
}
