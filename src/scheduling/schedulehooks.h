// How commands that change schedules, bells, the calendar or zones ask for the
// coming bells to be worked out again.
#pragma once

// Waits until the bell timer is not examining the schedule, then regenerates
// the bell schedule. Does nothing when no scheduler runs.
void RegenerateBellScheduleAfterChange();
// Regenerates at once (GENERATESCHEDULE and the scheduler switches).
void RegenerateBellScheduleNow();
