// Entry point: the server runs headless until SIGTERM or SIGINT.
#include "app/serverprogram.h"
#include "platform/crashhandler.h"

int main(int argc, char** argv) {
  InstallCrashHandler();
  return ProgramMain(argc, argv);
}
