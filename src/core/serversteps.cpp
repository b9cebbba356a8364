#include "core/serversteps.h"

#include "core/serverhost.h"

void ConfigureServerSteps(TServerHost& host) {
  (void)host;
}
