// Entry point: the server runs headless until SIGTERM, SIGINT or SIGHUP.
#include "app/serverprogram.h"
#include "core/xmlenvelope.h"
#include "platform/crashhandler.h"

int main(int argc, char** argv) {
  InstallCrashHandler();
  SetCrashTextFilter(&RedactSecrets);
  KeepNewFilesPrivate();
  return ProgramMain(argc, argv);
}
