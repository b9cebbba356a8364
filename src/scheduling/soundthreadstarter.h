// Starts a bell's sound thread for the bell timer.
#pragma once

#include "scheduling/belltimer.h"

// Adapts the bell timer's starter interface to TSoundThread: both overrides take a slot claim and
// a bell event, the early one also a start latch.
class TSoundThreadStarter final : public TBellStarter {
 public:
  std::shared_ptr<TSlotWorker> StartBell(const TSoundSlotTable::TClaim& claim, const TBellEventData& event) override;
  bool StartsEarly() const override { return true; }
  std::shared_ptr<TSlotWorker> StartBellEarly(const TSoundSlotTable::TClaim& claim, const TBellEventData& event,
                                              std::shared_ptr<TStartLatch> start) override;
};
