#include "core/serversteps.h"

#include "core/bellwebappserver.h"
#include "core/globalvars.h"
#include "core/serverhost.h"

void ConfigureServerSteps(TServerHost& host) {
  host.SetStep(
      "WebAppServer",
      [] {
        if (gSettings.WebAppServerEnabled()) StartWebAppServer();
      },
      // Also when the step started nothing: SETOPTIONS may have switched the
      // service on since.
      [] { ShutdownWebAppServer(); });
}
