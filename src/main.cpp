// Entry point: start-up in the documented order, run until SIGTERM/SIGINT,
// then shut down in reverse.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"

int main() {
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  InitAppDir();
  SetDefaultSettings();
  // The log starts on the defaults before the database opens, so errors of
  // the open and the upgrade are written.
  StartLogging();
  if (!OpenGlobalDatabase()) {
    WriteLog("Main: unable to open the database in " + gAppDir() + "data; stopping");
    std::fprintf(stderr, "tolvex: unable to open the database in %sdata (see logs/log.txt)\n", gAppDir().c_str());
    StopLogging();
    return 1;
  }
  switch (LoadSettings()) {
    case TLoadResult::Loaded:
      break;
    case TLoadResult::Missing:
      gFirstRun = true;
      ReadLegacyRegistrySettings();
      try {
        SaveSettings();
      } catch (const std::exception& e) {
        WriteLog(std::string("Main: unable to write the settings file: ") + e.what());
      }
      break;
    case TLoadResult::Unreadable:
      WriteLog("Main: the settings file could not be read; running on defaults and leaving it untouched");
      break;
  }
  CreateMessageList();
  LogStartupInfo();
  CreateHiddenForm();
  WriteLog("Main: " + gProgramName + " started in " + gAppDir());

  int sig = 0;
  sigwait(&stopSignals, &sig);

  WriteLog("Main: shutting down on signal " + std::to_string(sig));
  ShuttingDown = true;
  FreeHiddenForm();
  CloseGlobalDatabase();
  StopLogging();
  FreeMessageList();
  return 0;
}
