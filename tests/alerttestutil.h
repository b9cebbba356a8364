// An alert that runs until stopped and does nothing, for tests of what other
// parts of the server do while an alert runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/alertstate.h"

struct TIdleAlertRun : TAlertRun {
  void RequestStop() override {}
};

inline void StartIdleAlert(int notificationId = 1) {
  ASSERT_NE(gAlertState.TryActivate(notificationId, [](uint64_t) { return std::make_shared<TIdleAlertRun>(); }), 0u);
}
