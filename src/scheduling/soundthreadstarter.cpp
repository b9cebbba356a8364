/*
 * Copies a bell event into sound thread parameters and starts the thread on the caller's slot
 * claim in the shared gSoundSlots table. Both ways of starting go through ParamsOf and differ only
 * in the start latch.
 */
#include "scheduling/soundthreadstarter.h"

#include "playback/soundthread.h"

namespace {

// Leaves start at its default, so only StartBellEarly hands the thread a latch. An event field
// added later reaches the thread only once it is copied here too.
TSoundThreadParams ParamsOf(const TBellEventData& event) {
  TSoundThreadParams p;
  p.zoneid = event.zoneid;
  p.soundfile = event.soundfile;
  p.sequenceid = event.sequenceid;
  p.playlist = event.playlist;
  p.randomfiledir = event.randomfiledir;
  p.soundplaysecs = event.soundplaysecs;
  p.belltime = event.belltime;
  p.anetdmessageid = event.anetdmessageid;
  p.emclockmessageid = event.emclockmessageid;
  p.stechmessageid = event.stechmessageid;
  return p;
}

}  // namespace

std::shared_ptr<TSlotWorker> TSoundThreadStarter::StartBell(const TSoundSlotTable::TClaim& claim,
                                                            const TBellEventData& event) {
  return TSoundThread::Start(gSoundSlots(), claim, ParamsOf(event));
}

std::shared_ptr<TSlotWorker> TSoundThreadStarter::StartBellEarly(const TSoundSlotTable::TClaim& claim,
                                                                 const TBellEventData& event,
                                                                 std::shared_ptr<TStartLatch> start) {
  TSoundThreadParams p = ParamsOf(event);
  p.start = std::move(start);
  return TSoundThread::Start(gSoundSlots(), claim, std::move(p));
}
