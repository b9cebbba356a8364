#include "app/commandfamilies.h"

#include "core/combinedcmdthread.h"
#include "core/mainfunctions.h"
#include "devices/devicemanagerfunctions.h"
#include "scheduling/calendarfunctions.h"
#include "scheduling/dayschedulerfunctions.h"
#include "scheduling/schedulehooks.h"
#include "scheduling/soundsequencefunctions.h"
#include "scheduling/zonemanagerfunctions.h"
#include "servers/bellwebappserver.h"

namespace {

struct TFamily {
  const char* object;
  TCommandFamilyRouter router;
};

// WEBCLIENT is served to remote clients only, by the web app server itself.
const TFamily kFamilies[] = {
    {"CALENDARSCHEDULER", &ProcessCalendarCommand},
    {"DAYSCHEDULER", &ProcessDaySchedulerCommand},
    {"DEVICEMANAGER", &ProcessDeviceManagerFamily},
    {"MAIN", &ProcessMainCommand},
    {"SOUNDSEQUENCES", &ProcessSoundSequenceCommand},
    {"ZONEMANAGER", &ProcessZoneManagerCommand},
};

}  // namespace

void RegisterCommandFamilies() {
  for (const TFamily& f : kFamilies) RegisterCommandFamily(f.object, f.router);
  // The options commands switch the web app server and rebuild the schedule
  // through these.
  SetMainHooks({[] { StartWebAppServer(); }, [] { StopWebAppServer(); }, [] { RegenerateBellScheduleNow(); }});
}
