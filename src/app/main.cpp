// Entry point: the server runs headless until SIGTERM, SIGINT or SIGHUP.
#include "app/serverprogram.h"
#include "platform/crashhandler.h"

int main(int argc, char** argv) {
  InstallCrashHandler();
  KeepNewFilesPrivate();
  return ProgramMain(argc, argv);
}
