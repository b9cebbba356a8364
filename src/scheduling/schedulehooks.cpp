// Stand-in until the scheduler lands: nothing to regenerate.
#include "scheduling/schedulehooks.h"

void RegenerateBellScheduleAfterChange() {}
void RegenerateBellScheduleNow() {}
