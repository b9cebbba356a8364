#include "core/serversteps.h"

#include <memory>

#include "core/serverhost.h"
#include "playback/soundcardoutputs.h"
#include "playback/soundslots.h"
#include "playback/soundthreadstarter.h"
#include "scheduling/bellscheduling.h"

void ConfigureServerSteps(TServerHost& host) {
  host.SetStep(
      "SoundCardOutputs", [] { gSoundThreadAudioOut(); }, [] { gSoundThreadAudioOut().StopAll(); });
  host.SetStep(
      "BellScheduler", [] { StartBellScheduling(std::make_shared<TSoundThreadStarter>()); },
      [] {
        StopBellScheduling();
        // A bell the timer started after the bells were stopped ends here too.
        gSoundSlots().StopAll(true);
      });
}
