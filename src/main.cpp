#include "core/globals.h"
#include "core/thlogging.h"

int main() {
  InitAppDir();
  StartLogging();
  WriteLog(gProgramName + " started");
  StopLogging();
  return 0;
}
